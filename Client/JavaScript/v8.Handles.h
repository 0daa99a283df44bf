// v8.Handles.h - module v8, object handles: native code's hold on script objects (Tv8JsObject and
// its family for promises, resolvers, module namespaces, functions, class constructors and
// arrays), the same access for every script-visible native object (Tv8ObjectHelper), handles in
// variants (Tv8CustomVariantType) and a dictionary that keeps its values' script objects alive.
#pragma once

#include <cstdint>
#include <string>

#include "Client.Export.h"
#include "Common.Classes.Containers.h"
#include "Common.Classes.Objects.h"
#include "v8.Context.h"
#include "v8.Values.h"

namespace kestrova {

//! What every script-visible native object (Tv8Object) can do with its own script object. The
//! property and call operations are defined with the evaluations (v8.Eval.h).
class KS_CLIENT_API Tv8ObjectHelper {
public:
  //! The object's context (nil without one, or when a handle's context was freed).
  static Tv8Context* js_context(const Tv8Object* object) noexcept;
  //! The current session of the object's context, nil without a context.
  static TSessionBase* js_session(const Tv8Object* object);
  //! Gives the object its script object when it has none: the class its context resolves for it,
  //! wrapped strongly when it has strong holders. Fails without context or script class.
  static void EnsureV8Object(Tv8Object* object);
  //! Reads a property of the object's script object as T.
  template <class T>
  static T Get(Tv8Object* object, const std::string& name);
  //! Writes a property of the object's script object from a T.
  template <class T>
  static void Set(Tv8Object* object, const std::string& name, const T& value);
  //! Calls a method of the object's script object with arguments of type A; with a success
  //! callback the call is asynchronous and gives the empty R.
  template <class R, class A>
  static R Call(Tv8Object* object, const std::string& name, const std::vector<A>& arguments,
                TSuccessCallback<R> success = {}, TErrorCallback error = {});
  //! True when the named property of the object's script object is a function.
  static bool FunctionExists(Tv8Object* object, const std::string& name);
  //! Adds a strong holder: the script object is not collected while there is one.
  static void MakeStrong(Tv8Object* object);
  //! Removes a strong holder; with none left the script object may be collected again.
  static void MakeWeak(Tv8Object* object);
  //! Seals the script object, when there is one.
  static void Seal(Tv8Object* object);
};

//! A handle on a script object. It holds one reference of the runtime library from its creation
//! until it is destroyed; that reference is weak (the object may be collected once no script
//! holds it) unless a holder makes it strong. A handle whose context was released or freed no
//! longer touches the library.
class KS_CLIENT_API Tv8JsObject : public Tv8Object {
public:
  //! Binds the handle to the context and the library handle; typeCode is the code it was made with.
  Tv8JsObject(Tv8Context* context, void* handle, int32_t typeCode);
  ~Tv8JsObject() override;
  //! Gives the object its script object when it has none (Tv8ObjectHelper::EnsureV8Object).
  void EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }

  //! A new empty script object (code 302).
  static TRef<Tv8JsObject> New(Tv8Context* context);
  //! Reads a property as T.
  template <class T>
  T Get(const std::string& name);
  //! Writes a property from a T.
  template <class T>
  void Set(const std::string& name, const T& value);
  //! True when the property is a function.
  bool FunctionExists(const std::string& name);
  //! Adds a strong holder.
  void MakeStrong();
  //! Removes a strong holder.
  void MakeWeak();
  //! Seals the script object.
  void Seal();
  //! The handle's context; nil once the context object was freed.
  Tv8Context* js_context() const noexcept;
  using Tv8Object::js_context;
  //! The current session of the handle's context.
  TSessionBase* js_session() const;

  int32_t _v8_type;             //!< the type code the handle was made with
  TRef<Tv8ContextLink> _link;   //!< tells whether the context still lives
};

//! A promise (code 305).
class KS_CLIENT_API Tv8Promise : public Tv8JsObject {
public:
  using Tv8JsObject::Tv8JsObject;
  ~Tv8Promise() override;
};

//! A promise resolver (code 306), which settles its promise from native code.
class KS_CLIENT_API Tv8PromiseResolver : public Tv8JsObject {
public:
  using Tv8JsObject::Tv8JsObject;
  ~Tv8PromiseResolver() override;
  //! A new resolver with a pending promise.
  static TRef<Tv8PromiseResolver> New(Tv8Context* context);
  //! The resolver's promise.
  TRef<Tv8Promise> GetPromise();
  //! Fulfils the promise with a value; its reactions run before the call returns.
  template <class T>
  void Resolve(const T& value);
  //! Rejects the promise with an Error of the message.
  void Reject(const std::string& message);
};

//! A module namespace (code 308).
class KS_CLIENT_API Tv8ModuleNamespace : public Tv8JsObject {
public:
  using Tv8JsObject::Tv8JsObject;
  ~Tv8ModuleNamespace() override;
};

//! Something scripts can call: a function or a class constructor.
class KS_CLIENT_API Tv8Callable : public Tv8JsObject, public ICallable {
public:
  using Tv8JsObject::Tv8JsObject;
  ~Tv8Callable() override;

  //! Calls with thisObject as receiver (nil: none); without a success callback the call completes
  //! before it returns and gives the result, with one it gives the empty R and the result goes
  //! to the callback later.
  template <class R, class... A>
  R CallAsFunction(Tv8Object* thisObject, const A&... arguments, TSuccessCallback<R> success = {},
                   TErrorCallback error = {});

  //! Calls with the callable itself as receiver; the result as an OLE-compatible variant.
  Variant Call(const TVariantArray& args) override;
  Variant Call0() override;
  Variant Call1(const Variant& a1) override;
  Variant Call2(const Variant& a1, const Variant& a2) override;
  Variant Call3(const Variant& a1, const Variant& a2, const Variant& a3) override;
  Variant Call4(const Variant& a1, const Variant& a2, const Variant& a3, const Variant& a4) override;
  Variant Call5(const Variant& a1, const Variant& a2, const Variant& a3, const Variant& a4,
                const Variant& a5) override;
};

//! A script function (code 307).
class KS_CLIENT_API Tv8Function : public Tv8Callable {
public:
  using Tv8Callable::Tv8Callable;
  ~Tv8Function() override;
  //! CallAsFunction<R, A...> of this function.
  template <class R, class... A>
  R Call(Tv8Object* receiver, const A&... arguments, TSuccessCallback<R> success = {}, TErrorCallback error = {}) {
    return this->template CallAsFunction<R, A...>(receiver, arguments..., std::move(success), std::move(error));
  }
  using Tv8Callable::Call;
};

//! A script class constructor (code 303).
class KS_CLIENT_API Tv8ClassConstructor : public Tv8Callable {
public:
  using Tv8Callable::Tv8Callable;
  ~Tv8ClassConstructor() override;
};

//! A script array (code 600).
class KS_CLIENT_API TV8Array : public Tv8JsObject {
public:
  using Tv8JsObject::Tv8JsObject;
  ~TV8Array() override;
  //! A new array of the length, made with the type code given.
  static TRef<TV8Array> New(Tv8Context* context, int32_t typeCode, int32_t length);
  //! The number of elements.
  int32_t Count();
  //! The element at a 0-based index as T.
  template <class T>
  T Get(int32_t index);
};

//! The variant types of the handle classes (512 to 518): a handle variant holds a counted
//! interface of its handle object; copying takes a reference, clearing drops it (the common
//! library's variant does both). These are the conversions OLE-style consumers need.
class KS_CLIENT_API Tv8CustomVariantType {
public:
  //! The type a variant of the type is promoted to: strings to OLE strings, handles to unknown
  //! interfaces, every other type to itself.
  static uint16_t OlePromotion(uint16_t type) noexcept;
  //! True for an unassigned variant.
  static bool IsClear(const Variant& v) noexcept;
  //! The source as type: a copy when it is empty, null or of that type; an unknown interface or
  //! dispatch variant of the same handle object for 13 or 9; otherwise the platform's conversion.
  static Variant CastTo(const Variant& source, uint16_t type);
  //! Empties the variant (its reference dropped).
  static void Clear(Variant& v) noexcept;
  //! A copy of the variant (with a reference of its own).
  static Variant Copy(const Variant& source);
  //! The variant as an OLE-compatible value (OlePromotion applied).
  static Variant ToOle(const Variant& v);
};

//! A dictionary of script-visible native objects that keeps their script objects alive: adding a
//! value takes a reference and makes it strong, removing it makes it weak again and drops the
//! reference; extracting changes neither.
template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class Tv8StrongObjectDictionary : public TDictionary<K, V*, Hash, KeyEqual> {
  static_assert(std::is_base_of_v<Tv8Object, V>, "Tv8StrongObjectDictionary holds Tv8Object descendants");

public:
  Tv8StrongObjectDictionary() = default;
  ~Tv8StrongObjectDictionary() override { this->Clear(); }

protected:
  void ValueNotify(V* const& value, TCollectionNotification action) override {
    TDictionary<K, V*, Hash, KeyEqual>::ValueNotify(value, action);
    if (!value) return;
    if (action == cnAdded) {
      value->__AddRef();
      Tv8ObjectHelper::MakeStrong(value);
    } else if (action == cnRemoved) {
      Tv8ObjectHelper::MakeWeak(value);
      value->__Release();
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Templates that need no evaluation

template <class T>
void Tv8PromiseResolver::Resolve(const T& value) {
  Tv8Context* context = js_context();
  KS_ASSERT(context && context->_context, "The promise resolver's script context was released");
  TArg<T> arg;
  TClassTemplate<>* noClass = nullptr;
  arg.function_promise_resolve(context, static_cast<v8_value>(_js_instance), TTypeHelper::GetV8Type<T>(), noClass,
                               value, false);
}

template <class T>
T TV8Array::Get(int32_t index) {
  Tv8Context* context = js_context();
  KS_ASSERT(context && context->_context, "The array's script context was released");
  TArg<T> arg;
  arg.init(context, TTypeHelper::GetV8Type<T>(), false);
  v8CheckError(v8_array_get(context->_engine->_isolate, context->_context, static_cast<v8_value>(_js_instance), index,
                            &arg._rec));
  arg.get(context);
  return std::move(arg._v);
}

}  // namespace kestrova
