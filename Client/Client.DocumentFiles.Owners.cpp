// Client.DocumentFiles.Owners.cpp - where document files, their lists and data records reach each
// other: an entry's child and version lists, its delete, the names of its children, the data
// record's file list and the document helpers of Client.DataRecord.
#include "Client.DataClass.h"
#include "Client.DataRecord.Versions.h"
#include "Client.DataRecord.h"
#include "Client.DocumentFile.h"
#include "Client.DocumentFiles.h"
#include "Common.Exception.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// The entry's lists

TDocumentFile::TDocumentFile(TSessionBase* session, IRecordOwner* list, TRecord* owner, TDocumentFile* parent)
    : TDocumentFile(session, TDocumentFiles::FileFields(), list, owner, parent) {}

TDocumentFile::TDocumentFile(TSessionBase* session, TClassFields* fields, IRecordOwner* list, TRecord* owner,
                             TDocumentFile* parent)
    : TRecord(session, fields, list), fOwner(owner), fParent(parent) {}

TDocumentFile::~TDocumentFile() = default;

TRef<TRecord> TDocumentFile::CreateRecord() {
  return MakeRef<TDocumentFile>(GetSession(), GetFields(), Records(), fOwner, fParent);
}

TDocumentFiles* TDocumentFile::Files() {
  if (!fFiles) fFiles = MakeRef<TDocumentFiles>(GetSession(), fOwner, this);
  return fFiles.get();
}

TDocumentFiles* TDocumentFile::Versions() {
  if (IsVersionEntry()) return nullptr;
  if (fVersions) return fVersions.get();
  if (!fOwner || !fOwner->CheckRightSilent("fa", true)) return nullptr;
  TRef<TDocumentFiles> versions = MakeRef<TDocumentFiles>(GetSession(), this, nullptr);
  versions->Open();
  fVersions = versions;
  return fVersions.get();
}

void TDocumentFile::ReleaseVersions() noexcept { fVersions = nullptr; }

void TDocumentFile::ForgetOwner() noexcept {
  fOwner = nullptr;
  if (fFiles) fFiles->ForgetOwner();
}

void TDocumentFiles::ForgetOwner() noexcept {
  fOwner = nullptr;
  for (int32_t i = 0; i < Count(); ++i) GetFile(i)->ForgetOwner();
  for (int32_t i = 0; i < DeletedCount(); ++i)
    if (TDocumentFile* file = GetDeletedFile(i)) file->ForgetOwner();
}

void TDocumentFile::BuildChildrenNames() {
  if (!fFiles) return;
  TRef<TDocumentFiles> children(fFiles);
  const std::string prefix = GetNameWithoutExtension();
  for (int32_t i = 0; i < children->Count(); ++i) {
    TDocumentFile* child = children->GetFile(i);
    child->SetName(PathCombine(prefix, child->GetShortName()));
  }
}

// ---------------------------------------------------------------------------------------------
// Delete

void TDocumentFile::Delete() {
  if (IsVersionEntry()) throw EAbort("A file version cannot be deleted");
  TRef<TRecord> self(this);
  const bool wasNew = IsNew();
  TRef<IRecordOwner> former(Records());
  if (fFiles)
    for (int32_t i = fFiles->Count() - 1; i >= 0; --i) fFiles->GetFile(i)->Delete();
  try {
    if (Document()) PathDelete();
  } catch (const std::exception&) {
    // The copy may be gone or refused by the file system; the entry still goes.
  }
  TRecord::Delete();
  // A folder never stored (one the list made while loading for stored entries below it) leaves
  // no deletion of its own, but its children's still have to reach the node: it stays in the
  // deleted list as a new entry deleted, which the transfer passes through to them.
  if (wasNew && IsDeleted() && former && fFiles && fFiles->DeletedCount() > 0) {
    InternalSetStatus(usNewDeleted);
    former->AddDeleted(this);
  }
}

void TDocumentFile::BeforeDelete(bool& proceed, bool& keepAsDeleted) {
  if (IsVersionEntry()) throw EAbort("A file version cannot be deleted");
  TRecord::BeforeDelete(proceed, keepAsDeleted);
  if (!proceed) return;
  TouchOwner();
  if (auto* list = dynamic_cast<TDocumentFiles*>(Records())) list->DoOnDelete(this);
  if (fFiles)
    for (int32_t i = fFiles->Count() - 1; i >= 0; --i) fFiles->GetFile(i)->Delete();
  // The deletion reaches the node with the next save.
  keepAsDeleted = true;
}

// ---------------------------------------------------------------------------------------------
// The data record's side

TDocumentFiles* TDataRecord::Files() {
  if (fFiles) return static_cast<TDocumentFiles*>(fFiles.get());
  if (!fDataClass || !fDataClass->IsDocumentClass() || !CheckRightSilent("fa", true)) return nullptr;
  TRef<TDocumentFiles> files = MakeRef<TDocumentFiles>(GetSession(), this, nullptr);
  files->Open();
  fFiles = files;
  return files.get();
}

namespace {
//! A change anywhere in the tree: a deleted entry, or an entry that reports one.
bool TreeChanged(TDocumentFiles& files) {
  if (files.IsChanged()) return true;
  for (int32_t i = 0; i < files.Count(); ++i)
    if (TDocumentFile* file = files.GetFile(i); file->GetIsFolder() && file->HasFiles() && TreeChanged(*file->Files()))
      return true;
  return false;
}
}  // namespace

bool TDataRecord::IsModified() {
  return TRecord::IsModified() || (fFiles && TreeChanged(static_cast<TDocumentFiles&>(*fFiles)));
}

bool TDataRecord::IsChanged() {
  return TRecord::IsChanged() || (fFiles && TreeChanged(static_cast<TDocumentFiles&>(*fFiles)));
}

bool TDataRecord::IsFilesChangedLocally() {
  return fFiles && fDataClass && fDataClass->IsDocumentClass() &&
         static_cast<TDocumentFiles&>(*fFiles).IsChangedLocally();
}

void ReleaseDocumentFiles(TRecords* files) noexcept {
  if (auto* list = dynamic_cast<TDocumentFiles*>(files)) list->ForgetOwner();
}

TObject* TDocumentFileHelper::Container(TDocumentFile* file) {
  if (!file) return nullptr;
  if (file->GetParent()) return file->GetParent();
  return file->GetOwner();
}

TDataRecord* TDocumentFileHelper::Document(TDocumentFile* file) {
  TDataRecord* owner = file ? file->Document() : nullptr;
  // A version's files belong to the version's document.
  if (auto* version = dynamic_cast<TDataRecordVersion*>(owner); version && version->GetDocument())
    return version->GetDocument();
  return owner;
}

bool TDocumentFileHelper::IsLatestVersion(TDocumentFile* file) {
  TDataRecord* document = Document(file);
  return document && SameText(file->GetVersionID(), document->VersionID());
}

TDataRecord* TDocumentFilesHelper::Document(TDocumentFiles* files) { return files ? files->Document() : nullptr; }

TDataRecord* TDocumentFiles::FilesHolder(TDataRecord* document) {
  if (auto* version = dynamic_cast<TDataRecordVersion*>(document); version && version->GetDocument())
    return version->GetDocument();
  return document;
}

// ---------------------------------------------------------------------------------------------
// The delete announcement

void TDocumentFile::DoOnDelete() {
  auto* document = dynamic_cast<TDataRecord*>(fOwner);
  if (!document) return;
  // A subscriber may drop the last reference to the document or the file.
  TRef<TRecord> holdDocument(document);
  TRef<TDocumentFile> holdFile(this);
  auto* files = dynamic_cast<TDocumentFiles*>(Records());
  if (TRecordEventDispatcher* dispatcher = document->GetEventDispatcher())
    dispatcher->DoOnFilesDelete(document, files, this);
  TRef<IRecordOwner> list(document->Records());
  if (!list) return;
  if (TRecordEventDispatcher* dispatcher = list->GetEventDispatcher()) dispatcher->DoOnFilesDelete(document, files, this);
}

}  // namespace kestrova
