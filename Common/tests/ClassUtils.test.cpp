// Normalized fields: lookups expanded in place with joined names, labels, script names and paths,
// system lookups kept whole, inherited fields first, the version fields of document classes and
// the access fields of classes that monitor user access (each set only once), and the counted
// list a data class holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.ClassUtils.h"
#include "Common.Rtl.SysUtils.h"
#include "FakeDataClass.h"
#include "TestErrorOf.h"

using namespace kestrova;

namespace {

using DT = TDataClassField::DataType;
using Kind = TDataClassField::Kind;
using VF = TDataClassField::VisibilityFlag;

// The field comes out of fields.Add(), so it is already in the list when it is returned. Setters
// called on the result afterwards change the listed field itself, and no test releases it
// separately.
TClassField* AddField(TClassFields& fields, const std::string& name, const std::string& label,
                      const std::string& jsName) {
  TClassField* field = fields.Add();
  field->SetName(name);
  field->SetLabel(label);
  field->SetJavaScriptName(jsName);
  field->SetDataType(DT::dtVarString);
  return field;
}

// The looked-up class is just a name here: no test creates CUSTOMERS or COUNTRIES. A lookup
// therefore expands from the fields the test adds to GetLookUp()->GetFields(), not from another
// definition.
TClassField* AddLookup(TClassFields& fields, const std::string& name, const std::string& label,
                       const std::string& jsName, const std::string& dataClass) {
  TClassField* field = AddField(fields, name, label, jsName);
  field->SetKind(Kind::LookUp);
  field->GetLookUp()->SetDataClass(dataClass);
  field->GetLookUp()->SetKeyField("ID");
  return field;
}

// Names are copied in list order and as spelled, so a comparison with this vector checks order,
// count and letter case together.
std::vector<std::string> Names(TClassFields& fields) {
  std::vector<std::string> names;
  for (TClassField* f : fields) names.push_back(f->GetName());
  return names;
}

// The list a class hands out, released when the test ends.
struct TNormalized {
  // The false comes back as GetCountReference() == false, so the caller has to release the list,
  // which is what the destructor is for. If creation throws, the destructor does not run, and
  // there is no list to release.
  explicit TNormalized(const TRef<IDataClass>& dataClass) : List(CreateNormalizedFields(dataClass, false)) {}
  ~TNormalized() { TClassFields::ReleaseAndNil(List); }
  TClassFields* operator->() const { return List; }
  TClassFields& operator*() const { return *List; }
  TClassFields* List;
};

}  // namespace

// Joining uses a different rule per property. For CUSTOMER, COUNTRY, CODE the name is joined with
// "_", the label with "/", the script path with "." and the script name by capitalising the later
// parts: customer + country + code gives customerCountryCode.
TEST(NormalizedFields, LookupsExpandIntoPrefixedChildren) {
  TRef<TFakeDataClass> orders = MakeRef<TFakeDataClass>("ORDERS", "Orders");
  TClassFields& fields = *orders->Definition().GetFields();
  AddField(fields, "NUM", "Number", "num");
  TClassField* customer = AddLookup(fields, "CUSTOMER", "Customer", "customer", "CUSTOMERS");
  TClassFields& shown = *customer->GetLookUp()->GetFields();
  AddField(shown, "NAME", "Name", "name");
  TClassField* country = AddLookup(shown, "COUNTRY", "Country", "country", "COUNTRIES");
  // CUSTOMER keeps the default and is expected to report GetIsReference() true; this call makes
  // COUNTRY report false. Both are expanded all the same.
  country->GetLookUp()->SetByReference(false);
  AddField(*country->GetLookUp()->GetFields(), "CODE", "Code", "code");

  TNormalized normalized(orders);
  EXPECT_EQ(normalized->GetDataClass(), "ORDERS");
  EXPECT_FALSE(normalized->GetCountReference());
  // The order is depth first: a lookup stays in the list and its children follow directly after
  // it. This has to be an ASSERT, because the loop below indexes expected[] by Count(), and a list
  // longer than five would read past the table.
  ASSERT_EQ(Names(*normalized),
            (std::vector<std::string>{"NUM", "CUSTOMER", "CUSTOMER_NAME", "CUSTOMER_COUNTRY", "CUSTOMER_COUNTRY_CODE"}));

  struct TExpected {
    int32_t Level;
    const char* Label;
    const char* JsName;
    const char* JsPath;
    bool IsReference;
  };
  const TExpected expected[] = {
      {0, "Number", "num", "num", false},
      {0, "Customer", "customer", "customer", true},
      {1, "Customer/Name", "customerName", "customer.name", false},
      {1, "Customer/Country", "customerCountry", "customer.country", false},
      {2, "Customer/Country/Code", "customerCountryCode", "customer.country.code", false},
  };
  for (int32_t i = 0; i < normalized->Count(); ++i) {
    TClassField* f = normalized->Get(i);
    SCOPED_TRACE(f->GetName());
    EXPECT_EQ(f->GetLevel(), expected[i].Level);
    EXPECT_EQ(f->GetLabel(), expected[i].Label);
    EXPECT_EQ(f->GetJavaScriptName(), expected[i].JsName);
    EXPECT_EQ(f->GetJavaScriptPath(), expected[i].JsPath);
    EXPECT_EQ(f->GetIsReference(), expected[i].IsReference);
    // Even a field two lookups deep names the class being normalized as its source, not CUSTOMERS
    // or COUNTRIES.
    EXPECT_EQ(f->GetSource(), "ORDERS");
    EXPECT_EQ(f->FullName(), "ORDERS." + f->GetName());
  }
  // A normalized lookup still knows what it looks up.
  EXPECT_EQ(normalized->ByName("CUSTOMER_COUNTRY")->GetLookUp()->GetDataClass(), "COUNTRIES");
  // Expansion does not empty the lookup: its own nested list still has its two direct children,
  // NAME and COUNTRY. CODE is not counted, as it sits one level further down inside COUNTRY.
  EXPECT_EQ(normalized->ByName("CUSTOMER")->GetLookUp()->GetFields()->Count(), 2);
  // The definition itself is left as it was.
  EXPECT_EQ(fields.Count(), 2);
  // Levels are set on the normalized fields, so the definition's field must keep its 0.
  EXPECT_EQ(customer->GetLevel(), 0);
}

TEST(NormalizedFields, SystemLookupsStayWholeAndDeepLookupsKeepJoining) {
  TRef<TFakeDataClass> cls = MakeRef<TFakeDataClass>("TASKS");
  TClassFields& fields = *cls->Definition().GetFields();
  TClassField* owner = AddLookup(fields, "OUSR", "Owner", "owner", "SYS$GRANTEE");
  // OUSR has the system flag and a SYS$ target. Its child NAME is added so that an expansion would
  // show up as OUSR_NAME, which the expected list below does not have.
  owner->SetAttributesFlags({faSystem});
  AddField(*owner->GetLookUp()->GetFields(), "NAME", "Name", "name");

  // Three lookups nested in one another with a plain field at the bottom. The prefix has to grow
  // at each step: A, A_B, A_B_C, A_B_C_D.
  TClassField* a = AddLookup(fields, "A", "A", "a", "CA");
  TClassField* b = AddLookup(*a->GetLookUp()->GetFields(), "B", "B", "b", "CB");
  TClassField* c = AddLookup(*b->GetLookUp()->GetFields(), "C", "C", "c", "CC");
  AddField(*c->GetLookUp()->GetFields(), "D", "D", "d");

  TNormalized normalized(cls);
  EXPECT_EQ(Names(*normalized), (std::vector<std::string>{"OUSR", "A", "A_B", "A_B_C", "A_B_C_D"}));
  // The level is the number of lookups above the field: D lies under A, B and C, hence 3.
  EXPECT_EQ(normalized->ByName("A_B_C_D")->GetLevel(), 3);
  EXPECT_EQ(normalized->ByName("A_B_C_D")->GetJavaScriptPath(), "a.b.c.d");
  EXPECT_EQ(normalized->ByName("A_B_C_D")->GetLabel(), "A/B/C/D");
}

TEST(NormalizedFields, DocumentClassesGainVersionAndAccessFieldsOnce) {
  const int32_t flags = TFakeDataClass::kDocumentClass | TFakeDataClass::kMonitoredUserAccess;
  TRef<TFakeDataClass> docs = MakeRef<TFakeDataClass>("DOCS", "Documents", flags);
  AddField(*docs->Definition().GetFields(), "TITLE", "Title", "title");

  TNormalized normalized(docs);
  // Own fields come first, then the eight version fields, then the three access fields. An ASSERT
  // again, since the loop below reads positions 1 to 8 without checking.
  ASSERT_EQ(Names(*normalized), (std::vector<std::string>{"TITLE", "VER", "VERC", "VERD", "WVER", "WVERC", "WVERD",
                                                          "MAJOR", "MINOR", "ACSUSR", "ACSDAT", "ACSSTAT"}));
  struct TExpected {
    const char* Label;
    const char* JsName;
    DT Type;
    int32_t Size;
    bool Must;
    bool InSearch;
  };
  // The rows follow the list order from VER to MINOR. Must is false just for the two creator ids;
  // InSearch is true for those two and for the major and minor numbers.
  const TExpected versions[] = {
      {"Version Id", "", DT::dtFixString, 32, true, false},
      {"Version Creator Id", "versionCreator", DT::dtFixString, 32, false, true},
      {"Version created", "versionDate", DT::dtDateTime, 0, true, false},
      {"Working Version Id", "", DT::dtFixString, 32, true, false},
      {"Working Version Creator Id", "", DT::dtFixString, 32, false, true},
      {"Working Version Created", "", DT::dtDateTime, 0, true, false},
      {"Version Major", "versionMajor", DT::dtInteger, 0, true, true},
      {"Version Minor", "versionMinor", DT::dtInteger, 0, true, true},
  };
  for (int32_t i = 0; i < 8; ++i) {
    // TITLE occupies position 0, so versions[0] matches Get(1), which is VER, and versions[7]
    // matches Get(8), which is MINOR.
    TClassField* f = normalized->Get(i + 1);
    SCOPED_TRACE(f->GetName());
    EXPECT_EQ(f->GetLabel(), versions[i].Label);
    EXPECT_EQ(f->GetJavaScriptName(), versions[i].JsName);
    EXPECT_EQ(f->GetDataType(), versions[i].Type);
    EXPECT_EQ(f->GetSize(), versions[i].Size);
    EXPECT_EQ(f->GetMust(), versions[i].Must);
    EXPECT_EQ(f->GetVisibilityFlags().Contains(VF::inSearch), versions[i].InSearch);
    EXPECT_EQ(f->GetKind(), Kind::Data);
    EXPECT_EQ(f->GetSource(), "DOCS");
    EXPECT_TRUE(f->GetDefaultValue().IsEmpty());
    EXPECT_FALSE(f->GetUnique());
  }

  const char* access[][2] = {{"ACSUSR", "Access User"}, {"ACSDAT", "Access Time"}, {"ACSSTAT", "Access Status"}};
  for (const auto& [name, label] : access) {
    TClassField* f = normalized->ByName(name);
    SCOPED_TRACE(name);
    EXPECT_EQ(f->GetLabel(), label);
    EXPECT_EQ(f->GetDescription(), label);
    // The access fields name a different source from the version fields: the class name with "$A"
    // appended, so DOCS becomes DOCS$A.
    EXPECT_EQ(f->GetSource(), "DOCS$A");
    EXPECT_FALSE(f->GetMust());
    EXPECT_TRUE(f->GetVisibilityFlags().IsEmpty());
    // Compared as a whole set: faValue and nothing else, until CalcDefaultFieldAttributes() is
    // called further down.
    EXPECT_EQ(f->GetAttributesFlags(), TClassFieldAttributes{faValue});
  }
  EXPECT_EQ(normalized->ByName("ACSUSR")->GetSize(), 32);
  EXPECT_EQ(normalized->ByName("ACSDAT")->GetDataType(), DT::dtDateTime);
  TClassField* status = normalized->ByName("ACSSTAT");
  EXPECT_EQ(status->GetKind(), Kind::Calculated);
  EXPECT_EQ(status->GetDataType(), DT::dtInteger);
  // The default is an integer variant holding 0, not a text "0". The type is checked first because
  // the VarToStr comparison alone could not tell the two apart.
  EXPECT_EQ(status->GetDefaultValue().Type(), varInteger);
  EXPECT_EQ(VarToStr(status->GetDefaultValue()), "0");

  // Attribute flags are the caller's to compute.
  normalized->CalcDefaultFieldAttributes();
  EXPECT_TRUE(status->IsAccess());
  EXPECT_TRUE(normalized->ByName("VER")->IsSystem());
}

TEST(NormalizedFields, InheritedFieldsComeFirstAndKeepTheirClass) {
  TRef<TFakeDataClass> docs =
      MakeRef<TFakeDataClass>("DOCS", "Documents", TFakeDataClass::kDocumentClass | TFakeDataClass::kMonitoredUserAccess);
  AddField(*docs->Definition().GetFields(), "TITLE", "Title", "title");
  TRef<TFakeDataClass> reports = MakeRef<TFakeDataClass>(
      "REPORTS", "Reports", TFakeDataClass::kDocumentClass | TFakeDataClass::kMonitoredUserAccess);
  reports->SetBaseClass(docs);
  AddField(*reports->Definition().GetFields(), "PAGES", "Pages", "pages");

  TNormalized normalized(reports);
  EXPECT_EQ(normalized->GetDataClass(), "REPORTS");
  const std::vector<std::string> names = Names(*normalized);
  // TITLE, eight version fields, three access fields and PAGES make 13. Both classes carry both
  // flags, so adding the sets once per class would give 24.
  ASSERT_EQ(names.size(), 13u);
  EXPECT_EQ(names.front(), "TITLE");
  EXPECT_EQ(names.back(), "PAGES");
  // The list is named after the class that was asked for, while each field checked here keeps the
  // class that brought it in. The version and access fields arrive with DOCS, the first class in
  // the chain with the flags.
  EXPECT_EQ(normalized->ByName("TITLE")->GetSource(), "DOCS");
  EXPECT_EQ(normalized->ByName("VER")->GetSource(), "DOCS");
  EXPECT_EQ(normalized->ByName("ACSUSR")->GetSource(), "DOCS$A");
  EXPECT_EQ(normalized->ByName("PAGES")->GetSource(), "REPORTS");
  // Normalizing the derived class must not rename or take over the base class's own list.
  EXPECT_EQ(docs->GetNormalizedFields()->GetDataClass(), "DOCS");
}

TEST(NormalizedFields, AccessFieldsBelongToTheRootClassesAccessTable) {
  TRef<TFakeDataClass> root = MakeRef<TFakeDataClass>("BASE");
  TRef<TFakeDataClass> middle = MakeRef<TFakeDataClass>("MIDDLE");
  middle->SetBaseClass(root);
  TRef<TFakeDataClass> leaf = MakeRef<TFakeDataClass>("LEAF", "", TFakeDataClass::kMonitoredUserAccess);
  leaf->SetBaseClass(middle);
  // LEAF alone monitors access, yet the source is built from the top of the chain: LEAF, MIDDLE,
  // BASE gives BASE$A. The temporary list lives until the comparison is finished, so the field is
  // still there when its source is read.
  EXPECT_EQ(TNormalized(leaf)->ByName("ACSUSR")->GetSource(), "BASE$A");
  // The flag does not travel upwards: BASE has no access fields of its own, and ByName answers an
  // unknown name with nullptr.
  EXPECT_EQ(TNormalized(root)->ByName("ACSUSR"), nullptr);

  TRef<TFakeDataClass> alone = MakeRef<TFakeDataClass>("ALONE", "", TFakeDataClass::kMonitoredUserAccess);
  // A class without a base is its own root.
  EXPECT_EQ(TNormalized(alone)->ByName("ACSDAT")->GetSource(), "ALONE$A");
}

TEST(NormalizedFields, AClassThatDefinesVersionFieldsGetsNoneAdded) {
  TRef<TFakeDataClass> docs = MakeRef<TFakeDataClass>("DOCS", "", TFakeDataClass::kDocumentClass);
  // The lower-case spelling is deliberate input: the match ignores case. One field out of a set is
  // enough to hold back the whole set, so "ver" also keeps out VERC, MAJOR and the others.
  AddField(*docs->Definition().GetFields(), "ver", "Own version", "ver");
  AddField(*docs->Definition().GetFields(), "acsusr", "Own access", "acs");
  EXPECT_EQ(Names(*TNormalized(docs)), (std::vector<std::string>{"ver", "acsusr"}));
  // With monitoring on, "acsusr" does the same for the three access fields. A fresh TNormalized
  // builds the list anew, so the changed flag takes effect; the result stays at two names instead
  // of 13.
  docs->Flags |= TFakeDataClass::kMonitoredUserAccess;
  EXPECT_EQ(Names(*TNormalized(docs)), (std::vector<std::string>{"ver", "acsusr"}));
}

TEST(NormalizedFields, ANamelessDefinitionIsRefused) {
  TRef<TFakeDataClass> cls = MakeRef<TFakeDataClass>("NONAME");
  // The name is cleared after construction because MakeRef already gave the definition one.
  cls->Definition().SetName("");
  // Braces are needed: as a statement, TNormalized(cls); would declare a variable called cls
  // instead of building a temporary from it.
  EXPECT_THROW(TNormalized{cls}, EAssertionFailed);
  // rfind with position 0 matches at the start or not at all, so this compares the beginning of
  // the message and leaves open what follows it.
  EXPECT_EQ(test::ErrorOf([&] { TNormalized normalized(cls); })
                .rfind("TClassDefinition.NormalizeFields() must be called with specified Data Class Name!", 0),
            0u);
}

TEST(NormalizedFields, TheClassHoldsOneCountedList) {
  TRef<TFakeDataClass> cls = MakeRef<TFakeDataClass>("ORDERS");
  AddField(*cls->Definition().GetFields(), "NUM", "Number", "num");
  // No TNormalized here: the class holds this list's count, and releasing it from the test would
  // take away a count the test does not own.
  TClassFields* held = cls->GetNormalizedFields();
  EXPECT_EQ(cls->GetNormalizedFields(), held);
  EXPECT_TRUE(held->GetCountReference());
  // Still 1 after two calls, so GetNormalizedFields() hands out the pointer without adding a count
  // for the caller.
  EXPECT_EQ(held->GetRefCount(), 1);
  EXPECT_EQ(Names(*held), (std::vector<std::string>{"NUM"}));
}
