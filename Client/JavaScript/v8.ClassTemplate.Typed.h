// v8.ClassTemplate.Typed.h - module v8, the registration operations of TClassTemplate<T>:
// constructor, inheritance, members, handlers, constants and declaration lines, and the global
// function through which scripts register subclasses of a native class (derived-class
// registration).
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "v8.ClassTemplate.Methods.h"
#include "v8.ClassTemplate.Properties.h"
#include "v8.Handles.h"

namespace kestrova {

//! The global function "__register_class_derived_from_" + the class name of class T: a script
//! calls it with a base class name (empty: the class itself), the name of its own subclass, the
//! subclass's constructor and, optionally, a data-class object; from then on native objects can be
//! shown to scripts as objects of that subclass.
template <class T>
class TDerivedClassRegistrationFunctionTemplate
    : public TFunctionTemplate<void, std::u16string, std::u16string, TRef<Tv8ClassConstructor>, Tv8Object*> {
  using TBase = TFunctionTemplate<void, std::u16string, std::u16string, TRef<Tv8ClassConstructor>, Tv8Object*>;

public:
  //! The registration function of the class, placed in the engine's global template.
  explicit TDerivedClassRegistrationFunctionTemplate(TClassTemplate<T>* owner)
      : TBase(owner->_engine, "__register_class_derived_from_" + owner->_name, {},
              [owner](Tv8Context* context, const std::u16string& baseName, const std::u16string& name,
                      const TRef<Tv8ClassConstructor>& constructor, Tv8Object* const& dataClass) {
                // The owner is captured as a plain pointer. It holds this function in
                // _derived_registration and drops it in its own destructor.
                owner->RegisterDerived(context, baseName, name, constructor, dataClass);
              }) {}
};

// Only the record is prepared here: the native class name goes to the base constructor, which also
// takes it as the script name when name is empty. The runtime template does not exist until New
// makes it.
template <class T>
TClassTemplate<T>::TClassTemplate(Tv8Engine* engine, const std::string& name)
    : TClassTemplate<void>(engine, name, ClassNameOf(typeid(T))) {
  // The callbacks turn the runtime's untyped pointer into a Tv8Object and then downcast it to T,
  // which holds only for descendants.
  static_assert(std::is_base_of_v<Tv8Object, T>, "script classes expose Tv8Object descendants");
}

template <class T>
TClassTemplate<T>::~TClassTemplate() {
  // The registration function points back to this object, so it goes before the base destructor
  // frees the members and the runtime template.
  _derived_registration.reset();
}

// Fills the class record, has the runtime build the template from it, and only then keeps the
// constructor object. It must precede Inherits and the registration of handlers, properties and
// constants, since RequireTemplate throws while _template is null.
template <class T>
template <class... A>
TClassTemplate<T>* TClassTemplate<T>::New(std::type_identity_t<TConstructorCallback<T, A...>> callback,
                                          const std::string& description) {
  _engine->CheckScriptThread("TClassTemplate::New");
  // Members are registered on the template itself, so a second one would leave the earlier members
  // behind on the first.
  KS_ASSERT(!_class_data._template, "Exposed object can have only one constructor");
  auto made = std::make_unique<TClassConstructorTemplate<T, A...>>(this, description, std::move(callback));
  _class_data._new = reinterpret_cast<void*>(&TClassConstructorTemplate<T, A...>::ObjectNewCallback);
  // The runtime gets the address of the heap object. Moving the unique_ptr into _constructor later
  // does not change that address.
  _class_data._data = static_cast<void*>(made.get());
  _class_data._base = nullptr;
  // Fresh ids replace the ones the base constructor drew.
  _class_data._id = Tv8Engine::NewClassId();
  _class_data._context_id = Tv8Engine::NextContextId();
  char16_t* error = nullptr;
  _class_data._template = v8_class_template_new(_isolate, reinterpret_cast<v8_class_data*>(&_class_data), &error);
  // When v8CheckError throws, made is destroyed on the way out, so the record must stop pointing
  // to it first.
  if (error) {
    _class_data._new = nullptr;
    _class_data._data = nullptr;
    v8CheckError(error);
  }
  _class_data._constructor = nullptr;
  _derived_registration = std::make_unique<TDerivedClassRegistrationFunctionTemplate<T>>(this);
  _constructor = std::move(made);
  return this;
}

// Links this class to its base twice: in the runtime's template and in the _base chain that
// RegisterDerived walks. New must have run on both classes.
template <class T>
template <class B>
TClassTemplate<T>* TClassTemplate<T>::Inherits(TClassTemplate<B>* base) {
  // Members of the base receive objects of this class as a B: the native classes must agree.
  static_assert(std::is_base_of_v<B, T>, "a script class inherits only a class of a native base");
  KS_ASSERT(base, "Inherits needs the base class template");
  RequireTemplate("base class");
  // The text completes the exception message of the base: for a class Button it reads "The
  // subclass Button of class ...".
  base->RequireTemplate("subclass " + _name);
  v8CheckError(v8_class_template_inherit(_isolate, _class_data._template, base->_class_data._template));
  // Set after the runtime has accepted the link, so a failure leaves the chain as it was. The
  // pointer leads into the base template, which must therefore outlive its use here.
  _class_data._base = &base->_class_data;
  return this;
}

// Only stores the text and needs no runtime template, so it may also come before New.
template <class T>
TClassTemplate<T>* TClassTemplate<T>::TypeDefine(const std::string& text) {
  _additiona_type_defines.Add(text);
  return this;
}

template <class T>
TClassTemplate<T>* TClassTemplate<T>::TypeDefines(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) _additiona_type_defines.Add(text);
  return this;
}

// NewV8AndWrap reads the flag for each object it wraps and seals only in developer mode.
// NamedProperty and IndexedProperty clear it, so the last of these calls decides.
template <class T>
TClassTemplate<T>* TClassTemplate<T>::Sealable(bool flag) {
  _sealable = flag;
  return this;
}

// type_identity_t keeps the compiler from deducing R and A from the callback. The caller names
// them, and a lambda can then convert to the callback type.
template <class T>
template <class R, class... A>
TClassTemplate<T>* TClassTemplate<T>::Function(const std::string& name,
                                               std::type_identity_t<TMethodCallback<T, R, A...>> callback,
                                               const std::string& description, bool async) {
  auto made = std::make_unique<TClassFunctionTemplate<T, R, A...>>(this, name, description, async, std::move(callback));
  // The list takes over the pointer and holds it until the class destructor clears the list.
  _functions.Add(made.release());
  return this;
}

template <class T>
template <class R, class... A>
TClassTemplate<T>* TClassTemplate<T>::StaticFunction(const std::string& name,
                                                     std::type_identity_t<TStaticMethodCallback<R, A...>> callback,
                                                     const std::string& description, bool async) {
  auto made =
      std::make_unique<TClassStaticFunctionTemplate<T, R, A...>>(this, name, description, async, std::move(callback));
  _static_functions.Add(made.release());
  return this;
}

// Either callback may be empty: the property object then leaves that entry of its record unset. V
// is named by the caller, as it cannot be deduced from the callbacks.
template <class T>
template <class V>
TClassTemplate<T>* TClassTemplate<T>::Property(const std::string& name,
                                               std::type_identity_t<TPropertyGetCallback<T, V>> getter,
                                               std::type_identity_t<TPropertySetCallback<T, V>> setter,
                                               const std::string& description) {
  // The constructor registers the property with the runtime and passes its own address as callback
  // data, so the object lives on the heap and is listed only after registration succeeded.
  auto made =
      std::make_unique<TClassPropertyTemplate<T, V>>(this, name, std::move(getter), std::move(setter), description);
  _properties.Add(made.release());
  return this;
}

template <class T>
template <class V>
TClassTemplate<T>* TClassTemplate<T>::StaticProperty(const std::string& name,
                                                     std::type_identity_t<TStaticPropertyGetCallback<V>> getter,
                                                     std::type_identity_t<TStaticPropertySetCallback<V>> setter,
                                                     const std::string& description) {
  auto made = std::make_unique<TClassStaticPropertyTemplate<T, V>>(this, name, std::move(getter), std::move(setter),
                                                                   description);
  _static_properties.Add(made.release());
  return this;
}

template <class T>
template <class V>
TClassTemplate<T>* TClassTemplate<T>::NamedProperty(std::type_identity_t<TNamedPropertyGetCallback<T, V>> getter,
                                                    std::type_identity_t<TNamedPropertySetCallback<T, V>> setter,
                                                    std::type_identity_t<TNamedPropertyEnumCallback<T>> enumerator,
                                                    const std::string& description) {
  _sealable = false;  // names come and go: the object must stay open
  auto made = std::make_unique<TClassNamedPropertyTemplate<T, V>>(this, std::move(getter), std::move(setter),
                                                                  std::move(enumerator), description);
  _named_properties.Add(made.release());
  return this;
}

template <class T>
template <class V>
TClassTemplate<T>* TClassTemplate<T>::IndexedProperty(std::type_identity_t<TIndexedPropertyGetCallback<T, V>> getter,
                                                      std::type_identity_t<TIndexedPropertySetCallback<T, V>> setter,
                                                      std::type_identity_t<TIndexedPropertyLengthCallback<T>> length,
                                                      std::type_identity_t<TIndexedPropertyDeleteCallback<T>> deleter,
                                                      const std::string& description) {
  // Elements come and go too, and a sealed object takes no new properties and lets none be
  // deleted.
  _sealable = false;
  auto made = std::make_unique<TClassIndexedPropertyTemplate<T, V>>(this, std::move(getter), std::move(setter),
                                                                    std::move(length), std::move(deleter), description);
  _indexed_properties.Add(made.release());
  return this;
}

template <class T>
template <class V>
TClassTemplate<T>* TClassTemplate<T>::Const(const std::string& name, const V& value) {
  // The conversion below runs with a null context and no class template, so only values that need
  // neither are admitted.
  static_assert(std::is_arithmetic_v<V> || std::is_enum_v<V> || std::is_same_v<V, std::string> ||
                    std::is_same_v<V, std::u16string>,
                "a class constant is a number, a Boolean or a text");
  RequireTemplate("constant " + name);
  // A plain value: converted like a result, without a context.
  TArg<V> record;
  TClassTemplate<>* none = nullptr;
  record.set(nullptr, TTypeHelper::GetV8Type<V>(), none, value);
  const std::u16string name16 = Utf8ToUtf16(name);
  v8CheckError(v8_class_template_const(_isolate, _class_data._template, name16.c_str(), &record._rec));
  return this;
}

// Adds a class template for a script subclass with the same native class T. New is not called for
// it; its objects are made through the script constructor stored here.
template <class T>
void TClassTemplate<T>::RegisterDerived(Tv8Context* context, const std::u16string& baseName,
                                        const std::u16string& name, const TRef<Tv8ClassConstructor>& constructor,
                                        Tv8Object* dataClass) {
  // An empty name and a name for which GetClass gives null both end at this class.
  TClassTemplate<>* base = baseName.empty() ? nullptr : _engine->GetClass(Utf16ToUtf8(baseName));
  if (!base) base = this;
  const std::string className = Utf16ToUtf8(name);
  // Script objects of the new class wrap T natives and are made from the nearest class on the
  // base's chain that has a runtime template; its members take their receiver as their own
  // native class, so that class must be this one or one this class inherits.
  const TClassTemplateClassData* madeFrom = &base->_class_data;
  while (madeFrom && !madeFrom->_template) madeFrom = madeFrom->_base;
  // Say C inherits B. Base B is found on the second step from C, so it is served. A script
  // subclass D of C has no template of its own, so madeFrom moves on to C and matches at once. A
  // sibling E of C is not on the chain and is refused, as is a base with no template anywhere,
  // where madeFrom is null.
  bool served = false;
  for (const TClassTemplateClassData* c = &_class_data; c && !served; c = c->_base) served = c == madeFrom;
  if (!served)
    throw Exception("Class " + className + " cannot derive from " + base->_name + ": its objects are " + _impl_name +
                    ", which the members of " + base->_name + " do not take");
  TClassTemplate<T>* made = _engine->AddClass<T>(className);
  // The new class takes over the ids of this class in place of the ones its constructor drew.
  made->_class_data._context_id = _class_data._context_id;
  made->_class_data._id = _class_data._id;
  made->_class_data._base = &base->_class_data;
  // Makes the script constructor's handle strong and puts its instance in the class record, from
  // where NewV8AndWrap passes it to v8_object_new.
  made->SetClassConstructor(constructor);
  made->_js_class_dataClass = dataClass;
  // A class with a named or indexed handler thus passes its open state on to its script
  // subclasses.
  made->_sealable = _sealable;
  // Called last, so that the callback receives a fully filled class.
  if (_engine->_register_java_class_callback) _engine->_register_java_class_callback(context, className, made);
}

}  // namespace kestrova
