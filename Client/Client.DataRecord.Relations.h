// Client.DataRecord.Relations.h - module Client.DataRecord.Relations: the ties of a data record to
// other records. A detail relation leads from a master record to the list of its detail records of
// another class (TDataRecordDetailRelation); a lookup relation leads from one lookup field to the
// record whose key the field holds (TDataRecordLookupRelation). Both hold a rule (a condition whose
// reference items name fields of the owner), a sort and a related list made on first use, whose
// query is the rule with the owner's current values put in. TDataRecordDetailRelations and
// TDataRecordLookupRelations are the record's two holders.
//
// The owner record owns its holders, a holder its relations, a relation its related list; the
// relation and the list point back without counting. Everything runs on the script thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Client.DataRecords.h"
#include "Client.Export.h"
#include "Common.Classes.Base.h"
#include "Common.Interfaces.DataClasses.h"
#include "Common.Interfaces.Query.h"

namespace kestrova {

class TClassField;
class TDataRecord;

//! What a relation and its list share: the owner, the rule, the sort and the related list.
class KS_CLIENT_API TDataRecordRelation : public TInterfacedObject, public IDataRecordsMasterRelation {
public:
  using DependencyType = TDataClassTypes::DependencyType;

  //! A relation of the owner: type MasterDetailDependency, empty rule and sort.
  explicit TDataRecordRelation(TDataRecord* owner);
  //! The related list forgets the relation.
  ~TDataRecordRelation() override;

  TDataRecord* OwnerRecord() const override { return fOwnerRecord; }
  //! The related list, made on first call: a list of the related class with the owner's session,
  //! its list's deny rights, transaction and options, named "<owner id>_Detail_<name>" (or
  //! "_Lookup_"), labelled with the relation's label, this relation as its master relation.
  virtual TDataRecords* Records();
  bool RecordsCreated() const noexcept { return fRecords != nullptr; }

  bool IsLookup() const override { return fType == DependencyType::LookupDependency; }
  bool IsMasterDependent() const override { return fType == DependencyType::MasterDetailDependency; }

  DependencyType GetType() const noexcept { return fType; }
  void SetType(DependencyType type) noexcept { fType = type; }
  TRef<IDataClass> GetDataClass() const { return fDataClass; }
  void SetDataClass(const TRef<IDataClass>& dataClass) { fDataClass = dataClass; }
  const std::string& GetName() const noexcept { return fName; }
  void SetName(const std::string& name) { fName = name; }
  const std::string& GetLabel() const noexcept { return fLabel; }
  void SetLabel(const std::string& label) { fLabel = label; }
  int32_t GetIndex() const noexcept { return fIndex; }
  void SetIndex(int32_t index) noexcept { fIndex = index; }
  //! The record a lookup list shows first (held by the lookup's field definition), or nil.
  TDataRecord* GetDefaultValueRecord() const override { return fDefaultValueRecord; }
  void SetDefaultValueRecord(TDataRecord* record) noexcept { fDefaultValueRecord = record; }
  bool RuleCalculated() const override { return fRuleCalculated; }
  void SetRuleCalculated(bool calculated) override { fRuleCalculated = calculated; }
  //! True when the last CheckRule met a reference to a field the owner lacks: the list then reads
  //! nothing rather than send the field's name as a value.
  bool RuleBroken() const override { return fRuleBroken; }

  TRef<ICondition> GetRule() const { return fRule; }
  //! The rule becomes a copy of the condition; EAssertionFailed "Records relation must have
  //! relation rule!" without one.
  void SetRule(const TRef<ICondition>& condition);
  TRef<ISorting> GetSort() const { return fSort; }
  //! The sort becomes a copy of the sorting (nil: empty).
  void SetSort(const TRef<ISorting>& sorting);
  //! Adds one sort item.
  void SetSort(const std::string& field, const std::string& order);

  //! Puts the rule into the related list (its condition a copy of the rule with the owner's
  //! values put in, its sorting the relation's) and marks it calculated.
  void CheckRule() override;
  //! Puts the owner's values into the reference items of the condition (brackets too) and clears
  //! their marks; a parameter naming a field the owner lacks is reported (TSession::Error, kind
  //! 2) and keeps its text. False when such a field was met.
  bool ProcesRule(const TRef<ICondition>& condition);
  //! The related list's ApplyChanges, when the list exists.
  void ApplyChanges();

  //! The owner record is going: the relation forgets it.
  void ForgetOwner() noexcept { fOwnerRecord = nullptr; }

protected:
  //! The owner's client session, nil without one.
  class TSession* OwnerSession() const;

  TDataRecord* fOwnerRecord;
  int32_t fIndex = 0;
  DependencyType fType = DependencyType::MasterDetailDependency;
  TRef<IDataClass> fDataClass;
  std::string fName;
  std::string fLabel;
  bool fRuleCalculated = false;
  bool fRuleBroken = false;
  TRef<ICondition> fRule;
  TRef<ISorting> fSort;
  TRef<TDataRecords> fRecords;
  TDataRecord* fDefaultValueRecord = nullptr;
};

//! A relation from a master record to its detail records.
class KS_CLIENT_API TDataRecordDetailRelation : public TDataRecordRelation {
public:
  using TDataRecordRelation::TDataRecordRelation;
  //! The inherited list, opened when the owner is saved (a new master's list stays closed).
  TDataRecords* Records() override;
  //! This list becomes a copy of the source's list; it is cleared when the source has none or
  //! there is no source.
  void CopyDetailRecords(TDataRecordDetailRelation* source);
};

//! A relation from one lookup field to the record its value names.
class KS_CLIENT_API TDataRecordLookupRelation : public TDataRecordRelation {
public:
  explicit TDataRecordLookupRelation(TDataRecord* owner);
  ~TDataRecordLookupRelation() override;

  TClassField* GetLookupField() const noexcept { return fLookupField; }
  void SetLookupField(TClassField* field) noexcept { fLookupField = field; }
  bool IsListLookup() const;
  bool IsSearchLookup() const;
  bool IsMasterLookup() const;
  bool IsDataLink() const;

  //! The looked-up record: the cached one; none for an empty value (nothing sent); else the
  //! related list's record of that key, else one read from the node (cached, and added to the
  //! related list when that is open).
  TDataRecord* GetLookupRecord();
  //! Caches the record (nil forgets it); a record the open related list lacks is added to it.
  void SetLookupRecord(TDataRecord* record);
  //! The cached looked-up record without resolving one.
  TDataRecord* CachedLookupRecord() const noexcept { return fLookupRecord.get(); }
  //! For a list lookup: the list the owner's script function "lookupData" returns (read once),
  //! else the related list; nil for other lookups.
  TDataRecords* LookupRecords();
  //! For a search or master lookup: the query the owner's script function "lookupQuery" returns
  //! (read once), else the query built from the rule (or the class's search fields); nil for
  //! other lookups and when no query can be made (reported through TSession::Error).
  TRef<IQuery> LookupQuery();

private:
  //! The owner's script function of that name, nil when the owner's script object has none.
  TRef<Tv8Object> ScriptFunction(const char* name);

  TClassField* fLookupField = nullptr;
  TRef<TDataRecord> fLookupRecord;
  TRef<Tv8Object> fLookupRecordsFunc;
  bool fLookupRecordsFuncCheck = false;
  TRef<Tv8Object> fLookupQueryFunc;
  bool fLookupQueryFuncCheck = false;
  //! The list "lookupData" returned, held while it is the relation's list.
  TRef<TDataRecords> fScriptRecords;
};

//! The detail relations of a record, in the order of the class's dependencies.
class KS_CLIENT_API TDataRecordDetailRelations : public TInterfacedObject {
public:
  explicit TDataRecordDetailRelations(TDataRecord* owner) : fOwnerRecord(owner) {}
  ~TDataRecordDetailRelations() override;

  //! A new relation of the owner with these values (rule and sort copied), index the count.
  TDataRecordDetailRelation* Add(TDataClassTypes::DependencyType type, const TRef<IDataClass>& dataClass,
                                 const std::string& name, const std::string& label, const TRef<ICondition>& rule,
                                 const TRef<ISorting>& sort);
  int32_t Count() const noexcept { return static_cast<int32_t>(fList.size()); }
  //! The relation at a position; nil outside.
  TDataRecordDetailRelation* Get(int32_t index) const;
  //! The first relation of that name (letter case ignored), nil when none.
  TDataRecordDetailRelation* Get(const std::string& name) const;
  //! The first relation whose class has that name (letter case ignored), nil when none.
  TDataRecordDetailRelation* GetByDataClassName(const std::string& name) const;
  void Clear();
  //! Each relation copies the source's relation at the same position; EAssertionFailed
  //! "CopyDetailRecords can be called only on the same data class record" for a source of
  //! another count.
  void CopyDetailRecords(TDataRecordDetailRelations* source);
  void ForgetOwner() noexcept;

private:
  TDataRecord* fOwnerRecord;
  std::vector<TRef<TDataRecordDetailRelation>> fList;
};

//! The lookup relations of a record, one per lookup field, made on first use.
class KS_CLIENT_API TDataRecordLookupRelations : public TInterfacedObject {
public:
  explicit TDataRecordLookupRelations(TDataRecord* owner) : fOwnerRecord(owner) {}
  ~TDataRecordLookupRelations() override;

  //! Nil for a missing field or one that is no lookup; else the field's relation, made by Add
  //! when it has none yet.
  TDataRecordLookupRelation* Get(TClassField* field);
  //! Get of the owner's field of that name.
  TDataRecordLookupRelation* Get(const std::string& name);
  //! Makes the field's relation: the lookup's class, the field's name and label, the lookup's
  //! condition as rule and its sort, the lookup's default value record.
  TDataRecordLookupRelation* Add(TClassField* field);
  int32_t Count() const noexcept { return static_cast<int32_t>(fDict.size()); }
  void Clear();
  //! Makes a relation here for each of the source's and takes its cached looked-up record;
  //! EAssertionFailed "CopyLookupRecords can not be called on itself." for this very holder.
  void CopyLookupRecords(TDataRecordLookupRelations* source);
  void ForgetOwner() noexcept;

private:
  //! The lookup's default value record, read once per field definition.
  TDataRecord* DefaultValueRecord(TClassField* field);

  TDataRecord* fOwnerRecord;
  std::map<TClassField*, TRef<TDataRecordLookupRelation>> fDict;
  //! The fields in the order their relations were made.
  std::vector<TClassField*> fOrder;
};

}  // namespace kestrova
