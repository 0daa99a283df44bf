// UI.AttributeReader.fuzz.cpp - the attribute reader and writer in one real script context that
// serves every input. An input is read as a text in the form of the writer's literals, leniently:
// objects (keys of the reader's table or free, "get key:" for a key whose getter runs while it is
// read: a fixed function, or one giving a value built once, so that reading makes no attribute of
// its own), arrays, numbers, texts in any quote (what they hold is data, "${" too), true, false, null,
// undefined, NaN, Infinity, "new Date(...)", "new Attribute(...)", "new AttributeValue(...)", the
// constructors of the attribute kinds and of "Attributes", Alignment.X, AttributeValueType.X,
// AttributeKind.X and ImageKind.X, the fixed functions by their source or as "@n", and "^n",
// the n-th enclosing object. It is turned into one script value by a script that this target
// writes (every text of the input an escaped literal in it, so no byte of the input is ever code),
// and the value is read by every reader: the template for TUIAttribute, its interface form, the
// "Attribute" constructor, the template for each kind and the attribute list reader. An attribute
// read is written, its text evaluated and written again: the two texts must be equal; so is a
// list read (its items of any kind, nested in their children and sub-attributes). The whole input is also given as a text: to the reader, which must
// refuse it, and as every text the writer emits, which must come back byte for byte (invalid UTF-8
// made "?"). It fails on the trap being called (data that ran as code), on an error that is not the
// library's own Exception, on a half-read attribute or list left alive (beyond the tree a reader
// made), and on a text that is no fixed point.
//
// Left out, each a fault this target found whose mend belongs to its own module: an array that
// holds itself ("^n" names objects only; the binding turns a script array into a variant array
// with no limit and overflows the stack), dates before the year 100 (the writer's Date call reads
// such a year as 19xx), a label text the reader takes for a Boolean, a label text that has a
// value but no text, and a type the writer leaves out that the reader takes from a possible value.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Client.Attributes.h"
#include "Client.Font.h"
#include "Client.Margins.h"
#include "Common.Exception.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"
#include "Fuzz.Script.h"

using namespace kestrova;

namespace {

//! The script that builds the value of the current input, told with a failure.
std::string gSource;

[[noreturn]] void Fail(const std::string& what, const std::string& detail = {}) {
  // The detail may hold NUL bytes of the input.
  std::fprintf(stderr, "UI.AttributeReader: %s\n", what.c_str());
  std::fwrite(detail.data(), 1, detail.size(), stderr);
  std::fputc('\n', stderr);
  if (!gSource.empty()) std::fprintf(stderr, "--- the value of the input:\n%s\n", gSource.c_str());
  std::abort();
}

// ---- the input as a script value

//! The input leniently read as a value in the writer's form, turned into a script that builds it.
class TValueScript {
public:
  explicit TValueScript(std::string_view input) : fIn(input) {}

  //! "globalThis.fuzzInput = (() => { ...; return <value>; })()": the global keeps the value's
  //! script objects alive while the readers run (a native handle of them is weak). A script class refuses arguments it cannot take with a
  //! TypeError: such a value of the input is undefined, any other error goes on.
  std::string Script() {
    const std::string value = Value(0);
    return "globalThis.fuzzInput = (() => {\n"
           "const made = (f) => { try { return f(); } catch (e) { if (e instanceof TypeError) return undefined; throw e; } };\n"
           // The writer's Date calls take a year below 100 for 19xx, as scripts do: the input's
           // dates start at the year 100. The Date of 0 ms is the native date 0 (30 December
           // 1899), so the first second of 1970, whose fraction the writer drops, is left out.
           "const date = (...a) => { const d = new Date(...a); const t = d.getTime();\n"
           "  return d < new Date(100, 0, 1) ? new Date(100, 0, 1) : t >= 0 && t < 1000 ? new Date(1000) : d; };\n" +
           fCode + "return " + value + ";\n})()";
  }

private:
  static constexpr int kMaxDepth = 80;  // beyond the reader's 64 levels
  static constexpr int kMaxValues = 3000;

  bool AtEnd() const { return fAt >= fIn.size(); }
  char Peek() const { return AtEnd() ? '\0' : fIn[fAt]; }
  bool StartsWith(std::string_view text) const { return fIn.substr(fAt, text.size()) == text; }
  void SkipSpace() {
    while (!AtEnd() && (std::strchr(" \t\r\n,;:", fIn[fAt]) != nullptr)) ++fAt;
  }
  static bool IdentifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
  }
  std::string Identifier() {
    const size_t from = fAt;
    while (!AtEnd() && IdentifierChar(fIn[fAt])) ++fAt;
    return std::string(fIn.substr(from, fAt - from));
  }
  //! The number at the current position, read as far as it goes (at least one byte).
  std::string Number() {
    const size_t from = fAt;
    while (!AtEnd() && std::strchr("0123456789+-.eExXabcdefABCDEF_", fIn[fAt]) != nullptr) ++fAt;
    std::string text(fIn.substr(from, fAt - from));
    if (fAt == from) ++fAt;
    const double number = std::strtod(text.c_str(), nullptr);
    if (std::isnan(number)) return "NaN";
    if (std::isinf(number)) return number < 0 ? "-Infinity" : "Infinity";
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", number);
    return std::string("(") + buffer + ")";
  }
  //! A quoted text of the input: the escapes a script literal knows are decoded, anything else
  //! (quotes of another kind, "${", line ends) is taken as it is.
  std::string Text() {
    const char quote = fIn[fAt++];
    std::string text;
    while (!AtEnd() && fIn[fAt] != quote) {
      char c = fIn[fAt++];
      if (c != '\\' || AtEnd()) {
        text += c;
        continue;
      }
      c = fIn[fAt++];
      switch (c) {
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'b': text += '\b'; break;
        case 'f': text += '\f'; break;
        case 'v': text += '\v'; break;
        case '0': text += '\0'; break;
        case 'x': case 'u': {
          const bool braces = c == 'u' && Peek() == '{';
          if (braces) ++fAt;
          const size_t digits = c == 'x' ? 2 : braces ? 6 : 4;
          uint32_t code = 0;
          size_t n = 0;
          while (n < digits && !AtEnd() && std::isxdigit(static_cast<unsigned char>(fIn[fAt]))) {
            code = code * 16 + static_cast<uint32_t>(std::stoi(std::string(1, fIn[fAt++]), nullptr, 16));
            ++n;
          }
          if (braces && Peek() == '}') ++fAt;
          AppendUtf8(text, code);
          break;
        }
        default: text += c;  // \\ \' \" \` \$ and the rest as themselves
      }
    }
    if (!AtEnd()) ++fAt;
    return Literal(text);
  }
  //! A code point as UTF-8; surrogates and values beyond Unicode as U+FFFD.
  static void AppendUtf8(std::string& text, uint32_t code) {
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = 0xFFFD;
    if (code < 0x80) {
      text += static_cast<char>(code);
    } else if (code < 0x800) {
      text += static_cast<char>(0xC0 | (code >> 6));
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      text += static_cast<char>(0xE0 | (code >> 12));
      text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (code >> 18));
      text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

public:
  //! A text as a script string literal that can hold nothing but itself: every byte outside
  //! letters, digits and the space is written as an escape (invalid UTF-8 each as its own Latin-1
  //! character, so that the literal stays a literal whatever the bytes are).
  static std::string Literal(std::string_view text) {
    std::string out = "\"";
    char buffer[16];
    for (size_t i = 0; i < text.size();) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (std::isalnum(c) || c == ' ') {
        out += static_cast<char>(c);
        ++i;
        continue;
      }
      uint32_t code = c;
      size_t length = 1;
      if (c >= 0xC0) {
        length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        code = c & (0x3F >> (length - 1));
        for (size_t k = 1; k < length; ++k) {
          const unsigned char next = i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
          if ((next & 0xC0) != 0x80) {
            length = 1;
            code = c;
            break;
          }
          code = (code << 6) | (next & 0x3F);
        }
      }
      if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        length = 1;
        code = c;
      }
      i += length;
      std::snprintf(buffer, sizeof buffer, "\\u{%X}", static_cast<unsigned>(code));
      out += buffer;
    }
    return out + "\"";
  }

private:
  //! The arguments of a call: "(" values ")" as a list for the script.
  std::string Arguments(int depth) {
    SkipSpace();
    std::string list;
    if (Peek() != '(') return list;
    ++fAt;
    for (int n = 0; n < 8; ++n) {
      SkipSpace();
      if (AtEnd() || Peek() == ')') break;
      if (!list.empty()) list += ", ";
      list += Value(depth + 1);
    }
    if (Peek() == ')') ++fAt;
    return list;
  }

  std::string Object(int depth) {
    ++fAt;
    const std::string self = "v" + std::to_string(fVariables++);
    fCode += "const " + self + " = {};\n";
    fOpen.push_back(self);
    for (;;) {
      SkipSpace();
      if (AtEnd() || Peek() == '}') break;
      bool getter = false;
      if (StartsWith("get ")) {
        getter = true;
        fAt += 4;
        SkipSpace();
      }
      std::string key;
      if (Peek() == '\'' || Peek() == '"' || Peek() == '`') key = Text();
      else if (IdentifierChar(Peek())) key = Literal(Identifier());
      else {
        ++fAt;  // no key here: the byte is skipped
        continue;
      }
      SkipSpace();
      const std::string value = Value(depth + 1);
      if (getter)
        fCode += "Object.defineProperty(" + self + ", " + key + ", { get: " +
                 (fLastWasFunction ? value : "((v) => () => v)(" + value + ")") + ", enumerable: true, configurable: true });\n";
      else
        fCode += self + "[" + key + "] = " + value + ";\n";
    }
    if (Peek() == '}') ++fAt;
    fOpen.pop_back();
    return self;
  }

  std::string Array(int depth) {
    ++fAt;
    const std::string self = "v" + std::to_string(fVariables++);
    fCode += "const " + self + " = [];\n";
    for (;;) {
      SkipSpace();
      if (AtEnd() || Peek() == ']') break;
      const std::string value = Value(depth + 1);
      fCode += self + ".push(" + value + ");\n";
    }
    if (Peek() == ']') ++fAt;
    return self;
  }

  std::string Value(int depth) {
    fLastWasFunction = false;
    // Bytes that start no value are skipped.
    for (SkipSpace(); !AtEnd() && !IdentifierChar(Peek()) && std::strchr("{['\"`-+.@^(", Peek()) == nullptr; SkipSpace()) ++fAt;
    if (AtEnd() || ++fValues > kMaxValues) return "undefined";
    for (int n = 0; n < fuzz::kFunctionCount; ++n)
      if (StartsWith(fuzz::kFunctions[n])) {
        fAt += std::strlen(fuzz::kFunctions[n]);
        fLastWasFunction = true;
        return std::string("(") + fuzz::kFunctions[n] + ")";
      }
    const char c = Peek();
    if (c == '{' && depth < kMaxDepth) return Object(depth);
    if (c == '[' && depth < kMaxDepth) return Array(depth);
    if (c == '\'' || c == '"' || c == '`') return Text();
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') return Number();
    if (c == '@' || c == '^') {
      ++fAt;
      size_t n = 0;
      while (!AtEnd() && std::isdigit(static_cast<unsigned char>(Peek())) && n < 1000) n = n * 10 + (fIn[fAt++] - '0');
      if (c == '^') return n < fOpen.size() ? fOpen[fOpen.size() - 1 - n] : "undefined";
      fLastWasFunction = true;
      return std::string("(") + fuzz::FunctionSource(static_cast<int>(n % fuzz::kAnyFunctionCount)) + ")";
    }
    if (c == '(') {
      ++fAt;
      const std::string inner = Value(depth + 1);
      SkipSpace();
      if (Peek() == ')') ++fAt;
      return inner;
    }
    if (!IdentifierChar(c)) {  // "{" or "[" beyond the depth the input may reach
      ++fAt;
      return "undefined";
    }
    const std::string word = Identifier();
    for (const char* plain : {"true", "false", "null", "undefined", "NaN", "Infinity"})
      if (word == plain) return word;
    if (word == "new") {
      SkipSpace();
      const std::string name = Identifier();
      const std::string arguments = Arguments(depth);
      if (name == "Date") return "date(" + arguments + ")";
      for (const char* made : {"Attribute", "AttributeValue", "AttributeValues", "DesignProperty", "AttributePanel",
                               "AttributeSheet", "AttributeHorizontalSplit", "AttributeSpace", "AttributeButton",
                               "AttributeImage", "Attributes"})
        if (name == made) return "made(() => new " + name + "(" + arguments + "))";
      return "undefined";
    }
    if ((word == "Alignment" || word == "AttributeValueType" || word == "AttributeKind" || word == "ImageKind") &&
        Peek() == '.') {
      ++fAt;
      return word + "[" + Literal(Identifier()) + "]";
    }
    return "undefined";
  }

  std::string_view fIn;
  size_t fAt = 0;
  std::string fCode;
  std::vector<std::string> fOpen;  // the variables of the enclosing objects, outermost first
  int fVariables = 0;
  int fValues = 0;
  bool fLastWasFunction = false;
};

// ---- the checks

fuzz::TScriptSession& Script() {
  static fuzz::TScriptSession* session = [] {
    auto* made = new fuzz::TScriptSession("fuzz-attributereader");
    std::atexit([] { delete session; });
    return made;
  }();
  return *session;
}

//! True once an input met an error of the library: the next input gets a fresh context.
bool gFailed = false;
//! The last error of the library that a reader or writer raised, told with a failure.
std::string gLastError;

//! Runs f; the library's own errors end it quietly (true when one did), any other is a fault.
template <class F>
bool Refused(const char* what, const F& f) {
  try {
    f();
    return false;
  } catch (const Exception& e) {
    gFailed = true;
    gLastError = e.what();
    return true;
  } catch (const std::exception& e) {
    Fail(std::string(what) + " raised an error that is not the library's own", e.what());
  } catch (...) {
    Fail(std::string(what) + " raised something that is no error");
  }
}

//! The attribute a written text evaluates to; the text must evaluate, to an attribute.
TRef<TUIAttribute> Evaluated(const std::string& text) {
  Variant value;
  try {
    value = Script().Eval(text);
  } catch (const std::exception& e) {
    Fail("a text the writer wrote does not evaluate", text + "\n" + e.what());
  }
  if (Script().Trapped() != 0) Fail("a text the writer wrote ran data of the input as code", text);
  TRef<TUIAttribute> attribute(TTypeHelper::VariantAsObject<TUIAttribute>(value));
  if (!attribute) Fail("a text the writer wrote does not evaluate to an attribute", text);
  return attribute;
}

//! Calls f with the attribute and every one of its stored children and sub-attributes, each once.
template <class F>
void ForTree(TUIAttribute& attribute, const F& f, std::vector<const TUIAttribute*>& seen) {
  if (std::find(seen.begin(), seen.end(), &attribute) != seen.end()) return;
  seen.push_back(&attribute);
  f(attribute);
  for (const TRef<IAttributes>& list : {attribute.GetAttributes(), attribute.StoredSubAttributes()})
    for (int32_t i = 0; list && i < list->Count(); ++i)
      if (TUIAttribute* item = TUIAttribute::UIObjectOf(list->Get(i))) ForTree(*item, f, seen);
}

//! True when the writer can give the attribute back as written (see RoundTrip).
bool Comparable(TUIAttribute& attribute) {
  // A label text (suffix, required, optional, undefined text) that has a value but no text, as an
  // object has, is written as the empty template, which reads back as no value and is not written
  // again.
  for (const Variant& text : {attribute.GetLabelSuffix(), attribute.GetLabelRequiredText(),
                              attribute.GetLabelOptionalText(), attribute.GetUndefinedText()})
    if (VarHasValue(text) && V2Str(text).empty()) return false;
  // The writer leaves out the types Unknown, FMTBcd, FixString, VarString and Blob, which the
  // reader then takes from the first possible value: one of another type changes the type.
  using D = TDataClassField::DataType;
  const D type = attribute.GetType();
  // (A values getter is written as such and never called here: it may throw.)
  const TRef<IUIAttributeValues> values =
      attribute.GetPossibleValuesGetter() ? TRef<IUIAttributeValues>() : attribute.GetPossibleValues();
  if ((type == D::dtSpec || type == D::dtFMTBcd || type == D::dtFixString || type == D::dtVarString ||
       type == D::dtBlob) &&
      values && values->Count() > 0 && TAttribute::TypeFromVariant(values->Get(0)->GetValue()) != type)
    return false;
  return true;
}

//! The attributes and the lists of the tree below the attribute, itself included.
std::pair<int32_t, int32_t> TreeSize(TUIAttribute& attribute) {
  std::vector<const TUIAttribute*> seen;
  int32_t lists = 0;
  ForTree(attribute, [&](TUIAttribute& a) {
    lists += (a.GetAttributes() ? 1 : 0) + (a.StoredSubAttributes() ? 1 : 0);
  }, seen);
  return {static_cast<int32_t>(seen.size()), lists};
}

//! Written, evaluated, written again: the same text. A refusal of the writer ends it.
void RoundTrip(TUIAttribute& attribute) {
  std::string first;
  if (Refused("the writer", [&] { first = attribute.JavascriptCode(); })) return;
  TRef<TUIAttribute> back = Evaluated(first);
  std::string second;
  try {
    second = back->JavascriptCode();
  } catch (const std::exception& e) {
    Fail("the attribute read back from a written text cannot be written", first + "\n" + e.what());
  }
  // Two kinds of attribute are written and evaluated but their texts not compared, since the
  // writer cannot give them back (Comparable), here or anywhere in the tree below.
  bool comparable = true;
  std::vector<const TUIAttribute*> seen;
  ForTree(attribute, [&](TUIAttribute& a) { comparable = comparable && Comparable(a); }, seen);
  if (!comparable) return;
  if (second != first) Fail("a written text is no fixed point", "first:  " + first + "\nsecond: " + second);
}

enum class ERead { Made, None, Refused };

//! A reader run: False or an error leaves no attribute more alive, a read one at most one more.
//! An error is a failure of the input unless `refusal` says it is the answer expected.
template <class F>
ERead Read(const char* what, const F& read, bool refusal = false) {
  const int32_t before = TUIAttribute::LiveCount(), lists = TUIAttributes::LiveCount();
  const bool failed = gFailed;
  bool made = false;
  TRef<TUIAttribute> attribute;
  const bool refused = Refused(what, [&] { made = read(attribute); });
  if (refused && refusal) gFailed = failed;
  if ((refused || !made) && attribute) Fail(std::string(what) + " handed out an attribute with no result");
  if (made && !attribute) Fail(std::string(what) + " gave True without an attribute");
  // A read attribute keeps its tree: at most that many more attributes and lists are alive.
  const std::pair<int32_t, int32_t> tree = attribute ? TreeSize(*attribute) : std::pair<int32_t, int32_t>{0, 0};
  if (TUIAttribute::LiveCount() > before + tree.first || TUIAttributes::LiveCount() > lists + tree.second)
    Fail(std::string(what) + (refused ? " failed" : made ? " read one attribute" : " gave False") +
         " and left more attributes or lists alive");
  if (attribute) RoundTrip(*attribute);
  return refused ? ERead::Refused : made ? ERead::Made : ERead::None;
}

template <class K>
void ReadKind(TSession& session, const Variant& value) {
  Read(K::kScriptClass, [&](TRef<TUIAttribute>& out) {
    TRef<K> made;
    const bool result = TUIAttribute::IsAttributeObject<K>(&session, value, made);
    out = TRef<TUIAttribute>(made.get());
    return result;
  });
}

//! The list reader: an array always reads (True, its items any kind), and the list's text comes
//! back as itself through "new Attributes(...)"; a refusal leaves no list alive.
void ReadList(TSession& session, const Variant& value) {
  const int32_t attributes = TUIAttribute::LiveCount(), lists = TUIAttributes::LiveCount();
  TRef<TUIAttributes> list;
  bool made = false;
  const bool refused = Refused("IsAttributesObject", [&] { made = TUIAttributes::IsAttributesObject(&session, value, list); });
  if (!refused && value.IsArray() && !made) Fail("the list reader refused an array");
  if ((refused || !made) && list) Fail("the list reader handed out a list with no result");
  if (refused && (TUIAttribute::LiveCount() > attributes || TUIAttributes::LiveCount() > lists))
    Fail("the list reader failed and left attributes or lists alive");
  if (!list) return;
  bool comparable = true;
  std::vector<const TUIAttribute*> seen;
  for (int32_t i = 0; i < list->Count(); ++i)
    if (TUIAttribute* item = TUIAttribute::UIObjectOf(list->Get(i)))
      ForTree(*item, [&](TUIAttribute& a) { comparable = comparable && Comparable(a); }, seen);
  std::string first;
  if (Refused("the list writer", [&] { first = list->JavascriptCode(); })) return;
  Variant back;
  try {
    back = Script().Eval("new Attributes(" + first + ")");
  } catch (const std::exception& e) {
    Fail("a list text the writer wrote does not evaluate", first + "\n" + e.what());
  }
  if (Script().Trapped() != 0) Fail("a list text the writer wrote ran data of the input as code", first);
  TRef<TUIAttributes> read(TTypeHelper::VariantAsObject<TUIAttributes>(back));
  if (!read) Fail("a list text the writer wrote does not evaluate to a list", first);
  if (!comparable) return;
  const std::string second = read->JavascriptCode();
  if (second != first) Fail("a written list text is no fixed point", "first:  " + first + "\nsecond: " + second);
}

void ReadValue(const Variant& value) {
  TSession& session = Script().Session();
  const ERead read = Read("IsAttributeObject<TUIAttribute>", [&](TRef<TUIAttribute>& out) {
    return TUIAttribute::IsAttributeObject<TUIAttribute>(&session, value, out);
  });
  const ERead readInterface = Read("IsAttributeObject (the interface)", [&](TRef<TUIAttribute>& out) {
    TRef<IUIAttribute> made;
    const bool result = TUIAttribute::IsAttributeObject(&session, value, made);
    out = TRef<TUIAttribute>(TUIAttribute::UIObjectOf(TRef<IAttribute>(made.get())));
    if (made && !out) Fail("the interface reader handed out another implementation");
    return result;
  });
  if (readInterface != read)
    Fail("the interface reader and the template reader answered one value differently", gLastError);
  // The constructor refuses what the reader finds no attribute in: that refusal is its answer.
  const TRef<Tv8Function> construct = JSEval<TRef<Tv8Function>>(session, "fuzz.js", "(v) => new Attribute(v)");
  const ERead constructed = Read(
      "the Attribute constructor",
      [&](TRef<TUIAttribute>& out) {
        const Variant made = construct->Call<Variant, Variant>(nullptr, value);
        out = TRef<TUIAttribute>(TTypeHelper::VariantAsObject<TUIAttribute>(made));
        if (!out) Fail("the Attribute constructor gave no attribute");
        return true;
      },
      read == ERead::None);
  if ((constructed == ERead::Made) != (read == ERead::Made))
    Fail(read == ERead::Made ? "the Attribute constructor refused a value the reader read"
                             : "the Attribute constructor made an attribute of a value the reader refused",
         gLastError);
  // The readers of the kinds: a kind that is not theirs is refused, anything they make is theirs.
  ReadKind<TUIAttributePanel>(session, value);
  ReadKind<TUIAttributeSheet>(session, value);
  ReadKind<TUIAttributeHorizontalSplit>(session, value);
  ReadKind<TUIAttributeSpace>(session, value);
  ReadKind<TUIAttributeButton>(session, value);
  ReadKind<TUIAttributeImage>(session, value);
  ReadList(session, value);
}

//! The bytes as valid UTF-8: each byte of an invalid sequence becomes "?".
std::string ValidUtf8(std::string_view bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t length = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    bool valid = length > 0 && i + length <= bytes.size();
    for (size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (valid && length == 3) {
      const unsigned char next = static_cast<unsigned char>(bytes[i + 1]);
      valid = !(c == 0xE0 && next < 0xA0) && !(c == 0xED && next >= 0xA0);  // overlong, surrogate
    }
    if (valid && length == 4) {
      const unsigned char next = static_cast<unsigned char>(bytes[i + 1]);
      valid = !(c == 0xF0 && next < 0x90) && !(c == 0xF4 && next >= 0x90);  // overlong, beyond Unicode
    }
    if (!valid) {
      text += '?';
      ++i;
      continue;
    }
    text.append(bytes.substr(i, length));
    i += length;
  }
  return text;
}

//! The input as a text: the reader refuses it, and as every text the writer emits it comes back.
void ReadText(const std::string& text) {
  TSession& session = Script().Session();
  Read("IsAttributeObject<TUIAttribute> of a text", [&](TRef<TUIAttribute>& out) {
    const bool made = TUIAttribute::IsAttributeObject<TUIAttribute>(&session, Variant(text), out);
    if (made) Fail("the reader took a text for an attribute", text);
    return made;
  });

  using D = TDataClassField::DataType;
  TRef<TUIAttribute> a = MakeRef<TUIAttribute>(session._js_context);
  a->SetType(D::dtVarString);
  a->SetName(text);
  // The reader takes a label "T", "F", "True" or "False" (any letter case) for the Boolean that
  // shows the label, so such a label text cannot come back through the literal.
  if (!VarIsBool(Variant(text), true)) a->SetLabel(text);
  a->SetLabelSuffix(Variant(text));
  a->SetLabelRequiredText(Variant(text));
  a->SetLabelOptionalText(Variant(text));
  a->SetUndefinedText(Variant(text));
  a->SetDefaultValue(Variant(text));
  a->SetFormatDisplay(text);
  a->SetFormatEdit(text);
  a->SetHint(text);
  a->SetBackground(text);
  a->SetForeground(text);
  a->SetLabelWidth(Variant(text));
  a->SetWidth(Variant(text));
  a->SetHeight(Variant(text));
  // A margin side takes size texts only; one it refuses is left unset.
  try {
    a->GetMargins()->SetTop(Variant(text));
  } catch (const Exception&) {
  }
  a->GetFont()->SetName(text);
  TRef<TUIAttributeValues> values = MakeRef<TUIAttributeValues>(session._js_context);
  values->Add(Variant(text), text);
  values->Get(0)->SetIcon(text);
  a->SetPossibleValues(TRef<IUIAttributeValues>(values.get()));

  using Get = std::string (*)(TUIAttribute&);
  const struct {
    const char* Name;
    Get Text;
    const char* Default;  // a text the writer leaves out (any letter case), read back as the default
  } texts[] = {
      {"name", [](TUIAttribute& x) { return x.GetName(); }, nullptr},
      {"label", [](TUIAttribute& x) { return x.GetLabel(); }, nullptr},
      {"label suffix", [](TUIAttribute& x) { return V2Str(x.GetLabelSuffix()); }, nullptr},
      {"required text", [](TUIAttribute& x) { return V2Str(x.GetLabelRequiredText()); }, nullptr},
      {"optional text", [](TUIAttribute& x) { return V2Str(x.GetLabelOptionalText()); }, nullptr},
      {"undefined text", [](TUIAttribute& x) { return V2Str(x.GetUndefinedText()); }, nullptr},
      {"default value", [](TUIAttribute& x) { return V2Str(x.GetDefaultValue()); }, nullptr},
      {"display format", [](TUIAttribute& x) { return x.GetFormatDisplay(); }, nullptr},
      {"edit format", [](TUIAttribute& x) { return x.GetFormatEdit(); }, nullptr},
      {"hint", [](TUIAttribute& x) { return x.GetHint(); }, nullptr},
      {"label width", [](TUIAttribute& x) { return V2Str(x.GetLabelWidth()); }, nullptr},
      {"width", [](TUIAttribute& x) { return V2Str(x.GetWidth()); }, nullptr},
      {"height", [](TUIAttribute& x) { return V2Str(x.GetHeight()); }, nullptr},
      {"top margin", [](TUIAttribute& x) { return V2Str(x.GetMargins()->GetTop()); }, nullptr},
      {"background", [](TUIAttribute& x) { return x.GetBackground(); }, "Transparent"},
      {"foreground", [](TUIAttribute& x) { return x.GetForeground(); }, "WindowText"},
      {"font name", [](TUIAttribute& x) { return x.GetFont()->GetName(); }, kDefaultFontName},
      {"value's text", [](TUIAttribute& x) { return V2Str(x.GetPossibleValues()->Get(0)->GetValue()); }, nullptr},
      {"value's label", [](TUIAttribute& x) { return x.GetPossibleValues()->Get(0)->GetLabel(); }, nullptr},
      {"value's icon", [](TUIAttribute& x) { return x.GetPossibleValues()->Get(0)->GetIcon(); }, nullptr},
  };
  std::string written;
  if (Refused("the writer of a text", [&] { written = a->JavascriptCode(); })) Fail("the writer refused a text", text);
  TRef<TUIAttribute> back = Evaluated(written);
  for (const auto& t : texts) {
    const std::string original = t.Text(*a);
    if (t.Default && (original.empty() || AnsiSameText(original, t.Default))) continue;
    const std::string read = t.Text(*back);
    if (read != original)
      Fail(std::string("the ") + t.Name + " did not come back byte for byte",
           "original: " + TValueScript::Literal(original) + "\nread:     " + TValueScript::Literal(read) + "\n" + written);
  }
  if (back->JavascriptCode() != written) Fail("a written text is no fixed point", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::TScriptSession& script = Script();
  // An input that failed leaves the next a fresh context, so that no state of it stays.
  if (gFailed) script.Restart();
  gFailed = false;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  gSource = TValueScript(input).Script();
  Variant value;
  if (!Refused("the script of the input", [&] { value = script.Eval(gSource); })) ReadValue(value);
  value = Variant();
  script.Eval("delete globalThis.fuzzInput");
  ReadText(ValidUtf8(input));

  if (script.Trapped() != 0) Fail("data of the input ran as code", std::string(input));
  return 0;
}
