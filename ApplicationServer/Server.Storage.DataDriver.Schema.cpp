// Server.Storage.DataDriver.Schema.cpp - the storage side of the schema model: SchemaRead reads
// the tables of a data class through the driver's GetSchema, the other operations write DDL from
// the dialect's table templates and either execute it statement by statement (collecting every
// failure into one ESchemaError) or return it as one script.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Common.ClassFields.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Variants.h"
#include "Server.Storage.DataDriver.Text.h"
#include "Server.Storage.DataDriver.Transaction.h"
#include "Server.Storage.DataDriver.h"

namespace kestrova {

using sqltext::Substitute;
using sqltext::Template;
using DT = TDataClassField::DataType;

namespace {

// Class name passed to each EServerError and ESchemaError raised below; the method name is passed
// beside it, so a message can be traced to the operation that failed.
constexpr const char* kSchemaClass = "Server.Storage.DataDriver.Transaction";

// Cuts at each comma, trims blanks and drops empty pieces: "ID, ,Name" gives "ID" and "Name".
// Empty text gives an empty vector, and a trailing comma adds nothing, because the last piece is
// then empty.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view part =
        TrimChars(std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start), " ");
    if (!part.empty()) parts.emplace_back(part);
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

// The separator depends on whether text has already been written, so the parts must not be empty:
// an empty first part would leave no comma behind it. SplitList never returns empty parts.
std::string JoinList(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : ",") + p;
  return text;
}

// An empty and a null variant both mean "no default"; an empty string is a value and passes.
bool HasValue(const Variant& v) { return !v.IsEmpty() && !v.IsNull(); }

// What a table template needs: the dialect, the driver's names and the quoting of names.
class TDdlWriter {
public:
  // The method name is kept as a pointer, not copied, so it has to outlive the writer; the callers
  // here pass string literals. A driver without syntax gives a quote character of 0.
  TDdlWriter(TDataDriver& driver, const char* method)
      : fDriver(driver), fSyntax(driver.Syntax()), fQuote(fSyntax ? fSyntax->QuotedChar : 0), fMethod(method) {}

  // The member pointer selects one template of the dialect, which lets callers choose between two
  // statements with a plain conditional. Without a syntax the result is an empty string, not an
  // error.
  std::string Table(driver::PWideChar driver::TDriverTable::*member) const {
    return fSyntax ? Template(fSyntax->Table.*member) : std::string();
  }
  std::string Quoted(std::string_view what, const std::string& name) const {
    return sqltext::QuoteName(fMethod, what, name, fQuote);
  }
  // The name comes back exactly as given, without quotes, so it is checked before it may enter a
  // statement.
  std::string Bare(std::string_view what, const std::string& name) const {
    sqltext::CheckPlainName(fMethod, what, name);
    return name;
  }
  // A list of column names separated by ",", each a plain name.
  std::string BareList(std::string_view what, const std::string& names) const {
    std::vector<std::string> parts = SplitList(names);
    // An empty list has no part for the loop below to check, so the original text goes through the
    // same check instead of passing unexamined into an empty column list.
    if (parts.empty()) sqltext::CheckPlainName(fMethod, what, names);
    for (const std::string& p : parts) sqltext::CheckPlainName(fMethod, what, p);
    return JoinList(parts);
  }

  std::string ColumnType(ISchemaFieldReader& field) const;
  std::string DefaultLiteral(ISchemaFieldReader& field) const;
  std::string ColumnDefinition(ISchemaFieldReader& field) const;
  //! The column lines of a create statement, types aligned, each after the indent.
  std::string ColumnLines(ISchemaTableReader& table, const char* indent) const;
  std::string GrantStatement(const std::string& table) const;
  std::string IndexStatement(const std::string& table, ISchemaIndexReader& index) const;
  std::string ConstraintStatement(const std::string& table, ISchemaConstraintReader& constraint) const;
  std::string Nullability(const std::string& table, ISchemaFieldReader& field) const;
  std::string AddColumn(const std::string& table, ISchemaFieldReader& field) const;
  //! True when the dialect's nullability statements restate the column type, so that they change
  //! a column's type in place.
  bool AltersTypeInPlace() const {
    // Both templates have to carry the placeholder, because Nullability picks one or the other by
    // the field's IsMust. If only one restated the type, half of the columns would keep their old
    // type while their drop had been skipped.
    return Table(&driver::TDriverTable::SetNullable).find("${COLUMN_DEFINITION}") != std::string::npos &&
           Table(&driver::TDriverTable::DropNullable).find("${COLUMN_DEFINITION}") != std::string::npos;
  }

  const std::string& Database() const { return fDriver.DatabaseName(); }
  const char* Method() const { return fMethod; }

private:
  std::string Format(driver::PWideChar driver::TDriverFormats::*member, TDateTime value) const {
    return FormatDateTime(fSyntax ? Template(fSyntax->Formats.*member) : std::string(), value);
  }
  // Doubles embedded quotes so that the text cannot end the literal early: O'Neil becomes
  // 'O''Neil'.
  static std::string Literal(const std::string& text) {
    return "'" + ReplaceAll(text, "'", "''") + "'";
  }
  // Types other than date and time fall through to the full date-time format, which also covers a
  // NOW default on a column that is not a date at all.
  std::string DateLiteral(DT type, TDateTime value) const {
    if (type == DT::dtDate) return Literal(Format(&driver::TDriverFormats::Date, value));
    if (type == DT::dtTime) return Literal(Format(&driver::TDriverFormats::Time, value));
    return Literal(Format(&driver::TDriverFormats::DateTime, value));
  }

  TDataDriver& fDriver;
  // Null when the driver has no syntax; Table, Format and ColumnType each test it and work with
  // empty templates then.
  const driver::TDriverSyntax* fSyntax;
  char16_t fQuote;
  const char* fMethod;
};

// Maps the field's data type to the dialect's type template. Size and scale are filled in for
// numeric columns, size alone for strings: a numeric field of size 10 and scale 2 puts 10 for
// ${SIZE} and 2 for ${SCALE}. Password and hyperlink share the variable string type, rich text
// shares the memo type, and images share the blob type.
std::string TDdlWriter::ColumnType(ISchemaFieldReader& field) const {
  const driver::TDriverTypes* t = fSyntax ? &fSyntax->Types : nullptr;
  auto type = [&](driver::PWideChar driver::TDriverTypes::*member) { return t ? Template(t->*member) : std::string(); };
  const std::string size = std::to_string(field.Size()), scale = std::to_string(field.Scale());
  switch (field.DataType()) {
    case DT::dtBoolean: return type(&driver::TDriverTypes::Boolean);
    case DT::dtInteger: return type(&driver::TDriverTypes::Integer);
    case DT::dtLargeint: return type(&driver::TDriverTypes::Largeint);
    case DT::dtNumeric:
      return Substitute(type(&driver::TDriverTypes::Numeric), {{"${SIZE}", size}, {"${SCALE}", scale}});
    case DT::dtCurrency: return type(&driver::TDriverTypes::Currency);
    case DT::dtFloat: return type(&driver::TDriverTypes::Float);
    case DT::dtDouble: return type(&driver::TDriverTypes::Double);
    case DT::dtDate: return type(&driver::TDriverTypes::Date);
    case DT::dtTime: return type(&driver::TDriverTypes::Time);
    case DT::dtDateTime: return type(&driver::TDriverTypes::DateTime);
    case DT::dtFixString: return Substitute(type(&driver::TDriverTypes::FixString), {{"${SIZE}", size}});
    case DT::dtVarString:
    case DT::dtPassword:
    case DT::dtHyperLink: return Substitute(type(&driver::TDriverTypes::VarString), {{"${SIZE}", size}});
    case DT::dtMemo:
    case DT::dtRichText: return type(&driver::TDriverTypes::Clob);
    case DT::dtBlob:
    case DT::dtImage: return type(&driver::TDriverTypes::Blob);
    default: break;
  }
  // Types without a case end here, dtSpec and dtObject among them. SchemaAlter collects this error
  // per column, while in SchemaCreate and SchemaDDL it ends the whole operation.
  throw EServerError(kSchemaClass, fMethod, 0, esError,
                     "Data Driver: field " + field.Name() + " data type is not supported.");
}

// Returns the default as SQL text, or an empty string when there is none. An empty string default
// is not the same thing: it yields the two quotes '' and so still produces a DEFAULT clause. The
// order of the tests matters, since the column type decides first for booleans and the kind of
// value decides after that.
std::string TDdlWriter::DefaultLiteral(ISchemaFieldReader& field) const {
  const Variant value = field.Default();
  if (!HasValue(value)) return {};
  const DT type = field.DataType();
  if (type == DT::dtBoolean) {
    // An ordinal that is not itself a boolean counts as true when nonzero, so 1 gives 'T' and 0
    // gives 'F'. Other values go through V2Bool with false as the fallback.
    const bool on = value.IsOrdinal() && value.Type() != varBoolean ? value.RawInt() != 0 : V2Bool(value, false);
    return on ? "'T'" : "'F'";
  }
  if (!value.IsArray() && value.IsString()) {
    // NOW is resolved while the statement is being built: the column gets the UTC time of that
    // moment as a fixed literal, not an expression the database evaluates for each inserted row.
    if (SameText(value.RawString(), "NOW")) return DateLiteral(type, NowUTC());
    return Literal(value.RawString());
  }
  // A date value is formatted by the column's type, so a date column drops the time of day. On a
  // column that is not a date it is written as ordinary quoted text.
  if (value.Type() == varDate) {
    if (type == DT::dtDate || type == DT::dtTime || type == DT::dtDateTime) return DateLiteral(type, value.RawDouble());
    return Literal(VarToStr(value));
  }
  // Numbers are the one group written without quotes.
  if (value.IsOrdinal() || value.IsFloat() || value.Type() == varCurrency) return VarToStr(value);
  return Literal(V2Str(value));
}

std::string TDdlWriter::ColumnDefinition(ISchemaFieldReader& field) const {
  // The tab marks the gap between name and type. ColumnLines replaces it with padding, while
  // AddColumn leaves it in the statement as white space.
  std::string text = Quoted("column", field.Name()) + "\t" + ColumnType(field);
  const std::string literal = DefaultLiteral(field);
  if (!literal.empty()) text += " DEFAULT " + literal;
  if (field.IsMust()) text += " NOT NULL";
  return text;
}

// One column a line, "," after all but the last, the types lined up after the longest name.
std::string TDdlWriter::ColumnLines(ISchemaTableReader& table, const char* indent) const {
  // Works in two passes: the first finds the longest name, the second pads every name to that
  // width plus one blank. With "ID" and "Name" the longest is 4, so ID gets 4 - 2 + 1 = 3 blanks
  // and Name gets 1. Lengths are counted in code points, not bytes, so names outside ASCII line up
  // too. A table without fields gives an empty string.
  TRef<ISchemaFieldsReader> fields = table.Fields();
  const int32_t n = fields ? fields->Count() : 0;
  size_t longest = 0;
  for (int32_t i = 0; i < n; ++i) longest = std::max(longest, CodePointCount(fields->ByIndex(i)->Name()));
  std::string text;
  for (int32_t i = 0; i < n; ++i) {
    TRef<ISchemaFieldReader> field = fields->ByIndex(i);
    std::string definition = ColumnDefinition(*field);
    const size_t blanks = longest - CodePointCount(field->Name()) + 1;
    definition = ReplaceAll(std::move(definition), "\t", std::string(blanks, ' '));
    text += indent + definition;
    if (i + 1 < n) text += ",\n";
  }
  return text;
}

// The user and host come from the driver, so the rights go to the account it is configured with.
std::string TDdlWriter::GrantStatement(const std::string& table) const {
  return Substitute(Table(&driver::TDriverTable::Grant), {{"${DATABASE}", Database()},
                                                         {"${TABLE}", Quoted("table", table)},
                                                         {"${USER}", fDriver.UserName()},
                                                         {"${HOST}", fDriver.HostName()}});
}

// Table, index and column names are all written bare here, unlike the statements that use Quoted,
// so each of them must pass the plain-name check. The columns keep the order of the index's field
// list, which is significant for a composite index.
std::string TDdlWriter::IndexStatement(const std::string& table, ISchemaIndexReader& index) const {
  std::string columns;
  for (const std::string& c : index.Fields()) columns += (columns.empty() ? "" : ",") + Bare("column", c);
  return Substitute(Table(index.IsUnique() ? &driver::TDriverTable::CreateUniqueIndex : &driver::TDriverTable::CreateIndex),
                    {{"${DATABASE}", Database()},
                     {"${INDEX}", Bare("index", index.Name())},
                     {"${TABLE}", Bare("table", table)},
                     {"${COLUMNS}", columns}});
}

// Picks the template by the constraint's kind, testing primary key first, so a constraint flagged
// as both primary and unique is written as a primary key. The update and delete rules are appended
// afterwards as plain SQL, outside the templates.
std::string TDdlWriter::ConstraintStatement(const std::string& table, ISchemaConstraintReader& c) const {
  // A constraint may name its own table; the table it is listed under is used when that name is
  // empty. DropConstraint applies the same fallback, so create and drop address the same table.
  const std::string owner = Bare("table", c.TableName().empty() ? table : c.TableName());
  const std::string name = Bare("constraint", c.Name());
  std::string text;
  if (c.IsPrimaryKey()) {
    text = Substitute(Table(&driver::TDriverTable::AddPrimaryKeyConstraint), {{"${DATABASE}", Database()},
                                                                              {"${TABLE}", owner},
                                                                              {"${CONSTRAINT}", name},
                                                                              {"${COLUMNS}", BareList("column", c.FieldName())}});
  } else if (c.IsForeignKey()) {
    text = Substitute(Table(&driver::TDriverTable::AddForeignKeyConstraint),
                      {{"${TABLE}", owner},
                       {"${DATABASE}", Database()},
                       {"${CONSTRAINT}", name},
                       {"${COLUMNS}", BareList("column", c.FieldName())},
                       {"${REFTABLE}", Bare("table", c.RefTableName())},
                       {"${REFCOLUMNS}", BareList("column", c.RefFieldName())}});
  } else if (c.IsUniqueKey()) {
    text = Substitute(Table(&driver::TDriverTable::AddUniqueConstraint), {{"${TABLE}", owner},
                                                                          {"${DATABASE}", Database()},
                                                                          {"${CONSTRAINT}", name},
                                                                          {"${COLUMNS}", BareList("column", c.FieldName())}});
  } else {
    // Inside a statement runner this becomes one collected message; SchemaCreate relies on that to
    // report constraints of no known kind.
    throw EServerError(kSchemaClass, fMethod, 0, esError, "Constraint " + c.Name() + " is of unsupported type");
  }
  // Restrict and no-action write no clause and leave the database's own default behaviour in
  // force. The delete rules below are treated the same way.
  switch (c.UpdateRule()) {
    case scrUpdateCascade: text += " ON UPDATE CASCADE"; break;
    case scrUpdateSetNull: text += " ON UPDATE SET NULL"; break;
    case scrUpdateSetDefault: text += " ON UPDATE SET DEFAULT"; break;
    default: break;
  }
  switch (c.DeleteRule()) {
    case scrDeleteCascade: text += " ON DELETE CASCADE"; break;
    case scrDeleteSetNull: text += " ON DELETE SET NULL"; break;
    case scrDeleteSetDefault: text += " ON DELETE SET DEFAULT"; break;
    default: break;
  }
  return text;
}

// A mandatory field takes the DropNullable template, an optional one SetNullable. The definition
// placeholder receives the bare type, without default or NOT NULL; in dialects whose templates
// contain it, this same statement changes the column's type.
std::string TDdlWriter::Nullability(const std::string& table, ISchemaFieldReader& field) const {
  return Substitute(Table(field.IsMust() ? &driver::TDriverTable::DropNullable : &driver::TDriverTable::SetNullable),
                    {{"${DATABASE}", Database()},
                     {"${TABLE}", Quoted("table", table)},
                     {"${COLUMN}", Quoted("column", field.Name())},
                     {"${COLUMN_DEFINITION}", ColumnType(field)}});
}

// Here the ${COLUMN} placeholder takes the whole definition, name included, whereas in Nullability
// it takes just the quoted name.
std::string TDdlWriter::AddColumn(const std::string& table, ISchemaFieldReader& field) const {
  return Substitute(Table(&driver::TDriverTable::AddColumn), {{"${DATABASE}", Database()},
                                                              {"${TABLE}", Quoted("table", table)},
                                                              {"${COLUMN}", ColumnDefinition(field)}});
}

// Runs statements, each under its own handler; the messages of the failures are collected and
// raised together as one ESchemaError at the end.
class TStatementRunner {
public:
  // Use one runner per schema operation: the messages gather in it until RaiseCollected, and the
  // transaction is held by reference, so it must outlive the runner.
  TStatementRunner(TTransaction& transaction, const char* method) : fTransaction(transaction), fMethod(method) {}

  //! Runs the statement built by make; false (the failure collected) when building or running fails.
  template <class F>
  bool Run(F&& make) {
    try {
      // The callable is invoked inside the try block, so a name or type the writer rejects counts
      // as a failed statement and the statements after it still run.
      fTransaction.ExecuteDDL(make(), nullptr);
      return true;
    } catch (const Exception& e) {
      Collect(e.Message());
      return false;
    }
  }
  //! Runs the statement; false when it fails, nothing collected.
  template <class F>
  bool Try(F&& make) {
    // Serves as a probe for SchemaAlter, where a failure is an answer, such as a column that does
    // not exist, and decides which statement comes next.
    try {
      fTransaction.ExecuteDDL(make(), nullptr);
      return true;
    } catch (const Exception&) {
      return false;
    }
  }
  // Public because SchemaAlter also reports failures that happen before there is a statement to
  // run. Each message ends with a line break, which keeps them apart in the joined text.
  void Collect(const std::string& message) { fErrors += message + "\n"; }
  // Has to be the last step of an operation; without it the collected failures would vanish
  // unnoticed. Statements that succeeded before are not undone here.
  void RaiseCollected() const {
    if (!fErrors.empty()) throw ESchemaError(kSchemaClass, fMethod, -1, esError, fErrors);
  }

private:
  TTransaction& fTransaction;
  const char* fMethod;
  std::string fErrors;
};

template <class F>
void ForEachTable(const TRef<ISchemaTablesReader>& tables, F&& f) {
  // A null list counts as empty. The reference returned by ByIndex lasts only for the call, so the
  // callback must not keep the table's address; the count is read once, so the list must not
  // shrink meanwhile.
  for (int32_t i = 0, n = tables ? tables->Count() : 0; i < n; ++i) f(*tables->ByIndex(i));
}
template <class F>
void ForEachField(ISchemaTableReader& table, F&& f) {
  // The local reference keeps the field list alive for the whole loop. The index and constraint
  // loops below follow the same pattern, with a null list meaning no calls.
  TRef<ISchemaFieldsReader> list = table.Fields();
  for (int32_t i = 0, n = list ? list->Count() : 0; i < n; ++i) f(*list->ByIndex(i));
}
template <class F>
void ForEachIndex(ISchemaTableReader& table, F&& f) {
  TRef<ISchemaIndicesReader> list = table.Indices();
  for (int32_t i = 0, n = list ? list->Count() : 0; i < n; ++i) f(*list->ByIndex(i));
}
template <class F>
void ForEachConstraint(ISchemaTableReader& table, F&& f) {
  TRef<ISchemaConstraintsReader> list = table.Constraints();
  for (int32_t i = 0, n = list ? list->Count() : 0; i < n; ++i) f(*list->ByIndex(i));
}

// True when the alter list holds a column of that name for the table: a column listed to be
// dropped and added again changes its type; where the dialect can do that in place, the column
// is not dropped (its data would go with it).
bool IsRetyped(ISchemaReader& reader, const std::string& table, const std::string& column) {
  // Keeps looking through all tables of the list, since the same table may be listed more than
  // once; once found, the answer stays true.
  bool found = false;
  ForEachTable(reader.TablesAlter(), [&](ISchemaTableReader& t) {
    if (!SameText(t.TableName(), table)) return;
    ForEachField(t, [&](ISchemaFieldReader& f) { found = found || SameText(f.Name(), column); });
  });
  return found;
}
// The counterpart of IsRetyped, asked from the alter side. SchemaDDL needs both to agree: a column
// whose drop was skipped must get a nullability statement later, not an ADD for a column that is
// still there.
bool IsDropped(ISchemaReader& reader, const std::string& table, const std::string& column) {
  bool found = false;
  ForEachTable(reader.TablesDrop(), [&](ISchemaTableReader& t) {
    if (!SameText(t.TableName(), table)) return;
    ForEachField(t, [&](ISchemaFieldReader& f) { found = found || SameText(f.Name(), column); });
  });
  return found;
}

// Uses the constraint's own table name when it has one, as ConstraintStatement does.
std::string DropConstraint(const TDdlWriter& w, const std::string& table, ISchemaConstraintReader& c) {
  return Substitute(w.Table(&driver::TDriverTable::DropConstraint),
                    {{"${DATABASE}", w.Database()},
                     {"${TABLE}", w.Quoted("table", c.TableName().empty() ? table : c.TableName())},
                     {"${CONSTRAINT}", w.Bare("constraint", c.Name())}});
}
std::string DropIndex(const TDdlWriter& w, const std::string& table, ISchemaIndexReader& index) {
  return Substitute(w.Table(&driver::TDriverTable::DropIndex), {{"${DATABASE}", w.Database()},
                                                                {"${TABLE}", w.Quoted("table", table)},
                                                                {"${INDEX}", w.Bare("index", index.Name())}});
}
std::string DropColumn(const TDdlWriter& w, const std::string& table, ISchemaFieldReader& field) {
  return Substitute(w.Table(&driver::TDriverTable::DropColumn), {{"${DATABASE}", w.Database()},
                                                                 {"${TABLE}", w.Quoted("table", table)},
                                                                 {"${COLUMN}", w.Quoted("column", field.Name())}});
}

// ---- reading ------------------------------------------------------------------------------------

// Names as the data class and the schema itself spell them, by their lower-case form: a database
// may hand back names folded to its own case.
class TSpelling {
public:
  // The first spelling added wins, because emplace leaves an existing key alone. After
  // Add("OrderNo"), a later Add("ORDERNO") changes nothing and Of("orderno") gives "OrderNo". The
  // order of the calls therefore sets the priority.
  void Add(const std::string& name) {
    if (!name.empty()) fNames.emplace(LowerAscii(name), name);
  }
  void AddList(const std::string& names) {
    for (const std::string& n : SplitList(names)) Add(n);
  }
  // Goes through all four lists, since a name handed back by the database may belong to a table or
  // column mentioned in any one of them.
  void AddSchema(ISchemaReader& reader) {
    for (const TRef<ISchemaTablesReader>& list : {reader.TablesCreate(), reader.TablesAlter(), reader.TablesDrop(),
                                                  reader.TablesDelete()}) {
      ForEachTable(list, [&](ISchemaTableReader& t) {
        Add(t.TableName());
        ForEachField(t, [&](ISchemaFieldReader& f) { Add(f.Name()); });
        ForEachIndex(t, [&](ISchemaIndexReader& i) {
          Add(i.Name());
          for (const std::string& c : i.Fields()) Add(c);
        });
        ForEachConstraint(t, [&](ISchemaConstraintReader& c) {
          Add(c.Name());
          Add(c.TableName());
          AddList(c.FieldName());
          Add(c.RefTableName());
          AddList(c.RefFieldName());
        });
      });
    }
  }
  // A name nobody has added comes back as the database spelled it, so unknown columns are kept,
  // not lost.
  std::string Of(const std::string& name) const {
    auto it = fNames.find(LowerAscii(name));
    return it == fNames.end() ? name : it->second;
  }
  // Translates each name of a comma list and joins them again without blanks: "id, name" becomes
  // "ID,Name" when those spellings are known. Text without any name in it is returned as it came.
  std::string OfList(const std::string& names) const {
    std::vector<std::string> parts = SplitList(names);
    if (parts.empty()) return names;
    for (std::string& p : parts) p = Of(p);
    return JoinList(parts);
  }

private:
  // Lower-case name to preferred spelling. Only ASCII letters are folded, so names that differ in
  // the case of other letters stay separate.
  std::map<std::string, std::string> fNames;
};

template <class T>
T Copied(const void* array, int32_t index) {
  // Copies the element out byte by byte, so the driver's array need not be aligned for T. T must
  // be trivially copyable, and its size must match the driver's record exactly, since it is also
  // the step from one element to the next.
  T item;
  std::memcpy(&item, static_cast<const char*>(array) + static_cast<size_t>(index) * sizeof(T), sizeof(T));
  return item;
}

// Codes above dtObject become dtSpec, so a driver reporting a type unknown here cannot put a value
// outside the enumeration into the schema.
DT DataTypeOf(uint8_t code) { return code <= static_cast<uint8_t>(DT::dtObject) ? static_cast<DT>(code) : DT::dtSpec; }

}  // namespace

// ---- TTransaction: schemas ------------------------------------------------------------------------

void TTransaction::SchemaRead(const TRef<ISchema>& schema) {
  if (!schema) return;
  if (!fDriver->ReadSchema()) {
    schema->SetSupported(false);
    return;
  }
  // Set before the data class is looked at, so a schema without a data class ends up supported but
  // with no tables.
  schema->SetSupported(true);
  TRef<IDataClass> dataClass = schema->DataClass();
  if (!dataClass) return;
  const std::string name = dataClass->GetName();

  // Filled before any table is read, and in order of priority: the data class's own names come
  // first, and the schema's lists add just those names that are still missing.
  TSpelling spelling;
  spelling.Add(name);
  spelling.Add("ID");  // the key column of every data-class table
  for (TRef<IDataClass> c = dataClass; c; c = c->GetBaseClass()) spelling.Add(c->GetName());
  if (TClassFields* fields = dataClass->GetNormalizedFields())
    for (TClassField* field : *fields) spelling.Add(field->GetName());
  if (TRef<ISchemaReader> reader = Supports<ISchemaReader>(schema)) spelling.AddSchema(*reader);

  // Reads one table and adds it to the schema. With fieldsOnly the indices and constraints are
  // left out, which is how the $A, $V and $F tables are read.
  auto read = [&](const std::string& tableName, bool fieldsOnly) {
    driver::TDriverTableField* fields = nullptr;
    driver::TDriverTableIndex* indices = nullptr;
    driver::TDriverTableConstraint* constraints = nullptr;
    int32_t fieldCount = 0, indexCount = 0, constraintCount = 0;
    // Held in a named variable so that the pointer given to the driver stays valid during the
    // call.
    const std::u16string table16 = Utf8ToUtf16(tableName);
    void* handle = fDriver->Entries().GetSchema(LiveHandle("DataStorage.GetSchema"), table16.c_str(), &fields,
                                                &fieldCount, &indices, &indexCount, &constraints, &constraintCount);
    if (!handle) return;  // no such table
    // Releases the driver's handle on each way out: the early return for fieldsOnly, the normal
    // end, and an exception thrown while the schema is being filled. The arrays belong to the
    // handle, so everything needed from them is copied out before this scope ends.
    struct TFree {
      TDataDriver& Driver;
      void* Handle;
      ~TFree() { Driver.Entries().FreeSchema(Handle); }
    } freeSchema{*fDriver, handle};
    TRef<ISchemaTable> table = schema->AddTable(tableName);
    for (int32_t i = 0; fields && i < fieldCount; ++i) {
      const auto f = Copied<driver::TDriverTableField>(fields, i);
      const std::string fieldName = DriverFixedText(f.Name, 128);
      // The driver reports whether a column is nullable, while the schema stores the opposite,
      // whether it is mandatory, hence the comparison with 0.
      table->AddField(spelling.Of(fieldName), DataTypeOf(f.Type), f.Size, f.Scale, f.Nullable == 0,
                      DriverVariantToVariant(f.DefaultValue));
    }
    if (fieldsOnly) return;
    for (int32_t i = 0; indices && i < indexCount; ++i) {
      const auto index = Copied<driver::TDriverTableIndex>(indices, i);
      // The driver delivers the index columns as one comma-separated text; it is split so that
      // each name can be given its known spelling.
      std::vector<std::string> columns = SplitList(DriverFixedText(index.Fields, 256));
      for (std::string& c : columns) c = spelling.Of(c);
      table->AddIndex(spelling.Of(DriverFixedText(index.Name, 30)), index.IsUnique != 0, columns);
    }
    for (int32_t i = 0; constraints && i < constraintCount; ++i) {
      const auto c = Copied<driver::TDriverTableConstraint>(constraints, i);
      // The code is compared with scrUpdateRestrict before the cast, so a value beyond it turns
      // into no action and not into an invalid enumeration value. The delete rule is guarded the
      // same way.
      const auto update = c.UpdateRule <= scrUpdateRestrict ? static_cast<TSchemaConstraintUpdateRule>(c.UpdateRule)
                                                              : scrUpdateNoAction;
      const auto remove = c.DeleteRule <= scrDeleteRestrict ? static_cast<TSchemaConstraintDeleteRule>(c.DeleteRule)
                                                              : scrDeleteNoAction;
      table->AddConstraint(spelling.Of(DriverFixedText(c.Name, 30)), spelling.Of(DriverFixedText(c.TableName, 30)),
                           spelling.OfList(DriverFixedText(c.FieldName, 256)), c.IsPrimaryKey != 0,
                           c.IsForeignKey != 0, c.IsUniqueKey != 0, spelling.Of(DriverFixedText(c.RefTableName, 30)),
                           spelling.OfList(DriverFixedText(c.RefFieldName, 256)), update, remove);
    }
  };

  read(name, false);
  // The access table is the root class's; its verification looks for it, so it is read too.
  if (dataClass->IsMonitoredUserAccess()) {
    TRef<IDataClass> root = dataClass->GetRootClass();
    // A class without a root is taken as its own root. For a root named Order the table read is
    // "Order$A".
    const std::string rootName = root ? root->GetName() : name;
    spelling.Add(rootName);
    read(rootName + "$A", true);
  }
  // The version and file tables belong to the topmost document class of a hierarchy.
  if (!dataClass->IsDocumentClass()) return;
  // A document class anywhere among the ancestors ends the read. If document class B derives from
  // document class A, reading B skips these tables, and reading A fetches "A$V" and "A$F".
  for (TRef<IDataClass> base = dataClass->GetBaseClass(); base; base = base->GetBaseClass())
    if (base->IsDocumentClass()) return;
  read(name + "$V", true);
  read(name + "$F", true);
}

void TTransaction::SchemaCreate(const TRef<ISchemaReader>& reader) {
  TDdlWriter w(*fDriver, "SchemaCreate");
  TStatementRunner run(*this, "SchemaCreate");
  ForEachTable(reader ? reader->TablesCreate() : nullptr, [&](ISchemaTableReader& table) {
    const std::string name = table.TableName();
    // Built outside the handlers: a column the dialect cannot write ends the operation.
    const std::string create = Substitute(w.Table(&driver::TDriverTable::Create),
                                          {{"${DATABASE}", w.Database()}, {"${TABLE}", w.Quoted("table", name)}}) +
                               " (\n" + w.ColumnLines(table, " ") + ")\n";
    // When this fails, the grant, indexes and constraints are still attempted, and each of their
    // failures is collected as well.
    run.Run([&] { return create; });
    run.Run([&] { return w.GrantStatement(name); });
    ForEachIndex(table, [&](ISchemaIndexReader& index) { run.Run([&] { return w.IndexStatement(name, index); }); });
    // Three passes put primary keys first, then unique keys, then foreign keys, whatever order the
    // list has. A foreign key that refers to its own table needs the referenced key to exist
    // already.
    for (int kind = 0; kind < 3; ++kind)
      ForEachConstraint(table, [&](ISchemaConstraintReader& c) {
        // Each test excludes the kinds of the passes before it, so a constraint carrying several
        // flags is written once. One that is both primary and foreign is taken in the first pass
        // and skipped in the third.
        const bool take = kind == 0 ? c.IsPrimaryKey()
                                    : kind == 1 ? !c.IsPrimaryKey() && c.IsUniqueKey()
                                                : !c.IsPrimaryKey() && !c.IsUniqueKey() && c.IsForeignKey();
        if (take) run.Run([&] { return w.ConstraintStatement(name, c); });
      });
    // A constraint of no known kind is collected too.
    ForEachConstraint(table, [&](ISchemaConstraintReader& c) {
      if (!c.IsPrimaryKey() && !c.IsUniqueKey() && !c.IsForeignKey()) run.Run([&] { return w.ConstraintStatement(name, c); });
    });
  });
  run.RaiseCollected();
}

// Does not ask whether a column exists but finds out by trying. Each column gets its default, then
// a fill of its null rows where needed, then its nullability; if one of the last two fails, the
// column is added. Indexes and constraints follow after all columns, because they may name columns
// just added.
void TTransaction::SchemaAlter(const TRef<ISchemaReader>& reader) {
  TDdlWriter w(*fDriver, "SchemaAlter");
  TStatementRunner run(*this, "SchemaAlter");
  ForEachTable(reader ? reader->TablesAlter() : nullptr, [&](ISchemaTableReader& table) {
    const std::string name = table.TableName();
    ForEachField(table, [&](ISchemaFieldReader& field) {
      std::string type, literal;
      // Type and literal are worked out before any statement runs. If the dialect cannot write
      // them, the message is collected once, this column is skipped and the next one is handled.
      try {
        type = w.ColumnType(field);
        literal = w.DefaultLiteral(field);
      } catch (const Exception& e) {
        run.Collect(e.Message());
        return;
      }
      const bool hasDefault = HasValue(field.Default());
      // The default statement may fail on a column that does not exist yet: nothing is reported.
      run.Try([&] {
        return Substitute(w.Table(hasDefault ? &driver::TDriverTable::SetDefault : &driver::TDriverTable::DropDefault),
                          {{"${DATABASE}", w.Database()},
                           {"${TABLE}", w.Quoted("table", name)},
                           {"${COLUMN}", w.Quoted("column", field.Name())},
                           {"${COLUMN_DEFINITION}", type},
                           {"${VALUE}", literal}});
      });
      const Variant def = field.Default();
      // A mandatory column with a default needs its null rows filled first, or making it NOT NULL
      // would fail on them. An empty string default is left out of this.
      const bool fills = field.IsMust() && hasDefault && !(def.IsString() && !def.IsArray() && def.RawString().empty());
      bool exists = true;
      if (fills)
        exists = run.Try([&] {
          // For a mandatory integer column Qty of table Orders with default 0 this gives UPDATE
          // Orders SET Qty = 0 WHERE Qty IS NULL. Rows that already hold a value are untouched.
          return "UPDATE " + w.Bare("table", name) + " SET " + w.Bare("column", field.Name()) + " = " + literal +
                 " WHERE " + w.Bare("column", field.Name()) + " IS NULL";
        });
      // Skipped when the fill has failed, since that already counts as a sign that the column is
      // missing.
      if (exists) exists = run.Try([&] { return w.Nullability(name, field); });
      // The column is not there yet: it is added with its whole definition.
      if (!exists) run.Run([&] { return w.AddColumn(name, field); });
    });
    ForEachIndex(table, [&](ISchemaIndexReader& index) { run.Run([&] { return w.IndexStatement(name, index); }); });
    ForEachConstraint(table, [&](ISchemaConstraintReader& c) { run.Run([&] { return w.ConstraintStatement(name, c); }); });
  });
  run.RaiseCollected();
}

// Within each table constraints go first, then indexes, then columns, because a database may
// refuse to drop a column that a constraint or index still uses.
void TTransaction::SchemaDrop(const TRef<ISchemaReader>& reader) {
  TDdlWriter w(*fDriver, "SchemaDrop");
  TStatementRunner run(*this, "SchemaDrop");
  const bool inPlace = w.AltersTypeInPlace();
  ForEachTable(reader ? reader->TablesDrop() : nullptr, [&](ISchemaTableReader& table) {
    const std::string name = table.TableName();
    ForEachConstraint(table, [&](ISchemaConstraintReader& c) { run.Run([&] { return DropConstraint(w, name, c); }); });
    ForEachIndex(table, [&](ISchemaIndexReader& index) { run.Run([&] { return DropIndex(w, name, index); }); });
    ForEachField(table, [&](ISchemaFieldReader& field) {
      // The column stays, with its data, and SchemaAlter later changes its type through the
      // nullability statement. Both operations must therefore be given the same reader contents.
      if (inPlace && IsRetyped(*reader, name, field.Name())) return;
      run.Run([&] { return DropColumn(w, name, field); });
    });
  });
  run.RaiseCollected();
}

// Takes the table's constraints and indexes away before the table itself. The final drop is
// attempted even when some of the earlier statements failed.
void TTransaction::SchemaDelete(const TRef<ISchemaReader>& reader) {
  TDdlWriter w(*fDriver, "SchemaDelete");
  TStatementRunner run(*this, "SchemaDelete");
  ForEachTable(reader ? reader->TablesDelete() : nullptr, [&](ISchemaTableReader& table) {
    const std::string name = table.TableName();
    ForEachConstraint(table, [&](ISchemaConstraintReader& c) { run.Run([&] { return DropConstraint(w, name, c); }); });
    ForEachIndex(table, [&](ISchemaIndexReader& index) { run.Run([&] { return DropIndex(w, name, index); }); });
    run.Run([&] {
      return Substitute(w.Table(&driver::TDriverTable::Drop),
                        {{"${DATABASE}", w.Database()}, {"${TABLE}", w.Quoted("table", name)}});
    });
  });
  run.RaiseCollected();
}

// Writes the script and executes nothing. The order is drops, then new tables, then altered
// tables. There is no statement runner here, so the first name or type that cannot be written
// throws and no script is returned. A null reader gives an empty script.
std::string TTransaction::SchemaDDL(const TRef<ISchemaReader>& reader) {
  TDdlWriter w(*fDriver, "SchemaDDL");
  const bool inPlace = w.AltersTypeInPlace();
  std::string text;
  auto line = [&](const std::string& s) { text += s + "\n"; };
  if (!reader) return text;

  ForEachTable(reader->TablesDrop(), [&](ISchemaTableReader& table) {
    const std::string name = table.TableName();
    // Tracks whether the current group wrote something, so that a separating blank line follows
    // only groups with content. It is reset before each group.
    bool any = false;
    ForEachConstraint(table, [&](ISchemaConstraintReader& c) {
      line(DropConstraint(w, name, c));
      any = true;
    });
    if (any) line("");
    any = false;
    ForEachIndex(table, [&](ISchemaIndexReader& index) {
      line(DropIndex(w, name, index));
      any = true;
    });
    if (any) line("");
    any = false;
    ForEachField(table, [&](ISchemaFieldReader& field) {
      // Must use the same condition as the alter part further down: a column left out here is
      // given a nullability statement there.
      if (inPlace && IsRetyped(*reader, name, field.Name())) return;
      line(DropColumn(w, name, field));
      any = true;
    });
    if (any) line("");
  });

  ForEachTable(reader->TablesCreate(), [&](ISchemaTableReader& table) {
    const std::string name = table.TableName();
    line(Substitute(w.Table(&driver::TDriverTable::Create),
                    {{"${DATABASE}", w.Database()}, {"${TABLE}", w.Quoted("table", name)}}));
    line("(");
    // The lines come without a final line break, which line() supplies. For a table without
    // columns nothing is written, which avoids an empty line between the brackets.
    std::string columns = w.ColumnLines(table, "  ");
    if (!columns.empty()) line(columns);
    line(");");
    line(w.GrantStatement(name) + ";");
    ForEachIndex(table, [&](ISchemaIndexReader& index) { line(w.IndexStatement(name, index) + ";"); });
    // Constraints are written in the order of the list, without the passes by kind that
    // SchemaCreate makes.
    ForEachConstraint(table, [&](ISchemaConstraintReader& c) { line(w.ConstraintStatement(name, c) + ";"); });
    line("");
  });

  ForEachTable(reader->TablesAlter(), [&](ISchemaTableReader& table) {
    const std::string name = table.TableName();
    bool any = false;
    // A script cannot probe the database as SchemaAlter does, so the lists decide: a column that
    // is also in the drop list already exists and is changed in place if the dialect can, and any
    // other column is added.
    ForEachField(table, [&](ISchemaFieldReader& field) {
      // A column whose type changes in place keeps its data: its nullability statement restates the type.
      if (inPlace && IsDropped(*reader, name, field.Name()))
        line(w.Nullability(name, field) + ";");
      else
        line(w.AddColumn(name, field) + ";");
      any = true;
    });
    if (any) line("");
    any = false;
    ForEachConstraint(table, [&](ISchemaConstraintReader& c) {
      line(w.ConstraintStatement(name, c) + ";");
      any = true;
    });
    if (any) line("");
    any = false;
    ForEachIndex(table, [&](ISchemaIndexReader& index) {
      line(w.IndexStatement(name, index) + ";");
      any = true;
    });
    if (any) line("");
  });
  return text;
}

}  // namespace kestrova
