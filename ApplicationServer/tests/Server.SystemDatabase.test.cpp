// Server.SystemDatabase.test.cpp - the parts of the system database's creation that need no
// database: the script format, version numbers, the update folders of an installation folder, the
// key fields of the import, plain names and the order of the classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Rtl.StringList.h"
#include "FakeDataClass.h"
#include "FakeServerDataClasses.h"
#include "Server.SystemDatabase.h"
#include "TestTempDir.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Traced: the first line makes ^ the terminator. The second line holds it, so its text is dropped
// and the statement it ends is empty and not kept. The third line has no terminator and stays open
// until the end of the text, which leaves one statement.
TEST(CreationScript, TheFirstLineSetsTheTerminatorAndALineHoldingItEndsTheStatement) {
  // The text before the caret on the terminator line is dropped; the open statement at the end is
  // kept with its line feed.
  const auto statements = SplitCreationScript("set term ^ ;\ncreate table A (X int)^\ncreate table B (Y int)", "", "");
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_EQ(statements[0], "create table B (Y int)\n");
}

// The terminator may have several characters, and the carriage return after the first line does
// not become part of it. Three terminator lines give two statements; the last one counts without a
// line feed. Both placeholders on one line are replaced.
TEST(CreationScript, StatementsRunUpToTheirTerminatorLineWithTheirPlaceholdersReplaced) {
  const std::string text =
      "SET TERM !! ;\r\n"
      "create view V as\n"
      "select * from ${SCHEMA}.T where H = '${HOST}' and G = '${HOST}'\n"
      "!!\n"
      "\n"
      "!!\n"
      "grant all on V to ${SCHEMA}\n"
      "!!";
  const auto statements = SplitCreationScript(text, "db.example", "kestrova");
  ASSERT_EQ(statements.size(), 2u) << "the empty statement between two terminators is not kept";
  EXPECT_EQ(statements[0], "create view V as\nselect * from kestrova.T where H = 'db.example' and G = 'db.example'\n");
  EXPECT_EQ(statements[1], "grant all on V to kestrova\n");
}

// Semicolons do not split anything here: without a terminator from the first line the result is
// empty, and no error is raised.
TEST(CreationScript, AFirstLineWithoutSetTermGivesNoStatement) {
  EXPECT_TRUE(SplitCreationScript("create table A (X int);\ncreate table B (Y int);\n", "", "").empty());
  EXPECT_TRUE(SplitCreationScript("", "", "").empty());
}

TEST(SystemVersion, TextsGiveTheirNumbersAndBack) {
  // The number is the first part times 100 plus the second: 12.07 gives 12 * 100 + 7 = 1207. A
  // missing second part counts as 0, so "2" gives 200, and a third part is ignored, so 1.3.18 and
  // 1.3.20 both give 103.
  const struct {
    const char* Text;
    int32_t Number;
  } cases[] = {{"1.3.18", 103}, {"1.10", 110}, {"2.0", 200}, {"1.3", 103}, {"1.3.20", 103},
               {"2", 200},      {"0.5", 5},    {"12.07", 1207}};
  for (const auto& c : cases) EXPECT_EQ(SystemVersionNumber(c.Text), c.Number) << c.Text;
  // The way back loses the third part and does not pad the second: 103 becomes 1.3, not 1.03.
  EXPECT_EQ(SystemVersionText(103), "1.3");
  EXPECT_EQ(SystemVersionText(110), "1.10");
  EXPECT_EQ(SystemVersionText(200), "2.0");
}

// Parts are checked strictly: an empty part, a sign and a blank before the point raise just as
// letters do.
TEST(SystemVersion, APartThatIsNoIntegerRaises) {
  for (const char* text : {"", "x", "1.x", "1.", ".3", "1.-3", "1 .3"})
    EXPECT_THROW(SystemVersionNumber(text), EConvertError) << text;
}

TEST(UpdateFolders, OnlyThoseAboveTheVersionLowestFirst) {
  test::TTempDir dir("ks-updates");
  const std::string folder = dir.Path() + "/dbinit/";
  for (const char* name : {"update1.10", "update1.3", "update1.2", "update1.3.20", "Update2", "updates-old.txt", "other"})
    fs::create_directories(folder + name);
  // A file is no update folder, whatever its name.
  fs::remove(folder + "updates-old.txt");
  // By its name this file would give 909, above each version asked for below, so its absence from
  // the results shows that only folders count.
  std::ofstream(folder + "update9.9") << "no folder";

  // The order follows the numbers, not the text: 1.3 (103) comes before 1.10 (110). update1.2
  // gives 102, which is not above 102, and is left out. The prefix matches in any case, so Update2
  // is found as 200.
  EXPECT_EQ(UpdateFolders(folder, 102),
            (std::vector<std::string>{folder + "update1.3/", folder + "update1.3.20/", folder + "update1.10/",
                                      folder + "Update2/"}));
  // At 1.3.18 (103) update1.3.20 gives 103 too and is not applied.
  EXPECT_EQ(UpdateFolders(folder, 103), (std::vector<std::string>{folder + "update1.10/", folder + "Update2/"}));
  EXPECT_TRUE(UpdateFolders(folder, 200).empty());
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(UpdateFolders(dir.Path() + "/missing/", 0).empty());
}

// What follows the prefix "update" must be a version. Here it is "x1", and the error ends the
// whole listing instead of passing over the folder.
TEST(UpdateFolders, AVersionTextThatIsNoNumberRaises) {
  test::TTempDir dir("ks-updates");
  fs::create_directories(dir.Path() + "/updatex1");
  EXPECT_THROW(UpdateFolders(dir.Path(), 100), EConvertError);
}

TEST(ImportKeys, ByTableWithoutRegardToCase) {
  // The key vectors are compared as a whole, so the order of the fields counts too. SYS$VIEWER
  // contains $V without ending in it and gets the plain ID, unlike SYS$DATA$V.
  const struct {
    const char* Table;
    std::vector<std::string> Keys;
  } cases[] = {{"SYS$CLASS_STORAGE", {"CLS", "STORAGE"}},
               {"sys$dependency", {"CLASS_NAME", "FIELD_NAME"}},
               {"SYS$GRANTEE_RELATION", {"GRANTEE", "GRANTEE_PARENT"}},
               {"Sys$Grantee_Rights", {"GRANTEE", "ID"}},
               {"SYS$BINARIES", {"ID", "TYP"}},
               {"SYS$GRANTEE", {"ID"}},
               {"SYS$STORAGE", {"ID"}},
               // A record has many versions and a version many files.
               {"SYS$DATA$V", {"VER"}},
               {"sys$data$f", {"ID", "VER"}},
               {"ORDERS$A", {"ID", "ACSUSR"}},
               {"SYS$VIEWER", {"ID"}}};
  for (const auto& c : cases) EXPECT_EQ(ImportKeyFields(c.Table), c.Keys) << c.Table;
}

// The whole name is checked, so one wrong character at its end, such as the carriage return, is
// enough to refuse it. An empty name and a letter outside ASCII are refused as well.
TEST(PlainTableNames, LettersDigitsUnderscoreAndDollarOnly) {
  for (const char* name : {"SYS$GRANTEE", "sys$data", "ORDERS_2", "A"}) EXPECT_TRUE(IsPlainTableName(name)) << name;
  for (const char* name : {"", "SYS$X;DROP", "../etc", "A B", "A.B", "SYS$GRANTEE\r", "Ä"})
    EXPECT_FALSE(IsPlainTableName(name)) << name;
}

TEST(ClassOrder, EachClassAfterItsBaseAndTheClassesItDependsOn) {
  auto classes = MakeRef<TFakeServerDataClasses>();
  TRef<IDataClass> invoice = classes->Add("1", "", "INVOICE", "", 0, nullptr);
  TRef<IDataClass> document = classes->Add("2", "", "DOCUMENT", "", 0, nullptr);
  TRef<IDataClass> customer = classes->Add("3", "", "CUSTOMER", "", 0, nullptr);
  classes->Add("4", "", "LONELY", "", 0, nullptr);
  // INVOICE was added before its base DOCUMENT and before CUSTOMER, so simply keeping the order of
  // adding would fail the checks below.
  dynamic_cast<TFakeDataClass&>(*invoice).SetBaseClass(document);

  TRef<TData> dependencies = MakeRef<TData>();
  dependencies->GetFields()->Add("CLASS_NAME");
  dependencies->GetFields()->Add("FIELD_NAME");
  dependencies->GetFields()->Add("REF_CLASS_NAME");
  // Only the first row orders anything: "customer" finds CUSTOMER in spite of its case. A
  // reference to an unknown class and an empty one are passed over without an error.
  const std::vector<std::vector<std::string>> rows{
      {"INVOICE", "CUSTOMER_ID", "customer"}, {"DOCUMENT", "OWNER", "NO_SUCH_CLASS"}, {"INVOICE", "X", ""}};
  dependencies->SetRecordsCount(static_cast<int32_t>(rows.size()));
  for (int32_t r = 0; r < static_cast<int32_t>(rows.size()); ++r)
    for (int32_t f = 0; f < 3; ++f) dependencies->SetValue(r, f, Variant(rows[r][f]));

  std::vector<std::string> order;
  for (const TRef<IDataClass>& c : SystemClassOrder(*classes, TRef<IData>(dependencies.get())))
    order.push_back(c->GetName());
  ASSERT_EQ(order.size(), 4u);
  // For a name that is not in the order this gives the size, 4. That is why LONELY, which has
  // neither base nor dependency, is compared with 4: it must still be listed.
  auto at = [&](const std::string& name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
  EXPECT_LT(at("DOCUMENT"), at("INVOICE"));
  EXPECT_LT(at("CUSTOMER"), at("INVOICE"));
  EXPECT_NE(at("LONELY"), 4);
  // Without rows of SYS$DEPENDENCY the bases alone order.
  order.clear();
  // With null instead of rows, CUSTOMER is no longer tied to INVOICE, so only the base is checked.
  for (const TRef<IDataClass>& c : SystemClassOrder(*classes, nullptr)) order.push_back(c->GetName());
  EXPECT_LT(at("DOCUMENT"), at("INVOICE"));
}

}  // namespace
}  // namespace kestrova
