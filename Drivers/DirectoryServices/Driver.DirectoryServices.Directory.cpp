// Driver.DirectoryServices.Directory.cpp - talking to the directory over libldap: the settings,
// the connection of the reads, the searches for users and groups and the bind that checks a
// user's password.
#include <sys/time.h>

#include <algorithm>
#include <memory>

#include "Driver.DirectoryServices.h"

namespace kestrova::driver::directory {

using namespace support;

namespace {

// Most entries one search hands back; a directory with more groups for one user is refused
// rather than read without end.
constexpr int kMostEntries = 10000;

bool StartsWithAscii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameTextAscii(text.substr(0, prefix.size()), prefix);
}

// An attribute name or object class as LDAP writes them: letters, digits and "-", beginning with
// a letter (or a numeric OID); anything else could change the filter it goes into.
bool IsAttributeName(std::string_view name) {
  if (name.empty()) return false;
  const bool oid = name[0] >= '0' && name[0] <= '9';
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (oid ? !(digit || c == '.') : !(letter || digit || c == '-')) return false;
  }
  return true;
}

timeval Seconds(int64_t seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  return tv;
}

// What libldap hands out goes back to it however the copying of it ends (an allocation that
// fails throws on the way).
struct TMemory {
  char* Text = nullptr;
  ~TMemory() {
    if (Text) ldap_memfree(Text);
  }
};

struct TValues {
  berval** Values = nullptr;
  ~TValues() {
    if (Values) ldap_value_free_len(Values);
  }
};

// What the directory said, for an error text: its result's name and its own message.
std::string Reason(LDAP* ld, int rc) {
  std::string reason = ldap_err2string(rc);
  char* message = nullptr;
  if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &message) == LDAP_OPT_SUCCESS && message) {
    TMemory guard{message};
    if (*message) reason += std::string(" (") + message + ")";
  }
  return reason;
}

// A client-side failure (no answer, time-out, lost connection): the connection cannot be trusted.
bool ConnectionLost(int rc) { return rc < 0; }

struct TMessage {
  LDAPMessage* Message = nullptr;
  ~TMessage() {
    if (Message) ldap_msgfree(Message);
  }
};

struct TUnbind {
  LDAP* Ld = nullptr;
  ~TUnbind() {
    if (Ld) ldap_unbind_ext_s(Ld, nullptr, nullptr);
  }
};

// A new connection with the driver's options: LDAPv3, the time-outs, no referrals (a referral
// would send the user's password to whatever host it names).
bool Open(const TDirectoryDriver& d, LDAP*& ld, std::string& error) {
  ld = nullptr;
  int rc = ldap_initialize(&ld, d.Uri.c_str());
  if (rc != LDAP_SUCCESS || !ld) {
    error = "The directory-services storage cannot use the directory " + d.Uri + ": " + ldap_err2string(rc);
    return false;
  }
  const int version = LDAP_VERSION3;
  const timeval timeout = Seconds(d.Settings.Timeout);
  if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_RESTART, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS) {
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    ld = nullptr;
    error = "The directory-services storage cannot set the options of its connection to " + d.Uri;
    return false;
  }
  return true;
}

// A simple bind; an empty password never gets here (it would be an unauthenticated bind).
int Bind(LDAP* ld, const std::string& dn, const std::string& password) {
  berval credentials{};
  credentials.bv_len = static_cast<ber_len_t>(password.size());
  credentials.bv_val = const_cast<char*>(password.data());
  return ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
}

void Drop(TDirectoryDriver& d) {
  if (d.Connection) ldap_unbind_ext_s(d.Connection, nullptr, nullptr);
  d.Connection = nullptr;
}

// The connection of the reads, bound as the service user when the storage has one.
bool Connection(TDirectoryDriver& d, std::string& error) {
  if (d.Connection) return true;
  LDAP* ld = nullptr;
  if (!Open(d, ld, error)) return false;
  TUnbind guard{ld};
  if (!d.BindDn.empty()) {
    if (d.BindPassword.empty()) {
      error = "The directory-services storage " + d.StorageText() + " has a service user " + d.BindDn +
              " without password";
      return false;
    }
    const int rc = Bind(ld, d.BindDn, d.BindPassword);
    if (rc != LDAP_SUCCESS) {
      error = "The directory " + d.Uri + " refuses the service bind of " + d.BindDn + ": " + Reason(ld, rc);
      return false;
    }
  }
  d.Connection = guard.Ld;
  guard.Ld = nullptr;
  return true;
}

// A subtree search below the base with the connection of the reads. A connection the directory
// dropped since its last use (a restart) is made again once; what fails on a fresh one fails.
int Search(TDirectoryDriver& d, const std::string& filter, const std::vector<std::string>& attributes, int most,
           TMessage& result, std::string& error) {
  std::vector<char*> attrs;
  for (const std::string& a : attributes) attrs.push_back(const_cast<char*>(a.c_str()));
  attrs.push_back(nullptr);
  for (int attempt = 0;; ++attempt) {
    const bool reused = d.Connection != nullptr;
    if (!Connection(d, error)) return LDAP_OTHER;
    timeval timeout = Seconds(d.Settings.Timeout);
    if (result.Message) ldap_msgfree(result.Message);
    result.Message = nullptr;
    const int rc = ldap_search_ext_s(d.Connection, d.BaseDn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs.data(),
                                     0, nullptr, nullptr, &timeout, most, &result.Message);
    if (rc == LDAP_SUCCESS || rc == LDAP_SIZELIMIT_EXCEEDED || rc == LDAP_NO_SUCH_OBJECT) return rc;
    error = "The directory " + d.Uri + " fails the search " + filter + ": " + Reason(d.Connection, rc);
    if (!ConnectionLost(rc)) return rc;
    Drop(d);
    if (!reused || attempt > 0 || rc != LDAP_SERVER_DOWN) return rc;
  }
}

// The first value of an attribute of an entry; false when it has none.
bool FirstValue(LDAP* ld, LDAPMessage* entry, const std::string& attribute, std::string& value) {
  TValues values{ldap_get_values_len(ld, entry, attribute.c_str())};
  if (!values.Values || !values.Values[0]) return false;
  value.assign(values.Values[0]->bv_val, values.Values[0]->bv_len);
  return true;
}

std::string EntryDn(LDAP* ld, LDAPMessage* entry) {
  TMemory dn{ldap_get_dn(ld, entry)};
  return dn.Text ? std::string(dn.Text) : std::string();
}

// One user or group as the reads give it.
struct TGrantee {
  std::string Dn, Name, Label, Mail, Title;
  bool HasMail = false, HasTitle = false;
  int32_t Type = 1;
};

std::vector<TGrantee> Grantees(TDirectoryDriver& d, LDAPMessage* result, bool groups) {
  const TDirectorySettings& s = d.Settings;
  std::vector<TGrantee> list;
  for (LDAPMessage* e = ldap_first_entry(d.Connection, result); e; e = ldap_next_entry(d.Connection, e)) {
    TGrantee g;
    g.Type = groups ? 2 : 1;
    g.Dn = EntryDn(d.Connection, e);
    if (g.Dn.empty() || !FirstValue(d.Connection, e, groups ? s.GroupAttribute : s.UserAttribute, g.Name)) continue;
    if (!FirstValue(d.Connection, e, s.LabelAttribute, g.Label) &&
        !FirstValue(d.Connection, e, s.GroupAttribute, g.Label))
      g.Label = g.Name;
    g.HasMail = FirstValue(d.Connection, e, s.MailAttribute, g.Mail);
    g.HasTitle = FirstValue(d.Connection, e, s.TitleAttribute, g.Title);
    list.push_back(std::move(g));
  }
  return list;
}

enum class TCellKind { Null, Text, Integer };

struct TCellValue {
  TCellKind Kind = TCellKind::Null;
  std::string_view Text;
  int32_t Integer = 0;
};

TCellValue Cell(const TGrantee& g, const std::string& column, const std::string& memberOf) {
  auto text = [](std::string_view t) { return TCellValue{TCellKind::Text, t, 0}; };
  auto integer = [](int32_t i) { return TCellValue{TCellKind::Integer, {}, i}; };
  if (column == "TYP") return integer(g.Type);
  if (column == "NAME") return text(g.Name);
  if (column == "LABEL") return text(g.Label);
  if (column == "DSDN") return text(g.Dn);
  if (column == "ENABLED") return text("T");
  if (column == "TITLE") return g.HasTitle ? text(g.Title) : TCellValue{};
  if (column == "EMAIL") return g.HasMail ? text(g.Mail) : TCellValue{};
  if (column == "LOCKPER") return integer(0);
  if (column == "MEMBER_OF") return text(memberOf);
  return {};  // ID, DESCRIPTION, OCCUPATION, LANG: the directory keeps none of ours
}

int CompareCells(const TCellValue& a, const TCellValue& b) {
  if (a.Kind != b.Kind) return a.Kind < b.Kind ? -1 : 1;
  if (a.Kind == TCellKind::Integer) return a.Integer < b.Integer ? -1 : a.Integer > b.Integer ? 1 : 0;
  const int c = a.Text.compare(b.Text);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

TDirectoryDriver::~TDirectoryDriver() { Drop(*this); }

std::string TDirectoryDriver::StorageText() const { return "at " + Uri + " (base " + BaseDn + ")"; }

std::string EscapeFilterValue(std::string_view value) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c < 0x20 || c == 0x7F) {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

bool Configure(TDirectoryDriver& d, const std::string& uri, const std::string& baseDn, const std::string& bindDn,
               const std::string& bindPassword, const std::string& config, std::string& error) {
  d.Uri = uri;
  d.BaseDn = baseDn;
  d.BindDn = bindDn;
  d.BindPassword = bindPassword;
  if (!StartsWithAscii(uri, "ldap://") && !StartsWithAscii(uri, "ldaps://")) {
    error = "The directory-services storage has no directory: its host must be an ldap:// or ldaps:// URI, not \"" +
            uri + "\"";
    return false;
  }
  if (baseDn.empty()) {
    error = "The directory-services storage at " + uri + " has no base DN (its database name)";
    return false;
  }
  TDriverSettings settings;
  if (!settings.Load(config, "DirectoryServices", error)) return false;
  TDirectorySettings& s = d.Settings;
  struct TKey {
    const char* Key;
    std::string* Value;
  };
  for (const TKey& k : {TKey{"UserAttribute", &s.UserAttribute}, TKey{"GroupAttribute", &s.GroupAttribute},
                        TKey{"LabelAttribute", &s.LabelAttribute}, TKey{"MailAttribute", &s.MailAttribute},
                        TKey{"TitleAttribute", &s.TitleAttribute}, TKey{"MemberAttribute", &s.MemberAttribute},
                        TKey{"GroupObjectClass", &s.GroupObjectClass}}) {
    *k.Value = settings.Get(k.Key, *k.Value);
    if (!IsAttributeName(*k.Value)) {
      error = std::string("The setting ") + k.Key + " of [DirectoryServices] is no attribute name: " + *k.Value;
      return false;
    }
  }
  if (!settings.GetInt("Timeout", s.Timeout, s.Timeout) || s.Timeout < 1 || s.Timeout > 3600) {
    error = "The setting Timeout of [DirectoryServices] must be a number of seconds from 1 to 3600: " +
            settings.Get("Timeout");
    return false;
  }
  // Only a URI that libldap takes makes a usable instance; the connection itself waits for the
  // first read.
  LDAP* probe = nullptr;
  if (!Open(d, probe, error)) return false;
  ldap_unbind_ext_s(probe, nullptr, nullptr);
  return true;
}

TBufferedResult* RunRead(TDirectoryDriver& d, const TDirectoryRead& read, std::string& error) {
  const TDirectorySettings& s = d.Settings;
  const bool groups = read.Table == TDirectoryRead::TTable::MemberOf;
  const std::string filter =
      groups ? "(&(objectClass=" + s.GroupObjectClass + ")(" + s.MemberAttribute + "=" + EscapeFilterValue(read.Value) +
                   "))"
             : "(" + s.UserAttribute + "=" + EscapeFilterValue(read.Value) + ")";
  std::vector<std::string> attributes = {groups ? s.GroupAttribute : s.UserAttribute, s.LabelAttribute,
                                         s.GroupAttribute, s.MailAttribute, s.TitleAttribute};
  std::vector<TGrantee> found;
  // An empty value matches nothing: the directory is not asked.
  if (!read.Value.empty()) {
    TMessage result;
    const int rc = Search(d, filter, attributes, kMostEntries, result, error);
    if (rc == LDAP_SIZELIMIT_EXCEEDED) {
      error = "The directory " + d.Uri + " holds more than " + std::to_string(kMostEntries) + " entries for " + filter;
      return nullptr;
    }
    if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT) return nullptr;
    error.clear();
    found = Grantees(d, result.Message, groups);
  }
  std::stable_sort(found.begin(), found.end(), [&](const TGrantee& a, const TGrantee& b) {
    for (const TDirectoryRead::TOrder& o : read.Order) {
      const int c = CompareCells(Cell(a, o.Column, read.Value), Cell(b, o.Column, read.Value));
      if (c != 0) return o.Descending ? c > 0 : c < 0;
    }
    return false;
  });
  auto rows = std::make_unique<TBufferedResult>(&d.Pool);
  for (const TDirectoryRead::TColumn& c : read.Columns)
    rows->AddColumn(c.Label, c.Name == "TYP" || c.Name == "LOCKPER" ? dvtInt32 : dvtAnsiString);
  for (const TGrantee& g : found) {
    TValue* row = rows->NewRow();
    for (size_t i = 0; i < read.Columns.size(); ++i) {
      const TCellValue cell = Cell(g, read.Columns[i].Name, read.Value);
      TValue& v = row[i];
      v = TValue{};
      if (cell.Kind == TCellKind::Null) {
        v.Type = dvtNull;
      } else if (cell.Kind == TCellKind::Integer) {
        v.Type = dvtInt32;
        v.AsInt32 = cell.Integer;
      } else {
        v.Type = dvtAnsiString;
        v.AsAnsiString.Size = static_cast<uint32_t>(cell.Text.size());
        v.AsAnsiString.Data = rows->Arena().Copy(cell.Text.data(), cell.Text.size());
      }
    }
  }
  return rows.release();
}

bool Authenticate(TDirectoryDriver& d, const std::string& name, const std::string& password, bool& accepted,
                  std::string& error) {
  accepted = false;
  // An empty password would make a simple bind unauthenticated, which a directory accepts.
  if (name.empty() || password.empty()) return true;
  const std::string filter = "(" + d.Settings.UserAttribute + "=" + EscapeFilterValue(name) + ")";
  TMessage result;
  const int rc = Search(d, filter, {LDAP_NO_ATTRS}, 2, result, error);
  if (rc == LDAP_NO_SUCH_OBJECT) return error.clear(), true;
  if (rc == LDAP_SIZELIMIT_EXCEEDED || (rc == LDAP_SUCCESS && ldap_count_entries(d.Connection, result.Message) > 1)) {
    error = "The directory " + d.Uri + " holds more than one entry for " + filter + ": the login is refused";
    return false;
  }
  if (rc != LDAP_SUCCESS) return false;
  error.clear();
  LDAPMessage* entry = ldap_first_entry(d.Connection, result.Message);
  if (!entry) return true;
  // The user's own name comes only from the directory's answer.
  const std::string dn = EntryDn(d.Connection, entry);
  if (dn.empty()) return true;
  // The user binds on a connection of his own, so the reads' connection keeps its identity.
  TUnbind user;
  if (!Open(d, user.Ld, error)) return false;
  const int bound = Bind(user.Ld, dn, password);
  switch (bound) {
    case LDAP_SUCCESS:
      accepted = true;
      return true;
    case LDAP_INVALID_CREDENTIALS:
    case LDAP_INAPPROPRIATE_AUTH:
    case LDAP_UNWILLING_TO_PERFORM:
    case LDAP_INVALID_DN_SYNTAX:
      return true;
    default:
      error = "The directory " + d.Uri + " does not answer the login of " + dn + ": " + Reason(user.Ld, bound);
      return false;
  }
}

}  // namespace kestrova::driver::directory
