// Common.Rtl.IniFile.h - INI files of the run-time layer: named sections of key=value lines,
// kept in memory (TMemIniFile, written by UpdateFile) or written after every change (TIniFile).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Export.h"
#include "Common.Rtl.DateTime.h"

namespace kestrova {

class TStringList;

//! An INI file held in memory. Section and key names compare without regard to ASCII letter
//! case; sections and keys keep the order in which they were first written. Lines that begin
//! with ";" are comments and are not kept. Keys and values are trimmed when read; a key, value or
//! section name that cannot be written back unchanged (line breaks, "=" in a key, "]" in a
//! section) is refused with EArgumentException so that the file never reads back differently.
class KS_COMMON_API TMemIniFile : public TObject {
public:
  //! Reads the file when it exists; a missing file gives an empty INI file.
  explicit TMemIniFile(std::string fileName);
  ~TMemIniFile() override;

  //! The path the file is read from and written to.
  const std::string& FileName() const { return fFileName; }

  // ---- texts ---------------------------------------------------------------------------------
  //! The value of a key, or the default when the section or key is missing.
  std::string ReadString(std::string_view section, std::string_view ident, std::string_view def) const;
  //! Stores a value (creating the section and key when missing).
  virtual void WriteString(std::string_view section, std::string_view ident, std::string_view value);

  // ---- typed values --------------------------------------------------------------------------
  //! A decimal (or "$"/"0x" hexadecimal) 32-bit integer; the default when missing or unreadable.
  int32_t ReadInteger(std::string_view section, std::string_view ident, int32_t def) const;
  void WriteInteger(std::string_view section, std::string_view ident, int32_t value);
  //! As ReadInteger with 64 bits.
  int64_t ReadInt64(std::string_view section, std::string_view ident, int64_t def) const;
  void WriteInt64(std::string_view section, std::string_view ident, int64_t value);
  //! An integer read as a Boolean (0 false, anything else true); the default when unreadable.
  bool ReadBool(std::string_view section, std::string_view ident, bool def) const;
  //! Writes "1" or "0".
  void WriteBool(std::string_view section, std::string_view ident, bool value);
  //! A number with "." as decimal separator; the default when missing or unreadable.
  double ReadFloat(std::string_view section, std::string_view ident, double def) const;
  void WriteFloat(std::string_view section, std::string_view ident, double value);
  //! A date-time in the process's default text form; the default when missing or unreadable.
  TDateTime ReadDateTime(std::string_view section, std::string_view ident, TDateTime def) const;
  void WriteDateTime(std::string_view section, std::string_view ident, TDateTime value);

  // ---- structure -----------------------------------------------------------------------------
  //! True when the section exists (also when it has no keys).
  bool SectionExists(std::string_view section) const;
  //! True when the key exists in the section.
  bool ValueExists(std::string_view section, std::string_view ident) const;
  //! The key names of a section in file order; empty when the section is missing.
  std::vector<std::string> ReadSection(std::string_view section) const;
  //! Fills the list with the key names of a section.
  void ReadSection(std::string_view section, TStringList& keys) const;
  //! The section names in file order.
  std::vector<std::string> ReadSections() const;
  void ReadSections(TStringList& sections) const;
  //! Fills the list with the section's key=value lines.
  void ReadSectionValues(std::string_view section, TStringList& values) const;
  //! Removes a section with all its keys.
  virtual void EraseSection(std::string_view section);
  //! Removes one key; the section stays, also when it becomes empty.
  virtual void DeleteKey(std::string_view section, std::string_view ident);
  //! Removes everything.
  void Clear();

  // ---- file ----------------------------------------------------------------------------------
  //! The whole file as text: "[section]" lines, key=value lines and an empty line after each section.
  std::string GetText() const;
  //! Replaces the content by the parsed text.
  void SetText(std::string_view text);
  //! Writes the whole content to FileName; raises EFCreateError / EWriteError when it cannot.
  virtual void UpdateFile();
  //! Forgets the content and reads the file again.
  void Reload();

private:
  struct TKey {
    std::string Name;
    std::string Value;
  };
  struct TSection {
    std::string Name;
    std::vector<TKey> Keys;
  };
  const TSection* FindSection(std::string_view section) const;
  TSection* FindSection(std::string_view section);
  static const TKey* FindKey(const TSection& s, std::string_view ident);

  std::string fFileName;
  std::vector<TSection> fSections;
};

//! An INI file that writes itself after every change.
class KS_COMMON_API TIniFile : public TMemIniFile {
public:
  explicit TIniFile(std::string fileName) : TMemIniFile(std::move(fileName)) {}
  ~TIniFile() override;
  void WriteString(std::string_view section, std::string_view ident, std::string_view value) override;
  void EraseSection(std::string_view section) override;
  void DeleteKey(std::string_view section, std::string_view ident) override;
};

}  // namespace kestrova
