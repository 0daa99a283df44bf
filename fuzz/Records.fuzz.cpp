// Records.fuzz.cpp - the record-list and record readers in their four forms: the first byte
// chooses the form (and whether a list or a single record reads). What the readers refuse is
// EMalformedInput, or the general error of a binary stream without its field list; anything
// else is a fault. A list that refuses its stream is left empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Common.Rtl.Stream.h"
#include "Fuzz.Records.h"

using namespace kestrova;

namespace {
bool IsRefusal(const Exception& e) {
  if (dynamic_cast<const EMalformedInput*>(&e)) return true;
  return e.Message() == "Records.Load() metadata can not be empty. Initialize Fields or send Metadata." ||
         e.Message() == "TRecord.Load cannot load binary format without meta.";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static TRef<TClassFields> fields = fuzz::FuzzRecordFields();
  const TDataSerializationFormat formats[] = {dsfBinary, dsfXML, dsfJson, dsfJS};
  const TDataSerializationFormat format = formats[data[0] % 4];
  const bool single = (data[0] & 4) != 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  TRef<fuzz::TFuzzRecords> list = MakeRef<fuzz::TFuzzRecords>(nullptr, fields.get());
  try {
    TMemoryStream in(bytes);
    if (single) {
      TRef<TRecord> record = list->CreateRecord();
      record->LoadFromStream(in, format);
    } else {
      list->LoadFromStream(in, format);
    }
  } catch (const Exception& e) {
    if (!IsRefusal(e)) std::abort();
    if (list->Count() != 0 || list->IsOpened()) std::abort();
    return 0;
  }
  // What was read can be written again (or refused as the form cannot carry it).
  try {
    TMemoryStream out;
    list->SaveToStream(out, format, true, TClassFieldAttributes{faSystem, faValue, faAccess});
  } catch (const Exception&) {
  }
  return 0;
}
