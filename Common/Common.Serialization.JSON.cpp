// Common.Serialization.JSON.cpp - the JSON form. Writing streams: each element operation appends
// its text at once, and containers are closed as soon as the walk writes beside them. Only an
// operation that needs to reach back (a write into a container that is closed already, a delete
// of anything but the member just written, a read) turns what was written into the in-memory tree
// (nodes and texts in one arena, members in written order), which then carries on. Reading parses
// with RapidJSON's SAX reader in place into that tree, keeping member order, duplicate keys and
// the number texts; values stay in the parsed text until the walk takes the ones it keeps. A read
// for TReader's walk builds no tree: members and items are pulled from the text as the walk asks
// for them in document order, and only a request out of that order builds the tree after all.
#include "Common.Serialization.JSON.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Common.Internal.JSON.h"
#include "Common.Internal.JSONPull.h"
#include "Common.Internal.Text.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.Walk.h"
#include "Common.Serialization.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

// ---------------------------------------------------------------------------------------------
// The tree

enum class TJKind : uint8_t { Null, False, True, Number, String, Object, Array };
static_assert(static_cast<int>(TJKind::Array) == static_cast<int>(internal::TJSONPullKind::Array) &&
              static_cast<int>(TJKind::Number) == static_cast<int>(internal::TJSONPullKind::Number));

// 32 bytes: a document holds one per value. A container keeps its children as an array of
// pointers, so that the walk reaches a child by its index at once and nodes never move (element
// handles point at them).
struct TJNode {
  const char* Key;
  union {
    const char* Text;   // number text or decoded string (UTF-8)
    TJNode** Children;  // members or items
  };
  uint32_t KeyLen;
  uint32_t Length;    // of the text, or the number of children
  uint32_t Capacity;  // room of Children
  TJKind Kind;

  std::string_view KeyView() const { return {Key, KeyLen}; }
  std::string_view TextView() const { return {Text, Length}; }
  bool IsContainer() const { return Kind == TJKind::Object || Kind == TJKind::Array; }
  uint32_t Count() const { return IsContainer() ? Length : 0; }
};
static_assert(sizeof(TJNode) == 32);

// Nodes and texts of one document, freed together by Clear.
class TArena {
public:
  ~TArena() { Release(0); }
  void* Alloc(size_t n) {
    n = (n + 7) & ~size_t(7);
    if (fBlocks.empty() || fUsed + n > fBlocks.back().Size) [[unlikely]]
      NewBlock(n);
    void* p = fBlocks.back().Data + fUsed;
    fUsed += n;
    return p;
  }
  const char* Copy(std::string_view s) {
    if (s.empty()) return "";
    char* p = static_cast<char*>(Alloc(s.size()));
    std::memcpy(p, s.data(), s.size());
    return p;
  }
  // Keeps the first block for the next document.
  void Reset() {
    Release(1);
    fUsed = 0;
  }

private:
  struct TBlock {
    char* Data;
    size_t Size;
  };
  // The first block comes from the heap and is kept for the next document; further ones double
  // up to a size that is mapped in huge pages, so that a large document is not faulted in 4 KiB
  // at a time.
  static constexpr size_t kFirstBlock = 256 * 1024, kLargestBlock = 8 * 1024 * 1024;
  [[gnu::noinline]] void NewBlock(size_t n) {
    const size_t next = fBlocks.empty() ? kFirstBlock : std::min(fBlocks.back().Size * 2, kLargestBlock);
    const size_t size = std::max(n, next);
    fBlocks.reserve(fBlocks.size() + 1);  // no throw once the block is taken
    fBlocks.push_back({static_cast<char*>(AllocateLargeBlock(size)), size});
    fUsed = 0;
  }
  void Release(size_t keep) {
    while (fBlocks.size() > keep) {
      FreeLargeBlock(fBlocks.back().Data, fBlocks.back().Size);
      fBlocks.pop_back();
    }
  }
  std::vector<TBlock> fBlocks;
  size_t fUsed = 0;
};

TJNode* AsNode(TSerializationElement e) { return reinterpret_cast<TJNode*>(e); }
TSerializationElement AsElement(TJNode* n) { return reinterpret_cast<TSerializationElement>(n); }

// Adds a child to a container that is written into after it was built (the builder gives each
// container its array once).
void Append(TArena& arena, TJNode* parent, TJNode* child) {
  if (parent->Length == parent->Capacity) {
    const uint32_t capacity = std::max<uint32_t>(4, parent->Capacity * 2);
    auto** children = static_cast<TJNode**>(arena.Alloc(sizeof(TJNode*) * capacity));
    if (parent->Length) std::memcpy(children, parent->Children, sizeof(TJNode*) * parent->Length);
    parent->Children = children;
    parent->Capacity = capacity;
  }
  parent->Children[parent->Length++] = child;
}

// Node lengths are 32 bits: the document cap keeps every key and text well below that.
void CheckNodeSize(std::string_view text) {
  if (static_cast<int64_t>(text.size()) > kMaxDocumentSize)
    throw EWriteError("Serialization: a JSON value of " + std::to_string(text.size()) +
                      " bytes is larger than the document cap of " + std::to_string(kMaxDocumentSize) + " bytes");
}

TJNode* NewNode(TArena& arena, TJKind kind, std::string_view key) {
  CheckNodeSize(key);
  auto* n = static_cast<TJNode*>(arena.Alloc(sizeof(TJNode)));
  n->Key = arena.Copy(key);
  n->Text = "";
  n->KeyLen = static_cast<uint32_t>(key.size());
  n->Length = 0;
  n->Capacity = 0;
  n->Kind = kind;
  if (n->IsContainer()) n->Children = nullptr;
  return n;
}

TJNode* TextNode(TArena& arena, std::string_view key, TJKind kind, std::string_view text) {
  CheckNodeSize(text);
  TJNode* n = NewNode(arena, kind, key);
  n->Text = arena.Copy(text);
  n->Length = static_cast<uint32_t>(text.size());
  return n;
}

// The child at a zero-based index; null when there is none.
TJNode* ChildAt(const TJNode* parent, int32_t index) {
  if (index < 0 || static_cast<uint32_t>(index) >= parent->Count()) return nullptr;
  return parent->Children[index];
}

TJNode* FindMember(const TJNode* parent, std::string_view key) {
  if (parent->Kind != TJKind::Object) return nullptr;
  for (uint32_t i = 0; i < parent->Length; ++i)
    if (parent->Children[i]->KeyView() == key) return parent->Children[i];
  return nullptr;
}

// Our own check of the encoding of the whole text from start, before the tree parser reads any of
// it: RapidJSON's checks every character, ours skips ASCII runs.
void CheckJSONUtf8(std::string_view text, size_t start) {
  if (size_t bad = internal::FindInvalidUtf8(text.substr(start)); bad != std::string_view::npos)
    internal::FailJSONUtf8(start + bad);
}

// The text of a value: the string itself, or the number as written.
std::string_view TextOf(const TJNode* n) {
  switch (n->Kind) {
    case TJKind::String:
    case TJKind::Number: return n->TextView();
    case TJKind::True: return "true";
    case TJKind::False: return "false";
    default: return {};
  }
}

// ---------------------------------------------------------------------------------------------
// Text

// A growing text: appended to through a raw cursor. Its room grows by realloc, which moves a large
// block by remapping its pages rather than copying and faulting in a new one.
class TBuffer {
public:
  TBuffer() = default;
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;
  ~TBuffer() { std::free(fData); }
  size_t size() const { return fLen; }
  std::string_view View() const { return {fData, fLen}; }
  char* Room(size_t n) {
    if (fCap - fLen < n) Grow(n);
    char* p = fData + fLen;
    fLen += n;
    return p;
  }
  // The end of the text with room for n bytes after it, for a writer that ends with SetEnd.
  char* Reserve(size_t n) {
    if (fCap - fLen < n) Grow(n);
    return fData + fLen;
  }
  // Ends the text at p, a cursor into the room Reserve gave.
  void SetEnd(const char* p) { fLen = static_cast<size_t>(p - fData); }
  void append(const char* p, size_t n) {
    if (n) std::memcpy(Room(n), p, n);
  }
  void append(size_t n, char c) {
    if (n) std::memset(Room(n), c, n);
  }
  TBuffer& operator+=(char c) {
    *Room(1) = c;
    return *this;
  }
  TBuffer& operator+=(std::string_view s) {
    append(s.data(), s.size());
    return *this;
  }
  void Truncate(size_t n) { fLen = std::min(n, fLen); }
  // Keeps the room for the next document unless it grew large.
  void Clear() {
    fLen = 0;
    if (fCap > kKeep) {
      std::free(fData);
      fData = nullptr;
      fCap = 0;
    }
  }
  std::string Take() {
    std::string text(fData ? fData : "", fLen);
    Clear();
    return text;
  }

private:
  static constexpr size_t kKeep = size_t(1) << 20;
  [[gnu::noinline]] void Grow(size_t n) {
    const size_t cap = std::max(fCap * 2, fLen + n + 256);
    auto* data = static_cast<char*>(std::realloc(fData, cap));
    if (!data) throw std::bad_alloc();
    fData = data;
    fCap = cap;
  }
  char* fData = nullptr;
  size_t fLen = 0;
  size_t fCap = 0;
};

using internal::PutDecimal;

// The most bytes the decimal text of a 64-bit integer takes.
constexpr size_t kMaxDecimal = 20;

template <class T>
void AppendInt(TBuffer& out, T v) {
  if constexpr (std::is_signed_v<T>) out.SetEnd(PutDecimal(out.Reserve(kMaxDecimal), static_cast<int64_t>(v)));
  else out.SetEnd(PutDecimal(out.Reserve(kMaxDecimal), static_cast<uint64_t>(v)));
}

// True when one of the 16 bytes may need an escape in compact text: a signed comparison finds
// the control characters and the bytes above ASCII at once.
inline bool MayNeedEscape(__m128i v) {
  const __m128i below = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return _mm_movemask_epi8(_mm_or_si128(below, _mm_or_si128(quote, backslash))) != 0;
}

// Copies the n bytes at s to d when none needs an escape in compact text; false when one may (d
// is then partly written). Texts of 16 bytes and more go 16 bytes at a time, shorter ones in two
// overlapping pieces, so that nothing is read or written past either end.
[[gnu::always_inline]] inline bool CopyPlain(char* d, const char* s, size_t n) {
  if (n >= 16) {
    size_t i = 0;
    for (; i + 16 < n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      if (MayNeedEscape(v)) return false;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), v);
    }
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
    if (MayNeedEscape(v)) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), v);
    return true;
  }
  if (n >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, s, 8);
    std::memcpy(&tail, s + n - 8, 8);
    if (MayNeedEscape(_mm_set_epi64x(static_cast<int64_t>(tail), static_cast<int64_t>(head)))) return false;
    std::memcpy(d, &head, 8);
    std::memcpy(d + n - 8, &tail, 8);
    return true;
  }
  if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, s, 4);
    std::memcpy(&tail, s + n - 4, 4);
    if (MayNeedEscape(_mm_set_epi32(0x20202020, 0x20202020, static_cast<int>(tail), static_cast<int>(head)))) return false;
    std::memcpy(d, &head, 4);
    std::memcpy(d + n - 4, &tail, 4);
    return true;
  }
  if (n == 0) return true;
  // One to three bytes: the first, the middle and the last are all of them.
  const char first = s[0], middle = s[n / 2], last = s[n - 1];
  if (MayNeedEscape(_mm_setr_epi8(first, middle, last, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ')))
    return false;
  d[0] = first;
  d[n / 2] = middle;
  d[n - 1] = last;
  return true;
}

// The same for the 16 bytes at p.
inline bool MayNeedEscapeAt(const char* p) { return MayNeedEscape(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }

// The bytes that the compact form escapes: control characters, the quotation mark, the backslash
// and everything above ASCII; the pretty form escapes the same but the bytes above ASCII.
struct TEscapeTable {
  bool Compact[256];
  bool Pretty[256];
  constexpr TEscapeTable() : Compact(), Pretty() {
    for (int c = 0; c < 256; ++c) {
      Pretty[c] = c < 0x20 || c == '"' || c == '\\';
      Compact[c] = Pretty[c] || c > 0x7F;
    }
  }
};
constexpr TEscapeTable kEscape;

// Copies the run of s that needs no escape between an opening quotation mark and, when the run is
// all of s, the closing one (the usual case, in one pass); returns the length of the run.
size_t AppendPlainRun(TBuffer& out, std::string_view s, const bool (&escape)[256], bool wordScan) {
  const size_t n = s.size();
  char* d = out.Room(n + 2);
  *d++ = '"';
  size_t i = 0;
  if (wordScan)
    for (; i + 16 <= n && !MayNeedEscapeAt(s.data() + i); i += 16) std::memcpy(d + i, s.data() + i, 16);
  for (; i < n && !escape[static_cast<uint8_t>(s[i])]; ++i) d[i] = s[i];
  if (i == n) {
    d[n] = '"';
  } else {
    out.Truncate(out.size() - (n + 1 - i));
  }
  return i;
}

void AppendCompactString(TBuffer& out, std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t i = AppendPlainRun(out, s, kEscape.Compact, true);
  if (i == s.size()) return;
  while (i < s.size()) {
    size_t run = i;
    while (run + 16 <= s.size() && !MayNeedEscapeAt(s.data() + run)) run += 16;
    while (run < s.size() && !kEscape.Compact[static_cast<uint8_t>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    auto c = static_cast<uint8_t>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case 8: out += "\\b"; ++i; continue;
      case 9: out += "\\t"; ++i; continue;
      case 10: out += "\\n"; ++i; continue;
      case 12: out += "\\f"; ++i; continue;
      case 13: out += "\\r"; ++i; continue;
      default: break;
    }
    char32_t cp = NextCodePoint(s, i);
    auto unit = [&](uint32_t u) {
      char buf[6] = {'\\', 'u', kHex[(u >> 12) & 15], kHex[(u >> 8) & 15], kHex[(u >> 4) & 15], kHex[u & 15]};
      out.append(buf, 6);
    };
    if (cp >= 0x10000) {
      uint32_t v = cp - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(cp);
    }
  }
  out += '"';
}

void AppendPrettyString(TBuffer& out, std::string_view s) {
  size_t i = AppendPlainRun(out, s, kEscape.Pretty, false);
  if (i == s.size()) return;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && !kEscape.Pretty[static_cast<uint8_t>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    switch (s[i]) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      default: {
        // Other control characters: raw they would not read back (JSON refuses them).
        static const char kHex[] = "0123456789ABCDEF";
        const auto c = static_cast<unsigned char>(s[i]);
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(escape, sizeof escape);
      }
    }
    ++i;
  }
  out += '"';
}

void AppendString(TBuffer& out, std::string_view s, bool pretty) {
  if (pretty) AppendPrettyString(out, s);
  else AppendCompactString(out, s);
}

// The layout of both text forms, shared by the streaming writer, the tree and variant texts: a
// container's members or items each begin with the separator; the pretty form puts each on a
// line of its own, four blanks deeper than the line of the container, which it closes on a line
// of its own indentation ("{", a line feed and "}" for an empty one).
void AppendSeparator(TBuffer& out, bool first, bool pretty, size_t indent) {
  if (!first) out += ',';
  if (pretty) {
    out += '\n';
    out.append(indent + 4, ' ');
  }
}

void AppendKey(TBuffer& out, std::string_view key, bool pretty) {
  AppendString(out, key, pretty);
  out += pretty ? std::string_view(": ") : std::string_view(":");
}

void AppendClose(TBuffer& out, bool object, bool pretty, size_t indent) {
  if (pretty) {
    out += '\n';
    out.append(indent, ' ');
  }
  out += object ? '}' : ']';
}

void AppendTree(TBuffer& out, const TJNode* n, bool pretty, size_t indent) {
  switch (n->Kind) {
    case TJKind::Null: out += "null"; return;
    case TJKind::False: out += "false"; return;
    case TJKind::True: out += "true"; return;
    case TJKind::Number: out.append(n->Text, n->Length); return;
    case TJKind::String: AppendString(out, n->TextView(), pretty); return;
    case TJKind::Object:
    case TJKind::Array: break;
  }
  const bool object = n->Kind == TJKind::Object;
  out += object ? '{' : '[';
  for (uint32_t i = 0; i < n->Length; ++i) {
    const TJNode* c = n->Children[i];
    AppendSeparator(out, i == 0, pretty, indent);
    if (object) AppendKey(out, c->KeyView(), pretty);
    AppendTree(out, c, pretty, indent + 4);
  }
  AppendClose(out, object, pretty, indent);
}

[[noreturn]] void UnsupportedNestedInterface() {
  throw Exception("Serialization: Unsupported nested variant IUnknown type");
}

bool IsInterfaceType(uint16_t t) { return t == varUnknown || t == varDispatch; }

// Writes the JSON value of a variant, at a line of the given indentation. Inner counts every
// value written inside the top one (members of wrappers, items of arrays): a parse of the text
// gives a node for each.
class TVariantText {
public:
  TVariantText(TBuffer& out, bool simple, bool pretty, uint32_t& inner)
      : fOut(out), fSimple(simple), fPretty(pretty), fInner(inner) {}

  void Value(const Variant& v, size_t indent) {
    if (v.IsArray()) return Array(v, indent);
    switch (v.Type()) {
      case varEmpty:
      case varNull: fOut += "null"; return;
      case varSmallint:
      case varInteger:
      case varShortInt:
      case varInt64: AppendInt(fOut, v.RawInt()); return;
      case varByte:
      case varWord:
      case varUInt32:
      case varUInt64: AppendInt(fOut, v.RawUInt()); return;
      case varSingle:
      case varDouble: Float(v.RawDouble()); return;
      case varCurrency: Float(v.RawCurrency().ToDouble()); return;
      case varDate: {
        const double d = v.RawDouble();
        if (d == 0 || d == kEmptyDate) {
          fOut += "null";
          return;
        }
        if (fSimple) {
          Date(d);
          return;
        }
        fOut += '{';
        Member(true, "type", indent);
        String("date");
        Member(false, "value", indent);
        Date(d);
        AppendClose(fOut, true, fPretty, indent);
        return;
      }
      case varOleStr:
      case varString:
      case varUString: String(v.RawString()); return;
      case varBoolean: fOut += v.RawBool() ? std::string_view("true") : std::string_view("false"); return;
      case varUnknown:
      case varDispatch: UnsupportedNestedInterface();
      default: SerializationUnsupportedVariant();
    }
  }

private:
  void String(std::string_view s) { AppendString(fOut, s, fPretty); }
  void Float(double d) {
    char text[48];
    String({text, internal::SerializationFloatText(d, text)});
  }
  void Date(double d) {
    char text[48];
    String({text, internal::ISO8601Text(d, text)});
  }
  void Member(bool first, std::string_view key, size_t indent) {
    AppendSeparator(fOut, first, fPretty, indent);
    AppendKey(fOut, key, fPretty);
    ++fInner;
  }

  // The array value itself: strings or variants as a JSON array, other element types as the
  // hexadecimal text of their memory.
  void ArrayValue(const Variant& v, uint16_t et, size_t indent) {
    if (VarTypeIsStr(et) || et == varVariant) {
      fOut += '[';
      for (int32_t i = v.ArrayLowBound(); i <= v.ArrayHighBound(); ++i) {
        AppendSeparator(fOut, i == v.ArrayLowBound(), fPretty, indent);
        ++fInner;
        const Variant item = v.ArrayGet(i);
        if (et == varVariant) Value(item, indent + 4);
        else String(item.RawString());
      }
      AppendClose(fOut, false, fPretty, indent);
      return;
    }
    std::string memory;
    try {
      memory = VarArrayMemory(v);
    } catch (const EVariantError&) {
      SerializationUnsupportedVariant();
    }
    String(BytesToHex(memory));
  }

  void Array(const Variant& v, size_t indent) {
    const uint16_t et = v.ArrayElementType();
    const std::string_view typeName = VarTypeSerializationName(et);
    if (typeName.empty()) SerializationUnsupportedVariant();
    if (fSimple) return ArrayValue(v, et, indent);
    fOut += '{';
    Member(true, "kind", indent);
    String("array");
    Member(false, "type", indent);
    String(typeName);
    Member(false, "value", indent);
    ArrayValue(v, et, indent + 4);
    AppendClose(fOut, true, fPretty, indent);
  }

  TBuffer& fOut;
  bool fSimple;
  bool fPretty;
  uint32_t& fInner;
};

// ---------------------------------------------------------------------------------------------
// The reader

// Builds the tree from RapidJSON's events. The top-level value must be of the top node's kind and
// becomes that node (the root object, or the holder array of a fragment); a top-level array (a
// bare list) may instead become the top node's member under the list key. Nodes may be recorded
// in document order, the top node left out (a bare list's array is recorded).
class TTreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TTreeBuilder> {
public:
  TTreeBuilder(TArena& arena, TJNode* top, std::string_view listKey, bool wrapArray, size_t maxDepth,
               std::vector<TJNode*>* record = nullptr)
      : fArena(arena), fTop(top), fListKey(listKey), fWrapArray(wrapArray), fMaxDepth(maxDepth), fRecord(record) {}

  bool Null() { return Add(TJKind::Null) != nullptr; }
  bool Bool(bool b) { return Add(b ? TJKind::True : TJKind::False) != nullptr; }
  // Texts parsed in place stay in the document's source buffer; only copied ones go to the arena.
  bool RawNumber(const char* s, rapidjson::SizeType len, bool copy) { return AddText(TJKind::Number, s, len, copy); }
  bool String(const char* s, rapidjson::SizeType len, bool copy) { return AddText(TJKind::String, s, len, copy); }
  bool Key(const char* s, rapidjson::SizeType len, bool copy) {
    fKey = copy ? fArena.Copy({s, len}) : s;
    fKeyLen = len;
    return true;
  }
  bool StartObject() { return Open(TJKind::Object); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(TJKind::Array); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool TooDeep() const { return fTooDeep; }
  bool NotAnObject() const { return fNotAnObject; }

private:
  TJNode* Add(TJKind kind) {
    if (fStack.empty()) {
      if (!fStarted && kind == fTop->Kind) {
        fStarted = true;
        return fTop;
      }
      if (kind == TJKind::Array && fWrapArray && !fStarted) {
        fStarted = true;
        TJNode* n = NewNode(fArena, kind, fListKey);
        Append(fArena, fTop, n);
        if (fRecord) fRecord->push_back(n);
        return n;
      }
      fNotAnObject = true;
      return nullptr;
    }
    TJNode* n = static_cast<TJNode*>(fArena.Alloc(sizeof(TJNode)));
    n->Key = fStack.back().Node->Kind == TJKind::Object ? fKey : "";
    n->Text = "";
    n->KeyLen = fStack.back().Node->Kind == TJKind::Object ? fKeyLen : 0;
    n->Length = 0;
    n->Capacity = 0;
    n->Kind = kind;
    fPending.push_back(n);
    if (fRecord) fRecord->push_back(n);
    return n;
  }
  bool AddText(TJKind kind, const char* s, rapidjson::SizeType len, bool copy) {
    TJNode* n = Add(kind);
    if (!n) return false;
    n->Text = copy ? fArena.Copy({s, len}) : s;
    n->Length = len;
    return true;
  }
  bool Open(TJKind kind) {
    if (fStack.size() >= fMaxDepth) {
      fTooDeep = true;
      return false;
    }
    TJNode* n = Add(kind);
    if (!n) return false;
    fStack.push_back(TLevel{n, fPending.size()});
    return true;
  }
  // The children gathered since the container opened become its array.
  bool Close() {
    const TLevel level = fStack.back();
    fStack.pop_back();
    const size_t count = fPending.size() - level.First;
    TJNode* n = level.Node;
    n->Children = nullptr;
    n->Length = n->Capacity = static_cast<uint32_t>(count);
    if (count) {
      n->Children = static_cast<TJNode**>(fArena.Alloc(sizeof(TJNode*) * count));
      std::memcpy(n->Children, fPending.data() + level.First, sizeof(TJNode*) * count);
    }
    fPending.resize(level.First);
    return true;
  }

  TArena& fArena;
  TJNode* fTop;
  std::string_view fListKey;
  bool fWrapArray;
  size_t fMaxDepth;
  std::vector<TJNode*>* fRecord;
  struct TLevel {
    TJNode* Node;
    size_t First;  // its first child in fPending
  };
  std::vector<TLevel> fStack;
  std::vector<TJNode*> fPending;  // children of the open containers, in order
  const char* fKey = "";
  uint32_t fKeyLen = 0;
  bool fStarted = false;
  bool fTooDeep = false;
  bool fNotAnObject = false;
};

// Text the writer made itself, parsed into nodes (no depth cap: it holds what the walk wrote; the
// iterative parser does not recurse). Raises when the text does not parse, which would be a
// fault of the writer. A value read already (its depth checked) goes through the recursive
// parser, whose stack starts without a null pointer.
void ParseOwnText(char* text, TArena& arena, TJNode* top, std::vector<TJNode*>* record, bool checked = false) {
  TTreeBuilder builder(arena, top, {}, false, SIZE_MAX, record);
  rapidjson::InsituStringStream input(text);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
  const bool parsed = checked ? !reader.Parse<kFlags>(input, builder).IsError()
                              : !reader.Parse<kFlags | rapidjson::kParseIterativeFlag>(input, builder).IsError();
  if (!parsed)
    throw Exception("Serialization: the JSON text written so far does not parse again (at byte " +
                    std::to_string(reader.GetErrorOffset()) + ")");
}

// Element handles: a node of the tree (a pointer, 8-aligned), or, for elements written while the
// document streamed, a tagged number: the container's frame, or the value's place in document
// order. Both stay valid when the tree is built.
constexpr uintptr_t kTagMask = 7, kFrameTag = 1, kSeqTag = 2;
TSerializationElement Tagged(uint32_t n, uintptr_t tag) {
  return reinterpret_cast<TSerializationElement>((static_cast<uintptr_t>(n) << 3) | tag);
}
uintptr_t TagOf(TSerializationElement e) { return reinterpret_cast<uintptr_t>(e) & kTagMask; }
uint32_t NumberOf(TSerializationElement e) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(e) >> 3); }

[[noreturn]] void UnknownElement() { throw EArgumentException("Serialization: the JSON element handle belongs to no element of the document"); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The document

struct TJSONSerializationContext::TDocument {
  explicit TDocument(bool pretty) : Pretty(pretty) { NewRoot(); }

  const bool Pretty;

  // ---- streaming: the text of what was written, the containers still open ----------------------
  struct TFrame {
    uint32_t Seq;    // its place in document order
    uint32_t Count;  // members or items written into it
    TJKind Kind;
    bool Open;
    TJNode* Node;  // once the tree is built
  };
  // An open container and the container last opened in it, while that one is still its last
  // member: what DeleteBlock may take back (the walk deletes only containers it has just
  // written; any other delete builds the tree).
  struct TOpen {
    uint32_t Frame;
    uint32_t LastCount = 0;   // the members of this container just after it
    uint32_t LastSeq = 0;     // its place
    uint32_t LastFrames = 0;  // the frames there were before it
    size_t LastStart = std::string_view::npos;  // where its text begins (its comma included); npos: none
    size_t LastKey = 0;       // its quoted key in the text
    size_t LastKeyLen = 0;
  };
  bool Streaming = true;
  TBuffer Out;
  std::vector<TFrame> Frames;  // 0 is the root
  std::vector<TOpen> Stack;    // the open containers, the root first
  uint32_t Seq = 0;            // values written so far

  // The innermost open container while compact text streams, for the fast path of a scalar
  // written into it (the usual case): the handle that names it (nullptr for the root) or, in
  // pretty text and once the tree is built, a handle no element has.
  TSerializationElement FastParent = nullptr;
  uint32_t FastFrame = 0;
  bool FastObject = true;

  // ---- the tree -----------------------------------------------------------------------------
  TArena Arena;
  TJNode* Root = nullptr;
  std::vector<TJNode*> SeqNodes;  // the nodes of streamed values, by their place
  size_t TextBytes = 0;           // what the written text will need, roughly

  // An empty document that streams.
  void NewRoot() {
    ResetPull();
    Streaming = true;
    Out.Clear();
    Out += '{';
    Frames.assign(1, TFrame{0, 0, TJKind::Object, true, nullptr});
    Stack.assign(1, TOpen{0});
    Seq = 0;
    ResetTree();
    SetFastParent();
  }
  // An empty tree (reading).
  void NewTree() {
    ResetPull();
    Streaming = false;
    Out.Clear();
    Frames.clear();
    Stack.clear();
    Seq = 0;
    ResetTree();
    SetFastParent();
  }
  void ResetTree() {
    Arena.Reset();
    SeqNodes.clear();
    TextBytes = 0;
    Root = NewNode(Arena, TJKind::Object, {});
  }

  // ---- streaming ----------------------------------------------------------------------------

  static TSerializationElement NoElement() { return reinterpret_cast<TSerializationElement>(kTagMask); }
  // Keys and values up to this size may take the fast paths (room is reserved for them at once).
  static constexpr size_t kFastLimit = size_t(1) << 20;

  // Follows the innermost open container.
  void SetFastParent() {
    if (!Streaming || Pretty || Stack.empty()) {
      FastParent = NoElement();
      return;
    }
    FastFrame = Stack.back().Frame;
    FastParent = FastFrame == 0 ? nullptr : Tagged(FastFrame, kFrameTag);
    FastObject = Frames[FastFrame].Kind == TJKind::Object;
  }

  // The fast path: the cursor past the separator and the key of a new member of the innermost
  // container, with room for value bytes after it; nullptr when the general path must write it
  // (another parent, pretty text, the tree, a key that needs an escape, a very long value).
  [[gnu::always_inline]] char* BeginFast(TSerializationElement parent, std::string_view key, size_t value) {
    if (parent != FastParent || key.size() > kFastLimit || value > kFastLimit) return nullptr;
    char* p = Out.Reserve(key.size() + value + 4);
    *p = ',';
    p += Frames[FastFrame].Count != 0;
    if (!FastObject) return p;
    *p++ = '"';
    if (!CopyPlain(p, key.data(), key.size())) return nullptr;
    p += key.size();
    p[0] = '"';
    p[1] = ':';
    return p + 2;
  }
  // Ends the member BeginFast began at p; its handle.
  [[gnu::always_inline]] TSerializationElement EndFast(const char* p) {
    Out.SetEnd(p);
    ++Frames[FastFrame].Count;
    return Tagged(Seq++, kSeqTag);
  }
  // A string member begun at p: copied at once when it needs no escape.
  TSerializationElement EndFastString(char* p, std::string_view text) {
    *p = '"';
    if (CopyPlain(p + 1, text.data(), text.size())) {
      p[text.size() + 1] = '"';
      return EndFast(p + text.size() + 2);
    }
    const size_t start = Out.size();
    Out.SetEnd(p);
    try {
      AppendCompactString(Out, text);
    } catch (...) {
      Out.Truncate(start);
      throw;
    }
    ++Frames[FastFrame].Count;
    return Tagged(Seq++, kSeqTag);
  }

  // The stack position of the open container the handle names, after closing those opened
  // inside it; npos when it names none (a closed container, a value, a node).
  size_t OpenParent(TSerializationElement parent) {
    uint32_t frame = 0;
    if (parent) {
      if (TagOf(parent) != kFrameTag) return std::string_view::npos;
      frame = NumberOf(parent);
      if (frame >= Frames.size()) UnknownElement();
    }
    if (Stack.back().Frame == frame) return Stack.size() - 1;  // the usual case: the innermost
    if (!Frames[frame].Open) return std::string_view::npos;
    while (Stack.back().Frame != frame) CloseTop();
    return Stack.size() - 1;
  }

  void CloseTop() {
    TFrame& f = Frames[Stack.back().Frame];
    AppendClose(Out, f.Kind == TJKind::Object, Pretty, (Stack.size() - 1) * 4);
    f.Open = false;
    Stack.pop_back();
    SetFastParent();
  }

  // Starts a member (or an item) of the container at stack position d, up to its value; where
  // its key is in the text.
  std::pair<size_t, size_t> BeginMember(size_t d, std::string_view key) {
    CheckNodeSize(key);
    TFrame& f = Frames[Stack[d].Frame];
    AppendSeparator(Out, f.Count == 0, Pretty, d * 4);
    size_t at = Out.size(), length = 0;
    if (f.Kind == TJKind::Object) {
      AppendString(Out, key, Pretty);
      length = Out.size() - at;
      Out += Pretty ? std::string_view(": ") : std::string_view(":");
    }
    ++f.Count;
    ++Seq;
    return {at, length};
  }

  TSerializationElement OpenContainer(size_t d, std::string_view key, TJKind kind) {
    const size_t start = Out.size();
    const uint32_t seq = Seq;
    const auto frame = static_cast<uint32_t>(Frames.size());
    const char bracket = kind == TJKind::Object ? '{' : '[';
    size_t at = start, length = 0;
    // Compact text with a key that needs no escape is written at once.
    char* p = Pretty || key.size() > kFastLimit ? nullptr : Out.Reserve(key.size() + 5);
    if (p) {
      TFrame& f = Frames[Stack[d].Frame];
      *p = ',';
      p += f.Count != 0;
      at += f.Count != 0;
      if (f.Kind == TJKind::Object) {
        *p = '"';
        if (CopyPlain(p + 1, key.data(), key.size())) {
          p += key.size() + 1;
          p[0] = '"';
          p[1] = ':';
          p += 2;
          length = key.size() + 2;
        } else {
          p = nullptr;
        }
      }
      if (p) {
        *p++ = bracket;
        Out.SetEnd(p);
        ++f.Count;
        ++Seq;
      }
    }
    if (!p) {
      std::tie(at, length) = BeginMember(d, key);
      Out += bracket;
    }
    Frames.push_back(TFrame{seq, 0, kind, true, nullptr});
    TOpen& o = Stack[d];
    o.LastCount = Frames[o.Frame].Count;
    o.LastSeq = seq;
    o.LastFrames = frame;
    o.LastStart = start;
    o.LastKey = at;
    o.LastKeyLen = length;
    Stack.push_back(TOpen{frame});
    if (!Pretty) {
      FastFrame = frame;
      FastParent = Tagged(frame, kFrameTag);
      FastObject = kind == TJKind::Object;
    }
    return Tagged(frame, kFrameTag);
  }

  // Writes a value through emit; a failure takes back everything the value began.
  template <class Emit>
  TSerializationElement PutValue(size_t d, std::string_view key, Emit&& emit) {
    const uint32_t frame = Stack[d].Frame;
    const size_t length = Out.size();
    const uint32_t seq = Seq, count = Frames[frame].Count;
    BeginMember(d, key);
    uint32_t inner = 0;
    try {
      emit(inner, (d + 1) * 4);
    } catch (...) {
      Out.Truncate(length);
      Seq = seq;
      Frames[frame].Count = count;
      throw;
    }
    Seq += inner;
    return Tagged(seq, kSeqTag);
  }

  // True when the member last written into the open container has that key.
  bool LastKeyIs(const TOpen& o, std::string_view key) {
    TBuffer quoted;
    AppendString(quoted, key, Pretty);
    return quoted.View() == Out.View().substr(o.LastKey, o.LastKeyLen);
  }

  // The tree of what was written so far, with the open containers closed; the handles given out
  // keep their elements.
  void ToTree() {
    if (!Streaming) return;
    TBuffer closed;
    closed += Out.View();
    for (size_t d = Stack.size(); d-- > 0;)
      AppendClose(closed, Frames[Stack[d].Frame].Kind == TJKind::Object, Pretty, d * 4);
    const size_t bytes = closed.size();
    ResetTree();
    std::vector<TJNode*> nodes;
    nodes.reserve(Seq);
    ParseOwnText(CopyText(closed.View()), Arena, Root, &nodes);
    if (nodes.size() != Seq) throw Exception("Serialization: the JSON text written so far holds other values than were written");
    for (TFrame& f : Frames) f.Node = &f == &Frames[0] ? Root : nodes[f.Seq];
    SeqNodes = std::move(nodes);
    TextBytes = bytes;
    Streaming = false;
    Out.Clear();
    Stack.clear();
    SetFastParent();
  }

  // ---- the tree -----------------------------------------------------------------------------

  // A text to be parsed in place, in the arena: the nodes point into it.
  char* CopyText(std::string_view text) {
    char* copy = static_cast<char*>(Arena.Alloc(text.size() + 1));
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
  }

  TJNode* Node(TSerializationElement e) {
    if (!e) return Root;
    switch (TagOf(e)) {
      case 0: return AsNode(e);
      case kFrameTag:
        if (NumberOf(e) >= Frames.size() || !Frames[NumberOf(e)].Node) UnknownElement();
        return Frames[NumberOf(e)].Node;
      case kSeqTag:
        if (NumberOf(e) >= SeqNodes.size()) UnknownElement();
        return SeqNodes[NumberOf(e)];
      default: UnknownElement();
    }
  }
  // The node of a handle for reading: the tree is built first if the document still streams, or
  // is still pulled.
  TJNode* Parent(TSerializationElement e) {
    if (Pull) LeavePull();
    if (Streaming) ToTree();
    return Node(e);
  }
  TJNode* AddMember(TSerializationElement parent, std::string_view key, TJKind kind) {
    TextBytes += key.size() + 8;
    TJNode* n = NewNode(Arena, kind, key);
    Append(Arena, Node(parent), n);
    return n;
  }
  TJNode* AddText(TSerializationElement parent, std::string_view key, TJKind kind, std::string_view text) {
    TextBytes += key.size() + text.size() + 8;
    TJNode* n = TextNode(Arena, key, kind, text);
    Append(Arena, Node(parent), n);
    return n;
  }
  // A value given as JSON text that parses (its own, or one read already: checked), as nodes
  // under the key.
  TJNode* ParseValueText(std::string_view key, std::string_view value, bool checked = false) {
    CheckNodeSize(key);
    char* text = static_cast<char*>(Arena.Alloc(value.size() + 3));
    text[0] = '[';
    std::memcpy(text + 1, value.data(), value.size());
    text[value.size() + 1] = ']';
    text[value.size() + 2] = '\0';
    TJNode* holder = NewNode(Arena, TJKind::Array, {});
    ParseOwnText(text, Arena, holder, nullptr, checked);
    TJNode* n = holder->Children[0];
    n->Key = Arena.Copy(key);
    n->KeyLen = static_cast<uint32_t>(key.size());
    return n;
  }
  // A value given as its own JSON text, parsed into nodes and added under the key.
  TJNode* AddParsed(TSerializationElement parent, std::string_view key, std::string_view value) {
    TextBytes += key.size() + value.size() + 8;
    TJNode* n = ParseValueText(key, value);
    Append(Arena, Node(parent), n);
    return n;
  }

  // ---- writing in either mode ---------------------------------------------------------------

  // A value of a fixed kind: null, a literal, a number text or a string.
  TSerializationElement Put(TSerializationElement parent, std::string_view key, TJKind kind, std::string_view text) {
    if (Streaming) {
      const size_t d = OpenParent(parent);
      if (d != std::string_view::npos) {
        CheckNodeSize(text);
        return PutValue(d, key, [&](uint32_t&, size_t) {
          switch (kind) {
            case TJKind::Null: Out += "null"; return;
            case TJKind::False: Out += "false"; return;
            case TJKind::True: Out += "true"; return;
            case TJKind::Number: Out += text; return;
            default: AppendString(Out, text, Pretty); return;
          }
        });
      }
      ToTree();
    }
    if (kind == TJKind::Number || kind == TJKind::String) return AsElement(AddText(parent, key, kind, text));
    return AsElement(AddMember(parent, key, kind));
  }

  TSerializationElement PutVariant(TSerializationElement parent, std::string_view key, const Variant& v, bool simple) {
    if (Streaming) {
      const size_t d = OpenParent(parent);
      if (d != std::string_view::npos)
        return PutValue(d, key, [&](uint32_t& inner, size_t indent) { TVariantText(Out, simple, Pretty, inner).Value(v, indent); });
      ToTree();
    }
    // Built as text first, so that a failure leaves the document as it was.
    TBuffer text;
    uint32_t inner = 0;
    TVariantText(text, simple, false, inner).Value(v, 0);
    return AsElement(AddParsed(parent, key, text.View()));
  }

  TSerializationElement Open(TSerializationElement parent, std::string_view key, TJKind kind) {
    if (Streaming) {
      const size_t d = OpenParent(parent);
      if (d != std::string_view::npos) return OpenContainer(d, key, kind);
      ToTree();
    }
    return AsElement(AddMember(parent, key, kind));
  }

  void Delete(TSerializationElement parent, std::string_view key) {
    if (Streaming) {
      // The walk takes back the member it has just written: that one is cut off the text.
      if (!parent || TagOf(parent) == kFrameTag) {
        const uint32_t frame = parent ? NumberOf(parent) : 0;
        if (frame >= Frames.size()) UnknownElement();
        if (Frames[frame].Open && Frames[frame].Kind != TJKind::Object) return;
        const size_t d = OpenParent(parent);
        if (d != std::string_view::npos && Stack[d].LastStart != std::string_view::npos &&
            Frames[Stack[d].Frame].Count == Stack[d].LastCount && LastKeyIs(Stack[d], key)) {
          TOpen& o = Stack[d];
          Out.Truncate(o.LastStart);
          Frames.resize(o.LastFrames);
          Seq = o.LastSeq;
          --Frames[o.Frame].Count;
          o.LastStart = std::string_view::npos;
          return;
        }
      }
      ToTree();
    }
    TJNode* p = Node(parent);
    if (p->Kind != TJKind::Object) return;
    // The last member of that key.
    for (uint32_t i = p->Length; i-- > 0;) {
      if (p->Children[i]->KeyView() != key) continue;
      std::memmove(p->Children + i, p->Children + i + 1, sizeof(TJNode*) * (p->Length - i - 1));
      --p->Length;
      return;
    }
  }

  bool IsEmpty(TSerializationElement element) {
    if (Pull) LeavePull();
    if (Streaming) {
      if (!element) return Frames[0].Count == 0;
      if (TagOf(element) == kFrameTag) {
        if (NumberOf(element) >= Frames.size()) UnknownElement();
        return Frames[NumberOf(element)].Count == 0;
      }
      ToTree();
    }
    TJNode* n = Node(element);
    return n->Count() == 0;
  }

  // ---- the tree of a text -------------------------------------------------------------------

  // Parses the text from its first value (at start) into an empty tree, a top array under the
  // list key when wrap; records the nodes in document order when asked. Bad text raises
  // EMalformedInput naming the byte, and leaves the document empty.
  void ParseTree(std::string_view text, size_t start, bool wrap, const std::string& listKey,
                 std::vector<TJNode*>* record) {
    char* source = CopyText(text.substr(start));
    TTreeBuilder builder(Arena, Root, listKey, wrap, static_cast<size_t>(kJSONMaxDepth), record);
    rapidjson::InsituStringStream input(source);
    rapidjson::Reader reader;
    // Depth is capped by the builder before the parser recurses further.
    constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
    rapidjson::ParseResult result = reader.Parse<kFlags>(input, builder);
    // The parser takes a NUL character for the end of the text: one that stops it early, after the
    // document or inside it, is an error (found here rather than by a scan of the whole text).
    const size_t offset = start + (result ? input.Tell() : result.Offset());
    const bool nul = offset < text.size() && text[offset] == '\0';
    if (result && !nul) return;
    std::string what;
    if (nul) what = "a NUL character in the text";
    else if (builder.TooDeep()) what = internal::JSONTooDeepText(kJSONMaxDepth);
    else if (builder.NotAnObject()) what = std::string(internal::kJSONNotAnObjectText);
    else what = rapidjson::GetParseError_En(result.Code());
    NewRoot();  // nothing of a broken text stays behind
    throw EMalformedInput("Serialization: Malformed JSON at byte " + std::to_string(offset) + ": " + what,
                          static_cast<int64_t>(offset));
  }

  // ---- reading as the walk goes -------------------------------------------------------------
  // Each frame is a container being read, with its child at hand; the walk's handles are the
  // values' places in document order (the top object has none), so that they name the same
  // elements once the tree is built after all, for a request out of order.

  enum class TPullState : uint8_t { Unread, Entered, Done };  // of a container at hand
  struct TPullChild {
    uint32_t Seq = 0;
    std::string_view Key;
    internal::TJSONPullValue Value;
    TPullState State = TPullState::Unread;
    TJNode* Tree = nullptr;  // the container as a tree, once a variant asked for it whole
  };
  struct TPullFrame {
    uint32_t Seq = 0;        // the container's place (not used for the top)
    int32_t Index = -1;      // of the child at hand; -1 before the first
    uint32_t KeysFirst = 0;  // the keys of its members so far, in PullKeys
    bool Object = true;
    bool Virtual = false;  // the top around a bare list: no brackets of its own
    bool Ended = false;    // the top only: its last child is behind (inner frames are dropped at their end)
    TPullChild Child;
  };
  enum class TPull : uint8_t { Found, None, Tree };

  std::unique_ptr<internal::TJSONPullParser> Pull;  // set while the document is pulled
  std::vector<TPullFrame> PullFrames;                // the top first
  std::vector<std::string_view> PullKeys;
  uint32_t PullSeq = 0;     // values met so far
  std::string PullOwned;    // the text of a stream that is no memory stream
  std::string_view PullText;  // the whole text (a NUL character follows it)
  size_t PullStart = 0;       // where its first value begins
  std::string PullListKey;
  bool PullWrap = false;
  TJNode PullNode{};  // the value at hand, as a node for the conversions

  void ResetPull() {
    Pull.reset();
    PullFrames.clear();
    PullKeys.clear();
    PullSeq = 0;
    PullOwned.clear();
    PullText = {};
  }

  // Starts pulling the text from its first value at start: the caller's text, which must stay as
  // it is meanwhile, or the one handed over in owned.
  void BeginPull(std::string_view text, size_t start, bool wrap, std::string listKey, std::string* owned) {
    NewTree();
    if (owned) {
      PullOwned = std::move(*owned);
      text = PullOwned;
    }
    PullText = text;
    PullStart = start;
    PullWrap = wrap;
    PullListKey = std::move(listKey);
    Pull = std::make_unique<internal::TJSONPullParser>(text.data() + start, text.size() - start, start,
                                                       kJSONMaxDepth);
    TPullFrame& root = PullFrames.emplace_back();
    root.Virtual = wrap;
    root.Ended = start == text.size();
    if (wrap || start == text.size()) return;
    const internal::TJSONPullValue top = Pull->Value();
    switch (top.Kind) {
      case internal::TJSONPullKind::Object:
        if (!Pull->Open(top)) PullFrames[0].Ended = true;
        return;
      // Where RapidJSON's handler would have stopped it: at a number's start, past other values.
      case internal::TJSONPullKind::Number: Pull->Fail(top.Start, internal::kJSONNotAnObjectText);
      case internal::TJSONPullKind::Array: Pull->Fail(top.Start + 1, internal::kJSONNotAnObjectText);
      default: Pull->Fail(Pull->Position(), internal::kJSONNotAnObjectText);
    }
  }

  // The document as a tree from here on, for what the pull cannot serve; the handles given out
  // keep their elements.
  void LeavePull() {
    const uint32_t seen = PullSeq;
    const size_t start = PullStart;
    const bool wrap = PullWrap;
    const std::string listKey = std::move(PullListKey);
    // The text stays until the tree holds it (a short one moves with its string).
    const std::string owned = std::move(PullOwned);
    const std::string_view text = owned.empty() ? PullText : std::string_view(owned);
    std::vector<TJNode*> nodes;
    NewTree();
    CheckJSONUtf8(text, start);  // the pull checked only what it read so far
    if (start < text.size()) ParseTree(text, start, wrap, listKey, &nodes);
    if (nodes.size() < seen) throw Exception("Serialization: the JSON text holds fewer values than were read from it");
    SeqNodes = std::move(nodes);
  }

  // Where a handle is: frame k itself (child false), or the child at hand in frame k.
  bool PullLocate(TSerializationElement e, size_t& k, bool& child) const {
    child = false;
    if (!e) {
      k = 0;
      return true;
    }
    if (TagOf(e) != kSeqTag) return false;
    const uint32_t seq = NumberOf(e);
    for (size_t j = PullFrames.size(); j-- > 0;) {
      const TPullFrame& f = PullFrames[j];
      if (j > 0 && f.Seq == seq) {
        k = j;
        return true;
      }
      if (f.Index >= 0 && f.Child.Seq == seq) {
        k = j;
        child = true;
        return true;
      }
    }
    return false;
  }

  // Reads the next member or item of the innermost frame k as its child at hand; false at its end
  // (a frame other than the top is then dropped).
  bool PullNext(size_t k) { return PullNextInline(k); }
  // PullNext where the walk asks for the next member or item, without a call of its own.
  [[gnu::always_inline]] bool PullNextInline(size_t k) {
    TPullFrame& f = PullFrames[k];
    if (f.Ended) return false;
    TPullChild& c = f.Child;
    if (f.Index >= 0 && c.Value.IsContainer() && c.State == TPullState::Unread) Pull->Skip(c.Value, PullSeq);
    std::string_view key;
    bool more;
    if (f.Virtual) {
      more = f.Index < 0;
      if (more) {
        key = PullListKey;
        Pull->Value(c.Value);
      }
    } else {
      more = Pull->Member(f.Object, f.Index < 0, key, c.Value);
    }
    if (!more) {
      if (k == 0) {
        f.Ended = true;
      } else {
        PullKeys.resize(f.KeysFirst);
        PullFrames.pop_back();
        PullFrames[k - 1].Child.State = TPullState::Done;
      }
      return false;
    }
    // Kept from the registers: a copy loaded whole from where it was just stored waits for the store.
    c.Key = key;
    if (f.Object) PullKeys.push_back(key);
    c.Seq = PullSeq++;
    c.State = TPullState::Unread;
    c.Tree = nullptr;
    ++f.Index;
    return true;
  }

  // Opens the unread container at hand in the innermost frame k as a new frame at its first
  // child; false when it is empty.
  bool PullEnter(size_t k) {
    TPullChild& c = PullFrames[k].Child;
    c.State = TPullState::Done;
    if (!Pull->Open(c.Value)) return false;
    c.State = TPullState::Entered;
    const uint32_t seq = c.Seq;
    const bool object = c.Value.Kind == internal::TJSONPullKind::Object;
    // Filled field by field: a frame built whole and copied in waits for its own stores.
    TPullFrame& inner = PullFrames.emplace_back();
    inner.Seq = seq;
    inner.Index = -1;
    inner.KeysFirst = static_cast<uint32_t>(PullKeys.size());
    inner.Object = object;
    inner.Virtual = false;
    inner.Ended = false;
    PullNext(k + 1);
    return true;
  }

  // Reads the frames opened inside frame k to their ends.
  void PullCloseAbove(size_t k) {
    while (PullFrames.size() > k + 1)
      while (PullNext(PullFrames.size() - 1)) {}
  }

  // Moves to the parent's child at index; at is the frame that has it at hand.
  [[gnu::always_inline]] TPull PullChildAt(TSerializationElement parent, int32_t index, size_t& at) {
    // The usual request: the child at hand in the innermost frame, or the one after it.
    const size_t top = PullFrames.size() - 1;
    const TPullFrame& t = PullFrames[top];
    if (parent == FrameHandle(top, t) && index >= t.Index) {
      at = top;
      if (index == t.Index) return TPull::Found;
      if (index == t.Index + 1) return PullNextInline(top) ? TPull::Found : TPull::None;
    }
    // The first member or item of the container at hand (an object of a list, say).
    if (index == 0 && t.Index >= 0 && parent == Tagged(t.Child.Seq, kSeqTag) && t.Child.Value.IsContainer() &&
        t.Child.State == TPullState::Unread) {
      if (!PullEnter(top)) return TPull::None;
      at = top + 1;
      return TPull::Found;
    }
    return PullChildAtOtherwise(parent, index, at);
  }
  [[gnu::noinline]] TPull PullChildAtOtherwise(TSerializationElement parent, int32_t index, size_t& at) {
    size_t k;
    bool child;
    if (!PullLocate(parent, k, child)) return TPull::Tree;
    if (index < 0) return TPull::None;
    if (child) {
      const TPullChild& c = PullFrames[k].Child;
      if (!c.Value.IsContainer()) return TPull::None;  // a plain value has no children
      if (c.State != TPullState::Unread || index != 0) return TPull::Tree;
      if (!PullEnter(k)) return TPull::None;
      at = k + 1;
      return TPull::Found;
    }
    const TPullFrame& f = PullFrames[k];
    if (index == f.Index) {
      at = k;
      return TPull::Found;
    }
    if (index != f.Index + 1) return TPull::Tree;
    PullCloseAbove(k);
    if (!PullNext(k)) return TPull::None;
    at = k;
    return TPull::Found;
  }

  // The child at hand in frame k as a node for the conversions: a plain value as it was read; a
  // container as an empty one, or whole (read to its end as a tree); nullptr when it was read
  // already and only the tree has it now.
  TJNode* PullValueNode(size_t k, bool whole) {
    TPullChild& c = PullFrames[k].Child;
    if (c.Tree) return c.Tree;
    if (whole && c.Value.IsContainer()) {
      if (c.State != TPullState::Unread || PullFrames.size() != k + 1) return nullptr;
      const char* start = c.Value.Start;
      Pull->Skip(c.Value, PullSeq);
      c.State = TPullState::Done;
      c.Tree = ParseValueText(c.Key, {start, static_cast<size_t>(Pull->Position() - start)}, true);
      return c.Tree;
    }
    if (!c.Value.IsContainer()) return PlainNode(c);
    TJNode& n = PullNode;
    n.Kind = static_cast<TJKind>(c.Value.Kind);
    n.Children = nullptr;
    n.Length = 0;
    return &n;
  }
  // A plain value at hand as a node: only what the conversions look at.
  [[gnu::always_inline]] TJNode* PlainNode(const TPullChild& c) {
    TJNode& n = PullNode;
    n.Kind = static_cast<TJKind>(c.Value.Kind);
    n.Text = c.Value.Text.data();
    n.Length = static_cast<uint32_t>(c.Value.Text.size());
    return &n;
  }
  // The handle of frame f at depth k (the top has none).
  [[gnu::always_inline]] static TSerializationElement FrameHandle(size_t k, const TPullFrame& f) {
    return k ? Tagged(f.Seq, kSeqTag) : nullptr;
  }

  // The parent's child at index for a conversion (whole: containers as trees): its handle, and
  // its node in node; null when there is none.
  [[gnu::always_inline]] TSerializationElement ChildValue(TSerializationElement parent, int32_t index, bool whole,
                                                          TJNode*& node) {
    if (const TPullChild* c = PlainAtHand(parent, index)) {
      node = PlainNode(*c);
      return Tagged(c->Seq, kSeqTag);
    }
    return ChildValueOtherwise(parent, index, whole, node);
  }
  // The usual request of a conversion: the plain value at hand in the innermost frame, just
  // described; nullptr for any other.
  [[gnu::always_inline]] const TPullChild* PlainAtHand(TSerializationElement parent, int32_t index) const {
    if (!Pull) return nullptr;
    const size_t top = PullFrames.size() - 1;
    const TPullFrame& t = PullFrames[top];
    if (index == t.Index && parent == FrameHandle(top, t) && !t.Child.Value.IsContainer()) return &t.Child;
    return nullptr;
  }
  // A plain number at hand of that shape, summed by the parser already; nullptr for any other
  // value or request.
  [[gnu::always_inline]] const TPullChild* NumberAtHand(TSerializationElement parent, int32_t index,
                                                        internal::TJSONPullValue::TShape shape) const {
    const TPullChild* c = PlainAtHand(parent, index);
    return c && c->Value.Kind == internal::TJSONPullKind::Number && c->Value.Shape == shape ? c : nullptr;
  }
  const TPullChild* IntegerAtHand(TSerializationElement parent, int32_t index) const {
    return NumberAtHand(parent, index, internal::TJSONPullValue::TShape::Integer);
  }
  [[gnu::noinline]] TSerializationElement ChildValueOtherwise(TSerializationElement parent, int32_t index, bool whole,
                                                              TJNode*& node) {
    if (Pull) {
      size_t at;
      switch (PullChildAt(parent, index, at)) {
        case TPull::Found:
          node = PullValueNode(at, whole);
          if (node) return Tagged(PullFrames[at].Child.Seq, kSeqTag);
          break;
        case TPull::None: node = nullptr; return nullptr;
        case TPull::Tree: break;
      }
      LeavePull();
    }
    node = ChildAt(Parent(parent), index);
    return AsElement(node);
  }

  // Reads what the walk left, to the end of the text.
  void PullFinish() {
    if (!Pull) return;
    PullCloseAbove(0);
    while (PullNext(0)) {}
    if (PullStart < PullText.size()) Pull->End();
  }

  // The whole text: the open containers are closed (the document is complete).
  std::string_view Finish() {
    if (Streaming) {
      while (!Stack.empty()) CloseTop();
      return Out.View();
    }
    Out.Clear();
    AppendTree(Out, Root, Pretty, 0);
    return Out.View();
  }
};

TJSONSerializationContext::TJSONSerializationContext(TSerializationOptions options)
    : TSerializationContext(options), fDoc(std::make_unique<TDocument>((options & soPrettyJSON) != 0)) {}

TJSONSerializationContext::~TJSONSerializationContext() = default;

const TSerializationContextClass& TJSONSerializationContext::Class() {
  static const TSerializationContextClass cls = ContextClassOf<TJSONSerializationContext>("TJSONSerializationContext");
  return cls;
}

namespace {
[[maybe_unused]] const bool kJSONRegistered = [] {
  TSerializationContext::RegisterClass(soJSON, TJSONSerializationContext::Class());
  return true;
}();
}  // namespace

void TJSONSerializationContext::SetSignature(const TSerializationSignature& signature) {
  if (!(fOptions & soSignature)) return;
  TSerializationElement sig = fDoc->Open(nullptr, "signature", TJKind::Object);
  fDoc->Put(sig, "version", TJKind::String, signature.Version);
  fDoc->Put(sig, "className", TJKind::String, signature.ClassName);
}

// ---- writing ------------------------------------------------------------------------------------

// Each writes into the innermost container at once when it can (BeginFast), else through the
// general path.

TSerializationElement TJSONSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                              bool value, TSerializationAtributes) {
  if (char* p = fDoc->BeginFast(parent, name, 5)) {
    std::memcpy(p, value ? "true" : "false", 5);
    return fDoc->EndFast(p + (value ? 4 : 5));
  }
  return fDoc->Put(parent, name, value ? TJKind::True : TJKind::False, {});
}

namespace {
template <class T>
TSerializationElement WriteInteger(TJSONSerializationContext::TDocument& doc, TSerializationElement parent,
                                   std::string_view name, T value) {
  using TWide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
  if (char* p = doc.BeginFast(parent, name, kMaxDecimal)) return doc.EndFast(PutDecimal(p, static_cast<TWide>(value)));
  char buf[kMaxDecimal];
  return doc.Put(parent, name, TJKind::Number, {buf, static_cast<size_t>(PutDecimal(buf, static_cast<TWide>(value)) - buf)});
}

// A value whose text a function writes (at most 48 bytes, nothing to escape) as a string.
template <class Text>
TSerializationElement WriteShortText(TJSONSerializationContext::TDocument& doc, TSerializationElement parent,
                                     std::string_view name, Text text) {
  if (char* p = doc.BeginFast(parent, name, 48 + 2)) {
    *p = '"';
    const size_t n = text(p + 1);
    p[n + 1] = '"';
    return doc.EndFast(p + n + 2);
  }
  char buf[48];
  return doc.Put(parent, name, TJKind::String, {buf, text(buf)});
}
}  // namespace

TSerializationElement TJSONSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                              int32_t value, TSerializationAtributes) {
  return WriteInteger(*fDoc, parent, name, value);
}

TSerializationElement TJSONSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                              uint32_t value, TSerializationAtributes) {
  return WriteInteger(*fDoc, parent, name, value);
}

TSerializationElement TJSONSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                              int64_t value, TSerializationAtributes) {
  return WriteInteger(*fDoc, parent, name, value);
}

TSerializationElement TJSONSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                              uint64_t value, TSerializationAtributes) {
  return WriteInteger(*fDoc, parent, name, value);
}

TSerializationElement TJSONSerializationContext::WriteDateTimeElement(TSerializationElement parent,
                                                                      std::string_view name, TDateTime value,
                                                                      TSerializationAtributes) {
  return WriteShortText(*fDoc, parent, name, [value](char* out) { return internal::ISO8601Text(value, out); });
}

TSerializationElement TJSONSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                              double value, TSerializationAtributes) {
  return WriteShortText(*fDoc, parent, name, [value](char* out) { return internal::SerializationFloatText(value, out); });
}

TSerializationElement TJSONSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                              char value, TSerializationAtributes) {
  // An 8-bit character stands for itself when it is ASCII; a lone byte above 127 is no UTF-8.
  std::string text;
  AppendUtf8(text, static_cast<uint8_t>(value) < 0x80 ? static_cast<char32_t>(value) : 0xFFFD);
  return fDoc->Put(parent, name, TJKind::String, text);
}

TSerializationElement TJSONSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                              char16_t value, TSerializationAtributes) {
  std::string text;
  AppendUtf8(text, value >= 0xD800 && value <= 0xDFFF ? 0xFFFD : static_cast<char32_t>(value));
  return fDoc->Put(parent, name, TJKind::String, text);
}

// Every kind of text is a JSON string: the 8-bit and wide ones are UTF-8 here as well.
TSerializationElement TJSONSerializationContext::WriteAnsiStringElement(TSerializationElement parent,
                                                                        std::string_view name, std::string_view value,
                                                                        TSerializationAtributes attr) {
  return WriteStringElement(parent, name, value, attr);
}

TSerializationElement TJSONSerializationContext::WriteStringElement(TSerializationElement parent,
                                                                    std::string_view name, std::string_view value,
                                                                    TSerializationAtributes) {
  if (char* p = fDoc->BeginFast(parent, name, value.size() + 2)) return fDoc->EndFastString(p, value);
  return fDoc->Put(parent, name, TJKind::String, value);
}

TSerializationElement TJSONSerializationContext::WriteWideStringElement(TSerializationElement parent,
                                                                        std::string_view name, std::string_view value,
                                                                        TSerializationAtributes attr) {
  return WriteStringElement(parent, name, value, attr);
}

TSerializationElement TJSONSerializationContext::WriteBufferElement(TSerializationElement parent,
                                                                    std::string_view name, const void* data,
                                                                    int64_t size, TSerializationAtributes) {
  std::string_view bytes(static_cast<const char*>(data), data ? static_cast<size_t>(size) : 0);
  return fDoc->Put(parent, name, TJKind::String, BytesToHex(bytes));
}

TSerializationElement TJSONSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                              const Variant& value, TSerializationAtributes) {
  if (!value.IsArray() && IsInterfaceType(value.Type())) {
    auto* base = dynamic_cast<IBaseInterface*>(value.RawInterface());
    if (!base) SerializationUnsupportedVariant();
    return TSerializationWalk(*this).WritePropertyObject(parent, name, base->_obj());
  }
  return fDoc->PutVariant(parent, name, value, (fOptions & soSimpleVariant) != 0);
}

std::string TJSONSerializationContext::VariantToJSON(const Variant& value) {
  TBuffer text;
  uint32_t inner = 0;
  TVariantText(text, (fOptions & soSimpleVariant) != 0, (fOptions & soPrettyJSON) != 0, inner).Value(value, 0);
  return text.Take();
}

TSerializationElement TJSONSerializationContext::WriteBlockBegin(TSerializationElement parent, std::string_view name,
                                                                 int32_t, TSerializationAtributes) {
  return fDoc->Open(parent, name, TJKind::Object);
}

void TJSONSerializationContext::WriteBlockEnd(TSerializationElement, std::string_view) {}

void TJSONSerializationContext::DeleteBlock(TSerializationElement parent, std::string_view name) {
  fDoc->Delete(parent, name);
}

TSerializationElement TJSONSerializationContext::WriteListBegin(TSerializationElement parent, std::string_view name,
                                                                int32_t, TSerializationAtributes) {
  return fDoc->Open(parent, name, TJKind::Array);
}

TSerializationElement TJSONSerializationContext::WriteListElementBegin(TSerializationElement list, std::string_view,
                                                                       int32_t, TSerializationAtributes) {
  return fDoc->Open(list, {}, TJKind::Object);
}

void TJSONSerializationContext::WriteListElementEnd(TSerializationElement) {}
void TJSONSerializationContext::WriteListEnd(TSerializationElement) {}

// ---- reading ------------------------------------------------------------------------------------

void TJSONSerializationContext::GetSignature(TSerializationSignature& signature) {
  TDocument& doc = *fDoc;
  TJNode* sig = nullptr;
  if (doc.Pull && doc.PullFrames.size() == 1 && doc.PullFrames[0].Index <= 0) {
    // Pulled, the signature is found where writers put it: first.
    if (doc.PullFrames[0].Index < 0 && !doc.PullNext(0)) return;
    if (doc.PullFrames[0].Child.Key != "signature") return;
    sig = doc.PullValueNode(0, true);
    if (sig && sig->Kind != TJKind::Object) return;
  }
  if (!sig) sig = FindMember(doc.Parent(nullptr), "signature");
  if (!sig) return;
  if (TJNode* v = FindMember(sig, "version")) signature.Version = std::string(TextOf(v));
  if (TJNode* c = FindMember(sig, "className")) signature.ClassName = std::string(TextOf(c));
}

namespace {
void Describe(const TJNode* n, TSerializationChildElementInfo& info) {
  // The key into the name the walk keeps: resizing within its room and copying is cheaper than
  // the general assignment.
  const size_t length = std::min<uint32_t>(n->KeyLen, 255);
  info.Name.resize(length);
  if (length) std::memcpy(info.Name.data(), n->Key, length);
  info.KeyView = {};
  info.Attr = 0;
  info.Count = static_cast<int32_t>(n->Count());
}
}  // namespace

TSerializationElement TJSONSerializationContext::GetElementInfo(TSerializationElement element,
                                                                TSerializationChildElementInfo& info) {
  TJNode* n = fDoc->Parent(element);
  Describe(n, info);
  return AsElement(n);
}

TSerializationElement TJSONSerializationContext::GetChildElementInfo(TSerializationElement parent, int32_t index,
                                                                     TSerializationChildElementInfo& info) {
  if (TDocument& doc = *fDoc; doc.Pull) {
    size_t at;
    switch (doc.PullChildAt(parent, index, at)) {
      case TDocument::TPull::Found: {
        const TDocument::TPullChild& c = doc.PullFrames[at].Child;
        // The key where it stands in the text, or where the parser decoded it: not copied.
        info.KeyView = c.Key.data() ? c.Key.substr(0, 255) : std::string_view("", 0);
        info.Attr = 0;
        // A container's children are not known before they are read.
        info.Count = c.Value.IsContainer() ? -1 : 0;
        return Tagged(c.Seq, kSeqTag);
      }
      case TDocument::TPull::None: return nullptr;
      case TDocument::TPull::Tree: doc.LeavePull(); break;
    }
  }
  TJNode* n = ChildAt(fDoc->Parent(parent), index);
  if (!n) return nullptr;
  Describe(n, info);
  return AsElement(n);
}

TSerializationElement TJSONSerializationContext::GetSafeNodeChild(TSerializationElement node, int32_t index) {
  TJNode* n = fDoc->Parent(node);
  if (n->Kind != TJKind::Object || index < 0 || static_cast<uint32_t>(index) >= n->Count()) return nullptr;
  return AsElement(ChildAt(n, index));
}

TSerializationElement TJSONSerializationContext::GetSafeNodeChildValue(TSerializationElement node, int32_t index) {
  return GetSafeNodeChild(node, index);
}

bool TJSONSerializationContext::IsElementEmpty(TSerializationElement element) { return fDoc->IsEmpty(element); }

TSerializationElement TJSONSerializationContext::ReadBlockBegin(TSerializationElement element) {
  // Pulled, a block is opened when its first member is asked for.
  if (fDoc->Pull && element) return element;
  return AsElement(fDoc->Parent(element));
}

TSerializationElement TJSONSerializationContext::ReadBlockEnd(TSerializationElement element) {
  if (fDoc->Pull && element) return element;
  return AsElement(fDoc->Parent(element));
}

TSerializationElement TJSONSerializationContext::ReadListBegin(TSerializationElement parent, std::string_view name,
                                                               int32_t& count) {
  if (TDocument& doc = *fDoc; doc.Pull) {
    // Pulled, the list is found when it is the member at hand (the first of its key), or the first
    // member of an object not yet read; any other needs the tree.
    size_t k;
    bool child;
    if (doc.PullLocate(parent, k, child)) {
      bool served = true;
      if (child) {
        const TDocument::TPullChild& c = doc.PullFrames[k].Child;
        if (c.Value.Kind != internal::TJSONPullKind::Object) {
          if (c.Value.IsContainer() && c.State != TDocument::TPullState::Unread) served = false;
          else return nullptr;  // no object: no members
        } else if (c.State != TDocument::TPullState::Unread) {
          served = false;
        } else {
          if (!doc.PullEnter(k)) return nullptr;
          ++k;
        }
      } else if (!doc.PullFrames[k].Object) {
        return nullptr;
      } else if (doc.PullFrames[k].Index < 0 && !doc.PullNext(k)) {
        return nullptr;
      }
      if (served && k + 1 == doc.PullFrames.size()) {
        const TDocument::TPullFrame& f = doc.PullFrames[k];
        if (f.Index >= 0 && f.Child.Key == name &&
            std::find(doc.PullKeys.begin() + f.KeysFirst, doc.PullKeys.end() - 1, name) == doc.PullKeys.end() - 1) {
          count = f.Child.Value.Kind == internal::TJSONPullKind::Array ? -1 : 0;
          return Tagged(f.Child.Seq, kSeqTag);
        }
      }
    }
    doc.LeavePull();
  }
  TJNode* n = FindMember(fDoc->Parent(parent), name);
  if (!n) return nullptr;
  count = n->Kind == TJKind::Array ? static_cast<int32_t>(n->Length) : 0;
  return AsElement(n);
}

TSerializationElement TJSONSerializationContext::ReadListElementBegin(TSerializationElement list, int32_t index) {
  if (TDocument& doc = *fDoc; doc.Pull) {
    size_t k;
    bool child;
    if (doc.PullLocate(list, k, child)) {
      const bool array = child ? doc.PullFrames[k].Child.Value.Kind == internal::TJSONPullKind::Array
                               : !doc.PullFrames[k].Object;
      if (!array) return nullptr;
      size_t at;
      switch (doc.PullChildAt(list, index, at)) {
        case TDocument::TPull::Found: return Tagged(doc.PullFrames[at].Child.Seq, kSeqTag);
        case TDocument::TPull::None: return nullptr;
        case TDocument::TPull::Tree: break;
      }
    }
    doc.LeavePull();
  }
  TJNode* n = fDoc->Parent(list);
  if (n->Kind != TJKind::Array) return nullptr;
  return AsElement(ChildAt(n, index));
}

void TJSONSerializationContext::ReadListElementEnd(TSerializationElement) {}
void TJSONSerializationContext::ReadListEnd(TSerializationElement) {}

namespace {
// The parent's child at the index, converted into the out-value by convert; null when there is none.
template <class F>
TSerializationElement ReadChild(TJSONSerializationContext::TDocument& doc, TSerializationElement parent,
                                int32_t index, F&& convert, bool whole = false) {
  TJNode* n;
  TSerializationElement e = doc.ChildValue(parent, index, whole, n);
  if (n) convert(n);
  return e;
}
}  // namespace

TSerializationElement TJSONSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                             bool& value) {
  return ReadChild(*fDoc, parent, index, [&](TJNode* n) {
    if (n->Kind == TJKind::True) value = true;
    else if (n->Kind == TJKind::False) value = false;
  });
}

TSerializationElement TJSONSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                             int32_t& value) {
  if (const auto* c = fDoc->IntegerAtHand(parent, index)) {
    if (c->Value.Integer < INT32_MIN || c->Value.Integer > INT32_MAX) SerializationNotAnInteger(c->Value.Text);
    value = static_cast<int32_t>(c->Value.Integer);
    return Tagged(c->Seq, kSeqTag);
  }
  return ReadChild(*fDoc, parent, index, [&](TJNode* n) {
    std::string_view text = TextOf(n);
    int64_t v = SerializationTextToInt64(text);
    if (v < INT32_MIN || v > INT32_MAX) SerializationNotAnInteger(text);
    value = static_cast<int32_t>(v);
  });
}

TSerializationElement TJSONSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                             uint32_t& value) {
  if (const auto* c = fDoc->IntegerAtHand(parent, index)) {
    value = static_cast<uint32_t>(c->Value.Integer);
    return Tagged(c->Seq, kSeqTag);
  }
  return ReadChild(*fDoc, parent, index, [&](TJNode* n) {
    value = static_cast<uint32_t>(SerializationTextToInt64(TextOf(n)));
  });
}

TSerializationElement TJSONSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                             int64_t& value) {
  if (const auto* c = fDoc->IntegerAtHand(parent, index)) {
    value = c->Value.Integer;
    return Tagged(c->Seq, kSeqTag);
  }
  return ReadChild(*fDoc, parent, index, [&](TJNode* n) {
    value = SerializationTextToInt64(TextOf(n));
  });
}

TSerializationElement TJSONSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                             uint64_t& value) {
  return ReadChild(*fDoc, parent, index, [&](TJNode* n) {
    std::string_view text = TextOf(n);
    if (!internal::TryStrToUInt64(text, value)) SerializationNotAnInteger(text);
  });
}

TSerializationElement TJSONSerializationContext::ReadDateTimeElement(TSerializationElement parent, int32_t index,
                                                                     TDateTime& value) {
  return ReadChild(*fDoc, parent, index, [&](TJNode* n) {
    // A text that is no ISO 8601 date raises nothing and reads as the empty date.
    if (!TryISO8601ToDateTime(TextOf(n), value)) value = kEmptyDate;
  });
}

TSerializationElement TJSONSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                             double& value) {
  if (const auto* c = fDoc->NumberAtHand(parent, index, internal::TJSONPullValue::TShape::Decimal)) {
    value = c->Value.Decimal;
    return Tagged(c->Seq, kSeqTag);
  }
  return ReadChild(*fDoc, parent, index, [&](TJNode* n) {
    value = SerializationTextToDouble(TextOf(n));
  });
}

TSerializationElement TJSONSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                             char& value) {
  return ReadChild(*fDoc, parent, index, [&](TJNode* n) {
    std::u16string units = Utf8ToUtf16(TextOf(n));
    if (!units.empty()) value = static_cast<char>(units[0] & 0xFF);
  });
}

TSerializationElement TJSONSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                             char16_t& value) {
  return ReadChild(*fDoc, parent, index, [&](TJNode* n) {
    std::u16string units = Utf8ToUtf16(TextOf(n));
    if (!units.empty()) value = units[0];
  });
}

TSerializationElement TJSONSerializationContext::ReadAnsiStringElement(TSerializationElement parent, int32_t index,
                                                                       std::string& value) {
  return ReadStringElement(parent, index, value);
}

TSerializationElement TJSONSerializationContext::ReadStringElement(TSerializationElement parent, int32_t index,
                                                                   std::string& value) {
  return ReadChild(*fDoc, parent, index, [&](TJNode* n) {
    value.assign(TextOf(n));
  });
}

TSerializationElement TJSONSerializationContext::ReadWideStringElement(TSerializationElement parent, int32_t index,
                                                                       std::string& value) {
  return ReadStringElement(parent, index, value);
}

TSerializationElement TJSONSerializationContext::ReadBufferElement(TSerializationElement parent, int32_t index,
                                                                   std::string& bytes) {
  TJNode* n;
  TSerializationElement e = fDoc->ChildValue(parent, index, false, n);
  if (!n) {
    bytes.clear();
    return nullptr;
  }
  bytes = HexToBytes(TextOf(n));
  return e;
}

namespace {
std::string CompactText(const TJNode* n) {
  TBuffer text;
  AppendTree(text, n, false, 0);
  return text.Take();
}

Variant ReadVariant(const TJNode* n, const Variant& current);

Variant ReadVarArray(const TJNode* value, uint16_t type, const Variant& current) {
  if (VarTypeIsStr(type) || type == varVariant) {
    if (value->Kind != TJKind::Array) return current;
    const bool variants = type == varVariant;
    Variant a = Variant::CreateArray(variants ? varVariant : varOleStr, 0, static_cast<int32_t>(value->Length) - 1);
    for (uint32_t i = 0; i < value->Length; ++i) {
      const TJNode* c = value->Children[i];
      a.ArrayPut(static_cast<int32_t>(i),
                 variants ? ReadVariant(c, Variant()) : Variant::FromString(std::string(TextOf(c)), varOleStr));
    }
    return a;
  }
  return VarArrayFromMemory(type, HexToBytes(TextOf(value)));
}

Variant ReadVariant(const TJNode* n, const Variant& current) {
  switch (n->Kind) {
    case TJKind::Number: return internal::JSONNumberVariant(n->TextView());
    case TJKind::String: return Variant(std::string(n->TextView()));
    case TJKind::Null: return Variant::Null();
    case TJKind::True: return Variant(true);
    case TJKind::False: return Variant(false);
    case TJKind::Array: {
      if (n->Length && n->Children[0]->IsContainer()) return Variant(CompactText(n));
      Variant a = Variant::CreateArray(varVariant, 0, static_cast<int32_t>(n->Length) - 1);
      for (uint32_t i = 0; i < n->Length; ++i) a.ArrayPut(static_cast<int32_t>(i), ReadVariant(n->Children[i], Variant()));
      return a;
    }
    case TJKind::Object: break;
  }
  TJNode* self = const_cast<TJNode*>(n);
  const TJNode* value = FindMember(self, "value");
  if (!value) return Variant(CompactText(n));
  const TJNode* kind = FindMember(self, "kind");
  const TJNode* typeNode = FindMember(self, "type");
  std::string_view typeName = typeNode ? TextOf(typeNode) : std::string_view();
  if (kind && TextOf(kind) == "array") {
    uint16_t type = varUString;
    if (typeNode && typeName != "oleString" && !VarTypeFromSerializationName(typeName, type)) SerializationUnreadableVariant();
    return ReadVarArray(value, type, current);
  }
  switch (value->Kind) {
    case TJKind::Number:
    case TJKind::Null:
    case TJKind::True:
    case TJKind::False: return ReadVariant(value, current);
    case TJKind::Object:
    case TJKind::Array: return current;
    case TJKind::String: break;
  }
  const std::string text(value->TextView());
  if (!typeNode || typeName == "string" || typeName == "oleString") return Variant(text);
  uint16_t type;
  if (!VarTypeFromSerializationName(typeName, type)) SerializationUnreadableVariant();
  switch (type) {
    case varEmpty: return Variant();
    case varNull: return Variant::Null();
    case varString: return Variant::FromString(text, varString);
    case varByte: return Variant::FromByte(static_cast<uint8_t>(SerializationTextToInt64(text)));
    case varShortInt: return Variant::FromShortInt(static_cast<int8_t>(SerializationTextToInt64(text)));
    case varWord: return Variant::FromWord(static_cast<uint16_t>(SerializationTextToInt64(text)));
    case varSmallint: return Variant::FromSmallint(static_cast<int16_t>(SerializationTextToInt64(text)));
    case varInteger: return Variant(static_cast<int32_t>(SerializationTextToInt64(text)));
    case varSingle:
    case varDouble:
    case varCurrency: return Variant(SerializationTextToDouble(text));
    case varDate: {
      TDateTime d;
      return TryISO8601ToDateTime(text, d) ? Variant::FromDate(d) : current;
    }
    case varBoolean: return Variant(SerializationTextToBool(text));
    case varUInt32:
    case varInt64: return Variant(SerializationTextToInt64(text));
    case varUInt64: {
      uint64_t u;
      if (!internal::TryStrToUInt64(text, u)) SerializationNotAnInteger(text);
      return Variant(u);
    }
    case varVariant: return Variant::FromString(text, varOleStr);
    default: SerializationUnreadableVariant();
  }
}
}  // namespace

TSerializationElement TJSONSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                             Variant& value) {
  return ReadChild(
      *fDoc, parent, index, [&](TJNode* n) { value = ReadVariant(n, value); }, true);
}

// A number: a double when its text has a fraction, else a 64-bit integer (unsigned beyond the
// signed range, so that every integer we write reads back).
Variant internal::JSONNumberVariant(std::string_view text) {
  bool fraction = false;
  for (char c : text) fraction |= c == '.' || c == 'e' || c == 'E';
  if (fraction) {
    double d;
    if (TrySerializationStrToFloat(text, d)) {
      if (d != std::trunc(d) || !(std::fabs(d) < 9.2e18)) return Variant(d);
      return Variant(static_cast<int64_t>(d));
    }
  }
  int64_t i;
  if (internal::TryStrToInt64(text, i)) return Variant(i);
  uint64_t u;
  if (internal::TryStrToUInt64(text, u)) return Variant(u);
  SerializationNotAnInteger(text);
}

// ---- the document ---------------------------------------------------------------------------------

void TJSONSerializationContext::Prepare(TStream&, TObject*) {}

void TJSONSerializationContext::Clear() { fDoc->NewRoot(); }

size_t internal::JSONTextStart(std::string_view text) {
  size_t start = 0;
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r'))
    ++start;
  return start;
}

void TJSONSerializationContext::Read(TStream& stream, TObject* object) { Load(stream, object, false); }

void TJSONSerializationContext::ReadForWalk(TStream& stream, TObject* object) { Load(stream, object, true); }

void TJSONSerializationContext::ReadEnd() {
  try {
    fDoc->PullFinish();
  } catch (...) {
    fDoc->NewRoot();
    throw;
  }
}

void TJSONSerializationContext::Load(TStream& stream, TObject* object, bool pull) {
  // Memory streams are read from their start, where they are (the text is copied only to be
  // parsed into a tree); others from their position.
  std::string owned;
  std::string_view text;
  auto* memory = dynamic_cast<TMemoryStream*>(&stream);
  if (memory) {
    text = memory->Bytes();
    CheckDocumentSize("JSON", static_cast<int64_t>(text.size()));
  } else {
    CheckDocumentSize("JSON", stream.GetSize() - stream.GetPosition());
    owned = stream.ReadRest();
    text = owned;
  }
  fDoc->NewTree();
  const size_t start = internal::JSONTextStart(text);
  // The pull checks the encoding as it reads; the tree parser is given a text checked whole.
  if (!pull) {
    try {
      CheckJSONUtf8(text, start);
    } catch (...) {
      fDoc->NewRoot();
      throw;
    }
  }
  const bool wrap = start < text.size() && text[start] == '[' && (!memory || TSerializationWalk::IsSimpleArray(object));
  std::string listKey = wrap ? TSerializationWalk::ListKey(object) : std::string();
  try {
    if (pull) {
      fDoc->BeginPull(text, start, wrap, std::move(listKey), memory ? nullptr : &owned);
      return;
    }
    // An empty text is an empty document: every property gets its initial value.
    if (start < text.size()) fDoc->ParseTree(text, start, wrap, listKey, nullptr);
  } catch (...) {
    fDoc->NewRoot();  // nothing of a broken text stays behind
    throw;
  }
}

void TJSONSerializationContext::Write(TStream& stream, TObject* object) {
  const bool pretty = (fOptions & soPrettyJSON) != 0;
  const std::string_view text = fDoc->Finish();
  // What the reader would refuse is not written.
  if (static_cast<int64_t>(text.size()) > kMaxDocumentSize)
    throw EWriteError("Serialization: the JSON document of " + std::to_string(text.size()) +
                      " bytes is larger than the cap of " + std::to_string(kMaxDocumentSize) + " bytes");

  size_t from = 0, length = text.size();
  if (TSerializationWalk::IsSimpleArray(object)) {
    // A bare list is written as its array alone, without the root's braces and key.
    TBuffer prefix;
    prefix += pretty ? std::string_view("{\n    ") : std::string_view("{");
    AppendKey(prefix, TSerializationWalk::ListKey(object), pretty);
    prefix += '[';
    if (text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix.View()) {
      from = prefix.size() - 1;
      length = text.size() - 1 - from;
    }
  }
  stream.WriteBuffer(text.data() + from, static_cast<int64_t>(length));
}

// ---- the serialized text of a variant ------------------------------------------------------------

std::string VariantToString(const Variant& v, TSerializationOptions options) {
  if (!v.IsArray()) {
    if (v.Type() == varDispatch || v.Type() == varUnknown) {
      auto* base = dynamic_cast<IBaseInterface*>(v.RawInterface());
      return base ? ObjectToString(base->_obj(), options) : std::string();
    }
    if (v.Type() == varObject) return v.RawObject() ? ObjectToString(v.RawObject(), options) : std::string();
  }
  return TJSONSerializationContext(options).VariantToJSON(v);
}

void VariantToStream(const Variant& v, TStream& stream, TSerializationOptions options) {
  stream.WriteString(VariantToString(v, options));
}

}  // namespace kestrova
