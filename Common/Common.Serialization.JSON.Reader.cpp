// Common.Serialization.JSON.Reader.cpp - the JSON form's reading: the document's pull reading, which
// serves TReader's walk member by member in document order without a tree (and builds the tree
// after all for a request out of that order), the context's read operations over either, and the
// conversion of values and variants read.
#include "Common.Serialization.JSON.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Common.Internal.JSON.h"
#include "Common.Internal.JSONDocument.h"
#include "Common.Internal.JSONPull.h"
#include "Common.Internal.Text.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.Walk.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// The document: reading as the walk goes

void TJSONSerializationContext::TDocument::ResetPull() {
  // PullText may view PullOwned, so the two are dropped together; a view left behind would point
  // at freed or reused characters.
  Pull.reset();
  PullFrames.clear();
  PullKeys.clear();
  PullSeq = 0;
  PullOwned.clear();
  PullText = {};
}

// Starts a pull over the text from start on. With owned given, the document takes over the string;
// without it PullText only views the caller's characters, which must then stay unchanged until the
// pull ends.
inline void TJSONSerializationContext::TDocument::BeginPull(std::string_view text, size_t start, bool wrap,
                                                            std::string listKey, std::string* owned) {
  NewTree();
  // Moving a short string moves its characters to another address, so the view is taken again from
  // PullOwned before the parser gets a pointer into it.
  if (owned) {
    PullOwned = std::move(*owned);
    text = PullOwned;
  }
  PullText = text;
  PullStart = start;
  PullWrap = wrap;
  PullListKey = std::move(listKey);
  Pull = std::make_unique<internal::TJSONPullParser>(text.data() + start, text.size() - start, start,
                                                     kJSONMaxDepth);
  // Frame 0 stands for the document itself and is what a null element resolves to. For an empty
  // text it starts out ended, so it reads as a document without members.
  TPullFrame& root = PullFrames.emplace_back();
  root.Virtual = wrap;
  root.Ended = start == text.size();
  // A wrapped array is not opened here: it becomes a child of the virtual root, to be entered like
  // any other container.
  if (wrap || start == text.size()) return;
  const internal::TJSONPullValue top = Pull->Value();
  switch (top.Kind) {
    case internal::TJSONPullKind::Object:
      // Open returning false means there is nothing inside, as with {}, so the root has ended
      // before its first member.
      if (!Pull->Open(top)) PullFrames[0].Ended = true;
      return;
    // Where RapidJSON's handler would have stopped it: at a number's start, past other values.
    case internal::TJSONPullKind::Number: Pull->Fail(top.Start, internal::kJSONNotAnObjectText);
    case internal::TJSONPullKind::Array: Pull->Fail(top.Start + 1, internal::kJSONNotAnObjectText);
    default: Pull->Fail(Pull->Position(), internal::kJSONNotAnObjectText);
  }
}

// Gives up pulling and parses the whole text into a tree. Elements handed out so far stay usable:
// they carry sequence numbers, and ParseTree lists its nodes in the same document order, so
// SeqNodes maps each number to its node. The walk can go on with the elements it holds.
void TJSONSerializationContext::TDocument::LeavePull() {
  // What the rebuild needs is copied or moved into locals first, since NewTree starts the document
  // afresh.
  const uint32_t seen = PullSeq;
  const size_t start = PullStart;
  const bool wrap = PullWrap;
  const std::string listKey = std::move(PullListKey);
  // The text stays until the tree holds it (a short one moves with its string).
  const std::string owned = std::move(PullOwned);
  // When the document owned the text, the view is taken from the moved string, because PullText
  // may still point at its former place.
  const std::string_view text = owned.empty() ? PullText : std::string_view(owned);
  std::vector<TJNode*> nodes;
  NewTree();
  CheckJSONUtf8(text, start);  // the pull checked only what it read so far
  if (start < text.size()) ParseTree(text, start, wrap, listKey, &nodes);
  // A number beyond the end of the node table would leave an element already given out without a
  // node.
  if (nodes.size() < seen) throw Exception("Serialization: the JSON text holds fewer values than were read from it");
  SeqNodes = std::move(nodes);
}

// Finds where an element stands in the open pull. On true, k is a frame and child tells whether
// the element is that frame itself (already entered) or the child the frame is at (not entered).
// False means the element is already behind the parser or is no pulled one, and only the tree can
// serve it.
inline bool TJSONSerializationContext::TDocument::PullLocate(TSerializationElement e, size_t& k, bool& child) const {
  child = false;
  if (!e) {
    k = 0;
    return true;
  }
  if (TagOf(e) != kSeqTag) return false;
  const uint32_t seq = NumberOf(e);
  // The search runs from the innermost frame outwards, and the order matters: an entered container
  // has its number both in its own frame and in its parent's Child. If value 5 is the child of
  // frame 1 and was entered as frame 2, frame 2 answers first, with child false.
  for (size_t j = PullFrames.size(); j-- > 0;) {
    const TPullFrame& f = PullFrames[j];
    // Frame 0 has no number of its own; it is reached through the null element above.
    if (j > 0 && f.Seq == seq) {
      k = j;
      return true;
    }
    if (f.Index >= 0 && f.Child.Seq == seq) {
      k = j;
      child = true;
      return true;
    }
  }
  return false;
}

// Enters the container that is the current child of frame k and steps to its first child. Frame k
// must be the innermost one, as the new frame is taken to be k + 1. False means the container is
// empty; it is then Done and no frame is added.
inline bool TJSONSerializationContext::TDocument::PullEnter(size_t k) {
  TPullChild& c = PullFrames[k].Child;
  c.State = TPullState::Done;
  if (!Pull->Open(c.Value)) return false;
  c.State = TPullState::Entered;
  // Copied out before the push: emplace_back may move the frames to new storage, after which c no
  // longer refers to anything.
  const uint32_t seq = c.Seq;
  const bool object = c.Value.Kind == internal::TJSONPullKind::Object;
  // Filled field by field: a frame built whole and copied in waits for its own stores.
  TPullFrame& inner = PullFrames.emplace_back();
  inner.Seq = seq;
  inner.Index = -1;
  // All frames share PullKeys; the keys of this one begin where the list ends now.
  inner.KeysFirst = static_cast<uint32_t>(PullKeys.size());
  inner.Object = object;
  inner.Virtual = false;
  inner.Ended = false;
  PullNext(k + 1);
  return true;
}

// Reads every frame deeper than k to its end, so that the parser stands in frame k again. The
// outer loop relies on PullNext removing a frame once it has no more children.
inline void TJSONSerializationContext::TDocument::PullCloseAbove(size_t k) {
  while (PullFrames.size() > k + 1)
    while (PullNext(PullFrames.size() - 1)) {}
}

// Brings the parser to the child at index and sets at to the frame holding it. Found leaves it as
// that frame's current child, None means there is no such child, and Tree means the request is out
// of document order. Callers answer Tree with LeavePull and repeat the request on the tree.
TJSONSerializationContext::TDocument::TPull TJSONSerializationContext::TDocument::PullChildAtOtherwise(
    TSerializationElement parent, int32_t index, size_t& at) {
  size_t k;
  bool child;
  if (!PullLocate(parent, k, child)) return TPull::Tree;
  if (index < 0) return TPull::None;
  if (child) {
    const TPullChild& c = PullFrames[k].Child;
    if (!c.Value.IsContainer()) return TPull::None;  // a plain value has no children
    // A container not yet entered can only give its first child; one already passed over can give
    // none without the tree.
    if (c.State != TPullState::Unread || index != 0) return TPull::Tree;
    if (!PullEnter(k)) return TPull::None;
    at = k + 1;
    return TPull::Found;
  }
  const TPullFrame& f = PullFrames[k];
  // Asking again for the current child does not move the parser, so a caller can first get a
  // child's info and then read its value at the same index.
  if (index == f.Index) {
    at = k;
    return TPull::Found;
  }
  // The parser only moves forward, one child at a time. With the frame at index 2, a request for 2
  // is answered above, 3 steps on, and 0 or 5 needs the tree.
  if (index != f.Index + 1) return TPull::Tree;
  // The parser may still be inside the current child; what is left of it has to be read before the
  // frame can step on.
  PullCloseAbove(k);
  if (!PullNext(k)) return TPull::None;
  at = k;
  return TPull::Found;
}

// Gives a node for the current child of frame k. With whole, a container is parsed into nodes of
// its own; otherwise it gets just its kind, with no children. Null means the container was already
// entered or passed, so its text can't be taken whole any more and the caller must turn to the
// tree.
inline TJNode* TJSONSerializationContext::TDocument::PullValueNode(size_t k, bool whole) {
  TPullChild& c = PullFrames[k].Child;
  // A container parsed whole keeps its node, so a second request at the same index works although
  // its text has been passed.
  if (c.Tree) return c.Tree;
  if (whole && c.Value.IsContainer()) {
    if (c.State != TPullState::Unread || PullFrames.size() != k + 1) return nullptr;
    const char* start = c.Value.Start;
    // Skipping first finds where the container ends; the text between start and the new position
    // is then parsed by itself. PullSeq goes along because the numbering has to agree with the
    // node order of a full parse, which counts nested values too.
    Pull->Skip(c.Value, PullSeq);
    c.State = TPullState::Done;
    c.Tree = ParseValueText(c.Key, {start, static_cast<size_t>(Pull->Position() - start)}, true);
    return c.Tree;
  }
  if (!c.Value.IsContainer()) return PlainNode(c);
  // This one node is reused for each such container, so it holds good only until the next request.
  // The cast of the kind needs both enums to give objects and arrays the same values.
  TJNode& n = PullNode;
  n.Kind = static_cast<TJKind>(c.Value.Kind);
  n.Children = nullptr;
  n.Length = 0;
  return &n;
}

// Serves the child from the pull if it can. Both a Tree answer and a null node end in LeavePull,
// after which the same parent and index are looked up in the tree.
TSerializationElement TJSONSerializationContext::TDocument::ChildValueOtherwise(TSerializationElement parent,
                                                                                int32_t index, bool whole,
                                                                                TJNode*& node) {
  if (Pull) {
    size_t at;
    switch (PullChildAt(parent, index, at)) {
      case TPull::Found:
        node = PullValueNode(at, whole);
        if (node) return Tagged(PullFrames[at].Child.Seq, kSeqTag);
        break;
      case TPull::None: node = nullptr; return nullptr;
      case TPull::Tree: break;
    }
    LeavePull();
  }
  node = ChildAt(Parent(parent), index);
  return AsElement(node);
}

// Reads what the walk left unread, so that an error late in the text is still raised. The inner
// frames are closed first, then the root is run to its end, and End then deals with what follows
// the top value. An empty text has no value to end.
inline void TJSONSerializationContext::TDocument::PullFinish() {
  if (!Pull) return;
  PullCloseAbove(0);
  while (PullNext(0)) {}
  if (PullStart < PullText.size()) Pull->End();
}

// ---------------------------------------------------------------------------------------------
// The context

// ---- reading ------------------------------------------------------------------------------------

void TJSONSerializationContext::GetSignature(TSerializationSignature& signature) {
  TDocument& doc = *fDoc;
  TJNode* sig = nullptr;
  // This path holds only while the walk has not gone past the first member. Stepping to it does no
  // harm: it stays the current child, and a later request for index 0 finds it again.
  if (doc.Pull && doc.PullFrames.size() == 1 && doc.PullFrames[0].Index <= 0) {
    // Pulled, the signature is found where writers put it: first.
    if (doc.PullFrames[0].Index < 0 && !doc.PullNext(0)) return;
    // A first member with another key ends the search, without building the tree to look further
    // on.
    if (doc.PullFrames[0].Child.Key != "signature") return;
    sig = doc.PullValueNode(0, true);
    if (sig && sig->Kind != TJKind::Object) return;
  }
  if (!sig) sig = FindMember(doc.Parent(nullptr), "signature");
  if (!sig) return;
  // A member that is missing leaves its field of the signature as it was.
  if (TJNode* v = FindMember(sig, "version")) signature.Version = std::string(TextOf(v));
  if (TJNode* c = FindMember(sig, "className")) signature.ClassName = std::string(TextOf(c));
}

namespace {
void Describe(const TJNode* n, TSerializationChildElementInfo& info) {
  // The key into the name the walk keeps: resizing within its room and copying is cheaper than
  // the general assignment.
  const size_t length = std::min<uint32_t>(n->KeyLen, 255);
  // Names are cut to 255 bytes, the same limit the pulled key view gets. The cleared KeyView tells
  // that the key is in Name.
  info.Name.resize(length);
  if (length) std::memcpy(info.Name.data(), n->Key, length);
  info.KeyView = {};
  info.Attr = 0;
  info.Count = static_cast<int32_t>(n->Count());
}
}  // namespace

TSerializationElement TJSONSerializationContext::GetElementInfo(TSerializationElement element,
                                                                TSerializationChildElementInfo& info) {
  TJNode* n = fDoc->Parent(element);
  Describe(n, info);
  return AsElement(n);
}

TSerializationElement TJSONSerializationContext::GetChildElementInfo(TSerializationElement parent, int32_t index,
                                                                     TSerializationChildElementInfo& info) {
  if (TDocument& doc = *fDoc; doc.Pull) {
    size_t at;
    switch (doc.PullChildAt(parent, index, at)) {
      case TDocument::TPull::Found: {
        const TDocument::TPullChild& c = doc.PullFrames[at].Child;
        // The key where it stands in the text, or where the parser decoded it: not copied.
        info.KeyView = c.Key.data() ? c.Key.substr(0, 255) : std::string_view("", 0);
        info.Attr = 0;
        // A container's children are not known before they are read.
        info.Count = c.Value.IsContainer() ? -1 : 0;
        return Tagged(c.Seq, kSeqTag);
      }
      case TDocument::TPull::None: return nullptr;
      case TDocument::TPull::Tree: doc.LeavePull(); break;
    }
  }
  TJNode* n = ChildAt(fDoc->Parent(parent), index);
  if (!n) return nullptr;
  Describe(n, info);
  return AsElement(n);
}

// Answers for members of objects only: an array, a plain value or an index out of range gives
// null.
TSerializationElement TJSONSerializationContext::GetSafeNodeChild(TSerializationElement node, int32_t index) {
  TJNode* n = fDoc->Parent(node);
  if (n->Kind != TJKind::Object || index < 0 || static_cast<uint32_t>(index) >= n->Count()) return nullptr;
  return AsElement(ChildAt(n, index));
}

TSerializationElement TJSONSerializationContext::GetSafeNodeChildValue(TSerializationElement node, int32_t index) {
  // A member's node is also its value in JSON, so both requests have one answer.
  return GetSafeNodeChild(node, index);
}

bool TJSONSerializationContext::IsElementEmpty(TSerializationElement element) { return fDoc->IsEmpty(element); }

TSerializationElement TJSONSerializationContext::ReadBlockBegin(TSerializationElement element) {
  // Pulled, a block is opened when its first member is asked for.
  if (fDoc->Pull && element) return element;
  return AsElement(fDoc->Parent(element));
}

TSerializationElement TJSONSerializationContext::ReadBlockEnd(TSerializationElement element) {
  // Members not read are left where they are; they are passed over when an outer frame steps on or
  // the document is finished.
  if (fDoc->Pull && element) return element;
  return AsElement(fDoc->Parent(element));
}

// Finds the member called name and opens it as a list. Pulled, an array's count is -1, since its
// length is unknown until it is read. A member that is no array still returns its element, with
// count 0; a missing one returns null and leaves count alone.
TSerializationElement TJSONSerializationContext::ReadListBegin(TSerializationElement parent, std::string_view name,
                                                               int32_t& count) {
  if (TDocument& doc = *fDoc; doc.Pull) {
    // Pulled, the list is found when it is the member at hand (the first of its key), or the first
    // member of an object not yet read; any other needs the tree.
    size_t k;
    bool child;
    if (doc.PullLocate(parent, k, child)) {
      bool served = true;
      if (child) {
        const TDocument::TPullChild& c = doc.PullFrames[k].Child;
        if (c.Value.Kind != internal::TJSONPullKind::Object) {
          if (c.Value.IsContainer() && c.State != TDocument::TPullState::Unread) served = false;
          else return nullptr;  // no object: no members
        } else if (c.State != TDocument::TPullState::Unread) {
          served = false;
        } else {
          // Entering the object makes it frame k + 1 with its first member current, which is the
          // state the check below expects.
          if (!doc.PullEnter(k)) return nullptr;
          ++k;
        }
      } else if (!doc.PullFrames[k].Object) {
        return nullptr;
      } else if (doc.PullFrames[k].Index < 0 && !doc.PullNext(k)) {
        return nullptr;
      }
      // The frame must be the innermost one; otherwise its current member has already been entered
      // and is no longer a list at its start.
      if (served && k + 1 == doc.PullFrames.size()) {
        const TDocument::TPullFrame& f = doc.PullFrames[k];
        // The last entry of PullKeys is the current key, so the search covers the earlier keys of
        // this object. In {"a":1,"a":[2]} with the second "a" current it stops at the first, and
        // the tree decides which member is meant.
        if (f.Index >= 0 && f.Child.Key == name &&
            std::find(doc.PullKeys.begin() + f.KeysFirst, doc.PullKeys.end() - 1, name) == doc.PullKeys.end() - 1) {
          count = f.Child.Value.Kind == internal::TJSONPullKind::Array ? -1 : 0;
          return Tagged(f.Child.Seq, kSeqTag);
        }
      }
    }
    // A name that is not at hand ends the pull even if the object has no such member; from here on
    // the document is read from the tree.
    doc.LeavePull();
  }
  TJNode* n = FindMember(fDoc->Parent(parent), name);
  if (!n) return nullptr;
  count = n->Kind == TJKind::Array ? static_cast<int32_t>(n->Length) : 0;
  return AsElement(n);
}

TSerializationElement TJSONSerializationContext::ReadListElementBegin(TSerializationElement list, int32_t index) {
  if (TDocument& doc = *fDoc; doc.Pull) {
    size_t k;
    bool child;
    if (doc.PullLocate(list, k, child)) {
      // A list not yet entered shows its kind in the child value; an entered one is a frame that
      // is no object.
      const bool array = child ? doc.PullFrames[k].Child.Value.Kind == internal::TJSONPullKind::Array
                               : !doc.PullFrames[k].Object;
      if (!array) return nullptr;
      size_t at;
      switch (doc.PullChildAt(list, index, at)) {
        case TDocument::TPull::Found: return Tagged(doc.PullFrames[at].Child.Seq, kSeqTag);
        case TDocument::TPull::None: return nullptr;
        case TDocument::TPull::Tree: break;
      }
    }
    doc.LeavePull();
  }
  TJNode* n = fDoc->Parent(list);
  if (n->Kind != TJKind::Array) return nullptr;
  return AsElement(ChildAt(n, index));
}

// Nothing to close: the pull leaves a list when an outer frame steps on, and the tree keeps no
// position.
void TJSONSerializationContext::ReadListElementEnd(TSerializationElement) {}
void TJSONSerializationContext::ReadListEnd(TSerializationElement) {}

namespace {
// The parent's child at the index, converted into the out-value by convert; null when there is none.
template <class F>
TSerializationElement ReadChild(TJSONSerializationContext::TDocument& doc, TSerializationElement parent,
                                int32_t index, F&& convert, bool whole = false) {
  // The node may be the shared PullNode, so convert must take what it needs before returning. A
  // missing child leaves the out-value as it was. Conversions that look at children must ask for
  // whole.
  TJNode* n;
  TSerializationElement e = doc.ChildValue(parent, index, whole, n);
  if (n) convert(n);
  return e;
}
}  // namespace

TSerializationElement TJSONSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                             bool& value) {
  // Just the literals true and false count; any other kind, a string "true" included, leaves the
  // value unchanged.
  return ReadChild(*fDoc, parent, index, [&](TJNode* n) {
    if (n->Kind == TJKind::True) value = true;
    else if (n->Kind == TJKind::False) value = false;
  });
}

TSerializationElement TJSONSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                             int32_t& value) {
  // An integer the pull has already decoded skips the node and the text conversion. Both paths
  // apply the same range check and report the number's text.
  if (const auto* c = fDoc->IntegerAtHand(parent, index)) {
    if (c->Value.Integer < INT32_MIN || c->Value.Integer > INT32_MAX) SerializationNotAnInteger(c->Value.Text);
    value = static_cast<int32_t>(c->Value.Integer);
    return Tagged(c->Seq, kSeqTag);
  }
  return ReadChild(*fDoc, parent, index, [&](TJNode* n) {
    std::string_view text = TextOf(n);
    int64_t v = SerializationTextToInt64(text);
    if (v < INT32_MIN || v > INT32_MAX) SerializationNotAnInteger(text);
    value = static_cast<int32_t>(v);
  });
}

TSerializationElement TJSONSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                             uint32_t& value) {
  if (const auto* c = fDoc->IntegerAtHand(parent, index)) {
    // Taken modulo 2^32, here and below: -1 reads as 4294967295 and 4294967296 as 0.
    value = static_cast<uint32_t>(c->Value.Integer);
    return Tagged(c->Seq, kSeqTag);
  }
  return ReadChild(*fDoc, parent, index, [&](TJNode* n) {
    value = static_cast<uint32_t>(SerializationTextToInt64(TextOf(n)));
  });
}

TSerializationElement TJSONSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                             int64_t& value) {
  if (const auto* c = fDoc->IntegerAtHand(parent, index)) {
    value = c->Value.Integer;
    return Tagged(c->Seq, kSeqTag);
  }
  return ReadChild(*fDoc, parent, index, [&](TJNode* n) {
    value = SerializationTextToInt64(TextOf(n));
  });
}

TSerializationElement TJSONSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                             uint64_t& value) {
  // There is no short cut through the decoded integer, which is signed: values above
  // 9223372036854775807 have to be converted from the text.
  return ReadChild(*fDoc, parent, index, [&](TJNode* n) {
    std::string_view text = TextOf(n);
    if (!internal::TryStrToUInt64(text, value)) SerializationNotAnInteger(text);
  });
}

TSerializationElement TJSONSerializationContext::ReadDateTimeElement(TSerializationElement parent, int32_t index,
                                                                     TDateTime& value) {
  return ReadChild(*fDoc, parent, index, [&](TJNode* n) {
    // A text that is no ISO 8601 date raises nothing and reads as the empty date.
    if (!TryISO8601ToDateTime(TextOf(n), value)) value = kEmptyDate;
  });
}

TSerializationElement TJSONSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                             double& value) {
  if (const auto* c = fDoc->NumberAtHand(parent, index, internal::TJSONPullValue::TShape::Decimal)) {
    value = c->Value.Decimal;
    return Tagged(c->Seq, kSeqTag);
  }
  return ReadChild(*fDoc, parent, index, [&](TJNode* n) {
    value = SerializationTextToDouble(TextOf(n));
  });
}

TSerializationElement TJSONSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                             char& value) {
  return ReadChild(*fDoc, parent, index, [&](TJNode* n) {
    std::u16string units = Utf8ToUtf16(TextOf(n));
    // The low byte of the first UTF-16 unit: "A" gives 0x41, and U+20AC gives 0xAC. An empty text
    // leaves the value unchanged.
    if (!units.empty()) value = static_cast<char>(units[0] & 0xFF);
  });
}

TSerializationElement TJSONSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                             char16_t& value) {
  return ReadChild(*fDoc, parent, index, [&](TJNode* n) {
    std::u16string units = Utf8ToUtf16(TextOf(n));
    // A character beyond U+FFFF takes two units, of which only the first is kept: U+1F600 gives
    // 0xD83D.
    if (!units.empty()) value = units[0];
  });
}

TSerializationElement TJSONSerializationContext::ReadAnsiStringElement(TSerializationElement parent, int32_t index,
                                                                       std::string& value) {
  return ReadStringElement(parent, index, value);
}

TSerializationElement TJSONSerializationContext::ReadStringElement(TSerializationElement parent, int32_t index,
                                                                   std::string& value) {
  return ReadChild(*fDoc, parent, index, [&](TJNode* n) {
    value.assign(TextOf(n));
  });
}

TSerializationElement TJSONSerializationContext::ReadWideStringElement(TSerializationElement parent, int32_t index,
                                                                       std::string& value) {
  return ReadStringElement(parent, index, value);
}

TSerializationElement TJSONSerializationContext::ReadBufferElement(TSerializationElement parent, int32_t index,
                                                                   std::string& bytes) {
  TJNode* n;
  TSerializationElement e = fDoc->ChildValue(parent, index, false, n);
  if (!n) {
    // Unlike the other reads, a missing member empties the out-value instead of leaving it.
    bytes.clear();
    return nullptr;
  }
  bytes = HexToBytes(TextOf(n));
  return e;
}

namespace {
std::string CompactText(const TJNode* n) {
  TBuffer text;
  AppendTree(text, n, false, 0);
  return text.Take();
}

// Declared ahead because ReadVarArray and ReadVariant call each other for nested values.
Variant ReadVariant(const TJNode* n, const Variant& current);

// Arrays of strings or variants are written as JSON arrays; those of other types as one hex text
// of their elements' memory. If a JSON array is expected and something else stands there, current
// is returned.
Variant ReadVarArray(const TJNode* value, uint16_t type, const Variant& current) {
  if (VarTypeIsStr(type) || type == varVariant) {
    if (value->Kind != TJKind::Array) return current;
    const bool variants = type == varVariant;
    // The last argument is the upper bound, so three elements give 0 to 2 and an empty array gives
    // 0 to -1.
    Variant a = Variant::CreateArray(variants ? varVariant : varOleStr, 0, static_cast<int32_t>(value->Length) - 1);
    for (uint32_t i = 0; i < value->Length; ++i) {
      const TJNode* c = value->Children[i];
      a.ArrayPut(static_cast<int32_t>(i),
                 variants ? ReadVariant(c, Variant()) : Variant::FromString(std::string(TextOf(c)), varOleStr));
    }
    return a;
  }
  return VarArrayFromMemory(type, HexToBytes(TextOf(value)));
}

// Reads either a bare JSON value or an object describing a variant by "value", "type" and "kind".
// Where the value does not fit the description, current comes back, so the caller's variant
// survives; an unknown type name raises.
Variant ReadVariant(const TJNode* n, const Variant& current) {
  switch (n->Kind) {
    case TJKind::Number: return internal::JSONNumberVariant(n->TextView());
    case TJKind::String: return Variant(std::string(n->TextView()));
    case TJKind::Null: return Variant::Null();
    case TJKind::True: return Variant(true);
    case TJKind::False: return Variant(false);
    case TJKind::Array: {
      // The first element alone decides: [{"a":1}] is kept as JSON text, while [1,{"a":1}] becomes
      // a variant array whose second element goes through ReadVariant again.
      if (n->Length && n->Children[0]->IsContainer()) return Variant(CompactText(n));
      Variant a = Variant::CreateArray(varVariant, 0, static_cast<int32_t>(n->Length) - 1);
      for (uint32_t i = 0; i < n->Length; ++i) a.ArrayPut(static_cast<int32_t>(i), ReadVariant(n->Children[i], Variant()));
      return a;
    }
    case TJKind::Object: break;
  }
  TJNode* self = const_cast<TJNode*>(n);
  const TJNode* value = FindMember(self, "value");
  // An object without "value" describes no variant and is kept as its JSON text.
  if (!value) return Variant(CompactText(n));
  const TJNode* kind = FindMember(self, "kind");
  const TJNode* typeNode = FindMember(self, "type");
  std::string_view typeName = typeNode ? TextOf(typeNode) : std::string_view();
  if (kind && TextOf(kind) == "array") {
    // Without a type the elements are strings. "oleString" keeps this default too, as ReadVarArray
    // builds the same varOleStr array for every string type.
    uint16_t type = varUString;
    if (typeNode && typeName != "oleString" && !VarTypeFromSerializationName(typeName, type)) SerializationUnreadableVariant();
    return ReadVarArray(value, type, current);
  }
  // A value that is no string speaks for itself and its "type" is not looked at; the type matters
  // from here on only for a value written as text.
  switch (value->Kind) {
    case TJKind::Number:
    case TJKind::Null:
    case TJKind::True:
    case TJKind::False: return ReadVariant(value, current);
    case TJKind::Object:
    case TJKind::Array: return current;
    case TJKind::String: break;
  }
  const std::string text(value->TextView());
  if (!typeNode || typeName == "string" || typeName == "oleString") return Variant(text);
  uint16_t type;
  if (!VarTypeFromSerializationName(typeName, type)) SerializationUnreadableVariant();
  switch (type) {
    case varEmpty: return Variant();
    case varNull: return Variant::Null();
    case varString: return Variant::FromString(text, varString);
    // The narrow types keep the low bits of the 64-bit number: 300 read as a byte gives 44.
    case varByte: return Variant::FromByte(static_cast<uint8_t>(SerializationTextToInt64(text)));
    case varShortInt: return Variant::FromShortInt(static_cast<int8_t>(SerializationTextToInt64(text)));
    case varWord: return Variant::FromWord(static_cast<uint16_t>(SerializationTextToInt64(text)));
    case varSmallint: return Variant::FromSmallint(static_cast<int16_t>(SerializationTextToInt64(text)));
    case varInteger: return Variant(static_cast<int32_t>(SerializationTextToInt64(text)));
    // All three come back as a double variant, so the narrower type or the currency type is not
    // restored.
    case varSingle:
    case varDouble:
    case varCurrency: return Variant(SerializationTextToDouble(text));
    case varDate: {
      TDateTime d;
      return TryISO8601ToDateTime(text, d) ? Variant::FromDate(d) : current;
    }
    case varBoolean: return Variant(SerializationTextToBool(text));
    // An unsigned 32-bit value is returned as a 64-bit integer, which holds its whole range up to
    // 4294967295.
    case varUInt32:
    case varInt64: return Variant(SerializationTextToInt64(text));
    case varUInt64: {
      uint64_t u;
      if (!internal::TryStrToUInt64(text, u)) SerializationNotAnInteger(text);
      return Variant(u);
    }
    case varVariant: return Variant::FromString(text, varOleStr);
    default: SerializationUnreadableVariant();
  }
}
}  // namespace

TSerializationElement TJSONSerializationContext::ReadElement(TSerializationElement parent, int32_t index,
                                                             Variant& value) {
  // The node is asked for whole, since ReadVariant looks into arrays and objects.
  return ReadChild(
      *fDoc, parent, index, [&](TJNode* n) { value = ReadVariant(n, value); }, true);
}

// Reads the variant and, when the value is an array made up of objects only, also reads it into
// the object list returns for owner. The variant is set in either case; read becomes true only if
// the whole list was read without an exception.
TSerializationElement TJSONSerializationContext::ReadVariantAndList(TSerializationElement parent, int32_t index,
                                                                    Variant& value, TObject* (*list)(TObject*),
                                                                    TObject* owner, bool& read) {
  read = false;
  return ReadChild(
      *fDoc, parent, index,
      [&](TJNode* n) {
        value = ReadVariant(n, value);
        // What the variant keeps as text: an array of objects alone is read into the list.
        if (!list || n->Kind != TJKind::Array || !n->Length) return;
        for (uint32_t i = 0; i < n->Length; ++i)
          if (n->Children[i]->Kind != TJKind::Object) return;
        TObject* target = list(owner);
        // The array is read by a walk of its own over a nested context, which borrows the node as
        // the list of target. The node belongs to this document, so the nested context must not
        // outlive this call.
        TJSONSerializationContext nested(kJSONTextReadOptions);
        nested.fDoc->BorrowList(n, TSerializationWalk::ListKey(target));
        try {
          TSerializationWalk(nested).ReadObject(nullptr, target);
          read = true;
        } catch (...) {
          // Left to whoever reads the text, which raises the same again.
        }
      },
      true);
}

// A number: a double when its text has a fraction, else a 64-bit integer (unsigned beyond the
// signed range, so that every integer we write reads back).
Variant internal::JSONNumberVariant(std::string_view text) {
  bool fraction = false;
  for (char c : text) fraction |= c == '.' || c == 'e' || c == 'E';
  if (fraction) {
    double d;
    if (TrySerializationStrToFloat(text, d)) {
      // A whole number in fraction form becomes an integer: "1e3" gives 1000 as int64, "2.5" stays
      // a double. The limit lies just under 2^63 (about 9.22e18), so the cast can't overflow;
      // "1e19" and infinity stay doubles.
      if (d != std::trunc(d) || !(std::fabs(d) < 9.2e18)) return Variant(d);
      return Variant(static_cast<int64_t>(d));
    }
  }
  int64_t i;
  // 9223372036854775807 still fits the signed type, 9223372036854775808 becomes unsigned, and
  // 18446744073709551616 fits neither and raises.
  if (internal::TryStrToInt64(text, i)) return Variant(i);
  uint64_t u;
  if (internal::TryStrToUInt64(text, u)) return Variant(u);
  SerializationNotAnInteger(text);
}

// ---- the document ---------------------------------------------------------------------------------

size_t internal::JSONTextStart(std::string_view text) {
  // Returns the offset of the first character after a UTF-8 byte order mark and white space. A
  // blank text gives its own size, which the callers take as an empty document.
  size_t start = 0;
  if (text.starts_with("\xEF\xBB\xBF")) start = 3;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r'))
    ++start;
  return start;
}

void TJSONSerializationContext::Read(TStream& stream, TObject* object) { Load(stream, object, false); }

// Returns before the document is read through: errors further on surface during the walk or in
// ReadEnd, which must be called to have the rest checked. A memory stream's bytes are used in
// place and must not change until then.
void TJSONSerializationContext::ReadForWalk(TStream& stream, TObject* object) { Load(stream, object, true); }

void TJSONSerializationContext::ReadEnd() {
  try {
    fDoc->PullFinish();
  } catch (...) {
    // The document is emptied before the error goes on, so that nothing half read can be used.
    fDoc->NewRoot();
    throw;
  }
}

void TJSONSerializationContext::Load(TStream& stream, TObject* object, bool pull) {
  // Memory streams are read from their start, where they are (the text is copied only to be
  // parsed into a tree); others from their position.
  std::string owned;
  std::string_view text;
  auto* memory = dynamic_cast<TMemoryStream*>(&stream);
  if (memory) {
    text = memory->Bytes();
    CheckDocumentSize("JSON", static_cast<int64_t>(text.size()));
  } else {
    // Only the part after the current position is read, so only that part counts towards the size
    // limit.
    CheckDocumentSize("JSON", stream.GetSize() - stream.GetPosition());
    owned = stream.ReadRest();
    text = owned;
  }
  fDoc->NewTree();
  const size_t start = internal::JSONTextStart(text);
  // The pull checks the encoding as it reads; the tree parser is given a text checked whole.
  if (!pull) {
    try {
      CheckJSONUtf8(text, start);
    } catch (...) {
      fDoc->NewRoot();
      throw;
    }
  }
  // A top-level array is taken as a list from any stream that is no memory stream; from a memory
  // stream only if the object passes IsSimpleArray. Otherwise a top-level array is not wrapped,
  // and a pull then fails on it.
  const bool wrap = start < text.size() && text[start] == '[' && (!memory || TSerializationWalk::IsSimpleArray(object));
  std::string listKey = wrap ? TSerializationWalk::ListKey(object) : std::string();
  try {
    if (pull) {
      // A text read from another kind of stream lives in the local owned, so it is handed over;
      // the view alone would dangle once this method returns.
      fDoc->BeginPull(text, start, wrap, std::move(listKey), memory ? nullptr : &owned);
      return;
    }
    // An empty text is an empty document: every property gets its initial value.
    if (start < text.size()) fDoc->ParseTree(text, start, wrap, listKey, nullptr);
  } catch (...) {
    fDoc->NewRoot();  // nothing of a broken text stays behind
    throw;
  }
}

}  // namespace kestrova
