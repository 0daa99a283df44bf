// Common.Internal.DataGrid.h - the packed grid of TData and its field look-up, shared by the
// set's grid operations (Common.Data.Grid.cpp) and its stream forms (Common.Data.Forms.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Data.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Text.h"

namespace kestrova {


// ---------------------------------------------------------------------------------------------
// Cells (in a namespace of their own: the grid of the set, which has linkage, holds them)

namespace datagrid {

constexpr size_t kMaxElementName = 255;

inline uint64_t HashNoCase(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (char c : s) {
    h ^= AsciiLower(c);
    h *= 1099511628211ull;
  }
  return h;
}

// How a cell holds its value: in its word (numbers, dates, Booleans, null and unassigned), as a
// text or byte array of at most 13 bytes in the cell, as a longer one in the set's byte block, or
// as a variant aside (arrays other than byte arrays, objects, anything else).
enum TCellForm : uint8_t { cfFixed = 0, cfInline = 1, cfBlock = 2, cfBoxed = 3 };
constexpr size_t kInlineBytes = 13;
constexpr uint16_t kByteArray = varArray | varByte;

// 16 bytes: the variant type code, the form (an inline length in its upper bits) and 13 bytes
// that hold inline bytes, or a length at offset 4 and a word at offset 8. All zero is an
// unassigned value, so that new room of zeros is unassigned cells.
struct alignas(8) TCell {
  uint16_t Type;
  uint8_t Form;
  char Bytes[kInlineBytes];

  TCellForm How() const { return static_cast<TCellForm>(Form & 3); }
  size_t InlineLength() const { return Form >> 2; }
  uint64_t Word() const {
    uint64_t w;
    std::memcpy(&w, Bytes + 5, sizeof w);
    return w;
  }
  void SetWord(uint64_t w) { std::memcpy(Bytes + 5, &w, sizeof w); }
  uint32_t Length() const {
    uint32_t n;
    std::memcpy(&n, Bytes + 1, sizeof n);
    return n;
  }
  void SetLength(uint32_t n) { std::memcpy(Bytes + 1, &n, sizeof n); }
  double Double() const {
    double d;
    const uint64_t w = Word();
    std::memcpy(&d, &w, sizeof d);
    return d;
  }
  void Fixed(uint16_t type, uint64_t word) {
    Type = type;
    Form = cfFixed;
    SetLength(0);
    SetWord(word);
  }
  void FixedDouble(uint16_t type, double d) {
    uint64_t w;
    std::memcpy(&w, &d, sizeof w);
    Fixed(type, w);
  }
};
static_assert(sizeof(TCell) == 16);

inline bool IsTextType(uint16_t type) { return VarTypeIsStr(type) || type == kByteArray; }

// The cells of a grid in one block of AllocateLargeBlock. The room beyond the cells in use is
// zero, so that growing only has to count it in.
class TCellBlock {
public:
  TCellBlock() = default;
  TCellBlock(const TCellBlock&) = delete;
  TCellBlock& operator=(const TCellBlock&) = delete;
  ~TCellBlock() { Free(); }

  TCell* data() { return fData; }
  const TCell* data() const { return fData; }
  size_t size() const { return fSize; }
  TCell& operator[](size_t i) { return fData[i]; }
  const TCell& operator[](size_t i) const { return fData[i]; }

  // To n cells: new ones unassigned. Cells cut off must hold nothing (the caller released them).
  // Growing one record at a time takes room ahead; one large step takes what it needs.
  void Resize(size_t n) {
    if (n < fSize) std::memset(static_cast<void*>(fData + n), 0, (fSize - n) * sizeof(TCell));
    if (n > fCapacity) Reallocate(std::max(n, fCapacity + fCapacity / 2));
    fSize = n;
  }
  // Gives back room beyond a quarter more than the cells in use.
  void ShrinkToFit() {
    if (fCapacity > fSize + fSize / 4 + 64) Reallocate(fSize);
  }
  void Swap(TCellBlock& other) noexcept {
    std::swap(fData, other.fData);
    std::swap(fSize, other.fSize);
    std::swap(fCapacity, other.fCapacity);
  }
  void Free() noexcept {
    FreeLargeBlock(fData, fCapacity * sizeof(TCell));
    fData = nullptr;
    fSize = fCapacity = 0;
  }
  size_t Bytes() const { return fCapacity * sizeof(TCell); }

private:
  void Reallocate(size_t capacity) {
    auto* data = capacity ? static_cast<TCell*>(AllocateLargeBlock(capacity * sizeof(TCell), true)) : nullptr;
    if (fSize) std::memcpy(static_cast<void*>(data), fData, std::min(fSize, capacity) * sizeof(TCell));
    FreeLargeBlock(fData, fCapacity * sizeof(TCell));
    fData = data;
    fCapacity = capacity;
  }

  TCell* fData = nullptr;
  size_t fSize = 0;
  size_t fCapacity = 0;
};

// The texts and byte arrays too long for their cells, one after the other. Cells keep offsets,
// so the block may move when it grows.
class TByteBlock {
public:
  TByteBlock() = default;
  TByteBlock(const TByteBlock&) = delete;
  TByteBlock& operator=(const TByteBlock&) = delete;
  ~TByteBlock() { Free(); }

  size_t size() const { return fSize; }
  std::string_view At(uint64_t offset, uint32_t length) const { return {fData + offset, length}; }
  // Room for n bytes at the end; their offset is the size before.
  char* Room(size_t n) {
    if (fCapacity - fSize < n) Reallocate(std::max(fSize + n, fCapacity * 2));
    char* p = fData + fSize;
    fSize += n;
    return p;
  }
  // Takes back the last n bytes of room.
  void Unroom(size_t n) { fSize -= n; }
  void Reserve(size_t n) {
    if (n > fCapacity) Reallocate(n);
  }
  void Swap(TByteBlock& other) noexcept {
    std::swap(fData, other.fData);
    std::swap(fSize, other.fSize);
    std::swap(fCapacity, other.fCapacity);
  }
  void Free() noexcept {
    FreeLargeBlock(fData, fCapacity);
    fData = nullptr;
    fSize = fCapacity = 0;
  }
  // Gives back room beyond half as much again as the bytes in use.
  void ShrinkToFit() {
    if (fCapacity > fSize + fSize / 2 + 65536) Reallocate(fSize);
  }

private:
  void Reallocate(size_t capacity) {
    auto* data = capacity ? static_cast<char*>(AllocateLargeBlock(capacity)) : nullptr;
    if (fSize) std::memcpy(data, fData, fSize);
    FreeLargeBlock(fData, fCapacity);
    fData = data;
    fCapacity = capacity;
  }

  char* fData = nullptr;
  size_t fSize = 0;
  size_t fCapacity = 0;
};

template <class T>
struct TGridAllocator {
  using value_type = T;
  TGridAllocator() noexcept = default;
  template <class U>
  TGridAllocator(const TGridAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(AllocateLargeBlock(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { FreeLargeBlock(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const TGridAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace datagrid

// Only the set's own two files include this header.
using namespace datagrid;

// ---------------------------------------------------------------------------------------------
// The grid

struct TData::TGrid {
  TCellBlock Cells;
  TByteBlock Block;
  size_t Garbage = 0;  // bytes of the block that no cell refers to any more
  std::vector<Variant> Boxes;
  std::vector<uint32_t> FreeBoxes;
  // The variant grid handed out by GetValues: while it exists it holds the values and the cells
  // are empty.
  std::vector<Variant, TGridAllocator<Variant>> View;
  bool Viewing = false;

  void Clear() {
    Cells.Free();
    Block.Free();
    Garbage = 0;
    std::vector<Variant>().swap(Boxes);
    std::vector<uint32_t>().swap(FreeBoxes);
    std::vector<Variant, TGridAllocator<Variant>>().swap(View);
    Viewing = false;
  }

  std::string_view TextOf(const TCell& c) const {
    if (c.How() == cfInline) return {c.Bytes, c.InlineLength()};
    return Block.At(c.Word(), c.Length());
  }

  Variant Value(const TCell& c) const {
    switch (c.How()) {
      case cfInline:
      case cfBlock: {
        const std::string_view text = TextOf(c);
        if (c.Type == kByteArray) return Variant::FromBytes(text);
        return Variant::FromString(std::string(text), c.Type);
      }
      case cfBoxed: return Boxes[c.Word()];
      case cfFixed: break;
    }
    const uint64_t w = c.Word();
    switch (c.Type) {
      case varEmpty: return Variant();
      case varNull: return Variant::Null();
      case varSmallint: return Variant::FromSmallint(static_cast<int16_t>(w));
      case varInteger: return Variant(static_cast<int32_t>(w));
      case varShortInt: return Variant::FromShortInt(static_cast<int8_t>(w));
      case varByte: return Variant::FromByte(static_cast<uint8_t>(w));
      case varWord: return Variant::FromWord(static_cast<uint16_t>(w));
      case varUInt32: return Variant(static_cast<uint32_t>(w));
      case varInt64: return Variant(static_cast<int64_t>(w));
      case varUInt64: return Variant(static_cast<uint64_t>(w));
      case varBoolean: return Variant(w != 0);
      case varSingle: return Variant::FromSingle(static_cast<float>(c.Double()));
      case varDouble: return Variant(c.Double());
      case varCurrency: return Variant::FromCurrency(TCurrency{static_cast<int64_t>(w)});
      case varDate: return Variant::FromDate(c.Double());
      case varError: return Variant::FromError(static_cast<int32_t>(w));
      default: return Variant();
    }
  }

  // Gives back what the cell refers to; the cell is then unassigned.
  void Release(TCell& c) {
    if (c.How() == cfBlock) Garbage += c.Length();
    if (c.How() == cfBoxed) {
      Boxes[c.Word()].Clear();
      FreeBoxes.push_back(static_cast<uint32_t>(c.Word()));
    }
    std::memset(static_cast<void*>(&c), 0, sizeof c);
  }

  // Room for a text or byte array of n bytes in the cell (inline or in the block).
  char* TextRoom(TCell& c, uint16_t type, size_t n) {
    c.Type = type;
    if (n <= kInlineBytes) {
      c.Form = static_cast<uint8_t>(cfInline | (n << 2));
      return c.Bytes;
    }
    if (n > UINT32_MAX) throw Exception("Data: a value of more than 4 GB cannot be held");
    c.Form = cfBlock;
    c.SetLength(static_cast<uint32_t>(n));
    c.SetWord(Block.size());
    return Block.Room(n);
  }
  void SetText(TCell& c, uint16_t type, std::string_view text) {
    if (c.Type || c.Form) Release(c);
    if (!text.empty()) std::memcpy(TextRoom(c, type, text.size()), text.data(), text.size());
    else TextRoom(c, type, 0);
  }

  void SetBoxed(TCell& c, const Variant& v) {
    if (c.Type || c.Form) Release(c);
    uint32_t box;
    if (!FreeBoxes.empty()) {
      box = FreeBoxes.back();
      Boxes[box] = v;
      FreeBoxes.pop_back();
    } else {
      box = static_cast<uint32_t>(Boxes.size());
      Boxes.push_back(v);
    }
    c.Type = v.Type();
    c.Form = cfBoxed;
    c.SetLength(0);
    c.SetWord(box);
  }

  void Set(TCell& c, const Variant& v) {
    const uint16_t t = v.Type();
    if (v.IsArray()) {
      if (t == kByteArray && v.ArrayLowBound() == 0) return SetText(c, kByteArray, v.ArrayBytes());
      return SetBoxed(c, v);
    }
    if (VarTypeIsStr(t)) return SetText(c, t, v.RawString());
    if (c.Type || c.Form) Release(c);
    switch (t) {
      case varEmpty: return;
      case varNull: return c.Fixed(t, 0);
      case varSmallint:
      case varInteger:
      case varShortInt:
      case varInt64:
      case varError: return c.Fixed(t, static_cast<uint64_t>(v.RawInt()));
      case varByte:
      case varWord:
      case varUInt32:
      case varUInt64: return c.Fixed(t, v.RawUInt());
      case varBoolean: return c.Fixed(t, v.RawBool() ? 1 : 0);
      case varSingle:
      case varDouble:
      case varDate: return c.FixedDouble(t, v.RawDouble());
      case varCurrency: return c.Fixed(t, static_cast<uint64_t>(v.RawCurrency().Scaled));
      default: return SetBoxed(c, v);
    }
  }

  // A copy of another grid's cell (never of this grid's: its block would move under the text).
  void CopyFrom(const TGrid& other, const TCell& from, TCell& to) {
    switch (from.How()) {
      case cfFixed:
        if (to.Type || to.Form) Release(to);
        to = from;
        return;
      case cfInline:
      case cfBlock: return SetText(to, from.Type, other.TextOf(from));  // another grid: its block stays
      case cfBoxed: {
        const Variant v = other.Boxes[from.Word()];
        return SetBoxed(to, v);
      }
    }
  }

  // Lays the block out again once more than half of it is garbage.
  void CompactIfWasteful() {
    if (Garbage < (size_t(1) << 16) || Garbage * 2 < Block.size()) return;
    TByteBlock fresh;
    fresh.Reserve(Block.size() - Garbage);
    for (size_t i = 0; i < Cells.size(); ++i) {
      TCell& c = Cells[i];
      if (c.How() != cfBlock) continue;
      const std::string_view text = TextOf(c);
      const uint64_t offset = fresh.size();
      std::memcpy(fresh.Room(text.size()), text.data(), text.size());
      c.SetWord(offset);
    }
    Block.Swap(fresh);
    Garbage = 0;
  }
};

// ---------------------------------------------------------------------------------------------
// The field look-up: one hashed table over the element names (ASCII letter case ignored), rebuilt
// whenever the field list's change stamp moves. Fields of the same name are chained in column
// order, so the first of a name is the one every search gives.

struct TData::TFieldIndex {
  uint64_t Stamp = std::numeric_limits<uint64_t>::max();
  std::vector<std::string> Keys;  // element names, one per field
  std::vector<int32_t> First;     // the first field with the same key
  std::vector<int32_t> Next;      // the next field with the same key, -1 at the end
  std::vector<int32_t> Slots;     // first field of each key, -1 for a free slot
  size_t Mask = 0;

  void Build(const TStringList& fields) {
    const auto count = static_cast<size_t>(fields.Count());
    Keys.resize(count);
    First.assign(count, -1);
    Next.assign(count, -1);
    size_t size = 8;
    while (size < count * 2) size *= 2;
    Slots.assign(size, -1);
    Mask = size - 1;
    std::vector<int32_t> last(count, -1);  // per first field: the last field of its chain
    for (size_t j = 0; j < count; ++j) {
      Keys[j] = DataElementName(fields.Get(static_cast<int>(j)));
      size_t slot = HashNoCase(Keys[j]) & Mask;
      while (Slots[slot] >= 0 && !SameText(Keys[static_cast<size_t>(Slots[slot])], Keys[j])) slot = (slot + 1) & Mask;
      const auto me = static_cast<int32_t>(j);
      if (Slots[slot] < 0) {
        Slots[slot] = me;
        First[j] = me;
        last[j] = me;
        continue;
      }
      const int32_t first = Slots[slot];
      First[j] = first;
      Next[static_cast<size_t>(last[static_cast<size_t>(first)])] = me;
      last[static_cast<size_t>(first)] = me;
    }
    Stamp = fields.ChangeStamp();
  }

  // The first field whose element name equals the key, or -1.
  int32_t Find(std::string_view key) const {
    size_t slot = HashNoCase(key) & Mask;
    while (Slots[slot] >= 0) {
      if (SameText(Keys[static_cast<size_t>(Slots[slot])], key)) return Slots[slot];
      slot = (slot + 1) & Mask;
    }
    return -1;
  }

  // Children of a record mostly come in column order: the field after the last one found is
  // tried before the table.
  int32_t FindElement(std::string_view name, int32_t expected) const {
    if (expected < static_cast<int32_t>(Keys.size())) {
      const std::string& key = Keys[static_cast<size_t>(expected)];
      if (key.size() == name.size() && (std::memcmp(key.data(), name.data(), name.size()) == 0 || SameText(key, name)))
        return First[static_cast<size_t>(expected)];
    }
    return Find(name);
  }
};

// ---------------------------------------------------------------------------------------------
}  // namespace kestrova
