// Class definitions, indices, persisted data classes and class metadata: a full definition carried
// by the XML, JSON and binary forms and by its file, index renaming on class renames (not while
// loading), lookup dependencies, the checks of indices, copies, the persisted flags and their
// default, and the list forms with bad input that leaves a list as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.NamedProperties.h"
#include "Common.Parameters.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.h"
#include "Common.Utils.Files.h"
#include "TestErrorOf.h"
#include "TestTempDir.h"

using namespace kestrova;

namespace {

using DT = TDataClassField::DataType;
using Kind = TDataClassField::Kind;
using Dependency = TDataClassTypes::DependencyType;

// Appends a field to the list and hands back the list's own object, so callers go on configuring
// it in place and do not free it.
TClassField* AddField(TClassFields& fields, const std::string& name, DT type, int32_t size = 0) {
  TClassField* field = fields.Add();
  field->SetName(name);
  field->SetDataType(type);
  // A size of zero means "not given": setting the data type already presets sizes, and dtNumeric
  // gets 18, which AMOUNT is later expected to read back.
  if (size > 0) field->SetSize(size);
  return field;
}

// Builds on AddField with a 32-character text field and turns it into a lookup on the key field ID
// of the given class.
TClassField* AddLookup(TClassFields& fields, const std::string& name, const std::string& dataClass,
                       const std::string& type) {
  TClassField* field = AddField(fields, name, DT::dtFixString, 32);
  // The kind comes first because the lookup object is used right below, and a field has one once
  // its kind is LookUp.
  field->SetKind(Kind::LookUp);
  // The class goes in before the key field, since changing a lookup's data class clears its key
  // field again.
  field->GetLookUp()->SetDataClass(dataClass);
  field->GetLookUp()->SetKeyField("ID");
  field->GetLookUp()->SetType(type);
  return field;
}

// A definition that uses every part of the stored form.
void FillOrders(TClassDefinition& d) {
  // The name is set while there are no indices yet, because a later rename could also rewrite the
  // names of indices. It also becomes the data class of the field list.
  d.SetName("ORDERS");
  d.SetCategory("Sales");
  d.SetJavaScriptName("Orders");
  TClassFields& fields = *d.GetFields();
  TClassField* id = AddField(fields, "ID", DT::dtFixString, 32);
  id->SetMust(true);
  id->SetUnique(true);
  // No size is passed here, so the field keeps the 18 that its type presets.
  TClassField* amount = AddField(fields, "AMOUNT", DT::dtNumeric);
  amount->SetLabel("Amount");
  amount->SetJavaScriptName("amount");
  amount->SetFormatDisplay("#,##0.00");
  // A default value has to follow the data type, because setting the type empties the default.
  amount->SetDefaultValue(Variant(1.5));
  amount->SetVisibilityFlags({TDataClassField::VisibilityFlag::inSearch, TDataClassField::VisibilityFlag::inResult});
  amount->SetAttributesFlags({faValue, faAccess});
  amount->SetDescription("Total");
  amount->SetHint("incl. tax");
  amount->SetGeneratorName("GEN");
  amount->SetDisplayWidth("10em");
  amount->SetOverridden(true);
  amount->SetCaptionField(true);
  TClassField* customer = AddLookup(fields, "CUSTOMER", "CUSTOMERS", "list");
  // Several settings here are moved away from their defaults on purpose: a by-reference flag left
  // at true would be skipped in writing and prove nothing about the round trip.
  customer->GetLookUp()->SetByReference(false);
  customer->GetLookUp()->SetSortField("NAME");
  customer->GetLookUp()->SetCanSearch(false);
  customer->GetLookUp()->GetAdditionalProps()->Add("width", Variant(240), "Width");
  AddField(*customer->GetLookUp()->GetFields(), "NAME", DT::dtVarString, 80)->SetLabel("Name");
  TClassField* state = AddField(fields, "STATE", DT::dtInteger);
  // The static lookup object is null until the kind asks for it, so this must precede the first
  // GetStaticLookUp.
  state->SetKind(Kind::StaticLookUp);
  TClassFieldStaticLookupItem* open = state->GetStaticLookUp()->GetValues()->Add();
  open->SetValue(Variant(1));
  open->SetLabel("Open");
  open->SetImage("open.png");
  state->GetStaticLookUp()->SetFixed(false);

  TClassIndex* index = d.GetIndices()->Add();
  index->SetName("IX_ORDERS_CUSTOMER");
  // The quotes keep the comma and the blank inside one name: the text gives two fields, CUSTOMER
  // and "STATE, NEW", not three.
  index->SetFieldsText("CUSTOMER,\"STATE, NEW\"");
  index->SetUnique(true);
  d.GetSQL()->SetSelect("select * from ORDERS");
  d.GetSQL()->SetInsert({"insert 1", "insert 2"});
  d.GetSQL()->SetDelete({"delete"});
  d.SetAccessMonitoringPeriod(30);
  // Rights are added in both shapes, with and without the middle text. The first entry's effective
  // rights are later expected to be "c,w".
  d.GetRights()->Add("Full rights", "Full", "c,w");
  d.GetRights()->Add("Create", "c");
  d.GetRightsAdditional()->Add("Approve", "ap");
  d.SetEditorApp("orderEditor");
  d.SetSearchApp("orderSearch");
  d.SetLogClass("LOG$ORDERS");
}

// Collects the names in list order, so one comparison checks the names, their number and their
// positions together.
std::vector<std::string> IndexNames(const TClassDefinition& d) {
  std::vector<std::string> names;
  for (TClassIndex* index : *d.GetIndices()) names.push_back(index->GetName());
  return names;
}

}  // namespace

// ---- stored forms -----------------------------------------------------------------------------------

TEST(ClassDefinition, EveryFormCarriesTheWholeDefinition) {
  TClassDefinition original;
  FillOrders(original);
  const std::string xml = original.ToString();

  // Writing and reading take separate options because leaving out defaults and empty values is a
  // choice made only when writing.
  struct TForm {
    const char* Name;
    TSerializationOptions Write;
    TSerializationOptions Read;
  };
  // The binary row carries neither of the two ignore flags, while the XML row has the same content
  // rules as the plain ToString().
  const TForm forms[] = {
      {"xml", soIgnoreDefaults | soIgnoreEmptyValues | soXML, soXML},
      {"json", soPreferText | soIgnoreDefaults | soIgnoreEmptyValues | soJSON, soPreferText | soJSON},
      {"binary", soBinary, soBinary},
  };
  for (const TForm& form : forms) {
    SCOPED_TRACE(form.Name);
    TClassDefinition read;
    // The base class is named to reach the ToString that takes options. The call without arguments
    // gave the XML used as the reference.
    const std::string written = original.TKSPersistent::ToString(form.Write);
    read.FromString(written, form.Read);
    // Writing the result once more must give the same text. A value lost already in the first
    // writing would go unseen here, which is why single values are checked below.
    EXPECT_EQ(read.TKSPersistent::ToString(form.Write), written);
    // JSON numbers carry no variant type, so only the typed forms give the very XML back.
    if (!(form.Write & soJSON)) {
      EXPECT_EQ(read.ToString(), xml);
    }
    EXPECT_EQ(read.GetFields()->GetDataClass(), "ORDERS");
    // The index fields are split again from their stored text, and the quoted name must still
    // count as one.
    EXPECT_EQ(read.GetIndices()->Get(0)->GetFields().Count(), 2);
    EXPECT_EQ(read.GetIndices()->Get(0)->GetFields()[1], "STATE, NEW");
    EXPECT_EQ(read.GetSQL()->GetInsert(), (std::vector<std::string>{"insert 1", "insert 2"}));
    EXPECT_EQ(read.GetRights()->Get(0)->EffectiveRights().ToString(), "c,w");
    EXPECT_EQ(read.GetFields()->ByName("AMOUNT")->GetSize(), 18);
    // The default is compared as text since its variant type may differ after JSON, although its
    // value does not.
    EXPECT_EQ(VarToStr(read.GetFields()->ByName("AMOUNT")->GetDefaultValue()), "1.5");
    EXPECT_EQ(read.GetFields()->ByName("CUSTOMER")->GetLookUp()->GetFields()->Get(0)->GetLabel(), "Name");
  }

  // Without defaults and empty values: an unchanged static lookup's "fixed" and the flags of
  // the lookup left at true are not written.
  TClassDefinition plain;
  plain.SetName("PLAIN");
  AddLookup(*plain.GetFields(), "L", "OTHER", "search");
  const std::string text = plain.ToString();
  // AddLookup sets only the class, the key and the type, so canAdd and byRef are still at their
  // default of true.
  EXPECT_EQ(text.find("canAdd"), std::string::npos) << text;
  EXPECT_EQ(text.find("byRef"), std::string::npos) << text;
  EXPECT_NE(text.find("<kind>LookUp</kind>"), std::string::npos) << text;
}

TEST(ClassDefinition, AFileReadsBackEqual) {
  test::TTempDir dir("classdef");
  const std::string path = dir.Path() + "/orders.def";
  TClassDefinition original;
  FillOrders(original);
  original.SaveToFile(path);
  TClassDefinition read;
  read.LoadFromFile(path);
  // Both sides are compared through their XML, which covers the nested fields, indices, rights and
  // SQL without naming them one by one.
  EXPECT_EQ(read.ToString(), original.ToString());

  // Bad text raises and leaves the definition as it was.
  EXPECT_ANY_THROW(read.FromString("<object><name>X</name><fields>"));
  // The broken text already holds a complete name, X, before it ends inside the fields. The
  // definition must still be ORDERS, so nothing read before the failure may stick.
  EXPECT_EQ(read.ToString(), original.ToString());
}

// ---- names and dependencies ----------------------------------------------------------------------------

TEST(ClassDefinition, RenamingRenamesTheClassIndices) {
  TClassDefinition d;
  d.SetName("SYS$USER");
  // The class part is looked for without its SYS$ prefix and in either case. PK_USER lacks the IX_
  // start and IX_USERNAME lacks the underscore after USER, so both must stay.
  for (const char* name : {"IX_USER_NAME", "ix_user_mail", "PK_USER", "IX_USERNAME"}) d.GetIndices()->Add()->SetName(name);
  d.SetName("USERS");
  // With ix_user_mail the front is written anew as IX_USERS_ while the rest, "mail", keeps its
  // lower case.
  EXPECT_EQ(IndexNames(d), (std::vector<std::string>{"IX_USERS_NAME", "IX_USERS_mail", "PK_USER", "IX_USERNAME"}));
  EXPECT_EQ(d.GetFields()->GetDataClass(), "USERS");

  TClassDefinition orders;
  orders.SetName("ORDERS");
  orders.GetIndices()->Add()->SetName("IX_ORDERS_DATE");
  orders.SetName("SYS$ORDERS");
  // The new class name goes in whole, SYS$ included, although that prefix is dropped when the old
  // name is matched.
  EXPECT_EQ(IndexNames(orders), (std::vector<std::string>{"IX_SYS$ORDERS_DATE"}));
  orders.SetName("SYS$ORDERS");  // the same name: nothing to do
  EXPECT_EQ(IndexNames(orders), (std::vector<std::string>{"IX_SYS$ORDERS_DATE"}));

  // While it is being read, stored index names are kept.
  orders.SetLoading(true);
  // The loading flag holds back only the index renaming: the class itself does become SALES, as
  // the last check shows.
  orders.SetName("SALES");
  orders.SetLoading(false);
  EXPECT_EQ(IndexNames(orders), (std::vector<std::string>{"IX_SYS$ORDERS_DATE"}));
  EXPECT_EQ(orders.GetName(), "SALES");
}

// One entry is expected for each lookup field, in field order. Plain fields such as NOTE give
// none.
TEST(ClassDefinition, DependencesFollowTheOwnLookupFields) {
  TClassDefinition d;
  d.SetName("ORDERS");
  TClassField* a = AddLookup(*d.GetFields(), "A", "CUSTOMERS", "search");
  AddLookup(*a->GetLookUp()->GetFields(), "A2", "COUNTRIES", "master");  // nested: not visited
  AddField(*d.GetFields(), "NOTE", DT::dtMemo);
  AddLookup(*d.GetFields(), "B", "HEADERS", "master")->GetLookUp()->SetKeyField("HID");
  AddLookup(*d.GetFields(), "C", "STATES", "list");
  // The type text is compared exactly: "Master" with a capital does not count as "master", so D
  // ends up as an ordinary lookup dependency.
  AddLookup(*d.GetFields(), "D", "OTHERS", "Master");

  const std::vector<TDataClassDependence> deps = d.Dependences();
  // The loop below uses the position in two arrays of four, so a wrong count has to end the test
  // here.
  ASSERT_EQ(deps.size(), 4u);
  const Dependency expected[] = {Dependency::LookupDependency, Dependency::MasterDetailDependency,
                                 Dependency::LookupDependency, Dependency::LookupDependency};
  const char* sources[] = {"A", "B", "C", "D"};
  for (size_t i = 0; i < deps.size(); ++i) {
    EXPECT_EQ(deps[i].Type, expected[i]) << i;
    EXPECT_EQ(deps[i].SrcField, sources[i]);
  }
  EXPECT_EQ(deps[1].RefClass, "HEADERS");
  // The referenced field is the lookup's key field, here HID instead of the ID that AddLookup puts
  // in.
  EXPECT_EQ(deps[1].RefField, "HID");
}

// ---- indices, copies --------------------------------------------------------------------------------------

TEST(ClassIndices, ChecksLookUpsAndTableNames) {
  TClassIndices indices;
  // The table name is given before the first Add, so that the new index can take it over at once.
  indices.SetTableName("ORDERS");
  TClassIndex* first = indices.Add();
  EXPECT_EQ(first->GetTableName(), "ORDERS");
  EXPECT_EQ(test::ErrorOf([&] { indices.Verify(); }), "Index must have name!");
  first->SetName("IX_ORDERS_A");
  indices.Add();  // the second one is only reached once the first passes
  // The second index has no name, yet the message is about fields: the check goes through the list
  // in order and stops at the first index that fails.
  EXPECT_EQ(test::ErrorOf([&] { indices.Verify(); }), "Index must be created on at least one field!");
  first->SetFieldsText("A");
  // The nameless second index has to go, or the check would now fail on it.
  indices.Delete(1);
  EXPECT_EQ(test::ErrorOf([&] { indices.Verify(); }), "no error");

  EXPECT_EQ(indices.GetByName("ix_orders_a"), first);
  indices.SetTableName("SALES");
  // A new table name is also passed on to indices already in the list.
  EXPECT_EQ(first->GetTableName(), "SALES");
  // An index without a list keeps its own table name on Assign: the name and fields come over, but
  // OTHER stays.
  TClassIndex copy(nullptr);
  copy.SetTableName("OTHER");
  copy.Assign(first);
  EXPECT_EQ(copy.GetName(), "IX_ORDERS_A");
  EXPECT_EQ(copy.GetFieldsText(), "A");
  EXPECT_EQ(copy.GetTableName(), "OTHER");
  // Removal by name ignores case, like the lookup by name above.
  indices.Delete("IX_ORDERS_a");
  EXPECT_EQ(indices.Count(), 0);
}

TEST(ClassDefinition, AssignCopiesAndClearEmptiesTheIdentity) {
  TClassDefinition original;
  FillOrders(original);
  original.SetIsModified(true);
  TClassDefinition copy;
  // The old field must be gone afterwards: Assign replaces the field list, and an append would
  // make the two texts differ.
  copy.GetFields()->Add()->SetName("OLD");
  copy.Assign(&original);
  EXPECT_EQ(copy.ToString(), original.ToString());
  EXPECT_TRUE(copy.GetIsModified());
  EXPECT_EQ(copy.GetRightsAdditional()->Get(0)->Right(), "ap");
  // The rights are copied into the target's own object, so later changes to one definition do not
  // reach the other.
  EXPECT_NE(copy.GetRights(), original.GetRights());

  copy.Clear();
  EXPECT_EQ(copy.GetName(), "");
  EXPECT_EQ(copy.GetCategory(), "");
  EXPECT_EQ(copy.GetAccessMonitoringPeriod(), 0);
  EXPECT_EQ(copy.GetSQL()->GetSelect(), "");
  EXPECT_TRUE(copy.GetSQL()->GetInsert().empty());
  // Clear stops short of a full reset: the four fields and the editor application remain, while
  // name, category, monitoring period and SQL are emptied.
  EXPECT_EQ(copy.GetFields()->Count(), 4);
  EXPECT_EQ(copy.GetEditorApp(), "orderEditor");
}

// ---- persisted data classes ------------------------------------------------------------------------------

TEST(DataClassPersistence, FlagsAndTheValidDefault) {
  TDataClassPersistence valid;
  valid.SetName("ORDERS");
  // The stored default of this flag is true although a new object starts with false. A valid class
  // therefore leaves it out, and an invalid one must write False.
  valid.SetIsValid(true);
  valid.SetHasSecurity(true);
  valid.SetIsEncryptFiles(true);
  valid.GetDefinition()->SetName("ORDERS");
  valid.GetDefinition()->GetIndices()->Add()->SetName("IX_ORDERS_A");
  const std::string text = valid.ToString();
  EXPECT_EQ(text.find("isValid"), std::string::npos) << text;
  EXPECT_EQ(text.find("isMemoryClass"), std::string::npos) << text;

  TDataClassPersistence read;
  read.FromString(text);
  // The text holds no isValid element, so reading itself has to bring the flag from the initial
  // false to true.
  EXPECT_TRUE(read.GetIsValid());
  EXPECT_TRUE(read.GetHasSecurity());
  EXPECT_TRUE(read.GetIsEncryptFiles());
  EXPECT_FALSE(read.GetIsMemoryClass());
  EXPECT_EQ(read.GetDefinition()->GetName(), "ORDERS");
  EXPECT_EQ(IndexNames(*read.GetDefinition()), (std::vector<std::string>{"IX_ORDERS_A"}));
  // The loading state has to end with the read, or later renames would no longer carry the index
  // names along.
  EXPECT_FALSE(read.GetDefinition()->IsLoading());

  TDataClassPersistence invalid;
  EXPECT_FALSE(invalid.GetIsValid());
  const std::string invalidText = invalid.ToString();
  EXPECT_NE(invalidText.find("<isValid>False</isValid>"), std::string::npos) << invalidText;
  // The same object is reused because it is valid by now: only a False really taken from the text
  // can turn it back.
  read.FromString(invalidText);
  EXPECT_FALSE(read.GetIsValid());
}

TEST(DataClassPersistences, NamesCompareExactlyAndBadTextKeepsTheList) {
  TDataClassPersistences list;
  list.Add()->SetName("ORDERS");
  auto* item = new TDataClassPersistence();
  item->SetName("Customers");
  item->SetLabel("Customers");
  item->SetIsValid(true);
  // Append takes in the very object it is given and returns it; no copy is made.
  EXPECT_EQ(list.Append(item), item);
  // Unlike index names, class names are matched by exact case, so "Orders" gives null. Get with a
  // number goes by position instead.
  EXPECT_EQ(list.Get("Orders"), nullptr);
  EXPECT_EQ(list.Get("ORDERS"), list.Get(0));

  TDataClassPersistences read;
  read.FromString(list.ToString());
  ASSERT_EQ(read.Count(), 2);
  EXPECT_EQ(read.Get(1)->GetLabel(), "Customers");
  EXPECT_TRUE(read.Get(1)->GetIsValid());

  EXPECT_ANY_THROW(read.FromString("<object><items><item0><name>"));
  EXPECT_EQ(read.Count(), 2);
  read.Clear();
  EXPECT_EQ(read.Count(), 0);
}

TEST(ClassMetadatas, TheJsonListReadsBackAndBadTextKeepsIt) {
  TRef<TClassMetadatas> list = MakeRef<TClassMetadatas>();
  TClassMetadata* first = list->Add();
  first->SetID("00000000000000000000000000000001");
  first->SetDefinition("<object/>");
  list->Add()->SetScript("export class X {}");
  const std::string text = list->ToString();
  // The whole text is compared: unset members are left out, so each object holds only what was
  // assigned to it.
  EXPECT_EQ(text,
            "[{\"id\":\"00000000000000000000000000000001\",\"definition\":\"<object/>\"},"
            "{\"script\":\"export class X {}\"}]");

  // The list is read through its interface. The temporary reference lives to the end of this
  // statement, by which time the new reference holds the object.
  TRef<IClassMetadatas> read(MakeRef<TClassMetadatas>().get());
  read->FromString(text);
  ASSERT_EQ(read->Count(), 2);
  EXPECT_EQ(read->Get(0)->GetDefinition(), "<object/>");
  EXPECT_EQ(read->Get(1)->GetScript(), "export class X {}");
  EXPECT_ANY_THROW(read->FromString("[{\"id\":"));
  EXPECT_EQ(read->Count(), 2);
  // Removing the first entry moves the second to position 0.
  read->Delete(0);
  EXPECT_EQ(read->Get(0)->GetScript(), "export class X {}");

  // As a request parameter carries it.
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("metadata", Variant(text), false);
  // The parameter holds only JSON text; asking for it as an object builds a list from that text.
  TSmartPointer<TClassMetadatas> fromParam = params->Object<TClassMetadatas>("metadata");
  ASSERT_EQ(fromParam->Count(), 2);
  EXPECT_EQ(fromParam->Get(0)->GetID(), "00000000000000000000000000000001");
}
