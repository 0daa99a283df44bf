// Common.ServerMessage.cpp - server messages.
#include "Common.ServerMessage.h"

#include "Common.Utils.Files.h"

namespace kestrova {

KS_PUBLISH(TServerMessage, p) {
  p.Prop("_type", &TServerMessage::fType);
  p.Prop("_message", &TServerMessage::fMessage);
  p.Prop("_params", &TServerMessage::ParamsObject);  // read-only: the list is filled in place
}

TServerMessage::TServerMessage() : fParams(MakeRef<TParameters>()) {}

TServerMessage::TServerMessage(uint32_t type, std::string message)
    : fType(type), fMessage(std::move(message)), fParams(MakeRef<TParameters>()) {}

TServerMessage::~TServerMessage() = default;

void TServerMessage::FromString(const std::string& text) {
  // Read into a fresh message first, so that bad input leaves this one unchanged.
  TRef<TServerMessage> read = MakeRef<TServerMessage>();
  StringToObject(text, read.get(), kJSONTextReadOptions, false);
  fType = read->fType;
  fMessage = std::move(read->fMessage);
  fParams->Clear();
  fParams->Append(read->fParams.get());
}

std::string TServerMessage::ToString() {
  return ObjectToString(this, kJSONTextOptions);
}

}  // namespace kestrova
