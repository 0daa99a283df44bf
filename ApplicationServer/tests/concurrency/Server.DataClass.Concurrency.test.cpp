// Server.DataClass.Concurrency.test.cpp - the data-class registry under many threads: the first
// reads of one class's definition, rights and normalized fields from many threads at once load
// each once, while other threads look classes up and classes are added, edited and removed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Security.h"
#include "FakeServerSession.h"
#include "FakeksServer.h"
#include "Server.DataClass.h"

namespace kestrova {
namespace {

std::string Id(int n) {
  std::string id = std::to_string(n);
  return std::string(32 - id.size(), '0') + id;
}

TEST(DataClassRegistryConcurrency, FirstReadsFromManyThreadsLoadOnceWhileTheRegistryChanges) {
  TRef<TFakeksServer> server = MakeRef<TFakeksServer>();
  TRef<TFakeServerSession> root = MakeRef<TFakeServerSession>(0, std::make_shared<TFakeDatabase>());
  TClassDefinition stored;
  stored.SetName("ORDERS");
  for (const char* field : {"NUMBER", "TOTAL", "CUSTOMER"}) stored.GetFields()->Add()->SetName(field);
  root->Definitions = {{Id(1), stored.ToString()}};
  root->MetadataDelay = std::chrono::milliseconds(20);
  server->Session = TRef<IServerSession>(root.get());
  TRef<TDataClasses> registry = MakeRef<TDataClasses>(server.get());
  TRef<IDataClass> orders = registry->Add(Id(1), "", "ORDERS", "Orders", 0, nullptr);
  for (int i = 2; i < 20; ++i) registry->Add(Id(i), "", "C" + std::to_string(i), "", 0, nullptr);

  constexpr int kReaders = 8;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, done{false};
  std::atomic<int> faults{0};
  std::vector<TClassDefinition*> definitions(kReaders);
  std::vector<TRightInfos*> rights(kReaders);
  std::vector<TClassFields*> normalized(kReaders);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      definitions[r] = orders->GetDefinition();
      rights[r] = orders->AvailableRights();
      normalized[r] = orders->GetNormalizedFields();
    });
  }
  // Lookups of every kind while classes come and go.
  for (int l = 0; l < 3; ++l) {
    threads.emplace_back([&, l] {
      while (!done.load()) {
        if (!registry->GetByName("orders") || !registry->GetByID(Id(1))) ++faults;
        const int32_t count = registry->Count();
        for (int32_t i = 0; i < count; ++i) {
          try {
            if (registry->Get(i)->GetIndex() < 0) ++faults;
          } catch (const EArgumentOutOfRangeException&) {
            // the list shrank meanwhile
          }
        }
        if (l == 0) registry->GetByName("C" + std::to_string(2 + count % 18));
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; !done.load(); ++round) {
      const std::string id = Id(100 + round % 5);
      registry->Add(id, "ORDERS", "T" + std::to_string(round), "", 0, nullptr);
      registry->Edit(id, "", "T" + std::to_string(round), "edited", 1 << 9, nullptr);
      registry->Delete(id);
    }
  });
  while (ready.load() < kReaders) std::this_thread::yield();
  go = true;
  for (int r = 0; r < kReaders; ++r) threads[r].join();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  done = true;
  for (size_t t = kReaders; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(root->MetadataReads.load(), 1);
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(definitions[r], definitions[0]);
    EXPECT_EQ(rights[r], rights[0]);
    EXPECT_EQ(normalized[r], normalized[0]);
  }
  EXPECT_EQ(definitions[0]->GetFields()->Count(), 3);
  EXPECT_NE(normalized[0]->ByName("CUSTOMER"), nullptr);
  // Every class added by the writer was removed again, and the others are numbered in order.
  ASSERT_EQ(registry->Count(), 19);
  for (int32_t i = 0; i < registry->Count(); ++i) EXPECT_EQ(registry->Get(i)->GetIndex(), i);
}

}  // namespace
}  // namespace kestrova
