// Driver.PostgreSQL.Schema.cpp - GetSchema of the PostgreSQL driver: a table's columns, indices
// and constraints from the system catalogs. Unquoted names live in lower case in the catalogs;
// a table is found by its name as given or in lower case.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Driver.PostgreSQL.h"

namespace kestrova::driver::postgresql {

using namespace support;

namespace {

// Maps a catalog type name to the engine's field type. Size and scale stay 0 unless the modifier
// of a numeric, bpchar or varchar column gives them, so 0 also stands for a column declared
// without a length.
void FieldType(const std::string& type, int typmod, uint8_t& dt, int32_t& size, int32_t& scale) {
  size = 0;
  scale = 0;
  if (type == "bool") dt = dtBoolean;
  else if (type == "int2" || type == "int4") dt = dtInteger;
  else if (type == "int8") dt = dtLargeint;
  else if (type == "float4") dt = dtFloat;
  else if (type == "float8") dt = dtDouble;
  else if (type == "money") dt = dtCurrency;
  else if (type == "date") dt = dtDate;
  else if (type == "time" || type == "timetz") dt = dtTime;
  else if (type == "timestamp" || type == "timestamptz") dt = dtDateTime;
  else if (type == "bytea") dt = dtBlob;
  else if (type == "numeric") {
    dt = dtNumeric;
    // PostgreSQL packs precision and scale into one number and adds 4; without a modifier it gives
    // -1. For NUMERIC(10,2) the modifier is 10 * 65536 + 2 + 4 = 655366: less 4, the high half
    // gives 10 and the low half 2.
    if (typmod >= 4) {
      size = ((typmod - 4) >> 16) & 0xFFFF;
      scale = (typmod - 4) & 0xFFFF;
    }
  } else if (type == "bpchar") {
    dt = dtFixString;
    // The modifier is the declared length plus 4, so CHAR(8) arrives as 12 and gives 8.
    size = typmod >= 4 ? typmod - 4 : 0;
  } else if (type == "varchar") {
    dt = dtVarString;
    size = typmod >= 4 ? typmod - 4 : 0;
  } else {
    dt = dtMemo;  // text, json, xml and every other type read as text
  }
}

// The value of a column default from its expression text ("'abc'::character varying", "0",
// "'-1'::integer", "true", "NULL::text", "nextval('s'::regclass)").
TDriverVariant DefaultValue(TSchemaDescription& schema, bool isNull, std::string text) {
  TDriverVariant v{};
  if (isNull) return v;  // no default: unassigned
  std::string cast;
  // A cast at the top level, outside the literal.
  if (!text.empty() && text[0] == '\'') {
    // Finds the closing quote, stepping over doubled ones two characters at a time. In
    // 'it''s'::text the pair at 3 and 4 is skipped and the scan stops at 6, so a "::" inside the
    // literal is never taken for the cast.
    size_t close = 1;
    while (close < text.size() && !(text[close] == '\'' && (close + 1 >= text.size() || text[close + 1] != '\'')))
      close += text[close] == '\'' ? 2 : 1;
    if (close + 2 < text.size() && text.compare(close + 1, 2, "::") == 0) {
      cast = text.substr(close + 3);
      text = text.substr(0, close + 1);
    }
  } else if (size_t pos = text.find("::"); pos != std::string::npos && text.find('(') == std::string::npos) {
    cast = text.substr(pos + 2);
    text = text.substr(0, pos);
  }
  while (text.size() >= 2 && text.front() == '(' && text.back() == ')') text = text.substr(1, text.size() - 2);
  // Tested while literals still have their quotes, so a default of the string 'null' is not
  // mistaken for SQL NULL.
  if (SameTextAscii(text, "null")) {
    v.VType = dvarNull;
    return v;
  }
  if (text == "true" || text == "false") {
    v.VType = dvarBoolean;
    v.VBoolean = text == "true" ? 0xFFFF : 0;
    return v;
  }
  // PostgreSQL writes some numeric defaults as quoted literals, such as '-1'::integer. These casts
  // tell that the quoted text is a number and not a string.
  bool numericCast = cast == "integer" || cast == "bigint" || cast == "smallint" || cast == "numeric" ||
                     cast == "real" || cast == "double precision";
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    std::string unquoted;
    // Copies what is between the outer quotes and keeps one of each doubled pair, so 'it''s' gives
    // it's.
    for (size_t i = 1; i + 1 < text.size(); ++i) {
      unquoted += text[i];
      if (text[i] == '\'' && text[i + 1] == '\'') ++i;
    }
    if (!numericCast) {
      if (cast == "boolean" && (unquoted == "true" || unquoted == "false")) {
        v.VType = dvarBoolean;
        v.VBoolean = unquoted == "true" ? 0xFFFF : 0;
        return v;
      }
      // The cast is dropped, and the text is not tried as a number: '42'::character varying stays
      // the string 42. The description owns the string, so the variant is valid only as long as
      // the description lives.
      v.VType = dvarOleStr;
      v.VOleStr = schema.OleText(unquoted);
      return v;
    }
    text = unquoted;
  }
  // A plain 0 becomes an integer, while an uncast expression such as nextval('s'::regclass) is no
  // number and comes back as its text.
  if (numericCast || cast.empty()) return schema.NumberOrText(text);
  v.VType = dvarOleStr;  // an expression: its text
  // The cast was cut off above and is joined on again, so that the expression is reported whole.
  v.VOleStr = schema.OleText(text + "::" + cast);
  return v;
}

// Translates the action letters of pg_constraint: c is cascade, n set null, d set default and r
// restrict. The letter a, no action, falls to the default of 0.
uint8_t Rule(char action) {
  switch (action) {
    case 'c': return 1;
    case 'n': return 2;
    case 'd': return 3;
    case 'r': return 4;
    default: return 0;
  }
}

// Builds the parameter list for a query whose only parameter is $1. The arrays run in parallel, so
// each gets exactly one entry before Seal.
TPgValues OneText(const std::string& text) {
  TPgValues values;
  values.Types.push_back(25);
  values.Texts.push_back(text);
  values.Formats.push_back(0);
  values.Null.push_back(0);
  values.Seal();
  return values;
}

// The pointer belongs to the result and dies with it. An SQL null reads as an empty text, not as a
// null pointer, so callers may look at the first character; PQgetisnull tells the two apart.
const char* Text(PGresult* r, int row, int column) { return PQgetvalue(r, row, column); }

}  // namespace

// Finds the table, then reads its columns, indices and constraints by its oid into one description
// that the returned handle owns. A null return with an empty error means that there is no such
// table; with a text in error, that a step failed. Failure of a query is recognised by error
// alone.
void* ReadSchema(TPgTransaction& tx, const std::string& table, TDriverTableField** fields, int32_t* fieldsCount,
                 TDriverTableIndex** indices, int32_t* indicesCount, TDriverTableConstraint** constraints,
                 int32_t* constraintsCount, std::string& error) {
  // Done before the first return, so that no early exit leaves the caller with stale pointers or
  // counts.
  ClearSchemaOut(fields, fieldsCount, indices, indicesCount, constraints, constraintsCount);
  if (!tx.Driver->Conn) {
    error = ToUtf8(tx.Driver->Error.Get());
    return nullptr;
  }
  // With both Orders and orders present, asking for Orders gives the exact match, because true
  // sorts first in descending order; asking for ORDERS gives orders. Only ordinary and partitioned
  // tables that the search path reaches unqualified are considered.
  TPgResultRef found = RunParams(tx,
                                 "select c.oid::text, c.relname from pg_class c where c.relkind in ('r', 'p') "
                                 "and pg_table_is_visible(c.oid) and c.relname in ($1, lower($1)) "
                                 "order by c.relname = $1 desc limit 1",
                                 OneText(table), error);
  if (!error.empty() || PQntuples(found.get()) == 0) return nullptr;
  std::string oid = Text(found.get(), 0, 0);
  // The catalog's spelling, which may differ in case from the one asked for, is what the
  // constraints report as their table.
  std::string name = Text(found.get(), 0, 1);
  TPgValues key = OneText(oid);

  auto schema = std::make_unique<TSchemaDescription>();
  // System columns have numbers below 1, and dropped columns keep their row in pg_attribute, so
  // both are filtered out. The loop reads the values by position: a change to the select list must
  // be matched there.
  TPgResultRef columns = RunParams(tx,
                                   "select a.attname, t.typname, a.atttypmod, a.attnotnull, "
                                   "pg_get_expr(d.adbin, d.adrelid), col_description(a.attrelid, a.attnum) "
                                   "from pg_attribute a join pg_type t on t.oid = a.atttypid "
                                   "left join pg_attrdef d on d.adrelid = a.attrelid and d.adnum = a.attnum "
                                   "where a.attrelid = $1::oid and a.attnum > 0 and not a.attisdropped "
                                   "order by a.attnum",
                                   key, error);
  if (!error.empty()) return nullptr;
  for (int i = 0, n = PQntuples(columns.get()); i < n; ++i) {
    TDriverTableField f{};
    SetFixedText(f.Name, 128, Text(columns.get(), i, 0));
    // The record is packed: its fields cannot be bound to references.
    uint8_t type;
    int32_t size, scale;
    FieldType(Text(columns.get(), i, 1), std::atoi(Text(columns.get(), i, 2)), type, size, scale);
    f.Type = type;
    f.Size = size;
    f.Scale = scale;
    f.Nullable = Text(columns.get(), i, 3)[0] == 't' ? 0 : 1;
    // The null flag is passed separately because a missing default also reads as an empty text.
    f.DefaultValue = DefaultValue(*schema, PQgetisnull(columns.get(), i, 4), Text(columns.get(), i, 4));
    SetFixedText(f.Description, 256, Text(columns.get(), i, 5));
    schema->Fields.push_back(f);
  }

  // Indices that back no primary key or unique constraint (those are reported as constraints).
  TPgResultRef list = RunParams(tx,
                                "select i.relname, array_to_string(array(select a.attname from "
                                "unnest(x.indkey) with ordinality k(n, o) join pg_attribute a on "
                                "a.attrelid = x.indrelid and a.attnum = k.n order by k.o), ','), x.indisunique "
                                "from pg_index x join pg_class i on i.oid = x.indexrelid "
                                "where x.indrelid = $1::oid and x.indexprs is null and not exists ("
                                "select 1 from pg_constraint c where c.conindid = x.indexrelid "
                                "and c.conrelid = x.indrelid and c.contype in ('p', 'u')) order by i.relname",
                                key, error);
  if (!error.empty()) return nullptr;
  for (int i = 0, n = PQntuples(list.get()); i < n; ++i) {
    TDriverTableIndex index{};
    SetFixedText(index.Name, 30, Text(list.get(), i, 0));
    SetFixedText(index.Fields, 256, Text(list.get(), i, 1));
    index.IsUnique = Text(list.get(), i, 2)[0] == 't' ? 1 : 0;
    schema->Indices.push_back(index);
  }

  // Descending type letters put unique constraints first, then primary keys, then foreign keys.
  // The left join keeps the first two kinds, which refer to no table.
  TPgResultRef keys = RunParams(tx,
                                "select c.conname, c.contype, array_to_string(array(select a.attname from "
                                "unnest(c.conkey) with ordinality k(n, o) join pg_attribute a on "
                                "a.attrelid = c.conrelid and a.attnum = k.n order by k.o), ','), "
                                "coalesce(r.relname, ''), array_to_string(array(select a.attname from "
                                "unnest(c.confkey) with ordinality k(n, o) join pg_attribute a on "
                                "a.attrelid = c.confrelid and a.attnum = k.n order by k.o), ','), "
                                "c.confupdtype, c.confdeltype from pg_constraint c "
                                "left join pg_class r on r.oid = c.confrelid "
                                "where c.conrelid = $1::oid and c.contype in ('p', 'u', 'f') "
                                "order by c.contype desc, c.conname",
                                key, error);
  if (!error.empty()) return nullptr;
  for (int i = 0, n = PQntuples(keys.get()); i < n; ++i) {
    TDriverTableConstraint c{};
    char kind = Text(keys.get(), i, 1)[0];
    SetFixedText(c.Name, 30, Text(keys.get(), i, 0));
    SetFixedText(c.TableName, 30, name);
    SetFixedText(c.FieldName, 256, Text(keys.get(), i, 2));
    c.IsPrimaryKey = kind == 'p';
    c.IsUniqueKey = kind == 'u';
    c.IsForeignKey = kind == 'f';
    // For the other kinds the reference fields and rules keep the zeros of the initialisation.
    if (kind == 'f') {
      SetFixedText(c.RefTableName, 30, Text(keys.get(), i, 3));
      SetFixedText(c.RefFieldName, 256, Text(keys.get(), i, 4));
      c.UpdateRule = Rule(Text(keys.get(), i, 5)[0]);
      c.DeleteRule = Rule(Text(keys.get(), i, 6)[0]);
    }
    schema->Constraints.push_back(c);
  }

  // The arrays must be complete by now: a later push_back could move their elements and leave the
  // published pointers dangling. Until the release, the unique_ptr frees the description on every
  // early return or exception.
  schema->Publish(fields, fieldsCount, indices, indicesCount, constraints, constraintsCount);
  return schema.release();
}

// Takes the handle from ReadSchema, or null. The published arrays and the default texts go with
// it, so nothing read from them may be used afterwards.
void FreeSchemaHandle(void* schema) { delete static_cast<TSchemaDescription*>(schema); }

}  // namespace kestrova::driver::postgresql
