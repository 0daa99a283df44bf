// Common.Types.Transliteration.h - the Serbian Cyrillic to Latin table of module Common.Types (its
// own header, so that the text functions that walk it need nothing else of the module).
#pragma once

namespace kestrova {

//! One row of the Serbian Cyrillic to Latin table: a Cyrillic letter, its first Latin letter and
//! its second one (0 when there is none). UTF-16 code units.
struct TCyrillicToLatinRow {
  char16_t Cyrillic;
  char16_t Latin1;
  char16_t Latin2;
};
//! The 66 rows, in the order in which the transliteration looks them up: capitals, the capital
//! digraphs (all-capital form before the title form), then the same for the small letters.
inline constexpr TCyrillicToLatinRow TCyrillicToLatinChars[66] = {
    {u'А', u'A', 0}, {u'Б', u'B', 0}, {u'В', u'V', 0}, {u'Г', u'G', 0}, {u'Д', u'D', 0},
    {u'Е', u'E', 0}, {u'Ж', u'Ž', 0}, {u'З', u'Z', 0}, {u'И', u'I', 0}, {u'Ј', u'J', 0},
    {u'К', u'K', 0}, {u'Л', u'L', 0}, {u'М', u'M', 0}, {u'Н', u'N', 0}, {u'О', u'O', 0},
    {u'П', u'P', 0}, {u'Р', u'R', 0}, {u'С', u'S', 0}, {u'Т', u'T', 0}, {u'У', u'U', 0},
    {u'Ф', u'F', 0}, {u'Х', u'H', 0}, {u'Ц', u'C', 0}, {u'Ч', u'Č', 0}, {u'Ш', u'Š', 0},
    {u'Љ', u'L', u'J'}, {u'Љ', u'L', u'j'}, {u'Њ', u'N', u'J'}, {u'Њ', u'N', u'j'},
    {u'Ћ', u'Ć', 0}, {u'Ђ', u'Đ', 0}, {u'Џ', u'D', u'Ž'}, {u'Џ', u'D', u'ž'},
    {u'а', u'a', 0}, {u'б', u'b', 0}, {u'в', u'v', 0}, {u'г', u'g', 0}, {u'д', u'd', 0},
    {u'е', u'e', 0}, {u'ж', u'ž', 0}, {u'з', u'z', 0}, {u'и', u'i', 0}, {u'ј', u'j', 0},
    {u'к', u'k', 0}, {u'л', u'l', 0}, {u'м', u'm', 0}, {u'н', u'n', 0}, {u'о', u'o', 0},
    {u'п', u'p', 0}, {u'р', u'r', 0}, {u'с', u's', 0}, {u'т', u't', 0}, {u'у', u'u', 0},
    {u'ф', u'f', 0}, {u'х', u'h', 0}, {u'ц', u'c', 0}, {u'ч', u'č', 0}, {u'ш', u'š', 0},
    {u'љ', u'l', u'J'}, {u'љ', u'l', u'j'}, {u'њ', u'n', u'J'}, {u'њ', u'n', u'j'},
    {u'ћ', u'ć', 0}, {u'ђ', u'đ', 0}, {u'џ', u'd', u'Ž'}, {u'џ', u'd', u'ž'},
};

}  // namespace kestrova
