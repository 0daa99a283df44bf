// TestCertificates.cpp - the test certificates.
#include "TestCertificates.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace kestrova::test {

namespace {

void MakeCertificate(const std::string& cert, const std::string& key) {
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                              key + "' -out '" + cert +
                              "' -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
                              ">/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
}

// Removes the process's certificate folder when it exits, with whatever tests made in it (a
// server's own self-signed certificate); a forked child that exits leaves it to its parent.
struct TRemoveAtExit {
  TTestCertificates Files;
  pid_t Owner = ::getpid();
  ~TRemoveAtExit() {
    if (::getpid() != Owner) return;
    std::error_code ignored;
    std::filesystem::remove_all(Files.Dir, ignored);
  }
};

}  // namespace

const TTestCertificates& TestCertificates() {
  static const TTestCertificates made = [] {
    std::string pattern = "/tmp/kestrova-certificates-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    TTestCertificates c;
    c.Dir = pattern;
    c.Cert = c.Dir + "/server.crt";
    c.Key = c.Dir + "/server.key";
    c.OtherCert = c.Dir + "/other.crt";
    c.OtherKey = c.Dir + "/other.key";
    MakeCertificate(c.Cert, c.Key);
    MakeCertificate(c.OtherCert, c.OtherKey);
    return c;
  }();
  static const TRemoveAtExit remover{made};
  return made;
}

}  // namespace kestrova::test
