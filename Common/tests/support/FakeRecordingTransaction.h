// FakeRecordingTransaction.h - a transaction for tests: TFakeRecordingTransaction implements ITransaction with a
// start level and a log of its starts, commits and rollbacks; it sends nothing anywhere, and its
// queries, statements and schemas raise ENotImplemented naming themselves.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.h"

namespace kestrova {

//! A transaction that counts nested starts as a client transaction does: InTransaction holds while
//! more starts than commits and rollbacks ran.
class TFakeRecordingTransaction : public TInterfacedObject, public ITransaction {
public:
  //! A transaction of that identifier; destroyed, when given, is raised by one on destruction.
  explicit TFakeRecordingTransaction(int64_t id = 1, int* destroyed = nullptr);
  ~TFakeRecordingTransaction() override;

  //! "Start", "Commit" and "Rollback", in the order they ran.
  std::vector<std::string> Calls;
  //! The number of starts not yet matched by a commit or a rollback.
  int32_t Level = 0;
  //! Raised by Commit and Rollback (after they lowered the level) when set.
  std::exception_ptr Failure;

  int64_t ID() override { return fID; }
  std::string Name() override { return std::to_string(fID); }
  bool InTransaction() override { return Level > 0; }
  void Start() override;
  void Commit() override;
  void Rollback() override;

  // Not faked: each raises ENotImplemented.
  TRef<IQuery> Query() override;
  TRef<IQuery> Query(const std::vector<TRef<IStorage>>& storages, const std::string& table, const std::string& alias,
                     bool checkSecurity) override;
  TRef<IQuery> Query(const std::vector<TRef<IStorage>>& storages, const TRef<IDataClass>& dataClass,
                     const std::string& alias, bool checkSecurity) override;
  TRef<IData> ExecuteProcedure(const std::vector<TRef<IStorage>>& storages, const std::string& procedure,
                               const TRef<IParameters>& params) override;
  TRef<IData> ExecuteProcedure(const std::vector<TRef<IStorage>>& storages, const std::string& procedure,
                               const std::vector<TParameterRec>& params) override;
  TRef<IData> ExecuteSQL(const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                         const TRef<IParameters>& params) override;
  TRef<IData> ExecuteSQL(const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                         const std::vector<TParameterRec>& params) override;
  TRef<ISchema> Schema(const TRef<IStorage>& storage, const TRef<IDataClass>& dataClass) override;

private:
  [[noreturn]] static void NotFaked(const char* operation);

  int64_t fID;
  int* fDestroyed;
};

}  // namespace kestrova
