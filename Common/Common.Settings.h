// Common.Settings.h - the program's local settings: typed values in the INI file
// "<program>.ini" of the working directory, in nested sections, and the in-memory session
// settings; both behind the key/value store interface ISettingsStorage.
//
// Stored texts: strings as they are, "#B:True"/"#B:False", "#N:" + integer (64-bit kept), "#F:" +
// number, "#D:" + "d.M.yyyy[ h:mm:ss.z]". A string that itself begins with "#B:", "#N:", "#F:",
// "#D:" or "#S:" is stored behind "#S:" so that it reads back as that string.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Export.h"
#include "Common.Interfaces.Settings.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

class TMemIniFile;
class TMemoryStream;
class TStream;

//! Monitor choice of the user-interface code.
enum TPreferedMonitor { pmCustom = 0, pmMainForm = 1, pmActiveForm = 2, pmOwnerForm = 3 };
//! Default window position of the user-interface code.
enum TPreferedMonitorDefaultPosition {
  pdpCustom = 0,
  pdpMainFormCenter = 1,
  pdpActiveFormCenter = 2,
  pdpOwnerFormCenter = 3,
  pdpScreenCenter = 4
};

//! The stored text of a value; false for values that are not stored (null, unassigned, arrays,
//! references). Shared with the server-side settings, which use the same prefixes.
KS_COMMON_API bool SettingValueToText(const Variant& value, std::string& text);
//! The value of a stored text: prefixed texts as their type (the default's conversion when the
//! rest does not parse), any other text as a string.
KS_COMMON_API Variant SettingTextToValue(const std::string& text, const Variant& def);

class TSettingsList;
struct TSettingsFile;

//! A section of the settings file; nested objects lie in "<parent section>-<name>".
class KS_COMMON_API TSettings : public TInterfacedObject, public ISettingsStorage {
public:
  //! A settings object (parent nil: a root over "<ApplicationName>.ini"); nothing is read.
  TSettings(const std::string& name, TSettings* parent);
  //! A root over the given file (tests and tools).
  TSettings(const std::string& name, const std::string& fileName);
  ~TSettings() override;

  //! The nested object of that name (exact match), created on first request.
  TRef<TSettings> GetSettings(const std::string& name);
  //! The object's own name.
  const std::string& Name() const { return fName; }
  //! The object's section in the file.
  const std::string& Section() const { return fSection; }
  //! The parent, nil for the root.
  TSettings* Parent() const { return fParent; }

  void SetValue(const std::string& name, const Variant& value) override;
  Variant GetValue(const std::string& name) override;
  Variant ValueDefault(const std::string& name, const Variant& def) override;
  //! Erases the nested object's section of that name and the key, and writes the file.
  void DeleteValue(const std::string& name) override;
  //! Erases this object's own section (nested sections stay) and writes the file.
  void Clear() override;
  //! The same as Clear.
  void Delete();
  //! The key names of the section, sorted without regard to case.
  std::vector<std::string> Identifiers() override;
  bool ValueExists(const std::string& name) override;
  //! True when this object's section exists.
  bool Exists();
  //! Stores the whole stream as upper-case hexadecimal text and writes the file.
  void SetStreamValue(const std::string& name, TStream& stream);
  //! The stored bytes of the key in the object's own stream (empty when missing), at position 0.
  TMemoryStream& GetStreamValue(const std::string& name);
  //! A date-time in the INI file's own text form, or the default when missing.
  TDateTime GetDateValue(const std::string& name, TDateTime def);
  void SetDateValue(const std::string& name, TDateTime value);

private:
  TMemIniFile& Ini();
  //! Every write: the file read again, changed and replaced in one rename, all under an advisory
  //! lock of the file, so that writers in other processes never drop each other's keys.
  void Change(const std::function<void(TMemIniFile&)>& change);

  TSettings* fParent = nullptr;  // not counted: the parent's list holds its nested objects
  std::string fName;
  std::unique_ptr<TSettingsList> fSettings;
  std::shared_ptr<TSettingsFile> fReg;  // the root's file, shared by every nested object
  std::unique_ptr<TMemoryStream> fStream;
  std::string fSection;
};

//! The nested objects of a settings object.
class KS_COMMON_API TSettingsList : public TObject {
public:
  explicit TSettingsList(TSettings* parent) : fParent(parent) {}
  ~TSettingsList() override;
  //! The nested object of that name, or nil.
  TSettings* Find(const std::string& name) const;
  //! Adds a nested object.
  void Add(TSettings* settings);

private:
  TSettings* fParent;
  std::vector<TRef<TSettings>> fList;
};

//! Settings that live in memory only (a session's, or an application's for the process).
class KS_COMMON_API TSessionSettings : public TInterfacedObject, public ISettingsStorage {
public:
  TSessionSettings();
  ~TSessionSettings() override;
  void Clear() override;
  Variant GetValue(const std::string& name) override;
  void SetValue(const std::string& name, const Variant& value) override;
  void DeleteValue(const std::string& name) override;
  std::vector<std::string> Identifiers() override;
  bool ValueExists(const std::string& name) override;
  Variant ValueDefault(const std::string& name, const Variant& def) override;

private:
  std::map<std::string, Variant> fData;
};

//! The root of the program's local settings, named ApplicationName, created on first call.
KS_COMMON_API TSettings& Settings();
//! The settings object of the user interface: Settings().GetSettings("UI").
KS_COMMON_API TRef<TSettings> SettingsUI();

}  // namespace kestrova
