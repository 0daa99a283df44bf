// Serialization.Binary.fuzz.cpp - the binary form's reader on any input.
#include <cstddef>
#include <cstdint>

#include "Fuzz.Objects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrova::fuzz::ReadDocument(data, size, kestrova::soBinary);
  return 0;
}
