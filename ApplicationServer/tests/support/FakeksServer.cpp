// FakeksServer.cpp - the fake server object.
#include "FakeksServer.h"

#include "Common.Rtl.SysUtils.h"

namespace kestrova {

TFakeksServerConfiguration::TFakeksServerConfiguration() = default;
TFakeksServerConfiguration::~TFakeksServerConfiguration() = default;

// Only the configuration is made here, so GetConfiguration has an object to answer with at once;
// the other parts stay nil until a test assigns them.
TFakeksServer::TFakeksServer() : Configuration(MakeRef<TFakeksServerConfiguration>()) {}
TFakeksServer::~TFakeksServer() = default;

// Raising leaves Started as it was: a test that needs a started node sets that field itself.
void TFakeksServer::Start() { throw ENotImplemented("the fake server object does not start"); }
void TFakeksServer::Stop() { throw ENotImplemented("the fake server object does not stop"); }
// A test that needs a session assigns Session or Sessions instead, which the accessors then
// answer.
TRef<IServerSession> TFakeksServer::AcquireSession(int64_t, const std::string&, const std::string&,
                                                   const std::string&) {
  throw ENotImplemented("the fake server object has no sessions");
}
void TFakeksServer::ReleaseSession(const TRef<IServerSession>&) {
  throw ENotImplemented("the fake server object has no sessions");
}
void TFakeksServer::ProcessServerMessage(const TRef<IServerSession>&, int64_t, const std::string&, const std::string&,
                                         const TRef<IServerMessage>&, bool) {
  throw ENotImplemented("the fake server object passes no messages");
}

}  // namespace kestrova
