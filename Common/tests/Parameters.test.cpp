// Parameters: names without regard to letter case, the forms of Add and Append, positional and
// named look-up with their errors, sub-ranges, the JSON array form and bad input.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "Common.Parameters.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.JSON.h"
#include "Common.Utils.Files.h"

using namespace kestrova;
using namespace std::string_literals;

namespace {

// An empty name still leaves its comma, so a nameless parameter at the end shows as "x,".
std::string Names(IParameters& list) {
  std::string names;
  for (int32_t i = 0; i < list.Count(); ++i) names += (i ? "," : "") + list.Get(i)->IParameter_GetName();
  return names;
}

// Turns a raised message into a value that can be compared. When nothing is raised, the text "no
// error" makes the comparison fail in a readable way. Only the library's Exception is caught;
// other types pass on to the test runner.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "no error";
}

}  // namespace

TEST(Parameters, NamesIgnoreLetterCase) {
  TRef<TParameters> list = MakeRef<TParameters>();
  list->Add("A", Variant(int32_t(1)));
  // Finds the parameter A and changes only its value, so the spelling used first stays.
  list->Add("a", Variant(int32_t(2)));
  ASSERT_EQ(list->Count(), 1);
  EXPECT_EQ(list->Get(0)->IParameter_GetName(), "A");
  EXPECT_EQ(VarToInt64(list->Value("a")), 2);
  EXPECT_TRUE(list->Exists("A"));

  // The kind is set only when the parameter is made.
  list->Add("k", Variant(int32_t(1)), "x");
  // The value becomes 2, but the y is ignored because k already exists with kind x.
  list->Add("K", Variant(int32_t(2)), "y");
  ASSERT_EQ(list->Count(), 2);
  EXPECT_EQ(list->Get("k")->IParameter_GetKind(), "x");
  EXPECT_EQ(VarToInt64(list->Value("k")), 2);
  // The first form keeps the kind of an existing parameter too.
  list->Add("K", Variant(int32_t(3)), false);
  EXPECT_EQ(list->Get("k")->IParameter_GetKind(), "x");
}

TEST(Parameters, AppendAllowsDuplicatesThatValueAndDeleteSee) {
  TRef<TParameters> list = MakeRef<TParameters>();
  list->Add("id", Variant(int32_t(1)), "a");
  TRef<TParameter> extra = MakeRef<TParameter>();
  extra->IParameter_SetName("ID");
  extra->IParameter_SetValue(Variant(int32_t(2)));
  extra->IParameter_SetKind("b");
  // Appending an object does not search for its name, so ID can stand beside id. This is how a
  // list gets duplicates that Add would merge.
  list->Append(extra.get());
  ASSERT_EQ(list->Count(), 2);
  EXPECT_EQ(list->Get(1)->IParameter_GetKind(), "b");
  // Value stops at the first match, so the appended 2 is not seen.
  EXPECT_EQ(VarToInt64(list->Value("id")), 1);
  // Delete takes out each parameter whose name matches, not just the first, and so empties the
  // list.
  list->Delete("Id");
  EXPECT_EQ(list->Count(), 0);

  // Appending a list to itself doubles it (kinds copied); the interface form collapses names.
  list->Add("x", Variant(int32_t(1)), "k");
  // Source and target are the same list, so the copying has to stop at the count it started with
  // and not follow the growing list.
  list->Append(list.get());
  EXPECT_EQ(Names(*list), "x,x");
  EXPECT_EQ(list->Get(1)->IParameter_GetKind(), "k");
  TRef<TParameters> other = MakeRef<TParameters>();
  // The TRef picks the interface overload. It goes by name, so the two x entries become one, and
  // the kind k is not carried over.
  other->Append(TRef<IParameters>(list.get()));
  EXPECT_EQ(Names(*other), "x");
  EXPECT_EQ(other->Get(0)->IParameter_GetKind(), "");
  // A null list adds nothing, but a null parameter pointer appends an empty parameter, which is
  // the trailing comma in "x,". The casts are needed to choose between the overloads.
  other->Append(TRef<IParameters>());
  other->Append(static_cast<TParameter*>(nullptr));
  EXPECT_EQ(Names(*other), "x,");
}

TEST(Parameters, LookUpErrorsNameThePositionOrTheName) {
  TRef<TParameters> three = MakeRef<TParameters>();
  for (const char* n : {"a", "b", "c"}) three->Add(n, Variant(n));
  TRef<TParameters> empty = MakeRef<TParameters>();
  struct Case {
    // Positions count from zero and are reported as given: in a list of three, position 3 is
    // already missing. Each call sits in a lambda so that it runs inside ErrorOf.
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { three->Value(5); }, "Parameter at position 5 is missing"},
      {[&] { three->Value(-1); }, "Parameter at position -1 is missing"},
      {[&] { three->PValue(3); }, "Parameter at position 3 is missing"},
      {[&] { empty->Value("x"); }, "Mandatory parameter x is missing"},
      {[&] { empty->PValue("x"); }, "Mandatory parameter x is missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.call), c.message);
  // With a default given, a missing name returns it instead of raising.
  EXPECT_EQ(VarToInt64(empty->Value("x", Variant(int32_t(0)))), 0);
  EXPECT_EQ(VarToStr(three->Value(2)), "c");
  // The name is found in spite of its case, so the default is not used.
  EXPECT_EQ(VarToStr(three->Value("B", Variant("none"))), "b");
  // Get and Parameter answer an unknown name with null, where Value and PValue raise.
  EXPECT_EQ(three->Get("z"), nullptr);
  EXPECT_EQ(three->Parameter("z"), nullptr);

  // PValue reaches the stored value.
  *three->PValue("a") = Variant(int32_t(10));
  *three->PValue(1) = Variant(int32_t(11));
  // Written by name and read by position, then the other way round, which shows that both reach
  // the same stored value.
  EXPECT_EQ(VarToInt64(three->Value(0)), 10);
  EXPECT_EQ(VarToInt64(three->Value("b")), 11);
}

TEST(Parameters, SubParamsCopiesOnlyAWholeRangeInsideTheList) {
  TRef<TParameters> five = MakeRef<TParameters>();
  for (int32_t i = 0; i < 5; ++i) five->Add("p" + std::to_string(i), Variant(i));
  struct Case {
    // first is included and stop is not: 1 and 3 give p1 and p2.
    int32_t first, stop;
    const char* names;
  } cases[] = {{1, 3, "p1,p2"}, {0, 5, "p0,p1,p2,p3,p4"}, {0, 6, ""}, {-1, 2, ""}, {3, 3, ""}, {4, 5, "p4"}, {0, 0, ""}};
  // A range that leaves the list copies nothing instead of being cut to fit: 0 to 6 over five
  // parameters gives an empty target, not the five that exist. An empty range such as 3 to 3 gives
  // nothing either.
  for (const auto& c : cases) {
    TRef<TParameters> target = MakeRef<TParameters>();
    five->SubParams(c.first, c.stop, target.get());
    EXPECT_EQ(Names(*target), c.names) << c.first << ".." << c.stop;
  }
  // A null target is accepted without an error.
  five->SubParams(0, 2, nullptr);
}

TEST(Parameters, HasValue) {
  // Zero and false are real values. Unassigned, null, the empty text and a date of day 0 or far
  // below it count as no value.
  struct Case {
    Variant value;
    bool has;
  } cases[] = {{Variant(), false},
               {Variant::Null(), false},
               {Variant(""), false},
               {Variant::FromDate(0), false},
               {Variant::FromDate(-700000), false},
               {Variant(int32_t(0)), true},
               {Variant(false), true},
               {Variant("x"), true}};
  TRef<TParameter> p = MakeRef<TParameter>();
  for (const auto& c : cases) {
    p->IParameter_SetValue(c.value);
    // The variant type is printed on failure, since the values themselves have no common text to
    // show.
    EXPECT_EQ(p->HasValue(), c.has) << c.value.Type();
  }
}

TEST(Parameters, AssignCopiesNamesAndValuesButNoKinds) {
  TRef<TParameters> source = MakeRef<TParameters>();
  source->Add("A", Variant(int32_t(1)), "x");
  TRef<TParameters> target = MakeRef<TParameters>();
  target->Add("old", Variant(int32_t(9)));
  // The list form copies through the interface, so the old entry goes and the kind x is lost.
  target->Assign(TRef<IParameters>(source.get()));
  ASSERT_EQ(Names(*target), "A");
  EXPECT_EQ(VarToInt64(target->Value("A")), 1);
  EXPECT_EQ(target->Get(0)->IParameter_GetKind(), "");

  // A single parameter: Assign copies all three; nil empties them.
  TRef<TParameter> p = MakeRef<TParameter>();
  // The source keeps its kind x, because assigning from it changes only the target.
  p->Assign(source->Get(0));
  EXPECT_EQ(p->IParameter_GetKind(), "x");
  p->Assign(nullptr);
  EXPECT_EQ(p->IParameter_GetName(), "");
  EXPECT_TRUE(p->IParameter_GetValue().IsEmpty());
}

TEST(Parameters, SortIgnoresLetterCase) {
  TRef<TParameters> list = MakeRef<TParameters>();
  for (const char* n : {"b", "C", "a", "B_"}) list->Add(n, Variant(n));
  list->Sort();
  // Comparing bytes would give B_,C,a,b. Without regard to case, b comes before B_ because it is
  // the shorter of two texts that begin alike.
  EXPECT_EQ(Names(*list), "a,b,B_,C");
}

TEST(Parameters, ReferencesOutliveClear) {
  TRef<TParameters> list = MakeRef<TParameters>();
  list->Add("a", Variant(int32_t(1)));
  // The TRef holds its own count on the parameter, so clearing the list only drops the list's
  // share.
  TRef<IParameter> kept = list->Get("a");
  list->Clear();
  EXPECT_EQ(list->Count(), 0);
  EXPECT_EQ(kept->IParameter_GetName(), "a");
}

TEST(Parameters, JSONArrayForm) {
  TRef<TParameters> list = MakeRef<TParameters>();
  list->Add("id", Variant(int32_t(42)));
  list->Add("n", Variant("x"), "out");
  // The default form writes the kind even when it is empty; the options in the next check leave it
  // out.
  EXPECT_EQ(list->ToString(), "[{\"name\":\"id\",\"value\":42,\"kind\":\"\"},{\"name\":\"n\",\"value\":\"x\",\"kind\":\"out\"}]");
  EXPECT_EQ(list->ToString(soJSON | soPreferText | soIgnoreDefaults | soIgnoreEmptyValues),
            "[{\"name\":\"id\",\"value\":42},{\"name\":\"n\",\"value\":\"x\",\"kind\":\"out\"}]");
  // An empty list stays an array here, since the default options do not drop empty values.
  EXPECT_EQ(MakeRef<TParameters>()->ToString(), "[]");

  TRef<TParameters> back = MakeRef<TParameters>();
  back->Add("stale", Variant(int32_t(1)));
  back->FromString(list->ToString());
  EXPECT_EQ(Names(*back), "id,n");
  EXPECT_EQ(back->Get(1)->IParameter_GetKind(), "out");
  // Stored as a 32-bit integer but read back as 64-bit, because the JSON text does not record the
  // width.
  EXPECT_EQ(back->Value("id").Type(), varInt64);
  // Reading has to link each new parameter to its list, just as adding one does.
  EXPECT_EQ(back->Parameter(0)->Parent(), back.get());
  // Names read back still compare without regard to case.
  back->Add("ID", Variant(int32_t(7)));
  EXPECT_EQ(back->Count(), 2);

  // The pretty form with the signature, for one parameter.
  TRef<TParameter> count = MakeRef<TParameter>();
  count->IParameter_SetName("count");
  count->IParameter_SetValue(Variant(int32_t(7)));
  count->IParameter_SetKind("int");
  // The signature comes before the properties, and the pretty form indents by four spaces.
  EXPECT_EQ(count->ToString(soPrettyJSON | soSignature | soJSON | soPreferText),
            "{\n    \"signature\": {\n        \"version\": \"4.0\",\n        \"className\": \"TParameter\"\n    },\n"
            "    \"name\": \"count\",\n    \"value\": 7,\n    \"kind\": \"int\"\n}");
  TRef<TParameter> one = MakeRef<TParameter>();
  // The signature is optional on reading.
  one->FromString("{\"name\":\"count\",\"value\":7,\"kind\":\"int\"}");
  EXPECT_EQ(one->IParameter_GetKind(), "int");
}

TEST(Parameters, BadInputRaisesAndKeepsTheList) {
  const char* bad[] = {
      "[{\"name\":\"a\",\"value\":1},",  // truncated
      "[{\"name\":\"a\"}] x",            // trailing text
      "{\"items\":[{\"name\":",          // truncated object
  };
  // Each text goes to a list and to a single parameter. The second holds a complete array before
  // the stray x, so the contents may only be replaced once the whole input has been accepted.
  for (const char* text : bad) {
    TRef<TParameters> list = MakeRef<TParameters>();
    list->Add("keep", Variant(int32_t(1)), "k");
    EXPECT_THROW(list->FromString(text), EMalformedInput) << text;
    EXPECT_EQ(Names(*list), "keep") << text;
    EXPECT_EQ(list->Get(0)->IParameter_GetKind(), "k") << text;

    TRef<TParameter> p = MakeRef<TParameter>();
    p->IParameter_SetName("keep");
    EXPECT_THROW(p->FromString(text), EMalformedInput) << text;
    EXPECT_EQ(p->IParameter_GetName(), "keep") << text;
  }
}

TEST(Parameters, StreamsAndBlobsBecomeByteArrays) {
  TRef<TParameters> list = MakeRef<TParameters>();
  TStringStream data("AB");
  // This form takes a stream and stores its contents, so the value is a byte array and not a
  // reference to the stream.
  list->Add("s", &data);
  // The true asks for a byte array instead of the text itself.
  list->Add("b", Variant("CD"), true);
  for (const char* name : {"s", "b"}) {
    Variant v = list->Value(name);
    EXPECT_EQ(v.Type(), varArray | varByte) << name;
  }
  EXPECT_EQ(TVarUtils::VariantArrayToBytes(list->Value("s")), "AB");
  // The s suffix is needed: without it the literal would end at the first zero byte, and only "C"
  // would be compared.
  EXPECT_EQ(TVarUtils::VariantArrayToBytes(list->Value("b")), "C\0D\0"s);  // a text's UTF-16 code units
  list->Add("b", Variant::FromString("CD", varString), true);
  EXPECT_EQ(TVarUtils::VariantArrayToBytes(list->Value("b")), "CD");  // an 8-bit text's bytes
  // Adding under the same name again with false turns the value back into text, so the type
  // follows the latest Add.
  list->Add("b", Variant("CD"), false);
  EXPECT_EQ(list->Value("b").Type(), varUString);
}

TEST(Parameters, ObjectReadsTheValueIntoANewObject) {
  TRef<TParameters> list = MakeRef<TParameters>();
  // The value is the JSON text of a whole parameter, which Object reads into a newly made one.
  list->Add("p", Variant("{\"name\":\"inner\",\"value\":3}"));
  list->Add("bytes", Variant("xyz"));
  list->Add("none", Variant());
  list->Add("ref", Variant::FromInterface(static_cast<IParameters*>(list.get())));

  TSmartPointer<TParameter> p = list->Object<TParameter>("p");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->IParameter_GetName(), "inner");
  // A missing name gives an empty pointer and no error, unlike Value without a default.
  EXPECT_FALSE(list->Object<TParameter>("missing"));

  TSmartPointer<TMemoryStream> s = list->Object<TMemoryStream>("bytes");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Bytes(), "xyz");
  // The new stream stands at its start, so a caller can read it without seeking back.
  EXPECT_EQ(s->GetPosition(), 0);

  // Values without a text read as an empty document.
  for (const char* name : {"none", "ref"}) {
    // The parameter exists but has nothing to read, so the result is an object with empty fields,
    // not the empty pointer that a missing name gives.
    TSmartPointer<TParameter> empty = list->Object<TParameter>(name);
    ASSERT_TRUE(empty) << name;
    EXPECT_EQ(empty->IParameter_GetName(), "") << name;
  }
  // Without this, the count on itself would never reach zero and the list would not be freed.
  list->Delete("ref");  // the list held a count on itself
}

TEST(Parameters, ParametersToArray) {
  TRef<TParameters> list = MakeRef<TParameters>();
  list->Add("a", Variant(int32_t(1)));
  list->Add("b", Variant("two"));
  // Starts with more records than the list has parameters, to show that the function sets the size
  // itself: 5 becomes 2 and no old entries stay at the end.
  std::vector<TParameterRec> records(5);
  ParametersToArray(list.get(), records);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].Name, "b");
  EXPECT_EQ(VarToStr(records[1].Value), "two");
}

TEST(Parameters, BinaryFormOfTheWorkedExample) {
  TRef<TParameter> p = MakeRef<TParameter>();
  p->IParameter_SetName("id");
  p->IParameter_SetValue(Variant(int32_t(42)));
  // Literals with "s" keep their zero bytes.
  const std::string param = "\x02\x04\x00\x00\x00name\x02\x00\x00\x00i\x00" "d\x00"s
                            "\x02\x05\x00\x00\x00value\x03\x00\x2A\x00\x00\x00"s
                            "\x02\x04\x00\x00\x00kind\x00\x00\x00\x00"s;
  // Neighbouring literals are joined before the s suffix applies, so one suffix keeps the zero
  // bytes of all of them. They are split where a hex escape meets a character that is itself a hex
  // digit: "\x00" followed directly by 4 or d would be read as one longer escape.
  const std::string one = "\x03\x00\x00\x00" "4.0" "\x0A\x00\x00\x00" "TParameter"s + param;
  // 21 bytes of version and class name and 46 bytes of properties. If a literal were cut at a zero
  // byte, this would show it before the comparison with the written form.
  ASSERT_EQ(one.size(), 67u);
  EXPECT_EQ(ObjectToString(p.get(), soBinary), one);

  TRef<TParameters> list = MakeRef<TParameters>();
  list->Append(p.get());
  // Inside a list the parameter has the same property bytes as on its own, but without its version
  // and class name, so param is used again unchanged. The last piece has no zero byte and needs no
  // suffix.
  const std::string listBytes = "\x03\x00\x00\x00" "4.0" "\x0B\x00\x00\x00" "TParameters"s +
                                "\x00\x05\x00\x00\x00" "items" "\x01\x00\x00\x00"s +
                                "\x00\x05\x00\x00\x00" "item0"s + param + "\x01\x01";
  EXPECT_EQ(ObjectToString(list.get(), soBinary), listBytes);
  TRef<TParameters> back = MakeRef<TParameters>();
  StringToObject(listBytes, back.get(), soBinary);
  EXPECT_EQ(Names(*back), "id");
}

TEST(Parameters, ParametersFromArray) {
  // No parameters give an empty list, not null.
  EXPECT_EQ(ParametersFromArray({})->Count(), 0);
  TRef<IParameters> p = ParametersFromArray({Parameter("a", Variant(int32_t(1))), Parameter("b", Variant("x")),
                                             Parameter("A", Variant(int32_t(3)))});
  ASSERT_EQ(p->Count(), 2);  // a repeated name sets the value added before
  // The third parameter, A, changed the value to 3 but left the first spelling.
  EXPECT_EQ(p->Get(0)->IParameter_GetName(), "a");
  EXPECT_EQ(VarToInt64(p->Value("a")), 3);
  EXPECT_EQ(VarToStr(p->Value("b")), "x");
}

namespace {

// Each parameter's name, kind, variant type and JSON form, one line each.
std::string Described(IParameters& list) {
  // The numeric type is part of the text because two values can have the same JSON form and still
  // differ in type. Comparing two such texts checks order, names, kinds, types and values at once.
  std::string text;
  for (int32_t i = 0; i < list.Count(); ++i) {
    TRef<IParameter> p = list.Get(i);
    text += p->IParameter_GetName() + "|" + p->IParameter_GetKind() + "|" + std::to_string(p->IParameter_GetValue().Type()) +
            "|" + VariantToString(p->IParameter_GetValue(), kParametersTextOptions) + "\n";
  }
  return text;
}

}  // namespace

// A list of parameter objects as a parameter's value (a request's "fields") keeps its compact text,
// and the reader hands over the list it read from the same nodes: the same as that text reads.
TEST(Parameters, ANestedListReadWithItsTextReadsAsTheText) {
  TRef<TParameters> typed = MakeRef<TParameters>();
  typed->Add("TEXT", Variant("quote \" backslash \\ slash / tab \t newline \n control \x01 end"));
  typed->Add("UNICODE", Variant("Grüße – 日本語 😀"));
  typed->Add("EMPTY_TEXT", Variant(""));
  typed->Add("INT", Variant(int32_t(-42)));
  // This is 2 to the power 53 plus 1, the first whole number a double cannot hold, so a reader
  // that goes through floating point changes it.
  typed->Add("BIG", Variant(int64_t(9007199254740993)));
  // The largest unsigned 64-bit number, beyond the range of a signed one.
  typed->Add("UNSIGNED", Variant(uint64_t(18446744073709551615u)));
  // The sum is not exactly 0.3, so too few digits on writing would give a different number back.
  typed->Add("FLOAT", Variant(0.1 + 0.2));
  typed->Add("DATE", Variant::FromDate(46000.5));
  typed->Add("YES", Variant(true));
  typed->Add("NO", Variant(false));
  typed->Add("NULL", Variant::Null());
  typed->Add("UNASSIGNED", Variant());
  typed->Add("BYTES", Variant("ab\x01"), true);
  typed->Add("OUT", Variant("x"), "out");
  TRef<TParameters> inner = MakeRef<TParameters>();
  inner->Add("deep", Variant("é"));
  // One level deeper, so that handing over is also checked for a list inside a handed list.
  typed->Add("NESTED", Variant::FromInterface(static_cast<IParameters*>(inner.get())));
  TRef<TParameters> typedOuter = MakeRef<TParameters>();
  typedOuter->Add("CLS", Variant("C"));
  typedOuter->Add("fields", Variant::FromInterface(static_cast<IParameters*>(typed.get())));

  struct TCase {
    const char* what;
    std::string outer;  // a request's parameters
    // True where the value is an array with at least one element and nothing but objects in it. An
    // empty array, an array of arrays, objects mixed with a number, or a list already given as
    // text yields no list.
    bool handedOver;
  };
  const TCase cases[] = {
      {"every type a value carries", typedOuter->ToString(), true},
      {"texts as other writers escape them, numbers as they wrote them, members unknown and repeated",
       "[ {\"name\":\"fields\", \"value\": [ {\"name\":\"T\\u00e9\\/x\", \"value\":\"a\\/b\\u20ac\\ud83d\\ude00\"},\n"
       "  {\"value\":1.50,\"name\":\"N\",\"extra\":{\"k\":[1,{\"a\":null}]}},"
       "  {\"name\":\"D\",\"value\":{\"value\":\"2024-01-02T03:04:05.000Z\",\"type\":\"date\"},\"kind\":\"k\"},"
       "  {\"name\":\"A\",\"value\":{\"kind\":\"array\",\"value\":[\"x\",\"y\"]}},"
       "  {\"name\":\"V\",\"value\":[1,\"two\",true,null]},"
       "  {\"name\":\"E\",\"value\":[]},"
       "  {\"name\":\"R\",\"name\":\"S\",\"value\":1,\"value\":\"2\"},"
       "  {} ] } ]",
       true},
      {"an empty list", "[{\"name\":\"fields\",\"value\":[]}]", false},
      {"a list of values", "[{\"name\":\"fields\",\"value\":[[{\"name\":\"a\"}],[]]}]", false},
      {"objects and a value", "[{\"name\":\"fields\",\"value\":[{\"name\":\"a\",\"value\":1},2]}]", false},
      {"the list as text", "[{\"name\":\"fields\",\"value\":\"[{\\\"name\\\":\\\"a\\\",\\\"value\\\":1}]\"}]", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TRef<TParameters> request = MakeRef<TParameters>();
    request->FromString(c.outer);
    // Taken before the value is read, so the checks below also show that taking the list leaves
    // the value's text alone.
    TRef<IParameters> handed = request->Parameter("fields")->TakeNestedList();
    EXPECT_EQ(handed != nullptr, c.handedOver);
    // An empty list and a list of values read as arrays, without a text.
    if (!VarTypeIsStr(request->Value("fields").Type())) {
      // There is no text to compare with, and a list handed over here would contradict the value.
      EXPECT_FALSE(handed);
      continue;
    }
    const std::string text = VarToStr(request->Value("fields"));
    // The second way to the same list: parsing the value's text. The two results must agree, so
    // that a caller may use whichever it gets.
    TRef<TParameters> fromText = MakeRef<TParameters>();
    fromText->FromString(text);
    if (handed) {
      EXPECT_EQ(Described(*handed), Described(*fromText));
      EXPECT_EQ(handed->ToString(), fromText->ToString());
      // Handed lists need the same parent links as lists read directly.
      EXPECT_EQ(static_cast<TParameters*>(handed.get())->Parameter(0)->Parent(), handed.get());
    }
    // Handed over once; the value keeps its text.
    EXPECT_EQ(request->Parameter("fields")->TakeNestedList(), nullptr);
    EXPECT_EQ(VarToStr(request->Value("fields")), text);
  }
  // The typed list reads back as it was written, through either way.
  TRef<TParameters> request = MakeRef<TParameters>();
  request->FromString(typedOuter->ToString());
  TRef<IParameters> handed = request->Parameter("fields")->TakeNestedList();
  ASSERT_TRUE(handed);
  // The cases above only compare the two ways with each other. This compares with the list that
  // was written, so a mistake common to both would show.
  EXPECT_EQ(Names(*handed), Names(*typed));
  EXPECT_EQ(VarToStr(handed->Value("UNICODE")), "Grüße – 日本語 😀");
  // The date type survives although JSON has none of its own.
  EXPECT_EQ(handed->Value("DATE").Type(), varDate);
  EXPECT_EQ(handed->Get("OUT")->IParameter_GetKind(), "out");
  // The nested list's own list is handed over as well.
  TRef<IParameters> deep = static_cast<TParameters*>(handed.get())->Parameter("NESTED")->TakeNestedList();
  ASSERT_TRUE(deep);
  EXPECT_EQ(VarToStr(deep->Value("deep")), "é");
}

// A value the list's reading refuses is left to its text, which refuses it the same; a value that
// changes drops the list read with it.
TEST(Parameters, ANestedListGoesWithTheValueItWasReadWith) {
  // Valid JSON, but the type named for the inner value does not exist. The error therefore arises
  // only when the inner list itself is built.
  const std::string unreadable =
      "[{\"name\":\"fields\",\"value\":[{\"name\":\"a\",\"value\":{\"value\":\"1\",\"type\":\"noSuchType\"}}]}]";
  TRef<TParameters> bad = MakeRef<TParameters>();
  // The outer read must not fail because of the inner list: it keeps the text and simply has no
  // list to offer. The error comes when someone reads that text.
  ASSERT_NO_THROW(bad->FromString(unreadable));
  EXPECT_EQ(bad->Parameter("fields")->TakeNestedList(), nullptr);
  TRef<TParameters> fromText = MakeRef<TParameters>();
  EXPECT_THROW(fromText->FromString(VarToStr(bad->Value("fields"))), Exception);

  // fields is at position 0, and b serves as the source for the Assign case below.
  const std::string outer = "[{\"name\":\"fields\",\"value\":[{\"name\":\"a\",\"value\":1}]},{\"name\":\"b\",\"value\":2}]";
  // Each entry is a different way to change the value. A new way to change it must drop the list
  // as well, or a caller would take the old list beside the new value.
  const std::function<void(TParameters&)> changes[] = {
      [](TParameters& l) { l.Parameter("fields")->IParameter_SetValue(Variant("[]")); },
      [](TParameters& l) { *l.PValue("fields") = Variant("[]"); },
      [](TParameters& l) { *l.PValue(0) = Variant("[]"); },
      [](TParameters& l) { *l.Parameter("fields")->IParameter_GetPValue() = Variant("[]"); },
      [](TParameters& l) { l.Add("FIELDS", Variant("[]")); },
      [](TParameters& l) { l.Add("fields", Variant("[]"), "kind"); },
      [](TParameters& l) { l.Parameter("fields")->Assign(TRef<IParameter>(l.Parameter("b"))); },
      [](TParameters& l) { l.Parameter("fields")->FromString("{\"name\":\"fields\",\"value\":\"[]\"}"); },
      // The published property, as a script sets it.
      [](TParameters& l) {
        // Goes through the class information and not through the parameter's own methods, so the
        // property's setter has to drop the list too.
        GetClassInfo(l.Parameter("fields"))->FindProperty("value")->SetVariant(l.Parameter("fields"), Variant("[]"));
      },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    // A fresh list for each change, since a list dropped by one would hide that the next one does
    // not drop it.
    TRef<TParameters> list = MakeRef<TParameters>();
    list->FromString(outer);
    changes[i](*list);
    // Looked up by position because Assign also copies the name: after that change the parameter
    // is called b.
    EXPECT_EQ(list->Parameter(0)->TakeNestedList(), nullptr);
  }
  // Reading the value leaves the list; a parameter read again in place gets the new one.
  TRef<TParameters> list = MakeRef<TParameters>();
  list->FromString(outer);
  // Value only reads, by name or by position, so the list is still there, whereas PValue gives
  // write access.
  EXPECT_EQ(VarToStr(list->Value("fields")), "[{\"name\":\"a\",\"value\":1}]");
  EXPECT_EQ(VarToStr(list->Value(0)), "[{\"name\":\"a\",\"value\":1}]");
  TParameter* fields = list->Parameter("fields");
  // Reads into the existing object, so the pointer taken above stays valid. The list must now be
  // the one with c, not the one with a that was never taken.
  fields->FromString("{\"name\":\"fields\",\"value\":[{\"name\":\"c\",\"value\":3}]}");
  TRef<IParameters> handed = fields->TakeNestedList();
  ASSERT_TRUE(handed);
  EXPECT_EQ(Names(*handed), "c");
  // Read again without a value, a parameter keeps no list.
  fields->FromString("{\"name\":\"fields\",\"value\":[{\"name\":\"d\"}]}");
  // The list with d was read just before and not taken. This text has no value member, so no
  // setter for the value need run, and the read itself has to drop the list.
  StringToObject("{\"name\":\"fields\"}", fields, kParametersTextOptions);
  EXPECT_EQ(fields->TakeNestedList(), nullptr);
}
