// Hints for the port errors users meet first: a device they may not open, a
// device that is not there (a typo, an adapter on another number, an
// adapter not plugged in) and a port another program holds. Each hint is one
// line on standard error after the tool's own error lines, which stay as
// they are. The hints know names and error numbers only; the port adapter
// (link/comport.h) prints them for the connection it holds.
#pragma once

#include <string>
#include <vector>

#include "io/ioDeviceIdentity.h"
#include "io/ioPortAddress.h"
#include "io/ioSerialNodes.h"
#include "io/ioTls.h"

// The serial ports that exist (io/ioSerialNodes.h finds them), as names to
// give -c, in this order: ttyUSB*, ttyACM*, serial/by-id/* (with the node
// each one leads to in parentheses) and the ttyS* that have a UART behind
// them; numbers in numeric order.
std::vector<std::string> listSerialPorts(const IoSerialPlaces& places);

// The hint for port `address` whose open failed with OS error `error` (as
// IoConnection::openError gives it): one line starting with "hint: " and
// ending in "\n", or empty when there is nothing useful to say.
//  - EACCES, EPERM: the device's group and how to join it;
//  - ENOENT, ENXIO, ENODEV: the serial ports that do exist;
//  - EBUSY: another program holds the port;
//  - ESTALE: the name leads to another device than before the board's
//    reboot; the serial/by-id names that follow the adapter.
// For a network port (rfc2217:// or tcp://, see io/ioNetworkConnection.h):
//  - ECONNREFUSED: nothing listens at HOST:PORT;
//  - ENXIO, EAGAIN: the host name does not resolve;
//  - ETIMEDOUT, EHOSTUNREACH, ENETUNREACH: the host does not answer;
//  - EBUSY: another client holds the server's port or its line (through
//    another port of the server on the same line);
//  - ENODEV: the server cannot open its own serial device;
//  - EPROTO (rfc2217): the server does not speak RFC 2217; tcp:// for raw;
//  - EPROTONOSUPPORT (tcp): the server speaks Telnet; rfc2217:// for it;
//  - EINVAL (rfc2217): the server would not take the line settings.
// For a port inside TLS, or a plain one whose server behaves as a TLS one,
// `tlsFailure` (IoConnection::tlsFailure) chooses the hint instead.
std::string portHint(const IoPortAddress& address, int error, const IoSerialPlaces& places = {},
                     tls::Failure tlsFailure = tls::Failure::kNone);

// The hint for a device name that did not come back after the board's
// reboot (`error` ENOENT, ENXIO or ENODEV) while the device the run started
// on, `held`, came back under another ttyUSB/ttyACM name (a USB board whose
// old number was still held): that name, and the serial/by-id link that
// follows the device. Empty when the device is nowhere to be seen, or for
// another error: portHint's stands then.
std::string reopenHint(const IoPortAddress& address, int error, const IoDeviceIdentity& held,
                       const IoSerialPlaces& places = {});

// The hint for a port that hung up in the middle of a run (a USB adapter
// pulled out, a board that lost power, a device server stopped): one line
// as above. kPlainToTls: the server never said a word, as a TLS port
// given a plain URL.
std::string hangupHint(const IoPortAddress& address, tls::Failure tlsFailure = tls::Failure::kNone);
