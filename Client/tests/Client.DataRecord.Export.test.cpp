// Client.DataRecord.Export.test.cpp - a data record's exchange folder against the file-serving
// fake: the exact text of "attributes.json", the round trip with and without system fields, which
// folders an export may replace and what a failed one leaves, the imports that set nothing (no
// file, a bad file, a value its field refuses, a file over the cap), the detail subfolders (only
// those present replace their relation, a link out is refused, the list's continue-on-error flag)
// and a document's files, hostile "files.json" names included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Client.DataRecord.Relations.h"
#include "Common.ClassFields.h"
#include "Common.Serialization.Context.h"
#include "Common.Utils.Variants.h"
#include "DocumentFilesTestSupport.h"
#include "FakeDependency.h"
#include "TestTempDir.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;
using D = TDataClassField::DataType;

// Differs from kID2, which NewOrder uses, so the identifier a record has after an import shows
// whether it came from the file or is the record's own.
const std::string kOrder = "0000000000000000000000000000B001";
const std::string kLine = "0000000000000000000000000000B101";
const TDateTime kDue = EncodeDateTime(2025, 3, 4, 5, 6, 7, 890);

//! Every entry below the folder (relative path, "<dir>" or the file's bytes).
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  // The link test comes before the directory test because is_directory() follows links and would
  // report a link to a folder as "<dir>". With the error code, a missing folder gives an empty map
  // instead of an exception.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); ++it)
    entries[fs::relative(it->path(), dir).string()] = it->is_symlink()
                                                          ? "<link " + fs::read_symlink(it->path()).string() + ">"
                                                      : it->is_directory() ? std::string("<dir>")
                                                                           : Bytes(it->path().string());
  return entries;
}

// The order of directory_iterator is unspecified, so the names are sorted to compare equal with a
// fixed list. Unlike Tree it looks at one level only, and a missing folder throws.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Fixture with an ORDERS class that has a field of each exported type and a detail class LINES.
// Tests build an order, export it to or import it from a folder below fExchange, and compare the
// record and the folder tree with what they were before.
class RecordExportTest : public DocumentFilesTest {
protected:
  void SetUp() override {
    DocumentFilesTest::SetUp();
    fClass->AddField("PRICE", D::dtFloat);
    fClass->AddField("DUE", D::dtDateTime);
    fClass->AddField("PAID", D::dtBoolean);
    fClass->AddField("NOTE");
    // The system columns as a loaded definition marks them.
    for (TClassField* field : *fClass->GetDefinition()->GetFields()) {
      // The attributes are emptied first and then computed again by the field itself, so that
      // IsSystem() can tell the system columns from the fields added above.
      field->SetAttributesFlags(TClassFieldAttributes());
      field->CalcDefaultFieldAttributes();
    }
    // Called after the definition has been changed by hand, here and in the tests that alter
    // attributes or rights, so that the class works from the changed definition.
    fClass->Reset();
    fLines = MakeClass("LINES", "Lines", true);
    fLines->ID = "C0000000000000000000000000000002";
    fLines->AddField("ORDER_ID", D::dtFixString);
    // The flag and the dependency list are set together: they make LINES a detail of the order,
    // reached through GetDetailRelations() and stored in a "LINES" subfolder.
    fClass->Flags |= TFakeDataClass::kHasDetails;
    fClass->ClassesDependOnMe = Details(fLines);
    fClass->Granted = TRights("c,w,d,fa,fc,fe,fi");
    // Both classes are granted "fe" and "fi" here. A test that wants the detail step to fail takes
    // "fe" away from LINES alone, so the order's own export still starts.
    fLines->Granted = TRights("c,w,d,fe,fi");
  }

  //! One master-detail dependency of the orders on that class.
  static TRef<IDataClassDependencies> Details(const TRef<TFakeDataClass>& detail) {
    // Ties LINES.ORDER_ID to ORDERS.ID: a line belongs to the order whose identifier it carries,
    // which is why Lines() fills that column with the order's own ID.
    TRef<TFakeDependencies> details = MakeRef<TFakeDependencies>();
    TFakeDependency* lines = details->Add(MakeRef<TFakeDependency>(
        TDataClassTypes::DependencyType::MasterDetailDependency, TRef<IDataClass>(detail.get()), "ORDER_ID"));
    lines->SrcClass = "ORDERS";
    lines->SrcField = "ID";
    return details;
  }

  //! An order as a read leaves it: every field unassigned but those given, unmodified.
  TRef<TDataRecord> StoredOrder(const std::vector<std::pair<std::string, Variant>>& values) {
    TRef<TDataRecord> order = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fClass), nullptr);
    // Each field is first set to an unassigned value, so a field the caller leaves out can be told
    // from one given as null. The export writes the first with its name alone and the second with
    // "value":null.
    for (int32_t i = 0; i < order->GetFields()->Count(); ++i) order->InternalSetValueByIndex(i, Variant(), false);
    for (const auto& [name, value] : values) Put(order, name, value);
    // The status is set after the values, so that filling the record does not count as an edit and
    // a test can take any later change of status as the work of the import.
    order->InternalSetStatus(usUnmodified);
    // Keeps the record alive until the fixture goes, whatever happens to the pointer the test
    // received.
    fKeep.push_back(order);
    return order;
  }
  // One value for each field type, plus NOTE as an assigned null. CDAT is a day before DUE, as a
  // TDateTime counts in days, so the two dates can't be mixed up unnoticed.
  TRef<TDataRecord> FullOrder() {
    return StoredOrder({{"ID", Variant(kOrder)},
                        {"NAME", Variant(std::string("First order"))},
                        {"QTY", Variant(int32_t(3))},
                        {"CUSR", Variant(std::string(kOtherUserID))},
                        {"CDAT", Variant::FromDate(kDue - 1)},
                        {"PRICE", Variant(2.5)},
                        {"DUE", Variant::FromDate(kDue)},
                        {"PAID", Variant(true)},
                        {"NOTE", Variant::Null()}});
  }
  //! A new order of the fixture's class, its own identifier and creator set.
  TRef<TDataRecord> NewOrder() {
    // The identifier and creator differ from those of FullOrder, so after an import both fields
    // show whether the system columns were taken from the file.
    TRef<TDataRecord> order = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fClass), nullptr);
    Put(order, "ID", Variant(kID2));
    Put(order, "CUSR", Variant(std::string(kUserID)));
    fKeep.push_back(order);
    return order;
  }
  //! The saved order's lines, read as these rows (ID, NAME).
  TDataRecords* Lines(TDataRecord* order, const std::vector<std::pair<std::string, std::string>>& rows) {
    TRef<TData> data = MakeRef<TData>();
    for (const char* f : {"ID", "NAME", "ORDER_ID"}) data->GetFields()->Add(f);
    for (size_t r = 0; r < rows.size(); ++r) {
      data->SetValue(static_cast<int32_t>(r), 0, Variant(rows[r].first));
      data->SetValue(static_cast<int32_t>(r), 1, Variant(rows[r].second));
      data->SetValue(static_cast<int32_t>(r), 2, Variant(order->GetID()));
    }
    data->SetSource("MAIN");
    // The reply is queued directly before Records() asks for the lines, so the order must not have
    // read them yet. The returned list belongs to the order's relation and is usable while the
    // order is held.
    fReading->Answers.push_back({TRef<IData>(data.get())});
    return order->GetDetailRelations()->Get(0)->Records();
  }
  static void Write(const std::string& path, const std::string& text) { WriteBytes(path, text); }

  TRef<TFakeDataClass> fLines;
  std::vector<TRef<TDataRecord>> fKeep;
  TTempDir fExchange{"exchange"};
};

// ---------------------------------------------------------------------------------------------
// The attributes file

TEST_F(RecordExportTest, AttributesAreOneCompactArrayOfEveryFieldInFieldOrderWithoutOldValues) {
  // Compares the file byte by byte, because other programs may read it: spacing, field order and
  // the form of each type are all part of the format.
  TRef<TDataRecord> order = FullOrder();
  order->SetValueByName("QTY", Variant(int32_t(4)));  // an old value, which is never written
  const std::string out = fExchange.Path() + "/out";
  order->ExportData(out, {});
  EXPECT_EQ(Names(out), std::vector<std::string>{"attributes.json"});

  // Expected JSON by type: integers and Booleans are bare, the float is a quoted text, and a date
  // is an object with its type and a UTC time down to the millisecond. A field missing from this
  // map is one the order left unassigned.
  const std::map<std::string, std::string> written = {
      {"ID", "\"" + kOrder + "\""},
      {"NAME", "\"First order\""},
      {"QTY", "4"},
      {"CUSR", "\"" + std::string(kOtherUserID) + "\""},
      {"CDAT", "{\"type\":\"date\",\"value\":\"2025-03-03T05:06:07.890Z\"}"},
      {"PRICE", "\"2.5\""},
      {"DUE", "{\"type\":\"date\",\"value\":\"2025-03-04T05:06:07.890Z\"}"},
      {"PAID", "true"},
      {"NOTE", "null"}};
  std::string expected = "[";
  // The names come from the record itself, so columns the fixture's base class adds are covered
  // too. QTY, for example, becomes {"name":"QTY","value":4}, with its new value and no trace of
  // the former 3.
  for (int32_t i = 0; i < order->GetFields()->Count(); ++i) {
    const std::string name = order->NameOfField(i);
    if (i > 0) expected += ",";
    auto it = written.find(name);
    expected += "{\"name\":\"" + name + "\"" + (it == written.end() ? "" : ",\"value\":" + it->second) + "}";
  }
  expected += "]";
  // UTF-8 without a byte-order mark, no line breaks; unassigned fields carry their name alone.
  EXPECT_EQ(Bytes(out + "/attributes.json"), expected);
}

TEST_F(RecordExportTest, AnImportTakesTheValuesBackAndTheSystemFieldsOnlyWhenAsked) {
  TRef<TDataRecord> source = FullOrder();
  const std::string out = fExchange.Path() + "/out";
  source->ExportData(out, {});
  struct TCase {
    const char* Name;
    bool WithSystemFields;
    bool Existing;
  };
  // The third case has the same flag as the second but starts from an unmodified record, which
  // must end as usModified, while a new record stays usNew.
  for (const TCase& c : {TCase{"new, with system fields", true, false}, TCase{"new, without", false, false},
                         TCase{"existing, as the script's import", false, true}}) {
    SCOPED_TRACE(c.Name);
    TRef<TDataRecord> target = NewOrder();
    if (c.Existing) target->InternalSetStatus(usUnmodified);
    target->ImportData(out, c.WithSystemFields, true);
    for (int32_t i = 0; i < target->GetFields()->Count(); ++i) {
      const std::string name = target->NameOfField(i);
      TClassField* field = target->GetFields()->Get(i);
      // Without system fields these columns are meant to differ from the source; the identifier
      // and creator are checked one by one below.
      if (field->IsSystem() && !c.WithSystemFields) continue;
      EXPECT_TRUE(TVarUtils::IsSame(target->GetValueByIndex(i), source->GetValueByIndex(i)))
          << name << ": " << V2Str(target->GetValueByIndex(i)) << " / " << V2Str(source->GetValueByIndex(i));
    }
    // Typed as the fields are, not as the file's texts.
    EXPECT_EQ(target->GetValueByName("PRICE").Type(), varDouble);
    EXPECT_EQ(target->GetValueByName("DUE").Type(), varDate);
    EXPECT_EQ(target->GetID(), c.WithSystemFields ? kOrder : kID2);
    EXPECT_EQ(target->GetCreatorID(), c.WithSystemFields ? std::string(kOtherUserID) : std::string(kUserID));
    EXPECT_EQ(target->GetStatus(), c.Existing ? usModified : usNew);
  }

  // A class whose fields carry no system attribute (as a class read from the node) still keeps
  // the record's own system columns: its next save edits this record, not the file's.
  for (TClassField* field : *fClass->GetDefinition()->GetFields())
    field->SetAttributesFlags(TClassFieldAttributes{faValue});
  fClass->Reset();
  TRef<TDataRecord> existing = NewOrder();
  existing->InternalSetStatus(usUnmodified);
  existing->ImportData(out, false, true);
  EXPECT_EQ(existing->GetID(), kID2);
  EXPECT_EQ(existing->GetCreatorID(), std::string(kUserID));
  EXPECT_TRUE(existing->IsValueNull("CDAT"));
  EXPECT_EQ(V2Str(existing->GetValueByName("NAME")), "First order");
}

TEST_F(RecordExportTest, AnImportThatCannotTakeEveryValueSetsNothing) {
  const std::string in = fExchange.Path() + "/in";
  struct TCase {
    const char* Name;
    std::string Text;
    const char* Said;
  };
  // A valid entry placed before the bad one in each text. An import that set values while still
  // reading would leave NAME as "changed", so checking NAME shows that all values are converted
  // before any is set.
  const std::string name = "{\"name\":\"NAME\",\"value\":\"changed\"}";
  for (const TCase& c : {
           TCase{"no JSON", "[" + name + ",", "attributes.json"},
           TCase{"an integer field given a word", "[" + name + ",{\"name\":\"QTY\",\"value\":\"many\"}]", "QTY"},
           TCase{"a date field given a word", "[" + name + ",{\"name\":\"DUE\",\"value\":\"soon\"}]", "DUE"},
           TCase{"a Boolean field given a word", "[" + name + ",{\"name\":\"PAID\",\"value\":\"maybe\"}]", "PAID"},
           TCase{"a float field given a word", "[" + name + ",{\"name\":\"PRICE\",\"value\":\"cheap\"}]", "PRICE"},
       }) {
    SCOPED_TRACE(c.Name);
    Write(in + "/attributes.json", c.Text);
    TRef<TDataRecord> order = FullOrder();
    try {
      order->ImportData(in, false, true);
      ADD_FAILURE() << "imported";
    } catch (const EClientError& e) {
      // The message has to name the field that refused its value, or the file when the text is no
      // JSON at all, so that the user can find the cause.
      EXPECT_NE(std::string(e.what()).find(c.Said), std::string::npos) << e.what();
    }
    EXPECT_EQ(V2Str(order->GetValueByName("NAME")), "First order");
    // The value alone is not enough: the record must also carry no change mark, keep its status
    // and not be left in editing, or a later save would send it.
    EXPECT_FALSE(order->GetValueIsChangedByName("NAME"));
    EXPECT_EQ(order->GetStatus(), usUnmodified);
    EXPECT_FALSE(order->IsEditing());
  }

  // Names that are no field are passed over; the rest is taken.
  Write(in + "/attributes.json", "[{\"name\":\"NOSUCH\",\"value\":1}," + name + "]");
  TRef<TDataRecord> order = FullOrder();
  order->ImportData(in, false, true);
  EXPECT_EQ(V2Str(order->GetValueByName("NAME")), "changed");
  EXPECT_EQ(order->GetStatus(), usModified);

  // A file over the document cap is refused before it is read (a sparse file: nothing is written).
  const std::string big = in + "/attributes.json";
  fs::remove(big);
  const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // One byte over the cap is the smallest size that must be refused. The file only claims that
  // length, so the test needs no such disk space.
  ASSERT_EQ(::ftruncate(fd, kMaxDocumentSize + 1), 0);
  ::close(fd);
  TRef<TDataRecord> untouched = FullOrder();
  EXPECT_THROW(untouched->ImportData(in, false, true), EClientError);
  EXPECT_EQ(untouched->GetStatus(), usUnmodified);

  // A link in place of the file is no record folder's file.
  fs::remove(big);
  Write(fExchange.Path() + "/elsewhere.json", "[" + name + "]");
  // The link leads to a file that would import without trouble, so the refusal can come from
  // nothing but the link.
  fs::create_symlink(fExchange.Path() + "/elsewhere.json", big);
  EXPECT_THROW(untouched->ImportData(in, false, true), EClientError);
  EXPECT_EQ(V2Str(untouched->GetValueByName("NAME")), "First order");
}

// ---------------------------------------------------------------------------------------------
// The export folder

TEST_F(RecordExportTest, AnExportReplacesOnlyNothingAnEmptyFolderOrAnEarlierExport) {
  TRef<TDataRecord> order = FullOrder();
  struct TCase {
    const char* Name;
    std::map<std::string, std::string> Before;  // path below the target: content ("<dir>" for a folder)
    bool FileInstead;
    bool Replaced;
  };
  // The cases differ in what stands at the target before the export. A folder counts as an earlier
  // export when it holds "attributes.json"; any other content is left alone, and so is a plain
  // file.
  for (const TCase& c : {
           TCase{"nothing there", {}, false, true},
           TCase{"an empty folder", {{"", "<dir>"}}, false, true},
           TCase{"an earlier export", {{"attributes.json", "[]"}, {"LINES/old/attributes.json", "[]"}}, false, true},
           TCase{"someone's folder", {{"thesis.txt", "years of work"}}, false, false},
           TCase{"a file", {}, true, false},
       }) {
    SCOPED_TRACE(c.Name);
    TTempDir parent("export-parent");
    const std::string target = parent.Path() + "/out";
    for (const auto& [path, content] : c.Before) {
      // The empty path with "<dir>" creates the target itself as an empty folder, since target +
      // "/" names the same directory.
      if (content == "<dir>") fs::create_directories(target + "/" + path);
      else Write(target + "/" + path, content);
    }
    if (c.FileInstead) Write(target, "a file");
    const auto before = Tree(parent.Path());
    if (c.Replaced) {
      order->ExportData(target, {});
      // The former "LINES" subfolder must be gone: an earlier export is replaced as a whole, not
      // merged with, so old detail records can't come back with the next import.
      EXPECT_EQ(Names(target), std::vector<std::string>{"attributes.json"});
    } else {
      EXPECT_THROW(order->ExportData(target, {}), EClientError);
      // The tree is compared from the parent folder down, so a temporary folder left beside the
      // target would be noticed as well as a change within it.
      EXPECT_EQ(Tree(parent.Path()), before);
    }
    // Nothing is left beside the target.
    EXPECT_EQ(Names(parent.Path()), std::vector<std::string>{"out"});
  }
}

TEST_F(RecordExportTest, AFailedExportLeavesTheFormerExportAsItWas) {
  TRef<TDataRecord> order = FullOrder();
  Lines(order.get(), {{kLine, "a line"}});
  const std::string target = fExchange.Path() + "/out";
  // Gives the target a complete former export with one line, which the failing exports below must
  // leave as it is, byte for byte.
  order->ExportData(target, {TDataRecordExportOption::dreoExportDetails});
  EXPECT_EQ(Names(target), (std::vector<std::string>{"LINES", "attributes.json"}));
  EXPECT_EQ(Names(target + "/LINES"), std::vector<std::string>{kLine});
  EXPECT_TRUE(RegularFileExists(target + "/LINES/" + kLine + "/attributes.json"));
  const auto before = Tree(fExchange.Path());

  // The detail list refuses its export after the order's own file was written.
  order->SetValueByName("NAME", Variant(std::string("renamed")));
  // Takes "fe" from the granted rights and then names it as a right in the definition, so the
  // detail list refuses the export while the order itself may still be exported.
  fLines->Granted = TRights("c,w,d");
  fLines->Definition().GetRights()->Add("File Export", "fe");
  fLines->Reset();
  EXPECT_THROW(order->ExportData(target, {TDataRecordExportOption::dreoExportDetails}), Exception);
  EXPECT_EQ(Tree(fExchange.Path()), before);

  // A detail class whose name is no single folder name is refused before anything is written.
  for (const char* hostile : {"..", "../LINES", "a/b", ""}) {
    // These names would lead out of the export folder, span two levels or name the folder itself
    // once joined to the target path.
    SCOPED_TRACE(hostile);
    TRef<TFakeDataClass> odd = MakeClass(hostile, "Odd", true);
    odd->AddField("ORDER_ID", D::dtFixString);
    fClass->ClassesDependOnMe = Details(odd);
    // A new order is needed because the first one has already built its relation to LINES; this
    // one takes its details from the changed class.
    TRef<TDataRecord> other = FullOrder();
    EXPECT_THROW(other->ExportData(target, {TDataRecordExportOption::dreoExportDetails}), EClientError);
    EXPECT_EQ(Tree(fExchange.Path()), before);
  }
}

// ---------------------------------------------------------------------------------------------
// Details

TEST_F(RecordExportTest, OnlyTheDetailSubfoldersPresentReplaceTheirRelationsRecords) {
  const std::string in = fExchange.Path() + "/in";
  Write(in + "/attributes.json", "[{\"name\":\"NAME\",\"value\":\"imported\"}]");
  TRef<TDataRecord> order = FullOrder();
  // The line is read before the import, so there is something to lose: with no "LINES" folder
  // present the relation must keep it and mark nothing as deleted.
  TDataRecords* lines = Lines(order.get(), {{kLine, "kept line"}});
  order->ImportData(in, false, true);
  EXPECT_EQ(V2Str(order->GetValueByName("NAME")), "imported");
  ASSERT_EQ(lines->Count(), 1);
  EXPECT_EQ(lines->Get<TDataRecord>(0)->GetID(), kLine);
  EXPECT_EQ(lines->DeletedCount(), 0);

  for (const char* id : {"0000000000000000000000000000B201", "0000000000000000000000000000B202"})
    Write(in + "/LINES/" + id + "/attributes.json", std::string("[{\"name\":\"ID\",\"value\":\"") + id +
                                                        "\"},{\"name\":\"NAME\",\"value\":\"line " + id + "\"}]");
  // The same folder now has a "LINES" subfolder, so its two records take the place of the one
  // line. They come in as new records, each with the name from its own file.
  order->ImportData(in, true, true);
  ASSERT_EQ(lines->Count(), 2);
  std::set<std::string> names;
  for (int32_t i = 0; i < lines->Count(); ++i) {
    EXPECT_TRUE(lines->Get<TDataRecord>(i)->IsNew());
    names.insert(V2Str(lines->Get<TDataRecord>(i)->GetValueByName("NAME")));
  }
  EXPECT_EQ(names,
            (std::set<std::string>{"line 0000000000000000000000000000B201", "line 0000000000000000000000000000B202"}));
  EXPECT_EQ(lines->DeletedCount(), 1);  // the former line, deleted with the next save
}

TEST_F(RecordExportTest, ALinkOutBelowADetailSubfolderIsRefusedBeforeTheRecordChanges) {
  const std::string record = "0000000000000000000000000000B201";
  struct TCase {
    const char* Name;
    std::string Link;  // below the import folder, to the outside folder
  };
  // The link is tried at each level below the import folder: the detail class's folder, one
  // record's folder and that record's files.
  for (const TCase& c : {TCase{"the subfolder", "LINES"}, TCase{"a record folder", "LINES/" + record},
                         TCase{"a record's files", "LINES/" + record + "/files"}}) {
    SCOPED_TRACE(c.Name);
    TTempDir exchange("exchange-link");
    const std::string in = exchange.Path() + "/in";
    Write(in + "/attributes.json", "[{\"name\":\"NAME\",\"value\":\"imported\"}]");
    Write(in + "/LINES/" + record + "/attributes.json", "[]");
    // The outside folder holds a valid record of the same name, so following the link would
    // succeed. The test can pass only if the link itself is refused.
    Write(exchange.Path() + "/outside/" + record + "/attributes.json", "[]");
    // The real entry has to go first, as a link can't be created over it. In the third case
    // nothing is there yet, and remove_all takes that without an error.
    fs::remove_all(in + "/" + c.Link);
    fs::create_directory_symlink(exchange.Path() + "/outside", in + "/" + c.Link);
    TRef<TDataRecord> order = FullOrder();
    TDataRecords* lines = Lines(order.get(), {{kLine, "kept line"}});
    try {
      order->ImportData(in, true, true);
      ADD_FAILURE() << "imported";
    } catch (const EClientError& e) {
      EXPECT_NE(std::string(e.what()).find(in + "/" + c.Link), std::string::npos) << e.what();
    }
    // NAME would be "imported" had the order's own values been set first, so this shows that the
    // links are checked before anything changes, for the record and for its lines.
    EXPECT_EQ(V2Str(order->GetValueByName("NAME")), "First order");
    EXPECT_EQ(order->GetStatus(), usUnmodified);
    EXPECT_EQ(lines->Count(), 1);
    EXPECT_EQ(lines->DeletedCount(), 0);
  }
}

TEST_F(RecordExportTest, TheWithSystemFieldsFlagIsTheDetailListsContinueOnError) {
  const std::string in = fExchange.Path() + "/in";
  Write(in + "/attributes.json", "[]");
  const std::string good = "[{\"name\":\"NAME\",\"value\":\"good\"}]";
  // Folder b lies between two good ones so that the count tells where the import stopped: a and c
  // give 2 when it goes on, a alone gives 1 when it stops at b.
  Write(in + "/LINES/a/attributes.json", good);
  Write(in + "/LINES/b/attributes.json", "[{\"name\":\"QTY\",\"value\":\"many\"}]");
  Write(in + "/LINES/c/attributes.json", good);
  for (bool withSystemFields : {true, false}) {
    SCOPED_TRACE(withSystemFields);
    TRef<TDataRecord> order = NewOrder();
    try {
      order->ImportData(in, withSystemFields, true);
      ADD_FAILURE() << "imported";
    } catch (const EClientError& e) {
      // Collected at the end while going on, else the failure itself.
      EXPECT_EQ(std::string(e.what()).find("Error importing") != std::string::npos, withSystemFields) << e.what();
    }
    // The folder that failed leaves no line; going on imports the one after it.
    EXPECT_EQ(order->GetDetailRelations()->Get(0)->Records()->Count(), withSystemFields ? 2 : 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Document files

TEST_F(RecordExportTest, ADocumentsFilesTravelWithItAndHostileNamesAreRefusedBeforeItChanges) {
  TDataRecord* document = Document(TState::New, "Contract");
  const std::string source = fExchange.Path() + "/source.txt";
  Write(source, "the signed text");
  document->Files()->Add("contract.txt", source);
  // The length is passed because the text starts with a zero byte, at which a plain C string would
  // end: three bytes and the five of " scan" make 8. It checks that files travel as raw bytes.
  Write(fExchange.Path() + "/scan.bin", std::string("\x00\x01\xff scan", 8));
  document->Files()->Add("scan.bin", fExchange.Path() + "/scan.bin");

  const std::string out = fExchange.Path() + "/out";
  document->ExportData(out, {});
  EXPECT_EQ(Names(out), std::vector<std::string>{"attributes.json"});
  // Exports over the folder written just before, which counts as an earlier export. The files are
  // added only when the option asks for them.
  document->ExportData(out, {TDataRecordExportOption::dreoExportFiles});
  EXPECT_EQ(Names(out), (std::vector<std::string>{"attributes.json", "files", "files.json"}));

  TDataRecord* copy = Document(TState::New, "Copy");
  copy->ImportData(out, false, true);
  TDocumentFiles* files = copy->Files();
  ASSERT_EQ(files->Count(), 2);
  for (const auto& [name, bytes] : {std::pair{std::string("contract.txt"), std::string("the signed text")},
                                    std::pair{std::string("scan.bin"), std::string("\x00\x01\xff scan", 8)}}) {
    TDocumentFile* file = files->GetByName(name, false);
    ASSERT_NE(file, nullptr) << name;
    // Compares the content found under the path of the copy's own entry, so a name without its
    // bytes would not pass.
    EXPECT_EQ(Bytes(file->Path()), bytes) << name;
  }

  struct THostile {
    const char* Name;  // the name "files.json" gives
    const char* Link;  // below the folder, a link to the outside folder in place of this ("": none)
  };
  int n = 0;
  // The first four cases give a name that leaves the "files" folder, by "..", by an absolute path
  // or after a harmless start. The last three give a plain name but put a link at the folder, a
  // subfolder or the file itself.
  for (const THostile& c :
       {THostile{"../x", ""}, THostile{"/tmp/x", ""}, THostile{"docs/../../x", ""}, THostile{"..", ""},
        THostile{"x", "files"}, THostile{"docs/x", "files/docs"}, THostile{"x", "files/x"}}) {
    SCOPED_TRACE(std::string(c.Name) + " " + c.Link);
    const std::string in = fExchange.Path() + "/hostile" + std::to_string(++n);
    Write(in + "/attributes.json", "[{\"name\":\"NAME\",\"value\":\"taken over\"}]");
    // The named content exists both inside the folder and outside it, and "payload" has the 7
    // bytes that "files.json" states, so neither a missing file nor a wrong size can be the reason
    // for the refusal.
    Write(in + "/files/x", "payload");
    Write(in + "/files/docs/x", "payload");
    Write(fExchange.Path() + "/outside/x", "outside");
    Write(fExchange.Path() + "/outside/docs/x", "outside");
    if (*c.Link) {
      fs::remove_all(in + "/" + c.Link);
      fs::create_symlink(fExchange.Path() + "/outside", in + "/" + c.Link);
    }
    Write(in + "/files.json", std::string("[{\"name\":\"") + c.Name +
                                  "\",\"hash\":\"\",\"size\":7,\"folder\":false,\"encrypted\":false,"
                                  "\"compressed\":false}]");
    TDataRecord* target = Document(TState::New, "Target");
    // Taken after the case is fully set up, so a difference afterwards can only come from the
    // import, such as a file written through a link or to "../x".
    const auto before = Tree(fExchange.Path());
    try {
      target->ImportData(in, false, true);
      ADD_FAILURE() << "imported";
    } catch (const EClientError& e) {
      const std::string text = e.what();
      // Either wording is accepted, as a bad name and a link are refused for different reasons. An
      // error about something else, such as a missing file, would not count.
      EXPECT_TRUE(text.find("leaves") != std::string::npos || text.find("link") != std::string::npos) << text;
    }
    EXPECT_EQ(V2Str(target->GetValueByName("NAME")), "Target");
    EXPECT_FALSE(target->GetValueIsChangedByName("NAME"));
    EXPECT_EQ(target->GetStatus(), usNew);
    EXPECT_EQ(target->Files()->Count(), 0);
    EXPECT_EQ(Tree(fExchange.Path()), before);
  }
}

// Without "attributes.json" the folder is not taken for a record's: the import returns without an
// error and does not look further, although a file list and a detail record are there and system
// fields are asked for.
TEST_F(RecordExportTest, AFolderWithoutAttributesChangesNothingFilesAndDetailsIncluded) {
  const std::string in = fExchange.Path() + "/in";
  Write(in + "/files.json", "[]");
  Write(in + "/LINES/0000000000000000000000000000B201/attributes.json", "[]");
  TRef<TDataRecord> order = FullOrder();
  TDataRecords* lines = Lines(order.get(), {{kLine, "kept line"}});
  order->ImportData(in, true, true);
  EXPECT_EQ(order->GetStatus(), usUnmodified);
  EXPECT_EQ(V2Str(order->GetValueByName("NAME")), "First order");
  // The file list was not even created, so the empty "files.json" was not applied as "this
  // document has no files".
  EXPECT_FALSE(order->FilesCreated());
  EXPECT_EQ(lines->Count(), 1);
  EXPECT_EQ(lines->DeletedCount(), 0);
}

}  // namespace
}  // namespace kestrova::test
