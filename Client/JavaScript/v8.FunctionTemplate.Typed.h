// v8.FunctionTemplate.Typed.h - module v8, the typed global function templates, which bind a
// script-global function to a native callback, and what every native callback of a template
// shares: reading the arguments of a call by their type codes, setting its result, and turning
// a native failure into a script exception.
#pragma once

#include <array>
#include <cstring>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Common.Rtl.Unicode.h"
#include "v8.Context.h"
#include "v8.Engine.h"
#include "v8.Errors.h"
#include "v8.FunctionTemplate.h"
#include "v8.Values.h"

namespace kestrova {

namespace v8detail {

//! Runs the body of a native callback; whatever it raises is thrown into the calling script, a
//! Tv8Exception as the script error of its type (a refusal a TypeError, a range error a RangeError).
template <class F>
void Guarded(Tv8Context* context, F&& body) noexcept {
  try {
    body();
  } catch (const Tv8Exception& e) {
    ThrowIntoScript(context, e.what(), e._type);
  } catch (const std::exception& e) {
    ThrowIntoScript(context, e.what());
  } catch (...) {
    ThrowIntoScript(context, "The native callback failed with an unknown exception");
  }
}

//! The type codes of a record (packed: copied out rather than referenced).
inline std::array<int32_t, 10> CodesAt(const void* packedCodes) noexcept {
  std::array<int32_t, 10> codes;
  std::memcpy(codes.data(), packedCodes, sizeof codes);
  return codes;
}
inline void StoreCodes(void* packedCodes, const std::array<int32_t, 10>& codes) noexcept {
  std::memcpy(packedCodes, codes.data(), sizeof codes);
}

//! The type code an argument of type A is read with (an open array: its element's).
template <class A>
int32_t ArgCode() {
  if constexpr (IsOpenArray<A>::value) {
    return TTypeHelper::GetV8Type<typename A::element>();
  } else {
    return TTypeHelper::GetV8Type<A>();
  }
}

//! The type codes of the arguments A, in order (an open array's element last).
template <class... A>
std::array<int32_t, 10> ArgCodes() {
  static_assert(sizeof...(A) <= 10, "at most ten argument type codes fit a record");
  std::array<int32_t, 10> codes{};
  size_t i = 0;
  (..., (codes[i++] = ArgCode<A>()));
  return codes;
}

//! True when the last of A is an open array.
template <class... A>
constexpr bool EndsWithOpenArray() {
  if constexpr (sizeof...(A) == 0) {
    return false;
  } else {
    return IsOpenArray<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>>::value;
  }
}

//! The argument count of a record: the number of arguments, -1 with an open array.
template <class... A>
constexpr int32_t ArgsCount() {
  return EndsWithOpenArray<A...>() ? -1 : static_cast<int32_t>(sizeof...(A));
}

//! The engine's class template for a native-object result or value type R, or nil.
template <class R>
TClassTemplate<>* ClassFor(Tv8Engine* engine) {
  using X = std::remove_cv_t<typename ObjectOf<R>::type>;
  if constexpr (std::is_void_v<X>) {
    return nullptr;
  } else {
    return engine->GetClass(typeid(X));
  }
}

//! Fills the signature part of a function record: argument and result codes and the result's class.
template <class R, class... A>
void FillSignature(TFunctionData& record, Tv8Engine* engine) {
  record._args_count = ArgsCount<A...>();
  StoreCodes(reinterpret_cast<uint8_t*>(&record) + offsetof(TFunctionData, _args_types), ArgCodes<A...>());
  record._result_type = TTypeHelper::GetV8Type<R>();
  record._result_type_template = ClassFor<R>(engine);
}

//! One argument's record for the duration of a call (it keeps converted objects alive).
template <class A>
struct TArgSlot {
  TArg<A> record;
  void Read(Tv8Context* context, v8_callback_info info, int32_t index, int32_t code) {
    record.function_argument(context, info, index, code);
  }
  const A& Value() const noexcept { return record._v; }
  void Forget() noexcept { record._context = nullptr; }
};

//! The open array: the arguments from its position on, each read as E into its own record.
template <class E>
struct TArgSlot<TOpenArray<E>> {
  std::unique_ptr<TArg<E>[]> records;
  int32_t count = 0;
  std::vector<E> values;
  void Read(Tv8Context* context, v8_callback_info info, int32_t first, int32_t total, int32_t code) {
    if (total <= first) return;
    count = total - first;
    records = std::make_unique<TArg<E>[]>(static_cast<size_t>(count));
    values.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      records[i].function_argument(context, info, first + i, code);
      values.push_back(records[i]._v);
    }
  }
  const std::vector<E>& Value() const noexcept { return values; }
  void Forget() noexcept {
    for (int32_t i = 0; i < count; ++i) records[i]._context = nullptr;
  }
};

//! The converted arguments of one call, read by the type codes of its record: a fixed list reads
//! arguments 0 to n - 1; with an open array at the end, a call with no arguments reads nothing,
//! any other reads the fixed ones from index 0 on and the rest into the array.
template <class... A>
class TCallArguments {
public:
  static constexpr size_t kCount = sizeof...(A);

  void Read(Tv8Context* context, v8_callback_info info, const std::array<int32_t, 10>& codes) {
    if constexpr (EndsWithOpenArray<A...>()) {
      const int32_t total = v8_function_argument_count(info);
      if (total <= 0) return;
      ReadFixed(context, info, codes, std::make_index_sequence<kCount - 1>{});
      std::get<kCount - 1>(fSlots).Read(context, info, static_cast<int32_t>(kCount - 1), total, codes[kCount - 1]);
    } else {
      ReadFixed(context, info, codes, std::make_index_sequence<kCount>{});
    }
  }
  //! Calls f with the values, in order.
  template <class F>
  decltype(auto) Apply(F&& f) const {
    return std::apply([&](const auto&... slot) -> decltype(auto) { return f(slot.Value()...); }, fSlots);
  }
  //! Leaves the context alone when the records go (it was released).
  void Forget() noexcept {
    std::apply([](auto&... slot) { (..., slot.Forget()); }, fSlots);
  }

private:
  template <size_t... I>
  void ReadFixed([[maybe_unused]] Tv8Context* context, [[maybe_unused]] v8_callback_info info,
                 [[maybe_unused]] const std::array<int32_t, 10>& codes, std::index_sequence<I...>) {
    (..., std::get<I>(fSlots).Read(context, info, static_cast<int32_t>(I), codes[I]));
  }

  std::tuple<TArgSlot<A>...> fSlots;
};

//! Sets a call's result from a native value by the record's result code and cached class (which
//! the conversion may update); void gives undefined.
template <class R>
void SetResult(Tv8Context* context, v8_callback_info info, TFunctionData& record, const R& value) {
  TArg<R> result;
  auto* cached = static_cast<TClassTemplate<>*>(record._result_type_template);
  result.function_return(context, info, record._result_type, cached, value);
  record._result_type_template = cached;
}
inline void SetVoidResult(Tv8Context* context, v8_callback_info info, TFunctionData& record) {
  TArg<void> result;
  TClassTemplate<>* none = nullptr;
  result.function_return(context, info, record._result_type, none);
}

//! The synchronous call: reads the arguments, calls call(values...), sets the result.
template <class R, class... A, class F>
void CallAndReturn(Tv8Context* context, v8_callback_info info, TFunctionData& record, F&& call) {
  TCallArguments<A...> arguments;
  arguments.Read(context, info, CodesAt(reinterpret_cast<const uint8_t*>(&record) + offsetof(TFunctionData, _args_types)));
  if constexpr (std::is_void_v<R>) {
    arguments.Apply(call);
    SetVoidResult(context, info, record);
  } else {
    R result = arguments.Apply(call);
    SetResult<R>(context, info, record, result);
  }
}

}  // namespace v8detail

//! A global script function bound to a native callback with typed arguments A (the last may be
//! a TOpenArray<E>) and a result R (void for none). Made during registration, owned by the engine.
template <class R, class... A>
class TFunctionTemplate<R, A...> : public TFunctionTemplate<> {
public:
  using TCallback = TFunctionCallback<R, A...>;

  //! The engine function template of the record; with a callback it is placed in the engine's
  //! global template under the name (without one scripts cannot call it).
  TFunctionTemplate(Tv8Engine* engine, std::string name, std::string description, TCallback callback)
      : TFunctionTemplate<>(engine, std::move(name), std::move(description)), _callback(std::move(callback)) {
    _func_data._func = reinterpret_cast<void*>(&FunctionCallback);
    v8detail::FillSignature<R, A...>(_func_data, engine);
    char16_t* error = nullptr;
    _v8_template = v8_function_template_new(engine->_isolate, Record(), &error);
    v8CheckError(error);
    if (!_callback) return;
    const std::u16string name16 = Utf8ToUtf16(_name);
    v8CheckError(v8_global_add_function(engine->_isolate, engine->_global_template, name16.c_str(), _v8_template));
    _callable = true;
  }

  //! Called by the runtime library when a script calls the function.
  static void FunctionCallback(v8_callback_info info, void* context, void* data) noexcept {
    auto* self = static_cast<TFunctionTemplate*>(static_cast<TFunctionTemplate<>*>(data));
    auto* ctx = static_cast<Tv8Context*>(context);
    self->CountCall();
    v8detail::Guarded(ctx, [&] {
      v8detail::CallAndReturn<R, A...>(ctx, info, self->_func_data,
                                       [&](const auto&... values) -> R { return self->_callback(ctx, values...); });
    });
  }

  TCallback _callback;  //!< the native callback
};

//! The global function with two fixed arguments and an open array of E.
template <class R, class A1, class A2, class E>
using TFunctionOpenArrayTemplate = TFunctionTemplate<R, A1, A2, TOpenArray<E>>;

template <class R, class... A>
Tv8Engine& Tv8Engine::Function(const std::string& name, std::type_identity_t<TFunctionCallback<R, A...>> callback,
                               const std::string& description) {
  CheckScriptThread("Tv8Engine::Function");
  auto made = std::make_unique<TFunctionTemplate<R, A...>>(this, name, description, std::move(callback));
  _functions.Add(made.release());
  return *this;
}

}  // namespace kestrova
