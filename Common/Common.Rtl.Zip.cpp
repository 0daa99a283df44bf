// Common.Rtl.Zip.cpp - the zip archive class over zlib: local headers, central directory (ZIP64
// read, not written) and the per-method stream factories.
#include "Common.Rtl.Zip.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <zlib.h>

#include "Common.Utils.Files.h"

namespace kestrova {

EZipException::~EZipException() = default;

namespace fs = std::filesystem;

namespace {

// Record signatures as little-endian numbers: Put32 writes 0x04034b50 as the bytes 50 4B 03 04, so
// the first two read "PK" in the file.
constexpr uint32_t cLocalSig = 0x04034b50;
constexpr uint32_t cCentralSig = 0x02014b50;
constexpr uint32_t cEndSig = 0x06054b50;
constexpr uint32_t cEnd64Sig = 0x06064b50;
constexpr uint32_t cEnd64LocatorSig = 0x07064b50;
// Doubles as the largest plain 32-bit value and as the marker for "see the ZIP64 field". A value
// of exactly 0xFFFFFFFF therefore cannot be stored plainly, which is why the tests against it use
// >= and not >.
constexpr uint64_t cMax32 = 0xFFFFFFFF;
constexpr size_t cChunk = 65536;
// Entries from this size on may reach 4 GiB once compressed (deflate can add a little).
constexpr int64_t cZip64EntryThreshold = int64_t(0xFFFFFFFF) - (int64_t(64) << 20);

void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xFFFF));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

// Reads little-endian numbers from a byte range, refusing to run past its end.
class TByteReader {
public:
  TByteReader(const std::string& data, size_t pos, const std::string& what) : fData(data), fPos(pos), fWhat(what) {}
  uint64_t Get(int bytes) {
    Need(static_cast<size_t>(bytes));
    uint64_t v = 0;
    // Goes through unsigned char first, because a plain char of 0x80 or more could be negative and
    // would smear ones over the higher bytes. The bytes 50 4B 03 04 give 0x50 | 0x4B00 | 0x030000
    // | 0x04000000 = 0x04034B50.
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(fData[fPos + i])) << (8 * i);
    fPos += static_cast<size_t>(bytes);
    return v;
  }
  uint16_t U16() { return static_cast<uint16_t>(Get(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Get(4)); }
  uint64_t U64() { return Get(8); }
  std::string Bytes(size_t n) {
    Need(n);
    std::string s = fData.substr(fPos, n);
    fPos += n;
    return s;
  }
  size_t Pos() const { return fPos; }

private:
  void Need(size_t n) const {
    if (fPos + n > fData.size()) throw EZipException("Zip: damaged " + fWhat);
  }
  const std::string& fData;
  size_t fPos;
  std::string fWhat;
};

std::string ReadAt(TStream& s, uint64_t pos, size_t count) {
  std::string buf(count, '\0');
  s.SetPosition(static_cast<int64_t>(pos));
  s.ReadBuffer(buf.data(), static_cast<int64_t>(count));
  return buf;
}

// Packs local time into the MS-DOS form, which has no time zone, counts years from 1980 and keeps
// seconds in steps of two. 5 March 2024, 13:45:30 gives the date 44<<9 | 3<<5 | 5 = 0x5865 and the
// time 13<<11 | 45<<5 | 15 = 0x6DAF, together 0x58656DAF.
uint32_t DosDateTime(time_t t) {
  tm lt{};
  localtime_r(&t, &lt);
  int year = std::max(lt.tm_year + 1900, 1980);
  uint32_t date = static_cast<uint32_t>(((year - 1980) << 9) | ((lt.tm_mon + 1) << 5) | lt.tm_mday);
  uint32_t time = static_cast<uint32_t>((lt.tm_hour << 11) | (lt.tm_min << 5) | (lt.tm_sec / 2));
  return (date << 16) | time;
}

void Put64(std::string& s, uint64_t v) {
  Put32(s, static_cast<uint32_t>(v & 0xFFFFFFFF));
  Put32(s, static_cast<uint32_t>(v >> 32));
}

constexpr uint16_t cZip64ExtraId = 0x0001;
constexpr uint16_t cZip64Version = 45;

// The fields the local and the central header share, from the version needed to the sizes.
// Sizes of 4 GiB and more say 0xFFFFFFFF; their values are in the ZIP64 extra field.
void PutEntryFields(std::string& s, const TZipHeader& h, bool zip64) {
  Put16(s, zip64 ? std::max(h.RequiredVersion, cZip64Version) : h.RequiredVersion);
  Put16(s, h.Flag);
  Put16(s, h.CompressionMethod);
  Put32(s, h.ModifiedDateTime);
  Put32(s, h.CRC32);
  Put32(s, static_cast<uint32_t>(std::min(h.CompressedSize, cMax32)));
  Put32(s, static_cast<uint32_t>(std::min(h.UncompressedSize, cMax32)));
}

// The extra field without its ZIP64 block (ours is written where it is needed).
std::string ExtraWithoutZip64(const std::string& extra) {
  std::string out;
  for (size_t pos = 0; pos + 4 <= extra.size();) {
    const auto id = static_cast<uint16_t>(static_cast<unsigned char>(extra[pos]) | static_cast<unsigned char>(extra[pos + 1]) << 8);
    const size_t len = static_cast<unsigned char>(extra[pos + 2]) | static_cast<unsigned char>(extra[pos + 3]) << 8;
    // A block that claims more than is there is cut at the end of the field, so pos never passes
    // the size. One to three bytes left over after the last block are dropped.
    const size_t end = std::min(extra.size(), pos + 4 + len);
    if (id != cZip64ExtraId) out.append(extra, pos, end - pos);
    pos = end;
  }
  return out;
}

// A local header; with zip64 it carries both sizes in a ZIP64 extra field, so that it has the
// same length before and after the sizes are known.
std::string LocalHeader(const TZipHeader& h, bool zip64) {
  std::string s;
  Put32(s, cLocalSig);
  TZipHeader fields = h;
  // Both sizes get the marker even when they are small, since the ZIP64 block below then holds
  // both and its length never depends on the values.
  if (zip64) fields.CompressedSize = fields.UncompressedSize = cMax32;
  PutEntryFields(s, fields, zip64);
  Put16(s, static_cast<uint16_t>(h.FileName.size()));
  // 20 is the 4 bytes of id and length plus two 8-byte sizes. The entry's own ExtraField is not
  // written here; it goes into the central directory only.
  Put16(s, zip64 ? 20 : 0);
  s += h.FileName;
  if (zip64) {
    Put16(s, cZip64ExtraId);
    Put16(s, 16);
    // The format fixes the order: uncompressed size first, then compressed.
    Put64(s, h.UncompressedSize);
    Put64(s, h.CompressedSize);
  }
  return s;
}

// Passes the entry's bytes through unchanged.
class TStoredOutStream : public TZipOutStream {
public:
  explicit TStoredOutStream(TStream& out) : fOut(out) {}
  int64_t Read(void*, int64_t) override { throw EStreamError("Zip: invalid stream operation!"); }
  int64_t Write(const void* buffer, int64_t count) override {
    fOut.WriteBuffer(buffer, count);
    fWritten += count;
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // Only the question "where am I" is answered, with the bytes passed through this stream rather
    // than the position in the archive. A real move is refused, since entry data is written
    // strictly forwards.
    if (offset == 0 && origin == TSeekOrigin::soCurrent) return fWritten;
    throw EStreamError("Zip: invalid stream operation!");
  }
  void Finish() override {}

private:
  TStream& fOut;
  int64_t fWritten = 0;
};

class TStoredInStream : public TStream {
public:
  explicit TStoredInStream(TStream& in) : fIn(in) {}
  int64_t Read(void* buffer, int64_t count) override { return fIn.Read(buffer, count); }
  int64_t Write(const void*, int64_t) override { throw EStreamError("Zip: invalid stream operation!"); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return fIn.Seek(offset, origin); }

private:
  TStream& fIn;
};

struct THandlers {
  TZipCompressStreamFactory compress;
  TZipDecompressStreamFactory decompress;
};

// The factories of each compression method, shared by all archives of the process. The mutex
// guards the map, so go through HandlersOf or RegisterCompressionHandler rather than touching it
// directly.
struct TRegistry {
  std::mutex m;
  std::map<uint16_t, THandlers> handlers;
  TRegistry() {
    handlers[zcStored] = {[](TStream& out, TZipFile*, TZipHeader&) -> std::unique_ptr<TZipOutStream> {
                            return std::make_unique<TStoredOutStream>(out);
                          },
                          [](TStream& in, TZipFile*, const TZipHeader&) -> std::unique_ptr<TStream> {
                            return std::make_unique<TStoredInStream>(in);
                          }};
    handlers[zcDeflate] = {[](TStream& out, TZipFile*, TZipHeader&) -> std::unique_ptr<TZipOutStream> {
                             // The negative window size asks zlib for raw deflate data with a 32
                             // KiB window and no zlib header or checksum, as zip entries hold it.
                             // The inflating side below must use the same value or it would look
                             // for a header that is not there.
                             return std::make_unique<TZCompressionStream>(out, Z_DEFAULT_COMPRESSION, -15);
                           },
                           [](TStream& in, TZipFile*, const TZipHeader&) -> std::unique_ptr<TStream> {
                             return std::make_unique<TZDecompressionStream>(in, -15);
                           }};
  }
};

TRegistry& Registry() {
  // Built on first use, so a handler may be registered from another file's static initialisation,
  // whatever order that runs in.
  static TRegistry r;
  return r;
}

// Returns a copy, so the lock is released before a factory runs. A factory may thus register
// handlers itself without a deadlock, and a later registration does not disturb an entry already
// being processed.
THandlers HandlersOf(uint16_t method) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.m);
  auto it = r.handlers.find(method);
  if (it == r.handlers.end()) throw EZipException("Zip: unsupported compression method " + std::to_string(method));
  return it->second;
}

// The target of an entry under root; an entry that would leave it is refused.
fs::path ConfinedTarget(const std::string& root, const std::string& name) {
  std::string target;
  if (!TryConfinePath(root, name, target))
    throw EZipException("Zip: the entry \"" + name + "\" would be written outside the target folder");
  return target;
}

}  // namespace

uint32_t ZipCRC32(uint32_t crc, const void* data, size_t size) {
  const Bytef* p = static_cast<const Bytef*>(data);
  uLong c = crc;
  while (size > 0) {
    // zlib takes the length as a uInt, which can be narrower than size_t, so large buffers go in
    // pieces of at most 1 GiB: 2.5 GiB takes three rounds, with the running CRC carried from one
    // to the next.
    uInt n = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    c = crc32(c, p, n);
    p += n;
    size -= n;
  }
  return static_cast<uint32_t>(c);
}

// ---------------------------------------------------------------------------------------------
// TZipFile

TZipFile::TZipFile() = default;

TZipFile::~TZipFile() {
  try {
    Close();
  } catch (...) {
    // A directory that cannot be written on the way out leaves the file as it was.
  }
}

// Chains factories instead of replacing them: each new one wraps the one before it, so the latest
// registered is asked first and a nullptr passes the entry down. The built-in stored and deflate
// factories sit at the bottom of their chains. Registrations cannot be undone, and repeating one
// makes the chain longer.
void TZipFile::RegisterCompressionHandler(uint16_t method, TZipCompressStreamFactory compress,
                                          TZipDecompressStreamFactory decompress) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.m);
  THandlers& h = r.handlers[method];
  // A factory that answers nullptr leaves the entry to the one registered before it.
  if (compress) {
    TZipCompressStreamFactory before = std::move(h.compress);
    // The earlier factory is captured by value, so the chain stays whole after h.compress is
    // overwritten.
    h.compress = [compress = std::move(compress), before](TStream& out, TZipFile* archive, TZipHeader& header) {
      std::unique_ptr<TZipOutStream> s = compress(out, archive, header);
      return s || !before ? std::move(s) : before(out, archive, header);
    };
  }
  if (decompress) {
    TZipDecompressStreamFactory before = std::move(h.decompress);
    h.decompress = [decompress = std::move(decompress), before](TStream& in, TZipFile* archive,
                                                                const TZipHeader& header) {
      std::unique_ptr<TStream> s = decompress(in, archive, header);
      return s || !before ? std::move(s) : before(in, archive, header);
    };
  }
}

// Opens the archive for reading, which checks the end record and the central directory. Local
// headers and entry data are not looked at, so a true answer does not promise that each entry can
// be read.
bool TZipFile::IsValid(const std::string& zipFileName) {
  try {
    TZipFile z;
    z.Open(zipFileName, TZipMode::zmRead);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void TZipFile::Open(const std::string& zipFileName, TZipMode mode) {
  // The archive open until now is finished first. If writing its directory fails, the exception
  // leaves here and the new file is not touched, which matters because fmCreate would replace it.
  Close();
  if (mode == TZipMode::zmClosed) return;
  if (mode == TZipMode::zmWrite) {
    fStream = std::make_unique<TFileStream>(zipFileName, fmCreate);
    fEndOfData = 0;
  } else {
    fStream = std::make_unique<TFileStream>(zipFileName, mode == TZipMode::zmRead ? fmOpenRead : fmOpenReadWrite);
    // Named before the directory is read, so that a refusal says which file is no archive.
    fFileName = zipFileName;
    try {
      ReadCentralDirectory();
    } catch (...) {
      fStream.reset();
      fFiles.clear();
      fFileName.clear();
      RaiseAsOwnError(std::current_exception(), "Zip");
    }
  }
  fFileName = zipFileName;
  // Set last, so that a failed open leaves the object closed. Close and the destructor then return
  // at once and write no directory into a file that was not accepted.
  fMode = mode;
}

void TZipFile::Close() {
  if (fMode == TZipMode::zmClosed) return;
  std::unique_ptr<TFileStream> stream = std::move(fStream);
  TZipMode mode = fMode;
  // Marked closed before the directory is written, so that if the writing throws, the destructor
  // does not try it a second time.
  fMode = TZipMode::zmClosed;
  // The directory is written in both writing modes even when no entry was added, so a changed
  // comment is saved as well.
  if (mode != TZipMode::zmRead) {
    fStream = std::move(stream);
    try {
      WriteCentralDirectory();
    } catch (...) {
      fStream.reset();
      fFiles.clear();
      throw;
    }
    stream = std::move(fStream);
  }
  stream.reset();
  fFiles.clear();
  fComment.clear();
}

void TZipFile::CheckOpen(bool writing) const {
  if (fMode == TZipMode::zmClosed) throw EZipException("Zip: the archive is not open");
  if (writing && fMode == TZipMode::zmRead) throw EZipException("Zip: the archive is open for reading only");
}

void TZipFile::ReadCentralDirectory() {
  int64_t size = fStream->GetSize();
  // The end record is 22 bytes plus a comment of at most 65535, so it must lie in the last 65557
  // bytes. A smaller file is read whole.
  size_t tail = static_cast<size_t>(std::min<int64_t>(size, 22 + 65535));
  if (tail < 22) throw EZipException("Zip: \"" + fFileName + "\" is not a zip archive");
  std::string buf = ReadAt(*fStream, static_cast<uint64_t>(size) - tail, tail);
  size_t at = std::string::npos;
  // Searches backwards from the last place where 22 bytes still fit. The signature alone is not
  // enough, as the same bytes may occur in a comment or in data: the comment length must also end
  // exactly at the end of the file. In a 1000-byte tail with a 10-byte comment the record is found
  // at 968, because 968 + 22 + 10 = 1000.
  for (size_t i = tail - 22 + 1; i-- > 0;) {
    TByteReader r(buf, i, "end record");
    if (r.U32() != cEndSig) continue;
    TByteReader c(buf, i + 20, "end record");
    if (i + 22 + c.U16() == tail) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) throw EZipException("Zip: \"" + fFileName + "\" is not a zip archive");
  TByteReader e(buf, at + 4, "end record");
  // Skips the two disk numbers and the entry count of this disk; the total count follows.
  e.U16();
  e.U16();
  e.U16();
  uint64_t count = e.U16();
  uint64_t cdSize = e.U32();
  uint64_t cdOffset = e.U32();
  fComment = e.Bytes(e.U16());
  uint64_t endPos = static_cast<uint64_t>(size) - tail + at;
  // One marker among the three is enough to go to the ZIP64 record, and then all three values are
  // taken from it. The locator is the 20 bytes directly before the classic end record and points
  // to the 56-byte ZIP64 record.
  if (count == 0xFFFF || cdSize == cMax32 || cdOffset == cMax32) {
    if (endPos < 20) throw EZipException("Zip: damaged ZIP64 end record");
    std::string loc = ReadAt(*fStream, endPos - 20, 20);
    TByteReader l(loc, 0, "ZIP64 locator");
    if (l.U32() != cEnd64LocatorSig) throw EZipException("Zip: damaged ZIP64 locator");
    l.U32();
    uint64_t end64 = l.U64();
    // The first test must come before the subtraction, which would wrap around for an offset
    // beyond endPos.
    if (end64 > endPos || endPos - end64 < 56) throw EZipException("Zip: damaged ZIP64 end record");
    std::string rec = ReadAt(*fStream, end64, 56);
    TByteReader z(rec, 0, "ZIP64 end record");
    if (z.U32() != cEnd64Sig) throw EZipException("Zip: damaged ZIP64 end record");
    z.U64();
    z.U16();
    z.U16();
    z.U32();
    z.U32();
    z.U64();
    count = z.U64();
    cdSize = z.U64();
    cdOffset = z.U64();
  }
  // Compared without sums: offsets and sizes read from the file may be anything up to 2^64 - 1.
  if (cdOffset > endPos || cdSize > endPos - cdOffset) throw EZipException("Zip: damaged central directory");
  // Every entry takes at least its 46 fixed bytes.
  if (count > cdSize / 46) throw EZipException("Zip: damaged central directory");
  std::string cd = ReadAt(*fStream, cdOffset, static_cast<size_t>(cdSize));
  TByteReader r(cd, 0, "central directory");
  fFiles.clear();
  for (uint64_t n = 0; n < count; ++n) {
    if (r.U32() != cCentralSig) throw EZipException("Zip: damaged central directory");
    TZipHeader h;
    h.MadeByVersion = r.U16();
    h.RequiredVersion = r.U16();
    h.Flag = r.U16();
    h.CompressionMethod = r.U16();
    h.ModifiedDateTime = r.U32();
    h.CRC32 = r.U32();
    h.CompressedSize = r.U32();
    h.UncompressedSize = r.U32();
    uint16_t nameLen = r.U16(), extraLen = r.U16(), commentLen = r.U16();
    r.U16();
    h.InternalAttributes = r.U16();
    h.ExternalAttributes = r.U32();
    h.LocalHeaderOffset = r.U32();
    h.FileName = r.Bytes(nameLen);
    h.ExtraField = r.Bytes(extraLen);
    h.FileComment = r.Bytes(commentLen);
    // ZIP64 sizes and offset, in this order, for the fields that say 0xFFFFFFFF.
    for (size_t pos = 0; pos + 4 <= h.ExtraField.size();) {
      TByteReader x(h.ExtraField, pos, "extra field");
      uint16_t id = x.U16(), len = x.U16();
      if (id == 0x0001) {
        if (h.UncompressedSize == cMax32) h.UncompressedSize = x.U64();
        if (h.CompressedSize == cMax32) h.CompressedSize = x.U64();
        if (h.LocalHeaderOffset == cMax32) h.LocalHeaderOffset = x.U64();
      }
      pos += 4 + static_cast<size_t>(len);
    }
    // The 30 fixed bytes of the local header must fit in front of the directory, so OpenEntryData
    // can read them at this offset.
    if (h.LocalHeaderOffset > cdOffset || cdOffset - h.LocalHeaderOffset < 30)
      throw EZipException("Zip: damaged central directory");
    fFiles.push_back(std::move(h));
  }
  // New entries start where the old directory stands and overwrite it. After the first addition in
  // read-write mode the file has no complete directory until Close writes one.
  fEndOfData = cdOffset;
}

// Builds the directory and the end records in memory, then writes them in one go at fEndOfData.
// The header values written here are the ones a later ReadCentralDirectory relies on, so the
// conditions for the ZIP64 values must mirror those used there.
void TZipFile::WriteCentralDirectory() {
  std::string cd;
  for (const TZipHeader& h : fFiles) {
    // ZIP64 values, in this order, for the fields that say 0xFFFFFFFF.
    std::string zip64;
    if (h.UncompressedSize >= cMax32) Put64(zip64, h.UncompressedSize);
    if (h.CompressedSize >= cMax32) Put64(zip64, h.CompressedSize);
    if (h.LocalHeaderOffset >= cMax32) Put64(zip64, h.LocalHeaderOffset);
    std::string extra = ExtraWithoutZip64(h.ExtraField);
    if (!zip64.empty()) {
      std::string block;
      Put16(block, cZip64ExtraId);
      Put16(block, static_cast<uint16_t>(zip64.size()));
      extra = block + zip64 + extra;
    }
    if (extra.size() > 0xFFFF) throw EZipException("Zip: the extra field of \"" + h.FileName + "\" is too long");
    Put32(cd, cCentralSig);
    // The high byte names the system the entry was made on and is kept; only the low byte, the
    // format version, is raised. 0x031E becomes 0x032D.
    Put16(cd, zip64.empty() ? h.MadeByVersion : static_cast<uint16_t>((h.MadeByVersion & 0xFF00) | cZip64Version));
    PutEntryFields(cd, h, !zip64.empty());
    Put16(cd, static_cast<uint16_t>(h.FileName.size()));
    Put16(cd, static_cast<uint16_t>(extra.size()));
    Put16(cd, static_cast<uint16_t>(h.FileComment.size()));
    Put16(cd, 0);
    Put16(cd, h.InternalAttributes);
    Put32(cd, h.ExternalAttributes);
    Put32(cd, static_cast<uint32_t>(std::min(h.LocalHeaderOffset, cMax32)));
    cd += h.FileName + extra + h.FileComment;
  }
  const uint64_t cdSize = cd.size();
  const uint64_t count = fFiles.size();
  // A count of exactly 65535 needs ZIP64 too, because 0xFFFF in the classic record is the marker.
  // Large entries alone do not: their values sit in their own extra fields.
  if (count >= 0xFFFF || fEndOfData >= cMax32 || cdSize >= cMax32) {
    // The ZIP64 end record and its locator, before the classic end record.
    const uint64_t end64 = fEndOfData + cdSize;
    Put32(cd, cEnd64Sig);
    // The count leaves out the signature and this field itself: 56 - 12 = 44.
    Put64(cd, 44);  // the size of the rest of the record
    Put16(cd, static_cast<uint16_t>((fFiles.empty() ? 0x031E : fFiles.front().MadeByVersion & 0xFF00) | cZip64Version));
    Put16(cd, cZip64Version);
    Put32(cd, 0);
    Put32(cd, 0);
    Put64(cd, count);
    Put64(cd, count);
    Put64(cd, cdSize);
    Put64(cd, fEndOfData);
    Put32(cd, cEnd64LocatorSig);
    Put32(cd, 0);
    Put64(cd, end64);
    Put32(cd, 1);
  }
  Put32(cd, cEndSig);
  Put16(cd, 0);
  Put16(cd, 0);
  Put16(cd, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  Put16(cd, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  Put32(cd, static_cast<uint32_t>(std::min(cdSize, cMax32)));
  Put32(cd, static_cast<uint32_t>(std::min(fEndOfData, cMax32)));
  Put16(cd, static_cast<uint16_t>(std::min<size_t>(fComment.size(), 0xFFFF)));
  cd += fComment.substr(0, 0xFFFF);
  fStream->SetPosition(static_cast<int64_t>(fEndOfData));
  fStream->WriteString(cd);
  // Cuts off what lies beyond the new end, such as bytes of an addition that failed. Left there,
  // they would stop the end record from reaching the end of the file, and the search in
  // ReadCentralDirectory would not accept it.
  fStream->SetSize(static_cast<int64_t>(fEndOfData + cd.size()));
}

void TZipFile::Add(const std::string& fileName, const std::string& archiveFileName, TZipCompression compression) {
  CheckOpen(true);
  // Opened before the archive is touched, so a source file that cannot be opened changes nothing.
  TFileStream in(fileName, fmOpenRead);
  struct stat st {};
  if (::fstat(in.Handle(), &st) != 0) st.st_mtime = ::time(nullptr), st.st_mode = 0644;
  std::string name = archiveFileName.empty() ? fs::path(fileName).filename().string() : archiveFileName;
  // The Unix mode goes into the high word: a regular file with rights 0644 is 0x81A4, stored as
  // 0x81A40000. Only the nine permission bits are taken from the file.
  AddEntry(in, name, compression, DosDateTime(st.st_mtime), static_cast<uint32_t>((S_IFREG | (st.st_mode & 0777)) << 16));
}

void TZipFile::AddBytes(const std::string& data, const std::string& archiveFileName, TZipCompression compression) {
  TMemoryStream in(data);
  Add(in, archiveFileName, compression);
}

// Reads from the stream's current position onwards, so a caller who wants all of it must rewind
// first.
void TZipFile::Add(TStream& data, const std::string& archiveFileName, TZipCompression compression) {
  AddEntry(data, archiveFileName, compression, DosDateTime(::time(nullptr)), static_cast<uint32_t>((S_IFREG | 0644) << 16));
}

// Writes a provisional local header, then the data, then the header again with the real CRC and
// sizes. fEndOfData and fFiles change only in the last two lines, so an exception before them
// leaves the entry unlisted and its bytes free to be overwritten.
void TZipFile::AddEntry(TStream& data, const std::string& archiveFileName, TZipCompression compression,
                        uint32_t modified, uint32_t attributes) {
  CheckOpen(true);
  if (archiveFileName.empty()) throw EZipException("Zip: an entry needs a name");
  if (archiveFileName.size() > 0xFFFF) throw EZipException("Zip: the entry name is too long");
  TZipHeader h;
  h.FileName = archiveFileName;
  h.CompressionMethod = compression;
  // Version 1.0 of the format is enough for stored entries; deflate needs 2.0.
  h.RequiredVersion = compression == zcStored ? 10 : 20;
  // Bit 11 declares the name to be UTF-8. Pure ASCII names go without it, as they read the same
  // either way; the bytes are not checked, so callers must pass UTF-8.
  if (std::any_of(h.FileName.begin(), h.FileName.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    h.Flag |= 0x0800;
  h.ModifiedDateTime = modified;
  h.ExternalAttributes = attributes;
  h.LocalHeaderOffset = fEndOfData;
  THandlers handlers = HandlersOf(compression);

  // An entry that may reach 4 GiB carries its sizes in a ZIP64 field of its local header (its
  // size is known only once it is written, and the header keeps its length).
  const int64_t left = data.GetSize() - data.GetPosition();
  const bool zip64 = left >= cZip64EntryThreshold;
  fStream->SetPosition(static_cast<int64_t>(fEndOfData));
  fStream->WriteString(LocalHeader(h, zip64));
  int64_t dataStart = fStream->GetPosition();
  std::unique_ptr<TZipOutStream> out = handlers.compress(*fStream, this, h);
  uint32_t crc = 0;
  uint64_t total = 0;
  std::string buf(cChunk, '\0');
  // Called once before any data, so even an empty entry reports its start. The header passed along
  // has no final CRC or sizes yet.
  if (fOnProgress) fOnProgress(this, h.FileName, h, 0);
  for (;;) {
    int64_t n = data.Read(buf.data(), static_cast<int64_t>(buf.size()));
    if (n <= 0) break;
    // The CRC covers the uncompressed bytes, hence it is taken before they go to the compressor.
    crc = ZipCRC32(crc, buf.data(), static_cast<size_t>(n));
    out->WriteBuffer(buf.data(), n);
    total += static_cast<uint64_t>(n);
    if (fOnProgress) fOnProgress(this, h.FileName, h, total);
  }
  // The compressor may still hold data, so the stream must be finished before the archive position
  // is taken as the end of the entry.
  out->Finish();
  out.reset();
  uint64_t end = static_cast<uint64_t>(fStream->GetPosition());
  h.CRC32 = crc;
  h.CompressedSize = end - static_cast<uint64_t>(dataStart);
  h.UncompressedSize = total;
  // Nothing is recorded for an entry that cannot be described (a stream that did not tell its
  // size and grew past 4 GiB): the next entry or the directory overwrites its bytes.
  if (!zip64 && (h.CompressedSize >= cMax32 || h.UncompressedSize >= cMax32))
    throw EZipException("Zip: the entry \"" + h.FileName + "\" grew to 4 GiB or more from a stream that did not say it would");
  if (zip64) h.RequiredVersion = std::max(h.RequiredVersion, cZip64Version);
  // The second header must be exactly as long as the first, or it would run into the data. That is
  // why the zip64 choice made before writing is used again, whatever the size turned out to be.
  fStream->SetPosition(static_cast<int64_t>(h.LocalHeaderOffset));
  fStream->WriteString(LocalHeader(h, zip64));
  fEndOfData = end;
  fFiles.push_back(std::move(h));
}

std::vector<std::string> TZipFile::GetFileNames() const {
  std::vector<std::string> names;
  for (const TZipHeader& h : fFiles) names.push_back(h.FileName);
  return names;
}

// The reference points into fFiles: adding an entry or closing the archive may invalidate it, so
// copy the header if it has to last longer.
const TZipHeader& TZipFile::GetFileInfo(int index) const {
  if (index < 0 || index >= GetFileCount()) throw EZipException("Zip: entry index out of range");
  return fFiles[static_cast<size_t>(index)];
}

// A linear search with exact, case-sensitive comparison. Names may occur more than once, as adding
// does not check for them; the first one is returned and the others can be reached by index only.
int TZipFile::IndexOf(const std::string& fileName) const {
  for (size_t i = 0; i < fFiles.size(); ++i)
    if (fFiles[i].FileName == fileName) return static_cast<int>(i);
  return -1;
}

std::string TZipFile::Read(const std::string& fileName) {
  int index = IndexOf(fileName);
  if (index < 0) throw EZipException("Zip: the archive has no entry \"" + fileName + "\"");
  return Read(index);
}

std::unique_ptr<TStream> TZipFile::OpenEntryData(const TZipHeader& h) {
  std::string local = ReadAt(*fStream, h.LocalHeaderOffset, 30);
  TByteReader r(local, 0, "local header");
  if (r.U32() != cLocalSig) throw EZipException("Zip: damaged local header of \"" + h.FileName + "\"");
  // The name and extra lengths are taken from the local header, as its extra field may differ from
  // the one in the directory: a ZIP64 block there can be 20 bytes the directory lacks. With a
  // 5-byte name and such a block the data starts at the offset + 30 + 5 + 20.
  TByteReader lens(local, 26, "local header");
  uint64_t dataStart = h.LocalHeaderOffset + 30 + lens.U16();
  dataStart += lens.U16();
  fStream->SetPosition(static_cast<int64_t>(dataStart));
  // The stream returned reads from fStream and shares its position, so finish with it before using
  // the archive for anything else.
  return HandlersOf(h.CompressionMethod).decompress(*fStream, this, h);
}

std::string TZipFile::Read(int index) {
  CheckOpen(false);
  const TZipHeader h = GetFileInfo(index);
  // The declared size decides what is allocated and inflated: a small archive that declares a
  // huge entry is refused before anything is read.
  if (h.UncompressedSize > kMaxZipEntrySize)
    throw EZipException("Zip: the entry \"" + h.FileName + "\" declares " + std::to_string(h.UncompressedSize) +
                        " bytes, more than the cap of " + std::to_string(kMaxZipEntrySize) + " bytes");
  std::unique_ptr<TStream> in = OpenEntryData(h);
  std::string out;
  std::string buf(cChunk, '\0');
  while (out.size() < h.UncompressedSize) {
    // Never asks for more than the declared rest, because the stream of a stored entry is the
    // archive itself and does not stop where the entry ends.
    int64_t want = static_cast<int64_t>(std::min<uint64_t>(buf.size(), h.UncompressedSize - out.size()));
    int64_t n = in->Read(buf.data(), want);
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  // Data that ended early leaves out too short and is reported here as well, under the same
  // message as a wrong CRC.
  if (out.size() != h.UncompressedSize || ZipCRC32(0, out.data(), out.size()) != h.CRC32)
    throw EZipException("Zip: CRC-32 check failed for \"" + h.FileName + "\"");
  return out;
}

uint64_t TZipFile::ReadTo(int index, TStream& dest) {
  CheckOpen(false);
  const TZipHeader h = GetFileInfo(index);
  std::unique_ptr<TStream> in = OpenEntryData(h);
  std::string buf(cChunk, '\0');
  uint64_t done = 0;
  uint32_t crc = 0;
  for (;;) {
    // One byte more than declared is asked for at the end, so that an entry that inflates past its
    // declared size is seen rather than cut.
    const uint64_t left = h.UncompressedSize - done;
    const int64_t want = static_cast<int64_t>(std::min<uint64_t>(buf.size(), left + 1));
    const int64_t n = in->Read(buf.data(), want);
    if (n <= 0) break;
    if (static_cast<uint64_t>(n) > left)
      throw EZipException("Zip: the entry \"" + h.FileName + "\" inflates beyond its declared size");
    crc = ZipCRC32(crc, buf.data(), static_cast<size_t>(n));
    dest.WriteBuffer(buf.data(), n);
    done += static_cast<uint64_t>(n);
  }
  if (done != h.UncompressedSize || crc != h.CRC32)
    throw EZipException("Zip: CRC-32 check failed for \"" + h.FileName + "\"");
  return done;
}

void TZipFile::Extract(const std::string& fileName, const std::string& path, bool createSubdirs) {
  int index = IndexOf(fileName);
  if (index < 0) throw EZipException("Zip: the archive has no entry \"" + fileName + "\"");
  Extract(index, path, createSubdirs);
}

void TZipFile::Extract(int index, const std::string& path, bool createSubdirs) {
  const std::string name = GetFileInfo(index).FileName;
  // The full name is checked even when only its last part will be used, so an entry with a path
  // leading outside is refused in both cases.
  fs::path target = ConfinedTarget(path, name);
  bool isDir = name.back() == '/' || name.back() == '\\';
  if (!createSubdirs) {
    // Without subfolders a folder entry has nothing to write.
    if (isDir) return;
    target = ConfinedTarget(path, fs::path(name).filename().string());
  }
  // The folders an entry needs; a file in their way is the archive's fault, raised as the zip's.
  auto makeFolders = [&](const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw EZipException("Zip: cannot make the folder of \"" + name + "\": " + ec.message());
  };
  if (isDir) {
    makeFolders(target);
    return;
  }
  // The whole entry is held in memory, so the kMaxZipEntrySize cap of Read applies to extraction
  // too.
  std::string bytes = Read(index);  // read first: a failure leaves no file behind
  makeFolders(target.parent_path());
  TFileStream out(target.string(), fmCreate);
  out.WriteString(bytes);
}

void TZipFile::ExtractAll(const std::string& path) {
  CheckOpen(false);
  // Every name is checked before the first file is written.
  for (const TZipHeader& h : fFiles) ConfinedTarget(path, h.FileName);
  for (int i = 0; i < GetFileCount(); ++i) Extract(i, path, true);
}

}  // namespace kestrova
