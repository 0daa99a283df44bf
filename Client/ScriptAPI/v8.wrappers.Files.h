// v8.wrappers.Files.h - the native side of the script classes of the local file system: "__path"
// (static path arithmetic, listings, modes, times and the standard directories), "__file" (whole
// files and an open file with a position) and "Zip" (archives and single compressed buffers).
// Every path a member touches is asked of the process's file-system policy first.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Client.Export.h"
#include "Common.Rtl.Variant.h"
#include "v8.Binding.h"

namespace kestrova {

class TFileStream;
class TZipFile;

//! Bytes that cross to scripts as a Uint8Array (a plain TBytes crosses as an ArrayBuffer).
template <class E>
struct TTypedArrayAllocator : std::allocator<E> {
  template <class U>
  struct rebind {
    using other = TTypedArrayAllocator<U>;
  };
  TTypedArrayAllocator() = default;
  template <class U>
  TTypedArrayAllocator(const TTypedArrayAllocator<U>&) noexcept {}
};
using TUint8Array = std::vector<uint8_t, TTypedArrayAllocator<uint8_t>>;

//! The message of a second operation on a file or archive while one of its asynchronous calls runs.
inline constexpr const char* kObjectBusy = "The object is busy with an asynchronous operation";

//! What a file or archive object shares: at most one asynchronous call at a time, and no other
//! member while it runs (the call takes no lock).
class KS_CLIENT_API TBusyObject : public Tv8Object {
public:
  //! Raises kObjectBusy while an asynchronous call runs.
  void CheckIdle() const;
  //! Marks the start of an asynchronous call (raises kObjectBusy when one runs).
  void BeginAsync();
  //! Marks its end.
  void EndAsync() noexcept { fBusy.store(false, std::memory_order_release); }

private:
  std::atomic<bool> fBusy{false};
};

//! The native side of "__path": static members only, never instantiated.
class KS_CLIENT_API TPathJS : public Tv8Object {};

//! The open options of a file ("FileOptions").
struct KS_CLIENT_API TFileOptions {
  std::string Flags;  //!< in lower case
  int64_t Position = 0;
  bool Overwrite = false;
  std::string Encoding;
  bool ShareExclusive = false, ShareRead = true, ShareWrite = false, ShareAll = false;
  //! The options of a script object (read on the script thread): defaults for none, else every
  //! member it lacks false, empty or 0.
  static TFileOptions From(const TRef<Tv8JsObject>& options);
};

//! The native side of "__file": one open file with a position and a text encoding.
class KS_CLIENT_API TFileJS : public TBusyObject {
public:
  //! Opens path (already resolved) with the options and writes data when it holds any; a failure
  //! leaves nothing open.
  TFileJS(const std::string& path, const TFileOptions& options, const Variant& data);
  ~TFileJS() override;

  //! Bytes from position (0 or less: the current one) for length (0 or less: all).
  std::string Read(int64_t position, int64_t length);
  //! The bytes decoded with the file's encoding.
  std::string Decode(const std::string& bytes) const;
  //! One line from position, without its break; "" at the end.
  std::string ReadLine(int64_t position);
  //! Writes text (in the file's encoding) or bytes at position, length of them (0 or less: all).
  void Write(const Variant& data, int64_t position, int64_t length);
  //! Writes the data as UTF-8 text and a line feed.
  void WriteLine(const Variant& data, int64_t position);
  void Close() noexcept;
  //! The path opened, "" after close.
  std::string Path() const;
  //! The file's size, -1 after close.
  int64_t Size() const;

private:
  TFileStream& Open() const;

  std::unique_ptr<TFileStream> fFileStream;
  std::string fPath;      //!< as opened, after resolution
  std::string fEncoding;  //!< "" for UTF-8
  int64_t fPosition = 0;  //!< where the next read or write begins
  bool fLocked = false;   //!< holds the whole-file lock of shareExclusive
};

//! The native side of "Zip": an archive path, a password and the archive while it is open.
class KS_CLIENT_API TZipJS : public TBusyObject {
public:
  TZipJS(std::string path, std::string password);
  ~TZipJS() override;

  //! Opens anew: for reading, or for reading and writing.
  void Open(bool write);
  //! Writes the archive's directory and frees it.
  void Close();
  //! Adds one entry from bytes, a document file or a file path.
  void Add(const std::string& fileName, const Variant& source);
  //! Extracts one entry, a folder of entries or all ("*").
  void Extract(const std::string& fileName, const Variant& target);
  //! The entries' names, opening for reading when closed.
  std::vector<std::string> FileNames();

  const std::string& ZipPath() const { return fPath; }

private:
  TZipFile& Opened();

  std::unique_ptr<TZipFile> fZipFile;
  std::string fPath;
  std::string fPassword;
};

//! The whole archive extracted into a directory (static extractAll).
KS_CLIENT_API void ZipExtractAll(const Variant& zip, const Variant& target);
//! A directory or a document file packed into a new archive (static zipDir).
KS_CLIENT_API void ZipDirectory(const Variant& source, const Variant& zip);
//! The bytes of a Uint8Array or a text; raises the message otherwise.
KS_CLIENT_API std::string BufferBytes(const Variant& buffer, const char* invalid);
//! Bytes as a script value: a Uint8Array, or undefined (a null handle) when empty.
KS_CLIENT_API TRef<Tv8JsObject> BytesOrUndefined(Tv8Context* context, const std::string& bytes);
//! Bytes as a Uint8Array.
KS_CLIENT_API TUint8Array ToUint8Array(const std::string& bytes);
//! The path a member resolves against the calling script: rooted as it is, else joined to the
//! script's directory.
KS_CLIENT_API std::string ScriptRelativePath(Tv8Context* context, const std::string& path);

//! The user's home directory: $HOME, else the password database's; empty without either.
std::string HomeDirectory();
//! The user's standard directory of that XDG name ("PICTURES" ...): the value of XDG_<name>_DIR
//! in user-dirs.dirs of $XDG_CONFIG_HOME, else of ~/.config, its quotes removed and $HOME put in;
//! empty without the file or the key.
std::string UserDirectory(const std::string& key);

struct TScriptMemberRow;
//! The member rows of "__path" (v8.wrappers.Paths.cpp), "__file" (v8.wrappers.Files.cpp) and "Zip"
//! (v8.wrappers.Zip.cpp), which the family of the operating system binds in its block.
KS_CLIENT_API std::span<const TScriptMemberRow> PathRows();
KS_CLIENT_API std::span<const TScriptMemberRow> FileRows();
KS_CLIENT_API std::span<const TScriptMemberRow> ZipRows();

//! How an asynchronous member's result crosses to the script.
enum class TAsyncResult { Nothing, Bytes, BytesOrUndefined, Text, Integer };
//! Runs work on a pool task for an asynchronous member (of object, which is busy until the work
//! ends and stays alive until the promise settles; none for a static member); the promise
//! settles on the main thread with the work's result as kind says, or with its failure. The
//! caller resolves paths and reads options on the script thread before: work must not touch the
//! context. finish, when given, runs on the main thread after a success, before the promise is
//! resolved (what the work leaves for the script thread: document-file lists).
KS_CLIENT_API TRef<Tv8Promise> RunFileAsync(Tv8Context* context, TBusyObject* object,
                                            std::function<std::string()> work, TAsyncResult kind,
                                            std::function<void()> finish = {});

}  // namespace kestrova
