// Common.ZipProtected.cpp - the traditional PKWARE encryption of zip entries.
//
// The archive class asks its per-method stream factories for the streams of every entry; the
// factories registered here encrypt and decrypt for a TEncryptedZipFile with a password and
// behave like the plain ones for every other archive.
#include "Common.ZipProtected.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include <openssl/rand.h>

#include "Common.Resources.h"

namespace kestrova {

EZipInvalidOperation::~EZipInvalidOperation() = default;
EZipPasswordException::~EZipPasswordException() = default;
EZipNoPassword::~EZipNoPassword() = default;
EZipInvalidPassword::~EZipInvalidPassword() = default;

namespace fs = std::filesystem;

namespace {

const char* const kInvalidOperationText = "Zip: invalid stream operation!";

constexpr int64_t cEncryptPiece = 65536;
constexpr int64_t cSkipPiece = 61440;
constexpr int64_t cDeflatePiece = 1048576;
constexpr int cHeaderSize = 12;

// Lookup table for the reflected CRC-32 with polynomial 0xEDB88320, one entry for each byte value,
// built by eight shift steps per entry. For i = 128 the first seven steps only shift the 1 down to
// bit 0, and the eighth gives 0xEDB88320 itself.
struct TCrcTable {
  uint32_t t[256];
  TCrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};
const TCrcTable kCrc;

// The byte an entry's decrypted encryption header ends with: the high byte of the CRC-32, or,
// for entries whose sizes follow the data (flag bit 3), the high byte of the modification time,
// because such writers do not know the CRC-32 before the data.
uint8_t CheckByte(const TZipHeader& h) {
  // With bit 3 set, a ModifiedDateTime of 0x5A216C80 gives 0x6C. Without it, a CRC-32 of
  // 0xA1B2C3D4 gives 0xA1.
  if (h.Flag & 0x0008) return static_cast<uint8_t>((h.ModifiedDateTime >> 8) & 0xFF);
  return static_cast<uint8_t>(h.CRC32 >> 24);
}

const TEncryptedZipFile* AsEncrypted(const TZipFile* archive) { return dynamic_cast<const TEncryptedZipFile*>(archive); }

void RegisterHandlers() {
  TZipFile::RegisterCompressionHandler(
      zcDeflate,
      [](TStream& out, TZipFile* archive, TZipHeader& header) -> std::unique_ptr<TZipOutStream> {
        // An empty password also takes the plain path here. The window value -15 makes zlib write
        // raw deflate data without its own header and trailer, as zip entries require.
        if (!TEncryptedZipFile::HasPassword(archive)) return std::make_unique<TZCompressionStream>(out, -1, -15);
        return std::make_unique<TEncryptedZCompressionStream>(AsEncrypted(archive)->Password(), out, header);
      },
      [](TStream& in, TZipFile* archive, const TZipHeader& header) -> std::unique_ptr<TStream> {
        const TEncryptedZipFile* enc = AsEncrypted(archive);
        // Bit 0 of the flags marks an encrypted entry. When it is set and the password is empty,
        // constructing the decrypting stream throws EZipNoPassword.
        if ((header.Flag & 1) && enc != nullptr) {
          auto source = std::make_unique<TDecryptStream>(in, enc->Password(), header);
          // The reference is taken before the move because the order in which arguments are
          // evaluated is unspecified; writing *source beside std::move(source) could dereference
          // an emptied pointer.
          TStream& s = *source;
          return std::make_unique<TZDecompressionStream>(s, -15, std::move(source));
        }
        return std::make_unique<TZDecompressionStream>(in, -15);
      });
  // Stored entries are written plain, but other tools encrypt them too (small files above all):
  // reading them decrypts like deflated ones.
  TZipFile::RegisterCompressionHandler(
      zcStored, nullptr, [](TStream& in, TZipFile* archive, const TZipHeader& header) -> std::unique_ptr<TStream> {
        const TEncryptedZipFile* enc = AsEncrypted(archive);
        if ((header.Flag & 1) && enc != nullptr) return std::make_unique<TDecryptStream>(in, enc->Password(), header);
        return nullptr;  // the plain stored reader
      });
}

// Called at load and again by each TEncryptedZipFile constructor, so an archive built during
// static initialisation already finds the handlers. Exceptions are swallowed inside the call, so
// the once flag counts as done even after a failure and registration is not tried again.
void EnsureRegistered() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      RegisterHandlers();
    } catch (...) {
      // Without the handlers archives stay plain; nothing else depends on them.
    }
  });
}

// Once per process, when the library loads.
const bool gRegistered = (EnsureRegistered(), true);

}  // namespace

// ---------------------------------------------------------------------------------------------
// TCryptor

void TCryptor::InitKeys(const std::string& password) {
  // Fixed start values of the format. The password is then fed byte by byte, so the same password
  // always leads to the same key state; rewinding in TDecryptStream::Seek relies on this.
  fKey[0] = 0x12345678;
  fKey[1] = 0x23456789;
  fKey[2] = 0x34567890;
  for (char c : password) UpdateKeys(static_cast<uint8_t>(c));
}

uint32_t TCryptor::UpdateCRC32(uint32_t crc, uint8_t byte) { return kCrc.t[(crc ^ byte) & 0xFF] ^ (crc >> 8); }

// The order matters: the second key uses the first key's new value, and the third uses the top
// byte of the second key's new value. The arithmetic is meant to wrap at 32 bits.
void TCryptor::UpdateKeys(uint8_t byte) {
  fKey[0] = UpdateCRC32(fKey[0], byte);
  fKey[1] = (fKey[1] + (fKey[0] & 0xFF)) * 134775813u + 1;
  fKey[2] = UpdateCRC32(fKey[2], static_cast<uint8_t>(fKey[1] >> 24));
}

// Derives the next keystream byte from the third key without changing any key. For 0x34567890,
// temp is 0x7892, and 0x7892 * 0x7893 has the low 16 bits 0xABD6, so the result is 0xAB. The
// product is formed unsigned because it can exceed the range of int.
uint8_t TCryptor::CalcDecryptByte() const {
  uint16_t temp = static_cast<uint16_t>((fKey[2] | 2) & 0xFFFF);
  return static_cast<uint8_t>((static_cast<uint32_t>(temp) * (temp ^ 1u)) >> 8);
}

uint8_t TCryptor::EncryptByte(uint8_t byte) {
  // The keystream byte must be taken before the keys move on, and the keys are fed the plain byte,
  // not the encrypted one. DecryptByte mirrors this by updating with the byte it has just
  // recovered; otherwise both sides would drift apart after one byte.
  uint8_t t = CalcDecryptByte();
  UpdateKeys(byte);
  return static_cast<uint8_t>(byte ^ t);
}

uint8_t TCryptor::DecryptByte(uint8_t byte) {
  uint8_t plain = static_cast<uint8_t>(byte ^ CalcDecryptByte());
  UpdateKeys(plain);
  return plain;
}

// ---------------------------------------------------------------------------------------------
// TCryptStream

TCryptStream::TCryptStream(TStream& stream, const std::string& password, const TZipHeader& header)
    : fCryptor(std::make_unique<TCryptor>()), fPassword(password), fStream(stream), fZipHeader(header) {
  if (fPassword.empty()) throw EZipNoPassword(resZipNoPassword);
  // Remembers where the encryption header begins, so that a decrypting stream can return there and
  // replay it.
  fStreamStartPos = fStream.GetPosition();
  fCryptor->InitKeys(fPassword);
}

TCryptStream::~TCryptStream() = default;

// The base refuses both directions; a derived stream overrides the one it supports.
int64_t TCryptStream::Read(void*, int64_t) { throw EZipInvalidOperation(kInvalidOperationText); }

int64_t TCryptStream::Write(const void*, int64_t) { throw EZipInvalidOperation(kInvalidOperationText); }

int64_t TCryptStream::Seek(int64_t offset, TSeekOrigin origin) {
  if (offset == 0 && origin == TSeekOrigin::soCurrent) return fStream.GetPosition();
  throw EZipInvalidOperation(kInvalidOperationText);
}

// ---------------------------------------------------------------------------------------------
// TDecryptStream

TDecryptStream::TDecryptStream(TStream& stream, const std::string& password, const TZipHeader& header)
    : TCryptStream(stream, password, header) {
  // CompressedSize includes the 12 header bytes: an entry of 112 bytes holds 100 bytes of data.
  // Seeks from the end use this value.
  fStreamSize = static_cast<int64_t>(fZipHeader.CompressedSize) - cHeaderSize;
  ReadHeader();
}

TDecryptStream::~TDecryptStream() = default;

// Decrypting the header also advances the keys past its 12 bytes, so it must run right after
// InitKeys and before any data is read. An entry too short to hold the header is reported as a
// wrong password too.
void TDecryptStream::ReadHeader() {
  uint8_t head[cHeaderSize];
  if (Read(head, cHeaderSize) != cHeaderSize) throw EZipInvalidPassword(resZipInvalidPassword);
  // Just one byte is compared, so about one wrong password in 256 passes here and shows up later
  // as unreadable data.
  if (head[cHeaderSize - 1] != CheckByte(fZipHeader)) throw EZipInvalidPassword(resZipInvalidPassword);
}

int64_t TDecryptStream::Read(void* buffer, int64_t count) {
  int64_t n = fStream.Read(buffer, count);
  uint8_t* p = static_cast<uint8_t*>(buffer);
  // Decrypts in place and strictly in order, because each key state depends on all bytes before
  // it. A result of 0 or less from the source leaves the buffer as it is.
  for (int64_t i = 0; i < n; ++i) p[i] = fCryptor->DecryptByte(p[i]);
  return n;
}

// Moves forward by decrypting and discarding, since jumping over bytes would leave the keys
// behind. It stops early when the source ends.
int64_t TDecryptStream::Skip(int64_t count) {
  uint8_t buf[cSkipPiece];
  while (count > 0) {
    int64_t n = Read(buf, std::min(count, cSkipPiece));
    if (n <= 0) break;
    count -= n;
  }
  return fStream.GetPosition();
}

// Positions count in the entry's decrypted data (after the encryption header).
int64_t TDecryptStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t dataStart = fStreamStartPos + cHeaderSize;
  // The position is derived from the underlying stream, so nothing else may move that stream
  // between calls.
  int64_t position = fStream.GetPosition() - dataStart;
  int64_t target = origin == TSeekOrigin::soBeginning ? offset
                   : origin == TSeekOrigin::soCurrent ? position + offset
                                                      : fStreamSize + offset;
  if (target < 0) throw EZipInvalidOperation(kInvalidOperationText);
  // The keys cannot run backwards, so going back restarts the entry. From 100 to 40, it returns to
  // the header, resets the keys, reads the 12 header bytes again and discards 40 data bytes.
  if (target < position) {
    fStream.SetPosition(fStreamStartPos);
    fCryptor->InitKeys(fPassword);
    ReadHeader();
    return Skip(target);
  }
  return Skip(target - position);
}

// ---------------------------------------------------------------------------------------------
// TEncryptStream

TEncryptStream::TEncryptStream(TStream& stream, const std::string& password, const TZipHeader& header)
    : TCryptStream(stream, password, header) {
  uint8_t head[cHeaderSize];
  // Eleven random bytes make equal data under the same password encrypt differently each time; the
  // twelfth is the check byte. The header's CRC-32 must therefore be final before this object is
  // constructed.
  if (RAND_bytes(head, cHeaderSize - 1) != 1) throw EZipException("Zip: no random bytes for the encryption header");
  head[cHeaderSize - 1] = static_cast<uint8_t>(fZipHeader.CRC32 >> 24);
  Write(head, cHeaderSize);
}

TEncryptStream::~TEncryptStream() = default;

// Encrypts in a copy so the caller's buffer stays unchanged, with at most 65536 bytes copied at a
// time: 150000 bytes go out as 65536, 65536 and 18928.
int64_t TEncryptStream::Write(const void* buffer, int64_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  std::vector<uint8_t> piece;
  for (int64_t done = 0; done < count;) {
    int64_t n = std::min(count - done, cEncryptPiece);
    piece.assign(p + done, p + done + n);
    for (uint8_t& b : piece) b = fCryptor->EncryptByte(b);
    fStream.WriteBuffer(piece.data(), n);
    done += n;
  }
  return count;
}

// ---------------------------------------------------------------------------------------------
// TEncryptedZCompressionStream

TEncryptedZCompressionStream::TEncryptedZCompressionStream(const std::string& password, TStream& target,
                                                           TZipHeader& header)
    : fPassword(password), fTarget(target), fZipHeader(header) {}

TEncryptedZCompressionStream::~TEncryptedZCompressionStream() = default;

int64_t TEncryptedZCompressionStream::Read(void* buffer, int64_t count) { return fData.Read(buffer, count); }

// Data is only collected in memory; nothing reaches the target before Finish.
int64_t TEncryptedZCompressionStream::Write(const void* buffer, int64_t count) { return fData.Write(buffer, count); }

int64_t TEncryptedZCompressionStream::Seek(int64_t offset, TSeekOrigin origin) { return fData.Seek(offset, origin); }

// The check byte of the encryption header needs the CRC-32 before the first data byte, which is
// why the entry is collected whole first.
void TEncryptedZCompressionStream::Finish() {
  if (fFinished) return;
  // Set before the work, so a call after a failed one does not append a second encryption header
  // to the target.
  fFinished = true;
  const std::string& data = fData.Bytes();
  fZipHeader.Flag |= 1;
  fZipHeader.CRC32 = ZipCRC32(0, data.data(), data.size());
  // Constructed after the flag and CRC-32 are set, because its constructor already writes the
  // encryption header. Data then runs through deflate into encrypt and on to the target, so it is
  // compressed first and encrypted second.
  TEncryptStream encrypt(fTarget, fPassword, fZipHeader);
  TZCompressionStream deflate(encrypt, -1, -15);
  for (size_t done = 0; done < data.size();) {
    size_t n = std::min<size_t>(data.size() - done, static_cast<size_t>(cDeflatePiece));
    deflate.WriteBuffer(data.data() + done, static_cast<int64_t>(n));
    done += n;
  }
  // Flushes the rest of the compressed data through the encrypting stream, which must still exist
  // at this point. An empty entry also gets its header and an empty deflate stream.
  deflate.Finish();
}

// ---------------------------------------------------------------------------------------------
// TEncryptedZipFile

TEncryptedZipFile::TEncryptedZipFile(const std::string& password) : fPassword(password) { EnsureRegistered(); }

TEncryptedZipFile::~TEncryptedZipFile() {
  try {
    Close();  // while this is still an encrypted archive for the factories
  } catch (...) {
  }
}

// False for a null archive, for other archive classes and for an empty password.
bool TEncryptedZipFile::HasPassword(const TZipFile* archive) {
  const TEncryptedZipFile* enc = AsEncrypted(archive);
  return enc != nullptr && !enc->fPassword.empty();
}

void TEncryptedZipFile::ZipDirectoryContents(const std::string& zipFileName, const std::string& path,
                                             const std::string& password, TZipCompression compression,
                                             TZipProgressEvent progress) {
  std::error_code ec;
  if (fs::exists(zipFileName, ec)) fs::remove(zipFileName);
  std::string base = path;
  // The trailing slash makes the cut below yield relative names: with "/data/in/" as base,
  // "/data/in/sub/a.txt" is stored as "sub/a.txt".
  if (base.empty() || base.back() != '/') base += '/';
  std::vector<std::string> files;
  // The list is complete before the archive is created, so a new zip inside the directory does not
  // pack itself. Directories get no entries, so empty ones are left out.
  for (const auto& e : fs::recursive_directory_iterator(base))
    if (e.is_regular_file()) files.push_back(e.path().string());
  // Directory iteration has no defined order; sorting keeps the entry order repeatable.
  std::sort(files.begin(), files.end());
  TEncryptedZipFile zip(password);
  if (progress) zip.SetOnProgress(std::move(progress));
  zip.Open(zipFileName, TZipMode::zmWrite);
  for (const std::string& f : files) zip.Add(f, f.substr(base.size()), compression);
  // Closed explicitly so that errors reach the caller; the destructor would swallow them.
  zip.Close();
}

}  // namespace kestrova
