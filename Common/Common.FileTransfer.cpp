// Common.FileTransfer.cpp - file-transfer lists.
#include "Common.FileTransfer.h"

#include "Common.Utils.Files.h"

namespace kestrova {

// A list of file operations is kept here and converted to and from JSON text through the
// properties published below. AddFile and the reader's _Add append items that the list owns, and
// FromString replaces them all at once. The local path and the received hash are not published, so
// they do not travel with the text.
KS_PUBLISH(TFileTransferItem, p) {
  p.Prop("fileID", &TFileTransferItem::fFileID);
  p.Prop("fileName", &TFileTransferItem::fFileName);
  p.Prop("linkClass", &TFileTransferItem::fLinkClass);
  p.Prop("linkID", &TFileTransferItem::fLinkID);
  p.Prop("size", &TFileTransferItem::fSize);
  p.Prop("archiveID", &TFileTransferItem::fArchiveID);
  p.Prop("build", &TFileTransferItem::fBuild);
  p.Prop("hash", &TFileTransferItem::fHash);
  p.Prop("signedHash", &TFileTransferItem::fSignedHash);
  p.DateTime("signTime", &TFileTransferItem::fSignTime);
  p.DateTime("lastWriteTime", &TFileTransferItem::fLastWriteTime);
  p.Prop("action", &TFileTransferItem::fAction);
  p.Prop("flags", &TFileTransferItem::fFlags);
  // AddFile sets -1 for no attachment, which equals this default and is left out of the text.
  p.Prop("largeDataIndex", &TFileTransferItem::fLargeDataIndex).Default(-1);
  p.Prop("data", &TFileTransferItem::fData);
}

KS_PUBLISH(TFileTransfer, p) {}

TFileTransferItem::~TFileTransferItem() = default;

TFileTransfer::~TFileTransfer() = default;

// A linear search; with duplicate identifiers the earliest added item wins.
TFileTransferItem* TFileTransfer::GetByFileID(const std::string& id) {
  for (TFileTransferItem* item : fList)
    if (item->fFileID == id) return item;
  return nullptr;
}

void TFileTransfer::FromString(const std::string& text) {
  // Read into a fresh list first, so that bad input leaves this one unchanged.
  TRef<TFileTransfer> read = MakeRef<TFileTransfer>();
  StringToObject(text, read.get(), kJSONTextReadOptions, false);
  // Reached only after the whole text was read. Clearing frees the old items, so pointers obtained
  // earlier from Get or AddFile end here.
  Clear();
  // The swap hands the new items to this list and leaves the temporary one empty, so its
  // destruction frees none of them.
  fList.List().swap(read->fList.List());
}

std::string TFileTransfer::ToString() {
  return ObjectToString(this, kJSONTextOptions);
}

TFileTransferItem* TFileTransfer::AddFile(const std::string& fileID, const std::string& fileName,
                                          const std::string& hash, const std::string& signedHash,
                                          TDateTime lastWriteTime, TDateTime signTime, const std::string& archiveID,
                                          uint32_t size, int32_t build, const std::string& action,
                                          const std::string& filePath, TDocumentFileFlags flags,
                                          const std::string& linkClass, const std::string& linkID) {
  // The list owns the item from here on; the returned pointer is for further filling, such as the
  // inline content, and must not be deleted.
  auto* item = fList.AddSelf(new TFileTransferItem());
  item->fFileID = fileID;
  item->fFileName = fileName;
  item->fHash = hash;
  item->fSignedHash = signedHash;
  item->fLastWriteTime = lastWriteTime;
  item->fSignTime = signTime;
  item->fArchiveID = archiveID;
  item->fSize = size;
  item->fBuild = build;
  item->fAction = action;
  item->fFilePath = filePath;
  item->fFlags = flags;
  item->fLinkClass = linkClass;
  item->fLinkID = linkID;
  // The member starts at 0, which would name an attachment, so "none" has to be set explicitly.
  item->fLargeDataIndex = -1;
  return item;
}

}  // namespace kestrova
