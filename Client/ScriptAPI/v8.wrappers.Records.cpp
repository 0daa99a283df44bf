// v8.wrappers.Records.cpp - the record and record-list classes of data classes ("__record",
// "__records") with the members that stand on what the record model has so far: construction for a
// class's plain records and lists, the states, the class's flags, the rights check, cancel, detach
// and save; the list's length, indexed read and delete, add, delete, clear and reverse. The value
// accessors and the rest of the members come with the record wrappers.
#include <string>

#include "Client.DataRecord.h"
#include "Client.DataRecords.h"
#include "Client.Session.ScriptHost.h"
#include "Common.Exception.h"
#include "Common.Rtl.SysUtils.h"
#include "v8.wrappers.classes.h"

namespace kestrova {

namespace {

// The data class of a "__class" argument, refusing a missing one with the text given (%s: the
// class being constructed), and a class whose native records are not the plain ones.
TRef<IDataClass> ConstructedClass(TDataClassJS* dataClass, const std::string& className, const char* missing,
                                  const char* what) {
  if (!dataClass || !dataClass->fDataClass) {
    std::string text = missing;
    text.replace(text.find("%s"), 2, className);
    throw EAssertionFailed(text);
  }
  const std::string name = dataClass->fDataClass->GetName();
  if (name == "SYS$CLASS" || name == "SYS$APP" || name.rfind("LOG$", 0) == 0)
    throw Exception(std::string("Constructing ") + what + " of " + name + " in scripts is not built yet.");
  return dataClass->fDataClass;
}

// A flag of the record's class: false for a record without one.
template <class F>
bool ClassFlag(TDataRecord* record, F flag) {
  const TRef<IDataClass> dataClass = record->GetDataClass();
  return dataClass ? (dataClass.get()->*flag)() : false;
}

}  // namespace

void ExportRecordClasses(Tv8Engine* e) {
  auto* record = e->AddClass<TDataRecord>("__record");
  record
      ->New<TDataClassJS*>([](Tv8Context* c, const std::string& className, void*, TDataClassJS* const& dataClass) {
        TSession& session = ScriptSession(c);
        const TRef<IDataClass> cls = ConstructedClass(
            dataClass, className, "Cannot create %s record object because Data Class parameter is missing!", "records");
        // As the session's factory makes it, uncounted for the binding to take over: a plain
        // record's initialization takes no reference of its own.
        TDataRecord* made = ::kestrova::New<TDataRecord>(&session, cls, nullptr);
        made->SetTransaction(session.GetScopeTransaction());
        made->InitDefaultValues();
        return made;
      })
      ->Property<bool>("isNew", [](Tv8Context*, TDataRecord* s) { return s->IsNew(); }, {}, "readonly isNew: boolean")
      ->Property<bool>("isDeleted", [](Tv8Context*, TDataRecord* s) { return s->IsDeleted(); }, {},
                       "readonly isDeleted: boolean")
      ->Property<bool>("isEditing", [](Tv8Context*, TDataRecord* s) { return s->IsEditing(); }, {},
                       "readonly isEditing: boolean")
      ->Property<bool>(
          "isModified", [](Tv8Context*, TDataRecord* s) { return s->IsModified(); },
          [](Tv8Context*, TDataRecord* s, const bool& v) { s->SetModified(v); }, "isModified: boolean")
      ->Property<bool>("isChanged", [](Tv8Context*, TDataRecord* s) { return s->IsChanged(); }, {},
                       "/*isChanged => isNew or isModified*/\r\n  readonly isChanged: boolean");
  const struct {
    const char* Name;
    bool (IDataClass::*Flag)();
  } flags[] = {
      {"isDocument", &IDataClass::IsDocumentClass},       {"isCustomClass", &IDataClass::IsCustomClass},
      {"isMemoryClass", &IDataClass::IsMemoryClass},      {"hasSecurity", &IDataClass::HasSecurity},
      {"hasDetails", &IDataClass::HasDetails},            {"hasRecordIntegrity", &IDataClass::HasRecordIntegrity},
      {"hasFileIntegrity", &IDataClass::HasFileIntegrity}, {"logsChanges", &IDataClass::IsLoggingChanges},
  };
  for (const auto& f : flags) {
    auto flag = f.Flag;
    record->Property<bool>(
        f.Name, [flag](Tv8Context*, TDataRecord* s) { return ClassFlag(s, flag); }, {},
        std::string("readonly ") + f.Name + ": boolean");
  }
  record
      ->Function<bool, std::string>(
          "checkRight", [](Tv8Context*, TDataRecord* s, const std::string& right) { return s->CheckRightSilent(right, false); },
          "checkRight( right: string ): boolean")
      ->Function<void>("save", [](Tv8Context*, TDataRecord* s) { s->Save(); }, "save(): void")
      ->Function<void>("cancel", [](Tv8Context*, TDataRecord* s) { s->Cancel(); }, "cancel(): void")
      ->Function<void>("detach", [](Tv8Context*, TDataRecord* s) { s->Detach(); }, "detach(): void");

  e->AddClass<TDataRecords>("__records")
      ->New<TDataClassJS*>([](Tv8Context* c, const std::string& className, void*, TDataClassJS* const& dataClass) {
        TSession& session = ScriptSession(c);
        const TRef<IDataClass> cls =
            ConstructedClass(dataClass, className, "Cannot create %s records object because Data Class parameter is missing!",
                             "record lists");
        return ::kestrova::New<TDataRecords>(&session, cls, false);
      })
      ->IndexedProperty<TDataRecord*>(
          [](Tv8Context*, TDataRecords* s, int32_t index) {
            return index >= 0 && index < s->Count() ? s->Get<TDataRecord>(index) : nullptr;
          },
          nullptr, [](Tv8Context*, TDataRecords* s) { return s->Count(); },
          [](Tv8Context*, TDataRecords* s, int32_t index) {
            if (index >= 0 && index < s->Count()) s->Delete(index);
          })
      ->Function<TDataRecord*>(
          "add", [](Tv8Context*, TDataRecords* s) { return dynamic_cast<TDataRecord*>(s->Add().get()); })
      ->Function<void, int32_t>(
          "delete",
          [](Tv8Context*, TDataRecords* s, const int32_t& index) {
            if (index >= 0 && index < s->Count()) s->Delete(index);
          })
      ->Function<void>("clear", [](Tv8Context*, TDataRecords* s) { s->Clear(); }, "clear(): void")
      ->Function<TDataRecords*>(
          "reverse",
          [](Tv8Context*, TDataRecords* s) {
            s->Reverse();
            return s;
          })
      ->Function<bool, std::string>(
          "checkRight", [](Tv8Context*, TDataRecords* s, const std::string& right) { return s->CheckRightSilent(right, false); },
          "checkRight( right: string ): boolean");
}

}  // namespace kestrova
