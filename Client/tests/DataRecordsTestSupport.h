// DataRecordsTestSupport.h - what the data-record tests share: a session logged in over the
// recording fake (a plain user or an administrator), a data class "ORDERS" with a working storage
// "MAIN" and an archive storage "arch", a fake that also keeps the condition and sorting of each
// records read and answers a queue of canned result sets, and records and a list whose save and
// delete hooks send the server operations (as the records of every class do), so that the order of
// what a list sends can be seen.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Client.DataRecords.h"
#include "Common.Data.h"
#include "Common.Parameters.h"
#include "FakeDataClass.h"
#include "FakeStorage.h"
#include "SessionTestSupport.h"

namespace kestrova::test {

//! The recording fake that also keeps what each RecordsRead asked for and answers, in turn, the
//! queued result-set arrays (DataSetsResult once the queue is empty).
class TReadingSession : public TFakeRecordingSession {
public:
  using TFakeRecordingSession::TFakeRecordingSession;

  struct TRead {
    TRef<ICondition> Condition;
    TRef<ISorting> Sorting;
    bool SearchArchive = false;
    int32_t MaxRecordCount = 0;
    bool CheckSecurity = false;
  };
  std::vector<TRead> Reads;
  std::deque<std::vector<TRef<IData>>> Answers;

  std::vector<TRef<IData>> RecordsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       const TRef<IStorage>& storage, bool searchArchive,
                                       const TRef<ICondition>& condition, const TRef<ISorting>& sorting,
                                       int32_t maxRecordCount, bool checkSecurity) override {
    std::vector<TRef<IData>> answer = TFakeRecordingSession::RecordsRead(
        transaction, dataClass, storage, searchArchive, condition, sorting, maxRecordCount, checkSecurity);
    Reads.push_back({condition, sorting, searchArchive, maxRecordCount, checkSecurity});
    if (Answers.empty()) return answer;
    answer = Answers.front();
    Answers.pop_front();
    return answer;
  }
};

//! A record whose save hook adds or edits it on the node and whose delete hook keeps it among its
//! list's deleted records, as a detail record is kept, so that ApplyChanges deletes it.
class TSendingRecord : public TDataRecord {
public:
  using TDataRecord::TDataRecord;
  TRef<TRecord> CreateRecord() override { return MakeRef<TSendingRecord>(GetSession(), GetDataClass(), Records()); }
  //! Folders ImportData and ExportData were given, in order.
  std::vector<std::string>* Folders = nullptr;

  void ExportData(const std::string& folder, TDataRecordExportOptions) override {
    if (Folders) Folders->push_back(folder);
  }
  //! Takes the folder's name as identifier and "NAME"; a folder named "bad..." fails.
  void ImportData(const std::string& folder, bool, bool) override {
    const std::string name = folder.substr(folder.find_last_of('/') + 1);
    if (Folders) Folders->push_back(folder);
    if (name.rfind("bad", 0) == 0) throw Exception("unreadable attributes in " + name);
    SetValueByName("ID", Variant(name));
    SetValueByName("NAME", Variant("imported " + name));
  }

protected:
  bool SavesItself() const override { return true; }
  void BeforeSave(bool& proceed) override {
    TDataRecord::BeforeSave(proceed);
    if (!proceed) return;
    TRef<IParameters> params = MakeRef<TParameters>();
    if (IsNew()) ServerRecordAdd(params, nullptr);
    else ServerRecordEdit(params, true, false, nullptr);
  }
  void BeforeDelete(bool& proceed, bool& keepAsDeleted) override {
    TDataRecord::BeforeDelete(proceed, keepAsDeleted);
    keepAsDeleted = true;
  }
};

//! A list of TSendingRecords.
class TSendingRecords : public TDataRecords {
public:
  using TDataRecords::TDataRecords;
  std::vector<std::string> Folders;
  TRef<TRecord> CreateRecord() override {
    TRef<TSendingRecord> record = MakeRef<TSendingRecord>(GetSession(), GetDataClass(), this);
    record->Folders = &Folders;
    return record;
  }
};

//! Stores a value without hooks or events.
inline void Put(TRecord* record, const std::string& name, const Variant& value) {
  record->InternalSetValueByIndex(record->IndexOfField(name), value, false);
}
template <class T>
void Put(const TRef<T>& record, const std::string& name, const Variant& value) {
  Put(static_cast<TRecord*>(record.get()), name, value);
}

//! The identifiers of the fixture's rows.
inline const std::string kID1 = "0000000000000000000000000000A001";
inline const std::string kID2 = "0000000000000000000000000000A002";
inline const std::string kID3 = "0000000000000000000000000000A003";

//! A session logged in over TReadingSession, and the class "ORDERS" (label "Orders", script name
//! "Orders") with ID, NAME (the caption), STATUS, CUSR, OUSR, MUSR, CDAT, MDAT, RHASH, ACSSTAT,
//! VER, VERC, VERD, WVER, WVERC, WVERD, MAJOR and MINOR, a working storage "MAIN" and an archive
//! storage "arch".
class DataRecordsTest : public SessionTest {
protected:
  void SetUp() override {
    SessionTest::SetUp();
    fReading = MakeRef<TReadingSession>();
    fReading->SystemName = kAddress;
    fReading->Info = fFake->Info;
    fReading->LoggedGrantee = fFake->LoggedGrantee;
    fFake = fReading;
    fClass = MakeClass("ORDERS", "Orders", true);
  }
  void TearDown() override {
    fSession.reset();
    SessionTest::TearDown();
  }

  //! Logs in a plain user, or an administrator (a member of the administrators group).
  TSession& LogIn(bool administrator = false) {
    Accept(UserSet(kUserID, "anna"),
           administrator ? std::vector<std::string>{TSessionUser::kAdministratorsGroupID} : std::vector<std::string>{});
    fSession = NewSession();
    EXPECT_TRUE(fSession->Login("node.example", "anna", "pw", "kes.trova.dk", false));
    fReading->Calls.clear();
    return *fSession;
  }

  //! A class with that name and label (also its script name), the system fields when asked.
  static TRef<TFakeDataClass> MakeClass(const std::string& name, const std::string& label, bool systemFields) {
    TRef<TFakeDataClass> dataClass = MakeRef<TFakeDataClass>(name, label);
    dataClass->JSName = label;
    dataClass->ID = "C0000000000000000000000000000001";
    dataClass->RecordIntegrity = true;
    using D = TDataClassField::DataType;
    if (systemFields) dataClass->AddField("ID", D::dtFixString);
    dataClass->AddField("NAME")->SetCaptionField(true);
    dataClass->AddField("QTY", D::dtInteger);
    if (systemFields) {
      for (const char* f : {"CUSR", "OUSR", "MUSR", "RHASH", "VER", "VERC", "WVER", "WVERC"})
        dataClass->AddField(f, D::dtFixString);
      for (const char* f : {"STATUS", "ACSSTAT", "MAJOR", "MINOR"}) dataClass->AddField(f, D::dtInteger);
      for (const char* f : {"CDAT", "MDAT", "VERD", "WVERD"}) dataClass->AddField(f, D::dtDateTime);
    }
    dataClass->PrimaryStorage = MakeRef<TFakeStorage>("S1", "MAIN", 'W');
    dataClass->WorkingStorages = MakeRef<TFakeStorages>(std::vector<TRef<IStorage>>{dataClass->PrimaryStorage});
    dataClass->ArchiveStorages =
        MakeRef<TFakeStorages>(std::vector<TRef<IStorage>>{MakeRef<TFakeStorage>("S2", "arch", 'A')});
    return dataClass;
  }

  //! A result set of the class's rows (ID and NAME given, the rest null) from the named storage.
  static TRef<IData> Rows(const std::vector<std::pair<std::string, std::string>>& rows, const std::string& source,
                          const std::vector<std::string>& extraFields = {}, const std::vector<Variant>& extra = {}) {
    TRef<TData> data = MakeRef<TData>();
    data->GetFields()->Add("ID");
    data->GetFields()->Add("NAME");
    for (const std::string& f : extraFields) data->GetFields()->Add(f);
    for (size_t r = 0; r < rows.size(); ++r) {
      data->SetValue(static_cast<int32_t>(r), 0, Variant(rows[r].first));
      data->SetValue(static_cast<int32_t>(r), 1, Variant(rows[r].second));
      for (size_t e = 0; e < extra.size(); ++e)
        data->SetValue(static_cast<int32_t>(r), static_cast<int32_t>(2 + e), extra[e]);
    }
    data->SetSource(source);
    return data;
  }

  TRef<TReadingSession> fReading;
  TRef<TFakeDataClass> fClass;
  std::unique_ptr<TProbeSession> fSession;
};

}  // namespace kestrova::test
