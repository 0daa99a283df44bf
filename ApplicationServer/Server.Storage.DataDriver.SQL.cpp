// Server.Storage.DataDriver.SQL.cpp - the SQL of queries: TAliasTable and the statements
// ReadDataSQL, InsertDataSQL, UpdateDataSQL and DeleteDataSQL write from the query readers in
// the driver's dialect. Values never enter the text: each travels as a bound parameter, named
// P0, P1, ... once the statement is complete. Names from the query are written as they stand,
// and only when they are plain names, so nothing else reaches the text; a bare field name of a
// data class whose select joins several tables takes the name of the table that holds it.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Query.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.StringList.h"
#include "Server.Storage.DataDriver.Text.h"
#include "Server.Storage.DataDriver.Transaction.h"
#include "Server.Storage.DataDriver.h"

namespace kestrova {

using sqltext::NewLine;
using sqltext::Template;

// ---- TAliasTable --------------------------------------------------------------------------------

TAliasTable::TAliasTable(bool enabled, std::string shortAliasPrefix)
    : fEnabled(enabled), fPrefix(std::move(shortAliasPrefix)) {}

void TAliasTable::Add(const std::string& table, const std::string& alias) {
  // The n-th entry added is prefix + n wherever it lands.
  const std::string shortAlias = fPrefix + std::to_string(fTables.size() + 1);
  size_t at = 0;
  while (at < fAliases.size() && fAliases[at].size() >= alias.size()) ++at;
  fTables.insert(fTables.begin() + static_cast<std::ptrdiff_t>(at), table);
  fAliases.insert(fAliases.begin() + static_cast<std::ptrdiff_t>(at), alias);
  fShortAliases.insert(fShortAliases.begin() + static_cast<std::ptrdiff_t>(at), shortAlias);
}

namespace {

// ---- names and words ----------------------------------------------------------------------------

// Letters separated by single blanks ("inner join", "and not", "desc"); empty is allowed.
bool IsWords(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (letter) continue;
    if (c != ' ' || i == 0 || i + 1 == text.size() || text[i + 1] == ' ') return false;
  }
  return true;
}

bool IsNegation(const std::string& bind) { return bind == "not" || bind == "and not" || bind == "or not"; }

// Raises before any text is produced: what follows would not be a name of the query.
class TNameGate {
public:
  explicit TNameGate(const char* method) : fMethod(method) {}

  void Name(const char* what, const std::string& text, bool mayBeEmpty = true) const {
    if (mayBeEmpty && text.empty()) return;
    Function(what, text);
    NotReserved(what, text, text);
  }
  //! A function's name (an aggregate): a plain name, reserved words of SQL among them.
  void Function(const char* what, const std::string& text) const {
    if (text.empty()) return;
    if (!IsQueryName(text)) Refuse(what, text, "is not a name of letters, digits, \"_\" and \"$\"");
  }
  void DottedName(const char* what, const std::string& text) const {
    if (!IsQueryDottedName(text)) Refuse(what, text, "is not a name of letters, digits, \"_\", \"$\" and \".\"");
    NotReservedParts(what, text);
  }
  void JoinOperand(const std::string& text) const {
    if (IsQueryTextLiteral(text)) return;
    if (!IsQueryDottedName(text)) Refuse("join operand", text, "is neither a field name nor a quoted text");
    NotReservedParts("join operand", text);
  }
  void Words(const char* what, const std::string& text) const {
    if (!IsWords(text)) Refuse(what, text, "is not made of letters separated by single blanks");
  }

private:
  void NotReserved(const char* what, const std::string& text, std::string_view part) const {
    const std::string_view word = SqlReservedWord(part);
    if (word.empty()) return;
    const std::string why =
        (part.size() == text.size() ? "is " : "holds ") + std::string(word) + ", a reserved word of SQL";
    Refuse(what, text, why.c_str());
  }
  void NotReservedParts(const char* what, const std::string& text) const {
    std::string_view rest(text);
    for (size_t dot = rest.find('.');; dot = rest.find('.')) {
      NotReserved(what, text, rest.substr(0, dot));
      if (dot == std::string_view::npos) return;
      rest.remove_prefix(dot + 1);
    }
  }
  [[noreturn]] void Refuse(const char* what, const std::string& text, const char* why) const {
    throw EServerError("TTransaction", fMethod, 0, esError,
                       std::string("Query refused: the ") + what + " \"" + text + "\" " + why);
  }
  const char* fMethod;
};

// ---- rewriting complete texts -------------------------------------------------------------------

// Calls visit(start, end) for each stretch of text outside single-quoted literals.
template <class F>
void ForEachOutsideLiterals(const std::string& text, F&& visit) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t quote = text.find('\'', start);
    visit(start, quote == std::string::npos ? text.size() : quote);
    if (quote == std::string::npos) return;
    size_t close = quote + 1;
    for (;;) {
      close = text.find('\'', close);
      if (close == std::string::npos) return;  // an open literal runs to the end
      if (close + 1 < text.size() && text[close + 1] == '\'') {
        close += 2;
        continue;
      }
      break;
    }
    start = close + 1;
  }
}

// Replaces the qualifier "alias." by "to." outside literals, and only where it starts a name (a
// longer name that ends in the alias is not a reference to it).
void ReplaceQualifier(std::string& text, const std::string& alias, const std::string& to) {
  const std::string from = alias + ".";
  std::string out;
  size_t copied = 0;
  ForEachOutsideLiterals(text, [&](size_t start, size_t end) {
    for (size_t pos = text.find(from, start); pos != std::string::npos && pos + from.size() <= end;
         pos = text.find(from, pos + from.size())) {
      if (pos > 0 && IsQueryNameChar(text[pos - 1])) continue;
      out.append(text, copied, pos - copied);
      out += to;
      out += '.';
      copied = pos + from.size();
    }
  });
  if (copied == 0) return;
  out.append(text, copied, std::string::npos);
  text.swap(out);
}

// Every alias + "." becomes the short alias + ".", every " table alias " becomes
// " table short ", longest alias first.
void ShortenAliases(std::string& text, const TAliasTable& aliases) {
  for (int32_t i = 0; i < aliases.Count(); ++i) {
    ReplaceQualifier(text, aliases.GetAlias(i), aliases.GetShortAlias(i));
    text = ReplaceAll(std::move(text), " " + aliases.GetTable(i) + " " + aliases.GetAlias(i) + " ",
                      " " + aliases.GetTable(i) + " " + aliases.GetShortAlias(i) + " ");
  }
}

// The parameters sorted by name and renamed P0, P1, ...; every placeholder ":name" of the text
// (a whole name, outside literals and "::" casts) takes the new name.
void RenameParameters(std::string& text, IParameters& params) {
  params.Sort();
  std::map<std::string, std::string> renamed;
  for (int32_t i = 0; i < params.Count(); ++i) {
    TRef<IParameter> p = params.Get(i);
    const std::string name = "P" + std::to_string(i);
    renamed.emplace(p->IParameter_GetName(), name);
    p->IParameter_SetName(name);
  }
  if (renamed.empty()) return;
  std::string out;
  size_t copied = 0;
  ForEachOutsideLiterals(text, [&](size_t start, size_t end) {
    for (size_t pos = start; pos < end; ++pos) {
      if (text[pos] != ':') continue;
      if (pos + 1 < end && text[pos + 1] == ':') {
        ++pos;  // a cast
        continue;
      }
      size_t stop = pos + 1;
      while (stop < end && IsQueryNameChar(text[stop])) ++stop;
      auto it = renamed.find(text.substr(pos + 1, stop - pos - 1));
      if (it == renamed.end()) continue;
      out.append(text, copied, pos + 1 - copied);
      out += it->second;
      copied = stop;
      pos = stop - 1;
    }
  });
  if (copied == 0) return;
  out.append(text, copied, std::string::npos);
  text.swap(out);
}

// Every line after the first starts with a tab.
std::string Indented(std::string text) {
  return ReplaceAll(std::move(text), "\n", "\n\t");
}

// ---- the tables of bare field names -------------------------------------------------------------

// A select of a data class joins the tables of its hierarchy (and the rights, ACL and access
// tables), and each of them has an ID, some more names in common: a bare name the caller gave is
// written with the table of the queried class's hierarchy that holds that field, the key with the
// topmost table. Anything else - a qualified name, a name no field of the class has, a
// query without a data class, with one table or with its own SQL - is written as given.
class TColumnTables {
public:
  TColumnTables() = default;
  explicit TColumnTables(IQueryReader& q);

  //! The name qualified with its table, or the name itself.
  std::string Qualified(const std::string& name) const;
  //! The same, but an alias of an aggregate of the select list stays as it is (in having, group
  //! and order it names that column of the result).
  std::string QualifiedOutside(const std::string& name) const;

private:
  TRef<IDataClass> fClass;
  std::string fKey;
  // The classes of the hierarchy from the topmost down, with the from entry that names each.
  std::vector<std::pair<std::string, std::string>> fTables;
  std::vector<std::string> fAggregateAliases;
};

TColumnTables::TColumnTables(IQueryReader& q) {
  if (TClassDefinitionSQLs* own = q.Sql(); own && !own->GetSelect().empty()) return;
  TRef<IQueryFromsReader> froms = q.From();
  const int32_t count = froms ? froms->Count() : 0;
  if (count < 2) return;
  TRef<IQuery> query = Supports<IQuery>(&q);
  TRef<IDataClass> root = query ? query->RootDataClass() : nullptr;
  if (!root || root->IsCustomClass()) return;
  std::vector<std::string> chain;
  for (TRef<IDataClass> c = root; c; c = c->GetBaseClass()) chain.insert(chain.begin(), c->GetName());
  // The from entries start with the hierarchy, topmost first; a list that does not is left alone.
  if (static_cast<int32_t>(chain.size()) > count) return;
  for (size_t i = 0; i < chain.size(); ++i) {
    TRef<IQueryFromReader> entry = froms->ByIndex(static_cast<int32_t>(i));
    if (!SameText(entry->Table(), chain[i])) return;
    fTables.emplace_back(chain[i], entry->Alias().empty() ? entry->Table() : entry->Alias());
  }
  fClass = root;
  fKey = q.KeyField();
  TRef<IQuerySelectFieldsReader> fields = q.Fields();
  for (int32_t i = 0, n = fields ? fields->Count() : 0; i < n; ++i) {
    TRef<IQuerySelectFieldReader> f = fields->ByIndex(i);
    if (!f->Aggregate().empty() && !f->Alias().empty()) fAggregateAliases.push_back(f->Alias());
  }
}

std::string TColumnTables::Qualified(const std::string& name) const {
  if (!fClass || name.empty() || name.find('.') != std::string::npos) return name;
  if (SameText(name, fKey)) return fTables.front().second + "." + name;
  TClassField* field = FindClassField(fClass, name);
  if (!field) return name;
  const std::string source = field->GetSource();
  for (const auto& [table, named] : fTables)
    if (SameText(table, source)) return named + "." + name;
  return name;
}

std::string TColumnTables::QualifiedOutside(const std::string& name) const {
  for (const std::string& alias : fAggregateAliases)
    if (SameText(alias, name)) return name;
  return Qualified(name);
}

// ---- the statement writer -----------------------------------------------------------------------

class TSqlWriter {
public:
  TSqlWriter(const driver::TDriverSyntax* syntax, const char* method) : fSyntax(syntax), fGate(method) {}

  TSQL Select(IQueryReader& q, bool flag);
  std::vector<TSQL> Insert(IQueryReader& q);
  std::vector<TSQL> Update(IQueryReader& q, bool flag);
  std::vector<TSQL> Delete(IQueryReader& q, bool flag);

private:
  std::string Paging(driver::PWideChar (driver::TDriverSyntax::*member), int32_t value) const;
  std::string SelectField(IQuerySelectFieldReader& f, const TColumnTables& columns) const;
  void From(IQueryReader& q, std::string& text, TAliasTable& aliases) const;
  void JoinPredicates(IQueryFromJoinOnReader& join, int32_t from, std::string& buffer) const;
  void Condition(IWhereReader* node, std::string& text, IParameters& params, const TColumnTables& columns, bool having,
                 bool first, int depth, int& counter) const;
  std::string ConditionText(IWhereReader& node, const std::string& field, const std::string& par, IParameters& params,
                            const TColumnTables& columns) const;
  void GroupBy(IQueryReader& q, std::string& text, const TColumnTables& columns) const;
  void OrderBy(IQueryReader& q, std::string& text, const TColumnTables& columns) const;
  std::vector<TSQL> OwnStatements(IQueryReader& q, const std::vector<std::string>& statements) const;
  bool NeedsKeySubSelect(IQueryReader& q) const;
  std::string KeySubSelect(IQueryReader& q, bool flag, IParameters& params) const;
  std::string SetText(IQueryTableReader& table, bool subSelect, bool merge, TAliasTable& aliases,
                      IParameters& params) const;

  const driver::TDriverSyntax* fSyntax;
  TNameGate fGate;
};

// Locks the query for as long as its text is being written.
class TQueryLock {
public:
  explicit TQueryLock(IQueryReader& q) : fQuery(q) { fQuery.Lock(); }
  ~TQueryLock() { fQuery.Unlock(); }
  TQueryLock(const TQueryLock&) = delete;
  TQueryLock& operator=(const TQueryLock&) = delete;

private:
  IQueryReader& fQuery;
};

void Bind(IParameters& params, const std::string& name, const Variant& value, bool secret) {
  if (secret)
    params.Add(name, value, std::string(kSecretParameterKind));
  else
    params.Add(name, value);
}

bool IsStringValue(const Variant& v) { return !v.IsArray() && v.IsString(); }

// The elements lower and lower + 1 of a two-element value, else two unassigned values.
std::pair<Variant, Variant> Pair(const Variant& value) {
  if (!value.IsArray() || value.ArrayCount() != 2) return {};
  const int32_t low = value.ArrayLowBound();
  return {value.ArrayGet(low), value.ArrayGet(low + 1)};
}

std::string TSqlWriter::Paging(driver::PWideChar(driver::TDriverSyntax::*member), int32_t value) const {
  if (!fSyntax) return {};
  const std::string pattern = Template(fSyntax->*member);
  if (pattern.empty()) return {};
  return Format(pattern, {Variant(value)});
}

std::string TSqlWriter::SelectField(IQuerySelectFieldReader& f, const TColumnTables& columns) const {
  const std::string table = f.Table(), name = f.Name(), alias = f.Alias(), aggregate = f.Aggregate();
  fGate.Name("select table", table);
  if (name != "*") fGate.Name("select field", name, false);
  fGate.Name("select alias", alias);
  fGate.Function("aggregate", aggregate);
  const std::string column = !table.empty() ? table + "." + name : name == "*" ? name : columns.Qualified(name);
  std::string text;
  if (!aggregate.empty())
    text = aggregate + "(" + column + ") ";
  else
    text = column;
  if (!alias.empty()) text += " as " + alias;
  return text;
}

namespace {
std::string AliasOrTable(IQueryFromReader& item) { return item.Alias().empty() ? item.Table() : item.Alias(); }

// The entries after `first` that join a class's tables to the table before each on its ID, as the
// query of a joined class lists its hierarchy below the top table; the index past the last one.
int32_t HierarchyEnd(IQueryFromsReader& froms, int32_t first) {
  int32_t end = first + 1;
  for (const int32_t n = froms.Count(); end < n; ++end) {
    TRef<IQueryFromReader> item = froms.ByIndex(end);
    TRef<IQueryFromJoinOnReader> join = item->Join();
    if (!join || join->Count() == 0 || !SameText(item->JoinType(), "inner join")) break;
    TRef<IQueryFromJoinOnPredicateReader> link = join->Get(0);
    if (!SameText(link->Left(), AliasOrTable(*froms.ByIndex(end - 1)) + ".ID") ||
        !SameText(link->Right(), AliasOrTable(*item) + ".ID"))
      break;
  }
  return end;
}
}  // namespace

void TSqlWriter::JoinPredicates(IQueryFromJoinOnReader& join, int32_t from, std::string& buffer) const {
  buffer += "on (";
  for (int32_t k = from; k < join.Count(); ++k) {
    TRef<IQueryFromJoinOnPredicateReader> p = join.Get(k);
    const std::string bind = p->Bind(), left = p->Left(), right = p->Right();
    fGate.Words("bind word", bind);
    fGate.JoinOperand(left);
    fGate.JoinOperand(right);
    // The first predicate written takes only its negation (a nested class join's condition
    // starts after the ID links, with "and" or "and not").
    if (k == from)
      buffer += (IsNegation(bind) ? std::string("not ") : std::string()) + left + "=" + right;
    else
      buffer += " " + bind + " " + left + "=" + right;
  }
  buffer += ") ";
}

void TSqlWriter::From(IQueryReader& q, std::string& text, TAliasTable& aliases) const {
  TRef<IQueryFromsReader> froms = q.From();
  std::string buffer;
  auto entry = [&](IQueryFromReader& item) {
    const std::string table = item.Table(), alias = item.Alias();
    fGate.Name("table", table, false);
    fGate.Name("table alias", alias);
    const std::string& named = alias.empty() ? table : alias;
    aliases.Add(table, named);
    buffer += table + " " + named + " ";
  };
  for (int32_t i = 0, n = froms ? froms->Count() : 0; i < n; ++i) {
    TRef<IQueryFromReader> item = froms->ByIndex(i);
    TRef<IQueryFromJoinOnReader> join = item->Join();
    if (join) {
      const std::string joinType = item->JoinType();
      fGate.Words("join type", joinType);
      buffer += "\n" + joinType + " ";
    }
    // A joined class with base classes comes as its top table without a condition, then its tables
    // each joined on the ID of the one before, the last one holding the join's own condition.
    // SQLite takes that list as it stands; other databases want a condition after each joined
    // table, so the class's tables are written as one nested join that the condition follows.
    if (join && join->Count() == 0 && i > 0) {
      const int32_t end = HierarchyEnd(*froms, i);
      TRef<IQueryFromReader> last = froms->ByIndex(end - 1);
      TRef<IQueryFromJoinOnReader> lastJoin = last->Join();
      const std::string firstBind = lastJoin->Count() > 1 ? lastJoin->Get(1)->Bind() : std::string();
      if (end > i + 1 && (SameText(firstBind, "and") || SameText(firstBind, "and not"))) {
        // The space keeps " table alias " whole for the alias shortening.
        buffer += "( ";
        entry(*item);
        for (int32_t k = i + 1; k < end; ++k) {
          TRef<IQueryFromReader> inner = froms->ByIndex(k);
          buffer += "\ninner join ";
          entry(*inner);
          TRef<IQueryFromJoinOnPredicateReader> link = inner->Join()->Get(0);
          fGate.JoinOperand(link->Left());
          fGate.JoinOperand(link->Right());
          buffer += "on (" + link->Left() + "=" + link->Right() + ") ";
        }
        buffer += ") ";
        JoinPredicates(*lastJoin, 1, buffer);
        i = end - 1;
        continue;
      }
    }
    entry(*item);
    if (!join || join->Count() == 0) continue;
    JoinPredicates(*join, 0, buffer);
  }
  if (buffer.empty()) return;
  NewLine(text, "from ");
  text += buffer;
}

void TSqlWriter::Condition(IWhereReader* node, std::string& text, IParameters& params, const TColumnTables& columns,
                           bool having, bool first, int depth, int& counter) const {
  if (!node) return;
  const std::string prefix = depth == 0 ? std::string("\n") + (having ? "having " : "where ") : std::string();
  const std::string bind = node->Bind();
  fGate.Words("bind word", bind);
  const std::string bindText = depth == 0 || first ? (IsNegation(bind) ? "not " : "") : bind + " ";

  if (TRef<IQueryReader> sub = node->Exists()) {
    text += prefix + bindText + "exists ( select * ";
    TAliasTable subAliases(true, "W");
    std::string subText;
    From(*sub, subText, subAliases);
    const TColumnTables subColumns(*sub);
    Condition(sub->Where().get(), subText, params, subColumns, false, true, 0, counter);
    GroupBy(*sub, subText, subColumns);
    Condition(sub->Having().get(), subText, params, subColumns, true, true, 0, counter);
    OrderBy(*sub, subText, subColumns);
    subText += " ) ";
    ShortenAliases(subText, subAliases);
    text += subText;
    return;
  }

  const std::string table = node->Table(), field = node->Field();
  fGate.Name("condition table", table);
  fGate.Name("condition field", field);
  const std::string reference =
      !table.empty() ? table + "." + field : having ? columns.QualifiedOutside(field) : columns.Qualified(field);
  if (reference.empty()) {
    text += bindText;
  } else {
    // The counter ends the name after a separator, so no two conditions share one ("P_ID1_0",
    // "P_ID_10").
    const std::string par = "P_" + (table.empty() ? std::string() : table + "_") + field + "_" + std::to_string(counter);
    ++counter;
    text += prefix + bindText + ConditionText(*node, reference, par, params, columns);
  }

  const int32_t count = node->Count();
  if (count == 0) return;
  text += prefix;
  if (depth > 0) text += "(";
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) text += "\n";
    Condition(node->ByIndex(i).get(), text, params, columns, having, i == 0, depth + 1, counter);
  }
  if (depth > 0) text += ") ";
}

std::string TSqlWriter::ConditionText(IWhereReader& node, const std::string& field, const std::string& par,
                                      IParameters& params, const TColumnTables& columns) const {
  const Variant value = node.Value();
  const bool isFieldName = node.IsValueFieldName();
  const bool flag = node.IsValueCaseInsensitive();
  const bool secret = IsPasswordColumn(node.Field());
  // Case-insensitive forms for a string value (or, for a field-name value, by the flag alone).
  const bool lowered = flag && (isFieldName || IsStringValue(value));
  auto bind = [&](const std::string& name, const Variant& v) {
    if (!isFieldName) Bind(params, name, v, secret);
  };
  auto dialect = [&](driver::PWideChar driver::TDriverOperators::*plain,
                     driver::PWideChar driver::TDriverOperators::*insensitive) {
    if (!fSyntax) return std::string();
    return Template(flag ? fSyntax->Operators.*insensitive : fSyntax->Operators.*plain);
  };
  auto compare = [&](const char* op) {
    bind(par, value);
    return lowered ? std::string("lower(${FIELD}) ") + op + " lower(:${PAR})" : std::string("${FIELD} ") + op + " :${PAR}";
  };

  std::string tpl;
  switch (node.Condition()) {
    case coEqual: tpl = compare("="); break;
    case coNotEqual: tpl = compare("<>"); break;
    case coGreaterThan: tpl = compare(">"); break;
    case coLessThan: tpl = compare("<"); break;
    case coGreaterThanOrEqual: tpl = compare(">="); break;
    case coLessThanOrEqual: tpl = compare("<="); break;
    case coIsNull: tpl = "${FIELD} is null"; break;
    case coIsNotNull: tpl = "${FIELD} is not null"; break;
    case coIn: {
      std::string list;
      bool last = lowered;
      if (value.IsArray() && !isFieldName) {
        const int32_t low = value.ArrayLowBound(), high = value.ArrayHighBound();
        for (int32_t k = low; k <= high; ++k) {
          const Variant element = value.ArrayGet(k);
          last = flag && IsStringValue(element);
          const std::string name = par + "_P" + std::to_string(k);
          if (k > low) list += ", ";
          list += last ? "lower(:" + name + ")" : ":" + name;
          bind(name, element);
        }
      } else {
        list = lowered ? "lower(:${PAR})" : ":${PAR}";
        bind(par, value);
      }
      tpl = (last ? "lower(${FIELD}) in (" : " ${FIELD} in (") + list + ") ";
      break;
    }
    case coBetween: {
      auto [low, high] = Pair(value);
      const bool insensitive = flag && (isFieldName || IsStringValue(low) || IsStringValue(high));
      tpl = insensitive ? "lower(${FIELD}) between lower(:${PAR}_L) AND lower(:${PAR}_H)"
                        : "${FIELD} between :${PAR}_L AND :${PAR}_H";
      // A field-name value binds its two bounds empty.
      Bind(params, par + "_L", isFieldName ? Variant() : low, secret);
      Bind(params, par + "_H", isFieldName ? Variant() : high, secret);
      break;
    }
    case coContaining:
      tpl = dialect(&driver::TDriverOperators::Containing, &driver::TDriverOperators::ContainingCaseInsensitive);
      bind(par, value);
      break;
    case coLike:
      tpl = flag ? "lower(${FIELD}) like lower(:${PAR})" : "${FIELD} like :${PAR}";
      bind(par, value);
      break;
    case coStartsWith:
      tpl = dialect(&driver::TDriverOperators::StartsWith, &driver::TDriverOperators::StartsWithCaseInsensitive);
      bind(par, value);
      break;
    case coEndsWith:
      tpl = dialect(&driver::TDriverOperators::EndsWith, &driver::TDriverOperators::EndsWithCaseInsensitive);
      bind(par, value);
      break;
    case coYesterday:
    case coToday:
    case coTomorrow:
    case coLastWeek:
    case coLastMonth:
    case coLastYear:
    case coThisWeek:
    case coThisMonth:
    case coThisYear:
    case coNextWeek:
    case coNextMonth:
    case coNextYear:
    case coLastNDays:
    case coNextNDays: {
      auto [low, high] = Pair(value);
      tpl = "${FIELD} >= :${PAR}_L AND ${FIELD} < :${PAR}_H";
      bind(par + "_L", low);
      bind(par + "_H", high);
      break;
    }
    case coOpenBracket:
    case coCloseBracket: break;
    case coUntilToday:
    case coUntilNow:
      tpl = "${FIELD} < :${PAR}";
      bind(par, value);
      break;
    case coFromToday:
    case coFromNow:
      tpl = "${FIELD} >= :${PAR}";
      bind(par, value);
      break;
    case coLoggedUser:
      tpl = "${FIELD} = :${PAR}";
      bind(par, value);
      break;
  }

  if (isFieldName) {
    const std::string other = IsStringValue(value) ? value.RawString() : std::string();
    fGate.DottedName("field-name value", other);
    tpl = ReplaceAll(std::move(tpl), ":${PAR}", columns.Qualified(other));
  } else {
    tpl = ReplaceAll(std::move(tpl), "${PAR}", par);
  }
  return ReplaceAll(std::move(tpl), "${FIELD}", field);
}

void TSqlWriter::GroupBy(IQueryReader& q, std::string& text, const TColumnTables& columns) const {
  TRef<IQueryGroupByReader> list = q.GroupBy();
  if (!list || list->Count() == 0) return;
  NewLine(text, "group by ");
  for (int32_t i = 0; i < list->Count(); ++i) {
    const std::string field = list->ByIndex(i)->Field();
    fGate.DottedName("group field", field);
    if (i > 0) text += ", ";
    text += columns.QualifiedOutside(field);
  }
}

void TSqlWriter::OrderBy(IQueryReader& q, std::string& text, const TColumnTables& columns) const {
  TRef<IQueryOrderByReader> list = q.OrderBy();
  if (!list) return;
  std::string items;
  for (int32_t i = 0; i < list->Count(); ++i) {
    TRef<IQueryOrderByFieldReader> item = list->ByIndex(i);
    const std::string field = item->Field(), sort = item->Sort();
    // An entry without a direction ("none" is the query model's word for it) sorts nothing.
    if (sort.empty() || SameText(sort, "none")) continue;
    fGate.DottedName("order field", field);
    fGate.Words("sort order", sort);
    if (!items.empty()) items += ", ";
    items += columns.QualifiedOutside(field) + " " + sort;
  }
  // Without a sorted entry the clause would be "order by" alone.
  if (items.empty()) return;
  NewLine(text, "order by ");
  text += items + " ";
}

TSQL TSqlWriter::Select(IQueryReader& q, bool flag) {
  TQueryLock lock(q);
  std::string text;
  TAliasTable aliases(flag, "A");
  TRef<IParameters> params(MakeRef<TParameters>());
  int counter = 0;
  const TColumnTables columns(q);
  TClassDefinitionSQLs* own = q.Sql();
  const std::string ownSelect = own ? own->GetSelect() : std::string();
  if (ownSelect.empty()) {
    text = "select";
    if (q.Limit() > 0) {
      const std::string limit = Paging(&driver::TDriverSyntax::SelectLimit, q.Limit());
      if (!limit.empty()) text += " " + limit;
    }
    if (q.Offset() > 0) {
      const std::string offset = Paging(&driver::TDriverSyntax::SelectOffset, q.Offset());
      if (!offset.empty()) text += " " + offset;
    }
    if (q.Distinct()) text += " distinct";
    text += "\n";
    TRef<IQuerySelectFieldsReader> fields = q.Fields();
    const int32_t n = fields ? fields->Count() : 0;
    if (n == 0) text += " *";
    for (int32_t i = 0; i < n; ++i) {
      if (i > 0) text += ",\n";
      text += " " + SelectField(*fields->ByIndex(i), columns);
    }
    From(q, text, aliases);
  } else {
    text = ownSelect + "\n";
  }
  Condition(q.Where().get(), text, *params, columns, false, true, 0, counter);
  GroupBy(q, text, columns);
  Condition(q.Having().get(), text, *params, columns, true, true, 0, counter);
  OrderBy(q, text, columns);
  if (q.Limit() > 0) {
    const std::string limit = Paging(&driver::TDriverSyntax::WhereLimit, q.Limit());
    if (!limit.empty()) NewLine(text, limit);
  }
  if (q.Offset() > 0) {
    const std::string offset = Paging(&driver::TDriverSyntax::WhereOffset, q.Offset());
    if (!offset.empty()) NewLine(text, offset);
  }
  ShortenAliases(text, aliases);
  RenameParameters(text, *params);
  return TSQL{text, params, nullptr};
}

std::vector<TSQL> TSqlWriter::OwnStatements(IQueryReader& q, const std::vector<std::string>& statements) const {
  TRef<IParameters> params(MakeRef<TParameters>());
  TRef<IQueryTablesReader> tables = q.Tables();
  for (int32_t i = 0, n = tables ? tables->Count() : 0; i < n; ++i) {
    TRef<IQueryValuesReader> values = tables->ByIndex(i)->Values();
    for (int32_t k = 0, m = values ? values->Count() : 0; k < m; ++k) {
      TRef<IQueryValueReader> v = values->ByIndex(k);
      Bind(*params, v->Name(), v->Value(), IsPasswordColumn(v->Name()));
    }
  }
  std::vector<TSQL> result;
  for (const std::string& sql : statements) result.push_back(TSQL{sql, params, nullptr});
  return result;
}

// The text of an insert into a table of these columns, and which of them are secret: a function
// of the names alone, checked and written once for every add of a class rather than per row. The
// key is the table and its columns, each ended by a NUL character (no name holds one).
struct TInsertText {
  std::string Text;
  std::vector<bool> Secret;
};

class TInsertTexts {
public:
  std::shared_ptr<const TInsertText> Find(const std::string& key) {
    std::lock_guard<std::mutex> hold(fLock);
    const auto found = fTexts.find(key);
    return found == fTexts.end() ? nullptr : found->second;
  }
  void Keep(const std::string& key, std::shared_ptr<const TInsertText> text) {
    std::lock_guard<std::mutex> hold(fLock);
    // Classes and their columns are few; a node that meets ever new ones starts over.
    if (fTexts.size() >= kMost) fTexts.clear();
    fTexts.emplace(key, std::move(text));
  }

private:
  static constexpr size_t kMost = 4096;
  std::mutex fLock;
  std::unordered_map<std::string, std::shared_ptr<const TInsertText>> fTexts;
};

TInsertTexts gInsertTexts;

std::vector<TSQL> TSqlWriter::Insert(IQueryReader& q) {
  TQueryLock lock(q);
  if (TClassDefinitionSQLs* own = q.Sql(); own && !own->GetInsert().empty()) return OwnStatements(q, own->GetInsert());
  std::vector<TSQL> result;
  TRef<IQueryTablesReader> tables = q.Tables();
  std::vector<TRef<IQueryValueReader>> values;
  std::vector<std::string> columns;
  for (int32_t i = 0, n = tables ? tables->Count() : 0; i < n; ++i) {
    TRef<IQueryTableReader> table = tables->ByIndex(i);
    const std::string name = table->Table();
    TRef<IQueryValuesReader> list = table->Values();
    values.clear();
    columns.clear();
    std::string key = name;
    key += '\0';
    for (int32_t k = 0, m = list ? list->Count() : 0; k < m; ++k) {
      TRef<IQueryValueReader> v = list->ByIndex(k);
      columns.push_back(v->Name());
      (key += columns.back()) += '\0';
      values.push_back(std::move(v));
    }
    std::shared_ptr<const TInsertText> text = gInsertTexts.Find(key);
    if (!text) {
      fGate.Name("table", name, false);
      auto made = std::make_shared<TInsertText>();
      // The statement's two lists grow in place: "insert into T\n( A,  B )\nvalues \n( :A, :B )".
      std::string names = "insert into " + name + "\n(", marks = " )\nvalues \n( ";
      for (size_t k = 0; k < columns.size(); ++k) {
        const std::string& column = columns[k];
        fGate.Name("value column", column, false);
        if (k > 0) {
          names += ", ";
          marks += ", ";
        }
        names.append(" ").append(column);
        marks.append(":").append(column);
        made->Secret.push_back(IsPasswordColumn(column));
      }
      made->Text = names.append(marks).append(" )");
      gInsertTexts.Keep(key, made);
      text = std::move(made);
    }
    TRef<IParameters> params(MakeRef<TParameters>());
    for (size_t k = 0; k < columns.size(); ++k) Bind(*params, columns[k], values[k]->Value(), text->Secret[k]);
    result.push_back(TSQL{text->Text, params, nullptr});
  }
  return result;
}

bool HasConditionBeyondKey(IWhereReader* node, const std::string& key) {
  if (!node) return false;
  const std::string field = node->Field();
  if (!field.empty() && !SameText(field, key)) return true;
  for (int32_t i = 0; i < node->Count(); ++i)
    if (HasConditionBeyondKey(node->ByIndex(i).get(), key)) return true;
  return false;
}

bool HasCondition(IWhereReader* node) {
  if (!node) return false;
  if (!node->Field().empty() || node->Exists()) return true;
  for (int32_t i = 0; i < node->Count(); ++i)
    if (HasCondition(node->ByIndex(i).get())) return true;
  return false;
}

bool TSqlWriter::NeedsKeySubSelect(IQueryReader& q) const {
  // A limit or an offset names rows, which only a select of their keys can.
  if (q.Limit() > 0 || q.Offset() > 0) return true;
  TRef<IQueryFromsReader> froms = q.From();
  const int32_t count = froms ? froms->Count() : 0;
  if (count == 1) return false;
  // The base tables of a class hold the rows of every class below them: without a condition
  // the statement would reach all of those, so the class's own rows are selected by their keys.
  IWhereReader* where = q.Where().get();
  return HasConditionBeyondKey(where, q.KeyField()) || (count > 1 && !HasCondition(where));
}

std::string TSqlWriter::KeySubSelect(IQueryReader& q, bool flag, IParameters& params) const {
  TRef<IQueryFromsReader> froms = q.From();
  if (!froms || froms->Count() == 0)
    throw EServerError("TTransaction", "DataStorage.KeySubSelect", 0, esError,
                       "Query refused: an update or delete through its keys needs a table to select them from");
  const std::string key = q.KeyField();
  fGate.Name("key field", key, false);
  TRef<IQueryFromReader> first = froms->ByIndex(0);
  const std::string source = first->Alias().empty() ? first->Table() : first->Alias();
  fGate.Name("table", source, false);
  TAliasTable aliases(flag, "A");
  int counter = 0;
  std::string text = "select ";
  if (q.Limit() > 0)
    if (const std::string limit = Paging(&driver::TDriverSyntax::SelectLimit, q.Limit()); !limit.empty())
      text += limit + " ";
  if (q.Offset() > 0)
    if (const std::string offset = Paging(&driver::TDriverSyntax::SelectOffset, q.Offset()); !offset.empty())
      text += offset + " ";
  text += source + "." + key;
  From(q, text, aliases);
  const TColumnTables columns(q);
  Condition(q.Where().get(), text, params, columns, false, true, 0, counter);
  if (q.Limit() > 0 || q.Offset() > 0) {
    // The rows a limit takes are those of the order the query gives.
    OrderBy(q, text, columns);
    if (q.Limit() > 0)
      if (const std::string limit = Paging(&driver::TDriverSyntax::WhereLimit, q.Limit()); !limit.empty())
        NewLine(text, limit);
    if (q.Offset() > 0)
      if (const std::string offset = Paging(&driver::TDriverSyntax::WhereOffset, q.Offset()); !offset.empty())
        NewLine(text, offset);
  }
  text = Indented(text);
  ShortenAliases(text, aliases);
  RenameParameters(text, params);
  return text;
}

std::string TSqlWriter::SetText(IQueryTableReader& table, bool subSelect, bool merge, TAliasTable& aliases,
                                IParameters& params) const {
  const std::string name = table.Table(), alias = table.Alias();
  fGate.Name("table", name, false);
  fGate.Name("table alias", alias);
  std::string text = subSelect ? "\t" : "";
  text += "update ";
  if (!merge) {
    if (!alias.empty()) {
      aliases.Add(name, alias);
      text += name + " " + alias + " \n";
    } else if (subSelect) {
      aliases.Add(name, name);
      text += name + " " + name + " \n";
    } else {
      text += name + "\n";
    }
  }
  text += "   set ";
  TRef<IQueryValuesReader> values = table.Values();
  for (int32_t j = 0, n = values ? values->Count() : 0; j < n; ++j) {
    TRef<IQueryValueReader> v = values->ByIndex(j);
    const std::string column = v->Name();
    fGate.Name("value column", column, false);
    if (j > 0) text += "       ";
    text += column + "=:" + column;
    if (j + 1 < n) text += ",\n";
    Bind(params, column, v->Value(), IsPasswordColumn(column));
  }
  if (subSelect) text = Indented(text);
  return text;
}

std::vector<TSQL> TSqlWriter::Update(IQueryReader& q, bool flag) {
  TQueryLock lock(q);
  if (TClassDefinitionSQLs* own = q.Sql(); own && !own->GetUpdate().empty()) return OwnStatements(q, own->GetUpdate());
  std::vector<TSQL> result;
  TRef<IQueryTablesReader> tables = q.Tables();
  const int32_t n = tables ? tables->Count() : 0;
  if (!NeedsKeySubSelect(q)) {
    for (int32_t i = 0; i < n; ++i) {
      TRef<IQueryTableReader> table = tables->ByIndex(i);
      TRef<IParameters> params(MakeRef<TParameters>());
      TAliasTable aliases(flag, "A");
      int counter = 0;
      std::string where;
      // One table per statement: its names stay bare.
      Condition(q.Where().get(), where, *params, TColumnTables(), false, true, 0, counter);
      std::string sql = SetText(*table, false, false, aliases, *params) + where;
      if (flag && !table->Alias().empty()) ShortenAliases(sql, aliases);
      RenameParameters(sql, *params);
      result.push_back(TSQL{sql, params, nullptr});
    }
    return result;
  }
  TRef<IParameters> keyParams(MakeRef<TParameters>());
  const std::string keys = KeySubSelect(q, flag, *keyParams);
  const std::string key = q.KeyField();
  const bool merge = fSyntax && fSyntax->MergeSupport != 0;
  for (int32_t i = 0; i < n; ++i) {
    TRef<IQueryTableReader> table = tables->ByIndex(i);
    TAliasTable aliases(flag, "U");
    TRef<IParameters> setParams(MakeRef<TParameters>());
    std::string set = SetText(*table, true, merge, aliases, *setParams);
    ShortenAliases(set, aliases);
    std::string sql;
    if (!merge) {
      sql = set + "\nwhere " + key + " in \n(" + keys + ")";
    } else {
      const std::string on = ReplaceAll("on (T.ID = S.ID)", "ID", key);
      sql = "merge into " + table->Table() + " T\nusing ( " + keys + " ) S \n" + on + "\nwhen matched then\n" + set;
    }
    result.push_back(TSQL{sql, keyParams, setParams});
  }
  return result;
}

std::vector<TSQL> TSqlWriter::Delete(IQueryReader& q, bool flag) {
  TQueryLock lock(q);
  if (TClassDefinitionSQLs* own = q.Sql(); own && !own->GetDelete().empty()) return OwnStatements(q, own->GetDelete());
  std::vector<TSQL> result;
  TRef<IQueryTablesReader> tables = q.Tables();
  const int32_t n = tables ? tables->Count() : 0;
  TRef<IParameters> params(MakeRef<TParameters>());
  if (!NeedsKeySubSelect(q)) {
    int counter = 0;
    std::string where;
    Condition(q.Where().get(), where, *params, TColumnTables(), false, true, 0, counter);
    RenameParameters(where, *params);
    for (int32_t i = 0; i < n; ++i) {
      TRef<IQueryTableReader> table = tables->ByIndex(i);
      const std::string name = table->Table(), alias = table->Alias();
      fGate.Name("table", name, false);
      fGate.Name("table alias", alias);
      std::string sql = "delete from " + name + " ";
      if (!alias.empty()) sql += "A0 ";
      sql += where;
      if (flag && !alias.empty()) {
        ReplaceQualifier(sql, alias, "A0");
        sql = ReplaceAll(std::move(sql), " " + name + " " + alias + " ", " " + name + " A0 ");
      }
      result.push_back(TSQL{sql, params, nullptr});
    }
    return result;
  }
  const std::string keys = KeySubSelect(q, flag, *params);
  const std::string key = q.KeyField();
  if (n == 1) {
    const std::string name = tables->ByIndex(0)->Table();
    fGate.Name("table", name, false);
    result.push_back(TSQL{"delete from " + name + " where " + key + " in ( " + keys + " )", params, nullptr});
    return result;
  }
  // The key select joins the class's tables, so after the first delete it would find no rows
  // for the others: the keys are kept in a temporary table first, which every delete reads.
  static std::atomic<uint64_t> kept{0};
  const std::string held = "KS_DELETE_KEYS_" + std::to_string(++kept);
  const TRef<IParameters> none(MakeRef<TParameters>());
  result.push_back(TSQL{"create temporary table " + held + " as " + keys, params, nullptr});
  for (int32_t i = 0; i < n; ++i) {
    const std::string name = tables->ByIndex(i)->Table();
    fGate.Name("table", name, false);
    result.push_back(TSQL{"delete from " + name + " where " + key + " in ( select " + key + " from " + held + " )", none,
                          nullptr});
  }
  result.push_back(TSQL{"drop table " + held, none, nullptr});
  return result;
}

// Field names as the data classes of the query spell them, by their lower-case form; only for a
// query that selects "*", whose columns the database names (a statement's own names it keeps).
std::map<std::string, std::string> SpellingOf(IQueryReader& q) {
  std::map<std::string, std::string> spelling;
  auto add = [&](std::string name) {
    spelling.emplace(LowerAscii(name), std::move(name));
  };
  TRef<IQuerySelectFieldsReader> fields = q.Fields();
  bool star = !fields || fields->Count() == 0;
  for (int32_t i = 0, n = fields ? fields->Count() : 0; i < n && !star; ++i) star = fields->ByIndex(i)->Name() == "*";
  if (!star) return spelling;
  TRef<IQuery> query = Supports<IQuery>(&q);
  if (!query) return spelling;
  const std::vector<TRef<IDataClass>> classes = query->DataClasses();
  if (classes.empty()) return spelling;
  add(q.KeyField());
  for (const TRef<IDataClass>& dataClass : classes) {
    TClassFields* list = dataClass ? dataClass->GetNormalizedFields() : nullptr;
    if (!list) continue;
    for (TClassField* field : *list) add(field->GetName());
  }
  return spelling;
}

}  // namespace

// ---- TTransaction: the SQL of queries -----------------------------------------------------------

TSQLs TTransaction::ReadSQLs(const TRef<IQueryReader>& query, bool flag) {
  TSQLs sqls;
  sqls.Select = ReadDataSQL(query, flag);
  sqls.Insert = InsertDataSQL(query, flag);
  sqls.Update = UpdateDataSQL(query, flag);
  sqls.Delete = DeleteDataSQL(query, flag);
  return sqls;
}

TSQL TTransaction::ReadDataSQL(const TRef<IQueryReader>& query, bool flag) {
  TSQL sql = TSqlWriter(fDriver->Syntax(), "DataStorage.ReadDataSQL").Select(*query, flag);
  RememberSpelling(sql.SQL, SpellingOf(*query));
  return sql;
}

std::vector<TSQL> TTransaction::InsertDataSQL(const TRef<IQueryReader>& query, bool) {
  return TSqlWriter(fDriver->Syntax(), "DataStorage.InsertDataSQL").Insert(*query);
}

std::vector<TSQL> TTransaction::UpdateDataSQL(const TRef<IQueryReader>& query, bool flag) {
  return TSqlWriter(fDriver->Syntax(), "DataStorage.UpdateDataSQL").Update(*query, flag);
}

std::vector<TSQL> TTransaction::DeleteDataSQL(const TRef<IQueryReader>& query, bool flag) {
  return TSqlWriter(fDriver->Syntax(), "DataStorage.DeleteDataSQL").Delete(*query, flag);
}

void TTransaction::RememberSpelling(const std::string& sql, std::map<std::string, std::string> spelling) {
  if (spelling.empty()) return;
  // A handful of recent statements is enough: the select is executed right after it is written.
  constexpr size_t kKept = 16;
  if (fSpellings.find(sql) == fSpellings.end()) {
    fSpellingOrder.push_back(sql);
    if (fSpellingOrder.size() > kKept) {
      fSpellings.erase(fSpellingOrder.front());
      fSpellingOrder.erase(fSpellingOrder.begin());
    }
  }
  fSpellings[sql] = std::move(spelling);
}

}  // namespace kestrova
