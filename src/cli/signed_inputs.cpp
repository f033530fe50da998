/*
 * Reads the signer list and each file the run sends into memory once, checks every file's
 * signature over that buffer, and later answers from what was kept. readSignedInputs must come
 * first: it fills the one SignedRun of the process and prints nothing. checkSignerList and then
 * checkSignedFile turn the stored results into a refusal or 0, while describeSignedInput copies
 * them into the account. signedBytes and openSignedBytes hand out the stored buffer, so what is
 * sent is what was hashed and checked, even if the file on disk changes in between.
 */
#include "cli/signed_inputs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "base/settings.h"
#include "cli/signature.h"
#include "report/sha256.h"

namespace {

// One file read whole: its bytes, or why it could not be.
struct WholeFile {
  // True only once end of file was reached within the limit; otherwise `bytes` is empty, and
  // either `tooLarge` is set or `error` holds the reason.
  bool read = false;
  int error = 0;  // errno of the open or read that failed
  bool tooLarge = false;
  std::vector<uint8_t> bytes;
};

// Reads `path` whole, at most `limit` bytes. Opening a FIFO waits for its
// writer; a folder is EISDIR.
WholeFile readWhole(const std::string& path, size_t limit) {
  WholeFile file;
  // O_NOCTTY keeps a terminal named as a file from becoming the controlling terminal; O_CLOEXEC
  // keeps the descriptor out of programs started by exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    file.error = errno;
    return file;
  }
  struct stat status;
  // A read-only open of a folder succeeds, so the folder has to be caught here.
  if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    ::close(fd);
    file.error = EISDIR;
    return file;
  }
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      file.error = errno;
      break;
    }
    if (got == 0) {
      file.read = true;
      break;
    }
    // Tested before the append, so `bytes` never grows past `limit`. With a limit of 1 MiB,
    // sixteen full chunks of 65536 bytes still pass, and one byte more is too large.
    if (file.bytes.size() + static_cast<size_t>(got) > limit) {
      file.tooLarge = true;  // a device or a FIFO that never ends, too
      break;
    }
    file.bytes.insert(file.bytes.end(), chunk, chunk + got);
  }
  ::close(fd);
  // Drops the part read before an error or the limit, so nobody can take it for the file.
  if (!file.read) file.bytes.clear();
  return file;
}

// A file the run sends, as read and checked before the port.
struct SignedFile {
  std::string name;
  WholeFile content;
  std::string sha256;   // of content.bytes, when read
  WholeFile signature;  // name + ".p7s"
  // Keeps its default, which is not good(), until a signature was really checked.
  SignatureCheck check;
};

struct SignedRun {
  bool prepared = false;
  std::string signersPath;
  WholeFile signersFile;
  SignerList signers;
  bool signersLoaded = false;
  std::string signersProblem;
  // Each entry has its own allocation, so growing the vector leaves the pointers from findFile and
  // signedBytes valid.
  std::vector<std::unique_ptr<SignedFile>> files;  // kept where the streams point
};

SignedRun& signedRun() {
  static SignedRun run;
  return run;
}

// Compares the names as text: "fw.bin" and "./fw.bin" are two entries, so a caller must spell the
// name as readSignedInputs got it.
const SignedFile* findFile(const char* fileName) {
  if (fileName == nullptr) return nullptr;
  for (const auto& file : signedRun().files) {
    if (file->name == fileName) return file.get();
  }
  return nullptr;
}

void readFile(const std::string& name) {
  SignedRun& run = signedRun();
  if (findFile(name.c_str()) != nullptr) return;  // one file named twice is read once
  auto file = std::make_unique<SignedFile>();
  file->name = name;
  file->content = readWhole(name, kMaxSignedFileBytes);
  // The .p7s is looked for only when the file itself was read.
  if (file->content.read) {
    Sha256 digest;
    digest.update(file->content.bytes.data(), file->content.bytes.size());
    file->sha256 = digest.hex();
    file->signature = readWhole(name + ".p7s", kMaxSignatureBytes);
    // Without signers the check is skipped and keeps its default problem, which is why
    // checkSignerList has to be asked before checkSignedFile.
    if (file->signature.read && run.signersLoaded) {
      file->check = checkDetachedSignature(run.signers, file->signature.bytes.data(),
                                           file->signature.bytes.size(), file->content.bytes.data(),
                                           file->content.bytes.size());
    }
  }
  // Stored even when a read failed: checkSignedFile takes the reason from the entry.
  run.files.push_back(std::move(file));
}

// The hint under a refused signature: what the station's operator can do.
const char* hintFor(SignatureProblem problem) {
  // Without a default label the compiler can warn when a new SignatureProblem has no hint.
  switch (problem) {
    case SignatureProblem::kNotCms:
      return "make it with openssl cms -sign -binary -outform DER; PEM or S/MIME output is not "
             "read";
    case SignatureProblem::kAttached:
      return "sign without -nodetach: the .p7s holds the signature alone, beside the file";
    case SignatureProblem::kNoSigner:
    case SignatureProblem::kOtherBytes:
      return "this file is not the one that was signed: take the file and its .p7s from the "
             "release again";
    case SignatureProblem::kExpired:
    case SignatureProblem::kNotYetValid:
      return "sign again with a signer whose certificate is valid now, or set this host's clock "
             "right (date -u)";
    case SignatureProblem::kNoCodeSigning:
    case SignatureProblem::kNotForCode:
      return "sign with a code-signing certificate: key usage digitalSignature, and "
             "extendedKeyUsage codeSigning when it has one";
    case SignatureProblem::kUntrusted:
    case SignatureProblem::kNoTrustedSigner:
      return "BOARDCTL_SIGNERS holds the CA or the signers this station accepts; openssl cms "
             "-cmsout -print -inform DER -in FILE.p7s names the signer";
    case SignatureProblem::kNone:
    case SignatureProblem::kUnverifiable:
      break;
  }
  return "openssl cms -verify -binary -inform DER -in FILE.p7s -content FILE -CAfile "
         "\"$BOARDCTL_SIGNERS\" -purpose any tells more";
}

// The refusal: one line on standard output, one hint on standard error.
ResultCode refuse(ResultCode result, const std::string& line, const std::string& hint) {
  std::printf("***ERROR: %s\r\n", line.c_str());
  // Flushed before the hint is written, so the refusal comes first when both streams go to one
  // terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "hint: %s\n", hint.c_str());
  std::fflush(stderr);
  return result;
}

}  // namespace

bool signaturesRequired() {
  const char* path = std::getenv("BOARDCTL_SIGNERS");
  return path != nullptr && *path != '\0';
}

void readSignedInputs(const RunState& state) {
  SignedRun& run = signedRun();
  if (run.prepared || !signaturesRequired() || state.refused != kResultOk) return;
  // Set before any reading, so a second call never reads again; a FIFO could not give its bytes
  // twice.
  run.prepared = true;
  run.signersPath = std::getenv("BOARDCTL_SIGNERS");
  run.signersFile = readWhole(run.signersPath, kMaxSignatureBytes);
  // A list that fails to load does not stop the reads below, so the account still gets each file's
  // size and SHA-256.
  if (run.signersFile.read) {
    run.signersLoaded = run.signers.loadPem(run.signersFile.bytes.data(),
                                            run.signersFile.bytes.size(), &run.signersProblem);
  }
  // The text "(null)" in updateFile counts as no file.
  if (updatesFirmware(state.mode) && std::strcmp(updateFile, "(null)") != 0) readFile(updateFile);
  for (int i = 0; i < dataflashSourceGroups(state.mode); ++i) readFile(state.groups[i].fileName);
  if (state.mode == RUNMODE_SCRIPT) readFile(scriptFile);
}

void describeSignedInput(AccountInput* input) {
  const SignedFile* file = findFile(input->name.c_str());
  if (file == nullptr || !file->content.read) return;
  input->size = static_cast<int64_t>(file->content.bytes.size());
  input->sha256 = file->sha256;
  input->signatureChecked = true;
  input->signerSubject = file->check.signerSubject;
  input->signerSha256 = file->check.signerSha256;
  if (!file->signature.read) {
    input->signatureProblem =
        "no signature (" + input->name + ".p7s: " + std::strerror(file->signature.error) + ")";
  } else if (!signedRun().signersLoaded) {
    input->signatureProblem = "no signers (BOARDCTL_SIGNERS)";
  } else if (!file->check.good()) {
    input->signatureProblem = signatureProblemText(file->check.problem);
  }
}

ResultCode checkSignerList() {
  const SignedRun& run = signedRun();
  const std::string hint =
      "BOARDCTL_SIGNERS names a PEM file of the certificates (or the CA) whose signatures this "
      "station accepts";
  if (!run.signersFile.read) {
    // The size limit leaves no errno, so `tooLarge` is asked first.
    const std::string why = run.signersFile.tooLarge ? "too large for a list of certificates"
                                                     : std::strerror(run.signersFile.error);
    return refuse(kErrOpen, "BOARDCTL_SIGNERS " + run.signersPath + " cannot be read: " + why,
                  hint);
  }
  if (!run.signersLoaded) {
    return refuse(kErrGeneric,
                  "BOARDCTL_SIGNERS " + run.signersPath + " names no signer: " + run.signersProblem,
                  hint);
  }
  return kResultOk;
}

ResultCode checkSignedFile(const char* fileName, const char* what) {
  const SignedFile* file = findFile(fileName);
  const std::string name = fileName != nullptr ? fileName : "(null)";
  const std::string signature = name + ".p7s";
  if (file == nullptr || !file->content.read) {
    if (file != nullptr && file->content.tooLarge) {
      return refuse(kErrGeneric,
                    std::string(what) + " " + name +
                        " is larger than 64 MiB: too large to be read whole for its signature",
                    "a signed file is read whole before the port opens; a device or a FIFO "
                    "that never ends is no file to sign");
    }
    // A name without an entry is reported as a file that does not exist.
    const int error = file != nullptr ? file->content.error : ENOENT;
    return refuse(kErrOpen,
                  std::string(what) + " " + name + " cannot be read: " + std::strerror(error),
                  "a signed file is read whole, with its .p7s, before the port opens");
  }
  if (!file->signature.read) {
    const std::string why = file->signature.tooLarge ? "larger than 1 MiB, no signature"
                                                     : std::strerror(file->signature.error);
    return refuse(file->signature.tooLarge ? kErrGeneric : kErrOpen,
                  std::string(what) + " " + name + " has no signature: " + signature + ": " + why,
                  "sign it: openssl cms -sign -binary -outform DER -in " + name +
                      " -signer SIGNER.pem -inkey SIGNER.key -out " + signature);
  }
  if (file->check.good()) return kResultOk;
  std::string line = std::string(what) + " " + name + ": its signature " + signature + " " +
                     signatureProblemText(file->check.problem);
  if (!file->check.signerSubject.empty()) line += " (" + file->check.signerSubject + ")";
  // The hint's commands name this file and its signature.
  std::string hint = hintFor(file->check.problem);
  // Fills in the first match of each word, and a hint with neither stays as it is. For fw.bin,
  // "-in FILE.p7s -content FILE -CAfile" becomes "-in fw.bin.p7s -content fw.bin -CAfile".
  for (const auto& [word, text] : {std::pair<std::string, std::string>{"FILE.p7s", signature},
                                   {"-content FILE ", "-content " + name + " "}}) {
    const size_t at = hint.find(word);
    if (at != std::string::npos) hint.replace(at, word.size(), text);
  }
  return refuse(kErrGeneric, line, hint);
}

// Gives the bytes whatever the signature check found; only checkSignedFile refuses, so it must
// have returned 0 before they are sent.
const std::vector<uint8_t>* signedBytes(const char* fileName) {
  const SignedFile* file = findFile(fileName);
  return file != nullptr && file->content.read ? &file->content.bytes : nullptr;
}

// Each call makes its own copy with its own position, and the caller closes the stream. An empty
// file gives an empty stream, not null.
std::FILE* openSignedBytes(const char* fileName) {
  const std::vector<uint8_t>* bytes = signedBytes(fileName);
  if (bytes == nullptr) return nullptr;
  // A sealed memory file rather than a stream over the buffer: the write
  // tells a source's size and reads ahead by its descriptor, as of a
  // regular file, and no one can change these bytes.
  const int fd = memfd_create("boardctl-signed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  size_t done = 0;
  // A write may take only part of the bytes; an error or a write of 0 leaves `done` short, which
  // the test below turns into null.
  while (done < bytes->size()) {
    const ssize_t wrote = ::write(fd, bytes->data() + done, bytes->size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  // The seals come after the writes, since F_SEAL_WRITE would refuse them, and F_SEAL_SEAL fixes
  // the set. The writes left the offset at the end and fdopen keeps it, hence the seek to 0.
  std::FILE* stream = nullptr;
  if (done == bytes->size() &&
      fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) == 0 &&
      lseek(fd, 0, SEEK_SET) == 0) {
    stream = fdopen(fd, "rb");
  }
  // Once fdopen succeeds the stream owns the descriptor; until then it has to be closed here.
  if (stream == nullptr) ::close(fd);
  return stream;
}
