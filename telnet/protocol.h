// The numbers of the Telnet protocol (RFC 854, 855) and of its COM Port
// Control Option (RFC 2217), as the codec and the Telnet session use them.
// Nothing here does anything; the names are the RFCs' own.
#pragma once
#include <cstdint>

// ---- Telnet commands (RFC 854): each follows an IAC ----
constexpr uint8_t k_tn_se = 240;   // end of a subnegotiation
constexpr uint8_t k_tn_nop = 241;
constexpr uint8_t k_tn_brk = 243;  // the client's "break" key
constexpr uint8_t k_tn_sb = 250;   // start of a subnegotiation
constexpr uint8_t k_tn_will = 251;
constexpr uint8_t k_tn_wont = 252;
constexpr uint8_t k_tn_do = 253;
constexpr uint8_t k_tn_dont = 254;
constexpr uint8_t k_tn_iac = 255;  // "interpret as command"; doubled it is a data byte

// ---- Options ----
constexpr uint8_t k_tn_binary = 0;     // RFC 856: 8-bit data
constexpr uint8_t k_tn_echo = 1;
constexpr uint8_t k_tn_sga = 3;        // RFC 858: suppress go-ahead
constexpr uint8_t k_tn_com_port = 44;  // RFC 2217: COM-PORT-OPTION

// ---- COM-PORT-OPTION commands, client to server; the server's answer to
// command c is c + k_cpo_answer ----
constexpr uint8_t k_cpo_signature = 0;
constexpr uint8_t k_cpo_set_baudrate = 1;
constexpr uint8_t k_cpo_set_datasize = 2;
constexpr uint8_t k_cpo_set_parity = 3;
constexpr uint8_t k_cpo_set_stopsize = 4;
constexpr uint8_t k_cpo_set_control = 5;
constexpr uint8_t k_cpo_notify_linestate = 6;
constexpr uint8_t k_cpo_notify_modemstate = 7;
constexpr uint8_t k_cpo_flowcontrol_suspend = 8;
constexpr uint8_t k_cpo_flowcontrol_resume = 9;
constexpr uint8_t k_cpo_set_linestate_mask = 10;
constexpr uint8_t k_cpo_set_modemstate_mask = 11;
constexpr uint8_t k_cpo_purge_data = 12;
constexpr uint8_t k_cpo_answer = 100;

// SET-PARITY values (0 asks for the value in force).
constexpr uint8_t k_cpo_parity_none = 1;
constexpr uint8_t k_cpo_parity_odd = 2;
constexpr uint8_t k_cpo_parity_even = 3;
constexpr uint8_t k_cpo_parity_mark = 4;
constexpr uint8_t k_cpo_parity_space = 5;

// SET-STOPSIZE values (0 asks).
constexpr uint8_t k_cpo_stop_one = 1;
constexpr uint8_t k_cpo_stop_two = 2;
constexpr uint8_t k_cpo_stop_one5 = 3;

// SET-CONTROL values.
constexpr uint8_t k_cpo_flow_ask = 0;      // outbound (or both ways)
constexpr uint8_t k_cpo_flow_none = 1;
constexpr uint8_t k_cpo_flow_xon = 2;
constexpr uint8_t k_cpo_flow_hardware = 3;
constexpr uint8_t k_cpo_break_ask = 4;
constexpr uint8_t k_cpo_break_on = 5;
constexpr uint8_t k_cpo_break_off = 6;
constexpr uint8_t k_cpo_dtr_ask = 7;
constexpr uint8_t k_cpo_dtr_on = 8;
constexpr uint8_t k_cpo_dtr_off = 9;
constexpr uint8_t k_cpo_rts_ask = 10;
constexpr uint8_t k_cpo_rts_on = 11;
constexpr uint8_t k_cpo_rts_off = 12;
constexpr uint8_t k_cpo_inflow_ask = 13;   // inbound
constexpr uint8_t k_cpo_inflow_none = 14;
constexpr uint8_t k_cpo_inflow_xon = 15;
constexpr uint8_t k_cpo_inflow_hardware = 16;
constexpr uint8_t k_cpo_flow_dcd = 17;     // outbound
constexpr uint8_t k_cpo_inflow_dtr = 18;   // inbound
constexpr uint8_t k_cpo_flow_dsr = 19;     // outbound

// PURGE-DATA values.
constexpr uint8_t k_cpo_purge_receive = 1;
constexpr uint8_t k_cpo_purge_transmit = 2;
constexpr uint8_t k_cpo_purge_both = 3;

// NOTIFY-LINESTATE bits.
constexpr uint8_t k_cpo_line_shift_empty = 0x40;
constexpr uint8_t k_cpo_line_holding_empty = 0x20;
constexpr uint8_t k_cpo_line_break = 0x10;
constexpr uint8_t k_cpo_line_framing = 0x08;
constexpr uint8_t k_cpo_line_parity = 0x04;
constexpr uint8_t k_cpo_line_overrun = 0x02;
constexpr uint8_t k_cpo_line_data_ready = 0x01;

// NOTIFY-MODEMSTATE bits: the levels in the high nibble, their changes in
// the low one.
constexpr uint8_t k_cpo_modem_cd = 0x80;
constexpr uint8_t k_cpo_modem_ri = 0x40;
constexpr uint8_t k_cpo_modem_dsr = 0x20;
constexpr uint8_t k_cpo_modem_cts = 0x10;
constexpr uint8_t k_cpo_modem_cd_delta = 0x08;
constexpr uint8_t k_cpo_modem_ri_trailing = 0x04;
constexpr uint8_t k_cpo_modem_dsr_delta = 0x02;
constexpr uint8_t k_cpo_modem_cts_delta = 0x01;
constexpr uint8_t k_cpo_modem_levels = 0xF0;

// The masks a session starts with: every modem-state event, no line-state
// event (until the client asks for them).
constexpr uint8_t k_cpo_default_modem_mask = 0xFF;
constexpr uint8_t k_cpo_default_line_mask = 0x00;
