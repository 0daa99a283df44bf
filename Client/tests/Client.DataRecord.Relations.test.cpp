// Client.DataRecord.Relations.test.cpp - detail and lookup relations and the field values of data
// records, against the recording session fake and fake classes: a master "ORDERS" whose
// master-detail dependency leads to "LINES", "LINES" with a lookup "PRODUCT" onto "PRODUCTS" (two
// child fields) and a static lookup, and a class that monitors user access. What each relation
// reads (its condition, its list), what it leaves alone, the defaults of new records, lookup
// setting and transfer, and the access status with its marks.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "Client.DataRecord.Relations.h"
#include "Common.Attributes.h"
#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Condition.h"
#include "Common.Exception.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Variants.h"
#include "DataRecordsTestSupport.h"
#include "FakeDependency.h"
#include "RecordsTestSupport.h"

namespace kestrova::test {
namespace {

using A = TFakeRecordingSession;
using D = TDataClassField::DataType;
using O = TConditionOperator;
// Keys are 32 characters long, the same length that TheDefaultsOfANewRecord expects of a generated
// ID.
const std::string kOrder = "0000000000000000000000000000B001";
const std::string kP1 = "0000000000000000000000000000C001";
const std::string kP2 = "0000000000000000000000000000C002";

//! A result set of those columns and rows.
TRef<IData> Table(const std::vector<std::string>& fields, const std::vector<std::vector<Variant>>& rows,
                  const std::string& source = "MAIN") {
  // Columns are added first, then each cell is written by row and column position, so every inner
  // list must follow the order of the field names. A row shorter than the field list leaves its
  // last cells unset.
  TRef<TData> data = MakeRef<TData>();
  for (const std::string& f : fields) data->GetFields()->Add(f);
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < rows[r].size(); ++c)
      data->SetValue(static_cast<int32_t>(r), static_cast<int32_t>(c), rows[r][c]);
  data->SetSource(source);
  return data;
}

//! The first item inside the bracket a list's read sent.
TRef<IConditionItem> SentItem(const TReadingSession::TRead& read, int32_t index = 0) {
  // The list wraps its condition, so item 0 of what was sent is a bracket and the real items lie
  // in its sub-condition. For an order's lines, index 0 is the item on LINES.ORDER_ID.
  return read.Condition->Get(0)->GetSubCondition()->Get(index);
}

// Fixture with the related classes around the base fixture's ORDERS class. The tests change these
// classes further and then make their records, so each test starts from a fresh setup.
class RelationsTest : public DataRecordsTest {
protected:
  void SetUp() override {
    DataRecordsTest::SetUp();
    // PRODUCTS has to exist before LINES, because the lookup field added below takes the class it
    // leads to.
    fProducts = MakeClass("PRODUCTS", "Products", true);
    fProducts->ID = "C0000000000000000000000000000003";
    fLines = MakeClass("LINES", "Lines", true);
    fLines->ID = "C0000000000000000000000000000002";
    fLines->AddField("ORDER_ID", D::dtFixString);
    // The lookup field holds only the product's key. Its child fields appear in a line under the
    // joined name, so NAME becomes PRODUCT_NAME and QTY becomes PRODUCT_QTY.
    TClassField* product = fLines->AddLookup("PRODUCT", TRef<IDataClass>(fProducts.get()));
    product->SetLabel("Product");
    // The type decides whether a candidate list exists: with "list" the tests can open one, while
    // with "search" LookupRecords() gives null.
    product->GetLookUp()->SetType("list");
    TFakeDataClass::AddField(*product->GetLookUp()->GetFields(), "NAME");
    TFakeDataClass::AddField(*product->GetLookUp()->GetFields(), "QTY", D::dtInteger);
    TClassField* size = fLines->AddField("SIZE");
    // A static lookup has its values in the field itself and needs no other class. S reads as
    // Small and L as Large; a value outside the table, such as M, has an empty text.
    size->SetKind(TDataClassField::Kind::StaticLookUp);
    for (const auto& [value, label] : {std::pair{"S", "Small"}, std::pair{"L", "Large"}}) {
      TClassFieldStaticLookupItem* item = size->GetStaticLookUp()->GetValues()->Add();
      item->SetValue(Variant(std::string(value)));
      item->SetLabel(label);
    }
    fClass->Flags |= TFakeDataClass::kHasDetails;
    TRef<TFakeDependencies> details = MakeRef<TFakeDependencies>();
    TFakeDependency* lines = details->Add(MakeRef<TFakeDependency>(TDataClassTypes::DependencyType::MasterDetailDependency,
                                                                   TRef<IDataClass>(fLines.get()), "ORDER_ID"));
    // These names form the rule of the relation. Class LINES and field ORDER_ID give the name
    // LINES-ORDER_ID and the condition field LINES.ORDER_ID, while ORDERS and ID give the
    // reference ORDERS.ID.
    lines->SrcClass = "ORDERS";
    lines->SrcField = "ID";
    lines->Label = "Order lines";
    // Another kind of dependency makes no detail relation.
    details->Add(MakeRef<TFakeDependency>(TDataClassTypes::DependencyType::LookupDependency,
                                          TRef<IDataClass>(fProducts.get()), "ID"));
    fClass->ClassesDependOnMe = details;
    // All three classes get the same rights, so a denied right in a test comes from the list it
    // builds and not from the class.
    for (TFakeDataClass* c : {fClass.get(), fLines.get(), fProducts.get()}) c->Granted = TRights("c,w,d");
  }

  //! A saved order (loaded from a row).
  TRef<TDataRecord> Order(const Variant& id = Variant(kOrder)) {
    // Loading a row is what makes the order a saved one. The tests of new orders build the record
    // themselves and call InitDefaultValues() instead, and their lines are then not read.
    TRef<TDataRecord> order = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fClass), nullptr);
    order->Load(Table({"ID", "NAME"}, {{id, Variant("first order")}}), 0);
    return order;
  }
  //! A saved line holding that product key.
  TRef<TDataRecord> Line(const Variant& product) {
    // The row has no child columns, so PRODUCT_NAME and PRODUCT_QTY have no value from the load.
    // The ID is kID1 for every line, which is why the name of a lookup list starts with kID1.
    TRef<TDataRecord> line = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fLines.get()), nullptr);
    line->Load(Table({"ID", "PRODUCT"}, {{Variant(kID1), product}}), 0);
    return line;
  }
  //! A product row.
  static TRef<IData> Product(const std::string& id, const std::string& name, int32_t qty) {
    return Table({"ID", "NAME", "QTY"}, {{Variant(id), Variant(name), Variant(qty)}});
  }
  // Keeps only the reports of kind 2, in the order they came. Tests compare the whole vector, so
  // one extra error fails them as well as a missing one.
  std::vector<std::string> Errors() const {
    std::vector<std::string> texts;
    for (const TReport& r : fReports)
      if (r.Kind == 2) texts.push_back(r.Text);
    return texts;
  }

  // Held by the fixture so that a test can change the classes after SetUp. Where a test changes
  // the fields of LINES, it calls Reset() before it makes the records that should see the change.
  TRef<TFakeDataClass> fProducts;
  TRef<TFakeDataClass> fLines;
};

// ---------------------------------------------------------------------------------------------
// Detail relations

TEST_F(RelationsTest, ASavedOrderReadsItsLinesThroughOneReferenceItemAndReadsAgainAfterItsKeyChanged) {
  LogIn();
  TRef<TDataRecord> order = Order();
  TDataRecordDetailRelations* relations = order->GetDetailRelations();
  ASSERT_EQ(relations->Count(), 1);
  TDataRecordDetailRelation* relation = relations->Get(0);
  EXPECT_TRUE(relation->IsMasterDependent());
  EXPECT_EQ(relation->GetName(), "LINES-ORDER_ID");
  // Both ways of finding a relation ignore case: the lower case names reach the relation built
  // from LINES and ORDER_ID.
  EXPECT_EQ(relations->Get("lines-order_id"), relation);
  EXPECT_EQ(relations->GetByDataClassName("lines"), relation);
  // The rule is a template. Its value is the name of the master's field, not a key, and the
  // reference flag says so; the key is put in when the list is read.
  TRef<IConditionItem> rule = relation->GetRule()->Get(0);
  EXPECT_EQ(rule->GetFieldName(), "LINES.ORDER_ID");
  EXPECT_EQ(V2Str(rule->Value()), "ORDERS.ID");
  EXPECT_TRUE(rule->GetReference());
  // The name, the rule and the search by name work without the list. It is created on the first
  // call of Records().
  EXPECT_FALSE(relation->RecordsCreated());

  // The answer has to be queued first, because Records() on a saved order both creates the list
  // and opens it, which reads at once.
  fReading->Answers.push_back({Table({"ID", "ORDER_ID"}, {{Variant(kID1), Variant(kOrder)}})});
  TDataRecords* lines = relation->Records();
  ASSERT_EQ(fReading->Reads.size(), 1u);
  EXPECT_TRUE(lines->IsOpened());
  EXPECT_EQ(lines->Count(), 1);
  // The list's name is made of the master's key, "_Detail_" and the relation's name, so the lists
  // of two orders have different names.
  EXPECT_EQ(lines->GetName(), kOrder + "_Detail_LINES-ORDER_ID");
  EXPECT_EQ(lines->GetLabel(), "Order lines");
  EXPECT_EQ(lines->GetMasterRecord(), order.get());
  EXPECT_TRUE(lines->GetIsMasterDependent());
  EXPECT_FALSE(fReading->Reads[0].SearchArchive);
  // In the sent condition the reference is resolved: ORDERS.ID has become the key of this order
  // and the flag is off. The replacement is made apart from the rule, which must keep its
  // reference for the next read.
  TRef<IConditionItem> sent = SentItem(fReading->Reads[0]);
  EXPECT_EQ(sent->GetFieldName(), "LINES.ORDER_ID");
  EXPECT_EQ(V2Str(sent->Value()), kOrder);
  EXPECT_FALSE(sent->GetReference());
  EXPECT_TRUE(relation->GetRule()->Get(0)->GetReference());  // the rule itself stays as it was

  relation->Records();  // open: nothing read again
  EXPECT_EQ(fReading->Reads.size(), 1u);

  // Changing the key alone reads nothing. The condition is worked out anew on each opening, so
  // closing and opening the list is what sends the second read, now with kID2.
  Put(order, "ID", Variant(kID2));
  lines->Close();
  lines->Open();
  ASSERT_EQ(fReading->Reads.size(), 2u);
  EXPECT_EQ(V2Str(SentItem(fReading->Reads[1])->Value()), kID2);

  // A null key cannot be compared with equality, so the item changes its operator to coIsNull
  // instead of carrying a null value.
  Put(order, "ID", Variant::Null());
  lines->Close();
  lines->Open();
  ASSERT_EQ(fReading->Reads.size(), 3u);
  EXPECT_EQ(SentItem(fReading->Reads[2])->GetOperator(), O::coIsNull);
}

// The order already has a generated ID from InitDefaultValues(), but it is not saved, so there can
// be no stored lines to ask for. Even an explicit Open() leaves the list closed and sends no
// request.
TEST_F(RelationsTest, ANewOrdersLinesStayClosedAndEmptyAndANewLineTakesTheOrdersKey) {
  LogIn();
  TRef<TDataRecord> order = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fClass), nullptr);
  order->InitDefaultValues();
  TDataRecords* lines = order->GetDetailRelations()->Get(0)->Records();
  lines->Open();
  EXPECT_FALSE(lines->IsOpened());
  EXPECT_EQ(lines->Count(), 0);
  EXPECT_EQ(fReading->CountOf("RecordsRead"), 0);

  // Records can be added although the list is closed. The new line takes the order's generated key
  // at once, so both fit together before either is saved.
  TRef<TDataRecord> line = lines->AddRecord();
  EXPECT_EQ(V2Str(line->GetValueByName("ORDER_ID")), order->GetID());
  EXPECT_EQ(line->GetMasterRecord(), order.get());
  EXPECT_TRUE(line->GetIsMasterDependent());
}

// The detail list has no settings of its own at first. It takes the transaction, the denied rights
// and the options from the list that holds its master record, so these have to be set before the
// relation's records are asked for.
TEST_F(RelationsTest, TheDetailListTakesTheOwnersTransactionOptionsAndDenyRightsAndItsCacheLiesBelowTheOrders) {
  LogIn();
  TRef<TDataRecords> orders = MakeRef<TDataRecords>(fSession.get(), TRef<IDataClass>(fClass), TRights("d"));
  fReading->Answers.push_back({Table({"ID", "NAME"}, {{Variant(kOrder), Variant("first")}})});
  orders->GetOptions()->SetMaxRecordCount(7);
  orders->Open();
  // Started before the detail list exists, so that the list can take it over when it is created.
  TRef<ITransaction> transaction = orders->StartTransaction();
  TDataRecord* order = orders->Get<TDataRecord>(0);
  // The name contains a slash on purpose. In the cache path it becomes an underscore, so "../line"
  // gives the single folder ".._line" below "Order lines".
  fReading->Answers.push_back({Table({"ID", "NAME"}, {{Variant(kID1), Variant("../line")}})});
  TDataRecords* lines = order->GetDetailRelations()->Get(0)->Records();
  EXPECT_EQ(lines->GetTransaction(), transaction);
  EXPECT_EQ(lines->DataDenyRights().ToString(), TRights("d").ToString());
  EXPECT_EQ(lines->GetOptions()->MaxRecordCount(), 7);
  // The limit of 7 is not just stored in the options of the detail list, it also goes out with the
  // read.
  EXPECT_EQ(fReading->Reads.back().MaxRecordCount, 7);
  // Below the order's folder, in one folder named after the relation's label.
  EXPECT_EQ(lines->Get<TDataRecord>(0)->CacheDir(), order->CacheDir() + "Order lines/.._line/");
  orders->RollbackTransaction();
}

TEST_F(RelationsTest, CopyingRelationsAndTheRulesAssertions) {
  LogIn();
  TRef<TDataRecord> order = Order();
  TRef<TDataRecord> other = Order(Variant(kID3));
  // Only one answer is queued, and the other order's list uses it up. The two ids found in the
  // first order's list after the copy can therefore only come from the copying.
  fReading->Answers.push_back({Table({"ID"}, {{Variant(kID1)}, {Variant(kID2)}})});
  other->GetDetailRelations()->Get(0)->Records();
  order->GetDetailRelations()->CopyDetailRecords(other->GetDetailRelations());
  EXPECT_EQ(Ids(*order->GetDetailRelations()->Get(0)->Records()), (std::vector<std::string>{kID1, kID2}));
  // Copying from null is allowed and empties the lists, unlike the refused calls in the table
  // below.
  order->GetDetailRelations()->CopyDetailRecords(nullptr);
  EXPECT_EQ(order->GetDetailRelations()->Get(0)->Records()->Count(), 0);

  // This collection belongs to the same order, so the refusal in the first case is not caused by a
  // different record or class.
  TRef<TDataRecordDetailRelations> empty = MakeRef<TDataRecordDetailRelations>(order.get());
  const struct {
    const char* Message;
    std::function<void()> Call;
  } cases[] = {
      {"CopyDetailRecords can be called only on the same data class record",
       [&] { order->GetDetailRelations()->CopyDetailRecords(empty.get()); }},
      {"CopyLookupRecords can not be called on itself.",
       [&] { order->GetLookupInfos()->CopyLookupRecords(order->GetLookupInfos()); }},
      {"Records relation must have relation rule!",
       [&] { order->GetDetailRelations()->Get(0)->SetRule(nullptr); }},
  };
  // Each call must throw. The message is looked for as a part of the text, since an assertion may
  // put more around it.
  for (const auto& c : cases) {
    try {
      c.Call();
      ADD_FAILURE() << c.Message;
    } catch (const EAssertionFailed& e) {
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
    }
  }
}

// A wrong field name in a rule does not throw. The list opens with no records, no request leaves,
// and one error names the relation, the missing field and the class. Sending the condition without
// that item would read lines of other orders.
TEST_F(RelationsTest, ARuleNamingAFieldTheOwnerLacksIsReportedAndTheListReadsNothing) {
  LogIn();
  TRef<TDataRecord> order = Order();
  TDataRecordDetailRelation* relation = order->GetDetailRelations()->Get(0);
  TRef<TCondition> rule = MakeRef<TCondition>();
  rule->Where("LINES.ORDER_ID", O::coEqual, Variant("ORDERS.NOPE"), false);
  // Where() stores ORDERS.NOPE as a plain value. Only the flag makes it the name of a master field
  // that has to be resolved.
  rule->Get(0)->SetReference(true);
  // The rule is replaced before Records() is called for the first time, so the first opening
  // already works with it.
  relation->SetRule(rule);
  TDataRecords* lines = relation->Records();
  EXPECT_TRUE(lines->IsOpened());
  EXPECT_EQ(lines->Count(), 0);
  EXPECT_EQ(fReading->CountOf("RecordsRead"), 0);
  EXPECT_EQ(Errors(), std::vector<std::string>{"Lookup Query Condition for LINES-ORDER_ID references non-existent "
                                               "field ORDERS.NOPE in ORDERS!"});
}

// ---------------------------------------------------------------------------------------------
// Lookups

TEST_F(RelationsTest, ALookedUpRecordComesFromTheListOrFromOneReadAndAnEmptyValueSendsNothing) {
  LogIn();
  // An empty string counts as no key, just like null would in a database column: the result is
  // null, and not one call of any kind reaches the session.
  TRef<TDataRecord> empty = Line(Variant(""));
  EXPECT_EQ(empty->GetLookupValue("PRODUCT"), nullptr);
  EXPECT_EQ(fReading->Calls.size(), 0u);
  EXPECT_EQ(empty->GetLookupInfo("NAME"), nullptr);  // no lookup field

  // From the node: one read by key with maximum count 1, cached afterwards.
  TRef<TDataRecord> line = Line(Variant(kP1));
  fReading->Answers.push_back({Product(kP1, "bolt", 3)});
  TDataRecord* product = line->GetLookupValue("PRODUCT");
  ASSERT_NE(product, nullptr);
  EXPECT_EQ(V2Str(product->GetValueByName("NAME")), "bolt");
  ASSERT_EQ(fReading->Reads.size(), 1u);
  EXPECT_EQ(SentItem(fReading->Reads[0])->GetFieldName(), "PRODUCTS.ID");
  EXPECT_EQ(V2Str(SentItem(fReading->Reads[0])->Value()), kP1);
  EXPECT_EQ(fReading->Reads[0].MaxRecordCount, 1);
  // The same pointer comes back, which shows that the record was kept and not built a second time
  // from the first answer.
  EXPECT_EQ(line->GetLookupValue("PRODUCT"), product);
  EXPECT_EQ(fReading->Reads.size(), 1u);
  // The related list was never opened: it got nothing, and its open reads the row once.
  TDataRecordLookupRelation* relation = line->GetLookupInfo("PRODUCT");
  EXPECT_FALSE(relation->RecordsCreated());

  // From the open related list: no request.
  TRef<TDataRecord> second = Line(Variant(kP2));
  // GetLookupData() opens the list of candidates and so uses this answer. The wanted product is
  // put in the second row to show that it is found by its key and not by its position.
  fReading->Answers.push_back({Table({"ID", "NAME", "QTY"}, {{Variant(kP1), Variant("bolt"), Variant(3)},
                                                             {Variant(kP2), Variant("nut"), Variant(5)}})});
  TDataRecords* candidates = second->GetLookupData("PRODUCT");
  EXPECT_EQ(candidates->GetName(), kID1 + "_Lookup_PRODUCT");
  EXPECT_EQ(candidates->Count(), 2);
  // Forgets the calls made for opening the list, so the count below covers the search alone.
  fReading->Calls.clear();
  EXPECT_EQ(second->GetLookupValue("PRODUCT"), candidates->Get<TDataRecord>(1));
  EXPECT_EQ(fReading->Calls.size(), 0u);

  // A record given to a list that is not open waits for the list's own read.
  TRef<TDataRecord> third = Line(Variant(kP1));
  // Here Records() only creates the list and leaves it closed, unlike the detail relation, whose
  // Records() opens it. GetLookupData() is the call that opens a lookup list.
  third->GetLookupInfo("PRODUCT")->Records();
  third->SetLookupValue("PRODUCT", product);
  EXPECT_EQ(third->GetLookupInfo("PRODUCT")->Records()->Count(), 0);
  // An open list gets it once.
  second->SetLookupValue("PRODUCT", product);
  second->SetLookupValue("PRODUCT", product);
  // The comparison goes by key, not by object: the given record was read for another line, but the
  // list has a row with kP1 and stays at 2. The washer has the new key kID3 and makes it 3.
  EXPECT_EQ(candidates->Count(), 2);  // the list holds that product already
  TRef<TDataRecord> other = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fProducts.get()), nullptr);
  other->Load(Product(kID3, "washer", 9), 0);
  second->SetLookupValue("PRODUCT", other.get());
  EXPECT_EQ(candidates->Count(), 3);
}

TEST_F(RelationsTest, CopyingLookupRelationsTakesTheCachedRecordsAndARecordsValues) {
  LogIn();
  TRef<TDataRecord> source = Line(Variant(kP1));
  TRef<TDataRecord> bolt = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fProducts.get()), nullptr);
  bolt->Load(Product(kP1, "bolt", 3), 0);
  // Puts the record into the source's cache without any read, and fills the source's child fields,
  // which the transfer at the end of the test relies on.
  source->SetLookupValue("PRODUCT", bolt.get());
  TRef<TDataRecord> target = Line(Variant(kP2));
  // The target's own key is kP2, yet it gets the record with key kP1. The cached record is handed
  // over as the same object, with no check against the target's field and no read.
  target->GetLookupInfos()->CopyLookupRecords(source->GetLookupInfos());
  EXPECT_EQ(target->GetLookupInfos()->Count(), 1);
  EXPECT_EQ(target->GetLookupInfo("PRODUCT")->CachedLookupRecord(), bolt.get());
  EXPECT_EQ(fReading->CountOf("RecordsRead"), 0);

  // A record's values move to another by field name: value fields and lookup children.
  TRef<TDataRecord> copy = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fLines.get()), nullptr);
  copy->InitializeAttributes(source.get(), false);
  EXPECT_EQ(V2Str(copy->GetValueByName("PRODUCT")), kP1);
  EXPECT_EQ(V2Str(copy->GetValueByName("PRODUCT_NAME")), "bolt");
}

TEST_F(RelationsTest, ADataLinkIsReadWithOneRecordRead) {
  LogIn();
  TRef<TFakeDataClass> data = MakeClass("SYS$DATA", "Data", true);
  TClassField* link = fLines->AddLookup("LINK", TRef<IDataClass>(data.get()));
  link->SetLabel("Link");
  // The field was added after SetUp, so the class is reset before the record is made.
  fLines->Reset();
  TRef<TDataRecord> line = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fLines.get()), nullptr);
  line->Load(Table({"ID", "LINK"}, {{Variant(kID1), Variant(kID2)}}), 0);
  // The read of a single record has its own prepared result, apart from the queue of answers that
  // list reads use.
  fReading->DataResult = Table({"ID", "NAME"}, {{Variant(kID2), Variant("linked")}});
  TDataRecord* linked = line->GetLookupValue("LINK");
  ASSERT_NE(linked, nullptr);
  EXPECT_EQ(V2Str(linked->GetValueByName("NAME")), "linked");
  // A lookup onto SYS$DATA goes through RecordRead and not through a list read limited to one
  // record, as the lookup onto PRODUCTS does.
  EXPECT_EQ(fReading->CountOf("RecordRead"), 1);
  EXPECT_EQ(fReading->CountOf("RecordsRead"), 0);
}

TEST_F(RelationsTest, ALookupsDefaultRecordIsShownFirstInEveryListAsAReadOnlyCopy) {
  LogIn();
  // The default of a lookup field is a key. The record behind it has to be read before the child
  // fields can be filled.
  fLines->GetFields()->ByName("PRODUCT")->SetDefaultValue(Variant(kP1));
  fLines->Reset();
  fReading->Answers.push_back({Product(kP1, "bolt", 3)});
  // A new line takes the default product and its child fields.
  TRef<TDataRecord> line = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fLines.get()), nullptr);
  // This one call needs the queued answer: it sets PRODUCT to kP1, reads that product, and copies
  // bolt and 3 into the child fields.
  line->InitDefaultValues();
  EXPECT_EQ(V2Str(line->GetValueByName("PRODUCT")), kP1);
  EXPECT_EQ(V2Str(line->GetValueByName("PRODUCT_NAME")), "bolt");
  EXPECT_EQ(V2Int(line->GetValueByName("PRODUCT_QTY"), 0), 3);
  ASSERT_EQ(fReading->Reads.size(), 1u);
  EXPECT_EQ(V2Str(SentItem(fReading->Reads[0])->Value()), kP1);

  TDataRecord* cached = line->GetLookupInfo("PRODUCT")->GetDefaultValueRecord();
  ASSERT_NE(cached, nullptr);
  TRef<TDataRecord> second = Line(Variant(kP2));
  std::vector<TDataRecords*> lists;
  // The second line is a saved one that points to another product, which shows that the default is
  // offered in its list too. Each list reads only the nut; the default record is added in front of
  // it.
  for (TDataRecord* owner : {line.get(), second.get()}) {
    fReading->Answers.push_back({Product(kP2, "nut", 5)});
    lists.push_back(owner->GetLookupData("PRODUCT"));
    EXPECT_EQ(owner->GetLookupInfo("PRODUCT")->GetDefaultValueRecord(), cached);  // read once for the field
  }
  // One read for the default record and one for each of the two lists make 3. A default read once
  // per line would make it more.
  EXPECT_EQ(fReading->Reads.size(), 3u);
  // Each list needs a copy of its own, because the default record is shared by all lines. The copy
  // is read-only and unmodified, so it is not taken for a change that has to be sent.
  for (TDataRecords* list : lists) {
    ASSERT_EQ(list->Count(), 2);
    TDataRecord* first = list->Get<TDataRecord>(0);
    EXPECT_NE(first, cached);
    EXPECT_EQ(list->DefaultValueCopy(), first);
    EXPECT_EQ(first->GetID(), kP1);
    EXPECT_TRUE(first->ReadOnly());
    EXPECT_EQ(first->GetStatus(), usUnmodified);
  }
  // The shared record belongs to no list. Were it put into one directly, that list would become
  // its owner and the other lines would share its state.
  EXPECT_EQ(cached->Records(), nullptr);
  // Deleting the copy from a list and applying the list sends nothing about it.
  fReading->Calls.clear();
  lists[0]->Delete(0);
  lists[0]->ApplyChanges();
  EXPECT_EQ(fReading->CountOf("RecordDelete"), 0);

  // A field without a default gets no default record.
  fLines->GetFields()->ByName("PRODUCT")->SetDefaultValue(Variant());
  fLines->Reset();
  TRef<TDataRecord> plain = Line(Variant(kP2));
  EXPECT_EQ(plain->GetLookupInfo("PRODUCT")->GetDefaultValueRecord(), nullptr);
}

TEST_F(RelationsTest, SettingALookupValue) {
  LogIn();
  TLog log;  // outlives the records that write into it
  TRef<TDataRecord> line = Line(Variant(kP1));
  TRef<TDataRecord> bolt = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fProducts.get()), nullptr);
  bolt->Load(Product(kP1, "bolt", 3), 0);
  line->Subscribe(TRef<IInterface>(MakeRef<TLogSubscriber>(&log, "s").get()), true);
  // The log writes names instead of addresses. The map is keyed by the record's pointer, so the
  // entry has to be erased before the test ends and the record goes.
  TNames::Map()[static_cast<TRecord*>(line.get())] = "line";
  const int32_t product = line->IndexOfField("PRODUCT");
  const int32_t name = line->IndexOfField("PRODUCT_NAME");
  const int32_t qty = line->IndexOfField("PRODUCT_QTY");

  // The same key with other child values: the lookup field and the changed children are reported.
  Put(line, "PRODUCT_NAME", Variant("old"));
  // The quantity already equals that of the bolt, so only the name changes and gets an event.
  // PRODUCT is reported although its key stays kP1. The log is not cleared after these two Put
  // calls, so the comparison also shows that they report no change.
  Put(line, "PRODUCT_QTY", Variant(3));
  line->SetLookupValue("PRODUCT", bolt.get());
  std::vector<std::string> changes;
  for (const std::string& l : log)
    if (l.find("OnRecordAfterChange") != std::string::npos) changes.push_back(l);
  EXPECT_EQ(changes, (std::vector<std::string>{"s.OnRecordAfterChange(line," + std::to_string(product) + ",PRODUCT)",
                                               "s.OnRecordAfterChange(line," + std::to_string(name) +
                                                   ",PRODUCT_NAME)"}));
  EXPECT_EQ(line->GetLookupValue("PRODUCT"), bolt.get());
  EXPECT_EQ(fReading->CountOf("RecordsRead"), 0);

  // A record of another class is refused and changes nothing.
  TRef<TDataRecord> order = Order();
  // The class is checked before anything is written: after the exception both the key and the
  // cached record are still those of the bolt.
  try {
    line->SetLookupValue("PRODUCT", order.get());
    ADD_FAILURE() << "another class was taken";
  } catch (const EClientError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot set lookup PRODUCT (Product) value of data class ORDERS where PRODUCTS is expected!");
  }
  EXPECT_EQ(V2Str(line->GetValueByIndex(product)), kP1);
  EXPECT_EQ(line->GetLookupValue("PRODUCT"), bolt.get());

  // None clears the field and its children and forgets the record.
  line->SetLookupValue("PRODUCT", nullptr);
  // The children must go together with the key. A name left behind would describe a product that
  // the line no longer has.
  for (int32_t i : {product, name, qty}) EXPECT_TRUE(line->GetValueByIndex(i).IsNull()) << i;
  EXPECT_EQ(line->GetLookupInfo("PRODUCT")->CachedLookupRecord(), nullptr);
  TNames::Map().erase(static_cast<TRecord*>(line.get()));

  // The static lookup's label of the current value.
  Put(line, "SIZE", Variant("L"));
  EXPECT_EQ(line->GetStaticLookupText("SIZE"), "Large");
  Put(line, "SIZE", Variant("M"));
  // A value without an entry gives an empty text, and so does a field that has no static lookup at
  // all, such as ORDER_ID. Neither throws.
  EXPECT_EQ(line->GetStaticLookupText("SIZE"), "");
  EXPECT_EQ(line->GetStaticLookupText("ORDER_ID"), "");
}

TEST_F(RelationsTest, ALookupQueryOnAClassWhoseScriptClassWasNeverImportedIsReportedAndNone) {
  LogIn();
  // Any call for a candidate list depends on this type. LookupRecords() answers null without a
  // report, so the single error expected below comes from LookupQuery() alone.
  fLines->GetFields()->ByName("PRODUCT")->GetLookUp()->SetType("search");
  fLines->Reset();
  TRef<TDataRecord> line = Line(Variant(kP1));
  EXPECT_EQ(line->GetLookupInfo("PRODUCT")->LookupRecords(), nullptr);  // not a list lookup
  EXPECT_EQ(line->GetLookupInfo("PRODUCT")->LookupQuery(), nullptr);
  EXPECT_EQ(Errors(), std::vector<std::string>{"Lookup Query cannot be created on a class that was never used. You "
                                               "must call 'import {Products} from \"class:Products\"' at least once!"});
}

// ---------------------------------------------------------------------------------------------
// Defaults

TEST_F(RelationsTest, TheDefaultsOfANewRecord) {
  LogIn();
  // In a date field the word "now" is replaced by the current day. The text field below has nearly
  // the same default and keeps it as a plain word, so the field's type decides.
  fClass->AddField("DAY", D::dtDate)->SetDefaultValue(Variant("now"));
  fClass->AddField("WORD")->SetDefaultValue(Variant("NOW"));
  fClass->AddField("COUNT", D::dtInteger)->SetDefaultValue(Variant(4));
  // Needed for the access list: the creator's entry "anna:Full" is expected only because the class
  // has security.
  fClass->Flags |= TFakeDataClass::kHasSecurity;
  fClass->Reset();
  // The first option stops everything, even the ID. The second leaves the system columns and the
  // access list in place and stops only the defaults defined on the fields, plain ones like COUNT
  // included.
  const struct {
    const char* Name;
    bool DisableDefaults, DisableLookups;
  } cases[] = {{"all", false, false}, {"no field defaults", false, true}, {"nothing", true, false}};
  for (const auto& c : cases) {
    TRef<TDataRecord> record = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fClass), nullptr);
    // The options are read by InitDefaultValues(), so they have to be set before it.
    record->GetOptions()->SetDisableDefaultValueInitilization(c.DisableDefaults);
    record->GetOptions()->SetDisableLookupInitilization(c.DisableLookups);
    const double before = NowUTC();
    record->InitDefaultValues();
    if (c.DisableDefaults) {
      for (const char* f : {"ID", "CDAT", "MDAT", "COUNT", "CUSR"})
        EXPECT_TRUE(VarIsNullOrEmptyOrClear(record->GetValueByName(f))) << c.Name << " " << f;
      EXPECT_EQ(record->GetAcl(), "") << c.Name;
      continue;
    }
    EXPECT_EQ(record->GetID().size(), 32u) << c.Name;
    for (const char* f : {"CUSR", "MUSR", "OUSR"}) EXPECT_EQ(V2Str(record->GetValueByName(f)), kUserID) << f;
    EXPECT_GE(V2DateTime(record->GetValueByName("CDAT")), before) << c.Name;
    // Both dates come from one reading of the clock. Two readings could make a new record look
    // modified after its creation.
    EXPECT_EQ(V2DateTime(record->GetValueByName("CDAT")), V2DateTime(record->GetValueByName("MDAT"))) << c.Name;
    EXPECT_EQ(V2Int(record->GetValueByName("STATUS"), -1), 0) << c.Name;
    EXPECT_EQ(record->GetAcl(), "anna:Full") << c.Name;
    if (c.DisableLookups) {
      for (const char* f : {"DAY", "WORD", "COUNT"})
        EXPECT_TRUE(VarIsNullOrEmptyOrClear(record->GetValueByName(f))) << c.Name << " " << f;
      continue;
    }
    // Dates are counted in days with the time as the fraction, so floor() leaves midnight of the
    // current UTC day, which is what a date field holds.
    EXPECT_EQ(V2DateTime(record->GetValueByName("DAY")), std::floor(NowUTC()));
    EXPECT_EQ(V2Str(record->GetValueByName("WORD")), "NOW");
    EXPECT_EQ(V2Int(record->GetValueByName("COUNT"), 0), 4);
  }
}

TEST_F(RelationsTest, ANewDocumentsFirstVersionAndTheCreatorsAclEntry) {
  TRef<TFakeDataClass> docs = MakeClass("DOCS", "Docs", true);
  // Assigned and not added with |=, so the class has exactly these two flags.
  docs->Flags = TFakeDataClass::kDocumentClass | TFakeDataClass::kHasSecurity;
  // An ordinary user gets an entry with full rights, root gets none, and a name with a semicolon
  // is refused, since it could not stand as one name in the entry.
  const struct {
    const char* User;
    const char* Acl;
    bool Refused;
  } cases[] = {{"anna", "anna:Full", false}, {"root", "", false}, {"eve;Everyone", "", true}};
  for (const auto& c : cases) {
    Accept(UserSet(kUserID, c.User), {});
    // Each case needs a session of its own, because the access list entry is made from the name of
    // the user who is logged in.
    fSession = NewSession();
    ASSERT_TRUE(fSession->Login("node.example", c.User, "pw", "kes.trova.dk", false));
    TRef<TDataRecord> record = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(docs.get()), nullptr);
    if (c.Refused) {
      EXPECT_THROW(record->InitDefaultValues(), EClientError) << c.User;
      // The refusal leaves no half-made entry behind.
      EXPECT_EQ(record->GetAcl(), "") << c.User;
      continue;
    }
    record->InitDefaultValues();
    // The first version of a document is its own version root: the version ID equals the record's
    // ID and the number is 1.0.
    EXPECT_EQ(record->VersionID(), record->GetID()) << c.User;
    EXPECT_EQ(record->VersionMajor(), 1);
    EXPECT_EQ(record->VersionMinor(), 0);
    EXPECT_EQ(record->GetAcl(), c.Acl) << c.User;
  }
}

// ---------------------------------------------------------------------------------------------
// Transfer

TEST_F(RelationsTest, AttributesAndConditionsSetTheFieldsTheySelect) {
  LogIn();
  // The kind decides here: a generated field is skipped when the last argument is false and set
  // when it is true.
  fLines->AddField("SERIAL")->SetKind(TDataClassField::Kind::AutoGenerated);
  fLines->Reset();
  TRef<TDataRecord> line = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fLines.get()), nullptr);
  TRef<TAttributes> attributes = MakeRef<TAttributes>();
  attributes->Add("SERIAL", Variant("S-1"));
  attributes->Add("PRODUCT_NAME", Variant("bolt"));
  attributes->Add("ORDER_ID", Variant(kOrder));
  // No field has this name. The entry is passed over without an exception, so a set of attributes
  // may hold more than the record can take.
  attributes->Add("MISSING", Variant("x"));
  // System columns are value fields unless marked otherwise: one marked system only is skipped.
  TClassField* created = line->GetFields()->ByName("CDAT");
  // Replaces all the flags, so CDAT is no longer a value field and has to stay empty although the
  // attributes carry a date for it.
  created->SetAttributesFlags(TClassFieldAttributes{faSystem});
  attributes->Add("CDAT", Variant::FromDate(1000.0));
  line->InitializeAttributes(TRef<IAttributes>(attributes.get()), false);
  EXPECT_TRUE(VarIsNullOrEmptyOrClear(line->GetValueByName("SERIAL")));
  EXPECT_TRUE(VarIsNullOrEmptyOrClear(line->GetValueByName("CDAT")));
  EXPECT_EQ(V2Str(line->GetValueByName("PRODUCT_NAME")), "bolt");
  EXPECT_EQ(V2Str(line->GetValueByName("ORDER_ID")), kOrder);
  line->InitializeAttributes(TRef<IAttributes>(attributes.get()), true);
  EXPECT_EQ(V2Str(line->GetValueByName("SERIAL")), "S-1");

  TRef<TAttributes> copied = MakeRef<TAttributes>();
  // The entry is there to show that CopyAttributes() clears its target first and does not merge
  // into it.
  copied->Add("STALE", Variant(1));
  line->CopyAttributes(TRef<IAttributes>(copied.get()), false);
  EXPECT_EQ(copied->IndexOf("STALE"), -1);
  EXPECT_EQ(copied->IndexOf("SERIAL"), -1);
  EXPECT_EQ(copied->IndexOf("CDAT"), -1);
  EXPECT_EQ(V2Str(copied->Value("ORDER_ID")), kOrder);
  // CDAT has to be a value field again, because the condition with coToday further down sets it.
  created->SetAttributesFlags(TClassFieldAttributes{faValue});

  // From a condition: only the operators asked for.
  TRef<TCondition> condition = MakeRef<TCondition>();
  condition->Where("QTY", O::coEqual, Variant(5), false);
  // An item is used only if its operator is in the given set. The condition says QTY = 5, so
  // asking for coEqual sets 5, and asking for coToday leaves the field unset, which reads as the
  // fallback -1 on both sides.
  const struct {
    const char* Name;
    TConditionOperators Operators;
    Variant Expected;
  } cases[] = {{"equal", TConditionOperators{O::coEqual}, Variant(5)},
               {"today only", TConditionOperators{O::coToday}, Variant()}};
  for (const auto& c : cases) {
    TRef<TDataRecord> record = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fLines.get()), nullptr);
    record->InitializeAttributesFromCondition(TRef<ICondition>(condition.get()), c.Operators);
    EXPECT_EQ(V2Int(record->GetValueByName("QTY"), -1), V2Int(c.Expected, -1)) << c.Name;
  }
  TRef<TCondition> days = MakeRef<TCondition>();
  // These items carry no value: the operator itself gives the date. Today becomes midnight of the
  // current UTC day and tomorrow the same plus 1.
  days->Where("CDAT", O::coToday, Variant(), false);
  days->Where("MDAT", O::coTomorrow, Variant(), false);
  line->InitializeAttributesFromCondition(TRef<ICondition>(days.get()), TConditionOperators{O::coToday, O::coTomorrow});
  EXPECT_EQ(V2DateTime(line->GetValueByName("CDAT")), std::floor(NowUTC()));
  EXPECT_EQ(V2DateTime(line->GetValueByName("MDAT")), std::floor(NowUTC()) + 1);
  EXPECT_TRUE(VarIsDate(line->GetValueByName("MDAT")));
  try {
    // An operator that names no single value cannot fill a field. The whole call is refused, and
    // QTY stays empty.
    line->InitializeAttributesFromCondition(TRef<ICondition>(condition.get()), TConditionOperators{O::coContaining});
    ADD_FAILURE() << "no operator of the four";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "InitializeAttributesFromCondition can be called only with the relations: =, "
                                     "Yesterday, Today and Tomorrow");
  }
  EXPECT_TRUE(VarIsNullOrEmptyOrClear(line->GetValueByName("QTY")));
}

// ---------------------------------------------------------------------------------------------
// Access status

class AccessStatusTest : public RelationsTest {
protected:
  void SetUp() override {
    RelationsTest::SetUp();
    // Made directly because it needs the flag for monitored access, so its fields and its storage
    // have to be added here by hand.
    fMonitored = MakeRef<TFakeDataClass>("NEWS", "News", TFakeDataClass::kMonitoredUserAccess);
    fMonitored->JSName = "News";
    fMonitored->AddField("ID", D::dtFixString);
    fMonitored->AddField("NAME")->SetCaptionField(true);
    fMonitored->AddField("MDAT", D::dtDateTime);
    fMonitored->PrimaryStorage = MakeRef<TFakeStorage>("S1", "MAIN", 'W');
    fMonitored->Granted = TRights("c,w,d");
  }
  //! A saved record modified that many days ago, accessed at that date (none: never).
  TRef<TDataRecord> News(double modifiedDaysAgo, const Variant& accessed) {
    // The dates are counted back from now, since the status depends on the age of the change and
    // not on a fixed day.
    TRef<TDataRecord> record = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fMonitored.get()), nullptr);
    record->Load(Table({"ID", "MDAT", "ACSDAT"},
                       {{Variant(kID1), Variant::FromDate(NowUTC() - modifiedDaysAgo), accessed}}),
                 0);
    return record;
  }
  TRef<TFakeDataClass> fMonitored;
};

TEST_F(AccessStatusTest, TheStatusFollowsTheAccessDateAndThePeriod) {
  LogIn();
  const double now = NowUTC();
  // Status 0 is never accessed, 1 is accessed, and 2 is changed after the last access. Changed 2
  // days ago and accessed 1 day ago gives 1, accessed 3 days ago gives 2. With a period of 30, a
  // change 31 days old gives 1 whatever the access date, and one 29 days old is still 0. Period 0
  // sets no limit.
  const struct {
    const char* Name;
    int32_t Period;
    double ModifiedDaysAgo;
    Variant Accessed;
    int32_t Status;
  } cases[] = {
      {"never accessed", 0, 2, Variant::Null(), 0},
      {"accessed after the change", 0, 2, Variant::FromDate(now - 1), 1},
      {"changed since", 0, 2, Variant::FromDate(now - 3), 2},
      {"older than the period", 30, 31, Variant::Null(), 1},
      {"older than the period, changed since", 30, 31, Variant::FromDate(now - 40), 1},
      {"within the period", 30, 29, Variant::Null(), 0},
  };
  for (const auto& c : cases) {
    // The period belongs to the class, so it has to be set before the record of the case is
    // loaded.
    fMonitored->Definition().SetAccessMonitoringPeriod(c.Period);
    EXPECT_EQ(News(c.ModifiedDaysAgo, c.Accessed)->AccessStatus(), c.Status) << c.Name;
  }
  TRef<TDataRecord> fresh = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fMonitored.get()), nullptr);
  // A record that was never loaded counts as accessed, so a new one does not show up as unread to
  // its creator.
  fresh->CalcUserAccessStatus();
  EXPECT_EQ(fresh->AccessStatus(), 1);
}

TEST_F(AccessStatusTest, MarkingSendsOnlyWhatChangesTheStatus) {
  LogIn();
  TLog log;
  TRef<TDataRecord> unread = News(2, Variant::Null());
  unread->Subscribe(TRef<IInterface>(MakeRef<TLogSubscriber>(&log, "s").get()), true);
  TNames::Map()[static_cast<TRecord*>(unread.get())] = "news";
  unread->MarkAsUnRead();  // status 0: nothing
  EXPECT_EQ(fReading->CountOf("RecordMarkAsRead"), 0);

  // A failing mark leaves the record as it was.
  fReading->Failures["RecordMarkAsRead"] = std::make_exception_ptr(EServerError("no"));
  // The exception passes through to the caller. The access date and the status still have their
  // old values, so a later attempt starts from status 0 and sends its request again.
  EXPECT_THROW(unread->MarkAsRead(), EServerError);
  EXPECT_TRUE(VarIsNullOrEmptyOrClear(unread->GetValueByName("ACSDAT")));
  EXPECT_EQ(unread->AccessStatus(), 0);
  fReading->Failures.clear();
  // Forgets the failed attempt, so the counts that follow start from zero.
  fReading->Calls.clear();

  unread->MarkAsRead();
  EXPECT_EQ(fReading->CountOf("RecordMarkAsRead"), 1);
  EXPECT_EQ(unread->AccessStatus(), 1);
  // The event carries the old and the new status, here from 0 to 1.
  EXPECT_NE(std::find(log.begin(), log.end(), "s.OnRecordUserAccessChanged(news,0,1)"), log.end());
  unread->MarkAsRead();  // status 1: nothing
  EXPECT_EQ(fReading->CountOf("RecordMarkAsRead"), 1);

  // Marking as unread uses the same request as marking as read, so the count rises to 2.
  unread->MarkAsUnRead();
  EXPECT_EQ(fReading->CountOf("RecordMarkAsRead"), 2);
  EXPECT_EQ(unread->AccessStatus(), 2);
  // The access date is not cleared but moved before the modification date. That is why the status
  // becomes 2, changed since the access, and not 0.
  EXPECT_LT(V2DateTime(unread->GetValueByName("ACSDAT")), unread->GetModificationDate());
  unread->MarkAsUnRead();  // status 2: nothing
  EXPECT_EQ(fReading->CountOf("RecordMarkAsRead"), 2);
  TNames::Map().erase(static_cast<TRecord*>(unread.get()));
}

}  // namespace
}  // namespace kestrova::test
