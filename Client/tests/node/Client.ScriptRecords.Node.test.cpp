// Client.ScriptRecords.Node.test.cpp - the script class of records ("__record") and its rights
// members against a real node (kestrova.server in a private root on a loopback port, on the
// embedded SQLite or, with --driver=postgres, on a throwaway PostgreSQL cluster), root's context
// over the real runtime, over a class with security and logged changes, with a
// whole-number field of a default and a lookup of a plain class:
// - a record made inside a transaction scope is saved in the scope's transaction and goes with
//   its rollback, one made in a committed scope stays; both new with their defaults;
// - typed assignment, field objects and lookups as the node stores them;
// - save, cancel, copy, detach and delete, export and import, and the access marks of a class that
//   monitors them;
// - a version's revertoToThis brings the document's files back for a second session;
// - rights granted as a text and revoked, the change log read again after each, what is no grantee
//   refused with the access list kept, and a class without security whose rights members give
//   nothing and change nothing;
// - the developer's types file and a script over the record members pass the strict checker.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Client.DataRecord.Versions.h"
#include "Client.DataRecords.h"
#include "Client.DocumentFiles.h"
#include "Client.Session.ScriptHost.h"
#include "ClientNode.h"
#include "Common.ClassFields.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;
using DT = TDataClassField::DataType;

const fs::path kStartDir = fs::current_path();

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ScriptRecordsNode : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    fs::current_path(kStartDir);
    TKestrovaJS::_safeMode = false;
    TSession& root = LogIn();
    NameAppClass(root);
    const std::string suffix = Unique("");
    fCustName = "KR_CUST" + suffix;
    fItemName = "KR_ITEM" + suffix;
    TClassDefinition cust;
    cust.SetJavaScriptName("RCust" + suffix);
    TClassField* custTitle = TFakeDataClass::AddField(*cust.GetFields(), "TITLE");
    custTitle->SetSize(64);
    custTitle->SetJavaScriptName("title");
    AddClass(root, fCustName, 0, cust);

    TClassDefinition item;
    item.SetJavaScriptName("RItem" + suffix);
    TClassField* title = TFakeDataClass::AddField(*item.GetFields(), "TITLE");
    title->SetSize(64);
    title->SetJavaScriptName("title");
    TClassField* qty = TFakeDataClass::AddField(*item.GetFields(), "QTY", DT::dtInteger);
    qty->SetJavaScriptName("qty");
    qty->SetDefaultValue(Variant(int32_t(5)));
    TClassField* lookup = TFakeDataClass::AddField(*item.GetFields(), "CUST", DT::dtFixString);
    lookup->SetSize(32);
    lookup->SetJavaScriptName("cust");
    lookup->SetKind(TDataClassField::Kind::LookUp);
    lookup->GetLookUp()->SetDataClass(fCustName);
    lookup->GetLookUp()->SetKeyField("ID");
    lookup->GetLookUp()->SetByReference(true);
    TClassField* shown = TFakeDataClass::AddField(*lookup->GetLookUp()->GetFields(), "TITLE");
    shown->SetSize(64);
    shown->SetJavaScriptName("title");
    AddClass(root, fItemName, TDataClass::kSecurity | TDataClass::kLoggingChanges, item);

    const TRef<IDataClass> custClass = ClassNamed(LogIn(), fCustName);
    ASSERT_TRUE(custClass);
    fNorth = AddRecord(root, custClass, {{"TITLE", Variant(std::string("north"))}});
    fUser = Unique("ks-rights");
    fUserID = AddUser(root, fUser, "rights secret");
    LetRead({"SYS$CLASS", fItemName}, {{fUserID, fUser}});
    fCounter = &LogIn();  // before a script's transaction holds the database: a login writes
    StartScript();
  }
  void TearDown() override {
    fScript.reset();
    ClientNodeTest::TearDown();
    fs::current_path(kStartDir);
  }

  //! Root's session with its context over the real runtime and the two classes imported.
  void StartScript() {
    fScript.reset();
    fScript = std::make_unique<TSession>([] { return TRef<ISession>(Connection().get()); }, fSessionErrors);
    if (!fScript->Login(Address(), "root", Node().RootPassword(), std::string(EnvApplicationType::ApplicationCommand),
                        fDeveloperLogIn))
      throw std::runtime_error("the node refused root");
    fScript->SetPreludeStepTimeout(30000);
    fScript->JSEngineCreate();
    fScript->JSExportClasses();
    fScript->JSContextCreate(false);
    if (!fScript->JSContextCreated()) throw std::runtime_error("no context");
    fItemJS = ClassNamed(*fScript, fItemName)->GetJSName();
    fCustJS = ClassNamed(*fScript, fCustName)->GetJSName();
    Import(fItemJS, "Item");
    Import(fCustJS, "Cust");
  }

  //! Imports the class's module into the script's context and keeps its class as globalThis[as].
  void Import(const std::string& js, const std::string& as) {
    Eval("globalThis.__probe = 'pending';\nimport('class:" + js + "').then((m) => { globalThis." + as + " = m['" + js +
         "']; globalThis.__probe = 'ok'; }).catch((e) => { globalThis.__probe = 'failed: ' + e; });\n''");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && Eval("globalThis.__probe") == "pending") {
      CheckSynchronize(0);
      fScript->JSContextProcessMessages(false);
    }
    const std::string probe = Eval("globalThis.__probe");
    if (probe != "ok") throw std::runtime_error("no import of " + js + ": " + probe);
  }

  std::string Eval(const std::string& code) { return JSEval<std::string>(*fScript, "test.js", code); }

  //! The values of the node's item rows matching the condition, one "a|b" text per row, as a
  //! second session reads them (PostgreSQL pads fixed-width columns, hence the trims).
  std::vector<std::string> OnNode(const std::string& columns, const std::string& condition) {
    TRef<IData> rows = Sql(*fCounter, "SELECT " + columns + " FROM " + fItemName + " WHERE " + condition + " ORDER BY ID");
    std::vector<std::string> found;
    for (int32_t i = 0; rows && i < rows->GetRecordsCount(); ++i) {
      std::string row;
      for (int32_t f = 0; f < rows->GetFieldsCount(); ++f) {
        const Variant value = rows->GetValue(i, f);
        row += (f ? "|" : "") +
               (value.IsNull() || value.IsEmpty() ? std::string("null") : std::string(Trim(V2Str(value))));
      }
      found.push_back(row);
    }
    return found;
  }

  std::unique_ptr<TSession> fScript;
  TSession* fCounter = nullptr;
  std::string fCustName, fItemName, fCustJS, fItemJS, fNorth, fUser, fUserID;
};

// ---------------------------------------------------------------------------------------------
// New records

TEST_F(ScriptRecordsNode, ARecordMadeInAScopeIsSavedInItsTransactionAndGoesWithItsRollback) {
  const struct {
    const char* Case;
    const char* End;
    size_t Kept;
  } cases[] = {{"rolled back", "rollback", 0}, {"committed", "commit", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Case);
    const std::string title = std::string("scoped ") + c.End;
    const std::string made =
        Eval("{ const scope = new TransactionScope(); const r = new Item(); r.title = '" + title + "';\n"
             "  const t = [r.isNew, r.qty, /^[0-9A-F]{32}$/i.test(String(r.getField('ID').value).trim())];\n"
             "  r.save(); t.push(r.isNew);\n"
             "  const seen = Item.where(Item.dataClass.title, WhereOperator.Equal, '" + title + "').select().length;\n"
             "  scope." + c.End + "(); t.push(seen); globalThis.scoped = r; t.join() }");
    // New with the class's default and an identifier; the scope's own query sees the save.
    EXPECT_EQ(made, "true,5,true,false,1");
    const std::string id = Eval("String(scoped.getField('ID').value).trim()");
    EXPECT_EQ(OnNode("TITLE", "ID = '" + id + "'").size(), c.Kept);
  }
}

// ---------------------------------------------------------------------------------------------
// Values, fields and lookups

TEST_F(ScriptRecordsNode, TypedAssignmentsAndLookupsReachTheNodeAsTheFieldsTypes) {
  Eval("globalThis.r = new Item(); r.title = 'typed'; globalThis.q = r.getField('QTY').index; ''");
  const struct {
    const char* Case;
    std::string Code;
    std::string Script;
    std::string Node;
  } cases[] = {
      {"a text converted to the whole number", "r.__setV(q, '12', AttributeRawType.Integer); r.save(); "
                                               "[typeof r.qty, r.qty].join()",
       "number,12", "12"},
      {"null stored without conversion", "r.__setV(q, null, AttributeRawType.Integer); r.save(); String(r.qty == null)",
       "true", "null"},
      {"a text that does not convert throws and keeps the value",
       "r.__setV(q, 7, AttributeRawType.Integer); r.save(); let m = 'stored';\n"
       "try { r.__setV(q, 'twelve', AttributeRawType.Integer); } catch (e) { m = 'threw'; }\n"
       "if (r.isEditing) r.cancel(); [m, r.qty].join()",
       "threw,7", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Case);
    EXPECT_EQ(Eval(c.Code), c.Script);
    EXPECT_EQ(OnNode("QTY", "TITLE = 'typed'"), std::vector<std::string>{c.Node});
  }

  // Field objects: by name, the first, one past the last.
  auto* record = dynamic_cast<TDataRecord*>(static_cast<Tv8Object*>(JSEval<Tv8Object*>(*fScript, "test.js", "r")));
  ASSERT_NE(record, nullptr);
  const int32_t count = record->GetFields()->Count();
  EXPECT_EQ(Eval("{ const f = r.getField('TITLE'); [f.name, f.dbName, f.isLookup, r.getField(0).index, "
                 "r.getField(" + std::to_string(count) + ") == null, r.getField(" + std::to_string(count - 1) +
                 ") != null].join() }"),
            "title,TITLE,false,0,true,true");

  // A lookup takes a record of the node, a plain field refuses one and keeps its value.
  EXPECT_EQ(Eval("{ const north = Cust.where(Cust.dataClass.title, WhereOperator.Equal, 'north').select()[0];\n"
                 "  const f = r.getField('CUST'); f.value = north; r.save();\n"
                 "  let m = 'stored'; try { r.getField('TITLE').value = north; } catch (e) { m = e.message; }\n"
                 "  [f.isLookup, f.value.title, r.cust.title, m, r.title].join('|') }"),
            "true|north|north|Invalid parameter! Cannot set record object as field value for non-lookup field "
            "TITLE.|typed");
  EXPECT_EQ(OnNode("CUST, TITLE", "TITLE = 'typed'"), std::vector<std::string>{fNorth + "|typed"});
}

// ---------------------------------------------------------------------------------------------
// The record's life on the node

TEST_F(ScriptRecordsNode, SaveCancelCopyDetachAndDeleteAsTheNodeHoldsThem) {
  EXPECT_EQ(Eval("globalThis.a = new Item(); a.title = 'life'; a.qty = 1; a.save(); [a.isNew, a.isEditing].join()"),
            "false,false");
  EXPECT_EQ(OnNode("TITLE, QTY", "TITLE = 'life'"), std::vector<std::string>{"life|1"});

  // A change cancelled: the record reads its saved values, the node never heard of it.
  EXPECT_EQ(Eval("a.title = 'cancelled'; a.qty = 2; const during = [a.isEditing, a.isModified]; a.cancel();\n"
                 "[...during, a.isEditing, a.title, a.qty].join()"),
            "true,true,false,life,1");
  EXPECT_EQ(OnNode("TITLE", "TITLE = 'cancelled'").size(), 0u);

  // A copy of the record as a list of the node holds it takes its values.
  EXPECT_EQ(Eval("{ const l = Item.where(Item.dataClass.title, WhereOperator.Equal, 'life').select();\n"
                 "  const b = new Item(); b.copyFrom(l[0]); [l.length, b.title, b.qty].join() }"),
            "1,life,1");

  // Detached from its list the record lives on and still saves.
  EXPECT_EQ(Eval("{ const l = Item.where(Item.dataClass.title, WhereOperator.Equal, 'life').select();\n"
                 "  globalThis.d = l[0]; d.detach(); const t = [l.length, d.title];\n"
                 "  d.qty = 3; d.save(); t.push(d.isNew); t.join() }"),
            "0,life,false");
  EXPECT_EQ(OnNode("TITLE, QTY", "TITLE = 'life'"), std::vector<std::string>{"life|3"});

  EXPECT_EQ(Eval("d.delete(); String(d.isDeleted || d.isNew)"), "true");
  EXPECT_EQ(OnNode("TITLE", "TITLE = 'life'").size(), 0u);
}

// A class that monitors its users' access (class and record made by the node): the record a
// script selects is read, as root added it; marked unread it was read before its last change,
// marked read again it is; a fresh list of the session reads the marks back from the node.
TEST_F(ScriptRecordsNode, TheAccessMarksChangeTheAccessFlagsOnTheNode) {
  const std::string news = Unique("KR_NEWS");
  {
    // Made on the node as it makes a class, with the access table beside the class's own.
    TClassDefinition definition;
    definition.SetName(news);
    definition.SetJavaScriptName("R" + news);
    TClassField* key = TFakeDataClass::AddField(*definition.GetFields(), "ID", DT::dtFixString);
    key->SetSize(32);
    key->SetMust(true);
    TClassField* title = TFakeDataClass::AddField(*definition.GetFields(), "TITLE");
    title->SetSize(64);
    title->SetJavaScriptName("title");
    const std::string id = NewGuid();
    TRef<TParameters> values = MakeRef<TParameters>();
    values->Add("BASE", Variant(std::string()));
    values->Add("NAME", Variant(news));
    values->Add("LABEL", Variant(news));
    values->Add("JSNAME", Variant("R" + news));
    values->Add("FLAGS", Variant(int32_t(TDataClass::kMonitoredUserAccess)));
    fCounter->DataClassAdd(nullptr, id, TRef<IParameters>(values.get()), &definition, "", "", nullptr, nullptr);
    TRef<TRecord> record = fCounter->GetChickenEggDataClass()->CreateRecord();
    TRef<TDataClass> made(dynamic_cast<TDataClass*>(record.get()));
    made->SetValueByName("ID", Variant(id));
    made->SetName(news);
    std::vector<std::string> messages;
    fCounter->DataClassStorageAttach(TRef<IDataClass>(made.get()), SystemStorage(*fCounter), true, true, &messages);
  }
  AddRecord(*fCounter, ClassNamed(LogIn(), news), {{"TITLE", Variant(std::string("marked"))}});
  StartScript();
  ASSERT_TRUE(ClassNamed(*fScript, news));
  Import(ClassNamed(*fScript, news)->GetJSName(), "News");
  // The status a fresh list of the script's session reads from the node.
  const auto fresh = [&] {
    TRef<TDataRecords> list = Records(*fScript, news);
    return list->Count() == 1 ? list->Get<TDataRecord>(0)->AccessStatus() : -1;
  };
  Eval("globalThis.flags = (x) => [x.notAccessed, x.isAccessed, x.isAccessedButModified].map((b) => b ? 1 : 0)"
       ".join('');\n"
       "globalThis.r = News.where(News.dataClass.title, WhereOperator.Equal, 'marked').select()[0]; ''");
  EXPECT_EQ(Eval("flags(r)"), "010");
  EXPECT_EQ(fresh(), 1);
  // Unread is a read before the record's last change; the node no longer has it read.
  EXPECT_EQ(Eval("r.markAsUnRead(); flags(r)"), "001");
  EXPECT_NE(fresh(), 1);
  EXPECT_EQ(Eval("r.markAsRead(); flags(r)"), "010");
  EXPECT_EQ(fresh(), 1);
}

// Exported, the record imports into a new one with every field, its identifier among them, and
// into an existing one that keeps its own identifier and takes the other fields.
TEST_F(ScriptRecordsNode, ExportThenImportCopiesEveryFieldIntoANewRecordAndKeepsAnExistingOnesOwn) {
  const std::string folder = fRoot.Path() + "/exported";
  fs::create_directories(folder);
  const std::string result = Eval(
      "{ const id = (x) => String(x.getField('ID').value).trim();\n"
      "  const s = new Item(); s.title = 'exported'; s.qty = 9; s.cust = Cust.where(Cust.dataClass.title, "
      "WhereOperator.Equal, 'north').select()[0]; s.save(); s.export('" + folder + "');\n"
      "  const n = new Item(); n.import('" + folder + "');\n"
      "  const e = new Item(); e.title = 'existing'; e.save(); const own = [id(e), String(e.getField('CDAT').value)];\n"
      "  e.import('" + folder + "');\n"
      "  const same = (x, f) => String(x.getField(f).value) === String(s.getField(f).value);\n"
      "  [id(n) === id(s), same(n, 'CDAT'), same(n, 'CUSR'), n.title, n.qty, n.cust ? n.cust.title : 'none',\n"
      "   id(e) === own[0], String(e.getField('CDAT').value) === own[1], e.title, e.qty].join() }");
  EXPECT_EQ(result, "true,true,true,exported,9,north,true,true,exported,9");
}

// ---------------------------------------------------------------------------------------------
// Versions

TEST_F(ScriptRecordsNode, RevertingToAVersionBringsItsFilesBackForASecondSession) {
  const std::string papers = Unique("KR_PAPER");
  TClassDefinition definition;
  TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
  AddClass(*fCounter, papers, TDataClass::kFiles, definition);
  StartScript();  // a class list with the new class
  const TRef<IDataClass> paperClass = ClassNamed(*fScript, papers);
  ASSERT_TRUE(paperClass);
  Import(paperClass->GetJSName(), "Paper");
  TRef<TDataRecords> list = MakeRef<TDataRecords>(fScript.get(), paperClass, false);
  TRef<TDataRecord> document = list->AddRecord();
  if (document->IsValueNull("ID")) document->SetValueByName("ID", Variant(NewGuid()));
  document->SetValueByName("TITLE", Variant(std::string("paper")));
  document->SetValueByName("STATUS", Variant(int32_t(1)));
  document->SetValueByName("WVER", document->GetValueByName("ID"));
  document->SetValueByName("WVERC", Variant(fScript->GetLoggedUser()->GetID()));
  const std::string source = fRoot.Path() + "/source-a.txt";
  std::ofstream(source, std::ios::binary) << "version one";
  document->Files()->Add("a.txt", source);
  document->Save();
  document->CheckIn(-1, -1, "first");
  document->CheckOut();
  TDocumentFile* file = document->Files()->GetByName("a.txt", false);
  file->Retrieve();
  {
    const auto before = fs::last_write_time(file->Path());
    fs::permissions(file->Path(), fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(file->Path(), std::ios::binary | std::ios::trunc) << "version two";
    fs::last_write_time(file->Path(), before + std::chrono::seconds(1));
  }
  document->Save();
  document->CheckIn(-1, -1, "second");
  const auto readBack = [&] {
    TSession& reader = LogIn();
    TReaderCache cache(fRoot.Path() + "/reader-" + Unique(""));
    auto record = reader.Get<TDataRecord>(ClassNamed(reader, papers), false, document->GetID(), nullptr);
    if (!record.get()) return std::string("missing");
    TDocumentFile* seen = record->Files()->GetByName("a.txt", false);
    if (!seen) return std::string("no file");
    seen->Retrieve(false, {}, true);
    return Bytes(seen->Path());
  };
  ASSERT_EQ(readBack(), "version two");

  const TRef<Tv8Function> revert = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js",
      "(d) => { const v = d.versions, n = v.length; let first = v[0];\n"
      "  for (let i = 0; i < n; ++i) if (v[i].versionMajor * 1000 + v[i].versionMinor < first.versionMajor * 1000 + "
      "first.versionMinor) first = v[i];\n"
      "  let plain = 'reverted'; try { d.revertoToThis(); } catch (e) { plain = e.message; }\n"
      "  first.revertoToThis(); return [n, plain, d.isCheckedOut, d.versions.length].join(); }");
  EXPECT_EQ((revert->Call<std::string, TDataRecord*>(nullptr, document.get())),
            "2,Pethod revertoToThis() exists only on RecordVersion object.,false,3");
  EXPECT_EQ(readBack(), "version one");
}

// ---------------------------------------------------------------------------------------------
// Rights

// A rights text grants exactly its codes and denies nothing; the change log is read again after
// the grant and after the revocation, which takes the grantee's entry away.
TEST_F(ScriptRecordsNode, RightsGrantedAsATextAndRevokedReloadTheChangeLog) {
  Eval("globalThis.r = new Item(); r.title = 'guarded'; r.save(); ''");
  const TRef<TUsers> users = fScript->GetUsers();
  TUser* second = users ? users->GetByName(fUser) : nullptr;
  ASSERT_NE(second, nullptr);
  const std::string id = Eval("String(r.getField('ID').value).trim()");
  // A change the node logs behind the script's back: only a reload shows it.
  const auto editElsewhere = [&](const std::string& title) {
    TSession& other = LogIn();
    auto record = other.Get<TDataRecord>(ClassNamed(other, fItemName), false, id, nullptr);
    ASSERT_TRUE(record.get());
    record->Edit();
    record->SetValueByName("TITLE", Variant(title));
    record->Save();
  };
  const TRef<Tv8Function> step = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js",
      "(u, what) => { const of = () => { const e = r.rights.find((x) => x.grantee === u || "
      "String(x.grantee.getField('ID').value).trim() === String(u.getField('ID').value).trim());\n"
      "    return e ? e.allowed.slice().sort().join('+') + '/' + (e.denied.join('+') || 'none') : 'absent'; };\n"
      "  if (what === 'grant') { r.grantRights(u, 'c,w', []); r.save(); }\n"
      "  if (what === 'revoke') { r.revokeRights(u); r.save(); }\n"
      "  return [of(), r.changes.length].join(); }");
  const auto run = [&](const char* what) {
    return step->Call<std::string, TGrantee*, std::string>(nullptr, second, std::string(what));
  };
  const std::string before = run("read");
  ASSERT_EQ(before.rfind("absent,", 0), 0u) << before;
  const int logged = std::stoi(before.substr(7));
  editElsewhere("guarded once");
  EXPECT_EQ(run("read"), "absent," + std::to_string(logged)) << "the change log is cached until a reload";
  const std::string granted = run("grant");
  EXPECT_EQ(granted.rfind("c+w/none,", 0), 0u) << granted;
  EXPECT_GT(std::stoi(granted.substr(9)), logged);
  {
    TSession& session = LogIn(fUser, "rights secret");
    EXPECT_EQ(Records(session, fItemName)->Count(), 1);
  }
  const int afterGrant = std::stoi(granted.substr(9));
  editElsewhere("guarded twice");
  const std::string revoked = run("revoke");
  EXPECT_EQ(revoked.rfind("absent,", 0), 0u) << revoked;
  EXPECT_GT(std::stoi(revoked.substr(7)), afterGrant);
  {
    TSession& session = LogIn(fUser, "rights secret");
    EXPECT_EQ(Records(session, fItemName)->Count(), 0);
  }
}

// A grantee that is none (null, a record of another class, a plain object) is refused with an
// error and the access list keeps what it had: the second user's grant stays as it was.
TEST_F(ScriptRecordsNode, RightsRefuseWhatIsNoGranteeAndKeepTheAccessList) {
  const TRef<TUsers> users = fScript->GetUsers();
  TUser* second = users ? users->GetByName(fUser) : nullptr;
  ASSERT_NE(second, nullptr);
  const TRef<Tv8Function> grant = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js",
      "(u) => { globalThis.r = new Item(); r.title = 'refusing'; r.save(); r.grantRights(u, 'c', []);\n"
      "  globalThis.acl = () => JSON.stringify(r.rights.map((x) => x.allowed)); globalThis.before = acl(); "
      "return before; }");
  ASSERT_EQ((grant->Call<std::string, TGrantee*>(nullptr, second)), "[[\"c\"]]");
  const struct {
    const char* Case;
    const char* Grantee;
    const char* Refusal;  // after "Cannot ", none for the binding's own refusal of a non-native value
  } cases[] = {
      {"null", "null", "() to undefined grantee!"},
      {"a record of another class", "Cust.where(Cust.dataClass.title, WhereOperator.Equal, 'north').select()[0]",
       "() to undefined grantee!"},
      {"a plain object", "({ name: 'root' })", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Case);
    for (const std::string member : {"grantRights", "revokeRights"}) {
      SCOPED_TRACE(member);
      const std::string call = member == "grantRights" ? "r.grantRights(g, 'c,w,d,m', [])" : "r.revokeRights(g)";
      const std::string outcome = Eval(std::string("{ const g = ") + c.Grantee + "; let m = 'done'; try { " + call +
                                       "; } catch (e) { m = e.message; }\n  [m, acl() === before].join('|') }");
      if (c.Refusal)
        EXPECT_EQ(outcome, "Cannot " + member + c.Refusal + "|true");
      else
        EXPECT_EQ(outcome.substr(outcome.find('|')), "|true") << outcome;
      EXPECT_NE(outcome.rfind("done|", 0), 0u) << outcome;
    }
  }
  TSession& session = LogIn(fUser, "rights secret");
  EXPECT_EQ(Records(session, fItemName)->Count(), 1);
}

// On a class without security the five rights members give empty lists and change nothing on the
// node.
TEST_F(ScriptRecordsNode, OnAClassWithoutSecurityTheRightsMembersGiveNothingAndChangeNothing) {
  const TRef<TUsers> users = fScript->GetUsers();
  TUser* second = users ? users->GetByName(fUser) : nullptr;
  ASSERT_NE(second, nullptr);
  const TRef<Tv8Function> rights = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js",
      "(u) => { const c = Cust.where(Cust.dataClass.title, WhereOperator.Equal, 'north').select()[0];\n"
      "  c.grantRights(u, 'c,w,d', ['m']); c.revokeRights(u);\n"
      "  return JSON.stringify([c.hasSecurity, c.rights, c.availableRights, c.maximumRight, c.isModified]); }");
  EXPECT_EQ((rights->Call<std::string, TGrantee*>(nullptr, second)), "[false,[],[],[],false]");
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("ID", Variant(fNorth));
  TRef<IData> rows = Sql(*fCounter, "SELECT COUNT(*) FROM SYS$ACL WHERE ID = :ID", TRef<IParameters>(params.get()));
  ASSERT_TRUE(rows && rows->GetRecordsCount() == 1);
  EXPECT_EQ(V2Int(rows->GetValue(0, 0), -1), 0);
}

// ---------------------------------------------------------------------------------------------
// Declarations

// The developer's types file with a script over the record members passes the strict checker: the
// asynchronous save is a promise of nothing, the array's delete takes a number only.
TEST_F(ScriptRecordsNode, InDeveloperModeTheRecordMembersPassTheStrictChecker) {
  fDeveloperLogIn = true;
  StartScript();
  ASSERT_TRUE(fScript->IsDeveloperMode());
  const std::string types = fScript->CacheRootDir() + "@types/kestrova/types.d.ts";
  ASSERT_TRUE(fs::exists(types)) << types;
  const std::string tsc = KS_TSC;
  if (!fs::exists(tsc)) GTEST_SKIP() << "the type checker is not installed: " << tsc;
  const std::string script = fRoot.Path() + "/records.ts";
  {
    std::ofstream out(script);
    out << "/// <reference path=\"" << types << "\" />\n"
        << "import { " << fItemJS << " } from \"class:" << fItemJS << "\";\n"
        << "const r = new " << fItemJS << "();\n"
        << "const saved: Promise<void> = r.saveAsync();\n"
        << "const right: boolean = r.checkRight('w');\n"
        << "const a = new __record_array(2);\n"
        << "a.delete(0);\n"
        << "// @ts-expect-error: the index is a number\n"
        << "a.delete('0');\n"
        << "// @ts-expect-error: the promise resolves to nothing\n"
        << "const wrong: Promise<number> = r.saveAsync();\n"
        << "r.grantRights(r.owner, ['c'], []);\n"
        << "r.checkIn('comment', 1, 0);\n"
        << "export { saved, right, wrong };\n";
  }
  const std::string out = fRoot.Path() + "/tsc.txt";
  EXPECT_EQ(StrictTypeCheck(tsc, script, out), 0) << Bytes(out).substr(0, 4000);
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_records_node"); }
