// SessionTestSupport.h - what the session tests share: a private environment root per test, the
// recording fake as the connection, the result sets a login answers with, the reports the error
// callback receives, and a session that lets a test fill the cached-list slots. The definition
// files of the grantees, the remarks and the built-in classes are copied into the test's program
// folder, and the sessions the fixture makes stand their grantee records over the data-class fake
// loaded from "$grantee.def".
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Client.Session.h"
#include "Common.Data.h"
#include "Common.Environment.h"
#include "Common.NamedProperties.h"
#include "Common.Rtl.Unicode.h"
#include "FakeDataClass.h"
#include "FakeGrantee.h"
#include "FakeRecordingSession.h"
#include "TestTempDir.h"

namespace kestrova::test {

//! A session whose cached-list slots a test fills.
class TProbeSession : public TSession {
public:
  using TSession::Cached;
  using TSession::SetAppDataClass;
  using TSession::SetCached;
  using TSession::TSession;
};

//! One report the error callback received, copied out.
struct TReport {
  int32_t Kind = -1;
  std::string Text;
  Variant Action;
  int32_t Frames = 0;
  //! Where the report points: the first frame's script and line (empty and 0 without frames).
  std::string Url;
  int32_t Line = 0;
};

//! The identifiers the tests log in with.
inline constexpr const char* kUserID = "1234567890ABCDEF1234567890ABCDEF";
inline constexpr const char* kOtherUserID = "FEDCBA0987654321FEDCBA0987654321";
inline constexpr const char* kSystemID = "00112233445566778899AABBCCDDEEFF";
inline constexpr const char* kAddress = "node.example:8090";
//! The folder name of the node above: its identifier, "@" and the address made safe.
inline const std::string kNodeFolder = std::string(kSystemID) + "@node.example_8090";

//! A result set with those fields and rows of texts.
inline TRef<IData> Set(const std::vector<std::string>& fields, const std::vector<std::vector<std::string>>& rows) {
  TRef<TData> data = MakeRef<TData>();
  for (const std::string& f : fields) data->GetFields()->Add(f);
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t f = 0; f < rows[r].size(); ++f) {
      data->SetValue(static_cast<int32_t>(r), static_cast<int32_t>(f), Variant(rows[r][f]));
    }
  }
  return data;
}

//! The user set of a login (a user: "TYP" 1).
inline TRef<IData> UserSet(const std::string& id, const std::string& name, const std::string& language = "de-DE") {
  return Set({"ID", "TYP", "NAME", "LANG"}, {{id, "1", name, language}});
}

//! The definition files the tests read, as the project keeps them for node and client.
inline std::string DefinitionFile(const std::string& name) { return std::string(KS_DEFINITIONS_DIR) + "/" + name; }

//! The grantee class over "$grantee.def" of the program folder; the rights granted on it.
inline TRef<TFakeDataClass> GranteeClass(const std::string& definitionFile, const TRights& granted = TRights()) {
  TRef<TFakeDataClass> dataClass = MakeRef<TFakeDataClass>("SYS$GRANTEE", "Grantee");
  dataClass->Definition().LoadFromFile(definitionFile);
  dataClass->JSName = "Grantee";
  dataClass->ID = "00000000000000000000000000000004";
  dataClass->Granted = granted;
  return dataClass;
}

//! The member-of set of a login.
inline TRef<IData> GroupSet(const std::vector<std::string>& ids) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& id : ids) rows.push_back({id});
  return Set({"ID"}, rows);
}

//! Server information of these pairs.
inline TRef<INamedProperties> Info(const std::vector<std::pair<std::string, Variant>>& pairs) {
  TRef<TNamedProperties> info = MakeRef<TNamedProperties>();
  for (const auto& [name, value] : pairs) info->Add(name, value, "");
  return info;
}

//! The relative entries below a directory, sorted (none when it does not exist).
inline std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> entries;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return entries;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); it != std::filesystem::end(it); ++it) {
    entries.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

//! The permission bits of a path.
inline unsigned Mode(const std::string& path) {
  return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u;
}

//! A private environment root, the recording fake as the connection and the reports received.
class SessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    TEnvironmentOptions options;
    options.Root = fRoot.Path();
    options.HomeDir = fRoot.Path() + "/home";
    options.TempDir = fRoot.Path() + "/tmp";
    options.ApplicationFileName = fRoot.Path() + "/bin/kestrova.test";
    options.LanguagesSet = true;
    options.Languages = "fr-FR";
    std::filesystem::create_directories(options.HomeDir);
    std::filesystem::create_directories(options.TempDir);
    std::filesystem::create_directories(fRoot.Path() + "/bin");
    for (const char* file :
         {"$grantee.def", "remarks.fields", "$class.def", "$data.def", "storages.fields", "dependencys.fields"})
      std::filesystem::copy_file(DefinitionFile(file), fRoot.Path() + "/bin/" + file);
    ResetEnvironment(options);
    fFake = NewFake();
    fGranteeClass = GranteeClass(ProgramFile("$grantee.def"));
  }

  //! A file of the program folder.
  static std::string ProgramFile(const std::string& name) { return Environment().ApplicationDir() + name; }

  //! A fake of the test's node, answering the server information of a 1.3.18 node.
  TRef<TFakeRecordingSession> NewFake() {
    TRef<TFakeRecordingSession> fake = MakeRef<TFakeRecordingSession>();
    fake->SystemName = kAddress;
    fake->Info =
        Info({{"serverVersion", Variant(std::string("1.3.18"))}, {"systemId", Variant(std::string(kSystemID))}});
    fake->LoggedGrantee = MakeRef<TFakeGrantee>(kUserID, "anna");
    return fake;
  }

  //! A session creator: the test's fake first, then a fresh fake per call; all are kept in fMade.
  TSessionCreator Creator() {
    return [this]() -> TRef<ISession> {
      fMade.push_back(fMade.empty() ? fFake : NewFake());
      return fMade.back();
    };
  }

  //! The error callback of the sessions the test makes.
  TErrorCallback Reporter() {
    return [this](TErrorData& record) {
      TReport report;
      report.Kind = record._kind;
      report.Text = record._error ? Utf16ToUtf8(record._error) : std::string();
      report.Action = record._action_handler.Get();
      report.Frames = record._call_stack_size;
      if (record._call_stack_size > 0) {
        report.Url = record._source_url ? Utf16ToUtf8(record._source_url) : std::string();
        report.Line = record._line;
      }
      fReports.push_back(report);
    };
  }

  //! A session over the fake, its grantee records over fGranteeClass.
  std::unique_ptr<TProbeSession> NewSession() {
    auto session = std::make_unique<TProbeSession>(TRef<ISession>(fFake), Reporter());
    session->SetGranteeDataClass(fGranteeClass);
    return session;
  }

  //! The fake accepts the next login with this user and these groups.
  void Accept(const TRef<IData>& user, const std::vector<std::string>& groups = {}) {
    fFake->LoginResult = {user, GroupSet(groups)};
  }

  //! The home directory, where the cache roots are made.
  std::string Home() const { return Environment().CacheRootDirDefault(); }
  //! The application data directory, where the applications of other kinds are kept.
  std::string AppData() const { return Environment().ApplicationDataDir(); }

  TTempDir fRoot{"client-session"};
  TRef<TFakeRecordingSession> fFake;
  TRef<TFakeDataClass> fGranteeClass;
  std::vector<TRef<TFakeRecordingSession>> fMade;
  std::vector<TReport> fReports;
};

}  // namespace kestrova::test
