// JsRuntime.Internal.h - what the library's own sources share: the structures behind the opaque
// handles, the scopes every entry point opens, error texts and text conversion. V8 and Node.js
// headers stop here: the file is private to the library (internal/ is no public include folder);
// only its white-box tests and the benchmarks that need raw V8 include it, each by name.
#pragma once

#include <node.h>
#include <poll.h>
#include <uv.h>
#include <v8.h>

#include <cstdarg>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "JsRuntime.h"

namespace ksjs {

struct PendingEval;

//! An event loop of a context with the Node.js isolate data that names it (see TakeLoop).
struct ContextLoop {
  uv_loop_t loop{};
  node::IsolateData* data = nullptr;
  bool inUse = false;  //!< a live context runs on it
};

// ---------------------------------------------------------------------------------------------
// Process-wide state

//! The calling thread's kernel thread id.
uint64_t CurrentThread() noexcept;

//! What v8_init set up; one per process.
struct Runtime {
  bool initialized = false;
  bool disposed = false;
  std::unique_ptr<node::MultiIsolatePlatform> platform;
  std::string programPath;
  std::vector<std::string> args;      //!< process.argv: the program path, then the application's
  std::vector<std::string> execArgs;  //!< process.execArgv: the runtime's own flags
  int32_t liveIsolates = 0;
};

//! The process's runtime state (v8_init fills it).
Runtime& TheRuntime();

// ---------------------------------------------------------------------------------------------
// Texts

//! UTF-16 of UTF-8 (malformed bytes become U+FFFD).
std::u16string ToUtf16(std::string_view text);
//! UTF-8 of UTF-16 (lone surrogates become U+FFFD).
std::string ToUtf8(std::u16string_view text);
//! A NUL-terminated copy the caller frees with std::free (NULL when out of memory).
char16_t* NewText(std::u16string_view text) noexcept;
//! The same from UTF-8.
char16_t* NewText(std::string_view utf8) noexcept;
//! An error text from a printf-style format.
char16_t* ErrorText(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));
//! The length of a NUL-terminated UTF-16 text (0 for NULL).
size_t TextLength(const char16_t* text) noexcept;

//! A V8 string of a NUL-terminated UTF-16 text (NULL gives the empty string).
v8::Local<v8::String> V8String(v8::Isolate* isolate, const char16_t* text);
//! A V8 string of UTF-8.
v8::Local<v8::String> V8String(v8::Isolate* isolate, std::string_view utf8);
//! The UTF-16 of a V8 string.
std::u16string StringValue(v8::Isolate* isolate, v8::Local<v8::String> text);
//! A value's text form without running script code that could fail (a fallback for odd values).
std::u16string SafeText(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> value);

// ---------------------------------------------------------------------------------------------
// Handles

}  // namespace ksjs

//! An isolate with its event loop (the platform's tasks) and the event loops of its contexts.
namespace ksjs {
//! A wrap of a given native object that runs its script class's constructor (v8_object_new): the
//! native class's constructor under it attaches the native object instead of making one.
struct Wrapping {
  v8::Local<v8::Value> target;   //!< the script constructor, new.target of the native constructor
  void* native = nullptr;        //!< the native object to wrap
  v8::Global<v8::Object> made;   //!< the object under construction that took it (its callback's scope ends)
  Wrapping* outer = nullptr;     //!< the wrap in progress when this one started
};
}  // namespace ksjs

struct v8_isolate_s {
  uint64_t thread = 0;  //!< the owning thread
  uv_loop_t loop{};
  std::shared_ptr<node::ArrayBufferAllocator> allocator;
  v8::Isolate* isolate = nullptr;
  std::vector<std::unique_ptr<ksjs::ContextLoop>> loops;  //!< of live contexts, and spare ones to use again
  std::vector<std::unique_ptr<v8::Locker>> entered;  //!< one locker per v8_isolate_enter
  std::vector<v8_context_s*> contexts;               //!< live contexts
  std::unordered_set<v8_template_s*> templates;      //!< live templates
  std::vector<v8_value_s*> collected;  //!< wrappers the collector discarded, their _free not yet called
  int32_t depth = 0;                   //!< library calls in progress on this isolate (nesting)
  ksjs::Wrapping* wrapping = nullptr;  //!< the innermost wrap running a script constructor
  void* eternals = nullptr;            //!< V8's table of eternal handles, when found (FindEternals)
  int32_t eternalsBase = 0;            //!< the eternal handles the isolate made itself, before any context
  int32_t eternalsSwept = 0;           //!< eternal handles below this one were looked at
  std::vector<int32_t> eternalsHeld;   //!< of those, the ones Node's isolate data still names
  uintptr_t undefinedValue = 0;        //!< what an emptied eternal slot holds
  void* heap = nullptr;                //!< V8's heap of the isolate, when found (FindHeap)
  int32_t freedSinceCompaction = 0;    //!< contexts freed since its weak lists were compacted
};

//! One Node.js environment.
struct v8_context_s {
  v8_isolate_s* owner = nullptr;
  int32_t id = 0;
  v8::Global<v8::Context> context;
  node::Environment* env = nullptr;
  ksjs::ContextLoop* loop = nullptr;  //!< the environment's event loop (the isolate owns it)
  v8::Global<v8::Function> internalRequire;  //!< Node's internal require, kept for the bootstrap
  v8::Global<v8::Function> dynamicImport;    //!< answers import() of this context's code; empty: refused
  v8_error_proc onError = nullptr;
  void* data = nullptr;
  bool stopped = false;              //!< process.exit or the heap guard ended the environment
  int exitCode = 0;
  bool heapLimit = false;            //!< the heap guard stopped it: its script reached the heap limit
  bool stopToReport = false;         //!< the guard's stop has not reached the error callback yet
  int32_t entered = 0;               //!< v8_context_enter count
  int32_t eternalsAtStart = 0;       //!< the isolate's eternal handles when the context began
  //! How long its start took in ms: node::NewContext, CreateEnvironment, LoadEnvironment (the
  //! context benchmark prints them).
  double startMs[3] = {};
  std::unordered_set<v8_value_s*> handles;  //!< value handles given out (wrappers included)
  std::unordered_set<v8_value_s*> lent;     //!< values lent to a callback while it runs
  std::vector<ksjs::PendingEval*> pending;  //!< asynchronous evaluations awaiting a promise
};

//! A template of one of the kinds the library makes: an object template (a context's global
//! object), a class template (a function template whose instances may wrap native objects) or a
//! function template.
struct v8_template_s {
  enum class Kind { Object, Function, Class };
  v8_isolate_s* owner = nullptr;
  Kind kind = Kind::Object;
  v8::Global<v8::Template> handle;
  bool frozen = false;                       //!< V8 may have instantiated it: no more changes
  v8_template_s* base = nullptr;             //!< the class it inherits
  bool named = false, indexed = false;       //!< it has its named or indexed handler
  std::unordered_set<std::u16string> members;  //!< names of its prototype's accessors
};

//! An engine value: given out through a record (owned by the context's handle list) or lent to
//! a callback for its duration. Object handles are weak unless made strong; the value of a weak
//! one is empty once the collector took its object. A wrapper (v8_object_new with a native
//! object) also carries the native object and the function that is told when it goes.
struct v8_value_s {
  v8::Global<v8::Value> value;
  v8_context_s* context = nullptr;
  bool weak = false;
  void* native = nullptr;                 //!< the wrapped native object, or NULL
  void (*release)(void* native) = nullptr;  //!< the class's _free
  v8_template_s* klass = nullptr;         //!< a wrapper's class, to make its script object again
  v8::Global<v8::Value> prototype;        //!< a wrapper's prototype when not its class's own
};

namespace ksjs {

//! Room for short texts that a record needs only until the end of a callback: texts of codes 201
//! and 202 written there give no copy to hand back (_v8Data stays NULL).
struct TextScratch {
  static constexpr size_t kSize = 512;
  alignas(char16_t) char bytes[kSize];
  size_t used = 0;
  //! Room for n bytes aligned for UTF-16, or NULL.
  void* Take(size_t n) noexcept {
    size_t start = (used + 1) & ~size_t{1};
    if (n > kSize || start > kSize - n) return nullptr;
    used = start + n;
    return bytes + start;
  }
};

}  // namespace ksjs

//! One call of a native callback of a template: what v8_function_argument_get and the rest read
//! and answer. It lives on the stack of the library's own V8 callback.
struct v8_callback_info_s {
  v8_context_s* context = nullptr;
  v8::Local<v8::Context> v8context;
  const v8::FunctionCallbackInfo<v8::Value>* call = nullptr;  //!< NULL for handlers
  v8::Local<v8::Object> self;                                  //!< the receiver
  v8::Local<v8::Value> result;                                 //!< what the access gives
  bool hasResult = false;
  bool constructing = false;           //!< the call of a class's constructor
  v8_value_s* revived = nullptr;       //!< a collected wrapper the constructor gave as its result
  v8_callback_info_s* outer = nullptr;  //!< the callback running when this one started
  ksjs::TextScratch scratch;            //!< short texts of the arguments, valid during the call
};

namespace ksjs {

// ---------------------------------------------------------------------------------------------
// Entry checks and scopes

//! Why an isolate cannot be used from this thread, or NULL when it can.
char16_t* CheckIsolate(const char* function, v8_isolate_s* isolate) noexcept;
//! Why a context cannot be used from this thread, or NULL when it can.
char16_t* CheckContext(const char* function, v8_isolate_s* isolate, v8_context_s* context) noexcept;

//! Whether a handle is one the context gave out or lends now (never dereferences it).
bool IsKnownHandle(v8_context_s* context, v8_value_s* handle) noexcept;
//! The value of a handle, or an error text: unknown, of another context, or collected.
char16_t* HandleValue(const char* function, v8_context_s* context, v8_value_s* handle, v8::Local<v8::Value>* out);
//! A new handle of the context (weak for objects unless weak is false).
v8_value_s* NewHandle(v8_context_s* context, v8::Local<v8::Value> value, bool weak = true);
//! Calls the release function of every wrapper the collector discarded (outside nested calls).
void ReleaseCollected(v8_isolate_s* isolate) noexcept;
//! Tells the error callbacks of the contexts the heap guard stopped (outside the collector).
void ReportStops(v8_isolate_s* isolate) noexcept;

//! Counts a call into the library on an isolate; the outermost one, when it ends, hands the
//! native objects of discarded wrappers back (their owners' code may call the library again).
class CallDepth {
public:
  explicit CallDepth(v8_isolate_s* isolate) noexcept : fIsolate(isolate) {
    if (fIsolate) ++fIsolate->depth;
  }
  CallDepth(const CallDepth&) = delete;
  CallDepth& operator=(const CallDepth&) = delete;
  ~CallDepth() {
    if (!fIsolate || --fIsolate->depth != 0) return;
    ReleaseCollected(fIsolate);
    ReportStops(fIsolate);
  }

private:
  v8_isolate_s* fIsolate;
};

//! Locks and enters an isolate and opens a handle scope for one call into the library.
class IsolateScope {
public:
  explicit IsolateScope(v8_isolate_s* isolate)
      : fLocker(isolate->isolate), fIsolateScope(isolate->isolate), fHandles(isolate->isolate) {}
  IsolateScope(const IsolateScope&) = delete;
  IsolateScope& operator=(const IsolateScope&) = delete;

private:
  v8::Locker fLocker;
  v8::Isolate::Scope fIsolateScope;
  v8::HandleScope fHandles;
};

//! IsolateScope plus the context entered.
class ContextScope {
public:
  explicit ContextScope(v8_context_s* context)
      : fIsolate(context->owner), fContext(context->context.Get(context->owner->isolate)), fScope(fContext) {}
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;
  //! The entered context.
  v8::Local<v8::Context> Context() const { return fContext; }

private:
  IsolateScope fIsolate;
  v8::Local<v8::Context> fContext;
  v8::Context::Scope fScope;
};

// ---------------------------------------------------------------------------------------------
// Values and errors shared between the sources

//! Writes a value into a record as v8_value_get describes; an error text on failure. With
//! scratch, short texts of codes 201 and 202 may go there.
char16_t* WriteValue(v8_context_s* context, v8::Local<v8::Context> v8context, v8::Local<v8::Value> value,
                     v8_arg_record* record, TextScratch* scratch = nullptr);
//! The engine value a record describes (see v8_arg_record, writing); an error text on failure.
char16_t* ReadValue(v8_context_s* context, v8::Local<v8::Context> v8context, const v8_arg_record* record,
                    v8::Local<v8::Value>* out);
//! The native object a script object wraps, or NULL.
void* WrappedNative(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> value);
//! Makes a script object wrap a native object: readable back as one (WrappedNative), its class's
//! members receive it (class objects carry it in internal field 0 too). False when V8 refused.
bool AttachNative(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Object> object, void* native);
//! Takes the native object off a script object that never became its wrapper.
void DetachNative(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Object> object);
//! Makes a handle the wrapper of a native object: release is called with it once when the engine
//! discards the script object; weak lets the collector do so.
void MakeWrapper(v8_value_s* handle, void* native, void (*release)(void*), bool weak);
//! Whether a handle is a wrapper whose object the collector took while its native object was not
//! handed back yet (it waits in the isolate's collected list).
bool IsCollectedWrapper(v8_context_s* context, v8_value_s* handle) noexcept;
//! Makes such a wrapper wrap another script object: it leaves the collected list and its native
//! object is not handed back. False when V8 refused to attach it.
//! Notes the class and, when it is not the class's own, the prototype of a wrapper's object, so
//! that RenewWrapper can make the like of it; ownPrototype: the object is known to have the
//! class's own (nothing is looked up).
void KeepClassOf(v8_value_s* handle, v8_template_s* klass, v8::Local<v8::Context> context,
                 v8::Local<v8::Object> object, bool ownPrototype);
//! A wrapper the collector took in the library call in progress, whose native object is handed to
//! a script again before its owner was told: it gets a new script object of its class.
char16_t* RenewWrapper(v8_context_s* ctx, v8::Local<v8::Context> context, v8_value_s* handle);
//! The class template of a class's objects: its own, else the nearest of its bases'.
v8_template_s* ClassOf(v8_template_s* classTemplate, const v8_class_data* classData);
bool ReviveWrapper(v8::Isolate* isolate, v8::Local<v8::Context> context, v8_value_s* handle,
                   v8::Local<v8::Object> object);
//! The internal field count of class objects; field 0 holds the native object (or NULL).
constexpr int kClassInternalFields = 1;

//! The context a V8 context belongs to, or NULL (another embedder's, or one being freed).
v8_context_s* ContextOf(v8::Local<v8::Context> context) noexcept;
//! Marks a V8 context as the context's (NULL: as nobody's any more).
void SetContextOf(v8::Isolate* isolate, v8::Local<v8::Context> context, v8_context_s* owner);
//! The function the start script hands on to the module bootstrap: called with a handler, it
//! makes that handler answer every import() of the context's code (a script, a module or a
//! CommonJS file); the isolate's dynamic-import hook is then ours.
v8::MaybeLocal<v8::Function> NewDynamicImportSetter(v8_context_s* ctx, v8::Local<v8::Context> context);
//! Makes import() of every context of the isolate go to its context's handler.
void InstallDynamicImportHook(v8::Isolate* isolate);
//! Fixes every class and function template of the isolate (a context may instantiate them now).
void FreezeTemplates(v8_isolate_s* isolate) noexcept;
//! Whether a native callback of a template runs on this thread now.
bool InCallback() noexcept;

//! Lists a callback's info as active while the native callback runs: the accessor functions
//! accept only active infos.
class ActiveCallback {
public:
  explicit ActiveCallback(v8_callback_info_s* info);
  ActiveCallback(const ActiveCallback&) = delete;
  ActiveCallback& operator=(const ActiveCallback&) = delete;
  ~ActiveCallback();

private:
  v8_callback_info_s* fInfo;
};
//! Tells the wrappers of a context that is being freed that their script objects go.
void ReleaseWrappers(v8_context_s* context) noexcept;

//! An error record with the storage its texts and frames point into; valid while it lives.
class ErrorReport {
public:
  ErrorReport();
  ErrorReport(const ErrorReport&) = delete;
  ErrorReport& operator=(const ErrorReport&) = delete;

  //! A report of a thrown value; message is the one V8 made for the throw, when there is one.
  static std::unique_ptr<ErrorReport> FromException(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                    v8::Local<v8::Value> exception,
                                                    v8::Local<v8::Message> message);
  //! A report that carries only a message.
  static std::unique_ptr<ErrorReport> FromText(std::u16string text);

  //! The record, pointing into this report.
  v8_error_record* Record() { return &fRecord; }
  //! The message.
  const std::u16string& Text() const { return fText; }

private:
  void Seal();

  v8_error_record fRecord;
  std::u16string fText, fUrl, fLine;
  std::vector<std::u16string> fFrameTexts;
  std::vector<v8_stack_frame> fFrames;
};

//! Fills frames from a V8 stack trace (texts allocated for v8_stack_info_clear); the count.
int32_t FillFrames(v8::Isolate* isolate, v8::Local<v8::StackTrace> trace, v8_stack_frame* frames, int32_t depth);
//! Whether what a TryCatch caught is a termination, not a thrown value. A termination leaves null
//! as the caught exception, and once the inspector's Runtime.terminateExecution was cancelled at
//! the end of the outermost call HasTerminated() is false again: only CanContinue() still tells.
inline bool Terminated(const v8::TryCatch& caught) { return caught.HasTerminated() || !caught.CanContinue(); }
//! Ends the termination a stopped environment raised once no script is left on the stack.
void EndTermination(v8::Isolate* isolate);

//! A spare event loop of the isolate for a new context, or a new one; marked in use.
ContextLoop* TakeLoop(v8_isolate_s* isolate);
//! Frees the event loops of an isolate that has no context left (the isolate locked and entered).
void FreeLoops(v8_isolate_s* isolate) noexcept;

//! Makes the isolate stop the script that drives its heap to the limit, instead of the process.
void GuardHeap(v8_isolate_s* isolate);
//! The text of the failure of a call that ran into its context's stop.
std::u16string StoppedText(const v8_context_s* context);

//! Finds V8's table of eternal handles of a new isolate (locked and entered); see SweepEternals.
void FindEternals(v8_isolate_s* isolate) noexcept;
//! The number of eternal handles of the isolate (0 when their table was not found).
int32_t EternalCount(v8_isolate_s* isolate) noexcept;
//! Empties the eternal slots that freed environments left and no isolate data names any more.
void SweepEternals(v8_isolate_s* isolate) noexcept;

//! Finds V8's heap inside a new isolate (locked and entered); see CompactWeakLists.
void FindHeap(v8_isolate_s* isolate) noexcept;
//! Drops the cleared slots of the heap's weak lists: V8 10.2 appends every script it reads from a
//! code cache to the isolate's script list without ever compacting it.
void CompactWeakLists(v8_isolate_s* isolate) noexcept;

//! Makes again, once, the kept code caches of Node's built-in modules that the isolate compiled
//! first: made before the modules ran, they held none of the functions V8 compiles lazily, and
//! every environment compiled those again (the isolate locked and entered; JsRuntime.Builtins.cpp).
void WarmBuiltinCaches(v8::Isolate* isolate) noexcept;

//! Lets the isolate's environments share the compiled builtins (JsRuntime.Builtins.cpp); before
//! the isolate goes, ForgetBuiltins lets them go (locked and entered).
void AdoptBuiltins(v8::Isolate* isolate);
void ForgetBuiltins(v8::Isolate* isolate) noexcept;

//! Reports an error to the context's error callback (when it has one).
void ReportToContext(v8_context_s* context, ErrorReport& report) noexcept;

//! Completes every asynchronous evaluation of a context that still waits, with an error.
void AbandonPending(v8_context_s* context) noexcept;

//! Frees the inspectors of a context that is being freed (JsRuntime.Debugger.cpp).
void FreeDebuggers(v8_context_s* context) noexcept;
//! Dispatches the work queued for the isolate's inspectors (the message pump calls it).
void DispatchDebuggers(v8_isolate_s* isolate) noexcept;
//! Adds what the message pump polls for the isolate's inspectors: work queued from other threads.
void WatchDebuggers(v8_isolate_s* isolate, std::vector<pollfd>& fds);

}  // namespace ksjs
