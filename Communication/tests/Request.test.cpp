// Messages of the native protocol: the request table and its lookups, the wire form byte for
// byte, round trips with attachments in memory and in files, the frame reader's refusals of
// malformed input, attachments' streams and ownership, and the two JSON renderings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Interfaces.Sessions.h"
#include "Common.Parameters.h"
#include "Common.Serialization.JSON.h"
#include "Common.RequestConsts.h"
#include "Common.Serialization.h"
#include "Socket.Request.h"
#include "TestConnections.h"
#include "TestErrorOf.h"
#include "TestTempDir.h"

using namespace kestrova;
using kestrova::test::ErrorOf;
using kestrova::test::MakePipe;
using kestrova::test::TPipeConnection;

namespace {

// A 4-byte big-endian count.
std::string Count(int32_t n) {
  // Shifting is done on the unsigned value, so a negative count gives its two's complement bytes:
  // Count(-1) is FF FF FF FF, and Count(262144) is 00 04 00 00.
  const auto v = static_cast<uint32_t>(n);
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A message: the JSON with its count, then each attachment with its count.
std::string Frame(const std::string& json, const std::vector<std::string>& attachments = {}) {
  // Sizes are taken from the strings and so count bytes, not characters. An empty attachment still
  // adds its count, four zero bytes with nothing behind them.
  std::string bytes = Count(static_cast<int32_t>(json.size())) + json;
  for (const std::string& a : attachments) bytes += Count(static_cast<int32_t>(a.size())) + a;
  return bytes;
}

// Content whose misplacement shows in a comparison. The bytes start 7, 138, 18 and repeat after
// 251 positions; as 251 is prime and divides none of the block or chunk sizes used here, a lost,
// doubled or swapped block changes the text.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

// The error code form opens a missing directory without throwing and yields no entries. An empty
// result therefore means either no files or no directory, and both will do for the tests that look
// for leftovers.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.push_back(entry.path().string());
  return names;
}

// Each test runs with the request table of the transport and a private environment, whose
// temporary directory the tests look into.
class SocketMessages : public ::testing::Test {
protected:
  // The table is registered again for each test because it is shared state, and one of the tests
  // replaces and clears it. The temporary directory lies inside fDir, which as a member exists
  // before SetUp runs.
  void SetUp() override {
    test::RegisterTestRequestTable();
    TEnvironmentOptions options;
    options.Root = fDir.Path();
    options.TempDir = fDir.Path() + "/tmp";
    ResetEnvironment(options);
  }
  // Puts back a default environment while fDir still exists, so that the shared environment does
  // not go on naming a directory that belongs to a finished test.
  void TearDown() override { ResetEnvironment({}); }
  std::string TempDir() const { return Environment().TemporaryDir(); }

  test::TTempDir fDir{"socket-messages"};
};

// Records what the diagnostics hook is given.
class TRecordingDiagnostics : public TInterfacedObject, public ISessionDiagnostics {
public:
  struct TCall {
    std::string Message, Name, Pretty;
  };
  // The stream is read out during the call and kept as a string, so the tests can compare the
  // content after Send or Receive has returned.
  void MessageSent(TStream* message, const std::string& name, const std::string& prettyJSON) override {
    Sent.push_back({message->ReadAll(), name, prettyJSON});
  }
  void MessageReceived(TStream* message, const std::string& name, const std::string& prettyJSON) override {
    Received.push_back({message->ReadAll(), name, prettyJSON});
  }
  std::vector<TCall> Sent, Received;
};

// A stream that says it is larger than a count can hold.
class THugeStream : public TMemoryStream {
public:
  // 2147483648 is one more than the largest signed 4-byte number. Only the size is claimed; the
  // stream holds no such content, so the test needs no 2 GB of memory.
  int64_t GetSize() override { return int64_t(1) << 31; }
};

// A stream that tells when it is freed.
class TWatchedStream : public TMemoryStream {
public:
  // The flag belongs to the test and must outlive the stream, as the destructor writes through the
  // pointer. The content "watched" is 7 bytes long, which the size check of the ownership test
  // counts on.
  explicit TWatchedStream(bool* freed) : TMemoryStream("watched"), fFreed(freed) {}
  ~TWatchedStream() override { *fFreed = true; }

private:
  bool* fFreed;
};

}  // namespace

// ---- the request table --------------------------------------------------------------------

TEST_F(SocketMessages, PathLookupsTakeExactRowsThenTheLongestWildcard) {
  // The query is what the wildcard stands for: "/web/css/site.css" gives "css/site.css" by the
  // "/web/" row, where the catch-all would give the path without its first slash. Wildcard
  // prefixes ignore letter case but exact rows do not, so "/APP/x" still finds its row while
  // "/RECORD/ADD" falls through to the catch-all.
  const struct {
    const char* path;
    int32_t id;
    bool decode;
    const char* query;
  } cases[] = {
      {"/record/add", TRequests::RecordAdd, true, ""},
      {"/app", TRequests::App, true, ""},
      {"/app/x", TRequests::AppAny, false, "x"},
      {"/app/sales/report", TRequests::AppAny, false, "sales/report"},
      {"/APP/x", TRequests::AppAny, false, "x"},
      {"/app/", TRequests::AppAny, false, ""},
      {"/RECORD/ADD", TRequests::Any, false, "RECORD/ADD"},
      {"/web/css/site.css", TRequests::WebAny, false, "css/site.css"},
      {"/", TRequests::Any, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const THTTPRequestMatch match = TRequestMappings::FindHTTPRequest(c.path);
    EXPECT_EQ(match.ID, c.id);
    EXPECT_EQ(match.DecodeBodyToParams, c.decode);
    EXPECT_EQ(match.RequestQuery, c.query);
  }
  // The native protocol matches exactly: letter case counts, and wildcards are no paths.
  EXPECT_EQ(TRequestMappings::String2SocketRequest("/record/add"), TRequests::RecordAdd);
  EXPECT_EQ(TRequestMappings::String2SocketRequest("/RECORD/ADD"), -1);
  EXPECT_EQ(TRequestMappings::String2SocketRequest("/app/x"), -1);
  EXPECT_EQ(TRequestMappings::SocketRequest2String(TRequests::Keepalive), "/keepalive");
  EXPECT_EQ(TRequestMappings::HTTPRequest2String(TRequests::AppAny).Name, "/app/*");
  EXPECT_EQ(ErrorOf([] { TRequestMappings::SocketRequest2String(999); }), "Unrecoginzed TSocketRequest.Request");
  // A failed lookup returns -1, and the reverse lookup raises on that value as it does on 999. A
  // caller has to test the result before turning it back into a name.
  EXPECT_EQ(ErrorOf([] { TRequestMappings::HTTPRequest2String(-1); }), "Unrecoginzed THTTPRequest.Request");
}

TEST_F(SocketMessages, RegistrationRefusesDuplicatesAndKeepsTheTableItHad) {
  // The first call repeats a path, the second an id. Both must be unique because the table is read
  // in both directions, from path to id and from id to path.
  EXPECT_THROW(TRequestMappings::InitMappings({TRequestMapping::Create(1, "/a"), TRequestMapping::Create(2, "/a")}),
               EListError);
  EXPECT_THROW(TRequestMappings::InitMappings({TRequestMapping::Create(1, "/a"), TRequestMapping::Create(1, "/b")}),
               EListError);
  // The nine rows are those SetUp registered. The failed calls must neither empty the table nor
  // leave their own first row in it, so the number changes only when the test table itself does.
  EXPECT_EQ(TRequestMappings::Map().size(), 9u);
  EXPECT_EQ(TRequestMappings::String2SocketRequest("/login"), TRequests::Login);

  // Without a catch-all row a path can match nothing; of two wildcards of one length the first wins.
  TRequestMappings::InitMappings({TRequestMapping::Create(1, "/a/*"), TRequestMapping::Create(2, "/A/*")});
  // Wildcards ignore letter case, so both rows fit "/a/x" with prefixes of equal length, and the
  // order of registration decides.
  EXPECT_EQ(TRequestMappings::FindHTTPRequest("/a/x").ID, 1);
  EXPECT_EQ(TRequestMappings::FindHTTPRequest("/b/x").ID, -1);
  TRequestMappings::ClearMappings();
  EXPECT_TRUE(TRequestMappings::Map().empty());
  // On an empty table the lookup reports -1 and does not raise. The cleared table does not reach
  // other tests, since SetUp registers it anew.
  EXPECT_EQ(TRequestMappings::FindHTTPRequest("/a/x").ID, -1);
}

// ---- the wire form ------------------------------------------------------------------------

TEST_F(SocketMessages, ARequestWithAThreeAndAZeroByteAttachmentIsWrittenByteForByte) {
  // What the client writes can be read from the server end, and Written() also keeps a copy of all
  // bytes the client has sent, which is what the byte comparisons use.
  auto [client, server] = MakePipe();
  TSocketRequest request(client.get());
  request.SetRequestID(TRequests::RecordAdd);
  request.SetTransactionID(5);
  request.SetClientConnectionID(7);
  request.SetServerConnectionID(9);
  request.SetApp("desktop");
  request.AddParam("id", Variant(int32_t(42)));
  request.AddParam("name", Variant("x"));
  TMemoryStream three(std::string("abc")), zero;
  // The second argument marks the content as encoded, the third hands the stream over to the list.
  // It must be false here, as these streams live on the stack and must not be deleted by the list.
  request.GetData()->Add(&three, true, false);
  request.GetData()->Add(&zero, false, false);
  request.Send();

  const std::string json =
      R"({"tid":5,"cid":7,"sid":9,"app":"desktop","request":"/record/add",)"
      R"("params":[{"name":"id","value":42},{"name":"name","value":"x"}],)"
      R"("data":[{"size":3,"encoded":true},{"size":0,"encoded":false}]})";
  // The zero-byte attachment appears twice: as an item of size 0 in "data" and as a count of zero
  // at the end. The reader needs both to stay in step.
  EXPECT_EQ(client->Written(), Frame(json, {"abc", ""}));
  // The transfer size is the JSON plus the attachments' content, here 3 + 0 bytes. The three
  // 4-byte counts on the wire are left out of it.
  EXPECT_EQ(request.GetTransferSize(), static_cast<int64_t>(json.size()) + 3);
  EXPECT_EQ(request.GetSize(), static_cast<int32_t>(json.size()) + 3);
}

TEST_F(SocketMessages, KeysComeInTheirOrderAndAResponseWithoutAttachmentsHasNoDataKey) {
  auto [client, server] = MakePipe();
  const TDateTime at = EncodeDateTime(2024, 3, 5, 14, 7, 9, 120);
  TSocketResponse response(client.get());
  response.SetServerTime(at);
  response.SetTransactionID(1);
  response.SetClientConnectionID(2);
  response.SetServerConnectionID(3);
  response.SetApp("web");
  response.AddResult("success", Variant(true));
  response.Send();
  // Compare the request further down, which has no attachments either and yet answers true. Its
  // JSON has no "data" key all the same, so this answer alone does not tell whether the key is
  // written.
  EXPECT_FALSE(response.IsDataStored());
  const std::string json =
      R"({"tid":1,"cid":2,"sid":3,"app":"web","time":"2024-03-05T14:07:09.120Z","results":[{"name":"success","value":true}]})";
  EXPECT_EQ(client->Written(), Frame(json));

  TSocketRequest request(client.get());
  request.SetServerTime(at);
  request.SetRequestID(TRequests::Keepalive);
  request.Send();
  EXPECT_TRUE(request.IsDataStored());
  // Fields that were not set, such as the ids, the app and the parameters, are left out and not
  // written as zero or empty. Written() gathers both messages, so the response's frame comes
  // first.
  EXPECT_EQ(client->Written(), Frame(json) + Frame(R"({"time":"2024-03-05T14:07:09.120Z","request":"/keepalive"})"));
}

TEST_F(SocketMessages, ARoundTripKeepsEveryPartAndKeepsLargeAttachmentsInPrivateFiles) {
  auto [client, server] = MakePipe();
  server->SetReadChunk(4093);  // the reader reassembles counts and content from odd pieces
  // The three sizes lie around the switch between memory and file: 14 bytes, exactly 262144, and
  // 300000.
  const std::string small = "{\"json\": true}", atSwitch = Pattern(262144), above = Pattern(300000);
  const TDateTime when = EncodeDateTime(2023, 1, 2, 3, 4, 5, 6);
  // Declared outside the block because the path is needed once more after the received message has
  // been destroyed.
  std::string filePath;
  {
    TSocketRequest sent(client.get());
    sent.SetRequestID(TRequests::RecordRead);
    sent.SetTransactionID(-12);
    // The two ends of the 64-bit range show that ids are not carried as floating point numbers: as
    // a double, INT64_MAX would round up to 2^63.
    sent.SetClientConnectionID(INT64_MAX);
    sent.SetServerConnectionID(INT64_MIN);
    sent.SetApp("command");
    sent.AddParam("int", Variant(int32_t(-3)));
    // Too large for 32 bits, so the reader has to choose the wider type from the digits alone.
    sent.AddParam("big", Variant(int64_t(5000000000LL)));
    sent.AddParam("text", Variant("grüße \"quoted\""));
    sent.AddParam("flag", Variant(false));
    sent.AddParam("when", Variant::FromDate(when));
    TMemoryStream a(small), b(atSwitch), c(above);
    sent.GetData()->Add(&a, false, false);
    sent.GetData()->Add(&b, true, false);
    sent.GetData()->Add(&c, true, false);
    // Sending ends before receiving starts, on the same thread. The pipe therefore has to take the
    // whole message, over 562,000 bytes of attachments, without waiting for a reader.
    sent.Send();

    TSocketRequest got(server.get());
    got.Receive(2000);
    EXPECT_EQ(got.GetRequestID(), TRequests::RecordRead);
    EXPECT_EQ(got.GetTransactionID(), -12);
    EXPECT_EQ(got.GetClientConnectionID(), INT64_MAX);
    EXPECT_EQ(got.GetServerConnectionID(), INT64_MIN);
    EXPECT_EQ(got.GetApp(), "command");
    TParameters* params = got.GetParams();
    ASSERT_EQ(params->Count(), 5);
    EXPECT_EQ(VarToInt64(params->Value("int")), -3);
    EXPECT_EQ(VarToInt64(params->Value("big")), 5000000000LL);
    EXPECT_EQ(VarToStr(params->Value("text")), "grüße \"quoted\"");
    EXPECT_FALSE(VarToBool(params->Value("flag")));
    EXPECT_DOUBLE_EQ(VarToDouble(params->Value("when")), when);
    EXPECT_EQ(got.GetTransferSize(), sent.GetTransferSize());

    TLargeDataList* data = got.GetData();
    ASSERT_EQ(data->Count(), 3);
    EXPECT_FALSE(data->Get(0)->GetEncoded());
    EXPECT_TRUE(data->Get(1)->GetEncoded());
    EXPECT_EQ(data->Get(0)->GetStream()->ReadAll(), small);
    // Up to the switch size in memory, above it in a file of this user's alone.
    EXPECT_NE(dynamic_cast<TMemoryStream*>(data->Get(1)->GetStream()), nullptr);
    EXPECT_EQ(data->Get(1)->GetFilePath(), "");
    EXPECT_EQ(data->Get(1)->GetStream()->ReadAll(), atSwitch);
    filePath = data->Get(2)->GetFilePath();
    ASSERT_FALSE(filePath.empty());
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the path begins with the temporary directory.
    EXPECT_EQ(filePath.rfind(TempDir(), 0), 0u);
    EXPECT_NE(dynamic_cast<TFileStream*>(data->Get(2)->GetStream()), nullptr);
    // Reads by path and not through the attachment's stream. This shows that the last bytes have
    // reached the file by the time Receive returns and are not still held in a buffer.
    EXPECT_EQ(test::ReadFile(filePath), above);
    struct stat st{};
    ASSERT_EQ(::stat(filePath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The file belongs to the received message and goes when that is destroyed. Code that wants to
  // keep the content must copy it or detach the stream before then.
  EXPECT_FALSE(std::filesystem::exists(filePath));
}

TEST_F(SocketMessages, AFrameArrivingOneByteAtATimeReadsAsAWhole) {
  auto [client, server] = MakePipe();
  // Even a 4-byte count now takes four reads, so code that takes one read for a whole count or a
  // whole JSON text fails here.
  server->SetReadChunk(1);
  TSocketResponse sent(client.get());
  sent.AddResult("n", Variant(int32_t(1)));
  TMemoryStream three(std::string("xyz")), zero;
  sent.GetData()->Add(&three, false, false);
  sent.GetData()->Add(&zero, false, false);
  sent.Send();
  TSocketResponse got(server.get());
  got.Receive(1000);
  EXPECT_EQ(VarToInt64(got.Result("n")), 1);
  ASSERT_EQ(got.GetData()->Count(), 2);
  EXPECT_EQ(got.GetData()->Get(0)->GetStream()->ReadAll(), "xyz");
  // An attachment of no bytes still arrives as an item with a stream of its own, so the positions
  // of later attachments do not shift.
  EXPECT_EQ(got.GetData()->Get(1)->GetStream()->GetSize(), 0);
}

TEST_F(SocketMessages, TheReceivingSideChoosesMemoryOrFileByTheLargerOfAnnouncedAndActualSize) {
  // Two limits are at work. Items without a type switch at 262144 bytes, and the 1000 set below
  // does not touch them: the second row stays in memory with 262144 bytes. Items of type "memory"
  // follow the 1000, which itself still counts as within the limit.
  const struct {
    const char* item;
    size_t bytes;
    bool inFile;
  } cases[] = {
      {R"({"size":300000})", 300000, true},
      {R"({"size":262144})", 262144, false},
      // An announcement below the bytes sent does not put them into memory.
      {R"({"size":10})", 300000, true},
      {R"({"type":"file","size":3})", 3, true},
      {R"({"type":"memory","size":2000})", 2000, true},  // above the memory limit of this test
      {R"({"type":"memory","size":1000})", 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    const std::string content = Pattern(c.bytes);
    // The announced size in the JSON and the count before the content are independent here. In the
    // third row the item says 10 while the count says 300000, and the larger of the two decides.
    auto in = test::InputConnection(Frame(std::string(R"({"request":"/record/add","data":[)") + c.item + "]}", {content}));
    TSocketRequest got(in.get());
    TFrameLimits limits;
    limits.MaxMemoryAttachmentSize = 1000;
    got.SetLimits(limits);
    got.Receive(1000);
    TStream* stream = got.GetData()->Get(0)->GetStream();
    EXPECT_EQ(dynamic_cast<TFileStream*>(stream) != nullptr, c.inFile);
    EXPECT_EQ(stream->ReadAll(), content);
  }
  // Each pass destroyed its message at the end of the loop body, so the files of the rows that
  // used one are gone as well.
  EXPECT_TRUE(FilesIn(TempDir()).empty());
}

TEST_F(SocketMessages, AReceiveTakesNoBytePastItsMessage) {
  TSocketRequest first(nullptr), second(nullptr);
  // Three things stand back to back on one connection. If the first Receive read ahead into a
  // buffer of its own, the second message would lose its beginning.
  auto in = test::InputConnection(Frame(R"({"request":"/login","data":[{"size":2}]})", {"ok"}) +
                                  Frame(R"({"request":"/keepalive"})") + "KESTrOVa{}");
  first.SetTCPConnection(in.get());
  second.SetTCPConnection(in.get());
  first.Receive(1000);
  second.Receive(1000);
  EXPECT_EQ(first.GetRequestID(), TRequests::Login);
  EXPECT_EQ(first.GetData()->Get(0)->GetStream()->ReadAll(), "ok");
  EXPECT_EQ(second.GetRequestID(), TRequests::Keepalive);
  // What follows the messages is left on the connection for whoever reads next, whether or not it
  // is a frame of this protocol.
  EXPECT_EQ(in->ReadAllString(), "KESTrOVa{}");
}

TEST_F(SocketMessages, MalformedFramesRaiseAndLeaveNothingOfTheMessage) {
  // The loop runs up to and including kMaxCount, so it makes one item more than a list may hold.
  // The items are empty objects and no attachment bytes follow, so the refusal has to come from
  // the JSON alone.
  const std::string manyItems = [] {
    std::string items;
    for (int i = 0; i <= TLargeDataList::kMaxCount; ++i) items += i ? ",{}" : "{}";
    return R"({"request":"/record/add","data":[)" + items + "]}";
  }();
  const struct {
    const char* what;
    std::string bytes;
    // Rows that leave this out run with the ordinary document limit. The second row lowers it to
    // 4096 and sends 4097 blanks, one byte over.
    int64_t maxJSON = kMaxDocumentSize;
  } cases[] = {
      {"a negative count", Count(-1) + "{}"},
      {"a JSON count above the limit", Count(4097) + std::string(4097, ' '), 4096},
      {"JSON that does not parse", Frame(R"({"request":"/record/add","params":[{"name":)")},
      {"a value of the wrong kind", Frame(R"({"tid":5,"cid":"seven"})")},
      {"a negative attachment count", Frame(R"({"request":"/login","data":[{"size":1}]})") + Count(-7)},
      {"bytes for a 'none' attachment", Frame(R"({"request":"/login","data":[{"type":"none"}]})", {"abc"})},
      {"bytes for a type without a stream",
       Frame(R"({"request":"/login","data":[{"type":"file"},{"type":"disk"}]})", {"a file's bytes", "abc"})},
      {"too many attachments", Frame(manyItems)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto in = test::InputConnection(c.bytes);
    TSocketRequest got(in.get());
    // Put in before the receive to show that a failed Receive also clears what the object held
    // from earlier use, and not only what it had read itself.
    got.AddParam("before", Variant(int32_t(1)));
    TFrameLimits limits;
    limits.MaxJSONSize = c.maxJSON;
    got.SetLimits(limits);
    EXPECT_THROW(got.Receive(1000), EMalformedInput);
    EXPECT_EQ(got.GetParams()->Count(), 0);
    EXPECT_EQ(got.GetData()->Count(), 0);
    // In the row with the wrong kind of value, "tid":5 comes before the value that fails. Zero
    // here means that fields already read are taken back too.
    EXPECT_EQ(got.GetTransactionID(), 0);
    // Zero stands for a request that was not read. An unknown path in a well-formed message gives
    // -1 instead, so the two outcomes can be told apart.
    EXPECT_EQ(got.GetRequestID(), 0);
    EXPECT_EQ(got.GetTransferSize(), 0);
  }
  // The file the first attachment of one of them was read into went with the message.
  EXPECT_TRUE(FilesIn(TempDir()).empty());
}

TEST_F(SocketMessages, AMessageCutShortRaisesTheConnectionsErrorAndKeepsNothing) {
  // The frame has 1087 bytes: 4 for the count, 79 of JSON, 4 for the second count and 1000 of
  // content. The item announces no size, and its type alone sends it into a file.
  const std::string whole = Frame(R"({"request":"/login","params":[{"name":"a","value":1}],"data":[{"type":"file"}]})",
                                  {std::string(1000, 'f')});
  {
    // Cuts off the last ten bytes, so 990 of the 1000 content bytes arrive before the connection
    // ends. JSON that was read completely is dropped as well.
    auto in = test::InputConnection(whole.substr(0, whole.size() - 10));
    TSocketRequest got(in.get());
    EXPECT_THROW(got.Receive(1000), EIdConnClosedGracefully);
    EXPECT_EQ(got.GetParams()->Count(), 0);
    EXPECT_EQ(got.GetData()->Count(), 0);
  }
  // A time-out before the first byte leaves the connection for the next try; one half-way
  // through a message closes it, as what follows could not be told apart from the rest.
  auto [writer, reader] = MakePipe();
  TSocketRequest got(reader.get());
  EXPECT_THROW(got.Receive(20), EIdReadTimeout);
  // The time-out given to Receive is set on the connection and still stands there after the call.
  EXPECT_EQ(reader->GetReadTimeout(), 20);
  EXPECT_TRUE(reader->Connected());
  writer->Write(whole);
  // The same object reads the message after its time-out, so a failed Receive leaves it fit for
  // another one.
  got.Receive(20);
  EXPECT_EQ(got.GetParams()->Count(), 1);
  // Half of 1087 is 543 bytes: both counts, the JSON and 456 bytes of content. The time-out thus
  // strikes inside the attachment, with its file already begun.
  writer->Write(whole.substr(0, whole.size() / 2));
  EXPECT_THROW(got.Receive(20), EIdReadTimeout);
  EXPECT_FALSE(reader->Connected());
  // The one parameter of the message received before is gone too: a failed Receive does not fall
  // back to the earlier content.
  EXPECT_EQ(got.GetParams()->Count(), 0);
  EXPECT_TRUE(FilesIn(TempDir()).empty());
}

TEST_F(SocketMessages, TheAttachmentObserverSeesEveryPieceInOrderAndStartsOverWithAMessageReadAgain) {
  // Beyond two pieces of the write-out a received file starts, and not a multiple of a read.
  const std::string large = Pattern((size_t(17) << 20) + 3);
  const std::vector<std::string> contents = {"xyz", "", large};
  // Both vectors have one entry for each of the three attachments from the start, as the observer
  // indexes them without growing them.
  struct TSeen {
    std::vector<std::string> Bytes = std::vector<std::string>(3);
    std::vector<int> Starts = std::vector<int>(3);
    bool InOrder = true;
  };
  auto observe = [](TSocketResponse& response, TSeen& seen) {
    // The observer holds a reference to the caller's record, which must live for as long as the
    // response may still receive.
    response.SetAttachmentObserver([&seen](int32_t index, int64_t offset, const void* data, size_t size) {
      // The assertion leaves only this lambda, not the test, but it keeps a wrong index from
      // reaching the vectors below.
      ASSERT_TRUE(index >= 0 && index < 3) << index;
      // A call with offset 0 and size 0 announces the start of an attachment. Dropping the bytes
      // gathered so far is what makes a second reading come out right. For an empty attachment
      // this is the only call expected, as another like it would count as a second start.
      if (offset == 0 && size == 0) {
        ++seen.Starts[index];
        seen.Bytes[index].clear();
        return;
      }
      // Each piece must begin exactly where the bytes gathered so far end, and an empty piece is
      // refused. One miss keeps the flag false, whatever follows.
      seen.InOrder = seen.InOrder && offset == static_cast<int64_t>(seen.Bytes[index].size()) && size > 0;
      seen.Bytes[index].append(static_cast<const char*>(data), size);
    });
  };
  auto send = [&](TTCPConnection* to) {
    TSocketResponse sent(to);
    TMemoryStream a(contents[0]), b, c(contents[2]);
    sent.GetData()->Add(&a, false, false);
    sent.GetData()->Add(&b, false, false);
    sent.GetData()->Add(&c, true, false);
    sent.Send();
  };
  // The sizes are an odd one that fits no buffer, 64 KB, and 3 MB, so the pieces the observer sees
  // must not depend on how the bytes happen to arrive.
  for (size_t chunk : {size_t(4093), size_t(1) << 16, size_t(3) << 20}) {
    SCOPED_TRACE(chunk);
    auto [client, server] = MakePipe();
    server->SetReadChunk(chunk);
    send(client.get());
    TSocketResponse got(server.get());
    TSeen seen;
    observe(got, seen);
    got.Receive(2000);
    EXPECT_TRUE(seen.InOrder);
    EXPECT_EQ(seen.Starts, std::vector<int>({1, 1, 1}));
    // Compared inside EXPECT_TRUE so that a failure prints the index and not 17 MB of content.
    for (size_t i = 0; i < contents.size(); ++i) EXPECT_TRUE(seen.Bytes[i] == contents[i]) << i;
    const std::string path = got.GetData()->Get(2)->GetFilePath();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(test::ReadFile(path) == large);
  }
  // Cut off in the large attachment, then received whole: the observer starts that one over.
  auto [client, server] = MakePipe();
  send(client.get());
  // Nothing reads the server end of this pipe. The pair serves only to produce the bytes of a
  // message, which are then replayed twice, first cut and then whole.
  const std::string bytes = client->Written();
  TSocketResponse got(nullptr);
  TSeen seen;
  observe(got, seen);
  // The last attachment is far longer than the 1000 bytes removed, so the first two arrive
  // complete and the break falls inside the third.
  auto cut = test::InputConnection(bytes.substr(0, bytes.size() - 1000));
  got.SetTCPConnection(cut.get());
  EXPECT_THROW(got.Receive(1000), EIdConnClosedGracefully);
  EXPECT_EQ(seen.Starts[2], 1);
  auto whole = test::InputConnection(bytes);
  got.SetTCPConnection(whole.get());
  got.Receive(1000);
  EXPECT_TRUE(seen.InOrder);
  // Each attachment has two starts, also the two that had arrived complete the first time, because
  // a new Receive reads the message from its beginning.
  EXPECT_EQ(seen.Starts, std::vector<int>({2, 2, 2}));
  EXPECT_TRUE(seen.Bytes[2] == large);
}

TEST_F(SocketMessages, UnknownPathsReadAsMinusOneAndUnknownCodesAreNotWritten) {
  auto in = test::InputConnection(Frame(R"({"request":"/no/such/path"})"));
  TSocketRequest got(in.get());
  got.Receive(1000);
  // A path without a row is no error when reading, so the caller decides how to answer it. When
  // writing, an id without a row raises, since there is no path to put into the JSON.
  EXPECT_EQ(got.GetRequestID(), -1);

  auto [client, server] = MakePipe();
  TSocketRequest request(client.get());
  request.SetRequestID(999);
  EXPECT_EQ(ErrorOf([&] { request.Send(); }), "Unrecoginzed TSocketRequest.Request");
  // The path is looked up before the first byte goes out. Otherwise the peer would be left with
  // part of a message and wait for the rest.
  EXPECT_EQ(client->Written(), "");

  TSocketRequest unconnected(nullptr);
  EXPECT_THROW(unconnected.Send(), EAssertionFailed);
  EXPECT_NE(ErrorOf([&] { unconnected.Receive(10); }).find("TCP Connection is not set"), std::string::npos);
}

TEST_F(SocketMessages, SendRefusesAPartTooLargeForItsCountBeforeWritingAnything) {
  auto [client, server] = MakePipe();
  TSocketRequest request(client.get());
  request.SetRequestID(TRequests::RecordAdd);
  THugeStream huge;
  request.GetData()->Add(&huge, true, false);
  EXPECT_THROW(request.Send(), EWriteError);
  // The sizes must be checked before the JSON is written. A refusal halfway would leave a frame on
  // the connection that announces an attachment which does not follow.
  EXPECT_EQ(client->Written(), "");
}

TEST_F(SocketMessages, AResponseKeepsItsTimeUnlessTheAnswerCarriesOne) {
  // This value has an exact binary form and is not converted on its way, so it is compared
  // exactly. The time parsed from text is compared with tolerance.
  const TDateTime stamped = 45000.5;
  auto in = test::InputConnection(Frame(R"({"results":[]})") + Frame(R"({"time":"2024-03-05T14:07:09.120Z"})"));
  TSocketResponse response(in.get());
  response.SetServerTime(stamped);
  response.Receive(1000);
  // The first answer has no "time" key, and Receive leaves the stamp alone, unlike parameters and
  // ids, which a failed receive clears.
  EXPECT_EQ(response.GetServerTime(), stamped);
  response.Receive(1000);
  EXPECT_DOUBLE_EQ(response.GetServerTime(), EncodeDateTime(2024, 3, 5, 14, 7, 9, 120));
}

TEST_F(SocketMessages, DiagnosticsSeeEveryMessageAndChangeNothingOfIt) {
  auto [client, server] = MakePipe();
  TRef<TRecordingDiagnostics> seen = MakeRef<TRecordingDiagnostics>();
  TSocketRequest request(client.get(), seen);
  request.SetRequestID(TRequests::RecordAdd);
  request.SetTransactionID(7);
  request.AddParam("a", Variant(int32_t(1)));
  request.Send();
  // The pretty text names the transaction, but the request does not carry it as a parameter.
  request.Send();
  ASSERT_EQ(seen->Sent.size(), 2u);
  EXPECT_EQ(seen->Sent[0].Name, "/record/add");
  // The hook gets the JSON without its count. These messages have no attachments, so framing the
  // two texts gives exactly what was written.
  EXPECT_EQ(Frame(seen->Sent[0].Message) + Frame(seen->Sent[1].Message), client->Written());
  // Taken from the second call on purpose: had the first one added the id to the request's own
  // parameters, it would show up in the message sent after it.
  EXPECT_EQ(seen->Sent[1].Pretty, "{\n  \"a\": 1,\n  \"transactionId\": 7\n}");
  EXPECT_FALSE(request.GetParams()->Exists("transactionId"));

  TSocketRequest got(server.get(), seen);
  // Reads the first of the two frames; the second stays in the pipe and does not count as
  // received.
  got.Receive(1000);
  TSocketResponse answer(client.get(), seen);
  answer.Send();
  ASSERT_EQ(seen->Received.size(), 1u);
  EXPECT_EQ(seen->Received[0].Name, "/record/add");
  EXPECT_EQ(seen->Received[0].Message, seen->Sent[0].Message);
  // A response has no path to be named by, so the hook gets this fixed word.
  EXPECT_EQ(seen->Sent.back().Name, "response");
  EXPECT_EQ(got.GetParams()->Count(), 1);
}

TEST_F(SocketMessages, DiagnosticsShowSecretValuesMaskedAndTheWireCarriesThem) {
  auto [client, server] = MakePipe();
  TRef<TRecordingDiagnostics> seen = MakeRef<TRecordingDiagnostics>();
  TSocketRequest request(client.get(), seen);
  request.SetRequestID(TRequests::RecordAdd);
  // The names differ in letter case and in what stands before the PWD, and all of them must be
  // recognised. The values are numbered so that one mixed up with another is noticed.
  const std::vector<std::string> secrets = {"password", "PWD", "OLD_PWD", "DSPWD", "FSPWD", "LoginToken"};
  for (size_t i = 0; i < secrets.size(); ++i) request.AddParam(secrets[i], Variant("secret-" + std::to_string(i)));
  request.AddParam("username", Variant(std::string("u1")));
  request.Send();
  TSocketRequest got(server.get(), seen);
  got.Receive(1000);
  ASSERT_EQ(seen->Sent.size(), 1u);
  ASSERT_EQ(seen->Received.size(), 1u);
  for (const TRecordingDiagnostics::TCall& call : {seen->Sent[0], seen->Received[0]}) {
    EXPECT_EQ(call.Name, "/record/add");
    for (const std::string& text : {call.Message, call.Pretty}) {
      // Neither text may hold a secret, while the ordinary parameter has to stay readable. Without
      // the second check a hook that was given an empty text would pass.
      EXPECT_EQ(text.find("secret-"), std::string::npos) << text;
      EXPECT_NE(text.find("u1"), std::string::npos) << text;
      EXPECT_NE(text.find("****"), std::string::npos) << text;
    }
  }
  // The hook's copy of the message reads back with every secret masked and nothing else changed.
  TSocketRequest shown(nullptr);
  // Parsing the masked text back into a request shows that masking left valid JSON. Seven
  // parameters are the six secrets and the user name.
  StringToObject(seen->Sent[0].Message, &shown, kJSONTextOptions);
  ASSERT_EQ(shown.GetParams()->Count(), 7);
  for (const std::string& name : secrets) EXPECT_EQ(VarToStr(shown.GetParams()->Value(name)), "****") << name;
  // The wire and both messages keep the values.
  EXPECT_NE(client->Written().find("secret-3"), std::string::npos);
  for (size_t i = 0; i < secrets.size(); ++i) {
    // Masking has to work on a copy. If it changed the message itself, the sender would transmit
    // asterisks or the receiver would log in with them.
    EXPECT_EQ(VarToStr(request.GetParams()->Value(secrets[i])), "secret-" + std::to_string(i));
    EXPECT_EQ(VarToStr(got.GetParams()->Value(secrets[i])), "secret-" + std::to_string(i));
  }
  // A message without secrets is handed over as it went.
  TSocketResponse answer(server.get(), seen);
  // The name begins like LoginToken but is not a secret, so masking must not go by that beginning.
  answer.AddResult("loginSuccess", Variant(true));
  answer.Send();
  EXPECT_EQ(Frame(seen->Sent.back().Message), server->Written());
}

// ---- attachments --------------------------------------------------------------------------

TEST_F(SocketMessages, AttachmentStreamsFollowTheirType) {
  const std::string existing = fDir.Path() + "/existing.bin";
  std::ofstream(existing, std::ios::binary) << "on disk";
  TLargeDataList list(false);
  TLargeData* memory = list.Add(false, "memory");
  TLargeData* smallAuto = list.Add(false, "");
  TLargeData* largeAuto = list.Add(false, "");
  // Set after the item was added and still in time, because the kind of stream is chosen when it
  // is first asked for: 300000 is above 262144, so it becomes a file.
  largeAuto->SetAnnouncedSize(300000);
  TLargeData* temporary = list.Add(false, "file");
  TLargeData* byPath = list.Add(nullptr, false, false, existing);
  TLargeData* none = list.Add(false, "none");
  TLargeData* other = list.Add(false, "elsewhere");

  EXPECT_NE(dynamic_cast<TMemoryStream*>(memory->GetStream()), nullptr);
  EXPECT_NE(dynamic_cast<TMemoryStream*>(smallAuto->GetStream()), nullptr);
  EXPECT_NE(dynamic_cast<TFileStream*>(largeAuto->GetStream()), nullptr);
  EXPECT_NE(dynamic_cast<TFileStream*>(temporary->GetStream()), nullptr);
  // The item was added with a path and no type; the path makes it a "file".
  EXPECT_EQ(byPath->GetStreamType(), "file");
  EXPECT_EQ(byPath->GetStream()->ReadAll(), "on disk");
  EXPECT_EQ(none->GetStream(), nullptr);
  EXPECT_EQ(other->GetStream(), nullptr);
  EXPECT_EQ(largeAuto->GetFilePath().rfind(TempDir(), 0), 0u);
  EXPECT_EQ(memory->GetFilePath(), "");
  // The two files are those of largeAuto and temporary. The one given by path lies outside the
  // temporary directory.
  EXPECT_EQ(FilesIn(TempDir()).size(), 2u);

  // Get past the end appends one item, whatever the index.
  TLargeData* appended = list.Get(20);
  // Seven items were added above, so index 20 appends an eighth, found at index 7. Code that reads
  // with a wrong index therefore makes the list longer and gets no error.
  EXPECT_EQ(list.Count(), 8);
  EXPECT_EQ(appended, list.Get(7));
  list.Clear();
  EXPECT_TRUE(FilesIn(TempDir()).empty());
  // This item was added without ownership, so clearing the list drops its stream but not the file.
  EXPECT_TRUE(std::filesystem::exists(existing));
}

// Attachment files go only into a temporary directory that is private to the user.
TEST_F(SocketMessages, AttachmentFilesGoOnlyIntoAPrivateTemporaryDirectory) {
  namespace fs = std::filesystem;
  // Cuts off the separator at the end. With it, lstat would follow a symbolic link and report on
  // its target, and the link itself could not be put in this place.
  const std::string dir = TempDir().substr(0, TempDir().size() - 1);
  const std::string elsewhere = fDir.Path() + "/elsewhere";
  fs::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  // A temporary attachment file, and the temporary directory's mode while the file is in it.
  auto newFile = [&] {
    // The list lives until the lambda returns, so the mode is read while the file exists, and the
    // file is gone again afterwards.
    TLargeDataList list(false);
    list.Add(false, "file")->GetStream();
    struct stat st {};
    ::lstat(dir.c_str(), &st);
    // The mask also takes in the set-id and sticky bits, so comparing with 0700 rules those out
    // too.
    return st.st_mode & 07777;
  };

  const struct {
    const char* Name;
    std::function<bool()> Prepare;  // false: cannot be arranged here
  } refused[] = {
      {"a symbolic link to a directory of the user's",
       [&] {
         fs::remove_all(dir);
         fs::create_directory_symlink(elsewhere, dir);
         return true;
       }},
      {"a directory of another user",
       [&] {
         // Only root can give a directory to another user, so for other users this case is
         // reported as skipped and not as passed.
         if (::geteuid() != 0) return false;
         fs::remove_all(dir);
         fs::create_directory(dir);
         return ::chown(dir.c_str(), 65534, 65534) == 0;
       }},
  };
  std::string skipped;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Name);
    if (!c.Prepare()) {
      skipped += std::string(skipped.empty() ? "" : "; ") + c.Name + " needs a test run as root";
      continue;
    }
    EXPECT_THROW(newFile(), EFCreateError);
    // The file must not come into being behind the link either; an exception alone would not show
    // that.
    EXPECT_TRUE(FilesIn(elsewhere).empty());
    // Leaves no directory behind, neither for the next case nor for the checks after the loop,
    // which begin with a missing one.
    fs::remove_all(dir);
  }
  // A missing directory is made again, private; a looser mode of the user's own is closed to
  // others before a file goes in.
  EXPECT_EQ(newFile(), 0700u);
  ::chmod(dir.c_str(), 0777);
  EXPECT_EQ(newFile(), 0700u);
  EXPECT_TRUE(FilesIn(dir).empty());
  // Stands last because it ends the test: all checks that can run without root have been made by
  // then.
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST_F(SocketMessages, AttachmentsFreeWhatTheyOwnAndNothingElse) {
  bool ownedFreed = false, heldFreed = false;
  auto* held = new TWatchedStream(&heldFreed);
  const std::string keep = fDir.Path() + "/keep.txt", drop = fDir.Path() + "/drop.txt";
  std::ofstream(keep) << "k";
  std::ofstream(drop) << "d";
  TStream* detached = nullptr;
  std::string temporaryPath;
  {
    TLargeDataList list(false);
    // Owned, so the list deletes it. The stream in the next line is only lent, and the test
    // deletes it at the end.
    list.Add(new TWatchedStream(&ownedFreed), false, true);
    list.Add(held, false, false);
    list.Add(nullptr, false, false, keep);
    list.Add(nullptr, false, true, drop);
    TLargeData* temporary = list.Add(false, "file");
    temporary->GetStream()->WriteString("temporary content");
    temporaryPath = temporary->GetFilePath();
    // From here the caller owns the stream, and the item reports none. The path was fetched before
    // that, as it is needed to check that the file is gone.
    detached = temporary->DetachStream();
    EXPECT_FALSE(temporary->IsStreamCreated());
    // Twice the 7 bytes of "watched". The two items given by path count as 0, although their files
    // are not empty, and so does the one whose stream was detached.
    EXPECT_EQ(list.Size(), 7 + 7 + 0 + 0 + 0);
  }
  EXPECT_TRUE(ownedFreed);
  EXPECT_FALSE(heldFreed);
  EXPECT_TRUE(std::filesystem::exists(keep));
  // Ownership of an item given by path means the file itself: it is deleted although its stream
  // was not asked for here.
  EXPECT_FALSE(std::filesystem::exists(drop));
  // The temporary file went with its item; the stream handed over still reads it.
  EXPECT_FALSE(std::filesystem::exists(temporaryPath));
  // Writing left the position at the end. The content can still be read because on POSIX systems a
  // file without a name lives on until its last descriptor is closed.
  detached->SetPosition(0);
  EXPECT_EQ(detached->ReadAll(), "temporary content");
  delete detached;
  delete held;
}

TEST_F(SocketMessages, SetCopiesAnAttachmentsDescriptionAndContent) {
  TLargeDataList from(false), to(false);
  TMemoryStream bytes(std::string("content"));
  TLargeData* source = from.Add(&bytes, true, false, {}, "json", "application/json", true, "memory");
  // The target list is empty, so setting index 0 first has to create the item.
  to.Set(0, source);
  ASSERT_EQ(to.Count(), 1);
  TLargeData* copy = to.Get(0);
  EXPECT_EQ(copy->GetStreamType(), "memory");
  EXPECT_TRUE(copy->GetEncoded());
  EXPECT_TRUE(copy->GetFileServe());
  EXPECT_EQ(copy->GetFileExt(), "json");
  EXPECT_EQ(copy->GetFileMime(), "application/json");
  // The copy has a stream of its own, so it stays whole when the source's stream, which here lives
  // on the stack, is gone.
  EXPECT_NE(copy->GetStream(), &bytes);
  EXPECT_EQ(copy->GetStream()->ReadAll(), "content");
}

// ---- renderings and errors ----------------------------------------------------------------

TEST(SocketRenderings, PrettyJSON) {
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("a", Variant(int32_t(1)));
  EXPECT_EQ(TransferToPrettyJSON(7, params.get(), nullptr), "{\n  \"a\": 1,\n  \"transactionId\": 7\n}");
  // The caller's list stays as it was, so a second rendering is the same text.
  EXPECT_FALSE(params->Exists("transactionId"));
  EXPECT_EQ(TransferToPrettyJSON(7, params.get(), nullptr), "{\n  \"a\": 1,\n  \"transactionId\": 7\n}");
  // A parameter of that name shows the id in its place.
  TRef<TParameters> named = MakeRef<TParameters>();
  // The name is matched without regard to letter case. The parameter keeps its spelling and its
  // place in the order, and only the value shown is replaced, so the text has no second id.
  named->Add("TransactionID", Variant("old"));
  named->Add("b", Variant(int32_t(2)));
  EXPECT_EQ(TransferToPrettyJSON(9, named.get(), nullptr), "{\n  \"TransactionID\": 9,\n  \"b\": 2\n}");
  EXPECT_EQ(V2Str(named->Value("TransactionID")), "old");

  TLargeDataList data(false);
  TMemoryStream json(std::string(R"({"k":1})")), binary(std::string("abc"));
  data.Add(&binary, true, false);
  TRef<TParameters> none = MakeRef<TParameters>();
  // An id of 0 is left out. An encoded attachment is shown as a Base64 string: the bytes of "abc"
  // give "YWJj".
  EXPECT_EQ(TransferToPrettyJSON(0, none.get(), &data), "{\n  \"data\": \"YWJj\"\n}");
  data.Clear();
  data.Add(&json, false, false);
  data.Add(&binary, true, false);
  none->Add("s", Variant("t"));
  // With more than one attachment "data" becomes an array. The one not marked as encoded is taken
  // for JSON and goes in unquoted. The binary stream was rendered once before and still appears
  // whole, so each rendering must read from its start.
  EXPECT_EQ(TransferToPrettyJSON(0, none.get(), &data), "{\n  \"s\": \"t\",\n  \"data\": [ {\"k\":1},\n\"YWJj\" ]\n}");
  EXPECT_EQ(TransferToPrettyJSON(0, MakeRef<TParameters>().get(), nullptr), "{\n\n}");
  // An attachment of JSON text without any is no value.
  TMemoryStream empty;
  data.Clear();
  data.Add(&empty, false, false);
  EXPECT_EQ(TransferToPrettyJSON(0, MakeRef<TParameters>().get(), &data), "{\n  \"data\": null\n}");
}

// Names and texts that JSON must escape, in both renderings, read back by the JSON form.
TEST(SocketRenderings, EscapedNamesAndValuesReadBackAsTheyWere) {
  // Each row is aimed at one part of the escaping: quotes, backslashes, control characters, text
  // beyond ASCII including a character outside the basic plane, markup, and an empty name.
  const struct {
    const char* Name;
    const char* Value;
  } cases[] = {
      {"a\"b", "x\"y"},
      {"back\\slash", "c:\\dir\\"},
      {"tab\tline\nret\r", "bell\a\x01\x1f"},
      {"Grüße €", "日本 😀"},
      {"</script>", "<&>"},
      {"", "plain"},
  };
  TRef<TParameters> params = MakeRef<TParameters>();
  for (const auto& c : cases) {
    TRef<TParameter> p = MakeRef<TParameter>();
    p->IParameter_SetName(c.Name);
    p->IParameter_SetValue(Variant(c.Value));
    // The local reference ends with each pass, so the list must hold its own for the parameter to
    // live on.
    params->Append(p.get());
  }
  const int32_t count = params->Count();

  const std::string pretty = TransferToPrettyJSON(5, params.get(), nullptr);
  EXPECT_EQ(params->Count(), count);
  TJSONSerializationContext read(kJSONTextReadOptions);
  TStringStream text(pretty);
  ASSERT_NO_THROW(read.Read(text, nullptr)) << pretty;
  TSerializationChildElementInfo info;
  int32_t i = 0;
  for (; read.GetChildElementInfo(nullptr, i, info); ++i) {
    Variant value;
    read.ReadElement(nullptr, i, value);
    // The id follows the parameters, so with six of them it is the child at index 6.
    if (i == count) {
      EXPECT_EQ(info.Name, "transactionId");
      EXPECT_EQ(V2Int64(value), 5);
      continue;
    }
    // Has to come before the table is indexed, since a rendering with too many children would
    // otherwise read past its end.
    ASSERT_LT(i, count) << pretty;
    SCOPED_TRACE(cases[i].Name);
    EXPECT_EQ(info.Name, cases[i].Name);
    EXPECT_EQ(V2Str(value), cases[i].Value);
  }
  // Seven children in all. Without this check a text that ended early would pass, as the loop
  // simply stops at the first index without a child.
  EXPECT_EQ(i, count + 1) << pretty;

  // The list's own name needs escaping as much as the names inside it, so it holds a quote, a
  // backslash and a line break.
  const std::string name = "res\"ults\\\n";
  const std::string internal = TransferToInternalJSON(5, name, params.get(), nullptr);
  EXPECT_EQ(params->Count(), count);
  TJSONSerializationContext back(kJSONTextReadOptions);
  TStringStream in(internal);
  ASSERT_NO_THROW(back.Read(in, nullptr)) << internal;
  int64_t id = 0;
  back.ReadElement(nullptr, 0, id);
  EXPECT_EQ(id, 5);
  // Child 0 is the id and child 1 the time, which leaves index 2 for the list.
  ASSERT_TRUE(back.GetChildElementInfo(nullptr, 2, info));
  EXPECT_EQ(info.Name, name);
  TRef<TParameters> results = MakeRef<TParameters>();
  TSerializationWalk(back).ReadList(nullptr, results.get(), name);
  ASSERT_EQ(results->Count(), count) << internal;
  for (int32_t k = 0; k < count; ++k) {
    SCOPED_TRACE(cases[k].Name);
    // Checked by position and not by name, so the order of the parameters is held to as well.
    EXPECT_EQ(results->Parameter(k)->IParameter_GetName(), cases[k].Name);
    EXPECT_EQ(V2Str(results->Value(k)), cases[k].Value);
  }
}

TEST(SocketRenderings, InternalJSON) {
  TLargeDataList data(false);
  TMemoryStream abc(std::string("abc")), de(std::string("de"));
  data.Add(&abc, false, false);
  TRef<TParameters> none = MakeRef<TParameters>();
  // The time is that of the call, so only its form can be matched. The attachment is not marked as
  // encoded and yet appears as Base64, whereas the pretty form would insert it as plain JSON text.
  // With an id of 0 there is no "transactionId".
  const std::regex only(R"(\{\n "time": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z",\n "results": \[)"
                        R"(\{"name":"data","value":"YWJj"\}\n \] \})");
  EXPECT_TRUE(std::regex_match(TransferToInternalJSON(0, "results", none.get(), &data), only))
      << TransferToInternalJSON(0, "results", none.get(), &data);

  data.Add(&de, false, false);
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("a", Variant(int32_t(1)));
  const std::string text = TransferToInternalJSON(9, "results", params.get(), &data);
  EXPECT_EQ(text.rfind("{\n \"transactionId\": 9,\n \"time\": \"", 0), 0u) << text;
  // Begins at the quote that closes the time, whose value is not known in advance. Two attachments
  // share one "data" entry as an array; "de" gives "ZGU=", with padding because it is only two
  // bytes long.
  EXPECT_NE(text.find(R"(",
 "results": [{"name":"a","value":1},{"name":"data","value":["YWJj", "ZGU="]}
 ] })"),
            std::string::npos)
      << text;
}

TEST(SocketErrors, ATransferErrorsTextRaisesATransferErrorAgain) {
  const ETransferError sent("TSocketRequest", "Send", 3, esError, "broken");
  try {
    // The error travels as text, and the class is restored from that text. An exception of another
    // class is not caught below and fails the test.
    EBaseError::RaiseException(sent.Data()->Text());
    // Reached only if RaiseException returns, in which case the checks in the handler would be
    // passed over unnoticed.
    FAIL() << "nothing raised";
  } catch (const ETransferError& e) {
    EXPECT_EQ(e.Message(), "broken");
    EXPECT_EQ(e.Method(), "Send");
  }
}
