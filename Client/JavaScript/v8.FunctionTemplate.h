// v8.FunctionTemplate.h - module v8, global function templates: the common base of the
// template classes, the function record handed to the runtime library, the open-array marker,
// and the untyped global function template that also serves declaration-only entries. The typed
// templates that bind a native callback (v8.FunctionTemplate.Typed.h) build on TFunctionTemplate<>.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Client.Export.h"
#include "JsRuntime.h"

namespace kestrova {

class Tv8Context;
class Tv8Engine;

//! Marks the last parameter of a function, method or constructor that collects all remaining
//! script arguments, each converted as E; the native callback receives them as a
//! std::vector<E> (Function<R, std::string, TOpenArray<Variant>> takes a text and any number of
//! values).
template <class E>
struct TOpenArray {
  using element = E;
};

namespace v8detail {

template <class A>
struct IsOpenArray : std::false_type {};
template <class E>
struct IsOpenArray<TOpenArray<E>> : std::true_type {};

//! How a native callback receives an argument of type A: as a constant reference, the open
//! array as the vector of its elements.
template <class A>
struct ParamOf {
  using type = const A&;
};
template <class E>
struct ParamOf<TOpenArray<E>> {
  using type = const std::vector<E>&;
};
template <class A>
using Param = typename ParamOf<A>::type;

}  // namespace v8detail

//! The native callback of a global function: the calling context and the converted arguments.
template <class R, class... A>
using TFunctionCallback = std::function<R(Tv8Context* context, v8detail::Param<A>... arguments)>;

//! The common base of the template classes. A member template counts the calls scripts make of
//! its callbacks (a relaxed increment, always on), so that a run can list the members no script
//! reached (KS_SCRIPT_CALLS, see Tv8Engine).
class KS_CLIENT_API Tv8Base {
public:
  virtual ~Tv8Base();

  //! One more call of the member's callbacks.
  void CountCall() noexcept { _calls.fetch_add(1, std::memory_order_relaxed); }
  //! The calls counted so far.
  uint32_t Calls() const noexcept { return _calls.load(std::memory_order_relaxed); }

  //! The member was handed to the runtime library with a native callback: scripts can call it
  //! (declaration-only entries stay false).
  bool _callable = false;

private:
  std::atomic<uint32_t> _calls{0};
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
static_assert(sizeof(TFunctionData) == sizeof(v8_function_data));
static_assert(offsetof(TFunctionData, _func) == offsetof(v8_function_data, _func));
static_assert(offsetof(TFunctionData, _data) == offsetof(v8_function_data, _data));
static_assert(offsetof(TFunctionData, _args_count) == offsetof(v8_function_data, _args_count));

//! The records of class methods and static methods have the layout of a global function's.
using TClassTemplateFunctionData = TFunctionData;
using TClassTemplateStaticFunctionData = TFunctionData;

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

  //! The record as the runtime library reads it.
  const v8_function_data* Record() const noexcept { return reinterpret_cast<const v8_function_data*>(&_func_data); }

  Tv8Engine* _engine;                  //!< the owning engine
  std::string _name;                   //!< the global name
  std::string _desc;                   //!< its TypeScript declaration text
  TFunctionData _func_data;            //!< the record handed to the library
  v8_template _v8_template = nullptr;  //!< the engine function template; nil for declaration-only entries

private:
  std::u16string _name_chars;  // what _func_data._name points to
};

}  // namespace kestrova
