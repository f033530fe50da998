// What a TLS port takes from the environment, read whole or refused before
// anything is connected.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "io/ioTls.h"
#include "support/temp_dir.h"
#include "text/hex_text.h"

namespace {

// These tests check that a pin list is either read whole or refused with a reason, and that the
// BOARDCTL_TLS_* variables turn into a tls::Settings or a specific tls::Failure. The table tests
// write small files with chosen modes and PEM labels, put their paths into the environment through
// expectSettings, and compare the result, the failure and the words. The environment is shared by
// the whole process, so it is cleared around each fixture test and again before each row. The PEM
// bodies are dummies: a passing row says nothing about whether a certificate or key could be
// loaded.
TEST(TlsPins, AreReadWholeOrRefused) {
  const std::string hex = "8cbe6703d84c3ebe1712d3da00e539bedf7573b57b9f55020e714278d4a69cbc";
  std::string colons;
  // A colon goes before each pair but the first, so 64 digits become 32 pairs and 31 colons, 95
  // characters. The 92 characters kept in a row below are therefore 31 pairs with their 30 colons.
  for (size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
  std::string upper = colons;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  const struct {
    std::string text;
    size_t pins;  // 0: refused
  } kCases[] = {
      {hex, 1},
      {upper, 1},                          // as openssl x509 -fingerprint prints it
      {"sha256:" + hex, 1},                //
      {"SHA256 Fingerprint=" + upper, 1},  // openssl's whole line
      {hex + "," + upper, 2},
      {hex + " " + hex + "\n", 2},
      {hex.substr(1), 0},            // a digit short
      {hex + "0", 0},                // a digit more
      {hex.substr(0, 63) + "g", 0},  // not hex
      {colons.substr(0, 92), 0},     // 31 pairs
      {std::string(colons).replace(2, 1, "-"), 0},
      {"sha1:" + hex, 0},
      {hex + ",nonsense", 0},  // one bad pin refuses the list
      {"", 0},
      {" , ", 0},
  };
  // The input text serves as the trace, so a failure shows which spelling broke.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::vector<tls::Fingerprint> pins;
    std::string why;
    EXPECT_EQ(tls::parsePins(c.text, &pins, &why), c.pins > 0) << why;
    // The count is checked after a refusal too: in the row ending in ",nonsense" the first pin is
    // good, yet the list must come back empty, so that a caller cannot go on with half of what the
    // user named.
    EXPECT_EQ(pins.size(), c.pins);
    if (c.pins > 0) {
      // Every accepted spelling must give the same bytes, whatever its case, colons or prefix.
      // Only the first pin is compared; a second one is covered by the count.
      EXPECT_EQ(lowerHex(pins[0].data(), pins[0].size()), hex);
    } else {
      EXPECT_FALSE(why.empty());
    }
  }
}

// Clearing before a test keeps out variables set in the shell that runs it, and clearing
// afterwards keeps this test's values from the next one.
class TlsSettingsTest : public testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name :
         {"BOARDCTL_TLS_CA", "BOARDCTL_TLS_PIN", "BOARDCTL_TLS_CERT", "BOARDCTL_TLS_KEY"}) {
      // The variables are removed, not set to "", because an empty value is a case of its own that
      // is refused as "set but empty".
      unsetenv(name);
    }
  }
  // Sets the CA, certificate and key variables (null: unset) and checks
  // that the settings read from them end in `failure`, their words holding
  // `says`; *settings holds what was read.
  static void expectSettings(const char* ca, const char* cert, const char* key,
                             tls::Failure failure, const std::string& says,
                             tls::Settings* settings) {
    // The rows of a table run within one test, so without this a variable set by one row would
    // still be there for a later row that passes null for it.
    clear();
    if (ca) setenv("BOARDCTL_TLS_CA", ca, 1);
    if (cert) setenv("BOARDCTL_TLS_CERT", cert, 1);
    if (key) setenv("BOARDCTL_TLS_KEY", key, 1);
    std::string why;
    // No row expects kHandshake, so a row that ends in kNone also proves that fromEnvironment
    // writes the failure on success.
    tls::Failure failed = tls::Failure::kHandshake;
    EXPECT_EQ(tls::Settings::fromEnvironment(settings, &why, &failed),
              failure == tls::Failure::kNone)
        << why;
    EXPECT_EQ(failed, failure);
    // An empty `says` is found at position 0, so rows that expect success pass here whatever `why`
    // holds.
    EXPECT_NE(why.find(says), std::string::npos) << why;
  }
  std::string file(const char* name, mode_t mode) {
    const std::string path = dir_.path(name);
    // The stream is a temporary that closes at the end of this statement, so the contents are
    // written out before the mode changes. The label is neither a certificate's nor a key's, which
    // leaves the check for the wrong kind of file nothing to object to.
    std::ofstream(path) << "-----BEGIN nothing-----\n";
    // chmod sets the mode exactly, whereas the mode of a newly created file is cut down by the
    // umask.
    chmod(path.c_str(), mode);
    return path;
  }
  TempDir dir_{"boardctl-tls"};
};

TEST_F(TlsSettingsTest, NamesFilesThatCanBeUsedOrRefusesWithTheReason) {
  const std::string ca = file("ca.pem", 0644);
  const std::string cert = file("client.pem", 0644);
  const std::string key = file("client.key", 0600);
  // Mode 0640 adds only the group's read bit to 0600, and that alone must be enough for a refusal.
  const std::string openKey = file("open.key", 0640);
  const std::string missing = dir_.path("missing.pem");
  const struct {
    const char* ca;
    const char* cert;
    const char* key;
    tls::Failure failure;
    const char* says;
  } kCases[] = {
      {nullptr, nullptr, nullptr, tls::Failure::kNone, ""},
      {ca.c_str(), cert.c_str(), key.c_str(), tls::Failure::kNone, ""},
      {missing.c_str(), nullptr, nullptr, tls::Failure::kSettings, "BOARDCTL_TLS_CA: cannot read"},
      {"", nullptr, nullptr, tls::Failure::kSettings, "BOARDCTL_TLS_CA is set but empty"},
      {nullptr, cert.c_str(), nullptr, tls::Failure::kSettings, "go together"},
      {nullptr, nullptr, key.c_str(), tls::Failure::kSettings, "only BOARDCTL_TLS_KEY is set"},
      {nullptr, missing.c_str(), key.c_str(), tls::Failure::kSettings, "BOARDCTL_TLS_CERT: cannot"},
      {nullptr, cert.c_str(), openKey.c_str(), tls::Failure::kKeyReadable, "(mode 0640)"},
  };
  for (const auto& c : kCases) {
    // An unset variable shows as "-", since a std::string must not be built from a null pointer.
    SCOPED_TRACE(std::string(c.ca ? c.ca : "-") + " " + (c.cert ? c.cert : "-") + " " +
                 (c.key ? c.key : "-"));
    tls::Settings settings;
    expectSettings(c.ca, c.cert, c.key, c.failure, c.says, &settings);
    // Accepted paths must arrive unchanged, and an unset variable must leave its field empty.
    if (c.failure == tls::Failure::kNone) {
      EXPECT_EQ(settings.caFile, c.ca ? c.ca : "");
      EXPECT_EQ(settings.keyFile, c.key ? c.key : "");
    }
  }
}

// A file that holds the other kind of PEM is named as such, before the
// key's mode is looked at: a certificate in the key variable is readable by
// all as it should be, and "may be read by others" would send the user to
// chmod a file that was never the key.
TEST_F(TlsSettingsTest, AFileOfTheOtherKindIsNamedAsSuch) {
  const auto pem = [&](const char* name, const std::string& labels, mode_t mode) {
    const std::string path = dir_.path(name);
    std::ofstream out(path);
    for (size_t at = 0; at < labels.size();) {
      // The last label has no comma after it, so find returns npos and min turns that into the end
      // of the text. For "CERTIFICATE,PRIVATE KEY" the first label is 0 to 11, the second 12 to
      // 23, and `at` becomes 24, which ends the loop.
      const size_t end = std::min(labels.find(',', at), labels.size());
      const std::string label = labels.substr(at, end - at);
      // The BEGIN line ends in a carriage return and a newline, so the label must be recognised in
      // files with such line ends too.
      out << "-----BEGIN " << label << "-----\r\nMIIB\n-----END " << label << "-----\n";
      at = end + 1;
    }
    out.close();
    chmod(path.c_str(), mode);
    return path;
  };
  const std::string cert = pem("client.pem", "CERTIFICATE", 0644);
  const std::string chain = pem("chain.pem", "CERTIFICATE,CERTIFICATE", 0644);
  const std::string key = pem("client.key", "PRIVATE KEY", 0600);
  const std::string rsaKey = pem("rsa.key", "RSA PRIVATE KEY", 0600);
  const std::string ecKey = pem("ec.key", "EC PRIVATE KEY", 0600);
  const std::string encryptedKey = pem("encrypted.key", "ENCRYPTED PRIVATE KEY", 0600);
  // This differs from client.key only in its mode, so its refusal can rest on nothing else.
  const std::string openKey = pem("open.key", "PRIVATE KEY", 0644);
  const std::string both = pem("both.pem", "CERTIFICATE,PRIVATE KEY", 0600);
  // The label starts with the word CERTIFICATE but is not a certificate's. In the key variable
  // this file must fail for its mode, not as a certificate, so matching on the start of the label
  // would break that row.
  const std::string request = pem("client.csr", "CERTIFICATE REQUEST", 0644);
  const struct {
    const char* ca;
    const char* cert;
    const char* key;
    tls::Failure failure;
    std::string says;
  } kCases[] = {
      {nullptr, cert.c_str(), key.c_str(), tls::Failure::kNone, ""},
      {chain.c_str(), chain.c_str(), rsaKey.c_str(), tls::Failure::kNone, ""},
      {nullptr, cert.c_str(), ecKey.c_str(), tls::Failure::kNone, ""},
      {nullptr, cert.c_str(), encryptedKey.c_str(), tls::Failure::kNone, ""},
      {both.c_str(), both.c_str(), both.c_str(), tls::Failure::kNone, ""},  // one file for all
      {nullptr, key.c_str(), cert.c_str(), tls::Failure::kSettings,
       "BOARDCTL_TLS_CERT and BOARDCTL_TLS_KEY are the wrong way round: BOARDCTL_TLS_CERT "
       "names a private key (" +
           key + "), BOARDCTL_TLS_KEY a certificate (" + cert + ")"},
      {nullptr, cert.c_str(), cert.c_str(), tls::Failure::kSettings,
       "BOARDCTL_TLS_KEY: " + cert + " holds a certificate, not a private key"},
      {nullptr, both.c_str(), chain.c_str(), tls::Failure::kSettings,
       "BOARDCTL_TLS_KEY: " + chain + " holds a certificate, not a private key"},
      {nullptr, key.c_str(), key.c_str(), tls::Failure::kSettings,
       "BOARDCTL_TLS_CERT: " + key + " holds a private key, not a certificate"},
      {nullptr, rsaKey.c_str(), both.c_str(), tls::Failure::kSettings,
       "BOARDCTL_TLS_CERT: " + rsaKey + " holds a private key, not a certificate"},
      {key.c_str(), nullptr, nullptr, tls::Failure::kSettings,
       "BOARDCTL_TLS_CA: " + key + " holds a private key, not CA certificates"},
      {key.c_str(), cert.c_str(), key.c_str(), tls::Failure::kSettings, "BOARDCTL_TLS_CA: "},
      // Neither kind: left to the loader, and the key's mode still counts.
      {request.c_str(), cert.c_str(), key.c_str(), tls::Failure::kNone, ""},
      {nullptr, cert.c_str(), request.c_str(), tls::Failure::kKeyReadable, "(mode 0644)"},
      {nullptr, cert.c_str(), openKey.c_str(), tls::Failure::kKeyReadable, "(mode 0644)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.ca ? c.ca : "-") + " " + (c.cert ? c.cert : "-") + " " +
                 (c.key ? c.key : "-"));
    tls::Settings settings;
    expectSettings(c.ca, c.cert, c.key, c.failure, c.says, &settings);
  }
}

TEST_F(TlsSettingsTest, APinListThatIsNotWholeIsRefused) {
  // Two pairs stand where a fingerprint has 32. SetUp has cleared the other variables, so only the
  // pin can cause the refusal.
  setenv("BOARDCTL_TLS_PIN", "00:11", 1);
  tls::Settings settings;
  std::string why;
  tls::Failure failure = tls::Failure::kNone;
  EXPECT_FALSE(tls::Settings::fromEnvironment(&settings, &why, &failure));
  EXPECT_EQ(failure, tls::Failure::kSettings);
  // rfind from position 0 matches only at the start, so the message must begin with the variable's
  // name.
  EXPECT_EQ(why.rfind("BOARDCTL_TLS_PIN: ", 0), 0u) << why;
}

}  // namespace
