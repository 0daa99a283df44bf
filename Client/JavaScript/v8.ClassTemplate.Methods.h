// v8.ClassTemplate.Methods.h - module v8, constructor and method templates: the typed
// constructor, instance method and static method templates of a class, synchronous or
// asynchronous (the call gives a promise, the native work runs on a pool task), with fixed or
// open argument lists.
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "v8.Async.h"
#include "v8.ClassTemplate.h"
#include "v8.FunctionTemplate.Typed.h"

namespace kestrova {

namespace v8detail {

//! True for member names that scripts should not list ("__" in front).
inline bool IsInternalName(const std::string& name) { return name.size() >= 2 && name[0] == '_' && name[1] == '_'; }

//! What one asynchronous call keeps until its promise is settled: the receiver, the converted
//! arguments (their records hold converted objects), the result and the promise's resolver.
//! Created and released on the main thread.
template <class R, class... A>
class TAsyncCall : public TInterfacedObject {
public:
  TAsyncCall(Tv8Context* context, TFunctionData* record) : _context(context), _link(context->_link), _record(record) {}
  ~TAsyncCall() override {
    // Records of a released context must not touch it; the library dropped their engine data.
    if (!_link->Live()) _arguments.Forget();
  }

  //! Settles the promise with the result (on the main thread); a conversion failure raises and
  //! leaves the resolver for the rejection.
  void Resolve() {
    if (!_resolver) return;
    if constexpr (std::is_void_v<R>) {
      TArg<void> value;
      TClassTemplate<>* none = nullptr;
      value.set(_context, _record->_result_type, none);
      Settle(value._rec);
    } else {
      TArg<R> value;
      auto* cached = static_cast<TClassTemplate<>*>(_record->_result_type_template);
      value.set(_context, _record->_result_type, cached, _result);
      _record->_result_type_template = cached;
      Settle(value._rec);
    }
  }
  //! Rejects the promise with the message (on the main thread).
  void Reject(const std::string& message) {
    void* resolver = std::exchange(_resolver, nullptr);
    if (!resolver) return;
    const std::u16string text = Utf8ToUtf16(message);
    v8CheckError(v8_promise_reject(_context->_engine->_isolate, _context->_context, static_cast<v8_value>(resolver),
                                   text.c_str(), true));
  }
  //! Hands the resolver back unsettled (the start failed).
  void Abandon() noexcept {
    void* resolver = std::exchange(_resolver, nullptr);
    if (!resolver || !_link->Live()) return;
    v8_arg_record record{V8_TYPE_PROMISE_RESOLVER, nullptr, -1, resolver};
    v8_value_clear_ex(_context->_engine->_isolate, _context->_context, &record);
  }

  Tv8Context* _context;              //!< the calling context
  TRef<Tv8ContextLink> _link;        //!< whether it still lives
  TFunctionData* _record;            //!< the member's record (result code and cached class)
  TRef<Tv8Object> _self;             //!< the receiver of an instance method, kept alive
  TCallArguments<A...> _arguments;   //!< the converted arguments
  std::conditional_t<std::is_void_v<R>, std::nullptr_t, R> _result{};  //!< the native result
  void* _resolver = nullptr;         //!< the promise's resolver until it is settled

private:
  void Settle(const v8_arg_record& value) {
    // The one-shot resolver is handed back by the library, also when it fails.
    void* resolver = std::exchange(_resolver, nullptr);
    v8CheckError(v8_promise_resolve(_context->_engine->_isolate, _context->_context, static_cast<v8_value>(resolver),
                                    &value, true));
  }
};

//! The asynchronous call: the arguments are read now (a failure fails the call before anything
//! starts), the result becomes a promise, and call(values...) runs on a pool task.
template <class R, class... A, class F>
void CallAsync(Tv8Context* context, v8_callback_info info, TFunctionData& record, Tv8Object* self, F call) {
  auto pending = MakeRef<TAsyncCall<R, A...>>(context, &record);
  pending->_self = self;
  pending->_arguments.Read(context, info,
                           CodesAt(reinterpret_cast<const uint8_t*>(&record) + offsetof(TFunctionData, _args_types)));
  char16_t* error = nullptr;
  pending->_resolver = v8_function_result_promise_resolver(info, &error);
  v8CheckError(error);
  try {
    TAsync::Run(
        context,
        [pending, call] {
          if constexpr (std::is_void_v<R>) {
            pending->_arguments.Apply(call);
          } else {
            pending->_result = pending->_arguments.Apply(call);
          }
        },
        [pending] { pending->Resolve(); }, [pending](const std::string& message) { pending->Reject(message); });
  } catch (...) {
    // Nothing will settle the promise: its resolver goes back now, the call's record with this scope.
    pending->Abandon();
    throw;
  }
}

}  // namespace v8detail

//! The constructor of class T with arguments A (the last may be a TOpenArray<E>: the open-array
//! constructor takes that and nothing before it).
template <class T, class... A>
class TClassConstructorTemplate<T, A...> : public TClassConstructorTemplate<> {
public:
  using TCallback = TConstructorCallback<T, A...>;

  //! The constructor of the class; writes the argument type codes into the class record.
  TClassConstructorTemplate(TClassTemplate<>* classTemplate, std::string description, TCallback callback)
      : TClassConstructorTemplate<>(&classTemplate->_class_data, std::move(description)),
        _callback(std::move(callback)) {
    static_assert(!v8detail::EndsWithOpenArray<A...>() || sizeof...(A) == 1,
                  "an open-array constructor takes the open array only");
    std::array<int32_t, 10> codes = v8detail::ArgCodes<A...>();
    v8detail::StoreCodes(reinterpret_cast<uint8_t*>(_class_data) + offsetof(TClassTemplateClassData, _new_args_types),
                         codes);
    _class_data->_new_args_count = v8detail::ArgsCount<A...>();
    _callable = true;
  }

  //! Called by the runtime library when a script constructs an object of the class.
  static void* ObjectNewCallback(v8_value instance, v8_callback_info info, const char16_t* className, void* context,
                                 void* data) noexcept {
    auto* self = static_cast<TClassConstructorTemplate*>(static_cast<TClassConstructorTemplate<>*>(data));
    auto* ctx = static_cast<Tv8Context*>(context);
    self->CountCall();
    Tv8Object* made = nullptr;
    v8detail::Guarded(ctx, [&] {
      v8detail::TCallArguments<A...> arguments;
      arguments.Read(ctx, info,
                     v8detail::CodesAt(reinterpret_cast<const uint8_t*>(self->_class_data) +
                                       offsetof(TClassTemplateClassData, _new_args_types)));
      const std::string name = className ? Utf16ToUtf8(className) : std::string();
      TRef<T> object(arguments.Apply(
          [&](const auto&... values) { return self->_callback(ctx, name, static_cast<void*>(instance), values...); }));
      if (!object) return;
      if (object->_js_instance) {
        // A native object has one script object: a constructor that gives one that scripts see
        // already (the session's generator of the class's name) makes `new` give its script object.
        KS_ASSERT(object->_js_context == ctx, "A script constructor must not give " + object->ClassName() +
                                                  " that the scripts of another context see");
        TArg<T*> result;
        TClassTemplate<>* none = nullptr;
        result.function_return(ctx, info, TTypeHelper::GetV8Type<T*>(), none, object.get());
        return;
      }
      Init<T>(ctx, object.get(), instance);
      made = object.get();  // alive: the script object holds it now
    });
    return made;
  }

  TCallback _callback;  //!< the native constructor
};

//! The constructor of class T whose arguments are all collected, as E.
template <class T, class E>
using TClassOpenArrayConstructorTemplate = TClassConstructorTemplate<T, TOpenArray<E>>;

//! An instance method of class T with result R and arguments A (the last may be a TOpenArray<E>).
template <class T, class R, class... A>
class TClassFunctionTemplate<T, R, A...> : public TClassFunctionTemplate<> {
public:
  using TCallback = TMethodCallback<T, R, A...>;

  //! The method of the class; with a callback it is handed to the runtime library.
  TClassFunctionTemplate(TClassTemplate<>* classTemplate, std::string name, std::string description, bool async,
                         TCallback callback)
      : TClassFunctionTemplate<>(std::move(name), std::move(description), async), _class_template(classTemplate),
        _callback(std::move(callback)) {
    _func_data._func = reinterpret_cast<void*>(&ObjectFunctionCallback);
    _func_data._data = static_cast<void*>(this);
    v8detail::FillSignature<R, A...>(_func_data, classTemplate->_engine);
    if (!_callback) return;
    classTemplate->RequireTemplate("method " + _name);
    v8CheckError(v8_class_template_method(classTemplate->_isolate, classTemplate->_class_data._template, Record(),
                                          v8detail::IsInternalName(_name)));
    _callable = true;
  }

  //! Called by the runtime library when a script calls the method on an object of the class.
  static void ObjectFunctionCallback(void* self, v8_callback_info info, void* context, void* data) noexcept {
    auto* method = static_cast<TClassFunctionTemplate*>(data);
    auto* ctx = static_cast<Tv8Context*>(context);
    method->CountCall();
    T* receiver = static_cast<T*>(static_cast<Tv8Object*>(self));
    v8detail::Guarded(ctx, [&] {
      auto call = [method, ctx, receiver](const auto&... values) -> R {
        return method->_callback(ctx, receiver, values...);
      };
      if (method->_async) {
        v8detail::CallAsync<R, A...>(ctx, info, method->_func_data, receiver, call);
      } else {
        v8detail::CallAndReturn<R, A...>(ctx, info, method->_func_data, call);
      }
    });
  }

  TClassTemplate<>* _class_template;  //!< the owning class (not owned)
  TCallback _callback;                //!< the native method
};

//! The instance method whose last parameter collects the remaining arguments as E.
template <class T, class R, class E, class... A>
using TClassFunctionOpenArrayTemplate = TClassFunctionTemplate<T, R, A..., TOpenArray<E>>;

//! A static method of class T with result R and arguments A (the last may be a TOpenArray<E>).
template <class T, class R, class... A>
class TClassStaticFunctionTemplate<T, R, A...> : public TClassStaticFunctionTemplate<> {
public:
  using TCallback = TStaticMethodCallback<R, A...>;

  //! The static method of the class; with a callback it is handed to the runtime library.
  TClassStaticFunctionTemplate(TClassTemplate<>* classTemplate, std::string name, std::string description, bool async,
                               TCallback callback)
      : TClassStaticFunctionTemplate<>(std::move(name), std::move(description), async),
        _class_template(classTemplate), _callback(std::move(callback)) {
    _func_data._func = reinterpret_cast<void*>(&ObjectStaticFunctionCallback);
    _func_data._data = static_cast<void*>(this);
    v8detail::FillSignature<R, A...>(_func_data, classTemplate->_engine);
    if (!_callback) return;
    classTemplate->RequireTemplate("static method " + _name);
    v8CheckError(v8_class_template_static_method(classTemplate->_isolate, classTemplate->_class_data._template,
                                                 Record(), v8detail::IsInternalName(_name)));
    _callable = true;
  }

  //! Called by the runtime library when a script calls the static method.
  static void ObjectStaticFunctionCallback(v8_callback_info info, void* context, void* data) noexcept {
    auto* method = static_cast<TClassStaticFunctionTemplate*>(data);
    auto* ctx = static_cast<Tv8Context*>(context);
    method->CountCall();
    v8detail::Guarded(ctx, [&] {
      auto call = [method, ctx](const auto&... values) -> R { return method->_callback(ctx, values...); };
      if (method->_async) {
        v8detail::CallAsync<R, A...>(ctx, info, method->_func_data, nullptr, call);
      } else {
        v8detail::CallAndReturn<R, A...>(ctx, info, method->_func_data, call);
      }
    });
  }

  TClassTemplate<>* _class_template;  //!< the owning class (not owned)
  TCallback _callback;                //!< the native method
};

//! The static method whose last parameter collects the remaining arguments as E.
template <class T, class R, class E, class... A>
using TClassStaticFunctionOpenArrayTemplate = TClassStaticFunctionTemplate<T, R, A..., TOpenArray<E>>;

}  // namespace kestrova
