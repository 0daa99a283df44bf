// Server.Storage.Concurrency.test.cpp - lookups from many threads while the registry reconciles
// with changing rows and storages are deleted: a reader sees the registry before or after a
// reconciliation, never half updated.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Common.Data.h"
#include "FakeksServer.h"
#include "Server.Storage.h"

namespace kestrova {
namespace {

std::string Id(int n) {
  std::string id = std::to_string(n);
  return std::string(32 - id.size(), '0') + id;
}

// Generation g: storages 1 to 6, and 7 in odd generations; each named for its generation's
// parity and carrying the generation as its options. No driver is named, so nothing loads.
TRef<IData> Rows(int g) {
  TRef<TData> data = MakeRef<TData>();
  for (const char* field : {"ID", "NAME", "TYP", "OPT", "DSNAME", "DSDRIVER", "FSNAME", "FSDRIVER"})
    data->GetFields()->Add(field);
  const int count = g % 2 ? 7 : 6;
  data->SetRecordsCount(count);
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i + 1);
    data->SetValueByName(i, "ID", Variant(Id(i + 1)));
    data->SetValueByName(i, "NAME", Variant("S" + n + "-" + std::to_string(g % 2)));
    data->SetValueByName(i, "TYP", Variant(std::string("W")));
    data->SetValueByName(i, "OPT", Variant(std::to_string(g)));
    data->SetValueByName(i, "DSNAME", Variant("db" + std::to_string(i % 3) + "-" + std::to_string(g % 2)));
    data->SetValueByName(i, "DSDRIVER", Variant(std::string()));
    data->SetValueByName(i, "FSNAME", Variant(i % 2 ? "files" + n : std::string()));
    data->SetValueByName(i, "FSDRIVER", Variant(std::string()));
  }
  return TRef<IData>(data.get());
}

TEST(StorageRegistryConcurrency, ReadersNeverSeeAHalfReconciledRegistry) {
  TRef<TFakeksServer> server = MakeRef<TFakeksServer>();
  TRef<TStorages> storages = MakeRef<TStorages>(TRef<IksServer>(server.get()));
  storages->InitStorages(Rows(0));
  constexpr int kGenerations = 120;
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::atomic<int> snapshots{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // The predicate runs under the list's read lock: one consistent view of every storage.
        std::set<std::string> options, parities;
        size_t count = 0;
        storages->Filter([&](const TRef<IStorage>& s) {
          options.insert(s->GetOptions());
          parities.insert(s->GetName().substr(s->GetName().size() - 1));
          ++count;
          return true;
        });
        ++snapshots;
        if (options.size() != 1 || parities.size() != 1) {
          ++faults;
          continue;
        }
        const int g = std::stoi(*options.begin());
        const size_t expected = g % 2 ? 7 : 6;
        if (*parities.begin() != std::to_string(g % 2) || (count != expected && count + 1 != expected)) ++faults;
        // Storage 1 is never deleted: it is always there, whatever generation is read.
        if (!storages->GetByID(Id(1))) ++faults;
        TRef<IStorage> named = storages->GetByName("s2-" + std::to_string(g % 2));
        if (named && named->GetDataStorage() == nullptr) ++faults;
      }
    });
  }
  std::thread deleter([&] {
    while (!done.load()) {
      TRef<IStorage> third = storages->GetByID(Id(3));
      if (!third) continue;
      storages->Delete(third);
      if (third->GetIsValid()) ++faults;
      std::this_thread::yield();
    }
  });
  for (int g = 1; g <= kGenerations; ++g) storages->InitStorages(Rows(g));
  done.store(true);
  for (std::thread& t : readers) t.join();
  deleter.join();

  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(snapshots.load(), 0);
  storages->InitStorages(Rows(kGenerations));
  EXPECT_EQ(storages->Count(), 6);
  EXPECT_EQ(storages->DataStorages()->Count(), 3);
  EXPECT_EQ(storages->FileStorages()->Count(), 3);
}

}  // namespace
}  // namespace kestrova
