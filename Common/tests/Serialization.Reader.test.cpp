// Reading outside input through TReader and the forms: the one error type for bad input, the way
// back of a failed read, the caps and limits that keep hostile input from exhausting the process,
// and texts of every kind that the writers produce reading back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.h"

using namespace kestrova;

namespace readertest {

enum TShade { shLight, shDark };
KS_ENUM_TYPE(TShade, "shLight", "shDark")

class TItem : public TInterfacedObject {
  KS_PUBLISHED(TItem, TInterfacedObject)
  std::string fName;
  int32_t fCount = 0;
  TShade fShade = shLight;
  Variant fValue;
};

KS_PUBLISH(TItem, p) {
  p.Prop("name", &TItem::fName);
  p.Prop("count", &TItem::fCount);
  p.Prop("shade", &TItem::fShade);
  p.Prop("value", &TItem::fValue);
}

class TNodeList;

// A tree of any depth: each node holds a list of nodes.
class TNode : public TInterfacedObject {
  KS_PUBLISHED(TNode, TInterfacedObject)
  TNode();
  std::string fName;
  TRef<TNodeList> fChildren;
};

class TNodeList : public TInterfacedObject, public IListSerialization {
public:
  KS_PUBLISHED(TNodeList, TInterfacedObject)
  TObject* _Add() override { return fItems.emplace_back(MakeRef<TNode>()).get(); }
  TObject* _Items(int32_t i) override { return fItems[static_cast<size_t>(i)].get(); }
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  void Clear() override { fItems.clear(); }
  bool _IsSimpleList() override { return true; }
  std::vector<TRef<TNode>> fItems;
};

TNode::TNode() : fChildren(MakeRef<TNodeList>()) {}

KS_PUBLISH(TNode, p) {
  p.Prop("name", &TNode::fName);
  p.Prop("children", &TNode::fChildren);
}
KS_PUBLISH(TNodeList, p) {}

// A setter that fails on the way back: once "lock" was read, "name" refuses every value.
class TFragile : public TInterfacedObject {
  KS_PUBLISHED(TFragile, TInterfacedObject)
  std::string fName = "before";
  bool fLocked = false;
  int32_t fCount = 0;
  void SetName(std::string v) {
    if (fLocked) throw Exception("locked");
    fName = std::move(v);
  }
  void SetLock(bool v) { fLocked = v; }
};

KS_PUBLISH(TFragile, p) {
  p.Prop("name", &TFragile::fName, &TFragile::SetName);
  p.Prop("lock", &TFragile::fLocked, &TFragile::SetLock);
  p.Prop("count", &TFragile::fCount);
}

// A setter whose own code fails with an error of the standard library.
class TStrict : public TInterfacedObject {
  KS_PUBLISHED(TStrict, TInterfacedObject)
  std::string fName;
  void SetName(std::string v) { fName = std::string(v).substr(v.size() + 1); }  // std::out_of_range
};

KS_PUBLISH(TStrict, p) { p.Prop("name", &TStrict::fName, &TStrict::SetName); }

// An interface no class can be made for by name: an object holding one cannot be copied.
class TStranger : public TInterfacedObject {};

// A stream that says it is huge and holds nothing.
class THugeStream : public TStream {
public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override { return count; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  int64_t GetSize() override { return int64_t(3) << 30; }
};

}  // namespace readertest

using namespace readertest;

namespace {

std::string Int32Bytes(int32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}
std::string Str(const std::string& s) { return Int32Bytes(static_cast<int32_t>(s.size())) + s; }

// The byte offset a malformed-input message names.
int64_t OffsetInMessage(const std::string& message) {
  const size_t at = message.find("at byte ");
  return at == std::string::npos ? -1 : std::stoll(message.substr(at + 8));
}

}  // namespace

TEST(SerializationReader, MalformedInputOfEveryFormRaisesTheOneErrorTypeWithItsOffset) {
  TItem source;
  source.fName = "name";
  source.fCount = 5;
  const struct {
    const char* form;
    TSerializationOptions options;
    size_t cut;  // bytes cut off the end
  } cases[] = {{"JSON", 33, 1}, {"JSON", 33, 9}, {"XML", 16, 1}, {"XML", 16, 12}, {"binary", 8, 1}, {"binary", 8, 7}};
  for (const auto& c : cases) {
    const std::string text = ObjectToString(&source, c.options);
    TItem target;
    try {
      StringToObject(text.substr(0, text.size() - c.cut), &target, c.options);
      ADD_FAILURE() << c.form << ": no error";
    } catch (const EMalformedInput& e) {
      EXPECT_GE(e.Offset(), 0) << c.form << ": " << e.Message();
      EXPECT_EQ(e.Offset(), OffsetInMessage(e.Message())) << c.form << ": " << e.Message();
      EXPECT_LE(e.Offset(), static_cast<int64_t>(text.size())) << c.form;
    }
  }
}

TEST(SerializationReader, MalformedResultSetsRaiseTheOneErrorType) {
  TRef<TData> data = MakeRef<TData>();
  data->GetFields()->SetCommaText("a,b");
  data->SetRecordsCount(2);
  data->SetValue(0, 0, Variant(int32_t(1)));
  data->SetValue(1, 1, Variant("x"));
  for (TDataSerializationFormat format : {dsfBinary, dsfXML, dsfJson}) {
    TMemoryStream stream;
    data->SaveToStream(&stream, format);
    std::string bytes = stream.Bytes();
    TMemoryStream cut(bytes.substr(0, bytes.size() - 3));
    TRef<TData> back = MakeRef<TData>();
    EXPECT_THROW(back->LoadFromStream(&cut, format), EMalformedInput) << static_cast<int>(format);
  }
}

TEST(SerializationReader, AFailedReadIsPutBackOrSaysItCouldNotBe) {
  // Failing before the object was touched: the error as it is.
  {
    TItem item;
    item.fName = "kept";
    item.fValue = Variant::FromInterface(MakeRef<TStranger>().get());  // no copy can be taken
    try {
      StringToObject(R"({"count":"many"})", &item, 33);
      ADD_FAILURE() << "no error";
    } catch (const EMalformedInput& e) {
      EXPECT_EQ(std::string(e.Message()).find("partly read"), std::string::npos) << e.Message();
    }
    EXPECT_EQ(item.fName, "kept");
  }
  // Failing half-way without a copy: the error says the object is left partly read.
  {
    TItem item;
    item.fValue = Variant::FromInterface(MakeRef<TStranger>().get());
    try {
      StringToObject(R"({"name":"new","count":"many"})", &item, 33);
      ADD_FAILURE() << "no error";
    } catch (const EMalformedInput& e) {
      EXPECT_NE(std::string(e.Message()).find("is not a valid integer value"), std::string::npos) << e.Message();
      EXPECT_NE(std::string(e.Message()).find("left partly read"), std::string::npos) << e.Message();
    }
  }
  // Failing half-way with a copy that cannot be put back: said as well.
  {
    TFragile f;
    try {
      StringToObject(R"({"lock":true,"count":"many"})", &f, 33);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.Message()).find("left partly read"), std::string::npos) << e.Message();
      EXPECT_NE(std::string(e.Message()).find("locked"), std::string::npos) << e.Message();
    }
  }
  // Failing half-way with a copy that goes back: the object is as it was.
  {
    TFragile f;
    f.fCount = 3;
    EXPECT_THROW(StringToObject(R"({"name":"new","count":"many"})", &f, 33), EMalformedInput);
    EXPECT_EQ(f.fName, "before");
    EXPECT_EQ(f.fCount, 3);
  }
}

TEST(SerializationReader, OnlyTheLibrarysOwnErrorsEscape) {
  TStrict s;
  for (TSerializationOptions options : {TSerializationOptions(33), TSerializationOptions(16), TSerializationOptions(8)}) {
    TStrict source;
    source.fName = "x";
    const std::string text = ObjectToString(&source, options);
    EXPECT_THROW(StringToObject(text, &s, options), EMalformedInput) << options;
  }
}

TEST(SerializationReader, BinaryEnumerationOrdinalsOutsideTheTypeAreRefused) {
  for (int64_t ordinal : {int64_t(2), int64_t(-1), int64_t(1) << 40}) {
    std::string value(8, '\0');
    std::memcpy(value.data(), &ordinal, 8);
    const std::string bytes = Str("4.0") + Str("TItem") + '\2' + Str("shade") + value;
    TItem item;
    item.fShade = shDark;
    EXPECT_THROW(StringToObject(bytes, &item, 8), EMalformedInput) << ordinal;
    EXPECT_EQ(item.fShade, shDark);
  }
  const std::string bytes = Str("4.0") + Str("TItem") + '\2' + Str("shade") + std::string("\1\0\0\0\0\0\0\0", 8);
  TItem item;
  StringToObject(bytes, &item, 8);
  EXPECT_EQ(item.fShade, shDark);
}

TEST(SerializationReader, DeeplyNestedBinaryDataIsRefusedNotOverflowingTheStack) {
  // 3,000 nested lists of one node each, 99 KB: read without a limit, they exhaust the stack.
  std::string bytes = Str("4.0") + Str("TNode");
  const int kLevels = 3000;
  for (int i = 0; i < kLevels; ++i) bytes += '\0' + Str("children") + Int32Bytes(1) + '\0' + Str("child0");
  for (int i = 0; i < kLevels; ++i) bytes += std::string("\1\1", 2);
  TNode root;
  root.fName = "root";
  try {
    StringToObject(bytes, &root, 8);
    ADD_FAILURE() << "no error";
  } catch (const EMalformedInput& e) {
    EXPECT_NE(std::string(e.Message()).find("nested deeper than 512"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(root.fName, "root");
  EXPECT_EQ(root.fChildren->Count(), 0);

  // Nesting the writer produces within the limit reads back.
  TNode deep;
  TNode* at = &deep;
  for (int i = 0; i < 100; ++i) at = static_cast<TNode*>(at->fChildren->_Add());
  at->fName = "leaf";
  TNode back;
  StringToObject(ObjectToString(&deep, 8), &back, 8);
  at = &back;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(at->fChildren->Count(), 1) << i;
    at = at->fChildren->fItems[0].get();
  }
  EXPECT_EQ(at->fName, "leaf");
}

TEST(SerializationReader, DocumentsLargerThanTheCapAreRefusedBeforeTheyAreRead) {
  for (TSerializationOptions options : {TSerializationOptions(33), TSerializationOptions(16)}) {
    THugeStream huge;
    TItem item;
    try {
      TReader(options).ReadObject(&item, huge);
      ADD_FAILURE() << "no error";
    } catch (const EMalformedInput& e) {
      EXPECT_NE(std::string(e.Message()).find("larger than the cap of 1073741824 bytes"), std::string::npos)
          << e.Message();
    }
  }
}

TEST(SerializationReader, EveryControlCharacterReadsBackInBothJSONLayoutsAndIsRefusedByXML) {
  for (int c = 1; c < 0x20; ++c) {
    TItem item, back;
    item.fName = std::string("a") + static_cast<char>(c) + "b\x1B";
    for (TSerializationOptions options : {TSerializationOptions(33), TSerializationOptions(33 | soPrettyJSON)}) {
      const std::string text = ObjectToString(&item, options);
      back.fName.clear();
      ASSERT_NO_THROW(StringToObject(text, &back, 33)) << c << ": " << text;
      EXPECT_EQ(back.fName, item.fName) << c << " in " << options;
    }
    try {
      ObjectToString(&item, soXML);
      ADD_FAILURE() << c << ": written to XML";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.Message()).find("an XML text cannot hold the character U+00"), std::string::npos)
          << e.Message();
    }
  }
  for (const char* bad : {"\xEF\xBF\xBE", "\xEF\xBF\xBF"}) {
    TItem item;
    item.fName = bad;
    EXPECT_THROW(ObjectToString(&item, soXML), Exception);
  }
}

TEST(SerializationReader, XMLCarriageReturnsTravelAsReferences) {
  TItem item, back;
  item.fName = "line\r\nnext\rlast\t";
  const std::string text = ObjectToString(&item, soXML);
  EXPECT_NE(text.find("<name>line&#13;\nnext&#13;last\t</name>"), std::string::npos) << text;
  StringToObject(text, &back, soXML);
  EXPECT_EQ(back.fName, item.fName);
  // A raw carriage return, as documents written before hold it, reads back too.
  StringToObject("<object><name>a\rb</name></object>", &back, soXML);
  EXPECT_EQ(back.fName, "a\rb");
}
