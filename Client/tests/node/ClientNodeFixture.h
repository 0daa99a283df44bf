// ClientNodeFixture.h - what the client's node programs share: the node of the program (a
// kestrova.server in a private root, its system storage on the embedded SQLite or, with
// --driver=postgres, in a database of a throwaway PostgreSQL cluster), a private environment root
// per test with the deployment's file key (ClientNodeEnvironment.h), and TSession logins over socket sessions of their
// own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Client.Application.h"
#include "Client.DataClass.h"
#include "Client.DataRecords.h"
#include "Client.Session.h"
#include "ClientNodeEnvironment.h"
#include "Common.Parameters.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Types.h"
#include "HostNode.h"
#include "PgTestCluster.h"
#include "Session.Socket.h"
#include "TestTempDir.h"

namespace kestrova::test {

//! The storage driver of this run ("sqlite" or "postgres"), from "--driver=" (ReadNodeDriver).
inline std::string gNodeDriver = "sqlite";

//! Takes "--driver=" from the program's arguments.
inline void ReadNodeDriver(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--driver=", 0) == 0) gNodeDriver = arg.substr(9);
  }
}

//! A list of named values, as records and requests take them.
inline TRef<IParameters> Values(const std::vector<std::pair<std::string, Variant>>& values) {
  TRef<TParameters> list = MakeRef<TParameters>();
  for (const auto& [name, value] : values) list->Add(name, value);
  return TRef<IParameters>(list.get());
}

//! The identifiers of a list's records, sorted.
inline std::vector<std::string> IDs(TDataRecords& list) {
  std::vector<std::string> ids;
  for (int32_t i = 0; i < list.Count(); ++i) ids.push_back(list.Get<TDataRecord>(i)->GetID());
  std::sort(ids.begin(), ids.end());
  return ids;
}

//! Runs the application instance until its success or error callback, pumping between: its
//! result, "error: " and the error's text, or "no result" when rounds pumps brought neither.
inline std::string RunToResult(TApplication& instance, const std::function<void()>& pump, int rounds = 1000) {
  std::string result;
  bool done = false;
  instance.Run(
      [&](const Variant& v) {
        result = V2Str(v);
        done = true;
      },
      [&](TErrorData& e) {
        result = "error: " + (e._error ? Utf16ToUtf8(e._error) : std::string());
        done = true;
      });
  for (int i = 0; i < rounds && !done; ++i) pump();
  return done ? result : "no result";
}

//! The main of a node program whose tests make the program's node in `node` on first use: the
//! driver from the arguments, the tests, then the node stopped.
template <class TNode>
int NodeProgramMain(int argc, char** argv, TNode*& node) {
  ::testing::InitGoogleTest(&argc, argv);
  ReadNodeDriver(argc, argv);
  const int result = RUN_ALL_TESTS();
  delete node;
  node = nullptr;
  return result;
}

//! A started node on the driver of the run; on PostgreSQL its system storage is the database of
//! that name in a cluster of its own, which outlives the node.
class TClientTestNode {
public:
  explicit TClientTestNode(const std::string& database) {
    // The request table and the node's error classes come with the client libraries.
    THostOptions options;
    if (gNodeDriver == "postgres") {
      fCluster = std::make_unique<TPgTestCluster>(10);
      fCluster->Execute("CREATE DATABASE " + database);
      options.ExtraConfig = "DataStorageDriver=kestrova.postgresql\nDataStorageName=" + database +
                            "\nDataStorageHost=" + fCluster->SocketHost() +
                            "\nDataStorageUserName=" + TPgTestCluster::Superuser() + "\n";
    }
    fNode = std::make_unique<THostNode>(options);
    fNode->Start();
  }
  ~TClientTestNode() {
    fNode->Stop();
    fNode.reset();
  }
  TClientTestNode(const TClientTestNode&) = delete;
  TClientTestNode& operator=(const TClientTestNode&) = delete;

  THostNode& Node() { return *fNode; }
  //! The address a session logs in to.
  std::string Address() const { return "127.0.0.1:" + std::to_string(fNode->Port()); }

  //! A session logged in as the user over a socket session of its own (handed out in connection
  //! when asked), its grantee records over the class the session gives; a refused login fails the
  //! test and leaves the session logged out.
  std::unique_ptr<TSession> LogIn(const std::string& user, const std::string& password,
                                  TRef<TClientSession>* connection = nullptr) {
    TRef<TClientSession> made = MakeRef<TClientSession>();
    if (connection) *connection = made;
    return LogInOver(made, user, password);
  }
  //! The same over a socket session the caller made (one that notes what it sends, say).
  std::unique_ptr<TSession> LogInOver(const TRef<TClientSession>& made, const std::string& user,
                                      const std::string& password) {
    made->SetTrustedCertificate(fNode->CertificateFile());
    auto session = std::make_unique<TSession>(TRef<ISession>(made.get()), nullptr);
    EXPECT_TRUE(session->Login(Address(), user, password, std::string(EnvApplicationType::ApplicationCommand), false))
        << user;
    return session;
  }
  std::unique_ptr<TSession> LogInAsRoot(TRef<TClientSession>* connection = nullptr) {
    return LogIn("root", fNode->RootPassword(), connection);
  }

  //! Runs fill on the first call for the program's node; a later call fails its test when that
  //! first fill failed, since the tests after it would meet a half-filled node.
  template <class F>
  void FillOnce(F&& fill) {
    if (fFilled) {
      ASSERT_TRUE(fFillSucceeded) << "filling the node failed in an earlier test";
      return;
    }
    fFilled = true;
    fill();
    fFillSucceeded = !::testing::Test::HasFailure();
  }

private:
  std::unique_ptr<TPgTestCluster> fCluster;
  std::unique_ptr<THostNode> fNode;
  bool fFilled = false;
  bool fFillSucceeded = false;
};

}  // namespace kestrova::test
