// Driver.PostgreSQL.Values.cpp - values both ways: the engine's typed values as the texts and
// types libpq sends, and the server's result texts read back into typed values.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Driver.PostgreSQL.h"

namespace kestrova::driver::postgresql {

using namespace support;

// Runs once the last value is added and before the arrays go to libpq. Taking the pointers
// earlier, while Texts still grows, would leave them dangling when the vector moves its strings.
void TPgValues::Seal() {
  Values.resize(Texts.size());
  Lengths.resize(Texts.size());
  for (size_t i = 0; i < Texts.size(); ++i) {
    // libpq reads a null pointer as SQL NULL, while an empty text keeps a real pointer and so
    // stays an empty string.
    Values[i] = Null[i] ? nullptr : Texts[i].data();
    Lengths[i] = static_cast<int>(Texts[i].size());
  }
}

// The key under which RunPrepared looks up a prepared statement. Types 23 and 17, the second sent
// in binary, give "23,17b,". A null goes with type 0, so the same text run with a null and with an
// integer is prepared twice.
std::string TPgValues::Signature() const {
  std::string s;
  for (size_t i = 0; i < Types.size(); ++i) s += std::to_string(Types[i]) + (Formats[i] ? "b," : ",");
  return s;
}

// Appends one parameter to four parallel vectors whose indexes must stay in step. Type 0 leaves
// the type to the server. On failure nothing has been appended; the name serves the error text
// alone.
bool AddPgValue(TPgValues& values, const TValue& v, std::string_view name, std::string& error) {
  Oid type = 0;
  std::string text;
  bool isNull = false, binary = false;
  char buf[64];
  // The buffer holds the longest integer and the longest shortest-form double, so the error code
  // can be ignored.
  auto number = [&](auto x) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
    (void)ec;
    text.assign(buf, end);
  };
  // A single is narrowed back to float before it is written: 0.1f goes out as "0.1", not as the
  // longer digits of its double.
  auto floating = [&](double x, bool single) {
    if (std::isnan(x)) text = "NaN";
    else if (std::isinf(x)) text = x > 0 ? "Infinity" : "-Infinity";
    else if (single) number(static_cast<float>(x));
    else number(x);
  };
  switch (v.Type) {
    case dvtInt8: type = kInt2; number(v.AsInt8); break;
    case dvtInt16: type = kInt2; number(v.AsInt16); break;
    case dvtInt32: type = kInt4; number(v.AsInt32); break;
    case dvtInt64: type = kInt8; number(v.AsInt64); break;
    // PostgreSQL has no unsigned integers, so these go in the next type wide enough: 65535 needs
    // int4, 4294967295 needs int8, and a 64-bit value above INT64_MAX goes as numeric.
    case dvtUInt8: type = kInt2; number(v.AsUInt8); break;
    case dvtUInt16: type = kInt4; number(v.AsUInt16); break;
    case dvtUInt32: type = kInt8; number(v.AsUInt32); break;
    case dvtUInt64: type = v.AsUInt64 > static_cast<uint64_t>(INT64_MAX) ? kNumeric : kInt8; number(v.AsUInt64); break;
    case dvtCurrency: {
      // Negated as unsigned, since the lowest int64 has no positive counterpart. The sign is
      // written apart from the digits because the whole part may be 0: -5000 gives "-0.5000".
      uint64_t magnitude = v.AsCurrency < 0 ? 0 - static_cast<uint64_t>(v.AsCurrency) : static_cast<uint64_t>(v.AsCurrency);
      std::snprintf(buf, sizeof buf, "%s%llu.%04llu", v.AsCurrency < 0 ? "-" : "",
                    static_cast<unsigned long long>(magnitude / 10000), static_cast<unsigned long long>(magnitude % 10000));
      type = kNumeric;
      text = buf;
      break;
    }
    case dvtBool: type = kBool; text = v.AsBool ? "t" : "f"; break;
    case dvtFloat: type = kFloat4; floating(v.AsFloat, true); break;
    case dvtDouble: type = kFloat8; floating(v.AsDouble, false); break;
    case dvtDate: type = kDate; text = FormatDate(v.AsDate); break;
    case dvtTime: type = kTime; text = FormatTime(v.AsTime); break;
    case dvtDateTime: type = kTimestamp; text = FormatDateTimeFull(v.AsDateTime); break;
    case dvtAnsiString:
    case dvtWideString:
      ValueText(v, text);
      // libpq reads a text parameter up to its first NUL, so the rest would be lost without an
      // error.
      if (text.find('\0') != std::string::npos) {
        error = "PostgreSQL texts cannot hold the character NUL (parameter " + std::string(name) + ")";
        return false;
      }
      break;  // the server takes the type from where the value is used
    // Sent in binary with its length, so NUL bytes pass and nothing needs escaping.
    case dvtBytes:
      type = kBytea;
      binary = true;
      text.assign(reinterpret_cast<const char*>(v.AsBytes.Data ? v.AsBytes.Data : reinterpret_cast<const uint8_t*>("")),
                  v.AsBytes.Size);
      break;
    case dvtGuid:
      if (!v.AsGuid) {
        isNull = true;
        break;
      }
      text = GuidText(v.AsGuid);  // the braced form the other driver stores; a uuid column takes it too
      break;
    // Value types without a case above are sent as NULL.
    default: isNull = true; break;
  }
  values.Types.push_back(type);
  values.Texts.push_back(std::move(text));
  values.Formats.push_back(binary ? 1 : 0);
  values.Null.push_back(isNull ? 1 : 0);
  return true;
}

namespace {

// True when the whole text is one number in range; "12.5" fails, though v may then already hold
// 12.
bool ParseInt64(const char* s, int len, int64_t& v) {
  auto [end, ec] = std::from_chars(s, s + len, v);
  return ec == std::errc() && end == s + len;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A numeric value: an integer, an amount with at most four decimals, or else a double.
void ReadNumeric(const char* s, int len, int typmod, TValue& v) {
  std::string_view text(s, static_cast<size_t>(len));
  // The modifier is (precision << 16 | scale) + 4: numeric(10,2) has 655366, which gives scale 2.
  // Without a declared scale it is -1, and the decimals of each text decide, so rows of one column
  // may differ in type.
  int scale = typmod >= 4 ? ((typmod - 4) & 0xFFFF) : -1;
  size_t dot = text.find('.');
  int decimals = dot == std::string_view::npos ? 0 : static_cast<int>(text.size() - dot - 1);
  if (scale == 0 || (scale < 0 && decimals == 0)) {
    int64_t i;
    uint64_t u;
    if (ParseInt64(s, len, i)) {
      v.Type = dvtInt64;
      v.AsInt64 = i;
      return;
    }
    // Second try for integers from 9223372036854775808 up to the uint64 limit; larger ones end as
    // doubles.
    auto [end, ec] = std::from_chars(s, s + len, u);
    if (ec == std::errc() && end == s + len) {
      v.Type = dvtUInt64;
      v.AsUInt64 = u;
      return;
    }
  } else if (dot != std::string_view::npos && ((scale > 0 && scale <= 4) || (scale < 0 && decimals <= 4))) {
    // Read in place: reading a row needs no memory.
    bool negative = dot > 0 && s[0] == '-';
    int64_t whole = 0, part = 0;
    // "-0.5" parses to a whole of 0 and loses its sign, hence the separate flag: part becomes 5000
    // and the result -5000.
    bool digits = ParseInt64(s, static_cast<int>(dot), whole);
    // Takes four digits, filling up with zeros: "12.34" gives part 3400 and the amount 123400.
    for (size_t k = 0; digits && k < 4; ++k) {
      const size_t at = dot + 1 + k;
      const char c = at < text.size() ? text[at] : '0';
      digits = c >= '0' && c <= '9';
      part = part * 10 + (c - '0');
    }
    // Keeps whole * 10000 plus the part within int64; amounts beyond the bound become doubles.
    if (digits && whole > -922337203685477LL && whole < 922337203685477LL) {
      v.Type = dvtCurrency;
      v.AsCurrency = whole * 10000 + (negative ? -part : part);
      return;
    }
  }
  // The text is the server's, ended by a NUL.
  v.Type = dvtDouble;
  // Also reached by numerics with more than four decimals and by NaN; digits beyond a double's
  // precision are rounded.
  v.AsDouble = std::strtod(s, nullptr);
}

}  // namespace

// What ReadPgValue may take from the arena for this value. TPgResult reserves the largest row's
// sum up front, so a change to an allocation there must be matched here.
size_t ValueBytes(PGresult* r, int row, int column, Oid type) noexcept {
  if (PQgetisnull(r, row, column)) return 0;
  if (type == kUuid) return 16;
  if (type != kBytea) return 0;
  const size_t len = static_cast<size_t>(PQgetlength(r, row, column));
  // "\x0102" has 6 characters and counts 3 bytes for the 2 needed; an empty "\x" counts the one
  // byte allocated for it.
  return std::max<size_t>(len / 2, 1);
}

// Bytes and uuids are built in the arena, texts point into the result. A case that cannot parse
// its text breaks out of the switch, and the value is handed over as text.
void ReadPgValue(PGresult* r, int row, int column, Oid type, int modifier, TValue& v, TByteArena& arena) {
  if (PQgetisnull(r, row, column)) {
    v = TValue{};
    return;
  }
  const char* s = PQgetvalue(r, row, column);
  int len = PQgetlength(r, row, column);
  std::string_view text(s, static_cast<size_t>(len));
  int64_t i = 0;
  switch (type) {
    case kBool: v.Type = dvtBool; v.AsBool = text == "t" ? 0xFFFF : 0; return;
    case kInt2:
      if (!ParseInt64(s, len, i)) break;
      v.Type = dvtInt16;
      v.AsInt16 = static_cast<int16_t>(i);
      return;
    case kInt4:
      if (!ParseInt64(s, len, i)) break;
      v.Type = dvtInt32;
      v.AsInt32 = static_cast<int32_t>(i);
      return;
    case kInt8:
      if (!ParseInt64(s, len, i)) break;
      v.Type = dvtInt64;
      v.AsInt64 = i;
      return;
    case kOid:
      // Parsed as 64 bits because an oid may exceed INT32_MAX.
      if (!ParseInt64(s, len, i)) break;
      v.Type = dvtUInt32;
      v.AsUInt32 = static_cast<uint32_t>(i);
      return;
    case kFloat4: {
      float f;
      auto [end, ec] = std::from_chars(s, s + len, f);
      if (ec != std::errc() || end != s + len) f = std::strtof(s, nullptr);  // NaN, Infinity
      v.Type = dvtFloat;
      v.AsFloat = f;
      return;
    }
    case kFloat8: {
      double d;
      auto [end, ec] = std::from_chars(s, s + len, d);
      if (ec != std::errc() || end != s + len) d = std::strtod(s, nullptr);
      v.Type = dvtDouble;
      v.AsDouble = d;
      return;
    }
    case kNumeric: ReadNumeric(s, len, modifier, v); return;
    case kDate: {
      TDateTimeStamp dt{};
      if (!ParseDateTime(text, dt)) break;
      v.Type = dvtDate;
      v.AsDate = {dt.Year, dt.Month, dt.Day};
      return;
    }
    case kTime:
    case kTimeTz: {
      TTimeStamp t{};
      if (!ParseTime(text, t)) break;
      v.Type = dvtTime;
      v.AsTime = t;
      return;
    }
    case kTimestamp:
    case kTimestampTz: {
      TDateTimeStamp dt{};
      if (!ParseDateTime(text, dt)) break;
      v.Type = dvtDateTime;
      v.AsDateTime = dt;
      return;
    }
    case kBytea: {
      // Accepts the hex form, "\x" and two digits a byte; bytea in another form is handed over as
      // text.
      if (len < 2 || s[0] != '\\' || s[1] != 'x' || len % 2) break;
      size_t n = static_cast<size_t>(len - 2) / 2;
      char* out = arena.Allocate(n ? n : 1);
      for (size_t k = 0; k < n; ++k)
        out[k] = static_cast<char>(HexValue(s[2 + 2 * k]) * 16 + HexValue(s[3 + 2 * k]));
      v.Type = dvtBytes;
      v.AsBytes.Size = static_cast<uint32_t>(n);
      v.AsBytes.Data = reinterpret_cast<const uint8_t*>(out);
      return;
    }
    case kUuid: {
      uint8_t bytes[16];
      int k = 0;
      // Reads digit pairs and skips hyphens; the inner step passes the second digit of a pair.
      for (int p = 0; p + 1 < len && k < 16; ++p) {
        if (s[p] == '-') continue;
        bytes[k++] = static_cast<uint8_t>(HexValue(s[p]) * 16 + HexValue(s[p + 1]));
        ++p;
      }
      if (k != 16) break;
      // The run-time library's layout: the first three groups are little-endian numbers.
      static const int kOrder[] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
      char* g = arena.Allocate(16);
      // Text starting 00112233-4455-6677 is stored as 33 22 11 00 55 44 77 66; the last eight
      // bytes keep their order.
      for (int b = 0; b < 16; ++b) g[b] = static_cast<char>(bytes[kOrder[b]]);
      v.Type = dvtGuid;
      v.AsGuid = reinterpret_cast<const uint8_t*>(g);
      return;
    }
    default: break;
  }
  // Not copied: the text lives as long as the result, which is why ExecuteProcedure copies its
  // output texts.
  v.Type = dvtAnsiString;
  v.AsAnsiString.Size = static_cast<uint32_t>(len);
  v.AsAnsiString.Data = s;
}

}  // namespace kestrova::driver::postgresql
