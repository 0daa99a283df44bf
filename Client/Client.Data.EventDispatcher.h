// Client.Data.EventDispatcher.h - module Client.Data.EventDispatcher: the events of records and
// record lists (one interface each, with the identifier hosts query them by) and
// TRecordEventDispatcher, which delivers them.
//
// The record or list that raises an event passes itself first. A record raises each record event
// on its own dispatcher, then on its owning list's; list events go to the list's dispatcher only.
// Every delivery reaches no one while the dispatcher is disabled or locked, except the status
// change, which reaches every subscriber.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Client.EventDispatcher.h"
#include "Client.Export.h"

namespace kestrova {

class TRecord;
class TRecords;
class TDataRecord;
class TDocumentFile;
class TDocumentFiles;
class TRecordEventDispatcher;
enum TRecordStatus : uint8_t;

// ---------------------------------------------------------------------------------------------
// Record and list events

//! A list was opened (also by Assign from an open list).
class KS_CLIENT_API IOnRecordsOpen : public virtual IInterface {
  KS_INTERFACE(IOnRecordsOpen, "{73B5922E-8C91-C1B2-AADD-000043FF7519}")
  virtual void OnRecordsOpen(TRecords* records) = 0;

 protected:
  ~IOnRecordsOpen() = default;
};

//! A list was closed.
class KS_CLIENT_API IOnRecordsClose : public virtual IInterface {
  KS_INTERFACE(IOnRecordsClose, "{1231232E-8C91-C1B2-AADD-000043FF7519}")
  virtual void OnRecordsClose(TRecords* records) = 0;

 protected:
  ~IOnRecordsClose() = default;
};

//! A record is about to be saved (its before-save hook allowed it).
class KS_CLIENT_API IOnRecordBeforeSave : public virtual IInterface {
  KS_INTERFACE(IOnRecordBeforeSave, "{5D43EAC0-2C05-41BC-AC4E-8669575ECF4E}")
  virtual void OnRecordBeforeSave(TRecord* record) = 0;

 protected:
  ~IOnRecordBeforeSave() = default;
};

//! A record was saved.
class KS_CLIENT_API IOnRecordAfterSave : public virtual IInterface {
  KS_INTERFACE(IOnRecordAfterSave, "{73B5922E-8C91-41B2-A9AD-648643FF7509}")
  virtual void OnRecordAfterSave(TRecord* record) = 0;

 protected:
  ~IOnRecordAfterSave() = default;
};

//! A record is about to be deleted (also a new record whose edit is cancelled in a list).
class KS_CLIENT_API IOnRecordBeforeDelete : public virtual IInterface {
  KS_INTERFACE(IOnRecordBeforeDelete, "{73B5922E-8C91-C1B2-AADD-000043FF7509}")
  virtual void OnRecordBeforeDelete(TRecord* record) = 0;

 protected:
  ~IOnRecordBeforeDelete() = default;
};

//! A record was deleted, after its removal from the list.
class KS_CLIENT_API IOnRecordAfterDelete : public virtual IInterface {
  KS_INTERFACE(IOnRecordAfterDelete, "{73B59223-8C91-C1B2-AADD-000043FF7509}")
  virtual void OnRecordAfterDelete(TRecord* record) = 0;

 protected:
  ~IOnRecordAfterDelete() = default;
};

//! A record is about to be added to a list.
class KS_CLIENT_API IOnRecordsBeforeInsert : public virtual IInterface {
  KS_INTERFACE(IOnRecordsBeforeInsert, "{73B5922E-8C91-1234-AD0D-120043FF7509}")
  virtual void OnRecordsBeforeInsert(TRecords* records) = 0;

 protected:
  ~IOnRecordsBeforeInsert() = default;
};

//! A record was added to a list.
class KS_CLIENT_API IOnRecordsAfterInsert : public virtual IInterface {
  KS_INTERFACE(IOnRecordsAfterInsert, "{73B5922E-8C91-C1B2-AD0D-120043FF7509}")
  virtual void OnRecordsAfterInsert(TRecords* records, TRecord* record) = 0;

 protected:
  ~IOnRecordsAfterInsert() = default;
};

//! A record is about to enter edit.
class KS_CLIENT_API IOnRecordBeforeEdit : public virtual IInterface {
  KS_INTERFACE(IOnRecordBeforeEdit, "{FFA29516-A8A6-464F-BCD3-3B18382AD4AF}")
  virtual void OnRecordBeforeEdit(TRecord* record) = 0;

 protected:
  ~IOnRecordBeforeEdit() = default;
};

//! A record entered edit.
class KS_CLIENT_API IOnRecordAfterEdit : public virtual IInterface {
  KS_INTERFACE(IOnRecordAfterEdit, "{FFA29516-A8A6-464F-BCD3-3B18382AD4AE}")
  virtual void OnRecordAfterEdit(TRecord* record) = 0;

 protected:
  ~IOnRecordAfterEdit() = default;
};

//! A record's edit is about to be cancelled.
class KS_CLIENT_API IOnRecordBeforeCancel : public virtual IInterface {
  KS_INTERFACE(IOnRecordBeforeCancel, "{1235922E-8C91-C1B2-AD0D-120043FF7509}")
  virtual void OnRecordBeforeCancel(TRecord* record) = 0;

 protected:
  ~IOnRecordBeforeCancel() = default;
};

//! A record's edit was cancelled.
class KS_CLIENT_API IOnRecordAfterCancel : public virtual IInterface {
  KS_INTERFACE(IOnRecordAfterCancel, "{1235922E-8C91-C1B2-AD0D-121143FF7509}")
  virtual void OnRecordAfterCancel(TRecord* record) = 0;

 protected:
  ~IOnRecordAfterCancel() = default;
};

//! A list is about to be reordered, and was reordered.
class KS_CLIENT_API IOnRecordsSort : public virtual IInterface {
  KS_INTERFACE(IOnRecordsSort, "{A74F8032-B3E8-4480-B211-023C1E90E29C}")
  virtual void OnRecordsBeforeSort(TRecords* records) = 0;
  virtual void OnRecordsAfterSort(TRecords* records) = 0;

 protected:
  ~IOnRecordsSort() = default;
};

//! A list that held records was emptied.
class KS_CLIENT_API IOnRecordsClear : public virtual IInterface {
  KS_INTERFACE(IOnRecordsClear, "{1231232E-8C91-C1B2-AADD-000043FF7520}")
  virtual void OnRecordsClear(TRecords* records) = 0;

 protected:
  ~IOnRecordsClear() = default;
};

//! A record's calculated fields are being computed.
class KS_CLIENT_API IOnRecordCalcFields : public virtual IInterface {
  KS_INTERFACE(IOnRecordCalcFields, "{9EBBEA70-6941-48C9-8170-3DC7EB365D39}")
  virtual void OnRecordCalcFields(TRecord* record) = 0;

 protected:
  ~IOnRecordCalcFields() = default;
};

//! A list is being destroyed.
class KS_CLIENT_API IOnRecordsDestroy : public virtual IInterface {
  KS_INTERFACE(IOnRecordsDestroy, "{73B5922E-8C91-C1B2-ADDD-000043FF7509}")
  virtual void OnRecordsDestroy(TRecords* records) = 0;

 protected:
  ~IOnRecordsDestroy() = default;
};

//! A record is being destroyed: it is still whole, but a reference taken now does not keep it.
class KS_CLIENT_API IOnRecordDestroy : public virtual IInterface {
  KS_INTERFACE(IOnRecordDestroy, "{73B5922E-8C91-C1B2-ADDD-000043FF4859}")
  virtual void OnRecordDestroy(TRecord* record) = 0;

 protected:
  ~IOnRecordDestroy() = default;
};

//! A field's value is about to change.
class KS_CLIENT_API IOnRecordBeforeChange : public virtual IInterface {
  KS_INTERFACE(IOnRecordBeforeChange, "{DACC88EF-772A-4177-A78B-8F8121D811D4}")
  virtual void OnRecordBeforeChange(TRecord* record, int32_t fieldIndex, const std::string& fieldName) = 0;

 protected:
  ~IOnRecordBeforeChange() = default;
};

//! A field's value changed; index -1 and an empty name after a whole-record Assign or Copy.
class KS_CLIENT_API IOnRecordAfterChange : public virtual IInterface {
  KS_INTERFACE(IOnRecordAfterChange, "{73B5922E-8C91-C1B2-AD0D-000043FF7509}")
  virtual void OnRecordAfterChange(TRecord* record, int32_t fieldIndex, const std::string& fieldName) = 0;

 protected:
  ~IOnRecordAfterChange() = default;
};

//! A record's status changed through its status setter.
class KS_CLIENT_API IOnRecordUpdateStatusChanged : public virtual IInterface {
  KS_INTERFACE(IOnRecordUpdateStatusChanged, "{73B5922E-8C91-C1B2-AD0D-008543FF7509}")
  virtual void OnRecordUpdateStatusChanged(TRecord* record, TRecordStatus oldStatus, TRecordStatus newStatus) = 0;

 protected:
  ~IOnRecordUpdateStatusChanged() = default;
};

// ---------------------------------------------------------------------------------------------
// The dispatcher

//! Makes a new dispatcher of one class for its owner: what a record or list names as the class of
//! the dispatcher it creates on its first subscription.
using TRecordEventDispatcherClass = std::unique_ptr<TRecordEventDispatcher> (*)(IEventDispatcherOwner* owner);

//! Delivers the record and list events; also the data-record events, so that a data record can
//! raise them on the dispatcher it made as a record.
class KS_CLIENT_API TRecordEventDispatcher : public TEventDispatcher {
 public:
  using TEventDispatcher::TEventDispatcher;
  ~TRecordEventDispatcher() override;

  //! A new TRecordEventDispatcher.
  static std::unique_ptr<TRecordEventDispatcher> Create(IEventDispatcherOwner* owner);
  //! Subscribes to the dispatcher in the slot of a record or list, which the first subscription
  //! creates of the owner's dispatcher class: until then the owner has none and its events cost
  //! nothing. Exception (naming the operation) on another thread, before anything is created.
  static void SubscribeOnDemand(std::unique_ptr<TRecordEventDispatcher>& slot, IEventDispatcherOwner* owner,
                                TRecordEventDispatcherClass dispatcherClass, const TRef<IInterface>& subscriber,
                                bool append, const char* operation);

  // ---- record and list events
  void DoOpen(TRecords* records);
  //! force: every subscriber, whatever the switches.
  void DoClose(TRecords* records, bool force);
  void DoOnBeforeSave(TRecord* record);
  void DoOnAfterSave(TRecord* record);
  void DoBeforeDelete(TRecord* record);
  void DoAfterDelete(TRecord* record);
  void DoBeforeInsert(TRecords* records);
  void DoAfterInsert(TRecords* records, TRecord* record);
  void DoBeforeEdit(TRecord* record);
  void DoAfterEdit(TRecord* record);
  void DoBeforeCancel(TRecord* record);
  void DoAfterCancel(TRecord* record);
  void DoBeforeSort(TRecords* records);
  void DoAfterSort(TRecords* records);
  //! force: every subscriber, whatever the switches.
  void DoClear(TRecords* records, bool force);
  void DoCalcFields(TRecord* record);
  void DoDestroy(TRecords* records);
  void DoDestroy(TRecord* record);
  void DoBeforeChange(TRecord* record, int32_t fieldIndex, const std::string& fieldName);
  void DoAfterChange(TRecord* record, int32_t fieldIndex, const std::string& fieldName);
  //! Reaches every subscriber, also while the dispatcher is disabled or locked.
  void DoUpdateStatusChanged(TRecord* record, TRecordStatus oldStatus, TRecordStatus newStatus);

  // ---- data-record events (Client.DataRecord.EventDispatcher, whose interfaces they deliver to)
  void DoOnBeforePermanentChange(TDataRecord* record);
  void DoOnAfterPermanentChange(TDataRecord* record);
  void DoOnBeforePermanentAdd(TDataRecord* record);
  void DoOnAfterPermanentAdd(TDataRecord* record);
  void DoOnBeforePermanentDelete(TDataRecord* record);
  void DoOnAfterPermanentDelete(TDataRecord* record);
  //! operation: the check-out, check-in or undo code.
  void DoOnBeforeCheckOut(TDataRecord* record, uint16_t operation);
  void DoOnAfterCheckOut(TDataRecord* record, uint16_t operation);
  void OnUserAccessChanged(TDataRecord* record, uint16_t oldStatus, uint16_t newStatus);
  void DoOnFilesAdd(TDataRecord* record, TDocumentFiles* files, TDocumentFile* file);
  void DoOnFilesDelete(TDataRecord* record, TDocumentFiles* files, TDocumentFile* file);
  void DoOnFilesOpen(TDataRecord* record, TDocumentFiles* files);
  void DoOnFilesClear(TDataRecord* record, TDocumentFiles* files);
};

}  // namespace kestrova
