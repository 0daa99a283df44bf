// Host.Messages.test.cpp - server messages on one node, as its clients meet them: a message posted
// on one connection is pushed to the others between their requests, an end-session message ends
// the session it names (its connection's next request runs for nobody), and a node whose
// "LoadBalancing" lists peers sends a login on to them in turn, unless the login asks not to be.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common.Exception.h"
#include "Common.Interfaces.Messages.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Variant.h"
#include "Common.ServerMessage.h"
#include "Common.Utils.Crypto.h"
#include "HostNode.h"
#include "Socket.ClientConnection.h"
#include "Socket.Request.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

class HostMessages : public ::testing::Test {
protected:
  static void SetUpTestSuite() { THostNode::RegisterClientTables(); }
};

struct TLoginAnswer {
  bool Success = false;
  int64_t SessionID = 0;
  std::string Redirect;
};

TLoginAnswer Login(TSocketClientConnection& client, const std::string& user, const std::string& password,
                   bool redirect = true) {
  TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
  params->Add("username", Variant(user));
  params->Add("password", Variant(CryptPassword(password)));
  params->Add("COMPUTER_NAME", Variant(std::string("computer-1")));
  params->Add("COMPUTER_UID", Variant(std::string("uid-1")));
  params->Add("APP_TYP", Variant(std::string("test")));
  if (!redirect) params->Add("loginRedirect", Variant(false));
  client.PostRequest(TRequests::Login, params.get(), results.get(), nullptr, false, 0, true);
  return {VarToBool(results->Value("loginSuccess", Variant(false))),
          VarToInt64(results->Value("sid", Variant(int64_t(0)))), VarToStr(results->Value("loginRedirect", Variant(std::string())))};
}

void Post(TSocketClientConnection& client, int64_t session, uint32_t type, const std::string& text,
          const std::string& user = "") {
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("session", Variant(session));
  params->Add("user", Variant(user));
  params->Add("host", Variant(std::string()));
  params->Add("message", Variant(MakeRef<TServerMessage>(type, text)->ToString()));
  params->Add("propagated", Variant(false));
  client.PostRequest(TRequests::Message, params.get(), nullptr, nullptr, false, 0, true);
}

// What a client was pushed, read between its requests.
class TInbox {
public:
  explicit TInbox(TSocketClientConnection& client) : fClient(client) {
    client.SetOnServerMessage([this](TSocketClientConnection*, const TRef<IServerMessage>& message) {
      std::lock_guard<std::mutex> lock(fLock);
      fTexts.push_back(std::to_string(message->Type()) + ":" + message->Message());
    });
  }
  // Reads what waits until count messages came (bounded) and gives them.
  std::vector<std::string> Await(size_t count, std::chrono::milliseconds bound = 10s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      fClient.ProcessServerMessages();
      if (Texts().size() >= count) break;
      std::this_thread::sleep_for(20ms);
    }
    return Texts();
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(fLock);
    return fTexts;
  }

private:
  TSocketClientConnection& fClient;
  std::mutex fLock;
  std::vector<std::string> fTexts;
};

bool MayRestart(TSocketClientConnection& client) {
  try {
    client.PostRequest(TRequests::Restart, nullptr, nullptr, nullptr, false, 0, true);
    return true;
  } catch (const EBaseError&) {
    return false;
  }
}

TEST_F(HostMessages, AMessageIsPushedToTheOtherSessionsAndAnEndSessionMessageEndsItsSession) {
  THostNode node;
  node.Start();
  auto poster = node.Connect();
  auto first = node.Connect();
  auto second = node.Connect();
  ASSERT_TRUE(Login(*poster, "root", node.RootPassword()).Success);
  const TLoginAnswer firstLogin = Login(*first, "root", node.RootPassword());
  ASSERT_TRUE(firstLogin.Success);
  ASSERT_TRUE(Login(*second, "root", node.RootPassword()).Success);
  TInbox posterInbox(*poster), firstInbox(*first), secondInbox(*second);

  Post(*poster, -1, 100002, "to everyone");
  EXPECT_EQ(firstInbox.Await(1), std::vector<std::string>{"100002:to everyone"});
  EXPECT_EQ(secondInbox.Await(1), std::vector<std::string>{"100002:to everyone"});
  // The poster never gets its own message; its next request finds nothing waiting.
  EXPECT_TRUE(MayRestart(*poster));
  EXPECT_TRUE(posterInbox.Texts().empty());

  // The end of the first connection's session: it is told, and its connection then runs for nobody.
  EXPECT_TRUE(MayRestart(*first));
  Post(*poster, firstLogin.SessionID, 100001, "ended");
  EXPECT_EQ(firstInbox.Await(2), (std::vector<std::string>{"100002:to everyone", "100001:ended"}));
  EXPECT_FALSE(MayRestart(*first));
  // The others keep their sessions and got nothing of it.
  EXPECT_TRUE(MayRestart(*second));
  EXPECT_EQ(secondInbox.Texts(), std::vector<std::string>{"100002:to everyone"});
  EXPECT_TRUE(posterInbox.Texts().empty());
  EXPECT_EQ(node.Stop(), 0);
}

TEST_F(HostMessages, ALoginIsSentOnToThePeersInTurnUnlessItAsksNotToBe) {
  THostNode node({.ExtraConfig = "LoadBalancing=peer-a:9001;peer-b:9002\n"});
  node.Start();
  auto client = node.Connect();
  const std::vector<std::string> expected = {"peer-a:9001", "peer-b:9002", "peer-a:9001"};
  for (const std::string& peer : expected) {
    const TLoginAnswer answer = Login(*client, "root", node.RootPassword());
    EXPECT_FALSE(answer.Success);
    EXPECT_EQ(answer.Redirect, peer);
  }
  // A peer's login, or one that asks so, is served here.
  const TLoginAnswer here = Login(*client, "root", node.RootPassword(), false);
  EXPECT_TRUE(here.Success);
  EXPECT_EQ(here.Redirect, "");
  EXPECT_TRUE(MayRestart(*client));
  EXPECT_EQ(node.Stop(), 0);
}

}  // namespace
}  // namespace kestrova
