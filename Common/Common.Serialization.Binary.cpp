// Common.Serialization.Binary.cpp - the binary form: elements appended to the stream as the walk
// writes them and consumed in the same order as it reads them. The payloads carry no length, so
// the reader checks every count against the bytes that remain and refuses what it cannot place.
#include "Common.Serialization.Binary.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "Common.Internal.Binary.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.Walk.h"
#include "Common.Serialization.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {
// Non-null handles: the form has no nodes, and a handle carries the stream position (plus one)
// where the element began, so the walk's "done" call can tell whether it was consumed.
TSerializationElement HandleAt(int64_t position) {
  return reinterpret_cast<TSerializationElement>(static_cast<uintptr_t>(position) + 1);
}
int64_t PositionOf(TSerializationElement e) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(e)) - 1; }


// The options of the document nested in an interface variant: this form's, whatever else is set.
TSerializationOptions NestedOptions(TSerializationOptions options) {
  return static_cast<TSerializationOptions>((options & ~soXML) | soBinary);
}

// The smallest complete element of an array item: type byte, name count, payload count.
constexpr size_t kMinItemElement = 1 + 4 + 4;
}  // namespace

TBINSerializationContext::TBINSerializationContext(TSerializationOptions options) : TSerializationContext(options) {
  fConsumesInput = true;
}
TBINSerializationContext::~TBINSerializationContext() = default;

const TSerializationContextClass& TBINSerializationContext::Class() {
  static const TSerializationContextClass cls = ContextClassOf<TBINSerializationContext>("TBINSerializationContext");
  return cls;
}

namespace {
[[maybe_unused]] const bool kBinaryRegistered = [] {
  TSerializationContext::RegisterClass(soBinary, TBINSerializationContext::Class());
  return true;
}();
}  // namespace

TStream& TBINSerializationContext::Data() {
  if (!fData) throw Exception("Serialization: the binary form has no stream (Prepare was not called)");
  return *fData;
}

void TBINSerializationContext::Prepare(TStream& stream, TObject*) {
  fDepth = 0;
  fData = &stream;
  // Only a plain memory stream: a class derived from it may read otherwise than its bytes say.
  const std::type_info& type = typeid(stream);
  fMemory = type == typeid(TMemoryStream) || type == typeid(TStringStream) ? static_cast<TMemoryStream*>(&stream)
                                                                          : nullptr;
  fSize = -1;
}
void TBINSerializationContext::Read(TStream&, TObject*) {}
void TBINSerializationContext::Write(TStream&, TObject*) {}
void TBINSerializationContext::Clear() {}

// ---- writing ------------------------------------------------------------------------------------

void TBINSerializationContext::WriteBytes(const void* data, size_t size) {
  fSize = -1;  // the stream grows
  if (!size) return;
  // Appending to a memory stream (the usual case): straight onto its bytes.
  if (fMemory && fMemory->Position() == static_cast<int64_t>(fMemory->Bytes().size())) {
    std::string& bytes = fMemory->MutableBytes();
    bytes.append(static_cast<const char*>(data), size);
    fMemory->MoveTo(static_cast<int64_t>(bytes.size()));
    return;
  }
  Data().WriteBuffer(data, static_cast<int64_t>(size));
}

using internal::TOut;
using internal::Put;
using internal::PutHead;
using internal::PutShortString;
using internal::PutUtf16;
using internal::CountOf;

void TBINSerializationContext::WriteShortString(std::string_view bytes) {
  TOut out(fOut);
  PutShortString(out, bytes);
  WriteBytes(out.data(), out.size());
}

void TBINSerializationContext::WriteUtf16(std::string_view text) {
  TOut out(fOut);
  PutUtf16(out, text);
  WriteBytes(out.data(), out.size());
}

void TBINSerializationContext::WriteHead(TElementType type, std::string_view name) {
  TOut out(fOut);
  PutHead(out, type, name);
  WriteBytes(out.data(), out.size());
}

void TBINSerializationContext::SetSignature(const TSerializationSignature& signature) {
  WriteShortString(signature.Version);
  WriteShortString(signature.ClassName);
}

// Each value element is assembled first and appended in one write, so a failure writes nothing.
template <class T>
TSerializationElement TBINSerializationContext::WriteFixed(std::string_view name, T value) {
  TOut out(fOut);
  PutHead(out, etElement, name);
  Put<T>(out, value);
  WriteBytes(out.data(), out.size());
  return Here();
}

TSerializationElement TBINSerializationContext::WriteElement(TSerializationElement, std::string_view name, bool value,
                                                             TSerializationAtributes) {
  return WriteFixed<uint8_t>(name, value ? 1 : 0);
}

TSerializationElement TBINSerializationContext::WriteElement(TSerializationElement, std::string_view name,
                                                             int32_t value, TSerializationAtributes) {
  return WriteFixed(name, value);
}

TSerializationElement TBINSerializationContext::WriteElement(TSerializationElement, std::string_view name,
                                                             uint32_t value, TSerializationAtributes) {
  return WriteFixed(name, value);
}

TSerializationElement TBINSerializationContext::WriteElement(TSerializationElement, std::string_view name,
                                                             int64_t value, TSerializationAtributes) {
  return WriteFixed(name, value);
}

TSerializationElement TBINSerializationContext::WriteElement(TSerializationElement, std::string_view name,
                                                             uint64_t value, TSerializationAtributes) {
  return WriteFixed(name, value);
}

TSerializationElement TBINSerializationContext::WriteDateTimeElement(TSerializationElement, std::string_view name,
                                                                     TDateTime value, TSerializationAtributes) {
  return WriteFixed<double>(name, value);
}

TSerializationElement TBINSerializationContext::WriteElement(TSerializationElement, std::string_view name,
                                                             double value, TSerializationAtributes) {
  return WriteFixed(name, value);
}

TSerializationElement TBINSerializationContext::WriteElement(TSerializationElement, std::string_view name, char value,
                                                             TSerializationAtributes) {
  return WriteFixed(name, value);
}

TSerializationElement TBINSerializationContext::WriteElement(TSerializationElement, std::string_view name,
                                                             char16_t value, TSerializationAtributes) {
  return WriteFixed<uint16_t>(name, value);
}

TSerializationElement TBINSerializationContext::WriteAnsiStringElement(TSerializationElement, std::string_view name,
                                                                       std::string_view value,
                                                                       TSerializationAtributes) {
  TOut out(fOut);
  PutHead(out, etElement, name);
  PutShortString(out, value);
  WriteBytes(out.data(), out.size());
  return Here();
}

TSerializationElement TBINSerializationContext::WriteStringElement(TSerializationElement, std::string_view name,
                                                                   std::string_view value, TSerializationAtributes) {
  TOut out(fOut);
  PutHead(out, etElement, name);
  PutUtf16(out, value);
  WriteBytes(out.data(), out.size());
  return Here();
}

TSerializationElement TBINSerializationContext::WriteWideStringElement(TSerializationElement parent,
                                                                       std::string_view name, std::string_view value,
                                                                       TSerializationAtributes attr) {
  return WriteStringElement(parent, name, value, attr);
}

TSerializationElement TBINSerializationContext::WriteBufferElement(TSerializationElement, std::string_view name,
                                                                   const void* data, int64_t size,
                                                                   TSerializationAtributes) {
  TOut out(fOut);
  PutHead(out, etElement, name);
  PutShortString(out, std::string_view(static_cast<const char*>(data), data && size > 0 ? static_cast<size_t>(size) : 0));
  WriteBytes(out.data(), out.size());
  return Here();
}

namespace {
// The object behind an interface variant, and the check that a reader can make one again: its
// class is registered under the name the signature carries and can be created by it.
TObject* InterfaceObject(const Variant& value) {
  auto* base = dynamic_cast<IBaseInterface*>(value.RawInterface());
  TObject* object = base ? base->_obj() : nullptr;
  const TClassInfo* info = GetClassInfo(object);
  if (!info || FindClassInfo(object->ClassName()) != info || !info->CanCreateInstance())
    SerializationUnsupportedVariant();
  return object;
}

// The bytes of a nested document as a 16-bit string whose code units are the bytes, so that the
// string element carries them unchanged.
void PutBytesAsUnits(TOut& out, std::string_view bytes) {
  Put<int32_t>(out, CountOf(bytes.size()));
  for (char c : bytes) Put<uint16_t>(out, static_cast<uint8_t>(c));
}

void PutVariant(TOut& out, std::string_view name, const Variant& v, TSerializationOptions options, int depth);
}  // namespace

void internal::PutVariantElement(TOut& out, std::string_view name, const Variant& v, TSerializationOptions options,
                                 int depth) {
  PutHead(out, etElement, name);
  PutVariant(out, name, v, options, depth);
}

namespace {

void PutVariant(TOut& out, std::string_view name, const Variant& v, TSerializationOptions options, int depth) {
  if (depth > kBinaryMaxVariantDepth)
    throw Exception("Serialization: variant arrays nested deeper than " + std::to_string(kBinaryMaxVariantDepth) + " levels");
  Put<uint16_t>(out, v.Type());
  if (v.IsArray()) {
    const uint16_t et = v.ArrayElementType();
    const int32_t low = v.ArrayLowBound(), high = v.ArrayHighBound();
    Put<uint16_t>(out, et);
    Put<int32_t>(out, high - low + 1);
    if (VarTypeIsStr(et) || et == varVariant) {
      const std::string itemName = TrimShortRight(name, 's');
      for (int32_t i = low; i <= high; ++i) {
        const Variant item = v.ArrayGet(i);
        const std::string n = itemName + std::to_string(i);
        if (et == varVariant) {
          internal::PutVariantElement(out, n, item, options, depth + 1);
        } else {
          PutHead(out, etElement, n);
          if (et == varString) PutShortString(out, item.RawString());
          else PutUtf16(out, item.RawString());
        }
      }
      return;
    }
    try {
      out += VarArrayMemory(v);
    } catch (const EVariantError&) {
      SerializationUnsupportedVariant();
    }
    return;
  }
  switch (v.Type()) {
    case varEmpty:
    case varNull: return;
    case varSmallint:
    case varInteger:
    case varShortInt: Put<int32_t>(out, static_cast<int32_t>(v.RawInt())); return;
    case varByte:
    case varWord: Put<int32_t>(out, static_cast<int32_t>(v.RawUInt())); return;
    case varBoolean: Put<int32_t>(out, v.RawBool() ? -1 : 0); return;
    case varUInt32: Put<int64_t>(out, static_cast<int64_t>(v.RawUInt())); return;
    case varInt64: Put<int64_t>(out, v.RawInt()); return;
    case varUInt64: Put<uint64_t>(out, v.RawUInt()); return;
    case varSingle:
    case varDouble: Put<double>(out, v.RawDouble()); return;
    case varCurrency: Put<double>(out, v.RawCurrency().ToDouble()); return;
    // Every date, the empty ones included, takes its 8 bytes: the reader always expects them.
    case varDate: Put<double>(out, v.RawDouble()); return;
    case varOleStr:
    case varUString: PutUtf16(out, v.RawString()); return;
    case varString: PutShortString(out, v.RawString()); return;
    case varUnknown: {
      // The object follows as a complete string element of the same key: its own document in
      // this form, which the reader turns back into an object of the class it names.
      TObject* object = InterfaceObject(v);
      TMemoryStream nested;
      TWriter(options).WriteObject(object, nested);
      PutHead(out, etElement, name);
      PutBytesAsUnits(out, nested.Bytes());
      return;
    }
    default: SerializationUnsupportedVariant();
  }
}
}  // namespace

TSerializationElement TBINSerializationContext::WriteElement(TSerializationElement, std::string_view name,
                                                             const Variant& value, TSerializationAtributes) {
  TOut out(fOut);
  internal::PutVariantElement(out, name, value, NestedOptions(fOptions), 0);
  WriteBytes(out.data(), out.size());
  return Here();
}

TSerializationElement TBINSerializationContext::WriteBlockBegin(TSerializationElement, std::string_view name,
                                                                int32_t count, TSerializationAtributes) {
  TOut out(fOut);
  PutHead(out, etBlockStart, name);
  Put<int32_t>(out, count);
  WriteBytes(out.data(), out.size());
  return Here();
}

void TBINSerializationContext::WriteBlockEnd(TSerializationElement, std::string_view) {
  const uint8_t end = etBlockEnd;
  WriteBytes(&end, 1);
}

void TBINSerializationContext::DeleteBlock(TSerializationElement, std::string_view) {}

TSerializationElement TBINSerializationContext::WriteListBegin(TSerializationElement parent, std::string_view name,
                                                               int32_t count, TSerializationAtributes attr) {
  return WriteBlockBegin(parent, name, count, attr);
}

TSerializationElement TBINSerializationContext::WriteListElementBegin(TSerializationElement, std::string_view name,
                                                                      int32_t index, TSerializationAtributes) {
  WriteHead(etBlockStart, std::string(name) + std::to_string(index));
  return Here();
}

void TBINSerializationContext::WriteListElementEnd(TSerializationElement) { WriteBlockEnd(nullptr, {}); }
void TBINSerializationContext::WriteListEnd(TSerializationElement) { WriteBlockEnd(nullptr, {}); }

TSerializationElement TBINSerializationContext::Here() { return HandleAt(Position()); }

// ---- reading ------------------------------------------------------------------------------------

void TBINSerializationContext::Malformed(const std::string& what) {
  const int64_t at = Position();
  throw EMalformedInput("Serialization: Malformed binary data at byte " + std::to_string(at) + ": " + what, at);
}

// A memory stream is read through its bytes and position directly; any other stream through its
// virtual calls, its size fetched once per read (it does not change while it is read).
int64_t TBINSerializationContext::Position() { return fMemory ? fMemory->Position() : Data().GetPosition(); }

int64_t TBINSerializationContext::Remaining() {
  int64_t left;
  if (fMemory) {
    left = static_cast<int64_t>(fMemory->Bytes().size()) - fMemory->Position();
  } else {
    TStream& s = Data();
    if (fSize < 0) fSize = s.GetSize();
    left = fSize - s.GetPosition();
  }
  return left > 0 ? left : 0;
}

// The next size bytes, which the caller has checked are there: a view of the memory stream's own
// bytes, or of a buffer read from another stream. Valid until the next read.
std::string_view TBINSerializationContext::TakeBytes(size_t size) {
  if (fMemory) {
    const int64_t at = fMemory->Position();
    fMemory->MoveTo(at + static_cast<int64_t>(size));
    return std::string_view(fMemory->Bytes()).substr(static_cast<size_t>(at), size);
  }
  fIn.resize(size);
  if (size) Data().ReadBuffer(fIn.data(), static_cast<int64_t>(size));
  return fIn;
}

void TBINSerializationContext::ReadBytes(void* data, size_t size) {
  if (!size) return;
  if (static_cast<int64_t>(size) > Remaining()) Malformed("the data ends inside an element");
  if (!fMemory) return Data().ReadBuffer(data, static_cast<int64_t>(size));
  std::memcpy(data, TakeBytes(size).data(), size);
}

// A number of fixed size: from a memory stream a plain load, without a call.
template <class T>
void TBINSerializationContext::ReadValue(T& value) {
  constexpr auto size = static_cast<int64_t>(sizeof value);
  if (!fMemory) {
    if (size > Remaining()) Malformed("the data ends inside an element");
    return Data().ReadBuffer(&value, size);
  }
  const int64_t at = fMemory->Position();
  const std::string& bytes = fMemory->Bytes();
  if (static_cast<int64_t>(bytes.size()) - at < size) Malformed("the data ends inside an element");
  std::memcpy(&value, bytes.data() + at, sizeof value);
  fMemory->MoveTo(at + size);
}

bool TBINSerializationContext::PeekByte(uint8_t& b) {
  if (fMemory) {
    const int64_t at = fMemory->Position();
    if (at >= static_cast<int64_t>(fMemory->Bytes().size())) return false;
    b = static_cast<uint8_t>(fMemory->Bytes()[static_cast<size_t>(at)]);
    return true;
  }
  TStream& s = Data();
  if (s.Read(&b, 1) != 1) return false;
  s.Seek(-1, TSeekOrigin::soCurrent);
  return true;
}


// A count of units of that size; a count that is negative or larger than the rest of the data
// is forged or broken and is refused before anything is allocated for it.
uint32_t TBINSerializationContext::ReadCount(size_t unit) {
  int32_t count;
  ReadValue(count);
  if (count < 0) Malformed("a negative count");
  if (static_cast<uint64_t>(count) * unit > static_cast<uint64_t>(Remaining()))
    Malformed("a count of " + std::to_string(count) + " beyond the end of the data");
  return static_cast<uint32_t>(count);
}

// ReadCount has checked that the bytes are there.
std::string TBINSerializationContext::ReadShortString() { return std::string(TakeBytes(ReadCount(1))); }
void TBINSerializationContext::SkipShortString() { TakeBytes(ReadCount(1)); }

// Little-endian UTF-16 bytes as UTF-8, plain ASCII (the usual text) without a UTF-16 string between.
std::string internal::Utf16BytesToUtf8(std::string_view bytes) {
  const size_t n = bytes.size() / 2;
  const auto* units = reinterpret_cast<const unsigned char*>(bytes.data());
  unsigned char high = 0;  // any bit of a unit above 0x7F; no early exit, for the vectorizer
  for (size_t i = 0; i < n; ++i) high |= static_cast<unsigned char>((units[2 * i] & 0x80) | units[2 * i + 1]);
  if (high) {
    std::u16string wide(n, u'\0');
    std::memcpy(wide.data(), bytes.data(), n * 2);
    return Utf16ToUtf8(wide);
  }
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(units[2 * i]);
  return out;
}

std::string TBINSerializationContext::ReadUtf16() { return internal::Utf16BytesToUtf8(TakeBytes(size_t{ReadCount(2)} * 2)); }

void TBINSerializationContext::GetSignature(TSerializationSignature& signature) {
  signature.Version = ReadShortString();
  signature.ClassName = ReadShortString();
}

// Consumes the head of a value element: true and the name read when the next byte is 02; false,
// nothing consumed, otherwise.
bool TBINSerializationContext::BeginElement(std::string* name) {
  uint8_t b;
  if (!PeekByte(b) || b != etElement) return false;
  ReadValue(b);
  if (name) *name = ReadShortString();
  else SkipShortString();
  return true;
}

namespace {
// Restores the stream position when a peek ends, also when it fails.
struct TPositionGuard {
  TStream& s;
  int64_t at;
  explicit TPositionGuard(TStream& stream) : s(stream), at(stream.GetPosition()) {}
  ~TPositionGuard() { s.SetPosition(at); }
};
}  // namespace

TSerializationElement TBINSerializationContext::GetElementInfo(TSerializationElement element,
                                                               TSerializationChildElementInfo& info) {
  return GetChildElementInfo(element, 0, info);
}

TSerializationElement TBINSerializationContext::GetChildElementInfo(TSerializationElement, int32_t,
                                                                    TSerializationChildElementInfo& info) {
  TStream& s = Data();
  TPositionGuard guard(s);
  uint8_t type;
  if (s.Read(&type, 1) != 1) return nullptr;
  if (type == etBlockEnd) return nullptr;
  if (type != etBlockStart && type != etElement) {
    s.Seek(-1, TSeekOrigin::soCurrent);
    Malformed("an element type " + std::to_string(type));
  }
  info.Name = ReadShortString();
  info.KeyView = {};
  info.Attr = 0;
  info.Count = 0;
  if (type == etBlockStart) ReadValue(info.Count);
  return HandleAt(guard.at);
}

bool TBINSerializationContext::IsElementEmpty(TSerializationElement) {
  TStream& s = Data();
  TPositionGuard guard(s);
  uint8_t type;
  if (s.Read(&type, 1) != 1 || type != etBlockStart) return true;
  SkipShortString();
  int32_t count;
  ReadValue(count);
  return count == 0;
}

void TBINSerializationContext::ReadChildElementDone(TSerializationElement, TSerializationElement child,
                                                    const TSerializationChildElementInfo& info) {
  TStream& s = Data();
  const int64_t at = PositionOf(child);
  if (!child || s.GetPosition() != at) return;  // the walk consumed it
  // Left unread. Values and filled blocks carry no length and cannot be passed over; an empty
  // block (what a null object or an empty list writes) can.
  uint8_t type = 0;
  if (PeekByte(type) && type == etBlockStart) {
    ReadValue(type);
    SkipShortString();
    int32_t count;
    ReadValue(count);
    uint8_t next;
    if (!PeekByte(next)) Malformed("the data ends inside a block");
    if (next == etBlockEnd) {
      ReadValue(next);
      return;
    }
    s.SetPosition(at);
  }
  throw EMalformedInput("Serialization: the binary element \"" + info.Name + "\" at byte " + std::to_string(at) +
                            " does not fit the object being read and cannot be passed over",
                        at);
}

void TBINSerializationContext::EnterBlock() {
  if (++fDepth > kBinaryMaxDepth)
    Malformed("blocks and lists nested deeper than " + std::to_string(kBinaryMaxDepth) + " levels");
}

TSerializationElement TBINSerializationContext::ReadBlockBegin(TSerializationElement) {
  const int64_t at = Position();
  uint8_t type;
  if (!PeekByte(type) || type != etBlockStart) return nullptr;
  EnterBlock();
  ReadValue(type);
  SkipShortString();
  int32_t count;
  ReadValue(count);
  return HandleAt(at);
}

namespace {
const char kNoBlockEnd[] = "an element where its block should end";
}  // namespace

// The end of a block must be there: at the end of the data it is truncated, and anything else
// means the reader lost its place. (The walk never ends a block early on data of our writer.)
TSerializationElement TBINSerializationContext::ReadBlockEnd(TSerializationElement) {
  uint8_t type;
  if (!PeekByte(type)) Malformed("the data ends inside a block");
  if (type != etBlockEnd) Malformed(kNoBlockEnd);
  ReadValue(type);
  if (fDepth > 0) --fDepth;
  return nullptr;
}

TSerializationElement TBINSerializationContext::ReadListBegin(TSerializationElement, std::string_view,
                                                              int32_t& count) {
  const int64_t at = Position();
  uint8_t type;
  if (!PeekByte(type) || type != etBlockStart) return nullptr;
  EnterBlock();
  ReadValue(type);
  SkipShortString();  // not compared with the key
  int32_t n;
  ReadValue(n);
  // Each item takes at least its head and its end byte: a larger count is forged.
  if (n < 0 || static_cast<uint64_t>(n) * 6 > static_cast<uint64_t>(Remaining()))
    Malformed("a list count of " + std::to_string(n) + " beyond the end of the data");
  count = n;
  return HandleAt(at);
}

TSerializationElement TBINSerializationContext::ReadListElementBegin(TSerializationElement, int32_t) {
  const int64_t at = Position();
  uint8_t type;
  if (!PeekByte(type) || type != etBlockStart) return nullptr;
  EnterBlock();
  ReadValue(type);
  SkipShortString();
  return HandleAt(at);
}

void TBINSerializationContext::ReadListElementEnd(TSerializationElement list) { ReadBlockEnd(list); }
void TBINSerializationContext::ReadListEnd(TSerializationElement parent) { ReadBlockEnd(parent); }


template <class T>
T TBINSerializationContext::ReadRaw() {
  T v;
  ReadValue(v);
  return v;
}

template <class Raw, class T>
TSerializationElement TBINSerializationContext::ReadFixed(T& value) {
  const int64_t at = Position();
  if (!BeginElement(nullptr)) return nullptr;
  value = static_cast<T>(ReadRaw<Raw>());
  return HandleAt(at);
}

TSerializationElement TBINSerializationContext::ReadElement(TSerializationElement, int32_t, bool& value) {
  return ReadFixed<uint8_t>(value);
}

TSerializationElement TBINSerializationContext::ReadElement(TSerializationElement, int32_t, int32_t& value) {
  return ReadFixed<int32_t>(value);
}

TSerializationElement TBINSerializationContext::ReadElement(TSerializationElement, int32_t, uint32_t& value) {
  return ReadFixed<uint32_t>(value);
}

TSerializationElement TBINSerializationContext::ReadElement(TSerializationElement, int32_t, int64_t& value) {
  return ReadFixed<int64_t>(value);
}

TSerializationElement TBINSerializationContext::ReadElement(TSerializationElement, int32_t, uint64_t& value) {
  return ReadFixed<uint64_t>(value);
}

TSerializationElement TBINSerializationContext::ReadDateTimeElement(TSerializationElement, int32_t, TDateTime& value) {
  return ReadFixed<double>(value);
}

TSerializationElement TBINSerializationContext::ReadElement(TSerializationElement, int32_t, double& value) {
  return ReadFixed<double>(value);
}

TSerializationElement TBINSerializationContext::ReadElement(TSerializationElement, int32_t, char& value) {
  return ReadFixed<char>(value);
}

TSerializationElement TBINSerializationContext::ReadElement(TSerializationElement, int32_t, char16_t& value) {
  return ReadFixed<uint16_t>(value);
}

TSerializationElement TBINSerializationContext::ReadAnsiStringElement(TSerializationElement, int32_t,
                                                                      std::string& value) {
  const int64_t at = Position();
  if (!BeginElement(nullptr)) return nullptr;
  value = ReadShortString();
  return HandleAt(at);
}

TSerializationElement TBINSerializationContext::ReadStringElement(TSerializationElement, int32_t, std::string& value) {
  const int64_t at = Position();
  if (!BeginElement(nullptr)) return nullptr;
  value = ReadUtf16();
  return HandleAt(at);
}

TSerializationElement TBINSerializationContext::ReadWideStringElement(TSerializationElement parent, int32_t index,
                                                                      std::string& value) {
  return ReadStringElement(parent, index, value);
}

TSerializationElement TBINSerializationContext::ReadBufferElement(TSerializationElement, int32_t, std::string& bytes) {
  const int64_t at = Position();
  if (!BeginElement(nullptr)) {
    bytes.clear();
    return nullptr;
  }
  bytes = ReadShortString();
  return HandleAt(at);
}

Variant TBINSerializationContext::ReadVariantPayload(int depth) {
  if (depth > kBinaryMaxVariantDepth)
    Malformed("variant arrays nested deeper than " + std::to_string(kBinaryMaxVariantDepth) + " levels");
  uint16_t type;
  ReadValue(type);
  if (type & varArray) {
    uint16_t et;
    ReadValue(et);
    if (type != (varArray | et)) Malformed("a variant array type that does not match its element type");
    if (VarTypeIsStr(et) || et == varVariant) {
      const uint32_t count = ReadCount(kMinItemElement);
      Variant a = Variant::CreateArray(et == varVariant ? varVariant : varOleStr, 0, static_cast<int32_t>(count) - 1);
      for (uint32_t i = 0; i < count; ++i) {
        if (!BeginElement(nullptr)) Malformed("a variant array item missing");
        Variant item;
        if (et == varVariant) item = ReadVariantPayload(depth + 1);
        else if (et == varString) item = Variant::FromString(ReadShortString(), varOleStr);
        else item = Variant::FromString(ReadUtf16(), varOleStr);
        a.ArrayPut(static_cast<int32_t>(i), item);
      }
      return a;
    }
    const int32_t size = VarTypeElementSize(et);
    if (size <= 0) SerializationUnreadableVariant();
    const uint32_t count = ReadCount(static_cast<size_t>(size));
    std::string memory(static_cast<size_t>(count) * static_cast<size_t>(size), '\0');
    ReadBytes(memory.data(), memory.size());
    try {
      return VarArrayFromMemory(et, memory);
    } catch (const EVariantError&) {
      SerializationUnreadableVariant();
    }
  }
  switch (type) {
    case varEmpty: return Variant();
    case varNull: return Variant::Null();
    case varSmallint: return Variant::FromSmallint(static_cast<int16_t>(ReadRaw<int32_t>()));
    case varInteger: return Variant(ReadRaw<int32_t>());
    case varShortInt: return Variant::FromShortInt(static_cast<int8_t>(ReadRaw<int32_t>()));
    case varByte: return Variant::FromByte(static_cast<uint8_t>(ReadRaw<int32_t>()));
    case varWord: return Variant::FromWord(static_cast<uint16_t>(ReadRaw<int32_t>()));
    case varBoolean: return Variant(ReadRaw<int32_t>() != 0);
    case varSingle:
    case varDouble:
    case varCurrency: return Variant(ReadRaw<double>());
    case varDate: return Variant::FromDate(ReadRaw<double>());
    case varUInt32:
    case varInt64: return Variant(ReadRaw<int64_t>());
    case varUInt64: return Variant(ReadRaw<uint64_t>());
    case varOleStr: return Variant::FromString(ReadUtf16(), varOleStr);
    case varUString: return Variant(ReadUtf16());
    case varString: return Variant::FromString(ReadShortString(), varString);
    case varUnknown: {
      if (!BeginElement(nullptr)) Malformed("the object of an interface variant missing");
      std::u16string units(ReadCount(2), u'\0');
      ReadBytes(units.data(), units.size() * 2);
      std::string bytes(units.size(), '\0');
      for (size_t i = 0; i < units.size(); ++i) {
        if (units[i] > 0xFF) Malformed("an interface variant whose object is no document of this form");
        bytes[i] = static_cast<char>(units[i]);
      }
      // The nested document names its class first: an object of it is made and read.
      TMemoryStream nested(std::move(bytes));
      TBINSerializationContext probe(fOptions);
      probe.Prepare(nested, nullptr);
      TSerializationSignature signature;
      probe.GetSignature(signature);
      const TClassInfo* info = FindClassInfo(signature.ClassName);
      TObject* object = info ? info->CreateInstance() : nullptr;
      auto* intf = dynamic_cast<IInterface*>(object);
      if (!intf) {
        delete object;  // a plain object (no count) made for nothing
        throw EMalformedInput("Serialization: the class \"" + signature.ClassName +
                         "\" of an interface variant cannot be created");
      }
      Variant result = Variant::FromInterface(intf);  // holds the one count
      nested.SetPosition(0);
      TReader(NestedOptions(fOptions)).ReadObject(object, nested, false);  // a new object: nothing to put back
      return result;
    }
    default: SerializationUnreadableVariant();
  }
}

TSerializationElement TBINSerializationContext::ReadElement(TSerializationElement, int32_t, Variant& value) {
  TStream& s = Data();
  const int64_t at = s.GetPosition();
  if (!BeginElement(nullptr)) return nullptr;
  try {
    value = ReadVariantPayload(0);
  } catch (...) {
    s.SetPosition(at);  // the element stays where it was, unread
    throw;
  }
  return HandleAt(at);
}

}  // namespace kestrova
