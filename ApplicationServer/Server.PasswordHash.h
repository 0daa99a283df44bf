// Server.PasswordHash.h - module Server.PasswordHash: the one stored form of a grantee's password.
// A client sends a password scrambled with the deployment's key, which every client can compute;
// stored as it came, a stolen row would log in. The node unscrambles what arrives and stores a
// salted slow hash instead: "$P" and a digit d, then the Base64 of a random 12-byte salt and the
// 32-byte PBKDF2-HMAC-SHA-256 digest of the password's UTF-8 bytes over d x 100000 iterations,
// 63 characters in all. The digit keeps the count with the hash, so that a stronger count later
// still checks the rows written before it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Server.Export.h"

namespace kestrova {

//! The length of every stored hash.
inline constexpr size_t kPasswordHashLength = 63;

//! A new stored hash of the password, with a fresh salt.
KS_SERVER_API std::string HashPassword(std::string_view password);
//! True when the text has the form of a stored hash (a legacy scrambled password has not).
KS_SERVER_API bool IsPasswordHash(std::string_view stored) noexcept;
//! True when the password is the one the stored hash was made of; the digests are compared in
//! constant time. Any text that is no stored hash gives false.
KS_SERVER_API bool VerifyPassword(std::string_view password, std::string_view stored);
//! Spends what checking a stored hash costs, without one: a name that has no hash to check takes
//! as long as a wrong password.
KS_SERVER_API void SpendPasswordCheck(std::string_view password);

}  // namespace kestrova
