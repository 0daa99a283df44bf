// Common.Serialization.JSON.Writer.cpp - the JSON form's writing: the compact and indented text
// (strings and their escapes, the layout of containers, variants as JSON values, a tree written
// whole), the document's streaming writer, which appends each element's text as it comes and
// closes containers once the walk writes beside them, and the context's write operations.
#include "Common.Serialization.JSON.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "Common.Internal.JSONDocument.h"
#include "Common.Internal.Text.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.Walk.h"
#include "Common.Serialization.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

// ---------------------------------------------------------------------------------------------
// Text

using internal::PutDecimal;

// The most bytes the decimal text of a 64-bit integer takes.
constexpr size_t kMaxDecimal = 20;

// Widens v to 64 bits, keeping its signedness, so that one digit writer serves the integer types.
// Reserve leaves the size alone; SetEnd then moves the end to the pointer past the last digit.
template <class T>
void AppendInt(TBuffer& out, T v) {
  if constexpr (std::is_signed_v<T>) out.SetEnd(PutDecimal(out.Reserve(kMaxDecimal), static_cast<int64_t>(v)));
  else out.SetEnd(PutDecimal(out.Reserve(kMaxDecimal), static_cast<uint64_t>(v)));
}

// The bytes that the compact form escapes: control characters, the quotation mark, the backslash
// and everything above ASCII; the pretty form escapes the same but the bytes above ASCII.
struct TEscapeTable {
  // Indexed by the byte as uint8_t: callers cast first, since a plain char may be signed and a
  // byte above ASCII would then give a negative index. The byte 0x7F is escaped in neither form.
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
  // Room adds n + 2 bytes to the size at once, for the text and both quotation marks, so a run
  // that stops early has to give the surplus back.
  const size_t n = s.size();
  char* d = out.Room(n + 2);
  *d++ = '"';
  size_t i = 0;
  // Whole blocks of 16 bytes are copied while the scan finds nothing in them. The byte loop below
  // takes over at the first block it flags, or for a tail under 16 bytes, and it alone decides
  // where the run ends.
  if (wordScan)
    for (; i + 16 <= n && !MayNeedEscapeAt(s.data() + i); i += 16) std::memcpy(d + i, s.data() + i, 16);
  for (; i < n && !escape[static_cast<uint8_t>(s[i])]; ++i) d[i] = s[i];
  if (i == n) {
    d[n] = '"';
  } else {
    // Keeps the opening quotation mark and the i bytes copied. For the four bytes ab"c, i is 2:
    // six bytes were added, 4 + 1 - 2 = 3 are cut off, and "ab remains, to which the caller adds
    // the escape.
    out.Truncate(out.size() - (n + 1 - i));
  }
  return i;
}

// Writes s as a quoted string in pure ASCII. AppendPlainRun does the opening quotation mark and
// the first plain run; the loop then alternates between one escape and the next plain run, and the
// closing mark comes last.
void AppendCompactString(TBuffer& out, std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t i = AppendPlainRun(out, s, kEscape.Compact, true);
  // The run covered the whole string, so the closing quotation mark is already there. An empty
  // string also ends here, as "".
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

// Same scheme as the compact string, but bytes above ASCII are copied as they are, so UTF-8 passes
// through undecoded and an escape always stands for a single byte. The block scan is turned off
// for this form.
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
  // The comma belongs to the member that follows it, not to the one before. A member cut off at
  // the point where its separator began therefore leaves no stray comma behind.
  if (!first) out += ',';
  if (pretty) {
    out += '\n';
    out.append(indent + 4, ' ');
  }
}

// BeginMember writes the same key and colon by itself, because it has to measure the key; the two
// must stay alike, as Write compares a key made here with the document's text.
void AppendKey(TBuffer& out, std::string_view key, bool pretty) {
  AppendString(out, key, pretty);
  out += pretty ? std::string_view(": ") : std::string_view(":");
}

}  // namespace

// Indent is that of the line on which the container began, not that of its members. The compact
// form adds the bracket alone.
void AppendClose(TBuffer& out, bool object, bool pretty, size_t indent) {
  if (pretty) {
    out += '\n';
    out.append(indent, ' ');
  }
  out += object ? '}' : ']';
}

// Writes a node and, by recursion, what lies below it; the node's own key is left to the caller,
// so the root gets none. The recursion goes as deep as the tree is nested.
void AppendTree(TBuffer& out, const TJNode* n, bool pretty, size_t indent) {
  switch (n->Kind) {
    case TJKind::Null: out += "null"; return;
    case TJKind::False: out += "false"; return;
    case TJKind::True: out += "true"; return;
    // A number keeps the text it was stored with, without a conversion that could change its
    // digits.
    case TJKind::Number: out.append(n->Text, n->Length); return;
    case TJKind::String: AppendString(out, n->TextView(), pretty); return;
    case TJKind::Object:
    case TJKind::Array: break;
  }
  const bool object = n->Kind == TJKind::Object;
  out += object ? '{' : '[';
  // For a container Length is the number of children, whereas for numbers and strings it is the
  // length of the text.
  for (uint32_t i = 0; i < n->Length; ++i) {
    const TJNode* c = n->Children[i];
    AppendSeparator(out, i == 0, pretty, indent);
    if (object) AppendKey(out, c->KeyView(), pretty);
    AppendTree(out, c, pretty, indent + 4);
  }
  AppendClose(out, object, pretty, indent);
}

namespace {

// Reached for an interface inside a variant array and for one given to VariantToJSON directly.
// WriteElement and VariantToString take a top-level interface aside beforehand and write its
// object.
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

  // Writes only the value: separator and key are already in place, and indent is that of the line
  // the value starts on. Types without a case end in an exception, possibly after part of the text
  // is out, so callers either write to a buffer of their own or cut the text back, as PutValue
  // does.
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
      // Currency goes through double and, like the floating-point types, comes out as a JSON
      // string rather than a number.
      case varCurrency: Float(v.RawCurrency().ToDouble()); return;
      case varDate: {
        const double d = v.RawDouble();
        // Both zero and kEmptyDate count as no date and become null, in the simple form and the
        // full one alike.
        if (d == 0 || d == kEmptyDate) {
          fOut += "null";
          return;
        }
        if (fSimple) {
          Date(d);
          return;
        }
        // The full form tells a date from ordinary text by wrapping it as
        // {"type":"date","value":"..."}. The two members add 2 to the inner count.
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
  // Begins a member of a wrapper object; the caller must write its value right after. The count
  // goes up here, so values written through String, Date or ArrayValue need not count themselves.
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
      // Runs over the array's own bounds, which need not start at 0; the low bound also marks the
      // item that takes no comma. With a high bound below the low one the loop does not run and
      // the compact text is [].
      for (int32_t i = v.ArrayLowBound(); i <= v.ArrayHighBound(); ++i) {
        AppendSeparator(fOut, i == v.ArrayLowBound(), fPretty, indent);
        ++fInner;
        const Variant item = v.ArrayGet(i);
        // Items of a variant array may be arrays or dates in turn, so they go back through Value,
        // four blanks deeper because each item stands on a line of its own.
        if (et == varVariant) Value(item, indent + 4);
        else String(item.RawString());
      }
      AppendClose(fOut, false, fPretty, indent);
      return;
    }
    std::string memory;
    // Memory that cannot be had as plain bytes is reported as an unsupported variant, the same
    // error as for an unknown element type.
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
    // Element types without a serialization name are refused before any text of this array is
    // written, in the simple form as well.
    if (typeName.empty()) SerializationUnsupportedVariant();
    if (fSimple) return ArrayValue(v, et, indent);
    // The full form is an object with kind, type and value. An array of two strings adds 3 members
    // and 2 items, 5 in all, to the inner count.
    fOut += '{';
    Member(true, "kind", indent);
    String("array");
    Member(false, "type", indent);
    String(typeName);
    Member(false, "value", indent);
    // The array starts on the line of the "value" member, which is four blanks deeper than the
    // wrapper, so its items and its closing bracket are laid out from there.
    ArrayValue(v, et, indent + 4);
    AppendClose(fOut, true, fPretty, indent);
  }

  TBuffer& fOut;
  bool fSimple;
  bool fPretty;
  uint32_t& fInner;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The document: streaming, and writing in either mode

inline TSerializationElement TJSONSerializationContext::TDocument::EndFastString(char* p, std::string_view text) {
  *p = '"';
  // CopyPlain copies and checks in one pass and fails when the text needs an escape. The bytes it
  // may have left past p do no harm, as the end of the buffer has not moved yet.
  if (CopyPlain(p + 1, text.data(), text.size())) {
    p[text.size() + 1] = '"';
    return EndFast(p + text.size() + 2);
  }
  // The slow way keeps the separator and key already written in front of p: the size is noted
  // first, then SetEnd takes them into the text and the escaped string follows. On an exception
  // the text is cut back to before the separator.
  const size_t start = Out.size();
  Out.SetEnd(p);
  try {
    AppendCompactString(Out, text);
  } catch (...) {
    Out.Truncate(start);
    throw;
  }
  // Counted only once the text is complete, so a failure leaves the count and the numbering as
  // they were. The element gets the number from before the increment.
  ++Frames[FastFrame].Count;
  return Tagged(Seq++, kSeqTag);
}

// Makes the parent the innermost open container and returns its index on the stack. The result is
// npos when the text cannot take a member there, because the parent is a plain value or an already
// closed container; callers then turn to the tree. A null parent means frame 0, the root.
inline size_t TJSONSerializationContext::TDocument::OpenParent(TSerializationElement parent) {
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

inline void TJSONSerializationContext::TDocument::CloseTop() {
  TFrame& f = Frames[Stack.back().Frame];
  // The root is at depth 0 and each level adds four blanks, so the container on top of a stack of
  // three closes at an indentation of 8.
  AppendClose(Out, f.Kind == TJKind::Object, Pretty, (Stack.size() - 1) * 4);
  // The frame itself stays in Frames, since elements refer to it by number; the cleared flag is
  // how OpenParent later sees that its text is finished. Open is true just for the frames on the
  // stack.
  f.Open = false;
  Stack.pop_back();
  SetFastParent();
}

// Writes the separator and, in an object, the key, then counts the member and its number. Returns
// where the quoted key lies in the text and its length without the colon; in an array the length
// is 0. Stack[d] must be the innermost container, as OpenParent leaves it.
inline std::pair<size_t, size_t> TJSONSerializationContext::TDocument::BeginMember(size_t d, std::string_view key) {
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

inline TSerializationElement TJSONSerializationContext::TDocument::OpenContainer(size_t d, std::string_view key,
    TJKind kind) {
  // Taken before the separator, so that Delete can cut off the comma and the key together with the
  // container.
  const size_t start = Out.size();
  const uint32_t seq = Seq;
  const auto frame = static_cast<uint32_t>(Frames.size());
  const char bracket = kind == TJKind::Object ? '{' : '[';
  size_t at = start, length = 0;
  // Compact text with a key that needs no escape is written at once.
  char* p = Pretty || key.size() > kFastLimit ? nullptr : Out.Reserve(key.size() + 5);
  if (p) {
    // The five extra bytes are for the comma, two quotation marks, the colon and the bracket. The
    // comma is always stored, but p steps over it only when the container has members already;
    // otherwise the next byte overwrites it.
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
        // The key needs escapes. SetEnd has not been called, so the bytes written so far are not
        // part of the text, and BeginMember starts afresh and replaces at and length.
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
  // Notes in the parent what Delete needs to undo this container: the sequence number, frame count
  // and text position from before it, and the member count from after it. The reference must not
  // be used past the push_back below, which may move the stack's entries.
  TOpen& o = Stack[d];
  o.LastCount = Frames[o.Frame].Count;
  o.LastSeq = seq;
  o.LastFrames = frame;
  o.LastStart = start;
  o.LastKey = at;
  o.LastKeyLen = length;
  Stack.push_back(TOpen{frame});
  // The fast path writes compact text only. From here it aims at the new container, until CloseTop
  // sets it anew.
  if (!Pretty) {
    FastFrame = frame;
    FastParent = Tagged(frame, kFrameTag);
    FastObject = kind == TJKind::Object;
  }
  return Tagged(frame, kFrameTag);
}

template <class Emit>
inline TSerializationElement TJSONSerializationContext::TDocument::PutValue(size_t d, std::string_view key,
                                                                            Emit&& emit) {
  // The state from before the member. If emit throws, the text, the numbering and the count all go
  // back to it, so half a value never stays in the document.
  const uint32_t frame = Stack[d].Frame;
  const size_t length = Out.size();
  const uint32_t seq = Seq, count = Frames[frame].Count;
  BeginMember(d, key);
  uint32_t inner = 0;
  try {
    // The value starts on the member's own line, one level deeper than its container: for a member
    // of the root, d is 0 and the indentation 4.
    emit(inner, (d + 1) * 4);
  } catch (...) {
    Out.Truncate(length);
    Seq = seq;
    Frames[frame].Count = count;
    throw;
  }
  // Keeps Seq in step with the values in the text. If Seq was 7 and a variant wrote 2 inner
  // values, the element is number 7 and the next one gets 10.
  Seq += inner;
  return Tagged(seq, kSeqTag);
}

// Compares the quoted and escaped forms, so the key in the text need not be decoded. This holds
// because both are made with the same layout.
inline bool TJSONSerializationContext::TDocument::LastKeyIs(const TOpen& o, std::string_view key) {
  TBuffer quoted;
  AppendString(quoted, key, Pretty);
  return quoted.View() == Out.View().substr(o.LastKey, o.LastKeyLen);
}

inline TSerializationElement TJSONSerializationContext::TDocument::Put(TSerializationElement parent,
                                                                       std::string_view key, TJKind kind,
                                                                       std::string_view text) {
  // Streams while the parent can still take text; otherwise the document is turned into a tree and
  // the value is added there.
  if (Streaming) {
    const size_t d = OpenParent(parent);
    if (d != std::string_view::npos) {
      // Checked before PutValue writes the separator and key.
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

inline TSerializationElement TJSONSerializationContext::TDocument::PutVariant(TSerializationElement parent,
                                                                              std::string_view key, const Variant& v,
                                                                              bool simple) {
  if (Streaming) {
    const size_t d = OpenParent(parent);
    if (d != std::string_view::npos)
      return PutValue(d, key, [&](uint32_t& inner, size_t indent) { TVariantText(Out, simple, Pretty, inner).Value(v, indent); });
    ToTree();
  }
  // Built as text first, so that a failure leaves the document as it was.
  TBuffer text;
  uint32_t inner = 0;
  // Compact and without indentation whatever the options, because the text is parsed at once and
  // Finish does the final layout from the tree. The inner count is not needed here.
  TVariantText(text, simple, false, inner).Value(v, 0);
  return AsElement(AddParsed(parent, key, text.View()));
}

inline TSerializationElement TJSONSerializationContext::TDocument::Open(TSerializationElement parent,
                                                                        std::string_view key, TJKind kind) {
  if (Streaming) {
    const size_t d = OpenParent(parent);
    if (d != std::string_view::npos) return OpenContainer(d, key, kind);
    ToTree();
  }
  return AsElement(AddMember(parent, key, kind));
}

// Removes a member by its key. While streaming this costs a truncation if the member is the
// container opened last in that parent; other cases go through the tree, which is searched from
// its end.
inline void TJSONSerializationContext::TDocument::Delete(TSerializationElement parent, std::string_view key) {
  if (Streaming) {
    // The walk takes back the member it has just written: that one is cut off the text.
    if (!parent || TagOf(parent) == kFrameTag) {
      const uint32_t frame = parent ? NumberOf(parent) : 0;
      if (frame >= Frames.size()) UnknownElement();
      // An open array has no keys, so there is nothing to remove, and the document need not become
      // a tree.
      if (Frames[frame].Open && Frames[frame].Kind != TJKind::Object) return;
      // Also closes what is still open below the parent, the container to be removed included, so
      // that no dropped frame remains on the stack.
      const size_t d = OpenParent(parent);
      if (d != std::string_view::npos && Stack[d].LastStart != std::string_view::npos &&
          Frames[Stack[d].Frame].Count == Stack[d].LastCount && LastKeyIs(Stack[d], key)) {
        TOpen& o = Stack[d];
        Out.Truncate(o.LastStart);
        // Frames and sequence numbers given out since then are used again, so elements from inside
        // the removed container must not be used any more.
        Frames.resize(o.LastFrames);
        Seq = o.LastSeq;
        --Frames[o.Frame].Count;
        // Marks the record as spent: a second Delete must not cut the text at the same place.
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
    // Closes the gap and keeps the order of the remaining members. For the last member the length
    // moved is 0.
    std::memmove(p->Children + i, p->Children + i + 1, sizeof(TJNode*) * (p->Length - i - 1));
    --p->Length;
    return;
  }
}

// Completes the text and returns a view into Out, which holds only until Out changes. In streaming
// mode it comes last, since it empties the stack whose top OpenParent reads. In tree mode the text
// is made anew from the root.
inline std::string_view TJSONSerializationContext::TDocument::Finish() {
  if (Streaming) {
    while (!Stack.empty()) CloseTop();
    return Out.View();
  }
  Out.Clear();
  AppendTree(Out, Root, Pretty, 0);
  return Out.View();
}

// ---------------------------------------------------------------------------------------------
// The context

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
    // Copies five bytes in both cases. For true the fifth is the terminating zero, which the end
    // pointer p + 4 leaves out.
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
  // Room is asked for the longest number; EndFast then takes the real end, so unused bytes do not
  // count.
  if (char* p = doc.BeginFast(parent, name, kMaxDecimal)) return doc.EndFast(PutDecimal(p, static_cast<TWide>(value)));
  char buf[kMaxDecimal];
  return doc.Put(parent, name, TJKind::Number, {buf, static_cast<size_t>(PutDecimal(buf, static_cast<TWide>(value)) - buf)});
}

// A value whose text a function writes (at most 48 bytes, nothing to escape) as a string.
template <class Text>
TSerializationElement WriteShortText(TJSONSerializationContext::TDocument& doc, TSerializationElement parent,
                                     std::string_view name, Text text) {
  // The 2 is for the quotation marks, which are set here; on the general path AppendString adds
  // them, so the buffer below holds the bare text.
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

// The date is always written as its ISO 8601 text; the null for an empty date applies to dates
// inside variants only.
TSerializationElement TJSONSerializationContext::WriteDateTimeElement(TSerializationElement parent,
                                                                      std::string_view name, TDateTime value,
                                                                      TSerializationAtributes) {
  return WriteShortText(*fDoc, parent, name, [value](char* out) { return internal::ISO8601Text(value, out); });
}

// A floating-point value is a JSON string here, as it is within a variant.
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
  // A surrogate by itself is no character and has no UTF-8 form, so a value such as 0xD83D is
  // replaced by U+FFFD.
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
  // Asks for the text and its two quotation marks. When escapes make the text longer,
  // EndFastString leaves the reserved room and appends in the general way.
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
  // A null pointer gives an empty string, whatever the size says.
  std::string_view bytes(static_cast<const char*>(data), data ? static_cast<size_t>(size) : 0);
  return fDoc->Put(parent, name, TJKind::String, BytesToHex(bytes));
}

TSerializationElement TJSONSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                              const Variant& value, TSerializationAtributes) {
  // An interface is written as the object behind it, by a walk on this same context. A null
  // interface, or one that is no IBaseInterface, makes the cast yield null and counts as
  // unsupported.
  if (!value.IsArray() && IsInterfaceType(value.Type())) {
    auto* base = dynamic_cast<IBaseInterface*>(value.RawInterface());
    if (!base) SerializationUnsupportedVariant();
    return TSerializationWalk(*this).WritePropertyObject(parent, name, base->_obj());
  }
  return fDoc->PutVariant(parent, name, value, (fOptions & soSimpleVariant) != 0);
}

// Returns the value's text alone and leaves the document untouched, using a buffer of its own.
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

// Nothing to do: a block is closed when something is next written to a container outside it, or by
// Finish. The same goes for the ends of lists and list elements.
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
  // List elements are objects without a key, being items of an array.
  return fDoc->Open(list, {}, TJKind::Object);
}

void TJSONSerializationContext::WriteListElementEnd(TSerializationElement) {}
void TJSONSerializationContext::WriteListEnd(TSerializationElement) {}

void TJSONSerializationContext::Write(TStream& stream, TObject* object) {
  const bool pretty = (fOptions & soPrettyJSON) != 0;
  // The cap is checked against the whole document, before the cut for a bare list and before the
  // stream receives a byte.
  const std::string_view text = fDoc->Finish();
  // What the reader would refuse is not written.
  if (static_cast<int64_t>(text.size()) > kMaxDocumentSize)
    throw EWriteError("Serialization: the JSON document of " + std::to_string(text.size()) +
                      " bytes is larger than the cap of " + std::to_string(kMaxDocumentSize) + " bytes");

  size_t from = 0, length = text.size();
  if (TSerializationWalk::IsSimpleArray(object)) {
    // A bare list is written as its array alone, without the root's braces and key.
    TBuffer prefix;
    // Must match what AppendSeparator writes for the root's first member, since the text is
    // compared with this prefix.
    prefix += pretty ? std::string_view("{\n    ") : std::string_view("{");
    AppendKey(prefix, TSerializationWalk::ListKey(object), pretty);
    prefix += '[';
    // If something else comes first, such as a signature, the prefix does not match and the whole
    // document is written. Only the start is compared, so the cut relies on the list being the
    // root's last member.
    if (text.size() > prefix.size() && text.starts_with(prefix.View())) {
      // From points at the array's opening bracket, and the root's closing brace is dropped. For
      // {"Items":[{},{}]} the text has 17 bytes and the prefix 10, so from is 9 and length 17 - 1
      // - 9 = 7, which is [{},{}].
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
      // An interface that is null or no IBaseInterface gives an empty string here, where
      // WriteElement raises an error. A null object also gives an empty string.
      return base ? ObjectToString(base->_obj(), options) : std::string();
    }
    if (v.Type() == varObject) return v.RawObject() ? ObjectToString(v.RawObject(), options) : std::string();
  }
  // A temporary context supplies the options; other variants, arrays among them, are written as a
  // bare JSON value.
  return TJSONSerializationContext(options).VariantToJSON(v);
}

void VariantToStream(const Variant& v, TStream& stream, TSerializationOptions options) {
  stream.WriteString(VariantToString(v, options));
}

}  // namespace kestrova
