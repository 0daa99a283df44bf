// ArchiveContent.h - file contents for the archive's stress and crash tests: each content carries
// its seed and length in a 16-byte head and is otherwise made from the seed, so that any file can
// be told whole or not from its bytes alone.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace kestrova::test {

//! The content of the seed, length bytes long (at least the 16-byte head).
inline std::string ArchiveContent(uint64_t seed, size_t length) {
  if (length < 16) length = 16;
  std::string text(length, '\0');
  const uint64_t size = length;
  std::memcpy(text.data(), &seed, 8);
  std::memcpy(text.data() + 8, &size, 8);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 16; i < length; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    text[i] = static_cast<char>(x >> 56);
  }
  return text;
}

//! True when the bytes are a whole content: their head names a length and seed they match.
inline bool IsWholeContent(const std::string& bytes) {
  if (bytes.size() < 16) return false;
  uint64_t seed, size;
  std::memcpy(&seed, bytes.data(), 8);
  std::memcpy(&size, bytes.data() + 8, 8);
  return size == bytes.size() && ArchiveContent(seed, static_cast<size_t>(size)) == bytes;
}

//! FNV-1a over the bytes.
inline uint64_t ContentHash(const std::string& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace kestrova::test
