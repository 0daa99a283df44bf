// Driver.SQLite.AdHoc.cpp - what a client's own SQL may not do. The statements the engine writes
// run as they are; a client's text (ExecuteAdHocSQL) runs with TSQLiteDriver::AdHoc set, and an
// authorizer then refuses what would reach past the storage's database: another database file
// (ATTACH, DETACH, VACUUM, which attaches its copy), PRAGMAs that change a setting, name a file or
// write the file by themselves, the loading of an extension, and the reading of a password column
// in any form (an alias, an expression, "*", a view, a trigger it fires). SQLite asks the authorizer while
// a statement is prepared, and also while it runs about the statements it makes itself (VACUUM's
// attach, the PRAGMA behind a pragma_ table), so the mode lasts for the whole run.
#include <sqlite3.h>

#include <string>
#include <string_view>

#include "Driver.SQLite.h"

namespace kestrova::driver::sqlite {

using namespace support;

namespace {

// PRAGMAs whose argument only names what they read (a table, an index, a count of errors).
constexpr std::string_view kReadingWithArgument[] = {
    "table_info", "table_xinfo",      "table_list",        "index_info",      "index_xinfo",
    "index_list", "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check"};
// PRAGMAs that tell or set where files lie.
constexpr std::string_view kNamingFiles[] = {"database_list", "temp_store_directory", "data_store_directory"};
// PRAGMAs that write the database file even without an argument.
constexpr std::string_view kWritingFiles[] = {"wal_checkpoint", "incremental_vacuum", "optimize"};

template <size_t N>
bool OneOf(const std::string_view (&names)[N], std::string_view name) {
  for (std::string_view n : names)
    if (SameTextAscii(n, name)) return true;
  return false;
}

// Why a client's statement may not do what SQLite asks about; empty when it may.
std::string Refusal(const TSQLiteDriver& d, int action, const char* first, const char* second) {
  const std::string_view a = first ? first : "", b = second ? second : "";
  switch (action) {
    case SQLITE_ATTACH:
      // A statement that runs attaches only for VACUUM, which writes the database anew or into
      // the file of its INTO.
      if (d.Stepping) return "Ad-hoc SQL may not run VACUUM: it writes the database file anew or into another file";
      return "Ad-hoc SQL may not run ATTACH: it opens another database file";
    case SQLITE_DETACH: return "Ad-hoc SQL may not run DETACH: it changes the databases of the connection";
    case SQLITE_PRAGMA:
      if (OneOf(kNamingFiles, a))
        return "Ad-hoc SQL may not run PRAGMA " + std::string(a) + ": it names the files of the database";
      if (OneOf(kWritingFiles, a))
        return "Ad-hoc SQL may not run PRAGMA " + std::string(a) + ": it writes the database file";
      if (second && !OneOf(kReadingWithArgument, a))
        return "Ad-hoc SQL may not run PRAGMA " + std::string(a) +
               " with a value: it changes a setting of the connection or the database file";
      return {};
    case SQLITE_READ:
      // Asked for every column a statement reads, whatever form names it (an alias, an
      // expression, "*", a view, a trigger it fires).
      if (KsIsPasswordColumn(first, second))
        return "Ad-hoc SQL may not read " + std::string(a) + "." + std::string(b) + ": it holds a password";
      return {};
    case SQLITE_FUNCTION:
      if (SameTextAscii(b, "load_extension"))
        return "Ad-hoc SQL may not call load_extension: it loads a library into the server";
      return {};
    default: return {};
  }
}

// SQLite's authorizer of the connection: everything passes but a client's statements, which pass
// unless Refusal names a reason. It runs inside SQLite, so nothing may throw out of it.
int Authorize(void* driver, int action, const char* first, const char* second, const char*, const char*) noexcept {
  auto& d = *static_cast<TSQLiteDriver*>(driver);
  if (!d.AdHoc) return SQLITE_OK;
  try {
    std::string why = Refusal(d, action, first, second);
    if (why.empty()) return SQLITE_OK;
    if (d.AdHocRefusal.empty()) d.AdHocRefusal = std::move(why);
  } catch (...) {
    // Without memory for the reason the statement is refused all the same; SQLite's text stays.
  }
  return SQLITE_DENY;
}

}  // namespace

bool RestrictAdHoc(TSQLiteDriver& d, std::string& error) {
  // The driver attaches nothing and loads no extension: neither is left to any statement.
  sqlite3_limit(d.Db, SQLITE_LIMIT_ATTACHED, 0);
  if (sqlite3_db_config(d.Db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr) != SQLITE_OK ||
      sqlite3_set_authorizer(d.Db, &Authorize, &d) != SQLITE_OK) {
    error = std::string("Cannot restrict the SQLite connection: ") + sqlite3_errmsg(d.Db);
    return false;
  }
  return true;
}

TAdHocRun::TAdHocRun(TSQLiteDriver& d) : fDriver(d) {
  d.AdHocRefusal.clear();
  d.AdHoc = true;
}

TAdHocRun::~TAdHocRun() { fDriver.AdHoc = false; }

void TAdHocRun::Explain(std::string& error) const {
  if (!error.empty() && !fDriver.AdHocRefusal.empty()) error = fDriver.AdHocRefusal;
}

}  // namespace kestrova::driver::sqlite
