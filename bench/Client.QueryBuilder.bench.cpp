// Client.QueryBuilder.bench.cpp - the scripts' query builder against a fake connection whose queries
// answer a canned 10-row result, so that the figures are the client's own cost.
//
// (a) 10,000 script queries in one context, each a join of a second class on a lookup, a where and
//     an order, selecting a field of each class (a read-only list of a temporary class, dropped
//     before the next), printed per 1,000: time per query, the script heap after a full
//     collection, resident memory (all of it, and its anonymous part), the context's handles, the
//     engine's classes (registered and kept after removal) and the temporary classes made. The reference, in the
//     same run, is the raw ITransaction.Query plus Select of the same query built natively. Aim: the
//     script path at most 3 times the native path; heap within 2 MB and engine classes within 200
//     from query 1,000 to 10,000. Resident memory is printed beside it: the first thousands of
//     queries page in code of libnode (V8's optimizing compiler), which is no leak; the anonymous
//     part is what a leak would grow.
// (b) The same queries selecting fields of the first class only (the class's own list, no
//     temporary class), best of 5 rounds of 1,000 beside the native path: the builder's own cost
//     without the temporary class of (a).
// What the session reports is printed: the fake node has no container application, which the
// prelude reports once.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Bench.Session.h"
#include "Bench.h"
#include "Client.Session.ScriptHost.h"
#include "Common.Data.h"
#include "Common.Query.DataClasses.h"
#include "Common.Query.Model.h"
#include "Common.Utils.Crypto.h"
#include "FakeDataClass.h"
#include "FakeRecordingSession.h"
#include "FakeRecordingTransaction.h"
#include "FakeStorage.h"
#include "v8.wrappers.classes.h"

namespace {

using namespace kestrova;
using DT = TDataClassField::DataType;

constexpr int kBlock = 1000;
constexpr int kBlocks = 10;

double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

//! A query that answers the canned rows instead of reading.
class TCannedQuery : public TQuery {
public:
  using TQuery::TQuery;
  TRef<IData> Rows;
  std::vector<TRef<IData>> ReadDataMany() override { return {Rows}; }
};

//! A transaction whose queries answer the canned rows.
class TCannedTransaction : public TFakeRecordingTransaction {
public:
  using TFakeRecordingTransaction::TFakeRecordingTransaction;
  TRef<IData> Rows;
  TRef<IQuery> Query(const std::vector<TRef<IStorage>>& storages, const TRef<IDataClass>& dataClass,
                     const std::string& alias, bool security) override {
    TRef<TCannedQuery> q = MakeRef<TCannedQuery>(nullptr, storages, dataClass, alias, security);
    q->Rows = Rows;
    return TRef<IQuery>(q.get());
  }
};

//! The fake node: its transactions are canned ones, kept nowhere.
class TCannedNode : public TFakeRecordingSession {
public:
  TRef<IData> Rows;
  TRef<ITransaction> AcquireTransaction() override {
    TRef<TCannedTransaction> t = MakeRef<TCannedTransaction>();
    t->Rows = Rows;
    return TRef<ITransaction>(t.get());
  }
};

//! The session's class list: the two classes of the queries.
class TBenchClasses : public TInterfacedObject, public IDataClasses {
public:
  std::vector<TRef<IDataClass>> List;
  int32_t Count() override { return static_cast<int32_t>(List.size()); }
  TRef<IDataClass> Get(int32_t index) override { return List.at(static_cast<size_t>(index)); }
  TRef<IDataClass> GetByID(const std::string& id) override {
    for (const TRef<IDataClass>& c : List)
      if (c->GetID() == id) return c;
    return {};
  }
  TRef<IDataClass> GetByName(const std::string& name) override {
    for (const TRef<IDataClass>& c : List)
      if (c->GetName() == name) return c;
    return {};
  }
};

//! A system class of the list (the prelude makes it a global of its script name) in the storage
//! "MAIN", its records open to the user.
TRef<TFakeDataClass> AddClass(TBenchClasses& classes, const std::string& name, const std::string& js) {
  TRef<TFakeDataClass> c = MakeRef<TFakeDataClass>(name, js);
  c->JSName = js;
  c->ID = "C00000000000000000000000000000" + std::to_string(10 + classes.List.size());
  c->AddField("ID", DT::dtFixString);
  c->AddField("NAME")->SetJavaScriptName("name");
  c->Granted = TRights("c,w,d");
  c->PrimaryStorage = MakeRef<TFakeStorage>("S1", "MAIN", 'W');
  c->WorkingStorages = MakeRef<TFakeStorages>(std::vector<TRef<IStorage>>{c->PrimaryStorage});
  classes.List.push_back(TRef<IDataClass>(c.get()));
  return c;
}

//! The same query the script builds, natively: the join of the customers on the order's lookup,
//! the where, the order, and the select of the given fields.
size_t NativeQuery(TSession& session, const TRef<IDataClass>& ord, const TRef<IDataClass>& cust, int i,
                   bool withCustomer) {
  const TRef<ITransaction> t = session.AcquireTransaction();
  const TRef<IQuery> query = t->Query(ord->GetWorkingStorages()->ToArray(), ord, "", false);
  auto* q = dynamic_cast<TQuery*>(query.get());
  q->Join(cust, "SYS$CUST", "inner join");
  q->On("SYS$ORD.CUST", "SYS$CUST_SYS$CUST.ID", "");
  q->Where("SYS$ORD.QTY", coGreaterThan, Variant(int32_t(i)), {});
  q->OrderBy("SYS$ORD.NAME", "asc");
  TClassFields* ordFields = ord->GetNormalizedFields();
  std::vector<TQuerySelect> list{
      Select(ordFields->ByName("NAME"), "SYS$ORD", "NAME", "NAME", "NAME", ""),
      Select(ordFields->ByName("QTY"), "SYS$ORD", "QTY", "QTY", "QTY", "")};
  if (withCustomer) {
    TClassFields* custFields = cust->GetNormalizedFields();
    list.pop_back();
    list.push_back(Select(custFields->ByName("NAME"), "SYS$CUST_SYS$CUST", "NAME", "CNAME", "CNAME", ""));
  }
  return q->Select(list).size();
}

//! A script loop of kBlock queries; its sum of the lists' lengths.
std::string ScriptLoop(int from, bool withCustomer) {
  return "(() => { let n = 0; for (let i = " + std::to_string(from) + "; i < " + std::to_string(from + kBlock) +
         "; i++) n += Ord.dataClass.join(Cust).on(oCust, cId).where(oQty, WhereOperator.GreaterThan, i)"
         ".orderBy(oName).select(oName, " +
         (withCustomer ? "cAliased" : "oQty") + ").length; return n; })()";
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string root = bench::UsePrivateRoot("querybuilder");
  // The prelude reads the deployment's file key.
  std::filesystem::create_directories(Environment().ConfigDir());
  std::ofstream(SecretsFileName()) << "[File]\nKey=" << std::string(32, 'k') << "\nIV=" << std::string(16, 'v') << "\n";
  ReloadDeploymentSecrets();
  TRef<TCannedNode> fake = MakeRef<TCannedNode>();
  {
    TRef<TFakeRecordingSession> made = bench::FakeNode({bench::kAdministrators});
    fake->SystemName = made->SystemName;
    fake->Info = made->Info;
    fake->LoginResult = made->LoginResult;
  }
  std::vector<std::vector<Variant>> tenRows;
  for (int i = 0; i < 10; ++i)
    tenRows.push_back({Variant("order " + std::to_string(i)), Variant(int32_t(i)), Variant("customer " + std::to_string(i % 3))});
  fake->Rows = bench::Rows({"NAME", "QTY", "CNAME"}, tenRows);

  // What the session reports is printed: a report in a run means a figure of it is not the
  // builder's.
  bench::TBenchSession session(TRef<ISession>(fake.get()), [](TErrorData& report) {
    std::printf("reported: %s\n", report._error ? Utf16ToUtf8(report._error).c_str() : "");
  });
  if (!session.Login("node.example", "root", "pw", "kes.trova.cmd", false)) {
    std::printf("login refused\n");
    return 1;
  }
  TRef<TBenchClasses> classes = MakeRef<TBenchClasses>();
  AddClass(*classes, "SYS$APP", "App");  // the applications' class, which the prelude extends
  TRef<TFakeDataClass> cust = AddClass(*classes, "SYS$CUST", "Cust");
  TRef<TFakeDataClass> ord = AddClass(*classes, "SYS$ORD", "Ord");
  ord->AddField("QTY", DT::dtInteger)->SetJavaScriptName("qty");
  ord->AddLookup("CUST", TRef<IDataClass>(cust.get()))->SetJavaScriptName("cust");
  ord->Reset();
  session.SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(classes.get()));
  session.JSEngineCreate();
  session.JSExportClasses();
  session.JSContextCreate(false);
  Tv8Engine* engine = GetJSEngine(session);
  JSEval<void>(session, "bench.js", R"JS(
    globalThis.oName = new __Field(Ord.dataClass, 1, 'SYS$ORD', 'NAME', 'name');
    globalThis.oQty = new __Field(Ord.dataClass, 2, 'SYS$ORD', 'QTY', 'qty');
    globalThis.oCust = new __Field(Ord.dataClass, 3, 'SYS$ORD', 'CUST', 'cust');
    globalThis.cId = new __Field(Cust.dataClass, 0, 'SYS$CUST', 'ID', 'id');
    globalThis.cAliased = new __Field(Cust.dataClass, 1, 'SYS$CUST', 'NAME', 'name').as('CNAME');
  )JS");
  const TRef<IDataClass> ordClass(ord.get()), custClass(cust.get());
  // Both paths read the same rows: a wrong count means one of them read nothing.
  const size_t expected = static_cast<size_t>(kBlock) * 10;

  // (a) the joins with a field of each class.
  std::printf("(a) %d x %d script queries (join, where, order; a field of each class), per %d:\n", kBlocks, kBlock,
              kBlock);
  std::printf("%8s %12s %12s %8s %10s %9s %9s %8s %9s %8s %10s\n", "queries", "us/query", "native us", "ratio",
              "heap MB", "RSS MB", "anon MB", "handles", "classes", "removed", "temporary");
  double worst = 0, heap1000 = 0, heapEnd = 0, anon1000 = 0, anonEnd = 0, rss1000 = 0, rssEnd = 0;
  int32_t classes1000 = 0, classesEnd = 0;
  for (int block = 1; block <= kBlocks; ++block) {
    const int from = (block - 1) * kBlock;
    const std::string loop = ScriptLoop(from, true);
    const int32_t made = TTemporaryDataClass::CreationCount();
    const double start = NowMs();
    const double rows = JSEval<double>(session, "bench.js", loop);
    const double ours = (NowMs() - start) * 1000.0 / kBlock;
    const double nativeStart = NowMs();
    size_t nativeRows = 0;
    for (int i = from; i < from + kBlock; ++i) nativeRows += 10 * NativeQuery(session, ordClass, custClass, i, true);
    const double native = (NowMs() - nativeStart) * 1000.0 / kBlock;
    if (static_cast<size_t>(rows) != expected || nativeRows != expected) {
      std::printf("wrong rows: script %.0f, native %zu, expected %zu\n", rows, nativeRows, expected);
      return 2;
    }
    JSEval<void>(session, "bench.js", "gc()");
    const double heap = JSEval<double>(session, "bench.js", "process.memoryUsage().heapUsed") / (1024.0 * 1024.0);
    const double rss = bench::MemoryMiB(), anon = bench::AnonymousMemoryMiB();
    const int32_t kept = engine->_classes.GetCount() + engine->_removed_classes.GetCount();
    const double ratio = ours / native;
    worst = std::max(worst, ratio);
    const int32_t handles = v8_object_count(engine->_isolate, GetJSContext(session)->_context);
    std::printf("%8d %12.1f %12.2f %8.2f %10.2f %9.1f %9.1f %8d %9d %8d %10d\n", block * kBlock, ours, native, ratio,
                heap, rss, anon, handles, engine->_classes.GetCount(), engine->_removed_classes.GetCount(),
                TTemporaryDataClass::CreationCount() - made);
    if (block == 1) heap1000 = heap, anon1000 = anon, rss1000 = rss, classes1000 = kept;
    heapEnd = heap, anonEnd = anon, rssEnd = rss, classesEnd = kept;
  }
  std::printf("script/native: at most %.2f (aim <= 3); from query %d to %d: heap drift %.2f MB (aim within 2), engine "
              "classes %+d (aim within 200); RSS drift %.2f MB, of it anonymous %.2f MB\n",
              worst, kBlock, kBlocks * kBlock, heapEnd - heap1000, classesEnd - classes1000, rssEnd - rss1000,
              anonEnd - anon1000);

  // (b) the same queries with fields of the first class only: its own list.
  double script = 1e30, native = 1e30;
  for (int round = 0; round < 5; ++round) {
    const std::string loop = ScriptLoop(round * kBlock, false);
    double rows = 0;
    script = std::min(script, bench::TimeOnce([&] { rows = JSEval<double>(session, "bench.js", loop); }));
    size_t nativeRows = 0;
    native = std::min(native, bench::TimeOnce([&] {
      for (int i = 0; i < kBlock; ++i) nativeRows += 10 * NativeQuery(session, ordClass, custClass, i, false);
    }));
    if (static_cast<size_t>(rows) != expected || nativeRows != expected) {
      std::printf("wrong rows: script %.0f, native %zu, expected %zu\n", rows, nativeRows, expected);
      return 2;
    }
  }
  std::printf("(b) %d script queries selecting fields of the first class only (its own list), best of 5: %.1f us per "
              "query beside %.2f us native, ratio %.2f\n",
              kBlock, script * 1000.0 / kBlock, native * 1000.0 / kBlock, script / native);
  session.JSEngineDestroy();
  session.Logout();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
