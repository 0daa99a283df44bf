// Server.PasswordHash.cpp - the salted slow hash of grantee passwords over OpenSSL's PBKDF2.
#include "Server.PasswordHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "Common.Exception.h"
#include "Common.Utils.Crypto.h"

namespace kestrova {

namespace {

// Turns a password into a self-describing text and checks a password against such a text. Hashing
// draws a salt, derives a digest and encodes both behind the cost digit; checking takes the digit
// and salt back out, derives again and compares the digests. Nothing but constants is shared
// between calls.
constexpr size_t kSaltBytes = 12;
constexpr size_t kDigestBytes = 32;
// The stored digit times this is the iteration count, so "1" to "9" stand for 100000 to 900000.
constexpr int kIterationsPerDigit = 100000;
// 600000 iterations, what is asked of PBKDF2-HMAC-SHA-256 today.
constexpr char kCostDigit = '6';

std::string Derive(std::string_view password, std::string_view salt, int iterations) {
  // The buffer's size also tells PBKDF2 how many bytes to produce.
  std::string digest(kDigestBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(digest.size()),
                        reinterpret_cast<unsigned char*>(digest.data())) != 1)
    throw EServerError("The password hash could not be computed");
  return digest;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string Encode(char digit, std::string_view salt, std::string_view digest) {
  return std::string("$P") + digit + Base64Encode(std::string(salt) + std::string(digest), 0);
}

}  // namespace

std::string HashPassword(std::string_view password) {
  const std::string salt = RandomBytes(kSaltBytes);
  return Encode(kCostDigit, salt, Derive(password, salt, (kCostDigit - '0') * kIterationsPerDigit));
}

bool IsPasswordHash(std::string_view stored) noexcept {
  // The length is tested first, which keeps the indexed reads in range. The digit "0" is refused
  // because it would mean no iterations.
  if (stored.size() != kPasswordHashLength || stored[0] != '$' || stored[1] != 'P' || stored[2] < '1' ||
      stored[2] > '9')
    return false;
  // 44 bytes are 59 characters of the alphabet and one "=".
  for (size_t i = 3; i + 1 < stored.size(); ++i)
    if (!IsBase64Char(stored[i])) return false;
  return stored.back() == '=';
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  if (!IsPasswordHash(stored)) return false;
  const std::string bytes = Base64Decode(stored.substr(3));
  if (bytes.size() != kSaltBytes + kDigestBytes) return false;
  // The count comes from the stored digit, not from the current cost, so a text with "3" is
  // checked with 300000 iterations.
  const std::string digest = Derive(password, bytes.substr(0, kSaltBytes), (stored[2] - '0') * kIterationsPerDigit);
  return CRYPTO_memcmp(digest.data(), bytes.data() + kSaltBytes, kDigestBytes) == 0;
}

void SpendPasswordCheck(std::string_view password) {
  // A fixed salt will do, since the digest is thrown away and only the time spent matters.
  static const std::string kSalt(kSaltBytes, '\0');
  Derive(password, kSalt, (kCostDigit - '0') * kIterationsPerDigit);
}

}  // namespace kestrova
