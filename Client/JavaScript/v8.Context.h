// v8.Context.h - module v8, the context: one script context of an engine (a Node.js
// environment), its message pump, its error reports, the current session, the native objects it
// keeps alive for scripts, and its entry points for evaluation and new script objects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Client.Export.h"
#include "Common.Classes.Containers.h"
#include "Common.Classes.Objects.h"
#include "JsRuntime.h"
#include "v8.ClassTemplate.h"
#include "v8.Engine.h"
#include "v8.Errors.h"

namespace kestrova {

class Tv8Context;
class Tv8Debugger;
class Tv8JsObject;
class Tv8PromiseResolver;

//! What handles and evaluations keep of their context, so that they never touch a context that
//! was released or freed: the context object until it is freed.
class KS_CLIENT_API Tv8ContextLink : public TInterfacedObject {
public:
  //! The link of a context.
  explicit Tv8ContextLink(Tv8Context* context) noexcept : _context(context) {}
  ~Tv8ContextLink() override;
  //! The context while its runtime context lives, else nil.
  Tv8Context* Live() const noexcept;

  Tv8Context* _context;  //!< the context object; nil once it is freed
};

//! One script context of an engine, owned by the engine's context list. It and all its script
//! work belong to the thread that created it.
class KS_CLIENT_API Tv8Context : public TObject {
public:
  //! Creates the runtime context from the engine's global template and evaluates the module
  //! bootstrap (normally through Tv8Engine::NewContext); a failing bootstrap releases it again.
  Tv8Context(Tv8Engine* engine, bool developerMode, TErrorCallback errorCallback);
  Tv8Context(const Tv8Context&) = delete;
  Tv8Context& operator=(const Tv8Context&) = delete;
  //! Releases the context when that was not done.
  ~Tv8Context() override;

  //! Tears the runtime context down (also one that stopped); a second call does nothing.
  void ReleaseContext();

  //! The current session: the head of the engine's session stack (out of range when empty).
  TSessionBase* Session() const;
  //! Makes a session the current one.
  void SessionStackPush(TSessionBase* session);
  //! Removes the first occurrence of a session from the stack.
  void SessionStackPop(TSessionBase* session);

  //! The script class of a native object (Tv8Engine::FindClassTemplate), else defaultTemplate.
  TClassTemplate<>* GetClassTemplate(Tv8Object* object, TClassTemplate<>* defaultTemplate) const;
  //! The engine's class of that name, when it is the class of native class T.
  template <class T>
  TClassTemplate<T>* GetClass(const std::string& name) const {
    return _engine->GetClass<T>(name);
  }
  //! Unregisters the engine's classes of that script name.
  void RemoveClass(const std::string& name);
  //! A new native object T (a Tv8Object) bound to this context; its engine object is made when
  //! it is first needed.
  template <class T>
  T* New() {
    T* object = ::kestrova::New<T>();
    object->js_context(this);
    return object;
  }

  //! Evaluates code under a script name as T; with a success callback the evaluation is
  //! asynchronous: it gives the empty T and the outcome goes to the callbacks (v8.Eval.h).
  template <class T>
  T Eval(const std::string& scriptName, const std::string& code, TSuccessCallback<T> success = {},
         TErrorCallback error = {});
  //! Evaluates code under a script name as T from any thread: at once on the context's thread,
  //! else on that thread through the main thread's queue, waiting until it has run (v8.Eval.h).
  template <class T>
  T ThreadSafeEval(const std::string& scriptName, const std::string& code);
  //! Compiles code under a script name without running it; false when it does not compile.
  bool Compile(const std::string& scriptName, const std::string& code);
  //! A new script event object T (a Tv8JsObject subclass with its constructor) around a new
  //! plain script object, code 302.
  template <class T>
  TRef<T> NewEvent();
  //! A new empty script object.
  TRef<Tv8JsObject> NewObject();
  //! A new promise resolver.
  TRef<Tv8PromiseResolver> NewPromiseResolver();
  //! Reads a property of a native object's script object, as an OLE-compatible variant.
  Variant InvokeGet(Tv8Object* object, const std::string& name);
  //! Calls a method of a native object's script object, the result as an OLE-compatible variant.
  Variant InvokeCall(Tv8Object* object, const std::string& name, const TVariantArray& arguments);

  //! Passes an error record to the error callback, when one is set.
  void Error(TErrorData& record);
  //! Reports a native error (kind 2) at the current script position, when an error callback is
  //! set; the error type does not change the record.
  void Error(int32_t errorType, const std::string& message);
  //! The same at the place the frames (innermost first) name: a failure that arrives after the
  //! script that caused it returned (an asynchronous member's) names where that script called.
  void Error(const std::string& message, const std::vector<Tv8StackFrameInfo>& frames);
  //! Throws a script exception of an error type into the calling script; with report, also
  //! reports it as a native error.
  void ThrowException(int32_t errorType, const std::string& message, bool report);
  //! The current script call stack, innermost first, at most depth frames.
  std::vector<Tv8StackFrameInfo> GetStackFrames(int32_t depth) const;
  //! The URL of the script whose code is running now (empty when none runs).
  std::string CurrentScriptURL() const;
  //! The file path of the script whose code is running now.
  std::string CurrentScriptPath() const;
  //! The number of engine objects the runtime library holds for this context.
  int32_t ObjectCount() const;
  //! The number of script texts evaluated in this context so far (Eval, ThreadSafeEval).
  int64_t Evaluations() const noexcept { return _evaluations; }

  //! Pumps the runtime library once: up to 1000 ms while scripts asked for high priority or when
  //! wait is set, else up to 10 ms.
  void ProcessMessages(bool wait);
  //! Makes the context current for code that runs outside an evaluation.
  void Enter();
  //! Undoes Enter.
  void Leave();

  //! Creates the context's debugger when it has none, starts it (waiting up to waitMs for a
  //! DevTools client; 0 or less: no wait) and returns it.
  Tv8Debugger* DebuggerStart(int32_t waitMs);
  //! Destroys the context's debugger, which stops it.
  void DebuggerStop();
  //! True while the context has a debugger, whether or not a client is attached.
  bool IsDebugging() const noexcept { return _debugger != nullptr; }

  //! True while scripts asked for long pump waits.
  bool HighPriority() const noexcept { return _high_priority > 0; }
  //! true adds one request for long pump waits, false takes one back.
  void HighPriority(bool value) noexcept;
  //! The creating thread (kernel id).
  uint64_t Thread() const noexcept { return _thread; }

  //! The error callback handed to the runtime library; data is the context.
  static void ErrorCallback(v8_error_record* record, void* data) noexcept;

  Tv8Engine* _engine;                 //!< the engine it was made from
  v8_context _context = nullptr;      //!< the runtime library's context; nil once released
  std::unique_ptr<Tv8Debugger> _debugger;  //!< the DevTools bridge of this context; nil when not debugging
  TErrorCallback _error_callback;     //!< receives every error record of this context; may be empty
  uint64_t _thread;                   //!< the creating thread
  bool _developer_mode;               //!< checks and sealing of wrapped objects
  int32_t _high_priority = 0;         //!< requests of scripts for long pump waits
  int64_t _evaluations = 0;           //!< script texts handed to the runtime library to evaluate
  //! Wrapped native objects whose track flag is set, each holding one reference; nil once released.
  std::unique_ptr<TList<Tv8Object*>> _tracked_objects;
  TRef<Tv8ContextLink> _link;  //!< shared with the handles and evaluations of the context

private:
  void ReleaseTrackedObjects() noexcept;
  // Evaluates the module bootstrap (v8.Modules.cpp).
  void Bootstrap();
  // Runs proc on the context's thread and waits for it; its error is raised here.
  void RunOnContextThread(const std::function<void(Tv8Context*)>& proc);
};

namespace v8detail {

//! Throws a native failure into the calling script as an error of the type (v8Error...; a plain
//! error by default) with the message, without reporting it; a throw the runtime library refuses
//! is dropped.
KS_CLIENT_API void ThrowIntoScript(Tv8Context* context, const char* message, int32_t errorType = v8ErrorPlain) noexcept;

}  // namespace v8detail

}  // namespace kestrova
