// Common.Utils.Crypto.cpp - AES-256-CBC, SHA-256 and random bytes through OpenSSL's libcrypto, the
// password scrambling and what is stored scrambled with it (login tokens, the launcher token file).
#include "Common.Utils.Crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Common.Environment.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Rtl.IniFile.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Text.h"

namespace kestrova {

// Encrypts, hashes and encodes byte strings, streams and files. Encryption runs through Cipher for
// strings and CipherStream for streams, which share NewCipher, Update and Final; the text forms
// add Base64. CryptPassword and DecryptPassword feed that path with the key and vector that
// DeploymentSecret caches from the secrets file, and login tokens and the launcher token file are
// built on this pair. Hashing is done in one call by GetHashBytes, piece by piece by
// TSHA256Digest, or on a thread of its own by TStreamingDigest, which is fed through a bounded
// queue of blocks.
ECryptError::~ECryptError() = default;

namespace {

// Built-in defaults of the password scrambling; deployments override them in the secrets file.
constexpr const char* kDefaultPasswordKey = "vemuro+~]=&?[[[:'=-;;/!kami?~==!>";
constexpr const char* kDefaultPasswordIV = "^#%mq^^w73920461";
constexpr int kKeySize = 32;
constexpr int kIVSize = 16;
constexpr int kBlockSize = 16;

// ---- deployment secrets ---------------------------------------------------------------------

std::mutex gSecretsLock;
// No value means not read yet, which differs from an empty map, the result of a file without
// entries. gSecretsLock guards it.
std::optional<std::map<std::string, std::string>> gSecrets;  // "section\nkey" -> value

// Lowering both names makes the lookup blind to ASCII case. The line feed keeps the parts apart:
// without it, section "ab" with key "c" and section "a" with key "bc" would share one entry.
std::string SecretId(const std::string& section, const std::string& key) {
  return LowerAscii(section + "\n" + key);
}

// ---- cipher ---------------------------------------------------------------------------------

struct TCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, TCipherCtxFree>;

// OpenSSL gets bare pointers and reads 32 and 16 bytes from them whatever the strings hold, so a
// shorter one would be read past its end. Bytes beyond these sizes are ignored.
void CheckKey(std::string_view key, std::string_view iv) {
  if (key.size() < kKeySize) throw EArgumentException("The encryption key must hold at least 32 bytes");
  if (iv.size() < kIVSize) throw EArgumentException("The initialisation vector must hold at least 16 bytes");
}

// OpenSSL copies key and vector into the context, so the views need not outlive the call. The
// context sits in a TCipherCtx from the start, so that a throw on the way frees it.
TCipherCtx NewCipher(std::string_view key, std::string_view iv, bool encrypt) {
  CheckKey(key, iv);
  TCipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw ECryptError("Cannot create a cipher context");
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1)
    throw ECryptError("Cannot initialise AES-256-CBC");
  // PKCS#7 padding adds 1 to 16 bytes: 16 bytes of plain text encrypt to 32, and empty text to one
  // block of 16.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 1);
  return ctx;
}

[[noreturn]] void DecryptionFailed() {
  throw ECryptError("Decryption failed: the key, the initialisation vector or the data is wrong");
}

// Appends to out what this step yields, which need not match inLen: encrypting 20 bytes gives 16
// and keeps 4 in the context. Since bytes kept earlier can come out too, the buffer grows by one
// block more than the input and is cut back to what was produced.
void Update(EVP_CIPHER_CTX* ctx, const char* in, int inLen, std::string& out) {
  size_t at = out.size();
  out.resize(at + static_cast<size_t>(inLen) + kBlockSize);
  int produced = 0;
  static const unsigned char kNothing = 0;
  // An empty string_view may carry a null pointer, so a step of length 0 gets the address of a
  // dummy byte.
  const unsigned char* src = inLen ? reinterpret_cast<const unsigned char*>(in) : &kNothing;
  if (EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data() + at), &produced, src, inLen) != 1)
    throw ECryptError("The cipher step failed");
  out.resize(at + static_cast<size_t>(produced));
}

// The final block: a padding that does not check out is a wrong key or damaged data.
void Final(EVP_CIPHER_CTX* ctx, bool encrypt, std::string& out) {
  size_t at = out.size();
  out.resize(at + kBlockSize);
  int produced = 0;
  if (EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data() + at), &produced) != 1) {
    if (!encrypt) DecryptionFailed();
    throw ECryptError("The cipher step failed");
  }
  out.resize(at + static_cast<size_t>(produced));
}

std::string Cipher(std::string_view data, std::string_view key, std::string_view iv, bool encrypt) {
  // OpenSSL counts in int. The margin of two blocks keeps the padded result within that range as
  // well.
  if (data.size() > static_cast<size_t>(INT32_MAX - 2 * kBlockSize))
    throw EArgumentOutOfRangeException("The data is too large to encrypt in one piece");
  TCipherCtx ctx = NewCipher(key, iv, encrypt);
  std::string out;
  out.reserve(data.size() + kBlockSize);
  Update(ctx.get(), data.data(), static_cast<int>(data.size()), out);
  Final(ctx.get(), encrypt, out);
  return out;
}

void CipherStream(TStream& source, std::string_view key, std::string_view iv, TStream& dest, bool encrypt) {
  // An empty source writes nothing and skips the key check, whereas Cipher turns empty text into
  // one block of padding. Both directions agree on this, so an empty stream comes back empty.
  if (source.GetSize() <= 0) return;
  TCipherCtx ctx = NewCipher(key, iv, encrypt);
  constexpr int kChunk = 4096;
  std::vector<char> buffer(kChunk);
  std::string out;
  for (;;) {
    int64_t got = source.Read(buffer.data(), kChunk);
    if (got > 0) {
      out.clear();
      Update(ctx.get(), buffer.data(), static_cast<int>(got), out);
      dest.WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
    }
    // A short read counts as the end of the source. With 8192 bytes, two full reads are followed
    // by one of 0 bytes, which ends the loop.
    if (got < kChunk) break;
  }
  out.clear();
  // When decrypting, bad padding shows here, after earlier chunks have gone to dest, so what dest
  // holds counts only once the call has returned.
  Final(ctx.get(), encrypt, out);
  dest.WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
}

// ---- text -----------------------------------------------------------------------------------

void AppendUtf16LE(std::string& out, uint32_t unit) {
  // Low byte first: the unit 0x20AC becomes the bytes AC 20.
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>((unit >> 8) & 0xFF);
}

// UTF-8 to UTF-16 little-endian code units; a malformed sequence becomes U+FFFD.
std::string Utf8ToUtf16LE(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      AppendUtf16LE(out, 0xFFFD);
      ++i;
      continue;
    }
    bool ok = i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by the sequence length: the smallest code point that needs that many bytes. It
    // rejects overlong forms such as C0 80, which would give 0 where 0x80 is the least.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      AppendUtf16LE(out, 0xFFFD);
      // Steps over the lead byte alone, so the bytes after it are looked at afresh: E2 82 41 gives
      // U+FFFD twice and then the letter A.
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // Splits into a surrogate pair of 10 bits each: U+1F600 leaves 0xF600, which gives D83D and
      // DE00.
      cp -= 0x10000;
      AppendUtf16LE(out, 0xD800 + (cp >> 10));
      AppendUtf16LE(out, 0xDC00 + (cp & 0x3FF));
    } else {
      AppendUtf16LE(out, cp);
    }
    i += len;
  }
  return out;
}

template <class T>
void AppendRaw(std::string& out, T value) {
  char b[sizeof(T)];
  std::memcpy(b, &value, sizeof(T));  // little-endian on this platform
  out.append(b, sizeof(T));
}

// The in-memory bytes of a fixed-size value, or false for types that have none.
bool AppendValueBytes(std::string& out, uint16_t baseType, const Variant& v) {
  // The type fixes the width, so equal numbers of different types hash differently: 1 is 01 00 as
  // varSmallint and 01 00 00 00 as varInteger.
  switch (baseType) {
    case varSmallint: AppendRaw(out, static_cast<int16_t>(v.RawInt())); return true;
    case varInteger: AppendRaw(out, static_cast<int32_t>(v.RawInt())); return true;
    case varSingle: AppendRaw(out, static_cast<float>(v.RawDouble())); return true;
    case varDouble:
    case varDate: AppendRaw(out, v.RawDouble()); return true;
    case varCurrency: AppendRaw(out, v.RawInt()); return true;
    case varError: AppendRaw(out, static_cast<int32_t>(v.RawInt())); return true;
    // A variant Boolean is a 16-bit value: -1 for true.
    case varBoolean: AppendRaw(out, static_cast<int16_t>(v.RawBool() ? -1 : 0)); return true;
    case varShortInt: AppendRaw(out, static_cast<int8_t>(v.RawInt())); return true;
    case varByte: AppendRaw(out, static_cast<uint8_t>(v.RawUInt())); return true;
    case varWord: AppendRaw(out, static_cast<uint16_t>(v.RawUInt())); return true;
    case varUInt32: AppendRaw(out, static_cast<uint32_t>(v.RawUInt())); return true;
    case varInt64: AppendRaw(out, v.RawInt()); return true;
    case varUInt64: AppendRaw(out, v.RawUInt()); return true;
    default: return false;
  }
}

// ---- login-token clock ----------------------------------------------------------------------

std::mutex gClockLock;
TUtcClock gClock;

TDateTime TokenNow() {
  std::lock_guard lock(gClockLock);
  // The clock runs with gClockLock held, so it must not call SetLoginTokenClock itself: the mutex
  // is not recursive.
  return gClock ? gClock() : NowUTC();
}

}  // namespace

// ---- deployment secrets ---------------------------------------------------------------------

std::string SecretsFileName() { return Environment().ConfigDir() + "secrets.ini"; }

std::string DeploymentSecret(const std::string& section, const std::string& key, const std::string& def) {
  std::lock_guard lock(gSecretsLock);
  if (!gSecrets) {
    std::map<std::string, std::string> values;
    TMemIniFile ini(SecretsFileName());
    for (const auto& s : ini.ReadSections())
      for (const auto& k : ini.ReadSection(s)) values[SecretId(s, k)] = ini.ReadString(s, k, "");
    // Set after the file has been read to its end, so an exception on the way leaves the cache
    // unset and the next call tries again.
    gSecrets = std::move(values);
  }
  auto it = gSecrets->find(SecretId(section, key));
  // An empty value counts as unset: a bare "Key=" falls back to def.
  return it == gSecrets->end() || it->second.empty() ? def : it->second;
}

// The file is read again at the next DeploymentSecret, not here. Strings handed out earlier are
// copies and keep the old value.
void ReloadDeploymentSecrets() {
  std::lock_guard lock(gSecretsLock);
  gSecrets.reset();
}

namespace {
// A secret that must hold a least number of bytes; the error names the setting, never its value.
std::string SizedSecret(const std::string& section, const std::string& key, const char* def, size_t least) {
  std::string value = DeploymentSecret(section, key, def);
  if (value.size() < least)
    throw EArgumentException("The setting " + key + " of section [" + section + "] in " + SecretsFileName() +
                             " must hold at least " + std::to_string(least) + " bytes");
  return value;
}
}  // namespace

std::string PasswordScramblingKey() { return SizedSecret("Password", "Key", kDefaultPasswordKey, kKeySize); }

std::string PasswordScramblingIV() { return SizedSecret("Password", "IV", kDefaultPasswordIV, kIVSize); }

// ---- encryption -----------------------------------------------------------------------------

std::string Encrypt(const std::string& bytes, int64_t count, std::string_view key, std::string_view iv) {
  if (count < 0 || static_cast<uint64_t>(count) > bytes.size())
    throw EArgumentOutOfRangeException("The byte count " + std::to_string(count) + " lies outside the " +
                                       std::to_string(bytes.size()) + " bytes given");
  return Cipher(std::string_view(bytes).substr(0, static_cast<size_t>(count)), key, iv, true);
}

// The count has no effect: the whole of bytes is decrypted, and the padding marks where the plain
// text ends.
std::string Decrypt(const std::string& bytes, int64_t /*count*/, std::string_view key, std::string_view iv) {
  return Cipher(bytes, key, iv, false);
}

void Encrypt(TStream& source, std::string_view key, std::string_view iv, TStream& dest) {
  CipherStream(source, key, iv, dest, true);
}

void Decrypt(TStream& source, std::string_view key, std::string_view iv, TStream& dest) {
  CipherStream(source, key, iv, dest, false);
}

std::string Encrypt(const std::string& text, std::string_view key, std::string_view iv) {
  return Base64Encode(Cipher(text, key, iv, true));
}

std::string Decrypt(const std::string& text, std::string_view key, std::string_view iv) {
  return Cipher(Base64Decode(text), key, iv, false);
}

// Fetches key and vector anew on each call, so a ReloadDeploymentSecrets takes effect at the next
// one. Text scrambled under other secrets no longer decrypts to what it was.
std::string CryptPassword(const std::string& text) {
  const std::string key = PasswordScramblingKey();
  const std::string iv = PasswordScramblingIV();
  return Encrypt(text, key, iv);
}

std::string DecryptPassword(const std::string& text) {
  const std::string key = PasswordScramblingKey();
  const std::string iv = PasswordScramblingIV();
  return Decrypt(text, key, iv);
}

// ---- login tokens ---------------------------------------------------------------------------

void SetLoginTokenClock(TUtcClock clock) {
  std::lock_guard lock(gClockLock);
  gClock = std::move(clock);
}

std::string EncodeLoginToken(const std::string& user, const std::string& password) {
  std::string stamp = FormatDateTime("yyyy-mm-dd\"T\"hh:nn:ss.zzz\"Z\"", TokenNow());
  // Under CBC a change in one block carries on into those behind it, so the new GUID in front
  // makes two tokens for the same user and password differ all through.
  return CryptPassword(NewGuid() + "#" + user + "#" + password + "#" + stamp);
}

// Fills user and password on success alone. For a token out of its time window it returns false
// but puts a message into user, so user is a name only when the result is true; the other failures
// leave both untouched.
bool DecodeLoginToken(const std::string& token, std::string& user, std::string& password, int minutes) {
  std::string text;
  try {
    text = DecryptPassword(token);
  } catch (const ECryptError&) {
    return false;  // not a token of this installation, or damaged
  }
  std::vector<std::string> fields;
  size_t pos = 0;
  for (;;) {
    size_t hash = text.find('#', pos);
    fields.push_back(text.substr(pos, hash == std::string::npos ? std::string::npos : hash - pos));
    if (hash == std::string::npos) break;
    pos = hash + 1;
  }
  // The fields are GUID, user, password and time stamp. A '#' inside the name or password makes a
  // fifth, and the token is refused.
  if (fields.size() != 4) return false;
  TDateTime at = 0;
  // An unreadable stamp becomes day 0, in 1899, and so fails the window below for usual values of
  // minutes.
  if (!TryStrToDateTime(fields[3], at)) at = 0;
  const TDateTime now = TokenNow();
  constexpr double kMinute = 1.0 / 1440.0;
  // Times are in days. With minutes = 30 at 12:00, stamps from 11:30 to 12:01 pass; the minute
  // ahead allows for clocks that differ a little.
  if (at >= now - minutes * kMinute && at <= now + kMinute) {
    user = fields[1];
    password = fields[2];
    return true;
  }
  user = fields[1] + " has a stale token";
  return false;
}

// ---- digests --------------------------------------------------------------------------------

std::string GetHashBytes(const std::string& bytes, int64_t count) {
  if (count == -1) count = static_cast<int64_t>(bytes.size());
  // No bytes give an empty string rather than the SHA-256 of empty input; negative counts other
  // than -1 end here too.
  if (count <= 0) return {};
  if (static_cast<uint64_t>(count) > bytes.size())
    throw EArgumentOutOfRangeException("The byte count " + std::to_string(count) + " lies outside the " +
                                       std::to_string(bytes.size()) + " bytes given");
  const EVP_MD* md = EVP_sha256();
  KS_ASSERT(md != nullptr, "SHA256 is missing.");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), static_cast<size_t>(count), digest, &len, md, nullptr) != 1)
    throw ECryptError("The SHA-256 digest failed");
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string GetHashBytes(const Variant& v) {
  const uint16_t base = v.BaseType();
  std::string data;
  if (v.IsArray()) {
    if (v.ArrayCount() <= 0) return {};
    const TVarArray& a = v.ArrayData();
    if (a.ElementType == varByte) return GetHashBytes(a.Bytes, -1);
    // Elements are joined without separators, and one without a fixed-size form makes the whole
    // result empty.
    for (const Variant& item : a.Items)
      if (!AppendValueBytes(data, static_cast<uint16_t>(a.ElementType), item)) return {};
    return GetHashBytes(data, -1);
  }
  // Unicode strings are hashed as UTF-16LE, varString by its bytes, so "A" is 41 00 in one and 41
  // in the other, and the digests differ.
  if (base == varOleStr || base == varUString) return GetHashBytes(Utf8ToUtf16LE(v.RawString()), -1);
  if (base == varString) return GetHashBytes(v.RawString(), -1);
  if (!AppendValueBytes(data, base, v)) return {};
  return GetHashBytes(data, -1);
}

std::string HashDigestAsString(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that a byte from 0x80 up gives a table index of 8 to 15 and not a negative one.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

std::string GetHashString(const std::string& bytes) { return HashDigestAsString(GetHashBytes(bytes, -1)); }

std::string GetHashString(const Variant& v) { return HashDigestAsString(GetHashBytes(v)); }

TSHA256Digest::TSHA256Digest() : fContext(EVP_MD_CTX_new()) {
  if (!fContext) throw ECryptError("The SHA-256 digest failed");
  Restart();
}

TSHA256Digest::~TSHA256Digest() { EVP_MD_CTX_free(fContext); }

void TSHA256Digest::Update(const void* data, size_t size) {
  if (size == 0) return;
  if (EVP_DigestUpdate(fContext, data, size) != 1) throw ECryptError("The SHA-256 digest failed");
  fSize += size;
}

void TSHA256Digest::Restart() {
  if (EVP_DigestInit_ex(fContext, EVP_sha256(), nullptr) != 1) throw ECryptError("The SHA-256 digest failed");
  fSize = 0;
}

std::string TSHA256Digest::Text() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(fContext, digest, &length) != 1) throw ECryptError("The SHA-256 digest failed");
  // Read before Restart, which sets fSize to 0. A finished context takes no more data until it is
  // restarted; the object then serves the next content, and a second Text in a row gives an empty
  // string.
  const bool none = fSize == 0;
  Restart();
  return none ? std::string() : HashDigestAsString(std::string(reinterpret_cast<char*>(digest), length));
}

std::string FileHashString(const std::string& path) {
  TFileStream in(path, fmOpenRead);
  TSHA256Digest digest;
  std::string buffer(size_t(1) << 20, '\0');
  for (;;) {
    const int64_t n = in.Read(buffer.data(), static_cast<int64_t>(buffer.size()));
    if (n <= 0) break;
    digest.Update(buffer.data(), static_cast<size_t>(n));
  }
  return digest.Text();
}

// The pieces are gathered into blocks of kBlock bytes, handed over whole and given back empty for
// reuse: the receiving thread neither allocates nor wakes the hashing thread per piece.
struct TStreamingDigest::TState {
  struct TBlock {
    bool Start;
    std::string Bytes;
  };
  static constexpr size_t kBlock = size_t(2) << 20;
  // At most four blocks of 2 MiB exist, 8 MiB in all. When the hashing falls behind, Acquire makes
  // the receiving thread wait instead of taking more memory.
  static constexpr size_t kMaxBlocks = 4;

  void Run() {
    std::unique_lock<std::mutex> guard(Lock);
    for (;;) {
      Changed.wait(guard, [this] { return !Blocks.empty() || Ended; });
      // Reached when Ended is set and no block waits. The destructor empties the queue, so the
      // thread stops after the block in hand at the latest.
      if (Blocks.empty()) return;
      TBlock block = std::move(Blocks.front());
      Blocks.pop_front();
      // Set before the lock is given up: Text would otherwise see an empty queue and read the
      // digest while this block is still being added.
      Hashing = true;
      guard.unlock();
      try {
        if (block.Start) Digest.Restart();
        else Digest.Update(block.Bytes.data(), block.Bytes.size());
      } catch (...) {
        guard.lock();
        // The exception is kept for Piece and Text to raise on their caller's thread. This thread
        // ends, so waiters on both conditions must be woken, and the object stays failed from then
        // on.
        Failed = std::current_exception();
        Hashing = false;
        Room.notify_all();
        Idle.notify_all();
        return;
      }
      guard.lock();
      Hashing = false;
      if (!block.Start) {
        // Clearing keeps the capacity, so the block can be refilled without a new allocation. A
        // Start block has no buffer to give back.
        block.Bytes.clear();
        Spare.push_back(std::move(block.Bytes));
      }
      Room.notify_one();
      if (Blocks.empty()) Idle.notify_all();
    }
  }

  // The block being filled goes to the hashing thread.
  void Flush() {
    if (Current.empty()) return;
    Blocks.push_back({false, std::move(Current)});
    // A fresh string has less capacity than kBlock, which is how Piece sees that it has no block
    // to fill.
    Current = std::string();
    Changed.notify_one();
  }
  // A block to fill: a spare one, or a new one while fewer than kMaxBlocks exist.
  void Acquire(std::unique_lock<std::mutex>& guard) {
    // The wait releases Lock, so the hashing thread can give a block back. Failed is part of the
    // condition because after a failure no block would come.
    Room.wait(guard, [this] { return !Spare.empty() || Made < kMaxBlocks || Failed; });
    if (Failed) std::rethrow_exception(Failed);
    if (!Spare.empty()) {
      Current = std::move(Spare.back());
      Spare.pop_back();
      return;
    }
    ++Made;
    Current.reserve(kBlock);
  }

  std::mutex Lock;
  // Changed wakes the hashing thread, Room a Piece that waits for a block, and Idle a Text that
  // waits for the queue to run dry.
  std::condition_variable Changed, Room, Idle;
  std::deque<TBlock> Blocks;
  std::vector<std::string> Spare;
  // The block being filled, and the number of blocks made.
  std::string Current;
  size_t Made = 0;
  bool Hashing = false;
  bool Ended = false;
  std::exception_ptr Failed;
  // Used by the hashing thread without Lock while Hashing is set; Text touches it when nothing is
  // queued or being hashed.
  TSHA256Digest Digest;
  std::thread Thread;
};

TStreamingDigest::TStreamingDigest() : fState(std::make_unique<TState>()) {
  // The thread holds a bare pointer to the state on the heap, so the destructor must join it
  // before the state is freed.
  fState->Thread = std::thread([state = fState.get()] { state->Run(); });
}

TStreamingDigest::~TStreamingDigest() {
  {
    std::lock_guard<std::mutex> guard(fState->Lock);
    fState->Ended = true;
    // Blocks still waiting are dropped, as no one can ask for their digest any more. The join
    // follows outside the lock, which Run needs in order to finish.
    fState->Blocks.clear();
  }
  fState->Changed.notify_all();
  fState->Thread.join();
}

void TStreamingDigest::Piece(int64_t offset, const void* data, size_t size) {
  TState& state = *fState;
  std::unique_lock<std::mutex> guard(state.Lock);
  if (state.Failed) std::rethrow_exception(state.Failed);
  // An empty piece at offset 0 starts a new content. Otherwise the offset is not looked at: pieces
  // are joined in the order of the calls.
  if (offset == 0 && size == 0) {
    // What waits is of the content received before: dropped.
    for (TState::TBlock& block : state.Blocks)
      if (!block.Start) {
        block.Bytes.clear();
        state.Spare.push_back(std::move(block.Bytes));
      }
    state.Blocks.clear();
    state.Current.clear();
    // The restart is queued rather than called, since the hashing thread may be inside Digest at
    // this moment.
    state.Blocks.push_back({true, {}});
    state.Changed.notify_one();
    return;
  }
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    if (state.Current.capacity() < TState::kBlock) state.Acquire(guard);
    // A piece may span blocks: 5 MiB on an empty block fills two and leaves 1 MiB in Current.
    const size_t n = std::min(size, TState::kBlock - state.Current.size());
    state.Current.append(bytes, n);
    bytes += n;
    size -= n;
    if (state.Current.size() == TState::kBlock) state.Flush();
  }
}

std::string TStreamingDigest::Text() {
  TState& state = *fState;
  std::unique_lock<std::mutex> guard(state.Lock);
  if (state.Failed) std::rethrow_exception(state.Failed);
  // Sends the partly filled last block too, then waits until it has been hashed. Digest.Text
  // restarts the digest, so pieces that follow begin a new content.
  state.Flush();
  state.Idle.wait(guard, [&state] { return (state.Blocks.empty() && !state.Hashing) || state.Failed; });
  if (state.Failed) std::rethrow_exception(state.Failed);
  return state.Digest.Text();
}

// ---- launcher token file ----------------------------------------------------------------------

namespace {
// The entries as the list text gives them: split at line feeds, quoted entries read whole.
void LoadLauncherTokens(const std::string& fileName, TStringList& list) {
  // These settings steer SetDelimitedText below and DelimitedText in WriteLauncherTokenData, so
  // reading and writing agree on the format.
  list.Delimiter = '\n';
  list.QuoteChar = '"';
  list.CaseSensitive = false;
  struct stat st;
  if (::stat(fileName.c_str(), &st) != 0) return;  // no file: no entries
  TFileStream file(fileName, fmOpenRead);
  std::string text = file.ReadRest();
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  list.SetDelimitedText(DecryptPassword(text));
}
}  // namespace

std::string ReadLauncherTokenData(const std::string& fileName, const std::string& name, const std::string& def) {
  TStringList list;
  LoadLauncherTokens(fileName, list);
  std::string value = list.Values(name);
  return value.empty() ? def : value;
}

void WriteLauncherTokenData(const std::string& fileName, const std::string& name, const std::string& value) {
  TStringList list;
  // The whole list is read, changed and written back, so the other entries survive. A file that
  // does not decrypt raises here, before anything is overwritten.
  LoadLauncherTokens(fileName, list);
  list.SetValues(name, value);
  ReplaceFileContent(fileName, "\xEF\xBB\xBF" + CryptPassword(list.DelimitedText()), 0600);
}

// ---- Base64 and random ----------------------------------------------------------------------

std::string Base64Encode(std::string_view bytes, int lineLength) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string plain;
  plain.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four groups of 6: "Man" becomes TWFu.
    uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    plain += kAlphabet[(n >> 18) & 63];
    plain += kAlphabet[(n >> 12) & 63];
    plain += kAlphabet[(n >> 6) & 63];
    plain += kAlphabet[n & 63];
  }
  // One byte left gives two characters and two = signs, two bytes give three and one: "M" is TQ==,
  // "Ma" is TWE=.
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    plain += kAlphabet[(n >> 18) & 63];
    plain += kAlphabet[(n >> 12) & 63];
    plain += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    plain += '=';
  }
  if (lineLength <= 0 || plain.size() <= static_cast<size_t>(lineLength)) return plain;
  std::string out;
  out.reserve(plain.size() + plain.size() / static_cast<size_t>(lineLength) * 2);
  for (size_t at = 0; at < plain.size(); at += static_cast<size_t>(lineLength)) {
    if (at) out += "\r\n";
    out.append(plain, at, static_cast<size_t>(lineLength));
  }
  return out;
}

namespace {

// The 6-bit value of a character of the alphabet, or -1.
int Base64Value(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

// Appends the bytes of the Base64 characters to out: every complete 8 bits give a byte. A
// character outside the alphabet is passed over (passForeign) or ends the decoding. Stops, with
// false, as soon as out would hold more than limit bytes.
bool Base64DecodeInto(std::string_view text, bool passForeign, size_t limit, std::string& out) {
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v = Base64Value(ch);
    if (v < 0) {
      if (passForeign) continue;
      break;
    }
    // In TQ==, T is 19 and Q is 16: 19 * 64 + 16 = 1232 with 12 bits. Shifted down by 4 that is
    // 77, the letter M, and the 4 bits left are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (out.size() >= limit) return false;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return true;
}

}  // namespace

// The lenient form: line breaks, = signs and other foreign characters are skipped, and npos sets
// no limit, so malformed text gives fewer bytes instead of an error.
std::string Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  Base64DecodeInto(text, true, std::string::npos, out);
  return out;
}

std::string Encode64(std::string_view bytes) { return Base64Encode(bytes, 0); }

std::string Decode64(std::string_view text) {
  if (text.empty()) return {};
  int64_t expected = static_cast<int64_t>(text.size() / 4 * 3);
  // The size is taken from the length less the = signs among the last two characters: TWE= gives 3
  // - 1 = 2. The text "==" gives -2, hence the test for expected >= 0 below.
  for (size_t i = text.size() >= 2 ? text.size() - 2 : 0; i < text.size(); ++i)
    if (text[i] == '=') --expected;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(std::max<int64_t>(expected, 0)));
  // The first foreign character ends the decoding, so a line break inside the text leaves too few
  // bytes and the check fails.
  const bool fits = expected >= 0 && Base64DecodeInto(text, false, static_cast<size_t>(expected), bytes);
  KS_ASSERT(fits && static_cast<int64_t>(bytes.size()) == expected, "Decode64: the text is no Base64 of whole bytes");
  // The bytes are taken as UTF-8 text and go through UTF-16 and back. For arbitrary bytes,
  // Base64Decode hands them over unchanged.
  return Utf16ToUtf8(Utf8ToUtf16(bytes));
}

std::string RandomBytes(size_t count) {
  std::string out(count, '\0');
  // The count must fit an int, the length that RAND_bytes takes. A failure raises, so the zero
  // bytes of out are not passed off as random ones.
  if (count && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw ECryptError("The system's random source failed");
  return out;
}

}  // namespace kestrova
