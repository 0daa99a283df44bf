// Client.KSClient.cpp - the client facade TKSClient (Client.KSClient.h).
#include "Client.KSClient.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "Client.Application.h"
#include "Client.Attributes.h"
#include "Client.Certificate.h"
#include "Client.Command.h"
#include "Client.Converter.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.DataRecord.h"
#include "Client.DataRecords.h"
#include "Client.DocumentFile.h"
#include "Client.Events.h"
#include "Client.FileView.h"
#include "Client.Icons.h"
#include "Client.LinkDestination.h"
#include "Client.Localization.h"
#include "Client.NewFileTemplate.h"
#include "Client.Package.h"
#include "Client.Search.h"
#include "Client.Signer.h"
#include "Client.SystemGenerator.h"
#include "Client.UI.Manager.h"
#include "Common.Cache.h"
#include "Common.Environment.h"
#include "Common.Interfaces.Messages.h"
#include "Common.MainThread.h"
#include "Common.NamedProperties.h"
#include "Common.Parameters.h"
#include "Common.RecordLockInfo.h"
#include "Common.Rtl.Unicode.h"
#include "Common.UserStatistics.h"
#include "Common.Utils.Files.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// The two message types that Deliver passes on to the notifier; it drops messages of other types.
constexpr uint32_t kConnectionTerminated = 100001;
constexpr uint32_t kServerNotification = 100002;
constexpr const char* kClassNotFound = "Data Class %s either does not exist, or you have insufficient rights";

// A report of kind 2 to the callback, from any thread; never raises.
void ReportError(const TErrorCallback& callback, const std::string& text) noexcept {
  if (!callback) return;
  try {
    std::u16string message = Utf8ToUtf16(text);
    TErrorData record;
    record._kind = 2;
    // Points into message, so the text is valid only while the callback runs.
    record._error = message.data();
    callback(record);
    record._error = nullptr;
  } catch (...) {
  }
}

// A fetched copy is left without its owner's write bit; a link is nobody's copy.
bool IsReadOnlyFile(const fs::directory_entry& entry) {
  std::error_code ec;
  // The entry's own status is read, not that of a link's target, so a link is never of type
  // regular and fails the next test.
  const fs::file_status status = entry.symlink_status(ec);
  if (ec || status.type() != fs::file_type::regular) return false;
  // Only the owner's bit counts: a file with mode 0444 is read-only here, one with 0644 is not.
  return (status.permissions() & fs::perms::owner_write) == fs::perms::none;
}

// Deletes the read-only files below dir and every folder left empty, dir itself too; true when
// dir went. Links are neither followed nor removed.
bool ClearReadOnlyTree(const fs::path& dir) {
  std::error_code ec;
  bool empty = true;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    // Kept apart from ec, which the loop condition tests: one entry whose status cannot be read
    // must not end the walk. Such an entry stays and keeps its folder.
    std::error_code typeError;
    const fs::file_status status = entry.symlink_status(typeError);
    if (!typeError && status.type() == fs::file_type::directory) {
      // A subfolder that stays makes this folder stay too, but the walk goes on and clears the
      // remaining entries.
      if (!ClearReadOnlyTree(entry.path())) empty = false;
      continue;
    }
    std::error_code removeError;
    // With a.pdf at 0444 and b.pdf at 0644, a.pdf is removed, b.pdf stays and the folder is
    // reported as not empty.
    if (!IsReadOnlyFile(entry) || !fs::remove(entry.path(), removeError)) empty = false;
  }
  if (ec || !empty) return false;
  std::error_code removeError;
  // This remove is not recursive, so a file that arrived after the listing makes it fail, and the
  // folder is kept.
  return fs::remove(dir, removeError);
}

// The length of the random end mkdtemp gives a module's hidden sibling.
constexpr size_t kSiblingSuffix = 6;

// An exclusive lock on a folder, held while the object lives. A copy holds it on its sibling
// until the rename, and the kernel drops it when the process dies: a sibling whose lock can be
// taken belongs to no running copy.
class TFolderLock {
public:
  explicit TFolderLock(const fs::path& folder, bool wait)
      : fFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    // With wait false, LOCK_NB makes flock fail at once when somebody else holds the lock. A
    // failed open and a failed lock both end as fFd -1, which is what Held tests.
    if (fFd >= 0 && ::flock(fFd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
      ::close(fFd);
      fFd = -1;
    }
  }
  ~TFolderLock() {
    if (fFd >= 0) ::close(fFd);
  }
  // A copy would share the descriptor and close it a second time, by then perhaps a descriptor
  // opened for something else.
  TFolderLock(const TFolderLock&) = delete;
  TFolderLock& operator=(const TFolderLock&) = delete;
  bool Held() const noexcept { return fFd >= 0; }

private:
  int fFd;
};

// The name mkdtemp gives the hidden sibling of module: ".", the module, "." and six letters or digits.
bool IsSiblingName(const std::string& name, const std::string& module) {
  // The length is compared first, which keeps the index accesses after it in range. For the module
  // pad the name has 3 + 2 + 6 = 11 characters, such as .pad.Ab12Cd, with the second dot at index
  // 4.
  if (name.size() != module.size() + 2 + kSiblingSuffix || name[0] != '.' ||
      name.compare(1, module.size(), module) != 0 || name[module.size() + 1] != '.')
    return false;
  return std::all_of(name.end() - kSiblingSuffix, name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

// Removes the hidden siblings of these modules directly below root that a killed copy left: real
// folders of the sibling naming whose lock no running copy holds; links and other names stay.
void RemoveStaleSiblings(const fs::path& root, const std::vector<std::string>& modules) {
  // The names are collected first and the folders removed afterwards, so that the directory does
  // not change while it is being listed.
  std::vector<std::string> stale;
  ForEachDirectoryEntry(root.string(), [&](const TDirectoryEntry& entry) {
    if (entry.IsDirectory() &&
        std::any_of(modules.begin(), modules.end(), [&](const std::string& m) { return IsSiblingName(entry.Name, m); }))
      stale.push_back(entry.Name);
    return true;
  });
  for (const std::string& name : stale) {
    // Does not wait: a sibling that a running copy has locked is passed over. The lock lives to
    // the end of the round and so covers the removal.
    const TFolderLock lock(root / name, false);
    std::error_code ec;
    // An error is dropped on purpose of ec: a sibling that cannot be removed stays and does not
    // keep the modules from being copied.
    if (lock.Held()) fs::remove_all(root / name, ec);
  }
}

// Copies the module folder into a fresh hidden sibling of target and renames it into place, so
// the target is there whole or not at all; raises on any failure, removing the sibling.
void CopyModule(const fs::path& source, const fs::path& target) {
  // The sibling lies in the target's own parent folder, so the rename needs no move across file
  // systems. For node_modules/pad the pattern is node_modules/.pad.XXXXXX, and mkdtemp writes the
  // final name into the string itself.
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    throw fs::filesystem_error("Cannot create a folder beside the module", target,
                               std::error_code(errno, std::generic_category()));
  const fs::path temporary(pattern);
  try {
    // Held until the try block is left, thus beyond the rename. On an exception it is released
    // before the handler removes the sibling.
    const TFolderLock lock(temporary, true);
    if (!lock.Held())
      throw fs::filesystem_error("Cannot lock the folder beside the module", temporary,
                                 std::error_code(errno, std::generic_category()));
    // The sibling exists already, so the contents of source go directly into it. Links are copied
    // as links and not as what they point to.
    fs::copy(source, temporary, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // A rename does not replace a folder that has content, so a module that has appeared at the
    // target meanwhile is not overwritten; the call raises instead.
    fs::rename(temporary, target);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(temporary, ec);
    throw;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

TKSClient::TKSClient(TSessionCreator creator, TErrorCallback errorCallback)
    : fSession(std::make_unique<TSession>(std::move(creator), errorCallback)),
      fErrorCallback(std::move(errorCallback)),
      fAlive(std::make_shared<TKSClient*>(this)),
      fAliveToken(fAlive) {
  // Members are initialised in the order the class declares them. fSession has to come before
  // fErrorCallback, or the session would be given a callback already moved from, and fAlive before
  // fAliveToken, which is made from it.
  Bind();
}

TKSClient::TKSClient(std::unique_ptr<TSession> session, TErrorCallback errorCallback)
    : fSession(std::move(session)),
      fErrorCallback(std::move(errorCallback)),
      fAlive(std::make_shared<TKSClient*>(this)),
      fAliveToken(fAlive) {
  // Checked before Bind, which uses the session without a test. From here on the facade owns the
  // session it was given.
  if (!fSession) throw EClientError(kClassName, "Create", -1, esError, "The client facade needs a session");
  Bind();
}

void TKSClient::Bind() {
  fSession->SetClient(this);
  // The event holds the token, never the facade: it may run on the connection's thread while the
  // facade goes.
  std::weak_ptr<TKSClient*> token = fAliveToken;
  fSession->SetOnServerMessage([token](const TRef<IServerMessage>& message) { QueueDelivery(token, message); });
}

TKSClient::~TKSClient() {
  // From here on a queued delivery finds no facade.
  fAlive.reset();
  // Waits for a running copy to end. Destroying a std::thread that is still joinable would
  // terminate the process.
  if (fModulesThread.joinable()) fModulesThread.join();
  // The session lets go of the facade before it is destroyed, so that nothing in its own teardown
  // reaches back through the client pointer.
  fSession->SetClient(nullptr);
  fSession.reset();
}

std::string TKSClient::GetVersion() { return "1.3.18"; }

// ---------------------------------------------------------------------------------------------
// Server messages

void TKSClient::OnServerMessage(const TRef<IServerMessage>& message) { QueueDelivery(fAliveToken, message); }

// Both ways in, the session's event and OnServerMessage, meet here. The queued function holds the
// token and a reference to the message, so the sender need not keep either alive.
void TKSClient::QueueDelivery(const std::weak_ptr<TKSClient*>& token, const TRef<IServerMessage>& message) {
  if (!message) return;
  Queue([token, message]() {
    // The shared pointer owns a cell with the facade's address and not the facade. Locking it
    // therefore shows that the destructor had not begun, but does not hold the destructor off
    // while Deliver runs.
    const std::shared_ptr<TKSClient*> alive = token.lock();
    if (alive) (*alive)->Deliver(message);
  });
}

void TKSClient::Deliver(const TRef<IServerMessage>& message) {
  TKSClientNotifier* notifier = fSession ? fSession->GetNotifier() : nullptr;
  // Without a notifier the message is dropped; it is not kept for one that is set later.
  if (!notifier) return;
  switch (message->Type()) {
    case kConnectionTerminated: notifier->DoClientConnectionTerminated(this, message->Message()); break;
    case kServerNotification: notifier->DoServerMessageNotification(this, message->Message(), message->Params()); break;
    default: break;
  }
}

// ---------------------------------------------------------------------------------------------
// Script host

void TKSClient::JSEngineCreate() {
  // The engine has to exist before the classes are exported into it.
  fSession->JSEngineCreate();
  fSession->JSExportClasses();
}

// The folders are checked and the work list is made on the calling thread, where failures are
// raised. The copying runs on fModulesThread, where failures go to the error callback; progress
// and done are called on that thread too.
void TKSClient::JSInitSystemModules(std::function<void(const std::string&)> progress, std::function<void()> done) {
  const std::string program = Environment().ApplicationDir();
  fs::path source = fs::path(program) / "node_modules";
  std::error_code ec;
  // The fallback lies three levels up: a program in /opt/k/a/b/c looks in
  // /opt/k/Setup/node_modules.
  if (!fs::is_directory(source, ec)) source = fs::path(program) / ".." / ".." / ".." / "Setup" / "node_modules";
  if (!fs::is_directory(source, ec))
    throw EInOutError("The system modules folder " + source.lexically_normal().string() + " was not found");
  const std::string appsRoot = Environment().AppsRootDir();
  // Only an absolute path is accepted; a relative one would depend on the current working folder.
  if (appsRoot.empty() || appsRoot.front() != '/')
    throw EInOutError("The applications root folder is not set, so the system modules have no place");
  const fs::path targetRoot = fs::path(appsRoot) / "node_modules";
  if (!EnsurePrivateDir(targetRoot.string())) throw EInOutError("Cannot create the folder " + targetRoot.string());

  std::vector<std::pair<fs::path, fs::path>> pairs;
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    // Plain files beside the modules are left out. This test follows links, so a link to a folder
    // counts as a module.
    if (it->is_directory(typeError)) folders.push_back(it->path());
  }
  // A listing that broke off raises here, before anything is copied, instead of passing for a
  // shorter list of modules.
  if (ec) throw EInOutError("Cannot list the folder " + source.string() + ": " + ec.message());
  // A directory iterator promises no order; sorting makes the order of copies and progress calls
  // the same on every run.
  std::sort(folders.begin(), folders.end());
  std::vector<std::string> modules;
  // Names all modules, also those already in place, so that leftovers beside a module copied since
  // then are found as well.
  for (const fs::path& folder : folders) modules.push_back(folder.filename().string());
  for (const fs::path& folder : folders) {
    const fs::path target = targetRoot / folder.filename();
    std::error_code existsError;
    // Presence alone decides, and contents are not compared. Reading the status of the entry
    // itself makes a dangling link count as present.
    if (!fs::exists(fs::symlink_status(target, existsError))) pairs.emplace_back(folder, target);
  }

  // Assigning to a std::thread that is still joinable terminates the process, so an earlier run
  // has to be joined first.
  JSInitSystemModulesWait();
  // The thread touches neither the facade nor the session: it holds copies of what it needs.
  fModulesThread = std::thread(
      [pairs = std::move(pairs), modules = std::move(modules), targetRoot, progress = std::move(progress),
       done = std::move(done), report = fErrorCallback]() {
        try {
          // Done before the first copy, while this thread has no sibling of its own in the folder.
          RemoveStaleSiblings(targetRoot, modules);
          // The first failure ends the loop. Modules already renamed into place stay, and a later
          // call lists only those still absent. With nothing to copy, progress is not called but
          // done is.
          for (const auto& [from, to] : pairs) {
            if (progress) progress(from.filename().string());
            CopyModule(from, to);
          }
        } catch (const std::exception& e) {
          ReportError(report, std::string("Copying the system modules failed: ") + e.what());
          // Leaves the thread without calling done, which thus stands for a complete copy.
          return;
        } catch (...) {
          ReportError(report, "Copying the system modules failed");
          return;
        }
        // Has its own try block, so that an exception from done is not reported as a failed copy.
        // None may leave the thread function, as that would terminate the process.
        try {
          if (done) done();
        } catch (const std::exception& e) {
          ReportError(report, e.what());
        } catch (...) {
        }
      });
}

// Returns at once when no thread was started or it was joined before. It must not be called from
// progress or done: they run on the thread it would join.
void TKSClient::JSInitSystemModulesWait() {
  if (fModulesThread.joinable()) fModulesThread.join();
}

// ---------------------------------------------------------------------------------------------
// Records and factories

TRef<IDataClass> TKSClient::LoggedClass(const std::string& name, const char* noUserMethod, const char* noUserText,
                                        const char* noClassMethod) {
  // The login is tested before the class is looked up, so without a user the caller gets the login
  // error whatever the name. The method names passed in serve only the error reports.
  if (!fSession->IsLoggedIn()) throw EClientError(kClassName, noUserMethod, -1, esError, noUserText);
  const TRef<IDataClasses> classes = fSession->GetDataClasses();
  TRef<IDataClass> dataClass = classes ? classes->GetByName(name) : TRef<IDataClass>();
  if (!dataClass) throw EClientError(kClassName, noClassMethod, -1, esError, kClassNotFound, {Variant(name)});
  return dataClass;
}

TRef<IDataClass> TKSClient::ClassForGet(const std::string& name) {
  return LoggedClass(name, "Client.Get", "Cannot retrieve a record with no user is logger in!", "Client.Get");
}

TRef<IDataClass> TKSClient::ClassForNewRecord(const std::string& name) {
  return LoggedClass(name, "Client.New", "Cannot create a record with no user is logger in!", "Client.New");
}

TRef<IDataClass> TKSClient::ClassForNewList(const std::string& name) {
  // Unlike the two above, this one reports its two failures under different method names:
  // Client.New without a user, CreateRecords for an unknown class.
  return LoggedClass(name, "Client.New", "Cannot create a record with no logged in user!", "CreateRecords");
}

// ---------------------------------------------------------------------------------------------
// The user-interface model

bool TKSClient::IsAttributeValuesObject(const Variant& value, TRef<TUIAttributeValues>& attributeValues) {
  return TUIAttributeValues::IsAttributeValuesObject(fSession.get(), value, attributeValues);
}
bool TKSClient::IsAttributeValuesObject(const Variant& value, TRef<IUIAttributeValues>& attributeValues) {
  return TUIAttributeValues::IsAttributeValuesObject(fSession.get(), value, attributeValues);
}
bool TKSClient::IsAttributeObjectExplicit(const Variant& value, TRef<IUIAttribute>& attribute) {
  // The explicit tests here and for attributes below work on the value alone and are given no
  // session, while the others pass it along.
  return TUIAttribute::IsAttributeObjectExplicit(value, attribute);
}
bool TKSClient::IsAttributesObject(const Variant& value, TRef<TUIAttributes>& attributes) {
  return TUIAttributes::IsAttributesObject(fSession.get(), value, attributes);
}
bool TKSClient::IsAttributesObject(const Variant& value, TRef<IUIAttributes>& attributes) {
  return TUIAttributes::IsAttributesObject(fSession.get(), value, attributes);
}
bool TKSClient::IsAttributesObjectExplicit(const Variant& value, TRef<IUIAttributes>& attributes) {
  return TUIAttributes::IsAttributesObjectExplicit(value, attributes);
}
TCommandList TKSClient::AsCommandArray(const Variant& commands) {
  return TCommand::FromArray(fSession.get(), nullptr, commands);
}
TUIManager* TKSClient::UIManager() { return fSession->GetUIManager(); }

TRef<TApplicationArguments> TKSClient::NewApplicationArguments(const std::string& paramsAsJson) {
  return TApplicationArguments::FromJSON(fSession.get(), paramsAsJson);
}

TRef<TApplicationArguments> TKSClient::NewApplicationArguments(
    const std::vector<std::pair<std::string, std::string>>& params) {
  return MakeRef<TApplicationArguments>(fSession.get(), params);
}

TRef<TApplicationArguments> TKSClient::NewApplicationArguments(
    const std::vector<std::pair<std::string, Variant>>& params) {
  return MakeRef<TApplicationArguments>(fSession.get(), params);
}

TSmartPointer<TDataRecord> TKSClient::NewDataRecord(const TRef<IDataClass>& dataClass,
                                                    const TRef<ITransaction>& transaction) {
  return New<TDataRecord>(dataClass, transaction);
}

TSmartPointer<TDataRecord> TKSClient::NewDataRecord(const std::string& dataClassName,
                                                    const TRef<ITransaction>& transaction) {
  return New<TDataRecord>(dataClassName, transaction);
}

TSmartPointer<TDataRecords> TKSClient::NewDataRecords(const TRef<IDataClass>& dataClass, bool searchArchive,
                                                      const TRef<ITransaction>& transaction) {
  return New<TDataRecords>(dataClass, searchArchive, transaction);
}

TSmartPointer<TDataRecords> TKSClient::NewDataRecords(const std::string& dataClassName, bool searchArchive,
                                                      const TRef<ITransaction>& transaction) {
  return New<TDataRecords>(dataClassName, searchArchive, transaction);
}

TSmartPointer<TDataRecord> TKSClient::GetDataRecord(const TRef<IDataClass>& dataClass, const std::string& id,
                                                    bool searchArchive, const TRef<ITransaction>& transaction) {
  return Get<TDataRecord>(dataClass, id, searchArchive, transaction);
}

TSmartPointer<TDataRecord> TKSClient::GetDataRecord(const std::string& dataClassName, const std::string& id,
                                                    bool searchArchive, const TRef<ITransaction>& transaction) {
  return Get<TDataRecord>(dataClassName, id, searchArchive, transaction);
}

TSmartPointer<TDataRecord> TKSClient::GetDataRecord(const TRef<IStorage>& storage, const std::string& id,
                                                    const TRef<ITransaction>& transaction) {
  return Get<TDataRecord>(storage, id, transaction);
}

TSmartPointer<TDataRecords> TKSClient::FromArray(const std::vector<TRef<TDataRecord>>& records) {
  return fSession->FromArray<TDataRecords, TDataRecord>(records);
}

TRef<TSearch> TKSClient::CreateSearch() {
  TSessionUser* user = fSession->GetLoggedUser();
  // The search is made by the logged user's own object, so without a user there is nothing to
  // create it from.
  if (!user)
    throw EClientError(kClassName, "Client.CreateSearch", -1, esError, "Cannot create a search with no logged in user!");
  return user->GetUser()->CreateSearch();
}

TRef<TPackage> TKSClient::NewPackage() { return MakeRef<TPackage>(fSession.get()); }

TRef<TDocumentFile> TKSClient::NewFile() {
  return MakeRef<TDocumentFile>(fSession.get(), nullptr, nullptr, nullptr);
}

// The forwards here and below use fSession untested: both constructors leave it set, and the
// destructor resets it as its last step.
TRef<ITransaction> TKSClient::AcquireTransaction() { return fSession->AcquireTransaction(); }
TRef<ITransactions> TKSClient::Transactions() { return fSession->Transactions(); }
TRef<IRecordLockInfos> TKSClient::GetLockedRecords() { return fSession->GetLockedRecords(); }
TRef<ILoggedUsers> TKSClient::GetLoggedUsers() { return fSession->GetLoggedUsers(); }

std::vector<TRef<TApplication>> TKSClient::ApplicationInstances() { return fSession->ApplicationInstances(); }

TRef<TApplicationArguments> TKSClient::ApplicationArguments() const { return fSession->ApplicationArguments(); }

void TKSClient::ClearCache() {
  if (!fSession->IsLoggedIn()) return;
  const std::string root = Environment().CacheRootDir();
  // The root is only tested for being set; the folders to clear come from DataClassCacheDir.
  if (root.empty()) return;
  const TRef<IDataClasses> classes = fSession->GetDataClasses();
  if (!classes) return;
  for (int32_t i = 0; i < classes->Count(); ++i) {
    const TRef<IDataClass> dataClass = classes->Get(i);
    if (!dataClass) continue;
    // System classes are passed over, with SYS$CERT as the one exception.
    if (dataClass->IsSystemClass() && dataClass->GetName() != "SYS$CERT") continue;
    // The try block covers a single class, so a failure in one does not keep the following classes
    // from being cleared.
    try {
      // The folder the documents of the class use, one component below the cache root.
      const std::string dir = DataClassCacheDir(*dataClass);
      if (dir.empty()) continue;
      std::error_code ec;
      // Drops the last component: /cache/A/B gives /cache/A. This needs a dir without a closing
      // slash, since /cache/A/B/ would lose only the slash.
      const fs::path folder = fs::path(dir).parent_path();
      // Skips a class that has no folder yet, and a link in the folder's place, which is not
      // followed.
      if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) continue;
      // The result is not needed: files with the owner's write bit stay, and so do the folders
      // that hold them.
      ClearReadOnlyTree(folder);
    } catch (...) {
      // Nothing is reported: what cannot go stays.
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Properties

TRef<INamedProperties> TKSClient::ServerInfo() { return fSession->GetServerInfo(); }

// The facade keeps no copy of these lists. Each call asks the session again, and whatever it
// answers is passed on untested.
TRef<TSystemGenerators> TKSClient::SystemGenerators() { return fSession->GetSystemGenerators(); }
TRef<TIcons> TKSClient::Icons() { return fSession->GetIcons(); }
TRef<TCertificates> TKSClient::Certificates() { return fSession->GetCertificates(); }
TRef<TSigners> TKSClient::Signers() { return fSession->GetSigners(); }
TRef<TConverters> TKSClient::Converters() { return fSession->GetConverters(); }
TRef<TFileViewers> TKSClient::FileViewers() { return fSession->GetFileViewers(); }
TRef<TNewFileTemplates> TKSClient::NewFileTemplates() { return fSession->GetNewFileTemplates(); }
TRef<TLinkDestinations> TKSClient::LinkDestinations() { return fSession->GetLinkDestinations(); }
TRef<TLocalizations> TKSClient::Localizations() { return fSession->GetLocalizations(); }
TRef<TGrantees> TKSClient::Grantees() { return fSession->GetGrantees(); }
TRef<TGroups> TKSClient::Groups() { return fSession->GetGroups(); }
TRef<TUsers> TKSClient::Users() { return fSession->GetUsers(); }

TRef<ISessionDiagnostics> TKSClient::Diagnostics() { return fSession->GetDiagnostics(); }
void TKSClient::SetDiagnostics(const TRef<ISessionDiagnostics>& diagnostics) { fSession->SetDiagnostics(diagnostics); }

// The cache switch goes through Cache() and not through fSession, unlike the properties above, so
// it also works without a logged in user.
bool TKSClient::EnableCache() { return Cache().Enabled(); }

void TKSClient::SetEnableCache(bool value) { Cache().SetEnabled(value); }

}  // namespace kestrova
