// The XML form: the text byte for byte (layout, escapes, item names, type marks), the ignore
// rules, variants, unsigned 64-bit values, and the reader on broken and unexpected input.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"
#include "Common.Serialization.XML.h"
#include "Common.Utils.Files.h"

using namespace kestrova;

namespace xmltest {

// A flat object with two texts, a variant and a number. The variant matters most here: its element
// carries a type attribute, so the reader can rebuild the original type and not just the text.
class TNamedProperty : public TInterfacedObject {
  KS_PUBLISHED(TNamedProperty, TInterfacedObject)
  std::string fName, fLabel;
  Variant fValue;
  int32_t fFlags = 0;
};

KS_PUBLISH(TNamedProperty, p) {
  p.Prop("name", &TNamedProperty::fName);
  p.Prop("label", &TNamedProperty::fLabel);
  p.Prop("value", &TNamedProperty::fValue);
  // The default works both ways. Under kWrite a zero is left out, and on reading an absent element
  // sets the field back to 0 instead of leaving its old value.
  p.Prop("flags", &TNamedProperty::fFlags).Default(0);
}

class TInner : public TInterfacedObject {
  KS_PUBLISHED(TInner, TInterfacedObject)
  std::string fText;
  int32_t fSize = 0;
};

KS_PUBLISH(TInner, p) {
  p.Prop("text", &TInner::fText);
  p.Prop("size", &TInner::fSize);
}

// The serializer fills and walks the list through the IListSerialization methods. Item elements
// take the list's own element name without its final s, plus the index, so "entries" gives
// entrie0, entrie1 and so on.
class TInnerList : public TInterfacedObject, public IListSerialization {
public:
  KS_PUBLISHED(TInnerList, TInterfacedObject)
  TObject* _Add() override { return fItems.emplace_back(MakeRef<TInner>()).get(); }
  // There is no bounds check: i must lie between 0 and Count() - 1.
  TObject* _Items(int32_t i) override { return fItems[static_cast<size_t>(i)].get(); }
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  void Clear() override { fItems.clear(); }
  bool _IsSimpleList() override { return true; }
  // The list owns its items. _Add hands out a raw pointer that stays usable while the vector
  // grows, because growth moves the references and not the objects, but Clear ends it unless
  // someone else holds a reference.
  std::vector<TRef<TInner>> fItems;
};

// No properties of its own are published, so the list's element holds nothing but its items.
KS_PUBLISH(TInnerList, p) {}

// One property for each kind of value the XML form treats differently: text, boolean, unsigned and
// signed 64-bit, character, floating point, nested object and list.
class TOuter : public TInterfacedObject {
  KS_PUBLISHED(TOuter, TInterfacedObject)
  std::string fName;
  bool fActive = false;
  uint64_t fBig = 0;
  int64_t fSigned = 0;
  char16_t fLetter = 0;
  double fRatio = 0;
  // Both nested objects exist from construction, so tests can set values in them and compare them
  // after a read without creating them first.
  TRef<TInner> fInner = MakeRef<TInner>();
  TRef<TInnerList> fEntries = MakeRef<TInnerList>();
};

KS_PUBLISH(TOuter, p) {
  p.Prop("name", &TOuter::fName);
  // Only this property declares a default, yet options 22 also drop the zero numbers, the empty
  // text and the zero character of the others.
  p.Prop("active", &TOuter::fActive).Default(false);
  p.Prop("big", &TOuter::fBig);
  p.Prop("signed", &TOuter::fSigned);
  p.Prop("letter", &TOuter::fLetter);
  p.Prop("ratio", &TOuter::fRatio);
  p.Prop("inner", &TOuter::fInner);
  p.Prop("entries", &TOuter::fEntries);
}

}  // namespace xmltest

using namespace xmltest;

namespace {
constexpr TSerializationOptions kWrite = 22;  // soXML, soIgnoreDefaults, soIgnoreEmptyValues
constexpr TSerializationOptions kAll = 16;    // soXML: everything is written
constexpr TSerializationOptions kRead = 16;

// Joins with CR LF and adds no line break at the end, as the written documents have none. The
// separator is skipped while out is still empty, so an empty first line would leave no trace.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* l : lines) {
    if (!out.empty()) out += "\r\n";
    out += l;
  }
  return out;
}

// The text a context gives for elements written straight into it.
template <class F>
std::string Written(F&& write, TSerializationOptions options = kAll) {
  TXMLSerializationContext ctx(options);
  write(ctx);
  TStringStream out;
  // The object is null, so the document holds just what the callback put into the context.
  ctx.Write(out, nullptr);
  return out.DataString();
}

// Returns the message so that a test can compare the exact text. The fixed answer for a call that
// does not throw makes such a comparison fail readably.
std::string ExceptionText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}
}  // namespace

TEST(XMLForm, WorkedExampleByteForByte) {
  TNamedProperty p;
  p.fName = "color";
  p.fLabel = "Colour";
  p.fValue = Variant(int32_t(3));
  const std::string text = ObjectToString(&p, kWrite);
  EXPECT_EQ(text, Lines({"<object version=\"4.0\" className=\"TNamedProperty\">", "  <name>color</name>",
                         "  <label>Colour</label>", "  <value type=\"int\">3</value>", "</object>"}));
  TNamedProperty back;
  // A value other than the default is needed here, else the check at the end would pass even if
  // reading never touched the field.
  back.fFlags = 9;
  StringToObject(text, &back, kRead);
  EXPECT_EQ(back.fName, "color");
  EXPECT_EQ(back.fLabel, "Colour");
  EXPECT_TRUE(back.fValue.Identical(Variant(int32_t(3))));
  EXPECT_EQ(back.fFlags, 0);  // absent: its default
}

// Each level is indented by two blanks. With everything written, a false boolean and zero numbers
// keep their text, while an empty text and a zero character become self-closed elements.
TEST(XMLForm, LayoutOfNestedObjectsListsAndEmptyElements) {
  TOuter o;
  o.fName = "n";
  o.fInner->fText = "t";
  // The downcast holds because _Add creates nothing but TInner objects.
  auto* a = static_cast<TInner*>(o.fEntries->_Add());
  a->fText = "a";
  // The second item stays untouched, which shows an empty text inside a list item next to a zero
  // that is still written.
  o.fEntries->_Add();
  EXPECT_EQ(ObjectToString(&o, kAll),
            Lines({"<object version=\"4.0\" className=\"TOuter\">", "  <name>n</name>", "  <active>False</active>",
                   "  <big>0</big>", "  <signed>0</signed>", "  <letter />", "  <ratio>0.0</ratio>", "  <inner>",
                   "    <text>t</text>", "    <size>0</size>", "  </inner>", "  <entries>", "    <entrie0>",
                   "      <text>a</text>", "      <size>0</size>", "    </entrie0>", "    <entrie1>",
                   "      <text />", "      <size>0</size>", "    </entrie1>", "  </entries>", "</object>"}));
  // A document without content is one empty root element, attributes kept.
  EXPECT_EQ(Written([](TXMLSerializationContext& c) { c.SetSignature({"4.0", "TX"}); }),
            "<object version=\"4.0\" className=\"TX\" />");
}

TEST(XMLForm, IgnoreRulesOfOptions22) {
  TOuter o;  // false, empty, zero everywhere; the nested object has only empty properties
  // Omission works upwards: once all properties of the nested object are dropped, its own element
  // goes too, as does the empty list, and the root closes itself.
  EXPECT_EQ(ObjectToString(&o, kWrite), "<object version=\"4.0\" className=\"TOuter\" />");
  // One nonzero number is enough to bring the nested element back, but its empty text stays out.
  o.fInner->fSize = 2;
  EXPECT_EQ(ObjectToString(&o, kWrite), Lines({"<object version=\"4.0\" className=\"TOuter\">", "  <inner>",
                                                "    <size>2</size>", "  </inner>", "</object>"}));
}

TEST(XMLForm, FiveEscapesInTextsAndAttributes) {
  const std::string text = Written([](TXMLSerializationContext& c) {
    // The class name travels as an attribute and the string below as element text, so both places
    // where escaping is needed are covered.
    c.SetSignature({"4.0", "A<&>\"'"});
    c.WriteStringElement(nullptr, "s", "a&b<c>d\"e'f", saValue);
  });
  EXPECT_EQ(text, Lines({"<object version=\"4.0\" className=\"A&lt;&amp;&gt;&quot;&apos;\">",
                         "  <s>a&amp;b&lt;c&gt;d&quot;e&apos;f</s>", "</object>"}));
  TXMLSerializationContext ctx(kRead);
  TStringStream in(text);
  ctx.Read(in, nullptr);
  std::string s;
  // A null parent stands for the root, and the index picks a child by position. The assertion
  // stops the test if no element was found, since s would then say nothing about escaping.
  ASSERT_NE(ctx.ReadStringElement(nullptr, 0, s), nullptr);
  EXPECT_EQ(s, "a&b<c>d\"e'f");
  TSerializationSignature sig;
  ctx.GetSignature(sig);
  EXPECT_EQ(sig.ClassName, "A<&>\"'");
}

TEST(XMLForm, TextsReadBackAsTheyWere) {
  // Blanks only, line ends of both kinds, tabs, markup-like text and non-ASCII characters.
  for (const std::string value : {"   ", "a\r\nb\rc\n", "\t x \t", "<![CDATA[x]]>", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "]]>"}) {
    TOuter o, back;
    o.fName = value;
    // An XML parser normally turns CR LF and a lone CR into LF, so these texts come back equal
    // only if the form protects the carriage returns. Text made of blanks must also not count as
    // empty, or kWrite would drop it.
    StringToObject(ObjectToString(&o, kWrite), &back, kRead);
    EXPECT_EQ(back.fName, value);
  }
  // A character 0 is an empty element; a text holding one cannot be stored at all.
  TOuter o, back;
  o.fLetter = 0;
  // The preset letter proves that the empty element is read as character 0 and not skipped.
  back.fLetter = u'x';
  StringToObject(ObjectToString(&o, kAll), &back, kRead);
  EXPECT_EQ(back.fLetter, 0);
  // The length is given because construction from the literal alone would stop at the zero
  // character and store just "a".
  o.fName = std::string("a\0b", 3);
  EXPECT_EQ(ExceptionText([&] { ObjectToString(&o, kAll); }),
            "Serialization: an XML text cannot hold the character U+0000");
}

TEST(XMLForm, UnsignedValuesOf2To63AndAboveReadBackEqual) {
  // 2^63 is 9223372036854775808, one more than the largest signed 64-bit value, so a detour
  // through a signed type would show as a negative number in the text. The small value checks the
  // ordinary case.
  for (uint64_t v : {uint64_t(1) << 63, UINT64_MAX, uint64_t(12345)}) {
    TOuter o, back;
    o.fBig = v;
    const std::string text = ObjectToString(&o, kWrite);
    EXPECT_NE(text.find("<big>" + std::to_string(v) + "</big>"), std::string::npos) << text;
    StringToObject(text, &back, kRead);
    EXPECT_EQ(back.fBig, v);
  }
  // The variant type uint64 as well, and older texts that carried such values signed.
  const std::string text = Written([](TXMLSerializationContext& c) {
    c.WriteElement(nullptr, "v", Variant(UINT64_MAX), saValue);
    // The plain overload writes no type attribute, as the reader of a published property knows the
    // type already. The variant above needs one.
    c.WriteElement(nullptr, "u", UINT64_MAX, saValue);
  });
  EXPECT_EQ(text, Lines({"<object>", "  <v type=\"uint64\">18446744073709551615</v>",
                         "  <u>18446744073709551615</u>", "</object>"}));
  TXMLSerializationContext ctx(kRead);
  TStringStream in(text);
  ctx.Read(in, nullptr);
  Variant v;
  ctx.ReadElement(nullptr, 0, v);
  EXPECT_TRUE(v.Identical(Variant(UINT64_MAX)));
  TOuter old;
  StringToObject("<object><big>-1</big></object>", &old, kRead);
  // The signed -1 has all 64 bits set, which read as unsigned is 18446744073709551615.
  EXPECT_EQ(old.fBig, UINT64_MAX);
}

TEST(XMLForm, VariantsWithTypeMarks) {
  // The last two arguments are the lower and upper bound, so 0 and 1 give two elements. A string
  // array is written as one child element per item.
  Variant names = Variant::CreateArray(varOleStr, 0, 1);
  names.ArrayPut(0, Variant::FromString("a", varOleStr));
  names.ArrayPut(1, Variant::FromString("b<", varOleStr));
  // An integer array becomes a single hex text instead, eight bytes per item with the lowest byte
  // first: 1 gives 0100000000000000 and -2 gives FEFFFFFFFFFFFFFF.
  Variant pair = Variant::CreateArray(varInt64, 0, 1);
  pair.ArrayPut(0, Variant(int64_t(1)));
  pair.ArrayPut(1, Variant(int64_t(-2)));
  // Items of a variant array can differ in type, so each child carries its own type mark.
  Variant mixed = Variant::CreateArray(varVariant, 0, 2);
  mixed.ArrayPut(0, Variant(true));
  mixed.ArrayPut(1, Variant::FromDate(0));  // keeps its place inside an array
  mixed.ArrayPut(2, Variant::Null());
  const std::vector<Variant> values = {Variant("text"), Variant(int32_t(-5)), Variant::FromSmallint(7), Variant(2.5),
                                       Variant::FromDate(EncodeDateTime(2024, 3, 5, 14, 7, 9, 120)), Variant(),
                                       names, pair, mixed};
  const std::string text = Written([&](TXMLSerializationContext& c) {
    // The string array goes first and under its own name, to show value0 and value1. The loop then
    // writes the rest as "v", whose items are v0, v1, v2, as there is no final s to drop.
    c.WriteElement(nullptr, "values", values[6], saValue);
    for (size_t i = 0; i < values.size(); ++i)
      if (i != 6) c.WriteElement(nullptr, "v", values[i], saValue);
    c.WriteElement(nullptr, "gone", Variant::FromDate(kEmptyDate), saValue);  // writes nothing at all
  });
  EXPECT_EQ(text, Lines({"<object>", "  <values kind=\"array\" type=\"string\">", "    <value0>a</value0>",
                         "    <value1>b&lt;</value1>", "  </values>", "  <v>text</v>", "  <v type=\"int\">-5</v>",
                         "  <v type=\"small\">7</v>", "  <v type=\"double\">2.5</v>",
                         "  <v type=\"date\">2024-03-05T14:07:09.120Z</v>", "  <v type=\"empty\" />",
                         "  <v kind=\"array\" type=\"int64\">0100000000000000FEFFFFFFFFFFFFFF</v>",
                         "  <v kind=\"array\" type=\"variant\">", "    <v0 type=\"bool\">True</v0>",
                         "    <v1 type=\"date\">1899-12-30T00:00:00.000Z</v1>", "    <v2 type=\"null\" />", "  </v>",
                         "</object>"}));
  TXMLSerializationContext ctx(kRead);
  TStringStream in(text);
  ctx.Read(in, nullptr);
  // Maps the position of an element in the document to its index in values: number 6 was written
  // first, the others follow in order.
  const std::vector<size_t> order = {6, 0, 1, 2, 3, 4, 5, 7, 8};
  for (size_t i = 0; i < order.size(); ++i) {
    Variant v;
    ASSERT_NE(ctx.ReadElement(nullptr, static_cast<int32_t>(i), v), nullptr);
    EXPECT_TRUE(v.Identical(values[order[i]])) << i << ": " << static_cast<int>(v.Type());
  }
  Variant none = Variant("kept");
  // Nine elements occupy positions 0 to 8, so position 9 is free only if the empty date wrote
  // nothing. A missing element gives null and leaves the caller's variant as it was.
  EXPECT_EQ(ctx.ReadElement(nullptr, 9, none), nullptr);
  EXPECT_TRUE(none.Identical(Variant("kept")));
  EXPECT_EQ(ExceptionText([] {
              Written([](TXMLSerializationContext& c) { c.WriteElement(nullptr, "e", Variant::FromError(1), saValue); });
            }),
            "Serialization: Unsupported variant type");
}

// The second document uses a known name in the wrong place: "variant" is a type for arrays, not
// for a single value.
TEST(XMLForm, UnknownTypeNamesFail) {
  for (const char* doc : {"<object><v type=\"nope\">1</v></object>", "<object><v type=\"variant\">1</v></object>",
                          "<object><v kind=\"array\" type=\"nope\" /></object>"}) {
    TXMLSerializationContext ctx(kRead);
    TStringStream in(doc);
    // Parsing succeeds, because the text is well-formed XML. The type name is judged only when the
    // element is read as a variant.
    ctx.Read(in, nullptr);
    Variant v;
    EXPECT_EQ(ExceptionText([&] { ctx.ReadElement(nullptr, 0, v); }), "Serialization: Unsupported variant type") << doc;
  }
}

TEST(XMLForm, ReadingMatchesTagsIgnoringCaseAndSkipsWhitespace) {
  TOuter o;
  // The list items are called e0 and e1 here, not entrie0 and entrie1: items are taken by
  // position, whatever their names. The self-closed one still counts as an item.
  StringToObject("<?xml version=\"1.0\"?>\n<!-- c -->\n<OBJECT>\n\t<NAME>x</NAME>\n <Entries><e0><TEXT>a</TEXT></e0>"
                 "<e1/></Entries>\n</OBJECT>",
                 &o, kRead);
  EXPECT_EQ(o.fName, "x");
  ASSERT_EQ(o.fEntries->Count(), 2);
  EXPECT_EQ(o.fEntries->fItems[0]->fText, "a");
}

// These inputs are accepted and reset the object, unlike malformed text, which raises and changes
// nothing. The old values are set so that the reset can be seen.
TEST(XMLForm, AnotherRootOrAnEmptyTextReadsAsAnEmptyObject) {
  for (const char* doc : {"<other><name>x</name></other>", "", "  \r\n"}) {
    TOuter o;
    o.fName = "old";
    o.fBig = 5;
    StringToObject(doc, &o, kRead);
    EXPECT_EQ(o.fName, "") << doc;
    EXPECT_EQ(o.fBig, 0u) << doc;
  }
}

// Offsets count bytes from 0. The two opening tags take 14 bytes, so a bad first character of the
// name is at byte 14 and a NUL after "a" at byte 15. With "new" as the content, the wrong closing
// name starts at byte 19.
TEST(XMLForm, MalformedTextRaisesAndLeavesTheObjectAlone) {
  struct Case {
    std::string text;
    const char* what;
  } cases[] = {
      {"<object><name>new</name>", "byte 23"},  // not closed
      {"<object><name>new</nam></object>", "byte 19"},
      {"<object><name>a</name></object><object>", "byte 38"},
      {"<object><name>\xFF</name></object>", "byte 14: invalid UTF-8"},
      {std::string("<object><name>a\0b</name></object>", 34), "byte 15: a NUL character"},
      {"just text", "No document element"},
  };
  for (const auto& c : cases) {
    TOuter o;
    o.fName = "old";
    o.fInner->fSize = 3;
    const std::string error = ExceptionText([&] { StringToObject(c.text, &o, kRead); });
    EXPECT_NE(error.find("Serialization: Malformed XML at "), std::string::npos) << c.text << ": " << error;
    EXPECT_NE(error.find(c.what), std::string::npos) << error;
    EXPECT_EQ(o.fName, "old");
    EXPECT_EQ(o.fInner->fSize, 3);
  }
}

// All these texts are well-formed, so the failure comes while values are converted. A valid name
// stands before the bad element each time, which means a reader that assigned as it went would
// leave "new" behind.
TEST(XMLForm, WrongElementTypesRaiseAndNothingHalfReadIsKept) {
  struct Case {
    const char* text;
    const char* what;
  } cases[] = {
      {"<object><name>new</name><big>abc</big></object>", "'abc' is not a valid integer value"},
      {"<object><name>new</name><big><x>1</x></big></object>", "<big> holds elements where a value is expected"},
      {"<object><name>new</name><inner>text</inner></object>", "<inner> holds a value where nested elements"},
      {"<object><name>new</name><entries>1</entries></object>", "<entries> holds a value where nested elements"},
      {"<object><name>new</name><ratio>1,5</ratio></object>", "'1,5' is not a valid floating point value"},
      {"<object><name>new</name><active>maybe</active></object>", "'maybe' is not a valid boolean value"},
  };
  for (const auto& c : cases) {
    TOuter o;
    o.fName = "old";
    o.fInner->fText = "kept";
    // With one item present, a list cleared before the error would be noticed.
    o.fEntries->_Add();
    const std::string error = ExceptionText([&] { StringToObject(c.text, &o, kRead); });
    EXPECT_NE(error.find(c.what), std::string::npos) << c.text << ": " << error;
    EXPECT_EQ(o.fName, "old") << c.text;
    EXPECT_EQ(o.fInner->fText, "kept") << c.text;
    EXPECT_EQ(o.fEntries->Count(), 1) << c.text;
  }
}

TEST(XMLForm, NestingIsCapped) {
  // The root element and depth levels of variant arrays under it.
  auto document = [](int depth) {
    std::string s = "<object>";
    for (int i = 0; i < depth; ++i) s += "<value kind=\"array\" type=\"variant\">";
    for (int i = 0; i < depth; ++i) s += "</value>";
    return s + "</object>";
  };
  TNamedProperty p;
  // The root counts as a level: 512 arrays below it make 513 and fail, while 511 make exactly the
  // permitted 512.
  const std::string error = ExceptionText([&] { StringToObject(document(kXMLMaxDepth), &p, kRead); });
  EXPECT_NE(error.find("elements nested deeper than 512"), std::string::npos) << error;
  EXPECT_NO_THROW(StringToObject(document(kXMLMaxDepth - 1), &p, kRead));
  EXPECT_TRUE(p.fValue.IsArray());
}

TEST(XMLForm, InvalidKeysAreRefusedWhenWritten) {
  // Written as it stands, "a b" would come out as an element a with a broken attribute b, so the
  // key is refused at the time of writing.
  EXPECT_EQ(ExceptionText([] { Written([](TXMLSerializationContext& c) { c.WriteElement(nullptr, "a b", 1, saValue); }); }),
            "Serialization: \"a b\" is no valid XML element name");
}

TEST(XMLForm, LongListsReadBackInOrder) {
  TOuter o, back;
  // Item 0 has an empty text and a zero size, so kWrite drops both its properties. Its element
  // must still be written, or the count would be 4999 and all later items would move up by one.
  for (int i = 0; i < 5000; ++i) static_cast<TInner*>(o.fEntries->_Add())->fSize = i;
  StringToObject(ObjectToString(&o, kWrite), &back, kRead);
  ASSERT_EQ(back.fEntries->Count(), 5000);
  // The step of 499 samples items 0, 499 and so on up to 4990. Items ordered by name, with
  // entrie10 before entrie2, would fail here.
  for (int i = 0; i < 5000; i += 499) EXPECT_EQ(back.fEntries->fItems[static_cast<size_t>(i)]->fSize, i);
}
