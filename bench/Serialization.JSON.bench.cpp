// Writes and reads back a list of 100,000 small objects in the JSON form and compares, in the same
// run, with RapidJSON's own DOM parse and writer on the same text. Goal: reading and writing each
// at least half the speed of the raw library (ratio >= 0.5).
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Bench.h"
#include "Common.Rtl.Stream.h"
#include "Common.Serialization.JSON.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"
#include "Common.Utils.Files.h"

using namespace kestrova;

namespace {

class TBenchItem : public TInterfacedObject {
  KS_PUBLISHED(TBenchItem, TInterfacedObject)
  int32_t fId = 0;
  std::string fName;
  double fPrice = 0;
  bool fActive = false;
  int64_t fStamp = 0;
};

KS_PUBLISH(TBenchItem, p) {
  p.Prop("id", &TBenchItem::fId);
  p.Prop("name", &TBenchItem::fName);
  p.Prop("price", &TBenchItem::fPrice);
  p.Prop("active", &TBenchItem::fActive);
  p.Prop("stamp", &TBenchItem::fStamp);
}

class TBenchList : public TInterfacedObject, public IListSerialization {
public:
  KS_PUBLISHED(TBenchList, TInterfacedObject)
  TObject* _Add() override { return fItems.emplace_back(MakeRef<TBenchItem>()).get(); }
  TObject* _Items(int32_t i) override { return fItems[static_cast<size_t>(i)].get(); }
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  void Clear() override { fItems.clear(); }
  bool _IsSimpleList() override { return true; }
  std::vector<TRef<TBenchItem>> fItems;
};

KS_PUBLISH(TBenchList, p) {}

constexpr int kItems = 100000;
constexpr int kRuns = 7;

double Best(const std::function<void()>& run) { return bench::Best(kRuns, run); }

}  // namespace

int main() {
  TBenchList list;
  for (int i = 0; i < kItems; ++i) {
    auto& item = *static_cast<TBenchItem*>(list._Add());
    item.fId = i;
    item.fName = "item number " + std::to_string(i);
    item.fPrice = i * 0.25 + 0.5;
    item.fActive = i % 2 == 0;
    item.fStamp = 1700000000000LL + i;
  }
  const TSerializationOptions writeOptions = soJSON | soPreferText | soIgnoreDefaults | soIgnoreEmptyValues;
  const TSerializationOptions readOptions = soJSON | soPreferText;

  // Both sides start from the objects (ours) or the DOM (RapidJSON) and end with the text in a
  // string; reading starts from the text in memory and ends with the objects or the DOM.
  std::string text;
  const double oursWrite = Best([&] {
    TStringStream out;
    TWriter(writeOptions).WriteObject(&list, out);
    text = std::move(out.MutableBytes());
  });

  size_t readCount = 0;
  TStringStream in(text);
  const double oursRead = Best([&] {
    TBenchList back;
    TReader(readOptions).ReadObject(&back, in);
    readCount = back.fItems.size();
  });

  rapidjson::Document doc;
  const double rjParse = Best([&] {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    doc.Swap(d);
  });
  std::string rjText;
  const double rjWrite = Best([&] {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    doc.Accept(w);
    rjText.assign(buffer.GetString(), buffer.GetSize());  // our text ends in a string as well
  });

  std::printf("JSON form, %d objects, %zu bytes of text (best of %d runs)\n", kItems, text.size(), kRuns);
  std::printf("  write: ours %8.2f ms   RapidJSON writer %8.2f ms   ratio %.2f\n", oursWrite, rjWrite, rjWrite / oursWrite);
  std::printf("  read:  ours %8.2f ms   RapidJSON DOM    %8.2f ms   ratio %.2f\n", oursRead, rjParse, rjParse / oursRead);
  std::printf("  read back %zu objects; texts %s\n", readCount, rjText.size() == text.size() ? "of equal size" : "differ");
  return readCount == static_cast<size_t>(kItems) ? 0 : 1;
}
