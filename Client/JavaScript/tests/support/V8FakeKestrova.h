// V8FakeKestrova.h - a stand-in for the script object Kestrova of the script API, as the module
// bootstrap of a context uses it: the apps root directory, the downloads of data classes and
// modules into it, the load of application files, and the high-priority switch. Each download
// and load is what the test says it is, and every call is recorded.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "v8.Binding.h"

namespace kestrova::test {

//! The native class behind the fake; scripts never construct it.
class TFakeKestrova : public Tv8Object {};

//! What a download call was given.
struct TFakeDownload {
  std::string Kind, Prefix, Request, ParentPath;
};

//! The fake's state: what its members answer, and what they were asked.
struct TFakeKestrovaState {
  std::string RootDir;  //!< Kestrova.rootDir
  //! Data-class downloads: the request's module text (the request must be listed to succeed).
  std::map<std::string, std::string> Classes;
  //! Module downloads: the request's files, relative to its folder under the root; the main file
  //! is "index.mjs" or "index.js" when there is one.
  std::map<std::string, std::map<std::string, std::string>> Modules;
  int FailuresToCome = 0;                 //!< downloads that fail before the next succeeds
  std::vector<TFakeDownload> Downloads;   //!< every download call, in order
  //! Files loadModule serves (path to source, format); other files are declined.
  std::map<std::string, std::pair<std::string, std::string>> Served;
  std::vector<std::string> Offered;       //!< every path offered to loadModule
  std::string CallerScript;               //!< the script that called the last download
};

//! Writes a file, making its folders.
inline void WriteTextFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

//! Registers the class Kestrova on the engine; state must outlive the engine's contexts.
inline void RegisterFakeKestrova(Tv8Engine* engine, TFakeKestrovaState* state) {
  // A download fills the record as the real one does: the folder and the main file.
  auto download = [state](const std::string& folder, const std::map<std::string, std::string>& files,
                          const TRef<Tv8JsObject>& record) {
    if (state->FailuresToCome > 0) {
      --state->FailuresToCome;
      return false;
    }
    const std::filesystem::path dir = std::filesystem::path(state->RootDir) / folder;
    for (const auto& [name, text] : files) WriteTextFile(dir / name, text);
    record->Set<std::string>("__dir", dir.string() + "/");
    std::string main = files.begin()->first;
    for (const char* index : {"index.js", "index.mjs"})
      if (files.count(index)) main = index;
    record->Set<std::string>("__path", (dir / main).string());
    return true;
  };
  engine->AddClass<TFakeKestrova>("Kestrova")
      ->New<>([](Tv8Context*, const std::string&, void*) -> TFakeKestrova* {
        throw Exception("Kestrova cannot be constructed");
      })
      ->StaticProperty<std::string>("rootDir", [state](Tv8Context*) { return state->RootDir; })
      ->StaticProperty<bool>(
          "jsHighPriority", [](Tv8Context* c) { return c->HighPriority(); },
          [](Tv8Context* c, const bool& v) { c->HighPriority(v); })
      ->StaticFunction<bool, std::string, std::string, TRef<Tv8JsObject>>(
          "downloadDataClass",
          [state, download](Tv8Context* c, const std::string& request, const std::string& parentPath,
                            const TRef<Tv8JsObject>& record) {
            state->Downloads.push_back({"", "class:", request, parentPath});
            state->CallerScript = c->CurrentScriptPath();
            auto it = state->Classes.find(request);
            if (it == state->Classes.end()) return false;
            return download("Classes/" + request, {{request + ".mjs", it->second}}, record);
          })
      ->StaticFunction<bool, std::string, std::string, std::string, std::string, TRef<Tv8JsObject>>(
          "downloadModule",
          [state, download](Tv8Context*, const std::string& kind, const std::string& prefix, const std::string& request,
                            const std::string& parentPath, const TRef<Tv8JsObject>& record) {
            state->Downloads.push_back({kind, prefix, request, parentPath});
            auto it = state->Modules.find(request);
            if (it == state->Modules.end() || it->second.empty()) return false;
            // Server modules go where the default resolution finds them by name.
            return download(prefix == "module:" ? "node_modules/" + request : request, it->second, record);
          })
      ->StaticFunction<bool, std::string, TRef<Tv8JsObject>>(
          "loadModule", [state](Tv8Context*, const std::string& path, const TRef<Tv8JsObject>& holder) {
            state->Offered.push_back(path);
            auto it = state->Served.find(path);
            if (it == state->Served.end()) return false;
            holder->Set<std::string>("__source", it->second.first);
            holder->Set<std::string>("__format", it->second.second);
            return true;
          });
}

}  // namespace kestrova::test
