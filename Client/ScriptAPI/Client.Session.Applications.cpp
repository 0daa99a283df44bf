// Client.Session.Applications.cpp - the session's lists and factories of the applications it calls
// by contract (a file of module Client.Session, with the applications): the signers, the
// converters and new packages. Like the session's other cached lists, each is made on first use
// and kept until logout.
#include "Client.Converter.h"
#include "Client.Package.h"
#include "Client.Session.h"
#include "Client.Signer.h"
#include "Common.Condition.h"

namespace kestrova {

TRef<TSigners> TSession::GetSigners() {
  // Application lists need the application class: without one there are no signers.
  if (!Cached(TSessionCache::Signers) && !GetApplicationDataClass()) return {};
  return CachedList<TSigners>(TSessionCache::Signers, "GetSigners", [this] {
    TRef<TSigners> list = MakeRef<TSigners>(this, TRef<IDataClass>(), false);
    list->GetCondition()->Where("PARENT", coEqual, Variant(std::string(TSigners::kParentID)), false);
    list->Open();
    KeepFromCacheCleaning(*list);
    return list;
  });
}

TRef<TConverters> TSession::GetConverters() {
  if (!Cached(TSessionCache::Converters) && !GetApplicationDataClass()) return {};
  return CachedList<TConverters>(TSessionCache::Converters, "GetConverters", [this] {
    TRef<TConverters> list = MakeRef<TConverters>(this, TRef<IDataClass>(), false);
    list->GetCondition()->Where("PARENT", coEqual, Variant(std::string(TConverters::kParentID)), false);
    list->SetDisableSecurity(true);
    list->SetReadOnly(true);
    list->Open();
    KeepFromCacheCleaning(*list);
    return list;
  });
}

TRef<TPackage> TSession::NewPackage() { return MakeRef<TPackage>(this); }

}  // namespace kestrova
