// Client.DataRecords.bench.cpp - a data-record list against the result set it is read from, for a
// class of 10 fields (texts, integers, a date, a double, a flag and a nullable value) holding
// 100,000 rows.
//
// Without the network: loading the list from a result set in memory against reading that result
// set from its binary stream (the work a plain read does with the bytes that arrive), in turns, and
// the bytes each holds once built; nobody subscribed, so no dispatcher may exist after the load.
// Against a node: TDataRecords.Open through TSession against ISession.RecordsRead of the same rows
// through the same socket session, aiming at 0.5 of the plain read's rate or better. That pair needs
// the class as the node describes it to the client, which comes with the client's data classes
// and their list: until they exist the pair says so and is not run.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Bench.h"
#include "Client.DataRecords.h"
#include "Common.Data.h"
#include "Common.Rtl.Stream.h"
#include "FakeDataClass.h"
#include "FakeStorage.h"

namespace {

using namespace kestrova;

constexpr int kRows = 100000;
constexpr int kRounds = 5;

TRef<TFakeDataClass> MakeClass() {
  using D = TDataClassField::DataType;
  TRef<TFakeDataClass> dataClass = MakeRef<TFakeDataClass>("BENCH", "Bench");
  dataClass->JSName = "Bench";
  dataClass->AddField("ID", D::dtFixString);
  dataClass->AddField("NAME")->SetCaptionField(true);
  dataClass->AddField("CODE");
  dataClass->AddField("QTY", D::dtInteger);
  dataClass->AddField("RANK", D::dtInteger);
  dataClass->AddField("BORN", D::dtDate);
  dataClass->AddField("PRICE", D::dtDouble);
  dataClass->AddField("ACTIVE", D::dtBoolean);
  dataClass->AddField("NOTE");
  dataClass->AddField("CNT", D::dtInteger);
  dataClass->PrimaryStorage = MakeRef<TFakeStorage>("S1", "MAIN", 'W');
  return dataClass;
}

TRef<TData> MakeRows() {
  TRef<TData> data = MakeRef<TData>();
  for (const char* f : {"ID", "NAME", "CODE", "QTY", "RANK", "BORN", "PRICE", "ACTIVE", "NOTE", "CNT"})
    data->GetFields()->Add(f);
  char id[40];
  for (int32_t r = 0; r < kRows; ++r) {
    std::snprintf(id, sizeof id, "%032d", r);
    data->SetValue(r, 0, Variant(std::string(id)));
    data->SetValue(r, 1, Variant("record number " + std::to_string(r)));
    data->SetValue(r, 2, Variant("C-" + std::to_string(r % 977)));
    data->SetValue(r, 3, Variant(int32_t(r % 1000)));
    data->SetValue(r, 4, Variant(int32_t(r)));
    data->SetValue(r, 5, Variant::FromDate(40000.0 + r % 3650));
    data->SetValue(r, 6, Variant(double(r) * 0.25));
    data->SetValue(r, 7, Variant(r % 2 == 0));
    data->SetValue(r, 8, r % 3 == 0 ? Variant::Null() : Variant(std::string("note")));
    data->SetValue(r, 9, Variant(int32_t(r % 7)));
  }
  data->SetSource("MAIN");
  return data;
}

}  // namespace

int main() {
  using namespace kestrova;
  const TRef<TFakeDataClass> dataClass = MakeClass();
  const TRef<TData> rows = MakeRows();
  TMemoryStream binary;
  rows->SaveToStream(&binary, dsfBinary);

  // The memory each holds once built, measured first, while every page they take is a fresh one
  // (the small-block pool keeps its slabs, so only the resident size sees all of it).
  double before = bench::MemoryMiB();
  TRef<TData> copy = MakeRef<TData>();
  binary.SetPosition(0);
  copy->LoadFromStream(&binary, dsfBinary);
  const double dataMiB = bench::MemoryMiB() - before;
  before = bench::MemoryMiB();
  TRef<TDataRecords> held = MakeRef<TDataRecords>(nullptr, TRef<IDataClass>(dataClass), false);
  held->Load(rows);
  const double listMiB = bench::MemoryMiB() - before;
  held = nullptr;
  copy = nullptr;

  bench::TStep load, read;
  bool dispatcherMade = false;
  int32_t loaded = 0, readRows = 0;
  bench::BestInTurns(
      kRounds,
      [&] {
        TRef<TDataRecords> list = MakeRef<TDataRecords>(nullptr, TRef<IDataClass>(dataClass), false);
        list->Load(rows);
        loaded = list->Count();
        if (list->GetEventDispatcher()) dispatcherMade = true;
        for (int32_t i = 0; i < list->Count(); ++i)
          if (list->Get(i)->GetEventDispatcher()) dispatcherMade = true;
      },
      [&] {
        TRef<TData> data = MakeRef<TData>();
        binary.SetPosition(0);
        data->LoadFromStream(&binary, dsfBinary);
        readRows = data->GetRecordsCount();
      },
      load, read);

  std::printf(
      "in memory: list load %d rows %8.1f ms (%9.0f rows/s) | result set from its binary stream %d rows %8.1f ms "
      "(%9.0f rows/s) | ratio of rates %.2f\n",
      loaded, load.Ms, loaded / (load.Ms / 1000.0), readRows, read.Ms, readRows / (read.Ms / 1000.0),
      read.Ms / load.Ms);
  std::printf("held: open list %.1f MiB | result set %.1f MiB | ratio %.2f\n", listMiB, dataMiB, listMiB / dataMiB);
  std::printf("dispatchers made during the loads: %s\n", dispatcherMade ? "some (fault)" : "none");
  std::printf(
      "against a node: not run, waits for the issues \"Data classes on the client\" and \"The data-class list "
      "and its metadata cache\" (the client finds the class of the rows through them)\n");
  return dispatcherMade || loaded != kRows || readRows != kRows ? 1 : 0;
}
