// The small-block pool on one thread: class edges, alignment and overlap under write patterns,
// reuse of freed blocks and batches, and counted objects of several sizes through New and Free.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "Common.Classes.h"
#include "internal/Common.Internal.SmallBlocks.h"

using namespace kestrova;
using namespace kestrova::internal;

namespace {

struct TBlock {
  unsigned char* P;
  std::size_t Size;
  unsigned char Mark;
};

void Fill(const TBlock& b) { std::memset(b.P, b.Mark, b.Size); }

bool Intact(const TBlock& b) {
  for (std::size_t i = 0; i < b.Size; ++i)
    if (b.P[i] != b.Mark) return false;
  return true;
}

TBlock Take(std::size_t size, unsigned char mark) {
  TBlock b{static_cast<unsigned char*>(SmallBlockAllocate(size)), size, mark};
  Fill(b);
  return b;
}

// Every size up to past the limit, interleaved and filled to its full size: a size given a class
// too small, or a block handed out twice, overwrites a neighbour's pattern.
TEST(SmallBlocks, MixedSizesStayAlignedAndApart) {
  std::mt19937 rng(7);
  std::vector<TBlock> live;
  for (int round = 0; round < 4; ++round) {
    for (std::size_t size = 1; size <= kSmallBlockLimit + 40; ++size)
      for (int k = 0; k < 3; ++k) live.push_back(Take(size, static_cast<unsigned char>(rng())));
    for (const TBlock& b : live) {
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b.P) % kSmallBlockGranule, 0u) << "size " << b.Size;
      ASSERT_TRUE(Intact(b)) << "size " << b.Size;
    }
    // Free half in random order; the next round's blocks reuse them beside the survivors.
    std::shuffle(live.begin(), live.end(), rng);
    for (std::size_t i = live.size() / 2; i < live.size(); ++i) SmallBlockFree(live[i].P, live[i].Size);
    live.resize(live.size() / 2);
  }
  for (const TBlock& b : live) {
    EXPECT_TRUE(Intact(b)) << "size " << b.Size;
    SmallBlockFree(b.P, b.Size);
  }
}

// At each class edge: freed blocks come back to the same size (past the thread's cap, through the
// central list), and a size above the limit works as a plain heap block.
TEST(SmallBlocks, ClassEdgesReuseFreedBlocks) {
  struct TCase {
    std::size_t Size;
    bool Pooled;
  };
  const TCase cases[] = {{1, true},
                         {16, true},
                         {17, true},
                         {kSmallBlockLimit - 1, true},
                         {kSmallBlockLimit, true},
                         {kSmallBlockLimit + 1, false}};
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.Size);
    EXPECT_EQ(SmallBlockBatch(tc.Size) > 0, tc.Pooled);
    const std::size_t n = tc.Pooled ? 2 * SmallBlockBatch(tc.Size) + 5 : 50;
    std::vector<TBlock> blocks;
    for (std::size_t i = 0; i < n; ++i) blocks.push_back(Take(tc.Size, static_cast<unsigned char>(i)));
    for (const TBlock& b : blocks) ASSERT_TRUE(Intact(b));

    const TSmallBlockStats before = SmallBlockStats();
    for (const TBlock& b : blocks) SmallBlockFree(b.P, b.Size);
    const TSmallBlockStats after = SmallBlockStats();
    if (!tc.Pooled) continue;
    // Every freed block is on a list; past two batches on the thread, whole batches went central.
    const std::size_t central = after.CentralBlocks - before.CentralBlocks;
    EXPECT_EQ(central + after.ThreadBlocks - before.ThreadBlocks, n);
    EXPECT_GE(central, SmallBlockBatch(tc.Size));
    EXPECT_EQ(central % SmallBlockBatch(tc.Size), 0u);

    // The same number again comes from the lists alone: nothing carved, no slab taken.
    std::set<unsigned char*> again;
    for (std::size_t i = 0; i < n; ++i) again.insert(static_cast<unsigned char*>(SmallBlockAllocate(tc.Size)));
    const TSmallBlockStats reused = SmallBlockStats();
    EXPECT_EQ(again.size(), n);
    EXPECT_EQ(after.CentralBlocks + after.ThreadBlocks - reused.CentralBlocks - reused.ThreadBlocks, n);
    EXPECT_EQ(reused.Slabs, after.Slabs);
    for (unsigned char* p : again) SmallBlockFree(p, tc.Size);
  }
}

TEST(SmallBlocks, NullFreeIsIgnored) {
  const TSmallBlockStats before = SmallBlockStats();
  SmallBlockFree(nullptr, 16);
  SmallBlockFree(nullptr, kSmallBlockLimit + 1);
  EXPECT_EQ(SmallBlockStats().ThreadBlocks, before.ThreadBlocks);
}

// Counted objects of a given size that check their own bytes when they go.
std::vector<std::string> gLog;

template <std::size_t N>
class TSized : public TInterfacedObject {
public:
  explicit TSized(unsigned char mark) : fMark(mark) { std::memset(fPad, mark, N); }
  ~TSized() override {
    bool intact = std::all_of(fPad, fPad + N, [&](unsigned char c) { return c == fMark; });
    gLog.push_back(std::to_string(N) + (intact ? " intact" : " overwritten"));
  }

private:
  unsigned char fMark;
  unsigned char fPad[N];
};

struct TMember {
  ~TMember() { gLog.push_back("member"); }
};

template <std::size_t N>
class TThrows : public TSized<N> {
public:
  TThrows() : TSized<N>(0x5A) { throw std::runtime_error("no"); }

private:
  TMember fMember;
};

// Sizes below one class, at the limit and above it; freed through the base class's destructor
// (the most-derived size) and through the catch path of New.
TEST(SmallBlocks, CountedObjectsOfSeveralSizes) {
  gLog.clear();
  {
    TRef<TInterfacedObject> a = MakeRef<TSized<1>>(1);
    TRef<TInterfacedObject> b = MakeRef<TSized<200>>(2);
    TRef<TInterfacedObject> c = MakeRef<TSized<kSmallBlockLimit>>(3);
    TRef<TInterfacedObject> d = MakeRef<TSized<kSmallBlockLimit * 2>>(4);
  }
  TInterfacedObject* e = New<TSized<40>>(5);
  e->Free();
  EXPECT_EQ(gLog, (std::vector<std::string>{std::to_string(kSmallBlockLimit * 2) + " intact",
                                           std::to_string(kSmallBlockLimit) + " intact", "200 intact", "1 intact",
                                           "40 intact"}));

  gLog.clear();
  EXPECT_THROW(New<TThrows<100>>(), std::runtime_error);
  EXPECT_EQ(gLog, (std::vector<std::string>{"member", "100 intact"}));

  if constexpr (kSmallBlocksForObjects) {
    // A freed object's block is the next one of its size on this thread: it went back to its own class.
    TSized<72>* f = New<TSized<72>>(6);
    void* where = f;
    static_cast<TInterfacedObject*>(f)->Free();
    TRef<TSized<72>> g = MakeRef<TSized<72>>(7);
    EXPECT_EQ(static_cast<void*>(g.get()), where);

    const TSmallBlockStats before = SmallBlockStats();
    EXPECT_THROW(New<TThrows<100>>(), std::runtime_error);
    EXPECT_EQ(SmallBlockStats().ThreadBlocks, before.ThreadBlocks);
  }
}

}  // namespace
