// Client.DataClasses.cpp - the list of data classes and the session list's metadata refresh.
#include "Client.DataClasses.h"

#include <filesystem>
#include <set>

#include "Client.DataClass.h"
#include "Client.Session.h"
#include "Common.ClassDefinition.h"
#include "Common.Exception.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.IniFile.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.Context.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

// Keeps the data classes of a session and lets several lists work on the same TDataClass objects.
// The list flagged as the session's own loads its rows through the base class; another list given
// rows looks each id up there, has that list create what it lacks, and appends the object to
// itself. Add and Refresh likewise go to the session's list first. A load can end by ordering the
// classes after their bases. Separately, RetrieveClassMetas asks the node for metadata newer than
// a stored time, hands it to the classes and then stores the new time.
constexpr const char* kClassName = "TDataClasses";
constexpr const char* kCacheSection = "General";
constexpr const char* kCacheKey = "ClassMetasTime";

TRef<IDataClass> AsInterface(TDataClass* dataClass) { return TRef<IDataClass>(dataClass); }

// Nil for a session of another kind. Each caller decides what that means: ChickenEgg throws,
// RetrieveClassMetas simply returns.
TSession* ClientSessionOf(TSessionBase* session) { return dynamic_cast<TSession*>(session); }

// The rows of this list are classes, so the class that describes them cannot come from the list
// itself; the session supplies it. This runs while the base is being constructed, hence a free
// function that touches no member, and a throw here means that no list comes into being.
TRef<IDataClass> ChickenEgg(TSessionBase* session) {
  TSession* client = ClientSessionOf(session);
  if (!client) throw EClientError(kClassName, "TDataClasses", -1, esError, "A class list needs a client session");
  return TRef<IDataClass>(client->GetChickenEggDataClass().get());
}

}  // namespace

TDataClasses::TDataClasses(TSessionBase* session, bool allClasses, bool topologicalSort)
    : TDataRecords(session, ChickenEgg(session), TRights()), fAllClasses(allClasses),
      fTopologicalSort(topologicalSort) {
  if (fAllClasses) SetDisableSecurity(true);
}

TDataClasses::~TDataClasses() = default;

// ---------------------------------------------------------------------------------------------
// Look-ups

TDataClass* TDataClasses::ClassAt(int32_t index) const { return TRecords::Get<TDataClass>(index); }

TDataClass* TDataClasses::First() const { return ClassAt(0); }

TRef<IDataClass> TDataClasses::Get(int32_t index) { return AsInterface(ClassAt(index)); }

// A linear search with exact comparison. The result is a bare pointer into the list, so a caller
// that goes on working with it should take a reference, as Load does.
TDataClass* TDataClasses::ClassByID(const std::string& id) {
  for (int32_t i = 0; i < Count(); ++i)
    if (TDataClass* c = ClassAt(i); c && c->GetID() == id) return c;
  return nullptr;
}

TRef<IDataClass> TDataClasses::GetByID(const std::string& id) { return AsInterface(ClassByID(id)); }

TRef<IDataClass> TDataClasses::GetByName(const std::string& name) {
  for (int32_t i = 0; i < Count(); ++i)
    if (TDataClass* c = ClassAt(i); c && c->GetName() == name) return AsInterface(c);
  return {};
}

TRef<IDataClass> TDataClasses::GetByJSName(const std::string& name) {
  for (int32_t i = 0; i < Count(); ++i)
    if (TDataClass* c = ClassAt(i); c && c->GetJSName() == name) return AsInterface(c);
  return {};
}

// Answering itself for the flagged list is what ends the forwarding in Add and Refresh. The result
// is empty without a client session or when the session's list is of another type, and callers
// must test it.
TRef<TDataClasses> TDataClasses::SessionList() {
  if (fSessionList) return TRef<TDataClasses>(this);
  TSession* session = ClientSessionOf(GetSession());
  if (!session) return {};
  TRef<IDataClasses> list = session->GetDataClasses();
  return TRef<TDataClasses>(dynamic_cast<TDataClasses*>(list.get()));
}

// ---------------------------------------------------------------------------------------------
// The list

TRef<TRecords> TDataClasses::CreateRecords() {
  // The session flag is not handed on: even a list made by the session's own list is one that
  // shares objects.
  return MakeRef<TDataClasses>(GetSession(), fAllClasses, fTopologicalSort);
}

// The creating list becomes the owner, and DataClasses() of the new class answers from that.
TRef<TRecord> TDataClasses::CreateRecord() { return MakeRef<TDataClass>(GetSession(), GetDataClass(), this); }

std::string TDataClasses::ObjectType() { return "CLASS"; }

void TDataClasses::Assign(TRecords* other) {
  if (!dynamic_cast<TDataClasses*>(other))
    throw Exception(Format("%s cannot be assigned to TDataClasses",
                           {Variant(other ? other->ClassName() : std::string("nil"))}));
  TDataRecords::Assign(other);
}

// Empty without a client session. The metadata methods take an empty root to mean that there is no
// cache to read or write.
std::string TDataClasses::CacheDir() {
  TSession* session = ClientSessionOf(GetSession());
  return session ? session->ClassRootDir() : std::string();
}

void TDataClasses::Load(const TRef<IData>& data) {
  // Missing data takes this way on any list, so the sharing branch can rely on having data.
  if (fSessionList || !data) {
    TDataRecords::Load(data);
  } else {
    TRef<TDataClasses> sessionList = SessionList();
    if (!sessionList)
      throw EClientError(kClassName, "Load", -1, esError, "The session holds no class list to share classes with");
    TStringList* fields = data->GetFields();
    // Looked up once for all rows. Without the column the classes keep the access text they
    // already have.
    const bool hasAcl = fields && fields->IndexOf("ACL") >= 0;
    const int32_t rows = data->GetRecordsCount();
    for (int32_t row = 0; row < rows; ++row) {
      // The class id is read by its column, wherever the node puts it.
      const std::string id = V2Str(data->GetValueByName(row, "ID"));
      // A known class is reused as it stands, and its other values in this row are ignored. With
      // rows "7" and "9" and only "7" in the session's list, the first is shared and the second is
      // created and loaded from its row.
      TRef<TDataClass> dataClass(sessionList->ClassByID(id));
      if (!dataClass) {
        // Created through the session's list, so that this list, which may be short-lived, is not
        // the owner.
        TRef<TRecord> record = sessionList->CreateRecord();
        dataClass = TRef<TDataClass>(dynamic_cast<TDataClass*>(record.get()));
        dataClass->Load(data, row);
      }
      // The object is shared, so the new access text shows in all lists that hold this class.
      if (hasAcl) dataClass->SetAcl(V2AnsiStr(data->GetValueByName(row, "ACL")));
      dataClass->TranslateLabel();
      Append(TRef<TRecord>(dataClass.get()), false, false, false);
    }
    // This branch goes past TDataRecords::Load, so the opened state has to be set here.
    SetOpened(true);
  }
  if (fTopologicalSort) SortByBase();
}

void TDataClasses::SortByBase() {
  // A base outside the list orders nothing: such a class keeps a place among the others.
  std::set<std::string> names;
  for (int32_t i = 0; i < Count(); ++i)
    if (TDataClass* c = ClassAt(i)) names.insert(c->GetName());
  try {
    // Each class names its base as its one predecessor: if "Invoice" has the base "Document", then
    // "Document" comes first, whichever the node sent first.
    NamedTopologicalSort([](TRecord* record) { return dynamic_cast<TDataClass*>(record)->GetName(); },
                         [&names](TRecord* record) {
                           const std::string base = dynamic_cast<TDataClass*>(record)->GetBase();
                           // The comparison is exact, so a base written "document" does not find
                           // "Document" and orders nothing.
                           if (base.empty() || !names.count(base)) return std::vector<std::string>();
                           return std::vector<std::string>{base};
                         });
  } catch (const Exception& e) {
    // A cycle among the bases must not cost the session its class list: the node's order stays.
    if (TSession* session = ClientSessionOf(GetSession()))
      session->Error(1, Format("The data classes could not be ordered by their base classes: %s",
                               {Variant(std::string(e.what()))}));
  }
}

TRef<TRecord> TDataClasses::Add() {
  if (fSessionList) return TDataRecords::Add();
  TRef<TDataClasses> sessionList = SessionList();
  if (!sessionList)
    throw EClientError(kClassName, "Add", -1, esError, "The session holds no class list to add the class to");
  // The session's list adds first; if that throws, this list is still unchanged.
  TRef<TRecord> record = sessionList->Add();
  Append(record, false, false, true);
  return record;
}

void TDataClasses::AfterAdd(TRecord* record) {
  // The base runs first, so that the values set below are the ones that stay.
  TDataRecords::AfterAdd(record);
  auto* dataClass = dynamic_cast<TDataClass*>(record);
  if (!dataClass) return;
  // At tick 81234567 the name becomes "CLS81234567".
  dataClass->SetName("CLS" + std::to_string(TickCount32()));
  dataClass->SetLabel("New Class");
  dataClass->SetFlags(0);
}

void TDataClasses::Refresh(bool dropCache) {
  // This list's Load takes known classes from the session's list as they are, so that list has to
  // be fresh before this one reads its rows.
  if (!fSessionList)
    if (TRef<TDataClasses> sessionList = SessionList()) sessionList->Refresh(dropCache);
  TDataRecords::Refresh(dropCache);
}

// ---------------------------------------------------------------------------------------------
// The metadata refresh

TDateTime TDataClasses::ReadClassMetasTime() {
  const std::string root = CacheDir();
  if (root.empty()) return 0;
  TDateTime value = 0;
  try {
    const TMemIniFile ini(root + kClassMetasCacheFile);
    // A failed parse may have touched value, so it is put back to 0, the same answer as for a
    // missing file or key.
    if (!TryISO8601ToDateTime(ini.ReadString(kCacheSection, kCacheKey, ""), value)) value = 0;
  } catch (const std::exception&) {
    // An unreadable cache file must not stop the refresh; it only makes the next request start
    // from 0.
    value = 0;
  }
  return value;
}

void TDataClasses::RetrieveClassMetas() {
  TSession* session = ClientSessionOf(GetSession());
  if (!session) return;
  // The node compares with its own clock: the time kept is the node's, read before the request,
  // so that what changes while it runs is fetched again next time.
  const TDateTime now = session->GetServerTime();
  // If now is 12:00 and a class changes at 12:01 while the request runs, the next refresh asks
  // from 12:00 and gets it. Some items may come twice, but none in that gap is lost.
  const TDateTime since = ReadClassMetasTime();
  TRef<IClassMetadatas> metas = session->DataClassGetMetadata(GetTransaction(), TRef<IDataClass>(), since);
  if (!metas || metas->Count() == 0) return;
  const std::string root = CacheDir();
  // Does nothing when the folder exists. It comes before the loop, so a root that cannot be
  // created fails the refresh before any class has been loaded.
  if (!root.empty()) std::filesystem::create_directories(root);
  for (int32_t i = 0; i < metas->Count(); ++i) {
    TClassMetadata* item = metas->Get(i);
    if (!item) continue;
    // The search covers this list only, which is why the refresh belongs on the session's list of
    // all classes.
    if (TDataClass* dataClass = ClassByID(item->GetID())) dataClass->LoadClassMeta(*item);
  }
  // Written after the last class folder, so that a failure on the way leaves the old time and
  // the next refresh brings the rest.
  if (root.empty()) return;
  TMemIniFile ini(root + kClassMetasCacheFile);
  ini.WriteString(kCacheSection, kCacheKey, DateTimeToISO8601(now));
  // The ini object holds its changes in memory; without this call the new time would never reach
  // the file.
  ini.UpdateFile();
}

// ---------------------------------------------------------------------------------------------
// The owning list of a class, here where the list is known (AllDataClassessStorages is with the
// storage lists, in Client.Storage.cpp)

TDataClasses* TDataClass::DataClasses() const { return dynamic_cast<TDataClasses*>(Records()); }

}  // namespace kestrova
