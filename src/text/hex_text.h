// Bytes as lowercase hexadecimal, two digits a byte: a SHA-256 digest, a
// certificate's fingerprint, a record's bytes that are not UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::string lowerHex(const uint8_t* bytes, size_t count);
inline std::string lowerHex(const std::string& bytes) {
  return lowerHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
