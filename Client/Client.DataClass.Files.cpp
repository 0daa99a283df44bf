// Client.DataClass.Files.cpp - the class folder of a data class: "class.xml", "layout.js" and
// "script.js", their freshness by the class's "MDAT", and the metadata fetched from the node.
//
// A file is written to a fresh file beside it whose time and read-only mode are set before one
// rename puts it in place, so that this process or another session's sharing the class root sees
// the old file or the new one, never part of one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "Client.DataClass.h"
#include "Client.DataClasses.h"
#include "Client.DataRecord.h"
#include "Client.DocumentFile.h"
#include "Client.Session.h"
#include "Common.ClassDefinition.h"
#include "Common.Consts.h"
#include "Common.Exception.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Text.h"

namespace kestrova {

namespace {

constexpr const char* kClassFile = "class.xml";
constexpr const char* kLayoutFile = "layout.js";
constexpr const char* kScriptFile = "script.js";

//! The last-write time of a file in milliseconds since 1970; false when it is missing.
bool FileTimeMs(const std::string& path, int64_t& ms) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return true;
}

//! Writes the bytes to a fresh file in the folder, sets its time and read-only mode and renames
//! it to path; the fresh file goes again when anything fails.
void WriteFileInPlace(const std::string& path, const std::string& bytes, int64_t timeMs) {
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0)
    throw EInOutError(Format("Cannot create a file beside %s: %s", {Variant(path), Variant(std::strerror(errno))}));
  bool done = false;
  try {
    size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw EInOutError(Format("Cannot write %s: %s", {Variant(path), Variant(std::strerror(errno))}));
      written += static_cast<size_t>(n);
    }
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(timeMs >= 0 ? timeMs / 1000 : (timeMs - 999) / 1000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((timeMs - times[0].tv_sec * 1000LL) * 1000000LL);
    if (::fsync(fd) != 0 || ::futimens(fd, times) != 0 || ::fchmod(fd, 0444) != 0)
      throw EInOutError(Format("Cannot finish %s: %s", {Variant(path), Variant(std::strerror(errno))}));
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
      throw EInOutError(Format("Cannot put %s in place: %s", {Variant(path), Variant(std::strerror(errno))}));
    done = true;
  } catch (...) {
    if (!done) {
      ::close(fd);
      ::unlink(temporary.c_str());
    }
    throw;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The folder

std::string TDataClass::BaseFolderName(const std::string& label) { return CacheFolderName(label, {GetID()}); }

std::string TDataClass::FolderFor(const std::string& label) {
  auto* session = dynamic_cast<TSession*>(GetSession());
  const std::string root = session ? session->ClassRootDir() : std::string();
  if (root.empty()) return {};
  std::string name = BaseFolderName(label);
  if (auto* list = dynamic_cast<TDataClasses*>(SessionClasses().get())) {
    for (int32_t i = 0; i < list->Count(); ++i) {
      TDataClass* other = list->ClassAt(i);
      if (!other || other == this || other->IsChickenEggClass()) continue;
      if (other->BaseFolderName(other->GetLabel()) == name) {
        name += " (" + GetID() + ")";
        break;
      }
    }
  }
  return WithDelimiter(ConfinePath(root, name));
}

std::string TDataClass::CacheDir() { return FolderFor(GetLabel()); }

void TDataClass::SetLabel(const std::string& label) {
  if (label == GetLabel()) return;
  const std::string oldFolder = GetLabel().empty() ? std::string() : CacheDir();
  SetOwn(&TDataClass::fidx_Label, Variant(label));
  if (oldFolder.empty() || !std::filesystem::is_directory(oldFolder)) return;
  const std::string newFolder = CacheDir();
  if (newFolder.empty() || newFolder == oldFolder) return;
  // A folder in the way is no listed class's (a clash gets its own name above) but a leftover,
  // whose files would pass for this class's: it goes first. A change of letter case alone moves
  // the folder onto itself and removes nothing.
  std::error_code ec;
  if (std::filesystem::exists(newFolder, ec) && !UnicodeSameText(newFolder, oldFolder))
    TPathHelper::ForceRemDirectories(newFolder);
  std::filesystem::rename(oldFolder.substr(0, oldFolder.size() - 1), newFolder.substr(0, newFolder.size() - 1));
}

// ---------------------------------------------------------------------------------------------
// Reading

std::string TDataClass::ReadClassFile(const std::string& path) {
  return DecodeClassFileText(path, TFileHelper::ReadAllTextEx(path, TTextEncoding::Detect));
}

TClassDefinition* TDataClass::GetDefinition() {
  if (fDefinition) return fDefinition.get();
  if (IsNew() || IsNewDeleted() || fChickenEggClass) {
    fDefinition = std::make_unique<TClassDefinition>();
    if (!fChickenEggClass) TakeTextsIntoDefinition();
    return fDefinition.get();
  }
  const std::string folder = CacheDir();
  const std::string path = folder.empty() ? std::string() : folder + kClassFile;
  int64_t fileMs = 0;
  if (!path.empty() && FileTimeMs(path, fileMs) && DateTimeToUnixMs(GetModificationDate()) <= fileMs) {
    auto definition = std::make_unique<TClassDefinition>();
    const std::string raw = TFileHelper::ReadAllTextEx(path, TTextEncoding::Detect);
    const std::string text = DecodeClassFileText(path, raw);
    try {
      definition->FromString(text);
    } catch (const std::exception&) {
      // Garbage from a wrong key that happens to be UTF-8 is no definition either.
      if (raw.rfind(kEncryptedClassFileMarker, 0) == 0) RaiseClassFileNotDecrypting(path);
      throw;
    }
    fDefinition = std::move(definition);
    InitLookupClassAndLocalize(fDefinition->GetFields(), 0);
    return fDefinition.get();
  }
  RetrieveClassMeta();
  if (!fDefinition) fDefinition = std::make_unique<TClassDefinition>();
  return fDefinition.get();
}

std::string TDataClass::GetAttributesLayoutCode() {
  if (fAttributesLayoutCode.empty() && !IsNew() && !IsNewDeleted() && !fChickenEggClass) {
    const std::string folder = CacheDir();
    if (!folder.empty() && std::filesystem::is_regular_file(folder + kLayoutFile))
      fAttributesLayoutCode = ReadClassFile(folder + kLayoutFile);
  }
  return fAttributesLayoutCode;
}

std::string TDataClass::GetScript() {
  if (fScript.empty() && !IsNew() && !IsNewDeleted() && !fChickenEggClass) {
    const std::string folder = CacheDir();
    if (!folder.empty() && std::filesystem::is_regular_file(folder + kScriptFile))
      fScript = ReadClassFile(folder + kScriptFile);
  }
  return fScript;
}

// ---------------------------------------------------------------------------------------------
// The node's metadata

void TDataClass::RetrieveClassMeta() {
  auto* session = dynamic_cast<TSession*>(GetSession());
  if (!session) return;
  TRef<IClassMetadatas> metas = session->DataClassGetMetadata(GetTransaction(), TRef<IDataClass>(this), 0);
  if (metas && metas->Count() > 0 && metas->Get(0)) LoadClassMeta(*metas->Get(0));
}

void TDataClass::LoadClassMeta(const TClassMetadata& metadata) {
  auto definition = std::make_unique<TClassDefinition>();
  definition->FromString(metadata.GetDefinition());
  fDefinition = std::move(definition);
  ReleaseNormalizedFields();
  fAttributesLayoutCode = metadata.GetLayout();
  fScript = metadata.GetScript();
  InitLookupClassAndLocalize(fDefinition->GetFields(), 0);
  SaveClassMeta();
}

void TDataClass::ReloadDefinition() {
  if (!fDefinition) return;
  fDefinition.reset();
  ReleaseNormalizedFields();
  fScript.clear();
  fAttributesLayoutCode.clear();
  GetDefinition();
  GetNormalizedFields();
  GetScript();
  GetAttributesLayoutCode();
}

void TDataClass::SaveClassMeta() {
  const std::string folder = CacheDir();
  if (folder.empty()) return;
  std::filesystem::create_directories(folder);
  const int64_t mdat = DateTimeToUnixMs(GetModificationDate());
  const auto stale = [&](const char* name) {
    int64_t fileMs = 0;
    return !FileTimeMs(folder + name, fileMs) || fileMs != mdat;
  };
  if (fDefinition && stale(kClassFile)) WriteClassFile(folder, kClassFile, fDefinition->ToString());
  if (stale(kLayoutFile)) WriteClassFile(folder, kLayoutFile, fAttributesLayoutCode);
  if (stale(kScriptFile)) WriteClassFile(folder, kScriptFile, fScript);
}

void TDataClass::WriteClassFile(const std::string& folder, const std::string& name, const std::string& text) {
  std::string bytes = text;
  auto* session = dynamic_cast<TSession*>(GetSession());
  if (!text.empty() && !(session && session->IsDeveloperMode())) {
    std::string key, iv;
    try {
      key = FileEncryptKey();
      iv = FileEncryptIV();
    } catch (const std::exception&) {
      throw EClientError(ClassName(), "SaveClassMeta", -1, esError,
                         "Class files are written encrypted outside developer mode, and the deployment's file key "
                         "(\"Key\" and \"IV\" of section [File]) is not set");
    }
    bytes = std::string(kEncryptedClassFileMarker) + Encrypt(text, key, iv);
  }
  WriteFileInPlace(folder + name, bytes, DateTimeToUnixMs(GetModificationDate()));
}

}  // namespace kestrova
