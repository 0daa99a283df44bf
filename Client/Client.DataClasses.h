// Client.DataClasses.h - module Client.DataClasses: TDataClasses, the record list of data classes
// (rows of "SYS$CLASS" loaded into TDataClass objects) and the metadata refresh of the session's
// list, whose time is kept in the file "$cache" of the class root.
//
// The session keeps one list of all classes; every other class list shares that list's class
// objects, so that each class exists once per session. Everything runs on the main thread and
// takes no lock.
#pragma once

#include <cstdint>
#include <string>

#include "Client.DataRecords.h"
#include "Client.Export.h"
#include "Common.Interfaces.DataClasses.h"

namespace kestrova {

class TDataClass;
class TDataClassStorages;

//! The name of the metadata cache file in the class root.
inline constexpr const char* kClassMetasCacheFile = "$cache";

//! A list of data classes.
class KS_CLIENT_API TDataClasses : public TDataRecords, public IDataClasses {
public:
  //! A list over the session's class of classes; a list of all classes reads with record security
  //! off; topologicalSort orders a class after its base once loaded.
  TDataClasses(TSessionBase* session, bool allClasses, bool topologicalSort);
  ~TDataClasses() override;

  //! Marks this list as the session's own, which loads its rows itself and runs the metadata
  //! refresh; every other list shares its class objects.
  void SetSessionList(bool value) noexcept { fSessionList = value; }
  bool IsSessionList() const noexcept { return fSessionList; }
  bool AllClasses() const noexcept { return fAllClasses; }
  bool TopologicalSortOn() const noexcept { return fTopologicalSort; }

  // ---- IDataClasses
  int32_t Count() override { return TRecords::Count(); }
  TRef<IDataClass> Get(int32_t index) override;
  //! The first class whose "ID", "NAME" or "JSNAME" equals the text exactly, or none.
  TRef<IDataClass> GetByID(const std::string& id) override;
  TRef<IDataClass> GetByName(const std::string& name) override;
  TRef<IDataClass> GetByJSName(const std::string& name);
  //! The same as the class objects.
  TDataClass* ClassByID(const std::string& id);
  TDataClass* ClassAt(int32_t index) const;
  //! The first class or none.
  TDataClass* First() const;

  // ---- the list
  TRef<TRecords> CreateRecords() override;
  TRef<TRecord> CreateRecord() override;
  //! "CLASS".
  std::string ObjectType() override;
  //! Only another TDataClasses; anything else raises naming its class.
  void Assign(TRecords* other) override;
  //! The class root.
  std::string CacheDir() override;
  //! The session's list loads a class per row; any other list takes the session list's objects
  //! (new ones made by that list for ids it lacks), the rows' "ACL" as their access text. Then
  //! the topological order when asked; a cycle among the bases is reported once as a warning and
  //! leaves the server's order.
  void Load(const TRef<IData>& data) override;
  //! On the session's list the record list's add; on any other the session's list adds and this
  //! list takes the new class as its owner.
  TRef<TRecord> Add() override;
  //! The session's list first when this is another.
  void Refresh(bool dropCache) override;

  //! Brings the class folders up to date with the node: asks for the metadata of every class
  //! changed since "ClassMetasTime" of "$cache" (the node's time read before the request), loads
  //! each item into its class (unknown classes are skipped) and, after the last one, writes the
  //! time. An empty answer leaves "$cache" as it is.
  void RetrieveClassMetas();
  //! "ClassMetasTime" of the class root's "$cache"; 0 when missing or unreadable.
  TDateTime ReadClassMetasTime();
  //! The working-storage attachments of every class (an attachment list of the list's session,
  //! storage type "W"), read from the node at the first call and kept; a read that fails keeps
  //! nothing, so the next call reads again. Defined with the storage lists (Client.Storage.cpp).
  TRef<TDataClassStorages> AllDataClassessStorages();

protected:
  //! "NAME" "CLS" and the millisecond tick, "LABEL" "New Class", "FLAGS" 0.
  void AfterAdd(TRecord* record) override;

private:
  //! The session's list of all classes (this one when it is), nil when the session holds none.
  TRef<TDataClasses> SessionList();
  //! Orders the classes after their bases.
  void SortByBase();

  bool fAllClasses;
  bool fTopologicalSort;
  bool fSessionList = false;
  TRef<TRecords> fAllDataClassessStorages;  //!< a TDataClassStorages
};

}  // namespace kestrova
