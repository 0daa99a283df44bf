// Client.Package.cpp - packages: the folder format, loading in both modes, saving, the entries.
#include "Client.Package.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <set>

#include "Client.Application.Navigation.h"
#include "Client.DataClass.h"
#include "Client.DataRecords.h"
#include "Client.DocumentFile.h"
#include "Client.DocumentFiles.h"
#include "Client.ModuleFiles.h"
#include "Client.Session.h"
#include "Common.Attributes.h"
#include "Common.ClassDefinition.h"
#include "Common.Condition.h"
#include "Common.Exception.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.Context.h"
#include "Common.Serialization.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

namespace fs = std::filesystem;

constexpr const char* kClassName = "TPackage";
constexpr const char* kBom = "\xEF\xBB\xBF";
constexpr const char* kPackageFile = "package.json";
constexpr const char* kClassesFile = "classes.json";
constexpr const char* kAppsFile = "apps.json";
constexpr const char* kClassFile = "class.xml";
constexpr const char* kLayoutFile = "layout.js";
constexpr const char* kScriptFile = "script.js";
constexpr const char* kDataFolder = "data";
constexpr const char* kDefaultVersion = "0.0.1";

[[noreturn]] void Fail(const char* method, const std::string& message) {
  throw EClientError(kClassName, method, -1, esError, message);
}

std::string Join(const std::string& folder, const std::string& name) { return TPathHelper::SmartCombine(folder, name); }

//! One entry name below its folder: a name that would leave it is refused naming it.
std::string Confined(const char* method, const std::string& folder, const std::string& name) {
  std::string path;
  if (!TryConfinePath(folder, name, path))
    Fail(method, "The name \"" + name + "\" does not name an entry below the folder \"" + folder + "\"");
  return path;
}

void WriteText(const std::string& path, const std::string& text, bool bom) {
  TFileHelper::WriteAllTextEx(path, bom ? std::string(kBom) + text : text);
}

void RemoveTree(const std::string& path) {
  if (DirectoryExists(path) || EntryExists(path)) TDocumentFile::PathDelete(path);
}

//! The names of a "classes.json" or "apps.json": every leading and trailing "[" and "]" removed,
//! the rest read as comma text.
std::vector<std::string> ReadNames(const std::string& file) {
  std::string text = TFileHelper::ReadAllTextEx(file);
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == '[' || text[begin] == ']')) ++begin;
  while (end > begin && (text[end - 1] == '[' || text[end - 1] == ']')) --end;
  TStringList list;
  list.SetCommaText(std::string_view(text).substr(begin, end - begin));
  return list.ToVector();
}

void WriteNames(const std::string& file, const std::vector<std::string>& names) {
  if (names.empty()) {
    if (FileOrLinkExists(file)) ForceDeleteFile(file);
    return;
  }
  TStringList list;
  for (const std::string& name : names) list.Add(name);
  std::string text = list.CommaText();
  while (!text.empty() && text.back() == ' ') text.pop_back();
  WriteText(file, "[" + text + "]", false);
}

//! A value as the contents of a JSON string (without the quotes).
std::string JsonContents(const std::string& value) {
  const std::string quoted = QuotedJsString(value, '"');
  return quoted.substr(1, quoted.size() - 2);
}

//! "package.json": the fixed template, each placeholder replaced in one pass over the template so
//! that a value holding a placeholder stays as it is.
std::string PackageJson(const TPackageInfo& info, const std::string& systemId, const std::string& systemName) {
  static constexpr const char* kLines[] = {"{",
                                           "  \"name\": \"${NAME}\",",
                                           "  \"description\": \"${DESC}\",",
                                           "  \"version\": \"${VERSION}\",",
                                           "  \"author\": \"Kestrova\",",
                                           "  \"links\": {",
                                           "      \"npm\": \"${URL}\"",
                                           "  },",
                                           "  \"origin\": {",
                                           "      \"name\": \"${ORIGIN.NAME}\",",
                                           "      \"id\": \"${ORIGIN.ID}\"",
                                           "  },",
                                           "  \"engine\": [",
                                           "      \"node >=0.1.90\"",
                                           "  ]",
                                           "}"};
  const std::pair<std::string_view, std::string> values[] = {
      {"${NAME}", info.Name}, {"${VERSION}", info.Version}, {"${DESC}", info.Description},
      {"${URL}", info.Url},   {"${ORIGIN.ID}", systemId},   {"${ORIGIN.NAME}", systemName}};
  std::string out;
  for (size_t l = 0; l < std::size(kLines); ++l) {
    // The template's own lines are padded; the values replace their placeholders afterwards.
    std::string text = kLines[l];
    if (l + 1 < std::size(kLines)) {
      if (text.size() < 61) text.append(61 - text.size(), ' ');
      text += '\n';
    }
    for (size_t i = 0; i < text.size();) {
      bool replaced = false;
      for (const auto& [placeholder, value] : values) {
        if (text.compare(i, placeholder.size(), placeholder) != 0) continue;
        out += JsonContents(value);
        i += placeholder.size();
        replaced = true;
        break;
      }
      if (!replaced) out += text[i++];
    }
  }
  return out;
}

//! The string member of a JSON object; a missing one is empty unless required.
std::string Member(const rapidjson::Value& object, const char* name, bool required, const std::string& path) {
  const auto it = object.FindMember(name);
  if (it == object.MemberEnd()) {
    if (required) Fail("ReadPackageInfo", "\"" + std::string(name) + "\" is missing in " + path);
    return {};
  }
  if (!it->value.IsString()) Fail("ReadPackageInfo", "\"" + std::string(name) + "\" is no text in " + path);
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

//! Whether the file begins with the marker of an encrypted module (after a byte-order mark).
bool IsEncryptedModule(const std::string& file) {
  const std::string_view marker = kEncryptedModuleMarker;
  std::string head(marker.size() + 3, '\0');
  TFileStream stream(file, fmOpenRead);
  head.resize(static_cast<size_t>(stream.Read(head.data(), static_cast<int64_t>(head.size()))));
  std::string_view text = head;
  if (text.starts_with(kBom)) text.remove_prefix(3);
  return text.starts_with(marker);
}

//! A file's content as a package carries it: an encrypted module decrypted with this deployment's
//! key (EClientError naming the file when it does not decrypt), any other file as it is.
std::string PlainContent(const std::string& file) {
  if (IsEncryptedModule(file)) return ReadModuleFile(file);
  TFileStream stream(file, fmOpenRead);
  return stream.ReadRest();
}

//! Copies a working copy (a file or a folder) as plain content: encrypted modules decrypted.
void CopyPlain(const std::string& source, const std::string& target) {
  if (DirectoryExists(source)) {
    fs::create_directories(target);
    ForEachDirectoryEntry(source, [&](const TDirectoryEntry& entry) {
      if (entry.IsDirectory() || entry.IsRegular()) CopyPlain(Join(source, entry.Name), Join(target, entry.Name));
      return true;
    });
    return;
  }
  if (!RegularFileExists(source)) return;
  if (FileOrLinkExists(target)) ForceDeleteFile(target);
  TFileStream out(target, fmCreate);
  out.WriteString(PlainContent(source));
}

//! Fills a file list from a folder of a package: files first, then subfolders, each in listing
//! order; an encrypted module's working copy is put in place plain.
void AddFolderFiles(TDocumentFiles* files, const std::string& folder) {
  std::vector<std::string> plain, folders;
  ForEachDirectoryEntry(folder, [&](const TDirectoryEntry& entry) {
    if (entry.IsDirectory()) folders.push_back(entry.Name);
    else if (entry.IsRegular()) plain.push_back(entry.Name);
    return true;
  });
  for (const std::string& name : plain) {
    const std::string source = Join(folder, name);
    // Decrypt (or refuse) before the entry exists.
    const bool encrypted = IsEncryptedModule(source);
    const std::string content = encrypted ? PlainContent(source) : std::string();
    TDocumentFile* file = files->InternalAdd(name, source, false);
    if (encrypted) {
      const std::string copy = file->Path();
      if (FileOrLinkExists(copy)) ForceDeleteFile(copy);
      TFileStream out(copy, fmCreate);
      out.WriteString(content);
    }
  }
  for (const std::string& name : folders) {
    TDocumentFile* sub = files->InternalAdd(name, {}, true);
    sub->SetIsFolder(true);
    AddFolderFiles(sub->Files(), Join(folder, name));
  }
}

//! Refuses a folder holding an encrypted module this deployment cannot decrypt.
void CheckFolderDecrypts(const std::string& folder) {
  ForEachDirectoryEntry(folder, [&](const TDirectoryEntry& entry) {
    const std::string path = Join(folder, entry.Name);
    if (entry.IsDirectory()) CheckFolderDecrypts(path);
    else if (entry.IsRegular() && IsEncryptedModule(path)) (void)PlainContent(path);
    return true;
  });
}

//! Writes the files of a list into folder: folder entries as subfolders, file entries by name. A
//! stored application's copies are fetched first where they are missing or stale, so that the
//! package holds its files whichever of them ran here before.
void SaveFiles(TDocumentFiles* files, const std::string& folder, bool stored) {
  for (int32_t i = 0; i < files->Count(); ++i) {
    TDocumentFile* file = files->GetFile(i);
    const std::string name = file->GetName();
    if (file->GetIsFolder()) {
      const std::string target = Confined("Save", folder, name);
      fs::create_directories(target);
      SaveFiles(file->Files(), target, stored);
      continue;
    }
    if (stored) file->Retrieve(false, {}, true);
    const std::string copy = file->Path();
    if (file->GetIsCompressed() && DirectoryExists(copy)) {
      // A compressed folder entry (a module's): its working copy is the whole application folder.
      CopyPlain(copy, folder);
      continue;
    }
    CopyPlain(copy, Confined("Save", folder, name));
  }
}

//! The "ID" that each record folder directly below data gives in its "attributes.json", by the
//! folder's path; a folder without a readable one is left out (its import says why).
std::map<std::string, std::string> RecordFolderIds(const std::string& data) {
  std::map<std::string, std::string> ids;
  ForEachDirectoryEntry(data, [&](const TDirectoryEntry& entry) {
    std::string folder;
    if (!entry.IsDirectory() || !TryConfinePath(data, entry.Name, folder)) return true;
    const std::string file = Join(folder, "attributes.json");
    std::error_code error;
    if (!RegularFileExists(file) || fs::file_size(file, error) > static_cast<uintmax_t>(kMaxDocumentSize) || error)
      return true;
    try {
      TRef<TAttributes> attributes = MakeRef<TAttributes>();
      attributes->FromString(TFileHelper::ReadAllTextEx(file, TTextEncoding::UTF8));
      for (int32_t i = 0; i < attributes->Count(); ++i) {
        TRef<IAttribute> attribute = attributes->Get(i);
        if (!AnsiSameText(attribute->GetName(), "ID")) continue;
        if (const std::string id = V2Str(attribute->GetValue()); !id.empty()) ids[folder] = id;
        break;
      }
    } catch (const std::exception&) {
      // The import reads the file again and reports what is wrong with it.
    }
    return true;
  });
  return ids;
}

//! The text of a caught error.
std::string ErrorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown error";
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TPackageClass

TPackageClass::TPackageClass(TPackage* package) : fPackage(package) {}
TPackageClass::~TPackageClass() = default;

TDataRecords* TPackageClass::GetData() { return fData.get(); }
void TPackageClass::SetData(TDataRecords* records) { fData = TRef<TDataRecords>(records); }

std::string TPackageClass::ClassName() { return fDataClass ? fDataClass->GetName() : std::string(); }

void TPackageClass::Load(const std::string& path) {
  const std::string classFile = Join(path, kClassFile);
  if (!RegularFileExists(classFile)) return;
  TSession* session = fPackage->Session();
  TDataClassPersistence persistence;
  StringToObject(TFileHelper::ReadAllTextEx(classFile), &persistence, soXML);
  TRef<TDataClass> dataClass =
      MakeRef<TDataClass>(session, TRef<IDataClass>(session->GetChickenEggDataClass().get()), nullptr);
  dataClass->InitDefaultValues();
  dataClass->ImportMetadata(persistence);
  const std::string layout = Join(path, kLayoutFile), script = Join(path, kScriptFile);
  dataClass->SetAttributesLayoutCode(RegularFileExists(layout) ? TFileHelper::ReadAllTextEx(layout) : std::string());
  dataClass->SetScript(RegularFileExists(script) ? TFileHelper::ReadAllTextEx(script) : std::string());
  fDataClass = TRef<IDataClass>(dataClass.get());
  LoadData(path);
}

void TPackageClass::Save(const std::string& path) {
  auto* dataClass = dynamic_cast<TDataClass*>(fDataClass.get());
  if (!dataClass) Fail("Save", "The class \"" + ClassName() + "\" is no class of this session");
  fs::create_directories(path);
  WriteText(Join(path, kClassFile), ObjectToString(dataClass->ExportMetadata().get(), soXML), true);
  const std::pair<const char*, std::string> texts[] = {{kLayoutFile, dataClass->GetAttributesLayoutCode()},
                                                       {kScriptFile, dataClass->GetScript()}};
  for (const auto& [file, text] : texts) {
    const std::string target = Join(path, file);
    if (!text.empty()) WriteText(target, text, true);
    else if (FileOrLinkExists(target)) ForceDeleteFile(target);
  }
  const std::string data = Join(path, kDataFolder);
  RemoveTree(data);
  if (fData) fData->ExportData(data, TDataRecordExportOptions{TDataRecordExportOption::dreoExportFiles}, {});
}

void TPackageClass::LoadData(const std::string& path) {
  const std::string data = Join(path, kDataFolder);
  if (!DirectoryExists(data) || !fDataClass) {
    if (!DirectoryExists(data)) fData = nullptr;
    return;
  }
  // Records of a class the node does not have would be saved where nobody chose: they wait for
  // the class to be stored, and the caller loads them then.
  if (auto* record = dynamic_cast<TDataRecord*>(fDataClass.get()); record && record->IsNew()) return;
  TSmartPointer<TDataRecords> list = fPackage->Session()->New<TDataRecords>(fDataClass, false, nullptr);
  // A record the node already has (the same "ID") is not inserted again, so that a package loads
  // twice without every record refused as a duplicate; the entry holds the node's record instead.
  const std::map<std::string, std::string> ids = RecordFolderIds(data);
  std::set<std::string> present;
  if (!ids.empty()) {
    std::vector<std::string> values;
    for (const auto& [folder, id] : ids) values.push_back(id);
    // A class below another reads joined with its root's table, which names the identifier.
    const TRef<IDataClass> root = fDataClass->GetRootClass();
    const std::string column = (root ? root->GetName() : fDataClass->GetName()) + ".ID";
    list->GetCondition()->Where(column, coIn, TVarUtils::StringArrayToVariantArray(values), false);
    list->SetDisableSecurity(true);
    list->Open();
    for (int32_t i = 0; i < list->Count(); ++i)
      if (TDataRecord* record = list->Get<TDataRecord>(i)) present.insert(UpperAscii(record->GetID()));
  }
  fData = TRef<TDataRecords>(list.get());
  fData->ImportData(data, true, true, {}, [&](const std::string& folder) {
    const auto found = ids.find(folder);
    return found == ids.end() || present.count(UpperAscii(found->second)) == 0;
  });
}

// ---------------------------------------------------------------------------------------------
// TPackageApp

TPackageApp::TPackageApp(TPackage* package) : fPackage(package) {}
TPackageApp::~TPackageApp() = default;

std::string TPackageApp::AppName() { return fApp ? fApp->GetName() : std::string(); }

void TPackageApp::Load(const std::string& path) {
  const std::string jsonFile = path + ".json";
  if (!RegularFileExists(jsonFile) || !DirectoryExists(path)) return;
  TSession* session = fPackage->Session();
  TRef<TPackageApplication> app =
      MakeRef<TPackageApplication>(session, TRef<IDataClass>(), static_cast<IRecordOwner*>(nullptr), fPackage);
  {
    TFileStream stream(jsonFile, fmOpenRead);
    app->LoadFromStream(stream, dsfJS);
  }
  if (app->GetName().empty()) Fail("Load", "The file " + jsonFile + " names no application");
  CheckFolderDecrypts(path);
  const std::string cache = app->CacheDir();
  if (DirectoryExists(cache)) TPathHelper::ForceRemDirectories(cache);
  TDocumentFiles* files = app->Files();
  files->SetLoading(true);
  try {
    if (app->GetType() == "M") {
      // The file model gives every entry a name below its document's folder, so the one entry is
      // named after the module; its working copy is still the whole folder.
      std::string name = app->GetName();
      name = name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1);
      TDocumentFile* file = files->InternalAdd(name, {}, false);
      const std::string copy = file->Path();
      if (DirectoryExists(copy)) TPathHelper::ForceRemDirectories(copy);
      CopyPlain(path, copy);
      file->SetIsCompressed(true);
    } else {
      AddFolderFiles(files, path);
    }
  } catch (...) {
    files->SetLoading(false);
    throw;
  }
  files->SetLoading(false);
  fApp = TRef<TApplication>(app.get());
}

namespace {
//! The ".json" of an application names its fields by their script names: without one for "NAME"
//! the file would name no application, so it is refused before anything is written.
void CheckAppScriptNames(TApplication& app) {
  TClassFields* fields = app.GetFields();
  TClassField* name = fields ? fields->ByName("NAME") : nullptr;
  if (!name || name->GetJavaScriptName().empty())
    Fail("Save", "The application \"" + app.GetName() +
                     "\" cannot be written to a package: its class gives the field NAME no script name");
}
}  // namespace

void TPackageApp::Save(const std::string& path) {
  if (!fApp) return;
  CheckAppScriptNames(*fApp);
  fs::create_directories(path);
  TPathHelper::ForceClearDirectories(path);
  {
    TFileStream stream(path + ".json", fmCreate);
    fApp->SaveToStream(stream, dsfJS, false, TClassFieldAttributes{faValue});
  }
  SaveFiles(fApp->Files(), path, !fApp->IsNew());
}

// ---------------------------------------------------------------------------------------------
// TPackage

TPackage::TPackage(TSession* session) : fSession(session) { fInfo.Version = kDefaultVersion; }
TPackage::~TPackage() = default;

std::string TPackage::InstallingDir(const std::string& name) const {
  const std::string root = Join(fSession->AppsRootDir(), "node_modules/$installing");
  return Confined("InstallingDir", root, name);
}

void TPackage::SetName(const std::string& name) {
  if (!fInfo.Name.empty() && !fSession->AppsRootDir().empty()) {
    const std::string oldDir = InstallingDir(fInfo.Name);
    if (DirectoryExists(oldDir)) {
      const std::string newDir = InstallingDir(name);
      if (oldDir != newDir) {
        if (!AnsiSameText(oldDir, newDir) && DirectoryExists(newDir)) TPathHelper::ForceRemDirectories(newDir);
        fs::rename(oldDir, newDir);
      }
    }
  }
  fInfo.Name = name;
}

TPackageClass* TPackage::Class(int32_t index) { return fClasses.at(static_cast<size_t>(index)).get(); }

TPackageClass* TPackage::Class(const std::string& name) {
  for (const TRef<TPackageClass>& entry : fClasses)
    if (entry->GetDataClass() && entry->ClassName() == name) return entry.get();
  return nullptr;
}

TPackageClass* TPackage::AddClass() {
  fClasses.push_back(MakeRef<TPackageClass>(this));
  return fClasses.back().get();
}

std::string TPackage::EntryPath(const std::string& root, const std::string& folder, const std::string& name) const {
  return Confined("Path", Join(root, folder), name);
}

void TPackage::DeleteClass(int32_t index) {
  const TRef<TPackageClass> entry = fClasses.at(static_cast<size_t>(index));
  if (!fPath.empty() && entry->GetDataClass()) RemoveTree(EntryPath(fPath, "classes", entry->ClassName()));
  fClasses.erase(fClasses.begin() + index);
}

void TPackage::DeleteClass(const std::string& name) {
  for (size_t i = 0; i < fClasses.size(); ++i)
    if (fClasses[i]->GetDataClass() && AnsiSameText(fClasses[i]->ClassName(), name))
      return DeleteClass(static_cast<int32_t>(i));
}

void TPackage::DeleteClassData(const std::string& name) {
  for (const TRef<TPackageClass>& entry : fClasses) {
    if (!entry->GetDataClass() || !AnsiSameText(entry->ClassName(), name)) continue;
    entry->SetData(nullptr);
    if (!fPath.empty()) RemoveTree(Join(EntryPath(fPath, "classes", entry->ClassName()), kDataFolder));
    return;
  }
}

TPackageApp* TPackage::App(int32_t index) { return fApps.at(static_cast<size_t>(index)).get(); }

TPackageApp* TPackage::App(const std::string& name) {
  for (const TRef<TPackageApp>& entry : fApps)
    if (entry->GetApp() && entry->AppName() == name) return entry.get();
  return nullptr;
}

TPackageApp* TPackage::AddApp() {
  fApps.push_back(MakeRef<TPackageApp>(this));
  return fApps.back().get();
}

void TPackage::DeleteApp(int32_t index) {
  const TRef<TPackageApp> entry = fApps.at(static_cast<size_t>(index));
  if (!fPath.empty() && entry->GetApp()) {
    const std::string path = EntryPath(fPath, "apps", entry->AppName());
    if (FileOrLinkExists(path + ".json")) ForceDeleteFile(path + ".json");
    RemoveTree(path);
  }
  fApps.erase(fApps.begin() + index);
}

void TPackage::DeleteApp(const std::string& name) {
  for (size_t i = 0; i < fApps.size(); ++i)
    if (fApps[i]->GetApp() && fApps[i]->AppName() == name) return DeleteApp(static_cast<int32_t>(i));
}

TPackageInfo TPackage::ReadPackageInfo(const std::string& path) {
  TPackageInfo info;
  const std::string file = Join(path, kPackageFile);
  if (!RegularFileExists(file)) return info;
  const std::string text = TFileHelper::ReadAllTextEx(file);
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  if (document.HasParseError() || !document.IsObject())
    Fail("ReadPackageInfo", "The file " + file + " holds no JSON object");
  info.Name = Member(document, "name", false, file);
  const auto version = document.FindMember("version");
  info.Version =
      version == document.MemberEnd() ? std::string(kDefaultVersion) : Member(document, "version", true, file);
  info.Description = Member(document, "description", true, file);
  if (const auto origin = document.FindMember("origin"); origin != document.MemberEnd() && origin->value.IsObject()) {
    info.SystemId = Member(origin->value, "id", true, file);
    info.SystemName = Member(origin->value, "name", true, file);
  }
  if (const auto links = document.FindMember("links"); links != document.MemberEnd() && links->value.IsObject())
    info.Url = Member(links->value, "npm", true, file);
  return info;
}

TRef<IDataClass> TPackage::FindSystemClass(const std::string& name) {
  const TRef<IDataClasses> classes = fSession->GetDataClasses();
  if (classes)
    if (TRef<IDataClass> found = classes->GetByName(name)) return found;
  TSmartPointer<TDataRecords> list =
      fSession->New<TDataRecords>(classes ? classes->GetByName("SYS$CLASS") : TRef<IDataClass>(), false, nullptr);
  list->GetCondition()->Where("NAME", coEqual, Variant(name), false);
  list->SetDisableSecurity(true);
  list->Open();
  if (list->Count() == 0) return {};
  return TRef<IDataClass>(dynamic_cast<IDataClass*>(list->Get<TRecord>(0)));
}

TRef<TApplication> TPackage::FindSystemApp(const std::string& name) {
  // A tree already built answers; none is built for a package (a headless run may have no root
  // application), the list query stands for it then.
  if (TApplication* app = TUINavigation::BuiltApp(*fSession, name)) return TRef<TApplication>(app);
  TSmartPointer<TApplications> list = fSession->New<TApplications>(
      fSession->GetDataClasses() ? fSession->GetDataClasses()->GetByName("SYS$APP") : TRef<IDataClass>(), false,
      nullptr);
  list->GetCondition()->Where("NAME", coEqual, Variant(name), false);
  list->SetDisableSecurity(true);
  list->Open();
  if (list->Count() == 0) return {};
  return TRef<TApplication>(list->GetApp(0));
}

void TPackage::Load(const std::string& path, int32_t mode) {
  if (mode == pmNotSet) Fail("Load", "Cannot load package before setting the mode to Install or Create.");
  fMode = mode;
  fClasses.clear();
  fApps.clear();
  fPath = path;
  fInfo = ReadPackageInfo(path);
  if (fInfo.Version.empty()) fInfo.Version = kDefaultVersion;
  if (fInfo.Name.empty()) return;
  // A failed record import of a bound class does not keep the rest of the package from loading:
  // the first such error is raised unchanged once every entry is read, later ones are reported.
  std::exception_ptr importError;
  try {
    if (const std::string file = Join(path, kClassesFile); RegularFileExists(file)) {
      for (const std::string& name : ReadNames(file)) {
        const std::string folder = EntryPath(path, "classes", name);
        TPackageClass* entry = AddClass();
        if (mode == pmBoundToSystem) {
          entry->SetDataClass(FindSystemClass(name));
          if (!entry->GetDataClass()) {
            entry->Load(folder);
            continue;
          }
          try {
            entry->LoadData(folder);
          } catch (const std::exception& e) {
            if (importError) fSession->Error(2, e.what());
            else importError = std::current_exception();
          }
        } else if (mode == pmFromFolder) {
          entry->Load(folder);
        }
      }
    }
    if (const std::string file = Join(path, kAppsFile); RegularFileExists(file)) {
      for (const std::string& name : ReadNames(file)) {
        const std::string appPath = EntryPath(path, "apps", name);
        TPackageApp* entry = AddApp();
        if (mode == pmBoundToSystem) {
          entry->SetApp(FindSystemApp(name));
          if (!entry->GetApp()) entry->Load(appPath);
        } else if (mode == pmFromFolder) {
          entry->Load(appPath);
        }
      }
    }
  } catch (...) {
    // Another failure ends the load: the import error goes to the error callback, not lost.
    if (importError) fSession->Error(2, ErrorText(importError));
    throw;
  }
  if (importError) std::rethrow_exception(importError);
}

void TPackage::Save(const std::string& path) {
  if (fMode != pmBoundToSystem) Fail("Save", "Cannot save a package in `create` mode.");
  fs::create_directories(path);
  WriteText(Join(path, kPackageFile), PackageJson(fInfo, fSession->GetSystemId(), fSession->GetSystemName()), true);
  std::vector<std::string> names;
  for (const TRef<TPackageClass>& entry : fClasses) {
    if (!entry->GetDataClass()) {
      fSession->Error(1, "A class entry of the package \"" + fInfo.Name + "\" has no class and is not saved");
      continue;
    }
    const std::string name = entry->ClassName();
    entry->Save(EntryPath(path, "classes", name));
    names.push_back(name);
  }
  WriteNames(Join(path, kClassesFile), names);
  names.clear();
  for (const TRef<TPackageApp>& entry : fApps) {
    if (!entry->GetApp()) {
      fSession->Error(1,
                      "An application entry of the package \"" + fInfo.Name + "\" has no application and is not saved");
      continue;
    }
    const std::string name = entry->AppName();
    entry->Save(EntryPath(path, "apps", name));
    names.push_back(name);
  }
  WriteNames(Join(path, kAppsFile), names);
}

// ---------------------------------------------------------------------------------------------
// TPackageApplication

TPackageApplication::TPackageApplication(TSessionBase* session, const TRef<IDataClass>& dataClass,
                                         IRecordOwner* records, TPackage* package)
    : TApplication(session, dataClass, records), fPackage(package) {}
TPackageApplication::~TPackageApplication() = default;

std::string TPackageApplication::CacheDir() {
  const std::string installing = fPackage->InstallingDir(fPackage->GetName());
  const std::string relative = AdjustForFileSystem(ReplaceAll(GetName(), ".", "/"));
  return WithDelimiter(Confined("CacheDir", installing, relative));
}

}  // namespace kestrova
