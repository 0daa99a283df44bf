// Client.Command.h - module Client.Command: ICommand and TCommand, the native form of the command
// objects scripts hand the desktop host as menus and command lists (a label, optional group,
// shortcut and icon, visible, enabled and checked states as values or functions asked each time,
// sub-commands and the function to run). Views, navigation nodes, applications and records turn
// their scripts' "commands" and "contextMenu" answers into command lists with TCommand::FromArray.
//
// Every function a command keeps is called with the command's this-object (the script object on
// whose behalf the commands were made, or none) as its this and its one argument. A command holds
// its functions (made strong for the scripts) until it goes; it points at its this-object without
// holding it, and once that object is gone the functions get undefined instead. Commands are
// built and read on the script (main) thread, where the host asks for them too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Client.Export.h"
#include "Common.Classes.Objects.h"
#include "Common.Interfaces.Base.h"
#include "Common.Interfaces.Generators.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

class ICommand;
class TSessionBase;
class Tv8Callable;
class Tv8JsObject;

//! A command list, in order; an entry is nil where the script gave neither a command nor an object.
using TCommandList = std::vector<TRef<ICommand>>;

//! A command as the host reads and runs it.
class KS_CLIENT_API ICommand : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Group() = 0;
  virtual std::string Label() = 0;
  virtual std::string Shortcut() = 0;
  virtual TRef<IIcon> Icon() = 0;
  virtual std::string IconName() = 0;
  virtual bool IsVisible() = 0;
  virtual bool IsEnabled() = 0;
  virtual bool IsChecked() = 0;
  virtual const TCommandList& Commands() = 0;
  //! Runs the command's function; its outcome goes to one of the callbacks.
  virtual void Execute(TSuccessCallback<Variant> onSuccess, TErrorCallback onError) = 0;

protected:
  ~ICommand() = default;
};

//! One command read from a script object. Immutable once made, but for the label a label function
//! rewrites on each read and the this-object FromArray hands it.
class KS_CLIENT_API TCommand : public Tv8Object, public ICommand {
public:
  //! An empty command of the session's script context with that this-object (nil: none).
  TCommand(TSessionBase* session, Tv8Object* thisObject);
  //! Lets go of its functions (made weak again): command, visibility, enabled, checked, label.
  ~TCommand() override;

  //! A command read from the script object's keys (Algorithms of the model's README); raises
  //! "Command.commands property cannot be a function!", "Command.command property must be a
  //! function!", the reading guard's errors and what the script functions raise, and a command
  //! that fails is destroyed.
  static TRef<TCommand> Create(TSessionBase* session, Tv8Object* thisObject, const TRef<Tv8JsObject>& object);
  //! The command a value holds (its this-object becomes the given one), a new command of a plain
  //! script object, else nil.
  static TRef<TCommand> From(TSessionBase* session, Tv8Object* thisObject, const Variant& value);
  //! The commands of a script array, one entry per element (From); undefined, null, an empty text
  //! and the zero date give none; any other value that is no array raises "commans handler must
  //! return array of { Label: <text>, Icon: <icon>, Command: <function> } objects.".
  static TCommandList FromArray(TSessionBase* session, Tv8Object* thisObject, const Variant& value);

  std::string Group() override { return _group; }
  //! With a label function: its latest result, stored.
  std::string Label() override;
  std::string Shortcut() override { return _shortcut; }
  //! The icon of the session's list that the name found, nil when none.
  TRef<IIcon> Icon() override { return _icon; }
  std::string IconName() override { return _iconName; }
  //! True when the fixed state is; else the state function's answer; else false.
  bool IsVisible() override;
  bool IsEnabled() override;
  bool IsChecked() override;
  const TCommandList& Commands() override { return _commands; }
  //! Without a function nothing happens and neither callback is called; otherwise the function's
  //! completion (a promise settled) reaches onSuccess with its value, a failure onError.
  void Execute(TSuccessCallback<Variant> onSuccess, TErrorCallback onError) override;

  //! The object the functions get as this, nil when none or once it is gone.
  Tv8Object* ThisObject() const noexcept;
  //! Gives the object its script object when it has none (Tv8ObjectHelper::EnsureV8Object).
  void EnsureV8Object();

private:
  void Read(const TRef<Tv8JsObject>& object);
  void SetThis(Tv8Object* thisObject);
  //! Calls a kept function with the this-object; its result.
  Variant CallWithThis(Tv8Callable& function);
  //! A key's value, or the value of the function it holds, called now.
  Variant ValueOrResult(const Variant& value);
  //! Keeps the function, made strong, in the slot.
  void Keep(TRef<Tv8Callable>& slot, Tv8Callable* function);
  //! A state: true for a true fixed value, else the function's answer, else false.
  bool State(bool fixed, const TRef<Tv8Callable>& function);

  TSessionBase* fSession;                //!< not counted
  std::string _group;
  std::string _label;
  TRef<Tv8Callable> _funcLabel;
  std::string _shortcut;
  TRef<IIcon> _icon;
  std::string _iconName;
  TRef<Tv8ObjectLink> _this;             //!< the this-object, not kept alive
  TRef<Tv8Callable> _funcExecute;
  bool _isVisible = true;
  TRef<Tv8Callable> _funcIsVisible;
  bool _isEnabled = true;
  TRef<Tv8Callable> _funcIsEnabled;
  bool _isChecked = false;
  TRef<Tv8Callable> _funcIsChecked;
  TCommandList _commands;
};

}  // namespace kestrova
