// v8.wrappers.Library.test.cpp - the scripts' native libraries in a real context over the real
// runtime, the session logged in over the recording fake: loading by plain name beside the calling
// script (and nothing else), the type table, the calls into the test library (testlib.c) and a
// method that outlives its context.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ScriptAPITestSupport.h"
#include "Client.FileView.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

//! The lines of /proc/self/maps that name the path.
// The file's code is mapped: a loaded library has an executable mapping of it. Only those count,
// since ThreadSanitizer's symbolizer may keep a read-only mapping of a library it read symbols from.
bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() < path.size() || line.compare(line.size() - path.size(), path.size(), path) != 0) continue;
    const size_t perms = line.find(' ');
    if (perms != std::string::npos && line.size() > perms + 3 && line[perms + 3] == 'x') return true;
  }
  return false;
}

class ScriptAPILibraryTest : public ScriptAPITest {
protected:
  void SetUp() override {
    ScriptAPITest::SetUp();
    Start();
    fDir = fSession->AppsRootDir() + "native/";
    fs::create_directories(fDir);
  }
  //! A copy of the test library at the path.
  void Install(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(KS_TEST_NATIVELIB, path, fs::copy_options::overwrite_existing);
  }
  //! The script's result as a text, run from a script in the library's folder.
  std::string Run(const std::string& code) {
    return JSEval<std::string>(*fSession, fDir + "app.js",
                               "(() => { try { return String((() => { " + code + " })()); } catch (e) { return 'threw: ' + e.message; } })()");
  }
  //! Binds "calls" after the code, so that a result says how often the library was entered.
  std::string RunCounted(const std::string& code) {
    return Run("const lib = new Library('testlib'); const calls = lib.getMethod('calls', 'cdecl', 'int');"
               "let r; try { r = (() => { " + code + " })(); } catch (e) { r = 'threw: ' + e.message; }"
               "return r + ' | calls ' + calls();");
  }
  std::string fDir;
};

TEST_F(ScriptAPILibraryTest, APlainNameLoadsTheSoFileBesideTheScriptElseTheX64One) {
  const std::string notFound = "threw: Library " + fDir + "testlib.so or " + fDir + "testlib.x64.so does not exists!";
  const struct {
    const char* File;  // installed beside the script, or none
    const char* Expected;
  } cases[] = {{"testlib.so", "5"}, {"testlib.x64.so", "5"}, {nullptr, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File ? c.File : "none");
    fs::remove(fDir + "testlib.so");
    fs::remove(fDir + "testlib.x64.so");
    if (c.File) Install(fDir + c.File);
    EXPECT_EQ(Run("return new Library('testlib').getMethod('add', 'cdecl', 'int', 'int', 'int')(2, 3)"),
              c.Expected ? c.Expected : notFound);
  }
}

// Each refused name has a file that a loader taking the name as a path would load.
TEST_F(ScriptAPILibraryTest, ANameThatIsNoPlainFileNameIsRefusedAndNothingIsLoaded) {
  const std::string outside = fSession->AppsRootDir() + "outside/";
  const struct {
    std::string Name;
    std::string Target;  // what the name would reach
  } cases[] = {
      {"../x", fSession->AppsRootDir() + "x.so"},
      {"a/b", fDir + "a/b.so"},
      {outside + "abs", outside + "abs.so"},
      {"..", fDir + "...so"},
      {".", fDir + "..so"},
      {"", fDir + ".so"},
      {std::string("n\0b", 3), fDir + "n"},
      {"a\\b", fDir + "a\\b.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Printable(c.Name));
    Install(c.Target);
    const TRef<Tv8Function> load = JSEval<TRef<Tv8Function>>(
        *fSession, fDir + "app.js", "(name) => { try { new Library(name); return 'loaded'; } catch (e) { return e.message; } }");
    const std::string message = load->Call<std::string, std::string>(nullptr, c.Name);
    EXPECT_NE(message.find("does not exists!"), std::string::npos) << message;
    EXPECT_FALSE(Mapped(c.Target));
  }
}

TEST_F(ScriptAPILibraryTest, ANameOnTheLoadersSearchPathAndNoneBesideTheScriptIsNotFound) {
  // The precondition: the loader finds the name alone. Under the sanitizers dlopen is called from
  // the sanitizer's library, whose search path is not the program's: there the file's place on the
  // program's run path shows it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  ASSERT_TRUE(fs::exists(std::string(KS_TEST_SEARCHLIB_DIR) + "/searchlib.so")) << "searchlib.so is not on the search path";
#else
  void* found = dlopen("searchlib.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(found, nullptr) << "searchlib.so is not on the search path";
  dlclose(found);
#endif
  ASSERT_FALSE(Mapped(std::string(KS_TEST_SEARCHLIB_DIR) + "/searchlib.so"));
  EXPECT_EQ(Run("new Library('searchlib'); return 'loaded'"),
            "threw: Library " + fDir + "searchlib.so or " + fDir + "searchlib.x64.so does not exists!");
  EXPECT_FALSE(Mapped(std::string(KS_TEST_SEARCHLIB_DIR) + "/searchlib.so"));
}

TEST_F(ScriptAPILibraryTest, CallsConvertTheArgumentsToTheDeclaredTypes) {
  Install(fDir + "testlib.so");
  const struct {
    const char* Code;
    const char* Expected;
  } cases[] = {
      {"return lib.getMethod('add', 'cdecl', 'int', 'int', 'int')(2, 3)", "5"},
      // Conventions compared without regard to case; an unknown one is stdcall, the same call here.
      {"return lib.getMethod('add', 'CDECL', 'int', 'int', 'int')(2, 3)", "5"},
      {"return lib.getMethod('add', 'fastcall', 'int', 'int', 'int')(2, 3)", "5"},
      {"return lib.getMethod('add', '', 'int', 'int', 'int')(-2, 3)", "1"},
      // 32-bit integers: a wider number wraps as a C int does.
      {"return lib.getMethod('add', 'cdecl', 'int', 'int', 'int')(2147483647, 1)", "-2147483648"},
      {"return lib.getMethod('add', 'cdecl', 'int', 'int', 'int')('7', 1)", "8"},
      {"return lib.getMethod('sum', 'cdecl', 'int', 'int[]', 'int')([1, 2, 3], 3)", "6"},
      {"return lib.getMethod('sum', 'cdecl', 'int', 'int[]', 'int')([100000, -1, 70000, 5], 4)", "170004"},
      {"return lib.getMethod('scale', 'cdecl', 'double', 'double', 'float')(2.5, 4)", "10"},
      {"return lib.getMethod('echo', 'cdecl', 'const char*', 'const char*')('h\\u00e9llo')", "h\u00e9llo"},
      {"return lib.getMethod('echo', 'cdecl', 'char*', 'char*')('x y')", "x y"},
      {"return lib.getMethod('echo', 'cdecl', 'CHAR*', 'Char*')('caps')", "caps"},
      {"return lib.getMethod('echo', 'cdecl', 'char const*', 'char const*')('after')", "after"},
      {"return lib.getMethod('u16len', 'cdecl', 'int', 'wchar_t*')('h\\u00e9\\u{1F600}')", "4"},
      {"return lib.getMethod('u16len', 'cdecl', 'int', 'const char16_t*')('')", "0"},
      {"return lib.getMethod('deref', 'cdecl', 'int', 'int*')(41)", "41"},
      {"return lib.getMethod('widen', 'cdecl', 'int64', 'long')(-5)", "-5"},
      {"return typeof lib.getMethod('nosuchfunction', 'cdecl', 'int')", "undefined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    EXPECT_EQ(Run(std::string("const lib = new Library('testlib'); ") + c.Code), c.Expected);
  }
}

// Refusals before the library is entered: the counter stays 0.
TEST_F(ScriptAPILibraryTest, BadSignaturesAndArgumentsFailBeforeTheCall) {
  Install(fDir + "testlib.so");
  const std::string count =
      "threw: Library.getMethod(, ...args) and returned LibraryMethod.call(...args) 'args' parameters are miss-matched. "
      "| calls 0";
  const std::string array =
      "threw: Library.getMethod(, ...args) and returned LibraryMethod.call(...args) 'args' contains array parameters "
      "that are miss-matched. | calls 0";
  const struct {
    const char* Code;
    std::string Expected;
  } cases[] = {
      {"return lib.getMethod('add', 'cdecl', 'int', 'int', 'int')(1)", count},
      {"return lib.getMethod('add', 'cdecl', 'int', 'int', 'int')(1, 2, 3)", count},
      {"return lib.getMethod('sum', 'cdecl', 'int', 'int[]', 'int')(5, 1)", array},
      {"return lib.getMethod('add', 'cdecl', 'int', 'int', 'int')([1], 2)", array},
      {"return lib.getMethod('add', 'cdecl', 'int', 'string', 'int')", "threw: Not supported Library.getMethod() argument type string | calls 0"},
      {"return lib.getMethod('add', 'cdecl')", "threw: Not supported Library.getMethod() argument type  | calls 0"},
      {"return lib.getMethod('add')", "threw: Not supported Library.getMethod() argument type  | calls 0"},
      {"return new LibraryMethod()", "threw: Cannot create LibraryFunction on its own. Use Library.getFuntion(\"name\") "
                                     "instead. | calls 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    EXPECT_EQ(RunCounted(c.Code), c.Expected);
  }
  // A text that is no number fails with the conversion error, the library not entered.
  const std::string bad = RunCounted("return lib.getMethod('add', 'cdecl', 'int', 'int', 'int')('x', 1)");
  EXPECT_EQ(bad.rfind("threw: ", 0), 0u) << bad;
  EXPECT_NE(bad.find("| calls 0"), std::string::npos) << bad;
}

TEST_F(ScriptAPILibraryTest, TheTypeTableNamesTheVariantCodes) {
  const struct {
    const char* Name;
    uint16_t Code;
  } cases[] = {{"bool", 11},        {"signed char", 16},   {"unsigned char", 17}, {"short", 2},
               {"unsigned short", 18}, {"int", 3},         {"unsigned int", 19},  {"int64", 20},
               {"unsigned int64", 21}, {"long", 3},        {"unsigned long", 19}, {"float", 4},
               {"double", 5},       {"long double", 5},    {"int[]", 0x2003},     {"int*", 0x4003},
               {"int*[]", 0x6003},  {"char", 17},          {"char[]", 0x2011},    {"char*", 0x100},
               {"const char*", 0x100}, {"char*[]", 0x2100}, {"wchar_t", 18},      {"char16_t[]", 0x2012},
               {"wchar*", 0x102},   {"char16*[]", 0x2102}, {"void", 0},           {"void*", 0x101},
               {"void*[]", 0x2101}, {"void**", 0x4101},    {"void**[]", 0x6101},  {"variant", 12},
               {"variant*", 0x400C}, {"variant[]", 0x200C}, {"variant*[]", 0x600C}, {"IUnknown*", 13},
               {"IUnknown**", 0x400D}, {"IDispatch*", 9},  {"IDispatch**[]", 0x6009}, {"DOUBLE", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(TLibraryMethodJS::get_type(c.Name).VarType, c.Code);
  }
  for (const char* refused : {"string", "int**", "unsigned", "char**"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(TLibraryMethodJS::get_type(refused), EAssertionFailed);
  }
  EXPECT_EQ(TLibraryMethodJS::CallingConvention("Register"), "register");
  EXPECT_EQ(TLibraryMethodJS::CallingConvention("thiscall"), "stdcall");
}

// The session unloads every library when it destroys its context; a method native code kept then
// fails instead of calling into the unmapped library.
TEST_F(ScriptAPILibraryTest, AMethodKeptPastItsContextFailsAndTheLibraryIsUnmapped) {
  Install(fDir + "testlib.so");
  const TRef<TLibraryJS> library = JSEval<TLibraryJS*>(*fSession, fDir + "app.js", "new Library('testlib')");
  ASSERT_TRUE(library);
  const TRef<TLibraryMethodJS> add = MakeRef<TLibraryMethodJS>(
      library.get(), dlsym(library->Handle(), "add"), "cdecl", TLibraryMethodJS::get_type("int"),
      std::vector<TLibraryMethodJS::TTypeInfo>{TLibraryMethodJS::get_type("int"), TLibraryMethodJS::get_type("int")});
  EXPECT_EQ(VarToInt64(add->Call({Variant(2), Variant(3)})), 5);
  EXPECT_TRUE(Mapped(fDir + "testlib.so"));
  fSession->JSContextDestroy();
  EXPECT_FALSE(library->IsLoaded());
  EXPECT_FALSE(Mapped(fDir + "testlib.so"));
  try {
    add->Call({Variant(2), Variant(3)});
    ADD_FAILURE() << "the call returned";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Library " + fDir + "testlib is unloaded.");
  }
}

// The same with the library held open by the test as well, so that it stays mapped: the kept
// method still refuses, and the library's own counter shows that it was not entered.
TEST_F(ScriptAPILibraryTest, AMethodKeptPastItsContextNeverEntersTheLibraryEvenWhileItIsMapped) {
  Install(fDir + "testlib.so");
  void* own = dlopen((fDir + "testlib.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(own, nullptr);
  auto* calls = reinterpret_cast<int (*)()>(dlsym(own, "calls"));
  ASSERT_NE(calls, nullptr);
  const TRef<TLibraryJS> library = JSEval<TLibraryJS*>(*fSession, fDir + "app.js", "new Library('testlib')");
  ASSERT_TRUE(library);
  const TRef<TLibraryMethodJS> add = MakeRef<TLibraryMethodJS>(
      library.get(), dlsym(library->Handle(), "add"), "cdecl", TLibraryMethodJS::get_type("int"),
      std::vector<TLibraryMethodJS::TTypeInfo>{TLibraryMethodJS::get_type("int"), TLibraryMethodJS::get_type("int")});
  EXPECT_EQ(VarToInt64(add->Call({Variant(2), Variant(3)})), 5);
  const int before = calls();
  EXPECT_GE(before, 1);
  fSession->JSContextDestroy();
  EXPECT_FALSE(library->IsLoaded());
  EXPECT_TRUE(Mapped(fDir + "testlib.so"));
  EXPECT_THROW(add->Call({Variant(2), Variant(3)}), std::exception);
  EXPECT_EQ(calls(), before);
  dlclose(own);
}

}  // namespace
}  // namespace kestrova::test
