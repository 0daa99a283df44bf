// v8.wrappers.Zip.cpp - the script class "Zip": archives on disk or in a document file's working
// copy, plain or with the traditional password, opened on demand; add, extract, extractAll and
// zipDir over TZipFile (which confines every entry below its target and caps its size), and the
// single-buffer deflate and inflate. Extraction never makes a link; a relative path is taken from
// the calling script's folder, and every path is asked of the process's file-system policy before
// it is touched.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "Client.DocumentFile.h"
#include "Client.DocumentFiles.h"
#include "Common.Exception.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.Zip.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Variants.h"
#include "Common.ZipProtected.h"
#include "v8.Errors.h"
#include "v8.wrappers.FileSystemPolicy.h"
#include "v8.wrappers.Files.h"
#include "v8.wrappers.table.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnsupportedPath = "new Zip( pathOrFile, [password] ) is called with unsupported `pathOrFile` parameter type!";
constexpr const char* kUnsupportedSource =
    "Zip.add( fileName, pathDataOrFile ) is called with unsupported `pathDataOrFile` parameter type!";
constexpr const char* kUnsupportedTarget =
    "Zip.extract( fileName, targetPathOrFile ) is called with unsupported `targetPathOrFile` parameter type!";
constexpr const char* kNotCheckedOut =
    "Zip.extract( fileName, targetPathOrFile ) cannot be called on DocumentFile of not-checked-out document";
constexpr const char* kMissingArchive = "Cannot Zip.extractAll, specified zip file does not exist.";

TDocumentFile* DocumentFileOf(const Variant& v) { return TTypeHelper::VariantAsObject<TDocumentFile>(v); }

bool IsIntegerArray(const Variant& v) {
  if (!v.IsArray()) return false;
  switch (v.ArrayElementType()) {
    case varShortInt: case varByte: case varSmallint: case varWord: case varInteger: case varUInt32: case varInt64:
    case varUInt64: return true;
    default: return false;
  }
}

std::string LowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

//! A document file's working copy may take an entry when its document is new or checked out by
//! the logged user.
void RequireWritable(TDocumentFile* file) {
  if (!file->IsDocumentNew() && !file->IsDocumentCheckedOutByMe()) throw Tv8Exception(v8ErrorRefused, kNotCheckedOut);
}

//! Writes bytes to exactly that path (created with 0666 less the umask).
void WriteBytes(const std::string& path, const std::string& bytes) {
  TFileStream out(FileSystemPolicy().CheckWrite(path), fmCreate);
  out.WriteString(bytes);
}

//! Extraction never makes a link: an entry whose mode marks a symbolic link is refused.
void RefuseLink(const TZipHeader& header) {
  if (((header.ExternalAttributes >> 16) & S_IFMT) == S_IFLNK)
    throw EZipException("Zip: the entry \"" + header.FileName + "\" is a symbolic link, which is never extracted");
}

//! Extracts entry index below the folder: the policy asked for the entry's confined output path
//! first, then TZipFile's own confinement and caps.
void ExtractBelow(TZipFile& zip, int index, const std::string& folder) {
  const TZipHeader& header = zip.GetFileInfo(index);
  RefuseLink(header);
  std::string output;
  if (TryConfinePath(folder, header.FileName, output)) FileSystemPolicy().CheckWrite(output);
  zip.Extract(index, folder, true);
}

std::string OutputOf(const std::string& folder, const std::string& name) {
  std::string output;
  return TryConfinePath(folder, name, output) ? output : std::string();
}

std::unique_ptr<TZipFile> NewArchive(const std::string& password) {
  if (password.empty()) return std::make_unique<TZipFile>();
  return std::make_unique<TEncryptedZipFile>(password);
}

//! The bytes of a buffer argument of deflate or inflate.
std::string Deflate(const std::string& bytes) {
  if (bytes.empty()) return {};
  TMemoryStream source(bytes);
  return CompressStream(&source)->Bytes();
}

std::string Inflate(const std::string& bytes) {
  if (bytes.empty()) return {};
  TMemoryStream source(bytes);
  return DecompressStream(&source)->Bytes();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TZipJS

TZipJS::TZipJS(std::string path, std::string password) : fPath(std::move(path)), fPassword(std::move(password)) {}

TZipJS::~TZipJS() {
  try {
    Close();
  } catch (...) {
    // The script object went; its archive's directory could not be written.
  }
}

void TZipJS::Open(bool write) {
  fZipFile.reset();
  const std::string path = write ? FileSystemPolicy().CheckWrite(fPath) : FileSystemPolicy().CheckRead(fPath);
  std::unique_ptr<TZipFile> zip = NewArchive(fPassword);
  zip->Open(path, write ? TZipMode::zmReadWrite : TZipMode::zmRead);
  fZipFile = std::move(zip);
}

void TZipJS::Close() {
  if (!fZipFile) return;
  std::unique_ptr<TZipFile> zip = std::move(fZipFile);
  zip->Close();
}

TZipFile& TZipJS::Opened() {
  if (!fZipFile) Open(false);
  return *fZipFile;
}

void TZipJS::Add(const std::string& fileName, const Variant& source) {
  std::string file;
  std::string bytes;
  bool fromBytes = false;
  if (TDocumentFile* document = DocumentFileOf(source)) {
    file = document->Path();
  } else if (IsIntegerArray(source)) {
    bytes = source.ArrayElementType() == varByte ? source.ArrayBytes() : TVarUtils::VariantArrayToBytes(source);
    fromBytes = true;
  } else if (source.IsString()) {
    file = source.RawString();
  } else {
    throw Tv8Exception(v8ErrorRefused, kUnsupportedSource);
  }
  if (!fromBytes) file = FileSystemPolicy().CheckRead(file);
  if (!fZipFile || fZipFile->GetMode() == TZipMode::zmRead) Open(true);
  if (fromBytes) fZipFile->AddBytes(bytes, fileName);
  else fZipFile->Add(file, fileName);
}

void TZipJS::Extract(const std::string& fileName, const Variant& target) {
  TZipFile& zip = Opened();
  TDocumentFile* document = DocumentFileOf(target);
  if (!document && !target.IsString()) throw Tv8Exception(v8ErrorRefused, kUnsupportedTarget);
  if (document) RequireWritable(document);
  if (const int index = zip.IndexOf(fileName); index >= 0) {
    RefuseLink(zip.GetFileInfo(index));
    // The target is the file itself, whatever the entry's name.
    WriteBytes(document ? document->Path() : target.RawString(), zip.Read(index));
    return;
  }
  const std::string prefix = LowerAscii(fileName);
  const std::string folder = document ? std::string() : FileSystemPolicy().CheckWrite(target.RawString());
  for (int i = 0; i < zip.GetFileCount(); ++i) {
    const std::string& name = zip.GetFileInfo(i).FileName;
    if (fileName != "*" && LowerAscii(name).rfind(prefix, 0) != 0) continue;
    if (!document) {
      ExtractBelow(zip, i, folder);
      continue;
    }
    // Into the document file's children: a new file of a unique name made from the entry's.
    if (name.empty() || name.back() == '/') continue;
    RefuseLink(zip.GetFileInfo(i));
    std::string bytes = zip.Read(i);
    TDocumentFile* added = document->Files()->Add(fs::path(name).filename().string());
    WriteBytes(added->Path(), bytes);
  }
}

std::vector<std::string> TZipJS::FileNames() { return Opened().GetFileNames(); }

// ---------------------------------------------------------------------------------------------
// The statics

namespace {

//! What extractAll works on, taken on the script thread: the archive's and the target's paths
//! and the folder document that receives the top-level entries.
struct TExtractAll {
  std::string Zip, Target;
  TRef<TDocumentFile> Folder;
};

TExtractAll ExtractAllOf(const Variant& zip, const Variant& target) {
  TExtractAll job;
  if (TDocumentFile* document = DocumentFileOf(zip)) {
    document->Retrieve();
    job.Zip = document->Path();
  } else if (zip.IsString()) {
    job.Zip = zip.RawString();
  }
  if (TDocumentFile* document = DocumentFileOf(target)) {
    job.Target = document->Path();
    if (document->GetIsFolder()) job.Folder = TRef<TDocumentFile>(document);
  } else if (target.IsString()) {
    job.Target = target.RawString();
  }
  return job;
}

//! Extracts the archive; the names of the top-level entries written when there are several.
std::vector<std::string> RunExtractAll(const TExtractAll& job) {
  if (job.Zip.empty()) throw EInOutError(kMissingArchive);
  const std::string source = FileSystemPolicy().CheckRead(job.Zip);
  if (!RegularFileExists(source)) throw EInOutError(kMissingArchive);
  const std::string folder = FileSystemPolicy().CheckWrite(job.Target.empty() ? fs::current_path().string() : job.Target);
  TZipFile zip;
  zip.Open(source, TZipMode::zmRead);
  const int count = zip.GetFileCount();
  // One entry or several, each below the target; an archive without entries gives nothing and
  // raises nothing.
  for (int i = 0; i < count; ++i) ExtractBelow(zip, i, folder);
  std::vector<std::string> topLevel;
  if (count > 1)
    for (const std::string& name : zip.GetFileNames())
      if (!name.empty() && name.find('/') == std::string::npos) topLevel.push_back(name);
  std::sort(topLevel.begin(), topLevel.end());
  return topLevel;
}

//! Adds the top-level entries extracted into a folder document to its child files (script
//! thread).
void AddTopLevel(const TExtractAll& job, const std::vector<std::string>& names) {
  if (!job.Folder) return;
  const std::string folder = job.Target.empty() ? fs::current_path().string() : job.Target;
  for (const std::string& name : names) job.Folder->Files()->Add(name, OutputOf(folder, name));
}

void ExtractAll(const Variant& zip, const Variant& target) {
  const TExtractAll job = ExtractAllOf(zip, target);
  AddTopLevel(job, RunExtractAll(job));
}

//! What zipDir packs, taken on the script thread: the base and the files below it.
struct TZipDir {
  std::string Base, Zip;
  std::vector<std::string> Files;
};

void CollectDocumentFiles(TDocumentFile* file, std::vector<std::string>& files) {
  if (file->GetIsFolder()) {
    for (TDocumentFile* child : file->Files()->ToArray()) CollectDocumentFiles(child, files);
    return;
  }
  file->Retrieve();
  files.push_back(file->Path());
}

TZipDir ZipDirOf(const Variant& source, const Variant& zip) {
  TZipDir job;
  if (TDocumentFile* document = DocumentFileOf(source)) {
    job.Base = document->Path();
    CollectDocumentFiles(document, job.Files);
  } else if (source.IsString()) {
    job.Base = source.RawString();
  }
  if (TDocumentFile* document = DocumentFileOf(zip)) job.Zip = document->Path();
  else if (zip.IsString()) job.Zip = zip.RawString();
  else job.Zip = VarToStr(zip);
  return job;
}

void RunZipDir(TZipDir job, bool listDirectory) {
  if (listDirectory && !job.Base.empty()) {
    const std::string base = FileSystemPolicy().CheckRead(job.Base);
    if (!DirectoryExists(base)) throw EInOutError("Could not find a part of the path \"" + job.Base + "\"");
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) job.Files.push_back(TPathHelper::SmartCombine(job.Base, fs::relative(it->path(), base).string()));
    std::sort(job.Files.begin(), job.Files.end());
  }
  std::string base = job.Base;
  if (base.empty() || base.back() != '/') base += '/';
  for (std::string& file : job.Files) FileSystemPolicy().CheckRead(file);
  TZipFile zip;
  zip.Open(FileSystemPolicy().CheckWrite(job.Zip), TZipMode::zmWrite);
  for (const std::string& file : job.Files) {
    std::string name = file.rfind(base, 0) == 0 ? file.substr(base.size()) : std::string();
    if (name.empty()) name = fs::path(file).filename().string();
    zip.Add(FileSystemPolicy().CheckRead(file), name, zcDeflate);
  }
  zip.Close();
}

bool IsDirectorySource(const Variant& source) { return !DocumentFileOf(source) && source.IsString(); }

//! A path argument taken from the calling script's folder (on the script thread, before any
//! task); a document file, an empty text and other values as they are.
Variant ScriptPathOf(Tv8Context* context, const Variant& value) {
  if (DocumentFileOf(value) || !value.IsString() || value.RawString().empty()) return value;
  return Variant(ScriptRelativePath(context, value.RawString()));
}

}  // namespace

void ZipExtractAll(const Variant& zip, const Variant& target) { ExtractAll(zip, target); }

void ZipDirectory(const Variant& source, const Variant& zip) { RunZipDir(ZipDirOf(source, zip), IsDirectorySource(source)); }

// ---------------------------------------------------------------------------------------------
// The member rows

namespace {

using K = TScriptMemberKind;
using R = TScriptMemberRow;
using T = TClassTemplate<void>;
using Z = TZipJS;
using S = std::string;

#define KS_ZIP_METHOD(name, declaration, Result, body, ...)                                                      \
  {"Zip", K::Function, name, declaration, false, [](T* t, const R& r) {                                           \
     As<Z>(t)->Function<Result, ##__VA_ARGS__>(r.Name, body, r.Declaration);                                     \
   }}
#define KS_ZIP_METHOD_ASYNC(name, declaration, body, ...)                                                        \
  {"Zip", K::Function, name, declaration, true, [](T* t, const R& r) {                                            \
     As<Z>(t)->Function<TRef<Tv8Promise>, ##__VA_ARGS__>(r.Name, body, r.Declaration);                           \
   }}
#define KS_ZIP_STATIC(name, declaration, async, Result, body, ...)                                               \
  {"Zip", K::StaticFunction, name, declaration, async, [](T* t, const R& r) {                                     \
     As<Z>(t)->StaticFunction<Result, ##__VA_ARGS__>(r.Name, body, r.Declaration);                               \
   }}

const R kZipRows[] = {
    {"Zip", K::Constructor, "", "constructor( zipPathOrFile: string | DocumentFile, password?: string | '' )", false,
     [](T* t, const R& r) {
       As<Z>(t)->New<Variant, S>(
           [](Tv8Context* c, const S&, void*, const Variant& pathOrFile, const S& password) {
             if (TDocumentFile* document = DocumentFileOf(pathOrFile)) return New<Z>(document->Path(), password);
             if (!pathOrFile.IsString()) throw Tv8Exception(v8ErrorRefused, kUnsupportedPath);
             return New<Z>(ScriptPathOf(c, pathOrFile).RawString(), password);
           },
           r.Declaration);
     }},
    KS_ZIP_METHOD("open", "open( write?: boolean | false ): void", void,
                  [](Tv8Context*, Z* s, const bool& write) {
                    s->CheckIdle();
                    s->Open(write);
                  },
                  bool),
    KS_ZIP_METHOD("close", "close(): void", void,
                  [](Tv8Context*, Z* s) {
                    s->CheckIdle();
                    s->Close();
                  }),
    KS_ZIP_METHOD("add", "add( fileName: string, pathDataOrFile: string | DocumentFile ): void", void,
                  [](Tv8Context* c, Z* s, const S& name, const Variant& source) {
                    s->CheckIdle();
                    s->Add(name, ScriptPathOf(c, source));
                  },
                  S, Variant),
    KS_ZIP_METHOD_ASYNC("addAsync", "addAsync( fileName: string, pathDataOrFile: string | DocumentFile ): Promise<void>",
                        [](Tv8Context* c, Z* s, const S& name, const Variant& source) {
                          // A document file's working copy is found on the script thread.
                          TDocumentFile* document = DocumentFileOf(source);
                          const Variant taken = document ? Variant(document->Path()) : ScriptPathOf(c, source);
                          return RunFileAsync(
                              c, s, [s, name, taken] { s->Add(name, taken); return S(); }, TAsyncResult::Nothing);
                        },
                        S, Variant),
    KS_ZIP_METHOD("extract",
                  "extract( fileName: string, targetPathOrFile?: string | DocumentFile | undefined ): void", void,
                  [](Tv8Context* c, Z* s, const S& name, const Variant& target) {
                    s->CheckIdle();
                    s->Extract(name, ScriptPathOf(c, target));
                  },
                  S, Variant),
    KS_ZIP_METHOD_ASYNC(
        "extractAsync",
        "extractAsync( fileName: string, targetPathOrFile?: string | DocumentFile | undefined ): Promise<void>",
        [](Tv8Context* c, Z* s, const S& name, const Variant& target) {
          // Document files (their lists and records) belong to the script thread: only a folder
          // on disk is extracted into on the task.
          if (DocumentFileOf(target)) {
            s->CheckIdle();
            s->Extract(name, target);
            return RunFileAsync(c, s, [] { return S(); }, TAsyncResult::Nothing);
          }
          return RunFileAsync(c, s, [s, name, target = ScriptPathOf(c, target)] { s->Extract(name, target); return S(); },
                              TAsyncResult::Nothing);
        },
        S, Variant),
    KS_ZIP_STATIC("extractAll",
                  "static extractAll( zipPathOrFile: string | DocumentFile, targetPathOrFile: string | DocumentFile ): void",
                  false, void,
                  [](Tv8Context* c, const Variant& zip, const Variant& target) {
                    ExtractAll(ScriptPathOf(c, zip), ScriptPathOf(c, target));
                  },
                  Variant, Variant),
    KS_ZIP_STATIC("extractAllAsync",
                  "static extractAllAsync( zipPathOrFile: string | DocumentFile, targetPathOrFile: string | DocumentFile "
                  "): Promise<void>",
                  true, TRef<Tv8Promise>,
                  [](Tv8Context* c, const Variant& zip, const Variant& target) {
                    auto job = std::make_shared<TExtractAll>(ExtractAllOf(ScriptPathOf(c, zip), ScriptPathOf(c, target)));
                    auto names = std::make_shared<std::vector<S>>();
                    return RunFileAsync(
                        c, nullptr, [job, names] { *names = RunExtractAll(*job); return S(); }, TAsyncResult::Nothing,
                        [job, names] { AddTopLevel(*job, *names); });
                  },
                  Variant, Variant),
    KS_ZIP_STATIC("zipDir",
                  "static zipDir( sourcePathOrFileOrDir: string | DocumentFile, zipPathOrFile: string | DocumentFile "
                  "): void",
                  false, void,
                  [](Tv8Context* c, const Variant& source, const Variant& zip) {
                    ZipDirectory(ScriptPathOf(c, source), ScriptPathOf(c, zip));
                  },
                  Variant, Variant),
    KS_ZIP_STATIC("zipDirAsync",
                  "static zipDirAsync( sourcePathOrFileOrDir: string | DocumentFile, zipPathOrFile: string | "
                  "DocumentFile ): Promise<void>",
                  true, TRef<Tv8Promise>,
                  [](Tv8Context* c, const Variant& source, const Variant& zip) {
                    const bool listDirectory = IsDirectorySource(source);
                    return RunFileAsync(
                        c, nullptr,
                        [job = ZipDirOf(ScriptPathOf(c, source), ScriptPathOf(c, zip)), listDirectory] {
                          RunZipDir(job, listDirectory);
                          return S();
                        },
                        TAsyncResult::Nothing);
                  },
                  Variant, Variant),
    KS_ZIP_METHOD("deflate", "deflate( buffer: Uint8Array ): Uint8Array", TUint8Array,
                  [](Tv8Context*, Z* s, const Variant& buffer) {
                    s->CheckIdle();
                    return ToUint8Array(Deflate(BufferBytes(buffer, "File.deflate(buffer) buffer is of invalid type.")));
                  },
                  Variant),
    KS_ZIP_METHOD_ASYNC("deflateAsync", "deflateAsync( buffer: Uint8Array ): Promise<Uint8Array>",
                        [](Tv8Context* c, Z* s, const Variant& buffer) {
                          const S bytes = BufferBytes(buffer, "File.deflate(buffer) buffer is of invalid type.");
                          return RunFileAsync(c, s, [bytes] { return Deflate(bytes); }, TAsyncResult::Bytes);
                        },
                        Variant),
    KS_ZIP_METHOD("inflate", "inflate( buffer: Uint8Array ): Uint8Array", TUint8Array,
                  [](Tv8Context*, Z* s, const Variant& buffer) {
                    s->CheckIdle();
                    return ToUint8Array(Inflate(BufferBytes(buffer, "File.inflate(buffer) buffer is of invalid type.")));
                  },
                  Variant),
    KS_ZIP_METHOD_ASYNC("inflateAsync", "inflateAsync( buffer: Uint8Array ): Promise<Uint8Array>",
                        [](Tv8Context* c, Z* s, const Variant& buffer) {
                          const S bytes = BufferBytes(buffer, "File.inflate(buffer) buffer is of invalid type.");
                          return RunFileAsync(c, s, [bytes] { return Inflate(bytes); }, TAsyncResult::Bytes);
                        },
                        Variant),
    {"Zip", K::Property, "fileNames", "readonly fileNames: string[]", false,
     [](T* t, const R& r) {
       As<Z>(t)->Property<std::vector<S>>(
           r.Name,
           [](Tv8Context*, Z* s) {
             s->CheckIdle();
             return s->FileNames();
           },
           {}, r.Declaration);
     }},
};

#undef KS_ZIP_METHOD
#undef KS_ZIP_METHOD_ASYNC
#undef KS_ZIP_STATIC

}  // namespace

std::span<const TScriptMemberRow> ZipRows() { return kZipRows; }

}  // namespace kestrova
