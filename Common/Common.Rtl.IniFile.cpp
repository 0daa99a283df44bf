// Common.Rtl.IniFile.cpp - INI files held in memory and written whole.
#include "Common.Rtl.IniFile.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "Common.Internal.Text.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

namespace {

// A carriage return alone counts as well, because SetText ends a line at either character.
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Refuses names and values that would not read back as written.
void CheckWritable(std::string_view section, std::string_view ident, std::string_view value) {
  // The section name is checked against the way SetText takes a header apart: it trims the text
  // between the brackets, so blanks at the ends would be lost.
  if (HasLineBreak(section) || section.find(']') != std::string_view::npos || Trim(section) != section)
    throw EArgumentException("Invalid INI section name \"" + std::string(section) + "\"");
  // SetText splits at the first "=", so a key "a=b" with the value "c" would come back as key "a"
  // with the value "b=c". A key that starts with "[" could make its line pass for a section header
  // when the value ends with "]".
  if (ident.empty() || HasLineBreak(ident) || ident.find('=') != std::string_view::npos || Trim(ident) != ident ||
      ident[0] == '[')
    throw EArgumentException("Invalid INI key name \"" + std::string(ident) + "\" in section [" +
                             std::string(section) + "]");
  // The part after a break would be read as a line of its own, and so as another key or section.
  if (HasLineBreak(value))
    throw EArgumentException("The INI value of \"" + std::string(ident) + "\" in section [" + std::string(section) +
                             "] cannot hold a line break");
  // The reader trims the value: blanks at either end would not come back.
  if (Trim(value) != value)
    throw EArgumentException("The INI value of \"" + std::string(ident) + "\" in section [" + std::string(section) +
                             "] cannot begin or end with a blank");
}

// Parses in 64 bits first and narrows afterwards, so a number too large for T is refused and not
// cut. When it returns false, out is not set and must not be read.
template <class T>
bool ParseInteger(std::string_view text, T& out) {
  int64_t v;
  if (!internal::TryStrToInt64(text, v)) return false;
  if constexpr (sizeof(T) == sizeof(int64_t)) {
    out = v;
    return true;
  } else {
    if (v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max()) {
      out = static_cast<T>(v);
      return true;
    }
    // A hexadecimal text may spell the two's complement of a negative number.
    std::string_view s = Trim(text);
    bool hex = s.find('$') != std::string_view::npos || s.find("0x") != std::string_view::npos ||
               s.find("0X") != std::string_view::npos;
    using U = std::make_unsigned_t<T>;
    // Only hexadecimal text may use the upper half of the unsigned range: a hexadecimal 4294967295
    // becomes -1 as a 32-bit number, while the same number in decimal is refused.
    if (!hex || v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<U>::max()) return false;
    out = static_cast<T>(static_cast<U>(v));
    return true;
  }
}

}  // namespace

// Loads the file at once; afterwards reads and writes work on the sections in memory, and
// UpdateFile writes them back as one text.
TMemIniFile::TMemIniFile(std::string fileName) : fFileName(std::move(fileName)) { Reload(); }

TMemIniFile::~TMemIniFile() = default;

// Changes not yet written by UpdateFile are lost, as the sections are cleared before anything is
// read.
void TMemIniFile::Reload() {
  fSections.clear();
  struct stat st;
  // An empty file name, or a file whose status can't be read, is no error: the object simply
  // starts without sections.
  if (fFileName.empty() || ::stat(fFileName.c_str(), &st) != 0) return;
  TFileStream f(fFileName, fmOpenRead);
  SetText(f.ReadAll());
}

// The pointer leads into fSections; don't keep it across a call that adds or removes sections.
const TMemIniFile::TSection* TMemIniFile::FindSection(std::string_view section) const {
  for (const auto& s : fSections)
    if (SameText(s.Name, section)) return &s;
  return nullptr;
}

TMemIniFile::TSection* TMemIniFile::FindSection(std::string_view section) {
  // Dropping const is allowed here because this overload runs on an object that is not const.
  return const_cast<TSection*>(static_cast<const TMemIniFile*>(this)->FindSection(section));
}

// The first match wins. SetText doesn't merge repeated keys, so for a key that stands twice in a
// section, reads, writes and DeleteKey all work on the first one.
const TMemIniFile::TKey* TMemIniFile::FindKey(const TSection& s, std::string_view ident) {
  for (const auto& k : s.Keys)
    if (SameText(k.Name, ident)) return &k;
  return nullptr;
}

// The default is for a missing section or key only; a key with an empty value gives the empty
// text.
std::string TMemIniFile::ReadString(std::string_view section, std::string_view ident, std::string_view def) const {
  const TSection* s = FindSection(section);
  if (!s) return std::string(def);
  const TKey* k = FindKey(*s, ident);
  return k ? k->Value : std::string(def);
}

void TMemIniFile::WriteString(std::string_view section, std::string_view ident, std::string_view value) {
  // Checked before anything is changed, so a refused write leaves no empty section behind.
  CheckWritable(section, ident, value);
  TSection* s = FindSection(section);
  if (!s) s = &fSections.emplace_back(TSection{std::string(section), {}});
  // An existing key keeps its place and the spelling of its name; only the value changes. New keys
  // and sections go to the end.
  if (auto* k = const_cast<TKey*>(FindKey(*s, ident))) {
    k->Value = std::string(value);
    return;
  }
  s->Keys.push_back(TKey{std::string(ident), std::string(value)});
}

int32_t TMemIniFile::ReadInteger(std::string_view section, std::string_view ident, int32_t def) const {
  int32_t v;
  // A missing key is read as empty text, so it takes the same way to the default as text that is
  // no number or is out of range.
  return ParseInteger(ReadString(section, ident, ""), v) ? v : def;
}

void TMemIniFile::WriteInteger(std::string_view section, std::string_view ident, int32_t value) {
  WriteString(section, ident, std::to_string(value));
}

int64_t TMemIniFile::ReadInt64(std::string_view section, std::string_view ident, int64_t def) const {
  int64_t v;
  return ParseInteger(ReadString(section, ident, ""), v) ? v : def;
}

void TMemIniFile::WriteInt64(std::string_view section, std::string_view ident, int64_t value) {
  WriteString(section, ident, std::to_string(value));
}

bool TMemIniFile::ReadBool(std::string_view section, std::string_view ident, bool def) const {
  // Any number other than 0 is true. Words such as "true" don't parse as a number and give the
  // default.
  return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

void TMemIniFile::WriteBool(std::string_view section, std::string_view ident, bool value) {
  WriteString(section, ident, value ? "1" : "0");
}

double TMemIniFile::ReadFloat(std::string_view section, std::string_view ident, double def) const {
  std::string text = ReadString(section, ident, "");
  std::string_view s = Trim(text);
  if (s.empty()) return def;
  // std::from_chars accepts no leading plus sign, so it is taken off first.
  if (s[0] == '+') s.remove_prefix(1);
  double v;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "1.5x" and "1,5" give the default and not the part that could
  // be read. The decimal sign is a point whatever the locale.
  if (ec != std::errc() || p != s.data() + s.size()) return def;
  return v;
}

void TMemIniFile::WriteFloat(std::string_view section, std::string_view ident, double value) {
  WriteString(section, ident, FloatToStrExact(value));
}

TDateTime TMemIniFile::ReadDateTime(std::string_view section, std::string_view ident, TDateTime def) const {
  TDateTime v;
  return TryStrToDateTime(ReadString(section, ident, ""), v) ? v : def;
}

void TMemIniFile::WriteDateTime(std::string_view section, std::string_view ident, TDateTime value) {
  WriteString(section, ident, DateTimeToStr(value));
}

bool TMemIniFile::SectionExists(std::string_view section) const { return FindSection(section) != nullptr; }

// A key with an empty value exists too; ReadString with an empty default could not tell it from a
// missing one.
bool TMemIniFile::ValueExists(std::string_view section, std::string_view ident) const {
  const TSection* s = FindSection(section);
  return s && FindKey(*s, ident);
}

std::vector<std::string> TMemIniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> keys;
  if (const TSection* s = FindSection(section))
    for (const auto& k : s->Keys) keys.push_back(k.Name);
  return keys;
}

void TMemIniFile::ReadSection(std::string_view section, TStringList& keys) const {
  // Cleared first, so a missing section leaves an empty list and not the caller's old entries.
  keys.Clear();
  for (auto& k : ReadSection(section)) keys.Add(std::move(k));
}

std::vector<std::string> TMemIniFile::ReadSections() const {
  std::vector<std::string> names;
  for (const auto& s : fSections) names.push_back(s.Name);
  return names;
}

void TMemIniFile::ReadSections(TStringList& sections) const {
  sections.Clear();
  for (auto& s : ReadSections()) sections.Add(std::move(s));
}

void TMemIniFile::ReadSectionValues(std::string_view section, TStringList& values) const {
  values.Clear();
  if (const TSection* s = FindSection(section))
    for (const auto& k : s->Keys) values.Add(k.Name + "=" + k.Value);
}

// One match is enough, because SetText and WriteString look a name up before they add a section.
// Erasing invalidates the iterator, hence the immediate return.
void TMemIniFile::EraseSection(std::string_view section) {
  for (auto it = fSections.begin(); it != fSections.end(); ++it) {
    if (!SameText(it->Name, section)) continue;
    fSections.erase(it);
    return;
  }
}

void TMemIniFile::DeleteKey(std::string_view section, std::string_view ident) {
  TSection* s = FindSection(section);
  if (!s) return;
  for (auto it = s->Keys.begin(); it != s->Keys.end(); ++it) {
    if (!SameText(it->Name, ident)) continue;
    s->Keys.erase(it);
    return;
  }
}

void TMemIniFile::Clear() { fSections.clear(); }

// Writes only what the sections hold: comments and blank lines of a loaded file are dropped by
// SetText and don't come back, and a key that was read without "=" is written with one.
std::string TMemIniFile::GetText() const {
  std::string out;
  for (const auto& s : fSections) {
    out += "[" + s.Name + "]\n";
    for (const auto& k : s.Keys) out += k.Name + "=" + k.Value + "\n";
    out += "\n";
  }
  return out;
}

// Replaces all sections. Each line is trimmed and is then a comment, a section header or a key of
// the current section, so indentation has no meaning.
void TMemIniFile::SetText(std::string_view text) {
  fSections.clear();
  // The UTF-8 byte order mark would otherwise stand before the first "[", and that header would
  // not be recognised.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  TSection* current = nullptr;
  size_t pos = 0;
  // The end position itself is still a valid, empty line; a last line without a break sets pos
  // beyond it, which ends the loop.
  while (pos <= text.size()) {
    size_t eol = text.find_first_of("\r\n", pos);
    std::string_view line = Trim(text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos));
    if (eol == std::string_view::npos) {
      pos = text.size() + 1;
    } else {
      // A carriage return with a line feed is one break; either of them alone is one too.
      pos = eol + ((text[eol] == '\r' && eol + 1 < text.size() && text[eol + 1] == '\n') ? 2 : 1);
    }
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string name(Trim(line.substr(1, line.size() - 2)));
      // A section that appears twice gathers its keys in one place.
      current = FindSection(name);
      // Adding a section may move the others in memory, so current is taken anew at each header
      // and not used across the addition.
      if (!current) current = &fSections.emplace_back(TSection{std::move(name), {}});
      continue;
    }
    // Keys before the first section have nowhere to live in an INI file; they are skipped.
    if (!current) continue;
    // Only the first "=" separates, so a value may hold more of them: "a=b=c" is key "a" with the
    // value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      // A line without "=" is kept as a key with an empty value.
      current->Keys.push_back(TKey{std::string(line), {}});
    } else {
      current->Keys.push_back(TKey{std::string(Trim(line.substr(0, eq))), std::string(Trim(line.substr(eq + 1)))});
    }
  }
}

// The new text replaces the old one in one rename: a reader (or a crash) never sees a
// half-written file.
void TMemIniFile::UpdateFile() { ReplaceFileContent(fFileName, GetText()); }

// ---------------------------------------------------------------------------------------------

TIniFile::~TIniFile() = default;

// The change is made in memory first; if the checks refuse it, the exception leaves before the
// file is touched. Each call rewrites the whole file, which counts when many values are written in
// a row.
void TIniFile::WriteString(std::string_view section, std::string_view ident, std::string_view value) {
  TMemIniFile::WriteString(section, ident, value);
  UpdateFile();
}

void TIniFile::EraseSection(std::string_view section) {
  // Without such a section nothing changes, so the file is not rewritten.
  if (!SectionExists(section)) return;
  TMemIniFile::EraseSection(section);
  UpdateFile();
}

void TIniFile::DeleteKey(std::string_view section, std::string_view ident) {
  // As in EraseSection, a missing key leaves the file as it is.
  if (!ValueExists(section, ident)) return;
  TMemIniFile::DeleteKey(section, ident);
  UpdateFile();
}

}  // namespace kestrova
