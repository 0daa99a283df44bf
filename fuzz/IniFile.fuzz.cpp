// IniFile.fuzz.cpp - INI text and the settings read from it: every typed read of every key, and
// what was read written back.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "Common.Environment.h"
#include "Common.Rtl.IniFile.h"
#include "Common.Settings.h"
#include "Fuzz.Objects.h"

using namespace kestrova;

// Runs each input through the INI code twice, first set as text in memory, then through a scratch
// file whose path goes to a settings object and a second INI reader. Each pass has its own
// handler, so an Exception in the first doesn't stop the second.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::PrepareEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const std::string path = Environment().TemporaryDir() + "fuzz.ini";
  try {
    TMemIniFile ini(path);
    ini.SetText(text);
    for (const std::string& section : ini.ReadSections()) {
      for (const std::string& key : ini.ReadSection(section)) {
        (void)ini.ReadString(section, key, "");
        (void)ini.ReadInteger(section, key, 0);
        (void)ini.ReadInt64(section, key, 0);
        (void)ini.ReadBool(section, key, false);
        (void)ini.ReadFloat(section, key, 0);
        (void)ini.ReadDateTime(section, key, 0);
      }
    }
    (void)ini.GetText();
  } catch (const Exception&) {
  }
  // The same text as a settings file: typed values behind their prefixes.
  {
    // The enclosing block closes the stream, flushing the text before the path is used again
    // below; binary mode keeps line ends as given.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
  }
  try {
    TRef<TSettings> settings = MakeRef<TSettings>("fuzz", path);
    // Supplies only the section names; the values are read through the settings object.
    TMemIniFile ini(path);
    for (const std::string& section : ini.ReadSections()) {
      TSettings* at = settings.get();
      // Section "fuzz-abc" selects the child "abc"; a name without that prefix, even plain "fuzz",
      // reads the root again.
      if (section.rfind("fuzz-", 0) == 0) at = settings->GetSettings(section.substr(5)).get();
      for (const std::string& key : at->Identifiers()) {
        (void)at->GetValue(key);
        (void)at->ValueDefault(key, Variant(int32_t(1)));
        (void)at->GetStreamValue(key);
      }
    }
  } catch (const Exception&) {
  }
  return 0;
}
