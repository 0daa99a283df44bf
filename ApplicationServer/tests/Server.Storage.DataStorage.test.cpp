// Server.Storage.DataStorage.test.cpp - the data storage's pool of driver instances: lending,
// waiting and its time-out, the age of instances, instances that are not valid, the driver's own
// pooling, sequences, resizing and reloading with the counts they keep, loading the driver
// library from the drivers folder, and the list of data storages.
#include "Server.Storage.DataStorage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "FakeDriverTest.h"
#include "PoolFakes.h"

namespace kestrova {
namespace {

using test::InstanceOf;
using test::PoolStorage;
using test::TPoolDriver;
using test::TPoolRecord;

// Runs f and hands back a copy of the EServerError it throws, so that a test can check the
// message, method and severity one by one. An error of another class passes through and fails the
// test. If nothing is thrown, the failure is recorded and an empty error returned, so the caller's
// own checks still run.
template <class F>
EServerError ServerErrorOf(F&& f) {
  try {
    f();
  } catch (const EServerError& e) {
    return e;
  }
  ADD_FAILURE() << "no EServerError";
  return EServerError("", "", 0, esError, "");
}

TEST(DataStoragePool, AThirdRequestOnAPoolOfTwoWaitsForARelease) {
  TPoolRecord record;
  TRef<TDataStorage> storage = PoolStorage(record, 2);
  TRef<IDataDriverTransaction> a = storage->AcquireTransaction(nullptr);
  TRef<IDataDriverTransaction> b = storage->AcquireTransaction(nullptr);
  EXPECT_NE(InstanceOf(a), InstanceOf(b));
  // Both instances are held by this same thread, so nothing can come free during the wait and the
  // request must end in the time-out.
  EServerError e = ServerErrorOf([&] { storage->AcquireTransaction(nullptr); });
  EXPECT_EQ(e.Message(), "No free DataDriver to AcquireTransaction (timed out) in dbhost:main!");
  EXPECT_EQ(e.Method(), "DataStorage.AcquireTransaction");
  EXPECT_EQ(e.Severity(), esCritical);
  EXPECT_EQ(e.Class_(), "TDataStorage");
  EXPECT_EQ(storage->FreeCount(), 0);  // the failed wait took nothing

  // A waiting request takes the instance that comes free.
  storage->SetWaitTimeout(10000);
  // The lambda returns only the bare pointer. The transaction itself is a temporary that ends
  // before the future becomes ready, so after get() the instance is already back in the pool and
  // the count below is 1 without a race.
  std::future<TPoolDriver*> third =
      std::async(std::launch::async, [&] { return InstanceOf(storage->AcquireTransaction(nullptr)); });
  // The pointer is read first because clearing a gives the instance back. It doesn't matter
  // whether the other thread is already waiting by then: b stays lent, so the freed instance is
  // the only one it can get in either order.
  TPoolDriver* freed = InstanceOf(a);
  a = nullptr;
  EXPECT_EQ(third.get(), freed);
  EXPECT_EQ(record.Created, 2);
  EXPECT_EQ(storage->FreeCount(), 1);  // the third went again
}

TEST(DataStoragePool, AnInstanceIsReplacedOnlyWhenMoreThanFifteenMinutesOld) {
  TPoolRecord record;
  TRef<TDataStorage> storage = PoolStorage(record, 1);
  // The transaction ends with this statement, which leaves the instance free. The pointer is kept
  // for comparing addresses only and must not be followed once the instance may have been
  // replaced.
  TPoolDriver* first = InstanceOf(storage->AcquireTransaction(nullptr));
  // Time is the record's own clock, so the test ages instances without sleeping.
  record.Now += TDataStorage::kInstanceLifetime;  // exactly 900000 ms: kept
  TRef<IDataDriverTransaction> kept = storage->AcquireTransaction(nullptr);
  EXPECT_EQ(InstanceOf(kept), first);
  kept = nullptr;
  // Age counts from the making of the instance, not from its last lending: the lending at 900000
  // ms did not restart it, so one more millisecond is enough to pass the limit.
  record.Now += 1;  // 900001 ms: replaced
  TRef<IDataDriverTransaction> fresh = storage->AcquireTransaction(nullptr);
  EXPECT_NE(InstanceOf(fresh), first);
  EXPECT_EQ(record.Created, 2);
  // A busy instance is never replaced, however old.
  record.Now += 10 * TDataStorage::kInstanceLifetime;
  // The pool of one is fully lent, so a second slot is needed for the next request to succeed. It
  // gets index 1, while the overaged instance in slot 0 stays with its holder.
  storage->SetPoolSize(2);
  TRef<IDataDriverTransaction> second = storage->AcquireTransaction(nullptr);
  EXPECT_EQ(InstanceOf(second)->Index, 1);
  EXPECT_EQ(InstanceOf(fresh)->Index, 0);
}

TEST(DataStoragePool, AFreeInstanceThatIsNotValidAnswersWithTheLoadError) {
  TPoolRecord record;
  TRef<TDataStorage> storage = PoolStorage(record, 2);
  record.Valid = false;
  const std::string text =
      "Storage \"dbhost:main\" filed to load driver \"kestrova.pool\".\nPlease, check:\n- If your storage is accesable\n"
      "- If server.ks database configuration is good\n- If SYS$STORAGE config if good\n\nthe database is down";
  // The second round meets the instance that the first one left in the slot. It gets the same
  // error again, and the count of one instance made, checked below, shows that no new attempt was
  // made.
  for (int i = 0; i < 2; ++i) {
    EServerError e = ServerErrorOf([&] { storage->AcquireTransaction(nullptr); });
    EXPECT_EQ(e.Message(), text);
    EXPECT_EQ(e.Method(), "TDataStorage.DataDriver");
    EXPECT_EQ(e.Severity(), esCritical);
  }
  // The failed instance stays in its slot and the second slot is not tried.
  EXPECT_EQ(record.Created, 1);
  // Both failed requests gave back the count they had taken; otherwise two failures would have
  // used up this pool of two.
  EXPECT_EQ(storage->FreeCount(), 2);
  record.Valid = true;
  // A driver that has recovered does not help at once: the instance in the slot was made while the
  // driver was down and keeps that state until its age gets it replaced.
  EXPECT_THROW(storage->AcquireTransaction(nullptr), EServerError);
  record.Now += TDataStorage::kInstanceLifetime + 1;  // old enough to be made again
  EXPECT_TRUE(storage->AcquireTransaction(nullptr));
  EXPECT_EQ(record.Created, 2);
}

TEST(DataStoragePool, AFailingDriverLeavesTheSlotFreeAndTheCountGivenBack) {
  TPoolRecord record;
  TRef<TDataStorage> storage = PoolStorage(record, 1);
  // Here the instance itself is valid and only the making of the transaction fails, after the slot
  // has been taken. The slot must come back on this error path too, or a pool of one would be
  // blocked from then on.
  record.FailAcquire = true;
  EXPECT_THROW(storage->AcquireTransaction(nullptr), EServerError);
  EXPECT_EQ(storage->FreeCount(), 1);
  EXPECT_EQ(storage->BusyCount(), 0);
  record.FailAcquire = false;
  EXPECT_TRUE(storage->AcquireTransaction(nullptr));
}

TEST(DataStoragePool, ADriverThatPoolsItsConnectionsLendsTheFirstInstanceToAll) {
  TPoolRecord record;
  record.PoolConnections = true;
  TRef<TDataStorage> storage = PoolStorage(record, 2);
  // The pool learns from a loaded instance that the driver does its own pooling, so the flag is
  // set before this load.
  storage->LoadDrivers();
  std::vector<TRef<IDataDriverTransaction>> held;
  // Five lendings from a pool of two: if they were counted, the third would wait and time out.
  // They all share slot 0, and the free count stays at 2 throughout.
  for (int i = 0; i < 5; ++i) held.push_back(storage->AcquireTransaction(nullptr));
  for (const auto& t : held) EXPECT_EQ(InstanceOf(t)->Index, 0);
  EXPECT_EQ(record.Created, 1);
  EXPECT_EQ(storage->FreeCount(), 2);
  held.clear();
  EXPECT_EQ(storage->FreeCount(), 2);  // nothing given back that was not taken
}

TEST(DataStoragePool, SequenceValuesNeedAFreeInstanceAndNeverInventOne) {
  TPoolRecord record;
  TRef<TDataStorage> storage = PoolStorage(record, 2);
  EXPECT_EQ(storage->NextSequenceValue("S").RawInt(), 1);
  EXPECT_EQ(storage->NextSequenceValue("S").RawInt(), 2);  // the same instance, free again
  EXPECT_EQ(storage->FreeCount(), 2);
  TRef<IDataDriverTransaction> a = storage->AcquireTransaction(nullptr);
  TRef<IDataDriverTransaction> b = storage->AcquireTransaction(nullptr);
  // Every instance busy: an error, not an empty value, and no count made up.
  EServerError e = ServerErrorOf([&] { storage->NextSequenceValue("S"); });
  // The sequence request takes an instance from the same pool as the transactions, so it also
  // fails when all are lent, with its own method name in the text.
  EXPECT_EQ(e.Message(), "No free DataDriver to NextSequenceValue (timed out) in dbhost:main!");
  EXPECT_EQ(storage->FreeCount(), 0);
  a = nullptr;
  b = nullptr;
  EXPECT_EQ(storage->FreeCount(), 2);
  record.Valid = false;
  // A storage of its own is needed here, because the instances of the first one were made while
  // the driver was valid and would still answer.
  TRef<TDataStorage> down = PoolStorage(record, 1);
  EXPECT_THROW(down->NextSequenceValue("S"), EServerError);
  EXPECT_EQ(down->FreeCount(), 1);
  EXPECT_EQ(down->BusyCount(), 0);
}

TEST(DataStoragePool, ResizingKeepsTheLentCounts) {
  TPoolRecord record;
  TRef<TDataStorage> storage = PoolStorage(record, 0);
  EXPECT_EQ(storage->GetPoolSize(), 1u);  // at least one
  storage->SetPoolSize(3);
  TRef<IDataDriverTransaction> a = storage->AcquireTransaction(nullptr);
  TRef<IDataDriverTransaction> b = storage->AcquireTransaction(nullptr);
  storage->SetPoolSize(3);  // no change: nothing happens
  // The free count is the pool size less the instances lent: 3 - 2 = 1 here, then 4 - 2 = 2 and 2
  // - 2 = 0 after the next two resizings.
  EXPECT_EQ(storage->FreeCount(), 1);
  storage->SetPoolSize(4);
  EXPECT_EQ(storage->FreeCount(), 2);
  storage->SetPoolSize(2);  // both slots still lent
  EXPECT_EQ(storage->FreeCount(), 0);
  a = nullptr;
  b = nullptr;
  EXPECT_EQ(storage->FreeCount(), 2);
  EXPECT_EQ(storage->BusyCount(), 0);
  // A release from a slot that the resize dropped gives nothing back.
  storage->SetPoolSize(3);
  TRef<IDataDriverTransaction> c = storage->AcquireTransaction(nullptr);
  TRef<IDataDriverTransaction> d = storage->AcquireTransaction(nullptr);
  TRef<IDataDriverTransaction> e = storage->AcquireTransaction(nullptr);
  EXPECT_EQ(InstanceOf(e)->Index, 2);
  // Slot 2 disappears while e still holds its instance; c and d fill the two slots that remain. If
  // the release of e raised the free count to 1, a further request would be let into a pool with
  // no free slot.
  storage->SetPoolSize(2);
  e = nullptr;
  EXPECT_EQ(storage->FreeCount(), 0);
}

TEST(DataStoragePool, AReleaseFromBeforeAReloadCannotFreeASlotOfTheNewInstances) {
  TPoolRecord record;
  TRef<TDataStorage> storage = PoolStorage(record, 1);
  storage->LoadDrivers();
  TRef<IDataDriverTransaction> old = storage->AcquireTransaction(nullptr);
  storage->LoadDrivers();
  // The reload put a new instance into the slot, so this succeeds in a pool of one although the
  // old transaction is still held.
  TRef<IDataDriverTransaction> current = storage->AcquireTransaction(nullptr);
  EXPECT_NE(InstanceOf(old), InstanceOf(current));
  old = nullptr;
  EXPECT_EQ(storage->BusyCount(), 1);  // the new lending is still busy
  EXPECT_EQ(storage->FreeCount(), 0);
  // Had the late release of the old transaction freed slot 0, this request would succeed and the
  // new instance would be lent twice. A release must therefore be matched to the instances it came
  // from, not just to a slot number.
  EXPECT_THROW(storage->AcquireTransaction(nullptr), EServerError);
  current = nullptr;
  EXPECT_EQ(storage->FreeCount(), 1);
}

TEST(DataStoragePool, LoadedReportsTheFirstInstance) {
  TPoolRecord record;
  record.Valid = false;
  TRef<TDataStorage> storage = PoolStorage(record, 2);
  storage->LoadDrivers();
  EXPECT_FALSE(storage->Loaded());
  // An instance that is not valid gives no kind, so the kind is empty rather than an error.
  EXPECT_EQ(storage->Kind(), "");
  record.Valid = true;
  storage->LoadDrivers();
  EXPECT_TRUE(storage->Loaded());
  EXPECT_EQ(storage->Kind(), "Pool");
  EXPECT_EQ(record.Created, 2);  // only the first slot at load time
}

// The drivers folder of the environment, pointed at the fake driver library's folder.
class DataStorageLibrary : public ::testing::Test {
protected:
  // A failed ASSERT in here keeps the test body from running against another folder. TearDown
  // still runs and puts the environment, which later tests share, back to its defaults.
  void SetUp() override {
    test::UseFakeDriverFolder();
    ASSERT_EQ(Environment().StorageDriverDir(), test::kFakeDriverDir);
  }
  void TearDown() override { ResetEnvironment({}); }
};

TEST_F(DataStorageLibrary, LoadsTheDriverNamedByTheStorage) {
  test::TFakeDriver fake;
  TRef<TDataStorage> storage = MakeRef<TDataStorage>();
  storage->SetName("main.db");
  storage->SetDriver("kestrova.fake");
  storage->SetPoolSize(2);
  storage->LoadDrivers();
  EXPECT_TRUE(storage->Loaded());
  EXPECT_EQ(storage->Kind(), "Fake");
  TRef<IDataDriverTransaction> t = storage->AcquireTransaction(nullptr);
  t->Start();
  t->Commit();  // the instance goes back to the pool
  // The transaction t is still held here. Its commit, not the end of the reference, gave the
  // instance back.
  EXPECT_EQ(storage->FreeCount(), 2);
  EXPECT_EQ(fake.State().Phase2Calls, 1);

  fake.State().Valid = false;
  // A library that loads but reports itself not valid does not make LoadDrivers throw; only Loaded
  // tells. A library that can't be found, as in the next step, does throw.
  storage->LoadDrivers();
  EXPECT_FALSE(storage->Loaded());
  storage->SetDriver("kestrova.nosuchdriver");
  try {
    storage->LoadDrivers();
    ADD_FAILURE() << "loaded";
  } catch (const EServerError& e) {
    EXPECT_EQ(e.Method(), "DataStorage.LoadDriver");
  }
  EXPECT_FALSE(storage->Loaded());
}

TEST_F(DataStorageLibrary, OnlyPlainDriverNamesOfTheDriversFolderLoad) {
  test::TFakeDriver fake;
  // Folders, an absolute path, a leading dot, a space and an empty name: each must be refused by
  // its form alone, even where the text ends in the name of a driver that exists.
  for (const std::string name : {"../drivers/kestrova.fake", "/usr/lib/kestrova.fake", ".kestrova.fake",
                                 "drivers/kestrova.fake", "kestrova fake", ""}) {
    TRef<TDataStorage> storage = MakeRef<TDataStorage>();
    storage->SetName("main.db");
    storage->SetDriver(name);
    try {
      storage->LoadDrivers();
      ADD_FAILURE() << "loaded " << name;
    } catch (const EServerError& e) {
      // Searching backwards from position 0 can match only there, so this checks that the message
      // starts with the text.
      EXPECT_EQ(e.Message().rfind("The storage driver name \"" + name + "\" is refused", 0), 0u) << e.Message();
      EXPECT_EQ(e.Method(), "DataStorage.LoadDriver");
    }
    EXPECT_FALSE(storage->Loaded());
    EXPECT_THROW(storage->AcquireTransaction(nullptr), EServerError);
  }
  EXPECT_EQ(fake.State().CreateTransactionCalls, 0);
}

// Makes every instance of the pool and gives them all back, so that the pool is warm.
void Warm(TDataStorage& storage, uint32_t size) {
  std::vector<TRef<IDataDriverTransaction>> held;
  for (uint32_t i = 0; i < size; ++i) held.push_back(storage.AcquireTransaction(nullptr));
}

TEST(DataStoragePool, ATryTakeAnswersAtOnceAndTakesOnlyAReadyFreeInstance) {
  // What the pool is like, and whether a try-take gets an instance (never made by it).
  struct TCase {
    const char* Name;
    // The setup gets the vector of transactions from outside, because instances that should stay
    // busy must be held beyond the end of the setup function.
    std::function<void(TPoolRecord&, TDataStorage&, std::vector<TRef<IDataDriverTransaction>>&)> Set;
    bool Taken;
  };
  const std::vector<TCase> cases = {
      {"a warm pool with a free instance", [](TPoolRecord&, TDataStorage& s, auto&) { Warm(s, 2); }, true},
      {"no instance made yet", [](TPoolRecord&, TDataStorage&, auto&) {}, false},
      {"every instance busy",
       [](TPoolRecord&, TDataStorage& s, auto& held) {
         for (int i = 0; i < 2; ++i) held.push_back(s.AcquireTransaction(nullptr));
       },
       false},
      {"the free instances too old",
       [](TPoolRecord& r, TDataStorage& s, auto&) {
         Warm(s, 2);
         r.Now += 2 * TDataStorage::kInstanceLifetime;
       },
       false},
      {"the free instance not valid",
       [](TPoolRecord& r, TDataStorage& s, auto&) {
         r.Valid = false;
         // The failing request is what puts an instance into the slot. Without it, this case would
         // be the same as the one where none has been made yet.
         EXPECT_THROW(s.AcquireTransaction(nullptr), EServerError);  // the slot keeps it
       },
       false},
      {"the driver pools its own connections",
       [](TPoolRecord& r, TDataStorage& s, auto&) {
         r.PoolConnections = true;
         s.LoadDrivers();
       },
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPoolRecord record;
    // The waiting time is set to 5000 ms so that a try-take that waited would clearly miss the
    // limit of 500 ms below.
    TRef<TDataStorage> storage = PoolStorage(record, 2, 5000);
    std::vector<TRef<IDataDriverTransaction>> held;
    c.Set(record, *storage, held);
    // Both counts are read after the setup, so the checks measure the try-take alone. In the warm
    // pool the free count goes 2, 1, 2; in the refused cases it does not move.
    const int created = record.Created;
    const int free = storage->FreeCount();
    const auto start = std::chrono::steady_clock::now();
    TRef<IDataDriverTransaction> taken = storage->TryAcquireTransaction(nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));  // the wait is 5 s
    EXPECT_EQ(static_cast<bool>(taken), c.Taken);
    EXPECT_EQ(record.Created, created);
    EXPECT_EQ(storage->FreeCount(), free - (c.Taken ? 1 : 0));
    taken = nullptr;
    EXPECT_EQ(storage->FreeCount(), free);
  }
  // A driver that refuses the transaction leaves its slot free.
  TPoolRecord record;
  TRef<TDataStorage> storage = PoolStorage(record, 1);
  Warm(*storage, 1);
  record.FailAcquire = true;
  // A ready instance whose driver fails is reported as an error, not as an empty result, which
  // stands for having nothing to lend.
  EXPECT_THROW(storage->TryAcquireTransaction(nullptr), EServerError);
  EXPECT_EQ(storage->FreeCount(), 1);
  record.FailAcquire = false;
  EXPECT_TRUE(storage->TryAcquireTransaction(nullptr));
}

TEST(DataStoragePool, TryTakesAndWaitingRequestsOnManyThreadsNeverShareOrLoseAnInstance) {
  constexpr uint32_t kSize = 3;
  TPoolRecord record;
  TRef<TDataStorage> storage = PoolStorage(record, kSize, 20000);
  Warm(*storage, kSize);
  std::atomic<int> held{0}, most{0}, tried{0}, taken{0}, waited{0};
  // Counts how many instances are lent at the same moment and keeps the highest count. The count
  // goes down before the transaction is released: the other way round, another thread could take
  // the freed instance and count it while this one still counted, giving 4 for a pool of 3.
  auto hold = [&](TRef<IDataDriverTransaction> t) {
    const int now = held.fetch_add(1) + 1;
    // A failed exchange loads the current maximum into m, so the loop ends when this thread has
    // stored its count or another has stored one at least as high.
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::this_thread::yield();
    held.fetch_sub(1);
    t = nullptr;
  };
  std::vector<std::thread> threads;
  // Threads 0, 3, 6 and 9 use waiting requests, 4 * 2000 = 8000 in all; the other eight make 16000
  // try-takes.
  for (int t = 0; t < 12; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 3 == 0) {
          hold(storage->AcquireTransaction(nullptr));
          ++waited;
        } else {
          ++tried;
          if (TRef<IDataDriverTransaction> got = storage->TryAcquireTransaction(nullptr)) {
            ++taken;
            // The transaction is moved so that hold owns it alone and its release really happens
            // in there, not when got goes out of scope.
            hold(std::move(got));
          }
        }
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(record.SharedAtOnce, 0);  // no instance was lent to two at once
  EXPECT_LE(most.load(), static_cast<int>(kSize));
  EXPECT_EQ(waited.load(), 4 * 2000);  // every waiting request was served
  EXPECT_GT(taken.load(), 0);
  EXPECT_LT(taken.load(), tried.load());  // some found the pool busy and were refused
  EXPECT_EQ(record.Created, static_cast<int>(kSize));
  EXPECT_EQ(storage->FreeCount(), static_cast<int>(kSize));  // every instance came back
  // The additional kSize lendings are those made by Warm before the threads started.
  EXPECT_EQ(record.Acquired, waited.load() + taken.load() + static_cast<int>(kSize));
}

TEST(ReservedInstances, AReservationHoldsOneInstancePerStorageAndGivesAllBack) {
  TPoolRecord record;
  TRef<TDataStorage> first = PoolStorage(record, 2);
  TRef<TDataStorage> second = PoolStorage(record, 1);
  Warm(*first, 2);
  Warm(*second, 1);
  const TRef<IServerDataStorage> a(first.get()), b(second.get());
  {
    // The inner block ends the reservation, so that the counts after it show what its destructor
    // gives back.
    TReservedInstances reserved;
    EXPECT_TRUE(reserved.Reserve(a, nullptr));
    EXPECT_TRUE(reserved.Reserve(a, nullptr));  // one instance of a storage, however often asked
    EXPECT_TRUE(reserved.Reserve(b, nullptr));
    EXPECT_EQ(reserved.Count(), 2u);
    EXPECT_EQ(first->FreeCount(), 1);
    EXPECT_EQ(second->FreeCount(), 0);
    // Take hands the reserved transaction every time.
    EXPECT_EQ(reserved.Take(b, nullptr).get(), reserved.Take(b, nullptr).get());
    // Another reservation finds b busy and is refused at once; a's last instance it may take.
    TReservedInstances other;
    EXPECT_FALSE(other.Reserve(b, nullptr));
    // Take on a storage that was not reserved tries for an instance at once and throws when there
    // is none, where Reserve only answers false.
    EServerError e = ServerErrorOf([&] { other.Take(b, nullptr); });
    EXPECT_EQ(e.Message(), "No free DataDriver at once for a request that may not wait in dbhost:main!");
    EXPECT_TRUE(other.Reserve(a, nullptr));
    EXPECT_EQ(first->FreeCount(), 0);
    // Clear gives back only what this reservation held: the first storage goes from 0 to 1 free,
    // as the outer reservation keeps its own instance.
    other.Clear();
    EXPECT_EQ(first->FreeCount(), 1);
  }
  EXPECT_EQ(first->FreeCount(), 2);  // the reservation went with everything it held
  EXPECT_EQ(second->FreeCount(), 1);
  EXPECT_EQ(record.SharedAtOnce, 0);
}

TEST(ReservedInstances, AScopeIsEnteredOnItsOwnThreadForItsLifetime) {
  TReservedInstances outer, inner;
  EXPECT_EQ(TReservedInstances::Current(), nullptr);
  {
    TReservedInstances::TScope scope(outer);
    EXPECT_EQ(TReservedInstances::Current(), &outer);
    // The current reservation belongs to the thread. A thread started inside the scope sees none
    // and would have to enter one itself.
    std::thread([] { EXPECT_EQ(TReservedInstances::Current(), nullptr); }).join();
    {
      // Scopes nest: the inner one hides the outer and restores it on leaving, so they must end in
      // the reverse order of their making, as blocks ensure.
      TReservedInstances::TScope again(inner);
      EXPECT_EQ(TReservedInstances::Current(), &inner);
    }
    EXPECT_EQ(TReservedInstances::Current(), &outer);
  }
  EXPECT_EQ(TReservedInstances::Current(), nullptr);
}

TEST(DataStorages, NamesIgnoreCaseAndOnlyDataStoragesJoin) {
  TRef<TDataStorages> list = MakeRef<TDataStorages>();
  list->Add()->SetName("Main");
  list->Add()->SetName("archive");
  list->Add()->SetName("MAIN");
  EXPECT_EQ(list->Count(), 3);
  // Two entries match in any letter case; the first one added is found.
  EXPECT_EQ(list->GetByName("main")->GetName(), "Main");
  EXPECT_FALSE(list->GetByName("other"));
  list->Delete(list->GetByName("ARCHIVE"));
  // Deletion goes by name, not by entry: removing the first entry also takes "MAIN", so the count
  // falls from 2 to 0.
  list->Delete(list->Get(0));
  ASSERT_EQ(list->Count(), 0);  // both of the name "main"
  TRef<TDataStorage> own = MakeRef<TDataStorage>();
  own->SetName("x");
  list->Append(TRef<IDataStorage>(own.get()));
  EXPECT_EQ(list->ToArray().size(), 1u);
  EXPECT_THROW(list->Append(nullptr), EAssertionFailed);
}

}  // namespace
}  // namespace kestrova
