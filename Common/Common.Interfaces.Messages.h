// Common.Interfaces.Messages.h - the interface of server messages, which a node pushes to its
// clients, and the callback type that receives one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Common.Export.h"
#include "Common.Interfaces.Base.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// Server messages

//! Receives a server message.
using TServerMessageEvent = std::function<void(const TRef<IServerMessage>& msg)>;

//! A message pushed from a server node to connected clients.
class KS_COMMON_API IServerMessage : public virtual IInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The message type number.
  virtual uint32_t Type() = 0;
  virtual std::string Message() = 0;
  //! The message's own parameter list (not a copy).
  virtual TRef<IParameters> Params() = 0;
  //! Reads the JSON form into this message.
  virtual void FromString(const std::string& text) = 0;
  //! The JSON form.
  virtual std::string ToString() = 0;

protected:
  ~IServerMessage() = default;
};

}  // namespace kestrova
