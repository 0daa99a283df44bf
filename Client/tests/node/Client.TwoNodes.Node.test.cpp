// Client.TwoNodes.Node.test.cpp - the section "Beyond one machine" of the top README.md as it
// stands, on a throwaway PostgreSQL cluster: its statements make the role and the database, its
// shell lines the secrets, the scrambled passwords (with the built program's --scramble-password)
// and the shared certificate, and two
// kestrova.server processes run on the settings it shows (read from the README, so that the two
// cannot drift). Clients log in at the nodes through the client library: a record added through
// one node is read through the other, both ways, and a server message posted on one node reaches a
// session of the other, both ways; neither node logs a failure to forward.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Client.DataClass.h"
#include "Client.DataRecords.h"
#include "Client.Session.h"
#include "Client.Storage.h"
#include "ClientNodeEnvironment.h"
#include "Common.ClassDefinition.h"
#include "Common.Environment.h"
#include "Common.MainThread.h"
#include "Common.NamedProperties.h"
#include "Common.Query.Schema.h"
#include "Common.ServerMessage.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "HostNode.h"
#include "PgTestCluster.h"
#include "Session.Socket.h"
#include "Socket.ClientConnection.h"
#include "TestTempDir.h"

#ifndef KS_SOURCE_DIR
#error "KS_SOURCE_DIR names the source tree"
#endif

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRolePassword = "the role's password";
constexpr const char* kPeerPassword = "the peer's password";
constexpr const char* kClass = "KSTWO_NOTE";

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

//! The fenced blocks of the README's section of that heading, in order: language and text.
std::vector<std::pair<std::string, std::string>> SectionBlocks(const std::string& file, const std::string& heading) {
  const std::string readme = FileText(file);
  const size_t start = readme.find("\n" + heading + "\n");
  if (start == std::string::npos) throw std::runtime_error(file + " has no section " + heading);
  const size_t end = readme.find("\n## ", start + heading.size() + 1);
  const std::string section = readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::vector<std::pair<std::string, std::string>> blocks;
  const std::regex fence("```([a-z]+)\n([\\s\\S]*?)```");
  for (std::sregex_iterator it(section.begin(), section.end(), fence), done; it != done; ++it)
    blocks.emplace_back((*it)[1].str(), (*it)[2].str());
  return blocks;
}

std::string ReplaceAllOf(std::string text, const std::string& what, const std::string& by) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + by.size()))
    text.replace(at, what.size(), by);
  return text;
}

//! Runs the script with bash, stopping at its first failing command, the folder's "bin" first on
//! its path: its exit code, and what it wrote on standard output in out (standard error in err).
int RunScript(const std::string& folder, const std::string& script, std::string& out, std::string& err) {
  std::ofstream(folder + "/script.sh") << "set -e\n" << script;
  const int status = std::system(
      ("cd '" + folder + "' && PATH=\"" + folder + "/bin:$PATH\" bash script.sh > script.out 2> script.err").c_str());
  out = FileText(folder + "/script.out");
  err = FileText(folder + "/script.err");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

//! The settings of a node from the README's lines: the other node's address, the cluster, the
//! scrambled passwords and the node's own "/etc/kestrova/" put in; its own port, and loopback.
std::string NodeSettings(std::string lines, const THostNode& node, const std::string& other,
                         const TPgTestCluster& cluster, const std::vector<std::string>& scrambled) {
  lines = ReplaceAllOf(lines, "Port=8090", "Port=" + std::to_string(node.Port()) + "\nBindAddress=127.0.0.1");
  lines = ReplaceAllOf(lines, "db.example:5432", cluster.TcpHost());
  lines = ReplaceAllOf(lines, "node-a.example:8090", other);
  lines = ReplaceAllOf(lines, "node-b.example:8090", other);
  lines = ReplaceAllOf(lines, "<the role's password, scrambled>", scrambled.at(0));
  lines = ReplaceAllOf(lines, "<the peer's password, scrambled>", scrambled.at(1));
  return ReplaceAllOf(lines, "/etc/kestrova/", node.Root() + "/etc/kestrova/");
}

//! The lines of base with each "Key=" line that changes has replaced.
std::string WithLines(const std::string& base, const std::string& changes) {
  std::string result = base;
  std::istringstream lines(changes);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    result = std::regex_replace(result, std::regex("(^|\n)" + line.substr(0, eq) + "=[^\n]*"), "$1" + line);
  }
  return result;
}

//! A logged-in session and the connection it talks through.
struct TClient {
  std::unique_ptr<TSession> Session;
  TRef<TClientSession> Connection;
  std::vector<std::string> Heard;
};

class TwoNodes : public ::testing::Test {
protected:
  void SetUp() override {
    UsePrivateEnvironment(fRoot);
    const auto blocks = SectionBlocks(std::string(KS_SOURCE_DIR) + "/README.md", "## Beyond one machine");
    ASSERT_EQ(blocks.size(), 4u) << "the statements, the shell lines and the two nodes' settings";
    ASSERT_EQ(blocks[0].first, "sql");
    ASSERT_EQ(blocks[1].first, "sh");
    ASSERT_EQ(blocks[2].first, "ini");
    ASSERT_EQ(blocks[3].first, "ini");

    // The role and the database, as a superuser.
    fCluster = std::make_unique<TPgTestCluster>(10);
    const std::string marker = "-- in the database kestrova:";
    const size_t split = blocks[0].second.find(marker);
    ASSERT_NE(split, std::string::npos);
    // One statement at a time, as psql sends them: CREATE DATABASE runs outside a transaction.
    for (const auto& [statements, database] :
         {std::pair{blocks[0].second.substr(0, split), std::string("postgres")},
          {blocks[0].second.substr(split + marker.size()), std::string("kestrova")}}) {
      std::istringstream lines(statements);
      for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.rfind("--", 0) != 0) fCluster->Execute(line, database);
    }
    EXPECT_EQ(fCluster->Query("select rolsuper::text from pg_roles where rolname = 'kestrova'"), "false");

    // The secrets, the two scrambled passwords and the certificate, in a folder of the test's; the
    // program the lines call is the built one, on that folder as its root.
    const std::string etc = fRoot.Path() + "/shared/etc/kestrova/";
    fs::create_directories(etc);
    fs::create_directories(fRoot.Path() + "/bin");
    const std::string program = fRoot.Path() + "/bin/kestrova.server";
    std::ofstream(program) << "#!/bin/sh\nexec '" << THostNode::BuiltProgram() << "' --root '" << fRoot.Path()
                           << "/shared' \"$@\"\n";
    fs::permissions(program, fs::perms::owner_all);
    std::string out, err;
    ASSERT_EQ(RunScript(fRoot.Path(), ReplaceAllOf(blocks[1].second, "/etc/kestrova/", etc), out, err), 0) << err;
    std::istringstream printed(out);
    for (std::string line; std::getline(printed, line);)
      if (!line.empty()) fScrambled.push_back(line);
    ASSERT_EQ(fScrambled.size(), 2u) << out;

    // The nodes, each with the shared files below its own root.
    fA = std::make_unique<THostNode>(THostOptions{.WriteConfig = false});
    fB = std::make_unique<THostNode>(THostOptions{.WriteConfig = false});
    const std::string nodeA = blocks[2].second, nodeB = WithLines(blocks[2].second, blocks[3].second);
    ASSERT_NE(nodeB, nodeA);
    for (const auto& [node, lines, other] :
         {std::tuple{fA.get(), nodeA, Address(*fB)}, {fB.get(), nodeB, Address(*fA)}}) {
      fs::create_directories(node->Root() + "/etc/kestrova");
      for (const char* file : {"secrets.ini", "cluster.crt", "cluster.key"})
        fs::copy_file(etc + file, node->Root() + "/etc/kestrova/" + file);
      std::ofstream(node->ConfigFile()) << NodeSettings(lines, *node, other, *fCluster, fScrambled);
    }
    // The clients share the nodes' [Password] section, and have a [File] key of their own.
    fs::create_directories(Environment().ConfigDir());
    std::ofstream(SecretsFileName()) << FileText(etc + "secrets.ini") << "[File]\nKey=" << std::string(32, 'k')
                                     << "\nIV=" << std::string(16, 'v') << "\n";
    ReloadDeploymentSecrets();
    fCertificate = etc + "cluster.crt";
  }
  void TearDown() override {
    fClients.clear();
    for (THostNode* node : {fA.get(), fB.get()})
      if (node && node->Running()) node->Stop();
    fA.reset();
    fB.reset();
    fCluster.reset();
    ReloadDeploymentSecrets();
  }

  static std::string Address(const THostNode& node) { return "127.0.0.1:" + std::to_string(node.Port()); }

  //! A session logged in at the address, wherever the node passes it; kept until the test ends.
  TClient& LogIn(const std::string& address, const std::string& user, const std::string& password) {
    auto client = std::make_unique<TClient>();
    client->Connection = MakeRef<TClientSession>();
    client->Connection->SetTrustedCertificate(fCertificate);
    client->Session = std::make_unique<TSession>(TRef<ISession>(client->Connection.get()), nullptr);
    if (!client->Session->Login(address, user, password, std::string(EnvApplicationType::ApplicationCommand), false))
      throw std::runtime_error("the login of " + user + " was refused: " + client->Session->LoginRefusal());
    TClient* made = client.get();
    made->Session->SetOnServerMessage(
        [made](const TRef<IServerMessage>& message) { made->Heard.push_back(message->Message()); });
    fClients.push_back(std::move(client));
    return *fClients.back();
  }

  //! Root's sessions at node A until one is served by each node: first A's, then B's.
  std::pair<TClient*, TClient*> OnEachNode() {
    TClient* onA = nullptr;
    TClient* onB = nullptr;
    for (int i = 0; i < 6 && (!onA || !onB); ++i) {
      TClient& client = LogIn(Address(*fA), "root", fA->RootPassword());
      // The address that served it: the one logged in at, or the last the node passed it to.
      const std::string served = client.Connection->System();
      if (served == Address(*fA) && !onA) onA = &client;
      if (served == Address(*fB) && !onB) onB = &client;
    }
    return {onA, onB};
  }

  //! Reads what the node pushed to the client until it heard the text (or 20 s passed).
  static bool Hears(TClient& client, const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      client.Connection->ServerInfo();  // a request reads the messages waiting before it
      CheckSynchronize(50);
      for (const std::string& heard : client.Heard)
        if (heard == text) return true;
    }
    return false;
  }

  static std::vector<std::string> Titles(TSession& session) {
    TRef<TDataRecords> list = MakeRef<TDataRecords>(&session, session.GetDataClasses()->GetByName(kClass), false);
    list->Open();
    std::vector<std::string> titles;
    for (int32_t i = 0; i < list->Count(); ++i)
      titles.push_back(V2Str(list->Get<TDataRecord>(i)->GetValueByName("TITLE")));
    std::sort(titles.begin(), titles.end());
    return titles;
  }

  static void Add(TSession& session, const std::string& title) {
    TRef<TDataRecords> list = MakeRef<TDataRecords>(&session, session.GetDataClasses()->GetByName(kClass), false);
    TRef<TDataRecord> record = list->AddRecord();
    record->SetValueByName("TITLE", Variant(title));
    record->Save();
  }

  TTempDir fRoot{"client-two-nodes"};
  std::unique_ptr<TPgTestCluster> fCluster;
  std::unique_ptr<THostNode> fA, fB;
  std::vector<std::string> fScrambled;
  std::string fCertificate;
  std::vector<std::unique_ptr<TClient>> fClients;
};

TEST_F(TwoNodes, ARecordAndAMessageGoFromEitherNodeToTheOther) {
  // Node A first: its first start makes the system database; root adds the peer account and, while
  // A is alone, the class of the records (a node loads the classes at its start).
  fA->Start();
  {
    TClient& root = LogIn(Address(*fA), "root", fA->RootPassword());
    ASSERT_EQ(root.Connection->System(), Address(*fA)) << "the first login is node A's own turn";
    TSession& session = *root.Session;
    const std::string peer = NewGuid();
    session.GranteeAdd(peer, "peer", "the peer account", "", true, 1, "", "", "", "", 0);
    session.GranteeResetPassword(peer, kPeerPassword);
    TRef<TRecord> made = session.GetChickenEggDataClass()->CreateRecord();
    TRef<TDataClass> notes(dynamic_cast<TDataClass*>(made.get()));
    notes->SetValueByName("ID", Variant(NewGuid()));
    notes->SetValueByName("STATUS", Variant(int32_t(0)));
    notes->SetName(kClass);
    notes->SetLabel("Notes");
    notes->SetBase("SYS$DATA");
    TFakeDataClass::AddField(*notes->GetDefinition()->GetFields(), "TITLE")->SetSize(64);
    notes->Save();
    TRef<TDataClassStorages> working = MakeRef<TDataClassStorages>(&session, true, notes.get(), 'W');
    TRef<IStorage> attached = working->Append(session.GetStorages()->GetByID(kSystemStorageID));
    attached->Save();
    TRef<ISchemaVerifies> missing =
        dynamic_cast<TDataClassStorage&>(*attached).StructureCreate(kAllSchemaKinds, nullptr);
    ASSERT_TRUE(missing);
    ASSERT_EQ(missing->Count(), 0) << missing->Description();
  }
  fB->Start();

  auto [onA, onB] = OnEachNode();
  ASSERT_NE(onA, nullptr) << "no login was served by node A";
  ASSERT_NE(onB, nullptr) << "no login was passed on to node B";

  Add(*onA->Session, "through A");
  EXPECT_EQ(Titles(*onB->Session), std::vector<std::string>{"through A"});
  Add(*onB->Session, "through B");
  EXPECT_EQ(Titles(*onA->Session), (std::vector<std::string>{"through A", "through B"}));

  // A message for a session of the other node, posted on each node, is forwarded by its peer account.
  onA->Session->PostServerMessage(onB->Connection->ID(), "", "",
                                  TRef<IServerMessage>(MakeRef<TServerMessage>(100002, "from A").get()), false);
  EXPECT_TRUE(Hears(*onB, "from A"));
  onB->Session->PostServerMessage(onA->Connection->ID(), "", "",
                                  TRef<IServerMessage>(MakeRef<TServerMessage>(100002, "from B").get()), false);
  EXPECT_TRUE(Hears(*onA, "from B"));
  for (THostNode* node : {fA.get(), fB.get()})
    EXPECT_EQ(node->LogText().find("Error propagating server message"), std::string::npos) << node->LogText();
}

}  // namespace
}  // namespace kestrova::test
