// Remarks of a data record: what a new remark holds, its text in UTF-8, what saving and deleting
// send (and refuse before sending), one read however often the list opens, remarks kept here
// alone, and the field-list file they rest on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Client.Remark.h"
#include "Common.Exception.h"
#include "Common.Rtl.DateTime.h"
#include "FakeStorage.h"
#include "GranteesTestSupport.h"

namespace kestrova::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using A = TFakeRecordingSession;

// Both identifiers have 32 characters, the length the first test demands of a fresh remark ID. The
// expected delete call names the order and the remark's date, so kRemarkID appears in none of the
// argument lists.
inline const std::string kOrderID = "0000000000000000000000000000B001";
inline const std::string kRemarkID = "0000000000000000000000000000C001";

//! A logged-in session and one saved record of the class "ORDERS" in its own transaction.
class RemarksTest : public GranteesTest {
protected:
  // GoogleTest destroys fixture members only after TearDown. The list was made over the raw
  // session pointer, so it is released here, before the base class cleans up.
  void TearDown() override {
    fList = nullptr;
    GranteesTest::TearDown();
  }
  // There is no login here. Record() logs in, so each test, and each case within a test, can
  // choose the role.
  void SetUp() override {
    GranteesTest::SetUp();
    fOrders = MakeRef<TFakeDataClass>("ORDERS", "Orders");
    fOrders->JSName = "Orders";
    fOrders->AddField("ID", TDataClassField::DataType::dtFixString);
    fOrders->AddField("NAME")->SetCaptionField(true);
    // The storage is kept on the class because the read of the remarks must name it:
    // OpeningTwiceReadsOnce expects it between the class and the record ID.
    fOrders->PrimaryStorage = MakeRef<TFakeStorage>("S1", "MAIN", 'W');
  }

  //! Logs in and loads the record.
  TDataRecord& Record(bool administrator = false) {
    // The list from an earlier call holds the raw pointer of the old session, so it goes first and
    // the session second. This order lets a test call Record() repeatedly with different roles.
    fList = nullptr;
    fSession.reset();
    LogIn(administrator);
    fList = MakeRef<TDataRecords>(fSession.get(), TRef<IDataClass>(fOrders), TRights());
    fList->Load(Set({"ID", "NAME"}, {{kOrderID, "first order"}}));
    // The returned reference points into fList. It holds until the next Record() call or TearDown,
    // so remarks made over it must not be used beyond that.
    TDataRecord* record = fList->Get<TDataRecord>(0);
    // The transaction has to exist before a test saves or deletes, since its calls are expected to
    // carry it. TransactionArg() finds it as the last one acquired.
    record->StartTransaction();
    // Drops whatever login, loading and the transaction recorded, so that a test can compare the
    // whole call list with what the remarks alone sent.
    fGrantees->Calls.clear();
    return *record;
  }

  //! The record's remarks from a set of rows (ID, CUSR, DAT, NOTE as UTF-8 bytes).
  TRef<IData> RemarkRows(const std::string& id, const std::string& author, TDateTime date, const std::string& text) {
    TRef<TData> data = MakeRef<TData>();
    for (const char* f : {"ID", "CUSR", "DAT", "NOTE"}) data->GetFields()->Add(f);
    data->SetValue(0, 0, Variant(id));
    data->SetValue(0, 1, Variant(author));
    data->SetValue(0, 2, Variant::FromDate(date));
    // NOTE travels as an array of bytes rather than as a string, so the fake row has the same form
    // as a note written by SetRemarkAsText.
    data->SetValue(0, 3, TVarUtils::StringToVariantArray(text, true));
    return data;
  }

  //! The remarks of the record, opened over the rows.
  TRef<TRemarks> Opened(TDataRecord& record, const TRef<IData>& rows) {
    TRef<TRemarks> remarks = MakeRef<TRemarks>(fSession.get(), &record);
    // The answer must be in place before Open() asks for it. Assigning replaces any answers left
    // from an earlier case.
    fGrantees->Answers = {rows};
    remarks->Open();
    fGrantees->Calls.clear();
    return remarks;
  }

  // Call this only after Record(), because back() needs a non-empty list. It compares against the
  // newest transaction, so acquiring another one in between would change the expected argument.
  std::string TransactionArg() { return A::Arg(TRef<ITransaction>(fGrantees->Acquired.back())); }

  TRef<TFakeDataClass> fOrders;
  TRef<TDataRecords> fList;
};

TEST_F(RemarksTest, ANewRemarkHoldsAFreshIdentifierTheTimeAndTheLoggedUser) {
  TDataRecord& record = Record();
  TRef<TRemarks> remarks = MakeRef<TRemarks>(fSession.get(), &record);
  // A TDateTime counts days, so 1.0 / 86400000 is one millisecond. The remark's date holds whole
  // milliseconds, and cutting off a fraction could place it slightly before an exact NowUTC(); the
  // margin absorbs that.
  const TDateTime before = NowUTC() - 1.0 / 86400000;
  TRef<TRecord> added = remarks->Add();
  const TDateTime after = NowUTC();
  TRemark* remark = dynamic_cast<TRemark*>(added.get());
  ASSERT_NE(remark, nullptr);
  const std::string id = V2Str(remark->GetValueByName("ID"));
  EXPECT_EQ(id.size(), 32u);
  // The fresh ID is bare lower-case hexadecimal, without braces or dashes. Together with the size
  // check this fixes its form completely.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(V2Str(remarks->Add()->GetValueByName("ID")), id);
  const TDateTime date = remark->GetRemarkDate();
  EXPECT_GE(date, before);
  EXPECT_LE(date, after);
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(date, y, mo, d, h, mi, s, ms);
  // Splitting the date into parts and joining them again must give the identical value, which
  // proves that it carries nothing finer than a millisecond. Deleting names a remark by this date,
  // so a hidden fraction would matter.
  EXPECT_EQ(EncodeDateTime(y, mo, d, h, mi, s, ms), date);
  EXPECT_EQ(V2Str(remark->GetValueByName("CUSR")), kUserID);
  EXPECT_EQ(remark->GetRemarkAsText(), "");
  TRef<IGrantee> creator = remark->GetCreator();
  // Compares addresses: the creator is the logged-in user's own object, not an equal copy. The
  // cast selects the IGrantee base, as the two pointers could otherwise differ in type.
  EXPECT_EQ(creator.get(), static_cast<IGrantee*>(fSession->GetLoggedUser()->GetUser()));
  // Neither adding a remark nor asking for its creator may reach the storage; a new remark is sent
  // by Save() alone.
  EXPECT_THAT(fGrantees->Calls, IsEmpty());
}

TEST_F(RemarksTest, TheTextKeepsItsUtf8Bytes) {
  TDataRecord& record = Record();
  TRef<TRemarks> remarks = MakeRef<TRemarks>(fSession.get(), &record);
  TRef<TRemark> remark(dynamic_cast<TRemark*>(remarks->Add().get()));
  // The sample covers UTF-8 sequences of one to four bytes: ASCII letters, two bytes for ü and Ω,
  // three for 日, four for the emoji.
  const std::string text = "Grüße, Ωμέγα, 日本 😀";
  remark->SetRemarkAsText(text);
  EXPECT_EQ(remark->GetRemarkAsText(), text);
  const Variant note = remark->GetValueByName("NOTE");
  ASSERT_TRUE(note.IsArray());
  // The stored array must match the text byte for byte, so a terminator, a byte order mark or a
  // conversion to another encoding would fail here.
  EXPECT_EQ(TVarUtils::VariantArrayToBytes(note), text);
}

TEST_F(RemarksTest, SavingANewRemarkSendsOneAddAndASavedRemarkIsNeverChanged) {
  TDataRecord& record = Record();
  TRef<TRemarks> remarks = MakeRef<TRemarks>(fSession.get(), &record);
  TRef<TRemark> remark(dynamic_cast<TRemark*>(remarks->Add().get()));
  remark->SetRemarkAsText("call back");
  remark->Save();
  EXPECT_THAT(fGrantees->Operations(), ElementsAre("RemarkAdd"));
  // The call carries the transaction, class, record ID, date and text. The remark's own ID and its
  // author are not among the arguments.
  EXPECT_EQ(fGrantees->LastOf("RemarkAdd").Args,
            (std::vector<std::string>{TransactionArg(), A::Arg(TRef<IDataClass>(fOrders)), A::Arg(kOrderID),
                                      A::Arg(remark->GetRemarkDate()), A::Arg("call back")}));
  // The first Save() leaves nothing to send, so a second one passes silently instead of adding the
  // remark twice.
  remark->Save();
  EXPECT_EQ(fGrantees->CountOf("RemarkAdd"), 1);

  EXPECT_THROW(remark->SetRemarkAsText("changed"), EClientError);
  // Writing the field directly gets past the check in SetRemarkAsText. The change is then refused
  // by Save(), which must throw before it sends anything.
  remark->SetValueByName("NOTE", TVarUtils::StringToVariantArray("changed", true));
  EXPECT_THROW(remark->Save(), EClientError);
  EXPECT_EQ(fGrantees->CountOf("RemarkAdd"), 1);
  EXPECT_EQ(fGrantees->Calls.size(), 1u);
}

TEST_F(RemarksTest, OnlyTheAuthorOrAnAdministratorDeletesARemark) {
  // The 345 milliseconds matter, as the delete call is expected to carry this date unchanged.
  const TDateTime date = EncodeDateTime(2026, 12, 19, 20, 1, 2, 345);
  struct TCase {
    const char* What;
    bool Administrator;
    std::string Author;
    bool Deleted;
  } cases[] = {
      {"another user's remark", false, kOtherUserID, false},
      {"one's own remark", false, kUserID, true},
      {"one's own remark in lower case", false, "1234567890abcdef1234567890abcdef", true},
      {"another user's remark by an administrator", true, kOtherUserID, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // Logs in anew for each case, since the role belongs to the session, and gives the case a
    // fresh record and transaction.
    TDataRecord& record = Record(c.Administrator);
    TRef<TRemarks> remarks = Opened(record, RemarkRows(kRemarkID, c.Author, date, "note"));
    ASSERT_EQ(remarks->Count(), 1);
    // The reference keeps the remark alive while Delete() takes it out of the list.
    TRef<TRemark> remark(remarks->GetRemark(0));
    if (!c.Deleted) {
      try {
        remark->Delete();
        ADD_FAILURE() << "deleted";
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "You can delete only the notes you created!");
      }
      // The refusal comes before any call is sent, and the remark stays in the list as it was.
      EXPECT_THAT(fGrantees->Calls, IsEmpty());
      EXPECT_EQ(remarks->Count(), 1);
      continue;
    }
    remark->Delete();
    EXPECT_THAT(fGrantees->Operations(), ElementsAre("RemarkDelete"));
    EXPECT_EQ(fGrantees->LastOf("RemarkDelete").Args,
              (std::vector<std::string>{TransactionArg(), A::Arg(TRef<IDataClass>(fOrders)), A::Arg(kOrderID),
                                        A::Arg(date)}));
    EXPECT_EQ(remarks->Count(), 0);
  }
}

TEST_F(RemarksTest, OpeningTwiceReadsOnce) {
  TDataRecord& record = Record();
  TRef<TRemarks> remarks = MakeRef<TRemarks>(fSession.get(), &record);
  fGrantees->Answers = {RemarkRows(kRemarkID, kUserID, EncodeDateTime(2026, 1, 2, 3, 4, 5, 6), "Grüße")};
  remarks->Open();
  remarks->Open();
  EXPECT_THAT(fGrantees->Operations(), ElementsAre("RemarksRead"));
  EXPECT_EQ(fGrantees->LastOf("RemarksRead").Args,
            (std::vector<std::string>{TransactionArg(), A::Arg(TRef<IDataClass>(fOrders)),
                                      A::Arg(fOrders->PrimaryStorage), A::Arg(kOrderID)}));
  ASSERT_EQ(remarks->Count(), 1);
  EXPECT_EQ(remarks->GetRemark(0)->GetRemarkAsText(), "Grüße");
  EXPECT_TRUE(remarks->IsOpened());
}

TEST_F(RemarksTest, TheAuthorOfALoadedRemarkIsFoundOnceInTheSessionsUserList) {
  const std::string otherID = "9000000000000000000000000000000F";
  const std::string lowerOther = "9000000000000000000000000000000f";
  TDataRecord& record = Record();
  TRef<TRemarks> remarks = MakeRef<TRemarks>(fSession.get(), &record);
  TRef<TData> rows = MakeRef<TData>();
  for (const char* f : {"ID", "CUSR", "DAT", "NOTE"}) rows->GetFields()->Add(f);
  // The first author is bert's ID in lower case, the second is an ID that the user list lacks.
  const std::vector<std::string> authors{lowerOther, "A000000000000000000000000000000A"};
  for (int32_t row = 0; row < 2; ++row) {
    rows->SetValue(row, 0, Variant(row == 0 ? kRemarkID : std::string("0000000000000000000000000000C002")));
    rows->SetValue(row, 1, Variant(authors[static_cast<size_t>(row)]));
    rows->SetValue(row, 2, Variant::FromDate(EncodeDateTime(2026, 1, 2, 3, 4, 5, 6)));
    rows->SetValue(row, 3, TVarUtils::StringToVariantArray("x", true));
  }
  // The answers are taken in order: the remark rows serve Open(), and the user rows serve the
  // first GetCreator().
  fGrantees->Answers = {rows, GranteeRows({{kUserID, "1", "anna"}, {otherID, "1", "bert", "Bert"}})};
  remarks->Open();
  fGrantees->Calls.clear();

  // The author's identifier in another letter case still names the user; the users are read once.
  TRef<IGrantee> author = remarks->GetRemark(0)->GetCreator();
  ASSERT_TRUE(author);
  EXPECT_EQ(author->GetName(), "bert");
  EXPECT_EQ(remarks->GetRemark(0)->GetCreator().get(), author.get());
  // An author the list does not hold is none, and the list is not read again.
  EXPECT_FALSE(remarks->GetRemark(1)->GetCreator());
  // Three GetCreator() calls, one of them without a match, have caused a single read of the users.
  EXPECT_THAT(fGrantees->Operations(), ElementsAre("GranteesRead"));
  EXPECT_EQ(fSession->GetUsers()->GetByName("bert"), dynamic_cast<TUser*>(author.get()));
}

TEST_F(RemarksTest, ARemarkWithoutADataRecordIsSavedAndDeletedHereAlone) {
  // Called for the login alone; the remarks below get no record.
  Record();
  TRef<TRemarks> remarks = MakeRef<TRemarks>(fSession.get(), nullptr);
  remarks->Open();
  TRef<TRecord> remark = remarks->Add();
  remark->Save();
  // Saving without a record still moves the remark to the unmodified state, although nothing is
  // sent.
  EXPECT_EQ(remark->GetStatus(), usUnmodified);
  remark->Delete();
  EXPECT_EQ(remarks->Count(), 0);
  EXPECT_THAT(fGrantees->Calls, IsEmpty());
  EXPECT_EQ(remarks->CacheDir(), "");
}

TEST_F(RemarksTest, CacheFoldersStayBelowTheRecordsAndListsTakeOnlyRemarks) {
  TDataRecord& record = Record();
  const std::string recordDir = record.CacheDir();
  ASSERT_FALSE(recordDir.empty());
  // The row's ID is a relative path on purpose: used unchanged as a folder name it would lead out
  // of the record's cache folder.
  TRef<TRemarks> remarks = Opened(record, RemarkRows("../../x", kUserID, EncodeDateTime(2026, 1, 2, 3, 4, 5, 6), ""));
  EXPECT_EQ(remarks->CacheDir(), recordDir + "Remarks/");
  const std::string dir = remarks->GetRemark(0)->CacheDir();
  // rfind with position 0 tests for a prefix, so the folder must begin below the record's Remarks
  // folder.
  EXPECT_EQ(dir.rfind(recordDir + "Remarks/ID", 0), 0u) << dir;
  EXPECT_EQ(dir.find("/../"), std::string::npos) << dir;

  TRef<TRemarks> copy = MakeRef<TRemarks>(fSession.get(), &record);
  copy->Assign(remarks.get());
  EXPECT_EQ(copy->Count(), 1);
  // A list of data records is refused, although it is a record list too.
  EXPECT_THROW(copy->Assign(fList.get()), Exception);
}

TEST_F(RemarksTest, TheFieldListFileMustHoldTheRemarkFields) {
  struct TCase {
    const char* What;
    const char* Content;  // nullptr: no file
    const char* Named;
  } cases[] = {
      {"no file", nullptr, "remarks.fields"},
      {"no XML", "not a field list", "remarks.fields"},
      {"no NOTE",
       "<object version=\"4.0\" className=\"TClassFields\"><fields><field0><name>ID</name>"
       "</field0></fields></object>",
       "DAT"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // A fresh program folder per case: the fields are kept per folder once read.
    TTempDir root("client-remarks");
    TEnvironmentOptions options;
    options.Root = root.Path();
    options.HomeDir = root.Path() + "/home";
    options.TempDir = root.Path() + "/tmp";
    options.ApplicationFileName = root.Path() + "/bin/kestrova.test";
    std::filesystem::create_directories(root.Path() + "/bin");
    std::filesystem::create_directories(options.HomeDir);
    std::filesystem::create_directories(options.TempDir);
    ResetEnvironment(options);
    // Without content no file is written, which is the first case. The temporary stream closes at
    // the end of the statement, so the file is complete before the constructor looks for it.
    if (c.Content) std::ofstream(root.Path() + "/bin/remarks.fields") << c.Content;
    try {
      // The field list is checked during construction, so neither a session nor a record is needed
      // to provoke the error.
      MakeRef<TRemarks>(nullptr, nullptr);
      ADD_FAILURE() << "made";
    } catch (const EClientError& e) {
      EXPECT_THAT(e.Description(), HasSubstr(root.Path() + "/bin/remarks.fields"));
      // In the first two cases the path already contains this name. The third goes further: its
      // list holds ID alone, and the message must also name DAT.
      EXPECT_THAT(e.Description(), HasSubstr(c.Named));
    }
  }
}

}  // namespace
}  // namespace kestrova::test
