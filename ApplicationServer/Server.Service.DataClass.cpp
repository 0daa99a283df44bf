// Server.Service.DataClass.cpp - the data-class service: classes, their texts and dependencies.
#include "Server.Service.DataClass.h"

#include <functional>
#include <memory>
#include <utility>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Condition.h"
#include "Common.Interfaces.Grantees.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Sorting.h"
#include "Common.Utils.Variants.h"
#include "Server.DataClass.h"
#include "Server.Storage.DataDriver.h"

namespace kestrova {

namespace {

// Keeps data classes as records of one class of classes, with their texts and lookup dependencies
// in two side tables, and keeps the node's registry in step with them. Add and edit first check
// the input and build a verified pending class, then write inside one bracket of the caller's
// transaction. The registry is changed only by work handed to TAfterCommit, so a rollback leaves
// it as it was. The metadata methods replace or read the stored texts and do not touch the
// registry. Texts and dependencies go to the primary storage of the class of classes, which
// ClassesClass and ClassStorage find or refuse.
constexpr const char* kTexts = "SYS$BINARIES";
// One row stands for one lookup field: CLASS_NAME and FIELD_NAME name the field, REF_CLASS_NAME
// and REF_FIELD_NAME what it looks up. Classes are held here by name and not by identifier, so a
// rename has to rewrite the rows of the class.
constexpr const char* kDependencies = "SYS$DEPENDENCY";

// Tests ASCII ranges only, so the result does not depend on a locale, and a byte of a multi-byte
// UTF-8 character counts as neither letter nor digit: a name with an accented letter is refused.
bool IsLetter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The name without the prefix of the system's classes ("SYS$", "LOG$", letter case ignored);
// systemPrefix says whether it had one.
std::string_view WithoutSystemPrefix(std::string_view name, bool& systemPrefix) {
  // Both prefixes are four characters long, which is what the substr(4) below relies on; a prefix
  // of another length needs its own cut. The result is a view into name and must not outlive it.
  systemPrefix = StartsText(name, "SYS$") || StartsText(name, "LOG$");
  return systemPrefix ? name.substr(4) : name;
}

// A letter, then letters, digits and "_".
bool IsPlainClassName(std::string_view name) noexcept {
  // The empty test has to come first, since front() of an empty view is undefined. It also refuses
  // a name that is nothing but a prefix: "SYS$" arrives here as an empty rest.
  if (name.empty() || !IsLetter(name.front())) return false;
  for (char c : name)
    if (!IsLetter(c) && !IsDigit(c) && c != '_') return false;
  return true;
}

// The text of a stream read whole from its start, as UTF-8 (an empty stream: an empty text).
Variant TextOf(TStream* stream) { return TVarUtils::StreamToVariantString(stream, false); }

// The whole stream's bytes, for a definition read again after the commit.
std::string BytesOf(TStream& stream) {
  return VarToStr(TVarUtils::StreamToVariantString(&stream, false));
}

// Runs work once the outermost level of transaction has committed: queued on the transaction
// when it can say so (the level is open), else at once by the caller after its own commit.
class TAfterCommit {
public:
  // Whether the transaction can report its commit is decided once, here; Queue then follows one of
  // two paths for the whole life of the object. The caller queues inside its bracket and calls Run
  // after it, and need not know which path applies.
  explicit TAfterCommit(const TRef<ITransaction>& transaction)
      : fCompletion(Supports<ITransactionCompletion>(transaction)) {}
  //! Inside the bracket: queues the work, or keeps it for Run.
  void Queue(std::function<void()> work) {
    // Queued work may run long after the calling method has returned, when an outer level commits.
    // It must therefore capture by value or by counted reference, never a reference to a local of
    // the method.
    if (fCompletion)
      fCompletion->AfterCommit(std::move(work));
    else
      fKept.push_back(std::move(work));
  }
  //! After the bracket: the work kept, when the transaction could not queue it.
  void Run() {
    // The list is emptied before the work starts, so a second Run, or one after a work has thrown,
    // repeats nothing. When the transaction took the work, the list is empty and Run does nothing.
    std::vector<std::function<void()>> kept;
    kept.swap(fKept);
    for (const std::function<void()>& work : kept) work();
  }

private:
  TRef<ITransactionCompletion> fCompletion;
  // Filled only when fCompletion is null. If the bracket throws, Run is not reached and the work
  // kept here is dropped with the object.
  std::vector<std::function<void()>> fKept;
};

// An empty base is none: the base column refers to a class name.
Variant BaseValue(const std::string& base) { return base.empty() ? Variant::Null() : Variant(base); }

}  // namespace

TDataClassService::~TDataClassService() = default;

// Raises also when the server has no registry at all. The public methods that use the registry
// call this first, which is why they go on to use it without a null test of their own.
TRef<IDataClass> TDataClassService::ClassesClass(const std::string& method) const {
  TRef<IServerDataClasses> classes = fServer->GetDataClasses();
  TRef<IDataClass> found = classes ? classes->GetByName(kDataClassSysClassName) : TRef<IDataClass>();
  if (!found) Error(method, std::string("The data class ") + kDataClassSysClassName + " is not registered");
  return found;
}

// Gives the primary storage as a list of one, the form in which the transaction's Query takes its
// storages. Statements built on it reach that storage alone, not the other working storages of the
// class.
std::vector<TRef<IStorage>> TDataClassService::ClassStorage(const TRef<IDataClass>& classes,
                                                            const std::string& method) const {
  TRef<IStorage> primary = classes->GetPrimaryStorage();
  if (!primary) Error(method, std::string("The data class ") + kDataClassSysClassName + " has no primary storage");
  return {primary};
}

// Tests the shape without the system prefix, but the length and the reserved words with it.
// "SYS$ORDER_1" is judged by "ORDER_1" and passes the shape test; "1ORDER" fails on its first
// character and "MY ORDER" on the blank.
void TDataClassService::CheckName(const std::string& method, const std::string& name) const {
  bool systemPrefix = false;
  const std::string_view rest = WithoutSystemPrefix(name, systemPrefix);
  // The name becomes the name of tables and files: plain names only.
  if (!IsPlainClassName(rest) || name.size() > kMaxClassNameLength || !SqlReservedWord(name).empty())
    Error(method, "The data class name \"" + name +
                      "\" is refused: a class is named by a letter, then letters, digits and \"_\", at most " +
                      std::to_string(kMaxClassNameLength) + " characters and no word of SQL");
  // Comes after the shape test, so a malformed name gets the same message from everyone. The node
  // itself and administrators may use the prefixes; any other session is refused.
  if (systemPrefix && !ActsForNode() && !fSession->Grantee()->IsAdministrator())
    Error(method, "The data class name \"" + name + "\" is refused: names beginning with \"SYS$\" or \"LOG$\" are "
                  "for administrators only");
}

// Builds a class object from the values given without registering it, so that a definition can be
// refused before a row is written. Add and edit also take the lookups from it, as the registry
// does not yet hold the new state of the class.
TRef<TDataClass> TDataClassService::PendingClass(const std::string& method, const std::string& id,
                                                const std::string& base, const std::string& name,
                                                const std::string& label, int32_t flags,
                                                const std::string& definition) const {
  TRef<TDataClass> pending = MakeRef<TDataClass>(fServer, nullptr);
  pending->Assign(id, base, name, label, flags);
  // Loading and verifying the fields are treated alike: either failure is raised again with the
  // operation and the class name in front, as the inner message alone need not say which class was
  // meant.
  try {
    TStringStream read(definition);
    pending->LoadDefinition(read, false);
    pending->GetFields()->Verify();
  } catch (const Exception& e) {
    Error(method + " " + name, "The definition of the data class " + name + " is refused: " + e.Message());
  }
  return pending;
}

// A plain insert that does not look for an existing row. A caller that replaces a text deletes the
// row of that type first; DataClassAdd need not, as its class is new.
void TDataClassService::InsertText(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storage,
                                   const std::string& id, int32_t type, const Variant& text) {
  transaction->Query(storage, kTexts, "", true)
      ->Insert(std::vector<TParameterRec>{Parameter("ID", Variant(id)), Parameter("TYP", Variant(type)),
                                          Parameter("BIN", text)});
}

// A negative type means every text of the class, which DataClassSetMetadata uses; a type of 0 or
// above narrows the delete to that one text.
void TDataClassService::DeleteTexts(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storage,
                                    const std::string& id, int32_t type) {
  TRef<IQuery> query = transaction->Query(storage, kTexts, "", true)->Where("ID", coEqual, Variant(id), {});
  if (type >= 0) query->And("TYP", coEqual, Variant(type), {});
  query->Delete();
}

// The texts have no time of their own in the filter of DataClassGetMetadata, which compares MDAT
// of the class's row. A change of the texts alone has to move that time, or a client asking for
// what changed since its last read would not get it.
void TDataClassService::StampChanged(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storage,
                                     const std::string& id) {
  transaction->Query(storage, kDataClassSysDataName, "", true)
      ->Where("ID", coEqual, Variant(id), {})
      ->Update(std::vector<TParameterRec>{Parameter("MDAT", Variant::FromDate(Now()))});
}

// ---------------------------------------------------------------------------------------------
// Classes

TRef<IData> TDataClassService::DataClassesRead(const TRef<ITransaction>& transaction, bool allClasses) {
  const TRef<IDataClass> classes = ClassesClass("DataClassesRead");
  // The last argument turns on row security, so it is the reverse of allClasses: true reads every
  // class, false only those the session's grantee may read.
  return IDataArrayHelper::First(
      RecordsRead(transaction, classes, nullptr, false, nullptr, nullptr, -1, !allClasses));
}

// Checks, then writes the record, the texts, the dependencies and the creator's right in one
// bracket, and registers the class after the commit. The layout and the script are optional and
// get no row when their stream is null; the definition is required. The attributes object of the
// caller is changed on the way.
void TDataClassService::DataClassAdd(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                                     const TRef<IParameters>& attributes, TStream* definition,
                                     TStream* attributesLayout, TStream* script,
                                     const TRef<IFileTransfer>& fileTransfer) {
  const std::string method = "DataClassAdd";
  const TRef<IDataClass> classes = ClassesClass(method);
  // Everything is checked before anything is written.
  if (dataClassID.empty()) Error(method, "The data class has no identifier");
  if (!attributes) Error(method, "The attributes of the data class are missing");
  // The four must exist but may be empty where that has a meaning: an empty BASE stands for a
  // class without a base, while a missing one is refused.
  for (const char* name : {"BASE", "NAME", "LABEL", "FLAGS"})
    if (!attributes->Exists(name)) Error(method, std::string("The attribute ") + name + " of the data class is missing");
  if (!definition) Error(method, "The definition of the data class is missing");
  const std::string base = V2Str(attributes->Value("BASE"));
  const std::string name = V2Str(attributes->Value("NAME"));
  const std::string label = V2Str(attributes->Value("LABEL"));
  const int32_t flags = V2Int(attributes->Value("FLAGS"), 0);
  CheckName(method, name);
  TRef<IServerDataClasses> registry = fServer->GetDataClasses();
  // Both the identifier and the name have to be free, and a base has to be registered already, so
  // a class cannot be added before the one it derives from.
  if (registry->GetByID(dataClassID))
    Error(method + " " + name, "A data class with the identifier " + dataClassID + " exists already");
  if (registry->GetByName(name)) Error(method + " " + name, "A data class named " + name + " exists already");
  if (!base.empty() && !registry->GetByName(base))
    Error(method + " " + name, "The base class " + base + " is not registered");
  // The class as it will be registered, read from the definition and verified, not yet seen by
  // the node: its lookups are written from it.
  const std::string text = BytesOf(*definition);
  // The stream is read once into text, and the verification, the stored row and the later
  // registration all use that copy. What is registered is thus exactly what was verified, and the
  // stream's position no longer matters.
  const TRef<TDataClass> pending = PendingClass(method, dataClassID, base, name, label, flags, text);

  // The record holds what the registry will: flags that are no number are 0.
  attributes->Add("BASE", BaseValue(base));
  attributes->Add("FLAGS", Variant(flags));
  // A new class is a change of the class list for the clients that ask for what changed since.
  if (!attributes->Exists("MDAT")) attributes->Add("MDAT", Variant::FromDate(Now()));
  const std::vector<TRef<IStorage>> storage = ClassStorage(classes, method);
  TAfterCommit after(transaction);
  Bracket(transaction, [&] {
    DocumentAdd(transaction, classes, dataClassID, attributes, fileTransfer, true);
    InsertText(transaction, storage, dataClassID, kDefinitionType, Variant(text));
    if (attributesLayout) InsertText(transaction, storage, dataClassID, kLayoutType, TextOf(attributesLayout));
    if (script) InsertText(transaction, storage, dataClassID, kScriptType, TextOf(script));
    // No old rows are given, so the lookups start with empty LABEL and JS and take their index in
    // the definition as POS.
    DataClassDependenciesEdit(transaction, TRef<IDataClass>(pending.get()), nullptr);
    const std::string grantee = fSession->Grantee()->GetName();
    // The creator gets the class whether or not SYS$CLASS has security.
    if (grantee != "root")
      fSession->Service()->New()->SecurityManagementService()->RightsOnObjectGrant(transaction, classes, dataClassID,
                                                                                   GranteeID(), grantee + ":Full");
    // Copies everything it needs, as it can run after this method has returned. Until then the
    // registry does not know the class, even for code later in the same outer transaction.
    after.Queue([registry, dataClassID, base, name, label, flags, text] {
      TStringStream stream(text);
      registry->Add(dataClassID, base, name, label, flags, &stream);
    });
  });
  after.Run();
}

// Replaces the definition and, where given, attributes and other texts of a registered class. What
// is missing from the attributes is taken from the registry. The dependencies are rebuilt from the
// new definition, and after the commit the registry is changed and the class verified on its
// storages.
void TDataClassService::DataClassEdit(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                                      const std::string& dataClassVersionID, const TRef<IParameters>& given,
                                      TStream* definition, TStream* attributesLayout, TStream* script,
                                      const TRef<IFileTransfer>& fileTransfer) {
  const std::string method = "DataClassEdit";
  const TRef<IDataClass> classes = ClassesClass(method);
  TRef<IServerDataClasses> registry = fServer->GetDataClasses();
  const TRef<IDataClass> dataClass = registry->GetByID(dataClassID);
  if (!dataClass) Error(method, "There is no data class with the identifier " + dataClassID);
  if (!definition) Error(method + " " + dataClass->GetName(), "The definition of the data class is missing");
  // Without attributes an edit changes the texts only. A parameter object the caller did give is
  // used as it is, so the changes made to it below are seen by the caller.
  const TRef<IParameters> attributes = given ? given : TRef<IParameters>(MakeRef<TParameters>().get());
  // Presence decides, not content: a key that is there wins even when its value is empty. An empty
  // BASE thus takes the base away, while a missing BASE keeps the present one.
  auto valueOr = [&](const char* key, const std::string& current) {
    return attributes->Exists(key) ? V2Str(attributes->Value(key)) : current;
  };
  const std::string current = dataClass->GetName();
  const std::string base = valueOr("BASE", dataClass->GetBaseClassName());
  const std::string name = valueOr("NAME", current);
  const std::string label = valueOr("LABEL", dataClass->GetLabel());
  const int32_t flags = attributes->Exists("FLAGS") ? V2Int(attributes->Value("FLAGS"), 0) : dataClass->GetFlags();
  // A class keeps a name it has; a new name is checked as an add's.
  if (name != current) {
    CheckName(method + " " + current, name);
    // Finding this very class under the new name is no conflict; only another class that holds the
    // name is.
    if (TRef<IDataClass> other = registry->GetByName(name); other && other.get() != dataClass.get())
      Error(method + " " + current, "A data class named " + name + " exists already");
  }
  const std::string text = BytesOf(*definition);
  const TRef<TDataClass> pending = PendingClass(method, dataClassID, base, name, label, flags, text);
  if (attributes->Exists("BASE")) attributes->Add("BASE", BaseValue(base));
  if (attributes->Exists("FLAGS")) attributes->Add("FLAGS", Variant(flags));

  const std::vector<TRef<IStorage>> storage = ClassStorage(classes, method);
  // Has to be asked before Bracket opens a level of its own, after which the transaction would be
  // seen as open in either case.
  const bool outermost = !transaction->InTransaction();
  // What the verification after the commit met, raised when this edit's level was the outermost.
  auto failures = std::make_shared<std::string>();
  TAfterCommit after(transaction);
  TRef<IServerSession> session = fSession;
  Bracket(transaction, [&] {
    // The old rows are read before the delete below, because LABEL, JS and POS are kept only there
    // and not in the definition. DataClassDependenciesEdit carries them over to the new rows.
    const TRef<IData> old = DataClassDependencysRead(transaction, dataClass, TDataClassTypes::DependencyRelation::IDependOnClasses);
    // Goes by the name before the edit. With a rename from "Order" to "Invoice" the rows of
    // "Order" go here, and the new ones are written under "Invoice", the name of the pending
    // class. Rows of lookups that the new definition has dropped go as well.
    transaction->Query(storage, kDependencies, "", true)->Where("CLASS_NAME", coEqual, Variant(current), {})->Delete();
    DocumentEdit(transaction, classes, dataClassID, dataClassVersionID, attributes, fileTransfer, false);
    transaction->Query(storage, kTexts, "", true)
        ->Where("ID", coEqual, Variant(dataClassID), {})
        ->And("TYP", coEqual, Variant(kDefinitionType), {})
        ->Update(std::vector<TParameterRec>{Parameter("BIN", Variant(text))});
    // A null stream keeps the stored layout. Delete and insert also serve a class that had no such
    // row so far, as an add writes one only when it is given a layout; the script below follows
    // the same rule.
    if (attributesLayout) {
      DeleteTexts(transaction, storage, dataClassID, kLayoutType);
      InsertText(transaction, storage, dataClassID, kLayoutType, TextOf(attributesLayout));
    }
    if (script) {
      DeleteTexts(transaction, storage, dataClassID, kScriptType);
      InsertText(transaction, storage, dataClassID, kScriptType, TextOf(script));
    }
    DataClassDependenciesEdit(transaction, TRef<IDataClass>(pending.get()), old);
    // Holds the session and the failure text by counted reference, as it may run at an outer
    // commit when this method and its locals are gone.
    after.Queue([registry, session, dataClassID, base, name, label, flags, text, failures] {
      TStringStream stream(text);
      const TRef<IDataClass> edited = registry->Edit(dataClassID, base, name, label, flags, &stream);
      if (!edited) return;
      // The class is verified as it now stands, in each of its storages.
      std::vector<TRef<IStorage>> storages = StoragesOf(edited->GetWorkingStorages());
      // Archive storages are verified too, after the working ones.
      for (const TRef<IStorage>& archive : StoragesOf(edited->GetArchiveStorages())) storages.push_back(archive);
      for (const TRef<IStorage>& each : storages) {
        // The change is already committed here, so an exception could not undo it and would only
        // keep the remaining storages from being verified. Each failure is logged and collected
        // instead; two failures give one text of two lines.
        try {
          session->Service()->New()->StorageService()->DataClassStorageVerify(edited, each);
        } catch (const std::exception& e) {
          const std::string failure = "The data class " + name + " was changed; its verification on storage " +
                                      each->GetName() + " failed: " + e.what();
          Log()->LogError("TDataClassService: " + failure, "");
          *failures += (failures->empty() ? "" : "\n") + failure;
        }
      }
    });
  });
  after.Run();
  // Raised at the outermost level only, where the work has run by now. The error reports a failed
  // verification, not a failed edit: the new definition stays stored and registered. Inside an
  // outer transaction the log alone tells of it.
  if (outermost && !failures->empty()) Error(method + " " + name, *failures);
}

// The record and the registry entry go by identifier, the rows of SYS$LOCAL by name, so the caller
// has to pass the two of the same class. The registry lets go of the class only after the commit;
// a rollback leaves it registered.
void TDataClassService::DataClassDelete(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                                        const std::string& dataClassName) {
  const std::string method = "DataClassDelete";
  const TRef<IDataClass> classes = ClassesClass(method);
  TRef<IServerDataClasses> registry = fServer->GetDataClasses();
  const TRef<IStorage> system = fServer->GetSystemStorage();
  TAfterCommit after(transaction);
  Bracket(transaction, [&] {
    RecordDelete(transaction, classes, dataClassID);
    // Skipped when the server has no system storage; the class itself is deleted all the same.
    if (system)
      transaction->Query({system}, "SYS$LOCAL", "", true)
          ->Where("TEXTOBJ", coEqual, Variant(dataClassName), {})
          ->Delete();
    after.Queue([registry, dataClassID] { registry->Delete(dataClassID); });
  });
  after.Run();
}

// ---------------------------------------------------------------------------------------------
// Texts

TRef<IClassMetadatas> TDataClassService::DataClassGetMetadata(const TRef<ITransaction>& transaction,
                                                              const TRef<IDataClass>& dataClass,
                                                              TDateTime modifiedAfter) {
  // Reads the text rows and folds them into one item for each class. A null dataClass means all
  // classes and a modifiedAfter of 0 no time limit; both filters may apply together. A class
  // without a text row gets no item.
  const std::string method = "DataClassGetMetadata";
  const TRef<IDataClass> classes = ClassesClass(method);
  TRef<TClassMetadatas> result = MakeRef<TClassMetadatas>();
  const std::vector<TRef<IStorage>> storage = ClassStorage(classes, method);
  const std::string table = kTexts;
  Bracket(transaction, [&] {
    TRef<IQuery> query = transaction->Query(storage, kTexts, "", true);
    // The join is made only for a dated read. The comparison is strict: a class stamped exactly at
    // modifiedAfter is not returned.
    const bool dated = modifiedAfter != 0;
    if (dated) {
      query->Join(kDataClassSysDataName, "", "inner join")->On(table + ".ID", "SYS$DATA.ID");
      query->Where("SYS$DATA.MDAT", coGreaterThan, Variant::FromDate(modifiedAfter), {});
    }
    // The column is named with its table: with the join, "ID" alone would name two.
    if (dataClass) {
      // The link is needed only when the time condition stands before it; without a date the
      // identifier is the first condition.
      if (dated) query->And();
      query->Where(table + ".ID", coEqual, Variant(dataClass->GetID()), {});
    }
    // The loop below starts a new item whenever the identifier changes, so the rows of one class
    // have to be neighbours. Without this order a class could end up split over several items.
    query->OrderBy(table + ".ID", "asc");
    const TRef<IData> rows = IDataArrayHelper::First(query->Select(std::vector<std::string>{table + ".*"}));
    std::string previous;
    TClassMetadata* item = nullptr;
    for (int32_t r = 0, n = rows ? rows->GetRecordsCount() : 0; r < n; ++r) {
      const std::string id = V2Str(rows->GetValueByName(r, "ID"));
      if (!item || id != previous) {
        item = result->Add();
        item->SetID(id);
        previous = id;
      }
      const std::string text = TVarUtils::VariantToString(rows->GetValueByName(r, "BIN"), "");
      // A missing type becomes -1 and, like an unknown one, falls to the default: the row is
      // passed over, though its class already has an item by then.
      switch (V2Int(rows->GetValueByName(r, "TYP"), -1)) {
        case kDefinitionType: item->SetDefinition(text); break;
        case kLayoutType: item->SetLayout(text); break;
        case kScriptType: item->SetScript(text); break;
        default: break;
      }
    }
  });
  return TRef<IClassMetadatas>(result.get());
}

// Replaces all texts of the class at once: whatever was stored is deleted and three rows are
// written, also for an empty layout or script. To change the script alone and keep the rest,
// DataClassSaveScript is the one to use.
void TDataClassService::DataClassSetMetadata(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                             const std::string& definition, const std::string& attributesLayout,
                                             const std::string& script) {
  const std::string method = "DataClassSetMetadata";
  if (!dataClass) Error(method, "The data class is missing");
  const std::vector<TRef<IStorage>> storage = ClassStorage(ClassesClass(method), method);
  const std::string id = dataClass->GetID();
  Bracket(transaction, [&] {
    DeleteTexts(transaction, storage, id, -1);
    InsertText(transaction, storage, id, kDefinitionType, Variant(definition));
    InsertText(transaction, storage, id, kLayoutType, Variant(attributesLayout));
    InsertText(transaction, storage, id, kScriptType, Variant(script));
    StampChanged(transaction, storage, id);
  });
}

void TDataClassService::DataClassSaveScript(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                            TStream* script) {
  const std::string method = "DataClassSaveScript";
  if (!dataClass) Error(method, "The data class is missing");
  const std::vector<TRef<IStorage>> storage = ClassStorage(ClassesClass(method), method);
  const std::string id = dataClass->GetID();
  Bracket(transaction, [&] {
    // A null stream changes nothing, not even the modification time. A stream that is there but
    // empty does replace the script, with an empty text.
    if (!script) return;
    DeleteTexts(transaction, storage, id, kScriptType);
    InsertText(transaction, storage, id, kScriptType, TextOf(script));
    StampChanged(transaction, storage, id);
  });
}

// ---------------------------------------------------------------------------------------------
// Dependencies

TRef<IData> TDataClassService::DataClassDependencysRead(const TRef<ITransaction>& transaction,
                                                        const TRef<IDataClass>& dataClass,
                                                        TDataClassTypes::DependencyRelation relation) {
  // Reads the rows of one class from either side. With IDependOnClasses they are its own lookups;
  // otherwise those of other classes that point to it.
  const std::string method = "DataClassDependencysRead";
  if (!dataClass) Error(method, "The data class is missing");
  const std::vector<TRef<IStorage>> storage = ClassStorage(ClassesClass(method), method);
  const bool mine = relation == TDataClassTypes::DependencyRelation::IDependOnClasses;
  return Bracket(transaction, [&] {
    TRef<IQuery> query = transaction->Query(storage, kDependencies, "", true)
                             ->Where(mine ? "CLASS_NAME" : "REF_CLASS_NAME", coEqual, Variant(dataClass->GetName()), {});
    query->OrderBy("POS", "asc");
    // For the reverse direction the columns swap names, so CLASS_NAME is the class asked about
    // either way. A row for field F of class A looking up G of B reads, when asked for B, as B, G,
    // A, F.
    const std::vector<std::string> columns =
        mine ? std::vector<std::string>{"CLASS_NAME", "FIELD_NAME", "REF_CLASS_NAME", "REF_FIELD_NAME",
                                        "LABEL",      "JS",         "REF_TYPE",       "POS"}
             : std::vector<std::string>{"REF_CLASS_NAME AS CLASS_NAME", "REF_FIELD_NAME AS FIELD_NAME",
                                        "CLASS_NAME AS REF_CLASS_NAME", "FIELD_NAME AS REF_FIELD_NAME",
                                        "LABEL",
                                        "JS",
                                        "REF_TYPE",
                                        "POS"};
    return IDataArrayHelper::First(query->Select(columns));
  });
}

void TDataClassService::DataClassDependencyEdit(const TRef<ITransaction>& transaction, const std::string& label,
                                                const std::string& jsName, const TRef<IDataClass>& dataClass,
                                                const std::string& fieldName, const TRef<IDataClass>& refDataClass,
                                                const std::string& refFieldName, TDataClassTypes::DependencyType type,
                                                TDataClassTypes::DependencyRelation relation, int32_t position) {
  // Writes one lookup, replacing the row of the same field if there is one. With the other
  // relation the two sides change places first, so the stored row has the same form from whichever
  // side the caller describes it.
  const std::string method = "DataClassDependencyEdit";
  if (!dataClass || !refDataClass) Error(method, "The data class or the referenced data class is missing");
  const std::vector<TRef<IStorage>> storage = ClassStorage(ClassesClass(method), method);
  const bool mine = relation == TDataClassTypes::DependencyRelation::IDependOnClasses;
  // The row belongs to the side that has the lookup field.
  const std::string owner = mine ? dataClass->GetName() : refDataClass->GetName();
  const std::string ownerField = mine ? fieldName : refFieldName;
  const std::string other = mine ? refDataClass->GetName() : dataClass->GetName();
  const std::string otherField = mine ? refFieldName : fieldName;
  Bracket(transaction, [&] {
    // Class and field name are the key of the replacement: the delete finds nothing for a new
    // lookup, and a field that now looks up another class loses its old target.
    transaction->Query(storage, kDependencies, "", true)
        ->Where("CLASS_NAME", coEqual, Variant(owner), {})
        ->And("FIELD_NAME", coEqual, Variant(ownerField), {})
        ->Delete();
    transaction->Query(storage, kDependencies, "", true)
        ->Insert(std::vector<TParameterRec>{
            Parameter("CLASS_NAME", Variant(owner)), Parameter("FIELD_NAME", Variant(ownerField)),
            Parameter("REF_CLASS_NAME", Variant(other)), Parameter("REF_FIELD_NAME", Variant(otherField)),
            Parameter("LABEL", Variant(label)), Parameter("JS", Variant(jsName)),
            Parameter("REF_TYPE", Variant(static_cast<int32_t>(type))), Parameter("POS", Variant(position))});
  });
}

// Writes a row for every lookup of the definition whose target can be found. It deletes no rows of
// dropped lookups; DataClassEdit has removed the old ones before the call.
void TDataClassService::DataClassDependenciesEdit(const TRef<ITransaction>& transaction,
                                                  const TRef<IDataClass>& dataClass,
                                                  const TRef<IData>& oldDependencies) {
  if (!dataClass) Error("DataClassDependenciesEdit", "The data class is missing");
  TRef<IServerDataClasses> registry = fServer->GetDataClasses();
  const std::vector<TDataClassDependence> dependences = dataClass->GetDefinition()->Dependences();
  for (size_t i = 0; i < dependences.size(); ++i) {
    const TDataClassDependence& dependence = dependences[i];
    std::string label, jsName;
    // The index is only the default. A field found among the old rows keeps its POS: if it had 5
    // and now stands first in the definition, 5 is written and not 0. An old POS that is no number
    // falls back to the index.
    int32_t position = static_cast<int32_t>(i);
    for (int32_t r = 0, n = oldDependencies ? oldDependencies->GetRecordsCount() : 0; r < n; ++r) {
      // Old and new rows are matched by field name alone, so a renamed field counts as new and
      // starts with empty LABEL and JS.
      if (V2Str(oldDependencies->GetValueByName(r, "FIELD_NAME")) != dependence.SrcField) continue;
      label = V2Str(oldDependencies->GetValueByName(r, "LABEL"));
      jsName = V2Str(oldDependencies->GetValueByName(r, "JS"));
      position = V2Int(oldDependencies->GetValueByName(r, "POS"), position);
      break;
    }
    // A lookup of the class itself finds it before the registry does (an add registers it only
    // after the commit).
    TRef<IDataClass> looked = SameText(dependence.RefClass, dataClass->GetName())
                                  ? dataClass
                                  : (registry ? registry->GetByName(dependence.RefClass) : TRef<IDataClass>());
    // A lookup to a class the registry does not know is passed over without an error. Its index
    // stays unused: of three new lookups with the second unknown, the others get 0 and 2.
    if (!looked) continue;
    DataClassDependencyEdit(transaction, label, jsName, dataClass, dependence.SrcField, looked, dependence.RefField,
                            dependence.Type, TDataClassTypes::DependencyRelation::IDependOnClasses, position);
  }
}

}  // namespace kestrova
