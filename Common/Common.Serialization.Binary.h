// Common.Serialization.Binary.h - the binary form: TBINSerializationContext keeps no document;
// every writing operation appends little-endian bytes to the stream at once and every reading
// operation consumes them from the stream's position, in the order the walk makes the calls.
#pragma once

#include <cstdint>
#include <string>

#include "Common.Export.h"
#include "Common.Serialization.Context.h"

namespace kestrova {

class TMemoryStream;

//! The element types that begin every element of the binary form.
enum TElementType : uint8_t {
  etBlockStart = 0,  //!< a nested object, a list or a list item
  etBlockEnd = 1,    //!< the end of one of them
  etElement = 2,     //!< a value
};

//! The deepest nesting of variant arrays the reader accepts.
inline constexpr int kBinaryMaxVariantDepth = 64;
//! The deepest nesting of blocks, lists and list items the reader enters (as deep as the JSON and
//! XML forms allow): deeper data is refused before it can exhaust the stack.
inline constexpr int kBinaryMaxDepth = 512;

//! The binary form's context.
class KS_COMMON_API TBINSerializationContext : public TSerializationContext {
public:
  explicit TBINSerializationContext(TSerializationOptions options);
  ~TBINSerializationContext() override;

  //! The class reference that GetClass gives when soBinary is set and soXML is not.
  static const TSerializationContextClass& Class();

  //! Appends Version and ClassName as strings.
  void SetSignature(const TSerializationSignature& signature) override;
  //! None: everything is written, enumerations as numbers.
  TSerializationOptions SupportedOptions() const override { return 0; }

  TSerializationElement WriteElement(TSerializationElement parent, std::string_view name, bool value,
                                     TSerializationAtributes attr) override;
  TSerializationElement WriteElement(TSerializationElement parent, std::string_view name, int32_t value,
                                     TSerializationAtributes attr) override;
  TSerializationElement WriteElement(TSerializationElement parent, std::string_view name, uint32_t value,
                                     TSerializationAtributes attr) override;
  TSerializationElement WriteElement(TSerializationElement parent, std::string_view name, int64_t value,
                                     TSerializationAtributes attr) override;
  TSerializationElement WriteElement(TSerializationElement parent, std::string_view name, uint64_t value,
                                     TSerializationAtributes attr) override;
  TSerializationElement WriteDateTimeElement(TSerializationElement parent, std::string_view name, TDateTime value,
                                             TSerializationAtributes attr) override;
  TSerializationElement WriteElement(TSerializationElement parent, std::string_view name, double value,
                                     TSerializationAtributes attr) override;
  TSerializationElement WriteElement(TSerializationElement parent, std::string_view name, char value,
                                     TSerializationAtributes attr) override;
  TSerializationElement WriteElement(TSerializationElement parent, std::string_view name, char16_t value,
                                     TSerializationAtributes attr) override;
  TSerializationElement WriteAnsiStringElement(TSerializationElement parent, std::string_view name,
                                               std::string_view value, TSerializationAtributes attr) override;
  TSerializationElement WriteStringElement(TSerializationElement parent, std::string_view name,
                                           std::string_view value, TSerializationAtributes attr) override;
  TSerializationElement WriteWideStringElement(TSerializationElement parent, std::string_view name,
                                               std::string_view value, TSerializationAtributes attr) override;
  TSerializationElement WriteElement(TSerializationElement parent, std::string_view name, const Variant& value,
                                     TSerializationAtributes attr) override;
  TSerializationElement WriteBufferElement(TSerializationElement parent, std::string_view name, const void* data,
                                           int64_t size, TSerializationAtributes attr) override;
  TSerializationElement WriteElement(TSerializationElement, std::string_view, const char*,
                                     TSerializationAtributes) = delete;
  TSerializationElement WriteElement(TSerializationElement, std::string_view, const std::string&,
                                     TSerializationAtributes) = delete;
  TSerializationElement WriteElement(TSerializationElement, std::string_view, std::string_view,
                                     TSerializationAtributes) = delete;
  TSerializationElement WriteBlockBegin(TSerializationElement parent, std::string_view name, int32_t count,
                                        TSerializationAtributes attr) override;
  void WriteBlockEnd(TSerializationElement element, std::string_view name) override;
  void DeleteBlock(TSerializationElement parent, std::string_view name) override;
  TSerializationElement WriteListBegin(TSerializationElement parent, std::string_view name, int32_t count,
                                       TSerializationAtributes attr) override;
  TSerializationElement WriteListElementBegin(TSerializationElement list, std::string_view name, int32_t index,
                                              TSerializationAtributes attr) override;
  void WriteListElementEnd(TSerializationElement element) override;
  void WriteListEnd(TSerializationElement list) override;

  void GetSignature(TSerializationSignature& signature) override;
  TSerializationElement GetElementInfo(TSerializationElement element, TSerializationChildElementInfo& info) override;
  TSerializationElement GetChildElementInfo(TSerializationElement parent, int32_t index,
                                            TSerializationChildElementInfo& info) override;
  bool IsElementEmpty(TSerializationElement element) override;
  //! Moves past a child left unread when it is an empty block; raises for anything else, which
  //! carries no length and cannot be skipped.
  void ReadChildElementDone(TSerializationElement parent, TSerializationElement child,
                            const TSerializationChildElementInfo& info) override;
  TSerializationElement ReadBlockBegin(TSerializationElement element) override;
  TSerializationElement ReadBlockEnd(TSerializationElement element) override;
  TSerializationElement ReadListBegin(TSerializationElement parent, std::string_view name, int32_t& count) override;
  TSerializationElement ReadListElementBegin(TSerializationElement list, int32_t index) override;
  void ReadListElementEnd(TSerializationElement list) override;
  void ReadListEnd(TSerializationElement parent) override;
  TSerializationElement ReadElement(TSerializationElement parent, int32_t index, bool& value) override;
  TSerializationElement ReadElement(TSerializationElement parent, int32_t index, int32_t& value) override;
  TSerializationElement ReadElement(TSerializationElement parent, int32_t index, uint32_t& value) override;
  TSerializationElement ReadElement(TSerializationElement parent, int32_t index, int64_t& value) override;
  TSerializationElement ReadElement(TSerializationElement parent, int32_t index, uint64_t& value) override;
  TSerializationElement ReadDateTimeElement(TSerializationElement parent, int32_t index, TDateTime& value) override;
  TSerializationElement ReadElement(TSerializationElement parent, int32_t index, double& value) override;
  TSerializationElement ReadElement(TSerializationElement parent, int32_t index, char& value) override;
  TSerializationElement ReadElement(TSerializationElement parent, int32_t index, char16_t& value) override;
  TSerializationElement ReadAnsiStringElement(TSerializationElement parent, int32_t index,
                                              std::string& value) override;
  TSerializationElement ReadStringElement(TSerializationElement parent, int32_t index, std::string& value) override;
  TSerializationElement ReadWideStringElement(TSerializationElement parent, int32_t index,
                                              std::string& value) override;
  TSerializationElement ReadElement(TSerializationElement parent, int32_t index, Variant& value) override;
  TSerializationElement ReadBufferElement(TSerializationElement parent, int32_t index, std::string& bytes) override;

  //! Sets the stream that the operations write to and read from (not owned).
  void Prepare(TStream& stream, TObject* object) override;
  //! Nothing: the elements are read as the walk proceeds.
  void Read(TStream& stream, TObject* object) override;
  //! Nothing: the bytes are in the stream already.
  void Write(TStream& stream, TObject* object) override;
  void Clear() override;

private:
  // Internal to the library (not exported, so not interposable): the compiler may inline these
  // steps of every element into the operations that use them.
  [[gnu::visibility("hidden")]] void WriteBytes(const void* data, size_t size);
  [[gnu::visibility("hidden")]] void WriteShortString(std::string_view bytes);
  [[gnu::visibility("hidden")]] void WriteUtf16(std::string_view text);
  [[gnu::visibility("hidden")]] void WriteHead(TElementType type, std::string_view name);
  template <class T>
  [[gnu::visibility("hidden")]] TSerializationElement WriteFixed(std::string_view name, T value);
  [[gnu::visibility("hidden")]] TStream& Data();
  [[gnu::visibility("hidden")]] int64_t Position();
  [[gnu::visibility("hidden")]] int64_t Remaining();
  [[gnu::visibility("hidden")]] bool PeekByte(uint8_t& b);
  [[noreturn, gnu::visibility("hidden")]] void Malformed(const std::string& what);
  [[gnu::visibility("hidden")]] std::string_view TakeBytes(size_t size);
  [[gnu::visibility("hidden")]] void ReadBytes(void* data, size_t size);
  template <class T>
  [[gnu::visibility("hidden")]] void ReadValue(T& value);
  [[gnu::visibility("hidden")]] uint32_t ReadCount(size_t unit);
  [[gnu::visibility("hidden")]] std::string ReadShortString();
  [[gnu::visibility("hidden")]] void SkipShortString();
  [[gnu::visibility("hidden")]] std::string ReadUtf16();
  [[gnu::visibility("hidden")]] bool BeginElement(std::string* name);
  [[gnu::visibility("hidden")]] Variant ReadVariantPayload(int depth);
  template <class T>
  [[gnu::visibility("hidden")]] T ReadRaw();
  template <class Raw, class T>
  [[gnu::visibility("hidden")]] TSerializationElement ReadFixed(T& value);
  [[gnu::visibility("hidden")]] TSerializationElement Here();
  [[gnu::visibility("hidden")]] void EnterBlock();

  TStream* fData = nullptr;
  TMemoryStream* fMemory = nullptr;  //!< fData when a plain memory stream: its bytes used directly
  int64_t fSize = -1;                //!< the size of another stream being read, once fetched
  std::string fOut;                  //!< the element being written
  std::string fIn;                   //!< the bytes last read from another stream
  int fDepth = 0;                    //!< blocks, lists and items entered while reading
};

}  // namespace kestrova
