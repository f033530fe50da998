// TLS under a network port (rfc2217+tls://, tcp+tls://): the station is
// verified before a byte of the session is sent, and the Telnet session or
// the raw stream runs inside TLS as it runs on a plain socket. GnuTLS does
// the cryptography; this file only sets it up, verifies and words the
// failures.
//
// What is trusted, from the environment of the run:
//  - BOARDCTL_TLS_CA: a PEM file of CA certificates, trusted instead of the
//    system's store; the server's name is checked against the URL's host
//    (an IP address against the certificate's IP entries);
//  - BOARDCTL_TLS_PIN: SHA-256 fingerprints (hex, with or without colons,
//    separated by commas or blanks) of server certificates accepted as they
//    are, for stations with a self-signed certificate: the pin stands for
//    the authority, the name and the dates;
//  - BOARDCTL_TLS_CERT and BOARDCTL_TLS_KEY: the client's certificate (PEM,
//    with its chain) and key, for stations that check their clients. A key
//    that group or others may read is refused, as ssh refuses one.
// A file of the other kind (a certificate where the key goes, a key where a
// certificate or the CA certificates go, the two swapped) is refused as such.
// There is no way to turn verification off.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/ioPortAddress.h"

namespace tls {

// Why a TLS port could not be opened; each has its own hint.
enum class Failure {
  kNone,
  kSettings,           // a variable above names no usable file, or is malformed
  kKeyReadable,        // the client key may be read by group or others
  kNotTls,             // the server does not answer in TLS (a plain port)
  kPlainToTls,         // a plain URL whose server closed without a word: a TLS port
  kUnknownAuthority,   // no trusted authority signed the server's certificate
  kNameMismatch,       // the certificate is for another name
  kExpired,            // the certificate's time is over
  kNotYetValid,        // the certificate's time has not begun
  kPinMismatch,        // pins are given and the certificate is none of them
  kUntrusted,          // any other fault of the server's certificate
  kClientCertMissing,  // the station asks for a client certificate, none is set
  kClientCertRefused,  // the station refused the client certificate
  kHandshake,          // the handshake failed otherwise
};

using Fingerprint = std::array<uint8_t, 32>;

struct Settings {
  std::string caFile;  // empty: the system's trust store
  std::vector<Fingerprint> pins;
  std::string certFile;
  std::string keyFile;

  // Reads the variables above. False with *why (one phrase) and *failure
  // when one is malformed, names a file that cannot be read or that holds
  // the other kind of PEM (said before the key's mode), or the key is
  // readable by others; nothing is guessed.
  static bool fromEnvironment(Settings* settings, std::string* why, Failure* failure);
};

// Reads a list of fingerprints, whole: false with *why otherwise.
bool parsePins(const std::string& text, std::vector<Fingerprint>* pins, std::string* why);

// What the handshake settled, for the trace and the run record.
struct Peer {
  std::string version;       // "TLS1.3"
  std::string cipher;        // "AES-256-GCM"
  std::string serverSha256;  // of the server certificate's DER bytes, hex
};

// One TLS session over a connected socket. The socket stays the caller's.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Handshakes over `fd` with the server of `address` and verifies it,
  // within `waitMs`. True when the session is ready for data; false with
  // *why (one phrase), *failure and *error (an errno value for the open's
  // notice: EPROTO for a server that does not speak TLS, EACCES for a
  // certificate refused either way, EINVAL for the settings, ETIMEDOUT,
  // or the socket's error).
  bool start(int fd, const IoPortAddress& address, const Settings& settings, int waitMs,
             std::string* why, Failure* failure, int* error);

  // Data decrypted and not yet taken: read it before waiting on the socket.
  size_t pending() const;

  // Takes what the socket holds without waiting. >0: data bytes; 0: the
  // server ended the session (closed, with or without its close notice);
  // -1 with *error: EAGAIN when no whole record has come yet, else the
  // socket's error (ECONNRESET, ETIMEDOUT, ...) or EPROTO for a record that
  // fails its check.
  ssize_t receive(void* buffer, size_t size, int* error);

  // Sends all of `size` bytes, waiting on a socket that takes no more for
  // now. False with *error.
  bool send(const void* buffer, size_t size, int* error);

  // Tells the server the session ends (close notice), without waiting.
  void end();

  const Peer& peer() const { return peer_; }
  // True when the server asked for a client certificate in the handshake.
  bool askedForClientCertificate() const { return askedForClientCertificate_; }
  // The client certificate sent when asked for, or empty.
  const std::string& sentClientCertificate() const { return sentClientCertificate_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  Peer peer_;
  bool askedForClientCertificate_ = false;
  std::string sentClientCertificate_;
};

}  // namespace tls
