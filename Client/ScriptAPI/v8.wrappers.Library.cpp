// v8.wrappers.Library.cpp - the scripts' native libraries: loading by plain file name beside the
// calling script, the type table of getMethod and the dynamic call through libffi. Script thread
// only: the list of libraries alive needs no lock.
#include "v8.wrappers.classes.h"

#include <dlfcn.h>
#include <unistd.h>
#include <ffi.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>

#include "Client.FileView.h"
#include "Client.Session.h"
#include "Common.Exception.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.Unicode.h"
#include "v8.Errors.h"
#include "v8.wrappers.FileSystemPolicy.h"
#include "v8.wrappers.table.h"

namespace kestrova {

namespace {

// The native kinds of the type table.
enum TNative : int32_t {
  // The kind decides how a value is passed and read; the separate variant code in VarType decides
  // how it is converted. Both are needed because names can share a code: "int" and "long" both
  // carry 3 and differ only in their kind.
  kVoid = 0,
  kBool,
  kInt8,
  kUInt8,
  kInt16,
  kUInt16,
  kInt32,
  kUInt32,
  kInt64,
  kUInt64,
  // Kept apart from the 32-bit and 64-bit kinds: a long is converted as a 32-bit value but passed
  // and returned as a 64-bit one.
  kLong,
  kULong,
  kFloat,
  kDouble,
  kLongDouble,
  kChar8,
  kChar16,
  // The text kinds are not by-reference forms of the character kinds: "char*" becomes a
  // null-terminated text, while "unsigned char*" is the address of a single converted byte.
  kCString,
  kWString,
  kPointer,
  // get_type recognises the last three kinds, so such a signature can be bound, but Prepare
  // refuses them as arguments and Call refuses them as plain results.
  kVariant,
  kUnknown,
  kDispatch,
};

// These flags lie above the 0x0FFF bits that Prepare takes as the conversion code, and they
// combine: "int*[]" is 3 with both flags, 0x6003.
constexpr uint16_t kArray = 0x2000;
constexpr uint16_t kByRef = 0x4000;

constexpr const char* kCountMismatch =
    "Library.getMethod(, ...args) and returned LibraryMethod.call(...args) 'args' parameters are miss-matched.";
constexpr const char* kArrayMismatch =
    "Library.getMethod(, ...args) and returned LibraryMethod.call(...args) 'args' contains array parameters that are "
    "miss-matched.";

// Plain pointers that own nothing: the constructor adds an object and the destructor removes it,
// so each entry points to a living object, whether its module is still loaded or not.
std::vector<TLibraryJS*>& Libraries() {
  static std::vector<TLibraryJS*> libs;
  return libs;
}

std::string Lower(std::string text) {
  // The parameter is unsigned because tolower is undefined for negative values, which bytes above
  // 127 would give where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Each search starts again at the beginning, so an occurrence formed by joining the two sides of a
// removal goes too. The text to remove must not be empty, or the loop would never end.
void EraseAll(std::string& text, const std::string& what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what)) text.erase(at, what.size());
}

//! The value form of a type name (lower case, without "const"), or false.
bool ValueType(const std::string& base, TLibraryMethodJS::TTypeInfo& info) {
  // The match is exact, spaces included, and info is written only on a match, so get_type can try
  // one suffix after another with the same info. "long double" carries the code of "double", so
  // its values pass through a double before they are widened.
  static const struct {
    const char* Name;
    TNative Native;
    uint16_t Code;
  } kValues[] = {
      {"bool", kBool, 11},           {"signed char", kInt8, 16},      {"unsigned char", kUInt8, 17},
      {"short", kInt16, 2},          {"unsigned short", kUInt16, 18}, {"int", kInt32, 3},
      {"unsigned int", kUInt32, 19}, {"int64", kInt64, 20},           {"unsigned int64", kUInt64, 21},
      {"long", kLong, 3},            {"unsigned long", kULong, 19},   {"float", kFloat, 4},
      {"double", kDouble, 5},        {"long double", kLongDouble, 5},
  };
  for (const auto& v : kValues)
    if (base == v.Name) {
      info = {v.Native, v.Code};
      return true;
    }
  return false;
}

// The size and register class libffi uses for a kind passed by value. Callers test the array and
// by-reference flags first, since those forms are pointers whatever the kind. The default covers
// texts and pointers.
ffi_type* FfiType(int32_t native) {
  switch (native) {
    case kVoid: return &ffi_type_void;
    case kBool:
    case kUInt8:
    case kChar8: return &ffi_type_uint8;
    case kInt8: return &ffi_type_sint8;
    case kInt16: return &ffi_type_sint16;
    case kUInt16:
    case kChar16: return &ffi_type_uint16;
    case kInt32: return &ffi_type_sint32;
    case kUInt32: return &ffi_type_uint32;
    case kInt64:
    case kLong: return &ffi_type_sint64;
    case kUInt64:
    case kULong: return &ffi_type_uint64;
    case kFloat: return &ffi_type_float;
    case kDouble: return &ffi_type_double;
    case kLongDouble: return &ffi_type_longdouble;
    default: return &ffi_type_pointer;
  }
}

//! One cell of native storage, wide and aligned enough for every kind (long double included).
struct alignas(16) TCell {
  unsigned char Bytes[16] = {};
};

//! What one call converts: cells, texts and arrays, released after the call.
struct TScratch {
  // Cells are allocated one by one because their addresses go into other cells and into the
  // argument list. A vector of plain cells would move them as it grows and leave those addresses
  // dangling; the same holds for short texts, whose characters may sit inside the string object.
  std::vector<std::unique_ptr<TCell>> Cells;
  std::vector<std::unique_ptr<std::string>> Texts;
  std::vector<std::unique_ptr<std::u16string>> WideTexts;
  std::vector<std::unique_ptr<std::vector<unsigned char>>> Arrays;

  TCell* Cell() {
    Cells.push_back(std::make_unique<TCell>());
    return Cells.back().get();
  }
};

template <class X>
void Put(TCell* cell, X value) {
  // The assertion stops a type wider than a cell at compile time; a 16-byte long double just fits.
  // The value starts at byte 0, where Call reads it when it copies array elements.
  static_assert(sizeof(X) <= sizeof(TCell::Bytes));
  std::memcpy(cell->Bytes, &value, sizeof(X));
}

bool IsNothing(const Variant& v) { return v.IsEmpty() || v.IsNull(); }

// An empty or null value becomes 0. Any other is converted to the declared type's code first, and
// only then does Prepare narrow it to the native width.
int64_t AsInt(const Variant& v, uint16_t code) {
  if (IsNothing(v)) return 0;
  const Variant converted = v.Type() == code ? v : VarAsType(v, code);
  return VarToInt64(converted);
}

uint64_t AsUInt(const Variant& v, uint16_t code) {
  if (IsNothing(v)) return 0;
  const Variant converted = v.Type() == code ? v : VarAsType(v, code);
  // An unsigned 64-bit value is read raw, since one above 2^63-1 has no signed 64-bit form to pass
  // through.
  return converted.Type() == varUInt64 ? converted.RawUInt() : static_cast<uint64_t>(VarToInt64(converted));
}

double AsFloat(const Variant& v, uint16_t code) {
  if (IsNothing(v)) return 0;
  return VarToDouble(v.Type() == code ? v : VarAsType(v, code));
}

//! The cell holding the value as the function receives it for a type of no array form.
TCell* Prepare(const TLibraryMethodJS::TTypeInfo& type, const Variant& value, TScratch& scratch) {
  // Strips the array and by-reference flags to leave the conversion code: 0x4003 for "int*" gives
  // 3.
  const uint16_t code = static_cast<uint16_t>(type.VarType & 0x0FFF);
  TCell* cell = scratch.Cell();
  switch (type.Native) {
    case kBool: Put<uint8_t>(cell, IsNothing(value) ? 0 : VarToBool(value.Type() == varBoolean ? value : VarAsType(value, varBoolean))); break;
    case kInt8: Put(cell, static_cast<int8_t>(AsInt(value, code))); break;
    case kUInt8:
    case kChar8: Put(cell, static_cast<uint8_t>(AsUInt(value, code))); break;
    case kInt16: Put(cell, static_cast<int16_t>(AsInt(value, code))); break;
    case kUInt16:
    case kChar16: Put(cell, static_cast<uint16_t>(AsUInt(value, code))); break;
    case kInt32: Put(cell, static_cast<int32_t>(AsInt(value, code))); break;
    case kUInt32: Put(cell, static_cast<uint32_t>(AsUInt(value, code))); break;
    case kInt64: Put(cell, AsInt(value, code)); break;
    case kUInt64: Put(cell, AsUInt(value, code)); break;
    // Converted in 32 bits, then widened to the platform's long.
    case kLong: Put(cell, static_cast<long>(static_cast<int32_t>(AsInt(value, code)))); break;
    case kULong: Put(cell, static_cast<unsigned long>(static_cast<uint32_t>(AsUInt(value, code)))); break;
    case kFloat: Put(cell, static_cast<float>(AsFloat(value, code))); break;
    case kDouble: Put(cell, AsFloat(value, code)); break;
    case kLongDouble: Put(cell, static_cast<long double>(AsFloat(value, code))); break;
    case kCString:
      // An empty or null value passes a null pointer, which the native function can tell from an
      // empty text.
      if (IsNothing(value)) {
        Put<const char*>(cell, nullptr);
      } else {
        scratch.Texts.push_back(std::make_unique<std::string>(VarToStr(value)));
        Put(cell, scratch.Texts.back()->c_str());
      }
      break;
    case kWString:
      if (IsNothing(value)) {
        Put<const char16_t*>(cell, nullptr);
      } else {
        scratch.WideTexts.push_back(std::make_unique<std::u16string>(Utf8ToUtf16(VarToStr(value))));
        Put(cell, scratch.WideTexts.back()->c_str());
      }
      break;
    case kPointer: {
      // The address of a cell that holds the value.
      TCell* held = scratch.Cell();
      // A text is parsed as a 64-bit number. An empty or null value still passes a valid address,
      // that of a cell holding 0, unlike the text kinds, which pass a null pointer.
      Put<int64_t>(held, IsNothing(value) ? 0 : (value.IsString() ? VarToInt64(VarAsType(value, varInt64)) : VarToInt64(value)));
      Put<void*>(cell, held);
      return cell;
    }
    default:
      throw Exception("Library methods take no variant or interface arguments on this platform.");
  }
  if (type.IsByRef()) {
    // The pointer forms pass the address of the converted value; nothing is written back.
    TCell* pointer = scratch.Cell();
    Put<void*>(pointer, cell);
    return pointer;
  }
  return cell;
}

//! The type an element of an array form has.
TLibraryMethodJS::TTypeInfo ElementType(const TLibraryMethodJS::TTypeInfo& type) {
  // Only the array flag goes, so by-reference elements stay pointers: 0x6003 for "int*[]" becomes
  // 0x4003, the form of "int*".
  return {type.Native, static_cast<uint16_t>(type.VarType & ~kArray)};
}

//! The size of what Prepare gives for the type, as it sits in a contiguous array.
size_t PassedSize(const TLibraryMethodJS::TTypeInfo& type) {
  // This must agree with Prepare, as Call copies this many bytes from the start of each element's
  // cell: 2 for "short", the size of a pointer for "short*".
  if (type.IsByRef()) return sizeof(void*);
  return FfiType(type.Native)->size;
}

//! A script value of the result the call left in the buffer.
Variant ResultValue(const TLibraryMethodJS::TTypeInfo& type, const unsigned char* at) {
  // The argument only names the type to read; its value is ignored. Copying the bytes avoids
  // reading the buffer through a pointer of another type.
  const auto read = [at]<class X>(X) {
    X value;
    std::memcpy(&value, at, sizeof(X));
    return value;
  };
  const auto address = [&]() -> Variant {
    const auto p = reinterpret_cast<uintptr_t>(read(static_cast<void*>(nullptr)));
    // An address is given to the script as a number, which a double holds exactly up to 2^53; a
    // null address becomes undefined.
    return p ? Variant(static_cast<double>(p)) : Variant();
  };
  if (type.IsArray() || type.IsByRef()) return address();
  // Integral results come back widened to a whole register.
  switch (type.Native) {
    case kVoid: return Variant();
    // Narrowed to the low byte before the test, so whatever the rest of the register holds cannot
    // turn false into true.
    case kBool: return Variant(static_cast<uint8_t>(read(ffi_arg{})) != 0);
    case kInt8: return Variant(static_cast<int32_t>(static_cast<int8_t>(read(ffi_sarg{}))));
    case kUInt8:
    case kChar8: return Variant(static_cast<int32_t>(static_cast<uint8_t>(read(ffi_arg{}))));
    case kInt16: return Variant(static_cast<int32_t>(static_cast<int16_t>(read(ffi_sarg{}))));
    case kUInt16:
    case kChar16: return Variant(static_cast<int32_t>(static_cast<uint16_t>(read(ffi_arg{}))));
    case kInt32: return Variant(static_cast<int32_t>(read(ffi_sarg{})));
    case kUInt32: return Variant(static_cast<uint32_t>(read(ffi_arg{})));
    case kInt64:
    case kLong: return Variant(read(int64_t{}));
    case kUInt64:
    case kULong: return Variant(read(uint64_t{}));
    case kFloat: return Variant::FromSingle(read(float{}));
    case kDouble: return Variant(read(double{}));
    case kLongDouble: return Variant(static_cast<double>(read(static_cast<long double>(0))));
    case kCString: {
      const char* text = read(static_cast<const char*>(nullptr));
      // The text is copied, up to its terminating zero, and the function's own memory is not freed
      // here. A null pointer gives undefined, not an empty text.
      return text ? Variant(std::string(text)) : Variant();
    }
    case kWString: {
      const char16_t* text = read(static_cast<const char16_t*>(nullptr));
      return text ? Variant(Utf16ToUtf8(std::u16string_view(text))) : Variant();
    }
    case kPointer: return address();
    default: return Variant();  // variants and interfaces have no script form here
  }
}

// The slash is kept, so a file name can be appended directly: "/a/b.js" gives "/a/". A path
// without a slash gives an empty text, which Load refuses.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool Below(const std::string& path, const std::string& root) {
  const std::string r = TFileSystemPolicy::Resolve(root);
  const std::string p = TFileSystemPolicy::Resolve(path);
  if (r.empty() || p.empty()) return false;
  // The closing slash makes the comparison end at a whole directory name: with the root
  // "/srv/apps", the path "/srv/apps2/x" does not match "/srv/apps/". A path that does not resolve
  // counts as outside.
  const std::string prefix = r.back() == '/' ? r : r + "/";
  return p.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Libraries

TLibraryJS::TLibraryJS(void* handle, std::string path) : _lib(reinterpret_cast<uint64_t>(handle)), fPath(std::move(path)) {
  Libraries().push_back(this);
}

TLibraryJS::~TLibraryJS() {
  auto& libs = Libraries();
  // The entry leaves the list before the module is closed, so UnloadAll never meets an object that
  // is gone.
  libs.erase(std::remove(libs.begin(), libs.end(), this), libs.end());
  Unload();
}

void TLibraryJS::Unload() {
  // The zeroed handle makes a second call do nothing, so the destructor may follow UnloadAll
  // without closing the module twice. It also marks the library as unloaded for GetMethod.
  if (!_lib) return;
  dlclose(Handle());
  _lib = 0;
}

// Closes the modules but leaves the objects to their owners. Scripts may still hold bound methods
// afterwards; calling one then throws in Call instead of jumping into unmapped code.
void TLibraryJS::UnloadAll() {
  // A copy: the list stays, and no destructor runs meanwhile, but the walk must not depend on it.
  const std::vector<TLibraryJS*> libs = Libraries();
  for (TLibraryJS* lib : libs) lib->Unload();
}

// The extension is added here, so scripts pass "calc" for calc.so or calc.x64.so. A name that is
// not plain, a script outside the applications' root, a missing file and a failed load all end in
// the same exception.
TLibraryJS* TLibraryJS::Load(Tv8Context* context, const std::string& libpath) {
  TSession& session = ScriptSession(context);
  const std::string dir = DirectoryOf(context->CurrentScriptPath());
  const std::string base = dir + libpath;
  // Only a plain name, of a file beside a script of the applications: a path or a name alone
  // would reach any library of the system through the loader's search path.
  void* handle = nullptr;
  // The directory must be absolute as well, since a relative one would be resolved against the
  // process's current directory rather than the script's place.
  if (IsPlainFileName(libpath) && !dir.empty() && dir.front() == '/' && Below(dir, session.AppsRootDir())) {
    // The first file that loads wins; one that exists but cannot be loaded does not stop the
    // search.
    for (const char* extension : {".so", ".x64.so"}) {
      std::string file = base + extension;
      if (::access(file.c_str(), F_OK) != 0) continue;
      // The path checked is the path loaded.
      if (FileSystemPolicy().IsConfined()) file = FileSystemPolicy().CheckRunCode(file);
      // RTLD_NOW makes an unresolved function symbol fail here rather than in the middle of a
      // later call, and RTLD_LOCAL keeps the module's symbols from resolving those of libraries
      // loaded later.
      handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle) break;
    }
  }
  if (!handle) {
    const std::string shown = Printable(base);
    throw Exception(Format("Library %s.so or %s.x64.so does not exists!", {Variant(shown), Variant(shown)}));
  }
  // The stored path has no extension, so later messages name the library without telling which of
  // the two files was loaded.
  return New<TLibraryJS>(handle, base);
}

Variant TLibraryJS::GetMethod(Tv8Context* context, const std::string& name, const std::string& callingConvention,
                              const std::string& resultType, const std::vector<std::string>& argTypes) {
  if (!_lib) throw Exception("Library " + Printable(fPath) + " is unloaded.");
  dlerror();
  void* method = dlsym(Handle(), name.c_str());
  // A missing symbol gives undefined, so a script can probe for a function. The type names are
  // parsed only after this, so a wrong one throws only when the symbol exists.
  if (!method) return Variant();
  const TLibraryMethodJS::TTypeInfo result = TLibraryMethodJS::get_type(resultType);
  std::vector<TLibraryMethodJS::TTypeInfo> args;
  args.reserve(argTypes.size());
  for (const std::string& type : argTypes) args.push_back(TLibraryMethodJS::get_type(type));
  TRef<TLibraryMethodJS> bound = MakeRef<TLibraryMethodJS>(this, method, callingConvention, result, std::move(args));
  // The script gets a plain callable function: the outer arrow function is called once with the
  // bound method, and the inner one it returns passes its arguments on to __call, which leads to
  // TLibraryMethodJS::Call.
  const TRef<Tv8Function> wrap =
      context->Eval<TRef<Tv8Function>>("", "( method )=> ( (...args) => method.__call(...args) )");
  return wrap->Call<Variant, TLibraryMethodJS*>(nullptr, bound.get());
}

// ---------------------------------------------------------------------------------------------
// Methods

TLibraryMethodJS::TLibraryMethodJS(TLibraryJS* library, void* method, std::string callingConvention,
                                   TTypeInfo resultType, std::vector<TTypeInfo> argTypes)
    : _lib(library), _method(method), _call_conv(std::move(callingConvention)), _result_type(resultType),
      _args_types(std::move(argTypes)) {}

// Turns a written type into its kind and code. For example "const char*" loses "const ", finds no
// numeric base "char" for the suffix "*", and is then found whole in the second table as a text.
TLibraryMethodJS::TTypeInfo TLibraryMethodJS::get_type(const std::string& name) {
  std::string t = name;
  EraseAll(t, "const ");
  EraseAll(t, " const");
  t = Lower(t);
  TTypeInfo info;
  // The numeric and Boolean names in their four forms.
  static const struct {
    const char* Suffix;
    uint16_t Add;
  } kForms[] = {{"*[]", kArray | kByRef}, {"[]", kArray}, {"*", kByRef}, {"", 0}};
  for (const auto& form : kForms) {
    const std::string suffix = form.Suffix;
    if (t.size() < suffix.size() || t.compare(t.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    // A suffix counts only when the rest is a numeric or Boolean name; otherwise the next form is
    // tried. So "int64*" gives 20 with kByRef, 0x4014, while "void*" falls through to the table
    // below.
    if (ValueType(t.substr(0, t.size() - suffix.size()), info)) {
      info.VarType = static_cast<uint16_t>(info.VarType | form.Add);
      return info;
    }
  }
  static const struct {
    const char* Name;
    TNative Native;
    uint16_t Code;
  } kOthers[] = {
      {"char", kChar8, 17},           {"char[]", kChar8, 0x2011},       {"char*", kCString, 0x100},
      {"char*[]", kCString, 0x2100},  {"void", kVoid, 0},               {"void*", kPointer, 0x101},
      {"void*[]", kPointer, 0x2101},  {"void**", kPointer, 0x4101},     {"void**[]", kPointer, 0x6101},
      {"variant", kVariant, 12},      {"variant*", kVariant, 0x400C},   {"variant[]", kVariant, 0x200C},
      {"variant*[]", kVariant, 0x600C}, {"iunknown*", kUnknown, 13},    {"iunknown*[]", kUnknown, 0x200D},
      {"iunknown**", kUnknown, 0x400D}, {"iunknown**[]", kUnknown, 0x600D}, {"idispatch*", kDispatch, 9},
      {"idispatch*[]", kDispatch, 0x2009}, {"idispatch**", kDispatch, 0x4009}, {"idispatch**[]", kDispatch, 0x6009},
  };
  for (const auto& o : kOthers)
    if (t == o.Name) return {o.Native, o.Code};
  // All four spellings mean 16-bit units here, "wchar_t" included, and their pointer form is a
  // UTF-16 text.
  for (const char* wide : {"wchar", "wchar_t", "char16", "char16_t"}) {
    const std::string w = wide;
    if (t == w) return {kChar16, 18};
    if (t == w + "[]") return {kChar16, 0x2012};
    if (t == w + "*") return {kWString, 0x102};
    if (t == w + "*[]") return {kWString, 0x2102};
  }
  // The message shows the name as the script wrote it, not the shortened lower-case form.
  throw EAssertionFailed("Not supported Library.getMethod() argument type " + name);
}

// Letter case is ignored and an unknown or empty name becomes "stdcall" instead of an error. The
// choice does not change the call, which uses the platform's default convention.
std::string TLibraryMethodJS::CallingConvention(const std::string& name) {
  const std::string n = Lower(name);
  for (const char* known : {"stdcall", "cdecl", "safecall", "pascal", "register"})
    if (n == known) return known;
  return "stdcall";
}

Variant TLibraryMethodJS::Call(const std::vector<Variant>& args) {
  // Must come first: the loops below index the declared types by the position of the argument, so
  // both lists need the same length.
  if (args.size() != _args_types.size()) throw Tv8Exception(v8ErrorRefused, kCountMismatch);
  for (size_t i = 0; i < args.size(); ++i)
    if (_args_types[i].IsArray() != args[i].IsArray()) throw Tv8Exception(v8ErrorRefused, kArrayMismatch);
  // Never into a module that is gone.
  if (!_lib || !_lib->IsLoaded())
    throw Exception("Library " + (_lib ? Printable(_lib->Path()) : std::string()) + " is unloaded.");
  // Lives until Call returns, past ResultValue. A function may return a pointer into one of its
  // text arguments, and that text has to exist until the result is copied.
  TScratch scratch;
  std::vector<ffi_type*> types;
  std::vector<void*> values;
  for (size_t i = 0; i < args.size(); ++i) {
    const TTypeInfo& type = _args_types[i];
    if (!type.IsArray()) {
      types.push_back(type.IsByRef() ? &ffi_type_pointer : FfiType(type.Native));
      values.push_back(Prepare(type, args[i], scratch)->Bytes);
      continue;
    }
    // A contiguous array of the element values, passed by its address.
    const TTypeInfo element = ElementType(type);
    const size_t width = PassedSize(element);
    const int32_t count = args[i].ArrayCount();
    const int32_t low = args[i].ArrayLowBound();
    // Room for at least one element, so an empty array still passes a usable address. Three values
    // of "int" take 4 * 3 = 12 bytes.
    scratch.Arrays.push_back(std::make_unique<std::vector<unsigned char>>(width * static_cast<size_t>(std::max(count, 1))));
    unsigned char* data = scratch.Arrays.back()->data();
    // Positions in the native array start at 0 whatever the script array's low bound: with a low
    // bound of 1 and three elements, items 1 to 3 go to places 0 to 2.
    for (int32_t e = 0; e < count; ++e)
      std::memcpy(data + width * static_cast<size_t>(e), Prepare(element, args[i].ArrayGet(low + e), scratch)->Bytes, width);
    TCell* pointer = scratch.Cell();
    Put<void*>(pointer, data);
    types.push_back(&ffi_type_pointer);
    values.push_back(pointer->Bytes);
  }
  // Checked before the call, so the native function has not run when this throws. Array and
  // by-reference results pass, since they come back as bare addresses.
  if ((_result_type.Native == kVariant || _result_type.Native == kUnknown || _result_type.Native == kDispatch) &&
      !_result_type.IsArray() && !_result_type.IsByRef())
    throw Exception("Library methods give no variant or interface results on this platform.");
  ffi_type* resultType =
      _result_type.IsArray() || _result_type.IsByRef() ? &ffi_type_pointer : FfiType(_result_type.Native);
  // Every convention of the table is the platform's one convention on x86-64.
  ffi_cif cif;
  // The prepared description keeps a pointer to the types list, not a copy, so the list must stay
  // unchanged until ffi_call is done.
  if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(types.size()), resultType, types.data()) != FFI_OK)
    throw Exception("The signature of the library method cannot be called on this platform.");
  // libffi writes small integral results as a whole ffi_arg, so a buffer of the declared size, one
  // byte for "bool", would be overrun. The cells also give the alignment a long double needs.
  TCell result[2];
  ffi_call(&cif, reinterpret_cast<void (*)()>(_method), result[0].Bytes, values.data());
  return ResultValue(_result_type, result[0].Bytes);
}

// ---------------------------------------------------------------------------------------------
// The member rows

void LibraryNewRow(TClassTemplate<void>* t, const TScriptMemberRow& row) {
  // Load throws rather than returning null, so a script's constructor call gives either a loaded
  // library or an exception.
  As<TLibraryJS>(t)->New<std::string>(
      [](Tv8Context* c, const std::string&, void*, const std::string& libpath) { return TLibraryJS::Load(c, libpath); },
      row.Declaration);
}

void LibraryGetMethodRow(TClassTemplate<void>* t, const TScriptMemberRow& row) {
  As<TLibraryJS>(t)->Function<Variant, std::string, std::string, std::string, TOpenArray<std::string>>(
      row.Name,
      [](Tv8Context* c, TLibraryJS* s, const std::string& name, const std::string& convention,
         const std::string& result, const std::vector<std::string>& args) {
        // The convention is normalised here, so the bound method stores one of the five known
        // names.
        return s->GetMethod(c, name, TLibraryMethodJS::CallingConvention(convention), result, args);
      },
      row.Declaration, row.Async);
}

void LibraryMethodNewRow(TClassTemplate<void>* t, const TScriptMemberRow& row) {
  As<TLibraryMethodJS>(t)->New<>(
      [](Tv8Context*, const std::string&, void*) -> TLibraryMethodJS* {
        // A method needs an address and the library it came from, which only GetMethod supplies,
        // so construction by a script is refused.
        throw Tv8Exception(v8ErrorRefused,
                           "Cannot create LibraryFunction on its own. Use Library.getFuntion(\"name\") instead.");
      },
      row.Declaration);
}

void LibraryMethodCallRow(TClassTemplate<void>* t, const TScriptMemberRow& row) {
  // The script's arguments arrive as one list of any length; Call itself checks their number
  // against the declared types.
  As<TLibraryMethodJS>(t)->Function<Variant, TOpenArray<Variant>>(
      row.Name, [](Tv8Context*, TLibraryMethodJS* s, const std::vector<Variant>& args) { return s->Call(args); },
      row.Declaration, row.Async);
}

}  // namespace kestrova
