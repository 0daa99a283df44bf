// Server.Session.cpp - the server session itself: construction and destruction, the grantee, the
// request times and expiry, the rights checks' entries, the server messages, the service creator
// and the root session.
#include "Server.Session.h"

#include "Server.Service.Data.h"
#include "Server.Service.DataClass.h"
#include "Server.Service.Document.h"
#include "Server.Service.Generator.h"
#include "Server.Service.Grantee.h"
#include "Server.Service.Log.h"
#include "Server.Service.Remark.h"
#include "Server.Service.Search.h"
#include "Server.Service.SecurityManagement.h"
#include "Server.Service.Storage.h"
#include "Server.Service.SystemStatistics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <unistd.h>

#include "Common.Exception.h"
#include "Common.ProcessCommunication.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Server.AppRun.h"
#include "Server.Storage.DataStorage.h"
#include "Server.Transaction.h"

namespace kestrova {

namespace {

// Holds the state of one server session: who is logged in, when it was last used, its open
// transactions and the way to its services. Two locks share the work. The lock fLock covers
// changes of the grantee and the event listeners, while fFieldLock is held briefly around single
// reads and writes of fields; where both are needed, fLock is taken first. Services come from
// Service(), whose creator looks up a maker in the session's parts (fDeps) and builds a service
// for this session, or takes the lock and settings services from the node. Requests are bracketed
// by BeginRequest and EndRequest, which together decide whether the session can expire. Rights
// checks are handed on to fRights, and the root session is the same class with a fixed grantee and
// rights checking switched off.
constexpr const char* kClassName = "TServerSession";

// Being noreturn, it can stand as a guard: the code after the call may rely on the tested part
// being there.
[[noreturn]] void NotBuilt(const char* method, const std::string& text) {
  throw EServerError(kClassName, method, 0, esError, text);
}

// A time to the millisecond, so that equal times compare equal however they were reached.
int64_t Milliseconds(TDateTime time) { return std::llround(time * MSecsPerDay); }

// The comparison is exact, including case: a group list with "Admin" does not contain "admin".
bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TServerSessionDeps

TDateTime TServerSessionDeps::Now() const { return Clock ? Clock() : NowUTC(); }

// The parts are built on the first call and then shared, read-only, by each session that is
// constructed without parts of its own. The language makes the initialisation of the local static
// run once, even when several threads log in at the same moment. There is no maker for the lock
// and settings services, because those belong to the node and not to a session.
std::shared_ptr<const TServerSessionDeps> TServerSessionDeps::DefaultDeps() {
  // Each module that builds a part a session uses fills its member here as it is built.
  static const std::shared_ptr<const TServerSessionDeps> parts = [] {
    auto built = std::make_shared<TServerSessionDeps>();
    // The temporary from MakeRef lives until the end of the full expression, so the object is
    // still held while the interface reference is formed from its plain pointer.
    built->CreateTransaction = [](IksServer& server, const TRef<IServerSession>& session, const TRef<ILog>& log) {
      return TRef<ITransaction>(MakeRef<TServerTransaction>(TRef<IksServer>(&server), session, log).get());
    };
    built->CreateTransactions = [] { return TRef<ITransactions>(MakeRef<TServerTransactions>().get()); };
    // This maker and those below run each time the service is asked for, so each call yields a new
    // service bound to the session passed in.
    built->DataService = [](IksServer& server, const TRef<IServerSession>& session) -> TRef<IDataService> {
      return MakeRef<TDataService>(&server, session);
    };
    built->DocumentService = [](IksServer& server, const TRef<IServerSession>& session) -> TRef<IDocumentService> {
      return MakeRef<TDocumentService>(&server, session);
    };
    built->DataClassService = [](IksServer& server, const TRef<IServerSession>& session) -> TRef<IDataClassService> {
      return MakeRef<TDataClassService>(&server, session);
    };
    built->StorageService = [](IksServer& server, const TRef<IServerSession>& session) -> TRef<IStorageService> {
      return MakeRef<TStorageService>(&server, session);
    };
    built->GranteeService = [](IksServer& server, const TRef<IServerSession>& session) -> TRef<IGranteeService> {
      return MakeRef<TGranteeService>(&server, session);
    };
    built->SecurityManagementService = [](IksServer& server,
                                          const TRef<IServerSession>& session) -> TRef<ISecurityManagementService> {
      return MakeRef<TSecurityManagementService>(&server, session);
    };
    built->RemarkService = [](IksServer& server, const TRef<IServerSession>& session) -> TRef<IRemarkService> {
      return MakeRef<TRemarkService>(&server, session);
    };
    built->SearchService = [](IksServer& server, const TRef<IServerSession>& session) -> TRef<ISearchService> {
      return MakeRef<TSearchService>(&server, session);
    };
    built->GeneratorService = [](IksServer& server, const TRef<IServerSession>& session) -> TRef<IGeneratorService> {
      return MakeRef<TGeneratorService>(&server, session);
    };
    built->LogService = [](IksServer& server, const TRef<IServerSession>& session) -> TRef<ILogService> {
      return MakeRef<TLogService>(&server, session);
    };
    built->SystemStatisticsService = [](IksServer& server,
                                       const TRef<IServerSession>& session) -> TRef<ISystemStatisticsService> {
      return MakeRef<TSystemStatisticsService>(&server, session);
    };
    return built;
  }();
  return parts;
}

// ---------------------------------------------------------------------------------------------
// TServerSession

TServerSession::TServerSession(IksServer* server, int64_t sessionID, std::shared_ptr<const TServerSessionDeps> parts)
    : fSessionID(sessionID),
      fCreatedAt(MonotonicMs()),
      fServer(server),
      fDeps(parts ? std::move(parts) : TServerSessionDeps::DefaultDeps()),
      fLog(Log()),
      fRights(*this) {
  // The configured timeout is copied here, in minutes as ExpiredAt reads it. A later change of the
  // configuration does not reach this session by itself, and without a node or a configuration the
  // field keeps its initial value.
  if (fServer)
    if (TRef<IksServerConfiguration> config = fServer->GetConfiguration())
      fTimeout.store(static_cast<int32_t>(config->SessionTimeout()));
  fServiceCreator = MakeRef<TServerServiceCreator>(this);
  fEventDispatcher = MakeRef<TEventDispatcher>(this);
  // Parts without this maker leave the list null: Transactions() then throws, and
  // EndOpenTransactions() has nothing to do.
  if (fDeps->CreateTransactions) fTransactions = fDeps->CreateTransactions();
}

// The order matters: the record locks are dropped through Service(), so the service creator has to
// outlive that step and is released last. Nothing here may throw, since an exception leaving a
// destructor ends the process.
TServerSession::~TServerSession() {
  // The worker is told to quit and its channel goes; a hand-over file it never read goes too.
  fProcessCommunicator.reset();
  // An empty path means that no hand-over file is waiting.
  if (!fWorkerHandOver.empty()) ::unlink(fWorkerHandOver.c_str());
  if (fGranteesReferenceCount.load() == 0) {
    // The record locks of a session that no request holds go with it.
    try {
      // LockService() only asks the node and gives null without one, in which case there is
      // nothing to unlock. It does not go through Make, which would form a new reference to this
      // session while it is being destroyed.
      if (TRef<ILockService> locks = Service()->New()->LockService()) locks->SessionUnlock(fSessionID);
    } catch (const std::exception& e) {
      // The failure is logged and goes no further, so the rest of the clean-up still runs.
      Log()->LogError("The record locks of session " + std::to_string(fSessionID) + " could not be dropped", e.what());
    }
    // GetLog() reads fLog under the same lock.
    std::lock_guard<std::mutex> lock(fFieldLock);
    fLog = nullptr;
  }
  fTransactions = nullptr;
  fEventDispatcher = nullptr;
  fServiceCreator = nullptr;
}

// Like the getters below, it returns a copy made while the lock is held. A reference would let the
// caller read a string that AssignGrantee is replacing on another thread.
std::string TServerSession::GetID() {
  std::lock_guard<std::mutex> lock(fFieldLock);
  return fGranteeID;
}

std::string TServerSession::GetName() {
  std::lock_guard<std::mutex> lock(fFieldLock);
  return fGranteeName;
}

std::string TServerSession::GetLabel() {
  std::lock_guard<std::mutex> lock(fFieldLock);
  return fGranteeLabel;
}

std::string TServerSession::GetDistinguishedName() {
  std::lock_guard<std::mutex> lock(fFieldLock);
  return fGranteeDistinguishedName;
}

std::string TServerSession::GetEmail() {
  std::lock_guard<std::mutex> lock(fFieldLock);
  return fGranteeEmail;
}

bool TServerSession::IsMemberOf(const std::string& groupName) {
  std::lock_guard<std::mutex> lock(fFieldLock);
  return Contains(fGranteeMemberOfNames, groupName);
}

// There are two ways to be an administrator: the name "root", compared by SameText, or membership
// of the group "admin", compared exactly. The name is tested first and is not cached, so it counts
// whatever the group list says.
bool TServerSession::IsAdministrator() {
  std::lock_guard<std::mutex> lock(fFieldLock);
  if (SameText(fGranteeName, "root")) return true;
  // The group list is searched once per grantee and the answer kept. The flag and the answer are
  // written under one lock, so no thread sees the flag set before the answer is there. Code that
  // changes the group list must clear the flag, as AssignGranteeLocked does.
  if (!fGranteeIsAdministratorGroupInitialized) {
    fGranteeIsAdministratorGroup = Contains(fGranteeMemberOfNames, "admin");
    fGranteeIsAdministratorGroupInitialized = true;
  }
  return fGranteeIsAdministratorGroup;
}

// Works as IsAdministrator but with no exception by name: "root" counts as a developer only when
// its groups include "dev".
bool TServerSession::IsDeveloper() {
  std::lock_guard<std::mutex> lock(fFieldLock);
  if (!fGranteeIsDeveloperGroupInitialized) {
    fGranteeIsDeveloperGroup = Contains(fGranteeMemberOfNames, "dev");
    fGranteeIsDeveloperGroupInitialized = true;
  }
  return fGranteeIsDeveloperGroup;
}

// Unlike the test for "root", this one depends on case: "Anonymous" is not the anonymous grantee.
bool TServerSession::IsAnonymous() {
  std::lock_guard<std::mutex> lock(fFieldLock);
  return fGranteeName == "anonymous";
}

std::string TServerSession::ISessionGrantee_GetGranteeComputer() {
  std::lock_guard<std::mutex> lock(fFieldLock);
  return fGranteeComputer;
}

std::string TServerSession::ISessionGrantee_GetGranteeComputerUID() {
  std::lock_guard<std::mutex> lock(fFieldLock);
  return fGranteeComputerUID;
}

std::string TServerSession::ISessionGrantee_GetGranteeApplicationType() {
  std::lock_guard<std::mutex> lock(fFieldLock);
  return fGranteeApplicationType;
}

TDateTime TServerSession::ISessionGrantee_GetGranteeLastLoginAt() {
  std::lock_guard<std::mutex> lock(fFieldLock);
  return fGranteeLastLoginAt;
}

std::vector<std::string> TServerSession::GetGranteeMemberOfNames() {
  std::lock_guard<std::mutex> lock(fFieldLock);
  return fGranteeMemberOfNames;
}

std::vector<std::string> TServerSession::GetGranteeMemberOfIDs() {
  std::lock_guard<std::mutex> lock(fFieldLock);
  return fGranteeMemberOfIDs;
}

// The vector is copied, but its references still point to the same data objects, so a caller that
// changes one changes it for the session too.
std::vector<TRef<IData>> TServerSession::GetGranteeData() {
  std::lock_guard<std::mutex> lock(fFieldLock);
  return fGranteeData;
}

// Waits until the holders of fLock are done, so the grantee does not change in the middle of work
// guarded by Lock(true). A caller that already holds fLock must use AssignGranteeLocked, because
// the lock is not recursive.
void TServerSession::AssignGrantee(const TServerSessionGrantee& grantee) {
  std::unique_lock<std::shared_mutex> write(fLock);
  AssignGranteeLocked(grantee);
}

// The caller must hold fLock exclusively. All fields are replaced under one hold of fFieldLock, so
// a single getter never meets a half-written value; two getter calls in a row can still straddle a
// change unless the caller holds fLock.
void TServerSession::AssignGranteeLocked(const TServerSessionGrantee& grantee) {
  // The clock is a replaceable function, so it is called before the field lock is taken.
  const TDateTime now = fDeps->Now();
  std::lock_guard<std::mutex> lock(fFieldLock);
  fGranteeID = grantee.ID;
  fGranteeName = grantee.Name;
  fGranteePassword = grantee.Password;
  fGranteeDistinguishedName = grantee.DistinguishedName;
  fGranteeLabel = grantee.Label;
  fGranteeComputer = grantee.Computer;
  fGranteeComputerUID = grantee.ComputerUID;
  fGranteeEmail = grantee.Email;
  fGranteeApplicationType = grantee.ApplicationType;
  fGranteeLanguage = grantee.Language;
  fGranteeMemberOfIDs = grantee.MemberOfIDs;
  fGranteeMemberOfNames = grantee.MemberOfNames;
  fGranteeData = grantee.Data;
  // The login time is the moment of this assignment and is not taken from the grantee passed in.
  fGranteeLastLoginAt = now;
  // The cached group answers belong to the grantee that was.
  fGranteeIsAdministratorGroupInitialized = false;
  // Without this reset, a user who logs in after an administrator on the same session would
  // inherit the administrator's cached answer.
  fGranteeIsAdministratorGroup = false;
  fGranteeIsDeveloperGroupInitialized = false;
  fGranteeIsDeveloperGroup = false;
}

// Sets only the identity and the login time. Groups and cached group answers stay as they are,
// which suits a session that has had no other grantee, such as the root session under
// construction.
void TServerSession::SetRootGrantee(const std::string& id, const std::string& name) {
  const TDateTime now = fDeps->Now();
  std::lock_guard<std::mutex> lock(fFieldLock);
  fGranteeID = id;
  fGranteeName = name;
  fGranteeLastLoginAt = now;
}

TRef<IServiceCreator> TServerSession::Service() { return TRef<IServiceCreator>(fServiceCreator.get()); }

TRef<ILog> TServerSession::GetLog() {
  std::lock_guard<std::mutex> lock(fFieldLock);
  return fLog;
}

std::string TServerSession::GetIPAddress() {
  std::lock_guard<std::mutex> lock(fFieldLock);
  return fIPAddress;
}

void TServerSession::SetIPAddress(const std::string& value) {
  std::lock_guard<std::mutex> lock(fFieldLock);
  fIPAddress = value;
}

// A session with a request under way does not expire, however long the request runs. Otherwise it
// expires when more than the timeout has passed since the last request began or ended. With a
// timeout of 20, the limit is 20 * 60000 = 1,200,000 ms: at exactly that distance it is still
// alive, one millisecond later it has expired.
bool TServerSession::ExpiredAt(TDateTime now) {
  if (fRequestsInFlight.load() > 0) return false;
  // The timeout is widened to 64 bits before the multiplication; in 32 bits the product would
  // overflow from 35,792 minutes on.
  return Milliseconds(now) > Milliseconds(fLastRequestAt.load()) + int64_t{fTimeout.load()} * 60000;
}

bool TServerSession::Expired() { return ExpiredAt(fDeps->Now()); }

// Each call needs a matching EndRequest, or the count stays above zero and the session can no
// longer expire. The count is raised before the time is stored, so the session already counts as
// busy while its last request time is still the old one.
void TServerSession::BeginRequest() {
  fRequestsInFlight.fetch_add(1);
  fLastRequestAt.store(fDeps->Now());
}

// The reverse order of BeginRequest: the new time is stored before the count drops. Were the count
// lowered first, a check in between could see no request and the old start time, and a request of
// 30 minutes under a timeout of 20 would leave the session expired at its end.
void TServerSession::EndRequest() {
  fLastRequestAt.store(fDeps->Now());
  fRequestsInFlight.fetch_sub(1);
}

TDateTime TServerSession::ServerTime() { return fDeps->Now(); }

// Callers get a list or an exception, never null.
TRef<ITransactions> TServerSession::Transactions() {
  if (!fTransactions) NotBuilt("Transactions", "The server transactions are not built yet.");
  return fTransactions;
}

// Rolls back whatever is still open, always working on the first entry because finished ones leave
// the list. The number of rounds is fixed at the start: with three transactions there are at most
// three rounds, so one that cannot be removed does not keep the loop going for ever. As the method
// is noexcept, failures of a rollback or a removal are caught inside, and the next round goes on.
void TServerSession::EndOpenTransactions() noexcept {
  if (!fTransactions) return;
  for (int32_t left = fTransactions->Count(); left > 0; --left) {
    TRef<ITransaction> transaction = fTransactions->Get(0);
    // An empty first entry means that the list has become shorter than the count taken at the
    // start.
    if (!transaction) break;
    try {
      // The outermost level's end takes it off the list.
      while (transaction->InTransaction()) transaction->Rollback();
    } catch (const std::exception& e) {
      // A failed rollback ends the attempts on this transaction only.
      Log()->LogError("An open transaction of session " + std::to_string(fSessionID) + " could not be rolled back",
                      e.what());
    }
    try {
      // This covers a transaction that is still listed, for example after a failed rollback. Left
      // in first place, it would be fetched again in each round and those behind it would not be
      // reached.
      fTransactions->Remove(transaction);
    } catch (const std::exception&) {
    }
  }
}

namespace {

// The session's side of a reservation: the instances, and the thread's scope while work runs.
class TInstanceReservation : public TInterfacedObject, public IInstanceReservation {
public:
  // The scope ends with this call, also when the work throws, so the reservation applies to this
  // thread only while the work runs.
  void Run(const std::function<void()>& work) override {
    TReservedInstances::TScope scope(Instances);
    work();
  }
  // The instances belong to the reservation and stay with it between calls of Run.
  TReservedInstances Instances;
};

}  // namespace

// It is all or nothing: null comes back as soon as one storage is missing, has no server data
// storage or cannot be reserved, and the part reserved so far goes with the local reference. An
// empty list gives an empty reservation, not null, so a null result always means that the
// reservation failed.
TRef<IInstanceReservation> TServerSession::ReserveInstances(const std::vector<TRef<IStorage>>& storages) {
  TRef<TInstanceReservation> reservation = MakeRef<TInstanceReservation>();
  const TRef<ILog> log = GetLog();
  for (const TRef<IStorage>& storage : storages) {
    TRef<IServerDataStorage> data = storage ? Supports<IServerDataStorage>(storage->GetDataStorage()) : nullptr;
    if (!data || !reservation->Instances.Reserve(data, log)) return nullptr;
  }
  return TRef<IInstanceReservation>(reservation.get());
}

// Each call makes a new transaction for this session and its node; both the maker and the node are
// needed.
TRef<ITransaction> TServerSession::AcquireTransaction() {
  if (!fDeps->CreateTransaction || !fServer) NotBuilt("AcquireTransaction", "The server transactions are not built yet.");
  return fDeps->CreateTransaction(*fServer, TRef<IServerSession>(this), GetLog());
}

// The dispatcher has no lock of its own, so it is not handed out. Subscribe, Unsubscribe and
// DispatchServerMessage reach it under fLock; where the assertion does not stop the program, the
// caller gets an empty reference.
TRef<ISessionEventDispatcher> TServerSession::GetEventDispatcher() {
  KS_ASSERT(false,
            "Neveer use ServerSession.EventDispatcher. Use wrapping method of ServerSession as they introduce "
            "synchronisation.");
  return {};
}

// Shared for reading, exclusive for writing. The lock is not recursive, so a thread that holds it
// must not call AssignGrantee, Subscribe, Unsubscribe or DispatchServerMessage, which take it
// themselves.
void TServerSession::Lock(bool read) {
  if (read)
    fLock.lock_shared();
  else
    fLock.lock();
}

// Must be called on the thread that locked, with the same value of read: releasing a shared hold
// as an exclusive one, or the reverse, is undefined.
void TServerSession::Unlock(bool read) {
  if (read)
    fLock.unlock_shared();
  else
    fLock.unlock();
}

// Takes the lock exclusively because the listener list changes; a dispatch under way is finished
// first.
int32_t TServerSession::Subscribe(const TRef<IInterface>& listener) {
  std::unique_lock<std::shared_mutex> write(fLock);
  return fEventDispatcher->Subscribe(listener);
}

void TServerSession::Unsubscribe(const TRef<IInterface>& listener) {
  std::unique_lock<std::shared_mutex> write(fLock);
  fEventDispatcher->Unsubscribe(listener);
}

// A shared hold is enough, since the list is only read, and several messages can be dispatched at
// once. The lock is held while the listeners run, so a listener must not subscribe or unsubscribe
// from within its callback: it would wait for its own thread.
void TServerSession::DispatchServerMessage(const TRef<IServerMessage>& message) {
  std::shared_lock<std::shared_mutex> read(fLock);
  fEventDispatcher->DoServerMessage(message);
}

// This and the following checks add nothing of their own; the decision lies in fRights. The silent
// forms return the answer, while the others return nothing, so callers use them as guards in front
// of the protected work.
bool TServerSession::CheckRightSilent(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                      const std::string& objectID, const std::string& right, bool ignoreUnknownRights) {
  return fRights.CheckRightSilent(transaction, dataClass, objectID, right, ignoreUnknownRights);
}

void TServerSession::CheckRight(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                const std::string& objectID, const std::string& right, bool ignoreUnknownRights) {
  fRights.CheckRight(transaction, dataClass, objectID, right, ignoreUnknownRights);
}

// The overloads with a class ID serve callers that have no data-class object at hand, such as the
// session's own checks on the grantee class.
void TServerSession::CheckRight(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                                const std::string& objectID, const std::string& right, bool ignoreUnknownRights) {
  fRights.CheckRight(transaction, dataClassID, objectID, right, ignoreUnknownRights);
}

bool TServerSession::CheckAnyRightSilent(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                         const std::string& objectID, const std::vector<std::string>& rights,
                                         bool ignoreUnknownRights) {
  return fRights.CheckAnyRightSilent(transaction, dataClass, objectID, rights, ignoreUnknownRights);
}

void TServerSession::CheckAnyRight(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                   const std::string& objectID, const std::vector<std::string>& rights,
                                   bool ignoreUnknownRights) {
  fRights.CheckAnyRight(transaction, dataClass, objectID, rights, ignoreUnknownRights);
}

void TServerSession::CheckAnyRight(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                                   const std::string& objectID, const std::vector<std::string>& rights,
                                   bool ignoreUnknownRights) {
  fRights.CheckAnyRight(transaction, dataClassID, objectID, rights, ignoreUnknownRights);
}

bool TServerSession::CheckAccessRightSilent(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                            const std::string& objectID) {
  return fRights.CheckAccessRightSilent(transaction, dataClass, objectID);
}

void TServerSession::CheckAccessRight(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                      const std::string& objectID) {
  fRights.CheckAccessRight(transaction, dataClass, objectID);
}

void TServerSession::CheckAccessRight(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                                      const std::string& objectID) {
  fRights.CheckAccessRight(transaction, dataClassID, objectID);
}

void TServerSession::CheckDocumentPart(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       const TRef<IStorage>& storage, TSessionRights::TDocumentPart part,
                                       const std::string& value) {
  fRights.CheckDocumentPart(transaction, dataClass, storage, part, value);
}

// ---------------------------------------------------------------------------------------------
// TServerSession::TEventDispatcher

TServerSession::TEventDispatcher::~TEventDispatcher() = default;

// A listener is listed once, however often it subscribes, and so gets each message once. With A
// and B subscribed at 0 and 1, subscribing A again returns 0 and adds nothing. Removal goes by the
// listener itself, not by this index.
int32_t TServerSession::TEventDispatcher::Subscribe(const TRef<IInterface>& listener) {
  const int32_t index = fEventList.IndexOf(listener);
  if (index >= 0) return index;
  fEventList.Add(listener);
  return fEventList.GetCount() - 1;
}

void TServerSession::TEventDispatcher::Unsubscribe(const TRef<IInterface>& listener) { fEventList.Remove(listener); }

// Calls the listeners in list order. One that throws ends the round, and those after it do not get
// the message.
void TServerSession::TEventDispatcher::DoServerMessage(const TRef<IServerMessage>& msg) {
  // Holds a reference for the whole loop, so the session stays alive even if a listener lets go of
  // its own.
  const TRef<ISession> session(fSession);
  for (int32_t i = 0; i < fEventList.GetCount(); ++i) {
    void* found = nullptr;
    // The list holds listeners of any interface; those that do not take server messages are passed
    // over.
    if (fEventList.Get(i)->QueryInterface(IOnServerMessage::IID(), &found) != S_OK || !found) continue;
    // A successful QueryInterface has already counted a reference. Adopt takes that one over,
    // where an ordinary reference would add a second that nobody releases.
    TRef<IOnServerMessage> listener = TRef<IOnServerMessage>::Adopt(static_cast<IOnServerMessage*>(found));
    listener->IOnServerMessage_OnServerMessage(session, msg);
  }
}

// ---------------------------------------------------------------------------------------------
// TServerServiceCreator

TServerServiceCreator::~TServerServiceCreator() = default;

// The pointer to member selects which maker to run, so one body serves the typed methods below.
// DataService(), for instance, passes the DataService member and the name "The data service"; if
// that maker is empty or the session has no node, the error reads "The data service is not built
// yet." Nothing is cached, so a caller that needs the same service twice should keep the
// reference.
template <class I>
TRef<I> TServerServiceCreator::Make(const TServerSessionDeps::TServiceMaker<I> TServerSessionDeps::*maker,
                                    const char* name) {
  const TServerSessionDeps& parts = fSession->Deps();
  IksServer* server = fSession->GetServer();
  if (!(parts.*maker) || !server) NotBuilt("Service", std::string(name) + " is not built yet.");
  return (parts.*maker)(*server, TRef<IServerSession>(fSession));
}

TRef<IDocumentService> TServerServiceCreator::DocumentService() {
  return Make(&TServerSessionDeps::DocumentService, "The document service");
}
TRef<IDataService> TServerServiceCreator::DataService() {
  return Make(&TServerSessionDeps::DataService, "The data service");
}
TRef<IDataClassService> TServerServiceCreator::DataClassService() {
  return Make(&TServerSessionDeps::DataClassService, "The data-class service");
}
TRef<IGeneratorService> TServerServiceCreator::GeneratorService() {
  return Make(&TServerSessionDeps::GeneratorService, "The generator service");
}
// The lock service is the node's own, shared by its sessions, so that they see each other's locks.
// Without a node the result is null and not an exception, so callers have to test it.
TRef<ILockService> TServerServiceCreator::LockService() {
  IksServer* server = fSession->GetServer();
  return server ? server->GetLockService() : TRef<ILockService>();
}
TRef<IStorageService> TServerServiceCreator::StorageService() {
  return Make(&TServerSessionDeps::StorageService, "The storage service");
}
TRef<IRemarkService> TServerServiceCreator::RemarkService() {
  return Make(&TServerSessionDeps::RemarkService, "The remark service");
}
TRef<IGranteeService> TServerServiceCreator::GranteeService() {
  return Make(&TServerSessionDeps::GranteeService, "The grantee service");
}
TRef<ISearchService> TServerServiceCreator::SearchService() {
  return Make(&TServerSessionDeps::SearchService, "The search service");
}
TRef<ISecurityManagementService> TServerServiceCreator::SecurityManagementService() {
  return Make(&TServerSessionDeps::SecurityManagementService, "The security-management service");
}
TRef<ISystemStatisticsService> TServerServiceCreator::SystemStatisticsService() {
  return Make(&TServerSessionDeps::SystemStatisticsService, "The system statistics service");
}
TRef<ILogService> TServerServiceCreator::LogService() {
  return Make(&TServerSessionDeps::LogService, "The log service");
}
// As with the lock service, the node's single instance is returned, or null; the session's
// settings methods test for null and raise their own error.
TRef<ISettingsService> TServerServiceCreator::SettingsService() {
  IksServer* server = fSession->GetServer();
  return server ? server->GetSettingsService() : TRef<ISettingsService>();
}

// ---------------------------------------------------------------------------------------------
// TServerRootSession

TServerRootSession::TServerRootSession(IksServer* server, std::shared_ptr<const TServerSessionDeps> parts)
    : TServerSession(server, 0, std::move(parts)) {
  // Session number 0 is used for the root session. It gets its grantee here directly, without a
  // login, and so has no password or groups from one.
  SetRootGrantee(kRootSessionGranteeID, kRootSessionGranteeName);
  // The node's own work is checked by the node's own code, not by rights.
  SetEnableSecurity(false);
}

TServerRootSession::~TServerRootSession() = default;

}  // namespace kestrova
