// Detached signatures on the files a run sends: the signers a station
// accepts (the PEM certificates BOARDCTL_SIGNERS names) and the check of a
// file's bytes against its DER CMS signature (FILE.p7s). GnuTLS does every
// piece of cryptography; this unit asks it in an order that gives one reason
// for a refusal, and prints nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Why a signature is refused; kNone when it is good.
enum class SignatureProblem {
  kNone,
  kNotCms,           // not DER CMS signed data
  kAttached,         // carries the data inside it: not a detached signature
  kNoSigner,         // signed data without a signer
  kOtherBytes,       // made over other bytes than the file's
  kUntrusted,        // its signer does not chain to the station's signers
  kExpired,          // its signer's certificate (or one above it) has expired
  kNotYetValid,      // ... is not valid yet
  kNoCodeSigning,    // the signer's key usage lacks digitalSignature (or is missing)
  kNotForCode,       // an extended key usage without codeSigning
  kNoTrustedSigner,  // several signers, none of them good
  kUnverifiable      // a form or an algorithm GnuTLS will not verify
};

// The reason in words, for the refusal line ("is signed by a certificate
// that has expired").
const char* signatureProblemText(SignatureProblem problem);

// The certificates a station accepts signatures from: CA certificates, or
// signers' own certificates.
class SignerList {
 public:
  SignerList();
  ~SignerList();
  SignerList(const SignerList&) = delete;
  SignerList& operator=(const SignerList&) = delete;

  // Takes every certificate of the PEM text `pem` in place of any held.
  // False, with `why` set and nothing held, when the text holds no
  // certificate or one that cannot be read.
  bool loadPem(const uint8_t* pem, size_t size, std::string* why);
  // Certificates held.
  size_t size() const;

 private:
  friend struct SignatureChecker;
  struct State;
  std::unique_ptr<State> state_;
};

// What the check of one signature found.
struct SignatureCheck {
  SignatureProblem problem = SignatureProblem::kNotCms;
  int signers = 0;  // signer infos the signature holds
  // The accepted signer's certificate: its subject (RFC 4514) and SHA-256
  // (64 lower-case hex digits); for a refused signature, the certificate of
  // the signer the refusal is about, when the signature or the list holds it.
  std::string signerSubject;
  std::string signerSha256;
  bool good() const { return problem == SignatureProblem::kNone; }
};

// Checks `signature` (the bytes of a .p7s) as a detached signature over
// `data`: good when at least one of its signers verifies over exactly those
// bytes, with a certificate (carried in the signature or held by `signers`)
// that chains to `signers`, is valid now (so is every certificate above it),
// has key usage digitalSignature and, when it has an extended key usage,
// codeSigning. A refused signature with one signer gets that signer's
// reason; with several, kOtherBytes when any of them was made over other
// bytes, else kNoTrustedSigner. Never throws; any bytes may be given.
SignatureCheck checkDetachedSignature(const SignerList& signers, const uint8_t* signature,
                                      size_t signatureSize, const uint8_t* data, size_t dataSize);
