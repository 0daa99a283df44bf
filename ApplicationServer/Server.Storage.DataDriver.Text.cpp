// Server.Storage.DataDriver.Text.cpp - the text helpers of the driver transaction.
#include "Server.Storage.DataDriver.Text.h"

#include "Common.Exception.h"
#include "Common.Query.h"
#include "Common.Rtl.Unicode.h"
#include "Server.Storage.DataDriver.h"

namespace kestrova::sqltext {

std::string Template(driver::PWideChar text) { return DriverText(text); }

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  size_t start = 0;
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, start)) {
    out.append(text, start, pos - start);
    out.append(to);
    start = pos + from.size();
  }
  if (start == 0) return;
  out.append(text, start, std::string::npos);
  text.swap(out);
}

std::string Substitute(std::string text, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  for (const auto& [placeholder, value] : values) ReplaceAll(text, placeholder, value);
  return text;
}

void NewLine(std::string& text, std::string_view line) {
  if (text.empty() || text.back() != '\n') text += '\n';
  text.append(line);
}

bool IsPlainName(std::string_view text) noexcept { return IsQueryName(text); }

void CheckPlainName(const char* method, std::string_view what, const std::string& name) {
  if (!IsPlainName(name))
    throw EServerError("TTransaction", method, 0, esError,
                       "Data Driver: the " + std::string(what) + " name \"" + name +
                           "\" is refused: names hold only letters, digits, \"_\" and \"$\"");
}

std::string QuoteName(const char* method, std::string_view what, const std::string& name, char16_t quote) {
  if (name.empty()) return {};
  if (quote == 0) {
    CheckPlainName(method, what, name);
    return name;
  }
  const std::string q = Utf16ToUtf8(std::u16string(1, quote));
  std::string inner = name;
  ReplaceAll(inner, q, q + q);
  return q + inner + q;
}

}  // namespace kestrova::sqltext
