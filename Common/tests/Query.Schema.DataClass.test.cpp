// The class table a data class expects: its key column, columns, primary, base-class, lookup and
// unique keys in their order, indices, the kinds a caller asks for, the create, alter, drop and
// delete sets, the name-list forms with their errors, and the lookup key checks.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Common.Query.Schema.h"
#include "Common.Rtl.SysUtils.h"
#include "FakeDataClass.h"
#include "FakeDependency.h"
#include "TestDataClasses.h"
#include "TestErrorOf.h"
#include "TestSchemaText.h"

using namespace kestrova;
using kestrova::test::AsClass;
using kestrova::test::Describe;
using kestrova::test::DescribeTable;
using kestrova::test::ErrorOf;
using DT = TDataClassField::DataType;
using Dep = TDataClassTypes::DependencyType;

namespace {

// The index goes straight into the definition of c, so a schema built from c afterwards sees it.
// Field names keep the given order: {"CODE", "ID"} shows up as [CODE ID ] in the expected texts.
TClassIndex* AddIndex(TFakeDataClass& c, const std::string& name, bool unique, std::initializer_list<const char*> fields) {
  TClassIndex* index = c.Definition().GetIndices()->Add();
  index->SetName(name);
  index->SetUnique(unique);
  for (const char* f : fields) index->GetFields().Add(f);
  return index;
}

// The table a set of kinds gives, as text.
std::string Expected(const TRef<TFakeDataClass>& c, TSchemaKinds kinds) {
  // A new schema for each call keeps one set of kinds from leaking into the next. The local
  // reference holds the schema until DescribeTable has made the text, and ByIndex(0) relies on
  // Schema_Create having added a table.
  TRef<TSchema> schema = MakeRef<TSchema>(AsClass(c));
  schema->Schema_Create(kinds);
  return DescribeTable(schema->TablesCreate()->ByIndex(0));
}

// ORDERS: NUMBER (text of 20, must, unique) and TOTAL (currency), a unique index on NUMBER.
TRef<TFakeDataClass> Orders() {
  // Each call builds a separate class, so two calls give equal texts but share no state. NUMBER is
  // unique twice over, by its own flag and by the index, and the class table has to show both:
  // UK_ORDERS_NUMBER and IX_ORDERS_NUMBER.
  TRef<TFakeDataClass> orders = MakeRef<TFakeDataClass>("ORDERS");
  TClassField* number = orders->AddField("NUMBER", DT::dtVarString);
  number->SetSize(20);
  number->SetMust(true);
  number->SetUnique(true);
  orders->AddField("TOTAL", DT::dtCurrency);
  AddIndex(*orders, "IX_ORDERS_NUMBER", true, {"NUMBER"});
  return orders;
}

// ORDER$ITEM derived from ITEM (which has BASEFIELD): a lookup CUSTOMER into CUSTOMERS, a unique
// CODE, a calculated SUM and an index on CODE.
struct TItemClasses {
  TRef<TFakeDataClass> Item = MakeRef<TFakeDataClass>("ITEM");
  TRef<TFakeDataClass> Customers = MakeRef<TFakeDataClass>("CUSTOMERS");
  TRef<TFakeDataClass> OrderItem = MakeRef<TFakeDataClass>("ORDER$ITEM");
  TItemClasses() {
    // BASEFIELD sits on ITEM alone. It must stay out of the columns of ORDER$ITEM, and it is the
    // name that a refused alter later finds in the base class.
    Item->AddField("BASEFIELD");
    OrderItem->SetBaseClass(AsClass(Item));
    OrderItem->AddLookup("CUSTOMER", AsClass(Customers));
    OrderItem->AddField("CODE")->SetUnique(true);
    // A calculated field gets no column in the create set, yet Alter still gives it one when SUM
    // is named explicitly.
    OrderItem->AddField("SUM", DT::dtInteger)->SetKind(TDataClassField::Kind::Calculated);
    AddIndex(*OrderItem, "IX_ORDER_ITEM_CODE", false, {"CODE", "ID"});
  }
};

}  // namespace

TEST(SchemaFromDataClass, AClassWithoutBaseGivesKeyColumnColumnsPrimaryAndUniqueKeysAndIndices) {
  // A column reads as type, size and scale: NUMBER 13/20/0 must carries the size 20 and the must
  // flag set in Orders(). The ID column and its primary key come without an AddField call.
  EXPECT_EQ(Expected(Orders(), kAllSchemaKinds),
            "ORDERS(ID 12/32/0 must, NUMBER 13/20/0 must, TOTAL 5/0/0, ; IX_ORDERS_NUMBER unique [NUMBER ]; "
            "PK_ORDERS ORDERS.ID->. pk 0/0 UK_ORDERS_NUMBER ORDERS.NUMBER->. uk 0/0) ");
}

TEST(SchemaFromDataClass, ADerivedClassListsPrimaryKeyThenBaseKeyThenTheFieldKeys) {
  TItemClasses classes;
  // The two numbers after a key are its update and delete rules. The base key ID->ITEM.ID has 0/1,
  // a delete cascade, so removing an ITEM row takes the derived row with it; the CUSTOMER lookup
  // has 0/0, no action.
  EXPECT_EQ(Expected(classes.OrderItem, kAllSchemaKinds),
            "ORDER$ITEM(ID 12/32/0 must, CUSTOMER 12/0/0, CODE 13/0/0, ; IX_ORDER_ITEM_CODE [CODE ID ]; "
            "PK_ORDER_ITEM ORDER$ITEM.ID->. pk 0/0 FK_ORDER_ITEM ORDER$ITEM.ID->ITEM.ID fk 0/1 "
            "FK_ORDER_ITEM_CUSTOMER ORDER$ITEM.CUSTOMER->CUSTOMERS.ID fk 0/0 UK_ORDER_ITEM_CODE ORDER$ITEM.CODE->. uk 0/0) ");
}

TEST(SchemaFromDataClass, KeyNamesLeaveOutSysAndReplaceDollars) {
  // "SYS$" has to go before the other dollars are replaced: LOG$SYS$APP becomes LOG$APP and then
  // LOG_APP. The other way round, LOG_SYS_APP would hold no "SYS$" to remove.
  const std::pair<const char*, const char*> cases[] = {{"SYS$GRANTEE", "PK_GRANTEE"},
                                                       {"ORDER$ITEM", "PK_ORDER_ITEM"},
                                                       {"LOG$SYS$APP", "PK_LOG_APP"},
                                                       {"A$B$C", "PK_A_B_C"}};
  for (const auto& [name, key] : cases) {
    TRef<TSchema> schema = MakeRef<TSchema>(AsClass(MakeRef<TFakeDataClass>(name)));
    schema->Schema_Create(TSchemaKinds{sdkPrimaryKeys});
    EXPECT_EQ(schema->TablesCreateObject()->Get(0)->ConstraintsObject()->Get(0)->Name(), key) << name;
  }
}

TEST(SchemaFromDataClass, FieldsGiveColumnsAndKeysByTheirKindLookupAndUniqueness) {
  TRef<TFakeDataClass> customers = MakeRef<TFakeDataClass>("CUSTOMERS");
  TRef<TFakeDataClass> countries = MakeRef<TFakeDataClass>("COUNTRIES");
  countries->AddField("CODE")->SetSource("COUNTRY_CODES");
  TRef<TFakeDataClass> masters = MakeRef<TFakeDataClass>("MASTERS");
  TRef<TFakeDataClass> c = MakeRef<TFakeDataClass>("LINES");
  c->AddField("ID", DT::dtInteger)->SetUnique(true);  // the key column stays; no unique key
  c->AddField("TOTAL", DT::dtInteger)->SetKind(TDataClassField::Kind::Calculated);
  // A lookup that is not by reference still gets its column, but no foreign key: COPY is missing
  // from the expected constraints.
  c->AddLookup("COPY", AsClass(customers))->GetLookUp()->SetByReference(false);
  c->AddLookup("CUSTOMER", AsClass(customers));
  // CODE in COUNTRIES has the source COUNTRY_CODES, so the key of COUNTRY must point to
  // COUNTRY_CODES.CODE and not to a table named after the class.
  c->AddLookup("COUNTRY", AsClass(countries), "CODE");
  c->AddLookup("MASTER", AsClass(masters));
  c->AddLookup("OTHER_MASTER", AsClass(masters), "CODE2");
  TRef<TFakeDependencies> dependencies = MakeRef<TFakeDependencies>();
  dependencies->Add(MakeRef<TFakeDependency>(Dep::LookupDependency, AsClass(customers), "ID"));
  // A master-detail dependency makes the matching lookup key cascade: MASTER->MASTERS.ID gets 0/1.
  // OTHER_MASTER refers to the same class through CODE2, which this dependency on ID does not
  // cover, so it stays 0/0.
  dependencies->Add(MakeRef<TFakeDependency>(Dep::MasterDetailDependency, AsClass(masters), "ID"));
  // Names compare exactly: this one names no lookup.
  dependencies->Add(MakeRef<TFakeDependency>(Dep::MasterDetailDependency, "CUSTOMERS", "id"));
  c->IDependOnClasses = TRef<IDataClassDependencies>(dependencies.get());
  // CODE2 can be added this late because the key field of a lookup is searched for when the schema
  // is built, not in AddLookup. Without it the build would end in an error.
  masters->AddField("CODE2");

  EXPECT_EQ(Expected(c, kAllSchemaKinds),
            "LINES(ID 12/32/0 must, COPY 12/0/0, CUSTOMER 12/0/0, COUNTRY 12/0/0, MASTER 12/0/0, OTHER_MASTER 12/0/0, ;; "
            "PK_LINES LINES.ID->. pk 0/0 FK_LINES_CUSTOMER LINES.CUSTOMER->CUSTOMERS.ID fk 0/0 "
            "FK_LINES_COUNTRY LINES.COUNTRY->COUNTRY_CODES.CODE fk 0/0 FK_LINES_MASTER LINES.MASTER->MASTERS.ID fk 0/1 "
            "FK_LINES_OTHER_MASTER LINES.OTHER_MASTER->MASTERS.CODE2 fk 0/0) ");

  // A unique field named id in lower case is not the key column's name exactly: it gets a key.
  TRef<TFakeDataClass> lower = MakeRef<TFakeDataClass>("LOWER");
  lower->AddField("id")->SetUnique(true);
  EXPECT_EQ(Expected(lower, kAllSchemaKinds), "LOWER(ID 12/32/0 must, ;; PK_LOWER LOWER.ID->. pk 0/0 "
                                              "UK_LOWER_id LOWER.id->. uk 0/0) ");
}

TEST(SchemaFromDataClass, OnlyTheKindsAskedForAreBuilt) {
  TItemClasses classes;
  const std::pair<TSchemaKinds, const char*> cases[] = {
      {TSchemaKinds{sdkIndices}, "(; IX_ORDER_ITEM_CODE [CODE ID ];) "},
      {TSchemaKinds{sdkTable}, "ORDER$ITEM(ID 12/32/0 must, CUSTOMER 12/0/0, CODE 13/0/0, ;;) "},
      {TSchemaKinds{sdkForeignKeys},
       "(;; FK_ORDER_ITEM ORDER$ITEM.ID->ITEM.ID fk 0/1 FK_ORDER_ITEM_CUSTOMER ORDER$ITEM.CUSTOMER->CUSTOMERS.ID fk 0/0) "},
      {TSchemaKinds{sdkPrimaryKeys, sdkUniqueKeys},
       "(;; PK_ORDER_ITEM ORDER$ITEM.ID->. pk 0/0 UK_ORDER_ITEM_CODE ORDER$ITEM.CODE->. uk 0/0) "},
      {TSchemaKinds{sdkConstraints},
       "(;; PK_ORDER_ITEM ORDER$ITEM.ID->. pk 0/0 FK_ORDER_ITEM ORDER$ITEM.ID->ITEM.ID fk 0/1 "
       "FK_ORDER_ITEM_CUSTOMER ORDER$ITEM.CUSTOMER->CUSTOMERS.ID fk 0/0 UK_ORDER_ITEM_CODE ORDER$ITEM.CODE->. uk 0/0) "},
  };
  // sdkTable brings the table name and the columns together, so the other sets start with an empty
  // name. sdkConstraints stands for primary, foreign and unique keys at once and keeps the order
  // of the full set.
  for (const auto& [kinds, expected] : cases) EXPECT_EQ(Expected(classes.OrderItem, kinds), expected);
}

TEST(SchemaFromDataClass, CreateAndAlterReplaceTheirListDeleteAddsToIt) {
  TRef<TSchema> schema = MakeRef<TSchema>(AsClass(Orders()));
  // Both OLD entries must be gone at the end, and the repeated Schema_Create must not double
  // ORDERS. Delete behaves differently: called twice, it lists the same table twice.
  schema->AddCreateTable("OLD");
  schema->AddAlterTable("OLD");
  schema->Schema_Create(TSchemaKinds{sdkTable});
  schema->Schema_Create(TSchemaKinds{sdkTable});
  schema->Alter(TSchemaKinds{sdkIndices});
  schema->Delete();
  schema->Delete();
  EXPECT_EQ(Describe(TRef<ISchemaReader>(schema.get())),
            "create: ORDERS(ID 12/32/0 must, NUMBER 13/20/0 must, TOTAL 5/0/0, ;;) "
            "alter: (; IX_ORDERS_NUMBER unique [NUMBER ];) "
            "delete: " + Expected(Orders(), kAllSchemaKinds) + "delete: " + Expected(Orders(), kAllSchemaKinds));
}

TEST(SchemaFromDataClass, NamedFieldsAndIndicesGiveTheirColumnsKeysAndIndicesUnderTheCreatedNames) {
  TItemClasses classes;
  TRef<TSchema> schema = MakeRef<TSchema>(AsClass(classes.OrderItem));
  // Names match in any letter case, but the result carries the names of the class: "code" gives
  // CODE. Columns and keys follow the caller's order, so the unique key of CODE comes first here
  // and last in the Drop below.
  schema->Alter({"code", "SUM", "CUSTOMER"}, {"ix_order_item_code"});
  schema->Drop({"CUSTOMER", "CODE"}, {});
  EXPECT_EQ(DescribeTable(schema->TablesAlter()->ByIndex(0)),
            "ORDER$ITEM(CODE 13/0/0, SUM 2/0/0, CUSTOMER 12/0/0, ; IX_ORDER_ITEM_CODE [CODE ID ]; "
            "UK_ORDER_ITEM_CODE ORDER$ITEM.CODE->. uk 0/0 FK_ORDER_ITEM_CUSTOMER ORDER$ITEM.CUSTOMER->CUSTOMERS.ID fk 0/0) ");
  EXPECT_EQ(DescribeTable(schema->TablesDrop()->ByIndex(0)),
            "ORDER$ITEM(CUSTOMER 12/0/0, CODE 13/0/0, ;; FK_ORDER_ITEM_CUSTOMER ORDER$ITEM.CUSTOMER->CUSTOMERS.ID "
            "fk 0/0 UK_ORDER_ITEM_CODE ORDER$ITEM.CODE->. uk 0/0) ");

  // A key dropped by name is the key that the create set made, also for names holding "$" or "SYS$".
  for (const char* name : {"ORDER$ITEM", "SYS$LINES"}) {
    TRef<TFakeDataClass> c = MakeRef<TFakeDataClass>(name);
    c->AddLookup("CUSTOMER", AsClass(classes.Customers));
    c->AddField("CODE")->SetUnique(true);
    TRef<TSchema> s = MakeRef<TSchema>(AsClass(c));
    s->Schema_Create(kAllSchemaKinds);
    s->Drop({"CUSTOMER", "CODE"}, {});
    TSchemaConstraints* created = s->TablesCreateObject()->Get(0)->ConstraintsObject();
    TSchemaConstraints* dropped = s->TablesDropObject()->Get(0)->ConstraintsObject();
    ASSERT_EQ(dropped->Count(), 2);
    // The created list starts with the primary key, and these classes have no base key, so dropped
    // key i pairs with created key i + 1. The count is asserted first because an empty list would
    // pass the loop without a comparison.
    for (int32_t i = 0; i < dropped->Count(); ++i)
      EXPECT_EQ(dropped->Get(i)->Name(), created->Get(i + 1)->Name()) << name;
  }
}

TEST(SchemaFromDataClass, AFieldNameTheClassLacksIsRefusedAfterTheNamesBeforeIt) {
  TItemClasses classes;
  TRef<TSchema> schema = MakeRef<TSchema>(AsClass(classes.OrderItem));
  // The search in the base class ignores case too, so basefield finds BASEFIELD and the message
  // names ITEM as the class to edit. NOPE is in neither class and gets the message without that
  // hint.
  EXPECT_EQ(ErrorOf([&] { schema->Alter({"CODE", "basefield"}, {}); }),
            "Schema alter is not possible. The field basefield does not exist in data class ORDER$ITEM. It belongs to "
            "base data class. To change it, please edit ITEM");
  // The column and key of CODE stay in the alter list after the error. A caller that catches it
  // must not take Alter for all or nothing.
  EXPECT_EQ(DescribeTable(schema->TablesAlter()->ByIndex(0)),
            "ORDER$ITEM(CODE 13/0/0, ;; UK_ORDER_ITEM_CODE ORDER$ITEM.CODE->. uk 0/0) ");
  EXPECT_EQ(ErrorOf([&] { schema->Drop({"NOPE"}, {}); }),
            "Schema alter is not possible. The field NOPE does not exist in data class ORDER$ITEM");
}

TEST(SchemaFromDataClass, LookupKeysNeedTheirResolvedClassAndKeyField) {
  TRef<TFakeDataClass> countries = MakeRef<TFakeDataClass>("COUNTRIES");
  TRef<TFakeDataClass> c = MakeRef<TFakeDataClass>("LINES");
  TClassField* country = c->AddLookup("COUNTRY", AsClass(countries), "CODE");
  EXPECT_EQ(ErrorOf([&] { Expected(c, kAllSchemaKinds); }),
            "Key field CODE for lookup COUNTRY does not exist in lookup class COUNTRIES");

  country->GetLookUp()->SetDataClassObject(nullptr);
  // rfind with position 0 tests for a prefix, so text after the message does not matter. The
  // lookup still knows the name COUNTRIES although its class object is gone.
  EXPECT_EQ(ErrorOf([&] { Expected(c, kAllSchemaKinds); })
                .rfind("LookUp.DataClass object not initialized. Expecting class COUNTRIES", 0),
            0u);
  // The key ID needs no resolved class: it is the looked-up class's key column.
  country->GetLookUp()->SetKeyField("ID");
  EXPECT_EQ(CalcLookupKeyFieldSource(country), "COUNTRIES");
}

TEST(SchemaFromDataClass, ASchemaWithoutDataClassFailsItsAssertion) {
  TRef<TSchema> schema = MakeRef<TSchema>();
  // The four calls share one schema, so each has to fail by itself, whatever the call before it
  // left behind.
  for (const auto& call : std::initializer_list<std::function<void()>>{
           [&] { schema->Schema_Create(kAllSchemaKinds); }, [&] { schema->Alter({"A"}, {}); },
           [&] { schema->Delete(); }, [&] { schema->Verify(); }})
    EXPECT_EQ(ErrorOf(call).rfind("Cannot initialize Schema form Data Class without data class!", 0), 0u);
}
