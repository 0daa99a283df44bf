// Server.Service.Data.cpp - the data service: reading and writing records.
#include "Server.Service.Data.h"

#include <cctype>
#include <regex>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Condition.h"
#include "Common.Interfaces.Grantees.h"
#include "Common.Parameters.h"
#include "Common.Query.DataClasses.h"
#include "Common.Query.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Sorting.h"
#include "Common.Utils.h"

namespace kestrova {

namespace {

// The bits of STATUS that only the document and finalize operations set: checked out, finalized.
constexpr int32_t kCheckedOut = 1;
constexpr int32_t kFinalized = 8;
constexpr int32_t kHeldStatusBits = kCheckedOut | kFinalized;

// The columns a record edit never takes from a client: the identity, the creation and the
// versions of the record.
constexpr const char* kColumnsNotEdited[] = {"ID",  "CUSR",  "CDAT",  "CLS",   "VER",   "VERC",
                                             "VERD", "WVER", "WVERC", "WVERD", "MAJOR", "MINOR"};

// True when the class's root has a column of that name.
bool HasColumn(const TRef<IDataClass>& dataClass, const char* name) {
  TClassFields* fields = dataClass->GetRootClass()->GetFields();
  return fields && fields->ByName(name);
}

// Adds the value under name unless attributes has it, where the root's fields have that column.
void Complete(const TRef<IParameters>& attributes, TClassFields* rootFields, const char* name, const Variant& value) {
  if (rootFields && !attributes->Exists(name) && rootFields->ByName(name)) attributes->Add(name, value);
}
void Complete(const TRef<IParameters>& attributes, const TRef<IDataClass>& dataClass, const char* name,
              const Variant& value) {
  Complete(attributes, dataClass->GetRootClass()->GetFields(), name, value);
}

// The columns a new record is given when its caller gives none, in the order they are added.
enum TSystemColumn { scOUSR, scCUSR, scCDAT, scCLS, scSTATUS, scVER, scVERC, scVERD, scMAJOR, scMINOR, scCount };
constexpr const char* kSystemColumns[scCount] = {"OUSR", "CUSR", "CDAT", "CLS",   "STATUS",
                                                 "VER",  "VERC", "VERD", "MAJOR", "MINOR"};

// Which of those columns a table's fields hold, told by one pass over the fields rather than a
// search of them for each column.
class TSystemColumns {
public:
  explicit TSystemColumns(TClassFields* fields) {
    if (!fields) return;
    for (TClassField* field : *fields) {
      const std::string& name = field->GetName();
      if (name.empty()) continue;
      // Only a name of a column's length and first letter is compared whole.
      const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
      for (int c = 0; c < scCount; ++c) {
        const std::string_view column = kSystemColumns[c];
        if (column.size() != name.size() || column[0] != first || (fHeld & (1u << c))) continue;
        if (!SameText(name, column)) continue;
        fHeld |= 1u << c;
        break;
      }
    }
  }
  bool Holds(TSystemColumn column) const { return (fHeld & (1u << column)) != 0; }

private:
  uint32_t fHeld = 0;
};

// A value for a field the class and its bases do not have is the caller's mistake: it is named
// before anything is written, rather than failing inside the statement's making.
void CheckFieldsExist(const TRef<IDataClass>& dataClass, const TRef<IParameters>& attributes) {
  for (int32_t i = 0; i < attributes->Count(); ++i) {
    const std::string name = attributes->Get(i)->IParameter_GetName();
    if (!FindClassField(dataClass, name))
      throw EMalformedInput("Data-class " + dataClass->GetName() + " has no field " + name + ".");
  }
}

// The table of the root class's access rows.
std::string AccessTable(const TRef<IDataClass>& dataClass) { return dataClass->GetRootClass()->GetName() + "$A"; }

// The record identifier as a read of the class names it: the root class's table, or, for a custom
// class, the name its own select gives that table ("select * from SYS$DATA DATA inner join ...").
std::string IDColumn(const TRef<IDataClass>& dataClass) {
  const std::string root = dataClass->GetRootClass()->GetName();
  TClassDefinition* definition = dataClass->IsCustomClass() ? dataClass->GetDefinition() : nullptr;
  const std::string select = definition && definition->GetSQL() ? definition->GetSQL()->GetSelect() : std::string();
  if (select.empty()) return root + ".ID";
  std::string escaped;
  for (char c : root) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') escaped += '\\';
    escaped += c;
  }
  static const std::regex kNotAnAlias(
      "where|inner|left|right|full|cross|join|natural|on|order|group|union|limit|having|outer", std::regex::icase);
  const std::regex entry(
      "\\b(?:from|join)\\s+" + escaped + "(?:\\s+as)?(?:\\s+([A-Za-z_][A-Za-z0-9_$]*))?(?![A-Za-z0-9_$])",
      std::regex::icase);
  std::smatch found;
  if (!std::regex_search(select, found, entry)) return root + ".ID";
  const std::string alias = found[1].matched ? found[1].str() : std::string();
  return (alias.empty() || std::regex_match(alias, kNotAnAlias) ? root : alias) + ".ID";
}

}  // namespace

TDataService::~TDataService() = default;

void TDataService::RecordsRead_ProcessSelect(std::vector<TQuerySelect>& selects, const TRef<IDataClass>& dataClass) {
  if (!dataClass) return;
  if (TRef<IDataClass> base = dataClass->GetBaseClass()) RecordsRead_ProcessSelect(selects, base);
  TClassFields* fields = dataClass->GetFields();
  if (!fields) return;
  for (TClassField* field : *fields) {
    if (field->IsCalculated()) continue;
    const std::string source = field->GetSource();
    selects.push_back(Select(field, source, field->GetName(), field->GetName(), "", ""));
    if (field->IsLookup() && !field->IsSystem()) {
      std::vector<TQuerySelect> shown = SelectLookup(field, source, field->GetName(), field->GetName());
      selects.insert(selects.end(), shown.begin(), shown.end());
    }
  }
}

std::vector<TRef<IData>> TDataService::RecordsRead(const TRef<ITransaction>& transaction,
                                                   const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                   bool searchArchive, const TRef<ICondition>& condition,
                                                   const TRef<ISorting>& sorting, int32_t maxRecordCount,
                                                   bool checkSecurity) {
  std::vector<TRef<IStorage>> storages;
  if (searchArchive) {
    if (TRef<IStorage> primary = dataClass->GetPrimaryStorage()) storages.push_back(primary);
    if (TRef<IStorages> archives = dataClass->GetArchiveStorages())
      for (const TRef<IStorage>& archive : archives->ToArray()) storages.push_back(archive);
  } else if (storage) {
    storages.push_back(storage);
  } else if (TRef<IStorage> primary = dataClass->GetPrimaryStorage()) {
    storages.push_back(primary);
  }
  if (storages.empty())
    Error("RecordsRead " + dataClass->GetName(), "Cannot read records as data-class " + dataClass->GetName() +
                                                     " does not have any working storage attached!");

  TRef<IQuery> query = transaction->Query(storages, dataClass, "", checkSecurity);
  if (condition) query->Where(condition);
  if (sorting) query->OrderBy(sorting);
  if (maxRecordCount > 0) query->Limit(maxRecordCount);

  std::vector<TQuerySelect> selects;
  if (!dataClass->IsCustomClass()) RecordsRead_ProcessSelect(selects, dataClass);
  if (dataClass->HasSecurity()) {
    // The access-control list of each record. A read without security joins the ACL table by
    // itself; a secured read joins only the rights view, so the ACL table is joined here.
    if (checkSecurity)
      query->Join("SYS$ACL", "", "left outer join")->On("SYS$ACL.ID", dataClass->GetRootClass()->GetName() + ".ID");
    selects.push_back(Select(nullptr, "", "ACL", "", "", ""));
  }
  // The logged user's last access from the access table the query joins (the class's own flag
  // decides the join, also for a class derived from one that does not monitor): without it every
  // record of a class that monitors access reads as never accessed.
  if (!dataClass->IsCustomClass() && dataClass->IsMonitoredUserAccess())
    selects.push_back(Select(nullptr, AccessTable(dataClass), "ACSDAT", "ACSDAT", "", ""));
  return query->Select(selects);
}

bool TDataService::ReadsWithRowSecurity() const {
  // As the session's rights checks: an administrator may read every record, whatever its list.
  TRef<ISessionGrantee> grantee = fSession->Grantee();
  return !grantee || !grantee->IsAdministrator();
}

TRef<IData> TDataService::RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                     const TRef<IStorage>& storage, const std::string& id) {
  TRef<ICondition> condition = MakeRef<TCondition>();
  condition->Where(IDColumn(dataClass), coEqual, Variant(id), false);
  // The storage asked for is read; without one, the class's primary storage.
  return IDataArrayHelper::First(
      RecordsRead(transaction, dataClass, storage, false, condition, nullptr, 1, ReadsWithRowSecurity()));
}

TRef<IData> TDataService::RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                     bool searchArchive, const std::string& id) {
  TRef<ICondition> condition = MakeRef<TCondition>();
  condition->Where(IDColumn(dataClass), coEqual, Variant(id), false);
  return IDataArrayHelper::First(RecordsRead(transaction, dataClass, dataClass->GetPrimaryStorage(), searchArchive,
                                             condition, nullptr, 1, ReadsWithRowSecurity()));
}

TRef<IData> TDataService::RecordRead(const TRef<ITransaction>& transaction, const TRef<IStorage>& storage,
                                     const std::string& id, TRef<IDataClass>& dataClass) {
  dataClass = nullptr;
  return Bracket(transaction, [&]() -> TRef<IData> {
    TRef<IData> found = IDataArrayHelper::First(transaction->Query({storage}, "SYS$DATA", "", true)
                                                    ->Where("ID", coEqual, Variant(id), {})
                                                    ->Limit(1)
                                                    ->Select(std::vector<std::string>{"CLS"}));
    if (!found || found->GetRecordsCount() == 0) return nullptr;
    // The records' rows name their class; an identifier is looked up first, then a name.
    const std::string cls = V2Str(found->GetValueByName(0, "CLS"));
    TRef<IServerDataClasses> registry = fServer->GetDataClasses();
    if (!registry || cls.empty()) return nullptr;
    TRef<IDataClass> owner = registry->GetByID(cls);
    if (!owner) owner = registry->GetByName(cls);
    if (!owner) return nullptr;
    // The key of the root's table: a derived class's read joins its base tables, each with an ID.
    TRef<ICondition> condition = MakeRef<TCondition>();
    condition->Where(IDColumn(owner), coEqual, Variant(id), false);
    TRef<IData> record = IDataArrayHelper::First(
        RecordsRead(transaction, owner, storage, false, condition, nullptr, 1, ReadsWithRowSecurity()));
    dataClass = owner;
    return record;
  });
}

// ---------------------------------------------------------------------------------------------
// Writing

std::vector<TRef<IStorage>> TDataService::WorkingStoragesFor(const TRef<IDataClass>& dataClass, const char* operation,
                                                             const char* refusal) const {
  std::vector<TRef<IStorage>> storages = StoragesOf(dataClass->GetWorkingStorages());
  if (storages.empty()) Error(std::string(operation) + " " + dataClass->GetName(), refusal);
  return storages;
}

TDateTime TDataService::AccessTimeOf(const TRef<IParameters>& attributes) const {
  // A record written without a modification time was read now.
  const TDateTime given = V2DateTime(attributes->Value("MDAT", Variant()));
  return given == -700000 ? Now() : given;
}

void TDataService::RecordAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                             const std::string& id, const TRef<IParameters>& attributes) {
  const std::vector<TRef<IStorage>> storages = WorkingStoragesFor(
      dataClass, "RecordAdd", "Record cannot be added as data-class does not have any working storage attached!");
  Bracket(transaction, [&] {
    const std::string grantee = GranteeID();
    const TDateTime now = Now();
    if (!attributes->Exists("ID")) attributes->Add("ID", Variant(id));
    // The system columns the root's table has, found in one pass over its fields.
    const TSystemColumns has(dataClass->GetRootClass()->GetFields());
    const auto complete = [&](TSystemColumn column, const Variant& value) {
      const char* name = kSystemColumns[column];
      if (has.Holds(column) && !attributes->Exists(name)) attributes->Add(name, value);
    };
    complete(scOUSR, Variant(grantee));
    complete(scCUSR, Variant(grantee));
    complete(scCDAT, Variant::FromDate(now));
    complete(scCLS, Variant(dataClass->GetName()));
    complete(scSTATUS, Variant(int32_t{0}));
    complete(scVER, Variant(id));
    complete(scVERC, Variant(grantee));
    complete(scVERD, Variant::FromDate(now));
    complete(scMAJOR, Variant(int32_t{1}));
    complete(scMINOR, Variant(int32_t{1}));
    CheckFieldsExist(dataClass, attributes);
    // One row on every level of the class, on every working storage, in this transaction.
    transaction->Query(storages, dataClass, "", true)->Insert(attributes);
    if (dataClass->IsMonitoredUserAccess()) RecordMarkAsRead(transaction, dataClass, id, AccessTimeOf(attributes));
    const std::string name = fSession->Grantee()->GetName();
    if (dataClass->HasSecurity() && name != "root")
      fSession->Service()->New()->SecurityManagementService()->RightsOnObjectGrant(transaction, dataClass, id, grantee,
                                                                                   name + ":Full");
  });
}

void TDataService::KeepClientColumns(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                     const std::string& id, const TRef<IParameters>& attributes) {
  if (ActsForNode()) return;
  for (const char* column : kColumnsNotEdited) attributes->Delete(column);
  if (!attributes->Exists("STATUS") || !HasColumn(dataClass, "STATUS")) return;
  // The other bits are the caller's; these two stay as the record has them.
  int32_t stored = 0;
  if (TRef<IStorage> primary = dataClass->GetPrimaryStorage()) {
    TRef<IData> row = IDataArrayHelper::First(transaction->Query({primary}, dataClass->GetRootClass()->GetName(), "", true)
                                                  ->Where("ID", coEqual, Variant(id), {})
                                                  ->Select(std::vector<std::string>{"STATUS"}));
    if (row && row->GetRecordsCount() > 0) stored = V2Int(row->GetValueByName(0, "STATUS"), 0);
  }
  const int32_t given = V2Int(attributes->Value("STATUS"), 0);
  attributes->Add("STATUS", Variant(int32_t{(given & ~kHeldStatusBits) | (stored & kHeldStatusBits)}));
}

void TDataService::RecordEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                              const std::string& id, const TRef<IParameters>& attributes) {
  const std::vector<TRef<IStorage>> storages = WorkingStoragesFor(
      dataClass, "RecordEdit", "Record cannot be changed as data-class does not have any working storage attached!");
  Bracket(transaction, [&] {
    // An update that finds no row changes nothing: an edit of a record deleted meanwhile is
    // refused rather than answered as done (a custom class's statements are its own).
    if (TRef<IStorage> primary = dataClass->IsCustomClass() ? TRef<IStorage>() : dataClass->GetPrimaryStorage()) {
      const std::string root = dataClass->GetRootClass()->GetName();
      TRef<IData> row = IDataArrayHelper::First(transaction->Query({primary}, root, "", true)
                                                    ->Where("ID", coEqual, Variant(id), {})
                                                    ->Limit(1)
                                                    ->Select(std::vector<std::string>{"ID"}));
      if (!row || row->GetRecordsCount() == 0)
        Error("RecordEdit " + dataClass->GetName(), "Record cannot be changed as it does not exist!");
    }
    KeepClientColumns(transaction, dataClass, id, attributes);
    Complete(attributes, dataClass, "MUSR", Variant(GranteeID()));
    Complete(attributes, dataClass, "MDAT", Variant::FromDate(Now()));
    CheckFieldsExist(dataClass, attributes);
    transaction->Query(storages, dataClass, "", true)->Where("ID", coEqual, Variant(id), {})->Update(attributes);
    if (dataClass->IsMonitoredUserAccess()) RecordMarkAsRead(transaction, dataClass, id, AccessTimeOf(attributes));
  });
}

void TDataService::RecordDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                const std::string& id) {
  const std::vector<TRef<IStorage>> storages = WorkingStoragesFor(
      dataClass, "RecordDelete", "Record cannot be deleted as data-class does not have any working storage attached!");
  Bracket(transaction, [&] {
    if (dataClass->HasSecurity())
      for (const char* table : {"SYS$ACL", "SYS$GRANTEE_RIGHTS"})
        transaction->Query(storages, table, "", true)->Where("ID", coEqual, Variant(id), {})->Delete();
    // The root's table by name: a delete through the class's query would also delete from every
    // table it joins, the rights view of a secured class among them.
    transaction->Query(storages, dataClass->GetRootClass()->GetName(), "", true)
        ->Where("ID", coEqual, Variant(id), {})
        ->Delete();
  });
}

void TDataService::RecordReplace(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                 const std::string&, bool) {}

void TDataService::RecordMarkAsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                    const std::string& id, TDateTime accessDate) {
  Bracket(transaction, [&] {
    const std::vector<TRef<IStorage>> storages = StoragesOf(dataClass->GetWorkingStorages());
    const std::string table = AccessTable(dataClass);
    const std::string grantee = GranteeID();
    transaction->Query(storages, table, "", true)
        ->Where("ID", coEqual, Variant(id), {})
        ->And("ACSUSR", coEqual, Variant(grantee), {})
        ->Delete();
    transaction->Query(storages, table, "", true)
        ->Insert(std::vector<TParameterRec>{Parameter("ID", Variant(id)), Parameter("ACSUSR", Variant(grantee)),
                                            Parameter("ACSDAT", Variant::FromDate(accessDate))});
  });
}

void TDataService::RecordFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                  const std::string& id) {
  const std::string root = dataClass->GetRootClass()->GetName();
  transaction->Query(StoragesOf(dataClass->GetWorkingStorages()), root, "", true)
      ->Where(root + ".ID", coEqual, Variant(id), {})
      ->Update(std::vector<TParameterRec>{Parameter("STATUS", Variant(kFinalized)),
                                          Parameter("MDAT", Variant::FromDate(Now()))});
}

}  // namespace kestrova
