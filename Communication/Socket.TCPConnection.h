// Socket.TCPConnection.h - the byte stream under the native protocol: TTCPConnection, the
// connection that messages and handshakes are written to and read from (the client connection and
// the socket server implement it over their sockets), with its input buffer, its read time-out
// and its raw text operations; the errors of the transport; the machine's local addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Rtl.SysUtils.h"
#include "Socket.Export.h"

namespace kestrova {

// ---- errors of the transport ------------------------------------------------------------------

//! The base of the transport's errors.
class KS_SOCKET_API EIdException : public Exception {
public:
  using Exception::Exception;
  ~EIdException() override;
  std::string ClassName() const override { return "EIdException"; }
};

//! A read that waited longer than the read time-out for its next piece of data.
class KS_SOCKET_API EIdReadTimeout : public EIdException {
public:
  EIdReadTimeout() : EIdException("Read timed out.") {}
  ~EIdReadTimeout() override;
  std::string ClassName() const override { return "EIdReadTimeout"; }
};

//! The peer closed the connection.
class KS_SOCKET_API EIdConnClosedGracefully : public EIdException {
public:
  EIdConnClosedGracefully() : EIdException("Connection Closed Gracefully.") {}
  ~EIdConnClosedGracefully() override;
  std::string ClassName() const override { return "EIdConnClosedGracefully"; }
};

//! A failed socket operation, with the system's error number.
class KS_SOCKET_API EIdSocketError : public EIdException {
public:
  EIdSocketError(int lastError, std::string message) : EIdException(std::move(message)), fLastError(lastError) {}
  ~EIdSocketError() override;
  std::string ClassName() const override { return "EIdSocketError"; }
  //! The system's error number (errno).
  int LastError() const noexcept { return fLastError; }

private:
  int fLastError;
};

//! Use of a connection that this side has closed.
class KS_SOCKET_API EIdClosedSocket : public EIdException {
public:
  using EIdException::EIdException;
  ~EIdClosedSocket() override;
  std::string ClassName() const override { return "EIdClosedSocket"; }
};

//! Use of a connection that is not connected.
class KS_SOCKET_API EIdNotConnected : public EIdClosedSocket {
public:
  EIdNotConnected() : EIdClosedSocket("Not Connected") {}
  ~EIdNotConnected() override;
  std::string ClassName() const override { return "EIdNotConnected"; }
};

// ---- the end of a JSON object ------------------------------------------------------------------

//! Finds where the first JSON object of a text ends without parsing it: it knows strings and
//! nesting, nothing else. The text may grow as it arrives: each Scan goes on where the last one
//! stopped. Blanks before the object are no part of it; its bytes are counted from its "{".
class KS_SOCKET_API TJSONObjectScanner {
public:
  enum class TState : uint8_t {
    More,         //!< no object yet, or not complete yet
    Complete,     //!< the object ends at End()
    NotAnObject,  //!< the first byte after the blanks is no "{"
    TooLong       //!< the object grows past the largest size
  };

  //! A scan for an object of at most maxSize bytes.
  explicit TJSONObjectScanner(size_t maxSize) noexcept : fMaxSize(maxSize) {}

  //! Scans the text so far (the part scanned before unchanged, more bytes behind it) on from
  //! where the last call stopped. Once the state is no longer More, it stays.
  TState Scan(std::string_view text) noexcept;
  //! True once a byte other than a blank was met.
  bool Started() const noexcept { return fStarted; }
  //! The offset of that byte (the object's "{"), once started.
  size_t Start() const noexcept { return fStart; }
  //! The offset just past the object's closing brace, once Complete.
  size_t End() const noexcept { return fEnd; }

private:
  size_t fMaxSize;
  size_t fAt = 0;
  size_t fStart = 0;
  size_t fEnd = 0;
  int64_t fDepth = 0;
  TState fState = TState::More;
  bool fStarted = false;
  bool fInString = false;
  bool fEscape = false;
};

// ---- the connection ---------------------------------------------------------------------------

//! One TCP (or TLS) connection as the protocol sees it: an ordered byte stream in both
//! directions, an input buffer of bytes received and not yet read, and a read time-out that
//! bounds every wait for data. One thread uses a connection at a time (its owner serializes).
class KS_SOCKET_API TTCPConnection : public TObject {
public:
  TTCPConnection();
  ~TTCPConnection() override;
  TTCPConnection(const TTCPConnection&) = delete;
  TTCPConnection& operator=(const TTCPConnection&) = delete;

  //! Milliseconds a read waits for each piece of data; 0 or less waits without limit. It stays
  //! set for later reads.
  int32_t GetReadTimeout() const noexcept { return fReadTimeout; }
  void SetReadTimeout(int32_t milliseconds) noexcept { fReadTimeout = milliseconds; }

  //! True while the connection is open in both directions as far as this side knows.
  virtual bool Connected() = 0;
  //! Closes the connection; notifyPeer ends it in order (the peer reads the end of the stream),
  //! otherwise it is dropped. Bytes still buffered are discarded.
  virtual void Disconnect(bool notifyPeer) = 0;
  //! The peer's IP address.
  virtual std::string PeerIP() = 0;

  //! Writes all bytes.
  void Write(const void* data, size_t size);
  void Write(std::string_view bytes) { Write(bytes.data(), bytes.size()); }
  //! Writes the text's UTF-8 bytes, without a count or a terminator.
  void WriteAllString(std::string_view text) { Write(text); }

  //! Reads exactly size bytes; raises EIdReadTimeout when a wait for the next piece exceeds the
  //! read time-out (the bytes that came stay unread), EIdConnClosedGracefully when the peer
  //! closed first.
  void ReadBuffer(void* buffer, size_t size);
  //! Reads at least one and at most size bytes: buffered ones first, otherwise it waits once, up
  //! to the read time-out (EIdReadTimeout when nothing came).
  size_t ReadSome(void* buffer, size_t size);
  //! Appends to line the bytes up to and including the next line feed, no more than limit: the
  //! buffered ones, or what comes in one wait when none are (EIdReadTimeout when nothing came).
  //! Repeated until line ends with a line feed, it reads what byte-wise reads would.
  void ReadLinePiece(std::string& line, size_t limit);
  //! The next byte without reading it; waits up to the read time-out when none is buffered and
  //! raises EIdReadTimeout when none came.
  char PeekByte();
  //! The number of bytes received and not read, after taking what the socket holds without waiting.
  size_t InputBufferSize();
  //! True when no byte waits to be read.
  bool InputBufferIsEmpty() { return InputBufferSize() == 0; }
  //! All bytes received and not read; when there are none, what arrives within the read time-out
  //! (a time-out is no error here: the text is then empty). Raises EIdConnClosedGracefully when
  //! the peer closed.
  std::string ReadAllString();
  //! One JSON object: its text up to its closing brace, read piece by piece (each wait bounded by
  //! the read time-out); what follows it stays unread. Empty when nothing arrives within the read
  //! time-out; a text that does not begin with "{" comes back as far as it arrived, for the
  //! parser to refuse. Raises EMalformedInput when the object grows past maxSize bytes and
  //! EIdReadTimeout when it stops arriving half-way.
  std::string ReadJSONText(size_t maxSize);

protected:
  //! Writes all bytes to the socket; raises EIdSocketError or EIdNotConnected on failure.
  virtual void DoWrite(const void* data, size_t size) = 0;
  //! Waits up to waitMs milliseconds (negative: without limit; 0: not at all) for bytes and
  //! copies at most size of them; 0 when none came in time. Raises EIdConnClosedGracefully when
  //! the peer closed, EIdSocketError or EIdNotConnected on failure.
  virtual size_t DoRead(void* buffer, size_t size, int32_t waitMs) = 0;

private:
  // Reads what the socket gives within waitMs into the input buffer; the number of bytes added.
  size_t Fill(int32_t waitMs);
  int32_t WaitMs() const noexcept { return fReadTimeout > 0 ? fReadTimeout : -1; }
  size_t Buffered() const noexcept { return fInput.size() - fInputPos; }
  size_t TakeBuffered(void* buffer, size_t size);

  int32_t fReadTimeout = 0;
  std::string fInput;
  size_t fInputPos = 0;
};

//! The machine's IPv4 addresses other than loopback, in the order of its interfaces (possibly none).
KS_SOCKET_API std::vector<std::string> LocalIPAddresses();

}  // namespace kestrova
