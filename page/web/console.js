// The console page's own script: a terminal (xterm.js) on a WebSocket back to
// the bridge that served the page. With the console protocol the bridge
// sends serial data in binary messages and its status in text messages
// (small JSON objects); the page sends keystrokes as bytes in binary
// messages and its control messages as text. Without the protocol (a
// bridge or proxy that did not agree to it) every message is data and the
// line controls stay disabled. A lost connection is made again with a
// growing pause. window.serialConsole gives scripts (and tests) the
// terminal and the page's state.
"use strict";
(function () {
  const PROTOCOL = "serbridge.console";
  const FIRST_RETRY_MS = 500;
  const LONGEST_RETRY_MS = 10000;
  // What the download keeps; the oldest bytes go first beyond it.
  const RECORD_LIMIT = 64 * 1024 * 1024;
  const BREAK_MS = 250;
  const EOLS = { cr: "\r", lf: "\n", crlf: "\r\n" };

  const $ = (id) => document.getElementById(id);
  const ui = {
    state: $("state"), line: $("line"), eol: $("eol"), download: $("download"),
    settings: $("settings"), baud: $("baud"), data: $("data"), parity: $("parity"),
    stop: $("stop"), apply: $("apply"), dtr: $("dtr"), rts: $("rts"), brk: $("break"),
    notice: $("notice"),
  };

  const term = new Terminal({
    cursorBlink: true,
    scrollback: 10000,
    fontFamily: "'DejaVu Sans Mono', 'Liberation Mono', monospace",
    fontSize: 14,
    theme: { background: "#1e1e1e", foreground: "#d4d4d4" },
  });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open($("terminal"));
  fit.fit();
  window.addEventListener("resize", () => fit.fit());
  term.focus();

  const encoder = new TextEncoder();
  const page = {
    term: term,
    state: "connecting",
    connections: 0,    // how many times a connection opened
    received: 0,       // bytes the device sent since the page opened
    status: null,      // the bridge's last status message
    lastError: "",     // the bridge's last error message
    consoleProtocol: false,
  };
  window.serialConsole = page;

  // ---- received bytes, for the download ----

  const record = [];
  let recorded = 0;

  function keep(bytes) {
    record.push(bytes);
    recorded += bytes.length;
    while (recorded > RECORD_LIMIT && record.length > 1)
      recorded -= record.shift().length;
  }

  function download() {
    const blob = new Blob(record, { type: "application/octet-stream" });
    const a = document.createElement("a");
    a.href = URL.createObjectURL(blob);
    a.download = "serial-" + new Date().toISOString().replace(/[:.]/g, "-") + ".log";
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  }

  function output(bytes) {
    page.received += bytes.length;
    keep(bytes);
    term.write(bytes);
  }

  // ---- the connection ----

  let socket = null;
  let retryMs = FIRST_RETRY_MS;

  function setState(state, text) {
    page.state = state;
    ui.state.className = "state " + state;
    ui.state.textContent = text;
  }

  function socketUrl() {
    return (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/";
  }

  function connect() {
    setState("connecting", "connecting");
    const ws = new WebSocket(socketUrl(), [PROTOCOL]);
    ws.binaryType = "arraybuffer";
    socket = ws;
    ws.onopen = () => {
      retryMs = FIRST_RETRY_MS;
      page.connections++;
      page.consoleProtocol = ws.protocol === PROTOCOL;
      setState("open", "connected");
      if (!page.consoleProtocol)
        showStatus(null);
    };
    ws.onmessage = (e) => {
      if (typeof e.data !== "string")
        output(new Uint8Array(e.data));
      else if (page.consoleProtocol)
        control(e.data);
      else
        output(encoder.encode(e.data));
    };
    ws.onclose = () => {
      if (socket !== ws)
        return;
      socket = null;
      showStatus(null);
      retry();
    };
  }

  // The next attempt after a pause that doubles up to LONGEST_RETRY_MS,
  // spread a little so that many pages do not come back at once.
  function retry() {
    const wait = retryMs * (0.8 + 0.4 * Math.random());
    retryMs = Math.min(retryMs * 2, LONGEST_RETRY_MS);
    setState("closed", "disconnected: trying again in " + Math.max(1, Math.round(wait / 1000)) + " s");
    setTimeout(connect, wait);
  }

  function send(data) {
    if (socket && socket.readyState === WebSocket.OPEN)
      socket.send(data);
  }

  // ---- keystrokes ----

  term.onData((text) => {
    send(encoder.encode(text.replace(/\r/g, EOLS[ui.eol.value] || "\r")));
  });
  // Some mouse reports are bytes that are no UTF-8: one character each.
  term.onBinary((text) => {
    send(Uint8Array.from(text, (c) => c.charCodeAt(0) & 0xff));
  });

  // ---- the console protocol ----

  function control(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (message.type === "status") {
      showStatus(message);
    } else if (message.type === "error") {
      page.lastError = String(message.error);
      ui.notice.textContent = page.lastError;
    }
  }

  function sendControl(message) {
    ui.notice.textContent = "";
    send(JSON.stringify(message));
  }

  // Shows the line settings the status gives, and enables the controls
  // only when the bridge says they can be changed.
  function showStatus(status) {
    page.status = status;
    const tty = status && status.tty;
    ui.line.textContent = tty ? "line: " + status.settings : status ? "line: no tty" : "line: unknown";
    const settable = Boolean(tty && status.settable);
    ui.settings.disabled = !settable;
    ui.settings.title = settable ? "Line settings of the device"
      : status ? "Line settings cannot be changed through this bridge"
      : "Line settings: not connected";
    const framing = tty && /^([5-8])([NOEMS])(1\.5|1|2)$/.exec(status.framing);
    if (framing && document.activeElement && !ui.settings.contains(document.activeElement)) {
      ui.baud.value = status.baud;
      ui.data.value = framing[1];
      ui.parity.value = framing[2];
      ui.stop.value = framing[3];
    }
    // The modem lines as they stand, whoever set them last.
    if (status && typeof status.dtr === "boolean") ui.dtr.checked = status.dtr;
    if (status && typeof status.rts === "boolean") ui.rts.checked = status.rts;
  }

  ui.apply.addEventListener("click", () => {
    sendControl({
      type: "line",
      baud: Number(ui.baud.value),
      framing: ui.data.value + ui.parity.value + ui.stop.value,
    });
  });
  ui.dtr.addEventListener("change", () => sendControl({ type: "line", dtr: ui.dtr.checked }));
  ui.rts.addEventListener("change", () => sendControl({ type: "line", rts: ui.rts.checked }));
  ui.brk.addEventListener("click", () => sendControl({ type: "line", break: BREAK_MS }));
  ui.download.addEventListener("click", download);

  connect();
})();
