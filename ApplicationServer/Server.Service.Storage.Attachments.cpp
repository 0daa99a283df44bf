// Server.Service.Storage.Attachments.cpp - the storage service's attachments of classes to
// storages: the rows of SYS$CLASS_STORAGE and the classes' storage lists, the creation and
// deletion of a class's tables in a storage, their DDL, and the verification recorded in the row.
#include "Server.Service.Storage.h"

#include <functional>

#include "Common.Exception.h"
#include "Common.Query.Schema.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

//! The longest description an attachment row keeps, in characters.
constexpr size_t kVerifyLength = 512;

//! The first characters (code points) of the text.
std::string FirstCharacters(const std::string& text, size_t characters) {
  // Here pos is a byte offset that NextCodePoint moves past one whole character, so the cut cannot
  // fall inside a multi-byte one. With a limit of 2, "aéb" in UTF-8 takes pos from 0 to 1 to 3 and
  // gives "aé". A text shorter than the limit comes back whole.
  size_t pos = 0;
  for (size_t n = 0; n < characters && pos < text.size(); ++n) NextCodePoint(text, pos);
  return text.substr(0, pos);
}

//! "V" valid, "O" operational, "I" invalid.
const char* StateOf(ISchemaVerifies& verifies) {
  // IsValid is asked first, so "O" means operational but not valid, and "I" is left for neither.
  return verifies.IsValid() ? "V" : verifies.IsOperational() ? "O" : "I";
}

// Type 'A' selects the archive list, every other type the working list. Attach and detach both
// choose through here, so a storage is taken out of the list it was put in as long as its type
// stays the same.
TRef<IStorages> ListOf(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) {
  return storage->GetType() == 'A' ? dataClass->GetArchiveStorages() : dataClass->GetWorkingStorages();
}

}  // namespace

// A null messages pointer is allowed and drops the text, so callers need no check of their own.
void TStorageService::Say(std::vector<std::string>* messages, const std::string& text) {
  if (messages) messages->push_back(text);
}

// Does not throw for a missing attachment: it answers false and leaves the reason in messages. The
// match is by the storage's name, not its ID.
bool TStorageService::Attached(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                               std::vector<std::string>* messages) {
  if (dataClass->GetStorageByName(storage->GetName())) return true;
  Say(messages, Format("Data class %s does not have a storage %s attached!",
                       {Variant(dataClass->GetName()), Variant(storage->GetName())}));
  return false;
}

TRef<IData> TStorageService::DataClassStoragesRead() {
  // The reader's right is checked before any query is built.
  CheckRegistryReader("DataClassStoragesRead");
  TRef<IQuery> query = SystemQuery("SYS$STORAGE");
  // The inner join gives one row for each attachment: a storage attached to three classes comes
  // back three times, one attached to none not at all.
  query->Join("SYS$CLASS_STORAGE", "", "inner join")->On("SYS$STORAGE.ID", "SYS$CLASS_STORAGE.STORAGE");
  // Selecting "*" brings the password columns of SYS$STORAGE along, so the result goes through
  // MaskPasswords before it leaves the service.
  return MaskPasswords(IDataArrayHelper::First(query->Select(std::vector<std::string>{"*"})));
}

// Changes only the row that holds this pair of storage and class. It never inserts, so the
// attachment must already be in the table for the state to be kept. Descriptions are cut to 512
// characters on the way in.
void TStorageService::RecordVerification(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                         const std::string& state, const std::string& description) {
  SystemQuery("SYS$CLASS_STORAGE")
      ->Where("STORAGE", coEqual, Variant(storage->GetID()), {})
      ->And("CLS", coEqual, Variant(dataClass->GetID()), {})
      ->Update(std::vector<TParameterRec>{{"STATE", Variant(state)},
                                          {"VERIFY", Variant(FirstCharacters(description, kVerifyLength))}});
}

TRef<ISchemaVerifies> TStorageService::DataClassStorageAttach(const TRef<IDataClass>& dataClass,
                                                              const TRef<IStorage>& storage, bool createSchema,
                                                              bool active, std::vector<std::string>* messages) {
  // From here on the work is done with the class object RegisteredClass returns, not with the
  // caller's: its ID goes into the row and its storage list is the one that grows.
  const TRef<IDataClass> registered = RegisteredClass("DataClassStorageAttach", dataClass);
  // Before anything is written: an attachment on a storage without its base classes' tables would
  // refuse every record.
  if (createSchema) CreateBaseTables("DataClassStorageAttach", registered, storage, messages);
  // STATE starts as "-", not verified, with an empty VERIFY. Only RecordVerification at the end
  // replaces them, so every early return below leaves the row marked as not verified.
  SystemQuery("SYS$CLASS_STORAGE")
      ->Insert(std::vector<TParameterRec>{{"CLS", Variant(registered->GetID())},
                                          {"STORAGE", Variant(storage->GetID())},
                                          {"ACTV", Variant(std::string(active ? "T" : "F"))},
                                          {"STATE", Variant(std::string("-"))},
                                          {"VERIFY", Variant(std::string())}});
  // The list follows the row: when the insert throws, the class's list has not been touched.
  ListOf(registered, storage)->Append(storage);
  // Only a warning; the attachment stays and the work goes on.
  if (registered->HasSecurity() && !storage->GetReplicateGrantees())
    Say(messages, Format("Storage %s does not replicate grantees: secured records of %s cannot be read there.",
                         {Variant(storage->GetName()), Variant(registered->GetName())}));
  // A null result does not mean that the attachment failed: the row and the list entry are in
  // place, there is just no verification to return.
  if (!createSchema) return nullptr;

  // Declared outside the try because it is read after it. If ClassSchema throws, it is still false
  // and the method ends. If Schema_Create or Write throws, it is already true, so the companion
  // tables are still tried and the verification records what the class really has.
  bool supported = false;
  try {
    TRef<ISchema> schema = ClassSchema(registered, storage);
    supported = schema->IsSupported();
    if (supported) {
      // Schema_Create fills the schema object and Write carries it out in the storage;
      // DataClassStorageCreateDDL uses the first step alone to get at the text.
      schema->Schema_Create(kAllSchemaKinds);
      schema->Write();
    } else {
      Say(messages, Format("Storage %s does not support schema creation.", {Variant(storage->GetName())}));
    }
  } catch (const std::exception& e) {
    Say(messages, e.what());
  }
  if (!supported) return nullptr;

  // The companion tables come before the verification, which looks for them.
  CreateCompanionTables(registered, storage, messages);

  TRef<ISchemaVerifies> result;
  try {
    // An exception here leaves result null and the row at "-". DataClassStorageVerify differs: it
    // turns the exception into a result and records its text.
    result = fSession->AcquireTransaction()->Schema(storage, registered)->Verify();
  } catch (const std::exception& e) {
    Say(messages, e.what());
  }
  if (!result) return nullptr;
  RecordVerification(registered, storage, StateOf(*result), result->Description());
  for (int32_t i = 0; i < result->Count(); ++i)
    if (const std::string text = result->ByIndex(i)->Description(); !text.empty()) Say(messages, text);
  return result;
}

// False means that deleting the class's tables threw. A storage that does not support deletion
// only adds a message and still gives true. In each of these cases the attachment itself is
// removed afterwards.
bool TStorageService::DataClassStorageDetach(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                             bool deleteSchema, std::vector<std::string>* messages) {
  const TRef<IDataClass> registered = RegisteredClass("DataClassStorageDetach", dataClass);
  bool result = true;
  if (deleteSchema) {
    try {
      TRef<ISchema> schema = ClassSchema(registered, storage);
      if (schema->IsSupported()) {
        schema->Delete();
        schema->Write();
      } else {
        Say(messages, Format("Storage %s does not support schema deletition.", {Variant(storage->GetName())}));
      }
    } catch (const std::exception& e) {
      Say(messages, e.what());
      result = false;
    }
  }
  // The row goes before the list entry, so a delete the database refuses throws while the class
  // still lists the storage.
  SystemQuery("SYS$CLASS_STORAGE")
      ->Where("STORAGE", coEqual, Variant(storage->GetID()), {})
      ->And("CLS", coEqual, Variant(registered->GetID()), {})
      ->Delete();
  ListOf(registered, storage)->Delete(storage);
  return result;
}

void TStorageService::CreateCompanionTables(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                            std::vector<std::string>* messages) {
  // Remarks on the class's records are written where the records live. Each on its own: one that
  // fails keeps none of the others from being made.
  const std::vector<std::function<void()>> companions{
      [&] { DataClassDocumentSchema(dataClass, storage); },
      [&] { DataClassAccessSchema(dataClass, storage); },
      [&] {
        // SYS$NOTE is one table for the whole storage, not one per class, so a second class
        // attached here finds it and skips the step.
        if (HasTable(storage, "SYS$NOTE")) return;
        TRef<ISchema> notes = NewSchema(storage);
        InternalNoteSchema(notes, kAllSchemaKinds);
        notes->Write();
      }};
  // They run in the order listed, and each failure becomes a message instead of reaching the
  // caller. The verification is what shows whether a table is missing.
  for (const std::function<void()>& make : companions) {
    try {
      make();
    } catch (const std::exception& e) {
      Say(messages, e.what());
    }
  }
}

// Makes the missing tables of the classes that dataClass descends from, but not its own. It runs
// outside the callers' try blocks, so an error raised here ends the attach or the create.
void TStorageService::CreateBaseTables(const std::string& method, const TRef<IDataClass>& dataClass,
                                       const TRef<IStorage>& storage, std::vector<std::string>* messages) {
  std::vector<TRef<IDataClass>> chain;
  // Each base is put at the front, so the chain runs from the root down. For C on B on A the walk
  // meets B, then A, and the chain is A, B: a table is made after the one it stands on.
  for (TRef<IDataClass> base = dataClass->GetBaseClass(); base; base = base->GetBaseClass())
    chain.insert(chain.begin(), base);
  for (const TRef<IDataClass>& base : chain) {
    if (HasTable(storage, base->GetName())) continue;
    std::string why;
    try {
      TRef<ISchema> schema = ClassSchema(base, storage);
      // Ends quietly, since both callers find the same lack of support for the class itself and
      // report it then.
      if (!schema->IsSupported()) return;
      schema->Schema_Create(kAllSchemaKinds);
      schema->Write();
    } catch (const std::exception& e) {
      // The text is kept rather than passed on, because the check below decides by whether the
      // table exists. If it is there in spite of the exception, the loop goes on.
      why = e.what();
    }
    if (!HasTable(storage, base->GetName()))
      Error(method, Format("Data-class %s stands on %s, whose table the storage %s lacks and which could not be "
                           "made there: %s",
                           {Variant(dataClass->GetName()), Variant(base->GetName()), Variant(storage->GetName()),
                            Variant(why.empty() ? std::string("the table is still missing") : why)}));
    Say(messages, Format("The table of base data-class %s is made in storage %s.",
                         {Variant(base->GetName()), Variant(storage->GetName())}));
    // A base table made here gets its own companions, as a class attached directly would; a base
    // whose table was already there is skipped above together with them.
    CreateCompanionTables(base, storage, messages);
  }
}

// Makes tables without inserting an attachment row: the verification at the end can only update a
// row that an attach has written.
TRef<ISchemaVerifies> TStorageService::DataClassStorageCreate(const TRef<IDataClass>& dataClass,
                                                              const TRef<IStorage>& storage, TSchemaKinds createKinds,
                                                              std::vector<std::string>* messages) {
  const TRef<IDataClass> registered = RegisteredClass("DataClassStorageCreate", dataClass);
  CreateBaseTables("DataClassStorageCreate", registered, storage, messages);
  // Set only after Write returns, so a create that threw or was not supported makes no companion
  // tables. The verification runs in all these cases and reports the outcome.
  bool created = false;
  try {
    TRef<ISchema> schema = ClassSchema(registered, storage);
    if (schema->IsSupported()) {
      schema->Schema_Create(createKinds);
      schema->Write();
      created = true;
    } else {
      Say(messages, Format("Storage %s does not support schema creation.", {Variant(storage->GetName())}));
    }
  } catch (const std::exception& e) {
    Say(messages, e.what());
  }
  // The tables the class needs beside its own (a document class's versions and files, the access
  // table), as an attach with its schema makes them: the verification then reports what is still
  // missing, and nothing once the create succeeded.
  if (created) CreateCompanionTables(registered, storage, messages);
  return DataClassStorageVerify(registered, storage, messages);
}

std::string TStorageService::DataClassStorageCreateDDL(const TRef<IDataClass>& dataClass,
                                                       const TRef<IStorage>& storage, TSchemaKinds createKinds) {
  // Write is not called, so the statements are returned as text and the storage's tables stay as
  // they are.
  TRef<ISchema> schema =
      fSession->AcquireTransaction()->Schema(storage, RegisteredClass("DataClassStorageCreateDDL", dataClass));
  schema->Schema_Create(createKinds);
  return schema->DDL();
}

std::string TStorageService::DataClassStorageAlterDDL(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                      TSchemaKinds alterKinds) {
  TRef<ISchema> schema =
      fSession->AcquireTransaction()->Schema(storage, RegisteredClass("DataClassStorageAlterDDL", dataClass));
  // As with the create DDL, the changes are gathered and read back as text without a Write.
  schema->Alter(alterKinds);
  return schema->DDL();
}

void TStorageService::DataClassStorageUpdate(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                             bool active) {
  SystemQuery("SYS$CLASS_STORAGE")
      ->Where("STORAGE", coEqual, Variant(storage->GetID()), {})
      ->And("CLS", coEqual, Variant(dataClass->GetID()), {})
      ->Update(std::vector<TParameterRec>{{"ACTV", Variant(std::string(active ? "T" : "F"))}});
  // The object's flag follows the row, so it keeps its old value when the update throws.
  storage->SetActive(active);
}

TRef<ISchemaVerifies> TStorageService::DataClassStorageVerify(const TRef<IDataClass>& dataClass,
                                                              const TRef<IStorage>& storage) {
  // Without a list the texts are not collected, but the returned result still holds its entries.
  return DataClassStorageVerify(dataClass, storage, nullptr);
}

TRef<ISchemaVerifies> TStorageService::DataClassStorageVerify(const TRef<IDataClass>& dataClass,
                                                              const TRef<IStorage>& storage,
                                                              std::vector<std::string>* messages) {
  const TRef<IDataClass> registered = RegisteredClass("DataClassStorageVerify", dataClass);
  TRef<ISchemaVerifies> result;
  std::string failure;
  try {
    result = fSession->AcquireTransaction()->Schema(storage, registered)->Verify();
  } catch (const std::exception& e) {
    failure = e.what();
    // The exception becomes a result with a single entry under the class's name, so the caller
    // receives an answer to show instead of an error.
    TRef<TSchemaVerifies> failed = MakeRef<TSchemaVerifies>(TRef<ISession>(fSession.get()), storage, registered);
    failed->Add(registered->GetName(), mdvNone, failure, nullptr);
    result = TRef<ISchemaVerifies>(failed.get());
  }
  // Verify may also give null without throwing; then nothing is recorded and the row keeps its
  // earlier state.
  if (!result) return nullptr;
  // A verification that could not run says nothing about the tables: the row stays not verified.
  if (!failure.empty())
    RecordVerification(registered, storage, "-", failure);
  else
    RecordVerification(registered, storage, StateOf(*result), result->Description());
  for (int32_t i = 0; i < result->Count(); ++i)
    if (const std::string text = result->ByIndex(i)->Description(); !text.empty()) Say(messages, text);
  return result;
}

}  // namespace kestrova
