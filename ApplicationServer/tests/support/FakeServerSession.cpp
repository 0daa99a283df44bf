// FakeServerSession.cpp - the fake server session and session list.
#include "FakeServerSession.h"

#include <algorithm>
#include <thread>

#include "Common.ClassDefinition.h"
#include "Common.Log.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

// The session shares ownership of the database with the transactions that AcquireTransaction makes
// on it, so a test can keep its own pointer and look at the tables and journal after the session
// is gone. Null is accepted here and matters only once a transaction is asked for.
TFakeServerSession::TFakeServerSession(int64_t id, std::shared_ptr<TFakeDatabase> database)
    : TFakeSession(id), Database(std::move(database)) {}

TFakeServerSession::~TFakeServerSession() = default;

TRef<ITransaction> TFakeServerSession::AcquireTransaction() {
  if (!Database) return TFakeSession::AcquireTransaction();
  // Each call makes a new transaction on the same database, so a row inserted through one is seen
  // at once by the others. The temporary from MakeRef lives until the end of the statement, by
  // which time the returned interface reference holds the object.
  return TRef<ITransaction>(MakeRef<TFakeTransaction>(Database, TRef<ISession>(this)).get());
}

TRef<ILog> TFakeServerSession::GetLog() { return Log(); }

// The transaction and the modified-after time are ignored, so a caller asking only for recent
// changes still gets the stored text. The result is never nil; a class without a definition gives
// an empty list.
TRef<IClassMetadatas> TFakeServerSession::DataClassGetMetadata(const TRef<ITransaction>&,
                                                               const TRef<IDataClass>& dataClass, TDateTime) {
  // Counted before the delay and the failure, so a read that raises counts too: three calls with
  // FailMetadata set add 3.
  ++MetadataReads;
  // The sleep comes before the lock is taken, so concurrent readers wait side by side: two readers
  // with a delay of 50 ms both finish after about 50 ms, not 100.
  if (MetadataDelay.count() > 0) std::this_thread::sleep_for(MetadataDelay);
  if (FailMetadata) throw Exception("The class metadata cannot be read");
  TRef<TClassMetadatas> list = MakeRef<TClassMetadatas>();
  // This private lock only keeps the readers here apart. A test that changes Definitions does not
  // take it, so the map must be filled before concurrent readers start.
  std::lock_guard<std::mutex> lock(fMetadataLock);
  // Without a class, every definition.
  if (!dataClass) {
    // The map is sorted, so the entries come in order of identifier, not in the order the test
    // added them.
    for (const auto& [id, text] : Definitions) {
      TClassMetadata* entry = list->Add();
      entry->SetID(id);
      entry->SetDefinition(text);
    }
    return TRef<IClassMetadatas>(list.get());
  }
  // The match is exact, including case. Looking up with find leaves the map as it is, where
  // indexing would add an empty definition for an unknown class.
  auto found = Definitions.find(dataClass->GetID());
  if (found != Definitions.end()) {
    TClassMetadata* entry = list->Add();
    entry->SetID(found->first);
    entry->SetDefinition(found->second);
  }
  return TRef<IClassMetadatas>(list.get());
}

TRef<IServiceCreator> TFakeServerSession::Service() {
  if (!ServiceCreator) throw ENotImplemented("TFakeServerSession.Service is not faked");
  return ServiceCreator;
}

void TFakeServerSession::CheckAccessRight(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&) {
  throw ENotImplemented("TFakeServerSession.CheckAccessRight is not faked");
}
void TFakeServerSession::CheckRight(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                    const std::string&, bool) {
  throw ENotImplemented("TFakeServerSession.CheckRight is not faked");
}
void TFakeServerSession::CheckAnyRight(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                       const std::vector<std::string>&, bool) {
  throw ENotImplemented("TFakeServerSession.CheckAnyRight is not faked");
}
int32_t TFakeServerSession::Subscribe(const TRef<IInterface>&) {
  throw ENotImplemented("TFakeServerSession.Subscribe is not faked");
}
void TFakeServerSession::Unsubscribe(const TRef<IInterface>&) {
  throw ENotImplemented("TFakeServerSession.Unsubscribe is not faked");
}
TWebRetrieveResult TFakeServerSession::WebRetrieve(const TRef<ITransaction>&, const std::string&, const std::string&,
                                                   bool, std::string&, std::string&) {
  throw ENotImplemented("TFakeServerSession.WebRetrieve is not faked");
}

void TFakeServerSession::DispatchServerMessage(const TRef<IServerMessage>&) {
  throw ENotImplemented("TFakeServerSession.DispatchServerMessage is not faked");
}

namespace {
// Being noreturn, it lets the callers below that return a value end without a return statement.
[[noreturn]] void NotFakedQuery(const char* operation) {
  throw ENotImplemented(std::string("TFakeServerSession.") + operation + " is not faked");
}
}  // namespace

TSQLs TFakeServerSession::QuerySQLs(const TRef<ITransaction>&, const std::vector<TRef<IStorage>>&,
                                    const std::string&) {
  NotFakedQuery("QuerySQLs");
}
std::vector<TRef<IData>> TFakeServerSession::QuerySelect(const TRef<ITransaction>&, const std::vector<TRef<IStorage>>&,
                                                         const std::string&, bool) {
  NotFakedQuery("QuerySelect");
}
bool TFakeServerSession::QueryExists(const TRef<ITransaction>&, const std::vector<TRef<IStorage>>&,
                                     const std::string&) {
  NotFakedQuery("QueryExists");
}
void TFakeServerSession::QueryInsert(const TRef<ITransaction>&, const std::vector<TRef<IStorage>>&,
                                     const std::string&) {
  NotFakedQuery("QueryInsert");
}
void TFakeServerSession::QueryUpdate(const TRef<ITransaction>&, const std::vector<TRef<IStorage>>&,
                                     const std::string&) {
  NotFakedQuery("QueryUpdate");
}
void TFakeServerSession::QueryDelete(const TRef<ITransaction>&, const std::vector<TRef<IStorage>>&,
                                     const std::string&) {
  NotFakedQuery("QueryDelete");
}
void TFakeServerSession::SchemaWrite(const TRef<ITransaction>&, const TRef<IDataClass>&, const TRef<IStorage>&,
                                     const std::string&) {
  NotFakedQuery("SchemaWrite");
}
std::string TFakeServerSession::SchemaDDL(const TRef<ITransaction>&, const TRef<IDataClass>&, const TRef<IStorage>&,
                                          const std::string&) {
  NotFakedQuery("SchemaDDL");
}

TFakeServerSessions::~TFakeServerSessions() = default;

// Identifiers are not checked for duplicates, so adding 5 twice gives two entries. The session
// gets no database, so a test that needs transactions must set one on it.
TRef<IServerSession> TFakeServerSessions::Add(int64_t sessionId) {
  TRef<IServerSession> session(MakeRef<TFakeServerSession>(sessionId).get());
  fList.push_back(session);
  return session;
}

// Removes every session with the identifier: ids 1, 2, 1 become just 2 after Delete(1), and an
// unknown id changes nothing. Later sessions move down, so indexes passed to Get shift.
void TFakeServerSessions::Delete(int64_t sessionId) {
  fList.erase(std::remove_if(fList.begin(), fList.end(),
                             [sessionId](const TRef<IServerSession>& s) { return s->ID() == sessionId; }),
              fList.end());
}

void TFakeServerSessions::Remove(const TRef<IServerSession>& session) {
  // Matches by comparing references instead of identifiers, so another session with the same id
  // stays in the list.
  fList.erase(std::remove(fList.begin(), fList.end(), session), fList.end());
}

}  // namespace kestrova
