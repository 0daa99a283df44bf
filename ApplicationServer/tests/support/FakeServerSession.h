// FakeServerSession.h - sessions for the server's tests: TFakeServerSession is a TFakeSession
// with the server-side fields, whose transactions work on a fake database when it is given one;
// TFakeServerSessions is the session list over a plain vector.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FakeServerTransaction.h"
#include "FakeSession.h"
#include "Server.Interfaces.h"

namespace kestrova {

//! A server session with settable fields. AcquireTransaction gives a transaction on Database, or
//! raises ENotImplemented (TFakeSession's answer) when there is none.
class TFakeServerSession : public TFakeSession, public IServerSession {
public:
  explicit TFakeServerSession(int64_t id = 1, std::shared_ptr<TFakeDatabase> database = nullptr);
  ~TFakeServerSession() override;

  // Settable values.
  std::shared_ptr<TFakeDatabase> Database;
  int32_t ReferenceCount = 0;
  bool EnableSecurity = false;
  int32_t Timeout = 15;
  std::string IPAddress;
  int64_t BytesReceived = 0;
  int64_t BytesSent = 0;

  TRef<ITransaction> AcquireTransaction() override;

  int32_t GetGranteesReferenceCount() override { return ReferenceCount; }
  void SetGranteesReferenceCount(int32_t value) override { ReferenceCount = value; }
  bool GetEnableSecurity() override { return EnableSecurity; }
  void SetEnableSecurity(bool value) override { EnableSecurity = value; }
  TRef<ILog> GetLog() override;
  int64_t GetBytesReceived() override { return BytesReceived; }
  int64_t GetBytesSent() override { return BytesSent; }
  int32_t GetTimeout() override { return Timeout; }
  void SetTimeout(int32_t minutes) override { Timeout = minutes; }
  std::string GetIPAddress() override { return IPAddress; }
  void SetIPAddress(const std::string& value) override { IPAddress = value; }
  bool Expired() override { return false; }
  void IncBytesSent(int64_t count) override { BytesSent += count; }
  void IncBytesReceived(int64_t count) override { BytesReceived += count; }
};

//! A session list over a vector; Add makes TFakeServerSessions. Lock and Unlock count their
//! calls, so a test sees that a caller locked around its use.
class TFakeServerSessions : public TInterfacedObject, public IServerSessions {
public:
  TFakeServerSessions() = default;
  ~TFakeServerSessions() override;

  int32_t Locks = 0;
  int32_t Unlocks = 0;

  TRef<IServerSession> Add(int64_t sessionId) override;
  void Delete(int64_t sessionId) override;
  void DeleteExpired() override {}
  void Lock(bool) override { ++Locks; }
  void Unlock(bool) override { ++Unlocks; }
  int32_t Count() override { return static_cast<int32_t>(fList.size()); }
  TRef<IServerSession> Get(int32_t index) override { return fList.at(static_cast<size_t>(index)); }

private:
  std::vector<TRef<IServerSession>> fList;
};

}  // namespace kestrova
