// Host.Requests.Web.cpp - the web rows, which only HTTP requests reach by their path: the files
// below the configured folders "WebRoot" (12001, "/*") and "WebStatic" (12003, "/web/*"), and the
// stored web files of an application (10052, "/app/<name>/<file>") through WebRetrieve. A name of
// a request is confined below its folder; a file that is not there gets the page "Web404" with
// status 404, or a JSON 404 when none is set. The HTTP interface logs every request in before it
// reaches a row, so that without "anonymous-login" a request without credentials is refused there
// and nothing is served.
#include <string>

#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Files.h"
#include "Host.Requests.Support.h"
#include "Socket.Request.HTTP.h"
#include "Socket.Request.h"

namespace kestrova {

namespace {

using namespace requests;

constexpr const char* kClassName = "TKSServerConnection";
// What a path naming a folder serves.
constexpr const char* kIndexFile = "index.html";

// The HTTP answer of a request on a path row; natively such a row has no path to serve.
THTTPResponse& HTTPAnswer(IRequest& request, IResponse& response, std::string& remainder) {
  auto* http = dynamic_cast<THTTPRequest*>(&request);
  auto* answer = dynamic_cast<THTTPResponse*>(&response);
  if (!http || !answer)
    throw EServerError(kClassName, "ProcessRequest", 0, esError, "The request %d (%s) is served over HTTP only.",
                       {Variant(request.GetRequestID()), Variant(RequestPath(request.GetRequestID()))});
  remainder = http->GetRequestQuery();
  return *answer;
}

std::string Extension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  return dot == std::string::npos || (slash != std::string::npos && dot < slash) ? std::string() : path.substr(dot + 1);
}

// The file as the answer's body, its type by its extension.
void ServeFile(THTTPResponse& response, const std::string& path) {
  response.GetData()->Add(nullptr, true, false, path, Extension(path), {}, true);
}

// The file below root that name names, or empty when it leaves root or is no file.
std::string FileBelow(const std::string& root, const std::string& name) {
  if (root.empty()) return {};
  std::string path;
  if (!TryConfinePath(root, name.empty() || name.back() == '/' ? name + kIndexFile : name, path)) return {};
  return RegularFileExists(path) ? path : std::string();
}

// Status 404: the page "Web404" (a path of its own, or a name below "WebRoot"), else JSON.
void NotFound(IServerSession& session, THTTPResponse& response, const std::string& what) {
  TRef<IksServerConfiguration> config = ServerOf(session).GetConfiguration();
  response.SetResponseNo(404);
  if (config && !config->Web404().empty()) {
    const std::string page = config->Web404();
    const std::string path = page.front() == '/' ? (RegularFileExists(page) ? page : std::string())
                                                 : FileBelow(config->WebRoot(), page);
    if (!path.empty()) {
      ServeFile(response, path);
      return;
    }
  }
  // The answer of a failed request, as a client reads every other.
  TParameters* results = response.GetResults();
  results->Clear();
  results->Add("success", Variant(false));
  results->Add("error", Variant(what + " was not found"));
  response.SetContentType("application/json; charset=utf-8");
  response.SetContentLength(-1);
  response.SetContentText(TransferToPrettyJSON(0, results, nullptr));
}

template <bool Static>
void WebFile(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  std::string name;
  THTTPResponse& answer = HTTPAnswer(request, response, name);
  TRef<IksServerConfiguration> config = ServerOf(*session).GetConfiguration();
  const std::string root = config ? (Static ? config->WebStatic() : config->WebRoot()) : std::string();
  const std::string path = FileBelow(root, name);
  if (path.empty()) {
    NotFound(*session, answer, "/" + std::string(Static ? "web/" : "") + name);
    return;
  }
  ServeFile(answer, path);
}

// 10052: "<application>/<file>" (a folder's "index.html"), the application's access checked.
void AppFile(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  std::string remainder;
  THTTPResponse& answer = HTTPAnswer(request, response, remainder);
  const size_t slash = remainder.find('/');
  const std::string app = remainder.substr(0, slash);
  std::string file = slash == std::string::npos ? std::string() : remainder.substr(slash + 1);
  if (file.empty() || file.back() == '/') file += kIndexFile;
  std::string appID, path;
  const TWebRetrieveResult found =
      app.empty() ? wrrNone
                  : session->WebRetrieve(RequestTransaction(*session, request), app, file, true, appID, path);
  if (found != wrrAppAndFileExist || !RegularFileExists(path)) {
    NotFound(*session, answer, "/app/" + remainder);
    return;
  }
  ServeFile(answer, path);
}

}  // namespace

namespace requests {

void AddWebHandlers(TRequestHandlers& handlers) {
  handlers.Add({
      {TRequests::Any, WebFile<false>},
      {TRequests::WebAny, WebFile<true>},
      {TRequests::AppAny, AppFile},
  });
}

}  // namespace requests

}  // namespace kestrova
