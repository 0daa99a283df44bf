// Common.Rtl.ZStream.cpp - the deflate and inflate streams over zlib.
#include "Common.Rtl.ZStream.h"

#include <zlib.h>

#include <algorithm>
#include <string>

#include "Common.Rtl.SysUtils.h"

namespace kestrova {

namespace {
constexpr size_t cChunk = 65536;
}  // namespace

TZipOutStream::~TZipOutStream() = default;

struct TZCompressionStream::TState {
  // Zeroed because zlib reads zalloc, zfree and opaque in the init call; null there selects its
  // own allocator.
  z_stream z{};
  std::string out = std::string(cChunk, '\0');
};

TZCompressionStream::TZCompressionStream(TStream& target, int level, int windowBits)
    : fState(std::make_unique<TState>()), fTarget(target) {
  if (deflateInit2(&fState->z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw EStreamError("Cannot start the compression");
}

// The target stream must still be alive here, as Finish may write to it. An exception leaving the
// destructor would end the program, and deflateEnd must come last because Finish still needs the
// zlib state.
TZCompressionStream::~TZCompressionStream() {
  try {
    Finish();
  } catch (...) {
    // Finish is called explicitly where its failure matters.
  }
  deflateEnd(&fState->z);
}

void TZCompressionStream::Pump(int flush) {
  z_stream& z = fState->z;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(fState->out.data());
    z.avail_out = static_cast<uInt>(fState->out.size());
    int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) throw EStreamError("Compression failed");
    size_t produced = fState->out.size() - z.avail_out;
    if (produced > 0) fTarget.WriteBuffer(fState->out.data(), static_cast<int64_t>(produced));
    // When finishing, only Z_STREAM_END ends the loop. Otherwise a full output buffer may mean
    // that more is pending, so another round runs even with no input left: 65536 bytes produced
    // goes round again, 3000 returns.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return;
  }
}

int64_t TZCompressionStream::Write(const void* buffer, int64_t count) {
  if (fFinished) throw EStreamError("Zip: invalid stream operation!");
  const Bytef* p = static_cast<const Bytef*>(buffer);
  int64_t left = count;
  while (left > 0) {
    // avail_in is a 32-bit count, so a large buffer goes in pieces: 3 GiB takes three rounds of 1
    // GiB.
    uInt n = static_cast<uInt>(std::min<int64_t>(left, 1 << 30));
    fState->z.next_in = const_cast<Bytef*>(p);
    fState->z.avail_in = n;
    Pump(Z_NO_FLUSH);
    p += n;
    left -= n;
  }
  fWritten += count;
  return count;
}

void TZCompressionStream::Finish() {
  if (fFinished) return;
  // Set before pumping, so the destructor does not try again after a failed finish.
  fFinished = true;
  fState->z.next_in = nullptr;
  fState->z.avail_in = 0;
  Pump(Z_FINISH);
}

int64_t TZCompressionStream::Read(void*, int64_t) { throw EStreamError("Zip: invalid stream operation!"); }

int64_t TZCompressionStream::Seek(int64_t offset, TSeekOrigin origin) {
  // Only a query for the position is answered, and it counts the bytes before compression.
  if (offset == 0 && origin == TSeekOrigin::soCurrent) return fWritten;
  throw EStreamError("Zip: invalid stream operation!");
}

struct TZDecompressionStream::TState {
  z_stream z{};
  std::string in = std::string(cChunk, '\0');
};

TZDecompressionStream::TZDecompressionStream(TStream& source, int windowBits, std::unique_ptr<TStream> ownedSource)
    : fState(std::make_unique<TState>()), fSource(source), fOwnedSource(std::move(ownedSource)) {
  if (inflateInit2(&fState->z, windowBits) != Z_OK) throw EStreamError("Cannot start the decompression");
}

TZDecompressionStream::~TZDecompressionStream() { inflateEnd(&fState->z); }

int64_t TZDecompressionStream::Read(void* buffer, int64_t count) {
  z_stream& z = fState->z;
  z.next_out = static_cast<Bytef*>(buffer);
  z.avail_out = static_cast<uInt>(std::min<int64_t>(count, 1 << 30));
  uInt wanted = z.avail_out;
  while (!fEnded && z.avail_out > 0) {
    // Input left over from an earlier call is used up first. The source is read a chunk at a time,
    // so it may end up positioned past the end of the compressed data.
    if (z.avail_in == 0) {
      int64_t n = fSource.Read(fState->in.data(), static_cast<int64_t>(fState->in.size()));
      if (n <= 0) throw EZDecompressionError("Invalid compressed data: unexpected end of data");
      z.next_in = reinterpret_cast<Bytef*>(fState->in.data());
      z.avail_in = static_cast<uInt>(n);
    }
    // Z_BUF_ERROR only means that no progress was possible, so the loop goes on and refills the
    // input. After Z_STREAM_END later reads return 0.
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      fEnded = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      throw EZDecompressionError(std::string("Invalid compressed data: ") + (z.msg != nullptr ? z.msg : "data error"));
    }
  }
  int64_t produced = wanted - z.avail_out;
  // Checked after inflating, so the excess bytes are already in the caller's buffer when this
  // raises. With a cap of 100 and 90 already read, 10 more pass and 11 raise.
  if (produced > fMaxSize - fRead)
    throw EZDecompressionError("Invalid compressed data: it expands beyond the cap of " + std::to_string(fMaxSize) +
                               " bytes");
  fRead += produced;
  return produced;
}

int64_t TZDecompressionStream::Write(const void*, int64_t) { throw EStreamError("Zip: invalid stream operation!"); }

int64_t TZDecompressionStream::Seek(int64_t offset, TSeekOrigin origin) {
  if (offset == 0 && origin == TSeekOrigin::soCurrent) return fRead;
  throw EStreamError("Zip: invalid stream operation!");
}

}  // namespace kestrova
