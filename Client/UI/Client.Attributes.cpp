// Client.Attributes.cpp - the attribute model: stored and computed properties, notifications,
// values, copying, the host's entry points, and the possible values with their readers.
#include "Client.Attributes.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <type_traits>
#include <unordered_set>

#include "Client.Font.h"
#include "Client.Margins.h"
#include "Client.Session.h"
#include "Client.UI.Reading.h"
#include "Common.ClassFields.h"
#include "Common.Exception.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"
#include "v8.Eval.h"
#include "v8.Handles.h"
#include "v8.Values.h"

namespace kestrova {

namespace {

using EKind = EUIAttributeChangeKind;

//! The function a script value holds, nil for another value.
Tv8Callable* FunctionOf(const Variant& value) { return TTypeHelper::VariantAsObject<Tv8Callable>(value); }

// The getters answer at once, so their callers use this to refuse an async function's answer
// instead of storing the promise object as if it were the value.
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
  // Whole numbers, floats and currency share one test on the double: 0 and NaN are false, while
  // 0.5 is true because nothing is rounded to an integer first.
  if (value.IsOrdinal() || value.IsFloat() || (value.Type() & varTypeMask) == varCurrency) {
    const double number = VarToDouble(value);
    return number != 0 && !std::isnan(number);
  }
  // What is left, such as a date or a script object, counts as true whatever it holds, so a getter
  // that answers an empty object still switches its property on.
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

// Null both for no target and for an interface whose implementing object is no Tv8Object, so
// callers need no test of their own before they use it as the this of a call.
Tv8Object* ThisOf(const TRef<IBaseInterface>& target) {
  return target ? dynamic_cast<Tv8Object*>(target->_obj()) : nullptr;
}

// No target becomes an empty Variant, the form ValueText writes as undefined, so a script function
// still gets its argument in the same position.
Variant TargetVariant(const TRef<IBaseInterface>& target) {
  return target ? TTypeHelper::InterfaceToVariant(target.get()) : Variant();
}

//! Keeps the function, made strong, in the slot; the one it held is made weak again.
void Keep(TRef<Tv8Callable>& slot, Tv8Callable* function) {
  // Without this return, setting the same function again would make it strong and then weak, and
  // the slot would be left with a function that nothing keeps strong.
  if (slot.get() == function) return;
  if (function) function->MakeStrong();
  // The old function is moved to a local first, so a reference to it still exists when it is made
  // weak, and the slot already shows the new function by then.
  TRef<Tv8Callable> previous = std::move(slot);
  slot = function;
  if (previous) previous->MakeWeak();
}

//! The error callback handed to the binding: marks the error handled when the caller takes it.
TErrorCallback Handled(TErrorCallback onError) {
  return [onError = std::move(onError)](TErrorData& record) {
    // With no callback the record stays unmarked, so the error does not count as handled when
    // nobody took it.
    if (!onError) return;
    record._handled = true;
    onError(record);
  };
}

//! Runners of a call with callbacks: f with self as this and the arguments, settled with [its
//! value], since a function that gives undefined (or throws) would otherwise reach neither callback.
const char* const kRunWithOne = "(f, self, a) => Promise.resolve().then(() => f.call(self, a)).then((v) => [v])";
// Starting f inside then() turns an exception thrown at once into a rejection, and a promise that
// f gives is awaited before its value is wrapped: an f that gives 7 later settles with [7], one
// that gives nothing with [undefined].
const char* const kRunWithTwo =
    "(f, self, a, b) => Promise.resolve().then(() => f.call(self, a, b)).then((v) => [v])";

//! A call with callbacks: the outcome reaches them, never an exception of the script.
template <class... A>
void CallWithCallbacks(Tv8Callable& function, Tv8Object* self, TSuccessCallback<Variant> onSuccess,
                       TErrorCallback onError, const A&... arguments) {
  // There is a runner for one argument and one for two; another count would compile without this
  // check and then lose arguments or pass undefined ones.
  static_assert(sizeof...(A) == 1 || sizeof...(A) == 2);
  Tv8Context* context = function.js_context();
  if (!context) throw Exception("The function's script context was released");
  const TRef<Tv8Function> run =
      context->Eval<TRef<Tv8Function>>("__attribute.js", sizeof...(A) == 1 ? kRunWithOne : kRunWithTwo);
  // No script holds the runner: kept strong until the call took it.
  run->MakeStrong();
  // A destructor rather than a plain call after the run, so that the runner is made weak again
  // also when Call raises. It is declared after MakeStrong so that the two stay paired.
  const struct TWeakAgain {
    Tv8Function* Function;
    ~TWeakAgain() { Function->MakeWeak(); }
  } weakAgain{run.get()};
  // The runner itself needs no this; the function, its own this and the arguments all travel as
  // the runner's parameters f, self, a and b.
  run->Call<Variant, TRef<Tv8Callable>, Variant, A...>(
      nullptr, TRef<Tv8Callable>(&function), self ? TTypeHelper::ObjectToVariant(self) : Variant(), arguments...,
      [onSuccess = std::move(onSuccess)](const Variant& value) {
        // Undoes the wrapping of the runner: an answer of [7] reaches the callback as 7. A value
        // that is no array, or an empty one, is passed on as it came.
        if (onSuccess) onSuccess(value.IsArray() && value.ArrayCount() > 0 ? value.ArrayGet(value.ArrayLowBound()) : value);
      },
      Handled(std::move(onError)));
}

// Null for no list and also for a list of another class, which has no Parent or SetParent to work
// with; the callers skip the owner's link in both cases.
TAttributes* ListOf(const TRef<IAttributes>& list) { return list ? dynamic_cast<TAttributes*>(list.get()) : nullptr; }

//! Calls f with each user-interface attribute of the stored list.
template <class F>
void ForEachItem(const TRef<IAttributes>& list, const F& f) {
  if (!list) return;
  // Count is asked again at each step, so a list that shrinks while f runs ends the walk instead
  // of being read past its end. Attributes that are no TUIAttribute are passed over.
  for (int32_t i = 0; i < list->Count(); ++i)
    if (TUIAttribute* item = TUIAttribute::UIObjectOf(list->Get(i))) f(*item);
}

// Null for no list and for a list of another class, which has no owner link to keep up.
TUIAttributeValues* ValuesOf(const TRef<IUIAttributeValues>& list) {
  return list ? dynamic_cast<TUIAttributeValues*>(list->_obj()) : nullptr;
}

// ---- the script-literal writer

//! A text as a quoted script string: every character that could end the literal or change what
//! it reads (quote, backslash, line terminators, control characters) escaped.
std::string QuotedText(const std::string& text) { return QuotedJsString(text); }

//! A text as a template literal; backtick, backslash, "${" and CR escaped.
std::string TemplateText(const std::string& text) { return QuotedJsLiterals(text); }

bool IsNumber(const Variant& value) {
  const uint16_t type = value.Type() & varTypeMask;
  // Booleans are excluded by name so that true is never taken for the number 1, in a kind, a width
  // or a margin, for example. Currency is added apart from the two general tests.
  return type != varBoolean && (value.IsOrdinal() || value.IsFloat() || type == varCurrency);
}

//! A number in its shortest text that reads back as the same number, with "." whatever the
//! process's number format; integers without exponent.
std::string NumberText(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number < 0 ? "-Infinity" : "Infinity";
  char buffer[40];
  // Below 2^53 a double holds each integer exactly, so the conversion to int64 loses nothing, and
  // 1e15 is written as 1000000000000000. Minus zero goes the other way, since an integer would
  // drop its sign.
  if (number == std::trunc(number) && std::fabs(number) < 9007199254740992.0 && !(number == 0 && std::signbit(number))) {
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<int64_t>(number)).ptr;
    return std::string(buffer, end);
  }
  // Without a precision, to_chars gives the shortest digits that read back as the same double, so
  // 0.1 is written as 0.1, and it ignores the locale.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  return std::string(buffer, end);
}

std::string NumberText(const Variant& value) {
  const uint16_t type = value.Type() & varTypeMask;
  // 64-bit integers do not pass through a double, which cannot hold each integer above 2^53:
  // 9007199254740993 would come out as 9007199254740992.
  if (type == varInt64 || type == varUInt64) return V2Str(value);
  return NumberText(VarToDouble(value));
}

//! A value as the script literal that gives it back: a date as a Date constructor call (its
//! stored fields; fractions of a second dropped), a text quoted, Booleans, null, undefined and
//! numbers as themselves. Anything else (objects, arrays) has no literal and raises.
std::string ValueText(const Variant& value, const std::string& owner) {
  const uint16_t type = value.Type() & varTypeMask;
  if (type == varDate && !value.IsArray()) {
    int year, month, day, hour, minute, second, millisecond;
    DecodeDateTime(VarToDateTime(value), year, month, day, hour, minute, second, millisecond);
    // Script months count from 0 while the decoded month counts from 1, hence the subtraction:
    // March is decoded as 3 and written as 2.
    std::string text = "new Date(" + std::to_string(year) + ", " + std::to_string(month - 1) + ", " + std::to_string(day);
    // The time is written as three fields or not at all: nine o'clock sharp adds 9, 0, 0, while
    // midnight is left out, because a Date made from year, month and day alone is midnight
    // already.
    if (hour || minute || second)
      text += ", " + std::to_string(hour) + ", " + std::to_string(minute) + ", " + std::to_string(second);
    return text + ")";
  }
  // Raised before the type tests below, because the masked type of an array is that of its
  // elements and would let a Boolean array, for one, pass as a single Boolean.
  if (value.IsArray()) throw Exception(owner + " holds an array, which has no script literal.");
  if (value.IsString()) return QuotedText(V2Str(value));
  if (type == varBoolean) return V2Bool(value, false) ? "true" : "false";
  if (value.IsNull()) return "null";
  if (value.IsEmpty()) return "undefined";
  if (IsNumber(value)) return NumberText(value);
  throw Exception(owner + " holds a value that has no script literal.");
}

//! The size text of a label width, width, height or margin side: a text quoted, a number with a
//! non-zero integer part as itself, anything else nothing.
std::string SizeText(const Variant& value) {
  if (value.IsString()) return V2Str(value).empty() ? std::string() : QuotedText(V2Str(value));
  // The integer part decides and the full number is written: 1.5 gives 1.5, -3 gives -3, while 0
  // and 0.5 give nothing. An empty result tells the callers to write no entry or, for a margin
  // side, a zero.
  if (IsNumber(value) && std::trunc(VarToDouble(value)) != 0) return NumberText(value);
  return {};
}

//! The source of a script function as a function expression that evaluates to an equal function.
//! A native or bound function or a method (its source is no expression) raises naming the
//! property: written, it would not parse or would parse into something else.
std::string FunctionSource(Tv8Callable& function, const std::string& property) {
  Tv8Context* context = function.js_context();
  if (!context) throw Exception("The function's script context was released");
  // The function's own source, not what an overridden toString claims.
  const TRef<Tv8Function> source =
      context->Eval<TRef<Tv8Function>>("__attributeSource.js", "(f) => Function.prototype.toString.call(f)");
  const std::string text = source->Call<std::string, TRef<Tv8Callable>>(nullptr, TRef<Tv8Callable>(&function));
  const std::string refused =
      property + " cannot be written as script text: its function is no function expression (a native or bound "
                 "function, or a method).";
  // A class would run its static parts when the check below evaluates it; it is no getter either.
  if (text.rfind("class", 0) == 0 && (text.size() == 5 || !(std::isalnum(static_cast<unsigned char>(text[5])) ||
                                                            text[5] == '_' || text[5] == '$')))
    throw Exception(refused);
  // Evaluating a function expression makes a function and runs nothing of it.
  Variant made;
  // The parentheses make the text an expression, so a function declaration reads as one too. The
  // text of a native function contains [native code] and a method lacks the function keyword; both
  // are syntax errors here and turn into the refusal that names the property.
  try {
    made = context->Eval<Variant>("__attributeSource.js", "(" + text + ")");
  } catch (const std::exception&) {
    throw Exception(refused);
  }
  // A text may parse and still give something other than a function, so the result is tested as
  // well as the parsing.
  if (!FunctionOf(made)) throw Exception(refused);
  return text;
}

//! The Boolean-like setting as true or false, nothing for another value.
std::string BoolText(const Variant& value) {
  // Callers leave out the entry when this is empty, so a setting that was never given stays absent
  // from the written text instead of turning into false.
  if (!VarIsBool(value, true)) return {};
  return V2Bool(value, false) ? "true" : "false";
}

//! The type entry of a data type, nullptr for the types that write none.
const char* TypeEntry(TDataClassField::DataType type) {
  using D = TDataClassField::DataType;
  // Some types share an entry: integers, large integers and numerics are all written as Integer,
  // floats and doubles both as Double. A plain text type such as dtVarString is in no case and
  // gets no entry.
  switch (type) {
    case D::dtBoolean: return "type: AttributeValueType.Boolean";
    case D::dtInteger:
    case D::dtLargeint:
    case D::dtNumeric: return "type: AttributeValueType.Integer";
    case D::dtCurrency: return "type: AttributeValueType.Currency";
    case D::dtFloat:
    case D::dtDouble: return "type: AttributeValueType.Double";
    case D::dtDate: return "type: AttributeValueType.Date";
    case D::dtTime: return "type: AttributeValueType.Time";
    case D::dtDateTime: return "type: AttributeValueType.DateTime";
    case D::dtPassword: return "type: AttributeValueType.Password";
    case D::dtHyperLink: return "type: AttributeValueType.HyperLink";
    case D::dtMemo: return "type: AttributeValueType.Memo";
    case D::dtRichText: return "type: AttributeValueType.RichText";
    case D::dtImage: return "type: AttributeValueType.Image";
    case D::dtObject: return "type: AttributeValueType.Object";
    default: return nullptr;
  }
}

// Indexed directly by the alignment value, so the order must follow EUIAlignment from Left to
// Center. The writer checks the range before it reads the array.
const char* const kAlignmentNames[] = {"Alignment.Left", "Alignment.Right", "Alignment.Center"};

// Raised in both constructors and lowered in the destructor; atomic, so that a count taken from
// another thread is no torn value.
std::atomic<int32_t> gLiveAttributes{0};
// One hook for the whole process, null until SetFieldReader installs it. It recognises a class
// field where an attribute's name or a list element stands; both places that use it test for null
// first.
TUIAttribute::TFieldReader gFieldReader = nullptr;

}  // namespace

// ---------------------------------------------------------------------------------------------
// TUIAttribute

TUIAttribute::TUIAttribute(TObject* context) {
  js_context(context);
  ++gLiveAttributes;
}

TUIAttribute::TUIAttribute(TObject* context, const std::string& name, const Variant& value,
                           TDataClassField::DataType dataType)
    : TAttribute(name, value, dataType) {
  js_context(context);
  ++gLiveAttributes;
}

int32_t TUIAttribute::LiveCount() noexcept { return gLiveAttributes.load(); }

void TUIAttribute::SetFieldReader(TFieldReader reader) noexcept { gFieldReader = reader; }

TUIAttribute::~TUIAttribute() {
  --gLiveAttributes;
  // The lists may outlive the attribute (scripts hold them): none keeps a link to it.
  for (TRef<IAttributes>* list : {&fAttributes, &fSubAttributes})
    if (TAttributes* object = ListOf(*list); object && object->Parent() == this) object->SetParent(nullptr);
  // The owner test matters when another attribute has taken the list over since: its link must
  // stay. Without the reset, Changed would later call into a destroyed attribute.
  if (TUIAttributeValues* values = ValuesOf(fPossibleValues); values && values->Owner() == this)
    values->SetOwner(nullptr);
  // Balances the MakeStrong that Keep did for each function. A new function slot has to be added
  // here, and also in Assign and HasHandlers, or its function stays strong after the attribute is
  // gone.
  for (TRef<Tv8Callable>* slot :
       {&fReadOnlyGetter, &fVisibleGetter, &fEnabledGetter, &fPossibleValuesGetter, &fSubAttributesGetter,
        &fValueGetter, &fValueSetter, &fClick, &fDoubleClick, &fButtonClick, &fKeyDown, &fChange,
        &fBackgroundGetter, &fForegroundGetter})
    Keep(*slot, nullptr);
  // SetOptions made the object strong, and the reference alone does not undo that.
  if (fOptions) fOptions->MakeWeak();
}

// Gives an empty attribute of the same class in the same script context. Each of the kinds further
// down overrides it, so code that knows only the base class still gets the right one.
TRef<TAttribute> TUIAttribute::Create() { return MakeRef<TUIAttribute>(_js_context); }

// Null for no attribute and for one that is no TUIAttribute; the walks in this file rely on that
// to end at the top or to pass over foreign items.
TUIAttribute* TUIAttribute::UIObjectOf(const TRef<IAttribute>& attribute) {
  return dynamic_cast<TUIAttribute*>(TAttribute::ObjectOf(attribute));
}

void TUIAttribute::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }

// The attribute is passed both as this and as the only argument, since an arrow function has no
// this of its own and can reach the attribute only through its parameter.
Variant TUIAttribute::CallOwn(Tv8Callable& function) {
  return function.CallAsFunction<Variant, Variant>(this, TTypeHelper::ObjectToVariant(this));
}

void TUIAttribute::StoreVariant(Variant& field, const Variant& value, int32_t kind) {
  // An equal value is no change and tells nobody. Otherwise the field is written before Notify, so
  // a listener that reads the property back already sees the new value.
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
  // The getter's answer is returned but not stored, unlike the computed Booleans and colours
  // below, which keep their last answer. fValue thus remains the value set last.
  if (!fValueGetter) return fValue;
  const Variant result = CallOwn(*fValueGetter);
  if (IsPromise(result)) throw Exception(kValueGetterPromiseMessage);
  return result;
}

// With two empty callbacks the setter function is called directly, so an exception it raises comes
// out of this call.
void TUIAttribute::SetValue(const Variant& value) { SetValueAsync(value, {}, {}); }

void TUIAttribute::SetValueAsync(const Variant& value, TSuccessCallback<Variant> onSuccess, TErrorCallback onError) {
  // The comparison goes through GetValue, so a value getter runs on each set. An unchanged value
  // ends here: nothing is stored, no handler runs and neither callback is called.
  if (!TVarUtils::IsNotSame(GetValue(), value)) return;
  // Held: the scripts called below may let the attribute's last holder go.
  const TRef<TUIAttribute> self(this);
  // Stored before the setter, the listeners and the change handler run, so each of them finds the
  // new value if it reads the attribute.
  fValue = value;
  // A type still open is fixed by the value stored now; from then on the attribute keeps that
  // type, whatever value follows.
  if (fType == TDataClassField::DataType::dtSpec) fType = TypeFromVariant(value);
  if (TAttributes* list = Parent()) list->IsModified(true);
  // The reference is a copy: the setter may replace or remove itself while it runs, and the
  // function must outlive its own call. The change handler below is held in the same way.
  if (const TRef<Tv8Callable> setter = fValueSetter) {
    const Variant me = TTypeHelper::ObjectToVariant(this);
    // One callback is enough to take the asynchronous route, where the script's outcome goes to
    // the callbacks. Only without both is the setter called directly and its answer ignored.
    if (onSuccess || onError)
      CallWithCallbacks(*setter, this, std::move(onSuccess), std::move(onError), me, value);
    else
      setter->CallAsFunction<Variant, Variant, Variant>(this, me, value);
  }
  Notify(EAttributeChangeKind::Value);
  // The script's change handler comes after the native listeners and gets the value that was
  // passed in, not what a value getter would answer.
  if (const TRef<Tv8Callable> change = fChange)
    change->CallAsFunction<Variant, Variant, Variant>(this, TTypeHelper::ObjectToVariant(this), value);
}

// Computed Booleans and texts

bool TUIAttribute::GetReadOnly() {
  // The answer overwrites the stored flag, so the last computed state remains when the getter is
  // removed. A changed answer is not announced; a reader learns of it by asking again.
  if (fReadOnlyGetter) fReadOnly = Truthy(CallOwn(*fReadOnlyGetter));
  return fReadOnly;
}

void TUIAttribute::SetReadOnly(bool value) {
  // A plain value replaces the getter, and this must come before the comparison: otherwise setting
  // the value that happens to be stored would return early and leave the getter in charge.
  Keep(fReadOnlyGetter, nullptr);
  if (fReadOnly == value) return;
  fReadOnly = value;
  Notify(EKind::ReadOnly);
}

// Installing a getter neither computes nor announces anything; the function first runs at the next
// GetReadOnly.
void TUIAttribute::SetReadOnlyGetter(Tv8Callable* getter) { Keep(fReadOnlyGetter, getter); }

bool TUIAttribute::GetVisible() {
  // Follows the scheme of GetReadOnly, with the last answer kept in fVisible.
  if (fVisibleGetter) fVisible = Truthy(CallOwn(*fVisibleGetter));
  return fVisible;
}

void TUIAttribute::SetVisible(bool value) {
  // The getter goes first here too. If the stored state already equals the value, the getter is
  // gone but no change is announced.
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
  // Removed even when the value turns out to be unchanged, so that the fixed value rather than the
  // function decides from now on.
  Keep(fEnabledGetter, nullptr);
  if (fEnabled == value) return;
  fEnabled = value;
  Notify(EKind::Enabled);
}

void TUIAttribute::SetEnabledGetter(Tv8Callable* getter) { Keep(fEnabledGetter, getter); }

std::string TUIAttribute::GetBackground() {
  // A getter that answers undefined or null gives an empty text, which means no colour of its own,
  // instead of the word undefined.
  if (fBackgroundGetter) fBackground = ScriptText(CallOwn(*fBackgroundGetter));
  return fBackground;
}

void TUIAttribute::SetBackground(const std::string& value) {
  Keep(fBackgroundGetter, nullptr);
  // The background is announced as Appearance, whereas the foreground below has a change kind of
  // its own.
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
// The status is announced under the label's change kind, so whoever listens for Label has to look
// at the status again too.
void TUIAttribute::SetStatus(const Variant& value) { StoreVariant(fStatus, value, EAttributeChangeKind::Label); }
// The label's width is announced as Size, together with width and height, and not as a change of
// the label.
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
  // Same reason as in Keep: the object must not be made strong and then weak again when it is set
  // twice.
  if (fOptions.get() == options) return;
  if (options) options->MakeStrong();
  // Moved out first so that the old object is still referenced when it is made weak, after the new
  // one is in place.
  TRef<Tv8JsObject> previous = std::move(fOptions);
  fOptions = options;
  if (previous) previous->MakeWeak();
}

// The value functions and the event handlers are only stored: setting one raises no notification,
// and it is used from the next read or event on.
void TUIAttribute::SetValueGetter(Tv8Callable* getter) { Keep(fValueGetter, getter); }
void TUIAttribute::SetValueSetter(Tv8Callable* setter) { Keep(fValueSetter, setter); }
void TUIAttribute::SetClick(Tv8Callable* handler) { Keep(fClick, handler); }
void TUIAttribute::SetDoubleClick(Tv8Callable* handler) { Keep(fDoubleClick, handler); }
void TUIAttribute::SetButtonClick(Tv8Callable* handler) { Keep(fButtonClick, handler); }
void TUIAttribute::SetChange(Tv8Callable* handler) { Keep(fChange, handler); }
void TUIAttribute::SetKeyDown(Tv8Callable* handler) { Keep(fKeyDown, handler); }

// Font and margins

TUIFont* TUIAttribute::GetFont() {
  // Made on first use, so callers never get null. Code that must not create a font, such as
  // Assign, looks at the field instead of calling this.
  if (!fFont) fFont = MakeRef<TUIFont>(_js_context, nullptr);
  return fFont.get();
}

void TUIAttribute::SetFont(TUIFont* font) {
  if (fFont.get() == font) return;
  // Null is accepted: the font is dropped, and the next GetFont makes a fresh one with default
  // settings.
  fFont = font;
  Notify(EKind::Font);
}

TUIMargins* TUIAttribute::GetMargins() {
  // Made on first use as the font is; the reader relies on it when one number has to fill all four
  // sides.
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
  // Holds this attribute and all the attributes above it. If A holds B and B is given a list with
  // A in it, the set is B and A, the walk finds A, and the list is refused.
  std::unordered_set<const TUIAttribute*> ancestors;
  for (TUIAttribute* a = this; a; a = UIObjectOf(a->GetParentAttribute())) ancestors.insert(a);
  // The stored tree below the list is free of cycles (every list went through this check).
  const std::function<void(const TRef<IAttributes>&)> walk = [&](const TRef<IAttributes>& list) {
    ForEachItem(list, [&](TUIAttribute& item) {
      if (ancestors.count(&item))
        throw Exception("Attribute `" + GetName() +
                        "` cannot hold an attribute list that contains the attribute itself or one of its parents.");
      // The walk uses the stored lists and never their getters, so the check runs no script
      // function and cannot change the tree that it examines.
      walk(item.fAttributes);
      walk(item.fSubAttributes);
    });
  };
  walk(attributes);
}

void TUIAttribute::TakeList(TRef<IAttributes>& slot, const TRef<IAttributes>& list) {
  // Does no check and raises no notification; both are up to the callers, which run CheckNoCycle
  // first unless they have just made the list themselves.
  if (slot.get() == list.get()) return;
  // The old list loses its link only while it still points here; if another attribute has taken it
  // over, that attribute stays its parent.
  if (TAttributes* previous = ListOf(slot); previous && previous->Parent() == this) previous->SetParent(nullptr);
  slot = list;
  // A list has one parent, so a list taken from another attribute now answers this one when its
  // items look for their parent.
  if (TAttributes* object = ListOf(slot)) object->SetParent(this);
}

void TUIAttribute::SetAttributes(const TRef<IAttributes>& attributes) {
  if (fAttributes.get() == attributes.get()) return;
  // Checked before anything is changed, so a refused list leaves the old one in place. Listeners
  // are told last, when the new parent link is already set.
  CheckNoCycle(attributes);
  TakeList(fAttributes, attributes);
  Notify(EKind::Attributes);
}

TRef<IAttributes> TUIAttribute::GetSubAttributes() {
  if (fSubAttributesGetter) {
    // The getter is script code and may drop the last other reference to this attribute; the local
    // one keeps it alive until the list is stored.
    const TRef<TUIAttribute> self(this);
    const TRef<IUIAttributes> read =
        TUIAttributes::CallAttributesGetter(fSubAttributesGetter.get(), TRef<IBaseInterface>(static_cast<IUIAttribute*>(this)));
    const TRef<IAttributes> list(read.get());
    // Checked at each read, since the function may build a different list each time, including one
    // that holds a parent of this attribute.
    CheckNoCycle(list);
    // The answer replaces the stored list without a notification. An answer that is no list
    // empties the slot, because CallAttributesGetter then gives null.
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
  // As with the attribute lists, the owner link is cleared only if it is still ours. The new owner
  // is set last, and from then on the list reports its changes to this attribute.
  if (TUIAttributeValues* previous = ValuesOf(fPossibleValues); previous && previous->Owner() == this)
    previous->SetOwner(nullptr);
  fPossibleValues = values;
  if (TUIAttributeValues* object = ValuesOf(fPossibleValues)) object->SetOwner(this);
}

TRef<IUIAttributeValues> TUIAttribute::GetPossibleValues() {
  // The function is asked at each call and its list stored, so code that reads fPossibleValues
  // directly sees the answer of the last call.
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
  // The way up has two steps: the list that holds the attribute, then the attribute that owns this
  // list. Null means no list, a list without an owner, or an owner that is no TUIAttribute.
  TAttributes* list = Parent();
  TUIAttribute* owner = list ? dynamic_cast<TUIAttribute*>(list->Parent()) : nullptr;
  return TRef<IUIAttribute>(owner);
}

int32_t TUIAttribute::Level() {
  // Counts the attributes above this one: an attribute in a list without an owner has level 0, its
  // children have 1. The writers use it for their indentation.
  int32_t level = 0;
  for (TUIAttribute* a = UIObjectOf(GetParentAttribute()); a; a = UIObjectOf(a->GetParentAttribute())) ++level;
  return level;
}

void TUIAttribute::Delete() {
  TAttributes* list = Parent();
  if (!list) return;
  // The list may hold the last reference; without this one the attribute could be destroyed in the
  // middle of its own method.
  const TRef<IAttribute> self(this);
  list->Delete(self);
}

std::string TUIAttribute::JavascriptCode() { return "new Attribute( { " + JavascriptProperites() + " } )"; }

std::string TUIAttribute::JavascriptProperites() {
  std::string text;
  // Each entry brings its own separator, so the many conditions below can leave out any of them
  // without a stray comma.
  const auto add = [&text](const std::string& entry) {
    if (!text.empty()) text += ", ";
    text += entry;
  };
  // Writes a getter as its source text. A function that cannot be written raises with the
  // property's full name, and then the whole text is given up rather than written without the
  // entry.
  const auto source = [](const TRef<Tv8Callable>& function, const char* key) {
    return FunctionSource(*function, std::string("Attribute.") + key);
  };
  if (!fName.empty()) add("name: " + QuotedText(fName));
  // The label goes under the key that the reader takes for the kind: label for a field, caption
  // for a panel or a button, text for a space. A field always gets an entry, with false when its
  // label is hidden; the others only when there is text.
  switch (fKind) {
    case EUIAttributeKind::Field: add(fShowLabel ? "label: " + TemplateText(fLabel) : std::string("label: false")); break;
    case EUIAttributeKind::Panel:
    case EUIAttributeKind::Button:
      if (!fLabel.empty()) add("caption: " + TemplateText(fLabel));
      break;
    case EUIAttributeKind::Space:
      if (!fLabel.empty()) add("text: " + TemplateText(fLabel));
      break;
    default: break;
  }
  if (const std::string width = SizeText(fLabelWidth); !width.empty()) add("labelWidth: " + width);
  if (const std::string styled = BoolText(fLabelStyled); !styled.empty()) add("labelStyled: " + styled);
  if (VarHasValue(fLabelSuffix)) add("labelSuffix: " + TemplateText(V2Str(fLabelSuffix)));
  if (VarHasValue(fLabelRequiredText)) add("labelRequiredText: " + TemplateText(V2Str(fLabelRequiredText)));
  if (VarHasValue(fLabelOptionalText)) add("labelOptionalText: " + TemplateText(V2Str(fLabelOptionalText)));
  if (const char* type = TypeEntry(fType)) add(type);
  // A text default is written as a template literal, other types through ValueText, which raises
  // for an object or an array.
  if (VarHasValue(fDefaultValue))
    add("defaultValue: " + (fDefaultValue.IsString() ? TemplateText(V2Str(fDefaultValue))
                                                     : ValueText(fDefaultValue, "Attribute.defaultValue")));
  // These settings are held as given, so each is written only if it reads as a Boolean; an unset
  // one gives no entry, and reading the text back leaves it unset.
  const struct {
    const char* Key;
    const Variant& Value;
  } flags[] = {{"editorUnderlined", fEditorUnderlined},
               {"status", fStatus},
               {"buttonsAlwaysVisible", fButtonsAlwaysVisible},
               {"changeOnTyping", fChangeOnTyping},
               {"gridLines", fGridLines}};
  for (const auto& flag : flags)
    if (const std::string value = BoolText(flag.Value); !value.empty()) add(std::string(flag.Key) + ": " + value);
  if (VarHasValue(fUndefinedText)) add("undefinedText: " + TemplateText(V2Str(fUndefinedText)));
  if (!fFormatDisplay.empty()) add("formatDisplay: " + QuotedText(fFormatDisplay));
  if (!fFormatEdit.empty()) add("formatEdit: " + QuotedText(fFormatEdit));
  // The stored states are read, never their getters: writing calls no script function.
  if (fVisibleGetter) add("visible: " + source(fVisibleGetter, "visible"));
  else if (!fVisible) add("visible: false");
  // A getter goes before the stored state, since that state is only its last answer. Without one,
  // an entry is written just for the value that differs from the reader's default of true.
  if (fEnabledGetter) add("enabled: " + source(fEnabledGetter, "enabled"));
  else if (!fEnabled) add("enabled: false");
  // The default is the other way round here: the reader takes a missing readOnly as false, so only
  // true is written.
  if (fReadOnlyGetter) add("readOnly: " + source(fReadOnlyGetter, "readOnly"));
  else if (fReadOnly) add("readOnly: true");
  if (!fHint.empty()) add("hint: " + TemplateText(fHint));
  // The range test also guards the array index. A value outside it is left out, and the reader
  // gives Auto for a missing key.
  if (fAlignment >= EUIAlignment::Left && fAlignment <= EUIAlignment::Center)
    add(std::string("alignment: ") + kAlignmentNames[fAlignment]);
  if (fLabelAlignment == EUIAlignment::Left || fLabelAlignment == EUIAlignment::Right)
    add(std::string("labelAlignment: ") + kAlignmentNames[fLabelAlignment]);
  // A fixed colour equal to the default name, in any letter case, is left out like an empty one; a
  // getter is written whatever it would answer.
  if (fBackgroundGetter) add("background: " + source(fBackgroundGetter, "background"));
  else if (!fBackground.empty() && !AnsiSameText(fBackground, "Transparent")) add("background: " + QuotedText(fBackground));
  if (fForegroundGetter) add("foreground: " + source(fForegroundGetter, "foreground"));
  else if (!fForeground.empty() && !AnsiSameText(fForeground, "WindowText")) add("foreground: " + QuotedText(fForeground));
  if (const std::string width = SizeText(fWidth); !width.empty()) add("width: " + width);
  if (const std::string height = SizeText(fHeight); !height.empty()) add("height: " + height);

  // GetMargins makes the margins if there are none, so the four reads below need no null test.
  TUIMargins* margins = GetMargins();
  std::string sides[4];
  const Variant values[4] = {margins->GetLeft(), margins->GetTop(), margins->GetRight(), margins->GetBottom()};
  for (int i = 0; i < 4; ++i) {
    sides[i] = SizeText(values[i]);
    if (sides[i].empty()) sides[i] = "0";
  }
  // With 8 on each side the entry is margins: 8; with 8, 0, 8, 0 it is the object form with all
  // four sides; with zero on each side nothing is written.
  const bool allEqual = sides[0] == sides[1] && sides[0] == sides[2] && sides[0] == sides[3];
  // One number stands for four sides; the reader takes no text there, so equal texts keep the
  // object form.
  if (allEqual && sides[0] != "0" && sides[0][0] != '\'')
    add("margins: " + sides[0]);
  else if (!allEqual || sides[0] != "0")
    add("margins: { left: " + sides[0] + ", top: " + sides[1] + ", right: " + sides[2] + ", bottom: " + sides[3] + " }");

  // Remembers whether a list or its getter was written, because the expanded state is written only
  // along with one.
  bool subattributes = false;
  if (fSubAttributesGetter) {
    add("subattributes: " + source(fSubAttributesGetter, "subattributes"));
    subattributes = true;
  } else if (auto* list = fSubAttributes ? dynamic_cast<IUIAttributes*>(fSubAttributes.get()) : nullptr) {
    // An empty list gives an empty text and therefore no entry, the same as no list at all.
    if (const std::string code = list->JavascriptCode(); !code.empty()) {
      add("subattributes: " + code);
      subattributes = true;
    }
  } else if (fSubAttributes && fSubAttributes->Count() > 0) {
    throw Exception("Attribute `" + fName + "` holds a sub-attribute list that is no attribute list, which has no "
                    "script text.");
  }
  // An expanded attribute without sub-attributes loses this state in the text.
  if (subattributes && fExpanded) add("expanded: true");

  if (const std::string font = GetFont()->JavascriptProperites(); !font.empty()) add("font: { " + font + " }");
  if (fPossibleValuesGetter) {
    add("values: " + source(fPossibleValuesGetter, "values"));
  } else if (fPossibleValues) {
    // An empty list of values writes nothing, so reading the text back gives an attribute without
    // a list rather than with an empty one.
    if (const std::string list = fPossibleValues->JavascriptCode(); !list.empty()) add("values: " + list);
  }
  if (fValueGetter) add("value: " + source(fValueGetter, "value"));
  if (fValueSetter) add("setValue: " + source(fValueSetter, "setValue"));
  return text;
}

bool TUIAttribute::HasHandlers() {
  if (fReadOnlyGetter || fVisibleGetter || fEnabledGetter || fPossibleValuesGetter || fSubAttributesGetter ||
      fValueGetter || fValueSetter || fClick || fDoubleClick || fButtonClick || fKeyDown || fChange ||
      !fCommands.empty() || fBackgroundGetter || fForegroundGetter)
    return true;
  // Looks through the stored lists and calls no getter. ForEachItem cannot be stopped early, so
  // once something is found the short circuit keeps the remaining items from being searched.
  bool found = false;
  for (const TRef<IAttributes>* list : {&fAttributes, &fSubAttributes})
    ForEachItem(*list, [&](TUIAttribute& item) { found = found || item.HasHandlers(); });
  return found;
}

void TUIAttribute::Expand(bool withChildren) {
  SetExpanded(true);
  // The temporary reference keeps the list alive during the walk, since each SetExpanded may
  // notify a listener that replaces it. Only stored sub-attributes are followed, to any depth; the
  // child attributes are not.
  if (withChildren) ForEachItem(TRef<IAttributes>(fSubAttributes), [](TUIAttribute& item) { item.Expand(true); });
}

void TUIAttribute::Collapse(bool withChildren) {
  SetExpanded(false);
  // The same walk as in Expand. An attribute that is already collapsed raises no notification, but
  // its sub-attributes are still visited.
  if (withChildren) ForEachItem(TRef<IAttributes>(fSubAttributes), [](TUIAttribute& item) { item.Collapse(true); });
}

void TUIAttribute::Invalidate(bool withChildren) {
  // Nothing stored has changed; the three notifications make listeners read value, visibility and
  // enabled state again, which is how a new answer of a getter becomes noticed.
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
  // A text shows the label, any other value hides it. With undefined the label is hidden and its
  // text becomes empty.
  SetShowLabel(value.IsString());
  SetLabel(value.IsString() ? V2Str(value) : ScriptText(value));
}

// Copying

void TUIAttribute::Assign(const TRef<IAttribute>& source) {
  TAttribute::Assign(source);
  TUIAttribute* from = UIObjectOf(source);
  // For a source that is no TUIAttribute only the base part is copied. An attribute assigned to
  // itself stops here, before its own lists would be replaced by copies.
  if (!from || from == this) return;
  fKind = from->fKind;
  fData = from->fData;
  fDataPtr = from->fDataPtr;
  fReadOnly = from->fReadOnly;
  // Fields and getters are copied side by side and not through the setters, since SetReadOnly
  // would remove the getter and announce each property on its own.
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
  // The options object is shared with the source, not copied: a script that changes it changes it
  // for both attributes.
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
    // Fills the new list with copies of the entries, so changing a value's label here later does
    // not touch the source.
    values->Assign(from->fPossibleValues);
  } else {
    TakeValues(nullptr);
  }
  Keep(fPossibleValuesGetter, from->fPossibleValuesGetter.get());

  const auto copyList = [this](TRef<IAttributes>& slot, const TRef<IAttributes>& list) {
    // A list of another class cannot be copied by Create, so the slot is emptied as it is for no
    // list.
    TAttributes* object = ListOf(list);
    if (!object) {
      TakeList(slot, nullptr);
      return;
    }
    // Create gives a list of the source list's own class, and Assign then fills it. Taking it
    // before that means its parent is already known while the items are added.
    const TRef<TAttributes> copy = object->Create();
    TakeList(slot, TRef<IAttributes>(copy.get()));
    copy->Assign(list);
  };
  copyList(fAttributes, from->fAttributes);
  copyList(fSubAttributes, from->fSubAttributes);
  // The function itself is shared, while the list it answered last was copied above; the next
  // GetSubAttributes replaces that copy.
  Keep(fSubAttributesGetter, from->fSubAttributesGetter.get());

  Keep(fValueGetter, from->fValueGetter.get());
  Keep(fValueSetter, from->fValueSetter.get());
  Keep(fClick, from->fClick.get());
  Keep(fDoubleClick, from->fDoubleClick.get());
  Keep(fButtonClick, from->fButtonClick.get());
  Keep(fKeyDown, from->fKeyDown.get());
  Keep(fChange, from->fChange.get());
  fShortcut = from->fShortcut;

  // The field is tested instead of calling GetFont, which would create a font in the source. The
  // copy gets a font of its own, so a later change does not show in both.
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

  // Commands are objects with state, so the new attribute gets copies of them and not further
  // references.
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
  // No getter is no error and gives an empty value; a promise, in contrast, raises, because the
  // host needs the value at once.
  if (!getter) return Variant();
  // The target serves as this and as argument, as in CallOwn, but it may be any object the host
  // names and not only an attribute.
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
  // Without a setter neither callback is called, so a caller that waits for one has to check for
  // the setter itself.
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
  // In this form the handler gets two arguments, the target and then the event, and the target is
  // its this as well.
  CallWithCallbacks(*handler, ThisOf(target), std::move(onSuccess), std::move(onError), target,
                    TTypeHelper::ObjectToVariant(event));
}

void TUIAttribute::CallClick(Tv8Callable* handler, const TRef<IBaseInterface>& target, Tv8JsObject* event,
                             TSuccessCallback<Variant> onSuccess, TErrorCallback onError) {
  if (!handler) return;
  // Here the event is the only argument and the target is reachable only as this, unlike the form
  // above that takes a Variant.
  CallWithCallbacks(*handler, ThisOf(target), std::move(onSuccess), std::move(onError),
                    TTypeHelper::ObjectToVariant(event));
}

void TUIAttribute::CallKeyDown(Tv8Callable* handler, const TRef<IBaseInterface>& target, Tv8JsObject* event,
                               TSuccessCallback<Variant> onSuccess, TErrorCallback onError) {
  // A key handler is called exactly as a click handler of the interface form: the target as this,
  // the event as its argument.
  CallClick(handler, target, event, std::move(onSuccess), std::move(onError));
}

bool TUIAttribute::IsAttributeObjectExplicit(const Variant& value, TRef<IUIAttribute>& out) {
  out = nullptr;
  // Accepts only a native attribute. An object literal that IsAttributeObject would read is
  // refused here, so nothing new is ever made.
  if (TUIAttribute* native = TTypeHelper::VariantAsObject<TUIAttribute>(value)) out = TRef<IUIAttribute>(native);
  return out != nullptr;
}

// The reader

namespace {

//! The keys read from every literal, in reading order; Yes marks those that make it an attribute.
enum EKey : int {
  // Each name is the index of its row in kKeys, so the two must be changed together and in the
  // same place; kKeyCount has to stay last.
  kKind, kName, kLabel, kLabelWidth, kLabelAlignment, kLabelStyled, kLabelSuffix, kLabelRequiredText,
  kLabelOptionalText, kCaption, kText, kValue, kGetValue, kSetValue, kEditorUnderlined, kStatus, kUndefinedText,
  kChangeOnTyping, kLookupButtons, kButtonsAlwaysVisible, kType, kWidth, kHeight, kDefaultValue, kValues,
  kAttributes, kSubAttributes, kClick, kDoubleClick, kButtonClick, kKeyDown, kChange, kReadOnly, kVisible, kEnabled,
  kExpanded, kHint, kAlignment, kBackground, kForeground, kFont, kMargins, kActivePageIndex, kPages, kBorder,
  kBorderColor, kHeader, kHeaderBackground, kCommands, kData, kFormat, kFormatDisplay, kFormatEdit, kGridLines,
  kOptions, kKeyCount
};

// The array size comes from the enum: a surplus row does not compile, but a missing one leaves a
// null name at the end. By the Yes column, a literal with only a width is no plain attribute,
// while one with only a name is.
const struct {
  const char* Name;
  bool Yes;
} kKeys[kKeyCount] = {
    {"kind", false}, {"name", true}, {"label", true}, {"labelWidth", true}, {"labelAlignment", true},
    {"labelStyled", false}, {"labelSuffix", false}, {"labelRequiredText", false}, {"labelOptionalText", false},
    {"caption", true}, {"text", true}, {"value", true}, {"getValue", true}, {"setValue", true},
    {"editorUnderlined", false}, {"status", false}, {"undefinedText", false}, {"changeOnTyping", false},
    {"lookupButtons", false}, {"buttonsAlwaysVisible", false}, {"type", true}, {"width", false}, {"height", false},
    {"defaultValue", false}, {"values", true}, {"attributes", true}, {"subattributes", true}, {"click", true},
    {"doubleClick", true}, {"buttonClick", true}, {"keyDown", true}, {"change", true}, {"readOnly", true},
    {"visible", true}, {"enabled", true}, {"expanded", false}, {"hint", true}, {"alignment", true},
    {"background", true}, {"foreground", true}, {"font", true}, {"margins", true}, {"activePageIndex", true},
    {"pages", true}, {"border", true}, {"borderColor", true}, {"header", true}, {"headerBackground", true},
    {"commands", false}, {"data", false}, {"format", false}, {"formatDisplay", false}, {"formatEdit", false},
    {"gridLines", false}, {"options", true},
};

// Indexed by the kind from Field to HorizontalSplit; the reader has checked that range before it
// builds its message.
const char* const kKindNames[] = {"Field", "Panel", "Sheet", "Space", "Button", "Image", "HorizontalSplit"};

// Only undefined counts as not given. A key that holds null is given and can make the literal an
// attribute, whereas VarHasValue is the test for a usable value.
bool Given(const Variant& value) { return !value.IsEmpty(); }

//! A new attribute of the class the kind names, in the context.
TRef<TUIAttribute> NewOfKind(int32_t kind, TObject* context) {
  // A field has no class of its own and falls to the default, as would an unknown number; the
  // reader has refused those before it comes here.
  switch (kind) {
    case EUIAttributeKind::Panel: return MakeRef<TUIAttributePanel>(context);
    case EUIAttributeKind::Sheet: return MakeRef<TUIAttributeSheet>(context);
    case EUIAttributeKind::Space: return MakeRef<TUIAttributeSpace>(context);
    case EUIAttributeKind::Button: return MakeRef<TUIAttributeButton>(context);
    case EUIAttributeKind::Image: return MakeRef<TUIAttributeImage>(context);
    case EUIAttributeKind::HorizontalSplit: return MakeRef<TUIAttributeHorizontalSplit>(context);
    default: return MakeRef<TUIAttribute>(context);
  }
}

//! True when the class the kind names is T or derived from it.
template <class T>
bool KindIsA(int32_t kind) {
  // Has to list the same kinds with the same classes as NewOfKind. If they differed, a literal
  // could pass this test and the cast of the made object would then give null.
  switch (kind) {
    case EUIAttributeKind::Panel: return std::is_base_of_v<T, TUIAttributePanel>;
    case EUIAttributeKind::Sheet: return std::is_base_of_v<T, TUIAttributeSheet>;
    case EUIAttributeKind::Space: return std::is_base_of_v<T, TUIAttributeSpace>;
    case EUIAttributeKind::Button: return std::is_base_of_v<T, TUIAttributeButton>;
    case EUIAttributeKind::Image: return std::is_base_of_v<T, TUIAttributeImage>;
    case EUIAttributeKind::HorizontalSplit: return std::is_base_of_v<T, TUIAttributeHorizontalSplit>;
    default: return std::is_base_of_v<T, TUIAttribute>;
  }
}

//! A list value of "attributes", "subattributes" or "pages": the list it wraps or the list read
//! from a script array, nil for another value.
TRef<IAttributes> ReadList(TSessionBase* session, const Variant& value) {
  TRef<TUIAttributes> list;
  if (!TUIAttributes::IsAttributesObject(session, value, list)) return nullptr;
  return TRef<IAttributes>(list.get());
}

}  // namespace

template <class T>
bool TUIAttribute::IsAttributeObject(TSessionBase* session, const Variant& value, TRef<T>& out) {
  out = nullptr;
  // A native object is handed back itself and not as a copy, so the caller shares it with the
  // script.
  if (T* native = TTypeHelper::VariantAsObject<T>(value)) {
    out = TRef<T>(native);
    return true;
  }
  // A plain object only, as the other readers of this module take: a function's own "name" does
  // not make it an attribute.
  Tv8JsObject* object = ObjectLiteral(value);
  if (!object) return false;
  // Holds the literal while its getters run, since they may drop the script's last reference to
  // it.
  const TRef<Tv8JsObject> literal(object);
  // Getters of the literal run while it is read, and may read it (or one holding it) again.
  const TScriptObjectReading level(literal, "Attribute");
  Variant keys[kKeyCount];
  bool describes = false;
  // Each key is read once and in a fixed order, then only the stored answers are used: a getter in
  // the literal might have effects or answer differently the second time.
  for (int key = 0; key < kKeyCount; ++key) {
    keys[key] = literal->Get<Variant>(kKeys[key].Name);
    // The shorter name is accepted too, but doubleClick wins when both are given.
    if (key == kDoubleClick && !Given(keys[key])) keys[key] = literal->Get<Variant>("dblClick");
    describes = describes || (kKeys[key].Yes && Given(keys[key]));
  }
  // The late keys of the class the literal makes describe it too: without them a button's icon
  // or a new image's kind (which is all the writer writes of it) would not read back.
  const char* const lateNames[] = {"shortcut", "icon", "imageKind", "proportional", "stretch", "transparent", "image"};
  // An optional per key separates a key not read yet from one that was read and is undefined, so a
  // late key is read at most once, and only if something asks for it.
  std::optional<Variant> late[std::size(lateNames)];
  const auto lateKey = [&](size_t key) {
    if (!late[key]) late[key] = literal->Get<Variant>(lateNames[key]);
    return *late[key];
  };
  if (!describes) {
    // The class the literal would make comes from a valid kind or, without one, from T. An invalid
    // kind raises nothing yet, as the value may turn out to be no attribute at all.
    int32_t chosen = -1;
    if (IsNumber(keys[kKind])) {
      const double number = std::trunc(VarToDouble(keys[kKind]));
      if (number >= EUIAttributeKind::Field && number <= EUIAttributeKind::HorizontalSplit) chosen = static_cast<int32_t>(number);
    }
    const bool button = chosen >= 0 ? chosen == EUIAttributeKind::Button : std::is_same_v<T, TUIAttributeButton>;
    const bool image = chosen >= 0 ? chosen == EUIAttributeKind::Image : std::is_same_v<T, TUIAttributeImage>;
    // Buttons look at indices 0 and 1, shortcut and icon; images at 2 to 6, from imageKind to
    // image. Other classes skip the loop. After the first key found, the short circuit reads no
    // more of them.
    for (size_t key = button ? 0 : 2; (button || image) && key < (image ? std::size(lateNames) : 2); ++key)
      describes = describes || Given(lateKey(key));
  }
  // Neither an error nor an attribute: the caller may still try the value as something else, as
  // the list reader does with a class field.
  if (!describes) return false;

  int32_t kind = -1;
  if (IsNumber(keys[kKind])) {
    const double number = std::trunc(VarToDouble(keys[kKind]));
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. A
    // literal with a kind of 99 and a name raises here, while one with nothing but that kind was
    // answered with false above.
    if (!(number >= EUIAttributeKind::Field && number <= EUIAttributeKind::HorizontalSplit))
      throw Exception("Attribute's 'kind' property type is invalid.");
    kind = static_cast<int32_t>(number);
  }
  // A class that is no T would be used as one by the caller: refused before anything is made.
  if (kind >= 0 && !KindIsA<T>(kind))
    throw Exception(std::string("Attribute's 'kind' ") + kKindNames[kind] + " makes no " + T::kScriptClass +
                    ": the literal cannot be read as one.");
  TObject* context = session ? session->_js_context : nullptr;
  // Without a kind the object is a T; with one, the cast cannot fail because KindIsA has passed.
  // The temporary reference keeps the object alive until made has taken its own.
  TRef<T> made(dynamic_cast<T*>(kind < 0 ? TRef<TUIAttribute>(MakeRef<T>(context)).get() : NewOfKind(kind, context).get()));
  TUIAttribute& a = *made;

  // A function under getValue goes before one under value. A value that is no function is a plain
  // value and leaves getter null.
  Tv8Callable* getter = FunctionOf(keys[kGetValue]);
  if (!getter) getter = FunctionOf(keys[kValue]);
  TRef<IUIAttributeValues> values;
  // An array or a native list is taken here. A function under the same key leaves values null and
  // is kept as the getter further down.
  if (!TUIAttributeValues::IsAttributeValuesObject(session, keys[kValues], values)) values = nullptr;

  TFieldBinding field;
  // The name key may hold a class field instead of a text. The field then supplies the name, and
  // its definition fills in what the literal leaves out.
  const bool bound = gFieldReader && gFieldReader(keys[kName], field);
  Variant& name = keys[kName];
  Variant& label = keys[kLabel];
  Variant& type = keys[kType];
  if (bound) {
    // May be null for a bound field; label and default are then empty texts and the type is
    // dtVarString.
    const TClassField* definition = field.Definition;
    name = Variant(field.Name);
    // An absent label or label: true takes the definition's label; a text or false in the literal
    // stands.
    if (!Given(label) || (VarIsBool(label, true) && V2Bool(label, false)))
      label = Variant(definition ? definition->GetLabel() : std::string());
    if (!Given(keys[kDefaultValue]))
      keys[kDefaultValue] = Variant(definition ? V2Str(definition->GetDefaultValue()) : std::string());
    if (definition && !Given(keys[kWidth]) && !definition->GetDisplayWidth().empty())
      keys[kWidth] = Variant(definition->GetDisplayWidth());
    if (definition && !Given(keys[kHeight]) && !definition->GetDisplayHeight().empty())
      keys[kHeight] = Variant(definition->GetDisplayHeight());
    if (!Given(type))
      type = Variant(static_cast<int32_t>(definition ? definition->GetDataType() : TDataClassField::DataType::dtVarString));
    // A format in the literal keeps both of the definition's formats out. Otherwise they would
    // fill the specific keys and win over it when the formats are stored below.
    const bool format = VarHasValue(keys[kFormat]);
    if (definition && !format && !VarHasValue(keys[kFormatDisplay]) && !definition->GetFormatDisplay().empty())
      keys[kFormatDisplay] = Variant(definition->GetFormatDisplay());
    if (definition && !format && !VarHasValue(keys[kFormatEdit]) && !definition->GetFormatEdit().empty())
      keys[kFormatEdit] = Variant(definition->GetFormatEdit());
  } else if (!Given(type)) {
    // Without a field or a type, the type follows the plain value, or else the first possible
    // value. Values of 5 and 6 with no value given make an integer type out of the 5, for example.
    if (!getter && Given(keys[kValue])) type = Variant(static_cast<int32_t>(TypeFromVariant(keys[kValue])));
    else if (values && values->Count() > 0)
      type = Variant(static_cast<int32_t>(TypeFromVariant(values->Get(0)->GetValue())));
  }

  // From here on the fields are written directly. The attribute is new, so there is no listener to
  // tell and no old getter to remove.
  a.fName = V2Str(name);
  // 13 is the type number used when none of the steps above found one.
  a.fType = static_cast<TDataClassField::DataType>(static_cast<uint8_t>(V2Int(type, 13)));
  a.fData = keys[kData];
  a.fValue = keys[kValue];
  // A type given as open is settled by the value, just as SetValueAsync does for a value set
  // later.
  if (a.fType == TDataClassField::DataType::dtSpec) a.fType = TypeFromVariant(keys[kValue]);
  Keep(a.fValueGetter, getter);
  Keep(a.fValueSetter, FunctionOf(keys[kSetValue]));
  a.fDefaultValue = keys[kDefaultValue];
  a.fEditorUnderlined = keys[kEditorUnderlined];
  a.fStatus = keys[kStatus];
  a.fUndefinedText = keys[kUndefinedText];
  a.fChangeOnTyping = keys[kChangeOnTyping];
  a.fLookupButtons = keys[kLookupButtons];
  a.fButtonsAlwaysVisible = keys[kButtonsAlwaysVisible];
  a.fGridLines = keys[kGridLines];
  a.TakeValues(values);
  Keep(a.fPossibleValuesGetter, FunctionOf(keys[kValues]));
  // A native list is not copied: it moves to the new attribute, which becomes its parent. Anything
  // that is no list leaves the slot empty.
  if (const TRef<IAttributes> list = ReadList(session, keys[kAttributes])) {
    a.CheckNoCycle(list);
    a.TakeList(a.fAttributes, list);
  }
  if (const TRef<IAttributes> list = ReadList(session, keys[kSubAttributes])) {
    a.CheckNoCycle(list);
    a.TakeList(a.fSubAttributes, list);
  }
  // A function here was no list for ReadList, so the stored list stays empty until
  // GetSubAttributes first calls it.
  Keep(a.fSubAttributesGetter, FunctionOf(keys[kSubAttributes]));
  a.fReadOnly = V2Bool(keys[kReadOnly], false);
  Keep(a.fReadOnlyGetter, FunctionOf(keys[kReadOnly]));
  // A missing visible or enabled means true, a missing readOnly or expanded false; the writer
  // leaves out exactly these defaults.
  a.fVisible = V2Bool(keys[kVisible], true);
  Keep(a.fVisibleGetter, FunctionOf(keys[kVisible]));
  a.fEnabled = V2Bool(keys[kEnabled], true);
  Keep(a.fEnabledGetter, FunctionOf(keys[kEnabled]));
  a.fExpanded = V2Bool(keys[kExpanded], false);
  a.fWidth = keys[kWidth];
  a.fHeight = keys[kHeight];

  // Caption replaces the label for panels and buttons, text does so for spaces. Converting to text
  // here makes the label test below see a string, so it is shown.
  if ((a.fKind == EUIAttributeKind::Panel || a.fKind == EUIAttributeKind::Button) && VarHasValue(keys[kCaption]))
    label = Variant(V2Str(keys[kCaption]));
  if (a.fKind == EUIAttributeKind::Space && VarHasValue(keys[kText])) label = Variant(V2Str(keys[kText]));
  const bool booleanLike = VarIsBool(label, true);
  // A text is shown, true shows the label without giving a text, and false or a missing label
  // hides it.
  a.fShowLabel = label.IsString() || (booleanLike && V2Bool(label, false));
  // Skipped for Booleans so that label: false does not leave the word false as the label's text.
  if (!booleanLike) a.fLabel = V2Str(label);

  a.fLabelWidth = keys[kLabelWidth];
  a.fLabelAlignment = V2Int(keys[kLabelAlignment], EUIAlignment::Auto);
  a.fLabelStyled = keys[kLabelStyled];
  a.fLabelSuffix = keys[kLabelSuffix];
  a.fLabelRequiredText = keys[kLabelRequiredText];
  a.fLabelOptionalText = keys[kLabelOptionalText];
  a.fHint = V2Str(keys[kHint]);
  a.fAlignment = V2Int(keys[kAlignment], EUIAlignment::Auto);
  a.fBackground = V2Str(keys[kBackground]);
  Keep(a.fBackgroundGetter, FunctionOf(keys[kBackground]));
  a.fForeground = V2Str(keys[kForeground]);
  Keep(a.fForegroundGetter, FunctionOf(keys[kForeground]));
  Keep(a.fClick, FunctionOf(keys[kClick]));
  Keep(a.fDoubleClick, FunctionOf(keys[kDoubleClick]));
  Keep(a.fButtonClick, FunctionOf(keys[kButtonClick]));
  Keep(a.fKeyDown, FunctionOf(keys[kKeyDown]));
  Keep(a.fChange, FunctionOf(keys[kChange]));
  // Each format falls back to the common one on its own: with format 0.00 and formatEdit 0, the
  // display uses 0.00 and the editor 0.
  a.fFormatDisplay = V2Str(VarHasValue(keys[kFormatDisplay]) ? keys[kFormatDisplay] : keys[kFormat]);
  a.fFormatEdit = V2Str(VarHasValue(keys[kFormatEdit]) ? keys[kFormatEdit] : keys[kFormat]);
  if (VarHasValue(keys[kOptions]))
    a.SetOptions(TTypeHelper::VariantAsObject<Tv8JsObject>(keys[kOptions]));

  if (auto* sheet = dynamic_cast<TUIAttributeSheet*>(&a)) {
    // Comes after the attributes key and fills the same slot, so pages wins when a sheet's literal
    // has both.
    if (const TRef<IAttributes> list = ReadList(session, keys[kPages])) {
      a.CheckNoCycle(list);
      a.TakeList(a.fAttributes, list);
    }
    const Variant& index = keys[kActivePageIndex];
    // The active page is given as a number or as the page itself. A page is looked up among the
    // sheet's attributes and turned into its index; one that is not there leaves the default.
    if (IsNumber(index)) {
      sheet->fActivePage = V2Int(index, 0);
    } else if (TUIAttribute* page = TTypeHelper::VariantAsObject<TUIAttribute>(index); page && a.fAttributes) {
      for (int32_t i = 0; i < a.fAttributes->Count(); ++i)
        if (UIObjectOf(a.fAttributes->Get(i)) == page) {
          sheet->fActivePage = i;
          break;
        }
    }
    sheet->fBorderColor = V2Str(keys[kBorderColor]);
  }
  if (auto* panel = dynamic_cast<TUIAttributePanel*>(&a)) {
    // Border and header default to true, which is why the panel's writer has entries only for
    // false.
    panel->fBorder = V2Bool(keys[kBorder], true);
    panel->fBorderColor = V2Str(keys[kBorderColor]);
    panel->fHeader = V2Bool(keys[kHeader], true);
    panel->fHeaderBackground = V2Str(keys[kHeaderBackground]);
  }
  TRef<TUIFont> font;
  // A value that is no font leaves the field null, and GetFont makes the default one when it is
  // first needed.
  if (TUIFont::IsFontObject(session, keys[kFont], font)) a.fFont = font;
  TRef<TUIMargins> margins;
  if (TUIMargins::IsMarginsObject(session, keys[kMargins], margins)) {
    a.fMargins = margins;
  } else if (IsNumber(keys[kMargins])) {
    // A single number stands for the four sides, the counterpart of the short form the writer uses
    // for equal sides. It is read as an integer.
    const Variant side(V2Int(keys[kMargins], 0));
    TUIMargins* own = a.GetMargins();
    own->SetLeft(side);
    own->SetTop(side);
    own->SetRight(side);
    own->SetBottom(side);
  }
  // The late keys of the kinds that have them.
  if (auto* button = dynamic_cast<TUIAttributeButton*>(&a)) {
    // The numbers are positions in lateNames, so that array cannot be reordered alone. A key
    // already read while deciding what the literal is comes from the cache.
    a.fShortcut = V2Str(lateKey(0));
    button->fIcon = V2Str(lateKey(1));
  }
  if (auto* image = dynamic_cast<TUIAttributeImage*>(&a)) {
    image->fImageKind = V2Int(lateKey(2), EUIImageKind::Icon);
    image->fProportional = V2Bool(lateKey(3), false);
    image->fStretch = V2Bool(lateKey(4), false);
    image->fTransparent = V2Bool(lateKey(5), false);
    // A value in the literal goes before image, which is used only when the attribute has no value
    // yet.
    if (!VarHasValue(a.GetValue())) a.fValue = lateKey(6);
  }
  // Done last: functions in the command literals run while they are read and get this attribute as
  // their this, so it should be filled by then.
  a.fCommands = TUIAttributeCommand::From(session, &a, keys[kCommands]);
  out = std::move(made);
  return true;
}

// The template's body is in this file only, so each class that others read attributes as needs its
// instantiation here; a new kind without one fails at link time.
template KS_CLIENT_API bool TUIAttribute::IsAttributeObject<TUIAttribute>(TSessionBase*, const Variant&,
                                                                      TRef<TUIAttribute>&);
template KS_CLIENT_API bool TUIAttribute::IsAttributeObject<TUIAttributePanel>(TSessionBase*, const Variant&,
                                                                           TRef<TUIAttributePanel>&);
template KS_CLIENT_API bool TUIAttribute::IsAttributeObject<TUIAttributeSheet>(TSessionBase*, const Variant&,
                                                                           TRef<TUIAttributeSheet>&);
template KS_CLIENT_API bool TUIAttribute::IsAttributeObject<TUIAttributeHorizontalSplit>(
    TSessionBase*, const Variant&, TRef<TUIAttributeHorizontalSplit>&);
template KS_CLIENT_API bool TUIAttribute::IsAttributeObject<TUIAttributeSpace>(TSessionBase*, const Variant&,
                                                                           TRef<TUIAttributeSpace>&);
template KS_CLIENT_API bool TUIAttribute::IsAttributeObject<TUIAttributeButton>(TSessionBase*, const Variant&,
                                                                            TRef<TUIAttributeButton>&);
template KS_CLIENT_API bool TUIAttribute::IsAttributeObject<TUIAttributeImage>(TSessionBase*, const Variant&,
                                                                           TRef<TUIAttributeImage>&);

TUIAttribute* TUIAttribute::HandOver(TRef<TUIAttribute>&& attribute) noexcept {
  // Detach gives the object up without releasing it, so the raw pointer stays valid for the
  // caller, who takes over responsibility for it. An empty reference gives null.
  TUIAttribute* object = attribute.Detach();
  if (object) object->AfterConstruction();
  return object;
}

bool TUIAttribute::IsAttributeObject(TSessionBase* session, const Variant& value, TRef<IUIAttribute>& out) {
  TRef<TUIAttribute> attribute;
  const bool read = IsAttributeObject<TUIAttribute>(session, value, attribute);
  // Null when nothing was read, so the result and the reference agree.
  out = TRef<IUIAttribute>(attribute.get());
  return read;
}

// ---------------------------------------------------------------------------------------------
// TUIAttributeValue

TUIAttributeValue::TUIAttributeValue(TObject* context) noexcept : Tv8Object(context, nullptr) {}

TUIAttributeValue::TUIAttributeValue(TObject* context, const Variant& valueOrDict, const std::string& label,
                                     const std::string& icon)
    : Tv8Object(context, nullptr) {
  if (Tv8JsObject* object = ObjectLiteral(valueOrDict)) {
    // From a literal, its three keys are used and the other parameters ignored. The value is
    // turned into text here, so 5 is kept as the text 5, whereas IsAttributeValueObject keeps the
    // number.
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
  // The label goes into the owner's name so that, in a long list, the message about a value
  // without a literal tells which entry it was.
  return "new AttributeValue( " + ValueText(fValue, "AttributeValue `" + fLabel + "`") + ", " + QuotedText(fLabel) +
         ", " + QuotedText(fIcon) + " )";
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
    // Without a value key the object is no attribute value. A null there is accepted, since null
    // may be one of the choices.
    if (entry.IsEmpty()) return false;
    TRef<TUIAttributeValue> made = MakeRef<TUIAttributeValue>(context);
    made->fValue = entry;
    made->fLabel = ScriptText(object->Get<Variant>("label"));
    made->fIcon = ScriptText(object->Get<Variant>("icon"));
    out = std::move(made);
    return true;
  }
  // A bare text is a value with neither label nor icon. Other bare values, a number for instance,
  // are refused and need the object form.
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
  // Source may be a plain attribute value; the base has then copied what both have, and the
  // identifier here stays.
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
  // Stricter than the base reader: the label is required as well, and a bare text is not accepted.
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
  // The owning attribute passes the change on to its listeners. A list without an owner, such as
  // one still being built by the reader, tells nobody.
  if (fParent) fParent->DoChange(EUIAttributeChangeKind::Values);
}

TRef<IUIAttributeValue> TUIAttributeValues::Add(const TRef<IUIAttributeValue>& value) {
  if (fReadOnly) throw Exception(kValuesReadOnlyMessage);
  auto* object = value ? dynamic_cast<TUIAttributeValue*>(value->_obj()) : nullptr;
  // The interface alone is not enough, because the list stores the implementing objects; null ends
  // in the same message.
  if (!object) throw Exception("Only AttributeValue objects can be added to an AttributeValues list.");
  fList.Add(object);
  Changed();
  return value;
}

TRef<IUIAttributeValue> TUIAttributeValues::Add(const Variant& value, const std::string& label) {
  // Value may also be an object literal, in which case the constructor takes the label from it and
  // not from the parameter.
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
  // Announced even if the list was empty already, so each Clear gives exactly one notification.
  Changed();
}

TRef<IUIAttributeValue> TUIAttributeValues::Get(int32_t index) {
  return TRef<IUIAttributeValue>(fList.GetObject(index));
}

TRef<IUIAttributeValue> TUIAttributeValues::Find(const Variant& value) {
  for (int32_t i = 0; i < fList.GetCount(); ++i)
    if (TVarUtils::IsSame(fList.GetObject(i)->GetValue(), value)) return TRef<IUIAttributeValue>(fList.GetObject(i));
  // Null means not found; with equal values in the list, the first one is the answer.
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
  const int32_t count = fList.GetCount();
  // The empty text, rather than a pair of brackets, lets the attribute's writer leave out the
  // whole entry.
  if (count == 0) return {};
  // Two spaces per level: for an owner at level 1 the entries are indented by 4 and the closing
  // bracket by 2. It is never below 2, so the subtraction further down cannot wrap around.
  const size_t indent = 2 + (fParent ? 2 * static_cast<size_t>(fParent->Level()) : 0);
  std::string text = "[\n";
  for (int32_t i = 0; i < count; ++i) {
    if (i) text += ", \n";
    text.append(indent, ' ');
    text += fList.GetObject(i)->JavascriptCode();
  }
  text += '\n';
  text.append(indent - 2, ' ');
  return text + "]";
}

void TUIAttributeValues::Assign(const TRef<IUIAttributeValues>& source) {
  Clear();
  if (!source) return;
  const int32_t count = source->Count();
  for (int32_t i = 0; i < count; ++i) {
    const TRef<TUIAttributeValue> copy = MakeRef<TUIAttributeValue>(_js_context);
    copy->Assign(source->Get(i));
    // Added to the inner list and not through Add, which would refuse when this list is read-only
    // and would announce each entry. The Clear above has already given the one notification.
    fList.Add(copy.get());
  }
  fReadOnly = source->GetReadOnly();
}

void TUIAttributeValues::CheckValuesType(const std::string& attributeName, TDataClassField::DataType dataType) {
  for (int32_t i = 0; i < fList.GetCount(); ++i) {
    TUIAttributeValue* item = fList.GetObject(i);
    const Variant value = item->GetValue();
    // Null and undefined fit any attribute type, so an entry for no choice can stand in a list of
    // integers.
    if (value.IsEmpty() || value.IsNull()) continue;
    const TDataClassField::DataType type = TAttribute::TypeFromVariant(value);
    // The types must be the same, with no conversion between numeric ones: a value whose type
    // comes out as an integer is refused for an attribute of type dtDouble.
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
      // Elements that cannot be read as a value are passed over without an error, so the list may
      // be shorter than the array. The list has no owner yet, so adding notifies nobody.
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
  // The list is tried first, and only a failure asks whether the answer was a promise, which
  // raises with its own message. Any other answer, undefined included, means no list.
  if (TUIAttributeValues::IsAttributeValuesObject(getter.js_session(), result, list)) return list;
  if (IsPromise(result)) throw Exception(kValuesGetterPromiseMessage);
  return nullptr;
}

}  // namespace

TRef<IUIAttributeValues> TUIAttributeValues::CallValuesGetter(Tv8Callable* getter, const Variant& target) {
  if (!getter) return nullptr;
  // The target is both this and the argument, as for the other getters, so functions and arrow
  // functions both reach it.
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
  // The commands hold their functions through Keep as attributes do, so these must be let go here
  // to become weak again.
  Keep(_funcExecute, nullptr);
  Keep(_funcIsEnabled, nullptr);
}

TRef<TUIAttributeCommand> TUIAttributeCommand::Create(TSessionBase* session, Tv8Object* thisObject,
                                                      Tv8JsObject* dict) {
  // Held from the start: a read that fails destroys the command, letting its functions go.
  TRef<TUIAttributeCommand> command = MakeRef<TUIAttributeCommand>(session ? session->_js_context : nullptr);
  // Has to come before Read, because functions among the dictionary's texts are called at once
  // with this object as their this.
  command->SetThis(thisObject);
  // Without a dictionary the result is an empty command with nothing to execute.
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
    // A text may be given as a function. It is called once, now, and its answer stored, so the
    // label does not follow later changes.
    if (Tv8Callable* function = FunctionOf(value)) value = function->CallAsFunction<Variant>(self);
    text.Field = ScriptText(value);
  }
  const Variant command = dict.Get<Variant>("command");
  // The function is required only for a command that has a label; one without may do without it,
  // and Execute then does nothing.
  if (Tv8Callable* function = FunctionOf(command)) Keep(_funcExecute, function);
  else if (!_label.empty()) throw Exception(kAttributeCommandFunctionMessage);
  const Variant enabled = dict.Get<Variant>("enabled");
  if (Tv8Callable* function = FunctionOf(enabled)) {
    Keep(_funcIsEnabled, function);
    // The flag must be false for the function to be asked at all, because IsEnabled returns true
    // as soon as the flag is set.
    _isEnabled = false;
  } else if (!enabled.IsEmpty()) {
    // A key that is missing leaves the field's initial state; null is not missing and is
    // converted, with false as the fallback.
    _isEnabled = V2Bool(enabled, false);
  }
}

TUIAttributeCommands TUIAttributeCommand::From(TSessionBase* session, Tv8Object* thisObject, const Variant& value) {
  if (!VarHasValue(value)) return {};
  // No value is an empty list, but a value that is no array raises, so a single command written
  // without brackets is noticed.
  if (!value.IsArray()) throw Exception(kAttributeCommandsArrayMessage);
  // Reading an element runs its functions, which may collect the others.
  const TScriptArrayElements kept(value);
  const std::vector<Variant>& elements = kept.Elements();
  TUIAttributeCommands list;
  list.reserve(elements.size());
  for (const Variant& element : elements) {
    if (TUIAttributeCommand* native = TTypeHelper::VariantAsObject<TUIAttributeCommand>(element)) {
      // A native command is shared, not copied, and from now on runs for this object, even if it
      // was made for another.
      native->SetThis(thisObject);
      list.push_back(TRef<IUIAttributeCommand>(native));
    } else if (Tv8JsObject* object = ObjectLiteral(element)) {
      list.push_back(TRef<IUIAttributeCommand>(Create(session, thisObject, object).get()));
    } else {
      // An element that is no command keeps its place as null, so the indices agree with the
      // script's array; whoever walks the list has to expect nulls.
      list.push_back(nullptr);
    }
  }
  return list;
}

bool TUIAttributeCommand::IsEnabled(const TRef<IBaseInterface>& target) {
  // A fixed true goes first, then the function, and without a function a false flag is final.
  if (_isEnabled) return true;
  if (!_funcIsEnabled) return false;
  // Held by a local reference, as the function may change or drop its own command while it runs.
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
  // Same precaution as in IsEnabled: the function must survive a command that is replaced while it
  // executes.
  const TRef<Tv8Callable> function = _funcExecute;
  CallWithCallbacks(*function, ThisObject(), std::move(onSuccess), std::move(onError), TargetVariant(target));
}

void TUIAttributeCommand::Assign(const TRef<IUIAttributeCommand>& source) {
  auto* from = source ? dynamic_cast<TUIAttributeCommand*>(source->_obj()) : nullptr;
  if (!from || from == this) return;
  // The copy runs with the same this as its source; only SetThis gives it another.
  SetThis(from->ThisObject());
  _name = from->_name;
  _label = from->_label;
  _shortcut = from->_shortcut;
  _icon = from->_icon;
  Keep(_funcExecute, from->_funcExecute.get());
  Keep(_funcIsEnabled, from->_funcIsEnabled.get());
  _isEnabled = from->_isEnabled;
}

// The object is asked for through its link at each use, so the answer can be null and the callers
// must allow for that.
Tv8Object* TUIAttributeCommand::ThisObject() const noexcept { return _this ? _this->Target() : nullptr; }

// Stores the object's link and no reference to the object itself: the attribute holds its
// commands, and a reference back would close a circle that keeps both alive.
void TUIAttributeCommand::SetThis(Tv8Object* thisObject) { _this = thisObject ? thisObject->Link() : nullptr; }

void TUIAttributeCommand::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }

TUIAttributeCommands TUIAttribute::CopyCommands(const TUIAttributeCommands& commands) {
  TUIAttributeCommands copies;
  copies.reserve(commands.size());
  for (const TRef<IUIAttributeCommand>& command : commands) {
    const TRef<TUIAttributeCommand> copy = MakeRef<TUIAttributeCommand>(_js_context);
    // Assign goes through Keep, so each copy has its own hold on the functions and can be
    // destroyed independently of the source.
    copy->Assign(command);
    copies.push_back(TRef<IUIAttributeCommand>(copy.get()));
  }
  return copies;
}

}  // namespace kestrova

// ---------------------------------------------------------------------------------------------
// The kinds

namespace kestrova {

namespace {

// The writers use this to decide between an empty constructor call and one with an object; a text
// of nothing but white space counts as empty.
bool Blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

//! A colour entry unless the colour is empty or one of the writer's two defaults (letter case
//! ignored).
void AddColour(std::string& text, const char* key, const std::string& colour, const char* one, const char* other) {
  if (colour.empty() || AnsiSameText(colour, one) || AnsiSameText(colour, other)) return;
  if (!text.empty()) text += ", ";
  text += std::string(key) + ": " + QuotedJsString(colour);
}

//! The container forms: "new C( { P } )", "new C( { P, attributes: L } )" with sub-attributes,
//! "new C( { P }, L )" with children only.
std::string ContainerCode(const char* cls, const std::string& properties, const std::string& children,
                          bool subAttributes) {
  const std::string head = std::string("new ") + cls + "( { " + properties;
  if (children.empty()) return head + " } )";
  // With sub-attributes present the children move into the object as a named entry; otherwise they
  // follow it as the second argument.
  if (subAttributes) return head + ", attributes: " + children + " } )";
  return head + " }, " + children + " )";
}

//! The child list of a container's array constructor: a new list of the live script context.
TRef<IAttributes> NewChildList(TObject* context, const std::vector<TRef<IUIAttribute>>& items) {
  auto* scripts = dynamic_cast<Tv8Context*>(context);
  // Refuses a context that is no script context or whose context is gone, before a list is made
  // that could have no script object.
  if (!scripts || !scripts->_context) throw Exception("Cannot create V8Object without JSContext!");
  const TRef<TUIAttributes> list = MakeRef<TUIAttributes>(context, items);
  return TRef<IAttributes>(list.get());
}

// Indexed by the image kind from Binary to Icon; the writer tests the range first and writes a
// kind outside it by its number.
const char* const kImageKindEntries[] = {"imageKind: ImageKind.Binary", "imageKind: ImageKind.Base64",
                                         "imageKind: ImageKind.File", "imageKind: ImageKind.Url",
                                         "imageKind: ImageKind.Icon"};

}  // namespace

void TUIAttribute::AddEntry(std::string& text, const std::string& entry) {
  if (!text.empty()) text += ", ";
  text += entry;
}

std::string TUIAttribute::ChildrenCode() {
  auto* list = fAttributes ? dynamic_cast<IUIAttributes*>(fAttributes.get()) : nullptr;
  // Empty for no list, for an empty list and for one of another class, so ContainerCode needs only
  // one test.
  return list ? list->JavascriptCode() : std::string();
}

// Looks at the stored list and runs no getter; sub-attributes that a getter has not yet given do
// not count.
bool TUIAttribute::HasStoredSubAttributes() { return fSubAttributes && fSubAttributes->Count() > 0; }

// Panel

TUIAttributePanel::TUIAttributePanel(TObject* context, const std::string& caption) : TUIAttribute(context) {
  // The reader and the writer both go by fKind, here to use caption for the label, so each kind's
  // constructor has to set it.
  fKind = EUIAttributeKind::Panel;
  fLabel = caption;
}

TUIAttributePanel::~TUIAttributePanel() = default;

TRef<TAttribute> TUIAttributePanel::Create() { return MakeRef<TUIAttributePanel>(_js_context); }

void TUIAttributePanel::Assign(const TRef<IAttribute>& source) {
  TUIAttribute::Assign(source);
  auto* from = dynamic_cast<TUIAttributePanel*>(TAttribute::ObjectOf(source));
  // The base has copied the common part by now; a source of another kind has no header or border
  // to give, and the panel keeps its own.
  if (!from || from == this) return;
  fHeader = from->fHeader;
  fHeaderBackground = from->fHeaderBackground;
  fBorder = from->fBorder;
  fBorderColor = from->fBorderColor;
}

void TUIAttributePanel::SetBorder(bool value) {
  if (fBorder == value) return;
  fBorder = value;
  Notify(EUIAttributeChangeKind::Appearance);
}

void TUIAttributePanel::SetHeader(bool value) {
  if (fHeader == value) return;
  fHeader = value;
  Notify(EUIAttributeChangeKind::Appearance);
}

std::string TUIAttributePanel::JavascriptProperites() {
  std::string text = TUIAttribute::JavascriptProperites();
  // Only what differs from the reader's defaults is written: a visible border or header has no
  // entry, nor has a colour that is empty or one of the two default names.
  if (!fBorder) AddEntry(text, "border: false");
  AddColour(text, "borderColor", fBorderColor, "BtnShadow", "DarkGrey");
  if (!fHeader) AddEntry(text, "header: false");
  AddColour(text, "headerBackground", fHeaderBackground, "BtnFace", "LightGrey");
  return text;
}

std::string TUIAttributePanel::JavascriptCode() {
  return ContainerCode("AttributePanel", JavascriptProperites(), ChildrenCode(), HasStoredSubAttributes());
}

// Sheet

TUIAttributeSheet::TUIAttributeSheet(TObject* context) : TUIAttribute(context) { fKind = EUIAttributeKind::Sheet; }

// Delegates to the plain constructor, so the kind is already set when the pages are taken as the
// sheet's attributes.
TUIAttributeSheet::TUIAttributeSheet(TObject* context, const TRef<IUIAttributes>& pages) : TUIAttributeSheet(context) {
  TakeChildren(TRef<IAttributes>(pages.get()));
}

TUIAttributeSheet::TUIAttributeSheet(TObject* context, const std::vector<TRef<IUIAttribute>>& pages)
    : TUIAttributeSheet(context) {
  TakeChildren(NewChildList(context, pages));
}

TUIAttributeSheet::~TUIAttributeSheet() = default;

TRef<TAttribute> TUIAttributeSheet::Create() { return MakeRef<TUIAttributeSheet>(_js_context); }

void TUIAttributeSheet::Assign(const TRef<IAttribute>& source) {
  TUIAttribute::Assign(source);
  auto* from = dynamic_cast<TUIAttributeSheet*>(TAttribute::ObjectOf(source));
  if (!from || from == this) return;
  fBorderColor = from->fBorderColor;
  fActivePage = from->fActivePage;
}

TRef<IUIAttribute> TUIAttributeSheet::ActivePage() {
  const TRef<IAttributes> pages = GetAttributes();
  // The index is stored without a check against the pages, so it may point past the end after
  // pages were removed; null is the answer then.
  if (!pages || fActivePage < 0 || fActivePage >= pages->Count()) return nullptr;
  return TRef<IUIAttribute>(UIObjectOf(pages->Get(fActivePage)));
}

std::string TUIAttributeSheet::JavascriptProperites() {
  std::string text = TUIAttribute::JavascriptProperites();
  // Page 0 is the default and is left out, as is a negative index.
  if (fActivePage > 0) AddEntry(text, "activePageIndex: " + std::to_string(fActivePage));
  AddColour(text, "borderColor", fBorderColor, "BtnShadow", "DarkGrey");
  return text;
}

std::string TUIAttributeSheet::JavascriptCode() {
  return ContainerCode("AttributeSheet", JavascriptProperites(), ChildrenCode(), HasStoredSubAttributes());
}

// Horizontal split

TUIAttributeHorizontalSplit::TUIAttributeHorizontalSplit(TObject* context) : TUIAttribute(context) {
  fKind = EUIAttributeKind::HorizontalSplit;
}

TUIAttributeHorizontalSplit::TUIAttributeHorizontalSplit(TObject* context, const TRef<IUIAttributes>& children)
    : TUIAttributeHorizontalSplit(context) {
  TakeChildren(TRef<IAttributes>(children.get()));
}

TUIAttributeHorizontalSplit::TUIAttributeHorizontalSplit(TObject* context,
                                                         const std::vector<TRef<IUIAttribute>>& children)
    : TUIAttributeHorizontalSplit(context) {
  TakeChildren(NewChildList(context, children));
}

TUIAttributeHorizontalSplit::~TUIAttributeHorizontalSplit() = default;

TRef<TAttribute> TUIAttributeHorizontalSplit::Create() { return MakeRef<TUIAttributeHorizontalSplit>(_js_context); }

std::string TUIAttributeHorizontalSplit::JavascriptCode() {
  const std::string properties = JavascriptProperites(), children = ChildrenCode();
  // Without properties the children are the only argument, so no empty object is written in front
  // of them.
  if (Blank(properties))
    return children.empty() ? std::string("new AttributeHorizontalSplit()")
                            : "new AttributeHorizontalSplit( " + children + " )";
  return ContainerCode("AttributeHorizontalSplit", properties, children, HasStoredSubAttributes());
}

// Space

TUIAttributeSpace::TUIAttributeSpace(TObject* context, const std::string& name) : TUIAttribute(context) {
  fKind = EUIAttributeKind::Space;
  fName = name;
}

TUIAttributeSpace::~TUIAttributeSpace() = default;

TRef<TAttribute> TUIAttributeSpace::Create() { return MakeRef<TUIAttributeSpace>(_js_context); }

std::string TUIAttributeSpace::JavascriptCode() {
  const std::string properties = JavascriptProperites();
  return Blank(properties) ? std::string("new AttributeSpace()") : "new AttributeSpace( { " + properties + " } )";
}

// Button

TUIAttributeButton::TUIAttributeButton(TObject* context) : TUIAttribute(context) { fKind = EUIAttributeKind::Button; }

TUIAttributeButton::TUIAttributeButton(TObject* context, const std::string&, const std::string&,
                                       const std::string& icon)
    : TUIAttributeButton(context) {
  fIcon = icon;
}

TUIAttributeButton::~TUIAttributeButton() = default;

TRef<TAttribute> TUIAttributeButton::Create() { return MakeRef<TUIAttributeButton>(_js_context); }

void TUIAttributeButton::Assign(const TRef<IAttribute>& source) {
  TUIAttribute::Assign(source);
  auto* from = dynamic_cast<TUIAttributeButton*>(TAttribute::ObjectOf(source));
  // The shortcut needs no copy here, as its field is in the base class and is copied there.
  if (from && from != this) fIcon = from->fIcon;
}

std::string TUIAttributeButton::JavascriptProperites() {
  std::string text = TUIAttribute::JavascriptProperites();
  // Icon and shortcut are the two late keys the reader looks for in a button's literal, so a
  // button with nothing but an icon reads back as a button.
  if (!fIcon.empty()) AddEntry(text, "icon: " + QuotedJsString(fIcon));
  if (const std::string shortcut = GetShortcut(); !shortcut.empty()) AddEntry(text, "shortcut: " + QuotedJsString(shortcut));
  return text;
}

std::string TUIAttributeButton::JavascriptCode() {
  const std::string properties = JavascriptProperites();
  return Blank(properties) ? std::string("new AttributeButton()") : "new AttributeButton( { " + properties + " } )";
}

// Image

TUIAttributeImage::TUIAttributeImage(TObject* context) : TUIAttribute(context) { fKind = EUIAttributeKind::Image; }

TUIAttributeImage::TUIAttributeImage(TObject* context, const Variant& image)
    : TUIAttribute(context, std::string(), image) {
  // The image itself is the attribute's ordinary value, passed to the base with an empty name;
  // only the way to read it is stored in this class.
  fKind = EUIAttributeKind::Image;
}

TUIAttributeImage::~TUIAttributeImage() = default;

TRef<TAttribute> TUIAttributeImage::Create() { return MakeRef<TUIAttributeImage>(_js_context); }

void TUIAttributeImage::Assign(const TRef<IAttribute>& source) {
  TUIAttribute::Assign(source);
  auto* from = dynamic_cast<TUIAttributeImage*>(TAttribute::ObjectOf(source));
  if (!from || from == this) return;
  fImageKind = from->fImageKind;
  fProportional = from->fProportional;
  fStretch = from->fStretch;
  fTransparent = from->fTransparent;
}

void TUIAttributeImage::SetImageKind(int32_t value) {
  if (fImageKind == value) return;
  fImageKind = value;
  // Announced as a change of the value, while the three flags below count as Appearance.
  Notify(EAttributeChangeKind::Value);
}

void TUIAttributeImage::StoreFlag(bool& field, bool value) {
  if (field == value) return;
  field = value;
  Notify(EUIAttributeChangeKind::Appearance);
}

void TUIAttributeImage::SetProportional(bool value) { StoreFlag(fProportional, value); }
void TUIAttributeImage::SetStretch(bool value) { StoreFlag(fStretch, value); }
void TUIAttributeImage::SetTransparent(bool value) { StoreFlag(fTransparent, value); }

std::string TUIAttributeImage::JavascriptProperites() {
  std::string text = TUIAttribute::JavascriptProperites();
  // A kind outside the five is kept by its number, so that the text gives it back.
  if (fImageKind >= EUIImageKind::Binary && fImageKind <= EUIImageKind::Icon) AddEntry(text, kImageKindEntries[fImageKind]);
  else AddEntry(text, "imageKind: " + std::to_string(fImageKind));
  // Binary images get no image entry, so their data is missing from the text. For the other kinds
  // GetValue is used, which means that a value getter runs while the text is written.
  if (fImageKind != EUIImageKind::Binary) {
    const Variant image = GetValue();
    // An image whose text is empty (a value that is no text, say) is written as none: its "image:
    // ''" would read back as no image and be left out the next time.
    std::string path = VarHasValue(image) ? V2Str(image) : std::string();
    if (!path.empty()) {
      // A file path is written with "/" whatever the platform's delimiter.
      constexpr char delimiter = std::filesystem::path::preferred_separator;
      // Only for files, where the delimiter depends on the platform; URLs and the other kinds keep
      // their text unchanged.
      if (fImageKind == EUIImageKind::File && delimiter != '/') std::replace(path.begin(), path.end(), delimiter, '/');
      AddEntry(text, "image: " + QuotedJsString(path));
    }
  }
  if (fProportional) AddEntry(text, "proportional: true");
  if (fStretch) AddEntry(text, "stretch: true");
  if (fTransparent) AddEntry(text, "transparent: true");
  return text;
}

std::string TUIAttributeImage::JavascriptCode() {
  const std::string properties = JavascriptProperites();
  return Blank(properties) ? std::string("new AttributeImage()") : "new AttributeImage( { " + properties + " } )";
}

// ---------------------------------------------------------------------------------------------
// TUIAttributes

namespace {

// Counts the live lists as gLiveAttributes counts the attributes.
std::atomic<int32_t> gLiveLists{0};

//! True when the attribute is target or holds it somewhere in its stored lists.
bool Reaches(TUIAttribute& from, const TAttribute* target, std::unordered_set<const TUIAttribute*>& seen);

}  // namespace

TUIAttributes::TUIAttributes(TObject* context) {
  js_context(context);
  ++gLiveLists;
}

TUIAttributes::TUIAttributes(TObject* context, const std::vector<TRef<IUIAttribute>>& items) : TUIAttributes(context) {
  // Null items are left out, so the list may hold fewer attributes than the vector.
  for (const TRef<IUIAttribute>& item : items)
    if (item) Add(TRef<IAttribute>(item.get()));
}

TUIAttributes::~TUIAttributes() { --gLiveLists; }

int32_t TUIAttributes::LiveCount() noexcept { return gLiveLists.load(); }

TRef<TAttributes> TUIAttributes::Create() { return MakeRef<TUIAttributes>(_js_context); }

void TUIAttributes::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }

TUIAttributes* TUIAttributes::HandOver(TRef<TUIAttributes>&& list) noexcept {
  TUIAttributes* object = list.Detach();
  if (object) object->AfterConstruction();
  return object;
}

namespace {

bool Reaches(TUIAttribute& from, const TAttribute* target, std::unordered_set<const TUIAttribute*>& seen) {
  if (&from == target) return true;
  // An attribute seen before is not searched again. That saves work for one that appears twice and
  // ends the walk if the tree has a cycle.
  if (!seen.insert(&from).second) return false;
  bool found = false;
  // The stored sub-attributes are used, so no getter runs during the check.
  for (const TRef<IAttributes>& list : {from.GetAttributes(), from.StoredSubAttributes()})
    ForEachItem(list, [&](TUIAttribute& item) { found = found || Reaches(item, target, seen); });
  return found;
}

//! Refuses an attribute that is the list's owner or one above it, or holds one in its tree.
void CheckAddable(TAttributes& list, const TRef<IAttribute>& attribute) {
  TUIAttribute* item = TUIAttribute::UIObjectOf(attribute);
  TAttribute* owner = list.Parent();
  // A list without an owner cannot close a cycle yet; CheckNoCycle looks at its whole content when
  // an attribute takes it.
  if (!item || !owner) return;
  std::unordered_set<const TUIAttribute*> seen;
  // Two directions are checked: down from the new item to the owner, and up from the owner to the
  // item. If A holds B and A is added to a list of B, the first already finds B below A.
  bool cycle = Reaches(*item, owner, seen);
  std::unordered_set<const TUIAttribute*> above;
  // The set of visited attributes ends the climb should the parents form a circle.
  for (TUIAttribute* a = dynamic_cast<TUIAttribute*>(owner); a && !cycle && above.insert(a).second;
       a = TUIAttribute::UIObjectOf(a->GetParentAttribute()))
    cycle = a == item;
  if (cycle)
    throw Exception("Attribute `" + item->GetName() +
                    "` cannot be added to an attribute list that it owns itself or through its attributes.");
}

}  // namespace

TRef<IAttribute> TUIAttributes::Add(const TRef<IAttribute>& attribute) {
  // Checked before the base adds the item, so a refused attribute leaves the list unchanged.
  CheckAddable(*this, attribute);
  return TAttributes::Add(attribute);
}

void TUIAttributes::Set(int32_t index, const TRef<IAttribute>& attribute) {
  // An index outside the list is ignored without an error, and without checking the attribute.
  if (index < 0 || index >= Count()) return;
  CheckAddable(*this, attribute);
  TAttributes::Set(index, attribute);
}

void TUIAttributes::IsModified(bool modified) {
  TAttributes::IsModified(modified);
  // Only a change travels upwards; clearing the mark concerns this list alone, since the lists
  // above may have changes of their own.
  if (!modified) return;
  // The lists being marked on this thread: a cycle a plain list let in ends here.
  thread_local std::vector<const TUIAttributes*> marking;
  if (std::find(marking.begin(), marking.end(), this) != marking.end()) return;
  TAttribute* owner = Parent();
  // The next list up is the one that holds this list's owner. Its own IsModified continues from
  // there, so the mark reaches the outermost list.
  TAttributes* above = owner ? owner->Parent() : nullptr;
  if (!above) return;
  marking.push_back(this);
  // Taken off the stack by a destructor, so an exception from a list above does not leave this one
  // marked as busy, which would stop all its later marks on the thread.
  struct TPop {
    ~TPop() { marking.pop_back(); }
  } pop;
  above->IsModified(true);
}

bool TUIAttributes::HasHandlers() {
  for (int32_t i = 0; i < Count(); ++i)
    if (TUIAttribute* item = TUIAttribute::UIObjectOf(Get(i)); item && item->HasHandlers()) return true;
  return false;
}

std::string TUIAttributes::JavascriptCode() {
  const int32_t count = Count();
  if (count == 0) return {};
  auto* owner = dynamic_cast<TUIAttribute*>(Parent());
  // Indented like the lists of possible values: two spaces for a list without an owner and two
  // more for each level of the owner.
  const size_t indent = 2 + (owner ? 2 * static_cast<size_t>(owner->Level()) : 0);
  std::string text = "[\n";
  for (int32_t i = 0; i < count; ++i) {
    if (i) text += ", \n";
    text.append(indent, ' ');
    TUIAttribute* item = TUIAttribute::UIObjectOf(Get(i));
    // Raises instead of leaving the item out, so a text never silently lacks one of the
    // attributes.
    if (!item) throw Exception("An attribute list holds an attribute that has no script text.");
    text += item->JavascriptCode();
  }
  text += '\n';
  text.append(indent - 2, ' ');
  return text + "]";
}

namespace {

TRef<IUIAttribute> FindIn(const TRef<IAttributes>& list, const IUIAttributeIs& predicate,
                          std::unordered_set<const TUIAttribute*>& seen) {
  if (!list) return nullptr;
  // A copy of the items: the predicate and the getters may change the list.
  std::vector<TRef<TUIAttribute>> items;
  for (int32_t i = 0; i < list->Count(); ++i)
    if (TUIAttribute* item = TUIAttribute::UIObjectOf(list->Get(i))) items.emplace_back(item);
  for (const TRef<TUIAttribute>& item : items) {
    // Protects against endless recursion, and an attribute reachable in two ways is put to the
    // predicate only once.
    if (!seen.insert(item.get()).second) continue;
    const TRef<IUIAttribute> face(item.get());
    // The attribute itself comes first, then its attributes, then its sub-attributes, each to its
    // full depth before the next item of the list.
    if (predicate(face)) return face;
    if (TRef<IUIAttribute> hit = FindIn(item->GetAttributes(), predicate, seen)) return hit;
    // Sub-attributes are read through the getter here, so computed ones are found too, at the
    // price of running script functions during the search.
    if (TRef<IUIAttribute> hit = FindIn(item->GetSubAttributes(), predicate, seen)) return hit;
  }
  return nullptr;
}

}  // namespace

TRef<IUIAttribute> TUIAttributes::Find(const IUIAttributeIs& predicate) {
  if (!predicate) return nullptr;
  std::unordered_set<const TUIAttribute*> seen;
  // The temporary reference also keeps this list alive if the predicate or a getter lets its last
  // holder go.
  return FindIn(TRef<IAttributes>(this), predicate, seen);
}

bool TUIAttributes::IsAttributesObject(TSessionBase* session, const Variant& value, TRef<TUIAttributes>& out) {
  out = nullptr;
  if (TUIAttributes* native = TTypeHelper::VariantAsObject<TUIAttributes>(value)) {
    // A native list is handed over itself; only an array leads to a new one.
    out = TRef<TUIAttributes>(native);
    return true;
  }
  if (!value.IsArray()) return false;
  TObject* context = session ? session->_js_context : nullptr;
  auto* scripts = dynamic_cast<Tv8Context*>(context);
  if (!scripts || !scripts->_context) throw Exception("Cannot create V8Object without JSContext!");
  // Reading an element runs its getters, which may collect the others.
  const TScriptArrayElements kept(value);
  TRef<TUIAttributes> list = MakeRef<TUIAttributes>(context);
  for (const Variant& element : kept.Elements()) {
    TRef<IUIAttribute> item;
    // An element is tried as an attribute first and as a class field second. What is neither is
    // left out without an error, so positions may differ from the array's.
    if (TUIAttribute::IsAttributeObject(session, element, item)) {
      list->Add(TRef<IAttribute>(item.get()));
      continue;
    }
    TUIAttribute::TFieldBinding field;
    if (!gFieldReader || !gFieldReader(element, field)) continue;
    const TClassField* definition = field.Definition;
    const TRef<TUIAttribute> made = MakeRef<TUIAttribute>(context);
    made->fName = field.Name;
    // Without a definition the field becomes a text attribute with an empty label and default.
    made->fType = definition ? definition->GetDataType() : TDataClassField::DataType::dtVarString;
    made->fLabel = definition ? definition->GetLabel() : std::string();
    made->fDefaultValue = Variant(definition ? V2Str(definition->GetDefaultValue()) : std::string());
    // The width comes from the field's size, and only if that is positive. A literal that names a
    // field takes the definition's display width instead.
    if (definition && definition->GetSize() > 0) made->fWidth = Variant(definition->GetSize());
    list->Add(TRef<IAttribute>(made.get()));
  }
  out = std::move(list);
  return true;
}

bool TUIAttributes::IsAttributesObject(TSessionBase* session, const Variant& value, TRef<IUIAttributes>& out) {
  TRef<TUIAttributes> list;
  const bool read = IsAttributesObject(session, value, list);
  out = TRef<IUIAttributes>(list.get());
  return read;
}

bool TUIAttributes::IsAttributesObjectExplicit(const Variant& value, TRef<IUIAttributes>& out) {
  out = nullptr;
  // Native lists only: an array is refused, so no list is made from it.
  if (TUIAttributes* native = TTypeHelper::VariantAsObject<TUIAttributes>(value)) out = TRef<IUIAttributes>(native);
  return out != nullptr;
}

namespace {

TRef<IUIAttributes> ReadAttributes(Tv8Callable& getter, const Variant& result) {
  TRef<IUIAttributes> list;
  // As with the values: a list or an array is accepted, a promise raises, and anything else means
  // no list.
  if (TUIAttributes::IsAttributesObject(getter.js_session(), result, list)) return list;
  if (IsPromise(result)) throw Exception(kAttributesGetterPromiseMessage);
  return nullptr;
}

}  // namespace

TRef<IUIAttributes> TUIAttributes::CallAttributesGetter(Tv8Callable* getter, const TRef<IBaseInterface>& target) {
  if (!getter) return nullptr;
  // The function may remove itself from its attribute while it runs, and it is still needed
  // afterwards, when ReadAttributes asks it for its session.
  const TRef<Tv8Callable> held(getter);
  return ReadAttributes(*getter, getter->CallAsFunction<Variant, Variant>(ThisOf(target), TargetVariant(target)));
}

TRef<IUIAttributes> TUIAttributes::CallAttributesGetter(Tv8Callable* getter, const Variant& target) {
  if (!getter) return nullptr;
  const TRef<Tv8Callable> held(getter);
  return ReadAttributes(*getter, getter->CallAsFunction<Variant, Variant>(ThisOf(target), target));
}

// ---------------------------------------------------------------------------------------------
// The attribute events

namespace {

std::atomic<int32_t> gLiveEvents{0};

bool HasScriptObject(Tv8JsObject& object) {
  Tv8Context* context = object.js_context();
  // Both are needed before a property can be written: the event's script object and a context that
  // is still alive.
  return object._js_instance && context && context->_context;
}

}  // namespace

Tv8JsAttributeEvent::Tv8JsAttributeEvent(Tv8Context* context, void* handle, int32_t type)
    : Tv8JsObject(context, handle, type) {
  ++gLiveEvents;
}

Tv8JsAttributeEvent::~Tv8JsAttributeEvent() { --gLiveEvents; }

int32_t Tv8JsAttributeEvent::LiveCount() noexcept { return gLiveEvents.load(); }

void Tv8JsAttributeEvent::Target(const Variant& value) {
  Set<Variant>("target", value);
  // Notes that there is something to remove, so that Clear touches only the properties that were
  // set.
  _hasTargetV = !value.IsEmpty();
}

void Tv8JsAttributeEvent::Target(const TRef<IBaseInterface>& target) {
  auto* object = target ? dynamic_cast<Tv8Object*>(target->_obj()) : nullptr;
  // The object is set directly when the interface has one; otherwise the property becomes
  // undefined, so no earlier target remains in it.
  if (object) Set<Tv8Object*>("target", object);
  else Set<Variant>("target", Variant());
  _hasTargetI = object != nullptr;
}

void Tv8JsAttributeEvent::OriginalTarget(const Variant& value) {
  Set<Variant>("originalTarget", value);
  _hasOriginalTarget = !value.IsEmpty();
}

void Tv8JsAttributeEvent::Clear() {
  // Without a live script object there is nothing to write to, so nothing is cleared.
  if (!HasScriptObject(*this)) return;
  if (_hasTargetV || _hasTargetI) {
    // Drops the script object's hold on the target, so an event that a script keeps does not keep
    // the target alive as well.
    Set<Variant>("target", Variant());
    _hasTargetV = _hasTargetI = false;
  }
  if (_hasOriginalTarget) {
    Set<Variant>("originalTarget", Variant());
    _hasOriginalTarget = false;
  }
}

int32_t Tv8JsAttributeEvent::__Release() noexcept {
  try {
    // Has to come before the base's release, which may destroy the event. The method is noexcept,
    // so an exception let through here would end the process.
    Clear();
  } catch (...) {
    // A context that stops while the event goes: nothing to clear there any more.
  }
  return TInterfacedObject::__Release();
}

Tv8JsAttributeMouseEvent::~Tv8JsAttributeMouseEvent() = default;

void Tv8JsAttributeMouseEvent::Init(int32_t x, int32_t y, bool left, bool middle, bool right, bool ctrl, bool alt,
                                    bool shift) {
  Set<int32_t>("x", x);
  Set<int32_t>("y", y);
  Set<bool>("left", left);
  Set<bool>("middle", middle);
  Set<bool>("right", right);
  Set<bool>("ctrl", ctrl);
  Set<bool>("alt", alt);
  Set<bool>("shift", shift);
}

Tv8JsAttributeKeyEvent::~Tv8JsAttributeKeyEvent() = default;

void Tv8JsAttributeKeyEvent::Init(int32_t keyCode, const std::string& key, bool ctrl, bool alt, bool shift) {
  Set<int32_t>("keyCode", keyCode);
  Set<std::string>("key", key);
  Set<bool>("ctrl", ctrl);
  Set<bool>("alt", alt);
  Set<bool>("shift", shift);
}

Tv8JsAttributeButtonClickEvent::~Tv8JsAttributeButtonClickEvent() = default;

void Tv8JsAttributeButtonClickEvent::Button(const std::string& name) { Set<std::string>("button", name); }

void Tv8JsAttributeButtonClickEvent::Handled(bool flag) { Set<bool>("handled", flag); }

// Read back from the script object and not from a native field, so a handler that sets handled on
// the event is heard; a missing value counts as false.
bool Tv8JsAttributeButtonClickEvent::Handled() { return V2Bool(Get<Variant>("handled"), false); }

}  // namespace kestrova
