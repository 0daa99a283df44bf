// Server.Session.Records.Drivers.test.cpp - the change log of the session's writes on the
// backend's real driver, through real sessions and services: an entry is written in the request's
// transaction, so that a write inside a client's transaction, which holds the database's write lock
// on SQLite, logs without waiting for that lock, and the entry stands or falls with its change (kept
// by the commit, gone with a rollback; a read beside the open transaction neither waits for it nor
// sees the entry); without a client transaction the write and its entry commit together, and an
// entry that cannot be written takes its write back.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Common.Attributes.h"
#include "SessionDocuments.h"

namespace kestrova {
namespace {

using test::DT;
using test::Id;
using test::SessionDocuments;
using test::TCaller;
using test::Values;

class SessionChangeLog : public SessionDocuments {
protected:
  void SetUp() override {
    SessionDocuments::SetUp();
    fLog = Class("LOG$ORDERS", 0);
    for (const char* column : {"ID", "RID", "MID"}) fLog->AddField(column, DT::dtFixString)->SetSize(32);
    fLog->AddField("ACTION", DT::dtFixString)->SetSize(1);
    fLog->AddField("DAT", DT::dtDateTime);
    for (const char* column : {"USR", "RCLS"}) fLog->AddField(column)->SetSize(64);
    fLog->AddField("LABEL")->SetSize(255);
    fLog->AddField("RATTRS", DT::dtMemo);
    MakeTable(C(fLog));
    fOrders = Class("ORDERS", 0);
    fOrders->AddField("ID", DT::dtFixString)->SetSize(32);
    fOrders->AddField("TITLE")->SetSize(100);
    MakeTable(C(fOrders));
    fOrders->LogClass = C(fLog);
    fDocs->LogClass = C(fLog);
    Acl(fOrders->GetID(), "alice:c,w,d");
    Acl(fDocs->GetID(), "alice:c,w,d");
  }
  static TRef<ILogAttributes> Entry() {
    TRef<TLogAttributes> entry = MakeRef<TLogAttributes>();
    entry->SetLogID(NewGuid());
    return TRef<ILogAttributes>(entry.get());
  }
  //! The actions logged for the record, in one text ("" for none), as the node's own session
  //! reads them without a transaction.
  std::string Logged(const std::string& id) {
    TRef<IData> rows = IDataArrayHelper::First(Session(TCaller::Node)
                                                   ->AcquireTransaction()
                                                   ->Query({System()}, "LOG$ORDERS", "", false)
                                                   ->Where("RID", coEqual, Variant(id), TConditionValue::Flags{})
                                                   ->Select(std::vector<std::string>{"ACTION"}));
    std::string actions;
    for (int32_t r = 0; rows && r < rows->GetRecordsCount(); ++r) actions += V2Str(rows->GetValue(r, 0));
    return actions;
  }

  TRef<TFakeDataClass> fLog, fOrders;
};

TEST_F(SessionChangeLog, AnEntryInsideAClientTransactionIsWrittenInItAndEndsWithIt) {
  TRef<TServerSession> alice = Session(TCaller::Owner);
  using TWrite = std::function<void(const TRef<ITransaction>&, const std::string& id)>;
  const struct {
    const char* Name;
    const char* Table;
    bool Existing;  // the record is there before the transaction
    TWrite Write;
    const char* Action;
  } cases[] = {
      {"record add", "ORDERS", false,
       [&](const TRef<ITransaction>& t, const std::string& id) {
         alice->RecordAdd(t, C(fOrders), id, Values({{"TITLE", Variant("new")}}), Entry());
       },
       "C"},
      {"record edit", "ORDERS", true,
       [&](const TRef<ITransaction>& t, const std::string& id) {
         alice->RecordEdit(t, C(fOrders), id, Values({{"TITLE", Variant("edited")}}), false, Entry());
       },
       "M"},
      {"record delete", "ORDERS", true,
       [&](const TRef<ITransaction>& t, const std::string& id) { alice->RecordDelete(t, C(fOrders), id, false, Entry()); },
       "D"},
      {"document add", "DOCS", false,
       [&](const TRef<ITransaction>& t, const std::string& id) {
         alice->DocumentAdd(t, C(fDocs), id, Values({{"TITLE", Variant("new")}}), nullptr, true, Entry());
       },
       "C"},
  };
  int n = 0;
  for (const auto& c : cases)
    for (bool commit : {true, false}) {
      SCOPED_TRACE(std::string(c.Name) + (commit ? ", committed" : ", rolled back"));
      const std::string id = Id(500 + ++n);
      if (c.Existing)
        Do(alice, [&](const TRef<ITransaction>& t) {
          alice->RecordAdd(t, C(fOrders), id, Values({{"TITLE", Variant("old")}}), nullptr);
        });
      const std::string before = c.Table == std::string("ORDERS") ? V2Str(ValueOf("ORDERS", id, "TITLE")) : "";
      // The client's transaction (2001) holds the write lock of SQLite from its first write on.
      TRef<ITransaction> t = alice->AcquireTransaction();
      t->Start();
      const auto began = std::chrono::steady_clock::now();
      EXPECT_EQ(Outcome([&] { c.Write(t, id); }), "");
      // A write that waited for its own transaction's lock would take the busy time-out, and so
      // would a read beside it that took the write lock.
      EXPECT_EQ(Logged(id), "") << "an entry is seen before its change commits";
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
      if (commit) {
        EXPECT_EQ(Outcome([&] { t->Commit(); }), "");
      } else {
        t->Rollback();
      }
      EXPECT_EQ(Logged(id), commit ? c.Action : "");
      const bool there = CountOf(c.Table, id) == 1;
      EXPECT_EQ(there, commit ? c.Action != std::string("D") : c.Existing);
      if (c.Action == std::string("M")) {
        EXPECT_EQ(V2Str(ValueOf("ORDERS", id, "TITLE")), commit ? "edited" : before);
      }
    }
}

TEST_F(SessionChangeLog, WithoutAClientTransactionTheWriteAndItsEntryCommitTogether) {
  TRef<TServerSession> alice = Session(TCaller::Owner);
  Do(alice, [&](const TRef<ITransaction>& t) {
    alice->RecordAdd(t, C(fOrders), Id(601), Values({{"TITLE", Variant("one")}}), Entry());
  });
  EXPECT_EQ(CountOf("ORDERS", Id(601)), 1);
  EXPECT_EQ(Logged(Id(601)), "C");
  EXPECT_EQ(alice->Transactions()->Count(), 0);

  // An entry that cannot be written (its table is gone) takes the write back: no change goes
  // unlogged, and the request's error tells why.
  Exec("DROP TABLE LOG$ORDERS", {});
  const std::string outcome = Outcome([&] {
    Do(alice, [&](const TRef<ITransaction>& t) {
      alice->RecordAdd(t, C(fOrders), Id(602), Values({{"TITLE", Variant("two")}}), Entry());
    });
  });
  EXPECT_NE(outcome, "");
  EXPECT_EQ(CountOf("ORDERS", Id(602)), 0) << outcome;
  Do(alice, [&](const TRef<ITransaction>& t) {
    alice->RecordEdit(t, C(fOrders), Id(601), Values({{"TITLE", Variant("changed")}}), false, nullptr);
  });
  EXPECT_EQ(V2Str(ValueOf("ORDERS", Id(601), "TITLE")), "changed") << "a write without a log needs no log table";
  EXPECT_EQ(alice->Transactions()->Count(), 0);
}

}  // namespace
}  // namespace kestrova
