// v8.ClassTemplate.Properties.h - module v8, property, handler and constant templates: the typed
// instance and static property templates, the named handler (reads, writes and enumeration of
// arbitrary names) and the indexed handler (elements by index, their count and deletion).
#pragma once

#include <string>
#include <vector>

#include "v8.ClassTemplate.Methods.h"

namespace kestrova {

namespace v8detail {

//! Gives what a property access reads from a native value, by the record's code and cached class.
template <class V, class Record>
void SetPropertyResult(Tv8Context* context, v8_callback_info info, Record& record, const V& value) {
  TArg<V> result;
  auto* cached = static_cast<TClassTemplate<>*>(record._type_template);
  result.property_return(context, info, record._type, cached, value);
  record._type_template = cached;
}

//! Fills the value part of a property or handler record.
template <class V, class Record>
void FillValueType(Record& record, Tv8Engine* engine, void* self) {
  record._type = TTypeHelper::GetV8Type<V>();
  record._type_template = ClassFor<V>(engine);
  record._data = self;
}

}  // namespace v8detail

//! An instance property of class T with values of type V.
template <class T, class V>
class TClassPropertyTemplate<T, V> : public TClassPropertyTemplate<> {
public:
  using TGetCallback = TPropertyGetCallback<T, V>;
  using TSetCallback = TPropertySetCallback<T, V>;

  //! The property of the class, handed to the runtime library.
  TClassPropertyTemplate(TClassTemplate<>* classTemplate, std::string name, TGetCallback getter, TSetCallback setter,
                         std::string description)
      : TClassPropertyTemplate<>(std::move(name), std::move(description)), _class_template(classTemplate),
        _getter(std::move(getter)), _setter(std::move(setter)) {
    _record._name = _name_chars.c_str();
    if (_getter) _record._get = reinterpret_cast<void*>(&PropertyGetCallback);
    if (_setter) _record._set = reinterpret_cast<void*>(&PropertySetCallback);
    v8detail::FillValueType<V>(_record, classTemplate->_engine, this);
    classTemplate->RequireTemplate("property " + _name);
    v8CheckError(v8_class_template_property(classTemplate->_isolate, classTemplate->_class_data._template,
                                            reinterpret_cast<const v8_property_data*>(&_record),
                                            v8detail::IsInternalName(_name)));
    _callable = _getter || _setter;
  }

  //! Called by the runtime library when a script reads the property.
  static void PropertyGetCallback(void* self, v8_callback_info info, void* context, void* data) noexcept {
    auto* property = static_cast<TClassPropertyTemplate*>(data);
    auto* ctx = static_cast<Tv8Context*>(context);
    property->CountCall();
    v8detail::Guarded(ctx, [&] {
      V value = property->_getter(ctx, static_cast<T*>(static_cast<Tv8Object*>(self)));
      v8detail::SetPropertyResult<V>(ctx, info, property->_record, value);
    });
  }
  //! Called by the runtime library when a script writes the property.
  static void PropertySetCallback(void* self, v8_callback_info info, v8_value value, void* context,
                                  void* data) noexcept {
    auto* property = static_cast<TClassPropertyTemplate*>(data);
    auto* ctx = static_cast<Tv8Context*>(context);
    property->CountCall();
    v8detail::Guarded(ctx, [&] {
      TArg<V> arg;
      arg.property_value(ctx, info, value, property->_record._type);
      property->_setter(ctx, static_cast<T*>(static_cast<Tv8Object*>(self)), arg._v);
    });
  }

  TClassTemplatePropertyData _record;  //!< what the library reads
  TClassTemplate<>* _class_template;   //!< the owning class (not owned)
  TGetCallback _getter;                //!< nil: reads give undefined
  TSetCallback _setter;                //!< nil: read-only
};

//! A static property of class T with values of type V.
template <class T, class V>
class TClassStaticPropertyTemplate : public TClassPropertyTemplate<> {
public:
  using TGetCallback = TStaticPropertyGetCallback<V>;
  using TSetCallback = TStaticPropertySetCallback<V>;

  //! The static property of the class, handed to the runtime library.
  TClassStaticPropertyTemplate(TClassTemplate<>* classTemplate, std::string name, TGetCallback getter,
                               TSetCallback setter, std::string description)
      : TClassPropertyTemplate<>(std::move(name), std::move(description)), _class_template(classTemplate),
        _getter(std::move(getter)), _setter(std::move(setter)) {
    _record._name = _name_chars.c_str();
    if (_getter) _record._get = reinterpret_cast<void*>(&StaticPropertyGetCallback);
    if (_setter) _record._set = reinterpret_cast<void*>(&StaticPropertySetCallback);
    v8detail::FillValueType<V>(_record, classTemplate->_engine, this);
    classTemplate->RequireTemplate("static property " + _name);
    v8CheckError(v8_class_template_static_property(classTemplate->_isolate, classTemplate->_class_data._template,
                                                   reinterpret_cast<const v8_property_data*>(&_record)));
    _callable = _getter || _setter;
  }

  //! Called by the runtime library when a script reads the static property.
  static void StaticPropertyGetCallback(v8_callback_info info, void* context, void* data) noexcept {
    auto* property = static_cast<TClassStaticPropertyTemplate*>(data);
    auto* ctx = static_cast<Tv8Context*>(context);
    property->CountCall();
    v8detail::Guarded(ctx, [&] {
      V value = property->_getter(ctx);
      v8detail::SetPropertyResult<V>(ctx, info, property->_record, value);
    });
  }
  //! Called by the runtime library when a script writes the static property.
  static void StaticPropertySetCallback(v8_callback_info info, v8_value value, void* context, void* data) noexcept {
    auto* property = static_cast<TClassStaticPropertyTemplate*>(data);
    auto* ctx = static_cast<Tv8Context*>(context);
    property->CountCall();
    v8detail::Guarded(ctx, [&] {
      TArg<V> arg;
      arg.property_value(ctx, info, value, property->_record._type);
      property->_setter(ctx, arg._v);
    });
  }

  TClassTemplateStaticPropertyData _record;  //!< what the library reads
  TClassTemplate<>* _class_template;         //!< the owning class (not owned)
  TGetCallback _getter;                      //!< nil: reads give undefined
  TSetCallback _setter;                      //!< nil: read-only
};

//! The named handler of class T with values of type V: names the object and its prototypes do
//! not have. A getter that gives undefined answers nothing for the name.
template <class T, class V>
class TClassNamedPropertyTemplate : public TClassPropertyTemplate<> {
public:
  using TGetCallback = TNamedPropertyGetCallback<T, V>;
  using TSetCallback = TNamedPropertySetCallback<T, V>;
  using TEnumCallback = TNamedPropertyEnumCallback<T>;

  //! The named handler of the class, handed to the runtime library.
  TClassNamedPropertyTemplate(TClassTemplate<>* classTemplate, TGetCallback getter, TSetCallback setter,
                              TEnumCallback enumerator, std::string description)
      : TClassPropertyTemplate<>({}, std::move(description)), _class_template(classTemplate),
        _getter(std::move(getter)), _setter(std::move(setter)), _enumerator(std::move(enumerator)) {
    if (_getter) _record._get = reinterpret_cast<void*>(&NamedPropertyGetCallback);
    if (_setter) _record._set = reinterpret_cast<void*>(&NamedPropertySetCallback);
    if (_enumerator) _record._enum = reinterpret_cast<void*>(&NamedPropertyEnumCallback);
    v8detail::FillValueType<V>(_record, classTemplate->_engine, this);
    classTemplate->RequireTemplate("named handler");
    v8CheckError(v8_class_template_named_property(classTemplate->_isolate, classTemplate->_class_data._template,
                                                  reinterpret_cast<const v8_named_property_data*>(&_record)));
    _callable = true;
  }

  //! Called by the runtime library when a script reads a name the object has no property of.
  static void NamedPropertyGetCallback(void* self, const char16_t* name, v8_callback_info info, void* context,
                                       void* data) noexcept {
    auto* handler = static_cast<TClassNamedPropertyTemplate*>(data);
    auto* ctx = static_cast<Tv8Context*>(context);
    handler->CountCall();
    v8detail::Guarded(ctx, [&] {
      V value = handler->_getter(ctx, static_cast<T*>(static_cast<Tv8Object*>(self)), Utf16ToUtf8(name));
      v8detail::SetPropertyResult<V>(ctx, info, handler->_record, value);
    });
  }
  //! Called by the runtime library when a script writes such a name.
  static void NamedPropertySetCallback(void* self, const char16_t* name, v8_callback_info info, v8_value value,
                                       void* context, void* data) noexcept {
    auto* handler = static_cast<TClassNamedPropertyTemplate*>(data);
    auto* ctx = static_cast<Tv8Context*>(context);
    handler->CountCall();
    v8detail::Guarded(ctx, [&] {
      TArg<V> arg;
      arg.property_value(ctx, info, value, handler->_record._type);
      handler->_setter(ctx, static_cast<T*>(static_cast<Tv8Object*>(self)), Utf16ToUtf8(name), arg._v);
    });
  }
  //! Called by the runtime library when a script lists the object's names.
  static void NamedPropertyEnumCallback(void* self, v8_callback_info info, void* context, void* data) noexcept {
    auto* handler = static_cast<TClassNamedPropertyTemplate*>(data);
    auto* ctx = static_cast<Tv8Context*>(context);
    handler->CountCall();
    v8detail::Guarded(ctx, [&] {
      const std::vector<std::string> names = handler->_enumerator(ctx, static_cast<T*>(static_cast<Tv8Object*>(self)));
      std::vector<std::u16string> texts;
      std::vector<const char16_t*> pointers;
      texts.reserve(names.size());
      for (const std::string& n : names) pointers.push_back(texts.emplace_back(Utf8ToUtf16(n)).c_str());
      v8CheckError(v8_property_enums_set(ctx->_engine->_isolate, ctx->_context, info,
                                         pointers.empty() ? nullptr : pointers.data(),
                                         static_cast<int32_t>(pointers.size())));
    });
  }

  TClassTemplateNamedPropertyData _record;  //!< what the library reads
  TClassTemplate<>* _class_template;        //!< the owning class (not owned)
  TGetCallback _getter;                     //!< nil: reads of such names give undefined
  TSetCallback _setter;                     //!< nil: writes make ordinary properties
  TEnumCallback _enumerator;                //!< nil: such names are not listed
};

//! The indexed handler of class T with elements of type V. The element count is `length`; the
//! elements are the indices below it.
template <class T, class V>
class TClassIndexedPropertyTemplate : public TClassPropertyTemplate<> {
public:
  using TGetCallback = TIndexedPropertyGetCallback<T, V>;
  using TSetCallback = TIndexedPropertySetCallback<T, V>;
  using TLengthCallback = TIndexedPropertyLengthCallback<T>;
  using TDeleteCallback = TIndexedPropertyDeleteCallback<T>;

  //! The indexed handler of the class, handed to the runtime library.
  TClassIndexedPropertyTemplate(TClassTemplate<>* classTemplate, TGetCallback getter, TSetCallback setter,
                                TLengthCallback length, TDeleteCallback deleter, std::string description)
      : TClassPropertyTemplate<>({}, std::move(description)), _class_template(classTemplate),
        _getter(std::move(getter)), _setter(std::move(setter)), _length(std::move(length)),
        _deleter(std::move(deleter)) {
    if (_getter) _record._get = reinterpret_cast<void*>(&IndexedPropertyGetCallback);
    if (_setter) _record._set = reinterpret_cast<void*>(&IndexedPropertySetCallback);
    _record._delete = reinterpret_cast<void*>(&IndexedPropertyDeleteCallback);
    _record._length = reinterpret_cast<void*>(&IndexedPropertyLengthCallback);
    v8detail::FillValueType<V>(_record, classTemplate->_engine, this);
    classTemplate->RequireTemplate("indexed handler");
    v8CheckError(v8_class_template_indexed_property(classTemplate->_isolate, classTemplate->_class_data._template,
                                                    reinterpret_cast<const v8_indexed_property_data*>(&_record)));
    _callable = true;
  }

  //! Called by the runtime library when a script reads an element.
  static void IndexedPropertyGetCallback(void* self, int32_t index, v8_callback_info info, void* context,
                                         void* data) noexcept {
    auto* handler = static_cast<TClassIndexedPropertyTemplate*>(data);
    auto* ctx = static_cast<Tv8Context*>(context);
    handler->CountCall();
    v8detail::Guarded(ctx, [&] {
      V value = handler->_getter(ctx, static_cast<T*>(static_cast<Tv8Object*>(self)), index);
      v8detail::SetPropertyResult<V>(ctx, info, handler->_record, value);
    });
  }
  //! Called by the runtime library when a script writes an element.
  static void IndexedPropertySetCallback(void* self, int32_t index, v8_callback_info info, v8_value value,
                                         void* context, void* data) noexcept {
    auto* handler = static_cast<TClassIndexedPropertyTemplate*>(data);
    auto* ctx = static_cast<Tv8Context*>(context);
    handler->CountCall();
    v8detail::Guarded(ctx, [&] {
      TArg<V> arg;
      arg.property_value(ctx, info, value, handler->_record._type);
      handler->_setter(ctx, static_cast<T*>(static_cast<Tv8Object*>(self)), index, arg._v);
    });
  }
  //! Called by the runtime library when a script asks for the element count; 0 after a failure
  //! or without a native length callback.
  static int32_t IndexedPropertyLengthCallback(void* self, v8_callback_info, void* context, void* data) noexcept {
    auto* handler = static_cast<TClassIndexedPropertyTemplate*>(data);
    auto* ctx = static_cast<Tv8Context*>(context);
    handler->CountCall();
    int32_t length = 0;
    v8detail::Guarded(ctx, [&] {
      if (handler->_length) length = handler->_length(ctx, static_cast<T*>(static_cast<Tv8Object*>(self)));
    });
    return length;
  }
  //! Called by the runtime library when a script deletes an element; refused without a native
  //! deleter.
  static void IndexedPropertyDeleteCallback(void* self, int32_t index, v8_callback_info, void* context,
                                            void* data) noexcept {
    auto* handler = static_cast<TClassIndexedPropertyTemplate*>(data);
    auto* ctx = static_cast<Tv8Context*>(context);
    handler->CountCall();
    v8detail::Guarded(ctx, [&] {
      if (!handler->_deleter)
        throw Exception("Elements of " + handler->_class_template->_name + " objects cannot be deleted");
      handler->_deleter(ctx, static_cast<T*>(static_cast<Tv8Object*>(self)), index);
    });
  }

  TClassTemplateIndexedPropertyData _record;  //!< what the library reads
  TClassTemplate<>* _class_template;          //!< the owning class (not owned)
  TGetCallback _getter;                       //!< nil: element reads give undefined
  TSetCallback _setter;                       //!< nil: element writes make ordinary properties
  TLengthCallback _length;                    //!< nil: the count is 0
  TDeleteCallback _deleter;                   //!< nil: deletion is refused
};

}  // namespace kestrova
