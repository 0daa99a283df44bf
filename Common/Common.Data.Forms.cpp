// Common.Data.Forms.cpp - TData's three stream forms: the records of the binary form and of
// canonical JSON text read and written straight from and into the grid, field names as XML
// element names, and the value types a text form loses.
#include "Common.Data.h"

#include <rapidjson/reader.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <typeinfo>
#include <vector>

#include "Common.Internal.Binary.h"
#include "Common.Internal.DataGrid.h"
#include "Common.Internal.JSON.h"
#include "Common.Internal.Text.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Serialization.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

constexpr TSerializationOptions kReadOptions = soPreferText | soIgnoreDefaults | soIgnoreEmptyValues;  // 7
constexpr TSerializationOptions kWriteOptions = kReadOptions;                                            // 7
constexpr TSerializationOptions kJSONWriteOptions = kReadOptions | soSimpleVariant;                      // 263
// The options of an object behind an interface value in the binary form (its own document).
constexpr TSerializationOptions kNestedBinaryOptions = kWriteOptions | soBinary;

[[noreturn]] void MalformedBinary(const std::string& where, int64_t offset = -1) {
  throw EMalformedInput("Data: the binary stream is malformed or truncated at " + where +
                            (offset >= 0 ? " (byte " + std::to_string(offset) + ")" : std::string()),
                        offset);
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

// A plain memory stream: its bytes are the stream (a derived class may read otherwise).
TMemoryStream* PlainMemory(TStream& stream) {
  const std::type_info& type = typeid(stream);
  return type == typeid(TMemoryStream) || type == typeid(TStringStream) ? static_cast<TMemoryStream*>(&stream)
                                                                       : nullptr;
}

}  // namespace

namespace {
// A grid built aside and taken over by a set only once complete.
using TGridPtr = std::unique_ptr<TData::TGrid>;
TGridPtr NewGrid() { return std::make_unique<TData::TGrid>(); }
}  // namespace

// Field names as XML element names. Column labels come from SQL ("count(*)", "105", "`mount"),
// and most of them are no XML name. Such a name is written with every character a name cannot
// hold where it stands as "_x", its UTF-16 code unit in four hexadecimal digits and "_", and a
// "_" that would read as the start of such an escape as "_x005F_"; the empty name is "_x_". A
// name that is an XML name and holds no such "_" is written as it is.

namespace {

constexpr std::string_view kEmptyNameElement = "_x_";

// XML 1.0 (fifth edition): the characters a name begins with, and the further ones it holds.
bool IsXMLNameStartChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsXMLNameChar(char32_t c) {
  return IsXMLNameStartChar(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// The code unit of the escape "_xHHHH_" at text[at], or -1.
int32_t EscapeAt(std::string_view text, size_t at) {
  if (at + 7 > text.size() || text[at] != '_' || text[at + 1] != 'x' || text[at + 6] != '_') return -1;
  int32_t unit = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    const int digit = HexDigitValue(static_cast<unsigned char>(text[k]));
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

void AppendEscape(std::string& out, uint32_t unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "_x";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
  out += '_';
}

// A character of a name that no escape is needed for where it stands.
bool StaysAsItIs(std::string_view name, size_t at, size_t next, char32_t c) {
  if (c == kReplacementChar && name.substr(at, next - at) != "\xEF\xBF\xBD") return false;  // no UTF-8
  if (c == '_' && (EscapeAt(name, at) >= 0 || (at == 0 && name == kEmptyNameElement))) return false;
  return at == 0 ? IsXMLNameStartChar(c) : IsXMLNameChar(c);
}

// The element name of an element name of a field (DataElementName).
std::string XMLElementName(std::string_view name) {
  if (name.empty()) return std::string(kEmptyNameElement);
  std::string out;
  for (size_t at = 0, next = 0; at < name.size(); at = next) {
    const char32_t c = NextCodePoint(name, next);
    if (StaysAsItIs(name, at, next, c)) {
      out.append(name.substr(at, next - at));
    } else if (c >= 0x10000) {
      AppendEscape(out, 0xD800 + ((c - 0x10000) >> 10));
      AppendEscape(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      AppendEscape(out, c);
    }
  }
  return out;
}

// The field's element name that an XML element name stands for.
std::string FieldNameOfXMLElement(std::string_view element) {
  if (element == kEmptyNameElement) return {};
  std::string out;
  for (size_t at = 0; at < element.size();) {
    int32_t unit = EscapeAt(element, at);
    if (unit < 0) {
      out += element[at++];
      continue;
    }
    at += 7;
    char32_t c = static_cast<char32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int32_t low = EscapeAt(element, at);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        at += 7;
      }
    }
    AppendUtf8(out, c >= 0xD800 && c <= 0xDFFF ? kReplacementChar : c);
  }
  return out;
}

}  // namespace

std::string DataXMLElementName(std::string_view name) { return XMLElementName(name); }

std::string DataNameOfXMLElement(std::string_view element) { return FieldNameOfXMLElement(element); }

// Writing

namespace {
size_t DecimalDigits(size_t n) {
  size_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

// The bytes of a packed cell's payload in the binary form (texts at most two bytes per UTF-8
// byte, exactly so for ASCII).
size_t CellPayloadBound(const TCell& c) {
  if (c.How() == cfFixed) {
    switch (c.Type) {
      case varEmpty:
      case varNull: return 0;
      case varSmallint:
      case varInteger:
      case varShortInt:
      case varByte:
      case varWord:
      case varBoolean: return 4;
      default: return 8;
    }
  }
  const size_t length = c.How() == cfInline ? c.InlineLength() : c.Length();
  if (c.Type == kByteArray) return 2 + 4 + length;
  return 4 + (c.Type == varString ? length : 2 * length);
}

// The bytes the binary form takes for the records, closely: room is made for them at once, and
// much more than they need would be fresh memory rather than what the heap has at hand.
size_t BinarySizeBound(const TData::TGrid& g, int32_t records, int32_t width) {
  size_t bytes = 0;
  for (int32_t i = 0; i < records; ++i) bytes += 1 + 4 + 1 + DecimalDigits(size_t(i)) + 1;
  size_t heads = 0;
  for (int32_t j = 0; j < width; ++j) heads += 1 + 4 + 1 + DecimalDigits(size_t(j)) + 2;
  bytes += heads * size_t(records);
  if (g.Viewing) {
    for (const Variant& v : g.View) {
      bytes += 8;
      if (VarTypeIsStr(v.Type())) bytes += 4 + 2 * v.RawString().size();
      else if (v.IsArray() && v.ArrayElementType() == varByte) bytes += 6 + v.ArrayBytes().size();
    }
    return bytes;
  }
  for (size_t i = 0; i < g.Cells.size(); ++i) bytes += CellPayloadBound(g.Cells[i]);
  return bytes;
}
}  // namespace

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
    memory->MutableBytes().reserve(static_cast<size_t>(start) + BinarySizeBound(*fGrid, fRecordCount, fWidth) +
                                   fSource.size() * 2 + size_t(fWidth) * 64 + 4096);
  try {
    ctx->Prepare(*stream, this);
    ctx->SetSignature(TSerializationSignature{"4.0", ClassName()});
    WriteTo(*ctx, *stream, format);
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

namespace {
// The text forms write a packed cell by the element operation that gives the text its variant
// would give in the simple variant form.
void WriteTextCell(TSerializationContext& ctx, TSerializationElement r, std::string_view key, const TData::TGrid& g,
                   const TCell& c) {
  switch (c.How()) {
    case cfInline:
    case cfBlock: {
      const std::string_view text = g.TextOf(c);
      if (c.Type == kByteArray) ctx.WriteBufferElement(r, key, text.data(), static_cast<int64_t>(text.size()), saValue);
      else ctx.WriteStringElement(r, key, text, saValue);
      return;
    }
    case cfBoxed: ctx.WriteElement(r, key, g.Boxes[c.Word()], saValue); return;
    case cfFixed: break;
  }
  switch (c.Type) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varInt64: ctx.WriteElement(r, key, static_cast<int64_t>(c.Word()), saValue); return;
    case varByte:
    case varWord:
    case varUInt32:
    case varUInt64: ctx.WriteElement(r, key, c.Word(), saValue); return;
    case varBoolean: ctx.WriteElement(r, key, c.Word() != 0, saValue); return;
    case varSingle:
    case varDouble: ctx.WriteElement(r, key, c.Double(), saValue); return;
    case varCurrency:
      ctx.WriteElement(r, key, TCurrency{static_cast<int64_t>(c.Word())}.ToDouble(), saValue);
      return;
    case varDate:
      // The empty dates are null, as a date variant is written.
      if (c.Double() != 0 && c.Double() != kEmptyDate) {
        ctx.WriteDateTimeElement(r, key, c.Double(), saValue);
        return;
      }
      break;
    default: break;
  }
  ctx.WriteElement(r, key, g.Value(c), saValue);
}
}  // namespace

void TData::WriteTo(TSerializationContext& ctx, TStream& stream, TDataSerializationFormat format) {
  const bool binary = format == dsfBinary;
  TSerializationElement meta = ctx.WriteBlockBegin(nullptr, "meta", 0, saClass);
  if (binary || !fSource.empty()) ctx.WriteStringElement(meta, "source", fSource, saValue);
  ctx.WriteElement(meta, "fields", TVarUtils::StringsToVariantArray(*fFields), saValue);
  ctx.WriteBlockEnd(meta, "meta");

  TSerializationElement records = ctx.WriteListBegin(nullptr, "records", fRecordCount, saCollection);
  if (binary) {
    WriteBinaryRecords(stream);
    ctx.WriteListEnd(records);
    return;
  }
  // The text forms key values by field name and leave null and unassigned ones out. JSON writes
  // the packed cells themselves (its simple variant form is their element form); XML, whose
  // values carry their variant type, writes variants.
  const auto width = static_cast<size_t>(fWidth);
  std::vector<std::string> keys(width);
  for (size_t j = 0; j < width; ++j) {
    const std::string_view name = DataElementName(fFields->Get(static_cast<int>(j)));
    keys[j] = format == dsfXML ? XMLElementName(name) : std::string(name);
  }
  const TGrid& g = *fGrid;
  const bool cells = format == dsfJson && !g.Viewing && (ctx.Options() & soSimpleVariant);
  for (int32_t i = 0; i < fRecordCount; ++i) {
    TSerializationElement r = ctx.WriteListElementBegin(records, "r", i, saCollectionItem);
    for (size_t j = 0; j < width; ++j) {
      const size_t at = size_t(i) * width + j;
      if (g.Viewing) {
        const Variant& v = g.View[at];
        if (!v.IsEmpty() && !v.IsNull()) ctx.WriteElement(r, keys[j], v, saValue);
        continue;
      }
      const TCell& c = g.Cells[at];
      if (c.How() == cfFixed && (c.Type == varEmpty || c.Type == varNull)) continue;
      if (c.How() == cfBoxed && (g.Boxes[c.Word()].IsEmpty() || g.Boxes[c.Word()].IsNull())) continue;
      if (cells) WriteTextCell(ctx, r, keys[j], g, c);
      else ctx.WriteElement(r, keys[j], g.Value(c), saValue);
    }
    ctx.WriteListElementEnd(r);
  }
  ctx.WriteListEnd(records);
}

namespace {
using internal::Put;
using internal::TOut;

// The head of each value's element ("V" and its field number), kept in a cell of 16 bytes that is
// copied whole and counted by its length.
struct TValueHead {
  char Bytes[16];
  size_t Length;
};

// The element of a packed cell in the binary form, as the form writes the variant it holds: the
// head, the type word and the payload.
void PutCell(TOut& out, const TValueHead& head, const TData::TGrid& g, const TCell& c) {
  constexpr size_t kFixedRoom = 16 + 2 + 8;
  char* p = out.Room(kFixedRoom);
  std::memcpy(p, head.Bytes, sizeof head.Bytes);
  p += head.Length;
  std::memcpy(p, &c.Type, sizeof c.Type);
  p += sizeof c.Type;
  size_t payload = 0;
  if (c.How() == cfFixed) {
    const uint64_t w = c.Word();
    switch (c.Type) {
      case varEmpty:
      case varNull: break;
      case varSmallint:
      case varInteger:
      case varShortInt:
      case varByte:
      case varWord: {
        const auto v = static_cast<int32_t>(w);
        std::memcpy(p, &v, sizeof v);
        payload = sizeof v;
        break;
      }
      case varBoolean: {
        const int32_t v = w ? -1 : 0;
        std::memcpy(p, &v, sizeof v);
        payload = sizeof v;
        break;
      }
      case varUInt32:
      case varInt64:
      case varUInt64:
      case varSingle:
      case varDouble:
      case varDate:  // the word holds the double's bits
        std::memcpy(p, &w, sizeof w);
        payload = sizeof w;
        break;
      case varCurrency: {
        const double d = TCurrency{static_cast<int64_t>(w)}.ToDouble();
        std::memcpy(p, &d, sizeof d);
        payload = sizeof d;
        break;
      }
      default: out.Unroom(kFixedRoom); SerializationUnsupportedVariant();
    }
    out.Unroom(kFixedRoom - head.Length - sizeof c.Type - payload);
    return;
  }
  out.Unroom(kFixedRoom - head.Length - sizeof c.Type);
  const std::string_view text = g.TextOf(c);
  if (c.Type == kByteArray) {
    Put<uint16_t>(out, varByte);
    Put<int32_t>(out, internal::CountOf(text.size()));
    out += text;
  } else if (c.Type == varString) {
    internal::PutShortString(out, text);
  } else {
    internal::PutUtf16(out, text);
  }
}
}  // namespace

// The records straight from the grid, in the layout the binary context gives them (a block per
// record named "r" and its number, a value element per field named "V" and its number): onto the
// bytes of a memory stream that is appended to, else through a buffer of a size the caches hold.
void TData::WriteBinaryRecords(TStream& stream) {
  constexpr size_t kChunk = 1 << 20;
  TMemoryStream* memory = PlainMemory(stream);
  if (memory && memory->Position() != memory->GetSize()) memory = nullptr;
  std::string chunk;
  TOut out = memory ? TOut(memory->MutableBytes(), memory->Bytes().size(), 64 * 1024) : TOut(chunk);
  auto flush = [&] {
    if (memory) return;
    if (out.size()) stream.WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
    out.Clear();
  };
  const auto width = static_cast<size_t>(fWidth);
  std::vector<std::string> keys(width);
  std::vector<TValueHead> heads(width);
  for (size_t j = 0; j < width; ++j) {
    keys[j] = "V" + std::to_string(j);
    std::string bytes;
    TOut head(bytes);
    internal::PutHead(head, etElement, keys[j]);
    if (head.size() > sizeof heads[j].Bytes) throw Exception("Data: too many fields for the binary form");
    std::memset(heads[j].Bytes, 0, sizeof heads[j].Bytes);
    std::memcpy(heads[j].Bytes, head.data(), head.size());
    heads[j].Length = head.size();
  }
  const TGrid& g = *fGrid;
  char name[16] = "r";
  for (int32_t i = 0; i < fRecordCount; ++i) {
    const size_t digits = static_cast<size_t>(std::to_chars(name + 1, name + sizeof name, i).ptr - name);
    internal::PutHead(out, etBlockStart, std::string_view(name, digits));
    const size_t row = size_t(i) * width;
    for (size_t j = 0; j < width; ++j) {
      if (g.Viewing) {
        internal::PutVariantElement(out, keys[j], g.View[row + j], kNestedBinaryOptions, 0);
        continue;
      }
      const TCell& c = g.Cells[row + j];
      if (c.How() == cfBoxed) internal::PutVariantElement(out, keys[j], g.Boxes[c.Word()], kNestedBinaryOptions, 0);
      else PutCell(out, heads[j], g, c);
    }
    out += static_cast<char>(etBlockEnd);
    if (out.size() >= kChunk) flush();
  }
  flush();
  if (memory) {
    out.Finish();
    memory->MoveTo(memory->GetSize());
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

void TData::LoadFromStream(TStream* stream, TDataSerializationFormat format) {
  if (format == dsfJS) throw Exception("TData.Load(dsfJS) is not supported.");
  if (!stream) throw EArgumentException("TData.Load: no stream given");
  // Read into a set of its own, which starts with this one's field list and Source (a stream
  // without them keeps them): a load that fails leaves this set as it was.
  TRef<TData> read = MakeRef<TData>();
  read->fFields->Assign(*fFields);
  read->fSource = fSource;
  read->ReadStream(*stream, format);
  fGrid = std::move(read->fGrid);
  fRecordCount = read->fRecordCount;
  fWidth = read->fWidth;
  fSource = std::move(read->fSource);
  fFields->Assign(*read->fFields);
}

void TData::ReadStream(TStream& stream, TDataSerializationFormat format) {
  try {
    if (format == dsfJson && TryReadJSON(stream)) return;
    // The binary records are read from the bytes themselves: another stream is read into memory.
    TMemoryStream* memory = format == dsfBinary ? PlainMemory(stream) : nullptr;
    std::unique_ptr<TMemoryStream> copy;
    const int64_t start = stream.GetPosition();
    if (format == dsfBinary && !memory) {
      copy = std::make_unique<TMemoryStream>(stream.ReadRest());
      memory = copy.get();
    }
    TStream& source = memory ? *memory : stream;
    auto ctx = CreateContext(format, kReadOptions);
    struct TConsumed {  // the other stream ends up past what was read, also after an error
      TStream* Stream;
      TMemoryStream* Copy;
      int64_t Start;
      ~TConsumed() {
        if (Copy) Stream->SetPosition(Start + Copy->GetPosition());
      }
    } consumed{&stream, copy.get(), start};
    ctx->Prepare(source, this);
    ctx->Read(source, this);
    TSerializationSignature signature;
    ctx->GetSignature(signature);  // any version and class is read
    ReadFrom(*ctx, source, format);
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
  if (fFields->Count() == 0) throw EMalformedInput("Data.Fields can not be empty. Initialize Fields or send Metadata.");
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
    ReadBinaryRecords(ctx, static_cast<TMemoryStream&>(stream), count);
    ctx.ReadListEnd(nullptr);
    return;
  }

  SetRecordsCount(count);
  TGrid& g = *fGrid;
  TSerializationChildElementInfo info;
  Variant value;
  for (int32_t i = 0; i < count; ++i) {
    TSerializationElement r = ctx.ReadListElementBegin(records, i);
    if (!r) throw EMalformedInput("Data: record " + std::to_string(i) + " is missing from the stream");
    ctx.GetElementInfo(r, info);
    const int32_t children = info.Count;
    TCell* row = g.Cells.data() + size_t(i) * size_t(width);
    int32_t expected = 0;
    for (int32_t k = 0; k < children; ++k) {
      if (!ctx.GetChildElementInfo(r, k, info)) break;
      // A value of a field the set does not know has no place in the grid: it is passed over.
      const bool escaped = format == dsfXML && info.Name.find("_x") != std::string::npos;
      int32_t f = FindElementName(escaped ? FieldNameOfXMLElement(info.Name) : info.Name, expected);
      // A name that reads as escaped but names no field as such was written as it stands (by a
      // writer that did not escape names).
      if (f < 0 && escaped) f = FindElementName(info.Name, expected);
      if (f < 0) continue;
      expected = f + 1;
      value.Clear();  // a repeated key: read into a fresh value again
      ctx.ReadElement(r, k, value);
      g.Set(row[f], value);
    }
    ctx.ReadListElementEnd(records);
  }
  ctx.ReadListEnd(nullptr);
}

namespace {
// Reads the records of the binary form from a memory stream's bytes into cells, checking every
// count against the bytes that remain. Values it does not decode itself (arrays other than byte
// arrays, objects, unknown types) it leaves to the context, which reads from the same position.
class TBinaryRecordReader {
public:
  TBinaryRecordReader(TSerializationContext& ctx, TMemoryStream& stream, TData::TGrid& grid)
      : fCtx(ctx), fStream(stream), fBytes(stream.Bytes()), fAt(static_cast<size_t>(stream.Position())), fGrid(grid) {}

  void Read(int32_t count, int32_t width) {
    for (int32_t i = 0; i < count; ++i) {
      fRecord = i;
      fValue = -1;
      if (Left() < 5 || Byte(fAt) != etBlockStart) Fail();
      ++fAt;
      SkipName();
      TCell* row = fGrid.Cells.data() + size_t(i) * size_t(width);
      for (int32_t j = 0; j < width; ++j) {
        fValue = j;
        ReadValue(row[j], j);
      }
      fValue = -1;
      if (Left() < 1 || Byte(fAt) != etBlockEnd) Fail();
      ++fAt;
    }
    fStream.MoveTo(static_cast<int64_t>(fAt));
  }

private:
  size_t Left() const { return fBytes.size() - fAt; }
  uint8_t Byte(size_t at) const { return static_cast<uint8_t>(fBytes[at]); }
  template <class T>
  T Take() {
    if (Left() < sizeof(T)) Fail();
    T v;
    std::memcpy(&v, fBytes.data() + fAt, sizeof v);
    fAt += sizeof v;
    return v;
  }
  // A count of units of that size, checked against the bytes that remain.
  size_t Count(size_t unit) {
    const int32_t n = Take<int32_t>();
    if (n < 0 || static_cast<uint64_t>(n) * unit > Left()) Fail();
    return static_cast<size_t>(n);
  }
  void SkipName() { fAt += Count(1); }
  [[noreturn]] void Fail() const {
    std::string where = "record " + std::to_string(fRecord);
    if (fValue >= 0) where += ", value " + std::to_string(fValue);
    MalformedBinary(where, static_cast<int64_t>(fAt));
  }

  void ReadValue(TCell& c, int32_t j) {
    const size_t start = fAt;
    if (Left() < 1 || Byte(fAt) != etElement) Fail();
    ++fAt;
    SkipName();
    const uint16_t type = Take<uint16_t>();
    switch (type) {
      case varEmpty: return;
      case varNull: return c.Fixed(varNull, 0);
      case varSmallint: return c.Fixed(type, static_cast<uint64_t>(int64_t(static_cast<int16_t>(Take<int32_t>()))));
      case varInteger: return c.Fixed(type, static_cast<uint64_t>(int64_t(Take<int32_t>())));
      case varShortInt: return c.Fixed(type, static_cast<uint64_t>(int64_t(static_cast<int8_t>(Take<int32_t>()))));
      case varByte: return c.Fixed(type, static_cast<uint8_t>(Take<int32_t>()));
      case varWord: return c.Fixed(type, static_cast<uint16_t>(Take<int32_t>()));
      case varBoolean: return c.Fixed(type, Take<int32_t>() != 0 ? 1 : 0);
      // The form keeps single and currency values as doubles, 32-bit unsigned ones as 64-bit.
      case varSingle:
      case varDouble:
      case varCurrency: return c.FixedDouble(varDouble, Take<double>());
      case varDate: return c.FixedDouble(varDate, Take<double>());
      case varUInt32:
      case varInt64: return c.Fixed(varInt64, static_cast<uint64_t>(Take<int64_t>()));
      case varUInt64: return c.Fixed(varUInt64, Take<uint64_t>());
      case varOleStr:
      case varUString: return Utf16(c, type);
      case varString: {
        const size_t n = Count(1);
        fGrid.SetText(c, varString, fBytes.substr(fAt, n));
        fAt += n;
        return;
      }
      case kByteArray: {
        if (Take<uint16_t>() != varByte) break;  // the context says what is wrong
        const size_t n = Count(1);
        fGrid.SetText(c, kByteArray, fBytes.substr(fAt, n));
        fAt += n;
        return;
      }
      default: break;
    }
    // Left to the context, from the element's start.
    fStream.MoveTo(static_cast<int64_t>(start));
    Variant v;
    if (!fCtx.ReadElement(nullptr, j, v)) Fail();
    fGrid.Set(c, v);
    fAt = static_cast<size_t>(fStream.Position());
  }

  // UTF-16 units as UTF-8 text: plain ASCII (the usual text) straight into the cell.
  void Utf16(TCell& c, uint16_t type) {
    const size_t n = Count(2);
    const auto* units = reinterpret_cast<const unsigned char*>(fBytes.data() + fAt);
    unsigned char high = 0;  // any bit of a unit above 0x7F; no early exit, for the vectorizer
    for (size_t i = 0; i < n; ++i) high |= static_cast<unsigned char>((units[2 * i] & 0x80) | units[2 * i + 1]);
    if (!high) {
      char* text = fGrid.TextRoom(c, type, n);
      for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>(units[2 * i]);
    } else {
      fGrid.SetText(c, type, internal::Utf16BytesToUtf8(fBytes.substr(fAt, 2 * n)));
    }
    fAt += 2 * n;
  }

  TSerializationContext& fCtx;
  TMemoryStream& fStream;
  std::string_view fBytes;
  size_t fAt;
  TData::TGrid& fGrid;
  int32_t fRecord = 0;
  int32_t fValue = -1;
};
}  // namespace

void TData::ReadBinaryRecords(TSerializationContext& ctx, TMemoryStream& stream, int32_t count) {
  SetRecordsCount(count);
  TGrid& g = *fGrid;
  // Texts take at most half the bytes that remain (a unit of two bytes per ASCII character).
  g.Block.Reserve(static_cast<size_t>(stream.GetSize() - stream.Position()) / 4);
  TBinaryRecordReader(ctx, stream, g).Read(count, fWidth);
  g.Block.ShrinkToFit();
}

// ---------------------------------------------------------------------------------------------
// JSON straight into the grid

namespace {
// Reads the JSON form as the set writes it - {"meta":{"source":...,"fields":[...]},"records":[{...},
// ...]} with plain values - from the parser's events into a grid of its own. Anything else (other
// members, nested values, a text that does not parse) stops it, and the set reads the text the
// general way, which gives the same result or the error the text deserves.
class TJSONRecordReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TJSONRecordReader> {
public:
  TJSONRecordReader() : fGrid(NewGrid()) {}

  bool Null() { return Scalar(TKind::Null, {}); }
  bool Bool(bool b) { return Scalar(b ? TKind::True : TKind::False, {}); }
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) { return Scalar(TKind::Number, {s, len}); }
  bool String(const char* s, rapidjson::SizeType len, bool) { return Scalar(TKind::String, {s, len}); }
  // Keys stay in the text parsed in place until the parse ends.
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    fKey = std::string_view(s, len);
    return true;
  }
  bool StartObject() {
    switch (fState) {
      case TState::Start: fState = TState::Top; return true;
      case TState::Top:
        if (fMembers++ != 0 || fKey != "meta") return false;
        fState = TState::Meta;
        return true;
      case TState::Records: return Record();
      default: return false;
    }
  }
  bool EndObject(rapidjson::SizeType) {
    switch (fState) {
      case TState::Meta: fState = TState::Top; return FieldsKnown();
      case TState::Record: fState = TState::Records; return true;
      case TState::Top: fState = TState::Done; return true;
      default: return false;
    }
  }
  bool StartArray() {
    if (fState == TState::Meta && !fHaveFields && fKey == "fields") {
      fState = TState::Fields;
      return true;
    }
    if (fState == TState::Top && !fHaveRecords && fKey == "records" && fFieldsKnown) {
      ++fMembers;
      fHaveRecords = true;
      fState = TState::Records;
      return true;
    }
    return false;
  }
  bool EndArray(rapidjson::SizeType) {
    if (fState == TState::Fields) {
      fHaveFields = true;
      fState = TState::Meta;
      return true;
    }
    if (fState == TState::Records) {
      fState = TState::Top;
      return true;
    }
    return false;
  }

  bool Complete() const { return fState == TState::Done && fHaveRecords; }
  TGridPtr TakeGrid() {
    fGrid->Cells.ShrinkToFit();
    fGrid->Block.ShrinkToFit();
    return std::move(fGrid);
  }
  int32_t Records() const { return fRecords; }
  bool HaveSource() const { return fHaveSource; }
  std::string& Source() { return fSource; }
  TStringList& Fields() { return fFields; }

private:
  enum class TState { Start, Top, Meta, Fields, Records, Record, Done };
  enum class TKind { Null, False, True, Number, String };

  bool Scalar(TKind kind, std::string_view text) {
    switch (fState) {
      case TState::Meta:
        // The first "source" as the general reader reads it as text; other members are passed over.
        if (fKey == "source" && !fHaveSource) {
          fSource.assign(kind == TKind::True ? std::string_view("true") : kind == TKind::False ? std::string_view("false") : text);
          fHaveSource = true;
          return true;
        }
        return fKey != "fields" || fHaveFields ? true : false;  // a field list as text: the general way
      case TState::Fields:
        if (kind != TKind::String) return false;
        fFields.Add(std::string(text));
        return true;
      case TState::Top:
        // Plain members beside meta and records are passed over, as the general reader does.
        ++fMembers;
        return fKey != "records";
      case TState::Record: return Value(kind, text);
      default: return false;
    }
  }

  // The field list is complete: records can be placed.
  bool FieldsKnown() {
    if (!fHaveFields || fFields.Count() == 0) return false;
    fIndex.Build(fFields);
    fWidth = static_cast<size_t>(fFields.Count());
    fFieldsKnown = true;
    return true;
  }

  bool Record() {
    if (int64_t(fRecords + 1) * int64_t(fWidth) > std::numeric_limits<int32_t>::max()) return false;
    ++fRecords;
    fGrid->Cells.Resize(size_t(fRecords) * fWidth);
    fExpected = 0;
    fState = TState::Record;
    return true;
  }

  bool Value(TKind kind, std::string_view text) {
    // The key cut to 255 bytes, as the general reader names an element.
    const int32_t f = fIndex.FindElement(fKey.substr(0, kMaxElementName), fExpected);
    if (f < 0) return true;  // a field the set does not know: passed over
    fExpected = f + 1;
    TCell& c = fGrid->Cells[size_t(fRecords - 1) * fWidth + size_t(f)];
    switch (kind) {
      case TKind::Null:
        if (c.Type || c.Form) fGrid->Release(c);
        c.Fixed(varNull, 0);
        return true;
      case TKind::False:
      case TKind::True:
        if (c.Type || c.Form) fGrid->Release(c);
        c.Fixed(varBoolean, kind == TKind::True ? 1 : 0);
        return true;
      case TKind::Number: fGrid->Set(c, internal::JSONNumberVariant(text)); return true;
      case TKind::String: fGrid->SetText(c, varUString, text); return true;
    }
    return false;
  }

  TGridPtr fGrid;
  TState fState = TState::Start;
  std::string_view fKey;
  int32_t fMembers = 0;  // of the top-level object
  bool fHaveSource = false, fHaveFields = false, fFieldsKnown = false, fHaveRecords = false;
  std::string fSource;
  TStringList fFields;
  TData::TFieldIndex fIndex;
  size_t fWidth = 0;
  int32_t fRecords = 0;
  int32_t fExpected = 0;
};
}  // namespace

// The JSON text read straight into a new grid when it has the set's own shape; false (the set
// untouched) when it has another, which the general reader then reads.
bool TData::TryReadJSON(TStream& stream) {
  // A memory stream is read from its start, as the general reader does.
  TMemoryStream* memory = PlainMemory(stream);
  if (!memory) return false;
  const std::string_view text = memory->Bytes();
  if (static_cast<int64_t>(text.size()) > kMaxDocumentSize) return false;
  const size_t start = internal::JSONTextStart(text);
  if (start == text.size() || text[start] != '{') return false;
  if (internal::FindInvalidUtf8(text.substr(start)) != std::string_view::npos) return false;
  // Parsed in place, as the general reader parses: in a copy, the stream's bytes left as they are.
  const size_t length = text.size() - start;
  struct TCopy {
    char* Data;
    size_t Size;
    ~TCopy() { FreeLargeBlock(Data, Size); }
  } copy{static_cast<char*>(AllocateLargeBlock(length + 1)), length + 1};
  std::memcpy(copy.Data, text.data() + start, length);
  copy.Data[length] = '\0';
  TJSONRecordReader handler;
  rapidjson::InsituStringStream input(copy.Data);
  rapidjson::Reader reader;
  try {
    constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
    if (!reader.Parse<kFlags>(input, handler) || !handler.Complete()) return false;
  } catch (const Exception&) {
    return false;  // a number the general reader refuses as well, where it stands
  }
  // The parser takes a NUL character for the end of the text: one before the end is refused.
  if (start + input.Tell() != text.size()) return false;
  if (handler.HaveSource()) fSource = std::move(handler.Source());
  fFields->Assign(handler.Fields());
  fGrid = handler.TakeGrid();
  fRecordCount = handler.Records();
  fWidth = fFields->Count();
  return true;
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
