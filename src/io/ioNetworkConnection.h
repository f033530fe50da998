// A serial port behind a device server on the network, under the contract of
// IoSerialConnection (open, read with a time-out per wait for further data,
// write, flush, close, the notices on standard error, lastError() and
// openError()), so that nothing above the serial library asks which kind of
// port it has. Two kinds of port name:
//  - rfc2217://HOST:PORT: Telnet with the COM-PORT-OPTION (RFC 2217), as
//    ser2net's telnet(rfc2217) accepter and sredird speak it; the line
//    settings are set on the server's port and checked;
//  - tcp://HOST:PORT: a raw socket whose bytes are the line's; the server's
//    port keeps the settings it was configured with.
// HOST is a name, an IPv4 address or an IPv6 address in brackets
// ([::1]:2000); PORT is 1..65535 in decimal. The scheme is read without
// regard to case.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/ioSerialConnection.h"
#include "io/ioTelnet.h"

class IoNetworkConnection : public IoSerialConnection {
 public:
  enum Kind { KIND_UNDEFINED = -1, KIND_RFC2217 = 0, KIND_TCP = 1 };

  // A port name taken apart.
  struct Address {
    Kind kind = KIND_UNDEFINED;
    std::string host;  // without the brackets of an IPv6 address
    uint16_t port = 0;
    // The name the port's claim (its lock file) goes by: the scheme and the
    // host in lower case, the port number without leading zeros.
    std::string key() const;
  };

  // Longest wait for a connection to be set up, for each Telnet answer the
  // open waits for, and at most for a raw server to close a connection it
  // refuses; tests shorten them (setWaitsForTests), the tool never does.
  static constexpr int kConnectWaitMs = 3000;
  static constexpr int kAnswerWaitMs = 3000;
  static constexpr int kRefusalWaitMs = 1000;

  // True when `portName` names a network port (it starts with "rfc2217://"
  // or "tcp://", in any case), whether or not the rest is well formed.
  static bool isNetworkPortName(const char* portName);

  // Takes a network port name apart. False, with *why saying what is wrong
  // (one phrase), when it is not exactly SCHEME://HOST:PORT as above:
  // nothing is guessed from a name that is cut or has anything more.
  static bool parsePortName(const char* portName, Address* address, std::string* why);

  // Test seam: the three waits above in ms (values <= 0 restore them).
  static void setWaitsForTests(int connectMs, int answerMs, int refusalMs);

  IoNetworkConnection();
  ~IoNetworkConnection() override;

  // Closes whatever is open, prints "Opening port <name>.\r\n" on standard
  // output, takes the port's lock file (named after Address::key(), so a
  // second boardctl on this machine is refused even while the port is closed
  // for a reboot), connects (every address of the host in turn, within
  // kConnectWaitMs in all) with TCP_NODELAY, and for rfc2217 negotiates
  // BINARY both ways, SUPPRESS-GO-AHEAD and COM-PORT-OPTION, then
  // configure(). True when the port is ready for data: isEof() false,
  // openError() 0. False after posting "Error opening port <name> : <why>."
  // (from "ioSerialConnectionLinux", level "ERROR  "), with the connection
  // Closed (isValid() false, the socket closed, nothing but Telnet
  // negotiation sent) and openError():
  //  - EINVAL: a malformed name (the notice says what is wrong), or a server
  //    that set other line settings than asked for (configure's notice names
  //    the setting, then "Error configuring port <name>.");
  //  - ENXIO (host not found) or EAGAIN (name service unreachable);
  //  - ECONNREFUSED, EHOSTUNREACH, ENETUNREACH, ...: the connect's error;
  //  - ETIMEDOUT: no connection within kConnectWaitMs;
  //  - EBUSY: the lock file is held by another boardctl, or the server
  //    closed the connection before the port was ready (ser2net admits one
  //    client per port and tells a second one "Port already in use" and
  //    hangs up, after its Telnet opening on an rfc2217 port: the notice is
  //    then configure's);
  //  - EPROTO: an rfc2217 server that does not answer the negotiation within
  //    kAnswerWaitMs, refuses BINARY or COM-PORT-OPTION, or does not
  //    acknowledge a setting in time.
  bool open() override;

  // rfc2217: sets the descriptor's speed, character size, parity and stop
  // bits and no flow control on the server's port, in that order, waiting
  // at most kAnswerWaitMs for each acknowledgement, and checks each value the
  // server reports. False with the notice "Error configuring port <name>:
  // <why>." when one is missing or differs ("server set 9600 baud, not
  // 38400"). tcp: nothing to set; true. False without a notice when not open.
  bool configure() override;

  // As IoSerialConnection::read, counting data bytes only: Telnet commands
  // and notices that arrive are answered or dropped and neither count as
  // data nor end a wait. A server that closed the connection (or reset it)
  // is end of file: 0 with the notice "Error reading port <name>: <why>."
  // and isEof() true, once the data before it has been read.
  ssize_t read(void* buffer, size_t nbytes, int timeout) override;

  // As IoSerialConnection::write; returns the count of data bytes (for
  // rfc2217 every 0xFF goes out doubled). A connection the server closed
  // fails with -1, lastError() EPIPE or ECONNRESET, and isEof() true; no
  // SIGPIPE is raised.
  ssize_t write(const void* buffer, size_t nbytes) override;

  // Discards the data received and not yet read; for rfc2217 also asks the
  // server to purge its port's buffers both ways (PURGE-DATA 3), without
  // waiting for its answer. 0, or -1 when the request cannot be sent.
  // Needs isValid().
  int flush() override;

  // Closes the socket; the lock file goes as for IoSerialConnection::close.
  void close() override;

  Kind kind() const { return address_.kind; }
  // The Telnet session of an open rfc2217 port (for tests).
  const telnet::Codec& telnetSession() const { return codec_; }

 private:
  enum class Intake { kBytes, kSilence, kClosed, kFailed };

  // Waits at most waitMs (negative: without limit) for the socket, takes
  // what it holds, answers the Telnet requests in it and queues its data.
  // kFailed leaves the error in *error.
  Intake intake(int waitMs, int* error);
  bool sendAll(const std::vector<uint8_t>& bytes, int* error);
  bool connectSocket();
  bool negotiate();
  bool awaitRefusal();
  bool setLine(uint8_t command, const std::vector<uint8_t>& value, std::string* why);
  bool fail(int error, const std::string& text);
  std::string serverWords() const;
  // "Device or resource busy: the server closed the connection", with the
  // server's words when it sent some.
  std::string busyText() const;
  int socketFd() const;

  Address address_;
  telnet::Codec codec_;
  std::vector<uint8_t> pending_;  // data received, not yet read
  size_t pendingStart_ = 0;
  bool peerClosed_ = false;
  int peerError_ = 0;  // ECONNRESET when the server reset the connection
  int connectMs_ = 0;  // how long the connect took: about one round trip
};
