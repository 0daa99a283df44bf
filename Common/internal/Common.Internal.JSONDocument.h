// Common.Internal.JSONDocument.h - the JSON form's document, private to the form's sources: the
// tree (nodes and texts in one arena), the growing text and its escape checks, element handles,
// and TJSONSerializationContext::TDocument. The document's tree is built in
// Common.Serialization.JSON.cpp, its streaming writer and the text forms are in .JSON.Writer.cpp,
// its pull reading is in .JSON.Reader.cpp; the usual requests of writer and reader stay inline here.
// A member that one of those files alone calls is defined there, inline.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common.Internal.JSONPull.h"
#include "Common.Internal.Text.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.JSON.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// The tree

enum class TJKind : uint8_t { Null, False, True, Number, String, Object, Array };
static_assert(static_cast<int>(TJKind::Array) == static_cast<int>(internal::TJSONPullKind::Array) &&
              static_cast<int>(TJKind::Number) == static_cast<int>(internal::TJSONPullKind::Number));

// 32 bytes: a document holds one per value. A container keeps its children as an array of
// pointers, so that the walk reaches a child by its index at once and nodes never move (element
// handles point at them).
struct TJNode {
  const char* Key;
  union {
    const char* Text;   // number text or decoded string (UTF-8)
    TJNode** Children;  // members or items
  };
  uint32_t KeyLen;
  uint32_t Length;    // of the text, or the number of children
  uint32_t Capacity;  // room of Children
  TJKind Kind;

  std::string_view KeyView() const { return {Key, KeyLen}; }
  std::string_view TextView() const { return {Text, Length}; }
  bool IsContainer() const { return Kind == TJKind::Object || Kind == TJKind::Array; }
  uint32_t Count() const { return IsContainer() ? Length : 0; }
};
static_assert(sizeof(TJNode) == 32);

// Nodes and texts of one document, freed together by Clear.
class TArena {
public:
  ~TArena() { Release(0); }
  void* Alloc(size_t n) {
    n = (n + 7) & ~size_t(7);
    if (fBlocks.empty() || fUsed + n > fBlocks.back().Size) [[unlikely]]
      NewBlock(n);
    void* p = fBlocks.back().Data + fUsed;
    fUsed += n;
    return p;
  }
  const char* Copy(std::string_view s) {
    if (s.empty()) return "";
    char* p = static_cast<char*>(Alloc(s.size()));
    std::memcpy(p, s.data(), s.size());
    return p;
  }
  // What Reset keeps: the first block's size.
  size_t KeptBytes() const { return fBlocks.empty() ? 0 : fBlocks.front().Size; }
  // Keeps the first block for the next document.
  void Reset() {
    Release(1);
    fUsed = 0;
  }

private:
  struct TBlock {
    char* Data;
    size_t Size;
  };
  // The first block comes from the heap and is kept for the next document; further ones double
  // up to a size that is mapped in huge pages, so that a large document is not faulted in 4 KiB
  // at a time.
  static constexpr size_t kFirstBlock = 256 * 1024, kLargestBlock = 8 * 1024 * 1024;
  [[gnu::noinline]] void NewBlock(size_t n) {
    const size_t next = fBlocks.empty() ? kFirstBlock : std::min(fBlocks.back().Size * 2, kLargestBlock);
    const size_t size = std::max(n, next);
    fBlocks.reserve(fBlocks.size() + 1);  // no throw once the block is taken
    fBlocks.push_back({static_cast<char*>(AllocateLargeBlock(size)), size});
    fUsed = 0;
  }
  void Release(size_t keep) {
    while (fBlocks.size() > keep) {
      FreeLargeBlock(fBlocks.back().Data, fBlocks.back().Size);
      fBlocks.pop_back();
    }
  }
  std::vector<TBlock> fBlocks;
  size_t fUsed = 0;
};

inline TJNode* AsNode(TSerializationElement e) { return reinterpret_cast<TJNode*>(e); }
inline TSerializationElement AsElement(TJNode* n) { return reinterpret_cast<TSerializationElement>(n); }

// Adds a child to a container that is written into after it was built (the builder gives each
// container its array once).
inline void Append(TArena& arena, TJNode* parent, TJNode* child) {
  if (parent->Length == parent->Capacity) {
    const uint32_t capacity = std::max<uint32_t>(4, parent->Capacity * 2);
    auto** children = static_cast<TJNode**>(arena.Alloc(sizeof(TJNode*) * capacity));
    if (parent->Length) std::memcpy(children, parent->Children, sizeof(TJNode*) * parent->Length);
    parent->Children = children;
    parent->Capacity = capacity;
  }
  parent->Children[parent->Length++] = child;
}

// Node lengths are 32 bits: the document cap keeps every key and text well below that.
inline void CheckNodeSize(std::string_view text) {
  if (static_cast<int64_t>(text.size()) > kMaxDocumentSize)
    throw EWriteError("Serialization: a JSON value of " + std::to_string(text.size()) +
                      " bytes is larger than the document cap of " + std::to_string(kMaxDocumentSize) + " bytes");
}

inline TJNode* NewNode(TArena& arena, TJKind kind, std::string_view key) {
  CheckNodeSize(key);
  auto* n = static_cast<TJNode*>(arena.Alloc(sizeof(TJNode)));
  n->Key = arena.Copy(key);
  n->Text = "";
  n->KeyLen = static_cast<uint32_t>(key.size());
  n->Length = 0;
  n->Capacity = 0;
  n->Kind = kind;
  if (n->IsContainer()) n->Children = nullptr;
  return n;
}

inline TJNode* TextNode(TArena& arena, std::string_view key, TJKind kind, std::string_view text) {
  CheckNodeSize(text);
  TJNode* n = NewNode(arena, kind, key);
  n->Text = arena.Copy(text);
  n->Length = static_cast<uint32_t>(text.size());
  return n;
}

// The child at a zero-based index; null when there is none.
inline TJNode* ChildAt(const TJNode* parent, int32_t index) {
  if (index < 0 || static_cast<uint32_t>(index) >= parent->Count()) return nullptr;
  return parent->Children[index];
}

inline TJNode* FindMember(const TJNode* parent, std::string_view key) {
  if (parent->Kind != TJKind::Object) return nullptr;
  for (uint32_t i = 0; i < parent->Length; ++i)
    if (parent->Children[i]->KeyView() == key) return parent->Children[i];
  return nullptr;
}

// Our own check of the encoding of the whole text from start, before the tree parser reads any of
// it: RapidJSON's checks every character, ours skips ASCII runs.
inline void CheckJSONUtf8(std::string_view text, size_t start) {
  if (size_t bad = internal::FindInvalidUtf8(text.substr(start)); bad != std::string_view::npos)
    internal::FailJSONUtf8(start + bad);
}

// The text of a value: the string itself, or the number as written.
inline std::string_view TextOf(const TJNode* n) {
  switch (n->Kind) {
    case TJKind::String:
    case TJKind::Number: return n->TextView();
    case TJKind::True: return "true";
    case TJKind::False: return "false";
    default: return {};
  }
}

// ---------------------------------------------------------------------------------------------
// Text

// A growing text: appended to through a raw cursor. Its room grows by realloc, which moves a large
// block by remapping its pages rather than copying and faulting in a new one.
class TBuffer {
public:
  TBuffer() = default;
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;
  ~TBuffer() { std::free(fData); }
  size_t size() const { return fLen; }
  std::string_view View() const { return {fData, fLen}; }
  char* Room(size_t n) {
    if (fCap - fLen < n) Grow(n);
    char* p = fData + fLen;
    fLen += n;
    return p;
  }
  // The end of the text with room for n bytes after it, for a writer that ends with SetEnd.
  char* Reserve(size_t n) {
    if (fCap - fLen < n) Grow(n);
    return fData + fLen;
  }
  // Ends the text at p, a cursor into the room Reserve gave.
  void SetEnd(const char* p) { fLen = static_cast<size_t>(p - fData); }
  void append(const char* p, size_t n) {
    if (n) std::memcpy(Room(n), p, n);
  }
  void append(size_t n, char c) {
    if (n) std::memset(Room(n), c, n);
  }
  TBuffer& operator+=(char c) {
    *Room(1) = c;
    return *this;
  }
  TBuffer& operator+=(std::string_view s) {
    append(s.data(), s.size());
    return *this;
  }
  void Truncate(size_t n) { fLen = std::min(n, fLen); }
  // Keeps the room for the next document unless it grew large.
  void Clear() {
    fLen = 0;
    if (fCap > kKeep) {
      std::free(fData);
      fData = nullptr;
      fCap = 0;
    }
  }
  std::string Take() {
    std::string text(fData ? fData : "", fLen);
    Clear();
    return text;
  }

private:
  static constexpr size_t kKeep = size_t(1) << 20;
  [[gnu::noinline]] void Grow(size_t n) {
    const size_t cap = std::max(fCap * 2, fLen + n + 256);
    auto* data = static_cast<char*>(std::realloc(fData, cap));
    if (!data) throw std::bad_alloc();
    fData = data;
    fCap = cap;
  }
  char* fData = nullptr;
  size_t fLen = 0;
  size_t fCap = 0;
};

// True when one of the 16 bytes may need an escape in compact text: a signed comparison finds
// the control characters and the bytes above ASCII at once.
inline bool MayNeedEscape(__m128i v) {
  const __m128i below = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return _mm_movemask_epi8(_mm_or_si128(below, _mm_or_si128(quote, backslash))) != 0;
}

// Copies the n bytes at s to d when none needs an escape in compact text; false when one may (d
// is then partly written). Texts of 16 bytes and more go 16 bytes at a time, shorter ones in two
// overlapping pieces, so that nothing is read or written past either end.
[[gnu::always_inline]] inline bool CopyPlain(char* d, const char* s, size_t n) {
  if (n >= 16) {
    size_t i = 0;
    for (; i + 16 < n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      if (MayNeedEscape(v)) return false;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), v);
    }
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
    if (MayNeedEscape(v)) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), v);
    return true;
  }
  if (n >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, s, 8);
    std::memcpy(&tail, s + n - 8, 8);
    if (MayNeedEscape(_mm_set_epi64x(static_cast<int64_t>(tail), static_cast<int64_t>(head)))) return false;
    std::memcpy(d, &head, 8);
    std::memcpy(d + n - 8, &tail, 8);
    return true;
  }
  if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, s, 4);
    std::memcpy(&tail, s + n - 4, 4);
    if (MayNeedEscape(_mm_set_epi32(0x20202020, 0x20202020, static_cast<int>(tail), static_cast<int>(head)))) return false;
    std::memcpy(d, &head, 4);
    std::memcpy(d + n - 4, &tail, 4);
    return true;
  }
  if (n == 0) return true;
  // One to three bytes: the first, the middle and the last are all of them.
  const char first = s[0], middle = s[n / 2], last = s[n - 1];
  if (MayNeedEscape(_mm_setr_epi8(first, middle, last, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ')))
    return false;
  d[0] = first;
  d[n / 2] = middle;
  d[n - 1] = last;
  return true;
}

// The same for the 16 bytes at p.
inline bool MayNeedEscapeAt(const char* p) { return MayNeedEscape(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }

// Of the layout of both text forms (written in Common.Serialization.JSON.Writer.cpp): a closing
// bracket, and a tree written whole.
void AppendClose(TBuffer& out, bool object, bool pretty, size_t indent);
void AppendTree(TBuffer& out, const TJNode* n, bool pretty, size_t indent);

// ---------------------------------------------------------------------------------------------
// Element handles: a node of the tree (a pointer, 8-aligned), or, for elements written while the
// document streamed, a tagged number: the container's frame, or the value's place in document
// order. Both stay valid when the tree is built.
constexpr uintptr_t kTagMask = 7, kFrameTag = 1, kSeqTag = 2;
inline TSerializationElement Tagged(uint32_t n, uintptr_t tag) {
  return reinterpret_cast<TSerializationElement>((static_cast<uintptr_t>(n) << 3) | tag);
}
inline uintptr_t TagOf(TSerializationElement e) { return reinterpret_cast<uintptr_t>(e) & kTagMask; }
inline uint32_t NumberOf(TSerializationElement e) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(e) >> 3); }

[[noreturn]] inline void UnknownElement() { throw EArgumentException("Serialization: the JSON element handle belongs to no element of the document"); }

// ---------------------------------------------------------------------------------------------
// The document

struct TJSONSerializationContext::TDocument {
  explicit TDocument(bool pretty) : Pretty(pretty) { NewRoot(); }

  const bool Pretty;

  // ---- streaming: the text of what was written, the containers still open ----------------------
  struct TFrame {
    uint32_t Seq;    // its place in document order
    uint32_t Count;  // members or items written into it
    TJKind Kind;
    bool Open;
    TJNode* Node;  // once the tree is built
  };
  // An open container and the container last opened in it, while that one is still its last
  // member: what DeleteBlock may take back (the walk deletes only containers it has just
  // written; any other delete builds the tree).
  struct TOpen {
    uint32_t Frame;
    uint32_t LastCount = 0;   // the members of this container just after it
    uint32_t LastSeq = 0;     // its place
    uint32_t LastFrames = 0;  // the frames there were before it
    size_t LastStart = std::string_view::npos;  // where its text begins (its comma included); npos: none
    size_t LastKey = 0;       // its quoted key in the text
    size_t LastKeyLen = 0;
  };
  bool Streaming = true;
  TBuffer Out;
  std::vector<TFrame> Frames;  // 0 is the root
  std::vector<TOpen> Stack;    // the open containers, the root first
  uint32_t Seq = 0;            // values written so far

  // The innermost open container while compact text streams, for the fast path of a scalar
  // written into it (the usual case): the handle that names it (nullptr for the root) or, in
  // pretty text and once the tree is built, a handle no element has.
  TSerializationElement FastParent = nullptr;
  uint32_t FastFrame = 0;
  bool FastObject = true;

  // ---- the tree -----------------------------------------------------------------------------
  TArena Arena;
  TJNode* Root = nullptr;
  std::vector<TJNode*> SeqNodes;  // the nodes of streamed values, by their place
  size_t TextBytes = 0;           // what the written text will need, roughly

  // An empty document that streams.
  void NewRoot();
  // An empty tree (reading).
  void NewTree();
  void ResetTree();

  // ---- streaming ----------------------------------------------------------------------------

  static TSerializationElement NoElement() { return reinterpret_cast<TSerializationElement>(kTagMask); }
  // Keys and values up to this size may take the fast paths (room is reserved for them at once).
  static constexpr size_t kFastLimit = size_t(1) << 20;

  // Follows the innermost open container.
  void SetFastParent() {
    if (!Streaming || Pretty || Stack.empty()) {
      FastParent = NoElement();
      return;
    }
    FastFrame = Stack.back().Frame;
    FastParent = FastFrame == 0 ? nullptr : Tagged(FastFrame, kFrameTag);
    FastObject = Frames[FastFrame].Kind == TJKind::Object;
  }

  // The fast path: the cursor past the separator and the key of a new member of the innermost
  // container, with room for value bytes after it; nullptr when the general path must write it
  // (another parent, pretty text, the tree, a key that needs an escape, a very long value).
  [[gnu::always_inline]] char* BeginFast(TSerializationElement parent, std::string_view key, size_t value) {
    if (parent != FastParent || key.size() > kFastLimit || value > kFastLimit) return nullptr;
    char* p = Out.Reserve(key.size() + value + 4);
    *p = ',';
    p += Frames[FastFrame].Count != 0;
    if (!FastObject) return p;
    *p++ = '"';
    if (!CopyPlain(p, key.data(), key.size())) return nullptr;
    p += key.size();
    p[0] = '"';
    p[1] = ':';
    return p + 2;
  }
  // Ends the member BeginFast began at p; its handle.
  [[gnu::always_inline]] TSerializationElement EndFast(const char* p) {
    Out.SetEnd(p);
    ++Frames[FastFrame].Count;
    return Tagged(Seq++, kSeqTag);
  }
  // A string member begun at p: copied at once when it needs no escape.
  TSerializationElement EndFastString(char* p, std::string_view text);

  // The stack position of the open container the handle names, after closing those opened
  // inside it; npos when it names none (a closed container, a value, a node).
  size_t OpenParent(TSerializationElement parent);

  void CloseTop();

  // Starts a member (or an item) of the container at stack position d, up to its value; where
  // its key is in the text.
  std::pair<size_t, size_t> BeginMember(size_t d, std::string_view key);

  TSerializationElement OpenContainer(size_t d, std::string_view key, TJKind kind);

  // Writes a value through emit; a failure takes back everything the value began.
  template <class Emit>
  TSerializationElement PutValue(size_t d, std::string_view key, Emit&& emit);

  // True when the member last written into the open container has that key.
  bool LastKeyIs(const TOpen& o, std::string_view key);

  // The tree of what was written so far, with the open containers closed; the handles given out
  // keep their elements.
  void ToTree();

  // ---- the tree -----------------------------------------------------------------------------

  // A text to be parsed in place, in the arena: the nodes point into it.
  char* CopyText(std::string_view text);

  TJNode* Node(TSerializationElement e);
  // The node of a handle for reading: the tree is built first if the document still streams, or
  // is still pulled.
  TJNode* Parent(TSerializationElement e);
  TJNode* AddMember(TSerializationElement parent, std::string_view key, TJKind kind);
  TJNode* AddText(TSerializationElement parent, std::string_view key, TJKind kind, std::string_view text);
  // A value given as JSON text that parses (its own, or one read already: checked), as nodes
  // under the key.
  TJNode* ParseValueText(std::string_view key, std::string_view value, bool checked = false);
  // A value given as its own JSON text, parsed into nodes and added under the key.
  TJNode* AddParsed(TSerializationElement parent, std::string_view key, std::string_view value);

  // ---- writing in either mode ---------------------------------------------------------------

  // A value of a fixed kind: null, a literal, a number text or a string.
  TSerializationElement Put(TSerializationElement parent, std::string_view key, TJKind kind, std::string_view text);

  TSerializationElement PutVariant(TSerializationElement parent, std::string_view key, const Variant& v, bool simple);

  TSerializationElement Open(TSerializationElement parent, std::string_view key, TJKind kind);

  void Delete(TSerializationElement parent, std::string_view key);

  bool IsEmpty(TSerializationElement element);

  // ---- the tree of a text -------------------------------------------------------------------

  // Parses the text from its first value (at start) into an empty tree, a top array under the
  // list key when wrap; records the nodes in document order when asked. Bad text raises
  // EMalformedInput naming the byte, and leaves the document empty.
  void ParseTree(std::string_view text, size_t start, bool wrap, const std::string& listKey,
                 std::vector<TJNode*>* record);

  // A tree whose top holds, under the list key, the items of an array of another document's tree
  // (not copied: that document must stay as it is while this one is read).
  void BorrowList(const TJNode* array, const std::string& listKey) {
    NewTree();
    TJNode* list = NewNode(Arena, TJKind::Array, listKey);
    list->Children = array->Children;
    list->Length = array->Length;
    list->Capacity = array->Length;
    Append(Arena, Root, list);
  }

  // ---- reading as the walk goes -------------------------------------------------------------
  // Each frame is a container being read, with its child at hand; the walk's handles are the
  // values' places in document order (the top object has none), so that they name the same
  // elements once the tree is built after all, for a request out of order.

  enum class TPullState : uint8_t { Unread, Entered, Done };  // of a container at hand
  struct TPullChild {
    uint32_t Seq = 0;
    std::string_view Key;
    internal::TJSONPullValue Value;
    TPullState State = TPullState::Unread;
    TJNode* Tree = nullptr;  // the container as a tree, once a variant asked for it whole
  };
  struct TPullFrame {
    uint32_t Seq = 0;        // the container's place (not used for the top)
    int32_t Index = -1;      // of the child at hand; -1 before the first
    uint32_t KeysFirst = 0;  // the keys of its members so far, in PullKeys
    bool Object = true;
    bool Virtual = false;  // the top around a bare list: no brackets of its own
    bool Ended = false;    // the top only: its last child is behind (inner frames are dropped at their end)
    TPullChild Child;
  };
  enum class TPull : uint8_t { Found, None, Tree };

  std::unique_ptr<internal::TJSONPullParser> Pull;  // set while the document is pulled
  std::vector<TPullFrame> PullFrames;                // the top first
  std::vector<std::string_view> PullKeys;
  uint32_t PullSeq = 0;     // values met so far
  std::string PullOwned;    // the text of a stream that is no memory stream
  std::string_view PullText;  // the whole text (a NUL character follows it)
  size_t PullStart = 0;       // where its first value begins
  std::string PullListKey;
  bool PullWrap = false;
  TJNode PullNode{};  // the value at hand, as a node for the conversions

  void ResetPull();

  // Starts pulling the text from its first value at start: the caller's text, which must stay as
  // it is meanwhile, or the one handed over in owned.
  void BeginPull(std::string_view text, size_t start, bool wrap, std::string listKey, std::string* owned);

  // The document as a tree from here on, for what the pull cannot serve; the handles given out
  // keep their elements.
  void LeavePull();

  // Where a handle is: frame k itself (child false), or the child at hand in frame k.
  bool PullLocate(TSerializationElement e, size_t& k, bool& child) const;

  // Reads the next member or item of the innermost frame k as its child at hand; false at its end
  // (a frame other than the top is then dropped).
  bool PullNext(size_t k) { return PullNextInline(k); }
  // PullNext where the walk asks for the next member or item, without a call of its own.
  [[gnu::always_inline]] bool PullNextInline(size_t k) {
    TPullFrame& f = PullFrames[k];
    if (f.Ended) return false;
    TPullChild& c = f.Child;
    if (f.Index >= 0 && c.Value.IsContainer() && c.State == TPullState::Unread) Pull->Skip(c.Value, PullSeq);
    std::string_view key;
    bool more;
    if (f.Virtual) {
      more = f.Index < 0;
      if (more) {
        key = PullListKey;
        Pull->Value(c.Value);
      }
    } else {
      more = Pull->Member(f.Object, f.Index < 0, key, c.Value);
    }
    if (!more) {
      if (k == 0) {
        f.Ended = true;
      } else {
        PullKeys.resize(f.KeysFirst);
        PullFrames.pop_back();
        PullFrames[k - 1].Child.State = TPullState::Done;
      }
      return false;
    }
    // Kept from the registers: a copy loaded whole from where it was just stored waits for the store.
    c.Key = key;
    if (f.Object) PullKeys.push_back(key);
    c.Seq = PullSeq++;
    c.State = TPullState::Unread;
    c.Tree = nullptr;
    ++f.Index;
    return true;
  }

  // Opens the unread container at hand in the innermost frame k as a new frame at its first
  // child; false when it is empty.
  bool PullEnter(size_t k);

  // Reads the frames opened inside frame k to their ends.
  void PullCloseAbove(size_t k);

  // Moves to the parent's child at index; at is the frame that has it at hand.
  [[gnu::always_inline]] TPull PullChildAt(TSerializationElement parent, int32_t index, size_t& at) {
    // The usual request: the child at hand in the innermost frame, or the one after it.
    const size_t top = PullFrames.size() - 1;
    const TPullFrame& t = PullFrames[top];
    if (parent == FrameHandle(top, t) && index >= t.Index) {
      at = top;
      if (index == t.Index) return TPull::Found;
      if (index == t.Index + 1) return PullNextInline(top) ? TPull::Found : TPull::None;
    }
    // The first member or item of the container at hand (an object of a list, say).
    if (index == 0 && t.Index >= 0 && parent == Tagged(t.Child.Seq, kSeqTag) && t.Child.Value.IsContainer() &&
        t.Child.State == TPullState::Unread) {
      if (!PullEnter(top)) return TPull::None;
      at = top + 1;
      return TPull::Found;
    }
    return PullChildAtOtherwise(parent, index, at);
  }
  [[gnu::noinline]] TPull PullChildAtOtherwise(TSerializationElement parent, int32_t index, size_t& at);

  // The child at hand in frame k as a node for the conversions: a plain value as it was read; a
  // container as an empty one, or whole (read to its end as a tree); nullptr when it was read
  // already and only the tree has it now.
  TJNode* PullValueNode(size_t k, bool whole);
  // A plain value at hand as a node: only what the conversions look at.
  [[gnu::always_inline]] TJNode* PlainNode(const TPullChild& c) {
    TJNode& n = PullNode;
    n.Kind = static_cast<TJKind>(c.Value.Kind);
    n.Text = c.Value.Text.data();
    n.Length = static_cast<uint32_t>(c.Value.Text.size());
    return &n;
  }
  // The handle of frame f at depth k (the top has none).
  [[gnu::always_inline]] static TSerializationElement FrameHandle(size_t k, const TPullFrame& f) {
    return k ? Tagged(f.Seq, kSeqTag) : nullptr;
  }

  // The parent's child at index for a conversion (whole: containers as trees): its handle, and
  // its node in node; null when there is none.
  [[gnu::always_inline]] TSerializationElement ChildValue(TSerializationElement parent, int32_t index, bool whole,
                                                          TJNode*& node) {
    if (const TPullChild* c = PlainAtHand(parent, index)) {
      node = PlainNode(*c);
      return Tagged(c->Seq, kSeqTag);
    }
    return ChildValueOtherwise(parent, index, whole, node);
  }
  // The usual request of a conversion: the plain value at hand in the innermost frame, just
  // described; nullptr for any other.
  [[gnu::always_inline]] const TPullChild* PlainAtHand(TSerializationElement parent, int32_t index) const {
    if (!Pull) return nullptr;
    const size_t top = PullFrames.size() - 1;
    const TPullFrame& t = PullFrames[top];
    if (index == t.Index && parent == FrameHandle(top, t) && !t.Child.Value.IsContainer()) return &t.Child;
    return nullptr;
  }
  // A plain number at hand of that shape, summed by the parser already; nullptr for any other
  // value or request.
  [[gnu::always_inline]] const TPullChild* NumberAtHand(TSerializationElement parent, int32_t index,
                                                        internal::TJSONPullValue::TShape shape) const {
    const TPullChild* c = PlainAtHand(parent, index);
    return c && c->Value.Kind == internal::TJSONPullKind::Number && c->Value.Shape == shape ? c : nullptr;
  }
  const TPullChild* IntegerAtHand(TSerializationElement parent, int32_t index) const {
    return NumberAtHand(parent, index, internal::TJSONPullValue::TShape::Integer);
  }
  [[gnu::noinline]] TSerializationElement ChildValueOtherwise(TSerializationElement parent, int32_t index, bool whole,
                                                              TJNode*& node);

  // Reads what the walk left, to the end of the text.
  void PullFinish();

  // The whole text: the open containers are closed (the document is complete).
  std::string_view Finish();
};

}  // namespace kestrova
