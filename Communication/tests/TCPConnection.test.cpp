// The connection's reads: exact reads bounded by the read time-out, the raw text reads, and the
// reading of one JSON object at a time from a stream that carries several.
#include <gtest/gtest.h>

#include <string>

#include "Common.Rtl.SysUtils.h"
#include "Socket.TCPConnection.h"
#include "TestConnections.h"

using namespace kestrova;
using kestrova::test::InputConnection;
using kestrova::test::MakePipe;

TEST(TCPConnection, ReadsWaitUpToTheTimeoutForEachPiece) {
  auto [writer, reader] = MakePipe();
  reader->SetReadTimeout(20);
  writer->Write("abc");
  char buffer[8] = {};
  EXPECT_THROW(reader->ReadBuffer(buffer, 4), EIdReadTimeout);
  writer->Write("d");
  reader->ReadBuffer(buffer, 1);  // the three bytes stay buffered: nothing of a failed read is lost
  EXPECT_EQ(std::string(buffer, 1), "a");
  EXPECT_EQ(reader->ReadAllString(), "bcd");
  EXPECT_EQ(reader->ReadAllString(), "");  // a time-out is no error for the raw text read
  writer->Disconnect(true);
  EXPECT_THROW(reader->ReadAllString(), EIdConnClosedGracefully);
}

TEST(TCPConnection, JSONTextsAreReadOneObjectAtATime) {
  auto in = InputConnection(R"( {"a":"}{\"","b":[{"c":1}]}{"next":true}  )");
  in->SetReadChunk(3);
  EXPECT_EQ(in->ReadJSONText(1000), R"({"a":"}{\"","b":[{"c":1}]})");
  EXPECT_EQ(in->ReadJSONText(1000), R"({"next":true})");
  EXPECT_THROW(in->ReadJSONText(1000), EIdConnClosedGracefully);

  // A text that is no object comes back as far as it arrived, for the parser to refuse.
  auto notObject = InputConnection("[1,2]");
  EXPECT_EQ(notObject->ReadJSONText(1000), "[1,2]");
}

TEST(TCPConnection, AJSONTextPastItsLimitOrCutShortRaises) {
  auto large = InputConnection("{\"a\":\"" + std::string(100, 'x') + "\"}");
  EXPECT_THROW(large->ReadJSONText(50), EMalformedInput);

  auto [writer, reader] = MakePipe();
  reader->SetReadTimeout(20);
  EXPECT_EQ(reader->ReadJSONText(1000), "");  // nothing came
  writer->Write("{\"half\":");
  EXPECT_THROW(reader->ReadJSONText(1000), EIdReadTimeout);
}

TEST(TCPConnection, WritingToAClosedPeerFails) {
  auto [a, b] = MakePipe();
  EXPECT_TRUE(a->Connected());
  b->Disconnect(false);
  EXPECT_FALSE(a->Connected());
  EXPECT_THROW(a->Write("x"), EIdSocketError);
  EXPECT_THROW(b->Write("x"), EIdNotConnected);
}

TEST(TCPConnection, TheObjectScannerFindsTheSameEndWhetherTheTextComesWholeOrByteByByte) {
  using TState = TJSONObjectScanner::TState;
  const struct {
    const char* Text;
    size_t Max;
    TState State;
    size_t End;  // for Complete
  } cases[] = {
      {R"(  {"a":"}{\"","b":[{"c":1}]}{"next":true})", 1000, TState::Complete, 28},
      {R"({"s":"\\"}x)", 1000, TState::Complete, 10},
      {"{}", 2, TState::Complete, 2},
      {"{\"ab\":1}", 7, TState::TooLong, 0},
      {" \t\r\n", 1000, TState::More, 0},
      {"{\"half\":[1,", 1000, TState::More, 0},
      {"\n[1,2]", 1000, TState::NotAnObject, 0},
      {"x{}", 1000, TState::NotAnObject, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const std::string text = c.Text;
    TJSONObjectScanner whole(c.Max);
    EXPECT_EQ(whole.Scan(text), c.State);
    TJSONObjectScanner grown(c.Max);
    TState state = TState::More;
    for (size_t n = 0; n <= text.size() && state == TState::More; ++n) state = grown.Scan(std::string_view(text).substr(0, n));
    EXPECT_EQ(state, c.State);
    // A final state stays, whatever comes behind.
    if (c.State != TState::More) {
      EXPECT_EQ(grown.Scan(text + "}}"), c.State);
    }
    if (c.State == TState::Complete) {
      EXPECT_EQ(whole.End(), c.End);
      EXPECT_EQ(grown.End(), c.End);
    }
    if (c.State == TState::NotAnObject) {
      EXPECT_EQ(whole.Start(), grown.Start());
    }
  }
}
