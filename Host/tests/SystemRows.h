// SystemRows.h - the rows of the node's own services as a client meets them on a node made by its
// first start, whatever its system storage: the settings read (the rows of secrets for root
// alone), the logged-in users (root's list, refused to the anonymous user), the generators (read
// and drawn by root, refused to the anonymous user before anything changes), and the rights and
// backup rows, which a caller without rights cannot use; a connection without a login is refused
// every one of them with the login's error. Shared by the SQLite run and the PostgreSQL one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Interfaces.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.Variant.h"
#include "Common.UserStatistics.h"
#include "HostNode.h"
#include "Socket.ClientConnection.h"
#include "Socket.Request.h"
#include "Socket.ServerConnection.h"

namespace kestrova::test {

//! What a request answered: its results and result sets, or the error it raised (its message and
//! the module its text form names).
struct TSystemAnswer {
  bool Success = false;
  bool Denied = false;
  std::string Error, Module;
  TRef<TParameters> Results = MakeRef<TParameters>();
  std::vector<TRef<TData>> Sets;
};

inline TSystemAnswer AskNode(TSocketClientConnection& client, int32_t code,
                             const std::vector<std::pair<std::string, Variant>>& params = {}) {
  TSocketRequest request(client.TCPSocket(), nullptr);
  TSocketResponse response(client.TCPSocket(), nullptr);
  request.SetRequestID(code);
  for (const auto& [name, value] : params) request.AddParam(name, value);
  TSystemAnswer answer;
  try {
    client.PostRequest(&request, &response, true, false);
    answer.Success = true;
  } catch (const EAccessDenied& e) {
    answer.Denied = true;
    answer.Error = e.Message();
    answer.Module = e.Module();
    return answer;
  } catch (const EBaseError& e) {
    answer.Error = e.Message();
    answer.Module = e.Module();
    return answer;
  }
  answer.Results->Assign(TRef<IParameters>(response.GetResults()));
  for (int32_t i = 0; i < response.GetData()->Count(); ++i) {
    TRef<TData> set = MakeRef<TData>();
    TStream* stream = response.GetData()->Get(i)->GetStream();
    stream->SetPosition(0);
    set->LoadFromStream(stream, dsfBinary);
    answer.Sets.push_back(set);
  }
  return answer;
}

//! The values of a column of the first result set, sorted.
inline std::vector<std::string> ColumnOf(const TSystemAnswer& answer, const char* column) {
  std::vector<std::string> values;
  if (answer.Sets.empty()) return values;
  for (int32_t r = 0; r < answer.Sets[0]->GetRecordsCount(); ++r)
    values.push_back(VarToStr(answer.Sets[0]->GetValueByName(r, column)));
  std::sort(values.begin(), values.end());
  return values;
}

inline bool Holds(const std::vector<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

//! The checks, on a started node.
inline void CheckSystemRows(const THostNode& node) {
  using R = TRequests;
  auto root = node.ConnectAsRoot();
  for (const auto& [name, value] : {std::pair{"anonymous-login", "true"}, {"Greeting", "hello"},
                                    {"mail-password", "pw"}, {"chat-token", "t"}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(AskNode(*root, R::SettingsUpdate, {{"NAME", Variant(name)}, {"VAL", Variant(value)}}).Success);
  }
  auto anonymous = node.ConnectAs("anonymous", "");
  auto nobody = node.Connect();

  // Settings: everyone reads them, the rows of secrets go to root alone.
  const std::vector<std::string> rootSettings = ColumnOf(AskNode(*root, R::SettingsRead), "NAME");
  for (const char* name : {"Greeting", "mail-password", "chat-token", "anonymous-login", "version"})
    EXPECT_TRUE(Holds(rootSettings, name)) << name;
  {
    const TSystemAnswer read = AskNode(*anonymous, R::SettingsRead);
    ASSERT_TRUE(read.Success) << read.Error;
    const std::vector<std::string> names = ColumnOf(read, "NAME");
    EXPECT_TRUE(Holds(names, "Greeting"));
    EXPECT_FALSE(Holds(names, "mail-password"));
    EXPECT_FALSE(Holds(names, "chat-token"));
  }
  // Before a login nothing of the node is read: not the settings, the server's information nor
  // the logged-in users.
  for (int32_t code : {R::SettingsRead, R::LicenseServerInfo, R::SessionsRead, R::StatsLoggedusers}) {
    SCOPED_TRACE(code);
    const TSystemAnswer refused = AskNode(*nobody, code);
    EXPECT_TRUE(refused.Denied) << refused.Error;
    EXPECT_EQ(refused.Error, kLoginNeededText);
  }

  // Changing and deleting settings stay root's: the refusal's own text reaches the client.
  const struct {
    int32_t Code;
    const char* Text;
  } refusals[] = {{R::SettingsUpdate, "You must be Administrator to change server settings."},
                  {R::SettingsDelete, "You must be Administrator to delete server settings."}};
  for (const auto& refusal : refusals) {
    const TSystemAnswer refused =
        AskNode(*anonymous, refusal.Code, {{"NAME", Variant("Greeting")}, {"VAL", Variant("x")}});
    EXPECT_FALSE(refused.Success);
    EXPECT_EQ(refused.Error, refusal.Text);
  }

  // Logged-in users: root's list, with the anonymous user on it; refused to the others.
  const TSystemAnswer users = AskNode(*root, R::StatsLoggedusers);
  ASSERT_TRUE(users.Success) << users.Error;
  TRef<TLoggedUsers> list = MakeRef<TLoggedUsers>();
  list->FromString(VarToStr(users.Results->Value("loggedUsers")));
  std::vector<std::string> names;
  for (int32_t i = 0; i < list->Count(); ++i) names.push_back(list->Get(i)->GetUserName());
  EXPECT_TRUE(Holds(names, "root"));
  EXPECT_TRUE(Holds(names, "anonymous"));
  {
    const TSystemAnswer refused = AskNode(*anonymous, R::StatsLoggedusers);
    EXPECT_TRUE(refused.Denied);
    EXPECT_EQ(refused.Error, "Only administrators can list the logged-in users.");
  }

  // Generators: root reads them and reaches the generator service (an unknown name is the
  // database's error); the anonymous user and a connection without login are refused before,
  // the one by the service's check, the other before its session is asked.
  const TSystemAnswer generators = AskNode(*root, R::GeneratorRead);
  ASSERT_TRUE(generators.Success) << generators.Error;
  ASSERT_EQ(generators.Sets.size(), 1u);
  const int32_t count = generators.Sets[0]->GetRecordsCount();
  const TSystemAnswer unknown = AskNode(*root, R::GeneratorNext, {{"NAME", Variant("NO_SUCH_GENERATOR")}});
  EXPECT_FALSE(unknown.Success);
  EXPECT_FALSE(unknown.Denied) << unknown.Error;
  for (TSocketClientConnection* client : {anonymous.get(), nobody.get()}) {
    const struct {
      int32_t Code;
      const char* Operation;
      std::vector<std::pair<std::string, Variant>> Params;
    } rows[] = {{R::GeneratorRead, "GeneratorsRead", {}},
                {R::GeneratorNext, "GeneratorNextValue", {{"NAME", Variant("G")}}},
                {R::GeneratorAdd, "GeneratorAdd",
                 {{"ID", Variant("000000000000000000000000000000A1")}, {"NAME", Variant("G_NEW")},
                  {"CODE", Variant("")}, {"STARTWITH", Variant(0)}, {"INCREMENTBY", Variant(1)}}},
                {R::GeneratorEdit, "GeneratorEdit",
                 {{"ID", Variant("000000000000000000000000000000A1")}, {"NAME", Variant("G_NEW")}}},
                {R::GeneratorDelete, "GeneratorDelete",
                 {{"ID", Variant("000000000000000000000000000000A1")}, {"NAME", Variant("G_NEW")}}}};
    for (const auto& row : rows) {
      SCOPED_TRACE(row.Operation);
      const TSystemAnswer refused = AskNode(*client, row.Code, row.Params);
      EXPECT_TRUE(refused.Denied);
      EXPECT_EQ(refused.Error, client == nobody.get()
                                   ? std::string(kLoginNeededText)
                                   : std::string(row.Operation) + " needs a logged-in user other than anonymous.");
    }
  }
  const TSystemAnswer after = AskNode(*root, R::GeneratorRead);
  ASSERT_EQ(after.Sets.size(), 1u);
  EXPECT_EQ(after.Sets[0]->GetRecordsCount(), count);

  // Rights and backups are refused to the anonymous user; the connection keeps serving.
  for (int32_t code : {R::RightGrant, R::RightRevoke, R::StorageBackupDb, R::StorageBackupFile}) {
    SCOPED_TRACE(code);
    const TSystemAnswer refused =
        AskNode(*anonymous, code,
                {{"CLASS", Variant("SYS$GRANTEE")}, {"ID", Variant("00000000000000000000000000000004")},
                 {"GRANTEE", Variant("0000000000000000000000000000000B")}, {"ACL", Variant("anonymous:Full")},
                 {"PATH", Variant("/tmp/backup")}});
    EXPECT_FALSE(refused.Success);
    EXPECT_EQ(refused.Error.find("not built yet"), std::string::npos) << refused.Error;
  }
  for (int32_t code : {R::StorageBackupDb, R::StorageBackupFile}) {
    SCOPED_TRACE(code);
    const TSystemAnswer refused =
        AskNode(*anonymous, code, {{"ID", Variant("00000000000000000000000000000000")}, {"PATH", Variant("/tmp/b")}});
    EXPECT_TRUE(refused.Denied) << refused.Error;
    // Root is no better served: no driver of the node makes a backup, and the answer says why.
    const TSystemAnswer none =
        AskNode(*root, code, {{"ID", Variant("00000000000000000000000000000000")}, {"PATH", Variant("/tmp/b")}});
    EXPECT_FALSE(none.Success);
    EXPECT_TRUE(none.Sets.empty());
  }
  EXPECT_TRUE(AskNode(*anonymous, R::Keepalive).Success);
  EXPECT_TRUE(AskNode(*root, R::Keepalive).Success);
  EXPECT_TRUE(AskNode(*nobody, R::Keepalive).Success);
}

}  // namespace kestrova::test
