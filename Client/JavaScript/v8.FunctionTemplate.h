// v8.FunctionTemplate.h - module v8, global function templates: the common base of the
// template classes, the function record handed to the runtime library, and the untyped global
// function template that also serves declaration-only entries. The typed templates that bind a
// native callback build on TFunctionTemplate<>.
#pragma once

#include <cstdint>
#include <string>

#include "Client.Export.h"
#include "JsRuntime.h"

namespace kestrova {

class Tv8Engine;

//! The common base of the template classes.
class KS_CLIENT_API Tv8Base {
public:
  virtual ~Tv8Base();
};

//! What the runtime library reads of a global function (88 bytes).
struct __attribute__((packed)) TFunctionData {
  void* _reserved = nullptr;               //!< nil
  const char16_t* _name = nullptr;         //!< the name's UTF-16 characters, NUL-terminated
  void* _func = nullptr;                   //!< the static callback
  void* _data = nullptr;                   //!< the template itself, passed back to the callback
  int32_t _result_type = 0;                //!< type code of the result
  void* _result_type_template = nullptr;   //!< script class of a native-object result, or nil
  int32_t _args_count = 0;                 //!< number of arguments; -1 for an open argument list
  int32_t _args_types[10] = {};            //!< type codes of the arguments
};

static_assert(sizeof(TFunctionData) == 88);
static_assert(offsetof(TFunctionData, _result_type) == 32);
static_assert(offsetof(TFunctionData, _result_type_template) == 36);
static_assert(offsetof(TFunctionData, _args_count) == 44);
static_assert(offsetof(TFunctionData, _args_types) == 48);

//! TFunctionTemplate<> is the untyped template; TFunctionTemplate<R, A...> the typed ones.
template <class... Signature>
class TFunctionTemplate;

//! A global script function of an engine, or a declaration-only entry (no callback, no engine
//! function): it feeds the TypeScript declarations.
template <>
class KS_CLIENT_API TFunctionTemplate<> : public Tv8Base {
public:
  //! An entry of the engine with a name and a declaration text; no engine function is made.
  TFunctionTemplate(Tv8Engine* engine, std::string name, std::string description);
  TFunctionTemplate(const TFunctionTemplate&) = delete;
  TFunctionTemplate& operator=(const TFunctionTemplate&) = delete;
  //! Frees the engine function template, when there is one.
  ~TFunctionTemplate() override;

  Tv8Engine* _engine;                  //!< the owning engine
  std::string _name;                   //!< the global name
  std::string _desc;                   //!< its TypeScript declaration text
  TFunctionData _func_data;            //!< the record handed to the library
  v8_template _v8_template = nullptr;  //!< the engine function template; nil for declaration-only entries

private:
  std::u16string _name_chars;  // what _func_data._name points to
};

}  // namespace kestrova
