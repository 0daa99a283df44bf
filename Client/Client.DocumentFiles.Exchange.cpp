// Client.DocumentFiles.Exchange.cpp - a document's files to and from an exchange folder:
// "files.json" (one compact array, UTF-8 without byte-order mark) and the working copies below
// "files/". An import reads and checks everything before it changes anything.
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <filesystem>

#include "Client.DataRecord.h"
#include "Client.DocumentFiles.h"
#include "Common.Exception.h"
#include "Common.Rtl.Stream.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Text.h"

namespace kestrova {

namespace {

// Turns the entry tree into a flat JSON array plus a mirrored folder of copies, and builds it back
// from them. The export walks the tree depth-first, fetching each file's working copy before
// copying it out, and writes the list last. The import turns the array into checked elements
// first, then checks the document out if needed, empties the list, adds the elements with events
// muted and has the folder structure rebuilt. Both directions pass names through
// TDocumentFile::ConfinedName, so no entry is written or read outside its folder.
constexpr const char* kListFile = "files.json";
constexpr const char* kFilesFolder = "files";
//! The largest "files.json" an import reads.
constexpr int64_t kMaxListFile = int64_t(64) << 20;

const char* JsonBool(bool value) { return value ? "true" : "false"; }

// Appends one level and recurses into child lists, so a folder's element precedes those of its
// children. All levels share filesRoot because a child's name already carries its folder's path,
// as BuildChildrenNames composes it.
void ExportLevel(TDocumentFiles* list, const std::string& filesRoot, std::string& json) {
  for (int32_t i = 0; i < list->Count(); ++i) {
    TDocumentFile* file = list->GetFile(i);
    // A link belongs to another document: neither it nor what lies below it is exported.
    if (file->IsLink()) continue;
    const bool folder = file->GetIsFolder();
    // The string starts as "[", so size 1 means no element has been written yet. As every
    // recursion level appends to the same string, the test also holds for a folder's first child.
    if (json.size() > 1) json += ',';
    // The import reads neither "hash" nor "size"; it needs the name and the three booleans.
    json += "{\"name\":" + QuotedJsString(file->GetName(), '"') + ",\"hash\":" + QuotedJsString(file->Hash(), '"') +
            ",\"size\":" + std::to_string(file->GetSize()) + ",\"folder\":" + JsonBool(folder) +
            ",\"encrypted\":" + JsonBool(!folder && file->GetIsEncrypted()) +
            ",\"compressed\":" + JsonBool(!folder && file->GetIsCompressed()) + "}";
    std::string target;
    if (!TDocumentFile::ConfinedName(filesRoot, file->GetName(), target))
      throw EClientError(
          "TDocumentFiles", "ExportData", -1, esError,
          "The file name \"" + AdjustForFileSystem(file->GetName()).substr(0, 80) + "\" leaves the export folder");
    std::error_code ec;
    if (folder) {
      std::filesystem::create_directories(target, ec);
    } else {
      std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
      file->Retrieve();
      // The path may be a directory although the entry is no folder: an entry with an empty name
      // stands for its document's whole folder. CopyFileMode keeps a certificate's private key at
      // 0600 in the export too.
      const std::string copy = file->Path();
      if (RegularFileExists(copy) || DirectoryExists(copy)) TDocumentFile::PathCopy(copy, target, file->CopyFileMode());
    }
    if (ec)
      throw EClientError("TDocumentFiles", "ExportData", -1, esError,
                         "Cannot create the folder of " + target + ": " + ec.message());
    if (file->HasFiles()) ExportLevel(file->Files(), filesRoot, json);
  }
}

//! One element of "files.json" as the import takes it.
struct TImportElement {
  std::string Name;
  // The path below "files/" that ConfinedName made from Name; the content is taken from here.
  std::string Source;
  bool Folder = false;
  bool Encrypted = false;
  bool Compressed = false;
};

// Being noreturn, it lets the checks below go on without a branch, such as using an iterator after
// the test for its end.
[[noreturn]] void ImportFails(const std::string& message) {
  throw EClientError("TDocumentFiles", "ImportData", -1, esError, message);
}

}  // namespace

void TDocumentFiles::ExportData(const std::string& directory) {
  const std::string dir = WithDelimiter(directory);
  const std::string filesRoot = dir + kFilesFolder;
  std::error_code ec;
  std::filesystem::create_directories(filesRoot, ec);
  if (ec) Fail("ExportData", "Cannot create the folder " + filesRoot + ": " + ec.message());
  std::string json = "[";
  ExportLevel(this, filesRoot, json);
  json += "]";
  // Written only after the whole tree went through, so an export that throws earlier leaves a
  // former list file as it was.
  ReplaceFileContent(dir + kListFile, json);
}

void TDocumentFiles::ImportData(const std::string& directory) {
  const std::string dir = WithDelimiter(directory);
  const std::string listFile = dir + kListFile;
  // Everything is read and checked first: a missing or bad list changes nothing, so that the next
  // save cannot delete the document's files on the node.
  if (!RegularFileExists(listFile)) ImportFails("The file list " + listFile + " does not exist");
  // Tested before the text is loaded into memory. The limit is 64 << 20 = 67108864 bytes, and a
  // file of exactly that size still passes.
  if (TPathHelper::GetFileSize(listFile) > kMaxListFile)
    ImportFails("The file list " + listFile + " is larger than " + std::to_string(kMaxListFile) + " bytes");
  const std::string text = TFileHelper::ReadAllTextEx(listFile, TTextEncoding::UTF8);
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  if (doc.HasParseError())
    ImportFails("The file list " + listFile + " is no valid JSON: " + rapidjson::GetParseError_En(doc.GetParseError()) +
                " at offset " + std::to_string(doc.GetErrorOffset()));
  if (!doc.IsArray()) ImportFails("The file list " + listFile + " holds no array");
  TDataRecord* document = Document();
  const std::string root = document ? document->FilesCacheDir() : std::string();
  const std::string filesRoot = dir + kFilesFolder;
  std::vector<TImportElement> elements;
  for (rapidjson::SizeType i = 0; i < doc.Size(); ++i) {
    const rapidjson::Value& item = doc[i];
    const std::string where = "element " + std::to_string(i + 1) + " of " + listFile;
    if (!item.IsObject()) ImportFails("The " + where + " is no object");
    // The reference points into doc, which outlives the loop. A missing key ends the import
    // instead of falling back to a default.
    auto member = [&](const char* key) -> const rapidjson::Value& {
      auto it = item.FindMember(key);
      if (it == item.MemberEnd()) ImportFails("The " + where + " has no \"" + key + "\"");
      return it->value;
    };
    TImportElement element;
    const rapidjson::Value& name = member("name");
    if (!name.IsString()) ImportFails("The \"name\" of the " + where + " is no text");
    element.Name.assign(name.GetString(), name.GetStringLength());
    for (auto [key, flag] : {std::pair{"folder", &element.Folder}, std::pair{"encrypted", &element.Encrypted},
                             std::pair{"compressed", &element.Compressed}}) {
      const rapidjson::Value& value = member(key);
      if (!value.IsBool()) ImportFails(std::string("The \"") + key + "\" of the " + where + " is not true or false");
      *flag = value.GetBool();
    }
    std::string probe;
    // The name must stay inside two roots: the exchange folder it is read from and, with a
    // document, the files cache its working copy will lie in. The second result is dropped;
    // testing it here makes a bad name fail before the list is emptied.
    if (!TDocumentFile::ConfinedName(filesRoot, element.Name, element.Source) ||
        (!root.empty() && !TDocumentFile::ConfinedName(root, element.Name, probe)))
      ImportFails("The name \"" + AdjustForFileSystem(element.Name).substr(0, 80) + "\" of the " + where +
                  " leaves its folder");
    // The kind on disk must match the "folder" value. An element with nothing of that kind at its
    // path is skipped without an error, though its name and values have been checked.
    const bool present = element.Folder ? DirectoryExists(element.Source) : RegularFileExists(element.Source);
    if (present) elements.push_back(element);
  }
  // A checked-in document is checked out for the import (before anything of it changes) and
  // checked in again at its end, which saves the imported files with it.
  const bool checkOut = !elements.empty() && !IsDocumentNew() && !IsDocumentCheckedOutByMe();
  if (checkOut) {
    // Past this line checkOut implies a document, which the check-in at the end relies on.
    if (!document) ImportFails("The file list " + listFile + " has no document to check out for the import");
    document->CheckOut();
  }

  TRef<TDocumentFiles> self(this);
  DoOnClear();
  DeleteAll();
  // The document's subscribers hear of the import once, by the open event at its end.
  TRecordEventDispatcher* own = document ? document->GetEventDispatcher() : nullptr;
  TRecordEventDispatcher* ofList =
      document && document->Records() ? document->Records()->GetEventDispatcher() : nullptr;
  // The former states are kept so that a dispatcher that was already disabled stays so afterwards.
  const bool ownEnabled = own && own->GetEnabled(), listEnabled = ofList && ofList->GetEnabled();
  if (own) own->SetEnabled(false);
  if (ofList) ofList->SetEnabled(false);
  try {
    for (const TImportElement& element : elements) {
      // A folder is added without a source path, as it has no content of its own; its children are
      // separate elements.
      TDocumentFile* file = Add(element.Name, element.Folder ? std::string() : element.Source);
      file->SetIsFolder(element.Folder);
      // A list that marks a folder as encrypted or compressed is accepted, with those marks
      // dropped.
      file->SetIsEncrypted(element.Encrypted && !element.Folder);
      file->SetIsCompressed(element.Compressed && !element.Folder);
    }
  } catch (...) {
    // The dispatchers outlive this call, so they must be restored on failure too, or the
    // document's subscribers would hear nothing more.
    if (own) own->SetEnabled(ownEnabled);
    if (ofList) ofList->SetEnabled(listEnabled);
    throw;
  }
  if (own) own->SetEnabled(ownEnabled);
  if (ofList) ofList->SetEnabled(listEnabled);
  BuildFolderStructure();
  DoOnOpen();
  if (checkOut) document->CheckIn(-1, -1, "");
}

}  // namespace kestrova
