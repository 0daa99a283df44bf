// Host.RecordWrites.test.cpp - a user's record adds on one session of a real kestrova.server
// process: each add is decided by the rights as they stand when it comes (a grant given or taken
// back between two adds of the session counts for the second), and an add outside a client's
// transaction, natively or over HTTP, on a connection alone on its I/O thread is answered there
// without waking a worker (an HTTP connection does not join a native one's thread), while one in
// a client's transaction goes to a worker.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Variants.h"
#include "HostNode.h"
#include "HostRecords.h"
#include "Socket.ClientConnection.h"

namespace kestrova {
namespace {

constexpr const char* kClass = "WRITES";
const std::string kClassID = RecordID(0x3A17E, 0, 1);
const std::string kWriterID = RecordID(0x3A17E, 1, 1);

// Posts a request of named values; raises the node's error as the client registered it.
void Call(TSocketClientConnection& client, int32_t code, const std::vector<std::pair<std::string, Variant>>& params,
          int64_t transaction = 0, TParameters* results = nullptr) {
  TRef<TParameters> list = MakeRef<TParameters>();
  for (const auto& [name, value] : params) list->Add(name, value);
  client.PostRequest(code, list.get(), results, nullptr, false, transaction, true);
}

// The class's list of rights, written whole as the grant request writes it.
void SetClassRights(TSocketClientConnection& root, const std::string& acl) {
  Call(root, TRequests::RightGrant,
       {{"CLASS", Variant(std::string("SYS$CLASS"))},
        {"ID", Variant(kClassID)},
        {"GRANTEE", Variant(kWriterID)},
        {"ACL", Variant(acl)}});
}

void Add(TSocketClientConnection& client, const std::string& id) {
  AddRecord(client, kClass, id, {{"TITLE", Variant("record " + id)}});
}

bool Stored(TSocketClientConnection& root, const std::string& id) {
  return ReadRecord(root, kClass, id)->GetRecordsCount() == 1;
}

// The waits and preemptions of the node's workers so far: the threads named "Worker", and those
// an HTTP request renamed after its client's address ("W127.0.0.1").
int64_t WorkerSwitches(pid_t pid) {
  int64_t switches = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    const bool renamed =
        name.size() > 1 && name[0] == 'W' && (std::isdigit(static_cast<unsigned char>(name[1])) || name[1] == ':');
    if (name != "Worker" && !renamed) continue;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        switches += std::strtoll(line.c_str() + line.find(':') + 1, nullptr, 10);
  }
  return switches;
}

// One keep-alive HTTP connection of plain TCP with the session cookie the node gives it, logging in
// with Basic authentication at every request as a browser does.
class THttpConnection {
public:
  THttpConnection(uint16_t port, const std::string& user, const std::string& password)
      : fAuthorization("Basic " + Encode64(user + ":" + password)) {
    fSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval bound{30, 0};
    ::setsockopt(fSocket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (::connect(fSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect to the HTTP port");
  }
  ~THttpConnection() { ::close(fSocket); }
  THttpConnection(const THttpConnection&) = delete;
  THttpConnection& operator=(const THttpConnection&) = delete;

  // POSTs the JSON body; the answer's body ("" when the answer is no 200).
  std::string Post(const std::string& path, const std::string& body) {
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + fAuthorization +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n";
    if (!fCookie.empty()) request += "Cookie: " + fCookie + "\r\n";
    request += "\r\n" + body;
    if (::send(fSocket, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("the request could not be sent");
    std::string got;
    size_t end = std::string::npos;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) Receive(got);
    const std::string head = got.substr(0, end + 4);
    const size_t length = head.find("Content-Length: ");
    const size_t size = length == std::string::npos ? 0 : std::stoul(head.substr(length + 16));
    while (got.size() < end + 4 + size) Receive(got);
    if (const size_t cookie = head.find("Set-Cookie: "); cookie != std::string::npos)
      fCookie = head.substr(cookie + 12, head.find_first_of(";\r", cookie + 12) - cookie - 12);
    return head.rfind("HTTP/1.1 200", 0) == 0 ? got.substr(end + 4, size) : std::string();
  }

private:
  void Receive(std::string& got) {
    char buffer[4096];
    const ssize_t n = ::recv(fSocket, buffer, sizeof buffer, 0);
    if (n <= 0) throw std::runtime_error("the node closed the HTTP connection");
    got.append(buffer, static_cast<size_t>(n));
  }

  int fSocket = -1;
  std::string fAuthorization;
  std::string fCookie;
};

class HostRecordWrites : public ::testing::Test {
protected:
  static void SetUpTestSuite() { THostNode::RegisterClientTables(); }
  void SetUp() override {
    fNode.Start();
    fRoot = fNode.ConnectAsRoot();
    AddDataClass(*fRoot, kClassID, kClass,
                 ClassDefinitionText(kClass, {{"TITLE", TDataClassField::DataType::dtVarString, 40}}), "SYSTEM");
  }
  void TearDown() override {
    fRoot.reset();
    EXPECT_EQ(fNode.Stop(), 0) << fNode.StandardError();
  }

  const uint16_t fHttpPort = THostNode::FreePort();
  THostNode fNode{{.ExtraConfig = "HttpPort=" + std::to_string(fHttpPort) + "\n"}};
  std::unique_ptr<TSocketClientConnection> fRoot;
};

TEST_F(HostRecordWrites, EachAddOfASessionIsDecidedByTheRightsAsTheyStandWhenItComes) {
  Call(*fRoot, TRequests::GranteeAdd,
       {{"ID", Variant(kWriterID)},
        {"NAME", Variant(std::string("writer"))},
        {"LABEL", Variant(std::string("Writer"))},
        {"TYP", Variant(int32_t{1})}});
  Call(*fRoot, TRequests::GranteePasswordReset,
       {{"ID", Variant(kWriterID)}, {"PWD", Variant(CryptPassword("w r i t e"))}});
  SetClassRights(*fRoot, "admin:Full");
  // One session for all the adds: the writer's single connection.
  auto writer = fNode.ConnectAs("writer", "w r i t e");
  // Each step: the class's list before the add, and whether the add is taken.
  const struct {
    const char* Acl;
    bool Taken;
  } steps[] = {{nullptr, false},
               {"admin:Full;writer:c", true},
               {"admin:Full", false},
               {"admin:Full;writer:c", true},
               {"admin:Full;writer:-c", false},
               {"admin:Full;writer:c", true}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    if (steps[i].Acl) SetClassRights(*fRoot, steps[i].Acl);
    const std::string id = RecordID(0x3A17E, 2, i);
    if (steps[i].Taken) {
      EXPECT_NO_THROW(Add(*writer, id));
    } else {
      EXPECT_THROW(Add(*writer, id), EAccessDenied);
    }
    EXPECT_EQ(Stored(*fRoot, id), steps[i].Taken);
  }
}

TEST_F(HostRecordWrites, AnAddOnAConnectionAloneOnItsIOThreadWakesNoWorkerAndOneInATransactionDoes) {
  // The node takes an I/O thread per core; with one the loop that accepts serves every connection.
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one I/O thread: every add goes to a worker";
  Add(*fRoot, RecordID(0x3A17E, 3, 0));
  const int64_t before = WorkerSwitches(fNode.Pid());
  for (uint64_t i = 1; i <= 40; ++i) Add(*fRoot, RecordID(0x3A17E, 3, i));
  // An add handed to a worker costs it two switches at least (80 here); the bound leaves room for
  // the odd wake-up of the node's own that has nothing to do with the adds.
  EXPECT_LT(WorkerSwitches(fNode.Pid()) - before, 8) << "workers took part in the adds";
  for (uint64_t i = 0; i <= 40; ++i) EXPECT_TRUE(Stored(*fRoot, RecordID(0x3A17E, 3, i))) << i;

  // In a client's transaction the add may wait for another request's use of it: a worker runs it.
  TRef<TParameters> started = MakeRef<TParameters>();
  Call(*fRoot, TRequests::TransactionStart, {{"transactionId", Variant(int64_t{0})}}, 0, started.get());
  const int64_t transaction = VarToInt64(started->Value("transactionId"));
  ASSERT_NE(transaction, 0);
  const int64_t outside = WorkerSwitches(fNode.Pid());
  Call(*fRoot, TRequests::RecordAdd,
       {{"CLS", Variant(std::string(kClass))},
        {"ID", Variant(RecordID(0x3A17E, 4, 1))},
        {"fields", Variant(std::string("[{\"name\":\"TITLE\",\"value\":\"in a transaction\"}]"))}},
       transaction);
  EXPECT_GT(WorkerSwitches(fNode.Pid()), outside);
  Call(*fRoot, TRequests::TransactionCommit, {}, transaction);
  EXPECT_TRUE(Stored(*fRoot, RecordID(0x3A17E, 4, 1)));
}

TEST_F(HostRecordWrites, AnHTTPAddOnAConnectionAloneOnItsIOThreadWakesNoWorkerNorJoinsANativeConnection) {
  // The loop that accepts, the native connection's and the HTTP connection's.
  if (std::thread::hardware_concurrency() < 3) GTEST_SKIP() << "fewer than three I/O threads";
  THttpConnection web(fHttpPort, "root", fNode.RootPassword());
  // The first request logs the connection's record in, on a worker.
  ASSERT_NE(web.Post("/keepalive", "{}").find("true"), std::string::npos);
  const int64_t before = WorkerSwitches(fNode.Pid());
  for (uint64_t i = 0; i < 20; ++i) {
    const std::string id = RecordID(0x3A17E, 5, i);
    const std::string answer =
        web.Post("/record/add", "{\"CLS\":\"" + std::string(kClass) + "\",\"ID\":\"" + id +
                                    "\",\"fields\":\"[{\\\"name\\\":\\\"TITLE\\\",\\\"value\\\":\\\"web\\\"}]\"}");
    EXPECT_NE(answer.find("\"success\""), std::string::npos) << answer;
    // The native connection's adds stay on its own I/O thread too.
    Add(*fRoot, RecordID(0x3A17E, 6, i));
  }
  // As above: 40 adds on workers would cost 80 switches at least.
  EXPECT_LT(WorkerSwitches(fNode.Pid()) - before, 8) << "workers took part in the adds";
  for (uint64_t i = 0; i < 20; ++i) {
    EXPECT_TRUE(Stored(*fRoot, RecordID(0x3A17E, 5, i))) << i;
    EXPECT_TRUE(Stored(*fRoot, RecordID(0x3A17E, 6, i))) << i;
  }
}

// The fields of a record come as the client sends them: as a nested list (which the node reads
// with the request) or as the list's JSON text, with every type a field carries, texts with escapes
// and beyond ASCII; an empty list changes nothing.
TEST_F(HostRecordWrites, AddedFieldsAreStoredAsSentWhetherAsAListOrAsItsText) {
  using DT = TDataClassField::DataType;
  const std::string typedID = RecordID(0x3A17E, 0, 2);
  AddDataClass(*fRoot, typedID, "TYPED",
               ClassDefinitionText("TYPED", {{"TITLE", DT::dtVarString, 80},
                                             {"AMOUNT", DT::dtInteger, 0},
                                             {"PRICE", DT::dtFloat, 0},
                                             {"DUE", DT::dtDateTime, 0},
                                             {"NOTE", DT::dtVarString, 200}}),
               "SYSTEM");
  const THostValues values = {{"TITLE", Variant("quote \" back\\slash / tab\t new\nline")},
                              {"AMOUNT", Variant(int32_t{-2147483647})},
                              {"PRICE", Variant(1234.5678)},
                              {"DUE", Variant::FromDate(46000.25)},
                              {"NOTE", Variant("Grüße – 日本語 😀 \x01")}};
  TRef<TParameters> list = MakeRef<TParameters>();
  for (const auto& [name, value] : values) list->Add(name, value);
  const std::string asList = RecordID(0x3A17E, 6, 1), asText = RecordID(0x3A17E, 6, 2);
  AddRecord(*fRoot, "TYPED", asList, values);
  Call(*fRoot, TRequests::RecordAdd,
       {{"CLS", Variant("TYPED")}, {"ID", Variant(asText)}, {"fields", Variant(list->ToString())}});
  EditRecord(*fRoot, "TYPED", asList, {});
  TRef<TData> byList = ReadRecord(*fRoot, "TYPED", asList), byText = ReadRecord(*fRoot, "TYPED", asText);
  ASSERT_EQ(byList->GetRecordsCount(), 1);
  ASSERT_EQ(byText->GetRecordsCount(), 1);
  EXPECT_EQ(VarToStr(byList->GetValueByName(0, "TITLE")), "quote \" back\\slash / tab\t new\nline");
  EXPECT_EQ(VarToInt64(byList->GetValueByName(0, "AMOUNT")), -2147483647);
  EXPECT_DOUBLE_EQ(VarToDouble(byList->GetValueByName(0, "PRICE")), 1234.5678);
  EXPECT_DOUBLE_EQ(VarToDouble(byList->GetValueByName(0, "DUE")), 46000.25);
  EXPECT_EQ(VarToStr(byList->GetValueByName(0, "NOTE")), "Grüße – 日本語 😀 \x01");
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(name);
    EXPECT_EQ(VarToStr(byList->GetValueByName(0, name)), VarToStr(byText->GetValueByName(0, name)));
  }
}

// A change-log row a client adds carries the session's user and the node's time, whatever the
// client sent: the node stamps them as its own log rows.
TEST_F(HostRecordWrites, AChangeLogRowAClientAddsCarriesTheSessionsUserAndTheNodesTime) {
  using DT = TDataClassField::DataType;
  const std::string logID = RecordID(0x3A17E, 0, 3);
  AddDataClass(*fRoot, logID, "LOG$FORGED",
               ClassDefinitionText("LOG$FORGED", {{"ACTION", DT::dtVarString, 8},
                                                  {"DAT", DT::dtDateTime, 0},
                                                  {"USR", DT::dtVarString, 64}}),
               "SYSTEM");
  const std::string forged = RecordID(0x3A17E, 7, 1), bare = RecordID(0x3A17E, 7, 2);
  const double before = static_cast<double>(Now()) - 1.0 / 24;
  AddRecord(*fRoot, "LOG$FORGED", forged,
            {{"ACTION", Variant("C")}, {"USR", Variant("someone else")}, {"DAT", Variant::FromDate(36526.0)}});
  AddRecord(*fRoot, "LOG$FORGED", bare, {{"ACTION", Variant("C")}});
  for (const std::string& id : {forged, bare}) {
    SCOPED_TRACE(id);
    TRef<TData> row = ReadRecord(*fRoot, "LOG$FORGED", id);
    ASSERT_EQ(row->GetRecordsCount(), 1);
    EXPECT_EQ(VarToStr(row->GetValueByName(0, "USR")), "root");
    EXPECT_GT(VarToDouble(row->GetValueByName(0, "DAT")), before);
    EXPECT_EQ(VarToStr(row->GetValueByName(0, "ACTION")), "C");
  }
  // Another class keeps the values it is given.
  AddDataClass(*fRoot, RecordID(0x3A17E, 0, 4), "NOTLOG",
               ClassDefinitionText("NOTLOG", {{"USR", DT::dtVarString, 64}}), "SYSTEM");
  AddRecord(*fRoot, "NOTLOG", RecordID(0x3A17E, 7, 3), {{"USR", Variant("someone else")}});
  EXPECT_EQ(VarToStr(ReadRecord(*fRoot, "NOTLOG", RecordID(0x3A17E, 7, 3))->GetValueByName(0, "USR")), "someone else");
}

}  // namespace
}  // namespace kestrova
