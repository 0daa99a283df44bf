// Client.Attributes.cpp - the attribute model: stored and computed properties, notifications,
// values, copying, the host's entry points, and the possible values with their readers.
#include "Client.Attributes.h"

#include <cmath>
#include <unordered_set>

#include "Client.Font.h"
#include "Client.Margins.h"
#include "Client.Session.h"
#include "Client.UI.Reading.h"
#include "Common.Exception.h"
#include "Common.Utils.Variants.h"
#include "v8.Eval.h"
#include "v8.Handles.h"
#include "v8.Values.h"

namespace kestrova {

namespace {

using EKind = EUIAttributeChangeKind;

//! The function a script value holds, nil for another value.
Tv8Callable* FunctionOf(const Variant& value) { return TTypeHelper::VariantAsObject<Tv8Callable>(value); }

bool IsPromise(const Variant& value) { return TTypeHelper::VariantAsObject<Tv8Promise>(value) != nullptr; }

//! A plain script object (not a function, array or wrapped native object).
Tv8JsObject* ObjectLiteral(const Variant& value) {
  Tv8JsObject* object = TTypeHelper::VariantAsObject<Tv8JsObject>(value);
  return object && object->_v8_type == V8_TYPE_OBJECT ? object : nullptr;
}

//! A getter's answer as the script's own truthiness reads it.
bool Truthy(const Variant& value) {
  switch (value.Type() & varTypeMask) {
    case varEmpty:
    case varNull: return false;
    case varBoolean: return V2Bool(value, false);
    case varString:
    case varUString:
    case varOleStr: return !V2Str(value).empty();
    default: break;
  }
  if (value.IsOrdinal() || value.IsFloat() || (value.Type() & varTypeMask) == varCurrency) {
    const double number = VarToDouble(value);
    return number != 0 && !std::isnan(number);
  }
  return true;
}

//! A getter's answer as the script's string conversion gives it; undefined and null give "".
std::string ScriptText(const Variant& value) {
  switch (value.Type() & varTypeMask) {
    case varEmpty:
    case varNull: return {};
    case varBoolean: return V2Bool(value, false) ? "true" : "false";
    default: return V2Str(value);
  }
}

//! The script object a variant target wraps (an interface's implementing object, or the object).
Tv8Object* ThisOf(const Variant& target) { return TTypeHelper::VariantAsObject<Tv8Object>(target); }

Tv8Object* ThisOf(const TRef<IBaseInterface>& target) {
  return target ? dynamic_cast<Tv8Object*>(target->_obj()) : nullptr;
}

Variant TargetVariant(const TRef<IBaseInterface>& target) {
  return target ? TTypeHelper::InterfaceToVariant(target.get()) : Variant();
}

//! Keeps the function, made strong, in the slot; the one it held is made weak again.
void Keep(TRef<Tv8Callable>& slot, Tv8Callable* function) {
  if (slot.get() == function) return;
  if (function) function->MakeStrong();
  TRef<Tv8Callable> previous = std::move(slot);
  slot = function;
  if (previous) previous->MakeWeak();
}

//! The error callback handed to the binding: marks the error handled when the caller takes it.
TErrorCallback Handled(TErrorCallback onError) {
  return [onError = std::move(onError)](TErrorData& record) {
    if (!onError) return;
    record._handled = true;
    onError(record);
  };
}

//! Runners of a call with callbacks: f with self as this and the arguments, settled with [its
//! value], since a function that gives undefined (or throws) would otherwise reach neither callback.
const char* const kRunWithOne = "(f, self, a) => Promise.resolve().then(() => f.call(self, a)).then((v) => [v])";
const char* const kRunWithTwo =
    "(f, self, a, b) => Promise.resolve().then(() => f.call(self, a, b)).then((v) => [v])";

//! A call with callbacks: the outcome reaches them, never an exception of the script.
template <class... A>
void CallWithCallbacks(Tv8Callable& function, Tv8Object* self, TSuccessCallback<Variant> onSuccess,
                       TErrorCallback onError, const A&... arguments) {
  static_assert(sizeof...(A) == 1 || sizeof...(A) == 2);
  Tv8Context* context = function.js_context();
  if (!context) throw Exception("The function's script context was released");
  const TRef<Tv8Function> run =
      context->Eval<TRef<Tv8Function>>("__attribute.js", sizeof...(A) == 1 ? kRunWithOne : kRunWithTwo);
  // No script holds the runner: kept strong until the call took it.
  run->MakeStrong();
  const struct TWeakAgain {
    Tv8Function* Function;
    ~TWeakAgain() { Function->MakeWeak(); }
  } weakAgain{run.get()};
  run->Call<Variant, TRef<Tv8Callable>, Variant, A...>(
      nullptr, TRef<Tv8Callable>(&function), self ? TTypeHelper::ObjectToVariant(self) : Variant(), arguments...,
      [onSuccess = std::move(onSuccess)](const Variant& value) {
        if (onSuccess) onSuccess(value.IsArray() && value.ArrayCount() > 0 ? value.ArrayGet(value.ArrayLowBound()) : value);
      },
      Handled(std::move(onError)));
}

TAttributes* ListOf(const TRef<IAttributes>& list) { return list ? dynamic_cast<TAttributes*>(list.get()) : nullptr; }

//! Calls f with each user-interface attribute of the stored list.
template <class F>
void ForEachItem(const TRef<IAttributes>& list, const F& f) {
  if (!list) return;
  for (int32_t i = 0; i < list->Count(); ++i)
    if (TUIAttribute* item = TUIAttribute::UIObjectOf(list->Get(i))) f(*item);
}

TUIAttributeValues* ValuesOf(const TRef<IUIAttributeValues>& list) {
  return list ? dynamic_cast<TUIAttributeValues*>(list->_obj()) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TUIAttribute

TUIAttribute::TUIAttribute(TObject* context) { js_context(context); }

TUIAttribute::TUIAttribute(TObject* context, const std::string& name, const Variant& value,
                           TDataClassField::DataType dataType)
    : TAttribute(name, value, dataType) {
  js_context(context);
}

TUIAttribute::~TUIAttribute() {
  // The lists may outlive the attribute (scripts hold them): none keeps a link to it.
  for (TRef<IAttributes>* list : {&fAttributes, &fSubAttributes})
    if (TAttributes* object = ListOf(*list); object && object->Parent() == this) object->SetParent(nullptr);
  if (TUIAttributeValues* values = ValuesOf(fPossibleValues); values && values->Owner() == this)
    values->SetOwner(nullptr);
  for (TRef<Tv8Callable>* slot :
       {&fReadOnlyGetter, &fVisibleGetter, &fEnabledGetter, &fPossibleValuesGetter, &fSubAttributesGetter,
        &fValueGetter, &fValueSetter, &fClick, &fDoubleClick, &fButtonClick, &fKeyDown, &fChange,
        &fBackgroundGetter, &fForegroundGetter})
    Keep(*slot, nullptr);
  if (fOptions) fOptions->MakeWeak();
}

TRef<TAttribute> TUIAttribute::Create() { return MakeRef<TUIAttribute>(_js_context); }

TUIAttribute* TUIAttribute::UIObjectOf(const TRef<IAttribute>& attribute) {
  return dynamic_cast<TUIAttribute*>(TAttribute::ObjectOf(attribute));
}

void TUIAttribute::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }

Variant TUIAttribute::CallOwn(Tv8Callable& function) {
  return function.CallAsFunction<Variant, Variant>(this, TTypeHelper::ObjectToVariant(this));
}

void TUIAttribute::StoreVariant(Variant& field, const Variant& value, int32_t kind) {
  if (TVarUtils::IsSame(field, value)) return;
  field = value;
  Notify(kind);
}

void TUIAttribute::StoreText(std::string& field, const std::string& value, int32_t kind) {
  if (field == value) return;
  field = value;
  Notify(kind);
}

// Values

Variant TUIAttribute::GetValue() {
  if (!fValueGetter) return fValue;
  const Variant result = CallOwn(*fValueGetter);
  if (IsPromise(result)) throw Exception(kValueGetterPromiseMessage);
  return result;
}

void TUIAttribute::SetValue(const Variant& value) { SetValueAsync(value, {}, {}); }

void TUIAttribute::SetValueAsync(const Variant& value, TSuccessCallback<Variant> onSuccess, TErrorCallback onError) {
  if (!TVarUtils::IsNotSame(GetValue(), value)) return;
  // Held: the scripts called below may let the attribute's last holder go.
  const TRef<TUIAttribute> self(this);
  fValue = value;
  if (fType == TDataClassField::DataType::dtSpec) fType = TypeFromVariant(value);
  if (TAttributes* list = Parent()) list->IsModified(true);
  if (const TRef<Tv8Callable> setter = fValueSetter) {
    const Variant me = TTypeHelper::ObjectToVariant(this);
    if (onSuccess || onError)
      CallWithCallbacks(*setter, this, std::move(onSuccess), std::move(onError), me, value);
    else
      setter->CallAsFunction<Variant, Variant, Variant>(this, me, value);
  }
  Notify(EAttributeChangeKind::Value);
  if (const TRef<Tv8Callable> change = fChange)
    change->CallAsFunction<Variant, Variant, Variant>(this, TTypeHelper::ObjectToVariant(this), value);
}

// Computed Booleans and texts

bool TUIAttribute::GetReadOnly() {
  if (fReadOnlyGetter) fReadOnly = Truthy(CallOwn(*fReadOnlyGetter));
  return fReadOnly;
}

void TUIAttribute::SetReadOnly(bool value) {
  Keep(fReadOnlyGetter, nullptr);
  if (fReadOnly == value) return;
  fReadOnly = value;
  Notify(EKind::ReadOnly);
}

void TUIAttribute::SetReadOnlyGetter(Tv8Callable* getter) { Keep(fReadOnlyGetter, getter); }

bool TUIAttribute::GetVisible() {
  if (fVisibleGetter) fVisible = Truthy(CallOwn(*fVisibleGetter));
  return fVisible;
}

void TUIAttribute::SetVisible(bool value) {
  Keep(fVisibleGetter, nullptr);
  if (fVisible == value) return;
  fVisible = value;
  Notify(EKind::Visible);
}

void TUIAttribute::SetVisibleGetter(Tv8Callable* getter) { Keep(fVisibleGetter, getter); }

bool TUIAttribute::GetEnabled() {
  if (fEnabledGetter) fEnabled = Truthy(CallOwn(*fEnabledGetter));
  return fEnabled;
}

void TUIAttribute::SetEnabled(bool value) {
  Keep(fEnabledGetter, nullptr);
  if (fEnabled == value) return;
  fEnabled = value;
  Notify(EKind::Enabled);
}

void TUIAttribute::SetEnabledGetter(Tv8Callable* getter) { Keep(fEnabledGetter, getter); }

std::string TUIAttribute::GetBackground() {
  if (fBackgroundGetter) fBackground = ScriptText(CallOwn(*fBackgroundGetter));
  return fBackground;
}

void TUIAttribute::SetBackground(const std::string& value) {
  Keep(fBackgroundGetter, nullptr);
  StoreText(fBackground, value, EKind::Appearance);
}

void TUIAttribute::SetBackgroundGetter(Tv8Callable* getter) { Keep(fBackgroundGetter, getter); }

std::string TUIAttribute::GetForeground() {
  if (fForegroundGetter) fForeground = ScriptText(CallOwn(*fForegroundGetter));
  return fForeground;
}

void TUIAttribute::SetForeground(const std::string& value) {
  Keep(fForegroundGetter, nullptr);
  StoreText(fForeground, value, EKind::Foreground);
}

void TUIAttribute::SetForegroundGetter(Tv8Callable* getter) { Keep(fForegroundGetter, getter); }

// Stored properties

void TUIAttribute::SetShowLabel(bool value) {
  if (fShowLabel == value) return;
  fShowLabel = value;
  Notify(EAttributeChangeKind::Label);
}

void TUIAttribute::SetLabelAlignment(int32_t value) {
  if (fLabelAlignment == value) return;
  fLabelAlignment = value;
  Notify(EAttributeChangeKind::Label);
}

void TUIAttribute::SetLabelStyled(const Variant& value) { StoreVariant(fLabelStyled, value, EAttributeChangeKind::Label); }
void TUIAttribute::SetLabelSuffix(const Variant& value) { StoreVariant(fLabelSuffix, value, EAttributeChangeKind::Label); }
void TUIAttribute::SetLabelRequiredText(const Variant& value) {
  StoreVariant(fLabelRequiredText, value, EAttributeChangeKind::Label);
}
void TUIAttribute::SetLabelOptionalText(const Variant& value) {
  StoreVariant(fLabelOptionalText, value, EAttributeChangeKind::Label);
}
void TUIAttribute::SetStatus(const Variant& value) { StoreVariant(fStatus, value, EAttributeChangeKind::Label); }
void TUIAttribute::SetLabelWidth(const Variant& value) { StoreVariant(fLabelWidth, value, EKind::Size); }
void TUIAttribute::SetWidth(const Variant& value) { StoreVariant(fWidth, value, EKind::Size); }
void TUIAttribute::SetHeight(const Variant& value) { StoreVariant(fHeight, value, EKind::Size); }

void TUIAttribute::SetAlignment(int32_t value) {
  if (fAlignment == value) return;
  fAlignment = value;
  Notify(EKind::Alignment);
}

void TUIAttribute::SetExpanded(bool value) {
  if (fExpanded == value) return;
  fExpanded = value;
  Notify(EKind::Expanded);
}

void TUIAttribute::SetEditorUnderlined(const Variant& value) {
  StoreVariant(fEditorUnderlined, value, EKind::EditorUnderlined);
}
void TUIAttribute::SetButtonsAlwaysVisible(const Variant& value) {
  StoreVariant(fButtonsAlwaysVisible, value, EKind::Buttons);
}
void TUIAttribute::SetLookupButtons(const Variant& value) { StoreVariant(fLookupButtons, value, EKind::Buttons); }
void TUIAttribute::SetUndefinedText(const Variant& value) {
  StoreVariant(fUndefinedText, value, EKind::UndefinedText);
}
void TUIAttribute::SetGridLines(const Variant& value) { StoreVariant(fGridLines, value, EKind::Appearance); }
void TUIAttribute::SetHint(const std::string& value) { StoreText(fHint, value, EKind::Hint); }

void TUIAttribute::SetOptions(Tv8JsObject* options) {
  if (fOptions.get() == options) return;
  if (options) options->MakeStrong();
  TRef<Tv8JsObject> previous = std::move(fOptions);
  fOptions = options;
  if (previous) previous->MakeWeak();
}

void TUIAttribute::SetValueGetter(Tv8Callable* getter) { Keep(fValueGetter, getter); }
void TUIAttribute::SetValueSetter(Tv8Callable* setter) { Keep(fValueSetter, setter); }
void TUIAttribute::SetClick(Tv8Callable* handler) { Keep(fClick, handler); }
void TUIAttribute::SetDoubleClick(Tv8Callable* handler) { Keep(fDoubleClick, handler); }
void TUIAttribute::SetButtonClick(Tv8Callable* handler) { Keep(fButtonClick, handler); }
void TUIAttribute::SetChange(Tv8Callable* handler) { Keep(fChange, handler); }
void TUIAttribute::SetKeyDown(Tv8Callable* handler) { Keep(fKeyDown, handler); }

// Font and margins

TUIFont* TUIAttribute::GetFont() {
  if (!fFont) fFont = MakeRef<TUIFont>(_js_context, nullptr);
  return fFont.get();
}

void TUIAttribute::SetFont(TUIFont* font) {
  if (fFont.get() == font) return;
  fFont = font;
  Notify(EKind::Font);
}

TUIMargins* TUIAttribute::GetMargins() {
  if (!fMargins) fMargins = MakeRef<TUIMargins>(_js_context, nullptr);
  return fMargins.get();
}

void TUIAttribute::SetMargins(TUIMargins* margins) {
  if (fMargins.get() == margins) return;
  fMargins = margins;
  Notify(EKind::Margins);
}

// Lists

void TUIAttribute::CheckNoCycle(const TRef<IAttributes>& attributes) {
  if (!attributes) return;
  std::unordered_set<const TUIAttribute*> ancestors;
  for (TUIAttribute* a = this; a; a = UIObjectOf(a->GetParentAttribute())) ancestors.insert(a);
  // The stored tree below the list is free of cycles (every list went through this check).
  const std::function<void(const TRef<IAttributes>&)> walk = [&](const TRef<IAttributes>& list) {
    ForEachItem(list, [&](TUIAttribute& item) {
      if (ancestors.count(&item))
        throw Exception("Attribute `" + GetName() +
                        "` cannot hold an attribute list that contains the attribute itself or one of its parents.");
      walk(item.fAttributes);
      walk(item.fSubAttributes);
    });
  };
  walk(attributes);
}

void TUIAttribute::TakeList(TRef<IAttributes>& slot, const TRef<IAttributes>& list) {
  if (slot.get() == list.get()) return;
  if (TAttributes* previous = ListOf(slot); previous && previous->Parent() == this) previous->SetParent(nullptr);
  slot = list;
  if (TAttributes* object = ListOf(slot)) object->SetParent(this);
}

void TUIAttribute::SetAttributes(const TRef<IAttributes>& attributes) {
  if (fAttributes.get() == attributes.get()) return;
  CheckNoCycle(attributes);
  TakeList(fAttributes, attributes);
  Notify(EKind::Attributes);
}

TRef<IAttributes> TUIAttribute::GetSubAttributes() {
  if (fSubAttributesGetter) {
    const Variant result = CallOwn(*fSubAttributesGetter);
    // The reading of script arrays as attribute lists comes with the attribute lists; a list a
    // value wraps is taken, anything else leaves none.
    TRef<IAttributes> list = TTypeHelper::VariantAsInterface<IAttributes>(result);
    if (ListOf(list)) CheckNoCycle(list);
    else list = nullptr;
    TakeList(fSubAttributes, list);
  }
  return fSubAttributes;
}

void TUIAttribute::SetSubAttributes(const TRef<IAttributes>& attributes) {
  Keep(fSubAttributesGetter, nullptr);
  if (fSubAttributes.get() == attributes.get()) return;
  CheckNoCycle(attributes);
  TakeList(fSubAttributes, attributes);
  Notify(EKind::SubAttributes);
}

void TUIAttribute::SetSubAttributesGetter(Tv8Callable* getter) { Keep(fSubAttributesGetter, getter); }

void TUIAttribute::TakeValues(const TRef<IUIAttributeValues>& values) {
  if (fPossibleValues.get() == values.get()) return;
  if (TUIAttributeValues* previous = ValuesOf(fPossibleValues); previous && previous->Owner() == this)
    previous->SetOwner(nullptr);
  fPossibleValues = values;
  if (TUIAttributeValues* object = ValuesOf(fPossibleValues)) object->SetOwner(this);
}

TRef<IUIAttributeValues> TUIAttribute::GetPossibleValues() {
  if (fPossibleValuesGetter)
    TakeValues(TUIAttributeValues::CallValuesGetter(fPossibleValuesGetter.get(), TTypeHelper::ObjectToVariant(this)));
  return fPossibleValues;
}

void TUIAttribute::SetPossibleValues(const TRef<IUIAttributeValues>& values) {
  // Checked first: a refused list leaves the attribute as it was.
  if (values.get() != fPossibleValues.get())
    if (TUIAttributeValues* object = ValuesOf(values)) object->CheckValuesType(GetName(), GetType());
  Keep(fPossibleValuesGetter, nullptr);
  if (fPossibleValues.get() == values.get()) return;
  TakeValues(values);
  Notify(EKind::Values);
}

void TUIAttribute::SetPossibleValuesGetter(Tv8Callable* getter) { Keep(fPossibleValuesGetter, getter); }

// Relations and walks

TRef<IUIAttribute> TUIAttribute::GetParentAttribute() {
  TAttributes* list = Parent();
  TUIAttribute* owner = list ? dynamic_cast<TUIAttribute*>(list->Parent()) : nullptr;
  return TRef<IUIAttribute>(owner);
}

int32_t TUIAttribute::Level() {
  int32_t level = 0;
  for (TUIAttribute* a = UIObjectOf(GetParentAttribute()); a; a = UIObjectOf(a->GetParentAttribute())) ++level;
  return level;
}

void TUIAttribute::Delete() {
  TAttributes* list = Parent();
  if (!list) return;
  const TRef<IAttribute> self(this);
  list->Delete(self);
}

std::string TUIAttribute::JavascriptCode() {
  throw Exception("The script text of attributes is not built yet.");
}

bool TUIAttribute::HasHandlers() {
  if (fReadOnlyGetter || fVisibleGetter || fEnabledGetter || fPossibleValuesGetter || fSubAttributesGetter ||
      fValueGetter || fValueSetter || fClick || fDoubleClick || fButtonClick || fKeyDown || fChange ||
      !fCommands.empty() || fBackgroundGetter || fForegroundGetter)
    return true;
  bool found = false;
  for (const TRef<IAttributes>* list : {&fAttributes, &fSubAttributes})
    ForEachItem(*list, [&](TUIAttribute& item) { found = found || item.HasHandlers(); });
  return found;
}

void TUIAttribute::Expand(bool withChildren) {
  SetExpanded(true);
  if (withChildren) ForEachItem(TRef<IAttributes>(fSubAttributes), [](TUIAttribute& item) { item.Expand(true); });
}

void TUIAttribute::Collapse(bool withChildren) {
  SetExpanded(false);
  if (withChildren) ForEachItem(TRef<IAttributes>(fSubAttributes), [](TUIAttribute& item) { item.Collapse(true); });
}

void TUIAttribute::Invalidate(bool withChildren) {
  Notify(EAttributeChangeKind::Value);
  Notify(EKind::Visible);
  Notify(EKind::Enabled);
  if (!withChildren) return;
  // Copies: a handler may replace a list while it is walked.
  const TRef<IAttributes> children = fAttributes, sub = fSubAttributes;
  ForEachItem(children, [](TUIAttribute& item) { item.Invalidate(true); });
  ForEachItem(sub, [](TUIAttribute& item) { item.Invalidate(true); });
}

// Script label

Variant TUIAttribute::GetScriptLabel() { return fShowLabel ? Variant(GetLabel()) : Variant(); }

void TUIAttribute::SetScriptLabel(const Variant& value) {
  SetShowLabel(value.IsString());
  SetLabel(value.IsString() ? V2Str(value) : ScriptText(value));
}

// Copying

void TUIAttribute::Assign(const TRef<IAttribute>& source) {
  TAttribute::Assign(source);
  TUIAttribute* from = UIObjectOf(source);
  if (!from || from == this) return;
  fKind = from->fKind;
  fData = from->fData;
  fDataPtr = from->fDataPtr;
  fReadOnly = from->fReadOnly;
  Keep(fReadOnlyGetter, from->fReadOnlyGetter.get());
  fVisible = from->fVisible;
  Keep(fVisibleGetter, from->fVisibleGetter.get());
  fEnabled = from->fEnabled;
  Keep(fEnabledGetter, from->fEnabledGetter.get());
  fShowLabel = from->fShowLabel;
  fLabelWidth = from->fLabelWidth;
  fLabelAlignment = from->fLabelAlignment;
  fLabelStyled = from->fLabelStyled;
  fLabelSuffix = from->fLabelSuffix;
  fLabelRequiredText = from->fLabelRequiredText;
  fLabelOptionalText = from->fLabelOptionalText;
  fExpanded = from->fExpanded;
  fDefaultValue = from->fDefaultValue;
  fFormatDisplay = from->fFormatDisplay;
  fFormatEdit = from->fFormatEdit;
  SetOptions(from->fOptions.get());
  fEditorUnderlined = from->fEditorUnderlined;
  fGridLines = from->fGridLines;
  fStatus = from->fStatus;
  fUndefinedText = from->fUndefinedText;
  fChangeOnTyping = from->fChangeOnTyping;
  fLookupButtons = from->fLookupButtons;
  fButtonsAlwaysVisible = from->fButtonsAlwaysVisible;

  if (from->fPossibleValues) {
    // Owned before it is filled: its clearing tells this attribute (15, once).
    const TRef<TUIAttributeValues> values = MakeRef<TUIAttributeValues>(_js_context);
    TakeValues(TRef<IUIAttributeValues>(values.get()));
    values->Assign(from->fPossibleValues);
  } else {
    TakeValues(nullptr);
  }
  Keep(fPossibleValuesGetter, from->fPossibleValuesGetter.get());

  const auto copyList = [this](TRef<IAttributes>& slot, const TRef<IAttributes>& list) {
    TAttributes* object = ListOf(list);
    if (!object) {
      TakeList(slot, nullptr);
      return;
    }
    const TRef<TAttributes> copy = object->Create();
    TakeList(slot, TRef<IAttributes>(copy.get()));
    copy->Assign(list);
  };
  copyList(fAttributes, from->fAttributes);
  copyList(fSubAttributes, from->fSubAttributes);
  Keep(fSubAttributesGetter, from->fSubAttributesGetter.get());

  Keep(fValueGetter, from->fValueGetter.get());
  Keep(fValueSetter, from->fValueSetter.get());
  Keep(fClick, from->fClick.get());
  Keep(fDoubleClick, from->fDoubleClick.get());
  Keep(fButtonClick, from->fButtonClick.get());
  Keep(fKeyDown, from->fKeyDown.get());
  Keep(fChange, from->fChange.get());
  fShortcut = from->fShortcut;

  if (from->fFont) {
    fFont = MakeRef<TUIFont>(_js_context, nullptr);
    fFont->Assign(from->fFont.get());
  } else {
    fFont = nullptr;
  }
  if (from->fMargins) {
    fMargins = MakeRef<TUIMargins>(_js_context, nullptr);
    fMargins->Assign(from->fMargins.get());
  } else {
    fMargins = nullptr;
  }

  fCommands = CopyCommands(from->fCommands);

  fBackground = from->fBackground;
  Keep(fBackgroundGetter, from->fBackgroundGetter.get());
  fForeground = from->fForeground;
  Keep(fForegroundGetter, from->fForegroundGetter.get());
  fHint = from->fHint;
  fWidth = from->fWidth;
  fHeight = from->fHeight;
  fAlignment = from->fAlignment;
}

// The host's entry points

Variant TUIAttribute::CallGetter(Tv8Callable* getter, const Variant& target) {
  if (!getter) return Variant();
  const Variant result = getter->CallAsFunction<Variant, Variant>(ThisOf(target), target);
  if (IsPromise(result)) throw Exception(kValueGetterPromiseMessage);
  return result;
}

Variant TUIAttribute::CallGetter(Tv8Callable* getter, const TRef<IBaseInterface>& target) {
  if (!getter) return Variant();
  const Variant result = getter->CallAsFunction<Variant, Variant>(ThisOf(target), TargetVariant(target));
  if (IsPromise(result)) throw Exception(kValueGetterPromiseMessage);
  return result;
}

void TUIAttribute::CallSetter(Tv8Callable* setter, const Variant& target, const Variant& value,
                              TSuccessCallback<Variant> onSuccess, TErrorCallback onError) {
  if (!setter) return;
  CallWithCallbacks(*setter, ThisOf(target), std::move(onSuccess), std::move(onError), target, value);
}

void TUIAttribute::CallSetter(Tv8Callable* setter, const TRef<IBaseInterface>& target, const Variant& value,
                              TSuccessCallback<Variant> onSuccess, TErrorCallback onError) {
  if (!setter) return;
  CallWithCallbacks(*setter, ThisOf(target), std::move(onSuccess), std::move(onError), TargetVariant(target), value);
}

void TUIAttribute::CallClick(Tv8Callable* handler, const Variant& target, Tv8JsObject* event,
                             TSuccessCallback<Variant> onSuccess, TErrorCallback onError) {
  if (!handler) return;
  CallWithCallbacks(*handler, ThisOf(target), std::move(onSuccess), std::move(onError), target,
                    TTypeHelper::ObjectToVariant(event));
}

void TUIAttribute::CallClick(Tv8Callable* handler, const TRef<IBaseInterface>& target, Tv8JsObject* event,
                             TSuccessCallback<Variant> onSuccess, TErrorCallback onError) {
  if (!handler) return;
  CallWithCallbacks(*handler, ThisOf(target), std::move(onSuccess), std::move(onError),
                    TTypeHelper::ObjectToVariant(event));
}

void TUIAttribute::CallKeyDown(Tv8Callable* handler, const TRef<IBaseInterface>& target, Tv8JsObject* event,
                               TSuccessCallback<Variant> onSuccess, TErrorCallback onError) {
  CallClick(handler, target, event, std::move(onSuccess), std::move(onError));
}

bool TUIAttribute::IsAttributeObjectExplicit(const Variant& value, TRef<IUIAttribute>& out) {
  out = nullptr;
  if (TUIAttribute* native = TTypeHelper::VariantAsObject<TUIAttribute>(value)) out = TRef<IUIAttribute>(native);
  return out != nullptr;
}

// ---------------------------------------------------------------------------------------------
// TUIAttributeValue

TUIAttributeValue::TUIAttributeValue(TObject* context) noexcept : Tv8Object(context, nullptr) {}

TUIAttributeValue::TUIAttributeValue(TObject* context, const Variant& valueOrDict, const std::string& label,
                                     const std::string& icon)
    : Tv8Object(context, nullptr) {
  if (Tv8JsObject* object = ObjectLiteral(valueOrDict)) {
    fValue = Variant(ScriptText(object->Get<Variant>("value")));
    fLabel = ScriptText(object->Get<Variant>("label"));
    fIcon = ScriptText(object->Get<Variant>("icon"));
  } else {
    fValue = valueOrDict;
    fLabel = label;
    fIcon = icon;
  }
}

TUIAttributeValue::~TUIAttributeValue() = default;

std::string TUIAttributeValue::JavascriptCode() {
  throw Exception("The script text of attribute values is not built yet.");
}

void TUIAttributeValue::Assign(const TRef<IUIAttributeValue>& source) {
  auto* from = source ? dynamic_cast<TUIAttributeValue*>(source->_obj()) : nullptr;
  if (!from) return;
  fValue = from->fValue;
  fLabel = from->fLabel;
  fIcon = from->fIcon;
}

bool TUIAttributeValue::IsAttributeValueObject(TSessionBase* session, const Variant& value,
                                               TRef<TUIAttributeValue>& out) {
  out = nullptr;
  if (TUIAttributeValue* native = TTypeHelper::VariantAsObject<TUIAttributeValue>(value)) {
    out = TRef<TUIAttributeValue>(native);
    return true;
  }
  TObject* context = session ? session->_js_context : nullptr;
  if (Tv8JsObject* object = ObjectLiteral(value)) {
    const Variant entry = object->Get<Variant>("value");
    if (entry.IsEmpty()) return false;
    TRef<TUIAttributeValue> made = MakeRef<TUIAttributeValue>(context);
    made->fValue = entry;
    made->fLabel = ScriptText(object->Get<Variant>("label"));
    made->fIcon = ScriptText(object->Get<Variant>("icon"));
    out = std::move(made);
    return true;
  }
  if (value.IsString()) {
    out = MakeRef<TUIAttributeValue>(context, value, std::string(), std::string());
    return true;
  }
  return false;
}

bool TUIAttributeValue::IsAttributeValueObject(TSessionBase* session, const Variant& value,
                                               TRef<IUIAttributeValue>& out) {
  TRef<TUIAttributeValue> object;
  const bool read = IsAttributeValueObject(session, value, object);
  out = TRef<IUIAttributeValue>(object.get());
  return read;
}

void TUIAttributeValue::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }

// ---------------------------------------------------------------------------------------------
// TUIDesignPropertyValue

TUIDesignPropertyValue::TUIDesignPropertyValue(TObject* context) noexcept : TUIAttributeValue(context) {}

TUIDesignPropertyValue::TUIDesignPropertyValue(TObject* context, const Variant& valueOrDict, const std::string& label,
                                               const std::string& icon, const std::string& identifier)
    : TUIAttributeValue(context, valueOrDict, label, icon), fJSIdentifier(identifier) {}

TUIDesignPropertyValue::~TUIDesignPropertyValue() = default;

void TUIDesignPropertyValue::Assign(const TRef<IUIAttributeValue>& source) {
  TUIAttributeValue::Assign(source);
  if (auto* from = source ? dynamic_cast<TUIDesignPropertyValue*>(source->_obj()) : nullptr)
    fJSIdentifier = from->fJSIdentifier;
}

bool TUIDesignPropertyValue::IsDesignPropertyValueObject(TSessionBase* session, const Variant& value,
                                                         TRef<TUIDesignPropertyValue>& out) {
  out = nullptr;
  if (TUIDesignPropertyValue* native = TTypeHelper::VariantAsObject<TUIDesignPropertyValue>(value)) {
    out = TRef<TUIDesignPropertyValue>(native);
    return true;
  }
  Tv8JsObject* object = ObjectLiteral(value);
  if (!object) return false;
  const Variant entry = object->Get<Variant>("value"), label = object->Get<Variant>("label");
  if (entry.IsEmpty() || label.IsEmpty()) return false;
  TRef<TUIDesignPropertyValue> made = MakeRef<TUIDesignPropertyValue>(session ? session->_js_context : nullptr);
  made->SetValue(entry);
  made->SetLabel(ScriptText(label));
  made->SetIcon(ScriptText(object->Get<Variant>("icon")));
  made->fJSIdentifier = ScriptText(object->Get<Variant>("identifier"));
  out = std::move(made);
  return true;
}

// ---------------------------------------------------------------------------------------------
// TUIAttributeValues

TUIAttributeValues::TUIAttributeValues(TObject* context) noexcept : Tv8Object(context, nullptr) {}

TUIAttributeValues::~TUIAttributeValues() = default;

void TUIAttributeValues::Changed() {
  if (fParent) fParent->DoChange(EUIAttributeChangeKind::Values);
}

TRef<IUIAttributeValue> TUIAttributeValues::Add(const TRef<IUIAttributeValue>& value) {
  if (fReadOnly) throw Exception(kValuesReadOnlyMessage);
  auto* object = value ? dynamic_cast<TUIAttributeValue*>(value->_obj()) : nullptr;
  if (!object) throw Exception("Only AttributeValue objects can be added to an AttributeValues list.");
  fList.Add(object);
  Changed();
  return value;
}

TRef<IUIAttributeValue> TUIAttributeValues::Add(const Variant& value, const std::string& label) {
  const TRef<TUIAttributeValue> made = MakeRef<TUIAttributeValue>(_js_context, value, label, std::string());
  return Add(TRef<IUIAttributeValue>(made.get()));
}

void TUIAttributeValues::Delete(const Variant& value) {
  for (int32_t i = 0; i < fList.GetCount(); ++i)
    if (TVarUtils::IsSame(fList.GetObject(i)->GetValue(), value)) {
      fList.Delete(i);
      Changed();
      return;
    }
}

void TUIAttributeValues::Delete(int32_t index) {
  fList.Delete(index);
  Changed();
}

void TUIAttributeValues::Clear() {
  fList.Clear();
  Changed();
}

TRef<IUIAttributeValue> TUIAttributeValues::Get(int32_t index) {
  return TRef<IUIAttributeValue>(fList.GetObject(index));
}

TRef<IUIAttributeValue> TUIAttributeValues::Find(const Variant& value) {
  for (int32_t i = 0; i < fList.GetCount(); ++i)
    if (TVarUtils::IsSame(fList.GetObject(i)->GetValue(), value)) return TRef<IUIAttributeValue>(fList.GetObject(i));
  return nullptr;
}

TRef<IUIAttribute> TUIAttributeValues::GetParent() { return TRef<IUIAttribute>(fParent); }

bool TUIAttributeValues::HaveLabels() {
  for (int32_t i = 0; i < fList.GetCount(); ++i)
    if (!fList.GetObject(i)->GetLabel().empty()) return true;
  return false;
}

bool TUIAttributeValues::HaveIcons() {
  for (int32_t i = 0; i < fList.GetCount(); ++i)
    if (!fList.GetObject(i)->GetIcon().empty()) return true;
  return false;
}

std::string TUIAttributeValues::JavascriptCode() {
  throw Exception("The script text of attribute values is not built yet.");
}

void TUIAttributeValues::Assign(const TRef<IUIAttributeValues>& source) {
  Clear();
  if (!source) return;
  const int32_t count = source->Count();
  for (int32_t i = 0; i < count; ++i) {
    const TRef<TUIAttributeValue> copy = MakeRef<TUIAttributeValue>(_js_context);
    copy->Assign(source->Get(i));
    fList.Add(copy.get());
  }
  fReadOnly = source->GetReadOnly();
}

void TUIAttributeValues::CheckValuesType(const std::string& attributeName, TDataClassField::DataType dataType) {
  for (int32_t i = 0; i < fList.GetCount(); ++i) {
    TUIAttributeValue* item = fList.GetObject(i);
    const Variant value = item->GetValue();
    if (value.IsEmpty() || value.IsNull()) continue;
    const TDataClassField::DataType type = TAttribute::TypeFromVariant(value);
    if (type == dataType) continue;
    throw Exception("AttributeValue `" + item->GetLabel() + "` type is invalid. Attribute `" + attributeName +
                    "` expects type `" + TDataClassField::DataTypeToStr(dataType) +
                    "`, actual AttributeValue type is `" + TDataClassField::DataTypeToStr(type) + "`.");
  }
}

bool TUIAttributeValues::IsAttributeValuesObject(TSessionBase* session, const Variant& value,
                                                 TRef<TUIAttributeValues>& out) {
  out = nullptr;
  if (value.IsArray()) {
    TRef<TUIAttributeValues> list = MakeRef<TUIAttributeValues>(session ? session->_js_context : nullptr);
    const int32_t low = value.ArrayLowBound(), count = value.ArrayCount();
    for (int32_t i = 0; i < count; ++i) {
      TRef<IUIAttributeValue> item;
      if (TUIAttributeValue::IsAttributeValueObject(session, value.ArrayGet(low + i), item)) list->Add(item);
    }
    out = std::move(list);
    return true;
  }
  if (TUIAttributeValues* native = TTypeHelper::VariantAsObject<TUIAttributeValues>(value))
    out = TRef<TUIAttributeValues>(native);
  return out != nullptr;
}

bool TUIAttributeValues::IsAttributeValuesObject(TSessionBase* session, const Variant& value,
                                                 TRef<IUIAttributeValues>& out) {
  TRef<TUIAttributeValues> list;
  const bool read = IsAttributeValuesObject(session, value, list);
  out = TRef<IUIAttributeValues>(list.get());
  return read;
}

namespace {

TRef<IUIAttributeValues> ReadValues(Tv8Callable& getter, const Variant& result) {
  TRef<IUIAttributeValues> list;
  if (TUIAttributeValues::IsAttributeValuesObject(getter.js_session(), result, list)) return list;
  if (IsPromise(result)) throw Exception(kValuesGetterPromiseMessage);
  return nullptr;
}

}  // namespace

TRef<IUIAttributeValues> TUIAttributeValues::CallValuesGetter(Tv8Callable* getter, const Variant& target) {
  if (!getter) return nullptr;
  return ReadValues(*getter, getter->CallAsFunction<Variant, Variant>(ThisOf(target), target));
}

TRef<IUIAttributeValues> TUIAttributeValues::CallValuesGetter(Tv8Callable* getter,
                                                              const TRef<IBaseInterface>& target) {
  if (!getter) return nullptr;
  return ReadValues(*getter, getter->CallAsFunction<Variant, Variant>(ThisOf(target), TargetVariant(target)));
}

void TUIAttributeValues::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }


// ---------------------------------------------------------------------------------------------
// TUIAttributeCommand

TUIAttributeCommand::TUIAttributeCommand(TObject* context) noexcept : Tv8Object(context, nullptr) {}

TUIAttributeCommand::~TUIAttributeCommand() {
  Keep(_funcExecute, nullptr);
  Keep(_funcIsEnabled, nullptr);
}

TRef<TUIAttributeCommand> TUIAttributeCommand::Create(TSessionBase* session, Tv8Object* thisObject,
                                                      Tv8JsObject* dict) {
  // Held from the start: a read that fails destroys the command, letting its functions go.
  TRef<TUIAttributeCommand> command = MakeRef<TUIAttributeCommand>(session ? session->_js_context : nullptr);
  command->SetThis(thisObject);
  if (dict) command->Read(*dict);
  return command;
}

TRef<TUIAttributeCommand> TUIAttributeCommand::Create(TSessionBase* session, Tv8Object* thisObject,
                                                      const std::string& label, const std::string& icon,
                                                      const std::string& shortcut, Tv8Callable* function) {
  TRef<TUIAttributeCommand> command = MakeRef<TUIAttributeCommand>(session ? session->_js_context : nullptr);
  command->SetThis(thisObject);
  command->_label = label;
  command->_icon = icon;
  command->_shortcut = shortcut;
  Keep(command->_funcExecute, function);
  return command;
}

void TUIAttributeCommand::Read(Tv8JsObject& dict) {
  Tv8Object* self = ThisObject();
  const struct {
    const char* Key;
    std::string& Field;
  } texts[] = {{"name", _name}, {"label", _label}, {"icon", _icon}, {"shortcut", _shortcut}};
  for (const auto& text : texts) {
    Variant value = dict.Get<Variant>(text.Key);
    if (Tv8Callable* function = FunctionOf(value)) value = function->CallAsFunction<Variant>(self);
    text.Field = ScriptText(value);
  }
  const Variant command = dict.Get<Variant>("command");
  if (Tv8Callable* function = FunctionOf(command)) Keep(_funcExecute, function);
  else if (!_label.empty()) throw Exception(kAttributeCommandFunctionMessage);
  const Variant enabled = dict.Get<Variant>("enabled");
  if (Tv8Callable* function = FunctionOf(enabled)) {
    Keep(_funcIsEnabled, function);
    _isEnabled = false;
  } else if (!enabled.IsEmpty()) {
    _isEnabled = V2Bool(enabled, false);
  }
}

TUIAttributeCommands TUIAttributeCommand::From(TSessionBase* session, Tv8Object* thisObject, const Variant& value) {
  if (!VarHasValue(value)) return {};
  if (!value.IsArray()) throw Exception(kAttributeCommandsArrayMessage);
  // Reading an element runs its functions, which may collect the others.
  const TScriptArrayElements kept(value);
  const std::vector<Variant>& elements = kept.Elements();
  TUIAttributeCommands list;
  list.reserve(elements.size());
  for (const Variant& element : elements) {
    if (TUIAttributeCommand* native = TTypeHelper::VariantAsObject<TUIAttributeCommand>(element)) {
      native->SetThis(thisObject);
      list.push_back(TRef<IUIAttributeCommand>(native));
    } else if (Tv8JsObject* object = ObjectLiteral(element)) {
      list.push_back(TRef<IUIAttributeCommand>(Create(session, thisObject, object).get()));
    } else {
      list.push_back(nullptr);
    }
  }
  return list;
}

bool TUIAttributeCommand::IsEnabled(const TRef<IBaseInterface>& target) {
  if (_isEnabled) return true;
  if (!_funcIsEnabled) return false;
  const TRef<Tv8Callable> function = _funcIsEnabled;
  return Truthy(function->CallAsFunction<Variant, Variant>(ThisObject(), TargetVariant(target)));
}

void TUIAttributeCommand::Execute(const TRef<IBaseInterface>& target) {
  if (!_funcExecute) return;
  // Nothing raises here, but a failing command is not lost: it reaches the session's reports.
  TSession* session = dynamic_cast<TSession*>(_funcExecute->js_session());
  Execute(target, [](const Variant&) {},
          [session](TErrorData& record) {
            if (!session) return;
            record._kind = 2;
            session->Error(record);
          });
}

void TUIAttributeCommand::Execute(const TRef<IBaseInterface>& target, TSuccessCallback<Variant> onSuccess,
                                  TErrorCallback onError) {
  if (!_funcExecute) return;
  const TRef<Tv8Callable> function = _funcExecute;
  CallWithCallbacks(*function, ThisObject(), std::move(onSuccess), std::move(onError), TargetVariant(target));
}

void TUIAttributeCommand::Assign(const TRef<IUIAttributeCommand>& source) {
  auto* from = source ? dynamic_cast<TUIAttributeCommand*>(source->_obj()) : nullptr;
  if (!from || from == this) return;
  SetThis(from->ThisObject());
  _name = from->_name;
  _label = from->_label;
  _shortcut = from->_shortcut;
  _icon = from->_icon;
  Keep(_funcExecute, from->_funcExecute.get());
  Keep(_funcIsEnabled, from->_funcIsEnabled.get());
  _isEnabled = from->_isEnabled;
}

Tv8Object* TUIAttributeCommand::ThisObject() const noexcept { return _this ? _this->Target() : nullptr; }

void TUIAttributeCommand::SetThis(Tv8Object* thisObject) { _this = thisObject ? thisObject->Link() : nullptr; }

void TUIAttributeCommand::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }

TUIAttributeCommands TUIAttribute::CopyCommands(const TUIAttributeCommands& commands) {
  TUIAttributeCommands copies;
  copies.reserve(commands.size());
  for (const TRef<IUIAttributeCommand>& command : commands) {
    const TRef<TUIAttributeCommand> copy = MakeRef<TUIAttributeCommand>(_js_context);
    copy->Assign(command);
    copies.push_back(TRef<IUIAttributeCommand>(copy.get()));
  }
  return copies;
}

}  // namespace kestrova
