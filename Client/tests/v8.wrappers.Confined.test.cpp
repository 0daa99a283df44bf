// v8.wrappers.Confined.test.cpp - native code in a confined run, in a real context over the real
// runtime: a library loads and a program starts only from a folder granted for reading and in none
// granted for writing (what the run could have written it may not run). The process's policy is set
// once, so the program holds this one test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Common.JS.h"
#include "ScriptAPITestSupport.h"
#include "v8.wrappers.FileSystemPolicy.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
  return false;
}

using ScriptAPIConfinedTest = ScriptAPITest;

TEST_F(ScriptAPIConfinedTest, NativeCodeRunsOnlyFromAFolderGrantedForReadingAndForNoWriting) {
  Start();
  const std::string apps = fs::canonical(fSession->AppsRootDir()).string() + "/";
  for (const char* folder : {"code", "written"}) {
    fs::create_directories(apps + folder);
    fs::copy_file(KS_TEST_NATIVELIB, apps + folder + "/testlib.so");
    fs::copy_file(KS_TEST_OSCHILD, apps + folder + "/oschild");
  }
  ASSERT_FALSE(FileSystemPolicy().IsConfined());
  SetFileSystemPolicy(TFileSystemPolicy({apps + "code/*"}, {apps + "written/*"}));
  const auto refusal = [](const std::string& path) {
    return "threw: \"" + path +
           "\" may not run in this run: code must lie in a folder granted for reading and in none granted for writing";
  };
  const struct {
    std::string Script;  // where the calling script lies
    std::string Code;
    std::string Expected;
  } cases[] = {
      {apps + "code/app.js", "new Library('testlib').getMethod('add', 'cdecl', 'int', 'int', 'int')(2, 3)", "5"},
      {apps + "written/app.js", "new Library('testlib')", refusal(apps + "written/testlib.so")},
      {apps + "code/app.js", "OS.exec(" + JSQuotedString(apps + "code/oschild") + ", '-exit')", "0"},
      {apps + "code/app.js", "OS.exec(" + JSQuotedString(apps + "written/oschild") + ", '-exit')",
       refusal(apps + "written/oschild")},
      // Granted for nothing.
      {apps + "code/app.js", "OS.exec(" + JSQuotedString(KS_TEST_OSCHILD) + ", '-exit')", refusal(KS_TEST_OSCHILD)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    EXPECT_EQ(JSEval<std::string>(*fSession, c.Script,
                                  "try { String(" + c.Code + ") } catch (e) { 'threw: ' + e.message }"),
              c.Expected);
  }
  EXPECT_TRUE(Mapped(apps + "code/testlib.so"));
  EXPECT_FALSE(Mapped(apps + "written/testlib.so"));
}

}  // namespace
}  // namespace kestrova::test
