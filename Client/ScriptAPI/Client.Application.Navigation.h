// Client.Application.Navigation.h - the navigation part of module Client.Application: the tree of
// stored applications (and, in the development environment, of their document files) that the
// desktop client shows as its application browser. TUINavigation owns the root and rebuilds the
// tree from an application list by the "PARENT" links; TUINavigationNode is one node with its
// text, icons and handlers; TUINavigationNodes is a node's child list. Every visible change
// reaches the host through IUINavigationEvents; a double click launches the node's application
// through a generated script.
//
// Ownership: the session's UI manager holds its navigation (made on first use by Of); the
// navigation holds its root, each list holds its nodes (their script objects strong while
// listed) and each node its child list. A node points at its list and a list at its node without
// holding them. The tree never holds a cycle: a rebuild puts applications whose "PARENT" chain
// does not reach the root under "Orphans", and a list refuses its own node or an ancestor of it.
// Everything runs on the script (main) thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Client.Command.h"
#include "Client.Export.h"
#include "Client.UI.Manager.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

class TApplication;
class TApplications;
class TDocumentFile;
class TIcon;
class TSession;
class Tv8Function;
class TUINavigation;
class TUINavigationNode;
class TUINavigationNodes;

//! The values of one launcher script; every text is data and goes in escaped.
struct KS_CLIENT_API TNavigationLaunch {
  enum TKind : uint8_t { lkHtml, lkWebScript, lkDefault };
  TKind Kind = lkDefault;
  std::string AppClass;   //!< the application's script class name; must be a script identifier
  std::string App;        //!< the application's name
  std::string Label;
  std::string Description;
  std::string ID;
  std::string Url;        //!< the HTML launcher's address
  std::string LastWrite;  //!< the main file's last write time, ISO 8601 UTC
  bool SingleInstance = false;  //!< the default launcher shows a running instance's view
  bool Reload = false;          //!< the reload lines (developer mode, local main file)
  std::string ScriptName;       //!< "<folder of the launched file>/__run.<name>.js"

  //! The script text; EClientError naming the application when AppClass is no identifier.
  std::string Script() const;
  //! The recent-applications setting after a launch of the name: the name first, then the
  //! setting's other names in their order ("#_#" between them, empty ones dropped), six at most.
  static std::string RecentApps(const std::string& current, const std::string& name);
};

//! A node's child list.
class KS_CLIENT_API TUINavigationNodes : public Tv8Object {
public:
  TUINavigationNodes(TUINavigation* navigation, TUINavigationNode* parentNode);
  //! Clears the parent node's reference to it; the nodes are let go without announcement.
  ~TUINavigationNodes() override;

  int32_t Count() const noexcept { return static_cast<int32_t>(_Nodes.size()); }
  //! The node at the position, nil outside the list.
  TUINavigationNode* Get(int32_t index) const;
  //! A new node of this list with the application (no root change) and the file, added.
  TUINavigationNode* Add(TApplication* app, TDocumentFile* file);
  //! The node's owner becomes this list, then it is appended.
  void Add(TUINavigationNode* node);
  //! Appends without changing the node's owner.
  void Append(TUINavigationNode* node);
  //! Removes the node (nothing when it is not listed).
  void Delete(TUINavigationNode* node);
  void Clear();

  TUINavigationNode* ParentNode() const noexcept { return _ParentNode; }
  TUINavigation* Navigation() const noexcept { return _Navigation; }
  const std::vector<TRef<TUINavigationNode>>& Nodes() const noexcept { return _Nodes; }
  void EnsureV8Object();

private:
  friend class TUINavigation;
  friend class TUINavigationNode;
  //! Refuses the list's own node and its ancestors, which would make the tree a cycle.
  void CheckInsert(TUINavigationNode* node) const;
  void Inserted(TUINavigationNode* node);
  void Removed(TUINavigationNode* node);
  //! Appends without announcing (the rebuild announces the whole tree once it is complete).
  void AddQuiet(TUINavigationNode* node);

  TUINavigation* _Navigation;       //!< not counted
  TUINavigationNode* _ParentNode;   //!< not counted
  std::vector<TRef<TUINavigationNode>> _Nodes;
};

//! One node of the tree.
class KS_CLIENT_API TUINavigationNode : public Tv8Object {
public:
  TUINavigationNode(TUINavigation* navigation, TUINavigationNodes* owner);
  ~TUINavigationNode() override;

  const std::string& Text() const noexcept { return _Text; }
  void Text(const std::string& text);
  TIcon* Icon() const noexcept { return _Icon.get(); }
  void Icon(TIcon* icon);
  TIcon* StateIcon() const noexcept { return _StateIcon.get(); }
  void StateIcon(TIcon* icon);
  TIcon* OverlayIcon() const noexcept { return _OverlayIcon.get(); }
  void OverlayIcon(TIcon* icon);

  TApplication* App() const noexcept { return _App.get(); }
  //! "Cannot change the Root Application!" for the root's application without allowRootChange.
  void App(TApplication* app, bool allowRootChange);
  TDocumentFile* File() const noexcept { return _File.get(); }
  void File(TDocumentFile* file);

  //! The child list, made on first use.
  TUINavigationNodes* Nodes();
  //! The child list when it was made, else nil.
  TUINavigationNodes* NodesIfAny() const noexcept { return _Nodes.get(); }
  TUINavigationNode* Parent() const noexcept;
  TUINavigationNodes* Owner() const noexcept { return _Owner; }
  TUINavigation* Navigation() const noexcept { return _Navigation; }
  bool IsRoot() const noexcept { return _Owner == nullptr; }

  void Expand(bool recursive, bool notifyHost);
  void Collapse(bool recursive, bool notifyHost);
  //! The host's answer; False without host.
  bool Expanded();
  void Focus();
  bool Focused();

  //! A script function becomes the handler, anything else removes it; the previous handler as
  //! an object variant (unassigned when none).
  Variant Click(const Variant& handler);
  //! Calls the handler with the node as receiver; unassigned without one.
  Variant Click();
  Variant DblClick(const Variant& handler);
  //! The handler's value; without one the launch of the node's application (unassigned).
  Variant DblClick();
  Variant ContextMenu(const Variant& handler);
  TCommandList ContextMenu();
  bool RunningApp() const noexcept { return _RunningApp; }
  //! The launch a double click without handler makes of the node's application: its values and
  //! the name its script runs under; "Application is missing index file and cannot be run!" for
  //! an application of type "A" without main file. Nothing is run.
  TNavigationLaunch Launcher();

  void Delete();
  void Remove();

  bool IsChildOf(const std::string& appName) const;
  TUINavigationNode* FindApp(const std::string& name);
  TUINavigationNode* FindApp(const std::function<bool(TUINavigationNode*)>& predicate);
  std::vector<TUINavigationNode*> FindApps(const std::string& name);
  std::vector<TUINavigationNode*> FindApps(const std::function<bool(TUINavigationNode*)>& predicate);
  TUINavigationNode* FindFile(const std::string& path);
  TUINavigationNode* FindFile(TDocumentFile* file);
  TUINavigationNode* FindPath(const std::string& path);

  void DetachFromManager();
  void EnsureV8Object();

private:
  friend class TUINavigation;
  friend class TUINavigationNodes;
  void Changed();
  void SetIcon(TRef<TIcon>& slot, TIcon* icon);
  Variant SetHandler(TRef<Tv8Function>& slot, const Variant& handler);
  //! The launch of a double click without handler.
  void Launch();
  TSession* Session() const;
  template <class F>
  void Walk(F&& visit);

  TUINavigation* _Navigation;   //!< not counted
  TUINavigationNodes* _Owner;   //!< not counted
  TRef<TUINavigationNodes> _Nodes;
  bool _FilesPopulated = false;
  TRef<TApplication> _App;
  TRef<TDocumentFile> _File;
  std::string _Text;
  TRef<TIcon> _Icon, _StateIcon, _OverlayIcon;
  TRef<Tv8Function> _ClickHandler, _DblClickHandler, _ContextMenuHandler;
  bool _RunningApp = false;
};

//! The session's navigation tree.
class KS_CLIENT_API TUINavigation : public TUINavigationModel {
public:
  explicit TUINavigation(TUIManager* manager);
  //! Detaches the tree and lets the root, the placeholder file and the orphans application go.
  ~TUINavigation() override;
  //! The manager's navigation, made on first use.
  static TUINavigation* Of(TUIManager* manager);
  //! The application of that name (exact) in the session's tree when one is built, else nil:
  //! the look-ups use it before they read the list, and build no tree for it.
  static TApplication* BuiltApp(TSession& session, const std::string& name);

  TApplications* Source() const noexcept { return _Source.get(); }
  //! The rebuild from the list (nil: an empty tree below the root).
  void Source(TApplications* applications);
  //! The root, made on first use over the first application without parent; "Init (root)
  //! Application is missing. Client cannot be initializaed!" without one, and no root is kept.
  TUINavigationNode* Root();
  //! The root when one was made, else nil.
  TUINavigationNode* RootIfAny() const noexcept { return _Root.get(); }

  TUINavigationNode* Focused();
  void Focused(TUINavigationNode* node);
  TUINavigationNode* FindApp(const std::string& name);
  TUINavigationNode* FindApp(const std::function<bool(TUINavigationNode*)>& predicate);
  std::vector<TUINavigationNode*> FindApps(const std::string& name);
  std::vector<TUINavigationNode*> FindApps(const std::function<bool(TUINavigationNode*)>& predicate);
  TUINavigationNode* FindFile(const std::string& path);

  void Show();
  void Hide();
  bool Visible() const noexcept { return _Visible; }
  void Visible(bool flag);
  bool ShowSearchBox() const noexcept { return _ShowSearchBox; }
  void ShowSearchBox(bool flag);
  void LockUI();
  void UnlockUI();
  void Clear() override;
  TDocumentFile* DummyFile();
  TApplication* OrphansApp();
  TUIManager* UI() const noexcept { return _UI; }
  void DetachFromManager() override;
  void EnsureV8Object();

  //! The host's navigation interface while navigation events go through, else nil.
  IUINavigationEvents* Events() const noexcept;
  //! The host's navigation interface (for the focus), nil without.
  IUINavigationEvents* FocusEvents() const noexcept;
  TSession* Session() const noexcept;

private:
  friend class TUINavigationNode;
  //! Announces every node below the node, parents first.
  void AnnounceBelow(TUINavigationNode* node);

  TUIManager* _UI;  //!< not counted
  TRef<TUINavigationNode> _Root;
  TRef<TApplications> _Source;
  bool _ShowSearchBox = true;
  bool _Visible = true;
  TRef<TDocumentFile> _DummyFile;
  TRef<TApplication> _OrphansApp;
};

}  // namespace kestrova
