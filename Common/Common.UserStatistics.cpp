// Common.UserStatistics.cpp - logged-in sessions and their list.
#include "Common.UserStatistics.h"

#include "Common.Serialization.h"
#include "Common.Utils.Files.h"

namespace kestrova {

// ---- TLoggedUser --------------------------------------------------------------------------------

// The session identifier and the byte counts are always written, zero included: the
// administrators' views read them from every item.
KS_PUBLISH(TLoggedUser, p) {
  p.Prop("sid", &TLoggedUser::fSessionID).KeepEmpty();
  p.Prop("id", &TLoggedUser::fID);
  p.Prop("userName", &TLoggedUser::fUserName);
  p.Prop("label", &TLoggedUser::fLabel);
  p.Prop("computer", &TLoggedUser::fComputer);
  p.Prop("ipAddress", &TLoggedUser::fIPAddress);
  p.DateTime("lastLoginAt", &TLoggedUser::fLastLoginAt);
  p.DateTime("lastRequestAt", &TLoggedUser::fLastRequestAt);
  p.Prop("bytesSent", &TLoggedUser::fBytesSent).KeepEmpty();
  p.Prop("bytesReceived", &TLoggedUser::fBytesReceived).KeepEmpty();
  p.Prop("applicationType", &TLoggedUser::fApplicationType);
}

TLoggedUser::~TLoggedUser() = default;

void TLoggedUser::Assign(const TRef<ILoggedUserStatistics>& source) {
  if (!source) {
    // A new item holds 0 here, so -1 tells an item reset by a nil source from one just made.
    fSessionID = -1;
    fID.clear();
    fLastLoginAt = 0;
    fLabel.clear();
    fComputer.clear();
    fIPAddress.clear();
    fUserName.clear();
    fBytesReceived = 0;
    fBytesSent = 0;
    fLastRequestAt = 0;
    fApplicationType.clear();
    return;
  }
  // Reads through the interface's getters, so the source may be another implementation than
  // TLoggedUser. They hand back values, so assigning an item to itself leaves it as it was.
  fSessionID = source->GetSID();
  fID = source->GetID();
  fLastLoginAt = source->GetLastLoginAt();
  fLabel = source->GetLabel();
  fComputer = source->GetComputer();
  fIPAddress = source->GetIPAddress();
  fUserName = source->GetUserName();
  fBytesReceived = source->GetBytesReceived();
  fBytesSent = source->GetBytesSent();
  fLastRequestAt = source->GetLastRequestAt();
  fApplicationType = source->GetApplicationType();
}

// ---- TLoggedUsers -------------------------------------------------------------------------------

TLoggedUsers::TLoggedUsers() = default;

TLoggedUsers::~TLoggedUsers() = default;

TRef<ILoggedUserStatistics> TLoggedUsers::Add() { return TRef<ILoggedUserStatistics>(AddItem()); }

TRef<ILoggedUserStatistics> TLoggedUsers::Get(int32_t index) { return TRef<ILoggedUserStatistics>(fList.GetObject(index)); }

void TLoggedUsers::FromString(const std::string& text) {
  // Read into a list of our own first, so that bad text leaves this one as it was.
  TRef<TLoggedUsers> read = MakeRef<TLoggedUsers>();
  StringToObject(text, read.get(), kJSONTextReadOptions, false);
  // The containers change places: the former items move to read and lose the list's count when it
  // goes out of scope. A caller's own reference to one of them stays usable, but Get no longer
  // finds that item.
  fList.List().swap(read->fList.List());
}

std::string TLoggedUsers::ToString() {
  return ObjectToString(this, kJSONTextOptions);
}

// Gives the reader the same new item as Add, but as a plain object pointer without a count for the
// caller.
TObject* TLoggedUsers::_Add() { return AddItem(); }

// Add and _Add both end here. The raw pointer is borrowed from the list, so it must be wrapped in
// a TRef, as Add does, before it may outlive a Clear or FromString.
TLoggedUser* TLoggedUsers::AddItem() { return fList.AddSelf(New<TLoggedUser>()); }

}  // namespace kestrova
