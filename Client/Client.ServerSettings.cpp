// Client.ServerSettings.cpp - the node's settings through the session: one read kept until a
// change, texts encoded with the local settings' prefixes.
#include "Client.ServerSettings.h"

#include "Client.Session.h"
#include "Common.Settings.h"
#include "Common.Utils.Variants.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

namespace {

//! The local settings' marker of a prefixed text: the node's settings have none, so such a text
//! reads as it stands.
constexpr std::string_view kQuotedText = "#S:";

}  // namespace

TServerSettings::TServerSettings(TSession* session) : fSession(session) {}

TServerSettings::~TServerSettings() = default;

void TServerSettings::Clear() { throw Exception("ServerSettings.Clear() method is not supported"); }

Variant TServerSettings::GetValue(const std::string& name) { return ValueDefault(name, Variant()); }

void TServerSettings::SetValue(const std::string& name, const Variant& value) {
  fSession->SettingsUpdate(name, EncodeValue(value));
  fData = nullptr;
}

void TServerSettings::DeleteValue(const std::string& name) {
  fSession->SettingsDelete(name);
  fData = nullptr;
}

const TRef<IData>& TServerSettings::Rows() {
  if (!fData) fData = fSession->SettingsRead();
  return fData;
}

std::vector<std::string> TServerSettings::Identifiers() {
  std::vector<std::string> names;
  const TRef<IData>& rows = Rows();
  if (!rows) return names;
  for (int32_t row = 0; row < rows->GetRecordsCount(); ++row) names.push_back(V2Str(rows->GetValue(row, 0)));
  return names;
}

bool TServerSettings::ValueExists(const std::string& name) {
  const TRef<IData>& rows = Rows();
  if (!rows) return false;
  for (int32_t row = 0; row < rows->GetRecordsCount(); ++row)
    if (SameText(V2Str(rows->GetValue(row, 0)), name)) return true;
  return false;
}

Variant TServerSettings::ValueDefault(const std::string& name, const Variant& defaultValue) {
  const TRef<IData>& rows = Rows();
  if (!rows) return defaultValue;
  for (int32_t row = 0; row < rows->GetRecordsCount(); ++row) {
    if (!SameText(V2Str(rows->GetValue(row, 0)), name)) continue;
    return DecodeValue(V2Str(rows->GetValue(row, 1)), defaultValue);
  }
  return defaultValue;
}

std::string TServerSettings::EncodeValue(const Variant& value) {
  if (value.IsString() && !value.IsArray()) return V2Str(value);
  std::string text;
  // The local settings' encoding: fixed formats, independent of the process's locale.
  return SettingValueToText(value, text) ? text : std::string();
}

Variant TServerSettings::DecodeValue(const std::string& text, const Variant& defaultValue) {
  if (text.starts_with(kQuotedText)) return Variant(text);
  return SettingTextToValue(text, defaultValue);
}

}  // namespace kestrova
