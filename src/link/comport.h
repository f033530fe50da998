// Port adapter: a handle-style function interface over the process's one
// serial connection (_ioConnection). The line settings are fixed here
// (38400 baud, 8N1, read-write, blocking) whatever the caller passes; every
// read waits at most kReadTimeoutMs for further input and every write is
// followed by a 10 ms pause that paces the board's receiver. With
// BOARDCTL_TRACE set, every transfer and every open and close also goes to
// the wire trace (link/wire_trace.h).
//
// The HANDLE arguments keep a handle-style interface for callers; their value
// is never used and openComPort never writes through its pointer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/handle.h"

class IoConnection;

// The one connection of the process: none before the first openComPort and
// after closeComPort; held (open, or not open after a failed open, or
// closed for a reboot with its claim kept) between. Either kind of port
// (io/ioConnection.h): the adapter never asks which.
extern IoConnection* _ioConnection;

constexpr int kReadTimeoutMs = 3000;  // per wait for more input
constexpr int kWritePauseUs = 10000;  // after every write, success or not

// Takes the port name apart (io/ioPortAddress.h) and keeps the address for
// every later openComPort of that name: the run's port is parsed once, where
// it enters. False, with *why saying what is wrong, for a name no kind of
// port takes (an unknown scheme, a URL without a port, ...); nothing is
// kept then.
bool selectComPort(const char* portName, std::string* why);

// The forms a port name takes, for the line after a refusal.
const char* comPortForms();

// The names the claim of port `portName` goes by: two names of one port
// (pts/3 and /dev/pts/3; localhost:2000 and 127.0.0.1:2000) give the same.
// False, with *why, when the name does not parse or a server's host does
// not resolve. A device that is not there now is named by its path.
bool comPortClaimKeys(const char* portName, std::vector<std::string>* keys, std::string* why);

// The device port `portName` leads to now, as IoDeviceIdentity::text() tells
// it ("device 188:0 usb 0403:6001 ..."), read from its node without opening
// it; empty for a network port, a name that does not parse or a node that is
// not there.
std::string comPortDeviceText(const char* portName);

// Releases any held connection, opens inComPortName (the address
// selectComPort kept for that name, or the name taken apart now: a device
// under /dev, or a port on a device server), claimed for this process alone,
// at the fixed settings, and flushes it. Returns 0 when open, 1 when not (the
// connection has posted its notices and keeps the reason for printPortHint;
// it stays held so later reads/writes fail cleanly). A port held by another
// program is refused before anything is sent, set or flushed.
long openComPort(const char* inComPortName, uint32_t inBaudRate, HANDLE* outComPortHandleP);

// Opens the port closeComPortKeepingClaim left claimed again, on the same
// connection: a device only when its name still leads to the device open
// before (see comPortLeadsElsewhere), a network session taken up again when
// the server kept it. Returns 0 when open, 1 when not; without a held claim
// it is a failed open.
long reopenComPort(HANDLE inComH);

// Prints portHint (link/port_hints.h) for the failed open of the held
// connection on standard error, after flushing standard output; nothing
// when no connection is held or its open did not fail.
void printPortHint();

// Not called by any run mode: offered for tests and engineering tools.
// Does nothing; returns 0.
long initializeComPort(HANDLE inComH, uint32_t inBaudRate);

// Discards pending input and output when a valid connection is held; else
// does nothing. Returns 0.
long flushComPort(HANDLE inComH);

// Closes and releases the held connection and ends the port's claim;
// harmless when none is held. Returns 0.
long closeComPort(HANDLE inComH);

// Lets the request just written leave, then discards what was received: the
// output is drained (at most kDrainWaitMs), only the input queue is
// flushed, so the request is never thrown away with the board's chatter.
// Returns 0; does nothing without a valid connection.
constexpr int kDrainWaitMs = 1000;
long drainComPort(HANDLE inComH);

// Ends transfers on the held connection for a reopen of the same port (the
// board reboots) with reopenComPort: the port stays claimed (its lock file
// stays held, so a second boardctl is refused meanwhile; a network session
// stays open, so no other client of the server gets in). closeComPort ends
// both. Returns 0; without an open connection it is closeComPort.
long closeComPortKeepingClaim(HANDLE inComH);

// True when the latest reopenComPort failed because the port name now leads
// to another device than the one closeComPortKeepingClaim left (a
// renumbered USB adapter, a recycled /dev/pts/N): nothing was sent to or
// set on it.
bool comPortLeadsElsewhere();

// What the handshake of a port inside TLS settled: the TLS version
// ("TLS1.3"), the cipher, the SHA-256 of the server's certificate, and how
// many handshakes the run has made (more than one when the server ended the
// session through the reboot and was verified again). False for a port
// without TLS, or none open.
struct ComPortTls {
  std::string version;
  std::string cipher;
  std::string serverSha256;
  int handshakes = 0;
};
bool comPortTlsPeer(ComPortTls* facts);

// One read of up to inBytesToRead bytes with the read time-out; the count (or
// -1) goes to *outBytesReadP. Returns 0. Meant for while a connection is
// held; without one the count is -1. The first read or write that finds the
// port hung up (end of file, or the device gone) prints hangupHint once.
long readComPort(HANDLE inComH, uint8_t* ioBuffer, uint32_t inBytesToRead, int32_t* outBytesReadP);

// One write; the count (or -1) goes to *outBytesWrittenP, then a 10 ms pause.
// Returns 0. Meant for while a connection is held; without one the count is
// -1 (and the pause still follows).
long writeComPort(HANDLE inComH, const uint8_t* inBuffer, uint32_t inBytesToWrite,
                  int32_t* outBytesWrittenP);

// readComPort for a reply that tells by its own bytes when it is whole:
// after each arrival, with every byte that has come so far in ioBuffer,
// `isWhole(ioBuffer, count)` is asked, and true ends the read there instead
// of waiting out the read time-out for bytes that will not come. Otherwise
// it is readComPort: it ends at inBytesToRead bytes or after the read
// time-out of silence, a failed read counts -1 whatever came before it, it is
// one trace line and a hang-up prints hangupHint once.
long readComPortUntil(HANDLE inComH, uint8_t* ioBuffer, uint32_t inBytesToRead,
                      bool (*isWhole)(const uint8_t* bytes, int32_t count), int32_t* outBytesReadP);

// Test seam: the read time-out in ms (kReadTimeoutMs unless a test changed
// it). The boardctl binary never calls the setter.
int readTimeoutMs();
void setReadTimeoutForTests(int ms);

// readComPort with a wait of its own: at most `timeoutMs` for each further
// input (0: only what has already arrived). Returns 0; the count (or -1)
// goes to *outBytesReadP. For exchanges that know when a reply has ended and
// must not wait out the whole read time-out for more.
long readComPortWithin(HANDLE inComH, uint8_t* ioBuffer, uint32_t inBytesToRead, int timeoutMs,
                       int32_t* outBytesReadP);
