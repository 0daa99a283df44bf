// JsRuntime.Eternals.cpp - what V8 keeps for good of each context: the eternal handles Node 18
// leaves behind, and the cleared slots of the heap's weak lists.
//
// The eternal handles. Node keeps the templates of
// its bindings (fs, streams, contextify, ...) in its isolate data as eternal handles, and every
// environment's bindings set them again: each set takes a new eternal handle, which V8 never
// frees, so the templates of every context made stayed with their code for the isolate's life
// (about 8 KB a context, and a full collection that grew slower with them). When a context is
// freed, the slots that no isolate data names any more are emptied and the collector takes what
// they held.
//
// V8 offers no way to reach its table of eternal handles. It is found once per isolate by its
// shape in V8 10.2 (the count of handles, then the vector of blocks of 256 slots) and checked by
// a fresh handle that must be its last slot; where the check fails nothing is ever emptied.
// Memory that is not ours to know is only read through process_vm_readv, which fails instead of
// faulting on what is not mapped.
//
// The weak lists: V8 10.2 adds every script it reads from a code cache to the isolate's script
// list with an append that never drops the slots of scripts collected since (a compiled script's
// append does), so with the builtins' shared code cache (JsRuntime.Builtins.cpp) each context
// left about 870 bytes of list behind. V8's own compaction of the heap's weak lists (exported,
// used before a snapshot is written) runs as contexts are freed. It needs the heap, which lies
// inside the isolate: it is the address that spaces of every kind name as theirs, found once
// per isolate; where it is not found nothing is compacted.
#include <malloc.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "JsRuntime.Internal.h"

namespace v8::api_internal {
// Exported by libnode and declared by V8's header of persistent handles (Eternal::Set uses it):
// the slot of a new eternal handle.
Value* Eternalize(v8::Isolate* isolate, Value* handle);
}  // namespace v8::api_internal

namespace ksjs {

namespace {

// V8 10.2's EternalHandles: its fields as they lie in memory.
struct EternalTableLayout {
  int32_t size;
  int32_t padding;
  uintptr_t** blocksBegin;  // std::vector<Address*>
  uintptr_t** blocksEnd;
  uintptr_t** blocksCapacity;
  int32_t* youngBegin;  // std::vector<int>: the slots holding objects of the young generation
  int32_t* youngEnd;
};
constexpr int32_t kBlockShift = 8;
constexpr int32_t kBlockMask = (1 << kBlockShift) - 1;

// How far into V8's isolate and, at most, into Node's isolate data the pointers are sought.
constexpr size_t kIsolateScanBytes = 256 * 1024;
constexpr size_t kIsolateDataScanBytes = 64 * 1024;

// The bytes of Node's isolate data (about 3 KB; node::CreateIsolateData makes it with new). Only
// those are read: the memory past it holds other objects (V8's own list of the table's blocks,
// stale copies of another isolate data) whose words name slots too, and a slot named there was
// held with all that its template reached, as long as the heap's layout left the word there.
size_t IsolateDataBytes(const node::IsolateData* data) noexcept {
  return std::min(::malloc_usable_size(const_cast<node::IsolateData*>(data)), kIsolateDataScanBytes);
}

// Where the table's address lay in the first isolate: later isolates look there first.
std::atomic<size_t> gTableOffset{SIZE_MAX};

bool Peek(const void* at, void* out, size_t n) noexcept {
  iovec local{out, n};
  iovec remote{const_cast<void*>(at), n};
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

// Reads what of [at, at + n) is mapped, a page at a time; the rest stays zero.
std::vector<uintptr_t> PeekWords(const void* at, size_t n) {
  std::vector<uintptr_t> words(n / sizeof(uintptr_t), 0);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  auto* bytes = reinterpret_cast<char*>(words.data());
  const auto start = reinterpret_cast<uintptr_t>(at);
  for (size_t done = 0; done < n;) {
    size_t chunk = std::min(n - done, page - (start + done) % page);
    if (!Peek(reinterpret_cast<const void*>(start + done), bytes + done, chunk)) std::memset(bytes + done, 0, chunk);
    done += chunk;
  }
  return words;
}

// Whether a word is the address of a table whose last slot is lastSlot.
bool IsTableOf(uintptr_t candidate, const uintptr_t* lastSlot) noexcept {
  if (candidate < 4096 || candidate % alignof(EternalTableLayout) != 0) return false;
  EternalTableLayout t;
  if (!Peek(reinterpret_cast<const void*>(candidate), &t, sizeof t)) return false;
  if (t.size <= 0 || t.blocksEnd < t.blocksBegin) return false;
  const auto blocks = static_cast<size_t>(t.blocksEnd - t.blocksBegin);
  if (blocks != static_cast<size_t>((t.size + kBlockMask) >> kBlockShift)) return false;
  uintptr_t* block = nullptr;
  if (!Peek(t.blocksBegin + ((t.size - 1) >> kBlockShift), &block, sizeof block)) return false;
  return block + ((t.size - 1) & kBlockMask) == lastSlot;
}

EternalTableLayout* Table(v8_isolate_s* iso) noexcept { return static_cast<EternalTableLayout*>(iso->eternals); }

uintptr_t* Slot(EternalTableLayout* table, int32_t index) noexcept {
  return table->blocksBegin[index >> kBlockShift] + (index & kBlockMask);
}

// V8 10.2's spaces of a heap: a vtable, then the heap they belong to and their number.
struct SpaceLayout {
  uintptr_t vtable;
  uintptr_t heap;
  int32_t id;
};
constexpr int32_t kSpaceCount = 8;

void CompactEternals(v8_isolate_s* iso, EternalTableLayout* table);

}  // namespace

// v8::internal::Heap::CompactWeakArrayLists(), exported by libnode: drops the cleared slots of the
// heap's weak lists (the script list among them).
extern "C" void KsCompactWeakArrayLists(void* heap) __asm__("_ZN2v88internal4Heap21CompactWeakArrayListsEv");

void FindHeap(v8_isolate_s* iso) noexcept {
  try {
    // The heap lies inside the isolate; each of its spaces points back at it. It is the address
    // that spaces of every kind name.
    const std::vector<uintptr_t> words = PeekWords(iso->isolate, kIsolateScanBytes);
    const auto begin = reinterpret_cast<uintptr_t>(iso->isolate);
    const uintptr_t end = begin + kIsolateScanBytes;
    std::vector<std::pair<uintptr_t, int32_t>> named;
    for (uintptr_t word : words) {
      if (word < 4096 || word % alignof(SpaceLayout) != 0) continue;
      SpaceLayout space;
      if (!Peek(reinterpret_cast<const void*>(word), &space, sizeof space)) continue;
      if (space.heap < begin || space.heap >= end || space.id < 0 || space.id >= kSpaceCount) continue;
      named.emplace_back(space.heap, space.id);
    }
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    uintptr_t found = 0;
    int32_t kinds = 0;
    for (size_t i = 0; i < named.size();) {
      size_t j = i;
      while (j < named.size() && named[j].first == named[i].first) ++j;
      if (static_cast<int32_t>(j - i) > kinds) {
        kinds = static_cast<int32_t>(j - i);
        found = named[i].first;
      }
      i = j;
    }
    // Old, code, map, new and large-object spaces at least.
    if (kinds >= 5) iso->heap = reinterpret_cast<void*>(found);
  } catch (...) {
    iso->heap = nullptr;  // out of memory for the search: the lists are never compacted
  }
}

void CompactWeakLists(v8_isolate_s* iso) noexcept {
  if (!iso->heap) return;
  KsCompactWeakArrayLists(iso->heap);
}

void FindEternals(v8_isolate_s* iso) noexcept {
  try {
    v8::Isolate* isolate = iso->isolate;
    v8::HandleScope scope(isolate);
    // One slot spent on the search: it holds undefined for good.
    auto* marker = reinterpret_cast<const uintptr_t*>(v8::api_internal::Eternalize(isolate, *v8::Undefined(isolate)));
    const std::vector<uintptr_t> words = PeekWords(isolate, kIsolateScanBytes);
    void* found = nullptr;
    const size_t known = gTableOffset.load();
    if (known < words.size() && IsTableOf(words[known], marker)) found = reinterpret_cast<void*>(words[known]);
    for (size_t i = 0; !found && i < words.size(); ++i) {
      if (!IsTableOf(words[i], marker)) continue;
      found = reinterpret_cast<void*>(words[i]);
      gTableOffset = i;
    }
    if (!found) return;
    iso->eternals = found;
    iso->eternalsSwept = Table(iso)->size;
    iso->eternalsBase = Table(iso)->size;
    iso->undefinedValue = *reinterpret_cast<const uintptr_t*>(*v8::Undefined(isolate));
  } catch (...) {
    iso->eternals = nullptr;  // out of memory for the search: nothing is ever emptied
  }
}

int32_t EternalCount(v8_isolate_s* iso) noexcept { return iso->eternals ? Table(iso)->size : 0; }

void SweepEternals(v8_isolate_s* iso) noexcept {
  EternalTableLayout* table = Table(iso);
  if (!table) return;
  // Slots made since the oldest live context began may belong to an environment that still
  // lives; older ones belong to freed environments or to the isolate data.
  int32_t limit = table->size;
  for (const v8_context_s* c : iso->contexts) limit = std::min(limit, c->eternalsAtStart);
  if (limit <= iso->eternalsSwept && iso->eternalsHeld.empty()) return;
  try {
    std::vector<uintptr_t> named;
    for (const std::unique_ptr<ContextLoop>& l : iso->loops) {
      std::vector<uintptr_t> words = PeekWords(l->data, IsolateDataBytes(l->data));
      named.insert(named.end(), words.begin(), words.end());
    }
    std::sort(named.begin(), named.end());
    std::vector<int32_t> held;
    auto sweep = [&](int32_t index) {
      uintptr_t* slot = Slot(table, index);
      if (std::binary_search(named.begin(), named.end(), reinterpret_cast<uintptr_t>(slot))) {
        held.push_back(index);  // the isolate data's: the next environment may set it anew
      } else {
        *slot = iso->undefinedValue;
      }
    };
    for (int32_t index : iso->eternalsHeld) sweep(index);
    for (int32_t index = iso->eternalsSwept; index < limit; ++index) sweep(index);
    iso->eternalsHeld = std::move(held);
    iso->eternalsSwept = std::max(iso->eternalsSwept, limit);
    if (iso->contexts.empty()) CompactEternals(iso, table);
  } catch (...) {
    // Out of memory for the sweep: what is left waits for the next one.
  }
}

namespace {

// V8 never hands out an eternal slot twice: every environment's templates took new slots at the
// table's end (8 or more a context, with the table's blocks, for the isolate's life, and every collection
// visited them all). With no environment alive, the slots the isolate data still names are moved
// down to the first ones made after the isolate's own, its words pointed at their new places, and
// the table's end follows them, so that the next environment's templates take the emptied slots
// again. Nothing is moved while a slot holds an object of the young generation
// (V8 lists those by index) or a word of the isolate data cannot be told from another.
void CompactEternals(v8_isolate_s* iso, EternalTableLayout* table) {
  if (table->youngBegin != table->youngEnd || table->size <= 0) return;
  std::vector<int32_t> held = iso->eternalsHeld;
  std::sort(held.begin(), held.end());
  // Where each held slot is named: the word of an isolate data that holds its address.
  std::vector<std::pair<int32_t, uintptr_t*>> names;
  for (const std::unique_ptr<ContextLoop>& l : iso->loops) {
    const size_t bytes = IsolateDataBytes(l->data);
    std::vector<uintptr_t> words = PeekWords(l->data, bytes);
    for (size_t w = 0; w < words.size(); ++w) {
      for (int32_t index : held) {
        if (words[w] != reinterpret_cast<uintptr_t>(Slot(table, index))) continue;
        names.emplace_back(index, reinterpret_cast<uintptr_t*>(l->data) + w);
      }
    }
  }
  for (int32_t index : held)
    if (std::count_if(names.begin(), names.end(), [index](const auto& n) { return n.first == index; }) == 0) return;
  int32_t next = iso->eternalsBase;
  std::vector<int32_t> moved;
  for (int32_t index : held) {
    const int32_t to = next++;
    moved.push_back(to);
    if (to == index) continue;
    *Slot(table, to) = *Slot(table, index);
    for (auto& [named, word] : names)
      if (named == index) *word = reinterpret_cast<uintptr_t>(Slot(table, to));
    *Slot(table, index) = iso->undefinedValue;
  }
  for (int32_t index = next; index < table->size; ++index) *Slot(table, index) = iso->undefinedValue;
  // V8 adds a block whenever the end reaches a block's first slot, so the blocks past the new
  // end go (V8 made them with new[]; the vector of blocks keeps its room).
  const auto blocks = static_cast<ptrdiff_t>((next + kBlockMask) >> kBlockShift);
  for (uintptr_t** block = table->blocksBegin + blocks; block < table->blocksEnd; ++block) delete[] *block;
  table->blocksEnd = table->blocksBegin + blocks;
  table->size = next;
  iso->eternalsHeld = std::move(moved);
  iso->eternalsSwept = next;
}

}  // namespace

}  // namespace ksjs
