// Client.DataClass.Script.cpp - the script side of a data class: its search mask, run in the
// session's script context, its attributes layout (and a record's, which is its class's), and the
// release of what its script object holds for it, all through the model's script interfaces
// (Client.Scripts).
#include <string>
#include <utility>

#include "Client.DataClass.h"
#include "Client.Interfaces.h"
#include "Client.Scripts.h"
#include "Client.Session.h"
#include "Common.Exception.h"
#include "Common.JS.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.Unicode.h"

namespace kestrova {

std::string TDataClass::SearchMaskScript() {
  // The name goes into the script text unquoted, as a binding and as the object of the search
  // call, so a name that is no identifier is refused. With the name "order" the script imports
  // {order} from "class:order" and returns await order.search(qry).
  const std::string jsName = GetJSName();
  if (!JSIsBindingName(jsName))
    throw EClientError(ClassName(), "ShowSearchMask", -1, esError,
                       Format("The script name of data class %s is no script identifier", {Variant(GetName())}));
  return "async (qry)=> { \n  const {" + jsName + "} = await import(" + JSQuotedString("class:" + jsName) +
         ");\n  return await " + jsName + ".search(qry);\n}";
}

void TDataClass::UninitClass() {
  Tv8Object* instance = _js_class_instance;
  if (!instance) return;
  // The member is cleared before the script object is touched, so a second call, or one that
  // arrives while the properties are being set, returns at once.
  _js_class_instance = nullptr;
  if (!instance->js_instance()) return;
  Scripts().Set(*instance, "__localization", Variant());
  // The layout property is reset just for a class that has layout code; the localization property
  // is reset either way.
  if (!GetAttributesLayoutCode().empty()) Scripts().Set(*instance, "__attributesLayout", Variant());
}

TRef<IUIAttributes> TDataClass::AttributesLayout() {
  Tv8Object* instance = _js_class_instance;
  // Without a live script object there is no layout to read, and the caller gets null instead of
  // an error.
  if (!instance || !instance->js_instance()) return nullptr;
  return ScriptInterfaceOf<IUIAttributes>(Scripts().Get(*instance, "attributesLayout"));
}

TRef<IUIAttributes> TDataRecord::AttributesLayout() {
  auto* dataClass = dynamic_cast<TDataClass*>(GetDataClass().get());
  return dataClass ? dataClass->AttributesLayout() : nullptr;
}

void TDataClass::ShowSearchMask(const Variant& query, const std::function<void(const Variant&)>& success,
                                const std::function<void(const std::string&)>& error) {
  const std::string text = SearchMaskScript();
  auto* session = dynamic_cast<TSession*>(GetSession());
  if (!session)
    throw EClientError(ClassName(), "ShowSearchMask", -1, esError, "Data class %s has no client session",
                       {Variant(GetName())});
  const TRef<Tv8Object> search = session->ScriptHost().EvalFunction(CacheDir() + "_showSearchMask.js", text);
  if (!search) return;
  TSuccessCallback<Variant> found;
  // The callback is captured by value: the search function is async, so it may finish after this
  // method has returned and its reference parameters are gone. A caller that passes no callback
  // leaves the wrapper empty.
  if (success) found = [success](const Variant& record) { success(record); };
  TErrorCallback failed;
  if (error)
    failed = [error](TErrorData& record) {
      // The error is marked as handled before the caller's callback runs, so the mark stands even
      // if that callback throws. An error without a message is reported as "failed".
      record._handled = true;
      error(record._error ? Utf16ToUtf8(record._error) : std::string("failed"));
    };
  Scripts().CallFunction(*search, nullptr, {query}, std::move(found), std::move(failed));
}

}  // namespace kestrova
