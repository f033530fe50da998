// The questions are GnuTLS's own, asked one at a time so that a refusal has
// one reason: gnutls_pkcs7_verify would answer "does not verify" alike for a
// changed file, a stranger's signer and an expired certificate. The order:
// the signature's form, the signer's certificate and its key usage, the
// signature over the bytes (time checks left to the chain), then the chain to
// the station's signers with its times and the code-signing purpose.
#include "cli/signature.h"

#include <gnutls/gnutls.h>
#include <gnutls/pkcs7.h>
#include <gnutls/x509.h>

#include <cstring>
#include <vector>

#include "text/hex_text.h"

namespace {

// Certificates above the signer that a signature may carry: more than any
// real chain, few enough that a crafted signature costs nothing.
constexpr size_t kMaxChain = 8;

// Each text starts with its verb, so it reads on from whatever names the signature.
// signatureProblemText finds an entry by its problem, not by its position, so the order of the
// table carries no meaning.
struct ProblemText {
  SignatureProblem problem;
  const char* text;
};
constexpr ProblemText kProblemTexts[] = {
    {SignatureProblem::kNone, "is good"},
    {SignatureProblem::kNotCms, "is not a DER CMS (PKCS #7) signature"},
    {SignatureProblem::kAttached, "holds the signed data itself: it is no detached signature"},
    {SignatureProblem::kNoSigner, "has no signer"},
    {SignatureProblem::kOtherBytes, "was made over other bytes than the file's"},
    {SignatureProblem::kUntrusted, "is by a signer that BOARDCTL_SIGNERS does not vouch for"},
    {SignatureProblem::kExpired, "is by a signer whose certificate has expired"},
    {SignatureProblem::kNotYetValid, "is by a signer whose certificate is not valid yet"},
    {SignatureProblem::kNoCodeSigning,
     "is by a certificate whose key usage lacks digitalSignature"},
    {SignatureProblem::kNotForCode,
     "is by a certificate whose extended key usage does not allow code signing"},
    {SignatureProblem::kNoTrustedSigner, "has several signers and none of them is trusted"},
    {SignatureProblem::kUnverifiable, "cannot be verified (a form or an algorithm GnuTLS refuses)"},
};

// Owns one certificate.
class Cert {
 public:
  Cert() { gnutls_x509_crt_init(&crt_); }
  ~Cert() { gnutls_x509_crt_deinit(crt_); }
  // A copy would release the same GnuTLS handle twice.
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;
  bool importDer(const gnutls_datum_t& der) {
    return gnutls_x509_crt_import(crt_, &der, GNUTLS_X509_FMT_DER) == 0;
  }
  // The handle is lent: findSigner and chainOf pass it on, so the Cert must outlive their results.
  gnutls_x509_crt_t get() const { return crt_; }

 private:
  gnutls_x509_crt_t crt_ = nullptr;
};

using CertList = std::vector<std::unique_ptr<Cert>>;

// An empty datum may hold a null pointer, which memcmp must not be given even for 0 bytes.
bool sameBytes(const gnutls_datum_t& a, const void* b, size_t size) {
  return a.size == size && (size == 0 || std::memcmp(a.data, b, size) == 0);
}

// Whether `cert` is the one a signer info names, by issuer and serial number
// or by subject key identifier.
bool namesCert(const gnutls_pkcs7_signature_info_st& info, gnutls_x509_crt_t cert) {
  // A key identifier that does not match is not the end: the issuer and serial number below may
  // still name the certificate. An identifier longer than the 64 bytes makes the call fail, which
  // counts as no match.
  if (info.issuer_keyid.size > 0) {
    unsigned char id[64];
    size_t size = sizeof id;
    unsigned critical = 0;
    if (gnutls_x509_crt_get_subject_key_id(cert, id, &size, &critical) == 0 &&
        sameBytes(info.issuer_keyid, id, size)) {
      return true;
    }
  }
  // Both halves are needed, as a serial number is unique within one issuer only.
  if (info.issuer_dn.size == 0 || info.signer_serial.size == 0) return false;
  gnutls_datum_t issuer = {nullptr, 0};
  if (gnutls_x509_crt_get_raw_issuer_dn(cert, &issuer) != 0) return false;
  // The names are compared as encoded bytes: the same name in another encoding does not match.
  const bool sameIssuer = sameBytes(info.issuer_dn, issuer.data, issuer.size);
  gnutls_free(issuer.data);
  if (!sameIssuer) return false;
  unsigned char serial[64];
  size_t size = sizeof serial;
  return gnutls_x509_crt_get_serial(cert, serial, &size) == 0 &&
         sameBytes(info.signer_serial, serial, size);
}

// Returns an empty text when GnuTLS cannot give the name. The name serves the report and decides
// nothing in checkSigner.
std::string subjectOf(gnutls_x509_crt_t cert) {
  gnutls_datum_t dn = {nullptr, 0};
  if (gnutls_x509_crt_get_dn3(cert, &dn, 0) != 0) return "";
  std::string text(reinterpret_cast<const char*>(dn.data), dn.size);
  gnutls_free(dn.data);
  return text;
}

// The hash covers the whole DER certificate, not just its key, so a renewed certificate has
// another one even with the same key.
std::string sha256Of(gnutls_x509_crt_t cert) {
  unsigned char digest[32];
  size_t size = sizeof digest;
  if (gnutls_x509_crt_get_fingerprint(cert, GNUTLS_DIG_SHA256, digest, &size) != 0) return "";
  return lowerHex(digest, size);
}

// The chain's problem in the verification status GnuTLS gives: a signer
// outside the list first, since its dates and purposes then mean nothing.
SignatureProblem chainProblem(unsigned status) {
  if (status == 0) return SignatureProblem::kNone;
  // GnuTLS sets GNUTLS_CERT_INVALID beside the specific reasons, so it must be masked out here.
  // INVALID with EXPIRED gives kExpired; INVALID with EXPIRED and SIGNER_NOT_FOUND leaves a bit
  // over and gives kUntrusted.
  constexpr unsigned kTimes = GNUTLS_CERT_INVALID | GNUTLS_CERT_EXPIRED | GNUTLS_CERT_NOT_ACTIVATED;
  if ((status & ~(kTimes | GNUTLS_CERT_PURPOSE_MISMATCH)) != 0) return SignatureProblem::kUntrusted;
  if (status & GNUTLS_CERT_EXPIRED) return SignatureProblem::kExpired;
  if (status & GNUTLS_CERT_NOT_ACTIVATED) return SignatureProblem::kNotYetValid;
  if (status & GNUTLS_CERT_PURPOSE_MISMATCH) return SignatureProblem::kNotForCode;
  // Reached with GNUTLS_CERT_INVALID alone: a refusal without a stated reason still refuses.
  return SignatureProblem::kUntrusted;
}

}  // namespace

const char* signatureProblemText(SignatureProblem problem) {
  for (const ProblemText& entry : kProblemTexts) {
    if (entry.problem == problem) return entry.text;
  }
  return "is refused";
}

// `trust` stays null until loadPem sets it up, and checkDetachedSignature takes null as a list
// without signers. `certs` holds separate copies, because the deinit with 1 also frees the
// certificates inside the trust list.
struct SignerList::State {
  gnutls_x509_trust_list_t trust = nullptr;
  CertList certs;  // the same certificates, for signatures that carry none
  ~State() {
    if (trust != nullptr) gnutls_x509_trust_list_deinit(trust, 1);
  }
};

SignerList::SignerList() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete: unique_ptr cannot delete an incomplete type.
SignerList::~SignerList() = default;

size_t SignerList::size() const { return state_->certs.size(); }

// Replaces the list rather than adding to it. The old signers are dropped first, so after a failed
// load the list is empty and every check against it answers kUntrusted. `why` is written on
// failure only.
bool SignerList::loadPem(const uint8_t* pem, size_t size, std::string* why) {
  state_ = std::make_unique<State>();
  gnutls_datum_t text = {const_cast<unsigned char*>(pem), static_cast<unsigned>(size)};
  gnutls_x509_crt_t* list = nullptr;
  unsigned count = 0;
  const int imported = gnutls_x509_crt_list_import2(&list, &count, &text, GNUTLS_X509_FMT_PEM, 0);
  if (imported < 0 || count == 0) {
    *why = imported < 0 && imported != GNUTLS_E_NO_CERTIFICATE_FOUND &&
                   imported != GNUTLS_E_BASE64_DECODING_ERROR
               ? std::string("a certificate in it cannot be read: ") + gnutls_strerror(imported)
               : "it holds no PEM certificate";
    if (list != nullptr) gnutls_free(list);
    return false;
  }
  // The trust list takes the imported certificates over, so findSigner needs copies of its own,
  // made by way of DER. A copy that fails is left out here and shows in the count below.
  CertList copies;
  for (unsigned i = 0; i < count; ++i) {
    gnutls_datum_t der = {nullptr, 0};
    auto copy = std::make_unique<Cert>();
    if (gnutls_x509_crt_export2(list[i], GNUTLS_X509_FMT_DER, &der) == 0 && copy->importDer(der)) {
      copies.push_back(std::move(copy));
    }
    gnutls_free(der.data);
  }
  gnutls_x509_trust_list_init(&state_->trust, 0);
  // The list owns the certificates from here on.
  const int added = gnutls_x509_trust_list_add_cas(state_->trust, list, count, 0);
  // Frees the array alone; the certificates it pointed to now belong to the trust list.
  gnutls_free(list);
  // A missing copy refuses the whole list: its certificate would be trusted, yet could not be
  // found for a signature that carries none.
  if (added <= 0 || copies.size() != count) {
    *why = "its certificates cannot be taken as signers";
    state_ = std::make_unique<State>();
    return false;
  }
  state_->certs = std::move(copies);
  return true;
}

// The work on one signature, signer by signer. It borrows the signer list, the PKCS #7 handle and
// the data, so it must not be used after checkDetachedSignature releases them; only the carried
// certificates are its own.
struct SignatureChecker {
  static const SignerList::State& stateOf(const SignerList& list) { return *list.state_; }

  const SignerList::State& signers;
  gnutls_pkcs7_t pkcs7;
  const gnutls_datum_t& data;
  CertList carried;  // the certificates the signature carries

  // The certificate signer info `index` names: carried, else among the
  // signers; null when neither holds it.
  gnutls_x509_crt_t findSigner(unsigned index) const {
    gnutls_pkcs7_signature_info_st info;
    if (gnutls_pkcs7_get_signature_info(pkcs7, index, &info) != 0) return nullptr;
    gnutls_x509_crt_t found = nullptr;
    // Carried certificates come first and the first match wins. A match merely names the signer;
    // whether it is trusted is settled in checkSigner.
    for (const CertList* list : {&carried, &signers.certs}) {
      for (const auto& cert : *list) {
        if (found == nullptr && namesCert(info, cert->get())) found = cert->get();
      }
    }
    gnutls_pkcs7_signature_info_deinit(&info);
    return found;
  }

  // The signer and what the signature carries above it, in order up.
  std::vector<gnutls_x509_crt_t> chainOf(gnutls_x509_crt_t signer) const {
    std::vector<gnutls_x509_crt_t> chain = {signer};
    // The limit counts the signer, so at most 7 certificates are put above it.
    while (chain.size() < kMaxChain) {
      gnutls_x509_crt_t top = chain.back();
      gnutls_x509_crt_t issuer = nullptr;
      for (const auto& cert : carried) {
        // A self-signed root is its own issuer, and two certificates can name each other; without
        // this test such a link would be added again until the limit.
        bool inChain = false;
        for (gnutls_x509_crt_t link : chain) inChain = inChain || link == cert->get();
        // This compares names and key identifiers and proves no signature; the trust list
        // verification does that. If several certificates fit, the last one is taken.
        if (!inChain && gnutls_x509_crt_check_issuer(top, cert->get()) != 0) issuer = cert->get();
      }
      // The chain may end early: the issuer still missing can be in the trust list.
      if (issuer == nullptr) break;
      chain.push_back(issuer);
    }
    return chain;
  }

  SignatureCheck checkSigner(unsigned index) const {
    SignatureCheck check;
    // Stands for a signer whose certificate is found nowhere.
    check.problem = SignatureProblem::kUntrusted;
    const gnutls_x509_crt_t signer = findSigner(index);
    if (signer == nullptr) return check;
    // Filled in before the tests, so that a refusal below can also say whose signature it was.
    check.signerSubject = subjectOf(signer);
    check.signerSha256 = sha256Of(signer);
    unsigned usage = 0;
    unsigned critical = 0;
    // A certificate without the key usage extension makes the call fail and is refused too: the
    // right to sign must be stated.
    if (gnutls_x509_crt_get_key_usage(signer, &usage, &critical) < 0 ||
        (usage & GNUTLS_KEY_DIGITAL_SIGNATURE) == 0) {
      check.problem = SignatureProblem::kNoCodeSigning;
      return check;
    }
    // GnuTLS holds the signer's own dates against the signature here; those
    // of the certificates above it are the chain's question, below.
    const int verified = gnutls_pkcs7_verify_direct(pkcs7, signer, index, &data, 0);
    if (verified != 0) {
      check.problem = verified == GNUTLS_E_PK_SIG_VERIFY_FAILED ? SignatureProblem::kOtherBytes
                      : verified == GNUTLS_E_EXPIRED            ? SignatureProblem::kExpired
                      : verified == GNUTLS_E_NOT_YET_ACTIVATED  ? SignatureProblem::kNotYetValid
                      : verified == GNUTLS_E_CONSTRAINT_ERROR   ? SignatureProblem::kNoCodeSigning
                                                                : SignatureProblem::kUnverifiable;
      return check;
    }
    std::vector<gnutls_x509_crt_t> chain = chainOf(signer);
    // Asks the chain verification to hold the extended key usage against code signing. The OID is
    // a null-terminated string, so the size stays 0.
    gnutls_typed_vdata_st purpose = {};
    purpose.type = GNUTLS_DT_KEY_PURPOSE_OID;
    purpose.data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_CODE_SIGNING));
    unsigned status = 0;
    if (gnutls_x509_trust_list_verify_crt2(signers.trust, chain.data(),
                                           static_cast<unsigned>(chain.size()), &purpose, 1, 0,
                                           &status, nullptr) != 0) {
      // When the verification itself fails, `status` may still be 0, which chainProblem reads as
      // good. The added bits turn it into kUntrusted.
      status |= GNUTLS_CERT_INVALID | GNUTLS_CERT_SIGNER_NOT_FOUND;
    }
    check.problem = chainProblem(status);
    return check;
  }
};

SignatureCheck checkDetachedSignature(const SignerList& signers, const uint8_t* signature,
                                      size_t signatureSize, const uint8_t* data, size_t dataSize) {
  SignatureCheck check;
  // No signers are loaded, so nothing could be vouched for and the signature is not even parsed.
  if (SignatureChecker::stateOf(signers).trust == nullptr) {
    check.problem = SignatureProblem::kUntrusted;
    return check;
  }
  gnutls_pkcs7_t pkcs7 = nullptr;
  if (gnutls_pkcs7_init(&pkcs7) != 0) return check;
  const gnutls_datum_t der = {const_cast<unsigned char*>(signature),
                              static_cast<unsigned>(signatureSize)};
  const gnutls_datum_t bytes = {const_cast<unsigned char*>(data), static_cast<unsigned>(dataSize)};
  SignatureChecker checker{SignatureChecker::stateOf(signers), pkcs7, bytes, {}};
  gnutls_datum_t embedded = {nullptr, 0};
  // -1 stands for a signature that is empty or does not parse, and keeps it apart from a parsed
  // one with 0 signers.
  const int count = signatureSize == 0 || gnutls_pkcs7_import(pkcs7, &der, GNUTLS_X509_FMT_DER) != 0
                        ? -1
                        : gnutls_pkcs7_get_signature_count(pkcs7);
  if (count < 0) {
    check.problem = SignatureProblem::kNotCms;
  } else if (gnutls_pkcs7_get_embedded_data(pkcs7, 0, &embedded) == 0) {
    // The embedded data is fetched just to learn that it exists. This comes before the signer
    // count, so a CMS with data and no signer is reported as kAttached.
    gnutls_free(embedded.data);
    check.problem = SignatureProblem::kAttached;
  } else if (count == 0) {
    check.problem = SignatureProblem::kNoSigner;
  } else {
    const int carried = gnutls_pkcs7_get_crt_count(pkcs7);
    // Reads at most 8 * 4 = 32 certificates; a negative count reads none. One that cannot be
    // imported is skipped, as the signer may still be found in the list.
    for (int i = 0; i < carried && i < static_cast<int>(kMaxChain) * 4; ++i) {
      gnutls_datum_t raw = {nullptr, 0};
      auto cert = std::make_unique<Cert>();
      if (gnutls_pkcs7_get_crt_raw2(pkcs7, static_cast<unsigned>(i), &raw) == 0 &&
          cert->importDer(raw)) {
        checker.carried.push_back(std::move(cert));
      }
      gnutls_free(raw.data);
    }
    bool otherBytes = false;
    for (int i = 0; i < count; ++i) {
      SignatureCheck one = checker.checkSigner(static_cast<unsigned>(i));
      // A lone signer's result is returned whole, with its own reason. Among several, the first
      // good one is enough and the rest are not checked.
      if (one.good() || count == 1) {
        check = std::move(one);
        break;
      }
      otherBytes = otherBytes || one.problem == SignatureProblem::kOtherBytes;
    }
    // No signer of several was good, so no subject or hash is reported. Changed bytes outweigh the
    // other reasons: kExpired and kOtherBytes give kOtherBytes, kExpired and kUntrusted give
    // kNoTrustedSigner.
    if (count > 1 && !check.good()) {
      check.problem =
          otherBytes ? SignatureProblem::kOtherBytes : SignatureProblem::kNoTrustedSigner;
    }
  }
  check.signers = count < 0 ? 0 : count;
  gnutls_pkcs7_deinit(pkcs7);
  return check;
}
