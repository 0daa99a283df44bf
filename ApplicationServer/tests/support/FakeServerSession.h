// FakeServerSession.h - sessions for the server's tests: TFakeServerSession is a TFakeSession
// with the server-side fields, whose transactions work on a fake database when it is given one and
// whose class metadata comes from a map; TFakeServerSessions is the session list over a plain
// vector.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeServerTransaction.h"
#include "FakeSession.h"
#include "Server.Interfaces.h"

namespace kestrova {

//! A server session with settable fields. AcquireTransaction gives a transaction on Database, or
//! raises ENotImplemented (TFakeSession's answer) when there is none. DataClassGetMetadata answers
//! the definition text Definitions holds for the class's identifier (no entry: an empty list; no
//! class: every text) and counts its calls. The rights checks and the server messages raise ENotImplemented.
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
  //! What Service answers (nil: it raises ENotImplemented).
  TRef<IServiceCreator> ServiceCreator;
  IksServer* Server = nullptr;
  std::vector<std::string> MemberOfNames;
  std::vector<std::string> MemberOfIDs;
  std::atomic<int32_t> RequestsInFlight{0};
  //! The stored definition texts by class identifier, and the number of reads of them.
  std::map<std::string, std::string> Definitions;
  std::atomic<int32_t> MetadataReads{0};
  //! Makes DataClassGetMetadata raise.
  bool FailMetadata = false;
  //! How long DataClassGetMetadata takes, so that concurrent readers meet it.
  std::chrono::milliseconds MetadataDelay{0};

  TRef<ITransaction> AcquireTransaction() override;
  TRef<IClassMetadatas> DataClassGetMetadata(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                             TDateTime modifiedAfter) override;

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
  //! Not faked: raises ENotImplemented.
  TWebRetrieveResult WebRetrieve(const TRef<ITransaction>&, const std::string&, const std::string&, bool,
                                 std::string&, std::string&) override;
  TRef<IServiceCreator> Service() override;
  IksServer* GetServer() override { return Server; }
  void BeginRequest() override { ++RequestsInFlight; }
  void EndRequest() override { --RequestsInFlight; }
  int32_t GetRequestsInFlight() override { return RequestsInFlight.load(); }
  //! Reserves nothing: every request waits for its instances as usual.
  TRef<IInstanceReservation> ReserveInstances(const std::vector<TRef<IStorage>>&) override { return nullptr; }
  std::vector<std::string> GetGranteeMemberOfNames() override { return MemberOfNames; }
  std::vector<std::string> GetGranteeMemberOfIDs() override { return MemberOfIDs; }
  void CheckAccessRight(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&) override;
  void CheckRight(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&, const std::string&,
                  bool) override;
  void CheckAnyRight(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                     const std::vector<std::string>&, bool) override;
  int32_t Subscribe(const TRef<IInterface>&) override;
  void Unsubscribe(const TRef<IInterface>&) override;
  void DispatchServerMessage(const TRef<IServerMessage>&) override;
  //! The query and schema operations of a transaction are not faked: each raises.
  TSQLs QuerySQLs(const TRef<ITransaction>&, const std::vector<TRef<IStorage>>&, const std::string&) override;
  std::vector<TRef<IData>> QuerySelect(const TRef<ITransaction>&, const std::vector<TRef<IStorage>>&,
                                       const std::string&, bool) override;
  bool QueryExists(const TRef<ITransaction>&, const std::vector<TRef<IStorage>>&, const std::string&) override;
  void QueryInsert(const TRef<ITransaction>&, const std::vector<TRef<IStorage>>&, const std::string&) override;
  void QueryUpdate(const TRef<ITransaction>&, const std::vector<TRef<IStorage>>&, const std::string&) override;
  void QueryDelete(const TRef<ITransaction>&, const std::vector<TRef<IStorage>>&, const std::string&) override;
  void SchemaWrite(const TRef<ITransaction>&, const TRef<IDataClass>&, const TRef<IStorage>&,
                   const std::string&) override;
  std::string SchemaDDL(const TRef<ITransaction>&, const TRef<IDataClass>&, const TRef<IStorage>&,
                        const std::string&) override;

private:
  std::mutex fMetadataLock;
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
  void Remove(const TRef<IServerSession>& session) override;
  void DeleteExpired() override {}
  void Lock(bool) override { ++Locks; }
  void Unlock(bool) override { ++Unlocks; }
  int32_t Count() override { return static_cast<int32_t>(fList.size()); }
  TRef<IServerSession> Get(int32_t index) override { return fList.at(static_cast<size_t>(index)); }

private:
  std::vector<TRef<IServerSession>> fList;
};

}  // namespace kestrova
