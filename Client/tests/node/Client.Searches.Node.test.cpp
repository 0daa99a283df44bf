// Client.Searches.Node.test.cpp - saved searches and the change log against a real node
// (kestrova.server in a private root on a loopback port, on the embedded SQLite or, with
// --driver=postgres, on a throwaway PostgreSQL cluster), through the socket session and TSession:
// - a plain user saves a search with two queries (non-ASCII labels included); a second session of
//   hers reads it back with the same definition bytes, runs its first query against the node's
//   rows, and deletes it with one SearchDelete, after which it is gone;
// - a record of a class that logs its changes, edited 20 times, shows its 15 newest log entries,
//   newest first.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Client.DataRecord.Grantees.h"
#include "Client.DataRecord.Versions.h"
#include "Client.DataRecords.h"
#include "Client.Search.h"
#include "ClientNode.h"
#include "Common.Attributes.h"
#include "Common.ClassFields.h"
#include "Common.Condition.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"

namespace kestrova::test {
namespace {

class SearchesNode : public ClientNodeTest {
protected:
  //! A class with a text field "TITLE" and three records titled alpha, beta and gamma.
  static std::string AddTitledClass(TSession& root, const std::string& base, int32_t flags = 0) {
    const std::string className = Unique(base);
    TClassDefinition definition;
    TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
    AddClass(root, className, flags, definition);
    for (const char* title : {"alpha", "beta", "gamma"})
      AddRecord(root, ClassNamed(root, className), {{"TITLE", Variant(std::string(title))}});
    return className;
  }
};

TEST_F(SearchesNode, ASearchIsSavedReadBackRunAndDeleted) {
  TSession& root = LogIn();
  const std::string className = AddTitledClass(root, "KS_SEARCHED");
  const std::string userName = Unique("ks-searcher");
  const std::string userID = AddUser(root, userName, "searcher secret");
  ASSERT_NO_THROW(LetRead({className, "SYS$CLASS", "SYS$SEARCH"}, {{userID, userName}}));

  TSession& first = LogIn(userName, "searcher secret");
  TRef<TSearches> searches = first.GetLoggedUser()->GetUser()->GetSearches();
  TRef<TSearch> search(dynamic_cast<TSearch*>(searches->Add().get()));
  ASSERT_TRUE(search);
  search->SetName(Unique("orders \xC3\xBC"));
  search->SetLabel("Bestellungen f\xC3\xBCr \xE2\x82\xAC");
  TSearchQuery* titled = search->Queries()->Add(className);
  titled->SetLabel("Titel \xC3\xA4");
  titled->GetQueryCondition()->Clear();
  titled->GetQueryCondition()->Where("TITLE", coContaining, Variant(std::string("a")), false);
  titled->GetSorting()->Add("TITLE", "desc");
  TSearchQuery* grantees = search->Queries()->Add(std::string("SYS$GRANTEE"));
  grantees->SetLimit(3);
  const std::string definition = search->Queries()->SaveToString();
  ASSERT_NO_THROW(search->Save());
  EXPECT_FALSE(search->IsModified());

  TSession& second = LogIn(userName, "searcher secret");
  TRef<TSearches> again = second.GetLoggedUser()->GetUser()->GetSearches();
  TSearch* read = again->GetByID(search->GetID());
  ASSERT_NE(read, nullptr) << "searches: " << again->Count();
  EXPECT_EQ(read->GetName(), search->GetName());
  EXPECT_EQ(read->GetLabel(), search->GetLabel());
  ASSERT_EQ(read->Queries()->Count(), 2);
  EXPECT_EQ(read->Queries()->SaveToString(), definition);
  EXPECT_EQ(VarToInt64(read->GetValueByName("FLAGS")) & 2048, 2048) << "two queries";
  EXPECT_FALSE(read->IsModified());

  // The first query runs against the node's rows: the titles containing "a".
  TSearchQuery* query = read->Queries()->Get(0);
  query->Execute();
  TDataRecords* rows = query->GetRecords();
  ASSERT_NE(rows, nullptr);
  std::vector<std::string> titles;
  for (int32_t i = 0; i < rows->Count(); ++i) titles.push_back(VarToStr(rows->Get(i)->GetValueByName("TITLE")));
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"alpha", "beta", "gamma"}));

  // The delete sends one SearchDelete and the search is gone, its definition with it.
  again->Delete(again->IndexOf(read));
  TSession& third = LogIn(userName, "searcher secret");
  EXPECT_EQ(third.GetLoggedUser()->GetUser()->GetSearches()->GetByID(search->GetID()), nullptr);
  TRef<IData> stored = Sql(root, "select ID from SYS$SEARCH");
  for (int32_t i = 0; i < stored->GetRecordsCount(); ++i)
    EXPECT_FALSE(IsGuidEqual(VarToStr(stored->GetValue(i, 0)), search->GetID()));
}

TEST_F(SearchesNode, ARecordEditedTwentyTimesShowsItsFifteenNewestLogEntries) {
  TSession& root = LogIn();
  const std::string className = AddTitledClass(root, "KS_LOGGED", TDataClass::kLoggingChanges);
  TRef<TDataRecords> records = Records(root, className);
  ASSERT_GT(records->Count(), 0);
  TRef<TDataRecord> record(records->Get<TDataRecord>(0));
  for (int i = 1; i <= 20; ++i) {
    // Edits a few milliseconds apart, so that newest first is one order.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    record->Edit();
    record->SetValueByName("TITLE", Variant("edit " + std::to_string(i)));
    record->Save();
  }

  TSession& second = LogIn();
  TRef<TDataRecords> fresh = Records(second, className);
  TDataRecord* seen = fresh->GetByID(Variant(record->GetID()));
  ASSERT_NE(seen, nullptr);
  TLogChanges* log = seen->GetLogChanges();
  ASSERT_NE(log, nullptr);
  ASSERT_EQ(log->Count(), 15);
  for (int32_t i = 0; i < log->Count(); ++i) {
    TLogChange* entry = log->GetLogChange(i);
    EXPECT_TRUE(IsGuidEqual(entry->DataID(), record->GetID())) << i;
    if (i > 0) {
      EXPECT_LE(entry->ChangeTime(), log->GetLogChange(i - 1)->ChangeTime()) << i;
    }
    TRef<ILogAttributes> attributes = entry->ChangedAttributes();
    std::string title;
    for (int32_t a = 0; a < attributes->Count(); ++a)
      if (attributes->Get(a)->GetName() == "TITLE") title = VarToStr(attributes->Get(a)->GetValue());
    EXPECT_EQ(title, "edit " + std::to_string(20 - i)) << i;
  }
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_searches"); }
