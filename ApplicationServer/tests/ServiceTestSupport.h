// ServiceTestSupport.h - what the services' unit tests share: a session whose transactions the test
// makes, a transaction whose schemas read the tables the test says a storage holds and record
// what is written, and a server object whose root session is such a session.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Query.Schema.h"
#include "Common.Query.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Rtl.Variant.h"
#include "FakeGrantee.h"
#include "FakeRecordingTransaction.h"
#include "FakeServerSession.h"
#include "FakeksServer.h"

namespace kestrova::test {


//! One read a TReadingQuery ran: its storages by name, its security flag, its limit, whether
//! it had a condition and an order, and its columns as "table.name alias" (the parts present).
struct TRead {
  std::vector<std::string> Storages;
  bool CheckSecurity = false;
  int32_t Limit = 0;
  bool Condition = false;
  bool Sorted = false;
  std::vector<std::string> Columns;
};

//! A data-class query whose read records itself in reads and answers one empty result set per
//! storage, its source the storage's name.
class TReadingQuery : public TQuery {
public:
  TReadingQuery(std::vector<TRead>* reads, const TRef<ISession>& session, const std::vector<TRef<IStorage>>& storages,
                const TRef<IDataClass>& dataClass, bool checkSecurity)
      : TQuery(session, storages, dataClass, "", checkSecurity), fReads(reads), fCheckSecurity(checkSecurity) {}
  std::vector<TRef<IData>> ReadDataMany() override {
    TRead read;
    read.CheckSecurity = fCheckSecurity;
    read.Limit = Limit();
    TRef<IWhereReader> where = Where();
    read.Condition = where && where->Count() > 0;
    TRef<IQueryOrderByReader> order = OrderBy();
    read.Sorted = order && order->Count() > 0;
    TRef<IQuerySelectFieldsReader> fields = Fields();
    for (int32_t i = 0; fields && i < fields->Count(); ++i) {
      TRef<IQuerySelectFieldReader> f = fields->ByIndex(i);
      read.Columns.push_back((f->Table().empty() ? "" : f->Table() + ".") + f->Name() +
                             (f->Alias().empty() ? "" : " " + f->Alias()));
    }
    std::vector<TRef<IData>> results;
    for (const TRef<IStorage>& storage : Storages()) {
      read.Storages.push_back(storage->GetName());
      TRef<IData> data(MakeRef<TData>().get());
      data->SetSource(storage->GetName());
      results.push_back(data);
    }
    fReads->push_back(read);
    return results;
  }
  using TQuery::Limit;
  using TQuery::OrderBy;
  using TQuery::Where;

private:
  std::vector<TRead>* fReads;
  bool fCheckSecurity;
};

//! What the schemas of a TServiceTestTransaction see and do: the tables each storage holds (by
//! storage name, upper case) and the schemas written, in order.
struct TSchemaWorld {
  std::map<std::string, std::set<std::string>> Tables;
  std::vector<TRef<ISchema>> Written;
  //! The statements executed through ExecuteSQL, with their first parameter's value as text.
  std::vector<std::string> Statements;
  //! Makes ExecuteSQL raise.
  bool FailStatements = false;
  //! The reads of data-class queries.
  std::vector<TRead> Reads;
};

//! A schema whose Read finds the tables of its data class's name that the world says its storage
//! holds, and whose Write records it in the world.
class TWorldSchema : public TSchema {
public:
  TWorldSchema(std::shared_ptr<TSchemaWorld> world, const TRef<ISession>& session, const TRef<IStorage>& storage,
               const TRef<IDataClass>& dataClass)
      : TSchema(session, storage, dataClass), fWorld(std::move(world)) {}
  void Read() override {
    const auto tables = fWorld->Tables.find(UnicodeUpperCase(Storage()->GetName()));
    if (tables == fWorld->Tables.end() || !DataClass()) return;
    if (tables->second.count(UnicodeUpperCase(DataClass()->GetName()))) AddTable(DataClass()->GetName());
  }
  void Write() override { fWorld->Written.push_back(TRef<ISchema>(this)); }

private:
  std::shared_ptr<TSchemaWorld> fWorld;
};

//! A transaction counting its levels (TFakeRecordingTransaction) whose schemas are TWorldSchemas,
//! whose data-class queries are TReadingQuerys and whose statements the world records.
class TServiceTestTransaction : public TFakeRecordingTransaction {
public:
  TServiceTestTransaction(std::shared_ptr<TSchemaWorld> world, const TRef<ISession>& session)
      : fWorld(std::move(world)), fSession(session) {}
  TRef<ISchema> Schema(const TRef<IStorage>& storage, const TRef<IDataClass>& dataClass) override {
    return TRef<ISchema>(MakeRef<TWorldSchema>(fWorld, fSession, storage, dataClass).get());
  }
  TRef<IQuery> Query(const std::vector<TRef<IStorage>>& storages, const TRef<IDataClass>& dataClass, const std::string&,
                     bool checkSecurity) override {
    return TRef<IQuery>(MakeRef<TReadingQuery>(&fWorld->Reads, fSession, storages, dataClass, checkSecurity).get());
  }
  using TFakeRecordingTransaction::Query;
  TRef<IData> ExecuteSQL(const std::vector<TRef<IStorage>>&, const std::string& sql,
                         const std::vector<TParameterRec>& params) override {
    if (fWorld->FailStatements) throw Exception("The statement failed");
    fWorld->Statements.push_back(sql + (params.empty() ? "" : " [" + VarToStr(params.front().Value) + "]"));
    return nullptr;
  }

private:
  std::shared_ptr<TSchemaWorld> fWorld;
  TRef<ISession> fSession;
};

//! A server session whose transactions are made by MakeTransaction.
class TServiceTestSession : public TFakeServerSession {
public:
  explicit TServiceTestSession(int64_t id = 7) : TFakeServerSession(id) {}
  std::function<TRef<ITransaction>(TServiceTestSession& self)> MakeTransaction;
  TRef<ITransaction> AcquireTransaction() override { return MakeTransaction(*this); }
};

//! A server, a root session whose grantee is the server's and a user's session, both making
//! TServiceTestTransactions on one world.
struct TServiceNode {
  TServiceNode() {
    auto make = [world = World](TServiceTestSession& self) -> TRef<ITransaction> {
      return TRef<ITransaction>(MakeRef<TServiceTestTransaction>(world, TRef<ISession>(&self)).get());
    };
    Root->LoggedGrantee = MakeRef<TFakeGrantee>("0000000000000000000000000000000F", "server");
    Root->MakeTransaction = make;
    Root->Server = Server.get();
    User->LoggedGrantee = MakeRef<TFakeGrantee>("000000000000000000000000000000A1", "alice");
    User->MakeTransaction = make;
    User->Server = Server.get();
    Server->Session = Root;
  }
  ~TServiceNode() {
    // The schemas written hold their session, whose transaction maker holds the world.
    World->Written.clear();
    Root->MakeTransaction = nullptr;
    User->MakeTransaction = nullptr;
    Root->Server = nullptr;
    User->Server = nullptr;
    Server->Session = nullptr;
  }

  std::shared_ptr<TSchemaWorld> World = std::make_shared<TSchemaWorld>();
  TRef<TFakeksServer> Server = MakeRef<TFakeksServer>();
  TRef<TServiceTestSession> Root = MakeRef<TServiceTestSession>(0);
  TRef<TServiceTestSession> User = MakeRef<TServiceTestSession>(7);
};

}  // namespace kestrova::test
