// The JSON form read as the walk goes (TReader's way) against the same text parsed whole into the
// tree first: the same object, or the same error, for texts in document order, out of it (which
// fall back to the tree), and broken anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.JSON.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.Walk.h"
#include "Common.Serialization.h"

using namespace kestrova;

namespace jsonpulltest {

class TPullList;

class TPullItem : public TInterfacedObject {
public:
  KS_PUBLISHED(TPullItem, TInterfacedObject)
  TPullItem();
  int32_t fId = 0;
  std::string fName;
  double fPrice = 0;
  double fWhen = 0;
  Variant fValue;
  std::vector<int32_t> fNumbers;
  TRef<TPullList> fChildren;
  std::unique_ptr<TStringList> fLines = std::make_unique<TStringList>();
};

class TPullList : public TInterfacedObject, public IListSerialization {
public:
  KS_PUBLISHED(TPullList, TInterfacedObject)
  TObject* _Add() override { return fItems.emplace_back(MakeRef<TPullItem>()).get(); }
  TObject* _Items(int32_t i) override { return fItems[static_cast<size_t>(i)].get(); }
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  void Clear() override { fItems.clear(); }
  bool _IsSimpleList() override { return true; }
  std::vector<TRef<TPullItem>> fItems;
};

TPullItem::TPullItem() : fChildren(MakeRef<TPullList>()) {}

KS_PUBLISH(TPullItem, p) {
  p.Prop("id", &TPullItem::fId);
  p.Prop("name", &TPullItem::fName);
  p.Prop("price", &TPullItem::fPrice);
  p.DateTime("when", &TPullItem::fWhen);
  p.Prop("value", &TPullItem::fValue);
  p.Prop("numbers", &TPullItem::fNumbers);
  p.Prop("children", &TPullItem::fChildren);
  p.Prop("lines", &TPullItem::fLines).ReadOnly();
}
KS_PUBLISH(TPullList, p) {}

// A list with properties of its own: its items travel under "items" beside them.
class TPullBag : public TInterfacedObject, public IListSerialization {
public:
  KS_PUBLISHED(TPullBag, TInterfacedObject)
  TObject* _Add() override { return fItems.emplace_back(MakeRef<TPullItem>()).get(); }
  TObject* _Items(int32_t i) override { return fItems[static_cast<size_t>(i)].get(); }
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  void Clear() override { fItems.clear(); }
  bool _IsSimpleList() override { return false; }
  std::vector<TRef<TPullItem>> fItems;
  std::string fTitle;
};
KS_PUBLISH(TPullBag, p) { p.Prop("title", &TPullBag::fTitle); }

class TPullDoc : public TInterfacedObject {
public:
  KS_PUBLISHED(TPullDoc, TInterfacedObject)
  TPullDoc() : fItem(MakeRef<TPullItem>()), fList(MakeRef<TPullList>()), fBag(MakeRef<TPullBag>()) {}
  std::string fTitle;
  int64_t fCount = -1;
  TRef<TPullItem> fItem;
  TRef<TPullList> fList;
  TRef<TPullBag> fBag;
  Variant fExtra;
};
KS_PUBLISH(TPullDoc, p) {
  p.Prop("title", &TPullDoc::fTitle);
  p.Prop("count", &TPullDoc::fCount).Default(-1);
  p.Prop("item", &TPullDoc::fItem);
  p.Prop("list", &TPullDoc::fList);
  p.Prop("bag", &TPullDoc::fBag);
  p.Prop("extra", &TPullDoc::fExtra);
}

constexpr TSerializationOptions kRead = soJSON | soPreferText;

// What a read gave: the object's text, or the error's message.
struct TOutcome {
  bool Failed = false;
  bool Malformed = false;
  std::string Text;
  bool operator==(const TOutcome&) const = default;
};

// What read made of a fresh T.
template <class T, class Read>
TOutcome Outcome(Read read) {
  T target;
  try {
    read(target);
  } catch (const EMalformedInput& e) {
    return {true, true, e.Message()};
  } catch (const Exception& e) {
    return {true, false, e.Message()};
  }
  return {false, false, ObjectToString(&target, kJSONTextOptions)};
}

template <class T>
TOutcome Pulled(const std::string& text) {
  return Outcome<T>([&](T& target) { StringToObject(text, &target, kRead); });
}

// The same text parsed whole into the tree, then walked; errors raised as the reader raises them.
template <class T>
TOutcome FromTree(const std::string& text) {
  return Outcome<T>([&](T& target) {
    try {
      TJSONSerializationContext context(kRead);
      TStringStream in(text);
      context.Read(in, &target);
      TSerializationSignature signature;
      context.GetSignature(signature);
      TSerializationWalk(context).ReadObject(nullptr, &target);
    } catch (...) {
      RaiseAsOwnError(std::current_exception(), "Serialization");
    }
  });
}

// A fault of the text's syntax, as against a value that does not convert (both are bad input).
bool SyntaxFault(const TOutcome& o) { return o.Malformed && o.Text.rfind("Serialization: Malformed JSON", 0) == 0; }

// Pulled and whole agree: the same object or error. Where the text does not parse, the pull may
// instead stop at a bad value it meets before the fault.
template <class T>
void ExpectAlike(const std::string& text) {
  const TOutcome whole = FromTree<T>(text), pulled = Pulled<T>(text);
  if (whole.Failed && SyntaxFault(whole) && pulled.Failed && !SyntaxFault(pulled)) return;
  EXPECT_EQ(pulled, whole) << text << "\n  pulled: " << pulled.Text << "\n  whole:  " << whole.Text;
}

std::string SampleText() {
  TPullDoc doc;
  doc.fTitle = "Grüße \"quoted\" \\ \x01";
  doc.fCount = 3;
  doc.fItem->fId = 7;
  doc.fItem->fName = "first";
  doc.fItem->fPrice = 12.5;
  doc.fItem->fWhen = 45000.25;
  doc.fItem->fValue = Variant(int64_t(1) << 40);
  doc.fItem->fNumbers = {1, -2, 3};
  doc.fItem->fLines->Add("a");
  doc.fItem->fLines->Add("b");
  for (int i = 0; i < 3; ++i) {
    auto* child = static_cast<TPullItem*>(doc.fItem->fChildren->_Add());
    child->fId = i;
    child->fName = "child " + std::to_string(i);
    child->fValue = Variant(std::string("v") + std::to_string(i));
    static_cast<TPullItem*>(doc.fList->_Add())->fName = "listed " + std::to_string(i);
  }
  doc.fBag->fTitle = "bag";
  static_cast<TPullItem*>(doc.fBag->_Add())->fId = 42;
  doc.fExtra = Variant::FromDate(45001.5);
  return ObjectToString(&doc, kJSONTextOptions);
}

TEST(JSONFormPulled, ReadsWhatTheTreeReads) {
  const std::string sample = SampleText();
  ASSERT_EQ(Pulled<TPullDoc>(sample), FromTree<TPullDoc>(sample));
  EXPECT_EQ(Pulled<TPullDoc>(sample).Text, sample);  // and reads back what was written
  const std::string docs[] = {
      "",
      "  {}  ",
      "\xEF\xBB\xBF{\"title\":\"after a byte-order mark\"}",
      // keys in another order, unknown keys holding containers to pass over, letter case
      "{\"extra\":[1,\"two\",null,true],\"ITEM\":{\"name\":\"x\",\"unknown\":{\"a\":[{},[[]],{\"b\":1}]},\"id\":5},"
      "\"title\":\"t\",\"skip\":[1,{\"c\":\"d\"}]}",
      // duplicate keys: a value read twice, lists read twice
      "{\"title\":\"a\",\"title\":\"b\",\"list\":[{\"id\":1}],\"list\":[{\"id\":2},{\"id\":3}]}",
      "{\"list\":5,\"list\":[{\"id\":2}]}",
      // a list with properties: its items first (as written), last, missing, or not a list
      "{\"bag\":{\"items\":[{\"id\":1}],\"title\":\"first\"}}",
      "{\"bag\":{\"title\":\"last\",\"items\":[{\"id\":1},{\"id\":2}]}}",
      "{\"bag\":{\"title\":\"none\"}}",
      "{\"bag\":{\"items\":{\"id\":1}}}",
      "{\"bag\":[{\"id\":1}]}",
      "{\"bag\":{}}",
      // the signature first, and elsewhere
      "{\"signature\":{\"version\":\"4.0\",\"className\":\"TPullDoc\"},\"title\":\"signed\"}",
      "{\"title\":\"signed late\",\"signature\":{\"version\":\"4.0\"}}",
      "{\"signature\":5,\"title\":\"odd\"}",
      // variants of every shape, typed wrappers among them
      "{\"extra\":{\"type\":\"date\",\"value\":\"2024-03-05T14:07:09.120Z\"}}",
      "{\"extra\":{\"kind\":\"array\",\"type\":\"int\",\"value\":\"0100000002000000\"}}",
      "{\"extra\":{\"no\":\"value\"},\"item\":{\"value\":[[1],[2]],\"numbers\":[4,5]}}",
      "{\"extra\":-12.5e3,\"item\":{\"value\":18446744073709551615}}",
      // nested objects and lists, empty ones, string lists
      "{\"item\":{\"children\":[{\"children\":[{\"name\":\"deep\"}]},{},{\"lines\":{\"item0\":\"x\"}}]}}",
      "{\"item\":{\"children\":[],\"lines\":{},\"numbers\":[]},\"list\":[]}",
      "{\"item\":{\"children\":[1,\"two\",[3]]},\"list\":[null]}",
      "{\"item\":null,\"list\":null,\"bag\":null,\"title\":null}",
      "{\"item\":[],\"list\":{},\"title\":{\"a\":1}}",
      // escapes in keys and values
      "{\"ti\\u0074le\":\"\\ud83d\\ude00 \\u00e9\\n\\/\",\"item\":{\"na\\\\me\":1,\"name\":\"\\\"\"}}",
      // values of the wrong kind for their properties
      "{\"count\":\"12\",\"item\":{\"id\":\"5\",\"price\":\"1.5\",\"when\":\"no date\"}}",
      "{\"count\":1.5}",
      "{\"item\":{\"id\":99999999999}}",
      // integers at the edges of 32 and 64 bits and of the 18 digits the parser sums itself
      "{\"count\":999999999999999999,\"item\":{\"id\":2147483647}}",
      "{\"count\":-999999999999999999,\"item\":{\"id\":-2147483648}}",
      "{\"count\":1000000000000000000,\"item\":{\"id\":0}}",
      "{\"count\":9223372036854775807}", "{\"count\":-9223372036854775808}", "{\"count\":9223372036854775808}",
      "{\"count\":-0,\"item\":{\"id\":-0}}", "{\"item\":{\"id\":2147483648}}", "{\"item\":{\"id\":-2147483649}}",
      "{\"count\":12e2,\"item\":{\"id\":3.0}}",
      // decimals about the 15 digits the parser sums itself, signed zeros, exponents
      "{\"item\":{\"price\":12345678901234.5}}", "{\"item\":{\"price\":123456789012345.6}}",
      "{\"item\":{\"price\":0.00000000000001}}", "{\"item\":{\"price\":0.000000000000001}}",
      "{\"item\":{\"price\":-0.0}}", "{\"item\":{\"price\":-0}}", "{\"item\":{\"price\":-0.5}}",
      "{\"item\":{\"price\":0.1}}", "{\"item\":{\"price\":1.5e3}}", "{\"item\":{\"price\":999999999999999999}}",
      "{\"item\":{\"price\":9007199254740993}}", "{\"item\":{\"price\":-123.456}}",
      "{\"count\":\"x\"}",
  };
  for (const std::string& text : docs) ExpectAlike<TPullDoc>(text);

  // A bare list, as a list object reads it; an object text for it reads its "items".
  for (const std::string text : {"[{\"id\":1},{\"name\":\"b\",\"children\":[{\"id\":3}]}]", "[]", "[1,[2],{}]",
                                 "{\"items\":[{\"id\":5}]}", "{\"other\":1}", "[{\"id\":1}] x"})
    ExpectAlike<TPullList>(text);
}

// A stream that is no memory stream: the reader takes its text from it.
class TPlainStream : public TStream {
public:
  explicit TPlainStream(std::string bytes) : fBytes(std::move(bytes)) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(fBytes.size()) - fAt);
    if (n <= 0) return 0;
    std::memcpy(buffer, fBytes.data() + fAt, static_cast<size_t>(n));
    fAt += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    fAt = (origin == TSeekOrigin::soBeginning ? 0 : origin == TSeekOrigin::soCurrent ? fAt
                                                                                     : static_cast<int64_t>(fBytes.size())) +
          offset;
    return fAt;
  }

private:
  std::string fBytes;
  int64_t fAt = 0;
};

TEST(JSONFormPulled, TextsFromOtherStreamsReadAlike) {
  // Short and long texts, some read in order and some that need the tree (the items last).
  const std::string texts[] = {"{\"title\":\"x\"}", "{}", "{\"title\":\"a longer title\",\"items\":[{\"id\":3}]}",
                               "{\"items\":[{\"id\":4}],\"title\":\"t\"}", "{\"title\":"};
  for (const std::string& text : texts) {
    TPlainStream plain(text);
    const TOutcome pulled = Outcome<TPullBag>([&](TPullBag& bag) { TReader(kRead).ReadObject(&bag, plain); });
    EXPECT_EQ(pulled, FromTree<TPullBag>(text)) << text;
  }
}

TEST(JSONFormPulled, BrokenTextFailsAtTheSameByteWhereverItIsCut) {
  // Every prefix of a document, and documents with one byte changed, fail alike: at the byte and
  // with the words of the tree parser.
  const std::string sample = SampleText();
  for (size_t n = 0; n < sample.size(); ++n) ExpectAlike<TPullDoc>(sample.substr(0, n));
  TPullList items;
  for (int i = 0; i < 3; ++i) static_cast<TPullItem*>(items._Add())->fId = i + 1;
  const std::string list = ObjectToString(&items, kJSONTextOptions);
  for (size_t n = 0; n < list.size(); ++n) ExpectAlike<TPullList>(list.substr(0, n));

  std::mt19937 random(11);
  const char bytes[] = "{}[]\",:\\ 0-.eE+ntfu\x01\x7F\x80\xBF\xC3\xE2\xF0\xFF";
  for (int round = 0; round < 3000; ++round) {
    std::string text = sample;
    for (int k = 0; k < 1 + round % 3; ++k)
      text[random() % text.size()] = bytes[random() % (sizeof bytes - 1)];
    ExpectAlike<TPullDoc>(text);
  }
}

TEST(JSONFormPulled, OddTextsFailAlike) {
  using namespace std::string_literals;
  // The top object and 511 arrays are the deepest nesting read; one more is refused.
  const std::string deepest = "{\"x\":" + std::string(511, '[') + std::string(511, ']') + "}";
  const std::string tooDeep = "{\"x\":" + std::string(512, '[') + std::string(512, ']') + "}";
  const std::string texts[] = {
      "5", "-", "\"text\"", "true", "nul", "[1]", "{\"title\":\"a\"}{", "{\"title\":\"a\"}\0"s,
      "{\"title\":\"a\0b\"}"s, "{\"title\"\0:1}"s, "\0{}"s, "{\"extra\":1e400}", "{\"extra\":1.5e308}",
      "{\"extra\":0.000001e314}", "{\"extra\":" + std::string(400, '9') + "}", "{\"extra\":1e-99999}",
      "{\"extra\":01}", "{\"extra\":1.}", "{\"extra\":1e}", "{\"extra\":+1}", "{\"extra\":.5}",
      "{\"title\":\"\\x\"}", "{\"title\":\"\\u12G4\"}", "{\"title\":\"\\ud800\"}",
      "{\"title\":\"\\ud800\\u0041\"}", "{\"title\":\"\\udc00\"}", "{\"title\":\"tab\tin\"}",
      "{\"title\":\"\xC3\x28\"}", "{\"title\":\"\xC3\"}", "{\"title\":\"ok \xE2\x82\xAC \xEF\xBF\xBD\"}",
      "{\"ti\xFFtle\":1}", "{\"skip\":[{\"a\":\"\xED\xA0\x80\"}],\"title\":\"t\"}", "{\"title\":\"t\"} \xC0\xAF",
      "{\"title\":\"t\",\"tail\":\"a long tail of text before the bad byte \xF5\x80\x80\x80\"}",
      "{\"title\":\"esc\\n\xC3\x28\"}", "{\"title\":1 \"\xFF\"}", "{\"title\":\"\x80\",}", "{\"extra\":\xC3\xA9}",
      "{\"a\" 1}", "{\"a\":1 \"b\":2}", "{,}", "{\"a\":[1 2]}", "{\"a\":tru}",
      deepest, tooDeep, "{\"item\":{\"children\":[" + std::string(600, '{') + "]}}",
  };
  for (const std::string& text : texts) ExpectAlike<TPullDoc>(text);
  EXPECT_FALSE(Pulled<TPullDoc>(deepest).Failed);
  EXPECT_NE(Pulled<TPullDoc>(tooDeep).Text.find("nested deeper than 512"), std::string::npos);
}

TEST(JSONFormPulled, AFaultFoundLateLeavesTheObjectAsItWas) {
  // Pulled, the title is set before the fault at the end is met: the object is put back.
  TPullDoc doc;
  doc.fTitle = "old";
  doc.fItem->fId = 1;
  EXPECT_THROW(StringToObject("{\"title\":\"new\",\"item\":{\"id\":2},\"extra\":[1,}", &doc, kRead),
               EMalformedInput);
  EXPECT_EQ(doc.fTitle, "old");
  EXPECT_EQ(doc.fItem->fId, 1);
}

}  // namespace jsonpulltest
