// The type codes of native and variant types, the date rule, and the value record's own rules,
// without a runtime.
#include <gmock/gmock.h>

#include "v8.Binding.h"

using namespace kestrova;
using ::testing::HasSubstr;

namespace {

// An enumeration is not coded by its storage: this one is held in a uint8_t, yet the table below
// expects 6, the code of int32_t, and not 3.
enum class TColour : uint8_t { Red, Green };
// Derives from Tv8Object but not from Tv8JsObject, so a lookup for the wrong class can be told
// from a lookup for the right one.
class TRecordLike : public Tv8Object {};
// Tv8JsObject itself has the code 302, while this subclass of it must get 301 like a native
// object, so the mapping has to tell the class from its descendants.
class TEventLike : public Tv8JsObject {
public:
  using Tv8JsObject::Tv8JsObject;
};

}  // namespace

TEST(V8TypeHelper, NativeTypesMapToTheirCodes) {
  // Each row is a name, the code the mapping gives and the code expected. The calls run while the
  // table is built, so a type that raises would end the test before a row is compared; that is why
  // the refused type stands apart below.
  const std::pair<const char*, std::pair<int32_t, int32_t>> cases[] = {
      {"void", {TTypeHelper::GetV8Type<void>(), 0}},
      {"bool", {TTypeHelper::GetV8Type<bool>(), 1}},
      {"int8", {TTypeHelper::GetV8Type<int8_t>(), 2}},
      {"uint8", {TTypeHelper::GetV8Type<uint8_t>(), 3}},
      {"int16", {TTypeHelper::GetV8Type<int16_t>(), 4}},
      {"char16_t", {TTypeHelper::GetV8Type<char16_t>(), 4}},
      {"uint16", {TTypeHelper::GetV8Type<uint16_t>(), 5}},
      {"int32", {TTypeHelper::GetV8Type<int32_t>(), 6}},
      {"enumeration", {TTypeHelper::GetV8Type<TColour>(), 6}},
      {"uint32", {TTypeHelper::GetV8Type<uint32_t>(), 7}},
      {"int64", {TTypeHelper::GetV8Type<int64_t>(), 8}},
      {"long long", {TTypeHelper::GetV8Type<long long>(), 8}},
      {"uint64", {TTypeHelper::GetV8Type<uint64_t>(), 9}},
      {"float", {TTypeHelper::GetV8Type<float>(), 10}},
      {"double", {TTypeHelper::GetV8Type<double>(), 11}},
      {"date-time", {TTypeHelper::GetV8Type<Tv8DateTime>(), 12}},
      {"UTF-16 pointer", {TTypeHelper::GetV8Type<const char16_t*>(), 101}},
      {"UTF-8 pointer", {TTypeHelper::GetV8Type<const char*>(), 102}},
      {"UTF-16 string", {TTypeHelper::GetV8Type<std::u16string>(), 201}},
      {"string", {TTypeHelper::GetV8Type<std::string>(), 202}},
      {"native object", {TTypeHelper::GetV8Type<Tv8Object*>(), 301}},
      {"counted native object", {TTypeHelper::GetV8Type<TRef<TRecordLike>>(), 301}},
      {"subclass of Tv8JsObject", {TTypeHelper::GetV8Type<TRef<TEventLike>>(), 301}},
      {"object handle", {TTypeHelper::GetV8Type<TRef<Tv8JsObject>>(), 302}},
      {"class constructor", {TTypeHelper::GetV8Type<Tv8ClassConstructor*>(), 303}},
      {"interface", {TTypeHelper::GetV8Type<TRef<IInvokable>>(), 304}},
      {"promise", {TTypeHelper::GetV8Type<TRef<Tv8Promise>>(), 305}},
      {"resolver", {TTypeHelper::GetV8Type<TRef<Tv8PromiseResolver>>(), 306}},
      {"function", {TTypeHelper::GetV8Type<TRef<Tv8Function>>(), 307}},
      {"callable", {TTypeHelper::GetV8Type<Tv8Callable*>(), 307}},
      {"module namespace", {TTypeHelper::GetV8Type<TRef<Tv8ModuleNamespace>>(), 308}},
      {"variant", {TTypeHelper::GetV8Type<Variant>(), 501}},
      {"array handle", {TTypeHelper::GetV8Type<TRef<TV8Array>>(), 600}},
      {"bytes", {TTypeHelper::GetV8Type<TBytes>(), 601}},
      {"dynamic int32 array", {TTypeHelper::GetV8Type<std::vector<int32_t>>(), 0x100000 + 6}},
      {"dynamic string array", {TTypeHelper::GetV8Type<std::vector<std::string>>(), 0x100000 + 202}},
      {"dynamic UTF-16 string array", {TTypeHelper::GetV8Type<std::vector<std::u16string>>(), 0x100000 + 201}},
      {"static double array", {TTypeHelper::GetV8Type<std::array<double, 3>>(), 0x100000 + 11}},
      {"static unsigned 64-bit array", {TTypeHelper::GetV8Type<std::array<uint64_t, 2>>(), 0x100000 + 9}},
  };
  for (const auto& [name, codes] : cases) EXPECT_EQ(codes.first, codes.second) << name;
  // An unsigned 64-bit element is taken in a static array (0x100000 + 9 above) but refused in a
  // dynamic one. The refusal comes at run time, so the call compiles and is wrapped in a lambda
  // for the matcher to run.
  EXPECT_THAT([] { TTypeHelper::GetV8Type<std::vector<uint64_t>>(); },
              ::testing::ThrowsMessage<EVariantError>(HasSubstr("Invalid variant type conversion")));
}

TEST(V8TypeHelper, VariantTypesAndCodesMapBothWays) {
  // Several variant types share a code, so this direction loses detail: varDouble and varCurrency
  // both give 11, and varEmpty, varNull and varError all give 0. An array of bytes has its own
  // code 601 and does not follow the 0x100000 + element rule that integers and strings do.
  const std::pair<uint16_t, int32_t> toCode[] = {
      {varEmpty, 0},    {varNull, 0},       {varSmallint, 4},   {varInteger, 6},   {varSingle, 10},
      {varDouble, 11},  {varCurrency, 11},  {varDate, 12},      {varOleStr, 201},  {72, 201},
      {74, 201},        {varUString, 201},  {varDispatch, 301}, {varUnknown, 301}, {varObject, 301},
      {varBoolean, 1},  {varShortInt, 2},   {varByte, 3},       {varWord, 5},      {varUInt32, 7},
      {varInt64, 8},    {varUInt64, 9},     {varString, 202},   {512, 302},        {513, 303},
      {514, 305},       {515, 306},         {516, 307},         {517, 308},        {518, 600},
      {varError, 0},    {varArray | varVariant, 600},           {varArray | varByte, 601},
      {varArray | varInteger, 0x100000 + 6},                    {varArray | varUString, 0x100000 + 201},
  };
  for (const auto& [type, code] : toCode) EXPECT_EQ(TTypeHelper::GetV8Type(type), code) << type;

  // Rows are code, variant type and size in bytes. This is no exact inverse of the table above:
  // 202 gives varUString, which maps back to 201, and 304 gives varUnknown, which maps back to
  // 301. A 0x100000 array has the size of its element, so 0x100000 + 11 gives 8 as 11 does.
  const std::tuple<int32_t, uint16_t, int32_t> ofCode[] = {
      {0, varEmpty, 0},      {1, varBoolean, 1},    {2, varShortInt, 1},  {3, varByte, 1},
      {4, varSmallint, 2},   {5, varWord, 2},       {6, varInteger, 4},   {7, varUInt32, 4},
      {8, varInt64, 8},      {9, varUInt64, 8},     {10, varSingle, 4},   {11, varDouble, 8},
      {12, varDate, 8},      {101, varEmpty, 2},    {102, varEmpty, 0},   {201, varUString, 2},
      {202, varUString, 0},  {301, varUnknown, 8},  {302, 512, 8},        {303, 513, 0},
      {304, varUnknown, 0},  {305, 514, 8},         {306, 515, 8},        {307, 516, 8},
      {308, 517, 8},         {600, varArray | varVariant, 1},             {601, varArray | varByte, 1},
      {602, varArray | varByte, 1},                 {0x100000 + 11, varArray | varDouble, 8},
      {0x100000 + 202, varArray | varUString, 0},
  };
  for (const auto& [code, type, size] : ofCode) {
    EXPECT_EQ(TTypeHelper::GetVariantType(code), type) << code;
    EXPECT_EQ(TTypeHelper::GetTypeSize(code), size) << code;
  }
}

TEST(V8TypeHelper, DatesCrossAsMillisecondsWithNoDateAsZero) {
  EXPECT_EQ(TArgBase::to_v8date(0), 0);
  // 700000 days before 1899-12-30 lies before the year 1. It gives 0 like the empty date, not a
  // large negative number.
  EXPECT_EQ(TArgBase::to_v8date(-700000), 0);
  EXPECT_EQ(TArgBase::to_v8date(25569), 0);  // 1970-01-01 is 0 ms too ...
  EXPECT_EQ(TArgBase::from_v8date(0), 0);    // ... and 0 ms comes back as 1899-12-30
  // Day 25569 is the zero point, so 25570.5 is 1.5 days after it: 129600000 ms.
  EXPECT_EQ(TArgBase::to_v8date(25570.5), 1.5 * MSecsPerDay);
  // A date shortly before 1970 is still a date: half a day early gives -43200000 ms, not the 0 of
  // an empty one.
  EXPECT_EQ(TArgBase::to_v8date(25568.5), -0.5 * MSecsPerDay);
  EXPECT_EQ(TArgBase::to_v8date(25569 + 0.4 / MSecsPerDay), 0);  // to the nearest millisecond
  // Together with the line above this tells rounding from cutting off: 0.4 ms falls to 0, but 2.6
  // ms rises to 3.
  EXPECT_EQ(TArgBase::to_v8date(25569 + 2.6 / MSecsPerDay), 3);
  const TDateTime day = EncodeDateTime(2024, 2, 29, 13, 14, 15, 16);
  // A day fraction in a double cannot hold every millisecond exactly, so the way there and back is
  // compared within half a millisecond and not for equality.
  EXPECT_NEAR(TArgBase::from_v8date(TArgBase::to_v8date(day)), day, 0.5 / MSecsPerDay);
}

TEST(V8TypeHelper, ObjectsAreFoundBehindTheirVariants) {
  auto record = MakeRef<TRecordLike>();
  // The variant holds an interface, not the class, so the lookups below must find the way from the
  // interface back to the same instance.
  const Variant unknown = TTypeHelper::ObjectToVariant(record.get());
  EXPECT_EQ(unknown.Type(), varUnknown);
  EXPECT_EQ(TTypeHelper::VariantAsObject<TRecordLike>(unknown), record.get());
  // Asking for a class the object does not have gives null, so a caller must test the result
  // before using it.
  EXPECT_EQ(TTypeHelper::VariantAsObject<Tv8JsObject>(unknown), nullptr);
  // Type 512 is a handle type of the binding (code 302), and an object must be found behind it as
  // behind varUnknown. The cast selects the interface base, since the payload is passed as that
  // pointer.
  EXPECT_TRUE(TTypeHelper::VariantIsObject<Tv8Object>(Variant::FromScript(512, static_cast<IBaseInterface*>(record.get()))));
  EXPECT_EQ(TTypeHelper::VariantAsObject<TRecordLike>(Variant::FromObject(record.get())), record.get());
  // A variant that holds no object gives null too and raises nothing.
  EXPECT_EQ(TTypeHelper::VariantAsObject<TRecordLike>(Variant(42)), nullptr);
  EXPECT_TRUE(TTypeHelper::VariantAsInterface<IInvokable>(unknown));
  EXPECT_FALSE(TTypeHelper::VariantAsInterface<ICallable>(unknown));
  // A null object becomes an empty variant, not a varUnknown that carries a null pointer.
  EXPECT_TRUE(TTypeHelper::ObjectToVariant(nullptr).IsEmpty());
  EXPECT_THAT([] {
    TObject plain;
    // A plain TObject is no Tv8Object, and the assertion rejects it by raising, not by returning
    // false.
    TTypeHelper::InheritsAssert(&plain);
  }, ::testing::ThrowsMessage<EAssertionFailed>(HasSubstr("Only Tv8Object objects are supported")));
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument in two.
  EXPECT_TRUE((TTypeHelper::Inherits<TEventLike, Tv8JsObject>()));
  EXPECT_FALSE((TTypeHelper::Inherits<Tv8Object, Tv8JsObject>()));
}

TEST(V8TypeHelper, AValueRecordIsNeverCopied) {
  TArg<int32_t> record;
  // The copy constructor exists and can be called, so a copy shows itself when it runs and not
  // when it is compiled.
  EXPECT_THAT([&] { TArg<int32_t> copy(record); },
              ::testing::ThrowsMessage<EAssertionFailed>(HasSubstr("Coppying TArg<T> is not allowed!")));
}

TEST(V8CustomVariantType, HandleVariantsPromoteToUnknownInterfacesAndStringsToOleStrings) {
  EXPECT_EQ(Tv8CustomVariantType::OlePromotion(varUString), varOleStr);
  EXPECT_EQ(Tv8CustomVariantType::OlePromotion(varString), varOleStr);
  // 516 is the type of a function handle (code 307 above). It is promoted to a plain interface
  // type, while varInteger below passes unchanged.
  EXPECT_EQ(Tv8CustomVariantType::OlePromotion(516), varUnknown);
  EXPECT_EQ(Tv8CustomVariantType::OlePromotion(varInteger), varInteger);
  auto record = MakeRef<TRecordLike>();
  Variant handle = Variant::FromScript(512, static_cast<IBaseInterface*>(record.get()));
  // One reference is held by record and one by the handle variant.
  EXPECT_EQ(record->GetRefCount(), 2);
  Variant cast = Tv8CustomVariantType::CastTo(handle, varUnknown);
  EXPECT_EQ(cast.Type(), varUnknown);
  EXPECT_EQ(TTypeHelper::VariantAsObject<TRecordLike>(cast), record.get());  // the same object
  // The cast result takes a reference of its own and leaves the handle's in place: 2 becomes 3.
  EXPECT_EQ(record->GetRefCount(), 3);
  // A cast to the handle's own type is allowed. Its temporary result is gone after this line, so
  // it does not disturb the count checked below.
  EXPECT_EQ(Tv8CustomVariantType::CastTo(handle, 512).Type(), 512);
  EXPECT_THROW(Tv8CustomVariantType::CastTo(handle, varInteger), EVariantError);
  // Clearing gives back just the handle's reference, from 3 to 2. The cast result keeps its own
  // and stays usable.
  Tv8CustomVariantType::Clear(handle);
  EXPECT_TRUE(Tv8CustomVariantType::IsClear(handle));
  EXPECT_EQ(record->GetRefCount(), 2);
  EXPECT_EQ(Tv8CustomVariantType::ToOle(Variant("text")).Type(), varOleStr);
}
