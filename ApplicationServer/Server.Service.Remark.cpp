// Server.Service.Remark.cpp - the remark service: reading, adding and deleting the remarks of a
// record.
#include "Server.Service.Remark.h"

#include <algorithm>
#include <numeric>

#include "Common.Interfaces.Grantees.h"
#include "Common.Rtl.StringList.h"
#include "Common.Utils.h"

namespace kestrova {

namespace {

// Keeps remarks as rows found by record identifier and date, through the transaction the caller
// passes in. Reading may span several storages and then sorts the combined rows again in memory,
// while adding and deleting touch the primary storage alone. RemarkAdd stores GranteeID as the
// writer, and RemarkDelete compares that same value to decide who may delete.
constexpr const char* kNoteTable = "SYS$NOTE";

// Orders the rows of data by their "DAT", the latest first; rows of one date keep their order.
void NewestFirst(IData& data) {
  const int32_t count = data.GetRecordsCount(), fields = data.GetFieldsCount();
  int32_t dat = -1;
  // The column is searched by name, ignoring case, because the select asks for "*" and fixes no
  // column positions.
  for (int32_t f = 0; f < fields && dat < 0; ++f)
    if (SameText(data.GetFields()->Get(f), "DAT")) dat = f;
  // Without a "DAT" column, or with fewer than two rows, the data stays as it came.
  if (count < 2 || dat < 0) return;
  // All cells are copied out first, because the write-back below overwrites rows that are still
  // needed as sources.
  std::vector<std::vector<Variant>> rows(static_cast<size_t>(count));
  std::vector<TDateTime> dates(static_cast<size_t>(count));
  for (int32_t r = 0; r < count; ++r) {
    for (int32_t f = 0; f < fields; ++f) rows[static_cast<size_t>(r)].push_back(data.GetValue(r, f));
    dates[static_cast<size_t>(r)] = V2DateTime(rows[static_cast<size_t>(r)][static_cast<size_t>(dat)]);
  }
  // Row numbers are sorted instead of the rows: dates 10, 30, 20 give the order 1, 2, 0, so row 1
  // is written first.
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // The comparison must stay strict: with >= two equal dates would each come before the other,
  // which the sort does not allow.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return dates[a] > dates[b]; });
  for (int32_t r = 0; r < count; ++r)
    for (int32_t f = 0; f < fields; ++f)
      data.SetValue(r, f, rows[order[static_cast<size_t>(r)]][static_cast<size_t>(f)]);
}

}  // namespace

TRemarkService::~TRemarkService() = default;

// A storage given by the caller is the only one read, and the class is not consulted then. The
// result may be null and is passed on as such.
TRef<IData> TRemarkService::RemarksRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                        const TRef<IStorage>& storage, const std::string& recordID) {
  std::vector<TRef<IStorage>> storages;
  if (storage) {
    storages.push_back(storage);
  } else {
    storages = StoragesOf(dataClass->GetWorkingStorages());
    for (const TRef<IStorage>& archive : StoragesOf(dataClass->GetArchiveStorages())) storages.push_back(archive);
  }
  TRef<IQuery> query = transaction->Query(storages, kNoteTable, "", true)
                           ->Where("ID", coEqual, Variant(recordID), {})
                           ->OrderBy("DAT", "desc");
  // Every storage's remarks in one set: a remark stays in the storage it was written to, and an
  // archived record's remarks are its remarks still.
  query->PrepareSelect(std::vector<std::string>{"*"});
  TRef<IData> remarks = query->ReadData();
  // With one storage the query's own ordering is enough; with several, the newest remark may sit
  // in any of them.
  if (remarks && storages.size() > 1) NewestFirst(*remarks);
  return remarks;
}

// The date given here is what RemarkDelete later matches with an equality test, so a caller must
// keep the exact value to delete the remark again.
void TRemarkService::RemarkAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                               const std::string& recordID, TDateTime date, const std::string& remarkText) {
  TRef<IStorage> primary = dataClass->GetPrimaryStorage();
  if (!primary)
    Error("RemarkAdd " + dataClass->GetName(),
          "Remark cannot be added as data-class does not have a primary storage!");
  transaction->Query({primary}, kNoteTable, "", true)
      ->Insert(std::vector<TParameterRec>{Parameter("ID", Variant(recordID)), Parameter("CUSR", Variant(GranteeID())),
                                          Parameter("DAT", Variant::FromDate(date)),
                                          Parameter("NOTE", Variant(remarkText))});
}

void TRemarkService::RemarkDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                  const std::string& recordID, TDateTime date) {
  TRef<IStorage> primary = dataClass->GetPrimaryStorage();
  // Unlike RemarkAdd, a class without a primary storage is no error here: there is nothing to
  // delete.
  if (!primary) return;
  // The grantee is looked at only when the session does not act for the node, so any other session
  // must have one.
  const bool anyWriter = ActsForNode() || fSession->Grantee()->IsAdministrator();
  const std::string writer = GranteeID();
  if (!anyWriter) {
    TRef<IData> found = IDataArrayHelper::First(transaction->Query({primary}, kNoteTable, "", true)
                                                    ->Where("ID", coEqual, Variant(recordID), {})
                                                    ->And("DAT", coEqual, Variant::FromDate(date), {})
                                                    ->Select(std::vector<std::string>{"CUSR"}));
    // One row by another writer refuses the whole call, even if the caller also has a remark of
    // that date; nothing has been deleted yet. No rows at all is not an error.
    for (int32_t r = 0, n = found ? found->GetRecordsCount() : 0; r < n; ++r)
      if (V2Str(found->GetValueByName(r, "CUSR")) != writer)
        Error("RemarkDelete " + dataClass->GetName(),
              "The remark of that date on record " + recordID +
                  " was written by another user: only its writer or an administrator may delete it");
  }
  // For an administrator or the node this removes each remark of the record with that date,
  // whoever wrote it.
  TRef<IQuery> query = transaction->Query({primary}, kNoteTable, "", true)
                           ->Where("ID", coEqual, Variant(recordID), {})
                           ->And("DAT", coEqual, Variant::FromDate(date), {});
  // The writer again, so that a remark another user adds meanwhile is never the one deleted.
  if (!anyWriter) query->And("CUSR", coEqual, Variant(writer), {});
  query->Delete();
}

}  // namespace kestrova
