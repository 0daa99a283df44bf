// Conditions: the JSON text byte for byte and read back, brackets and bind words, parameter
// names, the periods of the relative-date operators under a fixed clock, what changing the
// operator leaves, the value tests, clearing up empty items, look-ups, copies and the modified
// flag as it travels up from nested lists.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Common.Condition.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "TestConditionClock.h"
#include "TestErrorOf.h"

using namespace kestrova;
using kestrova::test::ErrorOf;
using kestrova::test::TFixedConditionClock;

namespace {

// "name=value" of every parameter, dates as yyyy-mm-dd.
std::string ParamsText(const TRef<IParameters>& params) {
  std::string text;
  for (int32_t i = 0; i < params->Count(); ++i) {
    TRef<IParameter> p = params->Get(i);
    const Variant v = p->IParameter_GetValue();
    // Only the day of a date is shown, so two values on the same day look equal here; where the
    // time matters, a test has to compare the raw number.
    text += (i ? " " : "") + p->IParameter_GetName() + "=" +
            (v.Type() == varDate ? FormatDateTime("yyyy-mm-dd", v.RawDouble()) : VarToStr(v));
  }
  return text;
}

TDateTime Day(int y, int m, int d) { return EncodeDate(y, m, d); }

// Wednesday, 13 March 2024, 10:30 local; UTC one hour behind.
const TDateTime kWednesday = EncodeDateTime(2024, 3, 13, 10, 30, 0, 0);
// Differs from the local time by an hour, so the checks of coUntilNow and coFromNow can tell which
// of the two was used.
const TDateTime kWednesdayUTC = EncodeDateTime(2024, 3, 13, 9, 30, 0, 0);

// The first item inside the bracket has no "bind", because no bind word was set on the nested list
// before it.
const char* const kExampleText =
    "[{\"bind\":\"and\",\"operator\":\"like\",\"field\":\"NAME\",\"params\":[{\"name\":\"NAME_0\",\"value\":\"A%\"}]},"
    "{\"bind\":\"and\",\"operator\":\"(\",\"subCondition\":[{\"operator\":\"null\",\"field\":\"STATE\"},"
    "{\"bind\":\"or\",\"operator\":\"user\",\"field\":\"USR\"}]}]";

TRef<TCondition> BuildExample() {
  TRef<TCondition> list = MakeRef<TCondition>();
  // The bind word stays set on the list, so both the NAME item and the bracket after it are
  // written with "and".
  list->And();
  list->Where("NAME", coLike, Variant("A%"), false);
  // OpenBracket adds the bracket item to the outer list and returns the nested list, so the next
  // calls fill the bracket.
  TRef<ICondition> nested = list->OpenBracket();
  nested->Where("STATE", coIsNull, Variant(), false);
  nested->Or();
  nested->Where("USR", coLoggedUser, Variant(), false);
  return list;
}

}  // namespace

// ---- text form ----------------------------------------------------------------------------------

TEST(Condition, ExampleChainWritesItsTextAndReadsBackEqual) {
  TRef<TCondition> list = BuildExample();
  EXPECT_EQ(list->ToString(), kExampleText);

  TRef<TCondition> read = MakeRef<TCondition>();
  read->FromString(kExampleText);
  EXPECT_EQ(read->ToString(), kExampleText);
  // Reading counts as a change, so a caller that wants a clean start has to clear the flag
  // afterwards.
  EXPECT_TRUE(read->IsModified());
  ASSERT_EQ(read->Count(), 2);
  TRef<IConditionItem> bracket = read->Get(1);
  EXPECT_TRUE(bracket->IsItemList());
  EXPECT_EQ(bracket->GetOperator(), coOpenBracket);
  TRef<ICondition> nested = bracket->GetSubCondition();
  ASSERT_EQ(nested->Count(), 2);
  EXPECT_EQ(nested->Get(1)->GetBind(), "or");
  EXPECT_EQ(nested->Get(1)->GetOperator(), coLoggedUser);
  EXPECT_EQ(nested->Get(0)->Level(), 1);
  EXPECT_EQ(read->Get(0)->Level(), 0);
  // The items of the read list are its own: a change reaches the list that holds them now.
  read->IsModified(false);
  // The item sits one level down, so the mark has to pass through the nested list and its bracket
  // to reach the outer list.
  nested->Get(0)->SetLabel("State");
  EXPECT_TRUE(read->IsModified());
}

TEST(Condition, EmptyListsAndDefaultKeys) {
  TRef<TCondition> list = MakeRef<TCondition>();
  // A list without items is written as an empty object, not an empty array; reading accepts both
  // and drops the items that were there.
  EXPECT_EQ(list->ToString(), "{}");
  for (const char* text : {"[]", "{}"}) {
    TRef<TCondition> read = BuildExample();
    read->FromString(text);
    EXPECT_EQ(read->Count(), 0) << text;
  }

  // coEqual writes no operator; flags are written only away from their defaults.
  TRef<IConditionItem> item = list->Add();
  item->SetFieldName("F");
  item->SetVisible(false);
  item->SetMust(true);
  item->SetReadOnly(true);
  item->SetCaseIns(true);
  item->SetReference(true);
  item->SetClassName("DOC");
  item->SetLabel("Field");
  EXPECT_EQ(list->ToString(),
            "[{\"dataClass\":\"DOC\",\"field\":\"F\",\"label\":\"Field\",\"isRef\":true,\"readOnly\":true,"
            "\"visible\":false,\"must\":true,\"caseIns\":true}]");

  // Keys left out read back as the defaults.
  TRef<TCondition> read = MakeRef<TCondition>();
  read->FromString("[{\"field\":\"F\"}]");
  TRef<IConditionItem> r = read->Get(0);
  EXPECT_EQ(r->GetOperator(), coEqual);
  EXPECT_TRUE(r->GetVisible());
  EXPECT_FALSE(r->GetMust() || r->GetReadOnly() || r->GetCaseIns() || r->GetReference());
  EXPECT_EQ(r->GetParams()->Count(), 0);
  // The text gave no identifier, so the item made one for itself, 32 characters long.
  EXPECT_EQ(r->UID().size(), 32u);
}

TEST(Condition, ReadItemHoldsExactlyTheWrittenParameters) {
  TFixedConditionClock clock(kWednesday, kWednesdayUTC);
  // Setting "today" while reading adds "_L" and "_H" (no field yet); the absent "params" empties them.
  TRef<TCondition> read = MakeRef<TCondition>();
  read->FromString("[{\"operator\":\"today\",\"field\":\"D\"}]");
  EXPECT_EQ(read->Get(0)->GetOperator(), coToday);
  EXPECT_EQ(read->Get(0)->GetParams()->Count(), 0);

  // Written range parameters read back as dates.
  TRef<TCondition> list = MakeRef<TCondition>();
  list->Where("DT", coToday, Variant(), false);
  const std::string text = list->ToString();
  EXPECT_NE(text.find("{\"name\":\"DT_L\",\"value\":{\"type\":\"date\",\"value\":\"2024-03-13T00:00:00.000Z\"}}"),
            std::string::npos)
      << text;
  // The upper bound is midnight of the following day, so the period takes in the whole of 13 March
  // without reaching into the 14th.
  read->FromString(text);
  EXPECT_EQ(ParamsText(read->Get(0)->GetParams()), "DT_L=2024-03-13 DT_H=2024-03-14");
  EXPECT_EQ(read->ToString(), text);
}

TEST(Condition, BadTextRaisesAndKeepsTheList) {
  TRef<TCondition> list = BuildExample();
  // Cleared first, because building the list had marked it; otherwise a failed read that sets the
  // flag would go unnoticed.
  list->IsModified(false);
  // The first text breaks off in the middle, the second is well-formed JSON with an unknown
  // operator name. Both must fail before the list is touched.
  for (const char* text : {"[{\"field\":", "[{\"operator\":\"sideways\",\"field\":\"F\"}]"}) {
    EXPECT_THROW(list->FromString(text), EMalformedInput) << text;
    EXPECT_EQ(list->ToString(), kExampleText);
    EXPECT_FALSE(list->IsModified());
  }
}

// ---- building -----------------------------------------------------------------------------------

TEST(Condition, ParameterNames) {
  TRef<TCondition> list = MakeRef<TCondition>();
  list->Where("N", coEqual, Variant(int32_t(5)), false);
  list->Get(0)->AddParam(Variant(int32_t(6)));
  // The numbers have gaps: Where numbers its first value 0, while AddParam gives the second
  // parameter the number 2, not 1. Names must therefore be looked up, not computed from the index.
  EXPECT_EQ(ParamsText(list->Get(0)->GetParams()), "N_0=5 N_2=6");

  // The bounds 0 and 2 are both included, which makes three elements.
  Variant three = Variant::CreateArray(varVariant, 0, 2);
  for (int32_t i = 0; i < 3; ++i) three.ArrayPut(i, Variant(int32_t(10 + i)));
  list->And()->Where("ID", coIn, three, false);
  EXPECT_EQ(ParamsText(list->Get(1)->GetParams()), "ID_0=10 ID_1=11 ID_2=12");
  // Only coIn and coBetween spread an array; a single value gives one parameter.
  list->Where("ID", coIn, Variant(int32_t(4)), false);
  EXPECT_EQ(ParamsText(list->Get(2)->GetParams()), "ID_0=4");

  // Parameter lists give one value each; a stream gives its bytes.
  TRef<TParameters> given = MakeRef<TParameters>();
  given->Add("x", Variant("a"));
  given->Add("y", Variant("b"));
  // The names x and y are not taken over; the values get names made from the field and their
  // position.
  list->Where("P", coBetween, TRef<IParameters>(given.get()), false);
  EXPECT_EQ(ParamsText(list->Get(3)->GetParams()), "P_0=a P_1=b");
  TStringStream stream(std::string("\x01\x02", 2));
  list->Where("B", coEqual, &stream, false);
  EXPECT_EQ(list->Get(4)->Value().ArrayBytes(), std::string("\x01\x02", 2));
  // Operators without a value take none.
  list->Where("S", coIsNull, Variant(int32_t(1)), false);
  list->Where("U", coLoggedUser, Variant(int32_t(1)), false);
  EXPECT_EQ(list->Get(5)->GetParams()->Count(), 0);
  EXPECT_EQ(list->Get(6)->GetParams()->Count(), 0);
  EXPECT_TRUE(list->Get(6)->Value().IsEmpty());

  // Items of a bracket carry an identifier of their own between field and count.
  TRef<ICondition> nested = list->OpenBracket();
  nested->Where("N", coEqual, Variant(int32_t(1)), false)->Or()->Where("N", coEqual, Variant(int32_t(2)), false);
  const std::string a = nested->Get(0)->GetParams()->Get(0)->IParameter_GetName();
  const std::string b = nested->Get(1)->GetParams()->Get(0)->IParameter_GetName();
  // The parameter name is made of field, identifier and number. Without the identifier, both N
  // items in the bracket would be called N_0 and clash when all parameters are collected into one
  // list.
  EXPECT_EQ(a, "N" + nested->Get(0)->GetInternalUID() + "_0");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(0, 2), "N_");
  // Items at the top level have an empty identifier, which leaves plain names such as N_0.
  EXPECT_EQ(list->Get(0)->GetInternalUID(), "");
  // Range parameters carry the field's name alone, inside brackets too.
  nested->Where("T", coToday, Variant(), false);
  EXPECT_TRUE(nested->Get(2)->GetParams()->Exists("T_L") && nested->Get(2)->GetParams()->Exists("T_H"));
  TRef<IParameters> all;
  // Collects the parameters of the whole tree, those of the top level and those inside the
  // bracket.
  list->ToParams(all);
  EXPECT_TRUE(all->Exists(a) && all->Exists(b) && all->Exists("ID_2") && all->Exists("N_2"));
}

TEST(Condition, BracketsAndBinds) {
  TRef<TCondition> list = MakeRef<TCondition>();
  TRef<ICondition> nested = list->OpenBracket();
  // The casts bring both sides to the same interface type before the pointers are compared.
  EXPECT_EQ(nested->CloseBracket().get(), static_cast<ICondition*>(list.get()));
  EXPECT_EQ(static_cast<TCondition*>(nested.get())->Level(), 1);
  TRef<ICondition> deeper = nested->OrNot()->OpenBracket();
  EXPECT_EQ(static_cast<TCondition*>(deeper.get())->Level(), 2);
  // The bind word is set on the list before the bracket is opened, so it lands on the bracket item
  // and not on the items inside it.
  EXPECT_EQ(nested->Get(0)->GetBind(), "or not");
  EXPECT_EQ(deeper->CloseBracket()->CloseBracket().get(), static_cast<ICondition*>(list.get()));
  // The top list has no bracket around it, so there is nothing to return to and the call raises an
  // error.
  EXPECT_EQ(ErrorOf([&] { list->CloseBracket(); }), "To CloseBracket in QueryWhere, you must call OpenBracket first");
  // The bind word stays for the items that follow.
  list->AndNot()->Where("A", coEqual, Variant(int32_t(1)), false)->Where("B", coEqual, Variant(int32_t(2)), false);
  EXPECT_EQ(list->Get(1)->GetBind(), "and not");
  EXPECT_EQ(list->Get(2)->GetBind(), "and not");
}

// ---- relative dates -----------------------------------------------------------------------------

TEST(ConditionDates, PeriodOfEveryOperator) {
  TFixedConditionClock clock(kWednesday, kWednesdayUTC);
  // The count n matters only to the two day-count operators; the other rows pass 0.
  struct TCase {
    TConditionOperator op;
    int32_t n;
    TDateTime low, high;
  };
  // A period ends at the midnight after its last day. From 13 March, the last 5 days run from 13 -
  // 5 = 8 to 14, and the next 5 days from 13 to 13 + 5 + 1 = 19.
  const TCase cases[] = {
      {coYesterday, 0, Day(2024, 3, 12), Day(2024, 3, 13)},
      {coToday, 0, Day(2024, 3, 13), Day(2024, 3, 14)},
      {coTomorrow, 0, Day(2024, 3, 14), Day(2024, 3, 15)},
      {coLastWeek, 0, Day(2024, 3, 4), Day(2024, 3, 11)},
      {coLastMonth, 0, Day(2024, 2, 1), Day(2024, 3, 1)},
      {coLastYear, 0, Day(2023, 1, 1), Day(2024, 1, 1)},
      {coThisWeek, 0, Day(2024, 3, 11), Day(2024, 3, 18)},
      {coThisMonth, 0, Day(2024, 3, 1), Day(2024, 4, 1)},
      {coThisYear, 0, Day(2024, 1, 1), Day(2025, 1, 1)},
      {coNextWeek, 0, Day(2024, 3, 18), Day(2024, 3, 25)},
      {coNextMonth, 0, Day(2024, 4, 1), Day(2024, 5, 1)},
      {coNextYear, 0, Day(2025, 1, 1), Day(2026, 1, 1)},
      {coLastNDays, 5, Day(2024, 3, 8), Day(2024, 3, 14)},
      {coNextNDays, 5, Day(2024, 3, 13), Day(2024, 3, 19)},
      {coUntilToday, 0, -328351.0, Day(2024, 3, 14)},
      {coFromToday, 0, Day(2024, 3, 13), Day(9999, 12, 31)},
      {coUntilNow, 0, Day(1001, 1, 1), kWednesdayUTC},
      {coFromNow, 0, kWednesdayUTC, EncodeDateTime(9999, 12, 31, 23, 59, 59, 999)},
  };
  for (const TCase& c : cases) {
    // Both ends are asked for every row, also for operators such as coUntilToday that store only
    // one of them as a parameter.
    EXPECT_EQ(GetDateTimeLow(c.op, c.n), c.low) << ConditionOperatorToSerializationString(c.op);
    EXPECT_EQ(GetDateTimeHi(c.op, c.n), c.high) << ConditionOperatorToSerializationString(c.op);
  }
  // Every other operator has no period.
  for (int op = 0; op < ConditionOperatorCount; ++op) {
    const auto o = static_cast<TConditionOperator>(op);
    // The two groups together are the operators that have dates; the rest must raise an error
    // instead of returning some date.
    if (IsPeriodOperator(o) || IsBoundOperator(o)) continue;
    EXPECT_EQ(ErrorOf([&] { GetDateTimeLow(o, 0); }), "GetDateTimeLo failed on where condition") << op;
    EXPECT_EQ(ErrorOf([&] { GetDateTimeHi(o, 0); }), "GetDateTimeHi failed on where condition") << op;
  }
}

TEST(ConditionDates, MonthsAcrossYearsAndWeeksFromMonday) {
  struct TCase {
    TDateTime now;
    TConditionOperator op;
    TDateTime low, high;
  };
  // The cases sit on the edges: the month after December belongs to the next year, and Sunday 17
  // March still belongs to the week that began on Monday the 11th.
  const TCase cases[] = {
      {EncodeDateTime(2024, 12, 31, 23, 59, 0, 0), coThisMonth, Day(2024, 12, 1), Day(2025, 1, 1)},
      {Day(2024, 12, 31), coNextMonth, Day(2025, 1, 1), Day(2025, 2, 1)},
      {Day(2024, 11, 15), coNextMonth, Day(2024, 12, 1), Day(2025, 1, 1)},
      {Day(2024, 1, 10), coLastMonth, Day(2023, 12, 1), Day(2024, 1, 1)},
      {Day(2024, 3, 17), coThisWeek, Day(2024, 3, 11), Day(2024, 3, 18)},  // a Sunday
      {Day(2024, 3, 11), coThisWeek, Day(2024, 3, 11), Day(2024, 3, 18)},  // a Monday
      {Day(2025, 1, 1), coLastWeek, Day(2024, 12, 23), Day(2024, 12, 30)},
  };
  for (const TCase& c : cases) {
    // A new clock for each case, with local time and UTC set alike, so only the calendar
    // arithmetic is tested.
    TFixedConditionClock clock(c.now, c.now);
    EXPECT_EQ(GetDateTimeLow(c.op, 0), c.low) << DateTimeToStr(c.now);
    EXPECT_EQ(GetDateTimeHi(c.op, 0), c.high) << DateTimeToStr(c.now);
  }
}

TEST(ConditionDates, OperatorsStoreTheirPeriodAsParameters) {
  TFixedConditionClock clock(kWednesday, kWednesdayUTC);
  TRef<TCondition> list = MakeRef<TCondition>();
  // The day-count operators take their period from the count given with them.
  list->Where("DT", coLastNDays, Variant(int32_t(7)), false);
  // The low end is 13 - 7 = 6 March. The count itself is stored behind the two bounds and named
  // DT_2 after its position.
  EXPECT_EQ(ParamsText(list->Get(0)->GetParams()), "DT_L=2024-03-06 DT_H=2024-03-14 DT_2=7");
  // The count may come as text: "3" is read as a number and gives 13 + 3 + 1 = 17 March as the
  // upper end.
  list->Where("DT", coNextNDays, Variant("3"), false);
  EXPECT_EQ(ParamsText(list->Get(1)->GetParams()), "DT_L=2024-03-13 DT_H=2024-03-17 DT_2=3");

  TRef<IConditionItem> item = list->Add();
  item->SetFieldName("DT");
  item->SetOperator(coUntilToday);
  // An operator with a single bound stores it under the plain field name, without "_L" or "_H".
  EXPECT_EQ(ParamsText(item->GetParams()), "DT=2024-03-14");
  // Another operator drops the bounds the former one stored.
  item->SetOperator(coThisMonth);
  EXPECT_EQ(ParamsText(item->GetParams()), "DT_L=2024-03-01 DT_H=2024-04-01");
  item->SetOperator(coToday);
  EXPECT_EQ(ParamsText(item->GetParams()), "DT_L=2024-03-13 DT_H=2024-03-14");
  item->AddParam(Variant("x"));
  item->SetOperator(coLike);
  // The bounds go with the operator, but the value added by hand stays and keeps its name DT_3,
  // although it is now the only parameter.
  EXPECT_EQ(ParamsText(item->GetParams()), "DT_3=x");
  item->SetOperator(coFromNow);
  // Compared as a raw number because the time of day counts here and ParamsText would show only
  // the date.
  EXPECT_EQ(item->GetParams()->Get("DT")->IParameter_GetValue().RawDouble(), kWednesdayUTC);
  item->SetOperator(coLastNDays);
  // The remaining value "x" is no number, so it moves nothing and the period covers today alone.
  EXPECT_EQ(ParamsText(item->GetParams()), "DT_3=x DT_L=2024-03-13 DT_H=2024-03-14");
  // A count added later moves the period.
  item->AddParam(Variant(int32_t(2)));
  // With the count 2 the low end becomes 13 - 2 = 11 March; the bounds are updated in place and
  // keep their position in the list.
  EXPECT_EQ(ParamsText(item->GetParams()), "DT_3=x DT_L=2024-03-11 DT_H=2024-03-14 DT_4=2");
}

// ---- value tests --------------------------------------------------------------------------------

TEST(Condition, ValueTests) {
  struct TCase {
    Variant value;
    bool needs;
  };
  // The number 0 counts as a given value, while the date 0 and dates far before it count as blank,
  // like null and the empty text.
  const TCase cases[] = {
      {Variant(), true},
      {Variant::Null(), true},
      {Variant(""), true},
      {Variant::FromDate(0), true},
      {Variant::FromDate(-700000.0), true},
      {Variant::FromDate(Day(2024, 1, 1)), false},
      {Variant(int32_t(0)), false},
      {Variant("x"), false},
  };
  for (const TCase& c : cases) {
    TRef<TCondition> list = MakeRef<TCondition>();
    list->Where("F", coEqual, c.value, false);
    EXPECT_EQ(list->ConditionNeedsValue(), c.needs) << c.value.Type();
    // True even for the blank values: the question is whether the operator takes a value, not
    // whether one was entered. It is not the opposite of ConditionNeedsValue.
    EXPECT_TRUE(list->ConditionHasValue());
  }

  TRef<TCondition> list = MakeRef<TCondition>();
  list->Where("F", coEqual, Variant(""), false);
  TRef<IConditionItem> item = list->Get(0);
  EXPECT_TRUE(list->VisibleConditionNeedsValue());
  EXPECT_FALSE(list->MustConditionNeedsValue());
  item->SetMust(true);
  EXPECT_TRUE(list->MustConditionNeedsValue());
  item->SetVisible(false);
  // A hidden item is left out of the "must" test as well, although its must flag is still set.
  EXPECT_FALSE(list->VisibleConditionNeedsValue() || list->MustConditionNeedsValue() || item->HasVisible());
  // This test ignores visibility, so the hidden blank item still counts.
  EXPECT_TRUE(list->ConditionNeedsValue());
  EXPECT_EQ(list->VisibleCount(), 0);

  // A bracket answers for its items; null tests and brackets carry no value.
  TRef<ICondition> nested = list->And()->OpenBracket();
  nested->Where("G", coIsNull, Variant(), false)->And()->Where("H", coToday, Variant(), false);
  // The hidden F item adds nothing and the bracket does not count itself, so 2 comes from the two
  // items inside.
  EXPECT_EQ(list->VisibleCount(), 2);
  TRef<IConditionItem> bracket = list->Get(1);
  // The coToday item inside carries a value, and one such item is enough for the bracket.
  EXPECT_TRUE(bracket->ConditionHasValue());
  // Today's bounds were filled in by the operator itself and the null test takes no value, so
  // nothing is left to enter.
  EXPECT_FALSE(bracket->ConditionNeedsValue());
  EXPECT_TRUE(bracket->HasVisible());
  nested->Get(0)->SetVisible(false);
  nested->Get(1)->SetVisible(false);
  EXPECT_FALSE(bracket->HasVisible());
  EXPECT_FALSE(nested->Get(0)->ConditionHasValue());
  // A bracket with no items has nothing inside that could carry a value.
  EXPECT_FALSE(MakeRef<TCondition>()->OpenBracket()->CloseBracket()->Get(0)->ConditionHasValue());
}

TEST(Condition, ClearUpEmptyFieldsKeepsWhatHasOrNeedsNoValue) {
  TRef<TCondition> list = MakeRef<TCondition>();
  list->Where("A", coEqual, Variant(""), false);
  list->And()->OpenBracket()->Where("B", coEqual, Variant::Null(), false);
  list->Where("C", coIsNull, Variant(), false);
  list->ClearUpEmptyFields();
  // A is blank and goes. B is blank too, and once it has gone the emptied bracket goes with it. C
  // stays because a null test needs no value.
  ASSERT_EQ(list->Count(), 1);
  EXPECT_EQ(list->Get(0)->GetFieldName(), "C");

  // A bracket whose nested list was never made stays.
  TRef<IConditionItem> bracket = list->Add();
  bracket->SetOperator(coOpenBracket);
  list->ClearUpEmptyFields();
  // C and the new bracket: a missing nested list is not treated like an emptied one.
  EXPECT_EQ(list->Count(), 2);
}

// ---- look-ups and copies ------------------------------------------------------------------------

TEST(Condition, LookUps) {
  TRef<TCondition> list = MakeRef<TCondition>();
  list->Where("A", coEqual, Variant(int32_t(1)), false);
  TRef<ICondition> nested = list->And()->OpenBracket();
  nested->Where("b", coEqual, Variant(int32_t(2)), false);
  nested->Get(0)->SetLabel("Bee");
  list->Get(0)->SetLabel("Ay");
  list->Where("B", coEqual, Variant(int32_t(3)), false);

  TRef<IConditionItem> inner = nested->Get(0);
  // The search by identifier goes down into brackets and returns the very same item, not a copy.
  EXPECT_EQ(list->GetFieldByID(inner->UID()).get(), inner.get());
  EXPECT_FALSE(list->GetFieldByID(inner->UID().substr(0, 31) + "X"));
  // The label "Bee" exists, but only inside the bracket: the search by label stays on its own
  // level. It ignores letter case, as "AY" shows.
  EXPECT_FALSE(list->GetFieldByDisplayName("bee", 0));
  EXPECT_EQ(list->GetFieldByDisplayName("AY", 0).get(), list->Get(0).get());
  EXPECT_FALSE(list->GetFieldByDisplayName("Ay", 1));
  // Brackets are searched first where they stand; without recursion they are skipped over.
  EXPECT_EQ(list->GetFieldByName("B", 0).get(), inner.get());
  EXPECT_EQ(list->FindField("B", 0, false).get(), list->Get(2).get());
  EXPECT_FALSE(list->FindField("Z", 0, true));
}

TEST(Condition, AssignCopiesTheTreeAndTheModifiedFlag) {
  TRef<TCondition> source = BuildExample();
  source->Get(0)->SetMust(true);
  TRef<TCondition> copy = MakeRef<TCondition>();
  copy->Assign(TRef<ICondition>(source.get()));
  EXPECT_EQ(copy->ToString(), source->ToString());
  EXPECT_TRUE(copy->IsModified());
  // The copied item keeps the identifier of its source, so an identifier is not unique across a
  // list and its copy.
  EXPECT_EQ(copy->Get(0)->UID(), source->Get(0)->UID());
  // The nested list is made anew; sharing it would let a change in the copy alter the source.
  EXPECT_NE(copy->Get(1)->GetSubCondition().get(), source->Get(1)->GetSubCondition().get());
  EXPECT_EQ(copy->Get(1)->GetSubCondition()->Get(0)->Level(), 1);

  source->IsModified(false);
  copy->Assign(TRef<ICondition>(source.get()));
  // The flag is taken from the source, so it turns false although the copy has just been filled
  // again.
  EXPECT_FALSE(copy->IsModified());
  // Assigning a list to itself must not clear it before copying; both items are still there
  // afterwards.
  copy->Assign(TRef<ICondition>(copy.get()));
  EXPECT_EQ(copy->Count(), 2);

  TRef<IConditionItem> item = copy->Get(0);
  item->Assign(nullptr);
  // Assigning null resets the item to its defaults and leaves the identifier empty; no new one is
  // made.
  EXPECT_EQ(item->UID(), "");
  EXPECT_EQ(item->GetFieldName(), "");
  EXPECT_EQ(item->GetOperator(), coEqual);
  EXPECT_TRUE(item->GetVisible());
  EXPECT_EQ(item->GetParams()->Count(), 0);
  copy->Assign(nullptr);
  EXPECT_EQ(copy->Count(), 0);
}

TEST(Condition, ModifiedFlagTravelsUpAndCallsTheHandler) {
  TRef<TCondition> list = BuildExample();
  int calls = 0;
  list->SetOnChange([&](TObject* sender) {
    EXPECT_EQ(sender, static_cast<TObject*>(list.get()));
    ++calls;
  });
  // Clearing the flag does not call the handler: the count is still 0 at the check below.
  list->IsModified(false);
  TRef<IConditionItem> inner = list->Get(1)->GetSubCondition()->Get(0);
  inner->SetFieldName("STATE");  // the same value: no change
  inner->SetReference(true);     // never marks
  inner->AddParam(Variant(int32_t(1)));
  EXPECT_FALSE(list->IsModified());
  EXPECT_EQ(calls, 0);
  inner->SetCaseIns(true);
  EXPECT_TRUE(list->IsModified());
  // One change gives one call, although the mark passes through two lists.
  EXPECT_EQ(calls, 1);
  // Clearing does not mark; an item that left the list reports to nobody.
  list->IsModified(false);
  // Holding a reference keeps the item alive after Clear, so its behaviour outside the list can be
  // tested.
  TRef<IConditionItem> kept = list->Get(0);
  list->Clear();
  EXPECT_FALSE(list->IsModified());
  kept->SetLabel("gone");
  EXPECT_FALSE(list->IsModified());
  EXPECT_EQ(kept->Level(), 0);
}

TEST(Condition, NestedListOutlivesItsBracket) {
  TRef<ICondition> nested;
  {
    TRef<TCondition> list = MakeRef<TCondition>();
    // Only the nested list is held outside this scope; the outer list and its bracket are released
    // at the closing brace.
    nested = list->OpenBracket();
  }
  // The bracket is gone; the nested list still works and reports to nobody.
  nested->Where("A", coEqual, Variant(int32_t(1)), false);
  EXPECT_TRUE(nested->IsModified());
  // With the outer list gone there is no list to go back to, so the call fails just as it does on
  // a top list.
  EXPECT_EQ(ErrorOf([&] { nested->CloseBracket(); }), "To CloseBracket in QueryWhere, you must call OpenBracket first");
}
