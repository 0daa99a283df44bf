// UIHostTestSupport.h - the recording desktop host of the user-interface tests: one counted object
// that implements the three host interfaces, records every call (the method as
// "Interface.Method", the arguments in order, which optional pointers were given and their targets
// on entry) and answers what the test sets per method. Its count shows what the model holds of
// it, and a watched manager lets it tell which interface each release let go of. Beside it the
// fixture of the user-interface tests (UITest).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Client.Session.Context.h"
#include "Client.UI.Host.h"
#include "Client.UI.Manager.h"
#include "Common.Exception.h"
#include "Common.Utils.Variants.h"
#include "ScriptContextTestSupport.h"

namespace kestrova::test {

//! A value as the tests read it: "nil" for unassigned, texts in double quotes, arrays as
//! "[a, b]", an object or interface as "object", anything else as its text.
inline std::string Shown(const Variant& value) {
  if (value.IsEmpty()) return "nil";
  if (value.IsArray()) {
    std::string text = "[";
    for (int32_t i = 0; i < value.ArrayCount(); ++i)
      text += (i ? ", " : "") + Shown(value.ArrayGet(value.ArrayLowBound() + i));
    return text + "]";
  }
  if (value.IsString()) return "\"" + V2Str(value) + "\"";
  if (value.RawInterface() || value.Type() == varObject) return "object";
  if (value.Type() == varBoolean) return V2Bool(value, false) ? "true" : "false";
  return V2Str(value);
}

//! One call the host received.
struct TUIHostCall {
  std::string Method;        //!< "IUISessionEvents.ToolbarVisible" ...
  std::vector<Variant> Args;  //!< in order; a model object by address (unassigned for nil)
  std::vector<bool> Given;    //!< per argument: false only for an optional pointer not given
  //! The call as text: "Method(a, b)" with the arguments Shown, "-" for a pointer not given.
  std::string Text() const {
    std::string text = Method + "(";
    for (size_t i = 0; i < Args.size(); ++i) text += (i ? ", " : "") + (Given[i] ? Shown(Args[i]) : std::string("-"));
    return text + ")";
  }
};

//! The recording host.
class TRecordingUIHost : public TInterfacedObject,
                         public IUIViewEvents,
                         public IUISessionEvents,
                         public IUINavigationEvents {
public:
  std::vector<TUIHostCall> Calls;
  //! What a method answers (its result, converted to the result's type; unassigned: the type's
  //! empty value). A rectangle, point or extent answers a variant array of its fields.
  std::map<std::string, Variant> Answers;
  //! What a method writes through its given pointers and in/out arguments, by argument position;
  //! an unassigned entry leaves the target as it is.
  std::map<std::string, std::vector<Variant>> Outs;
  //! A method that raises an Exception with the text once it recorded the call.
  std::map<std::string, std::string> Throws;
  //! The answer of IUISessionEvents.Sessions.
  std::vector<uint64_t> SessionHandles;
  //! The answer of IUINavigationEvents.GetFocused.
  TUINavigationNode* Focused = nullptr;
  //! One entry per release: the interface the watched manager let go of ("IUIViewEvents" ...),
  //! "release" when it let go of none or no manager is watched.
  std::vector<std::string> Releases;
  //! Told of each release, with its entry.
  std::function<void(const std::string&)> OnRelease;

  //! The calls as texts, in order.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const TUIHostCall& call : Calls) texts.push_back(call.Text());
    return texts;
  }
  //! Tells releases apart by what the manager holds of the host: watch once the host is attached.
  void Watch(TUIManager* manager) {
    fWatched = manager ? manager->Link() : TRef<Tv8ObjectLink>();
    fHeld = Held();
  }

  // ---- counting

  int32_t _Release() override {
    const std::vector<std::string> now = Held();
    std::string released = "release";
    for (const std::string& name : fHeld)
      if (std::find(now.begin(), now.end(), name) == now.end()) released = name;
    fHeld = now;
    Releases.push_back(released);
    if (OnRelease) OnRelease(released);
    return TInterfacedObject::_Release();
  }

  // ---- IUIViewEvents

  void CreateView(TUIView* view, TRef<IInterface>& implementation, bool& visible, bool& topMost,
                  bool& border) override {
    Record("IUIViewEvents.CreateView", {Ptr(view), Ptr(implementation.get()), Variant(visible), Variant(topMost),
                                        Variant(border)});
    Out("IUIViewEvents.CreateView", 2, &visible);
    Out("IUIViewEvents.CreateView", 3, &topMost);
    Out("IUIViewEvents.CreateView", 4, &border);
  }
  void BeforeDestroyView(TUIView* view, IInterface* implementation) override {
    Record("IUIViewEvents.BeforeDestroyView", {Ptr(view), Ptr(implementation)});
  }
  void DestroyView(TUIView* view, IInterface* implementation) override {
    Record("IUIViewEvents.DestroyView", {Ptr(view), Ptr(implementation)});
  }
  void SetParent(TUIView* view, TUIView* parent) override {
    Record("IUIViewEvents.SetParent", {Ptr(view), Ptr(parent)});
  }
  std::string GetName(TUIView* view) override { return V2Str(Record("IUIViewEvents.GetName", {Ptr(view)})); }
  void SetName(TUIView* view, const std::string& name) override {
    Record("IUIViewEvents.SetName", {Ptr(view), Variant(name)});
  }
  void SetCaption(TUIView* view, const std::string& caption) override {
    Record("IUIViewEvents.SetCaption", {Ptr(view), Variant(caption)});
  }
  int32_t GetAlign(TUIView* view) override { return V2Int(Record("IUIViewEvents.GetAlign", {Ptr(view)}), 0); }
  void SetAlign(TUIView* view, int32_t align, bool changed) override {
    Record("IUIViewEvents.SetAlign", {Ptr(view), Variant(align), Variant(changed)});
  }
  int32_t GetCursor(TUIView* view) override { return V2Int(Record("IUIViewEvents.GetCursor", {Ptr(view)}), 0); }
  void SetCursor(TUIView* view, int32_t cursor) override {
    Record("IUIViewEvents.SetCursor", {Ptr(view), Variant(cursor)});
  }
  void SetTabStop(TUIView* view, bool tabStop) override {
    Record("IUIViewEvents.SetTabStop", {Ptr(view), Variant(tabStop)});
  }
  int32_t GetTabOrder(TUIView* view) override { return V2Int(Record("IUIViewEvents.GetTabOrder", {Ptr(view)}), 0); }
  void SetTabOrder(TUIView* view, int32_t order) override {
    Record("IUIViewEvents.SetTabOrder", {Ptr(view), Variant(order)});
  }
  void SetBounds(TUIView* view, float left, float top, float width, float height) override {
    Record("IUIViewEvents.SetBounds", {Ptr(view), Variant::FromSingle(left), Variant::FromSingle(top),
                                       Variant::FromSingle(width), Variant::FromSingle(height)});
  }
  TUIRectF GetBounds(TUIView* view) override {
    const Variant a = Record("IUIViewEvents.GetBounds", {Ptr(view)});
    return {Field<float>(a, 0), Field<float>(a, 1), Field<float>(a, 2), Field<float>(a, 3)};
  }
  int32_t GetLeft(TUIView* view) override { return V2Int(Record("IUIViewEvents.GetLeft", {Ptr(view)}), 0); }
  void SetLeft(TUIView* view, int32_t left) override { Record("IUIViewEvents.SetLeft", {Ptr(view), Variant(left)}); }
  int32_t GetWidth(TUIView* view) override { return V2Int(Record("IUIViewEvents.GetWidth", {Ptr(view)}), 0); }
  void SetWidth(TUIView* view, int32_t width) override {
    Record("IUIViewEvents.SetWidth", {Ptr(view), Variant(width)});
  }
  int32_t GetHeight(TUIView* view) override { return V2Int(Record("IUIViewEvents.GetHeight", {Ptr(view)}), 0); }
  void SetHeight(TUIView* view, int32_t height) override {
    Record("IUIViewEvents.SetHeight", {Ptr(view), Variant(height)});
  }
  int32_t GetTop(TUIView* view) override { return V2Int(Record("IUIViewEvents.GetTop", {Ptr(view)}), 0); }
  void SetTop(TUIView* view, int32_t top) override { Record("IUIViewEvents.SetTop", {Ptr(view), Variant(top)}); }
  void GetMargins(TUIView* view, int32_t* left, int32_t* top, int32_t* right, int32_t* bottom) override {
    const char* m = "IUIViewEvents.GetMargins";
    Record(m, {Ptr(view), Target(left), Target(top), Target(right), Target(bottom)},
           {true, left != nullptr, top != nullptr, right != nullptr, bottom != nullptr});
    Out(m, 1, left);
    Out(m, 2, top);
    Out(m, 3, right);
    Out(m, 4, bottom);
  }
  void SetMargins(TUIView* view, const int32_t* left, const int32_t* top, const int32_t* right,
                  const int32_t* bottom) override {
    Record("IUIViewEvents.SetMargins", {Ptr(view), Target(left), Target(top), Target(right), Target(bottom)},
           {true, left != nullptr, top != nullptr, right != nullptr, bottom != nullptr});
  }
  void GetFont(TUIView* view, std::string* name, int32_t* size, bool* bold, bool* italic, bool* underline,
               bool* strikeout) override {
    const char* m = "IUIViewEvents.GetFont";
    Record(m, {Ptr(view), Target(name), Target(size), Target(bold), Target(italic), Target(underline), Target(strikeout)},
           {true, name != nullptr, size != nullptr, bold != nullptr, italic != nullptr, underline != nullptr,
            strikeout != nullptr});
    Out(m, 1, name);
    Out(m, 2, size);
    Out(m, 3, bold);
    Out(m, 4, italic);
    Out(m, 5, underline);
    Out(m, 6, strikeout);
  }
  void SetFont(TUIView* view, const std::string* name, const int32_t* size, const bool* bold, const bool* italic,
               const bool* underline, const bool* strikeout) override {
    Record("IUIViewEvents.SetFont",
           {Ptr(view), Target(name), Target(size), Target(bold), Target(italic), Target(underline), Target(strikeout)},
           {true, name != nullptr, size != nullptr, bold != nullptr, italic != nullptr, underline != nullptr,
            strikeout != nullptr});
  }
  std::string GetForeground(TUIView* view) override {
    return V2Str(Record("IUIViewEvents.GetForeground", {Ptr(view)}));
  }
  void SetForeground(TUIView* view, const std::string& colour) override {
    Record("IUIViewEvents.SetForeground", {Ptr(view), Variant(colour)});
  }
  std::string GetBackground(TUIView* view) override {
    return V2Str(Record("IUIViewEvents.GetBackground", {Ptr(view)}));
  }
  void SetBackground(TUIView* view, const std::string& colour) override {
    Record("IUIViewEvents.SetBackground", {Ptr(view), Variant(colour)});
  }
  void SetVisible(TUIView* view, bool visible) override {
    Record("IUIViewEvents.SetVisible", {Ptr(view), Variant(visible)});
  }
  void SetBorder(TUIView* view, bool border) override {
    Record("IUIViewEvents.SetBorder", {Ptr(view), Variant(border)});
  }
  void SetEnabled(TUIView* view, bool enabled) override {
    Record("IUIViewEvents.SetEnabled", {Ptr(view), Variant(enabled)});
  }
  std::string GetHint(TUIView* view) override { return V2Str(Record("IUIViewEvents.GetHint", {Ptr(view)})); }
  void SetHint(TUIView* view, const std::string& hint) override {
    Record("IUIViewEvents.SetHint", {Ptr(view), Variant(hint)});
  }
  int32_t CharWidth(TUIView* view) override { return V2Int(Record("IUIViewEvents.CharWidth", {Ptr(view)}), 0); }
  int32_t CharHeight(TUIView* view) override { return V2Int(Record("IUIViewEvents.CharHeight", {Ptr(view)}), 0); }
  TUIExtent GetTextExtent(TUIView* view, const std::string& text, TUIFont* font) override {
    const Variant a = Record("IUIViewEvents.GetTextExtent", {Ptr(view), Variant(text), Ptr(font)});
    return {Field<int32_t>(a, 0), Field<int32_t>(a, 1)};
  }
  void Invalidate(TUIView* view) override { Record("IUIViewEvents.Invalidate", {Ptr(view)}); }
  void LockUI(TUIView* view) override { Record("IUIViewEvents.LockUI", {Ptr(view)}); }
  void UnlockUI(TUIView* view) override { Record("IUIViewEvents.UnlockUI", {Ptr(view)}); }
  Variant Show(TUIView* view, const std::vector<std::string>& buttons, TUIViewCloseCallback close) override {
    Variant captions = Variant::CreateArray(varVariant, 0, static_cast<int32_t>(buttons.size()) - 1);
    for (size_t i = 0; i < buttons.size(); ++i) captions.ArrayPut(static_cast<int32_t>(i), Variant(buttons[i]));
    LastClose = std::move(close);
    return Record("IUIViewEvents.Show", {Ptr(view), captions, Variant(static_cast<bool>(LastClose))});
  }
  void Hide(TUIView* view) override { Record("IUIViewEvents.Hide", {Ptr(view)}); }
  void Close(TUIView* view, const Variant& result, bool& closed, TUIViewCloseCallback close) override {
    LastClose = std::move(close);
    Record("IUIViewEvents.Close", {Ptr(view), result, Variant(closed), Variant(static_cast<bool>(LastClose))});
    Out("IUIViewEvents.Close", 2, &closed);
  }
  void Focus(TUIView* view) override { Record("IUIViewEvents.Focus", {Ptr(view)}); }
  Variant Call(TUIView* view, const std::string& method, const std::vector<Variant>& arguments) override {
    Variant list = Variant::CreateArray(varVariant, 0, static_cast<int32_t>(arguments.size()) - 1);
    for (size_t i = 0; i < arguments.size(); ++i) list.ArrayPut(static_cast<int32_t>(i), arguments[i]);
    CallArguments.push_back(arguments);
    // Answered per named method: "IUIViewEvents.Call:confirm".
    return Record("IUIViewEvents.Call", {Ptr(view), Variant(method), list}, {}, "IUIViewEvents.Call:" + method);
  }
  void EventChanged(TUIView* view, const std::string& name, Tv8Object* handler) override {
    Record("IUIViewEvents.EventChanged", {Ptr(view), Variant(name), Ptr(handler)});
  }
  uint64_t HWND(TUIView* view) override {
    return static_cast<uint64_t>(Record("IUIViewEvents.HWND", {Ptr(view)}).RawUInt());
  }
  TUIPoint ClientToParent(TUIView* view, TUIView* parent, TUIPoint& point) override {
    const Variant a = Record("IUIViewEvents.ClientToParent", {Ptr(view), Ptr(parent), Variant(point.X), Variant(point.Y)});
    return a.IsArray() ? TUIPoint{Field<int32_t>(a, 0), Field<int32_t>(a, 1)} : point;
  }
  Variant Screenshot(TUIView* view) override { return Record("IUIViewEvents.Screenshot", {Ptr(view)}); }

  // ---- IUISessionEvents

  uint64_t HWND() override { return static_cast<uint64_t>(Record("IUISessionEvents.HWND", {}).RawUInt()); }
  std::vector<uint64_t> Sessions() override {
    Record("IUISessionEvents.Sessions", {});
    return SessionHandles;
  }
  void SendMessage(uint64_t session, const std::string& text) override {
    Record("IUISessionEvents.SendMessage", {Variant(session), Variant(text)});
  }
  void LockUI() override { Record("IUISessionEvents.LockUI", {}); }
  void UnlockUI() override { Record("IUISessionEvents.UnlockUI", {}); }
  void NavigationLockUI() override { Record("IUISessionEvents.NavigationLockUI", {}); }
  void NavigationUnlockUI() override { Record("IUISessionEvents.NavigationUnlockUI", {}); }
  void MainViewLockUI() override { Record("IUISessionEvents.MainViewLockUI", {}); }
  void MainViewUnlockUI() override { Record("IUISessionEvents.MainViewUnlockUI", {}); }
  void NavigationVisible(bool visible) override { Record("IUISessionEvents.NavigationVisible", {Variant(visible)}); }
  void ToolbarVisible(bool visible) override { Record("IUISessionEvents.ToolbarVisible", {Variant(visible)}); }
  void MainMenuVisible(bool visible) override { Record("IUISessionEvents.MainMenuVisible", {Variant(visible)}); }
  void MessagesVisible(bool visible) override { Record("IUISessionEvents.MessagesVisible", {Variant(visible)}); }
  void StatusBar(bool visible, const std::string& text) override {
    Record("IUISessionEvents.StatusBar", {Variant(visible), Variant(text)});
  }

  // ---- IUINavigationEvents

  void NodeAdded(TUINavigationNode* parent, TUINavigationNode* node, TUINavigationNodes* list) override {
    Record("IUINavigationEvents.NodeAdded", {Ptr(parent), Ptr(node), Ptr(list)});
  }
  void NodeChanged(TUINavigationNode* node) override { Record("IUINavigationEvents.NodeChanged", {Ptr(node)}); }
  void NodeRemoved(TUINavigationNode* parent, TUINavigationNode* node, TUINavigationNodes* list) override {
    Record("IUINavigationEvents.NodeRemoved", {Ptr(parent), Ptr(node), Ptr(list)});
  }
  void ExpandNode(TUINavigationNode* node, bool expand, bool recursive) override {
    Record("IUINavigationEvents.ExpandNode", {Ptr(node), Variant(expand), Variant(recursive)});
  }
  bool IsExpanded(TUINavigationNode* node) override {
    return V2Bool(Record("IUINavigationEvents.IsExpanded", {Ptr(node)}), false);
  }
  void ShowSearchBox(TUINavigation* navigation, bool show) override {
    Record("IUINavigationEvents.ShowSearchBox", {Ptr(navigation), Variant(show)});
  }
  TUINavigationNode* GetFocused() override {
    Record("IUINavigationEvents.GetFocused", {});
    return Focused;
  }
  void SetFocused(TUINavigationNode* node) override { Record("IUINavigationEvents.SetFocused", {Ptr(node)}); }
  void SourceChanged(TDataRecords* applications) override {
    Record("IUINavigationEvents.SourceChanged", {Ptr(applications)});
  }

  //! The arguments of each generic call, as the model passed them.
  std::vector<std::vector<Variant>> CallArguments;
  //! The close callback of the last Show or Close.
  TUIViewCloseCallback LastClose;

  //! A model object as the calls record it: its address, unassigned for nil.
  static Variant Ptr(const void* object) {
    return object ? Variant(static_cast<int64_t>(reinterpret_cast<intptr_t>(object))) : Variant();
  }

private:
  //! What an optional pointer's target holds (unassigned when not given).
  template <class T>
  static Variant Target(const T* target) {
    return target ? Variant(*target) : Variant();
  }
  //! Writes the test's out value of the argument position through the target, when both are there.
  template <class T>
  void Out(const std::string& method, size_t index, T* target) {
    const auto it = Outs.find(method);
    if (!target || it == Outs.end() || index >= it->second.size() || it->second[index].IsEmpty()) return;
    const Variant& value = it->second[index];
    if constexpr (std::is_same_v<T, std::string>) {
      *target = V2Str(value);
    } else if constexpr (std::is_same_v<T, bool>) {
      *target = V2Bool(value, false);
    } else {
      *target = static_cast<T>(V2Int(value, 0));
    }
  }
  //! Field i of an answer given as a variant array.
  template <class T>
  static T Field(const Variant& answer, int32_t i) {
    if (!answer.IsArray() || i >= answer.ArrayCount()) return T{};
    const Variant v = answer.ArrayGet(answer.ArrayLowBound() + i);
    if constexpr (std::is_same_v<T, float>) {
      return static_cast<float>(V2Float(v, 0));
    } else {
      return static_cast<T>(V2Int(v, 0));
    }
  }
  //! Records the call, raises what the test set for it and gives its answer (by the answer key,
  //! the method itself unless given).
  Variant Record(const std::string& method, std::vector<Variant> args, std::vector<bool> given = {},
                 const std::string& answerKey = {}) {
    if (given.empty()) given.assign(args.size(), true);
    Calls.push_back({method, std::move(args), std::move(given)});
    const std::string& key = answerKey.empty() ? method : answerKey;
    if (const auto it = Throws.find(key); it != Throws.end()) throw Exception(it->second);
    const auto it = Answers.find(key);
    return it == Answers.end() ? Variant() : it->second;
  }
  //! The interfaces the watched manager holds of this host.
  std::vector<std::string> Held() const {
    std::vector<std::string> held;
    auto* manager = fWatched ? dynamic_cast<TUIManager*>(fWatched->Target()) : nullptr;
    if (!manager) return held;
    if (manager->ViewEvents() == static_cast<const IUIViewEvents*>(this)) held.push_back("IUIViewEvents");
    if (manager->SessionEvents() == static_cast<const IUISessionEvents*>(this)) held.push_back("IUISessionEvents");
    if (manager->NavigationEvents() == static_cast<const IUINavigationEvents*>(this))
      held.push_back("IUINavigationEvents");
    return held;
  }

  TRef<Tv8ObjectLink> fWatched;
  std::vector<std::string> fHeld;
};

//! A session logged in over the recording fake with a real context over the real runtime, and the
//! recording host: the fixture of the user-interface tests.
class UITest : public ScriptContextTest {
protected:
  void SetUp() override {
    ScriptContextTest::SetUp();
    Class("SYS$APP", "App");  // the prelude's base scripts need the application class
    fHost = MakeRef<TRecordingUIHost>();
  }
  void TearDown() override {
    fSession.reset();
    fHost = nullptr;
    ScriptContextTest::TearDown();
  }

  std::string Eval(const std::string& code) { return JSEval<std::string>(*fSession, "test.js", code); }
  Variant Value(const std::string& code) { return JSEval<Variant>(*fSession, "test.js", code); }
  TUIManager& Manager() { return *fSession->GetUIManager(); }
  //! Attaches the recording host's interfaces of the names ("view", "session", "navigation").
  void Attach(const std::vector<std::string>& which) {
    for (const std::string& name : which) {
      if (name == "view") Manager().Sync(TRef<IUIViewEvents>(fHost.get()));
      if (name == "session") Manager().Sync(TRef<IUISessionEvents>(fHost.get()));
      if (name == "navigation") Manager().Sync(TRef<IUINavigationEvents>(fHost.get()));
    }
  }

  TRef<TRecordingUIHost> fHost;
};

}  // namespace kestrova::test
