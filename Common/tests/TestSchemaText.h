// TestSchemaText.h - schema lists written as one line of text, for tests that compare schemas.
#pragma once

#include <string>
#include <utility>

#include "Common.Interfaces.Schema.h"
#include "Common.Rtl.Variant.h"

namespace kestrova::test {

//! "name(columns; indices; constraints) " of one table: a column as "name type/size/scale[ must][ =default], ",
//! an index as " name[ unique] [columns ]", a constraint as " name table.field->refTable.refField[ pk][ fk][ uk]
//! update/delete".
inline std::string DescribeTable(const TRef<ISchemaTableReader>& t) {
  std::string text = t->TableName() + "(";
  TRef<ISchemaFieldsReader> fields = t->Fields();
  for (int32_t k = 0; k < fields->Count(); ++k) {
    TRef<ISchemaFieldReader> f = fields->ByIndex(k);
    text += f->Name() + " " + std::to_string(static_cast<int>(f->DataType())) + "/" + std::to_string(f->Size()) + "/" +
            std::to_string(f->Scale()) + (f->IsMust() ? " must" : "") +
            (f->Default().IsEmpty() ? "" : " =" + VarToStr(f->Default())) + ", ";
  }
  text += ";";
  TRef<ISchemaIndicesReader> indices = t->Indices();
  for (int32_t k = 0; k < indices->Count(); ++k) {
    TRef<ISchemaIndexReader> x = indices->ByIndex(k);
    text += " " + x->Name() + (x->IsUnique() ? " unique" : "") + " [";
    for (const std::string& c : x->Fields()) text += c + " ";
    text += "]";
  }
  text += ";";
  TRef<ISchemaConstraintsReader> constraints = t->Constraints();
  for (int32_t k = 0; k < constraints->Count(); ++k) {
    TRef<ISchemaConstraintReader> c = constraints->ByIndex(k);
    text += " " + c->Name() + " " + c->TableName() + "." + c->FieldName() + "->" + c->RefTableName() + "." +
            c->RefFieldName() + (c->IsPrimaryKey() ? " pk" : "") + (c->IsForeignKey() ? " fk" : "") +
            (c->IsUniqueKey() ? " uk" : "") + " " + std::to_string(c->UpdateRule()) + "/" +
            std::to_string(c->DeleteRule());
  }
  return text + ") ";
}

//! "list: table " for each table of each list of a schema, read through its readers.
inline std::string Describe(const TRef<ISchemaReader>& schema) {
  std::string text;
  const std::pair<const char*, TRef<ISchemaTablesReader>> lists[] = {{"tables", schema->Tables()},
                                                                      {"create", schema->TablesCreate()},
                                                                      {"alter", schema->TablesAlter()},
                                                                      {"drop", schema->TablesDrop()},
                                                                      {"delete", schema->TablesDelete()}};
  for (const auto& [name, list] : lists)
    for (int32_t i = 0; i < list->Count(); ++i) text += std::string(name) + ": " + DescribeTable(list->ByIndex(i));
  return text;
}

}  // namespace kestrova::test
