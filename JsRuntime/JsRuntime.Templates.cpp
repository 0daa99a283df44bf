// JsRuntime.Templates.cpp - object templates (the global template of an engine's contexts) and
// the placing of class templates in a global template.
#include "JsRuntime.Internal.h"

using namespace ksjs;

namespace {

// Templates are freed by their isolate's thread; one freed elsewhere is left to the isolate.
void FreeTemplate(v8_template t) {
  if (!t || t->owner->thread != CurrentThread()) return;
  t->owner->templates.erase(t);
  IsolateScope scope(t->owner);
  t->handle.Reset();
  delete t;
}

}  // namespace

extern "C" v8_template v8_object_template_new(v8_isolate iso, int32_t internalFieldCount, char16_t** error) {
  auto fail = [error](char16_t* text) -> v8_template {
    if (error) *error = text; else v8_error_clear(text);
    return nullptr;
  };
  if (char16_t* text = CheckIsolate("v8_object_template_new", iso)) return fail(text);
  if (internalFieldCount < 0) return fail(ErrorText("v8_object_template_new: negative internal field count"));
  IsolateScope scope(iso);
  v8::Local<v8::ObjectTemplate> tmpl = v8::ObjectTemplate::New(iso->isolate);
  tmpl->SetInternalFieldCount(internalFieldCount);
  auto* t = new v8_template_s();
  t->owner = iso;
  t->kind = v8_template_s::Kind::Object;
  t->handle.Reset(iso->isolate, tmpl);
  iso->templates.insert(t);
  return t;
}

extern "C" void v8_object_template_free(v8_template objectTemplate) { FreeTemplate(objectTemplate); }

extern "C" void v8_class_template_free(v8_template classTemplate) { FreeTemplate(classTemplate); }

extern "C" char16_t* v8_global_add_class(v8_isolate iso, v8_template global, const char16_t* name,
                                         v8_template classTemplate) {
  if (char16_t* error = CheckIsolate("v8_global_add_class", iso)) return error;
  if (!global || global->owner != iso || global->kind != v8_template_s::Kind::Object)
    return ErrorText("v8_global_add_class: the global template is no object template of this isolate");
  if (!classTemplate || classTemplate->owner != iso || classTemplate->kind != v8_template_s::Kind::Function)
    return ErrorText("v8_global_add_class: the class has no class template of this isolate");
  if (TextLength(name) == 0) return ErrorText("v8_global_add_class: the class has no name");
  IsolateScope scope(iso);
  v8::Isolate* isolate = iso->isolate;
  global->handle.Get(isolate).As<v8::ObjectTemplate>()->Set(V8String(isolate, name),
                                                            classTemplate->handle.Get(isolate));
  return nullptr;
}
