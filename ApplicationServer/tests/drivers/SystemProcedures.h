// SystemProcedures.h - the statements of a procedures file of the system database, for the tests
// that create the stored procedures from the repository's text.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "Common.Exception.h"

namespace kestrova::test {

//! The statements of a procedures file, in order: each ends with ";" at the end of a line outside a
//! body between "$$"; comment and empty lines are dropped.
inline std::vector<std::string> ProcedureStatements(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw Exception("The procedures file " + path + " cannot be read");
  std::vector<std::string> statements;
  std::string line, statement;
  bool body = false;
  while (std::getline(file, line)) {
    if (line.rfind("--", 0) == 0 || line.empty()) continue;
    statement += line + "\n";
    for (size_t at = line.find("$$"); at != std::string::npos; at = line.find("$$", at + 2)) body = !body;
    if (!body && line.back() == ';') {
      statement.erase(statement.size() - 2);
      statements.push_back(statement);
      statement.clear();
    }
  }
  return statements;
}

}  // namespace kestrova::test
