// Client.DataRecord.EventDispatcher.h - module Client.DataRecord.EventDispatcher: the events that
// only data records raise (their server-side add, change and delete, check-out, access changes
// and document files) and TDataRecordEventDispatcher, the dispatcher class of data-record lists.
//
// The delivery operations of these events are members of every record dispatcher
// (TRecordEventDispatcher): a data record raises them on the dispatcher it made as a record, then
// on its owning list's.
#pragma once

#include <cstdint>
#include <memory>

#include "Client.Data.EventDispatcher.h"
#include "Client.Export.h"

namespace kestrova {

//! A data record's edit is about to be sent to the server.
class KS_CLIENT_API IOnRecordBeforePermanentChange : public virtual IInterface {
  KS_INTERFACE(IOnRecordBeforePermanentChange, "{ED000000-D0C1-0000-0000-000000000001}")
  virtual void OnRecordBeforePermanentChange(TDataRecord* record) = 0;

 protected:
  ~IOnRecordBeforePermanentChange() = default;
};

//! A data record's edit was sent to the server.
class KS_CLIENT_API IOnRecordAfterPermanentChange : public virtual IInterface {
  KS_INTERFACE(IOnRecordAfterPermanentChange, "{ABA4D479-B9E3-4565-BA94-0123FFABE0DF}")
  virtual void OnRecordAfterPermanentChange(TDataRecord* record) = 0;

 protected:
  ~IOnRecordAfterPermanentChange() = default;
};

//! A new data record is about to be sent to the server.
class KS_CLIENT_API IOnRecordBeforePermanentAdd : public virtual IInterface {
  KS_INTERFACE(IOnRecordBeforePermanentAdd, "{ED000000-D0C1-0000-0000-000000000002}")
  virtual void OnRecordBeforePermanentAdd(TDataRecord* record) = 0;

 protected:
  ~IOnRecordBeforePermanentAdd() = default;
};

//! A new data record was sent to the server.
class KS_CLIENT_API IOnRecordAfterPermanentAdd : public virtual IInterface {
  KS_INTERFACE(IOnRecordAfterPermanentAdd, "{FD919FA0-7E94-4C14-AF9E-CE29BCD700C4}")
  virtual void OnRecordAfterPermanentAdd(TDataRecord* record) = 0;

 protected:
  ~IOnRecordAfterPermanentAdd() = default;
};

//! A data record is about to be deleted on the server.
class KS_CLIENT_API IOnRecordBeforePermanentDelete : public virtual IInterface {
  KS_INTERFACE(IOnRecordBeforePermanentDelete, "{ED000000-D0C1-0000-0000-000000000003}")
  virtual void OnRecordBeforePermanentDelete(TDataRecord* record) = 0;

 protected:
  ~IOnRecordBeforePermanentDelete() = default;
};

//! A data record was deleted on the server.
class KS_CLIENT_API IOnRecordAfterPermanentDelete : public virtual IInterface {
  KS_INTERFACE(IOnRecordAfterPermanentDelete, "{D9FA7C68-11A1-4A41-AE68-DFE8BF62B495}")
  virtual void OnRecordAfterPermanentDelete(TDataRecord* record) = 0;

 protected:
  ~IOnRecordAfterPermanentDelete() = default;
};

//! A check-out, check-in or undo of a check-out (the operation code) is about to be sent.
class KS_CLIENT_API IOnDocumentBeforeCheckOut : public virtual IInterface {
  KS_INTERFACE(IOnDocumentBeforeCheckOut, "{ED000000-D0C1-0000-0000-000000000020}")
  virtual void OnDocumentBeforeCheckOut(TDataRecord* record, uint16_t operation) = 0;

 protected:
  ~IOnDocumentBeforeCheckOut() = default;
};

//! A check-out, check-in or undo of a check-out (the operation code) was sent.
class KS_CLIENT_API IOnDocumentAfterCheckOut : public virtual IInterface {
  KS_INTERFACE(IOnDocumentAfterCheckOut, "{043EC3F8-34BB-4364-B81E-058A2277EBCB}")
  virtual void OnDocumentAfterCheckOut(TDataRecord* record, uint16_t operation) = 0;

 protected:
  ~IOnDocumentAfterCheckOut() = default;
};

//! The logged user's access status of a record changed (it was marked as read).
class KS_CLIENT_API IOnRecordUserAccessChanged : public virtual IInterface {
  KS_INTERFACE(IOnRecordUserAccessChanged, "{ED000000-D0C1-0000-0000-000000000014}")
  virtual void OnRecordUserAccessChanged(TDataRecord* record, uint16_t oldStatus, uint16_t newStatus) = 0;

 protected:
  ~IOnRecordUserAccessChanged() = default;
};

//! A file was added to a document's file list.
class KS_CLIENT_API IOnFilesAdd : public virtual IInterface {
  KS_INTERFACE(IOnFilesAdd, "{ED000000-D0C1-0000-F11E-000000000010}")
  virtual void OnFilesAdd(TDataRecord* record, TDocumentFiles* files, TDocumentFile* file) = 0;

 protected:
  ~IOnFilesAdd() = default;
};

//! A document file is about to be deleted.
class KS_CLIENT_API IOnFilesDelete : public virtual IInterface {
  KS_INTERFACE(IOnFilesDelete, "{ED000000-D0C1-0000-F11E-000000000012}")
  virtual void OnFilesDelete(TDataRecord* record, TDocumentFiles* files, TDocumentFile* file) = 0;

 protected:
  ~IOnFilesDelete() = default;
};

//! A document's file list was opened or imported.
class KS_CLIENT_API IOnFilesOpen : public virtual IInterface {
  KS_INTERFACE(IOnFilesOpen, "{ED000000-D0C1-0000-F11E-000000000014}")
  virtual void OnFilesOpen(TDataRecord* record, TDocumentFiles* files) = 0;

 protected:
  ~IOnFilesOpen() = default;
};

//! A document's file list was cleared or is about to be imported again.
class KS_CLIENT_API IOnFilesClear : public virtual IInterface {
  KS_INTERFACE(IOnFilesClear, "{ED000000-D0C1-0000-F11E-000000000013}")
  virtual void OnFilesClear(TDataRecord* record, TDocumentFiles* files) = 0;

 protected:
  ~IOnFilesClear() = default;
};

//! The dispatcher a data-record list creates; it delivers what every record dispatcher delivers.
class KS_CLIENT_API TDataRecordEventDispatcher : public TRecordEventDispatcher {
 public:
  using TRecordEventDispatcher::TRecordEventDispatcher;
  ~TDataRecordEventDispatcher() override;

  //! A new TDataRecordEventDispatcher.
  static std::unique_ptr<TRecordEventDispatcher> Create(IEventDispatcherOwner* owner);
};

}  // namespace kestrova
