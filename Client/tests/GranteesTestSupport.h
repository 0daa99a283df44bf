// GranteesTestSupport.h - what the grantee and remark tests share: a session logged in over a
// recording fake that answers the grantee, membership and remark reads from a queue of result sets
// (DataResult once the queue is empty), with its grantee records over the data-class fake loaded
// from "$grantee.def" of the test's program folder, and result sets of grantee rows.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Client.DataRecord.Grantees.h"
#include "SessionTestSupport.h"

namespace kestrova::test {

//! The recording fake whose grantee, membership and remark reads answer the queued result sets in turn.
class TGranteeSession : public TFakeRecordingSession {
public:
  using TFakeRecordingSession::TFakeRecordingSession;
  std::deque<TRef<IData>> Answers;

  TRef<IData> GranteesRead() override { return Next(TFakeRecordingSession::GranteesRead()); }
  TRef<IData> GranteesRead(uint16_t type) override { return Next(TFakeRecordingSession::GranteesRead(type)); }
  TRef<IData> GranteeMembersRead(const std::string& id, const std::string& dsdn) override {
    return Next(TFakeRecordingSession::GranteeMembersRead(id, dsdn));
  }
  TRef<IData> GranteeMemberOfRead(const std::string& id, const std::string& dsdn) override {
    return Next(TFakeRecordingSession::GranteeMemberOfRead(id, dsdn));
  }
  TRef<IData> RemarksRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                          const TRef<IStorage>& storage, const std::string& recordID) override {
    return Next(TFakeRecordingSession::RemarksRead(transaction, dataClass, storage, recordID));
  }

private:
  TRef<IData> Next(TRef<IData> answer) {
    if (Answers.empty()) return answer;
    answer = Answers.front();
    Answers.pop_front();
    return answer;
  }
};

//! One grantee row: identifier, type, name, and the further columns as texts.
struct TGranteeRow {
  TGranteeRow(std::string id, std::string type, std::string name, std::string label = {}, std::string enabled = "T")
      : ID(std::move(id)),
        Type(std::move(type)),
        Name(std::move(name)),
        Label(std::move(label)),
        Enabled(std::move(enabled)) {}
  std::string ID;
  std::string Type;
  std::string Name;
  std::string Label;
  std::string Enabled;
};

//! A result set of grantee rows (ID, TYP, NAME, LABEL, ENABLED).
inline TRef<IData> GranteeRows(const std::vector<TGranteeRow>& rows) {
  std::vector<std::vector<std::string>> values;
  for (const TGranteeRow& r : rows) values.push_back({r.ID, r.Type, r.Name, r.Label, r.Enabled});
  return Set({"ID", "TYP", "NAME", "LABEL", "ENABLED"}, values);
}

//! Identifiers of the fixture's grantees.
inline const std::string kGroupID = "6000000000000000000000000000000B";
inline const std::string kMemberID = "7000000000000000000000000000000C";

//! A session logged in over TGranteeSession as the plain user "anna" (or an administrator), the
//! grantee class granting the rights the test sets on it.
class GranteesTest : public SessionTest {
protected:
  void SetUp() override {
    SessionTest::SetUp();
    fGrantees = MakeRef<TGranteeSession>();
    fGrantees->SystemName = kAddress;
    fGrantees->Info = fFake->Info;
    fGrantees->LoggedGrantee = fFake->LoggedGrantee;
    fFake = fGrantees;
  }
  void TearDown() override {
    fSession.reset();
    SessionTest::TearDown();
  }

  //! Logs in; an administrator is a member of the administrators group.
  TSession& LogIn(bool administrator = false) {
    Accept(UserSet(kUserID, "anna"),
           administrator ? std::vector<std::string>{TGrantee::kAdministratorsGroupID} : std::vector<std::string>{});
    fSession = NewSession();
    EXPECT_TRUE(fSession->Login("node.example", "anna", "pw", "kes.trova.dk", false));
    fGrantees->Calls.clear();
    return *fSession;
  }

  //! A list of that kind over the grantee class, loaded with the rows without a read.
  template <class L>
  TRef<L> Loaded(const std::vector<TGranteeRow>& rows) {
    TRef<L> list = MakeRef<L>(fSession.get());
    list->Load(GranteeRows(rows));
    return list;
  }

  TRef<TGranteeSession> fGrantees;
  std::unique_ptr<TProbeSession> fSession;
};

}  // namespace kestrova::test
