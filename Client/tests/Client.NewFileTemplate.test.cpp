// Client.NewFileTemplate.test.cpp - new-file templates and link destinations with the session's
// getters: each list waits for its class, is read once with its sort (templates by "TYP" without
// security checks, link destinations by "NAME"), the look-ups by exact text, a template's icon
// looked up until found and then kept, and a link list for a source class asking for that class's
// name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Client.LinkDestination.h"
#include "Client.NewFileTemplate.h"
#include "Common.Condition.h"
#include "Common.Sorting.h"
#include "ListsTestSupport.h"

namespace kestrova::test {
namespace {

//! A class of text fields with the system field "ID".
TRef<TFakeDataClass> TextClass(const std::string& name, const std::string& id, const std::vector<std::string>& fields) {
  TRef<TFakeDataClass> dataClass = MakeRef<TFakeDataClass>(name, name);
  dataClass->ID = id;
  // "ID" comes first and with its own type; the other fields take the default type of AddField().
  dataClass->AddField("ID", TDataClassField::DataType::dtFixString);
  for (const std::string& f : fields) dataClass->AddField(f);
  return dataClass;
}

//! A result set of these fields; an empty text in a row is a null value.
TRef<IData> TextRows(const std::vector<std::string>& fields, const std::vector<std::vector<std::string>>& rows) {
  // Values are placed by position, so a row's texts must follow the order of the field names.
  TRef<TData> data = MakeRef<TData>();
  for (const std::string& f : fields) data->GetFields()->Add(f);
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t f = 0; f < rows[r].size(); ++f)
      data->SetValue(static_cast<int32_t>(r), static_cast<int32_t>(f),
                     rows[r][f].empty() ? Variant::Null() : Variant(rows[r][f]));
  data->SetSource("MAIN");
  return data;
}

// Both classes are made in SetUp() but are not yet known to the session. A test makes one known
// with List(), which lets it look at the time before the class exists as well as after.
class FileListsTest : public ListsTest {
protected:
  void SetUp() override {
    ListsTest::SetUp();
    fTemplateClass = TextClass("SYS$NEWFILE", "0000000000000000000000000000000C", {"NAME", "TYP", "ICON"});
    fLinkClass = TextClass("SYS$LINKDEST", "0000000000000000000000000000000E",
                           {"NAME", "SCLS", "TSRC", "TCLS", "TDCLS", "TFIELD"});
  }
  // The fixture gives up its references to the classes before the base fixture is taken down.
  void TearDown() override {
    fTemplateClass = nullptr;
    fLinkClass = nullptr;
    ListsTest::TearDown();
  }
  // Appends at the end of the session's class list, so the class added last is the one that a
  // pop_back() on that list removes.
  void List(const TRef<TFakeDataClass>& dataClass) { fClasses->List.push_back(TRef<IDataClass>(dataClass.get())); }
  //! The sort items of a read as "FIELD sort".
  static std::vector<std::string> Sorts(const TReadingSession::TRead& read) {
    // A read sorted by "TYP" ascending gives the single item "TYP asc"; several items would keep
    // their order.
    std::vector<std::string> items;
    for (int32_t i = 0; i < read.Sorting->Count(); ++i)
      items.push_back(read.Sorting->Get(i)->GetField() + " " + read.Sorting->Get(i)->GetSort());
    return items;
  }

  TRef<TFakeDataClass> fTemplateClass;
  TRef<TFakeDataClass> fLinkClass;
};

TEST_F(FileListsTest, EachSessionListWaitsForItsClassAndIsReadOnceWithItsSort) {
  struct TCase {
    const char* Name;
    // Points at the fixture's member, so one loop can list either class.
    TRef<TFakeDataClass>* Class;
    TSessionCache Slot;
    // Both getters are brought to the common base type, so that the same checks run over two
    // different list types.
    std::function<TRef<TDataRecords>(TSession&)> Get;
    std::vector<std::string> Sorts;
    bool CheckSecurity;
    bool AllFields;
  };
  // The two flags are opposite in the two cases: templates are read without security checks and
  // update all fields, link destinations are read with the checks and do not force all fields.
  const std::vector<TCase> cases = {
      {"templates",
       &fTemplateClass,
       TSessionCache::NewFileTemplates,
       [](TSession& s) { return TRef<TDataRecords>(s.GetNewFileTemplates().get()); },
       {"TYP asc"},
       false,
       true},
      {"link destinations",
       &fLinkClass,
       TSessionCache::LinkDestinations,
       [](TSession& s) { return TRef<TDataRecords>(s.GetLinkDestinations().get()); },
       {"NAME asc"},
       true,
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The login and the case before leave their own entries in the recording; clearing it makes
    // the counts below belong to this case.
    fReading->Reads.clear();
    fReading->Calls.clear();
    // Asking too early must not leave an empty result behind in the session, or the same getter
    // could not give a list once the class is listed.
    EXPECT_FALSE(c.Get(*fSession)) << "no class: no list, nothing read";
    EXPECT_EQ(fReading->CountOf("RecordsRead"), 0);
    List(*c.Class);
    TRef<TDataRecords> list = c.Get(*fSession);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->IsOpened());
    // The second call must answer the very same object, and the single read checked next shows
    // that it did not go back to the server.
    EXPECT_EQ(c.Get(*fSession).get(), list.get());
    ASSERT_EQ(fReading->Reads.size(), 1u);
    EXPECT_EQ(Sorts(fReading->Reads[0]), c.Sorts);
    EXPECT_EQ(fReading->Reads[0].Condition->Count(), 0) << "every source class";
    EXPECT_EQ(fReading->Reads[0].CheckSecurity, c.CheckSecurity);
    EXPECT_EQ(list->GetOptions()->ForceAllFieldsUpdate(), c.AllFields);
    // New lists and new records have to be of the list's own type, not of a general base class.
    EXPECT_EQ(list->CreateRecords()->ClassName(), list->ClassName());
    EXPECT_EQ(list->Add()->ClassName(), list->CreateRecord()->ClassName());
    // Logging out empties the slot. The next case then needs a fresh login and the class list put
    // back into the cache, since it starts from a session that knows its classes.
    fSession->Logout();
    EXPECT_EQ(fSession->Cached(c.Slot), nullptr);
    LogIn();
    fSession->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(fClasses.get()));
  }
}

TEST_F(FileListsTest, TemplatesAreFoundByTheirExactNameOrTypeLabel) {
  List(fTemplateClass);
  fReading->DataSetsResult = {TextRows({"ID", "NAME", "TYP", "ICON"}, {{"T1", "Letter", "Word document", "word"},
                                                                       {"T2", "letter", "Spreadsheet", "excel"},
                                                                       {"T3", "Memo", "Word document", ""}})};
  TRef<TNewFileTemplates> templates = fSession->GetNewFileTemplates();
  ASSERT_EQ(templates->Count(), 3);
  struct TCase {
    std::function<TNewFileTemplate*()> Find;
    const char* Found;
  };
  // "Letter" and "letter" are two different templates, which shows that case counts. "Word
  // document" belongs to both T1 and T3, and the first in the list is answered. An empty name
  // finds nothing.
  const std::vector<TCase> cases = {
      {[&] { return templates->GetByName("Letter"); }, "T1"},
      {[&] { return templates->GetByName("letter"); }, "T2"},
      {[&] { return templates->GetByName("LETTER"); }, nullptr},
      {[&] { return templates->GetByName(""); }, nullptr},
      {[&] { return templates->GetByFileTypeLabel("Word document"); }, "T1"},
      {[&] { return templates->GetByFileTypeLabel("word document"); }, nullptr},
      {[&] { return templates->GetByFileTypeLabel("Spreadsheet"); }, "T2"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    TNewFileTemplate* found = cases[i].Find();
    // A missing template is compared as the text "none", so a failure prints identifiers and not
    // pointers.
    EXPECT_EQ(found ? found->GetID() : std::string("none"), cases[i].Found ? cases[i].Found : "none");
  }
  EXPECT_EQ(templates->GetTemplate(2)->GetFileTypeLabel(), "Word document");
  EXPECT_EQ(templates->GetTemplate(2)->GetName(), "Memo");
}

TEST_F(FileListsTest, ATemplatesIconIsLookedUpUntilFoundThenKeptAndSetIconWritesItsName) {
  List(fTemplateClass);
  // The template names its icon "WORD" while the icon added later is called "word"; the match must
  // therefore ignore case.
  fReading->Answers.push_back({TextRows({"ID", "NAME", "TYP", "ICON"}, {{"T1", "Letter", "Word", "WORD"}})});
  TRef<TNewFileTemplates> templates = fSession->GetNewFileTemplates();
  TNewFileTemplate* letter = templates->GetTemplate(0);
  ASSERT_NE(letter, nullptr);
  // A failed look-up must not be remembered: the same record is asked again twice below, first
  // with a list lacking the name and then with the name added.
  EXPECT_FALSE(letter->GetIcon()) << "no icon class yet";
  ListIconClass();
  fReading->Answers.push_back({IconRows({{"I1", "excel", "png", "x"}})});
  EXPECT_FALSE(letter->GetIcon()) << "the icons hold no such name";
  TRef<TIcons> icons = fSession->GetIcons();
  TRef<TRecord> added = icons->Add();
  // The record goes into the list that the session holds, so the template's next look-up sees it
  // without another read.
  Put(added, "ID", Variant(std::string("I2")));
  Put(added, "NAME", Variant(std::string("word")));
  TRef<IIcon> icon = letter->GetIcon();
  ASSERT_TRUE(icon) << "looked up again, found by name without regard to case";
  EXPECT_EQ(icon->Name(), "word");
  // Without the icon list the template still answers the icon it found.
  fSession->SetCached(TSessionCache::Icons, {});
  // With the cached list gone and its class no longer listed, GetIcons() cannot build the list
  // again; an icon answered after this can only be the one the template kept.
  fClasses->List.pop_back();
  EXPECT_FALSE(fSession->GetIcons());
  EXPECT_EQ(letter->GetIcon().get(), icon.get()) << "kept once found";

  // Setting no icon has to drop the kept one too, not just clear the field, or GetIcon() would go
  // on answering it.
  letter->SetIcon(nullptr);
  EXPECT_FALSE(letter->GetIcon());
  EXPECT_EQ(V2Str(letter->GetValueByName("ICON")), "");
  EXPECT_TRUE(letter->GetValueIsChangedByName("ICON"));
  letter->SetIcon(icon);
  EXPECT_EQ(letter->GetIcon().get(), icon.get());
  // The field now holds the icon's own name "word", not the "WORD" that was read at first.
  EXPECT_EQ(V2Str(letter->GetValueByName("ICON")), "word");
}

TEST_F(FileListsTest, LinkDestinationsOfASourceClassAskForItsNameAndAreFoundByNameOrSource) {
  List(fLinkClass);
  const std::vector<std::string> fields = {"ID", "NAME", "SCLS", "TSRC", "TCLS", "TDCLS", "TFIELD"};
  // The fake gives back these rows whatever the condition is, which is why L2 without a source
  // class is in the list. The condition is checked on the recorded read, the look-ups on the rows.
  fReading->DataSetsResult = {TextRows(fields, {{"L1", "To lines", "ORDERS", "S1", "LINES", "ITEMS", "ORDER_ID"},
                                                {"L2", "Anywhere", "", "", "NOTES", "", ""},
                                                {"L3", "Also orders", "ORDERS", "", "X", "", ""}})};
  TRef<TLinkDestinations> links = MakeRef<TLinkDestinations>(fSession.get(), TRef<IDataClass>(fClass.get()));
  EXPECT_EQ(links->GetSourceDataClass().get(), static_cast<IDataClass*>(fClass.get()));
  links->Open();
  ASSERT_EQ(fReading->Reads.size(), 1u);
  // This refers into the recorded reads, so it must not be used after the second Open() below,
  // which records another read.
  const TRef<ICondition>& condition = fReading->Reads[0].Condition;
  ASSERT_EQ(condition->Count(), 1);
  EXPECT_EQ(condition->Get(0)->GetFieldName(), "SCLS");
  EXPECT_EQ(condition->Get(0)->GetOperator(), coEqual);
  EXPECT_EQ(V2Str(condition->Get(0)->Value()), "ORDERS") << "the class's name, not its identifier";
  EXPECT_EQ(Sorts(fReading->Reads[0]), std::vector<std::string>{"NAME asc"});
  // A list made from this one has to keep its source class, or it would ask for the links of other
  // classes.
  TRef<TRecords> copy = links->CreateRecords();
  auto* typed = dynamic_cast<TLinkDestinations*>(copy.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->GetSourceDataClass().get(), links->GetSourceDataClass().get());

  TLinkDestination* first = links->GetDestination(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetName(), "To lines");
  EXPECT_EQ(first->GetSourceClassName(), "ORDERS");
  EXPECT_EQ(first->GetDestinationSearch(), "S1");
  EXPECT_EQ(first->GetDestinationClassName(), "LINES");
  EXPECT_EQ(first->GetDestinationDetailClassName(), "ITEMS");
  EXPECT_EQ(first->GetDestinationFieldName(), "ORDER_ID");
  // L1 and L3 both come from "ORDERS"; the first one is answered.
  EXPECT_EQ(links->GetBySourceClassName("ORDERS"), first);
  EXPECT_EQ(links->GetBySourceClassName(""), links->GetDestination(1)) << "the one without a source class";
  EXPECT_EQ(links->GetBySourceClassName("orders"), nullptr);
  EXPECT_EQ(links->GetByName("Also orders"), links->GetDestination(2));
  EXPECT_EQ(links->GetByName("also orders"), nullptr);

  // The only row has a source class, so the look-up with an empty name must give nothing and not
  // fall back to the first row.
  fReading->DataSetsResult = {TextRows(fields, {{"L1", "To lines", "ORDERS", "", "", "", ""}})};
  TRef<TLinkDestinations> everySource = MakeRef<TLinkDestinations>(fSession.get(), TRef<IDataClass>());
  everySource->Open();
  EXPECT_EQ(everySource->GetBySourceClassName(""), nullptr) << "none without a source class";
}

}  // namespace
}  // namespace kestrova::test
