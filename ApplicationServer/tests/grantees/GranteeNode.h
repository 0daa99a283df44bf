// GranteeNode.h - a node for the grantee service's tests on real storages: a system storage and a
// storage that replicates grantees, each a database of the test program's backend (SQLite, or
// PostgreSQL with a third storage on SQLite beside them), the system tables and views written by
// the storage service, the built-in grantees, sessions whose transactions are the server's own,
// and the directory-services storage when a test gives a directory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Interfaces.Data.h"
#include "FakeServerDataClasses.h"
#include "FakeServerServices.h"
#include "FakeServerSession.h"
#include "FakeServerStorages.h"
#include "FakeStorage.h"
#include "FakeksServer.h"
#include "TestTempDir.h"

namespace kestrova::test {

class TBackend;

//! A session of the node: its transactions are server transactions on the real storages; its
//! rights check of "w" is answered by MayWrite.
class TGranteeTestSession : public TFakeServerSession {
public:
  TGranteeTestSession(int64_t id, IksServer* server, const std::string& granteeID, const std::string& name);
  TRef<ITransaction> AcquireTransaction() override;
  void CheckRight(const TRef<ITransaction>&, const TRef<IDataClass>& dataClass, const std::string& objectID,
                  const std::string& right, bool) override;
  bool MayWrite = false;
  //! What the rights checks were asked: class, object and right.
  std::vector<std::string> Checks;
};

//! The node of one test.
class TGranteeNode {
public:
  TGranteeNode();
  ~TGranteeNode();
  TGranteeNode(const TGranteeNode&) = delete;
  TGranteeNode& operator=(const TGranteeNode&) = delete;

  //! A new session of a logged-in user (a grantee row of that id and name is added).
  TRef<TGranteeTestSession> UserSession(const std::string& id, const std::string& name);
  //! The grantee service of the session (the root session when none).
  TRef<IGranteeService> Service(const TRef<IServerSession>& session = nullptr) const;
  //! Makes the storage "DS" the directory at the URI below the base DN.
  void UseDirectory(const std::string& uri, const std::string& baseDn);

  //! Runs a statement on a storage in a transaction of its own; its rows.
  TRef<IData> Sql(const TRef<IStorage>& storage, const std::string& sql,
                  const std::vector<std::pair<std::string, Variant>>& params = {}) const;
  //! The number of rows the statement counts on a storage.
  int64_t Count(const TRef<IStorage>& storage, const std::string& sql,
                const std::vector<std::pair<std::string, Variant>>& params = {}) const;

  TTempDir Dir{"grantees"};
  //! The backend's kind ("SQLite", "PostgreSQL").
  std::string Kind;
  TRef<TFakeksServer> Server = MakeRef<TFakeksServer>();
  TRef<IStorage> System;
  std::vector<TRef<IStorage>> Replicas;
  TRef<TGranteeTestSession> Root;
  TRef<TFakeSecurityManagementService> Security = MakeRef<TFakeSecurityManagementService>();

private:
  //! A storage on a new database of the backend, or on an SQLite file of the test's folder.
  TRef<IStorage> Open(const std::string& id, const std::string& name, bool onBackend, bool system);
  // The databases of the backend; they go after the storages on them.
  std::vector<std::unique_ptr<TBackend>> fBackends;
  TRef<TFakeServerStorages> fStorages = MakeRef<TFakeServerStorages>();
  TRef<TFakeServiceCreator> fCreator = MakeRef<TFakeServiceCreator>();
  TRef<TFakeServerDataClasses> fClasses = MakeRef<TFakeServerDataClasses>();
  std::vector<TRef<TGranteeTestSession>> fSessions;
};

//! The scrambled form of a password, as a client sends it.
std::string Scrambled(const std::string& password);

}  // namespace kestrova::test
