// Server.Service.Lock.Concurrency.test.cpp - the record-lock table under many threads: sessions
// lock, renew and release random lists over a few records, in any letter case, while readers
// copy the table. Each request is tagged in its entries' class, so that a copy shows whether a
// grant or a release was ever seen half done; no record may have two holders, and each session's
// own view of what it holds must match the table after each of its requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Common.RecordLockInfo.h"
#include "Common.Rtl.StringList.h"
#include "Server.Service.Lock.h"

namespace kestrova {
namespace {

constexpr int kRecords = 64;
constexpr int kThreads = 32;
constexpr int kReaders = 4;
constexpr int kRequestsPerSession = 800;

std::string RecordID(int index, bool upper) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", 0xabc00 + index);
  std::string id(text);
  if (upper)
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(AsciiLower(c));
  return text;
}

// The tag a request gives its entries: "<session>:<request>:<records>".
int TagSize(const std::string& tag) { return std::stoi(tag.substr(tag.rfind(':') + 1)); }

TEST(LockTableConcurrency, GrantsAndReleasesAreWholeAndNoRecordHasTwoHolders) {
  TRecordLockTable table;
  const TDateTime now = EncodeDateTime(2024, 3, 5, 9, 0, 0, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::atomic<int> sessionsRunning{kThreads - kReaders};
  std::atomic<int> faults{0};
  std::atomic<int> granted{0};
  std::atomic<int> refused{0};
  std::atomic<int> snapshots{0};
  std::vector<std::string> faultTexts(kThreads);

  auto fault = [&](int thread, const std::string& text) {
    if (faults.fetch_add(1) == 0 || faultTexts[thread].empty()) faultTexts[thread] = text;
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads - kReaders; ++t) {
    threads.emplace_back([&, t] {
      const int64_t session = 100 + t;
      const std::string user = "user" + std::to_string(t);
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
      // The records this session holds, as it knows them, by lower-case id.
      std::set<std::string> mine;
      auto checkMine = [&](const char* after) {
        std::set<std::string> held;
        TRef<IRecordLockInfos> locks = table.Locks(user);
        for (int32_t i = 0; i < locks->Count(); ++i) held.insert(Lower(locks->Get(i)->GetID()));
        if (held != mine) fault(t, std::string("the table disagrees with the session after ") + after);
      };
      for (int request = 0; request < kRequestsPerSession && std::chrono::steady_clock::now() < deadline; ++request) {
        const int count = 1 + static_cast<int>(random() % 6);
        std::vector<int> picked;
        while (static_cast<int>(picked.size()) < count) {
          const int index = static_cast<int>(random() % kRecords);
          if (std::find(picked.begin(), picked.end(), index) == picked.end()) picked.push_back(index);
        }
        const std::string tag = std::to_string(session) + ":" + std::to_string(request) + ":" + std::to_string(count);
        TRef<TRecordLockInfos> asked = MakeRef<TRecordLockInfos>();
        for (int index : picked) {
          TRef<IRecordLockInfo> entry = asked->Add();
          entry->SetCls(tag);
          entry->SetID(RecordID(index, random() % 2 == 0));
        }
        if (table.Lock(session, user, "PC", "10.0.0.1", *asked, now)) {
          ++granted;
          if (asked->Count() != 0) fault(t, "a granted request was not emptied");
          for (int index : picked) mine.insert(Lower(RecordID(index, false)));
          checkMine("a grant");
          // The holder renews what it holds, then lets it go, by one of two ways.
          TRef<TRecordLockInfos> renewal = MakeRef<TRecordLockInfos>();
          for (int index : picked) renewal->Add()->SetID(RecordID(index, random() % 2 == 0));
          if (!table.Lock(session, user, "PC", "10.0.0.1", *renewal, now)) fault(t, "a renewal was refused");
          if (random() % 4 == 0) {
            table.UnlockSession(session);
          } else {
            TRef<TRecordLockInfos> release = MakeRef<TRecordLockInfos>();
            for (int index : picked) release->Add()->SetID(RecordID(index, random() % 2 == 0));
            if (!table.Unlock(session, user, false, *release, now)) fault(t, "the holder's release was refused");
          }
          mine.clear();
          checkMine("a release");
        } else {
          ++refused;
          bool namesAHolder = false;
          for (int32_t i = 0; i < asked->Count(); ++i) {
            TRef<IRecordLockInfo> entry = asked->Get(i);
            if (entry->GetStatus() != "locked") continue;
            namesAHolder = true;
            if (entry->GetSessionID() == session) fault(t, "a refusal named the asking session as the holder");
          }
          if (!namesAHolder) fault(t, "a refusal named no holder");
          checkMine("a refusal");
        }
      }
      --sessionsRunning;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      const int thread = kThreads - kReaders + r;
      while (sessionsRunning.load() > 0) {
        TRef<IRecordLockInfos> locks = table.Locks();
        std::set<std::string> records;
        std::map<int64_t, std::map<std::string, int>> tagsBySession;
        for (int32_t i = 0; i < locks->Count(); ++i) {
          TRef<IRecordLockInfo> entry = locks->Get(i);
          if (!records.insert(Lower(entry->GetID())).second) fault(thread, "a record with two holders");
          ++tagsBySession[entry->GetSessionID()][entry->GetCls()];
        }
        // A session holds at most one request's records, and all of them.
        for (const auto& [session, tags] : tagsBySession) {
          if (tags.size() != 1 || tags.begin()->second != TagSize(tags.begin()->first))
            fault(thread, "a copy showed a request half granted or half released");
        }
        table.IsLocked(RecordID(r, false), now);
        ++snapshots;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (const std::string& text : faultTexts)
    if (!text.empty()) ADD_FAILURE() << text;
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(granted.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_GT(snapshots.load(), 0);
  EXPECT_EQ(table.Count(), 0);
}

}  // namespace
}  // namespace kestrova
