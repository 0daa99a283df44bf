// Client.Session.Lists.cpp - the lists the session caches for the record classes, its settings
// objects and the helpers of its typed record factories. A getter makes its list on first use and
// keeps it until logout; one whose open fails keeps nothing, so the next call tries again (a
// transient error during the login would otherwise leave, say, no icons for the whole login).
#include "Client.Session.h"
#include "Client.SystemGenerator.h"

#include "Client.Certificate.h"
#include "Client.DataClass.h"
#include "Client.DataClasses.h"
#include "Client.DataRecord.Versions.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.DocumentFile.h"
#include "Client.FileView.h"
#include "Client.Icons.h"
#include "Client.LinkDestination.h"
#include "Client.Localization.h"
#include "Client.NewFileTemplate.h"
#include "Client.ServerSettings.h"
#include "Client.Storage.h"
#include "Common.Cache.h"
#include "Common.Condition.h"
#include "Common.Exception.h"
#include "Common.Settings.h"
#include "Common.Sorting.h"
#include "Common.Utils.Process.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

constexpr const char* kClassName = "TSession";

//! Opens a list and makes it and its records strong for the scripts.
template <class T>
TRef<T> OpenedStrong(TRef<T> list) {
  list->Open();
  list->JSMakeStrong(true);
  return list;
}

}  // namespace

void TSession::KeepFromCacheCleaning(TRecords& list) {
  const std::string dir = list.CacheDir();
  if (!dir.empty()) Cache().Exclude(dir);
}

void TSession::SlotHoldsAnotherKind(const char* getter) const {
  throw EClientError(kClassName, getter, -1, esError, "The session holds a list of another kind for %s",
                     {Variant(std::string(getter))});
}

// ---------------------------------------------------------------------------------------------
// Lists

TRef<IDataClasses> TSession::GetDataClasses() {
  if (const TRef<TInterfacedObject>& kept = Cached(TSessionCache::DataClasses))
    return TRef<IDataClasses>(KeptAs<IDataClasses>(kept.get(), "GetDataClasses"));
  TRef<TDataClasses> list = MakeRef<TDataClasses>(this, true, true);
  list->SetSessionList(true);
  list->Open();
  // Kept before the refresh: loading a class's metadata looks its related classes up here.
  SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(list.get()));
  try {
    list->RetrieveClassMetas();
  } catch (...) {
    SetCached(TSessionCache::DataClasses, {});
    throw;
  }
  KeepFromCacheCleaning(*list);
  return TRef<IDataClasses>(list.get());
}

TRef<IDataClass> TSession::DataClassByName(const std::string& name) { return GetDataClasses()->GetByName(name); }

TRef<TDataClass> TSession::GetChickenEggDataClass() {
  return CachedList<TDataClass>(TSessionCache::ChickenEggDataClass, "GetChickenEggDataClass",
                                [this] { return TDataClass::CreateChickenEggDataClass(this); });
}

TRef<IDataClass> TSession::GetLoginGranteeDataClass() {
  if (fGranteeDataClass) return fGranteeDataClass;
  const TRef<TDataClass> builtIn =
      CachedList<TDataClass>(TSessionCache::ChickenEggGrantee, "GetLoginGranteeDataClass",
                             [this] { return TDataClass::CreateChickenEggGrantee(this, GetChickenEggDataClass()); });
  return TRef<IDataClass>(builtIn.get());
}

TRef<IDataClass> TSession::GetGranteeDataClass() {
  if (fGranteeDataClass) return fGranteeDataClass;
  // The class list is asked once it is loaded (a client's script context loads it after the
  // login): a user list alone does not load every class's metadata. Both describe one table.
  if (const TRef<TInterfacedObject>& kept = Cached(TSessionCache::DataClasses))
    if (TRef<IDataClass> stored = KeptAs<IDataClasses>(kept.get(), "GetDataClasses")->GetByName("SYS$GRANTEE"))
      return stored;
  return GetLoginGranteeDataClass();
}

TRef<TGrantees> TSession::GetGrantees() {
  return CachedList<TGrantees>(TSessionCache::Grantees, "GetGrantees",
                               [this] { return OpenedStrong(MakeRef<TGrantees>(this)); });
}

TRef<TGroups> TSession::GetGroups() {
  return CachedList<TGroups>(TSessionCache::Groups, "GetGroups",
                             [this] { return OpenedStrong(MakeRef<TGroups>(this)); });
}

TRef<TUsers> TSession::GetUsers() {
  return CachedList<TUsers>(TSessionCache::Users, "GetUsers", [this] { return OpenedStrong(MakeRef<TUsers>(this)); });
}

TRef<TIcons> TSession::GetIcons() {
  if (!Cached(TSessionCache::Icons) && !DataClassByName("SYS$ICON")) return {};
  return CachedList<TIcons>(TSessionCache::Icons, "GetIcons", [this] {
    TRef<TIcons> icons = MakeRef<TIcons>(this);
    icons->GetSorting()->Add("NAME", "asc");
    icons->Open();
    KeepFromCacheCleaning(*icons);
    return icons;
  });
}

TRef<TCertificates> TSession::GetCertificates() {
  if (!Cached(TSessionCache::Certs) && !DataClassByName("SYS$CERT")) return {};
  return CachedList<TCertificates>(TSessionCache::Certs, "GetCertificates", [this] {
    TRef<TCertificates> list = MakeRef<TCertificates>(this);
    // The user's own certificates and her groups', as the login named her groups.
    TRef<ICondition> condition = list->GetCondition();
    condition->Where("OUSR", coEqual, Variant(fLoggedUser ? fLoggedUser->GetID() : std::string()), false);
    if (fLoggedUser)
      for (const std::string& group : fLoggedUser->GroupIDs()) condition->Or()->Where("OUSR", coEqual, Variant(group), false);
    list->Open();
    KeepFromCacheCleaning(*list);
    return list;
  });
}

TRef<TOCRTemplates> TSession::GetOCRTemplates() {
  if (!Cached(TSessionCache::OCRTemplates) && !DataClassByName("SYS$OCR")) return {};
  return CachedList<TOCRTemplates>(TSessionCache::OCRTemplates, "GetOCRTemplates", [this] {
    TRef<TOCRTemplates> templates = MakeRef<TOCRTemplates>(this, nullptr);
    templates->Open();
    KeepFromCacheCleaning(*templates);
    return templates;
  });
}

TRef<TLocalizations> TSession::GetLocalizations() {
  if (!Cached(TSessionCache::Localizations) && fLanguage.empty()) return {};
  return CachedList<TLocalizations>(TSessionCache::Localizations, "GetLocalizations", [this] {
    TRef<TLocalizations> list = MakeRef<TLocalizations>(this, TRef<IDataClass>());
    list->GetSorting()->Add("TEXTOBJ", "asc");
    // A code with a region names one language, a bare one every region of it.
    const auto openFor = [&list](const std::string& code) {
      list->Close();
      TRef<ICondition> condition = list->GetCondition();
      condition->Clear();
      if (code.find('-') != std::string::npos) condition->Where("LANG", coEqual, Variant(code), false);
      else condition->Where("LANG", coLike, Variant(code + "-%"), false);
      list->Open();
    };
    std::string langs;
    const bool userHasNone = !fLoggedUser || fLoggedUser->GetLanguage().empty();
    if (userHasNone && FindCmdLineSwitch("langs", langs) && !langs.empty()) {
      size_t start = 0;
      while (start <= langs.size()) {
        const size_t comma = langs.find(',', start);
        const std::string code(Trim(langs.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        start = comma == std::string::npos ? langs.size() + 1 : comma + 1;
        if (code.empty()) continue;
        openFor(code);
        if (list->Count() > 0) {
          fLanguage = code;
          return list;
        }
      }
    }
    openFor(fLanguage);
    return list;
  });
}

void TSession::RememberGrantee(const TRef<IGrantee>& grantee) {
  auto* record = dynamic_cast<TGrantee*>(grantee.get());
  if (!record) return;
  // Only a list read already can lack the grantee; one not read yet is never read for it (the
  // node refuses a plain user the grantee read, and a later read brings the grantee anyway).
  const uint16_t type = grantee->GetGranteeType();
  if (type != 1 && type != 2) return;
  const TRef<TInterfacedObject>& kept = Cached(type == 1 ? TSessionCache::Users : TSessionCache::Groups);
  auto* list = dynamic_cast<TGrantees*>(kept.get());
  if (!list || list->GetByName(grantee->GetName())) return;
  // A copy as the node holds it: saved and not editing, so that nothing of it is ever sent.
  TRef<TRecord> copy = list->Append(TRef<TRecord>(record), true, true, true);
  copy->InternalSetEditLevel(0);
  copy->InternalSetStatus(usUnmodified);
}

TRef<IDataClass> TSession::GetApplicationDataClass() {
  if (!fAppDataClass && IsLoggedIn()) fAppDataClass = DataClassByName("SYS$APP");
  return fAppDataClass;
}

TRef<IStorages> TSession::StorageList(TSessionCache slot, const char* getter, bool attachments) {
  if (const TRef<TInterfacedObject>& kept = Cached(slot)) return TRef<IStorages>(KeptAs<IStorages>(kept.get(), getter));
  TRef<TDataClassStorages> list = MakeRef<TDataClassStorages>(this, attachments, nullptr, 'W');
  list->Open();
  SetCached(slot, TRef<TInterfacedObject>(list.get()));
  return TRef<IStorages>(list.get());
}

TRef<IStorages> TSession::GetStorages() { return StorageList(TSessionCache::Storages, "GetStorages", false); }

void TSession::ForgetClassStorages(const TRef<IDataClass>& dataClass) {
  // The attachments are read again when next asked for, and the class's lists are made again
  // from them: the class object given and the session's own of that class, when they differ.
  SetCached(TSessionCache::DataClassStorages, nullptr);
  if (auto* given = dynamic_cast<TDataClass*>(dataClass.get())) given->ReleaseStorageLists();
  auto* classes = dynamic_cast<TDataClasses*>(Cached(TSessionCache::DataClasses).get());
  if (TDataClass* listed = classes && dataClass ? classes->ClassByID(dataClass->GetID()) : nullptr)
    listed->ReleaseStorageLists();
}

TRef<IStorages> TSession::GetDataClassStorages() {
  return StorageList(TSessionCache::DataClassStorages, "GetDataClassStorages", true);
}

void TSession::MakeCachedGranteesWeak() noexcept {
  // The script side is going anyway: a failure here must not keep the logout from its end.
  try {
    if (fLoggedUser && fLoggedUser->GetUser()) fLoggedUser->GetUser()->JSMakeWeak();
  } catch (...) {
  }
  for (TSessionCache slot : {TSessionCache::Users, TSessionCache::Groups, TSessionCache::Grantees}) {
    try {
      if (auto* list = dynamic_cast<TRecords*>(Cached(slot).get())) list->JSMakeWeak(true);
    } catch (...) {
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Viewers, new-file templates and link destinations

TRef<TFileViewers> TSession::GetFileViewers() {
  if (!Cached(TSessionCache::FileViewers) && !DataClassByName("SYS$VIEWER")) return {};
  return CachedList<TFileViewers>(TSessionCache::FileViewers, "GetFileViewers", [this] {
    TRef<TFileViewers> viewers = MakeRef<TFileViewers>(this);
    viewers->SetDisableSecurity(true);
    viewers->Open();
    KeepFromCacheCleaning(*viewers);
    return viewers;
  });
}

TRef<TNewFileTemplates> TSession::GetNewFileTemplates() {
  if (!Cached(TSessionCache::NewFileTemplates) && !DataClassByName("SYS$NEWFILE")) return {};
  return CachedList<TNewFileTemplates>(TSessionCache::NewFileTemplates, "GetNewFileTemplates", [this] {
    TRef<TNewFileTemplates> templates = MakeRef<TNewFileTemplates>(this);
    templates->Open();
    KeepFromCacheCleaning(*templates);
    return templates;
  });
}

TRef<TLinkDestinations> TSession::GetLinkDestinations() {
  // The list stands over the same class name, so this test never lets its assertion fire.
  if (!Cached(TSessionCache::LinkDestinations) && !DataClassByName("SYS$LINKDEST")) return {};
  return CachedList<TLinkDestinations>(TSessionCache::LinkDestinations, "GetLinkDestinations", [this] {
    TRef<TLinkDestinations> destinations = MakeRef<TLinkDestinations>(this, TRef<IDataClass>());
    destinations->Open();
    return destinations;
  });
}

// ---------------------------------------------------------------------------------------------
// Settings objects

TRef<ISettingsStorage> TSession::GetSessionSettings() {
  TRef<TSessionSettings> settings = CachedList<TSessionSettings>(TSessionCache::SessionSettings, "GetSessionSettings",
                                                                 [] { return MakeRef<TSessionSettings>(); });
  return TRef<ISettingsStorage>(settings.get());
}

TRef<ISettingsStorage> TSession::GetLocalSettings() { return TRef<ISettingsStorage>(&Settings()); }

TRef<ISettingsStorage> TSession::GetServerSettings() {
  TRef<TServerSettings> settings = CachedList<TServerSettings>(TSessionCache::ServerSettings, "GetServerSettings",
                                                               [this] { return MakeRef<TServerSettings>(this); });
  return TRef<ISettingsStorage>(settings.get());
}

// ---------------------------------------------------------------------------------------------
// Factories


TRef<TDocumentFile> TSession::NewFile() { return MakeRef<TDocumentFile>(this, nullptr, nullptr, nullptr); }

void TSession::CheckRecordClass(const TRef<IDataClass>& dataClass, const char* message) {
  KS_ASSERT(dataClass, message);
}

void TSession::CheckListClass(const TRef<IDataClass>& dataClass) const {
  if (!dataClass)
    throw EClientError(kClassName, "CreateRecords", -1, esError, "Cannot create TDataRecords with unknown Data Class!");
}

std::string TSession::RowDataClassName(const TRef<IData>& data) { return V2Str(data->GetValueByName(0, "CLS")); }

TRef<TSystemGenerators> TSession::GetSystemGenerators() {
  return CachedList<TSystemGenerators>(TSessionCache::SystemGenerators, "GetSystemGenerators", [this] {
    TRef<TSystemGenerators> list = MakeRef<TSystemGenerators>(this);
    list->Open();
    return list;
  });
}

}  // namespace kestrova
