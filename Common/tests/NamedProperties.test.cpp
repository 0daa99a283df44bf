// Named properties: exact names, Add and Set, Assign, the JSON array without defaults and empty
// values, bad input, and the XML text of one property.
#include <gtest/gtest.h>

#include <string>

#include "Common.NamedProperties.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Files.h"

using namespace kestrova;

namespace {
// Joins the names in list order, so one comparison checks count, order and names together.
std::string Names(INamedProperties& list) {
  std::string names;
  for (int32_t i = 0; i < list.Count(); ++i) names += (i ? "," : "") + list.Get(i)->GetName();
  return names;
}
}  // namespace

TEST(NamedProperties, NamesCompareExactlyAndMayRepeat) {
  TRef<TNamedProperties> list = MakeRef<TNamedProperties>();
  TRef<INamedProperty> first = list->Add("name", Variant(int32_t(1)), "First");
  list->Add("name", Variant(int32_t(2)), "Second");
  EXPECT_EQ(list->Count(), 2);
  // Add does not look for an existing name, and Get by name returns the first match.
  EXPECT_EQ(list->Get("name"), first);
  EXPECT_EQ(first->GetFlags(), 0);
  // An unknown name gives null and does not raise.
  EXPECT_EQ(list->Get("NAME"), nullptr);
  EXPECT_FALSE(list->Exists("Name"));
  EXPECT_TRUE(list->Exists("name"));
}

TEST(NamedProperties, SetTakesOverTheGivenProperty) {
  TRef<TNamedProperty> b = MakeRef<TNamedProperty>();
  b->SetName("b");
  b->SetLabel("Bee");
  b->SetValue(Variant(int32_t(2)));
  b->SetFlags(4);

  TRef<TNamedProperties> list = MakeRef<TNamedProperties>();
  // x and y stand on either side of a, so the check shows that Set keeps the position of the entry
  // it overwrites.
  list->Add("x", Variant(), "");
  list->Add("a", Variant(int32_t(1)), "Ay");
  list->Add("y", Variant(), "");
  // The name is only used to find the entry. Everything is then copied from b, its name included,
  // so afterwards no entry is called a.
  list->Set("a", TRef<INamedProperty>(b.get()));
  EXPECT_EQ(Names(*list), "x,b,y");
  TRef<INamedProperty> entry = list->Get(1);
  EXPECT_EQ(entry->GetLabel(), "Bee");
  EXPECT_EQ(entry->GetFlags(), 4);
  EXPECT_EQ(VarToInt64(entry->GetValue()), 2);
  EXPECT_NE(entry.get(), static_cast<INamedProperty*>(b.get()));  // a copy, not the given object

  // The name z does not survive either: assigning b overwrites it, which leaves two entries named
  // b.
  list->Set("z", TRef<INamedProperty>(b.get()));  // no z: appended, then assigned
  EXPECT_EQ(Names(*list), "x,b,y,b");
  // No entry is called a any more, yet null raises and nothing is appended for it.
  EXPECT_THROW(list->Set("a", nullptr), EArgumentException);
}

TEST(NamedProperties, AssignCopiesAndNilEmpties) {
  TRef<TNamedProperties> source = MakeRef<TNamedProperties>();
  // Add returns the new entry, so flags, which are not among its arguments, can be set in the same
  // statement.
  source->Add("a", Variant(int32_t(1)), "A")->SetFlags(3);
  TRef<TNamedProperties> list = MakeRef<TNamedProperties>();
  // This entry must disappear: Assign replaces the contents and does not add to them.
  list->Add("old", Variant(), "");
  list->Assign(TRef<INamedProperties>(source.get()));
  ASSERT_EQ(Names(*list), "a");
  EXPECT_EQ(list->Get(0)->GetFlags(), 3);
  // The entries are separate objects, so a later change in one list does not reach the other.
  EXPECT_NE(list->Get(0), source->Get(0));
  list->Assign(nullptr);
  EXPECT_EQ(list->Count(), 0);

  TRef<TNamedProperty> p = MakeRef<TNamedProperty>();
  p->Assign(source->Get(0));
  EXPECT_EQ(p->GetLabel(), "A");
  // Null puts a property back to the state of a new one: empty name, flags 0, value unassigned.
  p->Assign(nullptr);
  EXPECT_EQ(p->GetName(), "");
  EXPECT_EQ(p->GetFlags(), 0);
  EXPECT_TRUE(p->GetValue().IsEmpty());
}

TEST(NamedProperties, JSONArrayLeavesOutDefaultsAndEmptyValues) {
  TRef<TNamedProperties> list = MakeRef<TNamedProperties>();
  list->Add("a", Variant(int32_t(1)), "");
  list->Add("color", Variant("red"), "Colour")->SetFlags(2);
  list->Add("nothing", Variant(), "");
  const std::string text = list->ToString();
  // The first entry has an empty label and flags 0, so both are left out. The last one has no
  // value either, and only its name remains.
  EXPECT_EQ(text, "[{\"name\":\"a\",\"value\":1},{\"name\":\"color\",\"label\":\"Colour\",\"value\":\"red\",\"flags\":2},"
                  "{\"name\":\"nothing\"}]");

  TRef<TNamedProperties> back = MakeRef<TNamedProperties>();
  // Reading replaces the contents, so this entry must be gone afterwards.
  back->Add("stale", Variant(), "");
  back->FromString(text);
  EXPECT_EQ(Names(*back), "a,color,nothing");
  EXPECT_EQ(back->Get("color")->GetLabel(), "Colour");
  EXPECT_EQ(back->Get("color")->GetFlags(), 2);
  // A member left out on writing comes back as its default.
  EXPECT_EQ(back->Get("a")->GetFlags(), 0);
  // Ignoring empty values drops an empty list's array too; that text reads back as no properties.
  EXPECT_EQ(MakeRef<TNamedProperties>()->ToString(), "{}");
  back->FromString("{}");
  EXPECT_EQ(back->Count(), 0);
}

TEST(NamedProperties, BadInputRaisesAndKeepsTheList) {
  // The first text is complete JSON and fails only because its flags are not a number; the other
  // two break off. In each case the list has to be as it was before the call, so a failed read
  // must not clear it or leave it half filled.
  for (const char* text : {"[{\"name\":\"a\",\"flags\":\"many\"}]", "[{\"name\":", "[1,"}) {
    TRef<TNamedProperties> list = MakeRef<TNamedProperties>();
    list->Add("keep", Variant(int32_t(1)), "K");
    EXPECT_THROW(list->FromString(text), EMalformedInput) << text;
    EXPECT_EQ(Names(*list), "keep") << text;
    EXPECT_EQ(list->Get(0)->GetLabel(), "K") << text;
  }
}

TEST(NamedProperties, XMLTextOfOneProperty) {
  TRef<TNamedProperty> p = MakeRef<TNamedProperty>();
  p->SetName("color");
  p->SetLabel("Colour");
  p->SetValue(Variant(int32_t(3)));
  // The comparison fixes the CRLF line ends, the indent of two spaces and the missing break after
  // the last line. Flags are 0 and do not appear.
  EXPECT_EQ(ObjectToString(p.get(), 22),
            "<object version=\"4.0\" className=\"TNamedProperty\">\r\n"
            "  <name>color</name>\r\n"
            "  <label>Colour</label>\r\n"
            "  <value type=\"int\">3</value>\r\n"
            "</object>");
}
