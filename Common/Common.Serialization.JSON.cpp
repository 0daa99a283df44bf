// Common.Serialization.JSON.cpp - the JSON form: its document and tree. Writing streams: each
// element operation appends its text at once, and containers are closed as soon as the walk writes
// beside them. Only an operation that needs to reach back (a write into a container that is closed
// already, a delete of anything but the member just written, a read) turns what was written into
// the in-memory tree (nodes and texts in one arena, members in written order), which then carries
// on. Reading parses with RapidJSON's SAX reader in place into that tree, keeping member order,
// duplicate keys and the number texts; values stay in the parsed text until the walk takes the ones
// it keeps. A read for TReader's walk builds no tree: members and items are pulled from the text as
// the walk asks for them in document order, and only a request out of that order builds the tree
// after all. The streaming writer and the text forms are in .JSON.Writer.cpp, the pull reading in
// .JSON.Reader.cpp over the parser of .JSON.Pull.cpp; the document they share is defined in
// internal/Common.Internal.JSONDocument.h.
#include "Common.Serialization.JSON.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Common.Internal.JSONDocument.h"
#include "Common.Internal.JSONPull.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

namespace {

// ---------------------------------------------------------------------------------------------
// Text parsed into the tree

// Builds the tree from RapidJSON's events. The top-level value must be of the top node's kind and
// becomes that node (the root object, or the holder array of a fragment); a top-level array (a
// bare list) may instead become the top node's member under the list key. Nodes may be recorded
// in document order, the top node left out (a bare list's array is recorded).
class TTreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TTreeBuilder> {
public:
  TTreeBuilder(TArena& arena, TJNode* top, std::string_view listKey, bool wrapArray, size_t maxDepth,
               std::vector<TJNode*>* record = nullptr)
      : fArena(arena), fTop(top), fListKey(listKey), fWrapArray(wrapArray), fMaxDepth(maxDepth), fRecord(record) {}

  bool Null() { return Add(TJKind::Null) != nullptr; }
  bool Bool(bool b) { return Add(b ? TJKind::True : TJKind::False) != nullptr; }
  // Texts parsed in place stay in the document's source buffer; only copied ones go to the arena.
  bool RawNumber(const char* s, rapidjson::SizeType len, bool copy) { return AddText(TJKind::Number, s, len, copy); }
  bool String(const char* s, rapidjson::SizeType len, bool copy) { return AddText(TJKind::String, s, len, copy); }
  bool Key(const char* s, rapidjson::SizeType len, bool copy) {
    fKey = copy ? fArena.Copy({s, len}) : s;
    fKeyLen = len;
    return true;
  }
  bool StartObject() { return Open(TJKind::Object); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(TJKind::Array); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool TooDeep() const { return fTooDeep; }
  bool NotAnObject() const { return fNotAnObject; }

private:
  TJNode* Add(TJKind kind) {
    if (fStack.empty()) {
      if (!fStarted && kind == fTop->Kind) {
        fStarted = true;
        return fTop;
      }
      if (kind == TJKind::Array && fWrapArray && !fStarted) {
        fStarted = true;
        TJNode* n = NewNode(fArena, kind, fListKey);
        Append(fArena, fTop, n);
        if (fRecord) fRecord->push_back(n);
        return n;
      }
      fNotAnObject = true;
      return nullptr;
    }
    TJNode* n = static_cast<TJNode*>(fArena.Alloc(sizeof(TJNode)));
    n->Key = fStack.back().Node->Kind == TJKind::Object ? fKey : "";
    n->Text = "";
    n->KeyLen = fStack.back().Node->Kind == TJKind::Object ? fKeyLen : 0;
    n->Length = 0;
    n->Capacity = 0;
    n->Kind = kind;
    fPending.push_back(n);
    if (fRecord) fRecord->push_back(n);
    return n;
  }
  bool AddText(TJKind kind, const char* s, rapidjson::SizeType len, bool copy) {
    TJNode* n = Add(kind);
    if (!n) return false;
    n->Text = copy ? fArena.Copy({s, len}) : s;
    n->Length = len;
    return true;
  }
  bool Open(TJKind kind) {
    if (fStack.size() >= fMaxDepth) {
      fTooDeep = true;
      return false;
    }
    TJNode* n = Add(kind);
    if (!n) return false;
    fStack.push_back(TLevel{n, fPending.size()});
    return true;
  }
  // The children gathered since the container opened become its array.
  bool Close() {
    const TLevel level = fStack.back();
    fStack.pop_back();
    const size_t count = fPending.size() - level.First;
    TJNode* n = level.Node;
    n->Children = nullptr;
    n->Length = n->Capacity = static_cast<uint32_t>(count);
    if (count) {
      n->Children = static_cast<TJNode**>(fArena.Alloc(sizeof(TJNode*) * count));
      std::memcpy(n->Children, fPending.data() + level.First, sizeof(TJNode*) * count);
    }
    fPending.resize(level.First);
    return true;
  }

  TArena& fArena;
  TJNode* fTop;
  std::string_view fListKey;
  bool fWrapArray;
  size_t fMaxDepth;
  std::vector<TJNode*>* fRecord;
  struct TLevel {
    TJNode* Node;
    size_t First;  // its first child in fPending
  };
  std::vector<TLevel> fStack;
  std::vector<TJNode*> fPending;  // children of the open containers, in order
  const char* fKey = "";
  uint32_t fKeyLen = 0;
  bool fStarted = false;
  bool fTooDeep = false;
  bool fNotAnObject = false;
};

// Text the writer made itself, parsed into nodes (no depth cap: it holds what the walk wrote; the
// iterative parser does not recurse). Raises when the text does not parse, which would be a
// fault of the writer. A value read already (its depth checked) goes through the recursive
// parser, whose stack starts without a null pointer.
void ParseOwnText(char* text, TArena& arena, TJNode* top, std::vector<TJNode*>* record, bool checked = false) {
  TTreeBuilder builder(arena, top, {}, false, SIZE_MAX, record);
  rapidjson::InsituStringStream input(text);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
  const bool parsed = checked ? !reader.Parse<kFlags>(input, builder).IsError()
                              : !reader.Parse<kFlags | rapidjson::kParseIterativeFlag>(input, builder).IsError();
  if (!parsed)
    throw Exception("Serialization: the JSON text written so far does not parse again (at byte " +
                    std::to_string(reader.GetErrorOffset()) + ")");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The document: its tree

void TJSONSerializationContext::TDocument::NewRoot() {
  ResetPull();
  Streaming = true;
  Out.Clear();
  Out += '{';
  Frames.assign(1, TFrame{0, 0, TJKind::Object, true, nullptr});
  Stack.assign(1, TOpen{0});
  Seq = 0;
  ResetTree();
  SetFastParent();
}

void TJSONSerializationContext::TDocument::NewTree() {
  ResetPull();
  Streaming = false;
  Out.Clear();
  Frames.clear();
  Stack.clear();
  Seq = 0;
  ResetTree();
  SetFastParent();
}

inline void TJSONSerializationContext::TDocument::ResetTree() {
  Arena.Reset();
  SeqNodes.clear();
  TextBytes = 0;
  Root = NewNode(Arena, TJKind::Object, {});
}

void TJSONSerializationContext::TDocument::ToTree() {
  if (!Streaming) return;
  TBuffer closed;
  closed += Out.View();
  for (size_t d = Stack.size(); d-- > 0;)
    AppendClose(closed, Frames[Stack[d].Frame].Kind == TJKind::Object, Pretty, d * 4);
  const size_t bytes = closed.size();
  ResetTree();
  std::vector<TJNode*> nodes;
  nodes.reserve(Seq);
  ParseOwnText(CopyText(closed.View()), Arena, Root, &nodes);
  if (nodes.size() != Seq) throw Exception("Serialization: the JSON text written so far holds other values than were written");
  for (TFrame& f : Frames) f.Node = &f == &Frames[0] ? Root : nodes[f.Seq];
  SeqNodes = std::move(nodes);
  TextBytes = bytes;
  Streaming = false;
  Out.Clear();
  Stack.clear();
  SetFastParent();
}

inline char* TJSONSerializationContext::TDocument::CopyText(std::string_view text) {
  char* copy = static_cast<char*>(Arena.Alloc(text.size() + 1));
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

TJNode* TJSONSerializationContext::TDocument::Node(TSerializationElement e) {
  if (!e) return Root;
  switch (TagOf(e)) {
    case 0: return AsNode(e);
    case kFrameTag:
      if (NumberOf(e) >= Frames.size() || !Frames[NumberOf(e)].Node) UnknownElement();
      return Frames[NumberOf(e)].Node;
    case kSeqTag:
      if (NumberOf(e) >= SeqNodes.size()) UnknownElement();
      return SeqNodes[NumberOf(e)];
    default: UnknownElement();
  }
}

TJNode* TJSONSerializationContext::TDocument::Parent(TSerializationElement e) {
  if (Pull) LeavePull();
  if (Streaming) ToTree();
  return Node(e);
}

TJNode* TJSONSerializationContext::TDocument::AddMember(TSerializationElement parent, std::string_view key,
                                                        TJKind kind) {
  TextBytes += key.size() + 8;
  TJNode* n = NewNode(Arena, kind, key);
  Append(Arena, Node(parent), n);
  return n;
}

TJNode* TJSONSerializationContext::TDocument::AddText(TSerializationElement parent, std::string_view key, TJKind kind,
                                                      std::string_view text) {
  TextBytes += key.size() + text.size() + 8;
  TJNode* n = TextNode(Arena, key, kind, text);
  Append(Arena, Node(parent), n);
  return n;
}

TJNode* TJSONSerializationContext::TDocument::ParseValueText(std::string_view key, std::string_view value,
                                                             bool checked) {
  CheckNodeSize(key);
  char* text = static_cast<char*>(Arena.Alloc(value.size() + 3));
  text[0] = '[';
  std::memcpy(text + 1, value.data(), value.size());
  text[value.size() + 1] = ']';
  text[value.size() + 2] = '\0';
  TJNode* holder = NewNode(Arena, TJKind::Array, {});
  ParseOwnText(text, Arena, holder, nullptr, checked);
  TJNode* n = holder->Children[0];
  n->Key = Arena.Copy(key);
  n->KeyLen = static_cast<uint32_t>(key.size());
  return n;
}

TJNode* TJSONSerializationContext::TDocument::AddParsed(TSerializationElement parent, std::string_view key,
                                                        std::string_view value) {
  TextBytes += key.size() + value.size() + 8;
  TJNode* n = ParseValueText(key, value);
  Append(Arena, Node(parent), n);
  return n;
}

bool TJSONSerializationContext::TDocument::IsEmpty(TSerializationElement element) {
  if (Pull) LeavePull();
  if (Streaming) {
    if (!element) return Frames[0].Count == 0;
    if (TagOf(element) == kFrameTag) {
      if (NumberOf(element) >= Frames.size()) UnknownElement();
      return Frames[NumberOf(element)].Count == 0;
    }
    ToTree();
  }
  TJNode* n = Node(element);
  return n->Count() == 0;
}

void TJSONSerializationContext::TDocument::ParseTree(std::string_view text, size_t start, bool wrap,
                                                     const std::string& listKey, std::vector<TJNode*>* record) {
  char* source = CopyText(text.substr(start));
  TTreeBuilder builder(Arena, Root, listKey, wrap, static_cast<size_t>(kJSONMaxDepth), record);
  rapidjson::InsituStringStream input(source);
  rapidjson::Reader reader;
  // Depth is capped by the builder before the parser recurses further.
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult result = reader.Parse<kFlags>(input, builder);
  // The parser takes a NUL character for the end of the text: one that stops it early, after the
  // document or inside it, is an error (found here rather than by a scan of the whole text).
  const size_t offset = start + (result ? input.Tell() : result.Offset());
  const bool nul = offset < text.size() && text[offset] == '\0';
  if (result && !nul) return;
  std::string what;
  if (nul) what = "a NUL character in the text";
  else if (builder.TooDeep()) what = internal::JSONTooDeepText(kJSONMaxDepth);
  else if (builder.NotAnObject()) what = std::string(internal::kJSONNotAnObjectText);
  else what = rapidjson::GetParseError_En(result.Code());
  NewRoot();  // nothing of a broken text stays behind
  throw EMalformedInput("Serialization: Malformed JSON at byte " + std::to_string(offset) + ": " + what,
                        static_cast<int64_t>(offset));
}

// ---------------------------------------------------------------------------------------------
// The context

namespace {

// A context that outlives its thread's cache (one of a static object, at the thread's exit) keeps
// and frees its own.
thread_local bool gDocumentsGone = false;

// The documents that contexts of this thread gave back, two of each kind (compact, pretty): a
// request's reader (and the reader of a list nested in it) and its answer's writer each take one
// rather than make one, with its first arena block and its containers' room, and give it back for
// the next. A document that grew
// large goes instead, so that a thread keeps no more than a small document's memory.
struct TDocumentCache {
  static constexpr int kKept = 2;
  std::unique_ptr<TJSONSerializationContext::TDocument> Kept[2][kKept];
  ~TDocumentCache() { gDocumentsGone = true; }
};
thread_local TDocumentCache gDocuments;

constexpr size_t kKeptEntries = 1024;
constexpr size_t kFirstArenaBlock = 256 * 1024;

bool Small(const TJSONSerializationContext::TDocument& d) {
  return d.Arena.KeptBytes() <= kFirstArenaBlock && d.SeqNodes.capacity() <= kKeptEntries && d.Frames.capacity() <= kKeptEntries &&
         d.Stack.capacity() <= kKeptEntries && d.PullFrames.capacity() <= kKeptEntries &&
         d.PullKeys.capacity() <= kKeptEntries && d.PullOwned.capacity() <= kKeptEntries &&
         d.PullListKey.capacity() <= kKeptEntries;
}

std::unique_ptr<TJSONSerializationContext::TDocument> TakeDocument(bool pretty) {
  if (!gDocumentsGone)
    for (std::unique_ptr<TJSONSerializationContext::TDocument>& kept : gDocuments.Kept[pretty])
      if (kept) return std::move(kept);
  return std::make_unique<TJSONSerializationContext::TDocument>(pretty);
}

}  // namespace

TJSONSerializationContext::TJSONSerializationContext(TSerializationOptions options)
    : TSerializationContext(options), fDoc(TakeDocument((options & soPrettyJSON) != 0)) {}

TJSONSerializationContext::~TJSONSerializationContext() {
  if (!fDoc || gDocumentsGone) return;
  try {
    // Empty again, as a new one is: what the next context finds.
    fDoc->NewRoot();
  } catch (...) {
    return;
  }
  if (!Small(*fDoc)) return;
  for (std::unique_ptr<TDocument>& slot : gDocuments.Kept[fDoc->Pretty])
    if (!slot) {
      slot = std::move(fDoc);
      return;
    }
}

const TSerializationContextClass& TJSONSerializationContext::Class() {
  static const TSerializationContextClass cls = ContextClassOf<TJSONSerializationContext>("TJSONSerializationContext");
  return cls;
}

namespace {
[[maybe_unused]] const bool kJSONRegistered = [] {
  TSerializationContext::RegisterClass(soJSON, TJSONSerializationContext::Class());
  return true;
}();
}  // namespace

void TJSONSerializationContext::Prepare(TStream&, TObject*) {}

void TJSONSerializationContext::Clear() { fDoc->NewRoot(); }

}  // namespace kestrova
