// The wire trace, for an engineer at a real board where no simulator sits in
// between: with BOARDCTL_TRACE=FILE in the environment, every byte the tool
// writes to the port and reads from it goes to FILE, with the port's open,
// close and hang-up events. Standard output does not change; without the
// variable nothing is written and nothing is formatted.
//
// One line per transfer or event, flushed as it is written so that a trace
// survives a killed run. A line that cannot be written (a full disk, a
// file-size limit) ends the trace with one line on standard error,
// "boardctl: cannot write the wire trace FILE: REASON; tracing stops", and
// the run goes on untraced. TX is what the tool sent, RX what it received:
//
//       0.000000 -- boardctl 2.40 wire trace (TX: sent by boardctl, RX: received)
//       0.000104 -- open /dev/ttyUSB0: low latency
//       0.000981 TX 02 05 03 00 01 04 88 90 | reboot
//       0.021533 -- close /dev/ttyUSB0
//       7.032108 -- open /dev/ttyUSB0: low latency
//       7.033012 TX 02 0B 03 00 01 04 82 00 00 01 00 00 04 8F | df-read 0x00000100 count 4
//       7.058870 RX 02 09 03 00 01 01 00 FF FF FF FF 01 | reply
//       9.100201 TX 3E 44 53 53 3A 31 3A 30 30 31 30 30 30 32 30 0D | ">DSS:1:00100020\r"
//       9.120118 RX 3C | "<"
//       9.120162 RX 44 53 53 3A 4F 4B 3A 30 31 0D 0A | "DSS:OK:01\r\n"
//       9.140302 -- read: nothing within 20 ms
//
// Seconds count from the start of the trace on the monotonic clock; an RX
// line is stamped when its read returned. Each read is one RX line, so one
// answer may take several (a console answer always does: its first byte is
// read alone). Bytes are always shown in hexadecimal; after the bar stands
// what they are: the request's name for a binary request (as boardsim's
// fault rules spell it, with the packet number or the DataFlash address and
// count of transfers), "ack", "reply" or "refused REASON" for a binary
// reply, else the bytes as printable text, escapes and line end included.
//
// `boardsim --trace` writes lines of the same form, and a binary request or
// answer shows the same hex in both traces, but boardsim speaks from the
// board's side: its RX is what the board received, its seconds count from its own
// start, it names requests in its own words ("DataFlash read 0x00000100
// count 4" where this trace says "df-read 0x00000100 count 4"), describes a
// read's answer by its data ("4 bytes of data" where this says "reply") and
// adds the fault rule that changed an answer, shows console lines as quoted
// text only, without hex or line end, one line per request or answer, and
// has events of its own (board away and back, line hung up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class TraceDirection { kSent, kReceived };

// Starts the trace on the first call when BOARDCTL_TRACE names a file
// (created or emptied); later calls do nothing. A file that cannot be opened
// is reported in one line on standard error and the run goes on untraced.
void startWireTraceFromEnvironment();

// True while a trace is being written.
bool wireTraceOn();

// One transfer: `count` bytes that went out or came in. Nothing when off.
void traceBytes(TraceDirection direction, const uint8_t* bytes, size_t count);

// One event line ("open ...", "close ...", "read: ..."). Nothing when off.
void traceEvent(const std::string& text);

// Ends the trace (closes the file); the next start reads the environment
// again. For tests, which run many traces in one process.
void stopWireTrace();

// What the bytes are, as shown after the bar (see above).
std::string traceNote(TraceDirection direction, const uint8_t* bytes, size_t count);
