// Client.DataRecord.Commands.cpp - the record model's command lists, which the user-interface model
// defines: a data record's "commands" and "fileCommands" and a document file's commands, read from
// the record's script object.
#include "Client.Command.h"
#include "Client.DataRecord.h"
#include "Client.DocumentFile.h"
#include "v8.Eval.h"
#include "v8.Handles.h"

namespace kestrova {

TCommandList TDataRecord::Commands() {
  return TCommand::FromArray(GetSession(), this, Tv8ObjectHelper::Get<Variant>(this, "commands"));
}

TCommandList TDataRecord::FileCommands() {
  return TCommand::FromArray(GetSession(), this, Tv8ObjectHelper::Get<Variant>(this, "fileCommands"));
}

TCommandList TDocumentFileHelper::Commands(TDocumentFile* file) {
  TDataRecord* document = file ? Document(file) : nullptr;
  if (!document) return {};
  return TCommand::FromArray(file->GetSession(), file,
                             Tv8ObjectHelper::Get<Variant>(document, "fileCommands"));
}

}  // namespace kestrova
