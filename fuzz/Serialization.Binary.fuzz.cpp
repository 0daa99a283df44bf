// Serialization.Binary.fuzz.cpp - the binary form's reader on any input: bad input raises one of the
// library's errors, nothing else escapes, and the process survives.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Fuzz.Objects.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::TFuzzEvery target;
  try {
    StringToObject(text, &target, soBinary);
  } catch (const Exception&) {
    // bad input: the library's own error
  }
  fuzz::TFuzzList list;
  try {
    StringToObject(text, &list, soBinary);
  } catch (const Exception&) {
  }
  return 0;
}
