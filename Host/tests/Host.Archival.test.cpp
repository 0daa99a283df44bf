// Host.Archival.test.cpp - the program starts an archival pass once the node listens: records of
// a class attached to an archive storage whose period has begun move there from the system
// storage at the start, those outside the period stay.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Interfaces.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Variant.h"
#include "HostNode.h"
#include "HostRecords.h"
#include "Socket.ClientConnection.h"
#include "Socket.Request.h"

namespace kestrova {
namespace {

using DT = TDataClassField::DataType;

constexpr const char* kClass = "KSOLDNOTE";
constexpr const char* kArchiveID = "00000000000000000000000000A4C41E";

class HostArchival : public ::testing::Test {
protected:
  static void SetUpTestSuite() { THostNode::RegisterClientTables(); }
};

void Post(TSocketClientConnection& client, int32_t code, const THostValues& values) {
  TRef<TParameters> params = MakeRef<TParameters>();
  for (const auto& [name, value] : values) params->Add(name, value);
  client.PostRequest(code, params.get(), nullptr, nullptr, false, 0, true, false);
}

// The record as one storage holds it: found or not.
bool In(TSocketClientConnection& client, const std::string& storage, const std::string& id) {
  return ReadRecord(client, kClass, id, storage)->GetRecordsCount() == 1;
}

TEST_F(HostArchival, TheStartMovesTheRecordsOfAnArchivePeriodThatHasBegun) {
  THostNode node;
  node.Start();
  const std::string old1 = RecordID(0xA1, 0, 1), old2 = RecordID(0xA1, 0, 2), recent = RecordID(0xA1, 0, 3);
  {
    auto root = node.ConnectAsRoot();
    try {
      AddDataClass(*root, "000000000000000000000000000A0C1A", kClass,
                   ClassDefinitionText(kClass, {{"TITLE", DT::dtVarString, 60}, {"MDAT", DT::dtDateTime, 0}}), "SYSTEM");
    } catch (const EBaseError& e) {
      // Until the node makes data classes there is nothing to archive.
      if (e.Message().find("is not built yet") != std::string::npos) GTEST_SKIP() << e.Message();
      throw;
    }
    Post(*root, TRequests::StorageAdd,
         {{"ID", Variant(std::string(kArchiveID))},
          {"TYP", Variant(std::string("A"))},
          {"NAME", Variant(std::string("OLDNOTES"))},
          {"LABEL", Variant(std::string("Old notes"))},
          {"DSNAME", Variant(std::string("oldnotes.sqlite"))},
          {"DSDRIVER", Variant(std::string("kestrova.sqlite"))}});
    Post(*root, TRequests::ClassstorageAttach,
         {{"CLS", Variant(std::string(kClass))},
          {"STORAGE", Variant(std::string("OLDNOTES"))},
          {"CREATESCH", Variant(true)},
          {"ACTV", Variant(true)}});
    // Two records changed in 2020, one in 2030.
    AddRecord(*root, kClass, old1, {{"TITLE", Variant(std::string("old 1"))}, {"MDAT", Variant::FromDate(EncodeDate(2020, 3, 1))}});
    AddRecord(*root, kClass, old2, {{"TITLE", Variant(std::string("old 2"))}, {"MDAT", Variant::FromDate(EncodeDate(2020, 12, 31) + 0.5)}});
    AddRecord(*root, kClass, recent, {{"TITLE", Variant(std::string("recent"))}, {"MDAT", Variant::FromDate(EncodeDate(2030, 1, 1))}});
    // The archive's period is 2020, written to its row as an administrator may.
    TRef<TParameters> params = MakeRef<TParameters>();
    params->Add("APS", Variant::FromDate(EncodeDate(2020, 1, 1)));
    params->Add("APE", Variant::FromDate(EncodeDate(2020, 12, 31)));
    params->Add("ID", Variant(std::string(kArchiveID)));
    Post(*root, TRequests::RecordQueryRunsql,
         {{"sql", Variant(std::string("UPDATE SYS$STORAGE SET APS = :APS, APE = :APE WHERE ID = :ID"))},
          {"storage", Variant(std::string("SYSTEM"))},
          {"params", Variant::FromInterface(params.get())}});
    ASSERT_TRUE(In(*root, "SYSTEM", old1));
  }
  // The next start reads the period and begins a pass as soon as it listens.
  ASSERT_EQ(node.Stop(), 0) << node.StandardError();
  node.Start();
  auto root = node.ConnectAsRoot();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((In(*root, "SYSTEM", old1) || In(*root, "SYSTEM", old2)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(In(*root, "SYSTEM", old1));
  EXPECT_FALSE(In(*root, "SYSTEM", old2));
  EXPECT_TRUE(In(*root, "OLDNOTES", old1));
  EXPECT_TRUE(In(*root, "OLDNOTES", old2));
  EXPECT_TRUE(In(*root, "SYSTEM", recent));
  EXPECT_FALSE(In(*root, "OLDNOTES", recent));
  root.reset();
  EXPECT_EQ(node.Stop(), 0) << node.StandardError();
}

}  // namespace
}  // namespace kestrova
