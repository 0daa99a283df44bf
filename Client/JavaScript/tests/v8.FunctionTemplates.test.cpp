// Global function templates over a real runtime: typed arguments and results, void results,
// open argument lists, native failures and conversion failures as script errors, functions
// without a callback, the records the runtime library reads, and a function that waits for a
// promise during the call.
#include <gmock/gmock.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "Common.Utils.Text.h"
#include "support/V8TestSupport.h"

using namespace kestrova;
using namespace kestrova::test;
using ::testing::HasSubstr;

namespace {

class TNote : public Tv8Object {
public:
  std::string Text;
};

class V8Functions : public TV8RegistryTest {
protected:
  int calls = 0;
};

}  // namespace

TEST_F(V8Functions, AGlobalFunctionConvertsItsArgumentsAndItsResult) {
  engine->Function<std::string, std::string, int32_t>(
      "repeat", [this](Tv8Context* c, const std::string& text, const int32_t& times) {
        EXPECT_EQ(c, context);
        ++calls;
        std::string out;
        for (int32_t i = 0; i < times; ++i) out += text;
        return out;
      },
      "repeat(text: string, times: number): string");
  engine->Function<void, double>("ignore", [this](Tv8Context*, const double&) { ++calls; });
  engine->Function<Tv8DateTime>("epoch", [](Tv8Context*) { return Tv8DateTime(25569.5); });
  engine->AddClass<TNote>("Note")->New<>([](Tv8Context*, const std::string&, void*) { return New<TNote>(); });
  engine->Function<TNote*, std::string>("note", [](Tv8Context*, const std::string& text) {
    TNote* n = New<TNote>();
    n->Text = text;
    return n;
  });
  engine->Function<std::string, TNote*>("text", [](Tv8Context*, TNote* const& n) { return n ? n->Text : "none"; });
  Start();
  const std::pair<const char*, const char*> cases[] = {
      {"repeat('ab', 3)", "ababab"},
      {"repeat('ab', 0)", ""},
      {"typeof ignore(1)", "undefined"},                     // a void result
      {"epoch().toISOString()", "1970-01-01T12:00:00.000Z"},  // dates as Date
      {"text(note('kept'))", "kept"},                        // a native object there and back
      {"String(note('x') instanceof Object)", "true"},
      {"text(undefined)", "none"},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(Run(code), expected) << code;
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(Run("String([repeat.length, repeat.name])"), "2,repeat");
  EXPECT_THAT(Run("(() => { try { new repeat('a', 1) } catch (e) { return e.constructor.name } })()"), "TypeError");
}

TEST_F(V8Functions, AnOpenArgumentListCollectsWhatFollowsTheTwoFixedArguments) {
  std::vector<std::string> seen;
  engine->Function<int32_t, std::string, int32_t, TOpenArray<std::string>>(
      "collect", [&](Tv8Context*, const std::string& a, const int32_t& b, const std::vector<std::string>& rest) {
        std::string line = a + "|" + std::to_string(b) + "|";
        for (const std::string& r : rest) line += r + ",";
        seen.push_back(line);
        return static_cast<int32_t>(rest.size());
      });
  Start();
  auto* f = engine->GetFunction("collect");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->_func_data._args_count, -1);
  EXPECT_EQ(f->_func_data._args_types[0], V8_TYPE_STRING);
  EXPECT_EQ(f->_func_data._args_types[1], V8_TYPE_INT32);
  EXPECT_EQ(f->_func_data._args_types[2], V8_TYPE_STRING);
  EXPECT_EQ(Run("String([collect('a', 1), collect('a', 1, 'x', 'y', 'z'), collect(), collect('only')])"), "0,3,0,0");
  EXPECT_THAT(seen, ::testing::ElementsAre("a|1|", "a|1|x,y,z,", "|0|", "only|0|"));
}

TEST_F(V8Functions, ANativeFailureThrowsIntoTheScriptAndNothingElse) {
  engine->Function<int32_t, int32_t>("check", [this](Tv8Context*, const int32_t& n) -> int32_t {
    ++calls;
    if (n < 0) throw Exception("negative numbers are not allowed");
    return n;
  });
  engine->AddClass<TNote>("Note")->New<>([](Tv8Context*, const std::string&, void*) { return New<TNote>(); });
  engine->Function<std::string, TNote*>("read", [this](Tv8Context*, TNote* const&) {
    ++calls;
    return std::string("read");
  });
  Start();
  EXPECT_EQ(Run("(() => { try { check(-1) } catch (e) { return e.constructor.name + ': ' + e.message } })()"),
            "Error: negative numbers are not allowed");
  EXPECT_EQ(Run("String(check(5))"), "5");  // later code runs normally
  // An argument that does not convert (a plain object for a native one) never reaches the callback.
  EXPECT_THAT(Run("(() => { try { read({}) } catch (e) { return e.constructor.name + ': ' + e.message } })()"),
              HasSubstr("Error: "));
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(contextErrors.empty());  // the host's error callback is not called
}

TEST_F(V8Functions, AFunctionWithoutCallbackHasATemplateButNoGlobal) {
  engine->Function<int32_t>("unreachable", nullptr);
  engine->FunctionDescription("declared", "declared(): void");
  Start();
  EXPECT_NE(engine->GetFunction("unreachable")->_v8_template, nullptr);
  EXPECT_EQ(engine->GetFunction("declared")->_v8_template, nullptr);
  EXPECT_EQ(Run("typeof unreachable + ' ' + typeof declared"), "undefined undefined");
  EXPECT_EQ(engine->_functions.GetCount(), 2);
}

// A native member may wait for a promise it made while a script calls it (a converter's formats,
// an application's instance): its pump runs the promise jobs although the outer call has not ended.
TEST_F(V8Functions, AGlobalFunctionThatPumpsUntilAPromiseSettlesSeesItSettleDuringTheCall) {
  engine->Function<std::string, std::string>("awaitNested", [](Tv8Context* c, const std::string& code) {
    auto outcome = std::make_shared<std::string>("pending");
    c->Eval<std::string>(
        "nested.js", code, [outcome](const std::string& v) { *outcome = "settled " + v; },
        [outcome](TErrorData& e) {
          *outcome = "rejected";
          e._handled = true;
        });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (*outcome == "pending" && std::chrono::steady_clock::now() < until) c->ProcessMessages(false);
    return *outcome;
  });
  Start();
  const std::pair<const char*, const char*> cases[] = {
      {"(async () => { await null; return 'awaited'; })()", "settled awaited"},
      {"(async () => { await import('node:path'); return 'imported'; })()", "settled imported"},
      {"new Promise(r => setTimeout(() => r('timer'), 20))", "settled timer"},
      {"Promise.reject(new Error('no'))", "rejected"},
  };
  for (const auto& [code, expected] : cases)
    EXPECT_EQ(Run(std::string("awaitNested(") + QuotedJsString(code) + ")"), expected) << code;
  // The outer script goes on with the result.
  EXPECT_EQ(Run("awaitNested('Promise.resolve(1)') + ' then ' + (1 + 1)"), "settled 1 then 2");
}
