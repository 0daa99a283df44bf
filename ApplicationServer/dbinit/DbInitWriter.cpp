// DbInitWriter.cpp - the build step that writes the installation folder "dbinit" of a new node from
// its readable source: the rows of seed.txt as the result sets of the database export ("table.list"
// and one TABLE.xml per table, written by TData itself), and the creation script of each driver
// kind ("sqlite.sql", "postgresql.sql") from the views and procedures kept in ../sql.
//
//   kestrova.dbinit.writer SEED DEFINITIONS CLASSES SQL OUTPUT
//
// seed.txt holds one block per table: a line "[TABLE]", a line of column names separated by "|"
// (":int" after a name makes its values integers) and one line per row; cells are trimmed, an
// empty cell leaves the value unassigned (the import writes only assigned values), "@FILE" stands
// for the text of that definition file (of DEFINITIONS, else CLASSES). Lines beginning with "#"
// are comments.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"

namespace {

namespace fs = std::filesystem;

// Blanks, tabs and the CR of a CR LF line end around cells and lines.
std::string Trim(std::string_view text) { return std::string(kestrova::TrimChars(text, " \t\r")); }

std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream input(line);
  for (std::string cell; std::getline(input, cell, '|');) cells.push_back(Trim(cell));
  if (!line.empty() && line.back() == '|') cells.emplace_back();
  return cells;
}

std::string ReadText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

struct TTable {
  std::string Name;
  std::vector<std::string> Columns;
  std::vector<bool> Integers;
  std::vector<std::vector<std::string>> Rows;
};

std::vector<TTable> ReadSeed(const fs::path& file) {
  std::vector<TTable> tables;
  std::ifstream input(file);
  if (!input) throw std::runtime_error("cannot read " + file.string());
  int number = 0;
  for (std::string line; std::getline(input, line);) {
    ++number;
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    const std::string where = file.string() + ":" + std::to_string(number) + ": ";
    if (line.front() == '[' && line.back() == ']') {
      tables.push_back({line.substr(1, line.size() - 2), {}, {}, {}});
      continue;
    }
    if (tables.empty()) throw std::runtime_error(where + "a row before the first [TABLE]");
    TTable& table = tables.back();
    std::vector<std::string> cells = Cells(line);
    if (table.Columns.empty()) {
      for (std::string& cell : cells) {
        const bool integer = cell.size() > 4 && cell.compare(cell.size() - 4, 4, ":int") == 0;
        if (integer) cell.resize(cell.size() - 4);
        table.Columns.push_back(cell);
        table.Integers.push_back(integer);
      }
      continue;
    }
    if (cells.size() != table.Columns.size())
      throw std::runtime_error(where + std::to_string(cells.size()) + " cells for " +
                               std::to_string(table.Columns.size()) + " columns of " + table.Name);
    table.Rows.push_back(std::move(cells));
  }
  return tables;
}

void WriteTable(const TTable& table, const fs::path& definitions, const fs::path& classes, const fs::path& output) {
  kestrova::TRef<kestrova::TData> data = kestrova::MakeRef<kestrova::TData>();
  for (const std::string& column : table.Columns) data->GetFields()->Add(column);
  data->SetRecordsCount(static_cast<int32_t>(table.Rows.size()));
  for (size_t r = 0; r < table.Rows.size(); ++r) {
    for (size_t c = 0; c < table.Columns.size(); ++c) {
      const std::string& cell = table.Rows[r][c];
      if (cell.empty()) continue;
      kestrova::Variant value;
      if (table.Integers[c])
        value = kestrova::Variant(static_cast<int32_t>(std::stol(cell)));
      else if (cell[0] == '@')
        value = kestrova::Variant(ReadText(fs::exists(definitions / cell.substr(1)) ? definitions / cell.substr(1)
                                                                                   : classes / cell.substr(1)));
      else
        value = kestrova::Variant(cell);
      data->SetValue(static_cast<int32_t>(r), static_cast<int32_t>(c), value);
    }
  }
  kestrova::TFileStream file((output / (table.Name + ".xml")).string(), kestrova::fmCreate);
  data->SaveToStream(&file, kestrova::dsfXML);
}

// The script of a driver kind: the statements of its files in ../sql (each ended by ";" at the
// end of a line outside a procedure's body between "$$"; comment lines outside the bodies
// dropped), each followed by a line holding the terminator.
std::string CreationScript(const fs::path& sql, const std::string& kind) {
  std::string script = "set term ^ ;\n";
  for (const char* part : {"views", "procedures"}) {
    const fs::path file = sql / (std::string(part) + "." + kind + ".sql");
    if (!fs::exists(file)) continue;
    std::stringstream input(ReadText(file));
    std::string statement;
    bool inBody = false;
    for (std::string line; std::getline(input, line);) {
      if (!inBody && (line.starts_with("--") || Trim(line).empty())) continue;
      if (line.find('^') != std::string::npos)
        throw std::runtime_error(file.string() + " holds the terminator ^ in a statement");
      for (size_t at = line.find("$$"); at != std::string::npos; at = line.find("$$", at + 2)) inBody = !inBody;
      statement += line + "\n";
      if (!inBody && !line.empty() && line.back() == ';') {
        statement.erase(statement.size() - 2);
        script += statement + "\n^\n";
        statement.clear();
      }
    }
    if (inBody || !Trim(statement).empty()) throw std::runtime_error(file.string() + " ends inside a statement");
  }
  return script;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s SEED DEFINITIONS CLASSES SQL OUTPUT\n", argv[0]);
    return 2;
  }
  try {
    const fs::path output(argv[5]);
    fs::remove_all(output);
    fs::create_directories(output);
    std::string list;
    for (const TTable& table : ReadSeed(argv[1])) {
      WriteTable(table, argv[2], argv[3], output);
      list += table.Name + "\n";
    }
    WriteText(output / "table.list", list);
    for (const char* kind : {"sqlite", "postgresql"}) WriteText(output / (std::string(kind) + ".sql"), CreationScript(argv[4], kind));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
