// Server.Service.Settings.cpp - the node's settings, cached.
#include "Server.Service.Settings.h"

#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "Common.Data.h"
#include "Common.Parameters.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Text.h"
#include "Server.Storage.DataDriver.h"

namespace kestrova {

namespace {

constexpr const char* kTable = "SYS$META";
constexpr size_t kMaxName = 50;
constexpr size_t kMaxValue = 255;

bool IsReadOnlyName(const std::string& name) { return name == "id" || name == "version"; }

// The length is tested first because the subtraction would wrap around for a text shorter than the
// suffix. Letter case is ignored, so "Mail-Password" ends with "-password".
bool EndsWithText(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && SameText(text.substr(text.size() - suffix.size()), suffix);
}

// A set of the source's fields holding the rows the filter keeps, its look-up of names built, so
// that readers on many threads only ever read it.
TRef<IData> CopyOf(const TRef<IData>& source, bool withSecrets) {
  TRef<TData> copy = MakeRef<TData>();
  const int32_t fields = source ? source->GetFieldsCount() : 0;
  // Without a source, or with one that has no fields, the copy still gets the columns NAME and
  // VAL, so a reader finds them in an empty set too.
  if (fields == 0) {
    copy->GetFields()->Add("NAME");
    copy->GetFields()->Add("VAL");
  }
  for (int32_t f = 0; f < fields; ++f) copy->GetFields()->Add(source->GetFields()->Get(f));
  // The target row is counted apart from the source row, so that rows left out leave no gap: if
  // source row 1 of 0 to 2 is a secret, source row 2 becomes row 1 of the copy.
  int32_t row = 0;
  for (int32_t r = 0, n = source ? source->GetRecordsCount() : 0; r < n; ++r) {
    if (!withSecrets && TSettingsService::IsSecretName(VarToStr(source->GetValueByName(r, "NAME")))) continue;
    for (int32_t f = 0; f < fields; ++f) copy->SetValue(row, f, source->GetValue(r, f));
    ++row;
  }
  // The result is dropped; the call is made for the look-up it builds, while no other thread can
  // see the set yet.
  copy->IndexOfField("NAME");
  return TRef<IData>(copy.get());
}

}  // namespace

TSettingsService::TSettingsService(IksServer* server, const TRef<IServerSession>& session)
    : TBaseService(server, session) {}

TSettingsService::~TSettingsService() = default;

bool TSettingsService::IsSecretName(const std::string& name) {
  if (SameText(name, "openai-auth")) return true;
  for (const char* suffix : {"-auth", "-password", "-secret", "-token"})
    if (EndsWithText(name, suffix)) return true;
  return false;
}

void TSettingsService::Fill() {
  // The test is repeated under the writer side: of two readers that both found the cache empty,
  // the second gets here after the first has filled it and must not query again.
  if (fAll) return;
  std::vector<TRef<IData>> answer = fSession->AcquireTransaction()
                                        ->Query({fServer->GetSystemStorage()}, kTable, "", true)
                                        ->Select(std::vector<std::string>{"*"});
  TRef<IData> rows = IDataArrayHelper::First(answer);
  // fAll is the mark of a filled cache and is therefore set last. If either copy raises, it stays
  // empty and the next read starts over.
  fPublic = CopyOf(rows, false);
  fAll = CopyOf(rows, true);
}

TRef<IData> TSettingsService::SettingsRead(const TRef<IServerSession>& caller) {
  const bool everything = IsAdministratorSession(caller);
  {
    // The inner block gives up the shared side before the writer side is asked for; a thread
    // holding the one while waiting for the other would wait for itself.
    std::shared_lock<TLightweightMREW> read(fLock);
    if (fAll) return everything ? fAll : fPublic;
  }
  std::unique_lock<TLightweightMREW> write(fLock);
  Fill();
  return everything ? fAll : fPublic;
}

void TSettingsService::SettingsUpdate(const std::string& name, const std::string& value) {
  if (IsReadOnlyName(name)) throw Exception("You cannot change readonly settings.");
  if (CodePointCount(name) > kMaxName)
    Error("SettingsUpdate", "The setting name " + name + " is longer than " + std::to_string(kMaxName) + " characters.");
  if (CodePointCount(value) > kMaxValue)
    Error("SettingsUpdate",
          "The value of the setting " + name + " is longer than " + std::to_string(kMaxValue) + " characters.");
  std::unique_lock<TLightweightMREW> write(fLock);
  // The cache is emptied before the statements run, so a failed update costs one more read of the
  // table but leaves no outdated set. The checks above come earlier, so a refused name or value
  // keeps the cache.
  fAll = nullptr;
  fPublic = nullptr;
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  const std::vector<TRef<IStorage>> storages{fServer->GetSystemStorage()};
  Bracket(transaction, [&] {
    // Delete and insert serve a new name and an existing one alike, and leave a single row for the
    // name.
    transaction->Query(storages, kTable, "", true)
        ->Where("NAME", coEqual, Variant(name), TConditionValue::Flags{})
        ->Delete();
    // The operation log shows the values a statement is bound to: a secret's is bound as one,
    // which the log masks.
    TRef<TParameters> values = MakeRef<TParameters>();
    values->Add("NAME", Variant(name));
    if (IsSecretName(name))
      values->Add("VAL", Variant(value), std::string(kSecretParameterKind));
    else
      values->Add("VAL", Variant(value));
    // The statement is given as text with bound parameters because the kind that marks a secret is
    // carried by the parameter set.
    transaction->ExecuteSQL(storages, std::string("insert into ") + kTable + " (NAME, VAL) values (:NAME, :VAL)",
                            TRef<IParameters>(values.get()));
  });
}

void TSettingsService::SettingsDelete(const std::string& name) {
  if (IsReadOnlyName(name)) throw Exception("You cannot delete readonly settings.");
  std::unique_lock<TLightweightMREW> write(fLock);
  fAll = nullptr;
  fPublic = nullptr;
  // A single statement needs no Bracket, unlike the pair in SettingsUpdate. A name without a row
  // deletes nothing, but the cache is still read again.
  fSession->AcquireTransaction()
      ->Query({fServer->GetSystemStorage()}, kTable, "", true)
      ->Where("NAME", coEqual, Variant(name), TConditionValue::Flags{})
      ->Delete();
}

}  // namespace kestrova
