// v8.ClassTemplate.cpp - module v8, class templates: registration data, the untyped member
// templates, the binding and unbinding of native objects and their script objects, and the
// script class constructors that derived-class registration keeps.
#include "v8.ClassTemplate.h"

#include "Common.Rtl.Unicode.h"
#include "v8.Context.h"
#include "v8.Engine.h"
#include "v8.Handles.h"

namespace kestrova {

namespace {

// Installs the context's invoke hooks: native code reads and calls script-side members of the
// object through them.
void InstallHooks(Tv8Context* context, Tv8Object* object) {
  object->js_invoke_call([context](Tv8Object* o, const std::string& name, const TVariantArray& args) {
    return context->InvokeCall(o, name, args);
  });
  object->js_invoke_get([context](Tv8Object* o, const std::string& name) { return context->InvokeGet(o, name); });
}

template <class L>
auto* FirstNamed(const L& list, const std::string& name) {
  for (auto* item : list)
    if (item->_name == name) return item;
  return static_cast<std::remove_pointer_t<typename L::value_type>*>(nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Member templates

TClassConstructorTemplate<>::TClassConstructorTemplate(TClassTemplateClassData* classData, std::string description)
    : _class_data(classData), _desc(std::move(description)) {}

TClassConstructorTemplate<>::~TClassConstructorTemplate() = default;

void TClassConstructorTemplate<>::Bind(Tv8Context* context, Tv8Object* object, void* instance) {
  if (!object) return;
  // What can fail comes first, so that a failure leaves the object unbound.
  InstallHooks(context, object);
  if (object->js_track() && context->_tracked_objects) context->_tracked_objects->Add(object);
  object->js_context(context);
  object->js_instance(instance);
  object->__AddRef();  // the script object's; ObjectFreeCallback drops it
}

TClassFunctionTemplate<>::TClassFunctionTemplate(std::string name, std::string description, bool async)
    : _name(std::move(name)), _desc(std::move(description)), _async(async), _name_chars(Utf8ToUtf16(_name)) {
  _func_data._name = _name_chars.c_str();
  _func_data._data = this;
}

TClassFunctionTemplate<>::~TClassFunctionTemplate() = default;

TClassStaticFunctionTemplate<>::TClassStaticFunctionTemplate(std::string name, std::string description, bool async)
    : _name(std::move(name)), _desc(std::move(description)), _async(async), _name_chars(Utf8ToUtf16(_name)) {
  _func_data._name = _name_chars.c_str();
  _func_data._data = this;
}

TClassStaticFunctionTemplate<>::~TClassStaticFunctionTemplate() = default;

TClassPropertyTemplate<>::TClassPropertyTemplate(std::string name, std::string description)
    : _name(std::move(name)), _desc(std::move(description)), _name_chars(Utf8ToUtf16(_name)) {}

TClassPropertyTemplate<>::~TClassPropertyTemplate() = default;

// ---------------------------------------------------------------------------------------------
// TClassTemplate<>

TClassTemplate<void>::TClassTemplate(Tv8Engine* engine, const std::string& name, std::string implName)
    : _engine(engine), _isolate(engine->_isolate), _name(name.empty() ? implName : name),
      _impl_name(std::move(implName)), _name_chars(Utf8ToUtf16(_name)) {
  _class_data._id = Tv8Engine::NewClassId();
  _class_data._context_id = Tv8Engine::NextContextId();
  _class_data._name = _name_chars.c_str();
  _class_data._flags = 1;
  _class_data._free = &ObjectFreeCallback;
  _class_data._isolate = _isolate;
}

TClassTemplate<void>::~TClassTemplate() {
  _js_class_dataClass = nullptr;
  DropClassConstructor();
  _constructor.reset();
  _functions.Clear();
  _properties.Clear();
  _named_properties.Clear();
  _indexed_properties.Clear();
  _static_functions.Clear();
  _static_properties.Clear();
  _additiona_type_defines.Clear();
  if (_class_data._template) v8_class_template_free(_class_data._template);
}

bool TClassTemplate<void>::Accepts(const Tv8Object*) const { return true; }

void TClassTemplate<void>::RequireTemplate(const std::string& what) const {
  _engine->CheckScriptThread("A member registration of a class template");
  if (!_class_data._template)
    throw Exception("The " + what + " of class " + _name + " cannot be registered before its constructor (New comes first)");
}

TClassFunctionTemplate<>* TClassTemplate<void>::GetFunction(const std::string& name) const {
  return FirstNamed(_functions, name);
}

TClassStaticFunctionTemplate<>* TClassTemplate<void>::GetStaticFunction(const std::string& name) const {
  return FirstNamed(_static_functions, name);
}

TClassPropertyTemplate<>* TClassTemplate<void>::GetProperty(const std::string& name) const {
  return FirstNamed(_properties, name);
}

TClassPropertyTemplate<>* TClassTemplate<void>::GetStaticProperty(const std::string& name) const {
  return FirstNamed(_static_properties, name);
}

void TClassTemplate<void>::SetClassConstructor(const TRef<Tv8ClassConstructor>& constructor) {
  DropClassConstructor();
  if (!constructor) return;
  // Kept beyond the registering call: the collector must not take the script class meanwhile.
  constructor->MakeStrong();
  _js_class_constructor = constructor;
  _class_data._constructor = constructor->_js_instance;
}

void TClassTemplate<void>::DropClassConstructor() noexcept {
  _class_data._constructor = nullptr;
  TRef<Tv8ClassConstructor> constructor = std::move(_js_class_constructor);
  if (!constructor) return;
  try {
    constructor->MakeWeak();
  } catch (...) {
    // The context that made it is gone; the handle is dropped all the same.
  }
}

void TClassTemplate<void>::ObjectFreeCallback(void* object) noexcept {
  auto* obj = static_cast<Tv8Object*>(object);
  if (!obj || !obj->_js_instance) return;
  if (obj->_js_track) {
    auto* context = dynamic_cast<Tv8Context*>(obj->_js_context);
    if (context && context->_tracked_objects) context->_tracked_objects->Remove(obj);
  }
  obj->_js_instance = nullptr;
  obj->_js_invoke_call = nullptr;
  obj->_js_invoke_get = nullptr;
  obj->__Release();  // the reference the script object held; may destroy the object
}

void TClassTemplate<void>::NewV8AndWrap(Tv8Context* context, Tv8Object* object, bool strong, bool plain) {
  if (!object) return;
  _engine->CheckScriptThread("TClassTemplate::NewV8AndWrap (a native object's script object)");
  // Members of the class take their receiver as its native class: nothing else may be shown so.
  KS_ASSERT(Accepts(object), object->ClassName() + " cannot be shown to scripts as " + _name + ": it is no " +
                                 _impl_name);
  int32_t flags = plain ? 2 : 6;
  if (strong) flags += V8_OBJECT_STRONG;
  object->js_context(context);
  object->js_class_template(this);
  char16_t* error = nullptr;
  void* instance = v8_object_new(_isolate, context->_context, _class_data._template,
                                 static_cast<v8_value>(_class_data._constructor), object,
                                 reinterpret_cast<const v8_class_data*>(&_class_data), flags, &error);
  v8CheckError(error);
  object->js_instance(instance);
  InstallHooks(context, object);
  object->__AddRef();  // the script object's; ObjectFreeCallback drops it
  if (_sealable && context->_developer_mode) Tv8ObjectHelper::Seal(object);
  if (object->js_track() && context->_tracked_objects) context->_tracked_objects->Add(object);
}

}  // namespace kestrova
