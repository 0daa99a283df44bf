// FakeServerSession.cpp - the fake server session and session list.
#include "FakeServerSession.h"

#include <algorithm>

#include "Common.Log.h"

namespace kestrova {

TFakeServerSession::TFakeServerSession(int64_t id, std::shared_ptr<TFakeDatabase> database)
    : TFakeSession(id), Database(std::move(database)) {}

TFakeServerSession::~TFakeServerSession() = default;

TRef<ITransaction> TFakeServerSession::AcquireTransaction() {
  if (!Database) return TFakeSession::AcquireTransaction();
  return TRef<ITransaction>(MakeRef<TFakeTransaction>(Database, TRef<ISession>(this)).get());
}

TRef<ILog> TFakeServerSession::GetLog() { return Log(); }

TFakeServerSessions::~TFakeServerSessions() = default;

TRef<IServerSession> TFakeServerSessions::Add(int64_t sessionId) {
  TRef<IServerSession> session(MakeRef<TFakeServerSession>(sessionId).get());
  fList.push_back(session);
  return session;
}

void TFakeServerSessions::Delete(int64_t sessionId) {
  fList.erase(std::remove_if(fList.begin(), fList.end(),
                             [sessionId](const TRef<IServerSession>& s) { return s->ID() == sessionId; }),
              fList.end());
}

}  // namespace kestrova
