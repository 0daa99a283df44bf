// Client.KSClient.Node.test.cpp - the client facade against a real node (kestrova.server in a
// private root, on the embedded SQLite or, with --driver=postgres, on a throwaway PostgreSQL
// cluster): the command-line runner's road through the facade to a stored application's result
// and out again, and server messages that an administrator posts reaching the facade's notifier
// on the main thread only, in order, while the message itself is read on another thread; a facade
// destroyed with deliveries still queued is never touched by them. Built a second time with
// KS_KSCLIENT_MESSAGES_ONLY as a concurrency suite, which ThreadSanitizer runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "Client.Application.h"
#include "Client.Events.h"
#include "Client.KSClient.h"
#include "ClientNode.h"
#include "ClientNodeFixture.h"
#include "Common.FileTransfer.h"
#include "Common.MainThread.h"
#include "Common.NamedProperties.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Unicode.h"
#include "Common.ServerMessage.h"
#include "Common.UserStatistics.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

//! What the notifier's subscriber heard, with the thread of each call.
class THeard : public TInterfacedObject, public IOnClientConnectionTerminated, public IOnServerMessageNotification {
public:
  struct TCall {
    std::string What;
    TObject* Sender = nullptr;
    std::thread::id Thread;
    std::string Param;
  };
  void OnClientConnectionTerminated(TObject* client, const std::string& description) override {
    Calls.push_back({"terminated " + description, client, std::this_thread::get_id(), {}});
  }
  void OnServerMessageNotification(TObject* client, const std::string& message,
                                   const TRef<IParameters>& params) override {
    const std::string param = params && params->Exists("n") ? V2Str(params->Value("n")) : std::string("-");
    Calls.push_back({"message " + message, client, std::this_thread::get_id(), param});
  }
  std::vector<TCall> Calls;
};

class KSClientNodeTest : public ClientNodeTest {
protected:
  //! A facade whose creator makes a connection to the node, kept in fConnection.
  std::unique_ptr<TKSClient> NewClient() {
    auto client = std::make_unique<TKSClient>(
        [this]() -> TRef<ISession> {
          fConnection = Connection();
          return TRef<ISession>(fConnection.get());
        },
        fSessionErrors);
    TSession& session = client->Session();
    session.SetPreludeStepTimeout(20000);
    session.SetAppInstanceTimeout(20000);
    return client;
  }

  //! The session ids the node lists as logged in.
  static std::vector<int64_t> LoggedSessions(TSession& root) {
    std::vector<int64_t> ids;
    const TRef<ILoggedUsers> users = root.GetLoggedUsers();
    for (int32_t i = 0; users && i < users->Count(); ++i) ids.push_back(users->Get(i)->GetSID());
    return ids;
  }

  //! While another thread keeps posting requests on the facade's connection (which reads the
  //! messages waiting before each request), the main thread runs its queue until heard has count
  //! calls or 20 s pass.
  void ReadWhileMainThreadPumps(const THeard& heard, size_t count) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      while (!stop.load()) {
        try {
          fConnection->ServerInfo();
        } catch (...) {
          // The ended session refuses the request once its message is read.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (heard.Calls.size() < count && std::chrono::steady_clock::now() < until) CheckSynchronize(10);
    stop = true;
    reader.join();
  }

  //! Pumps the main thread's queue for a while.
  static void Pump(int rounds = 20) {
    for (int i = 0; i < rounds; ++i) CheckSynchronize(10);
  }

  static TRef<IServerMessage> Message(uint32_t type, const std::string& text, const std::string& n = {}) {
    TRef<TServerMessage> message = MakeRef<TServerMessage>(type, text);
    if (!n.empty()) message->Params()->Add("n", Variant(n));
    return TRef<IServerMessage>(message.get());
  }

  TRef<TClientSession> fConnection;
};

#ifndef KS_KSCLIENT_MESSAGES_ONLY
const char* const kHelloSource =
    "export class Hello extends App {\n  async run() { return 'hello ' + this.args.who; }\n}\n";

//! Root names the application class for scripts and stores "Test.Hello" with its "index.mjs"; its id.
std::string StoreHello(TSession& root, const std::string& name, const std::string& folder) {
  for (const auto& [className, js] :
       {std::pair<std::string, std::string>{"SYS$DATA", "SystemRecord"}, {"SYS$APP", "App"}}) {
    auto* dataClass = dynamic_cast<TDataClass*>(root.GetDataClasses()->GetByName(className).get());
    if (!dataClass) throw std::runtime_error("root sees no " + className);
    if (dataClass->GetJSName() == js) continue;
    dataClass->Edit();
    dataClass->SetJSName(js);
    dataClass->Save();
  }
  const std::string id = NewGuid();
  const std::string local = folder + "/" + id + ".mjs";
  std::ofstream(local, std::ios::binary) << kHelloSource;
  TRef<TFileTransfer> transfer = MakeRef<TFileTransfer>();
  const std::string source = kHelloSource;
  transfer->AddFile(NewGuid(), "index.mjs", GetHashString(source), "", NowUTC(), 0, "",
                    static_cast<uint32_t>(source.size()), 1, "insert", local, TDocumentFileFlags(), "", "");
  TRef<TParameters> attributes = MakeRef<TParameters>();
  attributes->Add("NAME", Variant(name));
  attributes->Add("LABEL", Variant(name));
  root.DocumentAdd(nullptr, root.GetApplicationDataClass(), id, TRef<IParameters>(attributes.get()),
                   TRef<IFileTransfer>(transfer.get()), true, nullptr);
  return id;
}

TEST_F(KSClientNodeTest, TheRunnersRoadThroughTheFacadeRunsAStoredApplicationAndLeavesNoSession) {
  TKestrovaJS::_safeMode = false;
  TSession& root = LogIn();
  const std::string name = Unique("Test") + ".Hello";
  const std::string id = StoreHello(root, name, fRoot.Path());

  auto client = NewClient();
  ASSERT_TRUE(client->Login(Address(), "root", Node().RootPassword(), "kes.trova.cmd", false));
  const int64_t sessionID = fConnection->ID();
  EXPECT_TRUE(client->IsLoggedUser());
  EXPECT_TRUE(client->IsLoggedAdministrator());
  client->SetIsCommandMode(true);
  EXPECT_TRUE(client->IsCommandMode());
  client->JSEngineCreate();
  client->JSContextCreate(false);
  EXPECT_EQ(client->JSEval<std::string>("t.js", "typeof App"), "function");
  EXPECT_EQ(client->JSEval<std::string>("mode.js", "String(Environment.isCommandMode)"), "true");
  // Made again while a context exists, the engine goes with its context first.
  client->JSEngineCreate();
  EXPECT_FALSE(client->Session().JSContextCreated());
  client->JSContextCreate(false);

  TSmartPointer<TApplication> record = client->Get<TApplication>("SYS$APP", id, false, nullptr);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->GetName(), name);
  EXPECT_FALSE(client->Get<TApplication>("SYS$APP", NewGuid(), false, nullptr)) << "an id without a row";
  TRef<TApplicationArguments> args = client->NewApplicationArguments("{\"who\":\"world\"}");
  TRef<TApplication> instance = record->NewAppInstance(args);
  ASSERT_TRUE(instance);
  instance->MakeStrong();
  const std::string result = RunToResult(
      *instance,
      [&] {
        client->JSContextProcessMessages(false);
        CheckSynchronize();
      },
      2000);
  EXPECT_EQ(result, "hello world");
  bool closed = false;
  instance->Close([&] { closed = true; }, {});
  EXPECT_TRUE(closed);
  instance->MakeWeak();
  instance = nullptr;

  const std::vector<int64_t> before = LoggedSessions(root);
  EXPECT_EQ(std::count(before.begin(), before.end(), sessionID), 1);
  if (client->IsLoggedUser()) client->Logout();
  EXPECT_FALSE(client->IsLoggedUser());
  record = {};
  client.reset();
  // The node lets the session go as it handles the logout and the connection's close, which a
  // loaded machine may take a moment for.
  std::vector<int64_t> after = LoggedSessions(root);
  for (int i = 0; i < 200 && std::count(after.begin(), after.end(), sessionID) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = LoggedSessions(root);
  }
  EXPECT_EQ(std::count(after.begin(), after.end(), sessionID), 0) << "the node holds no session of the runner";
}
#endif

TEST_F(KSClientNodeTest, ServerMessagesReachTheNotifierOnTheMainThreadInOrderAndOnlyWhenItsQueueRuns) {
  TSession& root = LogIn();
  const std::string user = Unique("listener");
  AddUser(root, user, "Listener-pw-1");
  auto client = NewClient();
  ASSERT_TRUE(client->Login(Address(), user, "Listener-pw-1", "kes.trova.cmd", false));
  EXPECT_FALSE(client->IsLoggedAdministrator());
  TRef<THeard> heard = MakeRef<THeard>();
  client->Notifier()->Subscribe(TRef<IInterface>(static_cast<TInterfacedObject*>(heard.get())), true);
  const int64_t id = fConnection->ID();
  Pump();

  root.PostServerMessage(id, "", "", Message(100002, "first", "1"), false);
  root.PostServerMessage(id, "", "", Message(7, "another type", "x"), false);
  root.PostServerMessage(id, "", "", Message(100002, "second", "2"), false);
  root.PostServerMessage(id, "", "", Message(100002, "third", "3"), false);
  // The messages wait on the socket until a request reads them; nothing reaches the notifier
  // before the main thread runs its queue.
  fConnection->ServerInfo();
  EXPECT_TRUE(heard->Calls.empty());
  ReadWhileMainThreadPumps(*heard, 3);
  Pump();
  ASSERT_EQ(heard->Calls.size(), 3u) << "the message of another type gives nothing";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"message first", "1"}, {"message second", "2"}, {"message third", "3"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(heard->Calls[i].What, expected[i].first);
    EXPECT_EQ(heard->Calls[i].Param, expected[i].second);
    EXPECT_EQ(heard->Calls[i].Sender, static_cast<TObject*>(client.get()));
    EXPECT_EQ(heard->Calls[i].Thread, std::this_thread::get_id());
  }

  root.EndSession(id);
  ReadWhileMainThreadPumps(*heard, 4);
  Pump();
  ASSERT_EQ(heard->Calls.size(), 4u);
  // The node's end-of-session message carries an empty text, handed on as it is.
  EXPECT_EQ(heard->Calls[3].What, "terminated ");
  EXPECT_EQ(heard->Calls[3].Sender, static_cast<TObject*>(client.get()));
  EXPECT_EQ(heard->Calls[3].Thread, std::this_thread::get_id());
  Pump();
  EXPECT_EQ(heard->Calls.size(), 4u);
  client->Notifier()->Unsubscribe(TRef<IInterface>(static_cast<TInterfacedObject*>(heard.get())));
}

TEST_F(KSClientNodeTest, AFacadeDestroyedWithDeliveriesStillQueuedIsNeverTouchedByThem) {
  TSession& root = LogIn();
  const std::string user = Unique("leaver");
  AddUser(root, user, "Leaver-pw-1");
  auto client = NewClient();
  ASSERT_TRUE(client->Login(Address(), user, "Leaver-pw-1", "kes.trova.cmd", false));
  TRef<THeard> sentinel = MakeRef<THeard>();
  client->Notifier()->Subscribe(TRef<IInterface>(static_cast<TInterfacedObject*>(sentinel.get())), true);
  // The facade's event, called from several threads at once, as connections call it.
  auto callFromThreads = [&](const std::string& text) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) client->OnServerMessage(Message(100002, text, std::to_string(t)));
      });
    for (std::thread& thread : threads) thread.join();
  };
  callFromThreads("before");
  EXPECT_TRUE(sentinel->Calls.empty()) << "queued, not delivered";
  Pump();
  ASSERT_EQ(sentinel->Calls.size(), 100u);
  for (const THeard::TCall& call : sentinel->Calls) EXPECT_EQ(call.Thread, std::this_thread::get_id());

  callFromThreads("after");
  client.reset();
  fConnection = nullptr;
  Pump();
  EXPECT_EQ(sentinel->Calls.size(), 100u) << "no delivery reached the destroyed facade";
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_facade"); }
