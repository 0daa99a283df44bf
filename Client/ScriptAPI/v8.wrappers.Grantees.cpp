// v8.wrappers.Grantees.cpp - the members of the script classes of grantees ("__grantee",
// "__grantees", with the three built-in groups) and of notes ("Note", "Notes", and the notes of
// "__record") that do more than forward to one operation of the record model.
#include <map>

#include "Client.DataRecord.Grantees.h"
#include "Client.Localization.h"
#include "Client.Remark.h"
#include "Client.Session.h"
#include "Common.Exception.h"
#include "Common.Utils.Variants.h"
#include "v8.Binding.h"
#include "v8.Errors.h"
#include "v8.wrappers.classes.h"

namespace kestrova {

namespace {

//! The built-in groups of one main session, made on first read.
struct TBuiltInGroups {
  Tv8Context* Context = nullptr;  //!< the context they were made in
  TRef<TGrantee> Everyone, Developers, Administrators;
};

//! Per main session (the bottom of the engine's session stack, the context's own), cleared when
//! its context ends: a login makes a new context, so the groups are made again for it, never
//! handed from a session that went or a context released.
std::map<TSessionBase*, TBuiltInGroups>& BuiltInGroups() {
  static std::map<TSessionBase*, TBuiltInGroups> groups;
  return groups;
}

TSession& MainSession(Tv8Context* context) {
  const auto& stack = context->_engine->_session_stack;
  auto* session = stack.Count() > 0 ? dynamic_cast<TSession*>(stack.Get(stack.Count() - 1)) : nullptr;
  return session ? *session : ScriptSession(context);
}

//! The group of the slot, made with the main session when it has none: an unsaved group record
//! with the identifier, the name and the label localized in the session's language.
TGrantee* BuiltInGroup(Tv8Context* context, TRef<TGrantee> TBuiltInGroups::*slot, const char* id, const char* name,
                       const char* label) {
  TSession& session = MainSession(context);
  TBuiltInGroups& groups = BuiltInGroups()[&session];
  // Groups of an earlier context of the session are never handed to this one.
  if (groups.Context != context) groups = TBuiltInGroups{context, {}, {}, {}};
  TRef<TGrantee>& group = groups.*slot;
  if (!group) {
    TRef<TGrantee> made = MakeRef<TGrantee>(&session);
    made->SetValueByName("ID", Variant(std::string(id)));
    made->SetValueByName("NAME", Variant(std::string(name)));
    // Groups, as the node's grantees of these identifiers are: a script asks isGroup of them.
    made->SetValueByName("TYP", Variant(int32_t(2)));
    const TRef<TLocalizations> texts = session.GetLocalizations();
    TObjectLocalization* object = texts ? texts->ForObject("SYS$GRANTEE") : nullptr;
    made->SetValueByName("LABEL", Variant(object ? object->Get(label) : std::string(label)));
    group = made;
  }
  return group.get();
}

// The record's notes as scripts hold them: the list and each of its notes hold the record, so that
// a note a script keeps never outlives it.
class TScriptRemark : public TRemark {
public:
  TScriptRemark(TSessionBase* session, TClassFields* fields, IRecordOwner* records, TDataRecord* record)
      : TRemark(session, fields, records, record), fRecord(record) {}
  TRef<TRecord> CreateRecord() override {
    return MakeRef<TScriptRemark>(GetSession(), GetFields(), Records(), GetDataRecord());
  }

private:
  TRef<TDataRecord> fRecord;
};

class TScriptRemarks : public TRemarks {
public:
  explicit TScriptRemarks(TDataRecord* record) : TRemarks(record->GetSession(), record), fRecord(record) {}
  TRef<TRecords> CreateRecords() override { return MakeRef<TScriptRemarks>(fRecord.get()); }
  TRef<TRecord> CreateRecord() override {
    return MakeRef<TScriptRemark>(GetSession(), GetFields(), this, GetDataRecord());
  }

private:
  TRef<TDataRecord> fRecord;
};

}  // namespace

bool TGranteeJS::_is_member_of(Tv8Context*, TGrantee* self, const Variant& group) {
  if (group.IsString()) return self->IsMemberOf(V2Str(group));
  if (TGrantee* grantee = TTypeHelper::VariantAsObject<TGrantee>(group)) return self->IsMemberOf(grantee->GetName());
  throw Tv8Exception(v8ErrorRefused, "When calling method isMemberOf(group), group parameter can be only a group name "
                                     "or Grantee object.");
}

void TGranteeJS::_reset_password(Tv8Context* context, TGrantee* self, const std::string& newPassword) {
  TSession& session = ScriptSession(context);
  TSessionUser* logged = session.GetLoggedUser();
  if (!logged || !logged->IsAdministrator())
    throw Tv8Exception(v8ErrorRefused, "User password reset is reserved for administrators only!");
  if (!self->IsUser()) return;
  if (!self->GetDistinguishedName().empty()) throw Exception("Cannot reset pasword of a domain user!");
  // A user seen through a membership is the session's user of that identifier.
  TUser* user = dynamic_cast<TUser*>(self);
  if (!user)
    if (const TRef<TUsers> users = session.GetUsers()) user = dynamic_cast<TUser*>(users->GetGranteeByID(self->GetID()));
  if (!user) throw Exception("The user " + self->GetName() + " is not one of the session's users");
  user->ResetPassword(newPassword);
}

TGrantee* TGranteeJS::_get_everyone(Tv8Context* context) {
  return BuiltInGroup(context, &TBuiltInGroups::Everyone, TGrantee::kEveryoneGroupID, "all", "Everyone");
}

TGrantee* TGranteeJS::_get_dev(Tv8Context* context) {
  return BuiltInGroup(context, &TBuiltInGroups::Developers, TGrantee::kDevelopersGroupID, "dev", "Developers");
}

TGrantee* TGranteeJS::_get_admin(Tv8Context* context) {
  // The text id is spelled so.
  return BuiltInGroup(context, &TBuiltInGroups::Administrators, TGrantee::kAdministratorsGroupID, "admin",
                      "Adiministrators");
}

void TGranteeJS::ReleaseBuiltInGroups(TSession& session) noexcept { BuiltInGroups().erase(&session); }

TGrantees* TGranteesJS::_clone(TGrantees* self) { return dynamic_cast<TGrantees*>(ScriptEmptyCopy(self)); }

TGrantee* TGranteesJS::_add(Tv8Context*, TGrantees* self, const Variant& nameOrGrantee, const Variant& label) {
  if (nameOrGrantee.IsString()) {
    const std::string text = label.IsString() ? V2Str(label) : std::string();
    return self->Add(V2Str(nameOrGrantee), text).get();
  }
  if (TGrantee* grantee = TTypeHelper::VariantAsObject<TGrantee>(nameOrGrantee)) return self->Add(grantee).get();
  throw Tv8Exception(v8ErrorRefused, "Cannot call Grantees.add() with these arguments. Can be called as add( name, "
                                     "label ) or add( grantee )");
}

void TGranteesJS::_delete() { throw Tv8Exception(v8ErrorRefused, "Cannot delete Grantee. Use Grantee Management App."); }

TRemarks* TRemarksJS::_notes_of(TDataRecord* record) {
  TRef<TRemarks> notes = MakeRef<TScriptRemarks>(record);
  notes->Open();
  // The script object holds the list once this hold goes.
  Tv8ObjectHelper::EnsureV8Object(notes.get());
  return notes.get();
}

TRemark* TRemarksJS::_add(TRemarks* self, const std::string& text) {
  const TRef<TRecord> added = self->Add();
  auto* note = dynamic_cast<TRemark*>(added.get());
  if (!note) throw EAssertionFailed("The note list made no note");
  try {
    note->SetRemarkAsText(text);
    note->Save();
  } catch (...) {
    // The note the node did not take leaves the list.
    const int32_t at = self->IndexOf(note);
    if (at >= 0) self->Delete(at);
    throw;
  }
  return note;
}

}  // namespace kestrova
