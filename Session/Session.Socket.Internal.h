// Session.Socket.Internal.h - what the topics of module Session.Socket share and no caller sees:
// one request in the request-object form on a session's connection, and the reading of result
// sets from a response's attachments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common.Interfaces.h"
#include "Socket.Request.h"

namespace kestrova {

class TClientSession;
class TTransaction;

//! The session's class name, under which its own errors are raised.
inline constexpr const char* kClientSessionClassName = "TClientSession";

//! The result set of one attachment of a response: empty when the attachment is empty or missing
//! (a missing one reads as an empty stream), else loaded from its binary form.
TRef<IData> ResultSetOf(TSocketResponse& response, int32_t index = 0);
//! One result set per attachment, in order.
std::vector<TRef<IData>> ResultSetsOf(TSocketResponse& response);

//! The name of a data class a request names (required: nil raises EArgumentException naming the
//! operation, before anything is sent).
std::string RequiredName(const TRef<IDataClass>& dataClass, const char* operation);
//! The same for a storage.
std::string RequiredName(const TRef<IStorage>& storage, const char* operation);
//! The identifier of a data class a request names (required).
std::string RequiredID(const TRef<IDataClass>& dataClass, const char* operation);

class TSessionRequest;
//! The upload of a file-transfer list (nothing without one): each item to insert or update that
//! has a local file gets the index of the attachment the request carries next, and its file is
//! attached (streamed from disk when the request is sent, kept afterwards); other items keep
//! their index. Then "files": the list's text, or the list itself as a nested object.
void AddFiles(TSessionRequest& request, const TRef<IFileTransfer>& transfer, bool asText);
//! After the reply: the list holds the node's items ("files", mandatory), which never carry a
//! local path (nothing without a list).
void TakeFiles(TSessionRequest& request, const TRef<IFileTransfer>& transfer);

//! One request in the request-object form and its response, on the session's connection.
class TSessionRequest {
public:
  //! The request code, in the transaction given (its identifier; nil: 0).
  TSessionRequest(TClientSession& session, int32_t code, const TRef<ITransaction>& transaction = nullptr);
  //! The request code in one of this library's transactions, with the identifier given.
  TSessionRequest(TClientSession& session, int32_t code, TTransaction* in, int64_t transactionID);

  //! Adds a parameter (in sending order).
  void Add(const std::string& name, const Variant& value) { Request.AddParam(name, value, false); }
  //! Adds a parameter whose value is the stream's whole content.
  void Add(const std::string& name, TStream* stream) { Request.AddParam(name, stream); }
  //! Posts with the lock and the reconnect (see TClientSession::Post); reloginAt as there.
  void Post(uint64_t* reloginAt = nullptr);
  //! A result that must be there ("Mandatory parameter %s is missing").
  Variant Result(const std::string& name) { return Response.Result(name); }
  //! A result, or defaultValue when it is absent.
  Variant Result(const std::string& name, const Variant& defaultValue) { return Response.Result(name, defaultValue); }
  //! The result set of attachment 0.
  TRef<IData> ResultSet() { return ResultSetOf(Response, 0); }
  //! One result set per attachment.
  std::vector<TRef<IData>> ResultSets() { return ResultSetsOf(Response); }

  TSocketRequest Request;
  TSocketResponse Response;

private:
  TClientSession& fSession;
  TTransaction* fIn;
};

}  // namespace kestrova
