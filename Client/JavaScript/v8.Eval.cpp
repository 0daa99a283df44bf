// v8.Eval.cpp - module v8, evaluation and calls: the parts of an evaluation that do not depend
// on its result type (the call context, error details, the error completion).
#include "v8.Eval.h"

#include "Common.Log.h"

namespace kestrova {

namespace {

// An error callback belongs to the host; what it raises must not reach the runtime library.
void Deliver(const TErrorCallback& callback, TErrorData& record) noexcept {
  try {
    callback(record);
  } catch (const std::exception& e) {
    Log()->LogError("A script error callback failed", e.what());
  } catch (...) {
    Log()->LogError("A script error callback failed", "unknown exception");
  }
}

}  // namespace

Tv8EvalBase::Tv8EvalBase(Tv8Context* context) : _context(context), _link(context ? context->_link : nullptr) {}

Tv8EvalBase::~Tv8EvalBase() = default;

Tv8Context* Tv8EvalBase::LiveContext() const {
  Tv8Context* context = _link ? _link->Live() : nullptr;
  if (!context) throw Exception("The script context of the evaluation was released");
  context->_engine->CheckScriptThread("An evaluation or call into scripts (Tv8Eval)");
  return context;
}

v8_call_context* Tv8EvalBase::Begin(bool async, v8_success_proc onSuccess, v8_error_proc onError) {
  Tv8Context* context = LiveContext();
  if (async) __AddRef();  // dropped by the completion, or by End when none will come
  return _call_context.Init(context->_engine->_isolate, context->_context, async, onSuccess, onError,
                            static_cast<Tv8EvalBase*>(this));
}

void Tv8EvalBase::End(bool async) {
  // The library reports a failed asynchronous start only as a text; no completion follows it.
  if (async && _call_context._error) __Release();
  _call_context.CheckError();
}

v8_value Tv8EvalBase::Receiver(Tv8Object* receiver, bool required) {
  (void)required;  // a missing required receiver is refused by the library with its text
  if (!receiver) return nullptr;
  Tv8ObjectHelper::EnsureV8Object(receiver);
  return static_cast<v8_value>(receiver->_js_instance);
}

bool Tv8EvalBase::Compile(const std::string& scriptName, const std::string& code) {
  TRef<Tv8EvalBase> keep(this);
  const std::u16string name = Utf8ToUtf16(scriptName), source = Utf8ToUtf16(code);
  const bool valid = v8_compile(Begin(false, nullptr, nullptr), name.c_str(), source.c_str());
  End(false);
  return valid;
}

std::string Tv8EvalBase::Error() const {
  return _error_details && _error_details->_error ? Utf16ToUtf8(_error_details->_error) : std::string();
}

void Tv8EvalBase::Error(TErrorData* record) {
  if (!_error_details) {
    _error_details = std::make_unique<Tv8ErrorData>();
  } else {
    _error_details->Clear();
  }
  if (!record || !_error_callback) return;
  Deliver(_error_callback, *record);  // the library's record: valid during this call only
  if (!record->_handled) _error_details->Takeover(record);
}

void Tv8EvalBase::Error(const std::string& message) {
  if (!_error_details) {
    _error_details = std::make_unique<Tv8ErrorData>();
  } else {
    _error_details->Clear();
  }
  std::u16string text = Utf8ToUtf16(message);
  TErrorData source;
  source._kind = 2;
  source._error = text.data();
  source._line = -1;
  source._column = -1;
  _error_details->Takeover(&source);
  if (_error_callback) Deliver(_error_callback, *_error_details);
}

void Tv8EvalBase::EvalErrorCallback(v8_error_record* record, void* data) noexcept {
  auto* self = static_cast<Tv8EvalBase*>(data);
  const bool async = self->_call_context._async;
  try {
    if (record && !record->_handled) self->Error(reinterpret_cast<TErrorData*>(record));
  } catch (...) {
    // Recording the error failed (out of memory): nothing can be reported.
  }
  if (async) self->__Release();  // may destroy the evaluation
}

}  // namespace kestrova
