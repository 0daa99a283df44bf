// Client.DataRecord.Export.cpp - a data record to and from its exchange folder: "attributes.json"
// (every field's value, one compact JSON array), the document's files ("files.json" and "files/",
// Client.DocumentFiles.Exchange.cpp) and one subfolder per detail relation, named by the detail
// class, holding the detail list's record folders.
//
// An export is written whole into a fresh sibling folder and put in place by one rename, so that a
// failure leaves the folder as it was; an existing folder is replaced only when it is empty or is
// itself a record folder. An import reads, converts and checks everything before it sets a field,
// and puts the record back when the files refuse their folder.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Client.DataRecord.Relations.h"
#include "Client.DataRecord.h"
#include "Client.DataRecords.h"
#include "Client.DocumentFiles.h"
#include "Common.Attributes.h"
#include "Common.ClassFields.h"
#include "Common.Condition.h"
#include "Common.Exception.h"
#include "Common.Interfaces.h"
#include "Common.Rtl.Stream.h"
#include "Common.Serialization.Context.h"
#include "Common.Sorting.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

namespace fs = std::filesystem;

constexpr const char* kAttributesFile = "attributes.json";
constexpr const char* kFilesList = "files.json";
constexpr const char* kFilesFolder = "files";

//! The path without trailing separators ("/" stays "/").
std::string WithoutDelimiter(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

//! The entry under the name, a symbolic link not followed.
bool LStat(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

bool IsEmptyDirectory(const std::string& dir) {
  bool empty = true;
  ForEachDirectoryEntry(dir, [&](const TDirectoryEntry&) {
    empty = false;
    return false;
  });
  return empty;
}

//! The detail relations of the record, each with the folder name its class gives.
std::vector<std::pair<TDataRecordDetailRelation*, std::string>> DetailFolders(TDataRecord& record) {
  std::vector<std::pair<TDataRecordDetailRelation*, std::string>> folders;
  TDataRecordDetailRelations* relations = record.GetDetailRelations();
  for (int32_t i = 0; relations && i < relations->Count(); ++i) {
    TDataRecordDetailRelation* relation = relations->Get(i);
    TRef<IDataClass> detailClass = relation ? relation->GetDataClass() : nullptr;
    if (!detailClass) continue;
    folders.emplace_back(relation, detailClass->GetName());
  }
  return folders;
}

//! Fails naming the first symbolic link below the folder: the nested imports would follow it out.
template <class F>
void RefuseLinksBelow(const std::string& dir, const F& fail) {
  ForEachDirectoryEntry(dir, [&](const TDirectoryEntry& entry) {
    const std::string path = WithDelimiter(dir) + entry.Name;
    if (entry.IsLink()) fail("The entry " + path + " is a link, which an import does not follow");
    if (entry.IsDirectory()) RefuseLinksBelow(path, fail);
    return true;
  });
}

//! A text of at most 80 characters for a message, made harmless for one line.
std::string Shown(const std::string& text) { return AdjustForFileSystem(text).substr(0, 80); }

}  // namespace

bool IsOneFolderName(const std::string& text) { return !text.empty() && CacheFolderName(text) == text; }

// ---------------------------------------------------------------------------------------------
// Export

void TDataRecord::ExportData(const std::string& folder, TDataRecordExportOptions options) {
  TRef<TDataRecord> self(this);
  const auto fail = [this](const std::string& message) {
    throw EClientError(ClassName(), "ExportData", -1, esError, message);
  };
  const std::string target = WithoutDelimiter(folder);
  if (target.empty() || target == "/") fail("The export folder \"" + folder + "\" cannot be replaced");
  // What stands under the name is replaced only when it is nothing, an empty folder or an earlier
  // record folder: an export never wipes a folder of someone else's.
  struct stat st {};
  const bool exists = LStat(target, st);
  if (exists) {
    if (!S_ISDIR(st.st_mode)) fail("The export target " + target + " exists and is no folder");
    if (!IsEmptyDirectory(target) && !RegularFileExists(WithDelimiter(target) + kAttributesFile))
      fail("The export folder " + target + " holds no record export (no " + kAttributesFile + "); it is left as it is");
  }
  // Every subfolder is one safe name below the folder, checked before anything is written.
  std::vector<std::pair<TDataRecordDetailRelation*, std::string>> details;
  if (options.Contains(TDataRecordExportOption::dreoExportDetails)) {
    details = DetailFolders(*this);
    for (const auto& [relation, name] : details)
      if (!IsOneFolderName(name))
        fail("The detail class name \"" + Shown(name) + "\" cannot name a folder of the export");
  }

  const fs::path targetPath(target);
  const std::string parent = targetPath.has_parent_path() ? targetPath.parent_path().string() : std::string(".");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) fail("Cannot create the folder " + parent + ": " + ec.message());
  const std::string fresh = WithDelimiter(parent) + "." + targetPath.filename().string() + ".export-" + NewGuid();
  if (::mkdir(fresh.c_str(), 0777) != 0) fail("Cannot create the folder " + fresh + ": " + std::strerror(errno));
  try {
    TRef<TAttributes> attributes = MakeRef<TAttributes>();
    CopyAttributes(TRef<IAttributes>(attributes.get()), true);
    ReplaceFileContent(WithDelimiter(fresh) + kAttributesFile, attributes->ToString());
    if (options.Contains(TDataRecordExportOption::dreoExportFiles) && fDataClass->IsDocumentClass())
      if (TDocumentFiles* files = Files()) files->ExportData(fresh);
    for (const auto& [relation, name] : details)
      relation->Records()->ExportData(ConfinePath(fresh, name), options, nullptr);

    if (!exists) {
      if (::rename(fresh.c_str(), target.c_str()) != 0)
        fail("Cannot put the export in place as " + target + ": " + std::strerror(errno));
    } else if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
      // The former export now lies under the fresh name.
      TPathHelper::ForceRemDirectories(fresh);
    } else {
      // A file system without the exchange: the former export steps aside first.
      const std::string former = fresh + ".former";
      if (::rename(target.c_str(), former.c_str()) != 0)
        fail("Cannot replace the export folder " + target + ": " + std::strerror(errno));
      if (::rename(fresh.c_str(), target.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        ::rename(former.c_str(), target.c_str());
        fail("Cannot put the export in place as " + target + ": " + reason);
      }
      TPathHelper::ForceRemDirectories(former);
    }
  } catch (...) {
    TPathHelper::ForceRemDirectories(fresh);
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// Import

void TDataRecord::ImportData(const std::string& folder, bool withSystemFields, bool flag) {
  TRef<TDataRecord> self(this);
  const auto fail = [this](const std::string& message) {
    throw EClientError(ClassName(), "ImportData", -1, esError, message);
  };
  const std::string dir = WithDelimiter(WithoutDelimiter(folder));
  const std::string file = dir + kAttributesFile;
  struct stat st {};
  if (!LStat(file, st)) return;  // no record folder: nothing at all happens
  if (!S_ISREG(st.st_mode)) fail("The file " + file + " is no regular file");
  if (static_cast<int64_t>(st.st_size) > kMaxDocumentSize)
    fail("The file " + file + " is larger than " + std::to_string(kMaxDocumentSize) + " bytes");

  // Every attribute is read and converted before a field is set: a bad file sets nothing.
  TRef<TAttributes> attributes = MakeRef<TAttributes>();
  try {
    attributes->FromString(TFileHelper::ReadAllTextEx(file, TTextEncoding::UTF8));
  } catch (const std::exception& e) {
    fail("The file " + file + " holds no attribute list: " + e.what());
  }
  std::vector<std::pair<int32_t, Variant>> values;
  TClassFields* fields = GetFields();
  // The class's own system columns count as system fields whatever their attributes say: a class
  // read from the node marks none, and its identifier taken from a file would make the next save
  // edit the record the file came from.
  std::vector<bool> system(fields ? static_cast<size_t>(fields->Count()) : 0);
  for (int32_t i = 0; i < static_cast<int32_t>(system.size()); ++i)
    system[static_cast<size_t>(i)] = fields->Get(i)->IsSystem();
  for (auto f = static_cast<uint8_t>(TSystemField::ID); f < static_cast<uint8_t>(TSystemField::Count_); ++f) {
    const int32_t index =
        static_cast<TSystemField>(f) == TSystemField::Flags ? -1 : SystemFieldIndex(static_cast<TSystemField>(f));
    if (index >= 0 && index < static_cast<int32_t>(system.size())) system[static_cast<size_t>(index)] = true;
  }
  for (int32_t i = 0; fields && i < attributes->Count(); ++i) {
    TRef<IAttribute> attribute = attributes->Get(i);
    const int32_t index = IndexOfField(attribute->GetName());
    if (index < 0) continue;
    TClassField* field = fields->Get(index);
    if (system[static_cast<size_t>(index)] && !withSystemFields) continue;
    Variant value = attribute->GetValue();
    const bool text = VarTypeIsStr(value.Type());
    const bool someText = text && !value.RawString().empty();
    try {
      if (text && field->GetDataType() == TDataClassField::DataType::dtBoolean)
        value = Variant(SerializationTextToBool(value.RawString()));
      else TRecord::EnsureValueType(value, field->GetDataType(), false);
    } catch (const std::exception& e) {
      fail("The value of " + field->GetName() + " in " + file + " does not fit the field: " + e.what());
    }
    // The conversion empties a date text it cannot read rather than refuse it.
    if (someText && value.IsEmpty()) fail("The value of " + field->GetName() + " in " + file + " is no date");
    values.emplace_back(index, value);
  }

  // Only relations whose subfolder is there are replaced; each subfolder is a real folder of one
  // safe name directly below this one.
  std::vector<std::pair<TDataRecordDetailRelation*, std::string>> details;
  for (const auto& [relation, name] : DetailFolders(*this)) {
    if (!IsOneFolderName(name)) continue;  // no export names a folder so
    const std::string sub = dir + name;
    struct stat subStat {};
    if (!LStat(sub, subStat)) continue;
    std::string confined;
    if (S_ISLNK(subStat.st_mode)) fail("The entry " + sub + " is a link, which an import does not follow");
    if (!S_ISDIR(subStat.st_mode) || !TryConfinePath(dir, name, confined))
      fail("The detail folder " + sub + " is no folder inside " + dir);
    RefuseLinksBelow(confined, fail);
    details.emplace_back(relation, confined);
  }

  // A folder without "files.json" (an export without files) keeps the document's files; the list
  // checks its names, and here nothing of the files is a link that would lead out of the folder.
  const bool withFiles = fDataClass->IsDocumentClass() && EntryExists(dir + kFilesList);
  if (withFiles) {
    if (!LStat(dir + kFilesList, st) || !S_ISREG(st.st_mode))
      fail("The file " + dir + kFilesList + " is no regular file");
    if (LStat(dir + kFilesFolder, st)) {
      if (S_ISLNK(st.st_mode)) fail("The entry " + dir + kFilesFolder + " is a link, which an import does not follow");
      if (!S_ISDIR(st.st_mode)) fail("The files folder " + dir + kFilesFolder + " is no folder");
      RefuseLinksBelow(dir + kFilesFolder, fail);
    }
  }

  const TSavedState state = SaveState();
  try {
    for (const auto& [index, value] : values) SetValueByIndex(index, value);
    if (withFiles)
      if (TDocumentFiles* files = Files()) files->ImportData(dir);
  } catch (...) {
    RestoreState(state);
    throw;
  }
  for (const auto& [relation, sub] : details) {
    TDataRecords* records = relation->Records();
    records->DeleteAll();
    // The with-system-fields flag is the list's continue-on-error flag, as the format has it.
    records->ImportData(sub, withSystemFields, flag, nullptr);
  }
}

}  // namespace kestrova
