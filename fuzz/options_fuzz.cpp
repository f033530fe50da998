// libFuzzer target: the option scanner and the argument groups on random
// command lines. The input's zero bytes separate the arguments after the
// program name. The scanner's state and the run settings are put back
// before every command line, as a new process would have them.
//
// Checks what the option loop promises: it never reads past the last
// argument, every text setting and group file name ends within its field, a
// -q command points into the command line, and an update mode matches the
// letter of the -u that chose it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/settings.h"
#include "cli/mygetopt.h"
#include "cli/options.h"

namespace {

constexpr size_t kMostArguments = 64;

bool endsWithin(const char* field, size_t capacity) { return strnlen(field, capacity) < capacity; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words = {"boardctl"};
  const char* text = reinterpret_cast<const char*>(data);
  for (size_t at = 0; at <= size && words.size() < kMostArguments;) {
    const void* zero = at < size ? std::memchr(text + at, '\0', size - at) : nullptr;
    const size_t end =
        zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - text) : size;
    words.emplace_back(text + at, end - at);
    at = end + 1;
  }
  // Each argument in a buffer of its exact size, so that reading past its
  // end is seen.
  std::vector<std::unique_ptr<char[]>> buffers;
  std::vector<char*> argv;
  for (const std::string& word : words) {
    buffers.emplace_back(new char[word.size() + 1]);
    std::memcpy(buffers.back().get(), word.c_str(), word.size() + 1);
    argv.push_back(buffers.back().get());
  }
  const int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);

  resetRunSettings();
  cli::resetOptionScanner();
  RunState state;
  const OptionsOutcome outcome = parseOptions(argc, argv.data(), state);

  if (cli::optind < 1 || cli::optind > argc) std::abort();
  if (!endsWithin(gComPortName, kPortNameField) ||
      !endsWithin(output_Code_fname, kCodeFileNameField) ||
      !endsWithin(updateFile, kFileNameField) || !endsWithin(scriptFile, kFileNameField)) {
    std::abort();
  }
  for (const ArgGroup& group : state.groups) {
    if (!endsWithin(group.fileName, kFileNameField)) std::abort();
  }
  if (outcome != OptionsOutcome::kRun) return 0;
  if (state.mode == RUNMODE_COMMAND) {
    bool inside = false;
    for (int i = 1; i < argc && !inside; ++i) {
      inside = !std::less<const char*>()(cmd, argv[i]) &&
               !std::less<const char*>()(argv[i] + words[i].size(), cmd);
    }
    if (!inside) std::abort();
  }
  const bool micro = updateMode == 'M';
  if (state.mode == RUNMODE_MICRO_UPDATE && !micro) std::abort();
  if (state.mode == RUNMODE_UPDATE_TWO_IMAGES && (micro || updateMode == 'N')) std::abort();
  if (state.mode == RUNMODE_UPDATE_THREE_IMAGES && micro) std::abort();
  return 0;
}
