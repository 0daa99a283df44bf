// Driver.SQLite.Schema.cpp - the schema side of the SQLite driver. GetSchema reads a table's
// columns, indices and constraints from SQLite's pragmas (constraint names from the table's
// CREATE TABLE text). The ALTER TABLE forms SQLite lacks are carried out by the rebuild SQLite
// documents: create the changed table under a new name, copy the rows, drop the old table,
// rename the new one and create its indices and triggers again, all inside one savepoint.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Driver.SQLite.h"
#include "Driver.Sql.h"

namespace kestrova::driver::sqlite {

using namespace support;

namespace {

// ---- statements with results --------------------------------------------------------------------

// A prepared statement freed at the end of its scope.
class TQuery {
public:
  // A constructor cannot return a failure, so a failed prepare leaves fStmt null, which Ok()
  // reports, and puts SQLite's message in error. Success does not clear error, so a caller that
  // later tests error.empty() must start with an empty string.
  TQuery(sqlite3* db, const std::string& sql, std::string& error) : fDb(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &fStmt, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db);
      fStmt = nullptr;
    }
  }
  // sqlite3_finalize takes a null statement without effect, so a query that failed to prepare
  // needs no test here.
  ~TQuery() { sqlite3_finalize(fStmt); }
  // A copy would hold the same statement and finalize it a second time.
  TQuery(const TQuery&) = delete;
  TQuery& operator=(const TQuery&) = delete;
  bool Ok() const { return fStmt != nullptr; }
  // Slots count from 1, while the column numbers of Text, IsNull and Int count from 0.
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may be gone before the
  // first step.
  void Bind(int slot, const std::string& text) {
    sqlite3_bind_text(fStmt, slot, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  //! The next row; false at the end or on an error (then error says why).
  bool Next(std::string& error) {
    // The constructor has already put the reason into error, so a query that was not prepared
    // simply gives no rows.
    if (!fStmt) return false;
    int rc = sqlite3_step(fStmt);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(fDb);
    return false;
  }
  // NULL and an empty string both come back as "". Where the difference matters, as for a column's
  // default or the referenced column of a foreign key, the caller asks IsNull as well.
  std::string Text(int i) const {
    const unsigned char* t = sqlite3_column_text(fStmt, i);
    return t ? reinterpret_cast<const char*>(t) : "";
  }
  bool IsNull(int i) const { return sqlite3_column_type(fStmt, i) == SQLITE_NULL; }
  int64_t Int(int i) const { return sqlite3_column_int64(fStmt, i); }

private:
  sqlite3* fDb;
  sqlite3_stmt* fStmt = nullptr;
};

// ---- the CREATE TABLE text ----------------------------------------------------------------------

bool IsWordToken(std::string_view sql, const TToken& t, std::string_view word) {
  // The kind is tested as well as the text, so a quoted name spelled like a keyword is not taken
  // for that keyword. Letter case does not matter.
  return t.Kind == TTokenKind::Word && SameTextAscii(TokenText(sql, t), word);
}
bool IsSymbolToken(std::string_view sql, const TToken& t, char c) {
  return t.Kind == TTokenKind::Symbol && t.Len == 1 && sql[t.Pos] == c;
}

// One entry of the column list of CREATE TABLE: a column definition or a table constraint.
struct TItem {
  // The entry as it stood in the statement. TableText writes it back, so an entry that Apply
  // leaves alone keeps its own spelling, checks and collations through a rebuild.
  std::string Text;
  bool IsColumn = false;
  std::string Name;  // the column's name, or the table constraint's CONSTRAINT name (may be empty)
};

// A CREATE TABLE statement without its name: ParseTableText fills it, Apply edits the items, and
// TableText writes it out under the name the rebuild needs.
struct TTableText {
  std::vector<TItem> Items;
  std::string Tail;  // what follows the column list ("WITHOUT ROWID", "STRICT")
};

// The item's kind and name from its first tokens.
TItem MakeItem(std::string_view text) {
  // "CONSTRAINT fk FOREIGN KEY (a) ..." becomes a constraint named fk, "PRIMARY KEY (id)" a
  // constraint with an empty name, and "qty INTEGER" a column named qty. An entry without a
  // significant token stays a nameless item that is no column.
  TItem item;
  item.Text = std::string(Trim(text, ";"));
  std::vector<TToken> tokens = Tokenize(item.Text, TSqlDialect{});
  std::vector<size_t> sig = Significant(tokens);
  if (sig.empty()) return item;
  const TToken& first = tokens[sig[0]];
  static const char* kConstraintWords[] = {"constraint", "primary", "unique", "check", "foreign"};
  bool constraint = false;
  for (const char* w : kConstraintWords) constraint = constraint || IsWordToken(item.Text, first, w);
  item.IsColumn = !constraint;
  if (item.IsColumn)
    item.Name = TokenName(item.Text, first);
  else if (IsWordToken(item.Text, first, "constraint") && sig.size() > 1)
    item.Name = TokenName(item.Text, tokens[sig[1]]);
  return item;
}

// Splits the text at the commas of the outer list. "CREATE TABLE t (a NUMERIC(10,2), b INT, CHECK
// (a > 0)) STRICT" gives three items and the tail STRICT; the comma in NUMERIC(10,2) stands at
// depth 1 and splits nothing. When it returns false, table may already hold the items read so far.
bool ParseTableText(const std::string& sql, TTableText& table, std::string& error) {
  std::vector<TToken> tokens = Tokenize(sql, TSqlDialect{});
  size_t i = 0;
  while (i < tokens.size() && !IsSymbolToken(sql, tokens[i], '(')) ++i;
  if (i == tokens.size()) {
    error = "Cannot read the definition of the table (it was not made by CREATE TABLE with a column list)";
    return false;
  }
  int depth = 0;
  size_t itemStart = tokens[i].Pos + 1;
  // The loop starts behind the opening bracket of the list, so depth counts only brackets inside
  // it, and a closing bracket at depth 0 ends the list.
  for (++i; i < tokens.size(); ++i) {
    const TToken& t = tokens[i];
    if (IsSymbolToken(sql, t, '(')) {
      ++depth;
    } else if (IsSymbolToken(sql, t, ')')) {
      if (depth == 0) {
        // No comma follows the last entry, so it is the closing bracket that stores it.
        table.Items.push_back(MakeItem(std::string_view(sql).substr(itemStart, t.Pos - itemStart)));
        table.Tail = std::string(Trim(std::string_view(sql).substr(t.Pos + 1), ";"));
        return true;
      }
      --depth;
    } else if (depth == 0 && IsSymbolToken(sql, t, ',')) {
      table.Items.push_back(MakeItem(std::string_view(sql).substr(itemStart, t.Pos - itemStart)));
      itemStart = t.Pos + 1;
    }
  }
  error = "Cannot read the definition of the table (its column list is not closed)";
  return false;
}

// The counterpart of ParseTableText. The name goes into the text as it is given, so the caller has
// to quote it.
std::string TableText(const std::string& quotedName, const TTableText& table) {
  std::string sql = "CREATE TABLE " + quotedName + " (";
  for (size_t i = 0; i < table.Items.size(); ++i) sql += (i ? ",\n  " : "\n  ") + table.Items[i].Text;
  sql += "\n)";
  if (!table.Tail.empty()) sql += " " + table.Tail;
  return sql;
}

// The result points into table.Items and is valid only until an item is inserted or erased.
// Constraints are passed over, so one that shares a column's name is not returned.
TItem* FindColumn(TTableText& table, std::string_view name) {
  for (TItem& item : table.Items)
    if (item.IsColumn && SameTextAscii(item.Name, name)) return &item;
  return nullptr;
}
bool HasColumn(const TTableText& table, std::string_view name) {
  for (const TItem& item : table.Items)
    if (item.IsColumn && SameTextAscii(item.Name, name)) return true;
  return false;
}

// The byte range of "DEFAULT <term>" in a column definition, or false.
bool FindDefault(const std::string& text, size_t& from, size_t& to) {
  // The range runs from the keyword up to, but not including, the byte at to. In "qty INTEGER
  // DEFAULT -1 NOT NULL" from is 12 and to is 22, which covers "DEFAULT -1". Without a match from
  // and to keep their old values.
  std::vector<TToken> tokens = Tokenize(text, TSqlDialect{});
  std::vector<size_t> sig = Significant(tokens);
  for (size_t k = 0; k < sig.size(); ++k) {
    if (!IsWordToken(text, tokens[sig[k]], "default") || k + 1 >= sig.size()) continue;
    from = tokens[sig[k]].Pos;
    size_t n = k + 1;
    const TToken& term = tokens[sig[n]];
    // A bracketed default may hold brackets of its own, so the walk begins on the opening one,
    // raising depth to 1, and stops where depth is back at 0: "(1 + (2))" ends at its second
    // closing bracket.
    if (IsSymbolToken(text, term, '(')) {
      int depth = 0;
      for (; n < sig.size(); ++n) {
        if (IsSymbolToken(text, tokens[sig[n]], '(')) ++depth;
        if (IsSymbolToken(text, tokens[sig[n]], ')') && --depth == 0) break;
      }
      // With no matching bracket the range ends at the last token, which keeps the index below
      // within sig.
      if (n >= sig.size()) n = sig.size() - 1;
    } else if ((IsSymbolToken(text, term, '-') || IsSymbolToken(text, term, '+')) && n + 1 < sig.size()) {
      // The sign and its number are two tokens that form one term; stopping at the sign would
      // leave the number behind after a cut.
      ++n;
    }
    to = tokens[sig[n]].Pos + tokens[sig[n]].Len;
    return true;
  }
  return false;
}

// The byte range of "NOT NULL [ON CONFLICT <action>]" in a column definition, or false.
bool FindNotNull(const std::string& text, size_t& from, size_t& to) {
  // The keywords are looked for as a pair, so a lone NULL or NOT does not count. As in
  // FindDefault, from and to are set only on success.
  std::vector<TToken> tokens = Tokenize(text, TSqlDialect{});
  std::vector<size_t> sig = Significant(tokens);
  for (size_t k = 0; k + 1 < sig.size(); ++k) {
    if (!IsWordToken(text, tokens[sig[k]], "not") || !IsWordToken(text, tokens[sig[k + 1]], "null")) continue;
    from = tokens[sig[k]].Pos;
    size_t last = k + 1;
    // The conflict clause belongs to NOT NULL and has to go with it: cutting only the two words
    // would leave "ON CONFLICT FAIL" attached to nothing. The bound makes sure that the action
    // word is there too.
    if (last + 3 < sig.size() && IsWordToken(text, tokens[sig[last + 1]], "on") &&
        IsWordToken(text, tokens[sig[last + 2]], "conflict"))
      last += 3;
    to = tokens[sig[last]].Pos + tokens[sig[last]].Len;
    return true;
  }
  return false;
}

// Removes the bytes from from up to to, and the spaces before them. Cutting 12 to 21 from "qty
// INTEGER DEFAULT 5 NOT NULL" gives "qty INTEGER NOT NULL". Where the remainder starts with
// neither a space nor a comma, one space is put in so that two words do not run together.
std::string Cut(const std::string& text, size_t from, size_t to) {
  std::string out = text.substr(0, from);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  std::string rest = text.substr(to);
  if (!rest.empty() && rest.front() != ' ' && rest.front() != ',') out += ' ';
  return out + rest;
}

// A default term SQLite takes without parentheses: a literal, a signed number or a keyword.
bool IsPlainTerm(const std::string& expr) {
  // 5, 'x', -1 and CURRENT_TIMESTAMP are plain. 1 + 2 and lower('x') have more tokens, so Apply
  // puts them into parentheses, which SQLite demands for an expression.
  std::vector<TToken> tokens = Tokenize(expr, TSqlDialect{});
  std::vector<size_t> sig = Significant(tokens);
  if (sig.size() == 1) {
    TTokenKind k = tokens[sig[0]].Kind;
    return k == TTokenKind::String || k == TTokenKind::Number || k == TTokenKind::Word;
  }
  return sig.size() == 2 && (IsSymbolToken(expr, tokens[sig[0]], '-') || IsSymbolToken(expr, tokens[sig[0]], '+')) &&
         tokens[sig[1]].Kind == TTokenKind::Number;
}

// ---- the ALTER TABLE forms ----------------------------------------------------------------------

enum class TAlter { SetDefault, DropDefault, SetNotNull, DropNotNull, SetType, AddConstraint, DropConstraint, AddColumn };

// What ParseAlter understood. Kind has no initial value, so the record means something only after
// ParseAlter returned true.
struct TAlterStatement {
  std::string Table;
  TAlter Kind;
  std::string Name;     // column or constraint
  std::string Rest;     // default expression, constraint body or column definition
  std::string NewType;  // "ALTER COLUMN c TYPE t": the column's new type (with or without a change after it)
};

// The column definition with its type replaced: the words between the name and the first
// constraint of the column (or the end) give way to the new type.
std::string WithType(const std::string& column, const std::string& type) {
  // With the type TEXT, "price NUMERIC(10,2) NOT NULL" becomes "price TEXT NOT NULL": the bytes
  // between the name and NOT are exchanged, the rest is kept. A column declared without a type
  // gets one in the same place.
  std::vector<TToken> tokens = Tokenize(column, TSqlDialect{});
  std::vector<size_t> sig = Significant(tokens);
  if (sig.empty()) return column;
  static const char* kStops[] = {"constraint", "primary", "not",        "null",      "unique", "check",
                                 "default",    "collate", "references", "generated", "as"};
  const size_t from = tokens[sig[0]].Pos + tokens[sig[0]].Len;
  // Without a stop word all that follows the name counts as the type.
  size_t to = column.size();
  int depth = 0;
  for (size_t k = 1; k < sig.size(); ++k) {
    const TToken& t = tokens[sig[k]];
    if (IsSymbolToken(column, t, '(')) ++depth;
    if (IsSymbolToken(column, t, ')')) --depth;
    bool stop = false;
    // Stop words count only outside brackets, so the arguments of a type cannot end it.
    for (const char* w : kStops) stop = stop || (depth == 0 && IsWordToken(column, t, w));
    if (stop) {
      to = t.Pos;
      break;
    }
  }
  // The same type leaves the definition as it is, so that no rebuild follows.
  if (SameTextAscii(Trim(std::string_view(column).substr(from, to - from), ";"), type)) return column;
  std::string rest(Trim(std::string_view(column).substr(to), ";"));
  return column.substr(0, from) + " " + type + (rest.empty() ? "" : " " + rest);
}

// False means that the statement is none of the forms handled here, not that it is wrong: no
// message is set, and TryAlterTable hands the false on to its caller. The record may be partly
// filled by then.
bool ParseAlter(std::string_view sql, TAlterStatement& a) {
  std::vector<TToken> tokens = Tokenize(sql, TSqlDialect{});
  std::vector<size_t> sig = Significant(tokens);
  auto tok = [&](size_t k) -> const TToken& { return tokens[sig[k]]; };
  // word and name test the position themselves, so looking ahead past the last token is simply
  // false. tok and rest do not, so k must be below sig.size() before they are used.
  auto word = [&](size_t k, std::string_view w) { return k < sig.size() && IsWordToken(sql, tok(k), w); };
  auto name = [&](size_t k) {
    return k < sig.size() && (tok(k).Kind == TTokenKind::Word || tok(k).Kind == TTokenKind::QuotedName);
  };
  auto rest = [&](size_t k) { return std::string(Trim(sql.substr(tok(k).Pos), ";")); };
  if (!word(0, "alter") || !word(1, "table") || !name(2)) return false;
  a.Table = TokenName(sql, tok(2));
  size_t k = 3;
  if (word(k, "alter")) {
    ++k;
    if (word(k, "column")) ++k;
    if (!name(k)) return false;
    a.Name = TokenName(sql, tok(k++));
    // "TYPE t", alone or followed by ", ALTER [COLUMN] <the same column> <one change below>".
    if (word(k, "type") && k + 1 < sig.size()) {
      // The type reaches to the first comma outside brackets. In "TYPE NUMERIC(10,2), ALTER c SET
      // NOT NULL" the comma between 10 and 2 is at depth 1 and is passed over.
      size_t j = k + 1;
      for (int depth = 0; j < sig.size(); ++j) {
        if (IsSymbolToken(sql, tok(j), '(')) ++depth;
        if (IsSymbolToken(sql, tok(j), ')')) --depth;
        if (depth == 0 && IsSymbolToken(sql, tok(j), ',')) break;
      }
      const size_t end = j < sig.size() ? tok(j).Pos : sql.size();
      a.NewType = std::string(Trim(sql.substr(tok(k + 1).Pos, end - tok(k + 1).Pos), ";"));
      if (j == sig.size()) {
        a.Kind = TAlter::SetType;
        return true;
      }
      k = j + 1;
      if (!word(k, "alter")) return false;
      if (word(++k, "column")) ++k;
      // The record has room for one column name, so a second part that names another column makes
      // the whole statement unknown here.
      if (!name(k) || !SameTextAscii(TokenName(sql, tok(k)), a.Name)) return false;
      ++k;
    }
    // A default expression may have several tokens, so it takes everything up to the end of the
    // statement. The three forms below take nothing more and therefore require that no token
    // follows.
    if (word(k, "set") && word(k + 1, "default") && k + 2 < sig.size()) {
      a.Kind = TAlter::SetDefault;
      a.Rest = rest(k + 2);
    } else if (word(k, "drop") && word(k + 1, "default") && k + 2 == sig.size()) {
      a.Kind = TAlter::DropDefault;
    } else if (word(k, "set") && word(k + 1, "not") && word(k + 2, "null") && k + 3 == sig.size()) {
      a.Kind = TAlter::SetNotNull;
    } else if (word(k, "drop") && word(k + 1, "not") && word(k + 2, "null") && k + 3 == sig.size()) {
      a.Kind = TAlter::DropNotNull;
    } else {
      return false;
    }
    return true;
  }
  // This form must be tried before the plain ADD below, which would accept the word "constraint"
  // as the name of a new column.
  if (word(k, "add") && word(k + 1, "constraint") && name(k + 2) && k + 3 < sig.size()) {
    a.Kind = TAlter::AddConstraint;
    a.Name = TokenName(sql, tok(k + 2));
    a.Rest = rest(k + 3);
    return true;
  }
  if (word(k, "drop") && word(k + 1, "constraint") && name(k + 2) && k + 3 == sig.size()) {
    a.Kind = TAlter::DropConstraint;
    a.Name = TokenName(sql, tok(k + 2));
    return true;
  }
  if (word(k, "add")) {
    ++k;
    if (word(k, "column")) ++k;
    if (!name(k)) return false;
    // SQLite adds a column in place unless it must not be null and has no default.
    std::string def = rest(k);
    size_t from, to;
    // Only NOT NULL without DEFAULT goes on; other columns return false. from and to just receive
    // results that are not needed. The rebuild gives the new column no value for old rows, so an
    // ordinary column of this kind can be added to an empty table, while the copy of existing rows
    // fails on the constraint.
    if (!FindNotNull(def, from, to) || FindDefault(def, from, to)) return false;
    a.Kind = TAlter::AddColumn;
    a.Name = TokenName(sql, tok(k));
    a.Rest = def;
    return true;
  }
  return false;
}

// Applies the change to the table text; false with a message when it cannot; changed tells
// whether the text differs afterwards.
bool Apply(TTableText& table, const TAlterStatement& a, bool& changed, std::string& error) {
  std::vector<TItem> before = table.Items;
  if (a.Kind == TAlter::AddConstraint || a.Kind == TAlter::DropConstraint) {
    // Only table constraints with a CONSTRAINT name can match. One without a name has an empty
    // Name, and one written inside a column's definition is part of that column's text, so
    // dropping it reports "no such constraint".
    auto named = [&](const TItem& item) { return !item.IsColumn && SameTextAscii(item.Name, a.Name); };
    auto it = std::find_if(table.Items.begin(), table.Items.end(), named);
    if (a.Kind == TAlter::AddConstraint) {
      if (it != table.Items.end()) {
        error = "constraint " + a.Name + " already exists";
        return false;
      }
      // The new entry passes through MakeItem so that its kind and name are read from its text,
      // just like those of the parsed entries.
      table.Items.push_back(MakeItem("CONSTRAINT " + QuoteName(a.Name) + " " + a.Rest));
    } else {
      if (it == table.Items.end()) {
        error = "no such constraint: " + a.Name;
        return false;
      }
      table.Items.erase(it);
    }
    changed = true;
    return true;
  }
  if (a.Kind == TAlter::AddColumn) {
    if (FindColumn(table, a.Name)) {
      error = "duplicate column name: " + a.Name;
      return false;
    }
    // Table constraints stay after the columns.
    auto firstConstraint = std::find_if(table.Items.begin(), table.Items.end(), [](const TItem& i) { return !i.IsColumn; });
    table.Items.insert(firstConstraint, MakeItem(a.Rest));
    changed = true;
    return true;
  }
  TItem* column = FindColumn(table, a.Name);
  if (!column) {
    error = "no such column: " + a.Name;
    return false;
  }
  std::string text = column->Text;
  // The type is exchanged first, because the ranges found below are byte positions in text and
  // would no longer fit after a change of its length.
  if (!a.NewType.empty()) text = WithType(text, a.NewType);
  size_t from, to;
  switch (a.Kind) {
    case TAlter::SetDefault:
      // The old default is cut before the new one is appended, so the column does not end up with
      // two. SET DEFAULT 1 + 2 turns "qty INTEGER DEFAULT 5 NOT NULL" into "qty INTEGER NOT NULL
      // DEFAULT (1 + 2)".
      if (FindDefault(text, from, to)) text = Cut(text, from, to);
      text += " DEFAULT " + (IsPlainTerm(a.Rest) ? a.Rest : "(" + a.Rest + ")");
      break;
    case TAlter::DropDefault:
      if (FindDefault(text, from, to)) text = Cut(text, from, to);
      break;
    case TAlter::SetNotNull:
      if (!FindNotNull(text, from, to)) text += " NOT NULL";
      break;
    case TAlter::DropNotNull:
      if (FindNotNull(text, from, to)) text = Cut(text, from, to);
      break;
    // SetType arrives here with its work already done by WithType.
    default: break;
  }
  // Comparing the texts finds requests without effect, such as dropping a default the column does
  // not have; TryAlterTable then skips the rebuild and reports success.
  changed = text != column->Text;
  column->Text = text;
  return true;
}

// The columns of a table as SQLite reports them.
bool TableColumns(sqlite3* db, const std::string& table, std::vector<std::string>& columns, std::string& error) {
  TQuery q(db, "SELECT name FROM pragma_table_info(?1)", error);
  if (!q.Ok()) return false;
  q.Bind(1, table);
  while (q.Next(error)) columns.push_back(q.Text(0));
  // Next returns false both at the end and on a failure, so error tells the two apart. It must
  // therefore be empty when the function is called.
  return error.empty();
}

bool PragmaOn(sqlite3* db, const char* pragma) {
  std::string ignored;
  TQuery q(db, std::string("PRAGMA ") + pragma, ignored);
  return q.Next(ignored) && q.Int(0) != 0;
}

// Replaces the table by one made from text, keeping its rows, indices and triggers. It returns
// true only after the savepoint is released; on an earlier exit TRestore undoes the work.
// checkForeignKeys asks for the check of the rows even where the connection does not enforce
// foreign keys.
bool Rebuild(TSQLiteDriver& d, const std::string& table, const TTableText& text, bool checkForeignKeys,
             std::string& error) {
  sqlite3* db = d.Db;
  bool foreignKeys = PragmaOn(db, "foreign_keys");
  // SQLite leaves autocommit mode while a transaction is open, so zero here means that the
  // caller's transaction is running.
  bool inTransaction = !sqlite3_get_autocommit(db);
  if (foreignKeys && inTransaction) {
    // Dropping the old table would run the ON DELETE actions of tables that refer to it, and
    // enforcement cannot be switched off inside a transaction.
    TQuery q(db,
             "SELECT m.name FROM sqlite_schema m, pragma_foreign_key_list(m.name) f WHERE m.type = 'table' "
             "AND f.\"table\" = ?1 COLLATE NOCASE AND m.name <> ?1 COLLATE NOCASE LIMIT 1",
             error);
    if (!q.Ok()) return false;
    // The query leaves out the table itself, so a table that refers only to its own rows can still
    // be rebuilt inside a transaction.
    q.Bind(1, table);
    if (q.Next(error)) {
      error = "The table " + table + " is referenced by foreign keys of " + q.Text(0) +
              "; change its definition outside a transaction";
      return false;
    }
    if (!error.empty()) return false;
  }
  std::vector<std::string> oldColumns;
  if (!TableColumns(db, table, oldColumns, error)) return false;
  std::vector<std::string> saved;
  {
    // DROP TABLE takes the indices and triggers with it, so their texts must be read before.
    // Entries without a text are the indices SQLite makes for PRIMARY KEY and UNIQUE; the new
    // CREATE TABLE brings those back by itself.
    TQuery q(db,
             "SELECT sql FROM sqlite_schema WHERE tbl_name = ?1 COLLATE NOCASE AND type IN ('index', 'trigger') "
             "AND sql IS NOT NULL",
             error);
    if (!q.Ok()) return false;
    q.Bind(1, table);
    while (q.Next(error)) saved.push_back(q.Text(0));
    if (!error.empty()) return false;
  }
  // Whatever happens from here on, the connection is left as it was found: the savepoint rolled
  // back unless the rebuild went through, and the pragmas as they were.
  class TRestore {
  public:
    TRestore(sqlite3* db, bool foreignKeysOff) : fDb(db), fForeignKeysOff(foreignKeysOff) {}
    ~TRestore() {
      if (fSavepoint) {
        ExecQuiet(fDb, "ROLLBACK TO ks_rebuild");
        ExecQuiet(fDb, "RELEASE ks_rebuild");
      }
      RestoreLegacyAlter();
      if (fForeignKeysOff) ExecQuiet(fDb, "PRAGMA foreign_keys=ON");
    }
    TRestore(const TRestore&) = delete;
    TRestore& operator=(const TRestore&) = delete;
    void SavepointOpen(bool open) noexcept { fSavepoint = open; }
    void LegacyAlterOn() noexcept { fLegacyAlter = true; }
    // Rebuild calls this as soon as the rename is over, and the destructor calls it again.
    // Clearing the flag makes the second call do nothing.
    void RestoreLegacyAlter() noexcept {
      if (fLegacyAlter) ExecQuiet(fDb, "PRAGMA legacy_alter_table=OFF");
      fLegacyAlter = false;
    }

  private:
    sqlite3* fDb;
    bool fForeignKeysOff;
    bool fSavepoint = false, fLegacyAlter = false;
  };
  const bool legacyAlter = PragmaOn(db, "legacy_alter_table");
  const bool foreignKeysOff = foreignKeys && !inTransaction;
  if (foreignKeysOff && !Exec(db, "PRAGMA foreign_keys=OFF", error)) return false;
  TRestore restore(db, foreignKeysOff);
  if (!Exec(db, "SAVEPOINT ks_rebuild", error)) return false;
  // The flag is set only once the savepoint exists; otherwise the destructor would roll back to a
  // name that SQLite does not know.
  restore.SavepointOpen(true);
  std::string temp = "ks$rebuild$" + table;
  // Both sides of the copy name their columns, so values go by name and not by position. A column
  // that only the new definition has is not listed and takes its default.
  std::string columns;
  for (const std::string& c : oldColumns) {
    if (!HasColumn(text, c)) continue;  // a column the change removed
    columns += (columns.empty() ? "" : ", ") + QuoteName(c);
  }
  // The steps form one chain: the first that fails stops the rest and leaves its message in error.
  // The old table is dropped only after its rows have been copied.
  bool ok = Exec(db, TableText(QuoteName(temp), text), error) &&
            (columns.empty() || Exec(db, "INSERT INTO " + QuoteName(temp) + " (" + columns + ") SELECT " + columns +
                                             " FROM " + QuoteName(table),
                                     error)) &&
            Exec(db, "DROP TABLE " + QuoteName(table), error);
  // Without the legacy setting SQLite checks views and triggers during a rename, and one that
  // names the table just dropped would make the rename fail. If the setting was on already, it is
  // left alone and not switched off afterwards.
  if (ok && !legacyAlter) {
    ok = Exec(db, "PRAGMA legacy_alter_table=ON", error);
    if (ok) restore.LegacyAlterOn();
  }
  ok = ok && Exec(db, "ALTER TABLE " + QuoteName(temp) + " RENAME TO " + QuoteName(table), error);
  restore.RestoreLegacyAlter();
  // The saved texts name the table by its final name, so they can run only after the rename. One
  // that no longer fits the new definition fails here, and the whole rebuild is rolled back.
  for (size_t i = 0; ok && i < saved.size(); ++i) ok = Exec(db, saved[i], error);
  // With enforcement switched off during the copy, rows that break a foreign key go unnoticed, so
  // they are looked for before the savepoint is released. A row in the result is a violation; an
  // empty result without an error lets the rebuild pass.
  if (ok && (checkForeignKeys || foreignKeys)) {
    TQuery q(db, "SELECT \"table\" FROM pragma_foreign_key_check(?1)", error);
    ok = q.Ok();
    if (ok) {
      q.Bind(1, table);
      if (q.Next(error)) {
        error = "FOREIGN KEY constraint failed: rows of " + table + " refer to rows of " + q.Text(0) +
                " that do not exist";
        ok = false;
      } else {
        ok = error.empty();
      }
    }
  }
  // Outside a caller's transaction this RELEASE is the commit and can fail. The flag is cleared
  // only after it succeeded, so a failure still leads to the rollback in the destructor.
  if (ok && Exec(db, "RELEASE ks_rebuild", error)) {
    restore.SavepointOpen(false);
    return true;
  }
  return false;
}

// ---- schema description ---------------------------------------------------------------------

void FieldType(const std::string& declared, uint8_t& type, int32_t& size, int32_t& scale) {
  // Splits the declared type into a base name and up to two numbers: "numeric(10, 2)" gives
  // NUMERIC with size 10 and scale 2, "VARCHAR(40)" gives size 40. Numbers that are not there stay
  // 0, and types without a length ignore them.
  std::string t = UpperAscii(declared);
  int a = 0, b = 0;
  size_t open = t.find('(');
  if (open != std::string::npos) std::sscanf(t.c_str() + open, "(%d , %d", &a, &b);
  std::string base = std::string(Trim(t.substr(0, open), ";"));
  size = 0;
  scale = 0;
  // Compares the whole base name. These exact lists must be tried before the searches for parts of
  // a name below, which would make BIGINT a dtInteger because it contains INT.
  auto is = [&](std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (base == n) return true;
    return false;
  };
  if (is({"CHAR", "CHARACTER", "NCHAR", "NATIVE CHARACTER"})) {
    type = dtFixString;
    size = a;
  } else if (is({"VARCHAR", "NVARCHAR", "CHARACTER VARYING", "VARYING CHARACTER"})) {
    type = dtVarString;
    size = a;
  } else if (is({"TEXT", "CLOB"})) {
    type = dtMemo;
  } else if (is({"BLOB", ""})) {
    // A column declared without a type arrives here with an empty name; SQLite gives such a column
    // BLOB affinity too.
    type = dtBlob;
  } else if (is({"INTEGER", "INT", "SMALLINT", "TINYINT", "MEDIUMINT"})) {
    type = dtInteger;
  } else if (is({"BIGINT", "INT8", "LARGEINT", "UNSIGNED BIG INT"})) {
    type = dtLargeint;
  } else if (is({"NUMERIC", "DECIMAL"})) {
    type = dtNumeric;
    size = a;
    scale = b;
  } else if (is({"CURRENCY", "MONEY"})) {
    type = dtCurrency;
  } else if (is({"FLOAT"})) {
    type = dtFloat;
  } else if (is({"REAL", "DOUBLE", "DOUBLE PRECISION"})) {
    type = dtDouble;
  } else if (is({"DATE"})) {
    type = dtDate;
  } else if (is({"TIME"})) {
    type = dtTime;
  } else if (is({"DATETIME", "TIMESTAMP"})) {
    type = dtDateTime;
  } else if (is({"BOOLEAN", "BOOL"})) {
    type = dtBoolean;
  } else if (base.find("INT") != std::string::npos) {  // SQLite's affinity rules for the rest
    // The order of these searches is SQLite's own and decides names that fit several: "FLOATING
    // POINT" contains INT in its last word and therefore counts as an integer.
    type = dtInteger;
  } else if (base.find("CHAR") != std::string::npos || base.find("CLOB") != std::string::npos ||
             base.find("TEXT") != std::string::npos) {
    type = dtMemo;
  } else if (base.find("BLOB") != std::string::npos) {
    type = dtBlob;
  } else if (base.find("REAL") != std::string::npos || base.find("FLOA") != std::string::npos ||
             base.find("DOUB") != std::string::npos) {
    type = dtDouble;
  } else {
    type = dtNumeric;
    size = a;
    scale = b;
  }
}

// The value of a column default as SQLite keeps it (the SQL text of the default expression).
TDriverVariant DefaultValue(TSchemaDescription& schema, bool isNull, const std::string& text) {
  // A column without a default stays unassigned, while DEFAULT NULL gives dvarNull, so the reader
  // of the schema can tell the two apart.
  TDriverVariant v{};
  if (isNull) return v;  // no default: unassigned
  std::string_view s = Trim(text, ";");
  while (s.size() >= 2 && s.front() == '(' && s.back() == ')') s = Trim(s.substr(1, s.size() - 2), ";");
  if (SameTextAscii(s, "null")) {
    v.VType = dvarNull;
    return v;
  }
  if (SameTextAscii(s, "true") || SameTextAscii(s, "false")) {
    v.VType = dvarBoolean;
    v.VBoolean = SameTextAscii(s, "true") ? 0xFFFF : 0;
    return v;
  }
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') {
    std::string unquoted;
    // The outer quotes are skipped and a doubled quote inside gives one: 'it''s' becomes it's.
    // Reading s[i + 1] stays in range because the loop ends before the closing quote.
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      unquoted += s[i];
      if (s[i] == '\'' && s[i + 1] == '\'') ++i;
    }
    v.VType = dvarOleStr;
    v.VOleStr = schema.OleText(unquoted);
    return v;
  }
  return schema.NumberOrText(std::string(s));  // a number, or an expression such as CURRENT_TIMESTAMP
}

// NO ACTION, SQLite's rule when none is declared, falls through to 0, as does a text not listed
// here.
uint8_t Rule(const std::string& action) {
  std::string a = UpperAscii(action);
  if (a == "CASCADE") return 1;
  if (a == "SET NULL") return 2;
  if (a == "SET DEFAULT") return 3;
  if (a == "RESTRICT") return 4;
  return 0;
}

// The names are joined without a space after the comma. ConstraintName compares two lists made by
// this function, so a change of the separator must apply to both.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// The columns inside the first parentheses after the token at k, joined with ",".
std::string ColumnList(std::string_view text, const std::vector<TToken>& tokens, const std::vector<size_t>& sig, size_t k) {
  // For "CONSTRAINT fk FOREIGN KEY (a, b) REFERENCES t (x, y)" and k = 3 the result is "a,b":
  // reading stops at the first closing bracket, before the referenced columns. Without a bracket
  // the result is empty.
  std::vector<std::string> names;
  while (k < sig.size() && !IsSymbolToken(text, tokens[sig[k]], '(')) ++k;
  for (++k; k < sig.size() && !IsSymbolToken(text, tokens[sig[k]], ')'); ++k)
    if (tokens[sig[k]].Kind == TTokenKind::Word || tokens[sig[k]].Kind == TTokenKind::QuotedName)
      names.push_back(TokenName(text, tokens[sig[k]]));
  return Join(names);
}

// The name of the table constraint of that kind over those columns, from the CREATE TABLE text.
std::string ConstraintName(const TTableText& table, std::string_view kind, const std::string& columns) {
  for (const TItem& item : table.Items) {
    if (item.IsColumn || item.Name.empty()) continue;
    std::vector<TToken> tokens = Tokenize(item.Text, TSqlDialect{});
    std::vector<size_t> sig = Significant(tokens);
    if (sig.size() < 3 || !IsWordToken(item.Text, tokens[sig[2]], kind)) continue;
    if (SameTextAscii(ColumnList(item.Text, tokens, sig, 3), columns)) return item.Name;
  }
  return {};
}

}  // namespace

// True means that the statement was dealt with here, and error then tells whether it worked. False
// means that it is for the caller to run, and error is untouched.
bool TryAlterTable(TSQLiteDriver& d, std::string_view sql, std::string& error) {
  TAlterStatement a;
  if (!ParseAlter(sql, a)) return false;
  std::string table, text;
  {
    // The block ends the query before the rebuild starts: a SELECT still standing on a row would
    // make SQLite refuse the DROP TABLE. The name is read back too, because the lookup ignores
    // case and the rebuild should keep the stored spelling.
    TQuery q(d.Db, "SELECT name, sql FROM sqlite_schema WHERE type = 'table' AND name = ?1 COLLATE NOCASE", error);
    if (!q.Ok()) return true;
    q.Bind(1, a.Table);
    if (!q.Next(error)) {
      if (error.empty()) error = "no such table: " + a.Table;
      return true;
    }
    table = q.Text(0);
    text = q.Text(1);
  }
  TTableText parsed;
  bool changed = false;
  // A text that cannot be read or changed ends here with its message in error; a change without
  // effect ends here with error left empty.
  if (!ParseTableText(text, parsed, error) || !Apply(parsed, a, changed, error) || !changed) return true;
  // A new foreign key has to hold for the rows already there, so the check is requested even if
  // enforcement is off.
  bool addsForeignKey = a.Kind == TAlter::AddConstraint && UpperAscii(a.Rest).starts_with("FOREIGN");
  // The result is not needed, since a failed rebuild has its reason in error and the statement
  // counts as handled either way.
  Rebuild(d, table, parsed, addsForeignKey, error);
  return true;
}

// Collects fields, constraints and indices into one description and returns it as a handle that
// the caller gives to FreeSchemaHandle. On a failure the result is null with a message in error;
// for a table that does not exist it is null and no message is set.
void* ReadSchema(TSQLiteDriver& d, const std::string& tableName, TDriverTableField** fields, int32_t* fieldsCount,
                 TDriverTableIndex** indices, int32_t* indicesCount, TDriverTableConstraint** constraints,
                 int32_t* constraintsCount, std::string& error) {
  ClearSchemaOut(fields, fieldsCount, indices, indicesCount, constraints, constraintsCount);
  std::string table, text;
  {
    TQuery q(d.Db, "SELECT name, sql FROM sqlite_schema WHERE type = 'table' AND name = ?1 COLLATE NOCASE", error);
    if (!q.Ok()) return nullptr;
    q.Bind(1, tableName);
    if (!q.Next(error)) return nullptr;
    table = q.Text(0);
    text = q.Text(1);
  }
  TTableText parsed;
  std::string ignored;
  ParseTableText(text, parsed, ignored);  // only constraint names come from it

  // Held by a unique_ptr so that each early return below frees what has been collected.
  auto schema = std::make_unique<TSchemaDescription>();
  // Pairs of the place in the key and the column name, since the columns arrive in table order.
  // For PRIMARY KEY (b, a) on columns a, b they arrive as (2, a), (1, b), and sorting gives "b,a",
  // the order ConstraintName needs to find the entry.
  std::vector<std::pair<int64_t, std::string>> primaryKey;
  {
    TQuery q(d.Db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)", error);
    if (!q.Ok()) return nullptr;
    q.Bind(1, table);
    while (q.Next(error)) {
      TDriverTableField f{};
      SetFixedText(f.Name, 128, q.Text(0));
      // The record is packed: its fields cannot be bound to references.
      uint8_t type;
      int32_t size, scale;
      FieldType(q.Text(1), type, size, scale);
      f.Type = type;
      f.Size = size;
      f.Scale = scale;
      f.Nullable = q.Int(2) ? 0 : 1;
      f.DefaultValue = DefaultValue(*schema, q.IsNull(3), q.Text(3));
      schema->Fields.push_back(f);
      if (q.Int(4) > 0) primaryKey.emplace_back(q.Int(4), q.Text(0));
    }
    if (!error.empty()) return nullptr;
  }
  std::sort(primaryKey.begin(), primaryKey.end());
  if (!primaryKey.empty()) {
    std::vector<std::string> names;
    for (auto& [order, name] : primaryKey) names.push_back(name);
    TDriverTableConstraint c{};
    std::string columns = Join(names);
    SetFixedText(c.Name, 30, ConstraintName(parsed, "primary", columns));
    SetFixedText(c.TableName, 30, table);
    SetFixedText(c.FieldName, 256, columns);
    c.IsPrimaryKey = 1;
    schema->Constraints.push_back(c);
  }

  struct TIndexInfo {
    std::string Name, Origin;
    bool Unique;
  };
  std::vector<TIndexInfo> list;
  {
    TQuery q(d.Db, "SELECT name, \"unique\", origin FROM pragma_index_list(?1) ORDER BY seq", error);
    if (!q.Ok()) return nullptr;
    q.Bind(1, table);
    while (q.Next(error)) list.push_back({q.Text(0), q.Text(2), q.Int(1) != 0});
    if (!error.empty()) return nullptr;
  }
  for (const TIndexInfo& index : list) {
    if (index.Origin == "pk") continue;  // the primary key is described above
    std::vector<std::string> names;
    bool expression = false;
    TQuery q(d.Db, "SELECT name FROM pragma_index_info(?1) ORDER BY seqno", error);
    if (!q.Ok()) return nullptr;
    q.Bind(1, index.Name);
    while (q.Next(error)) {
      // SQLite gives no column name for an index term that is an expression or the rowid.
      if (q.IsNull(0)) expression = true;
      names.push_back(q.Text(0));
    }
    if (!error.empty()) return nullptr;
    if (expression) continue;  // indices on expressions have no column list to report
    std::string columns = Join(names);
    // Origin "u" marks the index SQLite made for a UNIQUE constraint. It is reported as the
    // constraint, under the name from the table's text and not the one SQLite invented for the
    // index.
    if (index.Origin == "u") {
      TDriverTableConstraint c{};
      SetFixedText(c.Name, 30, ConstraintName(parsed, "unique", columns));
      SetFixedText(c.TableName, 30, table);
      SetFixedText(c.FieldName, 256, columns);
      c.IsUniqueKey = 1;
      schema->Constraints.push_back(c);
    } else {
      TDriverTableIndex i{};
      SetFixedText(i.Name, 30, index.Name);
      SetFixedText(i.Fields, 256, columns);
      i.IsUnique = index.Unique ? 1 : 0;
      schema->Indices.push_back(i);
    }
  }

  {
    TQuery q(d.Db,
             "SELECT id, \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list(?1) "
             "ORDER BY id, seq",
             error);
    if (!q.Ok()) return nullptr;
    q.Bind(1, table);
    // Keys are numbered from 0, so -1 means that no key has been started; flush then adds nothing,
    // as before the first row or for a table without foreign keys.
    int64_t current = -1;
    std::vector<std::string> from, to;
    std::string refTable, onUpdate, onDelete;
    // Turns the rows gathered for one key into one constraint. It reads the variables above by
    // reference, so it must run before they are overwritten for the next key, and once more after
    // the loop for the last key.
    auto flush = [&] {
      if (current < 0) return;
      bool implicitKey = std::all_of(to.begin(), to.end(), [](const std::string& s) { return s.empty(); });
      if (implicitKey) {  // REFERENCES t without columns: the referenced table's primary key
        to.clear();
        std::string e;
        // If the referenced table does not exist, the query has no rows and the constraint is
        // reported with an empty list of referenced columns.
        TQuery pk(d.Db, "SELECT name FROM pragma_table_info(?1) WHERE pk > 0 ORDER BY pk", e);
        pk.Bind(1, refTable);
        while (pk.Next(e)) to.push_back(pk.Text(0));
      }
      TDriverTableConstraint c{};
      std::string columns = Join(from);
      SetFixedText(c.Name, 30, ConstraintName(parsed, "foreign", columns));
      SetFixedText(c.TableName, 30, table);
      SetFixedText(c.FieldName, 256, columns);
      c.IsForeignKey = 1;
      SetFixedText(c.RefTableName, 30, refTable);
      SetFixedText(c.RefFieldName, 256, Join(to));
      c.UpdateRule = Rule(onUpdate);
      c.DeleteRule = Rule(onDelete);
      schema->Constraints.push_back(c);
    };
    while (q.Next(error)) {
      if (q.Int(0) != current) {
        flush();
        current = q.Int(0);
        from.clear();
        to.clear();
        refTable = q.Text(1);
        onUpdate = q.Text(4);
        onDelete = q.Text(5);
      }
      from.push_back(q.Text(2));
      // A referenced column left out in the declaration is NULL here and is kept as an empty
      // string, which flush recognises.
      to.push_back(q.IsNull(3) ? std::string() : q.Text(3));
    }
    if (!error.empty()) return nullptr;
    flush();
  }

  schema->Publish(fields, fieldsCount, indices, indicesCount, constraints, constraintsCount);
  // Ownership passes to the caller only here, after the last step that can return early.
  return schema.release();
}

// The pointer must be one that ReadSchema returned, as the cast goes back to the type it released.
// Null is accepted, since delete ignores it.
void FreeSchemaHandle(void* schema) { delete static_cast<TSchemaDescription*>(schema); }

}  // namespace kestrova::driver::sqlite
