// Common.RecordLockInfo.cpp - record locks and their list.
#include "Common.RecordLockInfo.h"

#include "Common.Serialization.h"
#include "Common.Utils.Files.h"

namespace kestrova {

// ---- TRecordLockInfo ----------------------------------------------------------------------------

// The session identifier is the server's own business: it never travels.
KS_PUBLISH(TRecordLockInfo, p) {
  // These names are the keys of the JSON form, so changing one breaks exchange with peers that use
  // the old name. An item read from text keeps fSessionID at 0.
  p.Prop("cls", &TRecordLockInfo::fCls);
  p.Prop("id", &TRecordLockInfo::fID);
  p.Prop("user", &TRecordLockInfo::fUser);
  p.Prop("comp", &TRecordLockInfo::fComp);
  p.Prop("ipAddress", &TRecordLockInfo::fIPAddress);
  p.DateTime("lockDate", &TRecordLockInfo::fLockDate);
  p.Prop("status", &TRecordLockInfo::fStatus);
}

TRecordLockInfo::~TRecordLockInfo() = default;

// Copies through the getters, so source may be another implementation of the interface.
void TRecordLockInfo::Assign(const TRef<IRecordLockInfo>& source) {
  if (!source) {
    fSessionID = 0;
    fUser.clear();
    fCls.clear();
    fID.clear();
    fStatus.clear();
    fLockDate = 0;
    fComp.clear();
    fIPAddress.clear();
    return;
  }
  fSessionID = source->GetSessionID();
  fUser = source->GetUser();
  fCls = source->GetCls();
  fID = source->GetID();
  fStatus = source->GetStatus();
  fLockDate = source->GetLockDate();
  fComp = source->GetComp();
  fIPAddress = source->GetIPAddress();
}

// ---- TRecordLockInfos ---------------------------------------------------------------------------

TRecordLockInfos::TRecordLockInfos() = default;

TRecordLockInfos::~TRecordLockInfos() = default;

TRef<IRecordLockInfo> TRecordLockInfos::Add() { return TRef<IRecordLockInfo>(AddItem()); }

TRef<IRecordLockInfo> TRecordLockInfos::Get(int32_t index) { return TRef<IRecordLockInfo>(fList.GetObject(index)); }

TRef<IRecordLockInfo> TRecordLockInfos::Get(const std::string& id) {
  for (TRecordLockInfo* item : fList)
    if (item->GetID() == id) return TRef<IRecordLockInfo>(item);
  return {};
}

void TRecordLockInfos::Delete(int32_t index) { fList.Delete(index); }

void TRecordLockInfos::Delete(const std::string& id) {
  fList.Delete([&](TRecordLockInfo* const& item) { return item->GetID() == id; });
}

void TRecordLockInfos::Assign(const TRef<IRecordLockInfos>& other) {
  // Must come before Clear, which would otherwise empty the source as well. The cast makes both
  // sides the same interface type for the address comparison.
  if (other.get() == static_cast<IRecordLockInfos*>(this)) return;
  Clear();
  if (!other) return;
  // Each source item is copied into a new one, so a later change to an item of one list does not
  // reach the other.
  const int32_t count = other->Count();
  for (int32_t i = 0; i < count; ++i) Add()->Assign(other->Get(i));
}

void TRecordLockInfos::FromString(const std::string& text) {
  // Read into a list of our own first, so that bad text leaves this one as it was.
  TRef<TRecordLockInfos> read = MakeRef<TRecordLockInfos>();
  StringToObject(text, read.get(), kJSONTextReadOptions, false);
  // Reached only if reading raised no error. The old items move into read, which drops its counts
  // on them at the end of the function.
  fList.List().swap(read->fList.List());
}

std::string TRecordLockInfos::ToString() {
  return ObjectToString(this, kJSONTextOptions);
}

TObject* TRecordLockInfos::_Add() { return AddItem(); }

// The list takes the count of the new object. The plain pointer returned owns nothing, so Add
// wraps it in a TRef before handing it out.
TRecordLockInfo* TRecordLockInfos::AddItem() { return fList.AddSelf(New<TRecordLockInfo>()); }

}  // namespace kestrova
