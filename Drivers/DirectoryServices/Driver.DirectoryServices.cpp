// Driver.DirectoryServices.cpp - the directory-services driver's entries: the storage's settings,
// the statements it answers (a user by name, the groups of a distinguished name, the procedure
// "AUTHENTICATE_GRANTEE"), and the refusal of every other statement. The directory is read-only.
#define KS_DATA_DRIVER_LIBRARY
#include "Driver.DirectoryServices.h"

#include <climits>
#include <memory>

#include "Driver.Sql.h"

namespace kestrova::driver::directory {

using namespace support;

namespace {

// The engine writes its queries from the dialect; the directory never sees them as SQL.
constexpr TDriverSyntax kSyntax = kStandardSyntax;

// The order here is the order in which "select *" gives the columns back, and ORDER BY and the
// column list accept only these names. They stand in upper case because Known compares exactly
// with what Column has already upper-cased.
const char* const kGranteeColumns[] = {"ID",          "TYP",        "NAME",  "LABEL", "DSDN",    "ENABLED",
                                       "DESCRIPTION", "OCCUPATION", "TITLE", "EMAIL", "LOCKPER", "LANG"};
// This table has an order of its own: it begins with MEMBER_OF, puts TYP after ENABLED and has no
// LANG, so a statement that names LANG here fails although SYS$GRANTEE takes it.
const char* const kMemberOfColumns[] = {"MEMBER_OF",  "ID",         "NAME",  "DSDN",  "LABEL",  "ENABLED",
                                        "TYP",        "DESCRIPTION", "OCCUPATION", "TITLE", "EMAIL", "LOCKPER"};

std::string Refusal(const TDirectoryDriver& d, std::string_view sql) {
  // Cut, a long statement cannot flood the log.
  std::string shown(sql.substr(0, 200));
  // A statement of exactly 200 bytes is shown whole; one of 201 shows its first 200 and the dots.
  if (sql.size() > 200) shown += "...";
  return "The directory-services storage " + d.StorageText() +
         " answers only reads of SYS$GRANTEE by NAME and of V_GRANTEE_MEMBER_OF by MEMBER_OF and the procedure "
         "AUTHENTICATE_GRANTEE; it refuses: " +
         shown;
}

// The tokens of a statement, read from the front.
class TReader {
public:
  // The initialisers build on each other (fSig is computed from fTokens), and members are
  // initialised in the order of their declaration, so that order must stay. The reader copies no
  // text: the statement must outlive it.
  explicit TReader(std::string_view sql) : fSql(sql), fTokens(Tokenize(sql, TSqlDialect{})), fSig(Significant(fTokens)) {}
  bool AtEnd() const { return fPos >= fSig.size(); }
  // Like the other matchers below, this moves on only when the token fits. After a false the
  // position is unchanged, so a caller can try an alternative or treat the word as optional.
  bool Word(std::string_view word) {
    if (AtEnd() || Tok().Kind != TTokenKind::Word || !SameTextAscii(TokenText(fSql, Tok()), word)) return false;
    ++fPos;
    return true;
  }
  bool Symbol(char c) {
    if (AtEnd() || Tok().Kind != TTokenKind::Symbol || Tok().Len != 1 || fSql[Tok().Pos] != c) return false;
    ++fPos;
    return true;
  }
  // Any word passes as a name, keywords included, so where a name is optional the caller has to
  // ask AtKeyword first.
  bool Name(std::string& name) {
    if (AtEnd() || (Tok().Kind != TTokenKind::Word && Tok().Kind != TTokenKind::QuotedName)) return false;
    name = TokenName(fSql, Tok());
    ++fPos;
    return true;
  }
  bool Parameter(std::string& name) {
    if (AtEnd() || Tok().Kind != TTokenKind::Parameter) return false;
    name = std::string(TokenText(fSql, Tok()));
    ++fPos;
    return true;
  }
  // Whether the next token is one of the keywords that end a clause.
  bool AtKeyword() const {
    if (AtEnd() || Tok().Kind != TTokenKind::Word) return false;
    const std::string_view w = TokenText(fSql, Tok());
    for (std::string_view k : {"where", "order", "as", "from"})
      if (SameTextAscii(w, k)) return true;
    return false;
  }

private:
  // Only valid while AtEnd() is false; every caller tests that first.
  const TToken& Tok() const { return fTokens[fSig[fPos]]; }
  std::string_view fSql;
  std::vector<TToken> fTokens;
  std::vector<size_t> fSig;
  // Counts in fSig, not in fTokens: the token itself is fTokens[fSig[fPos]].
  size_t fPos = 0;
};

// A column, written bare or after the table's alias; its name in upper case.
bool Column(TReader& r, std::string& column) {
  // With "g.name" the first call reads "g", and after the dot the second overwrites it with
  // "name", so the result is NAME, as for a bare "name". The qualifier is dropped without being
  // compared with the table's alias.
  std::string name;
  if (!r.Name(name)) return false;
  if (r.Symbol('.') && !r.Name(name)) return false;
  column = UpperAscii(name);
  return true;
}

// The answer depends on read.Table, so ParseRead must have settled the table before it asks.
bool Known(const TDirectoryRead& read, const std::string& column) {
  const bool grantee = read.Table == TDirectoryRead::TTable::Grantee;
  const char* const* first = grantee ? std::begin(kGranteeColumns) : std::begin(kMemberOfColumns);
  const char* const* last = grantee ? std::end(kGranteeColumns) : std::end(kMemberOfColumns);
  for (const char* const* c = first; c != last; ++c)
    if (column == *c) return true;
  return false;
}

}  // namespace

// A descent over the tokens in the fixed order select, from, where, order by. The error is set to
// the general refusal at the start, so each plain "return false" already carries a message; the
// later checks replace it with a more exact one, and only success clears it. The read is filled
// along the way, so after a false its content must not be used.
bool ParseRead(const TDirectoryDriver& d, std::string_view sql, const TDriverParameter* parameters, int32_t count,
               TDirectoryRead& read, std::string& error) {
  error = Refusal(d, sql);
  TReader r(sql);
  if (!r.Word("select")) return false;
  bool all = false;
  std::vector<TDirectoryRead::TColumn> columns;
  if (r.Symbol('*')) {
    all = true;
  } else {
    do {
      TDirectoryRead::TColumn c;
      if (!Column(r, c.Name)) return false;
      // Without AS the label is the upper-cased column: "select g.name" yields a column labelled
      // NAME.
      c.Label = c.Name;
      if (r.Word("as") && !r.Name(c.Label)) return false;
      columns.push_back(std::move(c));
    } while (r.Symbol(','));
  }
  std::string table, alias;
  if (!r.Word("from") || !r.Name(table)) return false;
  // Without the keyword test, "from SYS$GRANTEE where ..." would take "where" as the alias and
  // then miss its condition.
  if (!r.AtEnd() && !r.AtKeyword() && !r.Name(alias)) return false;
  table = UpperAscii(table);
  std::string condition;
  if (table == "SYS$GRANTEE") {
    read.Table = TDirectoryRead::TTable::Grantee;
    condition = "NAME";
  } else if (table == "V_GRANTEE_MEMBER_OF") {
    read.Table = TDirectoryRead::TTable::MemberOf;
    condition = "MEMBER_OF";
  } else {
    return false;
  }
  // Exactly one condition, an equality of the key column with a parameter.
  std::string column, parameter;
  // The terms run from left to right and each consumes its token, so their order is the grammar. A
  // literal instead of the parameter, or any column but the table's key, is refused here.
  if (!r.Word("where") || !Column(r, column) || column != condition || !r.Symbol('=') || !r.Parameter(parameter))
    return false;
  read.Order.clear();
  if (r.Word("order")) {
    if (!r.Word("by")) return false;
    do {
      TDirectoryRead::TOrder o;
      // The sort column must belong to the table but need not be selected. A label given with AS
      // is not looked up, so sorting by it is refused unless it is also a column's name.
      if (!Column(r, o.Column) || !Known(read, o.Column)) return false;
      if (r.Word("desc")) o.Descending = true;
      else r.Word("asc");
      read.Order.push_back(o);
    } while (r.Symbol(','));
  }
  // Whatever follows refuses the statement: a second condition joined with "and" ends up here,
  // since "and" is not "order".
  if (!r.AtEnd()) return false;

  read.Columns.clear();
  if (all) {
    const bool grantee = read.Table == TDirectoryRead::TTable::Grantee;
    const char* const* first = grantee ? std::begin(kGranteeColumns) : std::begin(kMemberOfColumns);
    const char* const* last = grantee ? std::end(kGranteeColumns) : std::end(kMemberOfColumns);
    for (const char* const* c = first; c != last; ++c) read.Columns.push_back({*c, *c});
  } else {
    // The selected columns can only be checked now, because the statement names them before its
    // table.
    for (TDirectoryRead::TColumn& c : columns) {
      if (!Known(read, c.Name)) {
        error = "The directory-services storage " + d.StorageText() + " has no column " + c.Name + " in " + table;
        return false;
      }
      read.Columns.push_back(std::move(c));
    }
  }

  for (int32_t i = 0; i < count; ++i) {
    // The first parameter of that name decides; when its value is no text the read fails, and
    // later ones are not tried.
    if (!SameParameterName(parameters[i].Name, parameter)) continue;
    if (!ValueText(parameters[i].Value, read.Value)) {
      error = "The directory-services storage " + d.StorageText() + " compares " + column + " with texts only";
      return false;
    }
    error.clear();
    return true;
  }
  error = "The directory-services storage " + d.StorageText() + " got no value for " + parameter;
  return false;
}

}  // namespace kestrova::driver::directory

namespace kestrova::driver {

using namespace kestrova::driver::directory;
using namespace kestrova::driver::support;

namespace {

TDirectoryTransaction* Tx(void* transaction) { return static_cast<TDirectoryTransaction*>(transaction); }

// The value of a named text parameter; false when absent or no text.
bool TextParameter(const TDriverParameter* parameters, int32_t count, std::string_view name, std::string& value) {
  // The first parameter of the name settles the answer, even when its value is no text.
  for (int32_t i = 0; i < count; ++i)
    if (SameParameterName(parameters[i].Name, name)) return ValueText(parameters[i].Value, value);
  return false;
}

// The frame of ExecuteSQL and ExecuteProcedure: the handle and the parameters checked, the body
// under the guard, its error in the result record.
template <class F>
void* Statement(void* transaction, const TDriverParameter* parameters, int32_t count, TDriverResult* info, F&& body) {
  TDriverResult ignored;
  TDriverResult& result = ResultRecord(info, ignored);
  TDirectoryTransaction* tx = Tx(transaction);
  if (!tx) {
    result.Error = kNoHandle;
    return nullptr;
  }
  // One transaction runs many statements; an error left from the last one would otherwise be
  // reported for this one.
  tx->Error.Clear();
  void* rows = Guard(&tx->Error, static_cast<void*>(nullptr), [&]() -> void* {
    return CheckParameters(tx->Error, parameters, count) ? body(*tx, result) : nullptr;
  });
  // Copied after the guard, so it covers the parameter check as well as the body. The error is
  // what tells failure from success, as a procedure that succeeds also returns null.
  if (!tx->Error.Empty()) result.Error = tx->Error.Get();
  return rows;
}

}  // namespace

// An instance whose settings are unusable is still returned, with Valid 0: info->Error is taken
// from the instance's own error, so the instance has to live on and be released with FreeDriver.
// Null comes back only without an info record or when the instance cannot be made.
void* CreateDriver(PWideChar name, TDriverCreateParameters* parameters, TDriverInfo* info) noexcept {
  if (!info) return nullptr;
  SetFixedText(info->Kind, 20, "DirectoryServices");
  info->Flags = 0;
  info->Syntax = &kSyntax;
  info->Valid = 0;
  // Stands for the case that the allocation below fails, when there is no instance to hold a
  // message; otherwise it is overwritten at the end.
  info->Error = kOutOfMemory;
  std::unique_ptr<TDirectoryDriver> d(
      Guard(nullptr, static_cast<TDirectoryDriver*>(nullptr), [] { return new TDirectoryDriver(); }));
  if (!d) return nullptr;
  const bool ok = Guard(&d->Error, false, [&] {
    std::string error;
    if (!parameters) {
      d->Error.Set("The directory-services storage was created without its parameters");
      return false;
    }
    // The driver's name serves as the base DN and the host as the directory's URI.
    if (Configure(*d, ToUtf8(parameters->Host), ToUtf8(name), ToUtf8(parameters->User), ToUtf8(parameters->Password),
                  ToUtf8(parameters->Config), error))
      return true;
    d->Error.Set(error);
    return false;
  });
  info->Valid = ok ? 1 : 0;
  info->Error = d->Error.Get();
  return d.release();
}

// Deleting the instance also closes the connection of the reads. Transactions keep a bare pointer
// to the driver, so none may be used afterwards.
void FreeDriver(void* driver) noexcept {
  Guard(nullptr, [&] { delete static_cast<TDirectoryDriver*>(driver); });
}

void* CreateTransaction(void* driver) noexcept {
  auto* d = static_cast<TDirectoryDriver*>(driver);
  if (!d) return nullptr;
  auto* tx = Guard(nullptr, static_cast<TDirectoryTransaction*>(nullptr), [] { return new TDirectoryTransaction(); });
  if (!tx) return nullptr;
  // Borrowed, not owned: all transactions of a driver share its connection and its counter of ids.
  tx->Driver = d;
  return tx;
}

void FreeTransaction(void* transaction) noexcept { delete Tx(transaction); }

int32_t StartTransaction(void* transaction) noexcept {
  TDirectoryTransaction* tx = Tx(transaction);
  if (!tx) return 0;
  tx->Error.Clear();
  int32_t& id = tx->Driver->LastTransactionId;
  // Ids run from 1 to INT32_MAX and then start at 1 again, which avoids a signed overflow and
  // keeps 0 for the missing handle.
  id = id == INT32_MAX ? 1 : id + 1;
  return id;
}

// Nothing is ever written, so every end of a transaction succeeds.
TDriverBoolean CommitTransactionPhase1(void* transaction) noexcept { return transaction ? 1 : 0; }
TDriverBoolean CommitTransactionPhase2(void* transaction) noexcept { return transaction ? 1 : 0; }
TDriverBoolean RollbackTransaction(void* transaction) noexcept { return transaction ? 1 : 0; }

PWideChar TransactionError(void* transaction) noexcept {
  return transaction ? Tx(transaction)->Error.Get() : kNoHandle;
}

void* ExecuteSQL(void* transaction, PWideChar sql, TDriverParameter* parameters, int32_t count,
                 TDriverResult* info) noexcept {
  return Statement(transaction, parameters, count, info, [&](TDirectoryTransaction& tx, TDriverResult& result) -> void* {
    std::string error;
    TDirectoryRead read;
    std::unique_ptr<TBufferedResult> found;
    // The temporary UTF-8 text lives until the end of this full expression, which is long enough
    // because the read holds strings of its own. Either step leaves its reason in error when it
    // fails.
    if (ParseRead(*tx.Driver, ToUtf8(sql), parameters, count, read, error)) found.reset(RunRead(*tx.Driver, read, error));
    if (!found) {
      tx.Error.Set(error);
      return nullptr;
    }
    found->Describe(result);
    result.Fetched = found->RowCount();
    // Converted to the base before it becomes void*, which keeps a bare address and forgets the
    // type: whoever casts it back must name exactly the type it had here.
    return static_cast<TResultSet*>(found.release());
  });
}

void* ExecuteProcedure(void* transaction, PWideChar proc, TDriverParameter* parameters, int32_t count,
                       TDriverResult* info) noexcept {
  return Statement(transaction, parameters, count, info, [&](TDirectoryTransaction& tx, TDriverResult&) -> void* {
    const std::string name = ToUtf8(proc);
    if (!SameTextAscii(name, "AUTHENTICATE_GRANTEE")) {
      tx.Error.Set(Refusal(*tx.Driver, "EXECUTE PROCEDURE " + name));
      return nullptr;
    }
    TDriverParameter* out = nullptr;
    // Input parameters are passed over even under the right name; of several that fit, the last is
    // used.
    for (int32_t i = 0; i < count; ++i)
      if (SameParameterName(parameters[i].Name, "AUTHENTICATED") && parameters[i].Kind != dpkInput) out = &parameters[i];
    std::string user, password;
    if (!out || !TextParameter(parameters, count, "NAME", user)) {
      tx.Error.Set("AUTHENTICATE_GRANTEE of the directory-services storage " + tx.Driver->StorageText() +
                   " takes the texts NAME and PWD and the output AUTHENTICATED");
      return nullptr;
    }
    // A password that is no text counts as none: it cannot log in.
    TextParameter(parameters, count, "PWD", password);
    bool accepted = false;
    std::string error;
    // False means that the directory gave no usable answer. A wrong password is no error: it
    // returns true and reports 0 in AUTHENTICATED.
    if (!Authenticate(*tx.Driver, user, password, accepted, error)) {
      tx.Error.Set(error);
      return nullptr;
    }
    // Written only after a completed check, so on an error the caller's output keeps its former
    // value.
    out->Value = TValue{};
    out->Value.Type = dvtInt32;
    out->Value.AsInt32 = accepted ? 1 : 0;
    return nullptr;
  });
}

void ReadSQLResult(void* sql_result, TValue* data, int32_t*) noexcept { ReadResultRow(sql_result, data); }

void FreeSQLResult(void* sql_result) noexcept { FreeResult(sql_result); }

void* GetSchema(void* transaction, PWideChar table, TDriverTableField** fields, int32_t* fields_count,
                TDriverTableIndex** indices, int32_t* indices_count, TDriverTableConstraint** constraints,
                int32_t* constraints_count) noexcept {
  TDirectoryTransaction* tx = Tx(transaction);
  if (!tx) return nullptr;
  tx->Error.Clear();
  Guard(&tx->Error, [&] {
    // The check comes first because the clearing below writes through these pointers.
    if (!CheckSchemaOut(tx->Error, fields, fields_count, indices, indices_count, constraints, constraints_count))
      return;
    ClearSchemaOut(fields, fields_count, indices, indices_count, constraints, constraints_count);
    tx->Error.Set("The directory-services storage " + tx->Driver->StorageText() + " has no schema of " +
                  ToUtf8(table));
  });
  return nullptr;
}

void FreeSchema(void*) noexcept {}

}  // namespace kestrova::driver
