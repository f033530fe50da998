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

#include "base/handle.h"

class IoSerialConnection;

// The one connection of the process: none before the first openComPort and
// after closeComPort; held (open, or not open after a failed open) between.
extern IoSerialConnection* _ioConnection;

constexpr int kReadTimeoutMs = 3000;  // per wait for more input
constexpr int kWritePauseUs = 10000;  // after every write, success or not

// Releases any held connection, opens inComPortName ("/dev/" + name, or the
// name itself when it starts with "/"; or a port on a device server,
// rfc2217://HOST:PORT or tcp://HOST:PORT, through the connection kind
// IoSerialConnection::forPort picks), claimed for this process alone, at
// the fixed settings, and flushes it. Returns 0 when open, 1 when not (the
// connection has posted its notices and keeps the reason for printPortHint;
// it stays held so later reads/writes fail cleanly). A port held by another
// program is refused before anything is sent, set or flushed.
long openComPort(const char* inComPortName, uint32_t inBaudRate, HANDLE* outComPortHandleP);

// Prints portHint (link/port_hints.h) for the failed open of the held
// connection on standard error, after flushing standard output; nothing
// when no connection is held or its open did not fail.
void printPortHint(const char* portName);

// Not called by any run mode: offered for tests and engineering tools.
// Does nothing; returns 0.
long initializeComPort(HANDLE inComH, uint32_t inBaudRate);

// Discards pending input and output when a valid connection is held; else
// does nothing. Returns 0.
long flushComPort(HANDLE inComH);

// Closes and releases the held connection and ends the port's claim;
// harmless when none is held. Returns 0.
long closeComPort(HANDLE inComH);

// Closes the held connection for a reopen of the same device (the board
// reboots): the port stays claimed (its lock file stays held, so a second
// boardctl is refused meanwhile), and every later openComPort opens the port
// only when its name still leads to the device open now; see
// comPortLeadsElsewhere. closeComPort ends both. Returns 0; without an open
// connection it is closeComPort.
long closeComPortKeepingClaim(HANDLE inComH);

// True when the latest openComPort failed because the port name now leads to
// another device than the one closeComPortKeepingClaim left (a renumbered
// USB adapter, a recycled /dev/pts/N): nothing was sent to or set on it.
bool comPortLeadsElsewhere();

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
