// Runs a script file line by line against the board. With -o the FPGA
// register writes and comments are also written out as the C function
// patch_script() for firmware builds; with -s (or a "STEP ON" line) every line
// that did something waits for a key before the next one.
#include "script/script_runner.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/file_owner.h"
#include "base/settings.h"
#include "script/interpreter.h"

namespace {

// Creates (or truncates) the code file. Returns the open stream, or none
// with the refusal printed.
FileOwner createCodeFile() {
  FileOwner file = openReported(output_Code_fname, "wb");
  if (!file) std::printf("Couldn't open script code output file\r\n");
  return file;
}

// The checks on an opened script that come before the code file is created
// or truncated (see checkScriptInputs). Prints the reason of a refusal.
ResultCode checkOpenedScript(std::FILE* script, const char* path) {
  struct stat scriptStatus;
  if (fstat(fileno(script), &scriptStatus) != 0) {
    std::printf("Couldn't read script %s: %s\r\n", path, std::strerror(errno));
    return kErrGeneric;
  }
  if (S_ISDIR(scriptStatus.st_mode)) {
    std::printf("Script %s is a folder, not a file\r\n", path);
    return kErrGeneric;
  }
  struct stat codeStatus;
  // Truncating the code file would empty the script before its first line.
  if (output_Code && stat(output_Code_fname, &codeStatus) == 0 &&
      codeStatus.st_dev == scriptStatus.st_dev && codeStatus.st_ino == scriptStatus.st_ino) {
    std::printf("Script code output file %s is the script itself\r\n", output_Code_fname);
    return kErrGeneric;
  }
  return kResultOk;
}

// One physical line of the script: what runScript runs, and whether it can
// be run at all.
struct ScriptLine {
  char text[kScriptLineChars + 1];
  bool tooLong;  // more than kScriptLineChars characters before its trailing blanks
  bool hasZero;  // a zero byte, which would end the line early
};

enum class LineRead { kLine, kEnd, kError };

// Reads the next line up to its '\n' (or the end of the file), whatever its
// length: a long line is one line, read to its end, never run in pieces.
LineRead readScriptLine(std::FILE* script, ScriptLine* line) {
  size_t length = 0;
  bool any = false;
  line->tooLong = false;
  line->hasZero = false;
  for (;;) {
    const int c = std::getc(script);
    if (c == EOF) {
      if (std::ferror(script)) return LineRead::kError;
      if (!any) return LineRead::kEnd;
      break;
    }
    any = true;
    if (c == '\n') break;
    if (c == '\0') line->hasZero = true;
    if (length < static_cast<size_t>(kScriptLineChars)) {
      line->text[length++] = static_cast<char>(c);
    } else if (c != ' ' && c != '\t' && c != '\r') {
      line->tooLong = true;  // blanks past the end would be trimmed anyway
    }
  }
  line->text[length] = '\0';
  return LineRead::kLine;
}

// Ends and closes the code file: true when every byte of it reached the
// file. A failed write of a line before shows in the stream's error
// indicator; buffered bytes that do not reach the disk show only at the close.
bool finishCodeFile(FileOwner* code) {
  int error = 0;
  if (std::fputs("}\r\n", code->get()) < 0) error = errno;
  if (std::fflush(code->get()) != 0 && error == 0) error = errno;
  const bool flagged = std::ferror(code->get()) != 0;
  if (code->close() != 0 && error == 0) error = errno;
  if (error == 0 && !flagged) return true;
  std::printf("***ERROR: Writing script code output file %s failed: %s\r\n", output_Code_fname,
              error != 0 ? std::strerror(error) : "a write was refused");
  return false;
}

// A cut code file must not pass for the script's code: remove it (only a
// regular file: -o /dev/null or a pipe stays as it is).
void removeCutCodeFile() {
  struct stat status;
  if (stat(output_Code_fname, &status) == 0 && S_ISREG(status.st_mode) &&
      std::remove(output_Code_fname) == 0) {
    std::printf("Removed the incomplete code file %s\r\n", output_Code_fname);
  }
}

// Names, on standard error beside the "Failed to parse" line, why a line
// does not parse, in GNU's "file:line: " form so that an editor finds it.
// Says nothing when the interpreter took the line apart (a line that went
// wrong on its way to the board has its own lines).
void sayWhyNotParsed(const char* path, unsigned lineNumber, const ScriptLine& line) {
  std::string why;
  if (line.tooLong) {
    why = "the line is longer than " + std::to_string(kScriptLineChars) + " characters";
  } else if (line.hasZero) {
    why = "the line holds a zero byte";
  } else {
    why = scriptLineRefusal(line.text);
  }
  if (why.empty()) return;
  std::fflush(stdout);
  std::fprintf(stderr, "boardctl: %s:%u: %s\n", path, lineNumber, why.c_str());
  std::fflush(stderr);
}

}  // namespace

ResultCode checkScriptInputs(const char* path) {
  const FileOwner script = openReported(path, "r");
  if (!script) return kErrGeneric;  // the driver reports it
  const ResultCode checked = checkOpenedScript(script.get(), path);
  if (checked != kResultOk) return checked;
  // Created empty, closed at once: nothing written, nothing a close can lose.
  if (output_Code && !createCodeFile()) return kErrGeneric;
  return kResultOk;
}

ResultCode runScript(const char* path) {
  const FileOwner script = openReported(path, "r");
  if (!script) return kErrGeneric;  // the driver reports it
  const ResultCode checked = checkOpenedScript(script.get(), path);
  if (checked != kResultOk) return checked;
  return runScriptStream(script.get(), path);
}

ResultCode runScriptStream(std::FILE* script, const char* path) {
  FileOwner code;
  if (output_Code) {
    code = createCodeFile();
    if (!code) return kErrGeneric;
    std::fputs("void patch_script(void) {\r\n", code.get());
    setCodeOutput(code.get());
  }

  std::printf("running script: %s\r\n", path);
  ScriptLine line;
  unsigned lineNumber = 0;
  ResultCode firstFailure = kResultOk;
  LineRead read;
  while ((read = readScriptLine(script, &line)) == LineRead::kLine) {
    ++lineNumber;
    ResultCode result = kErrGeneric;
    if (!line.tooLong && !line.hasZero) {
      strtrim(line.text);
      result = executeCmd(line.text);
    }
    if (result != 0 && result != 1) {
      if (result == kErrGeneric) {
        std::printf("Failed to parse line(%u)\r\n", lineNumber);
        sayWhyNotParsed(path, lineNumber, line);
      } else {
        std::printf("***ERROR: Script line(%u) was not carried out\r\n", lineNumber);
      }
      if (firstFailure == kResultOk) firstFailure = result;
    } else if (result == 0 && stepScript) {
      std::fflush(stdout);
      std::getchar();  // any key, or the end of input, goes on
    }
  }
  const int readError = errno;

  bool codeWritten = true;
  if (code) {
    setCodeOutput(nullptr);
    codeWritten = finishCodeFile(&code);
  }
  ResultCode result = firstFailure;
  if (read == LineRead::kError) {
    std::printf("***ERROR: Reading script %s failed after line %u: %s\r\n", path, lineNumber,
                std::strerror(readError));
    result = kErrRead;
  } else if (!codeWritten) {
    result = kErrWrite;
  } else {
    std::printf("end of script\r\n");
  }
  if (output_Code && (read == LineRead::kError || !codeWritten)) removeCutCodeFile();
  return result;
}
