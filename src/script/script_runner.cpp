// Runs a script file line by line against the board. With -o the FPGA
// register writes and comments are also written out as the C function
// patch_script() for firmware builds; with -s (or a "STEP ON" line) every line
// that did something waits for a key before the next one.
#include "script/script_runner.h"

#include <cstdio>
#include <cstring>

#include "base/settings.h"
#include "script/interpreter.h"

namespace {
constexpr int kScriptLineChars = 1023;  // a longer line is read (and run) in pieces

bool createCodeFile(std::FILE** file) {
  *file = std::fopen(output_Code_fname, "wb");
  if (*file != nullptr) return true;
  std::printf("Couldn't open script code output file\r\n");
  return false;
}
}  // namespace

ResultCode checkScriptInputs(const char* path) {
  std::FILE* script = std::fopen(path, "r");
  if (script == nullptr) return kErrGeneric;  // the driver reports it
  std::fclose(script);
  if (output_Code) {
    std::FILE* code = nullptr;
    if (!createCodeFile(&code)) return kErrGeneric;
    std::fclose(code);
  }
  return kResultOk;
}

ResultCode runScript(const char* path) {
  std::FILE* script = std::fopen(path, "r");
  if (script == nullptr) return kErrGeneric;  // the driver reports it

  if (output_Code) {
    if (!createCodeFile(&outputFp)) {
      std::fclose(script);
      return kErrGeneric;
    }
    std::fputs("void patch_script(void) {\r\n", outputFp);
  }

  std::printf("running script: %s\r\n", path);
  char line[kScriptLineChars + 1];
  unsigned lineNumber = 0;
  ResultCode firstFailure = kResultOk;
  for (;;) {
    std::memset(line, 0, sizeof line);
    if (std::fgets(line, sizeof line, script) == nullptr) break;
    ++lineNumber;
    strtrim(line);
    const ResultCode result = executeCmd(line);
    if (result != 0 && result != 1) {
      if (result == kErrGeneric) {
        std::printf("Failed to parse line(%u)\r\n", lineNumber);
      } else {
        std::printf("***ERROR: Script line(%u) was not carried out\r\n", lineNumber);
      }
      if (firstFailure == kResultOk) firstFailure = result;
    } else if (result == 0 && stepScript) {
      std::fflush(stdout);
      std::getchar();  // any key, or the end of input, goes on
    }
  }

  if (outputFp != nullptr) {
    std::fputs("}\r\n", outputFp);
    std::fclose(outputFp);
    outputFp = nullptr;
  }
  std::fclose(script);
  std::printf("end of script\r\n");
  return firstFailure;
}
