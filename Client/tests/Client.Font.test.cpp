// Client.Font.test.cpp - fonts, font styles and margins: the literal readers in a real context,
// the font text (which must evaluate back to the same name), assignment and the sides' defaults.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Client.Font.h"
#include "Client.Margins.h"
#include "UIHostTestSupport.h"
#include "TestErrorOf.h"

namespace kestrova::test {
namespace {

// Both margin tests compare the raised text as a whole, so this has to match it letter for letter.
const char* const kInvalid = "Warning: ViewSize value is invalid! Value must be like: 10 or 10px ot 10ch or 10%.";

class FontTest : public UITest {
protected:
  // One place each for bold, italic, underline and strikeout, with a dash where it is off: bold
  // with strikeout reads "B--S".
  static std::string Flags(TUIFontStyle& style) {
    return std::string(style.GetBold() ? "B" : "-") + (style.GetItalic() ? "I" : "-") +
           (style.GetUnderline() ? "U" : "-") + (style.GetStrikeout() ? "S" : "-");
  }
  // The order is left, top, right, bottom. Text values show in quotes and numbers without, so the
  // text "4" and the number 4 stay distinct.
  static std::string Sides(TUIMargins& m) {
    return Shown(m.GetLeft()) + " " + Shown(m.GetTop()) + " " + Shown(m.GetRight()) + " " + Shown(m.GetBottom());
  }
};

// What the font and style readers make of literals and other values.
TEST_F(FontTest, FontAndStyleLiterals) {
  // The literals below are evaluated as script, so the host has to be started first; tests that
  // work on the objects alone do without it.
  Start();
  struct TCase {
    const char* Literal;
    bool Read;
    std::string Name;
    int32_t Size;
    std::string Flags;
  };
  // One known property is enough to make an object a font: a lone empty style counts, an object
  // without properties doesn't. A missing size becomes 10 and a missing name stays empty.
  const std::vector<TCase> cases = {
      {"({size: 12})", true, "", 12, "----"},
      {"({name: 'X'})", true, "X", 10, "----"},
      {"({})", false, "", 0, ""},
      {"({name: 'Y', size: 8, style: {bold: true, strikethrough: true}})", true, "Y", 8, "B--S"},
      {"({style: {}})", true, "", 10, "----"},
      {"12", false, "", 0, ""},
      {"'Arial'", false, "", 0, ""},
      {"null", false, "", 0, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Literal);
    // The variable starts out holding a font, so a failed read has to clear it and can't just
    // leave it untouched.
    TRef<TUIFont> font = MakeRef<TUIFont>(nullptr, nullptr);
    EXPECT_EQ(TUIFont::IsFontObject(fSession.get(), Value(c.Literal), font), c.Read);
    ASSERT_EQ(font != nullptr, c.Read);
    if (!font) continue;
    EXPECT_EQ(font->GetName(), c.Name);
    EXPECT_EQ(font->GetSize(), c.Size);
    EXPECT_EQ(Flags(*font->GetStyle()), c.Flags);
  }
  // Empty flags mark the values that are not read as a style.
  const std::vector<std::pair<const char*, std::string>> styles = {
      {"({bold: true})", "B---"}, {"({italic: true, underline: true})", "-IU-"}, {"({})", ""}, {"true", ""}};
  for (const auto& [literal, flags] : styles) {
    SCOPED_TRACE(literal);
    TRef<TUIFontStyle> style;
    EXPECT_EQ(TUIFontStyle::IsFontStyleObject(fSession.get(), Value(literal), style), !flags.empty());
    EXPECT_EQ(style ? Flags(*style) : std::string(), flags);
  }
  // A native object is handed out as it is.
  TRef<TUIFont> native = MakeRef<TUIFont>(nullptr, nullptr);
  TRef<TUIFont> out;
  EXPECT_TRUE(TUIFont::IsFontObject(fSession.get(), Variant::FromObject(native.get()), out));
  EXPECT_EQ(out.get(), native.get());
}

// The font text leaves the defaults out and writes the name as a string literal that evaluates to
// it, whatever it holds.
TEST_F(FontTest, FontTextEvaluatesToTheName) {
  Start();
  struct TCase {
    std::string Name;
    int32_t Size;
    bool Bold, Underline, Strikeout;
    std::string Text;
  };
  // The default name is matched without regard to case, and an empty name or a size of 0 is left
  // out like a default. "SEGOE UI" at size 9 with underline therefore writes only size and style.
  const std::vector<TCase> cases = {
      {"Segoe UI", 10, false, false, false, ""},
      {"segoe ui", 0, false, false, false, ""},
      {"", 10, false, false, false, ""},
      {"Arial", 12, true, false, true, "name: 'Arial', size: 12, style: { bold: true, strikethrough: true }"},
      {"SEGOE UI", 9, false, true, false, "size: 9, style: { underline: true }"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRef<TUIFont> fontRef = MakeRef<TUIFont>(nullptr, nullptr);
    TUIFont& font = *fontRef;
    font.SetName(c.Name);
    font.SetSize(c.Size);
    font.GetStyle()->SetBold(c.Bold);
    font.GetStyle()->SetUnderline(c.Underline);
    font.GetStyle()->SetStrikeout(c.Strikeout);
    EXPECT_EQ(font.JavascriptProperites(), c.Text);
  }
  // trap records that it was called, and the closing '' makes the script itself evaluate to an
  // empty string.
  Eval("globalThis.trapped = false; globalThis.trap = () => { globalThis.trapped = true; }; ''");
  // Each name would break a literal written without full escaping. With only the quote escaped,
  // the backslash before it in the second name would pair with the added one, the quote would end
  // the literal and trap would run. In "x\\" the last backslash would swallow the closing quote.
  for (const std::string name : {"O'Brien", "a\\'+trap()+'", "two\nlines", "'+trap()+'", "x\\", "</script>"}) {
    SCOPED_TRACE(name);
    const TRef<TUIFont> fontRef = MakeRef<TUIFont>(nullptr, nullptr);
    TUIFont& font = *fontRef;
    font.SetName(name);
    const std::string text = font.JavascriptProperites();
    // The font text comes without braces, so they are added here to make it an object literal.
    EXPECT_EQ(Eval("({" + text + "}).name"), name);
  }
  // Checked once after the loop: the flag is not reset in between, so a call from any of the names
  // would still show.
  EXPECT_EQ(Eval("String(globalThis.trapped)"), "false");
}

// Assigning fonts and styles, and a font's style made on first request.
TEST_F(FontTest, AssignAndStyle) {
  const TRef<TUIFont> fontRef = MakeRef<TUIFont>(nullptr, nullptr);
  TUIFont& font = *fontRef;
  font.SetName("Courier");
  font.SetSize(14);
  font.GetStyle()->SetItalic(true);
  TUIFontStyle* before = font.GetStyle();
  // Assigning null puts the font back to its defaults, unlike margins, which keep their values.
  font.Assign(nullptr);
  EXPECT_EQ(font.GetName(), "Segoe UI");
  EXPECT_EQ(font.GetSize(), 10);
  EXPECT_EQ(Flags(*font.GetStyle()), "----");
  EXPECT_NE(font.GetStyle(), nullptr);
  (void)before;

  const TRef<TUIFont> sourceRef = MakeRef<TUIFont>(nullptr, nullptr);

  TUIFont& source = *sourceRef;
  source.SetName("Mono");
  source.SetSize(7);
  source.GetStyle()->SetBold(true);
  font.Assign(&source);
  EXPECT_EQ(font.GetName(), "Mono");
  EXPECT_EQ(font.GetSize(), 7);
  EXPECT_EQ(Flags(*font.GetStyle()), "B---");
  EXPECT_NE(font.GetStyle(), source.GetStyle());  // copied, not shared
  // Changing the source after the assignment shows that the style's flags were copied too.
  source.GetStyle()->SetBold(false);
  EXPECT_EQ(Flags(*font.GetStyle()), "B---");
  // A font assigned from itself keeps what it has.
  font.Assign(&font);
  EXPECT_EQ(font.GetName(), "Mono");
  EXPECT_EQ(Flags(*font.GetStyle()), "B---");

  const TRef<TUIFontStyle> styleRef = MakeRef<TUIFontStyle>(nullptr, nullptr);

  TUIFontStyle& style = *styleRef;
  // Underline is set first so that the assignment has to clear it; merging the flags would give
  // "B-U-" instead of "B---".
  style.SetUnderline(true);
  style.Assign(font.GetStyle());
  EXPECT_EQ(Flags(style), "B---");
  style.Assign(nullptr);
  EXPECT_EQ(Flags(style), "----");
}

// What the margins reader makes of literals, and the sides' values.
TEST_F(FontTest, MarginsLiterals) {
  Start();
  struct TCase {
    const char* Literal;
    bool Read;
    std::string Sides;
    std::string Error;
  };
  // Unlike a font, an empty object is read as margins, with every side 0. A null side counts as
  // not given, and a bad size raises the error and leaves no margins behind.
  const std::vector<TCase> cases = {
      {"({})", true, "0 0 0 0", ""},
      {"({left: 5, top: null})", true, "5 0 0 0", ""},
      {"({left: '10%', top: '2ch', right: '3px', bottom: 4})", true, "\"10%\" \"2ch\" \"3px\" 4", ""},
      {"({left: 'abc'})", false, "", kInvalid},
      {"7", false, "", ""},
      {"undefined", false, "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Literal);
    TRef<TUIMargins> margins = MakeRef<TUIMargins>(nullptr, nullptr);
    // Starts as false and keeps that value when the reader raises, because the assignment inside
    // the call is then not reached.
    bool read = false;
    EXPECT_EQ(Raised([&] { read = TUIMargins::IsMarginsObject(fSession.get(), Value(c.Literal), margins); }), c.Error);
    EXPECT_EQ(read, c.Read);
    EXPECT_EQ(margins ? Sides(*margins) : std::string(), c.Sides);
  }
  TRef<TUIMargins> read;
  ASSERT_TRUE(TUIMargins::IsMarginsObject(fSession.get(), Value("({left: 5, top: null})"), read));
  // A side that isn't set also shows as 0, so IsSet is needed to tell it from one given as 0. The
  // null top counts as not set.
  EXPECT_TRUE(read->_Left().IsSet());
  for (TUISize* side : {&read->_Top(), &read->_Right(), &read->_Bottom()}) EXPECT_FALSE(side->IsSet());
}

TEST_F(FontTest, MarginsSetAssignAndEmpty) {
  const TRef<TUIMargins> marginsRef = MakeRef<TUIMargins>(nullptr, nullptr);
  TUIMargins& margins = *marginsRef;
  margins.SetRight(Variant("4ch"));
  // The unit is matched by case, so "4CH" is refused, and the failed call leaves the earlier "4ch"
  // in place.
  EXPECT_EQ(Raised([&] { margins.SetRight(Variant("4CH")); }), kInvalid);
  EXPECT_EQ(Shown(margins.GetRight()), "\"4ch\"");
  const TRef<TUIMargins> otherRef = MakeRef<TUIMargins>(nullptr, nullptr);
  TUIMargins& other = *otherRef;
  other.SetLeft(Variant(3));
  // Unset sides are assigned as well: the right side loses its "4ch" and shows 0, because other
  // has only its left side set.
  margins.Assign(&other);
  EXPECT_EQ(Sides(margins), "3 0 0 0");
  margins.Assign(nullptr);
  EXPECT_EQ(Sides(margins), "3 0 0 0");
  // Both calls give the same object, so a change made through one result would be seen by everyone
  // who uses it.
  EXPECT_EQ(TUIMargins::Empty(), TUIMargins::Empty());
  EXPECT_EQ(Sides(*TUIMargins::Empty()), "0 0 0 0");
}

}  // namespace
}  // namespace kestrova::test
