// v8.Values.cpp - module v8, values: the type-code tables, dates, and the parts of the value
// record that do not depend on the native type (variants, native objects, handles).
#include "v8.Values.h"

#include <cmath>

#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Variants.h"
#include "v8.Handles.h"

namespace kestrova {

namespace v8detail {

// The table is indexed by the code itself, with slot 0 as a filler: code 6 (int32) gives 4, code
// 12 (a date, carried as a double) gives 8. Inserting a type code in between means shifting the
// table too. Anything outside 1 to 12 gives 0.
size_t ElementSize(int32_t code) noexcept {
  static constexpr size_t kSizes[] = {0, 1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 8};
  return code >= V8_TYPE_BOOLEAN && code <= V8_TYPE_DATE ? kSizes[code] : 0;
}

}  // namespace v8detail

namespace {

// The handle variant type of a handle code, and back.
uint16_t HandleVariantType(int32_t code) noexcept {
  // The default doubles as "no handle code": GetVariant tests the result for zero to decide
  // whether a code stands for a handle.
  switch (code) {
    case V8_TYPE_OBJECT: return 512;
    case V8_TYPE_CLASS_CONSTRUCTOR: return 513;
    case V8_TYPE_PROMISE: return 514;
    case V8_TYPE_PROMISE_RESOLVER: return 515;
    case V8_TYPE_FUNCTION: return 516;
    case V8_TYPE_MODULE_NAMESPACE: return 517;
    case V8_TYPE_ARRAY: return 518;
    default: return varEmpty;
  }
}

// The inverse of HandleVariantType. The table is indexed by variantType - varScriptFirst, so its
// order must stay that of the cases 512 to 518 above: 514 reads slot 2, the promise code.
int32_t HandleCode(uint16_t variantType) noexcept {
  static constexpr int32_t kCodes[] = {V8_TYPE_OBJECT,   V8_TYPE_CLASS_CONSTRUCTOR, V8_TYPE_PROMISE,
                                       V8_TYPE_PROMISE_RESOLVER, V8_TYPE_FUNCTION, V8_TYPE_MODULE_NAMESPACE,
                                       V8_TYPE_ARRAY};
  return variantType >= varScriptFirst && variantType <= varScriptLast ? kCodes[variantType - varScriptFirst] : 0;
}

// A variant of the number at storage in the width of its code (1 to 11).
Variant NumberVariant(int32_t code, const void* at) {
  using v8detail::ReadNumber;
  // Narrow types go through named factories so that the variant keeps the exact width. Callers
  // must sort out dates first, since code 12 would fall into the default and come back as a plain
  // double of milliseconds.
  switch (code) {
    case V8_TYPE_BOOLEAN: return Variant(ReadNumber<bool>(code, at));
    case V8_TYPE_INT8: return Variant::FromShortInt(ReadNumber<int8_t>(code, at));
    case V8_TYPE_UINT8: return Variant::FromByte(ReadNumber<uint8_t>(code, at));
    case V8_TYPE_INT16: return Variant::FromSmallint(ReadNumber<int16_t>(code, at));
    case V8_TYPE_UINT16: return Variant::FromWord(ReadNumber<uint16_t>(code, at));
    case V8_TYPE_INT32: return Variant(ReadNumber<int32_t>(code, at));
    case V8_TYPE_UINT32: return Variant(ReadNumber<uint32_t>(code, at));
    case V8_TYPE_INT64: return Variant(ReadNumber<int64_t>(code, at));
    case V8_TYPE_UINT64: return Variant(ReadNumber<uint64_t>(code, at));
    case V8_TYPE_FLOAT: return Variant::FromSingle(ReadNumber<float>(code, at));
    default: return Variant(ReadNumber<double>(code, at));
  }
}

// Variant arrays whose elements travel as their raw bytes (code 601).
bool IsRawElementType(uint16_t type) noexcept {
  // Strings, objects and nested variants fail the test, because their storage means nothing to a
  // script; SetVariant sends such arrays element by element.
  return (type >= varSmallint && type <= varDate) || type == varBoolean || (type >= varShortInt && type <= varUInt64);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TTypeHelper

int32_t TTypeHelper::GetV8Type(uint16_t variantType) noexcept {
  // The array flag is tested first because the switch below compares whole type values, which the
  // flag would spoil. Variant and byte arrays have codes of their own; an array of varInteger
  // gives 0x100000 + 6.
  if (variantType & varArray) {
    const uint16_t element = variantType & varTypeMask;
    if (element == varVariant) return V8_TYPE_ARRAY;
    if (element == varByte) return V8_TYPE_ARRAY_BUFFER;
    return V8_TYPE_ARRAY_OF + GetV8Type(element);
  }
  switch (variantType) {
    case varSmallint: return V8_TYPE_INT16;
    case varInteger: return V8_TYPE_INT32;
    case varSingle: return V8_TYPE_FLOAT;
    case varDouble:
    // Currency has no code of its own, so it shares the double's; SetVariant converts the value to
    // match.
    case varCurrency: return V8_TYPE_DOUBLE;
    case varDate: return V8_TYPE_DATE;
    case varOleStr:
    case 72:
    case 74:
    case varUString: return V8_TYPE_USTRING;
    case varDispatch:
    case varUnknown:
    case varObject: return V8_TYPE_NATIVE_OBJECT;
    case varBoolean: return V8_TYPE_BOOLEAN;
    case varShortInt: return V8_TYPE_INT8;
    case varByte: return V8_TYPE_UINT8;
    case varWord: return V8_TYPE_UINT16;
    case varUInt32: return V8_TYPE_UINT32;
    case varInt64: return V8_TYPE_INT64;
    case varUInt64: return V8_TYPE_UINT64;
    case varString: return V8_TYPE_STRING;
    default: return HandleCode(variantType);  // 512 to 518, else 0
  }
}

uint16_t TTypeHelper::GetVariantType(int32_t code) noexcept {
  // The comparison is strict, so the bare array base without an element code falls through and
  // gives 0. The flag is merged with "or", so an array of arrays of int32 gives the same varArray
  // | varInteger as a flat one.
  if (code > V8_TYPE_ARRAY_OF) return static_cast<uint16_t>(varArray | GetVariantType(code - V8_TYPE_ARRAY_OF));
  switch (code) {
    case V8_TYPE_BOOLEAN: return varBoolean;
    case V8_TYPE_INT8: return varShortInt;
    case V8_TYPE_UINT8: return varByte;
    case V8_TYPE_INT16: return varSmallint;
    case V8_TYPE_UINT16: return varWord;
    case V8_TYPE_INT32: return varInteger;
    case V8_TYPE_UINT32: return varUInt32;
    case V8_TYPE_INT64: return varInt64;
    case V8_TYPE_UINT64: return varUInt64;
    case V8_TYPE_FLOAT: return varSingle;
    case V8_TYPE_DOUBLE: return varDouble;
    case V8_TYPE_DATE: return varDate;
    case V8_TYPE_USTRING:
    case V8_TYPE_STRING: return varUString;
    // The mapping back is not exact: native objects and interfaces both become varUnknown, just as
    // both text codes become varUString.
    case V8_TYPE_NATIVE_OBJECT:
    case V8_TYPE_INTERFACE: return varUnknown;
    case V8_TYPE_VARIANT: return varVariant;
    case V8_TYPE_ARRAY: return varArray | varVariant;
    case V8_TYPE_ARRAY_BUFFER:
    case V8_TYPE_BYTES: return varArray | varByte;
    default: return HandleVariantType(code);
  }
}

int32_t TTypeHelper::GetTypeSize(int32_t code) noexcept {
  // An array code answers with the width of its element: 0x100000 + 4 (int16) gives 2. Elements
  // without a fixed width, such as strings, give 0.
  if (code > V8_TYPE_ARRAY_OF) return static_cast<int32_t>(v8detail::ElementSize(code - V8_TYPE_ARRAY_OF));
  switch (code) {
    case V8_TYPE_PWCHAR:
    case V8_TYPE_USTRING: return 2;
    case V8_TYPE_NATIVE_OBJECT:
    case V8_TYPE_OBJECT:
    case V8_TYPE_PROMISE:
    case V8_TYPE_PROMISE_RESOLVER:
    case V8_TYPE_FUNCTION:
    case V8_TYPE_MODULE_NAMESPACE: return 8;
    case V8_TYPE_ARRAY:
    case V8_TYPE_ARRAY_BUFFER:
    case V8_TYPE_BYTES: return 1;
    default: return static_cast<int32_t>(v8detail::ElementSize(code));
  }
}

void TTypeHelper::InheritsAssert(TObject* object) {
  KS_ASSERT(!object || dynamic_cast<Tv8Object*>(object), "Only Tv8Object objects are supported");
}

Variant TTypeHelper::ObjectToVariant(TObject* object) {
  if (!object) return Variant();
  // The cast picks the form: objects that offer IBaseInterface travel as an interface, others as a
  // bare object pointer. VariantObject undoes both.
  if (auto* base = dynamic_cast<IBaseInterface*>(object)) return Variant::FromInterface(base);
  return Variant::FromObject(object);
}

Variant TTypeHelper::InterfaceToVariant(IInterface* intf) { return Variant::FromInterface(intf); }

TObject* TTypeHelper::VariantObject(const Variant& v) noexcept {
  const uint16_t type = v.Type();
  if (type == varObject) return v.RawObject();
  // These types hold an interface, not an object pointer, so reading them through RawObject would
  // be wrong; the object is reached by a cast to IBaseInterface and _obj(). An interface without
  // it gives null.
  if (type != varDispatch && type != varUnknown && (type < varScriptFirst || type > varScriptLast)) return nullptr;
  auto* base = dynamic_cast<IBaseInterface*>(v.RawInterface());
  return base ? base->_obj() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// TArgBase

TArgBase::TArgBase(const TArgBase&) : TArgBase() { KS_ASSERT(false, "Coppying TArg<T> is not allowed!"); }

TArgBase& TArgBase::operator=(const TArgBase&) {
  KS_ASSERT(false, "Coppying TArg<T> is not allowed!");
  return *this;
}

void TArgBase::ReleaseHeld() noexcept {
  // Copies go back without a context; handles only while the runtime context lives (the
  // library freed the others with it).
  if (_rec._v8Data) v8_value_clear_ex(Isolate(), Handle(), &_rec);
  // Cleared so that a second Release finds nothing to hand back: Prepare, Clear and the destructor
  // each call it on the same record.
  _rec._v8Data = nullptr;
  // The field is emptied before the reference is dropped, so code run by the object's destruction
  // can't find a stale pointer here.
  if (TInterfacedObject* held = std::exchange(_held, nullptr)) held->__Release();
  _packed.clear();
}

void TArgBase::UseBytes(int32_t code, std::string bytes, int32_t count) noexcept {
  // The bytes must be moved in before data() is taken: moving a short string copies its
  // characters, so a pointer taken from the parameter would dangle. The count is in elements for
  // typed arrays and in bytes for an ArrayBuffer.
  _packed = std::move(bytes);
  _rec._v8VType = code;
  _rec._v8VPtr = _packed.data();
  _rec._v8VSize = count;
}

void TArgBase::Hold(TInterfacedObject* object) noexcept {
  if (!object || _held == object) return;
  // The new reference is taken before the old one is dropped, in case the old object was what kept
  // the new one alive.
  object->__AddRef();
  if (TInterfacedObject* old = std::exchange(_held, object)) old->__Release();
}

void* TArgBase::TakeHandle() noexcept {
  void* handle = _pointer;
  // If the record kept the handle as its own, ReleaseHeld would free it under the new handle
  // object. A different pointer in _v8Data stays and is still handed back.
  if (handle && _rec._v8Data == handle) _rec._v8Data = nullptr;
  return handle;
}

// A negative date-time counts its days back from 1899-12-30 and its time forward from the start
// of that day (-1.25 is 29 December 1899 at 06:00), the milliseconds of a script Date run straight
// on: the two meet only at whole days.
double TArgBase::to_v8date(TDateTime value) noexcept {
  if (value == 0 || value == -700000) return 0;
  // For -1.25 the whole part is -1 and the fraction -0.25, so days becomes -1 + 0.25 = -0.75, a
  // straight count that can be scaled to milliseconds.
  const double days = value < 0 ? std::trunc(value) - (value - std::trunc(value)) : value;
  return std::nearbyint((days - UnixDateDelta) * MSecsPerDay);  // the default rounding: ties to even
}

TDateTime TArgBase::from_v8date(double milliseconds) noexcept {
  // Mirrors the zero rule of to_v8date. As a result midnight of 1970-01-01, which is also 0 ms,
  // reads back as day 0 and not as day 25569.
  if (milliseconds == 0) return 0;
  const double days = milliseconds / MSecsPerDay + UnixDateDelta;
  if (days >= 0) return days;
  // Undoes the folding in to_v8date: -0.75 has floor -1 and time 0.25, which gives -1.25. Whole
  // days have time 0 and pass unchanged.
  const double day = std::floor(days), time = days - day;
  return day - time;
}

void TArgBase::check_report_exception(Tv8Context* context, char16_t* errorText) {
  if (!errorText) return;
  // The text must be copied before v8_error_clear hands the library's buffer back; both the script
  // error and the native exception use the copy.
  std::string message = Utf16ToUtf8(errorText);
  v8_error_clear(errorText);
  try {
    context->ThrowException(v8ErrorPlain, message, true);
  } catch (const std::exception&) {
    // No script runs to throw into (an asynchronous completion): the report was made.
  }
  // The value was not read: the caller must not go on as if it had been.
  throw Exception(message);
}

void TArgBase::SetObject(int32_t code, TObject* object, TClassTemplate<>*& classTemplate) {
  // The caller has cleared the record to undefined, so each early return here makes the script see
  // undefined.
  if (!object) return;
  auto* native = dynamic_cast<Tv8Object*>(object);
  if (!native) {
    if (_context->_developer_mode) TTypeHelper::InheritsAssert(object);
    return;  // nothing of it can reach a script
  }
  // An object is wrapped on its first crossing and reuses its engine object afterwards. The chosen
  // template is written back to the caller's cache, so further objects, such as the elements of
  // one array, can start from it.
  if (!native->_js_instance) {
    TClassTemplate<>* chosen = _context->GetClassTemplate(native, classTemplate);
    classTemplate = chosen;
    KS_ASSERT(chosen, native->ClassName() + " class is not published to javascript environment.");
    chosen->NewV8AndWrap(_context, native, native->_js_strong_counter > 0, true);
  }
  _rec._v8VType = code;
  // The record points at the object's own field, not at a copy, so the object must stay alive
  // until the library has read the record.
  _rec._v8VPtr = &native->_js_instance;
}

void TArgBase::SetHandle(int32_t code, Tv8Object* handle) noexcept {
  if (!handle || !handle->_js_instance) return;  // undefined
  _rec._v8VType = code;
  _rec._v8VPtr = &handle->_js_instance;
}

Tv8Object* TArgBase::GetObject() {
  // Only the binding wraps native objects, and only Tv8Object ones (NewV8AndWrap).
  return static_cast<Tv8Object*>(_pointer);
}

Tv8JsObject* TArgBase::GetHandle(int32_t code) {
  // From here the handle belongs to the new object, not to the record; get then passes it on or
  // gives it to Discard.
  void* handle = TakeHandle();
  return handle ? NewHandleObject(_context, handle, code) : nullptr;
}

void TArgBase::Discard(Tv8JsObject* made) noexcept {
  if (made && made->GetRefCount() == 0) TRef<Tv8JsObject> gone(made);  // the last reference frees it
}

void TArgBase::SetVariant(const Variant& value, TClassTemplate<>*& classTemplate) {
  const uint16_t type = value.Type();
  if (value.IsArray()) {
    if (IsRawElementType(value.ArrayElementType())) {
      // The bytes of the elements, counted in bytes: an array of wider numbers arrives whole.
      std::string bytes = VarArrayMemory(value);
      // Three varInteger elements give a count of 12, not 3.
      const auto count = static_cast<int32_t>(bytes.size());
      UseBytes(V8_TYPE_ARRAY_BUFFER, std::move(bytes), count);
      return;
    }
    // The native lower bound need not be 0, while script arrays start there: with bounds 1 to 3,
    // elements 1, 2 and 3 land at indices 0, 1 and 2.
    const int32_t low = value.ArrayLowBound(), count = value.ArrayCount();
    SetArray(static_cast<size_t>(count), [&](void* array) {
      for (int32_t i = 0; i < count; ++i) {
        // A fresh record for each element, finalised once the element is stored. Nested arrays
        // recurse through its set back into SetVariant.
        TArg<Variant> item;
        item.set(_context, V8_TYPE_VARIANT, classTemplate, value.ArrayGet(low + i));
        v8CheckError(v8_array_set(Isolate(), Handle(), static_cast<v8_value>(array), i, &item._rec));
      }
    });
    return;
  }
  using v8detail::WriteNumber;
  switch (type) {
    case varEmpty:
    // Null and unassigned both leave the cleared record as it is, so a script can't tell them
    // apart: each arrives as undefined.
    case varNull: return;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varInt64: {
      const int32_t code = TTypeHelper::GetV8Type(type);
      UseSlot(code);
      WriteNumber(code, _rawData, value.RawInt());
      return;
    }
    case varByte:
    case varWord:
    case varUInt32:
    case varUInt64: {
      const int32_t code = TTypeHelper::GetV8Type(type);
      UseSlot(code);
      // Read as unsigned because a varUInt64 above 9223372036854775807 has no signed 64-bit form.
      WriteNumber(code, _rawData, value.RawUInt());
      return;
    }
    case varSingle:
      UseSlot(V8_TYPE_FLOAT);
      WriteNumber(V8_TYPE_FLOAT, _rawData, value.RawDouble());
      return;
    case varDouble:
      UseSlot(V8_TYPE_DOUBLE);
      // The slot is a union, so writing _double fills the same eight bytes that UseSlot made the
      // record point to.
      _double = value.RawDouble();
      return;
    case varCurrency:
      UseSlot(V8_TYPE_DOUBLE);
      _double = value.RawCurrency().ToDouble();
      return;
    case varBoolean:
      UseSlot(V8_TYPE_BOOLEAN);
      WriteNumber(V8_TYPE_BOOLEAN, _rawData, value.RawBool());
      return;
    case varDate:
      UseSlot(V8_TYPE_DATE);
      _double = to_v8date(value.RawDouble());
      return;
    case varOleStr:
    case varString:
    case varUString:
      // Every string variant holds UTF-8; the library takes it as such.
      UseSlot(V8_TYPE_STRING);
      // Two steps of indirection: the record points at the slot, and the slot holds the address of
      // the variant's own characters. Nothing is copied, so the variant must outlive the library
      // call; set ensures that by passing its member _v.
      _pointer = const_cast<char*>(value.RawString().c_str());
      _rec._v8VSize = static_cast<int32_t>(value.RawString().size());
      return;
    case varDispatch:
    case varUnknown:
    // An object that is no Tv8Object becomes null in the cast and crosses as undefined, so the
    // developer-mode check in SetObject isn't reached from here.
    case varObject: SetObject(V8_TYPE_NATIVE_OBJECT, TTypeHelper::VariantAsObject<Tv8Object>(value), classTemplate); return;
    default:
      if (type >= varScriptFirst && type <= varScriptLast) {
        SetHandle(HandleCode(type), TTypeHelper::VariantAsObject<Tv8JsObject>(value));
        return;
      }
      KS_ASSERT(false, "Not supported variant type");
  }
}

Variant TArgBase::GetVariant() {
  // The code comes from the record, where the library put the type it found, and not from _type,
  // which still says what the caller asked for.
  const int32_t code = _rec._v8VType;
  const size_t count = Count();
  if (code >= V8_TYPE_BOOLEAN && code <= V8_TYPE_DOUBLE) return NumberVariant(code, _rawData);
  switch (code) {
    case V8_TYPE_DATE: return Variant::FromDate(from_v8date(_double));
    case V8_TYPE_USTRING:
      // The count is in UTF-16 units here, but in bytes for the UTF-8 case below.
      return Variant(_pointer ? Utf16ToUtf8(std::u16string_view(static_cast<const char16_t*>(_pointer), count))
                              : std::string());
    case V8_TYPE_STRING: return Variant(_pointer ? std::string(static_cast<const char*>(_pointer), count) : std::string());
    case V8_TYPE_NATIVE_OBJECT:
    case V8_TYPE_INTERFACE: return TTypeHelper::ObjectToVariant(GetObject());
    case V8_TYPE_ARRAY_BUFFER:
    case V8_TYPE_BYTES:
      return Variant::FromBytes(std::string_view(static_cast<const char*>(_pointer), _pointer ? count : 0));
    default: break;
  }
  // Script arrays have a handle type too (518) but are left out here, because they are copied into
  // a native variant array further down.
  if (const uint16_t handleType = HandleVariantType(code); handleType && code != V8_TYPE_ARRAY) {
    Tv8JsObject* made = GetHandle(code);
    return made ? Variant::FromScript(handleType, static_cast<IBaseInterface*>(made)) : Variant();
  }
  // Zero means "not a typed array". Elements 1 to 12 lie packed in memory and are read directly;
  // higher ones need a call to the library for each element.
  const int32_t e = code > V8_TYPE_ARRAY_OF ? code - V8_TYPE_ARRAY_OF : 0;
  if (e >= V8_TYPE_BOOLEAN && e <= V8_TYPE_DATE) {
    if (e == V8_TYPE_UINT8) return Variant::FromBytes(std::string_view(static_cast<const char*>(_pointer), _pointer ? count : 0));
    // The upper bound is inclusive, so a count of 0 gives bounds 0 to -1, an empty array.
    Variant out = Variant::CreateArray(TTypeHelper::GetVariantType(e), 0, static_cast<int32_t>(count) - 1);
    const size_t width = v8detail::ElementSize(e);
    for (size_t i = 0; i < count && _pointer; ++i) {
      const uint8_t* at = Data() + i * width;
      out.ArrayPut(static_cast<int32_t>(i), e == V8_TYPE_DATE ? Variant::FromDate(from_v8date(v8detail::ReadNumber<double>(e, at)))
                                                              : NumberVariant(e, at));
    }
    return out;
  }
  if (code == V8_TYPE_ARRAY || e > V8_TYPE_DATE) {
    // Arrays nest by recursion here: an array holding itself, or nested past any real use, would
    // overflow the stack.
    constexpr int kMaxArrayDepth = 64;
    // The counter has to outlive a single call, since each nesting level enters GetVariant anew
    // through item.get; keeping it per thread stops parallel conversions from adding up.
    thread_local int depth = 0;
    // Tested before the increment, so a refused level leaves nothing to undo: 64 nested levels
    // pass and the 65th throws.
    if (depth >= kMaxArrayDepth)
      throw Exception("A script array nested more than " + std::to_string(kMaxArrayDepth) +
                      " levels deep (or holding itself) has no native value.");
    ++depth;
    // The destructor lowers the counter on exceptions as well. Without it, one failed conversion
    // would leave the thread with fewer levels for good.
    struct TLeave {
      ~TLeave() { --depth; }
    } leave;
    // A zero-based array of variants, each element read like a value of its own.
    Variant out = Variant::CreateArray(varVariant, 0, static_cast<int32_t>(count) - 1);
    for (size_t i = 0; i < count && _pointer; ++i) {
      TArg<Variant> item;
      item.init(_context, V8_TYPE_VARIANT, (_flags & 1) != 0);
      v8CheckError(v8_array_get(Isolate(), Handle(), static_cast<v8_value>(_pointer), static_cast<int32_t>(i), &item._rec));
      item.get(_context);
      // The element is stored before item goes out of scope, because its finalisation hands back
      // what the library allocated for it.
      out.ArrayPut(static_cast<int32_t>(i), item._v);
    }
    return out;
  }
  return Variant();  // undefined, null and what has no native form
}

}  // namespace kestrova
