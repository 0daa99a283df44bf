// TransactionTest.h - what the tests of the server transaction share: storages whose data
// storages pool instances of the fake driver, each on a database of its own ("<name>.db"), a
// server object of system "SYS1" and node "node1", a session with its list of transactions, and
// the decisions of the process in a folder of the test.
#pragma once

#include <memory>
#include <string>

#include "Common.Environment.h"
#include "FakeDriverTest.h"
#include "FakeServerSession.h"
#include "FakeStorage.h"
#include "FakeksServer.h"
#include "Server.Storage.DataStorage.h"
#include "Server.Transaction.h"
#include "TestTempDir.h"

namespace kestrova::test {

//! A storage of that name and type whose data storage lends fake driver instances on "<name>.db".
inline TRef<IStorage> FakeDriverStorage(const std::string& name, TStorageType type = 'W', uint32_t poolSize = 2) {
  TRef<TDataStorage> data = MakeRef<TDataStorage>();
  data->SetName(name + ".db");
  data->SetDriver("kestrova.fake");
  data->SetPoolSize(poolSize);
  data->LoadDrivers();
  TRef<TFakeStorage> storage = MakeRef<TFakeStorage>("ID-" + name, name, type);
  storage->DataStorage = TRef<IDataStorage>(data.get());
  return TRef<IStorage>(storage.get());
}

//! The fake driver, the server, a session and the decisions of one test.
class TTransactionEnvironment {
public:
  TTransactionEnvironment()
      : Decisions(std::make_shared<TTransactionDecisions>(fDir.Path() + "/decisions")),
        Server(MakeRef<TFakeksServer>()),
        Session(MakeRef<TFakeServerSession>(7)) {
    UseFakeDriverFolder();
    TTransactionDecisions::SetCurrent(Decisions);
    Server->SystemId = "SYS1";
    Server->Configuration->fName = "node1";
    Session->OpenTransactions = TRef<ITransactions>(MakeRef<TServerTransactions>().get());
  }
  ~TTransactionEnvironment() {
    TServerTransaction::SetCommitHook(nullptr);
    TTransactionDecisions::SetCurrent(nullptr);
    ResetEnvironment({});
  }
  TTransactionEnvironment(const TTransactionEnvironment&) = delete;
  TTransactionEnvironment& operator=(const TTransactionEnvironment&) = delete;

  //! A new transaction of the session.
  TRef<TServerTransaction> NewTransaction() {
    return MakeRef<TServerTransaction>(TRef<IksServer>(Server.get()), TRef<IServerSession>(Session.get()), nullptr);
  }
  //! The state of the fake driver.
  TFakeDriverState& Fake() { return fFake.State(); }
  //! What read returns from the fake driver's state, read under its lock.
  template <class F>
  auto Locked(F&& read) {
    return fFake.Locked(std::forward<F>(read));
  }
  //! The database of the storage of that name.
  TFakeDatabase& Db(const std::string& storage) {
    std::u16string name;
    for (char c : storage + ".db") name += static_cast<char16_t>(c);
    return fFake.State().Databases[name];
  }
  //! The folder of the decisions.
  std::string DecisionsFolder() const { return fDir.Path() + "/decisions"; }

private:
  TFakeDriver fFake;
  TTempDir fDir{"transactions"};

public:
  std::shared_ptr<TTransactionDecisions> Decisions;
  TRef<TFakeksServer> Server;
  TRef<TFakeServerSession> Session;
};

}  // namespace kestrova::test
