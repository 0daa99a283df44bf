// Client.Data.Additions.test.cpp - what host programs use beside the record model: several values
// set at once (all before-change calls, one recalculation, all after-change calls), old values by
// index, copies of values, merging lists by key and sorting by one field; the translation of the
// message texts; the script-object forwarders of the script-visible classes without a context.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Client.Application.h"
#include "Client.Resources.h"
#include "Common.Exception.h"
#include "RecordsTestSupport.h"
#include "v8.Handles.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

//! The lines of the log that show the order of a change: its hooks and change events.
std::vector<std::string> ChangeLines(const TLog& log) {
  std::vector<std::string> lines;
  // The test is a plain, case-sensitive substring match: "Change(" catches the subscriber's before
  // and after events, "DataChange" the record's own hooks, and "BeforeEdit" both the hook and the
  // event. Everything else in the log is dropped, so tests using this filter say nothing about
  // other lines.
  for (const std::string& line : log)
    if (line.find("DataChange") != std::string::npos || line.find("Change(") != std::string::npos ||
        line.find("CalcFields") != std::string::npos || line.find("BeforeEdit") != std::string::npos)
      lines.push_back(line);
  return lines;
}

// Each test starts with the record R1 in a list, NAME "a", QTY 1, ID never assigned, status
// unmodified and no edit running. The record's hooks and the subscriber S write into the same log,
// which is what makes their relative order testable.
class AdditionsTest : public ::testing::Test {
protected:
  void SetUp() override {
    fFields = MakeFields();
    fList = MakeRef<TTestList>();
    fRecord = MakeRef<TTestRecord>(&fLog, fFields.get(), fList.get(), "R1");
    fList->Append(TRef<TRecord>(fRecord.get()));
    // The internal setter with false as its last argument stores the value without events, edit
    // state or old value, so the tests begin with an empty log and no changed flags.
    fRecord->InternalSetValueByIndex(fiName, Variant("a"), false);
    fRecord->InternalSetValueByIndex(fiQty, Variant(1), false);
    fRecord->InternalSetStatus(usUnmodified);
    fSubscriber = MakeRef<TLogSubscriber>(&fLog, "S");
    fRecord->Subscribe(TRef<IInterface>(fSubscriber.get()), true);
  }
  // Declared first so that it is destroyed last: the record and the subscriber both keep a pointer
  // to it.
  TLog fLog;
  TRef<TClassFields> fFields;
  TRef<TTestList> fList;
  TRef<TTestRecord> fRecord;
  TRef<TLogSubscriber> fSubscriber;
};

TEST_F(AdditionsTest, SetValuesByIndexCallsEveryBeforeChangeThenRecalculatesOnceThenEveryAfterChange) {
  ASSERT_FALSE(fRecord->IsEditing());
  // ID is passed an unassigned value, which equals what it already holds, so it takes no part in
  // the change although it stands between two fields that do.
  fRecord->SetValuesByIndex({fiName, fiID, fiQty}, {Variant("b"), Variant(), Variant(9)});
  // The edit begins after the first field's before-change calls and ahead of the second field's,
  // and it begins once. CalcFields comes only when both new values are stored, and the
  // after-change calls follow in the order of the indices passed.
  EXPECT_THAT(
      ChangeLines(fLog),
      ElementsAre("hook BeforeDataChange", "S.OnRecordBeforeChange(R1,1,NAME)", "hook BeforeEdit",
                  "S.OnRecordBeforeEdit(R1)", "hook BeforeDataChange", "S.OnRecordBeforeChange(R1,2,QTY)",
                  "hook CalcFields", "S.OnRecordCalcFields(R1)", "hook AfterDataChange",
                  "S.OnRecordAfterChange(R1,1,NAME)", "hook AfterDataChange", "S.OnRecordAfterChange(R1,2,QTY)"))
      << "ID kept its (unassigned) value: no call for it";
  // The counter is compared with an absolute 1, so this also shows that the fixture's quiet
  // setters caused no calculation.
  EXPECT_EQ(fRecord->CalcPasses, 1);
  EXPECT_TRUE(fRecord->IsEditing()) << "the edit starts before the first change";
  EXPECT_EQ(fRecord->GetStatus(), usModified);
  // The label is calculated from name and quantity. "b#9" needs both new values; a calculation
  // between the two changes would have produced "b#1".
  EXPECT_EQ(V2Str(fRecord->GetValueByIndex(fiLabel)), "b#9");
  EXPECT_EQ(V2Str(fRecord->GetOldValueByIndex(fiName)), "a");
  EXPECT_EQ(V2Int(fRecord->GetOldValueByIndex(fiQty)), 1);
  EXPECT_TRUE(fRecord->GetValueIsChangedByIndex(fiQty));
  EXPECT_FALSE(fRecord->GetValueIsChangedByIndex(fiID));

  // A second change of a field keeps its first old value.
  fRecord->SetValuesByIndex({fiName}, {Variant("c")});
  // NAME went from "a" to "b" to "c" within one edit. The old value is still "a", not "b", because
  // only the first change of a field records it.
  EXPECT_EQ(V2Str(fRecord->GetOldValueByIndex(fiName)), "a");
}

TEST_F(AdditionsTest, SetValuesByIndexChangesNothingForEqualValuesAReadOnlyRecordOrBadArguments) {
  struct TCase {
    const char* Name;
    bool ReadOnly;
    std::vector<int32_t> Indices;
    std::vector<Variant> Values;
    const char* Error;  //!< a part of the error's text, nullptr for none
  };
  // In both index cases the first pair is valid and would change NAME to "x", so NAME still being
  // "a" shows that all indices are checked before anything is stored. The read-only case with
  // unequal lists expects no error, which fixes the order of the checks: read-only returns
  // silently before the lengths are compared.
  const std::vector<TCase> cases = {
      {"equal values", false, {fiName, fiQty}, {Variant("a"), Variant(1)}, nullptr},
      {"read-only", true, {fiName, fiQty}, {Variant("x"), Variant(5)}, nullptr},
      {"read-only with lists of different length", true, {fiName, fiQty}, {Variant("x")}, nullptr},
      {"lists of different length",
       false,
       {fiName, fiQty},
       {Variant("x")},
       "TRecord.SetValuesByIndex() must have the same number of indices and values."},
      {"an index past the fields", false, {fiName, fiCount}, {Variant("x"), Variant(5)}, "field index 6"},
      {"a negative index", false, {fiName, -1}, {Variant("x"), Variant(5)}, "field index -1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The log is cleared before the read-only flag is set, so a line logged by SetReadOnly would
    // fail the case too.
    fLog.clear();
    fRecord->SetReadOnly(c.ReadOnly);
    // All cases share one record and its pass counter keeps running, so each compares with the
    // count at its own start.
    const int passes = fRecord->CalcPasses;
    // Stays empty when nothing is thrown, which is how the cases without an error are recognised
    // below.
    std::string error;
    try {
      fRecord->SetValuesByIndex(c.Indices, c.Values);
    } catch (const Exception& e) {
      error = e.Message();
    }
    if (c.Error) EXPECT_THAT(error, HasSubstr(c.Error));
    else EXPECT_EQ(error, "");
    EXPECT_THAT(fLog, IsEmpty());
    EXPECT_EQ(fRecord->CalcPasses, passes);
    EXPECT_EQ(V2Str(fRecord->GetValueByIndex(fiName)), "a");
    EXPECT_EQ(fRecord->GetStatus(), usUnmodified);
    EXPECT_FALSE(fRecord->IsEditing());
  }
}

TEST_F(AdditionsTest, OldValuesByIndexValueCopiesAndQuietSetters) {
  fRecord->SetOldValueByIndex(fiName, Variant("old"));
  EXPECT_EQ(V2Str(fRecord->GetOldValueByIndex(fiName)), "old");
  fRecord->SetReadOnly(true);
  // Writing an old value to a read-only record is ignored without an error.
  fRecord->SetOldValueByIndex(fiName, Variant("ignored"));
  EXPECT_EQ(V2Str(fRecord->GetOldValueByIndex(fiName)), "old");
  // Lifted again so that the index check below is met on a writable record.
  fRecord->SetReadOnly(false);
  EXPECT_THROW(fRecord->GetOldValueByIndex(fiCount), EArgumentOutOfRangeException);
  EXPECT_THROW(fRecord->SetOldValueByIndex(-1, Variant(1)), EArgumentOutOfRangeException);

  // Field names are found without regard to case: "qty" reaches QTY, and the 4 turns up in the
  // copy further down.
  fRecord->InternalSetValueByName("qty", Variant(4), false);
  EXPECT_THAT(fLog, IsEmpty());
  fRecord->InternalSetValueByName("NAME", Variant("n"), true);
  // The whole log is compared here, not the filtered one: with true the subscriber gets the
  // after-change event alone, with no before-change event, hook or recalculation.
  EXPECT_THAT(fLog, ElementsAre("S.OnRecordAfterChange(R1,1,NAME)"));
  EXPECT_EQ(fRecord->GetStatus(), usUnmodified) << "no edit state, old value or status";
  // The value is now "n" and the old value "old", yet the field does not count as changed. The
  // flag is a state of its own, not a comparison of the two values.
  EXPECT_FALSE(fRecord->GetValueIsChangedByIndex(fiName));
  EXPECT_THROW(fRecord->InternalSetValueByName("NOPE", Variant(1), false), EClientError);
  fRecord->InternalSetAcl("u:anna:r");
  EXPECT_EQ(fRecord->GetAcl(), "u:anna:r");

  TRef<TTestRecord> copy = MakeRef<TTestRecord>(&fLog, fFields.get(), nullptr, "R2");
  fLog.clear();
  // Set by hand, since the quiet setters left no flag that the copy could take over.
  fRecord->SetValueIsChangedByIndex(fiQty, true);
  copy->CopyValues(fRecord.get());
  EXPECT_THAT(fLog, IsEmpty());
  EXPECT_EQ(V2Str(copy->GetValueByIndex(fiName)), "n");
  EXPECT_EQ(V2Int(copy->GetValueByIndex(fiQty)), 4);
  EXPECT_EQ(V2Str(copy->GetOldValueByIndex(fiName)), "old");
  EXPECT_TRUE(copy->GetValueIsChangedByIndex(fiQty));
  // The source is unmodified, so a copied status would show up here.
  EXPECT_EQ(copy->GetStatus(), usNew) << "the status stays";
}

// ---------------------------------------------------------------------------------------------
// Lists

//! A list class that names no key field.
class TKeylessRecords : public TTestRecords {
public:
  using TTestRecords::TTestRecords;
  // The empty name is what makes Merge refuse the list, as tested below.
  std::string KeyField() override { return ""; }
};

class ListAdditionsTest : public ::testing::Test {
protected:
  void SetUp() override { fFields = MakeFields(); }
  //! A list named name of records with these keys, names and quantities (0: null).
  TRef<TTestRecords> List(const std::string& name, const std::vector<std::tuple<std::string, std::string, int>>& rows) {
    TRef<TTestRecords> list = MakeRef<TTestRecords>(&fLog, fFields.get(), name);
    for (const auto& [id, n, qty] : rows) {
      TRef<TRecord> r = list->CreateRecord();
      r->InternalSetValueByIndex(fiID, Variant(id), false);
      r->InternalSetValueByIndex(fiName, Variant(n), false);
      // Quantity 0 stands for null, so a row cannot describe a record with a real zero.
      r->InternalSetValueByIndex(fiQty, qty ? Variant(qty) : Variant::Null(), false);
      r->InternalSetStatus(usUnmodified);
      list->InternalAdd(r);
    }
    return list;
  }
  static std::vector<std::string> Keys(TRecords& list) {
    std::vector<std::string> keys;
    for (int32_t i = 0; i < list.Count(); ++i) keys.push_back(V2Str(list.Get(i)->GetValueByIndex(fiID)));
    return keys;
  }
  TLog fLog;
  TRef<TClassFields> fFields;
};

TEST_F(ListAdditionsTest, MergeAddsTheRecordsWhoseKeyIsMissingAsCopiesOrAsThemselves) {
  TRef<TTestRecords> target = List("T", {{"1", "one", 1}, {"2", "two", 2}});
  TRef<TTestRecords> source = List("S", {{"2", "other two", 20}, {"3", "three", 3}});
  TRef<TLogSubscriber> watcher = MakeRef<TLogSubscriber>(&fLog, "W");
  target->Subscribe(TRef<IInterface>(watcher.get()), true);
  fLog.clear();

  // Every key is already present, so nothing is appended to the list while it is being walked.
  target->Merge(target.get(), true, false);
  EXPECT_EQ(Keys(*target), (std::vector<std::string>{"1", "2"})) << "a list merged with itself gains nothing";

  target->Merge(source.get(), true, true);
  EXPECT_EQ(Keys(*target), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(V2Str(target->Get(1)->GetValueByIndex(fiName)), "two") << "a key already here keeps its record";
  TRecord* added = target->Get(2);
  EXPECT_NE(added, source->Get(1)) << "a copy";
  EXPECT_EQ(V2Str(added->GetValueByIndex(fiName)), "three");
  // The copy belongs to the list it was added to, unlike a record merged as itself, which is
  // checked further down.
  EXPECT_EQ(added->Records(), static_cast<IRecordOwner*>(target.get()));
  // Only this one line is counted, so other events in the log do not matter to the test.
  EXPECT_EQ(std::count(fLog.begin(), fLog.end(), "W.OnRecordsAfterInsert(T,#3)"), 0) << "no insert event";
  EXPECT_FALSE(target->GetLockEvents()) << "the lock is given back";

  TRef<TTestRecords> plain = List("P", {{"1", "one", 1}});
  // Only key 1 is present in the list, so both source records join it and it grows to three. They
  // are then shared: a change made through one list is seen through the other.
  plain->Merge(source.get(), false, false);
  ASSERT_EQ(plain->Count(), 3);
  EXPECT_EQ(plain->Get(1), source->Get(0)) << "the source's record itself";
  EXPECT_EQ(plain->Get(1)->Records(), static_cast<IRecordOwner*>(source.get())) << "its owner stays";

  TRef<TKeylessRecords> keyless = MakeRef<TKeylessRecords>(&fLog, fFields.get(), "K");
  std::string message;
  try {
    keyless->Merge(source.get(), true, true);
  } catch (const EAssertionFailed& e) {
    message = e.Message();
  }
  EXPECT_THAT(message, HasSubstr("Merge function is not allowed on TRecords decendent without KeyField  override"));
  // The lock was requested by the last argument, so it must not stay behind when Merge throws.
  EXPECT_FALSE(keyless->GetLockEvents());
  EXPECT_EQ(keyless->Count(), 0);
}

TEST_F(ListAdditionsTest, SortByOneFieldAscendsDescendsOrKeepsTheOrder) {
  struct TCase {
    const char* Field;
    const char* Order;
    std::vector<std::string> Keys;
  };
  // The expected keys tell the comparisons apart. A case-sensitive sort of NAME would give 2, 4,
  // 1, 3, with Cherry ahead of banana. QTY sorted as text would put 10 before 2; as numbers the
  // order is 2, 10, 30, which is records 3, 1, 2. Field name and order word are both matched
  // without regard to case.
  const std::vector<TCase> cases = {
      {"NAME", "asc", {"2", "1", "4", "3"}},  // texts without regard to case: Apple, banana, Cherry, date
      {"NAME", "DESC", {"3", "4", "1", "2"}},
      {"name", "Asc", {"2", "1", "4", "3"}},
      {"QTY", "asc", {"4", "3", "1", "2"}},  // null first, then 2, 10, 30
      {"QTY", "desc", {"2", "1", "3", "4"}},
      {"NAME", "up", {"1", "2", "3", "4"}},  // any other order keeps the records as they are
      {"QTY", "", {"1", "2", "3", "4"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Field) + " " + c.Order);
    // Sort works in place, so each case needs a fresh list in the order 1, 2, 3, 4.
    TRef<TTestRecords> list =
        List("L", {{"1", "banana", 10}, {"2", "Apple", 30}, {"3", "date", 2}, {"4", "Cherry", 0}});
    list->Sort(c.Field, c.Order, false);
    EXPECT_EQ(Keys(*list), c.Keys);
  }
  TRef<TTestRecords> list = List("L", {{"1", "b", 1}, {"2", "a", 2}});
  TRef<TLogSubscriber> watcher = MakeRef<TLogSubscriber>(&fLog, "W");
  list->Subscribe(TRef<IInterface>(watcher.get()), true);
  fLog.clear();
  // The last argument decides whether subscribers hear of the sort; with false, below, the log
  // stays empty.
  list->Sort("NAME", "asc", true);
  EXPECT_THAT(fLog, ElementsAre("W.OnRecordsBeforeSort(L)", "W.OnRecordsAfterSort(L)"));
  fLog.clear();
  list->Sort("NAME", "desc", false);
  EXPECT_THAT(fLog, IsEmpty());
  EXPECT_THROW(list->Sort("NOPE", "asc", false), EClientError);
  // The ascending sort gave 2, 1 and the descending one 1, 2; the unknown field must raise its
  // error before any record moves.
  EXPECT_EQ(Keys(*list), (std::vector<std::string>{"1", "2"})) << "a failed sort leaves the order";
}

// ---------------------------------------------------------------------------------------------
// Message texts

class ResourcesInitTest : public ::testing::Test {
protected:
  void SetUp() override { fSaved = All(); }
  // The message texts are global variables, so a translation left in place would leak into the
  // tests that run afterwards. Saved values and variables are paired by position, which relies on
  // Texts() returning the same order on each call.
  void TearDown() override {
    const std::vector<std::string*> texts = Texts();
    for (size_t i = 0; i < texts.size(); ++i) *texts[i] = fSaved[i];
  }
  // The order matters: the first 18 entries stand in the order in which Init asks for their
  // translations, so position i here matches the i-th question. The last two are not asked for.
  static std::vector<std::string*> Texts() {
    return {&resCheckInInvalidVersion,
            &resDocumentIsAlreadyCheckedout,
            &resCannotFinalizeDocumentIsCheckedout,
            &resCannotFinalizeDocumentIsNew,
            &resMustConditionMissing,
            &resMustConditionMissingFmt,
            &resFrom,
            &resTo,
            &resConverterNotFound,
            &resRecordLockedByMeInAnotherSession,
            &resRecordLockedByAnotherUser,
            &resRecordLockedAndModified,
            &resRecordLockedAndCheckedOutAnotherUser,
            &resRecordLockedAndFinalized,
            &resRecordCannotRevertToLatestVersion,
            &resRecordCannotRevertIfFinalized,
            &resRecordCannotRevertIfCheckoutByAnother,
            &resRecordCannotDeleteIfCheckoutByAnother,
            &resDataClassCannotRenameIfFinalized,
            &resDataClassCannotDeleteIfSystemClass};
  }
  static std::vector<std::string> All() {
    std::vector<std::string> values;
    for (std::string* t : Texts()) values.push_back(*t);
    return values;
  }
  std::vector<std::string> fSaved;
};

TEST_F(ResourcesInitTest, TheIdentityLeavesTheEnglishTextsWithRealLineBreaksInTheLockTexts) {
  std::vector<std::string> asked;
  resources::Init([&](const std::string& english) {
    asked.push_back(english);
    return english;
  });
  ASSERT_EQ(asked.size(), 18u);
  EXPECT_EQ(asked[4], "A required field in the view condition is missing!");
  // The translator is asked with the escape written out as the characters backslash, r, backslash,
  // n. Init turns it into a real line break only in the text it stores, so translations must be
  // keyed by the escaped form.
  EXPECT_EQ(asked[9],
            "Record '%s' (%s) is locked by %s on %s in another session.\\r\\nIf necessary use 'System "
            "Management\u2192Locked Records' app to force unlock, or contact your administrator!");
  EXPECT_EQ(resRecordLockedByMeInAnotherSession,
            "Record '%s' (%s) is locked by %s on %s in another session.\r\nIf necessary use 'System "
            "Management\u2192Locked Records' app to force unlock, or contact your administrator!");
  EXPECT_EQ(resRecordLockedByAnotherUser,
            "Record '%s' (%s) is locked by %s on %s.\r\nIf necessary use 'System Management\u2192Locked Records' "
            "app to force unlock, or contact your administrator!");
  EXPECT_EQ(resRecordLockedAndModified, "Record '%s' (%s) is changed by %s.\r\nPlease, refresh the record query.");
  const std::vector<std::string> now = All();
  int lineBreaks = 0;
  for (size_t i = 0; i < now.size(); ++i) {
    // The three lock texts differ from the question by their line break, so they are compared in
    // full above and only counted here.
    if (i >= 9 && i <= 11) {
      ++lineBreaks;
      continue;
    }
    if (i < 18) EXPECT_EQ(now[i], asked[i]) << i;
    else EXPECT_EQ(now[i], fSaved[i]) << "the data-class texts keep their defaults";
    EXPECT_EQ(now[i].find("\\r\\n"), std::string::npos);
  }
  EXPECT_EQ(lineBreaks, 3);
}

TEST_F(ResourcesInitTest, ATranslationWithOtherDirectivesKeepsTheEnglishText) {
  struct TCase {
    const char* English;
    const char* Translation;
    bool Taken;
  };
  // A translation is taken only if its directives match the English ones in number, type and
  // order. "%%" is no directive and "%S" equals "%s", while an extra, missing or differently typed
  // one, a lone "%" at the end or an indexed "%1:s" makes Init keep the English text.
  const std::vector<TCase> cases = {
      {"No matching converter found to convert %s to %s.", "Kein Konverter von %s nach %s.", true},
      {"No matching converter found to convert %s to %s.", "Kein Konverter von %s nach %s %s.", false},
      {"No matching converter found to convert %s to %s.", "Kein Konverter von %s.", false},
      {"No matching converter found to convert %s to %s.", "Kein Konverter von %d nach %s.", false},
      {"No matching converter found to convert %s to %s.", "Kein Konverter: 100%% %s nach %S.", true},
      {"No matching converter found to convert %s to %s.", "Kein Konverter von %s nach %", false},
      {"No matching converter found to convert %s to %s.", "Kein Konverter von %1:s nach %0:s.", false},
      {"From", "Von %s", false},
      {"From", "Von", true},
  };
  // Init runs again for each case over the texts left by the previous one. The second case follows
  // an accepted translation and still expects English, so a refusal restores the English text and
  // does not merely leave the current one.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Translation);
    // Only the text under test is translated; all others come back unchanged.
    resources::Init([&](const std::string& english) { return english == c.English ? c.Translation : english; });
    const std::string& text = std::string(c.English) == "From" ? resFrom : resConverterNotFound;
    EXPECT_EQ(text, c.Taken ? c.Translation : c.English);
    EXPECT_EQ(resTo, "To") << "the other texts are translated as usual";
  }
  // The brackets enclose the escaped text, and the stored result has a real line break inside
  // them: the conversion is applied to the translator's answer.
  resources::Init([](const std::string& english) { return "[" + english + "]"; });
  EXPECT_EQ(resRecordLockedAndModified, "[Record '%s' (%s) is changed by %s.\r\nPlease, refresh the record query.]");
  EXPECT_EQ(resFrom, "[From]");
}

// ---------------------------------------------------------------------------------------------
// Script-object forwarders

TEST(ScriptObjectForwarders, WithoutAContextEachRaisesTheHelpersAssertionNamingItsClass) {
  struct TCase {
    const char* ClassName;
    std::function<void()> Ensure;
  };
  // The objects are built with null or empty arguments where their constructors take any. Creating
  // them must therefore work without a script context, and only the request for the script object
  // may fail.
  const std::vector<TCase> cases = {
      {"TKestrovaJS", [] { MakeRef<TKestrovaJS>()->EnsureV8Object(); }},
      {"TDataClassJS", [] { MakeRef<TDataClassJS>()->EnsureV8Object(); }},
      {"TClassFieldJS",
       [] { MakeRef<TClassFieldJS>(nullptr, nullptr, -1, "", "QTY", "qty", nullptr)->EnsureV8Object(); }},
      {"TObjectLocalizationJS", [] { MakeRef<TObjectLocalizationJS>()->EnsureV8Object(); }},
      {"TApplicationArguments", [] { MakeRef<TApplicationArguments>(nullptr)->EnsureV8Object(); }},
      {"Tv8JsObject", [] { MakeRef<Tv8JsObject>(nullptr, nullptr, 0)->EnsureV8Object(); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.ClassName);
    std::string message;
    try {
      c.Ensure();
    } catch (const EAssertionFailed& e) {
      message = e.Message();
    }
    // The message must begin its sentence with the class's own name, so a forwarder that passed on
    // another class's name would fail. If nothing is thrown, the message stays empty and fails as
    // well.
    EXPECT_THAT(message, HasSubstr(std::string(c.ClassName) +
                                   " instance does not have JS equivalent and no class template or js context, "
                                   "therefore js calls are not possible"));
  }
}

}  // namespace
}  // namespace kestrova::test
