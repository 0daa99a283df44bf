// Client.Interfaces.h - module Client.Interfaces: the interfaces the client library hands out for
// its grantee records: IUser, a user with its language, and IGrantees, a list of grantees;
// ISessionUI, what the session asks of its user-interface manager; and the attribute model as the
// desktop host reads it: IUIAttribute with its change kinds, the interfaces of the attribute kinds
// (panel, sheet, horizontal split, space, button, image), the attribute list IUIAttributes, the
// possible values (IUIAttributeValue, IUIDesignPropertyValue, IUIAttributeValues) and
// IUIAttributeCommand.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Client.Export.h"
#include "Common.Classes.Objects.h"
#include "Common.Interfaces.Attributes.h"
#include "Common.Interfaces.Base.h"
#include "Common.Interfaces.Grantees.h"

namespace kestrova {

//! A user: a grantee with a language of its own.
class KS_CLIENT_API IUser : public virtual IGrantee {
  KS_INTERFACE(IUser, "{3F137C1E-A6BB-4AD3-AB98-ADC1BCB22ADE}")
  void SetLabel(const std::string& label) override = 0;
  std::string GetLabel() override = 0;
  //! The user's language ("LANG"); empty when the grantee class has no such column.
  virtual std::string GetLanguage() = 0;
  //! Asks the server to change the user's language; the local value stays as it is.
  virtual void ChangeLanguage(const std::string& language) = 0;

protected:
  ~IUser() = default;
};

//! A list of grantees (users, groups, or the members of one grantee).
class KS_CLIENT_API IGrantees : public virtual IBaseInterface {
  KS_INTERFACE(IGrantees, "{3F137C1E-A6BB-4AD3-AB98-ADC1BCB22BBD}")

protected:
  ~IGrantees() = default;
};

//! What the session asks of its user-interface manager (the user-interface model's TUIManager,
//! which TSession::GetUIManager makes): at logout, before the engine goes, to let the desktop host
//! go.
class KS_CLIENT_API ISessionUI : public virtual IBaseInterface {
  KS_INTERFACE(ISessionUI, "{4CFCD767-124E-49D2-AD18-5487A4BEAB90}")
  //! Detaches the host's view, session and navigation interfaces, in that order, then clears the
  //! navigation tree.
  virtual void DetachHost() = 0;

protected:
  ~ISessionUI() = default;
};

// ---------------------------------------------------------------------------------------------
// The attribute model

class IUIAttribute;
class IUIAttributeCommand;
class IUIAttributeValue;
class IUIAttributeValues;
class TUIFont;
class TUIMargins;
class Tv8Callable;
class Tv8JsObject;

//! The change kinds of user-interface attributes, beside the base attribute's 1 to 8; the numbers
//! are a contract with the host (9 and 24 are not raised).
struct EUIAttributeChangeKind {
  static constexpr int32_t Visible = 10;
  static constexpr int32_t ReadOnly = 11;
  static constexpr int32_t Appearance = 12;
  static constexpr int32_t Foreground = 13;
  static constexpr int32_t Hint = 14;
  static constexpr int32_t Values = 15;
  static constexpr int32_t Attributes = 16;
  static constexpr int32_t SubAttributes = 17;
  static constexpr int32_t Alignment = 18;
  static constexpr int32_t Enabled = 19;
  static constexpr int32_t Font = 20;
  static constexpr int32_t Size = 21;
  static constexpr int32_t Margins = 22;
  static constexpr int32_t Icon = 23;
  static constexpr int32_t Expanded = 25;
  static constexpr int32_t EditorUnderlined = 26;
  static constexpr int32_t Buttons = 27;
  static constexpr int32_t UndefinedText = 28;
};

//! The commands offered beside an attribute, in order; an entry may be nil.
using TUIAttributeCommands = std::vector<TRef<IUIAttributeCommand>>;

//! One declarative attribute as the host reads it. Getters of variants, texts and lists give
//! copies or new references; those of script functions, the font and the margins give the
//! object without a reference of its own.
class KS_CLIENT_API IUIAttribute : public virtual IAttribute {
  KS_INTERFACE(IUIAttribute, "{DCC9E7CF-181B-48A4-A06A-521B091494E4}")
  virtual int32_t GetKind() = 0;
  virtual Variant GetData() = 0;
  virtual void SetData(const Variant& value) = 0;
  virtual void* GetDataPtr() = 0;
  virtual void SetDataPtr(void* value) = 0;
  virtual bool GetReadOnly() = 0;
  virtual void SetReadOnly(bool value) = 0;
  virtual Tv8Callable* GetReadOnlyGetter() = 0;
  virtual void SetReadOnlyGetter(Tv8Callable* getter) = 0;
  virtual bool GetShowLabel() = 0;
  virtual void SetShowLabel(bool value) = 0;
  virtual Variant GetLabelWidth() = 0;
  virtual void SetLabelWidth(const Variant& value) = 0;
  virtual int32_t GetLabelAlignment() = 0;
  virtual void SetLabelAlignment(int32_t value) = 0;
  virtual Variant GetDefaultValue() = 0;
  virtual void SetDefaultValue(const Variant& value) = 0;
  virtual TRef<IUIAttributeValues> GetPossibleValues() = 0;
  virtual void SetPossibleValues(const TRef<IUIAttributeValues>& values) = 0;
  virtual Tv8Callable* GetPossibleValuesGetter() = 0;
  virtual void SetPossibleValuesGetter(Tv8Callable* getter) = 0;
  virtual TRef<IAttributes> GetAttributes() = 0;
  virtual void SetAttributes(const TRef<IAttributes>& attributes) = 0;
  virtual TRef<IAttributes> GetSubAttributes() = 0;
  virtual void SetSubAttributes(const TRef<IAttributes>& attributes) = 0;
  virtual Tv8Callable* GetSubAttributesGetter() = 0;
  virtual void SetSubAttributesGetter(Tv8Callable* getter) = 0;
  virtual bool GetVisible() = 0;
  virtual void SetVisible(bool value) = 0;
  virtual Tv8Callable* GetVisibleGetter() = 0;
  virtual void SetVisibleGetter(Tv8Callable* getter) = 0;
  virtual bool GetEnabled() = 0;
  virtual void SetEnabled(bool value) = 0;
  virtual Tv8Callable* GetEnabledGetter() = 0;
  virtual void SetEnabledGetter(Tv8Callable* getter) = 0;
  virtual int32_t GetAlignment() = 0;
  virtual void SetAlignment(int32_t value) = 0;
  virtual Tv8Callable* GetValueGetter() = 0;
  virtual void SetValueGetter(Tv8Callable* getter) = 0;
  virtual Tv8Callable* GetValueSetter() = 0;
  virtual void SetValueSetter(Tv8Callable* setter) = 0;
  //! Stores a different value and runs the value setter (its outcome to the callbacks), then the
  //! change handler.
  virtual void SetValueAsync(const Variant& value, TSuccessCallback<Variant> onSuccess, TErrorCallback onError) = 0;
  virtual TUIFont* GetFont() = 0;
  virtual void SetFont(TUIFont* font) = 0;
  virtual TUIMargins* GetMargins() = 0;
  virtual void SetMargins(TUIMargins* margins) = 0;
  virtual Tv8Callable* GetClick() = 0;
  virtual void SetClick(Tv8Callable* handler) = 0;
  virtual Tv8Callable* GetDoubleClick() = 0;
  virtual void SetDoubleClick(Tv8Callable* handler) = 0;
  virtual Tv8Callable* GetButtonClick() = 0;
  virtual void SetButtonClick(Tv8Callable* handler) = 0;
  virtual Tv8Callable* GetChange() = 0;
  virtual void SetChange(Tv8Callable* handler) = 0;
  virtual Tv8Callable* GetKeyDown() = 0;
  virtual void SetKeyDown(Tv8Callable* handler) = 0;
  virtual std::string GetShortcut() = 0;
  virtual void SetShortcut(const std::string& value) = 0;
  virtual TUIAttributeCommands GetCommands() = 0;
  virtual void SetCommands(const TUIAttributeCommands& commands) = 0;
  virtual TRef<IUIAttribute> GetParentAttribute() = 0;
  virtual bool GetExpanded() = 0;
  virtual void SetExpanded(bool value) = 0;
  virtual std::string GetFormatDisplay() = 0;
  virtual void SetFormatDisplay(const std::string& value) = 0;
  virtual std::string GetFormatEdit() = 0;
  virtual void SetFormatEdit(const std::string& value) = 0;
  virtual Tv8JsObject* GetOptions() = 0;
  virtual void SetOptions(Tv8JsObject* options) = 0;
  virtual void SetEditorUnderlined(const Variant& value) = 0;
  virtual Variant GetEditorUnderlined() = 0;
  virtual Variant GetButtonsAlwaysVisible() = 0;
  virtual void SetButtonsAlwaysVisible(const Variant& value) = 0;
  virtual Variant GetLabelStyled() = 0;
  virtual void SetLabelStyled(const Variant& value) = 0;
  virtual Variant GetLabelSuffix() = 0;
  virtual void SetLabelSuffix(const Variant& value) = 0;
  virtual Variant GetLabelRequiredText() = 0;
  virtual void SetLabelRequiredText(const Variant& value) = 0;
  virtual Variant GetLabelOptionalText() = 0;
  virtual void SetLabelOptionalText(const Variant& value) = 0;
  virtual Variant GetLookupButtons() = 0;
  virtual void SetLookupButtons(const Variant& value) = 0;
  virtual Variant GetStatus() = 0;
  virtual void SetStatus(const Variant& value) = 0;
  virtual Variant GetChangeOnTyping() = 0;
  virtual void SetChangeOnTyping(const Variant& value) = 0;
  virtual Variant GetUndefinedText() = 0;
  virtual void SetUndefinedText(const Variant& value) = 0;
  virtual Variant GetGridLines() = 0;
  virtual void SetGridLines(const Variant& value) = 0;
  virtual std::string GetBackground() = 0;
  virtual void SetBackground(const std::string& value) = 0;
  virtual Tv8Callable* GetBackgroundGetter() = 0;
  virtual void SetBackgroundGetter(Tv8Callable* getter) = 0;
  virtual std::string GetForeground() = 0;
  virtual void SetForeground(const std::string& value) = 0;
  virtual Tv8Callable* GetForegroundGetter() = 0;
  virtual void SetForegroundGetter(Tv8Callable* getter) = 0;
  virtual std::string GetHint() = 0;
  virtual void SetHint(const std::string& value) = 0;
  virtual Variant GetWidth() = 0;
  virtual void SetWidth(const Variant& value) = 0;
  virtual Variant GetHeight() = 0;
  virtual void SetHeight(const Variant& value) = 0;
  //! Removes the attribute from the list that holds it.
  virtual void Delete() = 0;
  //! The attribute as script source (raises until the writer is built).
  virtual std::string JavascriptCode() = 0;
  virtual bool HasHandlers() = 0;
  virtual void Expand(bool withChildren) = 0;
  virtual void Collapse(bool withChildren) = 0;
  //! Tells the host to read value, visibility and enabled state again.
  virtual void Invalidate(bool withChildren) = 0;

protected:
  ~IUIAttribute() = default;
};


//! A panel: child attributes under an optional header and border (empty colour texts: none set).
class KS_CLIENT_API IUIAttributePanel : public virtual IUIAttribute {
  KS_INTERFACE(IUIAttributePanel, "{DCC9E7CF-181B-48A4-A06A-521B091494E5}")
  virtual bool GetBorder() = 0;
  virtual void SetBorder(bool value) = 0;
  virtual std::string GetBorderColor() = 0;
  virtual void SetBorderColor(const std::string& value) = 0;
  virtual bool GetHeader() = 0;
  virtual void SetHeader(bool value) = 0;
  virtual std::string GetHeaderBackground() = 0;
  virtual void SetHeaderBackground(const std::string& value) = 0;

protected:
  ~IUIAttributePanel() = default;
};

//! A sheet: its child attributes are its pages, one of them shown (the index is not checked).
class KS_CLIENT_API IUIAttributeSheet : public virtual IUIAttribute {
  KS_INTERFACE(IUIAttributeSheet, "{DCC9E7CF-181B-48A4-A06A-521B091494E6}")
  virtual std::string GetBorderColor() = 0;
  virtual void SetBorderColor(const std::string& value) = 0;
  virtual int32_t GetActivePage() = 0;
  virtual void SetActivePage(int32_t value) = 0;

protected:
  ~IUIAttributeSheet() = default;
};

//! A horizontal split: its child attributes side by side.
class KS_CLIENT_API IUIAttributeHorizontalSplit : public virtual IUIAttribute {
  KS_INTERFACE(IUIAttributeHorizontalSplit, "{DCC9E7CF-181B-48A4-A06A-521B091494E7}")

protected:
  ~IUIAttributeHorizontalSplit() = default;
};

//! A space: an empty filler whose label is its text.
class KS_CLIENT_API IUIAttributeSpace : public virtual IUIAttribute {
  KS_INTERFACE(IUIAttributeSpace, "{DCC9E7CF-181B-48A4-A06A-521B091494E8}")

protected:
  ~IUIAttributeSpace() = default;
};

//! A button: the label is its caption, the shortcut the base attribute's.
class KS_CLIENT_API IUIAttributeButton : public virtual IUIAttribute {
  KS_INTERFACE(IUIAttributeButton, "{DCC9E7CF-181B-48A4-A06A-521B091494E9}")
  virtual std::string GetIcon() = 0;
  virtual void SetIcon(const std::string& value) = 0;

protected:
  ~IUIAttributeButton() = default;
};

//! The image kinds: what an image attribute's value holds.
struct EUIImageKind {
  static constexpr int32_t Binary = 0;
  static constexpr int32_t Base64 = 1;
  static constexpr int32_t File = 2;
  static constexpr int32_t Url = 3;
  static constexpr int32_t Icon = 4;
};

//! An image: the image is the attribute's value, the image kind says what it holds.
class KS_CLIENT_API IUIAttributeImage : public virtual IUIAttribute {
  KS_INTERFACE(IUIAttributeImage, "{DCC9E7CF-181B-48A4-A06A-521B091494EA}")
  virtual int32_t GetImageKind() = 0;
  virtual bool GetProportional() = 0;
  virtual bool GetStretch() = 0;
  virtual bool GetTransparent() = 0;
  virtual void SetImageKind(int32_t value) = 0;
  virtual void SetProportional(bool value) = 0;
  virtual void SetStretch(bool value) = 0;
  virtual void SetTransparent(bool value) = 0;

protected:
  ~IUIAttributeImage() = default;
};

//! The predicate of IUIAttributes::Find.
using IUIAttributeIs = std::function<bool(const TRef<IUIAttribute>& attribute)>;

//! An ordered list of user-interface attributes: a container's children, sub-attributes, or the
//! list a script hands to a view.
class KS_CLIENT_API IUIAttributes : public virtual IAttributes {
  KS_INTERFACE(IUIAttributes, "{DCC9E7CF-181B-48A4-A06A-521B091494F0}")
  //! True as soon as one item has a getter, setter, handler or command (in its tree).
  virtual bool HasHandlers() = 0;
  //! The list as a script array literal; the empty text for an empty list.
  virtual std::string JavascriptCode() = 0;
  //! The first attribute the predicate answers True for, depth-first in list order through child
  //! lists and sub-attributes (a sub-attributes getter is called); nil when none.
  virtual TRef<IUIAttribute> Find(const IUIAttributeIs& predicate) = 0;

protected:
  ~IUIAttributes() = default;
};

//! A possible value of an attribute: the value with the label and icon a choice editor shows.
class KS_CLIENT_API IUIAttributeValue : public virtual IBaseInterface {
  KS_INTERFACE(IUIAttributeValue, "{44BC8C2C-726E-4DE6-85B9-C636ED2CCC8C}")
  virtual std::string GetLabel() = 0;
  virtual Variant GetValue() = 0;
  virtual void SetLabel(const std::string& label) = 0;
  virtual void SetValue(const Variant& value) = 0;
  virtual std::string GetIcon() = 0;
  virtual void SetIcon(const std::string& icon) = 0;
  //! The value as script source (raises until the writer is built).
  virtual std::string JavascriptCode() = 0;

protected:
  ~IUIAttributeValue() = default;
};

//! A possible value with the script identifier it stands for.
class KS_CLIENT_API IUIDesignPropertyValue : public virtual IUIAttributeValue {
  KS_INTERFACE(IUIDesignPropertyValue, "{44BC8C2C-726E-4DE6-85B9-C636ED2CCC9B}")
  virtual std::string GetJSIdentifier() = 0;
  virtual void SetJSIdentifier(const std::string& identifier) = 0;

protected:
  ~IUIDesignPropertyValue() = default;
};

//! The possible values of one attribute; every change is told to the owning attribute (kind 15).
class KS_CLIENT_API IUIAttributeValues : public virtual IBaseInterface {
  KS_INTERFACE(IUIAttributeValues, "{DCC9E7CF-181B-48A4-A06A-124A091494E4}")
  virtual TRef<IUIAttributeValue> Add(const TRef<IUIAttributeValue>& value) = 0;
  virtual TRef<IUIAttributeValue> Add(const Variant& value, const std::string& label) = 0;
  virtual void Delete(const Variant& value) = 0;
  virtual void Delete(int32_t index) = 0;
  virtual void Clear() = 0;
  virtual int32_t Count() = 0;
  virtual TRef<IUIAttributeValue> Get(int32_t index) = 0;
  virtual bool GetReadOnly() = 0;
  virtual void SetReadOnly(bool readOnly) = 0;
  virtual TRef<IUIAttribute> GetParent() = 0;
  virtual bool HaveLabels() = 0;
  virtual bool HaveIcons() = 0;
  //! The list as script source (raises until the writer is built).
  virtual std::string JavascriptCode() = 0;

protected:
  ~IUIAttributeValues() = default;
};

//! A command offered beside an attribute; target is the attribute or record it acts on.
class KS_CLIENT_API IUIAttributeCommand : public virtual IBaseInterface {
  KS_INTERFACE(IUIAttributeCommand, "{DCC9E7CF-181B-48A4-A06A-0000001494E4}")
  virtual std::string Name() = 0;
  virtual std::string Label() = 0;
  virtual std::string Icon() = 0;
  virtual Tv8Callable* Command() = 0;
  virtual std::string Shortcut() = 0;
  virtual bool IsEnabled(const TRef<IBaseInterface>& target) = 0;
  virtual void Execute(const TRef<IBaseInterface>& target) = 0;
  virtual void Execute(const TRef<IBaseInterface>& target, TSuccessCallback<Variant> onSuccess,
                       TErrorCallback onError) = 0;

protected:
  ~IUIAttributeCommand() = default;
};

}  // namespace kestrova
