// Client.Search.QueryItems.Script.test.cpp - query items from script values in the session's real
// script context: script objects naming a field by text or by a data class's field object (with an
// alias, through a lookup), the defaults of sorting and summary items, the grouping's one property,
// native items answered as themselves, and the values that describe no item.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Client.Search.QueryItems.h"
#include "Client.Session.ScriptHost.h"
#include "Common.Grouping.h"
#include "Common.Sorting.h"
#include "Common.Summary.h"
#include "ScriptContextTestSupport.h"
#include "v8.Values.h"

namespace kestrova::test {
namespace {

// Runs the item helpers against real script objects, with three fake classes exported to the
// script. Note has a plain field and a lookup to User, enough to name a field directly, by alias
// and through a lookup.
class QueryItemsScriptTest : public ScriptContextTest {
protected:
  void SetUp() override {
    ScriptContextTest::SetUp();
    Class("SYS$APP", "App");
    TRef<TFakeDataClass> user = Class("SYS$USER", "User");
    TRef<TFakeDataClass> note = Class("SYS$NOTE", "Note");
    // The trailing numbers are field positions counted from 0: ID is 0 and NAME is 1, both added
    // by Class(). The script code below passes 3 for OWNER, so adding a field earlier would break
    // it.
    note->AddField("TITLE")->SetJavaScriptName("title");                                 // 2
    note->AddLookup("OWNER", TRef<IDataClass>(user.get()))->SetJavaScriptName("owner");  // 3
    fSession->SetPreludeStepTimeout(5000);
    // The order counts: the classes are registered above, then the engine is created, the classes
    // are exported, and the context comes last.
    fSession->JSEngineCreate();
    fSession->JSExportClasses();
    fSession->JSContextCreate(false);
  }
  TRef<TFakeDataClass> Class(const std::string& name, const std::string& js) {
    TRef<TFakeDataClass> c = MakeRef<TFakeDataClass>(name, js);
    c->JSName = js;
    // The size is read before this class is added, so every call gets a different number. Starting
    // at 10 keeps the suffix at two digits, and the IDs at one length, for up to 89 listed
    // classes.
    c->ID = "C00000000000000000000000000000" + std::to_string(10 + fClasses->List.size());
    c->AddField("ID", TDataClassField::DataType::dtFixString);
    c->AddField("NAME")->SetCaptionField(true);
    fClasses->List.push_back(TRef<IDataClass>(c.get()));
    return c;
  }
  // Object literals are passed in parentheses, because a script that starts with a brace would be
  // parsed as a block.
  Variant Value(const std::string& code) { return JSEval<Variant>(*fSession, "items.js", code); }
};

TEST_F(QueryItemsScriptTest, SortingItemsFromScriptValues) {
  // The alias of a field object is set where the query builder will set it.
  TClassFieldJS* title = TTypeHelper::VariantAsObject<TClassFieldJS>(Value("Note.dataClass.title"));
  ASSERT_NE(title, nullptr);
  // Set on the native object behind the script's field, so the later case that names
  // Note.dataClass.title finds T1 in place of TITLE.
  title->_alias = "T1";
  // Builds User's NAME as reached through Note's OWNER lookup. The item is expected to belong to
  // Note, with the field OWNER_NAME. The closing 0 makes the script return a plain number instead
  // of the field object.
  Value(
      "globalThis.owned = new __Field(User.dataClass, 1, 'S_NAME', 'NAME', 'name', "
      "new __Field(Note.dataClass, 3, 'S_OWNER', 'OWNER', 'owner')); 0");
  struct TCase {
    const char* Code;
    bool Is;
    const char* DataClass;
    const char* Field;
    const char* Sort;
  };
  // A missing sorting or one that is no string, such as 7, gives "asc", while an empty string is
  // kept. The refused values have an empty, absent or unusable field, or are no objects.
  const TCase cases[] = {
      {"({field: 'NAME'})", true, "", "NAME", "asc"},
      {"({field: 'NAME', sorting: 'desc'})", true, "", "NAME", "desc"},
      {"({field: 'NAME', sorting: ''})", true, "", "NAME", ""},
      {"({field: 'NAME', sorting: 7})", true, "", "NAME", "asc"},
      {"({field: Note.dataClass.title, sorting: 'desc'})", true, "SYS$NOTE", "T1", "desc"},
      {"({field: globalThis.owned})", true, "SYS$NOTE", "OWNER_NAME", "asc"},
      {"({field: ''})", false, "", "", ""},
      {"({field: null})", false, "", "", ""},
      {"({sorting: 'asc'})", false, "", "", ""},
      {"({field: 12})", false, "", "", ""},
      {"({field: {name: 'NAME'}})", false, "", "", ""},
      {"'NAME'", false, "", "", ""},
      {"42", false, "", "", ""},
  };
  for (const TCase& c : cases) {
    // Starts with a real item, so the refused cases prove that the helper resets the reference to
    // null instead of leaving the old item in it.
    TRef<TSortingItem> item = MakeRef<TSortingItem>(nullptr);
    EXPECT_EQ(TSortingItemHelper::IsSortingItem(Value(c.Code), item), c.Is) << c.Code;
    if (!c.Is) {
      EXPECT_EQ(item, nullptr) << c.Code;
      continue;
    }
    ASSERT_NE(item, nullptr) << c.Code;
    EXPECT_EQ(item->GetDataClass(), c.DataClass) << c.Code;
    EXPECT_EQ(item->GetField(), c.Field) << c.Code;
    EXPECT_EQ(item->GetSort(), c.Sort) << c.Code;
  }
  // Refusing a value must be silent as well: none of the cases may leave a script error behind.
  EXPECT_EQ(ScriptErrors(), std::vector<std::string>{});
}

TEST_F(QueryItemsScriptTest, GroupingAndSummaryItemsFromScriptValues) {
  TRef<TGroupingItem> grouping;
  // The sorting getter leaves a mark when it is read. The mark is still undefined afterwards, so a
  // grouping item takes the field and does not touch the sorting.
  ASSERT_TRUE(TGroupingItemHelper::IsGroupingItem(
      Value("({field: 'CODE', get sorting() { globalThis.read = true; return 'desc' }})"), grouping));
  EXPECT_EQ(grouping->GetFieldName(), "CODE");
  EXPECT_EQ(grouping->GetDataClass(), "");
  EXPECT_EQ(VarToStr(Value("String(globalThis.read)")), "undefined");
  EXPECT_FALSE(TGroupingItemHelper::IsGroupingItem(Value("({field: undefined})"), grouping));
  EXPECT_EQ(grouping, nullptr);

  struct TCase {
    const char* Code;
    const char* Kind;
    const char* Position;
    const char* Format;
  };
  // Unlike sorting, an empty kind falls back to its default, "sum". A position that is no string,
  // here 3, becomes "footer".
  const TCase cases[] = {
      {"({field: 'QTY'})", "sum", "footer", ""},
      {"({field: 'QTY', kind: 'avg'})", "avg", "footer", ""},
      {"({field: 'QTY', kind: '', position: 'header', format: '0.00'})", "sum", "header", "0.00"},
      {"({field: Note.dataClass.title, kind: 'max', position: 3})", "max", "footer", ""},
  };
  for (const TCase& c : cases) {
    TRef<TSummaryItem> summary;
    ASSERT_TRUE(TSummaryItemHelper::IsSummaryItem(Value(c.Code), summary)) << c.Code;
    EXPECT_EQ(summary->GetKind(), c.Kind) << c.Code;
    EXPECT_EQ(summary->GetPosition(), c.Position) << c.Code;
    EXPECT_EQ(summary->GetFormat(), c.Format) << c.Code;
  }
  TRef<TSummaryItem> summary;
  ASSERT_TRUE(TSummaryItemHelper::IsSummaryItem(Value("({field: Note.dataClass.title})"), summary));
  EXPECT_EQ(summary->GetDataClass(), "SYS$NOTE");
  // No alias is set in this test, so the field object gives its own name, TITLE.
  EXPECT_EQ(summary->GetField(), "TITLE");
  EXPECT_FALSE(TSummaryItemHelper::IsSummaryItem(Value("({kind: 'avg'})"), summary));
}

TEST_F(QueryItemsScriptTest, ANativeItemIsAnsweredAsItself) {
  TRef<TSortingItem> sorting = MakeRef<TSortingItem>(nullptr);
  sorting->SetField("NAME");
  TRef<TSortingItem> answered;
  ASSERT_TRUE(TSortingItemHelper::IsSortingItem(TTypeHelper::ObjectToVariant(sorting.get()), answered));
  // The same address is expected: the helper hands back the native item itself, so changes made to
  // it are seen by both holders.
  EXPECT_EQ(answered.get(), sorting.get());
  // No field is set on this item, yet it is accepted. The demand for a field applies to script
  // objects, not to native items.
  TRef<TGroupingItem> grouping = MakeRef<TGroupingItem>(nullptr);
  TRef<TGroupingItem> groupingAnswered;
  ASSERT_TRUE(TGroupingItemHelper::IsGroupingItem(TTypeHelper::ObjectToVariant(grouping.get()), groupingAnswered));
  EXPECT_EQ(groupingAnswered.get(), grouping.get());
  TRef<TSummaryItem> summary = MakeRef<TSummaryItem>(nullptr);
  TRef<TSummaryItem> summaryAnswered;
  ASSERT_TRUE(TSummaryItemHelper::IsSummaryItem(TTypeHelper::ObjectToVariant(summary.get()), summaryAnswered));
  EXPECT_EQ(summaryAnswered.get(), summary.get());
  // An item of another kind is none of these.
  EXPECT_FALSE(TSortingItemHelper::IsSortingItem(TTypeHelper::ObjectToVariant(grouping.get()), answered));
  EXPECT_EQ(answered, nullptr);
}

}  // namespace
}  // namespace kestrova::test
