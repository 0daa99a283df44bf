// Common.Query.Text.cpp - the query's JSON text form: the text converter of the condition
// operators, the checks of a query read from outside, and reading and writing the text.
#include "Common.Query.Text.h"

#include "Common.ClassDefinition.h"
#include "Common.Query.Model.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.h"

namespace kestrova {

namespace {

// Conditions, where nodes and parameters write their operator as its serialization text.
[[maybe_unused]] const bool kOperatorConverterRegistered = [] {
  TSerializationContext::RegisterCustomEnumerationConverter(
      EnumTypeInfo<TConditionOperator>(),
      [](int64_t value) { return ConditionOperatorToSerializationString(static_cast<TConditionOperator>(value)); },
      [](const std::string& text) {
        // Operator texts arrive from outside: an unknown one is bad input, not a fault of ours.
        TConditionOperator op;
        if (!TrySerializationStringToConditionOperator(text, op))
          throw EMalformedInput("Unknown condition operator \"" + text + "\"");
        return static_cast<int64_t>(op);
      });
  return true;
}();
}  // namespace

// ---------------------------------------------------------------------------------------------
// TQuery: the text form

namespace {

// ---- the checks of a query read from outside --------------------------------------------------
// Everything in such a query is data, never SQL: names must be names, words must be the words the
// model builds, and SQL texts are refused. The server resolves names against its registry later;
// this is the first gate.

// At most this many bytes of a refused token are quoted in the error.
constexpr size_t kShownTokenBytes = 64;

std::string Shown(const std::string& token) {
  if (token.size() <= kShownTokenBytes) return token;
  size_t cut = kShownTokenBytes;
  while (cut > 0 && (static_cast<unsigned char>(token[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  return token.substr(0, cut) + "...";
}

[[noreturn]] void Refuse(const std::string& what, const std::string& token, const std::string& why) {
  throw EMalformedInput("Query text refused: " + what + " \"" + Shown(token) + "\" " + why);
}

}  // namespace

bool IsQueryNameChar(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

bool IsQueryName(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text)
    if (!IsQueryNameChar(c)) return false;
  return true;
}

bool IsQueryDottedName(std::string_view text) noexcept {
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    if (!IsQueryName(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool IsQueryTextLiteral(std::string_view text) noexcept {
  if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return false;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
    if (c != '\'') continue;
    if (i + 2 >= text.size() || text[i + 1] != '\'') return false;
    ++i;
  }
  return true;
}

namespace {

void CheckName(const std::string& what, const std::string& text, bool mayBeEmpty) {
  if (mayBeEmpty && text.empty()) return;
  if (!IsQueryName(text)) Refuse(what, text, "is not a name of letters, digits, \"_\" and \"$\"");
}

void CheckDottedName(const std::string& what, const std::string& text) {
  if (!IsQueryDottedName(text)) Refuse(what, text, "is not a name of letters, digits, \"_\" and \"$\" joined by \".\"");
}

void CheckWord(const std::string& what, const std::string& text, std::initializer_list<const char*> words,
               const char* listed) {
  for (const char* word : words)
    if (SameText(text, word)) return;
  Refuse(what, text, std::string("is none of ") + listed);
}

void CheckBind(const std::string& text) {
  CheckWord("the bind word", text, {"", "and", "and not", "or", "or not", "not"},
            "\"and\", \"and not\", \"or\", \"or not\" and \"not\"");
}

void CheckOutsideQuery(TQuery* query);

void CheckOutsideNode(TQueryWhere* node) {
  CheckBind(node->Bind());
  CheckName("the condition table", node->Table(), true);
  CheckName("the condition field", node->Field(), true);
  if (node->IsValueFieldName()) {
    const Variant value = node->Value();
    const bool text = !value.IsArray() && value.IsString();
    const std::string name = text ? value.RawString() : std::string();
    if (!text || !IsQueryDottedName(name)) Refuse("the field-name value", name, "is not a field name");
  }
  if (TQuery* sub = node->ExistsQuery()) CheckOutsideQuery(sub);
  for (int32_t i = 0; i < node->Count(); ++i) CheckOutsideNode(node->Child(i));
}

void CheckOutsideQuery(TQuery* query) {
  TClassDefinitionSQLs* sql = query->Sql();
  std::string text = sql->GetSelect();
  for (const auto* list : {&sql->GetInsert(), &sql->GetUpdate(), &sql->GetDelete()})
    if (text.empty() && !list->empty()) text = list->front();
  if (!text.empty() || !sql->GetInsert().empty() || !sql->GetUpdate().empty() || !sql->GetDelete().empty())
    Refuse("the SQL text", text, "is not accepted: a query read from outside carries no SQL texts");

  TQuerySelectFields* fields = query->FieldsObject();
  for (int32_t i = 0; i < fields->Count(); ++i) {
    TQuerySelectField* f = fields->Get(i);
    CheckName("the select table", f->Table(), true);
    if (f->Name() != "*") CheckName("the select field", f->Name(), false);
    CheckName("the select alias", f->Alias(), true);
    CheckWord("the aggregate", f->Aggregate(), {"", "count", "max", "min", "avg", "sum"},
              "\"COUNT\", \"MAX\", \"MIN\", \"AVG\" and \"SUM\"");
  }
  TQueryFroms* froms = query->FromsObject();
  for (int32_t i = 0; i < froms->Count(); ++i) {
    TQueryFrom* from = froms->Get(i);
    CheckName("the table", from->Table(), false);
    CheckName("the table alias", from->Alias(), true);
    CheckWord("the join type", from->JoinType(), {"", "inner join", "left outer join", "right outer join", "full join"},
              "\"inner join\", \"left outer join\", \"right outer join\" and \"full join\"");
    TQueryFromJoinOn* predicates = from->JoinOnList();
    for (int32_t k = 0; k < predicates->Count(); ++k) {
      TRef<IQueryFromJoinOnPredicateReader> predicate = predicates->Get(k);
      CheckBind(predicate->Bind());
      for (const std::string& side : {predicate->Left(), predicate->Right()})
        if (!IsQueryDottedName(side) && !IsQueryTextLiteral(side))
          Refuse("the join operand", side, "is neither a field name nor a quoted text");
    }
  }
  TQueryTables* tables = query->TablesObject();
  for (int32_t i = 0; i < tables->Count(); ++i) {
    TQueryTable* table = tables->Get(i);
    CheckName("the value table", table->Table(), false);
    CheckName("the value table alias", table->Alias(), true);
    TQueryValues* values = table->ValuesObject();
    for (int32_t k = 0; k < values->Count(); ++k) CheckName("the value column", values->Get(k)->Name(), false);
  }
  CheckOutsideNode(query->WhereObject());
  CheckOutsideNode(query->HavingObject());
  TRef<IQueryOrderByReader> order = query->OrderBy();
  for (int32_t i = 0; i < order->Count(); ++i) {
    TRef<IQueryOrderByFieldReader> entry = order->ByIndex(i);
    CheckDottedName("the order field", entry->Field());
    CheckWord("the sort order", entry->Sort(), {"", "asc", "desc", "none"}, "\"asc\", \"desc\" and \"none\"");
  }
  TRef<IQueryGroupByReader> group = query->GroupBy();
  for (int32_t i = 0; i < group->Count(); ++i) CheckDottedName("the group field", group->ByIndex(i)->Field());
}

// Raises when a query is among the exists sub-queries below itself: its text would never end.
void CheckExistsCycles(TQuery* query, std::vector<TQuery*>& path) {
  for (TQuery* q : path)
    if (q == query)
      throw Exception("Query.toString: an exists sub-query holds the query itself or a query that encloses it");
  path.push_back(query);
  auto walk = [&](auto& self, TQueryWhere* node) -> void {
    if (TQuery* sub = node->ExistsQuery()) CheckExistsCycles(sub, path);
    for (int32_t i = 0; i < node->Count(); ++i) self(self, node->Child(i));
  };
  walk(walk, query->WhereObject());
  walk(walk, query->HavingObject());
  path.pop_back();
}

}  // namespace

void TQuery::FromString(const std::string& text, const std::vector<TRef<IStorage>>& storages) {
  // Read and checked apart first, so that refused text leaves this query as it was.
  TRef<TQuery> read = MakeRef<TQuery>();
  StringToObject(text, read.get(), kSimpleListReadOptions);
  CheckOutsideQuery(read.get());
  ResetContent();
  StringToObject(text, this, kSimpleListReadOptions);
  MarkSecurityFromOutside();
  _Storages = storages;
}

std::string TQuery::ToString() {
  std::vector<TQuery*> path;
  CheckExistsCycles(this, path);
  return ObjectToString(this, kSimpleListWriteOptions);
}

void TQuery::ResetContent() {
  for (TQueryWhere* root : {_Where, _Having.get()}) {
    for (TQueryWhere* child : *root->_List) child->ForgetQuery(this);
    root->Clear();
  }
  // The having root is written as an object: its own values are part of the text.
  TQueryWhere* having = _Having.get();
  having->_Bind.clear();
  having->_Table.clear();
  having->_Field.clear();
  having->_Value = Variant();
  having->_ValueFlags = {};
  having->_NextBind.clear();
  having->_Condition = coEqual;
  if (having->_ExistsOwner && having->_Exists) ReleaseAndNil(having->_Exists);
  having->_Exists = nullptr;
  having->_ExistsOwner = false;
  _Fields->Clear();
  _Froms->Clear();
  _Tables->Clear();
  _GroupBy->Clear();
  _OrderBy->Clear();
  _Sql->Clear();
  _Distinct = false;
  _Limit = 0;
  _Offset = 0;
  _CurrentWhere = _Where;
  _CurrentFrom = nullptr;
  _CurrentJoinOn = nullptr;
}

void TQuery::MarkSecurityFromOutside() {
  _SecurityFromOutside = true;
  auto walk = [](auto& self, TQueryWhere* node) -> void {
    if (TQuery* sub = node->ExistsQuery()) sub->MarkSecurityFromOutside();
    for (int32_t i = 0; i < node->Count(); ++i) self(self, node->Child(i));
  };
  walk(walk, _Where);
  walk(walk, _Having.get());
}

}  // namespace kestrova
