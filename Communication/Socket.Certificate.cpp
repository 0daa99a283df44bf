// Socket.Certificate.cpp - the self-signed certificate of a node, made with OpenSSL.
#include "Socket.Certificate.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <memory>

#include "Common.Environment.h"
#include "Common.Random.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Files.h"

namespace kestrova {

namespace {

// Makes a P-256 key and a self-signed server certificate in memory and writes both as PEM files.
// EnsureSelfSignedCertificate returns the existing pair of a directory or picks the host names and
// has MakeSelfSignedCertificate create a new one. The deleters let unique_ptr release the OpenSSL
// objects when Fail throws half-way.
struct TFreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct TFreeX509 {
  void operator()(X509* x) const { X509_free(x); }
};
struct TFreeBIO {
  void operator()(BIO* b) const { BIO_free(b); }
};

[[noreturn]] void Fail(const std::string& what) { throw Exception("Self-signed certificate: " + what); }

bool IsIPAddress(const std::string& name) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, name.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// The data pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
// copied by its size while the BIO lives.
std::string BIOText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

// The first name becomes the common name, and all names go into the subject alternative name. The
// checks that call Fail come before the first write, so a failure there leaves existing files
// untouched.
void MakeSelfSignedCertificate(const std::string& certificateFile, const std::string& keyFile,
                               const std::vector<std::string>& names) {
  if (names.empty()) Fail("no names");
  // What the macro EVP_EC_gen expands to, without its C cast that drops the name's const.
  std::unique_ptr<EVP_PKEY, TFreeKey> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", const_cast<char*>("P-256")));
  if (!key) Fail("no key");
  std::unique_ptr<X509, TFreeX509> certificate(X509_new());
  if (!certificate) Fail("no certificate");
  X509* x = certificate.get();
  // The version field counts from zero: 2 stands for X.509 v3, which extensions require.
  X509_set_version(x, 2);
  // A random serial: two certificates made by one node are never taken for one.
  ASN1_INTEGER_set_int64(X509_get_serialNumber(x), GenerateSecretID64() & 0x7fffffffffffffff);
  // Valid from an hour ago, so a peer whose clock runs somewhat behind does not find it "not yet
  // valid".
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 24 * 3600);
  X509_set_pubkey(x, key.get());
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Kestrova"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(names[0].c_str()),
                             -1, -1, 0);
  // Issuer equals subject, as a self-signed certificate needs.
  X509_set_issuer_name(x, subject);
  std::string alternative;
  for (const std::string& name : names) {
    if (!alternative.empty()) alternative += ",";
    alternative += (IsIPAddress(name) ? "IP:" : "DNS:") + name;
  }
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, x, x, nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair<int, std::string>{NID_subject_alt_name, alternative},
                                   {NID_basic_constraints, "critical,CA:FALSE"},
                                   {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                   {NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension) Fail("bad extension " + value);
    // X509_add_ext stores a copy, so the extension made here must still be freed.
    X509_add_ext(x, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) Fail("cannot sign");

  std::unique_ptr<BIO, TFreeBIO> keyText(BIO_new(BIO_s_mem())), certificateText(BIO_new(BIO_s_mem()));
  if (!keyText || !certificateText || PEM_write_bio_PrivateKey(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(certificateText.get(), x) != 1)
    Fail("cannot write PEM");
  // The key first: a certificate on disk always has its key beside it.
  ReplaceFileContent(keyFile, BIOText(keyText.get()), 0600);
  ReplaceFileContent(certificateFile, BIOText(certificateText.get()), 0600);
}

std::pair<std::string, std::string> EnsureSelfSignedCertificate(const std::string& dir) {
  const std::string base = WithDelimiter(dir);
  std::pair<std::string, std::string> files{base + "socket-server.crt", base + "socket-server.key"};
  struct stat info {};
  // Only a complete pair is reused; if either file is missing, both are made anew, since a key
  // fits only its own certificate.
  if (::stat(files.first.c_str(), &info) == 0 && ::stat(files.second.c_str(), &info) == 0) return files;
  ::mkdir(dir.c_str(), 0700);
  std::vector<std::string> names{"localhost"};
  const std::string host = Environment().Computer();
  // Keeps "localhost" from being listed twice.
  if (!host.empty() && host != "localhost") names.push_back(host);
  names.push_back("127.0.0.1");
  MakeSelfSignedCertificate(files.first, files.second, names);
  return files;
}

}  // namespace kestrova
