// Server.Border.Node.test.cpp - what leaves a real node: a client's own SQL reads no password
// column in any form (refused by the SQLite driver, whatever names the column) while every other
// statement runs as before, and a first start logs no stored secret and no bound value at the
// default level, but still shows root's one-time password.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Interfaces.Sessions.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Variants.h"
#include "HostNode.h"
#include "Socket.ClientConnection.h"
#include "Socket.Request.h"

namespace kestrova {
namespace {

// What the node answered to a statement: its rows as text, or its error.
struct TAnswer {
  std::string Rows, Error;
  int32_t Count = 0;
};

TAnswer RunSQL(TSocketClientConnection& client, const std::string& sql) {
  TSocketRequest request(client.TCPSocket(), nullptr);
  TSocketResponse response(client.TCPSocket(), nullptr);
  request.SetRequestID(TRequests::RecordQueryRunsql);
  request.AddParam("storage", Variant(std::string("SYSTEM")));
  request.AddParam("sql", Variant(sql));
  TAnswer answer;
  try {
    client.PostRequest(&request, &response, true, false);
  } catch (const EBaseError& e) {
    answer.Error = e.Message();
    return answer;
  }
  for (int32_t i = 0; i < response.GetData()->Count(); ++i) {
    TStream* stream = response.GetData()->Get(i)->GetStream();
    stream->SetPosition(0);
    if (stream->GetSize() == 0) continue;
    TRef<TData> set = MakeRef<TData>();
    set->LoadFromStream(stream, dsfBinary);
    answer.Count += set->GetRecordsCount();
    for (int32_t r = 0; r < set->GetRecordsCount(); ++r)
      for (int32_t c = 0; c < set->GetFields()->Count(); ++c) answer.Rows += V2Str(set->GetValue(r, c)) + "|";
  }
  return answer;
}

// The values of a column of the node's system database, read from its file.
std::vector<std::string> Stored(const THostNode& node, const std::string& sql) {
  std::vector<std::string> values;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((node.DataFolder() + "KSSYSTEM").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK)
      while (sqlite3_step(stmt) == SQLITE_ROW)
        if (const unsigned char* text = sqlite3_column_text(stmt, 0))
          values.emplace_back(reinterpret_cast<const char*>(text));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return values;
}

class BorderNode : public ::testing::Test {
protected:
  static void SetUpTestSuite() { THostNode::RegisterClientTables(); }
};

// "select NAME,PWD from SYS$GRANTEE" answered root's hash: the mask of the password columns ran
// for queries only. A client's statement that reads one, in whatever form, is refused now.
TEST_F(BorderNode, AClientsOwnSQLReadsNoPasswordColumnInAnyForm) {
  THostNode node;
  node.Start();
  std::unique_ptr<TSocketClientConnection> root = node.ConnectAsRoot();
  ASSERT_EQ(RunSQL(*root, "update SYS$STORAGE set DSPWD = '" + CryptPassword("db secret") + "', FSPWD = '" +
                              CryptPassword("fs secret") + "'")
                .Error,
            "");
  const std::vector<std::string> hashes = Stored(node, "select PWD from SYS$GRANTEE where PWD <> ''");
  ASSERT_FALSE(hashes.empty()) << "root has a password";
  std::vector<std::string> secrets = hashes;
  for (const char* column : {"DSPWD", "FSPWD"})
    for (const std::string& value : Stored(node, std::string("select ") + column + " from SYS$STORAGE"))
      secrets.push_back(value);

  const struct {
    const char* Sql;
    const char* Column;
  } refused[] = {
      {"select NAME,PWD from SYS$GRANTEE", "SYS$GRANTEE.PWD"},
      {"select PWD as X from SYS$GRANTEE", "SYS$GRANTEE.PWD"},
      {"select NAME, PWD || '' from SYS$GRANTEE", "SYS$GRANTEE.PWD"},
      {"select substr(pwd, 1, 10) from sys$grantee", "SYS$GRANTEE.PWD"},
      {"select * from SYS$GRANTEE", "SYS$GRANTEE.PWD"},
      {"select G.* from \"SYS$GRANTEE\" G", "SYS$GRANTEE.PWD"},
      {"select NAME from SYS$GRANTEE where PWD like '$P%'", "SYS$GRANTEE.PWD"},
      {"select (select max(PWD) from SYS$GRANTEE) as X", "SYS$GRANTEE.PWD"},
      {"with G (A, B, C) as (select ID, NAME, PWD from SYS$GRANTEE) select C from G", "SYS$GRANTEE.PWD"},
      {"select * from SYS$STORAGE", "SYS$STORAGE.DSPWD"},
      {"select upper(FSPWD) from SYS$STORAGE", "SYS$STORAGE.FSPWD"},
      {"select ID from SYS$STORAGE; select DSPWD from SYS$STORAGE", "SYS$STORAGE.DSPWD"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Sql);
    const TAnswer answer = RunSQL(*root, c.Sql);
    EXPECT_EQ(answer.Rows, "");
    EXPECT_NE(answer.Error.find(std::string("Ad-hoc SQL may not read ") + c.Column + ": it holds a password"),
              std::string::npos)
        << answer.Error;
    for (const std::string& secret : secrets) EXPECT_EQ(answer.Error.find(secret), std::string::npos);
  }

  // A view that renames the column reads it when it is read (if its creation passes at all), and so
  // does a copy.
  const TAnswer view = RunSQL(*root, "create view V_NAMES (A, B) as select NAME, PWD from SYS$GRANTEE");
  const TAnswer viewRead = RunSQL(*root, "select B from V_NAMES");
  EXPECT_NE((view.Error.empty() ? viewRead.Error : view.Error).find("may not read SYS$GRANTEE.PWD"), std::string::npos)
      << view.Error << viewRead.Error;
  EXPECT_EQ(viewRead.Rows, "");
  EXPECT_NE(RunSQL(*root, "create table T_COPY as select * from SYS$GRANTEE").Error.find("may not read"),
            std::string::npos);

  // Everything else runs, also right after a refusal; a write of the column reads nothing.
  EXPECT_EQ(RunSQL(*root, "select NAME from SYS$GRANTEE where NAME = 'root'").Rows, "root|");
  const TAnswer count = RunSQL(*root, "select count(*) as N from SYS$GRANTEE");
  EXPECT_EQ(count.Error, "");
  EXPECT_EQ(count.Count, 1);
  EXPECT_EQ(RunSQL(*root, "select ID, NAME, DSNAME from SYS$STORAGE").Error, "");
  EXPECT_EQ(RunSQL(*root, "update SYS$STORAGE set FSPWD = ''").Error, "");
  for (const std::string& value : Stored(node, "select FSPWD from SYS$STORAGE")) EXPECT_EQ(value, "");
  EXPECT_EQ(node.Stop(), 0) << node.StandardError();
}

// The first start logged every statement of the start with its bound values; no stored secret,
// encrypted or not, reaches the log, nor does a bound value at the default level, and the line
// of root's one-time password stays. The configuration's lines end in "\r" here, which the INI
// reader takes as line ends too.
TEST_F(BorderNode, AFirstStartLogsNoSecretAndNoBoundValue) {
  const std::string peer = CryptPassword("peer secret"), files = CryptPassword("files secret");
  THostNode node({.ExtraConfig = "PeerUserName=peer\rPeerPassword=" + peer + "\rFileStoragePassword=" + files + "\n"});
  node.Start();
  EXPECT_EQ(node.Stop(), 0) << node.StandardError();
  const std::string log = node.LogText(), output = node.StandardOutput();
  ASSERT_NE(log.find("Server configuration:"), std::string::npos) << log;
  ASSERT_NE(log.find("SQL: [KSSYSTEM]"), std::string::npos) << "the start's statements are logged: " << log;
  const std::vector<std::string> systemID = Stored(node, "select VAL from SYS$META where NAME = 'id'");
  const std::vector<std::string> hashes = Stored(node, "select PWD from SYS$GRANTEE where PWD <> ''");
  ASSERT_EQ(systemID.size(), 1u);
  ASSERT_FALSE(hashes.empty());
  for (const std::string* text : {&log, &output}) {
    EXPECT_EQ(text->find(peer), std::string::npos) << *text;
    EXPECT_EQ(text->find(files), std::string::npos) << *text;
    EXPECT_NE(text->find("PeerPassword=****"), std::string::npos) << *text;
    EXPECT_NE(text->find("FileStoragePassword=****"), std::string::npos) << *text;
    for (const std::string& hash : hashes) EXPECT_EQ(text->find(hash), std::string::npos) << *text;
    // The identity row the start writes is bound, not shown.
    EXPECT_EQ(text->find(systemID[0]), std::string::npos) << *text;
    EXPECT_EQ(text->find("  NAME="), std::string::npos) << *text;
  }
  EXPECT_NE(output.find("The password of the user root is " + node.RootPassword()), std::string::npos) << output;
}

}  // namespace
}  // namespace kestrova
