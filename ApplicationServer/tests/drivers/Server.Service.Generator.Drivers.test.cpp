// Server.Service.Generator.Drivers.test.cpp - the sequence generators on the real driver: the
// values of a new generator with and without its start and increment, edits that change only the
// row, alter, restart or rename the sequence (its counter carried over), changes that fail
// leaving sequence and row as they were, names that are refused, an unknown name's draw, an
// empty table, and who may change or use generators.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common.Exception.h"
#include "FakeServerServices.h"
#include "NodeDatabase.h"
#include "Server.Service.Generator.h"

namespace kestrova::test {
namespace {

// Fixed identifiers for the tests that come back to the same row; the loops take theirs from IdOf.
const std::string kG1 = "000000000000000000000000000000a1";
const std::string kG2 = "000000000000000000000000000000a2";

// Fixture around one node database. Changes go through the generator service, and their effect is
// checked in three places: the values drawn from the sequence, the row as GeneratorsRead gives it,
// and the counts of statements that reached the database.
class Generators : public ::testing::Test {
protected:
  void SetUp() override { fNode.CreateSystemTables(); }
  // The service of the node's own session, or of another.
  TRef<TGeneratorService> Service(TRef<IServerSession> session = nullptr) {
    // Makes a new service at each call, so nothing a test sees can rest on state kept in a service
    // object. Without a session it acts as the node's Root.
    return MakeRef<TGeneratorService>(fNode.Server.get(), session ? session : TRef<IServerSession>(fNode.Root.get()));
  }
  // Uses up a value: each call moves the sequence on, which the expected numbers of later draws
  // have to allow for.
  int64_t Next(const std::string& name) { return VarToInt64(Service()->GeneratorNextValue(name)); }
  std::vector<int64_t> Draw(const std::string& name, int count) {
    std::vector<int64_t> values;
    for (int i = 0; i < count; ++i) values.push_back(Next(name));
    return values;
  }
  // The row of the id: name, start, increment and code, or empty when there is none.
  std::string Row(const std::string& id) {
    // Searches the whole table as the service reads it. A generator G with start 0, increment 1
    // and no code gives "G|0|1|", with the last bar kept.
    TRef<IData> rows = Service()->GeneratorsRead();
    const int32_t r = rows->Find("ID", Variant(id));
    if (r < 0) return {};
    return VarToStr(rows->GetValueByName(r, "NAME")) + "|" + VarToStr(rows->GetValueByName(r, "STARTWITH")) + "|" +
           VarToStr(rows->GetValueByName(r, "INCREMENTBY")) + "|" + VarToStr(rows->GetValueByName(r, "CODE"));
  }
  // Finds out by drawing, so a sequence that exists loses a value. Use it where the sequence is
  // expected to be gone or where the counter no longer matters.
  bool SequenceExists(const std::string& name) {
    try {
      Next(name);
      return true;
    } catch (const EServerError&) {
      return false;
    }
  }
  // The schema statements a change runs.
  template <class F>
  int SchemaStatements(F&& change) {
    // Takes the difference of the running count, so statements from the set-up or from earlier
    // changes do not matter.
    const int before = fNode.Counter->Schema.load();
    change();
    return fNode.Counter->Schema.load() - before;
  }

  TNodeDatabase fNode;
};

// A start of 0 stands for "none given": the first value is then 1, so increment 2 gives 1, 3, 5.
// Any other start used here is itself the first value, as 5 gives 5, 6, 7. The row keeps the 0 as
// it was passed.
TEST_F(Generators, ANewGeneratorCountsFromItsStartByItsIncrement) {
  const struct {
    const char* Name;
    int32_t Start, Increment;
    std::vector<int64_t> Values;
  } cases[] = {{"G_DEFAULT", 0, 1, {1, 2, 3}}, {"G_BY_TWO", 0, 2, {1, 3, 5}}, {"G_FROM_FIVE", 5, 1, {5, 6, 7}},
               {"G_FROM_TEN_BY_TEN", 10, 10, {10, 20, 30}}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Service()->GeneratorAdd(IdOf(++n), c.Name, "code", c.Start, c.Increment);
    EXPECT_EQ(Draw(c.Name, 3), c.Values);
    EXPECT_EQ(Row(IdOf(n)), std::string(c.Name) + "|" + std::to_string(c.Start) + "|" + std::to_string(c.Increment) +
                              "|code");
  }
  // Start 0 and increment 1 are the database's defaults: the sequence is made and not altered.
  const int plain = SchemaStatements([&] { Service()->GeneratorAdd(IdOf(10), "G_PLAIN", "", 0, 1); });
  const int altered = SchemaStatements([&] { Service()->GeneratorAdd(IdOf(11), "G_ALTERED", "", 0, 2); });
  EXPECT_GT(plain, 0);
  // Compares the two counts rather than fixing either: the increment of 2 must cost at least one
  // schema statement more than the defaults.
  EXPECT_GT(altered, plain);
}

TEST_F(Generators, AnEditWithNothingOfTheSequenceChangedChangesOnlyTheRow) {
  Service()->GeneratorAdd(kG1, "G", "old code", 0, 1);
  EXPECT_EQ(Draw("G", 2), (std::vector<int64_t>{1, 2}));
  // The last argument forces a restart. Without it and with the same name, start and increment,
  // the new code is a matter of the row alone.
  EXPECT_EQ(SchemaStatements([&] { Service()->GeneratorEdit(kG1, "G", "new code", 0, 1, false); }), 0);
  EXPECT_EQ(Row(kG1), "G|0|1|new code");
  // The counter went on from 2, so the edit did not touch it.
  EXPECT_EQ(Next("G"), 3);
  // Forced, the same values restart the sequence.
  EXPECT_GT(SchemaStatements([&] { Service()->GeneratorEdit(kG1, "G", "new code", 0, 1, true); }), 0);
  EXPECT_EQ(Next("G"), 1);
}

TEST_F(Generators, ANewStartOrIncrementAltersTheSequence) {
  Service()->GeneratorAdd(kG1, "G", "", 0, 1);
  // Moves the counter away from its start, so that the 100 below can only come from the edit.
  Draw("G", 3);
  Service()->GeneratorEdit(kG1, "G", "", 100, 1, false);
  EXPECT_EQ(Draw("G", 2), (std::vector<int64_t>{100, 101}));
  // A new increment alone also restarts the sequence at its start: the draws are 100 and 105, not
  // 106 and 111.
  Service()->GeneratorEdit(kG1, "G", "", 100, 5, false);
  EXPECT_EQ(Draw("G", 2), (std::vector<int64_t>{100, 105}));
  EXPECT_EQ(Row(kG1), "G|100|5|");
}

TEST_F(Generators, ARenameCarriesTheCounterOver) {
  Service()->GeneratorAdd(kG1, "OLD_NAME", "", 0, 3);
  EXPECT_EQ(Draw("OLD_NAME", 3), (std::vector<int64_t>{1, 4, 7}));
  Service()->GeneratorEdit(kG1, "NEW_NAME", "", 0, 3, false);
  EXPECT_FALSE(SequenceExists("OLD_NAME"));
  const int64_t first = Next("NEW_NAME");
  // Asks for more than 7 and not for exactly 10: the rename may skip values but must not give out
  // one again. The next line shows that the increment of 3 came along.
  EXPECT_GT(first, 7);
  EXPECT_EQ(Next("NEW_NAME"), first + 3);
  EXPECT_EQ(Row(kG1), "NEW_NAME|0|3|");

  // A rename with a new start restarts there, as asked.
  Service()->GeneratorEdit(kG1, "THIRD_NAME", "", 50, 3, false);
  EXPECT_EQ(Draw("THIRD_NAME", 2), (std::vector<int64_t>{50, 53}));
}

TEST_F(Generators, AnAddThatFailsLeavesNeitherSequenceNorRow) {
  Service()->GeneratorAdd(kG1, "FIRST", "", 0, 1);
  // The same identifier again: the row cannot be inserted.
  EXPECT_ANY_THROW(Service()->GeneratorAdd(kG1, "SECOND", "", 7, 2));
  // The add had more to undo than the row: a sequence left behind would make the retry below fail
  // on its name.
  EXPECT_FALSE(SequenceExists("SECOND"));
  EXPECT_EQ(Row(kG1), "FIRST|0|1|");
  // So a retry under a free identifier succeeds.
  Service()->GeneratorAdd(kG2, "SECOND", "", 7, 2);
  EXPECT_EQ(Draw("SECOND", 2), (std::vector<int64_t>{7, 9}));
}

TEST_F(Generators, ADeleteThatFailsLeavesBothAndOneThatSucceedsLeavesNeither) {
  Service()->GeneratorAdd(kG1, "KEPT", "", 0, 1);
  Next("KEPT");
  // The row of the id goes first, then the sequence of a name that has none fails.
  EXPECT_ANY_THROW(Service()->GeneratorDelete(kG1, "NO_SUCH_SEQUENCE"));
  // The row was already deleted when the second step failed, so its return shows that both steps
  // are undone together.
  EXPECT_EQ(Row(kG1), "KEPT|0|1|");
  // 1 was drawn before the failed delete; the 2 shows that the counter was not reset either.
  EXPECT_EQ(Next("KEPT"), 2);

  Service()->GeneratorDelete(kG1, "KEPT");
  EXPECT_EQ(Row(kG1), "");
  EXPECT_FALSE(SequenceExists("KEPT"));
}

TEST_F(Generators, AnEditOfAnUnknownIdentifierTouchesNothing) {
  Service()->GeneratorAdd(kG1, "G", "", 0, 1);
  const int before = fNode.Counter->Schema.load();
  try {
    // The sequence G exists but the identifier has no row. With a new start and the restart
    // forced, a check made too late would show in the count of schema statements and in the next
    // value.
    Service()->GeneratorEdit(kG2, "G", "", 5, 5, true);
    ADD_FAILURE() << "not refused";
  } catch (const EServerError& e) {
    EXPECT_EQ(e.Message(), "Cannot change generator G. It does not exist.");
  }
  EXPECT_EQ(fNode.Counter->Schema.load(), before);
  EXPECT_EQ(Next("G"), 1);
}

TEST_F(Generators, ANameThatIsNotAPlainNameIsRefusedBeforeAnyStep) {
  // Counts statements of every kind, not just schema changes: the names must be refused before
  // anything is sent to the database.
  const int before = fNode.Counter->Statements.load();
  // One name for each way to fail: empty, a space, a statement separator, a quote, a reserved
  // word, a dot, and a sign and digit at the start.
  for (const char* name : {"", "two words", "G;DROP TABLE SYS$META", "G'", "select", "a.b", "-1"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(Service()->GeneratorAdd(kG1, name, "", 0, 1), EServerError);
    EXPECT_THROW(Service()->GeneratorNextValue(name), EServerError);
    EXPECT_THROW(Service()->GeneratorDelete(kG1, name), EServerError);
  }
  EXPECT_EQ(fNode.Counter->Statements.load(), before);
}

TEST_F(Generators, AnUnknownNamesDrawFailsWithTheDriversError) {
  try {
    // The name is a plain one and passes the check on names, so the error comes from the database
    // and has to mention it.
    Service()->GeneratorNextValue("NOT_A_GENERATOR");
    ADD_FAILURE() << "drawn";
  } catch (const EServerError& e) {
    EXPECT_NE(e.Message().find("NOT_A_GENERATOR"), std::string::npos) << e.Message();
  }
}

TEST_F(Generators, AnEmptyTableReadsAsAnEmptyResultSet) {
  TRef<IData> rows = Service()->GeneratorsRead();
  // Stops the test here if there is no result set, as the next line would go through a null
  // reference.
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->GetRecordsCount(), 0);
  Service()->GeneratorAdd(kG1, "G", "", 0, 1);
  EXPECT_EQ(Service()->GeneratorsRead()->GetRecordsCount(), 1);
}

TEST_F(Generators, ChangesNeedTheRightSAndUseALoggedInUser) {
  TRef<TFakeSecurityManagementService> security = MakeRef<TFakeSecurityManagementService>();
  // Grants the right "s" to keeper alone. The administrator in the cases below therefore gets
  // through by the admin group and not by this answer.
  security->Answer = [](const TFakeSecurityManagementService::TCheck& check) {
    return check.Grantee == "keeper" && check.Right == "s";
  };
  fNode.UseSecurity(TRef<ISecurityManagementService>(security.get()));
  fNode.Classes()->Add(kGranteeClassID, "", "SYS$GRANTEE", "Grantees", 0, nullptr);
  Service()->GeneratorAdd(kG1, "G", "", 0, 1);

  // Change covers add, edit and delete; Use covers drawing a value and reading the table. The user
  // without the right has the second but not the first.
  const struct {
    const char* Who;
    TRef<IServerSession> Session;
    bool Change, Use;
  } cases[] = {
      {"a user with s", TRef<IServerSession>(fNode.Session(5, "keeper").get()), true, true},
      {"a user without", TRef<IServerSession>(fNode.Session(6, "alice", {"users"}).get()), false, true},
      {"an administrator", TRef<IServerSession>(fNode.Session(7, "carol", {"admin"}).get()), true, true},
      {"anonymous", TRef<IServerSession>(fNode.Session(8, "anonymous").get()), false, false},
      {"before a login", TRef<IServerSession>(fNode.Session(9, "").get()), false, false},
  };
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Who);
    TRef<TGeneratorService> service = Service(c.Session);
    const std::string name = "G" + std::to_string(++n);
    if (c.Change) {
      // The generator is deleted again within the same round, which keeps the single row that the
      // read below expects.
      service->GeneratorAdd(IdOf(n), name, "", 0, 1);
      service->GeneratorEdit(IdOf(n), name, "changed", 0, 1, false);
      service->GeneratorDelete(IdOf(n), name);
    } else {
      EXPECT_THROW(service->GeneratorAdd(IdOf(n), name, "", 0, 1), EAccessDenied);
      // Edit and delete aim at the generator that does exist, so a missing row cannot be the cause
      // of the refusal.
      EXPECT_THROW(service->GeneratorEdit(kG1, "G", "changed", 0, 1, false), EAccessDenied);
      EXPECT_THROW(service->GeneratorDelete(kG1, "G"), EAccessDenied);
      // Looked up through the Root session, since the refused one could not draw even if the
      // sequence were there.
      EXPECT_FALSE(SequenceExists(name));
    }
    if (c.Use) {
      EXPECT_NO_THROW(service->GeneratorNextValue("G"));
      EXPECT_EQ(service->GeneratorsRead()->GetRecordsCount(), 1);
    } else {
      EXPECT_THROW(service->GeneratorNextValue("G"), EAccessDenied);
      EXPECT_THROW(service->GeneratorsRead(), EAccessDenied);
    }
  }
  // The code is still empty: none of the refused edits wrote "changed" and none of the refused
  // deletes took the row.
  EXPECT_EQ(Row(kG1), "G|0|1|");
}

}  // namespace
}  // namespace kestrova::test
