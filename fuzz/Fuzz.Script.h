// Fuzz.Script.h - what the fuzz targets of script values and their seed writer share: a client
// session logged in over the recording fake of the connection, with its context started (the
// benchmarks' session), the trap that tells when data ran as code, and the fixed functions an
// input may hold.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "Bench.Session.h"
#include "Client.Session.Context.h"
#include "Client.Session.ScriptHost.h"
#include "FakeRecordingSession.h"
#include "v8.wrappers.classes.h"

namespace kestrova::fuzz {

//! The functions an input may hold, by number. Their sources are what the writer writes for them,
//! so a written literal is an input that holds the same functions again. None calls the trap.
inline constexpr const char* kFunctions[] = {
    "function (a) { return 1; }",
    "(a) => a",
    "() => 'text'",
    "async () => 2",
    "() => { throw new Error('thrown by a function of the input'); }",
    "function (a, v) { return v; }",
    "() => Promise.reject(new Error('refused by a function of the input'))",
    "() => null",
    "() => []",
    "() => ({ value: 1, label: 'one' })",
};
//! Functions whose source is no function expression (native, bound, a method, a class): the
//! writer refuses them with its own error.
inline constexpr const char* kUnwritableFunctions[] = {
    "Math.max",
    "(function () { return 1; }).bind(null)",
    "({ m() { return 1; } }).m",
    "(class {})",
};
inline constexpr int kFunctionCount = sizeof kFunctions / sizeof kFunctions[0];
inline constexpr int kAnyFunctionCount = kFunctionCount + sizeof kUnwritableFunctions / sizeof kUnwritableFunctions[0];

//! The source of function n of both tables together.
inline const char* FunctionSource(int n) {
  return n < kFunctionCount ? kFunctions[n] : kUnwritableFunctions[n - kFunctionCount];
}

//! Texts that would call the trap if they ran as code: every name they call is a trap, and so is
//! reading the global "trapValue". The count is read natively after each input.
inline constexpr const char* kTrapScript =
    "globalThis.trapped = 0;"
    "for (const name of ['trap', 'f', 'alert', 'eval2']) globalThis[name] = () => { globalThis.trapped++; return ''; };"
    "Object.defineProperty(globalThis, 'trapValue', { get() { globalThis.trapped++; return ''; }, configurable: true });"
    "''";

//! A logged-in client session with its context (the "Attribute" constructor and the other script
//! classes registered), in a private environment root that goes when the process ends.
class TScriptSession {
public:
  explicit TScriptSession(const std::string& name) {
    gRoot = bench::UsePrivateRoot(name);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(gRoot, ec);
    });
    fFake = bench::FakeNode({bench::kAdministrators});
    fSession = bench::LoggedIn(fFake.get(), false);
    if (!fSession) {
      std::fprintf(stderr, "fuzz: the session's login was refused\n");
      std::abort();
    }
    fSession->JSEngineCreate();
    fSession->JSExportClasses();
    Start();
  }
  //! The context and the engine go before the process ends, so that the leak check at exit sees
  //! none of the engine's memory still held.
  ~TScriptSession() {
    fSession->JSContextDestroy();
    fSession->JSEngineDestroy();
  }
  TScriptSession(const TScriptSession&) = delete;
  TScriptSession& operator=(const TScriptSession&) = delete;

  TSession& Session() { return *fSession; }
  Variant Eval(const std::string& source) { return JSEval<Variant>(*fSession, "fuzz.js", source); }
  //! How often the trap was called since the context started.
  int Trapped() { return std::stoi(JSEval<std::string>(*fSession, "fuzz.js", "String(globalThis.trapped)")); }
  //! A fresh context in place of the current one.
  void Restart() {
    fSession->JSContextDestroy();
    Start();
  }

private:
  //! A context moves the process into the session's folder; the fuzzer reads its corpus and
  //! writes what it finds by the paths it was given, relative to the folder it started in.
  void Start() {
    fSession->JSContextCreate(false);
    std::error_code ec;
    std::filesystem::current_path(fStartFolder, ec);
    Eval(kTrapScript);
  }

  const std::filesystem::path fStartFolder = std::filesystem::current_path();

  static inline std::string gRoot;
  TRef<TFakeRecordingSession> fFake;
  std::unique_ptr<bench::TBenchSession> fSession;
};

}  // namespace kestrova::fuzz
