// Host.ServerConnection.cpp - the host's connection record.
#include "Host.ServerConnection.h"

#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"
#include "Socket.Request.h"

namespace kestrova {

namespace {

constexpr const char* kClassName = "TKSServerConnection";

// Counts a request for the stop's wait while it is answered.
struct TInFlight {
  explicit TInFlight(std::atomic<int32_t>& count) : Count(count) { Count.fetch_add(1); }
  ~TInFlight() { Count.fetch_sub(1); }
  std::atomic<int32_t>& Count;
};

std::string TextForm(const EBaseError& error) {
  if (const TStringList* data = error.Data()) return data->Text();
  return EServerError(kClassName, "ProcessRequest", 0, esError, error.Message()).Data()->Text();
}

}  // namespace

TKSServerConnection::TKSServerConnection(TSocketServerConnections* connections) : TSocketServerConnection(connections) {}

TKSServerConnection::~TKSServerConnection() = default;

void AnswerError(IResponse& response, const std::string& errorText) {
  TParameters* results = response.GetResults();
  results->Clear();
  results->Add("success", Variant(false));
  results->Add("error", Variant(errorText));
}

std::string NotServedYetMessage(int32_t code) {
  std::string path = "no path";
  for (const TRequestMapping& row : TRequestMappings::Map())
    if (row.ID == code) path = row.Name;
  return "The request " + std::to_string(code) + " (" + path + ") is not served by this node yet.";
}

void TKSServerConnection::ProcessRequest(IRequest* request, IResponse* response) {
  TInFlight counted(gInFlight);
  TSocketServerConnection::ProcessRequest(request, response);
  const int32_t code = request->GetRequestID();
  try {
    const TRequestHandlers* handlers = gHandlers.load();
    auto handler = handlers ? handlers->find(code) : TRequestHandlers::const_iterator();
    if (!handlers || handler == handlers->end())
      throw EServerError(kClassName, "ProcessRequest", 0, esError, NotServedYetMessage(code));
    handler->second(*this, *request, *response);
  } catch (const EMalformedInput& e) {
    AnswerError(*response, EServerError(kClassName, "ProcessRequest", 0, esWarning,
                                        "The request " + std::to_string(code) + " is malformed: " + e.Message())
                               .Data()
                               ->Text());
  } catch (const EBaseError& e) {
    Log()->LogError(e.Message(), e.Description() == e.Message() ? std::string() : e.Description());
    AnswerError(*response, TextForm(e));
  } catch (const std::exception& e) {
    Log()->LogError("Request " + std::to_string(code) + " failed", e.what());
    AnswerError(*response, EServerError(kClassName, "ProcessRequest", 0, esError,
                                        "The node could not answer the request " + std::to_string(code) +
                                            "; its log holds the cause.")
                               .Data()
                               ->Text());
  }
}

}  // namespace kestrova
