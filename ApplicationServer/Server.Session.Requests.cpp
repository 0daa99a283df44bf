// Server.Session.Requests.cpp - the request operations of the session that are not built yet:
// each raises EServerError naming itself. As a topic of operations is built, its operations move
// into the topic's file (Server.Session.Records.cpp ...).
#include "Common.Exception.h"
#include "Server.Session.h"

namespace kestrova {

namespace {

[[noreturn]] void NotBuilt(const char* operation) {
  throw EServerError("TServerSession", operation, 0, esError,
                     std::string("The session operation ") + operation + " is not built yet.");
}

}  // namespace

void TServerSession::AppRun(const std::string&, const std::string&, const std::string&, const std::string&, bool,
                            std::string*, std::string*) {
  NotBuilt("AppRun");
}
}  // namespace kestrova
