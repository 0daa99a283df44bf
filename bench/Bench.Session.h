// Bench.Session.h - a logged-in client session over the recording fake connection, in a private
// environment root, for the benchmarks of the session's script side: the figures are the client's
// own cost, not a node's.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Client.Session.ScriptHost.h"
#include "Common.Data.h"
#include "Common.Environment.h"
#include "Common.NamedProperties.h"
#include "FakeRecordingSession.h"

namespace kestrova::bench {

constexpr const char* kUserID = "1234567890ABCDEF1234567890ABCDEF";
constexpr const char* kAdministrators = "0000000000000000000000000000000A";

//! A session whose class list slot the benchmark fills (an empty list: the figures are the host's).
class TBenchSession : public TSession {
public:
  using TSession::SetCached;
  using TSession::TSession;
};

class TNoClasses : public TInterfacedObject, public IDataClasses {
public:
  int32_t Count() override { return 0; }
  TRef<IDataClass> Get(int32_t) override { return {}; }
  TRef<IDataClass> GetByID(const std::string&) override { return {}; }
  TRef<IDataClass> GetByName(const std::string&) override { return {}; }
};

inline TRef<IData> Rows(const std::vector<std::string>& fields, const std::vector<std::vector<Variant>>& rows) {
  TRef<TData> data = MakeRef<TData>();
  for (const std::string& f : fields) data->GetFields()->Add(f);
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < rows[r].size(); ++c)
      data->SetValue(static_cast<int32_t>(r), static_cast<int32_t>(c), rows[r][c]);
  return data;
}

//! Points the environment at a private root named by `name` and the process id, and gives it.
inline std::string UsePrivateRoot(const std::string& name) {
  const std::string root = "/tmp/ks-bench-" + name + "-" + std::to_string(::getpid());
  TEnvironmentOptions options;
  options.Root = root;
  options.HomeDir = root + "/home";
  options.TempDir = root + "/tmp";
  std::filesystem::create_directories(options.HomeDir);
  std::filesystem::create_directories(options.TempDir);
  ResetEnvironment(options);
  return root;
}

//! The fake connection of a node that logs "root" in as a member of `groups`.
inline TRef<TFakeRecordingSession> FakeNode(const std::vector<std::string>& groups) {
  TRef<TFakeRecordingSession> fake = MakeRef<TFakeRecordingSession>();
  fake->SystemName = "node.example:8090";
  TRef<TNamedProperties> info = MakeRef<TNamedProperties>();
  info->Add("serverVersion", Variant(std::string(TSession::ClientVersion())), "");
  info->Add("systemId", Variant(std::string("00112233445566778899AABBCCDDEEFF")), "");
  fake->Info = info;
  std::vector<std::vector<Variant>> groupRows;
  for (const std::string& g : groups) groupRows.push_back({Variant(g)});
  fake->LoginResult = {Rows({"ID", "TYP", "NAME", "LANG"}, {{Variant(std::string(kUserID)), Variant(std::string("1")),
                                                              Variant(std::string("root")), Variant(std::string("en"))}}),
                       Rows({"ID"}, groupRows)};
  return fake;
}

//! A session over `fake`, logged in, with an empty class list; none when the login is refused.
inline std::unique_ptr<TBenchSession> LoggedIn(TFakeRecordingSession* fake, bool developer) {
  auto session = std::make_unique<TBenchSession>(TRef<ISession>(fake), [](TErrorData&) {});
  if (!session->Login("node.example", "root", "pw", "kes.trova.cmd", developer)) {
    std::printf("login refused\n");
    return nullptr;
  }
  session->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(MakeRef<TNoClasses>().get()));
  return session;
}

}  // namespace kestrova::bench
