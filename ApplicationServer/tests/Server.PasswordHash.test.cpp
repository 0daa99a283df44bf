// Server.PasswordHash.test.cpp - the stored form of grantee passwords: a known digest computed
// apart from OpenSSL, fresh salts, the count read from the hash, and every text that is no hash.
#include <gtest/gtest.h>

#include "Server.PasswordHash.h"

namespace kestrova {

namespace {

// Made with Python's hashlib.pbkdf2_hmac("sha256", ...) over the salt bytes 1 to 12.
constexpr const char* kUmlautHash = "$P6AQIDBAUGBwgJCgsMSx5nBqAMOZBIkcZgeVXYKADWi8UVhZegYxG0Gp6J2LY=";
constexpr const char* kCheapHash = "$P1AQIDBAUGBwgJCgsMR3bWuweuR3y23+u07H4zF1lnt7zPo1o5vUd1/sS9Dyw=";

TEST(PasswordHash, AHashMadeElsewhereChecksOnlyItsOwnPassword) {
  EXPECT_TRUE(VerifyPassword("s3cret p\xC3\xA4ssword", kUmlautHash));
  // The count comes from the hash: one made with 100000 iterations checks too.
  EXPECT_TRUE(VerifyPassword("x", kCheapHash));
  EXPECT_FALSE(VerifyPassword("s3cret passsword", kUmlautHash));
  EXPECT_FALSE(VerifyPassword("", kUmlautHash));
  EXPECT_FALSE(VerifyPassword("x", kUmlautHash));
  // The same salt and digest under another count is another hash.
  std::string recounted = kCheapHash;
  recounted[2] = '2';
  EXPECT_FALSE(VerifyPassword("x", recounted));
}

TEST(PasswordHash, EachHashHasItsOwnSaltAndTheLengthOfTheColumn) {
  const std::string a = HashPassword("same");
  const std::string b = HashPassword("same");
  EXPECT_EQ(a.size(), kPasswordHashLength);
  EXPECT_LE(a.size(), 65u);  // the PWD column
  EXPECT_EQ(a.substr(0, 3), "$P6");
  EXPECT_NE(a, b);
  EXPECT_TRUE(IsPasswordHash(a));
  EXPECT_TRUE(VerifyPassword("same", a));
  EXPECT_TRUE(VerifyPassword("same", b));
  EXPECT_FALSE(VerifyPassword("Same", a));
  // The empty password hashes like any other.
  EXPECT_TRUE(VerifyPassword("", HashPassword("")));
}

TEST(PasswordHash, TextsThatAreNoHashCheckNothing) {
  const std::string good = kCheapHash;
  struct TCase {
    const char* Name;
    std::string Stored;
  };
  const TCase cases[] = {
      {"empty", ""},
      {"a scrambled password of old", "q8BpY2yqHzR0k1m9H1ZqjQ=="},
      {"the hash cut short", good.substr(0, 62)},
      {"the hash with more", good + "A"},
      {"another scheme", "$Q" + good.substr(2)},
      {"a count of 0", "$P0" + good.substr(3)},
      {"no padding", good.substr(0, 62) + "A"},
      {"a character outside the alphabet", good.substr(0, 10) + "*" + good.substr(11)},
      {"a line break", good.substr(0, 10) + "\n" + good.substr(11)},
  };
  for (const TCase& c : cases) {
    EXPECT_FALSE(IsPasswordHash(c.Stored)) << c.Name;
    EXPECT_FALSE(VerifyPassword("x", c.Stored)) << c.Name;
  }
}

}  // namespace

}  // namespace kestrova
