// Server.Service.DataClass.Drivers.test.cpp - the data classes of a node installed on the backend's
// database (SQLite, or PostgreSQL on a throwaway cluster), through the sessions' operations and
// the data-class service: a class in its four places (record, texts, dependency rows, registry),
// the registry following the database through failures and rollbacks, edits, refusals before
// anything is written, deletes under the system tables' keys, the texts and dependencies, the
// rights of the operations, and a restart that reads the same classes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Attributes.h"
#include "Common.Interfaces.Attributes.h"
#include "Common.RecordLockInfo.h"
#include "Common.Rtl.Stream.h"
#include "InstalledNode.h"
#include "Server.DataClass.h"
#include "Server.Service.DataClass.h"

namespace kestrova {
namespace {

using test::NodeId;
using DT = TDataClassField::DataType;
using Relation = TDataClassTypes::DependencyRelation;
using Dependency = TDataClassTypes::DependencyType;

const std::string kRootID = NodeId(1);
const std::string kBobID = NodeId(21);
const std::string kCarolID = NodeId(22);
// Fixed identifiers of 32 characters, the width AddLookup gives a lookup field. Being fixed, they
// let a test ask the database and the registry for a class whose add has failed or been rolled
// back.
const std::string kCustomersID = "C0000000000000000000000000000001";
const std::string kOrdersID = "C0000000000000000000000000000002";

// ---- definitions -----------------------------------------------------------------------------------

TClassField* AddField(TClassFields& fields, const std::string& name, DT type = DT::dtVarString, int32_t size = 64) {
  // Returns the field that Add() created inside the collection, so a caller can go on setting it:
  // AddLookup changes its kind, another test its label. The size is set for the two string types
  // only and is ignored for the others.
  TClassField* field = fields.Add();
  field->SetName(name);
  field->SetDataType(type);
  if (type == DT::dtVarString || type == DT::dtFixString) field->SetSize(size);
  return field;
}

// A lookup of the class's "ID", showing its field display.
void AddLookup(TClassFields& fields, const std::string& name, const std::string& dataClass,
               const std::string& display = "NAME") {
  // The column holds the looked-up record's ID, hence a fixed string of 32. AddLookup(f,
  // "CUSTOMER", "CUSTOMERS") gives a field CUSTOMER that refers to CUSTOMERS.ID and shows NAME,
  // and adding the class writes the dependency row "CUSTOMER>CUSTOMERS.ID". The key field must be
  // set: a definition with a lookup lacking it is refused.
  TClassField* field = AddField(fields, name, DT::dtFixString, 32);
  field->SetKind(TDataClassField::Kind::LookUp);
  field->GetLookUp()->SetDataClass(dataClass);
  field->GetLookUp()->SetKeyField("ID");
  AddField(*field->GetLookUp()->GetFields(), display);
}

//! The XML of a definition of the class, its fields filled by fill.
std::string Definition(const std::string& name, const std::function<void(TClassFields&)>& fill) {
  // Tests call this again to get the text they expect in the database and compare it byte for
  // byte, so fill has to produce the same fields on each call.
  TClassDefinition definition;
  definition.SetName(name);
  fill(*definition.GetFields());
  return definition.ToString();
}

std::string CustomersDefinition() {
  return Definition("CUSTOMERS", [](TClassFields& f) { AddField(f, "NAME"); });
}
std::string OrdersDefinition() {
  // The plain field comes first on purpose: positions of dependency rows count the lookups, not
  // the fields. TITLE gets no row, CUSTOMER gets position 0 and OWNER position 1, although they
  // are the second and third fields.
  return Definition("ORDERS", [](TClassFields& f) {
    AddField(f, "TITLE");
    AddLookup(f, "CUSTOMER", "CUSTOMERS");
    AddLookup(f, "OWNER", "SYS$GRANTEE");
  });
}

TRef<IParameters> Attributes(const std::string& base, const std::string& name, const std::string& label,
                             const Variant& flags) {
  // An add needs NAME, BASE and FLAGS to be present, so a class without a base still passes BASE
  // as an empty text. The refusal cases start from this complete list and delete one attribute
  // from it.
  TRef<TParameters> list = MakeRef<TParameters>();
  list->Add("BASE", Variant(base));
  list->Add("NAME", Variant(name));
  list->Add("LABEL", Variant(label));
  list->Add("FLAGS", flags);
  return TRef<IParameters>(list.get());
}

//! The message of what the call raised; empty when it raised nothing.
std::string ErrorOf(const std::function<void()>& call) {
  // Only exceptions derived from std::exception are turned into text; others pass through to the
  // test framework. An empty result stands for success, so callers compare with the full message,
  // search for a part of it, or check that it is not empty.
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// A security-management service that refuses every grant and leaves the rest to the node's.
class TRefusingGrants : public TInterfacedObject, public ISecurityManagementService {
public:
  // The service handed in answers the four forwarded calls, so rights are still read and checked
  // as usual and only the grant fails.
  explicit TRefusingGrants(TRef<ISecurityManagementService> real) : fReal(std::move(real)) {}
  void RightsOnObjectGrant(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&, const std::string&,
                           const std::string&) override {
    // An add by a grantee other than root grants the new class to its creator. Failing here lets a
    // test see whether the record, texts and dependency rows of that add are taken back.
    throw EServerError("TRefusingGrants", "RightsOnObjectGrant", 0, esError, "The grant failed on purpose");
  }
  void RightsOnObjectRevoke(const TRef<ITransaction>& t, const TRef<IDataClass>& c, const std::string& o,
                            const std::string& g, const std::string& a) override {
    fReal->RightsOnObjectRevoke(t, c, o, g, a);
  }
  std::string RightsOnObjectRead(const TRef<ITransaction>& t, const TRef<ISessionGrantee>& g,
                                 const std::vector<std::string>& m, const TRef<IDataClass>& c,
                                 const std::string& o) override {
    return fReal->RightsOnObjectRead(t, g, m, c, o);
  }
  bool CheckRight(const TRef<ITransaction>& t, const TRef<ISessionGrantee>& g, const std::vector<std::string>& m,
                  const TRef<IDataClass>& c, const std::string& o, const std::string& r) override {
    return fReal->CheckRight(t, g, m, c, o, r);
  }
  bool CheckAccessRight(const TRef<ITransaction>& t, const TRef<ISessionGrantee>& g,
                        const std::vector<std::string>& m, const TRef<IDataClass>& c, const std::string& o) override {
    return fReal->CheckAccessRight(t, g, m, c, o);
  }

private:
  // Keeps the wrapped service alive as long as this object, which the session may use for more
  // than one call.
  TRef<ISecurityManagementService> fReal;
};

// A data-class service whose dependency rows fail.
class TFailingDependencies : public TDataClassService {
public:
  using TDataClassService::TDataClassService;
  // The service's own add and edit call this virtual method for the lookups of a definition, so
  // the override breaks them in the middle of their work. The test uses ORDERS, whose two lookups
  // make sure the call is reached.
  void DataClassDependencyEdit(const TRef<ITransaction>&, const std::string&, const std::string&,
                               const TRef<IDataClass>&, const std::string&, const TRef<IDataClass>&,
                               const std::string&, Dependency, Relation, int32_t) override {
    Error("DataClassDependencyEdit", "The dependency row failed on purpose");
  }
};

// Fixture with one installed node and three logged-in sessions. Its helpers look at a class from
// two sides: DependencyRows, Texts, Text and Records ask the database, while Registered asks the
// registry in memory. Tests compare the two to show that a change reached both or neither.
class DataClasses : public test::InstalledNode {
protected:
  void SetUp() override {
    test::InstalledNode::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function. Without this check the
    // lines below would go on to use a node that was not set up.
    if (HasFatalFailure()) return;
    AddGrantee(kBobID, "bob");
    AddGrantee(kCarolID, "carol");
    fRoot = SessionOf(kRootID, "root");
    fBob = SessionOf(kBobID, "bob");
    fCarol = SessionOf(kCarolID, "carol");
  }
  void TearDown() override {
    // The sessions go before the node they belong to.
    fRoot = fBob = fCarol = nullptr;
    test::InstalledNode::TearDown();
  }

  //! Adds the class through the session's operation, without layout and script unless given.
  void Add(const TRef<TServerSession>& session, const std::string& id, const std::string& name,
           const std::string& definition, const std::string& base = "", const std::string* layout = nullptr,
           const std::string* script = nullptr) {
    // A null layout or script means that none is given, which is not the same as an empty text: a
    // null stream writes no row, an empty one does. The streams are locals that live until the
    // call below has returned.
    TStringStream text(definition);
    std::unique_ptr<TStringStream> layoutStream(layout ? new TStringStream(*layout) : nullptr);
    std::unique_ptr<TStringStream> scriptStream(script ? new TStringStream(*script) : nullptr);
    // The transaction is handed over without being started, so the operation commits by itself and
    // the class is registered when Add returns. The label is derived from the name: ORDERS gets
    // "ORDERS label". Flags are 0.
    session->DataClassAdd(session->AcquireTransaction(), id, Attributes(base, name, name + " label", Variant(0)), &text,
                          layoutStream.get(), scriptStream.get(), nullptr, nullptr);
  }
  void AddCustomersAndOrders(const TRef<TServerSession>& session) {
    // CUSTOMERS goes first because ORDERS looks it up, and root creates it whatever session is
    // given. Only ORDERS belongs to the session's grantee, so a test can compare a class with a
    // creator's grant to one without.
    Add(fRoot, kCustomersID, "CUSTOMERS", CustomersDefinition());
    Add(session, kOrdersID, "ORDERS", OrdersDefinition());
  }
  //! The rows of SYS$DEPENDENCY of the class, "FIELD>REF_CLASS.REF_FIELD label js pos" by position.
  std::vector<std::string> DependencyRows(const std::string& className) {
    // With an empty label and an empty script the separators stay, which is why expected rows such
    // as "CUSTOMER>CUSTOMERS.ID   0" have three spaces before the position. A position that is
    // null would show as -1 and not pass for the first place.
    TRef<IData> rows = Select(
        "SELECT FIELD_NAME, REF_CLASS_NAME, REF_FIELD_NAME, LABEL, JS, POS, REF_TYPE FROM SYS$DEPENDENCY "
        "WHERE CLASS_NAME = :C ORDER BY POS",
        {Parameter("C", Variant(className))});
    std::vector<std::string> out;
    for (int32_t r = 0; r < rows->GetRecordsCount(); ++r)
      out.push_back(V2Str(rows->GetValue(r, 0)) + ">" + V2Str(rows->GetValue(r, 1)) + "." + V2Str(rows->GetValue(r, 2)) +
                    " " + V2Str(rows->GetValue(r, 3)) + " " + V2Str(rows->GetValue(r, 4)) + " " +
                    std::to_string(V2Int(rows->GetValue(r, 5), -1)));
    return out;
  }
  int32_t Texts(const std::string& id, int32_t type = -1) {
    // A negative type counts the rows of the class whatever their type. The tests use type 0 for
    // the definition, 1 for the layout and 2 for the script.
    return type < 0 ? Count("SELECT COUNT(*) FROM SYS$BINARIES WHERE ID = :I", {Parameter("I", Variant(id))})
                    : Count("SELECT COUNT(*) FROM SYS$BINARIES WHERE ID = :I AND TYP = :T",
                            {Parameter("I", Variant(id)), Parameter("T", Variant(type))});
  }
  std::string Text(const std::string& id, int32_t type) {
    // Where a test expects an empty text it also counts the rows with Texts, because the text
    // alone would not show that a row is there.
    return Value("SELECT BIN FROM SYS$BINARIES WHERE ID = :I AND TYP = :T",
                 {Parameter("I", Variant(id)), Parameter("T", Variant(type))});
  }
  // A class has one row in SYS$DATA beside its row in SYS$CLASS, so an add raises this count by
  // one and a delete lowers it by one. Tests take it before a refused or failed operation and
  // expect the same number afterwards.
  int32_t Records() { return Count("SELECT COUNT(*) FROM SYS$DATA"); }
  //! What the registry holds of the class: "name label flags base fields", or "(none)".
  std::string Registered(const std::string& id) {
    // The parts are joined by single spaces and an empty base leaves its gap: a class without one
    // reads "ORDERS ORDERS label 0  TITLE,CUSTOMER,OWNER", with two spaces after the flags.
    TRef<IDataClass> c = Classes()->GetByID(id);
    if (!c) return "(none)";
    std::string fields;
    TClassFields* list = c->GetFields();
    for (int32_t i = 0; i < list->Count(); ++i) fields += (i ? "," : "") + list->Get(i)->GetName();
    return c->GetName() + " " + c->GetLabel() + " " + std::to_string(c->GetFlags()) + " " + c->GetBaseClassName() +
           " " + fields;
  }

  TRef<TServerSession> fRoot, fBob, fCarol;
};

// ---- the four places of a class ----------------------------------------------------------------------

TEST_F(DataClasses, AnAddWritesRecordTextsDependenciesAndTheCreatorsGrantAndRegistersTheClass) {
  // bob may create classes: "c" on SYS$CLASS.
  GrantClass(kDataClassSysClassID, kBobID, "admin:Full;dev:Full;bob:c");
  const TDateTime before = TServerSession::fClassesChangedAt.load();
  // Times are counted in days, so this moves the node's clock one day on. Without the step the new
  // change time could equal the old one and the strict comparison below would fail.
  fNow += 1.0;
  AddCustomersAndOrders(fBob);
  EXPECT_GT(TServerSession::fClassesChangedAt.load(), before);

  EXPECT_EQ(Value("SELECT NAME FROM SYS$CLASS WHERE ID = :I", {Parameter("I", Variant(kOrdersID))}), "ORDERS");
  EXPECT_EQ(Value("SELECT CLS FROM SYS$DATA WHERE ID = :I", {Parameter("I", Variant(kOrdersID))}), "SYS$CLASS");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM SYS$CLASS WHERE ID = :I AND BASE IS NULL", {Parameter("I", Variant(kOrdersID))}),
            1)
      << "an empty base is none, which the base's key takes";
  // Without layout and script: exactly the definition's row.
  EXPECT_EQ(Texts(kOrdersID), 1);
  EXPECT_EQ(Text(kOrdersID, 0), OrdersDefinition());
  EXPECT_EQ(DependencyRows("ORDERS"),
            (std::vector<std::string>{"CUSTOMER>CUSTOMERS.ID   0", "OWNER>SYS$GRANTEE.ID   1"}));
  // The creator gets the class (SYS$CLASS has no security); root grants nothing.
  EXPECT_EQ(Value("SELECT ACL FROM SYS$ACL WHERE ID = :I", {Parameter("I", Variant(kOrdersID))}), "bob:Full");
  // The grant is kept in two places: the access list of the record, checked above as "bob:Full",
  // and a row for the grantee in SYS$GRANTEE_RIGHTS. Both have to be written by the add.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM SYS$GRANTEE_RIGHTS WHERE ID = :I AND GRANTEE = :G",
                  {Parameter("I", Variant(kOrdersID)), Parameter("G", Variant(kBobID))}),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM SYS$ACL WHERE ID = :I", {Parameter("I", Variant(kCustomersID))}), 0);

  EXPECT_EQ(Registered(kOrdersID), "ORDERS ORDERS label 0  TITLE,CUSTOMER,OWNER");
  TRef<IDataClass> orders = Classes()->GetByID(kOrdersID);
  // The links run both ways in the registry: ORDERS depends on CUSTOMERS and SYS$GRANTEE, which
  // makes two, and CUSTOMERS in turn knows the one class that looks it up.
  EXPECT_EQ(orders->GetIDependOnClasses()->Count(), 2);
  EXPECT_EQ(Classes()->GetByID(kCustomersID)->GetClassesDependOnMe()->Count(), 1);

  // A restart reads the same classes back from the database.
  const std::string customers = Registered(kCustomersID), ordersText = Registered(kOrdersID);
  // The count includes the node's own classes, so it is taken before the restart and compared
  // afterwards instead of being written as a number.
  const int32_t count = Classes()->Count();
  Restart();
  EXPECT_EQ(Classes()->Count(), count);
  EXPECT_EQ(Registered(kCustomersID), customers);
  EXPECT_EQ(Registered(kOrdersID), ordersText);
}

TEST_F(DataClasses, TheRegistryTakesAChangeOnlyAtTheOutermostCommit) {
  Add(fRoot, kCustomersID, "CUSTOMERS", CustomersDefinition());
  // Taken after CUSTOMERS is stored, so the check below is about ORDERS alone. It covers registry,
  // record, texts and dependency rows, as a failure late in the add could leave any of the earlier
  // ones behind.
  const int32_t records = Records();
  auto nothingWritten = [&] {
    EXPECT_EQ(Registered(kOrdersID), "(none)");
    EXPECT_EQ(Records(), records);
    EXPECT_EQ(Texts(kOrdersID), 0);
    EXPECT_TRUE(DependencyRows("ORDERS").empty());
  };
  // A failing grant.
  auto refusing = std::make_shared<TServerSessionDeps>(*fDeps);
  // Only this one factory is replaced, and in a copy, so the fixture's own sessions keep the
  // working service. The real service is still made by the default factory and wrapped.
  refusing->SecurityManagementService = [](IksServer& server, const TRef<IServerSession>& session) {
    return TRef<ISecurityManagementService>(
        MakeRef<TRefusingGrants>(TServerSessionDeps::DefaultDeps()->SecurityManagementService(server, session)).get());
  };
  // The session is built by hand because the replaced dependencies are passed to its constructor,
  // and it therefore needs its grantee assigned below. It has to be bob: for root no creator's
  // grant is written, and the refusing service would not be reached.
  TRef<TServerSession> bob = MakeRef<TServerSession>(&Server(), 300, refusing);
  TServerSessionGrantee grantee;
  grantee.ID = kBobID;
  grantee.Name = "bob";
  bob->AssignGrantee(grantee);
  {
    TStringStream definition(OrdersDefinition());
    // The service is called directly and not through the session's DataClassAdd. This test gives
    // bob no "c" on SYS$CLASS, so the session's operation would refuse him before the grant is
    // tried.
    TRef<TDataClassService> service = MakeRef<TDataClassService>(&Server(), TRef<IServerSession>(bob.get()));
    EXPECT_EQ(ErrorOf([&] {
                service->DataClassAdd(bob->AcquireTransaction(), kOrdersID,
                                      Attributes("", "ORDERS", "Orders", Variant(0)), &definition, nullptr, nullptr,
                                      nullptr);
              }),
              "The grant failed on purpose");
  }
  nothingWritten();
  // A failing dependency row.
  TRef<TFailingDependencies> failing = MakeRef<TFailingDependencies>(&Server(), TRef<IServerSession>(fRoot.get()));
  {
    // The session is root's here, so no grant is involved and the error can only come from the
    // dependency row. The message is searched for and not compared as a whole, because Error may
    // put its own text around it.
    TStringStream definition(OrdersDefinition());
    EXPECT_NE(ErrorOf([&] {
                failing->DataClassAdd(fRoot->AcquireTransaction(), kOrdersID,
                                      Attributes("", "ORDERS", "Orders", Variant(0)), &definition, nullptr, nullptr,
                                      nullptr);
              }).find("The dependency row failed on purpose"),
              std::string::npos);
  }
  nothingWritten();
  // The caller's own transaction decides: nothing is registered before its commit, and its
  // rollback leaves nothing.
  for (bool commit : {false, true}) {
    // The rollback pass runs first and leaves the identifier and the name free for the pass that
    // commits. With the order turned round the second add would meet a class that exists already.
    TRef<ITransaction> transaction = fRoot->AcquireTransaction();
    // Starting the transaction here makes the caller's level the outermost one. The commit inside
    // DataClassAdd then ends only an inner level, so the registry has to wait for the Commit or
    // Rollback below.
    transaction->Start();
    TStringStream definition(OrdersDefinition());
    fRoot->DataClassAdd(transaction, kOrdersID, Attributes("", "ORDERS", "Orders", Variant(0)), &definition, nullptr,
                        nullptr, nullptr, nullptr);
    // The operation has returned without an error at this point, yet the class must not be visible
    // to other sessions, since a rollback can still take it back.
    EXPECT_EQ(Registered(kOrdersID), "(none)");
    if (!commit) {
      transaction->Rollback();
      nothingWritten();
      continue;
    }
    transaction->Commit();
    EXPECT_EQ(Registered(kOrdersID), "ORDERS Orders 0  TITLE,CUSTOMER,OWNER");
  }
  // A failing edit leaves the registered class as it was, definition and name.
  {
    // The new definition changes the name and the fields and drops the OWNER lookup. Had the edit
    // touched the registered object or any stored part before the failure without undoing it, one
    // of the three checks below would show it.
    TStringStream definition(Definition("RENAMED", [](TClassFields& f) {
      AddField(f, "OTHER");
      AddLookup(f, "CUSTOMER", "CUSTOMERS");
    }));
    EXPECT_NE(ErrorOf([&] {
                failing->DataClassEdit(fRoot->AcquireTransaction(), kOrdersID, "",
                                       Attributes("", "RENAMED", "Renamed", Variant(0)), &definition, nullptr, nullptr,
                                       nullptr);
              }).find("failed on purpose"),
              std::string::npos);
  }
  EXPECT_EQ(Registered(kOrdersID), "ORDERS Orders 0  TITLE,CUSTOMER,OWNER");
  EXPECT_EQ(Value("SELECT NAME FROM SYS$CLASS WHERE ID = :I", {Parameter("I", Variant(kOrdersID))}), "ORDERS");
  EXPECT_EQ(DependencyRows("ORDERS").size(), 2u);
}

TEST_F(DataClasses, AnEditKeepsWhatItIsNotGivenAndTheDependencyRowsOfTheLookupsItKeeps) {
  const std::string layout = "layout v1", script = "script v1";
  Add(fRoot, kCustomersID, "CUSTOMERS", CustomersDefinition());
  Add(fRoot, kOrdersID, "ORDERS", OrdersDefinition(), "", &layout, &script);
  TRef<IDataClass> customers = Classes()->GetByID(kCustomersID);
  TRef<IDataClass> orders = Classes()->GetByID(kOrdersID);
  // Gives the CUSTOMER row a label, a script and position 5, values that an edit of the class
  // would not write by itself. They later tell a row that was kept from one that was deleted and
  // written anew.
  fRoot->DataClassDependencyEdit(fRoot->AcquireTransaction(), "Customer", "customer", orders, "CUSTOMER", customers,
                                 "ID", Dependency::LookupDependency, Relation::IDependOnClasses, 5);
  // Rows are listed by position, so OWNER at 1 now stands before CUSTOMER at 5. The test stops
  // here if the row was not changed, as the later comparison would mean nothing.
  ASSERT_EQ(DependencyRows("ORDERS").front(), "OWNER>SYS$GRANTEE.ID   1");

  // No NAME, flags that are no number; CUSTOMER kept, OWNER gone, SELLER new.
  TRef<TParameters> attributes = MakeRef<TParameters>();
  attributes->Add("LABEL", Variant(std::string("Orders 2")));
  attributes->Add("FLAGS", Variant(std::string("x")));
  // CUSTOMER is the first lookup and SELLER the second, so SELLER's new row gets position 1 while
  // CUSTOMER keeps its 5. The list below therefore shows SELLER first, and the row of OWNER is
  // gone.
  const std::string edited = Definition("ORDERS", [](TClassFields& f) {
    AddField(f, "TITLE");
    AddLookup(f, "CUSTOMER", "CUSTOMERS");
    AddField(f, "ADDED");
    AddLookup(f, "SELLER", "SYS$GRANTEE");
  });
  TStringStream definition(edited);
  fRoot->DataClassEdit(fRoot->AcquireTransaction(), kOrdersID, "", TRef<IParameters>(attributes.get()), &definition,
                       nullptr, nullptr, nullptr, false, nullptr);
  // Read the text as name ORDERS, label "Orders 2", flags 0 and an empty base. The name stayed
  // because none was given, and the flags stayed 0 because "x" is no number.
  EXPECT_EQ(Registered(kOrdersID), "ORDERS Orders 2 0  TITLE,CUSTOMER,ADDED,SELLER");
  EXPECT_EQ(Value("SELECT FLAGS FROM SYS$CLASS WHERE ID = :I", {Parameter("I", Variant(kOrdersID))}), "0");
  EXPECT_EQ(DependencyRows("ORDERS"),
            (std::vector<std::string>{"SELLER>SYS$GRANTEE.ID   1", "CUSTOMER>CUSTOMERS.ID Customer customer 5"}));
  EXPECT_EQ(Text(kOrdersID, 0), edited);
  // Without layout and script both stay; a script given replaces its row.
  EXPECT_EQ(Text(kOrdersID, 1), layout);
  EXPECT_EQ(Text(kOrdersID, 2), script);
  TStringStream again(edited), newScript("script v2");
  // An empty attribute list is allowed for an edit, unlike for an add: what is absent keeps its
  // value. The comparison after the restart at the end still finds the label "Orders 2".
  fRoot->DataClassEdit(fRoot->AcquireTransaction(), kOrdersID, "", TRef<IParameters>(MakeRef<TParameters>().get()),
                       &again, nullptr, &newScript, nullptr, false, nullptr);
  // A count of one shows that the new script took the place of the old row and was not added
  // beside it.
  EXPECT_EQ(Texts(kOrdersID, 2), 1);
  EXPECT_EQ(Text(kOrdersID, 2), "script v2");
  EXPECT_EQ(Text(kOrdersID, 1), layout);

  // An id no class has is refused before anything is written: by the session's check, and by
  // the service for the node's own session, which checks nothing.
  const int32_t records = Records();
  TStringStream unknown(edited);
  EXPECT_EQ(ErrorOf([&] {
              fRoot->DataClassEdit(fRoot->AcquireTransaction(), NodeId(999), "", Attributes("", "X", "X", Variant(0)),
                                   &unknown, nullptr, nullptr, nullptr, false, nullptr);
            }),
            "Unknown data class " + NodeId(999));
  EXPECT_EQ(ErrorOf([&] {
              Root()->DataClassEdit(Root()->AcquireTransaction(), NodeId(999), "",
                                    Attributes("", "X", "X", Variant(0)), &unknown, nullptr, nullptr, nullptr, false,
                                    nullptr);
            }),
            "There is no data class with the identifier " + NodeId(999));
  EXPECT_EQ(Records(), records);
  Restart();
  EXPECT_EQ(Registered(kOrdersID), "ORDERS Orders 2 0  TITLE,CUSTOMER,ADDED,SELLER");
}

TEST_F(DataClasses, NamesAttributesAndDefinitionsAreCheckedBeforeAnythingIsWritten) {
  // With the right to create classes bob gets past the check of rights, so each refusal below
  // comes from the name, an attribute or the definition. He is no administrator, which the two
  // cases with a system prefix need.
  GrantClass(kDataClassSysClassID, kBobID, "admin:Full;dev:Full;bob:c");
  Add(fRoot, kCustomersID, "CUSTOMERS", CustomersDefinition());
  const std::string plain = CustomersDefinition();
  // Built by hand because AddLookup sets the key field. This lookup names its class and leaves the
  // key out.
  const std::string badLookup = Definition("ORDERS", [](TClassFields& f) {
    TClassField* field = AddField(f, "CUSTOMER", DT::dtFixString, 32);
    field->SetKind(TDataClassField::Kind::LookUp);
    field->GetLookUp()->SetDataClass("CUSTOMERS");
  });
  // Missing names the attribute to delete from the complete list, null for none. Expected is a
  // part of the message, not the whole of it.
  struct TCase {
    const char* What;
    std::string Name;
    std::string Definition;
    const char* Missing;
    std::string Expected;
  };
  // The values sit at the edges of the rules: 62 letters are one more than the 61 allowed, ORDER
  // is reserved while ORDERS is not, and "customers" and "log$orders" show that the comparison
  // with names and prefixes ignores case.
  const std::vector<TCase> cases{
      {"a digit first", "1ORDERS", plain, nullptr, "is refused: a class is named by a letter"},
      {"a dash", "ORD-ERS", plain, nullptr, "is refused"},
      {"a dollar sign", "ORD$ERS", plain, nullptr, "is refused"},
      {"a reserved word", "ORDER", plain, nullptr, "no word of SQL"},
      {"too long", std::string(62, 'A'), plain, nullptr, "at most 61 characters"},
      {"a system prefix", "SYS$ORDERS", plain, nullptr, "for administrators only"},
      {"a log prefix in lower case", "log$orders", plain, nullptr, "for administrators only"},
      {"a registered name", "customers", plain, nullptr, "A data class named customers exists already"},
      {"no NAME", "ORDERS", plain, "NAME", "The attribute NAME of the data class is missing"},
      {"no BASE", "ORDERS", plain, "BASE", "The attribute BASE of the data class is missing"},
      {"no FLAGS", "ORDERS", plain, "FLAGS", "The attribute FLAGS of the data class is missing"},
      {"a lookup without its key", "ORDERS", badLookup, nullptr, "please specify the lookup key field"},
  };
  // Taken once before the loop, since no case may change them. The cases also share one
  // identifier, so a class that slipped through would disturb the ones after it.
  const int32_t records = Records(), classes = Classes()->Count();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TRef<IParameters> attributes = Attributes("", c.Name, "Orders", Variant(0));
    if (c.Missing) attributes->Delete(c.Missing);
    TStringStream definition(c.Definition);
    const std::string error = ErrorOf([&] {
      fBob->DataClassAdd(fBob->AcquireTransaction(), kOrdersID, attributes, &definition, nullptr, nullptr, nullptr,
                         nullptr);
    });
    EXPECT_NE(error.find(c.Expected), std::string::npos) << error;
    EXPECT_EQ(Records(), records);
    EXPECT_EQ(Classes()->Count(), classes);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM SYS$ACL WHERE ID = :I", {Parameter("I", Variant(kOrdersID))}), 0);
  }
  // A rename is checked as an add; the system prefixes are an administrator's.
  TStringStream renamed(plain);
  // Root is an administrator, but that only opens the system prefixes: a name with a space is
  // refused for root as well, and the registered class keeps its old name.
  EXPECT_NE(ErrorOf([&] {
              fRoot->DataClassEdit(fRoot->AcquireTransaction(), kCustomersID, "",
                                   Attributes("", "BAD NAME", "C", Variant(0)), &renamed, nullptr, nullptr, nullptr,
                                   false, nullptr);
            }).find("is refused"),
            std::string::npos);
  EXPECT_EQ(Registered(kCustomersID), "CUSTOMERS CUSTOMERS label 0  NAME");
  Add(fRoot, kOrdersID, "SYS$ORDERS", plain);
  EXPECT_EQ(Classes()->GetByID(kOrdersID)->GetName(), "SYS$ORDERS");
}

TEST_F(DataClasses, ADeleteTakesTextsAndDependenciesWithTheRecordAndRefusesAClassOthersNeed) {
  AddCustomersAndOrders(fRoot);
  // Gives CUSTOMERS a second class that needs it, this time as its base, beside the lookup from
  // ORDERS.
  Add(fRoot, NodeId(700), "DERIVED", Definition("DERIVED", [](TClassFields& f) { AddField(f, "EXTRA"); }),
      "CUSTOMERS");
  const int32_t records = Records();
  // CUSTOMERS is looked up by ORDERS and the base of DERIVED: its delete fails with the storage's
  // error and changes nothing, the registry included.
  EXPECT_FALSE(ErrorOf([&] { fRoot->DataClassDelete(fRoot->AcquireTransaction(), kCustomersID, "CUSTOMERS", nullptr); })
                   .empty());
  EXPECT_EQ(Records(), records);
  EXPECT_NE(Registered(kCustomersID), "(none)");

  // One localized text is filed under the name passed to the delete and one under the class's own
  // name. The row identifiers are the object's name filled up with zeros to 32 characters, for
  // GIVEN its 5 letters and 27 zeros.
  for (const char* object : {"GIVEN", "ORDERS"})
    Exec("INSERT INTO SYS$LOCAL (ID, TEXTOBJ, LANG, TEXTKEY, VAL) VALUES (:I, :O, 'en', 'label', 'x')",
         {Parameter("I", Variant(std::string(object) + std::string(32 - std::string(object).size(), '0'))),
          Parameter("O", Variant(std::string(object)))});
  // The class is found by its identifier; the name given only selects the localized texts to
  // remove. Passing a name that differs from ORDERS makes that visible. Nothing looks up ORDERS,
  // so this delete succeeds where the one of CUSTOMERS failed.
  fRoot->DataClassDelete(fRoot->AcquireTransaction(), kOrdersID, "GIVEN", nullptr);
  EXPECT_EQ(Registered(kOrdersID), "(none)");
  EXPECT_EQ(Records(), records - 1);
  EXPECT_EQ(Texts(kOrdersID), 0) << "the texts go with the record by their key";
  EXPECT_TRUE(DependencyRows("ORDERS").empty());
  // The localized texts filed under the name given go, not those under the class's name.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM SYS$LOCAL WHERE TEXTOBJ = 'GIVEN'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM SYS$LOCAL WHERE TEXTOBJ = 'ORDERS'"), 1);
  Restart();
  EXPECT_EQ(Registered(kOrdersID), "(none)");
  EXPECT_NE(Registered(kCustomersID), "(none)");
}

TEST_F(DataClasses, AChangeLogAskedForIsWrittenAgainstTheClassOfTheClasses) {
  // SYS$CLASS logs its changes into LOG$DEFAULT: one row per operation, under the class's id.
  const TRef<ILogAttributes> log(MakeRef<TLogAttributes>().get());
  // Four operations follow on one class: an add, an edit and a delete with the log attributes and
  // one edit without. Three rows are expected, C, M and D, and a second M would mean that the edit
  // without them was logged.
  TStringStream definition(CustomersDefinition());
  fRoot->DataClassAdd(fRoot->AcquireTransaction(), kCustomersID, Attributes("", "CUSTOMERS", "C", Variant(0)),
                      &definition, nullptr, nullptr, nullptr, log);
  TStringStream edited(CustomersDefinition());
  fRoot->DataClassEdit(fRoot->AcquireTransaction(), kCustomersID, "", Attributes("", "CUSTOMERS", "C2", Variant(0)),
                       &edited, nullptr, nullptr, nullptr, false, log);
  // Without a change log nothing is written.
  TStringStream again(CustomersDefinition());
  fRoot->DataClassEdit(fRoot->AcquireTransaction(), kCustomersID, "", Attributes("", "CUSTOMERS", "C3", Variant(0)),
                       &again, nullptr, nullptr, nullptr, false, nullptr);
  fRoot->DataClassDelete(fRoot->AcquireTransaction(), kCustomersID, "CUSTOMERS", log);
  TRef<IData> rows =
      Select("SELECT ACTION FROM LOG$DEFAULT WHERE RID = :I ORDER BY DAT", {Parameter("I", Variant(kCustomersID))});
  std::vector<std::string> actions;
  for (int32_t r = 0; r < rows->GetRecordsCount(); ++r) actions.push_back(V2Str(rows->GetValue(r, 0)));
  // The clock is not moved between the operations, so ordering by time may not separate the rows.
  // Sorting the letters makes the comparison independent of their order.
  std::sort(actions.begin(), actions.end());
  EXPECT_EQ(actions, (std::vector<std::string>{"C", "D", "M"}));
}

// ---- texts ------------------------------------------------------------------------------------------

TEST_F(DataClasses, MetadataComesByIdentifierAndByTheTimeOfTheClassesLastChange) {
  // Remembers the moment at which CUSTOMERS is added. ORDERS follows one hour later (1/24 of a
  // day), so a date between or at these times can separate the two classes.
  const TDateTime added = fNow;
  Add(fRoot, kCustomersID, "CUSTOMERS", CustomersDefinition());
  fNow += 1.0 / 24;
  const std::string layout = "l", script = "s";
  Add(fRoot, kOrdersID, "ORDERS", OrdersDefinition(), "", &layout, &script);
  // A row of another type (a saved search's definition) under an identifier of its own.
  const std::string search = "F0000000000000000000000000000001";
  // The record goes in before the text, because rows of SYS$BINARIES are tied by key to their
  // record in SYS$DATA.
  Exec("INSERT INTO SYS$DATA (ID, CLS, STATUS) VALUES (:I, 'SYS$SEARCH', 0)", {Parameter("I", Variant(search))});
  Exec("INSERT INTO SYS$BINARIES (ID, TYP, BIN) VALUES (:I, 10, 'q')", {Parameter("I", Variant(search))});

  TRef<IClassMetadatas> all = fRoot->DataClassGetMetadata(fRoot->AcquireTransaction(), nullptr, 0);
  std::vector<std::string> ids;
  for (int32_t i = 0; i < all->Count(); ++i) ids.push_back(all->Get(i)->GetID());
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // A date of 0 asks for everything: one item per identifier that has texts, however many rows it
  // has. The node's own classes count too, so the expected number is read from the database.
  EXPECT_EQ(ids.size(), static_cast<size_t>(Count("SELECT COUNT(DISTINCT ID) FROM SYS$BINARIES")));
  // Returns null for an identifier that is not in the list, so presence is checked with
  // ASSERT_TRUE before a text is read through the pointer.
  const auto item = [&](const TRef<IClassMetadatas>& list, const std::string& id) -> TClassMetadata* {
    for (int32_t i = 0; i < list->Count(); ++i)
      if (list->Get(i)->GetID() == id) return list->Get(i);
    return nullptr;
  };
  ASSERT_TRUE(item(all, search));
  // The three texts are joined, so one comparison with an empty text covers them. The row of type
  // 10 brings its identifier into the list but is none of the three.
  EXPECT_EQ(item(all, search)->GetDefinition() + item(all, search)->GetLayout() + item(all, search)->GetScript(), "");
  ASSERT_TRUE(item(all, kCustomersID));
  EXPECT_EQ(item(all, kCustomersID)->GetDefinition(), CustomersDefinition());
  EXPECT_EQ(item(all, kCustomersID)->GetLayout() + item(all, kCustomersID)->GetScript(), "");
  EXPECT_EQ(item(all, kOrdersID)->GetLayout(), "l");
  EXPECT_EQ(item(all, kOrdersID)->GetScript(), "s");

  // Strictly after the date: the class changed exactly then is not among them.
  TRef<IClassMetadatas> later = fRoot->DataClassGetMetadata(fRoot->AcquireTransaction(), nullptr, added);
  EXPECT_FALSE(item(later, kCustomersID));
  EXPECT_TRUE(item(later, kOrdersID));
  TRef<IDataClass> customers = Classes()->GetByID(kCustomersID);
  EXPECT_EQ(fRoot->DataClassGetMetadata(fRoot->AcquireTransaction(), customers, added)->Count(), 0);
  // One second (1/86400 of a day) before the change is enough to get the class, while the exact
  // time above gives none. A client that passes the time of its last change therefore does not get
  // the same texts twice.
  TRef<IClassMetadatas> one = fRoot->DataClassGetMetadata(fRoot->AcquireTransaction(), customers, added - 1.0 / 86400);
  ASSERT_EQ(one->Count(), 1);
  EXPECT_EQ(one->Get(0)->GetID(), kCustomersID);

  // A new script or new texts are a change of the class for the clients' caches.
  fNow += 1.0 / 24;
  const TDateTime saved = fNow;
  // An empty stream is a script of no characters and is stored as a row; a null stream, tried
  // further down, means that there is nothing to save.
  TStringStream empty("");
  fRoot->DataClassSaveScript(fRoot->AcquireTransaction(), customers, &empty);
  EXPECT_EQ(Texts(kCustomersID, 2), 1);
  EXPECT_EQ(Text(kCustomersID, 2), "");
  // Asked for all classes from one second before the save, the list holds CUSTOMERS alone, because
  // ORDERS was last changed an hour earlier.
  TRef<IClassMetadatas> changed = fRoot->DataClassGetMetadata(fRoot->AcquireTransaction(), nullptr, saved - 1.0 / 86400);
  ASSERT_EQ(changed->Count(), 1);
  EXPECT_EQ(changed->Get(0)->GetID(), kCustomersID);
  // Without a stream nothing changes, not even the time.
  fNow += 1.0 / 24;
  fRoot->DataClassSaveScript(fRoot->AcquireTransaction(), customers, nullptr);
  // The clock had moved on before the call with the null stream. Had that call recorded a change,
  // its time would lie after saved and the class would appear here.
  EXPECT_EQ(fRoot->DataClassGetMetadata(fRoot->AcquireTransaction(), nullptr, saved)->Count(), 0);
  // Three empty texts are three rows.
  fRoot->DataClassSetMetadata(fRoot->AcquireTransaction(), customers, "", "", "");
  // CUSTOMERS had two rows until now, the definition and the empty script. Setting the three texts
  // adds the missing layout row and empties the definition, and as the clock stands an hour after
  // saved, the class counts as changed again.
  EXPECT_EQ(Texts(kCustomersID), 3);
  for (int32_t type : {0, 1, 2}) EXPECT_EQ(Text(kCustomersID, type), "");
  EXPECT_EQ(fRoot->DataClassGetMetadata(fRoot->AcquireTransaction(), nullptr, saved)->Count(), 1);
}

TEST_F(DataClasses, TextsRoundTripAsUtf8ByteForByte) {
  // The label mixes characters of two, three and four bytes in UTF-8, so a step that cuts,
  // converts or counts by character would change the text.
  const std::string definition = Definition("CUSTOMERS", [](TClassFields& f) {
    AddField(f, "NAME")->SetLabel("Kundenname \xC3\xA4\xC3\xB6\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80");
  });
  const std::string layout = "// \xD0\x9C\xD0\xB0\xD0\xBA\xD0\xB5\xD1\x82 \xE6\x97\xA5\xE6\x9C\xAC";
  // Whole lines are added until the size reaches 1024 * 1024 bytes, so the script can end slightly
  // above that and is never cut inside a character.
  std::string script;
  while (script.size() < 1024 * 1024) script += "const s = '\xC3\xA9t\xC3\xA9 \xF0\x9F\x8C\x9E';\n";
  Add(fRoot, kCustomersID, "CUSTOMERS", definition, "", &layout, &script);
  TRef<IDataClass> customers = Classes()->GetByID(kCustomersID);
  TRef<IClassMetadatas> read = fRoot->DataClassGetMetadata(fRoot->AcquireTransaction(), customers, 0);
  ASSERT_EQ(read->Count(), 1);
  EXPECT_EQ(read->Get(0)->GetDefinition(), definition);
  EXPECT_EQ(read->Get(0)->GetLayout(), layout);
  // Compared with == inside EXPECT_TRUE so that a failure prints the short note and not two texts
  // of a megabyte each.
  EXPECT_TRUE(read->Get(0)->GetScript() == script) << "the 1 MB script differs";
  // The label in the registered class has gone through the parsing of the definition, not only
  // through storage, so this checks a second path.
  EXPECT_EQ(customers->GetFields()->Get(0)->GetLabel(), "Kundenname \xC3\xA4\xC3\xB6\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80");
  std::string other = script;
  // "let" is filled up with two spaces to the five bytes of "const". The length stays the same and
  // only the content can tell the new script from the old one.
  other.replace(0, 5, "let  ");
  TStringStream stream(other);
  fRoot->DataClassSaveScript(fRoot->AcquireTransaction(), customers, &stream);
  EXPECT_TRUE(fRoot->DataClassGetMetadata(fRoot->AcquireTransaction(), customers, 0)->Get(0)->GetScript() == other);
}

// ---- dependencies ----------------------------------------------------------------------------------

TEST_F(DataClasses, DependencyRowsAreReadFromEitherSideAndWrittenOncePerField) {
  AddCustomersAndOrders(fRoot);
  TRef<IDataClass> customers = Classes()->GetByID(kCustomersID);
  TRef<IDataClass> orders = Classes()->GetByID(kOrdersID);
  // No class looks up ORDERS, so there is nothing to report from this side. The answer is then an
  // empty set of rows and not a null one.
  TRef<IData> none = fRoot->DataClassDependencysRead(fRoot->AcquireTransaction(), orders, Relation::ClassesDependOnMe);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->GetRecordsCount(), 0);
  // The pair is given from the side of CUSTOMERS, as "classes depend on me", with the lookup field
  // in the second place. Both rounds aim at the same field ORDERS.CUSTOMER, so the second replaces
  // what the first wrote.
  for (const char* label : {"first", "second"})
    fRoot->DataClassDependencyEdit(fRoot->AcquireTransaction(), label, std::string(label) + "JS", customers, "ID",
                                   orders, "CUSTOMER", Dependency::MasterDetailDependency, Relation::ClassesDependOnMe,
                                   7);
  // Written on the side of the lookup field, once.
  EXPECT_EQ(DependencyRows("ORDERS"),
            (std::vector<std::string>{"OWNER>SYS$GRANTEE.ID   1", "CUSTOMER>CUSTOMERS.ID second secondJS 7"}));
  // The same row read from the other side comes back with its two halves exchanged: it is stored
  // under ORDERS, but CLASS_NAME holds the class that was asked for and REF_CLASS_NAME the one
  // that depends on it.
  TRef<IData> mine = fRoot->DataClassDependencysRead(fRoot->AcquireTransaction(), customers, Relation::ClassesDependOnMe);
  ASSERT_EQ(mine->GetRecordsCount(), 1);
  EXPECT_EQ(V2Str(mine->GetValueByName(0, "CLASS_NAME")), "CUSTOMERS");
  EXPECT_EQ(V2Str(mine->GetValueByName(0, "FIELD_NAME")), "ID");
  EXPECT_EQ(V2Str(mine->GetValueByName(0, "REF_CLASS_NAME")), "ORDERS");
  EXPECT_EQ(V2Str(mine->GetValueByName(0, "REF_FIELD_NAME")), "CUSTOMER");
  EXPECT_EQ(V2Int(mine->GetValueByName(0, "REF_TYPE"), -1), 1);
  // From the side of ORDERS both of its lookups are listed in order of position, OWNER at 1 before
  // CUSTOMER at 7.
  TRef<IData> theirs = fRoot->DataClassDependencysRead(fRoot->AcquireTransaction(), orders, Relation::IDependOnClasses);
  ASSERT_EQ(theirs->GetRecordsCount(), 2);
  EXPECT_EQ(V2Str(theirs->GetValueByName(0, "FIELD_NAME")), "OWNER");
  // The operations that need a class say so.
  EXPECT_EQ(ErrorOf([&] { fRoot->DataClassDependencysRead(fRoot->AcquireTransaction(), nullptr, Relation::IDependOnClasses); }),
            "The data class is missing.");
}

// ---- the operations' rights --------------------------------------------------------------------------

TEST_F(DataClasses, TheOperationsCheckTheirRightsOnTheClassBeforeAnythingIsWritten) {
  Add(fRoot, kCustomersID, "CUSTOMERS", CustomersDefinition());
  const int32_t records = Records();
  // Without "c" on SYS$CLASS no add.
  TStringStream definition(OrdersDefinition());
  // The session's operation has to refuse before it writes, so the record count stays as it was.
  // The same add by bob succeeds once he has been given "c".
  EXPECT_THROW(fBob->DataClassAdd(fBob->AcquireTransaction(), kOrdersID, Attributes("", "ORDERS", "O", Variant(0)),
                                  &definition, nullptr, nullptr, nullptr, nullptr),
               EAccessDenied);
  EXPECT_EQ(Records(), records);
  GrantClass(kDataClassSysClassID, kBobID, "admin:Full;dev:Full;bob:c");
  Add(fBob, kOrdersID, "ORDERS", OrdersDefinition());
  TRef<IDataClass> orders = Classes()->GetByID(kOrdersID);
  // The rights on a class are read from its primary storage: it is attached to the system storage.
  Root()->Service()->New()->StorageService()->DataClassStorageAttach(orders, Server().GetSystemStorage(), false, true,
                                                                     nullptr);
  // carol has no right on bob's class: no edit, script, texts, dependency or delete, and no read.
  TStringStream edit(OrdersDefinition()), script("x");
  // Carol never gets a right on ORDERS, so each call has to throw. The last two only read; the
  // others would change the class, and the checks after the loop look for traces of them in the
  // definition, the number of texts and the number of records.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] {
             fCarol->DataClassEdit(fCarol->AcquireTransaction(), kOrdersID, "", Attributes("", "ORDERS", "O", Variant(0)),
                                   &edit, nullptr, nullptr, nullptr, false, nullptr);
           },
           [&] { fCarol->DataClassSaveScript(fCarol->AcquireTransaction(), orders, &script); },
           [&] { fCarol->DataClassSetMetadata(fCarol->AcquireTransaction(), orders, "", "", ""); },
           [&] {
             fCarol->DataClassDependencyEdit(fCarol->AcquireTransaction(), "", "", orders, "CUSTOMER",
                                             Classes()->GetByID(kCustomersID), "ID", Dependency::LookupDependency,
                                             Relation::IDependOnClasses, 0);
           },
           [&] { fCarol->DataClassDelete(fCarol->AcquireTransaction(), kOrdersID, "ORDERS", nullptr); },
           [&] { fCarol->DataClassGetMetadata(fCarol->AcquireTransaction(), orders, 0); },
           [&] { fCarol->DataClassDependencysRead(fCarol->AcquireTransaction(), orders, Relation::IDependOnClasses); }})
    EXPECT_THROW(call(), EAccessDenied);
  EXPECT_EQ(Text(kOrdersID, 0), OrdersDefinition());
  EXPECT_EQ(Texts(kOrdersID), 1);
  // One more than after CUSTOMERS: the single record is bob's ORDERS, and it survived carol's
  // delete.
  EXPECT_EQ(Records(), records + 1);
  // The texts of every class go to any logged-in grantee, not to a session without one.
  EXPECT_GE(fCarol->DataClassGetMetadata(fCarol->AcquireTransaction(), nullptr, 0)->Count(), 2);
  // This session is never given a grantee, so it stands for a connection before its login.
  TRef<TServerSession> nobody = MakeRef<TServerSession>(&Server(), 400, fDeps);
  EXPECT_THROW(nobody->DataClassGetMetadata(nobody->AcquireTransaction(), nullptr, 0), EAccessDenied);

  // bob's edit with the unlock releases his own lock on the class record, never another's.
  TRef<ILockService> locks = Server().GetLockService();
  // The entry names the record by the class it belongs to, SYS$CLASS, and its identifier. The lock
  // service is asked directly, without a session's check of rights, so carol can hold a lock on a
  // class she may not edit.
  auto lock = [&](const TRef<TServerSession>& session) {
    TRef<TRecordLockInfos> list = MakeRef<TRecordLockInfos>();
    TRef<IRecordLockInfo> entry = list->Add();
    entry->SetCls(kDataClassSysClassID);
    entry->SetID(kOrdersID);
    return locks->RecordsLock(session->ID(), session->GetName(), "pc", "", TRef<IRecordLockInfos>(list.get()));
  };
  ASSERT_TRUE(lock(fCarol));
  TStringStream first(OrdersDefinition());
  fBob->DataClassEdit(fBob->AcquireTransaction(), kOrdersID, "", Attributes("", "ORDERS", "O", Variant(0)), &first,
                      nullptr, nullptr, nullptr, true, nullptr);
  EXPECT_TRUE(locks->IsLocked(kOrdersID)) << "carol's lock stays";
  // Removes carol's lock by the record's identifier, whoever holds it, so that bob can take the
  // lock for the second half.
  locks->RecordUnlock(kOrdersID);
  ASSERT_TRUE(lock(fBob));
  TStringStream second(OrdersDefinition());
  // The same edit as before with the same request to unlock; the difference is only who holds the
  // lock, and this time it has to be gone afterwards.
  fBob->DataClassEdit(fBob->AcquireTransaction(), kOrdersID, "", Attributes("", "ORDERS", "O", Variant(0)), &second,
                      nullptr, nullptr, nullptr, true, nullptr);
  EXPECT_FALSE(locks->IsLocked(kOrdersID));

  // A saved script is a change of the class list.
  const TDateTime before = TServerSession::fClassesChangedAt.load();
  // Moves the clock on by an hour so that the strict comparison below can tell the change made by
  // the script from the edits before it.
  fNow += 1.0 / 24;
  TStringStream saved("saved");
  fBob->DataClassSaveScript(fBob->AcquireTransaction(), orders, &saved);
  EXPECT_GT(TServerSession::fClassesChangedAt.load(), before);
}

TEST_F(DataClasses, TheClassListHasOneRowPerRegisteredClassWithItsColumns) {
  Add(fRoot, kCustomersID, "CUSTOMERS", CustomersDefinition());
  // SYS$CLASS has no record-level security on a new node: both forms list every class.
  ASSERT_FALSE(Classes()->GetByName("SYS$CLASS")->HasSecurity());
  TRef<IDataClassService> service = fBob->Service()->New()->DataClassService();
  // The flag chooses between the two forms of the list. They have to agree here because bob's
  // rights do not filter the rows of a class without record-level security.
  for (bool all : {true, false}) {
    SCOPED_TRACE(all);
    TRef<IData> rows = service->DataClassesRead(fBob->AcquireTransaction(), all);
    ASSERT_EQ(rows->GetRecordsCount(), Classes()->Count());
    for (const char* column : {"ID", "BASE", "NAME", "LABEL", "FLAGS"}) EXPECT_GE(rows->GetFields()->IndexOf(column), 0);
    const int32_t row = rows->Find("ID", Variant(kCustomersID));
    // Stops the test when the class is not found, since the negative result would otherwise be
    // used as a row number in the next line.
    ASSERT_GE(row, 0);
    EXPECT_EQ(V2Str(rows->GetValueByName(row, "NAME")), "CUSTOMERS");
  }
}

}  // namespace
}  // namespace kestrova
