// Server.Storage.DataDriver.Text.cpp - the text helpers of the driver transaction.
#include "Server.Storage.DataDriver.Text.h"

#include <algorithm>
#include <iterator>

#include "Common.Exception.h"
#include "Common.Query.h"
#include "Common.Rtl.Unicode.h"
#include "Server.Storage.DataDriver.h"

namespace kestrova::sqltext {

std::string Template(driver::PWideChar text) { return DriverText(text); }

std::string Substitute(std::string text, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  for (const auto& [placeholder, value] : values) text = ReplaceAll(std::move(text), placeholder, value);
  return text;
}

void NewLine(std::string& text, std::string_view line) {
  if (text.empty() || text.back() != '\n') text += '\n';
  text.append(line);
}

bool IsPlainName(std::string_view text) noexcept { return IsQueryName(text); }

void CheckNotReserved(const char* method, std::string_view what, const std::string& name) {
  const std::string_view word = SqlReservedWord(name);
  if (!word.empty())
    throw EServerError("TTransaction", method, 0, esError,
                       "Data Driver: the " + std::string(what) + " name \"" + name + "\" is refused: " +
                           std::string(word) + " is a reserved word of SQL");
}

void CheckPlainName(const char* method, std::string_view what, const std::string& name) {
  if (!IsPlainName(name))
    throw EServerError("TTransaction", method, 0, esError,
                       "Data Driver: the " + std::string(what) + " name \"" + name +
                           "\" is refused: names hold only letters, digits, \"_\" and \"$\"");
  CheckNotReserved(method, what, name);
}

std::string QuoteName(const char* method, std::string_view what, const std::string& name, char16_t quote) {
  if (name.empty()) return {};
  if (quote == 0) {
    CheckPlainName(method, what, name);
    return name;
  }
  CheckNotReserved(method, what, name);
  const std::string q = Utf16ToUtf8(std::u16string(1, quote));
  std::string inner = name;
  inner = ReplaceAll(std::move(inner), q, q + q);
  return q + inner + q;
}

}  // namespace kestrova::sqltext

namespace kestrova {

namespace {

// The words PostgreSQL reserves (for names of any kind, and those it leaves to functions and
// types) and those SQLite takes for no name where the engine writes names bare; in the order of
// their bytes, for a binary search.
constexpr std::string_view kReservedWords[] = {
    "ADD", "ALL", "ALTER", "ANALYSE", "ANALYZE", "AND", "ANY", "ARRAY", "AS", "ASC", "ASYMMETRIC", "AUTHORIZATION",
    "AUTOINCREMENT", "BETWEEN", "BINARY", "BOTH", "CASE", "CAST", "CHECK", "COLLATE", "COLLATION", "COLUMN", "COMMIT",
    "CONCURRENTLY", "CONSTRAINT", "CREATE", "CROSS", "CURRENT_CATALOG", "CURRENT_DATE", "CURRENT_ROLE",
    "CURRENT_SCHEMA", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER", "DEFAULT", "DEFERRABLE", "DELETE", "DESC",
    "DISTINCT", "DO", "DROP", "ELSE", "END", "ESCAPE", "EXCEPT", "EXISTS", "FALSE", "FETCH", "FOR", "FOREIGN",
    "FREEZE", "FROM", "FULL", "GRANT", "GROUP", "HAVING", "ILIKE", "IN", "INDEX", "INITIALLY", "INNER", "INSERT",
    "INTERSECT", "INTO", "IS", "ISNULL", "JOIN", "LATERAL", "LEADING", "LEFT", "LIKE", "LIMIT", "LOCALTIME",
    "LOCALTIMESTAMP", "NATURAL", "NOT", "NOTHING", "NOTNULL", "NULL", "OFFSET", "ON", "ONLY", "OR", "ORDER", "OUTER",
    "OVERLAPS", "PLACING", "PRIMARY", "RAISE", "REFERENCES", "RETURNING", "RIGHT", "SELECT", "SESSION_USER", "SET",
    "SIMILAR", "SOME", "SYMMETRIC", "TABLE", "TABLESAMPLE", "THEN", "TO", "TRAILING", "TRANSACTION", "TRUE", "UNION",
    "UNIQUE", "UPDATE", "USER", "USING", "VALUES", "VARIADIC", "VERBOSE", "WHEN", "WHERE", "WINDOW", "WITH"};

static_assert(std::is_sorted(std::begin(kReservedWords), std::end(kReservedWords)));

// The order of the name, its ASCII letters in upper case, against a word.
int CompareUpper(std::string_view name, std::string_view word) noexcept {
  const size_t n = std::min(name.size(), word.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = static_cast<unsigned char>(name[i]);
    if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 32);
    const unsigned char b = static_cast<unsigned char>(word[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  return name.size() == word.size() ? 0 : name.size() < word.size() ? -1 : 1;
}

}  // namespace

std::string_view SqlReservedWord(std::string_view name) noexcept {
  size_t low = 0, high = std::size(kReservedWords);
  while (low < high) {
    const size_t mid = (low + high) / 2;
    const int order = CompareUpper(name, kReservedWords[mid]);
    if (order == 0) return kReservedWords[mid];
    if (order < 0) high = mid;
    else low = mid + 1;
  }
  return {};
}

bool IsPasswordColumn(std::string_view column) noexcept {
  for (std::string_view name : {"PWD", "PASSWORD", "DSPWD", "FSPWD"})
    if (CompareUpper(column, name) == 0) return true;
  return false;
}

}  // namespace kestrova
