// Common.Consts.h - the key and initialisation vector of file encryption (document contents,
// class files, encrypted script modules). Both are settings of the deployment: client and
// server must use the same ones, and neither is ever written to a log or an error text.
#pragma once

#include <string>

#include "Common.Export.h"

namespace kestrova {

//! The 32-character key of file encryption.
KS_COMMON_API const std::string& FileEncryptKey();
//! The 16-character initialisation vector of file encryption.
KS_COMMON_API const std::string& FileEncryptIV();

}  // namespace kestrova
