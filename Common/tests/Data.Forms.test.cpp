// The result set's own readers and writers of the three forms against the forms' contexts: random
// sets of every value type (empty and 64 KB texts, nulls, objects) read back in each form exactly
// as the form's context reads back each value; the packed grid and the variant grid of GetValues
// write the same bytes; JSON text of any shape reads the same through the set's own reader and
// the general one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Parameters.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.h"

using namespace kestrova;

namespace {

const char* FormName(TDataSerializationFormat f) {
  return f == dsfBinary ? "binary" : f == dsfXML ? "XML" : "JSON";
}

TSerializationOption FormOption(TDataSerializationFormat f) {
  return f == dsfBinary ? soBinary : f == dsfXML ? soXML : soJSON;
}

// The value as the form's context writes and reads it back, outside any set (the options the set
// uses: 263 to write JSON, 7 otherwise); unassigned when the form writes no element for it (XML
// leaves the empty dates out).
Variant ThroughContext(TDataSerializationFormat format, const Variant& v) {
  const TSerializationOptions write = format == dsfJson ? 263 : 7;
  TMemoryStream stream;
  {
    auto ctx = TSerializationContext::GetClass(FormOption(format)).Create(write);
    ctx->Prepare(stream, nullptr);
    ctx->WriteElement(nullptr, "V", v, saValue);
    ctx->Write(stream, nullptr);
  }
  stream.SetPosition(0);
  auto ctx = TSerializationContext::GetClass(FormOption(format)).Create(7);
  ctx->Prepare(stream, nullptr);
  ctx->Read(stream, nullptr);
  Variant back;
  ctx->ReadElement(nullptr, 0, back);  // a value the form writes no element for stays unassigned
  return back;
}

std::string Save(TData& data, TDataSerializationFormat format) {
  TMemoryStream out;
  data.SaveToStream(&out, format);
  return out.Bytes();
}

// A stream the set does not read as plain memory: it takes the general way.
class TOtherStream : public TMemoryStream {
public:
  using TMemoryStream::TMemoryStream;
};

TRef<TData> Load(const std::string& bytes, TDataSerializationFormat format, bool plain = true) {
  TRef<TData> data = MakeRef<TData>();
  if (plain) {
    TMemoryStream in(bytes);
    data->LoadFromStream(&in, format);
  } else {
    TOtherStream in(bytes);
    data->LoadFromStream(&in, format);
  }
  return data;
}

// The same value; objects behind interfaces (read back as new objects) by their JSON text.
bool Same(const Variant& a, const Variant& b) {
  if (a.Type() == varUnknown && b.Type() == varUnknown && !a.IsArray() && !b.IsArray()) {
    auto* x = dynamic_cast<IBaseInterface*>(a.RawInterface());
    auto* y = dynamic_cast<IBaseInterface*>(b.RawInterface());
    return x && y && ObjectToString(x->_obj(), 33) == ObjectToString(y->_obj(), 33);
  }
  return a.Identical(b);
}

::testing::AssertionResult SameSet(TData& expected, TData& actual) {
  if (expected.GetFields()->Text() != actual.GetFields()->Text())
    return ::testing::AssertionFailure() << "fields " << expected.GetFields()->CommaText() << " / "
                                         << actual.GetFields()->CommaText();
  if (expected.GetSource() != actual.GetSource()) return ::testing::AssertionFailure() << "source";
  if (expected.GetRecordsCount() != actual.GetRecordsCount())
    return ::testing::AssertionFailure() << "records " << expected.GetRecordsCount() << " / " << actual.GetRecordsCount();
  for (int32_t r = 0; r < expected.GetRecordsCount(); ++r)
    for (int32_t f = 0; f < expected.GetFieldsCount(); ++f)
      if (!Same(expected.GetValue(r, f), actual.GetValue(r, f)))
        return ::testing::AssertionFailure() << "record " << r << " field " << f << ": type "
                                             << expected.GetValue(r, f).Type() << " / " << actual.GetValue(r, f).Type();
  return ::testing::AssertionSuccess();
}

// Random values of every kind the forms carry. Texts hold only characters XML can hold, so that
// one set goes through all three forms; objects (interface values, which the XML form refuses in
// a set) only when asked for.
class TValues {
public:
  TValues(uint32_t seed, bool objects) : fRandom(seed), fObjects(objects) {}

  std::string Text(size_t length) {
    static const char* const kPieces[] = {"a", "Z", "7", " ", "\"", "\\", "<", "&", ">", "'", "\t", "\n", "\r",
                                          "\xC3\xA9", "\xE2\x82\xAC", "\xE2\x80\xA8", "\xF0\x9F\x98\x80", "/"};
    std::string s;
    while (s.size() < length) s += kPieces[Pick(std::size(kPieces))];
    return s;
  }

  Variant Any() {
    switch (Pick(24)) {
      case 0: return Variant();
      case 1: return Variant::Null();
      case 2: return Variant::FromSmallint(static_cast<int16_t>(fRandom()));
      case 3: return Variant(static_cast<int32_t>(fRandom()));
      case 4: return Variant::FromShortInt(static_cast<int8_t>(fRandom()));
      case 5: return Variant::FromByte(static_cast<uint8_t>(fRandom()));
      case 6: return Variant::FromWord(static_cast<uint16_t>(fRandom()));
      case 7: return Variant(static_cast<uint32_t>(fRandom()));
      case 8: return Variant(static_cast<int64_t>(Bits()));
      case 9: return Variant(Bits());
      case 10: return Variant::FromSingle(static_cast<float>(Pick(100000)) / 64.0f);
      case 11: {
        static const double kSpecial[] = {0.0, -0.0, 1e20, 0.1, 1.0 / 3, 4.9e-324, 1.7976931348623157e308,
                                          std::numeric_limits<double>::infinity(), -12345.75};
        if (Pick(3) == 0) return Variant(kSpecial[Pick(std::size(kSpecial))]);
        double d;
        const uint64_t bits = Bits();
        std::memcpy(&d, &bits, sizeof d);
        return Variant(std::isnan(d) ? 2.5 : d);
      }
      case 12: return Variant::FromCurrency(TCurrency{static_cast<int64_t>(Bits() >> 12) - (int64_t(1) << 50)});
      case 13: {
        static const double kDates[] = {0.0, kEmptyDate, 45000.5, -1.25, 2958465.999988426};
        if (Pick(3) == 0) return Variant::FromDate(kDates[Pick(std::size(kDates))]);
        // Whole milliseconds: the text forms keep no finer time.
        return Variant::FromDate(EncodeDateTime(1900 + Pick(200), 1 + Pick(12), 1 + Pick(28), Pick(24), Pick(60),
                                                Pick(60), Pick(1000)));
      }
      case 14: return Variant(Pick(2) == 0);
      case 15: return Variant::FromString(Text(Pick(40)), varOleStr);
      case 16: return Variant(Text(Pick(3) == 0 ? 13 + Pick(3) : Pick(60)));  // around the inline limit
      case 17: return Variant::FromString(Text(Pick(30)), varString);
      case 18: {
        std::string bytes(Pick(3) == 0 ? 12 + Pick(4) : Pick(100), '\0');
        for (char& c : bytes) c = static_cast<char>(fRandom());
        return Variant::FromBytes(bytes);
      }
      case 19: {
        Variant a = Variant::CreateArray(varInteger, 0, static_cast<int32_t>(Pick(5)) - 1);
        for (int32_t i = 0; i < a.ArrayCount(); ++i) a.ArrayPut(i, Variant(static_cast<int32_t>(fRandom())));
        return a;
      }
      case 20: {
        Variant a = Variant::CreateArray(varVariant, 0, 2);
        a.ArrayPut(0, Variant(static_cast<int32_t>(Pick(1000))));
        a.ArrayPut(1, Variant(Text(5)));
        a.ArrayPut(2, Variant(true));
        return a;
      }
      case 21: {
        Variant a = Variant::CreateArray(varByte, 5, 7);  // a byte array that does not start at 0
        for (int32_t i = 5; i <= 7; ++i) a.ArrayPut(i, Variant::FromByte(static_cast<uint8_t>(fRandom())));
        return a;
      }
      case 22: return Variant("");
      default: {
        if (!fObjects) return Variant(Text(3));
        TRef<TParameter> p = MakeRef<TParameter>();
        p->IParameter_SetName("p" + std::to_string(Pick(10)));
        p->IParameter_SetValue(Variant(static_cast<int32_t>(Pick(50))));
        p->IParameter_SetKind("int");
        return p->AsVariant();
      }
    }
  }

  uint32_t Pick(size_t n) { return static_cast<uint32_t>(fRandom() % n); }
  uint64_t Bits() { return (uint64_t(fRandom()) << 32) | fRandom(); }

private:
  std::mt19937 fRandom;
  bool fObjects;
};

TRef<TData> RandomSet(uint32_t seed, bool objects) {
  TValues values(seed, objects);
  TRef<TData> data = MakeRef<TData>();
  const int32_t fields = 1 + static_cast<int32_t>(values.Pick(12));
  for (int32_t f = 0; f < fields; ++f) data->GetFields()->Add(f == 1 ? "Gr\xC3\xB6\xC3\x9F" "e" : "F" + std::to_string(f));
  if (values.Pick(2)) data->SetSource(values.Text(values.Pick(30)));
  const int32_t records = static_cast<int32_t>(values.Pick(40));
  if (records) data->SetRecordsCount(records);
  for (int32_t r = 0; r < records; ++r)
    for (int32_t f = 0; f < fields; ++f) data->SetValue(r, f, values.Any());
  if (records) {
    data->SetValue(values.Pick(static_cast<size_t>(records)), values.Pick(static_cast<size_t>(fields)), Variant(values.Text(65536)));
    data->SetValue(values.Pick(static_cast<size_t>(records)), values.Pick(static_cast<size_t>(fields)), Variant(""));
  }
  return data;
}

}  // namespace

// Every form reads each value back as its context does; the binary form keeps nulls and
// unassigned values, the text forms leave them out.
TEST(DataForms, RandomSetsReadBackAsTheFormsContextsReadEachValue) {
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    const bool objects = seed % 2 == 0;
    TRef<TData> data = RandomSet(seed, objects);
    for (auto format : {dsfBinary, dsfJson, dsfXML}) {
      if (objects && format == dsfXML) continue;
      SCOPED_TRACE(std::string(FormName(format)) + ", seed " + std::to_string(seed));
      TRef<TData> back = Load(Save(*data, format), format);
      ASSERT_EQ(back->GetFields()->Text(), data->GetFields()->Text());
      ASSERT_EQ(back->GetRecordsCount(), data->GetRecordsCount());
      EXPECT_EQ(back->GetSource(), data->GetSource());
      for (int32_t r = 0; r < data->GetRecordsCount(); ++r) {
        for (int32_t f = 0; f < data->GetFieldsCount(); ++f) {
          const Variant v = data->GetValue(r, f);
          const bool leftOut = format != dsfBinary && (v.IsNull() || v.IsEmpty());
          const Variant expected = leftOut ? Variant() : ThroughContext(format, v);
          ASSERT_TRUE(Same(expected, back->GetValue(r, f)))
              << "record " << r << " field " << f << ": type " << v.Type() << " came back as type "
              << back->GetValue(r, f).Type() << ", the context gives type " << expected.Type();
        }
      }
    }
  }
}

// The packed cells are written as the variants they hold: the variant grid of GetValues, and the
// cells packed again from it, give the same bytes in every form.
TEST(DataForms, PackedAndVariantGridsWriteTheSameBytes) {
  for (uint32_t seed = 30; seed <= 40; ++seed) {
    TRef<TData> data = RandomSet(seed, false);
    if (data->GetRecordsCount() == 0) continue;
    std::vector<std::string> packed;
    for (auto format : {dsfBinary, dsfJson, dsfXML}) packed.push_back(Save(*data, format));
    ASSERT_NE(data->GetValues(), nullptr);
    size_t i = 0;
    for (auto format : {dsfBinary, dsfJson, dsfXML})
      EXPECT_EQ(Save(*data, format), packed[i++]) << FormName(format) << " from the variant grid, seed " << seed;
    const int32_t count = data->GetRecordsCount();
    data->SetRecordsCount(count + 1);  // packs the variants again
    data->SetRecordsCount(count);
    i = 0;
    for (auto format : {dsfBinary, dsfJson, dsfXML})
      EXPECT_EQ(Save(*data, format), packed[i++]) << FormName(format) << " packed again, seed " << seed;
  }
}

// The set reads JSON text of its own shape itself and any other through the general reader; a
// stream it does not take for plain memory always goes the general way. Both give the same set,
// or the same error.
TEST(DataForms, JSONOfAnyShapeReadsAsTheGeneralReaderReadsIt) {
  const std::string longKey = std::string(254, 'k') + "\xC3\xA9";  // 256 bytes: cut inside the last character
  const std::string texts[] = {
      R"({"meta":{"source":"s","fields":["A","B"]},"records":[{"A":1,"B":"x"},{"B":null},{}]})",
      "\xEF\xBB\xBF \n{\"meta\":{\"fields\":[\"A\"]},\"records\":[{\"A\":2.5},{\"A\":-0},{\"A\":1e2}]}\n ",
      R"({"meta":{"fields":["A","B"]},"records":[{"a":1,"A":2,"b":true,"Z":[1,2],"B":false}]})",
      R"({"meta":{"fields":["A"]},"records":[{"A":{"type":"date","value":"2024-01-02T03:04:05.006Z"}}]})",
      R"({"meta":{"fields":["A"]},"records":[{"A":[1,"x",null]},{"A":[[1]]}]})",
      R"({"records":[{"A":1}],"meta":{"fields":["A"]}})",
      R"({"meta":{"fields":["A"],"source":7,"x":{"y":1}},"records":[{"A":1}]})",
      R"({"meta":{"fields":"A, \"b c\""},"records":[{"b c":1}]})",
      R"({"meta":{"fields":["A"]},"records":[{"A":1}],"records":[{"A":2}]})",
      R"({"meta":{"fields":["A"]},"other":1,"records":[{"A":3}],"after":"x"})",
      R"({"meta":{"fields":["A"]},"records":[1,{"A":1}]})",
      R"({"meta":{"fields":["A"]},"records":{"A":1}})",
      R"({"meta":{"fields":["A"],"fields":["B"]},"records":[{"A":1,"B":2}]})",
      R"({"meta":{"source":"a","source":"b","fields":["A"]},"records":[]})",
      R"({"meta":{"fields":["A"]}})",
      R"({"meta":{"fields":[]},"records":[{"A":1}]})",
      R"({"meta":{"fields":[1,2]},"records":[{"1":1}]})",
      R"({"meta":{"fields":["A"]},"records":[{"A":12345678901234567890}]})",
      R"({"meta":{"fields":["A"]},"records":[{"A":1e400}]})",
      R"({"meta":{"fields":["A"]},"records":[{"A":"\u00e9\ud83d\ude00\n"}]})",
      R"({"meta":{"fields":["A"]},"records":[{"A":1},)",
      std::string("{\"meta\":{\"fields\":[\"A\"]},\"records\":[{\"A\":1}]}\0x", 46),
      std::string("{\"meta\":{\"fields\":[\"A\"]},\"records\":[{\"A\":\"a\0b\"}]}", 46),
      "{\"meta\":{\"fields\":[\"A\"]},\"records\":[{\"A\":\"\xC3\x28\"}]}",
      R"([{"A":1}])",
      "",
      "{\"meta\":{\"fields\":[\"" + longKey + "\"]},\"records\":[{\"" + longKey + "\":1},{\"" +
          longKey.substr(0, 255) + "\":2}]}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 120));
    TRef<TData> general = MakeRef<TData>(), own = MakeRef<TData>();
    general->GetFields()->Add("Preset");
    own->GetFields()->Add("Preset");
    std::string generalError = "(none)", ownError = "(none)";
    try {
      TOtherStream in(text);
      general->LoadFromStream(&in, dsfJson);
    } catch (const Exception& e) {
      generalError = e.Message();
    }
    try {
      TMemoryStream in(text);
      own->LoadFromStream(&in, dsfJson);
    } catch (const Exception& e) {
      ownError = e.Message();
    }
    EXPECT_EQ(ownError, generalError);
    EXPECT_TRUE(SameSet(*general, *own));
  }
}

// The binary records are read from the bytes of any stream: another one is read into memory and
// left at the end of the set, with what follows it unread.
TEST(DataForms, BinaryFromAnotherStreamStopsAtTheEndOfTheSet) {
  TRef<TData> data = RandomSet(7, true);
  const std::string bytes = Save(*data, dsfBinary);
  TOtherStream in(bytes + "tail");
  TRef<TData> back = MakeRef<TData>();
  back->LoadFromStream(&in, dsfBinary);
  EXPECT_TRUE(SameSet(*Load(bytes, dsfBinary), *back));
  EXPECT_EQ(in.GetPosition(), static_cast<int64_t>(bytes.size()));
}

// The binary records written onto the end of plain memory grow its bytes in steps of their own:
// sets whose records end below, on and past the steps (a record read by id, a few KiB, 64 KiB,
// a few MiB), after bytes the memory already held, give the bytes the general way gives through
// another stream, and the memory keeps what it held.
TEST(DataForms, BinaryOntoMemoryGrowsToTheBytesOfAnyOtherStream) {
  for (const int32_t records : {1, 2, 40, 300, 2000, 30000}) {
    TRef<TData> data = MakeRef<TData>();
    for (const char* name : {"ID", "TITLE", "AMOUNT"}) data->GetFields()->Add(name);
    data->SetRecordsCount(records);
    for (int32_t r = 0; r < records; ++r) {
      data->SetValue(r, 0, Variant(std::to_string(1000000 + r)));
      data->SetValue(r, 1, Variant(std::string(static_cast<size_t>(r % 97), static_cast<char>('a' + r % 26))));
      data->SetValue(r, 2, Variant(r));
    }
    for (const std::string& held : {std::string(), std::string("held"), std::string(5000, 'h')}) {
      SCOPED_TRACE(std::to_string(records) + " records after " + std::to_string(held.size()) + " bytes");
      TMemoryStream memory(held);
      memory.SetPosition(memory.GetSize());
      data->SaveToStream(&memory, dsfBinary);
      TOtherStream other(held);
      other.SetPosition(other.GetSize());
      data->SaveToStream(&other, dsfBinary);
      ASSERT_EQ(memory.Bytes().size(), other.Bytes().size());
      EXPECT_TRUE(memory.Bytes() == other.Bytes());
      EXPECT_EQ(memory.GetPosition(), memory.GetSize());
      EXPECT_TRUE(SameSet(*data, *Load(memory.Bytes().substr(held.size()), dsfBinary)));
    }
  }
}
