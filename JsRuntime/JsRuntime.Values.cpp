// JsRuntime.Values.cpp - engine values written into value records by type code and read back
// from them, the handles the library gives out for objects, arrays, and their return.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "JsRuntime.Internal.h"

namespace ksjs {

namespace {

template <class T>
void Put(void* at, T value) {
  std::memcpy(at, &value, sizeof value);  // records are packed: storage may be unaligned
}

template <class T>
T Take(const void* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// For these codes the record's slot holds a v8_value_s pointer. WriteValue, ReadValue and
// v8_value_clear_ex all branch on this test, so a code added here also needs a case in
// HandleMismatch, whose default refuses the value.
bool IsHandleCode(int32_t code) {
  return code == V8_TYPE_OBJECT || code == V8_TYPE_CLASS_CONSTRUCTOR || code == V8_TYPE_PROMISE ||
         code == V8_TYPE_PROMISE_RESOLVER || code == V8_TYPE_FUNCTION || code == V8_TYPE_MODULE_NAMESPACE ||
         code == V8_TYPE_ARRAY;
}

// All four own a malloc copy when written without scratch room, and v8_value_clear_ex releases
// them with free on the strength of this test.
bool IsTextCode(int32_t code) {
  return code == V8_TYPE_PWCHAR || code == V8_TYPE_PCHAR || code == V8_TYPE_USTRING || code == V8_TYPE_STRING;
}

bool IsBytesCode(int32_t code) { return code == V8_TYPE_ARRAY_BUFFER || code == V8_TYPE_BYTES; }

// The element code of an array code, or 0 when the code is none.
int32_t ElementCode(int32_t code) { return code > V8_TYPE_ARRAY_OF ? code - V8_TYPE_ARRAY_OF : 0; }

// Elements that travel packed in their own width (1 to 12), and that width.
bool IsPackedElement(int32_t e) { return e >= V8_TYPE_BOOLEAN && e <= V8_TYPE_DATE; }
size_t ElementSize(int32_t e) {
  // Indexed by the element code itself, so the order must follow the codes; entry 0 is a filler
  // for "no code". The range test in front keeps larger codes from reading past the table.
  static constexpr size_t kSizes[] = {0, 1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 8};
  return IsPackedElement(e) ? kSizes[e] : 0;
}

// Whether a typed array holds elements of exactly the code's width and kind.
bool TypedArrayOf(int32_t e, v8::Local<v8::Value> value) {
  // An exact match lets WriteElements copy the whole memory block at once. Booleans and dates have
  // no typed array of their own and fall to the default.
  switch (e) {
    case V8_TYPE_INT8: return value->IsInt8Array();
    case V8_TYPE_UINT8: return value->IsUint8Array() || value->IsUint8ClampedArray();
    case V8_TYPE_INT16: return value->IsInt16Array();
    case V8_TYPE_UINT16: return value->IsUint16Array();
    case V8_TYPE_INT32: return value->IsInt32Array();
    case V8_TYPE_UINT32: return value->IsUint32Array();
    case V8_TYPE_INT64: return value->IsBigInt64Array();
    case V8_TYPE_UINT64: return value->IsBigUint64Array();
    case V8_TYPE_FLOAT: return value->IsFloat32Array();
    case V8_TYPE_DOUBLE: return value->IsFloat64Array();
    default: return false;
  }
}

// The element code of a typed array (Uint8ClampedArray and Buffer as bytes), or 0.
int32_t TypedArrayElement(v8::Local<v8::Value> value) {
  // Relies on the codes from V8_TYPE_INT8 to V8_TYPE_DOUBLE following each other without a gap.
  for (int32_t e = V8_TYPE_INT8; e <= V8_TYPE_DOUBLE; ++e)
    if (TypedArrayOf(e, value)) return e;
  return 0;
}

// What a handle of the code must hold; NULL when the value fits.
const char* HandleMismatch(int32_t code, v8::Local<v8::Value> value) {
  switch (code) {
    case V8_TYPE_OBJECT: return value->IsObject() ? nullptr : "an object";
    case V8_TYPE_CLASS_CONSTRUCTOR: return value->IsFunction() ? nullptr : "a class constructor";
    case V8_TYPE_PROMISE: return value->IsPromise() ? nullptr : "a promise";
    case V8_TYPE_FUNCTION: return value->IsFunction() ? nullptr : "a function";
    case V8_TYPE_MODULE_NAMESPACE: return value->IsModuleNamespaceObject() ? nullptr : "a module namespace";
    case V8_TYPE_ARRAY: return value->IsArray() ? nullptr : "an array";
    default: return "a promise resolver";  // resolvers are made by the library, never read from scripts
  }
}

char16_t* WriteHandle(v8_context_s* ctx, v8::Local<v8::Value> value, v8_arg_record* r) {
  // Null and undefined both become a null handle, whatever kind was asked for; this must come
  // before the mismatch test, which would refuse them.
  if (value->IsNullOrUndefined()) {
    Put<void*>(r->_v8VPtr, nullptr);
    return nullptr;
  }
  if (const char* wanted = HandleMismatch(r->_v8VType, value))
    return ErrorText("v8_value_get: the value is not %s", wanted);
  // The new handle is listed in the context, and _v8Data notes it as something to give back:
  // v8_value_clear_ex finds it there and deletes it.
  v8_value_s* handle = NewHandle(ctx, value);
  Put<void*>(r->_v8VPtr, handle);
  r->_v8Data = handle;
  if (value->IsArray()) r->_v8VSize = static_cast<int32_t>(value.As<v8::Array>()->Length());
  return nullptr;
}

// A NUL-terminated copy of a one-byte string that is plain ASCII (then it is its own UTF-8), with
// its length; NULL for any other string. The common case of texts, copied without re-encoding.
char* AsciiCopy(v8::Isolate* isolate, v8::Local<v8::String> text, int32_t& length) {
  // IsOneByte tells how the string is stored, not what it contains. ASCII text stored in two bytes
  // per unit is turned away here and gets the same result from the UTF-8 path in WriteText.
  if (!text->IsOneByte()) return nullptr;
  length = text->Length();
  auto* bytes = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length) + 1));
  if (!bytes) return nullptr;
  text->WriteOneByte(isolate, bytes, 0, length, v8::String::NO_NULL_TERMINATION);
  bytes[length] = 0;
  // One-byte strings are Latin-1, where 0x80 to 0xFF differ from UTF-8: 0xE9 would have to become
  // C3 A9. A single such character discards the copy, and the caller encodes the text anew.
  for (int32_t i = 0; i < length; ++i) {
    if (bytes[i] < 0x80) continue;
    std::free(bytes);
    return nullptr;
  }
  return reinterpret_cast<char*>(bytes);
}

// A short text into scratch room (codes 201 and 202 only: their readers copy it at once); false
// when it does not fit or is not plain ASCII for 202.
bool ScratchText(v8::Isolate* isolate, v8::Local<v8::String> text, v8_arg_record* r, TextScratch& scratch) {
  // One unit beyond the length is asked for in both branches, for the terminator. _v8Data is left
  // alone, as the scratch room is not the record's to free.
  const int32_t length = text->Length();
  if (r->_v8VType == V8_TYPE_USTRING) {
    auto* units = static_cast<uint16_t*>(scratch.Take((static_cast<size_t>(length) + 1) * sizeof(uint16_t)));
    if (!units) return false;
    text->Write(isolate, units, 0, length, v8::String::NO_NULL_TERMINATION);
    units[length] = 0;
    Put<void*>(r->_v8VPtr, units);
  } else {
    if (!text->IsOneByte()) return false;
    // Remembers the fill level so that a text found not to be ASCII gives its room back; otherwise
    // each failed attempt would use up scratch space for the texts after it.
    const size_t mark = scratch.used;
    auto* bytes = static_cast<uint8_t*>(scratch.Take(static_cast<size_t>(length) + 1));
    if (!bytes) return false;
    text->WriteOneByte(isolate, bytes, 0, length, v8::String::NO_NULL_TERMINATION);
    bytes[length] = 0;
    for (int32_t i = 0; i < length; ++i) {
      if (bytes[i] < 0x80) continue;
      scratch.used = mark;
      return false;
    }
    Put<void*>(r->_v8VPtr, bytes);
  }
  r->_v8VSize = length;
  return true;
}

char16_t* WriteText(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                    v8_arg_record* r, TextScratch* scratch = nullptr) {
  // A null pointer with size 0 keeps null and undefined apart from the empty string, which gets a
  // real pointer to a lone terminator.
  if (value->IsNullOrUndefined()) {
    Put<void*>(r->_v8VPtr, nullptr);
    r->_v8VSize = 0;
    return nullptr;
  }
  v8::Local<v8::String> text;
  if (!value->ToString(context).ToLocal(&text)) return ErrorText("v8_value_get: the value has no text form");
  // Scratch room is only a shortcut: when ScratchText returns false, the code below makes a heap
  // copy, so a long or non-ASCII text is no error.
  if (scratch && (r->_v8VType == V8_TYPE_USTRING || r->_v8VType == V8_TYPE_STRING) &&
      ScratchText(isolate, text, r, *scratch))
    return nullptr;
  void* copy;
  int32_t length;
  if (r->_v8VType == V8_TYPE_PWCHAR || r->_v8VType == V8_TYPE_USTRING) {
    length = text->Length();
    auto* units = static_cast<uint16_t*>(std::malloc((static_cast<size_t>(length) + 1) * sizeof(uint16_t)));
    if (!units) return ErrorText("v8_value_get: out of memory");
    text->Write(isolate, units, 0, length, v8::String::NO_NULL_TERMINATION);
    units[length] = 0;
    copy = units;
  } else if (char* ascii = AsciiCopy(isolate, text, length)) {
    copy = ascii;
  } else {
    length = text->Utf8Length(isolate);
    auto* bytes = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (!bytes) return ErrorText("v8_value_get: out of memory");
    // The room of length + 1 lets V8 write the terminator too. Unpaired surrogates come out as
    // U+FFFD, so the result is valid UTF-8. The size recorded below is in bytes and leaves out the
    // terminator.
    text->WriteUtf8(isolate, bytes, length + 1, nullptr, v8::String::REPLACE_INVALID_UTF8);
    copy = bytes;
  }
  Put<void*>(r->_v8VPtr, copy);
  r->_v8VSize = length;
  r->_v8Data = copy;
  return nullptr;
}

// A buffer of the record: the pointer at _v8VPtr, the count in _v8VSize, the buffer in _v8Data.
char16_t* WriteBuffer(v8_arg_record* r, void* buffer, int32_t count) {
  // The slot at _v8VPtr receives the buffer's address, not its contents. The null return is the
  // "no error" answer, which lets callers end with this call.
  Put<void*>(r->_v8VPtr, buffer);
  r->_v8VSize = count;
  r->_v8Data = buffer;
  return nullptr;
}

// malloc(0) may return null, which callers would take for lack of memory. One byte at least also
// gives an empty array a non-null pointer, distinct from the null written for a null value.
void* Allocate(size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

// The script's memory is copied, so later changes to the buffer by scripts do not show in the
// record, and the copy outlives the value.
char16_t* WriteBytes(v8::Local<v8::Value> value, v8_arg_record* r) {
  if (value->IsNullOrUndefined()) return WriteBuffer(r, nullptr, 0);
  size_t length;
  void* copy;
  if (value->IsArrayBuffer()) {
    // The shared pointer holds the memory block during the copy. An empty buffer may have no data
    // address, hence the length test before memcpy.
    std::shared_ptr<v8::BackingStore> store = value.As<v8::ArrayBuffer>()->GetBackingStore();
    length = store->ByteLength();
    if (!(copy = Allocate(length))) return ErrorText("v8_value_get: out of memory");
    if (length) std::memcpy(copy, store->Data(), length);
  } else if (value->IsArrayBufferView()) {
    v8::Local<v8::ArrayBufferView> view = value.As<v8::ArrayBufferView>();
    // A view is copied from its own offset and for its own length: a view of 4 bytes on a buffer
    // of 100 yields 4 bytes.
    length = view->ByteLength();
    if (!(copy = Allocate(length))) return ErrorText("v8_value_get: out of memory");
    view->CopyContents(copy, length);
  } else {
    return ErrorText("v8_value_get: the value is no ArrayBuffer, typed array or DataView");
  }
  // The record's size field is 32 bits and signed; a larger length would turn negative, so the
  // copy is dropped instead.
  if (length > INT32_MAX) {
    std::free(copy);
    return ErrorText("v8_value_get: the buffer is larger than 2 GiB");
  }
  return WriteBuffer(r, copy, static_cast<int32_t>(length));
}

double DateMilliseconds(v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  // A conversion that throws yields 0 here just like a missing date. WriteValue therefore asks its
  // TryCatch afterwards to tell the two apart.
  double ms = value->IsDate() ? value.As<v8::Date>()->ValueOf() : value->NumberValue(context).FromMaybe(0);
  return std::isnan(ms) ? 0 : ms;  // undefined, null and invalid dates are "no date"
}

// One element in the width of its code; false when a conversion threw.
bool PutElement(v8::Isolate* isolate, v8::Local<v8::Context> context, int32_t e, v8::Local<v8::Value> v, void* at) {
  switch (e) {
    case V8_TYPE_BOOLEAN: Put<bool>(at, v->BooleanValue(isolate)); return true;
    case V8_TYPE_INT64:
    case V8_TYPE_UINT64: {
      // BigInts are read directly, since the number conversion below throws for them. Int64Value
      // and Uint64Value keep the low 64 bits, so a larger BigInt wraps here, whereas WriteVariant
      // refuses it.
      if (v->IsBigInt()) {
        if (e == V8_TYPE_INT64) Put<int64_t>(at, v.As<v8::BigInt>()->Int64Value());
        else Put<uint64_t>(at, v.As<v8::BigInt>()->Uint64Value());
        return true;
      }
      v8::Maybe<int64_t> n = v->IntegerValue(context);
      if (n.IsNothing()) return false;
      Put<int64_t>(at, n.FromJust());
      return true;
    }
    case V8_TYPE_FLOAT:
    case V8_TYPE_DOUBLE: {
      v8::Maybe<double> n = v->NumberValue(context);
      if (n.IsNothing()) return false;
      if (e == V8_TYPE_FLOAT) Put<float>(at, static_cast<float>(n.FromJust()));
      else Put<double>(at, n.FromJust());
      return true;
    }
    case V8_TYPE_DATE: Put<double>(at, DateMilliseconds(context, v)); return true;
    default: {
      v8::Maybe<int32_t> n = v->Int32Value(context);
      if (n.IsNothing()) return false;
      // Smaller widths come from the 32-bit result by dropping high bits, as in a script's typed
      // arrays: 300 stored as V8_TYPE_UINT8 gives 44. For V8_TYPE_UINT32, 4294967295 becomes -1 in
      // Int32Value and the cast restores it.
      int32_t x = n.FromJust();
      if (e == V8_TYPE_INT8) Put<int8_t>(at, static_cast<int8_t>(x));
      if (e == V8_TYPE_UINT8) Put<uint8_t>(at, static_cast<uint8_t>(x));
      if (e == V8_TYPE_INT16) Put<int16_t>(at, static_cast<int16_t>(x));
      if (e == V8_TYPE_UINT16) Put<uint16_t>(at, static_cast<uint16_t>(x));
      if (e == V8_TYPE_INT32) Put<int32_t>(at, x);
      if (e == V8_TYPE_UINT32) Put<uint32_t>(at, static_cast<uint32_t>(x));
      return true;
    }
  }
}

// The elements of an array or typed array, packed in the width of their code.
char16_t* WriteElements(v8::Isolate* isolate, v8::Local<v8::Context> context, int32_t e, v8::Local<v8::Value> value,
                        v8_arg_record* r, bool& threw) {
  // There are two kinds of failure: a returned text for those found here, and threw with a null
  // return for an exception. The caller must look at threw first, or it would take the exception
  // for success.
  if (value->IsNullOrUndefined()) return WriteBuffer(r, nullptr, 0);
  const size_t size = ElementSize(e);
  // Same width and kind: the memory can be taken as it stands, without a conversion for each
  // element.
  if (TypedArrayOf(e, value)) {
    v8::Local<v8::TypedArray> typed = value.As<v8::TypedArray>();
    size_t count = typed->Length();
    if (count > INT32_MAX) return ErrorText("v8_value_get: the array has more than 2^31 elements");
    void* copy = Allocate(count * size);
    if (!copy) return ErrorText("v8_value_get: out of memory");
    typed->CopyContents(copy, count * size);
    return WriteBuffer(r, copy, static_cast<int32_t>(count));
  }
  if (!value->IsArray() && !value->IsTypedArray()) return ErrorText("v8_value_get: the value is not an array");
  v8::Local<v8::Object> list = value.As<v8::Object>();
  // An array, or a typed array of another kind, such as an Int32Array asked for as doubles, is
  // converted element by element. The count is read once and sizes the copy, so it must not be
  // read again in the loop.
  size_t count = value->IsArray() ? value.As<v8::Array>()->Length() : value.As<v8::TypedArray>()->Length();
  if (count > INT32_MAX) return ErrorText("v8_value_get: the array has more than 2^31 elements");
  auto* copy = static_cast<uint8_t*>(Allocate(count * size));
  if (!copy) return ErrorText("v8_value_get: out of memory");
  for (size_t i = 0; i < count; ++i) {
    v8::Local<v8::Value> item;
    // Get may run a getter that shortens the array. Elements gone by then read as undefined and
    // are stored as 0 for 32-bit integers or NaN for doubles; the copy is never overrun, as both
    // loop and allocation use count.
    if (!list->Get(context, static_cast<uint32_t>(i)).ToLocal(&item) ||
        !PutElement(isolate, context, e, item, copy + i * size)) {
      // The record has not been touched yet, so freeing the partial copy leaves nothing in it that
      // points to released memory.
      std::free(copy);
      threw = true;
      return nullptr;
    }
  }
  return WriteBuffer(r, copy, static_cast<int32_t>(count));
}

char16_t* WriteNative(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                      v8_arg_record* r) {
  if (value->IsNullOrUndefined()) {
    Put<void*>(r->_v8VPtr, nullptr);
    return nullptr;
  }
  // The slot gets the native pointer itself rather than a handle. _v8Data is not set, so clearing
  // the record does not release the native object.
  void* native = WrappedNative(isolate, context, value);
  if (!native) return ErrorText("v8_value_get: the value is no script object of a native object");
  Put<void*>(r->_v8VPtr, native);
  return nullptr;
}

char16_t* WriteVariant(v8_context_s* ctx, v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                       v8_arg_record* r, bool& threw) {
  v8::Isolate* isolate = ctx->owner->isolate;
  // A variant's slot must have room for 8 bytes. Clearing it all first leaves no stale bytes
  // beside a narrower value such as a one-byte bool.
  std::memset(r->_v8VPtr, 0, 8);
  int32_t code;
  if (value->IsNullOrUndefined()) {
    code = V8_TYPE_UNDEFINED;
  } else if (value->IsBoolean()) {
    code = V8_TYPE_BOOLEAN;
    Put<bool>(r->_v8VPtr, value->IsTrue());
  } else if (value->IsInt32()) {
    code = V8_TYPE_INT32;
    Put<int32_t>(r->_v8VPtr, value.As<v8::Int32>()->Value());
  } else if (value->IsNumber()) {
    code = V8_TYPE_DOUBLE;
    Put<double>(r->_v8VPtr, value.As<v8::Number>()->Value());
  } else if (value->IsBigInt()) {
    bool lossless = false;
    // Signed is tried first: 5 and -5 become V8_TYPE_INT64, 2^63 loses its value there and becomes
    // V8_TYPE_UINT64, and 2^64 fits neither and is an error.
    int64_t signedValue = value.As<v8::BigInt>()->Int64Value(&lossless);
    if (lossless) {
      code = V8_TYPE_INT64;
      Put<int64_t>(r->_v8VPtr, signedValue);
    } else {
      uint64_t unsignedValue = value.As<v8::BigInt>()->Uint64Value(&lossless);
      if (!lossless) return ErrorText("v8_value_get: the BigInt does not fit 64 bits");
      code = V8_TYPE_UINT64;
      Put<uint64_t>(r->_v8VPtr, unsignedValue);
    }
  } else if (value->IsDate()) {
    code = V8_TYPE_DATE;
    Put<double>(r->_v8VPtr, DateMilliseconds(context, value));
  } else if (value->IsString() || value->IsStringObject()) {
    code = V8_TYPE_USTRING;
  } else if (value->IsPromise()) {
    code = V8_TYPE_PROMISE;
  } else if (value->IsFunction()) {
    code = V8_TYPE_FUNCTION;
  } else if (value->IsArray()) {
    code = V8_TYPE_ARRAY;
  } else if (value->IsModuleNamespaceObject()) {
    code = V8_TYPE_MODULE_NAMESPACE;
  } else if (value->IsArrayBuffer()) {
    code = V8_TYPE_ARRAY_BUFFER;
  } else if (value->IsDataView()) {
    code = V8_TYPE_BYTES;
  } else if (int32_t e = TypedArrayElement(value)) {
    code = V8_TYPE_ARRAY_OF + e;
  } else if (value->IsObject()) {
    // An object made for a native object is reported as that object; any other gets a handle.
    code = WrappedNative(isolate, context, value) ? V8_TYPE_NATIVE_OBJECT : V8_TYPE_OBJECT;
  } else {
    code = V8_TYPE_UNDEFINED;  // symbols have no native form
  }
  // The variant code is replaced by the code found, before the writers run: they read it from the
  // record, and v8_value_clear_ex later uses it to choose between freeing memory and deleting a
  // handle.
  r->_v8VType = code;
  if (code == V8_TYPE_USTRING) return WriteText(isolate, context, value, r);
  if (IsHandleCode(code)) return WriteHandle(ctx, value, r);
  if (IsBytesCode(code)) return WriteBytes(value, r);
  if (code == V8_TYPE_NATIVE_OBJECT) return WriteNative(isolate, context, value, r);
  if (ElementCode(code)) return WriteElements(isolate, context, ElementCode(code), value, r, threw);
  return nullptr;
}

// ---- records into values --------------------------------------------------------------------

v8::Local<v8::Value> TextValue16(v8::Isolate* isolate, const char16_t* text, int32_t size) {
  // A null text becomes the empty string, not null or undefined, so null does not survive the way
  // from a record into a script.
  if (!text) return v8::String::Empty(isolate);
  // A size of 0 or more is taken as given, so the text may contain NULs; a negative one means
  // NUL-terminated.
  int length = size >= 0 ? size : static_cast<int>(TextLength(text));
  return v8::String::NewFromTwoByte(isolate, reinterpret_cast<const uint16_t*>(text), v8::NewStringType::kNormal,
                                    length)
      .FromMaybe(v8::Local<v8::String>());
}

v8::Local<v8::Value> TextValue8(v8::Isolate* isolate, const char* text, int32_t size) {
  if (!text) return v8::String::Empty(isolate);
  int length = size >= 0 ? size : static_cast<int>(std::strlen(text));
  return v8::String::NewFromUtf8(isolate, text, v8::NewStringType::kNormal, length).FromMaybe(v8::Local<v8::String>());
}

v8::Local<v8::ArrayBuffer> BufferOf(v8::Isolate* isolate, const void* data, size_t bytes) {
  v8::Local<v8::ArrayBuffer> buffer = v8::ArrayBuffer::New(isolate, bytes);
  // The bytes are copied into memory owned by V8, so the caller may release its own as soon as the
  // call returns. With a count of 0 the data pointer may be null and is not touched.
  if (bytes) std::memcpy(buffer->GetBackingStore()->Data(), data, bytes);
  return buffer;
}

v8::Local<v8::Value> NumberOf(v8::Isolate* isolate, int32_t e, const void* at) {
  switch (e) {
    case V8_TYPE_BOOLEAN: return v8::Boolean::New(isolate, Take<bool>(at));
    case V8_TYPE_INT8: return v8::Integer::New(isolate, Take<int8_t>(at));
    case V8_TYPE_UINT8: return v8::Integer::New(isolate, Take<uint8_t>(at));
    case V8_TYPE_INT16: return v8::Integer::New(isolate, Take<int16_t>(at));
    case V8_TYPE_UINT16: return v8::Integer::New(isolate, Take<uint16_t>(at));
    case V8_TYPE_INT32: return v8::Integer::New(isolate, Take<int32_t>(at));
    case V8_TYPE_UINT32: return v8::Integer::NewFromUnsigned(isolate, Take<uint32_t>(at));
    // 64-bit integers become BigInts, as a script number is exact only up to 2^53. Scripts cannot
    // mix them with plain numbers in arithmetic.
    case V8_TYPE_INT64: return v8::BigInt::New(isolate, Take<int64_t>(at));
    case V8_TYPE_UINT64: return v8::BigInt::NewFromUnsigned(isolate, Take<uint64_t>(at));
    case V8_TYPE_FLOAT: return v8::Number::New(isolate, Take<float>(at));
    default: return v8::Number::New(isolate, Take<double>(at));
  }
}

// The length is a count of elements, not bytes, and the buffer must hold count times the element
// size. Codes not listed are treated as doubles, so callers sort out booleans and dates first.
v8::Local<v8::Value> TypedArrayFor(int32_t e, v8::Local<v8::ArrayBuffer> buffer, size_t count) {
  switch (e) {
    case V8_TYPE_INT8: return v8::Int8Array::New(buffer, 0, count);
    case V8_TYPE_UINT8: return v8::Uint8Array::New(buffer, 0, count);
    case V8_TYPE_INT16: return v8::Int16Array::New(buffer, 0, count);
    case V8_TYPE_UINT16: return v8::Uint16Array::New(buffer, 0, count);
    case V8_TYPE_INT32: return v8::Int32Array::New(buffer, 0, count);
    case V8_TYPE_UINT32: return v8::Uint32Array::New(buffer, 0, count);
    case V8_TYPE_INT64: return v8::BigInt64Array::New(buffer, 0, count);
    case V8_TYPE_UINT64: return v8::BigUint64Array::New(buffer, 0, count);
    case V8_TYPE_FLOAT: return v8::Float32Array::New(buffer, 0, count);
    default: return v8::Float64Array::New(buffer, 0, count);
  }
}

// Packed elements: a typed array of their kind; booleans and dates as an array of them.
char16_t* ElementsValue(v8::Isolate* isolate, v8::Local<v8::Context> context, int32_t e, const v8_arg_record* r,
                        v8::Local<v8::Value>* out) {
  // Here _v8VPtr is the address of the first element itself, whereas WriteBuffer stores a buffer's
  // address in the slot _v8VPtr points to. ReadValue has already refused a negative count and a
  // missing pointer.
  const auto count = static_cast<size_t>(r->_v8VSize);
  const auto* data = static_cast<const uint8_t*>(r->_v8VPtr);
  const size_t size = ElementSize(e);
  if (e != V8_TYPE_BOOLEAN && e != V8_TYPE_DATE) {
    *out = TypedArrayFor(e, BufferOf(isolate, data, count * size), count);
    return nullptr;
  }
  v8::Local<v8::Array> list = v8::Array::New(isolate, static_cast<int>(count));
  for (size_t i = 0; i < count; ++i) {
    v8::Local<v8::Value> item;
    if (e == V8_TYPE_BOOLEAN) {
      item = NumberOf(isolate, e, data + i * size);
    } else if (!v8::Date::New(context, Take<double>(data + i * size)).ToLocal(&item)) {
      return ErrorText("the record's date %zu cannot be made", i);
    }
    if (list->Set(context, static_cast<uint32_t>(i), item).IsNothing())
      return ErrorText("the record's element %zu cannot be stored", i);
  }
  *out = list;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Handles

bool IsKnownHandle(v8_context_s* ctx, v8_value_s* handle) noexcept {
  // Only the pointer's value is looked up; the handle is not dereferenced. A stale pointer can
  // therefore be asked about. Both sets count: handles owned by this context and those lent to it.
  return ctx->handles.count(handle) != 0 || ctx->lent.count(handle) != 0;
}

char16_t* HandleValue(const char* function, v8_context_s* ctx, v8_value_s* handle, v8::Local<v8::Value>* out) {
  // The order matters: membership is proved before handle->value is read, since a handle that was
  // given back is deleted memory. The emptiness test then catches weak handles whose object the
  // collector has taken.
  if (!IsKnownHandle(ctx, handle))
    return ErrorText("%s: the handle is not one of this context (handed back, or of another or a freed context)",
                     function);
  if (handle->value.IsEmpty())
    return ErrorText("%s: the object of the handle was garbage collected (a handle kept for later must be made strong)",
                     function);
  *out = handle->value.Get(ctx->owner->isolate);
  return nullptr;
}

v8_value_s* NewHandle(v8_context_s* ctx, v8::Local<v8::Value> value, bool weak) {
  auto* handle = new v8_value_s();
  // Until made weak, the handle keeps its value alive. Primitives stay strong even when weak is
  // asked for, so they cannot vanish from under their handle.
  handle->value.Reset(ctx->owner->isolate, value);
  handle->context = ctx;
  if (weak && value->IsObject()) {
    // Weak until a holder asks for it: the collector may take an object nothing else holds.
    handle->value.SetWeak();
    handle->weak = true;
  }
  // Listing the handle is what makes it valid for IsKnownHandle and lets v8_value_clear_ex release
  // it. One that is not listed would be refused by every later call that checks.
  ctx->handles.insert(handle);
  return handle;
}

// ---------------------------------------------------------------------------------------------
// Values into records

char16_t* WriteValue(v8_context_s* ctx, v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                     v8_arg_record* r, TextScratch* scratch) {
  v8::Isolate* isolate = ctx->owner->isolate;
  const int32_t code = r->_v8VType;
  // The caller wants no value: success, even without storage. This has to stand before the storage
  // check.
  if (code == V8_TYPE_UNDEFINED) return nullptr;
  if (!r->_v8VPtr) return ErrorText("v8_value_get: the record for type code %d has no storage", code);
  // An empty value stands for undefined, which spares the writers below a test, as they call
  // methods on the value directly.
  if (value.IsEmpty()) value = v8::Undefined(isolate);
  // Numbers and strings convert without running script code: no guard is needed for them.
  if (code == V8_TYPE_DOUBLE && value->IsNumber()) {
    Put<double>(r->_v8VPtr, value.As<v8::Number>()->Value());
    return nullptr;
  }
  // Narrowing works as in PutElement, so 300 for V8_TYPE_UINT8 is stored as 44. The result can be
  // ignored because converting an Int32 cannot throw.
  if (code >= V8_TYPE_INT8 && code <= V8_TYPE_UINT32 && value->IsInt32()) {
    PutElement(isolate, context, code, value, r->_v8VPtr);
    return nullptr;
  }
  if (IsTextCode(code) && value->IsString()) return WriteText(isolate, context, value, r, scratch);
  v8::TryCatch caught(isolate);  // conversions may run script code (valueOf, toString)
  // Turns the pending exception into the error text. The message is passed as an argument and not
  // as the format, since script text may contain percent signs.
  auto failed = [&]() -> char16_t* {
    std::u16string why = caught.HasCaught() ? SafeText(isolate, context, caught.Exception()) : u"conversion failed";
    return ErrorText("v8_value_get: %s", ToUtf8(why).c_str());
  };
  switch (code) {
    case V8_TYPE_BOOLEAN: Put<bool>(r->_v8VPtr, value->BooleanValue(isolate)); return nullptr;
    case V8_TYPE_INT8:
    case V8_TYPE_UINT8:
    case V8_TYPE_INT16:
    case V8_TYPE_UINT16:
    case V8_TYPE_INT32:
    case V8_TYPE_UINT32:
    case V8_TYPE_INT64:
    case V8_TYPE_UINT64:
    case V8_TYPE_FLOAT:
    case V8_TYPE_DOUBLE:
      return PutElement(isolate, context, code, value, r->_v8VPtr) ? nullptr : failed();
    case V8_TYPE_DATE: {
      double ms = DateMilliseconds(context, value);
      // DateMilliseconds returns 0 both for "no date" and for a valueOf that threw; only the guard
      // knows the difference. The slot is written after the check, so it stays unchanged on
      // failure.
      if (caught.HasCaught()) return failed();
      Put<double>(r->_v8VPtr, ms);
      return nullptr;
    }
    case V8_TYPE_PWCHAR:
    case V8_TYPE_PCHAR:
    case V8_TYPE_USTRING:
    case V8_TYPE_STRING: {
      // Strings have left above, so this is a value that needs toString. Scratch room is not
      // passed on: the text is a heap copy which the record owns.
      char16_t* error = WriteText(isolate, context, value, r);
      // When script code threw, its message says more than the general text, which is freed before
      // it is replaced.
      return error && caught.HasCaught() ? (v8_error_clear(error), failed()) : error;
    }
    case V8_TYPE_VARIANT: {
      bool threw = false;
      char16_t* error = WriteVariant(ctx, context, value, r, threw);
      // A throwing element is told through threw with a null error, so it must be checked before
      // error, or the failure would count as success.
      if (threw) return failed();
      return error && caught.HasCaught() ? (v8_error_clear(error), failed()) : error;
    }
    case V8_TYPE_NATIVE_OBJECT:
    case V8_TYPE_INTERFACE: return WriteNative(isolate, context, value, r);
    case V8_TYPE_ARRAY_BUFFER:
    case V8_TYPE_BYTES: return WriteBytes(value, r);
    default: {
      if (IsHandleCode(code)) return WriteHandle(ctx, value, r);
      const int32_t e = ElementCode(code);
      if (IsPackedElement(e)) {
        bool threw = false;
        char16_t* error = WriteElements(isolate, context, e, value, r, threw);
        return threw ? failed() : error;
      }
      // Elements without a fixed width, such as texts, are not packed. The caller gets a handle of
      // the array with its length and fetches the items one by one with v8_array_get.
      // v8_value_clear_ex deletes the handle rather than freeing it.
      if (e > V8_TYPE_DATE) {
        if (value->IsNullOrUndefined()) return WriteBuffer(r, nullptr, 0);
        if (!value->IsArray()) return ErrorText("v8_value_get: the value is not an array");
        v8_value_s* handle = NewHandle(ctx, value);
        return WriteBuffer(r, handle, static_cast<int32_t>(value.As<v8::Array>()->Length()));
      }
      return ErrorText("v8_value_get: unknown type code %d", code);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Records into values

char16_t* ReadValue(v8_context_s* ctx, v8::Local<v8::Context> context, const v8_arg_record* r,
                    v8::Local<v8::Value>* out) {
  v8::Isolate* isolate = ctx->owner->isolate;
  if (!r) return ErrorText("no value record given");
  const int32_t code = r->_v8VType;
  const void* at = r->_v8VPtr;
  const int32_t e = ElementCode(code);
  // For counted codes _v8VPtr is the data and _v8VSize its length; for the others it is a slot
  // that holds one value or pointer.
  const bool counted = IsBytesCode(code) || e;
  if (code == V8_TYPE_UNDEFINED) {
    *out = v8::Undefined(isolate);
    return nullptr;
  }
  // A null pointer with a count of 0 is a valid empty buffer or array. A negative count would
  // become a huge size_t further down.
  if (counted && (r->_v8VSize < 0 || (!at && r->_v8VSize > 0)))
    return ErrorText("the record for type code %d has no data for its count %d", code, r->_v8VSize);
  if (!counted && !at) return ErrorText("the record for type code %d has no storage", code);
  switch (code) {
    case V8_TYPE_DATE: {
      v8::Local<v8::Value> date;
      if (!v8::Date::New(context, Take<double>(at)).ToLocal(&date)) return ErrorText("the date cannot be made");
      *out = date;
      return nullptr;
    }
    case V8_TYPE_PWCHAR: *out = TextValue16(isolate, Take<const char16_t*>(at), -1); break;
    case V8_TYPE_PCHAR: *out = TextValue8(isolate, Take<const char*>(at), -1); break;
    // The texts break instead of returning, because making a string can fail and the shared check
    // after the switch reports it.
    case V8_TYPE_USTRING: *out = TextValue16(isolate, Take<const char16_t*>(at), r->_v8VSize); break;
    case V8_TYPE_STRING: *out = TextValue8(isolate, Take<const char*>(at), r->_v8VSize); break;
    case V8_TYPE_ARRAY_BUFFER: *out = BufferOf(isolate, at, static_cast<size_t>(r->_v8VSize)); return nullptr;
    case V8_TYPE_BYTES: {
      auto size = static_cast<size_t>(r->_v8VSize);
      *out = v8::Uint8Array::New(BufferOf(isolate, at, size), 0, size);
      return nullptr;
    }
    case V8_TYPE_NATIVE_OBJECT:
    case V8_TYPE_INTERFACE: {
      auto* handle = Take<v8_value_s*>(at);
      // A null handle is read as undefined, the counterpart of WriteNative, which writes null for
      // null and undefined.
      if (!handle) {
        *out = v8::Undefined(isolate);
        return nullptr;
      }
      // The collector may take a wrapper in the middle of a library call, and its owner is told
      // only when the call ends: handed out meanwhile, it is made again.
      if (IsCollectedWrapper(ctx, handle) && handle->klass)
        if (char16_t* error = RenewWrapper(ctx, context, handle)) return error;
      return HandleValue("the native object", ctx, handle, out);
    }
    case V8_TYPE_VARIANT: return ErrorText("a value record of code 501 must name the code of its value");
    default: {
      // Codes for dates, texts and native objects have their own cases above, so what is left in
      // this range is a plain boolean or number in the slot.
      if (code >= V8_TYPE_BOOLEAN && code <= V8_TYPE_DOUBLE) {
        *out = NumberOf(isolate, code, at);
        return nullptr;
      }
      if (IsHandleCode(code)) {
        auto* handle = Take<v8_value_s*>(at);
        if (!handle) {
          *out = v8::Undefined(isolate);
          return nullptr;
        }
        return HandleValue("the value", ctx, handle, out);
      }
      // Only element codes up to V8_TYPE_DATE have a width; ElementSize gives 0 for the others, so
      // they must be passed as an array handle.
      if (IsPackedElement(e)) return ElementsValue(isolate, context, e, r, out);
      if (e) return ErrorText("elements of code %d travel as an array handle (code 600), not packed", e);
      return ErrorText("unknown type code %d", code);
    }
  }
  // Only the four text codes get here, as the other branches return. An empty result must not
  // reach the caller, who would use it as a value.
  if (out->IsEmpty()) return ErrorText("the text of type code %d cannot be made (too long or not valid)", code);
  return nullptr;
}

}  // namespace ksjs

using namespace ksjs;

extern "C" char16_t* v8_value_get(v8_isolate iso, v8_context ctx, const void* reserved, v8_value value,
                                  v8_arg_record* record) {
  (void)reserved;
  if (char16_t* error = CheckContext("v8_value_get", iso, ctx)) return error;
  if (!record) return ErrorText("v8_value_get: no record given");
  // Checked before the handle is read below, since a handle already given back points to deleted
  // memory. A null handle is allowed and is written as undefined.
  if (value && !IsKnownHandle(ctx, value))
    return ErrorText("v8_value_get: the value is not one of this context (handed back, or of another or a freed context)");
  try {
    CallDepth depth(iso);
    ContextScope scope(ctx);
    v8::Local<v8::Value> v = value ? value->value.Get(iso->isolate) : v8::Local<v8::Value>();
    // No scratch room is given, so texts are heap copies that stay valid until the caller clears
    // the record with v8_value_clear_ex.
    return WriteValue(ctx, scope.Context(), v, record);
  } catch (const std::exception& e) {
    return ErrorText("v8_value_get: %s", e.what());
  }
}

extern "C" void v8_value_clear_ex(v8_isolate iso, v8_context ctx, v8_arg_record* record) {
  if (!record || !record->_v8Data) return;
  void* data = record->_v8Data;
  // Taken out of the record before anything is released, so clearing the same record twice finds
  // nothing the second time.
  record->_v8Data = nullptr;
  const int32_t code = record->_v8VType;
  const int32_t e = ElementCode(code);
  // The code must still be the one the writer left, since it alone decides how data is released.
  // For a variant that is the code WriteVariant put in its place.
  if (IsTextCode(code) || IsBytesCode(code) || IsPackedElement(e)) {
    std::free(data);  // copies need neither isolate nor context
    return;
  }
  // Lets through handle codes and arrays of elements beyond V8_TYPE_DATE, for which WriteValue
  // stored a handle. Other codes have nothing to release here.
  if (!IsHandleCode(code) && e <= V8_TYPE_DATE) return;
  // Only handles a live context of this isolate still lists are released, so a second clear or a
  // clear after the context went does no harm; nothing is dereferenced before it is found.
  if (!iso || iso->thread != CurrentThread() || !ctx) return;
  if (std::find(iso->contexts.begin(), iso->contexts.end(), ctx) == iso->contexts.end()) return;
  auto* handle = static_cast<v8_value_s*>(data);
  // Lent handles are not in this set and so are not deleted here either. The lookup comes first,
  // because handle->native may be read only once the handle is known to exist.
  if (!ctx->handles.count(handle) || handle->native) return;  // a wrapper stays the library's
  ctx->handles.erase(handle);
  // Deleting the handle also gives up its V8 reference, so it happens inside the isolate's scope.
  IsolateScope scope(iso);
  delete handle;
}

extern "C" int32_t v8_object_count(v8_isolate iso, v8_context ctx) {
  if (char16_t* error = CheckIsolate("v8_object_count", iso)) {
    // The result is a bare count with no room for an error, so the text is released and the
    // failure shows as 0.
    v8_error_clear(error);
    return 0;
  }
  // A stopped context still holds its handles; a freed one is not dereferenced.
  if (!ctx || std::find(iso->contexts.begin(), iso->contexts.end(), ctx) == iso->contexts.end()) return 0;
  // Counts the handles the context owns, wrappers of native objects included if listed there; lent
  // ones are left out.
  return static_cast<int32_t>(ctx->handles.size());
}

// ---------------------------------------------------------------------------------------------
// Arrays

namespace {

// The shared entrance of the array functions. The caller must have entered the context's scope,
// since the result is a Local. The function name goes into the error text.
char16_t* ArrayOf(const char* function, v8_context_s* ctx, v8_value array, v8::Local<v8::Array>* out) {
  v8::Local<v8::Value> value;
  if (!array) return ErrorText("%s: no array given", function);
  if (char16_t* error = HandleValue(function, ctx, array, &value)) return error;
  if (!value->IsArray()) return ErrorText("%s: the handle holds no array", function);
  *out = value.As<v8::Array>();
  return nullptr;
}

}  // namespace

extern "C" v8_value v8_array_new(v8_isolate iso, v8_context ctx, int32_t length, char16_t** error) {
  // Passes the error to the caller, who then owns it, or frees it when no place was given. The
  // null it returns is the handle of the failed call.
  auto fail = [error](char16_t* text) -> v8_value {
    if (error) *error = text; else v8_error_clear(text);
    return nullptr;
  };
  if (char16_t* text = CheckContext("v8_array_new", iso, ctx)) return fail(text);
  // V8 would take a negative length as 0 and return an empty array; here it is reported as an
  // error.
  if (length < 0) return fail(ErrorText("v8_array_new: negative length %d", length));
  try {
    CallDepth depth(iso);
    ContextScope scope(ctx);
    return NewHandle(ctx, v8::Array::New(iso->isolate, length));
  } catch (const std::exception& e) {
    return fail(ErrorText("v8_array_new: %s", e.what()));
  }
}

extern "C" char16_t* v8_array_length(v8_isolate iso, v8_context ctx, v8_value array, int32_t* length) {
  // Set before the checks, so the caller reads 0 after any failure.
  if (length) *length = 0;
  if (char16_t* error = CheckContext("v8_array_length", iso, ctx)) return error;
  ContextScope scope(ctx);
  v8::Local<v8::Array> list;
  if (char16_t* error = ArrayOf("v8_array_length", ctx, array, &list)) return error;
  // Script arrays can have up to 2^32 - 1 elements, more than the result can hold: a length of
  // 3000000000 is reported as 2147483647 instead of a negative number.
  if (length) *length = static_cast<int32_t>(std::min<uint32_t>(list->Length(), INT32_MAX));
  return nullptr;
}

extern "C" char16_t* v8_array_get(v8_isolate iso, v8_context ctx, v8_value array, int32_t index,
                                  v8_arg_record* record) {
  if (char16_t* error = CheckContext("v8_array_get", iso, ctx)) return error;
  if (!record) return ErrorText("v8_array_get: no record given");
  if (index < 0) return ErrorText("v8_array_get: negative index %d", index);
  try {
    CallDepth depth(iso);
    ContextScope scope(ctx);
    v8::Local<v8::Array> list;
    if (char16_t* error = ArrayOf("v8_array_get", ctx, array, &list)) return error;
    // Reading an element can run a getter of the script. The guard must exist before Get, so that
    // the exception is caught and its text can be returned.
    v8::TryCatch caught(iso->isolate);
    v8::Local<v8::Value> item;
    if (!list->Get(scope.Context(), static_cast<uint32_t>(index)).ToLocal(&item))
      return ErrorText("v8_array_get: %s", ToUtf8(SafeText(iso->isolate, scope.Context(), caught.Exception())).c_str());
    // The type code in the record decides the form of the element. An index past the end is no
    // error: the item is undefined and is converted as such. What is written is released with
    // v8_value_clear_ex.
    return WriteValue(ctx, scope.Context(), item, record);
  } catch (const std::exception& e) {
    return ErrorText("v8_array_get: %s", e.what());
  }
}

extern "C" char16_t* v8_array_set(v8_isolate iso, v8_context ctx, v8_value array, int32_t index,
                                  const v8_arg_record* record) {
  if (char16_t* error = CheckContext("v8_array_set", iso, ctx)) return error;
  if (index < 0) return ErrorText("v8_array_set: negative index %d", index);
  try {
    CallDepth depth(iso);
    ContextScope scope(ctx);
    v8::Local<v8::Array> list;
    if (char16_t* error = ArrayOf("v8_array_set", ctx, array, &list)) return error;
    v8::Local<v8::Value> item;
    // The record is converted before the array is touched, so a bad record leaves the array as it
    // was.
    if (char16_t* error = ReadValue(ctx, scope.Context(), record, &item)) {
      // The message is copied before its buffer is freed, then wrapped so that it names this
      // function. ErrorText takes UTF-8, hence the way there and back.
      std::string why = ToUtf8(std::u16string_view(error, TextLength(error)));
      v8_error_clear(error);
      return ErrorText("v8_array_set: %s", why.c_str());
    }
    v8::TryCatch caught(iso->isolate);
    // An index at or past the end makes the array longer, as in a script: setting index 5 in an
    // empty array gives length 6, with holes before it.
    if (list->Set(scope.Context(), static_cast<uint32_t>(index), item).IsNothing())
      return ErrorText("v8_array_set: %s", ToUtf8(SafeText(iso->isolate, scope.Context(), caught.Exception())).c_str());
    return nullptr;
  } catch (const std::exception& e) {
    return ErrorText("v8_array_set: %s", e.what());
  }
}
