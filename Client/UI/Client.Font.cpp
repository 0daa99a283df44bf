// Client.Font.cpp - fonts and font styles, their literal readers and their font text.
#include "Client.Font.h"

#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"
#include "v8.Eval.h"
#include "v8.Handles.h"
#include "v8.Values.h"

namespace kestrova {

namespace {

//! The script object a value holds (not an array or function), nil otherwise.
Tv8JsObject* ObjectLiteral(const Variant& value) {
  Tv8JsObject* object = TTypeHelper::VariantAsObject<Tv8JsObject>(value);
  // The null test comes first because the type field can only be read from a held object.
  return object && object->_v8_type == V8_TYPE_OBJECT ? object : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TUIFontStyle

TUIFontStyle::TUIFontStyle(TObject* context, void* instance, TUIFont* /*font*/) noexcept
    : Tv8Object(context, instance) {}

TUIFontStyle::~TUIFontStyle() = default;

bool TUIFontStyle::GetBold() { return _bold; }
bool TUIFontStyle::GetItalic() { return _italic; }
bool TUIFontStyle::GetUnderline() { return _underline; }
bool TUIFontStyle::GetStrikeout() { return _strikeout; }
void TUIFontStyle::SetBold(bool flag) { _bold = flag; }
void TUIFontStyle::SetItalic(bool flag) { _italic = flag; }
void TUIFontStyle::SetStrikeout(bool flag) { _strikeout = flag; }
void TUIFontStyle::SetUnderline(bool flag) { _underline = flag; }

// Works on the fields, not the virtual getters and setters, so a derived style's overrides are not
// called here. The test of the pointer in each line is what turns nil into four false flags.
void TUIFontStyle::Assign(TUIFontStyle* style) {
  _bold = style && style->_bold;
  _italic = style && style->_italic;
  _underline = style && style->_underline;
  _strikeout = style && style->_strikeout;
}

template <class T>
bool TUIFontStyle::IsFontStyleObject(TSessionBase* session, const Variant& value, TRef<T>& out) {
  out = nullptr;
  // The native object is tried before the literal and is handed out itself, not copied, so a later
  // change to it shows for each holder.
  if (T* native = TTypeHelper::VariantAsObject<T>(value)) {
    out = TRef<T>(native);
    return true;
  }
  Tv8JsObject* object = ObjectLiteral(value);
  if (!object) return false;
  const Variant bold = object->Get<Variant>("bold"), italic = object->Get<Variant>("italic"),
                underline = object->Get<Variant>("underline"), strikeout = object->Get<Variant>("strikethrough");
  // One key is enough, even a false one: { bold: false } gives a style with all flags off, while
  // an object with none of the four keys is refused, so that unrelated objects do not pass for a
  // style.
  if (bold.IsEmpty() && italic.IsEmpty() && underline.IsEmpty() && strikeout.IsEmpty()) return false;
  // Without a session the style is made with no script context.
  TRef<T> style = MakeRef<T>(session ? session->_js_context : nullptr, nullptr, nullptr);
  // The flags go through the virtual setters, so a derived T receives them in its own overrides; a
  // missing key counts as false.
  style->SetBold(V2Bool(bold, false));
  style->SetItalic(V2Bool(italic, false));
  style->SetUnderline(V2Bool(underline, false));
  style->SetStrikeout(V2Bool(strikeout, false));
  out = std::move(style);
  return true;
}

// The template's body is only in this source file and the header declares this instance extern, so
// the instance has to be made here. Another T needs its own line here too.
template KS_CLIENT_API bool TUIFontStyle::IsFontStyleObject<TUIFontStyle>(TSessionBase*, const Variant&,
                                                                          TRef<TUIFontStyle>&);

void TUIFontStyle::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }

// ---------------------------------------------------------------------------------------------
// TUIFont

TUIFont::TUIFont(TObject* context, void* instance) noexcept : Tv8Object(context, instance) {}

TUIFont::~TUIFont() = default;

std::string TUIFont::GetName() { return _name; }
int32_t TUIFont::GetSize() { return _size; }
void TUIFont::SetName(const std::string& name) { _name = name; }
void TUIFont::SetSize(int32_t size) { _size = size; }

void TUIFont::SetStyle(TUIFontStyle* style) {
  if (!style) {
    _style = nullptr;
    return;
  }
  // The flags are copied into this font's own style, made now if need be, so the two fonts do not
  // come to share one style object through this call.
  GetStyle()->Assign(style);
}

// Does not return nil, but even a mere read may create the style. The font keeps the reference and
// the caller gets a plain pointer, which SetStyle(nullptr) can leave dangling unless the caller
// counts it too.
TUIFontStyle* TUIFont::GetStyle() {
  if (!_style) _style = MakeRef<TUIFontStyle>(_js_context, nullptr, this);
  return _style.get();
}

void TUIFont::Assign(TUIFont* font) {
  if (!font) {
    _name = kDefaultFontName;
    _size = kDefaultFontSize;
    SetStyle(nullptr);
    return;
  }
  _name = font->_name;
  _size = font->_size;
  // The field is passed instead of GetStyle(), so a source font without a style is not given one,
  // and this font then drops its own.
  SetStyle(font->_style.get());
}

// Reads through the virtual getters, so a derived font writes what its overrides answer. The
// default name with size 14, bold and italic gives "size: 14, style: { bold: true, italic: true
// }".
std::string TUIFont::JavascriptProperites() {
  std::string text;
  auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  const std::string name = GetName();
  // An empty name is left out like the default one, and the comparison ignores letter case.
  if (!name.empty() && !AnsiSameText(name, kDefaultFontName)) add("name: " + QuotedJsString(name));
  const int32_t size = GetSize();
  if (size != 0 && size != kDefaultFontSize) add("size: " + std::to_string(size));
  // Creates the style when the font has none; its flags are then all false and no style part is
  // written.
  TUIFontStyle* style = GetStyle();
  std::string flags;
  auto flag = [&flags](bool set, const char* key) {
    if (set) flags += (flags.empty() ? "" : ", ") + std::string(key) + ": true";
  };
  flag(style->GetBold(), "bold");
  flag(style->GetItalic(), "italic");
  flag(style->GetUnderline(), "underline");
  // The key differs from the getter's name on purpose of matching: IsFontStyleObject reads the
  // same "strikethrough" key back.
  flag(style->GetStrikeout(), "strikethrough");
  if (!flags.empty()) add("style: { " + flags + " }");
  return text;
}

template <class T>
bool TUIFont::IsFontObject(TSessionBase* session, const Variant& value, TRef<T>& out) {
  out = nullptr;
  if (T* native = TTypeHelper::VariantAsObject<T>(value)) {
    out = TRef<T>(native);
    return true;
  }
  Tv8JsObject* object = ObjectLiteral(value);
  if (!object) return false;
  const Variant name = object->Get<Variant>("name"), size = object->Get<Variant>("size"),
                style = object->Get<Variant>("style");
  if (name.IsEmpty() && size.IsEmpty() && style.IsEmpty()) return false;
  TRef<T> font = MakeRef<T>(session ? session->_js_context : nullptr, nullptr);
  font->SetName(V2Str(name));
  // A literal without a usable size gets the default size, 10.
  font->SetSize(V2Int(size, kDefaultFontSize));
  TRef<TUIFontStyle> read;
  // Set directly, not through SetStyle, so a native style found in the literal is held as it is
  // instead of being copied. When the value is no style the field stays nil and GetStyle makes one
  // later.
  if (TUIFontStyle::IsFontStyleObject(session, style, read)) font->_style = std::move(read);
  out = std::move(font);
  return true;
}

template KS_CLIENT_API bool TUIFont::IsFontObject<TUIFont>(TSessionBase*, const Variant&, TRef<TUIFont>&);

void TUIFont::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }

}  // namespace kestrova
