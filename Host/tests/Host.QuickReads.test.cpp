// Host.QuickReads.test.cpp - reads by id answered on the I/O thread that read them, on a node of
// the test build (whose session hook shows the node's counts of such reads): a logged-in client's
// read by class outside a transaction, in the class's primary storage or one it names, is answered
// there, every other form on a worker; and a read
// that finds every instance of its storage held by transactions of other connections goes to a
// worker, is answered once one of those transactions ends, while the node goes on answering other
// connections.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Interfaces.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Variants.h"
#include "HostNode.h"
#include "HostRecords.h"
#include "HostTestHooks.h"
#include "Socket.ClientConnection.h"
#include "Socket.Request.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

constexpr const char* kClass = "QUICKNOTES";

struct TQuickCounts {
  int64_t Answered = 0;
  int64_t Refused = 0;
};

TQuickCounts Counts(TSocketClientConnection& client) {
  TRef<TParameters> results = MakeRef<TParameters>();
  client.PostRequest(TTestHookRequests::Session, nullptr, results.get(), nullptr, false, 0, true);
  return {VarToInt64(results->Value("quickReadsAnswered")), VarToInt64(results->Value("quickReadsRefused"))};
}

// A read by id (121) with its parameters and transaction; the result set's record count, or the
// node's error text.
struct TRead {
  int32_t Records = -1;
  std::string Error;
};

TRead Read(TSocketClientConnection& client, const std::vector<std::pair<std::string, Variant>>& params,
           int64_t transaction = 0) {
  TSocketRequest request(client.TCPSocket(), nullptr);
  TSocketResponse response(client.TCPSocket(), nullptr);
  request.SetRequestID(TRequests::RecordGet);
  request.SetTransactionID(transaction);
  for (const auto& [name, value] : params) request.AddParam(name, value);
  TRead read;
  try {
    client.PostRequest(&request, &response, true, false);
  } catch (const EBaseError& e) {
    read.Error = e.Message();
    return read;
  }
  TRef<TData> set = MakeRef<TData>();
  if (response.GetData()->Count() > 0)
    if (TStream* stream = response.GetData()->Get(0)->GetStream(); stream && stream->GetSize() > 0) {
      stream->SetPosition(0);
      set->LoadFromStream(stream, dsfBinary);
    }
  read.Records = set->GetRecordsCount();
  return read;
}

std::vector<std::pair<std::string, Variant>> ByClass(const std::string& id) {
  return {{"CLS", Variant(std::string(kClass))}, {"includeArchive", Variant(false)}, {"ID", Variant(id)}};
}

//! When the node last renewed its claim of its identifier (wall-clock milliseconds), read from the
//! system database's file; -1 when it cannot be read.
int64_t ClaimSeen(const std::string& file) {
  sqlite3* db = nullptr;
  int64_t seen = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "select max(SEEN) from KS$NODE", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      seen = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return seen;
}

int64_t WallMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t StartTransaction(TSocketClientConnection& client) {
  TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
  params->Add("transactionId", Variant(int64_t(0)));
  client.PostRequest(TRequests::TransactionStart, params.get(), results.get(), nullptr, false, 0, true);
  return VarToInt64(results->Value("transactionId"));
}

void EndTransaction(TSocketClientConnection& client, int32_t code, int64_t id) {
  client.PostRequest(code, nullptr, nullptr, nullptr, false, id, true);
}

// A record add (100) inside the transaction.
void AddIn(TSocketClientConnection& client, int64_t transaction, const std::string& id) {
  TSocketRequest request(client.TCPSocket(), nullptr);
  TSocketResponse response(client.TCPSocket(), nullptr);
  request.SetRequestID(TRequests::RecordAdd);
  request.SetTransactionID(transaction);
  request.AddParam("CLS", Variant(std::string(kClass)));
  request.AddParam("ID", Variant(id));
  TRef<TParameters> fields = MakeRef<TParameters>();
  fields->Add("TITLE", Variant(std::string("held")));
  request.AddParam("fields", Variant::FromInterface(fields.get()));
  client.PostRequest(&request, &response, true, false);
}

class HostQuickReads : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    THostNode::RegisterClientTables();
    RegisterRequestTableWithTestHooks();
  }
  void SetUp() override {
    fNode.Start();
    fRoot = fNode.ConnectAsRoot();
    AddDataClass(*fRoot, RecordID(0x5147, 1, 1), kClass, ClassDefinitionText(kClass, {{"TITLE", TDataClassField::DataType::dtVarString, 40}}), "SYSTEM");
    AddRecord(*fRoot, kClass, fRecord, {{"TITLE", Variant(std::string("first"))}});
  }
  void TearDown() override {
    fRoot.reset();
    EXPECT_EQ(fNode.Stop(), 0) << fNode.StandardError();
  }

  THostNode fNode{{.TestHooks = true}};
  std::unique_ptr<TSocketClientConnection> fRoot;
  const std::string fRecord = RecordID(0x5147, 2, 1);
};

TEST_F(HostQuickReads, AReadByClassOutsideATransactionIsAnsweredOnTheIOThreadAndOtherFormsOnAWorker) {
  const TQuickCounts before = Counts(*fRoot);
  // Each row: the read, what it answers, and whether it was answered on the I/O thread.
  struct TCase {
    const char* Name;
    std::vector<std::pair<std::string, Variant>> Params;
    bool InTransaction;
    int32_t Records;
    std::string Error;
    bool Quick;
  };
  const std::vector<TCase> cases = {
      {"by class", ByClass(fRecord), false, 1, "", true},
      {"by class, a missing id", ByClass(RecordID(0x5147, 9, 9)), false, 0, "", true},
      {"by class and storage",
       {{"CLS", Variant(std::string(kClass))}, {"storage", Variant(std::string("system"))}, {"ID", Variant(fRecord)}},
       false, 1, "", true},
      {"by class and storage, a missing id",
       {{"CLS", Variant(std::string(kClass))}, {"storage", Variant(std::string("SYSTEM"))},
        {"ID", Variant(RecordID(0x5147, 9, 9))}},
       false, 0, "", true},
      {"by class and an unknown storage",
       {{"CLS", Variant(std::string(kClass))}, {"storage", Variant(std::string("NOSUCHSTORAGE"))},
        {"ID", Variant(fRecord)}},
       false, -1, "Storage NOSUCHSTORAGE does not exist", false},
      {"by class in a transaction", ByClass(fRecord), true, 1, "", false},
      {"by class and the archives",
       {{"CLS", Variant(std::string(kClass))}, {"includeArchive", Variant(true)}, {"ID", Variant(fRecord)}},
       false, 1, "", false},
      // The form by storage finds the records below SYS$DATA alone.
      {"by storage", {{"storage", Variant(std::string("SYSTEM"))}, {"ID", Variant(fRecord)}}, false, 0, "", false},
      {"of an unknown class",
       {{"CLS", Variant(std::string("NOSUCHCLASS"))}, {"includeArchive", Variant(false)}, {"ID", Variant(fRecord)}},
       false, -1, "Data class NOSUCHCLASS does not exist", false},
  };
  int64_t quick = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int64_t transaction = c.InTransaction ? StartTransaction(*fRoot) : 0;
    const TRead read = Read(*fRoot, c.Params, transaction);
    if (transaction) EndTransaction(*fRoot, TRequests::TransactionRollback, transaction);
    EXPECT_EQ(read.Records, c.Records);
    EXPECT_EQ(read.Error, c.Error);
    if (c.Quick) ++quick;
    EXPECT_EQ(Counts(*fRoot).Answered - before.Answered, quick);
  }
  // A client that did not log in reads on a worker, and is refused there as before.
  auto anonymous = fNode.Connect();
  EXPECT_FALSE(Read(*anonymous, ByClass(fRecord)).Error.empty());
  EXPECT_EQ(Counts(*fRoot).Answered - before.Answered, quick);
  EXPECT_EQ(Counts(*fRoot).Refused, before.Refused);
}

TEST_F(HostQuickReads, AReadThatFindsEveryInstanceHeldWaitsOnAWorkerWhileOtherConnectionsAreServed) {
  // One transaction writes and so holds the database's write lock and an instance; each of the
  // others takes the next instance for its own read and waits for that lock (at most the
  // driver's busy time-out of 10 s), until the pool of the system storage (ten instances) is
  // empty. Every login comes first: a login reads the grantees, which an empty pool holds up.
  auto writer = fNode.ConnectAsRoot();
  auto reader = fNode.ConnectAsRoot();
  struct THolder {
    std::unique_ptr<TSocketClientConnection> Client;
    int64_t Transaction = 0;
    std::future<TRead> Read;
  };
  std::vector<THolder> holders(9);
  for (THolder& holder : holders) {
    holder.Client = fNode.ConnectAsRoot();
    holder.Transaction = StartTransaction(*holder.Client);
  }
  // Connections enough that some share the waiting read's I/O thread.
  std::vector<std::unique_ptr<TSocketClientConnection>> others;
  for (int i = 0; i < 20; ++i) others.push_back(fNode.Connect());

  // The node renews its claim every ten seconds with a write to this storage: a renewal that
  // comes while every instance is held queues for an instance ahead of the waiting read, takes the
  // writer's and then waits for the write lock behind the holders. The held window (a few seconds)
  // starts just after a renewal.
  const std::string system = fNode.DataFolder() + "KSSYSTEM";
  for (const auto deadline = std::chrono::steady_clock::now() + 15s;
       WallMilliseconds() - ClaimSeen(system) > 2000 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  ASSERT_LE(WallMilliseconds() - ClaimSeen(system), 2000) << "the node's claim was not renewed";

  const int64_t writing = StartTransaction(*writer);
  AddIn(*writer, writing, RecordID(0x5147, 3, 1));
  for (THolder& holder : holders)
    holder.Read = std::async(std::launch::async, [&holder, this] {
      return Read(*holder.Client, ByClass(fRecord), holder.Transaction);
    });
  std::this_thread::sleep_for(500ms);  // the holders' reads have taken their instances
  for (THolder& holder : holders)
    ASSERT_EQ(holder.Read.wait_for(0s), std::future_status::timeout) << "a holder's read ended: " << holder.Read.get().Error;

  const TQuickCounts before = Counts(*others.front());
  std::future<TRead> waiting = std::async(std::launch::async, [&] { return Read(*reader, ByClass(fRecord)); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  // Meanwhile every other connection is answered at once, and a new one is accepted.
  const auto start = std::chrono::steady_clock::now();
  others.push_back(fNode.Connect());
  for (auto& other : others) EXPECT_TRUE(other->PostRequest(TRequests::Keepalive, nullptr, nullptr, nullptr, false, 0, true));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);

  // The writer's end frees its instance: the waiting read takes it and is answered.
  EndTransaction(*writer, TRequests::TransactionRollback, writing);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  const TRead read = waiting.get();
  EXPECT_EQ(read.Error, "");
  EXPECT_EQ(read.Records, 1);
  const TQuickCounts after = Counts(*others.front());
  EXPECT_EQ(after.Answered, before.Answered);  // it was not answered on its I/O thread
  EXPECT_GE(after.Refused, before.Refused + 1);
  // The holders' reads get the lock in turn, each once the one before ends its transaction.
  for (size_t ended = 0; ended < holders.size();) {
    const size_t seen = ended;
    for (THolder& holder : holders)
      if (holder.Read.valid() && holder.Read.wait_for(10ms) == std::future_status::ready) {
        EXPECT_EQ(holder.Read.get().Records, 1);
        EndTransaction(*holder.Client, TRequests::TransactionRollback, holder.Transaction);
        ++ended;
      }
    ASSERT_TRUE(ended > seen || std::chrono::steady_clock::now() - start < 20s) << "a holder's read never ended";
  }
  // Every instance came back: the next read is answered on the I/O thread again.
  EXPECT_EQ(Read(*reader, ByClass(fRecord)).Records, 1);
  EXPECT_EQ(Counts(*others.front()).Answered, after.Answered + 1);
}

}  // namespace
}  // namespace kestrova
