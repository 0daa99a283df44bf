// Common.Serialization.h - the serializer's entry points (module Common.Serialization): TWriter
// and TReader, which write and read whole objects as documents of the form the options choose,
// and the shortcuts over them. Everything below them comes with this header: the contexts and
// option sets (Common.Serialization.Context) and the published properties
// (Common.Serialization.Properties), and the walk over them (Common.Serialization.Walk).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Common.Export.h"
#include "Common.Serialization.Context.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.Walk.h"

namespace kestrova {

class TStream;

// ---- entry classes ----------------------------------------------------------------------------

//! Writes whole objects as documents of the form its options choose.
class KS_COMMON_API TWriter : public TObject {
public:
  //! Creates the context of GetClass(options) with the same options.
  explicit TWriter(TSerializationOptions options);
  ~TWriter() override;
  //! Writes the object (not null) as a complete document at the stream's position.
  void WriteObject(TObject* object, TStream& stream);
  //! The context it created.
  TSerializationContext& Context() { return *fContext; }

private:
  std::unique_ptr<TSerializationContext> fContext;
};

//! Fills existing objects from documents of the form its options choose.
class KS_COMMON_API TReader : public TObject {
public:
  explicit TReader(TSerializationOptions options);
  ~TReader() override;
  //! Fills the existing object key by key from a complete document in the stream. When the read
  //! fails the object is put back as it was before (from a copy taken before the walk), so that
  //! bad input leaves nothing half-read; when it cannot be put back, the error says so. keepWhole
  //! false is for callers that have their own way back (they read into a fresh object, or keep the
  //! former items): no copy is taken, and a failure, malformed text too, may leave the object
  //! half-read (the JSON form reads its text as the walk goes).
  //! Only errors of the library escape: EMalformedInput for bad input.
  void ReadObject(TObject* object, TStream& stream, bool keepWhole = true);
  TSerializationContext& Context() { return *fContext; }

private:
  std::unique_ptr<TSerializationContext> fContext;
};

// ---- shortcuts --------------------------------------------------------------------------------

//! Writes the object's published properties through a TWriter with the options.
KS_COMMON_API void ObjectToStream(TObject* object, TStream& stream, TSerializationOptions options);
//! The same as text.
KS_COMMON_API std::string ObjectToString(TObject* object, TSerializationOptions options);
//! Reads the object's published properties through a TReader with the options (keepWhole as
//! TReader::ReadObject).
KS_COMMON_API void StreamToObject(TStream& stream, TObject* object, TSerializationOptions options,
                                  bool keepWhole = true);
//! The same from a text.
KS_COMMON_API void StringToObject(std::string_view text, TObject* object, TSerializationOptions options,
                                  bool keepWhole = true);
//! The object written by ObjectToStream, as its UTF-8 bytes.
KS_COMMON_API std::string ObjectToUTF8String(TObject* object, TSerializationOptions options);

}  // namespace kestrova
