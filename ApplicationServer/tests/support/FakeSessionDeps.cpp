// FakeSessionDeps.cpp - the fake parts of sessions.
#include "FakeSessionDeps.h"

namespace kestrova {

// The services and the database are made once here, so all sessions made through Deps() share them
// and a test can reach them through the public fields.
TFakeSessionDeps::TFakeSessionDeps()
    : Security(MakeRef<TFakeSecurityManagementService>()),
      DataClasses(MakeRef<TFakeDataClassService>()),
      Storages(MakeRef<TFakeStorageService>()),
      Database(std::make_shared<TFakeDatabase>()) {}

TFakeSessionDeps::~TFakeSessionDeps() = default;

std::shared_ptr<const TServerSessionDeps> TFakeSessionDeps::Deps() {
  auto parts = std::make_shared<TServerSessionDeps>();
  // Now is read at each call, so a session already made sees a later change of the clock.
  parts->Clock = [this] { return Now.load(); };
  parts->SecurityManagementService = [this](IksServer&, const TRef<IServerSession>&) {
    return TRef<ISecurityManagementService>(Security.get());
  };
  parts->DataClassService = [this](IksServer&, const TRef<IServerSession>&) {
    return TRef<IDataClassService>(DataClasses.get());
  };
  parts->StorageService = [this](IksServer&, const TRef<IServerSession>&) {
    return TRef<IStorageService>(Storages.get());
  };
  parts->CreateTransaction = [this](IksServer&, const TRef<IServerSession>& session, const TRef<ILog>& log) {
    // The interface reference is built while the temporary from MakeRef still holds the new
    // object.
    TRef<ITransaction> made(MakeRef<TFakeTransaction>(Database, TRef<ISession>(session.get())).get());
    // One lock covers both appends, so entry i of fMade and entry i of fLogs belong to the same
    // transaction even when sessions acquire on several threads.
    std::lock_guard<std::mutex> lock(fLock);
    fMade.push_back(made);
    fLogs.push_back(log);
    return made;
  };
  parts->CreateTransactions = [] { return TRef<ITransactions>(MakeRef<TFakeTransactions>().get()); };
  return parts;
}

std::vector<TRef<ITransaction>> TFakeSessionDeps::Made() const {
  // The copy is made under the lock, so the caller can walk it while more transactions are made.
  std::lock_guard<std::mutex> lock(fLock);
  return fMade;
}

std::vector<TRef<ILog>> TFakeSessionDeps::MadeWithLogs() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fLogs;
}

}  // namespace kestrova
