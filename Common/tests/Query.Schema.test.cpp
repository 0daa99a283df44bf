// The schema model: the five table lists, tables found by name, columns that keep their first
// definition, indices and constraints that are always added, items shared by several lists, the
// JSON text and its round trip, and the operations the base schema leaves to its derived classes.
#include <gtest/gtest.h>

#include <string>

#include "Common.Query.Schema.h"
#include "Common.Rtl.SysUtils.h"
#include "FakeDataClass.h"
#include "FakeSession.h"
#include "FakeStorage.h"
#include "TestErrorOf.h"
#include "TestSchemaText.h"

using namespace kestrova;
using kestrova::test::Describe;
using kestrova::test::ErrorOf;
using DT = TDataClassField::DataType;

namespace {

// The count lives in the object itself, as GetRefCount below shows, so building a second reference
// from the raw pointer adds a hold on the same schema. Describe then sees the schema through its
// reader interface alone.
TRef<ISchemaReader> Reader(const TRef<TSchema>& schema) { return TRef<ISchemaReader>(schema.get()); }

}  // namespace

TEST(Schema, ANewSchemaIsEmptyAndSupported) {
  TRef<TFakeDataClass> docs = MakeRef<TFakeDataClass>("DOCS");
  TRef<TSchema> free = MakeRef<TSchema>(TRef<IDataClass>(docs.get()));
  EXPECT_TRUE(free->IsSupported());
  EXPECT_EQ(Describe(Reader(free)), "");
  // The flag is written when true and left out when false, so even a schema without tables has one
  // key in its text.
  EXPECT_EQ(free->SaveToString(), R"({"__supported":true})");
  EXPECT_EQ(free->DataClass().get(), static_cast<IDataClass*>(docs.get()));
  EXPECT_FALSE(free->Storage());
  EXPECT_FALSE(free->Session());

  // The temporary from MakeRef dies at the end of this statement. The interface reference has
  // taken its own hold by then, which keeps the fake alive for the identity checks below.
  TRef<IStorage> storage(MakeRef<TFakeStorage>("1", "main").get());
  TRef<ISession> session(MakeRef<TFakeSession>().get());
  TRef<TSchema> bound = MakeRef<TSchema>(session, storage, TRef<IDataClass>(docs.get()));
  EXPECT_EQ(bound->Storage().get(), storage.get());
  EXPECT_EQ(bound->Session().get(), session.get());
  bound->SetSupported(false);
  EXPECT_FALSE(bound->IsSupported());
}

TEST(Schema, TablesAreFoundByNameInTheirOwnList) {
  TRef<TSchema> schema = MakeRef<TSchema>();
  TRef<ISchemaTable> orders = schema->AddTable("Orders");
  // The lookup ignores letter case: "ORDERS" finds the table added as "Orders", hands back the
  // same object and leaves the first spelling in place.
  EXPECT_EQ(schema->AddTable("ORDERS").get(), orders.get());
  EXPECT_EQ(schema->Tables()->Count(), 1);
  EXPECT_EQ(schema->Tables()->ByIndex(0)->TableName(), "Orders");
  EXPECT_EQ(schema->TablesObject()->Get(0)->Schema(), schema.get());

  schema->AddCreateTable("C");
  schema->AddAlterTable("A");
  schema->AddDropTable("D");
  schema->AddDeleteTable("X");
  // Inside the brackets the fields, the indices and the constraints are parted by semicolons, so a
  // table with none of them shows as (;;). Lists without tables are not printed.
  EXPECT_EQ(Describe(Reader(schema)), "tables: Orders(;;) create: C(;;) alter: A(;;) drop: D(;;) delete: X(;;) ");
  // The same name in another list is another table.
  EXPECT_NE(schema->AddCreateTable("Orders").get(), orders.get());
}

TEST(Schema, ColumnsKeepTheirFirstDefinitionIndicesAndConstraintsAreAlwaysAdded) {
  TRef<TSchema> schema = MakeRef<TSchema>();
  TRef<ISchemaTable> table = schema->AddTable("ORDERS");
  TRef<ISchemaField> name = table->AddField("Name", DT::dtVarString, 50, 0, true, Variant("n"));
  // The name differs in letter case and all other arguments differ too, yet the first column comes
  // back untouched. The description below therefore still shows size 50 and the default n, not
  // size 4.
  EXPECT_EQ(table->AddField("NAME", DT::dtInteger, 4, 2, false, Variant()).get(), name.get());
  // Unlike columns, indices are not matched by name. Two with one name but other fields and
  // another unique flag both stay, in the order they were added.
  table->AddIndex("IX_ORDERS_NAME", false, {"NAME"});
  table->AddIndex("IX_ORDERS_NAME", true, {"NAME", "ID"});
  for (int i = 0; i < 2; ++i)
    table->AddConstraint("FK_ORDERS_OWNER", "ORDERS", "OWNER", false, true, false, "PERSON", "ID", scrUpdateCascade,
                         scrDeleteSetNull);
  // The column reads as type number, size and the fourth argument, so 13/50/0, then "must" for the
  // true flag and =n for the default. The constraint ends with its two rules as numbers, 1/2.
  // These numbers follow the order of the enumerations, so reordering those breaks this text.
  EXPECT_EQ(Describe(Reader(schema)),
            "tables: ORDERS(Name 13/50/0 must =n, ; IX_ORDERS_NAME [NAME ] IX_ORDERS_NAME unique [NAME ID ]; "
            "FK_ORDERS_OWNER ORDERS.OWNER->PERSON.ID fk 1/2 FK_ORDERS_OWNER ORDERS.OWNER->PERSON.ID fk 1/2) ");
  auto* column = static_cast<TSchemaField*>(name.get());
  EXPECT_EQ(column->SchemaFields(), schema->TablesObject()->Get(0)->FieldsObject());
}

TEST(Schema, ItemsSharedByTablesLiveWhileAnyHoldsThem) {
  TRef<TSchemaField> shared;
  TRef<TSchema> other = MakeRef<TSchema>();
  TSchemaFields* firstList = nullptr;
  {
    TRef<TSchema> schema = MakeRef<TSchema>();
    TSchemaTable* first = static_cast<TSchemaTable*>(schema->AddTable("A").get());
    // This raw pointer holds no count. After the block it serves as an address to compare with,
    // and nothing may be read through it.
    firstList = first->FieldsObject();
    shared = TRef<TSchemaField>(firstList->Add("ID", DT::dtFixString, 32, 0, true, Variant()));
    // At this point three holders share the column: the local reference, the list of table A and
    // the list of table B in the other schema.
    static_cast<TSchemaTable*>(other->AddAlterTable("B").get())->AppendField(shared.get());
    // The temporary reference ends with the statement, so the table must take its own hold while
    // appending.
    first->AppendIndex(MakeRef<TSchemaIndex>().get());
    first->AppendConstraint(MakeRef<TSchemaConstraint>().get());
    EXPECT_EQ(first->Indices()->Count(), 1);
    EXPECT_EQ(first->Constraints()->Count(), 1);
  }
  // The end of the block released the first schema and with it table A's hold, which takes the
  // count from three to two.
  EXPECT_EQ(shared->GetRefCount(), 2);  // ours and the second table's
  EXPECT_EQ(shared->SchemaFields(), firstList);  // the back link still names its first list
  EXPECT_EQ(other->TablesAlter()->ByIndex(0)->Fields()->ByIndex(0)->Name(), "ID");
  // Dropping the second schema releases its table B and that table's hold, so the local reference
  // is the last one.
  other = nullptr;
  EXPECT_EQ(shared->GetRefCount(), 1);
}

TEST(Schema, TheTextRoundTrips) {
  TRef<TSchema> schema = MakeRef<TSchema>();
  TRef<ISchemaTable> create = schema->AddCreateTable("ORDERS");
  create->AddField("ID", DT::dtFixString, 32, 0, true, Variant());
  create->AddField("PRICE", DT::dtNumeric, 18, 4, false, Variant(1.5));
  // The description is given to the column's constructor, so the column is built by hand and
  // appended through the concrete class.
  static_cast<TSchemaTable*>(create.get())
      ->AppendField(MakeRef<TSchemaField>(DT::dtMemo, "NOTE", 0, 0, false, Variant(), "free text").get());
  create->AddIndex("IX_ORDERS_PRICE", true, {"PRICE", "ID"});
  create->AddConstraint("PK_ORDERS", "ORDERS", "ID", true, false, false, "", "", scrUpdateNoAction, scrDeleteNoAction);
  create->AddConstraint("FK_ORDERS", "ORDERS", "ID", false, true, false, "BASE", "ID", scrUpdateRestrict,
                        scrDeleteCascade);
  // The same table name now stands in three lists with different content. A reader that mixed up
  // the lists would show it in the comparison of descriptions below.
  schema->AddTable("ORDERS")->AddField("ID", DT::dtVarString, 10, 0, false, Variant());
  schema->AddDropTable("ORDERS")->AddIndex("IX_OLD", false, {"X"});
  schema->AddDeleteTable("GONE");
  schema->SetSupported(false);

  const std::string text = schema->SaveToString();
  // Enumerations travel as their identifiers; the description does not travel.
  EXPECT_NE(text.find(R"("__dataType":"dtNumeric")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("__deleteRule":"scrDeleteCascade")"), std::string::npos) << text;
  EXPECT_EQ(text.find("free text"), std::string::npos);
  EXPECT_EQ(text.find("__supported"), std::string::npos);
  // rfind with position 0 can match at the start alone, so this is a starts-with test. It shows
  // "__tables" written first although the create table was added earlier, and the zero, false and
  // empty attributes left out.
  EXPECT_EQ(text.rfind(R"({"__tables":[{"__table":"ORDERS","__fields":[{"__dataType":"dtVarString","__name":"ID","__size":10}]}],)", 0), 0u)
      << text;

  TRef<TSchema> back = MakeRef<TSchema>();
  back->LoadFromString(text);
  EXPECT_EQ(Describe(Reader(back)), Describe(Reader(schema)));
  // A new schema starts as supported, so the missing key must actively clear the flag on loading.
  EXPECT_FALSE(back->IsSupported());
  // Index 2 is the NOTE column, whose description was "free text" before the trip. Describe does
  // not print descriptions, so the loss needs its own check.
  EXPECT_EQ(back->TablesCreateObject()->Get(0)->FieldsObject()->Get(2)->Description(), "");
  EXPECT_EQ(back->SaveToString(), text);

  // Any subset of keys is read; bad text leaves the schema as it was.
  TRef<TSchema> partial = MakeRef<TSchema>();
  partial->LoadFromString(R"({"__supported":true,"__drop":[{"__table":"T","__fields":[{"__name":"C"}]}]})");
  // The type, size and third number were absent from the text and read as zero, hence 0/0/0.
  EXPECT_EQ(Describe(Reader(partial)), "drop: T(C 0/0/0, ;;) ");
  // Here the JSON breaks off; the next text is well formed but names an unknown data type deep
  // inside table U. In both cases no trace of U may remain in the drop list.
  EXPECT_THROW(partial->LoadFromString(R"({"__drop":[{"__table":"U"}],)"), EMalformedInput);
  EXPECT_THROW(partial->LoadFromString(R"({"__drop":[{"__table":"U","__fields":[{"__dataType":"dtNothing"}]}]})"),
               Exception);
  EXPECT_EQ(Describe(Reader(partial)), "drop: T(C 0/0/0, ;;) ");
}

TEST(Schema, DatabaseOperationsBelongToDerivedSchemas) {
  TRef<TSchema> schema = MakeRef<TSchema>();
  // The messages are compared whole. The one for DDL points to CreateDDL, a different method name,
  // while the other two keep theirs.
  EXPECT_EQ(ErrorOf([&] { schema->Read(); }), "Schema.Read is not implemented use TransactionSchema.Read");
  EXPECT_EQ(ErrorOf([&] { schema->Write(); }), "Schema.Write is not implemented use TransactionSchema.Write");
  EXPECT_EQ(ErrorOf([&] { schema->DDL(); }), "Schema.DDL is not implemented use TransactionSchema.CreateDDL");
  EXPECT_EQ(Describe(Reader(schema)), "");
}
