// Common.Rtl.Zip.h - zip archives of the run-time layer: TZipFile (read, read-write and write
// modes, entries stored or deflated, ZIP64 where the archive needs it) and its per-method stream
// factories. The deflate and inflate streams are Common.Rtl.ZStream's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common.Export.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.ZStream.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

//! The platform's zip error.
KS_DECLARE_RTL_ERROR(EZipException, Exception)

//! How an archive is open.
enum class TZipMode { zmClosed, zmRead, zmReadWrite, zmWrite };

//! Compression methods (the archive's method numbers).
enum TZipCompression : uint16_t { zcStored = 0, zcDeflate = 8 };

//! One entry's header as the central directory records it.
struct KS_COMMON_API TZipHeader {
  uint16_t MadeByVersion = 0x031E;  //!< made on Unix, format 3.0
  uint16_t RequiredVersion = 20;
  uint16_t Flag = 0;  //!< bit 0 encrypted, bit 3 sizes after the data, bit 11 UTF-8 name
  uint16_t CompressionMethod = zcDeflate;
  uint32_t ModifiedDateTime = 0;  //!< MS-DOS time (low word) and date (high word)
  uint32_t CRC32 = 0;
  uint64_t CompressedSize = 0;
  uint64_t UncompressedSize = 0;
  uint16_t InternalAttributes = 0;
  uint32_t ExternalAttributes = 0;
  uint64_t LocalHeaderOffset = 0;
  std::string FileName;
  std::string ExtraField;
  std::string FileComment;
};

//! The largest entry a zip archive is read into memory for (1 GiB); an entry that declares more
//! is refused before anything is read.
inline constexpr uint64_t kMaxZipEntrySize = uint64_t(1) << 30;

class TZipFile;

//! Makes the stream that writes one entry's data into the archive stream out (the header may be
//! changed: flag, CRC-32).
using TZipCompressStreamFactory =
    std::function<std::unique_ptr<TZipOutStream>(TStream& out, TZipFile* archive, TZipHeader& header)>;
//! Makes the stream that reads one entry's uncompressed data from the archive stream in,
//! positioned at the entry's data.
using TZipDecompressStreamFactory =
    std::function<std::unique_ptr<TStream>(TStream& in, TZipFile* archive, const TZipHeader& header)>;
//! Progress of adding an entry: the archive, the entry's name, its header and the bytes done.
using TZipProgressEvent =
    std::function<void(TZipFile* sender, const std::string& fileName, const TZipHeader& header, uint64_t position)>;

//! A zip archive file.
class KS_COMMON_API TZipFile : public TObject {
public:
  TZipFile();
  //! Closes the archive (writing its directory when it was open for writing).
  ~TZipFile() override;

  //! Opens an archive: read, read-write (an existing archive gets further entries) or write
  //! (a new, empty archive replaces the file).
  void Open(const std::string& zipFileName, TZipMode mode);
  //! Closes the archive; in the writing modes its central directory is written first.
  void Close();
  //! The mode the archive is open in.
  TZipMode GetMode() const { return fMode; }

  //! Adds the file on disk as an entry (named after the file when archiveFileName is empty).
  void Add(const std::string& fileName, const std::string& archiveFileName = "",
           TZipCompression compression = zcDeflate);
  //! Adds the bytes as an entry.
  void AddBytes(const std::string& data, const std::string& archiveFileName, TZipCompression compression = zcDeflate);
  //! Adds the rest of the stream as an entry.
  void Add(TStream& data, const std::string& archiveFileName, TZipCompression compression = zcDeflate);

  //! The number of entries.
  int GetFileCount() const { return static_cast<int>(fFiles.size()); }
  //! The entries' names in archive order.
  std::vector<std::string> GetFileNames() const;
  //! The header of entry index.
  const TZipHeader& GetFileInfo(int index) const;
  //! The index of the entry named exactly fileName, or -1.
  int IndexOf(const std::string& fileName) const;
  //! The uncompressed bytes of entry index; the CRC-32 is checked.
  std::string Read(int index);
  //! The uncompressed bytes of the entry named fileName.
  std::string Read(const std::string& fileName);
  //! Streams the uncompressed bytes of entry index into dest in pieces, whatever its size: an entry
  //! that inflates beyond its declared size, or whose CRC-32 does not match, raises EZipException
  //! (what was written stays in dest). The number of bytes written.
  uint64_t ReadTo(int index, TStream& dest);
  //! Writes entry index under path (with its folders when createSubdirs, else by its file name
  //! alone). Entry names that are rooted or hold ".." are refused before anything is written.
  void Extract(int index, const std::string& path = "", bool createSubdirs = true);
  void Extract(const std::string& fileName, const std::string& path = "", bool createSubdirs = true);
  //! Writes every entry under path, folders created.
  void ExtractAll(const std::string& path = "");

  //! The archive's comment: the one read when it was opened, or the one its directory is written
  //! with (at most 65535 bytes of it). Closing forgets it.
  const std::string& GetComment() const { return fComment; }
  void SetComment(const std::string& comment) { fComment = comment; }

  //! Called while entries are added.
  void SetOnProgress(TZipProgressEvent progress) { fOnProgress = std::move(progress); }

  //! True when the file is a zip archive this class can read.
  static bool IsValid(const std::string& zipFileName);
  //! Sets the stream factories of a compression method for all archives of the process. An empty
  //! factory, or one that answers nullptr for an entry, leaves it to the factory set before.
  static void RegisterCompressionHandler(uint16_t method, TZipCompressStreamFactory compress,
                                         TZipDecompressStreamFactory decompress);

private:
  void AddEntry(TStream& data, const std::string& archiveFileName, TZipCompression compression, uint32_t modified,
                uint32_t attributes);
  void ReadCentralDirectory();
  //! The stream of an entry's uncompressed data, positioned past its local header.
  std::unique_ptr<TStream> OpenEntryData(const TZipHeader& header);
  void WriteCentralDirectory();
  void CheckOpen(bool writing) const;

  TZipMode fMode = TZipMode::zmClosed;
  std::string fFileName;
  std::unique_ptr<TFileStream> fStream;
  std::vector<TZipHeader> fFiles;
  uint64_t fEndOfData = 0;  // where the next entry (or the central directory) goes
  std::string fComment;
  TZipProgressEvent fOnProgress;
};

//! The ZIP CRC-32 of bytes, continuing from crc (0 to start).
KS_COMMON_API uint32_t ZipCRC32(uint32_t crc, const void* data, size_t size);

}  // namespace kestrova
