// Client.ScriptAPI.Node.test.cpp - the script API's frame, its script object's chat-completion call
// and its session objects against a real node (kestrova.server in a private root on a loopback
// port, on the embedded SQLite or, with --driver=postgres, on a throwaway PostgreSQL cluster),
// root's context made over the real runtime, each script run through JSEval of the logged-in
// session:
// - inside an open transaction scope two inserts of a member roll back together, outside each
//   call keeps its own;
// - openAI against a stand-in endpoint of Python's standard library on 127.0.0.1 (chat_standin.py,
//   over TLS too with a certificate made by openssl): one POST with the token of the node's
//   administrator-only setting and the fixed body, the parsed reply, a rejection for every other
//   answer and for none within the time-out, nothing sent without an endpoint or a token, and the
//   token in no log of client or node, no report, no rejection and no script source;
// - "Session" and "SessionContext": a second user's rights inside a context, records saved inside
//   it as that user and after close as the script's own (the node's change log), nesting, a refused
//   login and a failed connection that leave nothing on the node, and the node's session ending
//   with the script object;
// - records of the script: rights granted and revoked, refused without "m" with nothing sent, a
//   lock, a document's check-out, check-in, undone check-out, versions and finalization, and the
//   newest changes of a class that logs them;
// - the rights on a class granted and revoked through its descriptor;
// - change-log entries a script makes, as the node holds them (and what the node keeps of a raw
//   insert of a log row), and the native kinds of the records and lists of system classes.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "Client.Application.h"
#include "Client.DataClass.h"
#include "Client.DataClasses.h"
#include "Client.DataRecord.Versions.h"
#include "Client.Session.ScriptHost.h"
#include "ClientNode.h"
#include "Common.Condition.h"
#include "Common.FileTransfer.h"
#include "Common.Log.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.UserStatistics.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "TestTempDir.h"
#include "v8.wrappers.classes.h"

extern char** environ;

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

//! The program's working directory: a context makes the root of its login the working directory,
//! and the definition files are found from here.
const fs::path kStartDir = fs::current_path();

//! The stand-in endpoint (chat_standin.py) in a folder of its own: its port, the requests it got,
//! and the mode of its next answers.
class TChatStandIn {
public:
  explicit TChatStandIn(const std::string& folder, const std::string& certificate = {}, const std::string& key = {})
      : fFolder(folder) {
    fs::create_directories(folder);
    Mode("json");
    std::vector<std::string> arguments{KS_PYTHON3, "-u", KS_CHAT_STANDIN, folder};
    if (!certificate.empty()) arguments.insert(arguments.end(), {certificate, key});
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&fPid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("the stand-in does not start");
    for (int i = 0; i < 200 && !fs::exists(folder + "/port"); ++i) std::this_thread::sleep_for(50ms);
    if (!fs::exists(folder + "/port")) throw std::runtime_error("the stand-in does not listen");
    fPort = std::stoi(ReadFile(folder + "/port"));
  }
  ~TChatStandIn() {
    ::kill(fPid, SIGKILL);
    int status = 0;
    ::waitpid(fPid, &status, 0);
  }
  TChatStandIn(const TChatStandIn&) = delete;
  TChatStandIn& operator=(const TChatStandIn&) = delete;

  int Port() const noexcept { return fPort; }
  void Mode(const std::string& mode) const { std::ofstream(fFolder + "/mode") << mode; }
  //! The requests so far, one JSON line each.
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::ifstream in(fFolder + "/requests.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }

private:
  std::string fFolder;
  pid_t fPid = -1;
  int fPort = 0;
};

//! What the inspector of a context tells: every script the runtime was given, whose sources it
//! answers on request (the DevTools protocol's Debugger domain, in a session of the test's own).
class TScriptSources {
public:
  explicit TScriptSources(Tv8Context* context) : fContext(context) {
    char16_t* error = nullptr;
    fInspector = v8_debugger_new(context->_engine->_isolate, context->_context, &Received, this, &error);
    v8CheckError(error);
    v8CheckError(v8_debugger_session_new(fInspector, 1));
    Ask(u"Debugger.enable", u"{}");
  }
  ~TScriptSources() { v8_error_clear(v8_debugger_free(fContext->_engine->_isolate, fContext->_context, fInspector)); }
  TScriptSources(const TScriptSources&) = delete;
  TScriptSources& operator=(const TScriptSources&) = delete;

  //! The source of every script parsed so far.
  std::vector<std::string> All() {
    std::vector<std::string> ids;
    const std::regex parsed("\"method\":\"Debugger.scriptParsed\".*\"scriptId\":\"([0-9]+)\"");
    for (const std::string& message : fMessages) {
      std::smatch match;
      if (std::regex_search(message, match, parsed)) ids.push_back(match[1]);
    }
    std::vector<std::string> sources;
    for (const std::string& id : ids) sources.push_back(Ask(u"Debugger.getScriptSource", Utf8ToUtf16("{\"scriptId\":\"" + id + "\"}")));
    return sources;
  }

private:
  //! Sends a request and pumps until its answer came; the answer.
  std::string Ask(const std::u16string& method, const std::u16string& params) {
    const int id = ++fLastId;
    const std::u16string text = u"{\"id\":" + Utf8ToUtf16(std::to_string(id)) + u",\"method\":\"" + method +
                                u"\",\"params\":" + params + u"}";
    v8CheckError(v8_debugger_on_front_message(fInspector, 1, text.c_str(), static_cast<int32_t>(text.size())));
    const std::string head = "{\"id\":" + std::to_string(id) + ",";
    for (int i = 0; i < 500; ++i) {
      for (const std::string& message : fMessages)
        if (message.starts_with(head)) return message;
      fContext->ProcessMessages(false);
    }
    throw std::runtime_error("the inspector did not answer " + Utf16ToUtf8(method));
  }
  static void Received(int32_t, const char16_t* text, int32_t length, void* data) {
    static_cast<TScriptSources*>(data)->fMessages.push_back(Utf16ToUtf8(std::u16string_view(text, length)));
  }

  Tv8Context* fContext;
  v8_debugger fInspector = nullptr;
  std::vector<std::string> fMessages;
  int fLastId = 0;
};

class ScriptAPINode : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    fs::current_path(kStartDir);
    TKestrovaJS::_safeMode = false;
    fSessionErrors = [this](TErrorData& record) {
      fReports.push_back(record._error ? Utf16ToUtf8(record._error) : std::string());
    };
  }
  void TearDown() override {
    fScript.reset();
    ClientNodeTest::TearDown();
    fs::current_path(kStartDir);
  }

  //! Root's session with engine, classes and context, made over a session creator so that scripts
  //! can log in a second time; readCount(className), the count of the class's records that the
  //! current session reads, and currentUser(), its user's name, are the test's own members.
  TSession& ScriptRoot() {
    fScript = std::make_unique<TSession>([] { return TRef<ISession>(Connection().get()); }, fSessionErrors);
    if (!fScript->Login(Address(), "root", Node().RootPassword(), std::string(EnvApplicationType::ApplicationCommand),
                        false))
      throw std::runtime_error("the node refused root");
    fScript->SetPreludeStepTimeout(30000);
    fScript->JSEngineCreate();
    Tv8Engine* engine = GetJSEngine(*fScript);
    engine->Function<int32_t, std::string>("readCount", [](Tv8Context* c, const std::string& name) {
      TSession& session = ScriptSession(c);
      const TRef<IDataClass> dataClass = session.GetDataClasses()->GetByName(name);
      if (!dataClass) return int32_t{-1};
      TRef<TDataRecords> records = MakeRef<TDataRecords>(&session, dataClass, false);
      records->Open();
      return records->Count();
    });
    // addTitled(className, title): the current session adds a record of the class with that
    // title and saves it; its id.
    engine->Function<std::string, std::string, std::string>(
        "addTitled", [](Tv8Context* c, const std::string& name, const std::string& title) {
          TSession& session = ScriptSession(c);
          const TRef<IDataClass> dataClass = session.GetDataClasses()->GetByName(name);
          if (!dataClass) throw Exception("the session sees no class " + name);
          TRef<TDataRecords> records = MakeRef<TDataRecords>(&session, dataClass, false);
          records->GetCondition()->Where(name + ".ID", TConditionOperator::coEqual, Variant(std::string(32, 'F')),
                                         false);
          records->Open();
          TRef<TDataRecord> record = records->AddRecord();
          record->SetValueByName("TITLE", Variant(title));
          records->ApplyChanges();
          return record->GetID();
        });
    engine->Function<std::string>("currentUser", [](Tv8Context* c) {
      TSessionUser* user = ScriptSession(c).GetLoggedUser();
      return user ? user->GetName() : std::string("nobody");
    });
    fScript->JSExportClasses();
    fScript->JSContextCreate(false);
    if (!fScript->JSContextCreated()) throw std::runtime_error("no context");
    return *fScript;
  }

  std::string Eval(const std::string& code) { return JSEval<std::string>(*fScript, "test.js", code); }

  //! Pumps the script's context until done, at most the time given.
  template <class F>
  bool PumpUntil(F&& done, std::chrono::seconds bound = 20s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      CheckSynchronize(0);
      fScript->JSContextProcessMessages(false);
    }
    return done();
  }

  //! The sessions the node lists for the user once they are as many as expected (the node drops a
  //! session when it has handled its connection's close, at most 10 s are waited).
  static int32_t SessionsOf(TSession& root, const std::string& user, int32_t expected) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      int32_t count = 0;
      const TRef<ILoggedUsers> users = root.GetLoggedUsers();
      if (!users) throw std::runtime_error("root reads no list of logged users");
      for (int32_t i = 0; i < users->Count(); ++i) count += SameText(users->Get(i)->GetUserName(), user);
      if (count == expected || std::chrono::steady_clock::now() > until) return count;
      std::this_thread::sleep_for(50ms);
    }
  }

  //! The deployment's secrets: the file key and the chat-completion section's lines.
  static void Deployment(const std::string& chatSection) {
    std::ofstream(SecretsFileName()) << "[File]\nKey=" << std::string(32, 'k') << "\nIV=" << std::string(16, 'v')
                                     << "\n[ChatCompletion]\n" << chatSection;
    ReloadDeploymentSecrets();
  }

  //! Starts openAI in the script, pumps until its promise settled and answers how: "resolved: "
  //! and what probe makes of the reply, "rejected: " and the message, "threw: " and the message.
  std::string OpenAI(const std::string& arguments, const std::string& probe = "(r) => JSON.stringify(r)") {
    Eval("globalThis.outcome = undefined;\n"
         "try {\n"
         "  Kestrova.openAI(" + arguments + ").then((r) => { globalThis.outcome = 'resolved: ' + (" + probe + ")(r); },\n"
         "    (e) => { globalThis.outcome = 'rejected: ' + e.message; });\n"
         "} catch (e) { globalThis.outcome = 'threw: ' + e.message; }\n''");
    const auto outcome = [this] { return Eval("String(globalThis.outcome)"); };
    if (!PumpUntil([&] { return outcome() != "undefined"; })) return "pending";
    fOutcomes.push_back(outcome());
    return fOutcomes.back();
  }

  //! The server setting "openai-auth", set through the script's session.
  void SetToken(const std::string& token) { fScript->GetServerSettings()->SetValue("openai-auth", Variant(token)); }

  std::unique_ptr<TSession> fScript;
  std::vector<std::string> fReports;
  std::vector<std::string> fOutcomes;
};

constexpr const char* kTokenMessage =
    "Cannot call openAI() without OpenAI authorization token.\r\nUse System Management->Environment Variables app to "
    "specify `openai-auth` value.";
constexpr const char* kMessages = "'gpt-4o-mini', [{ role: 'system', content: 'Design tables.' }, "
                                  "{ role: 'user', content: 'invoices' }]";

// ---------------------------------------------------------------------------------------------
// The frame

TEST_F(ScriptAPINode, InsideAScopeTwoInsertsRollBackTogetherAndOutsideEachCallKeepsItsOwn) {
  TSession& root = ScriptRoot();
  const std::string table = "KS_FRAME_NOTES";
  Sql(root, "DROP TABLE IF EXISTS " + table);
  Sql(root, "CREATE TABLE " + table + " (ID INTEGER, NAME VARCHAR(40))");
  auto names = [&] {
    TRef<IData> rows = Sql(root, "SELECT NAME FROM " + table + " ORDER BY ID");
    std::string text;
    for (int32_t i = 0; rows && i < rows->GetRecordsCount(); ++i) text += (i ? "," : "") + V2Str(rows->GetValue(i, 0));
    return text;
  };
  auto* storage = dynamic_cast<TDataClassStorage*>(SystemStorage(root).get());
  ASSERT_NE(storage, nullptr);
  const TRef<Tv8Function> run = JSEval<TRef<Tv8Function>>(
      root, "test.js",
      "(s, inScope) => { const scope = inScope ? new TransactionScope() : undefined;\n"
      "  executeSQL([s], \"INSERT INTO " + table + " (ID, NAME) VALUES (1, 'one')\");\n"
      "  executeSQL([s], \"INSERT INTO " + table + " (ID, NAME) VALUES (2, 'two')\");\n"
      "  if (scope) scope.rollback();\n"
      "  return ''; }");
  run->Call<std::string, TDataClassStorage*, bool>(nullptr, storage, true);
  EXPECT_EQ(names(), "");  // both went with the scope's rollback
  run->Call<std::string, TDataClassStorage*, bool>(nullptr, storage, false);
  EXPECT_EQ(names(), "one,two");  // each in a transaction of its own, committed
  // A list of none is an empty array.
  EXPECT_EQ(Eval("const l = __app.__instances; [Array.isArray(l), l.length].join()"), "true,0");
}

// ---------------------------------------------------------------------------------------------
// openAI

// Over http to 127.0.0.1: one POST to the path with the headers and the body in its order; a JSON
// reply resolves with the parsed object, and every other answer, or none, rejects.
TEST_F(ScriptAPINode, OpenAIPostsOnceWithTheTokenAndRejectsEveryAnswerButAJSONReply) {
  TChatStandIn standIn(fRoot.Path() + "/standin");
  Deployment("Endpoint=http://127.0.0.1:" + std::to_string(standIn.Port()) + "\nTimeout=2\n");
  ScriptRoot();
  const std::string token = "sk-test-" + NewGuid();
  SetToken(token);
  EXPECT_EQ(OpenAI(kMessages, "(r) => r.choices[0].message.content"), "resolved: Two tables.");
  const std::vector<std::string> requests = standIn.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& request = requests[0];
  EXPECT_NE(request.find("\"method\": \"POST\""), std::string::npos) << request;
  EXPECT_NE(request.find("\"path\": \"/v1/chat/completions\""), std::string::npos) << request;
  EXPECT_NE(request.find("\"Content-Type\": \"application/json\""), std::string::npos) << request;
  EXPECT_NE(request.find("\"Authorization\": \"Bearer " + token + "\""), std::string::npos) << request;
  // The body's keys in their order, the messages as the script gave them.
  EXPECT_NE(request.find(
                "\"body\": \"{\\\"model\\\":\\\"gpt-4o-mini\\\",\\\"messages\\\":[{\\\"role\\\":\\\"system\\\",\\\"content\\\":"
                "\\\"Design tables.\\\"},{\\\"role\\\":\\\"user\\\",\\\"content\\\":\\\"invoices\\\"}],\\\"temperature\\\":0,"
                "\\\"top_p\\\":1,\\\"frequency_penalty\\\":0,\\\"presence_penalty\\\":0}\""),
            std::string::npos)
      << request;

  const struct {
    const char* Mode;
    const char* Outcome;
  } answers[] = {
      {"notjson", "rejected: The chat-completion request failed: the answer is not JSON"},
      {"status500", "rejected: The chat-completion request failed: the endpoint answered with the HTTP status 500"},
      {"redirect", "rejected: The chat-completion request failed: the endpoint answered with the HTTP status 302"},
      {"close", "rejected: The chat-completion request failed: socket hang up"},
      {"hang", "rejected: The chat-completion request failed: no answer came within 2 s"},
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.Mode);
    standIn.Mode(answer.Mode);
    const size_t before = standIn.Requests().size();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OpenAI(kMessages), answer.Outcome);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(standIn.Requests().size(), before + 1);  // a redirect is not followed
  }
}

// Over TLS the endpoint's certificate is checked against the system's and the deployment's CA
// file: without the file the test's own certificate is refused before any request.
TEST_F(ScriptAPINode, OverTLSTheCertificateIsCheckedAgainstTheDeploymentsCAFile) {
  const std::string folder = fRoot.Path() + "/tls";
  fs::create_directories(folder);
  const std::string certificate = folder + "/cert.pem", key = folder + "/key.pem";
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                           "subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + certificate + "' > '" +
                           folder + "/openssl.txt' 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0) << ReadFile(folder + "/openssl.txt");
  TChatStandIn standIn(fRoot.Path() + "/standin", certificate, key);
  const std::string endpoint = "Endpoint=https://127.0.0.1:" + std::to_string(standIn.Port()) + "\nTimeout=5\n";
  ScriptRoot();
  SetToken("sk-tls-" + NewGuid());
  Deployment(endpoint);
  const std::string refused = OpenAI(kMessages);
  EXPECT_EQ(refused.rfind("rejected: The chat-completion request failed: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("certificate"), std::string::npos) << refused;
  EXPECT_TRUE(standIn.Requests().empty());
  Deployment(endpoint + "CAFile=" + certificate + "\n");
  EXPECT_EQ(OpenAI(kMessages, "(r) => r.choices[0].message.content"), "resolved: Two tables.");
  EXPECT_EQ(standIn.Requests().size(), 1u);
}

// Nothing is sent without an endpoint, or without the token: an empty setting and a plain user,
// whom the node does not answer the setting, throw the token message, also for the built-in
// prompt's model and text.
TEST_F(ScriptAPINode, WithoutAnEndpointOrATokenNothingIsSent) {
  TChatStandIn standIn(fRoot.Path() + "/standin");
  TSession& root = LogIn();
  const std::string user = Unique("ks-chat-user");
  AddUser(root, user, "chat secret");
  ScriptRoot();
  SetToken("sk-set-" + NewGuid());
  Deployment("");
  EXPECT_EQ(OpenAI(kMessages), "threw: The chat-completion endpoint is not configured");
  Deployment("Endpoint=http://127.0.0.1:" + std::to_string(standIn.Port()) + "\n");
  SetToken("");
  const std::string builtIn =
      "'gpt-4o-mini', [{ role: 'system', content: 'Describe needed database tables for requested document type and "
      "all additional document types needed.' }, { role: 'user', content: 'invoices' }]";
  EXPECT_EQ(OpenAI(builtIn), std::string("threw: ") + kTokenMessage);
  EXPECT_EQ(OpenAI(kMessages), std::string("threw: ") + kTokenMessage);
  SetToken("sk-admin-only-" + NewGuid());
  EXPECT_EQ(Eval("{ const s = new Session('" + Address() + "', '" + user + "', 'chat secret');\n"
                 "  const c = new SessionContext(s); let t;\n"
                 "  try { Kestrova.openAI(" + kMessages + "); t = 'sent'; } catch (e) { t = e.message; }\n"
                 "  c.close(); t }"),
            kTokenMessage);
  EXPECT_TRUE(standIn.Requests().empty());
}

// With every log level on, on the node and here, the token shows in no log file, no report, no
// rejection and no source of a script the runtime was given.
TEST_F(ScriptAPINode, TheTokenShowsInNoLogReportRejectionOrScriptSource) {
  std::ofstream(Node().Root() + "/var/log/kestrova/kestrova.server.log.cfg")
      << "[Log]\nLogLevel=[Error, Operation, Info]\n";
  const uint16_t port = Node().Port();
  ASSERT_EQ(Node().Stop(SIGTERM), 0);
  Node().Start();
  if (Node().Port() != port) GTEST_SKIP() << "the node's port was taken while it was down";
  const TLogLevels levels = TLog::LogLevel();
  TLog::SetLogLevel({llError, llOperation, llInfo});
  TChatStandIn standIn(fRoot.Path() + "/standin");
  Deployment("Endpoint=http://127.0.0.1:" + std::to_string(standIn.Port()) + "\nTimeout=2\n");
  TSession& root = ScriptRoot();
  const std::string token = "sk-secret-" + NewGuid();
  SetToken(token);
  auto sources = std::make_unique<TScriptSources>(GetJSContext(root));
  for (const char* mode : {"json", "status500", "close", "notjson", "hang"}) {
    standIn.Mode(mode);
    EXPECT_NE(OpenAI(kMessages), "pending") << mode;
  }
  std::vector<std::string> texts = sources->All();
  EXPECT_GT(texts.size(), 10u) << "the inspector names the scripts";
  sources.reset();
  EXPECT_EQ(standIn.Requests().size(), 5u);
  for (const std::string& r : standIn.Requests()) EXPECT_NE(r.find(token), std::string::npos) << "sent with each";
  fScript.reset();
  TLog::SetLogLevel(levels);
  Log()->Save();
  for (const std::string& text : fReports) texts.push_back(text);
  for (const std::string& text : fOutcomes) texts.push_back(text);
  std::error_code ec;
  for (const std::string& folder : {fs::path(Node().LogFile()).parent_path().string(), Environment().LogDir()})
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec))
      if (entry.is_regular_file()) texts.push_back(ReadFile(entry.path().string()));
  EXPECT_NE(Node().LogText().find("openai-auth"), std::string::npos) << "the node logged the setting's requests";
  for (const std::string& text : texts) {
    const size_t at = text.find(token);
    EXPECT_EQ(at, std::string::npos) << text.substr(at == std::string::npos ? 0 : (at > 1500 ? at - 1500 : 0), 2000);
  }
}

// ---------------------------------------------------------------------------------------------
// Session objects

class ScriptAPISessionsNode : public ScriptAPINode {
protected:
  void SetUp() override {
    ScriptAPINode::SetUp();
    TSession& root = LogIn();
    fClassName = Unique("KS_SCRIPT_SECRETS");
    TClassDefinition definition;
    TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
    const TRef<TDataClass> secrets = AddClass(root, fClassName, TDataClass::kSecurity, definition);
    for (const char* title : {"first", "second"})
      AddRecord(root, TRef<IDataClass>(secrets.get()), {{"TITLE", Variant(std::string(title))}});
    fUser = Unique("ks-second");
    fUserID = AddUser(root, fUser, "second secret");
    fOther = Unique("ks-third");
    fOtherID = AddUser(root, fOther, "third secret");
    // Both see the class and its list; no record of it grants them anything.
    LetRead({"SYS$CLASS", fClassName}, {{fUserID, fUser}, {fOtherID, fOther}});
    fRootOfNode = &root;
    ScriptRoot();
  }
  //! Loads the module of the class into the script's context, so that its records have their
  //! script class.
  void ImportClass(const std::string& className) {
    const std::string js = ClassNamed(*fScript, className)->GetJSName();
    Eval("globalThis.imported = 'pending'; import('class:" + js + "').then(() => { imported = 'ok' }, "
         "(e) => { imported = 'failed: ' + e }); ''");
    PumpUntil([this] { return Eval("globalThis.imported") != "pending"; });
    ASSERT_EQ(Eval("globalThis.imported"), "ok");
  }
  std::string NewSession(const std::string& user, const std::string& password) {
    return "new Session('" + Address() + "', '" + user + "', '" + password + "')";
  }

  std::string fClassName, fUser, fUserID, fOther, fOtherID;
  TSession* fRootOfNode = nullptr;
};

TEST_F(ScriptAPISessionsNode, InsideASessionContextMembersWorkWithTheSecondUsersRights) {
  EXPECT_EQ(Eval("String(readCount('" + fClassName + "'))"), "2");
  EXPECT_EQ(Eval("globalThis.second = " + NewSession(fUser, "second secret") + "; String(second.isValid)"), "true");
  EXPECT_EQ(SessionsOf(*fRootOfNode, fUser, 1), 1);
  EXPECT_EQ(Eval("const c = new SessionContext(second);\n"
                 "const t = [currentUser(), readCount('" + fClassName + "')];\n"
                 "try { executeSQL([], 'select 1'); t.push('ran'); } catch (e) { t.push('refused'); }\n"
                 "c.close(); t.push(currentUser(), readCount('" + fClassName + "')); t.join()"),
            fUser + ",0,refused,root,2");
}

TEST_F(ScriptAPISessionsNode, NestedContextsPushedSessionsAndClosesAsTheStackHasThem) {
  EXPECT_EQ(Eval("const a = " + NewSession(fUser, "second secret") + ", b = " + NewSession(fOther, "third secret") +
                 ";\nconst t = [];\n"
                 "let outer = new SessionContext(a), inner = new SessionContext(b); t.push(currentUser());\n"
                 "inner.close(); t.push(currentUser()); outer.close(); t.push(currentUser());\n"
                 "outer = new SessionContext(a); inner = new SessionContext(b);\n"
                 "outer.close(); t.push(currentUser()); inner.close(); t.push(currentUser());\n"
                 "const once = new SessionContext(a), twice = new SessionContext(a);\n"
                 "once.close(); t.push(currentUser()); once.close(); t.push(currentUser());\n"
                 "twice.close(); t.push(currentUser()); t.join()"),
            fOther + "," + fUser + ",root," + fOther + ",root," + fUser + "," + fUser + ",root");
}

// A login that fails leaves no session on the node: a wrong password gives a Session that is not
// valid, over which no context is made; a connection that fails makes the construction throw.
TEST_F(ScriptAPISessionsNode, AFailedLoginLeavesNoSessionOnTheNode) {
  const std::string closed = "127.0.0.1:" + std::to_string(THostNode::FreePort());
  const struct {
    const char* Case;
    std::string Made;
    std::string Outcome;
  } cases[] = {
      {"a wrong password", NewSession(fUser, "wrong"),
       "object,false,A SessionContext is made over a valid Session: its login was refused"},
      {"a connection that fails", "new Session('" + closed + "', '" + fUser + "', 'second secret')",
       "threw: Server '" + closed + "' is not available!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Case);
    EXPECT_EQ(Eval("{ let s; try { s = " + c.Made + "; } catch (e) { s = 'threw: ' + e.message; }\n"
                   "  const t = typeof s === 'string' ? [s] : [typeof s, s.isValid];\n"
                   "  if (typeof s !== 'string') try { new SessionContext(s); t.push('pushed'); }\n"
                   "    catch (e) { t.push(e.message); }\n  t.join() }"),
              c.Outcome);
    EXPECT_EQ(SessionsOf(*fRootOfNode, fUser, 0), 0);
    EXPECT_EQ(Eval("currentUser()"), "root");
  }
}

// Inside a context of a second user's Session a record is saved as that user (the node's change
// log names the user), after close() as the script's own user again; dropping the Session and
// collecting garbage while its context is open changes nothing until close().
TEST_F(ScriptAPISessionsNode, InsideAContextARecordIsSavedAsTheSecondUserUntilClose) {
  TSession& root = *fRootOfNode;
  const std::string logged = Unique("KS_SCRIPT_LOGGED");
  TClassDefinition definition;
  TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
  const TRef<TDataClass> loggedClass = AddClass(root, logged, TDataClass::kLoggingChanges, definition);
  const std::string classID = V2Str(loggedClass->GetValueByName("ID"));
  for (const std::string& id : {fUserID, fOtherID})
    root.RightsOnObjectGrant(TRef<IDataClass>(loggedClass.get()), classID, id,
                             fUser + ":c,w,d;" + fOther + ":c,w,d");
  ScriptRoot();  // a context whose session's class list has the class
  const std::string inside =
      Eval("globalThis.second = " + NewSession(fUser, "second secret") + ";\n"
           "globalThis.context = new SessionContext(second);\n"
           "globalThis.t = [addTitled('" + logged + "', 'inside')];\n"
           "globalThis.second = undefined; gc(); gc();\n"
           "t.push(addTitled('" + logged + "', 'after the collection')); currentUser()");
  EXPECT_EQ(inside, fUser);
  EXPECT_EQ(SessionsOf(root, fUser, 1), 1);  // the open context keeps the dropped Session
  EXPECT_EQ(Eval("context.close(); context.close(); t.push(addTitled('" + logged + "', 'after close'));\n"
                 "currentUser()"),
            "root");
  std::vector<std::string> parts;
  const std::string ids = Eval("t.join()");
  for (size_t at = 0, next; at <= ids.size(); at = next + 1) {
    next = ids.find(',', at);
    if (next == std::string::npos) next = ids.size();
    parts.push_back(ids.substr(at, next - at));
  }
  ASSERT_EQ(parts.size(), 3u) << ids;
  // Who the node's change log names for each record's insert.
  const auto loggedBy = [&](const std::string& id) {
    TRef<TParameters> params = MakeRef<TParameters>();
    params->Add("RID", Variant(id));
    TRef<IData> rows = Sql(root, "SELECT USR FROM LOG$DEFAULT WHERE RID = :RID", TRef<IParameters>(params.get()));
    std::string users;
    // PostgreSQL pads the fixed-width column.
    for (int32_t i = 0; rows && i < rows->GetRecordsCount(); ++i)
      users += (i ? "," : "") + std::string(Trim(V2Str(rows->GetValue(i, 0))));
    return users;
  };
  EXPECT_EQ(loggedBy(parts[0]), fUser);
  EXPECT_EQ(loggedBy(parts[1]), fUser);
  EXPECT_EQ(loggedBy(parts[2]), "root");
  // Closed, nothing holds the dropped Session: its session on the node ends.
  Eval("gc(); gc(); ''");
  EXPECT_EQ(SessionsOf(root, fUser, 0), 0);
}

// A script grants and revokes a second user's rights on a record of a class with security: a
// rights text grants exactly its rights, an array the union; the second user then reads and writes
// the record, and after the revocation reads nothing.
TEST_F(ScriptAPISessionsNode, RightsAScriptGrantsAndRevokesReachTheNode) {
  ImportClass(fClassName);
  TRef<TDataRecords> list = Records(*fScript, fClassName);
  ASSERT_EQ(list->Count(), 2);
  TDataRecord* record = list->Get<TDataRecord>(0);
  const TRef<TUsers> users = fScript->GetUsers();
  TUser* second = users ? users->GetByName(fUser) : nullptr;
  ASSERT_NE(second, nullptr);
  const auto secondReads = [&] {
    TSession& session = LogIn(fUser, "second secret");
    return Records(session, fClassName)->Count();
  };
  EXPECT_EQ(secondReads(), 0);

  const TRef<Tv8Function> grant = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js",
      "(r, u) => { const of = () => { const e = r.rights.find((x) => x.grantee === u); "
      "return e ? [e.allowed.join('+'), e.denied.join('+') || 'none'].join('/') : 'absent' };\n"
      "const t = [of()]; r.grantRights(u, 'c', []); t.push(of()); r.grantRights(u, ['c', 'w'], []); t.push(of());\n"
      "r.save(); t.push(r.availableRights.length > 0, r.availableRights.every((x) => x instanceof Right), "
      "r.maximumRight.includes('m')); return t.join(); }");
  EXPECT_EQ((grant->Call<std::string, TDataRecord*, TGrantee*>(nullptr, record, second)), "absent,c/none,c+w/none,true,true,true");
  EXPECT_EQ(secondReads(), 1);
  {
    TSession& session = LogIn(fUser, "second secret");
    TRef<TDataRecords> theirs = Records(session, fClassName);
    ASSERT_EQ(theirs->Count(), 1);
    TDataRecord* seen = theirs->Get<TDataRecord>(0);
    seen->Edit();
    seen->SetValueByName("TITLE", Variant(std::string("written by the second user")));
    EXPECT_NO_THROW(seen->Save());
  }

  const TRef<Tv8Function> revoke = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js", "(r, u) => { r.revokeRights(u); r.save(); return r.rights.some((x) => x.grantee === u); }");
  EXPECT_EQ((revoke->Call<std::string, TDataRecord*, TGrantee*>(nullptr, record, second)), "false");
  EXPECT_EQ(secondReads(), 0);
}

// The rights a script reads are those of the access list's users and groups, in its order: a name
// the node's access list holds that names neither is left out, while the list keeps it.
TEST_F(ScriptAPISessionsNode, RightsLeaveOutAGranteeOfTheAccessListThatIsNeitherUserNorGroup) {
  TSession& root = *fRootOfNode;
  const std::string stranger = Unique("ks-nobody"), group = Unique("ks-group"), groupID = NewGuid();
  root.GranteeAdd(groupID, group, group + " label", "", true, 2, "", "", "", "", 0);
  const TRef<IDataClass> secrets = ClassNamed(root, fClassName);
  TRef<TDataRecords> stored = Records(root, fClassName);
  ASSERT_EQ(stored->Count(), 2);
  const std::string id = stored->Get<TDataRecord>(0)->GetID();
  root.RightsOnObjectGrant(secrets, id, fUserID, fUser + ":c,w;" + stranger + ":c;" + group + ":c");
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("ID", Variant(id));
  TRef<IData> rows = Sql(root, "SELECT ACL FROM SYS$ACL WHERE ID = :ID", TRef<IParameters>(params.get()));
  ASSERT_TRUE(rows && rows->GetRecordsCount() == 1);
  const std::string acl = V2Str(rows->GetValue(0, 0));
  ASSERT_NE(acl.find(stranger), std::string::npos) << "the node's access list holds no " << stranger << ": " << acl;
  ASSERT_NE(acl.find(fUser), std::string::npos) << acl;

  ScriptRoot();  // a session whose groups hold the new one
  ImportClass(fClassName);
  TRef<TDataRecords> list = Records(*fScript, fClassName);
  TDataRecord* record = nullptr;
  for (int32_t i = 0; i < list->Count(); ++i)
    if (list->Get<TDataRecord>(i)->GetID() == id) record = list->Get<TDataRecord>(i);
  ASSERT_NE(record, nullptr);
  const TRef<Tv8Function> rights = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js",
      "(r) => r.rights.map((x) => [x.grantee instanceof __grantee, String(x.grantee.getField('NAME').value).trim(),\n"
      "  x.allowed.join('+')].join(' ')).join()");
  EXPECT_EQ((rights->Call<std::string, TDataRecord*>(nullptr, record)),
            "true " + fUser + " c+w,true " + group + " c");
}

// A user without "m" on a record is refused both rights members with the record security's text,
// and the node's access list stays as it was: the third user still reads nothing, the second keeps
// her rights.
TEST_F(ScriptAPISessionsNode, RightsMembersWithoutManageAreRefusedAndSendNothing) {
  ImportClass(fClassName);
  TRef<TDataRecords> list = Records(*fScript, fClassName);
  ASSERT_EQ(list->Count(), 2);
  const TRef<TUsers> users = fScript->GetUsers();
  TUser* second = users ? users->GetByName(fUser) : nullptr;
  ASSERT_NE(second, nullptr);
  const TRef<Tv8Function> grant = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js", "(r, u) => { r.grantRights(u, ['c', 'w'], []); r.save(); return ''; }");
  grant->Call<std::string, TDataRecord*, TGrantee*>(nullptr, list->Get<TDataRecord>(0), second);
  const auto reads = [&](const std::string& user, const std::string& password) {
    return Records(LogIn(user, password), fClassName)->Count();
  };
  ASSERT_EQ(reads(fUser, "second secret"), 1);
  ASSERT_EQ(reads(fOther, "third secret"), 0);

  TSession& session = LogIn(fUser, "second secret");
  TRef<TDataRecords> theirs = Records(session, fClassName);
  ASSERT_EQ(theirs->Count(), 1);
  const TRef<TUser> third = Grantee(session, fOtherID, fOther);
  const TRef<TUser> herself = Grantee(session, fUserID, fUser);
  const std::string refusal =
      "You do not have 'Manage rights' (m) right granted on " +
      ClassNamed(session, fClassName)->GetJSName();
  const struct {
    const char* Case;
    const char* Call;
    TUser* Grantee;
  } cases[] = {
      {"a grant to another user", "r.grantRights(u, ['c'], [])", third.get()},
      {"a grant of more to herself", "r.grantRights(u, ['c', 'w', 'd', 'm'], [])", herself.get()},
      {"a revocation of another user", "r.revokeRights(u)", third.get()},
      {"a revocation of herself", "r.revokeRights(u)", herself.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Case);
    const TRef<Tv8Function> call = JSEval<TRef<Tv8Function>>(
        *fScript, "test.js",
        std::string("(r, u) => { try { ") + c.Call + "; return 'done'; } catch (e) { return e.message; } }");
    const std::string message =
        call->Call<std::string, TDataRecord*, TGrantee*>(nullptr, theirs->Get<TDataRecord>(0), c.Grantee);
    EXPECT_EQ(message.rfind(refusal, 0), 0u) << message;
    EXPECT_EQ(reads(fOther, "third secret"), 0);
    EXPECT_EQ(reads(fUser, "second secret"), 1);
  }
}

// A script's lock holds against another session, and one held elsewhere reaches the script with
// the node's text.
TEST_F(ScriptAPISessionsNode, AScriptLocksAndUnlocksARecordOnTheNode) {
  ImportClass(fClassName);
  TRef<TDataRecords> list = Records(*fScript, fClassName);
  ASSERT_GE(list->Count(), 1);
  TDataRecord* record = list->Get<TDataRecord>(0);
  TSession& other = LogIn();
  TRef<TDataRecords> elsewhere = Records(other, fClassName);
  TDataRecord* theirs = nullptr;
  for (int32_t i = 0; i < elsewhere->Count(); ++i)
    if (elsewhere->Get<TDataRecord>(i)->GetID() == record->GetID()) theirs = elsewhere->Get<TDataRecord>(i);
  ASSERT_NE(theirs, nullptr);
  ASSERT_TRUE(theirs->ExclusiveLock(false));

  const TRef<Tv8Function> lock = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js", "(r) => { try { r.lock(); return 'locked' } catch (e) { return e.message } }");
  const std::string refused = lock->Call<std::string, TDataRecord*>(nullptr, record);
  EXPECT_NE(refused.find(") is locked by "), std::string::npos) << refused;
  EXPECT_FALSE(record->IsExclusivelyLocked());

  ASSERT_TRUE(theirs->ExclusiveUnlock());
  const TRef<Tv8Function> cycle = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js", "(r) => { r.lock(); const held = r.isLocked; return [held, r.isLocked].join() }");
  EXPECT_EQ((cycle->Call<std::string, TDataRecord*>(nullptr, record)), "true,true");
  EXPECT_THROW(theirs->ExclusiveLock(false), EExclusivelyLockError);
  const TRef<Tv8Function> unlock =
      JSEval<TRef<Tv8Function>>(*fScript, "test.js", "(r) => { r.unlock(); return String(r.isLocked) }");
  EXPECT_EQ((unlock->Call<std::string, TDataRecord*>(nullptr, record)), "false");
  EXPECT_TRUE(theirs->ExclusiveLock(false));
  EXPECT_TRUE(theirs->ExclusiveUnlock());
}

// A script checks a document out and in: the flags before and after, check-in("c", 2, 1) naming
// the version, a check-in without numbers keeping the working version, an undone check-out leaving
// the node's version, the versions newest first, and after finalize a save the node refuses.
TEST_F(ScriptAPISessionsNode, AScriptChecksADocumentOutAndInAndFinalizesIt) {
  TSession& root = *fRootOfNode;
  const std::string papers = Unique("KS_SCRIPT_PAPERS");
  TClassDefinition definition;
  TClassField* title = TFakeDataClass::AddField(*definition.GetFields(), "TITLE");
  title->SetSize(64);
  title->SetJavaScriptName("title");  // the script class's accessor
  const TRef<TDataClass> paperClass = AddClass(root, papers, TDataClass::kFiles, definition);
  const std::string id = NewGuid();
  {
    TRef<TParameters> attributes = MakeRef<TParameters>();
    attributes->Add("TITLE", Variant(std::string("Paper")));
    TRef<TFileTransfer> transfer = MakeRef<TFileTransfer>();
    const std::string content = "first file";
    const std::string local = (kStartDir / ("upload-" + id + ".txt")).string();
    std::ofstream(local, std::ios::binary) << content;
    transfer->AddFile(NewGuid(), "one.txt", GetHashString(content), "", NowUTC(), 0, "",
                      static_cast<uint32_t>(content.size()), 1, "insert", local, TDocumentFileFlags(), "", "");
    root.DocumentAdd(nullptr, TRef<IDataClass>(paperClass.get()), id, TRef<IParameters>(attributes.get()),
                     TRef<IFileTransfer>(transfer.get()), true, nullptr);
    fs::remove(local);
  }
  ScriptRoot();
  ImportClass(papers);
  TRef<TDataRecords> list = Records(*fScript, papers);
  ASSERT_EQ(list->Count(), 1);
  TDataRecord* paper = list->Get<TDataRecord>(0);
  // The node's view of the document, read afresh in root's session.
  const auto onNode = [&] {
    TRef<TDataRecords> fresh = Records(root, papers);
    if (fresh->Count() != 1) return std::string("missing");
    TDataRecord* seen = fresh->Get<TDataRecord>(0);
    return std::to_string(seen->VersionMajor()) + "." + std::to_string(seen->VersionMinor()) +
           (seen->IsCheckedOut() ? " out" : " in") + " " + V2Str(seen->GetValueByName("TITLE"));
  };
  const auto flags = "const flags = () => [r.canCheckOut, r.canCheckIn, r.canCheckUndoOut, r.isCheckedOut]"
                     ".map((x) => x ? 1 : 0).join('');\n";

  const TRef<Tv8Function> named = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js",
      std::string("(r) => { ") + flags +
          "const t = [flags()]; r.checkOut(); t.push(flags()); r.checkIn('c', 2, 1); t.push(flags(), "
          "r.versionMajor + '.' + r.versionMinor); return t.join(); }");
  EXPECT_EQ((named->Call<std::string, TDataRecord*>(nullptr, paper)), "1000,0111,1000,2.1");
  EXPECT_EQ(onNode(), "2.1 in Paper");

  // Without numbers the check-in keeps the working version: the current major, the next minor.
  const TRef<Tv8Function> unnamed = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js",
      "(r) => { r.checkOut(); const working = r.versionMajor + '.' + r.versionMinor; r.checkIn();\n"
      "return [working, r.versionMajor + '.' + r.versionMinor].join(); }");
  EXPECT_EQ((unnamed->Call<std::string, TDataRecord*>(nullptr, paper)), "2.2,2.2");
  EXPECT_EQ(onNode(), "2.2 in Paper");

  const TRef<Tv8Function> undone = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js",
      std::string("(r) => { ") + flags +
          "r.checkOut(); const t = [flags()]; r.undoCheckOut(); t.push(flags(), r.versionMajor + '.' + "
          "r.versionMinor); return t.join(); }");
  EXPECT_EQ((undone->Call<std::string, TDataRecord*>(nullptr, paper)), "0111,1000,2.2");
  EXPECT_EQ(onNode(), "2.2 in Paper");

  // The versions newest first: each one's numbers, as the script reads them.
  const TRef<Tv8Function> versions = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js",
      "(r) => { const v = r.versions, t = [];\n"
      "for (let i = 0; i < v.length; ++i) t.push(v[i].versionMajor + '.' + v[i].versionMinor); return t.join(); }");
  const std::string listed = versions->Call<std::string, TDataRecord*>(nullptr, paper);
  EXPECT_EQ(listed.rfind("2.2,2.1,", 0), 0u) << listed;

  // Finalized, the document takes no more changes: the save is refused and the node keeps its title.
  const TRef<Tv8Function> finalized = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js",
      "(r) => { const t = [r.canFinalize, r.title]; r.finalize(); t.push(r.canFinalize, r.canCheckOut);\n"
      "try { r.title = 'changed after finalize'; r.save(); t.push('saved'); }\n"
      "catch (e) { t.push(e.message); try { r.cancel(); } catch (e2) {} }\n"
      "return t.join(); }");
  EXPECT_EQ((finalized->Call<std::string, TDataRecord*>(nullptr, paper)),
            "true,Paper,false,false,Finalized data can not be changed!");
  EXPECT_EQ(onNode(), "2.2 in Paper");
}

// The changes of a record of a class that logs them: the newest 15 of the node's entries for its
// 19 edits, newest first, each of the record.
TEST_F(ScriptAPISessionsNode, AScriptReadsTheNewestFifteenChangesOfARecordNewestFirst) {
  TSession& root = *fRootOfNode;
  const std::string logged = Unique("KS_SCRIPT_CHANGES");
  TClassDefinition definition;
  TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
  const TRef<TDataClass> loggedClass = AddClass(root, logged, TDataClass::kLoggingChanges, definition);
  const std::string id = AddRecord(root, TRef<IDataClass>(loggedClass.get()), {{"TITLE", Variant(std::string("0"))}});
  {
    TRef<TDataRecords> list = Records(root, logged);
    ASSERT_EQ(list->Count(), 1);
    TDataRecord* record = list->Get<TDataRecord>(0);
    for (int i = 1; i < 20; ++i) {
      record->Edit();
      record->SetValueByName("TITLE", Variant(std::to_string(i)));
      record->Save();
    }
  }
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("RID", Variant(id));
  TRef<IData> rows = Sql(root, "SELECT COUNT(*) FROM LOG$DEFAULT WHERE RID = :RID", TRef<IParameters>(params.get()));
  ASSERT_TRUE(rows);
  // The node logs every edit: more entries than the list holds.
  ASSERT_GE(V2Int(rows->GetValue(0, 0), -1), 19);

  ScriptRoot();
  ImportClass(logged);
  TRef<TDataRecords> list = Records(*fScript, logged);
  ASSERT_EQ(list->Count(), 1);
  const TRef<Tv8Function> changes = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js",
      "(r, id) => { const c = r.changes, t = [c.length, c.every((e) => e instanceof __log)];\n"
      "const rid = (e) => String(e.getField('RID').value).trim(), dat = (e) => new Date(e.getField('DAT').value);\n"
      "t.push(c.every((e) => rid(e) === id), c.every((e, i) => i === 0 || dat(c[i - 1]) >= dat(e)),\n"
      "  c.every((e) => !isNaN(dat(e).getTime())));\n"
      "return t.join(); }");
  EXPECT_EQ((changes->Call<std::string, TDataRecord*, std::string>(nullptr, list->Get<TDataRecord>(0), id)),
            "15,true,true,true,true");
  // Each edit's entry holds its one changed field as a plain object with the new and the old value
  // (entries of one instant may come in either order), the last edit's among them, and an edit
  // has no details.
  const TRef<Tv8Function> edits = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js",
      "(r) => { const c = r.changes.filter((e) => String(e.getField('ACTION').value).trim() !== 'A');\n"
      "const one = (e) => e.attributes.length === 1 && e.attributes[0].name === 'TITLE' &&\n"
      "  Object.keys(e.attributes[0]).join('+') === 'name+value+oldValue' &&\n"
      "  Number(e.attributes[0].value) === Number(e.attributes[0].oldValue) + 1;\n"
      "const last = c.find((e) => e.attributes[0].value === '19');\n"
      "return [c.length > 0, c.every(one), last ? last.attributes[0].oldValue : 'none',\n"
      "  c.every((e) => Array.isArray(e.details) && e.details.length === 0)].join(); }");
  EXPECT_EQ((edits->Call<std::string, TDataRecord*>(nullptr, list->Get<TDataRecord>(0))), "true,true,18,true");
}

// A class's OCR templates are a record list of the templates that name the class. The node's
// template class has no field naming a class ("DCLS"), so a node's template names none and every
// class's list is empty, whatever templates the node holds.
TEST_F(ScriptAPISessionsNode, AClassDescriptorListsTheOCRTemplatesOfItsClass) {
  TSession& root = *fRootOfNode;
  const std::string scanned = Unique("KS_SCRIPT_OCR");
  TClassDefinition definition;
  TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
  AddClass(root, scanned, 0, definition);
  const TRef<IDataClass> ocr = ClassNamed(root, "SYS$OCR");
  ASSERT_TRUE(ocr);
  AddRecord(root, ocr, {{"NAME", Variant(std::string("invoice"))}, {"LANG", Variant(std::string("en"))}});

  ScriptRoot();
  const std::string js = ClassNamed(*fScript, scanned)->GetJSName();
  Eval("import('class:" + js + "').then((m) => { globalThis." + js + " = m." + js + "; }); ''");
  ASSERT_TRUE(PumpUntil([&] { return Eval("typeof globalThis." + js) == "function"; })) << js;
  EXPECT_EQ(Eval("(() => { const d = " + js + ".dataClass, t = d.ocrTemplates; return [t instanceof __records, "
                 "t.length, d.ocrTemplates === t].join(); })()"),
            "true,0,true");
}

// A class's schema as the node reads it on the class's primary storage, in its text form; the
// asynchronous form resolves with the same text.
TEST_F(ScriptAPISessionsNode, AClassDescriptorReadsItsSchemaFromTheNode) {
  TSession& root = *fRootOfNode;
  const std::string shaped = Unique("KS_SCRIPT_SCHEMA");
  TClassDefinition definition;
  TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
  AddClass(root, shaped, 0, definition);

  ScriptRoot();
  const std::string js = ClassNamed(*fScript, shaped)->GetJSName();
  Eval("import('class:" + js + "').then((m) => { globalThis." + js + " = m." + js + "; }); ''");
  ASSERT_TRUE(PumpUntil([&] { return Eval("typeof globalThis." + js) == "function"; })) << js;
  const std::string text = Eval(js + ".dataClass.schema()");
  EXPECT_NE(text.find(shaped), std::string::npos) << text;
  EXPECT_NE(text.find("TITLE"), std::string::npos) << text;
  Eval("globalThis.schemaText = 'pending'; " + js +
       ".dataClass.schemaAsync().then((t) => { schemaText = t; }, (e) => { schemaText = 'failed: ' + e.message; }); ''");
  ASSERT_TRUE(PumpUntil([&] { return Eval("globalThis.schemaText") != "pending"; }));
  EXPECT_EQ(Eval("globalThis.schemaText"), text);
}

// A class's working storages are the node's storages it is attached to, as storage objects of
// the session's list; a class has no archive storage until one is attached.
TEST_F(ScriptAPISessionsNode, AClassDescriptorListsTheStoragesItIsAttachedTo) {
  TSession& root = *fRootOfNode;
  const std::string kept = Unique("KS_SCRIPT_STORAGES");
  TClassDefinition definition;
  TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
  AddClass(root, kept, 0, definition);

  ScriptRoot();
  const std::string js = ClassNamed(*fScript, kept)->GetJSName();
  Eval("import('class:" + js + "').then((m) => { globalThis." + js + " = m." + js + "; }); ''");
  ASSERT_TRUE(PumpUntil([&] { return Eval("typeof globalThis." + js) == "function"; })) << js;
  const TRef<IStorages> expected = ClassNamed(*fScript, kept)->GetWorkingStorages();
  ASSERT_TRUE(expected);
  ASSERT_GE(expected->Count(), 1);
  EXPECT_EQ(Eval("(() => { const d = " + js + ".dataClass, w = d.workingStorages, a = d.archiveStorages; "
                 "return [w instanceof Storages, w.length, w[0] instanceof Storage, w[0].name, w[w.length], "
                 "a instanceof Storages, a.length].join(); })()"),
            "true," + std::to_string(expected->Count()) + ",true," + expected->Get(0)->GetName() + ",,true,0");
}

class ScriptLogNode : public ScriptAPISessionsNode {
protected:
  //! The change-log entries of a script: the row of "LOG$DEFAULT" by its identifier, as the node
  //! holds it, column by column (PostgreSQL pads the fixed-width ones).
  static std::map<std::string, Variant> LogRow(TSession& root, const std::string& id) {
    TRef<TParameters> params = MakeRef<TParameters>();
    params->Add("ID", Variant(id));
    TRef<IData> rows = Sql(root, "SELECT ACTION, LABEL, RCLS, RID, USR, RATTRS FROM LOG$DEFAULT WHERE ID = :ID",
                             TRef<IParameters>(params.get()));
    std::map<std::string, Variant> row;
    if (!rows || rows->GetRecordsCount() != 1) return row;
    for (const char* name : {"ACTION", "LABEL", "RCLS", "RID", "USR", "RATTRS"}) {
      const Variant value = rows->GetValueByName(0, name);
      row[name] = value.IsNull() || value.IsEmpty() ? Variant::Null() : Variant(std::string(Trim(V2Str(value))));
    }
    return row;
  }

  //! The time the node holds for an entry, read back through a list of the log class.
  static TDateTime LogTime(TSession& root, const std::string& id) {
    TRef<TDataRecords> entries = MakeRef<TDataRecords>(&root, ClassNamed(root, "LOG$DEFAULT"), false);
    entries->GetCondition()->Where("LOG$DEFAULT.ID", TConditionOperator::coEqual, Variant(id), false);
    entries->Open();
    return entries->Count() == 1 ? V2DateTime(entries->Get<TDataRecord>(0)->GetValueByName("DAT")) : 0;
  }
};

// A script's change-log entry is on the node when its constructor returns: what it logs as the
// script gives it, the session's user, the time in UTC whatever the client's zone, and the
// attributes as the script's JSON.stringify writes them (none without). The action is one letter,
// as the column of the log class holds it.
TEST_F(ScriptLogNode, AScriptsChangeLogEntryIsOnTheNodeWithTheSessionsUserAndTimeInUTC) {
  TSession& root = *fRootOfNode;
  const std::string record = NewGuid();
  // A zone far from UTC, so that a local time would show.
  const char* zone = std::getenv("TZ");
  const std::string formerZone = zone ? zone : "";
  ::setenv("TZ", "KST-5:45", 1);
  ::tzset();
  const TDateTime before = NowUTC();
  const TRef<Tv8Function> log = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js",
      "(rid, attributes) => { const e = new __log('E', 'L', 'CUST', rid, attributes);\n"
      "  return [e.isNew, e instanceof __log, String(e.getField('ID').value).trim(),\n"
      "          attributes ? JSON.stringify(attributes) : 'none'].join('|'); }");
  const std::string plain = log->Call<std::string, std::string, Variant>(nullptr, record, Variant::Null());
  const TRef<Tv8Function> withAttributes = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js",
      "(log, rid) => log(rid, [{ name: 'TITLE', value: 'b\"\\u00e6', oldValue: 'a' }, { name: 'N', value: 2 }])");
  const std::string attributed =
      withAttributes->Call<std::string, TRef<Tv8Function>, std::string>(nullptr, log, record);
  const TDateTime after = NowUTC();
  if (zone) ::setenv("TZ", formerZone.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();

  const auto parts = [](const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0, next; at <= text.size(); at = next + 1) {
      next = text.find('|', at);
      if (next == std::string::npos) next = text.size();
      out.push_back(text.substr(at, next - at));
    }
    return out;
  };
  const struct {
    const char* Name;
    std::vector<std::string> Made;
  } entries[] = {{"without attributes", parts(plain)}, {"with attributes", parts(attributed)}};
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.Name);
    ASSERT_EQ(entry.Made.size(), 4u);
    EXPECT_EQ(entry.Made[0], "false");  // saved already
    EXPECT_EQ(entry.Made[1], "true");
    std::map<std::string, Variant> row = LogRow(root, entry.Made[2]);
    ASSERT_FALSE(row.empty()) << "the node holds no entry " << entry.Made[2];
    EXPECT_EQ(V2Str(row["ACTION"]), "E");
    EXPECT_EQ(V2Str(row["LABEL"]), "L");
    EXPECT_EQ(V2Str(row["RCLS"]), "CUST");
    EXPECT_EQ(V2Str(row["RID"]), record);
    EXPECT_EQ(V2Str(row["USR"]), "root");
    if (entry.Made[3] == "none")
      EXPECT_TRUE(row["RATTRS"].IsNull()) << V2Str(row["RATTRS"]);
    else
      EXPECT_EQ(V2Str(row["RATTRS"]), entry.Made[3]);
    // Within the call, in UTC: a local time would be 5 h 45 min off.
    const TDateTime at = LogTime(root, entry.Made[2]);
    const TDateTime second = 1.0 / 86400;
    EXPECT_GE(at, before - 2 * second);
    EXPECT_LE(at, after + 2 * second);
  }
  EXPECT_EQ(parts(attributed)[3], "[{\"name\":\"TITLE\",\"value\":\"b\\\"\xC3\xA6\",\"oldValue\":\"a\"},{\"name\":\"N\",\"value\":2}]");
}

// A change-log row that a client inserts as a plain record of the log class naming another user
// gets the session's own user from the node, as a script's entry names it.
TEST_F(ScriptLogNode, TheNodeStampsTheSessionsUserOnARawInsertOfALogRow) {
  TSession& root = *fRootOfNode;
  TRef<TClientSession> connection;
  TSession& second = LogIn(fUser, "second secret", &connection);
  const std::string id = NewGuid();
  std::string outcome = "inserted";
  TRef<TParameters> values = MakeRef<TParameters>();
  for (const auto& [name, value] : std::vector<std::pair<std::string, Variant>>{
           {"ID", Variant(id)},
           {"ACTION", Variant(std::string("E"))},
           {"DAT", Variant::FromDate(NowUTC())},
           {"USR", Variant(std::string("root"))},
           {"RCLS", Variant(std::string("CUST"))},
           {"RID", Variant(NewGuid())}})
    values->Add(name, value);
  try {
    connection->RecordAdd(nullptr, ClassNamed(second, "LOG$DEFAULT"), id, TRef<IParameters>(values.get()), nullptr);
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  EXPECT_EQ(outcome, "inserted");
  EXPECT_EQ(V2Str(LogRow(root, id)["USR"]), fUser);
}

// Records and lists a script makes of the class of classes, of applications and of the change
// log are of their native kinds, and so are the records their lists add; a record of the log class
// that the script fills and saves is on the node.
TEST_F(ScriptLogNode, RecordsAndListsOfTheSystemClassesAScriptMakesAreOfTheirNativeKinds) {
  TSession& root = *fRootOfNode;
  std::string names;
  for (const char* name : {"SYS$CLASS", "SYS$APP", "LOG$DEFAULT"})
    names += std::string(names.empty() ? "" : ", ") + "'" + name + "': new __class('" + name + "', '" +
             ClassNamed(*fScript, name)->GetJSName() + "', '')";
  Eval("globalThis.classes = {" + names + "}; ''");
  // The natives of what the code makes; made[0] the first.
  const auto natives = [this](const std::string& code) {
    Eval("globalThis.made = (() => { " + code + " })(); ''");
    std::vector<TObject*> out;
    const int32_t count = std::stoi(Eval("String(made.length)"));
    for (int32_t i = 0; i < count; ++i)
      out.push_back(TTypeHelper::VariantAsObject<Tv8Object>(
          JSEval<Variant>(*fScript, "test.js", "made[" + std::to_string(i) + "]")));
    return out;
  };

  // Each list, a record made of its class and one its list adds.
  const struct {
    const char* Name;
    std::function<bool(TObject*)> List, Record;
  } kinds[] = {
      {"SYS$CLASS", [](TObject* o) { return dynamic_cast<TDataClasses*>(o) != nullptr; },
       [](TObject* o) { return dynamic_cast<TDataClass*>(o) != nullptr; }},
      {"SYS$APP", [](TObject* o) { return dynamic_cast<TApplications*>(o) != nullptr; },
       [](TObject* o) { return dynamic_cast<TApplication*>(o) != nullptr; }},
      {"LOG$DEFAULT", [](TObject* o) { return dynamic_cast<TLogChanges*>(o) != nullptr; },
       [](TObject* o) { return dynamic_cast<TLogChange*>(o) != nullptr; }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.Name);
    const std::string c = std::string("classes['") + kind.Name + "']";
    std::vector<TObject*> made =
        natives("const l = new __records(" + c + "); return [l, new __record(" + c + "), l.add(), l.add()]");
    ASSERT_EQ(made.size(), 4u);
    EXPECT_TRUE(kind.List(made[0]));
    for (size_t i = 1; i < made.size(); ++i) {
      EXPECT_TRUE(kind.Record(made[i])) << i;
      auto* record = dynamic_cast<TDataRecord*>(made[i]);
      ASSERT_NE(record, nullptr);
      EXPECT_TRUE(record->IsNew());
      EXPECT_EQ(record->GetDataClass()->GetName(), kind.Name);
    }
  }

  const std::string record = NewGuid(), entryID = NewGuid();
  const std::vector<TObject*> made = natives("const e = new __record(classes['LOG$DEFAULT']);\n"
                 "const set = (n, v) => { e.getField(n).value = v; };\n"
                 "set('ID', '" + entryID + "'); set('ACTION', 'A'); set('LABEL', 'by hand');\n"
                 "set('DAT', new Date()); set('USR', currentUser()); set('RCLS', 'CUST'); set('RID', '" + record + "');\n"
                 "e.save(); return [e]");
  ASSERT_EQ(made.size(), 1u);
  auto* entry = dynamic_cast<TLogChange*>(made[0]);
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->IsNew());
  std::map<std::string, Variant> row = LogRow(root, entryID);
  EXPECT_EQ(V2Str(row["LABEL"]), "by hand");
  EXPECT_EQ(V2Str(row["RID"]), record);
  EXPECT_EQ(V2Str(row["USR"]), "root");
  Eval("globalThis.made = undefined; ''");
}

// The node's session ends with a Session the script dropped and collected; an open context keeps
// its Session (and the node's session) until the context goes.
TEST_F(ScriptAPISessionsNode, TheNodesSessionEndsWithTheCollectedSessionAndLastsWhileAContextIsOpen) {
  Eval("globalThis.dropped = " + NewSession(fUser, "second secret") + "; ''");
  ASSERT_EQ(SessionsOf(*fRootOfNode, fUser, 1), 1);
  Eval("globalThis.dropped = undefined; gc(); gc(); ''");
  EXPECT_EQ(SessionsOf(*fRootOfNode, fUser, 0), 0);

  Eval("globalThis.context = new SessionContext(" + NewSession(fOther, "third secret") + "); gc(); gc(); ''");
  EXPECT_EQ(Eval("[currentUser(), readCount('" + fClassName + "')].join()"), fOther + ",0");
  EXPECT_EQ(SessionsOf(*fRootOfNode, fOther, 1), 1);
  Eval("globalThis.context = undefined; gc(); gc(); ''");
  EXPECT_EQ(Eval("currentUser()"), "root");
  EXPECT_EQ(SessionsOf(*fRootOfNode, fOther, 0), 0);
}

// ---------------------------------------------------------------------------------------------
// The rights on a class, through its descriptor

// A script grants a second user rights on a class through the class's descriptor, as on a record:
// the node's access list of the class record then holds exactly what was granted and she may add a
// record of the class, and after the revocation the list has no entry of hers and she is refused
// again; a class without security whose class record lists no one has no rights entries.
TEST_F(ScriptAPISessionsNode, RightsAScriptGrantsAndRevokesOnAClassReachTheNode) {
  TSession& root = *fRootOfNode;
  const std::string open = Unique("KS_SCRIPT_OPEN");
  TClassDefinition definition;
  TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
  AddClass(root, open, 0, definition);
  ScriptRoot();  // a context whose session's class list has the class
  // The script classes of both, as globals of the same names.
  const auto global = [this](const std::string& className) {
    ImportClass(className);
    const std::string js = ClassNamed(*fScript, className)->GetJSName();
    Eval("import('class:" + js + "').then((m) => { globalThis." + js + " = m." + js + "; }); ''");
    EXPECT_TRUE(PumpUntil([&] { return Eval("typeof globalThis." + js) == "function"; })) << js;
    return js;
  };
  const std::string secured = global(fClassName);
  const std::string unsecured = global(open);
  const TRef<TUsers> users = fScript->GetUsers();
  TUser* second = users ? users->GetByName(fUser) : nullptr;
  ASSERT_NE(second, nullptr);
  // The second user's entry in the class record's list as a fresh session of root reads it.
  const auto entryOnNode = [&](const std::string& className) {
    TSession& fresh = LogIn();
    auto* record = dynamic_cast<TDataClass*>(ClassNamed(fresh, className).get());
    if (!record) return std::string("no class");
    auto security = Security(fresh, *record);
    const std::vector<std::string> names = security->GranteesInACL();
    if (std::find(names.begin(), names.end(), fUser) == names.end()) return std::string("absent");
    const TRef<IGrantee> her(static_cast<IGrantee*>(Grantee(fresh, fUserID, fUser).get()));
    return security->AllowedRights(her).ToString() + "/" + security->DeniedRights(her).ToString();
  };
  // Whether the second user may add a record of the class, which "c" on the class lets her.
  const auto secondAdds = [&](const std::string& className) {
    TSession& session = LogIn(fUser, "second secret");
    try {
      AddRecord(session, ClassNamed(session, className), {{"TITLE", Variant(std::string("by the second user"))}});
      return std::string("added");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(entryOnNode(fClassName), "/");
  const std::string refused = "You do not have 'Create " + fClassName + " label' right granted on ";
  EXPECT_EQ(secondAdds(fClassName).rfind(refused, 0), 0u);

  const TRef<Tv8Function> grant = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js",
      "(u) => { const d = " + secured + ".dataClass, of = () => { const e = d.rights.find((x) => x.grantee === u); "
      "return e ? [e.allowed.join('+') || 'none', e.denied.join('+') || 'none'].join('/') : 'absent' };\n"
      "const t = [of()]; d.grantRights(u, ['c'], []); t.push(of(), d.availableRights.length > 0, "
      "d.maximumRight.length > 0); return t.join(); }");
  EXPECT_EQ((grant->Call<std::string, TGrantee*>(nullptr, second)), "none/none,c/none,true,true");
  EXPECT_EQ(entryOnNode(fClassName), "c/");
  EXPECT_EQ(secondAdds(fClassName), "added");

  const TRef<Tv8Function> revoke = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js",
      "(u) => { const d = " + secured + ".dataClass; d.revokeRights(u); "
      "return String(d.rights.some((x) => x.grantee === u)); }");
  EXPECT_EQ((revoke->Call<std::string, TGrantee*>(nullptr, second)), "false");
  EXPECT_EQ(entryOnNode(fClassName), "absent");
  EXPECT_EQ(secondAdds(fClassName).rfind(refused, 0), 0u);

  // Its class record lists no one: no entries, while the rights a class record offers stay.
  EXPECT_EQ(Eval("const d = " + unsecured + ".dataClass; JSON.stringify([d.hasSecurity, d.rights, "
                 "d.availableRights.length > 0])"),
            "[false,[],true]");
}

// An application's icon and base as a script sets them: a name of the session's icon list, a name
// of none (cleared), a number (refused); the base as an App object, null (cleared), a class whose
// descriptor names nothing (refused) and a name; saved, a second session reads both. A list of
// applications answers undefined outside it.
// An application's children are the stored applications that name it their parent, read once.
TEST_F(ScriptAPISessionsNode, AnApplicationsChildrenAreTheApplicationsThatNameItTheirParent) {
  TSession& root = *fRootOfNode;
  const std::string parentID = StoreApplication(root, Unique("KsScript.Parent"), "export class Parent extends App {}\n");
  const std::string first = Unique("KsScript.ChildA"), second = Unique("KsScript.ChildB");
  StoreApplication(root, first, "export class ChildA extends App {}\n", parentID);
  StoreApplication(root, second, "export class ChildB extends App {}\n", parentID);
  StoreApplication(root, Unique("KsScript.Elsewhere"), "export class Elsewhere extends App {}\n");
  ScriptRoot();
  auto parent = fScript->Get<TApplication>(fScript->GetApplicationDataClass(), false, parentID, nullptr);
  ASSERT_TRUE(parent);
  const TRef<Tv8Function> read = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js",
      "(p) => { const c = p.children; return [c instanceof __apps, c.length, [c[0].name, c[1].name].sort().join('+'), "
      "p.children === c, c[0].children.length].join(); }");
  EXPECT_EQ((read->Call<std::string, TApplication*>(nullptr, &*parent)),
            "true,2," + std::min(first, second) + "+" + std::max(first, second) + ",true,0");
}

TEST_F(ScriptAPISessionsNode, AScriptSetsAnApplicationsIconAndBaseAndASecondSessionReadsThem) {
  TSession& root = *fRootOfNode;
  const std::string iconName = Unique("KsAppIcon");
  {
    TRef<TParameters> values = MakeRef<TParameters>();
    values->Add("NAME", Variant(iconName));
    values->Add("EXT", Variant(std::string("png")));
    values->Add("DATA", Variant::FromBytes(std::string("\x89PNG\r\n\x1a\n", 8)));
    root.RecordAdd(nullptr, root.GetDataClasses()->GetByName("SYS$ICON"), NewGuid(), TRef<IParameters>(values.get()),
                   nullptr);
  }
  const std::string baseName = Unique("KsScript.Base"), appName = Unique("KsScript.Iconed");
  const std::string baseID = StoreApplication(root, baseName, "export class Base extends App {}\n");
  const std::string appID = StoreApplication(root, appName, "export class Iconed extends App {}\n");
  ScriptRoot();  // its icon list holds the new icon
  const auto find = [](TSession& session, const std::string& id) {
    return session.Get<TApplication>(session.GetApplicationDataClass(), false, id, nullptr);
  };
  auto app = find(*fScript, appID);
  auto base = find(*fScript, baseID);
  ASSERT_TRUE(app && base);

  const TRef<Tv8Function> edit = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js",
      "(a, b, iconName) => {\n"
      "  const t = [], attempt = (f) => { try { f(); t.push('taken'); } catch (e) { t.push(e.message); } };\n"
      "  a.icon = iconName; t.push(a.icon === iconName);\n"
      "  a.icon = 'nope'; t.push(String(a.icon));\n"
      "  a.icon = iconName; attempt(() => { a.icon = 5; }); t.push(a.icon === iconName);\n"
      "  a.base = b; t.push(a.base.name === b.name);\n"
      "  a.base = null; t.push(String(a.base));\n"
      "  class Nameless {}\n"
      "  Nameless.__desc = { __name: '' };\n"
      "  attempt(() => { a.base = Nameless; }); attempt(() => { a.base = 5; });\n"
      "  class Named {}\n"
      "  Named.__desc = { __name: b.name };\n"
      "  a.base = Named; t.push(a.base.name === b.name);\n"
      "  const apps = new __apps(); apps.append(a);\n"
      "  t.push([apps.length, apps[0].name === a.name, apps[-1], apps[apps.length]].join());\n"
      "  a.save();\n"
      "  return t.join('\\n');\n"
      "}");
  const std::string iconText =
      "App.Icon property accepts either icon name or Icon object. Icon object is obtained via \"await "
      "Icon.Where().SelectAsync()\" query, or created using \"new Icon()\".";
  const std::string baseText =
      "App.Base property accepts base app name, base app class or base app object. App object is obtained via "
      "\"await App.Where().SelectAsync()\" query, or created using \"new App()\".";
  EXPECT_EQ((edit->Call<std::string, TApplication*, TApplication*, std::string>(nullptr, app.get(), base.get(),
                                                                               iconName)),
            "true\nundefined\n" + iconText + "\ntrue\ntrue\nundefined\n" + baseText + "\n" + baseText +
                "\ntrue\n1,true,,");

  TSession& second = LogIn();
  auto read = find(second, appID);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->GetIconName(), iconName);
  EXPECT_EQ(read->GetBase(), baseName);
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_scriptapi"); }
