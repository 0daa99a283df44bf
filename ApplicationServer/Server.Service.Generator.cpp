// Server.Service.Generator.cpp - the sequence generators.
#include "Server.Service.Generator.h"

#include <cstdint>
#include <vector>

#include "Common.Exception.h"
#include "Common.Query.Text.h"
#include "Common.Utils.Variants.h"
#include "Server.Storage.DataDriver.h"
#include "Server.Transaction.h"

namespace kestrova {

namespace {

// Each change here pairs a statement on this table with one on the sequence named in its "NAME"
// column. Draws go to the sequence alone and do not read the table.
constexpr const char* kTable = "SYS$GENERATOR";

// The start a sequence is altered to: 0 stands for the databases' own first value, 1 (PostgreSQL
// refuses to restart below it).
int32_t StartOf(int32_t start) { return start == 0 ? 1 : start; }

}  // namespace

TGeneratorService::~TGeneratorService() = default;

// A session with security switched off passes at once, even without a grantee. Otherwise a missing
// grantee, an empty name and the anonymous grantee are all refused alike.
void TGeneratorService::CheckMayUse(const char* method) {
  if (!fSession->GetEnableSecurity()) return;
  TRef<ISessionGrantee> grantee = fSession->Grantee();
  if (!grantee || grantee->GetName().empty() || grantee->IsAnonymous())
    throw EAccessDenied(ClassName(), method, 0, esError, "Generators are for logged-in users only.");
}

// Runs the weaker test first, so a session without a login is refused with the login message
// before a right is looked up.
void TGeneratorService::CheckMayChange(const char* method) {
  CheckMayUse(method);
  if (!fSession->GetEnableSecurity()) return;
  TRef<IServerDataClasses> classes = fServer->GetDataClasses();
  TRef<IDataClass> grantees = classes ? classes->GetByID(kGranteeClassID) : TRef<IDataClass>();
  // The right is asked at class level and not for one generator, so whoever holds it may change
  // them all.
  fSession->CheckRight(nullptr, grantees, kClassLevelObjectID, "s", false);
}

// A sequence's name stands in the statement text as an identifier, where SQL takes no bound
// parameter. The public methods that take a name therefore call this before the name reaches the
// driver.
void TGeneratorService::CheckName(const char* method, const std::string& name) {
  if (!IsQueryName(name) || !SqlReservedWord(name).empty())
    Error(method, "The generator name \"" + name +
                      "\" is refused: a generator is named by letters, digits, \"_\" and \"$\" and not by a word of SQL.");
}

TRef<IData> TGeneratorService::GeneratorsRead() {
  CheckMayUse("GeneratorsRead");
  return IDataArrayHelper::First(fSession->AcquireTransaction()
                                     ->Query({fServer->GetSystemStorage()}, kTable, "", true)
                                     ->Select(std::vector<std::string>{"*"}));
}

namespace {

// The transaction's driver transaction of the storage, which the storage joins first: the
// sequence's statements run there, inside the transaction of the row.
TRef<IDataDriverTransaction> JoinedDriverTransaction(const TRef<ITransaction>& transaction,
                                                     const TRef<IStorage>& storage) {
  // The sequence statements need the driver's transaction, which is reached through the concrete
  // server class. The cast gives null for a null transaction as well as for another
  // implementation, and both end in the error.
  auto* server = dynamic_cast<TServerTransaction*>(transaction.get());
  if (!server)
    throw EServerError("TGeneratorService", "Generator", 0, esError,
                       "The generators need a server transaction of the session.");
  // The order matters: the storage has to have joined before its driver transaction is asked for,
  // and front() needs the list to hold that one entry.
  server->TransactionAutoStart({storage});
  return server->GetStorageTransactions({storage}).front();
}

}  // namespace

void TGeneratorService::GeneratorAdd(const std::string& id, const std::string& name, const std::string& code,
                                     int32_t start, int32_t increment) {
  CheckMayChange("GeneratorAdd");
  CheckName("GeneratorAdd", name);
  const TRef<IStorage> system = fServer->GetSystemStorage();
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  Bracket(transaction, [&] {
    TRef<IDataDriverTransaction> sequences = JoinedDriverTransaction(transaction, system);
    // Start 0 with increment 5 is altered to start 1, increment 5; start 100 with increment 1 to
    // 100 and 1; start 0 with increment 1 needs no statement.
    sequences->SequenceAdd(name);
    // Start 0 and increment 1 are the database's own defaults.
    if (start > 0 || increment > 1) sequences->SequenceAlter(name, StartOf(start), increment);
    // The row keeps the start as given, 0 included, not the value of StartOf. GeneratorEdit
    // compares with this raw value, so an unchanged 0 counts as unchanged.
    transaction->Query({system}, kTable, "", true)
        ->Insert(std::vector<TParameterRec>{{"ID", Variant(id)},
                                            {"NAME", Variant(name)},
                                            {"STARTWITH", Variant(start)},
                                            {"INCREMENTBY", Variant(increment)},
                                            {"CODE", Variant(code)}});
  });
}

// Works in two phases: the stored row is read and compared to decide what the sequence needs, then
// the sequence statements and the row's update run together in one Bracket.
void TGeneratorService::GeneratorEdit(const std::string& id, const std::string& name, const std::string& code,
                                      int32_t start, int32_t increment, bool forceUpdate) {
  CheckMayChange("GeneratorEdit");
  CheckName("GeneratorEdit", name);
  const TRef<IStorage> system = fServer->GetSystemStorage();
  TRef<IData> rows = IDataArrayHelper::First(fSession->AcquireTransaction()
                                                 ->Query({system}, kTable, "", true)
                                                 ->Where("ID", coEqual, Variant(id), TConditionValue::Flags{})
                                                 ->Select(std::vector<std::string>{"*"}));
  if (!rows || rows->GetRecordsCount() == 0)
    Error("GeneratorEdit", "Cannot change generator " + name + ". It does not exist.");
  // The sequence still bears the stored name, so the drop and the draw below need it. The names
  // are compared exactly, so a change of case counts as a rename.
  const std::string storedName = VarToStr(rows->GetValueByName(0, "NAME"));
  const bool renamed = storedName != name;
  // A new start (or force) restarts the counter; a new increment alone restarts it only under the
  // same name, since a rename carries the counter over.
  const bool restart = forceUpdate || V2Int(rows->GetValueByName(0, "STARTWITH"), 0) != start;
  // Read only when the name stays. With a row of start 1 and increment 1, a call with 1 and 5
  // leaves restart false but sets this, and the sequence begins again at 1 in steps of 5.
  const bool alter = restart || V2Int(rows->GetValueByName(0, "INCREMENTBY"), 0) != increment;
  int64_t carried = 0;
  if (renamed && !restart) {
    // The stored name comes from the table and not from the caller, so it is checked in its own
    // right.
    CheckName("GeneratorEdit", storedName);
    // The value the old sequence would give next, drawn before the change so that no connection
    // waits for the change's transaction; the new sequence starts with it.
    carried = VarToInt64(GeneratorNextValue(storedName));
    // The carried value becomes a 32-bit start: 2147483647 still fits, 2147483648 is refused.
    // Nothing puts the drawn value back, so an edit that fails from here on leaves a gap in the
    // numbers.
    if (carried > INT32_MAX || carried < INT32_MIN)
      Error("GeneratorEdit", "Cannot rename generator " + storedName + ": its counter " + std::to_string(carried) +
                                 " does not fit a start value.");
  }

  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  Bracket(transaction, [&] {
    TRef<IDataDriverTransaction> sequences = JoinedDriverTransaction(transaction, system);
    if (renamed) {
      // The check before the draw is skipped when the counter restarts; this one covers that path
      // before the old name reaches the drop.
      CheckName("GeneratorEdit", storedName);
      sequences->SequenceDrop(storedName);
      sequences->SequenceAdd(name);
      // Without a restart the new sequence starts at the drawn value: if the draw gave 42, the
      // first value under the new name is 42.
      if (restart)
        sequences->SequenceAlter(name, StartOf(start), increment);
      else
        sequences->SequenceAlter(name, static_cast<int32_t>(carried), increment > 1 ? increment : 1);
    } else if (alter) {
      sequences->SequenceAlter(name, StartOf(start), increment);
    }
    // The row is written even when the sequence was left alone, since the code may be all that
    // changed.
    transaction->Query({system}, kTable, "", true)
        ->Where("ID", coEqual, Variant(id), TConditionValue::Flags{})
        ->Update(std::vector<TParameterRec>{{"NAME", Variant(name)},
                                            {"STARTWITH", Variant(start)},
                                            {"INCREMENTBY", Variant(increment)},
                                            {"CODE", Variant(code)}});
  });
}

// The row is found by id and the sequence by name, so the caller must pass the two of the same
// generator.
void TGeneratorService::GeneratorDelete(const std::string& id, const std::string& name) {
  CheckMayChange("GeneratorDelete");
  CheckName("GeneratorDelete", name);
  const TRef<IStorage> system = fServer->GetSystemStorage();
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  Bracket(transaction, [&] {
    transaction->Query({system}, kTable, "", true)->Where("ID", coEqual, Variant(id), TConditionValue::Flags{})->Delete();
    JoinedDriverTransaction(transaction, system)->SequenceDrop(name);
  });
}

// Draws from the data storage directly and not through a transaction of the session, so a later
// rollback there does not concern the value. GeneratorEdit uses it too, to carry a counter over.
Variant TGeneratorService::GeneratorNextValue(const std::string& name) {
  CheckMayUse("GeneratorNextValue");
  CheckName("GeneratorNextValue", name);
  // Supports gives null when the storage has no data storage of the server's kind, and that is
  // reported before the pointer is used.
  TRef<IServerDataStorage> data = Supports<IServerDataStorage>(fServer->GetSystemStorage()->GetDataStorage());
  if (!data) Error("GeneratorNextValue", "The system storage has no data storage on this node.");
  return data->NextSequenceValue(name);
}

}  // namespace kestrova
