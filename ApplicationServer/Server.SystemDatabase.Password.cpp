// Server.SystemDatabase.Password.cpp - the passwords the system database's administration writes:
// the change of a user's password straight in SYS$GRANTEE, proven by the old one, and the password
// a creation gives "root". Both store the salted hash of Server.PasswordHash; no password ever
// reaches a log line.
#include "Server.SystemDatabase.h"

#include <openssl/crypto.h>

#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Rtl.Stream.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Variants.h"
#include "Server.PasswordHash.h"
#include "Server.Storage.DataDriver.h"

namespace kestrova {

namespace {

// ASCII letters A-Z made lower case, other characters as they are: the case of stored names.
std::string LowerName(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

// True when the stored value is the password: its hash, or the scrambled text of old, which is
// accepted once and then replaced. An empty stored value matches no password.
bool StoredPasswordMatches(const std::string& stored, const std::string& password) {
  if (IsPasswordHash(stored)) return VerifyPassword(password, stored);
  SpendPasswordCheck(password);
  if (stored.empty()) return false;
  const std::string scrambled = CryptPassword(password);
  return scrambled.size() == stored.size() && CRYPTO_memcmp(scrambled.data(), stored.data(), stored.size()) == 0;
}

// A new password of 20 letters and digits, drawn without bias.
std::string NewRootPassword() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr size_t kSize = sizeof kAlphabet - 1;
  std::string password;
  while (password.size() < 20)
    for (unsigned char byte : RandomBytes(32))
      if (byte < 256 - 256 % kSize && password.size() < 20) password.push_back(kAlphabet[byte % kSize]);
  return password;
}

}  // namespace

bool TSystemDatabase::ChangeUserPassword(const std::string& user, const std::string& oldPassword,
                                         const std::string& newPassword) {
  Prepare(false);
  TRef<IDataDriverTransaction> transaction = SystemDataStorage()->AcquireTransaction(Log());
  transaction->Start();
  bool changed = false;
  try {
    // The name travels as a parameter: the statement holds no text of the caller's.
    TRef<TParameters> byName = MakeRef<TParameters>();
    byName->Add("NAME", Variant(LowerName(user)));
    TRef<IData> rows = transaction->ExecuteSQL("select PWD from SYS$GRANTEE where NAME = :NAME", TRef<IParameters>(byName.get()));
    std::string reason;
    if (!rows || rows->GetRecordsCount() == 0) {
      SpendPasswordCheck(oldPassword);
      reason = "User " + user + " does not exist.";
    } else if (!StoredPasswordMatches(V2Str(rows->GetValue(0, 0)), oldPassword)) {
      reason = "Current password for user " + user + " is incorrect.";
    } else {
      TRef<TParameters> values = MakeRef<TParameters>();
      values->Add("PWD", Variant(HashPassword(newPassword)), std::string(kSecretParameterKind));
      values->Add("NAME", Variant(LowerName(user)));
      transaction->ExecuteSQL("update SYS$GRANTEE set PWD = :PWD where NAME = :NAME", TRef<IParameters>(values.get()));
      changed = true;
    }
    if (!changed) {
      Log()->LogError("User password change failed", reason);
      Out("User password change failed: " + reason);
    }
    transaction->Commit();
  } catch (...) {
    try {
      transaction->Rollback();
    } catch (const std::exception&) {
      // The failure that led here is the one to report.
    }
    throw;
  }
  return changed;
}

void TSystemDatabase::SetRootPasswordAtCreation() {
  const std::vector<TRef<IStorage>> storages{SystemStorage()};
  TRef<ITransaction> transaction = RootSession()->AcquireTransaction();
  TRef<IData> root = IDataArrayHelper::First(transaction->Query(storages, "SYS$GRANTEE", "", true)
                                                 ->Where("NAME", coEqual, Variant(std::string("root")), {})
                                                 ->Select(std::vector<std::string>{"ID"}));
  if (!root || root->GetRecordsCount() == 0) {
    Log()->LogOperation("KestrovaServer: the installation folder holds no grantee root; no password is set.");
    return;
  }
  const bool generated = fRootPassword.empty();
  const std::string password = generated ? NewRootPassword() : fRootPassword;
  transaction->Query(storages, "SYS$GRANTEE", "", true)
      ->Where("NAME", coEqual, Variant(std::string("root")), {})
      ->Update(std::vector<TParameterRec>{Parameter("PWD", Variant(HashPassword(password)))});
  if (!generated) return;
  // Shown once and kept where only the node's user reads it; never in the log.
  const std::string file = RootPasswordFile();
  ReplaceFileContent(file, password + "\n", 0600);
  Out("The password of the user root is " + password + " (also in " + file + ", readable by this user alone).");
}

}  // namespace kestrova
