// Client.DocumentFile.Sign.cpp - a document file's hand-over to the session's signers and
// converters (a file of Client.DocumentFile, apart so that the file module itself needs none of the
// application modules).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Client.Converter.h"
#include "Client.DocumentFile.h"
#include "Client.Resources.h"
#include "Client.Session.h"
#include "Client.Signer.h"
#include "Common.Exception.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Text.h"

namespace kestrova {

// Sign uses the result unchecked, so this relies on Fail raising when there is no session, no
// signer list or no signer for the extension.
TSigner* TDocumentFile::GetSigner() {
  TSession* session = ClientSession();
  TRef<TSigners> signers = session ? session->GetSigners() : TRef<TSigners>();
  TSigner* signer = signers ? signers->GetByFileType(GetExt()) : nullptr;
  if (!signer) Fail("Sign", Format("Signing module %s does not exist in the system", {Variant(GetExt())}));
  return signer;
}

// Makes the same lookup as GetSigner but answers false where that one raises. It does not ask
// IsDocumentCheckedOutByMe itself, so Sign may still refuse.
bool TDocumentFile::CanSign() {
  if (ReadOnly() || IsLink()) return false;
  TSession* session = ClientSession();
  TRef<TSigners> signers = session ? session->GetSigners() : TRef<TSigners>();
  return signers && signers->GetByFileType(GetExt());
}

namespace {

//! Calls an error callback with a report of the text (kind 2).
void ReportFailure(const TErrorCallback& onError, const std::string& text) {
  if (!onError) return;
  // The record only borrows this buffer, which ends with the function; a callback that wants the
  // text later has to copy it.
  std::u16string message = Utf8ToUtf16(text);
  TErrorData record;
  record._kind = 2;
  record._error = message.data();
  onError(record);
}

}  // namespace

void TDocumentFile::Sign(TCertificate* certificate, TSuccessCallback<> onSuccess, TErrorCallback onError) {
  if (IsLink()) Fail("Sign", "Cannot sign link to a file!");
  if (!IsDocumentNew() && !IsDocumentCheckedOutByMe()) Fail("Sign", "Check out the document before signing!");
  // The signer is looked up before Retrieve, so a file type without one fails before the copy is
  // fetched. The TRef holds the signer for the length of the call.
  TRef<TSigner> signer(GetSigner());
  Retrieve();
  const std::string path = Path();
  // The signer writes to a private folder below the same root, so that a signer that fails half-way
  // leaves the copy as it was and a successful one's output takes its place in one rename.
  const std::string workDir = WithDelimiter(WorkRoot()) + kWorkFolder;
  if (!EnsurePrivateDir(workDir)) Fail("Sign", "Cannot make the private folder " + workDir);
  // The process id and a fresh GUID give every signing its own folder, so two signings of one file
  // cannot overwrite each other's output.
  const std::string folder = workDir + "/" + std::to_string(::getpid()) + "-" + NewGuid() + ".sign";
  if (::mkdir(folder.c_str(), 0700) != 0)
    throw EInOutError(Format("Cannot create %s: %s", {Variant(folder), Variant(std::strerror(errno))}));
  // The output keeps the input's file name, and with it the extension.
  const std::string output = folder + "/" + PathFileName(path);
  // Captured by done, which may run after Sign has returned; the reference keeps this object alive
  // until then.
  TRef<TDocumentFile> self(this);
  auto done = [self, path, output, folder, onSuccess, onError]() {
    std::string failure;
    try {
      struct stat st {};
      // Without an output the signer is taken to have signed its input in place.
      if (::lstat(output.c_str(), &st) == 0) {
        // Because lstat does not follow links, a link left as the output is refused here instead
        // of being moved over the document.
        if (!S_ISREG(st.st_mode)) throw EInOutError("The signer's output " + output + " is no file");
        if (::rename(output.c_str(), path.c_str()) != 0)
          throw EInOutError(Format("Cannot put %s in place: %s", {Variant(path), Variant(std::strerror(errno))}));
      }
      // A renamed file brings along the mode it was created with, so the mode is set after the
      // rename. SDAT likewise has to follow it, to take the time of the signed file.
      self->SetCopyMode(path, false);
      self->AddFlag(ffSigned);
      self->InternalSetValueByIndex(self->IndexOfField("SDAT"), Variant::FromDate(self->PathLastWriteTime()), true);
      self->SetModified(true);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // The folder goes before either callback runs, and a failure to delete it does not change the
    // outcome of the signing.
    try {
      PathDelete(folder);
    } catch (...) {
    }
    if (!failure.empty()) return ReportFailure(onError, failure);
    if (onSuccess) onSuccess();
  };
  auto failed = [folder, onError](TErrorData& record) {
    try {
      PathDelete(folder);
    } catch (...) {
    }
    if (onError) onError(record);
  };
  // An exception out of the call itself reaches the caller and not onError; the folder is removed
  // here because the callbacks may never run.
  try {
    signer->Sign(path, output, certificate, done, failed);
  } catch (...) {
    PathDelete(folder);
    throw;
  }
}

std::vector<TConverter*> TDocumentFile::GetConvereters() {
  TSession* session = ClientSession();
  TRef<TConverters> converters = session ? session->GetConverters() : TRef<TConverters>();
  // Without a session or a converter list the result is empty, and the loops in CanConvert and
  // Convert simply do not run.
  return converters ? converters->GetByInFormat(GetExt()) : std::vector<TConverter*>();
}

// Asking can load a converter's module, as OutFormats reads formats not yet known. The file's own
// format counts only if a converter lists it, although Convert serves it by copying.
bool TDocumentFile::CanConvert(const std::string& format) {
  for (TConverter* converter : GetConvereters())
    for (const TConverter::TFormat& offered : converter->OutFormats())
      if (SameFileType(offered.Format, format)) return true;
  return false;
}

void TDocumentFile::Convert(const std::string& format, const std::string& targetPath, TSuccessCallback<> onSuccess,
                            TErrorCallback onError) {
  // No converter is needed for the file's own format: the file is copied, or left alone when the
  // target is its own path, and onSuccess runs before Convert returns.
  if (SameFileType(format, GetExt())) {
    const std::string path = Path();
    if (targetPath != path) {
      Retrieve();
      PathCopy(path, targetPath);
    }
    if (onSuccess) onSuccess();
    return;
  }
  for (TConverter* converter : GetConvereters())
    for (const TConverter::TFormat& offered : converter->OutFormats()) {
      if (!SameFileType(offered.Format, format)) continue;
      TRef<TConverter> keep(converter);
      Retrieve();
      keep->Convert(Path(), targetPath, BareFileType(format), std::move(onSuccess), std::move(onError));
      // The first match in list order wins. The loops must end here, since both callbacks have
      // been moved away.
      return;
    }
  throw Exception(Format(resConverterNotFound, {Variant(BareFileType(GetExt())), Variant(BareFileType(format))}));
}

}  // namespace kestrova
