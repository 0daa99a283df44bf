// v8.Eval.h - module v8, evaluation and calls: Tv8Eval<T>, the one way native code runs script
// code (a script text, a compilation, a property read or write, a function, method or
// constructor call), synchronously or with the outcome reported through callbacks later; and
// the operations of the context and the handles that go through it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Client.Export.h"
#include "Common.Classes.Containers.h"
#include "Common.Rtl.Unicode.h"
#include "v8.Context.h"
#include "v8.Errors.h"
#include "v8.Handles.h"
#include "v8.Values.h"

namespace kestrova {

namespace v8detail {
//! Holds a script object strong for a scope: a function a native caller has only weakly (one it
//! just evaluated) must outlive the conversion of its arguments, which may collect.
class THeldStrong {
public:
  explicit THeldStrong(Tv8Object* object) : fObject(object) {
    if (fObject) Tv8ObjectHelper::MakeStrong(fObject);
  }
  ~THeldStrong() {
    if (fObject) Tv8ObjectHelper::MakeWeak(fObject);
  }
  THeldStrong(const THeldStrong&) = delete;
  THeldStrong& operator=(const THeldStrong&) = delete;

private:
  Tv8Object* fObject;
};
}  // namespace v8detail

//! The part of Tv8Eval<T> that does not depend on T: the call context, the error details and
//! the error callback. Counted: an asynchronous operation holds one reference of its own until
//! the library reports the outcome.
class KS_CLIENT_API Tv8EvalBase : public TInterfacedObject {
public:
  //! An evaluation on the context, without callbacks or error details.
  explicit Tv8EvalBase(Tv8Context* context);
  ~Tv8EvalBase() override;

  //! Compiles the code under the script name without running it; the library's answer.
  bool Compile(const std::string& scriptName, const std::string& code);
  //! The message of the error details; empty when there are none.
  std::string Error() const;
  //! The error details: nil before the first error.
  TErrorData* ErrorData() const noexcept { return _error_details.get(); }
  //! Records an error record and hands it to the error callback (see EvalErrorCallback).
  void Error(TErrorData* record);
  //! Records a message (kind 2) and hands it to the error callback.
  void Error(const std::string& message);
  //! The library's completion with an error; data is the evaluation.
  static void EvalErrorCallback(v8_error_record* record, void* data) noexcept;

  TCallContext _call_context;                     //!< handed to the library with every operation
  Tv8Context* _context;                           //!< the context the evaluation was made for
  TRef<Tv8ContextLink> _link;                     //!< tells whether that context still lives
  std::unique_ptr<Tv8ErrorData> _error_details;   //!< nil until the first error
  TErrorCallback _error_callback;                 //!< receives error records; may be empty

protected:
  //! The context while its runtime context lives; raises once it was released or freed.
  Tv8Context* LiveContext() const;
  //! Prepares the call context of an operation; an asynchronous one takes its own reference.
  v8_call_context* Begin(bool async, v8_success_proc onSuccess, v8_error_proc onError);
  //! After the library call: an asynchronous start that failed gets no completion, so its
  //! reference goes now; a failure text raises.
  void End(bool async);
  //! The receiver's engine object for a call (made when it has none), or nil for no receiver.
  static v8_value Receiver(Tv8Object* receiver, bool required);
};

//! One evaluation or call into scripts with a result of native type T (void for none). Create it
//! with New and hold it (TSmartPointer, TRef) while the operation runs; an asynchronous
//! operation (one given a success callback) keeps the object alive until its outcome arrives.
template <class T>
class Tv8Eval : public Tv8EvalBase {
public:
  using Tv8EvalBase::Error;

  //! An evaluation on the context.
  explicit Tv8Eval(Tv8Context* context) : Tv8EvalBase(context) {}

  //! Evaluates the code under the script name.
  T Run(const std::string& scriptName, const std::string& code, TSuccessCallback<T> success = {},
        TErrorCallback error = {});
  //! Reads the named property of an engine object; a failure raises with the library's text.
  T Get(v8_value object, const std::string& name);
  //! Writes the named property of an engine object.
  template <class V = T>
  void Set(v8_value object, const std::string& name, const V& value);
  //! Calls the script class constructor with no arguments; no callbacks are used.
  T ConstructorCall(Tv8Callable* constructor);
  //! Calls a function with receiver as `this` (nil: none) and the arguments in order.
  template <class... A>
  T FunctionCall(Tv8Object* receiver, Tv8Callable* function, const A&... arguments, TSuccessCallback<T> success = {},
                 TErrorCallback error = {});
  //! Calls a function with an array of arguments of one type.
  template <class A>
  T FunctionCall(Tv8Object* receiver, Tv8Callable* function, const std::vector<A>& arguments,
                 TSuccessCallback<T> success = {}, TErrorCallback error = {});
  //! Calls the named method of the receiver (its engine object made when it has none).
  template <class... A>
  T FunctionCall(Tv8Object* receiver, const std::string& methodName, const A&... arguments,
                 TSuccessCallback<T> success = {}, TErrorCallback error = {});
  //! Calls the named method with an array of arguments of one type.
  template <class A>
  T FunctionCall(Tv8Object* receiver, const std::string& methodName, const std::vector<A>& arguments,
                 TSuccessCallback<T> success = {}, TErrorCallback error = {});
  //! The result an asynchronous completion delivered (synchronous operations do not store theirs).
  T Result() const {
    if constexpr (!std::is_void_v<T>) return _result;
  }
  //! The library's completion with a value; data is the evaluation.
  static void EvalSuccessCallback(v8_value value, void* data) noexcept;

  //! The result an asynchronous completion delivered.
  std::conditional_t<std::is_void_v<T>, std::nullptr_t, T> _result{};
  TSuccessCallback<T> _success_callback;  //!< receives the result of an asynchronous operation

private:
  //! Keeps the callbacks of an operation; true when it is asynchronous.
  bool Store(TSuccessCallback<T> success, TErrorCallback error);
  //! Runs call with the argument records of the values, in order.
  template <class... A, class F>
  T WithArguments(F call, const A&... arguments);
  template <class A, class F>
  T WithArray(F call, const std::vector<A>& arguments);
  //! The shared end of a call: the library call, then the result.
  template <class F>
  T Finish(bool async, F call);
};

// ---------------------------------------------------------------------------------------------
// Tv8Eval<T>

template <class T>
bool Tv8Eval<T>::Store(TSuccessCallback<T> success, TErrorCallback error) {
  _success_callback = std::move(success);
  _error_callback = std::move(error);
  return static_cast<bool>(_success_callback);
}

template <class T>
template <class F>
T Tv8Eval<T>::Finish(bool async, F call) {
  TArg<T> result;
  result.init(LiveContext(), TTypeHelper::GetV8Type<T>(), false);
  call(Begin(async, &Tv8Eval<T>::EvalSuccessCallback, &Tv8EvalBase::EvalErrorCallback),
       async ? nullptr : &result._rec);
  End(async);
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    if (async) return T{};  // the result goes to the success callback
    result.get(_context);
    return std::move(result._v);
  }
}

template <class T>
T Tv8Eval<T>::Run(const std::string& scriptName, const std::string& code, TSuccessCallback<T> success,
                  TErrorCallback error) {
  TRef<Tv8EvalBase> keep(this);
  const bool async = Store(std::move(success), std::move(error));
  const std::u16string name = Utf8ToUtf16(scriptName), source = Utf8ToUtf16(code);
  return Finish(async, [&](v8_call_context* cc, v8_arg_record* result) {
    ++_context->_evaluations;
    v8_eval_script(cc, name.c_str(), source.c_str(), result);
  });
}

template <class T>
T Tv8Eval<T>::Get(v8_value object, const std::string& name) {
  TRef<Tv8EvalBase> keep(this);
  Store({}, {});
  Tv8Context* context = LiveContext();
  TArg<T> result;
  result.init(context, TTypeHelper::GetV8Type<T>(), false);
  const std::u16string key = Utf8ToUtf16(name);
  v8CheckError(v8_object_get(Begin(false, &Tv8Eval<T>::EvalSuccessCallback, &Tv8EvalBase::EvalErrorCallback), object,
                             key.c_str(), &result._rec));
  if constexpr (!std::is_void_v<T>) {
    result.get(context);
    return std::move(result._v);
  }
}

template <class T>
template <class V>
void Tv8Eval<T>::Set(v8_value object, const std::string& name, const V& value) {
  TRef<Tv8EvalBase> keep(this);
  Store({}, {});
  Tv8Context* context = LiveContext();
  TArg<V> arg;
  TClassTemplate<>* classTemplate = nullptr;
  arg.set(context, TTypeHelper::GetV8Type<V>(), classTemplate, value);
  const std::u16string key = Utf8ToUtf16(name);
  v8_object_set(Begin(false, &Tv8Eval<T>::EvalSuccessCallback, &Tv8EvalBase::EvalErrorCallback), object, key.c_str(),
                &arg._rec);
  End(false);
}

template <class T>
T Tv8Eval<T>::ConstructorCall(Tv8Callable* constructor) {
  TRef<Tv8EvalBase> keep(this);
  Tv8Context* context = LiveContext();
  TArg<T> result;
  result.init(context, TTypeHelper::GetV8Type<T>(), false);
  v8_constructor_call(Begin(false, nullptr, nullptr), constructor ? static_cast<v8_value>(constructor->_js_instance) : nullptr,
                      &result._rec, 0, nullptr);
  End(false);
  if constexpr (!std::is_void_v<T>) {
    result.get(context);
    return std::move(result._v);
  }
}

template <class T>
template <class... A, class F>
T Tv8Eval<T>::WithArguments(F call, const A&... arguments) {
  Tv8Context* context = LiveContext();
  std::tuple<TArg<A>...> records;
  std::array<v8_arg_record*, sizeof...(A) + 1> addresses{};
  TClassTemplate<>* classTemplate = nullptr;  // local to the call
  std::apply(
      [&](auto&... record) {
        size_t i = 0;
        (..., (record.set(context, TTypeHelper::GetV8Type<A>(), classTemplate, arguments), addresses[i++] = &record._rec));
      },
      records);
  return call(static_cast<int32_t>(sizeof...(A)), sizeof...(A) ? addresses.data() : nullptr);
}

template <class T>
template <class A, class F>
T Tv8Eval<T>::WithArray(F call, const std::vector<A>& arguments) {
  Tv8Context* context = LiveContext();
  auto records = std::make_unique<TArg<A>[]>(arguments.size());
  std::vector<v8_arg_record*> addresses(arguments.size());
  TClassTemplate<>* classTemplate = nullptr;
  for (size_t i = 0; i < arguments.size(); ++i) {
    records[i].set(context, TTypeHelper::GetV8Type<A>(), classTemplate, arguments[i]);
    addresses[i] = &records[i]._rec;
  }
  return call(static_cast<int32_t>(arguments.size()), arguments.empty() ? nullptr : addresses.data());
}

template <class T>
template <class... A>
T Tv8Eval<T>::FunctionCall(Tv8Object* receiver, Tv8Callable* function, const A&... arguments,
                           TSuccessCallback<T> success, TErrorCallback error) {
  TRef<Tv8EvalBase> keep(this);
  const v8detail::THeldStrong held(function);
  v8_value self = Receiver(receiver, false);
  const bool async = Store(std::move(success), std::move(error));
  return WithArguments<A...>(
      [&](int32_t argc, v8_arg_record** argv) {
        return Finish(async, [&](v8_call_context* cc, v8_arg_record* result) {
          v8_function_call(cc, self, function ? static_cast<v8_value>(function->_js_instance) : nullptr, result, argc, argv);
        });
      },
      arguments...);
}

template <class T>
template <class A>
T Tv8Eval<T>::FunctionCall(Tv8Object* receiver, Tv8Callable* function, const std::vector<A>& arguments,
                           TSuccessCallback<T> success, TErrorCallback error) {
  TRef<Tv8EvalBase> keep(this);
  const v8detail::THeldStrong held(function);
  v8_value self = Receiver(receiver, false);
  const bool async = Store(std::move(success), std::move(error));
  return WithArray(
      [&](int32_t argc, v8_arg_record** argv) {
        return Finish(async, [&](v8_call_context* cc, v8_arg_record* result) {
          v8_function_call(cc, self, function ? static_cast<v8_value>(function->_js_instance) : nullptr, result, argc, argv);
        });
      },
      arguments);
}

template <class T>
template <class... A>
T Tv8Eval<T>::FunctionCall(Tv8Object* receiver, const std::string& methodName, const A&... arguments,
                           TSuccessCallback<T> success, TErrorCallback error) {
  TRef<Tv8EvalBase> keep(this);
  v8_value self = Receiver(receiver, true);
  const bool async = Store(std::move(success), std::move(error));
  const std::u16string name = Utf8ToUtf16(methodName);
  return WithArguments<A...>(
      [&](int32_t argc, v8_arg_record** argv) {
        return Finish(async, [&](v8_call_context* cc, v8_arg_record* result) {
          v8_object_function_call(cc, self, name.c_str(), result, argc, argv);
        });
      },
      arguments...);
}

template <class T>
template <class A>
T Tv8Eval<T>::FunctionCall(Tv8Object* receiver, const std::string& methodName, const std::vector<A>& arguments,
                           TSuccessCallback<T> success, TErrorCallback error) {
  TRef<Tv8EvalBase> keep(this);
  v8_value self = Receiver(receiver, true);
  const bool async = Store(std::move(success), std::move(error));
  const std::u16string name = Utf8ToUtf16(methodName);
  return WithArray(
      [&](int32_t argc, v8_arg_record** argv) {
        return Finish(async, [&](v8_call_context* cc, v8_arg_record* result) {
          v8_object_function_call(cc, self, name.c_str(), result, argc, argv);
        });
      },
      arguments);
}

template <class T>
void Tv8Eval<T>::EvalSuccessCallback(v8_value value, void* data) noexcept {
  auto* self = static_cast<Tv8Eval<T>*>(static_cast<Tv8EvalBase*>(data));
  const bool async = self->_call_context._async;
  if (value) {
    try {
      Tv8Context* context = self->LiveContext();
      // The record goes before the reference below: with hold it keeps an object result alive
      // while the success callback runs, and nothing of it may outlive the evaluation.
      TArg<T> arg;
      arg.init(context, TTypeHelper::GetV8Type<T>(), static_cast<bool>(self->_success_callback));
      TArgBase::check_report_exception(
          context, v8_value_get(context->_engine->_isolate, context->_context, nullptr, value, &arg._rec));
      arg.get(context);
      if constexpr (std::is_void_v<T>) {
        if (self->_success_callback) self->_success_callback();
      } else {
        self->_result = arg._v;
        if (self->_success_callback) self->_success_callback(self->_result);
      }
    } catch (const std::exception& e) {
      self->Error(std::string("Error getting javascript evaluation result value: ") + e.what());
    } catch (...) {
      self->Error(std::string("Error getting javascript evaluation result value: unknown exception"));
    }
  }
  if (async) self->__Release();  // may destroy the evaluation
}

// ---------------------------------------------------------------------------------------------
// The context's, the helper's and the handles' operations that evaluate

template <class T>
T Tv8Context::Eval(const std::string& scriptName, const std::string& code, TSuccessCallback<T> success,
                   TErrorCallback error) {
  TSmartPointer<Tv8Eval<T>> eval(::kestrova::New<Tv8Eval<T>>(this));
  return eval->Run(scriptName, code, std::move(success), std::move(error));
}

template <class T>
T Tv8Context::ThreadSafeEval(const std::string& scriptName, const std::string& code) {
  if (CurrentThreadId() == _thread) return Eval<T>(scriptName, code);
  if constexpr (std::is_void_v<T>) {
    RunOnContextThread([&](Tv8Context* context) { context->Eval<void>(scriptName, code); });
  } else {
    std::optional<T> result;
    RunOnContextThread([&](Tv8Context* context) { result.emplace(context->Eval<T>(scriptName, code)); });
    return std::move(*result);
  }
}

template <class T>
TRef<T> Tv8Context::NewEvent() {
  static_assert(std::is_base_of_v<Tv8JsObject, T>, "script event objects are Tv8JsObject descendants");
  KS_ASSERT(_context, "The script context was released");
  _engine->CheckScriptThread("Making a script object handle");
  char16_t* error = nullptr;
  void* handle = v8_object_new(_engine->_isolate, _context, nullptr, nullptr, nullptr, nullptr, 0, &error);
  v8CheckError(error);
  return MakeRef<T>(this, handle, V8_TYPE_OBJECT);
}

template <class T>
T Tv8ObjectHelper::Get(Tv8Object* object, const std::string& name) {
  EnsureV8Object(object);
  TSmartPointer<Tv8Eval<T>> eval(::kestrova::New<Tv8Eval<T>>(js_context(object)));
  return eval->Get(static_cast<v8_value>(object->_js_instance), name);
}

template <class T>
void Tv8ObjectHelper::Set(Tv8Object* object, const std::string& name, const T& value) {
  EnsureV8Object(object);
  TSmartPointer<Tv8Eval<void>> eval(::kestrova::New<Tv8Eval<void>>(js_context(object)));
  eval->Set(static_cast<v8_value>(object->_js_instance), name, value);
}

template <class R, class A>
R Tv8ObjectHelper::Call(Tv8Object* object, const std::string& name, const std::vector<A>& arguments,
                        TSuccessCallback<R> success, TErrorCallback error) {
  EnsureV8Object(object);
  TSmartPointer<Tv8Eval<R>> eval(::kestrova::New<Tv8Eval<R>>(js_context(object)));
  return eval->FunctionCall(object, name, arguments, std::move(success), std::move(error));
}

template <class T>
T Tv8JsObject::Get(const std::string& name) {
  return Tv8ObjectHelper::Get<T>(this, name);
}

template <class T>
void Tv8JsObject::Set(const std::string& name, const T& value) {
  Tv8ObjectHelper::Set<T>(this, name, value);
}

template <class R, class... A>
R Tv8Callable::CallAsFunction(Tv8Object* thisObject, const A&... arguments, TSuccessCallback<R> success,
                              TErrorCallback error) {
  Tv8Context* context = js_context();
  KS_ASSERT(context, "The function's script context was freed");
  TSmartPointer<Tv8Eval<R>> eval(::kestrova::New<Tv8Eval<R>>(context));
  return eval->template FunctionCall<A...>(thisObject, static_cast<Tv8Callable*>(this), arguments..., std::move(success),
                                           std::move(error));
}

}  // namespace kestrova
