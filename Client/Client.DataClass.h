// Client.DataClass.h - module Client.DataClass: TDataClass, the client's data class, which is
// itself a record of the class of classes "SYS$CLASS" and answers everything other code asks of a
// class through IDataClass (definition, fields and their positions, base, root and change-log
// classes, storages, dependencies, rights, editor and search applications); the three bootstrap
// classes built from the definition files beside the library.
//
// A class reads its own values through the positions of the class of classes and serves the
// records of its class with its own positions (IDataClassRecords). Related classes are looked up
// in the session's class list and storages in its attachment list; until those lists exist the
// lookups find nothing. Everything runs on the main thread and takes no lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Client.DataRecord.h"
#include "Client.Export.h"
#include "Common.Interfaces.DataClasses.h"

namespace kestrova {

class TOCRTemplates;
class TClassDefinition;
class TClassMetadata;
class TDataClassPersistence;
class TDataClasses;
template <class T>
class TSmartPointer;
class TDataClassDependencys;
class TObjectLocalization;
class TRightInfos;
namespace client {
class TSecurity;
}

//! What a class needs of a storage of the session's attachment list beyond IStorage: the class the
//! storage is attached to. The attachment records implement it.
class KS_CLIENT_API IDataClassStorageAttachment {
public:
  //! The identifier of the attached class ("CLS").
  virtual std::string GetDataClassID() = 0;

protected:
  ~IDataClassStorageAttachment() = default;
};

//! The marker that begins an encrypted class file.
inline constexpr const char* kEncryptedClassFileMarker = "#encrypted.kes.trova.class#";

//! The text of a class file as read from disk (a byte-order mark already skipped): unchanged when
//! it carries no marker, else decrypted with the deployment's file key. A text that does not
//! decrypt, or decrypts to anything but UTF-8, raises EClientError naming the file.
KS_CLIENT_API std::string DecodeClassFileText(const std::string& fileName, const std::string& text);
//! Raises the EClientError of a class file that does not decrypt (or, decrypted, does not parse).
[[noreturn]] KS_CLIENT_API void RaiseClassFileNotDecrypting(const std::string& fileName);

//! The identifier of the class of classes, 32 zeros.
inline constexpr const char* kChickenEggDataClassID = "00000000000000000000000000000000";
//! The identifier of the grantee and localization bootstrap classes.
inline constexpr const char* kChickenEggGranteeID = "00000000000000000000000000000004";

//! A data class: a record of "SYS$CLASS" and the provider of IDataClass.
class KS_CLIENT_API TDataClass : public TDataRecord, public IDataClass, public IDataClassRecords {
public:
  //! The class flag bits of "FLAGS".
  static constexpr int32_t kFiles = 0x200;
  static constexpr int32_t kSecurity = 0x400;
  static constexpr int32_t kRecordIntegrity = 0x800;
  static constexpr int32_t kMonitoredUserAccess = 0x1000;
  static constexpr int32_t kCustomClass = 0x2000;
  static constexpr int32_t kMemoryClass = 0x4000;
  static constexpr int32_t kDetails = 0x8000;
  static constexpr int32_t kFilesCompressed = 0x10000;
  static constexpr int32_t kFilesEncrypted = 0x20000;
  static constexpr int32_t kFileIntegrity = 0x40000;
  static constexpr int32_t kLoggingChanges = 0x80000;
  static constexpr int32_t kForDeletion = 0x100000;
  static constexpr int32_t kDontCheckSQL = 0x200000;
  static constexpr int32_t kRecycleBin = 0x400000;
  static constexpr int32_t kInvalid = 0x800000;

  //! A class record of the class of classes dataClass, owned by owner: flags 0x80C00 (security,
  //! record integrity, change log) until its row is loaded; record class TDataRecord.
  TDataClass(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* owner);
  //! A bootstrap class that is its own class: the definition read from definitionFile in the
  //! library's folder, its fields normalized for fieldsClassName after those of baseDefinitionFile
  //! when one is named (the class of classes follows the columns of "$data.def", as the node lays
  //! out its rows); then "ID", "NAME", "LABEL", "JSNAME" (the definition's script name) and "FLAGS"
  //! 0x80600, unmodified. A missing or unreadable file raises the loader's error naming it.
  TDataClass(TSessionBase* session, const std::string& definitionFile, const std::string& fieldsClassName,
             const std::string& name, const std::string& label, const std::string& id,
             const std::string& baseDefinitionFile = {});
  ~TDataClass() override;

  // ---- bootstrap classes

  //! The class of classes "SYS$CLASS" ("Data Class", 32 zeros) from "$class.def".
  static TRef<TDataClass> CreateChickenEggDataClass(TSessionBase* session);
  //! A record of chickenEgg (the class of classes) over "$grantee.def" or "$local.def": identifier
  //! kChickenEggGranteeID, the definition's name and script name, flags 0, unmodified.
  static TRef<TDataClass> CreateChickenEggGrantee(TSessionBase* session, const TRef<TDataClass>& chickenEgg);
  static TRef<TDataClass> CreateChickenEggLocalization(TSessionBase* session, const TRef<TDataClass>& chickenEgg);
  //! True with the interface when the value carries a native data class or an IDataClass.
  static bool IsDataClassObject(const Variant& value, TRef<IDataClass>& dataClass);
  //! True with the object when the value carries a native data class.
  static bool IsDataClassObject(const Variant& value, TDataClass*& dataClass);
  //! Whether this is a bootstrap class built from a local definition file.
  bool IsChickenEggClass() const noexcept { return fChickenEggClass; }

  // ---- the record

  TRef<TRecord> CreateRecord() override;
  //! "CLASS".
  std::string ObjectType() override;
  //! Takes a class record: the record, the kept base and log classes, copies of the definition and
  //! the normalized fields, the texts, and copies of the dependency lists.
  void Assign(TRecord* source) override;
  //! The record's values first; then a source that is no class raises; else the definition, the
  //! normalized fields, the texts and the dependency lists are copied.
  void Copy(TRecord* source) override;

  //! The class list that owns this class (its owning list), nil when it is in none.
  TDataClasses* DataClasses() const;

  // ---- IDataClass
  int32_t GetIndex() override { return GetRecordIndex(); }
  std::string GetBaseClassName() override { return GetBase(); }
  TRef<IDataClass> GetBaseClass() override;
  //! The top of the base chain; EClientError naming the classes when the chain returns to one.
  TRef<IDataClass> GetRootClass() override;
  TRef<IDataClass> GetLogClass() override;
  std::string GetID() override { return TDataRecord::GetID(); }
  std::string GetName() override;
  std::string GetJSName() override;
  std::string GetLabel() override;
  std::string GetDescription() override;
  int32_t GetFlags() override;
  //! Sets flag bits in memory alone: no change of the record, and a save sends the flags without
  //! them (the document-class bit a version list gives "SYS$VERSION").
  void SetFlagsInMemory(int32_t bits);
  //! The class's OCR templates (Client.DataRecord.Versions): the session's templates whose "DCLS"
  //! is this class's identifier, made and opened on first use.
  TOCRTemplates* GetOCRTemplates();
  std::string GetCategory() override;
  std::string GetIconName() override;
  //! The icon of "ICON" in the session's icon list, else the icon "class"; kept until the name
  //! changes. None while the session has no icons.
  TRef<IIcon> GetIcon() override;
  //! The definition: the one set or loaded; a new class starts with an empty one holding its
  //! name, script name and category, and reads no file; a saved one reads "class.xml" of its
  //! folder while the file is not older than "MDAT", else fetches its metadata from the node.
  TClassDefinition* GetDefinition() override;
  //! The held text, read from "layout.js" or "script.js" of the class folder while it is empty.
  std::string GetAttributesLayoutCode() override;
  std::string GetScript() override;
  TClassFields* GetFields() override;
  TClassFields* GetNormalizedFields() override;
  TRef<IDataClassDependencies> GetClassesDependOnMe() override;
  TRef<IDataClassDependencies> GetIDependOnClasses() override;
  TRef<IStorage> GetPrimaryStorage() override;
  TRef<IStorages> GetWorkingStorages() override;
  TRef<IStorages> GetArchiveStorages() override;
  TRef<IStorages> GetStoragesByNames(const std::vector<std::string>& names) override;
  TRef<IStorage> GetStorageByName(const std::string& name) override;
  //! Drops the working and archive lists, so that the next call makes them again from the
  //! session's attachments (after an attach, detach or update of the class's storages).
  void ReleaseStorageLists();
  bool HasFiles() override { return HasFlag(kFiles); }
  bool IsDocumentClass() override { return HasFlag(kFiles); }
  bool HasSecurity() override { return HasFlag(kSecurity); }
  bool HasRecordIntegrity() override { return HasFlag(kRecordIntegrity); }
  bool HasFileIntegrity() override { return HasFlag(kFileIntegrity); }
  bool IsMemoryClass() override { return HasFlag(kMemoryClass); }
  bool IsCustomClass() override { return HasFlag(kCustomClass); }
  bool IsLoggingChanges() override { return HasFlag(kLoggingChanges); }
  bool IsMonitoredUserAccess() override { return HasFlag(kMonitoredUserAccess); }
  bool DontCheckSQL() override { return HasFlag(kDontCheckSQL); }
  bool HasDetails() override { return HasFlag(kDetails); }
  bool IsFilesCompressed() override { return HasFlag(kFilesCompressed); }
  bool IsFilesEncrypted() override { return HasFlag(kFilesEncrypted); }
  //! "NAME" begins with "SYS$" or "LOG$" (letter case included).
  bool IsSystemClass() override;
  //! Enters edit when not editing, then the record's save, which ends in ServerRecordAdd or
  //! ServerRecordEdit.
  void Save() override;
  bool CheckRightSilent(const std::string& right, bool ignoreUnknownRights) override {
    return TDataRecord::CheckRightSilent(right, ignoreUnknownRights);
  }
  bool CheckRight(const std::string& right, bool ignoreUnknownRights) override {
    return TDataRecord::CheckRight(right, ignoreUnknownRights);
  }
  bool CheckAnyRight(const std::vector<std::string>& rights, bool ignoreUnknownRights) override {
    return TDataRecord::CheckAnyRight(rights, ignoreUnknownRights);
  }
  //! The definition's rights when it declares any, else a default list made once.
  TRightInfos* AvailableRights() override;
  std::string EditorApp() override;
  //! The editor application of the top of the base chain ("SYS$APP" keeps its own).
  std::string EffectiveEditorApp() override;
  std::string SearchApp() override;
  std::string EffectiveSearchApp() override;

  // ---- IDataClassRecords
  int32_t SystemFieldIndex(TSystemField field) override;
  //! The class record's rights as the logged user holds them: the effective rights of its
  //! security, none without one (the node checks every request again).
  TRights ClassEffectiveRights() override;

  // ---- the class folder

  //! The class folder below the class root (with "/"): the label as one folder name (the "ID"
  //! when the label gives none), with " (ID)" when another class of the session's list has a
  //! label giving the same name; empty while there is no class root.
  std::string CacheDir() override;
  //! Fetches this class's metadata from the node and loads the first item.
  void RetrieveClassMeta();
  //! Takes over the definition, layout and script of the item and writes the class folder.
  void LoadClassMeta(const TClassMetadata& metadata);
  //! Writes the files of the class folder that are not current: "class.xml" (when the definition
  //! is built) and "layout.js" unless their time is "MDAT", "script.js" only when missing or
  //! stale. Each goes through a fresh file renamed into place, its time and read-only mode set
  //! before; encrypted outside developer mode (an empty text stays empty).
  void SaveClassMeta();
  // ---- saving, deleting and exchange

  //! A class whose definition has no name is refused (EClientError) before anything is written or
  //! sent. A custom class clears 0x400 and 0x1000; the class folder is written; the node adds the class
  //! with its definition, layout and script; the class then belongs to the session's list and,
  //! as its owner, to the logged user's list.
  void ServerRecordAdd(const TRef<IParameters>& params, const TRef<ILogAttributes>& log) override;
  //! As the add, through DataClassEdit; then the dependency list is read again and the script
  //! modules of the class and its dependants are unloaded.
  void ServerRecordEdit(const TRef<IParameters>& params, bool unlock, bool checkIn,
                        const TRef<ILogAttributes>& log) override;
  //! The node deletes the class; it leaves the session's and the user's lists, its module is
  //! unloaded and its class folder (and nothing else) removed.
  void ServerRecordDelete(const TRef<ILogAttributes>& log) override;
  //! Sends the held script alone, for a saved class.
  void SaveScript();
  //! Unloads the script modules of the class (and its dependants first); without a script context,
  //! where modules are loaded, nothing is evaluated.
  void UnloadClass(bool withDependents);
  //! The script that unloads the module of a class of that script name: the name checked to be a
  //! script identifier (EClientError naming it otherwise) and written as an escaped literal.
  static std::string UnloadScriptText(const std::string& jsName);
  //! The class's metadata as an exchange record: a copy of the definition and the class values.
  TSmartPointer<TDataClassPersistence> ExportMetadata();
  //! Takes an exchange record: the texts, "CAT" from its definition ("System" when empty), the
  //! flags of its Boolean properties only (0x800000 when not valid), and a copy of its definition.
  void ImportMetadata(TDataClassPersistence& persistence);

  //! Drops the definition, the normalized fields and the texts and builds them again (nothing
  //! while the definition was never built).
  void ReloadDefinition();

  // ---- further fields and flags
  std::string GetBase();
  bool IsDataClass() { return !HasFlag(kFiles); }
  bool UseRecycleBin() { return HasFlag(kRecycleBin); }
  bool GetIsDefinitionCreated() const noexcept { return fDefinition != nullptr; }
  //! Resolves the positions of the fields in the normalized field list.
  void InitFieldsAccessors();
  //! Drops the normalized fields, so that the next call builds them again.
  void ReloadNormalizedFields();
  //! Points every lookup of fields (and of the lookups' own fields, level by level) at the class
  //! of the session's class list it names, none when unknown; not counted. Translating the labels
  //! joins with the localization list.
  void InitLookupClassAndLocalize(TClassFields* fields, int32_t level);
  //! The translations of this class (text object: its "NAME") in the session's localization
  //! list; none for a bootstrap class or while the session has no language.
  TObjectLocalization* Localization();
  //! The class record's security when the class of classes keeps per-record security: its ACL
  //! text, without parent, checked against this class's own AvailableRights for the logged user;
  //! made and loaded on first use, loaded again when the text changed, made anew when another
  //! user is logged in. None otherwise.
  client::TSecurity* Security() override;
  //! Drops the held security and the kept default rights.
  void ResetSecurity() override;

  // ---- setters
  //! A saved system class refuses a different name (EClientError, warning); otherwise "NAME",
  //! the definition's name, and "JSNAME" from the name when it is empty.
  void SetName(const std::string& name);
  void SetJSName(const std::string& name);
  //! Sets "LABEL" and moves an existing class folder to the new name; a leftover folder in the way
  //! (no listed class has it) is removed first, a change of letter case alone removes nothing.
  void SetLabel(const std::string& label);
  //! Puts the translation of "LABEL" in its place without change notification (a list's load).
  void TranslateLabel();
  void SetDescription(const std::string& text);
  void SetCategory(const std::string& text);
  void SetFlags(int32_t flags);
  void SetIconName(const std::string& name);
  void SetBase(const std::string& name);
  //! Keeps the class and sets "BASE" to its name, null for none.
  void SetBaseClass(const TRef<IDataClass>& dataClass);
  //! Takes a copy of the definition, its lookups resolved against the session's class list, and
  //! "CAT", "NAME", "JSNAME" from it when not empty; where it has none, the copy takes the class's.
  void SetDefinition(TClassDefinition* definition);
  void SetAttributesLayoutCode(const std::string& code) { fAttributesLayoutCode = code; }
  void SetScript(const std::string& script) { fScript = script; }

  // ---- the script side
  //! The search function's text for this class: JSNAME is checked to be a script identifier
  //! (EClientError naming the class otherwise) and the module specifier is an escaped literal.
  std::string SearchMaskScript();
  //! Runs the class's search function in the session's script context with the query: success
  //! gets the record it resolves to, error the failure. A name that is no identifier is refused
  //! before anything is evaluated; without a context the session's factory assertion is raised.
  void ShowSearchMask(const Variant& query, const std::function<void(const Variant&)>& success,
                      const std::function<void(const std::string&)>& error);
  //! The class's attributes layout in the running context: its script object's "attributesLayout"
  //! (the class module reads the stored layout code as an attribute list once and keeps it until
  //! the context ends) as an attribute list; none without a script object or without a layout.
  //! What the layout's reading raises reaches the caller.
  TRef<IUIAttributes> AttributesLayout();
  //! Drops what the class's script object in the running context holds for it ("__localization",
  //! and "__attributesLayout" when the class has a layout), and forgets that object; nothing
  //! without one. The script host calls it when the context goes.
  void UninitClass();
  //! The script object ("__class") of this class in the running context, nil when none.
  Tv8Object* JsClassInstance() const noexcept { return _js_class_instance; }
  //! Set by the script object made for this class alone, cleared by it when it goes.
  void SetJsClassInstance(Tv8Object* instance) noexcept { _js_class_instance = instance; }

protected:
  //! A saved system class cannot be deleted (EClientError, warning); a saved class is deleted on
  //! the node ("d" checked first, ServerRecordDelete).
  void BeforeDelete(bool& proceed, bool& keepAsDeleted) override;
  //! A new class is added on the node ("c"), a changed one edited ("w"), with the values of the
  //! class record as attributes (a new class's non-null ones, else the changed ones).
  void BeforeSave(bool& proceed) override;
  bool SavesItself() const override { return true; }

private:
  //! What the bootstrap constructor reads before the record exists.
  struct TBootstrap {
    std::unique_ptr<TClassDefinition> Definition;
    TClassFields* Fields = nullptr;  // counted once, handed to the class
  };
  static TBootstrap LoadBootstrap(const std::string& definitionFile, const std::string& fieldsClassName,
                                  const std::string& baseDefinitionFile);
  TDataClass(TSessionBase* session, TBootstrap bootstrap, const std::string& name, const std::string& label,
             const std::string& id);
  static TRef<TDataClass> CreateChickenEgg(TSessionBase* session, const TRef<TDataClass>& chickenEgg,
                                           const std::string& definitionFile);
  void CopyNormalizedFields(TClassFields& source);
  //! Gives the definition the class's name, script name and category where it has none.
  void TakeTextsIntoDefinition();
  //! EClientError before anything is sent when the definition has no name.
  void CheckDefinitionNamed(const char* method);
  std::string OwnText(int32_t TDataClass::*position) const;
  void SetOwn(int32_t TDataClass::*position, const Variant& value, bool notify = true);
  bool HasFlag(int32_t bit) { return (GetFlags() & bit) != 0; }
  //! Whether this is a saved class whose identifier begins with 26 zeros.
  bool IsSavedSystemClass() const;
  //! The class list of the session, nil while there is none.
  TRef<IDataClasses> SessionClasses() const;
  TRef<IDataClass> FindClass(const std::string& name) const;
  //! The base chain from this class, EClientError naming the classes when it returns to one.
  std::vector<TRef<IDataClass>> BaseChain();
  TRef<IStorages> StorageList(TStorageType type);
  TRef<IDataClassDependencies> Dependencies(TRef<TDataClassDependencys>& list,
                                            TDataClassTypes::DependencyRelation relation);
  void ReleaseNormalizedFields();
  //! The folder name of a label, without the clash suffix.
  std::string BaseFolderName(const std::string& label);
  //! The class folder for a label.
  std::string FolderFor(const std::string& label);
  //! Reads and decodes a class file.
  std::string ReadClassFile(const std::string& path);
  //! Writes one class file of the folder.
  void WriteClassFile(const std::string& folder, const std::string& name, const std::string& text);

  TRef<IDataClass> fBaseClass;
  TRef<IDataClass> fLogClass;
  std::unique_ptr<TClassDefinition> fDefinition;
  std::string fAttributesLayoutCode;
  TClassFields* fNormalizedFields = nullptr;
  //! Flag bits set by SetFlagsInMemory, which no save sends.
  int32_t fFlagsInMemory = 0;
  //! The class's OCR templates (a TOCRTemplates), made on first use.
  TRef<TRecords> fOCRTemplates;
  bool fChickenEggClass = false;
  std::string fScript;
  TRef<TDataClassDependencys> fIDependOnClasses;
  TRef<TDataClassDependencys> fClassesDependOnMe;
  TRef<IStorages> fWorkingStorages;
  TRef<IStorages> fArchiveStorages;
  TRef<TRightInfos> fRightInfos;
  TRef<IIcon> fIcon;
  //! The class of classes, whose positions give this record's own values (this for a bootstrap
  //! class of classes; not counted: the record holds it).
  TDataClass* fClassOfClasses = nullptr;
  //! Not counted: the script object holds the class, and clears this when it goes.
  Tv8Object* _js_class_instance = nullptr;

public:
  // Positions in this class's normalized fields (-1: absent), resolved by InitFieldsAccessors.
  int32_t fidx_Caption = -1, fidx_ID = -1, fidx_ClassName = -1, fidx_Flags = -1, fidx_Status = -1;
  int32_t fidx_CreatorID = -1, fidx_OwnerID = -1, fidx_ModifierID = -1, fidx_CreationDate = -1;
  int32_t fidx_ModificationDate = -1, fidx_Hash = -1, fidx_AccessStatus = -1, fidx_AccessDate = -1;
  int32_t fidx_VersionID = -1, fidx_VersionCreatorID = -1, fidx_VersionDate = -1, fidx_WorkingVersionID = -1;
  int32_t fidx_WorkingVersionCreatorID = -1, fidx_WorkingVersionDate = -1, fidx_VersionMajor = -1;
  int32_t fidx_VersionMinor = -1, fidx_Name = -1, fidx_JSName = -1, fidx_Base = -1, fidx_Label = -1;
  int32_t fidx_Description = -1, fidx_Category = -1, fidx_Icon = -1;
};

}  // namespace kestrova
