// Verification of a class table against the actual tables: missing and redundant tables, columns,
// indices and constraints, column types, nullability, referential rules, the version, file and
// access tables, the findings list with its text, and the change sets Difference builds.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "Common.Query.Schema.h"
#include "Common.Rtl.SysUtils.h"
#include "FakeDataClass.h"
#include "TestDataClasses.h"
#include "TestErrorOf.h"
#include "TestSchemaText.h"

using namespace kestrova;
using kestrova::test::AsClass;
using kestrova::test::Describe;
using kestrova::test::ErrorOf;
using DT = TDataClassField::DataType;

namespace {

// A schema whose database read is a callback.
class TReadingSchema : public TSchema {
public:
  using TSchema::TSchema;
  // Set this before the first Verify, since that is when the tables are read. When it is empty,
  // Read merely counts and leaves the schema without tables.
  std::function<void(TReadingSchema&)> OnRead;
  int Reads = 0;
  // Replaces the Read of TSchema, which ends in a "not implemented" error. The count goes up
  // before the callback runs, so a read whose callback throws is counted as well.
  void Read() override {
    ++Reads;
    if (OnRead) OnRead(*this);
  }
};

// Puts into the actual tables the table the class expects, then lets change adjust it.
TSchemaTable* ActualAsExpected(TSchema& schema, const std::function<void(TSchemaTable&)>& change = {}) {
  // The table is filled from the data class of the schema it was added to, so the schema must have
  // been made with one. The change runs last and can therefore clear or replace whatever was
  // filled in.
  TSchemaTable* table = schema.TablesObject()->Add();
  SchemaFromDataClass(table, kAllSchemaKinds);
  if (change) change(*table);
  return table;
}

// The actual table with the columns of the expected one, except those named in replaced (nullptr
// leaves a column out), its indices and constraints as expected unless they are given.
TSchemaTable* ActualWithColumns(TSchema& schema, const std::map<std::string, TRef<TSchemaField>>& replaced) {
  // This table is built for the schema but not added to its list. Otherwise Verify would find it
  // among the actual tables and the replaced columns would go unnoticed.
  TRef<TSchemaTable> expected = MakeRef<TSchemaTable>(&schema);
  SchemaFromDataClass(expected.get(), kAllSchemaKinds);
  TSchemaTable* actual = schema.TablesObject()->Add();
  actual->SetTableName(expected->TableName());
  for (int32_t i = 0; i < expected->FieldsObject()->Count(); ++i) {
    TSchemaField* e = expected->FieldsObject()->Get(i);
    // The name is compared exactly here, unlike in the verification, so a key of the map must be
    // spelled as in the class. A name that matches no column is silently ignored. Replacements
    // keep the position of the column they stand for.
    auto it = replaced.find(e->Name());
    if (it == replaced.end()) actual->AppendField(e);
    else if (it->second) actual->AppendField(it->second.get());
  }
  // Indices and constraints are taken over whole, so a test about columns gets no findings from
  // them. A test that needs other ones clears these lists afterwards.
  for (int32_t i = 0; i < expected->IndicesObject()->Count(); ++i) actual->AppendIndex(expected->IndicesObject()->Get(i));
  for (int32_t i = 0; i < expected->ConstraintsObject()->Count(); ++i)
    actual->AppendConstraint(expected->ConstraintsObject()->Get(i));
  return actual;
}

// Size, scale and must default to none, which suits types such as dtDate. A caller that passes
// Column(...).get() relies on the temporary living until the end of that statement.
TRef<TSchemaField> Column(const std::string& name, DT type, int32_t size = 0, int32_t scale = 0, bool must = false) {
  return MakeRef<TSchemaField>(type, name, size, scale, must, Variant(), "");
}

// The typed null pointer carries no value; its type tells KsEnumTypeInfo which enumeration is
// meant.
std::string KindName(TSchemaVerifyError kind) { return KsEnumTypeInfo(static_cast<TSchemaVerifyError*>(nullptr)).NameOf(kind); }

// "kind name: description" of each finding, joined by " | ".
std::string Findings(const TRef<ISchemaVerifies>& verifies) {
  // The findings keep the order in which Verify made them, so a test fixes that order too, and an
  // empty text means no finding. The reference must not be null, which it is for a storage without
  // schema support.
  std::string text;
  for (int32_t i = 0; i < verifies->Count(); ++i) {
    TRef<ISchemaVerify> f = verifies->ByIndex(i);
    text += (i ? " | " : "") + KindName(f->Kind()) + " " + f->Name() + ": " + f->Description();
  }
  return text;
}

// T with one field F of the type, size and scale (must when asked).
TRef<TFakeDataClass> OneFieldClass(DT type, int32_t size, int32_t scale, bool must = false) {
  // The class also has its key column ID. The helpers above copy it into the actual table
  // unchanged, so the findings of these tests concern F alone.
  TRef<TFakeDataClass> c = MakeRef<TFakeDataClass>("T");
  TClassField* f = c->AddField("F", type);
  f->SetSize(size);
  f->SetScale(scale);
  f->SetMust(must);
  return c;
}

}  // namespace

TEST(SchemaVerify, AMissingClassTableIsTheOnlyFinding) {
  TRef<TFakeDataClass> orders = MakeRef<TFakeDataClass>("ORDERS", "", TFakeDataClass::kDocumentClass);
  orders->AddField("NUMBER");
  TRef<TSchema> schema = MakeRef<TSchema>(AsClass(orders));
  // An unrelated table must be there: with no actual tables Verify would call Read, which fails
  // for a plain TSchema. OTHER itself is not reported as redundant.
  schema->AddTable("OTHER");
  TRef<ISchemaVerifies> verifies = schema->Verify();
  ASSERT_TRUE(verifies);
  // ORDERS is a document class, yet its missing version and file tables are not listed. Once the
  // class table is missing, nothing further is checked.
  EXPECT_EQ(Findings(verifies), "mdvMissingTable ORDERS: Expected table ORDERS is missing");
  EXPECT_FALSE(verifies->IsValid());
  EXPECT_FALSE(verifies->IsOperational());
  EXPECT_FALSE(verifies->ByIndex(0)->Field());
  EXPECT_EQ(verifies->DataClass().get(), AsClass(orders).get());

  // Only the tables asked for are created.
  schema->Difference(verifies, TSchemaKinds{sdkTable}, false);
  // The missing table goes into the create list, not the alter list. sdkTable alone brings the
  // columns without the primary key, hence nothing after the semicolons.
  EXPECT_EQ(Describe(TRef<ISchemaReader>(schema.get())),
            "tables: OTHER(;;) create: ORDERS(ID 12/32/0 must, NUMBER 13/0/0, ;;) ");

  // The class table is found whatever the letter case.
  schema->AddTable("orders");
  // The table added as orders has no columns, so other findings are expected here. The check
  // therefore looks for the absence of this one message and not for an empty list.
  EXPECT_EQ(Findings(schema->Verify()).find("Expected table ORDERS is missing"), std::string::npos);
}

TEST(SchemaVerify, TheTablesAsExpectedGiveNoFindingAndAreReadOnlyWhenThereAreNone) {
  TRef<TFakeDataClass> root = MakeRef<TFakeDataClass>("ROOTCLASS");
  TRef<TFakeDataClass> docs =
      MakeRef<TFakeDataClass>("DOCS", "", TFakeDataClass::kDocumentClass | TFakeDataClass::kMonitoredUserAccess);
  docs->SetBaseClass(AsClass(root));
  docs->AddField("TITLE")->SetUnique(true);
  TRef<TReadingSchema> schema = MakeRef<TReadingSchema>(AsClass(docs));
  // The callback supplies the class table and the three tables that the class flags ask for.
  // docs$f in lower case shows that these names match in any case, and the access table is named
  // after the base class ROOTCLASS, not after DOCS.
  schema->OnRead = [](TReadingSchema& s) {
    ActualAsExpected(s);
    for (const char* name : {"DOCS$V", "docs$f", "ROOTCLASS$A"}) s.AddTable(name);
  };
  TRef<ISchemaVerifies> verifies = schema->Verify();
  EXPECT_EQ(Findings(verifies), "");
  EXPECT_TRUE(verifies->IsValid());
  EXPECT_TRUE(verifies->IsOperational());
  EXPECT_EQ(verifies->Description(), "");
  // The first Verify left its tables in the schema, so this one must not read again. Reads would
  // be 2 if it did.
  schema->Verify();
  EXPECT_EQ(schema->Reads, 1);
}

TEST(SchemaVerify, StoragesWithoutSchemaSupportGiveNoFindingsAndReadErrorsPass) {
  TRef<TReadingSchema> schema = MakeRef<TReadingSchema>(AsClass(MakeRef<TFakeDataClass>("T")));
  // Support is known only once Read has run, so Verify has to look at it after reading. It then
  // returns a null reference, not an empty list, and callers must test for that.
  schema->OnRead = [](TReadingSchema& s) { s.SetSupported(false); };
  EXPECT_FALSE(schema->Verify());

  TRef<TSchema> plain = MakeRef<TSchema>(AsClass(MakeRef<TFakeDataClass>("T")));
  // The schema has no tables, so Verify calls the base Read, and its error must reach the caller
  // instead of turning into a finding.
  EXPECT_EQ(ErrorOf([&] { plain->Verify(); }), "Schema.Read is not implemented use TransactionSchema.Read");
}

TEST(SchemaVerify, ColumnTypesFitAreCompatibleOrMismatched) {
  // The expected type, size and scale come first, then the actual ones. The findings text is
  // complete, and an empty one means that the types fit.
  struct TCase {
    DT e;
    int32_t eSize, eScale;
    DT a;
    int32_t aSize, aScale;
    const char* findings;
  };
  // The numeric limits follow the digits of the integer types. 2147483647 has 10 digits, so
  // precision 10 is compatible with dtInteger and 9 is a mismatch; 9223372036854775807 has 19, so
  // dtLargeint needs 19 and fails with 18. The relation has a direction: an actual double holds an
  // expected float, and a date and time holds a date, but not the reverse.
  const TCase cases[] = {
      {DT::dtInteger, 0, 0, DT::dtNumeric, 10, 0,
       "mdvCompatibleFieldType F: Table T expected field F type is Whole number, \nbut the actual type is Decimal "
       "number (actual type is compatible, but might cause problems)"},
      {DT::dtInteger, 0, 0, DT::dtNumeric, 9, 0,
       "mdvMismatchedFieldType F: Table T expected field F type is Whole number, \nbut the actual type is Decimal number"},
      {DT::dtLargeint, 0, 0, DT::dtNumeric, 19, 0, "mdvCompatibleFieldType F: Table T expected field F type is Large "
                                                   "whole number, \nbut the actual type is Decimal number (actual type "
                                                   "is compatible, but might cause problems)"},
      {DT::dtLargeint, 0, 0, DT::dtNumeric, 18, 0,
       "mdvMismatchedFieldType F: Table T expected field F type is Large whole number, \nbut the actual type is "
       "Decimal number"},
      {DT::dtCurrency, 0, 0, DT::dtNumeric, 18, 4, ""},
      {DT::dtCurrency, 0, 0, DT::dtNumeric, 18, 2,
       "mdvMismatchedFieldType F: Table T expected field F type is Currency (scale 4), \nbut the actual type is "
       "Decimal number (scale 2)"},
      {DT::dtBoolean, 0, 0, DT::dtFixString, 1, 0, ""},
      {DT::dtBoolean, 0, 0, DT::dtFixString, 2, 0,
       "mdvMismatchedFieldType F: Table T expected field F type is Yes/No (0), \nbut the actual type is Fixed length "
       "text (2)"},
      {DT::dtVarString, 50, 0, DT::dtPassword, 50, 0, ""},
      {DT::dtHyperLink, 50, 0, DT::dtVarString, 50, 0, ""},
      {DT::dtVarString, 50, 0, DT::dtVarString, 40, 0,
       "mdvMismatchedFieldType F: Table T expected field F type is Variable length text (50), \nbut the actual type "
       "is Variable length text (40)"},
      {DT::dtFixString, 32, 0, DT::dtVarString, 32, 0,
       "mdvMismatchedFieldType F: Table T expected field F type is Fixed length text (32), \nbut the actual type is "
       "Variable length text (32)"},
      {DT::dtNumeric, 18, 4, DT::dtNumeric, 20, 6, ""},
      {DT::dtNumeric, 18, 4, DT::dtNumeric, 10, 4,
       "mdvMismatchedFieldType F: Table T expected field F type is Decimal number (scale 4), but the actual type is "
       "Decimal number (scale 4)"},
      {DT::dtFloat, 0, 0, DT::dtDouble, 0, 0, ""},
      {DT::dtDouble, 0, 0, DT::dtFloat, 0, 0,
       "mdvMismatchedFieldType F: Table T expected field F type is Floating-point numbers(double precision), \nbut "
       "the actual type is Floating-point numbers"},
      {DT::dtDate, 0, 0, DT::dtDateTime, 0, 0, ""},
      {DT::dtTime, 0, 0, DT::dtDateTime, 0, 0, ""},
      {DT::dtDateTime, 0, 0, DT::dtDate, 0, 0,
       "mdvMismatchedFieldType F: Table T expected field F type is Date and time, \nbut the actual type is Date"},
      {DT::dtRichText, 0, 0, DT::dtImage, 0, 0, ""},
      {DT::dtBlob, 0, 0, DT::dtMemo, 0, 0,
       "mdvMismatchedFieldType F: Table T expected field F type is Binary, \nbut the actual type is Large text"},
  };
  for (const TCase& c : cases) {
    TRef<TSchema> schema = MakeRef<TSchema>(AsClass(OneFieldClass(c.e, c.eSize, c.eScale)));
    ActualWithColumns(*schema, {{"F", Column("F", c.a, c.aSize, c.aScale)}});
    TRef<ISchemaVerifies> verifies = schema->Verify();
    EXPECT_EQ(Findings(verifies), c.findings) << static_cast<int>(c.e) << " against " << static_cast<int>(c.a);
    // Operational is derived from the expected text: a compatible type gives a finding and still
    // counts as usable, while a mismatch does not.
    const bool fits = std::string(c.findings).find("Mismatched") == std::string::npos;
    EXPECT_EQ(verifies->IsOperational(), fits) << c.findings;
  }
}

TEST(SchemaVerify, NullabilityIsReportedBeforeTheType) {
  TRef<TSchema> must = MakeRef<TSchema>(AsClass(OneFieldClass(DT::dtInteger, 0, 0, true)));
  // This column differs twice, in nullability and in type, so both findings must appear for the
  // same field. The first one does not stop the type check.
  ActualWithColumns(*must, {{"F", Column("F", DT::dtDouble)}});
  EXPECT_EQ(Findings(must->Verify()),
            "mdvMismatchedFieldMust F: Table T expected field F is not nullable (must have a value), \nbut the actual "
            "field is nullable (can be without a value)! | mdvMismatchedFieldType F: Table T expected field F type is "
            "Whole number, \nbut the actual type is Floating-point numbers(double precision)");

  TRef<TSchema> nullable = MakeRef<TSchema>(AsClass(OneFieldClass(DT::dtInteger, 0, 0, false)));
  ActualWithColumns(*nullable, {{"F", Column("F", DT::dtInteger, 0, 0, true)}});
  TRef<ISchemaVerifies> verifies = nullable->Verify();
  EXPECT_EQ(Findings(verifies), "mdvMismatchedFieldMust F: Table T expected field F is nullable (can be without a "
                                "value), \nbut the actual field is not nullable (must have a value)!");
  // The actual column is stricter than the class, and that finding alone leaves the table
  // operational.
  EXPECT_TRUE(verifies->IsOperational());
}

TEST(SchemaVerify, AColumnTypeTheDriverCannotCompareEndsTheVerification) {
  TRef<TSchema> schema = MakeRef<TSchema>(AsClass(OneFieldClass(DT::dtObject, 0, 0)));
  // Both sides have the same type, so the error comes from dtObject itself and not from a
  // difference. The lower-case f shows that columns match in any case and that the message names
  // the actual column, not the expected one.
  ActualWithColumns(*schema, {{"F", Column("f", DT::dtObject)}});
  EXPECT_EQ(ErrorOf([&] { schema->Verify(); }), "DB driver. Field f data type is not supported.");
}

TEST(SchemaVerify, MissingAndRedundantColumns) {
  // The table name matters here: pwd is passed over in SYS$GRANTEE, while OLD, added in the same
  // way, is reported.
  TRef<TFakeDataClass> c = MakeRef<TFakeDataClass>("SYS$GRANTEE");
  c->AddField("NAME");
  TRef<TSchema> schema = MakeRef<TSchema>(AsClass(c));
  TSchemaTable* actual = ActualWithColumns(*schema, {{"NAME", nullptr}});
  actual->AppendField(Column("pwd", DT::dtVarString).get());  // the grantees' password column is the server's
  actual->AppendField(Column("OLD", DT::dtVarString).get());
  TRef<ISchemaVerifies> verifies = schema->Verify();
  // Missing columns come before redundant ones, which is why ByIndex(1) below is the finding for
  // OLD. The (0) after NAME is its size, as none was set.
  EXPECT_EQ(Findings(verifies), "mdvMissingField NAME: Table SYS$GRANTEE expected field NAME (0) is missing | "
                                "mdvRedundantField OLD: Table SYS$GRANTEE has redundant field OLD");
  EXPECT_FALSE(verifies->IsOperational());
  // A redundant column's finding points to the item of the actual table. NAME was left out, so the
  // columns are ID, pwd and OLD, and OLD has index 2. The cast brings both pointers to the same
  // interface type before they are compared.
  EXPECT_EQ(verifies->ByIndex(1)->Field().get(), static_cast<ISchemaField*>(actual->FieldsObject()->Get(2)));
}

TEST(SchemaVerify, IndicesAreMatchedByTheirColumns) {
  TRef<TFakeDataClass> c = MakeRef<TFakeDataClass>("T");
  for (const char* name : {"A", "B", "C", "D", "E"}) c->AddField(name);
  // Works like the class's own setup: each index goes into the definition of c, so these calls
  // must come before the schema is verified or the actual table is filled from it.
  auto addIndex = [&](const char* name, bool unique, std::initializer_list<const char*> fields) {
    TClassIndex* index = c->Definition().GetIndices()->Add();
    index->SetName(name);
    index->SetUnique(unique);
    for (const char* f : fields) index->GetFields().Add(f);
  };
  addIndex("IX_A", true, {"A"});
  addIndex("IX_BC", false, {"B", "C"});
  addIndex("IX_D", false, {"D"});
  TRef<TSchema> schema = MakeRef<TSchema>(AsClass(c));
  ActualAsExpected(*schema, [](TSchemaTable& t) {
    // Starting from an empty list gives each expected index one planned outcome: IX_A meets an
    // index that is not unique, IX_BC meets none, and IX_D fits despite the lower-case column.
    t.IndicesObject()->Clear();
    t.AddIndex("OTHER_NAME", false, {"a"});  // matched by its columns, not its name
    t.AddIndex("IX_D", false, {"d"});
    t.AddIndex("IX_OLD", false, {"E", "A"});
    t.AddIndex("FK_CLASS", false, {"E"});   // the system's own
    t.AddIndex("pk_t", false, {"ID"});      // made by the database for the primary key
    t.AddIndex("PK_T", true, {"ID", "A"});  // a key's name on two columns is no key's index
  });
  // The mismatch is reported under the expected name IX_A, although the actual index is
  // OTHER_NAME. Because that index was matched, it is not reported as redundant as well.
  EXPECT_EQ(Findings(schema->Verify()),
            "mdvMismatchedIndex IX_A: Table's T index IX_A on field(s) A is mismatched. Expected unique index, while "
            "actual index is not-unique | mdvMissingIndex IX_BC: Table T is missing index IX_BC on field(s) B,C | "
            "mdvRedundantIndex IX_OLD: Table T has redundant index IX_OLD on field(s) E,A | mdvRedundantIndex PK_T: "
            "Table T has redundant index PK_T on field(s) ID,A");
}

TEST(SchemaVerify, ConstraintsAreMatchedByKindAndColumnsOrReference) {
  TRef<TFakeDataClass> item = MakeRef<TFakeDataClass>("ITEM");
  TRef<TFakeDataClass> customers = MakeRef<TFakeDataClass>("CUSTOMERS");
  TRef<TFakeDataClass> c = MakeRef<TFakeDataClass>("ORDER$ITEM");
  c->SetBaseClass(AsClass(item));
  c->AddLookup("BUYER", AsClass(customers));
  c->AddLookup("PAYER", AsClass(customers));
  for (const char* name : {"A", "B"}) c->AddField(name);
  // A and B are not unique fields, so the class expects no unique key on them. This unique index
  // on the same columns is what keeps the actual constraint UK_AB from counting as redundant.
  TClassIndex* ab = c->Definition().GetIndices()->Add();
  ab->SetName("IX_AB");
  ab->SetUnique(true);
  ab->GetFields().Add("A");
  ab->GetFields().Add("B");

  TRef<TSchema> schema = MakeRef<TSchema>(AsClass(c));
  ActualAsExpected(*schema, [](TSchemaTable& t) {
    // The expected constraints must go first, or the base key would be found and FK_ORDER_ITEM
    // could not be missing.
    t.ConstraintsObject()->Clear();
    t.AddConstraint("PK_ORDER_ITEM", "ORDER$ITEM", "id", true, false, false, "", "", scrUpdateNoAction,
                    scrDeleteNoAction);
    // Both lookup keys match this one: foreign keys are matched by what they refer to.
    t.AddConstraint("FK_ANY", "ORDER$ITEM", "OTHER", false, true, false, "customers", "ID", scrUpdateRestrict,
                    scrDeleteRestrict);
    t.AddConstraint("UK_AB", "ORDER$ITEM", "A,B", false, false, true, "", "", scrUpdateNoAction, scrDeleteNoAction);
    // A foreign key into SYS$APP is passed over, although the class has no field X and no such
    // lookup.
    t.AddConstraint("FK_APP", "ORDER$ITEM", "X", false, true, false, "SYS$APP", "ID", scrUpdateNoAction,
                    scrDeleteNoAction);
    t.AddConstraint("UK_OLD", "ORDER$ITEM", "OLD", false, false, true, "", "", scrUpdateCascade, scrDeleteSetNull);
  });
  TRef<ISchemaVerifies> verifies = schema->Verify();
  // FK_ANY has restrict rules, but the lookup keys ask for none, so it fits them. No actual key
  // refers to ITEM, so the base key is missing. For UK_OLD the text spells out both rules of the
  // actual constraint.
  EXPECT_EQ(Findings(verifies),
            "mdvMissingConstraint FK_ORDER_ITEM: Table ORDER$ITEM is missing expected CONSTRAINT FK_ORDER_ITEM "
            "FOREIGN KEY (ID) REFERENCES ITEM (ID) ON DELETE CASCADE. | mdvRedundantConstraint UK_OLD: Table "
            "ORDER$ITEM has redundant CONSTRAINT UK_OLD UNIQUE KEY (OLD) ON UPDATE CASCADE ON DELETE SET NULL.");
  EXPECT_TRUE(verifies->IsOperational());
}

TEST(SchemaVerify, ReferentialRulesThatTheClassAsksForMustHold) {
  TRef<TFakeDataClass> item = MakeRef<TFakeDataClass>("ITEM");
  TRef<TFakeDataClass> c = MakeRef<TFakeDataClass>("ORDER$ITEM");
  c->SetBaseClass(AsClass(item));
  // The text ends with the actual constraint, so a case can append its delete rule to it. With no
  // action there is nothing to append, as that rule is not written out.
  const std::string mismatched =
      "mdvMismatchedConstraint FK_ORDER_ITEM: Table ORDER$ITEM constraint FK_ORDER_ITEM is mismatched.\nExpected "
      "constraint is CONSTRAINT FK_ORDER_ITEM FOREIGN KEY (ID) REFERENCES ITEM (ID) ON DELETE CASCADE\nActual "
      "constraint is   CONSTRAINT FK_ORDER_ITEM FOREIGN KEY (ID) REFERENCES ITEM (ID)";
  const std::pair<TSchemaConstraintDeleteRule, std::string> cases[] = {
      {scrDeleteCascade, ""},
      // A base key without its cascade leaves derived rows behind: it is reported.
      {scrDeleteNoAction, mismatched},
      {scrDeleteRestrict, mismatched + " ON DELETE RESTRICT"},
      {scrDeleteSetNull, mismatched + " ON DELETE SET NULL"},
  };
  for (const auto& [rule, findings] : cases) {
    TRef<TSchema> schema = MakeRef<TSchema>(AsClass(c));
    // The init-capture copies the rule under the same name, because C++17 does not let a lambda
    // capture a structured binding directly.
    ActualAsExpected(*schema, [rule = rule](TSchemaTable& t) {
      t.ConstraintsObject()->Clear();
      t.AddConstraint("PK_ORDER_ITEM", "ORDER$ITEM", "ID", true, false, false, "", "", scrUpdateCascade,
                      scrDeleteCascade);  // the primary key asks for no rule: whatever it has is accepted
      t.AddConstraint("FK_ORDER_ITEM", "ORDER$ITEM", "ID", false, true, false, "ITEM", "ID", scrUpdateNoAction, rule);
    });
    EXPECT_EQ(Findings(schema->Verify()), findings) << rule;
  }
}

TEST(SchemaVerify, VersionFileAndAccessTablesOfTheClass) {
  TRef<TFakeDataClass> root = MakeRef<TFakeDataClass>("ROOTCLASS");
  TRef<TFakeDataClass> doc = MakeRef<TFakeDataClass>("ORDERS", "", TFakeDataClass::kDocumentClass);
  doc->SetBaseClass(AsClass(root));
  TRef<TSchema> schema = MakeRef<TSchema>(AsClass(doc));
  // Just the class table is put in, so the two companion tables are left to be found missing. No
  // access table is reported, since this class is not flagged for monitored user access.
  ActualAsExpected(*schema);
  TRef<ISchemaVerifies> verifies = schema->Verify();
  EXPECT_EQ(Findings(verifies), "mdvMissingVersionTable ORDERS$V: Expected table ORDERS$V is missing | "
                                "mdvMissingVersionTable ORDERS$F: Expected table ORDERS$F is missing");
  EXPECT_FALSE(verifies->IsOperational());

  // A document class derived from a document class uses its base's tables.
  TRef<TFakeDataClass> derived = MakeRef<TFakeDataClass>(
      "SUBORDERS", "", TFakeDataClass::kDocumentClass | TFakeDataClass::kMonitoredUserAccess);
  // The base classes run SUBORDERS, ORDERS, ROOTCLASS. The access table takes its name from the
  // last one, so ROOTCLASS$A is expected and not ORDERS$A or SUBORDERS$A.
  derived->SetBaseClass(AsClass(doc));
  TRef<TSchema> second = MakeRef<TSchema>(AsClass(derived));
  ActualAsExpected(*second);
  EXPECT_EQ(Findings(second->Verify()),
            "mdvMissingAccessTable ROOTCLASS$A: Expected table ROOTCLASS$A is missing");
}

TEST(SchemaVerify, FindingsTravelAsTextWithoutTheirItems) {
  TRef<TSchema> schema = MakeRef<TSchema>(AsClass(OneFieldClass(DT::dtInteger, 0, 0)));
  TSchemaTable* actual = ActualWithColumns(*schema, {{"F", nullptr}});
  actual->AppendField(Column("OLD", DT::dtInteger).get());
  TRef<ISchemaVerifies> verifies = schema->Verify();
  // Each description is followed by a line break, the last one included, so the text ends in
  // "\r\n".
  EXPECT_EQ(verifies->Description(),
            "Table T expected field F (0) is missing\r\nTable T has redundant field OLD\r\n");
  const std::string text = verifies->SaveToString();
  EXPECT_EQ(text, R"([{"__name":"F","__kind":"mdvMissingField","__description":"Table T expected field F (0) is )"
                  R"(missing"},{"__name":"OLD","__kind":"mdvRedundantField","__description":"Table T has redundant )"
                  R"(field OLD"}])");

  // A list made without schema, class or table is enough for loading. It gets names, kinds and
  // descriptions from the text, so Field() stays null while saving gives the same text again.
  TRef<TSchemaVerifies> back = MakeRef<TSchemaVerifies>(nullptr, nullptr, nullptr);
  back->LoadFromString(text);
  EXPECT_EQ(Findings(TRef<ISchemaVerifies>(back.get())), Findings(verifies));
  EXPECT_FALSE(back->ByIndex(0)->Field());
  EXPECT_EQ(back->SaveToString(), text);
  // An unknown kind is refused, and the next check shows that the earlier findings survive.
  // Loading must therefore not empty the list before the new text has been read in full.
  EXPECT_THROW(back->LoadFromString(R"([{"__name":"X","__kind":"mdvNothing"}])"), EMalformedInput);
  EXPECT_EQ(back->SaveToString(), text);
  // Schema changes need the findings' items: findings read from text add none.
  TRef<TSchema> target = MakeRef<TSchema>(AsClass(OneFieldClass(DT::dtInteger, 0, 0)));
  // The target's own class has the field F, but the loaded finding has no item for it, so no
  // change can be made from the name alone.
  back->Difference(TRef<ISchema>(target.get()), kAllSchemaKinds, false);
  EXPECT_EQ(Describe(TRef<ISchemaReader>(target.get())), "");
}

TEST(SchemaVerify, DifferenceTurnsTheFindingsOfTheKindsAskedForIntoChanges) {
  TRef<TFakeDataClass> customers = MakeRef<TFakeDataClass>("CUSTOMERS");
  TRef<TFakeDataClass> c = MakeRef<TFakeDataClass>("T");
  // Each field stands for one outcome: MISSING is absent from the actual table, COMPAT and WRONG
  // differ in type, MUST is nullable there, and U fits as it is.
  c->AddField("MISSING");
  c->AddField("COMPAT", DT::dtInteger);
  c->AddField("WRONG", DT::dtInteger);
  c->AddField("MUST")->SetMust(true);
  c->AddField("U")->SetUnique(true);
  c->AddLookup("CUSTOMER", AsClass(customers));
  for (auto [name, unique] : {std::pair{"IX_NEW", false}, std::pair{"IX_CHANGED", true}}) {
    TClassIndex* index = c->Definition().GetIndices()->Add();
    index->SetName(name);
    index->SetUnique(unique);
    // IX_CHANGED is unique on U and later meets the actual IX_OTHER, which is not unique on U, so
    // it is a mismatch. IX_NEW on MUST finds no counterpart.
    index->GetFields().Add(unique ? "U" : "MUST");
  }
  auto build = [&] {
    // Difference writes into the schema it is given, so each case needs a new one. The table
    // pointer belongs to the schema that is returned.
    TRef<TSchema> schema = MakeRef<TSchema>(AsClass(c));
    TSchemaTable* t = ActualWithColumns(*schema, {{"MISSING", nullptr},
                                                 {"COMPAT", Column("COMPAT", DT::dtNumeric, 10)},
                                                 {"WRONG", Column("WRONG", DT::dtVarString, 10)},
                                                 {"MUST", Column("MUST", DT::dtVarString)}});
    t->AppendField(Column("OLD", DT::dtInteger).get());
    t->IndicesObject()->Clear();
    t->AddIndex("IX_OTHER", false, {"U"});
    t->AddIndex("IX_OLD", false, {"OLD"});
    t->ConstraintsObject()->Clear();
    // The primary key and the unique key of U fit, so they must appear in no change set. The
    // CUSTOMER key is left out on purpose and UK_OLD has no counterpart, which gives one key to
    // add and one to drop.
    t->AddConstraint("PK_T", "T", "ID", true, false, false, "", "", scrUpdateNoAction, scrDeleteNoAction);
    t->AddConstraint("UK_T_U", "T", "U", false, false, true, "", "", scrUpdateNoAction, scrDeleteNoAction);
    t->AddConstraint("UK_OLD", "T", "OLD", false, false, true, "", "", scrUpdateNoAction, scrDeleteNoAction);
    return schema;
  };
  TRef<TSchema> reference = build();
  // Guards the setup: without findings the cases below would have nothing to turn into changes.
  EXPECT_EQ(Findings(reference->Verify()).size() > 0, true);

  const std::pair<TSchemaKinds, const char*> cases[] = {
      // A compatible column is altered in place; a mismatched one is dropped and added again.
      {TSchemaKinds{sdkTable},
       "alter: T(MISSING 13/0/0, COMPAT 2/0/0, WRONG 2/0/0, MUST 13/0/0 must, ;;) "
       "drop: T(WRONG 2/0/0, OLD 2/0/0, ;;) "},
      // A mismatched index is dropped under the expected index's name.
      {TSchemaKinds{sdkIndices},
       "alter: T(; IX_NEW [MUST ] IX_CHANGED unique [U ];) drop: T(; IX_CHANGED unique [U ] IX_OLD [OLD ];) "},
      {TSchemaKinds{sdkForeignKeys}, "alter: T(;; FK_T_CUSTOMER T.CUSTOMER->CUSTOMERS.ID fk 0/0) "},
      {TSchemaKinds{sdkUniqueKeys}, "drop: T(;; UK_OLD T.OLD->. uk 0/0) "},
      {TSchemaKinds{sdkConstraints},
       "alter: T(;; FK_T_CUSTOMER T.CUSTOMER->CUSTOMERS.ID fk 0/0) drop: T(;; UK_OLD T.OLD->. uk 0/0) "},
  };
  for (const auto& [kinds, changes] : cases) {
    TRef<TSchema> schema = build();
    TRef<ISchemaVerifies> verifies = schema->Verify();
    // Clearing the actual tables keeps them out of the described text, which then shows the change
    // lists alone. The findings must still have their items after this, or Difference would add
    // nothing.
    schema->TablesObject()->Clear();
    verifies->Difference(TRef<ISchema>(schema.get()), kinds, true);
    EXPECT_EQ(Describe(TRef<ISchemaReader>(schema.get())), changes) << static_cast<int>(kinds.ToBits());
  }

  // The lists are not emptied first.
  TRef<TSchema> schema = build();
  TRef<ISchemaVerifies> verifies = schema->Verify();
  schema->AddAlterTable("KEPT");
  // Difference returns the schema it was called on, not a new one. T is appended after KEPT, which
  // makes two alter tables with KEPT still at index 0.
  EXPECT_EQ(schema->Difference(verifies, TSchemaKinds{sdkForeignKeys}, false).get(), static_cast<ISchema*>(schema.get()));
  EXPECT_EQ(schema->TablesAlter()->Count(), 2);
  EXPECT_EQ(schema->TablesAlter()->ByIndex(0)->TableName(), "KEPT");
}
