// Client.FileView.h - module Client.FileView: TFileView, the record of the system class
// "SYS$VIEWER" that names the native viewer library for a file type and loads it, and
// TFileViewers, the session's list of them, looked up by file type.
//
// A viewer library is loaded only from the program's "viewers" folder, by the plain file name its
// record's "LIB" holds, through its full path (never the loader's search path); the record's own
// document files are never loaded as code, for anyone who may edit a viewer record would otherwise
// run native code in every client. The library exports the C function "CreateViewer"
// (TCreateViewerEntry); the stub libraries of the client's tests are its reference. The library
// stays loaded while its record lives. Everything runs on the main thread and takes no lock.
#pragma once

#include <cstdint>
#include <string>

#include "Client.DataRecords.h"
#include "Client.Export.h"

namespace kestrova {

//! The entry "CreateViewer" of a viewer library: the caller clears the result slot and passes it
//! first, then the file type as zero-terminated UTF-16 text and the parent window's handle; the
//! library writes a counted reference to the new viewer into the slot (or leaves it nil).
extern "C" {
using TCreateViewerEntry = void (*)(IInterface** result, const char16_t* fileType, uint64_t parent);
}

//! A viewer record.
class KS_CLIENT_API TFileView : public TDataRecord {
public:
  //! A record of the viewer class owned by records; no library loaded.
  TFileView(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records);
  //! Forgets the entry and releases the library, when one is loaded.
  ~TFileView() override;

  //! A new viewer record of the same class in the same list.
  TRef<TRecord> CreateRecord() override;

  //! "TYP": the file type, written like an extension; "*" marks the viewer of any type.
  std::string GetFileType();
  void SetFileType(const std::string& fileType);
  //! "LIB": the library's plain file name in the viewers folder.
  std::string GetLibrary_();
  void SetLibrary_(const std::string& library);
  //! "FILELIMIT" as an integer (0 when empty): the size up to which a file loads automatically.
  int32_t GetSizeLimitForAutoLoad();
  void SetSizeLimitForAutoLoad(int32_t limit);

  //! Loads the library and resolves its entry unless Loaded. A "LIB" that is no plain file name,
  //! or names neither "<name>.so" nor "<name>.x64.so" (the extension of "LIB" changed) in the
  //! viewers folder, raises EClientError "Viewer library %s.so or %s.x64.so) does not exists!";
  //! a library without the entry is released again and raises EOSError with the loader's text.
  //! After a failure the record holds no library, so the next call tries again.
  void LoadViewer();
  //! The library is loaded and its entry resolved.
  bool Loaded() const noexcept { return fLibraryHandle != nullptr && fCreateViewer != nullptr; }
  //! The entry is resolved.
  bool IsValid() const noexcept { return fCreateViewer != nullptr; }
  //! LoadViewer, then the viewer the library makes for the record's "TYP" and the parent handle,
  //! handed on as the library gave it; nil when it gave none.
  TRef<IInterface> CreateViewer(uint64_t parent);

  //! The viewers folder of the program ("<program folder>viewers/").
  static std::string ViewersDir();

private:
  void UnloadViewer() noexcept;

  void* fLibraryHandle = nullptr;
  TCreateViewerEntry fCreateViewer = nullptr;
};

//! The viewers of a session: the records of "SYS$VIEWER", every field sent on each edit.
class KS_CLIENT_API TFileViewers : public TDataRecords {
public:
  //! The list of the session's class "SYS$VIEWER"; a session whose classes hold none fails the
  //! data-record list's assertion.
  explicit TFileViewers(TSessionBase* session);
  ~TFileViewers() override;

  TRef<TRecords> CreateRecords() override;
  TRef<TRecord> CreateRecord() override;

  //! The viewer at the index; nil outside the list.
  TFileView* GetViewer(int32_t index) const { return Get<TFileView>(index); }
  //! The first viewer whose "TYP" is the file type (leading "." left out on both sides, letter
  //! case ignored); failing that, for a type that is not empty, the first whose "TYP" is "*"; nil
  //! otherwise.
  TFileView* GetByFileType(const std::string& fileType) const;
};

//! A name the loader takes as one file of a given folder: no separator of either kind, no NUL,
//! not "." or "..", not empty. Native libraries are loaded by such names only, by their full path,
//! so that no name sends the loader through its search path or out of the folder.
KS_CLIENT_API bool IsPlainFileName(const std::string& name);
//! The text with each NUL shown as "\0", so that a message naming it is one whole text.
KS_CLIENT_API std::string Printable(const std::string& text);

}  // namespace kestrova
