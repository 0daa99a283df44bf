// v8.ClassTemplate.cpp - module v8, class templates: registration data and the unbinding of a
// native object whose script object the runtime library discards.
#include "v8.ClassTemplate.h"

#include "Common.Rtl.Unicode.h"
#include "v8.Context.h"
#include "v8.Engine.h"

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

}  // namespace kestrova
