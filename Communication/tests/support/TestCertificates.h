// TestCertificates.h - certificates for the tests of the socket libraries, made by the openssl
// command once per process in a private temporary directory (no key is ever committed), removed when the process exits.
#pragma once

#include <string>

namespace kestrova::test {

//! Two self-signed certificates with their keys (PEM), each for "localhost" and 127.0.0.1.
struct TTestCertificates {
  std::string Dir, Cert, Key, OtherCert, OtherKey;
};

//! The process's certificates, made on first use; raises when openssl cannot make them.
const TTestCertificates& TestCertificates();

}  // namespace kestrova::test
