// Client.Scripts.h - module Client.Scripts: what the record and document model asks of scripts.
// The model reaches scripts only through these two interfaces and never includes the JavaScript
// binding: IScripts, the script objects of its script-visible objects (Tv8Object, whatever their
// context), and IScriptHost, a session's engine and context. The library's script side implements
// both (the session's script host, ScriptAPI/Client.Session.ScriptHost), and defines Scripts().
//
// Script objects and functions cross as the common library's Tv8Object (the handles of the
// binding are ones), script values as variants. Everything runs on the client's main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Client.Export.h"
#include "Common.Classes.Base.h"
#include "Common.Classes.Containers.h"
#include "Common.Classes.Objects.h"
#include "Common.Interfaces.Data.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

class TDataRecords;
class TSession;

//! A session's engine and its context: their life, evaluation in the context, the reports that
//! name the running script's place, and the script-bound results of ad-hoc SQL. The session owns
//! its host and documents each operation where it forwards to it (TSession's JS... members).
class KS_CLIENT_API IScriptHost {
public:
  virtual ~IScriptHost() = default;

  // ---- engine and context
  virtual void EngineCreate() = 0;
  virtual void EngineDestroy() = 0;
  //! A clone's host takes the engine of the host of the session it was cloned from, not owning it.
  virtual void ShareEngine(IScriptHost& of) = 0;
  virtual void ExportClasses() = 0;
  virtual void ContextCreate(bool debug) = 0;
  virtual void ContextDestroy() = 0;
  virtual void ProcessMessages(bool wait) = 0;
  virtual void EvalGenerators() = 0;
  virtual void Check() = 0;
  //! True when the engine has a class of that script name.
  virtual bool HasClass(const std::string& name) = 0;
  virtual void RemoveClass(const std::string& name) = 0;
  virtual int32_t ObjectCount() = 0;
  virtual void DebuggerStart(int32_t timeout) = 0;
  virtual void DebuggerStop() = 0;
  virtual bool DebuggerWaitForClient() = 0;
  virtual void DebuggerWaitForClientStop() = 0;
  virtual bool DebuggerWaitingForClient() = 0;

  // ---- evaluation in the context; each raises EAssertionFailed without one
  //! Evaluates the source for its effect.
  virtual void Eval(const std::string& name, const std::string& source) = 0;
  //! The script function the source evaluates to; nil when it gives none.
  virtual TRef<Tv8Object> EvalFunction(const std::string& name, const std::string& source) = 0;
  //! The script object the source evaluates to; nil when it gives none.
  virtual TRef<Tv8Object> EvalObject(const std::string& name, const std::string& source) = 0;

  // ---- reports
  //! Reports through the session's error callback, with up to depth frames of the running script
  //! when the kind is not 0, depth is above 0 and a context exists; never raises.
  virtual void Report(int32_t kind, const std::string& text, const Variant& actionHandler, int32_t depth) = 0;
  //! Reports through the context's error reporting (the session's error callback, which may raise
  //! here), with an action offered; without a context as Report does.
  virtual void ReportInContext(int32_t kind, const std::string& text, const Variant& actionHandler) = 0;

  // ---- ad-hoc SQL
  //! The read-only, opened result list of an ad-hoc statement's result set, over a temporary data
  //! class with its own script class; the empty pointer for no result set.
  virtual TSmartPointer<TDataRecords> AdHocResult(const TRef<IData>& data) = 0;
};

//! The script objects of the model's script-visible objects, in whatever context they live; an
//! object without a script object has nothing to read or call, but counts its strong holders.
class KS_CLIENT_API IScripts {
public:
  //! Adds a strong holder: the script object is not collected while there is one.
  virtual void MakeStrong(Tv8Object& object) = 0;
  //! Removes a strong holder; with none left the script object may be collected again.
  virtual void MakeWeak(Tv8Object& object) = 0;
  //! A property of the object's script object.
  virtual Variant Get(Tv8Object& object, const std::string& name) = 0;
  virtual void Set(Tv8Object& object, const std::string& name, const Variant& value) = 0;
  //! The function the named property of the object's script object holds; nil when it holds none.
  virtual TRef<Tv8Object> Function(Tv8Object& object, const std::string& name) = 0;
  //! Calls a method of the object's script object and gives its result.
  virtual Variant Call(Tv8Object& object, const std::string& method, const std::vector<Variant>& arguments) = 0;
  //! Calls a script function with self as its receiver (nil: none) and up to three arguments:
  //! without a success callback the call completes before it returns and gives the result, with one
  //! it gives nothing and the outcome goes to the callbacks later.
  virtual Variant CallFunction(Tv8Object& function, Tv8Object* self, const std::vector<Variant>& arguments,
                               TSuccessCallback<Variant> success, TErrorCallback error) = 0;
  //! The native object a script value carries; nil for another value.
  virtual TObject* ObjectOf(const Variant& value) = 0;
  //! The script host of a new session.
  virtual std::unique_ptr<IScriptHost> NewScriptHost(TSession& session) = 0;

protected:
  virtual ~IScripts() = default;
};

//! The script side of the library, which defines it.
KS_CLIENT_API IScripts& Scripts();

//! Interface I of a script value: of the interface it holds, else of the native object it carries;
//! nil when it has none.
template <class I>
TRef<I> ScriptInterfaceOf(const Variant& value) {
  if (value.Type() == varUnknown || value.Type() == varDispatch) return Supports<I>(value.RawInterface());
  return Supports<I>(dynamic_cast<Tv8Object*>(Scripts().ObjectOf(value)));
}

}  // namespace kestrova
