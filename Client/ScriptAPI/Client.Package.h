// Client.Package.h - module Client.Package: packages, which move data classes (their metadata and
// records) and applications between systems as a folder of files. TPackage with its entries
// TPackageClass and TPackageApp, TPackageApplication (an application read from a package folder),
// TPackageInfo and ReadPackageInfo, the reader of "package.json".
//
// Ownership: a package owns its entries; an entry points back at its package without counting it,
// holds its class or application by reference count and owns its record list. Every path formed
// from a name of the folder's files or of the system is confined below its folder. Everything runs
// on the session's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Client.Application.h"
#include "Client.Export.h"
#include "Common.Interfaces.DataClasses.h"

namespace kestrova {

class TDataRecords;
class TPackage;
class TSession;

//! What "package.json" tells of a package.
struct KS_CLIENT_API TPackageInfo {
  std::string Name;
  std::string Version;
  std::string Description;
  std::string Url;
  std::string SystemId;
  std::string SystemName;
};

//! The modes of a package.
enum EPackageMode : int32_t {
  pmNotSet = -1,       //!< a new package: it neither loads nor saves
  pmFromFolder = 0,    //!< every class and application read from the folder as new objects
  pmBoundToSystem = 1  //!< what the system has is bound, the rest read; the only mode that saves
};

//! A class entry of a package.
class KS_CLIENT_API IPackageClass : public virtual IBaseInterface {
  KS_INTERFACE(IPackageClass, "{8B8DFA0F-6106-4B56-A449-6E24B82DBA01}")
  virtual TRef<IDataClass> GetDataClass() = 0;
  virtual void SetDataClass(const TRef<IDataClass>& dataClass) = 0;
  //! The records the entry carries, nil when none.
  virtual TDataRecords* GetData() = 0;
  //! Holds the list by its count (the one held before is released; nil clears).
  virtual void SetData(TDataRecords* records) = 0;
  virtual void Load(const std::string& path) = 0;
  virtual void Save(const std::string& path) = 0;

protected:
  ~IPackageClass() = default;
};

//! An application entry of a package.
class KS_CLIENT_API IPackageApp : public virtual IBaseInterface {
  KS_INTERFACE(IPackageApp, "{8B8DFA0F-6106-4B56-A449-6E24B82DBA02}")
  virtual TRef<TApplication> GetApp() = 0;
  virtual void SetApp(const TRef<TApplication>& app) = 0;
  virtual void Load(const std::string& path) = 0;
  virtual void Save(const std::string& path) = 0;

protected:
  ~IPackageApp() = default;
};

//! A package of data classes and applications.
class KS_CLIENT_API IPackage : public virtual IBaseInterface {
  KS_INTERFACE(IPackage, "{8B8DFA0F-6106-4B56-A449-6E24B82DBA00}")
  virtual std::string GetName() = 0;
  virtual void SetName(const std::string& name) = 0;
  virtual std::string GetDescription() = 0;
  virtual void SetDescription(const std::string& description) = 0;
  virtual std::string GetUrl() = 0;
  virtual void SetUrl(const std::string& url) = 0;
  virtual int32_t GetMode() = 0;
  virtual void SetMode(int32_t mode) = 0;
  virtual std::string GetVersion() = 0;
  virtual void SetVersion(const std::string& version) = 0;
  virtual IPackageClass* Class(int32_t index) = 0;
  virtual IPackageClass* Class(const std::string& name) = 0;
  virtual int32_t ClassCount() = 0;
  virtual IPackageClass* AddClass() = 0;
  virtual void DeleteClass(int32_t index) = 0;
  virtual void DeleteClass(const std::string& name) = 0;
  virtual void DeleteClassData(const std::string& name) = 0;
  virtual IPackageApp* App(int32_t index) = 0;
  virtual IPackageApp* App(const std::string& name) = 0;
  virtual int32_t AppCount() = 0;
  virtual IPackageApp* AddApp() = 0;
  virtual void DeleteApp(int32_t index) = 0;
  virtual void DeleteApp(const std::string& name) = 0;
  virtual void Load(const std::string& path, int32_t mode) = 0;
  virtual void Save(const std::string& path) = 0;

protected:
  ~IPackage() = default;
};

//! A class entry: the class, and the records carried with it.
class KS_CLIENT_API TPackageClass : public Tv8Object, public IPackageClass {
public:
  explicit TPackageClass(TPackage* package);
  ~TPackageClass() override;

  TRef<IDataClass> GetDataClass() override { return fDataClass; }
  void SetDataClass(const TRef<IDataClass>& dataClass) override { fDataClass = dataClass; }
  TDataRecords* GetData() override;
  void SetData(TDataRecords* records) override;
  //! Reads "class.xml", "layout.js" and "script.js" of the class folder into a new, unsaved class
  //! (nothing without "class.xml"), then its records (LoadData).
  void Load(const std::string& path) override;
  //! Writes the class's files and, when the entry carries records, its "data" folder.
  void Save(const std::string& path) override;
  //! Imports the records of the folder's "data" into a new list of the entry's class. A class the
  //! node does not have yet (new, unsaved) imports nothing and the folder stays for a later call.
  void LoadData(const std::string& path);
  //! The class's "NAME", empty without a class.
  std::string ClassName();

private:
  TPackage* fPackage;
  TRef<IDataClass> fDataClass;
  TRef<TDataRecords> fData;
};

//! An application entry.
class KS_CLIENT_API TPackageApp : public Tv8Object, public IPackageApp {
public:
  explicit TPackageApp(TPackage* package);
  ~TPackageApp() override;

  TRef<TApplication> GetApp() override { return fApp; }
  void SetApp(const TRef<TApplication>& app) override { fApp = app; }
  //! Reads the application of path + ".json" with the files of the folder path (both needed).
  void Load(const std::string& path) override;
  //! Writes path + ".json" and the application's files, plain, into the folder path.
  void Save(const std::string& path) override;
  //! The application's name, empty without an application.
  std::string AppName();

private:
  TPackage* fPackage;
  TRef<TApplication> fApp;
};

//! A package: its information, mode, class entries and application entries.
class KS_CLIENT_API TPackage : public Tv8Object, public IPackage {
public:
  //! A new package of the session (not counted): mode -1, version "0.0.1", no entries.
  explicit TPackage(TSession* session);
  ~TPackage() override;

  TSession* Session() const noexcept { return fSession; }
  //! The folder last loaded, empty until then.
  const std::string& Path() const noexcept { return fPath; }

  std::string GetName() override { return fInfo.Name; }
  //! Sets the name; an installing folder of the old name is moved to that of the new one.
  void SetName(const std::string& name) override;
  std::string GetDescription() override { return fInfo.Description; }
  void SetDescription(const std::string& description) override { fInfo.Description = description; }
  std::string GetUrl() override { return fInfo.Url; }
  void SetUrl(const std::string& url) override { fInfo.Url = url; }
  int32_t GetMode() override { return fMode; }
  void SetMode(int32_t mode) override { fMode = mode; }
  std::string GetVersion() override { return fInfo.Version; }
  void SetVersion(const std::string& version) override { fInfo.Version = version; }
  std::string GetSystemId() const { return fInfo.SystemId; }
  void SetSystemId(const std::string& id) { fInfo.SystemId = id; }

  TPackageClass* Class(int32_t index) override;
  //! The first entry whose class's "NAME" is name exactly; nil when none.
  TPackageClass* Class(const std::string& name) override;
  int32_t ClassCount() override { return static_cast<int32_t>(fClasses.size()); }
  TPackageClass* AddClass() override;
  //! Removes the entry and, when the package has a folder, the entry's class folder in it.
  void DeleteClass(int32_t index) override;
  //! The same for the first entry whose class name matches without regard to letter case.
  void DeleteClass(const std::string& name) override;
  //! The first entry whose class name matches without regard to letter case drops its records
  //! and, when the package has a folder, its "data" folder there.
  void DeleteClassData(const std::string& name) override;
  TPackageApp* App(int32_t index) override;
  //! The first entry whose application's name is name exactly; nil when none.
  TPackageApp* App(const std::string& name) override;
  int32_t AppCount() override { return static_cast<int32_t>(fApps.size()); }
  TPackageApp* AddApp() override;
  //! Removes the entry and, when the package has a folder, the application's file and folder there.
  void DeleteApp(int32_t index) override;
  //! The same for the first entry whose application's name matches exactly.
  void DeleteApp(const std::string& name) override;
  //! Reads the package folder in the mode (EPackageMode); mode -1 refuses and changes nothing.
  void Load(const std::string& path, int32_t mode) override;
  //! Writes the package folder; only in mode 1.
  void Save(const std::string& path) override;

  //! What "package.json" of the folder tells; every field empty without the file.
  static TPackageInfo ReadPackageInfo(const std::string& path);
  //! The installing folder of a package name below the applications root.
  std::string InstallingDir(const std::string& name) const;

private:
  TRef<IDataClass> FindSystemClass(const std::string& name);
  TRef<TApplication> FindSystemApp(const std::string& name);
  //! name as one entry below folder of the package folder ("classes", "apps"), confined.
  std::string EntryPath(const std::string& root, const std::string& folder, const std::string& name) const;

  TSession* fSession;
  int32_t fMode = pmNotSet;
  std::vector<TRef<TPackageClass>> fClasses;
  std::vector<TRef<TPackageApp>> fApps;
  TPackageInfo fInfo;
  std::string fPath;
};

//! An application read from a package folder: its files' working copies lie in the package's
//! installing folder.
class KS_CLIENT_API TPackageApplication : public TApplication {
public:
  TPackageApplication(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records,
                      TPackage* package);
  ~TPackageApplication() override;
  //! The installing folder of the package, then the name's dotted parts as folders.
  std::string CacheDir() override;

private:
  TPackage* fPackage;
};

}  // namespace kestrova
