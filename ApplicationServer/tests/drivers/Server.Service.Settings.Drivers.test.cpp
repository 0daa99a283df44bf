// Server.Service.Settings.Drivers.test.cpp - the node's settings on the real driver: one query for
// the first read and none after, a change that replaces the row and is read back, the rows of the
// server and of secrets, the columns' limits, an unknown name's delete, and a failed update that
// leaves the old row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common.Exception.h"
#include "NodeDatabase.h"
#include "Server.Service.Settings.h"

namespace kestrova::test {
namespace {

// Runs the settings service against a real SYS$META table and checks both what it returns and what
// it leaves in the table. SetUp seeds three rows by plain SQL, so they exist before the service
// has read anything. The tests then go through SettingsRead, SettingsUpdate and SettingsDelete and
// judge the outcome with Find on a returned set or with RowsNamed on the table. The node's
// statement counter is the measure of caching: a test notes its value, runs a step and compares,
// and keeps its own SQL outside that span.
class Settings : public ::testing::Test {
protected:
  void SetUp() override {
    fNode.CreateSystemTables();
    fService = MakeRef<TSettingsService>(fNode.Server.get(), TRef<IServerSession>(fNode.Root.get()));
    // The service refuses to write version and id, so SQL is the way to seed them. Each value is
    // derived from its name: "id" holds "value of id".
    for (const char* name : {"version", "id", "check-update"}) Put(name, std::string("value of ") + name);
  }
  void Put(const std::string& name, const std::string& value) {
    fNode.Sql("INSERT INTO SYS$META (NAME, VAL) VALUES (:N, :V)", {{"N", Variant(name)}, {"V", Variant(value)}});
  }
  TRef<IServerSession> Root() { return TRef<IServerSession>(fNode.Root.get()); }
  // The value of the name in the set, and how often the name appears.
  static std::pair<std::string, int> Find(const TRef<IData>& data, const std::string& name) {
    std::string value;
    int count = 0;
    // The scan goes on after a match, so a duplicate shows as a count of 2 with the last value; a
    // name that is absent gives an empty string and 0.
    for (int32_t r = 0; r < data->GetRecordsCount(); ++r) {
      if (VarToStr(data->GetValueByName(r, "NAME")) != name) continue;
      value = VarToStr(data->GetValueByName(r, "VAL"));
      ++count;
    }
    return {value, count};
  }
  int RowsNamed(const std::string& name) {
    return V2Int(fNode.Sql("SELECT COUNT(*) FROM SYS$META WHERE NAME = :N", {{"N", Variant(name)}})->GetValue(0, 0));
  }

  TNodeDatabase fNode;
  TRef<TSettingsService> fService;
};

TEST_F(Settings, TheFirstReadQueriesTheTableAndLaterReadsRunNoStatement) {
  const int before = fNode.Counter->Statements.load();
  TRef<IData> first = fService->SettingsRead(Root());
  EXPECT_EQ(fNode.Counter->Statements.load(), before + 1);
  EXPECT_EQ(first->GetRecordsCount(), 3);
  EXPECT_EQ(Find(first, "check-update"), (std::pair<std::string, int>{"value of check-update", 1}));
  // Pointers are compared: the later reads hand back the very set of the first one, not an equal
  // copy.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fService->SettingsRead(Root()).get(), first.get());
  EXPECT_EQ(fNode.Counter->Statements.load(), before + 1);
}

TEST_F(Settings, AnUpdateReplacesTheRowAndTheNextReadShowsIt) {
  // Held across both updates, so the checks at the end can tell a newly built set from a shared
  // one edited in place.
  TRef<IData> old = fService->SettingsRead(Root());
  fService->SettingsUpdate("check-update", "F");
  // No row named theme was seeded, so an update also adds a setting that did not exist.
  fService->SettingsUpdate("theme", "dark");
  EXPECT_EQ(RowsNamed("check-update"), 1);
  EXPECT_EQ(RowsNamed("theme"), 1);
  TRef<IData> now = fService->SettingsRead(Root());
  EXPECT_EQ(Find(now, "check-update"), (std::pair<std::string, int>{"F", 1}));
  EXPECT_EQ(Find(now, "theme"), (std::pair<std::string, int>{"dark", 1}));
  // A reader that holds the set from before keeps the state it got.
  EXPECT_EQ(Find(old, "check-update"), (std::pair<std::string, int>{"value of check-update", 1}));
  EXPECT_EQ(Find(old, "theme").second, 0);
}

TEST_F(Settings, TheServersRowsAreRefusedInTheirOwnSpellingOnly) {
  // Fills the cache first; the count taken next then covers the refusals alone, and the read after
  // them has nothing to query.
  fService->SettingsRead(Root());
  const int before = fNode.Counter->Statements.load();
  const struct {
    const char* Name;
    bool Update;
    const char* Message;
  } refused[] = {{"version", true, "You cannot change readonly settings."},
                 {"id", true, "You cannot change readonly settings."},
                 {"id", false, "You cannot delete readonly settings."},
                 {"version", false, "You cannot delete readonly settings."}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Name);
    // The handler for EBaseError stands before the one for Exception, so a refusal of that type
    // fails the test even if its text is right.
    try {
      if (c.Update)
        fService->SettingsUpdate(c.Name, "changed");
      else
        fService->SettingsDelete(c.Name);
      ADD_FAILURE() << "not refused";
    } catch (const EBaseError&) {
      ADD_FAILURE() << "refused as a server error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
  // Nothing ran and the cache stands.
  EXPECT_EQ(fNode.Counter->Statements.load(), before);
  EXPECT_EQ(Find(fService->SettingsRead(Root()), "version").first, "value of version");

  fService->SettingsUpdate("Version", "mine");
  fService->SettingsUpdate("ID", "mine too");
  EXPECT_EQ(RowsNamed("Version"), 1);
  fService->SettingsDelete("ID");
  EXPECT_EQ(RowsNamed("ID"), 0);
  EXPECT_EQ(Find(fService->SettingsRead(Root()), "version").first, "value of version");
  EXPECT_EQ(Find(fService->SettingsRead(Root()), "id").first, "value of id");
}

TEST_F(Settings, DeletingAnUnknownNameSucceedsAndChangesNothing) {
  fService->SettingsDelete("no-such-setting");
  EXPECT_EQ(fNode.Rows("SYS$META"), 3);
  fService->SettingsDelete("check-update");
  EXPECT_EQ(fNode.Rows("SYS$META"), 2);
  EXPECT_EQ(Find(fService->SettingsRead(Root()), "check-update").second, 0);
}

TEST_F(Settings, TheRowsOfSecretsGoOnlyToAdministratorsAndTheNode) {
  // A name is secret when it ends in a hyphen and auth, password, secret or token, in any case.
  // The word alone (token), at the front (password-policy) or in the middle (max-auth-tries) does
  // not count.
  const struct {
    const char* Name;
    bool Secret;
  } names[] = {{"openai-auth", true},  {"OpenAI-Auth", true},    {"smtp-password", true}, {"hook-secret", true},
               {"git-TOKEN", true},    {"token", false},         {"author", false},       {"password-policy", false},
               {"max-auth-tries", false}, {"check-update", false}};
  for (const auto& n : names)
    if (std::string(n.Name) != "check-update") fService->SettingsUpdate(n.Name, "v");
  TRef<IServerSession> alice(fNode.Session(5, "alice", {"users"}).get());
  TRef<IServerSession> admin(fNode.Session(6, "carol", {"admin"}).get());
  // The restricted reader comes first: if her filtered set were cached for everyone, the
  // administrator's read after it would lack the secret rows.
  TRef<IData> ofAlice = fService->SettingsRead(alice);
  TRef<IData> ofAdmin = fService->SettingsRead(admin);
  TRef<IData> ofNobody = fService->SettingsRead(nullptr);
  for (const auto& n : names) {
    SCOPED_TRACE(n.Name);
    EXPECT_EQ(Find(ofAlice, n.Name).second, n.Secret ? 0 : 1);
    EXPECT_EQ(Find(ofNobody, n.Name).second, n.Secret ? 0 : 1);
    EXPECT_EQ(Find(ofAdmin, n.Name).second, 1);
    EXPECT_EQ(Find(fService->SettingsRead(Root()), n.Name).second, 1);
  }
}

TEST_F(Settings, NamesAndValuesLongerThanTheirColumnsAreRefused) {
  const std::string umlaut = "\xC3\xA4";  // one character, two bytes
  std::string longest;
  for (int i = 0; i < 255; ++i) longest += umlaut;
  // 255 characters are 510 bytes here, so this passes only if the limit counts characters.
  fService->SettingsUpdate("long", longest);
  EXPECT_EQ(Find(fService->SettingsRead(Root()), "long").first, longest);
  EXPECT_THROW(fService->SettingsUpdate("long", longest + "x"), EServerError);
  EXPECT_THROW(fService->SettingsUpdate(std::string(51, 'n'), "v"), EServerError);
  fService->SettingsUpdate(std::string(50, 'n'), "v");
  EXPECT_EQ(Find(fService->SettingsRead(Root()), "long").first, longest);
}

TEST_F(Settings, AFailedUpdateLeavesTheOldRowAndTheNextReadQueriesAgain) {
  fService->SettingsUpdate("mode", "ok");
  // The database refuses the value "boom".
  if (fNode.Database->Kind() == "SQLite")
    fNode.Sql("CREATE TRIGGER NO_BOOM BEFORE INSERT ON SYS$META WHEN NEW.VAL = 'boom' "
              "BEGIN SELECT RAISE(ABORT, 'no boom'); END");
  else
    fNode.Sql("ALTER TABLE SYS$META ADD CONSTRAINT NO_BOOM CHECK (VAL <> 'boom')");
  // Fills the cache before the failing update; otherwise the next read would query anyway and
  // prove nothing about the failure.
  fService->SettingsRead(Root());
  EXPECT_ANY_THROW(fService->SettingsUpdate("mode", "boom"));
  EXPECT_EQ(RowsNamed("mode"), 1);
  // Taken after RowsNamed, so that its query cannot be mistaken for one of the read's.
  const int before = fNode.Counter->Statements.load();
  EXPECT_EQ(Find(fService->SettingsRead(Root()), "mode"), (std::pair<std::string, int>{"ok", 1}));
  EXPECT_GT(fNode.Counter->Statements.load(), before);
}

}  // namespace
}  // namespace kestrova::test
