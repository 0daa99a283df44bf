// SessionTest.h - what the session suites share: the fixture that makes a target (the loopback
// test server or the node, support/TestSessionTarget.h) and a session configured for it, checks in
// TearDown that the test server found no fault in any request it received, and the helpers to
// pump the main thread's queue and to join texts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Data.h"
#include "Common.MainThread.h"
#include "Common.Interfaces.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Variants.h"
#include "Session.Socket.h"
#include "Socket.ClientConnection.h"
#include "TestSessionTarget.h"

namespace kestrova {

//! Runs the main thread's queue until condition holds or limit passes; condition's last answer.
template <class F>
bool PumpUntil(F condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    CheckSynchronize(10);
  }
  return condition();
}

//! The texts, each followed by a line break.
inline std::string Joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& t : texts) all += t + "\n";
  return all;
}

//! A result set of the fields and rows of texts, in the binary form a reply carries.
inline std::string ResultSetBytes(const std::vector<std::string>& fields,
                                  const std::vector<std::vector<std::string>>& rows) {
  TRef<TData> set = MakeRef<TData>();
  for (const std::string& field : fields) set->GetFields()->Add(field);
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t f = 0; f < rows[r].size(); ++f)
      set->SetValue(static_cast<int32_t>(r), static_cast<int32_t>(f), Variant(rows[r][f]));
  TMemoryStream stream;
  set->SaveToStream(&stream, dsfBinary);
  return stream.Bytes();
}

//! A result set of one field "ID" and that many records.
inline std::string ResultSetBytes(int32_t records) {
  std::vector<std::vector<std::string>> rows;
  for (int32_t r = 0; r < records; ++r) rows.push_back({"row " + std::to_string(r)});
  return ResultSetBytes({"ID"}, rows);
}

//! Parameters by name and value, in sending order; an unassigned value is checked by its name only.
using TNamedValues = std::vector<std::pair<std::string, Variant>>;

//! A diagnostics hook that keeps the pretty JSON of every message a session sends and receives.
class TMessageTexts : public TInterfacedObject, public ISessionDiagnostics {
public:
  void MessageSent(TStream*, const std::string&, const std::string& prettyJSON) override { Keep(prettyJSON, true); }
  void MessageReceived(TStream*, const std::string&, const std::string& prettyJSON) override {
    Keep(prettyJSON, false);
  }
  //! Every text, sent and received, each followed by a line break.
  std::string All() {
    std::lock_guard<std::mutex> guard(fLock);
    return fAll;
  }
  //! The last message sent.
  std::string LastSent() {
    std::lock_guard<std::mutex> guard(fLock);
    return fLastSent;
  }

private:
  void Keep(const std::string& text, bool sent) {
    std::lock_guard<std::mutex> guard(fLock);
    fAll += text + "\n";
    if (sent) fLastSent = text;
  }
  std::mutex fLock;
  std::string fAll, fLastSent;
};

#define KS_NEEDS_TEST_SERVER() \
  if (!fTarget->Server()) GTEST_SKIP() << "needs the canned answers of the test server"

//! A target and a session configured for it; a request the test server found at fault fails the test.
class SessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    SocketTransferTimeout.store(10000);
    fTarget = test::MakeSessionTarget();
    fSession = NewSession();
  }

  void TearDown() override {
    fSession = nullptr;
    // Deliveries left in the queue go with the test.
    while (CheckSynchronize(0)) {
    }
    // A target that failed to start has failed the test already.
    if (test::TTestSessionServer* server = fTarget ? fTarget->Server() : nullptr) {
      EXPECT_EQ(Joined(server->Faults()), "");
    }
    fTarget.reset();
    SocketTransferTimeout.store(SocketTransferTimeoutDefault);
  }

  template <class T = TClientSession>
  TRef<T> NewSession() {
    TRef<T> session = MakeRef<T>();
    fTarget->Configure(*session);
    return session;
  }

  std::vector<TRef<IData>> Login(TClientSession& session, const std::string& kind = "kes.trova.cmd") {
    return session.GranteeLogin(fTarget->Address(), fTarget->UserName(), fTarget->Password(), "computer-1", "uid-1",
                                kind);
  }

  test::TTestSessionServer& Server() { return *fTarget->Server(); }

  // A server of its own (a redirect target), started.
  static std::unique_ptr<test::TTestSessionServer> StartedServer(bool tls = true, bool otherCertificate = false) {
    auto server = std::make_unique<test::TTestSessionServer>(tls, otherCertificate);
    server->Start();
    return server;
  }

  static test::TCannedAnswer Redirect(const std::string& address) {
    test::TCannedAnswer answer;
    answer.Results = {{"loginRedirect", Variant(address)}};
    return answer;
  }

  static test::TCannedAnswer LoginAnswer(const test::TTestUser& user, int64_t sid) {
    test::TCannedAnswer answer;
    answer.Results = {{"loginSuccess", Variant(true)}, {"sid", Variant(sid)}};
    answer.Attachments = {test::TTestSessionServer::UserRecord(user)};
    return answer;
  }

  std::unique_ptr<test::TSessionTarget> fTarget;
  TRef<TClientSession> fSession;
};

//! A session logged in on the loopback test server (the suite skips against the node), with what
//! the server received since the last look.
class SessionOnTestServerTest : public SessionTest {
protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (!fTarget->Server()) GTEST_SKIP() << "needs the canned answers of the test server";
    Login(*fSession);
    Server().ClearReceived();
  }

  //! "code@transaction" of each request.
  static std::string Trail(const std::vector<test::TReceivedRequest>& requests) {
    std::string trail;
    for (const test::TReceivedRequest& r : requests)
      trail += (trail.empty() ? "" : " ") + std::to_string(r.Code) + "@" + std::to_string(r.TransactionID);
    return trail;
  }
  //! The trail of the requests received since the last look, which it clears.
  std::string Taken() {
    const std::string trail = Trail(Server().Received());
    Server().ClearReceived();
    return trail;
  }

  //! Checks a request's transaction identifier, names and values: texts compared as texts,
  //! arrays as arrays of texts, a Boolean only by a Boolean.
  static void ExpectSent(const test::TReceivedRequest& request, int64_t transaction, const TNamedValues& params) {
    EXPECT_EQ(request.TransactionID, transaction);
    std::vector<std::string> names;
    for (const auto& [name, value] : params) names.push_back(name);
    EXPECT_EQ(request.Names, names);
    for (const auto& [name, value] : params) {
      if (value.IsEmpty()) continue;
      const Variant sent = request.Value(name);
      if (value.IsArray()) {
        EXPECT_EQ(TVarUtils::VariantToStringArray(sent), TVarUtils::VariantToStringArray(value)) << name;
        continue;
      }
      EXPECT_EQ(VarToStr(sent), VarToStr(value)) << name;
      EXPECT_EQ(sent.Type() == varBoolean, value.Type() == varBoolean) << name;
    }
  }

  //! The one request received since the last look, which it clears; fails the test unless it is
  //! the only one and of that code.
  test::TReceivedRequest Only(int32_t code) {
    const std::vector<test::TReceivedRequest> all = Server().Received();
    Server().ClearReceived();
    EXPECT_EQ(all.size(), 1u) << "requests received";
    for (const test::TReceivedRequest& r : all)
      if (r.Code == code) return r;
    ADD_FAILURE() << "no request " << code;
    return {};
  }
};

}  // namespace kestrova
