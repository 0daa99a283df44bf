// v8.Engine.h - module v8, the engine: one JavaScript engine per thread with its isolate, the
// global template of its contexts, the registry of script classes and global functions, the
// session stack, and the process-wide platform the first engine starts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <typeindex>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>

#include "Client.Export.h"
#include "Common.Classes.Containers.h"
#include "Common.Classes.Objects.h"
#include "JsRuntime.h"
#include "v8.ClassTemplate.h"
#include "v8.Errors.h"
#include "v8.FunctionTemplate.h"

namespace kestrova {

class Tv8Context;

namespace v8detail {

// Debug and sanitizer builds (KS_SCRIPT_THREAD_CHECK, set by the build) check at the binding's
// entry points that the engine is used from its own thread, the script thread; a release build
// compiles the checks away.
#ifdef KS_SCRIPT_THREAD_CHECK
inline constexpr bool kScriptThreadChecked = true;
#else
inline constexpr bool kScriptThreadChecked = false;
#endif

//! Reports an engine call (what) from a thread other than the script thread on stderr and aborts.
[[noreturn]] KS_CLIENT_API void ScriptThreadViolation(const char* what, uint64_t scriptThread) noexcept;

}  // namespace v8detail

//! The process-wide start-up record handed to v8_init (78 bytes): arguments in, version out.
using Tv8Platform = v8_platform_record;

static_assert(sizeof(Tv8Platform) == 78);
static_assert(offsetof(Tv8Platform, _argc) == 16);
static_assert(offsetof(Tv8Platform, _argv) == 20);
static_assert(offsetof(Tv8Platform, _version) == 28);

//! The address of the process's platform record.
KS_CLIENT_API Tv8Platform* v8_platform();
//! Starts the process's script runtime (Node.js and V8) unless it runs, on any thread, so that a
//! program can do other work meanwhile; the first engine starts it otherwise. Raises what the
//! start raises, and a later engine tries again.
KS_CLIENT_API void v8_start_platform();

//! First chance to choose the script class of a native object; nil lets the registry decide.
using TResolveJavaClassCallback = std::function<TClassTemplate<>*(Tv8Context* context, Tv8Object* object)>;
//! Told of every class that derived-class registration creates.
using TRegisterJavaClassCallback =
    std::function<void(Tv8Context* context, const std::string& name, TClassTemplate<>* classTemplate)>;

//! The isolate of one thread with the number of engines using it.
class KS_CLIENT_API Tv8IsolateInfo : public TInterfacedObject {
public:
  Tv8IsolateInfo(v8_isolate isolate, uint64_t threadId) noexcept;
  ~Tv8IsolateInfo() override;

  v8_isolate _isolate;   //!< the isolate
  int32_t _count = 1;    //!< engines using it
  uint64_t _thread_id;   //!< the thread it belongs to
};

//! One JavaScript engine bound to the thread that creates it; everything it does runs there.
//! It owns its contexts. Destroy it with delete on its thread: destroying it on another raises
//! an assertion error (so it is held by a plain pointer, not by a smart pointer).
class KS_CLIENT_API Tv8Engine {
public:
  //! Builds the engine on the calling thread; the first engine of the process starts the
  //! platform with the program's arguments. A thread that has an engine cannot make another.
  Tv8Engine(TResolveJavaClassCallback resolveCallback, TRegisterJavaClassCallback registerCallback,
            TSessionBase* session);
  Tv8Engine(const Tv8Engine&) = delete;
  Tv8Engine& operator=(const Tv8Engine&) = delete;
  //! Releases the contexts, frees the registry and, on the creating thread, the isolate.
  ~Tv8Engine() noexcept(false);

  //! The runtime library's version text (empty before the platform started).
  static std::string Version();

  //! Registers the script class of native class T under a name; the first template of a name
  //! and of a native class wins the lookups.
  template <class T>
  TClassTemplate<T>* AddClass(const std::string& name) {
    auto* t = New<TClassTemplate<T>>(this, name);
    RegisterClass(t, typeid(T), name);
    return t;
  }
  //! The class registered first under a name, or nil.
  TClassTemplate<>* GetClass(const std::string& name) const;
  //! The same, when it is the class of native class T; nil otherwise.
  template <class T>
  TClassTemplate<T>* GetClass(const std::string& name) const {
    return dynamic_cast<TClassTemplate<T>*>(GetClass(name));
  }
  //! The first registered class whose native class has the name of the type, or nil.
  TClassTemplate<>* GetClass(const std::type_info& type) const;
  //! Unregisters every class of that script name; an unknown name changes nothing. A class with
  //! a runtime class template stays alive until the engine goes, since script objects of
  //! contexts made earlier may still call its members.
  void RemoveClass(const std::string& name);
  //! The first global function of that name, or nil.
  TFunctionTemplate<>* GetFunction(const std::string& name) const;
  //! Registers a global script function with arguments of types A (the last may be a
  //! TOpenArray<E>) and a result R (void for none); scripts of every later context can call it.
  template <class R, class... A>
  Tv8Engine& Function(const std::string& name, std::type_identity_t<TFunctionCallback<R, A...>> callback,
                      const std::string& description = {});
  //! Replaces the declaration text of the function of that name, or adds a declaration-only entry.
  Tv8Engine& FunctionDescription(const std::string& name, const std::string& description);
  //! Places every registered class in the global template, once; contexts take it as it stands.
  void ExportClasses();
  //! A new context of this engine; the engine keeps it.
  Tv8Context* NewContext(bool developerMode, TErrorCallback errorCallback);
  //! Makes the engine's isolate current on the thread.
  void Enter();
  //! Undoes Enter.
  void Leave();

  //! The script class of a native object: the resolve callback's choice, else the nearest of the
  //! object's class and its ancestors that has a registered class; nil when none has.
  TClassTemplate<>* FindClassTemplate(Tv8Context* context, Tv8Object* object) const;

  //! In debug and sanitizer builds, aborts with the thread rule when the calling thread is not the
  //! engine's: handles, script calls, templates and contexts belong to the script thread (an
  //! asynchronous member's pool work touches none of them). Nothing in a release build.
  void CheckScriptThread(const char* what) const noexcept {
    if constexpr (v8detail::kScriptThreadChecked)
      if (CurrentThreadId() != _thread) v8detail::ScriptThreadViolation(what, _thread);
  }

  //! The id the next context of any engine gets.
  static int32_t NextContextId() noexcept;
  //! Takes the next context id.
  static int32_t TakeContextId() noexcept;
  //! A fresh class id (the first is 2).
  static int32_t NewClassId() noexcept;

  v8_isolate _isolate = nullptr;             //!< the isolate of the engine's thread
  v8_template _global_template = nullptr;    //!< the global object template of every context
  uint64_t _thread;                          //!< the creating thread (kernel id)
  bool _templates_added_to_globals = false;  //!< the classes are in the global template
  TInterfacedObjectList<TClassTemplate<>> _classes;                       //!< registry in order
  std::unordered_map<std::string, TClassTemplate<>*> _classes_cache_n;   //!< by script name
  std::map<std::type_index, TClassTemplate<>*> _classes_cache_c;         //!< by native class
  TObjectList<TFunctionTemplate<>> _functions{true};                      //!< global functions
  TResolveJavaClassCallback _resolve_java_class_template_callback;        //!< may be empty
  TRegisterJavaClassCallback _register_java_class_callback;               //!< may be empty
  TList<TSessionBase*> _session_stack;                                    //!< head first, not owned
  TObjectList<Tv8Context> _contexts{true};                                //!< every context made
  TInterfacedObjectList<TClassTemplate<>> _removed_classes;               //!< unregistered, kept for live members

private:
  void RegisterClass(TClassTemplate<>* classTemplate, const std::type_info& nativeClass, const std::string& name);
};

}  // namespace kestrova
