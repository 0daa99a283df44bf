// RecordsTestSupport.h - what the record tests share: a field list of a few fields (a text key,
// a must-have text, an integer with a default, a must-have date, a calculated text and a nested
// must-have field that the must-field check passes over), a record over it whose hooks a test
// steers and logs, a small owning list that holds records as a record list does, a record list
// (TRecords) of those records, and subscribers that log every event with its arguments.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Client.Data.h"
#include "Client.DataRecord.EventDispatcher.h"
#include "Common.ClassFields.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Variants.h"

namespace kestrova::test {

//! The positions of the fixture's fields.
enum TFieldIndex : int32_t { fiID = 0, fiName = 1, fiQty = 2, fiBorn = 3, fiLabel = 4, fiNested = 5, fiCount = 6 };

//! The fixture's field list, counted (records and lists share it).
inline TRef<TClassFields> MakeFields() {
  using K = TDataClassField::Kind;
  using D = TDataClassField::DataType;
  TRef<TClassFields> fields(new TClassFields("TEST", true));
  const TDataClassField::Visibility all{};
  fields->Add("ID", "id", "Id", K::Data, D::dtVarString, Variant(), 32, 0, false, true, -1, all, "", false, "", false);
  fields->Add("NAME", "name", "Name", K::Data, D::dtVarString, Variant(), 64, 0, true, false, -1, all, "", true, "",
              false);
  fields->Add("QTY", "qty", "Quantity", K::Data, D::dtInteger, Variant(7), 0, 0, false, false, -1, all, "", false, "",
              false);
  fields->Add("BORN", "born", "Born", K::Data, D::dtDate, Variant(), 0, 0, true, false, -1, all, "", false, "", false);
  // Calculated and nested fields are never asked for a value, even when marked must-have.
  fields->Add("LABEL", "label", "Label", K::Calculated, D::dtVarString, Variant(), 64, 0, true, false, -1, all, "",
              false, "", false);
  fields
      ->Add("NESTED", "nested", "Nested", K::Data, D::dtVarString, Variant(), 64, 0, true, false, -1, all, "", false,
            "", false)
      ->SetLevel(1);
  return fields;
}

//! Names of the objects the events name, so that log lines read "R1" and "L"; nil is "nil".
class TNames {
 public:
  static std::map<const void*, std::string>& Map() {
    static std::map<const void*, std::string> names;
    return names;
  }
  static std::string Of(const void* object) {
    if (!object) return "nil";
    auto it = Map().find(object);
    return it == Map().end() ? "?" : it->second;
  }
  //! A record without a name of its own is named by its key value ("#" and the value).
  static std::string Of(TRecord* record) {
    if (!record) return "nil";
    auto it = Map().find(record);
    if (it != Map().end()) return it->second;
    return "#" + V2Str(record->GetValueByIndex(0));
  }
};

//! The log that hooks and subscribers append to, in call order.
using TLog = std::vector<std::string>;

class TTestList;

//! A record over the fixture's fields. LABEL is calculated as NAME "#" QTY; every hook logs
//! "hook <Name>" and runs the test's steering, when set.
class TTestRecord : public TRecord {
 public:
  TTestRecord(TLog* log, TClassFields* fields, IRecordOwner* records, std::string name)
      : TRecord(nullptr, fields, records), fLog(log), fName(std::move(name)) {
    if (!fName.empty()) TNames::Map()[static_cast<TRecord*>(this)] = fName;
  }
  ~TTestRecord() override { TNames::Map().erase(static_cast<TRecord*>(this)); }

  TRef<TRecord> CreateRecord() override { return TRef<TRecord>(New<TTestRecord>(fLog, GetFields(), Records(), "")); }
  std::string ObjectType() override { return "TEST"; }
  std::string KeyField() override { return "ID"; }

  using TRecord::RaiseEvent;

  //! The fields' default values.
  void InitDefaultValues() override {
    Hook("InitDefaultValues");
    for (int32_t i = 0; i < GetFields()->Count(); ++i)
      if (!GetFields()->Get(i)->GetDefaultValue().IsEmpty())
        InternalSetValueByIndex(i, GetFields()->Get(i)->GetDefaultValue(), false);
  }
  void Assign(TRecord* source) override {
    Hook("Assign");
    TRecord::Assign(source);
  }

  //! Steering: proceed and keep flags of the before-hooks, a hook that raises.
  bool SaveProceeds = true;
  bool DeleteProceeds = true;
  bool KeepAsDeleted = false;
  std::string ThrowIn;                    //!< the hook ("BeforeSave" ...) that raises Exception("hook failed")
  int CalcPasses = 0;                     //!< CalcFields calls
  IRecordOwner* FormerRecords = nullptr;  //!< what AfterDelete was given
  TRecordStatus SavedFrom = usNew;        //!< what AfterSave was given

 protected:
  void CalcFields() override {
    ++CalcPasses;
    Hook("CalcFields");
    if (GetFields()->Count() != fiCount) return;  // over a field list of a test's own
    InternalSetValueByIndex(fiLabel, Variant(V2Str(GetValueByIndex(fiName)) + "#" + V2Str(GetValueByIndex(fiQty))),
                            false);
  }
  void BeforeEdit() override { Hook("BeforeEdit"); }
  void AfterEdit() override { Hook("AfterEdit"); }
  void BeforeSave(bool& proceed) override {
    Hook("BeforeSave");
    proceed = SaveProceeds;
  }
  void AfterSave(TRecordStatus previous) override {
    SavedFrom = previous;
    Hook("AfterSave");
  }
  void BeforeDelete(bool& proceed, bool& keep) override {
    Hook("BeforeDelete");
    proceed = DeleteProceeds;
    keep = KeepAsDeleted;
  }
  void AfterDelete(IRecordOwner* former) override {
    FormerRecords = former;
    Hook("AfterDelete");
  }
  void BeforeCancel() override { Hook("BeforeCancel"); }
  void AfterCancel() override { Hook("AfterCancel"); }
  void BeforeDataChange(int32_t index, const std::string& name) override {
    Hook("BeforeDataChange");
    TRecord::BeforeDataChange(index, name);
  }
  void AfterDataChange(int32_t index, const std::string& name) override {
    Hook("AfterDataChange");
    TRecord::AfterDataChange(index, name);
  }

 private:
  void Hook(const std::string& name) {
    if (fLog) fLog->push_back("hook " + name);
    if (ThrowIn == name) throw Exception("hook failed");
  }

  TLog* fLog;
  std::string fName;
};

//! An owning list as small as a record needs: it holds its records and its deleted records, keeps
//! an event lock count and a dispatcher of its own, and clears the owning list of every record it
//! lets go (removal and destruction).
class TTestList : public TInterfacedObject, public IRecordOwner {
 public:
  explicit TTestList(std::string name = "L") : fName(std::move(name)) { TNames::Map()[this] = fName; }
  ~TTestList() override {
    for (const TRef<TRecord>& r : Items) r->SetRecords(nullptr);
    for (const TRef<TRecord>& r : Deleted) r->SetRecords(nullptr);
    TNames::Map().erase(this);
  }

  //! Takes the record and becomes its owning list.
  void Append(const TRef<TRecord>& record) {
    Items.push_back(record);
    record->SetRecords(this);
  }
  //! Subscribes to the list's own events, creating its dispatcher on first use.
  void Subscribe(const TRef<IInterface>& subscriber, bool append) {
    if (!fDispatcher) fDispatcher = TRecordEventDispatcher::Create(this);
    fDispatcher->Subscribe(subscriber, append);
  }

  bool GetLockEvents() override { return LockCount > 0; }
  TRecordEventDispatcher* GetEventDispatcher() override { return fDispatcher.get(); }
  void LockEvents_() override { ++LockCount; }
  void UnlockEvents() override { --LockCount; }
  bool ReadOnly() override { return ReadOnlyFlag; }
  bool AutoEdit() override { return AutoEditFlag; }
  bool IsAssignCopyingData() override { return Copying; }
  int32_t IndexOf(TRecord* record) override {
    for (size_t i = 0; i < Items.size(); ++i)
      if (Items[i].get() == record) return static_cast<int32_t>(i);
    return -1;
  }
  void Remove(TRecord* record) override {
    const int32_t i = IndexOf(record);
    if (i < 0) return;
    TRef<TRecord> held = Items[static_cast<size_t>(i)];
    Items.erase(Items.begin() + i);
    if (held->Records() == this) held->SetRecords(nullptr);
  }
  void AddDeleted(TRecord* record) override {
    Deleted.push_back(TRef<TRecord>(record));
    record->SetRecords(this);
  }
  std::string CacheDir() override { return "/cache/list/"; }

  std::vector<TRef<TRecord>> Items;
  std::vector<TRef<TRecord>> Deleted;
  int32_t LockCount = 0;
  bool ReadOnlyFlag = false;
  bool AutoEditFlag = true;
  bool Copying = false;

 private:
  std::string fName;
  std::unique_ptr<TRecordEventDispatcher> fDispatcher;
};

//! A subscriber to every record, list and data-record event. Each call appends
//! "<name>.<Operation>(<arguments>)" to the log, then runs Then (when set) with that line.
class TLogSubscriber : public TInterfacedObject,
                       public IOnRecordsOpen,
                       public IOnRecordsClose,
                       public IOnRecordBeforeSave,
                       public IOnRecordAfterSave,
                       public IOnRecordBeforeDelete,
                       public IOnRecordAfterDelete,
                       public IOnRecordsBeforeInsert,
                       public IOnRecordsAfterInsert,
                       public IOnRecordBeforeEdit,
                       public IOnRecordAfterEdit,
                       public IOnRecordBeforeCancel,
                       public IOnRecordAfterCancel,
                       public IOnRecordsSort,
                       public IOnRecordsClear,
                       public IOnRecordCalcFields,
                       public IOnRecordsDestroy,
                       public IOnRecordDestroy,
                       public IOnRecordBeforeChange,
                       public IOnRecordAfterChange,
                       public IOnRecordUpdateStatusChanged,
                       public IOnRecordBeforePermanentChange,
                       public IOnRecordAfterPermanentChange,
                       public IOnRecordBeforePermanentAdd,
                       public IOnRecordAfterPermanentAdd,
                       public IOnRecordBeforePermanentDelete,
                       public IOnRecordAfterPermanentDelete,
                       public IOnDocumentBeforeCheckOut,
                       public IOnDocumentAfterCheckOut,
                       public IOnRecordUserAccessChanged,
                       public IOnFilesAdd,
                       public IOnFilesDelete,
                       public IOnFilesOpen,
                       public IOnFilesClear {
 public:
  TLogSubscriber(TLog* log, std::string name) : fLog(log), fName(std::move(name)) {}

  std::function<void(const std::string& line)> Then;

  void OnRecordsOpen(TRecords* r) override { Note("OnRecordsOpen", {N(r)}); }
  void OnRecordsClose(TRecords* r) override { Note("OnRecordsClose", {N(r)}); }
  void OnRecordBeforeSave(TRecord* r) override { Note("OnRecordBeforeSave", {N(r)}); }
  void OnRecordAfterSave(TRecord* r) override { Note("OnRecordAfterSave", {N(r)}); }
  void OnRecordBeforeDelete(TRecord* r) override { Note("OnRecordBeforeDelete", {N(r)}); }
  void OnRecordAfterDelete(TRecord* r) override { Note("OnRecordAfterDelete", {N(r)}); }
  void OnRecordsBeforeInsert(TRecords* r) override { Note("OnRecordsBeforeInsert", {N(r)}); }
  void OnRecordsAfterInsert(TRecords* l, TRecord* r) override { Note("OnRecordsAfterInsert", {N(l), N(r)}); }
  void OnRecordBeforeEdit(TRecord* r) override { Note("OnRecordBeforeEdit", {N(r)}); }
  void OnRecordAfterEdit(TRecord* r) override { Note("OnRecordAfterEdit", {N(r)}); }
  void OnRecordBeforeCancel(TRecord* r) override { Note("OnRecordBeforeCancel", {N(r)}); }
  void OnRecordAfterCancel(TRecord* r) override { Note("OnRecordAfterCancel", {N(r)}); }
  void OnRecordsBeforeSort(TRecords* r) override { Note("OnRecordsBeforeSort", {N(r)}); }
  void OnRecordsAfterSort(TRecords* r) override { Note("OnRecordsAfterSort", {N(r)}); }
  void OnRecordsClear(TRecords* r) override { Note("OnRecordsClear", {N(r)}); }
  void OnRecordCalcFields(TRecord* r) override { Note("OnRecordCalcFields", {N(r)}); }
  void OnRecordsDestroy(TRecords* r) override { Note("OnRecordsDestroy", {N(r)}); }
  void OnRecordDestroy(TRecord* r) override { Note("OnRecordDestroy", {N(r)}); }
  void OnRecordBeforeChange(TRecord* r, int32_t i, const std::string& n) override {
    Note("OnRecordBeforeChange", {N(r), std::to_string(i), n});
  }
  void OnRecordAfterChange(TRecord* r, int32_t i, const std::string& n) override {
    Note("OnRecordAfterChange", {N(r), std::to_string(i), n});
  }
  void OnRecordUpdateStatusChanged(TRecord* r, TRecordStatus from, TRecordStatus to) override {
    Note("OnRecordUpdateStatusChanged", {N(r), std::to_string(from), std::to_string(to)});
  }
  void OnRecordBeforePermanentChange(TDataRecord* r) override { Note("OnRecordBeforePermanentChange", {N(r)}); }
  void OnRecordAfterPermanentChange(TDataRecord* r) override { Note("OnRecordAfterPermanentChange", {N(r)}); }
  void OnRecordBeforePermanentAdd(TDataRecord* r) override { Note("OnRecordBeforePermanentAdd", {N(r)}); }
  void OnRecordAfterPermanentAdd(TDataRecord* r) override { Note("OnRecordAfterPermanentAdd", {N(r)}); }
  void OnRecordBeforePermanentDelete(TDataRecord* r) override { Note("OnRecordBeforePermanentDelete", {N(r)}); }
  void OnRecordAfterPermanentDelete(TDataRecord* r) override { Note("OnRecordAfterPermanentDelete", {N(r)}); }
  void OnDocumentBeforeCheckOut(TDataRecord* r, uint16_t code) override {
    Note("OnDocumentBeforeCheckOut", {N(r), std::to_string(code)});
  }
  void OnDocumentAfterCheckOut(TDataRecord* r, uint16_t code) override {
    Note("OnDocumentAfterCheckOut", {N(r), std::to_string(code)});
  }
  void OnRecordUserAccessChanged(TDataRecord* r, uint16_t from, uint16_t to) override {
    Note("OnRecordUserAccessChanged", {N(r), std::to_string(from), std::to_string(to)});
  }
  void OnFilesAdd(TDataRecord* r, TDocumentFiles* files, TDocumentFile* file) override {
    Note("OnFilesAdd", {N(r), N(files), N(file)});
  }
  void OnFilesDelete(TDataRecord* r, TDocumentFiles* files, TDocumentFile* file) override {
    Note("OnFilesDelete", {N(r), N(files), N(file)});
  }
  void OnFilesOpen(TDataRecord* r, TDocumentFiles* files) override { Note("OnFilesOpen", {N(r), N(files)}); }
  void OnFilesClear(TDataRecord* r, TDocumentFiles* files) override { Note("OnFilesClear", {N(r), N(files)}); }

 private:
  static std::string N(const void* object) { return TNames::Of(object); }
  static std::string N(TRecord* record) { return TNames::Of(record); }
  void Note(const std::string& operation, const std::vector<std::string>& args) {
    std::string line = fName + "." + operation + "(";
    for (size_t i = 0; i < args.size(); ++i) line += (i ? "," : "") + args[i];
    line += ")";
    fLog->push_back(line);
    if (Then) Then(line);
  }

  TLog* fLog;
  std::string fName;
};

//! A record list of the fixture's records (TTestRecord). Its hooks log "hook <Name>(<row>)"; a
//! test steers which rows and records it skips, the value the records it makes start with, and
//! counts the records it made.
class TTestRecords : public TRecords {
 public:
  TTestRecords(TLog* log, TClassFields* fields, std::string name = "L")
      : TRecords(nullptr, fields), fLog(log), fName(std::move(name)) {
    if (!fName.empty()) TNames::Map()[static_cast<TRecords*>(this)] = fName;
  }
  ~TTestRecords() override { TNames::Map().erase(static_cast<TRecords*>(this)); }

  TRef<TRecords> CreateRecords() override { return TRef<TRecords>(New<TTestRecords>(fLog, GetFields(), "")); }
  TRef<TRecord> CreateRecord() override {
    ++Made;
    auto r = MakeRef<TTestRecord>(fLog, GetFields(), this, "");
    if (!MadeWith.IsEmpty()) r->InternalSetValueByIndex(fiBorn, MadeWith, false);
    return TRef<TRecord>(r);
  }
  std::string ObjectType() override { return "TEST"; }
  std::string KeyField() override { return "ID"; }
  using TRecords::RaiseEvent;

  std::vector<int32_t> SkipRows;        //!< rows OnLoadingRecord skips
  std::vector<std::string> SkipSaving;  //!< keys of the records OnSavingRecord skips
  Variant MadeWith;                     //!< BORN of the records CreateRecord makes (unassigned: none)
  int32_t Made = 0;                     //!< records CreateRecord made
  std::string CacheFolder;              //!< what CacheDir answers

  std::string CacheDir() override { return CacheFolder; }

 protected:
  void BeforeAdd() override { Note("hook BeforeAdd"); }
  void AfterAdd(TRecord* r) override { Note("hook AfterAdd(" + TNames::Of(r) + ")"); }
  void OnLoadingRecord(const std::string& source, int32_t row, bool& load) override {
    Note("hook OnLoadingRecord(" + source + "," + std::to_string(row) + ")");
    load = std::find(SkipRows.begin(), SkipRows.end(), row) == SkipRows.end();
  }
  void OnLoadedRecord(const std::string& source, int32_t row, TRecord* r) override {
    Note("hook OnLoadedRecord(" + source + "," + std::to_string(row) + "," + TNames::Of(r) + ")");
  }
  void OnSavingRecord(int32_t written, TRecord* r, bool& save) override {
    Note("hook OnSavingRecord(" + std::to_string(written) + "," + TNames::Of(r) + ")");
    save = std::find(SkipSaving.begin(), SkipSaving.end(), V2Str(r->GetValueByIndex(0))) == SkipSaving.end();
  }

 private:
  void Note(const std::string& line) {
    if (fLog) fLog->push_back(line);
  }

  TLog* fLog;
  std::string fName;
};

//! A subscriber that answers no event interface at all.
class TDeafSubscriber : public TInterfacedObject {};

//! A subscriber that hears the after-save only.
class TAfterSaveSubscriber : public TInterfacedObject, public IOnRecordAfterSave {
 public:
  explicit TAfterSaveSubscriber(TLog* log) : fLog(log) {}
  void OnRecordAfterSave(TRecord* r) override { fLog->push_back("only.OnRecordAfterSave(" + TNames::Of(r) + ")"); }

 private:
  TLog* fLog;
};

//! The key values of a list's records, in order.
inline std::vector<std::string> Ids(TRecords& list) {
  std::vector<std::string> ids;
  for (int32_t i = 0; i < list.Count(); ++i) ids.push_back(V2Str(list.Get(i)->GetID()));
  return ids;
}

//! The fixture of the record tests: the field list, the log, and the logging subscribers it made,
//! whose steering (which refers to a test's locals) TearDown drops, so that the records and lists
//! the fixture still holds go without it.
class TRecordsFixture : public ::testing::Test {
 protected:
  void SetUp() override { fFields = MakeFields(); }
  void TearDown() override {
    for (const TRef<TLogSubscriber>& s : fLoggers) s->Then = nullptr;
  }
  TRef<TLogSubscriber> Logger(const std::string& name) {
    fLoggers.push_back(MakeRef<TLogSubscriber>(&fLog, name));
    return fLoggers.back();
  }
  //! The log without the hooks and calculated-field passes, then emptied.
  TLog Events() {
    TLog out;
    for (const std::string& line : fLog)
      if (line.rfind("hook ", 0) != 0 && line.find("OnRecordCalcFields") == std::string::npos) out.push_back(line);
    fLog.clear();
    return out;
  }

  TLog fLog;
  TRef<TClassFields> fFields;
  std::vector<TRef<TLogSubscriber>> fLoggers;
};

//! Runs the calls one after the other on a thread of their own; for each, the message of the
//! Exception it raised, or "none".
inline std::vector<std::string> ErrorsOnAnotherThread(const std::vector<std::function<void()>>& calls) {
  std::vector<std::string> errors;
  std::thread worker([&] {
    for (const std::function<void()>& call : calls) {
      try {
        call();
        errors.push_back("none");
      } catch (const Exception& e) {
        errors.push_back(e.Message());
      }
    }
  });
  worker.join();
  return errors;
}

//! The lines of the log that begin with the prefix ("A." for one subscriber, "hook " for hooks).
inline TLog LinesOf(const TLog& log, const std::string& prefix) {
  TLog out;
  for (const std::string& line : log)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

}  // namespace kestrova::test
