// Common.Serialization.cpp - TWriter and TReader (with the way back of a failed read) and the
// shortcuts over them.
#include "Common.Serialization.h"

#include <exception>

#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.Walk.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// TWriter and TReader

TWriter::TWriter(TSerializationOptions options) : fContext(TSerializationContext::GetClass(options).Create(options)) {}
TWriter::~TWriter() = default;

void TWriter::WriteObject(TObject* object, TStream& stream) {
  if (!object) throw EArgumentException("TWriter.WriteObject needs an object");
  TSerializationContext& context = *fContext;
  TSerializationSignature signature{"4.0", object->ClassName()};
  context.Clear();
  context.Prepare(stream, object);
  context.SetSignature(signature);
  TSerializationWalk(context).WriteObject(nullptr, object);
  context.Write(stream, object);
  context.Clear();
}

TReader::TReader(TSerializationOptions options) : fContext(TSerializationContext::GetClass(options).Create(options)) {}
TReader::~TReader() = default;

namespace {
// Raises the error being handled as one of the library's own (RaiseAsOwnError: bad input as
// EMalformedInput), with suffix added to its message.
[[noreturn]] void RaiseAsOwn(const std::exception_ptr& error, const std::string& suffix = {}) {
  if (suffix.empty()) RaiseAsOwnError(error, "Serialization");
  try {
    RaiseAsOwnError(error, "Serialization");
  } catch (const EMalformedInput& e) {
    throw EMalformedInput(e.Message() + suffix, e.Offset());
  } catch (const Exception& e) {
    throw EReadError(e.Message() + suffix);
  }
}
}  // namespace

void TReader::ReadObject(TObject* object, TStream& stream, bool keepWhole) {
  if (!object) throw EArgumentException("TReader.ReadObject needs an existing object");
  TSerializationContext& context = *fContext;
  // The document first: a form that loads it whole refuses a text that does not parse before the
  // object is touched; one that reads as the walk goes may find a fault later, and the way back
  // below puts the object back then.
  try {
    context.Clear();
    context.Prepare(stream, object);
    context.ReadForWalk(stream, object);
    // The signature is read but not compared: data of any version and class is read key by key.
    TSerializationSignature signature;
    context.GetSignature(signature);
  } catch (...) {
    context.Clear();
    RaiseAsOwn(std::current_exception());
  }
  // The object as it was, in the binary form (which writes every property and reads all it
  // writes): the way back when the walk fails half-way.
  TMemoryStream copy;
  std::string noCopy;
  if (keepWhole) {
    try {
      TWriter(soBinary).WriteObject(object, copy);
    } catch (const std::exception& e) {
      noCopy = e.what();
    }
  }
  TSerializationWalk walk(context);
  try {
    walk.ReadObject(nullptr, object);
    context.ReadEnd();
    context.Clear();
    return;
  } catch (...) {
    context.Clear();
    if (!keepWhole || !walk.Touched()) RaiseAsOwn(std::current_exception());
    std::exception_ptr error = std::current_exception();
    if (noCopy.empty()) {
      try {
        // Reading adds to the string lists it meets: they are emptied first.
        EmptyStringLists(object);
        copy.SetPosition(0);
        TReader(soBinary).ReadObject(object, copy, false);
      } catch (const std::exception& e) {
        noCopy = e.what();
      }
    }
    if (noCopy.empty()) RaiseAsOwn(error);
    RaiseAsOwn(error, " (the object is left partly read: it could not be put back as it was: " + noCopy + ")");
  }
}

// ---------------------------------------------------------------------------------------------
// Shortcuts

void ObjectToStream(TObject* object, TStream& stream, TSerializationOptions options) {
  TWriter(options).WriteObject(object, stream);
}

std::string ObjectToString(TObject* object, TSerializationOptions options) {
  TStringStream stream;
  ObjectToStream(object, stream, options);
  return stream.DataString();
}

void StreamToObject(TStream& stream, TObject* object, TSerializationOptions options, bool keepWhole) {
  TReader(options).ReadObject(object, stream, keepWhole);
}

void StringToObject(std::string_view text, TObject* object, TSerializationOptions options, bool keepWhole) {
  TStringStream stream{std::string(text)};
  StreamToObject(stream, object, options, keepWhole);
}

std::string ObjectToUTF8String(TObject* object, TSerializationOptions options) {
  return ObjectToString(object, options);
}

}  // namespace kestrova
