// Client.Data.Streams.cpp - records and record lists as streams in the four forms: binary, XML,
// JSON and JSON by script names. The layout follows the result set's stream ("meta" with
// "source" and "fields", then "records" with an "r" per record), so that either reader reads the
// other's streams.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "Client.Data.h"
#include "Common.ClassFields.h"
#include "Common.Data.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

constexpr TSerializationOptions kReadOptions = soPreferText | soIgnoreDefaults | soIgnoreEmptyValues;
constexpr TSerializationOptions kWriteOptions = soPreferText | soIgnoreEmptyValues;
constexpr TSerializationOptions kJSONWriteOptions = kWriteOptions | soPrettyJSON | soSimpleVariant;
//! The longest element name the forms carry whole (the readers cut longer keys).
constexpr size_t kMaxElementName = 255;

bool IsText(TDataSerializationFormat format) { return format != dsfBinary; }

//! The context of a form with exactly the options given (the form is chosen by its class).
std::unique_ptr<TSerializationContext> CreateContext(TDataSerializationFormat format, bool writing) {
  switch (format) {
    case dsfBinary:
      return TSerializationContext::GetClass(soBinary).Create(writing ? kWriteOptions : kReadOptions);
    case dsfXML:
      return TSerializationContext::GetClass(soXML).Create(writing ? kWriteOptions : kReadOptions);
    case dsfJson:
    case dsfJS:
      return TSerializationContext::GetClass(soJSON).Create(writing ? kJSONWriteOptions : kReadOptions);
  }
  throw EArgumentException("Records: unknown serialization format " + std::to_string(static_cast<int>(format)));
}

//! The element name of a field in a text form: the script name for dsfJS (empty: not written),
//! else the field name, escaped for XML as the result set escapes it.
std::string ElementNameOf(const TClassField& field, TDataSerializationFormat format) {
  if (format == dsfJS) return field.GetJavaScriptName();
  if (format == dsfXML) return DataXMLElementName(field.GetName());
  return field.GetName();
}

//! Whether the text forms write a field's value under the filter (the value must have one too).
bool PassesFilter(const TClassField& field, TClassFieldAttributes filter) {
  const TClassFieldAttributes attributes = field.GetAttributesFlags();
  if (!(attributes * filter).IsEmpty()) return true;
  if (attributes.IsEmpty() && filter.Contains(faSystem)) return true;
  return SameText(field.GetName(), "ID");
}

//! Refuses, before anything is written, a name longer than an element name holds: cut, two names
//! could read back as one.
void CheckElementNames(const std::string& owner, TClassFields* fields, TDataSerializationFormat format) {
  if (!fields || !IsText(format)) return;
  for (int32_t i = 0; i < fields->Count(); ++i) {
    const TClassField* field = fields->Get(i);
    const std::string& name = format == dsfJS ? field->GetJavaScriptName() : field->GetName();
    if (name.size() > kMaxElementName)
      throw Exception(owner + ".SaveToStream: the field name \"" + name.substr(0, 32) + "...\" is longer than " +
                      std::to_string(kMaxElementName) + " bytes, the longest element name a stream carries");
  }
}

std::vector<std::string> FieldNames(TClassFields* fields, bool scriptNames) {
  std::vector<std::string> names;
  const int32_t count = fields ? fields->Count() : 0;
  for (int32_t i = 0; i < count; ++i)
    names.push_back(scriptNames ? fields->Get(i)->GetJavaScriptName() : fields->Get(i)->GetName());
  return names;
}

//! The "meta" block: "source" (always in binary, in the text forms when not empty), "fields",
//! and "jsfields" for dsfJS; the names as an array, or as one text joined by "," (records).
void WriteMeta(TSerializationContext& ctx, TClassFields* fields, TDataSerializationFormat format, bool joined) {
  TSerializationElement meta = ctx.WriteBlockBegin(nullptr, "meta", 0, saClass);
  if (format == dsfBinary) ctx.WriteStringElement(meta, "source", "", saValue);
  auto names = [&](const char* key, bool scriptNames) {
    const std::vector<std::string> list = FieldNames(fields, scriptNames);
    if (!joined) {
      ctx.WriteElement(meta, key, TVarUtils::StringArrayToVariantArray(list), saValue);
      return;
    }
    std::string text;
    for (size_t i = 0; i < list.size(); ++i) text += (i ? "," : "") + list[i];
    // A variant, as the list's array is: the binary form reads either only as one.
    ctx.WriteElement(meta, key, Variant(text), saValue);
  };
  names("fields", false);
  if (format == dsfJS) names("jsfields", true);
  ctx.WriteBlockEnd(meta, "meta");
}

//! The values of one record into the element: binary every field as "V<i>", the text forms the
//! values that have one and pass the filter.
void WriteValues(TSerializationContext& ctx, TSerializationElement element, TRecord& record,
                 TDataSerializationFormat format, TClassFieldAttributes filter) {
  TClassFields* fields = record.GetFields();
  const int32_t count = fields ? fields->Count() : 0;
  for (int32_t i = 0; i < count; ++i) {
    const Variant value = record.GetValueByIndex(i);
    if (format == dsfBinary) {
      ctx.WriteElement(element, "V" + std::to_string(i), value, saValue);
      continue;
    }
    const TClassField& field = *fields->Get(i);
    if (!VarHasValue(value) || !PassesFilter(field, filter)) continue;
    const std::string name = ElementNameOf(field, format);
    if (name.empty()) continue;
    ctx.WriteElement(element, name, value, saValue);
  }
}

//! What a reader takes from the head of a stream.
struct TStreamHead {
  std::string Source;
  std::vector<std::string> Fields;  //!< the names "meta" lists; empty without meta
  int32_t Next = 0;                 //!< the root child after the ones read
};

//! Reads and forgets the children of an element up to its end (the binary form must consume
//! them to keep its place; the others index their document).
void SkipChildren(TSerializationContext& ctx, TSerializationElement element, TDataSerializationFormat format) {
  if (format != dsfBinary) return;
  TSerializationChildElementInfo info;
  for (int32_t k = 0; ctx.GetChildElementInfo(element, k, info); ++k) {
    Variant ignored;
    if (ctx.ReadElement(element, k, ignored)) continue;
    TSerializationElement block = ctx.ReadBlockBegin(element);
    if (!block) throw EMalformedInput("Records: an element that is neither a value nor a block");
    SkipChildren(ctx, block, format);
    ctx.ReadBlockEnd(block);
  }
}

std::vector<std::string> NamesOf(const Variant& value) {
  if (value.IsArray()) return TVarUtils::VariantToStringArray(value);
  std::vector<std::string> names = SplitString(V2Str(value), U',');
  return names;
}

//! The "meta" block (when the root's first child is one) and a "Source" block after it.
TStreamHead ReadHead(TSerializationContext& ctx, TDataSerializationFormat format) {
  TStreamHead head;
  TSerializationChildElementInfo info;
  TSerializationElement first = ctx.GetChildElementInfo(nullptr, 0, info);
  if (first && info.Name == "meta") {
    TSerializationElement meta = ctx.ReadBlockBegin(first);
    if (!meta) throw EMalformedInput("Records: \"meta\" is no block");
    Variant fields;
    if (format == dsfBinary) {
      // By position: the source text, then the field list, then whatever follows.
      std::string source;
      if (ctx.ReadStringElement(meta, 0, source)) head.Source = std::move(source);
      if (ctx.ReadElement(meta, 1, fields)) head.Fields = NamesOf(fields);
      SkipChildren(ctx, meta, format);
    } else {
      bool haveSource = false, haveFields = false;
      TSerializationChildElementInfo child;
      for (int32_t k = 0; ctx.GetChildElementInfo(meta, k, child); ++k) {
        if (!haveSource && child.Name == "source") {
          Variant source;
          ctx.ReadElement(meta, k, source);
          head.Source = V2Str(source);
          haveSource = true;
        } else if (!haveFields && child.Name == "fields") {
          ctx.ReadElement(meta, k, fields);
          head.Fields = NamesOf(fields);
          haveFields = true;
        }
      }
    }
    ctx.ReadBlockEnd(meta);
    head.Next = 1;
  }
  TSerializationElement next = ctx.GetChildElementInfo(nullptr, head.Next, info);
  if (next && info.Name == "Source") {
    TSerializationElement block = ctx.ReadBlockBegin(next);
    if (block) {
      SkipChildren(ctx, block, format);
      ctx.ReadBlockEnd(block);
    }
    ++head.Next;
  }
  return head;
}

[[noreturn]] void MetadataMissing() {
  throw Exception("Records.Load() metadata can not be empty. Initialize Fields or send Metadata.");
}

//! Reads the values of one element into a record (see the readers below).
class TValueReader {
 public:
  TValueReader(TSerializationContext& ctx, TDataSerializationFormat format, TClassFields* fields,
               const std::vector<std::string>& listed)
      : fCtx(ctx), fFormat(format), fFields(fields) {
    for (size_t k = 0; k < listed.size(); ++k) {
      fByPosition.push_back(fields ? fields->IndexOfName(listed[k]) : -1);
      if (fAcl < 0 && SameText(listed[k], "ACL")) fAcl = static_cast<int32_t>(k);
    }
  }

  //! Every child of the element: in the text forms by name (script name for dsfJS), in binary by
  //! position in the listed names. Children that name no field are passed over.
  void Read(TSerializationElement element, TRecord& record) {
    TSerializationChildElementInfo info;
    for (int32_t p = 0; fCtx.GetChildElementInfo(element, p, info); ++p) {
      if (fFormat == dsfBinary) {
        ReadBinary(element, p, record);
        continue;
      }
      const int32_t index = FieldOfName(info.Name);
      if (index < 0) continue;
      Variant value;
      fCtx.ReadElement(element, p, value);
      Store(record, index, value);
    }
  }

  //! Consumes a binary element's values without a record (a row the load skips).
  void Skip(TSerializationElement element) { SkipChildren(fCtx, element, fFormat); }

 private:
  void ReadBinary(TSerializationElement element, int32_t p, TRecord& record) {
    if (fByPosition.empty()) throw Exception("TRecord.Load cannot load binary format without meta.");
    Variant value;
    if (!fCtx.ReadElement(element, p, value))
      throw EMalformedInput("Records: value " + std::to_string(p) + " of a record is no value element");
    if (p == fAcl) record.SetAcl(V2AnsiStr(value));
    if (p < static_cast<int32_t>(fByPosition.size()) && fByPosition[static_cast<size_t>(p)] >= 0)
      Store(record, fByPosition[static_cast<size_t>(p)], value);
  }

  int32_t FieldOfName(const std::string& name) const {
    if (!fFields) return -1;
    if (fFormat == dsfJS) return name.empty() ? -1 : fFields->IndexOfJsName(name);
    int32_t index = -1;
    if (fFormat == dsfXML && name.find("_x") != std::string::npos)
      index = fFields->IndexOfName(DataNameOfXMLElement(name));
    return index >= 0 ? index : fFields->IndexOfName(name);
  }

  void Store(TRecord& record, int32_t index, Variant& value) {
    if (index >= record.GetFields()->Count()) return;
    TData::EnsureValueType(value, fFields->Get(index)->GetDataType(), false);
    record.InternalSetValueByIndex(index, value, false);
  }

  TSerializationContext& fCtx;
  TDataSerializationFormat fFormat;
  TClassFields* fFields;
  std::vector<int32_t> fByPosition;
  int32_t fAcl = -1;
};

//! Prepares the context on the stream and reads the document and its signature.
std::unique_ptr<TSerializationContext> OpenForReading(TStream& stream, TDataSerializationFormat format,
                                                      TDummySerialization& dummy) {
  auto ctx = CreateContext(format, false);
  ctx->Prepare(stream, &dummy);
  ctx->Read(stream, &dummy);
  TSerializationSignature signature;
  ctx->GetSignature(signature);  // any version and class is read
  return ctx;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lists

void TRecords::SaveToStream(TStream& stream, TDataSerializationFormat format, bool writeMeta,
                            TClassFieldAttributes filter) {
  TRef<TRecords> self(this);
  CheckElementNames(ClassName(), fFields.get(), format);
  auto ctx = CreateContext(format, true);
  TRef<TDummySerialization> dummy = MakeRef<TDummySerialization>();
  ctx->Prepare(stream, dummy.get());
  ctx->SetSignature(TSerializationSignature{"4.0", ClassName()});
  if (writeMeta || format == dsfBinary) WriteMeta(*ctx, fFields.get(), format, false);
  TSerializationElement list = ctx->WriteListBegin(nullptr, "records", Count(), saList);
  int32_t written = 0;
  const std::vector<TRef<TRecord>> records = fList;
  for (const TRef<TRecord>& record : records) {
    bool save = true;
    OnSavingRecord(written, record.get(), save);
    if (!save) continue;
    TSerializationElement element = ctx->WriteListElementBegin(list, "r", written, saCollectionItem);
    WriteValues(*ctx, element, *record, format, filter);
    ctx->WriteListElementEnd(element);
    ++written;
  }
  ctx->WriteListEnd(list);
  ctx->Write(stream, dummy.get());
}

void TRecords::LoadFromStream(TStream& stream, TDataSerializationFormat format) {
  TRef<TRecords> self(this);
  Clear();
  try {
    TRef<TDummySerialization> dummy = MakeRef<TDummySerialization>();
    auto ctx = OpenForReading(stream, format, *dummy);
    const TStreamHead head = ReadHead(*ctx, format);
    if (head.Fields.empty() && format == dsfBinary) MetadataMissing();
    TValueReader values(*ctx, format, fFields.get(), head.Fields);
    int32_t count = 0;
    TSerializationElement list = ctx->ReadListBegin(nullptr, "records", count);
    if (list) {
      for (int32_t j = 0; count < 0 || j < count; ++j) {
        TSerializationElement element = ctx->ReadListElementBegin(list, j);
        if (!element) break;
        bool load = true;
        OnLoadingRecord(head.Source, j, load);
        TRef<TRecord> record;
        if (load) {
          record = CreateRecord();
          if (!record) throw Exception(ClassName() + ".CreateRecord gave no record");
          record->InitDefaultValues();
          values.Read(element, *record);
        } else {
          values.Skip(element);  // read and forgotten, so that the binary form keeps its place
        }
        ctx->ReadListElementEnd(list);
        if (!record) continue;
        fList.push_back(record);
        record->SetRecords(this);
        record->CalcFieldsSafe();
        OnLoadedRecord(head.Source, j, record.get());
      }
      ctx->ReadListEnd(nullptr);
    }
    fDataFetched = true;
  } catch (...) {
    DropAll();
    fDataFetched = false;
    RaiseAsOwnError(std::current_exception(), "Records");
  }
}

// ---------------------------------------------------------------------------------------------
// Records

void TRecord::SaveToStream(TStream& stream, TDataSerializationFormat format, bool writeMeta,
                           TClassFieldAttributes filter) {
  TRef<TRecord> self(this);
  CheckElementNames(ClassName(), fFields.get(), format);
  auto ctx = CreateContext(format, true);
  TRef<TDummySerialization> dummy = MakeRef<TDummySerialization>();
  ctx->Prepare(stream, dummy.get());
  ctx->SetSignature(TSerializationSignature{"4.0", ClassName()});
  if (writeMeta || format == dsfBinary) WriteMeta(*ctx, fFields.get(), format, true);
  const bool intoRoot = (format == dsfJson || format == dsfJS) && !writeMeta;
  TSerializationElement container =
      intoRoot ? nullptr : ctx->WriteBlockBegin(nullptr, "record", fFields ? fFields->Count() : 0, saCollection);
  WriteValues(*ctx, container, *this, format, filter);
  if (!intoRoot) ctx->WriteBlockEnd(container, "record");
  ctx->Write(stream, dummy.get());
}

void TRecord::LoadFromStream(TStream& stream, TDataSerializationFormat format) {
  TRef<TRecord> self(this);
  Clear();
  InitDefaultValues();
  try {
    TRef<TDummySerialization> dummy = MakeRef<TDummySerialization>();
    auto ctx = OpenForReading(stream, format, *dummy);
    const TStreamHead head = ReadHead(*ctx, format);
    if (head.Fields.empty() && format == dsfBinary) MetadataMissing();
    // The values are in the root child after the head; a stream without meta holds them in the
    // root, unless they stand in a "record" block (an XML record written without meta).
    TSerializationChildElementInfo info;
    TSerializationElement next = ctx->GetChildElementInfo(nullptr, head.Next, info);
    TSerializationElement container = nullptr;
    if (next && (!head.Fields.empty() || (info.Name == "record" && info.Count > 0))) {
      container = ctx->ReadBlockBegin(next);
      if (!container) throw EMalformedInput("Records: the values of the record are no block");
    }
    if (container || head.Fields.empty()) TValueReader(*ctx, format, fFields.get(), head.Fields).Read(container, *this);
    if (container) ctx->ReadBlockEnd(container);
    CalcFieldsSafe();
  } catch (...) {
    Clear();
    InitDefaultValues();
    RaiseAsOwnError(std::current_exception(), "Records");
  }
}

}  // namespace kestrova
