// Host.Requests.cpp - the table from request code to operation.
#include "Host.Requests.h"

#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Variant.h"
#include "Socket.Request.h"

namespace kestrova {

namespace {

// The client's keep-alive: the record's activity time and the session's last request time are
// stamped by ProcessRequest itself.
void KeepAlive(TKSServerConnection&, const TRef<IServerSession>&, IRequest&, IResponse& response) {
  response.GetResults()->Add("success", Variant(true));
}

}  // namespace

const TRequestHandlers& RequestHandlers() {
  static const TRequestHandlers handlers = {
      {TRequests::Keepalive, KeepAlive},
  };
  return handlers;
}

}  // namespace kestrova
