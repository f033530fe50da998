// The server's side of TLS for unit tests, on GnuTLS: a station's handshake
// on a socket of the test's own, with a certificate and key that
// make_test_certs.sh made (makeTestCertsIn), then records both ways. Every
// call blocks; a test runs the server on a thread of its own.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/process.h"

// Makes the keys and certificates of make_test_certs.sh (found next to this
// header) in `dir`. Empty on success, else what went wrong.
inline std::string makeTestCertsIn(const std::string& dir) {
  const std::string here = __FILE__;
  const std::string script = here.substr(0, here.find_last_of('/') + 1) + "make_test_certs.sh";
  const ProcessResult r = runProcess({"/bin/bash", script, dir}, "", 30000);
  if (r.exitStatus == 0) return "";
  return script + " " + dir + " failed (exit status " + std::to_string(r.exitStatus) +
         "): " + r.out + r.err;
}

// The SHA-256 of the DER bytes of the first certificate in the PEM file
// `pem`: what a pin names. All zeros when it cannot be read.
inline std::array<uint8_t, 32> certificateSha256(const std::string& pem) {
  std::array<uint8_t, 32> digest = {};
  gnutls_datum_t text = {nullptr, 0};
  if (gnutls_load_file(pem.c_str(), &text) < 0) return digest;
  gnutls_x509_crt_t certificate = nullptr;
  gnutls_x509_crt_init(&certificate);
  size_t size = digest.size();
  if (gnutls_x509_crt_import(certificate, &text, GNUTLS_X509_FMT_PEM) < 0 ||
      gnutls_x509_crt_get_fingerprint(certificate, GNUTLS_DIG_SHA256, digest.data(), &size) < 0) {
    digest = {};
  }
  gnutls_x509_crt_deinit(certificate);
  gnutls_free(text.data);
  return digest;
}

class TlsServer {
 public:
  // A station presenting `certFile` (with its chain) and `keyFile`.
  TlsServer(const std::string& certFile, const std::string& keyFile) {
    gnutls_certificate_allocate_credentials(&credentials_);
    ok_ = gnutls_certificate_set_x509_key_file(credentials_, certFile.c_str(), keyFile.c_str(),
                                               GNUTLS_X509_FMT_PEM) >= 0 &&
          gnutls_init(&session_, GNUTLS_SERVER) >= 0 &&
          gnutls_set_default_priority(session_) >= 0 &&
          gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_) >= 0;
  }
  ~TlsServer() {
    if (session_ != nullptr) gnutls_deinit(session_);
    gnutls_certificate_free_credentials(credentials_);
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // The handshake on the connected, blocking socket `fd` (the caller's).
  // False when it fails: the client refused the certificate, or left.
  bool handshake(int fd) {
    if (!ok_) return false;
    gnutls_transport_set_int(session_, fd);
    gnutls_handshake_set_timeout(session_, 5000);
    int result;
    do {
      result = gnutls_handshake(session_);
    } while (result < 0 && !gnutls_error_is_fatal(result));
    handshaken_ = result >= 0;
    return handshaken_;
  }

  bool send(const std::vector<uint8_t>& bytes) {
    return handshaken_ && gnutls_record_send(session_, bytes.data(), bytes.size()) ==
                              static_cast<ssize_t>(bytes.size());
  }

  // Appends what arrives, until the client ends the session or `ms` pass
  // in silence.
  void readFor(int ms, std::vector<uint8_t>* received) {
    if (!handshaken_) return;
    gnutls_record_set_timeout(session_, static_cast<unsigned>(ms));
    for (;;) {
      uint8_t buffer[4096];
      const ssize_t got = gnutls_record_recv(session_, buffer, sizeof buffer);
      if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) continue;
      if (got <= 0) return;
      received->insert(received->end(), buffer, buffer + got);
    }
  }

 private:
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_session_t session_ = nullptr;
  bool ok_ = false;
  bool handshaken_ = false;
};
