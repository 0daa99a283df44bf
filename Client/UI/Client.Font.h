// Client.Font.h - module Client.Font: TUIFont and TUIFontStyle, the font of an attribute or a view
// (name, size in points, bold, italic, underline, strikeout), read from a script object literal
// or taken as the native object a value holds, and written back as the literal's properties.
//
// The getters and setters are virtual: a view's font (TUIViewFont, TUIViewFontStyle) asks and
// tells the desktop host instead. Everything runs on the script (main) thread.
#pragma once

#include <cstdint>
#include <string>

#include "Client.Export.h"
#include "Common.Classes.Objects.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

class TUIFont;

//! The font name a new font has, and the one the font text leaves out (any letter case).
inline constexpr const char* kDefaultFontName = "Segoe UI";
//! The size a new font has, left out of the font text (as is 0).
inline constexpr int32_t kDefaultFontSize = 10;

//! Bold, italic, underline and strikeout; all false when made.
class KS_CLIENT_API TUIFontStyle : public Tv8Object {
public:
  //! The font is not used (a view's style takes its view from it).
  TUIFontStyle(TObject* context, void* instance, TUIFont* font = nullptr) noexcept;
  ~TUIFontStyle() override;

  virtual bool GetBold();
  virtual bool GetItalic();
  virtual bool GetUnderline();
  virtual bool GetStrikeout();
  virtual void SetBold(bool flag);
  virtual void SetItalic(bool flag);
  virtual void SetStrikeout(bool flag);
  virtual void SetUnderline(bool flag);
  //! Copies the four fields of the other style; nil sets all four false.
  void Assign(TUIFontStyle* style);

  //! The style a value holds (as it is), a new one of the session's context read from a script
  //! object's "bold", "italic", "underline" and "strikethrough" (False when it has none of them),
  //! False for any other value. out is cleared first.
  template <class T>
  static bool IsFontStyleObject(TSessionBase* session, const Variant& value, TRef<T>& out);

  //! Gives the object its script object when it has none (Tv8ObjectHelper::EnsureV8Object).
  void EnsureV8Object();

protected:
  bool _bold = false;
  bool _italic = false;
  bool _underline = false;
  bool _strikeout = false;
};

//! A font: name, size and a style made on first request.
class KS_CLIENT_API TUIFont : public Tv8Object {
public:
  TUIFont(TObject* context, void* instance) noexcept;
  ~TUIFont() override;

  virtual std::string GetName();
  virtual int32_t GetSize();
  virtual void SetName(const std::string& name);
  virtual void SetSize(int32_t size);
  //! Nil drops the style (the next GetStyle makes a fresh one); otherwise the font's own style
  //! copies the flags of the given one.
  virtual void SetStyle(TUIFontStyle* style);
  //! The style object, made in the font's context and kept when there is none.
  TUIFontStyle* GetStyle();
  //! Name and size from the other font's fields and its style (SetStyle); nil restores the
  //! default name, size 10 and no style.
  void Assign(TUIFont* font);
  //! The non-default properties as an object literal's body ("name: 'X', size: 12, style: {
  //! bold: true }"); the empty text for the default font. The name is an escaped script string.
  std::string JavascriptProperites();
  //! The fields themselves, not through the virtual getters (assignment copies them).
  const std::string& NameField() const noexcept { return _name; }
  int32_t SizeField() const noexcept { return _size; }
  TUIFontStyle* StyleField() const noexcept { return _style.get(); }

  //! The font a value holds (as it is), a new one of the session's context read from a script
  //! object's "name", "size" and "style" (False when it has none of them), False for any other
  //! value. out is cleared first.
  template <class T>
  static bool IsFontObject(TSessionBase* session, const Variant& value, TRef<T>& out);

  //! Gives the object its script object when it has none (Tv8ObjectHelper::EnsureV8Object).
  void EnsureV8Object();

protected:
  std::string _name = kDefaultFontName;
  int32_t _size = kDefaultFontSize;
  TRef<TUIFontStyle> _style;
};

extern template KS_CLIENT_API bool TUIFontStyle::IsFontStyleObject<TUIFontStyle>(TSessionBase*, const Variant&,
                                                                                 TRef<TUIFontStyle>&);
extern template KS_CLIENT_API bool TUIFont::IsFontObject<TUIFont>(TSessionBase*, const Variant&, TRef<TUIFont>&);

}  // namespace kestrova
