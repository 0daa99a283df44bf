// Client.DocumentFile.Revert.cpp - reverting a document's files to a version: one version entry
// (a file of a record version, or an older version of one file) or a record version's whole list
// copied back onto the document's current entries, matched by "ID", so that the next save stores
// the old state as a new version.
#include <cmath>
#include <string>

#include "Client.DataClass.h"
#include "Client.DataRecord.Versions.h"
#include "Client.DataRecord.h"
#include "Client.DocumentFile.h"
#include "Client.DocumentFiles.h"
#include "Common.Exception.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

namespace {

//! The values a revert carries from a version entry to the current one.
constexpr const char* kRevertedFields[] = {"NAME",  "ARCHID", "FLAG", "FSIZE", "FHASH",
                                           "SHASH", "SDAT",   "LWT",  "LINKC", "LINKD"};

//! The names of a class record's own files, whose revert changes the class.
bool IsClassFile(const std::string& name) { return name == "class.xml" || name == "script.js" || name == "layout.js"; }

void CopyVersionValues(TDocumentFile& version, TDocumentFile& current) {
  for (const char* name : kRevertedFields) current.SetValueByName(name, version.GetValueByName(name));
}

bool SameMs(TDateTime a, TDateTime b) { return std::llround((a - b) * 86400000.0) == 0; }

//! C takes V's values. A working copy that does not carry V's stamp goes and is fetched again; one
//! that does stays, and moves along when the name changes.
void RevertEntry(TDocumentFile& version, TDocumentFile& current) {
  bool fetch = false;
  std::string keptAt;
  if (current.PathExists()) {
    if (!SameMs(current.PathLastWriteTime(), version.LastWriteTime())) {
      current.PathDelete();
      fetch = true;
    } else {
      keptAt = current.Path();
    }
  }
  CopyVersionValues(version, current);
  if (!keptAt.empty() && !current.GetIsFolder()) {
    const std::string path = current.Path();
    if (path != keptAt) current.PathChange(keptAt, path);
  }
  if (fetch) current.Retrieve();
}

//! A new entry of the list with V's name, folder flag, "ID" and values; a copy left at its path
//! is not V's content and goes (it is fetched when needed).
TDocumentFile* Recreate(TDocumentFiles& list, TDocumentFile& version) {
  TDocumentFile* created = list.InternalAdd(version.GetName(), {}, version.GetIsFolder());
  created->SetValueByName("ID", Variant(version.GetID()));
  CopyVersionValues(version, *created);
  if (created->PathExists()) created->PathDelete();
  return created;
}

//! A class record reloads its definition from its reverted files.
void ReloadClass(TRecord* document) {
  auto* dataClass = dynamic_cast<TDataClass*>(document);
  if (!dataClass) return;
  dataClass->ReloadDefinition();
  if (!dataClass->IsEditing()) dataClass->Edit();
  dataClass->SetModified(true);
}

}  // namespace

TDataRecord* TDocumentFile::RevertDocument() const {
  if (IsFileVersionEntry()) return Document();
  auto* version = dynamic_cast<TDataRecordVersion*>(Document());
  return version ? version->GetDocument() : nullptr;
}

void TDocumentFile::RevertToThisVersion() {
  TDataRecord* document = RevertDocument();
  if (!document) Fail("RevertToVersion", "revertToVersion() can be called only on a Version object.");
  if (document->IsFinalized()) Fail("RevertToVersion", "Cannot revert version on a finalized document.", true);
  if (document->IsCheckedOutNOTByMe())
    Fail("RevertToVersion", "Cannot revert version on a document checked out by another user.", true);
  auto* recordVersion = dynamic_cast<TDataRecordVersion*>(Document());
  if (recordVersion && SameText(recordVersion->VersionID(), document->VersionID()))
    Fail("RevertToVersion", "Cannot revert to the last version.");

  // A check-out reads the document's version list again, which lets go of a record version (the
  // owner of this entry's list): all three are held until the revert is done.
  TRef<TDocumentFile> self(this);
  TRef<TRecord> owner(GetOwner());
  TRef<TRecord> holdDocument(document);
  const bool checkOut = !document->IsCheckedOut();
  if (checkOut) document->CheckOut();
  try {
    InternalRevertToThisVersion();
    if (document->IsModified()) document->Save();
    if (checkOut) document->CheckIn(-1, -1, "");
  } catch (...) {
    if (checkOut) UndoRevertCheckOut(*document);
    throw;
  }
}

void TDocumentFile::InternalRevertToThisVersion() {
  TDataRecord* document = RevertDocument();
  TDocumentFiles* top = document ? document->Files() : nullptr;
  if (!top) return;
  TRef<TDocumentFile> self(this);
  TRef<TDocumentFile> current(top->GetByID(GetID(), true));
  if (current) {
    RevertEntry(*this, *current);
  } else {
    // The folders of the name, from the top, made where missing.
    TDocumentFiles* list = top;
    std::string path;
    for (const std::string& part : PathSplit(PathFolder(GetName()))) {
      if (part.empty()) continue;
      path = path.empty() ? part : path + "/" + part;
      TDocumentFile* folder = list->GetByShortName(part, false);
      if (!folder) folder = list->InternalAdd(path, {}, true);
      list = folder->Files();
    }
    current = TRef<TDocumentFile>(Recreate(*list, *this));
  }
  if (IsClassFile(GetName())) ReloadClass(document);
  if (!GetIsFolder()) return;

  TRef<TDocumentFiles> versionChildren(Files());
  versionChildren->Open();
  TRef<TDocumentFiles> children(current->Files());
  for (int32_t i = children->Count() - 1; i >= 0; --i)
    if (!versionChildren->GetByID(children->GetFile(i)->GetID(), false)) children->GetFile(i)->Delete();
  for (int32_t i = 0; i < versionChildren->Count(); ++i) versionChildren->GetFile(i)->InternalRevertToThisVersion();
}

void TDocumentFiles::RevertToThisVersion(TDocumentFiles* versionFiles) {
  if (!versionFiles) return;
  TRef<TDocumentFiles> self(this);
  TRef<TDocumentFiles> version(versionFiles);
  for (int32_t i = Count() - 1; i >= 0; --i)
    if (!versionFiles->GetByID(GetFile(i)->GetID(), false)) GetFile(i)->Delete();
  for (int32_t i = 0; i < versionFiles->Count(); ++i) {
    TDocumentFile* entry = versionFiles->GetFile(i);
    if (TDocumentFile* current = GetByID(entry->GetID(), false)) RevertEntry(*entry, *current);
    else Recreate(*this, *entry);
  }
  for (int32_t i = 0; i < versionFiles->Count(); ++i) {
    TDocumentFile* entry = versionFiles->GetFile(i);
    if (!entry->GetIsFolder()) continue;
    if (TDocumentFile* current = GetByID(entry->GetID(), false)) current->Files()->RevertToThisVersion(entry->Files());
  }
  // The children's lists share the owner: the class reloads once, for the whole tree.
  if (!fParent) ReloadClass(fOwner);
}

void UndoRevertCheckOut(TDataRecord& document) noexcept {
  TRef<TRecord> hold(&document);
  try {
    // A new record's cancel would drop it from its list; a new document has no versions anyway.
    if (!document.IsNew()) document.Cancel();
  } catch (...) {
  }
  try {
    // The deletions the revert made would otherwise travel with the next save.
    if (document.FilesCreated())
      if (auto* files = dynamic_cast<TDocumentFiles*>(document.Files())) files->ClearDeleted();
  } catch (...) {
  }
  try {
    document.UndoCheckOut();
  } catch (...) {
  }
}

}  // namespace kestrova
