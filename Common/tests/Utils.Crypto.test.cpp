// Utils.Crypto.test.cpp - encryption sizes and round trips, failures, password scrambling,
// deployment secrets, login tokens, digests and Base64.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Common.Consts.h"
#include "Common.Environment.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.h"
#include "TestTempDir.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kIV = "fedcba9876543210";
const std::string kOtherKey = "vemuro+~]=&?[[[:'=-;;/!kami?~==!";

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

TEST(Crypto, EncryptedSizesAndRoundTrips) {
  const std::pair<size_t, size_t> cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {4096, 4112}};
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    const std::string plain = Bytes(in);
    const std::string cipher = Encrypt(plain, static_cast<int64_t>(in), kKey, kIV);
    EXPECT_EQ(cipher.size(), out);
    EXPECT_EQ(Decrypt(cipher, 0, kKey, kIV), plain);
  }
  // Only the first count bytes are encrypted; longer keys contribute their first 32 bytes.
  EXPECT_EQ(Decrypt(Encrypt("abcdef", 3, kKey + "tail", kIV + "tail"), 0, kKey, kIV), "abc");
}

TEST(Crypto, KnownCipherText) {
  // openssl enc -aes-256-cbc with the same key and vector gives the same bytes.
  EXPECT_EQ(Base64Encode(Encrypt("secret", 6, kOtherKey, "^#%mq^^w73920461")), "eUruBzKvxB9u3wHGDhAkxA==");
}

TEST(Crypto, FailuresAreClearErrors) {
  const std::string cipher = Encrypt("secret", 6, kOtherKey, "^#%mq^^w73920461");
  // A wrong key, damaged data or a length that is no whole block never passes as success.
  EXPECT_THROW(Decrypt(cipher, 0, kKey, "^#%mq^^w73920461"), ECryptError);
  EXPECT_THROW(Decrypt(cipher.substr(0, 15), 0, kOtherKey, "^#%mq^^w73920461"), ECryptError);
  EXPECT_THROW(Decrypt(std::string(), 0, kKey, kIV), ECryptError);
  // Keys and vectors that are too short are refused rather than read past their end.
  EXPECT_THROW(Encrypt("x", 1, kKey.substr(0, 31), kIV), EArgumentException);
  EXPECT_THROW(Encrypt("x", 1, kKey, kIV.substr(0, 15)), EArgumentException);
  EXPECT_THROW(Decrypt(cipher, 0, "short", kIV), EArgumentException);
  EXPECT_THROW(Encrypt("abc", 4, kKey, kIV), EArgumentOutOfRangeException);
  EXPECT_THROW(Encrypt("abc", -1, kKey, kIV), EArgumentOutOfRangeException);
  EXPECT_THROW(Decrypt(std::string("not base64 of a cipher"), kKey, kIV), ECryptError);
}

// A memory stream that counts its reads.
class TCountingStream : public TMemoryStream {
public:
  using TMemoryStream::TMemoryStream;
  int Reads = 0;
  int64_t Read(void* buffer, int64_t count) override {
    ++Reads;
    return TMemoryStream::Read(buffer, count);
  }
};

TEST(Crypto, Streams) {
  TCountingStream empty;
  TMemoryStream out;
  Encrypt(empty, kKey, kIV, out);
  EXPECT_EQ(out.GetSize(), 0);
  EXPECT_EQ(empty.Reads, 0);

  TCountingStream block(Bytes(4096));
  Encrypt(block, kKey, kIV, out);
  EXPECT_EQ(out.GetSize(), 4112);
  EXPECT_EQ(block.Reads, 2);
  EXPECT_EQ(out.Bytes(), Encrypt(Bytes(4096), 4096, kKey, kIV));

  // Larger than one chunk, not a multiple of a block; from the source's position on.
  TMemoryStream source(Bytes(10001));
  TMemoryStream cipher, plain;
  Encrypt(source, kKey, kIV, cipher);
  cipher.SetPosition(0);
  Decrypt(cipher, kKey, kIV, plain);
  EXPECT_EQ(plain.Bytes(), Bytes(10001));

  TMemoryStream damaged(cipher.Bytes().substr(0, cipher.Bytes().size() - 1)), sink;
  EXPECT_THROW(Decrypt(damaged, kKey, kIV, sink), ECryptError);
}

// The scrambling pair comes from the deployment's secrets file.
class DeploymentSecrets : public ::testing::Test {
protected:
  void SetUp() override {
    TEnvironmentOptions o;
    o.Root = fRoot;
    o.TempDir = fRoot + "/tmp";
    ResetEnvironment(o);
    fs::create_directories(Environment().ConfigDir());
    ReloadDeploymentSecrets();
  }
  void TearDown() override { ReloadDeploymentSecrets(); }
  void WriteSecrets(const std::string& text) {
    std::ofstream(SecretsFileName()) << text;
    ReloadDeploymentSecrets();
  }
  test::TTempDir fDir{"secrets"};
  const std::string fRoot = fDir.Path();
};

TEST_F(DeploymentSecrets, TextsAndPasswords) {
  EXPECT_EQ(CryptPassword(""), "Z9JZo0IcvRHiXB8mekkl+g==");  // one padding block
  EXPECT_EQ(CryptPassword("").size(), 24u);
  EXPECT_EQ(DecryptPassword(CryptPassword("")), "");
  const std::string text = "Grüße, " + std::string(100, 'p');
  const std::string scrambled = CryptPassword(text);
  // MIME form: a CRLF after every 76 characters, none at the end.
  ASSERT_GT(scrambled.size(), 78u);
  EXPECT_EQ(scrambled.substr(76, 2), "\r\n");
  EXPECT_NE(scrambled.substr(scrambled.size() - 2), "\r\n");
  EXPECT_EQ(DecryptPassword(scrambled), text);
  EXPECT_EQ(Decrypt(Encrypt(text, kKey, kIV), kKey, kIV), text);
}

TEST_F(DeploymentSecrets, FileEncryptionHasNoBuiltInKey) {
  EXPECT_THROW(FileEncryptKey(), EArgumentException);
  EXPECT_THROW(FileEncryptIV(), EArgumentException);
  WriteSecrets("[File]\nKey=" + std::string(32, 'k') + "\nIV=short\n");
  EXPECT_EQ(FileEncryptKey(), std::string(32, 'k'));
  try {
    FileEncryptIV();
    FAIL() << "a short vector must be refused";
  } catch (const EArgumentException& e) {
    EXPECT_EQ(std::string(e.what()).find("short"), std::string::npos);  // never the value
  }
}

TEST(Crypto, Base64) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(Base64Encode(plain), coded);
    EXPECT_EQ(Base64Decode(coded), plain);
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\n Ym*Fy"), "foobar");
  EXPECT_EQ(Base64Encode(std::string(57, 'a')).size(), 76u);
  EXPECT_EQ(Base64Encode(std::string(58, 'a')).find("\r\n"), 76u);
  EXPECT_EQ(Base64Encode(std::string(58, 'a'), 0).find("\r\n"), std::string::npos);
}

// The one-line pair over the same coder: strict decoding that gives nothing for broken input.
TEST(Crypto, Encode64AndStrictDecode64) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"Grüße", "R3LDvMOfZQ=="}};
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(Encode64(plain), coded);
    EXPECT_EQ(Decode64(coded), plain);
  }
  EXPECT_EQ(Encode64(std::string(100, 'a')).find('\r'), std::string::npos);  // one line
  EXPECT_EQ(Decode64("/w=="), "\xEF\xBF\xBD");  // the byte 0xFF is no UTF-8: a replacement character
  const char* broken[] = {
      "QUJ",          // three characters: a length that is no multiple of four
      "Zm9vYg=",      // seven
      "Zm9v\r\nYg==",  // a foreign character before the padding
      "Zm=v",         // padding in the middle
      "Z===",         // too much padding
      "Zm 9v",
  };
  for (const char* text : broken) EXPECT_THROW(Decode64(text), EAssertionFailed) << text;
  // The MIME decoder of the encryption module passes over what the strict one refuses.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg=="), "foob");
}

TEST(Crypto, Digests) {
  EXPECT_EQ(GetHashBytes("abc"), GetHashBytes("abc", -1));
  EXPECT_EQ(GetHashBytes(std::string("abc")), GetHashBytes("abc", -1));
  // A text variant hashes its UTF-16 code units.
  EXPECT_EQ(GetHashString(Variant("abc")), "13E228567E8249FCE53337F25D7970DE3BD68AB2653424C7B8F9FD05E33CAEDF");
  EXPECT_EQ(GetHashString("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_EQ(GetHashString(""), "");
  EXPECT_EQ(GetHashBytes("abc", -1).size(), 32u);
  EXPECT_EQ(GetHashBytes("abcdef", 3), GetHashBytes("abc", -1));
  EXPECT_EQ(GetHashBytes("abc", 0), "");
  EXPECT_EQ(GetHashBytes("abc", -5), "");
  EXPECT_THROW(GetHashBytes("abc", 4), EArgumentOutOfRangeException);
  EXPECT_EQ(HashDigestAsString(std::string("\x00\x0f\xa5\xff", 4)), "000FA5FF");

  struct Case {
    Variant value;
    const char* digest;
  };
  const Case cases[] = {
      {Variant(int32_t(1)), "67ABDD721024F0FF4E0B3F4C2FC13BC5BAD42D0B7851D456D88D203D15AAA450"},
      {Variant("abc"), "13E228567E8249FCE53337F25D7970DE3BD68AB2653424C7B8F9FD05E33CAEDF"},  // UTF-16
      {Variant::FromString("abc", varString), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {Variant::FromDate(1.5), "E163F8CB0F7067A7FC78CA859A77F849AEA3214F38FB75B884E4A16BE725C905"},
      {Variant(true), "CA2FD00FA001190744C15C317643AB092E7048CE086A243E2BE9437C898DE1BB"},
      {Variant::FromBytes("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {Variant::Null(), ""},
      {Variant(), ""},
      {Variant::FromBytes(""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.Type());
    EXPECT_EQ(HashDigestAsString(GetHashBytes(c.value)), c.digest);
  }
  Variant ints = Variant::CreateArray(varInteger, 0, 0);
  ints.ArrayPut(0, Variant(int32_t(1)));
  EXPECT_EQ(HashDigestAsString(GetHashBytes(ints)), "67ABDD721024F0FF4E0B3F4C2FC13BC5BAD42D0B7851D456D88D203D15AAA450");
}

TEST(Crypto, ADigestFedInPiecesIsTheWholeContentsAndStartsOverWhereTold) {
  std::string content(3 * 65536 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 1);
  TSHA256Digest digest;
  EXPECT_EQ(digest.Text(), "");  // nothing fed
  for (size_t piece : {size_t(1), size_t(63), size_t(64), size_t(65536), content.size()}) {
    digest.Update("left over", 9);
    digest.Restart();
    for (size_t at = 0; at < content.size(); at += piece)
      digest.Update(content.data() + at, std::min(piece, content.size() - at));
    EXPECT_EQ(digest.Size(), content.size()) << piece;
    EXPECT_EQ(digest.Text(), GetHashString(content)) << piece;
  }
  // Text ends one digest: the next begins empty.
  digest.Update("abc", 3);
  EXPECT_EQ(digest.Text(), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

TEST(Crypto, RandomBytes) {
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(32).size(), 32u);
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
}

// Login tokens against a clock the test sets.
class LoginTokens : public DeploymentSecrets {
protected:
  void SetUp() override {
    DeploymentSecrets::SetUp();
    SetLoginTokenClock([this] { return fNow; });
  }
  void TearDown() override {
    SetLoginTokenClock(nullptr);
    DeploymentSecrets::TearDown();
  }
  std::string TokenAt(TDateTime at) {
    TDateTime keep = fNow;
    fNow = at;
    std::string token = EncodeLoginToken("alice", "pa ss");
    fNow = keep;
    return token;
  }
  TDateTime fNow = EncodeDateTime(2024, 3, 5, 14, 7, 9, 5);
  static constexpr double kMinute = 1.0 / 1440.0;
};

TEST_F(LoginTokens, WithinAndOutsideTheirWindow) {
  struct Case {
    double age;  // minutes before now (negative: in the future)
    int tolerance;
    bool accepted;
  };
  const Case cases[] = {{0, 1, true}, {0.5, 1, true}, {-0.5, 1, true}, {-2, 1, false},
                        {10, 5, false}, {10, 15, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    std::string user = "untouched", password = "untouched";
    bool ok = DecodeLoginToken(TokenAt(fNow - c.age * kMinute), user, password, c.tolerance);
    EXPECT_EQ(ok, c.accepted);
    EXPECT_EQ(user, c.accepted ? "alice" : "alice has a stale token");
    EXPECT_EQ(password, c.accepted ? "pa ss" : "untouched");
  }
}

TEST_F(LoginTokens, TokensDifferAndCarryTheirFields) {
  std::string a = EncodeLoginToken("alice", "secret"), b = EncodeLoginToken("alice", "secret");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find("secret"), std::string::npos);
  EXPECT_NE(a.find("\r\n"), std::string::npos);  // at least 59 bytes before scrambling
  std::string text = DecryptPassword(a);
  EXPECT_EQ(text.substr(32), "#alice#secret#2024-03-05T14:07:09.005Z");
  EXPECT_EQ(text.substr(0, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(LoginTokens, MalformedTokensLeaveTheOutputsUntouched) {
  std::string user = "u", password = "p";
  EXPECT_FALSE(DecodeLoginToken(EncodeLoginToken("al#ice", "x"), user, password, 5));
  EXPECT_FALSE(DecodeLoginToken(CryptPassword("a#b#c"), user, password, 5));
  EXPECT_FALSE(DecodeLoginToken("garbage", user, password, 5));
  EXPECT_FALSE(DecodeLoginToken("", user, password, 5));
  EXPECT_EQ(user, "u");
  EXPECT_EQ(password, "p");
  // A time that does not parse counts as 30 December 1899: stale.
  EXPECT_FALSE(DecodeLoginToken(CryptPassword("id#bob#pw#yesterday"), user, password, 5));
  EXPECT_EQ(user, "bob has a stale token");
}

TEST_F(DeploymentSecrets, DefaultsWithoutAFile) {
  EXPECT_EQ(SecretsFileName(), fRoot + "/etc/kestrova/secrets.ini");
  EXPECT_EQ(CryptPassword(""), "Z9JZo0IcvRHiXB8mekkl+g==");
  EXPECT_EQ(DeploymentSecret("File", "Key", "dflt"), "dflt");
}

TEST_F(DeploymentSecrets, TheFileOverridesTheDefaults) {
  WriteSecrets("[Password]\nKey=" + kKey + "\nIV=" + kIV + "\n[File]\nKey=filekey\nEmpty=\n");
  EXPECT_EQ(PasswordScramblingKey(), kKey);
  EXPECT_EQ(PasswordScramblingIV(), kIV);
  EXPECT_EQ(CryptPassword("x"), Encrypt(std::string("x"), kKey, kIV));
  EXPECT_NE(CryptPassword(""), "Z9JZo0IcvRHiXB8mekkl+g==");
  EXPECT_EQ(DecryptPassword(CryptPassword("x")), "x");
  EXPECT_EQ(DeploymentSecret("file", "KEY", "dflt"), "filekey");
  EXPECT_EQ(DeploymentSecret("File", "Empty", "dflt"), "dflt");
}

TEST_F(DeploymentSecrets, TooShortSettingsAreRefusedWithoutShowingThem) {
  WriteSecrets("[Password]\nKey=tooshort-secret\nIV=short-iv\n");
  try {
    CryptPassword("x");
    FAIL() << "no error";
  } catch (const EArgumentException& e) {
    EXPECT_NE(e.Message().find("Key of section [Password]"), std::string::npos);
    EXPECT_EQ(e.Message().find("tooshort-secret"), std::string::npos);
  }
  EXPECT_THROW(PasswordScramblingIV(), EArgumentException);
}

}  // namespace

// The launcher token file, scrambled with the deployment's password key.
TEST_F(DeploymentSecrets, LauncherTokenFile) {
  const std::string file = fRoot + "/tokens.dat";
  EXPECT_EQ(ReadLauncherTokenData(file, "a", "none"), "none");  // no file yet

  WriteLauncherTokenData(file, "a", "1");
  WriteLauncherTokenData(file, "A", "2");  // the same name: replaced, in the new letter case
  WriteLauncherTokenData(file, "server", "host name:8090 \"main\"");
  WriteLauncherTokenData(file, "b", "3");
  EXPECT_EQ(ReadLauncherTokenData(file, "a", "none"), "2");
  EXPECT_EQ(ReadLauncherTokenData(file, "SERVER", "none"), "host name:8090 \"main\"");

  const std::string bytes = test::ReadFile(file);
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(DecryptPassword(bytes.substr(3)), "A=2\n\"server=host name:8090 \"\"main\"\"\"\nb=3");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  WriteLauncherTokenData(file, "A", "");  // an empty value removes the entry
  EXPECT_EQ(ReadLauncherTokenData(file, "a", "gone"), "gone");
  EXPECT_EQ(ReadLauncherTokenData(file, "b", ""), "3");
  EXPECT_EQ(ReadLauncherTokenData(file, "never", "default"), "default");

  // A file that does not unscramble raises and is left as it was.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "\xEF\xBB\xBFnot scrambled";
  EXPECT_THROW(ReadLauncherTokenData(file, "b", ""), ECryptError);
  EXPECT_THROW(WriteLauncherTokenData(file, "b", "4"), ECryptError);
  EXPECT_EQ(test::ReadFile(file), "\xEF\xBB\xBFnot scrambled");
}
