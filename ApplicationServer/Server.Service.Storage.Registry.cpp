// Server.Service.Storage.Registry.cpp - the storage service's registry: the rows of SYS$STORAGE,
// their addition, change and removal with the reload of the node's list, the tests of a storage's
// connections, and the copy of the grantees into a storage that replicates them.
#include "Server.Service.Storage.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"
#include "Server.Storage.DataDriver.Text.h"
#include "Server.Storage.DriverFiles.h"
#include "Server.Storage.FileStorage.h"

namespace kestrova {

namespace {

Variant Text(const std::string& text) { return Variant(text); }
// The registry's flag columns hold "T" or "F" as text, not a boolean.
Variant Flag(bool value) { return Variant(std::string(value ? "T" : "F")); }

//! True for a password as the client sends it: empty, or scrambled with this deployment's key.
bool IsScrambled(const std::string& password) {
  // Empty stands for no password and is accepted without trying the key.
  if (password.empty()) return true;
  try {
    // The decrypted text is dropped; what counts is only whether DecryptPassword throws.
    DecryptPassword(password);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

//! The 21 columns of a row of SYS$STORAGE other than ID, in the table's order.
std::vector<TParameterRec> StorageColumns(const TStorageRow& row) {
  // A Type of zero becomes an empty string rather than a string holding one null character. ID is
  // left out so that StorageAdd can put it in front for the insert, while StorageEdit uses the
  // same list for an update that leaves the ID alone.
  return {{"TYP", Text(row.Type ? std::string(1, row.Type) : std::string())},
          {"NAME", Text(row.Name)},
          {"LABEL", Text(row.Label)},
          {"DESCRIPTION", Text(row.Description)},
          {"REPLG", Flag(row.ReplicateGrantees)},
          {"READONLY", Flag(row.ReadOnly)},
          {"OPT", Text(row.Options)},
          {"DSNAME", Text(row.DSName)},
          {"DSHOST", Text(row.DSHost)},
          {"DSUSER", Text(row.DSUser)},
          {"DSPWD", Text(row.DSPassword)},
          {"DSCHARSET", Text(row.DSCharset)},
          // The column is a flag of the table's kind, "T" or "F", which the registry reads.
          {"DSUTC", Flag(row.DSUTC)},
          {"DSDRIVER", Text(row.DSDriver)},
          {"DSLICENSE_COUNT", Variant(row.DSPoolSize)},
          {"FSNAME", Text(row.FSName)},
          {"FSHOST", Text(row.FSHost)},
          {"FSUSER", Text(row.FSUser)},
          {"FSPWD", Text(row.FSPassword)},
          {"FSDRIVER", Text(row.FSDriver)},
          {"FSLICENSE_COUNT", Variant(row.FSPoolSize)}};
}

}  // namespace

// ---- reading -----------------------------------------------------------------------------------------

TRef<IData> TStorageService::StoragesRead() {
  CheckRegistryReader("StoragesRead");
  // Unlike the overload with a class ID, this joins nothing, so each storage appears once,
  // attached or not.
  return MaskPasswords(IDataArrayHelper::First(SystemQuery("SYS$STORAGE")->Select(std::vector<std::string>{"*"})));
}

TRef<IData> TStorageService::StoragesRead(const std::string& dataClassID) {
  CheckRegistryReader("StoragesRead");
  TRef<IQuery> query = SystemQuery("SYS$STORAGE");
  query->Join("SYS$CLASS_STORAGE", "", "inner join")->On("SYS$STORAGE.ID", "SYS$CLASS_STORAGE.STORAGE");
  // An empty ID leaves the condition out and returns the attachments of all classes, the same rows
  // as DataClassStoragesRead.
  if (!dataClassID.empty()) query->Where("CLS", coEqual, Variant(dataClassID), {});
  return MaskPasswords(IDataArrayHelper::First(query->Select(std::vector<std::string>{"*"})));
}

// ---- adding, changing and removing -----------------------------------------------------------------

namespace {

// Why a row may not be written, or empty: the driver names become library paths, the passwords
// are unscrambled when the storage connects.
std::string RowError(const TStorageRow& row) {
  // The checks stop at the first error, drivers before passwords. An empty driver name is
  // accepted.
  if (!row.DSDriver.empty() && !IsPlainDriverName(row.DSDriver)) return DriverNameError(row.DSDriver);
  // "builtin", in any letter case, names the archive inside the server and no library, so it
  // passes without the name check. Only the file driver has this exception.
  if (!row.FSDriver.empty() && !SameText(row.FSDriver, "builtin") && !IsPlainDriverName(row.FSDriver))
    return DriverNameError(row.FSDriver);
  if (!IsScrambled(row.DSPassword)) return "The password of data storage " + row.DSName + " is not in scrambled form.";
  if (!IsScrambled(row.FSPassword)) return "The password of file storage " + row.FSName + " is not in scrambled form.";
  return {};
}

}  // namespace

void TStorageService::StorageAdd(const TStorageRow& row) {
  const std::string method = "StorageAdd " + row.Name;
  // Checked before the insert, so a refused row never reaches the table.
  if (const std::string error = RowError(row); !error.empty()) Error(method, error);

  // ID comes first, followed by the 21 columns: 22 values in one insert.
  std::vector<TParameterRec> values{{"ID", Text(row.ID)}};
  for (TParameterRec& column : StorageColumns(row)) values.push_back(std::move(column));
  SystemQuery("SYS$STORAGE")->Insert(values);

  TRef<IServerStorages> storages = fServer->GetStorages();
  // Without a storage list the row stays written, but there is nothing to reload and no storage
  // object to copy grantees into.
  if (!storages) return;
  // The list is reloaded after the insert so that GetByID can find the new storage. By the time
  // grantees are copied the row is in place, so an exception from the copy does not undo the
  // registration.
  storages->Init();
  if (!row.ReplicateGrantees) return;
  if (TRef<IStorage> storage = storages->GetByID(row.ID)) ReplicateGrantees(storage);
}

void TStorageService::StorageEdit(const TStorageRow& edited) {
  const std::string& id = edited.ID;
  TRef<IServerStorages> storages = fServer->GetStorages();
  TRef<IStorage> storage = storages ? storages->GetByID(id) : nullptr;
  // An ID the node does not know ends the edit quietly, with nothing written.
  if (!storage) return;

  TStorageRow row = edited;
  const std::string method = "StorageEdit " + row.Name;
  // A client edits what it read: a masked password stands for the stored one.
  if (row.DSPassword == kMaskedStoragePassword || row.FSPassword == kMaskedStoragePassword) {
    // One read serves both passwords and happens only when at least one is masked.
    TRef<IData> stored = IDataArrayHelper::First(SystemQuery("SYS$STORAGE")
                                                     ->Where("ID", coEqual, Variant(id), {})
                                                     ->Select(std::vector<std::string>{"DSPWD", "FSPWD"}));
    const bool found = stored && stored->GetRecordsCount() > 0;
    // Each password is replaced on its own. If the client sends the mask for DSPWD and a new
    // scrambled FSPWD, only DSPWD comes from the table. When no stored row is found, a masked
    // password becomes empty.
    if (row.DSPassword == kMaskedStoragePassword) row.DSPassword = found ? V2Str(stored->GetValueByName(0, "DSPWD")) : "";
    if (row.FSPassword == kMaskedStoragePassword) row.FSPassword = found ? V2Str(stored->GetValueByName(0, "FSPWD")) : "";
  }
  // Comes after the masks are replaced, so the password test sees the value that will be written
  // and not the mask.
  if (const std::string error = RowError(row); !error.empty()) Error(method, error);

  SystemQuery("SYS$STORAGE")->Where("ID", coEqual, Variant(id), {})->Update(StorageColumns(row));
  storages->Init();
  if (row.ReplicateGrantees) ReplicateGrantees(storage);
}

void TStorageService::StorageDelete(const std::string& id) {
  // The row goes first: a delete the database refuses (a storage still attached) leaves the
  // storage in the list too.
  SystemQuery("SYS$STORAGE")->Where("ID", coEqual, Variant(id), {})->Delete();
  TRef<IServerStorages> storages = fServer->GetStorages();
  // An ID missing from the list needs no further work; its row, if there was one, is already gone.
  if (TRef<IStorage> storage = storages ? storages->GetByID(id) : nullptr) storages->Delete(storage);
}

// ---- connection tests and backups ------------------------------------------------------------------

bool TStorageService::StorageTestDataStorageConnection(const std::string& storageID) {
  TRef<IServerStorages> storages = fServer->GetStorages();
  TRef<IStorage> storage = storages ? storages->GetByID(storageID) : nullptr;
  if (!storage) return false;
  TRef<IServerDataStorage> data = Supports<IServerDataStorage>(storage->GetDataStorage());
  if (!data) return false;
  TRef<IDataDriverTransaction> transaction;
  try {
    transaction = data->AcquireTransaction(nullptr);
  } catch (const std::exception& e) {
    // The caller sees only false here, so the driver's text is kept in the log.
    Log()->LogError("Storage " + storage->GetName() + ": the connection test found no driver", e.what());
    return false;
  }
  if (!transaction) return false;
  try {
    transaction->Start();
  } catch (...) {
    // The rollback after a failed start may throw as well. That exception is swallowed so that the
    // throw below passes on the first one, which tells why the connection failed.
    try {
      transaction->Rollback();
    } catch (...) {
    }
    throw;
  }
  transaction->Rollback();
  return true;
}

bool TStorageService::StorageTestFileStorageConnection(const std::string& storageID) {
  TRef<IServerStorages> storages = fServer->GetStorages();
  TRef<IStorage> storage = storages ? storages->GetByID(storageID) : nullptr;
  if (!storage) return false;
  TRef<IServerFileStorage> files = Supports<IServerFileStorage>(storage->GetFileStorage());
  if (!files || !files->Loaded()) return false;
  const std::string driver = files->GetDriver();
  // For a driver other than the built-in one, being loaded is the whole test: no file is written.
  // An empty driver name counts as the built-in archive.
  if (!driver.empty() && !SameText(driver, "builtin")) return true;

  // The built-in archive answers when its folder takes a file and gives it back.
  namespace fs = std::filesystem;
  // The new GUID gives each test its own file, so two tests at once do not meet. The content
  // repeats the probe's path, so it differs from test to test too.
  const std::string probe = ArchiveRootDir(files->GetHostName()) + ".probe-" + NewGuid();
  const std::string content = "kestrova " + probe;
  bool answered = false;
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffered bytes and sets the stream's fail state if that does not work.
    // Without it the check of out could pass before the data was written.
    out.close();
    if (out) {
      // The stream lives in this inner block and is closed before the removal below; Windows does
      // not remove a file that is still open this way.
      std::ifstream in(probe, std::ios::binary);
      const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      answered = back == content;
    }
  }
  std::error_code ec;
  // The overload with an error code does not throw. If the probe was never created, remove gives
  // false without an error, and the log entry then has an empty detail.
  const bool removed = fs::remove(probe, ec) && !ec;
  if (!answered || !removed)
    Log()->LogError("Storage " + storage->GetName() + ": the archive folder " + ArchiveRootDir(files->GetHostName()) +
                        " does not take, give back and remove a file",
                    ec ? ec.message() : std::string());
  return answered && removed;
}

bool TStorageService::StorageBackupDataStorage(const std::string& id, const std::string&) {
  Log()->LogError("Storage " + id + ": backups of data storages are not built", "");
  return false;
}

bool TStorageService::StorageBackupFileStorage(const std::string& id, const std::string&) {
  Log()->LogError("Storage " + id + ": backups of file storages are not built", "");
  return false;
}

// ---- the grantees of a storage that replicates them ----------------------------------------------

std::vector<std::string> ViewStatements(const std::string& path) {
  // Splits the file into statements that are run one by one. A statement ends at a line whose last
  // character is ';', outside a $$ body, so two statements on one line stay together.
  std::ifstream file(path);
  if (!file) throw Exception("The views file " + path + " cannot be read");
  std::vector<std::string> statements;
  std::string line, statement;
  bool body = false;
  while (std::getline(file, line)) {
    // Comments and empty lines are dropped only outside a body; inside $$ they belong to the
    // function's text and are kept.
    if (!body && (line.starts_with("--") || line.empty())) continue;
    statement += line + "\n";
    // Each $$ on the line switches between inside and outside. "AS $$" opens a body, so the
    // semicolons of the following lines end nothing. "$$ LANGUAGE plpgsql;" closes it, and its own
    // ';' then ends the statement. A line with two markers leaves the state unchanged.
    for (size_t at = line.find("$$"); at != std::string::npos; at = line.find("$$", at + 2)) body = !body;
    if (!body && !line.empty() && line.back() == ';') {
      // The statement ends in ';' and the added line break; both are cut off.
      statement.erase(statement.size() - 2);
      statements.push_back(statement);
      statement.clear();
    }
  }
  return statements;
}

// The kind is lowered, so "SQLite" gives "views.sqlite.sql" and the file must be named in lower
// case where the file system tells cases apart.
std::string ViewsFileName(const std::string& driverKind) { return "views." + UnicodeLowerCase(driverKind) + ".sql"; }

void TStorageService::ReplicateGrantees(const TRef<IStorage>& storage) {
  TRef<ISchema> schema = GranteeSchema(storage);
  // The views go with the tables: rights and grantee reads join them wherever records live.
  TRef<ISchemaReader> reader = Supports<ISchemaReader>(schema);
  // Asked before Write, while the schema still describes tables to be made. With none to create,
  // the views are left alone and only the rows are copied.
  const bool made = reader && reader->TablesCreate() && reader->TablesCreate()->Count() > 0;
  // Tables first, then the views that read them, then the rows: each step needs the one before it.
  schema->Write();
  if (made) WriteGranteeViews(storage);
  SyncStorageGrantees(storage);
}

void TStorageService::WriteGranteeViews(const TRef<IStorage>& storage) {
  TRef<IServerDataStorage> data = Supports<IServerDataStorage>(storage->GetDataStorage());
  const std::string kind = data ? data->Kind() : std::string();
  // The kind becomes part of a file name, so it must be a plain name. It is empty when the storage
  // has no server data storage.
  if (kind.empty() || !sqltext::IsPlainName(kind))
    Error("StorageAdd " + storage->GetName(), "The grantee views cannot be written: the storage's driver is not loaded.");
  // The file is read and split before the transaction is acquired, so an unreadable file fails
  // before any statement has run.
  const std::vector<std::string> statements = ViewStatements(Environment().ApplicationDir() + ViewsFileName(kind));
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  Bracket(transaction, [&] {
    for (const std::string& statement : statements)
      transaction->ExecuteSQL({storage}, statement, std::vector<TParameterRec>{});
  });
}

// Adds what the storage lacks and changes nothing else: a grantee or relation already there is
// skipped, so later edits or removals in the system storage are not carried over. Running it again
// inserts only what is new.
void TStorageService::SyncStorageGrantees(const TRef<IStorage>& storage) {
  const TRef<IStorage> system = fServer->GetSystemStorage();
  auto read = [this](const TRef<IStorage>& from, const char* table) {
    return IDataArrayHelper::First(
        fSession->AcquireTransaction()->Query({from}, table, "", true)->Select(std::vector<std::string>{"*"}));
  };
  // Everything is read before the first insert: a read on a transaction of its own would wait
  // for the copy's own write lock on a database that locks whole (SQLite).
  TRef<IData> source = read(system, "SYS$GRANTEE");
  TRef<IData> target = read(storage, "SYS$GRANTEE");
  TRef<IData> sourceRelations = read(system, "SYS$GRANTEE_RELATION");
  TRef<IData> targetRelations = read(storage, "SYS$GRANTEE_RELATION");
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  transaction->Start();
  try {
    // A null source skips the loop, and a null target counts as empty, so every source row is then
    // inserted.
    for (int32_t row = 0; source && row < source->GetRecordsCount(); ++row) {
      const Variant id = source->GetValueByName(row, "ID");
      // IDs are compared as text, which makes the match independent of the variant type each
      // database returns.
      bool present = false;
      for (int32_t t = 0; target && !present && t < target->GetRecordsCount(); ++t)
        present = V2Str(target->GetValueByName(t, "ID")) == V2Str(id);
      if (present) continue;
      std::vector<TParameterRec> values;
      for (const char* column : {"ID", "TYP", "NAME", "LABEL", "DSDN", "PWD", "ENABLED", "DESCRIPTION", "OCCUPATION",
                                 "TITLE", "EMAIL", "LOCKPER"})
        // Passwords live in the system storage alone.
        values.push_back({column, std::string_view(column) == "PWD" ? Variant(std::string())
                                                                     : source->GetValueByName(row, column)});
      transaction->Query({storage}, "SYS$GRANTEE", "", true)->Insert(values);
    }

    // The same two variables now hold the relations. Grantees were inserted first because a
    // relation names two of them.
    source = sourceRelations;
    target = targetRelations;
    for (int32_t row = 0; source && row < source->GetRecordsCount(); ++row) {
      const std::string member = V2Str(source->GetValueByName(row, "GRANTEE"));
      const std::string group = V2Str(source->GetValueByName(row, "GRANTEE_PARENT"));
      // A relation is known by its pair, not by the member alone: with (u1, g1) in the target,
      // (u1, g2) is still inserted.
      bool present = false;
      for (int32_t t = 0; target && !present && t < target->GetRecordsCount(); ++t)
        present = V2Str(target->GetValueByName(t, "GRANTEE")) == member &&
                  V2Str(target->GetValueByName(t, "GRANTEE_PARENT")) == group;
      if (present) continue;
      transaction->Query({storage}, "SYS$GRANTEE_RELATION", "", true)
          ->Insert(std::vector<TParameterRec>{{"GRANTEE", Variant(member)}, {"GRANTEE_PARENT", Variant(group)}});
    }
    // Grantees and relations are committed together, so a failure part way leaves neither behind.
    transaction->Commit();
  } catch (...) {
    // A failing rollback is only logged, so the caller receives the exception that stopped the
    // copy.
    try {
      transaction->Rollback();
    } catch (const std::exception& e) {
      Log()->LogError("SyncStorageGrantees: the rollback failed", e.what());
    }
    throw;
  }
}

}  // namespace kestrova
