// JsRuntime.Unsupported.cpp - functions of the interface that Kestrova never calls: each answers
// an error text saying so and does nothing else.
#include "JsRuntime.Internal.h"

using namespace ksjs;

namespace {

// The caller owns the returned text and releases it with v8_error_clear.
char16_t* NotSupported(const char* function) {
  return ErrorText("%s is not supported by this runtime library", function);
}

}  // namespace

extern "C" void v8_eval_module(v8_call_context* cc, const char16_t*, const char16_t*, v8_arg_record*) {
  if (!cc) return;
  // This function returns nothing, so the error travels in the call context. A text already there
  // is released first, otherwise it would leak when the field is overwritten.
  v8_error_clear(cc->_error);
  cc->_error = NotSupported("v8_eval_module");
}

extern "C" char16_t* v8_global_add_constant(v8_isolate, v8_template, const char16_t*, v8_arg_record*) {
  return NotSupported("v8_global_add_constant");
}

extern "C" v8_template v8_class_template_get(v8_isolate, v8_context, const char16_t*, char16_t** error) {
  char16_t* text = NotSupported("v8_class_template_get");
  // Without a place to put the error nobody else could free the text, so it is released here; the
  // null result still tells of the failure.
  if (error) *error = text; else v8_error_clear(text);
  return nullptr;
}

extern "C" char16_t* v8_value_get_type(v8_isolate, v8_context, v8_value, int32_t* type) {
  // The output is set even though the call fails, so a caller that looks at the type before the
  // error does not read an uninitialised value.
  if (type) *type = V8_TYPE_UNDEFINED;
  return NotSupported("v8_value_get_type");
}

extern "C" char16_t* v8_object_get_type(v8_isolate, v8_context, v8_value, int32_t* type) {
  if (type) *type = V8_TYPE_UNDEFINED;
  return NotSupported("v8_object_get_type");
}

extern "C" char16_t* v8_function_argument_get_type(const void*, int32_t, int32_t* type) {
  if (type) *type = V8_TYPE_UNDEFINED;
  return NotSupported("v8_function_argument_get_type");
}

extern "C" char16_t* v8_property_value_get_type(v8_isolate, v8_context, const void*, v8_value, int32_t* type) {
  if (type) *type = V8_TYPE_UNDEFINED;
  return NotSupported("v8_property_value_get_type");
}

extern "C" char16_t* v8_value_clear(v8_arg_record*) { return NotSupported("v8_value_clear"); }

extern "C" char16_t* v8_error_data_clear(v8_error_record*) { return NotSupported("v8_error_data_clear"); }

extern "C" char16_t* v8_isolate_adjust_amount_of_external_allocated_memory(v8_isolate, int64_t, int64_t* total) {
  // Zero keeps the output defined; no amount is passed on to the engine.
  if (total) *total = 0;
  return NotSupported("v8_isolate_adjust_amount_of_external_allocated_memory");
}
