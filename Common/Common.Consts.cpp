// Common.Consts.cpp
#include "Common.Consts.h"

#include "Common.Rtl.SysUtils.h"

namespace kestrova {

// There is no built-in key: the deployment's settings supply both values.
const std::string& FileEncryptKey() {
  throw ENotImplemented("The file encryption key is a deployment setting, and deployment settings are not built yet");
}

const std::string& FileEncryptIV() {
  throw ENotImplemented(
      "The file encryption initialisation vector is a deployment setting, and deployment settings are not built yet");
}

}  // namespace kestrova
