// Client.Search.test.cpp - saved searches over the recording fake: the stored definition (its
// exact bytes, a rich definition read back and written again, bad definitions that change
// nothing), the queries' classes, default conditions, look-ups, must values and runs, and the
// search records' flags, requests, cancel, naming and refused members.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Client.DataRecord.Grantees.h"
#include "Client.Search.h"
#include "Common.Rtl.Stream.h"
#include "Common.Utils.Text.h"
#include "DataClassTestSupport.h"

namespace kestrova::test {
namespace {

using D = TDataClassField::DataType;
using V = TDataClassField::VisibilityFlag;

// Fixture for saved searches. It adds two classes to the base fixture's list: SYS$SEARCH, whose
// records are the searches themselves, and PEOPLE, whose fields differ in type and flags so that a
// default condition can be told apart field by field. The base's ORDERS class serves as the plain
// second class. Node calls land in fReading, which also supplies the answers: Answers for record
// reads and SearchDefinition for a search's stored text.
class SearchTest : public DataClassTest {
protected:
  // The base goes first because fClasses, fClass and fSession, used below and in the tests, are
  // its members.
  void SetUp() override {
    DataClassTest::SetUp();
    fSearchClass = MakeRef<TFakeDataClass>("SYS$SEARCH", "Saved Search");
    fSearchClass->ID = "00000000000000000000000000000005";
    fSearchClass->Granted = TRights("c,w,d");
    fSearchClass->AddField("ID", D::dtFixString);
    fSearchClass->AddField("NAME")->SetCaptionField(true);
    for (const char* f : {"LABEL", "DESCRIPTION", "CAT", "ICON"}) fSearchClass->AddField(f);
    fSearchClass->AddField("MON", D::dtInteger);
    fSearchClass->AddField("FLAGS", D::dtInteger);
    // This class has to stay at the front of the list: the last test of the file swaps it for
    // another SYS$SEARCH by assigning to List.front().
    fClasses->List.push_back(TRef<IDataClass>(fSearchClass.get()));

    fPeople = MakeRef<TFakeDataClass>("PEOPLE", "People");
    fPeople->ID = "C0000000000000000000000000000002";
    fPeople->AddField("ID", D::dtFixString)->SetAttributesFlags(TClassFieldAttributes{faSystem});
    // NAME, CODE and AGE are shown in search and are not system fields, so they form the default
    // condition, in this order. The tests address the items by index: 0 is NAME, 1 is CODE, 2 is
    // AGE. A field inserted between them shifts those indexes.
    TClassField* name = fPeople->AddField("NAME", D::dtVarString);
    name->SetLabel("Name");
    name->SetVisibilityFlags(TDataClassField::Visibility{V::inSearch, V::inResult});
    TClassField* code = fPeople->AddField("CODE", D::dtFixString);
    code->SetLabel("Code");
    code->SetVisibilityFlags(TDataClassField::Visibility{V::inSearch});
    // The integer among the search fields: its default operator is coEqual, where the two string
    // fields get coContaining.
    TClassField* age = fPeople->AddField("AGE", D::dtInteger);
    age->SetLabel("Age");
    age->SetVisibilityFlags(TDataClassField::Visibility{V::inSearch});
    // Shown in results but not in search, so NOTE is among the query's fields and absent from its
    // default condition.
    fPeople->AddField("NOTE")->SetVisibilityFlags(TDataClassField::Visibility{V::inResult});
    // A system field shown in search does not go into the default condition.
    TClassField* owner = fPeople->AddField("OUSR", D::dtFixString);
    owner->SetAttributesFlags(TClassFieldAttributes{faSystem});
    owner->SetVisibilityFlags(TDataClassField::Visibility{V::inSearch});
    fClasses->List.push_back(TRef<IDataClass>(fPeople.get()));
    fClasses->List.push_back(TRef<IDataClass>(fClass.get()));
  }
  void TearDown() override {
    fSearchClass = nullptr;
    fPeople = nullptr;
    DataClassTest::TearDown();
  }

  //! A saved search of the list (loaded from a row, unmodified).
  TRef<TSearch> SavedSearch(TSearches& list, const std::string& id = kID1) {
    // The column order here must match the indexes of the SetValue calls below. The name "orders"
    // and the label "Orders" differ in case on purpose for callers: the error text of an
    // unreadable definition carries the name.
    TRef<TData> row = MakeRef<TData>();
    for (const char* f : {"ID", "NAME", "LABEL", "FLAGS"}) row->GetFields()->Add(f);
    row->SetValue(0, 0, Variant(id));
    row->SetValue(0, 1, Variant(std::string("orders")));
    row->SetValue(0, 2, Variant(std::string("Orders")));
    row->SetValue(0, 3, Variant(int32_t(1)));
    list.Load(TRef<IData>(row.get()));
    // Taking the last record lets a caller use the same list repeatedly, provided it passes a
    // different id for each search.
    return TRef<TSearch>(list.Get(list.Count() - 1));
  }

  //! The bytes a recorded search call sent as its definition.
  std::string SentDefinition(const std::string& operation) const {
    // The recorded arguments of an add or edit are the identifier, the changed record data ("nil"
    // if there is none) and the definition as "stream:" plus its bytes. Cutting the prefix by its
    // length turns "stream:{}" into "{}".
    const auto call = fReading->LastOf(operation);
    return call.Args.size() >= 3 ? call.Args[2].substr(std::string("stream:").size()) : std::string("<none>");
  }

  TRef<TFakeDataClass> fSearchClass;
  TRef<TFakeDataClass> fPeople;
};

// ---- the stored definition

TEST_F(SearchTest, TheDefinitionIsCompactWithItsFixedKeysInOrder) {
  TSearchQueries queries(fSession.get(), nullptr);
  // An empty collection is written as an empty object, while one with queries is written as an
  // array. The reader has to accept both forms.
  EXPECT_EQ(queries.SaveToString(), "{}");
  TSearchQuery* query = queries.Add(TRef<IDataClass>(fClass.get()));
  // The identifier is generated for each query, so it is spliced into the expected text. The one
  // limit of 5000 appears under both MaxRecordCount and Limit, and the empty condition, sorting,
  // grouping and sub-queries leave no key at all.
  EXPECT_EQ(queries.SaveToString(),
            "[{\"Type\":\"qtNormal\",\"ID\":\"" + query->GetID() +
                "\",\"Name\":\"ORDERS\",\"Label\":\"Orders\",\"DataClassName\":\"ORDERS\",\"SearchArchive\":false,"
                "\"MaxRecordCount\":5000,\"Limit\":5000,\"Offset\":0,\"Distinct\":false}]");
  TMemoryStream stream;
  queries.SaveToStream(stream);
  EXPECT_EQ(stream.Bytes(), queries.SaveToString());
  // The stream must not begin with the UTF-8 byte order mark, which SaveToString would not show.
  EXPECT_NE(stream.Bytes().substr(0, 3), "\xEF\xBB\xBF");
}

// Sets values that differ from the defaults on a root query and a sub-query, writes them, reads
// them into a second collection and compares twice: member by member, then as a whole text.
TEST_F(SearchTest, ARichDefinitionReadsBackIntoAnEqualCollectionAndTheSameBytes) {
  TSearchQueries queries(fSession.get(), nullptr);
  TSearchQuery* root = queries.Add(TRef<IDataClass>(fPeople.get()));
  // Multi-byte UTF-8 letters together with double quotes check that escaping leaves the former
  // intact and protects the latter.
  root->SetLabel("Personen \xC3\xA4\xC3\xB6\xC3\xBC \"quoted\"");
  // A default item already holds one null parameter. Without clearing it first, the added value
  // would become the second one.
  root->GetQueryCondition()->Get(0)->ClearParams();
  root->GetQueryCondition()->Get(0)->AddParam(Variant(std::string("M\xC3\xBCller")));
  root->GetQueryCondition()->Get(2)->SetMust(true);
  root->GetSorting()->Add("NAME", "desc");
  root->GetGrouping()->Add("CODE");
  root->SetHavingCondition("COUNT(*) > 1");
  root->SetOffset(10);
  root->SetDistinct(true);
  root->SetSearchArchive(true);
  TSearchQuery* sub = root->GetSubQueries()->Add(TRef<IDataClass>(fClass.get()));
  EXPECT_EQ(sub->GetType(), TSearchQueryType::qtSubqry);
  sub->SetLimit(7);
  const std::string bytes = queries.SaveToString();

  TSearchQueries read(fSession.get(), nullptr);
  TMemoryStream stream(bytes);
  read.LoadFromStream(stream);
  // Reading is not a change. A search counts as modified when its queries are, so a flag left set
  // here would make a freshly read search look edited.
  EXPECT_FALSE(read.IsModified());
  ASSERT_EQ(read.Count(), 1);
  TSearchQuery* back = read.Get(0);
  EXPECT_EQ(back->GetID(), root->GetID());
  EXPECT_EQ(back->GetLabel(), root->GetLabel());
  EXPECT_EQ(back->GetDataClassName(), "PEOPLE");
  EXPECT_TRUE(back->GetSearchArchive());
  EXPECT_EQ(back->GetOffset(), 10);
  EXPECT_TRUE(back->GetDistinct());
  EXPECT_EQ(back->GetHavingCondition(), "COUNT(*) > 1");
  ASSERT_EQ(back->GetQueryCondition()->Count(), 3);
  EXPECT_EQ(VarToStr(back->GetQueryCondition()->Get(0)->Value()), "M\xC3\xBCller");
  EXPECT_TRUE(back->GetQueryCondition()->Get(2)->GetMust());
  EXPECT_EQ(back->GetSorting()->Get(0)->GetSort(), "desc");
  EXPECT_EQ(back->GetGrouping()->Get(0)->GetFieldName(), "CODE");
  ASSERT_TRUE(back->GetHasSubQueries());
  EXPECT_EQ(back->GetSubQueries()->Get(0)->GetType(), TSearchQueryType::qtSubqry);
  EXPECT_EQ(back->GetSubQueries()->Get(0)->GetLimit(), 7);
  // The path joins the labels from the root down with "/", here the root's label and the
  // sub-query's own "Orders".
  EXPECT_EQ(back->GetSubQueries()->Get(0)->GetDisplayPath(), root->GetLabel() + "/Orders");
  // The byte comparison also covers what the checks above leave out, such as key order and the
  // sorting's field name.
  EXPECT_EQ(read.SaveToString(), bytes);

  // A change deep down marks the root collection.
  back->GetSubQueries()->Get(0)->GetQueryCondition()->Where("QTY", coEqual, Variant(int32_t(3)), false);
  // The flag has to climb from the condition through the sub-query's collection up to the root,
  // since the root's flag is what the search looks at when it decides whether to save.
  EXPECT_TRUE(back->GetSubQueries()->IsModified());
  EXPECT_TRUE(read.IsModified());
}

// Keys are applied in the order of the text: 5 then 9 gives 9, and 9 then 5 gives 5. The writer
// puts MaxRecordCount before Limit, so on reading back Limit decides.
TEST_F(SearchTest, MaxRecordCountAndLimitBothSetTheLimitTheLaterWinning) {
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {R"([{"Type":"qtNormal","ID":"a","MaxRecordCount":5,"Limit":9}])", 9},
      {R"([{"Type":"qtNormal","ID":"a","Limit":9,"MaxRecordCount":5}])", 5},
  };
  for (const auto& [text, limit] : cases) {
    TSearchQueries read(fSession.get(), nullptr);
    TMemoryStream stream(text);
    read.LoadFromStream(stream);
    ASSERT_EQ(read.Count(), 1) << text;
    EXPECT_EQ(read.Get(0)->GetLimit(), limit) << text;
  }
}

TEST_F(SearchTest, ADefinitionThatDoesNotReadChangesNothingAndNamesTheSearch) {
  TSearches list(fSession.get());
  TRef<TSearch> search = SavedSearch(list);
  // Must be set before Queries() is called, because the first use of a saved search's queries
  // reads the definition.
  fReading->SearchDefinition = "[]";
  TSearchQueries* queries = search->Queries();
  // With one query present, a failed read that had already cleared or partly replaced the
  // collection would show in the comparison with this text.
  queries->Add(TRef<IDataClass>(fClass.get()));
  const std::string before = queries->SaveToString();
  // The cases break at different depths: cut-off JSON, an unknown type, an array item that is no
  // object, a root that is text, an object that is not empty, a limit that is no number, and a
  // sub-query whose condition has the wrong form. The last fails after its outer query has been
  // started, so a read must finish completely before it replaces anything.
  for (const std::string bad :
       {"[{\"Type\":\"qtNormal\"", "[{\"Type\":\"qtOther\",\"ID\":\"a\"}]", "[1]", "\"text\"", "{\"a\":1}",
        "[{\"ID\":\"a\",\"Limit\":\"many\"}]", "[{\"ID\":\"a\",\"SubQueries\":[{\"ID\":\"b\",\"Condition\":{}}]}]"}) {
    TMemoryStream stream(bad);
    try {
      queries->LoadFromStream(stream);
      ADD_FAILURE() << "read " << bad;
    } catch (const EClientError& e) {
      EXPECT_NE(e.Description().find("The stored definition of the search orders cannot be read"), std::string::npos)
          << e.Description();
    }
    EXPECT_EQ(queries->SaveToString(), before) << bad;
  }
}

// ---- queries

TEST_F(SearchTest, AnotherClassGivesTheDefaultConditionAndTheSameKeepsIt) {
  TSearchQueries queries(fSession.get(), nullptr);
  TSearchQuery* query = queries.Add(TRef<IDataClass>(fClass.get()));
  // A limit other than 5000 makes the reset by the change of class visible.
  query->SetLimit(12);
  query->SetDataClass(TRef<IDataClass>(fPeople.get()));
  EXPECT_EQ(query->GetLimit(), 5000);
  EXPECT_EQ(query->GetName(), "PEOPLE");
  EXPECT_EQ(query->GetLabel(), "People");
  TRef<ICondition> condition = query->GetQueryCondition();
  struct TItem {
    const char* Field;
    const char* Label;
    TConditionOperator Operator;
  };
  const std::vector<TItem> expected = {
      {"NAME", "Name", coContaining}, {"CODE", "Code", coContaining}, {"AGE", "Age", coEqual}};
  ASSERT_EQ(condition->Count(), 3);
  for (size_t i = 0; i < expected.size(); ++i) {
    TRef<IConditionItem> item = condition->Get(static_cast<int32_t>(i));
    EXPECT_EQ(item->GetFieldName(), expected[i].Field);
    EXPECT_EQ(item->GetLabel(), expected[i].Label);
    EXPECT_EQ(item->GetOperator(), expected[i].Operator);
    ASSERT_EQ(item->GetParams()->Count(), 1);
    // Default parameters exist but are null, which is why the condition as a whole still needs a
    // value below.
    EXPECT_TRUE(item->GetParams()->Get(0)->IParameter_GetValue().IsNull());
    if (i > 0) {
      EXPECT_EQ(item->GetBind(), "and");
    }
  }
  EXPECT_TRUE(query->GetConditionNeedsValue());

  // The same class again keeps a condition the user changed.
  condition->Get(2)->ClearParams();
  // A value on AGE and a limit of 30 mark the query as touched; setting PEOPLE again must rebuild
  // neither.
  condition->Get(2)->AddParam(Variant(int32_t(40)));
  query->SetLimit(30);
  query->SetDataClass(TRef<IDataClass>(fPeople.get()));
  EXPECT_EQ(VarToStr(query->GetQueryCondition()->Get(2)->Value()), "40");
  EXPECT_EQ(query->GetLimit(), 30);

  // The fields shown in results or in search, in order.
  TClassFields* shown = query->GetQueryFields();
  // ID is missing from the expected names because it has no visibility flag. OUSR is present:
  // being a system field keeps it out of the default condition, not out of this list.
  std::vector<std::string> names;
  for (int32_t i = 0; i < shown->Count(); ++i) names.push_back(shown->Get(i)->GetName());
  EXPECT_EQ(names, (std::vector<std::string>{"NAME", "CODE", "AGE", "NOTE", "OUSR"}));
}

TEST_F(SearchTest, LookUpsByNameIgnoreCaseAndByClassNameDoNot) {
  TSearchQueries queries(fSession.get(), nullptr);
  TSearchQuery* people = queries.Add(std::string("PEOPLE"));
  TSearchQuery* orders = queries.Add(std::string("ORDERS"));
  EXPECT_EQ(queries.GetByName("people"), people);
  EXPECT_EQ(queries.GetByName("Orders"), orders);
  EXPECT_EQ(queries.GetByDataClassName("ORDERS"), orders);
  EXPECT_EQ(queries.GetByDataClassName("orders"), nullptr);
  EXPECT_EQ(queries.GetByDataClassName(TRef<IDataClass>(fPeople.get())), people);
  EXPECT_EQ(queries.GetByID(orders->GetID()), orders);
  EXPECT_EQ(queries.GetByID("0000000000000000000000000000FFFF"), nullptr);
  // Both an unknown class name and a null class are refused with an assertion, and the count at
  // the end shows that the failed Add left no half-made query behind.
  EXPECT_THROW(queries.Add(std::string("UNKNOWN")), EAssertionFailed);
  EXPECT_THROW(TSearchQuery::Create(TRef<IDataClass>()), EAssertionFailed);
  EXPECT_EQ(queries.Count(), 2);
}

TEST_F(SearchTest, ARootQueryRenamesANewSearchBeingEdited) {
  TSearches list(fSession.get());
  fReading->SearchDefinition = "{}";
  struct TCase {
    const char* Label;
    bool Editing;
    const char* After;
  };
  // The label is replaced as a whole if it contains "New Search" anywhere, so "My New Search 2"
  // loses its own words too. The search must also be in edit mode, and a label without those words
  // stays.
  for (const TCase& c :
       {TCase{"New Search", true, "New Search on People"}, TCase{"My New Search 2", true, "New Search on People"},
        TCase{"New Search", false, "New Search"}, TCase{"Mine", true, "Mine"}}) {
    // The list lives through all cases, so each search gets an identifier of its own.
    TRef<TSearch> search = SavedSearch(list, NewGuid());
    Put(search, "LABEL", Variant(std::string(c.Label)));
    if (c.Editing) search->Edit();
    search->Queries()->Add(TRef<IDataClass>(fPeople.get()));
    EXPECT_EQ(search->GetLabel(), c.After) << c.Label;
    // A sub-query renames nothing.
    Put(search, "LABEL", Variant(std::string("New Search")));
    // In the editing cases the search is still in edit mode with a label that would match, so the
    // level of the query alone keeps the label unchanged.
    search->Queries()->Get(0)->GetSubQueries()->Add(TRef<IDataClass>(fClass.get()));
    EXPECT_EQ(search->GetLabel(), "New Search");
  }
}

TEST_F(SearchTest, AMissingMustValueIsAWarningAndReadsNothing) {
  TSearchQueries queries(fSession.get(), nullptr);
  TSearchQuery* query = queries.Add(TRef<IDataClass>(fPeople.get()));
  query->SetLabel("Persons");
  // Item 1 is CODE, whose default parameter is null. Must turns that missing value from acceptable
  // into an error.
  query->GetQueryCondition()->Get(1)->SetMust(true);
  // Execute on the collection checks before it reads. The message names the query by its label
  // "Persons", not by the class label "People".
  const EClientError e = ClientErrorOf([&] { queries.Execute(); });
  EXPECT_EQ(e.Severity(), esWarning);
  EXPECT_EQ(e.Description(), "A required field in the view condition is missing (Persons)!");
  EXPECT_EQ(e.Method(), "CheckMustConditionNeedsValue");
  EXPECT_EQ(fReading->CountOf("RecordsRead"), 0);
  // A sub-query's must value counts as well.
  query->GetQueryCondition()->Get(1)->SetMust(false);
  TSearchQuery* sub = query->GetSubQueries()->Add(TRef<IDataClass>(fPeople.get()));
  sub->GetQueryCondition()->Get(0)->SetMust(true);
  // Here the root's own must flag is off again, so the exception can come only from the walk into
  // the sub-queries.
  EXPECT_THROW(query->CheckMustConditionNeedsValue(), EClientError);
}

TEST_F(SearchTest, ARunReadsWithTheConditionLimitAndTheSearchListsDeniedRights) {
  TRef<TSearches> list = MakeRef<TSearches>(fSession.get());
  TRef<TSearch> search = SavedSearch(*list);
  fReading->SearchDefinition = "{}";
  TSearchQuery* query = search->Queries()->Add(TRef<IDataClass>(fClass.get()));
  EXPECT_EQ(query->GetRecords(), nullptr);
  query->GetQueryCondition()->Where("NAME", coEqual, Variant(std::string("x")), false);
  query->SetLimit(25);
  // The answer has to be queued before Execute, which consumes it for its read.
  fReading->Answers.push_back({Rows({{kID1, "one"}, {kID2, "two"}}, "MAIN")});
  query->Execute();
  ASSERT_EQ(fReading->Reads.size(), 1u);
  EXPECT_EQ(fReading->Reads[0].MaxRecordCount, 25);
  EXPECT_NE(fReading->Reads[0].Condition->ToString().find("\"NAME\""), std::string::npos);
  TDataRecords* records = query->GetRecords();
  ASSERT_NE(records, nullptr);
  EXPECT_EQ(records->Count(), 2);
  EXPECT_EQ(records->GetName(), "ORDERS");
  // The record list made by the run takes over the denied rights of the list that holds the
  // search, so results are no more open than the search itself.
  EXPECT_EQ(records->DataDenyRights().ToString(), list->DataDenyRights().ToString());
  // A later change of the query's condition is not the list's.
  query->GetQueryCondition()->Clear();
  // The list keeps its own copy of the condition, and clearing the query's leaves the one item on
  // NAME there.
  EXPECT_EQ(records->GetCondition()->Count(), 1);

  TSearchQuery* sub = query->GetSubQueries()->Add(TRef<IDataClass>(fClass.get()));
  // Asking for the records must raise an Exception that is not an assertion, while Execute below
  // must raise an assertion. Handlers are tried from the top, so the one for EAssertionFailed has
  // to stand first.
  try {
    sub->GetRecords();
    ADD_FAILURE() << "records of a sub-query";
  } catch (const EAssertionFailed&) {
    ADD_FAILURE() << "an assertion for the records of a sub-query";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "TSearchQuery.Records on sub or detail queries are initialized only after calling Execute method!!!");
  }
  try {
    sub->Execute();
    ADD_FAILURE() << "ran a sub-query";
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(std::string(e.what()).find("TSearchQuery.Execute must NOT be called on sub or detail queries!!!"),
              std::string::npos);
  }
}

// ---- searches

TEST_F(SearchTest, AddAndEditSendTheDefinitionAndTheFlagsBit) {
  TRef<TSearches> list = MakeRef<TSearches>(fSession.get());
  TRef<TSearch> search(dynamic_cast<TSearch*>(list->Add().get()));
  EXPECT_EQ(search->Searches(), list.get());
  // A known identifier replaces the generated one so that the recorded argument can be compared.
  Put(search, "ID", Variant(kID3));
  Put(search, "FLAGS", Variant(int32_t(1)));
  search->Queries()->Add(TRef<IDataClass>(fClass.get()));
  EXPECT_TRUE(search->IsModified());
  search->Save();
  EXPECT_EQ(fReading->CountOf("SearchAdd"), 1);
  // A new search has nothing stored on the node, so its queries start empty without a request.
  EXPECT_EQ(fReading->CountOf("SearchGetDefinition"), 0);
  EXPECT_EQ(SentDefinition("SearchAdd"), search->Queries()->SaveToString());
  EXPECT_EQ(fReading->LastOf("SearchAdd").Args[0], TFakeRecordingSession::Arg(kID3));
  EXPECT_EQ(VarToInt64(search->GetValueByName("FLAGS")), 1);
  EXPECT_FALSE(search->Queries()->IsModified());
  EXPECT_FALSE(search->IsModified());

  // A second query alone is a change that the edit sends, the bit set with it.
  search->Queries()->Add(TRef<IDataClass>(fPeople.get()));
  search->Save();
  EXPECT_EQ(fReading->CountOf("SearchEdit"), 1);
  // Bit 2048 follows the number of queries: with two, the flags go from 1 to 2049. Since that
  // changes the record too, the edit's data argument is not "nil".
  EXPECT_EQ(VarToInt64(search->GetValueByName("FLAGS")), 1 | 2048);
  EXPECT_EQ(SentDefinition("SearchEdit"), search->Queries()->SaveToString());
  EXPECT_NE(fReading->LastOf("SearchEdit").Args[1], "nil");
  EXPECT_FALSE(search->IsModified());

  search->Queries()->Delete(1);
  // Marked by hand so that the save below does not depend on Delete setting the flag. Back at one
  // query, 2049 becomes 1 again: bit 2048 is cleared and the other bit is kept.
  search->Queries()->SetModified(true);
  search->Save();
  EXPECT_EQ(VarToInt64(search->GetValueByName("FLAGS")), 1);
}

TEST_F(SearchTest, ADeleteSendsOneSearchDelete) {
  TRef<TSearches> list = MakeRef<TSearches>(fSession.get());
  TRef<TSearch> search = SavedSearch(*list);
  list->Delete(0);
  EXPECT_EQ(fReading->CountOf("SearchDelete"), 1);
  EXPECT_EQ(fReading->LastOf("SearchDelete").Args[0], TFakeRecordingSession::Arg(kID1));
  // Searches have their own delete call on the node; the general record delete must not be sent as
  // well.
  EXPECT_EQ(fReading->CountOf("RecordDelete"), 0);
}

TEST_F(SearchTest, ASavedSearchReadsItsDefinitionOnFirstUseAndAgainAfterACancel) {
  TRef<TSearches> list = MakeRef<TSearches>(fSession.get());
  TRef<TSearch> search = SavedSearch(*list);
  TSearchQueries model(fSession.get(), nullptr);
  model.Add(TRef<IDataClass>(fPeople.get()));
  fReading->SearchDefinition = model.SaveToString();
  ASSERT_EQ(search->Queries()->Count(), 1);
  EXPECT_EQ(fReading->CountOf("SearchGetDefinition"), 1);
  EXPECT_FALSE(search->IsModified());
  search->Edit();
  search->Queries()->Add(TRef<IDataClass>(fClass.get()));
  EXPECT_TRUE(search->IsModified());
  search->Cancel();
  // Counted before Queries() is called again, so Cancel itself fetches the definition. The
  // requests add up as one for the first use, the second here and the third after the next cancel.
  EXPECT_EQ(fReading->CountOf("SearchGetDefinition"), 2);
  EXPECT_EQ(search->Queries()->SaveToString(), model.SaveToString());
  EXPECT_FALSE(search->IsModified());
  // An empty definition empties the queries, also after a cancel of the record's own change.
  fReading->SearchDefinition.clear();
  search->Edit();
  // Changes the record and leaves the queries alone; the cancel still reads the definition again.
  search->SetCategory("other");
  search->Cancel();
  EXPECT_EQ(search->Queries()->Count(), 0);
  EXPECT_EQ(fReading->CountOf("SearchGetDefinition"), 3);
  // Also when the queries alone had changed.
  search->Edit();
  search->Queries()->Add(TRef<IDataClass>(fClass.get()));
  search->Cancel();
  EXPECT_EQ(search->Queries()->Count(), 0);
  EXPECT_FALSE(search->IsModified());
}

TEST_F(SearchTest, ANewSearchIsNamedByTheTimeAndLabelledAsACopy) {
  TRef<TSearches> list = MakeRef<TSearches>(fSession.get());
  // The clock may pass a second while Add runs, so the name may match the time taken before or the
  // one taken after.
  const TDateTime before = NowUTC();
  TRef<TSearch> search(dynamic_cast<TSearch*>(list->Add().get()));
  const TDateTime after = NowUTC();
  const std::string name = search->GetName();
  EXPECT_TRUE(name == FormatDateTime("d-m-yy:h:n:s", before) || name == FormatDateTime("d-m-yy:h:n:s", after)) << name;
  EXPECT_EQ(search->GetLabel(), " (copy)");
  EXPECT_EQ(fReading->CountOf("SearchGetDefinition"), 0);
  EXPECT_EQ(search->Queries()->Count(), 0);
  EXPECT_EQ(search->ObjectType(), "SEARCH");
}

TEST_F(SearchTest, RefusedMembersAndAssignments) {
  TRef<TSearches> list = MakeRef<TSearches>(fSession.get());
  TRef<TSearch> search(dynamic_cast<TSearch*>(list->Add().get()));
  for (const auto& [call, text] : std::vector<std::pair<std::function<void()>, std::string>>{
           {[&] { search->GetLastAccessTime(); }, "DO NOT use TSearch.GetLastAccessTime"},
           {[&] { search->SetLastAccessTime(0); }, "DO NOT use TSearch.SetLastAccessTime"}}) {
    try {
      call();
      ADD_FAILURE() << text;
    } catch (const EAssertionFailed& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
  // A general record list over the very same class. Assign is refused by the kind of list or
  // record, not by the class behind it.
  TRef<TDataRecords> plain = MakeRef<TDataRecords>(fSession.get(), TRef<IDataClass>(fSearchClass.get()), false);
  EXPECT_THROW(list->Assign(plain.get()), Exception);
  TRef<TRecord> record = plain->Add();
  EXPECT_THROW(search->Assign(record.get()), Exception);

  // A copy of a search holds copies of its queries.
  search->Queries()->Add(TRef<IDataClass>(fPeople.get()));
  TRef<TSearch> copy(dynamic_cast<TSearch*>(list->Add().get()));
  copy->Assign(search.get());
  ASSERT_EQ(copy->Queries()->Count(), 1);
  // Different objects with equal text: the text includes the query identifiers, so a copied query
  // keeps the identifier of its source.
  EXPECT_NE(copy->Queries()->Get(0), search->Queries()->Get(0));
  EXPECT_EQ(copy->Queries()->SaveToString(), search->Queries()->SaveToString());
}

}  // namespace
}  // namespace kestrova::test

namespace kestrova::test {
namespace {

TEST_F(SearchTest, AGranteeListsItsSearchesOnceAndCreatesNewOnes) {
  TUser* user = fSession->GetLoggedUser()->GetUser();
  ASSERT_NE(user, nullptr);
  fReading->Answers.push_back({Rows({{kID1, "first"}, {kID2, "second"}}, "MAIN")});
  TRef<TSearches> searches = user->GetSearches();
  ASSERT_EQ(searches->Count(), 2);
  EXPECT_EQ(searches->GetByName("second"), searches->Get(1));
  EXPECT_EQ(searches->GetByID(kID1), searches->Get(0));
  // The same list object comes back and no second read is made, so later callers share the first
  // one's records.
  EXPECT_EQ(user->GetSearches().get(), searches.get());
  EXPECT_EQ(fReading->CountOf("RecordsRead"), 1);
  EXPECT_EQ(searches->GetDataClass().get(), static_cast<IDataClass*>(fSearchClass.get()));

  TRef<TSearch> fresh = user->CreateSearch();
  EXPECT_TRUE(fresh->IsNew());
  // A search made this way belongs to no list, in contrast to one from TSearches::Add.
  EXPECT_EQ(fresh->Records(), nullptr);
  EXPECT_EQ(fresh->GetDataClass().get(), static_cast<IDataClass*>(fSearchClass.get()));
  EXPECT_EQ(fresh->Queries()->Count(), 0);
  EXPECT_EQ(fReading->CountOf("SearchGetDefinition"), 0);
}

}  // namespace
}  // namespace kestrova::test

namespace kestrova::test {
namespace {

TEST_F(SearchTest, ANewSearchOfAClassRepeatingItsBasesIdentifierSaves) {
  // The node's SYS$SEARCH repeats fields of SYS$DATA: the first of each name holds the value.
  TRef<TFakeDataClass> repeated = MakeRef<TFakeDataClass>("SYS$SEARCH", "Saved Search");
  repeated->Granted = TRights("c,w,d");
  repeated->AddField("ID", D::dtFixString)->SetMust(true);
  repeated->AddField("CDAT", D::dtDateTime);
  // The second ID is a must field as well, yet the value sits in the first. A must check that
  // looked at each field by itself would find this one empty and refuse the save.
  repeated->AddField("ID", D::dtFixString)->SetMust(true);
  repeated->AddField("NAME")->SetMust(true);
  repeated->AddField("LABEL");
  // Swapped in before the list is made, because TSearches gets no class passed and finds it
  // through the session.
  fClasses->List.front() = TRef<IDataClass>(repeated.get());
  TRef<TSearches> list = MakeRef<TSearches>(fSession.get());
  TRef<TSearch> search(dynamic_cast<TSearch*>(list->Add().get()));
  ASSERT_FALSE(search->GetID().empty());
  search->Save();
  EXPECT_EQ(fReading->CountOf("SearchAdd"), 1);
  // A must value that is missing still is.
  TRef<TSearch> unnamed(dynamic_cast<TSearch*>(list->Add().get()));
  unnamed->SetValueByName("NAME", Variant::Null());
  const EClientError e = ClientErrorOf([&] { unnamed->Save(); });
  // The whole message is compared, so it also shows that the repeated ID is not reported next to
  // NAME. The unchanged count below shows that nothing was sent.
  EXPECT_EQ(e.Description(), "Field NAME is missing a value\r\n");
  EXPECT_EQ(fReading->CountOf("SearchAdd"), 1);
}

}  // namespace
}  // namespace kestrova::test
