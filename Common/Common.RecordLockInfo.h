// Common.RecordLockInfo.h - the list of record locks that a client sends to lock or unlock records
// and the server returns with the locks it holds: TRecordLockInfo items in TRecordLockInfos, with
// their interfaces and the JSON text form (a bare array of lock objects).
#pragma once

#include <cstdint>
#include <string>

#include "Common.Classes.Base.h"
#include "Common.Classes.Containers.h"
#include "Common.Export.h"
#include "Common.Interfaces.Base.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"

namespace kestrova {

//! One record lock: who holds it, on which record, since when.
class KS_COMMON_API IRecordLockInfo : public virtual IInterface {
  KS_INTERFACE_WITHOUT_ID
  // Plain getters and setters: values are stored unchanged.
  virtual int64_t GetSessionID() = 0;
  virtual std::string GetCls() = 0;
  virtual std::string GetID() = 0;
  virtual std::string GetComp() = 0;
  virtual std::string GetIPAddress() = 0;
  virtual TDateTime GetLockDate() = 0;
  virtual std::string GetUser() = 0;
  virtual std::string GetStatus() = 0;
  virtual void SetSessionID(int64_t sessionID) = 0;
  virtual void SetCls(const std::string& cls) = 0;
  virtual void SetID(const std::string& id) = 0;
  virtual void SetComp(const std::string& comp) = 0;
  virtual void SetIPAddress(const std::string& address) = 0;
  virtual void SetLockDate(TDateTime lockDate) = 0;
  virtual void SetUser(const std::string& user) = 0;
  virtual void SetStatus(const std::string& status) = 0;
  //! Copies every field, the session identifier included; nil resets them all.
  virtual void Assign(const TRef<IRecordLockInfo>& source) = 0;

protected:
  ~IRecordLockInfo() = default;
};

//! The list of record locks.
class KS_COMMON_API IRecordLockInfos : public virtual IInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Appends a new empty item and returns it.
  virtual TRef<IRecordLockInfo> Add() = 0;
  //! The item at index (0 .. Count-1).
  virtual TRef<IRecordLockInfo> Get(int32_t index) = 0;
  //! The first item whose record identifier equals id exactly, or nil.
  virtual TRef<IRecordLockInfo> Get(const std::string& id) = 0;
  //! Removes and frees the item at index.
  virtual void Delete(int32_t index) = 0;
  //! Removes and frees every item whose record identifier equals id.
  virtual void Delete(const std::string& id) = 0;
  //! The number of items.
  virtual int32_t Count() = 0;
  //! Removes and frees every item.
  virtual void Clear() = 0;
  //! Replaces the items by copies of other's (nil empties the list).
  virtual void Assign(const TRef<IRecordLockInfos>& other) = 0;
  //! Replaces the items by those of the JSON text; bad text raises and leaves the list as it was.
  virtual void FromString(const std::string& text) = 0;
  //! The JSON array of the items ("{}" when there is none).
  virtual std::string ToString() = 0;

protected:
  ~IRecordLockInfos() = default;
};

//! One record lock; its list holds one count on it, so a reference
//! handed out stays valid after the item has left the list.
class KS_COMMON_API TRecordLockInfo : public TInterfacedObject, public IRecordLockInfo {
  KS_PUBLISHED(TRecordLockInfo, TInterfacedObject)

  TRecordLockInfo() = default;
  ~TRecordLockInfo() override;

  int64_t GetSessionID() override { return fSessionID; }
  std::string GetCls() override { return fCls; }
  std::string GetID() override { return fID; }
  std::string GetComp() override { return fComp; }
  std::string GetIPAddress() override { return fIPAddress; }
  TDateTime GetLockDate() override { return fLockDate; }
  std::string GetUser() override { return fUser; }
  std::string GetStatus() override { return fStatus; }
  void SetSessionID(int64_t sessionID) override { fSessionID = sessionID; }
  void SetCls(const std::string& cls) override { fCls = cls; }
  void SetID(const std::string& id) override { fID = id; }
  void SetComp(const std::string& comp) override { fComp = comp; }
  void SetIPAddress(const std::string& address) override { fIPAddress = address; }
  void SetLockDate(TDateTime lockDate) override { fLockDate = lockDate; }
  void SetUser(const std::string& user) override { fUser = user; }
  void SetStatus(const std::string& status) override { fStatus = status; }
  void Assign(const TRef<IRecordLockInfo>& source) override;

private:
  int64_t fSessionID = 0;
  std::string fUser;
  std::string fCls;
  std::string fID;
  std::string fStatus;
  TDateTime fLockDate = 0;
  std::string fComp;
  std::string fIPAddress;
};

//! The list of record locks; it holds one count on each item.
class KS_COMMON_API TRecordLockInfos : public TInterfacedObject, public IRecordLockInfos, public IListSerialization {
public:
  TRecordLockInfos();
  ~TRecordLockInfos() override;

  TRef<IRecordLockInfo> Add() override;
  TRef<IRecordLockInfo> Get(int32_t index) override;
  TRef<IRecordLockInfo> Get(const std::string& id) override;
  void Delete(int32_t index) override;
  void Delete(const std::string& id) override;
  int32_t Count() override { return fList.GetCount(); }
  void Clear() override { fList.Clear(); }
  void Assign(const TRef<IRecordLockInfos>& other) override;
  void FromString(const std::string& text) override;
  std::string ToString() override;

  //! The reader's new item, appended empty.
  TObject* _Add() override;
  //! The item object at index.
  TObject* _Items(int32_t index) override { return fList.GetObject(index); }
  //! Written as the array of its items alone.
  bool _IsSimpleList() override { return true; }

private:
  // A new empty item at the end; the list holds its count.
  TRecordLockInfo* AddItem();

  TInterfacedObjectList<TRecordLockInfo> fList;
};

}  // namespace kestrova
