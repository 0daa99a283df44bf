// Common.Serialization.XML.cpp - the XML form: a pugixml document held in memory (elements built by
// the element operations, read back by position or by name), our own writer (the text is fixed
// byte for byte) and pugixml's parser for reading, with our checks of the input around it.
#include "Common.Serialization.XML.h"

#include <pugixml.hpp>

#include <cstdio>
#include <cstring>
#include <vector>

#include "Common.Internal.Text.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.Walk.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

using TNode = pugi::xml_node;

// A handle is the bare pointer to pugixml's node struct, so converting costs nothing and owns
// nothing. It holds as long as the node stays in the document; a null handle becomes an empty
// node.
TNode AsNode(TSerializationElement e) { return TNode(reinterpret_cast<pugi::xml_node_struct*>(e)); }
// An empty node has no internal object, so it comes out as a null handle, which callers read as
// "no such element".
TSerializationElement AsElement(TNode n) { return reinterpret_cast<TSerializationElement>(n.internal_object()); }

// Both kinds carry a value's text. CDATA sections turn up because Read asks the parser to keep
// them; AppendNode writes them back as ordinary escaped text.
bool IsText(const TNode& n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }

// Needed because Read keeps whitespace-only text nodes: the line breaks and indents between
// elements are nodes too and must not count as content. An empty string is blank.
bool IsBlank(const char* s) {
  for (; *s; ++s)
    if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return false;
  return true;
}

// Counts elements alone, since an indented document also holds a blank text node between its
// children. ChildElement numbers children the same way, so indexes from 0 to this count less one
// are the ones that can be reached.
int32_t ChildElementCount(const TNode& n) {
  int32_t count = 0;
  for (TNode c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) ++count;
  return count;
}

// ---------------------------------------------------------------------------------------------
// Writing texts

// Keys become tags as they are; a key that would break the markup is refused rather than written
// into a document that cannot be read back.
void CheckName(std::string_view name) {
  // An empty key starts out as refused, since a tag needs a name.
  bool ok = !name.empty();
  for (char c : name) {
    // The NUL belongs in the list because AddChild hands the name over as a C string, which would
    // end there and yield a shortened tag.
    if (c == '<' || c == '>' || c == '&' || c == '"' || c == '\'' || c == '/' || c == '=' || c == ' ' ||
        c == '\t' || c == '\r' || c == '\n' || c == '\0') {
      ok = false;
      break;
    }
  }
  if (!ok) throw Exception("Serialization: \"" + std::string(name) + "\" is no valid XML element name");
}

// The first character that XML 1.0 cannot hold (the controls but tab, line feed and carriage
// return, and U+FFFE and U+FFFF), or -1. No escape carries them either.
int32_t FirstNonXMLChar(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The code itself is returned, and it may be 0 for a NUL, so callers must test for >= 0 and
    // not for non-zero.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return c;
    // U+FFFE is EF BF BE in UTF-8 and U+FFFF is EF BF BF. Masking the last byte with FE matches
    // both, and its lowest bit picks the result: BF gives 0xFFFE | 1 = 0xFFFF.
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE)
      return 0xFFFE | (static_cast<unsigned char>(text[i + 2]) & 1);
  }
  return -1;
}

// A text as the document stores it: UTF-8 (malformed bytes decoded as U+FFFD). A character that
// XML cannot carry is refused, so that every document written is well-formed for any reader.
std::string DocumentText(std::string_view text) {
  // Stands outside the condition because text is pointed at it below and is read again afterwards.
  std::string decoded;
  // Valid input skips the round trip through UTF-16. Otherwise text becomes a view of the repaired
  // copy, so the character check below sees what will really be stored.
  if (internal::FindInvalidUtf8(text) != std::string_view::npos) text = decoded = Utf16ToUtf8(Utf8ToUtf16(text));
  if (const int32_t c = FirstNonXMLChar(text); c >= 0) {
    char code[16];
    std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(c));
    throw Exception(std::string("Serialization: an XML text cannot hold the character U+") + code);
  }
  // An empty decoded means that the input was valid and is copied as it came.
  return decoded.empty() ? std::string(text) : decoded;
}

// Serves attribute values and element texts alike, which is why both quote characters are escaped
// even where a text would not need it.
void AppendEscaped(std::string& out, const char* s) {
  for (; *s; ++s) {
    switch (*s) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // Other readers turn a raw carriage return into a line feed; the reference keeps it.
      case '\r': out += "&#13;"; break;
      default: out += *s;
    }
  }
}

// Appends the element and all below it by recursion; depth is the indent level, two blanks each. A
// root object with one child a of value 1 comes out as <object>, CR LF, two blanks, <a>1</a>, CR
// LF, </object>. The bytes are fixed, so a change of layout here changes every document written.
void AppendNode(std::string& out, const TNode& n, size_t depth) {
  out += '<';
  out += n.name();
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    out += ' ';
    out += a.name();
    out += "=\"";
    AppendEscaped(out, a.value());
    out += '"';
  }
  TNode first = n.first_child();
  // An element without children takes the short form, as in <a />. Empty texts, the character 0
  // and empty lists all end up here.
  if (!first) {
    out += " />";
    return;
  }
  out += '>';
  // A lone text stays on the line of its tags. Any line break or indent put around it would be
  // read back as part of the value, because the parser keeps blanks.
  if (IsText(first) && !first.next_sibling()) {
    AppendEscaped(out, first.value());
  } else {
    for (TNode c = first; c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element) {
        out += "\r\n";
        out.append(2 * (depth + 1), ' ');
        AppendNode(out, c, depth + 1);
      } else if (IsText(c)) {
        AppendEscaped(out, c.value());  // mixed content keeps its place
      }
    }
    // The closing tag goes on its own line at the indent of the opening one, hence depth and not
    // depth + 1.
    out += "\r\n";
    out.append(2 * depth, ' ');
  }
  out += "</";
  out += n.name();
  out += '>';
}

// ---------------------------------------------------------------------------------------------
// Reading texts

// The text of a value element. An element holding elements is a block or a list where the
// reader expects a value: an error, not a silent empty text.
std::string ValueText(const TNode& n) {
  // The text may come in several nodes: a CDATA section, or a comment that the parser drops,
  // splits it. The pieces are joined in order, so a<!--x-->b reads as ab. An element without
  // children gives an empty text.
  std::string text;
  for (TNode c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element)
      throw EMalformedInput(std::string("Serialization: the XML element <") + n.name() +
                            "> holds elements where a value is expected");
    if (IsText(c)) text += c.value();
  }
  return text;
}

// A block or a list holding text is a value where the reader expects nested elements.
void CheckNoText(const TNode& n) {
  // Blank text passes, since it is the indentation between nested elements.
  for (TNode c = n.first_child(); c; c = c.next_sibling())
    if (IsText(c) && !IsBlank(c.value()))
      throw EMalformedInput(std::string("Serialization: the XML element <") + n.name() +
                            "> holds a value where nested elements are expected");
}

int32_t TextToInt32(std::string_view text) {
  // Parsing in 64 bits first lets the range be checked: 2147483648 is reported as no integer here,
  // where a direct cast would turn it into -2147483648.
  const int64_t v = SerializationTextToInt64(text);
  if (v < INT32_MIN || v > INT32_MAX) SerializationNotAnInteger(text);
  return static_cast<int32_t>(v);
}

// Unsigned decimal; a negative text is taken as the signed form of the same 64 bits, as older
// writers stored values of 2^63 and above.
uint64_t TextToUInt64(std::string_view text) {
  // The unsigned reading has to come first, because values from 2^63 up do not fit the signed
  // parser. A stored -1 ends as 18446744073709551615.
  uint64_t u;
  if (internal::TryStrToUInt64(text, u)) return u;
  return static_cast<uint64_t>(SerializationTextToInt64(text));
}

char16_t FirstUnit(std::string_view text) {
  if (text.empty()) return 0;  // a character 0 is written as an empty element
  // One UTF-16 unit is taken and any further text is ignored. A character above U+FFFF thus gives
  // its high surrogate.
  return Utf8ToUtf16(text)[0];
}

// DeleteBlock, ReadListBegin, GetSignature and the search for the root all compare through this
// function, so one rule decides which names are equal.
bool SameName(const char* a, std::string_view b) { return SameText(a, b); }

// ---------------------------------------------------------------------------------------------
// Variants

std::string IntText(int64_t v) { return std::to_string(v); }

// Adds an element at the end of the parent, so positions of the elements already there do not
// shift. The name is copied into a string because pugixml wants a terminated one and a view need
// not be.
TNode AddChild(TNode parent, std::string_view name) {
  CheckName(name);
  return parent.append_child(std::string(name).c_str());
}

void SetText(TNode n, std::string_view text) {
  if (text.empty()) return;  // an empty text gives an element without content
  // Converted before the text node is added, so a refused text leaves no empty node behind.
  const std::string stored = DocumentText(text);
  n.append_child(pugi::node_pcdata).set_value(stored.c_str(), stored.size());
}

// Appends the element of a variant; an empty node for a date without value at the top. Inside
// an array every item keeps its element, so that the items keep their places.
TNode AddVariant(TNode parent, std::string_view key, const Variant& v, bool inArray, int depth) {
  // The depth is 0 for the variant itself and grows by one for each array around an item.
  // ReadVariant applies the same limit, so what is written here is not refused there for its
  // depth.
  if (depth > kXMLMaxDepth) throw Exception("Serialization: variant arrays nested deeper than " + std::to_string(kXMLMaxDepth) + " levels");
  if (v.IsArray()) {
    const uint16_t et = v.ArrayElementType();
    const std::string_view typeName = VarTypeSerializationName(et);
    if (typeName.empty()) SerializationUnsupportedVariant();
    TNode n = AddChild(parent, key);
    // From here on the element is in the document, and any item may still be refused. On failure
    // the whole element is taken out again, nested arrays first as the exception passes up, so the
    // parent is left as it was. No cursor can point into it, since nothing looks up children while
    // it is built.
    try {
      if (VarTypeIsStr(et) || et == varVariant) {
        const std::string itemName = TrimShortRight(key, 's');
        // Items are numbered by the array's own bounds: bounds 1 to 3 give names ending in 1, 2
        // and 3. ReadVariant goes by position instead and fills an array that starts at 0.
        for (int32_t k = v.ArrayLowBound(); k <= v.ArrayHighBound(); ++k) {
          const Variant item = v.ArrayGet(k);
          const std::string name = itemName + std::to_string(k);
          // Items of a variant array carry their own type, so they recurse. For a string array the
          // type on the array says enough, and each item is a plain text element.
          if (et == varVariant) AddVariant(n, name, item, true, depth + 1);
          else SetText(AddChild(n, name), item.RawString());
        }
      } else {
        // Arrays of the remaining types are stored as one hex text of their memory. An array that
        // VarArrayMemory rejects is reported in the same way as any other unsupported variant.
        std::string memory;
        try {
          memory = VarArrayMemory(v);
        } catch (const EVariantError&) {
          SerializationUnsupportedVariant();
        }
        SetText(n, BytesToHex(memory));
      }
      // AppendNode writes attributes in the order they were added, so kind before type is part of
      // the fixed output.
      n.append_attribute("kind").set_value("array");
      n.append_attribute("type").set_value(std::string(typeName).c_str());
    } catch (...) {
      parent.remove_child(n);
      throw;
    }
    return n;
  }
  std::string text;
  switch (v.Type()) {
    // Both leave the text empty and give an element without content; on reading, the type
    // attribute decides which of the two comes back.
    case varEmpty:
    case varNull: break;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varInt64: text = IntText(v.RawInt()); break;
    // These types have at most 32 bits, so the value fits the signed 64-bit path without changing.
    case varByte:
    case varWord:
    case varUInt32: text = IntText(static_cast<int64_t>(v.RawUInt())); break;
    case varUInt64: text = std::to_string(v.RawUInt()); break;  // unsigned, so that it reads back
    case varSingle:
    case varDouble: text = SerializationFloatToStr(v.RawDouble()); break;
    case varCurrency: text = SerializationFloatToStr(v.RawCurrency().ToDouble()); break;
    case varDate: {
      const double d = v.RawDouble();
      // At the top, a date of 0 or kEmptyDate writes no element at all. Inside an array it is
      // written, because leaving it out would move every later item up by one place.
      if ((d == 0 || d == kEmptyDate) && !inArray) return TNode();
      text = DateTimeToISO8601(d);
      break;
    }
    case varOleStr:
    case varString:
    case varUString: text = v.RawString(); break;
    case varBoolean: text = v.RawBool() ? "True" : "False"; break;
    default: SerializationUnsupportedVariant();
  }
  const std::string_view typeName = VarTypeSerializationName(v.Type());
  const std::string stored = DocumentText(text);  // checked before the element is added
  TNode n = AddChild(parent, key);
  if (!stored.empty()) n.append_child(pugi::node_pcdata).set_value(stored.c_str(), stored.size());
  // The type is left out for "string" because ReadVariant assumes that type when the attribute is
  // absent.
  if (typeName != "string") n.append_attribute("type").set_value(std::string(typeName).c_str());
  return n;
}

// Returns absent when the attribute is missing. One that is present but empty gives its empty text
// and not the default.
const char* AttributeValue(const TNode& n, const char* name, const char* absent) {
  pugi::xml_attribute a = n.attribute(name);
  return a ? a.value() : absent;
}

// A type name that is not known is an error: guessing a type would change the meaning of the
// value.
uint16_t TypeOfName(const char* name) {
  uint16_t type;
  if (!VarTypeFromSerializationName(name, type)) SerializationUnreadableVariant();
  return type;
}

// Counterpart of AddVariant. The attributes decide the form: kind "array" with a string or variant
// type holds one element per item, any other array is a hex text, and everything else is a single
// value converted by its type.
Variant ReadVariant(const TNode& n, int depth) {
  if (depth > kXMLMaxDepth)
    throw EMalformedInput("Serialization: variant arrays nested deeper than " + std::to_string(kXMLMaxDepth) + " levels");
  if (std::strcmp(AttributeValue(n, "kind", "value"), "array") == 0) {
    const uint16_t type = TypeOfName(AttributeValue(n, "type", "string"));
    // The string types share one path, and their items come back as varOleStr whichever string
    // type was written.
    if (VarTypeIsStr(type) || type == varVariant) {
      const bool variants = type == varVariant;
      // Bounds are inclusive: three item elements give 0 to 2, and none gives 0 to -1, an array
      // without items.
      Variant a = Variant::CreateArray(variants ? varVariant : varOleStr, 0, ChildElementCount(n) - 1);
      int32_t k = 0;
      for (TNode c = n.first_child(); c; c = c.next_sibling()) {
        // Skips the blank text between items. The count above skips it too, so k stays within the
        // bounds of the array.
        if (c.type() != pugi::node_element) continue;
        a.ArrayPut(k++, variants ? ReadVariant(c, depth + 1) : Variant::FromString(ValueText(c), varOleStr));
      }
      return a;
    }
    try {
      return VarArrayFromMemory(type, HexToBytes(ValueText(n)));
    } catch (const EVariantError&) {
      SerializationUnreadableVariant();
    }
  }
  // Read before the type is looked at, so an element holding other elements is refused for the
  // empty and null types as well, although their text is not needed.
  const std::string text = ValueText(n);
  const uint16_t type = TypeOfName(AttributeValue(n, "type", "string"));
  switch (type) {
    case varSmallint: return Variant::FromSmallint(static_cast<int16_t>(TextToInt32(text)));
    case varInteger: return Variant(TextToInt32(text));
    case varShortInt: return Variant::FromShortInt(static_cast<int8_t>(TextToInt32(text)));
    case varByte: return Variant::FromByte(static_cast<uint8_t>(TextToInt32(text)));
    case varWord: return Variant::FromWord(static_cast<uint16_t>(TextToInt32(text)));
    // The three types share one conversion to double, and the variant is built from that double.
    case varSingle:
    case varDouble:
    case varCurrency: return Variant(SerializationTextToDouble(text));
    case varDate: {
      TDateTime d;
      // A text that is no ISO 8601 date gives the empty date and no error, matching
      // ReadDateTimeElement.
      return Variant::FromDate(TryISO8601ToDateTime(text, d) ? d : kEmptyDate);
    }
    case varOleStr: return Variant::FromString(text, varOleStr);
    case varBoolean: return Variant(SerializationTextToBool(text));
    // A 32-bit unsigned value is read through the signed 64-bit parser, which holds its whole
    // range.
    case varUInt32:
    case varInt64: return Variant(SerializationTextToInt64(text));
    case varUInt64: return Variant(TextToUInt64(text));
    case varString: return Variant::FromString(text, varString);
    case varUString: return Variant(text);
    case varEmpty: return Variant();
    case varNull: return Variant::Null();
    default: SerializationUnreadableVariant();
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The document

struct TXMLSerializationContext::TDocument {
  // Owns every node that the element handles point to. Resetting or reloading it makes all handles
  // given out before invalid.
  pugi::xml_document Xml;
  // The element that a null handle stands for. It must be set again whenever Xml is reset or
  // loaded, since it points into Xml.
  TNode Root;
  // The last child reached under a few parents: the walk reads children in order, and finding
  // the i-th one from the start each time would make long lists quadratic.
  struct TCursor {
    // Null marks a slot that has not been used yet.
    pugi::xml_node_struct* Parent = nullptr;
    // Position of Child among the parent's child elements, text nodes not counted; -1 when the
    // last search found nothing and the next has to start from the first child.
    int32_t Index = -1;
    pugi::xml_node_struct* Child = nullptr;
  };
  // Several slots, so that going down into a nested list and back does not lose the place in the
  // outer one.
  TCursor Cursors[4];
  // The slot to overwrite next, taken modulo 4, so the count here has to follow the size of the
  // array.
  unsigned NextCursor = 0;

  TDocument() { NewDocument(); }
  void NewDocument() {
    // The reset frees the old nodes, so Root and the cursors, which are pointers into them, must
    // both be renewed before anyone uses them.
    Xml.reset();
    Root = Xml.append_child("object");
    ForgetCursors();
  }
  void ForgetCursors() {
    // Needed after nodes are removed: a cursor may hold a freed node or a position that has
    // shifted. Appending needs no such call, as new children come after the known ones.
    for (TCursor& c : Cursors) c = TCursor();
  }
  TNode Parent(TSerializationElement e) const { return e ? AsNode(e) : Root; }

  // The index-th child element of the parent, or an empty node.
  TNode ChildElement(TNode parent, int32_t index) {
    // A negative index finds nothing and leaves the cursors alone.
    if (index < 0) return TNode();
    TCursor* cursor = nullptr;
    for (TCursor& c : Cursors)
      if (c.Parent == parent.internal_object()) cursor = &c;
    int32_t at = 0;
    TNode n = parent.first_child();
    // A cursor helps only forwards. After child 5, asking for 6 takes one step from it, while
    // asking for 2 starts again at the first child.
    if (cursor && cursor->Index >= 0 && cursor->Index <= index) {
      at = cursor->Index;
      n = TNode(cursor->Child);
    } else {
      while (n && n.type() != pugi::node_element) n = n.next_sibling();
    }
    // Moves from element to element and passes over text nodes. If the children run out first, n
    // ends up empty and the caller gets an empty node.
    while (n && at < index) {
      n = n.next_sibling();
      while (n && n.type() != pugi::node_element) n = n.next_sibling();
      ++at;
    }
    if (!cursor) {
      // A parent seen for the first time takes over the slots in turn, so a fifth parent replaces
      // the first.
      cursor = &Cursors[NextCursor++ % 4];
      cursor->Parent = parent.internal_object();
    }
    // A search past the end leaves -1, so the next one starts from the front and does not continue
    // from an empty node.
    cursor->Index = n ? index : -1;
    cursor->Child = n.internal_object();
    return n;
  }
};

TXMLSerializationContext::TXMLSerializationContext(TSerializationOptions options)
    : TSerializationContext(options), fDoc(std::make_unique<TDocument>()) {}

// Defined here, where TDocument is complete, because the unique_ptr has to delete it.
TXMLSerializationContext::~TXMLSerializationContext() = default;

const TSerializationContextClass& TXMLSerializationContext::Class() {
  // Built on the first call, so the registration below can use it during static initialization
  // whatever the order of the other static objects.
  static const TSerializationContextClass cls = ContextClassOf<TXMLSerializationContext>("TXMLSerializationContext");
  return cls;
}

namespace {
// The constant exists for its initializer, which registers this class for soXML when the program's
// static objects are set up.
[[maybe_unused]] const bool kXMLRegistered = [] {
  TSerializationContext::RegisterClass(soXML, TXMLSerializationContext::Class());
  return true;
}();
}  // namespace

void TXMLSerializationContext::SetSignature(const TSerializationSignature& signature) {
  auto set = [&](const char* name, const std::string& value) {
    pugi::xml_attribute a = fDoc->Root.attribute(name);
    // An attribute already there is reused, so setting the signature twice replaces it and adds no
    // duplicate.
    if (!a) a = fDoc->Root.append_attribute(name);
    a.set_value(DocumentText(value).c_str());
  };
  set("version", signature.Version);
  set("className", signature.ClassName);
}

// ---- writing ------------------------------------------------------------------------------------

namespace {
// Common end of all the writers of single values. The text is checked before the element is added,
// so a refused text leaves the document unchanged; an empty text gives an element without content.
TSerializationElement AddValue(TNode parent, std::string_view name, std::string_view text) {
  const std::string stored = text.empty() ? std::string() : DocumentText(text);
  TNode n = AddChild(parent, name);
  if (!stored.empty()) n.append_child(pugi::node_pcdata).set_value(stored.c_str(), stored.size());
  return AsElement(n);
}
}  // namespace

TSerializationElement TXMLSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                             bool value, TSerializationAtributes) {
  return AddValue(fDoc->Parent(parent), name, value ? "True" : "False");
}

TSerializationElement TXMLSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                             int32_t value, TSerializationAtributes) {
  return AddValue(fDoc->Parent(parent), name, IntText(value));
}

TSerializationElement TXMLSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                             uint32_t value, TSerializationAtributes) {
  // Widened to 64 bits first, so 4294967295 is written as such and not as -1.
  return AddValue(fDoc->Parent(parent), name, IntText(value));
}

TSerializationElement TXMLSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                             int64_t value, TSerializationAtributes) {
  return AddValue(fDoc->Parent(parent), name, IntText(value));
}

TSerializationElement TXMLSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                             uint64_t value, TSerializationAtributes) {
  return AddValue(fDoc->Parent(parent), name, std::to_string(value));  // unsigned, so that it reads back
}

TSerializationElement TXMLSerializationContext::WriteDateTimeElement(TSerializationElement parent,
                                                                     std::string_view name, TDateTime value,
                                                                     TSerializationAtributes) {
  // Every date gets an element here, even an empty one, unlike a date inside a variant at the top.
  return AddValue(fDoc->Parent(parent), name, DateTimeToISO8601(value));
}

TSerializationElement TXMLSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                             double value, TSerializationAtributes) {
  return AddValue(fDoc->Parent(parent), name, SerializationFloatToStr(value));
}

TSerializationElement TXMLSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                             char value, TSerializationAtributes) {
  // The byte as the character of that code, so that its low byte reads back.
  const auto code = static_cast<uint8_t>(value);
  // Byte E9 is written as U+00E9, in UTF-8 the bytes C3 A9, and the reader takes the low byte E9
  // back. The byte 0 becomes an empty element, because XML has no way to hold that character.
  return AddValue(fDoc->Parent(parent), name, code ? Utf8Char(code) : std::string());
}

TSerializationElement TXMLSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                             char16_t value, TSerializationAtributes) {
  return AddValue(fDoc->Parent(parent), name, value ? Utf16ToUtf8(std::u16string_view(&value, 1)) : std::string());
}

TSerializationElement TXMLSerializationContext::WriteAnsiStringElement(TSerializationElement parent,
                                                                       std::string_view name, std::string_view value,
                                                                       TSerializationAtributes) {
  // The bytes are taken as UTF-8, as for the other two string writers; the document does not
  // record which kind of string it was.
  return AddValue(fDoc->Parent(parent), name, value);
}

TSerializationElement TXMLSerializationContext::WriteStringElement(TSerializationElement parent, std::string_view name,
                                                                   std::string_view value, TSerializationAtributes) {
  return AddValue(fDoc->Parent(parent), name, value);
}

TSerializationElement TXMLSerializationContext::WriteWideStringElement(TSerializationElement parent,
                                                                       std::string_view name, std::string_view value,
                                                                       TSerializationAtributes) {
  return AddValue(fDoc->Parent(parent), name, value);
}

TSerializationElement TXMLSerializationContext::WriteElement(TSerializationElement parent, std::string_view name,
                                                             const Variant& value, TSerializationAtributes) {
  TNode n = AddVariant(fDoc->Parent(parent), name, value, false, 0);
  // Null tells the caller that no element was written, which happens for a date without a value.
  return n ? AsElement(n) : nullptr;
}

TSerializationElement TXMLSerializationContext::WriteBufferElement(TSerializationElement parent, std::string_view name,
                                                                   const void* data, int64_t size,
                                                                   TSerializationAtributes) {
  // A null pointer counts as an empty buffer whatever size says. The hex text lets bytes through
  // that XML could not hold as characters, such as 0.
  std::string_view bytes(static_cast<const char*>(data), data ? static_cast<size_t>(size) : 0);
  return AddValue(fDoc->Parent(parent), name, BytesToHex(bytes));
}

TSerializationElement TXMLSerializationContext::WriteBlockBegin(TSerializationElement parent, std::string_view name,
                                                                int32_t, TSerializationAtributes) {
  // The returned handle is the parent to pass when writing the block's contents. The block is part
  // of the document at once, so WriteBlockEnd has nothing to close.
  return AsElement(AddChild(fDoc->Parent(parent), name));
}

void TXMLSerializationContext::WriteBlockEnd(TSerializationElement, std::string_view) {}

void TXMLSerializationContext::DeleteBlock(TSerializationElement parent, std::string_view name) {
  TNode p = fDoc->Parent(parent);
  for (TNode c = p.first_child(); c; c = c.next_sibling()) {
    if (!SameName(c.name(), name)) continue;
    // Removes the first match only. The loop must end here, as c no longer exists and its next
    // sibling cannot be asked for.
    p.remove_child(c);
    fDoc->ForgetCursors();
    return;
  }
}

TSerializationElement TXMLSerializationContext::WriteListBegin(TSerializationElement parent, std::string_view name,
                                                               int32_t, TSerializationAtributes) {
  return AsElement(AddChild(fDoc->Parent(parent), name));
}

TSerializationElement TXMLSerializationContext::WriteListElementBegin(TSerializationElement list, std::string_view name,
                                                                      int32_t index, TSerializationAtributes) {
  // Name and index together form the tag: "Item" and 3 give Item3. Reading goes by position and
  // pays no heed to the number.
  return AsElement(AddChild(fDoc->Parent(list), std::string(name) + std::to_string(index)));
}

void TXMLSerializationContext::WriteListElementEnd(TSerializationElement) {}
void TXMLSerializationContext::WriteListEnd(TSerializationElement) {}

// ---- reading ------------------------------------------------------------------------------------

void TXMLSerializationContext::GetSignature(TSerializationSignature& signature) {
  // Fields whose attribute is missing keep the values the caller put in.
  for (pugi::xml_attribute a = fDoc->Root.first_attribute(); a; a = a.next_attribute()) {
    if (SameName(a.name(), "version")) signature.Version = a.value();
    else if (SameName(a.name(), "className")) signature.ClassName = a.value();
  }
}

namespace {
// Fills info from the element and returns its handle; for an empty node it returns null and leaves
// info as it was. Count is the number of child elements, so it is 0 for a plain value.
TSerializationElement Describe(const TNode& n, TSerializationChildElementInfo& info) {
  if (!n) return nullptr;
  info.Name = n.name();
  info.KeyView = {};
  info.Attr = 0;
  info.Count = ChildElementCount(n);
  return AsElement(n);
}
}  // namespace

TSerializationElement TXMLSerializationContext::GetElementInfo(TSerializationElement element,
                                                               TSerializationChildElementInfo& info) {
  return Describe(fDoc->Parent(element), info);
}

TSerializationElement TXMLSerializationContext::GetChildElementInfo(TSerializationElement parent, int32_t index,
                                                                    TSerializationChildElementInfo& info) {
  return Describe(fDoc->ChildElement(fDoc->Parent(parent), index), info);
}

bool TXMLSerializationContext::IsElementEmpty(TSerializationElement element) {
  // Any child counts, even blank text: an element holding just a line break is not empty.
  return !fDoc->Parent(element).first_child();
}

TSerializationElement TXMLSerializationContext::ReadBlockBegin(TSerializationElement element) {
  TNode n = fDoc->Parent(element);
  // Checked on entering, so a plain value in the place of a block is reported before any of its
  // fields is looked up.
  CheckNoText(n);
  return AsElement(n);
}

TSerializationElement TXMLSerializationContext::ReadBlockEnd(TSerializationElement element) {
  return AsElement(fDoc->Parent(element));
}

TSerializationElement TXMLSerializationContext::ReadListBegin(TSerializationElement parent, std::string_view name,
                                                              int32_t& count) {
  TNode p = fDoc->Parent(parent);
  // A list is found by its name, not by position, and the first match is taken. If there is none,
  // count is 0 and the result null, so a loop over the items does nothing.
  for (TNode c = p.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || !SameName(c.name(), name)) continue;
    CheckNoText(c);
    count = ChildElementCount(c);
    return AsElement(c);
  }
  count = 0;
  return nullptr;
}

TSerializationElement TXMLSerializationContext::ReadListElementBegin(TSerializationElement list, int32_t index) {
  TNode n = fDoc->ChildElement(fDoc->Parent(list), index);
  return n ? AsElement(n) : nullptr;
}

void TXMLSerializationContext::ReadListElementEnd(TSerializationElement) {}
void TXMLSerializationContext::ReadListEnd(TSerializationElement) {}

namespace {
// The parent's index-th child element's text, converted into the out-value; null when there is none.
template <class F>
TSerializationElement ReadChild(TXMLSerializationContext::TDocument& doc, TSerializationElement parent,
                                int32_t index, F&& convert) {
  // When the child is missing, convert is not called and the caller's value stays as it was. A
  // text that cannot be converted leaves by exception, before a handle is returned.
  TNode n = doc.ChildElement(doc.Parent(parent), index);
  if (!n) return nullptr;
  convert(ValueText(n));
  return AsElement(n);
}
}  // namespace

TSerializationElement TXMLSerializationContext::ReadElement(TSerializationElement parent, int32_t index, bool& value) {
  return ReadChild(*fDoc, parent, index, [&](const std::string& t) { value = SerializationTextToBool(t); });
}

TSerializationElement TXMLSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                            int32_t& value) {
  return ReadChild(*fDoc, parent, index, [&](const std::string& t) { value = TextToInt32(t); });
}

TSerializationElement TXMLSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                            uint32_t& value) {
  // Goes through 64 bits because values above 2147483647 do not fit TextToInt32. A text of -1
  // gives 4294967295, the same 32 bits.
  return ReadChild(*fDoc, parent, index,
                   [&](const std::string& t) { value = static_cast<uint32_t>(SerializationTextToInt64(t)); });
}

TSerializationElement TXMLSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                            int64_t& value) {
  return ReadChild(*fDoc, parent, index, [&](const std::string& t) { value = SerializationTextToInt64(t); });
}

TSerializationElement TXMLSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                            uint64_t& value) {
  return ReadChild(*fDoc, parent, index, [&](const std::string& t) { value = TextToUInt64(t); });
}

TSerializationElement TXMLSerializationContext::ReadDateTimeElement(TSerializationElement parent, int32_t index,
                                                                    TDateTime& value) {
  return ReadChild(*fDoc, parent, index, [&](const std::string& t) {
    // As in the JSON form: a text that is no ISO 8601 date reads as the empty date.
    if (!TryISO8601ToDateTime(t, value)) value = kEmptyDate;
  });
}

TSerializationElement TXMLSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                            double& value) {
  return ReadChild(*fDoc, parent, index, [&](const std::string& t) { value = SerializationTextToDouble(t); });
}

TSerializationElement TXMLSerializationContext::ReadElement(TSerializationElement parent, int32_t index, char& value) {
  return ReadChild(*fDoc, parent, index,
                   [&](const std::string& t) { value = static_cast<char>(FirstUnit(t) & 0xFF); });
}

TSerializationElement TXMLSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                            char16_t& value) {
  return ReadChild(*fDoc, parent, index, [&](const std::string& t) { value = FirstUnit(t); });
}

TSerializationElement TXMLSerializationContext::ReadAnsiStringElement(TSerializationElement parent, int32_t index,
                                                                      std::string& value) {
  return ReadStringElement(parent, index, value);
}

TSerializationElement TXMLSerializationContext::ReadStringElement(TSerializationElement parent, int32_t index,
                                                                  std::string& value) {
  return ReadChild(*fDoc, parent, index, [&](const std::string& t) { value = t; });
}

TSerializationElement TXMLSerializationContext::ReadWideStringElement(TSerializationElement parent, int32_t index,
                                                                      std::string& value) {
  return ReadStringElement(parent, index, value);
}

TSerializationElement TXMLSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                            Variant& value) {
  // Does not use ReadChild, because that takes the text first and would refuse an array, whose
  // items are nested elements.
  TNode n = fDoc->ChildElement(fDoc->Parent(parent), index);
  if (!n) return nullptr;
  value = ReadVariant(n, 0);
  return AsElement(n);
}

TSerializationElement TXMLSerializationContext::ReadBufferElement(TSerializationElement parent, int32_t index,
                                                                  std::string& bytes) {
  TNode n = fDoc->ChildElement(fDoc->Parent(parent), index);
  if (!n) {
    // Unlike the readers built on ReadChild, this one empties the out-value when the element is
    // missing.
    bytes.clear();
    return nullptr;
  }
  bytes = HexToBytes(ValueText(n));
  return AsElement(n);
}

// ---- the document ---------------------------------------------------------------------------------

void TXMLSerializationContext::Prepare(TStream&, TObject*) {}

void TXMLSerializationContext::Clear() {
  // Only the children go. The root element and its attributes stay, so a signature set before
  // survives, and the cursors into the removed nodes must be dropped.
  fDoc->Root.remove_children();
  fDoc->ForgetCursors();
}

void TXMLSerializationContext::Read(TStream& stream, TObject*) {
  // Memory streams are read from their start, as in the JSON form; others from their position.
  std::string owned;
  std::string_view text;
  if (auto* memory = dynamic_cast<TMemoryStream*>(&stream)) {
    text = memory->Bytes();
    CheckDocumentSize("XML", static_cast<int64_t>(text.size()));
  } else {
    // The size is checked before the rest is read, so a stream that is too large is refused
    // without being loaded into memory.
    CheckDocumentSize("XML", stream.GetSize() - stream.GetPosition());
    owned = stream.ReadRest();
    text = owned;
  }
  // Comes after the size checks, so a text refused for its size leaves the previous document in
  // place; from here on the old one is gone.
  fDoc->NewDocument();
  // Counts the bytes skipped at the front. It is added to each reported offset so that this counts
  // from the start of the text: after a byte order mark and one line feed start is 4, and a parser
  // error at 10 is reported as byte 14.
  size_t start = 0;
  if (text.starts_with("\xEF\xBB\xBF")) start = 3;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r'))
    ++start;
  // An empty text is an empty document: every property gets its initial value.
  if (start == text.size()) return;
  // Does not return, so the code after each call can rely on the condition having been ruled out.
  auto fail = [&](size_t offset, const std::string& what) {
    fDoc->NewDocument();  // nothing of a broken text stays behind
    throw EMalformedInput("Serialization: Malformed XML at byte " + std::to_string(offset) + ": " + what,
                          static_cast<int64_t>(offset));
  };
  // The parser ends a text at a NUL character: what follows would be lost without a word.
  if (const void* nul = std::memchr(text.data() + start, '\0', text.size() - start))
    fail(static_cast<size_t>(static_cast<const char*>(nul) - text.data()), "a NUL character in the text");
  if (size_t bad = internal::FindInvalidUtf8(text.substr(start)); bad != std::string_view::npos)
    fail(start + bad, "invalid UTF-8");

  // Text nodes keep their blanks and line ends as written: a value of blanks or one holding a
  // carriage return reads back as it was.
  constexpr unsigned kFlags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_ws_pcdata;
  // The flags do not ask for comments, declarations or processing instructions, so the parser
  // skips them and the tree holds elements and text. Loading replaces everything in Xml, including
  // the root made by NewDocument, so Root must not be used until it is set again below.
  pugi::xml_document& xml = fDoc->Xml;
  pugi::xml_parse_result result =
      xml.load_buffer(text.data() + start, text.size() - start, kFlags, pugi::encoding_utf8);
  if (!result) fail(start + static_cast<size_t>(result.offset), result.description());

  // The parser does not limit nesting; the readers of variants recurse, so the depth is checked
  // here, without recursion.
  std::vector<TNode> stack;
  // Walks each top element depth first. The stack holds the open elements above n, so its size is
  // the level of n's parent. With a limit of 3, an element met while three are open would be on
  // level 4 and is refused.
  for (TNode top = xml.first_child(); top; top = top.next_sibling()) {
    if (top.type() != pugi::node_element) continue;
    stack.assign(1, top);
    for (TNode n = top.first_child(); !stack.empty();) {
      if (n) {
        if (n.type() == pugi::node_element && stack.size() >= static_cast<size_t>(kXMLMaxDepth))
          fail(static_cast<size_t>(n.offset_debug()) + start,
               "elements nested deeper than " + std::to_string(kXMLMaxDepth) + " levels");
        // Only elements with children are opened; texts and empty elements are passed over at
        // once.
        if (n.type() == pugi::node_element && n.first_child()) {
          stack.push_back(n);
          n = n.first_child();
        } else {
          n = n.next_sibling();
        }
        continue;
      }
      // The children of the innermost open element are done, so the walk goes on after that
      // element, which must be read before it is popped. When the top element itself is popped the
      // stack is empty and the inner loop ends; the outer loop moves to the next top element.
      n = stack.back().next_sibling();
      stack.pop_back();
    }
  }

  // Cleared first because the old value points to a node that loading has freed. The first top
  // element named "object" then takes its place.
  fDoc->Root = TNode();
  for (TNode top = xml.first_child(); top; top = top.next_sibling()) {
    if (top.type() == pugi::node_element && SameName(top.name(), "object")) {
      fDoc->Root = top;
      break;
    }
  }
  // A document of another root reads as an empty object.
  if (!fDoc->Root) fDoc->Root = xml.append_child("object");
  // The tree is a new one, so positions remembered for earlier nodes mean nothing here.
  fDoc->ForgetCursors();
}

void TXMLSerializationContext::Write(TStream& stream, TObject*) {
  std::string text;
  // Starts at Root, so other top elements of a document that was read are not written. No XML
  // declaration goes before it and no line break after it.
  AppendNode(text, fDoc->Root, 0);
  // What the reader would refuse is not written.
  if (static_cast<int64_t>(text.size()) > kMaxDocumentSize)
    throw EWriteError("Serialization: the XML document of " + std::to_string(text.size()) +
                      " bytes is larger than the cap of " + std::to_string(kMaxDocumentSize) + " bytes");
  // The stream is first touched here, with the text complete and its size checked, so a refused
  // document writes nothing.
  stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

}  // namespace kestrova
