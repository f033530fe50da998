// The SHA-256 digest of a file as sha256sum(1) prints it, to hold the tool's
// own digests against an independent one.
#pragma once

#include <cstdio>
#include <string>

// The 64 lower-case hex digits, or a sentence saying why there are none
// (which no digest equals).
inline std::string sha256sumOf(const std::string& file) {
  std::FILE* pipe = popen(("sha256sum '" + file + "'").c_str(), "r");
  if (pipe == nullptr) return "sha256sum cannot be started";
  char digest[65] = {};
  const size_t got = std::fread(digest, 1, 64, pipe);
  pclose(pipe);
  return got == 64 ? digest : "no digest from sha256sum";
}
