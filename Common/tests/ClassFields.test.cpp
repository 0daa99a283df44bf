// Class fields, lookups and field lists: the type texts, the operators a search offers per data
// type and per lookup, sizes and flag texts through the stored form, default attribute flags,
// the checks and their messages, kind changes, lookup resets, static lookups, look-ups by name,
// positions, counted lists, and the lookup's condition held through the serializer's list view.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Common.ClassFields.h"
#include "Common.Classes.Containers.h"
#include "Common.NamedProperties.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.h"
#include "TestTempDir.h"

using namespace kestrova;

namespace {

using DT = TDataClassField::DataType;
using Kind = TDataClassField::Kind;
using VF = TDataClassField::VisibilityFlag;

// Defaults and empty values are left out, so the round trips also show that reading restores what
// was not written.
constexpr TSerializationOptions kWrite = soIgnoreDefaults | soIgnoreEmptyValues | soXML;
constexpr TSerializationOptions kRead = soXML;

// The list written as XML and read into a fresh list of the same data class.
std::unique_ptr<TClassFields> RoundTrip(TClassFields& list) {
  // The false makes the list uncounted, which lets the unique_ptr be its sole owner. The data
  // class is passed in because shown sources fall back to it.
  auto read = std::make_unique<TClassFields>(list.GetDataClass(), false);
  read->FromString(list.ToString(kWrite), kRead);
  return read;
}

// One field element read from XML text.
std::unique_ptr<TClassFields> ReadField(const std::string& elements) {
  // The whole list is returned, not the field, because the list owns the field. Callers use Get(0)
  // while the list is still alive.
  auto list = std::make_unique<TClassFields>();
  list->FromString("<object version=\"4.0\" className=\"TClassFields\"><fields><field0>" + elements +
                       "</field0></fields></object>",
                   kRead);
  return list;
}

// Gives a lookup with class and key but no shown field, and leaves its type at "list". The key is
// set after the class because a class change clears it.
TClassField* AddLookup(TClassFields& list, const std::string& name, const std::string& dataClass) {
  TClassField* field = list.Add();
  field->SetName(name);
  field->SetKind(Kind::LookUp);
  field->GetLookUp()->SetDataClass(dataClass);
  field->GetLookUp()->SetKeyField("ID");
  return field;
}

// Returns the message of a raised Exception and an empty text when the action passes. Exceptions
// of other types are not caught here.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.Message();
  }
  return {};
}

// ---- a condition list for the lookup, registered under the condition module's class name ------

class TTestConditionItem : public TInterfacedObject {
  // Only published members reach the stored form. The matching KS_PUBLISH below ties fField to the
  // element name "field".
  KS_PUBLISHED(TTestConditionItem, TInterfacedObject)
  std::string fField;
};

// Stands in as the lookup's condition so the serializer has a list to work on: _Add supplies new
// items when reading, Count and _Items serve the writing.
class TTestCondition : public TInterfacedObject, public IListSerialization {
public:
  // The list takes the new item in, and the caller gets it back as a plain TObject to fill.
  TObject* _Add() override { return fItems.AddSelf(New<TTestConditionItem>()); }
  TObject* _Items(int32_t index) override { return fItems.GetObject(index); }
  int32_t Count() override { return fItems.GetCount(); }
  void Clear() override { fItems.Clear(); }
  bool _IsSimpleList() override { return true; }
  TTestConditionItem* Item(int32_t index) { return fItems.GetObject(index); }

private:
  TInterfacedObjectList<TTestConditionItem> fItems;
};

// True when the lookups of this process get the test condition.
bool UseTestCondition() {
  // The entry is static because the registry is handed the object itself, not a text, and lookups
  // may create conditions from it long after this call.
  static TClassInfo info("TCondition", nullptr, []() -> TObject* { return New<TTestCondition>(); });
  if (!FindClassInfo("TCondition")) RegisterClassInfo(info);
  // Comparing addresses tells whose registration won: if another TCondition was there before, the
  // result is false and the condition test is skipped.
  return FindClassInfo("TCondition") == &info;
}

}  // namespace

KS_PUBLISH(TTestConditionItem, p) { p.Prop("field", &TTestConditionItem::fField); }

// ---- types and operators --------------------------------------------------------------------------

TEST(ClassField, TypeTextsReadBackWhateverTheirCase) {
  const std::vector<std::pair<DT, std::string>> table = {
      {DT::dtSpec, ""},           {DT::dtBoolean, "Bool"},       {DT::dtInteger, "Int"},
      {DT::dtLargeint, "LargeInt"}, {DT::dtNumeric, "Numeric"},  {DT::dtCurrency, "Currency"},
      {DT::dtFloat, "Float"},     {DT::dtDouble, "Double"},      {DT::dtFMTBcd, "FMTBcd"},
      {DT::dtDate, "Date"},       {DT::dtTime, "Time"},          {DT::dtDateTime, "DateTime"},
      {DT::dtFixString, "FixString"}, {DT::dtVarString, "VarString"}, {DT::dtPassword, "Password"},
      {DT::dtHyperLink, "HyperLink"}, {DT::dtMemo, "Memo"},      {DT::dtRichText, "RichText"},
      {DT::dtBlob, "Blob"},       {DT::dtImage, "Image"},        {DT::dtObject, "Object"},
  };
  // A data type added without a row in the table is caught by this count.
  ASSERT_EQ(table.size(), size_t(TDataClassField::DataTypeCount));
  // The cast selects the constructor that takes a collection; null makes a field that belongs to
  // no list.
  TClassField field(static_cast<TCollection*>(nullptr));
  for (const auto& [type, text] : table) {
    SCOPED_TRACE(text);
    field.SetDataType(type);
    EXPECT_EQ(field.GetTypeName(), text);
    // The field is first moved to a different type, so that SetTypeName has to make the change.
    // Since dtObject serves as that other type, its own row uses dtSpec.
    field.SetDataType(DT::dtObject == type ? DT::dtSpec : DT::dtObject);
    std::string upper = text;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    field.SetTypeName(upper);
    EXPECT_EQ(field.GetDataType(), type);
  }
  // The long words "boolean" and "Integer" are accepted in reading, while writing gives "Bool" and
  // "Int".
  field.SetTypeName("boolean");
  EXPECT_EQ(field.GetDataType(), DT::dtBoolean);
  field.SetTypeName("Integer");
  EXPECT_EQ(field.GetDataType(), DT::dtInteger);

  try {
    field.SetTypeName("Decimal");
    FAIL() << "accepted";
  } catch (const EAssertionFailed& e) {
    // Searching backwards from position 0 tests for a prefix: the message goes on after this text
    // and also names the module.
    EXPECT_EQ(e.Message().rfind("Add Field type to TClassField.SetTypeName method!", 0), 0u) << e.Message();
    EXPECT_NE(e.Message().find("Common.ClassFields"), std::string::npos) << e.Message();
  }
  // A refused text leaves the type of the last successful call in place.
  EXPECT_EQ(field.GetDataType(), DT::dtInteger);
}

TEST(ClassField, OperatorsOfferedPerDataType) {
  // Each set of operators is compared as a bit mask, one bit for each operator. So 0xC3, binary
  // 11000011, is a set of four.
  const uint64_t boolean = 0xC3, number = 0xBFF, date = 0xF3FFCBFF, dateTime = 0x6F3FFCBFFull, text = 0x3DFF,
                 other = 0x3FFF;
  // The row is indexed by the numeric value of the data type, so its order must follow the
  // enumeration.
  const uint64_t expected[TDataClassField::DataTypeCount] = {
      other,  boolean, number, number,   number, number, number, number, other, date, number,
      dateTime, text,  text,   other,    other,  other,  other,  other,  other, other,
  };
  for (int t = 0; t < TDataClassField::DataTypeCount; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(GetSupportConditionOperatorsByType(static_cast<DT>(t)).ToBits(), expected[t]);
    TClassField field(static_cast<TCollection*>(nullptr));
    field.SetDataType(static_cast<DT>(t));
    // For these three kinds the data type alone decides. Lookups and calculated fields have rules
    // of their own, covered by the next test.
    for (Kind kind : {Kind::Data, Kind::StaticLookUp, Kind::AutoGenerated}) {
      field.SetKind(kind);
      EXPECT_EQ(field.GetSupportConditionOperators().ToBits(), expected[t]);
    }
  }
  // A mask does not show which operator is meant, so three that must not be offered are checked by
  // name.
  for (TConditionOperators ops : {GetSupportConditionOperatorsByType(DT::dtDateTime),
                                  GetSupportConditionOperatorsByType(DT::dtBlob)}) {
    EXPECT_FALSE(ops.Contains(coOpenBracket));
    EXPECT_FALSE(ops.Contains(coCloseBracket));
    EXPECT_FALSE(ops.Contains(coLoggedUser));
  }
}

TEST(ClassField, OperatorsOfferedOnLookupsAndCalculatedFields) {
  TClassFields list("ORDERS", false);
  TClassField* customer = AddLookup(list, "CUSTOMER", "CUSTOMERS");
  customer->SetDataType(DT::dtVarString);
  // As long as the lookup is by reference, the text type does not count: its mask would be 0x3DFF,
  // but the lookup gives 0x1C3.
  EXPECT_EQ(customer->GetSupportConditionOperators().ToBits(), 0x1C3u);
  // Lookups on the two grantee classes get one operator more, bit 32: 0x1C3 becomes 0x1000001C3.
  // The lower-case name shows that the class is matched in any case.
  for (const char* grantees : {"SYS$GRANTEE", "sys$dsgrantee"}) {
    TClassField* owner = AddLookup(list, "OWNER", grantees);
    EXPECT_EQ(owner->GetSupportConditionOperators().ToBits(), 0x1000001C3ull) << grantees;
  }
  customer->GetLookUp()->SetByReference(false);
  // Once the lookup is no longer by reference, the set of its own data type applies again, here
  // the one for text.
  EXPECT_EQ(customer->GetSupportConditionOperators().ToBits(), 0x3DFFu);

  TClassField* total = list.Add();
  total->SetDataType(DT::dtInteger);
  total->SetKind(Kind::Calculated);
  // A calculated field offers nothing, even though its integer type would allow a whole set.
  EXPECT_TRUE(total->GetSupportConditionOperators().IsEmpty());
}

// ---- sizes and flag texts through the stored form ------------------------------------------------

TEST(ClassField, SizesFollowTheType) {
  TClassFields list("ORDERS", false);
  TClassField* amount = list.Add();
  amount->SetName("AMOUNT");
  // Setting the type by its text does not preset sizes: both stay 0 here, where SetDataType would
  // give 18 and 4.
  amount->SetTypeName("Numeric");
  EXPECT_EQ(amount->GetSize(), 0);
  EXPECT_EQ(amount->GetScale(), 0);
  amount->SetSize(10);
  amount->SetScale(2);
  // The long Add stores the size as given, so even a Boolean field can hold 5 until it has been
  // written and read.
  list.Add("FLAG", "", "", Kind::Data, DT::dtBoolean, Variant(), 5, 0, false, false, -1, {}, "", false, "", false);
  EXPECT_EQ(list.Get(1)->GetSize(), 5);

  auto read = RoundTrip(list);
  EXPECT_EQ(read->ByName("AMOUNT")->GetSize(), 10);
  EXPECT_EQ(read->ByName("AMOUNT")->GetScale(), 2);
  // Read back through SetSize, a size on a type that has none is dropped.
  EXPECT_EQ(read->ByName("FLAG")->GetSize(), 0);

  // Stored text goes through the same rule: a date drops its 10, while a VarString keeps its 40.
  EXPECT_EQ(ReadField("<name>D</name><type>Date</type><size>10</size>")->Get(0)->GetSize(), 0);
  EXPECT_EQ(ReadField("<name>V</name><type>VarString</type><size>40</size>")->Get(0)->GetSize(), 40);

  TClassField preset(static_cast<TCollection*>(nullptr));
  // The default is set before the type on purpose, to show that the change of type empties it
  // along with presetting size and scale.
  preset.SetDefaultValue(Variant(3));
  preset.SetDataType(DT::dtNumeric);
  EXPECT_EQ(preset.GetSize(), 18);
  EXPECT_EQ(preset.GetScale(), 4);
  EXPECT_TRUE(preset.GetDefaultValue().IsEmpty());
  preset.SetDataType(DT::dtInteger);
  // Going on to a type without a size takes the preset 18 back to 0.
  EXPECT_EQ(preset.GetSize(), 0);
}

TEST(ClassField, VisibilityAndAttributeTexts) {
  TClassField field(static_cast<TCollection*>(nullptr));
  EXPECT_EQ(field.GetVisibility(), "[]");
  // Empty text stands for the default, which is faValue alone. A set with no flags at all is
  // written "[]", so the two can be told apart.
  EXPECT_EQ(field.GetAttributes(), "");
  field.SetVisibilityFlags({VF::inResult, VF::inSearch});
  // The texts come in a fixed order, whatever the order in which the flags were given.
  EXPECT_EQ(field.GetVisibility(), "[search,result]");
  // Reading accepts the list without brackets and with blanks after the comma.
  field.SetVisibility("attribute, result");
  EXPECT_EQ(field.GetVisibilityFlags(), (TDataClassField::Visibility{VF::inResult, VF::inAttribute}));
  field.SetAttributesFlags({});
  EXPECT_EQ(field.GetAttributes(), "[]");
  field.SetAttributes("[access,system]");
  EXPECT_EQ(field.GetAttributes(), "[system,access]");
  field.SetAttributes("");
  EXPECT_EQ(field.GetAttributesFlags(), TClassFieldAttributes{faValue});

  TClassFields list("ORDERS", false);
  list.Add()->SetName("PLAIN");
  list.Add()->SetName("NONE");
  // The three fields cover the default, the empty and a set value. Only this one must produce "[]"
  // for its attributes.
  list.Get(1)->SetAttributesFlags({});
  list.Add()->SetName("SYS");
  list.Get(2)->SetAttributesFlags({faSystem});
  list.Get(2)->SetVisibilityFlags({VF::inSearch});
  const std::string text = list.ToString(kWrite);
  // "[]" is not an empty text, so it survives the option that leaves out empty values. Without it
  // the field would come back with faValue.
  EXPECT_NE(text.find("<attributes>[]</attributes>"), std::string::npos) << text;
  EXPECT_NE(text.find("<visibility>[]</visibility>"), std::string::npos) << text;
  auto read = RoundTrip(list);
  EXPECT_EQ(read->Get(0)->GetAttributesFlags(), TClassFieldAttributes{faValue});
  EXPECT_TRUE(read->Get(1)->GetAttributesFlags().IsEmpty());
  EXPECT_TRUE(read->Get(1)->GetVisibilityFlags().IsEmpty());
  EXPECT_EQ(read->Get(2)->GetAttributesFlags(), TClassFieldAttributes{faSystem});
  EXPECT_EQ(read->Get(2)->GetVisibilityFlags(), TDataClassField::Visibility{VF::inSearch});
}

TEST(ClassField, DefaultAttributesOnlyAddFlags) {
  struct TCase {
    const char* Name;
    TClassFieldAttributes Before;
    TClassFieldAttributes After;
  };
  // Names match in any case, and flags already there are kept. NAME gets faValue only while it has
  // no flag, so with faSystem it stays as it is.
  const TCase cases[] = {
      {"cdat", {faValue}, {faSystem, faValue}},    {"MDAT", {}, {faSystem}},
      {"ID", {}, {faSystem, faValue}},             {"rhash", {}, {faSystem, faValue}},
      {"ACSSTAT", {}, {faSystem, faAccess}},       {"acsusr", {faValue}, {faSystem, faValue, faAccess}},
      {"NAME", {}, {faValue}},                     {"NAME", {faSystem}, {faSystem}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TClassField field(static_cast<TCollection*>(nullptr));
    field.SetName(c.Name);
    field.SetAttributesFlags(c.Before);
    field.CalcDefaultFieldAttributes();
    EXPECT_EQ(field.GetAttributesFlags(), c.After);
  }

  TClassFields list("ORDERS", false);
  TClassField* owner = AddLookup(list, "OWNER", "SYS$GRANTEE");
  TClassField* shown = owner->GetLookUp()->GetFields()->Add();
  shown->SetName("MUSR");
  // The call on the list also reaches the fields shown by a lookup, so MUSR inside OWNER becomes a
  // system field.
  list.CalcDefaultFieldAttributes();
  EXPECT_TRUE(shown->IsSystem());
}

// ---- checks ------------------------------------------------------------------------------------------

TEST(ClassField, VerifyNamesTheFirstRuleBroken) {
  using Setup = std::function<void(TClassFields&)>;
  // Makes a setup step for one field. The parameters are captured by value because the step runs
  // after this call has returned.
  auto typed = [](const char* name, DT type, int32_t size, int32_t scale) -> Setup {
    return [=](TClassFields& list) {
      TClassField* f = list.Add();
      f->SetName(name);
      f->SetDataType(type);
      // Size and scale are set after the type, or its presets would overwrite the values that the
      // case wants to test.
      f->SetSize(size);
      f->SetScale(scale);
    };
  };
  // Neighbouring rows mostly repair what the row before broke, which shows the order of the rules:
  // for ID the type comes first, then the size, then the mandatory flag. Lower-case "id" is not
  // bound by them.
  const std::vector<std::pair<Setup, std::string>> cases = {
      {[](TClassFields& list) { list.Add(); }, "Field must have name!"},
      {typed("N", DT::dtNumeric, 0, 2), "Float fields must have size specified grater than zero!"},
      {typed("N", DT::dtNumeric, 10, 0), "Float fields must have scale specified grater than zero!"},
      {typed("N", DT::dtNumeric, 4, 4), "Float fields must have size grater then scale!"},
      {typed("N", DT::dtNumeric, 10, 2), ""},
      {typed("S", DT::dtVarString, 0, 0), "Character fields must have size specified between 1 and 256!"},
      {typed("S", DT::dtFixString, 4000, 0), ""},
      {typed("ID", DT::dtVarString, 32, 0), "Data type for document unique identifier can not be changed!"},
      {typed("ID", DT::dtFixString, 16, 0), "Data size for document unique identifier can not be changed!"},
      {typed("ID", DT::dtFixString, 32, 0), "Document unique identifier must be a mandatory field!"},
      {typed("id", DT::dtVarString, 8, 0), ""},
      {[](TClassFields& list) { AddLookup(list, "L", ""); },
       "Field [L] is a lookup, please specify the source data class."},
      {[](TClassFields& list) { AddLookup(list, "L", "CUSTOMERS")->GetLookUp()->SetKeyField(""); },
       "Field [L] is a lookup, please specify the lookup key field."},
      {[](TClassFields& list) { AddLookup(list, "L", "CUSTOMERS"); },
       "Field [L] is a lookup, please specify at leas one display field from lookup data class."},
      // A system lookup may show nothing.
      {[](TClassFields& list) { AddLookup(list, "OUSR", "SYS$GRANTEE"); }, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Each case starts with a new list, so a field from an earlier case cannot be the one that
    // fails.
    TClassFields list("ORDERS", false);
    cases[i].first(list);
    EXPECT_EQ(ErrorOf([&] { list.Verify(); }), cases[i].second);
  }

  // The first field that fails stops the check; the flags it added stay.
  TClassFields list("ORDERS", false);
  list.Add()->SetName("CDAT");
  // All flags are removed first, so the system flag seen at the end can only come from the check
  // itself.
  list.Get(0)->SetAttributesFlags({});
  list.Add();
  EXPECT_EQ(ErrorOf([&] { list.Verify(); }), "Field must have name!");
  EXPECT_TRUE(list.Get(0)->IsSystem());
}

// ---- kinds and lookups -------------------------------------------------------------------------------

TEST(ClassField, KindChangesResetWhatNoLongerApplies) {
  TClassFields list("ORDERS", false);
  TClassField* field = AddLookup(list, "CUSTOMER", "CUSTOMERS");
  field->GetLookUp()->GetFields()->Add()->SetName("NAME");
  // A lookup whose type was left at "list" already counts as a search lookup, and it is by
  // reference from the start.
  EXPECT_TRUE(field->IsSearchLookup());
  EXPECT_TRUE(field->IsLookupByReference());
  field->SetKind(Kind::Data);
  ASSERT_NE(field->GetLookUp(), nullptr);  // the object stays, cleared
  EXPECT_EQ(field->GetLookUp()->GetDataClass(), "");
  EXPECT_EQ(field->GetLookUp()->GetType(), "list");
  EXPECT_EQ(field->GetLookUp()->GetFields()->Count(), 0);
  EXPECT_FALSE(field->IsLookup());
  // This field never had the kind StaticLookUp, so no such object was made for it.
  EXPECT_EQ(field->GetStaticLookUp(), nullptr);

  field->SetMust(true);
  field->SetUnique(true);
  field->SetDefaultValue(Variant(1));
  // A calculated field can be neither mandatory nor unique and has no default, so the change of
  // kind takes all three back.
  field->SetKind(Kind::Calculated);
  EXPECT_FALSE(field->GetMust());
  EXPECT_FALSE(field->GetUnique());
  EXPECT_TRUE(field->GetDefaultValue().IsEmpty());

  // The class name decides whether this is a data link, independently of the master type and of
  // the by-reference flag.
  TClassField* link = AddLookup(list, "DOC", "SYS$DATA");
  link->GetLookUp()->SetType("master");
  link->GetLookUp()->SetByReference(false);
  EXPECT_TRUE(link->IsDataLink());
  EXPECT_TRUE(link->IsMasterLookup());
  EXPECT_TRUE(link->IsLookupNotByReference());
  // Here the name is compared exactly: "sys$data" no longer makes a data link, unlike the grantee
  // classes, which match in any case.
  link->GetLookUp()->SetDataClass("sys$data");
  EXPECT_FALSE(link->IsDataLink());
}

TEST(ClassFieldLookup, ChangingTheClassResetsItsSettingsExceptWhileLoading) {
  TClassFields list("ORDERS", false);
  TClassField* field = AddLookup(list, "CUSTOMER", "CUSTOMERS");
  TClassFieldLookupDefinition& lookup = *field->GetLookUp();
  // Fills everything that depends on the class. It runs twice because the change to PARTNERS
  // empties it all again.
  auto fill = [&] {
    lookup.SetKeyField("ID");
    lookup.SetSortField("NAME");
    lookup.SetSortOrder("desc");
    lookup.GetFields()->Add()->SetName("NAME");
    lookup.GetAdditionalProps()->Add("width", Variant(3), "");
  };
  fill();
  lookup.SetDataClass("CUSTOMERS");  // the same class: nothing happens
  EXPECT_EQ(lookup.GetKeyField(), "ID");
  lookup.SetDataClass("PARTNERS");
  EXPECT_EQ(lookup.GetKeyField(), "");
  EXPECT_EQ(lookup.GetSortField(), "");
  // The sort order falls back to "asc" and not to an empty text.
  EXPECT_EQ(lookup.GetSortOrder(), "asc");
  EXPECT_EQ(lookup.GetFields()->Count(), 0);
  EXPECT_EQ(lookup.GetAdditionalProps()->Count(), 0);
  // The shown fields belong to the looked-up class, so their list has to carry the new class name.
  EXPECT_EQ(lookup.GetFields()->GetDataClass(), "PARTNERS");

  fill();
  // Stored settings would be lost if setting the class during a read cleared them, so the loading
  // flag holds the reset back.
  lookup.SetLoading(true);
  lookup.SetDataClass("CLIENTS");
  lookup.SetLoading(false);
  EXPECT_EQ(lookup.GetKeyField(), "ID");
  EXPECT_EQ(lookup.GetFields()->Count(), 1);
  EXPECT_EQ(lookup.GetDataClass(), "CLIENTS");

  lookup.SetCanAdd(false);
  lookup.Clear();
  EXPECT_EQ(lookup.GetDataClass(), "");
  EXPECT_EQ(lookup.GetType(), "list");
  EXPECT_EQ(lookup.GetFields()->Count(), 0);
  // Clear leaves the permission flags and the owner alone; it takes back the class, the type and
  // the shown fields.
  EXPECT_FALSE(lookup.GetCanAdd());
  EXPECT_EQ(lookup.OwnerField(), field);
  TClassFieldLookupDefinition orphan;
  // A lookup made without a field raises when asked for its owner; it does not return null.
  EXPECT_THROW(orphan.OwnerField(), EInvalidCast);
}

TEST(ClassFieldLookup, StoredFormOfALookupAndItsShownFields) {
  TClassFields list("ORDERS", false);
  TClassField* field = AddLookup(list, "CUSTOMER", "CUSTOMERS");
  field->SetLabel("Customer");
  TClassFieldLookupDefinition& lookup = *field->GetLookUp();
  lookup.SetType("list");
  lookup.SetByReference(false);
  lookup.SetSortField("NAME");
  lookup.SetCanEdit(false);
  lookup.GetAdditionalProps()->Add("width", Variant(3), "Width");
  TClassField* name = lookup.GetFields()->Add();
  name->SetName("NAME");
  // The mandatory flag and the description are set only to see them left out of the stored form.
  // The visibility set below must be kept.
  name->SetMust(true);
  name->SetDescription("shown");
  name->SetVisibilityFlags({VF::inResult});

  const std::string text = list.ToString(kWrite);
  // A shown field leaves out what only the looked-up class decides.
  EXPECT_EQ(text.find("<description>shown</description>"), std::string::npos) << text;
  auto read = RoundTrip(list);
  // Writing what was read gives the same text, so nothing that was stored is dropped or added on
  // the way.
  EXPECT_EQ(read->ToString(kWrite), text);
  TClassFieldLookupDefinition& back = *read->Get(0)->GetLookUp();
  EXPECT_EQ(back.GetDataClass(), "CUSTOMERS");
  EXPECT_EQ(back.GetKeyField(), "ID");
  EXPECT_EQ(back.GetType(), "list");
  EXPECT_FALSE(back.GetByReference());
  EXPECT_FALSE(back.GetCanEdit());
  EXPECT_TRUE(back.GetCanAdd());
  EXPECT_EQ(back.GetAdditionalProps()->Get("width")->GetLabel(), "Width");
  TClassField* shown = back.GetFields()->Get(0);
  // The parent must be the field in the list just read, so the link is rebuilt during the read.
  EXPECT_EQ(shown->GetParentField(), read->Get(0));
  EXPECT_TRUE(shown->IsLookupChild());
  // A field shown by a lookup of the top list is one level down.
  EXPECT_EQ(shown->GetLevel(), 1);
  EXPECT_FALSE(shown->GetMust());
  EXPECT_EQ(shown->GetVisibilityFlags(), TDataClassField::Visibility{VF::inResult});
  // No source was set on the shown field, so it answers with the class of its list, the looked-up
  // one.
  EXPECT_EQ(shown->GetSource(), "CUSTOMERS");
}

TEST(ClassFieldLookup, AssignCopiesEverythingAndDropsTheFlattenedFields) {
  TClassFields list("ORDERS", false);
  TClassField* source = AddLookup(list, "CUSTOMER", "CUSTOMERS");
  source->GetLookUp()->GetFields()->Add()->SetName("NAME");
  source->GetLookUp()->SetCanRefresh(false);
  // The record is held by reference. After Assign both lookups are expected to return the same
  // object, not a copy.
  source->GetLookUp()->SetDefaultValueRecord(TRef<IInterface>(MakeRef<TNamedProperties>().get()));
  TClassField* target = list.Add();
  target->SetKind(Kind::LookUp);
  target->GetLookUp()->SetDataClass("OTHER");
  // Asking here builds the flattened list while the lookup shows nothing. If Assign kept it, the
  // later call would still count 0 fields. The pointer is not used after Assign.
  TClassFields* cached = target->GetLookUp()->NormalizedFields();
  EXPECT_EQ(cached->Count(), 0);

  target->Assign(source);
  TClassFieldLookupDefinition& copy = *target->GetLookUp();
  EXPECT_EQ(copy.GetDataClass(), "CUSTOMERS");
  EXPECT_EQ(copy.GetFields()->Get(0)->GetName(), "NAME");
  EXPECT_FALSE(copy.GetCanRefresh());
  EXPECT_EQ(copy.GetDefaultValueRecord(), source->GetLookUp()->GetDefaultValueRecord());
  EXPECT_EQ(copy.NormalizedFields()->Count(), 1);
  EXPECT_EQ(copy.NormalizedFields()->Get(0)->GetName(), "NAME");

  TClassField plain(static_cast<TCollection*>(nullptr));
  // Assigning a plain field takes the lookup role away again.
  target->Assign(&plain);
  EXPECT_FALSE(target->IsLookup());
  TClassFieldLookupDefinition notAField;
  // A source that is not a class field is refused with EConvertError.
  EXPECT_THROW(target->Assign(&notAField), EConvertError);
}

TEST(ClassFieldLookup, TheConditionIsCreatedClearedCopiedAndStored) {
  if (!UseTestCondition()) GTEST_SKIP() << "the condition module is linked; its own tests cover the condition";
  TClassFields list("ORDERS", false);
  TClassField* field = AddLookup(list, "CUSTOMER", "CUSTOMERS");
  TClassFieldLookupDefinition& lookup = *field->GetLookUp();
  // The lookup creates its condition from the class registered as TCondition, so the cast succeeds
  // only with the test class in place.
  auto* condition = dynamic_cast<TTestCondition*>(lookup.ConditionList());
  ASSERT_NE(condition, nullptr);
  static_cast<TTestConditionItem*>(condition->_Add())->fField = "STATE";

  auto read = RoundTrip(list);
  auto* readCondition = dynamic_cast<TTestCondition*>(read->Get(0)->GetLookUp()->ConditionList());
  ASSERT_NE(readCondition, nullptr);
  ASSERT_EQ(readCondition->Count(), 1);
  EXPECT_EQ(readCondition->Item(0)->fField, "STATE");

  TClassField* copy = list.Add();
  copy->Assign(field);
  auto* copied = dynamic_cast<TTestCondition*>(copy->GetLookUp()->ConditionList());
  ASSERT_NE(copied, nullptr);
  // The copy must own a separate condition with equal content, otherwise clearing one lookup would
  // empty the other.
  EXPECT_NE(copied, condition);
  ASSERT_EQ(copied->Count(), 1);
  EXPECT_EQ(copied->Item(0)->fField, "STATE");

  lookup.SetDataClass("PARTNERS");
  // The change of class empties the existing condition object and does not replace it, so the
  // pointer taken at the start can still be asked.
  EXPECT_EQ(condition->Count(), 0);
}

// ---- static lookups ------------------------------------------------------------------------------------

TEST(ClassFieldStaticLookup, ValuesLabelsAndOwners) {
  TClassFields list("ORDERS", false);
  TClassField* state = list.Add();
  state->SetName("STATE");
  state->SetDataType(DT::dtInteger);
  // There is no static lookup object before the kind is set, so code has to test for null on other
  // fields.
  EXPECT_EQ(state->GetStaticLookUp(), nullptr);
  state->SetKind(Kind::StaticLookUp);
  TClassFieldStaticLookupDefinition& values = *state->GetStaticLookUp();
  EXPECT_TRUE(values.GetFixed());
  auto add = [&](const Variant& value, const std::string& label) {
    TClassFieldStaticLookupItem* item = values.GetValues()->Add();
    item->SetValue(value);
    item->SetLabel(label);
  };
  // A text value is placed first on purpose: the search for 1 has to compare against it and move
  // on.
  add(Variant("x"), "Text");
  add(Variant(1), "Open");
  add(Variant(2), "");
  values.SetFixed(false);

  // The value was stored from an int and is looked for as an int64_t, so the match goes by value
  // and not by the exact integer type.
  EXPECT_EQ(values.ByValue(Variant(int64_t(1)))->GetLabel(), "Open");
  EXPECT_EQ(values.ByValue(Variant(7)), nullptr);
  EXPECT_EQ(values.ValueLabel(Variant(1), "?"), "Open");
  // The fallback is returned in two cases: for 2, which exists with an empty label, and for 9,
  // which is not in the list.
  EXPECT_EQ(values.ValueLabel(Variant(2), "?"), "?");
  EXPECT_EQ(values.ValueLabel(Variant(9), "?"), "?");
  EXPECT_EQ(values.GetValues()->Get(0)->GetParent(), state);
  TKSCollection<TClassFieldStaticLookupItem> loose;
  // Items of a collection that belongs to no field have no parent, and asking for one raises.
  EXPECT_THROW(loose.Add()->GetParent(), EInvalidCast);

  auto read = RoundTrip(list);
  TClassFieldStaticLookupDefinition& back = *read->Get(0)->GetStaticLookUp();
  EXPECT_FALSE(back.GetFixed());
  ASSERT_EQ(back.GetValues()->Count(), 3);
  // The value must come back as something that still equals the number 1, so the lookup by value
  // works after a read.
  EXPECT_EQ(back.ValueLabel(Variant(1), "?"), "Open");
  EXPECT_EQ(VarToStr(back.GetValues()->Get(0)->GetValue()), "x");
}

// ---- field lists --------------------------------------------------------------------------------------

TEST(ClassFields, LookUpsByNameFullNameScriptNameAndCaption) {
  TClassFields list("ORDERS", false);
  // The arguments differ from those of CODE mainly in the source: NAME is given ORDERS, CODE an
  // empty text. Both are marked as caption fields, and the -1 appends.
  TClassField* name = list.Add("NAME", "name", "Name", Kind::Data, DT::dtVarString, Variant(), 40, 0, false, false,
                               -1, {}, "", true, "ORDERS", false);
  list.Add("CODE", "code", "Code", Kind::Data, DT::dtVarString, Variant(), 8, 0, false, false, -1, {}, "", true, "",
           false);
  EXPECT_EQ(list.ByName("name"), name);
  EXPECT_EQ(list.ByJsName("name"), name);
  // Script names are matched by exact case, while names and full names are found in any case.
  EXPECT_EQ(list.ByJsName("Name"), nullptr);
  EXPECT_EQ(list.ByFullName("orders.NAME"), name);
  EXPECT_EQ(list.IndexOfFullName(".CODE"), 1);
  // The full name uses only the source stored in the field, so an empty one leaves a leading dot.
  // GetSource instead falls back to the data class of the list.
  EXPECT_EQ(list.Get(1)->FullName(), ".CODE");
  EXPECT_EQ(list.Get(1)->GetSource(), "ORDERS");
  // Of several caption fields the first in the list wins.
  EXPECT_EQ(list.CaptionFieldName(), "NAME");
  EXPECT_EQ(list.IndexOfName("nothing"), -1);
  list.Delete("name");
  // Deleting a name that is not there does nothing, so the count falls by one only.
  list.Delete("nothing");
  EXPECT_EQ(list.Count(), 1);
  // With NAME gone, CODE moves to position 0 and is now the first caption field.
  EXPECT_EQ(list.IndexOfCaptionField(), 0);
}

TEST(ClassFields, TheLongAddPlacesAtTheIndexGiven) {
  TClassFields list("ORDERS", false);
  auto add = [&](const char* name, int32_t index) {
    return list.Add(name, "", "", Kind::Data, DT::dtInteger, Variant(), 0, 0, false, false, index, {}, "", false,
                    "", false);
  };
  add("A", -1);
  add("B", 0);
  // An index past the end appends. The steps are A, then BA, then BAC as 3 lies beyond two
  // entries, and then D goes in at 2 and gives BADC.
  add("C", 3);
  add("D", 2);
  std::string order;
  for (TClassField* f : list) order += f->GetName();
  EXPECT_EQ(order, "BADC");
}

TEST(ClassFields, AssignCopiesFieldsAndTheDataClass) {
  TClassFields source("ORDERS", false);
  TClassField* field = source.Add();
  field->SetName("NAME");
  field->SetLabel("Name");
  field->SetOverridden(true);
  TClassFields copy;
  copy.Assign(&source);
  EXPECT_EQ(copy.GetDataClass(), "ORDERS");
  ASSERT_EQ(copy.Count(), 1);
  EXPECT_EQ(copy.Get(0)->GetLabel(), "Name");
  EXPECT_TRUE(copy.Get(0)->GetOverridden());
  // The source is not stored in the field; it follows from the data class that Assign brought
  // over.
  EXPECT_EQ(copy.Get(0)->GetSource(), "ORDERS");
}

TEST(ClassFields, AFieldListFileHoldsItsFieldsUnderFields) {
  test::TTempDir dir("fields");
  const std::string path = dir.Path() + "/orders.fields";
  TClassFields list("ORDERS", false);
  list.Add()->SetName("ID");
  list.Add()->SetName("NAME");
  list.SaveToFile(path);
  const std::string text = test::ReadFile(path);
  const size_t fields = text.find("<fields>");
  ASSERT_NE(fields, std::string::npos) << text;
  EXPECT_LT(fields, text.find("<field0>")) << text;
  EXPECT_LT(fields, text.find("<field1>")) << text;
  // Field lists use their own element names, fields and field0, in place of items.
  EXPECT_EQ(text.find("items"), std::string::npos) << text;

  TClassFields read;
  read.LoadFromFile(path);
  ASSERT_EQ(read.Count(), 2);
  EXPECT_EQ(read.Get(1)->GetName(), "NAME");
}

TEST(ClassFields, CountedListsLiveByTheirReferences) {
  TClassFields* none = nullptr;
  // A null pointer is accepted, so callers need no test before releasing.
  TClassFields::ReleaseAndNil(none);
  EXPECT_EQ(none, nullptr);

  auto* plain = new TClassFields("ORDERS", false);
  // An uncounted list reports -1, and adding a reference changes nothing. ReleaseAndNil still ends
  // it, so one call serves both kinds.
  EXPECT_EQ(plain->GetRefCount(), -1);
  EXPECT_EQ(plain->__AddRef(), -1);
  TClassFields::ReleaseAndNil(plain);
  EXPECT_EQ(plain, nullptr);

  auto* counted = new TClassFields("ORDERS", true);
  // A counted list starts at 0: the creator holds no reference until one is added explicitly.
  EXPECT_EQ(counted->GetRefCount(), 0);
  EXPECT_EQ(counted->__AddRef(), 1);
  {
    // The reference held in this block raises the count to 2 and gives it back at the end, leaving
    // the creator's own.
    TRef<TClassFields> held(counted);
    EXPECT_EQ(counted->GetRefCount(), 2);
  }
  EXPECT_EQ(counted->GetRefCount(), 1);
  try {
    // Free on a counted list must raise and leave the object alive, since others may still hold
    // it. It is released properly further down.
    counted->Free();
    FAIL() << "freed";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message().rfind("TClassFields with CountReference = True cannot be destroyed with Free/FreeAndNil. "
                                "Please Call TClassFields.ReleaseAndNil()",
                                0),
              0u);
  }
  // Only the variable passed in is set to null. The pointer counted keeps its old address and must
  // not be used after the release.
  TClassFields* variable = counted;
  TClassFields::ReleaseAndNil(variable);
  EXPECT_EQ(variable, nullptr);

  // A counted list nobody holds goes with its creator's release.
  TClassFields* unheld = new TClassFields("ORDERS", true);
  TClassFields::ReleaseAndNil(unheld);
}

TEST(ClassField, EmptyKeepsWhatDescribesItsPlace) {
  TClassFields list("ORDERS", false);
  TClassField* field = AddLookup(list, "CUSTOMER", "CUSTOMERS");
  field->SetSource("ORDERS");
  field->SetHint("hint");
  field->SetLevel(2);
  field->SetMust(true);
  field->SetJavaScriptName("customer");
  TClassField* shown = field->GetLookUp()->GetFields()->Add();
  shown->SetName("NAME");
  // Empty resets the identity, the kind and the rules of a field. Source, hint and level stay as
  // they were.
  field->Empty();
  EXPECT_EQ(field->GetName(), "");
  EXPECT_EQ(field->GetKind(), Kind::Data);
  EXPECT_FALSE(field->GetMust());
  // The script path is built from the script name, so clearing the name empties the path as well.
  EXPECT_EQ(field->GetJavaScriptPath(), "");
  EXPECT_EQ(field->GetSource(), "ORDERS");
  EXPECT_EQ(field->GetHint(), "hint");
  EXPECT_EQ(field->GetLevel(), 2);
  // The lookup object itself survives, cleared, just as after a change of kind to Data.
  EXPECT_EQ(field->GetLookUp()->GetDataClass(), "");
  EXPECT_EQ(field->GetLookUp()->GetFields()->Count(), 0);
}
