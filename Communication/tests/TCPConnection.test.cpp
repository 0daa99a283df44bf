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
