// The WebSocket client without a network: the frames it writes (length forms, masking, opcodes,
// UTF-8 bytes), the reader of a server's frames with everything it refuses, the handshake key and
// the check of the answer's header lines, the bit helpers, and the URLs Connect refuses before it
// connects.
#include <gmock/gmock.h>

#include <set>

#include "Common.Utils.Crypto.h"
#include "v8.websocket.client.Frames.h"
#include "v8.websocket.client.h"
#include "v8.websocket.server.h"

using namespace kestrova;
using ::testing::HasSubstr;

namespace {

//! The text a client frame carries, read back by the DevTools server's reader, which unmasks.
std::string Unmasked(const std::string& frame) {
  // A new reader for each call, so nothing left from an earlier frame can hide a wrong length in
  // this one.
  TWebSocketFrameReader reader;
  reader.Feed(frame);
  TWebSocketEvent event;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in a
  // function that returns a string.
  EXPECT_TRUE(reader.Next(event));
  // Zero bytes left means the length in the head covered the whole string, with nothing after the
  // payload.
  EXPECT_EQ(reader.Buffered(), 0u);
  return event.fPayload;
}

//! Every frame the bytes give, read from one feed.
std::vector<TWebSocketServerFrame> ReadAll(const std::string& bytes, size_t cap = kWebSocketMaxMessage) {
  TWebSocketClientFrameReader reader(cap);
  reader.Feed(bytes);
  // Next gives false when no complete frame is left, so an unfinished frame at the end is silently
  // missing from the result. If the reader raises, the frames collected before it are lost with
  // the exception.
  std::vector<TWebSocketServerFrame> frames;
  TWebSocketServerFrame f;
  while (reader.Next(f)) frames.push_back(f);
  return frames;
}

//! The message the reader refuses the bytes with (empty when it takes them).
std::string RefusalOf(const std::string& bytes, size_t cap = kWebSocketMaxMessage) {
  try {
    ReadAll(bytes, cap);
  } catch (const EWebSocketError& e) {
    // Just the reader's own error type counts as a refusal; an exception of another type goes
    // through and fails the test.
    return e.Message();
  }
  return {};
}

// Repeats a piece of several bytes, which the fill constructor of std::string cannot do with a
// character such as "é".
std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

TEST(WebSocketClientFrames, TextsGoInTheShortestLengthFormOfTheirBytesMaskedWithAFreshKey) {
  // The client is not connected: encoding a frame needs no connection.
  TWebSocketClient client;
  struct Case {
    std::string text;
    // The second byte is the mask bit 0x80 plus the length: 125 gives 0xFD, and 126 gives 0xFE
    // followed by 0x007E. From 65536 on it is 0xFF with eight length bytes. "Grüße ✓ 😀" has 7 + 1
    // + 3 + 1 + 4 = 16 bytes, hence 0x90. Heads with zero bytes are built with an explicit size,
    // as a plain literal would end at the first zero.
    std::string head;  // first byte and length bytes
  } cases[] = {
      {"", std::string("\x81\x80", 2)},
      {std::string(125, 'a'), "\x81\xFD"},
      {std::string(126, 'b'), std::string("\x81\xFE\x00\x7E", 4)},
      {std::string(65535, 'c'), "\x81\xFE\xFF\xFF"},
      {std::string(65536, 'd'), std::string("\x81\xFF\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      // UTF-8 counts bytes: 63 two-byte characters need the 16-bit form, and a character beyond
      // Latin-1 travels as its bytes.
      {Repeat("é", 63), std::string("\x81\xFE\x00\x7E", 4)},
      {"Grüße ✓ 😀", "\x81\x90"},
  };
  for (const Case& c : cases) {
    const std::string frame = client.EncodeFrame(c.text, TOpCode::TOTextFrame);
    EXPECT_EQ(frame.substr(0, c.head.size()), c.head) << c.text.size();
    // Head, four key bytes and payload, so 4 + 4 + 126 = 134 for the 126-byte text. It is fatal
    // because reading back a frame of the wrong size would tell nothing.
    ASSERT_EQ(frame.size(), c.head.size() + 4 + c.text.size()) << c.text.size();
    EXPECT_EQ(Unmasked(frame), c.text) << c.text.size();
  }
  // The key is not the same twice (a predictable key lets a page poison caches on the way).
  std::set<std::string> keys;
  // "same" is short, so the head takes two bytes and the key is bytes 2 to 5. The set drops
  // repeated keys.
  for (int i = 0; i < 8; ++i) keys.insert(client.EncodeFrame("same", TOpCode::TOTextFrame).substr(2, 4));
  // At least seven of the eight keys must differ; one chance repeat does not fail the test.
  EXPECT_GT(keys.size(), 6u);
  // Masked, the payload is not the text.
  EXPECT_EQ(client.EncodeFrame("Hello", TOpCode::TOTextFrame).find("Hello"), std::string::npos);
}

TEST(WebSocketClientFrames, EachOpCodeHasItsByte) {
  TWebSocketClient client;
  struct Case {
    TOpCode opcode;
    uint8_t first;
  } cases[] = {{TOpCode::TOContinuation, 0x80}, {TOpCode::TOTextFrame, 0x81},      {TOpCode::TOBinaryFrame, 0x82},
               {TOpCode::TOConnectionClose, 0x88}, {TOpCode::TOPing, 0x89}, {TOpCode::TOPong, 0x8A}};
  // The first byte is the final-frame bit 0x80 plus the opcode, as in 0x80 + 0x9 = 0x89 for a
  // ping. The second is 0x81 for each of them: mask bit and a length of 1.
  for (const Case& c : cases) {
    const std::string frame = client.EncodeFrame("x", c.opcode);
    EXPECT_EQ(static_cast<uint8_t>(frame[0]), c.first) << static_cast<int>(c.opcode);
    EXPECT_EQ(static_cast<uint8_t>(frame[1]), 0x81) << static_cast<int>(c.opcode);
  }
  // A masking key has four bytes; one of three is refused as an argument error before a frame is
  // made.
  EXPECT_THROW(WebSocketMaskedFrame(TWebSocketOpcode::Text, "x", "abc"), EArgumentException);
}

TEST(WebSocketClientFrames, ServerFramesAreTakenWholeAsTheirBytes) {
  // The frames are joined into one string, so the reader must find each boundary from the lengths
  // alone. 70000 bytes is above 65535 and so brings in the eight-byte length form.
  const std::string sent = WebSocketFrame(TWebSocketOpcode::Text, std::string(70000, 't')) +
                           WebSocketFrame(TWebSocketOpcode::Binary, std::string("\x01\xE9\xFF", 3)) +
                           WebSocketFrame(TWebSocketOpcode::Ping, "") + WebSocketFrame(TWebSocketOpcode::Pong, "p") +
                           WebSocketFrame(TWebSocketOpcode::Text, "") + WebSocketFrame(TWebSocketOpcode::Close, "");
  const std::vector<std::pair<TWebSocketOpcode, std::string>> expected{
      {TWebSocketOpcode::Text, std::string(70000, 't')},
      {TWebSocketOpcode::Binary, std::string("\x01\xE9\xFF", 3)},  // byte 233 stays byte 233
      {TWebSocketOpcode::Ping, ""},
      {TWebSocketOpcode::Pong, "p"},
      {TWebSocketOpcode::Text, ""},
      {TWebSocketOpcode::Close, ""}};
  const auto frames = ReadAll(sent);
  // Fatal, because the loop indexes both lists with the same number.
  ASSERT_EQ(frames.size(), expected.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].fOpcode, expected[i].first) << i;
    EXPECT_EQ(frames[i].fPayload, expected[i].second) << i;
  }
  // Byte by byte: each frame comes out with its last byte, not before.
  TWebSocketClientFrameReader reader;
  TWebSocketServerFrame f;
  // Counts the frames taken across all the single-byte feeds and serves as the index of the frame
  // expected next.
  size_t taken = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    reader.Feed(sent.substr(i, 1));
    while (reader.Next(f)) {
      // Stops before an extra frame could index past the end of expected.
      ASSERT_LT(taken, expected.size());
      EXPECT_EQ(f.fPayload, expected[taken].second) << taken;
      ++taken;
    }
  }
  // Without this, a reader that gave no frame at all would pass, since the checks in the loop run
  // just when a frame comes out.
  EXPECT_EQ(taken, expected.size());
  EXPECT_EQ(reader.Buffered(), 0u);
}

TEST(WebSocketClientFrames, FramesTheClientCannotFollowAreRefusedFromTheirHead) {
  const std::string frame = WebSocketFrame(TWebSocketOpcode::Text, "hi");
  // A fixed key keeps the bytes the same in each run. Masked frames are what a client sends, so
  // from a server this one is a violation.
  std::string masked = WebSocketMaskedFrame(TWebSocketOpcode::Text, "hi", "\x01\x02\x03\x04");
  std::string fragment = frame;
  fragment[0] = '\x01';  // text without FIN
  struct Case {
    const char* what;
    std::string bytes;
    // The cap is part of the case: 0x03E9 is 1001, refused under a cap of 1000 though far below
    // the default of 16777216. The other rows use the default, so their refusals have other
    // causes, except 2^62, which is above any usable cap. The ping of 126 bytes is below the cap
    // but above the 125 allowed to control frames.
    size_t cap;
    std::string message;
  } cases[] = {
      {"masked", masked, kWebSocketMaxMessage, "WebSocket: a server frame is masked"},
      {"first fragment", fragment, kWebSocketMaxMessage, "WebSocket: fragmented messages are not taken"},
      {"continuation", WebSocketFrame(TWebSocketOpcode::Continuation, "x"), kWebSocketMaxMessage,
       "WebSocket: fragmented messages are not taken"},
      {"reserved bit", "\xC1\x02hi", kWebSocketMaxMessage,
       "WebSocket: a frame uses reserved bits that no extension gave a meaning"},
      {"unknown opcode", "\x83\x02hi", kWebSocketMaxMessage, "WebSocket: a frame has the unknown opcode 3"},
      {"long ping", WebSocketFrame(TWebSocketOpcode::Ping, std::string(126, 'p')), kWebSocketMaxMessage,
       "WebSocket: a control frame is longer than 125 bytes"},
      // Heads alone: nothing of the payload has come.
      {"length 2^63", std::string("\x81\x7F\x80\x00\x00\x00\x00\x00\x00\x00", 10), kWebSocketMaxMessage,
       "WebSocket: a frame length has its highest bit set"},
      {"length 2^62", std::string("\x81\x7F\x40\x00\x00\x00\x00\x00\x00\x00", 10), kWebSocketMaxMessage,
       "WebSocket: a frame of 4611686018427387904 bytes is longer than the 16777216 bytes allowed"},
      {"over the cap", std::string("\x82\x7E\x03\xE9", 4), 1000,
       "WebSocket: a frame of 1001 bytes is longer than the 1000 bytes allowed"},
  };
  for (const Case& c : cases) EXPECT_EQ(RefusalOf(c.bytes, c.cap), c.message) << c.what;
  // The cap is inclusive: exactly 1000 bytes pass, 1001 do not.
  EXPECT_EQ(RefusalOf(WebSocketFrame(TWebSocketOpcode::Binary, std::string(1000, 'x')), 1000), "");
  // A refused reader is spent: it takes nothing more.
  TWebSocketClientFrameReader reader;
  reader.Feed(masked);
  TWebSocketServerFrame f;
  EXPECT_THROW(reader.Next(f), EWebSocketError);
  // This frame is valid by itself. After the refusal its bytes are dropped and not stored, and
  // Next answers false where it raised before.
  reader.Feed(frame);
  EXPECT_FALSE(reader.Next(f));
  EXPECT_EQ(reader.Buffered(), 0u);
}

TEST(WebSocketClientHandshake, TheKeyIsSixteenRandomBytesAndTheAnswerIsCheckedAgainstIt) {
  TWebSocketClient client;
  // The client remembers the key it made last, and VerifyHeader checks against that one. The
  // second call therefore makes the first key stale, which the "wrong accept" case uses.
  const std::string first = client.GenerateWebSocketKey();
  const std::string key = client.GenerateWebSocketKey();
  EXPECT_NE(first, key);
  // Base64 turns each group of three bytes into four characters, so 16 bytes need six groups, the
  // last one padded: 24 characters.
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(Base64Decode(key).size(), 16u);
  // The expected answer comes from the project's own server code, so client and server are also
  // checked against each other.
  const std::string accept = TWebSocketServer::WebSocketAccept(key);
  const std::string wrongAccept = TWebSocketServer::WebSocketAccept(first);  // the key before is no longer good
  const std::string wrong = "Unexpected return key on Sec-WebSocket-Accept in handshake";
  // The cases show an order. An error status after HTTP/1.1 raises at once; then missing upgrade
  // headers give false; the accept value is judged last. The HTTP/1.0 answer has neither upgrade
  // nor accept and gives false, not the accept error.
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::string outcome;  // "true", "false" or the message raised
  } cases[] = {
      {"proper", {"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Accept: " + accept}, "true"},
      {"names in another case, blanks around values",
       {"HTTP/1.1 101 OK", "UPGRADE:   WebSocket ", "connection:upgrade", "sec-websocket-accept:  " + accept + " "}, "true"},
      {"not found", {"HTTP/1.1 404 Not Found", "Content-Length: 0"}, "404 Not Found"},
      {"server error", {"HTTP/1.1 500 Internal Server Error"}, "500 Internal Server Error"},
      // A first line without HTTP/1.1 is not judged: the headers decide.
      {"HTTP/1.0 answer", {"HTTP/1.0 404 Not Found", "Content-Length: 0"}, "false"},
      {"connection kept alive", {"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: keep-alive", "Sec-WebSocket-Accept: " + accept}, "false"},
      {"no upgrade", {"HTTP/1.1 101 Switching Protocols", "Connection: Upgrade", "Sec-WebSocket-Accept: " + accept}, "false"},
      {"no accept", {"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade"}, wrong},
      {"wrong accept", {"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Accept: " + wrongAccept}, wrong},
      {"no lines", {}, "false"},
  };
  for (const Case& c : cases) {
    // Return value and raised message are folded into one string, so a case that raises where
    // false is expected, or the reverse, fails the same comparison.
    std::string outcome;
    try {
      outcome = client.VerifyHeader(c.lines) ? "true" : "false";
    } catch (const Exception& e) {
      outcome = e.Message();
    }
    EXPECT_EQ(outcome, c.outcome) << c.what;
  }
}

TEST(WebSocketClientHandshake, UrlsThatCannotBeUsedAreRefusedBeforeAnyConnection) {
  struct Case {
    std::string url;
    std::string message;
  } cases[] = {
      {"ftp://127.0.0.1/p", "The URL \"ftp://127.0.0.1/p\" has the scheme \"ftp\", not ws, wss, http or https"},
      {"127.0.0.1:80/p", "The URL \"127.0.0.1:80/p\" names no scheme (ws, wss, http or https)"},
      {"ws:///p", "The URL \"ws:///p\" names no host"},
      {"ws://127.0.0.1:abc/p", "'abc' is not a valid integer value"},
      {"ws://127.0.0.1:70000/p", "Invalid port 70000"},
      {"wss://127.0.0.1:1/p", "Please, inform a TIdSSLIOHandlerSocketOpenSSL descendant"},
      {"https://127.0.0.1:1/p", "Please, inform a TIdSSLIOHandlerSocketOpenSSL descendant"},
  };
  for (const Case& c : cases) {
    // A new client for each URL, so that no state of an earlier refusal can affect the next.
    TWebSocketClient client;
    try {
      // The message shows where Connect stopped. The wss and https rows name a loopback port, and
      // the error about the missing handler, not a connection error, shows that the handler is
      // checked first.
      client.Connect(c.url);
      // Reached when Connect returns normally. It records a failure without throwing, so the
      // handler below does not take it for a refusal.
      ADD_FAILURE() << c.url << " was taken";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message) << c.url;
    }
    EXPECT_FALSE(client.Connected()) << c.url;
  }
  // The URL and host are those of the last Connect, refused or not.
  TWebSocketClient client;
  // This URL is well formed and fails for want of a TLS handler, after its parts were taken; the
  // getters below therefore show the new values.
  EXPECT_THROW(client.Connect("wss://example.invalid:8443/p"), Exception);
  EXPECT_EQ(client.GetURL(), "wss://example.invalid:8443/p");
  EXPECT_EQ(client.GetHost(), "example.invalid");
  EXPECT_EQ(client.GetPort(), 8443);
  // A refused secure URL does not create a handler, since automatic creation is off by default.
  EXPECT_EQ(client.GetIOHandler(), nullptr);
}

TEST(WebSocketClientHandshake, DefaultsAreThoseOfANewClient) {
  TWebSocketClient client;
  // The intervals and time-outs here are in milliseconds: 30000 is half a minute.
  EXPECT_EQ(client.GetHeartBeatInterval(), 30000);
  EXPECT_FALSE(client.GetAutoCreateHandler());
  EXPECT_EQ(client.GetURL(), "");
  EXPECT_EQ(client.GetSyncReplyTimeout(), 30000);
  EXPECT_EQ(client.GetHandshakeTimeout(), 10000);
  // 16 shifted left by 20 is 16777216, the number of bytes named in the reader's message about
  // frames that are too long.
  EXPECT_EQ(client.GetMaxFrameSize(), size_t{16} << 20);
  EXPECT_FALSE(client.Connected());
  EXPECT_FALSE(client.Upgraded());
  // Writing without a connection raises to the caller, whereas Close below returns quietly.
  EXPECT_THAT([&] { client.WriteText("nobody listens"); }, ::testing::ThrowsMessage<Exception>(HasSubstr("Not Connected")));
  EXPECT_NO_THROW(client.Close());  // nothing to close
}

TEST(WebSocketClientBits, BitsAreSetTestedAndClearedByNumber) {
  // Each row gives the value, the bit number and the results of setting, clearing and testing it.
  // With 0x80 and bit 8, setting gives 0x180, clearing leaves 0x80 and the test is false. Bit 31
  // is there because it would be the sign bit of a signed number.
  struct Case {
    uint32_t value;
    int32_t bit;
    uint32_t set, cleared;
    bool was;
  } cases[] = {{0, 0, 1, 0, false},
               {1, 0, 1, 0, true},
               {0x80, 7, 0x80, 0, true},
               {0x80, 8, 0x180, 0x80, false},
               {0, 31, 0x80000000u, 0, false},
               {0xFFFFFFFFu, 31, 0xFFFFFFFFu, 0x7FFFFFFFu, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(TWebSocketClient::Set_a_Bit(c.value, c.bit), c.set) << c.value << " " << c.bit;
    EXPECT_EQ(TWebSocketClient::Clear_a_Bit(c.value, c.bit), c.cleared) << c.value << " " << c.bit;
    EXPECT_EQ(TWebSocketClient::Get_a_Bit(c.value, c.bit), c.was) << c.value << " " << c.bit;
  }
  // The numbers just outside 0 to 31. Shifting a 32-bit value by either is undefined in C++, so
  // the helpers must raise and not compute.
  for (int32_t bit : {-1, 32}) {
    EXPECT_THROW(TWebSocketClient::Set_a_Bit(0, bit), EArgumentOutOfRangeException) << bit;
    EXPECT_THROW(TWebSocketClient::Get_a_Bit(0, bit), EArgumentOutOfRangeException) << bit;
    EXPECT_THROW(TWebSocketClient::Clear_a_Bit(0, bit), EArgumentOutOfRangeException) << bit;
  }
}
