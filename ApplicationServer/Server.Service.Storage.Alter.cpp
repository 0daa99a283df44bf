// Server.Service.Storage.Alter.cpp - the storage service's changes of named fields and indices of
// a class's table in one storage: alter them to the definition, drop them, or rebuild them through
// an export of their values. Every change is built from the registered class's definition; a name
// it does not know is refused before anything changes.
#include "Server.Service.Storage.h"

#include <filesystem>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.ClassIndices.h"
#include "Common.Data.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Query.Schema.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Variants.h"
#include "Server.Storage.DataDriver.Text.h"

namespace kestrova {

namespace {

namespace fs = std::filesystem;

//! What the names of a request may name.
enum class TNames { Alter, Drop, Rebuild };

//! The table of the class as the storage holds it, or nil.
TRef<ISchemaTableReader> ActualTable(const TRef<ISchema>& schema, const std::string& name) {
  // A schema that offers no reader, or a reader without tables, ends the loop at once and gives
  // nil. ActualField and ActualIndex accept that nil table in turn, so callers can chain the three
  // without tests between them.
  TRef<ISchemaReader> reader = Supports<ISchemaReader>(schema);
  TRef<ISchemaTablesReader> tables = reader ? reader->Tables() : nullptr;
  for (int32_t i = 0; tables && i < tables->Count(); ++i)
    if (SameText(tables->ByIndex(i)->TableName(), name)) return tables->ByIndex(i);
  return nullptr;
}

TRef<ISchemaFieldReader> ActualField(const TRef<ISchemaTableReader>& table, const std::string& name) {
  // Names are compared without regard to letter case, so the name found may be spelled differently
  // from the one asked for.
  TRef<ISchemaFieldsReader> fields = table ? table->Fields() : nullptr;
  for (int32_t i = 0; fields && i < fields->Count(); ++i)
    if (SameText(fields->ByIndex(i)->Name(), name)) return fields->ByIndex(i);
  return nullptr;
}

TRef<ISchemaIndexReader> ActualIndex(const TRef<ISchemaTableReader>& table, const std::string& name) {
  TRef<ISchemaIndicesReader> indices = table ? table->Indices() : nullptr;
  for (int32_t i = 0; indices && i < indices->Count(); ++i)
    if (SameText(indices->ByIndex(i)->Name(), name)) return indices->ByIndex(i);
  return nullptr;
}

TClassField* DefinitionField(const TRef<IDataClass>& dataClass, const std::string& name) {
  TClassFields* fields = dataClass->GetFields();
  TClassField* field = fields ? fields->ByName(name) : nullptr;
  // A calculated field counts as unknown, so NamesError refuses a request to alter or rebuild one.
  return field && !field->IsCalculated() ? field : nullptr;
}

TClassIndex* DefinitionIndex(const TRef<IDataClass>& dataClass, const std::string& name) {
  TClassDefinition* definition = dataClass->GetDefinition();
  TClassIndices* indices = definition ? definition->GetIndices() : nullptr;
  return indices ? indices->GetByName(name) : nullptr;
}

//! Why the names may not be changed, or empty. A drop may also name what the table holds beyond
//! the definition (actual: the table as read).
std::string NamesError(const TRef<IDataClass>& dataClass, const std::vector<std::string>& fields,
                       const std::vector<std::string>& indices, TNames kind,
                       const TRef<ISchemaTableReader>& actual = nullptr) {
  // The first name at fault decides the message. Callers run this before they put any change into
  // a schema, so one bad name refuses the whole request.
  const std::string className = dataClass->GetName();
  for (const std::string& name : fields) {
    TClassField* field = DefinitionField(dataClass, name);
    // These guards stand before the test for a known field, because ID and the system fields can
    // be known to the definition and would otherwise pass. An alter takes no column away and skips
    // them.
    if (kind != TNames::Alter) {
      if (SameText(name, "ID")) return "The field ID is the key of " + className + ": it is never dropped or rebuilt.";
      // A system field is stopped here only in a class without a base class, whereas ID is stopped
      // in each class.
      if (field && field->IsSystem() && !dataClass->GetBaseClass())
        return "The field " + name + " is a system column of " + className + ": it is never dropped or rebuilt.";
    }
    if (field) continue;
    // A column OLD that the table still has and the definition lacks may be dropped. Alter and
    // Rebuild refuse it, since they would have no definition to make it from.
    if (kind == TNames::Drop && ActualField(actual, name)) continue;
    return "The field " + name + " is not a field of data class " + className +
           (kind == TNames::Drop ? " nor a column of its table." : ".");
  }
  for (const std::string& name : indices) {
    if (DefinitionIndex(dataClass, name)) continue;
    if (kind == TNames::Drop && ActualIndex(actual, name)) continue;
    return "The index " + name + " is not an index of data class " + className +
           (kind == TNames::Drop ? " nor of its table." : ".");
  }
  return {};
}

//! Fills the drop list of the class's schema with the names, checked before: what the definition
//! knows is dropped with its keys, what only the table holds by the table's own names.
void PrepareDrop(const TRef<ISchema>& schema, const TRef<IDataClass>& dataClass, const std::vector<std::string>& fields,
                 const std::vector<std::string>& indices, const TRef<ISchemaTableReader>& actual) {
  // With the fields {NAME, OLD}, of which the definition knows only NAME, NAME goes to the
  // schema's own Drop and OLD to the drop table below, described by what was read from the
  // storage.
  std::vector<std::string> knownFields, knownIndices;
  for (const std::string& name : fields)
    if (DefinitionField(dataClass, name)) knownFields.push_back(name);
  for (const std::string& name : indices)
    if (DefinitionIndex(dataClass, name)) knownIndices.push_back(name);
  schema->Drop(knownFields, knownIndices);
  TRef<ISchemaTable> table = schema->AddDropTable(dataClass->GetName());
  for (const std::string& name : fields) {
    if (DefinitionField(dataClass, name)) continue;
    // The result is used without a test for nil, so the names must have passed NamesError with the
    // same actual table.
    TRef<ISchemaFieldReader> f = ActualField(actual, name);
    // The table's own spelling is passed on, not the request's: "old" in the request drops the
    // column the table calls "OLD".
    table->AddField(f->Name(), f->DataType(), f->Size(), f->Scale(), f->IsMust(), Variant());
  }
  for (const std::string& name : indices) {
    if (DefinitionIndex(dataClass, name)) continue;
    TRef<ISchemaIndexReader> x = ActualIndex(actual, name);
    table->AddIndex(x->Name(), x->IsUnique(), x->Fields());
  }
}

//! The file moved out of the way of a new one of its name: "<stem>~n<extension>", n the first free.
void MoveAside(const std::string& path) {
  std::error_code ec;
  // With an error code the test does not raise; a path that cannot be examined counts as free.
  if (!fs::exists(path, ec)) return;
  const fs::path p(path);
  for (int n = 1;; ++n) {
    // stem() cuts only at the last dot, so the dots of a time stamp in the name survive: "A.b.xml"
    // becomes "A.b~1.xml", and "A.b~2.xml" if that one is taken.
    const fs::path aside = p.parent_path() / (p.stem().string() + "~" + std::to_string(n) + p.extension().string());
    if (fs::exists(aside, ec)) continue;
    // Without an error code a failed rename raises. In a rebuild that ends the export before the
    // drop is reached, and the table keeps its values.
    fs::rename(p, aside);
    return;
  }
}

//! Writes the result set as JSON, whole or not at all, and reads it back: the export counts only
//! when the file gives every record again.
void WriteExport(const std::string& path, IData& data) {
  TMemoryStream stream;
  data.SaveToStream(&stream, dsfJson);
  {
    // The inner block ends the replacement before the file is opened again for reading. Mode 0600
    // limits the file to its owner, as it holds values of records.
    TFileReplacement file(path, 0600);
    file.Write(stream.Bytes());
    file.Commit();
  }
  TFileStream in(path, fmOpenRead);
  TRef<TData> back = MakeRef<TData>();
  back->LoadFromStream(&in, dsfJson);
  // The comparison covers the number of records and their IDs, row by row in the same order. A
  // difference raises, which in a rebuild happens before anything is dropped.
  bool same = back->GetRecordsCount() == data.GetRecordsCount();
  for (int32_t row = 0; same && row < data.GetRecordsCount(); ++row)
    same = V2Str(back->GetValueByName(row, "ID")) == V2Str(data.GetValueByName(row, "ID"));
  if (!same) throw Exception("The export " + path + " does not read back as it was written");
}

std::string FileList(const std::vector<std::string>& files) {
  std::string text;
  for (const std::string& f : files) text += (text.empty() ? "" : ", ") + f;
  return text;
}

}  // namespace

TRef<ISchemaVerifies> TStorageService::DataClassSchemaAlter(const TRef<IDataClass>& dataClass,
                                                            const TRef<IStorage>& storage,
                                                            const std::vector<std::string>& fields,
                                                            const std::vector<std::string>& indices,
                                                            std::vector<std::string>* messages) {
  const TRef<IDataClass> registered = RegisteredClass("DataClassSchemaAlter", dataClass);
  if (!Attached(registered, storage, messages)) return nullptr;
  // With nothing named there is no change and no verification either; the result is nil.
  if (fields.empty() && indices.empty()) return nullptr;
  // A wrong name raises to the caller, because this stands outside the try. A failure of the
  // storage below only becomes a message, and the verification still runs to show what state the
  // table is in.
  if (const std::string error = NamesError(registered, fields, indices, TNames::Alter); !error.empty())
    Error("DataClassSchemaAlter " + registered->GetName(), error);
  try {
    TRef<ISchema> schema = ClassSchema(registered, storage);
    if (schema->IsSupported()) {
      schema->Alter(fields, indices);
      schema->Write();
    } else {
      Say(messages, Format("Storage %s does not support schema modification.", {Variant(storage->GetName())}));
    }
  } catch (const std::exception& e) {
    Say(messages, e.what());
  }
  return DataClassStorageVerify(registered, storage, messages);
}

TRef<ISchemaVerifies> TStorageService::DataClassSchemaDrop(const TRef<IDataClass>& dataClass,
                                                           const TRef<IStorage>& storage,
                                                           const std::vector<std::string>& fields,
                                                           const std::vector<std::string>& indices,
                                                           std::vector<std::string>* messages) {
  const TRef<IDataClass> registered = RegisteredClass("DataClassSchemaDrop", dataClass);
  const std::string className = registered->GetName();
  if (!Attached(registered, storage, messages)) return nullptr;
  if (fields.empty() && indices.empty()) return nullptr;
  // The names are checked against the table as it stands, which the drop then changes.
  TRef<ISchema> schema = ClassSchema(registered, storage);
  // Support is tested before the table is read, since the names of a drop are judged against what
  // the storage reports. Unlike wrong names, a storage without support raises nothing: it gives a
  // message and the usual verification.
  if (!schema->IsSupported()) {
    Say(messages, Format("Storage %s does not support schema deletition.", {Variant(storage->GetName())}));
    return DataClassStorageVerify(registered, storage, messages);
  }
  const TRef<ISchemaTableReader> actual = ActualTable(schema, className);
  if (const std::string error = NamesError(registered, fields, indices, TNames::Drop, actual); !error.empty())
    Error("DataClassSchemaDrop " + className, error);
  // As in the alter, a failed drop ends as a message and the verification that follows reports the
  // table as it then stands.
  try {
    PrepareDrop(schema, registered, fields, indices, actual);
    schema->Write();
  } catch (const std::exception& e) {
    Say(messages, e.what());
  }
  return DataClassStorageVerify(registered, storage, messages);
}

// The steps depend on their order: export the named fields with their IDs, drop fields and
// indices, make the fields again, bring the values back by ID, make the indices again. The
// variables written and dropped record how far the first two got, and the later steps go by them.
// With nothing named only the verification runs.
TRef<ISchemaVerifies> TStorageService::DataClassSchemaRebuild(const TRef<IDataClass>& dataClass,
                                                              const TRef<IStorage>& storage,
                                                              const std::vector<std::string>& fields,
                                                              const std::vector<std::string>& indices,
                                                              std::vector<std::string>* messages) {
  const TRef<IDataClass> registered = RegisteredClass("DataClassSchemaRebuild", dataClass);
  const std::string className = registered->GetName();
  const std::string method = "DataClassSchemaRebuild " + className;
  if (!Attached(registered, storage, messages)) return nullptr;
  if (const std::string error = NamesError(registered, fields, indices, TNames::Rebuild); !error.empty())
    Error(method, error);
  // The class name becomes a file name: only a plain one.
  if (!sqltext::IsPlainName(className)) Error(method, "Data-class name " + className + " cannot name an export file.");

  // The name is exact to the minute, so a second rebuild within the same minute asks for the same
  // file; MoveAside then keeps the earlier export under another name.
  const std::string exportName = className + FormatDateTime("_dd.mm.yy-hh.mm", Now());
  const std::string exportDir = Environment().MyDocuments() + "DataClassExport/";
  const char* unsupported = "Storage does not support schema re-creation.";
  std::vector<std::string> written;
  bool dropped = false;
  try {
    if (!fields.empty()) {
      fs::create_directories(exportDir);
      // ID is exported along with the fields because the values find their records by it later.
      // NamesError has refused ID among the fields, so it does not appear twice.
      std::vector<std::string> columns{"ID"};
      columns.insert(columns.end(), fields.begin(), fields.end());
      const std::vector<TRef<IData>> results =
          fSession->AcquireTransaction()->Query({storage}, className, "", true)->Select(columns);
      for (size_t n = 0; n < results.size(); ++n) {
        if (!results[n]) continue;
        // The first result set gets the plain name, the next "-1", then "-2"; a nil result is
        // skipped but keeps its number. The content is JSON although the extension is .xml, so
        // writer and reader must both name dsfJson.
        const std::string path = exportDir + exportName + (n ? "-" + std::to_string(n) : "") + ".xml";
        MoveAside(path);
        WriteExport(path, *results[n]);
        // A path is listed only after its file has been read back, so the messages and the import
        // below rely on complete exports.
        written.push_back(path);
      }
    }
    // Only once the values are safe in the export.
    if (!fields.empty() || !indices.empty()) {
      TRef<ISchema> schema = ClassSchema(registered, storage);
      if (schema->IsSupported()) {
        // Set before the drop is tried: a Write that fails halfway may already have removed
        // columns, and the values must then be brought back all the same.
        dropped = true;
        schema->Drop(fields, indices);
        schema->Write();
      } else {
        Say(messages, unsupported);
      }
    }
  } catch (const std::exception& e) {
    // After a failed export dropped is still false. The steps below then only bring the fields in
    // line with the definition, and the import is left out because the table never lost its
    // values.
    Say(messages, e.what());
  }

  // From here on a failure must say where the values are.
  auto lost = [&](const std::string& what) {
    Error(method, what + " The values of " + FileList(fields) + " are kept in " + FileList(written) + ".");
  };
  int32_t failedRows = 0;
  if (!fields.empty()) {
    try {
      // A new schema is asked for because the one used above still holds the drop.
      TRef<ISchema> schema = ClassSchema(registered, storage);
      if (schema->IsSupported()) {
        // Only the fields are made here; the named indices wait until the values are back.
        schema->Alter(fields, {});
        schema->Write();
      } else {
        Say(messages, unsupported);
      }
    } catch (const std::exception& e) {
      // If nothing was dropped or no export exists, there is no file to point to, and the
      // exception goes on unchanged.
      if (!dropped || written.empty()) throw;
      lost(std::string("The fields could not be made again: ") + e.what());
    }

    // Both conditions are needed: without a drop the table still has its values, and without a
    // file there is nothing to read.
    if (dropped && !written.empty()) {
      TRef<ITransaction> transaction = fSession->AcquireTransaction();
      try {
        Bracket(transaction, [&] {
          for (const std::string& path : written) {
            TFileStream in(path, fmOpenRead);
            TRef<TData> data = MakeRef<TData>();
            data->LoadFromStream(&in, dsfJson);
            TStringList* names = data->GetFields();
            for (int32_t row = 0; row < data->GetRecordsCount(); ++row) {
              // A row that fails is caught inside the Bracket, so the loop goes on with the next
              // one. Two such rows give two messages and, at the end, an error that speaks of 2
              // records.
              try {
                std::vector<TParameterRec> values;
                for (int32_t f = 0; f < names->Count(); ++f) {
                  const std::string name = (*names)[f];
                  // ID only selects the record in the Where below and is not a value to write.
                  if (SameText(name, "ID")) continue;
                  TClassField* field = DefinitionField(registered, name);
                  if (!field) continue;
                  Variant value = data->GetValue(row, f);
                  // What comes out of the file need not have the field's type, so the value is
                  // converted before it is bound. A value that cannot be converted counts as a
                  // failed row.
                  TData::EnsureValueType(value, field->GetDataType(), true);
                  values.push_back({field->GetName(), value});
                }
                // A row with no field left to write would make an update without columns.
                if (values.empty()) continue;
                // The records themselves were never removed, only some of their columns, so the
                // values return by update and not by insert. A record deleted since the export
                // matches nothing and is not made again.
                transaction->Query({storage}, className, "", true)
                    ->Where("ID", coEqual, data->GetValueByName(row, "ID"), {})
                    ->Update(values);
              } catch (const std::exception& e) {
                Say(messages, e.what());
                ++failedRows;
              }
            }
          }
        });
      } catch (const std::exception& e) {
        lost(std::string("The values could not be brought back: ") + e.what());
      }
    }
  }

  // Coming after the import, a unique index is checked against the values brought back and not
  // against columns still empty.
  if (!indices.empty()) {
    TRef<ISchema> schema = ClassSchema(registered, storage);
    if (schema->IsSupported()) {
      schema->Alter({}, indices);
      schema->Write();
    } else {
      Say(messages, unsupported);
    }
  }
  // The verification runs before the error for failed rows, so its findings are in messages even
  // when this call ends by raising.
  TRef<ISchemaVerifies> result = DataClassStorageVerify(registered, storage, messages);
  if (failedRows > 0) lost(Format("%d records did not get their values back.", {Variant(failedRows)}));
  return result;
}

namespace {

//! The names a list of a client's schema text holds for the class's table, and the kinds it asks for.
struct TAskedChanges {
  // True as soon as the list mentions the table, even without a field or index; a deletion of the
  // whole table needs nothing more.
  bool Named = false;
  //! The whole-table form (Schema_Create, Alter with kinds) holds the key column.
  bool Key = false;
  std::vector<std::string> Fields;
  std::vector<std::string> Indices;
  // Filled by what the text contains: a field asks for the table, an index for indices, a
  // constraint for its kind of key.
  TSchemaKinds Kinds;
};

void AddName(std::vector<std::string>& names, const std::string& name) {
  // The first spelling wins: "Name" followed by "NAME" leaves "Name" alone, so no later step
  // handles the same column twice.
  for (const std::string& n : names)
    if (SameText(n, name)) return;
  names.push_back(name);
}

}  // namespace

// The schema returned holds the changes but has not been written; Write is left to the caller.
// With no messages list to fill, this method raises where the alter and the drop would answer nil
// or leave a message.
TRef<ISchema> TStorageService::DataClassSchemaChanges(const TRef<IDataClass>& dataClass,
                                                      const TRef<IStorage>& storage, const std::string& text) {
  const TRef<IDataClass> registered = RegisteredClass("DataClassSchemaChanges", dataClass);
  const std::string className = registered->GetName();
  const std::string method = "DataClassSchemaChanges " + className;
  // Tested ahead of Attached because the message after it asks the storage for its name.
  if (!storage) Error(method, "No storage is given.");
  if (!Attached(registered, storage, nullptr))
    Error(method, Format("Data class %s does not have a storage %s attached!",
                         {Variant(className), Variant(storage->GetName())}));
  // The client's text is read apart: only its names are taken, each change is the class's own.
  TRef<kestrova::TSchema> asked = MakeRef<kestrova::TSchema>();
  asked->LoadFromString(text);
  auto namesOf = [&](TSchemaTables* list) {
    TAskedChanges names;
    for (int32_t i = 0; i < list->Count(); ++i) {
      TSchemaTable* table = list->Get(i);
      // A table of another name refuses the whole text, so a request made for one class cannot
      // reach the table of another.
      if (!SameText(table->TableName(), className))
        Error(method, "The table " + table->TableName() + " is not the table of data class " + className + ".");
      names.Named = true;
      for (int32_t k = 0; k < table->FieldsObject()->Count(); ++k) {
        const std::string name = table->FieldsObject()->Get(k)->Name();
        if (SameText(name, "ID")) names.Key = true;
        AddName(names.Fields, name);
        names.Kinds.Include(sdkTable);
      }
      for (int32_t k = 0; k < table->IndicesObject()->Count(); ++k) {
        AddName(names.Indices, table->IndicesObject()->Get(k)->Name());
        names.Kinds.Include(sdkIndices);
      }
      for (int32_t k = 0; k < table->ConstraintsObject()->Count(); ++k) {
        // Only the kind of a constraint is taken, not its name or columns; those come from the
        // class's own definition.
        TSchemaConstraint* constraint = table->ConstraintsObject()->Get(k);
        if (constraint->IsPrimaryKey()) names.Kinds.Include(sdkPrimaryKeys);
        if (constraint->IsForeignKey()) names.Kinds.Include(sdkForeignKeys);
        if (constraint->IsUniqueKey()) names.Kinds.Include(sdkUniqueKeys);
      }
    }
    return names;
  };
  // All four lists are read before the class's schema is made, so a wrong table in the last one
  // refuses the request before the first change is prepared.
  const TAskedChanges drop = namesOf(asked->TablesDropObject());
  const TAskedChanges remove = namesOf(asked->TablesDeleteObject());
  const TAskedChanges create = namesOf(asked->TablesCreateObject());
  const TAskedChanges alter = namesOf(asked->TablesAlterObject());

  TRef<ISchema> schema = ClassSchema(registered, storage);
  if (!schema->IsSupported())
    Error(method, Format("Storage %s does not support schema modification.", {Variant(storage->GetName())}));
  // The key column stands in every table the class's schema makes; beyond it, the names of the class.
  auto withoutKey = [](std::vector<std::string> names) {
    // NamesError would call ID unknown where the definition does not list it, although a
    // whole-table request names it. The names are copied for the check only; the lists used below
    // keep the key.
    std::erase_if(names, [](const std::string& n) { return SameText(n, "ID"); });
    return names;
  };
  // These three are judged as an alter, since what they make comes from the definition. The drop
  // has its own check below, which also looks at the actual table and does not let ID through.
  for (const TAskedChanges* names : {&remove, &create, &alter})
    if (const std::string error = NamesError(registered, withoutKey(names->Fields), names->Indices, TNames::Alter);
        !error.empty())
      Error(method, error);

  if (drop.Named) {
    const TRef<ISchemaTableReader> actual = ActualTable(schema, className);
    if (const std::string error = NamesError(registered, drop.Fields, drop.Indices, TNames::Drop, actual);
        !error.empty())
      Error(method, error);
    // The names were checked just above against this same actual table, as PrepareDrop requires.
    PrepareDrop(schema, registered, drop.Fields, drop.Indices, actual);
  }
  if (remove.Named) schema->Delete();
  // Creation goes by kinds, not by names: fields and a primary key in the text give sdkTable and
  // sdkPrimaryKeys, and the class supplies the columns. A table entry with nothing in it creates
  // nothing.
  if (!create.Kinds.IsEmpty()) schema->Schema_Create(create.Kinds);
  // The key column tells the two forms apart: {ID, NAME} alters the whole table by kinds, {NAME}
  // alters that one field. An entry with constraints alone has neither key nor names and changes
  // nothing.
  if (alter.Key)
    schema->Alter(alter.Kinds);
  else if (!alter.Fields.empty() || !alter.Indices.empty())
    schema->Alter(alter.Fields, alter.Indices);
  return schema;
}

}  // namespace kestrova
