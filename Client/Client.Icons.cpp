// Client.Icons.cpp - icons and the session's icon list.
#include "Client.Icons.h"

#include "Client.Session.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

//! The session's class of icons, nil when its classes hold none (the list's assertion names it).
TRef<IDataClass> IconClass(TSessionBase* session) {
  auto* client = dynamic_cast<TSession*>(session);
  return client ? client->GetDataClasses()->GetByName("SYS$ICON") : TRef<IDataClass>();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIcon

TIcon::TIcon(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records)
    : TDataRecord(session, dataClass, records) {}

TIcon::~TIcon() = default;

TRef<TRecord> TIcon::CreateRecord() { return MakeRef<TIcon>(GetSession(), GetDataClass(), Records()); }

std::string TIcon::Name() { return V2Str(GetValueByName("NAME")); }

void TIcon::Name(const std::string& name) { SetValueByName("NAME", Variant(name)); }

std::string TIcon::Format() { return V2Str(GetValueByName("EXT")); }

void TIcon::Format(const std::string& format) {
  const int32_t index = IndexOfField("EXT");
  if (index >= 0) InternalSetValueByIndex(index, Variant(format), false);
}

Variant TIcon::IconData() { return GetValueByName("DATA"); }

void TIcon::SaveToStream(TStream& stream) { TVarUtils::VariantToStream(IconData(), stream, false); }

// Only "DATA" changes here; a caller that loads another image format must set "EXT" through Format
// itself.
void TIcon::LoadFromStream(TStream& stream) { SetValueByName("DATA", TVarUtils::StreamToVariant(&stream)); }

// ---------------------------------------------------------------------------------------------
// TIcons

TIcons::TIcons(TSessionBase* session) : TDataRecords(session, IconClass(session), false) {}

TIcons::~TIcons() = default;

TRef<TRecords> TIcons::CreateRecords() { return MakeRef<TIcons>(GetSession()); }

TRef<TRecord> TIcons::CreateRecord() { return MakeRef<TIcon>(GetSession(), GetDataClass(), this); }

void TIcons::EnsureOpen() {
  // The lookups call this first, since they would otherwise search a list that has not been
  // loaded. An open list is not read again, even when a name is not found.
  if (!IsOpened()) Open();
}

TIcon* TIcons::GetByName(const std::string& name) {
  EnsureOpen();
  for (int32_t i = 0; i < Count(); ++i) {
    TIcon* icon = GetIcon(i);
    // Names differing only in case count as equal, so of "Save" and "SAVE" the one earlier in the
    // list is returned.
    if (icon && SameText(icon->Name(), name)) return icon;
  }
  return nullptr;
}

TIcon* TIcons::GetByIconID(const std::string& id) {
  EnsureOpen();
  // GetByID answers with a general record; the cast turns both nil and a record of another type
  // into nil.
  return dynamic_cast<TIcon*>(GetByID(Variant(id)));
}

// The index is the number the host gave, not the list position: after the host sets 7 on the first
// icon, 7 finds it here, while GetIcon needs 0. Icons start at -1, so asking for -1 returns the
// first one the host has not numbered, and nil only when there is none.
TIcon* TIcons::GetByIconIndex(int32_t index) {
  EnsureOpen();
  for (int32_t i = 0; i < Count(); ++i) {
    TIcon* icon = GetIcon(i);
    if (icon && icon->IconIndex() == index) return icon;
  }
  return nullptr;
}

}  // namespace kestrova
