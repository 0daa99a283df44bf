// v8.wrappers.table.cpp - the walk of the script API's registration table
// (RegisterScriptTable): every class added in class-list order, then the chains in
// member-registration order, the global functions after their chain, and the export.
#include "v8.wrappers.table.h"

#include <string_view>
#include <vector>

#include "Common.Exception.h"
#include "v8.Binding.h"

namespace kestrova {

void RegisterScriptTable(Tv8Engine* engine, const TScriptTable& table, std::string* developerDeclarations) {
  std::vector<TClassTemplate<void>*> templates;
  templates.reserve(table.Classes.size());
  // Templates are kept by class row, not by chain: templates[i] belongs to table.Classes[i], and
  // the second walk reaches it through chains.
  for (const TScriptClassRow& row : table.Classes) templates.push_back(row.Add(engine, row.Name));

  // The chains in member-registration order.
  std::vector<size_t> chains(table.Classes.size());
  for (size_t i = 0; i < table.Classes.size(); ++i) {
    const int32_t chain = table.Classes[i].Chain;
    if (chain < 1 || static_cast<size_t>(chain) > chains.size())
      throw EAssertionFailed(std::string("The script class ") + table.Classes[i].Name + " has no valid chain position");
    // The inverse of the Chain column: if the first row has Chain 3, slot 2 gets 0, so position 2
    // below binds that row's class.
    chains[static_cast<size_t>(chain - 1)] = i;
  }
  for (size_t position = 0; position < chains.size(); ++position) {
    const TScriptClassRow& cls = table.Classes[chains[position]];
    TClassTemplate<void>* t = templates[chains[position]];
    bool first = true;
    for (const TScriptFamily& family : table.Families)
      for (const TScriptMemberRow& row : family.Rows()) {
        if (std::string_view(row.Class) != cls.Name) continue;
        const bool opens = row.Kind == TScriptMemberKind::Constructor || row.Kind == TScriptMemberKind::Chain;
        // Fails in two cases: the first row found for the class does not open its chain, or a
        // later one does. Families are walked in table order, so the opening row must come before
        // the class's rows in any other family.
        if (first != opens)
          throw EAssertionFailed(std::string("The chain of the script class ") + cls.Name +
                                 (first ? " does not begin with its constructor" : " has a second constructor"));
        first = false;
        row.Bind(t, row);
      }
    // Reached when no member row names the class; its template was already added to the engine by
    // then.
    if (first) throw EAssertionFailed(std::string("The script class ") + cls.Name + " has no constructor row");
    if (developerDeclarations)
      for (const TScriptDeclarationRow& declaration : table.Declarations)
        if (std::string_view(declaration.After) == cls.Name) *developerDeclarations += declaration.Text(*t);
    // Position counts from 0 and GlobalsAfterChain from 1: with 2, the globals are bound in the
    // pass for position 1.
    if (static_cast<int32_t>(position + 1) == table.GlobalsAfterChain)
      for (const TScriptGlobalRow& global : table.Globals) global.Bind(engine, global);
  }
  engine->ExportClasses();
}

}  // namespace kestrova
