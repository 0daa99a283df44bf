// v8.ClassTemplate.cpp - module v8, class templates: registration data and the unbinding of a
// native object whose script object the runtime library discards.
#include "v8.ClassTemplate.h"

#include "Common.Rtl.Unicode.h"
#include "v8.Context.h"
#include "v8.Engine.h"
#include "v8.Handles.h"

namespace kestrova {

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
  if (_class_data._template) v8_class_template_free(_class_data._template);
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
  object->js_invoke_call([context](Tv8Object* o, const std::string& name, const TVariantArray& args) {
    return context->InvokeCall(o, name, args);
  });
  object->js_invoke_get([context](Tv8Object* o, const std::string& name) { return context->InvokeGet(o, name); });
  object->__AddRef();  // the script object's; ObjectFreeCallback drops it
  if (_sealable && context->_developer_mode) Tv8ObjectHelper::Seal(object);
  if (object->js_track() && context->_tracked_objects) context->_tracked_objects->Add(object);
}

}  // namespace kestrova
