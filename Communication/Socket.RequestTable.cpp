// Socket.RequestTable.cpp - the rows of the request table.
#include "Socket.RequestTable.h"

#include "Common.RequestConsts.h"

namespace kestrova {

namespace {

// Defines the fixed list that ties each request code to a path and says whether the request's body
// is decoded into parameters. The list is written as compact constant rows, which BuildTable turns
// into TRequestMapping objects in the same order. RequestTable builds that vector on its first
// call and hands out the same one from then on. RegisterRequestTable passes it to
// TRequestMappings, so registration and direct readers work from the same rows.
struct TRow {
  // The rows are brace-initialized, so a constant that does not fit in 32 bits fails to compile
  // instead of being cut short.
  int32_t Code;
  // Points at a string literal, which lives as long as the program, so the pointer cannot dangle
  // whatever is done with it later.
  const char* Path;
  // Must be spelled out in each row: as the last member of an aggregate it may be left out without
  // an error, and it would then be false, the same as kRaw.
  bool DecodeBodyToParams;
};

constexpr bool kDecode = true;
// The wildcard rows and "/app/*" hand the body to their handler as it came.
constexpr bool kRaw = false;

// Runs once, from the static in RequestTable. Rows are carried over as they stand, without sorting
// or a check for duplicates: a code or path entered twice comes out twice.
std::vector<TRequestMapping> BuildTable() {
  // The position of a row here is its position in the finished table, so moving a row changes the
  // registration order. Being constexpr, the array is laid out at compile time and needs every
  // code to be a compile-time constant.
  static constexpr TRow kRows[] = {
      {TRequests::Any, "/*", kRaw},
      {TRequests::WebAny, "/web/*", kRaw},
      {TRequests::ModuleAny, "/module/*", kRaw},
      {TRequests::DataclassAdd, "/dataclass/add", kDecode},
      {TRequests::DataclassEdit, "/dataclass/edit", kDecode},
      {TRequests::DataclassDelete, "/dataclass/delete", kDecode},
      {TRequests::DataclassMetadata, "/dataclass/metadata", kDecode},
      {TRequests::DataclassMetadataSet, "/dataclass/metadata/set", kDecode},
      {TRequests::DataclassDependencyEdit, "/dataclass/dependency/edit", kDecode},
      {TRequests::DataclassDependencyRead, "/dataclass/dependency/read", kDecode},
      {TRequests::DataclassScript, "/dataclass/script", kDecode},
      {TRequests::DataclassSchemaRead, "/dataclass/schema/read", kDecode},
      {TRequests::DataclassSchemaWrite, "/dataclass/schema/write", kDecode},
      {TRequests::DataclassSchemaDdl, "/dataclass/schema/ddl", kDecode},
      {TRequests::RecordRead, "/record/read", kDecode},
      {TRequests::RecordAdd, "/record/add", kDecode},
      {TRequests::RecordEdit, "/record/edit", kDecode},
      {TRequests::RecordDelete, "/record/delete", kDecode},
      {TRequests::RecordReplace, "/record/replace", kDecode},
      {TRequests::RecordMarkread, "/record/markread", kDecode},
      {TRequests::RecordLock, "/record/lock", kDecode},
      {TRequests::RecordUnlock, "/record/unlock", kDecode},
      {TRequests::RecordFinalize, "/record/finalize", kDecode},
      {TRequests::RecordGet, "/record/get", kDecode},
      {TRequests::RecordRemarkRead, "/record/remark/read", kDecode},
      {TRequests::RecordRemarkAdd, "/record/remark/add", kDecode},
      {TRequests::RecordRemarkDelete, "/record/remark/delete", kDecode},
      {TRequests::RecordQuerySqls, "/record/query/sqls", kDecode},
      {TRequests::RecordQuerySelect, "/record/query/select", kDecode},
      {TRequests::RecordQueryInsert, "/record/query/insert", kDecode},
      {TRequests::RecordQueryUpdate, "/record/query/update", kDecode},
      {TRequests::RecordQueryDelete, "/record/query/delete", kDecode},
      {TRequests::RecordQueryExists, "/record/query/exists", kDecode},
      {TRequests::RecordQueryRunsql, "/record/query/runsql", kDecode},
      {TRequests::RecordQueryRunproc, "/record/query/runproc", kDecode},
      {TRequests::DocumentAdd, "/document/add", kDecode},
      {TRequests::DocumentEdit, "/document/edit", kDecode},
      {TRequests::DocumentDelete, "/document/delete", kDecode},
      {TRequests::DocumentFiles, "/document/files", kDecode},
      {TRequests::DocumentFile, "/document/file", kDecode},
      {TRequests::DocumentFileVersions, "/document/file/versions", kDecode},
      {TRequests::DocumentCheckout, "/document/checkout", kDecode},
      {TRequests::DocumentCheckin, "/document/checkin", kDecode},
      {TRequests::DocumentUndocheckout, "/document/undocheckout", kDecode},
      {TRequests::DocumentFinalize, "/document/finalize", kDecode},
      {TRequests::DocumentPack, "/document/pack", kDecode},
      {TRequests::DocumentVersions, "/document/versions", kDecode},
      {TRequests::App, "/app", kDecode},
      {TRequests::AppAny, "/app/*", kRaw},
      {TRequests::Resetapprunner, "/resetapprunner", kDecode},
      {TRequests::RightRead, "/right/read", kDecode},
      {TRequests::RightGrant, "/right/grant", kDecode},
      {TRequests::RightRevoke, "/right/revoke", kDecode},
      {TRequests::StorageRead, "/storage/read", kDecode},
      {TRequests::StorageAdd, "/storage/add", kDecode},
      {TRequests::StorageEdit, "/storage/edit", kDecode},
      {TRequests::StorageDelete, "/storage/delete", kDecode},
      {TRequests::StorageBackupDb, "/storage/backup/db", kDecode},
      {TRequests::StorageBackupFile, "/storage/backup/file", kDecode},
      {TRequests::StorageTestDb, "/storage/test/db", kDecode},
      {TRequests::StorageTestFile, "/storage/test/file", kDecode},
      {TRequests::ClassstorageAttach, "/classstorage/attach", kDecode},
      {TRequests::ClassstorageCreate, "/classstorage/create", kDecode},
      {TRequests::ClassstorageCreateddl, "/classstorage/createddl", kDecode},
      {TRequests::ClassstorageUpdate, "/classstorage/update", kDecode},
      {TRequests::ClassstorageDetach, "/classstorage/detach", kDecode},
      {TRequests::ClassstorageAlter, "/classstorage/alter", kDecode},
      {TRequests::ClassstorageAlterddl, "/classstorage/alterddl", kDecode},
      {TRequests::ClassstorageDrop, "/classstorage/drop", kDecode},
      {TRequests::ClassstorageRebuild, "/classstorage/rebuild", kDecode},
      {TRequests::ClassstorageVerify, "/classstorage/verify", kDecode},
      {TRequests::ClassstorageDocumentschema, "/classstorage/documentschema", kDecode},
      {TRequests::ClassstorageAccessschema, "/classstorage/accessschema", kDecode},
      {TRequests::GeneratorRead, "/generator/read", kDecode},
      {TRequests::GeneratorAdd, "/generator/add", kDecode},
      {TRequests::GeneratorEdit, "/generator/edit", kDecode},
      {TRequests::GeneratorDelete, "/generator/delete", kDecode},
      {TRequests::GeneratorNext, "/generator/next", kDecode},
      {TRequests::TransactionStart, "/transaction/start", kDecode},
      {TRequests::TransactionCommit, "/transaction/commit", kDecode},
      {TRequests::TransactionRollback, "/transaction/rollback", kDecode},
      {TRequests::MailCheck, "/mail/check", kDecode},
      {TRequests::MailSend, "/mail/send", kDecode},
      {TRequests::StatsLockedrecords, "/stats/lockedrecords", kDecode},
      {TRequests::StatsLoggedusers, "/stats/loggedusers", kDecode},
      {TRequests::StatsLogs, "/stats/logs", kDecode},
      {TRequests::Message, "/message", kDecode},
      {TRequests::GranteeRelationAdd, "/grantee/relation/add", kDecode},
      {TRequests::GranteeRelationDelete, "/grantee/relation/delete", kDecode},
      {TRequests::GranteeAdd, "/grantee/add", kDecode},
      {TRequests::GranteeEdit, "/grantee/edit", kDecode},
      {TRequests::GranteeDelete, "/grantee/delete", kDecode},
      {TRequests::GranteeRead, "/grantee/read", kDecode},
      {TRequests::GranteeMembers, "/grantee/members", kDecode},
      {TRequests::GranteeMemberof, "/grantee/memberof", kDecode},
      {TRequests::GranteePasswordChange, "/grantee/password/change", kDecode},
      {TRequests::GranteePasswordReset, "/grantee/password/reset", kDecode},
      {TRequests::GranteeLanguageChange, "/grantee/language/change", kDecode},
      {TRequests::SessionsRead, "/sessions/read", kDecode},
      {TRequests::Keepalive, "/keepalive", kDecode},
      {TRequests::Login, "/login", kDecode},
      {TRequests::Logout, "/logout", kDecode},
      {TRequests::SchedulerCheck, "/scheduler/check", kDecode},
      {TRequests::LicenseServerInfo, "/license/server/info", kDecode},
      {TRequests::SettingsRead, "/settings/read", kDecode},
      {TRequests::SettingsUpdate, "/settings/update", kDecode},
      {TRequests::SettingsDelete, "/settings/delete", kDecode},
      {TRequests::Restart, "/restart", kDecode},
      {TRequests::SearchAdd, "/search/add", kDecode},
      {TRequests::SearchEdit, "/search/edit", kDecode},
      {TRequests::SearchDelete, "/search/delete", kDecode},
      {TRequests::SearchRead, "/search/read", kDecode},
      {TRequests::SearchDefinition, "/search/definition", kDecode},
      {TRequests::SearchDefinitionSet, "/search/definition/set", kDecode},
  };
  std::vector<TRequestMapping> rows;
  // The count comes from the array itself, so adding a row needs no number changed here, and the
  // vector does not reallocate while it is filled.
  rows.reserve(std::size(kRows));
  for (const TRow& row : kRows) {
    TRequestMappingOptions options;
    if (row.DecodeBodyToParams) options.Include(rmoDecodeBodyToParams);
    rows.push_back(TRequestMapping::Create(row.Code, row.Path, options));
  }
  return rows;
}

}  // namespace

// Every caller gets a reference to the same vector. It is const and is not changed after it is
// built, so the reference stays good until the program's statics are destroyed.
const std::vector<TRequestMapping>& RequestTable() {
  // The language makes this initialization happen once even when several threads arrive together:
  // the others wait until the vector is complete. If building throws, the table counts as not
  // built and the next call tries again.
  static const std::vector<TRequestMapping> table = BuildTable();
  return table;
}

// Builds the table too if nobody has asked for it yet; a later call passes the same vector without
// building it again. The vector outlives the call, so it does not matter here whether InitMappings
// copies the rows or refers to them.
void RegisterRequestTable() { TRequestMappings::InitMappings(RequestTable()); }

}  // namespace kestrova
