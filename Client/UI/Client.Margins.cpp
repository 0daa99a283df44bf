// Client.Margins.cpp - margins of four sizes and their literal reader.
#include "Client.Margins.h"

#include "Common.Utils.Variants.h"
#include "v8.Eval.h"
#include "v8.Handles.h"
#include "v8.Values.h"

namespace kestrova {

TUIMargins::TUIMargins(TObject* context, void* instance) noexcept : Tv8Object(context, instance) {}

TUIMargins::~TUIMargins() = default;

// An unset side and a side set to 0 both read as 0 here; only TUISize::IsSet tells them apart.
Variant TUIMargins::Side(const TUISize& side) { return side.IsSet() ? side.Get() : Variant(0); }

Variant TUIMargins::GetBottom() { return Side(__bottom); }
Variant TUIMargins::GetLeft() { return Side(__left); }
Variant TUIMargins::GetRight() { return Side(__right); }
Variant TUIMargins::GetTop() { return Side(__top); }
// Each setter passes on what TUISize::Set raises, and the side then keeps its former size.
void TUIMargins::SetBottom(const Variant& value) { __bottom.Set(value); }
void TUIMargins::SetLeft(const Variant& value) { __left.Set(value); }
void TUIMargins::SetRight(const Variant& value) { __right.Set(value); }
void TUIMargins::SetTop(const Variant& value) { __top.Set(value); }

// Copies whole sizes, so units and unset sides carry over, without calling the virtual setters.
// Unlike TUIFont::Assign, nil is no reset here.
void TUIMargins::Assign(TUIMargins* margins) {
  if (!margins || margins == this) return;
  __left = margins->__left;
  __top = margins->__top;
  __right = margins->__right;
  __bottom = margins->__bottom;
}

// Callers must treat the result as read-only: a side set on it would show up everywhere the shared
// object is used. The static reference keeps it alive, so the plain pointer stays valid until the
// program ends.
TUIMargins* TUIMargins::Empty() {
  // Shared by everything that has no margins, released when the program ends.
  static const TRef<TUIMargins> empty = MakeRef<TUIMargins>(nullptr, nullptr);
  return empty.get();
}

template <class T>
bool TUIMargins::IsMarginsObject(TSessionBase* session, const Variant& value, TRef<T>& out) {
  out = nullptr;
  if (T* native = TTypeHelper::VariantAsObject<T>(value)) {
    out = TRef<T>(native);
    return true;
  }
  Tv8JsObject* object = TTypeHelper::VariantAsObject<Tv8JsObject>(value);
  // No key is required, unlike in the font readers: { } gives margins with four unset sides.
  if (!object || object->_v8_type != V8_TYPE_OBJECT) return false;
  TRef<T> margins = MakeRef<T>(session ? session->_js_context : nullptr, nullptr);
  const Variant left = object->Get<Variant>("left");
  // Keys without a value are skipped because TUISize::Set raises for anything that is neither a
  // number nor a readable text.
  if (VarHasValue(left)) margins->SetLeft(left);
  const Variant top = object->Get<Variant>("top");
  if (VarHasValue(top)) margins->SetTop(top);
  const Variant right = object->Get<Variant>("right");
  if (VarHasValue(right)) margins->SetRight(right);
  const Variant bottom = object->Get<Variant>("bottom");
  if (VarHasValue(bottom)) margins->SetBottom(bottom);
  // Handed out only after all four sides were read, so when one of them raises, out is still nil.
  out = std::move(margins);
  return true;
}

template KS_CLIENT_API bool TUIMargins::IsMarginsObject<TUIMargins>(TSessionBase*, const Variant&,
                                                                   TRef<TUIMargins>&);

void TUIMargins::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }

}  // namespace kestrova
