// v8.ClassTemplate.h - module v8, class templates: the packed records handed to the runtime
// library (class, property and handler records), the native callback types of constructors,
// methods, properties and handlers, the untyped member templates, and the template of one
// script class as the engine registers it. The typed member templates and the registration
// operations of TClassTemplate<T> are in v8.ClassTemplate.Methods.h, v8.ClassTemplate.Properties.h
// and v8.ClassTemplate.Typed.h (all included by v8.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "Client.Export.h"
#include "Common.Classes.Base.h"
#include "Common.Classes.Containers.h"
#include "Common.Classes.Objects.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "JsRuntime.h"
#include "v8.FunctionTemplate.h"

namespace kestrova {

class Tv8ClassConstructor;
class Tv8Context;
class Tv8Engine;

// ---------------------------------------------------------------------------------------------
// Records the runtime library reads. Each lives inside its template and must not move while the
// engine lives.

//! What the runtime library reads of a script class (128 bytes).
struct __attribute__((packed)) TClassTemplateClassData {
  void* _reserved = nullptr;                  //!< always nil
  v8_template _template = nullptr;            //!< the runtime class template, nil until the constructor
  void* _constructor = nullptr;               //!< class constructor of derived-class registration, else nil
  TClassTemplateClassData* _base = nullptr;   //!< class data of the base class, or nil
  int32_t _context_id = 0;                    //!< the id the engine gives its next context
  int32_t _id = 0;                            //!< class id
  const char16_t* _name = nullptr;            //!< the script class name, NUL-terminated UTF-16
  void* _new = nullptr;                       //!< the constructor callback, nil until the constructor
  void (*_free)(void* object) = nullptr;      //!< TClassTemplate<>::ObjectFreeCallback
  int32_t _flags = 0;                         //!< 1
  v8_isolate _isolate = nullptr;              //!< the engine's isolate
  void* _data = nullptr;                      //!< the constructor template, passed back to _new
  int32_t _new_args_count = 0;                //!< constructor arguments; -1 for any number
  int32_t _new_args_types[10] = {};           //!< type codes of the constructor arguments
};

static_assert(sizeof(TClassTemplateClassData) == 128);
static_assert(offsetof(TClassTemplateClassData, _context_id) == 32);
static_assert(offsetof(TClassTemplateClassData, _id) == 36);
static_assert(offsetof(TClassTemplateClassData, _name) == 40);
static_assert(offsetof(TClassTemplateClassData, _free) == 56);
static_assert(offsetof(TClassTemplateClassData, _flags) == 64);
static_assert(offsetof(TClassTemplateClassData, _isolate) == 68);
static_assert(offsetof(TClassTemplateClassData, _data) == 76);
static_assert(offsetof(TClassTemplateClassData, _new_args_count) == 84);
static_assert(offsetof(TClassTemplateClassData, _new_args_types) == 88);
static_assert(sizeof(v8_class_data) == sizeof(TClassTemplateClassData));
static_assert(offsetof(v8_class_data, _free) == offsetof(TClassTemplateClassData, _free));
static_assert(offsetof(v8_class_data, _constructor) == offsetof(TClassTemplateClassData, _constructor));
static_assert(offsetof(v8_class_data, _data) == offsetof(TClassTemplateClassData, _data));

//! What the runtime library reads of an instance property (52 bytes).
struct __attribute__((packed)) TClassTemplatePropertyData {
  void* _reserved = nullptr;             //!< nil
  const char16_t* _name = nullptr;       //!< the script name
  void* _get = nullptr;                  //!< the get callback, nil without a native getter
  void* _set = nullptr;                  //!< the set callback, nil without a native setter
  int32_t _type = 0;                     //!< type code of the value
  void* _type_template = nullptr;        //!< the script class of a native-object value, or nil
  void* _data = nullptr;                 //!< the property template, passed back to the callbacks
};
//! A static property's record has the same layout.
using TClassTemplateStaticPropertyData = TClassTemplatePropertyData;

//! What the runtime library reads of a named handler (52 bytes).
struct __attribute__((packed)) TClassTemplateNamedPropertyData {
  void* _reserved = nullptr;             //!< nil
  void* _get = nullptr;                  //!< nil without a native getter
  void* _set = nullptr;                  //!< nil without a native setter
  void* _enum = nullptr;                 //!< nil without a native enumerator
  int32_t _type = 0;                     //!< type code of the value
  void* _type_template = nullptr;        //!< the script class of a native-object value, or nil
  void* _data = nullptr;                 //!< the handler template
};

//! What the runtime library reads of an indexed handler (60 bytes).
struct __attribute__((packed)) TClassTemplateIndexedPropertyData {
  void* _reserved = nullptr;             //!< nil
  void* _get = nullptr;                  //!< nil without a native getter
  void* _set = nullptr;                  //!< nil without a native setter
  void* _delete = nullptr;               //!< always set
  void* _length = nullptr;               //!< always set
  int32_t _type = 0;                     //!< type code of the value
  void* _type_template = nullptr;        //!< the script class of a native-object value, or nil
  void* _data = nullptr;                 //!< the handler template
};

static_assert(sizeof(TClassTemplatePropertyData) == 52 && sizeof(v8_property_data) == 52);
static_assert(offsetof(TClassTemplatePropertyData, _type) == 32);
static_assert(offsetof(TClassTemplatePropertyData, _type_template) == 36);
static_assert(offsetof(TClassTemplatePropertyData, _data) == 44);
static_assert(sizeof(TClassTemplateNamedPropertyData) == 52 && sizeof(v8_named_property_data) == 52);
static_assert(offsetof(TClassTemplateNamedPropertyData, _enum) == 24);
static_assert(offsetof(TClassTemplateNamedPropertyData, _data) == 44);
static_assert(sizeof(TClassTemplateIndexedPropertyData) == 60 && sizeof(v8_indexed_property_data) == 60);
static_assert(offsetof(TClassTemplateIndexedPropertyData, _length) == 32);
static_assert(offsetof(TClassTemplateIndexedPropertyData, _type) == 40);
static_assert(offsetof(TClassTemplateIndexedPropertyData, _data) == 52);

// ---------------------------------------------------------------------------------------------
// Native callbacks: the calling context first, the native receiver (self) of instance members
// next, then the converted arguments (an open array as a vector, see TOpenArray).

//! A constructor: the class name `new` named (a script subclass's own), the handle of the script
//! object under construction, the arguments; gives the new native object (from New<T>).
template <class T, class... A>
using TConstructorCallback =
    std::function<T*(Tv8Context* context, const std::string& className, void* instance, v8detail::Param<A>... args)>;
//! An instance method.
template <class T, class R, class... A>
using TMethodCallback = std::function<R(Tv8Context* context, T* self, v8detail::Param<A>... args)>;
//! A static method.
template <class R, class... A>
using TStaticMethodCallback = std::function<R(Tv8Context* context, v8detail::Param<A>... args)>;
//! An instance property's getter and setter.
template <class T, class V>
using TPropertyGetCallback = std::function<V(Tv8Context* context, T* self)>;
template <class T, class V>
using TPropertySetCallback = std::function<void(Tv8Context* context, T* self, const V& value)>;
//! A static property's getter and setter.
template <class V>
using TStaticPropertyGetCallback = std::function<V(Tv8Context* context)>;
template <class V>
using TStaticPropertySetCallback = std::function<void(Tv8Context* context, const V& value)>;
//! The named handler's getter, setter and enumerator.
template <class T, class V>
using TNamedPropertyGetCallback = std::function<V(Tv8Context* context, T* self, const std::string& name)>;
template <class T, class V>
using TNamedPropertySetCallback =
    std::function<void(Tv8Context* context, T* self, const std::string& name, const V& value)>;
template <class T>
using TNamedPropertyEnumCallback = std::function<std::vector<std::string>(Tv8Context* context, T* self)>;
//! The indexed handler's getter, setter, element count and deleter.
template <class T, class V>
using TIndexedPropertyGetCallback = std::function<V(Tv8Context* context, T* self, int32_t index)>;
template <class T, class V>
using TIndexedPropertySetCallback = std::function<void(Tv8Context* context, T* self, int32_t index, const V& value)>;
template <class T>
using TIndexedPropertyLengthCallback = std::function<int32_t(Tv8Context* context, T* self)>;
template <class T>
using TIndexedPropertyDeleteCallback = std::function<void(Tv8Context* context, T* self, int32_t index)>;

// ---------------------------------------------------------------------------------------------
// Member templates: X<> is the untyped base the class keeps in its lists, X<T, ...> the typed
// form that binds a native callback.

template <class... S>
class TClassConstructorTemplate;
template <class... S>
class TClassFunctionTemplate;
template <class... S>
class TClassStaticFunctionTemplate;
template <class... S>
class TClassPropertyTemplate;
template <class T, class V>
class TClassStaticPropertyTemplate;
template <class T, class V>
class TClassNamedPropertyTemplate;
template <class T, class V>
class TClassIndexedPropertyTemplate;
template <class T>
class TDerivedClassRegistrationFunctionTemplate;

//! The one constructor of a class: its declaration text and the class it makes.
template <>
class KS_CLIENT_API TClassConstructorTemplate<> : public Tv8Base {
public:
  //! The constructor of the class whose record is classData.
  TClassConstructorTemplate(TClassTemplateClassData* classData, std::string description);
  ~TClassConstructorTemplate() override;

  //! Binds a native object a script constructor made to the script object under construction:
  //! the object learns its context and script object, gets the invoke hooks of the context and
  //! one reference held for the script object; it is listed by the context when it asks to be
  //! tracked. Its class template is not set and it is not sealed. Nil does nothing.
  template <class T>
  static void Init(Tv8Context* context, T* object, void* instance) {
    Bind(context, object, instance);
  }
  //! Init for any script-visible object.
  static void Bind(Tv8Context* context, Tv8Object* object, void* instance);

  TClassTemplateClassData* _class_data;  //!< the record of its class
  std::string _desc;                     //!< the declaration text; may be empty
};

//! An instance method of a class, or a declaration-only entry (no callback, never handed to the
//! runtime library).
template <>
class KS_CLIENT_API TClassFunctionTemplate<> : public Tv8Base {
public:
  //! A method named name with its declaration text.
  TClassFunctionTemplate(std::string name, std::string description, bool async = false);
  TClassFunctionTemplate(const TClassFunctionTemplate&) = delete;
  TClassFunctionTemplate& operator=(const TClassFunctionTemplate&) = delete;
  ~TClassFunctionTemplate() override;

  //! The record as the runtime library reads it.
  const v8_function_data* Record() const noexcept { return reinterpret_cast<const v8_function_data*>(&_func_data); }

  std::string _name;                      //!< the script name
  std::string _desc;                      //!< the declaration text; may be empty
  bool _async;                            //!< the call returns a promise; the work runs on a pool task
  TClassTemplateFunctionData _func_data;  //!< the record handed to the library

private:
  std::u16string _name_chars;  // what _func_data._name points to
};

//! A static method of a class, or a declaration-only entry.
template <>
class KS_CLIENT_API TClassStaticFunctionTemplate<> : public Tv8Base {
public:
  //! A static method named name with its declaration text.
  TClassStaticFunctionTemplate(std::string name, std::string description, bool async = false);
  TClassStaticFunctionTemplate(const TClassStaticFunctionTemplate&) = delete;
  TClassStaticFunctionTemplate& operator=(const TClassStaticFunctionTemplate&) = delete;
  ~TClassStaticFunctionTemplate() override;

  //! The record as the runtime library reads it.
  const v8_function_data* Record() const noexcept { return reinterpret_cast<const v8_function_data*>(&_func_data); }

  std::string _name;                            //!< the script name
  std::string _desc;                            //!< the declaration text; may be empty
  bool _async;                                  //!< the call returns a promise; the work runs on a pool task
  TClassTemplateStaticFunctionData _func_data;  //!< the record handed to the library

private:
  std::u16string _name_chars;
};

//! A property-like member of a class (property, static property, named or indexed handler), or a
//! declaration-only entry.
template <>
class KS_CLIENT_API TClassPropertyTemplate<> : public Tv8Base {
public:
  //! A member named name (empty for handlers) with its declaration text.
  TClassPropertyTemplate(std::string name, std::string description);
  TClassPropertyTemplate(const TClassPropertyTemplate&) = delete;
  TClassPropertyTemplate& operator=(const TClassPropertyTemplate&) = delete;
  ~TClassPropertyTemplate() override;

  std::string _name;  //!< the script name; empty for the named and indexed handlers
  std::string _desc;  //!< the declaration text; may be empty

protected:
  std::u16string _name_chars;  //!< what a record's _name points to
};

// ---------------------------------------------------------------------------------------------
// Class templates

//! TClassTemplate<> is the untyped template; TClassTemplate<T> the template of native class T.
template <class T = void>
class TClassTemplate;

//! The template of one script class, counted: the engine's class list holds one reference. It
//! owns its member templates, its constructor template and its declaration lines.
template <>
class KS_CLIENT_API TClassTemplate<void> : public TInterfacedObject {
public:
  //! A class named name (its native class's name when empty) for a native class of that name.
  TClassTemplate(Tv8Engine* engine, const std::string& name, std::string implName);
  //! Frees the members, then the runtime class template, when there is one.
  ~TClassTemplate() override;

  //! Unbinds a native object from the script object the runtime library discards.
  static void ObjectFreeCallback(void* object) noexcept;
  //! Gives a native object its script object of this class: the object learns its context and
  //! class, gets the invoke hooks of the context, and one reference is held for the script object;
  //! it is held strongly when strong is set, sealed in developer mode when the class allows,
  //! and listed by the context when it asks to be tracked. Callers pass plain = true.
  void NewV8AndWrap(Tv8Context* context, Tv8Object* object, bool strong, bool plain);
  //! True when the object can be shown to scripts through this class (it is of the native class).
  virtual bool Accepts(const Tv8Object* object) const;

  //! The first instance method of that name (case-sensitive), or nil.
  TClassFunctionTemplate<>* GetFunction(const std::string& name) const;
  //! The first static method of that name, or nil.
  TClassStaticFunctionTemplate<>* GetStaticFunction(const std::string& name) const;
  //! The first instance property of that name, or nil.
  TClassPropertyTemplate<>* GetProperty(const std::string& name) const;
  //! The first static property of that name, or nil.
  TClassPropertyTemplate<>* GetStaticProperty(const std::string& name) const;

  //! Keeps the script class constructor that derived-class registration passed, held strongly,
  //! as the constructor of the class's script objects.
  void SetClassConstructor(const TRef<Tv8ClassConstructor>& constructor);
  //! Drops the kept script class constructor (the context it belongs to is released).
  void DropClassConstructor() noexcept;

  //! Raises when the class has no runtime class template yet: members follow New.
  void RequireTemplate(const std::string& what) const;

  //! The TypeScript declaration of the class (lines end with CR LF, members indented by two
  //! blanks); with declare the text begins "declare ", else with exportFlag "export ".
  std::string GenerateTypeDeclaration(bool exportFlag, bool declare) const;
  //! The interface of the instance properties, each optional (the class name + "Intf"): without
  //! readOnly those declared readonly are left out, so are those whose description is in exclude;
  //! additional lines follow them; omit names members of the base's interface to leave out.
  std::string GenerateInterfaceDeclaration(const std::vector<std::string>& exclude,
                                           const std::vector<std::string>& additional,
                                           const std::vector<std::string>& omit, bool readOnly, bool exportFlag,
                                           bool declare) const;
  //! A plain summary of the class: constructor, methods and property names.
  std::string ToString() const;
  //! Sets the description of the first instance method of that name, else adds a
  //! declaration-only method.
  void SetFunctionDescription(const std::string& name, const std::string& description);
  //! The same for static methods.
  void SetStaticFunctionDescription(const std::string& name, const std::string& description);
  //! The same for instance properties.
  void SetPropertyDescription(const std::string& name, const std::string& description);

  Tv8Engine* _engine;                  //!< the owning engine
  v8_isolate _isolate;                 //!< the engine's isolate
  TClassTemplateClassData _class_data; //!< the record handed to the library
  TRef<Tv8ClassConstructor> _js_class_constructor;  //!< set only by derived-class registration
  Tv8Object* _js_class_dataClass = nullptr;         //!< the data-class object of that registration; not counted
  std::string _name;                   //!< the script class name
  std::string _impl_name;              //!< the name of the native class
  int32_t _index = 0;                  //!< position in the engine's registration order
  bool _sealable = true;               //!< script objects of the class may be sealed
  std::unique_ptr<TClassConstructorTemplate<>> _constructor;            //!< nil until New
  TObjectList<TClassFunctionTemplate<>> _functions{true};               //!< instance methods
  TObjectList<TClassStaticFunctionTemplate<>> _static_functions{true};  //!< static methods
  TObjectList<TClassPropertyTemplate<>> _properties{true};              //!< instance properties
  TObjectList<TClassPropertyTemplate<>> _static_properties{true};       //!< static properties
  TObjectList<TClassPropertyTemplate<>> _named_properties{true};        //!< the named handler
  TObjectList<TClassPropertyTemplate<>> _indexed_properties{true};      //!< the indexed handler
  TStringList _additiona_type_defines;  //!< extra declaration lines

private:
  std::u16string _name_chars;  // what _class_data._name points to
};

//! The template of native class T; registrations chain (each returns the template).
template <class T>
class TClassTemplate : public TClassTemplate<void> {
public:
  //! The template of T under a script name (T's name when empty).
  TClassTemplate(Tv8Engine* engine, const std::string& name);
  //! Frees the derived-class registration function first.
  ~TClassTemplate() override;

  //! Gives the class its one constructor, with the argument types A (the last may be a
  //! TOpenArray<E>: then every argument is an E); a second constructor fails with the assertion
  //! "Exposed object can have only one constructor".
  template <class... A>
  TClassTemplate* New(std::type_identity_t<TConstructorCallback<T, A...>> callback,
                      const std::string& description = {});
  //! Makes the class a subclass of another registered class (chained after New; B is a base of T).
  template <class B>
  TClassTemplate* Inherits(TClassTemplate<B>* base);
  //! Sets the declaration text of the first instance method of that name; without one, adds a
  //! declaration-only method (scripts define it themselves).
  TClassTemplate* FunctionDescription(const std::string& name, const std::string& description) {
    SetFunctionDescription(name, description);
    return this;
  }
  //! The same for static methods.
  TClassTemplate* StaticFunctionDescription(const std::string& name, const std::string& description) {
    SetStaticFunctionDescription(name, description);
    return this;
  }
  //! The same for instance properties.
  TClassTemplate* PropertyDescription(const std::string& name, const std::string& description) {
    SetPropertyDescription(name, description);
    return this;
  }
  //! Adds an extra declaration line.
  TClassTemplate* TypeDefine(const std::string& text);
  //! Adds extra declaration lines.
  TClassTemplate* TypeDefines(const std::vector<std::string>& texts);
  //! Whether script objects of the class may be sealed in developer mode.
  TClassTemplate* Sealable(bool flag);
  //! Adds an instance method; with async the call gives a promise and the callback runs on a
  //! pool task (it must touch only its arguments and what it synchronises itself).
  template <class R, class... A>
  TClassTemplate* Function(const std::string& name, std::type_identity_t<TMethodCallback<T, R, A...>> callback,
                           const std::string& description = {}, bool async = false);
  //! Adds a static method (async as for Function).
  template <class R, class... A>
  TClassTemplate* StaticFunction(const std::string& name, std::type_identity_t<TStaticMethodCallback<R, A...>> callback,
                                 const std::string& description = {}, bool async = false);
  //! Adds an instance property; without a setter it is read-only.
  template <class V>
  TClassTemplate* Property(const std::string& name, std::type_identity_t<TPropertyGetCallback<T, V>> getter,
                           std::type_identity_t<TPropertySetCallback<T, V>> setter = {},
                           const std::string& description = {});
  //! Adds a static property; without a setter it is read-only.
  template <class V>
  TClassTemplate* StaticProperty(const std::string& name, std::type_identity_t<TStaticPropertyGetCallback<V>> getter,
                                 std::type_identity_t<TStaticPropertySetCallback<V>> setter = {},
                                 const std::string& description = {});
  //! Gives the class its named handler (the class is no longer sealable).
  template <class V>
  TClassTemplate* NamedProperty(std::type_identity_t<TNamedPropertyGetCallback<T, V>> getter,
                                std::type_identity_t<TNamedPropertySetCallback<T, V>> setter,
                                std::type_identity_t<TNamedPropertyEnumCallback<T>> enumerator,
                                const std::string& description = {});
  //! Gives the class its indexed handler (the class is no longer sealable).
  template <class V>
  TClassTemplate* IndexedProperty(std::type_identity_t<TIndexedPropertyGetCallback<T, V>> getter,
                                  std::type_identity_t<TIndexedPropertySetCallback<T, V>> setter,
                                  std::type_identity_t<TIndexedPropertyLengthCallback<T>> length,
                                  std::type_identity_t<TIndexedPropertyDeleteCallback<T>> deleter,
                                  const std::string& description = {});
  //! Adds a constant (a number, a Boolean or a text), read-only on the class and its objects.
  template <class V>
  TClassTemplate* Const(const std::string& name, const V& value);

  bool Accepts(const Tv8Object* object) const override { return dynamic_cast<const T*>(object) != nullptr; }

  //! The global function that registers script subclasses of this class; nil until New.
  std::unique_ptr<TDerivedClassRegistrationFunctionTemplate<T>> _derived_registration;

private:
  friend class TDerivedClassRegistrationFunctionTemplate<T>;
  // What derived-class registration does when a script calls the function.
  void RegisterDerived(Tv8Context* context, const std::u16string& baseName, const std::u16string& name,
                       const TRef<Tv8ClassConstructor>& constructor, Tv8Object* dataClass);
};

}  // namespace kestrova
