// Client.Localization.h - module Client.Localization: TLocalization, a record of the localization
// class (a text object, a text identifier, a language and the translated text), TLocalizations,
// the session's list of the records of its language, and TObjectLocalization, the translations of
// one text object.
//
// A look-up that finds no translation answers the identifier; with the session's localization
// logging on it reports the missing translation once per object and identifier. Everything runs
// on the main thread and takes no lock.
#pragma once

#include <map>
#include <set>
#include <string>

#include "Client.DataRecords.h"
#include "Client.Export.h"

namespace kestrova {

class TLocalizations;
class TSession;
class TUser;

//! The translations of one text object.
class KS_CLIENT_API TObjectLocalization : public TInterfacedObject {
public:
  TObjectLocalization(TSessionBase* session, std::string textObject);
  ~TObjectLocalization() override;

  const std::string& TextObject() const noexcept { return fTextObject; }
  //! Adds a text, keeping one already there.
  void Add(const std::string& textId, const std::string& text);
  //! Adds or replaces a text.
  void Set(const std::string& textId, const std::string& text);
  void Remove(const std::string& textId);
  bool Exists(const std::string& textId) const;
  //! The text of the identifier; the identifier itself when there is none, reported once (kind 1)
  //! while the session's localization logging is on. In a script context the report carries an
  //! action that adds the missing records; errors of making it pass to the caller.
  std::string Get(const std::string& textId);
  //! The message that reports a missing translation.
  static std::string MissingText(const std::string& textObject, const std::string& textId);

private:
  //! Reports the missing translation through the script context with its action, else without.
  void Report(TSession& session, const std::string& textId);

  TSessionBase* fSession;  // not counted: the session outlives its lists
  std::string fTextObject;
  std::map<std::string, std::string> fData;
  std::set<std::string> fAlreadyReported;
};

//! A localization record; it belongs to a TLocalizations, whose field positions it reads through.
class KS_CLIENT_API TLocalization : public TDataRecord {
public:
  TLocalization(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* owner);
  ~TLocalization() override;

  TRef<TRecord> CreateRecord() override;
  //! After the inherited defaults: "MUSR" the logged user, "MDAT" now (UTC), "VALID" "F".
  void InitDefaultValues() override;

  //! The owning list.
  TLocalizations* Localizations() const;
  std::string GetTextLanguage();
  void SetTextLanguage(const std::string& value);
  std::string GetTextObject();
  void SetTextObject(const std::string& value);
  std::string GetTextId();
  void SetTextId(const std::string& value);
  std::string GetText();
  void SetText(const std::string& value);
  //! "VALID" is "T".
  bool GetTextIsValid();
  void SetTextIsValid(bool value);
  std::string GetTextModifierID();
  //! The user of "MUSR" in the session's user list, looked up once; none when not found.
  TUser* GetTextModifier();
  TDateTime GetTextModificationDate();

private:
  std::string Text(int32_t index);
  void SetTextAt(int32_t index, const std::string& value);

  TRef<TUser> fModifier;
};

//! The localization records of a session, grouped by text object.
class KS_CLIENT_API TLocalizations : public TDataRecords {
public:
  //! A list over dataClass, or over the built-in localization class when none is given; the flag
  //! is not used.
  TLocalizations(TSessionBase* session, const TRef<IDataClass>& dataClass, bool flag = false);
  ~TLocalizations() override;

  TRef<TRecords> CreateRecords() override;
  TRef<TRecord> CreateRecord() override;
  //! Loads the rows, then groups the new records by text object: a record whose "TEXTOBJ" differs
  //! from the previous one's (letter case ignored) starts the object of its spelling, or goes on
  //! with the one already registered under it (rows of one object in two runs); the first text
  //! of an identifier wins.
  void Load(const TRef<IData>& data) override;
  //! The object registered under exactly that text; a new, empty one is registered when none is.
  TObjectLocalization* ForObject(const std::string& textObject);
  TLocalization* GetLocalization(int32_t index) const;
  //! The first record whose "TEXTOBJ" and "TEXTID" equal the texts exactly, or none.
  TLocalization* Get(const std::string& textObject, const std::string& textId) const;

  // Positions in the list's fields (-1: absent).
  int32_t fidx_TextLanguage = -1, fidx_TextObject = -1, fidx_TextId = -1, fidx_Text = -1, fidx_TextIsValid = -1,
          fidx_TextModifierID = -1, fidx_TextModificationDate = -1;

private:
  static TRef<IDataClass> ClassOrBuiltIn(TSessionBase* session, const TRef<IDataClass>& dataClass);

  std::map<std::string, TRef<TObjectLocalization>> fClasses;
};

}  // namespace kestrova
