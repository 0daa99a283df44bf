// V8TestSupport.h - what the tests of module v8 share: a fake client session, the program's
// arguments set before the first engine starts the platform, script evaluation straight through
// the call context, and a fixture with an engine and a developer-mode context.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Common.Environment.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Process.h"
#include "v8.Binding.h"

namespace kestrova::test {

//! Stands in for the client session, which owns the engine in the running system.
class TFakeClientSession : public TSessionBase {
public:
  std::string Name;  //!< tells sessions apart
  explicit TFakeClientSession(std::string name = "session") : Name(std::move(name)) {}
};

//! The process's environment in the tests: its directories lie in a folder of the user's under
//! /tmp, so that contexts (whose module bootstrap reads the apps root) never touch the system's.
inline const bool kTestEnvironment = [] {
  TEnvironmentOptions options;
  options.Root = "/tmp/ks-v8-tests-" + std::to_string(::getuid());
  options.HomeDir = options.Root + "/home";
  options.TempDir = options.Root + "/tmp";
  std::error_code ignored;
  std::filesystem::create_directories(options.HomeDir, ignored);
  std::filesystem::create_directories(options.TempDir, ignored);
  ResetEnvironment(options);
  return true;
}();

//! Sets the program's arguments the platform starts with (the first engine of the process reads them).
inline void SetProgramArguments(std::vector<std::string> args) { SetCommandLine(std::move(args)); }

//! Runs code in a context and gives its completion value as text; a failure as "error: ...".
inline std::string EvalText(Tv8Context* context, const std::string& code, const std::string& scriptName = "test.js",
                            v8_error_proc onError = nullptr, void* data = nullptr) {
  TCallContext call;
  char* text = nullptr;
  v8_arg_record result{V8_TYPE_STRING, &text, -1, nullptr};
  std::u16string name = Utf8ToUtf16(scriptName), source = Utf8ToUtf16(code);
  v8_eval_script(call.Init(context->_engine->_isolate, context->_context, false, nullptr, onError, data),
                 name.c_str(), source.c_str(), &result);
  std::string out;
  if (call._error) {
    out = "error: " + Utf16ToUtf8(call._error);
  } else if (text) {
    out.assign(text, static_cast<size_t>(result._v8VSize));
  }
  v8_value_clear_ex(context->_engine->_isolate, context->_context, &result);
  return out;
}

//! Pumps a context until done() holds or about three seconds passed.
template <class F>
void PumpUntil(Tv8Context* context, F done) {
  for (int i = 0; i < 300 && !done(); ++i) context->ProcessMessages(false);
}

//! An error record copied out of an error callback.
struct TReceivedError {
  int32_t Kind = -1;
  std::string Message, Url, SourceLine;
  int32_t Line = 0, Column = 0;
  std::vector<int32_t> FrameLines;
  std::vector<std::string> FrameFunctions;
  bool HasCallStack = false;

  static TReceivedError Of(const TErrorData& r) {
    TReceivedError e;
    e.Kind = r._kind;
    e.Message = r._error ? Utf16ToUtf8(r._error) : "";
    e.Url = r._source_url ? Utf16ToUtf8(r._source_url) : "";
    e.SourceLine = r._source_line ? Utf16ToUtf8(r._source_line) : "";
    e.Line = r._line;
    e.Column = r._column;
    e.HasCallStack = r._call_stack != nullptr;
    for (int32_t i = 0; i < r._call_stack_size; ++i) {
      const TStackFrameInfo& f = r._call_stack[i];
      e.FrameLines.push_back(f._line);
      e.FrameFunctions.push_back(f._source ? Utf16ToUtf8(f._source) : "");
    }
    return e;
  }
};

//! An engine of the test's thread with one developer-mode context whose errors are kept.
class TV8Test : public ::testing::Test {
protected:
  void SetUp() override {
    SetProgramArguments({"kestrova.client.tests"});
    engine = new Tv8Engine(nullptr, nullptr, &session);
    context = engine->NewContext(true, [this](TErrorData& record) { contextErrors.push_back(TReceivedError::Of(record)); });
  }
  void TearDown() override { delete engine; }

  //! The value of code as T.
  template <class T>
  T Eval(const std::string& code) {
    return context->Eval<T>("test.js", code);
  }
  //! A function of code, held strongly: handles are weak, and a test keeps it across collections.
  TRef<Tv8Function> Function(const std::string& code) {
    TRef<Tv8Function> f = Eval<TRef<Tv8Function>>(code);
    if (f) f->MakeStrong();
    return f;
  }

  TFakeClientSession session;
  Tv8Engine* engine = nullptr;
  Tv8Context* context = nullptr;
  std::vector<TReceivedError> contextErrors;
};

//! An engine of the test's thread whose classes and functions are registered first; Start then
//! exports them and makes the context, as the client session does. The engine's resolve and
//! register callbacks forward to onResolve and onRegister, which a test may set at any time.
class TV8RegistryTest : public ::testing::Test {
protected:
  void SetUp() override {
    SetProgramArguments({"kestrova.client.tests"});
    engine = new Tv8Engine(
        [this](Tv8Context* c, Tv8Object* o) { return onResolve ? onResolve(c, o) : nullptr; },
        [this](Tv8Context* c, const std::string& name, TClassTemplate<>* t) {
          if (onRegister) onRegister(c, name, t);
        },
        &session);
  }
  void TearDown() override { delete engine; }

  //! Exports the registered classes and makes the context, whose errors are kept.
  void Start(bool developerMode = true) {
    engine->ExportClasses();
    context = engine->NewContext(developerMode,
                                 [this](TErrorData& record) { contextErrors.push_back(TReceivedError::Of(record)); });
  }
  //! The completion value of code as text ("error: ..." for a failure).
  std::string Run(const std::string& code) { return EvalText(context, code); }
  //! What code throws, as "ErrorClass: message", or "no exception" with its value.
  std::string Thrown(const std::string& code) {
    return Run("(() => { try { const v = (() => { " + code +
               " })(); return 'no exception: ' + v; } catch (e) { return e.constructor.name + ': ' + e.message; } })()");
  }

  TFakeClientSession session;
  Tv8Engine* engine = nullptr;
  Tv8Context* context = nullptr;
  std::vector<TReceivedError> contextErrors;
  TResolveJavaClassCallback onResolve;
  TRegisterJavaClassCallback onRegister;
};

}  // namespace kestrova::test
