// ClassFile.fuzz.cpp - the class-file reader on any input: the text as it stands and behind the
// encryption marker, decoded with a file key set and then read as a class definition.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "Client.DataClass.h"
#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Environment.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Crypto.h"
#include "Fuzz.Objects.h"

using namespace kestrova;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::PrepareEnvironment();
  // The private environment gets a file key, so that marked inputs reach the decryption.
  std::filesystem::create_directories(Environment().ConfigDir());
  std::ofstream(SecretsFileName()) << "[File]\nKey=" << fuzz::kFuzzKey << "\nIV=" << fuzz::kFuzzIV << "\n";
  ReloadDeploymentSecrets();
  return 0;
}

namespace {

void ReadClassFile(const std::string& text) {
  std::string plain;
  try {
    plain = DecodeClassFileText("class.xml", text);
  } catch (const Exception&) {
    return;
  }
  TClassDefinition definition;
  try {
    definition.FromString(plain);
  } catch (const Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ReadClassFile(text);
  ReadClassFile(kEncryptedClassFileMarker + text);
  return 0;
}
