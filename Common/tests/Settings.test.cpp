// Settings.test.cpp - typed values in the settings file, nested sections, session settings.
#include <gtest/gtest.h>

#include <cfloat>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "Common.Environment.h"
#include "Common.Rtl.IniFile.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Settings.h"
#include "TestTempDir.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

// Gives each test a settings root over an INI file in a temporary directory of its own, so no test
// sees another's keys.
class SettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    fFile = fDir + "/kestrova.command.ini";
    fRoot = MakeRef<TSettings>("kestrova.command", fFile);
  }
  void TearDown() override { fRoot = nullptr; }
  // What the file holds for a key, read by a fresh INI file.
  std::string Stored(const std::string& section, const std::string& key) const {
    // Going to the file instead of fRoot proves that a write reached the disk. The fallback text
    // tells a missing key from one stored with an empty value.
    return TMemIniFile(fFile).ReadString(section, key, "<missing>");
  }
  test::TTempDir fTemp{"settings"};
  // Members are initialised in the order of declaration, so fTemp has to stay above this line.
  const std::string fDir = fTemp.Path();
  std::string fFile;
  TRef<TSettings> fRoot;
};

TEST_F(SettingsTest, TypedValuesAreStoredWithTheirPrefixesAndReadBackWithTheirTypes) {
  struct Case {
    const char* name;
    Variant value;
    const char* stored;
    Variant expected;  // what a fresh object reads back
  };
  // Integers come back in the narrowest of three types: 42 and the byte 200 as int32, 5000000000
  // as int64, and 18446744073709551615 as uint64. Currency counts ten-thousandths, so 12345 is
  // 1.2345 and returns as a double. In dates the milliseconds are a plain number: .5 is 5 ms, not
  // half a second. Prefixes are case-sensitive, so "#n:1" needs no escape.
  const Case cases[] = {
      {"int", Variant(int32_t(42)), "#N:42", Variant(int32_t(42))},
      {"negative", Variant(int32_t(-7)), "#N:-7", Variant(int32_t(-7))},
      {"big", Variant(int64_t(5000000000LL)), "#N:5000000000", Variant(int64_t(5000000000LL))},
      {"unsigned", Variant(uint64_t(18446744073709551615ULL)), "#N:18446744073709551615",
       Variant(uint64_t(18446744073709551615ULL))},
      {"byte", Variant::FromByte(200), "#N:200", Variant(int32_t(200))},
      {"float", Variant(2.5), "#F:2.5", Variant(2.5)},
      {"tenth", Variant(0.1), "#F:0.1", Variant(0.1)},
      {"huge", Variant(1e20), "#F:1E20", Variant(1e20)},
      // 15 digits when they read back, else the shortest that do; -0 keeps its sign.
      {"exact", Variant(0.30000000000000004), "#F:0.30000000000000004", Variant(0.30000000000000004)},
      {"largest", Variant(DBL_MAX), "#F:1.7976931348623157E308", Variant(DBL_MAX)},
      {"minusZero", Variant(-0.0), "#F:-0", Variant(-0.0)},
      {"currency", Variant::FromCurrency(TCurrency{12345}), "#F:1.2345", Variant(1.2345)},
      {"yes", Variant(true), "#B:True", Variant(true)},
      {"no", Variant(false), "#B:False", Variant(false)},
      {"day", Variant::FromDate(EncodeDate(2024, 3, 5)), "#D:5.3.2024", Variant::FromDate(EncodeDate(2024, 3, 5))},
      {"moment", Variant::FromDate(EncodeDateTime(2024, 3, 5, 14, 7, 9, 5)), "#D:5.3.2024 14:07:09.5",
       Variant::FromDate(EncodeDateTime(2024, 3, 5, 14, 7, 9, 5))},
      {"morning", Variant::FromDate(EncodeDateTime(2024, 12, 31, 9, 0, 0, 250)), "#D:31.12.2024 9:00:00.250",
       Variant::FromDate(EncodeDateTime(2024, 12, 31, 9, 0, 0, 250))},
      {"text", Variant("plain text"), "plain text", Variant("plain text")},
      {"empty", Variant(""), "", Variant("")},
      // Texts that look like stored values read back as the texts they are.
      {"looksNumber", Variant("#N:12"), "#S:#N:12", Variant("#N:12")},
      {"looksDate", Variant("#D:5.3.2024"), "#S:#D:5.3.2024", Variant("#D:5.3.2024")},
      {"looksEscaped", Variant("#S:x"), "#S:#S:x", Variant("#S:x")},
      {"lowerCase", Variant("#n:1"), "#n:1", Variant("#n:1")},
  };
  for (const auto& c : cases) fRoot->SetValue(c.name, c.value);
  // A second object has nothing in memory, so what it returns was decoded from the file.
  TRef<TSettings> fresh = MakeRef<TSettings>("kestrova.command", fFile);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Stored("kestrova.command", c.name), c.stored);
    Variant v = fresh->GetValue(c.name);
    EXPECT_TRUE(v.Identical(c.expected)) << "type " << v.Type() << " text " << VarToStr(v);
  }
}

TEST_F(SettingsTest, NullDeletesAndArraysAreNotStored) {
  fRoot->SetValue("a", Variant(int32_t(1)));
  fRoot->SetValue("a", Variant::Null());
  EXPECT_FALSE(fRoot->ValueExists("a"));
  // An array is passed over without an exception, so a caller learns of it only by asking for the
  // key.
  fRoot->SetValue("arr", Variant::FromBytes("xy"));
  EXPECT_FALSE(fRoot->ValueExists("arr"));
  // The section still exists, so a missing key reads as the (empty) default's text.
  EXPECT_TRUE(fRoot->GetValue("a").Identical(Variant("")));
}

TEST_F(SettingsTest, DefaultsBeforeAndAfterTheSectionExists) {
  Variant v = fRoot->ValueDefault("count", Variant(int32_t(5)));
  EXPECT_TRUE(v.Identical(Variant(int32_t(5))));  // no section: the default as it is
  // Asking with a default writes nothing: neither the key nor the section is created.
  EXPECT_FALSE(fRoot->Exists());
  // Another key is enough to create the section, and from then on the same question about "count"
  // gives the text "5" instead of the number 5.
  fRoot->SetValue("other", Variant("x"));
  EXPECT_TRUE(fRoot->Exists());
  v = fRoot->ValueDefault("count", Variant(int32_t(5)));
  EXPECT_TRUE(v.Identical(Variant("5")));  // the section exists: the default's text
  EXPECT_TRUE(fRoot->GetValue("missing").Identical(Variant("")));
}

TEST_F(SettingsTest, UnreadableStoredValuesFallBackToTheDefault) {
  {
    // The values are planted directly in the file, as SetValue would not produce them, and before
    // the settings object below is created. The date is 31 February.
    TIniFile ini(fFile);
    ini.WriteString("kestrova.command", "n", "#N:12x");
    ini.WriteString("kestrova.command", "f", "#F:1,5");
    ini.WriteString("kestrova.command", "b", "#B:maybe");
    ini.WriteString("kestrova.command", "d", "#D:31.2.2024");
  }
  TRef<TSettings> s = MakeRef<TSettings>("kestrova.command", fFile);
  // The stored prefix decides the type of the result. A default of that type is returned as it is,
  // and a number is converted where #F asks for one, so 3 becomes 3.0. Otherwise a fixed value is
  // used: 0 for #N, False for #B even if the default is the integer 1, and -700000 for #D.
  EXPECT_TRUE(s->ValueDefault("n", Variant(int32_t(7))).Identical(Variant(int32_t(7))));
  EXPECT_TRUE(s->ValueDefault("n", Variant("x")).Identical(Variant(int32_t(0))));
  EXPECT_TRUE(s->ValueDefault("f", Variant(int32_t(3))).Identical(Variant(3.0)));
  EXPECT_TRUE(s->ValueDefault("b", Variant(true)).Identical(Variant(true)));
  EXPECT_TRUE(s->ValueDefault("b", Variant(int32_t(1))).Identical(Variant(false)));
  EXPECT_TRUE(s->ValueDefault("d", Variant()).Identical(Variant::FromDate(-700000)));
  EXPECT_TRUE(s->ValueDefault("d", Variant::FromDate(2.5)).Identical(Variant::FromDate(2.5)));
}

TEST_F(SettingsTest, NestedSections) {
  TRef<TSettings> main = fRoot->GetSettings("Main");
  // Nested objects all live in the same file. The section name is the chain of names joined with
  // hyphens, and asking for a name again returns the object already made.
  TRef<TSettings> grid = main->GetSettings("Grid");
  EXPECT_EQ(grid->Section(), "kestrova.command-Main-Grid");
  EXPECT_EQ(fRoot->GetSettings("Main").get(), main.get());
  grid->SetValue("width", Variant(int32_t(640)));
  EXPECT_EQ(Stored("kestrova.command-Main-Grid", "width"), "#N:640");

  // Names that differ only in case are two objects over one section.
  TRef<TSettings> other = fRoot->GetSettings("main");
  EXPECT_NE(other.get(), main.get());
  main->SetValue("k", Variant("v"));
  // The two objects share live content: a value set through one is visible through the other at
  // once, with no reloading.
  EXPECT_TRUE(other->GetValue("k").Identical(Variant("v")));

  // DeleteValue of a nested name removes that object's whole section and the key.
  fRoot->SetValue("Grid", Variant("key"));
  TRef<TSettings> rootGrid = fRoot->GetSettings("Grid");
  rootGrid->SetValue("x", Variant(int32_t(1)));
  fRoot->DeleteValue("Grid");
  EXPECT_FALSE(fRoot->ValueExists("Grid"));
  EXPECT_FALSE(rootGrid->Exists());
  EXPECT_EQ(Stored("kestrova.command-Grid", "x"), "<missing>");

  // Clear erases only the own section.
  main->Clear();
  // Clearing does not descend: the width stored under Main-Grid outlives its parent section.
  EXPECT_FALSE(main->Exists());
  EXPECT_EQ(Stored("kestrova.command-Main-Grid", "width"), "#N:640");
}

TEST_F(SettingsTest, IdentifiersAreSortedWithoutRegardToCase) {
  EXPECT_TRUE(fRoot->Identifiers().empty());
  fRoot->SetValue("c", Variant(int32_t(1)));
  fRoot->SetValue("a", Variant(int32_t(1)));
  fRoot->SetValue("B", Variant(int32_t(1)));
  // Neither the order of insertion (c, a, B) nor a comparison by character code, which puts B
  // first, gives this result.
  EXPECT_EQ(fRoot->Identifiers(), (std::vector<std::string>{"a", "B", "c"}));
}

TEST_F(SettingsTest, StreamAndDateValues) {
  // The length is needed because the first byte is zero and would otherwise end the string at
  // once.
  TMemoryStream in(std::string("\x00\x01\xab\xff", 4));
  in.SetPosition(3);  // the whole stream is stored, whatever its position
  fRoot->SetStreamValue("blob", in);
  EXPECT_EQ(Stored("kestrova.command", "blob"), "0001ABFF");
  // The reference is to a stream that belongs to the settings object and is used again by the next
  // call. The request for a missing key below empties the stream out refers to, so a caller must
  // copy the bytes before asking for another value.
  TMemoryStream& out = fRoot->GetStreamValue("blob");
  EXPECT_EQ(out.GetPosition(), 0);
  EXPECT_EQ(out.Bytes(), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(&fRoot->GetStreamValue("missing"), &out);
  EXPECT_EQ(out.GetSize(), 0);

  TDateTime at = EncodeDateTime(2024, 3, 5, 14, 7, 9, 0);
  fRoot->SetDateValue("when", at);
  EXPECT_DOUBLE_EQ(fRoot->GetDateValue("when", 0), at);
  EXPECT_DOUBLE_EQ(fRoot->GetDateValue("never", 1.25), 1.25);
}

TEST_F(SettingsTest, AnUnwritableFileRaisesAndKeepsTheChangeInMemory) {
  // The directory does not exist, so the file cannot be created. The exception reports the failed
  // save only: the value stays readable, and memory and disk differ from then on.
  TRef<TSettings> s = MakeRef<TSettings>("prog", fDir + "/no-such-dir/prog.ini");
  EXPECT_THROW(s->SetValue("k", Variant(int32_t(1))), EFCreateError);
  EXPECT_TRUE(s->GetValue("k").Identical(Variant(int32_t(1))));
}

TEST_F(SettingsTest, EveryWriteKeepsWhatAnotherWriterOfTheFileWroteMeanwhile) {
  // A second root over the same file stands for another process: it writes after this root read.
  struct Case {
    const char* name;
    std::function<void(TSettings&)> write;
  };
  const Case cases[] = {
      {"SetValue", [](TSettings& s) { s.SetValue("mine", Variant(int32_t(1))); }},
      {"null", [](TSettings& s) { s.SetValue("mine", Variant::Null()); }},
      {"DeleteValue", [](TSettings& s) { s.DeleteValue("mine"); }},
      {"SetStreamValue",
       [](TSettings& s) {
         TMemoryStream bytes;
         bytes.WriteString("ab");
         bytes.SetPosition(0);
         s.SetStreamValue("mine", bytes);
       }},
      {"SetDateValue", [](TSettings& s) { s.SetDateValue("mine", 45000.5); }},
      {"nested SetValue", [](TSettings& s) { s.GetSettings("UI")->SetValue("mine", Variant("x")); }},
      {"nested Clear", [](TSettings& s) { s.GetSettings("Mine")->Clear(); }},
  };
  // The root has now read and written the file, so what it holds in memory is out of date as soon
  // as the other root writes.
  fRoot->SetValue("first", Variant("one"));
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new key in each round, so that a key kept by an earlier round cannot hide a loss in this
    // one.
    const std::string key = "other" + std::to_string(++round);
    TRef<TSettings> other = MakeRef<TSettings>("kestrova.command", fFile);
    other->SetValue(key, Variant(int32_t(round)));
    other->GetSettings("UI")->SetValue(key, Variant("ui"));
    // If the root saved just what it remembers, the two keys written above would vanish. Removing
    // a key that is not there and clearing an empty section are included, as they too may rewrite
    // the file.
    c.write(*fRoot);
    EXPECT_EQ(Stored("kestrova.command", key), "#N:" + std::to_string(round));
    EXPECT_EQ(Stored("kestrova.command-UI", key), "ui");
    EXPECT_EQ(Stored("kestrova.command", "first"), "one");
  }
}

TEST_F(SettingsTest, WritersAtOnceOverOneFileEndWithEveryKey) {
  constexpr int kWriters = 3, kKeys = 150;
  {
    TMemIniFile seed(fFile);
    seed.WriteString("Elsewhere", "kept", "as it was");
    // The values are held in memory until this call, which must come before the threads start.
    seed.UpdateFile();
  }
  std::vector<std::thread> writers;
  // Every thread uses its own key names, w0k0 to w2k149, so no write replaces another and each
  // missing key is a lost update. The number w is captured by value because the loop goes on while
  // the threads run.
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([this, w] {
      // Each its own root, as each process has its own.
      TRef<TSettings> own = MakeRef<TSettings>("kestrova.command", fFile);
      for (int k = 0; k < kKeys; ++k)
        own->SetValue("w" + std::to_string(w) + "k" + std::to_string(k), Variant(int32_t(k)));
    });
  // All writers must be finished before the file is read, and the lambdas use the fixture's path
  // until then.
  for (std::thread& t : writers) t.join();
  TMemIniFile file(fFile);
  // Three writers with 150 keys each make 450. The count finds any loss, and the loop below
  // samples the values at k = 0, 37, 74, 111 and 148.
  EXPECT_EQ(file.ReadSection("kestrova.command").size(), static_cast<size_t>(kWriters * kKeys));
  for (int w = 0; w < kWriters; ++w)
    for (int k = 0; k < kKeys; k += 37)
      EXPECT_EQ(file.ReadString("kestrova.command", "w" + std::to_string(w) + "k" + std::to_string(k), ""),
                "#N:" + std::to_string(k));
  EXPECT_EQ(file.ReadString("Elsewhere", "kept", ""), "as it was");
}

TEST_F(SettingsTest, BadKeysAreRefused) {
  // An INI file holds one entry per line, so a line break in a key or a value would split it into
  // two. Both are refused before anything is changed, which is why the section does not exist
  // afterwards.
  EXPECT_THROW(fRoot->SetValue("two\nlines", Variant("x")), EArgumentException);
  EXPECT_THROW(fRoot->SetValue("k", Variant("two\nlines")), EArgumentException);
  EXPECT_FALSE(fRoot->Exists());
}

TEST_F(SettingsTest, TheRootIsNamedAfterTheProgram) {
  TEnvironmentOptions o;
  // The environment belongs to the whole process, so both directories are placed in the test's
  // temporary one before Settings() is used.
  o.Root = fDir + "/root";
  o.TempDir = fDir + "/tmp";
  o.ApplicationFileName = "/opt/x/bin/kestrova.command";
  ResetEnvironment(o);
  // The name is the last part of the program's path. The part after the dot stays, as it is not
  // treated as an extension.
  EXPECT_EQ(Settings().Name(), "kestrova.command");
  EXPECT_EQ(Settings().Section(), "kestrova.command");
  EXPECT_EQ(&Settings(), &Settings());
}

TEST_F(SettingsTest, TheUserInterfaceSettingsAreTheNestedObjectUI) {
  TEnvironmentOptions o;
  o.Root = fDir + "/root";
  o.TempDir = fDir + "/tmp";
  ResetEnvironment(o);
  TRef<TSettings> ui = SettingsUI();
  ASSERT_TRUE(ui);
  EXPECT_EQ(ui->Name(), "UI");
  // The parent is the program-wide root and not the fixture's fRoot, which is a separate object.
  EXPECT_EQ(ui->Parent(), &Settings());
  EXPECT_EQ(SettingsUI().get(), ui.get());
}

TEST(SessionSettings, InMemoryValues) {
  TRef<TSessionSettings> s = MakeRef<TSessionSettings>();
  // The rest of the test goes through the interface, as code that does not care where its settings
  // are stored would do.
  TRef<ISettingsStorage> store(s.get());
  store->SetValue("Key", Variant(int32_t(1)));
  // Keys are compared exactly, so these are two entries with values of different types.
  store->SetValue("key", Variant("two"));
  EXPECT_TRUE(store->GetValue("Key").Identical(Variant(int32_t(1))));
  EXPECT_TRUE(store->GetValue("key").Identical(Variant("two")));
  // A missing key gives an empty variant here, and a default comes back with its type unchanged.
  // Settings in a file return texts in both cases once their section exists.
  EXPECT_TRUE(store->GetValue("none").IsEmpty());
  EXPECT_TRUE(store->ValueDefault("none", Variant(2.5)).Identical(Variant(2.5)));
  EXPECT_TRUE(store->ValueExists("key"));
  EXPECT_EQ(store->Identifiers().size(), 2u);
  store->DeleteValue("key");
  EXPECT_FALSE(store->ValueExists("key"));
  store->Clear();
  EXPECT_TRUE(store->Identifiers().empty());
  EXPECT_TRUE(Supports<ISettingsStorage>(s.get()));
}

}  // namespace
