// Client.Data.Streams.test.cpp - records and record lists as streams: what each form writes (meta,
// empty values, the field filter, script names), what the readers take and refuse, result-set
// streams read by a list and list streams read as result sets, and round trips of every value
// type in every form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "RecordsTestSupport.h"

namespace kestrova::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using K = TDataClassField::Kind;
using D = TDataClassField::DataType;

constexpr TDataSerializationFormat kForms[] = {dsfBinary, dsfXML, dsfJson, dsfJS};
const char* FormName(TDataSerializationFormat f) {
  switch (f) {
    case dsfBinary:
      return "binary";
    case dsfXML:
      return "XML";
    case dsfJson:
      return "JSON";
    case dsfJS:
      return "JS";
  }
  return "?";
}
const TClassFieldAttributes kEvery{faSystem, faValue, faAccess};

//! Appends a field with a script name, a type and attribute flags.
TClassField* AddField(TClassFields& fields, const std::string& name, const std::string& jsName, D type,
                      TClassFieldAttributes attributes = {faValue}) {
  TClassField* f =
      fields.Add(name, jsName, name, K::Data, type, Variant(), 0, 0, false, false, -1, {}, "", false, "", false);
  f->SetAttributesFlags(attributes);
  return f;
}

class StreamsTest : public TRecordsFixture {
 protected:
  TRef<TTestRecords> MakeList(TClassFields* fields, const std::string& name = "L") {
    return MakeRef<TTestRecords>(&fLog, fields, name);
  }
  //! A list of the fixture's fields with records of those keys and names (loaded: unmodified).
  TRef<TTestRecords> Sample(const std::vector<std::pair<std::string, std::string>>& rows) {
    auto list = MakeList(fFields.get());
    for (const auto& [id, name] : rows) {
      TRef<TRecord> r = list->Append(list->CreateRecord(), false, true, true);
      r->InternalSetValueByIndex(fiID, Variant(id), false);
      if (!name.empty()) r->InternalSetValueByIndex(fiName, Variant(name), false);
      r->InternalSetStatus(usUnmodified);
    }
    fLog.clear();
    return list;
  }
  static std::string Write(TRecords& list, TDataSerializationFormat format, bool meta,
                           TClassFieldAttributes filter = kEvery) {
    TMemoryStream out;
    list.SaveToStream(out, format, meta, filter);
    return std::string(out.Bytes());
  }
  static std::string Write(TRecord& record, TDataSerializationFormat format, bool meta,
                           TClassFieldAttributes filter = kEvery) {
    TMemoryStream out;
    record.SaveToStream(out, format, meta, filter);
    return std::string(out.Bytes());
  }
  static void Read(TRecords& list, const std::string& bytes, TDataSerializationFormat format) {
    TMemoryStream in(bytes);
    list.LoadFromStream(in, format);
  }
  static void Read(TRecord& record, const std::string& bytes, TDataSerializationFormat format) {
    TMemoryStream in(bytes);
    record.LoadFromStream(in, format);
  }
};

// ---------------------------------------------------------------------------------------------
// What the writers write

TEST_F(StreamsTest, JSONWithoutMetaReadsBackByName) {
  auto list = Sample({{"A", "anna"}, {"B", ""}});
  const std::string text = Write(*list, dsfJson, false);
  EXPECT_THAT(text, Not(HasSubstr("\"meta\"")));
  EXPECT_THAT(text, HasSubstr("\"NAME\": \"anna\""));
  // A member that names no field is passed over.
  std::string edited = text;
  edited.insert(edited.find("\"ID\""), "\"UNKNOWN\": 1, ");
  auto back = MakeList(fFields.get(), "B");
  Read(*back, edited, dsfJson);
  EXPECT_EQ(Ids(*back), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(V2Str(back->Get(0)->GetValueByName("NAME")), "anna");
  EXPECT_TRUE(back->Get(1)->GetValueByName("NAME").IsEmpty());
  EXPECT_EQ(V2Int(back->Get(0)->GetValueByName("QTY")), 7);  // the default InitDefaultValues gave
  for (int32_t i = 0; i < back->Count(); ++i) {
    EXPECT_EQ(back->Get(i)->GetStatus(), usNew);
    EXPECT_FALSE(back->Get(i)->IsEditing());
  }
  EXPECT_TRUE(back->IsOpened());
}

// The text forms leave empty values out; the binary form writes every field, nulls included.
TEST_F(StreamsTest, EmptyValuesInTheTextAndBinaryForms) {
  auto list = Sample({{"A", ""}});
  TRecord* r = list->Get(0);
  r->InternalSetValueByIndex(fiQty, Variant::Null(), false);
  r->InternalSetValueByIndex(fiBorn, Variant::FromDate(-700000.0), false);
  r->InternalSetValueByIndex(fiLabel, Variant(""), false);
  for (TDataSerializationFormat f : {dsfXML, dsfJson}) {
    SCOPED_TRACE(FormName(f));
    const std::string text = Write(*list, f, false);
    EXPECT_THAT(text, HasSubstr("ID"));
    for (const char* name : {"NAME", "QTY", "BORN", "LABEL", "NESTED"}) EXPECT_THAT(text, Not(HasSubstr(name)));
  }
  const std::string binary = Write(*list, dsfBinary, false);
  auto back = MakeList(fFields.get(), "B");
  Read(*back, binary, dsfBinary);
  ASSERT_EQ(back->Count(), 1);
  TRecord* b = back->Get(0);
  EXPECT_TRUE(b->GetValueByIndex(fiQty).IsNull());  // not the default: the null was written
  EXPECT_EQ(b->GetValueByIndex(fiBorn).RawDouble(), -700000.0);
  EXPECT_EQ(b->GetValueByIndex(fiLabel).Type(), varUString);
  for (int32_t i = 0; i < fiCount; ++i)
    EXPECT_THAT(binary, HasSubstr(std::string("\x02\x00\x00\x00V", 5) + std::to_string(i))) << i;
}

TEST_F(StreamsTest, TheFieldFilterOfTheTextForms) {
  TRef<TClassFields> fields(new TClassFields("F", true));
  AddField(*fields, "VAL", "val", D::dtVarString, {faValue});
  AddField(*fields, "NOATTR", "noattr", D::dtVarString, {});
  AddField(*fields, "ACC", "acc", D::dtVarString, {faAccess});
  AddField(*fields, "id", "id", D::dtVarString, {faAccess});
  AddField(*fields, "SYS", "sys", D::dtVarString, {faSystem});
  auto list = MakeList(fields.get());
  TRef<TRecord> r = list->Append(list->CreateRecord(), false, true, true);
  for (int32_t i = 0; i < fields->Count(); ++i) r->InternalSetValueByIndex(i, Variant("v"), false);
  struct TCase {
    const char* Name;
    TClassFieldAttributes Filter;
    std::vector<const char*> Written;
  };
  const std::vector<TCase> cases = {
      {"value", {faValue}, {"VAL", "id"}},
      {"access", {faAccess}, {"ACC", "id"}},
      {"system", {faSystem}, {"NOATTR", "id", "SYS"}},
      {"none", {}, {"id"}},
      {"every", kEvery, {"VAL", "NOATTR", "ACC", "id", "SYS"}},
  };
  for (const TCase& c : cases) {
    for (TDataSerializationFormat f : {dsfXML, dsfJson}) {
      SCOPED_TRACE(std::string(c.Name) + " " + FormName(f));
      auto back = MakeList(fields.get(), "B");
      Read(*back, Write(*list, f, true, c.Filter), f);
      ASSERT_EQ(back->Count(), 1);
      std::vector<const char*> written;
      for (int32_t i = 0; i < fields->Count(); ++i)
        if (!back->Get(0)->GetValueByIndex(i).IsEmpty()) written.push_back(fields->Get(i)->GetName().c_str());
      EXPECT_EQ(std::vector<std::string>(written.begin(), written.end()),
                std::vector<std::string>(c.Written.begin(), c.Written.end()));
    }
  }
  // The key is left out when it has no value, whatever the filter.
  r->InternalSetValueByIndex(3, Variant(), false);
  EXPECT_THAT(Write(*list, dsfJson, false, {}), Not(HasSubstr("\"id\"")));
}

TEST_F(StreamsTest, ScriptNamesForTheJSForm) {
  TRef<TClassFields> fields(new TClassFields("F", true));
  AddField(*fields, "FIRST_NAME", "firstName", D::dtVarString);
  AddField(*fields, "HIDDEN", "", D::dtVarString);
  AddField(*fields, "AGE", "age", D::dtInteger);
  auto list = MakeList(fields.get());
  TRef<TRecord> r = list->Append(list->CreateRecord(), false, true, true);
  r->InternalSetValueByIndex(0, Variant("Ann"), false);
  r->InternalSetValueByIndex(1, Variant("secret"), false);
  r->InternalSetValueByIndex(2, Variant(33), false);
  const std::string text = Write(*list, dsfJS, true);
  EXPECT_THAT(text, HasSubstr("\"firstName\": \"Ann\""));
  EXPECT_THAT(text, HasSubstr("\"jsfields\""));
  EXPECT_THAT(text, Not(HasSubstr("FIRST_NAME\": \"Ann")));
  EXPECT_THAT(text, Not(HasSubstr("secret")));
  auto back = MakeList(fields.get(), "B");
  Read(*back, text, dsfJS);
  ASSERT_EQ(back->Count(), 1);
  EXPECT_EQ(V2Str(back->Get(0)->GetValueByIndex(0)), "Ann");
  EXPECT_EQ(V2Int(back->Get(0)->GetValueByIndex(2)), 33);
  // A member under the field's own name is no script name: not read; nor is a field without one.
  auto other = MakeList(fields.get(), "O");
  Read(*other, R"({"records":[{"FIRST_NAME":"x","":"y","age":1}]})", dsfJS);
  ASSERT_EQ(other->Count(), 1);
  EXPECT_TRUE(other->Get(0)->GetValueByIndex(0).IsEmpty());
  EXPECT_TRUE(other->Get(0)->GetValueByIndex(1).IsEmpty());
  EXPECT_EQ(V2Int(other->Get(0)->GetValueByIndex(2)), 1);
}

TEST_F(StreamsTest, AFieldNameTooLongForAnElementIsRefused) {
  TRef<TClassFields> fields(new TClassFields("F", true));
  AddField(*fields, std::string(255, 'A'), "a", D::dtVarString);
  AddField(*fields, std::string(256, 'B'), std::string(256, 'b'), D::dtVarString);
  auto list = MakeList(fields.get());
  list->Append(list->CreateRecord(), false, true, true);
  for (TDataSerializationFormat f : {dsfXML, dsfJson, dsfJS}) {
    SCOPED_TRACE(FormName(f));
    TMemoryStream out;
    try {
      list->SaveToStream(out, f, true, kEvery);
      ADD_FAILURE() << "written";
    } catch (const Exception& e) {
      EXPECT_THAT(e.Message(), HasSubstr("is longer than 255 bytes"));
    }
    EXPECT_EQ(out.GetSize(), 0);
    TMemoryStream record;
    EXPECT_THROW(list->Get(0)->SaveToStream(record, f, true, kEvery), Exception);
    EXPECT_EQ(record.GetSize(), 0);
  }
  // The binary form names its values "V0", "V1" ...: any field name goes.
  EXPECT_NO_THROW(Write(*list, dsfBinary, true));
}

// ---------------------------------------------------------------------------------------------
// What the readers take and refuse

TEST_F(StreamsTest, BinaryWithoutMetaIsRefusedBeforeAnyRecord) {
  // A binary stream of the result set's shape whose "meta" block is left out.
  TMemoryStream out;
  auto ctx = TSerializationContext::GetClass(soBinary).Create(soPreferText | soIgnoreEmptyValues);
  TDummySerialization* dummy = New<TDummySerialization>();
  TRef<TDummySerialization> holder(dummy);
  ctx->Prepare(out, dummy);
  ctx->SetSignature({"4.0", "TTestRecords"});
  TSerializationElement records = ctx->WriteListBegin(nullptr, "records", 1, saList);
  TSerializationElement r = ctx->WriteListElementBegin(records, "r", 0, saCollectionItem);
  ctx->WriteElement(r, "V0", Variant("A"), saValue);
  ctx->WriteListElementEnd(r);
  ctx->WriteListEnd(records);
  ctx->Write(out, dummy);

  auto list = Sample({{"OLD", ""}});
  list->SetOpened(true);
  try {
    Read(*list, std::string(out.Bytes()), dsfBinary);
    FAIL() << "read";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Records.Load() metadata can not be empty. Initialize Fields or send Metadata.");
  }
  EXPECT_EQ(list->Made, 1);  // the sample's record only
  EXPECT_EQ(list->Count(), 0);
  EXPECT_FALSE(list->IsOpened());
  TRef<TRecord> record = list->CreateRecord();
  EXPECT_THROW(Read(*record, std::string(out.Bytes()), dsfBinary), Exception);
}

// A stream that fails part way: the list is empty and closed, the record as Clear and
// InitDefaultValues left it.
TEST_F(StreamsTest, AFailedLoadLeavesNothingHalfRead) {
  auto source = Sample({{"A", "a"}, {"B", "b"}, {"C", "c"}});
  for (TDataSerializationFormat f : kForms) {
    SCOPED_TRACE(FormName(f));
    std::string bytes = Write(*source, f, true);
    bytes.resize(bytes.size() * 3 / 4);  // cut inside the records
    auto list = Sample({{"OLD", ""}});
    list->SetOpened(true);
    EXPECT_THROW(Read(*list, bytes, f), EMalformedInput);
    EXPECT_EQ(list->Count(), 0);
    EXPECT_FALSE(list->IsOpened());

    std::string one = Write(*source->Get(0), f, true);
    one.resize(one.size() * 3 / 4);
    TRef<TRecord> record = list->CreateRecord();
    record->InternalSetValueByIndex(fiName, Variant("before"), false);
    EXPECT_THROW(Read(*record, one, f), EMalformedInput);
    EXPECT_TRUE(record->GetValueByIndex(fiName).IsNull());
    EXPECT_EQ(V2Int(record->GetValueByIndex(fiQty)), 7);
  }
}

// Rows that OnLoadingRecord skips are read and forgotten: the binary form keeps its place, and
// the rows keep their numbers.
TEST_F(StreamsTest, SkippedRowsKeepTheirPlace) {
  auto source = Sample({{"A", "a"}, {"B", "b"}, {"C", "c"}});
  for (TDataSerializationFormat f : kForms) {
    SCOPED_TRACE(FormName(f));
    auto list = MakeList(fFields.get());
    list->SkipRows = {0, 1};
    fLog.clear();
    Read(*list, Write(*source, f, true), f);
    EXPECT_EQ(Ids(*list), (std::vector<std::string>{"C"}));
    EXPECT_THAT(LinesOf(fLog, "hook OnLoading"),
                ElementsAre("hook OnLoadingRecord(,0)", "hook OnLoadingRecord(,1)", "hook OnLoadingRecord(,2)"));
  }
  // A record the writer's hook skips is not written; the hook is told how many were written.
  source->SkipSaving = {"B"};
  fLog.clear();
  auto back = MakeList(fFields.get(), "B");
  Read(*back, Write(*source, dsfJson, true), dsfJson);
  EXPECT_EQ(Ids(*back), (std::vector<std::string>{"A", "C"}));
  EXPECT_THAT(LinesOf(fLog, "hook OnSaving"),
              ElementsAre("hook OnSavingRecord(0,#A)", "hook OnSavingRecord(1,#B)", "hook OnSavingRecord(1,#C)"));
}

// ---------------------------------------------------------------------------------------------
// Result-set streams and list streams read by both readers

TEST_F(StreamsTest, AListReadsAResultSetStream) {
  TRef<TData> data = MakeRef<TData>();
  for (const char* f : {"ID", "NAME", "ACL", "OTHER"}) data->GetFields()->Add(f);
  data->SetValue(0, 0, Variant("A"));
  data->SetValue(0, 1, Variant("anna"));
  data->SetValue(0, 2, Variant("anna:c"));
  data->SetValue(1, 0, Variant("B"));
  data->SetValue(1, 3, Variant(1));
  data->SetSource("STORAGE1");
  for (TDataSerializationFormat f : {dsfBinary, dsfXML, dsfJson}) {
    SCOPED_TRACE(FormName(f));
    TMemoryStream out;
    data->SaveToStream(&out, f);
    auto list = MakeList(fFields.get());
    fLog.clear();
    Read(*list, std::string(out.Bytes()), f);
    EXPECT_EQ(Ids(*list), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(V2Str(list->Get(0)->GetValueByName("NAME")), "anna");
    EXPECT_THAT(LinesOf(fLog, "hook OnLoad"),
                ElementsAre("hook OnLoadingRecord(STORAGE1,0)", "hook OnLoadedRecord(STORAGE1,0,#A)",
                            "hook OnLoadingRecord(STORAGE1,1)", "hook OnLoadedRecord(STORAGE1,1,#B)"));
    // The binary form takes the "ACL" column as the access text.
    EXPECT_EQ(list->Get(0)->GetAcl(), f == dsfBinary ? "anna:c" : "");
  }
}

TEST_F(StreamsTest, AResultSetReadsAListStream) {
  auto list = Sample({{"A", "anna"}, {"B", "bob"}});
  list->Get(1)->InternalSetValueByIndex(fiQty, Variant(3), false);
  for (TDataSerializationFormat f : {dsfBinary, dsfXML, dsfJson}) {
    SCOPED_TRACE(FormName(f));
    TMemoryStream in(Write(*list, f, true));
    TRef<TData> data = MakeRef<TData>();
    data->LoadFromStream(&in, f);
    ASSERT_EQ(data->GetRecordsCount(), 2);
    ASSERT_EQ(data->GetFieldsCount(), fiCount);
    EXPECT_EQ(V2Str(data->GetValueByName(1, "NAME")), "bob");
    EXPECT_EQ(V2Int(data->GetValueByName(1, "QTY")), 3);
    EXPECT_EQ(V2Str(data->GetValueByName(0, "ID")), "A");
  }
}

// ---------------------------------------------------------------------------------------------
// Round trips

//! A field list of every value type the streams carry, with script names.
TRef<TClassFields> EveryTypeFields() {
  TRef<TClassFields> fields(new TClassFields("EVERY", true));
  AddField(*fields, "ID", "id", D::dtVarString);
  AddField(*fields, "TEXT", "text", D::dtVarString);
  AddField(*fields, "BIG", "big", D::dtLargeint);
  AddField(*fields, "NUM", "num", D::dtInteger);
  AddField(*fields, "REAL", "real", D::dtDouble);
  AddField(*fields, "WHEN", "when", D::dtDateTime);
  AddField(*fields, "FLAG", "flag", D::dtBoolean);
  AddField(*fields, "BYTES", "bytes", D::dtBlob);
  return fields;
}

//! The values of record i: every type, at their limits, with empty values among them.
std::vector<Variant> EveryTypeValues(int32_t i) {
  const std::string texts[] = {"plain", "\xC3\xA4\xC3\xB6\xC3\xBC \xE2\x82\xAC", "emoji \xF0\x9F\x98\x80",
                               "line\nbreak \"quoted\" <tag> & amp", ""};
  const int64_t bigs[] = {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), 0, -1,
                          int64_t{1} << 53};
  const double reals[] = {0.25, -1e300, 3.5e-200, 123456.5, 0.0};
  const TDateTime dates[] = {45000.5, 0.0, -700000.0, 2.25, 73050.999988426};
  Variant bytes = Variant::FromBytes(std::string("\x00\x01\xFF", 3) + std::to_string(i));
  return {
      Variant("ID" + std::to_string(i)),
      i % 7 == 6 ? Variant::Null() : Variant(texts[i % 5]),
      Variant(bigs[i % 5]),
      i % 11 == 10 ? Variant::Null() : Variant(static_cast<int32_t>(i * 1000 - 500000)),
      Variant(reals[i % 5]),
      Variant::FromDate(dates[i % 5]),
      Variant(i % 2 == 0),
      i % 3 == 2 ? Variant::Null() : bytes,
  };
}

//! What a value reads back as from a form: the text forms leave empty values out (so they read
//! back as the reader's record started) and JSON turns numbers into what its number text gives.
void ExpectSame(const Variant& written, const Variant& read, TDataSerializationFormat f, const std::string& where) {
  SCOPED_TRACE(where);
  if (f == dsfBinary) {
    EXPECT_TRUE(read.Identical(written)) << VarToStr(read.IsArray() ? Variant() : read);
    return;
  }
  if (!VarHasValue(written)) {
    EXPECT_FALSE(VarHasValue(read));  // left out: as the reader's record started
    return;
  }
  if (f == dsfXML && written.Type() == varDate) {
    // The form writes a date-time to the millisecond.
    ASSERT_EQ(read.Type(), varDate);
    EXPECT_NEAR(read.RawDouble(), written.RawDouble(), 0.5 / 86400000.0);
    return;
  }
  if (f == dsfXML) {
    EXPECT_TRUE(read.Identical(written));
    return;
  }
  if (written.IsArray()) {
    ASSERT_TRUE(read.IsArray());
    EXPECT_EQ(read.ArrayBytes(), written.ArrayBytes());
    return;
  }
  if (written.Type() == varDouble || written.Type() == varDate) {
    ASSERT_TRUE(VarTypeIsNumeric(read.Type()) || read.Type() == varDate);
    const double a = written.RawDouble(), b = VarToDouble(read);
    EXPECT_NEAR(a, b, std::abs(a) * 1e-14 + (written.Type() == varDate ? 1e-8 : 0));
    return;
  }
  EXPECT_TRUE(VarSameValue(read, written)) << VarToStr(read) << " / " << VarToStr(written);
}

TEST_F(StreamsTest, EveryValueTypeRoundTripsInEveryForm) {
  TRef<TClassFields> fields = EveryTypeFields();
  auto list = MakeList(fields.get());
  constexpr int32_t kRecords = 1000;
  for (int32_t i = 0; i < kRecords; ++i) {
    TRef<TRecord> r = list->Append(list->CreateRecord(), false, true, true);
    const std::vector<Variant> values = EveryTypeValues(i);
    for (size_t k = 0; k < values.size(); ++k) r->InternalSetValueByIndex(static_cast<int32_t>(k), values[k], false);
  }
  for (TDataSerializationFormat f : kForms) {
    for (bool meta : {true, false}) {
      if (f == dsfBinary && !meta) continue;  // binary writes meta always
      SCOPED_TRACE(std::string(FormName(f)) + (meta ? " with meta" : " without meta"));
      auto back = MakeList(fields.get(), "B");
      Read(*back, Write(*list, f, meta), f);
      ASSERT_EQ(back->Count(), kRecords);
      for (int32_t i = 0; i < kRecords; ++i) {
        TRecord* r = back->Get(i);
        EXPECT_EQ(r->GetStatus(), usNew);
        EXPECT_FALSE(r->IsEditing());
        for (int32_t k = 0; k < fields->Count(); ++k)
          ExpectSame(list->Get(i)->GetValueByIndex(k), r->GetValueByIndex(k), f,
                     "record " + std::to_string(i) + " field " + fields->Get(k)->GetName());
        if (HasFailure()) return;
      }
    }
  }
}

TEST_F(StreamsTest, ARecordRoundTripsInEveryForm) {
  TRef<TClassFields> fields = EveryTypeFields();
  auto list = MakeList(fields.get());
  for (int32_t i : {0, 1, 2, 3, 4}) {
    TRef<TRecord> r = list->CreateRecord();
    const std::vector<Variant> values = EveryTypeValues(i);
    for (size_t k = 0; k < values.size(); ++k) r->InternalSetValueByIndex(static_cast<int32_t>(k), values[k], false);
    r->InternalSetStatus(usModified);
    for (TDataSerializationFormat f : kForms) {
      for (bool meta : {true, false}) {
        SCOPED_TRACE(std::string(FormName(f)) + (meta ? " with meta" : " without meta") + " " + std::to_string(i));
        TRef<TRecord> back = list->CreateRecord();
        Read(*back, Write(*r, f, meta), f);
        EXPECT_EQ(back->GetStatus(), usNew);  // the reader leaves the status
        for (int32_t k = 0; k < fields->Count(); ++k)
          ExpectSame(r->GetValueByIndex(k), back->GetValueByIndex(k), f, fields->Get(k)->GetName());
      }
    }
  }
}

// A list stream read as a record: the reader takes the values that stand after the head, so a
// record's own stream is what it reads; the binary form needs meta.
TEST_F(StreamsTest, TheRecordReaderTakesTheRecordBlock) {
  auto list = Sample({{"A", "anna"}});
  TRecord* r = list->Get(0);
  const std::string text = Write(*r, dsfJson, true);
  EXPECT_THAT(text, HasSubstr("\"record\""));
  EXPECT_THAT(text, HasSubstr("\"fields\": \"ID,NAME,QTY,BORN,LABEL,NESTED\""));
  EXPECT_THAT(Write(*r, dsfJson, false), Not(HasSubstr("\"record\"")));
  EXPECT_THAT(Write(*r, dsfXML, false), HasSubstr("<record"));
  TRef<TRecord> back = list->CreateRecord();
  Read(*back, Write(*r, dsfXML, false), dsfXML);
  EXPECT_EQ(V2Str(back->GetValueByName("NAME")), "anna");
  EXPECT_EQ(V2Str(back->GetValueByIndex(fiLabel)), "anna#7");  // calculated after reading
}

}  // namespace
}  // namespace kestrova::test
