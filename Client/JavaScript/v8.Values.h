// v8.Values.h - module v8, values: the type code of every native type and variant type
// (TTypeHelper), the date rule, and TArg<T>, the record through which one value of native type T
// crosses to or from the runtime library.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "Client.Export.h"
#include "Common.Classes.Base.h"
#include "Common.Classes.Objects.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"
#include "JsRuntime.h"
#include "v8.ClassTemplate.h"
#include "v8.Context.h"

namespace kestrova {

class Tv8JsObject;
class Tv8Promise;
class Tv8PromiseResolver;
class Tv8ModuleNamespace;
class Tv8Callable;
class Tv8Function;
class Tv8ClassConstructor;
class TV8Array;

//! A date-time that crosses to scripts as a Date. TDateTime itself is a plain double, which
//! crosses as a number; use this type where a value is a date.
struct Tv8DateTime {
  TDateTime Value = 0;  //!< days since 1899-12-30
  Tv8DateTime() noexcept = default;
  //! The date-time of a TDateTime.
  Tv8DateTime(TDateTime value) noexcept : Value(value) {}
  //! The TDateTime.
  operator TDateTime() const noexcept { return Value; }
};

//! A dynamic array of bytes: it crosses to scripts as an ArrayBuffer (code 601).
using TBytes = std::vector<uint8_t>;

//! The code that marks a type the platform refuses (see TTypeHelper::GetV8Type).
inline constexpr int32_t v8TypeInvalid = -1;

namespace v8detail {

template <class T>
inline constexpr bool kFalse = false;

template <class T>
struct IsRef : std::false_type {};
template <class X>
struct IsRef<TRef<X>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {
  using element = E;
};

template <class T>
struct IsStdArray : std::false_type {};
template <class E, size_t N>
struct IsStdArray<std::array<E, N>> : std::true_type {
  using element = E;
};

//! The element type of a std::vector or std::array.
template <class T>
struct ElementOf {
  using type = void;
};
template <class E, class A>
struct ElementOf<std::vector<E, A>> {
  using type = E;
};
template <class E, size_t N>
struct ElementOf<std::array<E, N>> {
  using type = E;
};

//! The class X behind an object type X* or TRef<X>.
template <class T>
struct ObjectOf {
  using type = void;
};
template <class X>
struct ObjectOf<X*> {
  using type = X;
};
template <class X>
struct ObjectOf<TRef<X>> {
  using type = X;
};

//! The raw pointer an object value holds.
template <class X>
X* RawOf(X* value) noexcept {
  return value;
}
template <class X>
X* RawOf(const TRef<X>& value) noexcept {
  return value.get();
}

//! The code of the class of an object type: the handle classes by identity, every other class
//! (subclasses of the handle classes included) a native object, interfaces 304.
template <class X>
constexpr int32_t ClassCode() {
  if constexpr (std::is_same_v<X, Tv8JsObject>) return V8_TYPE_OBJECT;
  else if constexpr (std::is_same_v<X, Tv8ClassConstructor>) return V8_TYPE_CLASS_CONSTRUCTOR;
  else if constexpr (std::is_same_v<X, Tv8Promise>) return V8_TYPE_PROMISE;
  else if constexpr (std::is_same_v<X, Tv8PromiseResolver>) return V8_TYPE_PROMISE_RESOLVER;
  else if constexpr (std::is_same_v<X, Tv8Function> || std::is_same_v<X, Tv8Callable>) return V8_TYPE_FUNCTION;
  else if constexpr (std::is_same_v<X, Tv8ModuleNamespace>) return V8_TYPE_MODULE_NAMESPACE;
  else if constexpr (std::is_same_v<X, TV8Array>) return V8_TYPE_ARRAY;
  else if constexpr (std::is_base_of_v<TObject, X>) return V8_TYPE_NATIVE_OBJECT;
  else if constexpr (std::is_base_of_v<IInterface, X>) return V8_TYPE_INTERFACE;
  else static_assert(kFalse<X>, "a pointer crosses to scripts only as an object the binding knows");
}

template <class T>
constexpr int32_t CodeOf();

//! The element code of a dynamic array: the platform refuses arrays of unsigned 64-bit integers.
template <class E>
constexpr int32_t DynamicArrayCode() {
  constexpr int32_t e = CodeOf<E>();
  if constexpr (e == V8_TYPE_UINT64) return v8TypeInvalid;
  else return V8_TYPE_ARRAY_OF + e;
}

//! The type code of a native type (see TTypeHelper::GetV8Type).
template <class T>
constexpr int32_t CodeOf() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_void_v<U>) return V8_TYPE_UNDEFINED;
  else if constexpr (std::is_same_v<U, bool>) return V8_TYPE_BOOLEAN;
  else if constexpr (std::is_same_v<U, char16_t>) return V8_TYPE_INT16;
  else if constexpr (std::is_enum_v<U>) return V8_TYPE_INT32;
  else if constexpr (std::is_integral_v<U>) {
    constexpr bool s = std::is_signed_v<U>;
    if constexpr (sizeof(U) == 1) return s ? V8_TYPE_INT8 : V8_TYPE_UINT8;
    else if constexpr (sizeof(U) == 2) return s ? V8_TYPE_INT16 : V8_TYPE_UINT16;
    else if constexpr (sizeof(U) == 4) return s ? V8_TYPE_INT32 : V8_TYPE_UINT32;
    else return s ? V8_TYPE_INT64 : V8_TYPE_UINT64;
  } else if constexpr (std::is_same_v<U, double>) return V8_TYPE_DOUBLE;
  else if constexpr (std::is_floating_point_v<U>) return V8_TYPE_FLOAT;
  else if constexpr (std::is_same_v<U, Tv8DateTime>) return V8_TYPE_DATE;
  else if constexpr (std::is_same_v<U, const char16_t*> || std::is_same_v<U, char16_t*>) return V8_TYPE_PWCHAR;
  else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) return V8_TYPE_PCHAR;
  else if constexpr (std::is_same_v<U, std::u16string>) return V8_TYPE_USTRING;
  else if constexpr (std::is_same_v<U, std::string>) return V8_TYPE_STRING;
  else if constexpr (std::is_same_v<U, Variant>) return V8_TYPE_VARIANT;
  else if constexpr (std::is_same_v<U, TBytes>) return V8_TYPE_ARRAY_BUFFER;
  else if constexpr (IsVector<U>::value) return DynamicArrayCode<typename IsVector<U>::element>();
  else if constexpr (IsStdArray<U>::value) return V8_TYPE_ARRAY_OF + CodeOf<typename IsStdArray<U>::element>();
  else if constexpr (std::is_pointer_v<U> || IsRef<U>::value) return ClassCode<typename ObjectOf<U>::type>();
  else static_assert(kFalse<U>, "the type has no script type code");
}

//! Numbers in the width of their code (1 to 11) at unaligned storage.
template <class N>
void WriteNumber(int32_t code, void* at, N value) noexcept {
  auto put = [at](auto v) { std::memcpy(at, &v, sizeof v); };
  switch (code) {
    case V8_TYPE_BOOLEAN: put(static_cast<bool>(value)); break;
    case V8_TYPE_INT8: put(static_cast<int8_t>(value)); break;
    case V8_TYPE_UINT8: put(static_cast<uint8_t>(value)); break;
    case V8_TYPE_INT16: put(static_cast<int16_t>(value)); break;
    case V8_TYPE_UINT16: put(static_cast<uint16_t>(value)); break;
    case V8_TYPE_INT32: put(static_cast<int32_t>(value)); break;
    case V8_TYPE_UINT32: put(static_cast<uint32_t>(value)); break;
    case V8_TYPE_INT64: put(static_cast<int64_t>(value)); break;
    case V8_TYPE_UINT64: put(static_cast<uint64_t>(value)); break;
    case V8_TYPE_FLOAT: put(static_cast<float>(value)); break;
    default: put(static_cast<double>(value)); break;
  }
}

//! The number at unaligned storage in the width of its code, as N.
template <class N>
N ReadNumber(int32_t code, const void* at) noexcept {
  auto take = [at](auto v) {
    std::memcpy(&v, at, sizeof v);
    return static_cast<N>(v);
  };
  switch (code) {
    case V8_TYPE_BOOLEAN: return take(bool{});
    case V8_TYPE_INT8: return take(int8_t{});
    case V8_TYPE_UINT8: return take(uint8_t{});
    case V8_TYPE_INT16: return take(int16_t{});
    case V8_TYPE_UINT16: return take(uint16_t{});
    case V8_TYPE_INT32: return take(int32_t{});
    case V8_TYPE_UINT32: return take(uint32_t{});
    case V8_TYPE_INT64: return take(int64_t{});
    case V8_TYPE_UINT64: return take(uint64_t{});
    case V8_TYPE_FLOAT: return take(float{});
    default: return take(double{});
  }
}

//! The element width of the codes 1 to 12 (0 for others).
KS_CLIENT_API size_t ElementSize(int32_t code) noexcept;

}  // namespace v8detail

//! How native types and variant types map to type codes. Class functions only.
class KS_CLIENT_API TTypeHelper {
public:
  //! The type code of native type T: integers by width and sign (enumerations 6, Boolean 1,
  //! char16_t 4), float 10, double 11, Tv8DateTime 12, UTF-16 and UTF-8 text pointers 101 and
  //! 102, std::u16string 201, std::string 202, Variant 501, TBytes 601, the handle classes by
  //! identity (X* or TRef<X>), every other class 301 and interfaces (TRef<I>) 304, void 0;
  //! std::vector<E> and std::array<E, N> 0x100000 + the code of E. A dynamic array of unsigned
  //! 64-bit integers is refused with the platform's invalid variant conversion error.
  template <class T>
  static int32_t GetV8Type() {
    constexpr int32_t code = v8detail::CodeOf<T>();
    if constexpr (code == v8TypeInvalid) throw EVariantError("Invalid variant type conversion");
    return code;
  }
  //! The type code of a variant type.
  static int32_t GetV8Type(uint16_t variantType) noexcept;
  //! The variant type of a type code (0 for codes without one).
  static uint16_t GetVariantType(int32_t code) noexcept;
  //! The element size of a type code as typed arrays use it (0 for codes without one).
  static int32_t GetTypeSize(int32_t code) noexcept;
  //! True when T is Ancestor or descends from it.
  template <class T, class Ancestor>
  static constexpr bool Inherits() {
    return std::is_same_v<T, Ancestor> || std::is_base_of_v<Ancestor, T>;
  }
  //! Fails with "Only Tv8Object objects are supported" when the object is no Tv8Object.
  static void InheritsAssert(TObject* object);
  //! An unknown-interface variant (13) of the object, unassigned for nil.
  static Variant ObjectToVariant(TObject* object);
  //! An unknown-interface variant (13) of the interface, unassigned for nil.
  static Variant InterfaceToVariant(IInterface* intf);
  //! The object of class T behind a variant of type 9, 13, 73 or 512 to 518; nil otherwise.
  template <class T>
  static T* VariantAsObject(const Variant& v) {
    return dynamic_cast<T*>(VariantObject(v));
  }
  //! True when the variant holds an object of class T.
  template <class T>
  static bool VariantIsObject(const Variant& v) {
    return VariantAsObject<T>(v) != nullptr;
  }
  //! Interface I of the variant's interface (9, 13), else of its Tv8Object; empty when none.
  template <class I>
  static TRef<I> VariantAsInterface(const Variant& v) {
    if (v.Type() == varUnknown || v.Type() == varDispatch) return Supports<I>(v.RawInterface());
    return Supports<I>(VariantAsObject<Tv8Object>(v));
  }

private:
  static TObject* VariantObject(const Variant& v) noexcept;
};

//! The part of TArg<T> that does not depend on T: the argument record, the context, the slot in
//! which dates, texts and handles travel, and what the record owns until it is finalised.
class KS_CLIENT_API TArgBase {
public:
  TArgBase() noexcept : _int64(0) { _rec = {V8_TYPE_UNDEFINED, nullptr, -1, nullptr}; }
  //! Fails: a record is never copied.
  TArgBase(const TArgBase& other);
  //! Fails: a record is never copied.
  TArgBase& operator=(const TArgBase& other);
  //! Hands what the library allocated back, drops a held reference.
  ~TArgBase() { Release(); }

  //! When the library returned an error text: throws it into the calling script as an error of
  //! type 0 with a report to the context, hands it back, and raises Exception with it.
  static void check_report_exception(Tv8Context* context, char16_t* errorText);
  //! Days since 1899-12-30 as milliseconds since 1970 (0 and -700000 are 0 ms; ties to even).
  static double to_v8date(TDateTime value) noexcept;
  //! Milliseconds since 1970 as days since 1899-12-30 (0 ms is day 0).
  static TDateTime from_v8date(double milliseconds) noexcept;

  v8_arg_record _rec{};           //!< the record the library reads and writes
  Tv8Context* _context = nullptr; //!< the context of the conversion
  int32_t _type = 0;              //!< the native type code
  int32_t _flags = 0;             //!< bit 0: the record holds a reference on the object it produced
  union {
    double _double;
    int64_t _int64;
    void* _pointer;
    uint8_t _rawData[8];
  };  //!< where dates, texts, numbers and handles travel

protected:
  //! init without the value: record, slot and flags.
  void Prepare(Tv8Context* context, int32_t code, bool hold) noexcept {
    Release();
    _context = context;
    _type = code;
    _flags = hold ? 1 : 0;
    _int64 = 0;
    _rec = {code, _rawData, -1, nullptr};
  }
  //! set without the value: an undefined record of the code.
  void Clear(Tv8Context* context, int32_t code) noexcept {
    Release();
    _context = context;
    _type = code;
    _flags = 0;
    _int64 = 0;
    _rec = {V8_TYPE_UNDEFINED, nullptr, -1, nullptr};
  }
  //! The record points at the slot with the code.
  void UseSlot(int32_t code) noexcept {
    _rec._v8VType = code;
    _rec._v8VPtr = _rawData;
  }
  //! Takes one reference on the object until finalisation (with hold only).
  void Hold(TInterfacedObject* object) noexcept;
  //! The runtime library's isolate and context (nil once released).
  v8_isolate Isolate() const noexcept { return _context ? _context->_engine->_isolate : nullptr; }
  v8_context Handle() const noexcept { return _context ? _context->_context : nullptr; }
  //! The handle the library wrote, taken out of the record (the new handle object owns it).
  void* TakeHandle() noexcept;

  //! set for a native object (301, 304 as code): wrapped when it has no engine object yet.
  void SetObject(int32_t code, TObject* object, TClassTemplate<>*& classTemplate);
  //! set for a handle object of a handle code.
  void SetHandle(int32_t code, Tv8Object* handle) noexcept;
  //! get of a native object (301, 304): the object the library found, nil for none.
  Tv8Object* GetObject();
  //! get of a handle code: a new handle object around the handle (count 0), nil for none.
  Tv8JsObject* GetHandle(int32_t code);
  //! Frees a handle object get made that nobody takes.
  static void Discard(Tv8JsObject* made) noexcept;
  //! set for a variant.
  void SetVariant(const Variant& value, TClassTemplate<>*& classTemplate);
  //! get of a variant: by the code the library wrote.
  Variant GetVariant();
  //! set of an engine array of elements filled by fill(handle) (e above 12).
  template <class F>
  void SetArray(size_t count, F fill);
  //! Packs the bytes the record points to.
  void UseBytes(int32_t code, std::string bytes, int32_t count) noexcept;
  //! The element count or byte count the library wrote.
  size_t Count() const noexcept { return _rec._v8VSize > 0 ? static_cast<size_t>(_rec._v8VSize) : 0; }
  //! The data the library wrote a pointer to.
  const uint8_t* Data() const noexcept { return static_cast<const uint8_t*>(_pointer); }

  std::string _packed;                 //!< bytes the record points to (packed elements)
  TInterfacedObject* _held = nullptr;  //!< the reference hold took

private:
  //! Finalisation: what the library allocated goes back, a held reference is dropped.
  void Release() noexcept {
    if (_rec._v8Data || _held || !_packed.empty()) ReleaseHeld();
  }
  //! What Release hands back when there is something.
  void ReleaseHeld() noexcept;
};

//! The record around one value of native type T; never copied. init/get read a value the library
//! writes, set fills one for it; the type code is given by the caller (normally GetV8Type<T>).
template <class T>
class TArg : public TArgBase {
public:
  //! Prepares the record for a value the library will write; with hold the record keeps the
  //! object it produces alive until it is finalised.
  void init(Tv8Context* context, int32_t code, bool hold);
  //! Completes a read: turns what the library wrote into _v.
  void get(Tv8Context* context);
  //! Fills the record from a native value; classTemplate is the caller's cached script class for
  //! wrapping native objects, updated when a class is chosen.
  void set(Tv8Context* context, int32_t code, TClassTemplate<>*& classTemplate, const T& value);
  //! Reads an engine value: init, v8_value_get, check_report_exception, get.
  void value(Tv8Context* context, v8_value engineValue, int32_t code, bool hold);
  //! Fulfils a resolver's promise with a native value: set, then v8_promise_resolve (release: the
  //! resolver handle is handed back afterwards, as for the one-shot resolver of a call).
  void function_promise_resolve(Tv8Context* context, v8_value resolver, int32_t code,
                                TClassTemplate<>*& classTemplate, const T& value, bool release);

  // Inside a native callback of a template (info is the running callback's): a library error
  // text raises Exception with that text.

  //! Reads argument index of the call: init with hold, v8_function_argument_get, get.
  void function_argument(Tv8Context* context, v8_callback_info info, int32_t index, int32_t code);
  //! Reads the value a setter receives: init with hold, v8_property_value_get, get.
  void property_value(Tv8Context* context, v8_callback_info info, v8_value engineValue, int32_t code);
  //! The receiver of the call as T (no reference held).
  static T function_this(Tv8Context* context, v8_callback_info info);
  //! The receiver of the property access as T (no reference held).
  static T property_this(Tv8Context* context, v8_callback_info info);
  //! Makes a native value the call's result: set, then v8_function_result_set.
  void function_return(Tv8Context* context, v8_callback_info info, int32_t code, TClassTemplate<>*& classTemplate,
                       const T& value);
  //! Makes a native value what the property access gives: set, then v8_property_value_set.
  void property_return(Tv8Context* context, v8_callback_info info, int32_t code, TClassTemplate<>*& classTemplate,
                       const T& value);

  T _v{};  //!< the native value
};

//! The record of no value (void results): always undefined.
template <>
class TArg<void> : public TArgBase {
public:
  //! Prepares the record; nothing will be kept.
  void init(Tv8Context* context, int32_t code, bool hold) { Prepare(context, code, hold); }
  //! Nothing to complete.
  void get(Tv8Context*) {}
  //! An undefined record.
  void set(Tv8Context* context, int32_t code, TClassTemplate<>*&) { Clear(context, code); }
  //! Fulfils a resolver's promise with undefined (see TArg<T>::function_promise_resolve).
  void function_promise_resolve(Tv8Context* context, v8_value resolver, int32_t code, TClassTemplate<>*&,
                                bool release) {
    Clear(context, code);
    v8CheckError(v8_promise_resolve(Isolate(), Handle(), resolver, &_rec, release));
  }
  //! Makes undefined the call's result.
  void function_return(Tv8Context* context, v8_callback_info info, int32_t code, TClassTemplate<>*&) {
    Clear(context, code);
    v8CheckError(v8_function_result_set(Isolate(), Handle(), info, &_rec));
  }
};

//! A new handle object of the class of a handle code around a library handle (count 0).
KS_CLIENT_API Tv8JsObject* NewHandleObject(Tv8Context* context, void* handle, int32_t code);

// ---------------------------------------------------------------------------------------------
// TArg<T>

template <class F>
void TArgBase::SetArray(size_t count, F fill) {
  char16_t* error = nullptr;
  void* array = v8_array_new(Isolate(), Handle(), static_cast<int32_t>(count), &error);
  v8CheckError(error);
  _rec._v8VType = V8_TYPE_ARRAY;
  _pointer = array;
  _rec._v8Data = array;  // returned at finalisation
  _rec._v8VPtr = _rawData;
  // Held strongly while it is filled: wrapping an element may run the collector.
  v8CheckError(v8_object_make_weak(Isolate(), Handle(), static_cast<v8_value>(array), false));
  fill(array);
}

template <class T>
void TArg<T>::init(Tv8Context* context, int32_t code, bool hold) {
  Prepare(context, code, hold);
  _v = T{};
}

template <class T>
void TArg<T>::value(Tv8Context* context, v8_value engineValue, int32_t code, bool hold) {
  init(context, code, hold);
  check_report_exception(context, v8_value_get(Isolate(), Handle(), nullptr, engineValue, &_rec));
  get(context);
}

template <class T>
void TArg<T>::function_promise_resolve(Tv8Context* context, v8_value resolver, int32_t code,
                                       TClassTemplate<>*& classTemplate, const T& value, bool release) {
  set(context, code, classTemplate, value);
  v8CheckError(v8_promise_resolve(Isolate(), Handle(), resolver, &_rec, release));
}

template <class T>
void TArg<T>::function_argument(Tv8Context* context, v8_callback_info info, int32_t index, int32_t code) {
  init(context, code, true);
  v8CheckError(v8_function_argument_get(Isolate(), Handle(), info, index, &_rec));
  get(context);
}

template <class T>
void TArg<T>::property_value(Tv8Context* context, v8_callback_info info, v8_value engineValue, int32_t code) {
  init(context, code, true);
  v8CheckError(v8_property_value_get(Isolate(), Handle(), info, engineValue, &_rec));
  get(context);
}

template <class T>
T TArg<T>::function_this(Tv8Context* context, v8_callback_info info) {
  TArg<T> arg;
  arg.init(context, TTypeHelper::GetV8Type<T>(), false);
  v8CheckError(v8_function_this_get(arg.Isolate(), arg.Handle(), info, &arg._rec));
  arg.get(context);
  return std::move(arg._v);
}

template <class T>
T TArg<T>::property_this(Tv8Context* context, v8_callback_info info) {
  TArg<T> arg;
  arg.init(context, TTypeHelper::GetV8Type<T>(), false);
  v8CheckError(v8_property_this_get(arg.Isolate(), arg.Handle(), info, &arg._rec));
  arg.get(context);
  return std::move(arg._v);
}

template <class T>
void TArg<T>::function_return(Tv8Context* context, v8_callback_info info, int32_t code,
                              TClassTemplate<>*& classTemplate, const T& value) {
  set(context, code, classTemplate, value);
  v8CheckError(v8_function_result_set(Isolate(), Handle(), info, &_rec));
}

template <class T>
void TArg<T>::property_return(Tv8Context* context, v8_callback_info info, int32_t code,
                              TClassTemplate<>*& classTemplate, const T& value) {
  set(context, code, classTemplate, value);
  v8CheckError(v8_property_value_set(Isolate(), Handle(), info, &_rec));
}

template <class T>
void TArg<T>::get(Tv8Context* context) {
  _context = context;
  const int32_t code = _type;
  if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    if (code == V8_TYPE_DATE) {
      _v = static_cast<T>(from_v8date(_double));
    } else if constexpr (std::is_enum_v<T>) {
      _v = static_cast<T>(v8detail::ReadNumber<int64_t>(code, _rawData));
    } else {
      _v = v8detail::ReadNumber<T>(code, _rawData);
    }
  } else if constexpr (std::is_same_v<T, Tv8DateTime>) {
    _v = from_v8date(_double);
  } else if constexpr (std::is_pointer_v<T> && v8detail::CodeOf<T>() >= V8_TYPE_PWCHAR &&
                       v8detail::CodeOf<T>() <= V8_TYPE_PCHAR) {
    _v = static_cast<T>(_pointer);  // the copy lives until the record is finalised
  } else if constexpr (std::is_same_v<T, std::u16string>) {
    _v = _pointer ? std::u16string(static_cast<const char16_t*>(_pointer), Count()) : std::u16string();
  } else if constexpr (std::is_same_v<T, std::string>) {
    _v = _pointer ? std::string(static_cast<const char*>(_pointer), Count()) : std::string();
  } else if constexpr (std::is_same_v<T, Variant>) {
    _v = GetVariant();
  } else if constexpr (std::is_same_v<T, TBytes>) {
    _v.assign(Data(), Data() + (Data() ? Count() : 0));
  } else if constexpr (v8detail::IsVector<T>::value || v8detail::IsStdArray<T>::value) {
    using E = typename v8detail::ElementOf<T>::type;
    const int32_t e = code - V8_TYPE_ARRAY_OF;
    const size_t count = Count();
    auto store = [this](size_t i, E item) {
      if constexpr (v8detail::IsVector<T>::value) {
        this->_v.push_back(std::move(item));
      } else if (i < this->_v.size()) {
        this->_v[i] = std::move(item);
      }
    };
    if (!_pointer || count == 0) return;
    if constexpr (std::is_arithmetic_v<E> || std::is_enum_v<E> || std::is_same_v<E, Tv8DateTime>) {
      if (e < V8_TYPE_BOOLEAN || e > V8_TYPE_DATE) throw Exception("Unsupported array element type");
      const size_t width = v8detail::ElementSize(e);
      for (size_t i = 0; i < count; ++i) {
        const uint8_t* at = Data() + i * width;
        if constexpr (std::is_same_v<E, Tv8DateTime>) {
          double ms;
          std::memcpy(&ms, at, sizeof ms);
          store(i, from_v8date(ms));
        } else if constexpr (std::is_enum_v<E>) {
          store(i, static_cast<E>(v8detail::ReadNumber<int64_t>(e, at)));
        } else {
          store(i, v8detail::ReadNumber<E>(e, at));
        }
      }
    } else {
      // An engine array: element by element, each converted like a value of its own.
      for (size_t i = 0; i < count; ++i) {
        TArg<E> item;
        item.init(context, e, (_flags & 1) != 0);
        v8CheckError(v8_array_get(Isolate(), Handle(), static_cast<v8_value>(_pointer), static_cast<int32_t>(i),
                                  &item._rec));
        item.get(context);
        store(i, std::move(item._v));
      }
    }
  } else {
    using X = typename v8detail::ObjectOf<T>::type;
    constexpr int32_t kind = v8detail::ClassCode<X>();
    if constexpr (kind == V8_TYPE_INTERFACE) {
      _v = Supports<X>(GetObject());
    } else if constexpr (kind == V8_TYPE_NATIVE_OBJECT) {
      X* object = dynamic_cast<X*>(GetObject());
      if constexpr (v8detail::IsRef<T>::value) {
        _v = TRef<X>(object);
      } else {
        if (object && (_flags & 1)) Hold(object);
        _v = object;
      }
    } else {
      Tv8JsObject* made = GetHandle(code);
      X* object = dynamic_cast<X*>(made);
      if (made && !object) Discard(made);  // a handle of another class than T asked for
      if constexpr (v8detail::IsRef<T>::value) {
        _v = TRef<X>(object);
      } else {
        if (object && (_flags & 1)) Hold(object);
        _v = object;
      }
    }
  }
}

template <class T>
void TArg<T>::set(Tv8Context* context, int32_t code, TClassTemplate<>*& classTemplate, const T& value) {
  Clear(context, code);
  _v = value;
  if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    UseSlot(code);
    if (code == V8_TYPE_DATE) {
      _double = to_v8date(static_cast<double>(_v));
    } else if constexpr (std::is_enum_v<T>) {
      v8detail::WriteNumber(code, _rawData, static_cast<int64_t>(_v));
    } else {
      v8detail::WriteNumber(code, _rawData, _v);
    }
  } else if constexpr (std::is_same_v<T, Tv8DateTime>) {
    UseSlot(code);
    _double = to_v8date(_v.Value);
  } else if constexpr (std::is_pointer_v<T> && v8detail::CodeOf<T>() >= V8_TYPE_PWCHAR &&
                       v8detail::CodeOf<T>() <= V8_TYPE_PCHAR) {
    UseSlot(code);
    _pointer = const_cast<void*>(static_cast<const void*>(_v));
  } else if constexpr (std::is_same_v<T, std::u16string> || std::is_same_v<T, std::string>) {
    UseSlot(code);
    _pointer = const_cast<void*>(static_cast<const void*>(_v.c_str()));
    _rec._v8VSize = static_cast<int32_t>(_v.size());
  } else if constexpr (std::is_same_v<T, Variant>) {
    SetVariant(_v, classTemplate);
  } else if constexpr (std::is_same_v<T, TBytes>) {
    _rec._v8VType = code;
    _rec._v8VPtr = _v.data();
    _rec._v8VSize = static_cast<int32_t>(_v.size());
  } else if constexpr (v8detail::IsVector<T>::value || v8detail::IsStdArray<T>::value) {
    using E = typename v8detail::ElementOf<T>::type;
    const int32_t e = code - V8_TYPE_ARRAY_OF;
    if constexpr (std::is_arithmetic_v<E> || std::is_enum_v<E> || std::is_same_v<E, Tv8DateTime>) {
      if (e < V8_TYPE_BOOLEAN || e > V8_TYPE_DATE) throw Exception("Unsupported array element type");
      // Packed in the width of the element code (dates as milliseconds), whatever E's own width.
      const size_t width = v8detail::ElementSize(e);
      std::string bytes(_v.size() * width, '\0');
      for (size_t i = 0; i < _v.size(); ++i) {
        if constexpr (std::is_same_v<E, Tv8DateTime>) {
          double ms = to_v8date(_v[i].Value);
          std::memcpy(bytes.data() + i * width, &ms, sizeof ms);
        } else if constexpr (std::is_enum_v<E>) {
          v8detail::WriteNumber(e, bytes.data() + i * width, static_cast<int64_t>(_v[i]));
        } else {
          v8detail::WriteNumber(e, bytes.data() + i * width, static_cast<E>(_v[i]));
        }
      }
      UseBytes(code, std::move(bytes), static_cast<int32_t>(_v.size()));
    } else {
      switch (e) {
        case V8_TYPE_PWCHAR:
        case V8_TYPE_PCHAR:
        case V8_TYPE_USTRING:
        case V8_TYPE_STRING:
        case V8_TYPE_NATIVE_OBJECT:
        case V8_TYPE_OBJECT:
        case V8_TYPE_CLASS_CONSTRUCTOR:
        case V8_TYPE_INTERFACE:
        case V8_TYPE_PROMISE:
        case V8_TYPE_FUNCTION:
        case V8_TYPE_MODULE_NAMESPACE:
        case V8_TYPE_VARIANT: break;
        default: throw Exception("Unsupported array element type");
      }
      SetArray(_v.size(), [&](void* array) {
        for (size_t i = 0; i < _v.size(); ++i) {
          TArg<E> item;
          item.set(context, e, classTemplate, _v[i]);
          v8CheckError(v8_array_set(Isolate(), Handle(), static_cast<v8_value>(array), static_cast<int32_t>(i),
                                    &item._rec));
        }
      });
    }
  } else {
    using X = typename v8detail::ObjectOf<T>::type;
    constexpr int32_t kind = v8detail::ClassCode<X>();
    X* object = v8detail::RawOf(_v);
    if constexpr (kind == V8_TYPE_INTERFACE) {
      auto* base = dynamic_cast<IBaseInterface*>(object);
      SetObject(code, base ? base->_obj() : nullptr, classTemplate);
    } else if constexpr (kind == V8_TYPE_NATIVE_OBJECT) {
      SetObject(code, object, classTemplate);
    } else {
      SetHandle(code, object);
    }
  }
}

}  // namespace kestrova
