// v8.wrappers.Files.cpp - the script class "__file": whole-file statics (move, copy, delete, read,
// write), an open file with a position, flags, share modes and a text encoding (iconv), the
// asynchronous twins and the "busy" rule they share with "Zip". A relative path is taken from the
// calling script's folder, and every path is asked of the process's file-system policy before it
// is touched.
#include <fcntl.h>
#include <iconv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "Common.Exception.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Variants.h"
#include "v8.Errors.h"
#include "v8.wrappers.FileSystemPolicy.h"
#include "v8.wrappers.Files.h"
#include "v8.wrappers.table.h"

namespace kestrova {

namespace {

// Raised by Open(), which every read and write of an open file goes through once Close() has
// dropped the stream.
constexpr const char* kFileClosed = "The file is closed";
// DataBytes raises this for the constructor as well as for write, so a script can see it from
// "new", the static write and the method alike.
constexpr const char* kInvalidData = "File.write(data, pos, length) data is of invalid type.";

// The characters pass through unsigned char because std::tolower is undefined for negative values,
// which the bytes of non-ASCII UTF-8 text have where char is signed.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A plain substring test: "w" is also found in "w+" and "wx+". Callers that tell such flags apart
// must therefore test the longer form first.
bool Has(const std::string& flags, const char* part) { return flags.find(part) != std::string::npos; }

//! The iconv name of an encoding, "" for UTF-8 and for a name iconv does not know.
std::string KnownEncoding(const std::string& name) {
  const std::string lower = Lower(name);
  // The test for UTF-8 ignores case, but iconv is given the name as the script wrote it. The empty
  // result is what DataBytes and Decode take to mean "no conversion".
  if (lower.empty() || lower == "utf-8" || lower == "utf8") return {};
  // Opening a converter is the way to ask iconv whether it knows a name; the handle serves no
  // other purpose and is closed at once.
  const iconv_t probe = ::iconv_open("UTF-8", name.c_str());
  if (probe == reinterpret_cast<iconv_t>(-1)) return {};
  ::iconv_close(probe);
  return name;
}

//! Text converted between two character sets; a sequence that does not convert is skipped.
std::string Convert(const std::string& text, const std::string& to, const std::string& from) {
  // With "//TRANSLIT" a character the target set lacks is replaced by a similar one where iconv
  // has one, instead of failing the conversion.
  const iconv_t cd = ::iconv_open((to + "//TRANSLIT").c_str(), from.c_str());
  // Without a converter the text comes back unchanged, so the caller gets the original bytes and
  // no error.
  if (cd == reinterpret_cast<iconv_t>(-1)) return text;
  std::string out;
  char buffer[4096];
  // iconv wants a non-const pointer but only moves it along and does not change the text, hence
  // the cast.
  char* in = const_cast<char*>(text.data());
  size_t left = text.size();
  // Each call converts as much as fits into the buffer and moves in and left forward. E2BIG only
  // means that the buffer is full: its content is kept and the next round goes on with an empty
  // one. Any other failure stops at a sequence that cannot be converted.
  while (left > 0) {
    char* at = buffer;
    size_t room = sizeof buffer;
    const size_t done = ::iconv(cd, &in, &left, &at, &room);
    out.append(buffer, static_cast<size_t>(at - buffer));
    if (done == static_cast<size_t>(-1) && errno != E2BIG) {
      // An invalid or incomplete sequence: skip one byte and go on.
      ++in;
      --left;
    }
  }
  // A call without input writes whatever closing bytes a stateful encoding needs to return to its
  // initial state. Without it such text could end in a shifted state.
  char* at = buffer;
  size_t room = sizeof buffer;
  ::iconv(cd, nullptr, nullptr, &at, &room);
  out.append(buffer, static_cast<size_t>(at - buffer));
  ::iconv_close(cd);
  return out;
}

//! The bytes of script data: text in the encoding, a byte array as it is; else kInvalidData.
std::string DataBytes(const Variant& data, const std::string& encoding) {
  // Script strings are held as UTF-8, so an empty encoding passes their bytes through untouched.
  if (data.IsString()) return encoding.empty() ? data.RawString() : Convert(data.RawString(), encoding, "UTF-8");
  // A byte array is never converted, whatever the encoding of the file: the encoding concerns text
  // only.
  if (data.IsArray() && data.ArrayElementType() == varByte) return data.ArrayBytes();
  throw Tv8Exception(v8ErrorRefused, kInvalidData);
}

// Reads errno, so it must be called before anything else can change it. Where the failure is a
// check of our own and no system call, the caller sets errno first, as MoveFile and CopyFile do
// with ENOENT.
std::string SystemError(const std::string& what, const std::string& path) {
  return what + " \"" + path + "\". " + std::strerror(errno);
}

//! Creates the folders above a path that is to be written.
void CreateFoldersOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has no folder part and nothing to create.
  if (parent.empty()) return;
  std::error_code ec;
  // Folders that already exist are no error here; ec is set only when one cannot be made, for
  // instance because a file stands in the way.
  std::filesystem::create_directories(parent, ec);
  if (ec) throw EInOutError("Cannot create the folder \"" + parent.string() + "\". " + ec.message());
}

//! Copies the whole file from to a new file to (created exclusively, 0666 less the umask).
void CopyFileContent(const std::string& from, const std::string& to) {
  // The source is opened before the target is created, so a source that cannot be opened leaves no
  // empty target behind.
  TFileStream source(from, fmOpenRead);
  // O_EXCL makes an existing target an error, which keeps copy and move from overwriting. It also
  // means that the unlink in the handler below can only meet a file this call created. For that
  // reason the open stands outside the try block.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw EInOutError(SystemError("Cannot create the file", to));
  char buffer[65536];
  try {
    for (;;) {
      const int64_t got = source.Read(buffer, sizeof buffer);
      if (got <= 0) break;
      // write may take fewer bytes than offered. If 65536 were read and 40000 are taken, done
      // becomes 40000 and the next call offers the remaining 25536 from there.
      for (int64_t done = 0; done < got;) {
        const ssize_t put = ::write(fd, buffer + done, static_cast<size_t>(got - done));
        if (put < 0) {
          // A signal interrupted the call before anything was written, so the same piece is
          // offered again.
          if (errno == EINTR) continue;
          throw EInOutError(SystemError("Cannot write the file", to));
        }
        done += put;
      }
    }
  } catch (...) {
    ::close(fd);
    ::unlink(to.c_str());
    // The half-written target is gone by now; the caller gets the original error.
    throw;
  }
  // Some file systems report a failed write only at close. MoveFile depends on this check, since
  // it deletes the source once this function has returned.
  if (::close(fd) != 0) throw EInOutError(SystemError("Cannot write the file", to));
}

void MoveFile(const std::string& from, const std::string& to) {
  // The source needs write access too, because a move removes it from its place. The resolved
  // paths go to the system calls, while the error texts name the paths as they were passed in.
  const std::string source = FileSystemPolicy().CheckWrite(from);
  const std::string target = FileSystemPolicy().CheckWrite(to);
  if (!FileOrLinkExists(source)) {
    // No system call has failed at this point, so errno is set by hand for SystemError to
    // describe.
    errno = ENOENT;
    throw EInOutError(SystemError("Cannot move the file", from));
  }
  // No overwriting: the rename refuses an existing target itself, so nothing races the check.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
  // EXDEV means that the two paths lie on different file systems, where a rename is impossible.
  // Only then is the file copied and the source deleted; any other error is final.
  if (errno != EXDEV) throw EInOutError(SystemError("Cannot move the file", from) + " (to \"" + to + "\")");
  // The copy creates its target exclusively, so this way round keeps the no-overwriting rule as
  // well. If it throws, the source has not been touched.
  CopyFileContent(source, target);
  if (::unlink(source.c_str()) != 0) throw EInOutError(SystemError("Cannot delete the file", from));
}

void CopyFile(const std::string& from, const std::string& to) {
  // Reading is all a copy does to its source, so unlike a move it also works from an entry that
  // grants no writing.
  const std::string source = FileSystemPolicy().CheckRead(from);
  const std::string target = FileSystemPolicy().CheckWrite(to);
  // Whatever is not a regular file is reported as missing, a folder included.
  if (!RegularFileExists(source)) {
    errno = ENOENT;
    throw EInOutError(SystemError("Cannot copy the file", from));
  }
  // An existing target makes this fail, since the copy creates the target exclusively.
  CopyFileContent(source, target);
}

void DeleteFile(const std::string& path) {
  const std::string target = FileSystemPolicy().CheckWrite(path);
  // unlink does not remove folders, so a path to one ends in the error.
  if (::unlink(target.c_str()) != 0) throw EInOutError(SystemError("Cannot delete the file", path));
}

//! The static read and write open with the options and close again.
std::string ReadWhole(const std::string& path, const TFileOptions& options) {
  // The file lives only as long as this reference; the destructor closes it when the function
  // returns or throws.
  const TRef<TFileJS> file(New<TFileJS>(path, options, Variant()));
  // Both zeros are defaults: go on from the current position and read all that is left. With the
  // option position at 10, a file of 25 bytes gives its last 15.
  return file->Read(0, 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The busy rule

void TBusyObject::CheckIdle() const {
  // The synchronous methods of an open file call this first, so that they do not move the position
  // or use the stream while a task is working with them.
  if (fBusy.load(std::memory_order_acquire)) throw Tv8Exception(v8ErrorRefused, kObjectBusy);
}

// Test and set are one atomic step: of two attempts to start a task on the same object only one
// finds it idle, and the other raises.
void TBusyObject::BeginAsync() {
  bool idle = false;
  if (!fBusy.compare_exchange_strong(idle, true, std::memory_order_acq_rel))
    throw Tv8Exception(v8ErrorRefused, kObjectBusy);
}

// Runs work as a task and settles a promise with its text, turned into the script value that kind
// names. object is the open file to keep busy meanwhile, or null for the statics, which have none.
// finish, if given, runs after a successful task, once the object is idle again and before the
// promise resolves.
TRef<Tv8Promise> RunFileAsync(Tv8Context* context, TBusyObject* object, std::function<std::string()> work,
                              TAsyncResult kind, std::function<void()> finish) {
  // Every copy of settle holds this reference, which keeps the object alive while the task uses
  // the raw pointer its work captured. It is taken before BeginAsync, which throws when the object
  // is busy: such a call raises at once and makes no promise.
  const TRef<TBusyObject> held(object);
  if (object) object->BeginAsync();
  const TRef<Tv8PromiseResolver> resolver = Tv8PromiseResolver::New(context);
  const TRef<Tv8Promise> promise = resolver->GetPromise();
  // The resolver and the object outlive the script's references until the promise settles.
  resolver->MakeStrong();
  // Shared by the two callbacks: the task writes the text here, and the completion reads it after
  // the task has ended.
  auto result = std::make_shared<std::string>();
  // Both outcomes and a failed start go through this one function, so the busy mark and the strong
  // reference are released on each of these ways out.
  const auto settle = [held, resolver] {
    if (held) held->EndAsync();
    resolver->MakeWeak();
  };
  try {
    TAsync::Run(
        context, [work = std::move(work), result] { *result = work(); },
        [resolver, result, kind, settle, context, finish = std::move(finish)] {
          // The object becomes idle before the promise settles, so script code that continues from
          // the promise can use the file at once without meeting the busy error.
          settle();
          if (finish) finish();
          switch (kind) {
            case TAsyncResult::Nothing: resolver->Resolve<Variant>(Variant()); break;
            // Unlike BytesOrUndefined, this gives an array even when the result is empty.
            case TAsyncResult::Bytes: resolver->Resolve<TUint8Array>(ToUint8Array(*result)); break;
            case TAsyncResult::BytesOrUndefined:
              resolver->Resolve<TRef<Tv8JsObject>>(BytesOrUndefined(context, *result));
              break;
            case TAsyncResult::Text: resolver->Resolve<std::string>(*result); break;
            // The work must return a decimal number as text, such as "12"; std::stoi throws on
            // text that does not start with one.
            case TAsyncResult::Integer: resolver->Resolve<int32_t>(std::stoi(*result)); break;
          }
        },
        [resolver, settle](const std::string& message) {
          settle();
          resolver->Reject(message);
        });
  } catch (...) {
    // The task could not be started, so neither callback will run. Without this the object would
    // stay busy for good and the resolver strong.
    settle();
    throw;
  }
  return promise;
}

// Copies the bytes, so the array does not depend on the string it came from.
TUint8Array ToUint8Array(const std::string& bytes) { return TUint8Array(bytes.begin(), bytes.end()); }

TRef<Tv8JsObject> BytesOrUndefined(Tv8Context* context, const std::string& bytes) {
  // No bytes give an empty reference instead of an empty array. Reading an empty file, or reading
  // at the end of one, therefore has no array as its result.
  if (bytes.empty()) return {};
  // A Uint8Array is made by the runtime from the typed bytes; an identity function hands it back
  // as an object.
  const TRef<Tv8Function> identity = context->Eval<TRef<Tv8Function>>("kestrova:bytes", "(bytes) => bytes");
  return identity->Call<TRef<Tv8JsObject>, TUint8Array>(nullptr, ToUint8Array(bytes));
}

// Takes the same kinds of data as DataBytes but converts nothing, and the caller supplies the text
// of the error.
std::string BufferBytes(const Variant& buffer, const char* invalid) {
  if (buffer.IsString()) return buffer.RawString();
  if (buffer.IsArray() && buffer.ArrayElementType() == varByte) return buffer.ArrayBytes();
  throw Tv8Exception(v8ErrorRefused, invalid);
}

// ---------------------------------------------------------------------------------------------
// Options and the open file

TFileOptions TFileOptions::From(const TRef<Tv8JsObject>& options) {
  // Without an options object the defaults stand. With one, each missing or null field counts as
  // an empty text, 0 or false.
  TFileOptions o;
  if (!options) return o;
  const auto text = [&](const char* name) {
    const Variant v = options->Get<Variant>(name);
    return VarIsNullOrEmptyOrClear(v) ? std::string() : VarToStr(v);
  };
  const auto flag = [&](const char* name) {
    const Variant v = options->Get<Variant>(name);
    return !VarIsNullOrEmptyOrClear(v) && VarToBool(v);
  };
  // Lowered here once, because the constructor looks for lower-case letters only.
  o.Flags = Lower(text("flags"));
  const Variant position = options->Get<Variant>("position");
  // Goes through a double, as script numbers are; a fraction is cut off, so 10.9 becomes 10. A
  // negative value is kept but has no effect later, where only positions above 0 count.
  o.Position = VarIsNullOrEmptyOrClear(position) ? 0 : static_cast<int64_t>(VarToDouble(position));
  o.Overwrite = flag("overwrite");
  o.Encoding = text("encoding");
  o.ShareExclusive = flag("shareExclusive");
  o.ShareRead = flag("shareRead");
  o.ShareWrite = flag("shareWrite");
  o.ShareAll = flag("shareAll");
  return o;
}

// Opens the file in a fixed order: data and policy are checked first, then missing folders are
// made, the file is opened, locked and emptied, and data is written last. A failure in the checks
// thus leaves the disk as it was.
TFileJS::TFileJS(const std::string& path, const TFileOptions& options, const Variant& data) : fPath(path) {
  // The longer forms are tested before the shorter ones they contain. "ax+" has no "r" and no "w",
  // misses "a+" but matches "ax+", and so gives reading and writing; tested for "a" first it would
  // give writing only. Empty flags leave reading.
  const std::string& flags = options.Flags;
  enum { kRead, kWrite, kReadWrite } access = kRead;
  if (Has(flags, "r+") || Has(flags, "rw")) access = kReadWrite;
  else if (Has(flags, "r")) access = kRead;
  else if (Has(flags, "w+") || Has(flags, "wx+")) access = kReadWrite;
  else if (Has(flags, "w") || Has(flags, "wx")) access = kWrite;
  else if (Has(flags, "a+") || Has(flags, "ax+")) access = kReadWrite;
  else if (Has(flags, "a")) access = kWrite;

  // Null or empty data counts as no data: the file is opened but nothing is written to it.
  const bool hasData = !VarIsNullOrEmptyOrClear(data);
  // Data of a kind that cannot be written is refused before anything is opened or emptied.
  if (hasData) DataBytes(data, {});
  // Overwrite or data changes the file even when the flags only ask for reading, so write access
  // is required for those too.
  const bool writes = access != kRead || options.Overwrite || hasData;
  // From here on the file is reached through target, the path the policy approved; path serves the
  // error texts and the script.
  const std::string target = writes ? FileSystemPolicy().CheckWrite(path) : FileSystemPolicy().CheckRead(path);
  // Asked before the open, which may itself create the file; the steps below need to know whether
  // it was there beforehand.
  const bool exists = EntryExists(target);
  if (Has(flags, "x") && exists)
    throw EInOutError(Format("File %s already exists and cannot be opened with flags %s",
                             {Variant(path), Variant(flags)}));
  // Data alone never empties a file: only overwrite, or data with flags that make a file anew
  // ("w", "w+", "wx", none), or "a" on a missing file create it. "a" appends and "r+" writes in
  // place.
  const bool append = Has(flags, "a");
  // "w" is found in "w+", "wx" and "wx+" as well, so these all count.
  const bool renews = flags.empty() || Has(flags, "w");
  // Flags "w" with neither data nor overwrite give false here, so an existing file is opened for
  // writing with its content kept. Flags "a" with data give true for a missing file and false for
  // an existing one, which is then appended to.
  const bool create = options.Overwrite || (hasData && (renews || (append && !exists)));
  // shareAll is both bits together. Only shareExclusive on its own gives 0x10: with shareRead
  // added the value is 0x30, and no lock is taken below.
  const int share = (options.ShareExclusive ? 0x10 : 0) | (options.ShareRead ? 0x20 : 0) | (options.ShareAll ? 0x30 : 0);

  // An open that only reads makes no folders, so reading a wrong path leaves no trace on the disk.
  if (access != kRead || create) CreateFoldersOf(target);
  // A file opened just for reading takes no lock, even with shareExclusive.
  const bool lock = share == 0x10 && (create || access != kRead);
  // The mode for a file that is opened as it stands; the next lines replace it when the file is to
  // be made anew.
  uint32_t mode = access == kReadWrite ? fmOpenReadWrite : access == kWrite ? fmOpenWrite : fmOpenRead;
  // An existing file is emptied only once its lock is held, so that a refused open loses nothing.
  const bool emptyAfterLock = create && lock && exists;
  // fmCreate empties the file while opening it, which would come before the lock. An existing file
  // that is to be locked is therefore opened with its content intact and emptied further down.
  if (create) mode = emptyAfterLock ? fmOpenReadWrite : fmCreate;
  auto stream = std::make_unique<TFileStream>(target, mode);
  if (lock) {
    // LOCK_NB makes a held lock fail at once instead of blocking the thread. flock is advisory: it
    // keeps out only those who ask for the lock themselves, such as another file object opened
    // with shareExclusive for writing.
    if (::flock(stream->Handle(), LOCK_EX | LOCK_NB) == 0) {
      fLocked = true;
    } else if (errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL) {
      // The local stream still owns the file here, so the throw closes it. The three errors
      // excluded above mean that locking is not available for this file; the open then goes on
      // without a lock and fLocked stays false.
      throw EInOutError(SystemError("Cannot lock the file", path) + " (it is open elsewhere)");
    }
  }
  if (emptyAfterLock) stream->SetSize(0);
  // For "a" the position starts at the current end, and the option position does not change it at
  // this point.
  if (append) fPosition = stream->Seek(0, TSeekOrigin::soEnd);
  else if (options.Position > 0) fPosition = options.Position;
  fFileStream = std::move(stream);
  // A name iconv does not know becomes empty here, so such a file is treated as UTF-8 without an
  // error.
  fEncoding = KnownEncoding(options.Encoding);
  // Comes last because Write needs the stream, the position and the encoding set above. With a
  // position of 0 it writes at fPosition, which is the end of the file for "a".
  if (hasData) Write(data, options.Position, 0);
}

// The statics rely on this: they open a file object, use it and let it go without calling Close().
TFileJS::~TFileJS() { Close(); }

// Turns the use of a closed file into a script error instead of a null dereference.
TFileStream& TFileJS::Open() const {
  if (!fFileStream) throw Tv8Exception(v8ErrorRefused, kFileClosed);
  return *fFileStream;
}

// A position of 0 or less means "go on from fPosition", not "start of the file", and a length of 0
// or less means "to the end". With 100 bytes and fPosition at 90, Read(0, 20) starts at 90, finds
// 10 bytes left, returns those and leaves fPosition at 100.
std::string TFileJS::Read(int64_t position, int64_t length) {
  TFileStream& stream = Open();
  // The size is measured on every call, as the file may have grown or shrunk since the last one.
  const int64_t size = stream.Seek(0, TSeekOrigin::soEnd);
  // A start beyond the end is pulled back to the end, which gives an empty result and keeps the
  // count from going negative.
  const int64_t at = std::min(position > 0 ? position : fPosition, size);
  int64_t count = size - at;
  if (length > 0) count = std::min(count, length);
  std::string bytes(static_cast<size_t>(std::max<int64_t>(count, 0)), '\0');
  stream.Seek(at, TSeekOrigin::soBeginning);
  int64_t done = 0;
  // One read may return less than asked for, so it is repeated until the count is reached or
  // nothing more comes.
  while (done < count) {
    const int64_t got = stream.Read(bytes.data() + done, count - done);
    if (got <= 0) break;
    done += got;
  }
  // If the file became shorter during the read, the unfilled zero bytes at the end are cut off.
  bytes.resize(static_cast<size_t>(done));
  // fPosition is the position that counts between calls. The stream's own one is moved about, as
  // by the size check above, so each method that reads or writes seeks first.
  fPosition = at + done;
  stream.Seek(fPosition, TSeekOrigin::soBeginning);
  return bytes;
}

// The counterpart of the conversion in DataBytes. Read itself returns raw bytes, and only the text
// members pass them through here.
std::string TFileJS::Decode(const std::string& bytes) const {
  return fEncoding.empty() ? bytes : Convert(bytes, "UTF-8", fEncoding);
}

// Reads blocks until one holds a line feed. For "ab\r\ncd" from the start, the first block holds
// all 6 bytes and the line feed is at index 3: the line is "ab\r", the position becomes 4, and
// dropping the carriage return leaves "ab". An empty line and the end of the file both give an
// empty text, but only the empty line moves the position on.
std::string TFileJS::ReadLine(int64_t position) {
  TFileStream& stream = Open();
  const int64_t size = stream.Seek(0, TSeekOrigin::soEnd);
  const int64_t start = std::min(position > 0 ? position : fPosition, size);
  int64_t at = start;
  stream.Seek(at, TSeekOrigin::soBeginning);
  std::string line;
  char block[4096];
  for (bool ended = false; !ended;) {
    const int64_t got = stream.Read(block, sizeof block);
    if (got <= 0) break;
    const auto* end = static_cast<const char*>(std::memchr(block, '\n', static_cast<size_t>(got)));
    // Without a line feed the whole block belongs to the line and the loop goes on with the next
    // one.
    const int64_t take = end ? end - block : got;
    line.append(block, static_cast<size_t>(take));
    // The line feed is counted in the position but is not part of the line.
    at += take + (end ? 1 : 0);
    ended = end != nullptr;
  }
  // As a text reader sees it: a byte-order mark at the start of the file and the carriage return
  // of a CR LF break are not part of the line. The position stays right after the line's break.
  if (start == 0 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
  // Done after the loop, so a carriage return that ended one block is still found when its line
  // feed opened the next. A last line without a line feed loses its carriage return too.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The stream has usually read past the line by now, up to a whole block; going back to this
  // position lets the next call start with the following line.
  fPosition = at;
  stream.Seek(fPosition, TSeekOrigin::soBeginning);
  return line;
}

// A position above 0 moves fPosition for good; otherwise the data goes where the last call left
// off. Writing 4 bytes at position 10 leaves fPosition at 14.
void TFileJS::Write(const Variant& data, int64_t position, int64_t length) {
  TFileStream& stream = Open();
  // Converted before the position is touched, so data that is refused leaves the file object as it
  // was.
  std::string bytes = DataBytes(data, fEncoding);
  if (position > 0) fPosition = position;
  // The length counts bytes after the conversion, not characters. "abcdef" with a length of 4
  // writes "abcd"; a length of 0, or one beyond the data, writes everything.
  if (length >= 1 && static_cast<size_t>(length) < bytes.size()) bytes.resize(static_cast<size_t>(length));
  stream.Seek(fPosition, TSeekOrigin::soBeginning);
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  fPosition += static_cast<int64_t>(bytes.size());
}

// The value goes through VarToStr and not DataBytes, so the kind check of Write does not apply
// here. The line break is a single line feed, and position works as in Write.
void TFileJS::WriteLine(const Variant& data, int64_t position) {
  TFileStream& stream = Open();
  const std::string text = VarToStr(data) + "\n";
  if (position > 0) fPosition = position;
  stream.Seek(fPosition, TSeekOrigin::soBeginning);
  stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  fPosition += static_cast<int64_t>(text.size());
}

// May be called again: a second call finds no stream and does nothing, which the destructor relies
// on after a script's own close.
void TFileJS::Close() noexcept {
  // Must come before the reset, as it needs the handle. The unlock is explicit because a flock
  // lock belongs to the open file description and would outlast this close if a child process had
  // inherited the descriptor.
  if (fFileStream && fLocked) ::flock(fFileStream->Handle(), LOCK_UN);
  fLocked = false;
  fFileStream.reset();
}

// The path as the constructor got it, not the one the policy resolved; empty once the file is
// closed.
std::string TFileJS::Path() const { return fFileStream ? fPath : std::string(); }

// Asks the system through the handle and so moves no position; that matters because the size
// property can be read while a task is using the file. A closed file and a failed query both give
// -1.
int64_t TFileJS::Size() const {
  if (!fFileStream) return -1;
  struct stat info {};
  return ::fstat(fFileStream->Handle(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

// ---------------------------------------------------------------------------------------------
// The member rows

namespace {

using K = TScriptMemberKind;
using R = TScriptMemberRow;
using T = TClassTemplate<void>;
using F = TFileJS;
using S = std::string;
using O = TRef<Tv8JsObject>;

//! The options of the static write: without any, "w" with overwrite, shareRead on.
TFileOptions WriteOptions(const O& options) {
  // An options object, even an empty one, replaces these defaults entirely and is not merged with
  // them. Overwrite in the defaults means that a write of null without options still leaves an
  // empty file.
  if (options) return TFileOptions::From(options);
  TFileOptions o;
  o.Flags = "w";
  o.Overwrite = true;
  return o;
}

// "/a/b.txt" gives "b.txt"; a path without a slash is returned whole, so the empty path of a
// closed file gives an empty name.
std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/a/b.txt" gives "/a" and a bare name gives nothing. For "/b.txt" the slash is at 0 and the cut
// would be empty, so the root is returned by hand; otherwise it could not be told from a path
// without a folder.
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Builds one table row whose last field registers the member when called with the class template.
// The arguments after body are the types of the script's arguments and must match the body's
// parameters after the context. A comma in the body must stand inside parentheses: braces and
// square brackets do not keep the preprocessor from splitting the argument there.
#define KS_FILE_STATIC(name, declaration, Result, body, ...)                                                     \
  {"__file", K::StaticFunction, name, declaration, false, [](T* t, const R& r) {                                  \
     As<F>(t)->StaticFunction<Result, ##__VA_ARGS__>(r.Name, body, r.Declaration);                               \
   }}
// Differs from the row above in the flag after the declaration and in the result, which is always
// a promise.
#define KS_FILE_STATIC_ASYNC(name, declaration, body, ...)                                                       \
  {"__file", K::StaticFunction, name, declaration, true, [](T* t, const R& r) {                                   \
     As<F>(t)->StaticFunction<TRef<Tv8Promise>, ##__VA_ARGS__>(r.Name, body, r.Declaration);                     \
   }}
// For members of an open file: the body gets the file object as its second parameter. The "##"
// drops the comma before an empty argument list, which "close" needs.
#define KS_FILE_METHOD(name, declaration, Result, body, ...)                                                     \
  {"__file", K::Function, name, declaration, false, [](T* t, const R& r) {                                        \
     As<F>(t)->Function<Result, ##__VA_ARGS__>(r.Name, body, r.Declaration);                                     \
   }}
// The promise form for an open file; its bodies hand the file object to RunFileAsync, which marks
// it busy.
#define KS_FILE_METHOD_ASYNC(name, declaration, body, ...)                                                       \
  {"__file", K::Function, name, declaration, true, [](T* t, const R& r) {                                         \
     As<F>(t)->Function<TRef<Tv8Promise>, ##__VA_ARGS__>(r.Name, body, r.Declaration);                           \
   }}

const R kFileRows[] = {
    {"__file", K::Constructor, "", "constructor( bytes: any, name: string, options?: FileOptions )", false,
     [](T* t, const R& r) {
       // The script passes the data first and the name second, while the C++ constructor takes
       // path, options, data. Data that is given is written during construction.
       As<F>(t)->New<Variant, S, O>(
           [](Tv8Context* c, const S&, void*, const Variant& bytes, const S& name, const O& options) {
             return New<F>(ScriptRelativePath(c, name), TFileOptions::From(options), bytes);
           },
           r.Declaration);
     }},
    // Whole files. Every path is taken from the calling script's folder, the twins' on the script
    // thread before their task starts.
    KS_FILE_STATIC("rename", "static rename( from: string, to: string ): void", void,
                   [](Tv8Context* c, const S& from, const S& to) {
                     // The new name is taken from the folder of the source, not of the script. For
                     // a script in /s, renaming "d/a.txt" to "b.txt" gives /s/d/b.txt, whereas
                     // move with the same arguments gives /s/b.txt.
                     const S source = ScriptRelativePath(c, from);
                     MoveFile(source, TPathHelper::SmartCombine(DirOf(source), to));
                   },
                   S, S),
    KS_FILE_STATIC("move", "static move( from: string, to: string ): void", void,
                   [](Tv8Context* c, const S& from, const S& to) {
                     MoveFile(ScriptRelativePath(c, from), ScriptRelativePath(c, to));
                   },
                   S, S),
    KS_FILE_STATIC_ASYNC("moveAsync", "static moveAsync( from: string, to: string ): Promise<void>",
                         [](Tv8Context* c, const S& from, const S& to) {
                           // No file object takes part, so null is passed and nothing is marked
                           // busy; several such tasks may run at once.
                           return RunFileAsync(
                               c, nullptr,
                               [from = ScriptRelativePath(c, from), to = ScriptRelativePath(c, to)] {
                                 // The policy is asked in here, so a refusal arises inside the
                                 // task and not at the call.
                                 MoveFile(from, to);
                                 return S();
                               },
                               TAsyncResult::Nothing);
                         },
                         S, S),
    KS_FILE_STATIC("copy", "static copy( from: string, to: string ): void", void,
                   [](Tv8Context* c, const S& from, const S& to) {
                     CopyFile(ScriptRelativePath(c, from), ScriptRelativePath(c, to));
                   },
                   S, S),
    KS_FILE_STATIC_ASYNC("copyAsync", "static copyAsync( from: string, to: string ): Promise<void>",
                         [](Tv8Context* c, const S& from, const S& to) {
                           return RunFileAsync(
                               c, nullptr,
                               [from = ScriptRelativePath(c, from), to = ScriptRelativePath(c, to)] {
                                 // As with the synchronous form, an existing target is an error.
                                 CopyFile(from, to);
                                 return S();
                               },
                               TAsyncResult::Nothing);
                         },
                         S, S),
    KS_FILE_STATIC("delete", "static delete( path: string ): void", void,
                   [](Tv8Context* c, const S& path) { DeleteFile(ScriptRelativePath(c, path)); }, S),
    KS_FILE_STATIC_ASYNC("deleteAsync", "static deleteAsync( path: string ): Promise<void>",
                         [](Tv8Context* c, const S& path) {
                           return RunFileAsync(
                               c, nullptr,
                               [path = ScriptRelativePath(c, path)] {
                                 DeleteFile(path);
                                 return S();
                               },
                               TAsyncResult::Nothing);
                         },
                         S),
    KS_FILE_STATIC("exists", "static exists( path: string ): boolean", bool,
                   [](Tv8Context* c, const S& path) {
                     // stat follows links, so a link whose target is gone counts as missing, and a
                     // folder counts as existing. A path the policy does not grant raises an error
                     // instead of giving false.
                     struct stat info {};
                     return ::stat(FileSystemPolicy().CheckRead(ScriptRelativePath(c, path)).c_str(), &info) == 0;
                   },
                   S),
    KS_FILE_STATIC("size", "static size( path: string ): number", double,
                   [](Tv8Context* c, const S& path) {
                     // Script numbers are doubles, which hold sizes exactly up to 2^53 bytes.
                     return static_cast<double>(
                         TPathHelper::GetFileSize(FileSystemPolicy().CheckRead(ScriptRelativePath(c, path))));
                   },
                   S),
    KS_FILE_STATIC("read", "static read( path: string, options?: FileOptions ): Uint8Array", O,
                   [](Tv8Context* c, const S& path, const O& options) {
                     // An empty file has no array as its result; see BytesOrUndefined.
                     return BytesOrUndefined(c, ReadWhole(ScriptRelativePath(c, path), TFileOptions::From(options)));
                   },
                   S, O),
    KS_FILE_STATIC_ASYNC("readAsync", "static readAsync( path: string, options?: FileOptions ): Promise<Uint8Array>",
                         [](Tv8Context* c, const S& path, const O& options) {
                           // The options are a script object and are read into plain values here,
                           // before the task starts, so the task never touches the script's
                           // object.
                           return RunFileAsync(
                               c, nullptr,
                               [path = ScriptRelativePath(c, path), o = TFileOptions::From(options)] {
                                 return ReadWhole(path, o);
                               },
                               TAsyncResult::BytesOrUndefined);
                         },
                         S, O),
    KS_FILE_STATIC("readText", "static readText( path: string, options?: FileOptions ): string", S,
                   [](Tv8Context* c, const S& path, const O& options) {
                     // Opens its own file instead of using ReadWhole, because Decode needs the
                     // encoding that the file object worked out from the options.
                     const TRef<F> file(New<F>(ScriptRelativePath(c, path), TFileOptions::From(options), Variant()));
                     return file->Decode(file->Read(0, 0));
                   },
                   S, O),
    KS_FILE_STATIC_ASYNC("readTextAsync",
                         "static readTextAsync( path: string, options?: FileOptions ): Promise<string>",
                         [](Tv8Context* c, const S& path, const O& options) {
                           return RunFileAsync(
                               c, nullptr,
                               [path = ScriptRelativePath(c, path), o = TFileOptions::From(options)] {
                                 const TRef<F> file(New<F>(path, o, Variant()));
                                 // The conversion runs within the task as well, so a long text
                                 // does not hold up the script.
                                 return file->Decode(file->Read(0, 0));
                               },
                               TAsyncResult::Text);
                         },
                         S, O),
    KS_FILE_STATIC("write", "static write( path: string, data: any, options?: FileOptions ): void", void,
                   [](Tv8Context* c, const S& path, const Variant& data, const O& options) {
                     // The constructor does all the work: it opens, locks, empties and writes. The
                     // reference exists only so that the file is closed at the end of the body.
                     const TRef<F> file(New<F>(ScriptRelativePath(c, path), WriteOptions(options), data));
                   },
                   S, Variant, O),
    KS_FILE_STATIC_ASYNC("writeAsync",
                         "static writeAsync( path: string, data: any, options?: FileOptions ): Promise<void>",
                         [](Tv8Context* c, const S& path, const Variant& data, const O& options) {
                           // The data is captured with the task. Its kind is checked by the
                           // constructor inside the task, not at the call.
                           return RunFileAsync(
                               c, nullptr,
                               [path = ScriptRelativePath(c, path), data, o = WriteOptions(options)] {
                                 const TRef<F> file(New<F>(path, o, data));
                                 return S();
                               },
                               TAsyncResult::Nothing);
                         },
                         S, Variant, O),
    // An open file.
    KS_FILE_METHOD("read", "read( position?: number | 0, length?: number | 0 /*all*/ ): Uint8Array", O,
                   [](Tv8Context* c, F* s, const double& position, const double& length) {
                     s->CheckIdle();
                     // Fractions are cut off; zeros mean the current position and everything that
                     // is left.
                     return BytesOrUndefined(c, s->Read(static_cast<int64_t>(position), static_cast<int64_t>(length)));
                   },
                   double, double),
    KS_FILE_METHOD_ASYNC("readAsync",
                         "readAsync( position?: number | 0, length?: number | 0 /*all*/ ): Promise<Uint8Array>",
                         [](Tv8Context* c, F* s, const double& position, const double& length) {
                           // Needs no CheckIdle: passing s makes RunFileAsync call BeginAsync,
                           // which raises on a busy file. It also holds the object until the
                           // promise settles, so the raw pointer in the task stays valid.
                           return RunFileAsync(
                               c, s,
                               [s, p = static_cast<int64_t>(position), l = static_cast<int64_t>(length)] {
                                 return s->Read(p, l);
                               },
                               TAsyncResult::BytesOrUndefined);
                         },
                         double, double),
    KS_FILE_METHOD("readText", "readText( position?: number | 0, length?: number | 0 /*all*/ ): string ", S,
                   [](Tv8Context*, F* s, const double& position, const double& length) {
                     s->CheckIdle();
                     // The length limits the bytes read, before they are decoded, and not the
                     // characters returned.
                     return s->Decode(s->Read(static_cast<int64_t>(position), static_cast<int64_t>(length)));
                   },
                   double, double),
    KS_FILE_METHOD_ASYNC("readTextAsync",
                         "readTextAsync( position?: number | 0, length?: number | 0 /*all*/ ): Promise<string> ",
                         [](Tv8Context* c, F* s, const double& position, const double& length) {
                           return RunFileAsync(
                               c, s,
                               [s, p = static_cast<int64_t>(position), l = static_cast<int64_t>(length)] {
                                 // Reading and decoding both happen while the file is marked busy.
                                 return s->Decode(s->Read(p, l));
                               },
                               TAsyncResult::Text);
                         },
                         double, double),
    KS_FILE_METHOD("readLine", "readLine( position?: number | 0 ): string", S,
                   [](Tv8Context*, F* s, const double& position) {
                     s->CheckIdle();
                     return s->ReadLine(static_cast<int64_t>(position));
                   },
                   double),
    KS_FILE_METHOD("write", "write( data: any, position?: number | 0, length?: number | 0 /*all*/  ): void ", void,
                   [](Tv8Context*, F* s, const Variant& data, const double& position, const double& length) {
                     // Comes before the write, so a refused call changes neither the file nor its
                     // position.
                     s->CheckIdle();
                     s->Write(data, static_cast<int64_t>(position), static_cast<int64_t>(length));
                   },
                   Variant, double, double),
    KS_FILE_METHOD_ASYNC(
        "writeAsync", "writeAsync( data: any, position?: number | 0, length?: number | 0 /*all*/  ): Promise<void> ",
        [](Tv8Context* c, F* s, const Variant& data, const double& position, const double& length) {
          return RunFileAsync(
              c, s,
              [s, data, p = static_cast<int64_t>(position), l = static_cast<int64_t>(length)] {
                // Uses and moves the same fPosition as the synchronous methods, which the busy
                // mark keeps out until the task has settled.
                s->Write(data, p, l);
                return S();
              },
              TAsyncResult::Nothing);
        },
        Variant, double, double),
    KS_FILE_METHOD("writeLine", "writeLine( data: any, position?: number | 0 /*all*/  ): void", void,
                   [](Tv8Context*, F* s, const Variant& data, const double& position) {
                     s->CheckIdle();
                     s->WriteLine(data, static_cast<int64_t>(position));
                   },
                   Variant, double),
    KS_FILE_METHOD("close", "close(): void", void,
                   [](Tv8Context*, F* s) {
                     // Closing is refused while a task runs, since the task works on the very
                     // stream that Close() would destroy.
                     s->CheckIdle();
                     s->Close();
                   }),
    {"__file", K::Property, "name", "readonly name: string", false,
     [](T* t, const R& r) {
       // No CheckIdle in the three properties: they can be read during a task and change nothing.
       // After close, name and path are empty and size is -1.
       As<F>(t)->Property<S>(r.Name, [](Tv8Context*, F* s) { return NameOf(s->Path()); }, {}, r.Declaration);
     }},
    {"__file", K::Property, "path", "readonly path: string", false,
     [](T* t, const R& r) {
       As<F>(t)->Property<S>(r.Name, [](Tv8Context*, F* s) { return s->Path(); }, {}, r.Declaration);
     }},
    {"__file", K::Property, "size", "readonly size: number", false,
     [](T* t, const R& r) {
       As<F>(t)->Property<double>(
           r.Name, [](Tv8Context*, F* s) { return static_cast<double>(s->Size()); }, {}, r.Declaration);
     }},
};

#undef KS_FILE_STATIC
#undef KS_FILE_STATIC_ASYNC
#undef KS_FILE_METHOD
#undef KS_FILE_METHOD_ASYNC

}  // namespace

// A view of the static table, which lives as long as the process, so the caller may keep it
// without copying the rows.
std::span<const TScriptMemberRow> FileRows() { return kFileRows; }

}  // namespace kestrova
