// v8.wrappers.DocumentFiles.cpp - the script classes of document files: "DocumentFile" (one
// file, folder, link or version of a document, TDocumentFile) and "DocumentFiles" (a list of
// them, TDocumentFiles). Nearly every member is one call of the file model; conversion and
// signing settle a promise from the model's callbacks, adding takes a file or a path, and every
// local file a member reads is asked of the process's file-system policy first.
#include <filesystem>
#include <memory>
#include <vector>

#include "Client.Certificate.h"
#include "Client.Command.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.DataRecord.h"
#include "Client.DocumentFile.h"
#include "Client.DocumentFiles.h"
#include "Client.Session.h"
#include "Common.Exception.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Variants.h"
#include "v8.Binding.h"
#include "v8.wrappers.FileSystemPolicy.h"
#include "v8.wrappers.classes.h"
#include "v8.wrappers.table.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAddRefused =
    "Invalid parameter! DocumentFiles.Add(fileOrFilePath) method accepts only file path or other file object as "
    "parameter.";

//! A promise settled once by the first of the model's two callbacks, or by the model's own
//! exception; the resolver goes with the settling.
class TSettleOnce {
public:
  explicit TSettleOnce(Tv8Context* context) : fResolver(context->NewPromiseResolver()) { fResolver->MakeStrong(); }
  TRef<Tv8Promise> Promise() { return fResolver->GetPromise(); }
  void Resolve() {
    if (!fResolver) return;
    const TRef<Tv8PromiseResolver> resolver = std::move(fResolver);
    resolver->Resolve<Variant>(Variant());
    resolver->MakeWeak();
  }
  void Reject(const std::string& message) {
    if (!fResolver) return;
    const TRef<Tv8PromiseResolver> resolver = std::move(fResolver);
    resolver->Reject(message);
    resolver->MakeWeak();
  }

private:
  TRef<Tv8PromiseResolver> fResolver;
};

//! Runs one of the model's asynchronous operations with a success and an error callback over a
//! promise: its failures, thrown or called back, reject the promise and never reach the script.
template <class Start>
TRef<Tv8Promise> Settled(Tv8Context* context, Start&& start) {
  auto settle = std::make_shared<TSettleOnce>(context);
  const TRef<Tv8Promise> promise = settle->Promise();
  try {
    start([settle] { settle->Resolve(); },
          [settle](TErrorData& error) { settle->Reject(error._error ? Utf16ToUtf8(error._error) : std::string()); });
  } catch (const std::exception& failure) {
    settle->Reject(failure.what());
  }
  return promise;
}

//! The local file a member reads: in a confined run only one the policy lets it read, as the
//! policy resolved it.
std::string ReadablePath(const std::string& path) { return FileSystemPolicy().CheckRead(path); }

//! The file of a list at an index, undefined outside it.
Variant FileAt(TDocumentFiles* files, int32_t index) {
  if (index < 0 || index >= files->Count()) return Variant();
  return Variant::FromObject(files->GetFile(index));
}

void DeleteAt(TDocumentFiles* files, int32_t index) {
  if (index >= 0 && index < files->Count()) files->Delete(index);
}

}  // namespace

TDocumentFile* TDocumentFilesJS::_add(Tv8Context*, TDocumentFiles* self, const Variant& fileOrPath) {
  if (auto* file = TTypeHelper::VariantAsObject<TDocumentFile>(fileOrPath)) return self->Add(file);
  if (!fileOrPath.IsString()) throw Tv8Exception(v8ErrorRefused, kAddRefused);
  const std::string text = V2Str(fileOrPath);
  const fs::path path(text);
  if (path.is_absolute()) {
    // A confined run learns nothing of a path it may not read, not even whether it exists.
    const std::string readable = ReadablePath(text);
    std::error_code ec;
    if (fs::is_regular_file(readable, ec)) return self->Add(path.filename().string(), readable);
    // A whole absolute path would name a file outside its document's folder: the file takes the
    // path's last element as its name.
    return self->Add(path.filename().string(), std::string());
  }
  return self->Add(text, std::string());
}

void BindDocumentFileChain(TClassTemplate<void>* classTemplate) {
  using F = TDocumentFile;
  using H = TDocumentFileHelper;
  auto* file = As<F>(classTemplate);
  // The path is not used: the new file has neither name nor content until the script gives them.
  file->New<Variant>(
          [](Tv8Context* c, const std::string&, void*, const Variant&) {
            F* made = ::kestrova::New<F>(&ScriptSession(c), nullptr, nullptr, nullptr);
            made->js_context(c);
            return made;
          },
          "constructor( filePath: string )")
      ->Property<std::string>("id", [](Tv8Context*, F* s) { return s->GetID(); }, {}, "readonly id: string")
      ->Property<std::string>("archiveId", [](Tv8Context*, F* s) { return s->ArchiveID(); }, {},
                              "readonly archiveId: string")
      ->Property<std::string>(
          "name", [](Tv8Context*, F* s) { return s->GetName(); },
          [](Tv8Context*, F* s, const std::string& v) { s->SetName(v); }, "name: string")
      ->Property<std::string>(
          "shortName", [](Tv8Context*, F* s) { return s->GetShortName(); },
          [](Tv8Context*, F* s, const std::string& v) { s->SetShortName(v); }, "shortName: string")
      ->Property<std::string>(
          "ext", [](Tv8Context*, F* s) { return s->GetExt(); },
          [](Tv8Context*, F* s, const std::string& v) { s->SetExt(v); }, "ext: string")
      ->Property<std::string>("nameWithoutExtension", [](Tv8Context*, F* s) { return s->GetNameWithoutExtension(); },
                              {}, "readonly nameWithoutExtension: string")
      ->Property<std::string>("shortNameWithoutExtension",
                              [](Tv8Context*, F* s) { return s->GetShortNameWithoutExtension(); }, {},
                              "readonly shortNameWithoutExtension: string")
      ->Property<std::string>("hash", [](Tv8Context*, F* s) { return s->Hash(); }, {}, "readonly hash: string")
      ->Property<std::string>("lastSignedHash", [](Tv8Context*, F* s) { return s->LastSignedHash(); }, {},
                              "readonly lastSignedHash: string")
      ->Property<std::string>("path", [](Tv8Context*, F* s) { return s->Path(); }, {}, "readonly path: string")
      ->Property<std::string>(
          "icon", [](Tv8Context*, F* s) { return s->GetIsFolder() ? std::string("folder") : "file" + s->GetExt(); }, {},
          "readonly icon: string")
      ->Property<TGrantee*>("versionCreator", [](Tv8Context*, F* s) -> TGrantee* { return s->VersionCreator(); }, {},
                            "readonly versionCreator: __grantee")
      ->Property<int32_t>("versionMajor", [](Tv8Context*, F* s) { return s->VersionMajor(); }, {},
                          "readonly versionMajor: number")
      ->Property<int32_t>("versionMinor", [](Tv8Context*, F* s) { return s->VersionMinor(); }, {},
                          "readonly versionMinor: number")
      ->Property<int32_t>("versionBuild", [](Tv8Context*, F* s) { return s->VersionBuild(); }, {},
                          "readonly versionBuild: number")
      ->Property<bool>("isFolder", [](Tv8Context*, F* s) { return s->GetIsFolder(); }, {}, "readonly isFolder: boolean")
      ->Property<bool>("isLink", [](Tv8Context*, F* s) { return s->IsLink(); }, {}, "readonly isLink: boolean")
      ->Property<bool>("isReadOnly", [](Tv8Context*, F* s) { return s->TRecord::ReadOnly(); }, {},
                       "readonly isReadOnly: boolean")
      ->Property<bool>("isCheckedOut", [](Tv8Context*, F* s) { return s->IsDocumentCheckedOut(); }, {},
                       "readonly isCheckedOut: boolean")
      ->Property<bool>("isCheckedOutByMe", [](Tv8Context*, F* s) { return s->IsDocumentCheckedOutByMe(); }, {},
                       "readonly isCheckedOutByMe: boolean")
      ->Property<bool>("isCheckedOutNOTByMe", [](Tv8Context*, F* s) { return s->IsDocumentCheckedOutNOTByMe(); }, {},
                       "readonly isCheckedOutNOTByMe: boolean")
      ->Property<bool>("isNew", [](Tv8Context*, F* s) { return s->IsNew(); }, {}, "readonly isNew: boolean")
      ->Property<bool>("isModified", [](Tv8Context*, F* s) { return s->IsModified(); }, {},
                       "readonly isModified: boolean")
      ->Property<bool>("isModifiedLocally", [](Tv8Context*, F* s) { return s->IsModifiedLocally(); }, {},
                       "/*isModifiedLocally => isModified + checks for files changes regardless of whether they are "
                       "checked out or not*/\r  isModifiedLocally: boolean")
      ->Property<bool>("isChanged", [](Tv8Context*, F* s) { return s->IsChanged(); }, {},
                       "/*isChanged => isNew or isModified*/\r  readonly isChanged: boolean")
      ->Property<bool>("isChangedLocally", [](Tv8Context*, F* s) { return s->IsChangedLocally(); }, {},
                       "/*isChangedLocally => isNew or isModified + checks for files changes regardless of whether "
                       "they are checked out or not*/\r  readonly isChangedLocally: boolean")
      ->Property<bool>("isSigned", [](Tv8Context*, F* s) { return s->IsSigned(); }, {}, "readonly isSigned: boolean")
      ->Property<bool>(
          "isCompressed", [](Tv8Context*, F* s) { return s->GetIsCompressed(); },
          [](Tv8Context*, F* s, const bool& v) { s->SetIsCompressed(v); }, "isCompressed: boolean")
      ->Property<bool>(
          "isEncrypted", [](Tv8Context*, F* s) { return s->GetIsEncrypted(); },
          [](Tv8Context*, F* s, const bool& v) { s->SetIsEncrypted(v); }, "isEncrypted: boolean")
      ->Property<bool>("isLatestVersion", [](Tv8Context*, F* s) { return H::IsLatestVersion(s); }, {},
                       "isLatestVersion: boolean")
      ->Property<double>("size", [](Tv8Context*, F* s) { return static_cast<double>(s->GetSize()); }, {},
                         "readonly size: number")
      ->Property<Tv8DateTime>("lastWriteTime", [](Tv8Context*, F* s) { return Tv8DateTime(s->LastWriteTime()); }, {},
                              "readonly lastWriteTime: Date")
      ->Property<Tv8DateTime>("signTime", [](Tv8Context*, F* s) { return Tv8DateTime(s->SignTime()); }, {},
                              "readonly signTime: Date")
      ->Property<bool>("canSign", [](Tv8Context*, F* s) { return s->CanSign(); }, {}, "readonly canSign: boolean")
      ->Function<void>("delete", [](Tv8Context*, F* s) { s->Delete(); }, "delete(): void")
      ->Function<void>("retrieve", [](Tv8Context*, F* s) { s->Retrieve(false, std::string()); }, "retrieve(): void")
      ->Function<void, std::string>(
          "replace", [](Tv8Context*, F* s, const std::string& path) { s->ReplaceFile(ReadablePath(path)); },
          "replace( filePath: string ): void")
      ->Function<TRef<Tv8Promise>, TDataRecord*>(
          "signAsync",
          [](Tv8Context* c, F* s, TDataRecord* const& certificate) {
            return Settled(c, [s, certificate](TSuccessCallback<> done, TErrorCallback failed) {
              s->Sign(dynamic_cast<TCertificate*>(certificate), std::move(done), std::move(failed));
            });
          },
          "signAsync( certificate: any ): Promise<void>")
      // The promise goes to the script, so that it can await the conversion or see why it failed;
      // a script that ignores it loses nothing: its failures are a rejection, never a throw.
      ->Function<TRef<Tv8Promise>, std::string, std::string>(
          "convert",
          [](Tv8Context* c, F* s, const std::string& format, const std::string& outputPath) {
            return Settled(c, [s, format, outputPath](TSuccessCallback<> done, TErrorCallback failed) {
              s->Convert(format, outputPath, std::move(done), std::move(failed));
            });
          },
          "convert( toFormat: string, outputPath: string ): Promise<void>")
      ->Property<TDocumentFiles*>("files", [](Tv8Context*, F* s) { return s->Files(); }, {},
                                  "readonly files: DocumentFiles")
      ->Property<TDataRecord*>("document", [](Tv8Context*, F* s) { return H::Document(s); }, {},
                               "readonly document: __Record")
      ->Property<Variant>(
          "container",
          [](Tv8Context*, F* s) {
            TObject* container = H::Container(s);
            return container ? Variant::FromObject(container) : Variant();
          },
          {},
          "/*container => parent folder or document itself*/\r  readonly container: any /* DocumentFile | "
          "__Record*/")
      ->Property<TDocumentFiles*>("versions", [](Tv8Context*, F* s) { return s->Versions(); }, {},
                                  "readonly versions: DocumentFiles")
      // The file's commands as "Command" objects. The list made here holds the only references,
      // so that the array takes its own: a plain object reference was read after the list went.
      ->Property<Variant>(
          "commands",
          [](Tv8Context*, F* s) {
            const TCommandList list = H::Commands(s);
            std::vector<TInterfacedObject*> commands;
            for (const TRef<ICommand>& command : list)
              if (auto* object = dynamic_cast<TInterfacedObject*>(command.get())) commands.push_back(object);
            Variant array = Variant::CreateArray(varVariant, 0, static_cast<int32_t>(commands.size()) - 1);
            for (size_t i = 0; i < commands.size(); ++i)
              array.ArrayPut(static_cast<int32_t>(i), commands[i]->AsVariant());
            return array;
          },
          {},
          "readonly commands: Command[]")
      ->Function<void>("revertoToThis", [](Tv8Context*, F* s) { s->RevertToThisVersion(); }, "revertoToThis(): void");
}

void BindDocumentFilesChain(TClassTemplate<void>* classTemplate) {
  using L = TDocumentFiles;
  As<L>(classTemplate)
      ->New<>([](Tv8Context* c, const std::string&, void*) {
        L* made = ::kestrova::New<L>(&ScriptSession(c), nullptr, nullptr);
        made->js_context(c);
        return made;
      })
      ->Function<L*>("__clone",
                     [](Tv8Context* c, L* s) {
                       const TRef<TRecords> clone = s->CreateRecords();
                       auto* list = dynamic_cast<L*>(clone.get());
                       if (!list) return static_cast<L*>(nullptr);
                       list->js_context(c);
                       // Wrapped before this hold on it goes: the script object keeps the list.
                       Tv8ObjectHelper::EnsureV8Object(list);
                       return list;
                     })
      ->Function<TDocumentFile*, TDocumentFile*>(
          "append",
          [](Tv8Context*, L* s, TDocumentFile* const& file) -> TDocumentFile* {
            if (!file) return nullptr;
            s->Append(TRef<TRecord>(file), false, false, true);
            return file;
          })
      ->Function<TDocumentFile*, Variant>("add", &TDocumentFilesJS::_add,
                                          "add( fileOrFilePath: string | DocumentFile ): DocumentFile")
      ->Function<TDocumentFile*, TDocumentFile*>(
          "link", [](Tv8Context*, L* s, TDocumentFile* const& file) { return s->AddLink(file); },
          "link( file: DocumentFile ): DocumentFile")
      ->Function<void, bool>(
          "refresh", [](Tv8Context*, L* s, const bool& clearCache) { s->Refresh(clearCache); },
          "refresh( clearCache: boolean ): void")
      ->Function<void, int32_t>("delete", [](Tv8Context*, L* s, const int32_t& index) { DeleteAt(s, index); })
      ->Function<void>("deleteAll", [](Tv8Context*, L* s) { s->DeleteAll(); }, "deleteAll(): void")
      ->IndexedProperty<Variant>([](Tv8Context*, L* s, int32_t index) { return FileAt(s, index); }, nullptr,
                                 [](Tv8Context*, L* s) { return s->Count(); },
                                 [](Tv8Context*, L* s, int32_t index) { DeleteAt(s, index); });
}

}  // namespace kestrova
