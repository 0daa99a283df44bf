// Common.Settings.cpp - the settings file with typed values, and the session settings.
#include "Common.Settings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "Common.Environment.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.IniFile.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Text.h"

namespace kestrova {

//! The root's INI file, loaded when first needed.
struct TSettingsFile {
  // Set once by the constructor of the root settings; nested settings reach the same file through
  // the shared TSettingsFile.
  std::string FileName;
  // Null until TSettings::Ini first needs it. Readers use this copy in memory, and Change reloads
  // it.
  std::unique_ptr<TMemIniFile> Ini;
  // Held by Change around the whole read, change and write. Two roots over one file have a mutex
  // each; the lock file is what keeps those apart.
  std::mutex Writing;  // the writers of this process
};

namespace {

// The prefixes mark the type of a stored text. A text without a prefix is a plain string.
constexpr std::string_view kBool = "#B:";
constexpr std::string_view kNumber = "#N:";
constexpr std::string_view kFloat = "#F:";
constexpr std::string_view kDate = "#D:";
// Used only for strings that begin with one of the prefixes themselves.
constexpr std::string_view kString = "#S:";
// The date a value reads as when it has none.

// An exclusive advisory lock on "<file>.lock", held while the object lives. The settings file
// itself is replaced by a rename, so a lock on it would be on the old file. Without a lock file
// (a folder that cannot be written) nothing is held: the write that follows fails and says why.
class TSettingsFileLock {
public:
  // O_CLOEXEC matters for the lock: a program started while it is held would otherwise inherit the
  // descriptor, and the lock would last until that copy is closed too.
  explicit TSettingsFileLock(const std::string& fileName)
      : fFd(::open((fileName + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fFd < 0) return;
    // flock waits for the other holder; a signal can break the wait with EINTR, and then it is
    // tried again.
    while (::flock(fFd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // Closing the descriptor releases the lock. The lock file stays on disk: if it were removed, two
  // processes could each lock a different file of the same name.
  ~TSettingsFileLock() {
    if (fFd >= 0) ::close(fFd);
  }
  // A copy would close the same descriptor a second time and release the lock early.
  TSettingsFileLock(const TSettingsFileLock&) = delete;
  TSettingsFileLock& operator=(const TSettingsFileLock&) = delete;

private:
  int fFd;
};

// from_chars takes no leading plus, so it is cut off first. The whole text must be used up: "12x"
// returns false, yet out already holds 12, so callers must not rely on out after a failure.
bool ParseInt64(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Serves the values above the int64_t range. A minus sign is refused, since from_chars accepts it
// only for signed types.
bool ParseUInt64(std::string_view s, uint64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// from_chars ignores the locale, so the decimal separator is always a point. "1e3" gives 1000;
// "1e999" is out of range and returns false.
bool ParseFloat(std::string_view s, double& out) {
  if (s == "NAN") {
    out = std::nan("");
    return true;
  }
  if (s == "INF" || s == "-INF") {
    out = s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// The platform's text-to-Boolean rule: a number (true when not 0) or True/False.
bool ParseBool(std::string_view s, bool& out) {
  // The comma operator sets out first and then returns true, which means "parsed" and not the
  // value read.
  if (SameText(s, "True")) return out = true, true;
  if (SameText(s, "False")) return out = false, true;
  double d;
  // "0" gives false and "2.5" true; NaN is neither and counts as not parsed.
  if (ParseFloat(s, d) && !std::isnan(d)) return out = d != 0, true;
  return false;
}

// Moves i past the digits it takes and leaves further ones to the caller: with maxDigits 2, "123."
// stops at the 3, where the caller's test for a point fails. At most four digits are asked for, so
// value cannot overflow.
bool ReadDigits(std::string_view s, size_t& i, int maxDigits, int& value) {
  int digits = 0;
  value = 0;
  while (i < s.size() && digits < maxDigits && s[i] >= '0' && s[i] <= '9') {
    value = value * 10 + (s[i++] - '0');
    ++digits;
  }
  return digits > 0;
}

// "d.M.yyyy" optionally followed by a blank and "h:mm[:ss[.z]]" (the milliseconds as a number).
bool ParseStoredDate(std::string_view s, TDateTime& out) {
  size_t i = 0;
  int d, m, y, h = 0, n = 0, sec = 0, ms = 0;
  if (!ReadDigits(s, i, 2, d) || i >= s.size() || s[i++] != '.') return false;
  if (!ReadDigits(s, i, 2, m) || i >= s.size() || s[i++] != '.') return false;
  if (!ReadDigits(s, i, 4, y)) return false;
  // A text that ends after the year is a date at midnight; anything more must be a blank and a
  // time.
  if (i < s.size()) {
    if (s[i++] != ' ') return false;
    if (!ReadDigits(s, i, 2, h) || i >= s.size() || s[i++] != ':') return false;
    if (!ReadDigits(s, i, 2, n)) return false;
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!ReadDigits(s, i, 2, sec)) return false;
      // The digits after the point are a count of milliseconds and not a fraction: ".5" means 5
      // ms. StoredDateText writes them the same way, without leading zeros.
      if (i < s.size() && s[i] == '.') {
        ++i;
        if (!ReadDigits(s, i, 3, ms)) return false;
      }
    }
    if (i != s.size()) return false;
  }
  TDateTime date, time;
  // The digit counts alone would let 31.2.2024 or 25:00 through; the two encoders refuse such
  // values.
  if (!TryEncodeDate(y, m, d, date) || !TryEncodeTime(h, n, sec, ms, time)) return false;
  // In a TDateTime the fraction counts away from zero also for negative days: day -1 at 6:00 is -1
  // - 0.25 = -1.25.
  out = date >= 0 ? date + time : date - time;
  return true;
}

// The counterpart of ParseStoredDate: what is written here must be readable there. Midnight is
// left out, so 3 July 2024 gives "3.7.2024", and 40 ms after 9:05:07 gives "3.7.2024 9:05:07.40".
std::string StoredDateText(TDateTime dt) {
  int y, m, d, h, n, s, ms;
  DecodeDateTime(dt, y, m, d, h, n, s, ms);
  std::string text = std::to_string(d) + "." + std::to_string(m) + "." + std::to_string(y);
  if (h == 0 && n == 0 && s == 0 && ms == 0) return text;
  auto two = [](int v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  return text + " " + std::to_string(h) + ":" + two(n) + ":" + two(s) + "." + std::to_string(ms);
}

std::string TextOf(const Variant& v) {
  try {
    return VarToStr(v);
  } catch (const Exception&) {
    return {};  // arrays and references have no text
  }
}

// Fallbacks of a prefixed text that does not parse: the default, converted.
Variant IntFallback(const Variant& def) {
  // A default that is Boolean, empty or of another type not handled below leaves 0.
  int64_t v = 0;
  if (def.IsOrdinal() && def.BaseType() != varBoolean) {
    v = def.RawInt();
  } else if (def.BaseType() == varSingle || def.BaseType() == varDouble) {
    double d = def.RawDouble();
    // The limit lies just under 2^63, about 9.22e18, because casting a double beyond the int64_t
    // range is undefined. Fractions are cut towards zero: -2.9 gives -2.
    v = std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(std::trunc(d)) : 0;
  } else if (def.IsString()) {
    // The reset is needed: a text such as "12x" fails but has already put 12 into v.
    if (!ParseInt64(def.RawString(), v)) v = 0;
  }
  // Chooses the integer type by the same rule as SettingTextToValue, so a fallback has the type a
  // stored number of that size would have.
  if (v >= INT32_MIN && v <= INT32_MAX) return Variant(static_cast<int32_t>(v));
  return Variant(v);
}

Variant FloatFallback(const Variant& def) {
  double d = 0;
  if (def.IsString()) {
    if (!ParseFloat(def.RawString(), d)) d = 0;
  } else {
    try {
      d = def.IsOrdinal() || def.IsFloat() || def.BaseType() == varCurrency || def.BaseType() == varDate
              ? VarToDouble(def)
              : 0;
    } catch (const Exception&) {
      d = 0;
    }
  }
  return Variant(d);
}

Variant BoolFallback(const Variant& def) {
  if (def.BaseType() == varBoolean) return Variant(def.RawBool());
  bool b = false;
  // ParseBool does not know "T", so it is accepted here; other texts that do not parse give false.
  if (def.IsString() && !ParseBool(def.RawString(), b)) {
    const std::string& s = def.RawString();
    b = SameText(s, "T");
  }
  return Variant(b);
}

Variant DateFallback(const Variant& def) {
  TDateTime dt = NullDate;
  if (def.BaseType() == varDate || def.IsFloat()) {
    dt = def.RawDouble();
  } else if (def.IsOrdinal() && def.BaseType() != varBoolean) {
    dt = static_cast<double>(def.RawInt());
  } else if (def.IsString()) {
    if (!TryStrToDateTime(def.RawString(), dt)) dt = NullDate;
  }
  // A date of 0 counts as no date and becomes NullDate.
  if (dt == 0) dt = NullDate;
  return Variant::FromDate(dt);
}

}  // namespace

// ---- stored texts -------------------------------------------------------------------------------

bool SettingValueToText(const Variant& value, std::string& text) {
  // Arrays are refused before the switch, which looks only at the base type. On false, text is
  // left as it was.
  if (value.IsArray()) return false;
  switch (value.BaseType()) {
    case varOleStr:
    case varString:
    case varUString: {
      const std::string& s = value.RawString();
      // Marks a string that could be taken for a typed value: "#N:5" is stored as "#S:#N:5" and
      // comes back as the string "#N:5", while "abc" is stored unchanged.
      const bool prefixed = s.starts_with(kBool) || s.starts_with(kNumber) || s.starts_with(kFloat) ||
                            s.starts_with(kDate) || s.starts_with(kString);
      text = prefixed ? std::string(kString) + s : s;
      return true;
    }
    case varBoolean: text = std::string(kBool) + (value.RawBool() ? "True" : "False"); return true;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varInt64: text = std::string(kNumber) + std::to_string(value.RawInt()); return true;
    // Unsigned types go through RawUInt, so that a large varUInt64 is not written as a negative
    // number.
    case varByte:
    case varWord:
    case varUInt32:
    case varUInt64: text = std::string(kNumber) + std::to_string(value.RawUInt()); return true;
    case varSingle:
    case varDouble: text = std::string(kFloat) + FloatToStrExact(value.RawDouble()); return true;
    // Currency shares the float prefix, so it reads back as a double.
    case varCurrency: text = std::string(kFloat) + FloatToStrExact(value.RawCurrency().ToDouble()); return true;
    case varDate: text = std::string(kDate) + StoredDateText(value.RawDouble()); return true;
    default: return false;
  }
}

Variant SettingTextToValue(const std::string& text, const Variant& def) {
  std::string_view s(text);
  // Only the first prefix is cut off and the rest is not looked at again, which undoes the marking
  // in SettingValueToText.
  if (s.starts_with(kString)) return Variant(std::string(s.substr(kString.size())));
  if (s.starts_with(kNumber)) {
    std::string_view rest = s.substr(kNumber.size());
    int64_t i;
    if (ParseInt64(rest, i)) {
      // The type follows the size of the number and not the type once stored: 5 saved as varInt64
      // comes back as a 32-bit integer.
      if (i >= INT32_MIN && i <= INT32_MAX) return Variant(static_cast<int32_t>(i));
      return Variant(i);
    }
    uint64_t u;
    // Reached by numbers above 9223372036854775807, which ParseInt64 refuses.
    if (ParseUInt64(rest, u)) return Variant(u);
    return IntFallback(def);
  }
  if (s.starts_with(kFloat)) {
    double d;
    return ParseFloat(s.substr(kFloat.size()), d) ? Variant(d) : FloatFallback(def);
  }
  if (s.starts_with(kBool)) {
    bool b;
    return ParseBool(s.substr(kBool.size()), b) ? Variant(b) : BoolFallback(def);
  }
  if (s.starts_with(kDate)) {
    TDateTime dt;
    return ParseStoredDate(s.substr(kDate.size()), dt) ? Variant::FromDate(dt) : DateFallback(def);
  }
  return Variant(text);
}

// ---- TSettingsList --------------------------------------------------------------------------------

TSettingsList::~TSettingsList() = default;

// Names are compared exactly, with case. The pointer is borrowed from the list, and null means not
// found.
TSettings* TSettingsList::Find(const std::string& name) const {
  for (const auto& s : fList)
    if (s->Name() == name) return s.get();
  return nullptr;
}

void TSettingsList::Add(TSettings* settings) { fList.emplace_back(settings); }

// ---- TSettings -------------------------------------------------------------------------------------

TSettings::TSettings(const std::string& name, TSettings* parent) : fParent(parent), fName(name) {
  // Nested settings share the parent's TSettingsFile, and with it the loaded copy and the mutex.
  // Only the section differs: "UI" under section "App" uses "App-UI".
  if (parent) {
    fReg = parent->fReg;
    fSection = parent->fSection + "-" + name;
  } else {
    fReg = std::make_shared<TSettingsFile>();
    fReg->FileName = Environment().ApplicationName() + ".ini";
    fSection = name;
  }
}

TSettings::TSettings(const std::string& name, const std::string& fileName) : fName(name), fSection(name) {
  fReg = std::make_shared<TSettingsFile>();
  fReg->FileName = fileName;
}

TSettings::~TSettings() = default;

// The file is loaded at the first access and not in the constructor. Later reads use the copy in
// memory, so what another process writes shows up only after a Change has reloaded it.
TMemIniFile& TSettings::Ini() {
  if (!fReg->Ini) fReg->Ini = std::make_unique<TMemIniFile>(fReg->FileName);
  return *fReg->Ini;
}

// The callback runs with the mutex and the file lock held and must not call SetValue, DeleteValue
// or another method that ends up in Change: the mutex is not recursive.
void TSettings::Change(const std::function<void(TMemIniFile&)>& change) {
  // Another process (or another root over the same file) may have written since this one read:
  // the change goes onto the file as it is now, read, changed and replaced under one lock.
  std::lock_guard guard(fReg->Writing);
  TSettingsFileLock lock(fReg->FileName);
  TMemIniFile& ini = Ini();
  // Without the reload, UpdateFile would write this process's old copy over what others have
  // stored since.
  ini.Reload();
  change(ini);
  ini.UpdateFile();
}

// The same name gives the same object each time, because the list keeps it. Creating nested
// settings writes nothing to the file.
TRef<TSettings> TSettings::GetSettings(const std::string& name) {
  if (!fSettings) fSettings = std::make_unique<TSettingsList>(this);
  if (TSettings* found = fSettings->Find(name)) return TRef<TSettings>(found);
  TSettings* nested = New<TSettings>(name, this);
  fSettings->Add(nested);
  return TRef<TSettings>(nested);
}

void TSettings::SetValue(const std::string& name, const Variant& value) {
  // An empty or Null value is not stored: it removes the key.
  if (value.IsEmpty() || value.IsNull()) {
    Change([&](TMemIniFile& ini) { ini.DeleteKey(fSection, name); });
    return;
  }
  std::string text;
  // A value with no stored form, such as an array, changes nothing, and the former value stays.
  if (!SettingValueToText(value, text)) return;
  Change([&](TMemIniFile& ini) { ini.WriteString(fSection, name, text); });
}

Variant TSettings::GetValue(const std::string& name) { return ValueDefault(name, Variant()); }

Variant TSettings::ValueDefault(const std::string& name, const Variant& def) {
  TMemIniFile& ini = Ini();
  if (!ini.SectionExists(fSection)) return def;
  // def serves twice: as text when the key is missing, and as a value when a prefixed text does
  // not parse. "#N:abc" with a default of 7 gives 7.
  return SettingTextToValue(ini.ReadString(fSection, name, TextOf(def)), def);
}

void TSettings::DeleteValue(const std::string& name) {
  Change([&](TMemIniFile& ini) {
    // Removes the nested settings of that name along with the value, in one write of the file.
    // Deeper sections such as "App-UI-Grid" have names of their own and are not erased by deleting
    // "UI".
    ini.EraseSection(fSection + "-" + name);
    ini.DeleteKey(fSection, name);
  });
}

void TSettings::Clear() {
  Change([&](TMemIniFile& ini) { ini.EraseSection(fSection); });
}

void TSettings::Delete() { Clear(); }

std::vector<std::string> TSettings::Identifiers() {
  std::vector<std::string> keys = Ini().ReadSection(fSection);
  // Sorted without regard to case; keys that differ only in case keep the order they had.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const std::string& a, const std::string& b) { return CompareText(a, b) < 0; });
  return keys;
}

bool TSettings::ValueExists(const std::string& name) { return Ini().ValueExists(fSection, name); }

bool TSettings::Exists() { return Ini().SectionExists(fSection); }

void TSettings::SetStreamValue(const std::string& name, TStream& stream) {
  // The text is made before Change, so the stream is not read while the locks are held.
  const std::string hex = HashDigestAsString(stream.ReadAll());
  Change([&](TMemIniFile& ini) { ini.WriteString(fSection, name, hex); });
}

// The result is one buffer owned by this object: the next call empties and refills it, so copy
// what must last.
TMemoryStream& TSettings::GetStreamValue(const std::string& name) {
  if (!fStream) fStream = std::make_unique<TMemoryStream>();
  fStream->Clear();
  std::string hex = Ini().ReadString(fSection, name, "");
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  // Reading stops at the first pair that is no hexadecimal byte.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    // An odd last digit is ignored. "4A" gives 4 * 16 + 10 = 74.
    int hi = HexDigitValue(hex[i]), lo = HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    bytes += static_cast<char>(hi << 4 | lo);
  }
  fStream->WriteString(bytes);
  // Back to the start, so that the caller reads the bytes just written.
  fStream->SetPosition(0);
  return *fStream;
}

// Dates here go through the INI file's own date format, without the "#D:" prefix that SetValue
// writes.
TDateTime TSettings::GetDateValue(const std::string& name, TDateTime def) {
  return Ini().ReadDateTime(fSection, name, def);
}

void TSettings::SetDateValue(const std::string& name, TDateTime value) {
  Change([&](TMemIniFile& ini) { ini.WriteDateTime(fSection, name, value); });
}

// ---- TSessionSettings ------------------------------------------------------------------------------

TSessionSettings::TSessionSettings() = default;
TSessionSettings::~TSessionSettings() = default;

void TSessionSettings::Clear() { fData.clear(); }

// Uses find because operator[] would add the missing name, and ValueExists would then report it.
Variant TSessionSettings::GetValue(const std::string& name) {
  auto it = fData.find(name);
  return it == fData.end() ? Variant() : it->second;
}

// Unlike TSettings::SetValue, an empty value is stored: the name then exists, and ValueDefault
// returns the empty value and not its default.
void TSessionSettings::SetValue(const std::string& name, const Variant& value) { fData[name] = value; }

void TSessionSettings::DeleteValue(const std::string& name) { fData.erase(name); }

std::vector<std::string> TSessionSettings::Identifiers() {
  std::vector<std::string> names;
  names.reserve(fData.size());
  for (const auto& [name, value] : fData) names.push_back(name);
  return names;
}

bool TSessionSettings::ValueExists(const std::string& name) { return fData.count(name) != 0; }

Variant TSessionSettings::ValueDefault(const std::string& name, const Variant& def) {
  auto it = fData.find(name);
  return it == fData.end() ? def : it->second;
}

// ---- module ----------------------------------------------------------------------------------------

TSettings& Settings() {
  static std::mutex lock;
  static TRef<TSettings> root;
  // Covers only the creation of the root, so that two first callers do not make two; it is
  // released before the caller uses the settings.
  std::lock_guard guard(lock);
  if (!root) root = MakeRef<TSettings>(Environment().ApplicationName(), static_cast<TSettings*>(nullptr));
  return *root;
}

TRef<TSettings> SettingsUI() { return Settings().GetSettings("UI"); }

}  // namespace kestrova
