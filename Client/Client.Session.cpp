// Client.Session.cpp - the session's lifetime, login, logout and relogin, versions, server
// information, errors and server messages, the logged user and the transaction scope. The
// server operations are in Client.Session.Operations.cpp.
#include "Client.Session.h"

#include <algorithm>
#include <charconv>

#include "Client.Events.h"
#include "Common.Cache.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.NamedProperties.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"
#include "Common.Version.h"

namespace kestrova {

namespace {

constexpr const char* kClassName = "TSession";
constexpr const char* kDefaultSystemName = "Kestrova";

//! The whole text as a decimal integer, or false.
bool ParseInt(const std::string& text, int32_t& value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [last, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && last == end;
}

//! -1, 0 or 1 as version a is lower than, equal to or higher than version b.
int CompareVersions(const std::array<int32_t, 3>& a, const std::array<int32_t, 3>& b) {
  for (size_t i = 0; i < 3; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

bool Holds(int comparison, TDataRecordVersionCheckType checkType) {
  switch (checkType) {
    case vctExact:
      return comparison == 0;
    case vctSmaller:
      return comparison < 0;
    case vctExactAndSmaller:
      return comparison <= 0;
    case vctGreater:
      return comparison > 0;
    case vctExactAndGreater:
      return comparison >= 0;
  }
  return false;
}

//! The first three parts of a version text as integers, or false.
bool SplitVersion(const std::string& text, std::array<int32_t, 3>& parts) {
  const std::vector<std::string> texts = SplitString(text, U'.');
  if (texts.size() < 3) return false;
  for (size_t i = 0; i < 3; ++i) {
    if (!ParseInt(texts[i], parts[i])) return false;
  }
  return true;
}

//! Creates every folder of relative below root, each private to the user (root itself exists).
void CreatePrivateFolders(const std::string& root, const std::string& relative) {
  std::string path = WithDelimiter(root);
  for (const std::string& part : SplitString(relative, U'/')) {
    if (part.empty()) continue;
    path += part;
    if (!EnsurePrivateDir(path)) {
      throw EClientError(kClassName, "Login", -1, esError, "Cannot create the folder %s", {Variant(path)});
    }
    path += '/';
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and lifetime

const std::string& TSession::ClientVersion() {
  static const std::string version(KSVersion);
  return version;
}

static TRef<ISession> CreateSession(const TSessionCreator& creator) {
  TRef<ISession> session = creator ? creator() : nullptr;
  if (!session) throw EClientError(kClassName, "Create", -1, esError, "The session creator gave no session");
  return session;
}

TSession::TSession(TSessionCreator creator, TErrorCallback errorCallback)
    : TSession(CreateSession(creator), std::move(errorCallback)) {
  fSessionCreator = std::move(creator);
}

TSession::TSession(const TRef<ISession>& session, TErrorCallback errorCallback)
    : fOp(session), fErrorCallback(std::move(errorCallback)), fScriptHost(Scripts().NewScriptHost(*this)) {
  if (!fOp) throw EClientError(kClassName, "Create", -1, esError, "A session needs a connection");
  fNotifier = std::make_unique<TKSClientNotifier>();
  if (TRef<ISessionEventDispatcher> dispatcher = fOp->GetEventDispatcher()) {
    dispatcher->Subscribe(TRef<IInterface>(static_cast<IOnServerMessage*>(this)));
  }
}

TSession::~TSession() {
  try {
    Logout();
  } catch (...) {
    // The connection may be gone already; the session goes all the same.
  }
  for (TTransactionScopeJS* scope : fScopes) scope->fSession = nullptr;
  try {
    if (TRef<ISessionEventDispatcher> dispatcher = fOp->GetEventDispatcher()) {
      dispatcher->Unsubscribe(TRef<IInterface>(static_cast<IOnServerMessage*>(this)));
    }
  } catch (...) {
  }
  fOp = nullptr;
  if (!fIsClone) {
    try {
      Cache().Clear();
    } catch (...) {
    }
  }
}

std::unique_ptr<TSession> TSession::Clone() {
  if (!fSessionCreator) {
    throw EClientError(kClassName, "Clone", -1, esError, "A session made without a session creator cannot be cloned");
  }
  auto clone = std::make_unique<TSession>(CreateSession(fSessionCreator), fErrorCallback);
  clone->fSessionCreator = fSessionCreator;
  clone->fClient = fClient;
  clone->fScriptHost->ShareEngine(*fScriptHost);
  clone->fIsDeveloperMode = fIsDeveloperMode;
  clone->fGranteeDataClass = fGranteeDataClass;
  clone->fIsClone = true;
  return clone;
}

// ---------------------------------------------------------------------------------------------
// Login, logout, relogin

bool TSession::Login(const std::string& system, const std::string& user, const std::string& password,
                     const std::string& clientKind, bool developerMode) {
  Logout();
  fLoggedSystem = system;
  fLoggedUserName = user;
  fLoggedUserPassword = password;
  TKSEnvironment& environment = Environment();
  const std::vector<TRef<IData>> sets = fOp->GranteeLogin(system, user, CryptPassword(password), environment.Computer(),
                                                          environment.GetComputerUID(), clientKind);
  fLoginRefusal.clear();
  if (sets.empty() || !sets[0] || sets[0]->GetRecordsCount() == 0) {
    fLoggedUserPassword.clear();
    fLoginRefusal = RefusalOfLogin();
    return false;
  }
  try {
    SetUpLogin(sets, clientKind, developerMode);
  } catch (...) {
    LogoutAfterFailedLogin();
    throw;
  }
  return true;
}

void TSession::SetUpLogin(const std::vector<TRef<IData>>& sets, const std::string& clientKind, bool developerMode) {
  fOp->ServerTime();  // asked as the login always has; the answer is not used
  fServerInfo = nullptr;
  GetServerInfo();
  CheckServerSupport();

  const TRef<IData> memberOf = sets.size() > 1 ? sets[1] : nullptr;
  bool developer = false;
  if (developerMode && memberOf) {
    for (int32_t i = 0; i < memberOf->GetRecordsCount() && !developer; ++i) {
      developer = IsGuidEqual(V2Guid(memberOf->GetValueByName(i, "ID")), TSessionUser::kDevelopersGroupID);
    }
  }
  fIsDeveloperMode = developer;
  fEnableLocalizationLogging = fEnableLocalizationLogging && developer;

  TRef<TSessionUser> loggedUser = MakeLoggedUser(sets[0], memberOf);
  SetUpDirectories(loggedUser->GetID(), clientKind);
  fLoggedUser = loggedUser;

  TKSEnvironment& environment = Environment();
  const std::string language = developer ? std::string("en-US") : fLoggedUser->GetLanguage();
  if (language.empty()) {
    fLanguage = environment.ApplicationLanguage();
  } else {
    fLanguage = language;
    environment.SetApplicationLanguage(language);
  }
}

void TSession::SetUpDirectories(const std::string& userID, const std::string& clientKind) {
  // The folders are named from identities the session checked, never from texts the server or
  // the caller chose: the node by its identifier and the address it is reached at, the user by
  // the user's identifier. Every folder is confined below its root.
  if (!IsHexIdentifier(userID)) {
    throw EClientError(kClassName, "Login", -1, esError, "The server gave no valid identifier for the user");
  }
  std::string address = fOp->System();
  if (address.empty()) address = fLoggedSystem;
  const std::string node = SessionNodeFolder(GetSystemId(), address);

  TKSEnvironment& environment = Environment();
  const bool command = clientKind == EnvApplicationType::ApplicationCommand;
  const std::string cacheBase = environment.CacheRootDirDefault();
  const std::string cacheRelative = node + (!command && fIsDeveloperMode ? "-dev" : "") + "/" + userID;
  const std::string cacheRoot = WithDelimiter(ConfinePath(cacheBase, cacheRelative));
  // Outside developer mode the applications and classes of other kinds live under the
  // application data directory.
  const bool apart = !command && !fIsDeveloperMode;
  const std::string appsBase = apart ? environment.ApplicationDataDir() : cacheBase;
  const std::string appsRelative = apart ? node + "/" + userID : cacheRelative;
  const std::string appsAndClassRoot = apart ? WithDelimiter(ConfinePath(appsBase, appsRelative)) : cacheRoot;

  fCacheRootDir = cacheRoot;
  fAppsRootDir = appsAndClassRoot + "Apps/";
  fClassRootDir = appsAndClassRoot + "Classes/";
  // Only a session that owns its engine moves the process's directories: a clone logging in as
  // someone else must not move them under the scripts of the session it was cloned from.
  if (!fIsClone) {
    environment.SetCacheRootDir(fCacheRootDir);
    if (apart) environment.SetAppsAndClassRootDir(appsAndClassRoot);
  }
  Cache().Exclude(fClassRootDir);
  Cache().Exclude(fAppsRootDir);

  CreatePrivateFolders(appsBase, appsRelative + "/Classes");
  CreatePrivateFolders(appsBase, appsRelative + "/Apps");
}

void TSession::LogoutAfterFailedLogin() noexcept {
  // The server accepted the user: without a logged user Logout would not log out there.
  const bool held = fLoggedUser != nullptr;
  try {
    Logout();
  } catch (...) {
  }
  if (held) return;
  try {
    fOp->GranteeLogOut();
  } catch (...) {
    // The login's own error is the one the caller hears.
  }
}

void TSession::Logout() {
  const bool loggedIn = fLoggedUser != nullptr;
  // The scripts let go of the grantees before the engine goes, then everything is released.
  MakeCachedGranteesWeak();
  // The desktop host is let go while the scripts' world still stands: no host call follows.
  if (fUIManager) fUIManager->DetachHost();
  // No entry of this login may be answered to the next (another node or user).
  ClearApplicationCache();
  JSEngineDestroy();
  ReleaseLists();
  fScopeTransaction = nullptr;
  fLoggedUserPassword.clear();
  if (loggedIn) {
    try {
      fOp->GranteeLogOut();
    } catch (...) {
      fServerInfo = nullptr;  // also when the server cannot be told
      throw;
    }
  }
  fServerInfo = nullptr;
}

void TSession::ClearApplicationCache() noexcept {
  // The applications' deleter lets the cache go: its entries make their instances weak.
  fApplicationCache.reset();
}

void TSession::ReleaseLists() noexcept {
  fUIManager = nullptr;
  fAppDataClass = nullptr;
  ReleaseLoggedUser();
  for (TRef<TInterfacedObject>& list : fCache) list = nullptr;
}

bool TSession::ReLogin() {
  const std::string system = fLoggedSystem;
  const std::string user = fLoggedUserName;
  const std::string password = fLoggedUserPassword;
  const std::string clientKind = GetApplicationType();
  try {
    Logout();
  } catch (...) {
    // The login here is forgotten all the same; a node that could not be told (it lost the
    // session, or refuses the stored login after a restart) must not keep the login from being
    // tried, whose answer is the one the caller hears.
  }
  return Login(system, user, password, clientKind, fIsDeveloperMode);
}

std::string TSession::LoginPassword() const { return fLoggedUser ? fLoggedUserPassword : std::string(); }

// ---------------------------------------------------------------------------------------------
// Versions and server information

bool TSession::CheckVersion(int32_t major, int32_t minor, int32_t release, TDataRecordVersionCheckType checkType) {
  return Holds(CompareVersions({KSVersionMajor, KSVersionMinor, KSVersionBuild}, {major, minor, release}), checkType);
}

bool TSession::CheckServerVersion(int32_t major, int32_t minor, int32_t release,
                                  TDataRecordVersionCheckType checkType) {
  std::array<int32_t, 3> server{};
  if (!SplitVersion(GetServerInfoVersion(), server)) return false;
  return Holds(CompareVersions(server, {major, minor, release}), checkType);
}

bool TSession::CheckServerSupportSilent() {
  const std::vector<std::string> server = SplitString(GetServerInfoVersion(), U'.');
  if (server.size() < 2) return false;
  return server[0] == std::to_string(KSVersionMajor) && server[1] == std::to_string(KSVersionMinor);
}

void TSession::CheckServerSupport() {
  if (CheckServerSupportSilent()) return;
  throw EClientError(kClassName, "CheckServerSupport", -1, esError,
                     "Client application %s reuires server version %s.%s. Current server version %s",
                     {Variant(ClientVersion()), Variant(std::to_string(KSVersionMajor)),
                      Variant(std::to_string(KSVersionMinor)), Variant(GetServerInfoVersion())});
}

TRef<INamedProperties> TSession::GetServerInfo() {
  if (!fServerInfo) fServerInfo = fOp->ServerInfo();
  return fServerInfo;
}

namespace {
Variant InfoValue(const TRef<INamedProperties>& info, const std::string& key) {
  if (!info || !info->Exists(key)) return Variant();
  TRef<INamedProperty> property = info->Get(key);
  return property ? property->GetValue() : Variant();
}
}  // namespace

std::string TSession::GetServerInfoVersion() { return V2Str(InfoValue(GetServerInfo(), "serverVersion")); }
std::string TSession::GetServerHost() { return V2Str(InfoValue(GetServerInfo(), "serverHost")); }
bool TSession::GetServerHasCommand() { return V2Bool(InfoValue(GetServerInfo(), "serverHasCommand"), false); }
std::string TSession::GetSystemId() { return V2Str(InfoValue(GetServerInfo(), "systemId")); }
std::string TSession::GetSystemVersion() { return V2Str(InfoValue(GetServerInfo(), "SystemVersion")); }

std::string TSession::GetSystemName() {
  std::string name = V2Str(InfoValue(GetServerInfo(), "systemName"));
  return name.empty() ? std::string(kDefaultSystemName) : name;
}

TDateTime TSession::GetServerTime() { return fOp->ServerTime(); }

std::string TSession::GetSystem() { return fOp->System(); }

// ---------------------------------------------------------------------------------------------
// The logged user and the connection

TSessionUser* TSession::GetAdministrationUser() const noexcept {
  return IsAdministrator() ? fLoggedUser.get() : nullptr;
}

bool TSession::IsAdministrator() const noexcept { return fLoggedUser && fLoggedUser->IsAdministrator(); }

std::string TSession::GetApplicationType() {
  TRef<ISessionGrantee> grantee = fOp->Grantee();
  return grantee ? grantee->ISessionGrantee_GetGranteeApplicationType() : std::string();
}

TRef<IClientSession> TSession::ClientConnection() {
  void* found = nullptr;
  if (fOp->QueryInterface(IClientSession::IID(), &found) != S_OK || !found) return nullptr;
  return TRef<IClientSession>::Adopt(static_cast<IClientSession*>(found));
}

bool TSession::IsSecureConnection() {
  const TRef<IClientSession> client = ClientConnection();
  return client && client->IsSecureConnection();
}

std::string TSession::RefusalOfLogin() {
  const TRef<IClientSession> client = ClientConnection();
  std::string reason = client ? client->LoginRefusal() : std::string();
  return reason.empty() ? std::string("The server refused the login") : reason;
}

// ---------------------------------------------------------------------------------------------
// Localization logging, errors and server messages

void TSession::SetEnableLocalizationLogging(bool value) {
  if (value == fEnableLocalizationLogging) return;
  fEnableLocalizationLogging = fLoggedUser ? value && fIsDeveloperMode : value;
}

void TSession::Error(int32_t kind, const std::string& text, const Variant& actionHandler, int32_t depth) {
  // The script host finds the running script's place.
  fScriptHost->Report(kind, text, actionHandler, depth);
}

void TSession::Error(TErrorData& record) {
  if (!fErrorCallback) return;
  try {
    fErrorCallback(record);
  } catch (...) {
  }
}

void TSession::IOnServerMessage_OnServerMessage(const TRef<ISession>&, const TRef<IServerMessage>& msg) {
  if (fOnServerMessage) fOnServerMessage(msg);
}

// ---------------------------------------------------------------------------------------------
// The transaction scope

void TSession::ScopeEnded(const TRef<ITransaction>& transaction) noexcept {
  if (fScopeTransaction == transaction && !transaction->InTransaction()) fScopeTransaction = nullptr;
}

TTransactionScopeJS::TTransactionScopeJS(TSession* session) : Tv8Object(session), fSession(session) {
  if (!fSession)
    throw EClientError("TTransactionScopeJS", "Create", -1, esError, "A transaction scope needs a session");
  const bool acquired = !fSession->fScopeTransaction;
  if (acquired) fSession->fScopeTransaction = fSession->AcquireTransaction();
  TRef<ITransaction> transaction = fSession->fScopeTransaction;
  try {
    transaction->Start();
  } catch (...) {
    if (acquired) fSession->fScopeTransaction = nullptr;
    throw;
  }
  fTransaction = transaction;
  fSession->fScopes.push_back(this);
}

TTransactionScopeJS::~TTransactionScopeJS() {
  if (fSession) {
    auto& scopes = fSession->fScopes;
    scopes.erase(std::remove(scopes.begin(), scopes.end(), this), scopes.end());
  }
  if (!fTransaction) return;
  // A scope left open is the work of a script that did not finish: it is undone, never kept.
  try {
    End(false);
  } catch (const std::exception& e) {
    if (fSession) fSession->Error(2, e.what());
  } catch (...) {
  }
}

void TTransactionScopeJS::Commit() { End(true); }

void TTransactionScopeJS::Rollback() { End(false); }

void TTransactionScopeJS::End(bool commit) {
  if (!fTransaction) return;
  const TRef<ITransaction> transaction = std::move(fTransaction);
  fTransaction = nullptr;
  try {
    commit ? transaction->Commit() : transaction->Rollback();
  } catch (...) {
    if (fSession) fSession->ScopeEnded(transaction);
    throw;
  }
  if (fSession) fSession->ScopeEnded(transaction);
}

}  // namespace kestrova
