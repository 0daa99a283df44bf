// Common.Query.Schema.Verify.cpp - schema verification: the class table a data class expects
// compared with the actual tables of its storage, the findings list with its JSON text, and the
// change sets that Difference builds from the findings.
#include <algorithm>
#include <string>
#include <vector>

#include "Common.Query.Schema.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.h"
#include "Common.Utils.Files.h"

namespace kestrova {

using DT = TDataClassField::DataType;

// The unnamed pointer parameter is never read; it only selects this overload by enum type. The
// table is a function-local static, so it is built on the first call and every later caller gets
// the same object.
const TEnumTypeInfo& KsEnumTypeInfo(TSchemaVerifyError*) {
  static const TEnumTypeInfo info(
      "TSchemaVerifyError",
      {"mdvNone", "mdvMissingTable", "mdvMissingVersionTable", "mdvMissingAccessTable", "mdvMissingField",
       "mdvRedundantField", "mdvCompatibleFieldType", "mdvMismatchedFieldType", "mdvMismatchedFieldMust",
       "mdvMissingIndex", "mdvRedundantIndex", "mdvMismatchedIndex", "mdvMissingConstraint",
       "mdvRedundantConstraint", "mdvMismatchedConstraint"});
  return info;
}

// ---------------------------------------------------------------------------------------------
// Findings

KS_PUBLISH(TSchemaVerify, p) {
  // Only the name, kind and description are published. The field, index and constraint references
  // are not, so a finding that has been through text comes back without them, and Difference has
  // to cope with that.
  p.Prop("__name", &TSchemaVerify::fName);
  p.Prop("__kind", &TSchemaVerify::fKind);
  p.Prop("__description", &TSchemaVerify::fDescription);
}

TSchemaVerify::~TSchemaVerify() = default;

TSchemaVerifies::TSchemaVerifies(const TRef<ISession>& session, const TRef<IStorage>& storage,
                                 const TRef<IDataClass>& dataClass)
    : fSession(session), fStorage(storage), fDataClass(dataClass) {}

TSchemaVerifies::~TSchemaVerifies() = default;

// The item is optional. Its dynamic type decides which of the three references is filled, and a
// null item, as for a missing table, leaves all three empty. The kind is not checked against the
// item.
TRef<ISchemaVerify> TSchemaVerifies::Add(const std::string& name, TSchemaVerifyError kind,
                                         const std::string& description, const TRef<IBaseInterface>& item) {
  TSchemaVerify* finding = fList.AddSelf(New<TSchemaVerify>(this));
  finding->fName = name;
  finding->fKind = kind;
  finding->fDescription = description;
  if (TObject* object = item ? item->_obj() : nullptr) {
    if (auto* field = dynamic_cast<TSchemaField*>(object)) finding->fField = TRef<ISchemaField>(field);
    if (auto* index = dynamic_cast<TSchemaIndex*>(object)) finding->fIndex = TRef<ISchemaIndex>(index);
    if (auto* constraint = dynamic_cast<TSchemaConstraint*>(object))
      finding->fConstraint = TRef<ISchemaConstraint>(constraint);
  }
  return TRef<ISchemaVerify>(finding);
}

// Tells whether the class can work with its tables at all. Missing tables or columns and wrong
// column types rule that out; redundant items, nullability, compatible types, indexes and
// constraints do not. An empty list gives true.
bool TSchemaVerifies::IsOperational() {
  for (TSchemaVerify* finding : fList) {
    switch (finding->Kind()) {
      case mdvMissingTable:
      case mdvMissingVersionTable:
      case mdvMissingAccessTable:
      case mdvMissingField:
      case mdvMismatchedFieldType:
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string TSchemaVerifies::Description() {
  std::string text;
  // Each finding is closed by a line break, the last one included, so the text of a non-empty list
  // ends in one and that of an empty list is an empty string.
  for (TSchemaVerify* finding : fList) text += finding->Description() + "\r\n";
  return text;
}

// Hands this list to the schema, which does the work and collects the changes in its own table
// sets. That is why the returned reference can be dropped here.
void TSchemaVerifies::Difference(const TRef<ISchema>& schema, TSchemaKinds kinds, bool flag) {
  schema->Difference(TRef<ISchemaVerifies>(this), kinds, flag);
}

// Unlike Add, this appends a finding with nothing filled in and returns the bare object, so that
// its properties can be set afterwards.
TObject* TSchemaVerifies::_Add() { return fList.AddSelf(New<TSchemaVerify>(this)); }

void TSchemaVerifies::LoadFromString(const std::string& text) {
  // Read into a list of its own first, so that bad text leaves this one as it was.
  TRef<TSchemaVerifies> read = MakeRef<TSchemaVerifies>(fSession, fStorage, fDataClass);
  StringToObject(text, read.get(), kSimpleListReadOptions);
  fList.Clear();
  for (TSchemaVerify* finding : read->fList) {
    // The findings were created under the temporary list, which goes away when this method
    // returns, so each must be pointed at its new list.
    finding->fSchemaVerifies = this;
    fList.Add(finding);
  }
}

std::string TSchemaVerifies::SaveToString() { return ObjectToString(this, kSimpleListWriteOptions); }

// ---------------------------------------------------------------------------------------------
// Comparison of the expected class table with the actual one

namespace {

// Joins with a bare comma and keeps the column order, so A and B give "A,B", which differs from
// "B,A". The result is compared as text with the FieldName of constraints, so a change of
// separator here would break those matches.
std::string JoinedColumns(const std::vector<std::string>& columns) {
  std::string joined;
  for (const std::string& c : columns) {
    if (!joined.empty()) joined += ',';
    joined += c;
  }
  return joined;
}

std::string TypeText(DT dataType) { return TDataClassField::DataTypeToStr(dataType); }

bool IsOneOf(DT type, std::initializer_list<DT> types) {
  for (DT t : types)
    if (t == type) return true;
  return false;
}

// The PWD column of these two system tables is never reported as redundant, so no change set built
// from the findings will drop it.
bool IsIgnoredRedundantField(const std::string& table, const std::string& field) {
  return SameText(field, "PWD") && (SameText(table, "SYS$GRANTEE") || SameText(table, "SYS$DSGRANTEE"));
}

// Keys the system makes on its own class and application tables.
bool IsIgnoredRedundantName(const std::string& name) {
  return SameText(name, "FK_CLASS") || SameText(name, "FK_CLASS_BASE") || SameText(name, "FK_APP") ||
         SameText(name, "FK_APP_BASE");
}

// The clause starts with a space because it is appended straight to the constraint text. Rules not
// listed, such as no action, add nothing.
const char* UpdateRuleSql(TSchemaConstraintUpdateRule rule) {
  switch (rule) {
    case scrUpdateCascade: return " ON UPDATE CASCADE";
    case scrUpdateSetNull: return " ON UPDATE SET NULL";
    case scrUpdateSetDefault: return " ON UPDATE SET DEFAULT";
    case scrUpdateRestrict: return " ON UPDATE RESTRICT";
    default: return "";
  }
}

const char* DeleteRuleSql(TSchemaConstraintDeleteRule rule) {
  switch (rule) {
    case scrDeleteCascade: return " ON DELETE CASCADE";
    case scrDeleteSetNull: return " ON DELETE SET NULL";
    case scrDeleteSetDefault: return " ON DELETE SET DEFAULT";
    case scrDeleteRestrict: return " ON DELETE RESTRICT";
    default: return "";
  }
}

// The constraint as DDL text.
std::string ConstraintSql(TSchemaConstraint& c) {
  // The cleaned name goes into the DDL text, while the exception below quotes the name as it
  // stands. A constraint that is none of the three key kinds throws, which ends a verification
  // that was only composing a message.
  const std::string name = SchemaCleanName(c.Name());
  std::string sql;
  if (c.IsPrimaryKey())
    sql = Format("CONSTRAINT %s PRIMARY KEY (%s)", {name, c.FieldName()});
  else if (c.IsForeignKey())
    sql = Format("CONSTRAINT %s FOREIGN KEY (%s) REFERENCES %s (%s)",
                 {name, c.FieldName(), c.RefTableName(), c.RefFieldName()});
  else if (c.IsUniqueKey())
    sql = Format("CONSTRAINT %s UNIQUE KEY (%s)", {name, c.FieldName()});
  else
    throw Exception(Format("Constraint %s is of unsupported type", {c.Name()}));
  return sql + UpdateRuleSql(c.UpdateRule()) + DeleteRuleSql(c.DeleteRule());
}

// These two rules make no demand on the database when the class asks for them; IsMismatched relies
// on this to accept whatever rule the actual constraint has.
bool IsLenientUpdateRule(TSchemaConstraintUpdateRule rule) {
  return rule == scrUpdateNoAction || rule == scrUpdateRestrict;
}

bool IsLenientDeleteRule(TSchemaConstraintDeleteRule rule) {
  return rule == scrDeleteNoAction || rule == scrDeleteRestrict;
}

// Pairs constraints by what they cover and not by name, so a key that was merely named differently
// in the database still matches. Primary and unique keys go by their columns, foreign keys by the
// table and columns they refer to. The first match wins, and null means none.
TSchemaConstraint* FindMatchingConstraint(TSchemaConstraints& list, TSchemaConstraint& c) {
  for (int32_t i = 0; i < list.Count(); ++i) {
    TSchemaConstraint* x = list.Get(i);
    if (x->IsPrimaryKey() && c.IsPrimaryKey() && SameText(x->FieldName(), c.FieldName())) return x;
    if (x->IsUniqueKey() && c.IsUniqueKey() && SameText(x->FieldName(), c.FieldName())) return x;
    if (x->IsForeignKey() && c.IsForeignKey() && SameText(x->RefTableName(), c.RefTableName()) &&
        SameText(x->RefFieldName(), c.RefFieldName()))
      return x;
  }
  return nullptr;
}

// Lets a unique constraint in the database count as expected when the class declares a unique
// index on the same columns. For a constraint that is not a unique key the result is always null.
TSchemaIndex* FindUniqueIndex(TSchemaIndices& indices, TSchemaConstraint& c) {
  for (int32_t i = 0; i < indices.Count(); ++i) {
    TSchemaIndex* index = indices.Get(i);
    if (index->IsUnique() && c.IsUniqueKey() && SameText(JoinedColumns(index->Fields()), c.FieldName())) return index;
  }
  return nullptr;
}

TSchemaField* FindColumn(TSchemaFields& fields, const std::string& name) {
  for (int32_t i = 0; i < fields.Count(); ++i)
    if (SameText(fields.Get(i)->Name(), name)) return fields.Get(i);
  return nullptr;
}

// Looks only at the columns and their order, not at the name or uniqueness. The caller must
// compare uniqueness itself, as ExpectedIndices does.
TSchemaIndex* FindIndexOnColumns(TSchemaIndices& indices, const std::string& joined) {
  for (int32_t i = 0; i < indices.Count(); ++i)
    if (SameText(JoinedColumns(indices.Get(i)->Fields()), joined)) return indices.Get(i);
  return nullptr;
}

// Holds plain references, so the findings list and both tables must outlive it; Verify uses it as
// a temporary within one statement. fE is the table built from the data class, fA the one read
// from the storage.
class TTableComparison {
public:
  TTableComparison(TSchemaVerifies& verifies, TSchemaTable& expected, TSchemaTable& actual)
      : fVerifies(verifies), fE(expected), fA(actual) {}

  void Run() {
    // The order of these passes is the order of the findings, and so also the order in which
    // Description prints them and Difference turns them into changes.
    ExpectedColumns();
    RedundantColumns();
    ExpectedIndices();
    RedundantIndices();
    Constraints();
  }

private:
  template <class T>
  void Found(const std::string& name, TSchemaVerifyError kind, const std::string& text, T* item) {
    // The item is passed on as a base interface, and Add finds out again whether it is a field, an
    // index or a constraint.
    fVerifies.Add(name, kind, text, TRef<IBaseInterface>(item));
  }

  void ExpectedColumns() {
    TSchemaFields& expected = *fE.FieldsObject();
    for (int32_t i = 0; i < expected.Count(); ++i) {
      TSchemaField* e = expected.Get(i);
      TSchemaField* a = FindColumn(*fA.FieldsObject(), e->Name());
      if (!a) {
        // The finding carries the expected column, since that is the definition Difference has to
        // put into the alter set. With no actual column there is nothing more to compare.
        Found(e->Name(), mdvMissingField,
              Format("Table %s expected field %s (%d) is missing", {fE.TableName(), e->Name(), e->Size()}), e);
        continue;
      }
      // Nullability is judged apart from the type, so one column can give two findings: the type
      // check below runs whatever the outcome here.
      if (!e->IsMust() && a->IsMust())
        Found(e->Name(), mdvMismatchedFieldMust,
              Format("Table %s expected field %s is nullable (can be without a value), \nbut the actual field is "
                     "not nullable (must have a value)!",
                     {fE.TableName(), e->Name()}),
              e);
      else if (e->IsMust() && !a->IsMust())
        Found(e->Name(), mdvMismatchedFieldMust,
              Format("Table %s expected field %s is not nullable (must have a value), \nbut the actual field is "
                     "nullable (can be without a value)!",
                     {fE.TableName(), e->Name()}),
              e);
      ColumnType(*e, *a);
    }
  }

  // The type of an expected column against the actual one.
  void ColumnType(TSchemaField& e, TSchemaField& a) {
    const DT et = e.DataType();
    const DT at = a.DataType();
    const std::string table = fE.TableName();
    // Each verdict picks a message form: kS shows sizes, kT only the type names, kN and kC the
    // scale. Only kCompatible gives a finding that leaves the schema operational; the last four
    // all report a mismatched type.
    enum { kFits, kCompatible, kS, kT, kN, kC } verdict = kFits;
    switch (et) {
      case DT::dtBoolean:
        // A Boolean may also be kept in a fixed string of exactly one character; a longer one is a
        // mismatch.
        verdict = at == DT::dtBoolean || (at == DT::dtFixString && a.Size() == 1) ? kFits : kS;
        break;
      case DT::dtInteger:
        // The largest 32-bit integer, 2147483647, has ten digits. A numeric of size 10 is
        // therefore reported as compatible, while one of size 9 could not hold every value and is
        // a mismatch.
        verdict = at == DT::dtInteger ? kFits : at == DT::dtNumeric && a.Size() > 9 ? kCompatible : kT;
        break;
      case DT::dtLargeint:
        // The same reasoning for 64 bits: 9223372036854775807 has nineteen digits, so size 19 is
        // compatible and size 18 is a mismatch.
        verdict = at == DT::dtLargeint ? kFits : at == DT::dtNumeric && a.Size() > 18 ? kCompatible : kT;
        break;
      case DT::dtNumeric:
        // Both the scale and the size must be at least what is expected. With size 10 and scale 2
        // expected, an actual 12 and 2 fits, but 12 and 1 does not.
        verdict = at == DT::dtNumeric && a.Scale() >= e.Scale() && a.Size() >= e.Size() ? kFits : kN;
        break;
      case DT::dtCurrency:
        // A numeric column stands in for currency only with a scale of exactly 4; its size is not
        // looked at.
        verdict = at == DT::dtCurrency || (at == DT::dtNumeric && a.Scale() == 4) ? kFits : kC;
        break;
      case DT::dtFloat:
        // Goes one way only: a double column holds any float value, but an expected double kept in
        // a float column would lose precision, so the next case refuses it.
        verdict = IsOneOf(at, {DT::dtFloat, DT::dtDouble}) ? kFits : kT;
        break;
      case DT::dtDouble:
        verdict = at == DT::dtDouble ? kFits : kT;
        break;
      case DT::dtDate:
        // A date, like a time below, may be kept in a combined column. An expected dtDateTime
        // accepts nothing narrower, as one half would be lost.
        verdict = IsOneOf(at, {DT::dtDate, DT::dtDateTime}) ? kFits : kT;
        break;
      case DT::dtTime:
        verdict = IsOneOf(at, {DT::dtTime, DT::dtDateTime}) ? kFits : kT;
        break;
      case DT::dtDateTime:
        verdict = at == DT::dtDateTime ? kFits : kT;
        break;
      case DT::dtFixString:
        verdict = at == DT::dtFixString && a.Size() == e.Size() ? kFits : kS;
        break;
      case DT::dtVarString:
      case DT::dtPassword:
      case DT::dtHyperLink:
        // The three variable-length text types are interchangeable, but the size must be equal and
        // not just sufficient: 50 expected against 60 actual is a mismatch, which Difference
        // answers by dropping the column and altering the table.
        verdict = IsOneOf(at, {DT::dtVarString, DT::dtPassword, DT::dtHyperLink}) && a.Size() == e.Size() ? kFits : kS;
        break;
      case DT::dtMemo:
      case DT::dtRichText:
        // Long text may sit in a binary column, but the reverse does not hold: an expected blob or
        // image refuses a memo column.
        verdict = IsOneOf(at, {DT::dtMemo, DT::dtRichText, DT::dtBlob, DT::dtImage}) ? kFits : kT;
        break;
      case DT::dtBlob:
      case DT::dtImage:
        verdict = IsOneOf(at, {DT::dtBlob, DT::dtImage}) ? kFits : kT;
        break;
      default:
        // Depends on the expected type alone, although the message names the actual column. The
        // exception leaves Verify, so no findings are returned for the class.
        throw Exception(Format("DB driver. Field %s data type is not supported.", {a.Name()}));
    }
    switch (verdict) {
      case kFits:
        return;
      case kCompatible:
        Found(e.Name(), mdvCompatibleFieldType,
              Format("Table %s expected field %s type is %s, \nbut the actual type is %s (actual type is compatible, "
                     "but might cause problems)",
                     {table, e.Name(), TypeText(et), TypeText(at)}),
              &e);
        return;
      case kS:
        Found(e.Name(), mdvMismatchedFieldType,
              Format("Table %s expected field %s type is %s (%d), \nbut the actual type is %s (%d)",
                     {table, e.Name(), TypeText(et), e.Size(), TypeText(at), a.Size()}),
              &e);
        return;
      case kT:
        Found(e.Name(), mdvMismatchedFieldType,
              Format("Table %s expected field %s type is %s, \nbut the actual type is %s",
                     {table, e.Name(), TypeText(et), TypeText(at)}),
              &e);
        return;
      case kN:
        Found(e.Name(), mdvMismatchedFieldType,
              Format("Table %s expected field %s type is %s (scale %d), but the actual type is %s (scale %d)",
                     {table, e.Name(), TypeText(et), e.Scale(), TypeText(at), a.Scale()}),
              &e);
        return;
      case kC:
        Found(e.Name(), mdvMismatchedFieldType,
              Format("Table %s expected field %s type is %s (scale 4), \nbut the actual type is %s (scale %d)",
                     {table, e.Name(), TypeText(et), TypeText(at), a.Scale()}),
              &e);
        return;
    }
  }

  void RedundantColumns() {
    TSchemaFields& actual = *fA.FieldsObject();
    for (int32_t i = 0; i < actual.Count(); ++i) {
      TSchemaField* a = actual.Get(i);
      // Here the finding carries the actual column, as there is no expected one; Difference needs
      // it to fill the drop set.
      if (FindColumn(*fE.FieldsObject(), a->Name()) || IsIgnoredRedundantField(fE.TableName(), a->Name())) continue;
      Found(a->Name(), mdvRedundantField, Format("Table %s has redundant field %s", {fE.TableName(), a->Name()}), a);
    }
  }

  void ExpectedIndices() {
    TSchemaIndices& expected = *fE.IndicesObject();
    for (int32_t i = 0; i < expected.Count(); ++i) {
      TSchemaIndex* e = expected.Get(i);
      const std::string joined = JoinedColumns(e->Fields());
      // An index under another name but on the same columns in the same order counts as present.
      TSchemaIndex* a = FindIndexOnColumns(*fA.IndicesObject(), joined);
      if (!a) {
        Found(e->Name(), mdvMissingIndex,
              Format("Table %s is missing index %s on field(s) %s", {fE.TableName(), e->Name(), joined}), e);
        continue;
      }
      if (a->IsUnique() == e->IsUnique()) continue;
      Found(e->Name(), mdvMismatchedIndex,
            Format("Table's %s index %s on field(s) %s is mismatched. ", {fE.TableName(), e->Name(), joined}) +
                (e->IsUnique() ? "Expected unique index, while actual index is not-unique"
                               : "Expected not-unique index, while actual index is unique"),
            e);
    }
  }

  // An actual index that stands for an expected key: the database made it for the constraint.
  bool IsKeyIndex(TSchemaIndex& a) {
    // Without this test, the index that backs an expected key would be reported as redundant and
    // end up in the drop set. Only an index on a single column qualifies, and both its name and
    // its column must agree with the key.
    std::vector<std::string> columns = a.Fields();
    if (columns.size() != 1) return false;
    TSchemaConstraints& constraints = *fE.ConstraintsObject();
    for (int32_t i = 0; i < constraints.Count(); ++i) {
      TSchemaConstraint* c = constraints.Get(i);
      // A unique key needs a unique index behind it; for primary and foreign keys the uniqueness
      // of the index is not considered.
      const bool kindFits = (c->IsUniqueKey() && a.IsUnique()) || c->IsPrimaryKey() || c->IsForeignKey();
      if (kindFits && SameText(c->Name(), a.Name()) && SameText(columns[0], c->FieldName())) return true;
    }
    return false;
  }

  void RedundantIndices() {
    TSchemaIndices& actual = *fA.IndicesObject();
    for (int32_t i = 0; i < actual.Count(); ++i) {
      TSchemaIndex* a = actual.Get(i);
      const std::string joined = JoinedColumns(a->Fields());
      if (FindIndexOnColumns(*fE.IndicesObject(), joined) || IsKeyIndex(*a) || IsIgnoredRedundantName(a->Name()))
        continue;
      Found(a->Name(), mdvRedundantIndex,
            Format("Table %s has redundant index %s on field(s) %s", {fA.TableName(), a->Name(), joined}), a);
    }
  }

  // A rule the class asks for (cascade, set null, set default) must hold in the database: a base
  // or master key without its cascade would leave rows behind. Where the class asks for none (no
  // action or restrict), the database may have any.
  static bool IsMismatched(TSchemaConstraint& e, TSchemaConstraint& a) {
    if (e.IsPrimaryKey() != a.IsPrimaryKey() || e.IsForeignKey() != a.IsForeignKey() ||
        e.IsUniqueKey() != a.IsUniqueKey())
      return true;
    // The comparison is one-sided. Cascade expected with no action in the database is a mismatch;
    // no action expected with cascade in the database is accepted. The delete rule below works the
    // same way.
    if (e.UpdateRule() != a.UpdateRule() && !IsLenientUpdateRule(e.UpdateRule())) return true;
    return e.DeleteRule() != a.DeleteRule() && !IsLenientDeleteRule(e.DeleteRule());
  }

  void Constraints() {
    std::vector<TSchemaConstraint*> handled;
    // Compares object identity, not names or columns.
    auto isHandled = [&](TSchemaConstraint* c) { return std::find(handled.begin(), handled.end(), c) != handled.end(); };
    TSchemaConstraints& expected = *fE.ConstraintsObject();
    TSchemaConstraints& actual = *fA.ConstraintsObject();
    for (int32_t i = 0; i < expected.Count(); ++i) {
      TSchemaConstraint* e = expected.Get(i);
      TSchemaConstraint* a = FindMatchingConstraint(actual, *e);
      handled.push_back(e);
      if (!a) {
        Found(e->Name(), mdvMissingConstraint,
              Format("Table %s is missing expected %s.", {fE.TableName(), ConstraintSql(*e)}), e);
        continue;
      }
      // Recorded before the rules are compared, so a constraint found mismatched is not reported a
      // second time as redundant by the loop below.
      handled.push_back(a);
      if (IsMismatched(*e, *a))
        Found(e->Name(), mdvMismatchedConstraint,
              Format("Table %s constraint %s is mismatched.\nExpected constraint is %s\nActual constraint is   %s",
                     {fE.TableName(), e->Name(), ConstraintSql(*e), ConstraintSql(*a)}),
              e);
    }
    for (int32_t i = 0; i < actual.Count(); ++i) {
      TSchemaConstraint* a = actual.Get(i);
      // An actual constraint is redundant only if it passes all four tests. The second covers a
      // unique constraint that the class expresses as a unique index.
      if (FindMatchingConstraint(expected, *a) || FindUniqueIndex(*fE.IndicesObject(), *a) || isHandled(a) ||
          IsIgnoredRedundantName(a->Name()))
        continue;
      Found(a->Name(), mdvRedundantConstraint,
            Format("Table %s has redundant %s.", {fA.TableName(), ConstraintSql(*a)}), a);
      handled.push_back(a);
    }
  }

  TSchemaVerifies& fVerifies;
  TSchemaTable& fE;
  TSchemaTable& fA;
};

// Whether any class above dataClass is a document class (its version and file tables are the base's).
bool HasDocumentBase(const TRef<IDataClass>& dataClass) {
  // Starts at the base class, so dataClass itself does not count, and climbs until there is no
  // further base.
  for (TRef<IDataClass> base = dataClass->GetBaseClass(); base; base = base->GetBaseClass())
    if (base->IsDocumentClass()) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Verify and Difference

TRef<ISchemaVerifies> TSchema::Verify() {
  KS_ASSERT(fDataClass, "Cannot initialize Schema form Data Class without data class!");
  // Reads the storage only when no tables are loaded yet. A schema that was filled earlier is
  // compared as it stands, without later changes in the database.
  if (fTables->Count() == 0) Read();
  // Null means that verification is not supported, which differs from an empty list, meaning that
  // nothing was found. Callers must tell them apart; Difference treats null as no findings.
  if (!IsSupported()) return nullptr;

  TRef<TSchemaVerifies> verifies = MakeRef<TSchemaVerifies>(fSession, fStorage, fDataClass);
  const std::string className = fDataClass->GetName();
  auto missingTable = [&](const std::string& name, TSchemaVerifyError kind) {
    // No item is attached, because a whole table is missing; Difference builds the table from the
    // data class instead.
    if (!fTables->ByName(name)) verifies->Add(name, kind, Format("Expected table %s is missing", {name}), nullptr);
  };

  TSchemaTable* actual = fTables->ByName(className);
  // Without the main table there is nothing to compare, so this single finding is returned and the
  // version, file and access tables are not looked at.
  if (!actual) {
    missingTable(className, mdvMissingTable);
    return TRef<ISchemaVerifies>(verifies.get());
  }
  {
    TRef<TSchemaTable> expected = MakeRef<TSchemaTable>(this);
    // Builds the expectation with every schema kind. Narrowing it here would make the items left
    // out look redundant in the actual table; the choice of kinds belongs in Difference.
    SchemaFromDataClass(expected.get(), kAllSchemaKinds);
    TTableComparison(*verifies, *expected, *actual).Run();
  }
  // Only the topmost document class is checked for these tables. For a class named DOC they are
  // DOC$V and DOC$F, and both are reported with the version table kind.
  if (fDataClass->IsDocumentClass() && !HasDocumentBase(fDataClass)) {
    missingTable(className + "$V", mdvMissingVersionTable);
    missingTable(className + "$F", mdvMissingVersionTable);
  }
  if (fDataClass->IsMonitoredUserAccess()) {
    TRef<IDataClass> root = fDataClass->GetRootClass();
    // The access table is named after the root class, so derived classes look for the same one; a
    // class without a root uses its own name.
    missingTable((root ? root->GetName() : className) + "$A", mdvMissingAccessTable);
  }
  return TRef<ISchemaVerifies>(verifies.get());
}

namespace {

template <class T, class I>
T* ObjectOf(const TRef<I>& item) {
  return item ? dynamic_cast<T*>(item->_obj()) : nullptr;
}

// sdkConstraints admits every constraint; the three narrower kinds each admit only their own sort
// of key.
bool TakesConstraint(TSchemaKinds kinds, TSchemaConstraint& c) {
  return kinds.Contains(sdkConstraints) || (kinds.Contains(sdkPrimaryKeys) && c.IsPrimaryKey()) ||
         (kinds.Contains(sdkForeignKeys) && c.IsForeignKey()) || (kinds.Contains(sdkUniqueKeys) && c.IsUniqueKey());
}

}  // namespace

// Adds to the create, alter and drop sets of this schema without clearing them first, so changes
// from repeated calls pile up. A null list changes nothing.
TRef<ISchema> TSchema::Difference(const TRef<ISchemaVerifies>& verifies, TSchemaKinds kinds, bool /*flag*/) {
  const std::string className = fDataClass ? fDataClass->GetName() : std::string();
  // Run only in branches that have something to append, so the class gets no entry in the alter or
  // drop set when no finding calls for one.
  auto alterTable = [&] { return ObjectOf<TSchemaTable>(fTablesAlter->Add(className)); };
  auto dropTable = [&] { return ObjectOf<TSchemaTable>(fTablesDrop->Add(className)); };
  const int32_t count = verifies ? verifies->Count() : 0;
  for (int32_t i = 0; i < count; ++i) {
    TRef<ISchemaVerify> finding = verifies->ByIndex(i);
    // Findings read from text carry no item: there is nothing to add for them.
    TSchemaField* field = ObjectOf<TSchemaField>(finding->Field());
    TSchemaIndex* index = ObjectOf<TSchemaIndex>(finding->Index());
    TSchemaConstraint* constraint = ObjectOf<TSchemaConstraint>(finding->Constraint());
    // A finding leads to a change only if the caller asked for its kind and the item is there;
    // otherwise its branch below does nothing.
    const bool columns = kinds.Contains(sdkTable) && field;
    const bool indices = kinds.Contains(sdkIndices) && index;
    const bool keys = constraint && TakesConstraint(kinds, *constraint);
    switch (finding->Kind()) {
      case mdvMissingTable:
        // Entered whatever the kinds are; they only limit what SchemaFromDataClass puts into the
        // new table.
        SchemaFromDataClass(fTablesCreate->Add(), kinds);
        break;
      case mdvMissingField:
      case mdvMismatchedFieldMust:
      // A compatible column is changed in place: dropping it first would lose its data.
      case mdvCompatibleFieldType:
        if (columns) alterTable()->AppendField(field);
        break;
      case mdvRedundantField:
        if (columns) dropTable()->AppendField(field);
        break;
      case mdvMismatchedFieldType:
        if (!columns) break;
        // The column goes into both sets, to be dropped and defined anew, because its type cannot
        // be kept; the values in it are not carried over here.
        dropTable()->AppendField(field);
        alterTable()->AppendField(field);
        break;
      case mdvMissingIndex:
        if (indices) alterTable()->AppendIndex(index);
        break;
      case mdvRedundantIndex:
        if (indices) dropTable()->AppendIndex(index);
        break;
      case mdvMismatchedIndex:
        if (!indices) break;
        dropTable()->AppendIndex(index);
        alterTable()->AppendIndex(index);
        break;
      case mdvMissingConstraint:
        if (keys) alterTable()->AppendConstraint(constraint);
        break;
      case mdvRedundantConstraint:
        if (keys) dropTable()->AppendConstraint(constraint);
        break;
      case mdvMismatchedConstraint:
        if (!keys) break;
        dropTable()->AppendConstraint(constraint);
        alterTable()->AppendConstraint(constraint);
        break;
      default:
        // Missing version and access tables end here: they are reported by Verify but add nothing
        // to the change sets.
        break;
    }
  }
  // The result is this same schema and not a copy, so its change sets are those just filled.
  return TRef<ISchema>(this);
}

}  // namespace kestrova
