// Client.DocumentFiles.Transfer.cpp - the file transfer of a document request: BeginFilesUpdate
// gathers the changed entries of a document's file tree into the items that travel with the add
// or edit, with contents compressed, encrypted and hashed as the entries and the class demand;
// EndFilesUpdate, after the request, hands the entries their new values.
//
// The values an entry takes ("LWT", "FHASH", "FSIZE", "SHASH", "FLAG") are kept with the transfer
// and written into the entry only by EndFilesUpdate: a failed request leaves every entry as it
// was, so that the next save sees the same changes and sends the same content again. Contents are
// read in pieces and hashed while they are written (the encryption pass) or in one read of the
// final file; the temporary files made for them go with the transfer, whatever the request did.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Client.DataRecord.h"
#include "Client.DocumentFiles.h"
#include "Client.Session.h"
#include "Common.Cache.h"
#include "Common.Consts.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Zip.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

//! The largest content a transfer item can describe: its "size" travels in 32 bits.
constexpr uint64_t kLargestContent = 0xFFFFFFFFull;
//! The hash of an entry whose class keeps no file integrity, and of a folder.
const std::string kNoHash(64, '0');

[[noreturn]] void Fail(const char* method, const std::string& message) {
  throw EClientError("TDocumentFiles", method, -1, esError, message);
}

//! A time as an item carries it: 0 for none.
TDateTime ItemTime(TDateTime value) { return value == NullDate ? 0 : value; }

//! A file written once from start to end, its bytes hashed on their way to the disk and written
//! in pieces of 1 MiB (the cipher hands them over 4 KiB at a time); Flush writes the rest.
class THashingWriter : public TStream {
public:
  THashingWriter(const std::string& path, TSHA256Digest& digest) : fFile(path, fmOpenWrite), fDigest(digest) {
    fPending.reserve(kPiece);
  }
  int64_t Read(void*, int64_t) override { throw EStreamError("The hashed content cannot be read back"); }
  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    fDigest.Update(buffer, static_cast<size_t>(count));
    fPending.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
    fPosition += count;
    if (fPending.size() >= kPiece) Flush();
    return count;
  }
  void Flush() {
    fFile.WriteBuffer(fPending.data(), static_cast<int64_t>(fPending.size()));
    fPending.clear();
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // Only the position may be asked: a write elsewhere would not be hashed in order.
    if (offset == 0 && origin != TSeekOrigin::soBeginning) return fPosition;
    if (origin == TSeekOrigin::soBeginning && offset == fPosition) return fPosition;
    throw EStreamError("The hashed content is written in order only");
  }
  int64_t GetSize() override { return fPosition; }

private:
  static constexpr size_t kPiece = size_t(1) << 20;
  TFileStream fFile;
  TSHA256Digest& fDigest;
  std::string fPending;
  int64_t fPosition = 0;
};

uint64_t SizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw EInOutError(Format("Cannot read the size of %s: %s", {Variant(path), Variant(std::strerror(errno))}));
  return static_cast<uint64_t>(st.st_size);
}

//! The content of a document file must fit the 32 bits its size travels in.
void CheckContentSize(const std::string& name, uint64_t size) {
  if (size > kLargestContent)
    Fail("BeginFilesUpdate",
         Format("The content of file %s is %s bytes long: a document file must be smaller than 4 GiB.",
                {Variant(name), Variant(std::to_string(size))}));
}

//! The bytes AES-256-CBC makes of size bytes (PKCS#7 padding: always one block more at most).
uint64_t EncryptedSize(uint64_t size) { return (size / 16 + 1) * 16; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The transfer of a document request

namespace {

//! What BeginFilesUpdate made: the items, and beside them the values each entry takes once the
//! request succeeded and the temporary content files, removed when the transfer goes.
class TDocumentFilesTransfer : public TFileTransfer {
public:
  //! The values of an entry after the content and signature steps.
  struct TPrepared {
    TRef<TRecord> Hold;
    TDocumentFile* File = nullptr;
    bool Content = false;  //!< the content step ran: "LWT", "FHASH" (and "FSIZE" for a file) are new
    TDateTime LastWriteTime = NullDate;
    std::string Hash;
    int64_t Size = 0;
    std::string SignedHash;
    TDocumentFileFlags Flags;
  };

  ~TDocumentFilesTransfer() override { RemoveTemporaryFiles(); }

  //! A fresh private file in the program's temporary folder, removed with the transfer.
  std::string NewTemporaryFile() {
    const std::string path = TemporaryFile(".~tmp");
    { TFileStream made(path, fmCreate | fmExclusivePrivate); }
    fTemporary.push_back(path);
    return path;
  }
  void RemoveTemporaryFiles() noexcept {
    for (const std::string& path : fTemporary) ::unlink(path.c_str());
    fTemporary.clear();
  }
  void Keep(TPrepared prepared) { fPrepared.push_back(std::move(prepared)); }
  const TPrepared* PreparedFor(const TDocumentFile* file) const {
    for (const TPrepared& prepared : fPrepared)
      if (prepared.File == file) return &prepared;
    return nullptr;
  }

private:
  std::vector<TPrepared> fPrepared;
  std::vector<std::string> fTemporary;
};

//! One entry of the tree as BeginFilesUpdate meets it, decided before anything is prepared.
struct TStep {
  TDocumentFile* File = nullptr;
  bool Delete = false;
  bool Insert = false;
  //! The working copy's last write time, the null date without one.
  TDateTime LocalTime = NullDate;
  bool Content = false;
  std::string Path;
  bool PathIsFolder = false;
  bool Compress = false;
  bool Encrypt = false;
};

//! The delete items of a list's deleted entries, a deleted folder followed by its own. A folder
//! that was never stored sends nothing for itself, only its stored children's deletions.
void PlanDeletes(TDocumentFiles& list, std::vector<TStep>& steps) {
  for (int32_t i = 0; i < list.DeletedCount(); ++i) {
    TDocumentFile* file = list.GetDeletedFile(i);
    if (!file) continue;
    if (!file->IsNewDeleted()) {
      TStep step;
      step.File = file;
      step.Delete = true;
      steps.push_back(step);
    }
    if (file->GetIsFolder() && file->HasFiles()) PlanDeletes(*file->Files(), steps);
  }
}

void Plan(TDocumentFiles& list, std::vector<TStep>& steps) {
  PlanDeletes(list, steps);
  for (int32_t i = 0; i < list.Count(); ++i) {
    TDocumentFile* file = list.GetFile(i);
    if (file->IsNew() || file->IsModified()) {
      TStep step;
      step.File = file;
      step.Insert = file->IsNew();
      const std::string path = file->Path();
      struct stat st {};
      const bool exists = ::lstat(path.c_str(), &st) == 0;
      if (exists) step.LocalTime = file->PathLastWriteTime();
      const bool newer =
          file->IsValueNull("LWT") || DateTimeToUnixMs(step.LocalTime) > DateTimeToUnixMs(file->LastWriteTime());
      step.Content = exists && (step.Insert || newer);
      if (step.Content && !file->GetIsFolder() && !file->IsLink()) {
        struct stat target {};
        if (::stat(path.c_str(), &target) != 0)
          throw EInOutError(Format("Cannot read %s: %s", {Variant(path), Variant(std::strerror(errno))}));
        step.Path = path;
        step.PathIsFolder = S_ISDIR(target.st_mode);
        TRef<IDataClass> dataClass = file->DocumentDataClass();
        step.Compress = file->GetIsCompressed() || step.PathIsFolder || (dataClass && dataClass->IsFilesCompressed());
        step.Encrypt = file->GetIsEncrypted() || (dataClass && dataClass->IsFilesEncrypted());
        // A file too large to describe is refused before anything is made; an archive's size is
        // known once it is written.
        if (!step.Compress) {
          const uint64_t size = static_cast<uint64_t>(target.st_size);
          CheckContentSize(file->GetName(), step.Encrypt ? EncryptedSize(size) : size);
        }
      }
      steps.push_back(step);
    }
    if (file->GetIsFolder() && file->HasFiles()) Plan(*file->Files(), steps);
  }
}

//! Adds the files below a working-copy folder to the archive by their paths relative to it. A
//! symbolic link (or anything but a file or a folder) is left out and named in skipped: a link
//! would put a file from anywhere on the machine into the document.
void ZipFolder(TZipFile& zip, const std::string& folder, const std::string& relative,
               std::vector<std::string>& skipped) {
  std::vector<std::string> names;
  ForEachDirectoryEntry(folder, [&](const TDirectoryEntry& entry) {
    // The document's folder (the copy of a file with an empty name) holds the retrievals' work.
    if (!(relative.empty() && entry.Name == TDocumentFile::kWorkFolder)) names.push_back(entry.Name);
    return true;
  });
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    const std::string member = relative.empty() ? name : relative + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ZipFolder(zip, path, member, skipped);
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      skipped.push_back(member);
      continue;
    }
    TFileStream in(path, fmOpenRead);
    // The file opened must be the one looked at, not a link put in its place meanwhile.
    struct stat opened {};
    if (::fstat(in.Handle(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      skipped.push_back(member);
      continue;
    }
    zip.Add(in, member);
  }
}

//! The content file of a step and the entry's values after the content step.
void PrepareContent(TDocumentFilesTransfer& transfer, const TStep& step, TDocumentFilesTransfer::TPrepared& prepared,
                    std::string& contentFile) {
  TDocumentFile& file = *step.File;
  TRef<IDataClass> dataClass = file.DocumentDataClass();
  const bool integrity = dataClass && dataClass->HasFileIntegrity();
  std::string hash;
  contentFile = step.Path;
  if (step.Compress) {
    prepared.Flags.Include(ffCompressed);
    const std::string archive = transfer.NewTemporaryFile();
    std::vector<std::string> skipped;
    {
      TZipFile zip;
      zip.Open(archive, TZipMode::zmWrite);
      if (step.PathIsFolder) {
        ZipFolder(zip, step.Path, {}, skipped);
        zip.SetComment(TDocumentFile::kFolderArchiveComment);
      } else {
        TFileStream in(step.Path, fmOpenRead);
        zip.Add(in, TDocumentFile::PathFileName(step.Path));
      }
      zip.Close();
    }
    if (!skipped.empty())
      if (auto* session = dynamic_cast<TSession*>(file.GetSession())) {
        std::string names;
        for (const std::string& name : skipped) names += (names.empty() ? "" : ", ") + name;
        session->Error(1, "The archive of " + file.GetName() + " leaves out what is no file or folder: " + names);
      }
    CheckContentSize(file.GetName(), step.Encrypt ? EncryptedSize(SizeOf(archive)) : SizeOf(archive));
    contentFile = archive;
  }
  if (step.Encrypt) {
    prepared.Flags.Include(ffEncrypted);
    const std::string sealed = transfer.NewTemporaryFile();
    TSHA256Digest digest;
    {
      TFileStream in(contentFile, fmOpenRead);
      THashingWriter out(sealed, digest);
      Encrypt(in, FileEncryptKey(), FileEncryptIV(), out);
      out.Flush();
    }
    // The cipher pass saw every byte: its digest is the content's.
    hash = digest.Text();
    contentFile = sealed;
  } else if (integrity) {
    // An archive's first header is written again once its member is in, so its bytes are hashed
    // in one read of the closed file, as a plain working copy's are.
    hash = FileHashString(contentFile);
  }
  const uint64_t size = SizeOf(contentFile);
  CheckContentSize(file.GetName(), size);
  prepared.Size = static_cast<int64_t>(size);
  prepared.LastWriteTime = step.LocalTime;
  prepared.Hash = integrity ? hash : kNoHash;
}

}  // namespace

TRef<IFileTransfer> TDocumentFiles::BeginFilesUpdate() {
  TRef<TDocumentFilesTransfer> transfer = MakeRef<TDocumentFilesTransfer>();
  BeginFilesUpdate(TRef<IFileTransfer>(transfer.get()));
  return TRef<IFileTransfer>(transfer.get());
}

void TDocumentFiles::BeginFilesUpdate(const TRef<IFileTransfer>& given) {
  auto* transfer = dynamic_cast<TDocumentFilesTransfer*>(given.get());
  if (!transfer) Fail("BeginFilesUpdate", "The files can be added only to a transfer that BeginFilesUpdate made");
  TRef<TDocumentFiles> self(this);
  std::vector<TStep> steps;
  Plan(*this, steps);
  for (const TStep& step : steps) {
    TDocumentFile& file = *step.File;
    if (step.Delete) {
      transfer->AddFile(file.GetID(), {}, {}, {}, 0, 0, file.ArchiveID(), 0, file.VersionBuild(), "delete", {}, {}, {},
                        {});
      continue;
    }
    TDocumentFilesTransfer::TPrepared prepared;
    prepared.Hold = TRef<TRecord>(&file);
    prepared.File = &file;
    prepared.LastWriteTime = file.LastWriteTime();
    prepared.Hash = file.Hash();
    prepared.Size = file.GetSize();
    prepared.SignedHash = file.LastSignedHash();
    prepared.Flags = file.GetFlags();
    std::string contentFile;
    if (step.Content && file.GetIsFolder()) {
      prepared.Content = true;
      prepared.LastWriteTime = step.LocalTime;
      prepared.Hash = kNoHash;
    } else if (step.Content && !file.IsLink()) {
      prepared.Content = true;
      PrepareContent(*transfer, step, prepared, contentFile);
    }
    // A file stays signed only while its time is the one its signing produced.
    if (DateTimeToUnixMs(file.SignTime()) != DateTimeToUnixMs(prepared.LastWriteTime)) prepared.Flags.Exclude(ffSigned);
    else prepared.SignedHash = prepared.Hash;
    TDocumentFileFlags sent = prepared.Flags;
    sent.Exclude(ffNonRetrievable);
    transfer->AddFile(file.GetID(), file.GetName(), prepared.Hash, prepared.SignedHash,
                      ItemTime(prepared.LastWriteTime), ItemTime(file.SignTime()), file.ArchiveID(),
                      static_cast<uint32_t>(prepared.Size), file.VersionBuild() + 1, step.Insert ? "insert" : "update",
                      contentFile, sent, file.LinkClassName(), file.LinkID());
    transfer->Keep(std::move(prepared));
  }
}

void TDocumentFiles::EndFilesUpdate(const TRef<IFileTransfer>& given) {
  TRef<TDocumentFiles> self(this);
  for (int32_t i = DeletedCount() - 1; i >= 0; --i) {
    TDocumentFile* file = GetDeletedFile(i);
    if (!file || !file->Document()) continue;
    std::string path;
    try {
      path = file->Path();
    } catch (const EClientError&) {
      continue;  // a name that leaves the document never had a copy
    }
    try {
      TDocumentFile::PathDelete(path);
    } catch (const std::exception&) {
    }
    struct stat st {};
    // What cannot go now the cache cleaner removes later.
    if (::lstat(path.c_str(), &st) == 0) Cache().AddWatch(path, true);
  }
  ClearDeleted();
  if (!given) return;
  auto* transfer = dynamic_cast<TDocumentFilesTransfer*>(given.get());
  for (int32_t i = 0; i < Count(); ++i) {
    TDocumentFile* file = GetFile(i);
    TRef<TRecord> hold(file);
    if (const TDocumentFilesTransfer::TPrepared* prepared = transfer ? transfer->PreparedFor(file) : nullptr) {
      if (prepared->Content) {
        file->InternalSetValueByIndex(file->IndexOfField("LWT"), Variant::FromDate(prepared->LastWriteTime), false);
        file->InternalSetValueByIndex(file->IndexOfField("FHASH"), Variant(prepared->Hash), false);
        if (!file->GetIsFolder() && prepared->Size != file->GetSize())
          file->InternalSetValueByIndex(file->IndexOfField("FSIZE"), Variant(prepared->Size), true);
      }
      if (prepared->SignedHash != file->LastSignedHash())
        file->InternalSetValueByIndex(file->IndexOfField("SHASH"), Variant(prepared->SignedHash), true);
      if (prepared->Flags.ToBits() != file->GetFlags().ToBits()) file->SetFlags(prepared->Flags);
    }
    if (TFileTransferItem* item = given->GetByFileID(file->GetID()); item && !item->fArchiveID.empty()) {
      file->InternalSetValueByIndex(file->IndexOfField("ARCHID"), Variant(item->fArchiveID), false);
      file->InternalSetValueByIndex(file->IndexOfField("BUILD"), Variant(item->fBuild), false);
      file->ReleaseVersions();
    }
    if (!file->IsValueNull("LWT")) {
      try {
        file->PathCreationTime(file->LastWriteTime());
        file->PathLastWriteTime(file->LastWriteTime());
      } catch (const EClientError&) {
        // A name that leaves the document has no copy to stamp.
      }
    }
    if (file->GetStatus() != usUnmodified) file->Save();
    if (file->GetIsFolder() && file->HasFiles()) file->Files()->EndFilesUpdate(given);
  }
  // The contents travelled: their temporary files need not wait for the transfer to go.
  if (transfer && !GetParent()) transfer->RemoveTemporaryFiles();
}

}  // namespace kestrova
