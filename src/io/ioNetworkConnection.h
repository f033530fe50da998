// A serial port behind a device server on the network, one kind of
// IoConnection (io/ioConnection.h), so that nothing above the serial library
// asks which kind of port it has. Two kinds of address (io/ioPortAddress.h):
//  - rfc2217://HOST:PORT: Telnet with the COM-PORT-OPTION (RFC 2217), as
//    ser2net's telnet(rfc2217) accepter and sredird speak it; the line
//    settings are set on the server's port and checked;
//  - tcp://HOST:PORT (or socket://): a raw socket whose bytes are the
//    line's; the server's port keeps the settings it was configured with;
//  - rfc2217+tls:// and tcp+tls://: the same inside TLS (io/ioTls.h); the
//    server is verified before the session starts.
//
// The class lives in three files: ioNetworkConnection.cpp (open, close and
// the transfers), ioRfc2217Session.cpp (the Telnet negotiation, the line
// settings, and what a server's first words say) and ioNetworkConnect.cpp
// (addresses, claim and connect).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/ioConnection.h"
#include "io/ioTelnet.h"
#include "io/ioTls.h"

class IoNetworkConnection : public IoConnection {
 public:
  // Longest wait for a connection to be set up, for each Telnet answer the
  // open waits for, and at most for a raw server to show what it is (its
  // refusal, or a Telnet opening); tests shorten them (setWaitsForTests),
  // the tool never does.
  static constexpr int kConnectWaitMs = 3000;
  static constexpr int kAnswerWaitMs = 3000;
  static constexpr int kRefusalWaitMs = 1000;
  // How long a server's line that is in use ("Port's device already in
  // use": ser2net lets go of a line a moment after its client leaves, so a
  // run right after one on the line's other port meets it) is tried again
  // before the open is refused; tests shorten it.
  static constexpr int kLineInUseRetryMs = 1000;

  // Test seam: the waits above in ms (values <= 0 restore them).
  static void setWaitsForTests(int connectMs, int answerMs, int refusalMs, int lineRetryMs = 0);

  IoNetworkConnection();
  ~IoNetworkConnection() override;

  // open() (io/ioConnection.h) for a network port: resolves the host, takes
  // the port's claim (a lock file for each address it resolves to, every
  // address of this host counting as one: see io/ioNetworkConnect.h), so a
  // second boardctl on this machine is refused even while the port waits
  // for a reboot), connects (every address of the host in turn, within
  // kConnectWaitMs in all), and for rfc2217 negotiates BINARY both ways,
  // SUPPRESS-GO-AHEAD and COM-PORT-OPTION, then configure(). For tcp, waits
  // a few round trips for what the server says first: nothing (a raw port),
  // its refusal, or a Telnet opening (the port speaks Telnet: refused).
  // True when the port is ready for data: isEof() false, openError() 0.
  // False after posting "Error opening port <name> : <why>." (from
  // "ioSerialConnectionLinux", level "ERROR  "), with the connection Closed
  // (isValid() false, the socket closed, nothing but Telnet negotiation
  // sent) and openError():
  //  - EINVAL: a malformed name, or a server that set other line settings
  //    than asked for (configure's notice names the setting, then "Error
  //    configuring port <name>.");
  //  - ENXIO (host not found) or EAGAIN (name service unreachable);
  //  - ECONNREFUSED, EHOSTUNREACH, ENETUNREACH, ...: the connect's error;
  //  - ETIMEDOUT: no connection within kConnectWaitMs;
  //  - EBUSY: the lock file is held by another boardctl, or the server
  //    closed the connection before the port was ready (ser2net admits one
  //    client per port, tells a second one "Port already in use" and hangs
  //    up); the notice quotes the server's words. A server that says its
  //    line is in use ("Port's device already in use": a client of another
  //    of its ports on the same line, or one that has just left) is
  //    connected again, with growing pauses, for kLineInUseRetryMs before
  //    the open is refused;
  //  - ENODEV: the server closed the connection saying it cannot open its
  //    own serial device (the notice quotes its words).
  //    A send or a receive that fails because the server reset or closed
  //    the session is a closed connection too: what the server said before
  //    it went is read first and decides between these two;
  //  - EPROTO: an rfc2217 server that does not answer the negotiation within
  //    kAnswerWaitMs, refuses BINARY or COM-PORT-OPTION, or does not
  //    acknowledge a setting in time;
  //  - EPROTONOSUPPORT: a tcp:// port whose server opens with Telnet
  //    negotiation (an RFC 2217 or Telnet port); nothing was sent;
  //  - ECONNABORTED: an rfc2217:// port whose server said nothing and
  //    closed the connection on the Telnet opening (tlsFailure() kPlainToTls:
  //    a TLS port does that);
  //  - TLS (tlsFailure() says which): EINVAL for settings that cannot be
  //    used, EPROTO for a server that does not answer in TLS, EACCES for a
  //    server certificate refused here or a client certificate refused
  //    there, ETIMEDOUT for a handshake that does not end in time. Nothing
  //    but the handshake (and, for rfc2217, the Telnet opening inside it)
  //    was sent.
  // After holdClaim(), open() takes the held session up again when the
  // server kept it (what arrived meanwhile is discarded); a session the
  // server ended (its adapter went away with the board) is connected anew
  // under the same claim.

  // rfc2217: sets the descriptor's speed, character size, parity and stop
  // bits and no flow control on the server's port, in that order, waiting
  // at most kAnswerWaitMs for each acknowledgement, and checks each value the
  // server reports. False with the notice "Error configuring port <name>:
  // <why>." when one is missing or differs ("server set 9600 baud, not
  // 38400"). tcp: nothing to set; true. False without a notice when not open.
  bool configure() override;

  // As IoSerialConnection::read, counting data bytes only: Telnet commands
  // and notices that arrive are answered or dropped and neither count as
  // data nor end a wait. A server that closed the connection (or reset it,
  // or a network that stopped acknowledging) is end of file: 0 with the
  // notice "Error reading port <name>: <why>." and isEof() true, once the
  // data before it has been read.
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

  // Waits until the server has acknowledged every byte written (the
  // socket's output queue is empty), at most `waitMs`.
  int drainOutput(int waitMs) override;

  // Discards the data received and not yet read; for rfc2217 also asks the
  // server to purge what its port received (PURGE-DATA 1), never what it
  // still has to send to the board.
  int discardInput() override;

  // Keeps the session open (the server's port stays ours) and marks the
  // claim held for the next open().
  void holdClaim() override;

  // Closes the socket and lets go of the claim.
  void close() override;

  // The Telnet session of an open rfc2217 port (for tests).
  const telnet::Codec& telnetSession() const { return codec_; }

  const tls::Peer* tlsPeer() const override { return tls_ != nullptr ? &tls_->peer() : nullptr; }
  tls::Failure tlsFailure() const override { return tlsFailure_; }
  int tlsHandshakes() const override { return tlsHandshakes_; }

 protected:
  bool openPort(bool reopen) override;

 private:
  enum class Intake { kBytes, kSilence, kClosed, kFailed };

  // The session's part of setWaitsForTests: the waits of the Telnet
  // negotiation and of a server's first words (ioRfc2217Session.cpp).
  static void setSessionWaitsForTests(int answerMs, int refusalMs);

  // Waits at most waitMs (negative: without limit) for the socket, takes
  // what it holds, answers the Telnet requests in it and queues its data.
  // kFailed leaves the error in *error.
  Intake intake(int waitMs, int* error);
  bool sendAll(const std::vector<uint8_t>& bytes, int* error);
  // One take of what the socket holds, without waiting, decrypted for TLS:
  // as recv(), with -1 and EAGAIN when nothing whole has come.
  ssize_t receiveSome(uint8_t* buffer, size_t size, int* error);
  // The TLS handshake on the new socket; false after the open's notice.
  bool startTls(const tls::Settings& settings);
  // Connects and sets the session up on a socket of its own; the claim is
  // taken. False after the notice, with the socket closed.
  bool startSession();
  // A held session the server kept: true once what arrived meanwhile is
  // discarded. False when the server ended it.
  bool resumeSession();
  // Takes in what has arrived, without waiting and in a bounded number of
  // takes (a port may never fall silent), answers its Telnet and drops its
  // data. Returns the last take's outcome: kSilence, kBytes, or kClosed or
  // kFailed when the session is gone.
  Intake dropReceived();
  // Closes the socket and forgets the session, keeping the claim.
  void closeSocket();

  // The RFC 2217 session and what a server says first (ioRfc2217Session.cpp).
  bool negotiate();
  bool awaitFirstWords();
  bool setLine(uint8_t command, const std::vector<uint8_t>& value, std::string* why);
  bool sendPurge(uint8_t what);
  // Drops what was received and not read; for rfc2217 first asks the server
  // to purge as `purge` says. 0, or -1 when that request cannot be sent.
  int discard(uint8_t purge);
  // A failure of the open: refuseOpen's notice, then the socket closed.
  bool fail(int error, const std::string& text);
  // The refusal of a server that closed the connection before the port was
  // ready: EBUSY, or ENODEV when its words say it cannot open its device.
  // No notice when its words say the line is in use and the open may try
  // again (lineInUse_).
  bool failClosed();
  // The words of that refusal, with its error in *error; what the socket
  // still holds is taken in first.
  std::string closedRefusal(int* error);
  // Takes in what a server that is gone sent before it went (Telnet
  // answered nowhere), so that its last words are read.
  void takeLastWords();
  std::string serverWords() const;
  int socketFd() const;

  telnet::Codec codec_;
  std::unique_ptr<tls::Session> tls_;  // for rfc2217+tls and tcp+tls, once connected
  tls::Failure tlsFailure_ = tls::Failure::kNone;
  int tlsHandshakes_ = 0;
  size_t bytesFromServer_ = 0;    // in this session, Telnet and data alike
  std::vector<uint8_t> pending_;  // data received, not yet read
  size_t pendingStart_ = 0;
  bool peerClosed_ = false;
  int peerError_ = 0;  // ECONNRESET when the server reset the connection
  int connectMs_ = 0;  // how long the connect took: about one round trip
  // The open's attempts at a line in use: whether this attempt may be
  // followed by another, whether its refusal asks for one, how many were made.
  bool mayRetryLine_ = false;
  bool lineInUse_ = false;
  int lineAttempts_ = 0;
};
