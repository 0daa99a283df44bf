// SystemViews.h - the statements of a views file of the system database, for the tests and the
// benchmarks that make a system database from nothing.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "Common.Exception.h"

namespace kestrova::test {

//! The statements of a views file, in order: each ends with ";" at the end of a line; comment and
//! empty lines are dropped.
inline std::vector<std::string> ViewStatements(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw Exception("The views file " + path + " cannot be read");
  std::vector<std::string> statements;
  std::string line, statement;
  while (std::getline(file, line)) {
    if (line.rfind("--", 0) == 0 || line.empty()) continue;
    statement += line + "\n";
    if (line.back() == ';') {
      statement.erase(statement.size() - 2);
      statements.push_back(statement);
      statement.clear();
    }
  }
  return statements;
}

}  // namespace kestrova::test
