// Common.Consts.cpp
#include "Common.Consts.h"

#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Crypto.h"

namespace kestrova {

namespace {
// File encryption has no built-in key: client and server read the same deployment setting
// (section "File" of the secrets file), and a deployment without one cannot encrypt files.
std::string RequiredFileSecret(const char* key, size_t size) {
  std::string value = DeploymentSecret("File", key, "");
  if (value.size() != size)
    throw EArgumentException(std::string("File encryption needs the setting ") + key + " of section [File] in " +
                             SecretsFileName() + " with exactly " + std::to_string(size) + " characters");
  return value;
}
}  // namespace

std::string FileEncryptKey() { return RequiredFileSecret("Key", 32); }

std::string FileEncryptIV() { return RequiredFileSecret("IV", 16); }

}  // namespace kestrova
