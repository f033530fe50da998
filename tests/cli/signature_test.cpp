// The signature reader on its own: the signer list from PEM text, and the
// one reason it gives a detached signature, on signatures openssl makes in
// the test from the signers of tests/support/make_test_certs.sh.
#include "cli/signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The script is found from this source file's own path, so a path such as
// tests/cli/signature_test.cpp gives tests/cli/../support/make_test_certs.sh. A path without a
// slash leaves an empty prefix, because npos + 1 wraps to 0.
const std::string kCertScript = [] {
  const std::string here = __FILE__;
  return here.substr(0, here.find_last_of('/') + 1) + "../support/make_test_certs.sh";
}();

// The keys and certificates are made once for the whole suite and shared through the static
// directory. Each signature overwrites the same data.p7s, so its bytes are read back before the
// next one is made.
class SignatureTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("boardctl-signature");
    const ProcessResult made = runProcess({"/bin/bash", kCertScript, dir_->root()});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    // This text has to stay equal to the default `data` of check(): the signature is made over
    // this file but checked against that string, and a difference would turn good signatures into
    // kOtherBytes.
    ASSERT_TRUE(writeFile(dir_->path("data"), std::string("the bytes a board is sent\n")));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string file(const std::string& name) { return dir_->path(name); }

  // openssl cms -sign over the test's data, with `args` after the usual
  // options; returns the DER bytes.
  static Bytes signature(const std::vector<std::string>& args) {
    std::vector<std::string> command = {
        "/usr/bin/openssl", "cms",  "-sign",         "-binary", "-outform", "DER", "-in",
        file("data"),       "-out", file("data.p7s")};
    // The extra arguments come last so that they can override an option given above: the "PEM CMS"
    // case passes a second -outform after DER and counts on the later one.
    for (const std::string& arg : args) command.push_back(arg);
    const ProcessResult r = runProcess(command);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return readBytes(file("data.p7s"));
  }
  // The certificate and its key go as a pair, so two of these lists joined with + ask openssl for
  // two signers in one signature.
  static std::vector<std::string> signer(const std::string& stem) {
    return {"-signer", file(stem + ".pem"), "-inkey", file(stem + ".key")};
  }

  // The signer list is loaded afresh for each check, so no certificate carries over from one case
  // to the next. A list that does not load is reported with its reason as a test failure.
  static SignatureCheck check(const std::string& signersPem, const Bytes& p7s,
                              const std::string& data = "the bytes a board is sent\n") {
    SignerList signers;
    std::string why;
    const Bytes pem = readBytes(file(signersPem));
    EXPECT_TRUE(signers.loadPem(pem.data(), pem.size(), &why)) << why;
    return checkDetachedSignature(signers, p7s.data(), p7s.size(),
                                  reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }

  static TempDir* dir_;
};
TempDir* SignatureTest::dir_ = nullptr;

// Joins option lists in order, which keeps each -signer next to its own -inkey. The first list is
// taken by value, so the caller's stays as it was.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(SignatureTest, TheSignerListTakesPemCertificatesOnly) {
  // The cut certificate keeps 200 characters and a proper end line, so a PEM block is found but
  // its content does not decode. That separates the "cannot be read" reason from the "holds no PEM
  // certificate" one.
  const struct {
    const char* name;
    std::string text;
    size_t certificates;  // 0: refused
    const char* why;
  } cases[] = {
      {"one CA", readText(file("signing-ca.pem")), 1, ""},
      {"a CA and a signer", readText(file("signing-ca.pem")) + readText(file("signer.pem")), 2, ""},
      {"empty", "", 0, "it holds no PEM certificate"},
      {"text without a certificate", "signers: the release CA\n", 0, "it holds no PEM certificate"},
      {"a key, no certificate", readText(file("signer.key")), 0, "it holds no PEM certificate"},
      {"a certificate cut short",
       readText(file("signing-ca.pem")).substr(0, 200) + "\n-----END CERTIFICATE-----\n", 0,
       "a certificate in it cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignerList signers;
    std::string why;
    const bool loaded =
        signers.loadPem(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), &why);
    EXPECT_EQ(loaded, c.certificates > 0) << why;
    // A refused text must leave the list empty, since the expected count is 0 there.
    EXPECT_EQ(signers.size(), c.certificates);
    // rfind from position 0 tests a prefix, so the reason may go on after the expected words. The
    // empty text of the accepted cases matches whatever `why` holds.
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
  }
}

// Where the signer's certificate comes from, how many signers there are and
// which of them is good decide the one answer.
TEST_F(SignatureTest, OneReasonForEachSignature) {
  const std::string other = "the bytes a board is sent\r\n";  // one byte more
  // An empty `data` means the bytes that were signed; `other` stands for altered ones. An empty
  // `subject` means that the answer names no single certificate, as when two signers fail or the
  // signer's certificate is nowhere to be found.
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* signers;
    std::string data;
    SignatureProblem problem;
    const char* subject;  // of the certificate the answer is about
  } cases[] = {
      {"a good signer under the CA", signer("signer"), "signing-ca.pem", "",
       SignatureProblem::kNone, "CN=release signer"},
      {"no extended key usage at all", signer("signer-plain"), "signing-ca.pem", "",
       SignatureProblem::kNone, "CN=plain signer"},
      {"the signer's own certificate in the list", signer("signer"), "signer.pem", "",
       SignatureProblem::kNone, "CN=release signer"},
      {"no certificate carried, the signer in the list",
       signer("signer") + std::vector<std::string>{"-nocerts"}, "signer.pem", "",
       SignatureProblem::kNone, "CN=release signer"},
      {"no certificate carried, only the CA in the list",
       signer("signer") + std::vector<std::string>{"-nocerts"}, "signing-ca.pem", "",
       SignatureProblem::kUntrusted, ""},
      {"named by key identifier", signer("signer") + std::vector<std::string>{"-keyid"},
       "signing-ca.pem", "", SignatureProblem::kNone, "CN=release signer"},
      {"no signed attributes", signer("signer") + std::vector<std::string>{"-noattr"},
       "signing-ca.pem", "", SignatureProblem::kNone, "CN=release signer"},
      {"other bytes", signer("signer"), "signing-ca.pem", other, SignatureProblem::kOtherBytes,
       "CN=release signer"},
      {"the list holds another CA", signer("signer"), "other-ca.pem", "",
       SignatureProblem::kUntrusted, "CN=release signer"},
      {"a stranger and a good signer", signer("signer-other-ca") + signer("signer"),
       "signing-ca.pem", "", SignatureProblem::kNone, "CN=release signer"},
      {"two signers over other bytes", signer("signer-other-ca") + signer("signer"),
       "signing-ca.pem", other, SignatureProblem::kOtherBytes, ""},
      {"two signers, neither trusted", signer("signer-other-ca") + signer("signer-server"),
       "signing-ca.pem", "", SignatureProblem::kNoTrustedSigner, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The signature is made over the unchanged data file in either case; what differs is the text
    // it is then checked against.
    const SignatureCheck result = c.data.empty() ? check(c.signers, signature(c.args))
                                                 : check(c.signers, signature(c.args), c.data);
    EXPECT_EQ(result.problem, c.problem) << signatureProblemText(result.problem);
    EXPECT_EQ(result.signerSubject, c.subject);
    // A SHA-256 digest is 32 bytes, so 64 hexadecimal digits; it is empty exactly where the
    // subject is.
    EXPECT_EQ(result.signerSha256.size(), *c.subject == '\0' ? 0u : 64u);
  }
}

// Bytes that are no detached DER CMS signature are refused as such, never
// read as a signature of anything.
TEST_F(SignatureTest, WhatIsNoDetachedSignatureIsSaidSo) {
  const Bytes good = signature(signer("signer"));
  Bytes cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  const std::string pem = readText(file("signer.pem"));
  // The signatures in this table are made while it is being filled, each copied into its row
  // before the next run of openssl replaces data.p7s.
  const struct {
    const char* name;
    Bytes p7s;
    SignatureProblem problem;
  } cases[] = {
      {"empty", {}, SignatureProblem::kNotCms},
      {"cut in half", cut, SignatureProblem::kNotCms},
      {"a PEM certificate", Bytes(pem.begin(), pem.end()), SignatureProblem::kNotCms},
      {"PEM CMS", signature(signer("signer") + std::vector<std::string>{"-outform", "PEM"}),
       SignatureProblem::kNotCms},
      {"attached", signature(signer("signer") + std::vector<std::string>{"-nodetach"}),
       SignatureProblem::kAttached},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The CA that would accept the good signature is used throughout, so a refusal comes from the
    // form of the bytes and not from a missing signer.
    EXPECT_EQ(check("signing-ca.pem", c.p7s).problem, c.problem);
  }
}

}  // namespace
