// v8.wrappers.UI.cpp - the script classes of the user-interface facade: the static class "UI" over
// the session's UI manager (dialogs, the file dialog's options, toasts, storages and icons),
// "UISession" and the main window's panes ("UIMainView", "UIToolbar", "UIMainMenu", "UIMessages",
// "UIStatus"). No script makes one of the facade's classes with new.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>

#include "Client.Application.h"
#include "Client.Application.Navigation.h"
#include "Client.Icons.h"
#include "Client.Session.h"
#include "Client.UI.Manager.h"
#include "Client.UI.View.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Variants.h"
#include "v8.Binding.h"
#include "v8.Handles.h"
#include "v8.wrappers.KeyValueStorages.h"
#include "v8.wrappers.classes.h"
#include "v8.wrappers.table.h"

namespace kestrova {

namespace {

//! The manager of the calling context's session, made on first use.
TUIManager& Manager(Tv8Context* context) { return *ScriptSession(context).GetUIManager(); }

//! The options of a file dialog from a script object's keys, read in the order below; without an
//! object every flag stays false (so "open" too, unlike an empty object).
Variant Browse(Tv8Context* context, const Variant& value) {
  const TRef<TBrowseOptions> options = MakeRef<TBrowseOptions>();
  if (auto* object = TTypeHelper::VariantAsObject<Tv8JsObject>(value)) {
    // Reads a flag whose absence has a meaning of its own: a missing, null or empty value gives
    // `absent`, and anything else goes through V2Bool with the same fallback. So an object without
    // "open" gives IsOpen true, while { open: false } gives false.
    const auto flag = [object](const char* key, bool absent) {
      const Variant v = object->Get<Variant>(key);
      return VarIsNullOrEmpty(v) ? absent : V2Bool(v, absent);
    };
    const auto boolean = [object](const char* key) { return object->Get<bool>(key); };
    // Null and empty values become an empty string before V2Str is asked, so a key the script left
    // out does not depend on how V2Str would write it.
    const auto text = [object](const char* key) {
      const Variant v = object->Get<Variant>(key);
      return VarIsNullOrEmpty(v) ? std::string() : V2Str(v);
    };
    // Each read may run a getter of the script's object, so moving a line here changes the order
    // in which a script sees its keys asked for.
    options->IsOpen = flag("open", true);
    options->IsSave = boolean("save");
    options->IsMultiselect = boolean("multiSelect");
    options->PromptOverwrite = flag("promptOverwrite", true);
    options->PickFolders = flag("pickFolders", false);
    options->NoChangeDir = boolean("disableDirectoryChange");
    options->PathMustExist = boolean("pathMustExist");
    options->FileMustExist = boolean("fileMustExist");
    options->ShowHidden = boolean("showHidden");
    options->HideReadOnly = flag("hideReadOnly", false);
    options->AddToRecent = flag("addToRecent", true);
    options->Title = text("title");
    options->Directory = text("directory");
    options->FileName = text("file");
    const std::vector<std::string> filters = TVarUtils::VariantToStringArray(object->Get<Variant>("filter"));
    // Both bounds are inclusive: three filters give 0 to 2, and no filter gives 0 to -1, an array
    // without elements. Filter is therefore set to an array whenever the script passed an object.
    Variant list = Variant::CreateArray(varVariant, 0, static_cast<int32_t>(filters.size()) - 1);
    for (size_t i = 0; i < filters.size(); ++i) list.ArrayPut(static_cast<int32_t>(i), Variant(filters[i]));
    options->Filter = list;
    options->SelectFilter = text("selectFilter");
  }
  // The manager gets a bare pointer; `options` holds the object until the call has returned.
  return Manager(context).Browse(options.get());
}

//! A private file of the icon's bytes in the temporary folder, removed when the guard goes (also
//! when the host raised).
class TIconFile {
public:
  // The path is chosen first, from the icon's format, and the body then creates the file under it.
  // The destructor does not run for an object whose constructor threw, so a failure after the open
  // has to close and unlink here.
  TIconFile(TIcon& icon) : fPath(TemporaryFile(icon.Format())) {
    const Variant data = icon.IconData();
    // The icon's data is either a string whose characters are the bytes or an array of bytes. Both
    // end in one std::string, which may contain zero bytes because the loop below goes by its
    // size.
    const std::string bytes = data.IsString() ? V2Str(data) : TVarUtils::VariantArrayToBytes(data);
    // O_EXCL makes the open fail when the name already exists, a symbolic link included, so no
    // existing file is overwritten. Mode 0600 gives access to the owner alone, and O_CLOEXEC
    // closes the descriptor in a program executed meanwhile.
    const int fd = ::open(fPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw EWriteError("Cannot create the temporary icon file " + fPath + ": " + std::strerror(errno));
    size_t written = 0;
    // A write may take fewer bytes than it was offered: if the first call accepts 4096 of 10000,
    // the next round offers the remaining 5904 from offset 4096. An icon without bytes skips the
    // loop and leaves an empty file.
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      // A signal that arrived before a byte was written is no failure: the same range is offered
      // again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close and unlink may change errno and with it the reason given in
        // the message.
        const int error = errno;
        ::close(fd);
        ::unlink(fPath.c_str());
        throw EWriteError("Cannot write the temporary icon file " + fPath + ": " + std::strerror(error));
      }
      written += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  ~TIconFile() { ::unlink(fPath.c_str()); }
  // A copy would name the same path, and whichever of the two went first would delete the file
  // under the other.
  TIconFile(const TIconFile&) = delete;
  TIconFile& operator=(const TIconFile&) = delete;
  const std::string& Path() const noexcept { return fPath; }

private:
  std::string fPath;
};

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  // The cast to unsigned char is needed for bytes above 127, since tolower has no defined result
  // for a negative char other than EOF.
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

//! The toast's image: an address as it is, a rooted path's address, a stored icon's bytes in a
//! temporary file, or a path beside the calling script; anything but a text none.
void ToastNotify(Tv8Context* context, const Variant& title, const Variant& text, const Variant& launch,
                 const Variant& image) {
  std::string address;
  // Declared outside the branches so that the temporary file lasts until the manager's call at the
  // end has returned. Inside its branch it would be deleted before the host was given its address.
  std::optional<TIconFile> iconFile;
  if (image.IsString()) {
    const std::string name = V2Str(image);
    TIcon* icon = nullptr;
    // The order of the tests decides: a known scheme, a leading slash, the name of a stored icon,
    // and last a relative path. An icon named "info" therefore wins over a file "info" beside the
    // script.
    if (StartsWithNoCase(name, "http://") || StartsWithNoCase(name, "https://") || StartsWithNoCase(name, "ftp://") ||
        StartsWithNoCase(name, "file://")) {
      address = name;
    } else if (!name.empty() && name.front() == '/') {
      address = TPathHelper::FileNameToUriWideStr(name);
    } else if (const TRef<TIcons> icons = ScriptSession(context).GetIcons();
               icons && (icon = icons->GetByName(name)) != nullptr) {
      // Built in place, because the guard can be neither copied nor moved. If the file cannot be
      // written this throws, and the toast is not asked for at all.
      iconFile.emplace(*icon);
      address = TPathHelper::FileNameToUriWideStr(iconFile->Path());
    } else {
      const std::string script = context->CurrentScriptPath();
      const size_t slash = script.rfind('/');
      // For the script "/app/pages/main.js" this is "/app/pages", with which "img/a.png" is then
      // combined. A script path without a slash leaves the directory empty.
      const std::string dir = slash == std::string::npos ? std::string() : script.substr(0, slash);
      address = TPathHelper::FileNameToUriWideStr(TPathHelper::SmartCombine(dir, name));
    }
  }
  // The host's answer is dropped.
  Manager(context).ToastNotify(title, text, launch, Variant(address));
}

//! A message's text: objects and arrays, which have no native text form, as the script's own
//! String() gives them (a warning about an object read as an empty report).
std::string MessageText(Tv8Context* context, const Variant& value) {
  // Null and empty values stay with the native conversion, since the script's String() would write
  // them as "null" or "undefined".
  if (value.IsString() || VarIsNullOrEmpty(value)) return V2Str(value);
  std::string text = V2Str(value);
  if (!text.empty()) return text;
  // Evaluating the bare name gives the context's String function. Calling it runs script code: an
  // object's own toString decides the text and may throw, [1, 2] becomes "1,2" and an object
  // without one "[object Object]".
  const TRef<Tv8Function> toText = context->Eval<TRef<Tv8Function>>("messages.js", "String");
  return toText ? toText->Call<std::string, Variant>(nullptr, value) : text;
}

}  // namespace

// Turns one row of the member table into one registration: the row gives the name, the declaration
// and the async mark, and the chain below supplies the code. Table and chain have to change
// together, because a row without a branch raises at the end.
void UIMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& r) {
  auto* ui = As<TUIManager>(t);
  const std::string_view name = r.Name;
  // A read-only static property over the calling context's manager.
  const auto read = [&](auto get) {
    using V = std::invoke_result_t<decltype(get), Tv8Context*>;
    // V is what the getter returns, so the C++ type a lambda gives back decides the type the
    // script gets. The empty braces stand where a setter would be.
    ui->StaticProperty<V>(r.Name, get, {}, r.Declaration);
  };
  const auto call = [&](auto run) { ui->StaticFunction<void>(r.Name, run, r.Declaration, r.Async); };
  if (r.Kind == TScriptMemberKind::Constructor) {
    ui->New<>(Refused<TUIManager>(r.Class), r.Declaration);
  } else if (name == "hwnd") {
    // A script number is a double, which holds integers exactly up to 2 to the power of 53.
    read([](Tv8Context* c) { return static_cast<double>(Manager(c).HWND()); });
  } else if (name == "menu") {
    read([](Tv8Context* c) { return Manager(c).MainMenu(); });
  } else if (name == "view") {
    read([](Tv8Context* c) { return Manager(c).MainView(); });
  } else if (name == "toolbar") {
    read([](Tv8Context* c) { return Manager(c).Toolbar(); });
  } else if (name == "messages") {
    read([](Tv8Context* c) { return Manager(c).Messages(); });
  } else if (name == "status") {
    read([](Tv8Context* c) { return Manager(c).StatusBar(); });
  } else if (name == "lock") {
    call([](Tv8Context* c) { Manager(c).LockUI(); });
  } else if (name == "unlock") {
    call([](Tv8Context* c) { Manager(c).UnlockUI(); });
  } else if (name == "cursor") {
    // Written out instead of going through `read`, because this property has a setter as well.
    ui->StaticProperty<int32_t>(
        r.Name, [](Tv8Context* c) { return Manager(c).Cursor(); },
        [](Tv8Context* c, const int32_t& v) { Manager(c).Cursor(v); }, r.Declaration);
  } else if (name == "sessions") {
    read([](Tv8Context* c) { return Manager(c).Sessions(); });
  } else if (name == "alert") {
    // The value goes on as it is, whereas confirm and prompt turn theirs into text before the
    // manager sees them.
    ui->StaticFunction<void, Variant>(
        r.Name, [](Tv8Context* c, const Variant& v) { Manager(c).Alert(v); }, r.Declaration, r.Async);
  } else if (name == "confirm") {
    ui->StaticFunction<bool, Variant>(
        r.Name, [](Tv8Context* c, const Variant& q) { return Manager(c).Confirm(V2Str(q)); }, r.Declaration, r.Async);
  } else if (name == "prompt") {
    ui->StaticFunction<Variant, Variant, Variant>(
        r.Name,
        [](Tv8Context* c, const Variant& text, const Variant& input) {
          return Manager(c).Prompt(V2Str(text), V2Str(input));
        },
        r.Declaration, r.Async);
  } else if (name == "navigation") {
    read([](Tv8Context* c) { return ScriptNavigation(c); });
  } else if (name == "icons") {
    // Answers a Variant and not the icons' own type, so that a session without icons can give an
    // empty value.
    read([](Tv8Context* c) {
      const TRef<TIcons> icons = ScriptSession(c).GetIcons();
      return icons ? Variant::FromObject(icons.get()) : Variant();
    });
  } else if (name == "localStorage") {
    // Each read makes a new wrapper for the calling session, as the two storages below do, so a
    // property that a script sets on the wrapper itself is not found at the next read.
    read([](Tv8Context* c) { return ::kestrova::New<TLocalStorageJS>(ScriptSession(c)); });
  } else if (name == "sessionStorage") {
    read([](Tv8Context* c) { return ::kestrova::New<TSessionStorageJS>(ScriptSession(c)); });
  } else if (name == "serverStorage") {
    read([](Tv8Context* c) { return ::kestrova::New<TServerStorageJS>(ScriptSession(c)); });
  } else if (name == "browse") {
    ui->StaticFunction<Variant, Variant>(
        r.Name, [](Tv8Context* c, const Variant& options) { return Browse(c, options); }, r.Declaration, r.Async);
  } else if (name == "toastNotify") {
    ui->StaticFunction<void, Variant, Variant, Variant, Variant>(
        r.Name,
        [](Tv8Context* c, const Variant& title, const Variant& text, const Variant& launch, const Variant& image) {
          ToastNotify(c, title, text, launch, image);
        },
        r.Declaration, r.Async);
  } else {
    throw EAssertionFailed(std::string("UI has no member row ") + r.Name);
  }
}

namespace {

//! show, hide and visible of a pane whose visibility reaches the host.
template <class P>
void PaneMember(TClassTemplate<void>* t, const TScriptMemberRow& r) {
  const std::string_view name = r.Name;
  auto* pane = As<P>(t);
  if (name == "show") {
    // show and hide are the setter of `visible` with a fixed value, so all three members end in
    // the pane's Visible(bool).
    pane->template Function<void>(r.Name, [](Tv8Context*, P* s) { s->Visible(true); }, r.Declaration, r.Async);
  } else if (name == "hide") {
    pane->template Function<void>(r.Name, [](Tv8Context*, P* s) { s->Visible(false); }, r.Declaration, r.Async);
  } else if (name == "visible") {
    pane->template Property<bool>(
        r.Name, [](Tv8Context*, P* s) { return s->Visible(); }, [](Tv8Context*, P* s, const bool& v) { s->Visible(v); },
        r.Declaration);
  } else {
    throw EAssertionFailed(std::string(r.Class) + " has no member row " + r.Name);
  }
}

//! The message kinds: notices without frames, warnings and errors with up to five.
int32_t MessageKind(std::string_view name) {
  if (name == "addInfo") return 0;
  if (name == "addWarning") return 1;
  if (name == "addError") return 2;
  // Not a kind: tells UIPaneMemberRow that the name is some other member of the messages pane.
  return -1;
}

}  // namespace

// The class name picks the type and the member name the code. For UISession and UIMainView an
// unknown name runs on to the throw at the end; the other four hand what they do not know to
// PaneMember, which raises by itself.
void UIPaneMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& r) {
  const std::string_view cls = r.Class, name = r.Name;
  const bool constructor = r.Kind == TScriptMemberKind::Constructor;
  if (cls == "UISession") {
    // The trailing `, void()` discards the registration's result so that the statement can be
    // returned from a void function. The return is needed, since control would otherwise run on to
    // the throw.
    if (constructor) return As<TUISession>(t)->New<>(Refused<TUISession>(r.Class), r.Declaration), void();
    if (name == "sendMessage")
      return As<TUISession>(t)->Function<void, std::string>(
                 r.Name, [](Tv8Context*, TUISession* s, const std::string& text) { s->SendMessage(text); },
                 r.Declaration, r.Async),
             void();
  } else if (cls == "UIMainView") {
    if (constructor) return As<TUIMainView>(t)->New<>(Refused<TUIMainView>(r.Class), r.Declaration), void();
    if (name == "lock")
      return As<TUIMainView>(t)->Function<void>(
                 r.Name, [](Tv8Context*, TUIMainView* s) { s->LockUI(); }, r.Declaration, r.Async),
             void();
    if (name == "unlock")
      return As<TUIMainView>(t)->Function<void>(
                 r.Name, [](Tv8Context*, TUIMainView* s) { s->UnlockUI(); }, r.Declaration, r.Async),
             void();
  } else if (cls == "UIToolbar") {
    if (constructor) return As<TUIToolbar>(t)->New<>(Refused<TUIToolbar>(r.Class), r.Declaration), void();
    return PaneMember<TUIToolbar>(t, r);
  } else if (cls == "UIMainMenu") {
    if (constructor) return As<TUIMainMenu>(t)->New<>(Refused<TUIMainMenu>(r.Class), r.Declaration), void();
    return PaneMember<TUIMainMenu>(t, r);
  } else if (cls == "UIMessages") {
    if (constructor) return As<TUIMessages>(t)->New<>(Refused<TUIMessages>(r.Class), r.Declaration), void();
    // Reported through the session, not the pane.
    if (const int32_t kind = MessageKind(name); kind >= 0)
      return As<TUIMessages>(t)->Function<void, Variant, Variant>(
                 r.Name,
                 [kind](Tv8Context* c, TUIMessages*, const Variant& text, const Variant& handler) {
                   // The kind was fixed at registration, so the name is not compared again on each
                   // call. The text is made before Error is entered: if an object's toString
                   // throws, nothing has been reported yet.
                   ScriptSession(c).Error(kind, MessageText(c, text), handler, 5);
                 },
                 r.Declaration, r.Async),
             void();
    return PaneMember<TUIMessages>(t, r);
  } else if (cls == "UIStatus") {
    if (constructor) return As<TUIStatusBar>(t)->New<>(Refused<TUIStatusBar>(r.Class), r.Declaration), void();
    if (name == "text")
      return As<TUIStatusBar>(t)->Function<void, std::string>(
                 r.Name, [](Tv8Context*, TUIStatusBar* s, const std::string& text) { s->Status(text); },
                 r.Declaration, r.Async),
             void();
    return PaneMember<TUIStatusBar>(t, r);
  }
  throw EAssertionFailed(std::string(r.Class) + " has no member row " + r.Name);
}

}  // namespace kestrova
