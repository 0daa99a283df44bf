// Client.DocumentFiles.cpp - the file list: its field lists, reading from the node, the folder
// tree, adding, copying, linking, moving, finding, change tests and events.
#include "Client.DocumentFiles.h"

#include <filesystem>
#include <map>

#include "Client.DataRecord.EventDispatcher.h"
#include "Client.DataRecord.h"
#include "Client.Session.h"
#include "Common.ClassFields.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

// Keeps the file entries of a document, of a folder inside it, or of one file's version history;
// the type of the owner and the presence of a parent folder decide which. Opening reads a flat
// list from the node, and entries named "folder/file" are then moved into nested lists, one per
// folder. Additions pass through one routine that checks state, rights and name before it makes
// the record and copies the content into the document's folder. The loading flag lets reading use
// the same routines without a checkout, edit marks or add events, so it has to be reset on failure
// too. Both field lists are shared by the process and loaded on first use.
constexpr const char* kFieldsFile = "files.fields";

//! The fields loaded, and the folder they came from (a process has one program folder; tests have
//! one per test).
struct TSharedFileFields {
  // The full path the lists were loaded from; when the program folder changes, the comparison in
  // EnsureFields fails and both lists are read again.
  std::string Path;
  TRef<TClassFields> Files;
  TRef<TClassFields> Versions;
};

TSharedFileFields& Shared() {
  static TSharedFileFields fields;
  return fields;
}

// Makes a new list per call, so a caller may extend its result without touching another. Read
// errors and missing fields both surface as EClientError naming the path.
TRef<TClassFields> LoadFileFields(const std::string& path) {
  TRef<TClassFields> fields(new TClassFields("SYS$DATA$F", true));
  try {
    fields->LoadFromFile(path);
  } catch (const std::exception& e) {
    throw EClientError("TDocumentFiles", "Create", -1, esError,
                       "The file fields cannot be read from " + path + ": " + e.what());
  }
  // These fields are looked up by name while entries are made, linked and saved. Testing for them
  // at load reports a bad definition file at once, by field name, rather than in the middle of
  // such an operation.
  for (const char* name :
       {"ID", "VER", "LINKC", "LINKD", "NAME", "BUILD", "ARCHID", "FSIZE", "FHASH", "SHASH", "FLAG", "SDAT", "LWT"})
    if (fields->IndexOfName(name) < 0)
      throw EClientError("TDocumentFiles", "Create", -1, esError,
                         "The file fields of " + path + " lack the field " + std::string(name));
  return fields;
}

void EnsureFields() {
  const std::string path = Environment().ApplicationDir() + kFieldsFile;
  TSharedFileFields& shared = Shared();
  if (shared.Files && shared.Path == path) return;
  TRef<TClassFields> files = LoadFileFields(path);
  // The file is read a second time because the version fields below are added to the list itself;
  // a shared object would give them to ordinary file entries as well.
  TRef<TClassFields> versions = LoadFileFields(path);
  using K = TDataClassField::Kind;
  using D = TDataClassField::DataType;
  const TDataClassField::Visibility none;
  versions->Add("VERC", "", "Version Creator", K::Data, D::dtFixString, Variant(), 32, 0, true, false, -1, none, "",
                false, "", false);
  versions->Add("MAJOR", "", "Version Major", K::Data, D::dtInteger, Variant(1), 0, 0, false, false, -1, none, "",
                false, "", false);
  versions->Add("MINOR", "", "Version Minor", K::Data, D::dtInteger, Variant(0), 0, 0, false, false, -1, none, "",
                false, "", false);
  versions->Add("BUILD", "", "Version Build", K::Data, D::dtInteger, Variant(0), 0, 0, false, false, -1, none, "",
                false, "", false);
  // The store changes after both loads have succeeded. If either throws, the earlier path and
  // lists stay together, and the next call tries again.
  shared.Path = path;
  shared.Files = files;
  shared.Versions = versions;
}

// Gives null for a null session and for one that is not a client session; ReadFromServer then
// loads nothing.
TSession* ClientSessionOf(TSessionBase* session) { return dynamic_cast<TSession*>(session); }

//! Delivers a files event to the document's dispatcher, then to its list's.
template <class F>
void DeliverFilesEvent(TRecord* owner, F&& deliver) {
  // A version list is owned by a file, not by a document, so its events end here.
  auto* document = dynamic_cast<TDataRecord*>(owner);
  if (!document) return;
  // A handler may drop the last outside reference to the document; this one keeps it alive until
  // the list's dispatcher has been served too.
  TRef<TRecord> hold(document);
  if (TRecordEventDispatcher* dispatcher = document->GetEventDispatcher()) deliver(*dispatcher);
  if (IRecordOwner* list = document->Records())
    if (TRecordEventDispatcher* dispatcher = list->GetEventDispatcher()) deliver(*dispatcher);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Fields and construction

TClassFields* TDocumentFiles::FileFields() {
  EnsureFields();
  return Shared().Files.get();
}

TClassFields* TDocumentFiles::FileVersionFields() {
  EnsureFields();
  return Shared().Versions.get();
}

// The owner alone selects the fields: a file as owner means a version list. A folder's child list
// keeps the document as its owner and so uses the ordinary file fields, with the folder given as
// parent.
TDocumentFiles::TDocumentFiles(TSessionBase* session, TRecord* owner, TDocumentFile* parent)
    : TRecords(session, dynamic_cast<TDocumentFile*>(owner) ? FileVersionFields() : FileFields()),
      fOwner(owner),
      fParent(parent) {}

TDocumentFiles::~TDocumentFiles() = default;

// The new list gets the same owner and parent, so it is of the same kind and resolves to the same
// folder.
TRef<TRecords> TDocumentFiles::CreateRecords() { return MakeRef<TDocumentFiles>(GetSession(), fOwner, fParent); }

TRef<TRecord> TDocumentFiles::CreateRecord() {
  return MakeRef<TDocumentFile>(GetSession(), GetFields(), this, fOwner, fParent);
}

std::string TDocumentFiles::ObjectType() { return "FILE"; }
std::string TDocumentFiles::KeyField() { return "ID"; }

void TDocumentFiles::Fail(const char* method, const std::string& message) const {
  throw EClientError(ClassName(), method, -1, esError, message);
}

bool TDocumentFiles::IsVersionList() const { return dynamic_cast<TDocumentFile*>(fOwner) != nullptr; }

// For a version list the document is reached through the file that owns it. The result is null
// when the owner is neither a file nor a document, and callers test for that.
TDataRecord* TDocumentFiles::Document() const {
  if (auto* file = dynamic_cast<TDocumentFile*>(fOwner)) return file->Document();
  return dynamic_cast<TDataRecord*>(fOwner);
}

// Climbs from folder to containing list until there is no parent, or the parent is not in a file
// list. Names are paths from the document's folder, so a test for uniqueness has to start at this
// list.
const TDocumentFiles* TDocumentFiles::Top() const {
  const TDocumentFiles* list = this;
  while (list->fParent && dynamic_cast<TDocumentFiles*>(list->fParent->Records()))
    list = static_cast<TDocumentFiles*>(list->fParent->Records());
  return list;
}

// Looks at the direct owner, so it is false for a version list even when the file's document is
// new.
bool TDocumentFiles::IsDocumentNew() const {
  auto* document = dynamic_cast<TDataRecord*>(fOwner);
  return document && document->IsNew();
}

bool TDocumentFiles::IsDocumentCheckedOutByMe() const {
  auto* document = dynamic_cast<TDataRecord*>(fOwner);
  return document && document->IsCheckedOutByMe();
}

// ---------------------------------------------------------------------------------------------
// Reading

void TDocumentFiles::ReadFromServer() {
  TSession* session = ClientSessionOf(GetSession());
  TDataRecord* document = Document();
  // Without a client session or a document nothing is read, and the list opens empty.
  if (!session || !document) return;
  if (IsVersionList()) {
    SetReadOnly(true);
    auto* file = static_cast<TDocumentFile*>(fOwner);
    // With a file as owner and no parent, the rows are the versions of that one file.
    if (!fParent) {
      Load(session->FileVersionsRead(document->GetTransaction(), document->GetDataClass(), document->GetStorage(),
                                     file->GetID()));
      return;
    }
    // A folder version: the whole version is read, and the folder's children are taken from it.
    Load(session->FilesRead(document->GetTransaction(), document->GetDataClass(), document->GetStorage(),
                            fParent->GetVersionID()));
    BuildFolderStructure();
    TDocumentFile* found = GetByName(fParent->GetName(), true);
    TRef<TRecord> folder(found);
    // These references keep the folder and its child list alive across Clear, which empties the
    // tree that holds them.
    TRef<TDocumentFiles> children(found && found->HasFiles() ? found->Files() : nullptr);
    Clear();
    if (!children) return;
    // Counting down keeps the remaining indexes valid while Detach takes children out of the list.
    for (int32_t i = children->Count() - 1; i >= 0; --i) {
      TRef<TRecord> child = children->Get(i)->Detach();
      Append(child, false, true, true);
    }
    return;
  }
  // A folder's list is filled when the top list builds the tree, and a new document has nothing
  // stored, so neither asks the node.
  if (fParent || document->IsNew() || document->IsNewDeleted()) return;
  // Transaction, class and storage come from the holder, while the version asked for remains the
  // document's own.
  TDataRecord* holder = FilesHolder(document);
  Load(session->FilesRead(holder->GetTransaction(), holder->GetDataClass(), holder->GetStorage(),
                          document->VersionID()));
  BuildFolderStructure();
}

// Reads the entries before the base class marks the list open, then sends the open event. Loading
// mode covers all three steps and is ended on both ways out; a flag left set would let later
// additions skip the checkout test.
void TDocumentFiles::Open() {
  if (IsOpened()) return;
  // Keeps the list alive if an event handler releases the last other reference to it.
  TRef<TDocumentFiles> self(this);
  SetLoading(true);
  try {
    ReadFromServer();
    TRecords::Open();
    if (dynamic_cast<TDataRecord*>(fOwner)) DoOnOpen();
  } catch (...) {
    SetLoading(false);
    throw;
  }
  SetLoading(false);
}

void TDocumentFiles::Clear() {
  // The event goes out first, while handlers can still see the entries about to go.
  if (dynamic_cast<TDataRecord*>(fOwner)) DoOnClear();
  TRecords::Clear();
}

void TDocumentFiles::Assign(TRecords* other) {
  if (!dynamic_cast<TDocumentFiles*>(other))
    throw Exception((other ? other->ClassName() : std::string("nil")) + " cannot be assigned to TDocumentFiles");
  TRecords::Assign(other);
}

// Whatever list the record came from, it takes this list's parent folder. Moves and the tree
// building rely on this, since neither sets the parent itself.
TRef<TRecord> TDocumentFiles::Append(const TRef<TRecord>& record, bool copy, bool lockEvents, bool setOwner) {
  TRef<TRecord> appended = TRecords::Append(record, copy, lockEvents, setOwner);
  if (auto* file = dynamic_cast<TDocumentFile*>(appended.get())) file->SetParent(fParent);
  return appended;
}

// The parent folder is asked first, so a folder inside a version list uses that folder's path.
// Other version lists work in the temporary folder, and without a document the result is empty.
std::string TDocumentFiles::CacheDir() {
  if (fParent) return WithDelimiter(fParent->Path());
  if (IsVersionList()) return Environment().TemporaryDir();
  TDataRecord* document = Document();
  return document ? document->FilesCacheDir() : std::string();
}

std::vector<TDocumentFile*> TDocumentFiles::ToArray() const {
  std::vector<TDocumentFile*> files;
  for (int32_t i = 0; i < Count(); ++i) files.push_back(GetFile(i));
  return files;
}

// This level's entries come first, then the contents of its folders: with a, the folder b holding
// b/d, and c, the order is a, b, c, b/d.
std::vector<TDocumentFile*> TDocumentFiles::AllFiles() const {
  std::vector<TDocumentFile*> files = ToArray();
  for (int32_t i = 0; i < Count(); ++i) {
    TDocumentFile* file = GetFile(i);
    if (!file->GetIsFolder() || !file->HasFiles()) continue;
    const std::vector<TDocumentFile*> below = file->Files()->AllFiles();
    files.insert(files.end(), below.begin(), below.end());
  }
  return files;
}

// ---------------------------------------------------------------------------------------------
// The folder tree

TDocumentFile* TDocumentFiles::EnsureFolder(const std::string& folderPath,
                                            std::vector<std::pair<std::string, TDocumentFile*>>& index) {
  auto lookup = [&index](const std::string& name) -> TDocumentFile* {
    // A later entry of the same name replaces an earlier one.
    for (auto it = index.rbegin(); it != index.rend(); ++it)
      if (it->first == name) return it->second;
    return nullptr;
  };
  TDocumentFiles* list = this;
  TDocumentFile* folder = nullptr;
  std::string path;
  // For "a/b/c" the loop looks up "a", then "a/b", then "a/b/c", making a missing one in the list
  // of the folder before it. The last folder is returned, or null when the path has no parts.
  for (const std::string& part : TDocumentFile::PathSplit(folderPath)) {
    path = path.empty() ? part : path + "/" + part;
    folder = lookup(path);
    if (!folder) {
      // A folder the node's list lacks is made here: new, without changes, uploaded by the next save.
      list->SetLoading(true);
      try {
        // Loading mode lets this pass without a checkout and without an add event, since opening a
        // document for reading may lead here.
        folder = list->InternalAdd(path, {}, true);
      } catch (...) {
        list->SetLoading(false);
        throw;
      }
      list->SetLoading(false);
      // InternalAdd has just set values such as NAME and VER. Their change marks and the edit
      // level are cleared, so that building the tree does not look like a user's edit.
      for (int32_t i = 0; i < folder->GetFields()->Count(); ++i) folder->SetValueIsChangedByIndex(i, false);
      folder->InternalSetEditLevel(0);
      // Later entries below the same path now find this folder; otherwise "a/x" and "a/y" would
      // make "a" twice.
      index.emplace_back(path, folder);
    }
    list = folder->Files();
  }
  return folder;
}

// Turns the flat list into a tree: "a/x.txt" leaves this list for the list of folder "a", which is
// made if the node sent none. Names keep their full path; what changes is the list an entry sits
// in.
void TDocumentFiles::BuildFolderStructure() {
  TRef<TDocumentFiles> self(this);
  std::vector<std::pair<std::string, TDocumentFile*>> index;
  // The loop walks this snapshot because Detach and Append change the list underneath it. Its
  // references also keep the records alive, and with them the plain pointers in the index, while
  // an entry is between two lists.
  std::vector<TRef<TRecord>> entries;
  for (int32_t i = 0; i < Count(); ++i) {
    entries.emplace_back(Get(i));
    index.emplace_back(GetFile(i)->GetName(), GetFile(i));
  }
  TDataRecord* document = Document();
  const std::string root = document ? document->FilesCacheDir() : std::string();
  SetLoading(true);
  try {
    for (const TRef<TRecord>& record : entries) {
      auto* file = static_cast<TDocumentFile*>(record.get());
      const std::string folderPath = TDocumentFile::PathFolder(file->GetName());
      if (folderPath.empty()) continue;
      // A folder part that would leave the document makes no folder: the entry stays where it is,
      // and its retrieval refuses it.
      std::string probe;
      if (!root.empty() && !TDocumentFile::ConfinedName(root, folderPath, probe)) continue;
      TDocumentFile* folder = EnsureFolder(folderPath, index);
      // A folder must not be moved into its own list.
      if (!folder || folder == file) continue;
      TDocumentFiles* target = folder->Files();
      // An entry already in the right list stays, so building the tree again does not move it.
      if (file->Records() == target) continue;
      TRef<TRecord> moved = file->Detach();
      target->Append(moved, false, true, true);
    }
  } catch (...) {
    SetLoading(false);
    throw;
  }
  SetLoading(false);
}

// ---------------------------------------------------------------------------------------------
// Adding

std::string TDocumentFiles::InFolder(const std::string& name) const {
  // In the list of folder "docs", "x.txt" becomes "docs/x.txt", because an entry's name is its
  // path from the document's folder.
  return fParent ? TDocumentFile::PathCombine(fParent->GetNameWithoutExtension(), name) : name;
}

// With number 0 the plain name is tried first, then numbered ones: "docs/report.txt", "docs/report
// (1).txt", "docs/report (2).txt". The whole tree is searched with exact case, and numbering
// starts from the given name each time, so suffixes do not pile up.
std::string TDocumentFiles::GetUniqueFileName(const std::string& name, int32_t number) const {
  const TDocumentFiles* top = Top();
  for (;; ++number) {
    std::string candidate = name;
    if (number > 0) {
      const std::string folder = TDocumentFile::PathFolder(name);
      std::string shortName = TDocumentFile::PathFileName(name);
      // The last dot starts the extension, so "a.tar.gz" gives "a.tar (1).gz". A leading dot does
      // not count: ".profile" gives ".profile (1)".
      const size_t dot = shortName.rfind('.');
      const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : shortName.substr(dot);
      shortName = Format("%s (%d)%s",
                         {Variant(shortName.substr(0, shortName.size() - ext.size())), Variant(number), Variant(ext)});
      candidate = folder.empty() ? shortName : folder + "/" + shortName;
    }
    if (!top->GetByName(candidate, true)) return candidate;
  }
}

// The common end of the add routines. Checks come before the record is made, the name before the
// path that depends on it, and the event after the content is in place. The caller passes the full
// name, already made unique if it needs to be.
TDocumentFile* TDocumentFiles::InternalAdd(const std::string& name, const std::string& sourcePath, bool isFolder) {
  // Loading mode passes these two tests, as folders made while reading need no checkout; the right
  // and the name are still checked below.
  if (!IsLoading()) {
    if (IsVersionList()) Fail("InternalAdd", "Cannot add file. File version object is read-only!");
    if (!IsDocumentNew() && !IsDocumentCheckedOutByMe())
      Fail("InternalAdd", "Checkout the document before adding or modifying its files!");
  }
  if (fOwner) fOwner->CheckRight("fc", true);
  // The name must stay below the document's folder before anything changes. An empty name is a
  // file that is the document's whole folder (a module application's one file).
  const bool wholeFolder = name.empty() && !isFolder && !fParent;
  if (TDataRecord* document = Document(); document && !IsVersionList() && !wholeFolder) {
    std::string probe;
    if (!TDocumentFile::ConfinedName(document->FilesCacheDir(), name, probe))
      Fail("InternalAdd",
           "The file name \"" + AdjustForFileSystem(name).substr(0, 80) + "\" leaves the folder of its document");
  }
  // AfterAdd fills in a fresh ID and zeroes the flags, so the name, version and folder mark have
  // to be set after this call.
  TRef<TRecord> record = TRecords::Add();
  auto* file = static_cast<TDocumentFile*>(record.get());
  file->SetValueByName("NAME", Variant(name));
  if (auto* owner = dynamic_cast<TDocumentFile*>(fOwner)) file->SetValueByName("VER", Variant(owner->GetVersionID()));
  else if (TDataRecord* document = Document()) file->SetValueByName("VER", Variant(document->VersionID()));
  if (isFolder) file->SetIsFolder(true);
  // Without a document there is no folder for a working copy; the entry is returned with no copy
  // made and no event sent.
  if (!Document()) return file;

  const std::string path = file->Path();
  std::error_code ec;
  // The error code keeps a failure from throwing here; a folder that is still missing is met by
  // the copy below.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // A source that is empty or names neither a file nor a folder adds the entry alone, with no size
  // and no working copy.
  const bool isFile = !sourcePath.empty() && RegularFileExists(sourcePath);
  const bool isDir = !sourcePath.empty() && !isFile && DirectoryExists(sourcePath);
  if (isFile || isDir) {
    file->InternalSetValueByIndex(file->IndexOfField("FSIZE"), Variant(TPathHelper::GetFileSize(sourcePath)), true);
    // Paths compare exactly: on Linux two names that differ in case are two files.
    if (path != sourcePath) TDocumentFile::PathCopy(sourcePath, path, file->CopyFileMode());
    // A copy of a read-only source may be read-only itself, so that is cleared before the copy is
    // changed. It is then stamped with the time of adding, not the source's time.
    file->PathIsReadOnly(false);
    file->PathLastWriteTime(NowUTC());
  }
  // Sent last, so handlers see the finished entry with its copy in place.
  if (!IsLoading()) DoOnAdd(file);
  return file;
}

TDocumentFile* TDocumentFiles::Add(const std::string& name, const std::string& sourcePath) {
  return InternalAdd(GetUniqueFileName(InFolder(name), 0), sourcePath, false);
}

// Copies an entry, possibly from another document, with its children. Retrieve runs first so that
// there is a local copy to read. A folder passes no source: its children are added one by one
// through the new folder's list, so they take the new folder's name, even a numbered one.
TDocumentFile* TDocumentFiles::Add(TDocumentFile* file) {
  if (!file) return nullptr;
  TRef<TRecord> hold(file);
  file->Retrieve();
  std::string source;
  if (!file->GetIsFolder()) source = file->Path();
  TDocumentFile* added = InternalAdd(GetUniqueFileName(InFolder(file->GetShortName()), 0), source, file->GetIsFolder());
  if (file->HasFiles()) {
    TDocumentFiles* children = file->Files();
    for (int32_t i = 0; i < children->Count(); ++i) added->Files()->Add(children->GetFile(i));
  }
  return added;
}

// Makes an entry that refers to another file and gets no working copy here, as no source path is
// passed. Children of a folder are linked the same way, one by one.
TDocumentFile* TDocumentFiles::AddLink(TDocumentFile* file) {
  if (!file) return nullptr;
  TRef<TRecord> hold(file);
  TDocumentFile* link = InternalAdd(GetUniqueFileName(InFolder(file->GetShortName()), 0), {}, false);
  for (const char* field : {"ID", "NAME", "ARCHID", "FLAG", "FSIZE", "FHASH", "SHASH", "SDAT", "LWT", "LINKC", "LINKD"})
    link->SetValueByName(field, file->GetValueByName(field));
  // If the source was a link itself, its LINKC and LINKD were copied above and are kept, so the
  // new link refers to the original document and not to the one in between.
  if (!link->IsLink()) {
    TDataRecord* document = file->Document();
    TRef<IDataClass> dataClass = file->DocumentDataClass();
    link->SetValueByName("LINKC", Variant(dataClass ? dataClass->GetName() : std::string()));
    link->SetValueByName("LINKD", Variant(document ? document->GetID() : std::string()));
  }
  if (file->HasFiles()) {
    TDocumentFiles* children = file->Files();
    for (int32_t i = 0; i < children->Count(); ++i) link->Files()->AddLink(children->GetFile(i));
  }
  return link;
}

TDocumentFile* TDocumentFiles::GetByNameOrAdd(const std::string& name) {
  if (TDocumentFile* file = GetByName(name, true)) return file;
  return Add(name);
}

void TDocumentFiles::Move(TDocumentFile* file) {
  if (!file || file->Records() == this) return;
  TRef<TRecord> hold(file);
  // The name and its confinement are settled before the file is touched, so a refusal leaves it
  // where it was.
  const std::string name = GetUniqueFileName(InFolder(file->GetShortName()), 0);
  if (TDataRecord* document = Document()) {
    std::string probe;
    if (!TDocumentFile::ConfinedName(document->FilesCacheDir(), name, probe))
      Fail("Move",
           "The file name \"" + AdjustForFileSystem(name).substr(0, 80) + "\" leaves the folder of its document");
  }
  if (!file->IsEditing()) file->Edit();
  std::string oldPath;
  // The old path has to be taken before Detach and the new name change it. A name that leaves the
  // document throws here; the path then stays empty and no working copy is moved.
  try {
    oldPath = file->Path();
  } catch (const EClientError&) {
  }
  TRef<TRecord> moved = file->Detach();
  Append(moved, false, true, true);
  file->SetValueByName("NAME", Variant(name));
  if (!oldPath.empty()) file->PathChange(oldPath, file->Path());
  // The children's names begin with the folder's path, so they have to follow its new name.
  file->BuildChildrenNames();
}

// Refuses additions to a version list unless it is loading. Otherwise the owner is put into edit
// mode and marked modified, because a new file is a change of its document; while loading, the
// owner is left alone.
void TDocumentFiles::BeforeAdd() {
  if (!IsLoading() && IsVersionList()) throw EAbort("A file version list cannot be added to");
  TRecords::BeforeAdd();
  if (IsLoading() || !fOwner) return;
  if (!fOwner->IsEditing()) fOwner->Edit();
  fOwner->SetModified(true);
}

void TDocumentFiles::AfterAdd(TRecord* record) {
  TRecords::AfterAdd(record);
  record->SetValueByName("ID", Variant(LowerAscii(NewGuid())));
  record->SetValueByName("FLAG", Variant(0));
  record->SetValueByName("BUILD", Variant(0));
}

// ---------------------------------------------------------------------------------------------
// Finding

TDocumentFile* TDocumentFiles::Find(const std::function<bool(TDocumentFile*)>& predicate, bool recursive) const {
  // Depth first: an entry is tested before its children, and a folder's children before the next
  // sibling. The first match ends the search, so on duplicates the earliest in this order wins.
  for (int32_t i = 0; i < Count(); ++i) {
    TDocumentFile* file = GetFile(i);
    if (predicate(file)) return file;
    if (recursive && file->GetIsFolder() && file->HasFiles())
      if (TDocumentFile* found = file->Files()->Find(predicate, true)) return found;
  }
  return nullptr;
}

TDocumentFile* TDocumentFiles::GetByID(const std::string& id, bool recursive) const {
  return Find([&](TDocumentFile* file) { return file->GetID() == id; }, recursive);
}

// Compares the full name with its folder path, in exact case: "docs/x.txt" matches, "x.txt" alone
// does not find it.
TDocumentFile* TDocumentFiles::GetByName(const std::string& name, bool recursive) const {
  return Find([&](TDocumentFile* file) { return file->GetName() == name; }, recursive);
}

// Files in different folders may share a short name; a recursive search returns the first in tree
// order.
TDocumentFile* TDocumentFiles::GetByShortName(const std::string& name, bool recursive) const {
  return Find([&](TDocumentFile* file) { return file->GetShortName() == name; }, recursive);
}

TDocumentFile* TDocumentFiles::Find(const std::string& name, bool recursive, bool caseSensitive) const {
  return Find(
      [&](TDocumentFile* file) {
        return caseSensitive ? file->GetName() == name : AnsiSameText(file->GetName(), name);
      },
      recursive);
}

// ---------------------------------------------------------------------------------------------
// State

bool TDocumentFiles::HasChanges() {
  for (int32_t i = 0; i < Count(); ++i)
    if (GetFile(i)->IsChanged()) return true;
  return false;
}

// HasChanges looks at present entries, so deletions have to be asked for separately; a list whose
// sole change is a removed file counts as changed.
bool TDocumentFiles::IsChanged() { return HasDeletedFiles() || HasChanges(); }

bool TDocumentFiles::IsModified() {
  if (HasDeletedFiles()) return true;
  for (int32_t i = 0; i < Count(); ++i)
    if (GetFile(i)->IsModified()) return true;
  return false;
}

// Asks the present entries alone; unlike IsChanged, it does not count deleted files.
bool TDocumentFiles::IsChangedLocally() {
  for (int32_t i = 0; i < Count(); ++i)
    if (GetFile(i)->IsChangedLocally()) return true;
  return false;
}

bool TDocumentFiles::IsModifiedLocally() {
  for (int32_t i = 0; i < Count(); ++i)
    if (GetFile(i)->IsModifiedLocally()) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Events

void TDocumentFiles::DoOnOpen() {
  // In a folder's list the owner is still the document, so its events reach the same dispatchers,
  // with this list as the argument.
  DeliverFilesEvent(fOwner, [&](TRecordEventDispatcher& d) { d.DoOnFilesOpen(Document(), this); });
}

void TDocumentFiles::DoOnAdd(TDocumentFile* file) {
  DeliverFilesEvent(fOwner, [&](TRecordEventDispatcher& d) { d.DoOnFilesAdd(Document(), this, file); });
}

void TDocumentFiles::DoOnClear() {
  DeliverFilesEvent(fOwner, [&](TRecordEventDispatcher& d) { d.DoOnFilesClear(Document(), this); });
}

void TDocumentFiles::DoOnDelete(TDocumentFile* file) {
  DeliverFilesEvent(fOwner, [&](TRecordEventDispatcher& d) { d.DoOnFilesDelete(Document(), this, file); });
}

// ---------------------------------------------------------------------------------------------
// Enumerator

bool TDocumentFilesEnumerator::MoveNext() {
  // The count is read on each call, so entries appended during the walk are visited too. At the
  // end the index stays on the last entry.
  if (!fList || fIndex >= fList->Count() - 1) return false;
  ++fIndex;
  return true;
}

// Meaningful after MoveNext has returned true; without a list the result is null.
TDocumentFile* TDocumentFilesEnumerator::GetCurrent() const { return fList ? fList->GetFile(fIndex) : nullptr; }

}  // namespace kestrova
