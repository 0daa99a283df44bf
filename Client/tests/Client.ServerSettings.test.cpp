// Client.ServerSettings.test.cpp - the node's settings through the session, over the recording
// fake: the stored texts of each kind of value and what reads back (under a decimal-comma locale
// when the machine has one), names without regard to case, one read kept until a change, and the
// refused Clear.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <string>
#include <vector>

#include "Client.ServerSettings.h"
#include "Common.Exception.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Variants.h"
#include "SessionTestSupport.h"
#include "TestDecimalCommaLocale.h"

namespace kestrova::test {
namespace {

using A = TFakeRecordingSession;

//! The rows the node answers a settings read with.
TRef<IData> SettingRows(const std::vector<std::vector<std::string>>& rows) { return Set({"NAME", "VAL"}, rows); }

class ServerSettingsTest : public SessionTest {
protected:
  void SetUp() override {
    SessionTest::SetUp();
    fSession = NewSession();
    fSettings = MakeRef<TServerSettings>(fSession.get());
  }
  void TearDown() override {
    fSettings = nullptr;
    fSession.reset();
    SessionTest::TearDown();
  }

  std::unique_ptr<TProbeSession> fSession;
  TRef<TServerSettings> fSettings;
};

TEST_F(ServerSettingsTest, EachKindOfValueIsStoredAsItsTextAndReadsBack) {
  TDecimalCommaLocale locale(fRoot.Path());
  if (!locale.Set()) std::printf("no decimal-comma locale on this machine: the float runs under the C locale\n");
  char printed[16];
  std::snprintf(printed, sizeof(printed), "%.1f", 1.5);
  if (locale.Set()) {
    EXPECT_STREQ(printed, "1,5") << "the locale is in force";
  }
  const TDateTime moment = EncodeDate(2024, 3, 5) + EncodeTime(13, 7, 9, 45);
  const TDateTime midnight = EncodeDate(2024, 12, 31);
  struct TCase {
    std::string Name;
    Variant Value;
    std::string Stored;
    Variant Default;
    Variant Read;
  };
  const std::vector<TCase> cases = {
      {"flag", Variant(true), "#B:True", Variant(), Variant(true)},
      {"off", Variant(false), "#B:False", Variant(true), Variant(false)},
      {"count", Variant(int32_t(42)), "#N:42", Variant(int32_t(7)), Variant(int32_t(42))},
      // 64-bit integers read back whole (a 32-bit read gave the default).
      {"big", Variant(int64_t(5000000000)), "#N:5000000000", Variant(int32_t(7)), Variant(int64_t(5000000000))},
      {"ratio", Variant(1.5), "#F:1.5", Variant(), Variant(1.5)},
      {"small", Variant(-0.25), "#F:-0.25", Variant(), Variant(-0.25)},
      {"when", Variant::FromDate(moment), "#D:5.3.2024 13:07:09.45", Variant(), Variant::FromDate(moment)},
      {"day", Variant::FromDate(midnight), "#D:31.12.2024", Variant(), Variant::FromDate(midnight)},
      {"none", Variant::Null(), "", Variant(), Variant(std::string())},
      {"text", Variant(std::string("plain words")), "plain words", Variant(), Variant(std::string("plain words"))},
      // A text that begins with a prefix is stored as it is and reads back typed, as every
      // client and the node read it.
      {"typed", Variant(std::string("#N:12")), "#N:12", Variant(), Variant(int32_t(12))},
  };
  std::vector<std::vector<std::string>> rows;
  for (const TCase& c : cases) {
    fSettings->SetValue(c.Name, c.Value);
    EXPECT_EQ(fFake->LastOf("SettingsUpdate").Args, (std::vector<std::string>{A::Arg(c.Name), A::Arg(c.Stored)}))
        << c.Name;
    rows.push_back({c.Name, c.Stored});
  }
  // Texts another client stored: a number that does not parse gives the default.
  rows.push_back({"broken", "#N:abc"});
  rows.push_back({"brokenfloat", "#F:1,5"});
  fFake->DataResult = SettingRows(rows);
  for (const TCase& c : cases) {
    const Variant read = fSettings->ValueDefault(c.Name, c.Default);
    EXPECT_EQ(read.BaseType(), c.Read.BaseType()) << c.Name;
    EXPECT_TRUE(VarSameValue(read, c.Read)) << c.Name << ": " << VarToStr(read);
  }
  EXPECT_TRUE(VarSameValue(fSettings->ValueDefault("count", Variant(std::string("other"))), Variant(int32_t(42))));
  EXPECT_TRUE(VarSameValue(fSettings->ValueDefault("broken", Variant(int32_t(7))), Variant(int32_t(7))));
  EXPECT_TRUE(VarSameValue(fSettings->ValueDefault("broken", Variant()), Variant(int32_t(0))));
  EXPECT_TRUE(VarSameValue(fSettings->ValueDefault("brokenfloat", Variant(2.25)), Variant(2.25)));
  EXPECT_TRUE(fSettings->GetValue("absent").IsEmpty());
  EXPECT_EQ(fFake->CountOf("SettingsRead"), 1);
}

TEST_F(ServerSettingsTest, NamesIgnoreCaseAndKeepTheNodesSpellingAndOrder) {
  fFake->DataResult = SettingRows({{"Zeta", "last"}, {"alpha", "#N:2"}, {"ALPHA", "#N:3"}});
  EXPECT_EQ(fSettings->Identifiers(), (std::vector<std::string>{"Zeta", "alpha", "ALPHA"}));
  EXPECT_TRUE(fSettings->ValueExists("zeta"));
  EXPECT_FALSE(fSettings->ValueExists("zet"));
  // The first row of the name decides.
  EXPECT_TRUE(VarSameValue(fSettings->ValueDefault("Alpha", Variant(int32_t(0))), Variant(int32_t(2))));
  EXPECT_TRUE(VarSameValue(fSettings->ValueDefault("missing", Variant(std::string("d"))), Variant(std::string("d"))));
}

TEST_F(ServerSettingsTest, OneReadIsKeptUntilAChangeMadeThroughIt) {
  fFake->DataResult = SettingRows({{"a", "1"}});
  fSettings->GetValue("a");
  fSettings->Identifiers();
  EXPECT_EQ(fFake->CountOf("SettingsRead"), 1);

  fSettings->SetValue("a", Variant(int32_t(2)));
  fSettings->ValueExists("a");
  EXPECT_EQ(fFake->CountOf("SettingsRead"), 2);

  fSettings->DeleteValue("a");
  EXPECT_EQ(fFake->LastOf("SettingsDelete").Args, std::vector<std::string>{A::Arg("a")});
  fSettings->ValueExists("a");
  EXPECT_EQ(fFake->CountOf("SettingsRead"), 3);

  // A failing write or delete leaves the kept rows.
  fFake->Failures["SettingsUpdate"] = std::make_exception_ptr(EClientError("T", "SettingsUpdate", -1, esError, "no"));
  fFake->Failures["SettingsDelete"] = std::make_exception_ptr(EClientError("T", "SettingsDelete", -1, esError, "no"));
  EXPECT_THROW(fSettings->SetValue("a", Variant(int32_t(3))), EClientError);
  EXPECT_THROW(fSettings->DeleteValue("a"), EClientError);
  fSettings->GetValue("a");
  EXPECT_EQ(fFake->CountOf("SettingsRead"), 3);

  // A failing read keeps nothing: the next read asks again.
  fFake->Failures.clear();
  fSettings->SetValue("a", Variant(int32_t(4)));
  fFake->Failures["SettingsRead"] = std::make_exception_ptr(EClientError("T", "SettingsRead", -1, esError, "down"));
  EXPECT_THROW(fSettings->GetValue("a"), EClientError);
  fFake->Failures.clear();
  EXPECT_TRUE(VarSameValue(fSettings->GetValue("a"), Variant(std::string("1"))));
  EXPECT_EQ(fFake->CountOf("SettingsRead"), 5);
}

TEST_F(ServerSettingsTest, ClearIsRefusedAndSendsNothing) {
  try {
    fSettings->Clear();
    ADD_FAILURE() << "Clear raised nothing";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "ServerSettings.Clear() method is not supported");
  }
  EXPECT_TRUE(fFake->Calls.empty());
}

}  // namespace
}  // namespace kestrova::test
