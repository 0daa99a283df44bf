// v8.wrappers.Frame.cpp - what every member of the script API shares: the session it works with
// (the head of the context's session stack), the transaction of its server work, and the
// constructors that always refuse, with their messages.
#include "Client.Session.h"
#include "Common.Exception.h"
#include "v8.Context.h"
#include "v8.Errors.h"
#include "v8.wrappers.classes.h"

namespace kestrova {

// Resolves what a script API member needs before it does its work, and raises the refusal when a
// script tries to construct a class it may not. A member passes its context to get the session by
// reference, then passes that session on to get a transaction, so a context without a client
// session fails before any transaction is asked for. Construction refusals need neither: they go
// by a row name through a constant table of messages.
TSession& ScriptSession(Tv8Context* context) {
  // A null context and a session of another type both end as a null pointer here, so the single
  // check below covers them along with a context that has no session.
  auto* session = context ? dynamic_cast<TSession*>(context->Session()) : nullptr;
  if (!session) throw Exception("The script context has no client session");
  return *session;
}

// A transaction already in scope wins, so the member's work joins it; only without one is the
// session asked to acquire one. The handle is returned by value, so the caller has its own hold on
// it.
TRef<ITransaction> ScriptTransaction(TSession& session) {
  if (const TRef<ITransaction>& scope = session.GetScopeTransaction()) return scope;
  return session.AcquireTransaction();
}

// The rows of the classes this client registers; a class of the script API that comes later adds
// its row with its registration. The texts are the system's own, spelling and all.
const std::vector<std::pair<std::string, std::string>>& ConstructorRefusals() {
  // Built once, on the first call, and then shared by reference. Keys are matched exactly, case
  // included, and the first match wins, so a second row with the same key would never be reached.
  static const std::vector<std::pair<std::string, std::string>> rows = {
      {"Kestrova", "Cannot create instance of %s class. Use its static members instead."},
      {"__record_field", "Cannot create record field in javascript. Fields are read only."},
      {"__record_row", "Cannot create DataRow in javascript.."},
      {"__record_data", "Cannot create Data object in javascript."},
      {"__logs", "Cannot create %s in javascript! Use record.changes property."},
      {"__recordRight", "Cannot create RecordRight on its own. Use record.rights instead."},
      {"Storages", "Cannot create \"Storages\" object on its own. Use Management.Storages instead."},
      {"Storage", "Cannot create \"Storage\" object on its own. Use Management.Storages instead."},
      {"DataStorage", "Cannot create \"DataStorage\" object on its own. Use Storage.DataStorage instead."},
      {"FileStorage", "Cannot create \"FileStorage\" object on its own. Use Storage.FileStorage instead."},
      {"Generators", "Cannot create \"Generators\" object on its own. Use Management.Generators instead."},
      {"Note", "Cannot create Remark on its own. Use record.remarks.add(\"remark text\") instead."},
      {"Notes", "Cannot create Remarks on its own. Use record.remarks instead."},
      {"__grantee", "Cannot create Grantee. Use Grantee Management App."},
      {"__grantees", "Cannot create Grantees. Use Grantee Management App."},
      {"__path", "Cannot create Path object. Use Path's static members instead."},
      {"OS", "Cannot create \"os\" object on its own. os has only static members."},
      {"Environment", "Cannot create \"env\" object on its own. os has only static members."},
      {"Management", "Cannot create \"Management\" object on its own. Management has only static members."},
      {"UI", "Cannot create ui object. ui is a static class."},
      {"UINavigation", "Cannot create UINavigation object. Use ui.navigation instead."},
      {"UINavigationNode", "Cannot create UINavigationNode object. Use ui.navigation.node instead."},
      {"UINavigationNodes", "Cannot create UINavigationNodes object. Use ui.navigation.node.nodes instead."},
      {"UISession", "Cannot create UISession object. Use ui.sessions instead."},
      {"UIMainView", "Cannot create UIMainView on its own. Use ui.view instead."},
      {"UIToolbar", "Cannot create UIToolbar on its own. Use ui.Toolbar instead."},
      {"UIMainMenu", "Cannot create UIMainMenu on its own. Use ui.mainMenu instead."},
      {"UIMessages", "Cannot create UIMessages on its own. Use ui.messages instead."},
      {"UIStatus", "Cannot create UIStatus on its own. Use ui.status instead."},
  };
  return rows;
}

// Never returns normally: it throws either the row's message or the assertion at the end.
void RefuseConstruction(const std::string& row, const std::string& className) {
  for (const auto& [name, message] : ConstructorRefusals()) {
    if (name != row) continue;
    // A copy, because the table is constant and shared by later calls.
    std::string text = message;
    // Only the first placeholder is filled, and texts without one pass unchanged. For row "__logs"
    // and class name "Logs", the two characters at index 14 are replaced, giving "Cannot create
    // Logs in javascript! Use record.changes property."
    if (const size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, className);
    throw Tv8Exception(v8ErrorRefused, text);
  }
  // Reached only when no key equals the row; the different exception type keeps a missing table
  // entry apart from an ordinary refusal.
  throw EAssertionFailed("The script class " + row + " has no refusal of its constructor");
}

}  // namespace kestrova
