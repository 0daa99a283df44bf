// v8.wrappers.Kestrova.test.cpp - the script object Kestrova in a real context over the real
// runtime, the session logged in over the recording fake: its messages to the user and its flags,
// and the refusals of openAI before any connection (no endpoint, no token); the deployment's
// chat-completion endpoint as its settings give it. The requests themselves run against a node
// and a stand-in server (tests/node/Client.ScriptAPI.Node.test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Common.Utils.Crypto.h"
#include "ScriptAPITestSupport.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

constexpr const char* kTokenMessage =
    "Cannot call openAI() without OpenAI authorization token.\r\nUse System Management->Environment Variables app to "
    "specify `openai-auth` value.";

class ScriptAPIKestrovaTest : public ScriptAPITest {
protected:
  //! The deployment's secrets file: the file key and the lines of the chat-completion section.
  void Deployment(const std::string& chatSection) {
    std::ofstream(SecretsFileName()) << "[File]\nKey=" << std::string(32, 'k') << "\nIV=" << std::string(16, 'v')
                                     << "\n[ChatCompletion]\n" << chatSection;
    ReloadDeploymentSecrets();
  }
  std::string Thrown(const std::string& call) {
    return Eval("try { " + call + "; 'returned' } catch (e) { e.message }");
  }
};

// The three messages go to the session's reports with their kind, the text form of any value and
// the click handler unchanged; warnings and errors name the script's place.
TEST_F(ScriptAPIKestrovaTest, TheMessagesReachTheReportsWithTheirKindTextHandlerAndPlace) {
  Start();
  fReports.clear();
  JSEval<std::string>(*fSession, "messages.js",
                      "globalThis.handler = () => 1;\n"
                      "Kestrova.logInfo('note');\n"
                      "Kestrova.logWarning(42, globalThis.handler);\n"
                      "Kestrova.logError({ toString() { return 'an object' } });\n"
                      "''");
  ASSERT_EQ(fReports.size(), 3u);
  const struct {
    int32_t Kind;
    const char* Text;
    bool Framed;
  } expected[] = {{0, "note", false}, {1, "42", true}, {2, "an object", true}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].Text);
    EXPECT_EQ(fReports[i].Kind, expected[i].Kind);
    EXPECT_EQ(fReports[i].Text, expected[i].Text);
    EXPECT_EQ(fReports[i].Frames > 0, expected[i].Framed);
    if (expected[i].Framed) {
      EXPECT_EQ(fReports[i].Url, "messages.js");
    }
  }
  // The handler that went with the warning is the script's function.
  const TRef<Tv8Function> same = JSEval<TRef<Tv8Function>>(*fSession, "h.js", "(h) => String(h === globalThis.handler)");
  EXPECT_EQ((same->Call<std::string, Variant>(nullptr, fReports[1].Action)), "true");
  EXPECT_TRUE(fReports[0].Action.IsEmpty());
}

TEST_F(ScriptAPIKestrovaTest, TheFlagsAndTheRootDirectory) {
  Start();
  EXPECT_EQ(Eval("const before = Kestrova.safeMode; Kestrova.safeMode = true; [before, Kestrova.safeMode].join()"),
            "false,true");
  EXPECT_TRUE(TKestrovaJS::_safeMode);
  Eval("Kestrova.safeMode = false; ''");
  // Two raisings and one lowering leave the context's counter raised.
  EXPECT_EQ(Eval("Kestrova.jsHighPriority = true; Kestrova.jsHighPriority = true; Kestrova.jsHighPriority = false;"
                 "String(Kestrova.jsHighPriority)"),
            "true");
  EXPECT_TRUE(GetJSContext(*fSession)->HighPriority());
  Eval("Kestrova.jsHighPriority = false; ''");
  EXPECT_FALSE(GetJSContext(*fSession)->HighPriority());
  EXPECT_EQ(Eval("typeof Kestrova.rootDir"), "string");
  EXPECT_FALSE(Eval("Kestrova.rootDir").empty());
}

// openAI refuses before it reads a setting or opens a connection: without an endpoint, then
// without a token, whatever the model and prompt (no built-in token, no built-in prompt path).
TEST_F(ScriptAPIKestrovaTest, OpenAIRefusesWithoutAnEndpointAndWithoutATokenBeforeAnythingIsSent) {
  Start();
  const std::string builtInPrompt =
      "Kestrova.openAI('gpt-4o-mini', [{ role: 'system', content: 'Describe needed database tables for requested "
      "document type and all additional document types needed.' }, { role: 'user', content: 'invoices' }])";
  fReading->Calls.clear();
  EXPECT_EQ(Thrown(builtInPrompt), "The chat-completion endpoint is not configured");
  EXPECT_TRUE(fReading->Calls.empty()) << fReading->Calls.front().Operation;

  Deployment("Endpoint=https://chat.example\n");
  fReading->DataResult = Set({"NAME", "VAL"}, {{"openai-auth", ""}, {"other", "x"}});
  fReading->Calls.clear();
  for (const std::string& call : {builtInPrompt, std::string("Kestrova.openAI('gpt-4o', [])")}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(Thrown(call), kTokenMessage);
  }
  for (const auto& c : fReading->Calls) EXPECT_EQ(c.Operation, "SettingsRead");
  EXPECT_EQ(ScriptErrors(), std::vector<std::string>{});
}

// The endpoint of the deployment's settings: http:// only to a loopback address, no query, no
// credentials, a port from 1 to 65535, a time-out of whole seconds; the CA file is read now.
TEST_F(ScriptAPIKestrovaTest, TheChatCompletionEndpointOfTheDeploymentsSettings) {
  const std::string ca = fRoot.Path() + "/ca.pem";
  std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\nKESTROVATESTCA\n-----END CERTIFICATE-----\n";
  const struct {
    const char* Name;
    std::string Section;
    std::string Refusal;  // empty: accepted
    bool Secure = false;
    const char* Host = "";
    int32_t Port = 0;
    const char* Path = "";
    int32_t TimeoutMs = 0;
  } rows[] = {
      {"none", "", "The chat-completion endpoint is not configured"},
      {"https, defaults", "Endpoint=https://api.example.com\n", "", true, "api.example.com", 443,
       "/v1/chat/completions", 120000},
      {"https with port, path and time-out", "Endpoint=https://api.example.com:8443/relay/\nTimeout=2\n", "", true,
       "api.example.com", 8443, "/relay/v1/chat/completions", 2000},
      {"http to 127.0.0.1", "Endpoint=http://127.0.0.1:8123\n", "", false, "127.0.0.1", 8123,
       "/v1/chat/completions", 120000},
      {"http to [::1]", "Endpoint=http://[::1]:9000/x\n", "", false, "::1", 9000, "/x/v1/chat/completions",
       120000},
      {"http to another host", "Endpoint=http://api.example.com\n",
       "The chat-completion endpoint http://api.example.com cannot be used: http:// is accepted for a loopback "
       "address (127.x.x.x, [::1]) only; use https://"},
      {"http to a name of this machine", "Endpoint=http://localhost:8123\n",
       "The chat-completion endpoint http://localhost:8123 cannot be used: http:// is accepted for a loopback "
       "address (127.x.x.x, [::1]) only; use https://"},
      {"http to 127.0.0.1.example", "Endpoint=http://127.0.0.1.example\n",
       "The chat-completion endpoint http://127.0.0.1.example cannot be used: http:// is accepted for a loopback "
       "address (127.x.x.x, [::1]) only; use https://"},
      {"another scheme", "Endpoint=ftp://api.example.com\n",
       "The chat-completion endpoint ftp://api.example.com cannot be used: it is no http:// or https:// address"},
      {"credentials", "Endpoint=https://user:pw@api.example.com\n",
       "The chat-completion endpoint https://user:pw@api.example.com cannot be used: credentials do not belong in "
       "the address"},
      {"a query", "Endpoint=https://api.example.com/?key=1\n",
       "The chat-completion endpoint https://api.example.com/?key=1 cannot be used: a base address has no query"},
      {"port 0", "Endpoint=https://api.example.com:0\n",
       "The chat-completion endpoint https://api.example.com:0 cannot be used: its port is no number from 1 to "
       "65535"},
      {"no host", "Endpoint=https:///v1\n", "The chat-completion endpoint https:///v1 cannot be used: it names no host"},
      {"a time-out of no seconds", "Endpoint=https://api.example.com\nTimeout=0.5\n",
       "The chat-completion time-out 0.5 is no whole number of seconds above 0"},
      {"a CA file that is missing", "Endpoint=https://api.example.com\nCAFile=" + fRoot.Path() + "/none.pem\n",
       "The chat-completion CA file " + fRoot.Path() + "/none.pem cannot be read"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    std::ofstream(SecretsFileName()) << "[ChatCompletion]\n" << row.Section;
    ReloadDeploymentSecrets();
    if (!row.Refusal.empty()) {
      try {
        TChatCompletionEndpoint::FromSettings();
        ADD_FAILURE() << "accepted";
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), row.Refusal);
      }
      continue;
    }
    const TChatCompletionEndpoint endpoint = TChatCompletionEndpoint::FromSettings();
    EXPECT_EQ(endpoint.Secure, row.Secure);
    EXPECT_EQ(endpoint.Host, row.Host);
    EXPECT_EQ(endpoint.Port, row.Port);
    EXPECT_EQ(endpoint.Path, row.Path);
    EXPECT_EQ(endpoint.TimeoutMs, row.TimeoutMs);
    EXPECT_EQ(endpoint.TrustedCAs.find("KESTROVATESTCA"), std::string::npos);  // the system's certificates alone
  }
  // A CA file is trusted besides the system's certificates.
  std::ofstream(SecretsFileName()) << "[ChatCompletion]\nEndpoint=https://api.example.com\nCAFile=" << ca << "\n";
  ReloadDeploymentSecrets();
  const std::string trusted = TChatCompletionEndpoint::FromSettings().TrustedCAs;
  EXPECT_NE(trusted.find("KESTROVATESTCA"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::test
