// Server.Service.Remark.Drivers.test.cpp - remarks on records on a system database of the
// backend's real driver: their order, their dates to the millisecond, the remarks of a working
// and an archive storage (always SQLite, so that the postgres run mixes both drivers) read as
// one, and who may delete one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common.Exception.h"
#include "RecordServices.h"
#include "Server.Service.Remark.h"
#include "TestTempDir.h"

namespace kestrova {
namespace {

using test::Id;
using test::Milliseconds;
using test::TCaller;

// Fixture for the remarks of one class, NOTES. Its helpers open a session for the caller on each
// call, so what a test reads does not come from the session that wrote it.
class Remarks : public test::RecordServicesTest {
protected:
  void SetUp() override {
    RecordServicesTest::SetUp();
    fNotes = Class("NOTES", 0);
  }
  TRef<TRemarkService> Service(const TRef<TServerSession>& session) {
    return MakeRef<TRemarkService>(fNode.Server.get(), TRef<IServerSession>(session.get()));
  }
  // The caller's session supplies the writer of the remark, while the date comes from the test.
  // Record and date together later name the remark to delete.
  void Add(TCaller caller, const std::string& record, TDateTime date, const std::string& text) {
    TRef<TServerSession> session = Session(caller);
    Service(session)->RemarkAdd(session->AcquireTransaction(), TRef<IDataClass>(fNotes.get()), record, date, text);
  }
  void Delete(TCaller caller, const std::string& record, TDateTime date) {
    TRef<TServerSession> session = Session(caller);
    Service(session)->RemarkDelete(session->AcquireTransaction(), TRef<IDataClass>(fNotes.get()), record, date);
  }
  // Without a storage the remarks of the working and the archive storages are read together; with
  // one, only its own.
  TRef<IData> Read(const std::string& record, const TRef<IStorage>& storage = nullptr) {
    TRef<TServerSession> session = Session(TCaller::User);
    return Service(session)->RemarksRead(session->AcquireTransaction(), TRef<IDataClass>(fNotes.get()), storage,
                                         record);
  }
  //! The texts of the remarks read, in their order.
  static std::vector<std::string> Texts(const TRef<IData>& data) {
    std::vector<std::string> texts;
    for (int32_t r = 0; data && r < data->GetRecordsCount(); ++r) texts.push_back(V2Str(data->GetValueByName(r, "NOTE")));
    return texts;
  }

  TRef<TFakeDataClass> fNotes;
  const std::string kRecord = Id(1001);
  // One millisecond apart, so a storage that kept only whole seconds would mix up the order or let
  // the two dates collide.
  const TDateTime kFirst = EncodeDateTime(2024, 5, 6, 7, 8, 9, 123), kSecond = EncodeDateTime(2024, 5, 6, 7, 8, 9, 124);
};

TEST_F(Remarks, AreReadNewestFirstWithTheirWritersIdentifierWhetherThePrimaryIsNamedOrNot) {
  Add(TCaller::Owner, kRecord, kFirst, "first");
  Add(TCaller::User, kRecord, kSecond, "second");
  Add(TCaller::User, Id(1002), kSecond, "another record's");
  // No storage and the primary storage by name must give the same result, as this class has no
  // archive here.
  for (const TRef<IStorage>& storage : {TRef<IStorage>(), System()}) {
    TRef<IData> read = Read(kRecord, storage);
    ASSERT_NE(read, nullptr);
    // Row 0 is the newest remark, so the rows below are matched to their writers in the reverse
    // order of adding.
    EXPECT_EQ(Texts(read), (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ(V2Str(read->GetValueByName(0, "CUSR")), test::kUserID);
    EXPECT_EQ(V2Str(read->GetValueByName(1, "CUSR")), test::kOwnerID);
    // Dates are fractions of days and may differ in the last digits after a round trip, so they
    // are compared as whole milliseconds.
    EXPECT_EQ(Milliseconds(V2DateTime(read->GetValueByName(1, "DAT"))), Milliseconds(kFirst));
  }
  // Record 1003 has no remarks, and those of record 1002 must not show up for the others.
  EXPECT_EQ(Texts(Read(Id(1003))), std::vector<std::string>{});
}

TEST_F(Remarks, ADeleteTakesExactlyTheRemarkOfTheDateReadBackAndNoneOfADateAMillisecondOff) {
  Add(TCaller::Owner, kRecord, kFirst, "first");
  Add(TCaller::Owner, kRecord, kSecond, "second");
  // The stored remarks end in .123 and .124 seconds; this delete aims at .122 and the next at
  // .125. A match with any tolerance of a millisecond would take one of them.
  Delete(TCaller::Owner, kRecord, kFirst - 1.0 / MSecsPerDay);
  Delete(TCaller::Owner, kRecord, kSecond + 1.0 / MSecsPerDay);
  EXPECT_EQ(Texts(Read(kRecord)), (std::vector<std::string>{"second", "first"}));
  // The date as it came back from the storage.
  const TDateTime stored = V2DateTime(Read(kRecord)->GetValueByName(1, "DAT"));
  Delete(TCaller::Owner, kRecord, stored);
  EXPECT_EQ(Texts(Read(kRecord)), (std::vector<std::string>{"second"}));
  // A remark that does not exist is no error.
  Delete(TCaller::Owner, kRecord, stored);
  EXPECT_EQ(Texts(Read(kRecord)), (std::vector<std::string>{"second"}));
}

TEST_F(Remarks, OnlyTheWriterAnAdministratorOrTheNodeDeletesARemark) {
  // Pairs a caller with the expected outcome for a remark written by the owner.
  struct TCase {
    TCaller Caller;
    bool Deletes;
  };
  int minute = 0;
  for (const TCase& c : {TCase{TCaller::Anonymous, false}, TCase{TCaller::User, false}, TCase{TCaller::Owner, true},
                         TCase{TCaller::Administrator, true}, TCase{TCaller::Node, true}}) {
    SCOPED_TRACE(test::NameOf(c.Caller));
    // A minute is 1/1440 of a day, so the first case gets 7:09:09.123 and each further one a
    // minute more. No case can meet the remark of another.
    const TDateTime date = kFirst + (++minute) / 1440.0;
    Add(TCaller::Owner, kRecord, date, "the owner's");
    try {
      // A refusal has to come as an exception. A delete that quietly did nothing would reach the
      // next line and fail there for callers without the right.
      Delete(c.Caller, kRecord, date);
      EXPECT_TRUE(c.Deletes) << "deleted";
    } catch (const EServerError& e) {
      EXPECT_FALSE(c.Deletes) << e.what();
      EXPECT_EQ(e.Method(), "RemarkDelete NOTES");
      EXPECT_NE(std::string(e.what()).find("only its writer or an administrator may delete it"), std::string::npos);
    }
    // Looks at the storage too: after a refusal the remark is still there, not only reported as
    // refused.
    EXPECT_EQ(Texts(Read(kRecord)).size(), c.Deletes ? 0u : 1u);
    // The owner removes what a refused caller left, because the size check of the next case
    // expects at most its own remark.
    if (!c.Deletes) Delete(TCaller::Owner, kRecord, date);
  }
}

TEST_F(Remarks, TheSessionRefusesAnotherWritersRemarkWithAccessDeniedBeforeTheServiceIsAsked) {
  // Both may see the records of the class; the owner writes the remark.
  for (TCaller caller : {TCaller::User, TCaller::Owner})
    Exec("INSERT INTO SYS$GRANTEE_RIGHTS (GRANTEE, ID) VALUES (:G, :ID)",
         {{"G", test::IdOf(caller)}, {"ID", fNotes->GetID()}});
  Add(TCaller::Owner, kRecord, kFirst, "the owner's");
  // Goes through the session instead of the service, with security switched on, so that the
  // session's own check answers first.
  const auto remove = [&](TCaller caller) {
    TRef<TServerSession> session = Session(caller);
    session->SetEnableSecurity(true);
    session->RemarkDelete(session->AcquireTransaction(), TRef<IDataClass>(fNotes.get()), kRecord, kFirst);
  };
  // The exception type tells the two checks apart: the service reports its refusal with another
  // message as EServerError, the session with EAccessDenied.
  EXPECT_THROW(remove(TCaller::User), EAccessDenied);
  EXPECT_EQ(Texts(Read(kRecord)), std::vector<std::string>{"the owner's"});
  remove(TCaller::Owner);
  EXPECT_EQ(Texts(Read(kRecord)), std::vector<std::string>{});
}

TEST_F(Remarks, TheWorkingAndArchiveStoragesRemarksAreReadAsOneSetNewestFirst) {
  test::TTempDir folder{"archive-db"};
  TRef<TDataDriver> sqlite = MakeRef<TDataDriver>(test::DriverPath("kestrova.sqlite"), folder.Path() + "/archive.db",
                                                  "", "", "", "UTF8", true, 2, "", std::function<void()>());
  // The archive is a new database file, so the remark table is created by hand. Its key of ID and
  // DAT allows one remark per record and date.
  MakeRef<TTransaction>(sqlite)->ExecuteDDL(
      "CREATE TABLE SYS$NOTE (ID char(32) NOT NULL, CUSR char(32) NOT NULL, DAT datetime NOT NULL, NOTE text, "
      "PRIMARY KEY (ID, DAT))",
      nullptr);
  TRef<TFakeStorage> archive = Storage(Id(31), "ARCHIVE", 'A', sqlite);
  // Only now does the class know an archive; from here on a read without a storage covers both
  // databases.
  fNotes->ArchiveStorages =
      TRef<IStorages>(MakeRef<TFakeStorages>(std::vector<TRef<IStorage>>{TRef<IStorage>(archive.get())}).get());
  // The archive holds the oldest and the newest remark, the working storage the one between.
  TRef<ITransaction> transaction = Transaction();
  // Written straight into the archive, since adding through the service goes to the working
  // storage. The dates lie one day before kFirst and one day after kSecond.
  for (const auto& [text, date] : {std::pair{"oldest", kFirst - 1}, std::pair{"newest", kSecond + 1}})
    transaction->Query({TRef<IStorage>(archive.get())}, "SYS$NOTE", "", true)
        ->Insert(std::vector<TParameterRec>{Parameter("ID", Variant(kRecord)), Parameter("CUSR", Variant(test::kOwnerID)),
                                            Parameter("DAT", Variant::FromDate(date)), Parameter("NOTE", Variant(text))});
  Add(TCaller::User, kRecord, kFirst, "between");
  // The working remark falls between the two archived ones, so joining the results storage by
  // storage would give a wrong order; they have to be merged by date.
  EXPECT_EQ(Texts(Read(kRecord)), (std::vector<std::string>{"newest", "between", "oldest"}));
  // Naming a storage leaves out the others, in both directions.
  EXPECT_EQ(Texts(Read(kRecord, TRef<IStorage>(archive.get()))), (std::vector<std::string>{"newest", "oldest"}));
  EXPECT_EQ(Texts(Read(kRecord, System())), (std::vector<std::string>{"between"}));
}

}  // namespace
}  // namespace kestrova
