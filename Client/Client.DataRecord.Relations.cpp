// Client.DataRecord.Relations.cpp - module Client.DataRecord.Relations: detail and lookup
// relations of data records and their holders.
#include "Client.DataRecord.Relations.h"

#include <string>
#include <vector>

#include "Client.DataRecord.h"
#include "Client.DataRecords.h"
#include "Client.Scripts.h"
#include "Client.Session.h"
#include "Common.ClassFields.h"
#include "Common.Condition.h"
#include "Common.Exception.h"
#include "Common.Interfaces.h"
#include "Common.Query.Model.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Sorting.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

//! "<class>.<field>" gives "<field>"; a name without a dot stays whole.
std::string AfterFirstDot(const std::string& name) {
  // Only the first dot counts: "Order.Customer.Name" gives "Customer.Name", while "ID" has no dot
  // and comes back as "ID".
  const size_t dot = name.find('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

//! Each value parameter of the items that are no references and still need a value becomes a
//! query parameter named by the field's label, so that the user is asked for it.
void AddQueryParameters(const TRef<ICondition>& condition, const TRef<IQuery>& query,
                        const TRef<IDataClass>& dataClass) {
  // Nil when the class gives no fields; every item then fails the field test below and no
  // parameter is added.
  TClassFields* fields = dataClass->GetNormalizedFields();
  for (int32_t i = 0; i < condition->Count(); ++i) {
    TRef<IConditionItem> item = condition->Get(i);
    if (item->IsItemList()) {
      // Brackets are walked with the same query, so parameters from every depth end up in one
      // collection.
      AddQueryParameters(item->GetSubCondition(), query, dataClass);
      continue;
    }
    // A reference takes its value from the owner record through ProcesRule, not from the user, and
    // an operator without a value has nothing to ask for.
    if (item->GetReference() || !item->ConditionHasValue()) continue;
    TClassField* field = fields ? fields->ByName(AfterFirstDot(item->GetFieldName())) : nullptr;
    if (!field) continue;
    TRef<IParameters> params = item->GetParams();
    const int32_t count = params->Count();
    for (int32_t p = 0; p < count; ++p) {
      TRef<IParameter> param = params->Get(p);
      // A value that is already there, fixed in the rule or put in by ProcesRule, stays as it is,
      // and the user is not asked for it.
      if (!VarIsNullOrEmpty(param->IParameter_GetValue())) continue;
      std::string name = field->GetLabel();
      // The suffix keeps the names of one item's parameters apart. With the label "Date",
      // coBetween and two parameters give "Date From" and "Date To", another operator gives
      // "Date0" and "Date1", and a single parameter stays "Date".
      if (count >= 2 && item->GetOperator() == TConditionOperator::coBetween) name += p == 0 ? " From" : " To";
      else if (count >= 2) name += std::to_string(p);
      TRef<IQueryParameter> registered = query->Parameters()->AddSelf(TRef<IQueryParameter>(
          MakeRef<TQueryParameter>(name, item->GetOperator(), Variant(), dataClass, field).get()));
      // The condition's parameter now holds the object AddSelf returned, not a value, so the
      // condition and the query's parameter list refer to the same parameter.
      param->IParameter_SetValue(Variant::FromInterface(registered.get()));
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The relation

TDataRecordRelation::TDataRecordRelation(TDataRecord* owner)
    : fOwnerRecord(owner), fRule(MakeRef<TCondition>()), fSort(MakeRef<TSorting>()) {}

TDataRecordRelation::~TDataRecordRelation() {
  // Others may hold the list by a counted reference and outlive this relation, so its uncounted
  // back pointer has to be cleared. The comparison leaves the pointer alone when the list already
  // answers to another master relation.
  if (fRecords && fRecords->GetMasterRecordRelation() == static_cast<IDataRecordsMasterRelation*>(this))
    fRecords->SetMasterRecordRelation(nullptr);
}

TSession* TDataRecordRelation::OwnerSession() const {
  // A session of another kind fails the cast and gives nil just like a missing owner, so callers
  // test the result before using it.
  return fOwnerRecord ? dynamic_cast<TSession*>(fOwnerRecord->GetSession()) : nullptr;
}

TDataRecords* TDataRecordRelation::Records() {
  // An existing list is returned before the owner is tested, so it stays reachable after
  // ForgetOwner; only making a new list needs an owner and a data class.
  if (fRecords) return fRecords.get();
  KS_ASSERT(fOwnerRecord, "The relation's record is gone");
  KS_ASSERT(fDataClass, "The relation " + fName + " has no data class");
  TRef<TDataRecords> records = MakeRef<TDataRecords>(fOwnerRecord->GetSession(), fDataClass,
                                                     fOwnerRecord->DataDenyRights());
  records->SetTransaction(fOwnerRecord->GetTransaction());
  records->SetMasterRecordRelation(this);
  // The type must be set before the first call, since it picks the middle part: owner "42" and
  // relation "Lines" give "42_Detail_Lines". The owner's ID is read here once, and this class does
  // not rename the list later.
  records->SetName(fOwnerRecord->GetID() + (IsLookup() ? "_Lookup_" : "_Detail_") + fName);
  records->SetLabel(fLabel);
  if (fOwnerRecord->HasOptions()) records->GetOptions()->Assign(*fOwnerRecord->GetOptions());
  // The list is stored only after its setup is complete, so an exception in a step above leaves
  // the relation without a list and the next call starts afresh.
  fRecords = records;
  return fRecords.get();
}

void TDataRecordRelation::SetRule(const TRef<ICondition>& condition) {
  KS_ASSERT(condition, "Records relation must have relation rule!");
  // A list that already exists is not touched here; the new rule reaches it when CheckRule next
  // runs.
  fRule->Assign(condition);
}

void TDataRecordRelation::SetSort(const TRef<ISorting>& sorting) {
  fSort->Clear();
  if (sorting) fSort->Assign(sorting);
}

// Unlike the overload taking a sorting, this keeps the items already there, so repeated calls
// build a sort of several fields.
void TDataRecordRelation::SetSort(const std::string& field, const std::string& order) { fSort->Add(field, order); }

void TDataRecordRelation::CheckRule() {
  if (fRecords) {
    // The list gets the rule with its references unresolved, and ProcesRule then works on the
    // list's own condition. The order matters: fRule keeps its reference marks, so when an owner
    // value goes from 5 to 7 the next CheckRule can put in 7.
    fRecords->SetCondition(fRule);
    fRuleBroken = fOwnerRecord && !ProcesRule(fRecords->GetCondition());
    fRecords->SetSorting(fSort);
  }
  fRuleCalculated = true;
}

// Changes the given condition in place, so callers pass a copy and keep fRule for later passes.
// With an owner whose ID is 7, a reference parameter holding "Customer.ID" is cut to "ID", looked
// up in the owner and replaced by 7.
bool TDataRecordRelation::ProcesRule(const TRef<ICondition>& condition) {
  bool whole = true;
  if (!condition || !fOwnerRecord) return whole;
  for (int32_t i = 0; i < condition->Count(); ++i) {
    TRef<IConditionItem> item = condition->Get(i);
    if (item->IsItemList()) {
      // The call stands before the && so that a bracket is still processed after an earlier item
      // has failed; the other way round it would be skipped and keep its references.
      whole = ProcesRule(item->GetSubCondition()) && whole;
      continue;
    }
    if (!item->GetReference()) continue;
    TRef<IParameters> params = item->GetParams();
    for (int32_t p = 0; p < params->Count(); ++p) {
      TRef<IParameter> param = params->Get(p);
      const std::string text = V2Str(param->IParameter_GetValue());
      const int32_t index = fOwnerRecord->IndexOfField(AfterFirstDot(text));
      if (index < 0) {
        // The loop goes on after a failure, so one pass reports each unknown field and still fills
        // the parameters that can be resolved.
        whole = false;
        if (TSession* session = OwnerSession())
          session->Error(2,
                         Format("Lookup Query Condition for %s references non-existent field %s in %s!",
                                {fName, text, fOwnerRecord->GetDataClass()->GetName()}),
                         Variant(), 5);
        continue;
      }
      const Variant value = fOwnerRecord->GetValueByIndex(index);
      param->IParameter_SetValue(value);
      // In SQL an equality test with null is true for no row, so an owner without a value has to
      // ask for rows whose field is null instead.
      if (VarIsNullOrClear(value)) item->SetOperator(TConditionOperator::coIsNull);
    }
    // The mark goes even when a parameter could not be resolved, and a second pass would then take
    // the leftover text for a plain value. The result of this method is therefore the only sign of
    // the failure, and callers must act on it.
    item->SetReference(false);
  }
  return whole;
}

void TDataRecordRelation::ApplyChanges() {
  if (fRecords) fRecords->ApplyChanges();
}

// ---------------------------------------------------------------------------------------------
// Detail relations

TDataRecords* TDataRecordDetailRelation::Records() {
  TDataRecords* records = TDataRecordRelation::Records();
  // A new master has no stored details to read. The test runs on each call, so a list made while
  // the owner was new is opened by the first call after the owner has been saved.
  if (fOwnerRecord && !fOwnerRecord->IsNew() && !fOwnerRecord->IsNewDeleted() && !records->IsOpened())
    records->Open();
  return records;
}

void TDataRecordDetailRelation::CopyDetailRecords(TDataRecordDetailRelation* source) {
  // The source's list is tested and read directly rather than through its Records(), which would
  // create or open it merely for the copy. This side does go through Records(), because it needs a
  // list to receive the rows.
  if (source && source->RecordsCreated()) {
    Records()->Assign(source->fRecords.get());
    return;
  }
  if (fRecords) fRecords->Clear();
}

// ---------------------------------------------------------------------------------------------
// Lookup relations

TDataRecordLookupRelation::TDataRecordLookupRelation(TDataRecord* owner) : TDataRecordRelation(owner) {
  // The base class starts as a master-detail relation; IsLookup and the name given to the related
  // list depend on this change.
  fType = DependencyType::LookupDependency;
}

TDataRecordLookupRelation::~TDataRecordLookupRelation() = default;

bool TDataRecordLookupRelation::IsListLookup() const { return fLookupField && fLookupField->IsListLookup(); }
bool TDataRecordLookupRelation::IsSearchLookup() const { return fLookupField && fLookupField->IsSearchLookup(); }
bool TDataRecordLookupRelation::IsMasterLookup() const { return fLookupField && fLookupField->IsMasterLookup(); }
bool TDataRecordLookupRelation::IsDataLink() const { return fLookupField && fLookupField->IsDataLink(); }

TDataRecord* TDataRecordLookupRelation::GetLookupRecord() {
  // The cached record is returned without comparing its key with the field's present value, so
  // after a change of the field the cache has to be reset through SetLookupRecord.
  if (fLookupRecord) return fLookupRecord.get();
  if (!fOwnerRecord || !fLookupField || !fDataClass) return nullptr;
  const int32_t index = fOwnerRecord->IndexOfField(fLookupField->GetName());
  if (index < 0) return nullptr;
  const Variant value = fOwnerRecord->GetValueByIndex(index);
  if (VarIsNullOrEmptyOrClear(value)) return nullptr;
  TClassFieldLookupDefinition* lookup = fLookupField->GetLookUp();
  const std::string keyField = lookup ? lookup->GetKeyField() : std::string("ID");

  TRef<TDataRecord> found;
  // Looks only in a list that already exists; asking for a single record does not create the
  // related list.
  if (fRecords) found = TRef<TDataRecord>(fRecords->Find<TDataRecord>(keyField, value, false));
  if (!found) {
    TSession* session = OwnerSession();
    // By now the field holds a key that needs a read, so a missing session is raised as an error
    // instead of looking like an empty lookup.
    if (!session)
      throw EClientError("TDataRecordLookupRelation", "GetLookupRecord", -1, esError,
                         "The record has no client session");
    // A data link is read directly by the field's value as text, from the owner's storage; the key
    // field plays no part in this read. Other lookups go through a temporary list filtered on the
    // key field.
    if (IsDataLink()) {
      const TRef<IData> data = session->GetOp()->RecordRead(fOwnerRecord->GetTransaction(), fDataClass,
                                                            fOwnerRecord->GetStorage(), V2Str(value));
      if (data && data->GetRecordsCount() > 0) {
        found = MakeRef<TDataRecord>(session, fDataClass, nullptr);
        found->SetTransaction(fOwnerRecord->GetTransaction());
        found->Load(data, 0);
      }
    } else {
      TRef<TDataRecords> list = MakeRef<TDataRecords>(session, fDataClass, false);
      list->SetTransaction(fOwnerRecord->GetTransaction());
      // For class "Customer", key field "ID" and value 7 the condition reads Customer.ID equal to
      // 7. One record is enough, as only the first is taken.
      list->GetCondition()->Where(fDataClass->GetName() + "." + keyField, TConditionOperator::coEqual, value, false);
      list->GetOptions()->SetMaxRecordCount(1);
      list->Open();
      // The counted reference keeps the record alive when the temporary list goes out of scope at
      // the end of this branch.
      if (list->Count() > 0) found = TRef<TDataRecord>(list->Get<TDataRecord>(0));
    }
    // A list that is not open would read the same row again when it opens.
    if (found && fRecords && fRecords->IsOpened()) fRecords->Append(TRef<TRecord>(found.get()), false, true, true);
  }
  // A miss stores nil, which the test at the top does not take for a cached answer, so the next
  // call searches again.
  fLookupRecord = found;
  return fLookupRecord.get();
}

void TDataRecordLookupRelation::SetLookupRecord(TDataRecord* record) {
  if (record != fLookupRecord.get()) fLookupRecord = TRef<TDataRecord>(record);
  // The search by ID keeps a record the list already has from being added twice. A nil record only
  // empties the cache and leaves the list unchanged.
  if (record && fRecords && fRecords->IsOpened() && !fRecords->GetByID(Variant(record->GetID())))
    fRecords->Append(TRef<TRecord>(record), false, true, false);
}

TRef<Tv8Object> TDataRecordLookupRelation::ScriptFunction(const char* name) {
  TSession* session = OwnerSession();
  // Without a context no script can have given the record a function.
  if (!session || !session->JSContextCreated() || !fOwnerRecord) return {};
  return Scripts().Function(*fOwnerRecord, name);
}

TDataRecords* TDataRecordLookupRelation::LookupRecords() {
  if (!IsListLookup()) return nullptr;
  // The flag, not the function, records that the search was made, so a missing function is
  // remembered too. A function given to the owner's script object after the first call is not
  // noticed.
  if (!fLookupRecordsFuncCheck) {
    fLookupRecordsFuncCheck = true;
    fLookupRecordsFunc = ScriptFunction("lookupData");
  }
  if (fLookupRecordsFunc) {
    // The function is searched for once but called on every request, with the lookup field's name
    // as its argument, so each call may answer with a different list.
    const Variant answer =
        Scripts().CallFunction(*fLookupRecordsFunc, fOwnerRecord, {Variant(fLookupField->GetName())}, {}, {});
    // The caller gets a plain pointer, so the relation holds the list itself; the pointer is good
    // until the next call replaces it.
    fScriptRecords = TRef<TDataRecords>(TDataRecords::FromVariant(answer));
    return fScriptRecords.get();
  }
  // The inherited Records() makes the list but does not open it, unlike that of a detail relation;
  // opening is left to the caller.
  return Records();
}

TRef<IQuery> TDataRecordLookupRelation::LookupQuery() {
  if (!IsSearchLookup() && !IsMasterLookup()) return {};
  if (!fLookupQueryFuncCheck) {
    fLookupQueryFuncCheck = true;
    fLookupQueryFunc = ScriptFunction("lookupQuery");
  }
  if (fLookupQueryFunc) {
    const Variant answer =
        Scripts().CallFunction(*fLookupQueryFunc, fOwnerRecord, {Variant(fLookupField->GetName())}, {}, {});
    return ScriptInterfaceOf<IQuery>(answer);
  }
  TSession* session = OwnerSession();
  if (!session || !fDataClass || !fOwnerRecord) return {};
  const std::string jsName = fDataClass->GetJSName();
  if (!session->ScriptHost().HasClass(jsName)) {
    session->Error(2,
                   Format("Lookup Query cannot be created on a class that was never used. You must call 'import "
                          "{%s} from \"class:%s\"' at least once!",
                          {jsName, jsName}),
                   Variant(), 5);
    return {};
  }
  TRef<ITransaction> transaction = fOwnerRecord->GetTransaction();
  // An owner outside a transaction still gets a query, on a transaction taken from the session.
  if (!transaction) transaction = session->AcquireTransaction();
  TRef<IStorages> storages = fDataClass->GetWorkingStorages();
  TRef<IQuery> query =
      transaction->Query(storages ? storages->ToArray() : std::vector<TRef<IStorage>>(), fDataClass, "", false);
  if (auto* model = dynamic_cast<TQuery*>(query.get())) {
    model->_jsFlages = 1;
    model->_jsDataClass = dynamic_cast<TObject*>(fDataClass.get());
  }
  TRef<ICondition> condition = MakeRef<TCondition>();
  // The work is done on a copy because ProcesRule and AddQueryParameters both write into the
  // condition; with fRule itself, the owner values of the first call would stay for all later
  // ones.
  condition->Assign(fRule);
  if (condition->Count() > 0) {
    // A rule naming a field the owner lacks gives no query rather than one comparing with the name.
    if (!ProcesRule(condition)) return {};
  } else if (TClassFields* fields = fDataClass->GetNormalizedFields()) {
    for (int32_t i = 0; i < fields->Count(); ++i) {
      TClassField* field = fields->Get(i);
      // Without a rule the search covers the fields flagged inSearch, joined by or, with empty
      // values. A text field Name and a number field Code give "Name contains ? or Code equals ?",
      // and AddQueryParameters then asks for both under their labels.
      if (!field->GetVisibilityFlags().Contains(TDataClassField::VisibilityFlag::inSearch)) continue;
      const auto type = field->GetDataType();
      const bool text = type == TDataClassField::DataType::dtFixString || type == TDataClassField::DataType::dtVarString;
      condition->Or();
      condition->Where(field->FullName(), text ? TConditionOperator::coContaining : TConditionOperator::coEqual,
                       Variant(), false);
    }
  }
  // Runs after ProcesRule, so that values known from the owner are not asked for, and before the
  // condition is handed to the query.
  AddQueryParameters(condition, query, fDataClass);
  query->Where(condition);
  IQueryReader* reader = dynamic_cast<IQueryReader*>(query.get());
  TRef<IWhereReader> written = reader ? reader->Where() : TRef<IWhereReader>();
  // Where the query can be read back, its own where part decides, and a nil one counts as empty;
  // otherwise the count of the condition has to do. A query without a condition is refused because
  // it would not narrow the search at all.
  if (reader ? (!written || written->Count() == 0) : condition->Count() == 0) {
    session->Error(2,
                   Format("Search lookup field %s must have either defined condition or data class %s itself must "
                          "have at least one field with 'Search' visibility flag.",
                          {fLookupField->GetName(), fDataClass->GetName()}),
                   Variant(), 5);
    return {};
  }
  return query;
}

// ---------------------------------------------------------------------------------------------
// Holders

TDataRecordDetailRelations::~TDataRecordDetailRelations() { Clear(); }

TDataRecordDetailRelation* TDataRecordDetailRelations::Add(TDataClassTypes::DependencyType type,
                                                          const TRef<IDataClass>& dataClass, const std::string& name,
                                                          const std::string& label, const TRef<ICondition>& rule,
                                                          const TRef<ISorting>& sort) {
  TRef<TDataRecordDetailRelation> relation = MakeRef<TDataRecordDetailRelation>(fOwnerRecord);
  relation->SetType(type);
  relation->SetDataClass(dataClass);
  relation->SetName(name);
  relation->SetLabel(label);
  // A nil rule raises here, before the relation enters the list, so a failed Add leaves the holder
  // as it was.
  relation->SetRule(rule);
  relation->SetSort(sort);
  // Taken before the push, so the index equals the position: the first relation gets 0.
  relation->SetIndex(Count());
  fList.push_back(relation);
  return relation.get();
}

TDataRecordDetailRelation* TDataRecordDetailRelations::Get(int32_t index) const {
  return index >= 0 && index < Count() ? fList[static_cast<size_t>(index)].get() : nullptr;
}

TDataRecordDetailRelation* TDataRecordDetailRelations::Get(const std::string& name) const {
  for (const auto& relation : fList)
    if (SameText(relation->GetName(), name)) return relation.get();
  return nullptr;
}

TDataRecordDetailRelation* TDataRecordDetailRelations::GetByDataClassName(const std::string& name) const {
  for (const auto& relation : fList)
    if (relation->GetDataClass() && SameText(relation->GetDataClass()->GetName(), name)) return relation.get();
  return nullptr;
}

void TDataRecordDetailRelations::Clear() {
  std::vector<TRef<TDataRecordDetailRelation>> list;
  // The holder is already empty when its relations are let go. A relation still referenced
  // elsewhere lives on with a nil owner instead of a pointer to a record that is gone.
  list.swap(fList);
  for (const auto& relation : list) relation->ForgetOwner();
}

void TDataRecordDetailRelations::ForgetOwner() noexcept {
  fOwnerRecord = nullptr;
  // Unlike Clear this keeps the relations in place and only cuts their way back to the record.
  for (const auto& relation : fList) relation->ForgetOwner();
}

void TDataRecordDetailRelations::CopyDetailRecords(TDataRecordDetailRelations* source) {
  KS_ASSERT(!source || source->Count() == Count(), "CopyDetailRecords can be called only on the same data class record");
  // Relations are paired by position alone, hence the equal counts demanded above. Without a
  // source, each relation clears the list it has.
  for (int32_t i = 0; i < Count(); ++i) Get(i)->CopyDetailRecords(source ? source->Get(i) : nullptr);
}

TDataRecordLookupRelations::~TDataRecordLookupRelations() { Clear(); }

TDataRecordLookupRelation* TDataRecordLookupRelations::Get(TClassField* field) {
  if (!field || !field->IsLookup()) return nullptr;
  auto it = fDict.find(field);
  // Add does not look for an existing relation; the search before it keeps a field from being
  // entered in fOrder twice and its relation from being replaced.
  return it != fDict.end() ? it->second.get() : Add(field);
}

TDataRecordLookupRelation* TDataRecordLookupRelations::Get(const std::string& name) {
  // Names are resolved through the owner's fields, so after ForgetOwner a lookup by name finds
  // nothing, while one by field still returns relations already made.
  TClassFields* fields = fOwnerRecord ? fOwnerRecord->GetFields() : nullptr;
  return Get(fields ? fields->ByName(name) : nullptr);
}

TDataRecordLookupRelation* TDataRecordLookupRelations::Add(TClassField* field) {
  TClassFieldLookupDefinition* lookup = field->GetLookUp();
  TRef<TDataRecordLookupRelation> relation = MakeRef<TDataRecordLookupRelation>(fOwnerRecord);
  relation->SetLookupField(field);
  relation->SetDataClass(TRef<IDataClass>(lookup ? lookup->GetDataClassObject() : nullptr));
  relation->SetName(field->GetName());
  relation->SetLabel(field->GetLabel());
  relation->SetRule(lookup ? lookup->GetCondition() : TRef<ICondition>());
  if (lookup && !lookup->GetSortField().empty()) relation->SetSort(lookup->GetSortField(), lookup->GetSortOrder());
  // This can read from the node while the relation is being made, when the field has a default
  // value whose record is not yet kept by the definition.
  relation->SetDefaultValueRecord(DefaultValueRecord(field));
  relation->SetIndex(Count());
  fDict[field] = relation;
  fOrder.push_back(field);
  return relation.get();
}

TDataRecord* TDataRecordLookupRelations::DefaultValueRecord(TClassField* field) {
  TClassFieldLookupDefinition* lookup = field->GetLookUp();
  if (!lookup) return nullptr;
  // Tested before the options, so a record whose options turn lookup initialization off still gets
  // a default record that another one has already loaded. A default value that matches no record
  // is not remembered and is searched for again.
  if (TDataRecord* cached = dynamic_cast<TDataRecord*>(lookup->GetDefaultValueRecord().get())) return cached;
  if (!fOwnerRecord || (fOwnerRecord->HasOptions() && fOwnerRecord->GetOptions()->DisableLookupInitilization()))
    return nullptr;
  IDataClass* lookedUp = lookup->GetDataClassObject();
  if (!lookedUp || VarIsNullOrEmptyOrClear(field->GetDefaultValue())) return nullptr;
  TRef<TDataRecords> list =
      MakeRef<TDataRecords>(fOwnerRecord->GetSession(), TRef<IDataClass>(lookedUp), fOwnerRecord->DataDenyRights());
  list->SetTransaction(fOwnerRecord->GetTransaction());
  list->GetCondition()->Where(lookedUp->GetName() + "." + lookup->GetKeyField(), TConditionOperator::coEqual,
                              field->GetDefaultValue(), false);
  list->GetOptions()->SetMaxRecordCount(1);
  list->Open();
  if (list->Count() == 0) return nullptr;
  // The counted reference has to be taken before the record leaves the list, which could otherwise
  // drop the last reference to it.
  TRef<TDataRecord> record(list->Get<TDataRecord>(0));
  // The definition keeps it for every record of the class; it belongs to no list.
  list->Remove(record.get());
  lookup->SetDefaultValueRecord(TRef<IInterface>(static_cast<TInterfacedObject*>(record.get())));
  // The plain pointer outlives the local reference because the definition now holds the record;
  // the relation stores it without counting.
  return record.get();
}

void TDataRecordLookupRelations::Clear() {
  std::map<TClassField*, TRef<TDataRecordLookupRelation>> dict;
  dict.swap(fDict);
  // Both containers describe the same relations and must be emptied together, since
  // CopyLookupRecords uses each field in fOrder as a key into fDict.
  fOrder.clear();
  for (auto& [field, relation] : dict) relation->ForgetOwner();
}

void TDataRecordLookupRelations::ForgetOwner() noexcept {
  fOwnerRecord = nullptr;
  for (auto& [field, relation] : fDict) relation->ForgetOwner();
}

void TDataRecordLookupRelations::CopyLookupRecords(TDataRecordLookupRelations* source) {
  KS_ASSERT(source != this, "CopyLookupRecords can not be called on itself.");
  if (!source) return;
  Clear();
  // Following fOrder gives the new relations the source's order and indexes; the map itself is
  // sorted by field pointer, which says nothing about the order of creation.
  for (TClassField* field : source->fOrder) Add(field);
  for (TClassField* field : fOrder) {
    auto it = source->fDict.find(field);
    // Only records already resolved are taken over, so the copy does not make the source look
    // anything up. Both relations then share the same record object, and a source without one
    // leaves this relation to resolve its own later.
    fDict[field]->SetLookupRecord(it != source->fDict.end() ? it->second->CachedLookupRecord() : nullptr);
  }
}

}  // namespace kestrova
