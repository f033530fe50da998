// UTF-8 as the record, the labels and the console take it: well-formed only
// (no overlong form, no surrogate, nothing past U+10FFFF).
#pragma once

#include <cstddef>
#include <string>

// Length of the well-formed UTF-8 sequence at `at`, or 0 when the byte there
// does not start one (`at` < bytes.size()).
size_t utf8SequenceLength(const std::string& bytes, size_t at);

// True when every byte of `bytes` belongs to a well-formed sequence.
bool isValidUtf8(const std::string& bytes);
