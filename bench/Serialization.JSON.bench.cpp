// Writes and reads back a list of 100,000 small objects in the JSON form and compares, in the same
// run and in turns, with RapidJSON's own writer and DOM parse on the same text. Aims: writing at
// least 0.7 and reading at least 0.6 of the speed of the raw library.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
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
constexpr int kRuns = 9;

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
  {
    TStringStream out;
    TWriter(writeOptions).WriteObject(&list, out);
    text = std::move(out.MutableBytes());
  }
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());

  bench::TStep oursWrite, rjWrite;
  std::string rjText;
  bench::BestInTurns(
      kRuns,
      [&] {
        TStringStream out;
        TWriter(writeOptions).WriteObject(&list, out);
        text = std::move(out.MutableBytes());
      },
      [&] {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
        doc.Accept(w);
        rjText.assign(buffer.GetString(), buffer.GetSize());  // our text ends in a string as well
      },
      oursWrite, rjWrite);

  size_t readCount = 0;
  TStringStream in(text);
  bench::TStep oursRead, rjParse;
  bench::BestInTurns(
      kRuns,
      [&] {
        TBenchList back;
        TReader(readOptions).ReadObject(&back, in);
        readCount = back.fItems.size();
      },
      [&] {
        rapidjson::Document d;
        d.Parse(text.data(), text.size());
        doc.Swap(d);
      },
      oursRead, rjParse);

  std::printf("JSON form, %d objects, %zu bytes of text (best of %d runs in turns; peak resident memory of each step)\n",
              kItems, text.size(), kRuns);
  std::printf("  write: ours %8.2f ms %6.1f MiB   RapidJSON writer %8.2f ms %6.1f MiB   ratio %.2f (aim 0.70)\n",
              oursWrite.Ms, oursWrite.PeakMiB, rjWrite.Ms, rjWrite.PeakMiB, rjWrite.Ms / oursWrite.Ms);
  std::printf("  read:  ours %8.2f ms %6.1f MiB   RapidJSON DOM    %8.2f ms %6.1f MiB   ratio %.2f (aim 0.60)\n",
              oursRead.Ms, oursRead.PeakMiB, rjParse.Ms, rjParse.PeakMiB, rjParse.Ms / oursRead.Ms);
  std::printf("  read back %zu objects; texts %s\n", readCount, rjText.size() == text.size() ? "of equal size" : "differ");
  return readCount == static_cast<size_t>(kItems) ? 0 : 1;
}
