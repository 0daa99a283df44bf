// Client.NewFileTemplate.cpp - new-file templates and their list.
#include "Client.NewFileTemplate.h"

#include "Client.Icons.h"
#include "Client.Session.h"
#include "Common.Sorting.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

//! The session's template class, nil when its classes hold none (the list's assertion names it).
TRef<IDataClass> TemplateClass(TSessionBase* session) {
  // A null session or one that is no TSession also gives a nil class.
  auto* client = dynamic_cast<TSession*>(session);
  return client ? client->GetDataClasses()->GetByName("SYS$NEWFILE") : TRef<IDataClass>();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TNewFileTemplate

TNewFileTemplate::TNewFileTemplate(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records)
    : TDataRecord(session, dataClass, records) {}

TNewFileTemplate::~TNewFileTemplate() = default;

TRef<TRecord> TNewFileTemplate::CreateRecord() {
  return MakeRef<TNewFileTemplate>(GetSession(), GetDataClass(), Records());
}

std::string TNewFileTemplate::GetName() { return V2Str(GetValueByName("NAME")); }

void TNewFileTemplate::SetName(const std::string& name) { SetValueByName("NAME", Variant(name)); }

std::string TNewFileTemplate::GetFileTypeLabel() { return V2Str(GetValueByName("TYP")); }

void TNewFileTemplate::SetFileTypeLabel(const std::string& label) { SetValueByName("TYP", Variant(label)); }

TRef<IIcon> TNewFileTemplate::GetIcon() {
  // Only an icon that was found is kept. While the session has no icon list or the name in "ICON"
  // is unknown, the result is nil and the next call tries again.
  if (_icon) return _icon;
  auto* session = dynamic_cast<TSession*>(GetSession());
  TRef<TIcons> icons = session ? session->GetIcons() : TRef<TIcons>();
  if (!icons) return {};
  if (TIcon* icon = icons->GetByName(V2Str(GetValueByName("ICON")))) _icon = TRef<IIcon>(icon);
  return _icon;
}

void TNewFileTemplate::SetIcon(const TRef<IIcon>& icon) {
  // The kept icon and the stored name change together. Writing "ICON" by field name alone would
  // leave GetIcon returning the icon it already holds. A nil icon stores an empty name.
  _icon = icon;
  SetValueByName("ICON", Variant(icon ? icon->Name() : std::string()));
}

// ---------------------------------------------------------------------------------------------
// TNewFileTemplates

TNewFileTemplates::TNewFileTemplates(TSessionBase* session) : TDataRecords(session, TemplateClass(session), false) {
  // Both settings are made in the constructor, so the lists that CreateRecords makes have them
  // too.
  SetDisableSecurity(true);
  GetOptions()->SetForceAllFieldsUpdate(true);
}

TNewFileTemplates::~TNewFileTemplates() = default;

TRef<TRecords> TNewFileTemplates::CreateRecords() { return MakeRef<TNewFileTemplates>(GetSession()); }

TRef<TRecord> TNewFileTemplates::CreateRecord() {
  return MakeRef<TNewFileTemplate>(GetSession(), GetDataClass(), this);
}

void TNewFileTemplates::BeforeOpen(TRef<ICondition>& condition, TRef<ISorting>& sorting) {
  TDataRecords::BeforeOpen(condition, sorting);
  // Added after the inherited hook, which must leave a sorting to add to. The order also decides
  // which record the look-ups below meet first: with two templates named "Report" of the types
  // "Doc" and "Sheet", GetByName returns the one of "Doc".
  sorting->Add("TYP", "asc");
}

TNewFileTemplate* TNewFileTemplates::GetByName(const std::string& name) const {
  for (int32_t i = 0; i < Count(); ++i) {
    TNewFileTemplate* record = GetTemplate(i);
    if (record && record->GetName() == name) return record;
  }
  return nullptr;
}

// Several templates may share a label; the first in list order is returned. The comparison is
// exact, letter case included, and a miss gives nil.
TNewFileTemplate* TNewFileTemplates::GetByFileTypeLabel(const std::string& label) const {
  for (int32_t i = 0; i < Count(); ++i) {
    TNewFileTemplate* record = GetTemplate(i);
    if (record && record->GetFileTypeLabel() == label) return record;
  }
  return nullptr;
}

}  // namespace kestrova
