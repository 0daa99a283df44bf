// Common.Serialization.XML.h - the XML form: TXMLSerializationContext keeps one document in
// memory under the root element "object" (every value a child element named by its key, variants
// with type marks), writes it as indented UTF-8 text of its own and reads text back with pugixml.
#pragma once

#include <memory>
#include <string>

#include "Common.Export.h"
#include "Common.Serialization.Context.h"

namespace kestrova {

//! The deepest nesting of elements the reader accepts.
inline constexpr int kXMLMaxDepth = 512;

//! The XML form's context.
class KS_COMMON_API TXMLSerializationContext : public TSerializationContext {
public:
  // Must be defined where TDocument is complete: if a constructor throws, the members are
  // destroyed, and fDoc can delete only a complete type.
  explicit TXMLSerializationContext(TSerializationOptions options);
  // Kept out of line for fDoc: a destructor generated in this header would have to delete a
  // TDocument that is only declared here.
  ~TXMLSerializationContext() override;

  //! The class reference that GetClass gives when soXML is set.
  static const TSerializationContextClass& Class();

  // TWriter calls this after Clear and Prepare and before the walk, so the signature has to stay
  // in the context until Write. A Clear in between would drop it together with the document.
  void SetSignature(const TSerializationSignature& signature) override;
  TSerializationOptions SupportedOptions() const override { return soPreferText | soIgnoreDefaults | soIgnoreEmptyValues; }

  // The argument's type alone picks among the WriteElement overloads. A short is promoted to int
  // and so goes to the int32_t overload; a float is promoted to double.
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
  // Dates have a method name of their own, so that a date is never told from a plain double by
  // overload resolution.
  TSerializationElement WriteDateTimeElement(TSerializationElement parent, std::string_view name, TDateTime value,
                                             TSerializationAtributes attr) override;
  TSerializationElement WriteElement(TSerializationElement parent, std::string_view name, double value,
                                     TSerializationAtributes attr) override;
  TSerializationElement WriteElement(TSerializationElement parent, std::string_view name, char value,
                                     TSerializationAtributes attr) override;
  // char16_t is a type of its own: u'A' comes here as a character, while a uint16_t holding 65 is
  // promoted to int and written as a number.
  TSerializationElement WriteElement(TSerializationElement parent, std::string_view name, char16_t value,
                                     TSerializationAtributes attr) override;
  // The three text writers take the same std::string_view, so only the method name says which kind
  // of string the property has. Each has a reader of the matching name.
  TSerializationElement WriteAnsiStringElement(TSerializationElement parent, std::string_view name,
                                               std::string_view value, TSerializationAtributes attr) override;
  TSerializationElement WriteStringElement(TSerializationElement parent, std::string_view name,
                                           std::string_view value, TSerializationAtributes attr) override;
  TSerializationElement WriteWideStringElement(TSerializationElement parent, std::string_view name,
                                               std::string_view value, TSerializationAtributes attr) override;
  TSerializationElement WriteElement(TSerializationElement parent, std::string_view name, const Variant& value,
                                     TSerializationAtributes attr) override;
  // The length comes from size and not from a terminator, so zero bytes inside the data count as
  // data.
  TSerializationElement WriteBufferElement(TSerializationElement parent, std::string_view name, const void* data,
                                           int64_t size, TSerializationAtributes attr) override;
  // Deleted because a pointer converts to bool by a standard conversion, which ranks above a
  // conversion to Variant: WriteElement(parent, name, "abc") would compile and write true. As a
  // deleted overload it still wins the choice, and the call fails to compile.
  TSerializationElement WriteElement(TSerializationElement, std::string_view, const char*,
                                     TSerializationAtributes) = delete;
  // Keeps a std::string from reaching the Variant overload through a conversion; the caller has to
  // name one of the three string writers.
  TSerializationElement WriteElement(TSerializationElement, std::string_view, const std::string&,
                                     TSerializationAtributes) = delete;
  TSerializationElement WriteElement(TSerializationElement, std::string_view, std::string_view,
                                     TSerializationAtributes) = delete;
  // The element returned stands for the open block: it is the parent of what is written inside and
  // goes to WriteBlockEnd at the end.
  TSerializationElement WriteBlockBegin(TSerializationElement parent, std::string_view name, int32_t count,
                                        TSerializationAtributes attr) override;
  void WriteBlockEnd(TSerializationElement element, std::string_view name) override;
  // Finds the block by parent and name, so the caller need not have kept the element that
  // WriteBlockBegin returned.
  void DeleteBlock(TSerializationElement parent, std::string_view name) override;
  // A list is written in nested pairs: WriteListBegin, then for each item WriteListElementBegin
  // with its index and WriteListElementEnd, and WriteListEnd last. The item calls take the list
  // element returned here.
  TSerializationElement WriteListBegin(TSerializationElement parent, std::string_view name, int32_t count,
                                       TSerializationAtributes attr) override;
  TSerializationElement WriteListElementBegin(TSerializationElement list, std::string_view name, int32_t index,
                                              TSerializationAtributes attr) override;
  void WriteListElementEnd(TSerializationElement element) override;
  void WriteListEnd(TSerializationElement list) override;

  // TReader calls this after loading and before the walk, within the same try block, so an error
  // here leaves the target object untouched. The result is not compared with the object's class.
  void GetSignature(TSerializationSignature& signature) override;
  TSerializationElement GetElementInfo(TSerializationElement element, TSerializationChildElementInfo& info) override;
  // Reading goes by position: the walk asks for the child at an index and learns from info what it
  // is, where the writing side passes names.
  TSerializationElement GetChildElementInfo(TSerializationElement parent, int32_t index,
                                            TSerializationChildElementInfo& info) override;
  bool IsElementEmpty(TSerializationElement element) override;
  TSerializationElement ReadBlockBegin(TSerializationElement element) override;
  TSerializationElement ReadBlockEnd(TSerializationElement element) override;
  // Takes the parent and the list's name, while ReadBlockBegin takes the block's own element. The
  // number of items comes back in count.
  TSerializationElement ReadListBegin(TSerializationElement parent, std::string_view name, int32_t& count) override;
  TSerializationElement ReadListElementBegin(TSerializationElement list, int32_t index) override;
  // Takes the list and not the item, unlike WriteListElementEnd. ReadListEnd differs from
  // WriteListEnd in the same way: it takes the parent.
  void ReadListElementEnd(TSerializationElement list) override;
  void ReadListEnd(TSerializationElement parent) override;
  // A non-const reference binds only to a variable of its own type, so the variable passed picks
  // the reader and no silent conversion happens: an int32_t variable never reaches the int64_t
  // overload.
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
  // The std::string is a byte container here: it may hold zero bytes, so use its size and not
  // c_str() to find the end.
  TSerializationElement ReadBufferElement(TSerializationElement parent, int32_t index, std::string& bytes) override;

  // Called in both directions, after Clear: before the signature is set when writing, and before
  // the text is loaded when reading.
  void Prepare(TStream& stream, TObject* object) override;
  //! Parses the stream's text into the document. Text that is not well-formed XML, not UTF-8, or
  //! nested deeper than kXMLMaxDepth raises an error naming the byte offset and leaves an empty
  //! document; a document without a root element "object" reads as an empty object.
  void Read(TStream& stream, TObject* object) override;
  //! Writes the document: CRLF line ends, two blanks per level, no declaration, no final line end.
  void Write(TStream& stream, TObject* object) override;
  // TWriter and TReader call this before and after each object, also when a read fails, so that
  // one context can serve many objects without mixing their documents. Elements obtained earlier
  // must not be used afterwards.
  void Clear() override;

  //! The document (defined where the form is implemented).
  struct TDocument;

private:
  // The context is the only owner of the document; the elements handed out do not keep it alive.
  std::unique_ptr<TDocument> fDoc;
};

}  // namespace kestrova
