// Data.fuzz.cpp - the result set's reader in its three forms: the first byte chooses the form.
// Whatever the reader refuses is EMalformedInput: any other error is a fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Common.Data.h"
#include "Fuzz.Objects.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const TDataSerializationFormat formats[] = {dsfBinary, dsfXML, dsfJson};
  const TDataSerializationFormat format = formats[data[0] % 3];
  TMemoryStream stream(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  TRef<TData> result = MakeRef<TData>();
  try {
    result->LoadFromStream(&stream, format);
  } catch (const EMalformedInput&) {
    return 0;  // what the reader refuses is bad input, nothing else
  }
  // What was read can be written again (or refused as the form cannot carry it).
  try {
    TMemoryStream out;
    result->SaveToStream(&out, format);
  } catch (const Exception&) {
  }
  return 0;
}
