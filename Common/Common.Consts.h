// Common.Consts.h - the key and initialisation vector of file encryption (document contents,
// class files, encrypted script modules). Both are settings of the deployment: client and
// server must use the same ones, and neither is ever written to a log or an error text.
#pragma once

#include <string>

#include "Common.Export.h"

namespace kestrova {

//! The 32-character key of file encryption: setting "Key" of section [File] in the secrets file;
//! raises EArgumentException (naming the setting, never a value) when it is missing or not 32 long.
KS_COMMON_API std::string FileEncryptKey();
//! The 16-character initialisation vector of file encryption: setting "IV" of section [File].
KS_COMMON_API std::string FileEncryptIV();

}  // namespace kestrova
