// Common.Condition.cpp - condition items and lists, the relative-date periods and their clock.
#include "Common.Condition.h"

#include <climits>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// Relative dates

namespace {

// Guards gClock and stays held while a replaced clock function runs. std::mutex is not recursive,
// so such a function must not call SetConditionClock or ask for a relative date itself.
std::mutex gClockLock;
TConditionClock gClock;

TDateTime LocalNow() {
  std::lock_guard lock(gClockLock);
  return gClock.Now ? gClock.Now() : Now();
}

TDateTime UtcNow() {
  std::lock_guard lock(gClockLock);
  return gClock.NowUTC ? gClock.NowUTC() : NowUTC();
}

// The first day of a month; month 0 and 13 step into the neighbouring years.
TDateTime MonthStart(int year, int month) {
  while (month < 1) month += 12, --year;
  while (month > 12) month -= 12, ++year;
  // The loops take months further out as well: coNextMonth in December 2024 asks for the end month
  // 14 of 2024, which becomes 1 February 2025.
  return EncodeDate(year, month, 1);
}

// Today at midnight, its year and month, and the Monday that begins its week.
struct TToday {
  TDateTime D;
  int Y;
  int M;
  TDateTime W;
};

// Reads the clock once, so that day, month and week agree even when midnight passes during the
// call. The week start steps back (DayOfWeek + 5) % 7 days: 0 on a Monday (2), 2 on a Wednesday
// (4) and 6 on a Sunday (1).
TToday Today() {
  TToday t;
  t.D = std::floor(LocalNow());
  int day;
  DecodeDate(t.D, t.Y, t.M, day);
  // DayOfWeek counts 1 for Sunday .. 7 for Saturday; ISO weeks begin on Monday.
  t.W = t.D - ((DayOfWeek(t.D) + 5) % 7);
  return t;
}

// These three dates stand for the open side of the one-sided operators, so that a caller asking
// for both bounds still gets real dates.
const TDateTime kFirstDate = EncodeDate(1001, 1, 1);
const TDateTime kLastDate = EncodeDate(9999, 12, 31);
const TDateTime kLastDateTime = EncodeDateTime(9999, 12, 31, 23, 59, 59, 999);

// Dates are ruled out first because a day count shares its parameter list with the period bounds,
// which are dates. Booleans are refused too. A string passes here, and its conversion in
// DayCountOf decides.
bool IsNumber(const Variant& v) {
  if (v.IsArray() || v.Type() == varDate) return false;
  if (v.IsOrdinal() || v.IsFloat()) return v.Type() != varBoolean;
  return v.IsString();
}

// The day count of one value, false when it holds none.
bool DayCountOf(const Variant& value, int32_t& n) {
  // n is written only on success, so a caller's starting value of 0 survives a value that cannot
  // be converted.
  if (!IsNumber(value)) return false;
  try {
    const int64_t v = VarToInt64(value);
    // Clamped rather than cut off: 3000000000 becomes 2147483647 instead of wrapping to a negative
    // count.
    n = static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
    return true;
  } catch (const Exception&) {
    return false;
  }
}

}  // namespace

void SetConditionClock(TConditionClock clock) {
  std::lock_guard lock(gClockLock);
  gClock = std::move(clock);
}

TDateTime GetDateTimeLow(TConditionOperator op, int32_t n) {
  switch (op) {
    case coUntilToday:
    case coUntilNow: return kFirstDate;
    case coFromNow: return UtcNow();
    default: break;
  }
  // coFromToday is no period operator but does have a lower bound, today at midnight, so it
  // passes. Operators without a date meaning, such as coEqual, raise.
  if (!IsPeriodOperator(op) && op != coFromToday) throw Exception("GetDateTimeLo failed on where condition");
  // On Wednesday 15 May 2024 the week starts on 13 May, so coLastWeek begins on 6 May, coLastMonth
  // on 1 April and coNextMonth on 1 June.
  const TToday t = Today();
  switch (op) {
    case coYesterday: return t.D - 1;
    case coToday: return t.D;
    case coTomorrow: return t.D + 1;
    case coLastWeek: return t.W - 7;
    case coLastMonth: return MonthStart(t.Y, t.M - 1);
    case coLastYear: return MonthStart(t.Y - 1, 1);
    case coThisWeek: return t.W;
    case coThisMonth: return MonthStart(t.Y, t.M);
    case coThisYear: return MonthStart(t.Y, 1);
    case coNextWeek: return t.W + 7;
    case coNextMonth: return MonthStart(t.Y, t.M + 1);
    case coNextYear: return MonthStart(t.Y + 1, 1);
    // Today is not one of the n days: with n = 7 on 15 May the period begins on 8 May, and
    // GetDateTimeHi ends it after today, which makes eight calendar days.
    case coLastNDays: return std::floor(t.D - n);
    default: return t.D;  // coNextNDays, coFromToday
  }
}

TDateTime GetDateTimeHi(TConditionOperator op, int32_t n) {
  switch (op) {
    case coFromToday: return kLastDate;
    case coFromNow: return kLastDateTime;
    case coUntilNow: return UtcNow();
    default: break;
  }
  if (!IsPeriodOperator(op) && op != coUntilToday) throw Exception("GetDateTimeHi failed on where condition");
  // Each upper bound is the first midnight outside the period. coLastMonth therefore ends exactly
  // where coThisMonth begins, and a time late on the last day still falls inside. Comparing with
  // "less than or equal" would let in the first instant of the next period.
  const TToday t = Today();
  switch (op) {
    case coYesterday: return t.D;
    case coToday: return t.D + 1;
    case coTomorrow: return t.D + 2;
    case coLastWeek: return t.W;
    case coLastMonth: return MonthStart(t.Y, t.M);
    case coLastYear: return MonthStart(t.Y, 1);
    case coThisWeek: return t.W + 7;
    case coThisMonth: return MonthStart(t.Y, t.M + 1);
    case coThisYear: return MonthStart(t.Y + 1, 1);
    case coNextWeek: return t.W + 14;
    case coNextMonth: return MonthStart(t.Y, t.M + 2);
    case coNextYear: return MonthStart(t.Y + 2, 1);
    // Today comes on top of the n days: with n = 7 on 15 May the period ends at midnight on 23
    // May, so 22 May is its last day.
    case coNextNDays: return t.D + n + 1;
    default: return t.D + 1;  // coLastNDays, coUntilToday
  }
}

// The two day-count operators are in this set and are period operators as well: they take a given
// value, the count, and derive their bounds from it.
TConditionOperators ConditionOperatorsWithParams() {
  return TConditionOperators{coEqual,     coNotEqual, coGreaterThan, coLessThan, coGreaterThanOrEqual,
                             coLessThanOrEqual, coIn, coBetween,  coContaining, coLike,
                             coStartsWith, coEndsWith, coLastNDays, coNextNDays};
}

bool IsPeriodOperator(TConditionOperator op) {
  // Relies on the enumeration order: whatever stands between coYesterday and coNextYear is taken
  // for a period operator, and both GetDateTime functions must then have a case for it.
  return (op >= coYesterday && op <= coNextYear) || op == coLastNDays || op == coNextNDays;
}

bool IsBoundOperator(TConditionOperator op) {
  return op == coUntilToday || op == coFromToday || op == coUntilNow || op == coFromNow;
}

bool IsImplicitValueOperator(TConditionOperator op) {
  return IsPeriodOperator(op) || IsBoundOperator(op) || op == coLoggedUser;
}

int32_t ConditionDayCount(const Variant& value) {
  int32_t n = 0;
  if (!value.IsArray()) return DayCountOf(value, n) ? n : 0;
  // Elements that give no count are passed over, so an array of a date, a null and 5 yields 5.
  for (int32_t i = value.ArrayLowBound(); i <= value.ArrayHighBound(); ++i)
    if (DayCountOf(value.ArrayGet(i), n)) return n;
  return 0;
}

namespace {
bool IsValueOperator(TConditionOperator op) { return ConditionOperatorsWithParams().Contains(op); }
bool IsDayCountOperator(TConditionOperator op) { return op == coLastNDays || op == coNextNDays; }
}  // namespace

// ---------------------------------------------------------------------------------------------
// TConditionItem

KS_PUBLISH(TConditionItem, p) {
  p.Prop("bind", &TConditionItem::GetBind, &TConditionItem::SetBind);
  // An item without a parent list does not store its operator, nor does one whose operator is
  // coEqual, the value a new item starts with.
  p.Prop("operator", &TConditionItem::GetOperator, &TConditionItem::SetOperator).Stored(&TConditionItem::OperatorStored);
  p.Prop("dataClass", &TConditionItem::GetClassName, &TConditionItem::SetClassName);
  p.Prop("field", &TConditionItem::GetFieldName, &TConditionItem::SetFieldName);
  p.Prop("label", &TConditionItem::GetLabel, &TConditionItem::SetLabel);
  p.Prop("isRef", &TConditionItem::GetReference, &TConditionItem::SetReference);
  // Read-only: a nested list that the text leaves out stays as it is.
  p.Prop("subCondition", &TConditionItem::SubConditionObject);
  p.Prop("params", &TConditionItem::ParamsObject, &TConditionItem::SetParamsObject);
  p.Prop("readOnly", &TConditionItem::GetReadOnly, &TConditionItem::SetReadOnly);
  // The default has to agree with the initial value of fVisible.
  p.Prop("visible", &TConditionItem::GetVisible, &TConditionItem::SetVisible).Default(true);
  p.Prop("must", &TConditionItem::GetMust, &TConditionItem::SetMust);
  p.Prop("caseIns", &TConditionItem::GetCaseIns, &TConditionItem::SetCaseIns);
}

TConditionItem::TConditionItem(TCondition* parent) : fParent(parent) {}

std::string& TConditionItem::OwnUID() {
  // The flag, not an empty string, tells whether the identifier exists: Assign from nil leaves an
  // empty identifier that counts as made, and no new one is drawn for it.
  if (!fUIDMade) {
    fUID = NewGuid();
    fUIDMade = true;
  }
  return fUID;
}

TConditionItem::~TConditionItem() {
  // A nested list held elsewhere outlives its bracket: it must not report to a freed item.
  if (fSubCondition && fSubCondition->fParent == this) fSubCondition->fParent = nullptr;
}

// Items and lists pass the flag upwards in turn: the item tells its list, and the list tells the
// bracket item that holds it. A change deep inside brackets thus reaches the outermost list.
void TConditionItem::Modified(bool flag) {
  if (fParent) fParent->IsModified(flag);
}

bool TConditionItem::OperatorStored() const { return fParent && fOperator != coEqual; }

TParameters* TConditionItem::ParamsObject() {
  if (!fParams) fParams = MakeRef<TParameters>();
  return fParams.get();
}

// Hands out the item's own list, not a copy. Values a caller adds through it land in the item
// without marking it modified.
TRef<IParameters> TConditionItem::GetParams() { return TRef<IParameters>(ParamsObject()); }

void TConditionItem::SetParamsObject(TParameters* params) {
  // Copied out before the clearing, since the object passed in may be the one ParamsObject
  // returns. A nil argument leaves the list empty. Unlike SetParams, this does not mark the item
  // modified.
  std::vector<TParameterRec> records;
  if (params) ParametersToArray(params, records);
  TParameters* own = ParamsObject();
  own->Clear();
  for (const TParameterRec& r : records) own->Add(r.Name, r.Value, false);
}

void TConditionItem::SetParams(const TRef<IParameters>& params) {
  // Taken apart first: the given list may be this item's own.
  std::vector<TParameterRec> records;
  if (params) ParametersToArray(params.get(), records);
  TParameters* own = ParamsObject();
  own->Clear();
  for (const TParameterRec& r : records) own->Add(r.Name, r.Value, false);
  Modified(true);
}

TCondition* TConditionItem::SubConditionObject() {
  // The item owns the list, while the list points back with a plain pointer that the item's
  // destructor clears. Creating the list does not turn the item into a bracket, because IsItemList
  // asks for nested items or the bracket operator.
  if (!fSubCondition) fSubCondition = MakeRef<TCondition>(this);
  return fSubCondition.get();
}

TRef<ICondition> TConditionItem::GetSubCondition() { return TRef<ICondition>(SubConditionObject()); }

void TConditionItem::SetBind(const std::string& bind) {
  // An unchanged value returns early, so the change handler is not called for nothing. The setters
  // down to SetVisible keep to the same pattern.
  if (fBind == bind) return;
  fBind = bind;
  Modified(true);
}

void TConditionItem::SetClassName(const std::string& className) {
  if (fClassName == className) return;
  fClassName = className;
  Modified(true);
}

// Parameters are named after the field at the moment they are added and are not renamed here. Set
// the field before the operator and the values, as StartWhere does.
void TConditionItem::SetFieldName(const std::string& fieldName) {
  if (fFieldName == fieldName) return;
  fFieldName = fieldName;
  Modified(true);
}

void TConditionItem::SetLabel(const std::string& label) {
  if (fLabel == label) return;
  fLabel = label;
  Modified(true);
}

void TConditionItem::SetCaseIns(bool caseIns) {
  if (fCaseIns == caseIns) return;
  fCaseIns = caseIns;
  Modified(true);
}

void TConditionItem::SetMust(bool must) {
  if (fMust == must) return;
  fMust = must;
  Modified(true);
}

void TConditionItem::SetReadOnly(bool readOnly) {
  if (fReadOnly == readOnly) return;
  fReadOnly = readOnly;
  Modified(true);
}

void TConditionItem::SetVisible(bool visible) {
  if (fVisible == visible) return;
  fVisible = visible;
  Modified(true);
}

// A period operator stores two parameters: coToday on field Created gives Created_L, today at
// midnight, and Created_H, tomorrow at midnight. The bounds are fixed when stored and do not move
// with the clock afterwards.
void TConditionItem::StoreRange() {
  const TConditionOperator op = fOperator;
  if (IsPeriodOperator(op)) {
    // Without a count n stays 0 and the period is today alone. This happens when the operator is
    // set before its value; AddParam and FinishWhere call again once the count is there.
    int32_t n = 0;
    if (IsDayCountOperator(op) && fParams) {
      // The count is the first value that is a number: the bounds themselves are dates.
      for (int32_t i = 0; i < fParams->Count(); ++i)
        if (DayCountOf(*fParams->PValue(i), n)) break;
    }
    TParameters* params = ParamsObject();
    params->Add(fFieldName + "_L", Variant::FromDate(GetDateTimeLow(op, n)), false);
    params->Add(fFieldName + "_H", Variant::FromDate(GetDateTimeHi(op, n)), false);
  } else if (op == coUntilToday || op == coUntilNow) {
    // A one-sided operator stores its single bound under the bare field name. The day count plays
    // no part, hence the 0.
    ParamsObject()->Add(fFieldName, Variant::FromDate(GetDateTimeHi(op, 0)), false);
  } else if (op == coFromToday || op == coFromNow) {
    ParamsObject()->Add(fFieldName, Variant::FromDate(GetDateTimeLow(op, 0)), false);
  }
}

void TConditionItem::SetOperator(TConditionOperator op) {
  if (op == fOperator) return;
  const TConditionOperator old = fOperator;
  fOperator = op;
  // The bounds the former operator stored would otherwise stay and be compared with.
  if (fParams) {
    // Going from one period operator to another keeps both names, since StoreRange stores under
    // them again.
    if (IsPeriodOperator(old) && !IsPeriodOperator(op)) {
      fParams->Delete(fFieldName + "_L");
      fParams->Delete(fFieldName + "_H");
    }
    if (IsBoundOperator(old) && !IsBoundOperator(op)) fParams->Delete(fFieldName);
  }
  StoreRange();
  Modified(true);
}

// Climbs through the enclosing brackets. An item of a top-level list gets an empty text, one
// inside a bracket gets "_" and eight digits, and one two brackets deep gets two such groups, the
// outer first.
std::string TConditionItem::GetInternalUID() {
  TConditionItem* bracket = fParent ? fParent->fParent : nullptr;
  if (!bracket) return {};
  // Eight digits of the item's own identifier keep the items of one bracket apart.
  return bracket->GetInternalUID() + "_" + OwnUID().substr(0, 8);
}

void TConditionItem::AddValue(const Variant& value, int32_t offset) {
  TParameters* params = ParamsObject();
  // The number counts all parameters already there, range bounds included. On a top-level field
  // Price with no parameters, offset 0 gives Price_0 and then Price_1, while AddParam with offset
  // 1 starts at Price_1.
  params->Add(fFieldName + GetInternalUID() + "_" + std::to_string(params->Count() + offset), value, false);
}

void TConditionItem::AddParam(const Variant& value) {
  AddValue(value, 1);
  // The bounds depend on the count just added. StoreRange takes the first number in the list, so a
  // second count added later does not change the period.
  if (IsDayCountOperator(fOperator)) StoreRange();
}

// Lets go of the list instead of emptying it: a caller still holding it from GetParams keeps its
// values, and the item makes a new list when next asked.
void TConditionItem::ClearParams() { fParams = nullptr; }

void TConditionItem::Assign(const TRef<IConditionItem>& source) {
  if (source.get() == static_cast<IConditionItem*>(this)) return;
  if (!source) {
    fUID.clear();
    // Counts as made although it is empty, so a reset item reports an empty identifier.
    fUIDMade = true;
    fBind.clear();
    fOperator = coEqual;
    fFieldName.clear();
    fClassName.clear();
    fVisible = true;
    fReadOnly = false;
    fMust = false;
    fReference = false;
    fLabel.clear();
    fCaseIns = false;
    fParams = nullptr;
    if (fSubCondition && fSubCondition->fParent == this) fSubCondition->fParent = nullptr;
    fSubCondition = nullptr;
    return;
  }
  // The fields are written directly, not through the setters: SetOperator would work out new
  // period bounds from the current clock, whereas a copy must carry the source's own, and each
  // setter would report a change. The copy also shares the source's identifier.
  fUID = source->UID();
  fUIDMade = true;
  fBind = source->GetBind();
  fOperator = source->GetOperator();
  fFieldName = source->GetFieldName();
  fClassName = source->GetClassName();
  fVisible = source->GetVisible();
  fReadOnly = source->GetReadOnly();
  fMust = source->GetMust();
  fReference = source->GetReference();
  fLabel = source->GetLabel();
  fCaseIns = source->GetCaseIns();
  GetParams()->Assign(source->GetParams());
  // Recurses through TCondition::Assign, which copies item by item. For a plain item both nested
  // lists are empty, and there the recursion ends.
  GetSubCondition()->Assign(source->GetSubCondition());
}

bool TConditionItem::HasNestedItems() const { return fSubCondition && fSubCondition->Count() > 0; }

bool TConditionItem::IsItemList() { return fOperator == coOpenBracket || HasNestedItems(); }

bool TConditionItem::HasEmptyValue() const {
  // An item with no parameters has no empty value, so an item that was given no value at all does
  // not count as needing one.
  if (!fParams) return false;
  for (int32_t i = 0; i < fParams->Count(); ++i)
    if (VarIsNullOrEmptyOrClear(*fParams->PValue(i))) return true;
  return false;
}

bool TConditionItem::ConditionHasValue() {
  // A bracket answers for its contents and its own operator is not consulted. An empty bracket
  // gives false, here and in the tests that follow.
  if (IsItemList()) return fSubCondition && fSubCondition->ConditionHasValue();
  return IsValueOperator(fOperator) || IsImplicitValueOperator(fOperator);
}

bool TConditionItem::ConditionNeedsValue() {
  if (IsItemList()) return fSubCondition && fSubCondition->ConditionNeedsValue();
  return IsValueOperator(fOperator) && HasEmptyValue();
}

bool TConditionItem::VisibleConditionNeedsValue() {
  if (!fVisible) return false;
  if (IsItemList()) return fSubCondition && fSubCondition->VisibleConditionNeedsValue();
  return ConditionNeedsValue();
}

bool TConditionItem::MustConditionNeedsValue() {
  if (!fVisible) return false;
  // Only the must flags of the items inside count; that of the bracket itself is not looked at.
  if (IsItemList()) return fSubCondition && fSubCondition->MustConditionNeedsValue();
  return IsValueOperator(fOperator) && fMust && HasEmptyValue();
}

bool TConditionItem::HasVisible() {
  // A bracket's own visible flag is not looked at here, whereas VisibleCount returns 0 for a
  // hidden bracket whatever it holds.
  if (IsItemList()) return fSubCondition && fSubCondition->AnyItem([](TConditionItem* i) { return i->HasVisible(); });
  return fVisible;
}

int32_t TConditionItem::Level() { return fParent ? fParent->fLevel : 0; }

Variant TConditionItem::Value() { return fParams && fParams->Count() > 0 ? fParams->Value(0) : Variant(); }

int32_t TConditionItem::VisibleCount() {
  if (!fVisible) return 0;
  if (IsItemList()) return fSubCondition ? fSubCondition->VisibleCount() : 0;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// TCondition

TCondition::TCondition() = default;

// The depth is worked out once, at construction. FromString relies on this when it sets the depth
// of its temporary list before reading.
TCondition::TCondition(TConditionItem* parent) : fParent(parent), fLevel(parent ? parent->Level() + 1 : 0) {}

TCondition::~TCondition() {
  // Items held elsewhere outlive the list: they must not report to it any more.
  for (TConditionItem* item : fItems)
    if (item->fParent == this) item->fParent = nullptr;
}

void TCondition::IsModified(bool flag) {
  fIsModified = flag;
  // A false flag climbs as well, so clearing it on a nested list clears it on the enclosing ones.
  // Handlers of enclosing lists run before this list's own.
  if (fParent) fParent->Modified(flag);
  if (flag && fOnChange) fOnChange(this);
}

// Appends without marking the list modified; Add and FinishWhere do that themselves, and _Add
// leaves it out.
TConditionItem* TCondition::NewItem() { return fItems.AddSelf(New<TConditionItem>(this)); }

TObject* TCondition::_Add() { return NewItem(); }

TRef<IConditionItem> TCondition::Add() {
  TRef<IConditionItem> item(NewItem());
  IsModified(true);
  return item;
}

// Items may be held elsewhere, so their way back to this list is cut before they are released.
void TCondition::Clear() {
  for (TConditionItem* item : fItems)
    if (item->fParent == this) item->fParent = nullptr;
  fItems.Clear();
}

TRef<IConditionItem> TCondition::Get(int32_t index) { return TRef<IConditionItem>(fItems.GetObject(index)); }

// Stops at the first item that passes, and gives false for an empty list. The body stands in this
// source file, so the template can be used only from here.
template <class Test>
bool TCondition::AnyItem(Test test) {
  for (TConditionItem* item : fItems)
    if (test(item)) return true;
  return false;
}

bool TCondition::MustConditionNeedsValue() {
  return AnyItem([](TConditionItem* i) { return i->MustConditionNeedsValue(); });
}

bool TCondition::ConditionHasValue() {
  return AnyItem([](TConditionItem* i) { return i->ConditionHasValue(); });
}

bool TCondition::ConditionNeedsValue() {
  return AnyItem([](TConditionItem* i) { return i->ConditionNeedsValue(); });
}

bool TCondition::VisibleConditionNeedsValue() {
  return AnyItem([](TConditionItem* i) { return i->VisibleConditionNeedsValue(); });
}

int32_t TCondition::VisibleCount() {
  int32_t n = 0;
  for (TConditionItem* item : fItems) n += item->VisibleCount();
  return n;
}

TConditionItem* TCondition::StartWhere(const std::string& field, TConditionOperator op, bool caseIns) {
  TConditionItem* item = NewItem();
  // The field first, so that the range parameters the operator stores carry its name.
  item->SetFieldName(field);
  item->SetOperator(op);
  // The bind word stays in force until And, Or or their negations change it: after Or(), two Where
  // calls in a row both join by "or". Before any such call it is empty.
  item->fBind = fNextBind;
  item->SetCaseIns(caseIns);
  return item;
}

TRef<ICondition> TCondition::FinishWhere(TConditionItem* item) {
  // The day-count operators take their period from the count just given.
  if (IsDayCountOperator(item->fOperator)) item->StoreRange();
  IsModified(true);
  return TRef<ICondition>(this);
}

TRef<ICondition> TCondition::Where(const std::string& field, TConditionOperator op, const Variant& value,
                                   bool caseIns) {
  TConditionItem* item = StartWhere(field, op, caseIns);
  // Only coIn and coBetween spread an array: coIn on Id with 3, 5 and 8 gives Id_0, Id_1 and Id_2.
  // Other value operators take the array as one parameter, and for operators without a given value
  // it is ignored.
  if ((op == coIn || op == coBetween) && value.IsArray()) {
    for (int32_t i = value.ArrayLowBound(); i <= value.ArrayHighBound(); ++i) item->AddValue(value.ArrayGet(i), 0);
  } else if (IsValueOperator(op)) {
    item->AddValue(value, 0);
  }
  return FinishWhere(item);
}

TRef<ICondition> TCondition::Where(const std::string& field, TConditionOperator op, const TRef<IParameters>& params,
                                   bool caseIns) {
  TConditionItem* item = StartWhere(field, op, caseIns);
  if (IsValueOperator(op) && params) {
    std::vector<TParameterRec> records;
    ParametersToArray(params.get(), records);
    // Only the values are taken over. Their names are made anew from the field, so the names in
    // params do not matter.
    for (const TParameterRec& r : records) item->AddValue(r.Value, 0);
  }
  return FinishWhere(item);
}

TRef<ICondition> TCondition::Where(const std::string& field, TConditionOperator op, TStream* stream, bool caseIns) {
  TConditionItem* item = StartWhere(field, op, caseIns);
  if (IsValueOperator(op)) item->AddValue(TVarUtils::StreamToVariant(stream), 0);
  return FinishWhere(item);
}

void TCondition::ClearUpEmptyFields() {
  // Runs backwards so that a deletion does not shift the items still to be visited.
  for (int32_t i = fItems.GetCount() - 1; i >= 0; --i) {
    TConditionItem* item = fItems.GetObject(i);
    bool drop;
    if (item->IsItemList() && item->fSubCondition) {
      // The contents are cleaned first, so a bracket emptied by that, or empty from the start,
      // goes in the same pass.
      item->fSubCondition->ClearUpEmptyFields();
      drop = item->fSubCondition->Count() == 0;
    } else {
      drop = item->ConditionNeedsValue();
    }
    if (!drop) continue;
    // Must come before the deletion, which may free the item.
    if (item->fParent == this) item->fParent = nullptr;
    fItems.Delete(i);
  }
}

TRef<ICondition> TCondition::OpenBracket() {
  TConditionItem* item = NewItem();
  // Also marks the list modified, because coOpenBracket differs from the coEqual of a new item.
  // The nested list starts with an empty bind word of its own; the one set here joins the bracket
  // as a whole.
  item->SetOperator(coOpenBracket);
  item->SetFieldName("");
  item->fBind = fNextBind;
  item->SetLabel("");
  return item->GetSubCondition();
}

TRef<ICondition> TCondition::CloseBracket() {
  // The holder of this list is the bracket item, and that item's list is the enclosing one. A list
  // whose bracket has been detached or freed raises as a top-level list does.
  if (fParent && fParent->fParent) return TRef<ICondition>(fParent->fParent);
  throw Exception("To CloseBracket in QueryWhere, you must call OpenBracket first");
}

TRef<ICondition> TCondition::SetNextBind(const char* bind) {
  fNextBind = bind;
  return TRef<ICondition>(this);
}

TRef<ICondition> TCondition::And() { return SetNextBind("and"); }
TRef<ICondition> TCondition::AndNot() { return SetNextBind("and not"); }
TRef<ICondition> TCondition::Or() { return SetNextBind("or"); }
TRef<ICondition> TCondition::OrNot() { return SetNextBind("or not"); }

TRef<IConditionItem> TCondition::GetFieldByDisplayName(const std::string& name, int32_t start) {
  for (int32_t i = start < 0 ? 0 : start; i < fItems.GetCount(); ++i) {
    TConditionItem* item = fItems.GetObject(i);
    if (SameText(item->fLabel, name)) return TRef<IConditionItem>(item);
  }
  return {};
}

TRef<IConditionItem> TCondition::GetFieldByID(const std::string& id) {
  for (TConditionItem* item : fItems) {
    if (item->IsItemList()) {
      if (!item->fSubCondition) continue;
      // Brackets are searched through but do not match by their own identifier.
      if (TRef<IConditionItem> found = item->fSubCondition->GetFieldByID(id)) return found;
      continue;
    }
    // Asking for the identifier creates it, so a search gives one to each plain item it passes.
    if (item->OwnUID() == id) return TRef<IConditionItem>(item);
  }
  return {};
}

TRef<IConditionItem> TCondition::FindField(const std::string& name, int32_t start, bool recursive) {
  for (int32_t i = start < 0 ? 0 : start; i < fItems.GetCount(); ++i) {
    TConditionItem* item = fItems.GetObject(i);
    if (recursive && item->IsItemList()) {
      if (!item->fSubCondition) continue;
      // The start applies afresh in each bracket: with start 1 the first item of the top list is
      // skipped, and so is the first item of every bracket searched.
      if (TRef<IConditionItem> found = item->fSubCondition->FindField(name, start, true)) return found;
      continue;
    }
    if (SameText(item->fFieldName, name)) return TRef<IConditionItem>(item);
  }
  return {};
}

TRef<IConditionItem> TCondition::GetFieldByName(const std::string& name, int32_t start) {
  return FindField(name, start, true);
}

void TCondition::ToParams(TRef<IParameters>& params) {
  if (!params) params = TRef<IParameters>(New<TParameters>());
  for (TConditionItem* item : fItems) {
    if (item->IsItemList()) {
      if (item->fSubCondition) item->fSubCondition->ToParams(params);
      continue;
    }
    // Null tests have no value and add nothing. Period operators add their stored bounds, and the
    // day-count ones their count too.
    if (item->ConditionHasValue() && item->fParams) params->Append(TRef<IParameters>(item->fParams.get()));
  }
}

void TCondition::Assign(const TRef<ICondition>& source) {
  // Without this test Clear would empty the source before it is copied.
  if (source.get() == static_cast<ICondition*>(this)) return;
  Clear();
  if (!source) return;
  const int32_t count = source->Count();
  for (int32_t i = 0; i < count; ++i) NewItem()->Assign(source->Get(i));
  // Has to come last: copying nested lists sends their flags up to this list, and the source's own
  // flag must win.
  IsModified(source->IsModified());
}

std::string TCondition::ToString() { return ObjectToString(this, kSimpleListWriteOptions); }

void TCondition::FromString(const std::string& text) {
  // Read into a list of our own first, so that bad text leaves this one as it was; nested lists
  // read there already have this list's depth.
  TRef<TCondition> read = MakeRef<TCondition>();
  read->fLevel = fLevel;
  StringToObject(text, read.get(), kSimpleListReadOptions);
  Clear();
  for (TConditionItem* item : read->fItems) {
    // Moves the item over. It has to point to this list before the temporary one is destroyed,
    // since that destructor detaches the items still pointing to it.
    item->fParent = this;
    fItems.Add(item);
  }
  read->fItems.Clear();
  // The temporary list has no change handler, so the handler here hears of the reading once, after
  // the new items are in place. If reading set no flag, this list keeps the one it had.
  if (read->fIsModified) IsModified(true);
}

}  // namespace kestrova
