// Sort, group and summary lists and the quick filter: the JSON texts, Add on an existing field
// (letter case per list), the summary defaults, Assign with its collapsing and what it copies,
// Append, the modified flag and its handler, and bad text that raises while the list keeps its
// items.
#include <gtest/gtest.h>

#include <string>

#include "Common.Filtering.h"
#include "Common.Grouping.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Sorting.h"
#include "Common.Summary.h"
#include "Common.Utils.Files.h"

using namespace kestrova;

// ---- sorting ------------------------------------------------------------------------------------

TEST(Sorting, TextFormAndReadingBack) {
  TRef<TSorting> sorting = MakeRef<TSorting>();
  // An empty list is written as the object "{}", not as "[]"; the end of this test reads the same
  // text back as an empty list.
  EXPECT_EQ(sorting->ToString(), "{}");
  sorting->Add("NAME", "desc");
  EXPECT_EQ(sorting->ToString(), "[{\"field\":\"NAME\",\"sort\":\"desc\"}]");
  // In the three-argument form the data class comes first. The key "dataClass" is written just for
  // entries that have one, so the first entry's text stays as it was.
  sorting->Add("DOC", "DT", "asc");

  TRef<TSorting> read = MakeRef<TSorting>();
  read->FromString(sorting->ToString());
  EXPECT_EQ(read->ToString(), "[{\"field\":\"NAME\",\"sort\":\"desc\"},{\"dataClass\":\"DOC\",\"field\":\"DT\",\"sort\":\"asc\"}]");
  // Reading counts as a change, so a caller who wants a freshly loaded list to look unmodified has
  // to reset the flag.
  EXPECT_TRUE(read->IsModified());
  EXPECT_EQ(read->Get(1)->GetDataClass(), "DOC");
  // The read items are the list's own.
  read->IsModified(false);
  read->Get(0)->SetSort("asc");
  EXPECT_TRUE(read->IsModified());

  read->IsModified(false);
  // One text breaks off inside an object, the other is complete JSON but neither a list nor an
  // object. The flag was reset just before, so a failed read must leave both the items and the
  // flag as they were.
  for (const char* bad : {"[{\"field\":", "42"}) {
    EXPECT_THROW(read->FromString(bad), EMalformedInput) << bad;
    EXPECT_EQ(read->Count(), 2);
    EXPECT_FALSE(read->IsModified());
  }
  read->FromString("{}");
  EXPECT_EQ(read->Count(), 0);
}

TEST(Sorting, AddFindsTheFieldIgnoringCaseAndSetsExactly) {
  TRef<TSorting> sorting = MakeRef<TSorting>();
  sorting->Add("DOC", "name", "asc");
  // The match ignores letter case, so this rewrites the entry "name"/"asc" as "NAME"/"desc"
  // instead of adding a second one. The spelling given last is the one stored, and the returned
  // item is that entry.
  TRef<ISortingItem> item = sorting->Add("NAME", "desc");
  ASSERT_EQ(sorting->Count(), 1);
  EXPECT_EQ(item->GetField(), "NAME");
  EXPECT_EQ(item->GetSort(), "desc");
  EXPECT_EQ(item->GetDataClass(), "");  // the shorter form stores an empty data class
  EXPECT_TRUE(sorting->Exists("Name"));
  // An unknown field gives an empty reference, not an exception, so callers test the result before
  // using it.
  EXPECT_FALSE(sorting->Get("other"));
}

TEST(Sorting, AssignCollapsesFieldsAndKeepsTheFlag) {
  TRef<TSorting> source = MakeRef<TSorting>();
  source->Add("A", "asc");
  source->Add("B", "asc");
  // Append keeps a second entry for the same field.
  TRef<TSortingItem> again = MakeRef<TSortingItem>();
  again->SetField("A");
  again->SetSort("desc");
  source->Append(again.get());
  ASSERT_EQ(source->Count(), 3);

  TRef<TSorting> target = MakeRef<TSorting>();
  // The source holds A asc, B asc, A desc. The second A finds the entry the first one made and
  // overwrites its sort, so the target ends as A desc, B asc: position from the first occurrence,
  // sort from the last.
  target->Assign(TRef<ISorting>(source.get()));
  ASSERT_EQ(target->Count(), 2);
  EXPECT_EQ(target->Get(0)->GetField(), "A");
  EXPECT_EQ(target->Get(0)->GetSort(), "desc");
  EXPECT_EQ(target->Get(1)->GetField(), "B");

  // The flag is not copied: only the changes Add made count.
  target->IsModified(false);
  // With the flag cleared on both lists, a true flag after Assign can come just from writing the
  // entries, not from the source.
  source->IsModified(false);
  target->Assign(TRef<ISorting>(source.get()));
  EXPECT_TRUE(target->IsModified());
  // A null source is accepted and empties the list.
  target->Assign(nullptr);
  EXPECT_EQ(target->Count(), 0);
}

TEST(Sorting, AppendedItemWithoutParentAndClear) {
  TRef<TSorting> sorting = MakeRef<TSorting>();
  int calls = 0;
  sorting->SetOnChange([&](TObject*) { ++calls; });
  TRef<TSortingItem> loose = MakeRef<TSortingItem>();
  // Append neither marks the list nor becomes the item's parent, so the later SetField on the
  // loose item reaches neither the flag nor the handler.
  sorting->Append(loose.get());
  EXPECT_EQ(sorting->Count(), 1);
  loose->SetField("X");
  EXPECT_FALSE(sorting->IsModified());
  sorting->Add("Y", "asc");
  EXPECT_TRUE(sorting->IsModified());
  // The count also covers the appended item and its SetField, which added no calls, and the empty
  // data class, which adds no third one.
  EXPECT_EQ(calls, 2);  // field and sort of the new entry
  sorting->Clear();
  EXPECT_TRUE(sorting->IsModified());
  sorting->IsModified(false);
  // Clearing a list that is already empty is no change, so the flag stays false.
  sorting->Clear();
  EXPECT_FALSE(sorting->IsModified());
}

TEST(Sorting, ItemAssignCopiesWithoutMarking) {
  TRef<TSorting> sorting = MakeRef<TSorting>();
  TRef<ISortingItem> item = sorting->Add("C", "F", "asc");
  sorting->IsModified(false);
  TRef<TSortingItem> other = MakeRef<TSortingItem>();
  other->SetDataClass("D");
  other->SetField("G");
  other->SetSort("desc");
  // Item Assign copies all three texts, data class included, but does not report to the list. Code
  // that must flag the list after it has to do so itself, whereas the setters report on their own.
  item->Assign(TRef<ISortingItem>(other.get()));
  EXPECT_EQ(item->GetDataClass() + item->GetField() + item->GetSort(), "DGdesc");
  EXPECT_FALSE(sorting->IsModified());
  item->Assign(nullptr);
  EXPECT_EQ(item->GetDataClass() + item->GetField() + item->GetSort(), "");
}

TEST(Sorting, ItemsOutliveTheirList) {
  // Declared outside the block so that this reference keeps the item alive after the list is gone.
  // The item must have lost its link to the list by then, or the setter below would call into a
  // destroyed object.
  TRef<ISortingItem> item;
  {
    TRef<TSorting> sorting = MakeRef<TSorting>();
    item = sorting->Add("F", "asc");
  }
  item->SetSort("desc");  // reports to nobody
  EXPECT_EQ(item->GetSort(), "desc");
}

// ---- grouping -----------------------------------------------------------------------------------

TEST(Grouping, AddMarksAlwaysAndComparesExactly) {
  TRef<TGrouping> grouping = MakeRef<TGrouping>();
  grouping->Add("name");
  // Unlike sorting, grouping compares letter case, so this is a second entry.
  grouping->Add("NAME");
  EXPECT_EQ(grouping->Count(), 2);
  grouping->IsModified(false);
  grouping->Add("NAME");  // nothing changes, but Add marks
  EXPECT_EQ(grouping->Count(), 2);
  EXPECT_TRUE(grouping->IsModified());
  EXPECT_TRUE(grouping->Exists("name"));
  EXPECT_FALSE(grouping->Exists("Name"));
}

TEST(Grouping, StreamFormAndAssign) {
  TRef<TGrouping> grouping = MakeRef<TGrouping>();
  // The dot is part of the field name: it is not split into a data class and a field, which is why
  // the data class is set separately.
  grouping->Add("p.AGE");
  grouping->Get(0)->SetDataClass("PERSON");
  TStringStream stream;
  grouping->SaveToStream(&stream);
  EXPECT_EQ(stream.DataString(), "[{\"dataClass\":\"PERSON\",\"field\":\"p.AGE\"}]");

  TRef<TGrouping> read = MakeRef<TGrouping>();
  // Saving and loading share one stream, so it goes back to the start before the text is read.
  stream.SetPosition(0);
  read->LoadFromStream(&stream);
  ASSERT_EQ(read->Count(), 1);
  EXPECT_EQ(read->Get(0)->GetFieldName(), "p.AGE");
  EXPECT_EQ(read->Get(0)->GetDataClass(), "PERSON");
  EXPECT_TRUE(read->IsModified());

  // Assign copies field names only, and the source's flag.
  TRef<TGrouping> copy = MakeRef<TGrouping>();
  // The copy ends unmodified although Add marks a list even when nothing changes, so the source's
  // flag has to be the last word in Assign. Sorting differs here: its Assign leaves the target
  // marked.
  grouping->IsModified(false);
  copy->Assign(TRef<IGrouping>(grouping.get()));
  EXPECT_EQ(copy->Get(0)->GetFieldName(), "p.AGE");
  EXPECT_EQ(copy->Get(0)->GetDataClass(), "");
  EXPECT_FALSE(copy->IsModified());
  EXPECT_THROW(read->LoadFromStream(nullptr), EArgumentException);

  TRef<IGroupingItem> item = copy->Get(0);
  item->Assign(TRef<IGroupingItem>(read->Get(0)));
  // A null source blanks the item instead of raising.
  item->Assign(nullptr);
  EXPECT_EQ(item->GetFieldName(), "");
}

// ---- summary ------------------------------------------------------------------------------------

TEST(Summary, DefaultsAndEmptyTextsKeepValues) {
  TRef<TSummary> summary = MakeRef<TSummary>();
  // The arguments are field, kind, position and format. An empty kind becomes "sum" and an empty
  // position "footer", while an empty format leaves its key out of the text.
  summary->Add("FSIZE", "", "", "");
  EXPECT_EQ(summary->ToString(), "[{\"field\":\"FSIZE\",\"kind\":\"sum\",\"position\":\"footer\"}]");
  summary->Add("FSIZE", "avg", "header", "0.00");
  // On an existing entry an empty kind or position means "keep", so "avg" and "header" survive and
  // are not reset to the defaults.
  summary->Add("FSIZE", "", "", "");
  ASSERT_EQ(summary->Count(), 1);
  TRef<ISummaryItem> item = summary->Get(0);
  EXPECT_EQ(item->GetKind(), "avg");
  EXPECT_EQ(item->GetPosition(), "header");
  EXPECT_EQ(item->GetFormat(), "");  // the format takes an empty text
  // Letter case counts here as in grouping, so "fsize" is a new entry.
  summary->Add("fsize", "", "", "");
  EXPECT_EQ(summary->Count(), 2);

  // Missing keys read back as the defaults.
  TRef<TSummary> read = MakeRef<TSummary>();
  read->FromString("[{\"field\":\"N\"}]");
  EXPECT_EQ(read->Get(0)->GetKind(), "sum");
  EXPECT_EQ(read->Get(0)->GetPosition(), "footer");
}

TEST(Summary, AssignNeverCarriesTheDataClass) {
  TRef<TSummary> source = MakeRef<TSummary>();
  source->Add("DOC", "FSIZE", "max", "", "#");
  TRef<TSummary> copy = MakeRef<TSummary>();
  copy->Assign(TRef<ISummary>(source.get()));
  TRef<ISummaryItem> item = copy->Get(0);
  EXPECT_EQ(item->GetDataClass(), "");
  // The source was added with an empty position, which had already become "footer" there, so the
  // joined text is "max" + "footer" + "#".
  EXPECT_EQ(item->GetKind() + item->GetPosition() + item->GetFormat(), "maxfooter#");

  item->SetDataClass("KEEP");
  // The source item's data class is "DOC", yet the target keeps its own; whoever needs it copied
  // must set it separately.
  item->Assign(TRef<ISummaryItem>(source->Get(0)));
  EXPECT_EQ(item->GetDataClass(), "KEEP");
  item->Assign(nullptr);
  EXPECT_EQ(item->GetDataClass(), "KEEP");
  // After a null Assign the position falls back to "footer", but the kind is left empty and not
  // set to "sum".
  EXPECT_EQ(item->GetField() + "|" + item->GetKind() + "|" + item->GetPosition(), "||footer");
}

// ---- filtering ----------------------------------------------------------------------------------

TEST(Filtering, WritesTheOperatorAlwaysAndReadsBack) {
  TRef<TFiltering> filter = MakeRef<TFiltering>();
  filter->SetField("NAME");
  // A new filter's operator is "equal" and is written although nobody set it, while the unset
  // value has no key.
  EXPECT_EQ(ObjectToString(filter.get(), kSimpleListWriteOptions), "{\"field\":\"NAME\",\"operator\":\"equal\"}");
  filter->SetOperator(coStartsWith);
  filter->SetValue(Variant("Ab"));
  const std::string text = ObjectToString(filter.get(), kSimpleListWriteOptions);
  // Operators are stored as words with spaces, not as numbers or enumerator names, and reading has
  // to map the same words back.
  EXPECT_EQ(text, "{\"field\":\"NAME\",\"operator\":\"starts with\",\"value\":\"Ab\"}");
  TRef<TFiltering> read = MakeRef<TFiltering>();
  StringToObject(text, read.get(), kSimpleListReadOptions);
  EXPECT_EQ(read->GetOperator(), coStartsWith);
  EXPECT_EQ(VarToStr(read->GetValue()), "Ab");
}
