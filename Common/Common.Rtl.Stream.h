// Common.Rtl.Stream.h - byte streams: the abstract TStream with the platform's read, write and
// seek rules, and the memory, file and text streams built on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Common.Classes.Base.h"
#include "Common.Export.h"

namespace kestrova {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

//! A stream of bytes with a position.
class KS_COMMON_API TStream : public TObject {
public:
  ~TStream() override;
  //! Reads up to count bytes; the number read.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  //! Writes up to count bytes; the number written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  //! Moves the position; the new position.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t GetSize();
  //! Sets the size; raises EStreamError where the stream cannot.
  virtual void SetSize(int64_t size);

  int64_t GetPosition() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, TSeekOrigin::soBeginning); }
  //! Reads exactly count bytes or raises EReadError "Stream read error".
  void ReadBuffer(void* buffer, int64_t count);
  //! Writes exactly count bytes or raises EWriteError "Stream write error".
  void WriteBuffer(const void* buffer, int64_t count);
  void WriteString(std::string_view bytes) { WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size())); }
  //! Copies count bytes from the source's position; count 0 copies the whole source from its start.
  //! The number copied.
  int64_t CopyFrom(TStream& source, int64_t count = 0);
  //! The rest of the stream from the current position.
  std::string ReadRest();
  //! The whole stream from position 0 (the position ends at the end).
  std::string ReadAll();
};

//! A growable stream in memory.
class KS_COMMON_API TMemoryStream : public TStream {
public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string bytes) : fData(std::move(bytes)) {}
  ~TMemoryStream() override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return static_cast<int64_t>(fData.size()); }
  void SetSize(int64_t size) override;
  //! The position, without a virtual call (for readers that walk Bytes() directly).
  int64_t Position() const { return fPos; }
  //! Sets the position, as SetPosition does, without a virtual call.
  void MoveTo(int64_t pos) { fPos = pos < 0 ? 0 : pos; }
  //! Empties the stream.
  void Clear();
  //! The bytes held.
  const std::string& Bytes() const { return fData; }
  std::string& MutableBytes() { return fData; }
  char* Memory() { return fData.data(); }
  void LoadFromStream(TStream& source);
  void LoadFromFile(const std::string& path);
  void SaveToStream(TStream& target);
  void SaveToFile(const std::string& path);

private:
  std::string fData;
  int64_t fPos = 0;
};

//! A memory stream over text; DataString gives the bytes as text.
class KS_COMMON_API TStringStream : public TMemoryStream {
public:
  explicit TStringStream(std::string text = {}) : TMemoryStream(std::move(text)) {}
  ~TStringStream() override;
  const std::string& DataString() const { return Bytes(); }
};

//! File modes of TFileStream.
enum TFileMode : uint32_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmCreate = 0xFF00,
  //! With fmCreate: fail when the file exists, and create it readable by the owner only.
  fmExclusivePrivate = 0x10000,
};

//! A stream over a file; raises EFOpenError / EFCreateError naming the file and the system's reason,
//! and EReadError naming them when a read fails.
class KS_COMMON_API TFileStream : public TStream {
public:
  TFileStream(const std::string& path, uint32_t mode);
  ~TFileStream() override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t size) override;
  const std::string& FileName() const { return fPath; }
  int Handle() const { return fFd; }

private:
  std::string fPath;
  int fFd = -1;
};

using TStreamPtr = std::unique_ptr<TStream>;

//! A file's new content, written to a fresh file beside it (beside the target of a symbolic link)
//! and put in its place by one rename at Commit, after its bytes are synced to the disk (and the
//! folder after the rename): until then the file is untouched, so a reader or a crash never sees a
//! half-written file, and a replacement that is not committed (its writer failed, or the content
//! never came) leaves nothing behind.
class KS_COMMON_API TFileReplacement {
public:
  //! Creates the fresh file, exclusively. permissions: the new file's mode bits; -1 keeps those of
  //! the file replaced (a new file gets 0666 less the process's umask). Raises EFCreateError
  //! naming the path (a folder that does not exist, one that may not be written).
  explicit TFileReplacement(const std::string& path, int permissions = -1);
  //! Removes the fresh file unless it was committed.
  ~TFileReplacement();
  TFileReplacement(const TFileReplacement&) = delete;
  TFileReplacement& operator=(const TFileReplacement&) = delete;

  //! Appends the bytes; raises EWriteError naming the path.
  void Write(std::string_view bytes);
  //! Appends the whole source, from position 0, in blocks of 1 MiB; the number of bytes copied.
  int64_t CopyFrom(TStream& source);
  //! Puts the new content in place of the file; raises EWriteError / EFCreateError naming the path.
  //! The old content stays when the new one could not be synced or renamed (a failed sync of the
  //! folder raises with the new content in place).
  void Commit();

private:
  std::string fPath;
  std::string fTarget;
  std::string fTemporary;
  int fFd = -1;
};

//! Replaces a file's whole content in one rename (TFileReplacement).
KS_COMMON_API void ReplaceFileContent(const std::string& path, std::string_view bytes, int permissions = -1);

}  // namespace kestrova
