// Server.SystemDatabase.Import.cpp - the import of exported rows into the system database: one row
// matched by its key fields, the system tables of a folder's "table.list", and the rows of the data
// classes' tables. All writing goes through a server transaction of the root session on the system
// storage alone, so the rows pass the same SQL as every other write of the node.
#include "Server.SystemDatabase.h"

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Variants.h"
#include "Server.PasswordHash.h"

namespace kestrova {

namespace {

TRef<IData> LoadResultSet(const std::string& path) {
  TRef<TData> data = MakeRef<TData>();
  TFileStream file(path, fmOpenRead);
  data->LoadFromStream(&file, dsfXML);
  return TRef<IData>(data.get());
}

// The named values of one record: every field whose value is assigned. A grantee's password
// comes in only in the stored form of a hash, made for that grantee, or empty: a backup restored
// keeps its users' passwords, while a clear or scrambled text, or one an installation folder gave
// every node, never becomes one (the system export writes none).
std::vector<TParameterRec> RecordValues(IData& data, int32_t record, bool grantees) {
  std::vector<TParameterRec> values;
  TStringList* fields = data.GetFields();
  for (int32_t f = 0; f < data.GetFieldsCount(); ++f) {
    Variant value = data.GetValue(record, f);
    if (value.IsEmpty()) continue;
    const std::string name = (*fields)[f];
    if (grantees && SameText(name, "PWD") && !V2Str(value).empty() && !IsPasswordHash(V2Str(value))) continue;
    values.push_back(Parameter(name, std::move(value)));
  }
  return values;
}

const TParameterRec* Find(const std::vector<TParameterRec>& values, const std::string& name) {
  for (const TParameterRec& v : values)
    if (SameText(v.Name, name)) return &v;
  return nullptr;
}

}  // namespace

bool TSystemDatabase::WriteRow(const std::string& table, const std::vector<std::string>& keys,
                               const std::vector<TParameterRec>& values, bool update) {
  // A row that cannot be matched by its key must never update the rows other records own.
  std::string keyText;
  bool complete = true;
  for (const std::string& key : keys) {
    const TParameterRec* value = Find(values, key);
    const bool given = value && !value->Value.IsNull();
    complete = complete && given;
    keyText += (keyText.empty() ? "" : ", ") + key + "=" + (given ? V2Str(value->Value) : std::string("(none)"));
  }
  if (!complete) {
    Error("A row of " + table + " has no value for one of its key fields and is not written: " + keyText, "");
    return false;
  }

  const std::vector<TRef<IStorage>> storages{SystemStorage()};
  auto matching = [&] {
    TRef<IQuery> query = fTransaction->Query(storages, table, "", true);
    for (size_t i = 0; i < keys.size(); ++i) {
      const Variant& value = Find(values, keys[i])->Value;
      if (i == 0)
        query->Where(keys[i], coEqual, value, {});
      else
        query->And(keys[i], coEqual, value, {});
    }
    return query;
  };
  bool exists = false;
  if (!keys.empty()) {
    TRef<IData> found = IDataArrayHelper::First(matching()->Select(std::vector<std::string>{keys.front()}));
    exists = found && found->GetRecordsCount() > 0;
  }
  if (!exists)
    fTransaction->Query(storages, table, "", true)->Insert(values);
  else if (update)
    matching()->Update(values);
  return true;
}

void TSystemDatabase::ImportTables(const std::string& folder, bool update) {
  const std::string list = folder + "table.list";
  if (!RegularFileExists(list)) return;
  StartTransaction();
  TStringList lines;
  lines.LoadFromFile(list);
  const std::string systemID = SystemStorage()->GetID();
  for (int32_t i = 0; i < lines.Count(); ++i) {
    const std::string table = lines[i];
    if (table.empty()) continue;
    // A line becomes a file name and a table name.
    if (!IsPlainTableName(table)) {
      Error("The line \"" + table + "\" of " + list + " names no table: a name holds only letters, digits, \"_\" and \"$\"",
            "");
      continue;
    }
    if (table.compare(0, 4, "SYS$") != 0) continue;
    const std::string file = folder + table + ".xml";
    if (!RegularFileExists(file)) continue;
    Out("Initializing " + table + "...");
    const TRef<IData> data = LoadResultSet(file);
    const std::vector<std::string> keys = ImportKeyFields(table);
    const bool storages = SameText(table, "SYS$STORAGE");
    const bool grantees = SameText(table, "SYS$GRANTEE");
    for (int32_t r = 0; r < data->GetRecordsCount(); ++r) {
      // The system storage's row stays as the creation wrote it from the configuration.
      if (storages && SameText(V2Str(data->GetValueByName(r, "ID")), systemID)) continue;
      WriteRow(table, keys, RecordValues(*data, r, grantees), update);
    }
  }
  CommitTransaction();
}

void TSystemDatabase::ImportClassData(const std::string& folder, bool update) {
  if (!ClassesBuilt()) {
    if (!fSkippedClasses) {
      const std::string line = "The data-class registry is not built yet: the tables and rows of the data classes are skipped.";
      Out(line);
      Log()->LogOperation("KestrovaServer: " + line);
    }
    fSkippedClasses = true;
    return;
  }
  // Right after a preparation the registry is empty, and an upgrade has no order yet.
  if (fServer.GetDataClasses()->Count() == 0 || fClasses.empty()) BuildClassOrder();
  struct TClassFile {
    const char* Suffix;
    std::vector<std::string> Keys;
  };
  const TClassFile files[] = {{"", {"ID"}}, {"$V", {"VER"}}, {"$F", {"ID", "VER"}}, {"$A", {"ID", "ACSUSR"}}};
  for (const TRef<IDataClass>& dataClass : fClasses) {
    const std::string name = dataClass->GetName();
    if (name.compare(0, 4, "SYS$") == 0) continue;
    if (!IsPlainTableName(name)) {
      Error("The data class " + name + " cannot name a file or a table: a name holds only letters, digits, \"_\" and \"$\"",
            "");
      continue;
    }
    Out(fPrefix + " " + name + " Data...");
    for (const TClassFile& f : files) {
      const std::string table = name + f.Suffix;
      const std::string file = folder + table + ".xml";
      if (!RegularFileExists(file)) continue;
      const TRef<IData> data = LoadResultSet(file);
      StartTransaction();
      for (int32_t r = 0; r < data->GetRecordsCount(); ++r) WriteRow(table, f.Keys, RecordValues(*data, r, false), update);
      CommitTransaction();
    }
  }
}

}  // namespace kestrova
