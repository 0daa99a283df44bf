// Fuzz.Records.h - the record list the record-stream target reads into and its seeds are written
// from: one field of each value type a stream carries, each with a script name.
#pragma once

#include <string>

#include "Client.Data.h"
#include "Common.ClassFields.h"

namespace kestrova::fuzz {

//! A record of the list below.
class TFuzzRecord : public TRecord {
 public:
  using TRecord::TRecord;
  TRef<TRecord> CreateRecord() override {
    return TRef<TRecord>(New<TFuzzRecord>(GetSession(), GetFields(), Records()));
  }
  std::string ObjectType() override { return "FUZZ"; }
  std::string KeyField() override { return "ID"; }
};

//! A list of TFuzzRecord over FuzzRecordFields().
class TFuzzRecords : public TRecords {
 public:
  using TRecords::TRecords;
  TRef<TRecords> CreateRecords() override { return TRef<TRecords>(New<TFuzzRecords>(GetSession(), GetFields())); }
  TRef<TRecord> CreateRecord() override { return TRef<TRecord>(New<TFuzzRecord>(GetSession(), GetFields(), this)); }
  std::string ObjectType() override { return "FUZZ"; }
  std::string KeyField() override { return "ID"; }
};

//! The fields: a text key, a text, integers, a double, a date-time, a Boolean, bytes, an "ACL".
inline TRef<TClassFields> FuzzRecordFields() {
  using K = TDataClassField::Kind;
  using D = TDataClassField::DataType;
  TRef<TClassFields> fields(new TClassFields("FUZZ", true));
  const struct {
    const char* Name;
    const char* Script;
    D Type;
  } all[] = {{"ID", "id", D::dtVarString},   {"TEXT", "text", D::dtMemo},   {"NUM", "num", D::dtInteger},
             {"BIG", "big", D::dtLargeint},  {"REAL", "real", D::dtDouble}, {"WHEN", "when", D::dtDateTime},
             {"FLAG", "flag", D::dtBoolean}, {"DATA", "data", D::dtBlob},   {"ACL", "", D::dtVarString}};
  for (const auto& f : all)
    fields->Add(f.Name, f.Script, f.Name, K::Data, f.Type, Variant(), 0, 0, false, false, -1, {}, "", false, "", false);
  return fields;
}

}  // namespace kestrova::fuzz
