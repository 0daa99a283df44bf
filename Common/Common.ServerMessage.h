// Common.ServerMessage.h - module Common.ServerMessage: TServerMessage, the message a server node
// pushes to its connected clients (a type number, a text and a parameter list), sent and read as
// JSON with the keys "_type", "_message" and "_params".
#pragma once

#include <cstdint>
#include <string>

#include "Common.Classes.Base.h"
#include "Common.Export.h"
#include "Common.Interfaces.Messages.h"
#include "Common.Parameters.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"

namespace kestrova {

//! A message from a server node to its clients.
class KS_COMMON_API TServerMessage : public TInterfacedObject, public IServerMessage {
  KS_PUBLISHED(TServerMessage, TInterfacedObject)
  //! Type 0, an empty text and an empty parameter list.
  TServerMessage();
  //! The type and text given, an empty parameter list.
  TServerMessage(uint32_t type, std::string message);
  ~TServerMessage() override;

  uint32_t Type() override { return fType; }
  std::string Message() override { return fMessage; }
  TRef<IParameters> Params() override { return TRef<IParameters>(fParams.get()); }
  //! Reads the JSON text into this message; the parameter list is refilled in place. Bad input
  //! raises and keeps the message as it was.
  void FromString(const std::string& text) override;
  //! The JSON text, without empty values.
  std::string ToString() override;

  //! The parameter list object (the same list as Params).
  TParameters* ParamsObject() const noexcept { return fParams.get(); }

private:
  uint32_t fType = 0;
  std::string fMessage;
  TRef<TParameters> fParams;
};

}  // namespace kestrova
