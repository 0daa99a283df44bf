// Client.SystemGenerator.cpp - module Client.SystemGenerator: generators and their list.
#include "Client.SystemGenerator.h"

#include <exception>
#include <string>

#include "Client.Scripts.h"
#include "Client.Session.h"
#include "Common.ClassFields.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.JS.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

// Keeps a list of generators, each with a start and an increment, and carries changes to them to
// the node through the client session. A list loads its field layout from disk when it is made,
// and Open then fills it with the rows the session reads. Its records share that layout and reach
// the session on their own for values, resets, saves and deletes. Saving and deleting work through
// the before-hooks, which send the request. A record can also hold a script object, kept strong
// until it is replaced, the record is saved or the record is destroyed.
constexpr const char* kFieldsFile = "generators.fields";

// Gives nil for a nil session and for one of another kind, so callers must test the result.
TSession* ClientSessionOf(TSessionBase* session) { return dynamic_cast<TSession*>(session); }

TRef<TClassFields> LoadGeneratorFields() {
  const std::string path = Environment().ApplicationDir() + kFieldsFile;
  TRef<TClassFields> fields(new TClassFields("SYS$GENERATOR", true));
  try {
    fields->LoadFromFile(path);
  } catch (const std::exception& e) {
    throw EClientError("TSystemGenerators", "Create", -1, esError,
                       "The generator fields cannot be read from " + path + ": " + e.what());
  }
  // The accessors look these fields up by name, so a layout lacking one is refused when the list
  // is made, not at the first read.
  for (const char* name : {"ID", "NAME", "CODE", "STARTWITH", "INCREMENTBY"})
    if (fields->IndexOfName(name) < 0)
      throw EClientError("TSystemGenerators", "Create", -1, esError,
                         "The generator fields of " + path + " lack the field " + std::string(name));
  return fields;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Generators

TSystemGenerator::TSystemGenerator(TSessionBase* session, TClassFields* fields, IRecordOwner* records)
    : TRecord(session, fields, records) {}

TSystemGenerator::~TSystemGenerator() { ReleaseJsObject(); }

TRef<TRecord> TSystemGenerator::CreateRecord() {
  return MakeRef<TSystemGenerator>(GetSession(), GetFields(), Records());
}

std::string TSystemGenerator::ObjectType() { return "SYSTEMGENERATOR"; }

std::string TSystemGenerator::KeyField() { return "ID"; }

void TSystemGenerator::Assign(TRecord* source) {
  if (!dynamic_cast<TSystemGenerator*>(source))
    throw Exception((source ? source->ClassName() : std::string("nil")) + " cannot be assigned to TSystemGenerator");
  TRecord::Assign(source);
}

std::string TSystemGenerator::GetID() { return V2Guid(GetValueByName("ID")); }
std::string TSystemGenerator::GetName() { return V2Str(GetValueByName("NAME")); }
void TSystemGenerator::SetName(const std::string& name) { SetValueByName("NAME", Variant(name)); }
std::string TSystemGenerator::GetCode() { return V2Str(GetValueByName("CODE")); }
void TSystemGenerator::SetCode(const std::string& code) { SetValueByName("CODE", Variant(code)); }
int32_t TSystemGenerator::GetStart() { return V2Int(GetValueByName("STARTWITH"), 0); }
void TSystemGenerator::SetStart(int32_t start) { SetValueByName("STARTWITH", Variant(start)); }
int32_t TSystemGenerator::GetIncrement() { return V2Int(GetValueByName("INCREMENTBY"), 0); }
void TSystemGenerator::SetIncrement(int32_t increment) { SetValueByName("INCREMENTBY", Variant(increment)); }

// Hands out a reference, so callers need no nil test; operation only names the caller in the
// error.
TSession& TSystemGenerator::RequireSession(const char* operation) const {
  TSession* session = ClientSessionOf(GetSession());
  if (!session) throw EClientError(ClassName(), operation, -1, esError, "The generator has no client session");
  return *session;
}

Variant TSystemGenerator::NextValue() { return RequireSession("NextValue").GeneratorNextValue(GetName()); }

// A record not yet stored has nothing to restart and returns silently. The closing true sets this
// request apart from a save's edit: with an increment of 5, Reset(100) sends start 100, increment
// 5 and true.
void TSystemGenerator::Reset(int32_t start) {
  if (IsNew() || IsNewDeleted()) return;
  RequireSession("Reset").GeneratorEdit(GetID(), GetName(), GetCode(), start, GetIncrement(), true);
}

// The old object is made weak before the new one is taken; nil just lets go of the old one.
void TSystemGenerator::SetJsObject(const TRef<Tv8Object>& object) {
  ReleaseJsObject();
  fJsObject = object;
  if (fJsObject) Scripts().MakeStrong(*fJsObject);
}

// The destructor calls this, so no exception may leave it. The reference is dropped even when
// MakeWeak fails, and a second call does nothing.
void TSystemGenerator::ReleaseJsObject() noexcept {
  if (!fJsObject) return;
  try {
    Scripts().MakeWeak(*fJsObject);
  } catch (...) {
    // A handle whose context went has nothing left to hold.
  }
  fJsObject = nullptr;
}

// When the inherited hook refuses, nothing is released or sent.
void TSystemGenerator::BeforeSave(bool& proceed) {
  TRecord::BeforeSave(proceed);
  if (!proceed) return;
  ReleaseJsObject();
  TSession& session = RequireSession("Save");
  // The name becomes a script class: one that cannot is refused before the server stores it.
  if (!JSIsBindingName(GetName()))
    throw EClientError(ClassName(), "Save", -1, esError,
                       "The generator name " + JSQuotedString(GetName()) + " cannot name a script class");
  // A new record is added and a changed one edited; an unchanged one sends neither request.
  if (IsNew()) {
    session.GeneratorAdd(GetID(), GetName(), GetCode(), GetStart(), GetIncrement());
  } else if (HasChangedValues()) {
    session.GeneratorEdit(GetID(), GetName(), GetCode(), GetStart(), GetIncrement(), false);
  }
  // Comes after the request, so a failed add or edit never gets here; an unchanged save does.
  session.EvalGenerators();
}

bool TSystemGenerator::HasChangedValues() {
  // A save enters edit first, so the status alone says nothing about the values.
  for (int32_t i = 0; GetFields() && i < GetFields()->Count(); ++i)
    if (GetValueIsChangedByIndex(i)) return true;
  return false;
}

// A record the node never stored is dropped without a request.
void TSystemGenerator::BeforeDelete(bool& proceed, bool& keepAsDeleted) {
  TRecord::BeforeDelete(proceed, keepAsDeleted);
  if (!proceed || IsNew() || IsNewDeleted()) return;
  RequireSession("Delete").GeneratorDelete(GetID(), GetName());
}

// ---------------------------------------------------------------------------------------------
// Generator lists

TSystemGenerators::TSystemGenerators(TSessionBase* session) : TSystemGenerators(session, LoadGeneratorFields()) {}

// The base is initialised before fFields, so fields.get() is read before the move empties the
// parameter. The base gets a plain pointer, and fFields holds the counted reference behind it.
TSystemGenerators::TSystemGenerators(TSessionBase* session, TRef<TClassFields> fields)
    : TRecords(session, fields.get()), fFields(std::move(fields)) {}

TSystemGenerators::~TSystemGenerators() = default;

// Goes through the public constructor, so each list made here reads the fields file again.
TRef<TRecords> TSystemGenerators::CreateRecords() { return MakeRef<TSystemGenerators>(GetSession()); }

TRef<TRecord> TSystemGenerators::CreateRecord() { return MakeRef<TSystemGenerator>(GetSession(), GetFields(), this); }

std::string TSystemGenerators::ObjectType() { return "SYSTEMGENERATOR"; }

std::string TSystemGenerators::KeyField() { return "ID"; }

void TSystemGenerators::Open() {
  if (IsOpened()) return;
  // Holds a counted reference, so the list outlives the read even if the last outside one goes
  // meanwhile.
  TRef<TSystemGenerators> self(this);
  TSession* session = ClientSessionOf(GetSession());
  if (!session) throw EClientError(ClassName(), "Open", -1, esError, "The list has no client session");
  // Loading comes before the inherited Open, which a failed read therefore never reaches.
  Load(session->GeneratorsRead());
  TRecords::Open();
}

void TSystemGenerators::Assign(TRecords* other) {
  if (!dynamic_cast<TSystemGenerators*>(other))
    throw Exception((other ? other->ClassName() : std::string("nil")) + " cannot be assigned to TSystemGenerators");
  TRecords::Assign(other);
}

// The root is joined as it stands, so it must end in a separator: "/c/" gives "/c/System
// generators/".
std::string TSystemGenerators::CacheDir() {
  const std::string& root = Environment().CacheRootDir();
  return root.empty() ? std::string() : root + "System generators/";
}

int32_t TSystemGenerators::Count() { return TRecords::Count(); }

TRef<IGenerator> TSystemGenerators::Get(int32_t index) { return TRef<IGenerator>(GetGenerator(index)); }

// Compares text exactly with what V2Guid returns, so id must be in that same form; without a match
// the result is nil.
TRef<IGenerator> TSystemGenerators::GetByID(const std::string& id) {
  for (int32_t i = 0; i < TRecords::Count(); ++i)
    if (TSystemGenerator* g = GetGenerator(i); g && g->GetID() == id) return TRef<IGenerator>(g);
  return {};
}

// The match is case-sensitive, and the first of several equal names wins.
TRef<IGenerator> TSystemGenerators::GetByName(const std::string& name) {
  for (int32_t i = 0; i < TRecords::Count(); ++i)
    if (TSystemGenerator* g = GetGenerator(i); g && g->GetName() == name) return TRef<IGenerator>(g);
  return {};
}

// The identifier is made on the client, so the later save already has one to send with
// GeneratorAdd.
void TSystemGenerators::AfterAdd(TRecord* record) {
  TRecords::AfterAdd(record);
  if (auto* generator = dynamic_cast<TSystemGenerator*>(record)) generator->SetValueByName("ID", Variant(NewGuid()));
}

}  // namespace kestrova
