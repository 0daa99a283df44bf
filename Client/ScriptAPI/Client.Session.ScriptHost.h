// Client.Session.ScriptHost.h - module Client.Session.ScriptHost: the session's script host
// TSessionScriptHost, which implements the model's IScriptHost over the JavaScript binding: the
// engine and context life, the prelude every context evaluates, the cleanup at its end, the pump,
// the debugger hooks and the check of the optional scanner module; beside it, over a session, the
// host itself, the engine and its classes (the context as native code reaches it:
// Client.Session.Context).
//
// Ownership: the session owns its host; the host owns the engine unless its session is a clone,
// whose host shares the engine of the session it was cloned from. Everything runs on the client's
// main thread.
#pragma once

#include <map>
#include <set>
#include <typeindex>
#include <utility>
#include <string>
#include <vector>

#include "Client.Scripts.h"
#include "Client.Session.Context.h"
#include "Client.Session.h"
#include "v8.Binding.h"

namespace kestrova {

//! The script host of one session.
class KS_CLIENT_API TSessionScriptHost final : public IScriptHost {
public:
  explicit TSessionScriptHost(TSession& session) noexcept;
  ~TSessionScriptHost() override;
  TSessionScriptHost(const TSessionScriptHost&) = delete;
  TSessionScriptHost& operator=(const TSessionScriptHost&) = delete;

  void EngineCreate() override;
  void EngineDestroy() override;
  void ShareEngine(IScriptHost& of) override;
  void ExportClasses() override;
  void ContextCreate(bool debug) override;
  void ContextDestroy() override;
  void ProcessMessages(bool wait) override;
  void EvalGenerators() override;
  void Check() override;
  bool HasClass(const std::string& name) override;
  void RemoveClass(const std::string& name) override;
  int32_t ObjectCount() override;
  void DebuggerStart(int32_t timeout) override;
  void DebuggerStop() override;
  bool DebuggerWaitForClient() override;
  void DebuggerWaitForClientStop() override;
  bool DebuggerWaitingForClient() override;
  void Eval(const std::string& name, const std::string& source) override;
  TRef<Tv8Object> EvalFunction(const std::string& name, const std::string& source) override;
  TRef<Tv8Object> EvalObject(const std::string& name, const std::string& source) override;
  void Report(int32_t kind, const std::string& text, const Variant& actionHandler, int32_t depth) override;
  void ReportInContext(int32_t kind, const std::string& text, const Variant& actionHandler) override;
  TSmartPointer<TDataRecords> AdHocResult(const TRef<IData>& data) override;

  //! The engine, nil before EngineCreate.
  Tv8Engine* Engine() const noexcept { return fEngine; }
  //! The script class template of a script-bound object: for an application, grantee, change-log
  //! entry or other record its data class's script name, for a list that name and "s" (raising
  //! when the context has no such class); for a query, a document file or a list of them the
  //! classes "__Query", "DocumentFile", "DocumentFiles" (raising once when missing, then nil
  //! until the context ends); nil for any other object. The engine's resolve callback.
  TClassTemplate<void>* ResolveObjectsJsClassTemplate(Tv8Context* context, TObject* object);

private:
  //! The prelude's steps 6 to 14.
  void RunPrelude();
  //! Evaluates one prelude step; a failure is reported (kind 2, with the script name) and false.
  bool EvalPreludeStep(const std::string& scriptName, const std::string& code);
  //! The same for a step whose value is a promise: waits, pumping, until it settled or the step's
  //! time ran out (reported).
  bool EvalPreludeStepAndWait(const std::string& scriptName, const std::string& code);
  //! The classes of the session's list whose script names are identifiers (only the system ones
  //! when asked); with report, a missing or unusable script name is reported (kind 1).
  std::vector<TRef<IDataClass>> ScriptClasses(bool systemOnly, bool report);
  //! Writes the type-declaration file whole: the registration's and the context's declarations.
  void WriteTypeDeclarations(const std::string& contextDeclarations);

  TSession& fSession;
  Tv8Engine* fEngine = nullptr;      //!< owned unless the session is a clone
  Tv8Debugger* fDebugger = nullptr;  //!< the context's, while debugging
  //! The type declarations of the registered classes, written anew by ExportClasses.
  std::string fRegistrationDeclarations;
  //! The script classes registered by scripts in the current context, removed at its end.
  std::set<std::string> fContextClasses;
  //! The templates resolution found for records and for lists of a data class (held), and for
  //! the fixed kinds (an empty entry after a failed lookup); emptied when the context ends.
  std::map<const IDataClass*, std::pair<TRef<IDataClass>, TClassTemplate<void>*>> fRecordTemplates, fListTemplates;
  std::map<std::type_index, TClassTemplate<void>*> fClassTemplatesCache;
};

//! The session's script host.
KS_CLIENT_API TSessionScriptHost& ScriptHostOf(const TSession& session) noexcept;
//! The session's engine, nil before JSEngineCreate.
KS_CLIENT_API Tv8Engine* GetJSEngine(const TSession& session) noexcept;
//! The engine's class of that script name, nil when none.
KS_CLIENT_API TClassTemplate<void>* JSGetClassTemplate(const TSession& session, const std::string& name);

}  // namespace kestrova
