// v8.wrappers.Storages.cpp - what the script classes of the storages need beyond their rows in
// v8.wrappers.classes.cpp: the empty copy of a list (the grantees' too) and a storage's
// one-character type.
#include "Client.Storage.h"
#include "v8.Binding.h"
#include "v8.wrappers.classes.h"

namespace kestrova {

TRecords* ScriptEmptyCopy(TRecords* list) {
  const TRef<TRecords> made = list->CreateRecords();
  // The script object holds the list once the call's own hold goes.
  if (made) Tv8ObjectHelper::EnsureV8Object(made.get());
  return made.get();
}

TDataClassStorages* TStoragesJS::_clone(TDataClassStorages* self) {
  return dynamic_cast<TDataClassStorages*>(ScriptEmptyCopy(self));
}

std::string TStorageJS::_get_type(TDataClassStorage* self) {
  const TStorageType type = self->GetType();
  return type ? std::string(1, type) : std::string();
}

void TStorageJS::_set_type(TDataClassStorage* self, const std::string& type) {
  // A longer text keeps its first character; an empty one clears the code.
  self->SetType(type.empty() ? TStorageType{} : type.front());
}

}  // namespace kestrova
