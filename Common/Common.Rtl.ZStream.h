// Common.Rtl.ZStream.h - compression streams over zlib: raw deflate or the zlib format into a
// target stream, and inflating from a source stream with a cap on what it may produce.
#pragma once

#include <cstdint>
#include <memory>

#include "Common.Export.h"
#include "Common.Rtl.Stream.h"

namespace kestrova {

//! A stream written in one pass whose end must be written: Finish writes what it still holds.
class KS_COMMON_API TZipOutStream : public TStream {
public:
  ~TZipOutStream() override;
  //! Completes the entry's data in the archive stream.
  virtual void Finish() = 0;
};

//! Raw deflate (or zlib format, by window bits) into a target stream; Finish flushes the end.
class KS_COMMON_API TZCompressionStream : public TZipOutStream {
public:
  //! level -1 is zlib's default; window bits -15 writes a raw deflate stream.
  explicit TZCompressionStream(TStream& target, int level = -1, int windowBits = -15);
  ~TZCompressionStream() override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void Finish() override;

private:
  void Pump(int flush);
  struct TState;
  std::unique_ptr<TState> fState;
  TStream& fTarget;
  int64_t fWritten = 0;
  bool fFinished = false;
};

//! The most bytes an inflate stream produces unless told otherwise (1 GiB): compressed data that
//! expands further (a "zip bomb") is refused instead of filling memory or disk.
inline constexpr int64_t kMaxDecompressedSize = int64_t(1) << 30;
//! Inflates a raw deflate (or zlib format) stream read from a source stream.
class KS_COMMON_API TZDecompressionStream : public TStream {
public:
  //! With ownsSource the source is freed with this stream.
  TZDecompressionStream(TStream& source, int windowBits = -15, std::unique_ptr<TStream> ownedSource = nullptr);
  ~TZDecompressionStream() override;
  //! The most bytes the stream produces; past it a read raises EZDecompressionError.
  void SetMaxSize(int64_t maxSize) { fMaxSize = maxSize; }
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

private:
  struct TState;
  std::unique_ptr<TState> fState;
  TStream& fSource;
  std::unique_ptr<TStream> fOwnedSource;
  int64_t fRead = 0;
  int64_t fMaxSize = kMaxDecompressedSize;
  bool fEnded = false;
};

}  // namespace kestrova
