// Common.UserStatistics.h - the list of logged-in sessions that the server reports to
// administrators: TLoggedUser items in TLoggedUsers, with their interfaces and the JSON text form
// (a bare array of session objects).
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

//! One logged-in session: the user, the client, its traffic and times.
class KS_COMMON_API ILoggedUserStatistics : public virtual IInterface {
  KS_INTERFACE_WITHOUT_ID
  // Plain getters and setters: values are stored unchanged.
  virtual int64_t GetSID() = 0;
  virtual std::string GetApplicationType() = 0;
  virtual uint64_t GetBytesReceived() = 0;
  virtual uint64_t GetBytesSent() = 0;
  virtual std::string GetComputer() = 0;
  virtual std::string GetLabel() = 0;
  virtual std::string GetID() = 0;
  virtual TDateTime GetLastLoginAt() = 0;
  virtual TDateTime GetLastRequestAt() = 0;
  virtual std::string GetUserName() = 0;
  virtual std::string GetIPAddress() = 0;
  virtual void SetSID(int64_t sid) = 0;
  virtual void SetApplicationType(const std::string& applicationType) = 0;
  virtual void SetBytesReceived(uint64_t bytes) = 0;
  virtual void SetBytesSent(uint64_t bytes) = 0;
  virtual void SetComputer(const std::string& computer) = 0;
  virtual void SetLabel(const std::string& label) = 0;
  virtual void SetID(const std::string& id) = 0;
  virtual void SetLastLoginAt(TDateTime at) = 0;
  virtual void SetLastRequestAt(TDateTime at) = 0;
  virtual void SetUserName(const std::string& userName) = 0;
  virtual void SetIPAddress(const std::string& address) = 0;
  //! Copies every field; nil sets the session identifier to -1 and resets the others.
  virtual void Assign(const TRef<ILoggedUserStatistics>& source) = 0;

protected:
  ~ILoggedUserStatistics() = default;
};

//! The list of logged-in sessions.
class KS_COMMON_API ILoggedUsers : public virtual IInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Appends a new empty item and returns it.
  virtual TRef<ILoggedUserStatistics> Add() = 0;
  //! The item at index (0 .. Count-1).
  virtual TRef<ILoggedUserStatistics> Get(int32_t index) = 0;
  //! The number of items.
  virtual int32_t Count() = 0;
  //! Removes and frees every item.
  virtual void Clear() = 0;
  //! Replaces the items by those of the JSON text; bad text raises and leaves the list as it was.
  virtual void FromString(const std::string& text) = 0;
  //! The JSON array of the items ("{}" when there is none).
  virtual std::string ToString() = 0;

protected:
  ~ILoggedUsers() = default;
};

//! One logged-in session; its list holds one count on it, so a reference
//! handed out stays valid after the item has left the list.
class KS_COMMON_API TLoggedUser : public TInterfacedObject, public ILoggedUserStatistics {
  KS_PUBLISHED(TLoggedUser, TInterfacedObject)

  TLoggedUser() = default;
  ~TLoggedUser() override;

  int64_t GetSID() override { return fSessionID; }
  std::string GetApplicationType() override { return fApplicationType; }
  uint64_t GetBytesReceived() override { return fBytesReceived; }
  uint64_t GetBytesSent() override { return fBytesSent; }
  std::string GetComputer() override { return fComputer; }
  std::string GetLabel() override { return fLabel; }
  std::string GetID() override { return fID; }
  TDateTime GetLastLoginAt() override { return fLastLoginAt; }
  TDateTime GetLastRequestAt() override { return fLastRequestAt; }
  std::string GetUserName() override { return fUserName; }
  std::string GetIPAddress() override { return fIPAddress; }
  void SetSID(int64_t sid) override { fSessionID = sid; }
  void SetApplicationType(const std::string& applicationType) override { fApplicationType = applicationType; }
  void SetBytesReceived(uint64_t bytes) override { fBytesReceived = bytes; }
  void SetBytesSent(uint64_t bytes) override { fBytesSent = bytes; }
  void SetComputer(const std::string& computer) override { fComputer = computer; }
  void SetLabel(const std::string& label) override { fLabel = label; }
  void SetID(const std::string& id) override { fID = id; }
  void SetLastLoginAt(TDateTime at) override { fLastLoginAt = at; }
  void SetLastRequestAt(TDateTime at) override { fLastRequestAt = at; }
  void SetUserName(const std::string& userName) override { fUserName = userName; }
  void SetIPAddress(const std::string& address) override { fIPAddress = address; }
  void Assign(const TRef<ILoggedUserStatistics>& source) override;

private:
  int64_t fSessionID = 0;
  std::string fID;
  TDateTime fLastLoginAt = 0;
  std::string fLabel;
  std::string fComputer;
  std::string fIPAddress;
  std::string fUserName;
  uint64_t fBytesReceived = 0;
  uint64_t fBytesSent = 0;
  TDateTime fLastRequestAt = 0;
  std::string fApplicationType;
};

//! The list of logged-in sessions; it holds one count on each item.
class KS_COMMON_API TLoggedUsers : public TInterfacedObject, public ILoggedUsers, public IListSerialization {
public:
  TLoggedUsers();
  ~TLoggedUsers() override;

  TRef<ILoggedUserStatistics> Add() override;
  TRef<ILoggedUserStatistics> Get(int32_t index) override;
  int32_t Count() override { return fList.GetCount(); }
  void Clear() override { fList.Clear(); }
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
  TLoggedUser* AddItem();

  TInterfacedObjectList<TLoggedUser> fList;
};

}  // namespace kestrova
