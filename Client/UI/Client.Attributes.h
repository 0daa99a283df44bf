// Client.Attributes.h - module Client.Attributes: TUIAttribute, one declarative attribute of a view
// (a labelled value editor or a layout element) with its stored properties, the properties a
// script function may compute on each read, its handlers, child lists, font and margins and the
// change notifications the desktop host reacts to; the kinds of layout and control attributes
// (TUIAttributePanel, TUIAttributeSheet, TUIAttributeHorizontalSplit, TUIAttributeSpace,
// TUIAttributeButton, TUIAttributeImage); the attribute list TUIAttributes with its readers; the
// script event objects of attribute handlers (Tv8JsAttributeEvent and its three kinds); its possible
// values: TUIAttributeValue, TUIDesignPropertyValue and the list TUIAttributeValues; and
// TUIAttributeCommand, a command offered beside an attribute.
//
// Ownership: an attribute holds its child list, sub-attribute list and values list counted; each
// list points back at its current owner without a count, and loses that link when the list is
// replaced or its owner goes, so that no list reaches a freed attribute. Script functions kept by
// an attribute are strong while kept and weak again once let go. An attribute never becomes its
// own descendant: a child or sub-attribute list holding the attribute or an ancestor is refused,
// and an attribute list refuses an attribute whose tree holds the list's owner.
// Everything runs on the script (main) thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Client.Export.h"
#include "Client.Interfaces.h"
#include "Common.Attributes.h"
#include "Common.Classes.Containers.h"
#include "Common.Classes.Objects.h"
#include "Common.Rtl.Variant.h"
#include "v8.Handles.h"

namespace kestrova {

class TClassField;
class TSessionBase;
class TUIAttributeButton;
class TUIAttributeCommand;
class TUIAttributeHorizontalSplit;
class TUIAttributeImage;
class TUIAttributePanel;
class TUIAttributes;
class TUIAttributeSheet;
class TUIAttributeSpace;
class TUIAttributeValues;
class TUIFont;
class TUIMargins;
class Tv8Callable;
class Tv8JsObject;

//! The attribute kinds (the kind classes set their own).
struct EUIAttributeKind {
  static constexpr int32_t Field = 0;
  static constexpr int32_t Panel = 1;
  static constexpr int32_t Sheet = 2;
  static constexpr int32_t Space = 3;
  static constexpr int32_t Button = 4;
  static constexpr int32_t Image = 5;
  static constexpr int32_t HorizontalSplit = 6;
};

//! The alignment of labels and values; Auto lets the host choose.
struct EUIAlignment {
  static constexpr int32_t Auto = -1;
  static constexpr int32_t Left = 0;
  static constexpr int32_t Right = 1;
  static constexpr int32_t Center = 2;
};

//! The error a value getter that answers a promise raises.
inline constexpr const char* kValueGetterPromiseMessage = "Value getter cannot return a promise.";
//! The error a values getter that answers a promise raises.
inline constexpr const char* kValuesGetterPromiseMessage = "AttributeValues getter cannot return a promise.";
//! The error of adding to a read-only values list.
inline constexpr const char* kValuesReadOnlyMessage = "Cannot add new value, AttributeValues list is in ReadOnly state";
//! The error of a command object with a label and no command function.
inline constexpr const char* kAttributeCommandFunctionMessage = "AttributeCommand.command property must be a function!";
//! The error of a command list that is no array.
inline constexpr const char* kAttributeCommandsArrayMessage =
    "commans handler must return array of { name?: <text>, label: <text>, icon: <icon>, command: <function> } "
    "objects.";

//! One declarative attribute of a view.
class KS_CLIENT_API TUIAttribute : public TAttribute, public virtual IUIAttribute {
public:
  //! Empty name, unassigned value, type unknown; in the context given (nil: none).
  explicit TUIAttribute(TObject* context = nullptr);
  //! Name and value; the type is dataType unless that is dtSpec, then the value's.
  TUIAttribute(TObject* context, const std::string& name, const Variant& value,
               TDataClassField::DataType dataType = TDataClassField::DataType::dtSpec);
  //! Cuts the owner links of its three lists and lets its script functions go.
  ~TUIAttribute() override;

  //! A new attribute of the same context.
  TRef<TAttribute> Create() override;
  //! The base copy, then (from a user-interface attribute) the list of Algorithms: functions
  //! shared, font, margins, values and lists copied into new objects owned by this one. No
  //! notification of its own; copying a values list sends 15 once.
  void Assign(const TRef<IAttribute>& source) override;
  //! With a value getter its answer (a promise refused), else the stored value.
  Variant GetValue() override;
  //! SetValueAsync without callbacks.
  void SetValue(const Variant& value) override;

  // IAttribute, the base's.
  TDataClassField::DataType GetType() override { return TAttribute::GetType(); }
  void SetType(TDataClassField::DataType dataType) override { TAttribute::SetType(dataType); }
  std::string GetName() override { return TAttribute::GetName(); }
  void SetName(const std::string& name) override { TAttribute::SetName(name); }
  std::string GetLabel() override { return TAttribute::GetLabel(); }
  void SetLabel(const std::string& label) override { TAttribute::SetLabel(label); }
  Variant GetOldValue() override { return TAttribute::GetOldValue(); }
  void SetOldValue(const Variant& value) override { TAttribute::SetOldValue(value); }
  TRef<IAttributes> GetParent() override { return TAttribute::GetParent(); }
  void OnChange(const void* key, const TAttributeChange& handler) override { TAttribute::OnChange(key, handler); }

  int32_t GetKind() override { return fKind; }
  Variant GetData() override { return fData; }
  void SetData(const Variant& value) override { fData = value; }
  //! Kept for the host; never read here.
  void* GetDataPtr() override { return fDataPtr; }
  void SetDataPtr(void* value) override { fDataPtr = value; }
  bool GetReadOnly() override;
  void SetReadOnly(bool value) override;
  Tv8Callable* GetReadOnlyGetter() override { return fReadOnlyGetter.get(); }
  void SetReadOnlyGetter(Tv8Callable* getter) override;
  bool GetShowLabel() override { return fShowLabel; }
  void SetShowLabel(bool value) override;
  Variant GetLabelWidth() override { return fLabelWidth; }
  void SetLabelWidth(const Variant& value) override;
  int32_t GetLabelAlignment() override { return fLabelAlignment; }
  void SetLabelAlignment(int32_t value) override;
  Variant GetDefaultValue() override { return fDefaultValue; }
  void SetDefaultValue(const Variant& value) override { fDefaultValue = value; }
  //! With a values getter its answer read as a list (none when it is no list), else the list.
  TRef<IUIAttributeValues> GetPossibleValues() override;
  //! Clears the values getter; a list whose values the type refuses raises and nothing changes.
  void SetPossibleValues(const TRef<IUIAttributeValues>& values) override;
  Tv8Callable* GetPossibleValuesGetter() override { return fPossibleValuesGetter.get(); }
  void SetPossibleValuesGetter(Tv8Callable* getter) override;
  TRef<IAttributes> GetAttributes() override { return fAttributes; }
  //! A list that holds this attribute or one of its ancestors raises; the previous list stays.
  void SetAttributes(const TRef<IAttributes>& attributes) override;
  //! With a sub-attributes getter its answer, else the list.
  TRef<IAttributes> GetSubAttributes() override;
  //! The sub-attribute list as stored, no getter called.
  TRef<IAttributes> StoredSubAttributes() const { return fSubAttributes; }
  //! Clears the getter; a list that holds this attribute or an ancestor raises.
  void SetSubAttributes(const TRef<IAttributes>& attributes) override;
  Tv8Callable* GetSubAttributesGetter() override { return fSubAttributesGetter.get(); }
  void SetSubAttributesGetter(Tv8Callable* getter) override;
  bool GetVisible() override;
  void SetVisible(bool value) override;
  Tv8Callable* GetVisibleGetter() override { return fVisibleGetter.get(); }
  void SetVisibleGetter(Tv8Callable* getter) override;
  bool GetEnabled() override;
  void SetEnabled(bool value) override;
  Tv8Callable* GetEnabledGetter() override { return fEnabledGetter.get(); }
  void SetEnabledGetter(Tv8Callable* getter) override;
  int32_t GetAlignment() override { return fAlignment; }
  void SetAlignment(int32_t value) override;
  Tv8Callable* GetValueGetter() override { return fValueGetter.get(); }
  void SetValueGetter(Tv8Callable* getter) override;
  Tv8Callable* GetValueSetter() override { return fValueSetter.get(); }
  void SetValueSetter(Tv8Callable* setter) override;
  void SetValueAsync(const Variant& value, TSuccessCallback<Variant> onSuccess, TErrorCallback onError) override;
  //! Made empty on first read, without notification.
  TUIFont* GetFont() override;
  void SetFont(TUIFont* font) override;
  TUIMargins* GetMargins() override;
  void SetMargins(TUIMargins* margins) override;
  Tv8Callable* GetClick() override { return fClick.get(); }
  void SetClick(Tv8Callable* handler) override;
  Tv8Callable* GetDoubleClick() override { return fDoubleClick.get(); }
  void SetDoubleClick(Tv8Callable* handler) override;
  Tv8Callable* GetButtonClick() override { return fButtonClick.get(); }
  void SetButtonClick(Tv8Callable* handler) override;
  Tv8Callable* GetChange() override { return fChange.get(); }
  void SetChange(Tv8Callable* handler) override;
  Tv8Callable* GetKeyDown() override { return fKeyDown.get(); }
  void SetKeyDown(Tv8Callable* handler) override;
  std::string GetShortcut() override { return fShortcut; }
  void SetShortcut(const std::string& value) override { fShortcut = value; }
  TUIAttributeCommands GetCommands() override { return fCommands; }
  void SetCommands(const TUIAttributeCommands& commands) override { fCommands = commands; }
  //! The owner of the list that holds this attribute, nil when none.
  TRef<IUIAttribute> GetParentAttribute() override;
  bool GetExpanded() override { return fExpanded; }
  void SetExpanded(bool value) override;
  std::string GetFormatDisplay() override { return fFormatDisplay; }
  void SetFormatDisplay(const std::string& value) override { fFormatDisplay = value; }
  std::string GetFormatEdit() override { return fFormatEdit; }
  void SetFormatEdit(const std::string& value) override { fFormatEdit = value; }
  //! Kept for the host; never read here.
  Tv8JsObject* GetOptions() override { return fOptions.get(); }
  void SetOptions(Tv8JsObject* options) override;
  void SetEditorUnderlined(const Variant& value) override;
  Variant GetEditorUnderlined() override { return fEditorUnderlined; }
  Variant GetButtonsAlwaysVisible() override { return fButtonsAlwaysVisible; }
  void SetButtonsAlwaysVisible(const Variant& value) override;
  Variant GetLabelStyled() override { return fLabelStyled; }
  void SetLabelStyled(const Variant& value) override;
  Variant GetLabelSuffix() override { return fLabelSuffix; }
  void SetLabelSuffix(const Variant& value) override;
  Variant GetLabelRequiredText() override { return fLabelRequiredText; }
  void SetLabelRequiredText(const Variant& value) override;
  Variant GetLabelOptionalText() override { return fLabelOptionalText; }
  void SetLabelOptionalText(const Variant& value) override;
  Variant GetLookupButtons() override { return fLookupButtons; }
  void SetLookupButtons(const Variant& value) override;
  Variant GetStatus() override { return fStatus; }
  void SetStatus(const Variant& value) override;
  Variant GetChangeOnTyping() override { return fChangeOnTyping; }
  void SetChangeOnTyping(const Variant& value) override { fChangeOnTyping = value; }
  Variant GetUndefinedText() override { return fUndefinedText; }
  void SetUndefinedText(const Variant& value) override;
  Variant GetGridLines() override { return fGridLines; }
  void SetGridLines(const Variant& value) override;
  std::string GetBackground() override;
  void SetBackground(const std::string& value) override;
  Tv8Callable* GetBackgroundGetter() override { return fBackgroundGetter.get(); }
  void SetBackgroundGetter(Tv8Callable* getter) override;
  std::string GetForeground() override;
  void SetForeground(const std::string& value) override;
  Tv8Callable* GetForegroundGetter() override { return fForegroundGetter.get(); }
  void SetForegroundGetter(Tv8Callable* getter) override;
  std::string GetHint() override { return fHint; }
  void SetHint(const std::string& value) override;
  Variant GetWidth() override { return fWidth; }
  void SetWidth(const Variant& value) override;
  Variant GetHeight() override { return fHeight; }
  void SetHeight(const Variant& value) override;
  void Delete() override;
  //! "new Attribute( { ... } )" around JavascriptProperites.
  std::string JavascriptCode() override;
  //! The entries of the attribute's script literal that every kind writes, joined by ", " (empty
  //! when none applies). Every text is an escaped script literal, values are written exactly,
  //! functions as their source; no getter is called. A missing font or margins object is made
  //! (without notification). A function whose source is no function expression, a value that has
  //! no literal and a stored sub-attribute list (its writer comes with the attribute lists) raise.
  virtual std::string JavascriptProperites();
  //! True when a getter, setter, handler or command is set here or in one of the stored lists.
  bool HasHandlers() override;
  void Expand(bool withChildren) override;
  void Collapse(bool withChildren) override;
  //! Sends 4, 10, 19; with the flag goes on through the stored child and sub-attribute lists.
  void Invalidate(bool withChildren) override;

  //! The number of ancestors (GetParentAttribute repeated).
  int32_t Level();
  //! The label read by scripts: the text while the label is shown, else undefined.
  Variant GetScriptLabel();
  //! A text shows the label and becomes its text; anything else hides it (its text kept as text).
  void SetScriptLabel(const Variant& value);

  //! getter(target) with this = the script object the target wraps (none when it wraps none); a
  //! promise raises the value getter's error.
  static Variant CallGetter(Tv8Callable* getter, const Variant& target);
  //! getter(target) with this = the target's object.
  static Variant CallGetter(Tv8Callable* getter, const TRef<IBaseInterface>& target);
  //! setter(target, value); the outcome goes to the callbacks.
  static void CallSetter(Tv8Callable* setter, const Variant& target, const Variant& value,
                         TSuccessCallback<Variant> onSuccess, TErrorCallback onError);
  static void CallSetter(Tv8Callable* setter, const TRef<IBaseInterface>& target, const Variant& value,
                         TSuccessCallback<Variant> onSuccess, TErrorCallback onError);
  //! handler(target, event), this as for CallGetter.
  static void CallClick(Tv8Callable* handler, const Variant& target, Tv8JsObject* event,
                        TSuccessCallback<Variant> onSuccess, TErrorCallback onError);
  //! handler(event), this = the target's object.
  static void CallClick(Tv8Callable* handler, const TRef<IBaseInterface>& target, Tv8JsObject* event,
                        TSuccessCallback<Variant> onSuccess, TErrorCallback onError);
  static void CallKeyDown(Tv8Callable* handler, const TRef<IBaseInterface>& target, Tv8JsObject* event,
                          TSuccessCallback<Variant> onSuccess, TErrorCallback onError);

  //! The attribute a script value wraps, as it is; False for anything else (literal objects too).
  static bool IsAttributeObjectExplicit(const Variant& value, TRef<IUIAttribute>& out);

  //! The attribute a script value holds (of class T, as it is), or a new one read from a script
  //! object literal key by key in the session's context; False, with nothing made, for another
  //! value or a literal without any key that describes an attribute. A numeric "kind" chooses the
  //! class; one that is not T nor derived from it, or outside the kinds, raises and makes nothing.
  //! What a nested reader or a script getter raises reaches the caller, who then gets no result
  //! (out stays nil and the half-read attribute goes). A literal nested more than 64 levels deep,
  //! or holding itself, raises.
  template <class T>
  static bool IsAttributeObject(TSessionBase* session, const Variant& value, TRef<T>& out);
  //! The TUIAttribute reader handing out the interface; out is nil when it gives False.
  static bool IsAttributeObject(TSessionBase* session, const Variant& value, TRef<IUIAttribute>& out);

  //! Gives up the caller's count without destroying the attribute, for a script constructor: its
  //! binding takes the object as New leaves it, with no count held, and holds it from then on.
  static TUIAttribute* HandOver(TRef<TUIAttribute>&& attribute) noexcept;

  //! The script class of this class of attributes (the kind classes name their own).
  static constexpr const char* kScriptClass = "Attribute";
  //! The attributes alive now (made and not destroyed), of every kind.
  static int32_t LiveCount() noexcept;

  //! What a "name" given as a data-class field object tells the reader: the field's name and its
  //! definition (nil without one).
  struct TFieldBinding {
    std::string Name;
    const TClassField* Definition = nullptr;
  };
  //! True, filling out, when the value is a data-class field object.
  using TFieldReader = bool (*)(const Variant& value, TFieldBinding& out);
  //! The script API tells the reader how to see field objects (the classes live above this layer).
  static void SetFieldReader(TFieldReader reader) noexcept;

  //! The object behind an attribute interface; nil for nil or another implementation.
  static TUIAttribute* UIObjectOf(const TRef<IAttribute>& attribute);
  //! Gives the object its script object when it has none (Tv8ObjectHelper::EnsureV8Object).
  void EnsureV8Object();

protected:
  friend class TUIAttributes;

  int32_t fKind = EUIAttributeKind::Field;

  // Stores a value through a changed-check and notifies kind when it changed.
  void Notify(int32_t kind) { DoChange(kind); }
  void StoreVariant(Variant& field, const Variant& value, int32_t kind);
  void StoreText(std::string& field, const std::string& value, int32_t kind);
  // Refuses a list that holds this attribute or one of its ancestors.
  void CheckNoCycle(const TRef<IAttributes>& attributes);
  // Takes list as the child or sub-attribute list: the old one loses its owner link.
  void TakeList(TRef<IAttributes>& slot, const TRef<IAttributes>& list);
  // Takes the list as the child list without notification (the kinds' constructors).
  void TakeChildren(const TRef<IAttributes>& list) { TakeList(fAttributes, list); }
  // The literal of the child list, empty when there is none or it is empty.
  std::string ChildrenCode();
  // True when the stored sub-attribute list holds an item (the getter not called).
  bool HasStoredSubAttributes();
  // Appends ", " and entry to text (the entry alone to an empty text).
  static void AddEntry(std::string& text, const std::string& entry);

private:
  void TakeValues(const TRef<IUIAttributeValues>& values);
  // New commands copying each of the list's.
  TUIAttributeCommands CopyCommands(const TUIAttributeCommands& commands);
  // A value of this attribute's script object as this (its script object made when needed).
  Variant CallOwn(Tv8Callable& function);

  Variant fData;
  void* fDataPtr = nullptr;
  bool fReadOnly = false;
  TRef<Tv8Callable> fReadOnlyGetter;
  bool fVisible = true;
  TRef<Tv8Callable> fVisibleGetter;
  bool fEnabled = true;
  TRef<Tv8Callable> fEnabledGetter;
  bool fShowLabel = true;
  int32_t fLabelAlignment = EUIAlignment::Auto;
  Variant fLabelWidth;
  Variant fLabelSuffix;
  Variant fLabelRequiredText;
  Variant fLabelOptionalText;
  Variant fLabelStyled;
  bool fExpanded = false;
  Variant fDefaultValue;
  TRef<IUIAttributeValues> fPossibleValues;
  TRef<Tv8Callable> fPossibleValuesGetter;
  TRef<IAttributes> fAttributes;
  TRef<IAttributes> fSubAttributes;
  TRef<Tv8Callable> fSubAttributesGetter;
  TRef<Tv8Callable> fValueGetter;
  TRef<Tv8Callable> fValueSetter;
  TRef<Tv8Callable> fClick;
  TRef<Tv8Callable> fDoubleClick;
  TRef<Tv8Callable> fButtonClick;
  TRef<Tv8Callable> fKeyDown;
  TRef<Tv8Callable> fChange;
  std::string fShortcut;
  TRef<TUIFont> fFont;
  TRef<TUIMargins> fMargins;
  TUIAttributeCommands fCommands;
  std::string fBackground;
  TRef<Tv8Callable> fBackgroundGetter;
  std::string fForeground;
  TRef<Tv8Callable> fForegroundGetter;
  std::string fHint;
  Variant fWidth;
  Variant fHeight;
  int32_t fAlignment = EUIAlignment::Auto;
  std::string fFormatDisplay;
  std::string fFormatEdit;
  Variant fStatus;
  Variant fUndefinedText;
  Variant fChangeOnTyping;
  Variant fLookupButtons;
  Variant fButtonsAlwaysVisible;
  Variant fEditorUnderlined;
  Variant fGridLines;
  TRef<Tv8JsObject> fOptions;
};

//! A possible value: the value, its label and icon.
class KS_CLIENT_API TUIAttributeValue : public Tv8Object, public virtual IUIAttributeValue {
public:
  //! Unassigned value, empty label and icon, in the context given.
  explicit TUIAttributeValue(TObject* context = nullptr) noexcept;
  //! From a script object its "value" (as a text), "label" and "icon" (the arguments ignored);
  //! otherwise the three as given.
  TUIAttributeValue(TObject* context, const Variant& valueOrDict, const std::string& label, const std::string& icon);
  ~TUIAttributeValue() override;

  std::string GetLabel() override { return fLabel; }
  Variant GetValue() override { return fValue; }
  void SetLabel(const std::string& label) override { fLabel = label; }
  void SetValue(const Variant& value) override { fValue = value; }
  std::string GetIcon() override { return fIcon; }
  void SetIcon(const std::string& icon) override { fIcon = icon; }
  //! "new AttributeValue( value, 'label', 'icon' )": the value written exactly (a text quoted, a date
  //! as a Date constructor call, a number in its shortest exact form), label and icon quoted.
  std::string JavascriptCode() override;
  //! From a value of this class (a design-property value too): value, label and icon.
  virtual void Assign(const TRef<IUIAttributeValue>& source);

  //! The value a script value wraps, a new one of the session's context from a script object
  //! whose "value" is defined or from a text; False for anything else. out is cleared first.
  static bool IsAttributeValueObject(TSessionBase* session, const Variant& value, TRef<TUIAttributeValue>& out);
  static bool IsAttributeValueObject(TSessionBase* session, const Variant& value, TRef<IUIAttributeValue>& out);

  //! Gives the object its script object when it has none (Tv8ObjectHelper::EnsureV8Object).
  void EnsureV8Object();

private:
  Variant fValue;
  std::string fLabel;
  std::string fIcon;
};

//! A possible value with the script identifier it stands for.
class KS_CLIENT_API TUIDesignPropertyValue : public TUIAttributeValue, public virtual IUIDesignPropertyValue {
public:
  explicit TUIDesignPropertyValue(TObject* context = nullptr) noexcept;
  TUIDesignPropertyValue(TObject* context, const Variant& valueOrDict, const std::string& label,
                         const std::string& icon, const std::string& identifier);
  ~TUIDesignPropertyValue() override;

  std::string GetLabel() override { return TUIAttributeValue::GetLabel(); }
  Variant GetValue() override { return TUIAttributeValue::GetValue(); }
  void SetLabel(const std::string& label) override { TUIAttributeValue::SetLabel(label); }
  void SetValue(const Variant& value) override { TUIAttributeValue::SetValue(value); }
  std::string GetIcon() override { return TUIAttributeValue::GetIcon(); }
  void SetIcon(const std::string& icon) override { TUIAttributeValue::SetIcon(icon); }
  std::string JavascriptCode() override { return TUIAttributeValue::JavascriptCode(); }
  std::string GetJSIdentifier() override { return fJSIdentifier; }
  void SetJSIdentifier(const std::string& identifier) override { fJSIdentifier = identifier; }
  //! The value's copy, then the identifier of a design-property source.
  void Assign(const TRef<IUIAttributeValue>& source) override;

  //! The design-property value a script value wraps, or a new one from a script object whose
  //! "value" and "label" are both defined; False for anything else, texts included.
  static bool IsDesignPropertyValueObject(TSessionBase* session, const Variant& value,
                                          TRef<TUIDesignPropertyValue>& out);

private:
  std::string fJSIdentifier;
};

//! The possible values of one attribute.
class KS_CLIENT_API TUIAttributeValues : public Tv8Object, public virtual IUIAttributeValues {
public:
  explicit TUIAttributeValues(TObject* context = nullptr) noexcept;
  ~TUIAttributeValues() override;

  //! Raises in the read-only state; otherwise appends, notifies and returns the value.
  TRef<IUIAttributeValue> Add(const TRef<IUIAttributeValue>& value) override;
  //! A new value of the list's context with that value and label, then Add.
  TRef<IUIAttributeValue> Add(const Variant& value, const std::string& label) override;
  //! Removes the first item of that value and notifies; no match changes nothing.
  void Delete(const Variant& value) override;
  //! Removes the item at index and notifies; raises outside 0 .. Count-1.
  void Delete(int32_t index) override;
  //! Removes every item and notifies, also when empty.
  void Clear() override;
  int32_t Count() override { return fList.GetCount(); }
  TRef<IUIAttributeValue> Get(int32_t index) override;
  //! The first item whose value is the same, nil when none.
  TRef<IUIAttributeValue> Find(const Variant& value);
  bool GetReadOnly() override { return fReadOnly; }
  void SetReadOnly(bool readOnly) override { fReadOnly = readOnly; }
  TRef<IUIAttribute> GetParent() override;
  bool HaveLabels() override;
  bool HaveIcons() override;
  //! The items' literals as a script array, one item a line indented by 2 + 2 x the owner's
  //! level (2 without owner); empty for an empty list.
  std::string JavascriptCode() override;
  //! Clear (notifying), then a plain copy of each source item, then the read-only flag.
  void Assign(const TRef<IUIAttributeValues>& source);
  //! Raises the type error for the first item (null and unassigned skipped) whose value's type is
  //! not dataType.
  void CheckValuesType(const std::string& attributeName, TDataClassField::DataType dataType);

  //! The owning attribute (not counted; the owner clears it when it lets the list go).
  TUIAttribute* Owner() const noexcept { return fParent; }
  void SetOwner(TUIAttribute* owner) noexcept { fParent = owner; }

  //! A script array read into a new list (the elements IsAttributeValueObject refuses skipped),
  //! or the list a value wraps; False for anything else.
  static bool IsAttributeValuesObject(TSessionBase* session, const Variant& value, TRef<TUIAttributeValues>& out);
  static bool IsAttributeValuesObject(TSessionBase* session, const Variant& value, TRef<IUIAttributeValues>& out);
  //! The getter's answer read as a list (the session of its context); a promise raises, anything
  //! else gives nil.
  static TRef<IUIAttributeValues> CallValuesGetter(Tv8Callable* getter, const Variant& target);
  static TRef<IUIAttributeValues> CallValuesGetter(Tv8Callable* getter, const TRef<IBaseInterface>& target);

  //! Gives the object its script object when it has none (Tv8ObjectHelper::EnsureV8Object).
  void EnsureV8Object();

private:
  void Changed();

  TUIAttribute* fParent = nullptr;
  TInterfacedObjectList<TUIAttributeValue> fList;
  bool fReadOnly = false;
};


//! A command offered beside an attribute: name, label, icon, shortcut, a fixed or computed enabled
//! state and the function it runs. Its functions get the command's this-object as this, which it
//! points at without holding; once that object is gone they get undefined.
class KS_CLIENT_API TUIAttributeCommand : public Tv8Object, public virtual IUIAttributeCommand {
public:
  //! No this-object, enabled, no functions, empty texts.
  explicit TUIAttributeCommand(TObject* context = nullptr) noexcept;
  //! Lets its functions go (made weak again).
  ~TUIAttributeCommand() override;

  //! A command read from a script object's "name", "label", "icon", "shortcut" (each called
  //! once with the this-object when a function), "command" and "enabled"; raises the command
  //! error for a label without a function and what the functions raise.
  static TRef<TUIAttributeCommand> Create(TSessionBase* session, Tv8Object* thisObject, Tv8JsObject* dict);
  //! The texts as given, name empty, enabled, the function (may be nil).
  static TRef<TUIAttributeCommand> Create(TSessionBase* session, Tv8Object* thisObject, const std::string& label,
                                          const std::string& icon, const std::string& shortcut,
                                          Tv8Callable* function);
  //! One entry per element of a script array: a command the element wraps (its this-object
  //! replaced), one read from a plain object, nil for anything else; none for undefined, null and
  //! the empty text; another value that is no array raises the list error.
  static TUIAttributeCommands From(TSessionBase* session, Tv8Object* thisObject, const Variant& value);

  std::string Name() override { return _name; }
  std::string Label() override { return _label; }
  std::string Icon() override { return _icon; }
  Tv8Callable* Command() override { return _funcExecute.get(); }
  std::string Shortcut() override { return _shortcut; }
  //! True when fixed so; else the enabled function's answer for the target, asked each time.
  bool IsEnabled(const TRef<IBaseInterface>& target) override;
  //! Runs the function for the target; a failure goes to the session's error reports (kind 2).
  void Execute(const TRef<IBaseInterface>& target) override;
  //! Runs the function for the target; its outcome goes to the callbacks.
  void Execute(const TRef<IBaseInterface>& target, TSuccessCallback<Variant> onSuccess, TErrorCallback onError) override;
  //! Copies this-object, texts, both functions and the enabled flag of another command.
  void Assign(const TRef<IUIAttributeCommand>& source);

  //! The object the functions get as this, nil when none or once it is gone.
  Tv8Object* ThisObject() const noexcept;
  void SetThis(Tv8Object* thisObject);
  //! Gives the object its script object when it has none (Tv8ObjectHelper::EnsureV8Object).
  void EnsureV8Object();

private:
  void Read(Tv8JsObject& dict);

  TRef<Tv8ObjectLink> _this;  //!< the this-object, not kept alive
  std::string _name;
  std::string _label;
  std::string _icon;
  TRef<Tv8Callable> _funcExecute;
  bool _isEnabled = true;
  TRef<Tv8Callable> _funcIsEnabled;
  std::string _shortcut;
};


// ---------------------------------------------------------------------------------------------
// The kinds of layout and control attributes. Each fixes its kind number and its defaults, adds its
// stored properties (each setter stores a different value only, then notifies once) and writes its
// own literal entries and constructor expression. The containers keep their children in the base
// child list, owned as any child list.

//! A panel: its children under a caption header and a border, both on when made.
class KS_CLIENT_API TUIAttributePanel : public TUIAttribute, public virtual IUIAttributePanel {
  friend class TUIAttribute;

public:
  explicit TUIAttributePanel(TObject* context = nullptr, const std::string& caption = std::string());
  ~TUIAttributePanel() override;

  TRef<TAttribute> Create() override;
  //! The base copy, then from a panel its own four fields, without notification.
  void Assign(const TRef<IAttribute>& source) override;
  std::string JavascriptProperites() override;
  std::string JavascriptCode() override;

  bool GetBorder() override { return fBorder; }
  void SetBorder(bool value) override;
  std::string GetBorderColor() override { return fBorderColor; }
  void SetBorderColor(const std::string& value) override { StoreText(fBorderColor, value, EUIAttributeChangeKind::Appearance); }
  bool GetHeader() override { return fHeader; }
  void SetHeader(bool value) override;
  std::string GetHeaderBackground() override { return fHeaderBackground; }
  void SetHeaderBackground(const std::string& value) override {
    StoreText(fHeaderBackground, value, EUIAttributeChangeKind::Appearance);
  }

  static constexpr const char* kScriptClass = "AttributePanel";

private:
  bool fHeader = true;
  std::string fHeaderBackground;
  bool fBorder = true;
  std::string fBorderColor;
};

//! A sheet: its children are its pages; the active page index is kept as given, never checked.
class KS_CLIENT_API TUIAttributeSheet : public TUIAttribute, public virtual IUIAttributeSheet {
  friend class TUIAttribute;

public:
  explicit TUIAttributeSheet(TObject* context = nullptr);
  //! The pages list becomes the child list (owner link set, no notification).
  TUIAttributeSheet(TObject* context, const TRef<IUIAttributes>& pages);
  //! A new list of the context holding the pages in order; without a live script context the
  //! factory's error is raised and no list is made.
  TUIAttributeSheet(TObject* context, const std::vector<TRef<IUIAttribute>>& pages);
  ~TUIAttributeSheet() override;

  TRef<TAttribute> Create() override;
  void Assign(const TRef<IAttribute>& source) override;
  std::string JavascriptProperites() override;
  std::string JavascriptCode() override;

  std::string GetBorderColor() override { return fBorderColor; }
  void SetBorderColor(const std::string& value) override { StoreText(fBorderColor, value, EUIAttributeChangeKind::Appearance); }
  int32_t GetActivePage() override { return fActivePage; }
  //! Stored as given, without notification.
  void SetActivePage(int32_t value) override { fActivePage = value; }
  //! The page at the active index; nil without pages or outside them.
  TRef<IUIAttribute> ActivePage();

  static constexpr const char* kScriptClass = "AttributeSheet";

private:
  int32_t fActivePage = 0;
  std::string fBorderColor;
};

//! A horizontal split: its children side by side.
class KS_CLIENT_API TUIAttributeHorizontalSplit : public TUIAttribute, public virtual IUIAttributeHorizontalSplit {
public:
  explicit TUIAttributeHorizontalSplit(TObject* context = nullptr);
  TUIAttributeHorizontalSplit(TObject* context, const TRef<IUIAttributes>& children);
  //! As the sheet's array constructor.
  TUIAttributeHorizontalSplit(TObject* context, const std::vector<TRef<IUIAttribute>>& children);
  ~TUIAttributeHorizontalSplit() override;

  TRef<TAttribute> Create() override;
  std::string JavascriptCode() override;

  static constexpr const char* kScriptClass = "AttributeHorizontalSplit";
};

//! A space: an empty filler whose label is its text.
class KS_CLIENT_API TUIAttributeSpace : public TUIAttribute, public virtual IUIAttributeSpace {
public:
  explicit TUIAttributeSpace(TObject* context = nullptr, const std::string& name = std::string());
  ~TUIAttributeSpace() override;

  TRef<TAttribute> Create() override;
  std::string JavascriptCode() override;

  static constexpr const char* kScriptClass = "AttributeSpace";
};

//! A button: the label is its caption, the base shortcut its shortcut.
class KS_CLIENT_API TUIAttributeButton : public TUIAttribute, public virtual IUIAttributeButton {
  friend class TUIAttribute;

public:
  explicit TUIAttributeButton(TObject* context = nullptr);
  //! Only the icon of the three texts is kept; no caller passes anything else.
  TUIAttributeButton(TObject* context, const std::string& first, const std::string& second, const std::string& icon);
  ~TUIAttributeButton() override;

  TRef<TAttribute> Create() override;
  void Assign(const TRef<IAttribute>& source) override;
  std::string JavascriptProperites() override;
  std::string JavascriptCode() override;

  std::string GetIcon() override { return fIcon; }
  void SetIcon(const std::string& value) override { StoreText(fIcon, value, EUIAttributeChangeKind::Icon); }

  static constexpr const char* kScriptClass = "AttributeButton";

private:
  std::string fIcon;
};

//! An image: the image is the value, the image kind (Icon when made) says what it holds.
class KS_CLIENT_API TUIAttributeImage : public TUIAttribute, public virtual IUIAttributeImage {
  friend class TUIAttribute;

public:
  explicit TUIAttributeImage(TObject* context = nullptr);
  //! The image as the value (the type follows it).
  TUIAttributeImage(TObject* context, const Variant& image);
  ~TUIAttributeImage() override;

  TRef<TAttribute> Create() override;
  void Assign(const TRef<IAttribute>& source) override;
  std::string JavascriptProperites() override;
  std::string JavascriptCode() override;

  int32_t GetImageKind() override { return fImageKind; }
  bool GetProportional() override { return fProportional; }
  bool GetStretch() override { return fStretch; }
  bool GetTransparent() override { return fTransparent; }
  //! Notifies as a value change (4).
  void SetImageKind(int32_t value) override;
  void SetProportional(bool value) override;
  void SetStretch(bool value) override;
  void SetTransparent(bool value) override;

  static constexpr const char* kScriptClass = "AttributeImage";

private:
  void StoreFlag(bool& field, bool value);

  int32_t fImageKind = EUIImageKind::Icon;
  bool fProportional = false;
  bool fStretch = false;
  bool fTransparent = false;
};

// ---------------------------------------------------------------------------------------------
// The attribute list

//! An ordered list of user-interface attributes. Its owner (the attribute whose child or
//! sub-attribute list it is) is a link without count that the owner cuts when it goes. An
//! attribute whose tree holds the owner is refused (Add and Set), so that the walks over the tree
//! end; marking the list modified marks the lists above it.
class KS_CLIENT_API TUIAttributes : public TAttributes, public virtual IUIAttributes {
public:
  //! An empty list without owner, in the context given.
  explicit TUIAttributes(TObject* context = nullptr);
  //! The attributes appended in order.
  TUIAttributes(TObject* context, const std::vector<TRef<IUIAttribute>>& items);
  ~TUIAttributes() override;

  TRef<TAttributes> Create() override;
  //! Raises, leaving the list unchanged, for an attribute that owns the list directly or through
  //! its tree; else the base's.
  TRef<IAttribute> Add(const TRef<IAttribute>& attribute) override;
  using TAttributes::Add;
  using TAttributes::Set;
  //! Replaces the item at index (counted, no owner link, no notification), refusing as Add does;
  //! nothing outside 0 .. Count-1.
  void Set(int32_t index, const TRef<IAttribute>& attribute);
  using TAttributes::IsModified;
  //! The base's, then a True flag marks the list that holds the owner, up to a list without
  //! owner or an owner in no list.
  void IsModified(bool modified) override;

  bool HasHandlers() override;
  //! One item a line, indented by 2 + 2 x the owner's level (2 without owner), the closing
  //! bracket at the owner's indentation; the empty text for an empty list.
  std::string JavascriptCode() override;
  TRef<IUIAttribute> Find(const IUIAttributeIs& predicate) override;

  //! The list a value wraps as it is, or a new list of the session's context read from a script
  //! array: attributes the reader reads (any kind), plain attributes of data-class field objects,
  //! other elements skipped; True also for an empty array. False, out nil, for anything else.
  static bool IsAttributesObject(TSessionBase* session, const Variant& value, TRef<TUIAttributes>& out);
  static bool IsAttributesObject(TSessionBase* session, const Variant& value, TRef<IUIAttributes>& out);
  //! True only when the value wraps a list; arrays are not read.
  static bool IsAttributesObjectExplicit(const Variant& value, TRef<IUIAttributes>& out);
  //! getter(target) with this = the target's object, its answer read as a list (the session of
  //! the getter's context); a promise raises, anything else gives nil.
  static TRef<IUIAttributes> CallAttributesGetter(Tv8Callable* getter, const TRef<IBaseInterface>& target);
  static TRef<IUIAttributes> CallAttributesGetter(Tv8Callable* getter, const Variant& target);

  //! The lists alive now.
  static int32_t LiveCount() noexcept;
  //! Gives the object its script object when it has none (Tv8ObjectHelper::EnsureV8Object).
  void EnsureV8Object();
  //! Gives up the caller's count for a script constructor (as TUIAttribute::HandOver).
  static TUIAttributes* HandOver(TRef<TUIAttributes>&& list) noexcept;

  static constexpr const char* kScriptClass = "Attributes";
};

//! The error of a sub-attributes getter that answers a promise.
inline constexpr const char* kAttributesGetterPromiseMessage = "Attributes getter cannot return a promise.";

// ---------------------------------------------------------------------------------------------
// The script event objects of attribute handlers: plain script objects filled by name. The model
// releases an event through __Release once the handler finished, which clears the targets first,
// so that an event a script kept never keeps an attribute or a view alive.

class KS_CLIENT_API Tv8JsAttributeEvent : public Tv8JsObject {
public:
  Tv8JsAttributeEvent(Tv8Context* context, void* handle, int32_t type);
  ~Tv8JsAttributeEvent() override;

  //! Sets "target" to the value.
  void Target(const Variant& value);
  //! Sets "target" to the object behind the interface (undefined for nil).
  void Target(const TRef<IBaseInterface>& target);
  void OriginalTarget(const Variant& value);
  //! While the script object lives: "target" and "originalTarget" back to undefined where set.
  virtual void Clear();
  //! Clear, then the release of one reference.
  int32_t __Release() noexcept;

  //! The events alive now.
  static int32_t LiveCount() noexcept;

  bool _hasTargetV = false;
  bool _hasTargetI = false;
  bool _hasOriginalTarget = false;
};

class KS_CLIENT_API Tv8JsAttributeMouseEvent : public Tv8JsAttributeEvent {
public:
  using Tv8JsAttributeEvent::Tv8JsAttributeEvent;
  ~Tv8JsAttributeMouseEvent() override;
  //! "x", "y", "left", "middle", "right", "ctrl", "alt", "shift", in this order.
  void Init(int32_t x, int32_t y, bool left, bool middle, bool right, bool ctrl, bool alt, bool shift);
};

class KS_CLIENT_API Tv8JsAttributeKeyEvent : public Tv8JsAttributeEvent {
public:
  using Tv8JsAttributeEvent::Tv8JsAttributeEvent;
  ~Tv8JsAttributeKeyEvent() override;
  //! "keyCode", "key", "ctrl", "alt", "shift", in this order.
  void Init(int32_t keyCode, const std::string& key, bool ctrl, bool alt, bool shift);
};

class KS_CLIENT_API Tv8JsAttributeButtonClickEvent : public Tv8JsAttributeMouseEvent {
public:
  using Tv8JsAttributeMouseEvent::Tv8JsAttributeMouseEvent;
  ~Tv8JsAttributeButtonClickEvent() override;
  void Button(const std::string& name);
  void Handled(bool flag);
  //! "handled" as a Boolean.
  bool Handled();
};

extern template KS_CLIENT_API bool TUIAttribute::IsAttributeObject<TUIAttribute>(TSessionBase*, const Variant&,
                                                                             TRef<TUIAttribute>&);

}  // namespace kestrova
