// FakeRecordingTransaction.cpp - the transaction fake.
#include "FakeRecordingTransaction.h"

#include "Common.Rtl.SysUtils.h"

namespace kestrova {

TFakeRecordingTransaction::TFakeRecordingTransaction(int64_t id, int* destroyed) : fID(id), fDestroyed(destroyed) {}

TFakeRecordingTransaction::~TFakeRecordingTransaction() {
  if (fDestroyed) ++*fDestroyed;
}

void TFakeRecordingTransaction::NotFaked(const char* operation) {
  throw ENotImplemented(std::string("TFakeRecordingTransaction.") + operation + " is not faked");
}

void TFakeRecordingTransaction::Start() {
  Calls.push_back("Start");
  ++Level;
}

void TFakeRecordingTransaction::Commit() {
  Calls.push_back("Commit");
  --Level;
  if (Failure) std::rethrow_exception(Failure);
}

void TFakeRecordingTransaction::Rollback() {
  Calls.push_back("Rollback");
  --Level;
  if (Failure) std::rethrow_exception(Failure);
}

TRef<IQuery> TFakeRecordingTransaction::Query() { NotFaked("Query"); }
TRef<IQuery> TFakeRecordingTransaction::Query(const std::vector<TRef<IStorage>>&, const std::string&,
                                              const std::string&, bool) {
  NotFaked("Query");
}
TRef<IQuery> TFakeRecordingTransaction::Query(const std::vector<TRef<IStorage>>&, const TRef<IDataClass>&,
                                              const std::string&, bool) {
  NotFaked("Query");
}
TRef<IData> TFakeRecordingTransaction::ExecuteProcedure(const std::vector<TRef<IStorage>>&, const std::string&,
                                                        const TRef<IParameters>&) {
  NotFaked("ExecuteProcedure");
}
TRef<IData> TFakeRecordingTransaction::ExecuteProcedure(const std::vector<TRef<IStorage>>&, const std::string&,
                                                        const std::vector<TParameterRec>&) {
  NotFaked("ExecuteProcedure");
}
TRef<IData> TFakeRecordingTransaction::ExecuteSQL(const std::vector<TRef<IStorage>>&, const std::string&,
                                                  const TRef<IParameters>&) {
  NotFaked("ExecuteSQL");
}
TRef<IData> TFakeRecordingTransaction::ExecuteSQL(const std::vector<TRef<IStorage>>&, const std::string&,
                                                  const std::vector<TParameterRec>&) {
  NotFaked("ExecuteSQL");
}
TRef<ISchema> TFakeRecordingTransaction::Schema(const TRef<IStorage>&, const TRef<IDataClass>&) { NotFaked("Schema"); }

}  // namespace kestrova
