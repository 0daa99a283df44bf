// v8.Context.cpp - module v8, the context: creation and release of the runtime context, error
// reports, the message pump and the session stack.
#include "v8.Context.h"

#include "Common.Log.h"
#include "Common.Rtl.Unicode.h"
#include "v8.Debugger.h"
#include "v8.Eval.h"
#include "v8.Handles.h"

namespace kestrova {

namespace {

// Evaluated before the runtime context goes: modules are unloaded and garbage collected, so
// native objects held by scripts are released while the context still exists.
constexpr char16_t kUnloadScript[] = u"try{ __unloadAllModules(); gc(); }catch(e){}";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tv8ContextLink

Tv8ContextLink::~Tv8ContextLink() = default;

Tv8Context* Tv8ContextLink::Live() const noexcept { return _context && _context->_context ? _context : nullptr; }

// ---------------------------------------------------------------------------------------------
// Tv8Context

Tv8Context::Tv8Context(Tv8Engine* engine, bool developerMode, TErrorCallback errorCallback)
    : _engine(engine), _error_callback(std::move(errorCallback)), _thread(CurrentThreadId()),
      _developer_mode(developerMode), _tracked_objects(std::make_unique<TList<Tv8Object*>>()),
      _link(MakeRef<Tv8ContextLink>(this)) {
  char16_t* error = nullptr;
  _context = v8_context_new(_engine->_isolate, Tv8Engine::TakeContextId(), _engine->_global_template,
                            &Tv8Context::ErrorCallback, this, &error);
  v8CheckError(error);
  try {
    Bootstrap();
  } catch (...) {
    ReleaseContext();  // no one else gets to release what was made
    throw;
  }
}

Tv8Context::~Tv8Context() {
  if (_context && CurrentThreadId() != _thread) {
    _context = nullptr;  // another thread may not touch it: the isolate keeps it
  }
  try {
    ReleaseContext();
  } catch (const std::exception& e) {
    Log()->LogError("Releasing a script context failed", e.what());
  }
  _link->_context = nullptr;  // handles and evaluations that outlive the context leave it alone
}

void Tv8Context::ReleaseContext() {
  _debugger.reset();
  TCallContext unload;
  if (_context) {
    KS_ASSERT(CurrentThreadId() == _thread, "A script context must be released in the thread it was created.");
    // Script class constructors belong to a context: a new context registers its own again.
    for (TClassTemplate<>* t : _engine->_classes) t->DropClassConstructor();
    v8_eval_script(unload.Init(_engine->_isolate, _context, false, nullptr, nullptr, nullptr), nullptr, kUnloadScript,
                   nullptr);
    // Released before the library frees it: what the freeing calls back (evaluations that still
    // wait, native objects of wrappers) sees a released context and leaves it alone.
    v8_context context = std::exchange(_context, nullptr);
    if (char16_t* refused = v8_context_free(_engine->_isolate, context)) {
      _context = context;  // a call into the isolate still runs (this is one of its callbacks)
      v8CheckError(refused);
    }
  }
  ReleaseTrackedObjects();
  // The unload only helps the freeing along (which releases native objects all the same): a
  // context that cannot run it any more (process.exit or the heap guard stopped it, and its error
  // callback was told so) is released without complaint.
  unload.ClearError();
}

void Tv8Context::ReleaseTrackedObjects() noexcept {
  if (!_tracked_objects) return;
  std::unique_ptr<TList<Tv8Object*>> tracked = std::move(_tracked_objects);
  for (int32_t i = tracked->Count() - 1; i >= 0; --i) tracked->Get(i)->__Release();
}

TSessionBase* Tv8Context::Session() const { return _engine->_session_stack.Get(0); }

void Tv8Context::SessionStackPush(TSessionBase* session) { _engine->_session_stack.Insert(0, session); }

void Tv8Context::SessionStackPop(TSessionBase* session) { _engine->_session_stack.Remove(session); }

TClassTemplate<>* Tv8Context::GetClassTemplate(Tv8Object* object, TClassTemplate<>* defaultTemplate) const {
  TClassTemplate<>* found = _engine->FindClassTemplate(const_cast<Tv8Context*>(this), object);
  return found ? found : defaultTemplate;
}

void Tv8Context::RemoveClass(const std::string& name) { _engine->RemoveClass(name); }

TRef<Tv8JsObject> Tv8Context::NewObject() { return Tv8JsObject::New(this); }

TRef<Tv8PromiseResolver> Tv8Context::NewPromiseResolver() { return Tv8PromiseResolver::New(this); }

Variant Tv8Context::InvokeGet(Tv8Object* object, const std::string& name) {
  return Tv8CustomVariantType::ToOle(Tv8ObjectHelper::Get<Variant>(object, name));
}

Variant Tv8Context::InvokeCall(Tv8Object* object, const std::string& name, const TVariantArray& arguments) {
  return Tv8CustomVariantType::ToOle(Tv8ObjectHelper::Call<Variant, Variant>(object, name, arguments));
}

void Tv8Context::Error(TErrorData& record) {
  if (_error_callback) _error_callback(record);
}

void Tv8Context::Error(int32_t /*errorType*/, const std::string& message) {
  if (!_error_callback) return;
  Error(message, GetStackFrames(5));
}

void Tv8Context::Error(const std::string& message, const std::vector<Tv8StackFrameInfo>& frames) {
  if (!_error_callback) return;
  // The record shares the frames' texts: frames first, record after, so the record goes first.
  const std::u16string text = Utf8ToUtf16(message);
  Tv8ErrorData record;
  if (!frames.empty()) {
    record = frames.front();
    record._call_stack = const_cast<Tv8StackFrameInfo*>(frames.data());
    record._call_stack_size = static_cast<int32_t>(frames.size());
  }
  record._kind = 2;
  record._error = const_cast<char16_t*>(text.c_str());
  _error_callback(record);
}

void Tv8Context::ThrowException(int32_t errorType, const std::string& message, bool report) {
  _engine->CheckScriptThread("Tv8Context::ThrowException");
  const std::u16string text = Utf8ToUtf16(message);
  char16_t* error = v8_throw_exception(_engine->_isolate, _context, errorType, text.c_str());
  if (report) Error(errorType, message);
  v8CheckError(error);
}

namespace v8detail {

void ThrowIntoScript(Tv8Context* context, const char* message, int32_t errorType) noexcept {
  try {
    context->ThrowException(errorType, message ? message : "", false);
  } catch (...) {
    // Nothing runs that could receive it (the runtime library refused): nothing is left to do.
  }
}

}  // namespace v8detail

std::vector<Tv8StackFrameInfo> Tv8Context::GetStackFrames(int32_t depth) const {
  if (depth <= 0 || !_context) return {};
  std::vector<Tv8StackFrameInfo> frames(static_cast<size_t>(depth));
  int32_t count = v8_stack_info_get(_engine->_isolate, _context, frames.data()->Raw(), depth);
  frames.resize(static_cast<size_t>(count));
  return frames;
}

std::string Tv8Context::CurrentScriptURL() const {
  char16_t buffer[260] = {};
  v8CheckError(v8_function_script_name_or_source_url(_engine->_isolate, _context, buffer, 260));
  return Utf16ToUtf8(buffer);
}

std::string Tv8Context::CurrentScriptPath() const {
  char16_t buffer[260] = {};
  v8CheckError(v8_function_script_name_or_source_path(_engine->_isolate, _context, buffer, 260));
  return Utf16ToUtf8(buffer);
}

int32_t Tv8Context::ObjectCount() const { return v8_object_count(_engine->_isolate, _context); }

void Tv8Context::ProcessMessages(bool wait) {
  _engine->CheckScriptThread("Tv8Context::ProcessMessages");
  v8CheckError(v8_process_messages(_engine->_isolate, _context, _high_priority > 0 || wait ? 1000 : 10));
}

Tv8Debugger* Tv8Context::DebuggerStart(int32_t waitMs) {
  if (!_debugger) _debugger = std::make_unique<Tv8Debugger>(this);
  _debugger->Start(waitMs);
  return _debugger.get();
}

void Tv8Context::DebuggerStop() { _debugger.reset(); }

void Tv8Context::Enter() {
  _engine->CheckScriptThread("Tv8Context::Enter");
  v8CheckError(v8_context_enter(_engine->_isolate, _context));
}

void Tv8Context::Leave() { v8CheckError(v8_context_leave(_engine->_isolate, _context)); }

void Tv8Context::HighPriority(bool value) noexcept {
  if (value) {
    ++_high_priority;
  } else if (_high_priority > 0) {
    --_high_priority;  // a release without a request must not cancel a later request
  }
}

void Tv8Context::ErrorCallback(v8_error_record* record, void* data) noexcept {
  auto* self = static_cast<Tv8Context*>(data);
  if (!self || !self->_error_callback || !record) return;
  try {
    self->_error_callback(*reinterpret_cast<TErrorData*>(record));
  } catch (const std::exception& e) {
    // The runtime library cannot take an exception back; the log keeps what was lost.
    Log()->LogError("A script error callback failed", e.what());
  } catch (...) {
    Log()->LogError("A script error callback failed", "unknown exception");
  }
}

}  // namespace kestrova
