// ScriptRunner.h - runs node and tsc on generated texts in a private folder, for the tests of the
// script generators.
#pragma once

#include <string>
#include <vector>

#include "TestTempDir.h"

namespace kestrova::test {

//! What a program printed (standard output and error together) and how it ended.
struct TRunResult {
  //! The exit status; -1 when the program did not end normally.
  int ExitCode = -1;
  std::string Output;
};

//! Runs the program with arguments (argv[0] is the program's path) in folder and waits for it.
TRunResult RunProgram(const std::vector<std::string>& argv, const std::string& folder);

//! A private folder holding the test's script files, with the fixtures copied into it.
class TScriptFolder {
public:
  TScriptFolder();
  //! Writes text into the file of that name in the folder; returns its path.
  std::string Write(const std::string& name, const std::string& text) const;
  //! node with these arguments, run in the folder.
  TRunResult Node(const std::vector<std::string>& args) const;
  //! tsc --noEmit --strict over these files of the folder.
  TRunResult Tsc(const std::vector<std::string>& files) const;
  const std::string& Path() const { return fDir.Path(); }

private:
  TTempDir fDir;
};

}  // namespace kestrova::test
