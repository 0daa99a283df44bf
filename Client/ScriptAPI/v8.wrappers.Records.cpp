// v8.wrappers.Records.cpp - the record and record-list classes of data classes ("__record",
// "__records") and a record's single field ("__record_field"), with their members: construction of a class's records and lists (of the native kinds of
// the classes of classes, applications and change logs for those), the change-log entry a script
// makes ("__log", saved at once), the states, the
// class's flags, the value, lookup and detail accessors, the rights check and the record rights
// (the "Right" and "__recordRight" snapshots), saving, deleting and copying, locks, check-out,
// check-in and finalization, the versions and the change log, the access marks, the version
// numbers; the list's length, indexed read and delete, add, append, insert, delete, clear, copy,
// reverse and both sorts; a result set and its rows ("__record_data", "__record_row") and the
// plain record array ("__record_array"), and the record's notes and document files.
#include <string>
#include <vector>

#include "Client.Application.h"
#include "Client.DataClass.h"
#include "Client.DataClasses.h"
#include "Client.DataRecord.h"
#include "Client.DataRecords.h"
#include "Client.DocumentFiles.h"
#include "Client.Session.Context.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.DataRecord.Relations.h"
#include "Client.DataRecord.Versions.h"
#include "Client.Remark.h"
#include "Client.Security.h"
#include "Client.Session.h"
#include "Common.ClassFields.h"
#include "Common.Condition.h"
#include "Common.Interfaces.h"
#include "Common.Sorting.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"
#include "v8.Errors.h"
#include "v8.Handles.h"
#include "v8.wrappers.FileSystemPolicy.h"
#include "v8.wrappers.classes.h"
#include "v8.wrappers.table.h"

namespace kestrova {

namespace {

// The data class of a "__class" argument, refusing a missing one with the text given (%s: the
// class being constructed), followed by the place of the step when one is given.
TRef<IDataClass> ConstructedClass(TDataClassJS* dataClass, const std::string& className, const char* missing,
                                  const char* file = nullptr, int line = 0) {
  if (!dataClass || !dataClass->fDataClass) {
    std::string text = missing;
    text.replace(text.find("%s"), 2, className);
    if (file) AssertionFailed(text, file, line);
    throw EAssertionFailed(text);
  }
  return dataClass->fDataClass;
}

// The native kinds of the system classes whose records are more than plain records.
enum class ENativeKind { Plain, DataClass, Application, LogChange };

ENativeKind NativeKindOf(const TRef<IDataClass>& dataClass) {
  const std::string name = dataClass->GetName();
  if (name == "SYS$CLASS") return ENativeKind::DataClass;
  if (name == "SYS$APP") return ENativeKind::Application;
  if (name.starts_with("LOG$")) return ENativeKind::LogChange;
  return ENativeKind::Plain;
}

// A new record of the class, of the native kind its class's records have, in no list; with the
// session's scope transaction and its default values. As the session's factory makes it,
// uncounted for the binding to take over: initializing a record takes no reference of its own.
TDataRecord* NewRecordOf(TSession& session, const TRef<IDataClass>& dataClass) {
  TDataRecord* made = nullptr;
  switch (NativeKindOf(dataClass)) {
    case ENativeKind::DataClass: made = ::kestrova::New<TDataClass>(&session, dataClass, nullptr); break;
    case ENativeKind::Application: made = ::kestrova::New<TApplication>(&session, dataClass, nullptr); break;
    case ENativeKind::LogChange: made = ::kestrova::New<TLogChange>(&session, dataClass, nullptr); break;
    case ENativeKind::Plain: made = ::kestrova::New<TDataRecord>(&session, dataClass, nullptr); break;
  }
  made->SetTransaction(session.GetScopeTransaction());
  made->InitDefaultValues();
  return made;
}


// A value of a change-log entry by its field's name; an entry of a class without the field
// cannot log what it names. Filling the fresh entry is no edit of a stored row: an edit would ask
// for "w", which the log class gives nobody but administrators, and refuse every other user's
// entry before the node, which asks for "c" on the add, ever saw it.
void SetEntryValue(TLogChange& entry, const char* field, const Variant& value) {
  const int32_t index = entry.IndexOfField(field);
  if (index < 0)
    throw EAssertionFailed(Format("The change-log class %s has no field %s.",
                                  {entry.GetDataClass()->GetName(), std::string(field)}));
  entry.InternalSetValueByIndex(index, value, false);
}

// Whether the attributes a script logs are none: null, undefined or an empty list.
bool NoAttributes(const Variant& attributes) {
  if (attributes.IsNull() || attributes.IsEmpty()) return true;
  if (attributes.IsArray()) return attributes.ArrayCount() == 0;
  if (TV8Array* array = TTypeHelper::VariantAsObject<TV8Array>(attributes)) return array->Count() == 0;
  return false;
}

// A flag of the record's class: false for a record without one.
template <class F>
bool ClassFlag(TDataRecord* record, F flag) {
  const TRef<IDataClass> dataClass = record->GetDataClass();
  return dataClass ? (dataClass.get()->*flag)() : false;
}


// A field position the generated accessors pass: one outside the record's fields means the
// generated class and the class on the server differ.
int32_t CheckedIndex(TDataRecord* record, int32_t index) {
  const int32_t count = record->GetFields() ? record->GetFields()->Count() : 0;
  if (index < 0 || index >= count) {
    const TRef<IDataClass> dataClass = record->GetDataClass();
    throw EAssertionFailed(Format("Cannot find data class field at position %d in the data class %s. Check data class "
                                  "JavaScript generation.!",
                                  {index, dataClass ? dataClass->GetName() : std::string()}));
  }
  return index;
}

// Whether a value is stored as it is under the generated accessor's raw type: when it has that
// type or is null or unassigned, or the type is none; any other is converted (AsRawType).
bool KeepsRawType(const Variant& value, int32_t type) {
  return type == varEmpty || value.Type() == type || value.IsNull() || value.IsEmpty();
}
Variant AsRawType(const Variant& value, int32_t type) {
  return KeepsRawType(value, type) ? value : VarAsType(value, static_cast<uint16_t>(type));
}

// A lookup takes a record or nothing; any other value (an identifier text) is the raw key.
void SetLookup(TDataRecord* self, int32_t index, const Variant& value) {
  if (TDataRecord* record = TDataRecord::FromVariant(value)) {
    self->SetLookupValue(index, record);
  } else if (value.IsNull() || value.IsEmpty()) {
    self->SetLookupValue(index, nullptr);
  } else {
    self->SetValueByIndex(index, value);
  }
}

// The records of a script array (or a single record); other elements are skipped.
std::vector<TRecord*> RecordsOf(const Variant& value) {
  std::vector<TRecord*> records;
  auto take = [&records](const Variant& element) {
    if (TDataRecord* record = TDataRecord::FromVariant(element)) records.push_back(record);
  };
  if (value.IsArray()) {
    for (int32_t i = value.ArrayLowBound(), n = i + value.ArrayCount(); i < n; ++i) take(value.ArrayGet(i));
  } else if (TV8Array* array = TTypeHelper::VariantAsObject<TV8Array>(value)) {
    for (int32_t i = 0, n = array->Count(); i < n; ++i) take(array->Get<Variant>(i));
  } else {
    take(value);
  }
  return records;
}

}  // namespace

TGrantee* GranteeOf(TDataRecord* record, const std::string& id, bool orGroup) {
  auto* session = dynamic_cast<TSession*>(record->GetSession());
  if (id.empty() || !session) return nullptr;
  if (const TRef<TUsers> users = session->GetUsers())
    if (TGrantee* user = users->GetGranteeByID(id)) return user;
  if (!orGroup) return nullptr;
  const TRef<TGroups> groups = session->GetGroups();
  return groups ? groups->GetGranteeByID(id) : nullptr;
}

namespace {

// A rights set of a script value: a text is a rights text, an array the union of its elements
// read so, anything else none.
TRights RightsOf(const Variant& value) {
  TRights rights;
  auto take = [&rights](const Variant& element) {
    if (!element.IsNull() && !element.IsEmpty()) rights += TRights(V2Str(element));
  };
  if (value.IsString()) {
    take(value);
  } else if (value.IsArray()) {
    for (int32_t i = value.ArrayLowBound(), n = i + value.ArrayCount(); i < n; ++i) take(value.ArrayGet(i));
  } else if (TV8Array* array = TTypeHelper::VariantAsObject<TV8Array>(value)) {
    for (int32_t i = 0, n = array->Count(); i < n; ++i) take(array->Get<Variant>(i));
  }
  return rights;
}

// The session's user of the name the access list stores, else its group of that name.
TGrantee* GranteeNamed(TSession* session, const std::string& name) {
  if (!session || name.empty()) return nullptr;
  if (const TRef<TUsers> users = session->GetUsers())
    if (TGrantee* user = users->GetByName(name)) return user;
  const TRef<TGroups> groups = session->GetGroups();
  return groups ? groups->GetByName(name) : nullptr;
}

// The rights members of a record ("__class" calls the same functions over its class's own record):
// each asks the record's security; a record without one gives empty lists and changes nothing.
void BindRecordRights(TClassTemplate<TDataRecord>* t) {
  t->Property<Variant>(
       "rights", [](Tv8Context* c, TDataRecord* s) { return RecordRightsOf(c, s); }, {},
       "readonly rights: __recordRight[]")
      ->Property<Variant>(
          "availableRights", [](Tv8Context* c, TDataRecord* s) { return AvailableRightsOf(c, s); }, {},
          "readonly availableRights: Right[]")
      ->Property<std::vector<std::string>>(
          "maximumRight", [](Tv8Context*, TDataRecord* s) { return MaximumRightsOf(s); }, {},
          "readonly maximumRight: string[]")
      ->Function<void, TGrantee*, Variant, Variant>(
          "grantRights",
          [](Tv8Context*, TDataRecord* s, TGrantee* const& grantee, const Variant& allow, const Variant& deny) {
            GrantRecordRights(s, grantee, allow, deny);
          },
          "grantRights( grantee: __grantee, allow: string[], deny: string[] ): void")
      ->Function<void, TGrantee*>(
          "revokeRights", [](Tv8Context*, TDataRecord* s, TGrantee* const& grantee) { RevokeRecordRights(s, grantee); },
          "revokeRights( grantee: __grantee ): void");
}

client::TSecurity* SecurityOf(TDataRecord* record) { return record ? record->Security() : nullptr; }

}  // namespace

// A new list of the class, of the native kind of list its records have.
TDataRecords* NewRecordsOf(TSession& session, const TRef<IDataClass>& dataClass) {
  switch (NativeKindOf(dataClass)) {
    case ENativeKind::DataClass: return ::kestrova::New<TDataClasses>(&session, false, false);
    case ENativeKind::Application: return ::kestrova::New<TApplications>(&session, dataClass, false);
    case ENativeKind::LogChange: return ::kestrova::New<TLogChanges>(&session, dataClass, false);
    case ENativeKind::Plain: break;
  }
  return ::kestrova::New<TDataRecords>(&session, dataClass, false);
}

Variant RecordRightsOf(Tv8Context* context, TDataRecord* record) {
  // Made uncounted, as the binding takes new objects over when they reach the script.
  std::vector<TDataRecordRightJS*> rights;
  if (client::TSecurity* security = SecurityOf(record)) {
    TSession* session = dynamic_cast<TSession*>(record->GetSession());
    for (const std::string& name : security->GranteesInACL()) {
      TGrantee* grantee = GranteeNamed(session, name);
      if (!grantee) continue;
      TDataRecordRightJS* right = context->New<TDataRecordRightJS>();
      right->_grantee = grantee;
      const TRef<IGrantee> as(static_cast<IGrantee*>(grantee));
      right->_allowed = security->AllowedRights(as).ToArray();
      right->_denied = security->DeniedRights(as).ToArray();
      rights.push_back(right);
    }
  }
  return ObjectArray(rights);
}

Variant AvailableRightsOf(Tv8Context* context, TDataRecord* record) {
  std::vector<TRightJS*> rights;
  client::TSecurity* security = SecurityOf(record);
  TRightInfos* available = security ? security->AvailableRights() : nullptr;
  for (int32_t i = 0, n = available ? available->Count() : 0; i < n; ++i) {
    const TRightInfo* info = available->Get(i);
    TRightJS* right = context->New<TRightJS>();
    right->_name = info->Label();
    right->_code = info->Right();
    right->_effective_codes = info->EffectiveRights().ToArray();
    rights.push_back(right);
  }
  return ObjectArray(rights);
}

std::vector<std::string> MaximumRightsOf(TDataRecord* record) {
  client::TSecurity* security = SecurityOf(record);
  return security ? security->MaximumRights().ToArray() : std::vector<std::string>{};
}

void GrantRecordRights(TDataRecord* record, TGrantee* grantee, const Variant& allow, const Variant& deny) {
  client::TSecurity* security = SecurityOf(record);
  if (!security) return;
  security->GrantRights(TRef<IGrantee>(static_cast<IGrantee*>(grantee)), RightsOf(allow), RightsOf(deny));
  record->ResetLogChanges();
}

void RevokeRecordRights(TDataRecord* record, TGrantee* grantee) {
  client::TSecurity* security = SecurityOf(record);
  if (!security) return;
  security->RevokeRights(TRef<IGrantee>(static_cast<IGrantee*>(grantee)));
  record->ResetLogChanges();
}

TDataRecordRightJS::~TDataRecordRightJS() = default;

TDataRecordFieldJS::TDataRecordFieldJS(TDataRecord* record, int32_t fieldIndex)
    : _record(record), _fieldIndex(fieldIndex), _field(record->GetFields()->Get(fieldIndex)) {}

TDataRecordFieldJS::~TDataRecordFieldJS() = default;

void BindRecordFieldChain(TClassTemplate<void>* classTemplate) {
  auto* t = As<TDataRecordFieldJS>(classTemplate);
  t->New<>(Refused<TDataRecordFieldJS>("__record_field"));
  const struct {
    const char* Name;
    std::string (*Get)(const TClassField&);
  } texts[] = {
      {"name", [](const TClassField& f) { return f.GetJavaScriptName(); }},
      {"dbName", [](const TClassField& f) { return f.GetName(); }},
      {"label", [](const TClassField& f) { return f.GetLabel(); }},
      {"description", [](const TClassField& f) { return f.GetDescription(); }},
  };
  for (const auto& text : texts) {
    auto get = text.Get;
    t->Property<std::string>(
        text.Name, [get](Tv8Context*, TDataRecordFieldJS* s) { return get(*s->_field); }, {},
        std::string("readonly ") + text.Name + ": string");
  }
  t->Property<int32_t>("index", [](Tv8Context*, TDataRecordFieldJS* s) { return s->_fieldIndex; }, {},
                       "readonly index: number");
  for (const TFieldFlag& f : FieldFlags()) {
    auto flag = f.Flag;
    t->Property<bool>(
        f.Name, [flag](Tv8Context*, TDataRecordFieldJS* s) { return flag(*s->_field); }, {},
        std::string("readonly ") + f.Name + ": boolean");
  }
  t->Property<Variant>(
      "value",
      [](Tv8Context*, TDataRecordFieldJS* s) -> Variant {
        if (!s->_field->IsLookup()) return s->_record->GetValueByIndex(s->_fieldIndex);
        TDataRecord* looked = s->_record->GetLookupValue(s->_fieldIndex);
        return TTypeHelper::ObjectToVariant(looked);
      },
      [](Tv8Context*, TDataRecordFieldJS* s, const Variant& value) {
        if (s->_field->IsLookup()) {
          SetLookup(s->_record.get(), s->_fieldIndex, value);
          return;
        }
        if (TTypeHelper::VariantIsObject<Tv8Object>(value))
          throw Tv8Exception(3, Format("Invalid parameter! Cannot set record object as field value for non-lookup "
                                       "field %s.",
                                       {s->_field->GetName()}));
        s->_record->SetValueByIndex(s->_fieldIndex, value);
      },
      "value: any");
}

void BindRecordChain(TClassTemplate<void>* classTemplate) {
  auto* record = As<TDataRecord>(classTemplate);
  record
      ->New<TDataClassJS*>([](Tv8Context* c, const std::string& className, void*, TDataClassJS* const& dataClass) {
        TSession& session = ScriptSession(c);
        return NewRecordOf(session, ConstructedClass(dataClass, className,
                                                     "Cannot create %s record object because Data Class parameter is "
                                                     "missing!",
                                                     __FILE_NAME__, __LINE__));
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
                       "/*isChanged => isNew or isModified*/\r  readonly isChanged: boolean");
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
      ->Function<void>("detach", [](Tv8Context*, TDataRecord* s) { s->Detach(); }, "detach(): void")
      // Records, their events and the script work a save may do (generated values) belong to the
      // script's thread: the save runs there, and the promise settles with its outcome.
      ->Function<TRef<Tv8Promise>>(
          "saveAsync",
          [](Tv8Context* c, TDataRecord* s) {
            const TRef<Tv8PromiseResolver> resolver = Tv8PromiseResolver::New(c);
            const TRef<Tv8Promise> promise = resolver->GetPromise();
            // Held strongly until settled: the save runs script work (its subscribers, generated
            // values) during which a collection would take the resolver nothing else holds yet.
            resolver->MakeStrong();
            struct TRelease {
              Tv8PromiseResolver* R;
              ~TRelease() { R->MakeWeak(); }
            } release{resolver.get()};
            try {
              s->Save();
            } catch (const std::exception& failure) {
              ScriptSession(c).Error(2, failure.what(), Variant(), 5);
              resolver->Reject(failure.what());
              return promise;
            }
            resolver->Resolve<Variant>(Variant());
            return promise;
          },
          "saveAsync(): Promise<void>")
      ->Function<void>("delete", [](Tv8Context*, TDataRecord* s) { s->Delete(); }, "delete(): void")
      ->Function<void, TDataRecord*>(
          "copyFrom",
          [](Tv8Context*, TDataRecord* s, TDataRecord* const& source) {
            if (source) s->Copy(source);
          },
          "copyFrom( source: __Record ): void")
      ->Function<void>("markAsRead", [](Tv8Context*, TDataRecord* s) { s->MarkAsRead(); }, "markAsRead(): void")
      ->Function<void>("markAsUnRead", [](Tv8Context*, TDataRecord* s) { s->MarkAsUnRead(); }, "markAsUnRead(): void")
      ->Function<void>(
          "initAutoGeneratedValues", [](Tv8Context*, TDataRecord* s) { s->GenerateAutoGeneratedValues(); },
          "initAutoGeneratedValues(): void")
      ->Function<bool>("checkIntegrity", [](Tv8Context*, TDataRecord* s) { return s->CheckIntegrity(); },
                       "checkIntegrity(): boolean")
      // The folders are local paths: a confined run writes an export and reads an import only
      // where it is granted, at the path the grant was checked for.
      ->Function<void, std::string>(
          "export",
          [](Tv8Context*, TDataRecord* s, const std::string& path) {
            s->ExportData(FileSystemPolicy().CheckWrite(path),
                          TDataRecordExportOptions{TDataRecordExportOption::dreoExportFiles,
                                                   TDataRecordExportOption::dreoExportDetails});
          },
          "export(path: string): void")
      ->Function<void, std::string>(
          "import",
          [](Tv8Context*, TDataRecord* s, const std::string& path) {
            s->ImportData(FileSystemPolicy().CheckRead(path), s->IsNew(), true);
          },
          "import(path: string): void")
      ->Function<void>(
          "revertoToThis",
          [](Tv8Context*, TDataRecord* s) {
            // Only a record version reverts, the one a document's versions list holds.
            auto* version = dynamic_cast<TDataRecordVersion*>(s);
            if (!version) throw Exception("Pethod revertoToThis() exists only on RecordVersion object.");
            version->RevertToThisVersion();
          },
          "revertoToThis(): void")
      ->Property<TDataRecord*>("masterRecord", [](Tv8Context*, TDataRecord* s) { return s->GetMasterRecord(); }, {},
                               "readonly masterRecord: __Record");
  const struct {
    const char* Name;
    bool (*Get)(TDataRecord*);
  } states[] = {
      {"notAccessed", [](TDataRecord* r) { return r->AccessStatus() == 0; }},
      {"isAccessed", [](TDataRecord* r) { return r->AccessStatus() == 1; }},
      {"isAccessedButModified", [](TDataRecord* r) { return r->AccessStatus() == 2; }},
      {"isLocked", [](TDataRecord* r) { return r->IsExclusivelyLocked(); }},
      {"isFinalized", [](TDataRecord* r) { return r->IsFinalized(); }},
      {"isCheckedOut", [](TDataRecord* r) { return r->IsCheckedOut(); }},
      {"isCheckedOutByMe", [](TDataRecord* r) { return r->IsCheckedOutByMe(); }},
      {"isCheckedOutNOTByMe", [](TDataRecord* r) { return r->IsCheckedOutNOTByMe(); }},
  };
  for (const auto& state : states) {
    auto get = state.Get;
    record->Property<bool>(
        state.Name, [get](Tv8Context*, TDataRecord* s) { return get(s); }, {},
        std::string("readonly ") + state.Name + ": boolean");
  }
  record
      ->Property<Tv8DateTime>("versionDate", [](Tv8Context*, TDataRecord* s) { return Tv8DateTime(s->VersionDate()); },
                              {}, "readonly versionDate: Date")
      ->Property<int32_t>("versionMajor", [](Tv8Context*, TDataRecord* s) { return s->VersionMajor(); }, {},
                          "readonly versionMajor: number")
      ->Property<int32_t>("versionMinor", [](Tv8Context*, TDataRecord* s) { return s->VersionMinor(); }, {},
                          "readonly versionMinor: number");

  // Value access by field position, as the generated accessors use it.
  record
      ->Function<Variant, int32_t>(
          "__getV",
          [](Tv8Context*, TDataRecord* s, const int32_t& index) { return s->GetValueByIndex(CheckedIndex(s, index)); })
      // The value goes on as the script gave it when it needs no conversion: no copy per write.
      ->Function<void, int32_t, Variant, int32_t>(
          "__setV",
          [](Tv8Context*, TDataRecord* s, const int32_t& index, const Variant& value, const int32_t& type) {
            const int32_t at = CheckedIndex(s, index);
            if (KeepsRawType(value, type)) s->SetValueByIndex(at, value);
            else s->SetValueByIndex(at, VarAsType(value, static_cast<uint16_t>(type)));
          })
      ->Function<void, int32_t, Variant, int32_t>(
          "__isetV",
          [](Tv8Context*, TDataRecord* s, const int32_t& index, const Variant& value, const int32_t& type) {
            s->InternalSetValueByIndex(CheckedIndex(s, index), AsRawType(value, type), true);
          })
      ->Function<TDataRecord*, int32_t>(
          "__getL",
          [](Tv8Context*, TDataRecord* s, const int32_t& index) { return s->GetLookupValue(CheckedIndex(s, index)); })
      ->Function<void, int32_t, Variant>(
          "__setL",
          [](Tv8Context*, TDataRecord* s, const int32_t& index, const Variant& value) {
            SetLookup(s, CheckedIndex(s, index), value);
          })
      // A position outside the detail relations gives undefined.
      ->Function<Variant, int32_t>(
          "__getD",
          [](Tv8Context*, TDataRecord* s, const int32_t& index) -> Variant {
            TDataRecordDetailRelations* details = s->GetDetailRelations();
            TDataRecordDetailRelation* relation = details ? details->Get(index) : nullptr;
            TDataRecords* records = relation ? relation->Records() : nullptr;
            return records ? TTypeHelper::ObjectToVariant(records) : Variant();
          })
      ->Function<TDataRecordFieldJS*, Variant>(
          "getField",
          [](Tv8Context* c, TDataRecord* s, const Variant& which) -> TDataRecordFieldJS* {
            TClassFields* fields = s->GetFields();
            if (!fields) return nullptr;
            const int64_t index = which.IsString() ? fields->IndexOfName(V2Str(which)) : V2Int64(which, -1);
            if (index < 0 || index >= fields->Count()) return nullptr;
            TDataRecordFieldJS* made = ::kestrova::New<TDataRecordFieldJS>(s, static_cast<int32_t>(index));
            made->js_context(c);
            return made;
          },
          "getField( fieldIndexOrName: string | number ): __record_field");

  // The grantees a record names by identifier.
  const struct {
    const char* Name;
    std::string (TDataRecord::*Id)() const;
  } grantees[] = {{"creator", &TDataRecord::GetCreatorID},
                  {"modifier", &TDataRecord::GetModifierID},
                  {"checkedOutBy", &TDataRecord::CheckedOutUserID},
                  {"versionCreator", &TDataRecord::VersionCreatorID}};
  for (const auto& g : grantees) {
    auto id = g.Id;
    record->Property<TGrantee*>(
        g.Name, [id](Tv8Context*, TDataRecord* s) { return GranteeOf(s, (s->*id)(), false); }, {},
        std::string("readonly ") + g.Name + ": __grantee");
  }
  record->Property<TGrantee*>(
      "owner", [](Tv8Context*, TDataRecord* s) { return GranteeOf(s, s->GetOwnerID(), true); },
      [](Tv8Context*, TDataRecord* s, TGrantee* const& owner) {
        const int32_t at = s->IndexOfField("OUSR");
        if (owner && at >= 0) s->SetValueByIndex(at, Variant(owner->GetID()));
      },
      "owner: __grantee");

  // The notes, read from the node on each read.
  record->Property<TRemarks*>(
      "notes", [](Tv8Context*, TDataRecord* s) { return TRemarksJS::_notes_of(s); }, {}, "readonly notes: Notes");
  // The document's files, made on first use; null for a record that has none.
  record->Property<TDocumentFiles*>(
      "files", [](Tv8Context*, TDataRecord* s) { return s->Files(); }, {}, "readonly files: DocumentFiles");

  // Locks, check-out, check-in and finalization: the record model's own operations and refusals.
  record
      ->Function<void>("lock", [](Tv8Context*, TDataRecord* s) { s->ExclusiveLock(true); }, "lock(): void")
      ->Function<void>("unlock", [](Tv8Context*, TDataRecord* s) { s->ExclusiveUnlock(); }, "unlock(): void")
      ->Function<void>("checkOut", [](Tv8Context*, TDataRecord* s) { s->CheckOut(); }, "checkOut(): void")
      ->Function<void>("undoCheckOut", [](Tv8Context*, TDataRecord* s) { s->UndoCheckOut(); }, "undoCheckOut(): void")
      ->Function<void, TOpenArray<Variant>>(
          "checkIn",
          [](Tv8Context*, TDataRecord* s, const std::vector<Variant>& arguments) {
            const auto argument = [&arguments](size_t i) { return i < arguments.size() ? arguments[i] : Variant(); };
            // A missing or unconvertible version number is -1: the current major, the next minor.
            s->CheckIn(V2Int(argument(1), -1), V2Int(argument(2), -1), V2Str(argument(0)));
          },
          "checkIn( comment?: string, versionMajor?: number | -1, versionMinor?: number | -1 ): void")
      ->Function<void>("finalize", [](Tv8Context*, TDataRecord* s) { s->Finalize(); }, "finalize(): void");
  const struct {
    const char* Name;
    bool (TDataRecord::*Get)();
  } abilities[] = {{"canFinalize", &TDataRecord::CanFinalize},
                   {"canCheckOut", &TDataRecord::CanCheckOut},
                   {"canCheckUndoOut", &TDataRecord::CanCheckUndoOut},
                   {"canCheckIn", &TDataRecord::CanCheckIn}};
  for (const auto& a : abilities) {
    auto get = a.Get;
    record->Property<bool>(
        a.Name, [get](Tv8Context*, TDataRecord* s) { return (s->*get)(); }, {},
        std::string("readonly ") + a.Name + ": boolean");
  }
  record
      ->Property<bool>(
          "isFilesChangedLocally", [](Tv8Context*, TDataRecord* s) { return s->IsFilesChangedLocally(); }, {},
          "/*isFilesChangedLocally => checks for files changes regardless of whether they are checked out or not*/\r"
          "  isFilesChangedLocally: boolean")
      ->Property<TDataRecords*>(
          "versions", [](Tv8Context*, TDataRecord* s) -> TDataRecords* { return s->Versions(); }, {},
          "readonly versions: __Records")
      ->Property<Variant>(
          "changes",
          [](Tv8Context*, TDataRecord* s) {
            std::vector<TDataRecord*> entries;
            if (TLogChanges* changes = s->GetLogChanges())
              for (int32_t i = 0, n = changes->Count(); i < n; ++i) entries.push_back(changes->Get<TDataRecord>(i));
            return ObjectArray(entries);
          },
          {}, "readonly changes: __log[]");
  BindRecordRights(record);
}

namespace {

// A script's change-log entry, of the session's "LOG$DEFAULT", saved at once: what it logs comes
// from the script, who logged it and when are always the session's own.
TDataRecord* NewLogEntry(Tv8Context* c, TSession& session, const std::vector<Variant>& arguments) {
  const auto argument = [&arguments](size_t i) { return i < arguments.size() ? arguments[i] : Variant(); };
  const auto text = [&argument](size_t i) {
    const Variant value = argument(i);
    return value.IsNull() || value.IsEmpty() ? Variant::Null() : Variant(V2Str(value));
  };
  const TRef<IDataClasses> classes = session.GetDataClasses();
  const TRef<IDataClass> logClass = classes ? classes->GetByName("LOG$DEFAULT") : TRef<IDataClass>();
  if (!logClass) throw EAssertionFailed("Cannot create a change-log entry: the session has no data class LOG$DEFAULT.");
  TSessionUser* user = session.GetLoggedUser();
  if (!user) throw EAssertionFailed("Cannot create a change-log entry without a logged-in user.");
  const TRef<TLogChange> entry = MakeRef<TLogChange>(&session, logClass, nullptr);
  entry->js_context(c);
  SetEntryValue(*entry, "ID", Variant(NewGuid()));
  SetEntryValue(*entry, "LABEL", text(1));
  SetEntryValue(*entry, "ACTION", text(0));
  SetEntryValue(*entry, "DAT", Variant::FromDate(NowUTC()));
  SetEntryValue(*entry, "USR", Variant(user->GetName()));
  SetEntryValue(*entry, "RCLS", text(2));
  SetEntryValue(*entry, "RID", text(3));
  const Variant attributes = argument(4);
  if (!NoAttributes(attributes)) {
    const TRef<Tv8Function> stringify = c->Eval<TRef<Tv8Function>>("", "(o)=> JSON.stringify(o)");
    SetEntryValue(*entry, "RATTRS", Variant(stringify->Call<std::string, Variant>(nullptr, attributes)));
  }
  entry->Save();
  // Wrapped before this hold on it goes: the script object keeps the saved entry.
  Tv8ObjectHelper::EnsureV8Object(entry.get());
  return entry.get();
}

}  // namespace

void BindLogChain(TClassTemplate<void>* classTemplate) {
  As<TLogChange>(classTemplate)
      ->New<TOpenArray<Variant>>(
          [](Tv8Context* c, const std::string& className, void*, const std::vector<Variant>& arguments) -> TLogChange* {
            TSession& session = ScriptSession(c);
            // The generated class of a log class hands over its descriptor: a record of that
            // class, made as any record is.
            if (!arguments.empty())
              if (auto* dataClass = TTypeHelper::VariantAsObject<TDataClassJS>(arguments[0])) {
                const TRef<IDataClass> cls = ConstructedClass(
                    dataClass, className, "Cannot create %s record object because Data Class parameter is missing!");
                if (NativeKindOf(cls) != ENativeKind::LogChange)
                  throw EAssertionFailed("Cannot create " + className + " record object of " + cls->GetName() +
                                         ", which is no change-log class!");
                return dynamic_cast<TLogChange*>(NewRecordOf(session, cls));
              }
            return dynamic_cast<TLogChange*>(NewLogEntry(c, session, arguments));
          },
          "constructor(action: string, label: string, recordClass: string, recordId: string, attributes: Attribute[] | "
          "AttributeIntf[])")
      ->Property<Variant>(
          "attributes",
          [](Tv8Context* c, TLogChange* entry) {
            const TRef<ILogAttributes> changed = entry ? entry->ChangedAttributes() : nullptr;
            const int32_t count = changed ? changed->Count() : 0;
            // One plain object per changed attribute, so scripts read an entry without the
            // attribute classes.
            Variant list = Variant::CreateArray(varVariant, 0, count - 1);
            for (int32_t i = 0; i < count; ++i) {
              const TRef<IAttribute> attribute = changed->Get(i);
              const TRef<Tv8JsObject> object = NewV8jsObject(ScriptSession(c));
              object->MakeStrong();  // until the script has the list: a collection between would empty it
              object->Set<std::string>("name", attribute->GetName());
              object->Set<Variant>("value", attribute->GetValue());
              object->Set<Variant>("oldValue", attribute->GetOldValue());
              list.ArrayPut(i, TTypeHelper::ObjectToVariant(object.get()));
            }
            return list;
          },
          {}, "readonly attributes: any[]")
      ->Property<Variant>(
          "details",
          [](Tv8Context*, TLogChange* entry) {
            std::vector<TDataRecord*> entries;
            if (entry)
              if (TLogChanges* details = entry->DetailChanges())
                for (int32_t i = 0, n = details->Count(); i < n; ++i) entries.push_back(details->Get<TDataRecord>(i));
            return ObjectArray(entries);
          },
          {}, "readonly details: __log[]");
}

namespace {

//! Appends a record to a list (append and push): in developer mode a detail list warns that its
//! record's own add is meant.
TDataRecord* AppendTo(Tv8Context* c, TDataRecords* s, TDataRecord* appended) {
  if (!appended) return nullptr;
  TSession& session = ScriptSession(c);
  if (session.IsDeveloperMode() && s->GetIsMasterDependent())
    session.Error(1, "You should not use append() method on record's details. Use record.detailsName.add().",
                  Variant(), 5);
  s->Append(TRef<TRecord>(appended), false, false, true);
  return appended;
}

}  // namespace

void BindRecordsChain(TClassTemplate<void>* classTemplate) {
  As<TDataRecords>(classTemplate)
      ->New<TDataClassJS*>([](Tv8Context* c, const std::string& className, void*, TDataClassJS* const& dataClass) {
        TSession& session = ScriptSession(c);
        return NewRecordsOf(session, ConstructedClass(dataClass, className,
                                                      "Cannot create %s records object because Data Class parameter is "
                                                      "missing!",
                                                      __FILE_NAME__, __LINE__));
      })
      ->Function<TDataRecord*>(
          "add", [](Tv8Context*, TDataRecords* s) { return dynamic_cast<TDataRecord*>(s->Add().get()); })
      ->Function<TDataRecord*, TDataRecord*>(
          "append", [](Tv8Context* c, TDataRecords* s, TDataRecord* const& r) { return AppendTo(c, s, r); })
      ->Function<TDataRecord*, TDataRecord*>(
          "push", [](Tv8Context* c, TDataRecords* s, TDataRecord* const& r) { return AppendTo(c, s, r); })
      ->Function<TDataRecord*, int32_t, TDataRecord*>(
          "insert",
          [](Tv8Context*, TDataRecords* s, const int32_t& index, TDataRecord* const& inserted) -> TDataRecord* {
            if (!inserted) return nullptr;
            return dynamic_cast<TDataRecord*>(s->Insert(index, TRef<TRecord>(inserted), false, false).get());
          })
      ->Function<void, int32_t>(
          "delete",
          [](Tv8Context*, TDataRecords* s, const int32_t& index) {
            if (index >= 0 && index < s->Count()) s->Delete(index);
          })
      ->Function<void, TDataRecords*>(
          "copyFrom",
          [](Tv8Context*, TDataRecords* s, TDataRecords* const& source) {
            if (source) s->Copy(source);
          },
          "copyFrom( source: __Records ): void")
      ->Function<void>("clear", [](Tv8Context*, TDataRecords* s) { s->Clear(); }, "clear(): void")
      ->Function<TDataRecords*>(
          "reverse",
          [](Tv8Context*, TDataRecords* s) {
            s->Reverse();
            return s;
          })
      ->Function<TDataRecords*, TRef<Tv8Function>>(
          "sort",
          [](Tv8Context*, TDataRecords* s, const TRef<Tv8Function>& compare) {
            if (!compare) throw Tv8Exception(3, "sort needs a comparison function");
            // As the language's own sort reads an answer: its sign as a number, anything that is
            // no number (NaN among them) as equal.
            s->Sort(
                [s, &compare](TRecord* a, TRecord* b) {
                  const Variant answer = compare->Call<Variant, TDataRecord*, TDataRecord*>(
                      s, dynamic_cast<TDataRecord*>(a), dynamic_cast<TDataRecord*>(b));
                  const double value = V2Float(answer, 0);
                  return value < 0 ? -1 : value > 0 ? 1 : 0;
                },
                true);
            return s;
          })
      ->Function<TDataRecords*, TRef<Tv8Function>>(
          "topologicalSort",
          [](Tv8Context*, TDataRecords* s, const TRef<Tv8Function>& dependencies) {
            if (!dependencies) throw Tv8Exception(3, "topologicalSort needs a function giving the dependencies");
            s->TopologicalSort([s, &dependencies](TRecord* r) {
              std::vector<TRecord*> on = RecordsOf(dependencies->Call<Variant, TDataRecord*>(s, dynamic_cast<TDataRecord*>(r)));
              // A record's dependency on itself is none.
              std::erase(on, r);
              return on;
            });
            return s;
          })
      ->Function<bool, std::string>(
          "checkRight", [](Tv8Context*, TDataRecords* s, const std::string& right) { return s->CheckRightSilent(right, false); },
          "checkRight( right: string ): boolean")
      ->Property<TDataRecord*>("masterRecord", [](Tv8Context*, TDataRecords* s) { return s->GetMasterRecord(); }, {},
                               "readonly masterRecord: __Record")
      ->IndexedProperty<TDataRecord*>(
          [](Tv8Context*, TDataRecords* s, int32_t index) {
            return index >= 0 && index < s->Count() ? s->Get<TDataRecord>(index) : nullptr;
          },
          nullptr, [](Tv8Context*, TDataRecords* s) { return s->Count(); },
          [](Tv8Context*, TDataRecords* s, int32_t index) {
            if (index >= 0 && index < s->Count()) s->Delete(index);
          });
}

}  // namespace kestrova

namespace kestrova {

TDataRowJS::TDataRowJS(TData* data, int32_t recordIndex) : fData(data), fRecordIndex(recordIndex) {}

TDataRowJS::~TDataRowJS() = default;

namespace {

// Whether a row object stands on a row of its set and the column is one of the set's: a row or a
// column outside reads undefined and writes nothing, so nothing outside the set is touched.
bool InSet(TDataRowJS* row, int32_t column = 0) {
  TData* data = row->fData.get();
  return row->fRecordIndex >= 0 && row->fRecordIndex < data->GetRecordsCount() && column >= 0 &&
         column < data->GetFieldsCount();
}

}  // namespace

void BindDataRowChain(TClassTemplate<void>* classTemplate) {
  auto* t = As<TDataRowJS>(classTemplate);
  t->New<>(Refused<TDataRowJS>("__record_row"))
      ->IndexedProperty<Variant>(
          [](Tv8Context*, TDataRowJS* s, int32_t column) -> Variant {
            return InSet(s, column) ? s->fData->GetValue(s->fRecordIndex, column) : Variant();
          },
          [](Tv8Context*, TDataRowJS* s, int32_t column, const Variant& value) {
            if (InSet(s, column)) s->fData->SetValue(s->fRecordIndex, column, value);
          },
          [](Tv8Context*, TDataRowJS* s) { return s->fData->GetFieldsCount(); },
          [](Tv8Context*, TDataRowJS*, int32_t) {}, "[Symbol.iterator](): Iterator<any>")
      ->NamedProperty<Variant>(
          [](Tv8Context*, TDataRowJS* s, const std::string& name) -> Variant {
            return InSet(s) ? s->fData->GetValueByName(s->fRecordIndex, name) : Variant();
          },
          [](Tv8Context*, TDataRowJS* s, const std::string& name, const Variant& value) {
            if (InSet(s, s->fData->IndexOfField(name))) s->fData->SetValueByName(s->fRecordIndex, name, value);
          },
          {}, "[x: string | number | symbol]: any")
      ->TypeDefine("readonly length: number");
}

void BindDataChain(TClassTemplate<void>* classTemplate) {
  auto* t = As<TData>(classTemplate);
  t->New<>(Refused<TData>("__record_data"))
      ->IndexedProperty<TDataRowJS*>(
          [](Tv8Context* c, TData* s, int32_t index) {
            TDataRowJS* row = ::kestrova::New<TDataRowJS>(s, index);
            row->js_context(c);
            return row;
          },
          nullptr, [](Tv8Context*, TData* s) { return s->GetRecordsCount(); }, [](Tv8Context*, TData*, int32_t) {},
          "[Symbol.iterator](): Iterator<__record_row>")
      ->TypeDefine("readonly length: number");
}

void BindRecordsArrayChain(TClassTemplate<void>* classTemplate) {
  auto* t = As<TDataRecordsArray>(classTemplate);
  // The array takes only indexes within it (a write also at its length, which appends): a read
  // outside gives null, a write or delete outside does nothing.
  const auto remove = [](TDataRecordsArray* s, int32_t index) {
    if (index >= 0 && index < s->Count()) s->Delete(index);
  };
  t->New<int32_t>(
       [](Tv8Context* c, const std::string&, void*, const int32_t& size) {
         TDataRecordsArray* made = ::kestrova::New<TDataRecordsArray>(size);
         made->js_context(c);
         return made;
       },
       "constructor(size: number)")
      ->Function<TDataRecord*, TDataRecord*>(
          "append",
          [](Tv8Context*, TDataRecordsArray* s, TDataRecord* const& record) {
            s->Append(record);
            return record;
          },
          "append( record: __Record ): __Record")
      ->Function<void, int32_t>(
          "delete", [remove](Tv8Context*, TDataRecordsArray* s, const int32_t& index) { remove(s, index); },
          "delete( index: number ): void")
      ->Function<void, TDataRecord*>(
          "remove", [](Tv8Context*, TDataRecordsArray* s, TDataRecord* const& record) { s->Remove(record); },
          "remove( record: __Record ): void")
      ->Function<void>("clear", [](Tv8Context*, TDataRecordsArray* s) { s->Clear(); }, "clear(): void")
      ->IndexedProperty<TDataRecord*>(
          [](Tv8Context*, TDataRecordsArray* s, int32_t index) -> TDataRecord* {
            return index >= 0 && index < s->Count() ? s->Get(index) : nullptr;
          },
          [](Tv8Context*, TDataRecordsArray* s, int32_t index, TDataRecord* const& record) {
            if (index >= 0 && index <= s->Count()) s->Set(index, record);
          },
          [](Tv8Context*, TDataRecordsArray* s) { return s->Count(); },
          [remove](Tv8Context*, TDataRecordsArray* s, int32_t index) { remove(s, index); },
          "[Symbol.iterator](): Iterator<__Record>")
      ->TypeDefine("readonly length: number");
}

}  // namespace kestrova
