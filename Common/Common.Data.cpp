// Common.Data.cpp - TData: the grid, the field look-up, the three stream forms and the value
// types a text form loses.
#include "Common.Data.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>

#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

constexpr TSerializationOptions kReadOptions = soPreferText | soIgnoreDefaults | soIgnoreEmptyValues;  // 7
constexpr TSerializationOptions kWriteOptions = kReadOptions;                                            // 7
constexpr TSerializationOptions kJSONWriteOptions = kReadOptions | soSimpleVariant;                      // 263

constexpr size_t kMaxElementName = 255;

[[noreturn]] void FieldsNotInitialized() {
  throw Exception("Cannot set Data.RecordsCount while Data.Fields are not initialized.");
}

[[noreturn]] void MalformedBinary(const std::string& where) {
  throw EMalformedInput("Data: the binary stream is malformed or truncated at " + where);
}

// The context of a form, created with exactly the options given: the form is chosen by its class,
// not by an option bit, so that a context never sees options the set does not pass.
std::unique_ptr<TSerializationContext> CreateContext(TDataSerializationFormat format, TSerializationOptions options) {
  switch (format) {
    case dsfBinary: return TSerializationContext::GetClass(soBinary).Create(options);
    case dsfXML: return TSerializationContext::GetClass(soXML).Create(options);
    case dsfJson: return TSerializationContext::GetClass(soJSON).Create(options);
    default: throw EArgumentException("TData: unknown serialization format " + std::to_string(int(format)));
  }
}

uint64_t HashNoCase(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (char c : s) {
    h ^= AsciiLower(c);
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

std::string_view DataElementName(std::string_view fieldName) {
  if (fieldName.size() <= kMaxElementName) return fieldName;
  size_t cut = kMaxElementName;
  while (cut > 0 && (static_cast<uint8_t>(fieldName[cut]) & 0xC0) == 0x80) --cut;
  return fieldName.substr(0, cut);
}

// ---------------------------------------------------------------------------------------------
// The field look-up: one hashed table over the element names (ASCII letter case ignored), rebuilt
// whenever the field list's change stamp moves. Fields of the same name are chained in column
// order, so the first of a name is the one every search gives.

struct TData::TFieldIndex {
  uint64_t Stamp = std::numeric_limits<uint64_t>::max();
  std::vector<std::string> Keys;  // element names, one per field
  std::vector<int32_t> First;     // the first field with the same key
  std::vector<int32_t> Next;      // the next field with the same key, -1 at the end
  std::vector<int32_t> Slots;     // first field of each key, -1 for a free slot
  size_t Mask = 0;

  void Build(const TStringList& fields) {
    const auto count = static_cast<size_t>(fields.Count());
    Keys.resize(count);
    First.assign(count, -1);
    Next.assign(count, -1);
    size_t size = 8;
    while (size < count * 2) size *= 2;
    Slots.assign(size, -1);
    Mask = size - 1;
    std::vector<int32_t> last(count, -1);  // per first field: the last field of its chain
    for (size_t j = 0; j < count; ++j) {
      Keys[j] = DataElementName(fields.Get(static_cast<int>(j)));
      size_t slot = HashNoCase(Keys[j]) & Mask;
      while (Slots[slot] >= 0 && !SameText(Keys[static_cast<size_t>(Slots[slot])], Keys[j])) slot = (slot + 1) & Mask;
      const auto me = static_cast<int32_t>(j);
      if (Slots[slot] < 0) {
        Slots[slot] = me;
        First[j] = me;
        last[j] = me;
        continue;
      }
      const int32_t first = Slots[slot];
      First[j] = first;
      Next[static_cast<size_t>(last[static_cast<size_t>(first)])] = me;
      last[static_cast<size_t>(first)] = me;
    }
    Stamp = fields.ChangeStamp();
  }

  // The first field whose element name equals the key, or -1.
  int32_t Find(std::string_view key) const {
    size_t slot = HashNoCase(key) & Mask;
    while (Slots[slot] >= 0) {
      if (SameText(Keys[static_cast<size_t>(Slots[slot])], key)) return Slots[slot];
      slot = (slot + 1) & Mask;
    }
    return -1;
  }
};

// ---------------------------------------------------------------------------------------------
// The grid

TData::TData() : fFields(std::make_unique<TStringList>()), fIndex(std::make_unique<TFieldIndex>()) {}

TData::~TData() = default;

const TData::TFieldIndex& TData::FieldIndex() {
  if (fIndex->Stamp != fFields->ChangeStamp()) fIndex->Build(*fFields);
  return *fIndex;
}

// Names of one key are equal unless one of them is longer than an element name.
bool TData::IsFieldNamed(int32_t field, std::string_view fieldName) const {
  const std::string& name = fFields->Get(field);
  return (name.size() <= kMaxElementName && fieldName.size() <= kMaxElementName) || SameText(name, fieldName);
}

int32_t TData::IndexOfField(std::string_view fieldName) {
  const TFieldIndex& index = FieldIndex();
  int32_t f = index.Find(DataElementName(fieldName));
  while (f >= 0 && !IsFieldNamed(f, fieldName)) f = index.Next[static_cast<size_t>(f)];
  return f;
}

// Children of a record mostly come in column order: the field after the last one found is tried
// before the table.
int32_t TData::FindElementName(std::string_view name, int32_t expected) {
  const TFieldIndex& index = FieldIndex();
  if (expected < static_cast<int32_t>(index.Keys.size()) && SameText(index.Keys[static_cast<size_t>(expected)], name))
    return index.First[static_cast<size_t>(expected)];
  return index.Find(name);
}

// The record starts cached per record assume a fixed number of fields: a field list changed
// while records exist gets the grid laid out again, values kept by record and field position.
void TData::FitGridToFields() {
  const int32_t width = fFields->Count();
  if (width == fWidth) return;
  if (fRecordCount == 0) {
    fWidth = width;
    return;
  }
  const int64_t cells = int64_t(fRecordCount) * width;
  if (cells > std::numeric_limits<int32_t>::max())
    throw EArgumentException("Data: " + std::to_string(fRecordCount) + " records of " + std::to_string(width) +
                             " fields exceed the size of one set");
  TGrid values(static_cast<size_t>(cells));
  const int32_t keep = std::min(width, fWidth);
  for (int32_t r = 0; r < fRecordCount; ++r)
    for (int32_t f = 0; f < keep; ++f)
      values[size_t(r) * size_t(width) + size_t(f)] = std::move(fValues[size_t(r) * size_t(fWidth) + size_t(f)]);
  fValues.swap(values);
  fRecordStarts.assign(fRecordStarts.size(), 0);
  fWidth = width;
}

void TData::ResetGrid() {
  fValues.clear();
  fRecordStarts.clear();
  fRecordCount = 0;
  fWidth = fFields->Count();
}

int32_t TData::RecordStart(int32_t record) {
  if (record == 0) return 0;
  int32_t& start = fRecordStarts[static_cast<size_t>(record)];
  if (start == 0) start = record * fWidth;
  return start;
}

void TData::CheckFieldIndex(int32_t field) const {
  if (field < 0 || field >= fWidth) throw EListError("Data field index out of bounds (" + std::to_string(field) + ")");
}

Variant* TData::GetValues() {
  FitGridToFields();
  return fRecordCount > 0 && fWidth > 0 ? fValues.data() : nullptr;
}

Variant TData::GetValue(int32_t record, int32_t field) {
  FitGridToFields();
  if (record < 0 || record >= fRecordCount || field < 0 || field >= fWidth) return {};
  return fValues[static_cast<size_t>(RecordStart(record) + field)];
}

void TData::SetValue(int32_t record, int32_t field, const Variant& value) {
  FitGridToFields();
  if (record >= fRecordCount && fWidth == 0) FieldsNotInitialized();
  CheckFieldIndex(field);
  if (record < 0) throw EListError("Data record index out of bounds (" + std::to_string(record) + ")");
  if (record >= fRecordCount) SetRecordsCount(record + 1);
  fValues[static_cast<size_t>(RecordStart(record) + field)] = value;
}

Variant TData::GetValueByName(int32_t record, const std::string& fieldName) {
  const int32_t f = IndexOfField(fieldName);
  return f < 0 ? Variant() : GetValue(record, f);
}

void TData::SetValueByName(int32_t record, const std::string& fieldName, const Variant& value) {
  for (int32_t f = IndexOfField(fieldName); f >= 0; f = fIndex->Next[static_cast<size_t>(f)]) {
    if (IsFieldNamed(f, fieldName)) SetValue(record, f, value);
  }
}

void TData::SetRecordsCount(int32_t count) {
  if (count == fRecordCount) return;
  if (fFields->Count() == 0) FieldsNotInitialized();
  if (count < 0) throw EArgumentException("Data.RecordsCount can not be negative (" + std::to_string(count) + ")");
  FitGridToFields();
  const int64_t cells = int64_t(count) * fWidth;
  if (cells > std::numeric_limits<int32_t>::max())
    throw EArgumentException("Data: " + std::to_string(count) + " records of " + std::to_string(fWidth) +
                             " fields exceed the size of one set");
  fValues.resize(static_cast<size_t>(cells));
  fRecordStarts.resize(static_cast<size_t>(count));
  fRecordCount = count;
}

int32_t TData::GetFieldsCount() { return fFields->Count(); }
TStringList* TData::GetFields() { return fFields.get(); }
int32_t TData::GetRecordsCount() { return fRecordCount; }
std::string TData::GetSource() { return fSource; }
void TData::SetSource(const std::string& source) { fSource = source; }

int32_t TData::Find(int32_t field, const Variant& value) {
  FitGridToFields();
  if (field < 0 || field >= fWidth) return -1;
  for (int32_t r = 0; r < fRecordCount; ++r)
    if (TVarUtils::IsSame(fValues[size_t(r) * size_t(fWidth) + size_t(field)], value)) return r;
  return -1;
}

int32_t TData::Find(const std::string& fieldName, const Variant& value) {
  const int32_t f = IndexOfField(fieldName);
  return f < 0 ? -1 : Find(f, value);
}

TRef<IData> TData::Append(const TRef<IData>& other) {
  TRef<IData> self(static_cast<IData*>(this));
  if (!other) return self;
  const int32_t n = fRecordCount;
  const int32_t m = other->GetRecordsCount();
  if (int64_t(n) + m > std::numeric_limits<int32_t>::max())
    throw EArgumentException("Data: appending " + std::to_string(m) + " records exceeds the size of one set");
  SetRecordsCount(n + m);
  // Another set of the same width is copied row by row; any other IData value by value.
  auto* data = dynamic_cast<TData*>(other->_obj());
  if (data) data->FitGridToFields();
  if (data && data->fWidth == fWidth) {
    const size_t cells = size_t(m) * size_t(fWidth);
    std::copy(data->fValues.begin(), data->fValues.begin() + static_cast<ptrdiff_t>(cells),
              fValues.begin() + static_cast<ptrdiff_t>(size_t(n) * size_t(fWidth)));
    return self;
  }
  for (int32_t i = 0; i < m; ++i)
    for (int32_t j = 0; j < fWidth; ++j)
      fValues[size_t(n + i) * size_t(fWidth) + size_t(j)] = other->GetValue(i, j);
  return self;
}

// ---------------------------------------------------------------------------------------------
// Writing

void TData::SaveToStream(TStream* stream, TDataSerializationFormat format) {
  if (format == dsfJS) throw Exception("TData.Save(dsfJS) is not supported.");
  if (!stream) throw EArgumentException("TData.Save: no stream given");
  FitGridToFields();
  auto ctx = CreateContext(format, format == dsfJson ? kJSONWriteOptions : kWriteOptions);
  // The binary form writes as it goes: a failure in the middle takes back what was appended.
  const int64_t start = stream->GetPosition();
  const bool appending = start == stream->GetSize();
  // The binary form appends element by element: room for all of it is made once.
  if (auto* memory = dynamic_cast<TMemoryStream*>(stream); memory && format == dsfBinary && appending)
    memory->MutableBytes().reserve(static_cast<size_t>(start) + BinarySizeBound() + fSource.size() * 2 + 4096);
  try {
    ctx->Prepare(*stream, this);
    ctx->SetSignature(TSerializationSignature{"4.0", ClassName()});
    WriteTo(*ctx, format);
    ctx->Write(*stream, this);
  } catch (...) {
    if (appending) {
      try {
        stream->SetSize(start);
        stream->SetPosition(start);
      } catch (...) {
      }
    }
    throw;
  }
}

// At most the bytes the binary form takes for the records: per value the element header, a key of
// up to 7 digits, the type word and the payload (texts at most two bytes per UTF-8 byte).
size_t TData::BinarySizeBound() const {
  size_t bytes = 0;
  for (const Variant& v : fValues) {
    bytes += 1 + 4 + 8 + 2 + 8;
    const uint16_t t = v.Type();  // IsString, without a call per value
    if (VarTypeIsStr(t)) bytes += 4 + 2 * v.RawString().size();
    else if (v.IsArray() && v.ArrayElementType() == varByte) bytes += 8 + v.ArrayBytes().size();
  }
  return bytes + size_t(fRecordCount) * (1 + 4 + 11 + 1);
}

void TData::WriteTo(TSerializationContext& ctx, TDataSerializationFormat format) {
  const bool binary = format == dsfBinary;
  TSerializationElement meta = ctx.WriteBlockBegin(nullptr, "meta", 0, saClass);
  if (binary || !fSource.empty()) ctx.WriteStringElement(meta, "source", fSource, saValue);
  ctx.WriteElement(meta, "fields", TVarUtils::StringsToVariantArray(*fFields), saValue);
  ctx.WriteBlockEnd(meta, "meta");

  // Binary values are keyed by position ("V0", "V1", ...), the text forms by field name.
  const auto width = static_cast<size_t>(fWidth);
  std::vector<std::string> keys(width);
  for (size_t j = 0; j < width; ++j)
    keys[j] = binary ? "V" + std::to_string(j) : std::string(DataElementName(fFields->Get(static_cast<int>(j))));

  TSerializationElement records = ctx.WriteListBegin(nullptr, "records", fRecordCount, saCollection);
  const Variant* cell = fValues.data();
  for (int32_t i = 0; i < fRecordCount; ++i) {
    TSerializationElement r = ctx.WriteListElementBegin(records, "r", i, saCollectionItem);
    for (size_t j = 0; j < width; ++j, ++cell) {
      if (!binary && (cell->IsEmpty() || cell->IsNull())) continue;
      ctx.WriteElement(r, keys[j], *cell, saValue);
    }
    ctx.WriteListElementEnd(r);
  }
  ctx.WriteListEnd(records);
}

// ---------------------------------------------------------------------------------------------
// Reading

void TData::LoadFromStream(TStream* stream, TDataSerializationFormat format) {
  if (format == dsfJS) throw Exception("TData.Load(dsfJS) is not supported.");
  if (!stream) throw EArgumentException("TData.Load: no stream given");
  auto ctx = CreateContext(format, kReadOptions);
  try {
    ctx->Prepare(*stream, this);
    ctx->Read(*stream, this);
    TSerializationSignature signature;
    ctx->GetSignature(signature);  // any version and class is read
    ReadFrom(*ctx, *stream, format);
  } catch (...) {
    RaiseAsOwnError(std::current_exception(), "Data");
  }
}

void TData::ReadFrom(TSerializationContext& ctx, TStream& stream, TDataSerializationFormat format) {
  Variant fieldList;
  bool haveFieldList = false;
  TSerializationChildElementInfo info;
  TSerializationElement first = ctx.GetChildElementInfo(nullptr, 0, info);
  if (first && info.Name == "meta") {
    TSerializationElement meta = ctx.ReadBlockBegin(first);
    if (format == dsfBinary) {
      // By position: the source text, then the field list.
      if (!meta) MalformedBinary("meta");
      std::string source;
      if (ctx.ReadStringElement(meta, 0, source)) fSource = std::move(source);
      haveFieldList = ctx.ReadElement(meta, 1, fieldList) != nullptr;
      if (ctx.ReadBlockEnd(meta)) MalformedBinary("the end of meta");
    } else {
      bool haveSource = false;
      TSerializationChildElementInfo child;
      for (int32_t k = 0; ctx.GetChildElementInfo(meta, k, child); ++k) {
        if (!haveSource && child.Name == "source") {
          std::string source;
          ctx.ReadStringElement(meta, k, source);
          fSource = std::move(source);
          haveSource = true;
        } else if (!haveFieldList && child.Name == "fields") {
          ctx.ReadElement(meta, k, fieldList);
          haveFieldList = true;
        }
      }
      ctx.ReadBlockEnd(meta);
    }
  }

  if (haveFieldList) {
    ResetGrid();  // the field list changes: records of the old shape go
    if (fieldList.IsArray()) TVarUtils::VariantToStrings(fieldList, *fFields);
    else fFields->SetCommaText(V2Str(fieldList));
  }
  if (fFields->Count() == 0) throw Exception("Data.Fields can not be empty. Initialize Fields or send Metadata.");
  ReadRecords(ctx, stream, format);
}

void TData::ReadRecords(TSerializationContext& ctx, TStream& stream, TDataSerializationFormat format) {
  int32_t count = 0;
  TSerializationElement records = ctx.ReadListBegin(nullptr, "records", count);
  ResetGrid();
  if (!records) return;
  if (count < 0)
    throw EMalformedInput("Data: the stream gives a negative number of records (" + std::to_string(count) + ")");
  const int32_t width = fWidth;

  if (format == dsfBinary) {
    // Every record takes at least a header, an element per value and an end byte: a count the
    // rest of the stream cannot hold is refused before the grid is allocated for it.
    const int64_t rest = stream.GetSize() - stream.GetPosition();
    if (int64_t(count) * (6 + 7 * int64_t(width)) > rest)
      throw EMalformedInput("Data: the binary stream is too short for " + std::to_string(count) + " records");
    SetRecordsCount(count);
    Variant* cell = fValues.data();
    for (int32_t i = 0; i < count; ++i) {
      TSerializationElement r = ctx.ReadListElementBegin(records, i);
      if (!r) MalformedBinary("record " + std::to_string(i));
      for (int32_t j = 0; j < width; ++j, ++cell)
        if (!ctx.ReadElement(r, j, *cell)) MalformedBinary("record " + std::to_string(i) + ", value " + std::to_string(j));
      ctx.ReadListElementEnd(records);
    }
    ctx.ReadListEnd(nullptr);
    return;
  }

  SetRecordsCount(count);
  TSerializationChildElementInfo info;
  for (int32_t i = 0; i < count; ++i) {
    TSerializationElement r = ctx.ReadListElementBegin(records, i);
    if (!r) throw EMalformedInput("Data: record " + std::to_string(i) + " is missing from the stream");
    ctx.GetElementInfo(r, info);
    const int32_t children = info.Count;
    Variant* row = fValues.data() + size_t(i) * size_t(width);
    int32_t expected = 0;
    for (int32_t k = 0; k < children; ++k) {
      if (!ctx.GetChildElementInfo(r, k, info)) break;
      // A value of a field the set does not know has no place in the grid: it is passed over.
      const int32_t f = FindElementName(info.Name, expected);
      if (f < 0) continue;
      expected = f + 1;
      Variant& slot = row[f];
      if (!slot.IsEmpty()) slot.Clear();  // a repeated key: read into a fresh value again
      ctx.ReadElement(r, k, slot);
    }
    ctx.ReadListElementEnd(records);
  }
  ctx.ReadListEnd(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Value types

namespace {
// Two hexadecimal digits per byte; a trailing odd digit is ignored and conversion stops at the
// first pair that is no hexadecimal number, the remaining bytes staying 0.
Variant HexTextToBytes(const std::string& text) {
  const size_t n = text.size() / 2;
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    const int hi = HexDigitValue(static_cast<unsigned char>(text[2 * i]));
    const int lo = HexDigitValue(static_cast<unsigned char>(text[2 * i + 1]));
    if (hi < 0 || lo < 0) break;
    bytes[i] = static_cast<char>(hi * 16 + lo);
  }
  return Variant::FromBytes(bytes);
}
}  // namespace

void TData::EnsureValueType(Variant& value, TDataClassField::DataType dataType, bool booleanAsText) {
  const uint16_t t = TDataClassField::DataTypeToVarType(dataType, booleanAsText);
  const uint16_t v = value.Type();
  if (value.IsNull() || value.IsEmpty() || t == varEmpty) return;
  if (t == varDate) {
    if (v == varDate) return;
    if (VarTypeIsNumeric(v)) {
      value = Variant::FromDate(FromJSDate(static_cast<double>(VarToInt64(value))));
    } else if (VarTypeIsStr(v)) {
      TDateTime d;
      if (TryISO8601ToDateTime(value.RawString(), d)) value = Variant::FromDate(d);
      else value.Clear();
    }
    return;
  }
  if (t == (varArray | varByte) && VarTypeIsStr(v)) {
    value = HexTextToBytes(V2Str(value));
    return;
  }
  if (v == t) return;
  if (t == varBoolean && VarTypeIsStr(v)) {
    value = Variant(V2Bool(value, false));
    return;
  }
  value = VarAsType(value, t);
}

}  // namespace kestrova
