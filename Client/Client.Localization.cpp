// Client.Localization.cpp - localization records, the session's list of them and the
// translations of one text object.
#include "Client.Localization.h"

#include "Client.DataClass.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.Scripts.h"
#include "Client.Session.h"
#include "Common.ClassFields.h"
#include "Common.Exception.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// TObjectLocalization

TObjectLocalization::TObjectLocalization(TSessionBase* session, std::string textObject)
    : fSession(session), fTextObject(std::move(textObject)) {}

TObjectLocalization::~TObjectLocalization() = default;

// emplace leaves an existing entry alone: after Add("Save", "Speichern"), Add("Save", "Sichern")
// still leaves "Speichern", while Set would replace it. Load relies on this for its rule that the
// first text wins.
void TObjectLocalization::Add(const std::string& textId, const std::string& text) { fData.emplace(textId, text); }

void TObjectLocalization::Set(const std::string& textId, const std::string& text) { fData[textId] = text; }

// An unknown identifier is ignored. The set of reported identifiers stays as it is, so one
// reported earlier is not reported again after its text is removed.
void TObjectLocalization::Remove(const std::string& textId) { fData.erase(textId); }

// Asks without side effects, whereas Get may report the identifier as missing.
bool TObjectLocalization::Exists(const std::string& textId) const { return fData.count(textId) > 0; }

std::string TObjectLocalization::MissingText(const std::string& textObject, const std::string& textId) {
  return Format(
      "%s resource string '%s' does not have translation. Double-click to add localization. Use Localization app "
      "to translate it.",
      {Variant(textObject), Variant(textId)});
}

namespace {

//! The action of a missing translation's report, made by calling this function with the text
//! object and the identifier: the two travel as arguments, never as script text. The action adds
//! one record per language the localization records use, and "en-US", unless the object's
//! identifier has an "en-US" record already.
constexpr const char* kAddLocalizationScript = R"((obj, text)=> ()=> {
  try {
    const languages = [];
    let known = false;
    for (const localization of Localization.select()) {
      const language = localization.language;
      if (language && !languages.includes(language)) languages.push(language);
      if (language === "en-US" && localization.textObject === obj && localization.textId === text) known = true;
    }
    if (!languages.includes("en-US")) languages.push("en-US");
    if (known) return true;
    for (const language of languages) {
      try {
        const localization = new Localization();
        localization.textObject = obj;
        localization.textId = text;
        localization.text = text;
        localization.language = language;
        localization.textIsValid = false;
        localization.save();
      } catch (e) {
        Kestrova.logInfo("The localization of " + obj + " " + text + " in " + language + " was not added: " + e);
      }
    }
  } catch (e) {
    Kestrova.logInfo("The localizations of " + obj + " " + text + " were not added: " + e);
  }
  return true;
})";

}  // namespace

std::string TObjectLocalization::Get(const std::string& textId) {
  // A stored empty text counts as a translation and is returned as it is; only an absent entry
  // goes on to the report.
  if (auto it = fData.find(textId); it != fData.end()) return it->second;
  auto* session = dynamic_cast<TSession*>(fSession);
  // The insert stands last so that an identifier is marked only while logging is on; one missed
  // with logging off can still be reported later. With logging on, the first Get("Save") inserts
  // and reports, and the second finds the mark and only returns "Save". The mark is set before
  // Report runs, so a report that throws is not tried again.
  if (session && session->EnableLocalizationLogging() && fAlreadyReported.insert(textId).second)
    Report(*session, textId);
  return textId;
}

void TObjectLocalization::Report(TSession& session, const std::string& textId) {
  const std::string message = MissingText(fTextObject, textId);
  // Without a script context there is no action to offer: the report goes without one.
  if (!session.JSContextCreated()) return session.Error(1, message);
  // Evaluating the script gives its outer function only. Calling that with the object and the
  // identifier returns the inner function, which is the action; no record is added until the
  // action itself is run.
  const TRef<Tv8Object> maker =
      session.ScriptHost().EvalFunction(session.AppsRootDir() + "__addLocalization.js", kAddLocalizationScript);
  if (!maker) throw EClientError("TObjectLocalization", "Get", -1, esError, "The localization action is no function");
  const Variant action = Scripts().CallFunction(*maker, nullptr, {Variant(fTextObject), Variant(textId)}, {}, {});
  session.ScriptHost().ReportInContext(1, message, action);
}

// ---------------------------------------------------------------------------------------------
// TLocalization

TLocalization::TLocalization(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* owner)
    : TDataRecord(session, dataClass, owner) {}

TLocalization::~TLocalization() = default;

TRef<TRecord> TLocalization::CreateRecord() { return MakeRef<TLocalization>(GetSession(), GetDataClass(), Records()); }

// Nil when the record has no owner or its owner is another kind of list; Position then falls back
// to the record's own fields.
TLocalizations* TLocalization::Localizations() const { return dynamic_cast<TLocalizations*>(Records()); }

// A negative index stands for a field the class lacks. It reads as an empty text here and makes
// SetTextAt do nothing, so the accessors below need no test of their own.
std::string TLocalization::Text(int32_t index) { return index < 0 ? std::string() : V2Str(GetValueByIndex(index)); }

void TLocalization::SetTextAt(int32_t index, const std::string& value) {
  if (index >= 0) SetValueByIndex(index, Variant(value));
}

namespace {
//! The position of a field in the owning list, or the record's own when it has no list.
template <class P>
int32_t Position(const TLocalization& record, P position, const char* name) {
  // The list found its positions once in its constructor, which saves a search by name for each
  // access. Its answer is final: a -1 there is returned as it is, without asking the record.
  if (TLocalizations* list = record.Localizations()) return list->*position;
  return record.IndexOfField(name);
}
}  // namespace

std::string TLocalization::GetTextLanguage() { return Text(Position(*this, &TLocalizations::fidx_TextLanguage, "LANG")); }
void TLocalization::SetTextLanguage(const std::string& value) {
  SetTextAt(Position(*this, &TLocalizations::fidx_TextLanguage, "LANG"), value);
}
std::string TLocalization::GetTextObject() { return Text(Position(*this, &TLocalizations::fidx_TextObject, "TEXTOBJ")); }
void TLocalization::SetTextObject(const std::string& value) {
  SetTextAt(Position(*this, &TLocalizations::fidx_TextObject, "TEXTOBJ"), value);
}
std::string TLocalization::GetTextId() { return Text(Position(*this, &TLocalizations::fidx_TextId, "TEXTID")); }
void TLocalization::SetTextId(const std::string& value) {
  SetTextAt(Position(*this, &TLocalizations::fidx_TextId, "TEXTID"), value);
}
std::string TLocalization::GetText() { return Text(Position(*this, &TLocalizations::fidx_Text, "TEXT")); }
void TLocalization::SetText(const std::string& value) {
  SetTextAt(Position(*this, &TLocalizations::fidx_Text, "TEXT"), value);
}
bool TLocalization::GetTextIsValid() {
  // Only an exact "T" is true; an absent field reads as an empty text and so gives false.
  return Text(Position(*this, &TLocalizations::fidx_TextIsValid, "VALID")) == "T";
}
void TLocalization::SetTextIsValid(bool value) {
  SetTextAt(Position(*this, &TLocalizations::fidx_TextIsValid, "VALID"), value ? "T" : "F");
}
std::string TLocalization::GetTextModifierID() {
  return Text(Position(*this, &TLocalizations::fidx_TextModifierID, "MUSR"));
}
TDateTime TLocalization::GetTextModificationDate() {
  const int32_t index = Position(*this, &TLocalizations::fidx_TextModificationDate, "MDAT");
  // An absent field gives the date value 0.
  return index < 0 ? 0 : VarToDateTime(GetValueByIndex(index));
}

TUser* TLocalization::GetTextModifier() {
  // A user once found is kept for the life of the record, even if "MUSR" changes later. A failed
  // look-up leaves the field nil, so the next call searches again.
  if (!fModifier) {
    auto* session = dynamic_cast<TSession*>(GetSession());
    if (!session) return nullptr;
    // A grantee that is not a TUser becomes nil through the cast. The counted reference keeps the
    // user alive as long as this record holds it.
    fModifier = TRef<TUser>(dynamic_cast<TUser*>(session->GetUsers()->GetGranteeByID(GetTextModifierID())));
  }
  return fModifier.get();
}

void TLocalization::InitDefaultValues() {
  // The inherited defaults come first, so that the values set below replace them. Each of these is
  // skipped when its field is absent, and "MUSR" also when no user is logged in.
  TDataRecord::InitDefaultValues();
  auto* session = dynamic_cast<TSession*>(GetSession());
  const int32_t user = Position(*this, &TLocalizations::fidx_TextModifierID, "MUSR");
  if (user >= 0 && session && session->GetLoggedUser())
    InternalSetValueByIndex(user, Variant(session->GetLoggedUser()->GetID()), false);
  const int32_t date = Position(*this, &TLocalizations::fidx_TextModificationDate, "MDAT");
  if (date >= 0) InternalSetValueByIndex(date, Variant::FromDate(NowUTC()), false);
  const int32_t valid = Position(*this, &TLocalizations::fidx_TextIsValid, "VALID");
  if (valid >= 0) InternalSetValueByIndex(valid, Variant(std::string("F")), false);
}

// ---------------------------------------------------------------------------------------------
// TLocalizations

TRef<IDataClass> TLocalizations::ClassOrBuiltIn(TSessionBase* session, const TRef<IDataClass>& dataClass) {
  // Runs while the base class is still being constructed, which is why it is static and takes the
  // session as an argument.
  if (dataClass) return dataClass;
  auto* client = dynamic_cast<TSession*>(session);
  if (!client)
    throw EClientError("TLocalizations", "TLocalizations", -1, esError, "A localization list needs a client session");
  return TRef<IDataClass>(TDataClass::CreateChickenEggLocalization(client, client->GetChickenEggDataClass()).get());
}

TLocalizations::TLocalizations(TSessionBase* session, const TRef<IDataClass>& dataClass, bool)
    : TDataRecords(session, ClassOrBuiltIn(session, dataClass), TRights()) {
  TClassFields* fields = GetFields();
  // Without fields each position becomes -1. The names below must match those the accessors of
  // TLocalization pass to Position, or a record would use another field inside a list than outside
  // one.
  const auto at = [fields](const char* name) { return fields ? fields->IndexOfName(name) : -1; };
  fidx_TextLanguage = at("LANG");
  fidx_TextObject = at("TEXTOBJ");
  fidx_TextId = at("TEXTID");
  fidx_Text = at("TEXT");
  fidx_TextIsValid = at("VALID");
  fidx_TextModifierID = at("MUSR");
  fidx_TextModificationDate = at("MDAT");
}

TLocalizations::~TLocalizations() = default;

// The new list gets the same class, so the built-in one is not created again, but it starts with
// no text objects of its own.
TRef<TRecords> TLocalizations::CreateRecords() { return MakeRef<TLocalizations>(GetSession(), GetDataClass()); }

TRef<TRecord> TLocalizations::CreateRecord() { return MakeRef<TLocalization>(GetSession(), GetDataClass(), this); }

void TLocalizations::Load(const TRef<IData>& data) {
  // Taken before the inherited load, so only the new rows are grouped: with 3 records present and
  // 2 loaded, the loop visits indexes 3 and 4.
  const int32_t first = Count();
  TDataRecords::Load(data);
  TObjectLocalization* current = nullptr;
  std::string previous;
  for (int32_t i = first; i < Count(); ++i) {
    TLocalization* record = GetLocalization(i);
    if (!record) continue;
    const std::string textObject = record->GetTextObject();
    // The comparison with the previous row ignores letter case, but the map's keys do not. Rows
    // "Main", "MAIN", "Form", "MAIN" put the first two into "Main"; the last one follows "Form",
    // so it is looked up by its own spelling and starts a separate object "MAIN".
    if (!current || !UnicodeSameText(textObject, previous)) {
      // A later run of an object already registered adds into it.
      auto it = fClasses.find(textObject);
      if (it == fClasses.end())
        it = fClasses.emplace(textObject, MakeRef<TObjectLocalization>(GetSession(), textObject)).first;
      // The plain pointer stays valid through the loop, because the map holds a counted reference
      // to the object.
      current = it->second.get();
      previous = textObject;
    }
    current->Add(record->GetTextId(), record->GetText());
  }
}

// Registering the new object matters: later calls get the same one, with its texts and its set of
// reported identifiers, so a missing text is still reported just once. The result is never nil and
// belongs to the list.
TObjectLocalization* TLocalizations::ForObject(const std::string& textObject) {
  auto it = fClasses.find(textObject);
  if (it == fClasses.end())
    it = fClasses.emplace(textObject, MakeRef<TObjectLocalization>(GetSession(), textObject)).first;
  return it->second.get();
}

TLocalization* TLocalizations::GetLocalization(int32_t index) const { return TRecords::Get<TLocalization>(index); }

// Searches the records, not the grouped texts, so a text put in with TObjectLocalization::Set is
// not found here. A miss gives nil and reports nothing.
TLocalization* TLocalizations::Get(const std::string& textObject, const std::string& textId) const {
  for (int32_t i = 0; i < Count(); ++i) {
    TLocalization* record = GetLocalization(i);
    if (record && record->GetTextObject() == textObject && record->GetTextId() == textId) return record;
  }
  return nullptr;
}

}  // namespace kestrova
