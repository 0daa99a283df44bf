// The small-block pool across threads: blocks freed by other threads than their own, memory that
// stays bounded under producers and consumers, and threads that end with blocks in their lists or
// use the pool from thread_local destructors after the pool's own guard ran.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/Common.Internal.SmallBlocks.h"

using namespace kestrova::internal;

namespace {

struct TItem {
  unsigned char* P;
  std::size_t Size;
};

// A bounded hand-over queue between two threads.
class TQueue {
public:
  explicit TQueue(std::size_t limit) : fLimit(limit) {}
  void Push(TItem item) {
    std::unique_lock lock(fLock);
    fRoom.wait(lock, [&] { return fItems.size() < fLimit; });
    fItems.push_back(item);
    fReady.notify_one();
  }
  TItem Pop() {
    std::unique_lock lock(fLock);
    fReady.wait(lock, [&] { return !fItems.empty(); });
    TItem item = fItems.front();
    fItems.pop_front();
    fRoom.notify_one();
    return item;
  }

private:
  std::mutex fLock;
  std::condition_variable fReady, fRoom;
  std::deque<TItem> fItems;
  std::size_t fLimit;
};

unsigned char MarkOf(const TItem& it) { return static_cast<unsigned char>(reinterpret_cast<std::uintptr_t>(it.P) >> 4); }

// Producers that only allocate hand their blocks to consumers that only free them, after checking
// their patterns. Freed blocks pile up on the consumers and must travel back through the central
// lists, or the producers keep taking new slabs.
TEST(SmallBlocksThreads, ProducersAndConsumersStayBounded) {
  constexpr std::size_t kPairs = 2;
  constexpr std::size_t kPerProducer = 200000;
  constexpr std::size_t kInFlight = 500;
  std::vector<std::unique_ptr<TQueue>> queues;
  for (std::size_t i = 0; i < kPairs; ++i) queues.push_back(std::make_unique<TQueue>(kInFlight));
  const std::size_t slabsBefore = SmallBlockStats().Slabs;
  std::atomic<std::size_t> damaged{0};

  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kPairs; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < kPerProducer; ++i) {
        TItem it{nullptr, 1 + (i * 7 + t) % kSmallBlockLimit};
        it.P = static_cast<unsigned char*>(SmallBlockAllocate(it.Size));
        std::memset(it.P, MarkOf(it), it.Size);
        queues[t]->Push(it);
      }
      queues[t]->Push({nullptr, 0});
    });
    threads.emplace_back([&, t] {
      for (TItem got = queues[t]->Pop(); got.P; got = queues[t]->Pop()) {
        for (std::size_t k = 0; k < got.Size; ++k)
          if (got.P[k] != MarkOf(got)) {
            ++damaged;
            break;
          }
        SmallBlockFree(got.P, got.Size);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(damaged.load(), 0u);

  // Live at most: the queues' blocks, each thread's two batches of every class and its bump region.
  const std::size_t threadCount = 2 * kPairs;
  const std::size_t liveBytes = kPairs * (kInFlight + 1) * kSmallBlockLimit;
  const std::size_t cachedBytes = threadCount * (kSmallBlockClasses * 2 * 4096 + kSmallBlockSlabBytes);
  const std::size_t bound = (liveBytes + cachedBytes) / kSmallBlockSlabBytes + threadCount + 1;
  EXPECT_LE(SmallBlockStats().Slabs - slabsBefore, bound);
  // Without the trip back, the blocks allocated in all would need this many slabs.
  EXPECT_LT(bound * 10, kPairs * kPerProducer * (kSmallBlockLimit / 2) / kSmallBlockSlabBytes);
}

// A thread ends with freed blocks on its lists and live blocks that another thread frees later:
// its lists go to the central lists, and the next allocations reuse them without a new slab.
TEST(SmallBlocksThreads, EndedThreadHandsBackItsBlocks) {
  constexpr std::size_t kSize = 48;
  const std::size_t batch = SmallBlockBatch(kSize);
  std::vector<void*> kept;
  TSmallBlockStats last;
  std::thread([&] {
    std::vector<void*> all;
    for (std::size_t i = 0; i < 3 * batch; ++i) all.push_back(SmallBlockAllocate(kSize));
    for (std::size_t i = 0; i < 2 * batch; ++i) SmallBlockFree(all[i], kSize);
    kept.assign(all.begin() + 2 * batch, all.end());
    last = SmallBlockStats();
  }).join();
  const TSmallBlockStats ended = SmallBlockStats();
  EXPECT_GE(last.ThreadBlocks, 2 * batch);
  EXPECT_EQ(ended.CentralBlocks - last.CentralBlocks, last.ThreadBlocks);

  for (void* p : kept) SmallBlockFree(p, kSize);
  std::vector<void*> again;
  for (std::size_t i = 0; i < 3 * batch; ++i) {
    again.push_back(SmallBlockAllocate(kSize));
    std::memset(again.back(), 0xA5, kSize);
  }
  EXPECT_EQ(SmallBlockStats().Slabs, ended.Slabs);
  for (void* p : again) SmallBlockFree(p, kSize);
}

// Short-lived threads each carve a few blocks: the rest of each one's bump region goes to the
// next thread, so thread churn takes no slab per thread.
TEST(SmallBlocksThreads, ShortLivedThreadsShareBumpRegions) {
  const std::size_t slabsBefore = SmallBlockStats().Slabs;
  for (int t = 0; t < 64; ++t) {
    std::thread([t] {
      std::vector<void*> blocks;
      for (int i = 0; i < 20; ++i) blocks.push_back(SmallBlockAllocate(16 + 16 * ((t + i) % 8)));
      for (int i = 0; i < 20; ++i) SmallBlockFree(blocks[i], 16 + 16 * ((t + i) % 8));
    }).join();
  }
  EXPECT_LE(SmallBlockStats().Slabs - slabsBefore, 2u);
}

// A thread_local built before the pool's guard is destroyed after it: by then the thread's lists
// are handed back, and what its destructor frees must not be stranded on them again.
struct TLateReport {
  bool Ran = false;
  std::size_t ListedBefore = 1, ListedAfter = 1;
  bool Writable = true;
};

struct TLate {
  void* Block = nullptr;
  TLateReport* Report = nullptr;
  ~TLate() {
    TLateReport r;
    r.ListedBefore = SmallBlockStats().ThreadBlocks;
    SmallBlockFree(Block, 32);
    for (std::size_t i = 0; i < 300; ++i) {
      const std::size_t size = 1 + i % kSmallBlockLimit;
      auto* p = static_cast<unsigned char*>(SmallBlockAllocate(size));
      std::memset(p, 0x3C, size);
      r.Writable = r.Writable && p[size - 1] == 0x3C;
      SmallBlockFree(p, size);
    }
    r.ListedAfter = SmallBlockStats().ThreadBlocks;
    r.Ran = true;
    if (Report) *Report = r;
  }
};

TEST(SmallBlocksThreads, PoolWorksInLaterThreadLocalDestructors) {
  TLateReport seen;
  const std::size_t centralBefore = SmallBlockStats().CentralBlocks;
  std::thread([&] {
    thread_local TLate late;  // built before the thread's first use of the pool
    late.Report = &seen;
    std::vector<void*> blocks;
    for (int i = 0; i < 10; ++i) blocks.push_back(SmallBlockAllocate(64));
    for (void* p : blocks) SmallBlockFree(p, 64);
    late.Block = SmallBlockAllocate(32);
  }).join();
  ASSERT_TRUE(seen.Ran);
  EXPECT_EQ(seen.ListedBefore, 0u);
  EXPECT_EQ(seen.ListedAfter, 0u);
  EXPECT_TRUE(seen.Writable);
  // Whatever the thread took from the central lists came back, with its late block.
  EXPECT_GE(SmallBlockStats().CentralBlocks, centralBefore);
}

}  // namespace
