// Common.ClassDefinition.h - the stored description of a data class: its SQL texts, its
// definition (category, name, fields, indices, rights, applications) with the lookup
// dependencies derived from it, the persisted record of a data class and its list, and the list
// of class metadata texts that travels as JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common.ClassFields.h"
#include "Common.ClassIndices.h"
#include "Common.Classes.Base.h"
#include "Common.Classes.Containers.h"
#include "Common.Classes.Persistent.h"
#include "Common.Export.h"
#include "Common.Interfaces.Base.h"
#include "Common.Security.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"
#include "Common.Types.h"

namespace kestrova {

class TStream;

//! The SQL texts of a class definition: one select and lists of inserts, updates and deletes.
class KS_COMMON_API TClassDefinitionSQLs : public TKSPersistent {
  KS_PUBLISHED(TClassDefinitionSQLs, TKSPersistent)
  //! Empty texts, owned by owner (or nullptr).
  explicit TClassDefinitionSQLs(TObject* owner = nullptr) : TKSPersistent(owner) {}
  ~TClassDefinitionSQLs() override;

  const std::string& GetSelect() const noexcept { return fSelect; }
  void SetSelect(const std::string& sql) { fSelect = sql; }
  const std::vector<std::string>& GetInsert() const noexcept { return fInsert; }
  void SetInsert(const std::vector<std::string>& sqls) { fInsert = sqls; }
  const std::vector<std::string>& GetUpdate() const noexcept { return fUpdate; }
  void SetUpdate(const std::vector<std::string>& sqls) { fUpdate = sqls; }
  const std::vector<std::string>& GetDelete() const noexcept { return fDelete; }
  void SetDelete(const std::vector<std::string>& sqls) { fDelete = sqls; }
  //! Empties the select text and the three lists.
  void Clear();
  //! From other SQL texts: all four.
  void Assign(TPersistent* source) override;

private:
  std::string fSelect;
  std::vector<std::string> fInsert;
  std::vector<std::string> fUpdate;
  std::vector<std::string> fDelete;
};

//! One lookup dependency of a class definition.
struct TDataClassDependence {
  //! MasterDetailDependency for a "master" lookup, LookupDependency otherwise.
  TDataClassTypes::DependencyType Type = TDataClassTypes::DependencyType::LookupDependency;
  //! The lookup field.
  std::string SrcField;
  //! The looked-up class.
  std::string RefClass;
  //! The lookup's key field.
  std::string RefField;
};

//! The definition of a data class. Stored as XML: read with {soXML}, written without defaults
//! and empty values.
class KS_COMMON_API TClassDefinition : public TKSPersistent {
  KS_PUBLISHED(TClassDefinition, TKSPersistent)
  //! An empty definition with empty fields, indices, SQL texts and rights lists.
  TClassDefinition();
  ~TClassDefinition() override;

  const std::string& GetCategory() const noexcept { return fCategory; }
  void SetCategory(const std::string& category) { fCategory = category; }
  const std::string& GetName() const noexcept { return fName; }
  //! Renames the class; unless the definition is being loaded, index names that begin with the
  //! old "IX_<name>_" prefix (without "SYS$", letter case ignored) get the new one.
  void SetName(const std::string& name);
  const std::string& GetJavaScriptName() const noexcept { return fJavaScriptName; }
  void SetJavaScriptName(const std::string& name) { fJavaScriptName = name; }
  //! The fields (owned).
  TClassFields* GetFields() const noexcept { return fFields.get(); }
  //! The indices (owned).
  TClassIndices* GetIndices() const noexcept { return fIndices.get(); }
  //! The SQL texts (owned).
  TClassDefinitionSQLs* GetSQL() const noexcept { return fSQL.get(); }
  int32_t GetAccessMonitoringPeriod() const noexcept { return fAccessMonitoringPeriod; }
  void SetAccessMonitoringPeriod(int32_t period) { fAccessMonitoringPeriod = period; }
  //! The rights of the class (held).
  TRightInfos* GetRights() const noexcept { return fRights.get(); }
  //! The additional rights of the class (held).
  TRightInfos* GetRightsAdditional() const noexcept { return fRightsAdditional.get(); }
  const std::string& GetEditorApp() const noexcept { return fEditorApp; }
  void SetEditorApp(const std::string& app) { fEditorApp = app; }
  const std::string& GetSearchApp() const noexcept { return fSearchApp; }
  void SetSearchApp(const std::string& app) { fSearchApp = app; }
  const std::string& GetLogClass() const noexcept { return fLogClass; }
  void SetLogClass(const std::string& name) { fLogClass = name; }
  //! The client's modified flag (not stored).
  bool GetIsModified() const noexcept { return fIsModified; }
  void SetIsModified(bool modified) { fIsModified = modified; }

  //! Empties name and category, sets the period to 0 and clears the SQL texts.
  void Clear();
  //! From another definition: names, fields, indices, SQL texts, rights, period, applications,
  //! log class and modified flag.
  void Assign(TPersistent* source) override;
  //! One dependency per lookup field of the own field list, in field order.
  std::vector<TDataClassDependence> Dependences() const;

  //! Reads the definition as XML.
  void LoadFromStream(TStream& stream);
  void LoadFromFile(const std::string& path);
  //! Writes the definition as XML without defaults and empty values.
  void SaveToStream(TStream& stream);
  void SaveToFile(const std::string& path);
  std::string ToString();
  //! Reads the text written by ToString.
  void FromString(const std::string& text);
  using TKSPersistent::FromString;
  using TKSPersistent::LoadFromFile;
  using TKSPersistent::LoadFromStream;
  using TKSPersistent::SaveToFile;
  using TKSPersistent::SaveToStream;
  using TKSPersistent::ToString;

private:
  std::string fCategory;
  std::string fName;
  std::unique_ptr<TClassFields> fFields;
  std::unique_ptr<TClassIndices> fIndices;
  int32_t fAccessMonitoringPeriod = 0;
  std::string fJavaScriptName;
  std::unique_ptr<TClassDefinitionSQLs> fSQL;
  TRef<TRightInfos> fRights;
  TRef<TRightInfos> fRightsAdditional;
  std::string fSearchApp;
  std::string fEditorApp;
  std::string fLogClass;
  bool fIsModified = false;
};

//! The persisted record of a data class: identity, flags and the definition.
class KS_COMMON_API TDataClassPersistence : public TObject {
  KS_PUBLISHED(TDataClassPersistence, TObject)
  //! An empty record with an empty definition and every flag false.
  TDataClassPersistence();
  ~TDataClassPersistence() override;

  //! The definition (owned).
  TClassDefinition* GetDefinition() const noexcept { return fDefinition.get(); }
  const std::string& GetBase() const noexcept { return fBase; }
  void SetBase(const std::string& v) { fBase = v; }
  const std::string& GetName() const noexcept { return fName; }
  void SetName(const std::string& v) { fName = v; }
  const std::string& GetJSName() const noexcept { return fJSName; }
  void SetJSName(const std::string& v) { fJSName = v; }
  const std::string& GetLabel() const noexcept { return fLabel; }
  void SetLabel(const std::string& v) { fLabel = v; }
  const std::string& GetDescription() const noexcept { return fDescription; }
  void SetDescription(const std::string& v) { fDescription = v; }
  const std::string& GetCategory() const noexcept { return fCategory; }
  void SetCategory(const std::string& v) { fCategory = v; }
  const std::string& GetIcon() const noexcept { return fIcon; }
  void SetIcon(const std::string& v) { fIcon = v; }

  bool GetHasFiles() const noexcept { return fHasFiles; }
  void SetHasFiles(bool v) { fHasFiles = v; }
  bool GetIsDontCheckSQL() const noexcept { return fIsDontCheckSQL; }
  void SetIsDontCheckSQL(bool v) { fIsDontCheckSQL = v; }
  bool GetIsUseRecycleBin() const noexcept { return fIsUseRecycleBin; }
  void SetIsUseRecycleBin(bool v) { fIsUseRecycleBin = v; }
  bool GetIsMemoryClass() const noexcept { return fIsMemoryClass; }
  void SetIsMemoryClass(bool v) { fIsMemoryClass = v; }
  bool GetIsCustomClass() const noexcept { return fIsCustomClass; }
  void SetIsCustomClass(bool v) { fIsCustomClass = v; }
  bool GetHasSecurity() const noexcept { return fHasSecurity; }
  void SetHasSecurity(bool v) { fHasSecurity = v; }
  bool GetIsCompressFiles() const noexcept { return fIsCompressFiles; }
  void SetIsCompressFiles(bool v) { fIsCompressFiles = v; }
  bool GetIsValid() const noexcept { return fIsValid; }
  void SetIsValid(bool v) { fIsValid = v; }
  bool GetIsForDeletition() const noexcept { return fIsForDeletition; }
  void SetIsForDeletition(bool v) { fIsForDeletition = v; }
  bool GetIsMonitorUserAccess() const noexcept { return fIsMonitorUserAccess; }
  void SetIsMonitorUserAccess(bool v) { fIsMonitorUserAccess = v; }
  bool GetIsLogChanges() const noexcept { return fIsLogChanges; }
  void SetIsLogChanges(bool v) { fIsLogChanges = v; }
  bool GetHasDetails() const noexcept { return fHasDetails; }
  void SetHasDetails(bool v) { fHasDetails = v; }
  bool GetHasRecordIntegrity() const noexcept { return fHasRecordIntegrity; }
  void SetHasRecordIntegrity(bool v) { fHasRecordIntegrity = v; }
  bool GetHasFileIntegrity() const noexcept { return fHasFileIntegrity; }
  void SetHasFileIntegrity(bool v) { fHasFileIntegrity = v; }
  bool GetIsEncryptFiles() const noexcept { return fIsEncryptFiles; }
  void SetIsEncryptFiles(bool v) { fIsEncryptFiles = v; }

  //! The record as XML text, without defaults and empty values.
  std::string ToString();
  //! Reads the text written by ToString; stored index names are kept.
  void FromString(const std::string& text);

private:
  std::unique_ptr<TClassDefinition> fDefinition;
  std::string fBase;
  std::string fName;
  std::string fJSName;
  std::string fLabel;
  std::string fDescription;
  std::string fCategory;
  std::string fIcon;
  bool fHasFiles = false;
  bool fIsDontCheckSQL = false;
  bool fIsUseRecycleBin = false;
  bool fIsMemoryClass = false;
  bool fIsCustomClass = false;
  bool fHasSecurity = false;
  bool fIsCompressFiles = false;
  bool fIsValid = false;
  bool fIsForDeletition = false;
  bool fIsMonitorUserAccess = false;
  bool fIsLogChanges = false;
  bool fHasDetails = false;
  bool fHasRecordIntegrity = false;
  bool fHasFileIntegrity = false;
  bool fIsEncryptFiles = false;
};

//! A list of persisted data classes; it owns them and counts nothing.
class KS_COMMON_API TDataClassPersistences : public TObjectImplements, public IListSerialization {
public:
  TDataClassPersistences();
  ~TDataClassPersistences() override;

  //! Appends a new persisted class.
  TDataClassPersistence* Add();
  //! Appends item, taking it over; returns it.
  TDataClassPersistence* Append(TDataClassPersistence* item);
  //! The item at index (0 .. Count-1).
  TDataClassPersistence* Get(int32_t index) const { return fList.Get(index); }
  //! The first item of exactly that name, or nullptr.
  TDataClassPersistence* Get(const std::string& name) const;
  int32_t Count() override { return fList.GetCount(); }
  void Clear() override { fList.Clear(); }
  //! The list as XML text, without defaults and empty values.
  std::string ToString();
  //! Replaces the items by those of the text; bad text raises and keeps the list as it was.
  void FromString(const std::string& text);

  // IListSerialization
  TObject* _Add() override { return Add(); }
  TObject* _Items(int32_t index) override { return fList.Get(index); }
  bool _IsSimpleList() override { return true; }

private:
  TObjectList<TDataClassPersistence> fList{true};
};

//! The metadata texts of one data class.
class KS_COMMON_API TClassMetadata : public TObject {
  KS_PUBLISHED(TClassMetadata, TObject)
  TClassMetadata() = default;
  ~TClassMetadata() override;

  //! The class's identifier.
  const std::string& GetID() const noexcept { return fID; }
  void SetID(const std::string& id) { fID = id; }
  //! The definition text.
  const std::string& GetDefinition() const noexcept { return fDefinition; }
  void SetDefinition(const std::string& text) { fDefinition = text; }
  //! The layout script.
  const std::string& GetLayout() const noexcept { return fLayout; }
  void SetLayout(const std::string& text) { fLayout = text; }
  //! The script text.
  const std::string& GetScript() const noexcept { return fScript; }
  void SetScript(const std::string& text) { fScript = text; }

private:
  std::string fID;
  std::string fDefinition;
  std::string fLayout;
  std::string fScript;
};

//! A list of class metadata, as the server sends it.
class KS_COMMON_API IClassMetadatas : public virtual IInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Appends a new metadata object and returns it.
  virtual TClassMetadata* Add() = 0;
  //! The item at index (0 .. Count-1).
  virtual TClassMetadata* Get(int32_t index) = 0;
  //! Removes and frees the item at index.
  virtual void Delete(int32_t index) = 0;
  virtual int32_t Count() = 0;
  virtual void Clear() = 0;
  //! Replaces the items by those of the JSON array of the text; bad text raises and keeps the
  //! list as it was.
  virtual void FromString(const std::string& text) = 0;
  //! The JSON array, without defaults and empty values.
  virtual std::string ToString() = 0;

protected:
  ~IClassMetadatas() = default;
};

//! The counted list of class metadata.
class KS_COMMON_API TClassMetadatas : public TInterfacedObject, public IListSerialization, public IClassMetadatas {
  KS_PUBLISHED(TClassMetadatas, TInterfacedObject)
  TClassMetadatas();
  ~TClassMetadatas() override;

  TClassMetadata* Add() override { return fList.AddSelf(new TClassMetadata()); }
  TClassMetadata* Get(int32_t index) override { return fList.Get(index); }
  void Delete(int32_t index) override { fList.Delete(index); }
  int32_t Count() override { return fList.GetCount(); }
  void Clear() override { fList.Clear(); }
  void FromString(const std::string& text) override;
  std::string ToString() override;

  // IListSerialization
  TObject* _Add() override { return Add(); }
  TObject* _Items(int32_t index) override { return fList.Get(index); }
  bool _IsSimpleList() override { return true; }

private:
  TObjectList<TClassMetadata> fList{true};
};

}  // namespace kestrova
