// Common.ZipProtected.h - password-protected zip archives: TEncryptedZipFile writes and reads its
// deflated entries with the traditional PKWARE encryption (ZipCrypto); the cryptor and the
// encrypting and decrypting streams that do the work.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common.Export.h"
#include "Common.Rtl.Zip.h"

namespace kestrova {

//! A stream operation the encryption streams do not offer.
KS_DECLARE_RTL_ERROR(EZipInvalidOperation, EZipException)
//! A missing or wrong archive password.
KS_DECLARE_RTL_ERROR(EZipPasswordException, EZipException)
//! An encrypted entry, or writing with encryption, without a password.
KS_DECLARE_RTL_ERROR(EZipNoPassword, EZipPasswordException)
//! A password that does not open the entry.
KS_DECLARE_RTL_ERROR(EZipInvalidPassword, EZipPasswordException)

//! The three keys of the traditional encryption and their steps.
class KS_COMMON_API TCryptor {
public:
  //! Sets the standard initial keys and feeds the password's bytes through UpdateKeys.
  void InitKeys(const std::string& password);
  //! The key update with one plain byte.
  void UpdateKeys(uint8_t byte);
  //! The next key-stream byte.
  uint8_t CalcDecryptByte() const;
  //! Encrypts one byte (and updates the keys with it).
  uint8_t EncryptByte(uint8_t byte);
  //! Decrypts one byte (and updates the keys with the result).
  uint8_t DecryptByte(uint8_t byte);
  //! One table-driven step of the ZIP CRC-32.
  static uint32_t UpdateCRC32(uint32_t crc, uint8_t byte);

private:
  uint32_t fKey[3] = {0, 0, 0};
};

//! Base of the encrypting and decrypting streams over an archive stream (not owned).
class KS_COMMON_API TCryptStream : public TStream {
public:
  //! Raises EZipNoPassword for an empty password; keys are initialised from the password.
  TCryptStream(TStream& stream, const std::string& password, const TZipHeader& header);
  ~TCryptStream() override;
  //! Raises EZipInvalidOperation.
  int64_t Read(void* buffer, int64_t count) override;
  //! Raises EZipInvalidOperation.
  int64_t Write(const void* buffer, int64_t count) override;
  //! Only a seek by 0 from the current position: the underlying stream's position.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

protected:
  std::unique_ptr<TCryptor> fCryptor;
  std::string fPassword;
  TStream& fStream;
  int64_t fStreamStartPos = 0;
  int64_t fStreamSize = 0;
  TZipHeader fZipHeader;
};

//! Reads and decrypts an entry's data; checks the 12-byte encryption header on creation.
class KS_COMMON_API TDecryptStream : public TCryptStream {
public:
  //! Raises EZipInvalidPassword when the header's check byte does not match.
  TDecryptStream(TStream& stream, const std::string& password, const TZipHeader& header);
  ~TDecryptStream() override;
  int64_t Read(void* buffer, int64_t count) override;
  //! Seeks in the decrypted data (backwards by starting over).
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  //! Reads and discards count bytes; the underlying stream's position.
  int64_t Skip(int64_t count);

private:
  void ReadHeader();
};

//! Encrypts what is written into the archive stream; writes the encryption header on creation.
class KS_COMMON_API TEncryptStream : public TCryptStream {
public:
  TEncryptStream(TStream& stream, const std::string& password, const TZipHeader& header);
  ~TEncryptStream() override;
  int64_t Write(const void* buffer, int64_t count) override;
};

//! Collects an entry in memory; Finish writes it encrypted and deflated into the archive.
class KS_COMMON_API TEncryptedZCompressionStream : public TZipOutStream {
public:
  TEncryptedZCompressionStream(const std::string& password, TStream& target, TZipHeader& header);
  ~TEncryptedZCompressionStream() override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  //! Sets the encryption flag and the CRC-32 in the header and writes the entry.
  void Finish() override;

private:
  TMemoryStream fData;
  std::string fPassword;
  TStream& fTarget;
  TZipHeader& fZipHeader;
  bool fFinished = false;
};

//! A zip archive with a password; without one it is a plain archive.
class KS_COMMON_API TEncryptedZipFile : public TZipFile {
public:
  explicit TEncryptedZipFile(const std::string& password);
  ~TEncryptedZipFile() override;
  //! The archive's password.
  const std::string& Password() const { return fPassword; }
  //! True for a TEncryptedZipFile with a non-empty password.
  static bool HasPassword(const TZipFile* archive);
  //! Replaces zipFileName by an archive of every file under path (names relative to path, "/"
  //! between the parts), encrypted when the password is not empty.
  static void ZipDirectoryContents(const std::string& zipFileName, const std::string& path,
                                   const std::string& password, TZipCompression compression = zcDeflate,
                                   TZipProgressEvent progress = nullptr);

private:
  std::string fPassword;
};

}  // namespace kestrova
