// Client.Command.cpp - commands read from script objects, their states and their run.
#include "Client.Command.h"

#include "Client.Icons.h"
#include "Client.Session.h"
#include "Client.UI.Reading.h"
#include "Common.Exception.h"
#include "Common.Utils.Variants.h"
#include "v8.Eval.h"
#include "v8.Handles.h"
#include "v8.Values.h"

namespace kestrova {

namespace {

//! The function a script value holds (a class constructor counts as one), nil for another value.
Tv8Callable* FunctionOf(const Variant& value) { return TTypeHelper::VariantAsObject<Tv8Callable>(value); }

//! Runs f with self as this and argument and settles with [its value]: a promise fulfilled
//! without a value reaches the binding's success callback only inside an array.
const char* const kExecute = "(f, self) => Promise.resolve(f.call(self, self)).then((v) => [v])";

}  // namespace

TCommand::TCommand(TSessionBase* session, Tv8Object* thisObject) : Tv8Object(session), fSession(session) {
  SetThis(thisObject);
}

TCommand::~TCommand() {
  for (TRef<Tv8Callable>* slot : {&_funcExecute, &_funcIsVisible, &_funcIsEnabled, &_funcIsChecked, &_funcLabel}) {
    if (!*slot) continue;
    (*slot)->MakeWeak();
    *slot = nullptr;
  }
}

TRef<TCommand> TCommand::Create(TSessionBase* session, Tv8Object* thisObject, const TRef<Tv8JsObject>& object) {
  // Held from the start: a read that fails destroys the command, letting its functions go.
  TRef<TCommand> command = MakeRef<TCommand>(session, thisObject);
  command->Read(object);
  return command;
}

TRef<TCommand> TCommand::From(TSessionBase* session, Tv8Object* thisObject, const Variant& value) {
  if (TCommand* native = TTypeHelper::VariantAsObject<TCommand>(value)) {
    native->SetThis(thisObject);
    return TRef<TCommand>(native);
  }
  Tv8JsObject* object = TTypeHelper::VariantAsObject<Tv8JsObject>(value);
  if (!object || object->_v8_type != V8_TYPE_OBJECT) return nullptr;
  return Create(session, thisObject, TRef<Tv8JsObject>(object));
}

TCommandList TCommand::FromArray(TSessionBase* session, Tv8Object* thisObject, const Variant& value) {
  if (!VarHasValue(value)) return {};
  if (!value.IsArray())
    throw Exception("commans handler must return array of { Label: <text>, Icon: <icon>, Command: <function> } "
                    "objects.");
  const TScriptArrayElements kept(value);
  const std::vector<Variant>& elements = kept.Elements();
  TCommandList list;
  list.reserve(elements.size());
  for (const Variant& element : elements) list.push_back(TRef<ICommand>(From(session, thisObject, element)));
  return list;
}

void TCommand::Read(const TRef<Tv8JsObject>& object) {
  // "commands" is read through FromArray and From again: the guard bounds the nesting and
  // refuses an object that holds itself.
  TScriptObjectReading level(object, "Command.commands");
  _group = V2Str(ValueOrResult(object->Get<Variant>("group")));

  const Variant label = object->Get<Variant>("label");
  if (Tv8Callable* function = FunctionOf(label)) {
    Keep(_funcLabel, function);
    _label = V2Str(CallWithThis(*function));
  } else {
    _label = V2Str(label);
  }

  _shortcut = V2Str(ValueOrResult(object->Get<Variant>("shortcut")));

  _iconName = V2Str(ValueOrResult(object->Get<Variant>("icon")));
  // No icon carries the empty name: the list is not asked for one.
  if (auto* session = dynamic_cast<TSession*>(fSession); session && !_iconName.empty())
    if (const TRef<TIcons> icons = session->GetIcons()) _icon = TRef<IIcon>(icons->GetByName(_iconName));

  const Variant commands = object->Get<Variant>("commands");
  if (FunctionOf(commands)) throw Exception("Command.commands property cannot be a function!");
  _commands = FromArray(fSession, ThisObject(), commands);

  const Variant command = object->Get<Variant>("command");
  if (Tv8Callable* function = FunctionOf(command)) {
    Keep(_funcExecute, function);
  } else if (!_label.empty() && _commands.empty()) {
    throw Exception("Command.command property must be a function!");
  }

  // Visible and enabled are true unless given; a state given as a function is asked on each read.
  const struct {
    const char* Key;
    bool& Fixed;
    TRef<Tv8Callable>& Function;
  } states[] = {{"visible", _isVisible, _funcIsVisible}, {"enabled", _isEnabled, _funcIsEnabled}};
  for (const auto& state : states) {
    const Variant value = object->Get<Variant>(state.Key);
    if (Tv8Callable* function = FunctionOf(value)) {
      Keep(state.Function, function);
      state.Fixed = false;
    } else if (!value.IsEmpty()) {
      state.Fixed = V2Bool(value, false);
    }
  }
  const Variant checked = object->Get<Variant>("checked");
  if (Tv8Callable* function = FunctionOf(checked)) {
    Keep(_funcIsChecked, function);
  } else if (!checked.IsEmpty()) {
    _isChecked = V2Bool(checked, false);
  }
}

std::string TCommand::Label() {
  if (_funcLabel) _label = V2Str(CallWithThis(*_funcLabel));
  return _label;
}

bool TCommand::IsVisible() { return State(_isVisible, _funcIsVisible); }
bool TCommand::IsEnabled() { return State(_isEnabled, _funcIsEnabled); }
bool TCommand::IsChecked() { return State(_isChecked, _funcIsChecked); }

bool TCommand::State(bool fixed, const TRef<Tv8Callable>& function) {
  if (fixed) return true;
  return function && V2Bool(CallWithThis(*function), false);
}

void TCommand::Execute(TSuccessCallback<Variant> onSuccess, TErrorCallback onError) {
  if (!_funcExecute) return;
  Tv8Context* context = _funcExecute->js_context();
  if (!context) throw Exception("The command's script context was released");
  const TRef<Tv8Function> run = context->Eval<TRef<Tv8Function>>("__command.js", kExecute);
  // No script holds the runner: it is kept strong until the call took it, since handing over the
  // this-object may make its script object, and so collect.
  run->MakeStrong();
  const struct TWeakAgain {
    Tv8Function* Function;
    ~TWeakAgain() { Function->MakeWeak(); }
  } weakAgain{run.get()};
  Tv8Object* self = ThisObject();
  run->Call<Variant, TRef<Tv8Callable>, Variant>(
      nullptr, _funcExecute, self ? TTypeHelper::ObjectToVariant(self) : Variant(),
      [onSuccess](const Variant& value) {
        if (onSuccess) onSuccess(value.IsArray() && value.ArrayCount() > 0 ? value.ArrayGet(value.ArrayLowBound()) : value);
      },
      [onError](TErrorData& record) {
        if (!onError) return;
        record._handled = true;
        onError(record);
      });
}

Tv8Object* TCommand::ThisObject() const noexcept { return _this ? _this->Target() : nullptr; }

void TCommand::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }

void TCommand::SetThis(Tv8Object* thisObject) { _this = thisObject ? thisObject->Link() : nullptr; }

Variant TCommand::CallWithThis(Tv8Callable& function) {
  // Once the this-object is gone the function gets undefined, as one of a command made without.
  Tv8Object* self = ThisObject();
  return function.CallAsFunction<Variant, Variant>(self, self ? TTypeHelper::ObjectToVariant(self) : Variant());
}

Variant TCommand::ValueOrResult(const Variant& value) {
  Tv8Callable* function = FunctionOf(value);
  return function ? CallWithThis(*function) : value;
}

void TCommand::Keep(TRef<Tv8Callable>& slot, Tv8Callable* function) {
  function->MakeStrong();
  slot = function;
}

}  // namespace kestrova
