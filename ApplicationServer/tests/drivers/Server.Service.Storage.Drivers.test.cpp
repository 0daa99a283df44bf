// Server.Service.Storage.Drivers.test.cpp - a system database made from nothing on the backend's
// real driver (SQLite, or PostgreSQL on a throwaway cluster): the system schema written in its
// three passes and the views, read back table for table, column for column and key for key; the
// cascades of SYS$DATA; the password column's width; the rows of the membership and rights views;
// and the document tables and conversion of a class's records.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.h"
#include "DriverTest.h"
#include "FakeDataClass.h"
#include "FakeStorage.h"
#include "ServiceTestSupport.h"
#include "SystemDatabase.h"
#include "Server.Service.Storage.h"

namespace kestrova {
namespace {

using test::Id;

std::string Upper(const std::string& text) { return UnicodeUpperCase(text); }

//! A list of names as one comparable text: upper case, blanks dropped.
std::string NameList(const std::string& text) {
  std::string list;
  for (char c : Upper(text))
    if (c != ' ') list += c;
  return list;
}

//! A table as comparable lines: "COLUMN NAME type size must", "PK NAME fields", "FK NAME fields
//! -> TABLE(fields) rule", "UK NAME fields", "IX NAME unique fields".
std::set<std::string> Shape(ISchemaTableReader& table) {
  std::set<std::string> lines;
  TRef<ISchemaFieldsReader> fields = table.Fields();
  for (int32_t i = 0; i < fields->Count(); ++i) {
    TRef<ISchemaFieldReader> f = fields->ByIndex(i);
    lines.insert("COLUMN " + Upper(f->Name()) + " " + std::to_string(static_cast<int>(f->DataType())) + " " +
                 std::to_string(f->Size()) + (f->IsMust() ? " must" : ""));
  }
  TRef<ISchemaConstraintsReader> keys = table.Constraints();
  for (int32_t i = 0; i < keys->Count(); ++i) {
    TRef<ISchemaConstraintReader> k = keys->ByIndex(i);
    const std::string kind = k->IsPrimaryKey() ? "PK" : k->IsForeignKey() ? "FK" : "UK";
    std::string line = kind + " " + Upper(k->Name()) + " " + NameList(k->FieldName());
    if (k->IsForeignKey())
      line += " -> " + Upper(k->RefTableName()) + "(" + NameList(k->RefFieldName()) + ") " +
              std::to_string(static_cast<int>(k->DeleteRule()));
    lines.insert(line);
  }
  TRef<ISchemaIndicesReader> indices = table.Indices();
  for (int32_t i = 0; i < indices->Count(); ++i) {
    TRef<ISchemaIndexReader> x = indices->ByIndex(i);
    std::string fieldsText;
    for (const std::string& f : x->Fields()) fieldsText += (fieldsText.empty() ? "" : ",") + Upper(f);
    lines.insert("IX " + Upper(x->Name()) + (x->IsUnique() ? " unique " : " ") + fieldsText);
  }
  return lines;
}

class SystemDatabase : public test::SystemDatabaseTest {};

TEST_F(SystemDatabase, MadeFromNothingReadsBackAsTheSystemSchema) {
  // What a storage without any table is to get (once it has SYS$GRANTEE, the grantee tables are
  // left out).
  TRef<ISchemaReader> expected = Supports<ISchemaReader>(Service()->SystemSchema(System(), kAllSchemaKinds));
  Create();
  // Looking at the tables a storage holds asks the node for no class definition.
  EXPECT_EQ(fNode.Root->MetadataReads.load(), 0);
  EXPECT_EQ(fNode.User->MetadataReads.load(), 0);
  TRef<ISchemaTablesReader> tables = expected->TablesCreate();
  ASSERT_EQ(tables->Count(), 24);
  for (int32_t i = 0; i < tables->Count(); ++i) {
    TRef<ISchemaTableReader> want = tables->ByIndex(i);
    SCOPED_TRACE(want->TableName());
    auto named = MakeRef<TFakeDataClass>(want->TableName());
    TRef<ISchema> read = Transaction()->Schema(System(), TRef<IDataClass>(named.get()));
    read->Read();
    TRef<ISchemaTablesReader> found = Supports<ISchemaReader>(read)->Tables();
    ASSERT_EQ(found->Count(), 1);
    EXPECT_EQ(Shape(*found->ByIndex(0)), Shape(*want));
  }
}

TEST_F(SystemDatabase, DeletingADataRowRemovesItsVersionsFilesAccessBinariesAndClass) {
  Create();
  const std::string user = Id(1);
  AddGrantee(user, "alice", 1);
  const std::string record = Id(100);
  Exec("INSERT INTO SYS$DATA (ID, CLS, CUSR, STATUS) VALUES (:ID, 'SYS$CLASS', :U, 0)", {{"ID", record}, {"U", user}});
  Exec("INSERT INTO SYS$DATA$V (ID, VER, MAJOR, MINOR, VERC, VERCD) VALUES (:ID, :ID, 1, 0, :U, :T)",
       {{"ID", record}, {"U", user}, {"T", Variant::FromDate(46000.5)}});
  Exec("INSERT INTO SYS$DATA$F (ID, VER, BUILD, FLAG) VALUES (:F, :ID, 1, 0)", {{"F", Id(101)}, {"ID", record}});
  Exec("INSERT INTO SYS$DATA$A (ID, ACSUSR, ACSSTAT) VALUES (:ID, :U, 0)", {{"ID", record}, {"U", user}});
  Exec("INSERT INTO SYS$BINARIES (ID, TYP, BIN) VALUES (:ID, 0, 'definition')", {{"ID", record}});
  Exec("INSERT INTO SYS$CLASS (ID, NAME, FLAGS) VALUES (:ID, 'NOTES', 0)", {{"ID", record}});
  for (const char* table : {"SYS$DATA", "SYS$DATA$V", "SYS$DATA$F", "SYS$DATA$A", "SYS$BINARIES", "SYS$CLASS"})
    ASSERT_EQ(Rows(table), 1) << table;

  Exec("DELETE FROM SYS$DATA WHERE ID = :ID", {{"ID", record}});
  for (const char* table : {"SYS$DATA", "SYS$DATA$V", "SYS$DATA$F", "SYS$DATA$A", "SYS$BINARIES", "SYS$CLASS"})
    EXPECT_EQ(Rows(table), 0) << table;
  // The grantee a row names stays, and a grantee that rows name cannot go.
  EXPECT_EQ(Rows("SYS$GRANTEE"), 1);
  Exec("INSERT INTO SYS$DATA (ID, CUSR, STATUS) VALUES (:ID, :U, 0)", {{"ID", Id(102)}, {"U", user}});
  EXPECT_ANY_THROW(Exec("DELETE FROM SYS$GRANTEE WHERE ID = :U", {{"U", user}}));
}

TEST_F(SystemDatabase, APasswordOfSixtyFiveCharactersIsStoredWhole) {
  Create();
  AddGrantee(Id(1), "alice", 1);
  const std::string password(65, 'x');
  const std::string stored = password.substr(0, 60) + "$pbk=";
  Exec("UPDATE SYS$GRANTEE SET PWD = :P WHERE ID = :ID", {{"P", stored}, {"ID", Id(1)}});
  TRef<IData> data = Select("SELECT PWD FROM SYS$GRANTEE WHERE ID = :ID", {{"ID", Id(1)}});
  ASSERT_EQ(data->GetRecordsCount(), 1);
  EXPECT_EQ(V2Str(data->GetValue(0, 0)), stored);
  EXPECT_EQ(stored.size(), 65u);
  // SQLite keeps any length; PostgreSQL holds the column to its width.
  if (fBackend->Kind() == "PostgreSQL") {
    EXPECT_ANY_THROW(Exec("UPDATE SYS$GRANTEE SET PWD = :P WHERE ID = :ID", {{"P", stored + "y"}, {"ID", Id(1)}}));
  }
}

TEST_F(SystemDatabase, TheViewsFollowGroupsOfGroupsWithoutTheSelfRelationAndWithoutRepeats) {
  Create();
  const std::string alice = Id(1), bob = Id(2), staff = Id(10), everyone = Id(11), office = Id(12);
  AddGrantee(alice, "alice", 1);
  AddGrantee(bob, "bob", 1);
  AddGrantee(staff, "staff", 2);
  AddGrantee(everyone, "everyone", 2);
  AddGrantee(office, "office", 2);
  Relate(alice, staff);
  Relate(staff, everyone);
  Relate(alice, office);
  Relate(office, everyone);  // alice reaches everyone twice
  Relate(bob, office);
  const std::string mine = Id(100), theirs = Id(101), shared = Id(102), bobs = Id(103);
  Grant(alice, mine);
  Grant(everyone, shared);
  Grant(staff, shared);
  Grant(staff, theirs);
  Grant(bob, bobs);

  auto pairs = [&](const std::string& sql) {
    std::vector<std::string> rows;
    TRef<IData> data = Select(sql, {});
    for (int32_t r = 0; r < data->GetRecordsCount(); ++r)
      rows.push_back(V2Str(data->GetValue(r, 0)).substr(28) + "-" + V2Str(data->GetValue(r, 1)).substr(28));
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  EXPECT_EQ(pairs("SELECT GRANTEE, ID FROM V_RIGHTS"),
            (std::vector<std::string>{"0001-0100", "0001-0101", "0001-0102", "0002-0102", "0002-0103",
                                      "0010-0101", "0010-0102", "0011-0102", "0012-0102"}));
  EXPECT_EQ(pairs("SELECT GRANTEE_PARENT, ID FROM V_GRANTEE_MEMBERS"),
            (std::vector<std::string>{"0010-0001", "0011-0001", "0011-0002", "0011-0010", "0011-0012",
                                      "0012-0001", "0012-0002"}));
  EXPECT_EQ(pairs("SELECT MEMBER_OF, ID FROM V_GRANTEE_MEMBER_OF WHERE MEMBER_OF = '" + alice + "'"),
            (std::vector<std::string>{"0001-0010", "0001-0011", "0001-0012"}));
  TRef<IData> member = Select("SELECT NAME, TYP FROM V_GRANTEE_MEMBER_OF WHERE MEMBER_OF = :A AND ID = :G",
                              {{"A", bob}, {"G", everyone}});
  ASSERT_EQ(member->GetRecordsCount(), 1);
  EXPECT_EQ(V2Str(member->GetValue(0, 0)), "everyone");
  EXPECT_EQ(V2Int(member->GetValue(0, 1), 0), 2);
}

TEST_F(SystemDatabase, ACycleOfGroupsEnds) {
  Create();
  const std::string a = Id(10), b = Id(11), user = Id(1);
  AddGrantee(a, "a", 2);
  AddGrantee(b, "b", 2);
  AddGrantee(user, "user", 1);
  Relate(a, b);
  Relate(b, a);
  Relate(user, a);
  Grant(b, Id(100));
  EXPECT_EQ(V2Int(Select("SELECT COUNT(*) FROM V_RIGHTS WHERE GRANTEE = :U", {{"U", user}})->GetValue(0, 0), -1), 1);
  EXPECT_EQ(V2Int(Select("SELECT COUNT(*) FROM V_GRANTEE_MEMBER_OF WHERE MEMBER_OF = :U", {{"U", user}})->GetValue(0, 0), -1),
            2);
}

// ---- document tables of a class ------------------------------------------------------------------

TEST_F(SystemDatabase, ADocumentClassGetsVersionOneOfEachRecordOnceAndAFailedConversionIsReported) {
  Create();
  AddGrantee(Id(1), "alice", 1);
  // The class table of a root document class, as the data-class service makes it.
  Exec("CREATE TABLE DOCS (ID char(32) NOT NULL PRIMARY KEY, CLS varchar(64), CUSR char(32), CDAT timestamp, "
       "VER char(32), VERC char(32), VERD timestamp, MAJOR integer, MINOR integer)",
       {});
  for (int n : {1, 2, 3})
    Exec("INSERT INTO DOCS (ID, CLS, CUSR, CDAT) VALUES (:ID, 'DOCS', :U, :T)",
         {{"ID", Id(200 + n)}, {"U", Id(1)}, {"T", Variant::FromDate(46000.0 + n)}});
  TRef<IDataClass> docs = Register("DOCS", TFakeDataClass::kDocumentClass);

  Service()->DataClassDocumentSchema(docs, System());
  TRef<IData> records = Select("SELECT ID, VER, VERC, VERD, MAJOR, MINOR, CDAT FROM DOCS ORDER BY ID", {});
  ASSERT_EQ(records->GetRecordsCount(), 3);
  for (int32_t r = 0; r < 3; ++r) {
    EXPECT_EQ(V2Str(records->GetValue(r, 1)), V2Str(records->GetValue(r, 0)));
    EXPECT_EQ(V2Str(records->GetValue(r, 2)), Id(1));
    EXPECT_EQ(V2Str(records->GetValue(r, 3)), V2Str(records->GetValue(r, 6)));
    EXPECT_EQ(V2Int(records->GetValue(r, 4), -1), 1);
    EXPECT_EQ(V2Int(records->GetValue(r, 5), -1), 0);
  }
  EXPECT_EQ(Rows("DOCS$V"), 3);
  EXPECT_EQ(V2Int(Select("SELECT COUNT(*) FROM DOCS$V WHERE VER = ID AND MAJOR = 1 AND MINOR = 0", {})->GetValue(0, 0),
                  -1),
            3);

  // A second run adds nothing and reports nothing.
  Service()->DataClassDocumentSchema(docs, System());
  EXPECT_EQ(Rows("DOCS$V"), 3);

  // A record whose creator is unknown to the grantee table cannot get a version: the conversion
  // fails as a whole, says so, and leaves the versions as they were.
  Exec("INSERT INTO DOCS (ID, CLS, CDAT) VALUES (:ID, 'DOCS', :T)", {{"ID", Id(299)}, {"T", Variant::FromDate(46001.0)}});
  try {
    Service()->DataClassDocumentSchema(docs, System());
    ADD_FAILURE() << "no error";
  } catch (const EServerError& e) {
    EXPECT_EQ(e.Method(), "DataClassDocumentSchema DOCS");
    EXPECT_NE(e.Description().find("could not be made documents"), std::string::npos) << e.Description();
  }
  EXPECT_EQ(Rows("DOCS$V"), 3);
  EXPECT_EQ(V2Int(Select("SELECT COUNT(*) FROM DOCS WHERE VER IS NULL", {})->GetValue(0, 0), -1), 1);
}

TEST_F(SystemDatabase, ADocumentClassDerivedFromSysDataGetsVersionsOfItsOwnRecordsFromSysData) {
  Create();
  AddGrantee(Id(1), "alice", 1);
  TRef<IDataClass> sysData = Register("SYS$DATA", 0);
  TRef<IDataClass> reports = Register("REPORTS", TFakeDataClass::kDocumentClass);
  dynamic_cast<TFakeDataClass&>(*reports).SetBaseClass(sysData);
  // The class's own table holds its own fields; the version columns are those of SYS$DATA.
  Exec("CREATE TABLE REPORTS (ID char(32) NOT NULL PRIMARY KEY, TITLE varchar(50))", {});
  for (int n : {1, 2}) {
    Exec("INSERT INTO SYS$DATA (ID, CLS, CUSR, CDAT, STATUS) VALUES (:ID, 'REPORTS', :U, :T, 0)",
         {{"ID", Id(400 + n)}, {"U", Id(1)}, {"T", Variant::FromDate(46000.0 + n)}});
    Exec("INSERT INTO REPORTS (ID, TITLE) VALUES (:ID, 'report')", {{"ID", Id(400 + n)}});
  }
  // A record of another class of SYS$DATA is none of the class's.
  Exec("INSERT INTO SYS$DATA (ID, CLS, CUSR, CDAT, STATUS) VALUES (:ID, 'NOTES', :U, :T, 0)",
       {{"ID", Id(410)}, {"U", Id(1)}, {"T", Variant::FromDate(46000.0)}});

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Service()->DataClassDocumentSchema(reports, System());
    EXPECT_EQ(Rows("REPORTS$V"), 2);
    EXPECT_EQ(V2Int(Select("SELECT COUNT(*) FROM REPORTS$V V JOIN SYS$DATA D ON D.ID = V.ID WHERE V.VER = V.ID AND "
                           "V.VERC = D.CUSR AND V.MAJOR = 1 AND V.MINOR = 0 AND D.CLS = 'REPORTS'",
                           {})
                        ->GetValue(0, 0),
                    -1),
              2);
    EXPECT_EQ(V2Int(Select("SELECT COUNT(*) FROM SYS$DATA WHERE CLS = 'REPORTS' AND VER = ID AND MAJOR = 1", {})
                        ->GetValue(0, 0),
                    -1),
              2);
    EXPECT_EQ(V2Int(Select("SELECT COUNT(*) FROM SYS$DATA WHERE ID = :ID AND VER IS NULL", {{"ID", Id(410)}})
                        ->GetValue(0, 0),
                    -1),
              1);
  }
}

TEST_F(SystemDatabase, AClassTheServerDoesNotKnowGetsNoDocumentTables) {
  Create();
  auto stranger = MakeRef<TFakeDataClass>("DOCS", "", TFakeDataClass::kDocumentClass);
  stranger->ID = Id(300);
  EXPECT_THROW(Service()->DataClassDocumentSchema(TRef<IDataClass>(stranger.get()), System()), EServerError);
  auto named = MakeRef<TFakeDataClass>("DOCS$V");
  TRef<ISchema> read = Transaction()->Schema(System(), TRef<IDataClass>(named.get()));
  read->Read();
  EXPECT_EQ(Supports<ISchemaReader>(read)->Tables()->Count(), 0);
}

}  // namespace
}  // namespace kestrova
