// Client.ModuleFiles.cpp - the plain and the encrypted form of a module file.
#include "Client.ModuleFiles.h"

#include <fstream>
#include <sstream>
#include <string_view>

#include "Common.Consts.h"
#include "Common.Exception.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Crypto.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

[[noreturn]] void RaiseModuleNotDecrypting(const std::string& path) {
  throw EClientError("TKestrovaJS", "loadModule", -1, esError,
                     Format("The module file %s cannot be decrypted with this deployment's file key", {Variant(path)}));
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EClientError("TKestrovaJS", "loadModule", -1, esError, Format("Cannot read %s", {Variant(path)}));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

bool IsModuleScriptPath(const std::string& path) {
  const std::string lower = LowerAscii(path);
  return lower.ends_with(".mjs") || lower.ends_with(".js");
}

std::string ReadModuleFile(const std::string& path) {
  std::string text = ReadWholeFile(path);
  if (text.starts_with(kBom)) text.erase(0, kBom.size());
  const std::string_view marker = kEncryptedModuleMarker;
  if (text.compare(0, marker.size(), marker) != 0) return text;
  std::string plain;
  try {
    plain = Decrypt(text.substr(marker.size()), FileEncryptKey(), FileEncryptIV());
  } catch (const std::exception&) {
    RaiseModuleNotDecrypting(path);
  }
  // A wrong key passes the padding check now and then and yields garbage.
  if (FindInvalidUtf8(plain) != std::string::npos) RaiseModuleNotDecrypting(path);
  return plain;
}

std::string ModuleFileBytes(const std::string& path, const std::string& source, bool developerMode) {
  if (developerMode || !IsModuleScriptPath(path)) return source;
  // Raises the file key's message without a key: nothing is written plain in its place.
  const std::string key = FileEncryptKey(), iv = FileEncryptIV();
  return std::string(kEncryptedModuleMarker) + Encrypt(source, key, iv);
}

}  // namespace kestrova
