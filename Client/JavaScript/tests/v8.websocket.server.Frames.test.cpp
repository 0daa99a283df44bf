// The WebSocket frames of the DevTools server: the three length forms the server writes, client
// frames read whole or byte by byte, fragmented messages with control frames between their
// fragments, close frames, and every frame the reader refuses with its close code.
#include <gmock/gmock.h>

#include "Common.Rtl.Unicode.h"
#include "support/DevToolsTestSupport.h"
#include "v8.websocket.server.Frames.h"

using namespace kestrova;
using kestrova::test::ClientFrame;
using kestrova::test::kClientMask;

namespace {

//! Every event the bytes give, read from one feed.
std::vector<TWebSocketEvent> ReadAll(const std::string& bytes, size_t cap = kWebSocketMaxMessage) {
  TWebSocketFrameReader reader(cap);
  reader.Feed(bytes);
  std::vector<TWebSocketEvent> events;
  TWebSocketEvent e;
  while (reader.Next(e)) events.push_back(e);
  return events;
}

//! The close code the reader refuses the bytes with (0 when it takes them).
uint16_t RefusalOf(const std::string& bytes, size_t cap = kWebSocketMaxMessage) {
  try {
    ReadAll(bytes, cap);
  } catch (const EWebSocketError& e) {
    return e.CloseCode();
  }
  return 0;
}

}  // namespace

TEST(WebSocketFrames, TheServerWritesTheShortestOfTheThreeLengthForms) {
  struct Case {
    size_t length;
    std::string head;
  } cases[] = {{0, std::string("\x81\x00", 2)},
               {5, "\x81\x05"},
               {125, "\x81\x7D"},
               {126, std::string("\x81\x7E\x00\x7E", 4)},
               {200, std::string("\x81\x7E\x00\xC8", 4)},
               {65535, "\x81\x7E\xFF\xFF"},
               {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
               {70000, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x11\x70", 10)}};
  for (const Case& c : cases) {
    const std::string payload(c.length, 'x');
    const std::string frame = WebSocketFrame(TWebSocketOpcode::Text, payload);
    EXPECT_EQ(frame.substr(0, c.head.size()), c.head) << c.length;
    EXPECT_EQ(frame.size(), c.head.size() + c.length) << c.length;
    EXPECT_EQ(frame.substr(c.head.size()), payload) << c.length;
  }
  EXPECT_EQ(WebSocketFrame(TWebSocketOpcode::Pong, "hi"), "\x8A\x02hi");
}

TEST(WebSocketFrames, MaskedClientFramesOfEveryLengthFormAreUnmasked) {
  // The example of RFC 6455, section 5.7: a masked "Hello".
  const std::string hello("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11);
  auto events = ReadAll(hello);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fKind, TWebSocketEvent::Kind::Message);
  EXPECT_EQ(events[0].fPayload, "Hello");

  for (size_t n : {size_t{0}, size_t{125}, size_t{126}, size_t{200}, size_t{65535}, size_t{70000}}) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
    const std::string frame = ClientFrame(0x81, text);
    auto whole = ReadAll(frame);
    ASSERT_EQ(whole.size(), 1u) << n;
    EXPECT_EQ(whole[0].fPayload, text) << n;
    // Byte by byte: nothing comes out before the last byte, then the message.
    TWebSocketFrameReader reader;
    TWebSocketEvent e;
    for (size_t i = 0; i + 1 < frame.size(); ++i) {
      reader.Feed(frame.substr(i, 1));
      ASSERT_FALSE(reader.Next(e)) << n << " at " << i;
    }
    reader.Feed(frame.substr(frame.size() - 1));
    ASSERT_TRUE(reader.Next(e)) << n;
    EXPECT_EQ(e.fPayload, text);
    EXPECT_EQ(reader.Buffered(), 0u);
  }
}

TEST(WebSocketFrames, FragmentsMakeOneMessageWithControlFramesBetween) {
  const std::string bytes = ClientFrame(0x01, "Hel") + ClientFrame(0x89, "are you there") + ClientFrame(0x00, "lo, ") +
                            ClientFrame(0x8A, "") + ClientFrame(0x80, "wörld") + ClientFrame(0x81, "next");
  auto events = ReadAll(bytes);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].fKind, TWebSocketEvent::Kind::Ping);
  EXPECT_EQ(events[0].fPayload, "are you there");
  EXPECT_EQ(events[1].fKind, TWebSocketEvent::Kind::Pong);
  EXPECT_EQ(events[2].fKind, TWebSocketEvent::Kind::Message);
  EXPECT_EQ(events[2].fPayload, "Hello, wörld");
  EXPECT_EQ(events[3].fPayload, "next");
  // A character may be split between fragments.
  EXPECT_EQ(ReadAll(ClientFrame(0x01, "w\xC3") + ClientFrame(0x80, "\xB6rld"))[0].fPayload, "wörld");
}

TEST(WebSocketFrames, CloseFramesCarryTheirStatusAndReason) {
  auto events = ReadAll(ClientFrame(0x88, std::string("\x03\xE8", 2) + "bye"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fKind, TWebSocketEvent::Kind::Close);
  EXPECT_EQ(events[0].fCloseCode, kWebSocketCloseNormal);
  EXPECT_EQ(events[0].fPayload, "bye");
  events = ReadAll(ClientFrame(0x88, ""));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fCloseCode, kWebSocketCloseNoStatus);
  EXPECT_EQ(ReadAll(ClientFrame(0x88, std::string("\x0F\xA0", 2)))[0].fCloseCode, 4000);  // an application's code

  EXPECT_EQ(WebSocketCloseFrame(1002, "bad"), std::string("\x88\x05\x03\xEA" "bad", 7));
  // A long reason is cut to fit a control frame, at a character boundary.
  std::string reason;
  for (int i = 0; i < 80; ++i) reason += "é";
  const std::string frame = WebSocketCloseFrame(1009, reason);
  EXPECT_EQ(static_cast<uint8_t>(frame[1]), 124u);  // 2 + 61 two-byte characters
  EXPECT_EQ(FindInvalidUtf8(frame.substr(4)), std::string_view::npos);
}

TEST(WebSocketFrames, FramesThatBreakTheProtocolAreRefusedWithTheirCloseCode) {
  const std::string bigLength = std::string("\x81\xFF\x80\x00\x00\x00\x00\x00\x00\x00", 10) + kClientMask;
  struct Case {
    const char* what;
    std::string bytes;
    uint16_t code;
  } cases[] = {
      {"unmasked", ClientFrame(0x81, "hi", false), kWebSocketCloseProtocolError},
      {"reserved bit", ClientFrame(0xC1, "hi"), kWebSocketCloseProtocolError},
      {"unknown opcode", ClientFrame(0x83, "hi"), kWebSocketCloseProtocolError},
      {"continuation first", ClientFrame(0x80, "hi"), kWebSocketCloseProtocolError},
      {"text inside a message", ClientFrame(0x01, "a") + ClientFrame(0x81, "b"), kWebSocketCloseProtocolError},
      {"binary", ClientFrame(0x82, "\x01\x02"), kWebSocketCloseUnsupportedData},
      {"long ping", ClientFrame(0x89, std::string(126, 'p')), kWebSocketCloseProtocolError},
      {"fragmented ping", ClientFrame(0x09, "p"), kWebSocketCloseProtocolError},
      {"64-bit length with the top bit", bigLength, kWebSocketCloseProtocolError},
      {"no UTF-8", ClientFrame(0x81, "\xC3\x28"), kWebSocketCloseInvalidData},
      {"overlong UTF-8", ClientFrame(0x81, "\xC0\xAF"), kWebSocketCloseInvalidData},
      {"surrogate in UTF-8", ClientFrame(0x81, "\xED\xA0\x80"), kWebSocketCloseInvalidData},
      {"one-byte close status", ClientFrame(0x88, "\x03"), kWebSocketCloseProtocolError},
      {"close status 1005", ClientFrame(0x88, std::string("\x03\xED", 2)), kWebSocketCloseProtocolError},
      {"close reason no UTF-8", ClientFrame(0x88, std::string("\x03\xE8\xFF", 3)), kWebSocketCloseInvalidData},
  };
  for (const Case& c : cases) EXPECT_EQ(RefusalOf(c.bytes), c.code) << c.what;
}

TEST(WebSocketFrames, MessagesOverTheCapAreRefusedFromTheirHeader) {
  // A header that claims more than the cap is refused before any payload came.
  std::string header = ClientFrame(0x81, std::string(70000, 'x')).substr(0, 14);
  EXPECT_EQ(RefusalOf(header, 65536), kWebSocketCloseTooBig);
  EXPECT_EQ(RefusalOf(ClientFrame(0x81, std::string(1000, 'x')), 1000), 0);
  // Fragments count together.
  EXPECT_EQ(RefusalOf(ClientFrame(0x01, std::string(600, 'x')) + ClientFrame(0x80, std::string(401, 'x')), 1000),
            kWebSocketCloseTooBig);
  // A refused reader is spent: it takes nothing more.
  TWebSocketFrameReader reader(1000);
  reader.Feed(ClientFrame(0x81, std::string(1001, 'x')));
  TWebSocketEvent e;
  EXPECT_THROW(reader.Next(e), EWebSocketError);
  reader.Feed(ClientFrame(0x81, "ok"));
  EXPECT_FALSE(reader.Next(e));
  EXPECT_EQ(reader.Buffered(), 0u);
}
