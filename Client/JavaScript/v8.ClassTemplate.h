// v8.ClassTemplate.h - module v8, class templates: the packed class record handed to the
// runtime library and the template of one script class as the engine registers it. The
// constructor, member, inheritance and declaration parts build on these.
#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>

#include "Client.Export.h"
#include "Common.Classes.Base.h"
#include "Common.Classes.Objects.h"
#include "Common.Rtl.SysUtils.h"
#include "JsRuntime.h"

namespace kestrova {

class Tv8Context;
class Tv8Engine;

//! What the runtime library reads of a script class (128 bytes). It lives inside its template
//! and must not move while the engine lives.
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

//! TClassTemplate<> is the untyped template; TClassTemplate<T> the template of native class T.
template <class T = void>
class TClassTemplate;

//! The template of one script class, counted: the engine's class list holds one reference.
template <>
class KS_CLIENT_API TClassTemplate<void> : public TInterfacedObject {
public:
  //! A class named name (its native class's name when empty) for a native class of that name.
  TClassTemplate(Tv8Engine* engine, const std::string& name, std::string implName);
  //! Frees the runtime class template, when there is one.
  ~TClassTemplate() override;

  //! Unbinds a native object from the script object the runtime library discards.
  static void ObjectFreeCallback(void* object) noexcept;
  //! Gives a native object its script object of this class: the object learns its context and
  //! class, gets the invoke hooks of the context, and one reference is held for the script object;
  //! it is held strongly when strong is set, sealed in developer mode when the class allows,
  //! and listed by the context when it asks to be tracked. Callers pass plain = true.
  void NewV8AndWrap(Tv8Context* context, Tv8Object* object, bool strong, bool plain);

  Tv8Engine* _engine;                  //!< the owning engine
  v8_isolate _isolate;                 //!< the engine's isolate
  TClassTemplateClassData _class_data; //!< the record handed to the library
  std::string _name;                   //!< the script class name
  std::string _impl_name;              //!< the name of the native class
  int32_t _index = 0;                  //!< position in the engine's registration order
  bool _sealable = true;               //!< script objects of the class may be sealed

private:
  std::u16string _name_chars;  // what _class_data._name points to
};

//! The template of native class T.
template <class T>
class TClassTemplate : public TClassTemplate<void> {
public:
  //! The template of T under a script name (T's name when empty).
  TClassTemplate(Tv8Engine* engine, const std::string& name) : TClassTemplate<void>(engine, name, ClassNameOf(typeid(T))) {}
};

}  // namespace kestrova
