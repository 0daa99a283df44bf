// Client.Data.h - module Client.Data: TRecord, the base of every record the client holds (one
// value per field of a field list, the value before the current edit, a changed flag per field,
// a status, the row's access-control text), with its edit cycle; IRecordOwner, what a record
// needs of the list that owns it.
//
// Every change of a record runs one sequence: the virtual before-hook (which may refuse), the
// before-event (the record's subscribers, then its list's), the change, the virtual after-hook,
// the after-event. Descendants specialise records through the hooks.
//
// Ownership: records are counted (create them with New or MakeRef and hold them in a TRef). A
// list holds its records; a record points at its owning list without counting it, and the list
// clears that pointer for every record it lets go. A record holds itself and its list while it
// raises events, so a subscriber may drop the last reference to either. Everything runs on the
// main thread and takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Client.Data.EventDispatcher.h"
#include "Client.EventDispatcher.h"
#include "Client.Export.h"
#include "Common.Classes.Base.h"
#include "Common.Classes.Objects.h"
#include "Common.Rtl.Variant.h"
#include "Common.Types.h"

namespace kestrova {

class IData;
class TClassFields;
class TRecord;

//! Where a record stands in its edit cycle.
enum TRecordStatus : uint8_t {
  usUnmodified = 0,  //!< as loaded or saved
  usModified = 1,    //!< changed since
  usNew = 2,         //!< not saved yet
  usDeleted = 3,     //!< deleted
  usNewDeleted = 4,  //!< a new record whose edit was cancelled
};

//! The interface through which record lists hold their records.
class KS_CLIENT_API IRecord : public virtual IBaseInterface {
  KS_INTERFACE(IRecord, "{1787FC5F-FE87-44C3-B515-9C143C8136BB}")

 protected:
  ~IRecord() = default;
};

//! What a record needs of the list that owns it: the list's lock state and dispatcher (for the
//! events the record raises there too), the settings records take at construction, and the
//! removal and deleted-list operations of delete and cancel. Record lists implement it.
class KS_CLIENT_API IRecordOwner : public virtual IEventDispatcherOwner {
 public:
  static const TGUID& IID() = delete;

  //! The list's dispatcher; nil until someone subscribed to the list.
  virtual TRecordEventDispatcher* GetEventDispatcher() = 0;
  //! Counts the list's event lock up and down.
  virtual void LockEvents_() = 0;
  virtual void UnlockEvents() = 0;
  //! The read-only and auto-edit flags new records take.
  virtual bool ReadOnly() = 0;
  virtual bool AutoEdit() = 0;
  //! True while the list copies records (Assign, Copy): records then skip their whole-record
  //! after-change hook.
  virtual bool IsAssignCopyingData() = 0;
  //! The record's position in the list, -1 when it is not there.
  virtual int32_t IndexOf(TRecord* record) = 0;
  //! Takes the record out of the list without events and clears its owning list; a record that
  //! is not in the list is ignored.
  virtual void Remove(TRecord* record) = 0;
  //! Appends a deleted record to the list's deleted list, where it waits for the list to apply
  //! its deletion; the list owns it from then on.
  virtual void AddDeleted(TRecord* record) = 0;
  //! The list's cache folder (ending with "/"), or empty.
  virtual std::string CacheDir() = 0;

 protected:
  ~IRecordOwner() = default;
};

//! A record: values of a field list with the edit cycle, events and status.
class KS_CLIENT_API TRecord : public Tv8Object, public IEventDispatcherOwner, public IRecord {
 public:
  //! Values, old values and changed flags sized to the field list (unassigned values, false
  //! flags); read-only and auto-edit from the owning list, else false and true; status usNew, not
  //! editing, no dispatcher. The field list (counted when it is a counted list) is held.
  TRecord(TSessionBase* session, TClassFields* fields, IRecordOwner* records);
  ~TRecord() override;

  // ---- what descendants must give

  //! A new record of the same kind.
  virtual TRef<TRecord> CreateRecord() = 0;
  //! The kind of record ("REMARK", "STORAGE" ...).
  virtual std::string ObjectType() = 0;
  //! The name of the key field.
  virtual std::string KeyField() = 0;

  // ---- values (a field index is the position in the field list)

  //! The current value; a range error for an index outside the fields.
  Variant GetValueByIndex(int32_t index) const;
  //! The current value; EClientError "Field %s Does not exist in records." for a name that is no
  //! field (every by-name operation fails so, naming itself).
  Variant GetValueByName(const std::string& name) const;
  //! The full setter with tracking, recalculation and both hooks.
  bool SetValueByIndex(int32_t index, const Variant& value);
  //! Sets a value: false without a change for a read-only record or an unchanged value; otherwise
  //! the before-hook, edit when auto-edit finds the record not editing, the old value and the
  //! changed flag when tracking while editing (the first change keeps the old value), the value,
  //! usModified for a tracked change of an unmodified record while editing, the calculated fields,
  //! the after-hook; true.
  bool SetValueByIndex(int32_t index, const Variant& value, bool track, bool recalc, bool beforeHook, bool afterHook);
  //! SetValueByIndex of the field's index.
  bool SetValueByName(const std::string& name, const Variant& value);
  //! Stores the value without check, hook, tracking or status; notify raises the after-change
  //! event (own dispatcher, then the list's).
  void InternalSetValueByIndex(int32_t index, const Variant& value, bool notify);
  //! The value the field had when it was first changed in the current edit; null when unchanged.
  Variant GetOldValueByName(const std::string& name) const;
  bool GetValueIsChangedByIndex(int32_t index) const;
  bool GetValueIsChangedByName(const std::string& name) const;
  void SetValueIsChangedByIndex(int32_t index, bool changed);
  //! True for no value: null, unassigned or clear, an empty text, the dates 0 and -700000.
  bool IsValueNull(int32_t index) const;
  bool IsValueNull(const std::string& name) const;
  //! The same test.
  bool IsValueEmpty(int32_t index) const;
  bool IsValueEmpty(const std::string& name) const;
  //! The field's index, -1 when there is no such field (letter case ignored).
  int32_t IndexOfField(const std::string& name) const;
  //! The field's name; a range error for an index outside the fields.
  std::string NameOfField(int32_t index) const;
  //! The value of the key field.
  Variant GetID() const;
  void SetID(const Variant& value);
  //! The SHA-256 digest of the value's bytes.
  std::string GetValueHash(int32_t index) const;
  //! The result set's conversion of a value to the representation of a field data type.
  static void EnsureValueType(Variant& value, TDataClassField::DataType dataType, bool booleanAsText);

  // ---- the script object

  //! A property of the record's script object; unassigned without one.
  Variant GetJSValueByName(const std::string& name);
  void SetJSValueByName(const std::string& name, const Variant& value);
  //! Adds or drops a strong holder of the record's script object.
  void JSMakeStrong();
  void JSMakeWeak();
  //! The record a variant carries, or nil.
  static TRecord* FromVariant(const Variant& value);

  // ---- status

  TRecordStatus GetStatus() const noexcept { return fStatus; }
  bool IsNew() const noexcept { return fStatus == usNew; }
  bool IsDeleted() const noexcept { return fStatus == usDeleted || fStatus == usNewDeleted; }
  bool IsNewDeleted() const noexcept { return fStatus == usNewDeleted; }
  bool IsEditing() const noexcept { return fEditLock > 0; }
  //! The edit nesting depth.
  int32_t GetEditLevel() const noexcept { return fEditLock; }
  //! Status usModified.
  virtual bool IsModified();
  //! Any status but usUnmodified (a new record counts as changed).
  virtual bool IsChanged();
  //! usModified for true (a new record stays new), usUnmodified for false.
  void SetModified(bool modified);
  //! Stores a different status and raises the status event (own dispatcher, then the list's),
  //! which reaches every subscriber even while events are locked.
  void SetStatus(TRecordStatus status);

  // ---- flags, owner, access text

  bool ReadOnly() const noexcept { return fReadOnly; }
  void SetReadOnly(bool readOnly) noexcept { fReadOnly = readOnly; }
  bool AutoEdit() const noexcept { return fAutoEdit; }
  void SetAutoEdit(bool autoEdit) noexcept { fAutoEdit = autoEdit; }
  //! The owning list, or nil.
  IRecordOwner* Records() const noexcept { return fRecords; }
  //! The position in the owning list, -1 without one.
  int32_t GetRecordIndex();
  //! The session the record belongs to (not owned).
  TSessionBase* GetSession() const noexcept { return fSession; }
  //! The field list.
  TClassFields* GetFields() const noexcept { return fFields.get(); }
  //! The row's access-control text as the server sent it; empty when none.
  const std::string& GetAcl() const noexcept { return fAcl; }
  void SetAcl(const std::string& acl) { fAcl = acl; }

  // ---- events

  //! The owning list's answer; false without a list.
  bool GetLockEvents() override;
  //! Count the owning list's event lock up and down; nothing without a list.
  void LockEvents_();
  void UnlockEvents();
  void SetLockEvents(bool lock);
  //! Subscribes to the record's events, creating its dispatcher on first use (EventDispatcherClass).
  void Subscribe(const TRef<IInterface>& subscriber, bool append);
  //! Nothing without a dispatcher.
  void Unsubscribe(const TRef<IInterface>& subscriber);
  //! The record's dispatcher; nil until the first subscription.
  TRecordEventDispatcher* GetEventDispatcher() const noexcept { return fEventDispatcher.get(); }

  // ---- the edit cycle

  //! Before-edit hook and event, one level deeper, after-edit hook and event; no check.
  virtual void Edit();
  //! Nothing for a read-only record; else the must-field check, then the save sequence (see
  //! Client.Data.cpp). A refused save leaves the record as it was; one whose hook or before-save
  //! subscriber fails leaves it so too (status included) and passes the error on.
  virtual void Save();
  //! Deletes the record (hooks, events, removal from its list, the list's deleted list when the
  //! before-delete hook keeps it); nothing for a deleted record.
  virtual void Delete();
  //! For a new or modified record restores the values before the edit (a new record in a list is
  //! removed from it as deleted); otherwise one edit level less.
  virtual void Cancel();
  //! Raises EClientError (method "CheckMustFields") listing each empty must-have field.
  void CheckMustFields();

  // ---- whole-record operations

  //! Every value and old value null, every changed flag false; no hook, event or status change.
  virtual void Clear();
  //! Fills in default values (nothing in the base).
  virtual void InitDefaultValues();
  //! Takes the source's session, status, values, changed flags and old values (up to the shorter
  //! field count), then the whole-record after-change hook unless the list copies records.
  virtual void Assign(TRecord* source);
  //! Takes each value the source has under the same field name and that differs, as a change
  //! (old value, changed flag, usModified while editing), then the whole-record hook as Assign.
  virtual void Copy(TRecord* source);
  //! Takes row `row` of the result set (values by column name, the "ACL" column as access text),
  //! status usUnmodified, then the calculated fields; old values, changed flags and edit level
  //! stay.
  virtual void Load(const TRef<IData>& data, int32_t row);
  //! Calculates the fields unless a pass is running: CalcFields, then the calc-fields event.
  void CalcFieldsSafe();
  //! True while a calculated-field pass runs.
  virtual bool CalculatingFields();
  //! Takes the record out of its list without freeing it: the caller holds it from then on.
  TRef<TRecord> Detach();

  // ---- rights and cache

  //! True in the base (data records check their rights).
  virtual bool CheckRightSilent(const std::string& right, bool flag);
  virtual bool CheckRight(const std::string& right, bool flag);
  virtual bool CheckAnyRight(const std::vector<std::string>& rights, bool flag);
  //! The list's cache folder, "ID", the key value and "/"; empty without a list.
  virtual std::string CacheDir();
  //! Deletes the cached data under CacheDir (nothing when it is empty).
  virtual void ClearCache(bool force);

  // ---- for the owning list

  //! Sets the owning list without anything else (lists set and clear it as they take and let go).
  void SetRecords(IRecordOwner* records) noexcept { fRecords = records; }
  //! Sets the status without the status event.
  void InternalSetStatus(TRecordStatus status) noexcept { fStatus = status; }
  //! Sets the edit nesting depth.
  void InternalSetEditLevel(int32_t level) noexcept { fEditLock = level; }

 protected:
  //! Calculates the record's calculated fields (nothing in the base).
  virtual void CalcFields();
  // The hooks of the edit cycle; the before-hooks may refuse through proceed.
  virtual void BeforeEdit();
  virtual void AfterEdit();
  virtual void BeforeSave(bool& proceed);
  virtual void AfterSave(TRecordStatus previousStatus);
  virtual void BeforeDelete(bool& proceed, bool& keepAsDeleted);
  virtual void AfterDelete(IRecordOwner* formerRecords);
  virtual void BeforeCancel();
  virtual void AfterCancel();
  //! Raise the before- and after-change events (own dispatcher, then the list's).
  virtual void BeforeDataChange(int32_t index, const std::string& fieldName);
  virtual void AfterDataChange(int32_t index, const std::string& fieldName);
  //! The dispatcher class the first subscription creates: TRecordEventDispatcher.
  virtual TRecordEventDispatcherClass EventDispatcherClass();

  //! Raises an event on the record's own dispatcher, then on the owning list's (as it is after
  //! the first delivery), holding the record and that list meanwhile. deliver(dispatcher).
  template <class F>
  void RaiseEvent(F&& deliver) {
    RaiseEventOn(
        fRecords, [&]() { return fRecords; }, deliver);
  }
  //! The same with the given list in place of the owning list (delete and cancel name the list
  //! the record has just left).
  template <class F>
  void RaiseEvent(IRecordOwner* records, F&& deliver) {
    RaiseEventOn(
        records, [records]() { return records; }, deliver);
  }

  //! Raises the destroy event while the record is whole.
  void BeforeDestruction() noexcept override;

 private:
  int32_t FieldCount() const noexcept;
  void CheckIndex(int32_t index, const char* operation) const;
  int32_t IndexOfName(const std::string& name, const char* operation) const;
  const std::string& FieldName(int32_t index) const;

  template <class L, class F>
  void RaiseEventOn(IRecordOwner* before, L&& listAfter, F& deliver) {
    if (!fEventDispatcher && !(before && before->GetEventDispatcher())) return;
    TRef<TRecord> self(this);
    if (fEventDispatcher) deliver(*fEventDispatcher);
    TRef<IRecordOwner> list(listAfter());
    if (!list) return;
    if (TRecordEventDispatcher* dispatcher = list->GetEventDispatcher()) deliver(*dispatcher);
  }

  std::vector<Variant> fValues;
  std::vector<Variant> fOldValues;
  std::vector<bool> fValueChanged;
  TRecordStatus fStatus = usNew;
  std::string fAcl;
  TSessionBase* fSession;
  IRecordOwner* fRecords;
  TRef<TClassFields> fFields;
  int32_t fEditLock = 0;
  int32_t fCalculatingFields = 0;
  bool fReadOnly = false;
  bool fAutoEdit = true;
  std::unique_ptr<TRecordEventDispatcher> fEventDispatcher;
};

}  // namespace kestrova
