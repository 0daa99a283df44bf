// Server.Service.Data.cpp - the data service: reading records.
#include "Server.Service.Data.h"

#include "Common.ClassFields.h"
#include "Common.Condition.h"
#include "Common.Query.h"
#include "Common.Sorting.h"
#include "Common.Utils.h"

namespace kestrova {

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
  return query->Select(selects);
}

TRef<IData> TDataService::RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                     const TRef<IStorage>& storage, const std::string& id) {
  TRef<ICondition> condition = MakeRef<TCondition>();
  condition->Where(dataClass->GetRootClass()->GetName() + ".ID", coEqual, Variant(id), false);
  // The storage asked for is read; without one, the class's primary storage.
  return IDataArrayHelper::First(
      RecordsRead(transaction, dataClass, storage, false, condition, nullptr, 1, true));
}

TRef<IData> TDataService::RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                     bool searchArchive, const std::string& id) {
  TRef<ICondition> condition = MakeRef<TCondition>();
  condition->Where(dataClass->GetRootClass()->GetName() + ".ID", coEqual, Variant(id), false);
  return IDataArrayHelper::First(RecordsRead(transaction, dataClass, dataClass->GetPrimaryStorage(), searchArchive,
                                             condition, nullptr, 1, true));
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
    condition->Where(owner->GetRootClass()->GetName() + ".ID", coEqual, Variant(id), false);
    TRef<IData> record =
        IDataArrayHelper::First(RecordsRead(transaction, owner, storage, false, condition, nullptr, 1, true));
    dataClass = owner;
    return record;
  });
}

}  // namespace kestrova
