// Signed files end to end: with BOARDCTL_SIGNERS, boardctl against boardsim,
// every signature made by openssl in the test from the signers of
// tests/support/make_test_certs.sh.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "board_fixture.h"
#include "support/json_lines.h"
#include "support/sha256sum.h"

namespace e2e {
namespace {

const std::string kCertScript = [] {
  const std::string here = __FILE__;
  return here.substr(0, here.find_last_of('/') + 1) + "../support/make_test_certs.sh";
}();

// The SHA-256 of a PEM certificate as the record files it (lower-case hex).
std::string certSha256(const std::string& pem) {
  const ProcessResult r = runProcess(
      {"/bin/sh", "-c", "openssl x509 -in '" + pem + "' -outform DER | sha256sum | cut -c1-64"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  return r.out.substr(0, 64);
}

class SignedRunTest : public BoardTest {
 public:
  void SetUp() override {
    const ProcessResult made = runProcess({"/bin/bash", kCertScript, certs_.root()});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
  }

  std::string cert(const std::string& name) const { return certs_.path(name); }

  // Signs `file` into `file`.p7s as `signer` (a stem of make_test_certs.sh)
  // with openssl's own options after the usual ones.
  void sign(const std::string& file, const std::string& signer = "signer",
            const std::vector<std::string>& more = {}, const std::string& out = "") {
    std::vector<std::string> args = {"/usr/bin/openssl",
                                     "cms",
                                     "-sign",
                                     "-binary",
                                     "-outform",
                                     "DER",
                                     "-in",
                                     file,
                                     "-signer",
                                     cert(signer + ".pem"),
                                     "-inkey",
                                     cert(signer + ".key"),
                                     "-out",
                                     out.empty() ? file + ".p7s" : out};
    args.insert(args.end(), more.begin(), more.end());
    const ProcessResult r = runProcess(args);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  }

  // boardctl with BOARDCTL_SIGNERS=`signers` and a record in the test's folder.
  std::vector<std::string> signedCommand(const std::vector<std::string>& args,
                                         const std::string& signers) const {
    std::vector<std::string> command = {"/usr/bin/env",
                                        "BOARDCTL_SIGNERS=" + signers,
                                        "BOARDCTL_RECORD=" + path("record.jsonl"),
                                        kBoardctl,
                                        "-c",
                                        sim_->portName()};
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }
  ProcessResult signedRun(const std::vector<std::string>& args, const std::string& signers) {
    return runProcess(signedCommand(args, signers), "", 90000);
  }

  // The record's start line's inputs.
  std::string recordedInputs() {
    const JsonLines record = readJsonLines(path("record.jsonl"));
    EXPECT_TRUE(record.parsed) << record.problem;
    if (!record.parsed || record.lines.empty()) return "";
    return record.lines.front().count("inputs") ? record.lines.front().at("inputs") : "";
  }

  TempDir certs_{"boardctl-signers"};
};

// The ELF program ld links from `raw` at 0x08000000 (code section of its bytes).
std::string linkElf(const std::string& raw, const std::string& dir) {
  const ProcessResult object =
      runProcess({"/usr/bin/objcopy", "-I", "binary", "-O", "elf32-i386", "-B", "i386",
                  "--rename-section", ".data=.text,contents,alloc,load,code", raw, dir + "/fw.o"});
  EXPECT_EQ(object.exitStatus, 0) << object.err;
  const ProcessResult linked =
      runProcess({"/usr/bin/ld", "-m", "elf_i386", "-N", "-Ttext=0x08000000", "-e", "0", "-o",
                  dir + "/fw.elf", dir + "/fw.o"});
  EXPECT_EQ(linked.exitStatus, 0) << linked.err;
  return dir + "/fw.elf";
}

// A good signature lets every run mode through, on every kind of file and
// firmware format: the board holds the bytes, and the record files each
// input's SHA-256 with its signer's subject and certificate SHA-256.
TEST_F(SignedRunTest, GoodSignaturesReachTheBoardInEveryMode) {
  const Bytes firmware = patternBytes(700, 1);
  const Bytes a = patternBytes(500, 2), b = patternBytes(300, 3), c = patternBytes(200, 4);
  const std::string raw = writeFile("fw.bin", firmware);
  for (const char* format : {"ihex", "srec"}) {
    const ProcessResult made =
        runProcess({"/usr/bin/objcopy", "-I", "binary", "-O", format, raw,
                    path(std::string("fw.") + (format[0] == 'i' ? "hex" : "srec"))});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
  }
  const std::string elf = linkElf(raw, dir_.root());
  const std::string fileA = writeFile("a.bin", a), fileB = writeFile("b.bin", b),
                    fileC = writeFile("c.bin", c);
  const std::string script = "SET FPGA SX35 0x10 0x20\n";
  const std::string fileS = writeFile("regs.txt", Bytes(script.begin(), script.end()));
  for (const std::string& file :
       {raw, path("fw.hex"), path("fw.srec"), elf, fileA, fileB, fileC, fileS}) {
    sign(file);
  }

  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> files;  // in the record's order
    const char* signers;             // in the certificates' folder
  } runs[] = {
      {"-uM raw", {"-n", "-uM", raw}, {raw}, "signing-ca.pem"},
      {"-uM hex", {"-n", "-uM", path("fw.hex")}, {path("fw.hex")}, "signing-ca.pem"},
      {"-uM srec", {"-n", "-uM", path("fw.srec")}, {path("fw.srec")}, "signing-ca.pem"},
      {"-uM elf", {"-n", "-uM", elf}, {elf}, "signing-ca.pem"},
      {"-uM, the signer itself trusted", {"-n", "-uM", raw}, {raw}, "signer.pem"},
      {"-uA",
       {"-n", "-uA", raw, "c6000", "-1", fileA, "318000", "-1", fileB},
       {raw, fileA, fileB},
       "signing-ca.pem"},
      {"-uN",
       {"-n", "-uN", raw, "c6000", "-1", fileA, "318000", "-1", fileB, "400000", "-1", fileC},
       {raw, fileA, fileB, fileC},
       "signing-ca.pem"},
      {"-w", {"-n", "-w", "1000", "-1", fileA}, {fileA}, "signing-ca.pem"},
      {"-f", {"-f", fileS}, {fileS}, "signing-ca.pem"},
  };
  const std::string signerSha = certSha256(cert("signer.pem"));
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    std::remove(path("record.jsonl").c_str());
    startBoard();
    const ProcessResult r = signedRun(run.args, cert(run.signers));
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    sim_->stop();
    const std::string mode = run.args[run.args[0] == "-n" ? 1 : 0];
    if (mode.rfind("-u", 0) == 0) {
      Bytes image = firmware;
      image.resize((700 / 128 + 2) * 128, 0x55);
      EXPECT_EQ(sim_->image(), image) << r.out;
    }
    if (mode == "-uA" || mode == "-uN") {
      EXPECT_EQ(sim_->readDataFlash(0xC6000, a.size()), a);
      EXPECT_EQ(sim_->readDataFlash(0x318000, b.size()), b);
    }
    if (mode == "-uN") {
      EXPECT_EQ(sim_->readDataFlash(0x400000, c.size()), c);
    }
    if (mode == "-w") {
      EXPECT_EQ(sim_->readDataFlash(0x1000, a.size()), a);
    }
    if (mode == "-f") {
      EXPECT_EQ(sim_->state().fpgaRegisters.size(), 1u);
    }
    const std::string inputs = recordedInputs();
    for (const std::string& file : run.files) {
      const std::string filed = "\"sha256\":\"" + sha256sumOf(file) +
                                "\",\"signer\":{\"sha256\":\"" + signerSha +
                                "\",\"subject\":\"CN=release signer\"}";
      EXPECT_NE(inputs.find(filed), std::string::npos) << file << "\n" << inputs;
    }
  }
}

// What a refusal is made of: how the target file's signature goes wrong
// (or the signer list), the status, and the words of its line and hint.
struct Refusal {
  const char* name;
  std::function<void(SignedRunTest&, const std::string& file)> spoil;
  const char* signers;  // in the certificates' folder; "" for a file of the case's own
  int exitStatus;
  const char* why;   // the refusal line after "<what> <file>"; "%s" stands for the file
  const char* hint;  // a piece of the hint
};

// Which file of which run a refusal hits, and how the line names it.
struct Target {
  const char* name;
  std::vector<std::string> args;  // "{dir}/" stands for the case's folder
  const char* file;               // the file whose signature is spoiled
  const char* what;
};

std::string expand(std::string text, const std::string& dir, const std::string& file = "") {
  for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
    text.replace(at, 5, dir);
  for (size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s"))
    text.replace(at, 2, file);
  return text;
}

// Every refusal, on every kind of file a run sends, ends the run before the
// port with one line that names the file and why, one hint, the status of
// a refused input, and a board that received nothing at all: no reboot (the
// runs ask for one), no marker, no completion notice.
TEST_F(SignedRunTest, EveryRefusalOnEveryKindOfFileLeavesTheBoardUntouched) {
  const auto resign = [](const char* signer, std::vector<std::string> more = {}) {
    return [signer, more](SignedRunTest& t, const std::string& file) {
      std::vector<std::string> extra;
      for (const std::string& m : more) extra.push_back(expand(m, t.certs_.root()));
      t.sign(file, signer, extra);
    };
  };
  const std::vector<Refusal> refusals = {
      {"no .p7s",
       [](SignedRunTest&, const std::string& file) { std::remove((file + ".p7s").c_str()); },
       "signing-ca.pem", 5, " has no signature: %s.p7s: No such file or directory",
       "sign it: openssl cms -sign -binary -outform DER -in "},
      {"one byte changed",
       [](SignedRunTest&, const std::string& file) {
         Bytes bytes = readBytes(file);
         bytes[3] ^= 0x01;
         ::writeFile(file, std::string(bytes.begin(), bytes.end()));
       },
       "signing-ca.pem", 11,
       ": its signature %s.p7s was made over other bytes than the file's (CN=release signer)",
       "this file is not the one that was signed"},
      {"signer of another CA", resign("signer-other-ca"), "signing-ca.pem", 11,
       ": its signature %s.p7s is by a signer that BOARDCTL_SIGNERS does not vouch for "
       "(CN=release signer)",
       "BOARDCTL_SIGNERS holds the CA or the signers this station accepts"},
      {"expired signer", resign("signer-expired"), "signing-ca.pem", 11,
       ": its signature %s.p7s is by a signer whose certificate has expired (CN=expired signer)",
       "valid now"},
      {"signer not valid yet", resign("signer-future"), "signing-ca.pem", 11,
       ": its signature %s.p7s is by a signer whose certificate is not valid yet (CN=future "
       "signer)",
       "valid now"},
      {"signer without digitalSignature", resign("signer-no-signing"), "signing-ca.pem", 11,
       ": its signature %s.p7s is by a certificate whose key usage lacks digitalSignature (CN=no "
       "signing)",
       "sign with a code-signing certificate"},
      {"extended key usage without codeSigning", resign("signer-server"), "signing-ca.pem", 11,
       ": its signature %s.p7s is by a certificate whose extended key usage does not allow code "
       "signing (CN=server signer)",
       "sign with a code-signing certificate"},
      {"PEM, not DER", resign("signer", {"-outform", "PEM"}), "signing-ca.pem", 11,
       ": its signature %s.p7s is not a DER CMS (PKCS #7) signature", "-outform DER"},
      {"attached, not detached", resign("signer", {"-nodetach"}), "signing-ca.pem", 11,
       ": its signature %s.p7s holds the signed data itself: it is no detached signature",
       "sign without -nodetach"},
      {"two signers, none trusted",
       resign("signer-other-ca",
              {"-signer", "{dir}/signer-expired.pem", "-inkey", "{dir}/signer-expired.key"}),
       "signing-ca.pem", 11,
       ": its signature %s.p7s has several signers and none of them is trusted",
       "BOARDCTL_SIGNERS holds the CA or the signers this station accepts"},
      {"signer list without a certificate", nullptr, "", 11, nullptr,
       "BOARDCTL_SIGNERS names a PEM file of the certificates (or the CA)"},
      {"signer list missing", nullptr, "missing.pem", 5, nullptr,
       "BOARDCTL_SIGNERS names a PEM file of the certificates (or the CA)"},
  };
  const std::vector<Target> targets = {
      {"firmware of -uM", {"-uM", "{dir}/fw.bin"}, "fw.bin", "MICRO file"},
      {"second image of -uA",
       {"-uA", "{dir}/fw.bin", "c6000", "-1", "{dir}/a.bin", "318000", "-1", "{dir}/b.bin"},
       "b.bin",
       "DFlash file"},
      {"third image of -uN",
       {"-uN", "{dir}/fw.bin", "c6000", "-1", "{dir}/a.bin", "318000", "-1", "{dir}/b.bin",
        "400000", "-1", "{dir}/c.bin"},
       "c.bin",
       "DFlash file"},
      {"file of -w", {"-w", "1000", "-1", "{dir}/a.bin"}, "a.bin", "DFlash file"},
      {"script of -f", {"-f", "{dir}/regs.txt"}, "regs.txt", "Script"},
  };
  const std::string script = "SET FPGA SX35 0x10 0x20\n";
  int number = 0;
  for (const Refusal& refusal : refusals) {
    for (const Target& target : targets) {
      SCOPED_TRACE(std::string(refusal.name) + " on the " + target.name);
      const std::string dir = path("case" + std::to_string(++number));
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      for (const auto& [name, bytes] : std::vector<std::pair<std::string, Bytes>>{
               {"fw.bin", patternBytes(600, 1)},
               {"a.bin", patternBytes(500, 2)},
               {"b.bin", patternBytes(300, 3)},
               {"c.bin", patternBytes(200, 4)},
               {"regs.txt", Bytes(script.begin(), script.end())}}) {
        writeFile("case" + std::to_string(number) + "/" + name, bytes);
        sign(dir + "/" + name);
      }
      const std::string file = dir + "/" + target.file;
      if (refusal.spoil) refusal.spoil(*this, file);
      std::string signers = cert(refusal.signers);
      if (*refusal.signers == '\0') {
        signers = dir + "/no-certificates.pem";
        ::writeFile(signers, std::string("# the signers go here\n"));
      }
      std::vector<std::string> args;
      for (const std::string& arg : target.args) args.push_back(expand(arg, dir));
      std::remove(path("record.jsonl").c_str());
      startBoard();
      const ProcessResult r = signedRun(args, signers);
      sim_->stop();

      std::string line;
      if (refusal.why != nullptr) {
        line = "***ERROR: " + std::string(target.what) + " " + file + expand(refusal.why, "", file);
      } else if (refusal.exitStatus == 5) {
        line =
            "***ERROR: BOARDCTL_SIGNERS " + signers + " cannot be read: No such file or directory";
      } else {
        line = "***ERROR: BOARDCTL_SIGNERS " + signers +
               " names no signer: it holds no PEM certificate";
      }
      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ(r.exitStatus, refusal.exitStatus) << r.out;
      EXPECT_NE(r.out.find(line + "\r\n"), std::string::npos) << line << "\n" << r.out;
      EXPECT_EQ(r.out.find("***ERROR: ", r.out.find(line) + 1),
                r.out.rfind("***ERROR:  "))  // the line, then only the report line
          << r.out;
      EXPECT_EQ(r.err.rfind("hint: ", 0), 0u) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one hint line: " << r.err;
      EXPECT_NE(r.err.find(refusal.hint), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("Using port"), std::string::npos) << "the port was opened";
      const BoardRecord seen = sim_->record();
      EXPECT_EQ(seen.requests, 0u) << "the board was touched";
      EXPECT_EQ(seen.garbageBytes, 0u);
      const JsonLines record = readJsonLines(path("record.jsonl"));
      ASSERT_TRUE(record.parsed) << record.problem;
      ASSERT_FALSE(record.lines.empty());
      EXPECT_EQ(record.lines.back().at("outcome"), "\"refused\"");
    }
  }
}

// A run that sends no file asks for no signature: a read and a script line
// go ahead under a signer list that is not even there.
TEST_F(SignedRunTest, RunsThatSendNoFileReadNoSignature) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-n", "-r", "0", "64", path("out.bin")},
        std::vector<std::string>{"-q", "SET FPGA SX35 0x10 0x20"}}) {
    SCOPED_TRACE(args[1]);
    startBoard();
    const ProcessResult r = signedRun(args, cert("missing.pem"));
    sim_->stop();
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("BOARDCTL_SIGNERS"), std::string::npos) << r.out;
    EXPECT_GT(sim_->record().requests, 0u);
  }
}

// A FIFO gives its bytes once: the run reads it whole before the port,
// verifies those bytes and sends them, so a good signature over what the
// writer gives reaches the board, and the same FIFO giving a byte other
// than the one signed is refused with the board untouched. A run that read
// the FIFO a second time to send it would find no writer and nothing there.
TEST_F(SignedRunTest, AFifoIsVerifiedAndSentFromOneRead) {
  const Bytes data = patternBytes(1056, 7);
  const Bytes firmware = patternBytes(900, 8);
  const struct {
    const char* name;
    const char* fifo;
    std::vector<std::string> args;  // "{fifo}" stands for the FIFO
    bool spoiled;                   // the writer gives other bytes than the signed ones
  } cases[] = {
      {"-w from a FIFO", "image.fifo", {"-n", "-w", "2000", "1056", "{fifo}"}, false},
      {"-w from a FIFO, one byte other",
       "image.fifo",
       {"-n", "-w", "2000", "1056", "{fifo}"},
       true},
      {"-uM from a FIFO", "fw.fifo.bin", {"-n", "-uM", "{fifo}"}, false},
      {"-uM from a FIFO, one byte other", "fw.fifo.bin", {"-n", "-uM", "{fifo}"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool isFirmware = std::string(c.fifo).find("fw") == 0;
    const Bytes& content = isFirmware ? firmware : data;
    const std::string fifo = path(c.fifo);
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string plain = writeFile("signed-copy", content);
    sign(plain, "signer", {}, fifo + ".p7s");
    Bytes given = content;
    if (c.spoiled) given[100] ^= 0x80;
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(arg == "{fifo}" ? fifo : arg);
    std::remove(path("record.jsonl").c_str());
    startBoard();
    std::thread writer([&] { ::writeFile(fifo, std::string(given.begin(), given.end())); });
    const ProcessResult r = signedRun(args, cert("signing-ca.pem"));
    writer.join();
    sim_->stop();
    if (c.spoiled) {
      EXPECT_EQ(r.exitStatus, 11) << r.out;
      EXPECT_NE(r.out.find("was made over other bytes than the file's"), std::string::npos)
          << r.out;
      EXPECT_EQ(sim_->record().requests, 0u) << "the board was touched";
    } else {
      EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
      if (isFirmware) {
        Bytes image = firmware;
        image.resize((900 / 128 + 2) * 128, 0x55);
        EXPECT_EQ(sim_->image(), image);
      } else {
        EXPECT_EQ(sim_->readDataFlash(0x2000, data.size()), data);
      }
      EXPECT_NE(recordedInputs().find("\"sha256\":\"" + sha256sumOf(plain) + "\",\"signer\":"),
                std::string::npos);
    }
  }
}

// The files verified are the files sent even when they change while the
// board reboots: the run checks them, opens the port and asks for the
// reboot; while the board is away (the tool waits for it and has sent no
// byte of a file yet) the test rewrites the firmware and the image in place
// with other bytes and a good signature of those. The board still gets the
// bytes that were verified, and the record files their SHA-256. A run that
// read a file again to send it, or sent from the file it had opened, would
// send the new bytes.
TEST_F(SignedRunTest, FilesRewrittenAfterTheCheckAreNotWhatIsSent) {
  const Bytes firmware = patternBytes(800, 9), image = patternBytes(1000, 10);
  const std::string fw = writeFile("fw.bin", firmware), img = writeFile("img.bin", image);
  const std::string other = writeFile("other.bin", patternBytes(300, 12));
  for (const std::string& file : {fw, img, other}) sign(file);
  const std::string fwSha = sha256sumOf(fw), imgSha = sha256sumOf(img);
  startBoard({}, 1500);
  ChildProcess child = startProcess(signedCommand(
      {"-uA", fw, "c6000", "-1", img, "318000", "-1", other}, cert("signing-ca.pem")));
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(sim_->waitForAway(true, 30000)) << "the run never asked for the reboot";
  for (const std::string& file : {fw, img}) {
    std::FILE* inPlace = std::fopen(file.c_str(), "r+b");  // same file, other bytes
    ASSERT_NE(inPlace, nullptr);
    const Bytes rewritten = patternBytes(file == fw ? 800 : 1000, 11);
    std::fwrite(rewritten.data(), 1, rewritten.size(), inPlace);
    std::fclose(inPlace);
    sign(file);
  }
  const ProcessResult r = finishProcess(child, 90000);
  sim_->stop();
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(sim_->record().reboots, 1u);
  Bytes sent = firmware;
  sent.resize((800 / 128 + 2) * 128, 0x55);
  EXPECT_EQ(sim_->image(), sent);
  EXPECT_EQ(sim_->readDataFlash(0xC6000, image.size()), image);
  const std::string inputs = recordedInputs();
  EXPECT_NE(inputs.find("\"sha256\":\"" + fwSha + "\",\"signer\":"), std::string::npos) << inputs;
  EXPECT_NE(inputs.find("\"sha256\":\"" + imgSha + "\",\"signer\":"), std::string::npos) << inputs;
}

// A signed write cut short by Ctrl-C is taken up (-R) from the bytes the
// second run read and verified: the resumed write seeks in that copy, the
// board ends up holding the whole image, and the record files its signer.
TEST_F(SignedRunTest, AnInterruptedSignedWriteResumesFromTheBytesVerified) {
  const Bytes image = patternBytes(100 * 132 - 40, 13);
  const std::string file = writeFile("img.bin", image);
  sign(file);
  startBoard();
  ChildProcess child =
      startProcess(signedCommand({"-n", "-w", "400", "-1", file}, cert("signing-ca.pem")));
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(sim_->waitForRequests(1 + 90, 30000));
  kill(child.pid, SIGINT);
  const ProcessResult cut = finishProcess(child, 10000);
  ASSERT_FALSE(cut.timedOut);
  ASSERT_LT(sim_->record().dfWriteLog.size(), 1u + 100u) << "the write was not cut short";
  const ProcessResult resumed =
      signedRun({"-n", "-R", "-w", "400", "-1", file}, cert("signing-ca.pem"));
  EXPECT_EQ(resumed.exitStatus, 0) << resumed.out << resumed.err;
  sim_->stop();
  EXPECT_EQ(sim_->readDataFlash(0x400, image.size()), image);
  const JsonLines record = readJsonLines(path("record.jsonl"));
  ASSERT_TRUE(record.parsed) << record.problem;
  std::string lastStart;
  bool resumedStep = false;
  for (const JsonObject& line : record.lines) {
    if (line.at("event") == "\"start\"") lastStart = line.at("inputs");
    if (line.at("event") == "\"step\"" && line.count("resumed") != 0) resumedStep = true;
  }
  EXPECT_TRUE(resumedStep) << "no step was taken up";
  EXPECT_NE(lastStart.find("\"sha256\":\"" + sha256sumOf(file) + "\",\"signer\":{"),
            std::string::npos)
      << lastStart;
}

}  // namespace
}  // namespace e2e
