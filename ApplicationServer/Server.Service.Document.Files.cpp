// Server.Service.Document.Files.cpp - the document service's finalizing and packing, the reads of
// versions and files, and the retrieval of a content.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Common.Exception.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.h"
#include "Server.Service.Document.h"

namespace kestrova {

// Ends and thins out a document's versions, lists versions and files, and hands out a stored
// content by its archive id. The record lives in the table named after the class's root, its
// versions in that table's "$V" and their files in "$F", joined by VER. Finalizing writes the
// status and then packs; packing deletes the rows of the chosen versions and passes their archive
// ids on for removal. The list reads use the storage they are given, or the class's primary one.
// Retrieval starts from the archive id and works back to a document the session may see before any
// content is fetched.
void TDocumentService::DocumentFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                        const std::string& id, const TStringList& versionIDs) {
  const TDateTime now = Now();
  // The status goes to the class's working storages, while the pack below touches the primary
  // storage alone. With an empty versionIDs only the status and MDAT change.
  Bracket(transaction, [&] {
    // The whole status is replaced, a checked-out one too.
    transaction->Query(StoragesOf(dataClass->GetWorkingStorages()), RootName(dataClass), "", true)
        ->Where("ID", coEqual, Variant(id), {})
        ->Update(std::vector<TParameterRec>{Parameter("STATUS", Variant(int32_t{8})),
                                            Parameter("MDAT", Variant::FromDate(now))});
    DocumentPack(transaction, dataClass, id, versionIDs);
  });
}

// Works in three passes: it reduces the requested ids to versions that may go, collects the
// archive ids of their files, and only then deletes rows. The checks that can refuse the pack thus
// come before the first delete.
void TDocumentService::DocumentPack(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                    const std::string& id, const TStringList& versionIDs) {
  const std::string method = "DocumentDelete " + dataClass->GetName();
  // An empty request returns before the transaction is used at all; it does not mean "all
  // versions".
  if (versionIDs.IsEmpty()) return;
  Bracket(transaction, [&] {
    const TRef<IStorage> primary = PrimaryOf(dataClass, method);
    const std::string root = RootName(dataClass);
    // The versions of the document, less its current one: a pack never takes the current files.
    TRef<IData> record = IDataArrayHelper::First(transaction->Query({primary}, root, "", true)
                                                     ->Where("ID", coEqual, Variant(id), {})
                                                     ->Select(std::vector<std::string>{"VER"}));
    // With no record the current version is an empty string, and the versions found in "$V" alone
    // decide what can be packed.
    const std::string current = record && record->GetRecordsCount() > 0 ? V2Str(record->GetValue(0, 0)) : "";
    TRef<IData> stored = IDataArrayHelper::First(transaction->Query({primary}, root + "$V", "", true)
                                                     ->Where("ID", coEqual, Variant(id), {})
                                                     ->Select(std::vector<std::string>{"VER"}));
    std::set<std::string> versions;
    for (int32_t r = 0; stored && r < stored->GetRecordsCount(); ++r) versions.insert(V2Str(stored->GetValue(r, 0)));
    // Keeps an id only if it is stored for this document, is not the current version and was not
    // taken before. With v1, v2 and v3 stored and v3 current, a request for v1, v3, v9, v1 leaves
    // just v1; the others are skipped without an error.
    std::vector<std::string> packed;
    for (int i = 0; i < versionIDs.Count(); ++i) {
      const std::string& version = versionIDs[i];
      if (version != current && versions.count(version) &&
          std::find(packed.begin(), packed.end(), version) == packed.end())
        packed.push_back(version);
    }
    // The archive ids have to be read before the deletes, because the file rows are the only place
    // here that names them. An id can be collected twice, since a check-out copies file rows
    // together with their archive ids.
    std::vector<std::string> contents;
    // Set by any file row, even one with an empty ARCHID, so it is not the same as contents being
    // non-empty.
    bool rows = false;
    for (const std::string& version : packed) {
      TRef<IData> files = IDataArrayHelper::First(transaction->Query({primary}, root + "$F", "", true)
                                                      ->Where("VER", coEqual, Variant(version), {})
                                                      ->Select(std::vector<std::string>{"*"}));
      for (int32_t r = 0; files && r < files->GetRecordsCount(); ++r) {
        rows = true;
        const std::string archiveID = V2Str(files->GetValueByName(r, "ARCHID"));
        if (!archiveID.empty()) contents.push_back(archiveID);
      }
    }
    // Called for its refusal alone, the result being dropped: a storage without file storage stops
    // the pack while the rows are still in place. Versions without file rows need no file storage.
    if (rows)
      FileStorageOf(primary, method, "Cannot delete files from the storage %s as it does not file storage defined!");
    for (const std::string& version : packed) {
      // The file rows go with their version; deleted here as well where a database keeps no cascade.
      transaction->Query({primary}, root + "$F", "", true)->Where("VER", coEqual, Variant(version), {})->Delete();
      // The file rows above are matched by VER alone, which relies on packed holding only versions
      // read under this document's ID. Here the ID is matched as well.
      transaction->Query({primary}, root + "$V", "", true)
          ->Where("ID", coEqual, Variant(id), {})
          ->And("VER", coEqual, Variant(version), {})
          ->Delete();
    }
    // The list is moved away, so nothing after this call may read contents. It may be empty, when
    // no packed version had a file with an archive id.
    RemoveAfterCommit(transaction, primary, root, std::move(contents));
  });
}

// The newest version comes first, by MAJOR and then MINOR: 2.0, then 1.10, then 1.9. A checked-out
// document's working version is listed too, as check-out inserts its row into "$V". One storage is
// queried, though the result type is a vector.
std::vector<TRef<IData>> TDocumentService::DocumentVersionsRead(const TRef<ITransaction>& transaction,
                                                                const TRef<IDataClass>& dataClass,
                                                                const TRef<IStorage>& storage, const std::string& id) {
  // The versions are written under the root's tables, whatever the depth of the class.
  const std::string table = RootName(dataClass) + "$V";
  TRef<IStorage> source = storage ? storage : PrimaryOf(dataClass, "DocumentVersionsRead " + dataClass->GetName());
  return transaction->Query({source}, table, "", true)
      ->Where(table + ".ID", coEqual, Variant(id), {})
      ->OrderBy(table + ".MAJOR", "desc")
      ->OrderBy(table + ".MINOR", "desc")
      ->Select(std::vector<std::string>{"ID", "VER", "VERC", "VERCD", "VERD", "MAJOR", "MINOR", "CMNT"});
}

// Returns the file rows of one version with all their columns, ordered by name. The version id is
// not checked against a document, so an unknown one simply matches no rows.
TRef<IData> TDocumentService::FilesRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                        const TRef<IStorage>& storage, const std::string& versionID) {
  TRef<IStorage> source = storage ? storage : PrimaryOf(dataClass, "FilesRead " + dataClass->GetName());
  return IDataArrayHelper::First(transaction->Query({source}, RootName(dataClass) + "$F", "", true)
                                     ->Where("VER", coEqual, Variant(versionID), {})
                                     ->OrderBy("NAME", "asc")
                                     ->Select(std::vector<std::string>{"*"}));
}

// A check-out copies file rows with their ID unchanged, so one file ID has a row in each version
// that carries the file. The join adds the version's numbers and creator, and drops file rows
// whose version row is gone.
TRef<IData> TDocumentService::FileVersionsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                               const TRef<IStorage>& storage, const std::string& fileID) {
  TRef<IStorage> source = storage ? storage : PrimaryOf(dataClass, "FileVersionsRead " + dataClass->GetName());
  const std::string root = RootName(dataClass);
  const std::string files = root + "$F", versions = root + "$V";
  return IDataArrayHelper::First(transaction->Query({source}, files, "", true)
                                     ->Join(versions, "", "inner join")
                                     ->On(files + ".VER", versions + ".VER")
                                     ->Where(files + ".ID", coEqual, Variant(fileID), {})
                                     ->OrderBy(versions + ".MAJOR", "desc")
                                     ->OrderBy(versions + ".MINOR", "desc")
                                     ->Select(std::vector<std::string>{files + ".*", versions + ".MAJOR",
                                                                       versions + ".MINOR", versions + ".VERC"}));
}

void TDocumentService::FileRetrieve(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                    const TRef<IStorage>& storage, const std::string& archiveID, std::string& filePath,
                                    bool retrieveFileExt, std::string& fileExt, bool retrieveFileFlags,
                                    TDocumentFileFlags& fileFlags) {
  const std::string method = "FileRetrieve " + dataClass->GetName();
  TRef<IStorage> source = storage ? storage : dataClass->GetPrimaryStorage();
  // A storage of the client's own: the server's storage of that name. The primary storage is the
  // server's as it is.
  if (storage && !Supports<IServerDataStorage>(storage->GetDataStorage())) {
    TRef<IServerStorages> registry = fServer->GetStorages();
    source = registry ? registry->GetByName(storage->GetName()) : nullptr;
  }
  // Empty when the class has no primary storage, or when the server has no storage registry or
  // none of the given name.
  if (!source)
    Fail("FileRetrieve Arh ID:" + archiveID, esError, "File cannot be retrieved as specified storage does not exists!");
  TRef<IFileStorage> files = source->GetFileStorage();
  if (!files)
    Fail(method, esError,
         Format("Cannot retrieve files from the storage %s as it does not file storage defined!",
                {Variant(source->GetName())}));

  // Only a content that a file row of the class names, of a document the caller may see.
  const std::string root = RootName(dataClass);
  const std::string table = root + "$F", versions = root + "$V";
  TRef<IData> rows = IDataArrayHelper::First(
      transaction->Query({source}, table, "", true)
          ->Join(versions, "", "inner join")
          ->On(table + ".VER", versions + ".VER")
          ->Where(table + ".ARCHID", coEqual, Variant(archiveID), {})
          ->Select(std::vector<std::string>{versions + ".ID", table + ".NAME", table + ".FLAG"}));
  const int32_t count = rows ? rows->GetRecordsCount() : 0;
  if (count == 0) Fail(method, esError, Format("Document with archive id %s does not exist", {Variant(archiveID)}));
  // Several documents can name the same content, and one that the session may see is enough. The
  // last refusal is kept, to be raised if none allows it.
  std::exception_ptr refusal;
  bool allowed = false;
  std::set<std::string> asked;
  for (int32_t r = 0; r < count && !allowed; ++r) {
    const std::string document = V2Str(rows->GetValue(r, 0));
    // A document whose versions share the content comes back once per version; its access is
    // checked only the first time.
    if (!asked.insert(document).second) continue;
    try {
      fSession->CheckAccessRight(transaction, dataClass, document);
      allowed = true;
    } catch (const EAccessDenied&) {
      refusal = std::current_exception();
    }
  }
  // At least one row exists here, so the loop has run, and not allowed means that refusal holds an
  // exception. Errors other than EAccessDenied have already left the method from the loop.
  if (!allowed) std::rethrow_exception(refusal);

  files->FileRetrieve(archiveID, filePath);
  // The extension keeps its dot and is lowered: "Plan.PDF" gives ".pdf", and a name without an
  // extension gives an empty string.
  if (retrieveFileExt) {
    const std::string name = V2Str(rows->GetValue(0, 1));
    fileExt = UnicodeLowerCase(std::filesystem::path(name).extension().string());
  }
  // Only the low eight bits of FLAG are used: 257 gives 1.
  if (retrieveFileFlags)
    fileFlags = TDocumentFileFlags::FromBits(static_cast<uint8_t>(V2Int(rows->GetValue(0, 2), 0) & 0xFF));
}

}  // namespace kestrova
