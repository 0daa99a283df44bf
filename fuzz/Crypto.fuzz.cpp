// Crypto.fuzz.cpp - decryption, Base64 and login tokens on any input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Common.Utils.Crypto.h"
#include "Fuzz.Objects.h"

using namespace kestrova;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::PrepareEnvironment();
  return 0;
}

// The same bytes go to six calls, each in its own try block, so that a refusal by one does not
// keep the input from the next. An error outside the library's Exception escapes and ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built with the length, so zero bytes stay inside the text.
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    (void)Decrypt(text, static_cast<int64_t>(text.size()), fuzz::kFuzzKey, fuzz::kFuzzIV);
  } catch (const Exception&) {
  }
  try {
    (void)Decrypt(text, fuzz::kFuzzKey, fuzz::kFuzzIV);
  } catch (const Exception&) {
  }
  try {
    (void)DecryptPassword(text);
  } catch (const Exception&) {
  }
  try {
    (void)Base64Decode(text);
  } catch (const Exception&) {
  }
  try {
    (void)Decode64(text);
  } catch (const Exception&) {
  }
  std::string user, password;
  try {
    (void)DecodeLoginToken(text, user, password, 60);
  } catch (const Exception&) {
  }
  return 0;
}
