// Client.DataClassDependency.h - module Client.DataClassDependency: the dependencies of a data
// class on other classes and of other classes on it (lookups, master-detail, base and derived
// classes), one record per source class and field (TDataClassDependency) in a list of the class
// (TDataClassDependencys), read and written back through the session.
//
// The field list is read once per process from "dependencys.fields" beside the library and shared
// by every list and record. Everything runs on the main thread and takes no lock.
#pragma once

#include <cstdint>
#include <string>

#include "Client.Data.h"
#include "Client.Export.h"
#include "Common.Interfaces.DataClasses.h"

namespace kestrova {

class TDataRecord;

//! One dependency: "CLASS_NAME" and "FIELD_NAME" of the source, "REF_CLASS_NAME" and
//! "REF_FIELD_NAME" of the referenced class, "REF_TYPE", "LABEL", "JS" and "POS".
class KS_CLIENT_API TDataClassDependency : public TRecord, public IDataClassDependency {
public:
  TDataClassDependency(TSessionBase* session, TClassFields* fields, TDataClassTypes::DependencyRelation relation,
                       IRecordOwner* owner);
  ~TDataClassDependency() override;

  TRef<TRecord> CreateRecord() override;
  //! "DEPENDENCY".
  std::string ObjectType() override;
  //! "CLASS_NAME".
  std::string KeyField() override;

  // IDataClassDependency
  std::string GetJSName() override;
  void SetJSName(const std::string& name) override;
  //! "REF_CLASS_NAME", "-" and "REF_FIELD_NAME".
  std::string GetName() override;
  std::string GetLabel() override;
  void SetLabel(const std::string& label) override;
  void SetPosition(int32_t position) override;
  int32_t GetPosition() override;
  std::string GetSrcDataClass() override;
  std::string GetSrcField() override;
  void SetSrcField(const std::string& field) override;
  //! The class of the session's class list that "REF_CLASS_NAME" names (letter case ignored), nil
  //! when none; looked up on each call and not kept, so that classes looking each other up do not
  //! hold one another.
  TRef<IDataClass> GetRefDataClassObject() override;
  std::string GetRefDataClass() override;
  void SetRefDataClass(const std::string& name) override;
  std::string GetRefField() override;
  void SetRefField(const std::string& field) override;
  TDataClassTypes::DependencyType GetType() override;
  void SetType(TDataClassTypes::DependencyType type) override;
  //! Enters edit when not editing, then saves: a modified record is sent whole
  //! (DataClassDependencyEdit); a new or unchanged one sends nothing.
  void Save() override;

  //! The owning list's class, nil without a list.
  TRef<IDataClass> GetSrcDataClassObject();
  TDataClassTypes::DependencyRelation Relation() const noexcept { return fRelation; }

protected:
  void BeforeSave(bool& proceed) override;

private:
  std::string Text(const char* field) const;
  TDataClassTypes::DependencyRelation fRelation;
};

//! The dependencies of one class in one direction.
class KS_CLIENT_API TDataClassDependencys : public TRecords, public IDataClassDependencies {
public:
  //! The list of the class record dataClass (not owned: the class holds the list) for relation.
  TDataClassDependencys(TSessionBase* session, TDataRecord* dataClass, TDataClassTypes::DependencyRelation relation);
  ~TDataClassDependencys() override;

  //! The shared field list of "dependencys.fields", read on first use; the loader's error when
  //! the file is missing or unreadable.
  static TClassFields* Fields();

  //! Reads the rows once (DataClassDependencysRead); a class not saved yet reads nothing.
  void Open() override;
  TRef<TRecords> CreateRecords() override;
  TRef<TRecord> CreateRecord() override;
  //! "DEPENDENCY".
  std::string ObjectType() override;
  //! "CLASS_NAME".
  std::string KeyField() override;
  //! Takes another dependency list; any other list raises.
  void Assign(TRecords* other) override;
  //! Copies the values of other's rows into the rows of the same source class and field, adding
  //! the rows it lacks.
  void Copy(TRecords* other) override;

  // IDataClassDependencies
  int32_t Count() override { return TRecords::Count(); }
  TRef<IDataClassDependency> Get(int32_t index) override;
  //! The first dependency whose name equals name, letter case ignored; nil when none.
  TRef<IDataClassDependency> GetByName(const std::string& name) override;

  //! The list's class, nil when none.
  TRef<IDataClass> GetDataClass();
  TDataClassTypes::DependencyRelation Relation() const noexcept { return fRelation; }

private:
  TDataRecord* fDataClass;
  TDataClassTypes::DependencyRelation fRelation;
};

}  // namespace kestrova
