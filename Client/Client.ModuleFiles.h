// Client.ModuleFiles.h - module Client.ModuleFiles: the files of script modules (a class's module,
// an application's scripts) as the client writes and reads them: the plain text, or the marker
// "#encrypted.kes.trova.module#" and the text encrypted with the deployment's file key.
#pragma once

#include <string>

#include "Client.Export.h"

namespace kestrova {

//! The marker that begins an encrypted module file; the rest is the source encrypted with the
//! deployment's file key.
inline constexpr const char* kEncryptedModuleMarker = "#encrypted.kes.trova.module#";

//! True for the names of script modules (".js", ".mjs", letter case ignored).
KS_CLIENT_API bool IsModuleScriptPath(const std::string& path);
//! The module text of a file as the module loader reads it: the plain text, or the decrypted text
//! of an encrypted file; EClientError naming the file when it cannot be read or does not decrypt to
//! UTF-8.
KS_CLIENT_API std::string ReadModuleFile(const std::string& path);
//! The bytes written for a module source: the marker and the encrypted source outside developer
//! mode for a script module (raising the file key's message without a key), else the source itself.
KS_CLIENT_API std::string ModuleFileBytes(const std::string& path, const std::string& source, bool developerMode);

}  // namespace kestrova
