// Errors while native code runs under a script: the current stack, exceptions thrown into the
// calling script and the script that is running. The native function is made with V8 itself
// (white-box), because the library's own function templates come with the class templates.
#include <gmock/gmock.h>

#include <functional>

#include "JsRuntime.Internal.h"
#include "RuntimeFixture.h"

using namespace ksjs::test;
using ::testing::HasSubstr;

namespace {

// Fixture for native code that runs in the middle of a script. A test hands its action to
// InstallNative and then evaluates code that calls native(); results come back through variables
// the action captures by reference.
class JsRuntimeErrors : public RuntimeTest {
protected:
  // Installs globalThis.native(...), which runs the test's action while the script waits.
  void InstallNative(std::function<void(const v8::FunctionCallbackInfo<v8::Value>&)> action) {
    // V8 is given the address of this member, not a copy of the action. Installing again therefore
    // also changes what a native function installed earlier runs.
    fAction = std::move(action);
    ksjs::ContextScope scope(ctx);
    v8::Isolate* isolate = iso->isolate;
    // V8 takes a plain function pointer here, so the lambda cannot capture. It finds the action
    // through the External passed as the function's data.
    auto callback = [](const v8::FunctionCallbackInfo<v8::Value>& info) {
      (*static_cast<decltype(fAction)*>(info.Data().As<v8::External>()->Value()))(info);
    };
    v8::Local<v8::Function> f =
        v8::Function::New(scope.Context(), callback, v8::External::New(isolate, &fAction)).ToLocalChecked();
    scope.Context()->Global()->Set(scope.Context(), v8::String::NewFromUtf8Literal(isolate, "native"), f).Check();
  }

  // Has to stay alive and at the same address as long as a script can call native(), because the
  // External holds a raw pointer to it.
  std::function<void(const v8::FunctionCallbackInfo<v8::Value>&)> fAction;
};

}  // namespace

TEST_F(JsRuntimeErrors, TheStackIsListedInnermostFirst) {
  std::vector<v8_stack_frame> frames(8);
  int32_t count = -1;
  // The 8 is the room in frames. A count still at -1 afterwards would mean that the script never
  // reached native().
  InstallNative([&](const auto&) { count = v8_stack_info_get(iso, ctx, frames.data(), 8); });
  EXPECT_EQ(Eval("function outer() {\n  return inner();\n}\nfunction inner() {\n  native(); return 'done';\n}\nouter()",
                 "file:///apps/stack.js"),
            "done");
  // The frames are inner, outer and the top-level code; the native function itself is not listed.
  ASSERT_EQ(count, 3);
  EXPECT_EQ(A(frames[0]._source), "inner");
  EXPECT_EQ(frames[0]._frame, 0);
  // Lines and columns count from 1: native() stands on the fifth line of the source, after two
  // spaces, hence column 3.
  EXPECT_EQ(frames[0]._line, 5);
  EXPECT_EQ(frames[0]._column, 3);
  EXPECT_EQ(A(frames[0]._source_line), "  native(); return 'done';");
  EXPECT_EQ(A(frames[0]._source_url), "file:///apps/stack.js");
  EXPECT_EQ(A(frames[1]._source), "outer");
  EXPECT_EQ(frames[1]._line, 2);
  EXPECT_EQ(Field(frames[2]._source), nullptr);  // top-level code has no function name
  EXPECT_EQ(frames[2]._line, 7);
  v8_stack_info_clear(count, frames.data());
  EXPECT_EQ(Field(frames[0]._source_line), nullptr);
  v8_stack_info_clear(count, frames.data());  // cleared frames are ignored

  // deep runs for n = 20 down to 0, which is 21 calls, and the top-level code makes 22 frames, far
  // more than the array holds.
  EXPECT_EQ(Eval("function deep(n) { return n ? deep(n - 1) : native(); } deep(20); 'deep'"), "deep");
  EXPECT_EQ(count, 8);  // no more than the caller has room for
  v8_stack_info_clear(count, frames.data());
  EXPECT_EQ(v8_stack_info_get(iso, ctx, frames.data(), 8), 0);  // no script runs now
}

TEST_F(JsRuntimeErrors, ExceptionsAreThrownIntoTheCallingScriptByType) {
  // Captured by reference, so one installed function throws a different type on each pass of the
  // loop.
  int32_t type = 0;
  InstallNative([&](const auto&) { EXPECT_EQ(Taken(v8_throw_exception(iso, ctx, type, u"refused")), ""); });
  // Code 2 yields a plain Error, just as 0 does.
  const std::pair<int32_t, const char*> cases[] = {{0, "Error"}, {1, "RangeError"}, {3, "TypeError"}, {2, "Error"}};
  for (const auto& [code, name] : cases) {
    type = code;
    // The throw call itself reports success; the exception surfaces in the script at native().
    // Without it the try block would end with 'not thrown'.
    EXPECT_EQ(Eval("try { native(); 'not thrown' } catch (e) { e.constructor.name + ': ' + e.message }"),
              std::string(name) + ": refused");
  }
  EXPECT_THAT(Taken(v8_throw_exception(iso, ctx, 0, u"nobody")), HasSubstr("no script is running"));
  // The refused throw must leave no exception behind in the isolate that would make the next
  // script fail.
  EXPECT_EQ(Eval("'nothing pending'"), "nothing pending");
}

TEST_F(JsRuntimeErrors, TheRunningScriptIsNamedAsUrlAndAsPath) {
  // small has room for five characters and the terminator, so the URL is cut to "file:" instead of
  // being written past the end.
  char16_t url[260], path[260], small[6];
  InstallNative([&](const auto&) {
    EXPECT_EQ(Taken(v8_function_script_name_or_source_url(iso, ctx, url, 260)), "");
    EXPECT_EQ(Taken(v8_function_script_name_or_source_path(iso, ctx, path, 260)), "");
    EXPECT_EQ(Taken(v8_function_script_name_or_source_url(iso, ctx, small, 6)), "");
  });
  Eval("native()", "file:///apps/my%20app/main.js");
  EXPECT_EQ(A(url), "file:///apps/my%20app/main.js");
  EXPECT_EQ(A(path), "/apps/my app/main.js");
  EXPECT_EQ(A(small), "file:");
  Eval("native()", "kestrova.js");
  // A script name that is not a file URL is handed out unchanged as the path.
  EXPECT_EQ(A(path), "kestrova.js");
  // With no script running the call succeeds and writes an empty text. The buffer still held the
  // last name, so the next check shows that it was overwritten.
  EXPECT_EQ(Taken(v8_function_script_name_or_source_url(iso, ctx, url, 260)), "");
  EXPECT_EQ(A(url), "");
}

TEST_F(JsRuntimeErrors, AClassTemplateBecomesAGlobalOfLaterContexts) {
  char16_t* error = nullptr;
  v8_template global = v8_object_template_new(iso, 0, &error);
  ASSERT_NE(global, nullptr);
  // The class template is put together by hand from the library's internal record: owner, kind, V8
  // handle and the entry in the isolate's set of templates.
  v8_template_s* klass = new v8_template_s();
  {
    ksjs::IsolateScope scope(iso);
    klass->owner = iso;
    klass->kind = v8_template_s::Kind::Function;
    klass->handle.Reset(iso->isolate, v8::FunctionTemplate::New(iso->isolate));
    iso->templates.insert(klass);
  }
  EXPECT_EQ(Taken(v8_global_add_class(iso, global, u"Widget", klass)), "");
  EXPECT_THAT(Taken(v8_global_add_class(iso, global, u"", klass)), HasSubstr("no name"));
  // The kinds are not interchangeable: an object template is refused as the class, and in the next
  // call a class template is refused as the global.
  EXPECT_THAT(Taken(v8_global_add_class(iso, global, u"Odd", global)), HasSubstr("no class template"));
  EXPECT_THAT(Taken(v8_global_add_class(iso, klass, u"Odd", klass)), HasSubstr("no object template"));
  EXPECT_EQ(Taken(v8_context_free(iso, ctx)), "");
  // A global template takes effect when a context is created from it, so the fixture's context is
  // replaced before the class can be seen.
  ctx = NewContext(global);
  // Odd stays undefined because the refused calls added nothing to the template.
  EXPECT_EQ(Eval("typeof Widget + ' ' + typeof Odd"), "function undefined");
  v8_class_template_free(klass);
  v8_object_template_free(global);
}

// Runs without the fixture, so there is no isolate or context: the functions must answer without
// touching the null handles they are given.
TEST(JsRuntimeUnsupported, EveryNeverCalledFunctionSaysSo) {
  // The start values of -1 differ from the expected V8_TYPE_UNDEFINED and 0, so the checks at the
  // end show that the outputs were written.
  int32_t type = -1;
  int64_t total = -1;
  char16_t* error = nullptr;
  v8_call_context cc{};
  v8_eval_module(&cc, nullptr, u"export {}", nullptr);
  EXPECT_EQ(v8_class_template_get(nullptr, nullptr, u"X", &error), nullptr);
  const std::pair<const char*, char16_t*> answers[] = {
      {"v8_eval_module", Field(cc._error)},
      {"v8_global_add_constant", v8_global_add_constant(nullptr, nullptr, u"X", nullptr)},
      {"v8_class_template_get", error},
      {"v8_value_get_type", v8_value_get_type(nullptr, nullptr, nullptr, &type)},
      {"v8_object_get_type", v8_object_get_type(nullptr, nullptr, nullptr, &type)},
      {"v8_function_argument_get_type", v8_function_argument_get_type(nullptr, 0, &type)},
      {"v8_property_value_get_type", v8_property_value_get_type(nullptr, nullptr, nullptr, nullptr, &type)},
      {"v8_value_clear", v8_value_clear(nullptr)},
      {"v8_error_data_clear", v8_error_data_clear(nullptr)},
      {"v8_isolate_adjust_amount_of_external_allocated_memory",
       v8_isolate_adjust_amount_of_external_allocated_memory(nullptr, 1024, &total)},
  };
  for (const auto& [name, text] : answers)
    EXPECT_EQ(Taken(text), std::string(name) + " is not supported by this runtime library");
  EXPECT_EQ(type, V8_TYPE_UNDEFINED);
  EXPECT_EQ(total, 0);
}
