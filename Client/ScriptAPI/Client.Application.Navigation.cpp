// Client.Application.Navigation.cpp - the navigation tree: the rebuild from an application list,
// the root, the nodes' host announcements, the searches, the expansion into document files and
// the launch of a node's application through a generated script.
#include "Client.Application.Navigation.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "Client.Application.h"
#include "Client.DocumentFile.h"
#include "Client.DocumentFiles.h"
#include "Client.Icons.h"
#include "Client.Session.Context.h"
#include "Client.Session.h"
#include "Common.Condition.h"
#include "Common.Exception.h"
#include "Common.JS.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Serialization.Context.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"
#include "v8.Eval.h"
#include "v8.Handles.h"
#include "v8.Values.h"

namespace kestrova {

namespace {

namespace fs = std::filesystem;

const char* const kClassName = "TUINavigationNode";
// Key in the session's local settings. Launch reads and rewrites it after a successful start.
const char* const kRecentApps = "System.Dashboard.recentApps";
// Stands between the names in the stored text, as in "A#_#B". RecentApps splits at it and joins
// with it, so both directions must use the same text.
const char* const kRecentSeparator = "#_#";
// Upper limit of the stored names, with the one just launched counted in.
constexpr size_t kRecentCount = 6;

// ---- the launcher scripts

//! The lines of the HTML launcher through its push line; the web-script launcher shares them.
std::vector<std::string> RunnerLines(bool webScript) {
  // The push line has to stay the last element: Script takes lines.size() - 1 as its index, and
  // Join treats the line after that index differently. The generated class wraps a FileView, and
  // its run(url) does no more than set the view's source, so calling run again on a living
  // instance shows another address.
  return {webScript ? "//js WEB app Node.DblClick handler implementation" : "//WEB app Node.DblClick handler implementation",
          "(async ()=>{",
          "  class {APPCLASS}Runner extends App {",
          webScript ? "    constructor(args) {" : "     constructor(args) {",
          "        super();",
          "        class Page extends PageView {",
          "            constructor(app) {",
          "               super(app);",
          "               this.appView = new FileView(this);",
          "               this.appView.align = Align.Client;",
          "               this.appView.kind = \".html\";",
          "            }",
          "        }",
          "        this.pageView = new Page(this);",
          "    }",
          "    run(url) {",
          "        this.pageView.appView.source = url;",
          "    }",
          "  }",
          "  App.__descs.push({ __dir: \"\", __path: \"\", __class: \"{APPCLASS}Runner\", __id: \"{ID}\", __name: "
          "\"{APPCLASS}Runner\", __label: \"{APP_LABEL}\", __desc: \"{APP_DESC}\", __time: new Date() });"};
}

void Append(std::vector<std::string>& to, std::initializer_list<const char*> lines) {
  to.insert(to.end(), lines.begin(), lines.end());
}

// Drops the loaded module when its registered descriptor is older than the main file on disk, so
// that an import after these lines reads the file again. They must therefore stand before the
// import line. The flag changes nothing but a blank at the end of the condition.
void ReloadLines(std::vector<std::string>& to, bool trailingBlank) {
  to.emplace_back("  let desc = App.__descs.findLast(d => d.__name == \"{APP}\");");
  to.emplace_back(trailingBlank ? "  if(desc && desc.__time < new Date(\"{LASTWRITE}\")) "
                                : "  if(desc && desc.__time < new Date(\"{LASTWRITE}\"))");
  to.emplace_back("     unrequire(\"kestrova:{APP}\");");
}

//! The lines joined by CR LF; the line after the push line (index pushLine) follows a LF alone.
std::string Join(const std::vector<std::string>& lines, size_t pushLine) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    // With three lines a, b, c and pushLine 1 the text is a CR LF b LF c: the separator before
    // index 2 is the short one. A pushLine of SIZE_MAX wraps to 0 when 1 is added, and index 0
    // gets no separator, so CR LF is used throughout.
    if (i) text += i == pushLine + 1 ? "\n" : "\r\n";
    text += lines[i];
  }
  return text;
}

//! The text of a value inside a double-quoted script literal: escaped, without the quotes.
std::string LiteralBody(const std::string& value) {
  // The script templates bring their own double quotes around the placeholders, so the first and
  // last character of the quoted form are cut off and just the escaped text between them is kept.
  const std::string quoted = JSQuotedString(value);
  return quoted.substr(1, quoted.size() - 2);
}

//! Replaces every placeholder in one pass, so that a value holding a placeholder's text stays as
//! it is.
std::string Substitute(const std::string& text, const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  out.reserve(text.size() + 256);
  // Inserted values are not scanned again, as i moves on in the source text alone. For
  // "{{APPCLASS}}" and the class Shop, the first brace matches no key and is copied, the
  // placeholder after it becomes Shop, and the last brace is copied, which gives "{Shop}", the
  // destructuring form the import lines need.
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    // The keys end in a closing brace, so "{APP}" cannot match the start of "{APP_LABEL}" or
    // "{APPCLASS}" and the order of the pairs does not matter.
    if (text[i] == '{')
      for (const auto& [key, value] : values)
        if (text.compare(i, key.size(), key) == 0) {
          out += value;
          i += key.size();
          replaced = true;
          break;
        }
    // A brace that starts no known placeholder is ordinary script text and goes through unchanged.
    if (!replaced) out += text[i++];
  }
  return out;
}

// The dot is part of the prefix: "WEB.Shop" and plain "WEB" count, "WEBSHOP" does not.
bool IsWebName(const std::string& name) { return SameText(name, "WEB") || StartsText(name, "WEB."); }

//! The address of a web application's HTML file: its name without the first "WEB." (or "WEB").
std::string WebAddress(const std::string& name) {
  // The search runs on the upper-case copy, while the cut is made in the original name, so the
  // rest keeps its spelling. "web.Shop" gives "/web/Shop".
  const std::string upper = UpperAscii(name);
  size_t at = upper.find("WEB.");
  size_t length = 4;
  // Without "WEB." the bare "WEB" is looked for, so the name "WEB" gives "/web/". A name with
  // neither is appended whole.
  if (at == std::string::npos) {
    at = upper.find("WEB");
    length = 3;
  }
  std::string rest = name;
  // The match need not be at the start: in "My.Web.Shop" it is found at position 3 and four
  // characters go, which leaves "/web/My.Shop".
  if (at != std::string::npos) rest.erase(at, length);
  return "/web/" + rest;
}

}  // namespace

// Puts the name first and lets the stored names follow in their old order, without the name
// itself, so that a relaunched application moves to the front. "A#_#B#_#C" with B becomes
// "B#_#A#_#C". When the limit is reached, the oldest names at the end fall away.
std::string TNavigationLaunch::RecentApps(const std::string& current, const std::string& name) {
  std::vector<std::string> names{name};
  const std::string_view separator = kRecentSeparator;
  // The last entry has no separator behind it: its end is set to the text's size, and the next
  // start then lies beyond the size, which ends the loop. An empty text passes once with an empty
  // entry, which is skipped.
  for (size_t from = 0; from <= current.size() && names.size() < kRecentCount;) {
    size_t to = current.find(separator, from);
    if (to == std::string::npos) to = current.size();
    const std::string entry = current.substr(from, to - from);
    if (!entry.empty() && entry != name) names.push_back(entry);
    from = to + separator.size();
  }
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) joined += (i ? kRecentSeparator : "") + names[i];
  return joined;
}


// Builds the lines for the launch kind, joins them and fills in the values. All three forms are an
// async function called at once, so evaluating the text yields a promise that Launch can wait for.
std::string TNavigationLaunch::Script() const {
  // Checked before anything is built, because the class name is inserted as code, in class
  // declarations and new expressions, where escaping cannot help.
  if (!JSIsBindingName(AppClass))
    throw EClientError(kClassName, "DblClick", -1, esError,
                       "Cannot run application \"%s\": its class name \"%s\" is no script identifier",
                       {Variant(App), Variant(AppClass)});
  std::vector<std::string> lines;
  // Stands for "no push line"; the default launcher leaves it so.
  size_t pushLine = SIZE_MAX;
  if (Kind == lkHtml) {
    lines = RunnerLines(false);
    pushLine = lines.size() - 1;
    // An instance with the same id is shown again instead of opening a second one. In both cases
    // run gets the address, so an open view is also reloaded from it.
    Append(lines, {"  let app = App.instances.find(a => a.id === \"{ID}\");  ", "  if (app && app.views)",
                   "      app.views[0].show();", "  else", "     app = new {APPCLASS}Runner();", "  if (app.run)",
                   "      app.run(\"{URL}\");", "})()"});
  } else if (Kind == lkWebScript) {
    lines = RunnerLines(true);
    pushLine = lines.size() - 1;
    // The empty first line is the one that follows the push line, so it is the one joined by a LF
    // alone.
    Append(lines, {"", "  let url = \"\";", "  const path = require(\"path\");", "  const fs = require(\"fs/promises\");"});
    if (Reload) ReloadLines(lines, false);
    // The imported class's run result decides what the runner shows: an HTTPResponse is written to
    // a temporary file whose extension follows its content type, an absolute path is used as it
    // is, and other text is taken as HTML and written to a temporary file. The runner is then
    // found by id or created, as in the HTML launcher.
    Append(lines,
           {"  const {{APPCLASS}} = await import(\"kestrova:{APP}\");", "  if( !{APPCLASS} ) {",
            "      ui.messages.addWarning(\"Cannot start app {APP}. {APPCLASS} class does not exist in app:{APP}\");",
            "      return false;", "  }", "  let app = new {APPCLASS}();", "  if (!app.run) ",
            "      ui.messages.addWarning(\"Javascript WEB app {APP} must have run() method that returns either html "
            "content or an absolute file path containing desired content (with appropriate file extension).\");",
            "  var res = await app.run();", "  if (res instanceof HTTPResponse) {",
            "    url = env.getTempFile(res.header(\"Content-Type\").startsWith(\"text/html\") ? \".html\" : \".txt\");",
            "    await fs.writeFile(url, res.data, \"utf8\");", "  }",
            "  else if (typeof res === \"string\" || res instanceof String) {", "    if (path.isAbsolute(res)) {",
            "       url = res;", "    }", "    else {", "      url = env.getTempFile(\".html\");",
            "      await fs.writeFile(url, res, \"utf8\");", "    }", "  }", "",
            "  let runner = App.instances.find( a => a.id === \"{ID}\" );", "  if (runner && runner.views)",
            "      runner.views[0].show();", "  else", "     runner = new {APPCLASS}Runner();", "  if (runner.run)",
            "      runner.run(url);", "})()"});
  } else {
    lines = {"//default Node.DblClick handler implementation", "(async ()=>{"};
    if (Reload) ReloadLines(lines, true);
    Append(lines, {"  const {{APPCLASS}} = await import(\"kestrova:{APP}\");", "  if( !{APPCLASS} ) {",
                   "    ui.messages.addWarning(\"Cannot start app {APP}. {APPCLASS} class does not exist in app:{APP}\");",
                   "    return;", "  }"});
    // Placed after the import and before the constructor call: if the class has an instance with a
    // view, that view is shown and the script returns without making another.
    if (SingleInstance)
      Append(lines, {"  let view = {APPCLASS}.instances[0]?.views[0];", "  if (view) {", "    view.show();",
                     "    return;", "  }"});
    // The view lock covers construction alone, and finally releases it even when the constructor
    // throws. The variable is declared with var because it is used after the try block, where a
    // let would be out of scope. Awaiting run keeps the launcher's promise open until the
    // application's run settles.
    Append(lines, {"  ui.view.lock();", "  try {", "    var app = new {APPCLASS}();", "  }", "  finally {",
                   "    ui.view.unlock();", "  }", "  if (app.run)", "    await app.run();", "})()"});
  }
  // Every value but the class name (an identifier, checked above) sits inside a double-quoted
  // literal: it goes in escaped, so that no stored text becomes code.
  return Substitute(Join(lines, pushLine), {{"{APPCLASS}", AppClass},
                                            {"{APP_LABEL}", LiteralBody(Label)},
                                            {"{APP_DESC}", LiteralBody(Description)},
                                            {"{APP}", LiteralBody(App)},
                                            {"{ID}", LiteralBody(ID)},
                                            {"{URL}", LiteralBody(Url)},
                                            {"{LASTWRITE}", LiteralBody(LastWrite)}});
}

// ---------------------------------------------------------------------------------------------
// TUINavigationNodes

TUINavigationNodes::TUINavigationNodes(TUINavigation* navigation, TUINavigationNode* parentNode)
    : Tv8Object(navigation ? navigation->Session() : nullptr), _Navigation(navigation), _ParentNode(parentNode) {}

// Nodes can outlive the list through other references, so their back pointer is cleared here, or
// Parent would follow it to a destroyed list. Nodes put in by Append may belong to another list
// and keep that owner. The host is not told, unlike in Clear.
TUINavigationNodes::~TUINavigationNodes() {
  for (const TRef<TUINavigationNode>& node : _Nodes) {
    if (node->_Owner == this) node->_Owner = nullptr;
    Tv8ObjectHelper::MakeWeak(node.get());
  }
  _Nodes.clear();
}

// An index outside 0 to Count() - 1 gives null instead of an error.
TUINavigationNode* TUINavigationNodes::Get(int32_t index) const {
  return index >= 0 && index < Count() ? _Nodes[static_cast<size_t>(index)].get() : nullptr;
}

// Add and Append call this before they change anything, so a refused node leaves the list and the
// node's owner as they were. With B below A, adding A to B's list fails: the walk starts at B and
// meets A next.
void TUINavigationNodes::CheckInsert(TUINavigationNode* node) const {
  if (!node) throw Exception("A navigation node list cannot hold nil.");
  // Walking up from the list's node: the node must not be one of them, or the tree would loop.
  for (const TUINavigationNode* up = _ParentNode; up; up = up->Parent())
    if (up == node)
      throw Exception("A navigation node cannot be added below itself or one of its descendants.");
}

// The application is set before the file because App clears the file, text and icons. With a file,
// its short name and icon then replace those of the application; with null the node goes on
// showing the application. The list holds the reference that keeps the returned node alive.
TUINavigationNode* TUINavigationNodes::Add(TApplication* app, TDocumentFile* file) {
  const TRef<TUINavigationNode> node = MakeRef<TUINavigationNode>(_Navigation, this);
  node->App(app, false);
  node->File(file);
  Add(node.get());
  return node.get();
}

// Makes this list the node's owner, which is what Parent, IsChildOf and Remove go by.
void TUINavigationNodes::Add(TUINavigationNode* node) {
  CheckInsert(node);
  node->_Owner = this;
  _Nodes.emplace_back(node);
  Inserted(node);
}

// Unlike Add, leaves the owner alone: the node is listed and searched here too, but its Parent
// still follows the list that owns it.
void TUINavigationNodes::Append(TUINavigationNode* node) {
  CheckInsert(node);
  _Nodes.emplace_back(node);
  Inserted(node);
}

// Neither looks for a loop nor tells the host. Source may use it because it has sorted out the
// parent cycles beforehand and announces the finished tree through AnnounceBelow.
void TUINavigationNodes::AddQuiet(TUINavigationNode* node) {
  node->_Owner = this;
  _Nodes.emplace_back(node);
  Tv8ObjectHelper::MakeStrong(node);
}

// The MakeStrong is matched by the MakeWeak in Removed or in the list's destructor. The node is
// already in the list when the host hears of it.
void TUINavigationNodes::Inserted(TUINavigationNode* node) {
  Tv8ObjectHelper::MakeStrong(node);
  if (IUINavigationEvents* host = _Navigation ? _Navigation->Events() : nullptr) host->NodeAdded(_ParentNode, node, this);
}

void TUINavigationNodes::Removed(TUINavigationNode* node) {
  Tv8ObjectHelper::MakeWeak(node);
  if (IUINavigationEvents* host = _Navigation ? _Navigation->Events() : nullptr)
    host->NodeRemoved(_ParentNode, node, this);
}

// A node that is not in this list is ignored. The node is out of the list and without its owner
// before the host is told, so a host that looks at the tree during the announcement sees the final
// state.
void TUINavigationNodes::Delete(TUINavigationNode* node) {
  const auto at = std::find_if(_Nodes.begin(), _Nodes.end(), [node](const auto& n) { return n.get() == node; });
  if (at == _Nodes.end()) return;
  const TRef<TUINavigationNode> keep = *at;  // the node lives through its announcement
  _Nodes.erase(at);
  // A node that came in through Append still belongs to another list, and that link must stay.
  if (keep->_Owner == this) keep->_Owner = nullptr;
  Removed(keep.get());
}

// Takes the last node until none is left, with one removal announced per node. The end of the list
// is read anew on each turn, as Delete changes the vector.
void TUINavigationNodes::Clear() {
  while (!_Nodes.empty()) Delete(_Nodes.back().get());
}

void TUINavigationNodes::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }

// ---------------------------------------------------------------------------------------------
// TUINavigationNode

TUINavigationNode::TUINavigationNode(TUINavigation* navigation, TUINavigationNodes* owner)
    : Tv8Object(navigation ? navigation->Session() : nullptr), _Navigation(navigation), _Owner(owner) {}

// Releases the handlers that SetHandler made strong. The child list may be held elsewhere and live
// on, so its pointer to this node is cleared; its nodes then report no parent.
TUINavigationNode::~TUINavigationNode() {
  for (TRef<Tv8Function>* handler : {&_ClickHandler, &_DblClickHandler, &_ContextMenuHandler})
    if (*handler) (*handler)->MakeWeak();
  if (_Nodes) _Nodes->_ParentNode = nullptr;
}

// Null once the node is detached from its navigation, so callers have to test it.
TSession* TUINavigationNode::Session() const { return _Navigation ? _Navigation->Session() : nullptr; }

void TUINavigationNode::Changed() {
  if (IUINavigationEvents* host = _Navigation ? _Navigation->Events() : nullptr) host->NodeChanged(this);
}

// An unchanged text is not announced, which spares the host a needless update.
void TUINavigationNode::Text(const std::string& text) {
  if (text == _Text) return;
  _Text = text;
  Changed();
}

// Shared by the three icon setters; compares by identity, so setting the same icon object again
// stays silent.
void TUINavigationNode::SetIcon(TRef<TIcon>& slot, TIcon* icon) {
  if (slot.get() == icon) return;
  slot = TRef<TIcon>(icon);
  Changed();
}

void TUINavigationNode::Icon(TIcon* icon) { SetIcon(_Icon, icon); }
void TUINavigationNode::StateIcon(TIcon* icon) { SetIcon(_StateIcon, icon); }
void TUINavigationNode::OverlayIcon(TIcon* icon) { SetIcon(_OverlayIcon, icon); }

// Starts from a blank node: the file, the text and all three icons are reset before the
// application's values are read. A null application leaves the node blank and returns without an
// announcement.
void TUINavigationNode::App(TApplication* app, bool allowRootChange) {
  // The first assignment to a root passes, as it has no application yet. Later ones need
  // allowRootChange, which Source gives when a single application takes the root's place.
  if (_App && !allowRootChange && IsRoot()) throw Exception("Cannot change the Root Application!");
  _File = nullptr;
  _App = TRef<TApplication>(app);
  _Text.clear();
  _Icon = _StateIcon = _OverlayIcon = nullptr;
  if (!app) return;
  _Text = app->GetLabel();
  _Icon = TRef<TIcon>(app->GetIcon());
  TSession* session = Session();
  // The modified mark needs all of it: developer mode, a check-out by this user and actual
  // changes.
  if (session && session->IsDeveloperMode() && app->IsCheckedOutByMe() && app->IsModified())
    if (const TRef<TIcons> icons = session->GetIcons()) _StateIcon = TRef<TIcon>(icons->GetByName("isModified"));
  Changed();
}

// Null merely drops the file; text and icons stay as App set them.
void TUINavigationNode::File(TDocumentFile* file) {
  _File = TRef<TDocumentFile>(file);
  if (!file) return;
  // The placeholder is known by its address, not by its content. It shows "..." and is not
  // announced as a change. The field is read directly, so that this test does not create a
  // placeholder.
  if (_Navigation && file == _Navigation->_DummyFile.get()) {
    _Text = "...";
    _Icon = _StateIcon = _OverlayIcon = nullptr;
    return;
  }
  _Text = file->GetShortName();
  _Icon = TRef<TIcon>(file->GetIcon());
  _StateIcon = _OverlayIcon = nullptr;
  Changed();
}

// Creates the child list on first use. Code that just wants to look, such as Walk, tests _Nodes
// itself, so that leaves do not get empty lists.
TUINavigationNodes* TUINavigationNode::Nodes() {
  if (!_Nodes) _Nodes = MakeRef<TUINavigationNodes>(_Navigation, this);
  return _Nodes.get();
}

// The parent is not stored but reached through the owning list. It is null for the root, for a
// removed node and for one whose list's node is gone.
TUINavigationNode* TUINavigationNode::Parent() const noexcept { return _Owner ? _Owner->_ParentNode : nullptr; }

// In IDE mode the first call replaces the placeholder by nodes for the files; later calls just
// pass the request to the host. One level is filled here: the recursive flag goes to the host and
// is not acted on by this method.
void TUINavigationNode::Expand(bool recursive, bool notifyHost) {
  if (!_Navigation || !_Navigation->UI()) return;
  TSession* session = Session();
  if (session && session->IsIDEMode() && !_FilesPopulated) {
    // Set before the filling starts: Add announces nodes to the host, and an Expand of this node
    // from there must not fill the list a second time.
    _FilesPopulated = true;
    TUINavigationNodes* children = Nodes();
    TDocumentFile* dummy = _Navigation->DummyFile();
    // The loop must end right after the deletion, because Delete erases from the vector being
    // walked and so invalidates the iteration.
    for (const TRef<TUINavigationNode>& child : children->_Nodes)
      if (child->_File.get() == dummy) {
        children->Delete(child.get());
        break;
      }
    // A node with a file lists what lies in that file's folder, a node with an application alone
    // lists the application's top level.
    TDocumentFiles* files = _File ? _File->Files() : (_App ? _App->Files() : nullptr);
    if (files) {
      for (int32_t i = 0; i < files->Count(); ++i) {
        TDocumentFile* file = files->Get<TDocumentFile>(i);
        if (!file) continue;
        if (file->GetShortName().empty()) {
          // A file without short name is the folder's own content: fetched, shown by none.
          _Navigation->UI()->LockUI();
          try {
            // The lock is released on both ways out; a failure in Retrieve travels on to the
            // caller after the unlock.
            file->Retrieve();
          } catch (...) {
            _Navigation->UI()->UnlockUI();
            throw;
          }
          _Navigation->UI()->UnlockUI();
          continue;
        }
        TUINavigationNode* node = children->Add(_App.get(), file);
        // A folder gets the placeholder as its child, so that it can be opened; its own Expand
        // exchanges it for the real content.
        if (file->GetIsFolder()) node->Nodes()->Add(_App.get(), dummy);
      }
      // What the working folder holds beside the stored files (made there by tools) shows too.
      std::error_code ec;
      const std::string dir = files->CacheDir();
      if (!dir.empty() && fs::is_directory(dir, ec) && _App) {
        // A path below the application's folder is named relative to it: with the root "/c/app/",
        // "/c/app/src/a.js" becomes "src/a.js", and its slashes then become the document path
        // separator. A path outside the root is named by its last part.
        const std::string root = WithDelimiter(_App->FilesCacheDir());
        const auto nameOf = [&root](const std::string& path) {
          std::string name = path.rfind(root, 0) == 0 ? path.substr(root.size()) : fs::path(path).filename().string();
          return ReplaceAll(name, "/", TDocumentFile::PathSeparator());
        };
        std::vector<fs::directory_entry> entries;
        // With the error code given, a folder that cannot be opened yields an empty iteration
        // instead of an exception.
        for (const auto& entry : fs::directory_iterator(dir, ec)) entries.push_back(entry);
        // The directory iterator promises no order, so the entries are sorted by path to give the
        // tree a stable one.
        std::sort(entries.begin(), entries.end());
        // Folders come before files, hence two passes. FindPath searches this node's subtree,
        // where the stored files were added above, so an entry that is already shown is not added
        // twice.
        for (const auto& entry : entries)
          if (entry.is_directory(ec) && !FindPath(entry.path().string())) {
            const TRef<TDocumentFile> folder =
                MakeRef<TDocumentFile>(session, static_cast<IRecordOwner*>(nullptr), _App.get(), _File.get());
            folder->SetShortName(nameOf(entry.path().string()));
            folder->SetIsFolder(true);
            children->Add(_App.get(), folder.get())->Nodes()->Add(_App.get(), dummy);
          }
        // Regular files alone are taken here; other kinds of entry, such as sockets, match neither
        // pass.
        for (const auto& entry : entries)
          if (entry.is_regular_file(ec) && !FindFile(entry.path().string())) {
            const TRef<TDocumentFile> file =
                MakeRef<TDocumentFile>(session, static_cast<IRecordOwner*>(nullptr), _App.get(), _File.get());
            file->SetShortName(nameOf(entry.path().string()));
            children->Add(_App.get(), file.get());
          }
      }
    }
  }
  // Reached outside IDE mode as well, where the host is told though nothing was filled in.
  if (notifyHost)
    if (IUINavigationEvents* host = _Navigation->Events()) host->ExpandNode(this, true, recursive);
}

// The children are kept; collapsing is purely a matter of the host, so without notifyHost nothing
// happens.
void TUINavigationNode::Collapse(bool recursive, bool notifyHost) {
  if (!notifyHost) return;
  if (IUINavigationEvents* host = _Navigation ? _Navigation->Events() : nullptr) host->ExpandNode(this, false, recursive);
}

// The tree does not record the expansion state itself; without a host the answer is false.
bool TUINavigationNode::Expanded() {
  IUINavigationEvents* host = _Navigation ? _Navigation->Events() : nullptr;
  return host ? host->IsExpanded(this) : false;
}

void TUINavigationNode::Focus() {
  if (_Navigation) _Navigation->Focused(this);
}

bool TUINavigationNode::Focused() { return _Navigation && _Navigation->Focused() == this; }

// Exchanges a handler and answers the former one, or an empty value when there was none. A value
// that yields no function clears the slot. The local reference keeps the old function alive after
// it is made weak and dropped from the slot, until it is in the answer.
Variant TUINavigationNode::SetHandler(TRef<Tv8Function>& slot, const Variant& handler) {
  const TRef<Tv8Function> previous = slot;
  Tv8Function* function = TTypeHelper::VariantAsObject<Tv8Function>(handler);
  // The same function again changes nothing; its strong hold is neither released nor taken twice.
  if (function == slot.get()) return previous ? TTypeHelper::ObjectToVariant(previous.get()) : Variant();
  if (slot) slot->MakeWeak();
  slot = TRef<Tv8Function>(function);
  if (slot) slot->MakeStrong();
  return previous ? TTypeHelper::ObjectToVariant(previous.get()) : Variant();
}

Variant TUINavigationNode::Click(const Variant& handler) { return SetHandler(_ClickHandler, handler); }

Variant TUINavigationNode::Click() {
  if (!_ClickHandler) return Variant();
  // The handler may replace or clear itself while it runs, so a local reference holds the function
  // until the call returns.
  const TRef<Tv8Function> handler = _ClickHandler;
  return handler->Call<Variant>(this);
}

Variant TUINavigationNode::DblClick(const Variant& handler) { return SetHandler(_DblClickHandler, handler); }

Variant TUINavigationNode::DblClick() {
  // A handler set on the node takes the place of the launch altogether; its result is passed on.
  if (_DblClickHandler) {
    const TRef<Tv8Function> handler = _DblClickHandler;
    return handler->Call<Variant>(this);
  }
  Launch();
  return Variant();
}

Variant TUINavigationNode::ContextMenu(const Variant& handler) { return SetHandler(_ContextMenuHandler, handler); }

// Asks the handler first, then the application for its commands; a node with neither has an empty
// menu.
TCommandList TUINavigationNode::ContextMenu() {
  if (_ContextMenuHandler) {
    const TRef<Tv8Function> handler = _ContextMenuHandler;
    const Variant value = handler->Call<Variant>(this);
    // The commands are returned straight from this call, so a result that arrives later could not
    // be used and is refused with an error.
    if (dynamic_cast<Tv8Promise*>(value.RawInterface()))
      throw Exception("Context menu handler cannot return a promise.");
    return TCommand::FromArray(_App ? _App->GetSession() : Session(), this, value);
  }
  if (_App) return _App->Commands();
  return {};
}

// Collects what the script needs without running anything. Without an application, or for a type
// other than "A" with neither a main nor an HTML file, the answer is an empty launch.
TNavigationLaunch TUINavigationNode::Launcher() {
  TNavigationLaunch launch;
  TApplication* app = _App.get();
  if (!app) return launch;
  const std::string type = app->GetType();
  const std::string name = app->GetName();
  TDocumentFile* main = app->Main();
  TDocumentFile* html = app->MainHtml();
  if (!main && !html) {
    if (type == "A") throw Exception("Application is missing index file and cannot be run!");
    return launch;
  }
  TSession* session = Session();
  launch.AppClass = app->GetAppClassName();
  launch.App = name;
  launch.Label = app->GetLabel();
  launch.Description = app->GetDescription();
  launch.ID = app->GetID();
  // The HTML file wins when both exist, for the kind as well as for the folder the script name is
  // placed in.
  TDocumentFile* launched = html ? html : main;
  if (html) {
    launch.Kind = TNavigationLaunch::lkHtml;
    launch.Url = WebAddress(name);
  } else {
    launch.Kind = IsWebName(name) ? TNavigationLaunch::lkWebScript : TNavigationLaunch::lkDefault;
    // Without a main file on disk there is no write time to compare, so the reload lines stay out.
    if (RegularFileExists(main->Path())) {
      launch.LastWrite = DateTimeToISO8601(main->PathLastWriteTime());
      launch.Reload = session && session->IsDeveloperMode();
    }
    // Tests the single bit 16 of the flags: 24 & 16 is 16 and sets it, 8 & 16 is 0 and does not.
    launch.SingleInstance = (app->GetFlags() & 16) != 0;
  }
  launch.ScriptName = TDocumentFile::PathFolder(launched->Path()) + "/__run." + name + ".js";
  return launch;
}

// Evaluates the generated script and returns while it may still be running; the outcome is handled
// by the two callbacks. Types other than "A", "C" and "W" are passed over in silence.
void TUINavigationNode::Launch() {
  if (!_App) return;
  const std::string type = _App->GetType();
  if (type != "A" && type != "C" && type != "W") return;
  const std::string name = _App->GetName();
  if (!_App->Main() && !_App->MainHtml()) {
    if (type == "A") throw Exception("Application is missing index file and cannot be run!");
    return;
  }
  TSession* session = Session();
  if (!session) return;
  // Done before the running check, so the cache entry is renewed even when the launch itself is
  // then skipped.
  session->ApplicationCache(name).Application = _App;
  // A further double click is ignored until the running launch settles. As the default script
  // awaits the application's run, that lasts until run has finished.
  if (_RunningApp) return;
  // Must be reset on each way out: in the success step, in the failure step and in the catch
  // below. A missed one would leave the node unable to launch again.
  _RunningApp = true;
  try {
    const TNavigationLaunch launch = Launcher();
    const std::string& scriptName = launch.ScriptName;
    const std::string script = launch.Script();
    // The recent list takes applications of type "A" started by the default launcher; HTML and
    // web-script launches are left out, as are names beginning with "System.Internals".
    const bool recent = launch.Kind == TNavigationLaunch::lkDefault && type == "A" && !name.starts_with("System.Internals");
    // The steps run once the script settles; the node may be gone by then, so they hold it.
    const TRef<TUINavigationNode> self(this);
    // The launcher's promise is fulfilled without a value, which reaches no success callback:
    // it runs as it is, and its outcome reaches the steps through a promise that answers [true].
    const Variant started = JSEval<Variant>(*session, scriptName, script);
    // A rejection is not caught in this small function, so it passes through then and arrives at
    // the failure callback below. Promise.resolve also accepts a value that is no promise.
    const TRef<Tv8Function> settle =
        JSEval<TRef<Tv8Function>>(*session, TDocumentFile::PathFolder(scriptName) + "/__settle.js",
                                  "(launched) => Promise.resolve(launched).then(() => [true])");
    settle->Call<Variant, TRef<Tv8JsObject>>(
        nullptr, TRef<Tv8JsObject>(TTypeHelper::VariantAsObject<Tv8JsObject>(started)),
        [self, session, recent, name](const Variant&) {
          self->_RunningApp = false;
          if (session->IsDeveloperMode())
            for (const TRef<TApplication>& instance : session->ApplicationCache(name).Instances)
              instance->CheckVisibleTopMostViews();
          if (!recent) return;
          // The stored text is read when the launch succeeds, not when it starts, so names added
          // by other launches in the meantime are kept.
          if (const TRef<ISettingsStorage> settings = session->GetLocalSettings())
            settings->SetValue(kRecentApps, Variant(TNavigationLaunch::RecentApps(
                                                V2Str(settings->ValueDefault(kRecentApps, Variant(std::string()))),
                                                name)));
        },
        [self, session, name](TErrorData& error) {
          self->_RunningApp = false;
          // A failed launch is shown: the double click must not end in silence.
          session->Error(2, "Application " + name + " could not be run: " +
                                (error._error ? Utf16ToUtf8(error._error) : std::string()));
          error._handled = true;
        });
  } catch (...) {
    // Covers failures before the callbacks are attached, such as a refused class name or a script
    // that cannot be evaluated. The caller gets the exception.
    _RunningApp = false;
    throw;
  }
}

// Deletes the document file when the node has one, otherwise the application, and then takes the
// node out of the tree. If the deletion raises, the node stays. The application's main file is
// refused before anything is touched.
void TUINavigationNode::Delete() {
  if (_File && _App) {
    if (_App->Main() == _File.get()) throw Exception("Cannot delete app's index.(m)js file!");
    _File->Delete();
  } else if (_App) {
    _App->Delete();
  }
  Remove();
}

// The list may hold the last reference, so this node can be gone when the call returns; nothing
// may use its members afterwards.
void TUINavigationNode::Remove() {
  if (_Owner) _Owner->Delete(this);
}

// Begins at the parent: the node's own application does not count.
bool TUINavigationNode::IsChildOf(const std::string& appName) const {
  // The tree holds no cycle (the lists refuse one), so the walk ends at the root.
  for (const TUINavigationNode* up = Parent(); up; up = up->Parent())
    if (up->_App && up->_App->GetName() == appName) return true;
  return false;
}

template <class F>
void TUINavigationNode::Walk(F&& visit) {
  // Depth first, this node first, then the children in order; an explicit stack, so that a deep
  // tree needs no deep native stack. visit answers false to stop.
  std::vector<TUINavigationNode*> stack{this};
  // The stack holds plain pointers, so visit must not remove nodes from the tree. A node's
  // children are read after its visit.
  while (!stack.empty()) {
    TUINavigationNode* node = stack.back();
    stack.pop_back();
    if (!visit(node)) return;
    // Pushed in reverse so that the first child is popped first: children 1, 2, 3 go on as 3, 2,
    // 1.
    if (node->_Nodes)
      for (auto it = node->_Nodes->_Nodes.rbegin(); it != node->_Nodes->_Nodes.rend(); ++it) stack.push_back(it->get());
  }
}

// Includes this node in the search; with several nodes for one application the first in walking
// order is returned.
TUINavigationNode* TUINavigationNode::FindApp(const std::string& name) {
  return FindApp([&name](TUINavigationNode* n) { return n->_App && n->_App->GetName() == name; });
}

TUINavigationNode* TUINavigationNode::FindApp(const std::function<bool(TUINavigationNode*)>& predicate) {
  TUINavigationNode* found = nullptr;
  Walk([&](TUINavigationNode* n) {
    if (predicate(n)) found = n;
    // Answering false at the first match ends the walk, so no later match can replace it.
    return found == nullptr;
  });
  return found;
}

std::vector<TUINavigationNode*> TUINavigationNode::FindApps(const std::string& name) {
  return FindApps([&name](TUINavigationNode* n) { return n->_App && n->_App->GetName() == name; });
}

std::vector<TUINavigationNode*> TUINavigationNode::FindApps(const std::function<bool(TUINavigationNode*)>& predicate) {
  std::vector<TUINavigationNode*> found;
  Walk([&](TUINavigationNode* n) {
    if (predicate(n)) found.push_back(n);
    // Goes on after a match, so the result lists the matches in walking order.
    return true;
  });
  return found;
}

// Nodes showing the placeholder are skipped, as it stands for content not yet read and not for a
// file of its own.
TUINavigationNode* TUINavigationNode::FindFile(const std::string& path) {
  if (!_Navigation) return nullptr;
  TDocumentFile* dummy = _Navigation->_DummyFile.get();
  return FindApp([&](TUINavigationNode* n) {
    return n->_File && n->_File.get() != dummy && AnsiSameText(n->_File->Path(), path);
  });
}

// Compares by identity, not by path. A null argument therefore finds the first node without a
// file.
TUINavigationNode* TUINavigationNode::FindFile(TDocumentFile* file) {
  return FindApp([file](TUINavigationNode* n) { return n->_File.get() == file; });
}

TUINavigationNode* TUINavigationNode::FindPath(const std::string& path) {
  TDocumentFile* dummy = _Navigation ? _Navigation->_DummyFile.get() : nullptr;
  // An application's cache folder is compared with a closing slash and a document's path without:
  // for "/c/app" the application must have "/c/app/", a file node "/c/app".
  const std::string folder = path + "/";
  return FindApp([&](TUINavigationNode* n) {
    if (n->_App && AnsiSameText(n->_App->CacheDir(), folder)) return true;
    return n->_File && n->_File.get() != dummy && AnsiSameText(n->_File->Path(), path);
  });
}

// Clears the navigation pointer in the nodes and their lists, since script code may hold them
// longer than the navigation lives. Afterwards they find no session and no host, and their methods
// test for that.
void TUINavigationNode::DetachFromManager() {
  Walk([](TUINavigationNode* n) {
    n->_Navigation = nullptr;
    if (n->_Nodes) n->_Nodes->_Navigation = nullptr;
    return true;
  });
}

void TUINavigationNode::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }

// ---------------------------------------------------------------------------------------------
// TUINavigation

TUINavigation::TUINavigation(TUIManager* manager)
    : TUINavigationModel(manager ? manager->Session() : nullptr), _UI(manager) {}

// The nodes are detached while the root still reaches them all; nodes that others hold would
// otherwise keep a pointer to the destroyed navigation.
TUINavigation::~TUINavigation() {
  if (_Root) {
    _Root->DetachFromManager();
    Tv8ObjectHelper::MakeWeak(_Root.get());
    _Root = nullptr;
  }
  _DummyFile = nullptr;
  _OrphansApp = nullptr;
}

// Creates the navigation on first use and hands it to the manager, whose reference is meant to
// keep the returned pointer valid.
TUINavigation* TUINavigation::Of(TUIManager* manager) {
  if (auto* navigation = dynamic_cast<TUINavigation*>(manager->Navigation())) return navigation;
  const TRef<TUINavigation> made = MakeRef<TUINavigation>(manager);
  manager->Navigation(TRef<TUINavigationModel>(made.get()));
  return made.get();
}

// Just looks: unlike Of it creates no navigation, and it answers null when no node shows the
// application.
TApplication* TUINavigation::BuiltApp(TSession& session, const std::string& name) {
  auto* navigation = dynamic_cast<TUINavigation*>(session.GetUIManager()->Navigation());
  TUINavigationNode* node = navigation ? navigation->FindApp(name) : nullptr;
  return node ? node->App() : nullptr;
}

TSession* TUINavigation::Session() const noexcept { return _UI ? _UI->Session() : nullptr; }

// Null while the manager has navigation events switched off. Announcements go through here, so
// that one switch silences them during a rebuild.
IUINavigationEvents* TUINavigation::Events() const noexcept {
  return _UI && _UI->NavigationEventsEnabled() ? _UI->NavigationEvents() : nullptr;
}

// Ignores the switch, so focus can be read and set while tree announcements are off.
IUINavigationEvents* TUINavigation::FocusEvents() const noexcept { return _UI ? _UI->NavigationEvents() : nullptr; }

// Looks the root application up on first use, as the first one whose "PARENT" is null, and keeps
// the node for later calls. Without a session or such an application it raises.
TUINavigationNode* TUINavigation::Root() {
  if (_Root) return _Root.get();
  TSession* session = Session();
  if (!session) throw Exception("Init (root) Application is missing. Client cannot be initializaed!");
  const TRef<TApplications> list = MakeRef<TApplications>(session, nullptr, false);
  list->GetCondition()->Where("PARENT", coIsNull, Variant(), false);
  list->Open();
  // The root is kept only once it has its application: a failed look-up leaves none behind.
  if (list->Count() == 0) throw Exception("Init (root) Application is missing. Client cannot be initializaed!");
  const TRef<TUINavigationNode> root = MakeRef<TUINavigationNode>(this, nullptr);
  root->App(list->GetApp(0), true);
  _Root = root;
  Tv8ObjectHelper::MakeStrong(_Root.get());
  // The root has no parent and no list, hence the two nulls; outside IDE mode it is not announced.
  if (session->IsIDEMode())
    if (IUINavigationEvents* host = Events()) host->NodeAdded(nullptr, _Root.get(), nullptr);
  return _Root.get();
}

// Rebuilds the tree below the root from a flat list: first the nodes, then the check for cycles,
// then the links, and at the end one announcement of the whole. Null leaves an empty tree.
void TUINavigation::Source(TApplications* applications) {
  _Source = TRef<TApplications>(applications);
  // Runs with events on, so the host is told of the old top-level nodes leaving before the new
  // ones come.
  if (_Root && _Root->_Nodes) _Root->_Nodes->Clear();
  TUINavigationNode* root = Root();
  if (applications) {
    TSession* session = Session();
    const int32_t count = applications->Count();
    // A single application in IDE mode becomes the root itself and is opened at once. This way
    // ends early, with the host told by the ordinary calls along it.
    if (session->IsIDEMode() && count == 1) {
      TApplication* app = applications->GetApp(0);
      root->App(app, true);
      root->Nodes()->Add(app, DummyFile());
      root->Expand(true, true);
      root->Focus();
      return;
    }
    // Off before the first new node: the host hears of none until the tree is whole.
    _UI->NavigationEventsEnabled(false);
    try {
      // Prepared in any case, but linked into the tree further down just for administrators and
      // when it has children.
      const TRef<TUINavigationNode> orphans = MakeRef<TUINavigationNode>(this, nullptr);
      orphans->App(OrphansApp(), false);
      if (const TRef<TIcons> icons = session->GetIcons()) orphans->Icon(icons->GetByName("folder"));
      // First pass: a node per application; an identifier maps to its position in the list, the
      // top-level ones to the root (kRoot).
      constexpr size_t kRoot = SIZE_MAX;
      std::unordered_map<std::string, size_t> positions;
      std::vector<TRef<TUINavigationNode>> made(static_cast<size_t>(count));
      std::vector<std::string> parents(static_cast<size_t>(count));
      positions.reserve(static_cast<size_t>(count));
      for (size_t i = 0; i < made.size(); ++i) {
        TApplication* app = applications->GetApp(static_cast<int32_t>(i));
        const Variant parent = app->GetValueByName("PARENT");
        parents[i] = VarHasValue(parent) ? V2Str(parent) : std::string();
        // Top-level applications get no node of their own; their identifiers lead to the root, and
        // made[i] stays null, which the later passes test for.
        if (parents[i].empty()) {
          positions[app->GetID()] = kRoot;
          continue;
        }
        made[i] = MakeRef<TUINavigationNode>(this, nullptr);
        made[i]->App(app, false);
        positions[app->GetID()] = i;
      }
      // Three answers: no value when the parent is not in the list, kRoot for the root, otherwise
      // the parent's position.
      const auto parentOf = [&](size_t i) {
        const auto found = positions.find(parents[i]);
        return found == positions.end() ? std::optional<size_t>() : std::optional<size_t>(found->second);
      };
      // The applications on a "PARENT" cycle (one that is its own parent among them) never reach
      // the root: they go under "Orphans" like those whose parent is missing. Each application is
      // walked once, so that the check stays linear in the list.
      std::vector<uint8_t> state(made.size(), 0);  // 0 not seen, 1 on the walk, 2 done
      std::vector<bool> onCycle(made.size(), false);
      std::vector<size_t> path;
      for (size_t start = 0; start < made.size(); ++start) {
        if (!made[start] || state[start]) continue;
        path.clear();
        // Follows the parents from one start. With parents 0 to 1, 1 to 2 and 2 to 1 the path is
        // 0, 1, 2 and the next is 1, already on the walk: 1 and 2 are marked, 0 is not. So 0 is
        // placed below 1, and 1 and 2 go under "Orphans".
        for (size_t at = start;;) {
          state[at] = 1;
          path.push_back(at);
          const std::optional<size_t> next = parentOf(at);
          // A missing parent, the root or a node done earlier ends the walk without a new cycle:
          // anything on a cycle with a done node would have been walked along with it.
          if (!next || *next == kRoot || state[*next] == 2) break;
          if (state[*next] == 1) {
            for (auto it = std::find(path.begin(), path.end(), *next); it != path.end(); ++it) onCycle[*it] = true;
            break;
          }
          at = *next;
        }
        for (size_t i : path) state[i] = 2;
      }
      // Second pass: each node below its parent, or below "Orphans".
      const bool ide = session->IsIDEMode();
      // All nodes exist by now, so a child may stand before its parent in the list.
      for (size_t i = 0; i < made.size(); ++i) {
        TUINavigationNode* node = made[i].get();
        if (!node) continue;
        const std::optional<size_t> parent = parentOf(i);
        if (!parent || onCycle[i])
          orphans->Nodes()->AddQuiet(node);
        else
          (*parent == kRoot ? root : made[*parent].get())->Nodes()->AddQuiet(node);
        // A node of these types without children so far gets the placeholder, so that it can be
        // opened and its files read then.
        if (ide) {
          const std::string type = node->_App->GetType();
          if ((type == "A" || type == "M" || type == "W") && !(node->_Nodes && node->_Nodes->Count()))
            node->Nodes()->Add(node->_App.get(), DummyFile());
        }
      }
      const TSessionUser* user = session->GetLoggedUser();
      if (user && user->IsAdministrator() && orphans->_Nodes && orphans->_Nodes->Count() > 0)
        root->Nodes()->AddQuiet(orphans.get());
    } catch (...) {
      // The switch is turned back on before the exception leaves, or the host would hear of no
      // later change.
      _UI->NavigationEventsEnabled(true);
      throw;
    }
    _UI->NavigationEventsEnabled(true);
  }
  if (IUINavigationEvents* host = Events()) {
    AnnounceBelow(root);
    host->SourceChanged(_Source.get());
  }
}

// Announces what lies below the node, not the node itself. For children A and B, with A1 below A,
// the order is A, B, A1. The lists are walked as they stand, so the host must not change them from
// NodeAdded.
void TUINavigation::AnnounceBelow(TUINavigationNode* node) {
  IUINavigationEvents* host = Events();
  if (!host || !node->_Nodes) return;
  // Parents first, each node with its parent and its list.
  std::vector<TUINavigationNode*> stack{node};
  while (!stack.empty()) {
    TUINavigationNode* parent = stack.back();
    stack.pop_back();
    if (!parent->_Nodes) continue;
    for (const TRef<TUINavigationNode>& child : parent->_Nodes->_Nodes) host->NodeAdded(parent, child.get(), parent->_Nodes.get());
    for (auto it = parent->_Nodes->_Nodes.rbegin(); it != parent->_Nodes->_Nodes.rend(); ++it) stack.push_back(it->get());
  }
}

TUINavigationNode* TUINavigation::Focused() {
  IUINavigationEvents* host = FocusEvents();
  return host ? host->GetFocused() : nullptr;
}

void TUINavigation::Focused(TUINavigationNode* node) {
  if (IUINavigationEvents* host = FocusEvents()) host->SetFocused(node);
}

// The searches use _Root as it is and do not call Root, so looking for something before the tree
// exists finds nothing and triggers no query.
TUINavigationNode* TUINavigation::FindApp(const std::string& name) { return _Root ? _Root->FindApp(name) : nullptr; }

TUINavigationNode* TUINavigation::FindApp(const std::function<bool(TUINavigationNode*)>& predicate) {
  return _Root ? _Root->FindApp(predicate) : nullptr;
}

std::vector<TUINavigationNode*> TUINavigation::FindApps(const std::string& name) {
  return _Root ? _Root->FindApps(name) : std::vector<TUINavigationNode*>();
}

std::vector<TUINavigationNode*> TUINavigation::FindApps(const std::function<bool(TUINavigationNode*)>& predicate) {
  return _Root ? _Root->FindApps(predicate) : std::vector<TUINavigationNode*>();
}

TUINavigationNode* TUINavigation::FindFile(const std::string& path) { return _Root ? _Root->FindFile(path) : nullptr; }

// Records the state even without a host, and tells the host each time; the setter Visible is the
// one that skips an unchanged value.
void TUINavigation::Show() {
  _Visible = true;
  if (IUISessionEvents* host = _UI ? _UI->SessionEvents() : nullptr) host->NavigationVisible(true);
}

void TUINavigation::Hide() {
  _Visible = false;
  if (IUISessionEvents* host = _UI ? _UI->SessionEvents() : nullptr) host->NavigationVisible(false);
}

void TUINavigation::Visible(bool flag) {
  if (flag == _Visible) return;
  flag ? Show() : Hide();
}

void TUINavigation::ShowSearchBox(bool flag) {
  _ShowSearchBox = flag;
  if (IUINavigationEvents* host = Events()) host->ShowSearchBox(this, flag);
}

void TUINavigation::LockUI() {
  if (IUISessionEvents* host = _UI ? _UI->SessionEvents() : nullptr) host->NavigationLockUI();
}

void TUINavigation::UnlockUI() {
  if (IUISessionEvents* host = _UI ? _UI->SessionEvents() : nullptr) host->NavigationUnlockUI();
}

// Drops the tree, the source and the two helper objects without announcing it. The navigation
// remains usable: the next Root call looks the root up again.
void TUINavigation::Clear() {
  if (_Root) {
    Tv8ObjectHelper::MakeWeak(_Root.get());
    _Root = nullptr;
  }
  _Source = nullptr;
  _DummyFile = nullptr;
  _OrphansApp = nullptr;
}

// One object serves all unopened nodes, which is why the code can recognise it by comparing
// pointers.
TDocumentFile* TUINavigation::DummyFile() {
  if (!_DummyFile)
    _DummyFile = MakeRef<TDocumentFile>(Session(), static_cast<IRecordOwner*>(nullptr), nullptr, nullptr);
  return _DummyFile.get();
}

// Exists in memory to give the "Orphans" node an application with a name and label; made once and
// reused by later rebuilds.
TApplication* TUINavigation::OrphansApp() {
  if (!_OrphansApp) {
    _OrphansApp = MakeRef<TApplication>(Session(), TRef<IDataClass>(), static_cast<IRecordOwner*>(nullptr));
    // Values only, no edit: a user who may not change applications sees the node all the same.
    _OrphansApp->InternalSetValueByName("NAME", Variant(std::string("Orphans")), false);
    _OrphansApp->InternalSetValueByName("LABEL", Variant(std::string("Orphans")), false);
  }
  return _OrphansApp.get();
}

// The nodes are detached first, then the manager pointer is cleared, after which Session and both
// event getters answer null.
void TUINavigation::DetachFromManager() {
  if (_Root) _Root->DetachFromManager();
  _UI = nullptr;
}

void TUINavigation::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }

}  // namespace kestrova
