// The signature reader (base/signature.h) against any bytes a .p7s can
// hold, over a fixed file and a fixed list of signers: the test signing CA
// and one signer of tests/support/make_test_certs.sh (public certificates
// only; the seeds in fuzz/signature/corpus were signed by that signer). For
// every input the reader must give an answer without a fault, the same
// answer twice, a signer's certificate with every good one, and never a
// good answer over bytes one bit away from those signed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/signature.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr char kSigners[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBizCCATCgAwIBAgIUSEAgAGHOwyrU/5avfExsBovrJ2gwCgYIKoZIzj0EAwIw\n"
    "IzEhMB8GA1UEAwwYYm9hcmRjdGwgdGVzdCBzaWduaW5nIENBMB4XDTE5MDEwMTAw\n"
    "MDAwMFoXDTQ5MTIzMTAwMDAwMFowIzEhMB8GA1UEAwwYYm9hcmRjdGwgdGVzdCBz\n"
    "aWduaW5nIENBMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEhuiB4gwXW05deQQd\n"
    "VAHqerWO2URqu6DGNl2kcIBuGNa814XtLcpXm0i8YQjXVBBUuxD8/HNdKDcTq/Vu\n"
    "5dvNs6NCMEAwDwYDVR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMCAQYwHQYDVR0O\n"
    "BBYEFK7r4ccknhvfKWP2Kuya4b4zig6VMAoGCCqGSM49BAMCA0kAMEYCIQCnoLDt\n"
    "n+VZDI2489sM3kdEffBCoLVoBuNr7grXyrTGfAIhAPtXQHKBpTd6Zajd+jf0/Djv\n"
    "rORkhrvUuU3BJFGL0ivt\n"
    "-----END CERTIFICATE-----\n"
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUO6QzfnotZwAwK9G2nsnAX0m6yaQwCgYIKoZIzj0EAwIw\n"
    "IzEhMB8GA1UEAwwYYm9hcmRjdGwgdGVzdCBzaWduaW5nIENBMB4XDTI3MDEwNDA2\n"
    "MTAwOVoXDTI3MDIwMzA3MTAwOVowGTEXMBUGA1UEAwwOcmVsZWFzZSBzaWduZXIw\n"
    "WTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAQIMX07Yr7l3n8AzCIdqd7s1UCRhZpk\n"
    "8zXVEip62fa6wayE16PbKt4GrCja32I7GQ32lqq9DmZPvAoiE25zQrJqo3UwczAM\n"
    "BgNVHRMBAf8EAjAAMB0GA1UdDgQWBBTkmoWcNNgIoCZjcTh84nVPX/clWTAfBgNV\n"
    "HSMEGDAWgBSu6+HHJJ4b3ylj9irsmuG+M4oOlTAOBgNVHQ8BAf8EBAMCB4AwEwYD\n"
    "VR0lBAwwCgYIKwYBBQUHAwMwCgYIKoZIzj0EAwIDSAAwRQIhANDooC7C3Ks++9j5\n"
    "SDlzRmFk6V6DyqKca6y+eAb0FvBVAiAJyizewU2nRcVVzcbHB86Mz5MZ3EcwBhkE\n"
    "FiESQeMLDw==\n"
    "-----END CERTIFICATE-----\n";

constexpr char kData[] = "the bytes a board is sent\n";

const SignerList& signers() {
  static SignerList* list = [] {
    auto* made = new SignerList;
    std::string why;
    require(made->loadPem(reinterpret_cast<const uint8_t*>(kSigners), sizeof kSigners - 1, &why));
    return made;
  }();
  return *list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t file[sizeof kData - 1];
  std::memcpy(file, kData, sizeof file);
  const SignatureCheck first = checkDetachedSignature(signers(), data, size, file, sizeof file);
  const SignatureCheck again = checkDetachedSignature(signers(), data, size, file, sizeof file);
  require(first.problem == again.problem && first.signerSubject == again.signerSubject &&
          first.signerSha256 == again.signerSha256);
  if (!first.good()) return 0;
  require(first.signers >= 1 && !first.signerSubject.empty() && first.signerSha256.size() == 64);
  file[size % sizeof file] ^= static_cast<uint8_t>(1u << (size % 8));
  require(!checkDetachedSignature(signers(), data, size, file, sizeof file).good());
  return 0;
}
