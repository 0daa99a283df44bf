// Server.Service.Storage.Definitions.test.cpp - the definition files of the system tables as the
// build installs them beside a program: each loads in its form, passes the field check and holds
// the columns the services read and write, with their types.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Environment.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using DT = TDataClassField::DataType;

// A Size of 0 or more must match exactly; a negative one asks for some size above 0 without fixing
// it.
struct TExpectedColumn {
  const char* Name;
  DT Type;
  int32_t Size;
};

// Table is compared with the definition's own name for a ".def" file and with the source of the
// listed columns for both kinds of file. An empty Columns list still has the file loaded and
// verified.
struct TDefinitionCase {
  const char* File;
  const char* Table;
  std::vector<TExpectedColumn> Columns;
};

const TExpectedColumn Id32(const char* name) { return {name, DT::dtFixString, 32}; }
const TExpectedColumn Flag(const char* name) { return {name, DT::dtFixString, 1}; }
const TExpectedColumn Time(const char* name) { return {name, DT::dtDateTime, 0}; }
const TExpectedColumn Int(const char* name) { return {name, DT::dtInteger, 0}; }
// The -1 leaves the length of a text column to the definition file, so widening such a column does
// not break the test.
const TExpectedColumn Text(const char* name) { return {name, DT::dtVarString, -1}; }

// Lists the columns that must be there, not the full set: a file may define more and still pass.
const std::vector<TDefinitionCase> kDefinitionCases = {
    {"$grantee.def", "SYS$GRANTEE",
     {Id32("ID"), Int("TYP"), {"NAME", DT::dtVarString, 20}, Text("LABEL"), Text("DSDN"), Flag("ENABLED"),
      Text("DESCRIPTION"), Text("OCCUPATION"), Text("TITLE"), Text("EMAIL"), Int("LOCKPER"), Text("LANG")}},
    {"storages.fields", "SYS$STORAGE",
     {Id32("ID"), Flag("TYP"), Text("NAME"), Text("LABEL"), Text("DESCRIPTION"), Flag("REPLG"), Flag("READONLY"),
      Text("OPT"), Time("APS"), Time("APE"), Text("DSNAME"), Text("DSHOST"), Text("DSUSER"), Text("DSPWD"),
      Text("DSCHARSET"), Flag("DSUTC"), Text("DSDRIVER"), Int("DSLICENSE_COUNT"), Text("FSNAME"), Text("FSHOST"),
      Text("FSUSER"), Text("FSPWD"), Text("FSDRIVER"), Int("FSLICENSE_COUNT")}},
    {"$data.def", "SYS$DATA",
     {Id32("ID"), Id32("OUSR"), Id32("CUSR"), Time("CDAT"), Text("CLS"), Int("STATUS"), Id32("VER"), Id32("VERC"),
      Time("VERD"), Int("MAJOR"), Int("MINOR"), Id32("MUSR"), Time("MDAT"), Id32("WVER"), Id32("WVERC"),
      Time("WVERD")}},
    {"remarks.fields", "SYS$NOTE", {Id32("ID"), Id32("CUSR"), Time("DAT"), {"NOTE", DT::dtMemo, 0}}},
    {"$class.def", "SYS$CLASS",
     {Text("BASE"), Text("NAME"), Text("LABEL"), Int("FLAGS"), Text("JSNAME"), Text("DESCRIPTION"), Text("CAT"),
      Text("ICON")}},
    {"dependencys.fields", "SYS$DEPENDENCY",
     {Text("CLASS_NAME"), Text("FIELD_NAME"), Text("REF_CLASS_NAME"), Text("REF_FIELD_NAME"), Text("LABEL"),
      Text("JS"), Int("REF_TYPE"), Int("POS")}},
    {"generators.fields", "SYS$GENERATOR",
     {Id32("ID"), Text("NAME"), Int("STARTWITH"), Int("INCREMENTBY"), {"CODE", DT::dtMemo, 0}}},
    {"$local.def", "SYS$LOCAL",
     {Id32("ID"), Text("TEXTOBJ"), Text("LANG"), Text("TEXTID"), {"TEXT", DT::dtMemo, 0}, Flag("VALID"), Id32("MUSR"),
      Time("MDAT")}},
    {"$viewer.def", "SYS$VIEWER", {Text("NAME")}},
    // The client's applications read these.
    {"$app.def", "SYS$APP",
     {Text("NAME"), Text("BASE"), Id32("PARENT"), Text("LABEL"), Text("DESCRIPTION"), Text("CATEGORY"), Flag("TYP"),
      Text("ICON"), Int("FLAGS"), Text("URL"), {"INFO", DT::dtMemo, 0}}},
    // The client's icons read their format and bytes from these.
    {"$icon.def", "SYS$ICON", {Id32("ID"), Text("NAME"), Text("EXT"), {"DATA", DT::dtBlob, 0}}},
    // The client's certificates read these (the key's password is kept out of the table).
    {"$cert.def", "SYS$CERT", {Text("NAME"), Time("EDAT")}},
    {"$ocr.def", "SYS$OCR", {}},
    // The scheduler's check reads these.
    {"$scheduler.def", "SYS$SCHEDULER", {Text("NAME"), Flag("ENABLED"), Time("NEXTRUNAT")}},
    {"$notf.def", "SYS$NOTF", {}},
};

TEST(SystemDefinitionFiles, EachLoadsVerifiesAndHoldsItsColumns) {
  // Guards the table itself: a row lost in an edit would otherwise reduce the coverage silently.
  ASSERT_EQ(kDefinitionCases.size(), 15u);
  for (const TDefinitionCase& c : kDefinitionCases) {
    SCOPED_TRACE(c.File);
    // Joined without a separator, so ApplicationDir has to end with one.
    const std::string path = Environment().ApplicationDir() + c.File;
    ASSERT_TRUE(fs::exists(path)) << "not installed beside the test program: " << path;
    TClassDefinition definition;
    const std::string file = c.File;
    // The length check comes first because size() - 4 is unsigned and would wrap around for a
    // shorter name. "$ocr.def" has 8 characters, so substr(4) gives ".def".
    if (file.size() > 4 && file.substr(file.size() - 4) == ".def") {
      definition.LoadFromFile(path);
      EXPECT_EQ(definition.GetName(), c.Table);
    } else {
      // A ".fields" file holds a bare field list, so it is loaded into the definition's list and
      // there is no table name to compare.
      definition.GetFields()->LoadFromFile(path);
    }
    // Needed for the rows without columns, where the loop below checks nothing and an empty list
    // could go unnoticed.
    ASSERT_GT(definition.GetFields()->Count(), 0);
    EXPECT_NO_THROW(definition.GetFields()->Verify());
    for (const TExpectedColumn& column : c.Columns) {
      TClassField* field = definition.GetFields()->ByName(column.Name);
      // ASSERT ends the test here, because the lines below dereference the field.
      ASSERT_NE(field, nullptr) << column.Name;
      EXPECT_EQ(field->GetDataType(), column.Type) << column.Name;
      // Id32 demands exactly 32 and Int exactly 0, while Text, with -1, takes the other branch and
      // accepts any positive size.
      if (column.Size >= 0) EXPECT_EQ(field->GetSize(), column.Size) << column.Name;
      else EXPECT_GT(field->GetSize(), 0) << column.Name;
      // A column either names no source or names this table. A field with another table's name as
      // its source would not become a column of this one.
      EXPECT_TRUE(field->GetSource().empty() || field->GetSource() == c.Table) << column.Name;
    }
  }
}

}  // namespace
}  // namespace kestrova
