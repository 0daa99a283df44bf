// v8.wrappers.Kestrova.cpp - the members of the script object Kestrova: the class modules of the
// module loader (downloadDataClass, loadModule; downloadModule is with the applications), the
// messages to the user, and the chat-completion call openAI with the deployment's endpoint.
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Client.DataClass.h"
#include "Client.Icons.h"
#include "Client.ModuleFiles.h"
#include "Client.Session.Context.h"
#include "Common.Exception.h"
#include "Common.Interfaces.Settings.h"
#include "Common.JS.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.Stream.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.h"
#include "v8.wrappers.classes.h"

namespace kestrova {

bool TKestrovaJS::_safeMode = false;

namespace {

//! The class folder a module of the class goes to (ending with "/"): the class record's own
//! folder, else its label as one folder name below the class root.
std::string ModuleFolder(TSession& session, const TRef<IDataClass>& dataClass) {
  if (auto* record = dynamic_cast<TDataClass*>(dataClass.get())) return record->CacheDir();
  const std::string name = CacheFolderName(dataClass->GetLabel(), {dataClass->GetID(), dataClass->GetJSName()});
  return WithDelimiter(ConfinePath(session.ClassRootDir(), name));
}

//! A class of the session's list by its script name, exactly.
TRef<IDataClass> ClassByScriptName(TSession& session, const std::string& name) {
  const TRef<IDataClasses> classes = session.GetDataClasses();
  for (int32_t i = 0; classes && i < classes->Count(); ++i) {
    TRef<IDataClass> dataClass = classes->Get(i);
    if (dataClass && dataClass->GetJSName() == name) return dataClass;
  }
  return {};
}

//! Whether the file is the process user's own regular file of mode 0600 holding exactly the bytes.
bool FileHolds(const std::string& path, std::string_view bytes) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0600 || static_cast<uint64_t>(st.st_size) != bytes.size())
    return false;
  std::ifstream in(path, std::ios::binary);
  std::string held(bytes.size(), '\0');
  in.read(held.data(), static_cast<std::streamsize>(held.size()));
  return in.gcount() == static_cast<std::streamsize>(held.size()) && held == bytes;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Module files

bool TKestrovaJS::_download_data_class(Tv8Context* context, const std::string& className, const std::string&,
                                       const TRef<Tv8JsObject>& descriptor) {
  TSession& session = ScriptSession(context);
  const TRef<IDataClass> dataClass = ClassByScriptName(session, className);
  if (!dataClass) {
    throw Exception(Format("Cannot import %s. Data class %s does not exist in the system",
                           {Variant(className), Variant(className)}));
  }
  std::string extra;
  if (dataClass->GetName() == "SYS$ICON") {
    if (const TRef<TIcons> icons = session.GetIcons())
      for (int32_t i = 0; i < icons->Count(); ++i) {
        const std::string name = icons->GetIcon(i)->Name();
        extra += "  static " + AdjustForJavaScript(name) + " = " + JSQuotedString(name) + ";\n";
      }
  }
  const std::string source = JSGenerate_Class(
      // In safe mode the class's own script is left out: a module that failed loads without it.
      dataClass, true, false, false, false, TKestrovaJS::_safeMode, extra,
      [&session](int32_t kind, const std::string& message, const Variant& data, int32_t depth) {
        session.Error(kind, message, data, depth);
      });
  const std::string folder = ModuleFolder(session, dataClass);
  if (folder.empty()) throw Exception("Cannot import " + className + ": the session has no class root");
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const std::string path = folder + "class.mjs";
  // Every context makes the module again from the class: a copy that holds it already (a run
  // before this one left it) stays, without a synced write of the same bytes.
  const std::string bytes = ModuleFileBytes(path, source, session.IsDeveloperMode());
  if (!FileHolds(path, bytes)) ReplaceFileContent(path, bytes, 0600);
  descriptor->Set<std::string>("__path", path);
  descriptor->Set<std::string>("__dir", folder);
  descriptor->Set<std::string>("__class", dataClass->GetJSName());
  descriptor->Set<std::string>("__id", dataClass->GetID());
  descriptor->Set<std::string>("__name", dataClass->GetName());
  descriptor->Set<std::string>("__label", dataClass->GetLabel());
  descriptor->Set<std::string>("__desc", dataClass->GetDescription());
  return true;
}

bool TKestrovaJS::_load_module(Tv8Context* context, const std::string& path, const TRef<Tv8JsObject>& target) {
  TSession& session = ScriptSession(context);
  std::error_code ec;
  if (!IsModuleScriptPath(path) || !std::filesystem::is_regular_file(path, ec)) return false;
  if (session.IsDeveloperMode()) {
    // In developer mode a plain file is the runtime's to load; an encrypted one is decrypted all
    // the same (handing the marker text to the runtime fails obscurely).
    std::ifstream in(path, std::ios::binary);
    std::string head(std::char_traits<char>::length(kEncryptedModuleMarker) + 3, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    if (head.starts_with("\xEF\xBB\xBF")) head.erase(0, 3);
    if (!head.starts_with(kEncryptedModuleMarker)) return false;
  }
  std::string text;
  try {
    text = ReadModuleFile(path);
  } catch (const EClientError&) {
    // An application's working copy that does not decrypt is removed: the next import fetches it
    // again instead of meeting the same damage.
    if (PathIsWithin(session.AppsRootDir(), path)) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
    throw;
  }
  if (text.empty()) return false;
  target->Set<std::string>("__format", "module");
  target->Set<std::string>("__source", text);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Messages

void TKestrovaJS::_log(Tv8Context* context, int32_t kind, const Variant& text, const Variant& clickHandler) {
  TSession& session = ScriptSession(context);
  // An object or an array has no text natively (it read as empty): its text form is the script's.
  const uint16_t type = text.Type();
  const bool object = text.IsArray() || type == varUnknown || type == varDispatch ||
                      (type >= varScriptFirst && type <= varScriptLast);
  const std::string message =
      object ? context->Eval<TRef<Tv8Function>>("", "String")->Call<std::string, Variant>(nullptr, text) : V2Str(text);
  session.Error(kind, message, clickHandler, 5);
}

// ---------------------------------------------------------------------------------------------
// The chat-completion call

namespace {

constexpr const char* kTokenMissing =
    "Cannot call openAI() without OpenAI authorization token.\r\nUse System Management->Environment Variables app to "
    "specify `openai-auth` value.";
constexpr const char* kSection = "ChatCompletion";

[[noreturn]] void RefuseEndpoint(const std::string& endpoint, const std::string& why) {
  throw Exception("The chat-completion endpoint " + endpoint + " cannot be used: " + why);
}

//! A literal loopback address: 127.0.0.0/8 in dotted decimal, or ::1.
bool IsLoopbackAddress(const std::string& host) {
  if (host == "::1") return true;
  int parts = 0, first = -1;
  size_t at = 0;
  while (at <= host.size()) {
    const size_t end = std::min(host.find('.', at), host.size());
    const std::string part = host.substr(at, end - at);
    if (part.empty() || part.size() > 3) return false;
    for (char c : part)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    const int value = std::stoi(part);
    if (value > 255) return false;
    if (parts++ == 0) first = value;
    at = end + 1;
  }
  return parts == 4 && first == 127;
}

//! The whole text of a file of certificates; raises naming the setting when it cannot be read.
std::string ReadCertificates(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Exception(std::string("The chat-completion ") + what + " " + path + " cannot be read");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

//! The system's trusted certificates as OpenSSL finds them by default (SSL_CERT_FILE, else its
//! default file); empty when there is no such file.
std::string SystemCertificates() {
  const char* fromEnvironment = std::getenv(X509_get_default_cert_file_env());
  const std::string path = fromEnvironment && *fromEnvironment ? fromEnvironment : X509_get_default_cert_file();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  return ReadCertificates(path, "trust store");
}

// The request, a fixed text: everything it sends comes in as arguments, so that neither the
// token nor the prompt is ever part of a script text. It settles exactly once: with the parsed
// reply of a 2xx answer, else with an Error naming what went wrong (never the token, nor the
// reply, which may echo it); redirects are answers like any other, not followed.
constexpr const char* kRequest = R"JS((settings, model, messages) => new Promise((resolve, reject) => {
  const transport = require(settings.secure ? "https" : "http");
  const body = JSON.stringify({ model: model, messages: messages, temperature: 0, top_p: 1, frequency_penalty: 0,
                                presence_penalty: 0 });
  let request = undefined;
  let settled = false;
  const timer = setTimeout(() => fail("no answer came within " + settings.timeout / 1000 + " s"), settings.timeout);
  function fail(why) {
    if (settled) return;
    settled = true;
    clearTimeout(timer);
    if (request) request.destroy();
    reject(new Error("The chat-completion request failed: " + why));
  }
  const options = {
    host: settings.host, port: settings.port, path: settings.path, method: "POST",
    headers: { "Charset": "utf-8", "Content-Type": "application/json", "Accept": ["*/*"],
               "Authorization": "Bearer " + settings.token, "Content-Length": Buffer.byteLength(body) },
  };
  if (settings.ca) options.ca = settings.ca;
  try {
    request = transport.request(options, (response) => {
      const chunks = [];
      response.setEncoding("utf8");
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("error", (e) => fail("the answer broke off (" + e.message + ")"));
      response.on("aborted", () => fail("the answer broke off"));
      response.on("close", () => fail("the answer broke off"));
      response.on("end", () => {
        if (settled) return;
        if (response.statusCode < 200 || response.statusCode > 299)
          return fail("the endpoint answered with the HTTP status " + response.statusCode);
        let reply;
        try {
          reply = JSON.parse(chunks.join(""));
        } catch (e) {
          return fail("the answer is not JSON");
        }
        settled = true;
        clearTimeout(timer);
        resolve(reply);
      });
    });
    request.on("error", (e) => fail(e.message));
    request.end(body);
  } catch (e) {
    fail(e.message);
  }
}))JS";

}  // namespace

TChatCompletionEndpoint TChatCompletionEndpoint::FromSettings() {
  const std::string address = DeploymentSecret(kSection, "Endpoint", "");
  if (address.empty()) throw Exception("The chat-completion endpoint is not configured");
  TChatCompletionEndpoint endpoint;
  std::string rest;
  if (address.starts_with("https://")) {
    rest = address.substr(8);
  } else if (address.starts_with("http://")) {
    endpoint.Secure = false;
    endpoint.Port = 80;
    rest = address.substr(7);
  } else {
    RefuseEndpoint(address, "it is no http:// or https:// address");
  }
  if (rest.find_first_of("?#") != std::string::npos) RefuseEndpoint(address, "a base address has no query");
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
  if (authority.find('@') != std::string::npos) RefuseEndpoint(address, "credentials do not belong in the address");
  std::string port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string::npos) RefuseEndpoint(address, "its host is malformed");
    endpoint.Host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') RefuseEndpoint(address, "its host is malformed");
      port = authority.substr(close + 2);
    }
  } else {
    const size_t colon = authority.find(':');
    endpoint.Host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (endpoint.Host.empty()) RefuseEndpoint(address, "it names no host");
  if (!port.empty() || authority.ends_with(":")) {
    const int32_t number = port.size() <= 5 && !port.empty() && port.find_first_not_of("0123456789") == std::string::npos
                               ? std::stoi(port)
                               : 0;
    if (number < 1 || number > 65535) RefuseEndpoint(address, "its port is no number from 1 to 65535");
    endpoint.Port = number;
  }
  // The token travels in the clear over http: only to this machine.
  if (!endpoint.Secure && !IsLoopbackAddress(endpoint.Host))
    RefuseEndpoint(address, "http:// is accepted for a loopback address (127.x.x.x, [::1]) only; use https://");
  while (path.ends_with("/")) path.pop_back();
  endpoint.Path = path + "/v1/chat/completions";

  const std::string seconds = DeploymentSecret(kSection, "Timeout", "");
  if (!seconds.empty()) {
    const bool digits = seconds.size() <= 6 && seconds.find_first_not_of("0123456789") == std::string::npos;
    const int32_t value = digits ? std::stoi(seconds) : 0;
    if (value < 1) throw Exception("The chat-completion time-out " + seconds + " is no whole number of seconds above 0");
    endpoint.TimeoutMs = value * 1000;
  }
  if (endpoint.Secure) {
    // The system's certificates, not the runtime's own list, and the deployment's beside them.
    endpoint.TrustedCAs = SystemCertificates();
    const std::string caFile = DeploymentSecret(kSection, "CAFile", "");
    if (!caFile.empty()) endpoint.TrustedCAs += "\n" + ReadCertificates(caFile, "CA file");
  }
  return endpoint;
}

TRef<Tv8Promise> TKestrovaJS::_open_ai(Tv8Context* context, const std::string& model, const Variant& messages) {
  TSession& session = ScriptSession(context);
  // Both refusals come before anything is sent: the token goes nowhere but to a configured endpoint.
  const TChatCompletionEndpoint endpoint = TChatCompletionEndpoint::FromSettings();
  const TRef<ISettingsStorage> settings = session.GetServerSettings();
  const std::string token = settings ? V2Str(settings->GetValue("openai-auth")) : std::string();
  if (token.empty()) throw Exception(kTokenMissing);

  const TRef<Tv8JsObject> request = context->NewObject();
  // Held strongly until it is handed over: compiling the request's text can collect an object
  // only a weak handle holds ("the object of the handle was garbage collected").
  request->MakeStrong();
  struct TWeakAgain {
    Tv8JsObject* Object;
    ~TWeakAgain() { Object->MakeWeak(); }
  } weakAgain{request.get()};
  request->Set<bool>("secure", endpoint.Secure);
  request->Set<std::string>("host", endpoint.Host);
  request->Set<int32_t>("port", endpoint.Port);
  request->Set<std::string>("path", endpoint.Path);
  request->Set<int32_t>("timeout", endpoint.TimeoutMs);
  if (!endpoint.TrustedCAs.empty()) request->Set<std::string>("ca", endpoint.TrustedCAs);
  request->Set<std::string>("token", token);
  try {
    const TRef<Tv8Function> send = context->Eval<TRef<Tv8Function>>(session.AppsRootDir() + "__openAI.js", kRequest);
    return send->Call<TRef<Tv8Promise>, TRef<Tv8JsObject>, std::string, Variant>(nullptr, request, model, messages);
  } catch (const std::exception& e) {
    // The call's failure belongs to its promise, as every later failure of the request does.
    const TRef<Tv8PromiseResolver> failed = context->NewPromiseResolver();
    failed->Reject(e.what());
    return failed->GetPromise();
  }
}

void TKestrovaJS::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }

}  // namespace kestrova
