// Common.Rtl.Stream.cpp
#include "Common.Rtl.Stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "Common.Rtl.SysUtils.h"

namespace kestrova {

TStream::~TStream() = default;

// Measures by moving: it notes the position, seeks to the end and seeks back, so the position is
// unchanged afterwards. A stream that knows its size, such as TMemoryStream, overrides this.
int64_t TStream::GetSize() {
  int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

void TStream::SetSize(int64_t) { throw EStreamError("Stream size cannot be changed"); }

// Read may deliver fewer bytes than asked for, so the loop advances until count is used up. When
// the stream ends early, the bytes read before that are already in the buffer and the position has
// moved past them.
void TStream::ReadBuffer(void* buffer, int64_t count) {
  char* p = static_cast<char*>(buffer);
  while (count > 0) {
    int64_t n = Read(p, count);
    if (n <= 0) throw EReadError("Stream read error");
    p += n;
    count -= n;
  }
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  const char* p = static_cast<const char*>(buffer);
  while (count > 0) {
    int64_t n = Write(p, count);
    if (n <= 0) throw EWriteError("Stream write error");
    p += n;
    count -= n;
  }
}

// ReadBuffer raises when the source ends before count bytes; the blocks copied until then stay
// written in this stream.
int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  // At most 65537 bytes are held at a time: a copy of 200000 bytes runs as three blocks of 65537
  // and one of 3389.
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(count, 1 << 16)) + 1);
  int64_t done = 0;
  while (done < count) {
    int64_t n = std::min<int64_t>(count - done, static_cast<int64_t>(buf.size()));
    source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    done += n;
  }
  return done;
}

std::string TStream::ReadRest() {
  std::string out;
  char buf[1 << 14];
  for (;;) {
    int64_t n = Read(buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string TStream::ReadAll() {
  SetPosition(0);
  return ReadRest();
}

// ---- TMemoryStream --------------------------------------------------------------------------

TMemoryStream::~TMemoryStream() = default;

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  // Seek lets the position lie beyond the end, so this test also keeps the count computed below
  // from going negative.
  if (count <= 0 || fPos >= GetSize()) return 0;
  int64_t n = std::min<int64_t>(count, GetSize() - fPos);
  std::memcpy(buffer, fData.data() + fPos, static_cast<size_t>(n));
  fPos += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // Appending (the common case) grows the bytes without filling them first.
  if (fPos > GetSize()) fData.resize(static_cast<size_t>(fPos));
  // After the resize above, a position that lay beyond the end equals the size and takes this
  // branch. With 10 bytes held and the position at 15, five zero bytes fill the gap before the new
  // ones are appended.
  if (fPos == GetSize()) {
    fData.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
  } else {
    // An overwrite that runs past the end grows the data first: 5 bytes written at position 8 of
    // 10 make the size 13.
    if (fPos + count > GetSize()) fData.resize(static_cast<size_t>(fPos + count));
    std::memcpy(fData.data() + fPos, buffer, static_cast<size_t>(count));
  }
  fPos += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == TSeekOrigin::soBeginning ? 0 : origin == TSeekOrigin::soCurrent ? fPos : GetSize();
  int64_t pos = base + offset;
  // Only the lower bound is enforced. A position past the end is kept: Read then returns 0 and
  // Write fills the gap.
  if (pos < 0) pos = 0;
  fPos = pos;
  return fPos;
}

void TMemoryStream::SetSize(int64_t size) {
  fData.resize(static_cast<size_t>(size < 0 ? 0 : size));
  if (fPos > GetSize()) fPos = GetSize();
}

void TMemoryStream::Clear() {
  fData.clear();
  fPos = 0;
}

void TMemoryStream::LoadFromStream(TStream& source) {
  // ReadAll rewinds the source, so its current position does not matter. The old bytes are
  // replaced only once the read has succeeded; an exception leaves them as they were.
  fData = source.ReadAll();
  fPos = 0;
}

void TMemoryStream::LoadFromFile(const std::string& path) {
  TFileStream f(path, fmOpenRead);
  LoadFromStream(f);
}

// Writes all bytes at the target's current position, whatever this stream's own position is, and
// leaves the latter alone.
void TMemoryStream::SaveToStream(TStream& target) { target.WriteString(fData); }

void TMemoryStream::SaveToFile(const std::string& path) {
  TFileStream f(path, fmCreate);
  SaveToStream(f);
}

TStringStream::~TStringStream() = default;

// ---- TFileStream ----------------------------------------------------------------------------

TFileStream::TFileStream(const std::string& path, uint32_t mode) : fPath(path) {
  // fmExclusivePrivate lies above the masked bits, so fmCreate is recognised with or without it.
  if ((mode & 0xFF00) == fmCreate) {
    int flags = O_RDWR | O_CREAT | O_CLOEXEC;
    mode_t perm = 0666;
    // O_EXCL makes the open fail when the path already exists, where the other branch empties the
    // existing file.
    if (mode & fmExclusivePrivate) {
      flags |= O_EXCL;
      perm = 0600;
    } else {
      flags |= O_TRUNC;
    }
    fFd = ::open(path.c_str(), flags, perm);
    if (fFd < 0) throw EFCreateError("Cannot create file \"" + path + "\". " + std::strerror(errno));
    return;
  }
  int access = (mode & 3) == fmOpenWrite ? O_WRONLY : (mode & 3) == fmOpenReadWrite ? O_RDWR : O_RDONLY;
  fFd = ::open(path.c_str(), access | O_CLOEXEC);
  if (fFd < 0) throw EFOpenError("Cannot open file \"" + path + "\". " + std::strerror(errno));
  struct stat st;
  // The system lets a directory be opened for reading, so it has to be refused here. The
  // descriptor is closed by hand because the destructor does not run when a constructor throws.
  if (::fstat(fFd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fFd);
    fFd = -1;
    throw EFOpenError("Cannot open file \"" + path + "\". Is a directory");
  }
}

TFileStream::~TFileStream() {
  if (fFd >= 0) ::close(fFd);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  for (;;) {
    ssize_t n = ::read(fFd, buffer, static_cast<size_t>(count));
    if (n < 0 && errno == EINTR) continue;
    // A failed read is no end of the file: a reader would take the bytes so far for all of it.
    if (n < 0) throw EReadError("Cannot read file \"" + fPath + "\". " + std::strerror(errno));
    return n;
  }
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  for (;;) {
    ssize_t n = ::write(fFd, buffer, static_cast<size_t>(count));
    if (n < 0 && errno == EINTR) continue;
    // A failure is reported as 0 bytes, which WriteBuffer turns into EWriteError; a direct caller
    // has to check the result.
    return n < 0 ? 0 : n;
  }
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET : origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(fFd, offset, whence);
  return r < 0 ? -1 : r;
}

void TFileStream::SetSize(int64_t size) {
  if (::ftruncate(fFd, size) != 0) throw EStreamError("Cannot resize file \"" + fPath + "\". " + std::strerror(errno));
  // ftruncate leaves the file offset alone, so a position beyond the new end is pulled back, as
  // TMemoryStream does.
  if (GetPosition() > size) SetPosition(size);
}

// ---- TFileReplacement and ReplaceFileContent ---------------------------------------------------

namespace {
// Makes a rename in dir survive a crash. A file system without directory syncs (EINVAL) has no
// more to do.
bool SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
  // close may change errno, and Commit builds its message from it after this returns.
  const int err = errno;
  ::close(fd);
  errno = err;
  return synced;
}
}  // namespace

TFileReplacement::TFileReplacement(const std::string& path, int permissions) : fPath(path) {
  char resolved[PATH_MAX];
  // Resolving links makes the rename replace the file a link points to, not the link itself.
  // realpath fails for a file that does not exist yet, and the path is then used as given.
  fTarget = ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
  static std::atomic<unsigned> counter{0};
  // The process id and the counter keep simultaneous replacements apart, as in "data.ini.~4711.1".
  // The name stays in the target's folder because rename cannot cross file systems.
  fTemporary = fTarget + ".~" + std::to_string(::getpid()) + "." + std::to_string(++counter);
  // A file asked to be private is created so: it is never more open than asked, not even briefly.
  fFd = ::open(fTemporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions < 0 ? 0666 : 0600);
  if (fFd < 0) throw EFCreateError("Cannot create file \"" + path + "\". " + std::strerror(errno));
  struct stat old;
  if (permissions >= 0) {
    ::fchmod(fFd, static_cast<mode_t>(permissions) & 07777);
  } else if (::stat(fTarget.c_str(), &old) == 0) {
    ::fchmod(fFd, old.st_mode & 07777);
  }
}

TFileReplacement::~TFileReplacement() {
  // Commit sets fFd to -1, so only a replacement that never reached Commit is cleaned up here.
  if (fFd < 0) return;
  ::close(fFd);
  ::unlink(fTemporary.c_str());
}

void TFileReplacement::Write(std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fFd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EWriteError("Cannot write file \"" + fPath + "\". " + std::strerror(errno));
    p += n;
    left -= static_cast<size_t>(n);
  }
}

int64_t TFileReplacement::CopyFrom(TStream& source) {
  constexpr int64_t kBlock = 1048576;
  std::string block(static_cast<size_t>(kBlock), '\0');
  source.SetPosition(0);
  int64_t copied = 0;
  for (;;) {
    const int64_t n = source.Read(block.data(), kBlock);
    if (n <= 0) return copied;
    Write(std::string_view(block.data(), static_cast<size_t>(n)));
    copied += n;
  }
}

void TFileReplacement::Commit() {
  const int fd = fFd;
  // From here the destructor does nothing, so each failure path before the rename removes the
  // temporary file itself.
  fFd = -1;
  auto fail = [&](int err) {
    ::unlink(fTemporary.c_str());
    throw EWriteError("Cannot write file \"" + fPath + "\". " + std::strerror(err));
  };
  // The bytes reach the disk before the new name does: a crash after the rename must not leave an
  // empty or partial file under the old name.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    fail(err);
  }
  // close can still report a write error that was held back, so its result counts before the
  // rename.
  if (::close(fd) != 0) fail(errno);
  if (::rename(fTemporary.c_str(), fTarget.c_str()) != 0) {
    int err = errno;
    ::unlink(fTemporary.c_str());
    throw EFCreateError("Cannot create file \"" + fPath + "\". " + std::strerror(err));
  }
  const size_t slash = fTarget.rfind('/');
  // "data.ini" gives ".", "/data.ini" gives "/" and "/a/b/data.ini" gives "/a/b".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : fTarget.substr(0, slash);
  if (!SyncDirectory(dir)) throw EWriteError("Cannot write file \"" + fPath + "\". " + std::strerror(errno));
}

void ReplaceFileContent(const std::string& path, std::string_view bytes, int permissions) {
  // If Write raises, the destructor removes the temporary file and the old content stays in place.
  TFileReplacement replacement(path, permissions);
  replacement.Write(bytes);
  replacement.Commit();
}

}  // namespace kestrova
