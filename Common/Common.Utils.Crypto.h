// Common.Utils.Crypto.h - symmetric encryption (AES-256-CBC with PKCS#7 padding), password
// scrambling, login tokens, the launcher token file, SHA-256 digests, Base64 and secure random
// bytes.
//
// Byte arrays are std::string holding raw bytes. Keys are at least 32 bytes, initialisation
// vectors at least 16 (longer ones contribute their first 32 or 16 bytes); shorter ones are
// refused with EArgumentException.
//
// Deployment secrets: the password-scrambling key and vector (and any other built-in secret of
// the system) are read once per process from the INI file "secrets.ini" in the configuration
// directory ("/etc/kestrova/secrets.ini"), section "Password", keys "Key" and "IV". A missing file,
// section or key (or an empty value) keeps the built-in default, so an installation that sets
// nothing interoperates with every other one. Every program of one installation must read the
// same pair; give the file to root (or the service account) with mode 0640. The values are never
// logged nor written into error texts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Common.Export.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.SysUtils.h"

// OpenSSL's digest context (EVP_MD_CTX), kept out of this header.
struct evp_md_ctx_st;

namespace kestrova {

class TStream;
class Variant;

//! A decryption that failed: wrong key or vector, or damaged data.
KS_DECLARE_RTL_ERROR(ECryptError, Exception)

// ---- deployment secrets --------------------------------------------------------------------
//! The path of the deployment's secrets file: ConfigDir + "secrets.ini".
KS_COMMON_API std::string SecretsFileName();
//! The value of a key in a section of the secrets file, or def when it is missing or empty. The
//! file is read on the first call and kept for the life of the process.
KS_COMMON_API std::string DeploymentSecret(const std::string& section, const std::string& key,
                                           const std::string& def);
//! Forgets what was read, so that the next DeploymentSecret reads the file again (tests, tools).
KS_COMMON_API void ReloadDeploymentSecrets();
//! The password-scrambling key (section "Password", key "Key"); raises EArgumentException naming
//! the setting (never its value) when it is shorter than 32 bytes.
KS_COMMON_API std::string PasswordScramblingKey();
//! The password-scrambling initialisation vector (section "Password", key "IV"), at least 16 bytes.
KS_COMMON_API std::string PasswordScramblingIV();

// ---- encryption ----------------------------------------------------------------------------
//! Encrypts the first count bytes: the result is count rounded up to a multiple of 16, or
//! count + 16 when it is one already. A count outside 0 .. size is refused.
KS_COMMON_API std::string Encrypt(const std::string& bytes, int64_t count, std::string_view key, std::string_view iv);
//! Decrypts the whole array (count is not used) and removes the padding; raises ECryptError when
//! the padding is wrong (wrong key or vector, or damaged data).
KS_COMMON_API std::string Decrypt(const std::string& bytes, int64_t count, std::string_view key, std::string_view iv);
//! Encrypts the source from its position into the destination at its position; an empty source
//! writes nothing.
KS_COMMON_API void Encrypt(TStream& source, std::string_view key, std::string_view iv, TStream& dest);
//! Decrypts the source into the destination; raises ECryptError on a wrong final block (what was
//! written before it stays in the destination).
KS_COMMON_API void Decrypt(TStream& source, std::string_view key, std::string_view iv, TStream& dest);
//! The UTF-8 bytes of the text, encrypted, as MIME Base64 (CRLF after every 76 characters).
KS_COMMON_API std::string Encrypt(const std::string& text, std::string_view key, std::string_view iv);
//! The Base64 text decoded and decrypted; raises ECryptError when it does not decrypt.
KS_COMMON_API std::string Decrypt(const std::string& text, std::string_view key, std::string_view iv);
//! Encrypt(text) with the password-scrambling key and vector.
KS_COMMON_API std::string CryptPassword(const std::string& text);
//! Decrypt(text) with the password-scrambling key and vector; raises ECryptError when it does not decrypt.
KS_COMMON_API std::string DecryptPassword(const std::string& text);

// ---- login tokens --------------------------------------------------------------------------
//! The UTC clock of the login tokens.
using TUtcClock = std::function<TDateTime()>;
//! Replaces the clock of the login tokens (tests); an empty function restores NowUTC.
KS_COMMON_API void SetLoginTokenClock(TUtcClock clock);
//! A scrambled token of a fresh identifier, the user, the password and the UTC time now.
KS_COMMON_API std::string EncodeLoginToken(const std::string& user, const std::string& password);
//! True with user and password set when the token decodes into four fields and its time lies
//! between now - minutes and now + 1 minute. A stale token sets user to the name + " has a stale
//! token"; a malformed one leaves both untouched.
KS_COMMON_API bool DecodeLoginToken(const std::string& token, std::string& user, std::string& password, int minutes);

// ---- launcher token file ----------------------------------------------------------------------
// Small named values a launcher keeps between runs, in one scrambled file: UTF-8 with byte-order
// mark, holding CryptPassword of the list text, which is the entries name=value joined by line
// feeds (an entry with a blank, a control character or a double quote is written in double
// quotes, inner quotes doubled). Names match without regard to case; the first match counts.

//! The value under name, or def when the file, the name or its value is missing; raises the file's
//! or the scrambling's error (EFOpenError, ECryptError) when it cannot be read or unscrambled.
KS_COMMON_API std::string ReadLauncherTokenData(const std::string& fileName, const std::string& name,
                                                const std::string& def);
//! Stores value under name (the entry takes the name's letter case of this call; an empty value
//! removes it) and replaces the file in one rename, private to the user (0600). A failure leaves
//! the file as it was.
KS_COMMON_API void WriteLauncherTokenData(const std::string& fileName, const std::string& name,
                                          const std::string& value);

// ---- digests -------------------------------------------------------------------------------
//! SHA-256 of the first count bytes (-1: all); empty for a count of 0 or less.
KS_COMMON_API std::string GetHashBytes(const std::string& bytes, int64_t count);
//! SHA-256 of a variant's bytes (numbers in memory form, texts as UTF-16, arrays of fixed-size
//! elements packed); empty for null, empty, references and arrays of other elements.
KS_COMMON_API std::string GetHashBytes(const Variant& v);
//! Each byte as two upper-case hexadecimal digits.
KS_COMMON_API std::string HashDigestAsString(const std::string& bytes);
//! HashDigestAsString(GetHashBytes(bytes, -1)): 64 digits, empty for empty input.
KS_COMMON_API std::string GetHashString(const std::string& bytes);
inline std::string GetHashString(const char* text) { return GetHashString(std::string(text)); }
//! The digest of a variant's bytes (GetHashBytes(v)) as hexadecimal text.
KS_COMMON_API std::string GetHashString(const Variant& v);

//! SHA-256 fed in pieces, for content too large to hold: Text gives the digest of what was fed
//! since the start (or the last Restart) as GetHashString gives it, empty when no byte was fed.
class KS_COMMON_API TSHA256Digest {
public:
  TSHA256Digest();
  ~TSHA256Digest();
  TSHA256Digest(const TSHA256Digest&) = delete;
  TSHA256Digest& operator=(const TSHA256Digest&) = delete;
  void Update(const void* data, size_t size);
  //! Forgets what was fed.
  void Restart();
  //! The digest; the next Update begins a new one.
  std::string Text();
  //! The bytes fed since the start.
  uint64_t Size() const noexcept { return fSize; }

private:
  ::evp_md_ctx_st* fContext;
  uint64_t fSize = 0;
};

//! The SHA-256 of a file's content read in pieces of 1 MiB, as GetHashString gives it (empty for
//! an empty file).
KS_COMMON_API std::string FileHashString(const std::string& path);

//! SHA-256 of a content that arrives in pieces, computed on a thread of its own while the caller
//! goes on receiving: Piece hands over a copy of each piece (gathered in blocks of 2 MiB, and
//! waiting while 8 MiB wait to be hashed), a piece at offset 0 without bytes starts over (a content received anew), and Text
//! waits for the rest and gives the digest as GetHashString gives it (empty for no bytes). A
//! failure of the digest raises from the next Piece or from Text.
class KS_COMMON_API TStreamingDigest {
public:
  TStreamingDigest();
  ~TStreamingDigest();
  TStreamingDigest(const TStreamingDigest&) = delete;
  TStreamingDigest& operator=(const TStreamingDigest&) = delete;
  void Piece(int64_t offset, const void* data, size_t size);
  std::string Text();

private:
  struct TState;
  std::unique_ptr<TState> fState;
};
//! SHA-256 of the UTF-8 bytes of a text: GetHashBytes(text, -1).
inline std::string GetHashBytes(const std::string& text) { return GetHashBytes(text, -1); }
inline std::string GetHashBytes(const char* text) { return GetHashBytes(std::string(text), -1); }

// ---- Base64 and random ---------------------------------------------------------------------
// Both pairs share one coder: the standard alphabet ending with "+" and "/", "=" padding.
//! Standard Base64 with "=" padding; with lineLength > 0 a CRLF after every lineLength characters
//! (none after the last line).
KS_COMMON_API std::string Base64Encode(std::string_view bytes, int lineLength = 76);
//! Decodes Base64 as MIME text: line breaks and every other character outside the alphabet are
//! passed over.
KS_COMMON_API std::string Base64Decode(std::string_view text);
//! Base64 of the bytes (of a text: of its UTF-8 bytes) on one line; empty for no bytes.
KS_COMMON_API std::string Encode64(std::string_view bytes);
//! The text whose UTF-8 bytes the Base64 text encodes (malformed UTF-8 becomes U+FFFD); empty
//! for an empty text. Strict: the text is length / 4 * 3 bytes less one per "=" among its last two
//! characters, read up to the first character outside the alphabet; any other number of bytes
//! (a foreign character before the padding, a length that is no multiple of four) fails an
//! assertion and gives nothing.
KS_COMMON_API std::string Decode64(std::string_view text);
//! Cryptographically secure random bytes.
KS_COMMON_API std::string RandomBytes(size_t count);

}  // namespace kestrova
