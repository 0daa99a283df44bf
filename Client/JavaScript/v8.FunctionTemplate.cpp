// v8.FunctionTemplate.cpp - module v8, the untyped global function template.
#include "v8.FunctionTemplate.h"

#include "Common.Rtl.Unicode.h"

namespace kestrova {

// Fills the untyped part of a function record with pointers into the template object itself, and
// frees the engine template on destruction.
Tv8Base::~Tv8Base() = default;

TFunctionTemplate<>::TFunctionTemplate(Tv8Engine* engine, std::string name, std::string description)
    : _engine(engine), _name(std::move(name)), _desc(std::move(description)), _name_chars(Utf8ToUtf16(_name)) {
  // Borrowed pointer, so _name_chars must not change afterwards.
  _func_data._name = _name_chars.c_str();
  // Stored as TFunctionTemplate<>*, the type a callback must cast back to first.
  _func_data._data = this;
}

TFunctionTemplate<>::~TFunctionTemplate() {
  if (_v8_template) v8_class_template_free(_v8_template);
}

}  // namespace kestrova
