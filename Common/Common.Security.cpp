// Common.Security.cpp - right sets, rights lists and the access-control evaluator.
#include "Common.Security.h"

#include <algorithm>

#include "Common.Rtl.Format.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Text.h"

namespace kestrova {

namespace {

// Appends code to a set's text: a "," goes between unless the text is empty or ends with one.
void AppendCode(std::string& text, std::string_view code) {
  if (!text.empty() && text.back() != ',') text += ',';
  text += code;
}

// The parts of text between ",", after leading and trailing "," are removed.
template <class F>
void ForEachCode(std::string_view text, const F& f) {
  // Trimming first means a text that is empty or only commas calls f for no part at all. Empty
  // parts inside still reach f: "c,,w" gives "c", "" and "w", so the callers that build sets test
  // for an empty code themselves.
  text = TrimChars(text, ",");
  if (text.empty()) return;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      f(text.substr(start));
      return;
    }
    f(text.substr(start, comma - start));
    start = comma + 1;
  }
}

// Unlike ForEachCode this keeps the empty parts at both ends: "a;b;" split at ";" gives "a", "b"
// and "". The parts are views into text, so the string behind it must outlive the result.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// The reserved entries that stand for the root user and the administrators group.
bool IsReservedGrantee(std::string_view name) { return SameText(name, "root") || SameText(name, "admin"); }

// A null grantee counts as no administrator.
bool IsAdministrator(const TRef<IGrantee>& grantee) { return grantee && grantee->IsAdministrator(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// TRights

const TRights TRights::Full("Full");
const TRights TRights::Create("c");
const TRights TRights::Change("w");
const TRights TRights::Delete("d");
const TRights TRights::Finalize("f");
const TRights TRights::Execute("x");
const TRights TRights::Sql("sql");
const TRights TRights::SavePassword("spl");
const TRights TRights::Manage("m");
const TRights TRights::Ownership("o");
const TRights TRights::StorageManage("s");
const TRights TRights::Password("p");
const TRights TRights::FileChange("fw");
const TRights TRights::FileAccess("fa");
const TRights TRights::FileCreate("fc");
const TRights TRights::FileDelete("fd");
const TRights TRights::FileExport("fe");
const TRights TRights::FileImport("fi");
const TRights TRights::FilePrint("fp");
const TRights TRights::None;
const TRights TRights::All("Full");

// The list has to stay in step with the constants above: a code missing here is unknown to
// TSecurity::Load unless the class's own rights list names it. The comparison is exact, so "full"
// does not match "Full".
bool TRights::IsSystemRight(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"Full", "c",  "w",  "d",  "f",  "x",  "sql", "spl", "m", "o",
                                                "s",    "p",  "fw", "fa", "fc", "fd", "fe",  "fi",  "fp"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

// The first code becomes the text as it stands, the others pass through operator+, which drops
// repeats: "c", "w", "c" gives "c,w". The early return is needed because front() must not be
// called on an empty vector.
TRights TRights::FromArray(const std::vector<std::string>& codes) {
  if (codes.empty()) return {};
  TRights result(codes.front());
  for (size_t i = 1; i < codes.size(); ++i) result = result + codes[i];
  return result;
}

bool TRights::IsRightsGroup(std::string_view code) { return !code.empty() && code.front() >= 'A' && code.front() <= 'Z'; }

// Whole codes are compared, so "f" is not found in "fw". A search for the substring in _Rights
// would get this wrong. ForEachCode cannot be stopped early, hence the flag.
bool TRights::Have(std::string_view code) const {
  bool found = false;
  ForEachCode(_Rights, [&](std::string_view c) { found = found || c == code; });
  return found;
}

bool TRights::CheckAny(const std::vector<std::string>& codes) const {
  return std::any_of(codes.begin(), codes.end(), [&](const std::string& c) { return Have(c); });
}

// The test against result drops repeats, so "c,w,c" intersected with "w,c" gives "c,w".
TRights TRights::Intersect(const TRights& other) const {
  TRights result;
  ForEachCode(_Rights, [&](std::string_view c) {
    if (!c.empty() && other.Have(c) && !result.Have(c)) AppendCode(result._Rights, c);
  });
  return result;
}

std::vector<std::string> TRights::ToArray() const {
  std::vector<std::string> codes;
  ForEachCode(_Rights, [&](std::string_view c) { codes.emplace_back(c); });
  return codes;
}

// Each code is tested against the growing result, not against this set, so repeats within other
// are dropped too: "c" + "w,w,d" gives "c,w,d".
TRights TRights::operator+(const TRights& other) const {
  TRights result(*this);
  ForEachCode(other._Rights, [&](std::string_view c) {
    if (!c.empty() && !result.Have(c)) AppendCode(result._Rights, c);
  });
  return result;
}

// The argument is taken as one code and is not split at ",". A list of codes goes through the
// TRights overload.
TRights TRights::operator+(const std::string& code) const {
  TRights result(*this);
  if (!code.empty() && !Have(code)) AppendCode(result._Rights, code);
  return result;
}

// Only codes are compared, groups are not opened: "Full" less "w" is still "Full". Expand both
// sides first when members are to be taken out, as TSecurity does while loading.
TRights TRights::operator-(const TRights& other) const {
  TRights result;
  ForEachCode(_Rights, [&](std::string_view c) {
    if (!c.empty() && !other.Have(c)) AppendCode(result._Rights, c);
  });
  return result;
}

TRights TRights::operator-(const std::string& code) const {
  TRights result;
  ForEachCode(_Rights, [&](std::string_view c) {
    if (!c.empty() && c != code) AppendCode(result._Rights, c);
  });
  return result;
}

// Order does not count: "c,w" equals "w,c". Equal length plus containment stands for equality only
// while neither text repeats a code, which is how the operators build their results.
bool TRights::operator==(const TRights& other) const {
  if (_Rights.size() != other._Rights.size()) return false;
  bool all = true;
  ForEachCode(other._Rights, [&](std::string_view c) { all = all && Have(c); });
  return all;
}

// ---------------------------------------------------------------------------------------------
// TRightInfo, TRightInfos

KS_PUBLISH(TRightInfo, p) {
  // These names are the keys under which an entry is written and read. The effective rights go
  // through text accessors because the field is a TRights and not a string.
  p.Prop("Label", &TRightInfo::fLabel);
  p.Prop("Right", &TRightInfo::fRight);
  p.Prop("Effective", &TRightInfo::GetEffectiveText, &TRightInfo::SetEffectiveText);
}

TRightInfo::TRightInfo(TRightInfos* list, std::string label, std::string right, TRights effectiveRights)
    : fRightInfos(list), fLabel(std::move(label)), fRight(std::move(right)), fEffectiveRights(std::move(effectiveRights)) {}

TRightInfo::~TRightInfo() = default;

KS_PUBLISH(TRightInfos, p) {}

TRightInfos::TRightInfos() = default;

TRightInfos::~TRightInfos() = default;

TRightInfo* TRightInfos::GetByRight(std::string_view code) const {
  for (TRightInfo* info : fList)
    if (info->Right() == code) return info;
  return nullptr;
}

// A plain right passes no rights and so grants itself: "w" gets the effective rights "w". A group
// passes its members, since its name alone would grant nothing but that name.
TRightInfo* TRightInfos::Add(const std::string& label, const std::string& right, const TRights& rights) {
  return fList.AddSelf(new TRightInfo(this, label, right, rights.IsClear() ? TRights(right) : rights));
}

// An index equal to Count() is allowed and appends. Empty rights stay empty here, unlike in Add.
// Init uses this as its last step to put "Full" in front, because the union it passes must already
// cover every other entry.
TRightInfo* TRightInfos::Insert(int32_t index, const std::string& label, const std::string& right,
                                const TRights& rights) {
  if (index < 0 || index > Count()) throw EListError(Format("List index out of bounds (%d)", {index}));
  return fList.InsertSelf(index, new TRightInfo(this, label, right, rights));
}

// The self check has to come before Clear, which would otherwise empty the source as well. The
// copies go through Add, so they link to this list, and an entry without effective rights gets its
// own code.
void TRightInfos::Assign(const TRightInfos* other) {
  if (other == this) return;
  Clear();
  if (!other) return;
  for (TRightInfo* info : other->fList) Add(info->Label(), info->Right(), info->EffectiveRights());
}

TRights TRightInfos::FullRights() const {
  TRights result;
  for (TRightInfo* info : fList) result += info->EffectiveRights();
  return result;
}

// The result is the member codes of the "Full" entry, not the word itself. For a class that is
// neither a document class nor specially named and has no additional rights, Init leads to
// "c,w,d,f,m,o".
TRights TRightInfos::MaximumRights() const {
  if (fList.GetCount() == 0) return {};
  TRightInfo* first = fList.Get(0);
  if (first->Right() != TRights::Full.ToString())
    throw Exception("Full right group must be first in AvailableRights list.");
  return first->EffectiveRights();
}

TRights TRightInfos::GetEffectiveRight(const TRights& rights) const {
  std::vector<std::string> open;
  return Expand(rights, open);
}

// A group that is being expanded already (a group that lists itself, directly or through others)
// stays a single code, so the expansion ends.
TRights TRightInfos::Expand(const TRights& rights, std::vector<std::string>& open) const {
  // open holds the path of groups from the outermost one to the current one. With A = "c,B" and B
  // = "w,A", expanding "A" gives "c", then "w" from B, then meets A while it is open and keeps it
  // as a code: "c,w,A". Popping after each group lets the same group be expanded again in another
  // branch; operator+= drops the repeats. A group name without an entry also stays as a code.
  TRights result;
  for (const std::string& code : rights.ToArray()) {
    TRightInfo* group = TRights::IsRightsGroup(code) ? GetByRight(code) : nullptr;
    if (group && std::find(open.begin(), open.end(), code) == open.end()) {
      open.push_back(code);
      result += Expand(group->EffectiveRights(), open);
      open.pop_back();
    } else {
      result = result + code;
    }
  }
  return result;
}

TObject* TRightInfos::_Add() { return fList.AddSelf(new TRightInfo()); }

// ---------------------------------------------------------------------------------------------
// TAclUtils

TAce* TAclUtils::AceFind(TAces& aces, std::string_view name) {
  // The pointer leads into the vector, so it is valid only until the entries are moved, for
  // instance by AceAdd. Case counts in the comparison.
  for (TAce& ace : aces)
    if (ace.Grantee == name) return &ace;
  return nullptr;
}

const TAce* TAclUtils::AceFind(const TAces& aces, std::string_view name) {
  for (const TAce& ace : aces)
    if (ace.Grantee == name) return &ace;
  return nullptr;
}

// The reference is good until the vector grows again; fill the entry before adding the next one.
TAce& TAclUtils::AceAdd(TAces& aces, const std::string& name) {
  TAce& ace = aces.emplace_back();
  ace.Grantee = name;
  return ace;
}

void TAclUtils::AddTrailingRightDelimiter(std::string& text) {
  if (!text.empty() && text.back() != ',') text += ',';
}

// Written from Allow and Deny, not from their effective forms, so group names are not replaced by
// their members and unknown codes survive. Allow "c,w" and Deny "d" for "sales" give
// "sales:c,w,-d"; an entry without codes gives "sales:".
std::string TAclUtils::Text(const TAces& aces) {
  std::string text;
  for (const TAce& entry : aces) {
    if (entry.Grantee.empty()) continue;
    std::string rights = entry.Allow.ToString();
    for (const std::string& code : entry.Deny.ToArray()) {
      if (code.empty()) continue;
      rights += rights.empty() ? "-" + code : ",-" + code;
    }
    text += entry.Grantee + ":" + TrimEx(rights, U",") + ";";
  }
  return TrimEx(text, U";");
}

// ---------------------------------------------------------------------------------------------
// TSecurity

TSecurity::TSecurity(TSecurity* parent, TRightInfos* availableRights, const TRef<IGrantee>& grantee)
    : fAvailableRights(availableRights), fGrantee(grantee.get()), fParent(parent) {}

TSecurity::~TSecurity() = default;

void TSecurity::Load(TUnknownRights unknown) {
  const std::string text = Acl();
  // Without a rights list there is nothing to expand with, and a code stands for itself, even
  // "Full".
  auto expand = [&](const std::string& code) {
    return fAvailableRights ? fAvailableRights->GetEffectiveRight(code) : TRights(code);
  };
  auto known = [&](std::string_view code) {
    return TRights::IsSystemRight(code) || (fAvailableRights && fAvailableRights->GetByRight(code));
  };

  // Parsed into a list of its own: a text that is refused leaves the entries as they were.
  TAces aces;
  if (!text.empty()) {
    for (std::string_view part : Split(text, ';')) {
      // The entry is added before the colon is looked for, so a part without one, such as the
      // empty part behind a final ";", leaves an entry with no grantee. Matching and
      // TAclUtils::Text pass over such entries.
      TAce& ace = aces.emplace_back();
      const size_t colon = part.find(':');
      if (colon == std::string_view::npos) continue;
      ace.Grantee = std::string(TrimChars(part.substr(0, colon), kSpaceTab));
      std::string_view codes = part.substr(colon + 1);
      // Anything behind a second ":" is dropped: "sales:c,w:x" gives the codes "c,w". Without a
      // second one, find returns npos and substr keeps the whole.
      codes = codes.substr(0, codes.find(':'));
      // The reserved entries hold "Full" whatever they say.
      if (IsReservedGrantee(ace.Grantee)) codes = "Full";
      ForEachCode(codes, [&](std::string_view written) {
        const std::string_view entry = TrimChars(written, kSpaceTab);
        if (entry.empty()) return;
        // One sign at most: a second one would stay in the code and be written back as its sign,
        // so that the text read back would say something else.
        const bool denied = entry.front() == '-';
        // Blanks may also stand between sign and code: "- d" denies "d".
        std::string_view code = entry;
        if (denied || code.front() == '+') code = TrimChars(code.substr(1), kSpaceTab);
        if (!code.empty() && (code.front() == '-' || code.front() == '+'))
          throw EMalformedInput(
              Format("The right \"%s\" for \"%s\" in the access-control list carries more than one sign.",
                     {std::string(entry), ace.Grantee}));
        // The same sign after the code says nothing more.
        const std::string c(TrimChars(TrimRightChars(code, denied ? "-" : "+"), kSpaceTab));
        const bool isKnown = known(c);
        if (!isKnown && unknown == TUnknownRights::Refuse)
          throw EMalformedInput(Format("Unknown right \"%s\" for \"%s\" in the access-control list.", {c, ace.Grantee}));
        // A kept unknown code stays as written and grants or denies nothing.
        if (denied) {
          // The sign is not stored, since Text puts it back. A lone "-" leaves c empty, and
          // operator+ adds no empty code.
          ace.Deny = ace.Deny + c;
          if (isKnown) ace.DenyEffective += expand(c);
        } else {
          ace.Allow = ace.Allow + c;
          if (isKnown) ace.AllowEffective += expand(c);
        }
      });
    }
  }
  fAcl.swap(aces);
  // The rights computed from the former text would outlive a revocation.
  fEffectiveRights = TRights();
}

// The reserved test comes before the membership test, so membership in a group that happens to be
// called "admin" does not bring "Full" to someone who is no administrator. Reserved names match in
// any case of letters.
bool TSecurity::EntryForGroupOf(const TAce& entry, const TRef<IGrantee>& grantee) {
  if (!grantee || entry.Grantee.empty()) return false;
  if (IsReservedGrantee(entry.Grantee) && !IsAdministrator(grantee)) return false;
  return IsMemberOf(grantee, entry.Grantee);
}

bool TSecurity::EntryForGrantee(const TAce& entry, const TRef<IGrantee>& grantee) {
  if (!grantee || entry.Grantee.empty()) return false;
  if (IsReservedGrantee(entry.Grantee) && !IsAdministrator(grantee)) return false;
  return entry.Grantee == grantee->GetName();
}

// Rights are only ever added here, so the order of parent, groups and own entry decides the order
// of the codes and not which ones are held. Taking away is left to EffectiveRights. An
// administrator gets the maximum of this object, without a look at the parent.
TRights TSecurity::EffectiveAllowedRights(const TRef<IGrantee>& grantee) {
  if (!grantee) return {};
  if (IsAdministrator(grantee)) return MaximumRights();
  TRights rights;
  if (fParent) rights = fParent->EffectiveAllowedRights(grantee);
  for (const TAce& ace : fAcl)
    if (EntryForGroupOf(ace, grantee)) rights += ace.AllowEffective;
  for (const TAce& ace : fAcl)
    if (EntryForGrantee(ace, grantee)) rights += ace.AllowEffective;
  return rights;
}

// Empty for an administrator, so that EffectiveRights has nothing to subtract from the maximum
// rights.
TRights TSecurity::EffectiveDeniedRights(const TRef<IGrantee>& grantee) {
  if (!grantee || IsAdministrator(grantee)) return {};
  TRights rights;
  if (fParent) rights = fParent->EffectiveDeniedRights(grantee);
  for (const TAce& ace : fAcl)
    if (EntryForGroupOf(ace, grantee)) rights += ace.DenyEffective;
  for (const TAce& ace : fAcl)
    if (EntryForGrantee(ace, grantee)) rights += ace.DenyEffective;
  return rights;
}

// A denial wins wherever it stands: if the parent denies "d", an own entry that allows "d" does
// not bring it back. Load has expanded the groups on both sides, so "Full,-w" loses just "w" and
// keeps the other members.
TRights TSecurity::EffectiveRights(const TRef<IGrantee>& grantee) {
  return EffectiveAllowedRights(grantee) - EffectiveDeniedRights(grantee);
}

// The call with an argument is virtual, so a derivation's override fills the cache. An empty
// result looks like one not yet computed and is worked out again on each call. The cache belongs
// to this object alone: Load on the parent does not clear it.
TRights TSecurity::EffectiveRights() {
  if (fEffectiveRights.IsClear()) fEffectiveRights = EffectiveRights(TRef<IGrantee>(fGrantee));
  return fEffectiveRights;
}

// Inherited means from groups named in this object's own list; the parent is not asked. Group
// codes such as "Full" stay unexpanded, in contrast to EffectiveAllowedRights.
TRights TSecurity::InheritedAllowedRights(const TRef<IGrantee>& grantee) {
  TRights rights;
  for (const TAce& ace : fAcl)
    if (EntryForGroupOf(ace, grantee)) rights += ace.Allow;
  return rights;
}

TRights TSecurity::InheritedDeniedRights(const TRef<IGrantee>& grantee) {
  TRights rights;
  for (const TAce& ace : fAcl)
    if (EntryForGroupOf(ace, grantee)) rights += ace.Deny;
  return rights;
}

// The first matching entry decides, while EffectiveAllowedRights adds up all entries for the same
// name.
TRights TSecurity::AllowedRights(const TRef<IGrantee>& grantee) {
  for (const TAce& ace : fAcl)
    if (EntryForGrantee(ace, grantee)) return ace.Allow;
  return {};
}

TRights TSecurity::DeniedRights(const TRef<IGrantee>& grantee) {
  for (const TAce& ace : fAcl)
    if (EntryForGrantee(ace, grantee)) return ace.Deny;
  return {};
}

// The administrator test comes first, so an administrator passes even for a code the class does
// not offer, which the maximum rights would not hold.
bool TSecurity::CheckRight(std::string_view code) {
  if (IsAdministrator(TRef<IGrantee>(fGrantee))) return true;
  return EffectiveRights().Have(code);
}

bool TSecurity::CheckAnyRight(const std::vector<std::string>& codes) {
  if (IsAdministrator(TRef<IGrantee>(fGrantee))) return true;
  return EffectiveRights().CheckAny(codes);
}

// Load leaves this cache alone because it depends on the offered rights and not on the ACL text.
// Once it is filled, later changes to the rights list are not seen.
TRights TSecurity::MaximumRights() {
  if (fMaximumRights.IsClear() && fAvailableRights) fMaximumRights = fAvailableRights->MaximumRights();
  return fMaximumRights;
}

// One name per entry, so a name that occurs twice in the text occurs twice here.
std::vector<std::string> TSecurity::GranteesInACL() const {
  std::vector<std::string> names;
  names.reserve(fAcl.size());
  for (const TAce& ace : fAcl) names.push_back(ace.Grantee);
  return names;
}

TAce TSecurity::ACE(std::string_view name) const {
  if (const TAce* ace = TAclUtils::AceFind(fAcl, name)) return *ace;
  TAce empty;
  empty.Grantee = std::string(name);
  return empty;
}

// The members of all groups are collected before anything is dropped, since a group may stand
// behind its members. With a group Edit = "c,w", the set "c,Edit,d" becomes "Edit,d".
TRights TSecurity::CondenseRights(const TRights& rights) const {
  const std::vector<std::string> codes = rights.ToArray();
  TRights members;
  for (const std::string& code : codes) {
    if (!TRights::IsRightsGroup(code) || !fAvailableRights) continue;
    if (const TRightInfo* group = fAvailableRights->GetByRight(code)) members += group->EffectiveRights();
  }
  TRights result;
  // Group names are kept even when another group lists them. Without a rights list members stays
  // empty and no code is dropped for belonging to a group.
  for (const std::string& code : codes)
    if (TRights::IsRightsGroup(code) || !members.Have(code)) result = result + code;
  return result;
}

}  // namespace kestrova
