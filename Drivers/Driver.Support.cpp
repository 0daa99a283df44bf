// Driver.Support.cpp - texts, settings, dates and result buffers shared by the drivers.
#include "Driver.Support.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>

namespace kestrova::driver::support {

// ---- texts --------------------------------------------------------------------------------------

namespace {

// Converts between UTF-8 and UTF-16, reads settings, formats and parses dates, and holds the
// memory behind results, schema descriptions and errors. Rows and texts live in blocks, borrowed
// from a TBlockPool when there is one and the size fits. They go back when an arena is cleared or
// a buffered result is destroyed, so the pool must outlive both. A result gets its columns first,
// then Describe hands out pointers to their names, and ReadResultRow delivers rows until
// FreeResult. NoteFailure turns the exception being handled into error text.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code point at pos (advanced past it); malformed sequences give U+FFFD and one byte.
char32_t NextCodePoint(std::string_view s, size_t& pos) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  // A continuation byte (0x80 to 0xBF) cannot start a character and gets length 0. The size test
  // keeps the loop below from reading past a sequence cut off at the end.
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || c > 0xF4 || pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  // The mask keeps the payload of the first byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. For E2
  // 82 AC this gives 2, then 0x82, then 0x20AC.
  char32_t cp = c & (0x3F >> (len - 1));
  for (size_t i = 1; i < len; ++i) {
    unsigned char cc = static_cast<unsigned char>(s[pos + i]);
    if ((cc & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The smallest value each length may encode. C0 80 would decode to 0, below 0x80, so it is
  // refused and both bytes become U+FFFD, one after the other.
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

std::string ToUtf8(const TWideChar* text, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char32_t u = text[i];
    if (u < 0x80) {
      out += static_cast<char>(u);
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The second unit is used up here,
      // so i moves on once more.
      u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // Half of a surrogate pair without its partner has no valid UTF-8 form.
      u = 0xFFFD;
    }
    AppendUtf8(out, u);
  }
  return out;
}

// The text must end with a zero unit, since its length is counted here; null gives an empty
// string.
std::string ToUtf8(PWideChar text) {
  if (!text) return {};
  size_t n = 0;
  while (text[n]) ++n;
  return ToUtf8(text, n);
}

std::u16string ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      out += static_cast<char16_t>(text[pos++]);
      continue;
    }
    char32_t cp = NextCodePoint(text, pos);
    if (cp >= 0x10000) {
      // The reverse of the pairing in ToUtf8: 0x1F600 less 0x10000 is 0xF600, whose upper bits
      // 0x3D give D83D and whose lower ten bits 0x200 give DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

void SetFixedText(TWideChar* field, size_t n, std::string_view text) noexcept {
  // Written unit by unit (the field may be unaligned); a character is never cut in half.
  size_t len = 0, pos = 0;
  while (pos < text.size()) {
    char32_t cp = NextCodePoint(text, pos);
    const size_t units = cp >= 0x10000 ? 2 : 1;
    // n counts UTF-16 units, not characters. The first character that does not fit ends the copy,
    // so the field holds an unbroken beginning of the text.
    if (len + units > n) break;
    TWideChar w[2] = {static_cast<TWideChar>(cp), 0};
    if (units == 2) {
      cp -= 0x10000;
      w[0] = static_cast<TWideChar>(0xD800 + (cp >> 10));
      w[1] = static_cast<TWideChar>(0xDC00 + (cp & 0x3FF));
    }
    std::memcpy(field + len, w, units * sizeof(TWideChar));
    len += units;
  }
  // The rest is zeroed so that nothing old stays in the field. A text of exactly n units gets no
  // closing zero, so readers must go by the field's size.
  if (len < n) std::memset(field + len, 0, (n - len) * sizeof(TWideChar));
}

bool SameTextAscii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  return true;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// The characters of alsoAtEnd are removed only from the end, mixed with blanks in any order: with
// ";" the text " a ; ;" becomes "a".
std::string_view Trim(std::string_view text, std::string_view alsoAtEnd) noexcept {
  constexpr std::string_view kBlanks = " \t\r\n";
  while (!text.empty() && kBlanks.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && (kBlanks.find(text.back()) != std::string_view::npos ||
                           alsoAtEnd.find(text.back()) != std::string_view::npos))
    text.remove_suffix(1);
  return text;
}

bool SameParameterName(PWideChar name, std::string_view other) noexcept {
  if (!name) return other.empty();
  // One leading colon is dropped on either side, so ":id" and "id" name the same parameter.
  if (*name == u':') ++name;
  if (!other.empty() && other[0] == ':') other.remove_prefix(1);
  const size_t n = other.size();
  // Usually the names are written alike: compare them exactly first.
  size_t i = 0;
  while (i < n && name[i] == static_cast<unsigned char>(other[i])) ++i;
  if (i == n && name[n] == 0) return true;
  // The second pass ignores case, for ASCII letters only. Checking i against n first keeps
  // other[i] in range when name is the longer one; the test after the loop catches the shorter
  // one.
  for (i = 0; name[i]; ++i) {
    if (i >= n) return false;
    char16_t u = name[i];
    unsigned char c = static_cast<unsigned char>(other[i]);
    if (u >= 0x80 || c >= 0x80) return ToUtf8(name) == other;  // non-ASCII names compare exactly
    if (ToLowerAscii(static_cast<char>(u)) != ToLowerAscii(static_cast<char>(c))) return false;
  }
  return i == n;
}

// Only the two string types have a text here. For any other type the result is false and text
// keeps what it held.
bool ValueText(const TValue& value, std::string& text) {
  if (value.Type == dvtAnsiString) {
    text.assign(value.AsAnsiString.Data ? value.AsAnsiString.Data : "", value.AsAnsiString.Size);
    return true;
  }
  if (value.Type == dvtWideString) {
    text = value.AsWideString.Data ? ToUtf8(value.AsWideString.Data, value.AsWideString.Size) : std::string();
    return true;
  }
  return false;
}

std::string GuidText(const uint8_t* g) {
  static const char kHex[] = "0123456789ABCDEF";
  // The first three groups are stored with their low byte first and are written reversed; the last
  // eight bytes keep their order. -1 stands for a hyphen.
  static const int kOrder[] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};
  std::string text = "{";
  for (int i : kOrder) {
    if (i < 0) {
      text += '-';
      continue;
    }
    text += kHex[g[i] >> 4];
    text += kHex[g[i] & 15];
  }
  return text + "}";
}

// ---- settings -----------------------------------------------------------------------------------

bool TDriverSettings::Load(const std::string& path, std::string_view section, std::string& error) {
  // Cleared first, so a second Load never mixes its values with those of the earlier file, even if
  // it fails.
  fValues.clear();
  if (path.empty()) return true;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // A file that does not exist counts as one without settings: the load succeeds and Get falls
    // back to its defaults.
    if (errno == ENOENT) return true;
    error = "Cannot read the driver settings file " + path + ": " + std::strerror(errno);
    return false;
  }
  bool inSection = false;
  std::string line;
  while (std::getline(file, line)) {
    std::string_view l = Trim(line);
    if (l.size() >= 3 && static_cast<unsigned char>(l[0]) == 0xEF && static_cast<unsigned char>(l[1]) == 0xBB &&
        static_cast<unsigned char>(l[2]) == 0xBF)
      l = Trim(l.substr(3));  // a byte-order mark
    if (l.empty() || l[0] == ';' || l[0] == '#') continue;
    if (l.front() == '[') {
      size_t end = l.find(']');
      // Each heading switches the section on or off, so a section that appears twice is read in
      // both places. A heading without "]" switches it off.
      inSection = end != std::string_view::npos && SameTextAscii(Trim(l.substr(1, end - 1)), section);
      continue;
    }
    if (!inSection) continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    // The line is split at the first "=", so a value may contain more of them. Keys are stored in
    // lower case, as Get looks them up, and a repeated key keeps its last value.
    fValues[LowerAscii(Trim(l.substr(0, eq)))] = std::string(Trim(l.substr(eq + 1)));
  }
  return true;
}

std::string TDriverSettings::Get(std::string_view key, std::string_view defaultValue) const {
  auto it = fValues.find(LowerAscii(key));
  // A key with nothing after "=" is treated like a missing one and gives the default.
  return it == fValues.end() || it->second.empty() ? std::string(defaultValue) : it->second;
}

bool TDriverSettings::GetInt(std::string_view key, int64_t defaultValue, int64_t& value) const {
  std::string text = Get(key);
  if (text.empty()) {
    value = defaultValue;
    return true;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number. value counts only when the result is true: "12x" stores 12
  // and still returns false.
  return ec == std::errc() && end == text.data() + text.size();
}

// ---- dates and times ----------------------------------------------------------------------------

namespace {

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must already be 1 to 12, as it indexes the table.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly count digits at pos.
bool Digits(std::string_view s, size_t& pos, size_t count, int& value) {
  // pos moves only on success; value may hold part of the number after a failure.
  if (pos + count > s.size()) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

// A zone suffix ("Z", "+HH", "+HH:MM", "-HHMM") or nothing is left after the time.
bool OnlyZoneLeft(std::string_view s, size_t pos) {
  if (pos == s.size()) return true;
  if (s[pos] == 'Z' && pos + 1 == s.size()) return true;
  if (s[pos] != '+' && s[pos] != '-') return false;
  for (size_t i = pos + 1; i < s.size(); ++i)
    if ((s[i] < '0' || s[i] > '9') && s[i] != ':') return false;
  // A sign with nothing behind it is not a zone.
  return s.size() > pos + 1;
}

bool ParseTimeAt(std::string_view s, size_t& pos, TTimeStamp& t) {
  int h, mi, sec = 0, ms = 0;
  // Hours and minutes are required, with two digits each, so "7:05" is refused. Seconds and their
  // fraction may be missing and are then 0.
  if (!Digits(s, pos, 2, h) || pos >= s.size() || s[pos++] != ':' || !Digits(s, pos, 2, mi)) return false;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!Digits(s, pos, 2, sec)) return false;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      size_t start = pos;
      int scale = 100;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Digits after the third are read but dropped, not rounded: ".1239" gives 100 + 20 + 3 =
        // 123 ms. scale is 0 by then and stays there.
        if (scale > 0) ms += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == start) return false;
    }
  }
  // t is written only after this check, so a refused time leaves the caller's value as it was.
  if (h > 23 || mi > 59 || sec > 59) return false;
  t = {static_cast<uint16_t>(h), static_cast<uint16_t>(mi), static_cast<uint16_t>(sec), static_cast<uint16_t>(ms)};
  return true;
}

}  // namespace

namespace {

// The decimal digits of value, at least width of them, as "%0<width>u" writes them: the dates of
// every row written go through here, where snprintf was a tenth of the driver's binding.
void AppendPadded(std::string& out, unsigned value, int width) {
  // Ten digits hold the largest 32-bit value, 4294967295. They are collected from the last to the
  // first and written out backwards: 7 with width 2 gives one "0", then "7". The do loop makes
  // sure that 0 has a digit too.
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += digits[--n];
}

void AppendDate(std::string& out, const TDateStamp& d) {
  AppendPadded(out, d.Year, 4);
  out += '-';
  AppendPadded(out, d.Month, 2);
  out += '-';
  AppendPadded(out, d.Day, 2);
}

void AppendTime(std::string& out, const TTimeStamp& t) {
  AppendPadded(out, t.Hour, 2);
  out += ':';
  AppendPadded(out, t.Minute, 2);
  out += ':';
  AppendPadded(out, t.Second, 2);
  // Whole seconds are written without a fraction, so the length of the text varies between 8 and
  // 12 characters for a valid time.
  if (!t.Milliseconds) return;
  out += '.';
  AppendPadded(out, t.Milliseconds, 3);
}

}  // namespace

std::string FormatDate(const TDateStamp& d) {
  std::string text;
  text.reserve(10);
  AppendDate(text, d);
  return text;
}

std::string FormatTime(const TTimeStamp& t) {
  std::string text;
  text.reserve(12);
  AppendTime(text, t);
  return text;
}

std::string FormatDateTime(const TDateTimeStamp& dt) {
  std::string text;
  text.reserve(23);
  AppendDate(text, {dt.Year, dt.Month, dt.Day});
  // Midnight is written as the date alone, and ParseDateTime reads such a text back as midnight.
  // FormatDateTimeFull is the form that keeps all parts.
  if (dt.Hour || dt.Minute || dt.Second || dt.Milliseconds) {
    text += ' ';
    AppendTime(text, {dt.Hour, dt.Minute, dt.Second, dt.Milliseconds});
  }
  return text;
}

std::string FormatDateTimeFull(const TDateTimeStamp& dt) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u", dt.Year, dt.Month, dt.Day, dt.Hour, dt.Minute,
                dt.Second, dt.Milliseconds);
  return buf;
}

bool ParseDateTime(std::string_view s, TDateTimeStamp& dt) {
  size_t pos = 0;
  int y, m, d;
  // The year has at least four digits. The loop takes more while y is below 100000, which lets
  // "12345-01-01" through and keeps y far from overflowing; the range check below then limits it
  // to 65535.
  if (!Digits(s, pos, 4, y)) return false;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && y < 100000) y = y * 10 + (s[pos++] - '0');
  if (pos >= s.size() || s[pos++] != '-' || !Digits(s, pos, 2, m) || pos >= s.size() || s[pos++] != '-' ||
      !Digits(s, pos, 2, d))
    return false;
  // The order matters: DaysIn may only be called once the month is known to be 1 to 12.
  if (y < 1 || y > 65535 || m < 1 || m > 12 || d < 1 || d > DaysIn(y, m)) return false;
  TTimeStamp t{};
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    ++pos;
    if (!ParseTimeAt(s, pos, t)) return false;
  }
  // A zone is accepted but not applied: "2024-01-01 10:00:00+02" gives 10:00.
  if (!OnlyZoneLeft(s, pos)) return false;
  dt = {static_cast<uint16_t>(y), static_cast<uint16_t>(m), static_cast<uint16_t>(d), t.Hour, t.Minute, t.Second,
        t.Milliseconds};
  return true;
}

bool ParseTime(std::string_view s, TTimeStamp& t) {
  size_t pos = 0;
  return ParseTimeAt(s, pos, t) && OnlyZoneLeft(s, pos);
}

// ---- results ------------------------------------------------------------------------------------

TBlockPool::~TBlockPool() {
  // Only blocks that were given back are in this list. Those still lent out belong to whoever took
  // them.
  for (char* block : fFree) delete[] block;
}

char* TBlockPool::Take() {
  // Room to keep every block taken, so that giving one back never needs memory.
  if (fFree.capacity() < kKept) fFree.reserve(kKept);
  if (fFree.empty()) return new char[kBlockSize];
  char* block = fFree.back();
  fFree.pop_back();
  return block;
}

// The block must have the size Take allocates, as the next Take hands it out again. push_back
// cannot throw here, because Take has already reserved room for kKept entries.
void TBlockPool::Give(char* block) noexcept {
  // Enough for a few large results; beyond that the memory goes back.
  if (fFree.size() < kKept) {
    fFree.push_back(block);
    return;
  }
  delete[] block;
}

// Returns n bytes that stay in place until the arena is rewound or cleared. If they do not fit, a
// new block is started and what was left of the current one stays unused. The pointer has no
// particular alignment, so it suits text and raw bytes.
char* TByteArena::Allocate(size_t n) {
  if (n > fLeft) {
    // Pool blocks have one fixed size, so a larger request gets a block of its own from the heap.
    // The flag is kept with the block, because Clear must return it the same way.
    bool pooled = fPool && n <= TBlockPool::kBlockSize;
    size_t size = pooled ? TBlockPool::kBlockSize : std::max<size_t>(n, TBlockPool::kBlockSize);
    char* block = pooled ? fPool->Take() : new char[size];
    // Until push_back succeeds nobody else knows the block, so it has to be released here if the
    // list cannot grow.
    try {
      fBlocks.push_back({block, size, pooled});
    } catch (...) {
      if (pooled) fPool->Give(block);
      else delete[] block;
      throw;
    }
    fNext = block;
    fLeft = size;
  }
  char* p = fNext;
  fNext += n;
  fLeft -= n;
  return p;
}

const char* TByteArena::Copy(const void* data, size_t n) {
  // Gives empty data a pointer that is not null, without using the arena.
  if (n == 0) return "";
  char* p = Allocate(n);
  std::memcpy(p, data, n);
  return p;
}

// Allocates once and then rewinds, so the next n bytes come from a block that is already there.
// Everything copied earlier is lost.
void TByteArena::Reserve(size_t n) {
  Clear();
  if (n == 0) return;
  Allocate(n);
  Rewind();
}

// Starts again at the first block and frees nothing. Pointers handed out before stay readable, but
// the next Allocate overwrites what they point to.
void TByteArena::Rewind() noexcept {
  if (fBlocks.empty()) return;
  fNext = fBlocks.front().Data;
  fLeft = fBlocks.front().Size;
}

void TByteArena::Clear() noexcept {
  for (const TBlock& b : fBlocks) {
    if (b.Pooled) fPool->Give(b.Data);
    else delete[] b.Data;
  }
  fBlocks.clear();
  fNext = nullptr;
  fLeft = 0;
}

// The name pointer stays null until Describe, since adding another column can move the strings and
// with them short names stored inside them.
void TResultSet::AddColumn(std::string_view name, uint16_t type) {
  fColumnNames.push_back(ToUtf16(name));
  fFields.push_back(TFieldInfo{nullptr, type});
}

// info points into this object, so the result must live as long as its fields are used, and no
// column may be added afterwards.
void TResultSet::Describe(TDriverResult& info) {
  // The names are complete now, so their texts no longer move.
  for (size_t i = 0; i < fFields.size(); ++i) fFields[i].Name = fColumnNames[i].c_str();
  info.FieldCount = ColumnCount();
  info.Fields = fFields.empty() ? nullptr : fFields.data();
}

TBufferedResult::~TBufferedResult() {
  for (char* block : fRowBlocks) {
    if (fPooledRows && fPool) fPool->Give(block);
    else delete[] block;
  }
}

// The row's memory is not initialised and may hold bytes of an earlier result, so the caller must
// fill every column before the row is read.
TValue* TBufferedResult::NewRow() {
  size_t rowBytes = std::max<size_t>(fColumnNames.size(), 1) * sizeof(TValue);
  if (fRowsPerBlock == 0) {
    // The layout is fixed with the first row, so all columns must be known by then. At least one
    // row goes into a block: a row wider than kBlockSize gets a heap block to itself.
    fRowsPerBlock = std::max<size_t>(TBlockPool::kBlockSize / rowBytes, 1);
    fPooledRows = fPool && rowBytes <= TBlockPool::kBlockSize;
  }
  size_t slot = static_cast<size_t>(fRowCount) % fRowsPerBlock;
  // With 100 rows to a block, rows 0, 100 and 200 each start a new one.
  if (slot == 0) {
    char* block = fPooledRows ? fPool->Take() : new char[fRowsPerBlock * rowBytes];
    try {
      fRowBlocks.push_back(block);
    } catch (...) {
      if (fPooledRows) fPool->Give(block);
      else delete[] block;
      throw;
    }
  }
  // Counted only once its block is safely in the list, so a failed allocation leaves the result as
  // it was.
  ++fRowCount;
  return reinterpret_cast<TValue*>(fRowBlocks.back() + slot * rowBytes);
}

void TBufferedResult::ReadRow(TValue* data) {
  size_t columns = fColumnNames.size();
  if (fNextRow < fRowCount) {
    size_t rowBytes = columns * sizeof(TValue);
    size_t row = static_cast<size_t>(fNextRow++);
    // Finds the row by the same division NewRow used to place it: with 100 rows to a block, row
    // 205 is slot 5 of block 2. The values are copied bit by bit, so string values still point to
    // the same text.
    std::memcpy(static_cast<void*>(data), fRowBlocks[row / fRowsPerBlock] + (row % fRowsPerBlock) * rowBytes, rowBytes);
    return;
  }
  for (size_t i = 0; i < columns; ++i) data[i] = TValue{};  // past the last row: nulls
}

void ReadResultRow(void* result, TValue* data) noexcept {
  if (!result || !data) return;
  // result must have been a TResultSet pointer when it was turned into void*; a pointer to a
  // derived class has to be converted to TResultSet first. The same holds for FreeResult.
  Guard(nullptr, [&] { static_cast<TResultSet*>(result)->ReadRow(data); });
}

void FreeResult(void* result) noexcept {
  Guard(nullptr, [&] { delete static_cast<TResultSet*>(result); });
}

// ---- schema descriptions ------------------------------------------------------------------------

PWideChar TSchemaDescription::OleText(std::string_view text) {
  std::u16string w = ToUtf16(text);
  // The layout of an OLE string: four bytes with the length in bytes, the text, then a zero unit.
  // That is two units in front and one behind, so "abc" takes 6 units and its length field holds
  // 6.
  auto block = std::make_unique<char16_t[]>(w.size() + 3);
  uint32_t bytes = static_cast<uint32_t>(w.size() * 2);
  std::memcpy(block.get(), &bytes, 4);
  std::memcpy(block.get() + 2, w.data(), w.size() * 2);
  block[w.size() + 2] = 0;
  fTexts.push_back(std::move(block));
  // The caller gets the address behind the length field and must not free it: the block belongs to
  // fTexts. It stays in place when that list grows, as only the owning pointers move.
  return fTexts.back().get() + 2;
}

TDriverVariant TSchemaDescription::NumberOrText(const std::string& text) {
  TDriverVariant v{};
  int64_t i = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
  // Integers are tried first, so large ones keep all their digits. "12" becomes an integer, "1.5"
  // a double, and "12abc" stays text because neither conversion reaches its end.
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) {
    v.VType = dvarInt64;
    v.VInt64 = i;
    return v;
  }
  char* stop = nullptr;
  double d = std::strtod(text.c_str(), &stop);
  if (!text.empty() && *stop == 0) {
    v.VType = dvarDouble;
    v.VDouble = d;
    return v;
  }
  v.VType = dvarOleStr;
  v.VOleStr = OleText(text);
  return v;
}

// Hands out pointers into the lists of this object, so they hold only while it lives and its lists
// are not changed. An empty list is given as null with a count of 0.
void TSchemaDescription::Publish(TDriverTableField** fields, int32_t* fieldsCount, TDriverTableIndex** indices,
                                 int32_t* indicesCount, TDriverTableConstraint** constraints,
                                 int32_t* constraintsCount) {
  *fields = Fields.empty() ? nullptr : Fields.data();
  *fieldsCount = static_cast<int32_t>(Fields.size());
  *indices = Indices.empty() ? nullptr : Indices.data();
  *indicesCount = static_cast<int32_t>(Indices.size());
  *constraints = Constraints.empty() ? nullptr : Constraints.data();
  *constraintsCount = static_cast<int32_t>(Constraints.size());
}

void ClearSchemaOut(TDriverTableField** fields, int32_t* fieldsCount, TDriverTableIndex** indices, int32_t* indicesCount,
                    TDriverTableConstraint** constraints, int32_t* constraintsCount) {
  *fields = nullptr;
  *indices = nullptr;
  *constraints = nullptr;
  *fieldsCount = *indicesCount = *constraintsCount = 0;
}

// ---- errors -------------------------------------------------------------------------------------

void TErrorText::SetNoThrow(std::string_view text) noexcept {
  // Storing the text may itself need memory. If that fails, a fixed message takes its place, so
  // reporting an error never raises another.
  try {
    Set(text);
  } catch (...) {
    fFixed = kOutOfMemory;
  }
}

TDriverVariant NoHandleVariant() noexcept {
  TDriverVariant v{};
  v.VType = dvarError;
  v.VError = static_cast<int32_t>(0x80004005u);  // E_FAIL
  v.VErrorText = kNoHandle;
  return v;
}

bool CheckParameters(TErrorText& error, const TDriverParameter* parameters, int32_t count) {
  // A null array is fine when there are no parameters; a negative count is refused.
  if (count >= 0 && (count == 0 || parameters)) return true;
  error.Set("The statement's parameter array is missing");
  return false;
}

bool CheckSchemaOut(TErrorText& error, const void* fields, const void* fieldsCount, const void* indices,
                    const void* indicesCount, const void* constraints, const void* constraintsCount) {
  if (fields && fieldsCount && indices && indicesCount && constraints && constraintsCount) return true;
  error.Set("GetSchema was called without its out-arguments");
  return false;
}

// Must be called from within a catch block: the bare throw raises the current exception again to
// find its type, and without one the program ends. With a null error nothing is raised or
// recorded.
void NoteFailure(TErrorText* error) noexcept {
  if (!error) return;
  try {
    throw;
  } catch (const std::bad_alloc&) {
    error->SetNoThrow("Out of memory");
  } catch (const std::exception& e) {
    error->SetNoThrow(e.what());
  } catch (...) {
    error->SetNoThrow("The driver failed for a reason it does not know");
  }
}

TDriverVariant ErrorVariant(const TErrorText& text) {
  TDriverVariant v{};
  v.VType = dvarError;
  v.VError = static_cast<int32_t>(0x80004005u);  // E_FAIL
  v.VErrorText = text.Get();
  return v;
}

bool IsGlobalId(std::string_view id) noexcept {
  if (id.empty() || id.size() > 200) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// True means refused, with the reason in error. The id is checked first, so a malformed one is
// reported even if a transaction is open.
bool RefusePreparedId(TErrorText& error, const std::string& id, bool open) {
  if (!IsGlobalId(id)) {
    error.Set("Not a global transaction id: " + id);
    return true;
  }
  if (!open) return false;
  error.Set("The transaction of this handle is open");
  return true;
}

#ifdef KS_DRIVER_FAULTS
namespace {

// Both globals must stay above gFaultsRead: objects in one source file are initialised in order,
// and SetFaults uses the two of them.
std::mutex gFaultLock;
std::vector<std::pair<std::string, std::string>> gFaults;  // entry, text of the database name

void SetFaults(const char* faults) {
  std::lock_guard<std::mutex> lock(gFaultLock);
  gFaults.clear();
  std::string_view rest = faults ? faults : "";
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t at = item.find('@');
    // An item without "@" is skipped and the others still count.
    if (at == std::string_view::npos) continue;
    gFaults.emplace_back(std::string(item.substr(0, at)), std::string(item.substr(at + 1)));
  }
}

[[maybe_unused]] const bool gFaultsRead = (SetFaults(std::getenv("KS_DRIVER_FAULTS")), true);

}  // namespace

bool InjectedFault(std::string_view entry, std::string_view database) {
  std::lock_guard<std::mutex> lock(gFaultLock);
  // The entry must match exactly, while the text may stand anywhere in the database name.
  for (const auto& [name, text] : gFaults)
    if (name == entry && database.find(text) != std::string_view::npos) return true;
  return false;
}
#endif

}  // namespace kestrova::driver::support

#ifdef KS_DRIVER_FAULTS
//! Replaces the faults the test asks for ("Entry@text,..."; empty: none).
extern "C" __attribute__((visibility("default"))) void SetDriverFaults(const char* faults) noexcept {
  // No exception may leave a function called from C; as it is noexcept, one that did would end the
  // program.
  try {
    kestrova::driver::support::SetFaults(faults);
  } catch (...) {
  }
}
#endif
