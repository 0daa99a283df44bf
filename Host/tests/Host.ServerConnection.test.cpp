// Host.ServerConnection.test.cpp - the host's connection record in the process, on a session list
// with a clock the test sets: the acquisitions a record holds and each request adds, the request
// times, the peer's address and the rights switch, a login that the next request finds, a session
// that left the list while the record held it, the release when the record goes, and requests
// answered while the node serves none.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Variants.h"
#include "FakeSessionDeps.h"
#include "FakeksServer.h"
#include "Host.ServerConnection.h"
#include "PoolFakes.h"
#include "Server.Session.h"
#include "Server.Storage.DataStorage.h"
#include "Server.Storage.h"
#include "Server.Sessions.h"
#include "Socket.Request.h"
#include "Socket.RequestTable.h"

namespace kestrova {
namespace {

// The fixture registers its recording handler under this code with access before a login, so a
// record without a login can be driven through it. The reads tested further down use it as a code
// their classifier does not name.
constexpr int32_t kCode = TRequests::Keepalive;

// The smallest request a record can process: it has a fixed code, no transaction, no attached data
// and an empty parameter list. Tests that need another code, a transaction number or a client
// identifier build a TSocketRequest on a null socket instead.
class TTestRequest : public TInterfacedObject, public IRequest {
public:
  int64_t GetTransactionID() override { return 0; }
  int32_t GetRequestID() override { return kCode; }
  TParameters* GetParams() override { return fParams.get(); }
  TLargeDataList* GetData() override { return nullptr; }
  int32_t GetSize() override { return 0; }

private:
  TRef<TParameters> fParams = MakeRef<TParameters>();
};

// The response owns its results, and GetResults hands out a bare pointer. Whoever wants to read
// them after the response is gone must take a reference first, as the fixture's Request does.
class TTestResponse : public TInterfacedObject, public IResponse {
public:
  int64_t GetTransactionID() override { return 0; }
  TParameters* GetResults() override { return fResults.get(); }
  TLargeDataList* GetData() override { return nullptr; }
  int32_t GetSize() override { return 0; }

private:
  TRef<TParameters> fResults = MakeRef<TParameters>();
};

// A server object whose admission is the engine's, on its session list.
class TAdmittingServer : public TFakeksServer {
public:
  TRef<IServerSession> AcquireSession(int64_t id, const std::string& grantee, const std::string& computer,
                                      const std::string& uid) override {
    // The namespace qualifier is needed: inside the class the plain name finds this member, which
    // hides the free function of the same name. The call dereferences Sessions, so the list must
    // be set on the server before a first request arrives; SetUp does that.
    return kestrova::AcquireSession(*Sessions, id, grantee, computer, uid);
  }
  void ReleaseSession(const TRef<IServerSession>& session) override {
    kestrova::ReleaseSession(Sessions.get(), session);
  }
};

// What a handler saw of the request's session.
struct TSeen {
  // A counted reference, so each snapshot in fSeen keeps its session object alive. Tests that wait
  // for the end of a session must clear fSeen first.
  TRef<IServerSession> Session;
  // The count inside the handler: 2 means one acquisition held by the record and one added by the
  // running request.
  int32_t Holders = 0;
  int32_t InFlight = 0;
  TDateTime LastRequestAt = 0;
  std::string IPAddress;
  bool Security = false;
};

// The record reaches its server and handlers through static pointers, which SetUp points at this
// fixture's members. Each request then runs the handler registered here, which takes a snapshot of
// the session, moves the clock and, if asked, throws. Tests compare the snapshots with the
// session's state after the request.
class ConnectionRecord : public ::testing::Test {
protected:
  static void SetUpTestSuite() { RegisterRequestTable(); }
  void SetUp() override {
    // The tests step the clock by 31 minutes to get just past this limit.
    fServer->Configuration->fSessionTimeout = 30;
    fServer->LockService = TRef<ILockService>(fLocks.get());
    fServer->Sessions = TRef<IServerSessions>(fSessions.get());
    // A fixed start lets request times be compared for equality, since nothing but the tests and
    // the handler moves this clock.
    fFake.Now = EncodeDateTime(2024, 3, 5, 10, 0, 0, 0);
    // The keep-alive, which a record is served before a login too.
    fHandlers.Add(
        kCode,
        [this](TKSServerConnection&, const TRef<IServerSession>& session, IRequest&, IResponse&) {
          // The values are copied while the request still runs, because the holder count, the
          // requests in flight and the last request time change when it ends. Their order must
          // follow the fields of TSeen.
          fSeen.push_back({session, session->GetGranteesReferenceCount(), session->GetRequestsInFlight(),
                           session->GetLastRequestAt(), session->GetIPAddress(), session->GetEnableSecurity()});
          // Times count in days, so 1 / (24 * 60) is one minute. The step comes after the
          // snapshot, which therefore shows the start time, and before the throw, so that a
          // failing request takes its minute too.
          fFake.Now = fFake.Now.load() + 1.0 / (24 * 60);  // the request takes a minute
          if (fFail) throw EServerError("Test", "Handler", 0, esError, "the handler fails");
        },
        TRequestAccess::BeforeLogin);
    TKSServerConnection::SetServer(fServer.get());
    TKSServerConnection::SetRequestHandlers(&fHandlers);
  }
  void TearDown() override {
    // Both static pointers refer to members of this fixture, which are destroyed after TearDown.
    // Left set, they would dangle into the next test.
    TKSServerConnection::SetRequestHandlers(nullptr);
    TKSServerConnection::SetServer(nullptr);
  }
  // Answers one request on the record; its results.
  TRef<TParameters> Request(TKSServerConnection& record) {
    TRef<TTestRequest> request = MakeRef<TTestRequest>();
    TRef<TTestResponse> response = MakeRef<TTestResponse>();
    record.ProcessRequest(request.get(), response.get());
    // The reference is taken before the local response goes, so the results outlive it.
    return TRef<TParameters>(response->GetResults());
  }
  // Bare pointers in list order, for comparing identity. They add no references, so looking at the
  // list does not prolong a session's life.
  std::vector<IServerSession*> Listed() {
    std::vector<IServerSession*> listed;
    for (int32_t i = 0; i < fSessions->Count(); ++i) listed.push_back(fSessions->Get(i).get());
    return listed;
  }

  TRef<TAdmittingServer> fServer = MakeRef<TAdmittingServer>();
  TRef<TFakeLockService> fLocks = MakeRef<TFakeLockService>();
  TFakeSessionDeps fFake;
  // The initializer uses fServer and fFake, so both must stay declared above this member: members
  // are initialized in the order of their declaration.
  TRef<TServerSessions> fSessions = MakeRef<TServerSessions>(fServer.get(), fFake.Deps());
  TRequestHandlers fHandlers;
  std::vector<TSeen> fSeen;
  bool fFail = false;
};

TEST_F(ConnectionRecord, ARecordHoldsItsSessionAndEachRequestAcquiresItOnceMore) {
  TKSServerConnection record(nullptr);
  record.SetIPAddress("192.0.2.7");
  // Read before the first request, because the handler moves the clock on.
  const TDateTime start = fFake.Now.load();
  Request(record);
  Request(record);
  ASSERT_EQ(fSeen.size(), 2u);
  TRef<IServerSession> session = fSeen[0].Session;
  EXPECT_EQ(fSeen[1].Session.get(), session.get());
  EXPECT_EQ(session->ID(), record.SessionID());
  EXPECT_NE(record.SessionID(), 0);
  EXPECT_NE(record.SessionID(), record.GetServerConnectionID());
  for (const TSeen& seen : fSeen) {
    EXPECT_EQ(seen.Holders, 2);
    EXPECT_EQ(seen.InFlight, 1);
    EXPECT_EQ(seen.IPAddress, "192.0.2.7");
    EXPECT_TRUE(seen.Security);
  }
  // Stamped when a request starts and when it ends.
  EXPECT_EQ(fSeen[0].LastRequestAt, start);
  // The first request runs from 10:00 to 10:01 and the second from 10:01 to 10:02. The session now
  // shows 10:02, the end of the second request, while the first snapshot showed 10:00.
  EXPECT_EQ(session->GetLastRequestAt(), fFake.Now.load());
  EXPECT_EQ(session->GetRequestsInFlight(), 0);
  // One holder is left, the record. The references in fSeen and in the local variable keep the
  // object alive but do not count as holders.
  EXPECT_EQ(session->GetGranteesReferenceCount(), 1);
  EXPECT_EQ(Listed(), std::vector<IServerSession*>{session.get()});
  // Another record has a session of its own.
  TKSServerConnection other(nullptr);
  Request(other);
  EXPECT_NE(fSeen.back().Session.get(), session.get());
}

TEST_F(ConnectionRecord, TheNextRequestAfterALoginFindsTheSessionTheLoginFilled) {
  TKSServerConnection record(nullptr);
  Request(record);
  TRef<IServerSession> session = fSeen.back().Session;
  // The test plays the part of a login handler: it fills the session with a name and a computer
  // identifier and then gives the record the same pair. The cast is needed because AssignGrantee
  // is called on the concrete session class, not on the interface.
  dynamic_cast<TServerSession*>(session.get())->AssignGrantee({.Name = "alice", .ComputerUID = "UID-1"});
  record.SetLogin("alice", "clear secret", "UID-1");
  EXPECT_TRUE(record.IsAuthenticated());
  EXPECT_EQ(record.AuthenticatedUserName(), "alice");
  // SetLogin takes the clear text, but what the record hands back is the encrypted form.
  EXPECT_EQ(record.AuthenticatedPassword(), CryptPassword("clear secret"));
  Request(record);
  EXPECT_EQ(fSeen.back().Session.get(), session.get());
  EXPECT_EQ(session->GetGranteesReferenceCount(), 1);
  EXPECT_EQ(Listed().size(), 1u);
}

TEST_F(ConnectionRecord, ARecordWhoseSessionLeftTheListHoldsTheNewOne) {
  TKSServerConnection record(nullptr);
  Request(record);
  TRef<IServerSession> old = fSeen.back().Session;
  // Another record's request after the time-out sweeps the idle session away.
  fFake.Now = fFake.Now.load() + 31.0 / (24 * 60);
  TKSServerConnection other(nullptr);
  Request(other);
  EXPECT_EQ(Listed().size(), 1u);
  // Leaving the list does not end the session: the first record still holds its acquisition until
  // its own next request finds a new one.
  EXPECT_EQ(old->GetGranteesReferenceCount(), 1);
  Request(record);
  TRef<IServerSession> renewed = fSeen.back().Session;
  EXPECT_NE(renewed.get(), old.get());
  EXPECT_EQ(renewed->ID(), record.SessionID());
  EXPECT_EQ(fSeen.back().Holders, 2);
  EXPECT_EQ(old->GetGranteesReferenceCount(), 0);
  EXPECT_EQ(renewed->GetGranteesReferenceCount(), 1);
  // The old session's locks go with it, once nothing holds it any more.
  const int64_t id = old->ID();
  // The snapshot and the local variable both refer to the old session, so both must go before its
  // locks are released. The identifier was saved above, since the object is gone afterwards.
  fSeen.clear();
  old = nullptr;
  EXPECT_EQ(fLocks->Unlocked(), std::vector<int64_t>{id});
}

TEST_F(ConnectionRecord, ADroppedRecordReleasesItsSession) {
  int64_t id = 0;
  {
    TKSServerConnection record(nullptr);
    Request(record);
    id = record.SessionID();
    // Without this the snapshot would keep the session alive beyond the record, and its locks
    // would not yet be released when they are checked.
    fSeen.clear();
    EXPECT_EQ(Listed().size(), 1u);
  }
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(fLocks->Unlocked(), std::vector<int64_t>{id});
}

TEST_F(ConnectionRecord, AFailedRequestEndsOnItsSessionToo) {
  TKSServerConnection record(nullptr);
  fFail = true;
  // The handler's exception does not leave ProcessRequest. It comes back as a result with success
  // false, which is why the test can go on and look at the session.
  TRef<TParameters> results = Request(record);
  EXPECT_FALSE(V2Bool(results->Value("success"), true));
  TRef<IServerSession> session = fSeen.back().Session;
  EXPECT_EQ(session->GetRequestsInFlight(), 0);
  EXPECT_EQ(session->GetGranteesReferenceCount(), 1);
}

TEST_F(ConnectionRecord, ARequestWhileTheNodeServesNoneIsAnsweredWithAnError) {
  // SetUp installed a server, so it is taken away here before the record is made. TearDown sets
  // the same null again.
  TKSServerConnection::SetServer(nullptr);
  TKSServerConnection record(nullptr);
  TRef<TParameters> results = Request(record);
  EXPECT_FALSE(V2Bool(results->Value("success"), true));
  EXPECT_NE(V2Str(results->Value("error")).find("The node serves no requests now."), std::string::npos);
  EXPECT_TRUE(fSeen.empty());
}

TEST_F(ConnectionRecord, BeforeALoginOnlyWhatALoginNeedsIsServedAndARefusalTakesNoSession) {
  constexpr int32_t kAfterLogin = TRequests::SettingsRead;
  int32_t served = 0;
  // No access is named, so the default applies, which demands a login. The counter shows whether
  // the handler ran at all, independently of what the response says.
  fHandlers.Add(kAfterLogin, [&](TKSServerConnection&, const TRef<IServerSession>&, IRequest&, IResponse& response) {
    ++served;
    response.GetResults()->Add("success", Variant(true));
  });
  const auto ask = [](TKSServerConnection& record, int32_t code) {
    TSocketRequest request(nullptr);
    request.SetRequestID(code);
    TRef<TTestResponse> response = MakeRef<TTestResponse>();
    record.ProcessRequest(&request, response.get());
    return TRef<TParameters>(response->GetResults());
  };
  TKSServerConnection record(nullptr);
  // A code the table lacks is refused alike: a record without a login learns nothing of the table.
  for (int32_t code : {kAfterLogin, 99999}) {
    SCOPED_TRACE(code);
    TRef<TParameters> refused = ask(record, code);
    EXPECT_FALSE(V2Bool(refused->Value("success"), true));
    const std::string error = V2Str(refused->Value("error"));
    EXPECT_NE(error.find("ExceptionClass=EAccessDenied"), std::string::npos) << error;
    EXPECT_NE(error.find(std::string("Description=") + std::string(kLoginNeededText)), std::string::npos) << error;
  }
  EXPECT_EQ(served, 0);
  // The refusal comes before a session is acquired: two refused requests leave the list empty.
  EXPECT_TRUE(Listed().empty());

  // The keep-alive is served, in the record's session.
  EXPECT_TRUE(V2Bool(Request(record)->Value("success", Variant(true))));
  ASSERT_EQ(fSeen.size(), 1u);
  dynamic_cast<TServerSession*>(fSeen.back().Session.get())->AssignGrantee({.Name = "alice", .ComputerUID = "UID-1"});
  record.SetLogin("alice", "clear secret", "UID-1");
  EXPECT_TRUE(V2Bool(ask(record, kAfterLogin)->Value("success")));
  EXPECT_EQ(served, 1);
  // A logout forgets the login, and the refusals come back.
  record.ClearLogin();
  EXPECT_FALSE(V2Bool(ask(record, kAfterLogin)->Value("success"), true));
  EXPECT_EQ(served, 1);
}

TEST(RequestHandlers, ACodeRegisteredTwiceIsRefusedAndTheFirstHandlerStays) {
  int32_t first = 0, second = 0;
  const TRequestHandler one = [&](TKSServerConnection&, const TRef<IServerSession>&, IRequest&, IResponse&) {
    ++first;
  };
  const TRequestHandler two = [&](TKSServerConnection&, const TRef<IServerSession>&, IRequest&, IResponse&) {
    ++second;
  };
  const struct {
    const char* Name;
    std::function<void(TRequestHandlers&)> Register;
  } cases[] = {
      {"one by one", [&](TRequestHandlers& h) { h.Add(TRequests::SettingsRead, two); }},
      {"in a list",
       [&](TRequestHandlers& h) {
         // The taken code stands second, behind a free one, so the list has to be checked beyond
         // its first entry.
         h.Add({{TRequests::Keepalive, two}, {TRequests::SettingsRead, two}});
       }},
      {"before a login",
       [&](TRequestHandlers& h) { h.Add(TRequests::SettingsRead, two, TRequestAccess::BeforeLogin); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRequestHandlers handlers;
    handlers.Add(TRequests::SettingsRead, one);
    try {
      c.Register(handlers);
      // Reached when the registration did not throw; the test then still goes on to see which
      // handler is in place.
      ADD_FAILURE() << "the second handler was taken";
    } catch (const EServerError& e) {
      EXPECT_EQ(e.Message(), "The request " + std::to_string(TRequests::SettingsRead) + " (" +
                                 RequestPath(TRequests::SettingsRead) + ") has a handler already");
    }
    const TRequestHandlers::TEntry* entry = handlers.Find(TRequests::SettingsRead);
    ASSERT_NE(entry, nullptr);
    // The third case tried to register the code for use before a login. The entry must keep the
    // stricter access of the first registration as well as its handler.
    EXPECT_EQ(entry->Access, TRequestAccess::LoggedIn);
    TKSServerConnection record(nullptr);
    TSocketRequest request(nullptr);
    TRef<TTestResponse> response = MakeRef<TTestResponse>();
    entry->Handler(record, nullptr, request, *response);
  }
  // Each of the three cases runs the handler it finds once, so the first is counted three times
  // and the second not at all.
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 0);
}

// ---- reads answered on the I/O thread ----------------------------------------------------------

constexpr int32_t kQuickCode = TRequests::RecordGet;

// The storage the test's classifier names for every request of kQuickCode.
TRef<IStorage> gQuickStorage;

// An empty list means that the request is no quick read; otherwise the list names the storages
// from which an instance must be reserved. A free function has no fixture to look into, so the
// storage comes from the global that SetUp fills.
std::vector<TRef<IStorage>> QuickStorages(IServerSession&, IRequest& request) {
  if (request.GetRequestID() != kQuickCode) return {};
  return {gQuickStorage};
}

// Adds a storage with a pool of a single instance and a read handler that notes whether it runs on
// a reservation. With one instance the free count is a plain answer: 0 while it is reserved or
// lent, 1 when it is back.
class QuickRecord : public ConnectionRecord {
public:
  // The table cases below reach the fixture through its object.
  using ConnectionRecord::fFail;
  using ConnectionRecord::fFake;
  using ConnectionRecord::Request;

protected:
  void SetUp() override {
    ConnectionRecord::SetUp();
    fPool = test::PoolStorage(fPoolRecord, 1);
    // The returned transaction is not kept, so the instance goes back at the end of this
    // statement.
    fPool->AcquireTransaction(nullptr);  // the instance is made, and free again
    TRef<TStorage> storage = MakeRef<TStorage>();
    storage->SetName("SYSTEM");
    storage->SetDataStorage(TRef<IDataStorage>(fPool.get()));
    gQuickStorage = TRef<IStorage>(storage.get());
    TKSServerConnection::SetQuickReads(&QuickStorages);
    fHandlers.Add(kQuickCode, [this](TKSServerConnection&, const TRef<IServerSession>&, IRequest&, IResponse&) {
      // What the read would take: the reserved instance, with no new lending.
      TReservedInstances* reserved = TReservedInstances::Current();
      fQuickSeen.push_back(reserved != nullptr);
      if (reserved) {
        // Noted before Take so that the equal count afterwards proves that the read got the
        // instance already reserved and not a second lending.
        const int acquired = fPoolRecord.Acquired;
        EXPECT_EQ(fPool->FreeCount(), 0);
        EXPECT_TRUE(reserved->Take(TRef<IServerDataStorage>(fPool.get()), nullptr));
        EXPECT_EQ(fPoolRecord.Acquired, acquired);
      }
      if (fFail) throw EServerError("Test", "Handler", 0, esError, "the read fails");
    });
  }
  void TearDown() override {
    TKSServerConnection::SetQuickReads(nullptr);
    // The global would otherwise keep the storage and its pool beyond the fixture, whose
    // fPoolRecord the pool was made with.
    gQuickStorage = nullptr;
    ConnectionRecord::TearDown();
  }
public:
  // A record whose login the session it holds carries.
  std::unique_ptr<TKSServerConnection> LoggedIn() {
    auto record = std::make_unique<TKSServerConnection>(nullptr);
    // A first request has to come before the login, because it gives the record the session that
    // is then filled.
    Request(*record);
    dynamic_cast<TServerSession*>(fSeen.back().Session.get())->AssignGrantee({.Name = "alice", .ComputerUID = "UID-1"});
    record->SetLogin("alice", "clear secret", "UID-1");
    return record;
  }
  // A read request of the record's client.
  std::unique_ptr<TSocketRequest> ReadRequest(TKSServerConnection& record, int64_t transaction = 0) {
    auto request = std::make_unique<TSocketRequest>(nullptr);
    request->SetRequestID(kQuickCode);
    request->SetTransactionID(transaction);
    // The identifier must match the record's own; a request with another one is not classified as
    // quick. Transaction 0 likewise stands for none.
    request->SetClientConnectionID(record.GetClientConnectionID());
    return request;
  }
  // The returned results belong to fResponse and stay valid until the next call replaces it.
  TParameters* Run(TKSServerConnection& record, IRequest& request) {
    fResponse = MakeRef<TTestResponse>();
    record.ProcessRequest(&request, fResponse.get());
    return fResponse->GetResults();
  }

  // Declared before the pool, so that it is destroyed after it.
  test::TPoolRecord fPoolRecord;
  TRef<TDataStorage> fPool;
  TRef<TTestResponse> fResponse;
  std::vector<bool> fQuickSeen;
};

TEST_F(QuickRecord, TheReservedInstanceServesTheReadAloneAndGoesBackOnEveryPath) {
  // Each path from a classification that reserved: what runs next, and whether the read ran on
  // the reservation.
  struct TCase {
    const char* Name;
    std::function<void(QuickRecord&, std::unique_ptr<TKSServerConnection>&, TSocketRequest&)> Next;
    std::vector<bool> Runs;  // per read run: on the reservation
    // By how much the counter of answered quick reads must grow. A read that fails on the
    // reservation adds nothing.
    int64_t Answered;
  };
  const std::vector<TCase> cases = {
      {"the read runs", [](QuickRecord& t, auto& record, TSocketRequest& read) { t.Run(*record, read); }, {true}, 1},
      {"the read fails",
       [](QuickRecord& t, auto& record, TSocketRequest& read) {
         t.fFail = true;
         EXPECT_FALSE(V2Bool(t.Run(*record, read)->Value("success")));
         t.fFail = false;
       },
       {true}, 0},
      {"another request runs instead",
       [](QuickRecord& t, auto& record, TSocketRequest&) {
         // The same code and record but another request object: the reservation was made for the
         // first one, so this read runs without it and the instance still has to come back.
         auto other = t.ReadRequest(*record);
         t.Run(*record, *other);
       },
       {false}, 0},
      {"the connection closes and its record goes", [](QuickRecord&, auto& record, TSocketRequest&) { record.reset(); },
       {}, 0},
      {"the next request is classified again (one instance held, not two)",
       [](QuickRecord& t, auto& record, TSocketRequest& read) {
         // The pool has one instance, so a second yes is possible only if the first reservation is
         // reused or given back, not if another is taken on top.
         EXPECT_TRUE(record->IsQuickRequest(&read));
         EXPECT_EQ(t.fPool->FreeCount(), 0);
         t.Run(*record, read);
       },
       {true}, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fQuickSeen.clear();
    std::unique_ptr<TKSServerConnection> record = LoggedIn();
    std::unique_ptr<TSocketRequest> read = ReadRequest(*record);
    // The counter is static and grows across cases and tests, so the difference is compared.
    const int64_t answered = TKSServerConnection::QuickReadsAnswered();
    ASSERT_TRUE(record->IsQuickRequest(read.get()));
    EXPECT_EQ(fPool->FreeCount(), 0);
    c.Next(*this, record, *read);
    EXPECT_EQ(fPool->FreeCount(), 1);
    EXPECT_EQ(fQuickSeen, c.Runs);
    EXPECT_EQ(TKSServerConnection::QuickReadsAnswered() - answered, c.Answered);
  }
  EXPECT_EQ(fPoolRecord.SharedAtOnce, 0);
  // All five cases ran on the one instance made in SetUp; a reservation that was lost would have
  // shown as a second one.
  EXPECT_EQ(fPoolRecord.Created, 1);
}

TEST_F(QuickRecord, ARequestIsRefusedWithoutReservingWhenItCannotRunOnTheIOThread) {
  struct TCase {
    const char* Name;
    std::function<bool(QuickRecord&)> Quick;  // sets the case up and classifies
  };
  const std::vector<TCase> cases = {
      {"in a transaction",
       [](QuickRecord& t) {
         auto record = t.LoggedIn();
         return record->IsQuickRequest(t.ReadRequest(*record, 7).get());
       }},
      {"of another client identifier",
       [](QuickRecord& t) {
         auto record = t.LoggedIn();
         auto read = t.ReadRequest(*record);
         read->SetClientConnectionID(record->GetClientConnectionID() + 1);
         return record->IsQuickRequest(read.get());
       }},
      {"before a login",
       [](QuickRecord& t) {
         TKSServerConnection record(nullptr);
         // The record gets a session here but no login, so the refusal is due to the missing login
         // and not to a missing session.
         t.Request(record);
         return record.IsQuickRequest(t.ReadRequest(record).get());
       }},
      {"on a record no longer valid",
       [](QuickRecord& t) {
         auto record = t.LoggedIn();
         record->SetNotValid();
         return record->IsQuickRequest(t.ReadRequest(*record).get());
       }},
      {"on an HTTP record",
       [](QuickRecord& t) {
         auto record = t.LoggedIn();
         record->SetIsHTTP(true);
         return record->IsQuickRequest(t.ReadRequest(*record).get());
       }},
      {"on an expired session",
       [](QuickRecord& t) {
         auto record = t.LoggedIn();
         // 31 minutes after the last request is past the time-out of 30, although the record still
         // carries its login.
         t.fFake.Now = t.fFake.Now.load() + 31.0 / (24 * 60);
         return record->IsQuickRequest(t.ReadRequest(*record).get());
       }},
      {"of a code the classifier does not name",
       [](QuickRecord& t) {
         auto record = t.LoggedIn();
         auto request = t.ReadRequest(*record);
         request->SetRequestID(kCode);
         return record->IsQuickRequest(request.get());
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int64_t refused = TKSServerConnection::QuickReadsRefused();
    EXPECT_FALSE(c.Quick(*this));
    EXPECT_EQ(fPool->FreeCount(), 1);
    EXPECT_EQ(TKSServerConnection::QuickReadsRefused(), refused);  // none of these asked the pool
  }
  // With the instance held elsewhere the classification says no at once, and the read then runs
  // as any request does.
  auto record = LoggedIn();
  auto read = ReadRequest(*record);
  // The test itself takes the sole instance, so the reservation finds the pool empty. Unlike the
  // cases above, this refusal does reach the pool and is counted.
  TRef<IDataDriverTransaction> held = fPool->AcquireTransaction(nullptr);
  const int64_t refused = TKSServerConnection::QuickReadsRefused();
  EXPECT_FALSE(record->IsQuickRequest(read.get()));
  EXPECT_EQ(TKSServerConnection::QuickReadsRefused(), refused + 1);
  // The instance must be free again before the read runs, since it now has to borrow one in the
  // ordinary way. The read sees no reservation even so, because the classification made none.
  held = nullptr;
  fQuickSeen.clear();
  Run(*record, *read);
  EXPECT_EQ(fQuickSeen, std::vector<bool>{false});
  EXPECT_EQ(fPool->FreeCount(), 1);
}

}  // namespace
}  // namespace kestrova
