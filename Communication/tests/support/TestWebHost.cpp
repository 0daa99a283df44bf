// TestWebHost.cpp - the test host's record.
#include "TestWebHost.h"

#include <pthread.h>

#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Files.h"
#include "Socket.Request.HTTP.h"

namespace kestrova::test {

namespace {

// Guards gRoot, which a test may set while connections are being served on other threads.
std::mutex gRootLock;
std::string gRoot;

}  // namespace

// The counters are one object for the whole process, built on first use, and they are not reset
// here, so a test should compare against the values it read beforehand.
TTestWebCounters& WebCounters() {
  static TTestWebCounters counters;
  return counters;
}

void SetWebFileRoot(const std::string& folder) {
  std::lock_guard guard(gRootLock);
  gRoot = folder;
}

std::string TTestWebRecord::AuthenticatedUserName() {
  std::lock_guard guard(fLock);
  return fUser;
}

// Gives the result of CryptPassword stored at login, not the text the client sent.
std::string TTestWebRecord::AuthenticatedPassword() {
  std::lock_guard guard(fLock);
  return fPassword;
}

// The mere presence of a "quick" parameter is enough; its value is not looked at.
bool TTestWebRecord::IsQuickRequest(IRequest* request) {
  return request->GetRequestID() == TRequests::Login || request->GetParams()->Exists("quick");
}

// A login is answered with loginSuccess alone. Any other request is echoed back as results, and
// only an HTTP request can go on to receive a file or a generated script.
void TTestWebRecord::ProcessRequest(IRequest* request, IResponse* response) {
  TSocketServerConnection::ProcessRequest(request, response);
  TParameters* params = request->GetParams();
  TParameters* results = response->GetResults();
  if (request->GetRequestID() == TRequests::Login) {
    // The empty defaults make a login without a username fail like a wrong one instead of
    // depending on a missing value.
    const std::string user = V2Str(params->Value("username", Variant(std::string())));
    const std::string password = V2Str(params->Value("password", Variant(std::string())));
    // "anonymous" is accepted with any password, even none, while "alice" needs the exact one.
    const bool ok = user == "anonymous" || (user == "alice" && password == "wonderland");
    if (ok) {
      // Name and password change under the lock that their getters take, since other threads may
      // ask for them. A refused login leaves these fields untouched.
      std::lock_guard guard(fLock);
      fUser = user;
      fPassword = CryptPassword(password);
      fAuthenticated = true;
      ++WebCounters().Logins;
    } else {
      ++WebCounters().FailedLogins;
    }
    results->Add("loginSuccess", Variant(ok));
    return;
  }
  ++WebCounters().Requests;
  // Null when the request did not come as HTTP; the query and languages are then left out and the
  // method returns before the file part.
  auto* http = dynamic_cast<THTTPRequest*>(request);
  results->Add("request", Variant(request->GetRequestID()));
  results->Add("user", Variant(AuthenticatedUserName()));
  results->Add("address", Variant(GetIPAddress()));
  results->Add("record", Variant(std::to_string(GetServerConnectionID())));
  // Zero-filled so that the name reads as an empty string if the call fails; Linux needs room for
  // at least 16 bytes.
  char thread[32] = {};
  ::pthread_getname_np(::pthread_self(), thread, sizeof thread);
  results->Add("thread", Variant(std::string(thread)));
  if (http) {
    results->Add("query", Variant(http->GetRequestQuery()));
    results->Add("languages", Variant(http->GetAcceptLanguages()));
  }
  for (int32_t i = 0; i < params->Count(); ++i) {
    TParameter* p = params->Parameter(i);
    results->Add(p->IParameter_GetName(), p->IParameter_GetValue());
  }
  if (!http) return;
  if (request->GetRequestID() == TRequests::WebAny) {
    std::string root;
    {
      // The folder is copied so that the lock is not held during the path check.
      std::lock_guard guard(gRootLock);
      root = gRoot;
    }
    std::string path;
    // With no root set, or a path that TryConfinePath rejects, the response carries the echoed
    // results but no data item.
    if (root.empty() || !TryConfinePath(root, http->GetRequestQuery(), path)) return;
    const size_t dot = path.find_last_of('.');
    response->GetData()->Add(nullptr, false, false, path, dot == std::string::npos ? "" : path.substr(dot + 1), "",
                             true);
  } else if (request->GetRequestID() == TRequests::ModuleAny) {
    // When GetRequestQuery returns menu, the body is the single line export const name = 'menu';
    // so a test can tell which module was asked for.
    auto* stream = new TMemoryStream("export const name = '" + http->GetRequestQuery() + "';\n");
    response->GetData()->Add(stream, false, true, "", "js", "text/javascript", true);
  }
}

}  // namespace kestrova::test
