// Common.Condition.h - the condition list (module Common.Condition): condition items that compare
// one field with values through one of the 35 operators, joined by bind words and nested in
// brackets, with their presentation flags and generated parameter names, the JSON text form (a
// bare array of item objects), and the period bounds of the relative-date operators with the
// clock they read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Common.Classes.Base.h"
#include "Common.Classes.Containers.h"
#include "Common.Export.h"
#include "Common.Interfaces.Base.h"
#include "Common.Parameters.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"
#include "Common.Types.h"

namespace kestrova {

class TStream;
class TCondition;
class IConditionItem;

// ---- relative dates -------------------------------------------------------------------------

//! The clock the relative-date operators read: the local time now and the same instant in UTC.
struct TConditionClock {
  std::function<TDateTime()> Now;
  std::function<TDateTime()> NowUTC;
};
//! Replaces the clock (tests); an empty function restores the system's clock for its reading.
KS_COMMON_API void SetConditionClock(TConditionClock clock);

//! The first instant of the period of a relative-date operator; n is the day count of coLastNDays.
//! Raises "GetDateTimeLo failed on where condition" for an operator without a period.
KS_COMMON_API TDateTime GetDateTimeLow(TConditionOperator op, int32_t n);
//! The first instant after the period (the bounds are half-open); n is the day count of
//! coNextNDays. Raises "GetDateTimeHi failed on where condition" for an operator without a period.
KS_COMMON_API TDateTime GetDateTimeHi(TConditionOperator op, int32_t n);

//! Operators that compare with given values (coEqual .. coEndsWith without the null tests, and the
//! two day-count operators).
KS_COMMON_API TConditionOperators ConditionOperatorsWithParams();
//! Operators whose value is the period [low, high): coYesterday .. coNextYear, coLastNDays, coNextNDays.
KS_COMMON_API bool IsPeriodOperator(TConditionOperator op);
//! Operators whose value is one bound: coUntilToday, coFromToday, coUntilNow, coFromNow.
KS_COMMON_API bool IsBoundOperator(TConditionOperator op);
//! Operators that carry their value themselves: the period and bound operators and coLoggedUser.
KS_COMMON_API bool IsImplicitValueOperator(TConditionOperator op);
//! The day count that a value gives coLastNDays and coNextNDays: the value as a whole number, for an
//! array its first element that is a number and no date; 0 when there is none.
KS_COMMON_API int32_t ConditionDayCount(const Variant& value);

// ---- interfaces -----------------------------------------------------------------------------

//! The condition list.
class KS_COMMON_API ICondition : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The first top-level item from start whose label equals name (letter case ignored), or nil.
  virtual TRef<IConditionItem> GetFieldByDisplayName(const std::string& name, int32_t start) = 0;
  //! The item with that UID (compared exactly), searched in brackets too, or nil.
  virtual TRef<IConditionItem> GetFieldByID(const std::string& id) = 0;
  //! FindField(name, start, true).
  virtual TRef<IConditionItem> GetFieldByName(const std::string& name, int32_t start) = 0;
  //! The item at index (0 .. Count-1).
  virtual TRef<IConditionItem> Get(int32_t index) = 0;
  //! Replaces the items by copies of source's and takes its modified flag; nil empties the list.
  virtual void Assign(const TRef<ICondition>& source) = 0;
  virtual bool IsModified() = 0;
  //! Sets the modified flag, passes it to the enclosing lists and, when set, calls the change handler.
  virtual void IsModified(bool flag) = 0;
  //! Appends the parameters of every item that has a value to params (created when nil).
  virtual void ToParams(TRef<IParameters>& params) = 0;
  //! Replaces the items by those of the JSON text; bad text raises and keeps the list as it was.
  virtual void FromString(const std::string& text) = 0;
  //! The JSON array of the items ("{}" for an empty list).
  virtual std::string ToString() = 0;
  //! Appends an item on field with op whose values are those of params; returns this list.
  virtual TRef<ICondition> Where(const std::string& field, TConditionOperator op, const TRef<IParameters>& params,
                                 bool caseIns) = 0;
  //! Appends an item on field with op and the value (an array gives one value per element for
  //! coIn and coBetween); returns this list.
  virtual TRef<ICondition> Where(const std::string& field, TConditionOperator op, const Variant& value,
                                 bool caseIns) = 0;
  //! Appends an item on field with op whose value is the stream's bytes; returns this list.
  virtual TRef<ICondition> Where(const std::string& field, TConditionOperator op, TStream* stream,
                                 bool caseIns) = 0;
  //! Appends a new item and marks the list modified.
  virtual TRef<IConditionItem> Add() = 0;
  //! Removes all items (the modified flag stays).
  virtual void Clear() = 0;
  //! Removes the items that still need a value, and brackets left empty by that.
  virtual void ClearUpEmptyFields() = 0;
  //! Appends a bracket item and returns its nested list.
  virtual TRef<ICondition> OpenBracket() = 0;
  //! The enclosing list; raises "To CloseBracket in QueryWhere, you must call OpenBracket first" at the top.
  virtual TRef<ICondition> CloseBracket() = 0;
  //! The next items are joined by "and"; returns this list.
  virtual TRef<ICondition> And() = 0;
  //! The next items are joined by "and not".
  virtual TRef<ICondition> AndNot() = 0;
  //! The next items are joined by "or".
  virtual TRef<ICondition> Or() = 0;
  //! The next items are joined by "or not".
  virtual TRef<ICondition> OrNot() = 0;
  //! True when a visible item marked must still needs a value.
  virtual bool MustConditionNeedsValue() = 0;
  //! True when an item compares with a value (given or implicit).
  virtual bool ConditionHasValue() = 0;
  //! True when a value item still has an empty value.
  virtual bool ConditionNeedsValue() = 0;
  //! True when a visible value item still has an empty value.
  virtual bool VisibleConditionNeedsValue() = 0;
  //! The number of visible items, those inside brackets counted one by one.
  virtual int32_t VisibleCount() = 0;
  virtual int32_t Count() = 0;
  //! The first item from start whose field equals name (letter case ignored); with recursive the
  //! brackets are searched too (with the same start). Nil when none.
  virtual TRef<IConditionItem> FindField(const std::string& name, int32_t start, bool recursive) = 0;

protected:
  ~ICondition() = default;
};

//! One item of a condition list.
class KS_COMMON_API IConditionItem : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The bind word joining the item to the previous one: empty, "and", "and not", "or", "or not".
  virtual std::string GetBind() = 0;
  virtual bool GetCaseIns() = 0;
  //! The data class (or alias) of the field.
  virtual std::string GetClassName() = 0;
  virtual std::string GetFieldName() = 0;
  //! The display name of the field.
  virtual std::string GetLabel() = 0;
  virtual bool GetMust() = 0;
  virtual TConditionOperator GetOperator() = 0;
  virtual bool GetReadOnly() = 0;
  //! The value is a reference.
  virtual bool GetReference() = 0;
  virtual bool GetVisible() = 0;
  //! The comparison values, created empty on first use.
  virtual TRef<IParameters> GetParams() = 0;
  //! Replaces the values by the names and values of params and marks the item modified.
  virtual void SetParams(const TRef<IParameters>& params) = 0;
  //! The nested list of a bracket, created on first use.
  virtual TRef<ICondition> GetSubCondition() = 0;
  virtual void SetBind(const std::string& bind) = 0;
  virtual void SetClassName(const std::string& className) = 0;
  //! Sets the operator; a relative-date operator stores its period bounds as parameters.
  virtual void SetOperator(TConditionOperator op) = 0;
  virtual void SetFieldName(const std::string& fieldName) = 0;
  virtual void SetLabel(const std::string& label) = 0;
  //! The part of value-parameter names that keeps items of different brackets apart.
  virtual std::string GetInternalUID() = 0;
  //! True when the item has a parent list and its operator is not coEqual.
  virtual bool IsOperatorStored() = 0;
  //! Stores the flag without marking the item modified.
  virtual void SetReference(bool reference) = 0;
  virtual void SetCaseIns(bool caseIns) = 0;
  virtual void SetMust(bool must) = 0;
  virtual void SetReadOnly(bool readOnly) = 0;
  virtual void SetVisible(bool visible) = 0;
  //! Adds one value parameter (not marked modified).
  virtual void AddParam(const Variant& value) = 0;
  //! Drops the parameter list.
  virtual void ClearParams() = 0;
  //! Copies every field, the parameters and the nested list of source (nil resets the item).
  virtual void Assign(const TRef<IConditionItem>& source) = 0;
  virtual bool ConditionHasValue() = 0;
  virtual bool ConditionNeedsValue() = 0;
  virtual bool VisibleConditionNeedsValue() = 0;
  virtual bool MustConditionNeedsValue() = 0;
  //! True when the item or an item of its bracket is visible.
  virtual bool HasVisible() = 0;
  //! True for a bracket: operator coOpenBracket, or a nested list with items.
  virtual bool IsItemList() = 0;
  //! The nesting depth of the item's list (0 without a list).
  virtual int32_t Level() = 0;
  //! The item's identifier: 32 lower-case hexadecimal digits.
  virtual std::string UID() = 0;
  //! The first parameter's value; unassigned when there is none.
  virtual Variant Value() = 0;

protected:
  ~IConditionItem() = default;
};

// ---- classes --------------------------------------------------------------------------------

//! One condition item; published in the order of its JSON keys.
class KS_COMMON_API TConditionItem : public TInterfacedObject, public IConditionItem {
  KS_PUBLISHED(TConditionItem, TInterfacedObject)
  //! A new item of parent (nil: none) with a fresh UID, visible, operator coEqual.
  explicit TConditionItem(TCondition* parent = nullptr);
  ~TConditionItem() override;

  std::string GetBind() override { return fBind; }
  bool GetCaseIns() override { return fCaseIns; }
  std::string GetClassName() override { return fClassName; }
  std::string GetFieldName() override { return fFieldName; }
  std::string GetLabel() override { return fLabel; }
  bool GetMust() override { return fMust; }
  TConditionOperator GetOperator() override { return fOperator; }
  bool GetReadOnly() override { return fReadOnly; }
  bool GetReference() override { return fReference; }
  bool GetVisible() override { return fVisible; }
  TRef<IParameters> GetParams() override;
  void SetParams(const TRef<IParameters>& params) override;
  TRef<ICondition> GetSubCondition() override;
  void SetBind(const std::string& bind) override;
  void SetClassName(const std::string& className) override;
  void SetOperator(TConditionOperator op) override;
  void SetFieldName(const std::string& fieldName) override;
  void SetLabel(const std::string& label) override;
  std::string GetInternalUID() override;
  bool IsOperatorStored() override { return OperatorStored(); }
  void SetReference(bool reference) override { fReference = reference; }
  void SetCaseIns(bool caseIns) override;
  void SetMust(bool must) override;
  void SetReadOnly(bool readOnly) override;
  void SetVisible(bool visible) override;
  void AddParam(const Variant& value) override;
  void ClearParams() override;
  void Assign(const TRef<IConditionItem>& source) override;
  bool ConditionHasValue() override;
  bool ConditionNeedsValue() override;
  bool VisibleConditionNeedsValue() override;
  bool MustConditionNeedsValue() override;
  bool HasVisible() override;
  bool IsItemList() override;
  int32_t Level() override;
  std::string UID() override { return OwnUID(); }
  Variant Value() override;

  //! 0 when not visible, the nested list's VisibleCount for a bracket, else 1.
  int32_t VisibleCount();
  //! The list the item belongs to, or nil.
  TCondition* Parent() const noexcept { return fParent; }
  //! The parameter list object, created on first use (the serializer reads and fills it).
  TParameters* ParamsObject();
  //! The nested list object, created on first use.
  TCondition* SubConditionObject();

private:
  friend class TCondition;
  bool OperatorStored() const;
  // Passes the modified flag to the parent list.
  void Modified(bool flag);
  // Replaces the parameters by those of the object (the reader's reset passes an empty list).
  void SetParamsObject(TParameters* params);
  // Adds a value parameter named after the field, the internal identifier and the count before
  // it plus offset.
  void AddValue(const Variant& value, int32_t offset);
  // Stores the period of a relative-date operator under the field's range names.
  void StoreRange();
  // True when a parameter value is empty (the scan stops at the first).
  bool HasEmptyValue() const;
  bool HasNestedItems() const;

  TCondition* fParent;
  std::string fBind;
  std::string fClassName;
  TConditionOperator fOperator = coEqual;
  std::string fFieldName;
  TRef<TCondition> fSubCondition;
  std::string fLabel;
  TRef<TParameters> fParams;
  bool fReadOnly = false;
  bool fReference = false;
  // Made on first use: most items (every read by id's) never need one, and each costs a draw of
  // random bytes.
  std::string& OwnUID();
  std::string fUID;
  bool fUIDMade = false;
  bool fVisible = true;
  bool fMust = false;
  bool fCaseIns = false;
};

//! The condition list; written as the bare JSON array of its items.
class KS_COMMON_API TCondition : public TInterfacedObject, public IListSerialization, public ICondition {
public:
  //! An empty top-level list.
  TCondition();
  //! The empty nested list of a bracket item (nil: a top-level list).
  explicit TCondition(TConditionItem* parent);
  ~TCondition() override;

  //! "%", the wildcard of any run of characters in like-patterns.
  static std::string PercentWildcard() { return "%"; }
  //! "_", the wildcard of one character.
  static std::string UnderscoreWildcard() { return "_"; }
  //! The value operators.
  static TConditionOperators ConditionOperatorsWithParams() { return ::kestrova::ConditionOperatorsWithParams(); }

  TRef<IConditionItem> GetFieldByDisplayName(const std::string& name, int32_t start) override;
  TRef<IConditionItem> GetFieldByID(const std::string& id) override;
  TRef<IConditionItem> GetFieldByName(const std::string& name, int32_t start) override;
  TRef<IConditionItem> Get(int32_t index) override;
  void Assign(const TRef<ICondition>& source) override;
  bool IsModified() override { return fIsModified; }
  void IsModified(bool flag) override;
  void ToParams(TRef<IParameters>& params) override;
  void FromString(const std::string& text) override;
  std::string ToString() override;
  TRef<ICondition> Where(const std::string& field, TConditionOperator op, const TRef<IParameters>& params,
                         bool caseIns) override;
  TRef<ICondition> Where(const std::string& field, TConditionOperator op, const Variant& value,
                         bool caseIns) override;
  TRef<ICondition> Where(const std::string& field, TConditionOperator op, TStream* stream, bool caseIns) override;
  TRef<IConditionItem> Add() override;
  void Clear() override;
  void ClearUpEmptyFields() override;
  TRef<ICondition> OpenBracket() override;
  TRef<ICondition> CloseBracket() override;
  TRef<ICondition> And() override;
  TRef<ICondition> AndNot() override;
  TRef<ICondition> Or() override;
  TRef<ICondition> OrNot() override;
  bool MustConditionNeedsValue() override;
  bool ConditionHasValue() override;
  bool ConditionNeedsValue() override;
  bool VisibleConditionNeedsValue() override;
  int32_t VisibleCount() override;
  int32_t Count() override { return fItems.GetCount(); }
  TRef<IConditionItem> FindField(const std::string& name, int32_t start, bool recursive) override;

  //! The bracket item whose nested list this is, or nil.
  TConditionItem* Parent() const noexcept { return fParent; }
  //! 0 for a top-level list, the parent item's level plus 1 for a nested one.
  int32_t Level() const noexcept { return fLevel; }
  //! The item object at index (0 .. Count-1).
  TConditionItem* Item(int32_t index) const { return fItems.GetObject(index); }
  //! The handler called after every change that sets the modified flag.
  void SetOnChange(TNotifyEvent handler) { fOnChange = std::move(handler); }
  //! The bind word that new items receive.
  const std::string& NextBind() const noexcept { return fNextBind; }

  // IListSerialization
  TObject* _Add() override;
  TObject* _Items(int32_t index) override { return fItems.GetObject(index); }
  bool _IsSimpleList() override { return true; }

private:
  friend class TConditionItem;
  // A new item of this list, appended.
  TConditionItem* NewItem();
  // The item made by the three Where forms; its values follow.
  TConditionItem* StartWhere(const std::string& field, TConditionOperator op, bool caseIns);
  TRef<ICondition> FinishWhere(TConditionItem* item);
  TRef<ICondition> SetNextBind(const char* bind);
  template <class Test>
  bool AnyItem(Test test);

  TInterfacedObjectList<TConditionItem> fItems;
  TConditionItem* fParent = nullptr;
  bool fIsModified = false;
  TNotifyEvent fOnChange;
  int32_t fLevel = 0;
  std::string fNextBind;
};

}  // namespace kestrova
