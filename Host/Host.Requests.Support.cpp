// Host.Requests.Support.cpp - the reading and answering that the handlers of every topic share.
#include "Host.Requests.Support.h"

#include <limits>
#include <string>
#include <vector>

#include "Common.Attributes.h"
#include "Common.Exception.h"
#include "Common.Interfaces.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Variants.h"
#include "Server.Interfaces.h"
#include "Socket.Request.h"

namespace kestrova::requests {

namespace {

constexpr const char* kClassName = "TKSServerConnection";

// The value of a parameter the request carries; absent, null and empty text leave the default.
bool Given(IRequest& request, const char* name, Variant& value) {
  TParameters* params = request.GetParams();
  if (!params || !params->Exists(name)) return false;
  value = params->Value(name, Variant());
  return !VarIsNullOrClear(value);
}

// A value the reading cannot take is the client's fault: a reading that fell back to its default
// would run the request on a value the client did not send.
[[noreturn]] void WrongType(const char* name, const char* type) {
  throw EMalformedInput("The parameter \"" + std::string(name) + "\" must be " + type);
}

}  // namespace

// ---- reading a request and writing its answer --------------------------------------------------

std::string Text(IRequest& request, const char* name, const std::string& absent) {
  return V2Str(request.GetParams()->Value(name, Variant(absent)));
}

// A Boolean, "true"/"false" (or "T"/"F") in any case, or a number (0 is false), also as text.
bool Flag(IRequest& request, const char* name, bool absent) {
  Variant value;
  if (!Given(request, name, value)) return absent;
  if (value.Type() != varBoolean && VarTypeIsNumeric(value.Type())) return VarToDouble(value) != 0;
  const bool read = V2Bool(value, false);
  if (read != V2Bool(value, true)) WrongType(name, "a Boolean (true or false)");
  return read;
}

// An integer in the type's range, also as its text; a fraction is cut off.
int64_t Integer64(IRequest& request, const char* name, int64_t absent) {
  Variant value;
  if (!Given(request, name, value)) return absent;
  const int64_t read = V2Int64(value, 0);
  if (read != V2Int64(value, 1)) WrongType(name, "an integer");
  return read;
}

int32_t Integer(IRequest& request, const char* name, int32_t absent) {
  const int64_t read = Integer64(request, name, absent);
  if (read < std::numeric_limits<int32_t>::min() || read > std::numeric_limits<int32_t>::max())
    WrongType(name, "an integer of 32 bits");
  return static_cast<int32_t>(read);
}

void Succeeded(IResponse& response) { response.GetResults()->Add("success", Variant(true)); }

// A result set as the next attachment, in the binary form the client reads (none: an empty one).
void AttachResultSet(IResponse& response, const TRef<IData>& data) {
  auto* stream = new TMemoryStream();
  if (data) data->SaveToStream(stream, dsfBinary);
  stream->SetPosition(0);
  response.GetData()->Add(stream, true, true);
}

// The session's own transaction of the request's id, which must be one it holds.
TRef<ITransaction> HeldTransaction(IServerSession& session, IRequest& request) {
  const int64_t id = request.GetTransactionID();
  TRef<ITransactions> transactions = id ? session.Transactions() : TRef<ITransactions>();
  TRef<ITransaction> transaction = transactions ? transactions->GetByID(id) : TRef<ITransaction>();
  if (!transaction)
    throw EServerError(kClassName, "RequestTransaction", 0, esError, "Transaction %d does not exist",
                       {Variant(id)});
  return transaction;
}

// The request's transaction: for 0 a new one of the session, not started, in which each operation
// runs implicitly; else the session's own of that id. An id the session does not hold (another
// session's, or one from before the node restarted) is refused: the request never runs as if
// outside its transaction.
TRef<ITransaction> RequestTransaction(IServerSession& session, IRequest& request) {
  const int64_t id = request.GetTransactionID();
  if (id == 0) return session.AcquireTransaction();
  return HeldTransaction(session, request);
}

// ---- the node's objects a request names --------------------------------------------------------

IksServer& ServerOf(IServerSession& session) {
  IksServer* server = session.GetServer();
  if (!server) throw EServerError(kClassName, "ProcessRequest", 0, esError, "The session belongs to no node.");
  return *server;
}

// The registered data class of that name (letter case ignored).
TRef<IDataClass> NamedClass(IServerSession& session, IRequest& request, const char* name) {
  const std::string className = Text(request, name);
  TRef<IServerDataClasses> registry = ServerOf(session).GetDataClasses();
  TRef<IDataClass> dataClass = registry ? registry->GetByName(className) : TRef<IDataClass>();
  if (!dataClass)
    throw EServerError(kClassName, "ProcessRequest", 0, esError, "Data class %s does not exist",
                       {Variant(className)});
  return dataClass;
}

// The registered storage of that name; none when the request names none.
TRef<IStorage> NamedStorage(IServerSession& session, IRequest& request, const char* name) {
  const std::string storageName = Text(request, name);
  if (storageName.empty()) return {};
  TRef<IServerStorages> storages = ServerOf(session).GetStorages();
  TRef<IStorage> storage = storages ? storages->GetByName(storageName) : TRef<IStorage>();
  if (!storage)
    throw EServerError(kClassName, "ProcessRequest", 0, esError, "Storage %s does not exist", {Variant(storageName)});
  return storage;
}

// The storages of a list of names, in its order; a name the node does not know is refused.
std::vector<TRef<IStorage>> NamedStorages(IServerSession& session, IRequest& request, const char* name) {
  std::vector<TRef<IStorage>> found;
  TRef<IServerStorages> storages = ServerOf(session).GetStorages();
  for (const std::string& storageName :
       TVarUtils::VariantToStringArray(request.GetParams()->Value(name, Variant(std::string())))) {
    if (storageName.empty()) continue;
    TRef<IStorage> storage = storages ? storages->GetByName(storageName) : TRef<IStorage>();
    if (!storage)
      throw EServerError(kClassName, "ProcessRequest", 0, esError, "Storage %s does not exist",
                         {Variant(storageName)});
    found.push_back(storage);
  }
  return found;
}

// A parameter list the client sends as a nested object (it arrives as its JSON text); none when absent.
TRef<IParameters> NestedParameters(IRequest& request, const char* name) {
  TParameter* parameter = request.GetParams()->Parameter(name);
  if (!parameter) return {};
  // The list the frame's reader read beside the text, which would read as the same.
  if (TRef<IParameters> read = parameter->TakeNestedList()) return read;
  TRef<TParameters> list = MakeRef<TParameters>();
  list->FromString(Text(request, name));
  return TRef<IParameters>(list.get());
}

// ---- rows without an operation of their own -------------------------------------------------

// Answers a row that no operation of this node serves.
TRequestHandler Unsupported(int32_t code) {
  return [code](TKSServerConnection&, const TRef<IServerSession>&, IRequest&, IResponse&) {
    throw EServerError(kClassName, "ProcessRequest", 0, esError, "Request %d (%s) is not supported by this server",
                       {Variant(code), Variant(RequestPath(code))});
  };
}

TRef<ILogAttributes> ChangeLog(IRequest& request, const char* name) {
  if (!request.GetParams()->Exists(name)) return {};
  TRef<TLogAttributes> log = MakeRef<TLogAttributes>();
  log->FromString(Text(request, name), false);
  return TRef<ILogAttributes>(log.get());
}

}  // namespace kestrova::requests
