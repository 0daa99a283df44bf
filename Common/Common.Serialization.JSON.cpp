// Common.Serialization.JSON.cpp - the JSON form: an in-memory tree of our own (nodes and texts in
// one arena, members in written order), our writer (the text is fixed byte for byte) and a
// RapidJSON SAX reader that builds the same tree, keeping member order, duplicate keys and the
// number texts.
#include "Common.Serialization.JSON.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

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

struct TJNode {
  TJKind Kind;
  uint32_t KeyLen;
  uint32_t TextLen;
  uint32_t Count;  // members or items
  const char* Key;
  const char* Text;  // number text or decoded string (UTF-8)
  TJNode* First;
  TJNode* Last;
  TJNode* Next;
  // Reading goes through children by index, mostly in order: the last child reached.
  TJNode* Cursor;
  uint32_t CursorIndex;

  std::string_view KeyView() const { return {Key, KeyLen}; }
  std::string_view TextView() const { return {Text, TextLen}; }
  bool IsContainer() const { return Kind == TJKind::Object || Kind == TJKind::Array; }
};

// Nodes and texts of one document, freed together by Clear.
class TArena {
public:
  ~TArena() { Release(0); }
  void* Alloc(size_t n) {
    n = (n + 7) & ~size_t(7);
    if (fBlocks.empty() || fUsed + n > fBlocks.back().Size) NewBlock(n);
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
  // Blocks of one size that the heap hands out again and again: larger ones would be mapped
  // afresh (and faulted in page by page) for every document.
  static constexpr size_t kBlockSize = 256 * 1024;
  void NewBlock(size_t n) {
    size_t size = n > kBlockSize / 4 ? n : kBlockSize;
    fBlocks.reserve(fBlocks.size() + 1);  // no throw once the block is taken
    fBlocks.push_back({static_cast<char*>(::operator new(size)), size});
    fUsed = 0;
  }
  void Release(size_t keep) {
    while (fBlocks.size() > keep) {
      ::operator delete(fBlocks.back().Data);
      fBlocks.pop_back();
    }
  }
  std::vector<TBlock> fBlocks;
  size_t fUsed = 0;
};

TJNode* AsNode(TSerializationElement e) { return reinterpret_cast<TJNode*>(e); }
TSerializationElement AsElement(TJNode* n) { return reinterpret_cast<TSerializationElement>(n); }

void Append(TJNode* parent, TJNode* child) {
  if (!parent->First) parent->First = child;
  else parent->Last->Next = child;
  parent->Last = child;
  ++parent->Count;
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
  *n = TJNode{kind, static_cast<uint32_t>(key.size()), 0, 0, arena.Copy(key), "", nullptr, nullptr, nullptr, nullptr, 0};
  return n;
}

TJNode* TextNode(TArena& arena, std::string_view key, TJKind kind, std::string_view text) {
  CheckNodeSize(text);
  TJNode* n = NewNode(arena, kind, key);
  n->Text = arena.Copy(text);
  n->TextLen = static_cast<uint32_t>(text.size());
  return n;
}

// The child at a zero-based index, starting from the cursor when it lies before the index.
TJNode* ChildAt(TJNode* parent, int32_t index) {
  if (index < 0 || static_cast<uint32_t>(index) >= parent->Count) return nullptr;
  const auto want = static_cast<uint32_t>(index);
  TJNode* n = parent->First;
  uint32_t at = 0;
  if (parent->Cursor && parent->CursorIndex <= want) {
    n = parent->Cursor;
    at = parent->CursorIndex;
  }
  while (n && at < want) {
    n = n->Next;
    ++at;
  }
  parent->Cursor = n;
  parent->CursorIndex = at;
  return n;
}

TJNode* FindMember(TJNode* parent, std::string_view key) {
  if (parent->Kind != TJKind::Object) return nullptr;
  for (TJNode* n = parent->First; n; n = n->Next)
    if (n->KeyView() == key) return n;
  return nullptr;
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
// The writer

// Appends to a string through a raw cursor: the string is grown ahead and cut to size at the end.
class TOut {
public:
  explicit TOut(std::string& target, size_t expected = 0) : fTarget(target), fPos(target.size()) {
    fTarget.resize(fPos + std::max<size_t>(expected, 64));
  }
  ~TOut() { fTarget.resize(fPos); }
  TOut(const TOut&) = delete;
  TOut& operator=(const TOut&) = delete;
  void append(const char* p, size_t n) {
    Room(n);
    std::memcpy(fTarget.data() + fPos, p, n);
    fPos += n;
  }
  void append(size_t n, char c) {
    Room(n);
    std::memset(fTarget.data() + fPos, c, n);
    fPos += n;
  }
  TOut& operator+=(char c) {
    Room(1);
    fTarget[fPos++] = c;
    return *this;
  }
  TOut& operator+=(std::string_view s) {
    append(s.data(), s.size());
    return *this;
  }

private:
  void Room(size_t n) {
    if (fPos + n > fTarget.size()) fTarget.resize(std::max(fTarget.size() * 2, fPos + n));
  }
  std::string& fTarget;
  size_t fPos;
};

// True when one of the 8 bytes at p may need an escape in compact text (a control character, a
// quote, a backslash or a byte above 127); never false when one does.
bool MayNeedEscape(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  auto zeroByte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const uint64_t below20 = (v - 0x20 * kOnes) & ~v & kHigh;
  return ((v & kHigh) | below20 | zeroByte(v ^ ('"' * kOnes)) | zeroByte(v ^ ('\\' * kOnes))) != 0;
}

void AppendCompactString(TOut& out, std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run + 8 <= s.size() && !MayNeedEscape(s.data() + run)) run += 8;
    while (run < s.size()) {
      auto c = static_cast<uint8_t>(s[run]);
      if (c < 0x20 || c > 0x7F || c == '"' || c == '\\') break;
      ++run;
    }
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

void AppendPrettyString(TOut& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size()) {
      char c = s[run];
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) break;
      ++run;
    }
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

void AppendScalar(TOut& out, const TJNode* n, bool pretty) {
  switch (n->Kind) {
    case TJKind::Null: out += "null"; return;
    case TJKind::False: out += "false"; return;
    case TJKind::True: out += "true"; return;
    case TJKind::Number: out.append(n->Text, n->TextLen); return;
    case TJKind::String:
      if (pretty) AppendPrettyString(out, n->TextView());
      else AppendCompactString(out, n->TextView());
      return;
    default: return;
  }
}

void AppendCompact(TOut& out, const TJNode* n) {
  if (!n->IsContainer()) {
    AppendScalar(out, n, false);
    return;
  }
  const bool object = n->Kind == TJKind::Object;
  out += object ? '{' : '[';
  for (const TJNode* c = n->First; c; c = c->Next) {
    if (c != n->First) out += ',';
    if (object) {
      AppendCompactString(out, c->KeyView());
      out += ':';
    }
    AppendCompact(out, c);
  }
  out += object ? '}' : ']';
}

void AppendPretty(TOut& out, const TJNode* n, size_t indent) {
  if (!n->IsContainer()) {
    AppendScalar(out, n, true);
    return;
  }
  const bool object = n->Kind == TJKind::Object;
  out += object ? "{\n" : "[\n";
  for (const TJNode* c = n->First; c; c = c->Next) {
    out.append(indent + 4, ' ');
    if (object) {
      AppendPrettyString(out, c->KeyView());
      out += ": ";
    }
    AppendPretty(out, c, indent + 4);
    if (c->Next) out += ',';
    out += '\n';
  }
  out.append(indent, ' ');
  out += object ? '}' : ']';
}

[[noreturn]] void UnsupportedNestedInterface() {
  throw Exception("Serialization: Unsupported nested variant IUnknown type");
}

bool IsInterfaceType(uint16_t t) { return t == varUnknown || t == varDispatch; }

// ---------------------------------------------------------------------------------------------
// The reader

// Builds the tree from RapidJSON's events. The top-level object becomes the root; a top-level
// array (a bare list) becomes the root's member under the list key.
class TTreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TTreeBuilder> {
public:
  TTreeBuilder(TArena& arena, TJNode* root, std::string_view listKey, bool wrapArray)
      : fArena(arena), fRoot(root), fListKey(listKey), fWrapArray(wrapArray) {}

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
      // The top-level value: the root object itself, or a bare list wrapped under the list key.
      if (kind == TJKind::Object && !fStarted) {
        fStarted = true;
        return fRoot;
      }
      if (kind == TJKind::Array && fWrapArray && !fStarted) {
        fStarted = true;
        TJNode* n = NewNode(fArena, kind, fListKey);
        Append(fRoot, n);
        return n;
      }
      fNotAnObject = true;
      return nullptr;
    }
    TJNode* parent = fStack.back();
    TJNode* n = NewNode(fArena, kind, {});
    if (parent->Kind == TJKind::Object) {
      n->Key = fKey;
      n->KeyLen = fKeyLen;
    }
    Append(parent, n);
    return n;
  }
  bool AddText(TJKind kind, const char* s, rapidjson::SizeType len, bool copy) {
    TJNode* n = Add(kind);
    if (!n) return false;
    n->Text = copy ? fArena.Copy({s, len}) : s;
    n->TextLen = len;
    return true;
  }
  bool Open(TJKind kind) {
    if (fStack.size() >= static_cast<size_t>(kJSONMaxDepth)) {
      fTooDeep = true;
      return false;
    }
    TJNode* n = Add(kind);
    if (!n) return false;
    fStack.push_back(n);
    return true;
  }
  bool Close() {
    fStack.pop_back();
    return true;
  }

  TArena& fArena;
  TJNode* fRoot;
  std::string_view fListKey;
  bool fWrapArray;
  std::vector<TJNode*> fStack;
  const char* fKey = "";
  uint32_t fKeyLen = 0;
  bool fStarted = false;
  bool fTooDeep = false;
  bool fNotAnObject = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The document

struct TJSONSerializationContext::TDocument {
  TArena Arena;
  TJNode* Root = nullptr;
  std::string Source;  // the text being read, parsed in place: the nodes point into it
  size_t TextBytes = 0;  // what the written text will need, roughly

  TDocument() { NewRoot(); }
  void NewRoot() {
    Arena.Reset();
    Source.clear();
    TextBytes = 0;
    Root = NewNode(Arena, TJKind::Object, {});
  }
  TJNode* Parent(TSerializationElement e) const { return e ? AsNode(e) : Root; }
  TJNode* AddMember(TSerializationElement parent, std::string_view key, TJKind kind) {
    TextBytes += key.size() + 8;
    TJNode* n = NewNode(Arena, kind, key);
    Append(Parent(parent), n);
    return n;
  }
  TJNode* AddText(TSerializationElement parent, std::string_view key, TJKind kind, std::string_view text) {
    TextBytes += key.size() + text.size() + 8;
    TJNode* n = TextNode(Arena, key, kind, text);
    Append(Parent(parent), n);
    return n;
  }
};

namespace {
template <class T>
std::string_view IntText(char (&buf)[24], T v) {
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return {buf, static_cast<size_t>(end - buf)};
}
}  // namespace

TJSONSerializationContext::TJSONSerializationContext(TSerializationOptions options)
    : TSerializationContext(options), fDoc(std::make_unique<TDocument>()) {}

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
  TJNode* sig = fDoc->AddMember(nullptr, "signature", TJKind::Object);
  fDoc->AddText(AsElement(sig), "version", TJKind::String, signature.Version);
  fDoc->AddText(AsElement(sig), "className", TJKind::String, signature.ClassName);
}

// ---- writing ------------------------------------------------------------------------------------

TSerializationElement TJSONSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                              bool value, TSerializationAtributes) {
  return AsElement(fDoc->AddMember(parent, name, value ? TJKind::True : TJKind::False));
}

TSerializationElement TJSONSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                              int32_t value, TSerializationAtributes) {
  char buf[24];
  return AsElement(fDoc->AddText(parent, name, TJKind::Number, IntText(buf, value)));
}

TSerializationElement TJSONSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                              uint32_t value, TSerializationAtributes) {
  char buf[24];
  return AsElement(fDoc->AddText(parent, name, TJKind::Number, IntText(buf, value)));
}

TSerializationElement TJSONSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                              int64_t value, TSerializationAtributes) {
  char buf[24];
  return AsElement(fDoc->AddText(parent, name, TJKind::Number, IntText(buf, value)));
}

TSerializationElement TJSONSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                              uint64_t value, TSerializationAtributes) {
  char buf[24];
  return AsElement(fDoc->AddText(parent, name, TJKind::Number, IntText(buf, value)));
}

TSerializationElement TJSONSerializationContext::WriteDateTimeElement(TSerializationElement parent,
                                                                      std::string_view name, TDateTime value,
                                                                      TSerializationAtributes) {
  return AsElement(fDoc->AddText(parent, name, TJKind::String, DateTimeToISO8601(value)));
}

TSerializationElement TJSONSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                              double value, TSerializationAtributes) {
  return AsElement(fDoc->AddText(parent, name, TJKind::String, SerializationFloatToStr(value)));
}

TSerializationElement TJSONSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                              char value, TSerializationAtributes) {
  // An 8-bit character stands for itself when it is ASCII; a lone byte above 127 is no UTF-8.
  std::string text;
  AppendUtf8(text, static_cast<uint8_t>(value) < 0x80 ? static_cast<char32_t>(value) : 0xFFFD);
  return AsElement(fDoc->AddText(parent, name, TJKind::String, text));
}

TSerializationElement TJSONSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                              char16_t value, TSerializationAtributes) {
  std::string text;
  AppendUtf8(text, value >= 0xD800 && value <= 0xDFFF ? 0xFFFD : static_cast<char32_t>(value));
  return AsElement(fDoc->AddText(parent, name, TJKind::String, text));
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
  return AsElement(fDoc->AddText(parent, name, TJKind::String, value));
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
  return AsElement(fDoc->AddText(parent, name, TJKind::String, BytesToHex(bytes)));
}

namespace {
// Builds the JSON value of a variant as a detached node, so that a failure leaves the document as
// it was.
class TVariantWriter {
public:
  TVariantWriter(TArena& arena, bool simple) : fArena(arena), fSimple(simple) {}

  TJNode* Value(std::string_view key, const Variant& v) {
    if (v.IsArray()) return Array(key, v);
    switch (v.Type()) {
      case varEmpty:
      case varNull: return NewNode(fArena, TJKind::Null, key);
      case varSmallint:
      case varInteger:
      case varShortInt:
      case varInt64: return Number(key, v.RawInt());
      case varByte:
      case varWord:
      case varUInt32:
      case varUInt64: return Number(key, v.RawUInt());
      case varSingle:
      case varDouble: return TextNode(fArena, key, TJKind::String, SerializationFloatToStr(v.RawDouble()));
      case varCurrency: return TextNode(fArena, key, TJKind::String, SerializationFloatToStr(v.RawCurrency().ToDouble()));
      case varDate: {
        const double d = v.RawDouble();
        if (d == 0 || d == kEmptyDate) return NewNode(fArena, TJKind::Null, key);
        if (fSimple) return TextNode(fArena, key, TJKind::String, DateTimeToISO8601(d));
        TJNode* obj = NewNode(fArena, TJKind::Object, key);
        Append(obj, TextNode(fArena, "type", TJKind::String, "date"));
        Append(obj, TextNode(fArena, "value", TJKind::String, DateTimeToISO8601(d)));
        return obj;
      }
      case varOleStr:
      case varString:
      case varUString: return TextNode(fArena, key, TJKind::String, v.RawString());
      case varBoolean: return NewNode(fArena, v.RawBool() ? TJKind::True : TJKind::False, key);
      case varUnknown:
      case varDispatch: UnsupportedNestedInterface();
      default: SerializationUnsupportedVariant();
    }
  }

private:
  template <class T>
  TJNode* Number(std::string_view key, T value) {
    char buf[24];
    return TextNode(fArena, key, TJKind::Number, IntText(buf, value));
  }

  TJNode* Array(std::string_view key, const Variant& v) {
    const uint16_t et = v.ArrayElementType();
    std::string_view typeName = VarTypeSerializationName(et);
    if (typeName.empty()) SerializationUnsupportedVariant();
    TJNode* value;
    if (VarTypeIsStr(et) || et == varVariant) {
      value = NewNode(fArena, TJKind::Array, fSimple ? key : "value");
      for (int32_t i = v.ArrayLowBound(); i <= v.ArrayHighBound(); ++i) {
        Variant item = v.ArrayGet(i);
        if (et == varVariant) Append(value, Value({}, item));
        else Append(value, TextNode(fArena, {}, TJKind::String, item.RawString()));
      }
    } else {
      std::string memory;
      try {
        memory = VarArrayMemory(v);
      } catch (const EVariantError&) {
        SerializationUnsupportedVariant();
      }
      value = TextNode(fArena, fSimple ? key : "value", TJKind::String, BytesToHex(memory));
    }
    if (fSimple) return value;
    TJNode* obj = NewNode(fArena, TJKind::Object, key);
    Append(obj, TextNode(fArena, "kind", TJKind::String, "array"));
    Append(obj, TextNode(fArena, "type", TJKind::String, typeName));
    Append(obj, value);
    return obj;
  }

  TArena& fArena;
  bool fSimple;
};
}  // namespace

TSerializationElement TJSONSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                              const Variant& value, TSerializationAtributes) {
  if (!value.IsArray() && IsInterfaceType(value.Type())) {
    auto* base = dynamic_cast<IBaseInterface*>(value.RawInterface());
    if (!base) SerializationUnsupportedVariant();
    return TSerializationWalk(*this).WritePropertyObject(parent, name, base->_obj());
  }
  TJNode* n = TVariantWriter(fDoc->Arena, (fOptions & soSimpleVariant) != 0).Value(name, value);
  Append(fDoc->Parent(parent), n);
  return AsElement(n);
}

std::string TJSONSerializationContext::VariantToJSON(const Variant& value) {
  TJNode* n = TVariantWriter(fDoc->Arena, (fOptions & soSimpleVariant) != 0).Value({}, value);
  std::string text;
  {
    TOut out(text);
    if (fOptions & soPrettyJSON) AppendPretty(out, n, 0);
    else AppendCompact(out, n);
  }
  return text;
}

TSerializationElement TJSONSerializationContext::WriteBlockBegin(TSerializationElement parent, std::string_view name,
                                                                 int32_t, TSerializationAtributes) {
  return AsElement(fDoc->AddMember(parent, name, TJKind::Object));
}

void TJSONSerializationContext::WriteBlockEnd(TSerializationElement, std::string_view) {}

void TJSONSerializationContext::DeleteBlock(TSerializationElement parent, std::string_view name) {
  TJNode* p = fDoc->Parent(parent);
  if (p->Kind != TJKind::Object) return;
  // The walk deletes the element it has just written: the last member of that key.
  TJNode *prev = nullptr, *match = nullptr, *matchPrev = nullptr;
  for (TJNode* n = p->First; n; prev = n, n = n->Next) {
    if (n->KeyView() != name) continue;
    match = n;
    matchPrev = prev;
  }
  if (!match) return;
  if (matchPrev) matchPrev->Next = match->Next;
  else p->First = match->Next;
  if (p->Last == match) p->Last = matchPrev;
  --p->Count;
  p->Cursor = nullptr;
}

TSerializationElement TJSONSerializationContext::WriteListBegin(TSerializationElement parent, std::string_view name,
                                                                int32_t, TSerializationAtributes) {
  return AsElement(fDoc->AddMember(parent, name, TJKind::Array));
}

TSerializationElement TJSONSerializationContext::WriteListElementBegin(TSerializationElement list, std::string_view,
                                                                       int32_t, TSerializationAtributes) {
  return AsElement(fDoc->AddMember(list, {}, TJKind::Object));
}

void TJSONSerializationContext::WriteListElementEnd(TSerializationElement) {}
void TJSONSerializationContext::WriteListEnd(TSerializationElement) {}

// ---- reading ------------------------------------------------------------------------------------

void TJSONSerializationContext::GetSignature(TSerializationSignature& signature) {
  TJNode* sig = FindMember(fDoc->Root, "signature");
  if (!sig) return;
  if (TJNode* v = FindMember(sig, "version")) signature.Version = std::string(TextOf(v));
  if (TJNode* c = FindMember(sig, "className")) signature.ClassName = std::string(TextOf(c));
}

namespace {
void Describe(const TJNode* n, TSerializationChildElementInfo& info) {
  info.Name.assign(n->Key, std::min<uint32_t>(n->KeyLen, 255));
  info.Attr = 0;
  info.Count = n->IsContainer() ? static_cast<int32_t>(n->Count) : 0;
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
  TJNode* n = ChildAt(fDoc->Parent(parent), index);
  if (!n) return nullptr;
  Describe(n, info);
  return AsElement(n);
}

TSerializationElement TJSONSerializationContext::GetSafeNodeChild(TSerializationElement node, int32_t index) {
  TJNode* n = fDoc->Parent(node);
  if (n->Kind != TJKind::Object || index < 0 || static_cast<uint32_t>(index) >= n->Count) return nullptr;
  return AsElement(ChildAt(n, index));
}

TSerializationElement TJSONSerializationContext::GetSafeNodeChildValue(TSerializationElement node, int32_t index) {
  return GetSafeNodeChild(node, index);
}

bool TJSONSerializationContext::IsElementEmpty(TSerializationElement element) {
  TJNode* n = fDoc->Parent(element);
  return !n->IsContainer() || n->Count == 0;
}

TSerializationElement TJSONSerializationContext::ReadBlockBegin(TSerializationElement element) {
  return AsElement(fDoc->Parent(element));
}

TSerializationElement TJSONSerializationContext::ReadBlockEnd(TSerializationElement element) {
  return AsElement(fDoc->Parent(element));
}

TSerializationElement TJSONSerializationContext::ReadListBegin(TSerializationElement parent, std::string_view name,
                                                               int32_t& count) {
  TJNode* n = FindMember(fDoc->Parent(parent), name);
  if (!n) return nullptr;
  count = n->Kind == TJKind::Array ? static_cast<int32_t>(n->Count) : 0;
  return AsElement(n);
}

TSerializationElement TJSONSerializationContext::ReadListElementBegin(TSerializationElement list, int32_t index) {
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
                                int32_t index, F&& convert) {
  TJNode* n = ChildAt(doc.Parent(parent), index);
  if (n) convert(n);
  return AsElement(n);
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
  return ReadChild(*fDoc, parent, index, [&](TJNode* n) {
    std::string_view text = TextOf(n);
    int64_t v = SerializationTextToInt64(text);
    if (v < INT32_MIN || v > INT32_MAX) SerializationNotAnInteger(text);
    value = static_cast<int32_t>(v);
  });
}

TSerializationElement TJSONSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                             uint32_t& value) {
  return ReadChild(*fDoc, parent, index, [&](TJNode* n) {
    value = static_cast<uint32_t>(SerializationTextToInt64(TextOf(n)));
  });
}

TSerializationElement TJSONSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                             int64_t& value) {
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
  TJNode* n = ChildAt(fDoc->Parent(parent), index);
  if (!n) {
    bytes.clear();
    return nullptr;
  }
  bytes = HexToBytes(TextOf(n));
  return AsElement(n);
}

namespace {
std::string CompactText(const TJNode* n) {
  std::string text;
  {
    TOut out(text);
    AppendCompact(out, n);
  }
  return text;
}

// A number: a double when its text has a fraction, else a 64-bit integer (unsigned beyond the
// signed range, so that every integer we write reads back).
Variant NumberVariant(std::string_view text) {
  if (text.find_first_of(".eE") != std::string_view::npos) {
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

Variant ReadVariant(const TJNode* n, const Variant& current);

Variant ReadVarArray(const TJNode* value, uint16_t type, const Variant& current) {
  if (VarTypeIsStr(type) || type == varVariant) {
    if (value->Kind != TJKind::Array) return current;
    const bool variants = type == varVariant;
    Variant a = Variant::CreateArray(variants ? varVariant : varOleStr, 0, static_cast<int32_t>(value->Count) - 1);
    int32_t i = 0;
    for (const TJNode* c = value->First; c; c = c->Next, ++i)
      a.ArrayPut(i, variants ? ReadVariant(c, Variant()) : Variant::FromString(std::string(TextOf(c)), varOleStr));
    return a;
  }
  return VarArrayFromMemory(type, HexToBytes(TextOf(value)));
}

Variant ReadVariant(const TJNode* n, const Variant& current) {
  switch (n->Kind) {
    case TJKind::Number: return NumberVariant(n->TextView());
    case TJKind::String: return Variant(std::string(n->TextView()));
    case TJKind::Null: return Variant::Null();
    case TJKind::True: return Variant(true);
    case TJKind::False: return Variant(false);
    case TJKind::Array: {
      if (n->First && n->First->IsContainer()) return Variant(CompactText(n));
      Variant a = Variant::CreateArray(varVariant, 0, static_cast<int32_t>(n->Count) - 1);
      int32_t i = 0;
      for (const TJNode* c = n->First; c; c = c->Next, ++i) a.ArrayPut(i, ReadVariant(c, Variant()));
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
    if (typeNode && typeName != "oleString" && !VarTypeFromSerializationName(typeName, type)) SerializationUnsupportedVariant();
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
  if (!VarTypeFromSerializationName(typeName, type)) SerializationUnsupportedVariant();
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
    default: SerializationUnsupportedVariant();
  }
}
}  // namespace

TSerializationElement TJSONSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                             Variant& value) {
  return ReadChild(*fDoc, parent, index, [&](TJNode* n) {
    value = ReadVariant(n, value);
  });
}

// ---- the document ---------------------------------------------------------------------------------

void TJSONSerializationContext::Prepare(TStream&, TObject*) {}

void TJSONSerializationContext::Clear() { fDoc->NewRoot(); }

void TJSONSerializationContext::Read(TStream& stream, TObject* object) {
  // Memory streams are parsed from their start in place; others from their position.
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
  fDoc->NewRoot();
  size_t start = 0;
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r'))
    ++start;
  // An empty text is an empty document: every property gets its initial value.
  if (start == text.size()) return;
  auto fail = [&](size_t offset, const std::string& what) {
    fDoc->NewRoot();  // nothing of a broken text stays behind
    throw EMalformedInput("Serialization: Malformed JSON at byte " + std::to_string(offset) + ": " + what,
                          static_cast<int64_t>(offset));
  };
  // Our own check of the encoding: RapidJSON's checks every character, ours skips ASCII runs.
  if (size_t bad = internal::FindInvalidUtf8(text.substr(start)); bad != std::string_view::npos)
    fail(start + bad, "invalid UTF-8");
  const bool wrap = text[start] == '[' && (!memory || TSerializationWalk::IsSimpleArray(object));
  const std::string listKey = wrap ? TSerializationWalk::ListKey(object) : std::string();

  fDoc->Source.assign(text.data() + start, text.size() - start);
  TTreeBuilder builder(fDoc->Arena, fDoc->Root, listKey, wrap);
  rapidjson::InsituStringStream input(fDoc->Source.data());
  rapidjson::Reader reader;
  // Depth is capped by the builder before the parser recurses further.
  constexpr unsigned kFlags =
      rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult result = reader.Parse<kFlags>(input, builder);
  // The parser takes a NUL character for the end of the text: one that stops it early, after the
  // document or inside it, is an error (found here rather than by a scan of the whole text).
  const size_t offset = start + (result ? input.Tell() : result.Offset());
  const bool nul = offset < text.size() && text[offset] == '\0';
  if (result && !nul) return;
  std::string what;
  if (nul) what = "a NUL character in the text";
  else if (builder.TooDeep()) what = "objects and arrays nested deeper than " + std::to_string(kJSONMaxDepth) + " levels";
  else if (builder.NotAnObject()) what = "the text is no JSON object";
  else what = rapidjson::GetParseError_En(result.Code());
  fail(offset, what);
}

void TJSONSerializationContext::Write(TStream& stream, TObject* object) {
  const bool pretty = (fOptions & soPrettyJSON) != 0;
  std::string text;
  {
    TOut out(text, fDoc->TextBytes + 16);
    if (pretty) AppendPretty(out, fDoc->Root, 0);
    else AppendCompact(out, fDoc->Root);
  }
  // What the reader would refuse is not written.
  if (static_cast<int64_t>(text.size()) > kMaxDocumentSize)
    throw EWriteError("Serialization: the JSON document of " + std::to_string(text.size()) +
                      " bytes is larger than the cap of " + std::to_string(kMaxDocumentSize) + " bytes");

  size_t from = 0, length = text.size();
  if (TSerializationWalk::IsSimpleArray(object)) {
    // A bare list is written as its array alone, without the root's braces and key.
    std::string prefix = pretty ? "{\n    " : "{";
    {
      TOut out(prefix);
      if (pretty) AppendPrettyString(out, TSerializationWalk::ListKey(object));
      else AppendCompactString(out, TSerializationWalk::ListKey(object));
      out += pretty ? std::string_view(": [") : std::string_view(":[");
    }
    if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0) {
      from = prefix.size() - 1;
      length = text.size() - 1 - from;
    }
  }
  // An empty memory stream takes the text over without a copy.
  auto* memory = dynamic_cast<TMemoryStream*>(&stream);
  if (memory && memory->GetSize() == 0 && from == 0 && length == text.size()) {
    memory->MutableBytes().swap(text);
    memory->Seek(0, TSeekOrigin::soEnd);
    return;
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
