// TestRequestExpectations.cpp - the expectation table: the parameters of every request as the
// session's operations send them ("?" after a name: sent only under a condition).
#include "TestRequestExpectations.h"

#include <sstream>

#include "Common.RequestConsts.h"

namespace kestrova::test {

namespace {

// Holds the expected parameters of each request as short text rows and checks received requests
// against them. The rows are parsed once, on first use, into a table that lives as long as the
// process. A check finds the row by its code, compares the path, and then walks the received names
// along each form of the row until one fits. Order counts as much as presence, and an empty string
// as the result means that the request is as expected.
struct TRow {
  // The key of the lookup. The first row with a code wins, so a second row with the same code
  // would never be found.
  int32_t Code;
  const char* Path;
  // Names separated by blanks, "?" after a conditional one, " | " between the forms of a row sent
  // in several; "-" for a row the session never sends.
  const char* Parameters;
};

using R = TRequests;

// The twenty names, and the pool size of each storage after its driver.
#define KS_STORAGE_FIELDS                                                                                    \
  "ID TYP NAME LABEL DESCRIPTION REPLG READONLY OPT DSNAME DSHOST DSUSER DSPWD DSCHARSET DSUTC DSDRIVER " \
  "DSLICENSE_COUNT FSNAME FSHOST FSUSER FSPWD FSDRIVER FSLICENSE_COUNT"
// Shared by the add and the edit row, so a change of a name or of the order here changes what both
// expect.
#define KS_GRANTEE_FIELDS "ID NAME LABEL DSDN ENABLED TYP DESCRIPTION OCCUPATION TITLE EMAIL LOCKPER"

// The names stand in the order in which they must arrive: "CLS ID ACSDAT?" accepts CLS, ID with or
// without ACSDAT after them, but not ID, CLS. An empty string and "-" differ: the first is a
// request sent without parameters, the second one that must not arrive at all. Each "?" stands for
// itself; that two conditional names exclude each other, as in the login row, is not expressed and
// not checked.
constexpr TRow kRows[] = {
    {R::Any, "/*", "-"},
    {R::WebAny, "/web/*", "-"},
    {R::ModuleAny, "/module/*", "-"},
    {R::DataclassAdd, "/dataclass/add", "ID fields definition layout SCRIPT changedFields? files?"},
    {R::DataclassEdit, "/dataclass/edit", "ID unlock fields VER definition layout SCRIPT changedFields? files?"},
    {R::DataclassDelete, "/dataclass/delete", "ID NAME fields?"},
    {R::DataclassMetadata, "/dataclass/metadata", "ID? MDAT?"},
    {R::DataclassMetadataSet, "/dataclass/metadata/set", "ID definition layout SCRIPT"},
    {R::DataclassDependencyEdit, "/dataclass/dependency/edit",
     "CLASS_NAME FIELD_NAME REF_CLASS_NAME REF_FIELD_NAME REF_TYPE LABEL JS DEPEND_RELATION POS"},
    {R::DataclassDependencyRead, "/dataclass/dependency/read", "CLASS_NAME DEPEND_RELATION"},
    {R::DataclassScript, "/dataclass/script", "ID SCRIPT"},
    {R::DataclassSchemaRead, "/dataclass/schema/read", "SCHSTORAGE SCHCLS"},
    {R::DataclassSchemaWrite, "/dataclass/schema/write", "SCHSTORAGE SCHCLS SCHDATA"},
    {R::DataclassSchemaDdl, "/dataclass/schema/ddl", "SCHSTORAGE SCHCLS SCHDATA"},
    {R::RecordRead, "/record/read", "CLS storage? includeArchive maxRecordsCount? condition? sort? security"},
    {R::RecordAdd, "/record/add", "CLS ID fields changedFields?"},
    {R::RecordEdit, "/record/edit", "CLS ID unlock fields changedFields?"},
    {R::RecordDelete, "/record/delete", "CLS ID unlock changedFields?"},
    {R::RecordReplace, "/record/replace", "CLS ID NEW_ID takeoverDetails"},
    {R::RecordMarkread, "/record/markread", "CLS ID ACSDAT?"},
    {R::RecordLock, "/record/lock", "locks"},
    {R::RecordUnlock, "/record/unlock", "force? locks"},
    {R::RecordFinalize, "/record/finalize", "CLS ID"},
    {R::RecordGet, "/record/get", "storage ID | CLS storage ID | CLS includeArchive ID"},
    {R::RecordRemarkRead, "/record/remark/read", "CLS storage? ID"},
    {R::RecordRemarkAdd, "/record/remark/add", "CLS ID DAT NOTE"},
    {R::RecordRemarkDelete, "/record/remark/delete", "CLS ID DAT"},
    {R::RecordQuerySqls, "/record/query/sqls", "sqls storage shortSqls"},
    {R::RecordQuerySelect, "/record/query/select", "select storage selectMany"},
    {R::RecordQueryInsert, "/record/query/insert", "insert storage"},
    {R::RecordQueryUpdate, "/record/query/update", "update storage"},
    {R::RecordQueryDelete, "/record/query/delete", "delete storage"},
    {R::RecordQueryExists, "/record/query/exists", "select storage selectMany"},
    {R::RecordQueryRunsql, "/record/query/runsql", "storage sql params?"},
    {R::RecordQueryRunproc, "/record/query/runproc", "storage sql params?"},
    {R::DocumentAdd, "/document/add", "CLS ID CHECKIN fields changedFields? files?"},
    {R::DocumentEdit, "/document/edit", "CLS ID fields VER files? CHECKIN unlock changedFields?"},
    {R::DocumentDelete, "/document/delete", "CLS ID unlock changedFields?"},
    {R::DocumentFiles, "/document/files", "CLS STORAGE? VER"},
    {R::DocumentFile, "/document/file", "CLS STORAGE? ARCHID GETEXT GETFLAGS"},
    {R::DocumentFileVersions, "/document/file/versions", "CLS STORAGE? ID"},
    {R::DocumentCheckout, "/document/checkout", "CLS ID VER WVER CAPT"},
    {R::DocumentCheckin, "/document/checkin", "CLS ID WVER MAJOR MINOR CMNT"},
    {R::DocumentUndocheckout, "/document/undocheckout", "CLS ID WVER"},
    {R::DocumentFinalize, "/document/finalize", "CLS ID VERS"},
    {R::DocumentPack, "/document/pack", "CLS ID VERS"},
    {R::DocumentVersions, "/document/versions", "CLS storage? ID"},
    {R::App, "/app", "ID NAME args wait result meta langs?"},
    {R::AppAny, "/app/*", "-"},
    {R::Resetapprunner, "/resetapprunner", ""},
    {R::RightRead, "/right/read", "CLASS ID"},
    {R::RightGrant, "/right/grant", "CLASS ID GRANTEE ACL"},
    {R::RightRevoke, "/right/revoke", "CLASS ID GRANTEE ACL"},
    {R::StorageRead, "/storage/read", "CLS?"},
    {R::StorageAdd, "/storage/add", KS_STORAGE_FIELDS},
    {R::StorageEdit, "/storage/edit", KS_STORAGE_FIELDS},
    {R::StorageDelete, "/storage/delete", "ID"},
    {R::StorageBackupDb, "/storage/backup/db", "ID PATH"},
    {R::StorageBackupFile, "/storage/backup/file", "ID PATH"},
    {R::StorageTestDb, "/storage/test/db", "ID"},
    {R::StorageTestFile, "/storage/test/file", "ID"},
    {R::ClassstorageAttach, "/classstorage/attach", "STORAGE CLS CREATESCH ACTV"},
    {R::ClassstorageCreate, "/classstorage/create", "STORAGE CLS SCHEMA"},
    {R::ClassstorageCreateddl, "/classstorage/createddl", "STORAGE CLS SCHEMA"},
    {R::ClassstorageUpdate, "/classstorage/update", "STORAGE CLS ACTV"},
    {R::ClassstorageDetach, "/classstorage/detach", "STORAGE CLS DELETESCH"},
    {R::ClassstorageAlter, "/classstorage/alter", "STORAGE CLS FIELDS INDICES"},
    {R::ClassstorageAlterddl, "/classstorage/alterddl", "STORAGE CLS SCHEMA"},
    {R::ClassstorageDrop, "/classstorage/drop", "STORAGE CLS FIELDS INDICES"},
    {R::ClassstorageRebuild, "/classstorage/rebuild", "STORAGE CLS FIELDS INDICES"},
    {R::ClassstorageVerify, "/classstorage/verify", "STORAGE CLS"},
    {R::ClassstorageDocumentschema, "/classstorage/documentschema", "STORAGE CLS"},
    {R::ClassstorageAccessschema, "/classstorage/accessschema", "STORAGE CLS"},
    {R::GeneratorRead, "/generator/read", ""},
    {R::GeneratorAdd, "/generator/add", "ID NAME CODE STARTWITH INCREMENTBY"},
    {R::GeneratorEdit, "/generator/edit", "ID NAME CODE STARTWITH INCREMENTBY FORCE"},
    {R::GeneratorDelete, "/generator/delete", "ID NAME"},
    {R::GeneratorNext, "/generator/next", "NAME"},
    {R::TransactionStart, "/transaction/start", "transactionId"},
    {R::TransactionCommit, "/transaction/commit", ""},
    {R::TransactionRollback, "/transaction/rollback", ""},
    {R::MailCheck, "/mail/check", "-"},
    {R::MailSend, "/mail/send", "-"},
    {R::StatsLockedrecords, "/stats/lockedrecords", ""},
    {R::StatsLoggedusers, "/stats/loggedusers", ""},
    {R::StatsLogs, "/stats/logs", "-"},
    {R::Message, "/message", "session user host message propagated"},
    {R::GranteeRelationAdd, "/grantee/relation/add", "GRANTEE GRANTEE_PARENT"},
    {R::GranteeRelationDelete, "/grantee/relation/delete", "GRANTEE GRANTEE_PARENT"},
    {R::GranteeAdd, "/grantee/add", KS_GRANTEE_FIELDS},
    {R::GranteeEdit, "/grantee/edit", KS_GRANTEE_FIELDS},
    {R::GranteeDelete, "/grantee/delete", "ID"},
    {R::GranteeRead, "/grantee/read", "TYP?"},
    {R::GranteeMembers, "/grantee/members", "ID DSDN"},
    {R::GranteeMemberof, "/grantee/memberof", "ID DSDN"},
    {R::GranteePasswordChange, "/grantee/password/change", "ID PWD OLD_PWD"},
    {R::GranteePasswordReset, "/grantee/password/reset", "ID PWD"},
    {R::GranteeLanguageChange, "/grantee/language/change", "ID LANG"},
    {R::SessionsRead, "/sessions/read", ""},
    // Sent by the connection's keep-alive timer, without parameters.
    {R::Keepalive, "/keepalive", ""},
    // The first login sends "serverHost" and neither "sid" nor "loginReason"; the relogin the
    // reverse. One that follows a redirect says "loginRedirect" false.
    {R::Login, "/login",
     "sid? serverHost? username password NAME PWD COMPUTER_NAME COMPUTER_UID APP_TYP loginRedirect? loginReason?"},
    {R::Logout, "/logout", ""},
    {R::SchedulerCheck, "/scheduler/check", ""},
    {R::LicenseServerInfo, "/license/server/info", ""},
    {R::SettingsRead, "/settings/read", ""},
    {R::SettingsUpdate, "/settings/update", "NAME VAL"},
    {R::SettingsDelete, "/settings/delete", "NAME"},
    {R::Restart, "/restart", ""},
    {R::SearchAdd, "/search/add", "ID fields DEFINITION"},
    {R::SearchEdit, "/search/edit", "ID fields DEFINITION"},
    {R::SearchDelete, "/search/delete", "ID"},
    {R::SearchRead, "/search/read", "GRANTEE"},
    {R::SearchDefinition, "/search/definition", "ID"},
    {R::SearchDefinitionSet, "/search/definition/set", "ID DEFINITION"},
};

#undef KS_STORAGE_FIELDS
#undef KS_GRANTEE_FIELDS

// Turns each row's text into lists of names. The row of "/record/get" becomes Parameters with
// storage, ID, and two entries in OtherForms: CLS, storage, ID and CLS, includeArchive, ID.
std::vector<TRequestExpectation> BuildExpectations() {
  std::vector<TRequestExpectation> table;
  for (const TRow& row : kRows) {
    TRequestExpectation e;
    e.Code = row.Code;
    e.Path = row.Path;
    const std::string names = row.Parameters;
    // Only the exact text "-" marks a row as never sent. An empty text takes the other branch,
    // yields no words and leaves Parameters empty, so that request may carry no names.
    if (names == "-") {
      e.SentBySession = false;
    } else {
      // Points at the list being filled, first the main form and then the newest of the other
      // forms.
      std::vector<TExpectedParameter>* form = &e.Parameters;
      // Reading with >> splits at blanks, however many, so "|" must have blanks around it to be
      // seen as a word of its own.
      std::istringstream words(names);
      for (std::string name; words >> name;) {
        if (name == "|") {
          // Adding a form may move the earlier ones in memory; the pointer is replaced in the same
          // step, so it never refers to a list that has moved.
          form = &e.OtherForms.emplace_back();
          continue;
        }
        // A word read by >> has at least one character, so back() is valid. The mark is taken off
        // before the name is stored: "MDAT?" becomes MDAT with the conditional flag set, since
        // received names carry no mark.
        const bool conditional = name.back() == '?';
        if (conditional) name.pop_back();
        form->push_back({name, conditional});
      }
    }
    // Moved only after the last word is read, because the form pointer refers to lists inside this
    // entry.
    table.push_back(std::move(e));
  }
  return table;
}

// Formats the received names for the fault text: CLS and ID give ["CLS", "ID"], and no names give
// [].
std::string Names(const std::vector<std::string>& names) {
  std::string text = "[";
  for (size_t i = 0; i < names.size(); ++i) text += (i ? ", \"" : "\"") + names[i] + "\"";
  return text + "]";
}

// Empty when the names match the form, else what is wrong.
std::string Mismatch(const std::vector<TExpectedParameter>& form, const std::vector<std::string>& names) {
  // The received names walk the expected ones in order; a conditional one may be skipped.
  size_t at = 0;
  // Takes "CLS storage? ID" with CLS, ID received: CLS matches at 0, then storage is skipped as
  // conditional and ID matches at 2. Skipping stops at the first name that is required, so a
  // required one is never passed over.
  for (const std::string& name : names) {
    while (at < form.size() && form[at].Name != name && form[at].Conditional) ++at;
    // Reached by an unknown name, one that comes too late or one sent twice, as a matched position
    // is not used again: for CLS, ID, ID the second ID finds the form used up. This test must stay
    // ahead of the next, which reads form[at].
    if (at == form.size()) return "\"" + name + "\" is not expected here";
    // The walk stands at a required name that has not arrived: with "CLS storage? ID" and storage
    // received first, CLS is reported as expected before it.
    if (form[at].Name != name) return "\"" + form[at].Name + "\" is expected before \"" + name + "\"";
    ++at;
  }
  // What is left of the form after the last received name may only be conditional. With "CLS
  // storage? ID" and only CLS received, storage is passed and ID is reported as missing.
  for (; at < form.size(); ++at)
    if (!form[at].Conditional) return "\"" + form[at].Name + "\" is missing";
  // Empty is the sign of a match that FormOf tests for, so each fault above has to return some
  // text.
  return {};
}

}  // namespace

// The static local is built by the first call, and the language makes that safe when several
// threads call at once. The table is not changed afterwards, so references and pointers into it
// stay valid for later callers.
const std::vector<TRequestExpectation>& RequestExpectations() {
  static const std::vector<TRequestExpectation> table = BuildExpectations();
  return table;
}

// Searches row by row and returns a pointer into the static table, which the caller must not
// delete, or null when no row has the code.
const TRequestExpectation* FindRequestExpectation(int32_t code) {
  for (const TRequestExpectation& e : RequestExpectations())
    if (e.Code == code) return &e;
  return nullptr;
}

// Returns 0 for the main form, i + 1 for OtherForms[i] and -1 when none fits; the first form that
// fits wins. For "/record/get", the names CLS, storage, ID fail the main form, which requires
// storage first, and fit OtherForms[0], so the result is 1.
int FormOf(const TRequestExpectation& row, const std::vector<std::string>& names) {
  if (Mismatch(row.Parameters, names).empty()) return 0;
  for (size_t i = 0; i < row.OtherForms.size(); ++i)
    if (Mismatch(row.OtherForms[i], names).empty()) return static_cast<int>(i) + 1;
  return -1;
}

// Stops at the first fault, from the code to the path to the names, since each later check relies
// on the row found by the earlier ones. The caller gets an empty string for an expected request,
// otherwise one line that names the request and the fault.
std::string CheckRequest(int32_t code, const std::string& path, const std::vector<std::string>& names) {
  // Put together before the checks because each fault text below begins with it.
  const std::string request = "request " + std::to_string(code) + " \"" + path + "\" " + Names(names) + ": ";
  const TRequestExpectation* e = FindRequestExpectation(code);
  if (!e) return request + "no row has this code";
  if (e->Path != path) return request + "the code's path is \"" + e->Path + "\"";
  // Has to come before the names are compared: a row marked "-" has an empty Parameters list, so a
  // request without names would otherwise fit it and pass.
  if (!e->SentBySession) return request + "the session never sends this row";
  if (FormOf(*e, names) >= 0) return {};
  // FormOf gives only a number, so the comparison with the main form is repeated for its text,
  // which cannot be empty here. For "/record/get" with CLS, ID the text says that storage is
  // expected before CLS, and the addition tells the reader that the other forms were tried as
  // well.
  const std::string fault = Mismatch(e->Parameters, names);
  return request + fault + (e->OtherForms.empty() ? "" : " (nor does it match another form of the row)");
}

}  // namespace kestrova::test
