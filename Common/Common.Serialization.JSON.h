// Common.Serialization.JSON.h - the JSON form: TJSONSerializationContext writes compact or
// indented UTF-8 text of its own as the elements come (members in written order, duplicate keys
// kept), building an in-memory tree of the document only where an operation reaches back, and
// reads text into that tree through a parser that keeps member order and number texts.
#pragma once

#include <memory>
#include <string>

#include "Common.Export.h"
#include "Common.Serialization.Context.h"

namespace kestrova {

//! The deepest nesting of objects and arrays the reader accepts.
inline constexpr int kJSONMaxDepth = 512;

//! The JSON form's context.
class KS_COMMON_API TJSONSerializationContext : public TSerializationContext {
public:
  explicit TJSONSerializationContext(TSerializationOptions options);
  ~TJSONSerializationContext() override;

  //! The class reference that GetClass gives when neither soXML nor soBinary is set.
  static const TSerializationContextClass& Class();

  //! A variant as JSON text: compact, or indented by four blanks under soPrettyJSON.
  std::string VariantToJSON(const Variant& value);
  //! The name-value pair at index of the JSON object node (nullptr: the document's root object);
  //! nullptr when node is no object or index is not below its pair count.
  TSerializationElement GetSafeNodeChild(TSerializationElement node, int32_t index);
  //! The value of that pair, or nullptr. (A pair and its value are one element in this form.)
  TSerializationElement GetSafeNodeChildValue(TSerializationElement node, int32_t index);

  void SetSignature(const TSerializationSignature& signature) override;
  TSerializationOptions SupportedOptions() const override { return soPreferText | soIgnoreDefaults | soIgnoreEmptyValues; }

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
  //! A list of objects, which the variant keeps as its compact text, is read from the same nodes
  //! into list as its own text would be read (soPreferText, soJSON).
  TSerializationElement ReadVariantAndList(TSerializationElement parent, int32_t index, Variant& value,
                                           TObject* (*list)(TObject* owner), TObject* owner, bool& read) override;
  TSerializationElement ReadBufferElement(TSerializationElement parent, int32_t index, std::string& bytes) override;

  void Prepare(TStream& stream, TObject* object) override;
  //! Parses the stream's text into the document; malformed or truncated text, or nesting deeper
  //! than kJSONMaxDepth, raises an error naming the byte offset and leaves the document empty.
  void Read(TStream& stream, TObject* object) override;
  //! Checks the text's encoding and reads no further: members and items are read as the walk asks
  //! for them, in document order (a request out of that order parses the whole text after all).
  //! The stream's bytes must stay as they are until ReadEnd or Clear. The signature is found when
  //! it is the first member, where writers put it.
  void ReadForWalk(TStream& stream, TObject* object) override;
  //! Reads what the walk left to the end of the text; raises as Read does for what is malformed.
  void ReadEnd() override;
  void Write(TStream& stream, TObject* object) override;
  void Clear() override;

  //! The document tree (defined where the form is implemented).
  struct TDocument;

private:
  void Load(TStream& stream, TObject* object, bool pull);

  std::unique_ptr<TDocument> fDoc;
};

//! Serialized text of a variant: objects behind interfaces and object references as ObjectToString,
//! every other value as a JSON value (indented under soPrettyJSON).
KS_COMMON_API std::string VariantToString(const Variant& v, TSerializationOptions options);
//! Writes the UTF-8 bytes of VariantToString(v, options) at the stream's position.
KS_COMMON_API void VariantToStream(const Variant& v, TStream& stream, TSerializationOptions options);

}  // namespace kestrova
