// Tests of the localization list over the recording fake: grouping by text object, the first text
// winning, a text object in two runs, missing translations reported once, the records' defaults
// and the session's getter with its language conditions.
#include <gtest/gtest.h>

#include <array>

#include "Client.Localization.h"
#include "Common.Condition.h"
#include "Common.Data.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Parameters.h"
#include "Common.Utils.Variants.h"
#include "DataClassTestSupport.h"

namespace kestrova::test {
namespace {

// Checks how localization rows become texts kept by object and identifier, and what a look-up
// gives when there is no text. Loaded() builds a result set with TextRows() and hands it straight
// to the list's Load(), so those tests need no answer from the recording fake. The last test goes
// the other way: it queues the same kind of rows as an answer and lets the session's getter read
// them. The logging test replaces the fixture's session, because the user's groups and the
// developer mode come with the login.
class LocalizationTest : public DataClassTest {
protected:
  //! Rows of the localization class: (text object, identifier, text) in order.
  static TRef<IData> TextRows(const std::vector<std::array<std::string, 3>>& rows) {
    TRef<TData> data = MakeRef<TData>();
    // The order of these names is the column numbering that the SetValue() calls below rely on,
    // from 0 for "ID" to 5 for "VALID"; a field put in between shifts every later index.
    for (const char* f : {"ID", "LANG", "TEXTOBJ", "TEXTID", "TEXT", "VALID"}) data->GetFields()->Add(f);
    for (size_t r = 0; r < rows.size(); ++r) {
      const auto i = static_cast<int32_t>(r);
      // Each row gets its own identifier ("L0", "L1" and so on), so rows with equal object and
      // identifier texts are still separate records.
      data->SetValue(i, 0, Variant("L" + std::to_string(r)));
      data->SetValue(i, 1, Variant(std::string("de-DE")));
      data->SetValue(i, 2, Variant(rows[r][0]));
      data->SetValue(i, 3, Variant(rows[r][1]));
      data->SetValue(i, 4, Variant(rows[r][2]));
      data->SetValue(i, 5, Variant(std::string("T")));
    }
    return data;
  }
  TRef<TLocalizations> Loaded(const std::vector<std::array<std::string, 3>>& rows) {
    TRef<TLocalizations> list = MakeRef<TLocalizations>(fSession.get(), TRef<IDataClass>());
    list->Load(TextRows(rows));
    return list;
  }
};

TEST_F(LocalizationTest, TheFirstTextWinsAndObjectsDifferingInCaseShareOne) {
  TRef<TLocalizations> list = Loaded({{"Customer", "Name", "Kunde"},
                                      {"Customer", "Name", "Klient"},
                                      {"CUSTOMER", "City", "Ort"},
                                      {"Order", "Date", "Datum"},
                                      // A second run of an object adds into it (the load failed).
                                      {"Customer", "Street", "Strasse"},
                                      {"Customer", "Name", "Kundin"}});
  TObjectLocalization* customer = list->ForObject("Customer");
  // Three rows carry "Customer" and "Name"; "Klient" follows directly and "Kundin" comes after the
  // "Order" row, yet neither replaces "Kunde".
  EXPECT_EQ(customer->Get("Name"), "Kunde");
  EXPECT_EQ(customer->Get("City"), "Ort");
  EXPECT_EQ(customer->Get("Street"), "Strasse");
  EXPECT_EQ(list->ForObject("Order")->Get("Date"), "Datum");
  EXPECT_EQ(list->Get("Customer", "Name")->GetText(), "Kunde");
  // Grouping put the "CUSTOMER" row under "Customer", but the list's own Get() finds no record for
  // "customer": this look-up minds the case.
  EXPECT_EQ(list->Get("customer", "Name"), nullptr);
  // An object without rows is registered empty, once.
  TObjectLocalization* none = list->ForObject("Nothing");
  EXPECT_EQ(list->ForObject("Nothing"), none);
  EXPECT_FALSE(none->Exists("x"));
  none->Add("x", "1");
  // Add() keeps a text that is already there, so "1" stays; Set() below overwrites it with "3".
  none->Add("x", "2");
  EXPECT_EQ(none->Get("x"), "1");
  none->Set("x", "3");
  EXPECT_EQ(none->Get("x"), "3");
  none->Remove("x");
  EXPECT_FALSE(none->Exists("x"));
}

TEST_F(LocalizationTest, AMissingTranslationIsTheIdentifierReportedOnceWithLoggingOn) {
  // A developer in developer mode, where the logging stays on.
  fSession->Logout();
  // The login answer with the developers group must be prepared before the new session logs in.
  Accept(UserSet(kUserID, "anna"), {TSessionUser::kDevelopersGroupID});
  fSession = NewSession();
  ASSERT_TRUE(fSession->Login("node.example", "anna", "pw", "kes.trova.dk", true));
  TRef<TLocalizations> list = Loaded({{"Customer", "Name", "Kunde"}});
  TObjectLocalization* customer = list->ForObject("Customer");
  fReports.clear();
  // Logging is still off here, so the identifier comes back without a report. The look-ups after
  // switching it on use another identifier, which keeps this first miss from influencing the
  // count.
  EXPECT_EQ(customer->Get("Phone"), "Phone");
  EXPECT_TRUE(fReports.empty());
  fSession->SetEnableLocalizationLogging(true);
  ASSERT_TRUE(fSession->EnableLocalizationLogging());
  // Quotes and a placeholder in the identifier would show up changed if the message escaped or
  // expanded them.
  const std::string odd = "it's \"${x}\"";
  EXPECT_EQ(customer->Get(odd), odd);
  EXPECT_EQ(customer->Get(odd), odd);
  ASSERT_EQ(fReports.size(), 1u);
  EXPECT_EQ(fReports[0].Kind, 1);
  EXPECT_EQ(fReports[0].Text, TObjectLocalization::MissingText("Customer", odd));
  // The message is also spelled out, since the comparison with MissingText() alone would pass
  // whatever wording that method returned.
  EXPECT_EQ(fReports[0].Text, "Customer resource string '" + odd +
                                  "' does not have translation. Double-click to add localization. Use Localization "
                                  "app to translate it.");
}

TEST_F(LocalizationTest, ANewRecordCarriesTheUserTheTimeAndNotValid) {
  TRef<TLocalizations> list = Loaded({});
  const TDateTime before = NowUTC();
  TRef<TRecord> added = list->Add();
  auto* record = dynamic_cast<TLocalization*>(added.get());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->GetTextModifierID(), fSession->GetLoggedUser()->GetID());
  // A TDateTime counts in days, so 1.0 / 86400 is one second of tolerance on either side.
  EXPECT_GE(record->GetTextModificationDate(), before - 1.0 / 86400);
  EXPECT_LE(record->GetTextModificationDate(), NowUTC() + 1.0 / 86400);
  EXPECT_FALSE(record->GetTextIsValid());
  record->SetTextIsValid(true);
  EXPECT_TRUE(record->GetTextIsValid());
}

TEST_F(LocalizationTest, TheSessionLoadsItsLanguageSortedByTextObject) {
  // The answer has to be queued before the getter is called, as the first call does the reading;
  // the second call returns the same list and the count of reads stays at one.
  fReading->Answers.push_back({TextRows({{"Customer", "Name", "Kunde"}})});
  TRef<TLocalizations> list = fSession->GetLocalizations();
  ASSERT_TRUE(list);
  EXPECT_EQ(fSession->GetLocalizations().get(), list.get());
  EXPECT_EQ(fReading->Reads.size(), 1u);
  // The session's language (the user's "de-DE") has a region: an equal condition.
  TRef<ICondition> condition = list->GetCondition();
  ASSERT_EQ(condition->Count(), 1);
  EXPECT_EQ(condition->Get(0)->GetFieldName(), "LANG");
  EXPECT_EQ(condition->Get(0)->GetOperator(), TConditionOperator::coEqual);
  EXPECT_EQ(V2Str(condition->Get(0)->GetParams()->Value(0)), fSession->GetLanguage());
  EXPECT_EQ(fSession->GetLanguage(), "de-DE");
  EXPECT_EQ(list->ForObject("Customer")->Get("Name"), "Kunde");
}

}  // namespace
}  // namespace kestrova::test
