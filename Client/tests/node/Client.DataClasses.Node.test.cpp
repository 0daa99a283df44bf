// Client.DataClasses.Node.test.cpp - data classes against a real node (kestrova.server in a
// private root on a loopback port, its storages on the embedded SQLite or, with --driver=postgres,
// on a throwaway PostgreSQL cluster), through the socket session and TSession:
// - logged in as a plain user and as "root", every class of the session's class list has the
//   flags, base chain, log class and working storages the node's registry gives it (its rows, read
//   by root with SQL);
// - a class with two lookups has two rows in GetIDependOnClasses, and its looked-up class one in
//   GetClassesDependOnMe;
// - a dependency's label changed through Save reads back so from a second session;
// - in a session with a script context, an edit of a looked-up class saved to the node unloads the
//   script module of the class that looks it up before its own;
// - a layout root stores with a class reads back in a plain user's context as the same attributes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Client.Attributes.h"
#include "Client.DataClassDependency.h"
#include "Client.Session.ScriptHost.h"
#include "ClientNode.h"
#include "Common.ClassFields.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"

namespace kestrova::test {
namespace {

using DT = TDataClassField::DataType;

//! What the node's tables say of one class.
struct TRegistered {
  std::string Name;
  std::string Base;
  int32_t Flags = 0;
  std::string LogClass;  // as its stored definition names it
  std::vector<std::string> WorkingStorages;  // active attachments to working storages, by name
};

class DataClassesNode : public ClientNodeTest {
protected:
  //! The node's registry as its tables hold it, by class id (upper case).
  std::map<std::string, TRegistered> Registry(TSession& root) {
    std::map<std::string, TRegistered> classes;
    TRef<IData> rows = Sql(root, "select ID, NAME, BASE, FLAGS from SYS$CLASS");
    for (int32_t r = 0; r < rows->GetRecordsCount(); ++r) {
      TRegistered& c = classes[UpperAscii(V2Str(rows->GetValueByName(r, "ID")))];
      c.Name = V2Str(rows->GetValueByName(r, "NAME"));
      c.Base = V2Str(rows->GetValueByName(r, "BASE"));
      c.Flags = V2Int(rows->GetValueByName(r, "FLAGS"));
    }
    TRef<IData> attached = Sql(root,
                               "select A.CLS, S.NAME from SYS$CLASS_STORAGE A inner join SYS$STORAGE S on "
                               "S.ID = A.STORAGE where A.ACTV = 'T' and S.TYP = 'W'");
    for (int32_t r = 0; r < attached->GetRecordsCount(); ++r)
      classes[UpperAscii(V2Str(attached->GetValue(r, 0)))].WorkingStorages.push_back(V2Str(attached->GetValue(r, 1)));
    TRef<IData> definitions = Sql(root, "select ID, BIN from SYS$BINARIES where TYP = 0");
    for (int32_t r = 0; r < definitions->GetRecordsCount(); ++r) {
      TClassDefinition definition;
      definition.FromString(V2Str(definitions->GetValue(r, 1)));
      classes[UpperAscii(V2Str(definitions->GetValue(r, 0)))].LogClass = definition.GetLogClass();
    }
    for (auto& [id, c] : classes) std::sort(c.WorkingStorages.begin(), c.WorkingStorages.end());
    return classes;
  }

  //! Checks every class of the session's list against the registry; the names it checked.
  std::vector<std::string> ExpectMatches(TSession& session, const std::map<std::string, TRegistered>& registry) {
    std::map<std::string, std::string> idsByName;
    for (const auto& [id, c] : registry) idsByName[c.Name] = id;
    TRef<IDataClasses> classes = session.GetDataClasses();
    std::vector<std::string> checked;
    for (int32_t i = 0; i < classes->Count(); ++i) {
      TRef<IDataClass> dataClass = classes->Get(i);
      const auto found = registry.find(UpperAscii(dataClass->GetID()));
      if (found == registry.end()) {
        ADD_FAILURE() << dataClass->GetName() << " is no class of the node";
        continue;
      }
      const TRegistered& expected = found->second;
      SCOPED_TRACE(expected.Name);
      checked.push_back(expected.Name);
      EXPECT_EQ(dataClass->GetName(), expected.Name);
      EXPECT_EQ(dataClass->GetFlags(), expected.Flags);
      // The base chain, walked on both sides.
      std::vector<std::string> chain, expectedChain;
      for (TRef<IDataClass> base = dataClass->GetBaseClass(); base && chain.size() < 16; base = base->GetBaseClass())
        chain.push_back(base->GetName());
      for (std::string base = expected.Base; !base.empty() && expectedChain.size() < 16;
           base = registry.at(idsByName.at(base)).Base)
        expectedChain.push_back(base);
      EXPECT_EQ(chain, expectedChain);
      EXPECT_EQ(dataClass->GetRootClass()->GetName(), expectedChain.empty() ? expected.Name : expectedChain.back());
      // A class that logs its changes logs them into the class its definition names, else into
      // "LOG$DEFAULT"; one that does not log has none.
      std::string log;
      if ((expected.Flags & TDataClass::kLoggingChanges) != 0)
        log = idsByName.count(expected.LogClass) ? expected.LogClass : "LOG$DEFAULT";
      TRef<IDataClass> logClass = dataClass->GetLogClass();
      EXPECT_EQ(logClass ? logClass->GetName() : std::string(), log);
      std::vector<std::string> storages;
      TRef<IStorages> working = dataClass->GetWorkingStorages();
      for (int32_t s = 0; working && s < working->Count(); ++s) storages.push_back(working->Get(s)->GetName());
      std::sort(storages.begin(), storages.end());
      EXPECT_EQ(storages, expected.WorkingStorages);
    }
    return checked;
  }

  //! Puts a TITLE and the lookups (field, class) given into the definition.
  static void Define(TClassDefinition& definition, const std::vector<std::pair<std::string, std::string>>& lookups) {
    TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
    for (const auto& [field, lookedUp] : lookups) {
      TClassField* lookup = TFakeDataClass::AddField(*definition.GetFields(), field, DT::dtFixString);
      lookup->SetSize(32);
      lookup->SetKind(TDataClassField::Kind::LookUp);
      lookup->GetLookUp()->SetDataClass(lookedUp);
      lookup->GetLookUp()->SetKeyField("ID");
      TFakeDataClass::AddField(*lookup->GetLookUp()->GetFields(), "NAME")->SetSize(64);
    }
  }

  //! Root adds a class of customers and one of orders that looks up a customer and its owner.
  void AddOrders() {
    TSession& root = LogIn();
    fCustomers = Unique("KS_CUSTOMERS");
    fOrders = Unique("KS_ORDERS");
    TClassDefinition customers, orders;
    Define(customers, {});
    AddClass(root, fCustomers, 0, customers);
    Define(orders, {{"CUSTOMER", fCustomers}, {"OWNER", "SYS$GRANTEE"}});
    AddClass(root, fOrders, 0, orders);
  }

  //! The dependency of the class on another through that field, or nil.
  static TRef<IDataClassDependency> DependencyOf(const TRef<IDataClass>& dataClass, const std::string& field) {
    TRef<IDataClassDependencies> list = dataClass->GetIDependOnClasses();
    for (int32_t i = 0; i < list->Count(); ++i)
      if (list->Get(i)->GetSrcField() == field) return list->Get(i);
    return nullptr;
  }

  std::string fCustomers, fOrders;
};

TEST_F(DataClassesNode, EveryClassMatchesTheNodesRegistryForAPlainUserAndForRoot) {
  TSession& root = LogIn();
  // Classes of every shape: a root class, one that logs its changes, one derived from another.
  const std::string plainClass = Unique("KS_PLAIN"), logging = Unique("KS_LOGGING"), derived = Unique("KS_DERIVED");
  TClassDefinition plainDefinition, loggingDefinition;
  Define(plainDefinition, {});
  Define(loggingDefinition, {});
  AddClass(root, plainClass, 0, plainDefinition);
  AddClass(root, logging, TDataClass::kLoggingChanges | TDataClass::kSecurity, loggingDefinition);
  TClassDefinition derivedDefinition;
  TFakeDataClass::AddField(*derivedDefinition.GetFields(), "NOTE")->SetSize(64);
  AddClass(root, derived, 0, derivedDefinition, plainClass);
  const std::string plainName = Unique("ks-viewer");
  const std::string plainID = AddUser(root, plainName, "viewer secret");
  LetRead({"SYS$CLASS"}, {{plainID, plainName}});

  const std::map<std::string, TRegistered> registry = Registry(root);
  ASSERT_GT(registry.size(), 3u);
  // What the registry says of the classes made here, so that the comparison below compares
  // something on every count.
  const auto registered = [&](const std::string& name) {
    for (const auto& [id, c] : registry)
      if (c.Name == name) return c;
    ADD_FAILURE() << name << " is not registered";
    return TRegistered{};
  };
  const std::vector<std::string> system{SystemStorage(root)->GetName()};
  for (const std::string& name : {plainClass, logging, derived})
    EXPECT_EQ(registered(name).WorkingStorages, system) << name;
  EXPECT_EQ(registered(derived).Base, plainClass);
  EXPECT_EQ(registered(logging).Flags, TDataClass::kLoggingChanges | TDataClass::kSecurity);
  for (TSession* session : {&LogIn(), &LogIn(plainName, "viewer secret")}) {
    SCOPED_TRACE(session->GetLoggedUser()->GetName());
    const std::vector<std::string> checked = ExpectMatches(*session, registry);
    for (const std::string& name : {plainClass, logging, derived, std::string("SYS$CLASS"), std::string("SYS$DATA")})
      EXPECT_NE(std::find(checked.begin(), checked.end(), name), checked.end()) << name;
  }
  // Root sees every class of the node.
  EXPECT_EQ(static_cast<size_t>(LogIn().GetDataClasses()->Count()), registry.size());
}

TEST_F(DataClassesNode, AClassWithTwoLookupsHasTwoDependenciesAndItsLookedUpClassOne) {
  AddOrders();
  TSession& session = LogIn();
  TRef<IDataClass> orders = ClassNamed(session, fOrders);
  TRef<IDataClass> customers = ClassNamed(session, fCustomers);
  ASSERT_TRUE(orders && customers);

  TRef<IDataClassDependencies> mine = orders->GetIDependOnClasses();
  ASSERT_EQ(mine->Count(), 2);
  struct TCase {
    std::string Field, RefClass;
  };
  for (const TCase& c : std::vector<TCase>{{"CUSTOMER", fCustomers}, {"OWNER", "SYS$GRANTEE"}}) {
    SCOPED_TRACE(c.Field);
    TRef<IDataClassDependency> dependency = DependencyOf(orders, c.Field);
    ASSERT_TRUE(dependency);
    EXPECT_EQ(dependency->GetSrcDataClass(), fOrders);
    EXPECT_EQ(dependency->GetRefDataClass(), c.RefClass);
    EXPECT_EQ(dependency->GetRefField(), "ID");
    TRef<IDataClass> referenced = dependency->GetRefDataClassObject();
    ASSERT_TRUE(referenced);
    EXPECT_EQ(referenced.get(), ClassNamed(session, c.RefClass).get());
  }

  // Seen from the looked-up class, its own side is the source and the orders' field the reference.
  TRef<IDataClassDependencies> onMe = customers->GetClassesDependOnMe();
  ASSERT_EQ(onMe->Count(), 1);
  EXPECT_EQ(onMe->Get(0)->GetSrcDataClass(), fCustomers);
  EXPECT_EQ(onMe->Get(0)->GetSrcField(), "ID");
  EXPECT_EQ(onMe->Get(0)->GetRefDataClass(), fOrders);
  EXPECT_EQ(onMe->Get(0)->GetRefField(), "CUSTOMER");
  EXPECT_EQ(onMe->Get(0)->GetRefDataClassObject().get(), orders.get());
  EXPECT_EQ(customers->GetIDependOnClasses()->Count(), 0);
  EXPECT_EQ(orders->GetClassesDependOnMe()->Count(), 0);
}

TEST_F(DataClassesNode, ASavedDependencyLabelReadsBackFromASecondSession) {
  AddOrders();
  TSession& first = LogIn();
  TRef<IDataClassDependency> customer = DependencyOf(ClassNamed(first, fOrders), "CUSTOMER");
  ASSERT_TRUE(customer);
  const std::string ownerLabel = DependencyOf(ClassNamed(first, fOrders), "OWNER")->GetLabel();
  customer->SetLabel("The customer who ordered");
  customer->Save();

  TSession& second = LogIn();
  TRef<IDataClassDependency> read = DependencyOf(ClassNamed(second, fOrders), "CUSTOMER");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->GetLabel(), "The customer who ordered");
  EXPECT_EQ(read->GetRefDataClass(), fCustomers);
  EXPECT_EQ(DependencyOf(ClassNamed(second, fOrders), "OWNER")->GetLabel(), ownerLabel);
  // Seen from the looked-up class too.
  TRef<IDataClassDependencies> onMe = ClassNamed(second, fCustomers)->GetClassesDependOnMe();
  ASSERT_EQ(onMe->Count(), 1);
  EXPECT_EQ(onMe->Get(0)->GetLabel(), "The customer who ordered");
}

TEST_F(DataClassesNode, AnEditSavedToTheNodeUnloadsTheDependantsModulesBeforeTheClasssOwn) {
  const std::filesystem::path started = std::filesystem::current_path();
  // Root classes: their modules import no base (the classes below SYS$DATA have their own test).
  {
    TSession& root = LogIn();
    fCustomers = Unique("KS_CLIENTS");
    fOrders = Unique("KS_PURCHASES");
    TClassDefinition customers, orders;
    Define(customers, {});
    AddClass(root, fCustomers, 0, customers, "");
    Define(orders, {{"CUSTOMER", fCustomers}});
    AddClass(root, fOrders, 0, orders, "");
  }
  TSession& session = LogIn();
  session.SetPreludeStepTimeout(30000);
  session.JSEngineCreate();
  session.JSExportClasses();
  session.JSContextCreate(false);
  // Every unrequire the unload evaluates is recorded, and still unloads.
  JSEval<std::string>(session, "record.js",
                              "globalThis.__unloads = [];\n{ const u = globalThis.unrequire;\n"
                              "globalThis.unrequire = (m) => { globalThis.__unloads.push(m); u(m); }; }\n''");
  auto* customers = dynamic_cast<TDataClass*>(ClassNamed(session, fCustomers).get());
  TRef<IDataClass> orders = ClassNamed(session, fOrders);
  ASSERT_TRUE(customers && orders);
  ASSERT_FALSE(customers->GetJSName().empty());
  ASSERT_FALSE(orders->GetJSName().empty());
  // The module of the class that looks the edited one up (and so the edited one's) is loaded.
  const std::string js = orders->GetJSName();
  JSEval<std::string>(session, "load.js", "globalThis.__loaded = 'pending';\nimport('class:" + js + "').then((m) => "
                                         "globalThis.__loaded = typeof m." + js + ", (e) => globalThis.__loaded = "
                                         "'failed: ' + e);\n''");
  for (int i = 0; i < 200 && JSEval<std::string>(session, "probe.js", "globalThis.__loaded") == "pending"; ++i)
    session.JSContextProcessMessages(false);
  ASSERT_EQ(JSEval<std::string>(session, "probe.js", "globalThis.__loaded"), "function");

  customers->Edit();
  customers->SetLabel(fCustomers + " relabelled");
  customers->Save();
  EXPECT_EQ(JSEval<std::string>(session, "probe.js", "globalThis.__unloads.join(',')"),
            "class:" + orders->GetJSName() + ",class:" + customers->GetJSName());
  // The edit reached the node.
  EXPECT_EQ(ClassNamed(LogIn(), fCustomers)->GetLabel(), fCustomers + " relabelled");
  // The context made the root of the login its working directory; the root goes with the test,
  // and the tests after this one find the definition files from where the program started.
  std::filesystem::current_path(started);
}

TEST_F(DataClassesNode, AStoredLayoutReadsBackInAPlainUsersContextAsTheSameAttributes) {
  const std::filesystem::path started = std::filesystem::current_path();
  TSession& root = LogIn();
  const std::string name = Unique("KS_LAYOUT");
  TClassDefinition definition;
  Define(definition, {});
  TRef<TDataClass> made = AddClass(root, name, 0, definition, "");
  // The layout as the attribute writer writes it: a panel of two field attributes.
  TRef<TUIAttributePanel> panel = MakeRef<TUIAttributePanel>(nullptr, "Main");
  TRef<TUIAttributes> fields = MakeRef<TUIAttributes>();
  for (const char* field : {"TITLE", "NOTE"}) {
    TRef<TUIAttribute> attribute = MakeRef<TUIAttribute>();
    attribute->SetName(field);
    attribute->SetLabel(std::string(field) + " label");
    fields->Add(TRef<IAttribute>(attribute.get()));
  }
  panel->SetAttributes(TRef<IAttributes>(fields.get()));
  TRef<TUIAttributes> layout = MakeRef<TUIAttributes>();
  layout->Add(TRef<IAttribute>(panel.get()));
  const std::string code = layout->JavascriptCode();
  made->Edit();
  made->SetAttributesLayoutCode(code);
  made->Save();
  const std::string plainName = Unique("ks-designer");
  const std::string plainID = AddUser(root, plainName, "layout secret");
  LetRead({"SYS$CLASS"}, {{plainID, plainName}});

  TSession& plain = LogIn(plainName, "layout secret");
  plain.SetPreludeStepTimeout(30000);
  plain.JSEngineCreate();
  plain.JSExportClasses();
  plain.JSContextCreate(false);
  auto* dataClass = dynamic_cast<TDataClass*>(ClassNamed(plain, name).get());
  ASSERT_TRUE(dataClass);
  EXPECT_EQ(dataClass->GetAttributesLayoutCode(), code);
  const std::string js = dataClass->GetJSName();
  JSEval<std::string>(plain, "load.js", "globalThis.__loaded = 'pending';\nimport('class:" + js + "').then((m) => "
                                       "globalThis.__loaded = typeof m." + js + ", (e) => globalThis.__loaded = "
                                       "'failed: ' + e);\n''");
  for (int i = 0; i < 200 && JSEval<std::string>(plain, "probe.js", "globalThis.__loaded") == "pending"; ++i)
    plain.JSContextProcessMessages(false);
  ASSERT_EQ(JSEval<std::string>(plain, "probe.js", "globalThis.__loaded"), "function");
  const TRef<IUIAttributes> read = dataClass->AttributesLayout();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->JavascriptCode(), code);
  ASSERT_EQ(read->Count(), 1);
  TUIAttribute* readPanel = TUIAttribute::UIObjectOf(read->Get(0));
  ASSERT_TRUE(readPanel);
  EXPECT_EQ(readPanel->GetKind(), EUIAttributeKind::Panel);
  ASSERT_TRUE(readPanel->GetAttributes());
  EXPECT_EQ(readPanel->GetAttributes()->Get(1)->GetLabel(), "NOTE label");
  std::filesystem::current_path(started);
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_dataclasses"); }
