// v8.FunctionTemplate.cpp - module v8, the untyped global function template and the throw of a
// native failure into the calling script.
#include "v8.FunctionTemplate.h"

#include "Common.Rtl.Unicode.h"
#include "v8.Context.h"
#include "v8.Errors.h"

namespace kestrova {

namespace v8detail {

void ThrowIntoScript(Tv8Context* context, const char* message) noexcept {
  try {
    context->ThrowException(v8ErrorPlain, message ? message : "", false);
  } catch (...) {
    // Nothing runs that could receive it (the runtime library refused): nothing is left to do.
  }
}

}  // namespace v8detail

Tv8Base::~Tv8Base() = default;

TFunctionTemplate<>::TFunctionTemplate(Tv8Engine* engine, std::string name, std::string description)
    : _engine(engine), _name(std::move(name)), _desc(std::move(description)), _name_chars(Utf8ToUtf16(_name)) {
  _func_data._name = _name_chars.c_str();
  _func_data._data = this;
}

TFunctionTemplate<>::~TFunctionTemplate() {
  if (_v8_template) v8_class_template_free(_v8_template);
}

}  // namespace kestrova
