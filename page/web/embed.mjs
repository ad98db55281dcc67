// Assembles the console page at build time and writes it as a C++ source:
//   node embed.mjs <page/web> <node_modules> <out dir>
// It checks that the terminal library npm installed is the pinned version
// and that every file taken from it has the SHA-256 recorded in
// vendor.sha256, puts the library's style and scripts and the page's own
// into console.html, computes the CSP hashes of its inline scripts, and
// writes <out>/console_page.cpp (the page as a byte array and its CSP),
// <out>/console.html and <out>/console.csp. Any failure ends the build with
// a line that says what is wrong.
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";

const [web, modules, out] = process.argv.slice(2);
if (!web || !modules || !out)
  fail("usage: node embed.mjs <page/web> <node_modules> <out dir>");

function fail(message) {
  console.error("console page: " + message);
  process.exit(1);
}

function read(file, what) {
  try {
    return readFileSync(file);
  } catch (e) {
    fail(`${what} cannot be read (${file}: ${e.code || e.message})`);
  }
}

const sha256 = (bytes, encoding) => createHash("sha256").update(bytes).digest(encoding);

// Every dependency is pinned to one version, and that version is installed.
function checkPins() {
  const pins = JSON.parse(read(path.join(web, "package.json"), "page/web/package.json")).dependencies;
  for (const [name, version] of Object.entries(pins)) {
    if (!/^\d+\.\d+\.\d+$/.test(version))
      fail(`${name} must be pinned to one version in page/web/package.json, not "${version}"`);
    const installed = path.join(modules, name, "package.json");
    const got = JSON.parse(read(installed, `${name} (npm ci installed no such package)`)).version;
    if (got !== version)
      fail(`${name} ${got} is installed, but ${version} is pinned`);
  }
  return pins;
}

// The files taken from the library, each with its recorded SHA-256.
function checkedFiles() {
  const files = new Map();
  const list = read(path.join(web, "vendor.sha256"), "page/web/vendor.sha256").toString();
  for (const line of list.split("\n").filter((l) => l.trim())) {
    const m = /^([0-9a-f]{64}) {2}(\S+)$/.exec(line);
    if (!m)
      fail(`page/web/vendor.sha256: a line that is no "<sha256>  <path>": ${line}`);
    const bytes = read(path.join(modules, m[2]), `${m[2]} of the terminal library`);
    const got = sha256(bytes, "hex");
    if (got !== m[1])
      fail(`${m[2]} has SHA-256 ${got}, but page/web/vendor.sha256 records ${m[1]}: ` +
           "the installed package is not the one this page was made with");
    files.set(m[2], bytes.toString("utf8"));
  }
  return files;
}

// An inline script ends at the first "</script"; "<!--" would change how
// the parser reads it.
function inlineScript(text, name) {
  if (/<\/script|<!--/i.test(text))
    fail(`${name} holds "</script" or "<!--" and cannot be put into the page inline`);
  return text;
}

function inlineStyle(text, name) {
  if (/<\/style/i.test(text))
    fail(`${name} holds "</style" and cannot be put into the page inline`);
  return text;
}

function assemble(files) {
  const take = (name) => {
    if (!files.has(name))
      fail(`page/web/vendor.sha256 does not list ${name}`);
    return files.get(name);
  };
  const own = (name) => read(path.join(web, name), `page/web/${name}`).toString("utf8");
  const scripts = {
    XTERM_JS: inlineScript(take("@xterm/xterm/lib/xterm.js"), "xterm.js"),
    FIT_JS: inlineScript(take("@xterm/addon-fit/lib/addon-fit.js"), "addon-fit.js"),
    PAGE_JS: inlineScript(own("console.js"), "console.js"),
  };
  const parts = {
    ...scripts,
    XTERM_CSS: inlineStyle(take("@xterm/xterm/css/xterm.css"), "xterm.css"),
    PAGE_CSS: inlineStyle(own("console.css"), "console.css"),
  };
  let html = own("console.html");
  for (const [key, text] of Object.entries(parts)) {
    const marker = `@@${key}@@`;
    if (html.split(marker).length !== 2)
      fail(`page/web/console.html must hold ${marker} once`);
    html = html.replace(marker, () => text);
  }
  if (/@@[A-Z_]+@@/.test(html))
    fail("page/web/console.html holds a marker that nothing fills");
  const licences = ["@xterm/xterm/LICENSE", "@xterm/addon-fit/LICENSE"]
    .map((name) => `${name}:\n${take(name).replace(/--/g, "- -")}`).join("\n");
  html += `<!--\nThe terminal library in this page:\n\n${licences}\n-->\n`;
  // The hashes of the exact text between each <script> and </script>.
  const hashes = Object.values(scripts).map((text) => `'sha256-${sha256(Buffer.from(text, "utf8"), "base64")}'`);
  const csp = [
    "default-src 'none'",
    `script-src ${hashes.join(" ")}`,
    // xterm.js writes its colours and cell sizes into <style> elements it
    // makes as it runs, whose text no hash can know in advance.
    "style-src 'unsafe-inline'",
    "connect-src 'self'",
    "base-uri 'none'",
    "form-action 'none'",
    "frame-ancestors 'none'",
  ].join("; ");
  return { html: Buffer.from(html, "utf8"), csp };
}

function cppSource(page, pins) {
  const rows = [];
  for (let i = 0; i < page.html.length; i += 20)
    rows.push("    " + Array.from(page.html.subarray(i, i + 20), (b) => b + ",").join(""));
  const versions = Object.entries(pins).map(([n, v]) => `${n} ${v}`).join(", ");
  return `// The console page, generated at build time by page/web/embed.mjs from
// page/web/ and the terminal library (${versions}); not to be edited.
#include "page/console_page.h"

namespace {

const uint8_t k_html[${page.html.length}] = {
${rows.join("\n")}
};

constexpr char k_csp[] = ${JSON.stringify(page.csp)};

} // namespace

const page_file &console_page()
{
    static const page_file page{k_html, sizeof k_html, "text/html; charset=utf-8", k_csp};
    return page;
}
`;
}

const pins = checkPins();
const page = assemble(checkedFiles());
mkdirSync(out, { recursive: true });
writeFileSync(path.join(out, "console.html"), page.html);
writeFileSync(path.join(out, "console.csp"), page.csp + "\n");
writeFileSync(path.join(out, "console_page.cpp"), cppSource(page, pins));
