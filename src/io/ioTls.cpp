// TLS sessions of network ports, on GnuTLS.
//
// The socket is read without waiting (the port's own poll decides how long
// to wait), so a record that has only partly arrived leaves the session as
// it was and the next intake goes on with it. The server's certificate is
// verified in the handshake's own callback, so a station that fails is left
// before the handshake ends and before this side's certificate or a byte of
// data is sent in TLS 1.2, and before any data in TLS 1.3.
#include "io/ioTls.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "text/hex_text.h"

namespace tls {
namespace {

using Clock = std::chrono::steady_clock;

// Settings::fromEnvironment() reads these four once into a Settings, and Session::start() applies
// that to each session. An unset variable and an empty one differ: unset means the default, while
// set but empty is an error. The certificate and the key count only as a pair. If pins are given,
// they decide alone and the authorities file is never loaded, though it must still be readable.
constexpr const char* kCaVariable = "BOARDCTL_TLS_CA";
constexpr const char* kPinVariable = "BOARDCTL_TLS_PIN";
constexpr const char* kCertVariable = "BOARDCTL_TLS_CERT";
constexpr const char* kKeyVariable = "BOARDCTL_TLS_KEY";

// TLS 1.2 and 1.3 only, on the system's choice of ciphers.
constexpr const char* kVersions = "-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

// The first bytes the server sent in the handshake, to tell a server that
// does not speak TLS at all.
constexpr size_t kFirstBytesKept = 8;

// Returns -1 for a character that is no hex digit, so the caller must test the result before
// shifting it into a byte.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One fingerprint: 64 hex digits, or 32 pairs joined by ':' as openssl and
// certtool print them, after an optional "sha256:" / "SHA256 Fingerprint=".
bool parsePin(std::string text, Fingerprint* pin) {
  for (const char* prefix : {"sha256:", "sha256 fingerprint="}) {
    // The text must be longer than the prefix, so a bare "sha256:" stays as it is and then fails
    // the length test below.
    if (text.size() > std::strlen(prefix) &&
        strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0) {
      text.erase(0, std::strlen(prefix));
      break;
    }
  }
  // The length alone picks the format: 32 pairs with 31 colons make 95 characters, plain digits
  // 64. After this test no index in the loop can run past the end.
  const bool colons = text.size() == 32 * 3 - 1;
  if (!colons && text.size() != 64) return false;
  const size_t step = colons ? 3 : 2;
  for (size_t i = 0; i < 32; ++i) {
    // With colons, byte 2 starts at 6 and the character at 5 must be ':'; without them it starts
    // at 4.
    const size_t at = i * step;
    if (colons && i > 0 && text[at - 1] != ':') return false;
    const int high = hexValue(text[at]), low = hexValue(text[at + 1]);
    if (high < 0 || low < 0) return false;
    (*pin)[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

// A file the run is told to use: there and readable.
bool readable(const char* variable, const std::string& path, std::string* why) {
  if (path.empty()) {
    *why = std::string(variable) + " is set but empty";
    return false;
  }
  // This tests permission only, so that a wrong path is reported under its variable's name.
  // Whether the file holds usable PEM shows later, when start() loads it.
  if (::access(path.c_str(), R_OK) != 0) {
    *why = std::string(variable) + ": cannot read " + path + " (" + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

// What a PEM file holds, by the labels of its "-----BEGIN ...-----" lines:
// enough to tell a certificate named where a key is wanted, or the reverse,
// before the key's mode or GnuTLS ("The requested data were not available")
// speaks of something else. A file of neither kind (DER, a request) is left
// to the loader's own words.
struct PemKinds {
  bool certificate = false;
  bool privateKey = false;
};

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

PemKinds pemKindsOf(const std::string& path) {
  static const std::string kBegin = "-----BEGIN ";
  static const std::string kDashes = "-----";
  PemKinds kinds;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (line.rfind(kBegin, 0) != 0 || !endsWith(line, kDashes)) continue;
    const std::string label =
        line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
    // PRIVATE KEY, RSA PRIVATE KEY, EC PRIVATE KEY, ENCRYPTED PRIVATE KEY;
    // CERTIFICATE, X509 CERTIFICATE, TRUSTED CERTIFICATE.
    if (endsWith(label, "PRIVATE KEY")) kinds.privateKey = true;
    if (endsWith(label, "CERTIFICATE")) kinds.certificate = true;
  }
  return kinds;
}

// False, with *why, when a variable names a file of the other kind: the
// client's certificate and key swapped (or one file named for both), or a
// private key given as CA certificates.
bool holdsWhatItNames(const Settings& read, std::string* why) {
  if (!read.caFile.empty()) {
    const PemKinds ca = pemKindsOf(read.caFile);
    if (ca.privateKey && !ca.certificate) {
      *why = std::string(kCaVariable) + ": " + read.caFile +
             " holds a private key, not CA certificates";
      return false;
    }
  }
  if (read.certFile.empty()) return true;
  const PemKinds cert = pemKindsOf(read.certFile);
  const PemKinds key = pemKindsOf(read.keyFile);
  const bool keyInCert = cert.privateKey && !cert.certificate;
  const bool certInKey = key.certificate && !key.privateKey;
  if (keyInCert && certInKey) {
    *why = std::string(kCertVariable) + " and " + kKeyVariable +
           " are the wrong way round: " + kCertVariable + " names a private key (" + read.certFile +
           "), " + kKeyVariable + " a certificate (" + read.keyFile + ")";
    return false;
  }
  if (certInKey) {
    *why =
        std::string(kKeyVariable) + ": " + read.keyFile + " holds a certificate, not a private key";
    return false;
  }
  if (keyInCert) {
    *why = std::string(kCertVariable) + ": " + read.certFile +
           " holds a private key, not a certificate";
    return false;
  }
  return true;
}

// Gives the day in UTC, not local time. The ten characters and the terminator fit the buffer.
std::string dateOf(time_t when) {
  char text[16];
  tm parts = {};
  gmtime_r(&when, &parts);
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

// What a certificate is for: its DNS names and IP addresses.
std::string namesOf(gnutls_x509_crt_t certificate) {
  std::string names;
  for (unsigned i = 0; i < 16; ++i) {
    char value[256];
    // GnuTLS takes the buffer's capacity in `size` and overwrites it with the length found, so it
    // must be set anew in each round.
    size_t size = sizeof value;
    unsigned critical = 0;
    const int type = gnutls_x509_crt_get_subject_alt_name(certificate, i, value, &size, &critical);
    // A negative result ends the list: usually there is no entry at this index, but a name that
    // does not fit the buffer stops the loop as well.
    if (type < 0) break;
    std::string name;
    if (type == GNUTLS_SAN_DNSNAME) {
      name.assign(value, size);
    } else if (type == GNUTLS_SAN_IPADDRESS && (size == 4 || size == 16)) {
      char shown[INET6_ADDRSTRLEN];
      if (inet_ntop(size == 4 ? AF_INET : AF_INET6, value, shown, sizeof shown)) name = shown;
    }
    // Entries of other kinds, such as mail addresses or URIs, leave `name` empty and are passed
    // over without a stray comma.
    if (!name.empty()) names += (names.empty() ? "" : ", ") + name;
  }
  // The subject's common name is only a fallback for a certificate whose alternative names gave
  // nothing to show.
  if (!names.empty()) return names;
  char cn[256];
  size_t size = sizeof cn;
  if (gnutls_x509_crt_get_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0, 0, cn, &size) ==
      0) {
    return std::string(cn, size);
  }
  return "no name";
}

// The name is allocated by GnuTLS, so it is copied into a string and then released with
// gnutls_free().
std::string issuerOf(gnutls_x509_crt_t certificate) {
  gnutls_datum_t dn = {nullptr, 0};
  if (gnutls_x509_crt_get_issuer_dn3(certificate, &dn, 0) < 0) return "unknown";
  std::string text(reinterpret_cast<const char*>(dn.data), dn.size);
  gnutls_free(dn.data);
  return text;
}

// GnuTLS's words for an error, without the full stop it ends them with: the
// notice that quotes them has its own.
std::string wordsOf(int error) {
  std::string words = gnutls_strerror(error);
  while (!words.empty() && words.back() == '.') words.pop_back();
  return words;
}

// Takes bare literals only, as inet_pton() does: "::1" is an address, "[::1]" is not. The buffer
// has the 16 bytes an IPv6 address needs.
bool isIpAddress(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// Alerts with which a station refuses a client's certificate (or the lack
// of one).
bool refusesClientCertificate(gnutls_alert_description_t alert) {
  // Switching on an int lets the bare number 116 stand among the named alerts.
  switch (static_cast<int>(alert)) {
    case GNUTLS_A_BAD_CERTIFICATE:
    case GNUTLS_A_UNSUPPORTED_CERTIFICATE:
    case GNUTLS_A_CERTIFICATE_REVOKED:
    case GNUTLS_A_CERTIFICATE_EXPIRED:
    case GNUTLS_A_CERTIFICATE_UNKNOWN:
    case GNUTLS_A_UNKNOWN_CA:
    case GNUTLS_A_ACCESS_DENIED:
    // This alert is a general one that servers also send when no cipher suits. It points to the
    // certificate only because explain() first checks that the server asked for one.
    case GNUTLS_A_HANDSHAKE_FAILURE:
    case 116:  // certificate_required (TLS 1.3)
      return true;
    default:
      return false;
  }
}

}  // namespace

// Accepts a list separated by commas, blanks, tabs or newlines. One bad item rejects the whole
// list, and *pins is replaced only on success, so the caller never sees half a list.
bool parsePins(const std::string& given, std::vector<Fingerprint>* pins, std::string* why) {
  // openssl's whole line ("SHA256 Fingerprint=AB:CD:...") names one pin,
  // though it has a blank in it.
  std::string text = given;
  constexpr const char* kOpensslPrefix = "sha256 fingerprint=";
  // Each openssl prefix is rewritten to "sha256:" before the split, because its blank would
  // otherwise cut the pin in two.
  for (size_t at = 0; (at = text.find('=', at)) != std::string::npos; ++at) {
    const size_t length = std::strlen(kOpensslPrefix);
    // Without this test the subtraction would wrap around for an '=' that comes earlier than the
    // prefix is long.
    if (at + 1 >= length &&
        strncasecmp(text.c_str() + at + 1 - length, kOpensslPrefix, length) == 0) {
      text.replace(at + 1 - length, length, "sha256:");
      // The replacement makes the text 12 characters shorter, so the old position no longer fits.
      // For a prefix at the very start, '=' is found at 18, `at` goes back to 0 and the search
      // resumes at 1.
      at = at + 1 - length;
    }
  }
  std::vector<Fingerprint> read;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find_first_of(", \t\n", at);
    const std::string item =
        text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    // Two separators in a row, as in ", ", give an empty item, which is no error.
    if (item.empty()) continue;
    Fingerprint pin;
    if (!parsePin(item, &pin)) {
      *why =
          "\"" + item + "\" is no SHA-256 fingerprint (64 hex digits, or 32 pairs joined by ':')";
      return false;
    }
    read.push_back(pin);
  }
  // A variable that is set but names no pin must fail here: an empty list would make verify() fall
  // back to the authorities without a word.
  if (read.empty()) {
    *why = "no fingerprint in it";
    return false;
  }
  *pins = std::move(read);
  return true;
}

bool Settings::fromEnvironment(Settings* settings, std::string* why, Failure* failure) {
  *failure = Failure::kSettings;
  Settings read;
  if (const char* ca = std::getenv(kCaVariable)) {
    read.caFile = ca;
    if (!readable(kCaVariable, read.caFile, why)) return false;
  }
  if (const char* pins = std::getenv(kPinVariable)) {
    std::string problem;
    if (!parsePins(pins, &read.pins, &problem)) {
      *why = std::string(kPinVariable) + ": " + problem;
      return false;
    }
  }
  const char* cert = std::getenv(kCertVariable);
  const char* key = std::getenv(kKeyVariable);
  if ((cert == nullptr) != (key == nullptr)) {
    *why = std::string(kCertVariable) + " and " + kKeyVariable + " go together; only " +
           (cert != nullptr ? kCertVariable : kKeyVariable) + " is set";
    return false;
  }
  if (cert != nullptr) {
    read.certFile = cert;
    read.keyFile = key;
    if (!readable(kCertVariable, read.certFile, why) ||
        !readable(kKeyVariable, read.keyFile, why)) {
      return false;
    }
  }
  // A certificate named as the key is no secret: its mode is no fault.
  if (!holdsWhatItNames(read, why)) return false;
  if (!read.keyFile.empty()) {
    struct stat info = {};
    if (::stat(read.keyFile.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
      *why = std::string(kKeyVariable) + ": " + read.keyFile + " may be read by others (mode " +
             mode + "); a private key is for its owner alone";
      *failure = Failure::kKeyReadable;
      return false;
    }
  }
  *failure = Failure::kNone;
  *settings = std::move(read);
  return true;
}

struct Session::State {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_session_t session = nullptr;
  int fd = -1;
  // The errno of the last failed send or recv. GnuTLS reports such failures only as push or pull
  // errors, and this keeps the cause for the message. Success does not clear it, so it means
  // something only next to one of those results.
  int lastErrno = 0;
  bool closing = false;
  std::string host;
  std::vector<Fingerprint> pins;
  uint8_t firstBytes[kFirstBytesKept] = {};
  size_t firstCount = 0;
  Peer* peer = nullptr;
  Failure failure = Failure::kNone;
  std::string why;

  ~State() {
    // The session goes first, because it refers to the credentials without owning them.
    if (session != nullptr) gnutls_deinit(session);
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
  }

  // Sends for GnuTLS. MSG_NOSIGNAL turns a connection closed by the peer into EPIPE instead of a
  // signal that would end the process. Once end() has set `closing`, the call does not wait
  // either, so a full socket cannot hold up the shutdown.
  static ssize_t push(gnutls_transport_ptr_t self, const void* data, size_t size) {
    State* state = static_cast<State*>(self);
    const int flags = MSG_NOSIGNAL | (state->closing ? MSG_DONTWAIT : 0);
    const ssize_t sent = ::send(state->fd, data, size, flags);
    if (sent == -1) {
      state->lastErrno = errno;
      // GnuTLS judges the failure by this errno: EAGAIN and EINTR become results that can be
      // retried, others a push error.
      gnutls_transport_set_errno(state->session, errno);
    }
    return sent;
  }

  // Receives for GnuTLS without waiting. With nothing there, EAGAIN travels up as GNUTLS_E_AGAIN,
  // and the loop in start() or the caller of receive() decides whether to wait. A 0 from recv is
  // passed on as the end of the stream.
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, size_t size) {
    State* state = static_cast<State*>(self);
    const ssize_t got = ::recv(state->fd, data, size, MSG_DONTWAIT);
    if (got == -1) {
      state->lastErrno = errno;
      gnutls_transport_set_errno(state->session, errno);
    } else if (got > 0 && state->firstCount < kFirstBytesKept) {
      // The first bytes may come in pieces: after 5 bytes, a read of 10 adds only 3.
      const size_t keep = std::min(kFirstBytesKept - state->firstCount, static_cast<size_t>(got));
      std::memcpy(state->firstBytes + state->firstCount, data, keep);
      state->firstCount += keep;
    }
    return got;
  }

  // GnuTLS calls this inside gnutls_handshake(); any result but 0 breaks the handshake off. The
  // reason stays in `failure` and `why`, where explain() finds it.
  static int verifyCallback(gnutls_session_t session) {
    State* state = static_cast<State*>(gnutls_session_get_ptr(session));
    return state->verify() ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
  }

  // Always returns false, so that a check can record its reason and fail in one statement.
  bool refuse(Failure what, std::string text) {
    failure = what;
    why = std::move(text);
    return false;
  }

  // The server's certificate, against the pins or the trusted authorities
  // and the URL's host.
  bool verify() {
    unsigned count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
    if (chain == nullptr || count == 0) {
      return refuse(Failure::kUntrusted, "the server sent no certificate");
    }
    uint8_t digest[32];
    size_t size = sizeof digest;
    if (gnutls_fingerprint(GNUTLS_DIG_SHA256, &chain[0], digest, &size) < 0 || size != 32) {
      return refuse(Failure::kUntrusted, "the server's certificate cannot be read");
    }
    peer->serverSha256 = lowerHex(digest, size);
    if (!pins.empty()) {
      for (const Fingerprint& pin : pins) {
        if (std::equal(pin.begin(), pin.end(), digest)) return true;
      }
      return refuse(Failure::kPinMismatch, "the server's certificate (SHA-256 " +
                                               peer->serverSha256 + ") is none of those pinned");
    }
    gnutls_typed_vdata_st data[2] = {};
    data[0].type = GNUTLS_DT_DNS_HOSTNAME;
    data[0].data = reinterpret_cast<unsigned char*>(const_cast<char*>(host.c_str()));
    data[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
    data[1].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
    unsigned status = 0;
    const int verified = gnutls_certificate_verify_peers(session, data, 2, &status);
    if (verified < 0) return refuse(Failure::kUntrusted, wordsOf(verified));
    if (status == 0) return true;

    gnutls_x509_crt_t certificate = nullptr;
    gnutls_x509_crt_init(&certificate);
    gnutls_x509_crt_import(certificate, &chain[0], GNUTLS_X509_FMT_DER);
    const std::string names = namesOf(certificate);
    if (status & GNUTLS_CERT_SIGNER_NOT_FOUND) {
      refuse(Failure::kUnknownAuthority, "the server's certificate (for " + names +
                                             ") is signed by an authority not trusted here (" +
                                             issuerOf(certificate) + ")");
    } else if (status & GNUTLS_CERT_EXPIRED) {
      refuse(Failure::kExpired, "the server's certificate expired on " +
                                    dateOf(gnutls_x509_crt_get_expiration_time(certificate)));
    } else if (status & GNUTLS_CERT_NOT_ACTIVATED) {
      refuse(Failure::kNotYetValid, "the server's certificate is not valid before " +
                                        dateOf(gnutls_x509_crt_get_activation_time(certificate)));
    } else if (status & GNUTLS_CERT_UNEXPECTED_OWNER) {
      refuse(Failure::kNameMismatch, "the server's certificate is for " + names + ", not " + host);
    } else if (status & GNUTLS_CERT_PURPOSE_MISMATCH) {
      refuse(Failure::kUntrusted,
             "the server's certificate is not for a TLS server (its extended key usage lacks "
             "serverAuth)");
    } else {
      gnutls_datum_t text = {nullptr, 0};
      gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0);
      refuse(Failure::kUntrusted, text.data != nullptr
                                      ? std::string(reinterpret_cast<const char*>(text.data))
                                      : "the server's certificate is not trusted");
      gnutls_free(text.data);
    }
    gnutls_x509_crt_deinit(certificate);
    return false;
  }

  void refuseClientCertificate(const Settings& settings, const std::string& said) {
    if (settings.certFile.empty()) {
      refuse(Failure::kClientCertMissing,
             "the server asks for a client certificate and none is set (" + said + ")");
    } else {
      refuse(Failure::kClientCertRefused,
             "the server refused the client certificate " + settings.certFile + " (" + said + ")");
    }
  }

  // What this side trusts and presents, and the verification in the
  // handshake. False with kSettings when a file cannot be used.
  bool loadCredentials(const Settings& settings) {
    if (gnutls_certificate_allocate_credentials(&credentials) < 0) {
      return refuse(Failure::kSettings, "no memory for TLS");
    }
    if (settings.pins.empty()) {
      if (!settings.caFile.empty()) {
        const int loaded = gnutls_certificate_set_x509_trust_file(
            credentials, settings.caFile.c_str(), GNUTLS_X509_FMT_PEM);
        if (loaded <= 0) {
          return refuse(Failure::kSettings, std::string(kCaVariable) + ": " + settings.caFile +
                                                " holds no PEM certificate" +
                                                (loaded < 0 ? " (" + wordsOf(loaded) + ")" : ""));
        }
      } else if (gnutls_certificate_set_x509_system_trust(credentials) < 0) {
        return refuse(Failure::kSettings, "the system's trusted authorities cannot be loaded");
      }
    }
    if (!settings.certFile.empty()) {
      const int loaded = gnutls_certificate_set_x509_key_file(
          credentials, settings.certFile.c_str(), settings.keyFile.c_str(), GNUTLS_X509_FMT_PEM);
      if (loaded < 0) {
        return refuse(Failure::kSettings, std::string(kCertVariable) + " " + settings.certFile +
                                              " with " + kKeyVariable + " " + settings.keyFile +
                                              ": " + wordsOf(loaded));
      }
    }
    gnutls_certificate_set_verify_function(credentials, verifyCallback);
    return true;
  }

  // The client's session for `host`, its records through push and pull.
  // False with kSettings when GnuTLS will not take it.
  bool setUpSession() {
    const char* where = nullptr;
    if (gnutls_init(&session, GNUTLS_CLIENT) < 0 ||
        gnutls_set_default_priority_append(session, kVersions, &where, 0) < 0 ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) < 0) {
      return refuse(Failure::kSettings, "TLS cannot be set up");
    }
    if (!isIpAddress(host)) {
      gnutls_server_name_set(session, GNUTLS_NAME_DNS, host.c_str(), host.size());
    }
    gnutls_session_set_ptr(session, this);
    gnutls_transport_set_ptr(session, this);
    gnutls_transport_set_push_function(session, push);
    gnutls_transport_set_pull_function(session, pull);
    return true;
  }

  // Runs the handshake, waiting on the socket, for at most `waitMs`.
  // Returns GNUTLS_E_SUCCESS or the error that ended it; *timedOut when the
  // time ran out first.
  int handshake(int waitMs, bool* timedOut) {
    *timedOut = false;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      const int result = gnutls_handshake(session);
      if (result == GNUTLS_E_SUCCESS || gnutls_error_is_fatal(result)) return result;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        *timedOut = true;
        return result;
      }
      const short direction = gnutls_record_get_direction(session) ? POLLOUT : POLLIN;
      pollfd wait = {fd, direction, 0};
      ::poll(&wait, 1, static_cast<int>(left.count()));
    }
  }

  // Why a handshake failed that ended with `result` (or ran out of its
  // `waitMs`), in failure and why. Returns the errno value for the open's
  // notice.
  int classify(int result, bool timedOut, int waitMs, const Settings& settings) {
    if (timedOut) {
      if (firstCount > 0 && looksLikeTls()) {
        refuse(Failure::kHandshake,
               "the TLS handshake did not finish within " + std::to_string(waitMs) + " ms");
        return ETIMEDOUT;
      }
      refuse(Failure::kNotTls, firstCount == 0
                                   ? "no TLS answer within " + std::to_string(waitMs) + " ms"
                                   : notTlsWords());
      return EPROTO;
    }
    if ((result == GNUTLS_E_PUSH_ERROR || result == GNUTLS_E_PULL_ERROR) && lastErrno != 0 &&
        firstCount == 0) {
      refuse(Failure::kHandshake, std::string("the connection failed in the TLS handshake: ") +
                                      std::strerror(lastErrno));
      return lastErrno;
    }
    explain(result, settings);
    return failure == Failure::kNotTls || failure == Failure::kHandshake ? EPROTO : EACCES;
  }

  // A handshake that ended with `result`, in words.
  void explain(int result, const Settings& settings) {
    if (failure != Failure::kNone) return;  // the verification said it
    const bool askedForCertificate = gnutls_certificate_client_get_request_status(session) != 0;
    if (result == GNUTLS_E_FATAL_ALERT_RECEIVED) {
      const gnutls_alert_description_t alert = gnutls_alert_get(session);
      const char* name = gnutls_alert_get_name(alert);
      const std::string said = name != nullptr ? name : std::to_string(alert);
      if (askedForCertificate && refusesClientCertificate(alert)) {
        refuseClientCertificate(settings, said);
        return;
      }
      refuse(Failure::kHandshake, "the server ended the TLS handshake: " + said);
      return;
    }
    // A station that refuses a client certificate may also just hang up or
    // reset the connection in the handshake, without an alert (in TLS 1.3
    // while this side still sends its last flight).
    if (askedForCertificate && (result == GNUTLS_E_PREMATURE_TERMINATION ||
                                result == GNUTLS_E_PUSH_ERROR || result == GNUTLS_E_PULL_ERROR)) {
      refuseClientCertificate(settings, "it closed the connection");
      return;
    }
    if (firstCount > 0 && !looksLikeTls()) {
      refuse(Failure::kNotTls, notTlsWords());
      return;
    }
    refuse(Failure::kHandshake, "TLS handshake failed: " + wordsOf(result));
  }

  // A server whose first bytes are no TLS record, in words: a Telnet
  // server opens with IAC.
  std::string notTlsWords() const {
    return firstBytes[0] == 0xFF ? "the server speaks Telnet without TLS"
                                 : "the server does not answer in TLS";
  }

  // A TLS record starts with its type (20..24) and version 3.x.
  bool looksLikeTls() const {
    // 0x16 0x03 passes, while 'H' (72) from a text greeting does not. If only one byte has come,
    // the type alone decides. With no byte at all the answer is false, so callers look at
    // `firstCount` as well.
    return firstBytes[0] >= 20 && firstBytes[0] <= 24 && (firstCount < 2 || firstBytes[1] == 3);
  }
};

Session::Session() = default;

// Defined here because destroying `state_` needs the full State, which only this file has.
Session::~Session() = default;

bool Session::start(int fd, const IoPortAddress& address, const Settings& settings, int waitMs,
                    std::string* why, Failure* failure, int* error) {
  state_ = std::make_unique<State>();
  State& state = *state_;
  state.fd = fd;
  state.host = address.host;
  state.pins = settings.pins;
  state.peer = &peer_;
  peer_ = Peer();
  askedForClientCertificate_ = false;
  sentClientCertificate_.clear();
  const auto failWith = [&](int errnoValue) {
    *why = state.why;
    *failure = state.failure;
    *error = errnoValue;
    return false;
  };
  if (!state.loadCredentials(settings) || !state.setUpSession()) return failWith(EINVAL);
  bool timedOut = false;
  const int result = state.handshake(waitMs, &timedOut);
  if (timedOut || result != GNUTLS_E_SUCCESS) {
    return failWith(state.classify(result, timedOut, waitMs, settings));
  }
  peer_.version = gnutls_protocol_get_name(gnutls_protocol_get_version(state.session));
  const char* cipher = gnutls_cipher_get_name(gnutls_cipher_get(state.session));
  peer_.cipher = cipher != nullptr ? cipher : "";
  askedForClientCertificate_ = gnutls_certificate_client_get_request_status(state.session) != 0;
  if (askedForClientCertificate_) sentClientCertificate_ = settings.certFile;
  *failure = Failure::kNone;
  return true;
}

// Bytes already decrypted and held by GnuTLS. poll() on the socket does not see them, so a caller
// that waits without asking here first could sleep while data is ready. Gives 0 before start().
size_t Session::pending() const {
  return state_ != nullptr && state_->session != nullptr
             ? gnutls_record_check_pending(state_->session)
             : 0;
}

// Needs an earlier start(). Returns the bytes read, 0 at the end of the session, or -1 with *error
// set; EAGAIN there means that no whole record has come yet. *error is not written otherwise.
ssize_t Session::receive(void* buffer, size_t size, int* error) {
  State& state = *state_;
  for (;;) {
    const ssize_t got = gnutls_record_recv(state.session, buffer, size);
    if (got >= 0) return got;
    switch (got) {
      case GNUTLS_E_AGAIN:
      case GNUTLS_E_INTERRUPTED:
        *error = EAGAIN;
        return -1;
      case GNUTLS_E_REHANDSHAKE:
        // A TLS 1.2 server asking to renegotiate: declined, the session goes on.
        gnutls_alert_send(state.session, GNUTLS_AL_WARNING, GNUTLS_A_NO_RENEGOTIATION);
        continue;
      case GNUTLS_E_PREMATURE_TERMINATION:
      case GNUTLS_E_FATAL_ALERT_RECEIVED:
        return 0;  // the server ended it without its close notice
      case GNUTLS_E_PULL_ERROR:
        *error = state.lastErrno != 0 ? state.lastErrno : EIO;
        return -1;
      default:
        // Harmless events such as a warning alert carry no data, so the read is simply tried
        // again.
        if (!gnutls_error_is_fatal(static_cast<int>(got))) continue;
        *error = EPROTO;
        return -1;
    }
  }
}

// Returns true only when all bytes have been handed over. One call to GnuTLS takes at most one
// record: with the usual limit of 16384 bytes, 40000 go as 16384, 16384 and 7232. After a failure,
// part of the data may already be on its way.
bool Session::send(const void* buffer, size_t size, int* error) {
  State& state = *state_;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t put = gnutls_record_send(state.session, bytes + sent, size - sent);
    if (put > 0) {
      sent += static_cast<size_t>(put);
      continue;
    }
    if (put == GNUTLS_E_AGAIN || put == GNUTLS_E_INTERRUPTED) {
      // A socket without blocking that takes no more for now: the same
      // call again once it does.
      pollfd wait = {state.fd, POLLOUT, 0};
      ::poll(&wait, 1, -1);
      // `sent` has not moved, so the next round repeats the call with the same pointer and length,
      // as GnuTLS requires after GNUTLS_E_AGAIN.
      continue;
    }
    *error = put == GNUTLS_E_PUSH_ERROR && state.lastErrno != 0 ? state.lastErrno : EPROTO;
    return false;
  }
  return true;
}

// Sends the close notice without waiting for the server's own. `closing` must be set first,
// because push() reads it during gnutls_bye(). The result is ignored, since the connection is
// being given up anyway. The session's memory stays until the next start() or the destructor, and
// the socket is left open.
void Session::end() {
  if (state_ == nullptr || state_->session == nullptr) return;
  state_->closing = true;
  gnutls_bye(state_->session, GNUTLS_SHUT_WR);
}

}  // namespace tls
