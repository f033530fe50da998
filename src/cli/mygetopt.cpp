/*
 * Walks argv one character at a time: optind selects the word and sp the letter in it, so a call
 * can resume inside a cluster.
 */
#include "cli/mygetopt.h"

#include <cstdio>
#include <cstring>

namespace cli {

int optind = 1;
char* optarg = nullptr;
int optopt = 0;

namespace {
// Position of the next option character inside argv[optind]; 1 means the
// scan stands at the start of a new argument.
int sp = 1;
}  // namespace

void resetOptionScanner() {
  optind = 1;
  optarg = nullptr;
  optopt = 0;
  sp = 1;
}

int mygetopt(int argc, char* const argv[], const char* optstring) {
  if (sp == 1) {
    if (optind >= argc || argv[optind][0] != '-' || argv[optind][1] == '\0') return -1;
    if (std::strcmp(argv[optind], "--") == 0) {
      ++optind;
      return -1;
    }
  }
  char* word = argv[optind];
  const int c = static_cast<unsigned char>(word[sp]);
  optopt = c;
  // A ':' typed as an option would otherwise match the argument marker in optstring.
  const char* entry = c == ':' ? nullptr : std::strchr(optstring, c);
  if (entry == nullptr) {
    std::fprintf(stderr, "%s: illegal option -- %c\n", argv[0], c);
    if (word[++sp] == '\0') {
      ++optind;
      sp = 1;
    }
    return '?';
  }
  if (entry[1] == ':') {
    if (word[sp + 1] != '\0') {
      optarg = &word[sp + 1];
      ++optind;
    } else if (++optind >= argc) {
      std::fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], c);
      sp = 1;
      return '?';
    } else {
      // The next word is taken even if it starts with '-': "-c -b" gives optarg "-b".
      optarg = argv[optind++];
    }
    // With sp back at 1 the caller may move optind; in mid-cluster, sp would index into the wrong
    // word.
    sp = 1;
    return c;
  }
  if (word[++sp] == '\0') {
    sp = 1;
    ++optind;
  }
  optarg = nullptr;
  return c;
}

}  // namespace cli
