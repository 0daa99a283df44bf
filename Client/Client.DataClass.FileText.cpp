// Client.DataClass.FileText.cpp - the text of a class file: a plain text, or the marker followed
// by the text encrypted with the deployment's file key. It stands on the common library alone, so
// that the fuzz target of the class-file reader builds it without the client.
#include "Client.DataClass.h"

#include "Common.Consts.h"
#include "Common.Exception.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Crypto.h"

namespace kestrova {

void RaiseClassFileNotDecrypting(const std::string& fileName) {
  throw EClientError("TDataClass", "ReadClassFile", -1, esError,
                     Format("The class file %s does not decrypt with the deployment's file key", {Variant(fileName)}));
}

std::string DecodeClassFileText(const std::string& fileName, const std::string& text) {
  const std::string_view marker = kEncryptedClassFileMarker;
  if (text.compare(0, marker.size(), marker) != 0) return text;
  std::string plain;
  try {
    plain = Decrypt(text.substr(marker.size()), FileEncryptKey(), FileEncryptIV());
  } catch (const std::exception&) {
    RaiseClassFileNotDecrypting(fileName);
  }
  // A wrong key passes the padding check now and then and yields garbage.
  if (FindInvalidUtf8(plain) != std::string::npos) RaiseClassFileNotDecrypting(fileName);
  return plain;
}

}  // namespace kestrova
