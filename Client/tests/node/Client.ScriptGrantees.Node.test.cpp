// Client.ScriptGrantees.Node.test.cpp - scripts' change-log entries, grantees and notes against a
// real node (kestrova.server in a private root on a loopback port, on the embedded SQLite or, with
// --driver=postgres, on a throwaway PostgreSQL cluster), each script run through JSEval of a
// session with its own context:
// - a change-log entry of a user whom root denied "c" on the log class is refused by the node and
//   leaves no row, while another user's lands with her name;
// - the flags and memberships of root, an administrator, a developer, a plain user and a group,
//   with the built-in groups as the node's groups of their identifiers;
// - an administrator other than root resets a password, and a plain user's reset posted past the
//   client's checks is refused by the node;
// - Grantees.add with a name and a label, with a grantee (a group's new member, on the node) and
//   with anything else;
// - a plain user's note names her as its creator, on the node too.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Client.DataClass.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.DataRecords.h"
#include "Client.Remark.h"
#include "Client.Security.h"
#include "Client.Session.ScriptHost.h"
#include "ClientNode.h"
#include "Common.ClassFields.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

//! The program's working directory: a context makes the root of its login the working directory,
//! and the definition files are found from here.
const fs::path kStartDir = fs::current_path();

//! Finds a grantee of a list by its name, for the scripts below.
const char* const kNamed = "function named(list, name) {\n"
                           "  for (let i = 0; i < list.length; ++i) if (list[i].getField('NAME').value === name) return list[i];\n"
                           "  return null;\n"
                           "}\n";

class ScriptGranteesNode : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    fs::current_path(kStartDir);
  }
  void TearDown() override {
    while (!fScripts.empty()) fScripts.pop_back();
    ClientNodeTest::TearDown();
    fs::current_path(kStartDir);
  }

  //! A session of the user (root without a name) with engine, classes and context. One context
  //! runs at a time in a process: the previous script session goes first. The connection, when
  //! asked for, is the one the session talks through.
  TSession& Script(const std::string& user = {}, const std::string& password = {},
                   TRef<TClientSession>* connectionOut = nullptr) {
    fLists.clear();
    fScripts.clear();
    TRef<TClientSession> connection = Connection();
    if (connectionOut) *connectionOut = connection;
    auto session = std::make_unique<TSession>(TRef<ISession>(connection.get()), nullptr);
    const bool root = user.empty();
    if (!session->Login(Address(), root ? "root" : user, root ? Node().RootPassword() : password,
                        std::string(EnvApplicationType::ApplicationCommand), false))
      throw std::runtime_error("the node refused the login of " + (root ? std::string("root") : user));
    session->SetPreludeStepTimeout(30000);
    session->JSEngineCreate();
    GetJSEngine(*session)->Function<TDataRecord*, std::string, std::string>(
        "record", [this](Tv8Context* c, const std::string& className, const std::string& id) -> TDataRecord* {
          fLists.push_back(Records(ScriptSession(c), className));
          return fLists.back()->GetByID(Variant(id));
        });
    session->JSExportClasses();
    session->JSContextCreate(false);
    if (!session->JSContextCreated()) throw std::runtime_error("no context");
    fScripts.push_back(std::move(session));
    return *fScripts.back();
  }

  //! The completion value of the code, run as a block of its own.
  static std::string Eval(TSession& session, const std::string& code) {
    return JSEval<std::string>(session, "test.js", "{\n" + code + "\n}");
  }

  //! Whether the node lets that password log the user in.
  bool LogsIn(const std::string& user, const std::string& password) {
    auto session = std::make_unique<TSession>(TRef<ISession>(Connection().get()), nullptr);
    const bool in = session->Login(Address(), user, password, std::string(EnvApplicationType::ApplicationCommand), false);
    if (in) session->Logout();
    return in;
  }

  //! A fresh group of root's with those members; its id.
  static std::string AddGroup(TSession& root, const std::string& name, const std::vector<std::string>& memberIDs) {
    const std::string id = NewGuid();
    root.GranteeAdd(id, name, name + " label", "", true, 2, "", "", "", "", 0);
    for (const std::string& member : memberIDs) root.GranteeRelationAdd(member, id);
    return id;
  }

  std::vector<TRef<TDataRecords>> fLists;
  std::vector<std::unique_ptr<TSession>> fScripts;
};

// ---------------------------------------------------------------------------------------------
// Change-log entries

// The log class lets everyone create its rows (and change none); root denies "c" to one user. Her
// script's entry is refused, the same add posted past the client is refused by the node, and the
// node holds nothing of either; the other plain user's entry lands with her own name.
TEST_F(ScriptGranteesNode, AChangeLogEntryOfAUserDeniedCreateIsRefusedAndLeavesNoRow) {
  TSession& root = LogIn();
  const std::string denied = Unique("ks-log-denied"), allowed = Unique("ks-log-allowed");
  const std::string deniedID = AddUser(root, denied, "denied secret");
  AddUser(root, allowed, "allowed secret");
  {
    // The class's own list as the node holds it, with her entry denying "c" added.
    const TRef<IDataClass> logClass = ClassNamed(root, "LOG$DEFAULT");
    ASSERT_TRUE(logClass);
    TRef<TParameters> params = MakeRef<TParameters>();
    params->Add("ID", Variant(logClass->GetID()));
    TRef<IData> acl = Sql(root, "SELECT ACL FROM SYS$ACL WHERE ID = :ID", TRef<IParameters>(params.get()));
    ASSERT_TRUE(acl && acl->GetRecordsCount() == 1);
    const std::string text(Trim(V2Str(acl->GetValue(0, 0))));
    ASSERT_NE(text.find("all:c"), std::string::npos) << text;
    root.RightsOnObjectGrant(logClass, logClass->GetID(), deniedID, text + ";" + denied + ":-c");
  }
  const struct {
    std::string User, Password;
    bool Refused;
  } cases[] = {{denied, "denied secret", true}, {allowed, "allowed secret", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.User);
    const std::string rid = NewGuid();
    TRef<TClientSession> connection;
    TSession& script = Script(c.User, c.Password, &connection);
    const std::string outcome =
        Eval(script, "let out;\n"
                     "try { const e = new __log('E', 'L', 'CUST', '" + rid + "', null); out = 'saved ' + e.isNew; }\n"
                     "catch (e) { out = 'refused: ' + e.message; }\n"
                     "out");
    TRef<TParameters> params = MakeRef<TParameters>();
    params->Add("RID", Variant(rid));
    TRef<IData> rows = Sql(root, "SELECT USR FROM LOG$DEFAULT WHERE RID = :RID", TRef<IParameters>(params.get()));
    ASSERT_TRUE(rows);
    if (c.Refused) {
      // The client refuses first; the same add posted straight through her connection, past the
      // client's checks, is refused by the node, which names the right.
      EXPECT_EQ(outcome.rfind("refused: ", 0), 0u) << outcome;
      EXPECT_NE(outcome.find("right granted on"), std::string::npos) << outcome;
      std::string posted = "added";
      TRef<TParameters> values = MakeRef<TParameters>();
      const std::string id = NewGuid();
      for (const auto& [name, value] : std::vector<std::pair<std::string, Variant>>{
               {"ID", Variant(id)}, {"ACTION", Variant(std::string("E"))}, {"RCLS", Variant(std::string("CUST"))},
               {"RID", Variant(rid)}})
        values->Add(name, value);
      try {
        connection->RecordAdd(nullptr, ClassNamed(script, "LOG$DEFAULT"), id, TRef<IParameters>(values.get()), nullptr);
      } catch (const std::exception& e) {
        posted = e.what();
      }
      EXPECT_NE(posted.find("right granted on"), std::string::npos) << posted;
      rows = Sql(root, "SELECT USR FROM LOG$DEFAULT WHERE RID = :RID", TRef<IParameters>(params.get()));
      ASSERT_TRUE(rows);
      EXPECT_EQ(rows->GetRecordsCount(), 0);
    } else {
      EXPECT_EQ(outcome, "saved false");
      ASSERT_EQ(rows->GetRecordsCount(), 1);
      EXPECT_EQ(Trim(V2Str(rows->GetValue(0, 0))), c.User);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Grantees

// Each grantee's flags and memberships as root's script reads them from the session's lists; the
// static groups stand for the node's groups of their identifiers, as names and as grantees.
TEST_F(ScriptGranteesNode, TheFlagsAndMembershipsOfRootAnAdministratorADeveloperAUserAndAGroup) {
  TSession& root = LogIn();
  const std::string admin = Unique("ks-admin"), dev = Unique("ks-dev"), plain = Unique("ks-plain");
  const std::string group = Unique("ks-team");
  const std::string adminID = AddUser(root, admin, "admin secret");
  const std::string devID = AddUser(root, dev, "dev secret");
  const std::string plainID = AddUser(root, plain, "plain secret");
  root.GranteeRelationAdd(adminID, TGrantee::kAdministratorsGroupID);
  root.GranteeRelationAdd(devID, TGrantee::kDevelopersGroupID);
  AddGroup(root, group, {plainID, devID});

  // Root is in both built-in groups by the node's own relations.
  const struct {
    std::string Name;
    bool Group, Root, Administrator, Developer, InTeam;
  } grantees[] = {
      {"root", false, true, true, true, false},      {admin, false, false, true, false, false},
      {dev, false, false, false, true, true},        {plain, false, false, false, false, true},
      {group, true, false, false, false, false},
  };
  TSession& script = Script();
  for (const auto& g : grantees) {
    SCOPED_TRACE(g.Name);
    const std::string expected =
        "[" + std::string(g.Group ? "true" : "false") + "," + (g.Root ? "true" : "false") + "," +
        (g.Administrator ? "true" : "false") + "," + (g.Developer ? "true" : "false") + "," +
        (g.InTeam ? "true" : "false") + "," + (g.InTeam ? "true" : "false") + "," +
        (g.Administrator ? "true" : "false") + "," + (g.Developer ? "true" : "false") + "]";
    // The memberships of the lists, the static groups as grantee arguments.
    EXPECT_EQ(Eval(script, std::string(kNamed) +
                               "const g = named(Management.users, '" + g.Name + "') || named(Management.groups, '" +
                               g.Name + "');\n"
                               "const flags = [g.isGroup, g.isRoot, g.isMemberOf(__grantee.admin), g.isMemberOf(__grantee.dev),\n"
                               "  g.isMemberOf('" + group + "'), named(g.memberOf, '" + group + "') !== null];\n"
                               "JSON.stringify(flags.concat([g.isAdministrator, g.isDeveloper]))"),
              expected);
  }
  // The group's members, and the built-in groups' members as the node lists them.
  EXPECT_EQ(Eval(script, std::string(kNamed) +
                             "const names = (list) => { const n = []; for (let i = 0; i < list.length; ++i)\n"
                             "  n.push(list[i].getField('NAME').value); return n.sort(); };\n"
                             "const byID = (id) => { const l = Management.groups; for (let i = 0; i < l.length; ++i)\n"
                             "  if (String(l[i].getField('ID').value).trim() === id) return l[i]; return null; };\n"
                             "const team = names(named(Management.groups, '" + group + "').members);\n"
                             "const admins = names(byID(__grantee.admin.getField('ID').value).members);\n"
                             "const devs = names(byID(__grantee.dev.getField('ID').value).members);\n"
                             "JSON.stringify([team, admins.includes('" + admin + "'), admins.includes('" + dev + "'),\n"
                             "  devs.includes('" + dev + "'), devs.includes('" + plain + "')])"),
            "[" + std::string(plain < dev ? "[\"" + plain + "\",\"" + dev + "\"]" : "[\"" + dev + "\",\"" + plain + "\"]") +
                ",true,false,true,false]");
}

// The static groups carry the identifiers and names of the node's groups, are groups, and stay
// one object through later scripts.
TEST_F(ScriptGranteesNode, TheBuiltInGroupsAreTheNodesGroupsAndStayOneObject) {
  TSession& script = Script();
  for (const char* name : {"everyone", "dev", "admin"}) {
    SCOPED_TRACE(name);
    const std::string g = std::string("__grantee.") + name;
    // The node's group of the static's identifier, by a read of the session's groups.
    EXPECT_EQ(Eval(script, "const id = String(" + g + ".getField('ID').value);\n"
                           "const l = Management.groups; let node = null;\n"
                           "for (let i = 0; i < l.length; ++i) if (String(l[i].getField('ID').value).trim() === id) node = l[i];\n"
                           "globalThis.kept_" + std::string(name) + " = " + g + ";\n"
                           "JSON.stringify([id.length, node !== null && node.getField('NAME').value === " + g +
                               ".getField('NAME').value, " + g + ".isGroup, " + g + " instanceof __grantee])"),
              "[32,true,true,true]");
    EXPECT_EQ(Eval(script, "String(" + g + " === globalThis.kept_" + name + ")"), "true");
  }
  EXPECT_EQ(Eval(script, "JSON.stringify([__grantee.everyone.getField('ID').value, __grantee.dev.getField('ID').value,\n"
                         "  __grantee.admin.getField('ID').value])"),
            std::string("[\"") + TGrantee::kEveryoneGroupID + "\",\"" + TGrantee::kDevelopersGroupID + "\",\"" +
                TGrantee::kAdministratorsGroupID + "\"]");
}

// An administrator who is not root resets a user's password through her script; the plain user's
// own script is refused before anything is sent, and the same reset posted straight through her
// connection, past the client's checks, is refused by the node: the password stays.
TEST_F(ScriptGranteesNode, AnAdministratorResetsAPasswordAndTheNodeRefusesAPlainUsersResetPostedPastTheChecks) {
  TSession& root = LogIn();
  const std::string admin = Unique("ks-keeper"), plain = Unique("ks-target"), other = Unique("ks-nosy");
  const std::string adminID = AddUser(root, admin, "keeper secret");
  const std::string plainID = AddUser(root, plain, "first secret");
  AddUser(root, other, "nosy secret");
  root.GranteeRelationAdd(adminID, TGrantee::kAdministratorsGroupID);
  const std::string reset = std::string(kNamed) + "function tryReset(name, p) {\n"
                                                  "  try { named(Management.users, name).resetPassword(p); return 'reset'; }\n"
                                                  "  catch (e) { return e.message; }\n"
                                                  "}\n";

  TRef<TClientSession> connection;
  TSession& nosy = Script(other, "nosy secret", &connection);
  EXPECT_EQ(Eval(nosy, reset + "tryReset('" + plain + "', 'nosy choice')"),
            "User password reset is reserved for administrators only!");
  std::string posted = "sent";
  try {
    connection->GranteeResetPassword(plainID, CryptPassword("nosy choice"));
  } catch (const std::exception& e) {
    posted = e.what();
  }
  EXPECT_NE(posted, "sent");
  EXPECT_FALSE(LogsIn(plain, "nosy choice"));
  EXPECT_TRUE(LogsIn(plain, "first secret"));

  TSession& keeper = Script(admin, "keeper secret");
  EXPECT_EQ(Eval(keeper, "String(Environment.user.isAdministrator)"), "true");
  EXPECT_EQ(Eval(keeper, reset + "tryReset('" + plain + "', 'second secret')"), "reset");
  EXPECT_TRUE(LogsIn(plain, "second secret"));
  EXPECT_FALSE(LogsIn(plain, "first secret"));
}

// add takes a name and a label (a new grantee, saved when the script saves it), or a grantee (in a
// group's members, a membership on the node at once); anything else is refused and adds nothing.
TEST_F(ScriptGranteesNode, GranteesAddTakesANameAndALabelOrAGranteeAndNothingElse) {
  TSession& root = LogIn();
  const std::string member = Unique("ks-joiner"), group = Unique("ks-club"), made = Unique("ks-made");
  AddUser(root, member, "joiner secret");
  AddGroup(root, group, {});

  TSession& script = Script();
  const std::string refusal =
      "Cannot call Grantees.add() with these arguments. Can be called as add( name, label ) or add( grantee )";
  EXPECT_EQ(Eval(script, std::string(kNamed) +
                             "const users = Management.users, count = users.length, out = [];\n"
                             "for (const args of [[5], [], [null, 'x'], [{}]]) {\n"
                             "  try { users.add(...args); out.push('added'); } catch (e) { out.push(e.message); }\n"
                             "}\n"
                             "out.push(users.length === count);\n"
                             "const u = users.add('" + made + "', 'Made label');\n"
                             "out.push(u instanceof __grantee, u.isNew, u.getField('NAME').value, u.getField('LABEL').value,\n"
                             "  users.length === count + 1, users[count] === u);\n"
                             "u.save();\n"
                             "const club = named(Management.groups, '" + group + "');\n"
                             "const joined = club.members.add(named(users, '" + member + "'));\n"
                             "out.push(joined.getField('NAME').value, club.members.length);\n"
                             "JSON.stringify(out)"),
            "[\"" + refusal + "\",\"" + refusal + "\",\"" + refusal + "\",\"" + refusal +
                "\",true,true,true,\"" + made + "\",\"Made label\",true,true,\"" + member + "\",1]");

  // A fresh session of root's sees the saved user and the membership.
  TSession& reader = Script();
  EXPECT_EQ(Eval(reader, std::string(kNamed) +
                             "const u = named(Management.users, '" + made + "');\n"
                             "JSON.stringify([u !== null && u.getField('LABEL').value,\n"
                             "  named(Management.users, '" + member + "').isMemberOf('" + group + "'),\n"
                             "  named(Management.groups, '" + group + "').members.length])"),
            "[\"Made label\",true,1]");
}

// ---------------------------------------------------------------------------------------------
// Notes

// A note a plain user adds names her, as the script reads it and as the node keeps it.
TEST_F(ScriptGranteesNode, APlainUsersNoteNamesHerAsItsCreatorOnTheNode) {
  TSession& root = LogIn();
  const std::string className = Unique("KS_NOTED_BY");
  TClassDefinition definition;
  TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
  AddClass(root, className, 0, definition);
  const std::string id = AddRecord(root, ClassNamed(root, className), {{"TITLE", Variant(std::string("noted"))}});
  const std::string user = Unique("ks-writer");
  const std::string userID = AddUser(root, user, "writer secret");
  LetRead({className, "SYS$CLASS"}, {{userID, user}});

  TSession& script = Script(user, "writer secret");
  const std::string js = ClassNamed(script, className)->GetJSName();
  JSEval<std::string>(script, "import.js",
                      "globalThis.imported = 'pending'; import('class:" + js +
                          "').then(() => { imported = 'ok' }, (e) => { imported = 'failed: ' + e }); ''");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Eval(script, "globalThis.imported") == "pending" && std::chrono::steady_clock::now() < until) {
    CheckSynchronize(0);
    script.JSContextProcessMessages(false);
  }
  ASSERT_EQ(Eval(script, "globalThis.imported"), "ok");
  EXPECT_EQ(Eval(script, "const n = record('" + className + "', '" + id + "').notes.add('by her');\n"
                         "const c = n.creator;\n"
                         "JSON.stringify([c instanceof __grantee, c.getField('NAME').value, c.isGroup, n.text])"),
            "[true,\"" + user + "\",false,\"by her\"]");

  TSession& reader = LogIn();
  TRef<TDataRecords> list = Records(reader, className);
  TDataRecord* found = list->GetByID(Variant(id));
  ASSERT_NE(found, nullptr);
  TRef<TRemarks> notes = MakeRef<TRemarks>(&reader, found);
  notes->Open();
  ASSERT_EQ(notes->Count(), 1);
  const TRef<IGrantee> creator = notes->GetRemark(0)->GetCreator();
  ASSERT_TRUE(creator);
  EXPECT_EQ(creator->GetName(), user);
  EXPECT_EQ(notes->GetRemark(0)->GetRemarkAsText(), "by her");
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_script_grantees"); }
