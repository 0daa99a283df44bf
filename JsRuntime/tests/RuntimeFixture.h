// RuntimeFixture.h - what the runtime library's tests share: the runtime started once per test
// process with known application arguments, an isolate and a context per test, and evaluation
// helpers over the C interface.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "JsRuntime.h"

namespace ksjs::test {

//! A field of a packed record by value: a comparison must not bind a reference to it (it may
//! sit unaligned).
template <class T>
T Field(T value) {
  return value;
}

//! UTF-16 of ASCII or UTF-8 test text.
inline std::u16string U(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    char32_t cp = b;
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    if (extra) cp = b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += static_cast<size_t>(extra) + 1;
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

//! ASCII of a UTF-16 text (other characters as '?'); empty for NULL.
inline std::string A(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  return out;
}

//! The text of an error the library handed out, handed back at once; empty for none.
inline std::string Taken(char16_t* error) {
  std::string out = A(error);
  v8_error_clear(error);
  return out;
}

//! The failure text a call left in its call context, handed back; the context is ready for the next call.
inline std::string TakenError(v8_call_context& cc) {
  char16_t* error = cc._error;
  cc._error = nullptr;
  return Taken(error);
}

//! The application arguments the runtime of every test process starts with.
inline const std::vector<std::string>& TestArguments() {
  static const std::vector<std::string> args{"-host", "localhost:8090", "-debug"};
  return args;
}

//! Starts the runtime once per process (each test runs in a process of its own); the record
//! v8_init filled.
inline const v8_platform_record& StartRuntime() {
  static v8_platform_record platform{};
  static std::vector<char*> argv;
  static bool started = false;
  if (started) return platform;
  for (const std::string& a : TestArguments()) argv.push_back(const_cast<char*>(a.c_str()));
  platform._argc = static_cast<int32_t>(argv.size());
  platform._argv = argv.data();
  EXPECT_EQ(Taken(v8_init(&platform)), "");
  started = true;
  return platform;
}

//! The version text v8_init wrote (empty before).
inline std::string RuntimeVersion(const v8_platform_record& platform) {
  return std::string(platform._version, strnlen(platform._version, sizeof platform._version));
}

//! An error report copied out of a callback.
struct CopiedReport {
  int32_t kind = -1;
  std::string text, url, line;
  int32_t lineNo = 0, column = 0;
  bool ownData = true;
  std::vector<v8_stack_frame> frames;  //!< numbers only
  std::vector<std::string> frameUrls, frameFunctions, frameLines;

  static CopiedReport Of(const v8_error_record* r) {
    CopiedReport c;
    c.kind = r->_kind;
    c.text = A(r->_error);
    c.url = A(r->_source_url);
    c.line = A(r->_source_line);
    c.lineNo = r->_line;
    c.column = r->_column;
    c.ownData = r->_own_data;
    for (int32_t i = 0; i < r->_call_stack_size; ++i) {
      v8_stack_frame f = r->_call_stack[i];
      c.frameUrls.push_back(A(f._source_url));
      c.frameFunctions.push_back(A(f._source));
      c.frameLines.push_back(A(f._source_line));
      f._source_line = f._source_url = f._source = nullptr;
      c.frames.push_back(f);
    }
    return c;
  }
};

//! Every report a context's error callback received.
struct ReportSink {
  std::vector<CopiedReport> reports;
  static void Receive(v8_error_record* record, void* data) {
    static_cast<ReportSink*>(data)->reports.push_back(CopiedReport::Of(record));
  }
};

//! A runtime, an isolate of the test's thread and one context, all freed after the test.
class RuntimeTest : public ::testing::Test {
protected:
  void SetUp() override {
    StartRuntime();
    char16_t* error = nullptr;
    iso = v8_isolate_new(&error);
    ASSERT_NE(iso, nullptr) << Taken(error);
    ASSERT_EQ(Taken(v8_isolate_enter(iso)), "");
    ctx = NewContext();
    ASSERT_NE(ctx, nullptr);
  }
  void TearDown() override {
    if (!iso) return;
    EXPECT_EQ(Taken(v8_context_free(iso, ctx)), "");
    EXPECT_EQ(Taken(v8_isolate_leave(iso)), "");
    EXPECT_EQ(Taken(v8_isolate_free(iso)), "");
  }

  v8_context NewContext(v8_template global = nullptr) {
    char16_t* error = nullptr;
    v8_context c = v8_context_new(iso, 1, global, &ReportSink::Receive, &sink, &error);
    EXPECT_NE(c, nullptr) << Taken(error);
    return c;
  }

  //! A call context for ctx, synchronous unless callbacks are given.
  v8_call_context Call(v8_success_proc onSuccess = nullptr, v8_error_proc onError = nullptr, void* data = nullptr) {
    v8_call_context cc{};
    cc._isolate = iso;
    cc._context = ctx;
    cc._async = onSuccess != nullptr;
    cc._on_success = onSuccess;
    cc._on_error = onError;
    cc._call_data = data;
    return cc;
  }

  //! Runs code and gives its completion value as UTF-8 text; a failure text as "error: ...".
  std::string Eval(const std::string& code, const std::string& name = "test.js") { return EvalIn(ctx, code, name); }
  //! The same in another context of the isolate.
  std::string EvalIn(v8_context in, const std::string& code, const std::string& name = "test.js") {
    v8_call_context cc = Call();
    cc._context = in;
    char* text = nullptr;
    v8_arg_record r{V8_TYPE_STRING, &text, -1, nullptr};
    v8_eval_script(&cc, U(name).c_str(), U(code).c_str(), &r);
    std::string out = cc._error ? "error: " + Taken(cc._error) : text ? std::string(text, static_cast<size_t>(r._v8VSize)) : "";
    v8_value_clear_ex(iso, in, &r);
    return out;
  }

  //! The handle of the value code evaluates to, read with a handle code (a weak handle).
  v8_value HandleOf(const std::string& code, int32_t type = V8_TYPE_FUNCTION) {
    v8_call_context cc = Call();
    void* handle = nullptr;
    v8_arg_record r{type, &handle, -1, nullptr};
    v8_eval_script(&cc, nullptr, U(code).c_str(), &r);
    EXPECT_EQ(TakenError(cc), "") << code;
    return static_cast<v8_value>(handle);
  }

  //! Hands a handle back.
  void Drop(v8_value handle, int32_t type = V8_TYPE_OBJECT) {
    v8_arg_record r{type, nullptr, -1, handle};
    v8_value_clear_ex(iso, ctx, &r);
  }

  //! Calls a function with argument records; the result as UTF-8 text, a failure as "error: ...".
  std::string CallText(v8_value function, std::vector<v8_arg_record*> args, v8_value receiver = nullptr) {
    v8_call_context cc = Call();
    char* text = nullptr;
    v8_arg_record r{V8_TYPE_STRING, &text, -1, nullptr};
    v8_function_call(&cc, receiver, function, &r, static_cast<int32_t>(args.size()), args.data());
    std::string out = cc._error ? "error: " + TakenError(cc) : text ? std::string(text, static_cast<size_t>(r._v8VSize)) : "";
    v8_value_clear_ex(iso, ctx, &r);
    return out;
  }

  //! Pumps until done() holds or about three seconds passed.
  template <class F>
  void PumpUntil(F done) {
    for (int i = 0; i < 300 && !done(); ++i) EXPECT_EQ(Taken(v8_process_messages(iso, ctx, 10)), "");
  }

  v8_isolate iso = nullptr;
  v8_context ctx = nullptr;
  ReportSink sink;
};

}  // namespace ksjs::test
