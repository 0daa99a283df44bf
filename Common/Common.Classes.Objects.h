// Common.Classes.Objects.h - the script-visible base object Tv8Object with its late-binding
// interface IInvokable, the function interface ICallable, the session base, the file-dialog
// options, and the error records and callback types through which scripts and sessions report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

#include "Common.Classes.Base.h"
#include "Common.Export.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

class Tv8Object;

// ---------------------------------------------------------------------------------------------
// Interfaces

//! Late binding of a native object: named property reads and method calls with variant arguments.
class KS_COMMON_API IInvokable : public virtual IInterface {
  KS_INTERFACE(IInvokable, "{1787FC5F-1111-BBBB-BBBB-BBB43C8136AA}")
  //! Reads the named property.
  virtual Variant IInvokable_Get(const char16_t* name) = 0;
  //! Calls the named method with the given arguments.
  virtual Variant IInvokable_Call(const char16_t* name, const TVariantArray& args) = 0;
  //! Calls the named method without arguments.
  virtual Variant IInvokable_Call0(const char16_t* name) = 0;
  //! Calls the named method with one argument.
  virtual Variant IInvokable_Call1(const char16_t* name, const Variant& a1) = 0;
  //! Calls the named method with two arguments.
  virtual Variant IInvokable_Call2(const char16_t* name, const Variant& a1, const Variant& a2) = 0;
  //! Calls the named method with three arguments.
  virtual Variant IInvokable_Call3(const char16_t* name, const Variant& a1, const Variant& a2, const Variant& a3) = 0;
  //! Calls the named method with four arguments.
  virtual Variant IInvokable_Call4(const char16_t* name, const Variant& a1, const Variant& a2, const Variant& a3,
                                   const Variant& a4) = 0;
  //! Calls the named method with five arguments.
  virtual Variant IInvokable_Call5(const char16_t* name, const Variant& a1, const Variant& a2, const Variant& a3,
                                   const Variant& a4, const Variant& a5) = 0;

protected:
  ~IInvokable() = default;
};

//! A script function held by native code: calls with variant arguments, each giving a variant.
class KS_COMMON_API ICallable : public virtual IInterface {
  KS_INTERFACE(ICallable, "{1787FC5F-1111-BBBB-BBBB-BBB43C8136BB}")
  //! Calls with the given arguments.
  virtual Variant Call(const TVariantArray& args) = 0;
  //! Calls without arguments.
  virtual Variant Call0() = 0;
  //! Calls with one argument.
  virtual Variant Call1(const Variant& a1) = 0;
  //! Calls with two arguments.
  virtual Variant Call2(const Variant& a1, const Variant& a2) = 0;
  //! Calls with three arguments.
  virtual Variant Call3(const Variant& a1, const Variant& a2, const Variant& a3) = 0;
  //! Calls with four arguments.
  virtual Variant Call4(const Variant& a1, const Variant& a2, const Variant& a3, const Variant& a4) = 0;
  //! Calls with five arguments.
  virtual Variant Call5(const Variant& a1, const Variant& a2, const Variant& a3, const Variant& a4,
                        const Variant& a5) = 0;

protected:
  ~ICallable() = default;
};

// ---------------------------------------------------------------------------------------------
// Records that cross the C border of the script runtime. Both are packed (no padding) and keep
// their layout byte for byte: texts are zero-terminated UTF-16, converted only at that border.

//! One frame of a script call stack (36 bytes); a new value is all zeros.
struct __attribute__((packed)) TStackFrameInfo {
  int32_t _frame = 0;                  //!< frame number
  int32_t _line = 0;                   //!< line of the frame's position
  int32_t _column = 0;                 //!< column of the frame's position
  char16_t* _source_line = nullptr;    //!< text of that source line
  char16_t* _source_url = nullptr;     //!< URL or path of the script
  char16_t* _source = nullptr;         //!< script source text
};

//! A variant as it sits in a packed record (24 bytes, the width of a platform variant): the type
//! code at offset 0 for readers on the C side, six reserved bytes, at offset 8 a pointer to the
//! variant this slot owns (nil when empty), eight reserved bytes. All zeros is the empty variant,
//! so a record zeroed on the C side is valid here. C code must not copy a non-empty slot.
class KS_COMMON_API __attribute__((packed)) TPackedVariant {
public:
  TPackedVariant() noexcept = default;
  TPackedVariant(const TPackedVariant& other);
  TPackedVariant(TPackedVariant&& other) noexcept;
  TPackedVariant& operator=(const TPackedVariant& other);
  TPackedVariant& operator=(TPackedVariant&& other) noexcept;
  ~TPackedVariant();

  //! A copy of the held variant (unassigned when empty).
  Variant Get() const;
  //! Replaces the held variant.
  void Set(const Variant& value);
  //! Empties the slot.
  void Clear() noexcept;
  //! The type code of the held variant (varEmpty when empty).
  uint16_t Type() const noexcept { return fType; }
  //! True when no variant is held.
  bool IsEmpty() const noexcept { return fValue == nullptr; }

private:
  uint16_t fType = varEmpty;
  [[maybe_unused]] uint8_t fReserved1[6] = {};  // layout padding of the 24-byte slot
  Variant* fValue = nullptr;
  [[maybe_unused]] uint8_t fReserved2[8] = {};
};

//! The error report handed to error callbacks (74 bytes). Kinds: 0 notice, 1 warning, 2 error.
//! When _own_data is set, whoever set it frees the texts; this record only owns its variant.
struct __attribute__((packed)) TErrorData {
  int32_t _kind = 0;                       //!< kind of report, set by the reporting code
  char16_t* _error = nullptr;              //!< the message
  char16_t* _source_url = nullptr;         //!< URL or path of the script where the error arose
  char16_t* _source_line = nullptr;        //!< text of the offending source line
  int32_t _line = 0;                       //!< line
  int32_t _column = 0;                     //!< column
  TStackFrameInfo* _call_stack = nullptr;  //!< first of _call_stack_size consecutive frames
  int32_t _call_stack_size = 0;            //!< number of frames
  bool _handled = false;                   //!< set by a receiver that has dealt with the report
  bool _own_data = false;                  //!< the record owns the texts it points to
  TPackedVariant _action_handler;          //!< an optional action offered with the report
};

static_assert(sizeof(bool) == 1, "Boolean fields of the C records are one byte");
static_assert(sizeof(char16_t*) == 8, "the C records are laid out for 64-bit pointers");
static_assert(std::is_standard_layout_v<TStackFrameInfo> && std::is_trivially_copyable_v<TStackFrameInfo>);
static_assert(sizeof(TStackFrameInfo) == 36);
static_assert(offsetof(TStackFrameInfo, _frame) == 0);
static_assert(offsetof(TStackFrameInfo, _line) == 4);
static_assert(offsetof(TStackFrameInfo, _column) == 8);
static_assert(offsetof(TStackFrameInfo, _source_line) == 12);
static_assert(offsetof(TStackFrameInfo, _source_url) == 20);
static_assert(offsetof(TStackFrameInfo, _source) == 28);
static_assert(std::is_standard_layout_v<TPackedVariant> && sizeof(TPackedVariant) == 24 &&
              alignof(TPackedVariant) == 1);
static_assert(std::is_standard_layout_v<TErrorData>);
static_assert(sizeof(TErrorData) == 74);
static_assert(offsetof(TErrorData, _kind) == 0);
static_assert(offsetof(TErrorData, _error) == 4);
static_assert(offsetof(TErrorData, _source_url) == 12);
static_assert(offsetof(TErrorData, _source_line) == 20);
static_assert(offsetof(TErrorData, _line) == 28);
static_assert(offsetof(TErrorData, _column) == 32);
static_assert(offsetof(TErrorData, _call_stack) == 36);
static_assert(offsetof(TErrorData, _call_stack_size) == 44);
static_assert(offsetof(TErrorData, _handled) == 48);
static_assert(offsetof(TErrorData, _own_data) == 49);
static_assert(offsetof(TErrorData, _action_handler) == 50);

// ---------------------------------------------------------------------------------------------
// Callback and hook types

//! Receives an error report; a receiver may set _handled.
using TErrorCallback = std::function<void(TErrorData&)>;

namespace detail {
template <class T>
struct TSuccessCallbackOf {
  using type = std::function<void(T)>;
};
template <>
struct TSuccessCallbackOf<void> {
  using type = std::function<void()>;
};
}  // namespace detail

//! Receives the result of an operation: TSuccessCallback<T> takes the result, TSuccessCallback<>
//! takes nothing.
template <class T = void>
using TSuccessCallback = typename detail::TSuccessCallbackOf<T>::type;

//! The get hook behind IInvokable_Get: the object and the member name give a variant.
using Tv8InvokeGetProc = std::function<Variant(Tv8Object* obj, const std::string& name)>;
//! The call hook behind the IInvokable_Call family: the object, the member name and the
//! arguments (possibly none) give a variant.
using Tv8InvokeCallProc = std::function<Variant(Tv8Object* obj, const std::string& name, const TVariantArray& args)>;

// ---------------------------------------------------------------------------------------------
// Session base and script-visible objects

//! The base of the client session: it carries the session's current script context.
class KS_COMMON_API TSessionBase : public TObjectImplements {
public:
  ~TSessionBase() override;
  //! The current script context of the session, or nil.
  TObject* _js_context = nullptr;
};

//! A link to a script-visible object that does not keep it alive, for back links the object does
//! not know of: it answers the object while it lives and nil once the object's destructor ran.
//! Main thread, as the objects themselves.
class KS_COMMON_API Tv8ObjectLink : public TInterfacedObject {
public:
  explicit Tv8ObjectLink(Tv8Object* target) noexcept : fTarget(target) {}
  ~Tv8ObjectLink() override;
  Tv8Object* Target() const noexcept { return fTarget; }

private:
  friend class Tv8Object;
  Tv8Object* fTarget;
};

//! The base of every native object that scripts can see. The script binding fills in the engine
//! fields and keeps the strong counter; the object itself never reads the engine.
class KS_COMMON_API Tv8Object : public TInterfacedObject, public IInvokable {
public:
  //! No context, no instance, no template, no hooks.
  Tv8Object() noexcept = default;
  //! Bound to a script context and the engine instance of its script twin (either may be nil).
  Tv8Object(TObject* context, void* instance) noexcept;
  //! Bound to the session's current script context (none for a nil session).
  explicit Tv8Object(TSessionBase* session) noexcept;
  ~Tv8Object() override;

  //! Sets the script context.
  void js_context(TObject* context) noexcept { _js_context = context; }
  //! The engine-side instance handle, nil while the object has no script twin.
  void* js_instance() const noexcept { return _js_instance; }
  //! Sets the engine-side instance handle.
  void js_instance(void* handle) noexcept { _js_instance = handle; }
  //! The address of the instance-handle field, which the binding writes in place.
  void** js_instance_ptr() noexcept { return &_js_instance; }
  //! The instance handle of an object, nil for nil (pass a typed pointer, not a bare nullptr).
  static void* js_instance(const Tv8Object* obj) noexcept { return obj ? obj->_js_instance : nullptr; }
  //! The class template through which the binding exposes the object's class.
  void* js_class_template() const noexcept { return _js_class_template; }
  //! Sets the class template.
  void js_class_template(void* handle) noexcept { _js_class_template = handle; }
  //! The number of strong engine-side references.
  int32_t js_strong_counter() const noexcept { return _js_strong_counter; }
  //! Replaces the get hook.
  void js_invoke_get(Tv8InvokeGetProc hook) { _js_invoke_get = std::move(hook); }
  //! Replaces the call hook.
  void js_invoke_call(Tv8InvokeCallProc hook) { _js_invoke_call = std::move(hook); }
  //! The tracking flag.
  bool js_track() const noexcept { return _js_track; }
  //! Sets the tracking flag.
  void js_track(bool flag) noexcept { _js_track = flag; }
  //! True while the engine holds strong references.
  bool IsStrong() const noexcept { return _js_strong_counter > 0; }
  //! The object's link (made on first use), cut when the object goes.
  TRef<Tv8ObjectLink> Link();

  Variant IInvokable_Get(const char16_t* name) override;
  Variant IInvokable_Call(const char16_t* name, const TVariantArray& args) override;
  Variant IInvokable_Call0(const char16_t* name) override;
  Variant IInvokable_Call1(const char16_t* name, const Variant& a1) override;
  Variant IInvokable_Call2(const char16_t* name, const Variant& a1, const Variant& a2) override;
  Variant IInvokable_Call3(const char16_t* name, const Variant& a1, const Variant& a2, const Variant& a3) override;
  Variant IInvokable_Call4(const char16_t* name, const Variant& a1, const Variant& a2, const Variant& a3,
                           const Variant& a4) override;
  Variant IInvokable_Call5(const char16_t* name, const Variant& a1, const Variant& a2, const Variant& a3,
                           const Variant& a4, const Variant& a5) override;

  // The binding reads and writes these fields directly.
  TObject* _js_context = nullptr;          //!< the script context the object belongs to
  void* _js_instance = nullptr;            //!< engine handle of the script twin, nil while none
  void* _js_class_template = nullptr;      //!< class template of the object's script class
  int32_t _js_strong_counter = 0;          //!< strong engine-side references
  Tv8InvokeGetProc _js_invoke_get;         //!< optional hook behind IInvokable_Get
  Tv8InvokeCallProc _js_invoke_call;       //!< optional hook behind the IInvokable_Call family
  bool _js_track = false;                  //!< tracking flag set by the binding

private:
  Variant InvokeCall(const char16_t* name, const TVariantArray& args);

  TRef<Tv8ObjectLink> fLink;  //!< nil until Link is asked
};

//! The options of a file or folder selection that scripts ask the user-interface host for;
//! it travels to the host as a variant (AsVariant). A new object has every flag false and
//! every text empty.
class KS_COMMON_API TBrowseOptions : public Tv8Object {
public:
  TBrowseOptions() noexcept = default;
  ~TBrowseOptions() override;

  bool IsOpen = false;           //!< an open dialog
  bool IsSave = false;           //!< a save dialog
  bool IsMultiselect = false;    //!< several files may be chosen
  bool PromptOverwrite = false;  //!< ask before overwriting an existing file
  bool PickFolders = false;      //!< choose folders, not files
  bool NoChangeDir = false;      //!< keep the working directory
  bool PathMustExist = false;    //!< the chosen path must exist
  bool FileMustExist = false;    //!< the chosen file must exist
  bool ShowHidden = false;       //!< show hidden files
  bool HideReadOnly = false;     //!< hide read-only files
  bool AddToRecent = false;      //!< add the choice to the recent documents
  std::string Title;             //!< dialog title
  std::string Directory;         //!< initial directory
  std::string FileName;          //!< initial file name
  Variant Filter;                //!< the filters, as the script passes them
  std::string SelectFilter;      //!< the filter selected at first
};

}  // namespace kestrova
