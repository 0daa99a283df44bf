// v8.wrappers.calls.test.cpp - every registered member of the script API was called by some script
// of the run: the engines of a full test run (KS_SCRIPT_CALLS) leave the lists of the members their
// scripts called in one folder; this program builds the whole registration on a real engine in
// developer mode (so every member exists), merges the lists and names each member of the 79
// classes and each global function that no list holds. It runs last in the run (the cleanup of
// the script_calls fixture) and only when KS_SCRIPT_CALLS_CHECK is 1, so that a run of a few
// tests does not fail on the members the others reach.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ScriptAPITestSupport.h"
#include "v8.Engine.h"
#include "v8.FunctionTemplate.h"
#include "v8.wrappers.table.h"

namespace kestrova::test {
namespace {

// The return code CTest reads as a skipped test (SKIP_RETURN_CODE).
constexpr int kSkipped = 77;

// The folder the run's engines wrote to, taken from the environment at the start so that the
// engine of this program does not add a list of its own.
std::string gFolder;

//! One registered member as the lists name it.
struct TMember {
  std::string Class, Kind, Name;
  bool operator<(const TMember& o) const {
    return std::tie(Class, Kind, Name) < std::tie(o.Class, o.Kind, o.Name);
  }
  std::string Text() const {
    return (Class.empty() ? Name : Class + "." + Name) + " (" + Kind + ")";
  }
};

//! Members no script reaches yet: each is printed as a warning rather than failing the check.
//! __records' native push is registered and then replaced on the same prototype by the list
//! class's own array methods (a push that appends a record or every record of what it is given
//! and answers the length), so no script can reach it.
const std::set<TMember> kNotReachedByAnyScriptYet = {
    {"__records", "function", "push"},
};

template <class List>
void AddCallable(std::set<TMember>& out, const std::string& className, const char* kind, const List& members) {
  for (const auto* m : members)
    if (m->_callable) out.insert({className, kind, m->_name});
}

//! The callable members of the table's classes and its global functions on the engine.
std::set<TMember> Registered(const Tv8Engine& engine) {
  const TScriptTable& table = ScriptTable();
  std::set<TMember> out;
  std::set<std::string> classes;
  for (const TScriptClassRow& row : table.Classes) classes.insert(row.Name);
  int32_t seen = 0;
  for (const TClassTemplate<>* t : engine._classes) {
    if (!classes.count(t->_name)) continue;
    ++seen;
    if (t->_constructor && t->_constructor->_callable) out.insert({t->_name, "constructor", "constructor"});
    AddCallable(out, t->_name, "function", t->_functions);
    AddCallable(out, t->_name, "static function", t->_static_functions);
    AddCallable(out, t->_name, "property", t->_properties);
    AddCallable(out, t->_name, "static property", t->_static_properties);
    for (const auto* h : t->_indexed_properties)
      if (h->_callable) out.insert({t->_name, "indexed", "[index]"});
    for (const auto* h : t->_named_properties)
      if (h->_callable) out.insert({t->_name, "named", "[name]"});
  }
  EXPECT_EQ(seen, static_cast<int32_t>(table.Classes.size())) << "the engine does not hold every class of the table";
  std::set<std::string> globals;
  for (const TScriptGlobalRow& row : table.Globals) globals.insert(row.Name);
  for (const TFunctionTemplate<>* f : engine._functions)
    if (f->_callable && globals.count(f->_name)) out.insert({std::string(), "global function", f->_name});
  return out;
}

//! The members the lists of the folder name, with the number of lists read.
std::set<TMember> Called(const std::string& folder, int32_t& lists) {
  std::set<TMember> out;
  lists = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() != ".txt") continue;
    ++lists;
    std::ifstream file(entry.path());
    std::string line;
    while (std::getline(file, line)) {
      const size_t a = line.find('\t');
      const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
      if (b == std::string::npos) {
        ADD_FAILURE() << entry.path() << ": a line without class, kind and member: " << line;
        continue;
      }
      out.insert({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
  }
  return out;
}

using ScriptCallsTest = ScriptAPITest;

TEST_F(ScriptCallsTest, EveryRegisteredMemberWasCalledBySomeScript) {
  ASSERT_FALSE(gFolder.empty()) << "KS_SCRIPT_CALLS names no folder";
  Start({}, false, true);
  ASSERT_TRUE(fSession->IsDeveloperMode());
  const std::set<TMember> registered = Registered(*GetJSEngine(*fSession));
  // The 79 constructors and the 7 global functions at least; a registry that lost its members
  // would pass the check with nothing to check.
  ASSERT_GT(registered.size(), 79u + 7u);
  int32_t lists = 0;
  const std::set<TMember> called = Called(gFolder, lists);
  ASSERT_GT(lists, 0) << "no engine of the run left a list in " << gFolder;
  int32_t missing = 0, waived = 0;
  for (const TMember& m : registered) {
    if (called.count(m)) continue;
    if (kNotReachedByAnyScriptYet.count(m)) {
      ++waived;
      std::printf("warning: %s is not reached by any script yet\n", m.Text().c_str());
      continue;
    }
    ++missing;
    ADD_FAILURE() << m.Text() << " was called by no script";
  }
  // A waived member that a script reaches now, or that is no longer registered, leaves the table.
  for (const TMember& m : kNotReachedByAnyScriptYet) {
    EXPECT_TRUE(registered.count(m)) << m.Text() << " is in the table of members not reached but not registered";
    EXPECT_FALSE(called.count(m)) << m.Text() << " is reached now: it leaves the table of members not reached";
  }
  std::printf("%zu registered members, %zu called, %d lists, %d not reached, %d waived\n", registered.size(),
              called.size(), lists, missing, waived);
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) {
  const char* check = std::getenv("KS_SCRIPT_CALLS_CHECK");
  if (!check || std::string(check) != "1") {
    std::printf("skipped: the members scripts call are checked in a full run (KS_SCRIPT_CALLS_CHECK=1)\n");
    return kestrova::test::kSkipped;
  }
  if (const char* folder = std::getenv("KS_SCRIPT_CALLS")) kestrova::test::gFolder = folder;
  unsetenv("KS_SCRIPT_CALLS");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
