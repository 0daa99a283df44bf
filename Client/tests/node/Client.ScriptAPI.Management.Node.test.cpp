// Client.ScriptAPI.Management.Node.test.cpp - the script classes of the management, the storages,
// the generators, the grantees and the notes against a real node (kestrova.server in a private
// root on a loopback port, on the embedded SQLite or, with --driver=postgres, on a throwaway
// PostgreSQL cluster), each script run through JSEval of a session with its own context:
// - root's script adds a second SQLite storage through Management.storages (a two-letter type
//   keeps its first letter), a second client reads it back, a label edit made by a second script
//   keeps the stored password (read as the node's mask) and the storage still opens; a plain
//   user's storage save is refused by the client before anything is sent;
// - a generator added, saved and asked for two values; indexed access past the end of the lists;
// - notes saved at once and read by a second session, an index deleted, another user's note
//   refused to a plain user;
// - the grantee lists refuse deletion, isMemberOf refuses a number, resetPassword by a plain user,
//   on a group, on a directory user and by an administrator (the user then logs in with it), and
//   the built-in groups: one object per login, made again after the next one.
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
#include "Client.Session.ScriptHost.h"
#include "Client.Storage.h"
#include "ClientNode.h"
#include "Common.ClassFields.h"
#include "Common.JS.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

//! The program's working directory: a context makes the root of its login the working directory,
//! and the definition files are found from here.
const fs::path kStartDir = fs::current_path();

class ScriptManagementNode : public ClientNodeTest {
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

  //! A session of the user (root without a name) with engine, classes and context; its scripts
  //! reach a record by record(className, id), read through a list the test keeps. One context
  //! runs at a time in a process: the previous script session goes first.
  TSession& Script(const std::string& user = {}, const std::string& password = {}) {
    fLists.clear();
    fScripts.clear();
    auto session = std::make_unique<TSession>(TRef<ISession>(Connection().get()), nullptr);
    const bool root = user.empty();
    if (!session->Login(Address(), root ? "root" : user, root ? Node().RootPassword() : password,
                        std::string(EnvApplicationType::ApplicationCommand), false))
      throw std::runtime_error("the node refused the login of " + (root ? std::string("root") : user));
    MakeContext(*session);
    fScripts.push_back(std::move(session));
    return *fScripts.back();
  }

  void MakeContext(TSession& session) {
    session.SetPreludeStepTimeout(30000);
    session.JSEngineCreate();
    GetJSEngine(session)->Function<TDataRecord*, std::string, std::string>(
        "record", [this](Tv8Context* c, const std::string& className, const std::string& id) -> TDataRecord* {
          TSession& s = ScriptSession(c);
          fLists.push_back(Records(s, className));
          return fLists.back()->GetByID(Variant(id));
        });
    session.JSExportClasses();
    session.JSContextCreate(false);
    if (!session.JSContextCreated()) throw std::runtime_error("no context");
  }

  //! The completion value of the code, run as a block of its own.
  static std::string Eval(TSession& session, const std::string& code) {
    return JSEval<std::string>(session, "test.js", "{\n" + code + "\n}");
  }

  //! Loads the module of the class into the session's context, so that its records have their
  //! script class.
  static void ImportClass(TSession& session, const std::string& className) {
    const std::string js = ClassNamed(session, className)->GetJSName();
    JSEval<std::string>(session, "import.js",
                        "globalThis.imported = 'pending'; import('class:" + js +
                            "').then(() => { imported = 'ok' }, (e) => { imported = 'failed: ' + e }); ''");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Eval(session, "globalThis.imported") == "pending" && std::chrono::steady_clock::now() < until) {
      CheckSynchronize(0);
      session.JSContextProcessMessages(false);
    }
    ASSERT_EQ(Eval(session, "globalThis.imported"), "ok");
  }

  //! A saved record of a fresh class root made; the class name and the record's id.
  std::pair<std::string, std::string> NotedRecord(TSession& root) {
    const std::string className = Unique("KS_NOTED");
    TClassDefinition definition;
    TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
    AddClass(root, className, 0, definition);
    const std::string id = AddRecord(root, ClassNamed(root, className), {{"TITLE", Variant(std::string("noted"))}});
    return {className, id};
  }

  //! The texts of the record's notes as a fresh session of root reads them.
  std::vector<std::string> NotesOnTheNode(const std::string& className, const std::string& id) {
    TSession& reader = LogIn();
    TRef<TDataRecords> list = Records(reader, className);
    TDataRecord* found = list->GetByID(Variant(id));
    if (!found) throw std::runtime_error("the record is gone");
    TRef<TRemarks> notes = MakeRef<TRemarks>(&reader, found);
    notes->Open();
    std::vector<std::string> texts;
    for (int32_t i = 0; i < notes->Count(); ++i) texts.push_back(notes->GetRemark(i)->GetRemarkAsText());
    return texts;
  }

  //! The storage of that name in a fresh read of every storage by a client of its own.
  TRef<IStorage> StorageNamed(const std::string& name) {
    TRef<TDataClassStorages> list = MakeRef<TDataClassStorages>(&LogIn(), false, nullptr, 'W');
    list->Open();
    fStorageLists.push_back(list);
    return list->GetByName(name);
  }

  std::vector<TRef<TDataClassStorages>> fStorageLists;
  std::vector<TRef<TDataRecords>> fLists;
  std::vector<std::unique_ptr<TSession>> fScripts;
};

// ---------------------------------------------------------------------------------------------
// Management as an administrator

TEST_F(ScriptManagementNode, AStorageAddedByAScriptKeepsItsPasswordThroughALabelEdit) {
  TSession& root = Script();
  const std::string name = Unique("KS_SCRIPTED");
  const std::string folder = Node().Folder() + "/data/" + name;
  fs::create_directories(folder);
  // Added, typed with two letters, and saved.
  EXPECT_EQ(Eval(root, "const list = Management.storages;\n"
                       "const before = list.length;\n"
                       "const s = list.add();\n"
                       "s.name = '" + name + "'; s.label = 'Scripted';\n"
                       "s.type = 'AB';\n"
                       "const ds = s.dataStorage;\n"
                       "ds.driver = 'kestrova.sqlite'; ds.name = '" + folder + "/scripted.sqlite';\n"
                       "ds.password = 'database secret'; ds.charset = 'UTF8';\n"
                       "const fst = s.fileStorage;\n"
                       "fst.driver = 'builtin'; fst.name = 'scripted-files'; fst.host = '" + folder + "/archive';\n"
                       "fst.password = 'file secret';\n"
                       "s.save();\n"
                       "JSON.stringify([s.type, list.length === before + 1, s.isNew, list[list.length] === undefined,\n"
                       "  list[-1] === undefined, list[0].isSystemStorage || list[0].id.length === 32])"),
            "[\"A\",true,false,true,true,true]");

  TRef<IStorage> read = StorageNamed(name);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->GetType(), 'A');
  EXPECT_EQ(read->GetLabel(), "Scripted");
  EXPECT_EQ(read->GetDataStorage()->GetDriver(), "kestrova.sqlite");

  // A second script reads the passwords as the node sent them and edits the label alone.
  TSession& second = Script();
  EXPECT_EQ(Eval(second, "let found;\n"
                         "const list = Management.storages;\n"
                         "for (let i = 0; i < list.length; ++i) if (list[i].name === '" + name + "') found = list[i];\n"
                         "const masks = [found.dataStorage.password, found.fileStorage.password];\n"
                         "found.label = 'Relabelled';\n"
                         "found.save();\n"
                         "JSON.stringify(masks.concat([found.isChanged]))"),
            "[\"******\",\"******\",false]");
  TRef<IStorage> again = StorageNamed(name);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetLabel(), "Relabelled");
  EXPECT_EQ(again->GetType(), 'A');
  EXPECT_TRUE(again->GetDataStorage()->TestConnection()) << "the stored password did not survive the edit";
  again->Delete();
}

TEST_F(ScriptManagementNode, APlainUsersStorageSaveIsRefusedBeforeAnythingIsSent) {
  TSession& root = LogIn();
  const std::string user = Unique("ks-plain");
  AddUser(root, user, "plain secret");
  const std::string label = SystemStorage(root)->GetLabel();
  TSession& plain = Script(user, "plain secret");
  const std::string outcome = Eval(plain, "let outcome;\n"
                                          "try {\n"
                                          "  const s = Management.storages[0];\n"
                                          "  s.label = 'Taken over';\n"
                                          "  s.save();\n"
                                          "  outcome = 'saved';\n"
                                          "} catch (e) { outcome = 'refused: ' + e.message; }\n"
                                          "outcome");
  EXPECT_TRUE(outcome.starts_with("refused: ")) << outcome;
  // The client's own check of the right "s" (Manage storages).
  EXPECT_NE(outcome.find("'Manage storages' right"), std::string::npos) << outcome;
  EXPECT_EQ(SystemStorage(LogIn())->GetLabel(), label);
}

TEST_F(ScriptManagementNode, AGeneratorAddedByAScriptGivesItsValuesInTurn) {
  TSession& root = Script();
  const std::string generator = Unique("KS_SCRIPT_GEN");
  EXPECT_EQ(Eval(root, "const list = Management.generators;\n"
                       "const g = list.add();\n"
                       "g.name = '" + generator + "'; g.startWith = 5; g.incrementBy = 2;\n"
                       "const changed = g.isChanged;\n"
                       "g.save();\n"
                       "JSON.stringify([changed, g.isChanged, g.startWith, g.incrementBy, Number(g.nextValue()),\n"
                       "  Number(g.nextValue()),"
                       "  list[list.length] === undefined, list[list.length - 1].name])"),
            "[true,false,5,2,5,7,true,\"" + generator + "\"]");
  // cancel takes back an unsaved change of its code.
  EXPECT_EQ(Eval(root, "const h = Management.generators.add();\n"
                       "h.name = '" + generator + "B'; h.save();\n"
                       "h.code = 'X'; const code = h.code, changed = h.isChanged;\n"
                       "h.cancel();\n"
                       "JSON.stringify([code, changed, h.code === 'X', h.isChanged])"),
            "[\"X\",true,false,false]");
}

// The system storage as a script reads it: its id, activity, state, verification text and the
// host of its data storage, as the session's own storage object gives them.
TEST_F(ScriptManagementNode, TheSystemStorageReadsAsTheSessionsStorageObject) {
  TSession& root = Script();
  const TRef<IStorage> system = SystemStorage(root);
  auto* storage = dynamic_cast<TDataClassStorage*>(system.get());
  ASSERT_NE(storage, nullptr);
  const std::string expected = "[" + JSQuotedString(storage->GetID()) + "," + (storage->GetActive() ? "true" : "false") +
                               ",false," + JSQuotedString(storage->GetStructureVerifyDescription()) + "," +
                               JSQuotedString(system->GetDataStorage()->GetHostName()) + "]";
  EXPECT_EQ(Eval(root, "const all = Management.storages;\n"
                       "const s = Array.from({length: all.length}, (_, i) => all[i]).find((x) => x.isSystemStorage);\n"
                       "JSON.stringify([s.id, s.active, s.isModified, s.status, s.dataStorage.host])"),
            expected);
}

// ---------------------------------------------------------------------------------------------
// Notes and grantees

TEST_F(ScriptManagementNode, NotesAreSavedWhenAddedAndOnlyTheirWriterDeletesThem) {
  TSession& admin = LogIn();
  const auto [className, id] = NotedRecord(admin);
  const std::string user = Unique("ks-noter");
  const std::string userID = AddUser(admin, user, "noter secret");
  LetRead({className, "SYS$CLASS"}, {{userID, user}});

  const std::string at = "const r = record('" + className + "', '" + id + "');\n";
  TSession& root = Script();
  ImportClass(root, className);
  EXPECT_EQ(Eval(root, at + "const before = r.notes.length;\n"
                            "const n = r.notes.add('t');\n"
                            "JSON.stringify([before, r.notes.length, n.text, n.creator.getField('NAME').value,\n"
                            "  n.remarkDate instanceof Date, r.notes[r.notes.length] === undefined])"),
            "[0,1,\"t\",\"root\",true,true]");
  EXPECT_EQ(NotesOnTheNode(className, id), std::vector<std::string>{"t"});

  // The plain user adds her own and may not delete root's.
  TSession& plain = Script(user, "noter secret");
  ImportClass(plain, className);
  EXPECT_EQ(Eval(plain, at + "r.notes.add('mine');\n"
                             "const notes = r.notes;\n"
                             "let rootsAt = -1;\n"
                             "for (let i = 0; i < notes.length; ++i) if (notes[i].text === 't') rootsAt = i;\n"
                             "let m = 'deleted';\n"
                             "try { delete notes[rootsAt]; } catch (e) { m = 'refused'; }\n"
                             "m"),
            "refused");
  EXPECT_EQ(NotesOnTheNode(className, id).size(), 2u);

  // Root deletes the plain user's note by its index: that one goes, root's stays.
  TSession& again = Script();
  ImportClass(again, className);
  EXPECT_EQ(Eval(again, at + "const notes = r.notes;\n"
                            "let mine = -1;\n"
                            "for (let i = 0; i < notes.length; ++i) if (notes[i].text === 'mine') mine = i;\n"
                            "delete notes[mine];\n"
                            "String(notes.length)"),
            "1");
  EXPECT_EQ(NotesOnTheNode(className, id), std::vector<std::string>{"t"});
  // A note's own save of a saved, unchanged note sends nothing; its delete takes it off the node.
  EXPECT_EQ(Eval(again, at + "const notes = r.notes, n = notes.add('kept');\n"
                            "n.save();\n"
                            "const roots = Array.from({length: notes.length}, (_, i) => notes[i])\n"
                            "  .find((x) => x.text === 't');\n"
                            "roots.delete();\n"
                            "n.text"),
            "kept");
  EXPECT_EQ(NotesOnTheNode(className, id), std::vector<std::string>{"kept"});
}

TEST_F(ScriptManagementNode, GranteeListsRefuseDeletionAndMembershipTakesANameOrAGrantee) {
  TSession& admin = LogIn();
  const std::string member = Unique("ks-member"), group = Unique("ks-group");
  const std::string memberID = AddUser(admin, member, "member secret");
  const std::string groupID = NewGuid();
  admin.GranteeAdd(groupID, group, "Group", "", true, 2, "", "", "", "", 0);
  admin.GranteeRelationAdd(memberID, groupID);
  TSession& root = Script();
  EXPECT_EQ(Eval(root, "const users = Management.users;\n"
                       "const count = users.length;\n"
                       "const out = [];\n"
                       "try { delete users[0]; out.push('deleted'); } catch (e) { out.push(e.message); }\n"
                       "try { users.delete(0); out.push('deleted'); } catch (e) { out.push(e.message); }\n"
                       "try { users[0].isMemberOf(5); out.push('asked'); } catch (e) { out.push(e.message); }\n"
                       "out.push(users.length === count, users[count] === undefined, users.__clone().length);\n"
                       "function named(list, name) {\n"
                       "  for (let i = 0; i < list.length; ++i) if (list[i].getField('NAME').value === name) return list[i];\n"
                       "}\n"
                       "const u = named(users, '" + member + "'), g = named(Management.groups, '" + group + "');\n"
                       "const other = named(users, 'root');\n"
                       "out.push(u.isMemberOf(g), u.isMemberOf('" + group + "'), u.isMemberOf('no such group'),\n"
                       "  other.isMemberOf(g), g.isGroup, u.isGroup, named(u.memberOf, '" + group + "') !== undefined,\n"
                       "  g.members.length, g.members[0].getField('NAME').value);\n"
                       "JSON.stringify(out)"),
            "[\"Cannot delete Grantee. Use Grantee Management App.\",\"Cannot delete Grantee. Use Grantee Management "
            "App.\",\"When calling method isMemberOf(group), group parameter can be only a group name or Grantee "
            "object.\",true,true,0,true,true,false,false,true,false,true,1,\"" + member + "\"]");
  // append puts a grantee into a list of its own (a clone of the users) and gives it back; nil adds
  // nothing; push appends too and gives the new length.
  EXPECT_EQ(Eval(root, "const list = Management.users.__clone(), first = Management.users[0], before = list.length;\n"
                       "const back = list.append(first);\n"
                       "const out = [back === first, list.length - before, list[list.length - 1] === first,\n"
                       "  list.append(null), list.length - before];\n"
                       "const second = Management.users[1], pushed = list.push(second);\n"
                       "out.push(pushed === list.length, list.length - before, list[list.length - 1] === second);\n"
                       "JSON.stringify(out)"),
            "[true,1,true,null,1,true,2,true]");
}

TEST_F(ScriptManagementNode, APasswordIsResetByAnAdministratorOnlyAndNeverForADirectoryUser) {
  TSession& admin = LogIn();
  const std::string user = Unique("ks-reset"), directory = Unique("ks-directory");
  AddUser(admin, user, "first secret");
  const std::string directoryID = NewGuid();
  admin.GranteeAdd(directoryID, directory, "Directory", "cn=" + directory + ",dc=example,dc=org", true, 1, "", "", "",
                   "", 0);
  const std::string find = "function named(list, name) {\n"
                           "  for (let i = 0; i < list.length; ++i) if (list[i].getField('NAME').value === name) return list[i];\n"
                           "}\n";
  const std::string tryReset = "function tryReset(g, p) {\n"
                               "  try { g.resetPassword(p); return 'reset'; } catch (e) { return e.message; }\n"
                               "}\n";

  // A plain user is refused first, whatever the grantee.
  TSession& plain = Script(user, "first secret");
  EXPECT_EQ(Eval(plain, find + tryReset + "JSON.stringify([tryReset(named(Management.users, '" + user + "'), 'x'),\n"
                                          "  tryReset(Management.groups[0], 'x')])"),
            "[\"User password reset is reserved for administrators only!\",\"User password reset is reserved for "
            "administrators only!\"]");

  TSession& root = Script();
  EXPECT_EQ(Eval(root, find + tryReset + "JSON.stringify([tryReset(Management.groups[0], 'x'),\n"
                                         "  tryReset(named(Management.users, '" + directory + "'), 'x'),\n"
                                         "  tryReset(named(Management.users, '" + user + "'), 'second secret')])"),
            "[\"reset\",\"Cannot reset pasword of a domain user!\",\"reset\"]");
  auto session = std::make_unique<TSession>(TRef<ISession>(Connection().get()), nullptr);
  EXPECT_TRUE(session->Login(Address(), user, "second secret", std::string(EnvApplicationType::ApplicationCommand), false));
  session->Logout();
  EXPECT_FALSE(session->Login(Address(), user, "first secret", std::string(EnvApplicationType::ApplicationCommand), false));
}

TEST_F(ScriptManagementNode, TheBuiltInGroupsAreOneObjectPerLoginAndMadeAgainAfterTheNext) {
  TSession& root = Script();
  const std::string probe =
      "const a = __grantee.admin;\n"
      "JSON.stringify([a === __grantee.admin, a.getField('ID').value.endsWith('A'), a.getField('NAME').value,\n"
      "  __grantee.everyone.getField('NAME').value, __grantee.everyone.getField('ID').value,\n"
      "  __grantee.dev.getField('NAME').value, __grantee.dev !== a])";
  const std::string expected = "[true,true,\"admin\",\"all\",\"0000000000000000000000000000000E\",\"dev\",true]";
  EXPECT_EQ(Eval(root, probe), expected);
  // The grantee class's script class inherits them.
  ImportClass(root, "SYS$GRANTEE");
  const std::string js = ClassNamed(root, "SYS$GRANTEE")->GetJSName();
  JSEval<std::string>(root, "import.js", "import('class:" + js + "').then((m) => { globalThis." + js + " = m." + js +
                                             "; }); ''");
  for (int i = 0; i < 100 && Eval(root, "typeof globalThis." + js) != "function"; ++i) {
    CheckSynchronize(0);
    root.JSContextProcessMessages(false);
  }
  EXPECT_EQ(Eval(root, "String(" + js + ".admin === __grantee.admin && " + js + ".everyone === __grantee.everyone)"),
            "true");
  // Once the session logs in again its new context makes them anew.
  root.Logout();
  ASSERT_TRUE(root.Login(Address(), "root", Node().RootPassword(), std::string(EnvApplicationType::ApplicationCommand),
                         false));
  MakeContext(root);
  EXPECT_EQ(Eval(root, probe), expected);
  EXPECT_EQ(Eval(root, "String(__grantee.admin.getField('LABEL').value.length > 0)"), "true");
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_script_management"); }
