// Common.Classes.Objects.cpp - the script-visible base object and the packed variant slot.
#include "Common.Classes.Objects.h"

#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"

namespace kestrova {

namespace {

// Member names arrive from the script runtime as zero-terminated UTF-16; the hooks take UTF-8.
std::string MemberName(const char16_t* name) { return name ? Utf16ToUtf8(name) : std::string(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// TPackedVariant

TPackedVariant::TPackedVariant(const TPackedVariant& other) {
  // Copying goes through Set, which allocates a Variant of its own, so two slots never share a
  // pointer. An empty source leaves the field defaults, varEmpty and null.
  if (!other.IsEmpty()) Set(*other.fValue);
}

TPackedVariant::TPackedVariant(TPackedVariant&& other) noexcept : fType(other.fType), fValue(other.fValue) {
  // The source gives up its pointer; otherwise both destructors would delete the same Variant.
  other.fType = varEmpty;
  other.fValue = nullptr;
}

TPackedVariant& TPackedVariant::operator=(const TPackedVariant& other) {
  if (this == &other) return *this;
  if (other.IsEmpty()) {
    Clear();
  } else {
    Set(*other.fValue);
  }
  return *this;
}

TPackedVariant& TPackedVariant::operator=(TPackedVariant&& other) noexcept {
  // Without this test Clear would free the very value that is about to be taken over.
  if (this == &other) return *this;
  Clear();
  fType = other.fType;
  fValue = other.fValue;
  other.fType = varEmpty;
  other.fValue = nullptr;
  return *this;
}

TPackedVariant::~TPackedVariant() { Clear(); }

Variant TPackedVariant::Get() const { return fValue ? *fValue : Variant(); }

void TPackedVariant::Set(const Variant& value) {
  // An empty value is stored as no pointer at all, so IsEmpty, which tests only the pointer,
  // agrees with Type.
  if (value.IsEmpty()) {
    Clear();
    return;
  }
  if (fValue) {
    *fValue = value;
  } else {
    fValue = new Variant(value);
  }
  // The type is written last: if the allocation above throws, an empty slot still reads varEmpty
  // with a null pointer.
  fType = value.Type();
}

// Deleting null does nothing, so an empty or moved-from slot can be cleared again, as the
// destructor does.
void TPackedVariant::Clear() noexcept {
  delete fValue;
  fValue = nullptr;
  fType = varEmpty;
}

// ---------------------------------------------------------------------------------------------
// TSessionBase

TSessionBase::~TSessionBase() = default;

// ---------------------------------------------------------------------------------------------
// Tv8Object

Tv8Object::Tv8Object(TObject* context, void* instance) noexcept : _js_context(context), _js_instance(instance) {}

// The context is read once, here; a later change of the session's context does not reach this
// object.
Tv8Object::Tv8Object(TSessionBase* session) noexcept : _js_context(session ? session->_js_context : nullptr) {}

Tv8Object::~Tv8Object() {
  // Holders of the link may keep it longer than the object lives, so its raw back pointer is cut
  // here and Target then answers nil.
  if (fLink) fLink->fTarget = nullptr;
}

TRef<Tv8ObjectLink> Tv8Object::Link() {
  // One link serves all callers. It points back without counting a reference, so object and link
  // form no ownership cycle.
  if (!fLink) fLink = MakeRef<Tv8ObjectLink>(this);
  return fLink;
}

Tv8ObjectLink::~Tv8ObjectLink() = default;

Variant Tv8Object::IInvokable_Get(const char16_t* name) {
  // Calling an empty std::function would throw std::bad_function_call; this error names the class
  // instead. A null member name still reaches the hook, as an empty string.
  if (!_js_invoke_get) throw Exception("Object of class " + ClassName() + " do not support IInvokable interface calls");
  return _js_invoke_get(this, MemberName(name));
}

// The whole IInvokable_Call family ends here, so the hook check and the name conversion exist
// once.
Variant Tv8Object::InvokeCall(const char16_t* name, const TVariantArray& args) {
  if (!_js_invoke_call)
    throw Exception("Object of class " + ClassName() + " do not support IInvokable interface calls");
  return _js_invoke_call(this, MemberName(name), args);
}

Variant Tv8Object::IInvokable_Call(const char16_t* name, const TVariantArray& args) { return InvokeCall(name, args); }

Variant Tv8Object::IInvokable_Call0(const char16_t* name) { return InvokeCall(name, {}); }

Variant Tv8Object::IInvokable_Call1(const char16_t* name, const Variant& a1) { return InvokeCall(name, {a1}); }

// Arguments keep their order: a call with a1 and a2 reaches the hook as an array of two, a1 at
// index 0.
Variant Tv8Object::IInvokable_Call2(const char16_t* name, const Variant& a1, const Variant& a2) {
  return InvokeCall(name, {a1, a2});
}

Variant Tv8Object::IInvokable_Call3(const char16_t* name, const Variant& a1, const Variant& a2, const Variant& a3) {
  return InvokeCall(name, {a1, a2, a3});
}

Variant Tv8Object::IInvokable_Call4(const char16_t* name, const Variant& a1, const Variant& a2, const Variant& a3,
                                    const Variant& a4) {
  return InvokeCall(name, {a1, a2, a3, a4});
}

Variant Tv8Object::IInvokable_Call5(const char16_t* name, const Variant& a1, const Variant& a2, const Variant& a3,
                                    const Variant& a4, const Variant& a5) {
  return InvokeCall(name, {a1, a2, a3, a4, a5});
}

// ---------------------------------------------------------------------------------------------
// TBrowseOptions

TBrowseOptions::~TBrowseOptions() = default;

}  // namespace kestrova
