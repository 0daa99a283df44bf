// Server.Service.Search.Drivers.test.cpp - saved searches on a system database of the backend's
// real driver: who reads a search, its definition byte for byte, a failed add that leaves nothing,
// and the identifiers a search operation refuses (a class's, whose definition rows share the table).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Rtl.Stream.h"
#include "RecordServices.h"
#include "Server.Service.Search.h"

namespace kestrova {
namespace {

using test::Id;
using test::TCaller;

// Fixture for saved searches: sets up the class SYS$SEARCH with its table and wraps the service
// calls per caller.
class SavedSearches : public test::RecordServicesTest {
protected:
  void SetUp() override {
    RecordServicesTest::SetUp();
    // The class has security and builds on the SYS$DATA class, so one search is spread over
    // several tables. The tests on failed adds and deletes check each of them.
    fSearches = Class("SYS$SEARCH", TFakeDataClass::kHasSecurity, TRef<IDataClass>(SysData().get()));
    // The field is added before the table is made, so that the table gets its column.
    fSearches->AddField("NAME")->SetSize(100);
    MakeTable(TRef<IDataClass>(fSearches.get()));
  }
  TRef<TSearchService> Service(const TRef<TServerSession>& session) {
    return MakeRef<TSearchService>(fNode.Server.get(), TRef<IServerSession>(session.get()));
  }
  TRef<TSearchService> Service(TCaller caller) { return Service(Session(caller)); }
  void Add(TCaller caller, const std::string& id, const std::string& definition, const std::string& name = "mine") {
    TStringStream stream(definition);
    TRef<TParameters> values = MakeRef<TParameters>();
    values->Add("NAME", Variant(std::string_view(name)));
    Service(caller)->SearchAdd(id, TRef<IParameters>(values.get()), &stream);
  }
  std::string Definition(TCaller caller, const std::string& id) {
    // The stream starts with other content, so a read that appended, or left the stream alone when
    // there is no definition, would be noticed.
    TStringStream stream("left over");
    Service(caller)->SearchGetDefinition(id, &stream);
    return stream.DataString();
  }
  //! The identifiers of the searches the caller reads.
  std::vector<std::string> Readable(TCaller caller, const std::string& granteeID = {}) {
    // The grantee is passed on as asked, while the session stays that of the caller; the rights
    // test plays these two against each other.
    TRef<IData> read = Service(caller)->SearchesRead(granteeID);
    std::vector<std::string> ids;
    for (int32_t r = 0; read && r < read->GetRecordsCount(); ++r) ids.push_back(V2Str(read->GetValueByName(r, "ID")));
    // Sorted so that the comparison does not depend on the order in which the searches are read.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Counts the rows of the identifier whatever their TYP. The default of -1 keeps a missing value
  // from passing as 0 rows.
  int32_t Definitions(const std::string& id) {
    return V2Int(Select("SELECT COUNT(*) FROM SYS$BINARIES WHERE ID = :ID", {{"ID", id}})->GetValue(0, 0), -1);
  }

  TRef<TFakeDataClass> fSearches;
};

TEST_F(SavedSearches, ASearchIsReadByWhomItsRightsAllowWhateverGranteeIsAskedFor) {
  const std::string mine = Id(1001), roots = Id(1002);
  AddGrantee(Id(51), "root", 1);
  Add(TCaller::Owner, mine, "owner's");
  TRef<TServerSession> root = SessionOf(Id(51), "root");
  TStringStream stream("root's");
  // Values may be null; the search then consists of its record and definition alone.
  Service(root)->SearchAdd(roots, nullptr, &stream);
  EXPECT_EQ(V2Str(ValueOf("SYS$ACL", mine, "ACL")), "alice:Full");
  // A search added by root gets neither an access list nor rights, unlike the owner's above. Of
  // the callers below, only the node therefore reads it.
  EXPECT_EQ(CountOf("SYS$ACL", roots), 0);
  EXPECT_EQ(CountOf("SYS$GRANTEE_RIGHTS", roots), 0);
  struct TCase {
    TCaller Caller;
    std::vector<std::string> Reads;
  };
  // The administrator reads neither search: in this list of callers, only the owner and the node
  // get past the rights.
  for (const TCase& c : {TCase{TCaller::Anonymous, {}}, TCase{TCaller::User, {}}, TCase{TCaller::Owner, {mine}},
                         TCase{TCaller::Administrator, {}}, TCase{TCaller::Node, {mine, roots}}}) {
    SCOPED_TRACE(test::NameOf(c.Caller));
    // Asks without a grantee, for the owner, for the user and for the caller itself. The result
    // may not change, so naming the owner does not open the owner's searches.
    for (const std::string& asked : {std::string(), test::kOwnerID, test::kUserID, test::IdOf(c.Caller)})
      EXPECT_EQ(Readable(c.Caller, asked), c.Reads) << asked;
  }
}

TEST_F(SavedSearches, TheDefinitionComesBackAsExactlyTheBytesGiven) {
  std::string big;
  while (big.size() < 1024 * 1024) big += "{\"query\": \"SELECT * FROM DOCS\", \"label\": \"Gr\xC3\xBC\xC3\x9F\x65 \xF0\x9F\x94\x8D\"}\n";
  // Cut five bytes short of a megabyte, because the ending added next is a four-byte emoji and one
  // "!".
  big.resize(1024 * 1024 - 5);
  big += "\xF0\x9F\x98\x80!";  // ends on an emoji
  struct TCase {
    const char* What;
    std::string Bytes;
  };
  // Raised before use, so the cases get 1001 to 1004.
  int n = 1000;
  for (const TCase& c : {TCase{"empty", ""}, TCase{"plain", "SELECT 1"},
                         TCase{"non-ASCII and emoji", "Stra\xC3\x9F\x65 \xE2\x82\xAC \xF0\x9F\x94\x8D \xE6\xBC\xA2"},
                         TCase{"one megabyte", big}}) {
    SCOPED_TRACE(c.What);
    const std::string id = Id(++n);
    Add(TCaller::Owner, id, c.Bytes);
    // Compares whole strings by length and bytes, so a changed encoding, a lost line end or a cut
    // at some buffer size would show.
    EXPECT_EQ(Definition(TCaller::Owner, id), c.Bytes);
  }
  EXPECT_EQ(big.size(), 1024u * 1024u);

  // A new definition replaces it; an edit without a stream keeps it, one with a stream changes it.
  const std::string id = Id(1001);
  TStringStream next("next");
  Service(TCaller::Owner)->SearchSetDefinition(id, &next);
  EXPECT_EQ(Definition(TCaller::Owner, id), "next");
  TRef<TParameters> values = MakeRef<TParameters>();
  values->Add("NAME", Variant("renamed"));
  // A null stream means "keep the definition", which differs from a stream without content.
  Service(TCaller::Owner)->SearchEdit(id, TRef<IParameters>(values.get()), nullptr);
  EXPECT_EQ(Definition(TCaller::Owner, id), "next");
  EXPECT_EQ(V2Str(ValueOf("SYS$SEARCH", id, "NAME")), "renamed");
  TStringStream edited("edited");
  Service(TCaller::Owner)->SearchEdit(id, TRef<IParameters>(values.get()), &edited);
  EXPECT_EQ(Definition(TCaller::Owner, id), "edited");
  // After a set and an edit there is still a single row, so the definition was replaced and not
  // added a second time.
  EXPECT_EQ(Definitions(id), 1);
}

TEST_F(SavedSearches, ASearchWithoutADefinitionGetsOneOnlyBySettingIt) {
  const std::string id = Id(1001);
  Add(TCaller::Owner, id, "first");
  // Removes the definition behind the service's back; record, name and rights of the search
  // remain.
  Exec("DELETE FROM SYS$BINARIES WHERE ID = :ID", {{"ID", id}});
  // A missing definition reads as empty and is no error, and the earlier content of the stream is
  // gone.
  EXPECT_EQ(Definition(TCaller::Owner, id), "");
  TStringStream edited("edited");
  // The edit passes without an error although it finds no row to change, and it creates none.
  Service(TCaller::Owner)->SearchEdit(id, nullptr, &edited);
  EXPECT_EQ(Definitions(id), 0);
  TStringStream set("set");
  Service(TCaller::Owner)->SearchSetDefinition(id, &set);
  EXPECT_EQ(Definition(TCaller::Owner, id), "set");
}

TEST_F(SavedSearches, AFailedAddLeavesNeitherRecordNorDefinition) {
  // A grantee unknown to SYS$GRANTEE: its grant fails after the record and the definition.
  TRef<TServerSession> ghost = SessionOf(Id(77), "ghost");
  TStringStream stream("lost");
  // The add fails late, at the grant, so the rows written up to then have to be undone together.
  EXPECT_ANY_THROW(Service(ghost)->SearchAdd(Id(1001), nullptr, &stream));
  for (const char* table : {"SYS$DATA", "SYS$SEARCH", "SYS$BINARIES", "SYS$ACL", "SYS$GRANTEE_RIGHTS"})
    EXPECT_EQ(CountOf(table, Id(1001)), 0) << table;
  // The same identifier is free afterwards.
  Add(TCaller::Owner, Id(1001), "kept");
  // Shows that the failed add left no key behind that would block the next one.
  EXPECT_EQ(Definition(TCaller::Owner, Id(1001)), "kept");
}

TEST_F(SavedSearches, ADeleteTakesTheDefinitionAndLaterSearchCallsOfItsIdentifierAreRefused) {
  const std::string id = Id(1001);
  Add(TCaller::Owner, id, "gone soon");
  Service(TCaller::Owner)->SearchDelete(id);
  // The rights tables are checked as well, since rows left there would apply to a later record
  // with the same identifier.
  for (const char* table : {"SYS$DATA", "SYS$SEARCH", "SYS$BINARIES", "SYS$ACL", "SYS$GRANTEE_RIGHTS"})
    EXPECT_EQ(CountOf(table, id), 0) << table;
  TStringStream stream("again");
  try {
    Service(TCaller::Owner)->SearchSetDefinition(id, &stream);
    // Reached only if the call did not throw, which is the failure here.
    ADD_FAILURE() << "set";
  } catch (const EServerError& e) {
    EXPECT_EQ(e.Method(), "SearchSetDefinition SYS$SEARCH");
    EXPECT_NE(std::string(e.what()).find("There is no saved search " + id), std::string::npos) << e.what();
  }
  // The refusal must come before the write, or a definition without a search would be left behind.
  EXPECT_EQ(Definitions(id), 0);
}

TEST_F(SavedSearches, AnIdentifierOfAnotherRecordIsRefusedAndItsRowsStay) {
  // A class's record with its definition, layout and script rows in SYS$BINARIES.
  const std::string cls = Id(2001);
  // The record exists, but as one of SYS$CLASS. A check for mere existence would let the calls
  // below through, so the class of the record has to count.
  Exec("INSERT INTO SYS$DATA (ID, CLS, STATUS) VALUES (:ID, 'SYS$CLASS', 0)", {{"ID", cls}});
  for (int type : {1, 2, 3})
    Exec("INSERT INTO SYS$BINARIES (ID, TYP, BIN) VALUES (:ID, :T, 'class row')", {{"ID", cls}, {"T", type}});
  // The method name is kept beside the call because it is also the start of the method text
  // expected in the exception.
  struct TCase {
    const char* Method;
    std::function<void(TSearchService&)> Call;
  };
  const std::vector<TCase> cases{
      {"SearchGetDefinition", [&](TSearchService& s) { TStringStream out; s.SearchGetDefinition(cls, &out); }},
      {"SearchSetDefinition", [&](TSearchService& s) { TStringStream in("wiped"); s.SearchSetDefinition(cls, &in); }},
      {"SearchEdit", [&](TSearchService& s) { TStringStream in("wiped"); s.SearchEdit(cls, nullptr, &in); }},
      {"SearchDelete", [&](TSearchService& s) { s.SearchDelete(cls); }},
  };
  for (TCaller caller : test::kCallers) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(test::NameOf(caller)) + " " + c.Method);
      try {
        // Each call runs in a new service and session, so a refusal cannot influence the next one.
        c.Call(*Service(caller));
        ADD_FAILURE() << "passed";
      } catch (const EServerError& e) {
        EXPECT_EQ(e.Method(), std::string(c.Method) + " SYS$SEARCH");
      }
      // Checked after each call, so a failure points to the caller and method that removed or
      // added a row.
      EXPECT_EQ(Definitions(cls), 3);
      EXPECT_EQ(CountOf("SYS$DATA", cls), 1);
      // The count alone would miss an overwritten row, so the content is compared too; TYP 1 is
      // one of the three rows inserted above.
      EXPECT_EQ(V2Str(Select("SELECT BIN FROM SYS$BINARIES WHERE ID = :ID AND TYP = 1", {{"ID", cls}})->GetValue(0, 0)),
                "class row");
    }
  }
}

}  // namespace
}  // namespace kestrova
