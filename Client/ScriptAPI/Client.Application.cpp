// Client.Application.cpp - the application records and instances, their arguments, the session's
// application cache and the application lists; also the session's application accessors.
#include "Client.Application.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Client.DocumentFile.h"
#include "Client.DocumentFiles.h"
#include "Client.Icons.h"
#include "Client.Localization.h"
#include "Client.ModuleFiles.h"
#include "Client.Session.Context.h"
#include "Common.Condition.h"
#include "Common.Exception.h"
#include "Common.JS.h"
#include "Common.MainThread.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Process.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

constexpr const char* kClassName = "TApplication";
// Ids of system applications begin with these 26 zeros; IsSystemApplicationID then decides by the
// one or two characters that follow them.
const std::string kSystemZeros(26, '0');

const char* const kGenericInstance =
    "Cannot run a generic App instance (you normally get by querying App data class).\r\nTo obtain a runnable "
    "application object, call genericAppInstance.New() or simply crate a new object using new %s().";

std::string F(const char* format, const std::string& a) { return Format(format, {Variant(a)}); }

//! The icon name of a type letter; empty for a letter outside the table.
std::string TypeIconName(const std::string& type) {
  // GetIcon turns to this table when the record's own icon name yields no icon. A new type letter
  // needs a row here; without one GetIcon logs a message for the record and shows the
  // "application" icon.
  static const std::map<std::string, std::string> names = {
      {"A", "application"}, {"C", "folder"},           {"M", "module"}, {"W", "web"},
      {"U", "control"},     {"T", "control-template"}, {"D", "dialog"}, {"P", "application-template"},
      {"F", "template"}};
  const auto it = names.find(type);
  return it == names.end() ? std::string() : it->second;
}

//! A name a module specifier may carry: dotted script identifiers, or for a module (type "M") a
//! package name of letters, digits and "@/._-~" without empty or dot-only segments.
bool IsModuleName(const std::string& name, bool module) {
  // An empty name fails in both forms. As dotted identifiers "Sales.Orders" passes and
  // "Sales.2024" fails, because "2024" cannot be a binding name. As a package "@scope/pkg" passes,
  // while "a//b" and "a/../b" fail on their middle segment.
  if (name.empty()) return false;
  if (!module) {
    for (const std::string& part : SplitString(name, U'.'))
      if (!JSIsBindingName(part)) return false;
    return true;
  }
  // The cast to unsigned char matters where char is signed: a byte of a multi-byte UTF-8 character
  // would reach isalnum as a negative value, which is undefined behaviour.
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("@/._-~").find(c) == std::string_view::npos)
      return false;
  for (const std::string& part : SplitString(name, U'/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

//! The cache folder of an application name below the applications root ("/" at its end).
std::string AppFolder(const std::string& root, const std::string& name, bool module) {
  // A module goes below "node_modules/" with its slashes kept, so "@scope/pkg" becomes
  // "node_modules/@scope/pkg". Other names get one folder level for each dotted part:
  // "Sales.Orders" becomes "Sales/Orders", with each part first passed through
  // AdjustForFileSystem.
  std::string relative;
  if (module) {
    relative = "node_modules/" + ReplaceAll(name, "\\", "/");
  } else {
    for (const std::string& part : SplitString(name, U'.')) {
      if (!relative.empty()) relative += '/';
      relative += part.empty() ? part : AdjustForFileSystem(part);
    }
  }
  std::string path;
  // The name comes from a record, so the joined path must be confirmed to lie below the root
  // before anyone creates, moves or deletes there. The empty name is refused separately because it
  // would stand for the root itself.
  if (name.empty() || !TryConfinePath(root, relative, path))
    throw EClientError(kClassName, "CacheDir", -1, esError,
                       "The application name \"%s\" does not name a folder below the applications folder",
                       {Variant(name)});
  // The closing delimiter is relied on elsewhere: callers append file names directly, SetName
  // takes parent_path() to strip it, and TApplicationCache::Find needs it so that the folder of
  // "A" is no prefix of the folder of "AB".
  return WithDelimiter(path);
}

//! Waits, pumping the context, for an outcome that an asynchronous call reports.
struct TSettled {
  // Done is set by both callbacks and ends the wait. Error is filled only on failure, and
  // SettleError never leaves it empty for a record without text, since WaitSettled recognises a
  // failure by a non-empty Error.
  bool Done = false;
  Variant Value;
  std::string Error;
};

// The outcome is shared between the waiting caller and the callbacks. If the wait times out and
// the promise settles later, the callback still writes into a living object instead of the
// caller's vanished stack frame.
void WaitSettled(TSession& session, const std::shared_ptr<TSettled>& outcome, int32_t timeoutMs,
                 const std::string& what) {
  // The deadline is taken from a monotonic clock, so a change of the system time neither shortens
  // nor prolongs the wait. With a timeout of 0 the loop body is not entered and an outcome that is
  // still open fails at once.
  const int64_t deadline = MonotonicMs() + timeoutMs;
  while (!outcome->Done && MonotonicMs() < deadline) {
    // Both queues have to be served while the caller blocks: the script context's messages let the
    // promise advance, and CheckSynchronize runs work that other threads have handed to the main
    // thread. Other script code may therefore run before this function returns.
    session.JSContextProcessMessages(false);
    CheckSynchronize();
  }
  // The timeout is tested before the error, because an open outcome has an empty Error and would
  // otherwise pass for a success with an empty value.
  if (!outcome->Done)
    throw EClientError(kClassName, "NewAppInstance", -1, esError, "%s did not settle within %d ms",
                       {Variant(what), Variant(timeoutMs)});
  if (!outcome->Error.empty()) throw EClientError(kClassName, "NewAppInstance", -1, esError, outcome->Error);
}

// Unwraps the first element of a one-element answer such as [v]. A value that is no array, or an
// empty array, is stored unchanged, so a launcher that returns a bare array loses all but its
// first element and should wrap it.
TSuccessCallback<Variant> SettleValue(const std::shared_ptr<TSettled>& outcome) {
  return [outcome](const Variant& value) {
    outcome->Done = true;
    // The helpers answer [value]: a promise fulfilled without a value reaches no callback.
    outcome->Value = value.IsArray() && value.ArrayCount() > 0 ? value.ArrayGet(value.ArrayLowBound()) : value;
  };
}

// Marking the record as handled tells the caller of the callback that the failure has been taken
// over; WaitSettled raises it again as an EClientError on the waiting side.
TErrorCallback SettleError(const std::shared_ptr<TSettled>& outcome) {
  return [outcome](TErrorData& record) {
    outcome->Done = true;
    outcome->Error = record._error ? Utf16ToUtf8(record._error) : "failed";
    record._handled = true;
  };
}

//! The application a script value carries, nil for another value.
TRef<TApplication> AppOf(const Variant& value) {
  // The dynamic_cast makes any other record class come out as nil, so callers test the result
  // instead of the value's type.
  return TRef<TApplication>(dynamic_cast<TApplication*>(TDataRecord::FromVariant(value)));
}

// A call whose fulfilment always reaches the success callback, with the value as [value].
const char* const kCallMethod = "(self, name, ...a) => Promise.resolve(self[name](...a)).then((v) => [v])";

}  // namespace

// ---------------------------------------------------------------------------------------------
// TApplicationArguments

TApplicationArguments::TApplicationArguments(TSession* session) : Tv8Object(session), fSession(session) {}

// A parameter without text counts as a switch and is stored as true. For the pairs ("debug", "")
// and ("in", "args.json") the object holds debug = true and in = "args.json", and the latter is
// also remembered as the arguments file if it exists as a regular file.
TApplicationArguments::TApplicationArguments(TSession* session, const TPairs& params) : TApplicationArguments(session) {
  for (const auto& [name, text] : params) {
    Put(name, text.empty() ? Variant(true) : Variant(text));
    if (name == "in" && !text.empty() && RegularFileExists(text)) fArgsFile = text;
  }
}

// Follows the same rules for typed values: an empty variant and an empty string both become true,
// while 0 or false are kept as they are. Only a string value of "in" can name the arguments file.
TApplicationArguments::TApplicationArguments(TSession* session, const TVariantPairs& params)
    : TApplicationArguments(session) {
  for (const auto& [name, value] : params) {
    const bool empty = value.IsEmpty() || (value.IsString() && V2Str(value).empty());
    Put(name, empty ? Variant(true) : value);
    if (name == "in" && value.IsString() && !V2Str(value).empty() && RegularFileExists(V2Str(value)))
      fArgsFile = V2Str(value);
  }
}

TApplicationArguments::~TApplicationArguments() = default;

TRef<TApplicationArguments> TApplicationArguments::FromJSON(TSession* session, const std::string& json) {
  // The text is parsed here merely to check its shape, and the values are then set by the script
  // in AddArgumentFromJSON. That script swallows its own errors, so malformed input has to be
  // reported at this point or it would give an object without arguments and no message.
  rapidjson::Document document;
  document.Parse<rapidjson::kParseNumbersAsStringsFlag>(json.data(), json.size());
  bool shaped = !document.HasParseError() && (document.IsObject() || document.IsArray());
  // In the array form a single element without "name" rejects the whole text:
  // [{"name":"a","value":1},{"value":2}] is refused and nothing of it is applied. An element whose
  // name is an empty string passes here and is skipped by the loader script.
  if (shaped && document.IsArray())
    for (const auto& element : document.GetArray())
      if (!element.IsObject() || !element.HasMember("name")) shaped = false;
  if (!shaped)
    throw EClientError("TApplicationArguments", "Create", -1, esError,
                       "The application arguments are no JSON object and no array of name/value objects");
  TRef<TApplicationArguments> args = MakeRef<TApplicationArguments>(session);
  args->AddArgumentFromJSON(json);
  return args;
}

void TApplicationArguments::Put(const std::string& name, const Variant& value) {
  // Names match without regard to case and the first spelling stays. Putting "Mode" = 1 and then
  // "mode" = 2 leaves one entry named "Mode" with the value 2, at its original position in the
  // order that Names reports.
  for (auto& [key, stored] : fValues)
    if (SameText(key, name)) {
      stored = value;
      return;
    }
  fValues.emplace_back(name, value);
}

std::vector<std::string> TApplicationArguments::Names() {
  // The arguments file is merged before the list is read, so names that come only from the file
  // are included.
  ProcessArgsFile();
  std::vector<std::string> names;
  for (const auto& [key, value] : fValues) names.push_back(key);
  return names;
}

// Returns the unassigned variant for an unknown name. The lookup is as case-insensitive as Put, so
// one name cannot answer with two different values.
Variant TApplicationArguments::Value(const std::string& name) {
  ProcessArgsFile();
  for (const auto& [key, value] : fValues)
    if (SameText(key, name)) return value;
  return Variant();
}

void TApplicationArguments::Value(const std::string& name, const Variant& value) { Put(name, value); }

void TApplicationArguments::ProcessArgsFile() {
  // Having no arguments file is the normal case, and a file that has disappeared since the
  // constructor saw it is treated alike: the values merged so far stay and nothing is raised.
  // Failing to read a file that does exist raises EInOutError.
  if (fArgsFile.empty() || !RegularFileExists(fArgsFile)) return;
  std::ifstream in(fArgsFile, std::ios::binary);
  if (!in) throw EInOutError(Format("Cannot read the arguments file %s", {Variant(fArgsFile)}));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) throw EInOutError(Format("Cannot read the arguments file %s", {Variant(fArgsFile)}));
  // The file is kept: a later read merges it again once its text changed, not before, so that
  // what a script wrote in between stands while the file stays as it was.
  if (fArgsText == text.str()) return;
  // The text is remembered before it is merged. Should the script's assignments lead back to Names
  // or Value, the nested call finds the text unchanged and returns at once instead of merging
  // again without end.
  fArgsText = text.str();
  AddArgumentFromJSON(*fArgsText);
}

void TApplicationArguments::AddArgumentFromJSON(const std::string& json) {
  // The script accepts both shapes: {"a":1} sets a = 1, and [{"name":"a","value":1}] does the
  // same. It assigns to the script object of these arguments, and a text that does not parse
  // changes nothing because the catch block is empty.
  static const std::string loader =
      "(self, text)=> {\n  try {\n    let o = JSON.parse(text);\n    if(Array.isArray(o)) {\n       for (const e of "
      "o)\n"
      "         if (e.name)\n            self[e.name] = e.value;\n    }\n    else {\n      for (const key in o)\n"
      "        if (o.hasOwnProperty(key))\n          self[key] = o[key];\n    }\n  } catch (e) {}\n}";
  TRef<Tv8Function> function =
      JSEval<TRef<Tv8Function>>(*fSession, fSession->AppsRootDir() + "__load_args_file.js", loader);
  if (!function) return;
  TRef<TApplicationArguments> self(this);
  function->Call<void, TRef<TApplicationArguments>, std::string>(nullptr, self, json);
}

// ---------------------------------------------------------------------------------------------
// TApplication: construction and kind

namespace {

//! The class given, else the session's application class (nil without either: the record's
//! constructor refuses that with its assertion).
TRef<IDataClass> AppClassOr(TSessionBase* session, const TRef<IDataClass>& dataClass) {
  // This runs inside the constructors' initializer lists, before the record exists, so it works
  // from the session argument and cannot use the Session() method.
  if (dataClass) return dataClass;
  auto* client = dynamic_cast<TSession*>(session);
  return client ? client->GetApplicationDataClass() : TRef<IDataClass>();
}

}  // namespace

TApplication::TApplication(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records)
    : TDataRecord(session, AppClassOr(session, dataClass), records) {}

TApplication::TApplication(TSessionBase* session, const TRef<IDataClass>& dataClass, const std::string& appClassName)
    : TApplication(session, dataClass, static_cast<IRecordOwner*>(nullptr)) {
  // The class name "App" itself marks the generic object, which RequireInstance refuses to run;
  // any other class name makes this a runnable instance.
  fIsAppInstance = appClassName != "App";
  // ApplicationInstances() of the cache sorts by this tick value, so that instances of different
  // applications come out in the order in which they were created.
  fInstanceCreationTime = TickCount32();
  fEvents = std::make_unique<std::map<std::string, TRef<Tv8Function>>>();
}

TApplication::~TApplication() {
  fChildren = nullptr;
  fEvents.reset();
  // The views outlive the instance as views without application (their link answers nil).
  if (fTopmostViews) {
    // The list is moved to a local first, so code that MakeWeak may trigger finds the member empty
    // and cannot change the vector during the loop. Each view was made strong in TopmostViewAdded,
    // and this is the matching release.
    std::vector<TRef<TUIView>> views;
    views.swap(*fTopmostViews);
    for (const TRef<TUIView>& view : views) Tv8ObjectHelper::MakeWeak(view.get());
  }
}

TRef<TRecord> TApplication::CreateRecord() { return MakeRef<TApplication>(GetSession(), GetDataClass(), Records()); }

std::string TApplication::ObjectType() { return "APP"; }

void TApplication::Assign(TRecord* source) {
  // A nil source passes on to the base class; a record of a different class is refused before any
  // field has been touched.
  if (source && !dynamic_cast<TApplication*>(source))
    throw EClientError(kClassName, "Assign", -1, esError,
                       ClassNameOf(typeid(*source)) + " cannot be assigned to TApplication");
  TDataRecord::Assign(source);
}

TSession& TApplication::Session() const {
  // The base class knows only the general session type. Code that needs the cache, the icons or a
  // script context goes through this check and gets an exception naming the cause instead of a nil
  // dereference.
  auto* session = dynamic_cast<TSession*>(GetSession());
  if (!session) throw EClientError(kClassName, "Session", -1, esError, "The application has no client session");
  return *session;
}

std::string TApplication::CacheDir() {
  // Without an applications root there is no cache folder, and the answer is empty rather than an
  // error. A name that leads out of the root does throw, which is why ScriptDir and
  // TApplicationCache::Find catch exceptions around this call.
  const std::string& root = Session().AppsRootDir();
  if (root.empty()) return {};
  return AppFolder(root, GetName(), GetType() == "M");
}

std::string TApplication::FilesCacheDir() { return CacheDir(); }

bool TApplication::IsSystemApplicationID(const std::string& id) {
  // After the 26 zeros, "80" makes a system id, another "8" pair such as "81" does not, and any
  // other continuation such as "12" does. An id without the 26 zeros is no system id. The first
  // test must come first, because the second one excludes all that begin with "8".
  if (id.starts_with(kSystemZeros + "80")) return true;
  return id.starts_with(kSystemZeros) && !id.starts_with(kSystemZeros + "8");
}

// ---------------------------------------------------------------------------------------------
// Fields

std::string TApplication::Text(const char* field) const {
  // A field the class does not have and a Null value both read as empty text, so the getters built
  // on this work with application classes that lack some of the fields.
  const int32_t index = IndexOfField(field);
  if (index < 0 || IsValueNull(index)) return {};
  return V2Str(GetValueByIndex(index));
}

void TApplication::PutText(const char* field, const std::string& value, bool emptyAsUnassigned) {
  // With emptyAsUnassigned an empty text is written as the unassigned variant instead of an empty
  // string; the icon setters use this to take a name away.
  SetValueByName(field, emptyAsUnassigned && value.empty() ? Variant() : Variant(value));
}

std::string TApplication::GetName() const { return Text("NAME"); }
std::string TApplication::GetLabel() const { return Text("LABEL"); }
void TApplication::SetLabel(const std::string& value) { PutText("LABEL", value); }
std::string TApplication::GetDescription() const { return Text("DESCRIPTION"); }
void TApplication::SetDescription(const std::string& value) { PutText("DESCRIPTION", value); }
std::string TApplication::GetUrl() const { return Text("URL"); }
void TApplication::SetUrl(const std::string& value) { PutText("URL", value); }
// The node's application class names the category "CATEGORY"; "CAT" is taken where a class has it.
std::string TApplication::GetCategory() const { return IndexOfField("CAT") >= 0 ? Text("CAT") : Text("CATEGORY"); }
void TApplication::SetCategory(const std::string& value) {
  PutText(IndexOfField("CAT") >= 0 ? "CAT" : "CATEGORY", value);
}
std::string TApplication::GetIconName() const { return Text("ICON"); }
int32_t TApplication::GetFlags() const {
  // The whole text has to be a decimal number: "12" gives 12, while "12x" gives 0 because strtol
  // stops at the "x". A missing or empty field gives 0 as well.
  const std::string text = Text("FLAGS");
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return text.empty() || *end ? 0 : static_cast<int32_t>(value);
}
void TApplication::SetFlags(int32_t flags) { SetValueByName("FLAGS", Variant(flags)); }
std::string TApplication::GetInfo() const { return Text("INFO"); }
void TApplication::SetInfo(const std::string& value) { PutText("INFO", value); }
std::string TApplication::GetBase() const { return Text("BASE"); }
std::string TApplication::GetType() const { return Text("TYP"); }
void TApplication::SetType(const std::string& type) { PutText("TYP", type); }

std::string TApplication::GetAppClassName() const {
  // Takes what follows the last dot: "Sales.Orders.Main" gives "Main", and a name without a dot is
  // returned whole. Launcher expects the application's module to export a class under this name.
  const std::string name = GetName();
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

void TApplication::SetName(const std::string& name) {
  const std::string old = GetName();
  // Setting the same name again returns before the system check, so writing an unchanged name back
  // to a system application raises nothing.
  if (name == old) return;
  if (IsSystemApplication())
    throw EClientError(kClassName, "SetName", -1, esWarning,
                       "You cannot rename system application %s because it is necessary for the proper functioning "
                       "of the system.",
                       {Variant(old)});
  const std::string& root = Session().AppsRootDir();
  // A record without a name has no folder yet, and without a root there is no cache; in both cases
  // only the field changes.
  if (!old.empty() && !root.empty()) {
    // Both folders are formed from the root and the names, so nothing outside the root moves.
    const bool module = GetType() == "M";
    const std::string oldDir = AppFolder(root, old, module);
    if (DirectoryExists(oldDir)) {
      const std::string newDir = AppFolder(root, name, module);
      if (newDir != oldDir) {
        std::error_code ec;
        // An existing target folder is removed so that the rename can take its place. When the
        // names differ only in case, as "Orders" and "orders", both paths may be the same folder
        // on a case-insensitive file system, and removing the target would delete the very files
        // to be moved.
        if (!SameText(newDir, oldDir) && fs::exists(newDir, ec)) fs::remove_all(newDir, ec);
        // The path ends in a delimiter, so the first parent_path() only strips it and the second
        // gives the real parent: "root/A/B/" becomes "root/A/B" and then "root/A". That folder
        // must exist before the rename, for instance when "X" is renamed to "A.B".
        fs::create_directories(fs::path(newDir).parent_path().parent_path(), ec);
        fs::rename(fs::path(oldDir).parent_path(), fs::path(newDir).parent_path(), ec);
        if (ec)
          throw EClientError(kClassName, "SetName", -1, esError, "Cannot move %s to %s: %s",
                             {Variant(oldDir), Variant(newDir), Variant(ec.message())});
      }
    }
  }
  // The field is written last. If the move fails, the exception leaves NAME at the old value,
  // which still matches the folder on disk.
  PutText("NAME", name);
}

void TApplication::SetIconName(const std::string& name) {
  // The resolved icon is dropped along with the name; otherwise GetIcon would go on returning the
  // icon of the previous name.
  fIcon = nullptr;
  PutText("ICON", name, true);
}

TIcon* TApplication::GetIcon() {
  if (fIcon) return fIcon.get();
  const TRef<TIcons> icons = Session().GetIcons();
  if (!icons) return nullptr;
  // The icon is looked for in three steps: the record's own icon name, then the icon of its type
  // letter, then "application". A record of type "C" whose icon name is unknown to the session
  // therefore shows the "folder" icon.
  TIcon* icon = GetIconName().empty() ? nullptr : icons->GetByName(GetIconName());
  const std::string type = GetType();
  if (!icon && !type.empty()) {
    const std::string name = TypeIconName(type);
    // One record of an unknown type must not fail every icon request of the list.
    if (name.empty())
      Session().Error(1, "Application.GetIcon: Add icon for new application type " + type + " (" + GetName() + ")");
    else icon = icons->GetByName(name);
  }
  if (!icon) icon = icons->GetByName("application");
  fIcon = TRef<TIcon>(icon);
  return icon;
}

void TApplication::SetIcon(TIcon* icon) {
  fIcon = TRef<TIcon>(icon);
  PutText("ICON", icon ? icon->Name() : std::string(), true);
}

void TApplication::SetBase(const std::string& base) {
  // The cached base record belongs to the old name and is dropped, so the next GetBaseApp looks
  // the new one up.
  fBaseApp = nullptr;
  PutText("BASE", base);
}

TRef<TApplication> TApplication::GetBaseApp() {
  if (fBaseApp) return fBaseApp;
  const std::string base = GetBase();
  // An empty base and the root class "App" have no application record behind them, so the query is
  // spared.
  if (base.empty() || base == "App") return {};
  TRef<TApplications> list = MakeRef<TApplications>(GetSession(), GetDataClass(), false);
  list->GetCondition()->Where("NAME", coEqual, Variant(base), false);
  list->Open();
  // Only a hit is cached. While no application of that name is found, each call asks again, so a
  // base that is created later is picked up.
  if (list->Count() > 0) fBaseApp = TRef<TApplication>(list->GetApp(0));
  return fBaseApp;
}

void TApplication::SetBaseApp(const TRef<TApplication>& app) {
  // None always stores Null: a base named by text alone is not cached.
  if (app && app == fBaseApp) return;
  fBaseApp = app;
  SetValueByName("BASE", app ? Variant(app->GetName()) : Variant::Null());
}

TRef<TApplication> TApplication::GetParentApp() {
  // PARENT holds the id of the parent application, unlike BASE, which holds a name. The record is
  // fetched within this record's transaction.
  const std::string parent = Text("PARENT");
  if (parent.empty()) return {};
  // Read by its key, as a lookup reads the record it points at.
  const TSmartPointer<TApplication> app = Session().Get<TApplication>(GetDataClass(), false, parent, GetTransaction());
  return app.Assigned() ? TRef<TApplication>(app.get()) : TRef<TApplication>();
}

void TApplication::SetParentApp(const TRef<TApplication>& app) {
  SetValueByName("PARENT", app ? Variant(app->GetID()) : Variant::Null());
}

TApplications* TApplication::Children() {
  // The list is queried once and then kept, so later calls hand out the same object. The caller
  // does not own the returned pointer; it lives as long as this application keeps the list.
  if (fChildren) return fChildren.get();
  TRef<TApplications> list = MakeRef<TApplications>(GetSession(), GetDataClass(), false);
  // The list learns its parent before it is opened, so the link is already in place when its
  // records are loaded.
  list->fParent = this;
  list->GetCondition()->Where("PARENT", coEqual, Variant(GetID()), false);
  list->Open();
  fChildren = list;
  return fChildren.get();
}

void TApplication::BeforeDelete(bool& proceed, bool& keepAsDeleted) {
  // The refusal comes before the base class is asked, so its own preparations for deletion do not
  // start for a system application.
  if (IsSystemApplication())
    throw EClientError(kClassName, "BeforeDelete", -1, esWarning,
                       "You cannot delete system application %s because it is necessary for the proper functioning "
                       "of the system.",
                       {Variant(GetName())});
  TDataRecord::BeforeDelete(proceed, keepAsDeleted);
}

// ---------------------------------------------------------------------------------------------
// Files

TDocumentFile* TApplication::Main() {
  TDocumentFiles* files = Files();
  if (!files) return nullptr;
  // The order is the precedence: with both index.mjs and index.js present, index.mjs is the main
  // file, and package.json counts only when neither exists. Nil means that the application cannot
  // be launched as a script.
  for (const char* name : {"index.mjs", "index.js", "package.json"})
    if (TDocumentFile* file = files->GetByName(name, false)) return file;
  return nullptr;
}

TDocumentFile* TApplication::MainHtml() {
  TDocumentFiles* files = Files();
  return files ? files->GetByName("index.html", false) : nullptr;
}

std::string TApplication::ScriptDir() {
  // Helper scripts are named below the application's folder when it has one.
  std::string dir;
  // The script name only labels the code and anchors its folder, so a name that yields no cache
  // folder must not stop an event or a run; the applications root is used instead.
  try {
    dir = CacheDir();
  } catch (const std::exception&) {
  }
  return dir.empty() ? Session().AppsRootDir() : dir;
}

std::string TApplication::MainDir() {
  TDocumentFile* main = Main();
  return main ? WithDelimiter(TDocumentFile::PathFolder(main->Path())) : CacheDir();
}

// ---------------------------------------------------------------------------------------------
// Instances

void TApplication::Register() { Session().ApplicationCache(GetName()).Application = TRef<TApplication>(this); }

std::string TApplication::Launcher(const char* body, const char* method) const {
  // Names from the record go into script text only as identifiers and an escaped literal: a
  // stored name must not run code in every client that launches it.
  const std::string name = GetName(), cls = GetAppClassName();
  // The name is checked in its module or dotted form first, then the class name taken from its
  // last part. A package name can pass the first test and still fail the second: "my-lib" is a
  // valid package name but no identifier.
  if (!IsModuleName(name, GetType() == "M"))
    throw EClientError(kClassName, method, -1, esError,
                       "The application name \"%s\" is no dotted name of script identifiers", {Variant(name)});
  if (!JSIsBindingName(cls))
    throw EClientError(kClassName, method, -1, esError, "The application class name \"%s\" is no script identifier",
                       {Variant(cls)});
  std::string text = body;
  // For "Sales.Orders" the specifier becomes the quoted text "kestrova:Sales.Orders" and
  // {{APPCLASS}} becomes {Orders}, a destructuring of the import, since only the inner braces
  // belong to the placeholder. The class is replaced second; the checked name holds no braces, so
  // it cannot bring in a placeholder of its own.
  text = ReplaceAll(text, "{SPEC}", JSQuotedString("kestrova:" + name));
  return ReplaceAll(text, "{APPCLASS}", cls);
}

TRef<TApplication> TApplication::NewAppInstance(const TRef<TApplicationArguments>& args) {
  // The record enters the cache before any script runs, because TApplicationCache::Find passes
  // over entries that have no Application.
  Register();
  if (!Main())
    throw EClientError(
        kClassName, "NewAppInstance", -1, esError,
        F("App %s either does not have index.mjs file, or user has insufficient rights to access it.", GetName()));
  // The instance is returned inside an array that SettleValue takes apart. An async function that
  // returned the object itself would adopt it as a promise if its class happened to have a "then"
  // method.
  const std::string text =
      Launcher("async(args)=>{\n  const {{APPCLASS}} = await import({SPEC});\n  return [new {APPCLASS}(args)];\n}");
  TSession& session = Session();
  const TRef<Tv8Function> launch = JSEval<TRef<Tv8Function>>(session, MainDir() + "__launch.js", text);
  if (!launch) return {};
  // The launch is asynchronous (the import): its promise is waited for, so that the caller gets
  // the instance or the reason there is none.
  auto outcome = std::make_shared<TSettled>();
  launch->Call<Variant, TRef<TApplicationArguments>>(nullptr, args, SettleValue(outcome), SettleError(outcome));
  WaitSettled(session, outcome, session.AppInstanceTimeout(), "The instance of application " + GetName());
  TRef<TApplication> instance = AppOf(outcome->Value);
  if (!instance) return {};
  // The instance carries the application's identity from the descriptor the loader handed the
  // script constructor; it is listed until it closes.
  session.ApplicationCache(GetName()).AddInstance(instance);
  return instance;
}

// Hands the script's promise straight to the caller and does not pump messages, so it suits
// callers that must not block. Unlike NewAppInstance it adds nothing to the cache's instance list
// itself; the instance gets there with its first top-most view.
Variant TApplication::NewAppInstanceAsync(const TRef<TApplicationArguments>& args) {
  Register();
  if (!Main()) throw EAssertionFailed(F("App %s does not have index.(m)js file", GetName()));
  const std::string text =
      Launcher("async(args)=>{\n  const {{APPCLASS}} = await import({SPEC});\n  return new {APPCLASS}(args);\n}");
  const TRef<Tv8Function> launch = JSEval<TRef<Tv8Function>>(Session(), MainDir() + "__launch.js", text);
  if (!launch) return Variant();
  return launch->Call<Variant, TRef<TApplicationArguments>>(nullptr, args);
}

void TApplication::RequireInstance() const {
  if (!fIsAppInstance) throw EClientError(kClassName, "Run", -1, esError, F(kGenericInstance, GetName()));
}

void TApplication::Run(TSuccessCallback<Variant> onSuccess, TErrorCallback onError) {
  // The kind of object is tested before the execute right, so a generic object is reported as such
  // whatever rights the user has.
  RequireInstance();
  CheckRight("x", true);
  const TRef<Tv8Function> call = JSEval<TRef<Tv8Function>>(Session(), ScriptDir() + "__run.js", kCallMethod);
  // The success callback holds this reference, so the instance survives until an asynchronous
  // "run" has finished even if the caller lets go of it.
  TRef<TApplication> self(this);
  call->Call<Variant, TApplication*, std::string>(
      nullptr, this, "run",
      [self, onSuccess](const Variant& value) {
        if (onSuccess)
          onSuccess(value.IsArray() && value.ArrayCount() > 0 ? value.ArrayGet(value.ArrayLowBound()) : value);
      },
      [onError](TErrorData& record) {
        // Without an error callback the record is left untouched, so the failure is not marked as
        // handled and the script layer deals with it in its own way.
        if (!onError) return;
        record._handled = true;
        onError(record);
      });
}

TRef<TApplication> TApplication::IDE() {
  RequireInstance();
  return AppOf(Tv8ObjectHelper::Get<Variant>(this, "ide"));
}

void TApplication::RetrieveWorkingCopies() {
  TDocumentFiles* files = Files();
  if (!files) return;
  // Outside developer mode the .mjs and .js files are retrieved with the encrypted marker and
  // other files plainly. The comparison uses the lower-cased name, so "Main.JS" is treated as a
  // script too, while a folder named "lib.js" is not.
  const bool encrypt = !Session().IsDeveloperMode();
  for (TDocumentFile* file : files->AllFiles()) {
    const std::string name = LowerAscii(file->GetName());
    const bool script = encrypt && !file->GetIsFolder() && (name.ends_with(".mjs") || name.ends_with(".js"));
    file->Retrieve(script, script ? kEncryptedModuleMarker : "", true);
  }
}

void TApplication::Compile() {
  // The copies are made as the import makes them: a plain one would stay current and be loaded.
  RetrieveWorkingCopies();
  const std::string text = Launcher("(async ()=>{ const {{APPCLASS}} = await import({SPEC}); return {APPCLASS}; })()");
  JSEval<void>(
      Session(), CacheDir() + "__compile.js", text, [] {}, [](TErrorData& r) { r._handled = false; });
}

TCommandList TApplication::Commands() {
  Register();
  // Only types "A" and "C" with a main file are asked for commands; the rest answer with an empty
  // list and no script is run. The commands are read from the class itself, so no instance is
  // created.
  const std::string type = GetType();
  if (!Main() || (type != "A" && type != "C")) return {};
  // The text is an async function's call: its import is awaited before the value is looked at.
  const std::string text = Launcher(
      "(async ()=>{ const {{APPCLASS}} = await import({SPEC}); const c = {APPCLASS}?.commands;\n"
      "  if (c instanceof Promise) throw new Error(\"commands handler cannot return a promise.\");\n"
      "  return [c]; })()");
  return TCommand::FromArray(GetSession(), nullptr,
                             AwaitValue(MainDir() + "__app.commands.js", text, "The commands of application " + GetName()));
}

// Evaluates a text whose value is a promise and blocks until it settles, with the same pumping and
// the same time limit as NewAppInstance. The text should wrap its result as [value], since
// SettleValue removes one array level.
Variant TApplication::AwaitValue(const std::string& scriptName, const std::string& text, const std::string& what) {
  TSession& session = Session();
  auto outcome = std::make_shared<TSettled>();
  JSEval<Variant>(session, scriptName, text, SettleValue(outcome), SettleError(outcome));
  WaitSettled(session, outcome, session.AppInstanceTimeout(), what);
  return outcome->Value;
}

TCommandList TApplication::InstanceCommands() {
  if (!fIsAppInstance) throw EAssertionFailed("InstanceCommands needs an application instance");
  const Variant value = Tv8ObjectHelper::Get<Variant>(this, "commands");
  // Reading the property is synchronous here, so a promise cannot be waited for and is reported by
  // name instead of being read as an empty command list.
  if (IsScriptPromise(value))
    throw EClientError(kClassName, "InstanceCommands", -1, esError, "commands handler cannot return a promise.");
  return TCommand::FromArray(GetSession(), nullptr, value);
}

Variant TApplication::Call(const std::string& method, const std::vector<Variant>& params) {
  return Tv8ObjectHelper::Call<Variant, Variant>(this, method, params);
}

Variant TApplication::Get(const std::string& name) { return Tv8ObjectHelper::Get<Variant>(this, name); }

void TApplication::MakeStrong() { Tv8ObjectHelper::MakeStrong(this); }
void TApplication::MakeWeak() { Tv8ObjectHelper::MakeWeak(this); }

// ---------------------------------------------------------------------------------------------
// Events

TRef<Tv8Function> TApplication::Event(const std::string& name) const {
  if (!fEvents) return {};
  const auto it = fEvents->find(name);
  return it == fEvents->end() ? TRef<Tv8Function>() : it->second;
}

TRef<Tv8Function> TApplication::Event(const std::string& name, const TRef<Tv8Function>& handler) {
  if (!fEvents) fEvents = std::make_unique<std::map<std::string, TRef<Tv8Function>>>();
  TRef<Tv8Function> previous = Event(name);
  // The old handler is made weak before it leaves the map, which balances the MakeStrong of its
  // installation. The caller still receives a counted reference to it and can install it again
  // later; passing nil as the handler just removes the old one.
  if (previous) {
    previous->MakeWeak();
    fEvents->erase(name);
  }
  if (handler) {
    handler->MakeStrong();  // the instance holds its handlers
    (*fEvents)[name] = handler;
  }
  return previous;
}

bool TApplication::EventExists(const std::string& name) const { return static_cast<bool>(Event(name)); }

Variant TApplication::FireEvent(const std::string& name, const std::vector<Variant>& params,
                                TSuccessCallback<Variant> onSuccess, TErrorCallback onError) {
  const TRef<Tv8Function> handler = Event(name);
  // An event without handler returns the unassigned variant and calls neither callback, so a
  // caller that waits for onSuccess should ask EventExists first.
  if (!handler) return Variant();
  const TRef<Tv8Function> call =
      JSEval<TRef<Tv8Function>>(Session(), ScriptDir() + "__event.js", "(h, self, a) => h.apply(self, a)");
  // The upper bound is the size minus one: two parameters give the bounds 0 to 1, and none gives 0
  // to -1, an empty array, so the handler is applied without arguments.
  Variant args = Variant::CreateArray(varVariant, 0, static_cast<int32_t>(params.size()) - 1);
  for (size_t i = 0; i < params.size(); ++i) args.ArrayPut(static_cast<int32_t>(i), params[i]);
  return call->Call<Variant, TRef<Tv8Function>, TApplication*, Variant>(nullptr, handler, this, args,
                                                                        std::move(onSuccess), std::move(onError));
}

TRef<Tv8Function> TApplication::SetBuiltin(TUIBuiltinEvent event, const char* name, const TRef<Tv8Function>& handler) {
  // The flag lets the firing methods skip building an event object when there is no handler. It
  // has to change together with the map entry, which is why the setters below all go through here.
  fBuiltinEventExists[event] = static_cast<bool>(handler);
  return Event(name, handler);
}

TRef<Tv8Function> TApplication::KeyDown(const TRef<Tv8Function>& h) { return SetBuiltin(beKeyDown, "keyDown", h); }
TRef<Tv8Function> TApplication::Click(const TRef<Tv8Function>& h) { return SetBuiltin(beClick, "click", h); }
TRef<Tv8Function> TApplication::DblClick(const TRef<Tv8Function>& h) {
  return SetBuiltin(beDoubleClick, "doubleClick", h);
}
TRef<Tv8Function> TApplication::Activate(const TRef<Tv8Function>& h) { return SetBuiltin(beActivate, "activate", h); }
TRef<Tv8Function> TApplication::ContextMenu(const TRef<Tv8Function>& h) {
  return SetBuiltin(beContextMenu, "contextMenu", h);
}
TRef<Tv8Function> TApplication::Close(const TRef<Tv8Function>& h) { return SetBuiltin(beClose, "close", h); }

template <class T>
TRef<T> TApplication::NewEventObject(const TRef<Tv8JsObject>& from) {
  TRef<T> event = NewV8Event<T>(Session());
  if (from) {
    // A host's plain object: its values are the event's.
    const TRef<Tv8Function> copy =
        JSEval<TRef<Tv8Function>>(Session(), ScriptDir() + "__event.js", "(e, from) => Object.assign(e, from)");
    copy->Call<void, TRef<Tv8JsObject>, TRef<Tv8JsObject>>(nullptr, TRef<Tv8JsObject>(event.get()), from);
  }
  // The targets are set after the host's values have been copied, so a "target" in the host's
  // object cannot replace the application as the event's target.
  event->SetTarget(this);
  event->SetOriginalTarget(this);
  return event;
}

namespace {

//! Calls the handler with the event; settle gets the failure's record, nil when it fulfilled.
//! The event is released (cleared, then dropped) once settle has read it; the event's flags as
//! the handler returned.
TViewEventAtReturn FireHandler(TSession& session, TApplication* app, const TRef<Tv8Function>& handler,
                               const TRef<Tv8JsViewEvent>& event, std::function<void(TErrorData* failure)> settle) {
  // The event is captured by the completion and stays alive until an asynchronous handler has
  // settled. The settle function runs before the release because it may still read flags such as
  // "handled" or "cancel" from the event.
  return CallViewEventHandler(RequireJSContext(session, "Cannot evaluate script without JSContext!"),
                              app->ScriptDir() + "__event.js", handler, app, event,
                              [event, settle = std::move(settle)](TErrorData* failure) {
                                settle(failure);
                                ReleaseViewEvent(event);
                              });
}

std::string FailureText(const TErrorData* failure) {
  return failure && failure->_error ? Utf16ToUtf8(failure->_error) : std::string("failed");
}

//! Fires a handler whose completion calls onSuccess and whose failure goes to onError; the
//! event's "handled" as the handler left it on return.
template <class T>
bool FireSimple(TSession& session, TApplication* app, const TRef<Tv8Function>& handler, const TRef<T>& event,
                const std::function<void()>& onSuccess, const TErrorCallback& onError) {
  return FireHandler(session, app, handler, TRef<Tv8JsViewEvent>(event.get()),
                     [onSuccess, onError](TErrorData* failure) {
                       if (!failure) {
                         if (onSuccess) onSuccess();
                       } else if (onError) {
                         onError(*failure);
                       }
                     })
      .Handled;
}

}  // namespace

bool TApplication::KeyDown(const TRef<Tv8JsObject>& arg, TSuccessCallback<bool> onSuccess, TErrorCallback onError) {
  if (!fBuiltinEventExists[beKeyDown]) {
    // Without a handler the success callback still runs, with false, so a host that waits for the
    // answer can go on with its own key handling.
    if (onSuccess) onSuccess(false);
    return false;
  }
  const TRef<Tv8JsViewKeyEvent> event = NewEventObject<Tv8JsViewKeyEvent>(arg);
  // Set after the host's values were copied in, so a "handled" from the host's object does not
  // count as the handler's answer.
  event->Set<bool>("handled", false);
  return FireHandler(Session(), this, Event("keyDown"), TRef<Tv8JsViewEvent>(event.get()),
                     [event, onSuccess, onError](TErrorData* failure) {
                       if (!failure) {
                         // There are two answers: the return value is the flag at the moment the
                         // handler returned, while onSuccess gets it after the handler settled. An
                         // async handler that sets "handled" after an await is seen only by
                         // onSuccess.
                         if (onSuccess) onSuccess(event->Handled());
                       } else if (onError) {
                         onError(*failure);
                       }
                     })
      .Handled;
}

bool TApplication::Click(const TRef<Tv8JsObject>& arg, std::function<void()> onSuccess, TErrorCallback onError) {
  if (!fBuiltinEventExists[beClick]) {
    if (onSuccess) onSuccess();
    return false;
  }
  const TRef<Tv8JsViewMouseEvent> event = NewEventObject<Tv8JsViewMouseEvent>(arg);
  event->Set<bool>("handled", false);
  return FireSimple(Session(), this, Event("click"), event, onSuccess, onError);
}

bool TApplication::DblClick(const TRef<Tv8JsObject>& arg, std::function<void()> onSuccess, TErrorCallback onError) {
  if (!fBuiltinEventExists[beDoubleClick]) {
    if (onSuccess) onSuccess();
    return false;
  }
  const TRef<Tv8JsViewMouseEvent> event = NewEventObject<Tv8JsViewMouseEvent>(arg);
  event->Set<bool>("handled", false);
  return FireSimple(Session(), this, Event("doubleClick"), event, onSuccess, onError);
}

bool TApplication::ViewClick(bool doubleClick, const TMouseEventArg& arg, TSuccessCallback<> onSuccess,
                             TErrorCallback onError) {
  // The view's form of Click and DblClick: the event is filled from native mouse data instead of a
  // host's script object, and the same flags and handlers serve both forms.
  if (!fBuiltinEventExists[doubleClick ? beDoubleClick : beClick]) {
    if (onSuccess) onSuccess();
    return false;
  }
  const TRef<Tv8JsViewMouseEvent> event = NewV8Event<Tv8JsViewMouseEvent>(Session());
  event->Fill(this, arg);
  return FireSimple(Session(), this, Event(doubleClick ? "doubleClick" : "click"), event, onSuccess, onError);
}

bool TApplication::Activate(const Variant& origin, std::function<void()> onSuccess, TErrorCallback onError) {
  if (!fBuiltinEventExists[beActivate]) {
    if (onSuccess) onSuccess();
    return false;
  }
  const TRef<Tv8JsViewEvent> event = NewEventObject<Tv8JsViewEvent>(nullptr);
  // The view the activation started at, when it came from one.
  if (auto* view = TTypeHelper::VariantAsObject<TUIView>(origin)) event->SetOriginalTarget(view);
  FireHandler(Session(), this, Event("activate"), event, [onSuccess, onError](TErrorData* failure) {
    if (!failure) {
      if (onSuccess) onSuccess();
    } else if (onError) {
      onError(*failure);
    }
  });
  // Activation cannot be marked as handled, so the answer is false with or without a handler; the
  // outcome reaches the caller through the callbacks.
  return false;
}

bool TApplication::ViewActivate(TUIView* origin, TSuccessCallback<> onSuccess, TErrorCallback onError) {
  return Activate(origin ? Variant::FromObject(origin) : Variant(), std::move(onSuccess), std::move(onError));
}

TCommandList TApplication::ContextMenu(const TRef<Tv8JsObject>& arg) {
  if (!fBuiltinEventExists[beContextMenu]) return {};
  const TRef<Tv8JsViewMouseEvent> event = NewEventObject<Tv8JsViewMouseEvent>(arg);
  event->Set<bool>("handled", false);
  return ContextMenuOf(event);
}

TCommandList TApplication::ViewContextMenu(const TMouseEventArg& arg) {
  if (!fBuiltinEventExists[beContextMenu]) return {};
  const TRef<Tv8JsViewMouseEvent> event = NewV8Event<Tv8JsViewMouseEvent>(Session());
  event->Fill(this, arg);
  return ContextMenuOf(event);
}

TCommandList TApplication::ContextMenuOf(const TRef<Tv8JsViewMouseEvent>& event) {
  const TRef<Tv8Function> handler = Event("contextMenu");
  Variant result;
  // The handler is called synchronously because the menu is needed at once. The event is released
  // on both paths, and a script exception goes on to the caller after that.
  try {
    result = handler->Call<Variant, TRef<Tv8JsObject>>(this, TRef<Tv8JsObject>(event.get()));
  } catch (...) {
    ReleaseViewEvent(TRef<Tv8JsViewEvent>(event.get()));
    throw;
  }
  ReleaseViewEvent(TRef<Tv8JsViewEvent>(event.get()));
  if (IsScriptPromise(result))
    throw EClientError(kClassName, "ContextMenu", -1, esError, "contextMenu handler cannot return a promise.");
  return TCommand::FromArray(GetSession(), nullptr, result);
}

bool TApplication::Close(std::function<void()> onClose, std::function<void()> onDontClose) {
  return Close(std::move(onClose), std::move(onDontClose), {});
}

bool TApplication::Close(std::function<void()> onClose, std::function<void()> onDontClose,
                         std::function<void(const std::string& message)> onFailure) {
  // Without a close handler nobody can object, so the views are closed straight away and false,
  // meaning not cancelled, is returned.
  if (!fBuiltinEventExists[beClose] || !Event("close")) {
    CloseInternal(false, onClose);
    return false;
  }
  const TRef<Tv8JsViewCloseEvent> event = NewEventObject<Tv8JsViewCloseEvent>(nullptr);
  event->Set<bool>("cancel", false);
  TRef<TApplication> self(this);
  return FireHandler(Session(), this, Event("close"), TRef<Tv8JsViewEvent>(event.get()),
                     [self, event, onClose, onDontClose, onFailure](TErrorData* failure) {
                // A caller that passed onFailure gets the message and nothing else: neither
                // onClose nor onDontClose is called, and the application stays open.
                if (failure && onFailure) {
                  onFailure(FailureText(failure));
                  return;
                }
                if (failure) {
                  // A failing handler refuses the close; a host waiting for an answer gets one.
                  self->Session().Error(2, "The close handler of " + self->GetName() +
                                               " failed: " + FailureText(failure));
                  if (onDontClose) onDontClose();
                  return;
                }
                // The flag is read when the handler has settled, so an async handler can still
                // cancel after an await. The return value of this method shows the flag only as it
                // stood when the handler returned.
                if (event->Cancel()) {
                  if (onDontClose) onDontClose();
                } else {
                  self->CloseInternal(false, onClose);
                }
              })
      .Cancel;
}

void TApplication::ForceClose() { CloseInternal(true, {}); }

void TApplication::CloseInternal(bool force, const std::function<void()>& callback) {
  // Closing removes the instance from the cache, which may hold the last reference; this one keeps
  // the object alive until the method ends.
  const TRef<TApplication> self(this);
  if (force) {
    // A copy of the list is walked, since TopmostViewRemoved erases from the member on each round.
    // Views go in reverse order of opening, without being asked whether they may close.
    const std::vector<TRef<TUIView>> views = TopmostViews();
    for (auto it = views.rbegin(); it != views.rend(); ++it) {
      (*it)->FreeUI();
      TopmostViewRemoved(it->get());
    }
    FinishClose(callback);
    return;
  }
  if (TopmostViews().empty()) {
    FinishClose(callback);
    return;
  }
  // The last view first; the next once it really closed.
  const TRef<TUIView> last = TopmostViews().back();
  // Closing proceeds by recursion through this callback: with views A, B and C, C closes first,
  // then B, then A, and the empty list then leads to FinishClose. A view that does not report its
  // closing stops the chain, and the remaining views stay open.
  last->Close(Variant(), [self, last, callback](const Variant&) {
    self->TopmostViewRemoved(last.get());
    last->FreeUI();
    self->CloseInternal(false, callback);
  }, {});
}

void TApplication::FinishClose(const std::function<void()>& callback) {
  // Set before the instance leaves the cache; TopmostViewUnregistered reads it to tell a closed
  // instance, which may be delisted, from one that is only without views at the moment.
  fClosed = true;
  if (fEvents) {
    for (auto& [name, handler] : *fEvents)
      if (handler) handler->MakeWeak();
    fEvents->clear();
  }
  // The handlers are gone from the map, so the flags must go too; a click arriving after the close
  // then takes the path without handler.
  for (bool& flag : fBuiltinEventExists) flag = false;
  // A closed instance is no longer running.
  if (fIsAppInstance && !GetName().empty()) {
    TRef<TApplication> self(this);
    Session().ApplicationCache(GetName()).RemoveInstance(this);
  }
  // The callback comes last, so it finds the application closed, without handlers and no longer
  // among the running instances.
  if (callback) callback();
}

bool TApplication::CheckVisibleTopMostViews() {
  const std::vector<TRef<TUIView>>& views = TopmostViews();
  // Having no top-most view counts as fine, since an application may run without one; the message
  // is for an application whose views exist but are all hidden.
  if (views.empty()) return true;
  for (const TRef<TUIView>& view : views)
    if (view->GetVisible()) return true;
  Session().Error(2, "All application's top-most views are invisible! To make Page/Dialog view visible call Show() method.",
                  Variant(), 1);
  return false;
}

std::vector<TRef<TUIView>>& TApplication::TopmostViews() {
  if (!fTopmostViews) fTopmostViews = std::make_unique<std::vector<TRef<TUIView>>>();
  return *fTopmostViews;
}

void TApplication::TopmostViewAdded(TUIView* view) {
  std::vector<TRef<TUIView>>& views = TopmostViews();
  // A view is listed once and made strong once, so the single MakeWeak in TopmostViewRemoved
  // balances it even if the view is announced twice.
  if (std::none_of(views.begin(), views.end(), [view](const TRef<TUIView>& listed) { return listed.get() == view; })) {
    views.push_back(TRef<TUIView>(view));
    Tv8ObjectHelper::MakeStrong(view);
  }
  // Running while it has a view, listed once however it got there.
  if (!GetName().empty()) Session().ApplicationCache(GetName()).AddInstance(TRef<TApplication>(this));
}

void TApplication::TopmostViewRemoved(TUIView* view) {
  if (!fTopmostViews) return;
  std::vector<TRef<TUIView>>& views = *fTopmostViews;
  const auto it =
      std::find_if(views.begin(), views.end(), [view](const TRef<TUIView>& listed) { return listed.get() == view; });
  if (it == views.end()) return;
  // Erasing the entry may drop the last reference to the view; this one keeps it alive for the
  // MakeWeak call below.
  const TRef<TUIView> held = *it;
  views.erase(it);
  Tv8ObjectHelper::MakeWeak(view);
}

void TApplication::TopmostViewUnregistered(TUIView* view) {
  TopmostViewRemoved(view);
  // An instance made by NewAppInstance stays listed until it closes.
  if (!TopmostViews().empty() || (fIsAppInstance && !fClosed) || GetName().empty()) return;
  const TRef<TApplication> self(this);
  // Reached by a record that was listed merely because it had views, or by an instance already
  // closed. RemoveInstance does nothing when the entry is not there.
  Session().ApplicationCache(GetName()).RemoveInstance(this);
}

std::string TApplication::TopmostViewCaption() {
  std::string caption = GetLabel();
  // An instance may carry no label of its own; the caption is then taken from the application
  // record that Register put into the cache, and stays empty if there is none.
  if (caption.empty() && !GetName().empty())
    if (const TRef<TApplication>& record = Session().ApplicationCache(GetName()).Application) caption = record->GetLabel();
  return caption;
}

void TApplication::ViewReport(int32_t kind, const std::string& text, int32_t depth) {
  Session().Error(kind, text, Variant(), depth);
}

void TApplication::Info_(const std::string& text, int32_t depth) { Session().Error(0, text, Variant(), depth); }
void TApplication::Warning(const std::string& text, int32_t depth) { Session().Error(1, text, Variant(), depth); }
void TApplication::Error(const std::string& text, int32_t depth) { Session().Error(2, text, Variant(), depth); }

// ---------------------------------------------------------------------------------------------
// TApplicationCacheEntry and TApplicationCache

TApplicationCacheEntry::TApplicationCacheEntry() = default;

TApplicationCacheEntry::~TApplicationCacheEntry() {
  for (const TRef<TApplication>& instance : Instances) {
    // An exception that leaves a destructor would end the program, and a failure with one instance
    // should not keep the others strong.
    try {
      instance->MakeWeak();
    } catch (...) {
    }
  }
}

void TApplicationCacheEntry::AddInstance(const TRef<TApplication>& instance) {
  if (!instance) return;
  for (const TRef<TApplication>& kept : Instances)
    if (kept == instance) return;
  // The strong mark keeps the script object of a running application from being collected while it
  // is listed; RemoveInstance and the destructor take it back.
  instance->MakeStrong();
  Instances.push_back(instance);
}

void TApplicationCacheEntry::RemoveInstance(TApplication* instance) {
  for (auto it = Instances.begin(); it != Instances.end(); ++it)
    if (it->get() == instance) {
      // Holds the instance across the erase, so that MakeWeak works on a living object even when
      // the list had the last reference.
      TRef<TApplication> gone = *it;
      Instances.erase(it);
      gone->MakeWeak();
      return;
    }
}

TApplicationCache::TApplicationCache() = default;
TApplicationCache::~TApplicationCache() = default;

TApplicationCacheEntry& TApplicationCache::Get(const std::string& name) {
  if (name.empty()) throw EAssertionFailed("Cannot query ApplicationCache with empty app name!");
  // Asking for an unknown name creates its entry, so the caller gets a usable reference in any
  // case. Names are compared exactly, and the entry may have instances but no Application yet.
  std::shared_ptr<TApplicationCacheEntry>& entry = fDict[name];
  if (!entry) entry = std::make_shared<TApplicationCacheEntry>();
  return *entry;
}

// Finds the application whose folder contains the given file name, or nil. The longest folder
// wins: with "A" and "A.B" registered, a script in "A/B/" starts with both folders and belongs to
// "A.B".
TApplicationCacheEntry* TApplicationCache::Find(const std::string& nameReferer) {
  TApplicationCacheEntry* best = nullptr;
  size_t bestLength = 0;
  for (const auto& [name, entry] : fDict) {
    if (!entry->Application) continue;
    std::string dir;
    try {
      dir = entry->Application->CacheDir();
    } catch (const std::exception&) {
      continue;
    }
    // Exact: on Linux "A/b/" and "A/B/" are two applications.
    if (!dir.empty() && nameReferer.starts_with(dir) && dir.size() > bestLength) {
      best = entry.get();
      bestLength = dir.size();
    }
  }
  return best;
}

void TApplicationCache::Clear() {
  // The entries are destroyed from a local map while fDict is already empty. Their destructors
  // make script objects weak, and anything that reaches the cache meanwhile does not meet a map
  // that is half destroyed.
  auto dict = std::move(fDict);
  fDict.clear();
  dict.clear();
}

std::vector<TRef<TApplication>> TApplicationCache::ApplicationInstances() const {
  std::vector<TRef<TApplication>> result;
  for (const auto& [name, entry] : fDict)
    for (const TRef<TApplication>& instance : entry->Instances)
      if (std::find(result.begin(), result.end(), instance) == result.end()) result.push_back(instance);
  std::stable_sort(result.begin(), result.end(), [](const TRef<TApplication>& a, const TRef<TApplication>& b) {
    // The signed difference keeps the order right when the 32-bit tick counter wraps: for a at
    // 0xFFFFFFF0 and b at 0x00000010 it is -32, so a still counts as older, where a plain
    // comparison would put it last.
    return static_cast<int32_t>(a->InstanceCreationTime() - b->InstanceCreationTime()) < 0;
  });
  return result;
}

// ---------------------------------------------------------------------------------------------
// TApplications

TApplications::TApplications(TSessionBase* session, const TRef<IDataClass>& dataClass, bool)
    : TDataRecords(session, AppClassOr(session, dataClass), false) {
  GetOptions()->SetForceAllFieldsUpdate(true);
}

TApplications::~TApplications() = default;

TRef<TRecords> TApplications::CreateRecords() { return MakeRef<TApplications>(GetSession(), GetDataClass(), false); }

TRef<TRecord> TApplications::CreateRecord() { return MakeRef<TApplication>(GetSession(), GetDataClass(), this); }

std::string TApplications::ObjectType() { return "APP"; }

void TApplications::Assign(TRecords* other) {
  if (other && !dynamic_cast<TApplications*>(other))
    throw EClientError("TApplications", "Assign", -1, esError,
                       ClassNameOf(typeid(*other)) + " cannot be assigned to TApplications");
  TDataRecords::Assign(other);
}

std::string TApplications::CacheDir() {
  auto* session = dynamic_cast<TSession*>(GetSession());
  return session ? session->AppsRootDir() : std::string();
}

void TApplications::Load(const TRef<IData>& data) {
  TDataRecords::Load(data);
  auto* session = dynamic_cast<TSession*>(GetSession());
  const TRef<IDataClass> dataClass = GetDataClass();
  if (!session || !dataClass) return;
  const TRef<TLocalizations> localizations = session->GetLocalizations();
  // A class without localization texts leaves the labels as loaded. The stored label itself serves
  // as the key for the translated text.
  TObjectLocalization* texts = localizations ? localizations->ForObject(dataClass->GetName()) : nullptr;
  if (!texts) return;
  for (int32_t i = 0; i < Count(); ++i) {
    TApplication* app = GetApp(i);
    const std::string type = app ? app->GetType() : std::string();
    // Only records of types "A", "C" and "W" have their labels translated; the others keep the
    // stored text.
    if (type != "A" && type != "C" && type != "W") continue;
    const int32_t label = app->IndexOfField("LABEL");
    if (label < 0) continue;
    // Written by index without a change: the record stays as it was loaded.
    app->InternalSetValueByIndex(label, Variant(texts->Get(app->GetLabel())), false);
  }
}

TApplication* TApplications::GetAppByID(const std::string& id) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (TApplication* app = GetApp(i); app && app->GetID() == id) return app;
  return nullptr;
}

TApplication* TApplications::GetByName(const std::string& name) const {
  // An exact, case-sensitive scan in list order that returns the first match. The list holds the
  // record, so a caller who needs it for longer has to take a reference of its own.
  for (int32_t i = 0; i < Count(); ++i)
    if (TApplication* app = GetApp(i); app && app->GetName() == name) return app;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The session's applications

TApplicationCache& TSession::GetApplicationCache() {
  // Created on first use. The deleter is a plain function pointer, so the session's header can
  // declare the member without knowing the cache class; the code that deletes it is bound here,
  // where the class is complete.
  if (!fApplicationCache)
    fApplicationCache = std::unique_ptr<TApplicationCache, void (*)(TApplicationCache*)>(
        new TApplicationCache(), [](TApplicationCache* cache) { delete cache; });
  return *fApplicationCache;
}

TApplicationCacheEntry& TSession::ApplicationCache(const std::string& name) { return GetApplicationCache().Get(name); }

std::vector<TRef<TApplication>> TSession::ApplicationInstances(const std::string& name) {
  // Returns a copy, so the caller may close instances while walking it. Asking by name creates the
  // cache entry if needed and refuses an empty name.
  return ApplicationCache(name).Instances;
}

std::vector<TRef<TApplication>> TSession::ApplicationInstances() {
  // Does not create the cache: a session that has started no application answers with an empty
  // list.
  return fApplicationCache ? fApplicationCache->ApplicationInstances() : std::vector<TRef<TApplication>>();
}

TRef<TApplicationArguments> TSession::ApplicationArguments() const noexcept {
  // The session stores the arguments under the general script object type, and the cast restores
  // the real class; nil comes back when none were set.
  return TRef<TApplicationArguments>(dynamic_cast<TApplicationArguments*>(fApplicationArguments.get()));
}

void TSession::SetApplicationArguments(const TRef<TApplicationArguments>& args) {
  fApplicationArguments = TRef<Tv8Object>(args.get());
}

void TApplicationArguments::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }

}  // namespace kestrova
