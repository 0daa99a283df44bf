// Session.Socket.Transactions.test.cpp - the client transactions against the test server: nested
// starts and ends and what reaches the node, the rollback-only mark, unbalanced ends, failed
// starts and ends, the session's list, the remote queries and schemas with their requests and
// checks, a transaction lost by a reconnect (a dropped connection, a restarted node), the
// logout's rollbacks, and a transaction whose session is gone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.Query.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "FakeStorage.h"
#include "SessionTest.h"
#include "TestErrorOf.h"

namespace kestrova {
namespace {

using test::ErrorOf;
using test::TCannedAnswer;
using test::TReceivedRequest;
using test::TTestSessionServer;

// The type letter decides what may be done with the storage: 'W' is a working one, 'A' an archive,
// 'B' a backup. All storages made here share one ID, so only the name tells them apart. The
// temporary lives to the end of the expression, by which time the returned reference holds the
// object.
TRef<IStorage> Storage(const char* name, TStorageType type = 'W') {
  return TRef<IStorage>(MakeRef<TFakeStorage>(std::string(32, '2'), name, type).get());
}

// The reply to a start. The client takes its transaction's identifier from here, so a test that
// queues this knows the number to expect in later requests.
TCannedAnswer Started(int64_t id) {
  TCannedAnswer answer;
  answer.Results = {{"transactionId", Variant(id)}};
  return answer;
}

// The reply of a node that refuses a start or an end. The text is packed into serialized error
// data; the client raises an error whose message is that text alone.
TCannedAnswer Failed(const std::string& text) {
  TCannedAnswer answer;
  answer.Error = EServerError("TServerSession", "Transaction", 0, esError, text).Data()->Text();
  return answer;
}

// Most tests begin with a transaction whose number they choose, which the helper below provides.
class SessionTransactionTest : public SessionOnTestServerTest {
protected:
  // A transaction started by an answer of the given identifier.
  TRef<ITransaction> StartedTransaction(int64_t id) {
    // The answer has to be queued before Start, because it serves the next start request. That
    // request stays in the server's record, so tests that check what follows clear or take the
    // record first.
    TRef<ITransaction> transaction = fSession->AcquireTransaction();
    Server().Answer(TRequests::TransactionStart, Started(id));
    transaction->Start();
    return transaction;
  }
};

// Runs one transaction object twice. In the first run the level goes 1, 2, 1, 0, and only the
// steps from 0 to 1 and from 1 to 0 send a request.
TEST_F(SessionTransactionTest, OnlyTheOutermostStartAndCommitReachTheNode) {
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  TRef<ITransactions> list = fSession->Transactions();
  // The name is the identifier as text, which is 0 until the first start has been answered.
  EXPECT_EQ(transaction->Name(), "0");
  Server().Answer(TRequests::TransactionStart, Started(42));
  // The state after each of the four steps is collected and compared once, so a failure shows the
  // whole course.
  std::vector<bool> inTransaction;
  transaction->Start();
  inTransaction.push_back(transaction->InTransaction());
  EXPECT_EQ(transaction->Name(), "42");
  EXPECT_EQ(list->GetByID(42).get(), transaction.get());
  transaction->Start();
  inTransaction.push_back(transaction->InTransaction());
  transaction->Commit();
  inTransaction.push_back(transaction->InTransaction());
  // The inner Commit only lowers the level, so the transaction stays in the list until the outer
  // one.
  EXPECT_EQ(list->Count(), 1);
  transaction->Commit();
  inTransaction.push_back(transaction->InTransaction());
  EXPECT_EQ(inTransaction, (std::vector<bool>{true, true, true, false}));
  // The object keeps its identifier after the end although the list no longer finds it; the next
  // start sends it.
  EXPECT_EQ(transaction->ID(), 42);
  EXPECT_FALSE(list->GetByID(42));
  EXPECT_EQ(list->Count(), 0);
  const std::vector<TReceivedRequest> first = Server().Received();
  // A trail gives each request as code@transaction: 2001 is the start, sent outside any
  // transaction, and 2002 the commit, sent in 42.
  EXPECT_EQ(Trail(first), "2001@0 2002@42");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].Names, std::vector<std::string>{"transactionId"});
  EXPECT_EQ(VarToInt64(first[0].Value("transactionId")), 0);
  // A commit has no named values; the node knows which transaction is meant from the identifier
  // that comes with the request.
  EXPECT_TRUE(first[1].Names.empty());
  Server().ClearReceived();
  // The same object again: the previous identifier in both places, the answer's replaces it.
  Server().Answer(TRequests::TransactionStart, Started(43));
  transaction->Start();
  const std::vector<TReceivedRequest> second = Server().Received(TRequests::TransactionStart);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].TransactionID, 42);
  EXPECT_EQ(VarToInt64(second[0].Value("transactionId")), 42);
  EXPECT_EQ(transaction->ID(), 43);
  transaction->Rollback();
  EXPECT_EQ(Taken(), "2001@42 2003@43");
  // Asks the server for its own record, so a transaction that the client had merely forgotten
  // would still be found.
  EXPECT_TRUE(Server().OpenTransactions().empty());
}

// The transaction is run once beforehand so that there is an identifier to keep: a failed start
// that reset it would give 0, not 42.
TEST_F(SessionTransactionTest, AFailedStartLeavesLevelIdentifierAndListAsTheyWere) {
  TRef<ITransaction> transaction = StartedTransaction(42);
  transaction->Commit();
  struct TCase {
    const char* what;
    TCannedAnswer answer;
    std::string error;
  };
  // In the second case the node accepts the start but names no transaction. The client could not
  // address anything in it, so this counts as a failed start too.
  const std::vector<TCase> cases = {
      {"a refused start", Failed("No more transactions"), "No more transactions"},
      {"an answer without the identifier", TCannedAnswer{}, "Mandatory parameter transactionId is missing"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    Server().Answer(TRequests::TransactionStart, c.answer);
    EXPECT_EQ(ErrorOf([&] { transaction->Start(); }), c.error);
    EXPECT_FALSE(transaction->InTransaction());
    EXPECT_EQ(transaction->ID(), 42);
    EXPECT_EQ(fSession->Transactions()->Count(), 0);
  }
  // Still usable: the next start goes out as the first.
  Server().ClearReceived();
  // No answer is queued, so the server chooses the number and the expected trail has to take it
  // from ID(). The start itself still goes out under 42, unchanged by the two failures.
  transaction->Start();
  EXPECT_TRUE(transaction->InTransaction());
  transaction->Commit();
  EXPECT_EQ(Taken(), "2001@42 2002@" + std::to_string(transaction->ID()));
}

// Each row starts a transaction as 42 and runs its steps, of which only the last may raise. The
// same object then has to work again from the beginning.
TEST_F(SessionTransactionTest, NestedEndsFollowTheRollbackOnlyRuleAndUnbalancedOnesRaise) {
  struct TCase {
    const char* steps;        // S start, C commit, R rollback
    std::string trail;        // what reaches the node after the start
    std::string error;        // the error of the last step ("" none)
  };
  // In "S S R C" the inner Rollback sends nothing and sets the mark; the outer Commit then sends
  // 2003 in place of 2002 and raises, so the caller learns that its work was not kept. In "S S R
  // R" the outer end asked for a rollback anyway, so nothing is raised. In "S S C R" the inner
  // Commit does not bind the outer Rollback.
  const std::vector<TCase> cases = {
      {"S S C C", "2002@42", ""},
      {"S S R C", "2003@42", "Transaction 42 was rolled back: an inner Rollback marked it rollback-only"},
      {"S S R R", "2003@42", ""},
      {"S S C R", "2003@42", ""},
      {"S S S R C C", "2003@42", "Transaction 42 was rolled back: an inner Rollback marked it rollback-only"},
      {"S C C", "2002@42", "Transaction 42 is not started"},
      {"S R R", "2003@42", "Transaction 42 is not started"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.steps);
    TRef<ITransaction> transaction = StartedTransaction(42);
    // The first S of each row was done by the helper. Taking its request here leaves only what the
    // remaining steps send.
    EXPECT_EQ(Taken(), "2001@0");
    const std::string steps = c.steps;
    std::string error = "no error";
    // The letters stand at even positions, so 2 is the second step. For "S C C", five characters
    // long, i takes the values 2 and 4, and 4 + 1 >= 5 marks the last step.
    for (size_t i = 2; i < steps.size(); i += 2) {
      const bool last = i + 1 >= steps.size();
      auto step = [&] {
        if (steps[i] == 'S') transaction->Start();
        if (steps[i] == 'C') transaction->Commit();
        if (steps[i] == 'R') transaction->Rollback();
      };
      if (last) {
        error = ErrorOf(step);
      } else {
        // An error in an earlier step is not caught here and fails the test.
        step();
      }
    }
    EXPECT_EQ(error, c.error.empty() ? "no error" : c.error);
    EXPECT_EQ(Taken(), c.trail);
    // This holds after one end too many as well. If the extra end took the level to -1, the next
    // Start would only reach 0 and send nothing.
    EXPECT_FALSE(transaction->InTransaction());
    EXPECT_EQ(fSession->Transactions()->Count(), 0);
    // The mark goes with the end: the next run commits.
    Server().Answer(TRequests::TransactionStart, Started(43));
    transaction->Start();
    transaction->Commit();
    EXPECT_EQ(Taken(), "2001@42 2002@43");
  }
  // A new transaction ends nothing.
  TRef<ITransaction> idle = fSession->AcquireTransaction();
  // With no start behind it, an end raises at the client; the empty trail below shows that the
  // node is not asked.
  EXPECT_EQ(ErrorOf([&] { idle->Commit(); }), "Transaction 0 is not started");
  EXPECT_EQ(ErrorOf([&] { idle->Rollback(); }), "Transaction 0 is not started");
  EXPECT_EQ(Taken(), "");
}

// A refused end still ends the transaction for the client: the level returns to zero and the list
// drops it, while the node's error goes to the caller. A second attempt to commit would therefore
// be an unbalanced end.
TEST_F(SessionTransactionTest, AFailedFinalEndLeavesTheTransactionIdleAndUnlisted) {
  for (const int32_t code : {TRequests::TransactionCommit, TRequests::TransactionRollback}) {
    SCOPED_TRACE(code);
    TRef<ITransaction> transaction = StartedTransaction(42);
    Server().Answer(code, Failed("Deadlock found"));
    EXPECT_EQ(ErrorOf([&] {
                if (code == TRequests::TransactionCommit) transaction->Commit();
                else transaction->Rollback();
              }),
              "Deadlock found");
    EXPECT_FALSE(transaction->InTransaction());
    EXPECT_FALSE(fSession->Transactions()->GetByID(42));
    EXPECT_EQ(fSession->Transactions()->Count(), 0);
  }
}

// The identifiers come from the server here, so the lookups use ID() and not fixed numbers.
TEST_F(SessionTransactionTest, TheListHoldsEachStartedTransactionOnceUntilItsEnd) {
  TRef<ITransaction> a = fSession->AcquireTransaction(), b = fSession->AcquireTransaction();
  a->Start();
  b->Start();
  // A nested start adds no second entry and does not move the first, so the transaction started
  // first stays at index 0.
  a->Start();
  TRef<ITransactions> list = fSession->Transactions();
  ASSERT_EQ(list->Count(), 2);
  EXPECT_EQ(list->Get(0).get(), a.get());
  EXPECT_EQ(list->Get(1).get(), b.get());
  EXPECT_EQ(list->GetByID(b->ID()).get(), b.get());
  // An unknown identifier gives a null reference; it does not raise.
  EXPECT_FALSE(list->GetByID(12345));
  a->Commit();
  EXPECT_EQ(list->Count(), 2);
  a->Commit();
  EXPECT_EQ(list->Count(), 1);
  EXPECT_FALSE(list->GetByID(a->ID()));
  b->Rollback();
  EXPECT_EQ(list->Count(), 0);
  EXPECT_TRUE(Server().OpenTransactions().empty());
}

// Covers both ways to pass parameters, a vector of records and a parameter list, and also none,
// for a statement and for a procedure.
TEST_F(SessionTransactionTest, TheSQLOfATransactionGoesInItWithItsParameters) {
  TRef<ITransaction> transaction = StartedTransaction(42);
  Server().ClearReceived();
  const std::vector<TRef<IStorage>> storages = {Storage("Main")};
  transaction->ExecuteSQL(storages, "select 1", std::vector<TParameterRec>{{"A", Variant(1)}, {"B", Variant("b")}});
  transaction->ExecuteProcedure(storages, "P", std::vector<TParameterRec>{{"X", Variant(true)}});
  TRef<TParameters> list = MakeRef<TParameters>();
  list->Add("Y", Variant(int64_t(5)));
  transaction->ExecuteSQL(storages, "select 2", TRef<IParameters>(list.get()));
  transaction->ExecuteProcedure(storages, "Q", nullptr);
  const std::vector<TReceivedRequest> requests = Server().Received();
  // 136 is a statement and 137 a procedure; both go out in transaction 42.
  EXPECT_EQ(Trail(requests), "136@42 137@42 136@42 137@42");
  ASSERT_EQ(requests.size(), 4u);
  // One entry for each call above, in the order sent. The parameters are read back into a list and
  // written as name=value, so the check does not depend on their text format; the boolean reads
  // back as True.
  const std::vector<std::string> sent = {R"(A=1 B=b)", R"(X=True)", R"(Y=5)", ""};
  for (size_t i = 0; i < requests.size(); ++i) {
    std::string pairs;
    // The last call passes no parameters, so there may be nothing to parse; its pairs stay empty
    // and match the empty entry.
    if (VarHasValue(requests[i].Value("params"))) {
      TRef<TParameters> p = MakeRef<TParameters>();
      p->FromString(VarToStr(requests[i].Value("params")));
      for (int32_t k = 0; k < p->Count(); ++k)
        pairs += (k ? " " : "") + p->Get(k)->IParameter_GetName() + "=" + VarToStr(p->Value(k));
    }
    EXPECT_EQ(pairs, sent[i]) << i;
  }
}

// ---- remote queries ------------------------------------------------------------------------

TEST_F(SessionTransactionTest, EachExecutorSendsTheQueryInTheTransaction) {
  TRef<ITransaction> transaction = StartedTransaction(42);
  const std::vector<TRef<IStorage>> storages = {Storage("Main"), Storage("Second")};
  // Gives every row a query of its own, so none sees what an earlier executor did to it. The
  // condition makes the comparison after the round trip cover more than a table name.
  auto query = [&] {
    TRef<IQuery> q = transaction->Query(storages, "ORDERS", "o", true);
    q->Where("o.STATE", coEqual, Variant("open"), {});
    return q;
  };
  struct TCase {
    const char* what;
    std::function<void(IQuery&)> call;
    int32_t code;
    std::vector<std::string> names;
    const char* queryUnder;  // the parameter that carries the query
  };
  // ReadData and ReadDataMany share a code and a set of names and differ only in the value of
  // selectMany. The three changes do not send that name, so its check below is limited to the
  // select and exists codes.
  const std::vector<TCase> cases = {
      {"ReadData", [](IQuery& q) { q.ReadData(); }, TRequests::RecordQuerySelect, {"select", "storage", "selectMany"},
       "select"},
      {"ReadDataMany", [](IQuery& q) { q.ReadDataMany(); }, TRequests::RecordQuerySelect,
       {"select", "storage", "selectMany"}, "select"},
      {"Exists", [](IQuery& q) { q.Exists(); }, TRequests::RecordQueryExists, {"select", "storage", "selectMany"},
       "select"},
      {"UpdateData", [](IQuery& q) { q.UpdateData(); }, TRequests::RecordQueryUpdate, {"update", "storage"}, "update"},
      {"InsertData", [](IQuery& q) { q.InsertData(); }, TRequests::RecordQueryInsert, {"insert", "storage"}, "insert"},
      {"DeleteData", [](IQuery& q) { q.DeleteData(); }, TRequests::RecordQueryDelete, {"delete", "storage"}, "delete"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TRef<IQuery> q = query();
    // Cleared after the query is built, so that the single request counted below is the executor's
    // own.
    Server().ClearReceived();
    c.call(*q);
    const std::vector<TReceivedRequest> requests = Server().Received();
    ASSERT_EQ(requests.size(), 1u);
    const TReceivedRequest& r = requests[0];
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(r.TransactionID, 42);
    EXPECT_EQ(r.Names, c.names);
    // Whether as text or as a nested object, the node reads back the same query.
    TRef<TQuery> read = MakeRef<TQuery>();
    // The sent value is parsed into a new query, and both are then turned into text the same way,
    // so a condition lost on the way would show as a difference.
    read->FromString(VarToStr(r.Value(c.queryUnder)), {});
    EXPECT_EQ(read->ToString(), q->ToString());
    const std::vector<std::string> storageNames = TVarUtils::VariantToStringArray(r.Value("storage"));
    EXPECT_EQ(storageNames, (std::vector<std::string>{"Main", "Second"}));
    if (r.Code == TRequests::RecordQuerySelect || r.Code == TRequests::RecordQueryExists) {
      EXPECT_EQ(VarToBool(r.Value("selectMany")), std::string(c.what) == "ReadDataMany");
    }
  }
  // The statements the node would run.
  TCannedAnswer sqls;
  // The select is a single text and the other three are arrays. The deletes are sent as an empty
  // array, which is a valid value meaning that there are none.
  sqls.Results = {{"sqls_select", Variant("select * from ORDERS")},
                  {"sqls_inserts", TVarUtils::StringArrayToVariantArray({"insert 1", "insert 2"})},
                  {"sqls_updates", TVarUtils::StringArrayToVariantArray({"update 1"})},
                  {"sqls_deletes", TVarUtils::StringArrayToVariantArray({})}};
  Server().Answer(TRequests::RecordQuerySqls, sqls);
  TRef<IQuery> q = query();
  Server().ClearReceived();
  const TSQLs read = q->ReadSQLs();
  EXPECT_EQ(read.SelectSQL(), "select * from ORDERS");
  EXPECT_EQ(read.InsertSQLs(), (std::vector<std::string>{"insert 1", "insert 2"}));
  EXPECT_EQ(read.UpdateSQLs(), std::vector<std::string>{"update 1"});
  EXPECT_TRUE(read.DeleteSQLs().empty());
  const std::vector<TReceivedRequest> requests = Server().Received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Names, (std::vector<std::string>{"sqls", "storage", "shortSqls"}));
  EXPECT_EQ(VarToStr(requests[0].Value("sqls")), q->ToString());
  // ReadSQLs was called without arguments, so true is what it sends by default.
  EXPECT_TRUE(VarToBool(requests[0].Value("shortSqls")));
  EXPECT_EQ(requests[0].TransactionID, 42);
  // Removes the last pair, sqls_deletes. An empty array was accepted above, while an absent one
  // raises.
  sqls.Results.pop_back();
  Server().Answer(TRequests::RecordQuerySqls, sqls);
  EXPECT_EQ(ErrorOf([&] { query()->ReadSQLs(); }), "Mandatory parameter sqls_deletes is missing");
  transaction->Commit();
}

// A query result travels as an attachment, one for each result set, and not among the named
// results.
TEST_F(SessionTransactionTest, TheReadsTakeTheAttachmentsAndExistsDefaultsToFalse) {
  TRef<ITransaction> transaction = StartedTransaction(42);
  const std::vector<TRef<IStorage>> storages = {Storage("Main")};
  struct TCase {
    const char* what;
    std::vector<std::string> attachments;
    int32_t records;
  };
  // An empty attachment and a missing one both give a set with no records, never a null reference,
  // so a caller can ask for the count at once.
  for (const TCase& c : std::vector<TCase>{{"two rows", {ResultSetBytes(2)}, 2},
                                           {"an empty attachment", {""}, 0},
                                           {"no attachment", {}, 0}}) {
    SCOPED_TRACE(c.what);
    TCannedAnswer answer;
    answer.Attachments = c.attachments;
    Server().Answer(TRequests::RecordQuerySelect, answer);
    TRef<IData> set = transaction->Query(storages, "ORDERS", "", true)->ReadData();
    ASSERT_TRUE(set);
    EXPECT_EQ(set->GetRecordsCount(), c.records);
  }
  TCannedAnswer three;
  // The empty attachment in the middle keeps its place: the sets have 1, 0 and 3 records, and the
  // third does not move up.
  three.Attachments = {ResultSetBytes(1), "", ResultSetBytes(3)};
  Server().Answer(TRequests::RecordQuerySelect, three);
  const std::vector<TRef<IData>> sets = transaction->Query(storages, "ORDERS", "", true)->ReadDataMany();
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0]->GetRecordsCount(), 1);
  EXPECT_EQ(sets[1]->GetRecordsCount(), 0);
  EXPECT_EQ(sets[2]->GetRecordsCount(), 3);
  // The last pair is a reply without "exists". It reads as false, unlike the mandatory values of
  // other requests, whose absence raises.
  for (const auto& [result, expected] : std::vector<std::pair<std::vector<std::pair<std::string, Variant>>, bool>>{
           {{{"exists", Variant(true)}}, true}, {{{"exists", Variant(false)}}, false}, {{}, false}}) {
    TCannedAnswer answer;
    answer.Results = result;
    Server().Answer(TRequests::RecordQueryExists, answer);
    EXPECT_EQ(transaction->Query(storages, "ORDERS", "", true)->Exists(), expected);
  }
  transaction->Commit();
}

// Two checks stand between a change and the node: the right on the data class, if the query has
// one, and the type of every storage. A refusal by either must leave the server without a request.
TEST_F(SessionTransactionTest, AChangeIsCheckedForTheRightAndTheWorkingStoragesBeforeItIsSent) {
  TRef<ITransaction> transaction = StartedTransaction(42);
  TRef<TFakeDataClass> orders = MakeRef<TFakeDataClass>("ORDERS");
  orders->AddField("STATE");
  // Of the three operations, insert and delete pass with these rights and the update is the one
  // refused.
  orders->Granted = TRights("c,d");  // no "w"
  const TRef<IStorage> main = Storage("Main"), archive = Storage("Arch1", 'A'), backup = Storage("Safe", 'B');
  struct TCase {
    const char* what;
    bool onClass;
    std::vector<TRef<IStorage>> storages;
    char operation;  // U, I, D
    std::string error;
  };
  // The row with an update refused by the class in an archive breaks both rules and gets the error
  // about the right, so that check comes first. An insert into the same archive passes the right
  // and stops at the storage. With {main, archive}, one storage that is not a working one is
  // enough, and the error names it.
  const std::vector<TCase> cases = {
      {"an update in an archive", false, {main, archive}, 'U',
       "'Arch1' is Archive storage. 'Update' operation can be performed only on working storage."},
      {"an insert in a backup", false, {backup}, 'I',
       "'Safe' is Backup storage. 'Insert' operation can be performed only on working storage."},
      {"a delete in an archive", false, {archive}, 'D',
       "'Arch1' is Archive storage. 'Delete' operation can be performed only on working storage."},
      {"an update refused by the class, in an archive", true, {archive}, 'U', "Right \"w\" on ORDERS is refused"},
      {"an insert the class allows, in an archive", true, {archive}, 'I',
       "'Arch1' is Archive storage. 'Insert' operation can be performed only on working storage."},
      {"an update in working storages", false, {main, Storage("Second")}, 'U', ""},
      {"a delete the class allows", true, {main}, 'D', ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A query made from a bare table name has no class object whose rights could be asked, so only
    // the storages can stop it.
    TRef<IQuery> q = c.onClass ? transaction->Query(c.storages, TRef<IDataClass>(orders.get()), "", true)
                               : transaction->Query(c.storages, "ORDERS", "", true);
    Server().ClearReceived();
    const std::string error = ErrorOf([&] {
      if (c.operation == 'U') q->UpdateData();
      if (c.operation == 'I') q->InsertData();
      if (c.operation == 'D') q->DeleteData();
    });
    EXPECT_EQ(error, c.error.empty() ? "no error" : c.error);
    // Each accepted change sends exactly one request and each refused one none.
    EXPECT_EQ(Server().Received().size(), c.error.empty() ? 1u : 0u);
  }
  transaction->Commit();
}

// ---- remote schemas ------------------------------------------------------------------------

TEST_F(SessionTransactionTest, ASchemaIsReadWrittenAndAskedForItsDDLAtTheNode) {
  TRef<ITransaction> transaction = StartedTransaction(42);
  TRef<TFakeDataClass> orders = MakeRef<TFakeDataClass>("ORDERS");
  // This local schema supplies text in the form that SaveToString produces, so the schema filled
  // by Read can be compared with it for equality.
  TRef<TSchema> local = MakeRef<TSchema>(TRef<IDataClass>(orders.get()));
  local->AddTable("ORDERS");
  local->AddCreateTable("ORDERS_VER");
  const std::string text = local->SaveToString();
  TRef<ISchema> schema = transaction->Schema(Storage("Main"), TRef<IDataClass>(orders.get()));
  Server().ClearReceived();

  TCannedAnswer read;
  read.Results = {{"SCHDATA", Variant(text)}};
  Server().Answer(TRequests::DataclassSchemaRead, read);
  // Read has to come before Write and DDL, as both send the content that the schema holds at that
  // moment.
  schema->Read();
  EXPECT_EQ(schema->SaveToString(), text);
  schema->Write();
  TCannedAnswer ddl;
  ddl.Results = {{"SCHDATA", Variant("CREATE TABLE ORDERS_VER (ID CHAR(32))")}};
  Server().Answer(TRequests::DataclassSchemaDdl, ddl);
  EXPECT_EQ(schema->DDL(), "CREATE TABLE ORDERS_VER (ID CHAR(32))");
  // The queued answer served the first call. This reply has no SCHDATA, and DDL then returns an
  // empty text where other calls would raise.
  EXPECT_EQ(schema->DDL(), "");

  const std::vector<TReceivedRequest> requests = Server().Received();
  // 360 is the read, 361 the write and 362 the request for the DDL, which was sent twice.
  EXPECT_EQ(Trail(requests), "360@42 361@42 362@42 362@42");
  ASSERT_EQ(requests.size(), 4u);
  // A read names only the storage and the class. SCHDATA comes along when there is content to
  // send, and in the reply to a DDL request it holds statements and not a schema.
  EXPECT_EQ(requests[0].Names, (std::vector<std::string>{"SCHSTORAGE", "SCHCLS"}));
  for (const TReceivedRequest& r : requests) {
    EXPECT_EQ(VarToStr(r.Value("SCHSTORAGE")), "Main");
    EXPECT_EQ(VarToStr(r.Value("SCHCLS")), "ORDERS");
  }
  EXPECT_EQ(requests[1].Names, (std::vector<std::string>{"SCHSTORAGE", "SCHCLS", "SCHDATA"}));
  EXPECT_EQ(VarToStr(requests[1].Value("SCHDATA")), text);
  EXPECT_EQ(VarToStr(requests[2].Value("SCHDATA")), text);
  transaction->Commit();
}

// ---- across a reconnect --------------------------------------------------------------------

TEST_F(SessionTransactionTest, ATransactionOpenAcrossAReconnectIsLostAndNeverResumed) {
  // The kinds differ in what finds the break: a request inside the transaction, a request outside
  // it, or the final Commit.
  enum class TBreak { DropOnARequestInIt, Restart, CutThenARequestOutsideIt, DropOnItsCommit };
  struct TCase {
    const char* what;
    TBreak how;
    bool sessionKept;  // the node kept the session: the relogin rolls the transaction back
    bool commit;       // the end: a Commit raises, a Rollback ends it quietly
  };
  const std::vector<TCase> cases = {
      {"a dropped connection, then a Commit", TBreak::DropOnARequestInIt, true, true},
      {"a dropped connection, then a Rollback", TBreak::DropOnARequestInIt, true, false},
      {"a restarted node, then a Commit", TBreak::Restart, false, true},
      {"a restarted node, then a Rollback", TBreak::Restart, false, false},
      {"a cut found by a request outside it", TBreak::CutThenARequestOutsideIt, true, true},
      {"a connection dropped on the final Commit", TBreak::DropOnItsCommit, true, true},
  };
  const std::vector<TRef<IStorage>> storages = {Storage("Main")};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TRef<ITransaction> transaction = StartedTransaction(42);
    // The message contains the server's address, which is known only at run time, so the expected
    // text is put together here.
    const std::string lost = "Transaction 42 was lost when the connection to " + fTarget->Address() +
                             " was re-established; it has been rolled back";
    auto inIt = [&] { transaction->ExecuteSQL(storages, "update T set A = 1", nullptr); };
    Server().ClearReceived();
    TCannedAnswer drop;
    drop.Drop = true;
    // After each break the trail shows how the client recovers: 201 is the new login, and 2003@42
    // rolls back what the node may still hold from before.
    switch (c.how) {
      case TBreak::DropOnARequestInIt:
        // The statement reaches the node once and is not repeated after the login. In a new
        // transaction it would run without the work that came before it.
        Server().Answer(TRequests::RecordQueryRunsql, drop);
        EXPECT_EQ(ErrorOf(inIt), lost);
        EXPECT_EQ(Taken(), "136@42 201@0 2003@42");
        break;
      case TBreak::Restart:
        // A restarted node has no memory of the old session, so the login is not followed by a
        // rollback.
        fTarget->Restart();
        EXPECT_EQ(ErrorOf(inIt), lost);
        EXPECT_EQ(Taken(), "201@0");
        break;
      case TBreak::CutThenARequestOutsideIt:
        fTarget->CutConnections();
        // This request does not belong to the transaction, so it succeeds after the new login and
        // its caller notices nothing. The loss shows only at the next use of the transaction.
        EXPECT_NO_THROW(fSession->CheckForOpenedSessions());
        EXPECT_EQ(Taken(), "201@0 2003@42 219@0");
        break;
      case TBreak::DropOnItsCommit:
        // The Commit went out and its reply never came. The client does not report success: it
        // logs in, sends a rollback and raises.
        Server().Answer(TRequests::TransactionCommit, drop);
        EXPECT_EQ(ErrorOf([&] { transaction->Commit(); }), lost);
        EXPECT_EQ(Taken(), "2002@42 201@0 2003@42");
        break;
    }
    // The node holds nothing of it any more.
    EXPECT_TRUE(Server().OpenTransactions().empty());
    EXPECT_FALSE(fSession->Transactions()->GetByID(42));
    EXPECT_EQ(fSession->Transactions()->Count(), 0);
    // A dropped final Commit has already brought the level to zero, so in that case there is no
    // open transaction left to try.
    if (c.how != TBreak::DropOnItsCommit) {
      // Nothing more of it is sent.
      EXPECT_EQ(ErrorOf(inIt), lost);
      EXPECT_EQ(ErrorOf([&] { transaction->Query(storages, "T", "", true)->ReadData(); }), lost);
      // The list has dropped it, but its holder still has a start to balance, so it counts as open
      // until that end comes. A Commit raises because the work is lost; a Rollback gets what it
      // asked for.
      EXPECT_TRUE(transaction->InTransaction());
      EXPECT_EQ(ErrorOf([&] {
                  if (c.commit) transaction->Commit();
                  else transaction->Rollback();
                }),
                c.commit ? lost : "no error");
      // Neither the two refused requests nor the end reached the node, not even the Rollback.
      EXPECT_EQ(Taken(), "");
    }
    EXPECT_FALSE(transaction->InTransaction());
    EXPECT_EQ(transaction->ID(), 42);
    // Requests outside it go on; its next start asks for a new transaction.
    EXPECT_NO_THROW(fSession->CheckForOpenedSessions());
    // ID() still gives 42, yet the start goes out as 2001@0. After an ordinary end the old number
    // is sent along; after a loss it is not.
    Server().Answer(TRequests::TransactionStart, Started(7));
    transaction->Start();
    transaction->Commit();
    EXPECT_EQ(Taken(), "219@0 2001@0 2002@7");
  }
}

// Logs out with two transactions open, then logs in again and reuses one of the objects.
TEST_F(SessionTransactionTest, TheLogoutRollsBackEveryOpenTransactionFirst) {
  TRef<ITransaction> a = StartedTransaction(42), b = StartedTransaction(43);
  // The second transaction is two levels deep, and the logout still ends it with a single
  // rollback.
  b->Start();
  Server().ClearReceived();
  fSession->GranteeLogOut();
  // The rollbacks go in the order of the starts and before 202, the logout, while the session they
  // belong to still exists.
  EXPECT_EQ(Taken(), "2003@42 2003@43 202@0");
  for (const TRef<ITransaction>& t : {a, b}) EXPECT_FALSE(t->InTransaction());
  EXPECT_EQ(fSession->Transactions()->Count(), 0);
  EXPECT_TRUE(Server().OpenTransactions().empty());
  // Another session's transaction may carry that number by now.
  Login(*fSession);
  Server().ClearReceived();
  // The start must carry 0 in both places, just as that of a new object does.
  a->Start();
  const std::vector<TReceivedRequest> starts = Server().Received();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].TransactionID, 0);
  EXPECT_EQ(VarToInt64(starts[0].Value("transactionId")), 0);
  a->Rollback();
}

// A transaction does not keep its session alive. One idle and one started transaction outlive it
// here, and each call must raise an error with the transaction's number instead of using the lost
// session.
TEST_F(SessionTransactionTest, ATransactionWhoseSessionIsGoneSaysSo) {
  TRef<ITransaction> idle = fSession->AcquireTransaction();
  TRef<ITransaction> started = StartedTransaction(42);
  fSession = nullptr;
  struct TCase {
    const char* what;
    std::function<void()> call;
    std::string error;
  };
  // Null and empty arguments are enough for these calls, since the missing session is reported
  // before they matter.
  const std::vector<TCase> cases = {
      {"Start", [&] { idle->Start(); }, "The session of transaction 0 is gone"},
      {"Query", [&] { idle->Query(); }, "The session of transaction 0 is gone"},
      {"Schema", [&] { idle->Schema(Storage("Main"), nullptr); }, "The session of transaction 0 is gone"},
      {"ExecuteSQL", [&] { idle->ExecuteSQL({}, "select 1", nullptr); }, "The session of transaction 0 is gone"},
      {"Commit", [&] { started->Commit(); }, "The session of transaction 42 is gone"},
      {"Rollback", [&] { started->Rollback(); }, "The session of transaction 42 is gone"},
  };
  for (const TCase& c : cases) EXPECT_EQ(ErrorOf(c.call), c.error) << c.what;
  EXPECT_EQ(started->ID(), 42);
  // An end that fails for want of a session changes nothing: the transaction stays open with its
  // identifier. This differs from an end refused by the node, which leaves it idle.
  EXPECT_TRUE(started->InTransaction());
}

// The reverse of the test before: a query and a schema hold on to what they need, so they still
// work when the caller has dropped both the transaction and the session.
TEST_F(SessionTransactionTest, AQueryAndASchemaKeepTheirSessionAndTransaction) {
  TRef<IQuery> query;
  TRef<ISchema> schema;
  {
    // The local reference ends with this block, so from then on only the query and the schema can
    // keep the transaction.
    TRef<ITransaction> transaction = StartedTransaction(42);
    query = transaction->Query({Storage("Main")}, "ORDERS", "", true);
    schema = transaction->Schema(Storage("Main"), TRef<IDataClass>(MakeRef<TFakeDataClass>("ORDERS").get()));
  }
  fSession = nullptr;
  Server().ClearReceived();
  // No answers are queued, so both calls return their defaults, false and an empty text. That they
  // were really sent, and sent in 42, is shown by the trail, where 135 is the exists request.
  EXPECT_FALSE(query->Exists());
  EXPECT_EQ(schema->DDL(), "");
  EXPECT_EQ(Taken(), "135@42 362@42");
}

}  // namespace
}  // namespace kestrova
