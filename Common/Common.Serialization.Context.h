// Common.Serialization.Context.h - the lowest layer of the serializer: option sets, the abstract
// format context with its element operations, the choice of the form from the options, the
// signature, the hooks ISerialization and IListSerialization, the registry of custom enumeration
// converters, and the value texts every form shares. The walk over published properties
// (Common.Serialization.Walk) drives a context; the forms (JSON, XML, binary) are contexts that
// register their class here; TWriter and TReader (Common.Serialization) tie them together.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Common.Classes.Base.h"
#include "Common.Export.h"
#include "Common.Rtl.DateTime.h"

namespace kestrova {

class TStream;
class TPropInfo;
class TEnumTypeInfo;

// ---- option sets ------------------------------------------------------------------------------

//! Members of TSerializationOptions; member n is bit n.
enum TSerializationOption : uint16_t {
  soPreferText = 0x0001,
  soIgnoreDefaults = 0x0002,
  soIgnoreEmptyValues = 0x0004,
  soBinary = 0x0008,
  soXML = 0x0010,
  soJSON = 0x0020,
  soPrettyJSON = 0x0040,
  soSignature = 0x0080,
  soSimpleVariant = 0x0100,
};
//! The option set every save and load call takes (16 bits, values such as 33, 39 or 22).
using TSerializationOptions = uint16_t;
//! The JSON text the system writes for requests, queries, conditions and status lists (39):
//! enumerations by name, defaults and empty values left out.
inline constexpr TSerializationOptions kJSONTextOptions = soPreferText | soIgnoreDefaults | soIgnoreEmptyValues | soJSON;
//! How that text is read (33).
inline constexpr TSerializationOptions kJSONTextReadOptions = soPreferText | soJSON;
//! The same two for list classes that travel as a bare JSON array.
inline constexpr TSerializationOptions kSimpleListWriteOptions = kJSONTextOptions;
inline constexpr TSerializationOptions kSimpleListReadOptions = kJSONTextReadOptions;

//! Members of TSerializationAtributes: what an element holds (advisory; no form stores them).
enum TSerializationAtribute : uint8_t {
  saNull = 0x01,
  saNil = 0x02,
  saClass = 0x04,
  saList = 0x08,
  saArray = 0x10,
  saCollection = 0x20,
  saCollectionItem = 0x40,
  saValue = 0x80,
};
using TSerializationAtributes = uint8_t;

//! The signature at the head of the data: Version ("4.0" when written) and ClassName.
struct TSerializationSignature {
  std::string Version;
  std::string ClassName;
};

//! What the reading operations tell of an element: its key (at most 255 bytes), Attr (always
//! empty) and the number of its child elements (0 for a plain value; -1 when the form cannot tell
//! before they are read: the JSON form read as the walk goes).
struct TSerializationChildElementInfo {
  std::string Name;
  TSerializationAtributes Attr = 0;
  int32_t Count = 0;
  //! The key where the form holds it while the document is read, given instead of a copy in Name
  //! (which the form then leaves as it was); null when Name holds the key.
  std::string_view KeyView;
  //! The key, wherever the form put it.
  std::string_view Key() const { return KeyView.data() ? KeyView : std::string_view(Name); }
};

//! An element handle: each form points it at its own node type. nullptr passed in means the root;
//! nullptr returned by a reading operation means that nothing was found.
struct TSerializationElementData;
using TSerializationElement = TSerializationElementData*;

//! The key of an object's own items before renaming.
inline constexpr std::string_view kListKey = "items";

// ---- hooks ------------------------------------------------------------------------------------

//! Implemented by objects that rename their keys.
class KS_COMMON_API ISerialization : public virtual IInterface {
  KS_INTERFACE(ISerialization, "{D3BDEFC6-D859-4611-A765-7DFCC8FD27C1}")
  //! The key to use for name: writing is true when a key is written (or the list key resolved),
  //! false when a key that was read is turned into a property name.
  virtual std::string _MapProperty(const std::string& name, bool writing) = 0;

protected:
  ~ISerialization() = default;
};

//! Implemented by list objects: the walk writes and reads their items.
class KS_COMMON_API IListSerialization : public virtual IInterface {
  KS_INTERFACE(IListSerialization, "{D3BDEFC6-D859-4611-A765-7DFCC8FD27C2}")
  //! Creates a new item owned by the list (the reader fills it).
  virtual TObject* _Add() = 0;
  //! The item at a zero-based index.
  virtual TObject* _Items(int32_t index) = 0;
  //! The number of items.
  virtual int32_t Count() = 0;
  //! Removes all items.
  virtual void Clear() = 0;
  //! True when the object is nothing but its list: it is written as the list alone.
  virtual bool _IsSimpleList() = 0;

protected:
  ~IListSerialization() = default;
};

//! The walk's view of a platform collection (the persistent collections implement it): items
//! that the collection owns, created by the collection's item class.
class KS_COMMON_API TSerializableCollection {
public:
  virtual ~TSerializableCollection();
  //! The number of items.
  virtual int32_t CollectionCount() const = 0;
  //! The item at a zero-based index.
  virtual TObject* CollectionItem(int32_t index) = 0;
  //! Appends a new item of the collection's item class and returns it.
  virtual TObject* CollectionAdd() = 0;
  //! Removes all items.
  virtual void CollectionClear() = 0;
  //! Suspends change notifications while the reader refills the collection.
  virtual void CollectionBeginUpdate() {}
  //! Resumes them.
  virtual void CollectionEndUpdate() {}
  //! Room for count items.
  virtual void CollectionSetCapacity(int32_t count) { (void)count; }
};

//! Custom enumeration converters: ordinal to text and back.
using TEnumerationToStringFunc = std::function<std::string(int64_t)>;
using TEnumerationFromStringFunc = std::function<int64_t(const std::string&)>;

class TSerializationContext;

//! The class reference of the contexts: the class name and its constructor.
struct TSerializationContextClass {
  const char* ClassName = "";
  std::unique_ptr<TSerializationContext> (*Create)(TSerializationOptions options) = nullptr;
};

//! The class entry of context T under its name (each form's Class() returns one).
template <class T>
TSerializationContextClass ContextClassOf(const char* className) {
  return {className, [](TSerializationOptions options) -> std::unique_ptr<TSerializationContext> {
            return std::make_unique<T>(options);
          }};
}

// ---- the format context ---------------------------------------------------------------------

//! One form's document and its element operations.
//! Element operations are overloaded by element type; the types that C++ cannot tell apart (a
//! date-time is a double; every text is UTF-8) have names of their own: DateTime, AnsiString (8-bit),
//! String (the system's string), WideString, Buffer.
class KS_COMMON_API TSerializationContext : public TObject {
public:
  //! Stores the options given at creation.
  explicit TSerializationContext(TSerializationOptions options) : fOptions(options) {}
  ~TSerializationContext() override;

  //! The context class of the form the options choose: XML when soXML is set, else binary when
  //! soBinary is, else JSON.
  static const TSerializationContextClass& GetClass(TSerializationOptions options);
  //! Registers the class of one form (soJSON, soXML or soBinary); each form calls it at start-up.
  static void RegisterClass(TSerializationOption form, const TSerializationContextClass& cls);
  //! Adds a converter pair for an enumeration type; a type already registered keeps its first pair.
  static void RegisterCustomEnumerationConverter(const TEnumTypeInfo& type, TEnumerationToStringFunc toText,
                                                 TEnumerationFromStringFunc fromText);
  //! The registered converters of a type, or nullptr.
  static const TEnumerationToStringFunc* FindEnumerationToString(const TEnumTypeInfo& type);
  static const TEnumerationFromStringFunc* FindEnumerationFromString(const TEnumTypeInfo& type);
  //! The text-to-ordinal converter registered for the type, or nullptr (FindEnumerationFromString).
  static const TEnumerationFromStringFunc* CustomEnumerationFromString(const TEnumTypeInfo& type) {
    return FindEnumerationFromString(type);
  }
  //! The ordinal-to-text converter registered for the type, or nullptr (FindEnumerationToString).
  static const TEnumerationToStringFunc* CustomEnumerationToString(const TEnumTypeInfo& type) {
    return FindEnumerationToString(type);
  }

  //! Puts the signature into the document being written.
  virtual void SetSignature(const TSerializationSignature& signature) = 0;
  //! The options this form honours (JSON 7, XML 7, binary 0).
  virtual TSerializationOptions SupportedOptions() const = 0;
  //! The options given at creation.
  virtual TSerializationOptions Options() const { return fOptions; }

  // ---- writing: each returns the new element -------------------------------------------------
  virtual TSerializationElement WriteElement(TSerializationElement parent, std::string_view name, bool value,
                                             TSerializationAtributes attr) = 0;
  virtual TSerializationElement WriteElement(TSerializationElement parent, std::string_view name, int32_t value,
                                             TSerializationAtributes attr) = 0;
  virtual TSerializationElement WriteElement(TSerializationElement parent, std::string_view name, uint32_t value,
                                             TSerializationAtributes attr) = 0;
  virtual TSerializationElement WriteElement(TSerializationElement parent, std::string_view name, int64_t value,
                                             TSerializationAtributes attr) = 0;
  virtual TSerializationElement WriteElement(TSerializationElement parent, std::string_view name, uint64_t value,
                                             TSerializationAtributes attr) = 0;
  virtual TSerializationElement WriteDateTimeElement(TSerializationElement parent, std::string_view name,
                                                     TDateTime value, TSerializationAtributes attr) = 0;
  virtual TSerializationElement WriteElement(TSerializationElement parent, std::string_view name, double value,
                                             TSerializationAtributes attr) = 0;
  //! An 8-bit character.
  virtual TSerializationElement WriteElement(TSerializationElement parent, std::string_view name, char value,
                                             TSerializationAtributes attr) = 0;
  //! A 16-bit character (one UTF-16 code unit).
  virtual TSerializationElement WriteElement(TSerializationElement parent, std::string_view name, char16_t value,
                                             TSerializationAtributes attr) = 0;
  virtual TSerializationElement WriteAnsiStringElement(TSerializationElement parent, std::string_view name,
                                                       std::string_view value, TSerializationAtributes attr) = 0;
  virtual TSerializationElement WriteStringElement(TSerializationElement parent, std::string_view name,
                                                   std::string_view value, TSerializationAtributes attr) = 0;
  virtual TSerializationElement WriteWideStringElement(TSerializationElement parent, std::string_view name,
                                                       std::string_view value, TSerializationAtributes attr) = 0;
  virtual TSerializationElement WriteElement(TSerializationElement parent, std::string_view name,
                                             const Variant& value, TSerializationAtributes attr) = 0;
  virtual TSerializationElement WriteBufferElement(TSerializationElement parent, std::string_view name,
                                                   const void* data, int64_t size, TSerializationAtributes attr) = 0;
  // A text would silently become a Boolean or a variant: texts go through the named operations.
  TSerializationElement WriteElement(TSerializationElement, std::string_view, const char*,
                                     TSerializationAtributes) = delete;
  TSerializationElement WriteElement(TSerializationElement, std::string_view, const std::string&,
                                     TSerializationAtributes) = delete;
  TSerializationElement WriteElement(TSerializationElement, std::string_view, std::string_view,
                                     TSerializationAtributes) = delete;

  //! Opens a nested object.
  virtual TSerializationElement WriteBlockBegin(TSerializationElement parent, std::string_view name, int32_t count,
                                                TSerializationAtributes attr) = 0;
  //! Closes it.
  virtual void WriteBlockEnd(TSerializationElement element, std::string_view name) = 0;
  //! Removes the element of that name from the parent again.
  virtual void DeleteBlock(TSerializationElement parent, std::string_view name) = 0;
  //! Opens a list.
  virtual TSerializationElement WriteListBegin(TSerializationElement parent, std::string_view name, int32_t count,
                                               TSerializationAtributes attr) = 0;
  //! Opens one list item.
  virtual TSerializationElement WriteListElementBegin(TSerializationElement list, std::string_view name,
                                                      int32_t index, TSerializationAtributes attr) = 0;
  virtual void WriteListElementEnd(TSerializationElement element) = 0;
  virtual void WriteListEnd(TSerializationElement list) = 0;

  // ---- reading: nullptr when not found, the out-value then unchanged -------------------------
  //! Reads the signature of the loaded document.
  virtual void GetSignature(TSerializationSignature& signature) = 0;
  //! Describes an element itself.
  virtual TSerializationElement GetElementInfo(TSerializationElement element,
                                               TSerializationChildElementInfo& info) = 0;
  //! Describes the child at a zero-based index; nullptr when there is none.
  virtual TSerializationElement GetChildElementInfo(TSerializationElement parent, int32_t index,
                                                    TSerializationChildElementInfo& info) = 0;
  //! True when the element holds nothing.
  virtual bool IsElementEmpty(TSerializationElement element) = 0;
  //! Called by the walk when it is done with the child that GetChildElementInfo gave, whether it
  //! read it or passed over it, for a form that sets fConsumesInput (binary): it moves past an
  //! element left unread, or raises. Forms that index their document need nothing here.
  virtual void ReadChildElementDone(TSerializationElement parent, TSerializationElement child,
                                    const TSerializationChildElementInfo& info) {
    (void)parent, (void)child, (void)info;
  }
  virtual TSerializationElement ReadBlockBegin(TSerializationElement element) = 0;
  virtual TSerializationElement ReadBlockEnd(TSerializationElement element) = 0;
  //! The list of that name and its item count; -1 when the form learns it only by reading the
  //! items (ReadListElementBegin then gives nullptr past the last).
  virtual TSerializationElement ReadListBegin(TSerializationElement parent, std::string_view name,
                                              int32_t& count) = 0;
  virtual TSerializationElement ReadListElementBegin(TSerializationElement list, int32_t index) = 0;
  virtual void ReadListElementEnd(TSerializationElement list) = 0;
  virtual void ReadListEnd(TSerializationElement parent) = 0;

  virtual TSerializationElement ReadElement(TSerializationElement parent, int32_t index, bool& value) = 0;
  virtual TSerializationElement ReadElement(TSerializationElement parent, int32_t index, int32_t& value) = 0;
  virtual TSerializationElement ReadElement(TSerializationElement parent, int32_t index, uint32_t& value) = 0;
  virtual TSerializationElement ReadElement(TSerializationElement parent, int32_t index, int64_t& value) = 0;
  virtual TSerializationElement ReadElement(TSerializationElement parent, int32_t index, uint64_t& value) = 0;
  virtual TSerializationElement ReadDateTimeElement(TSerializationElement parent, int32_t index,
                                                    TDateTime& value) = 0;
  virtual TSerializationElement ReadElement(TSerializationElement parent, int32_t index, double& value) = 0;
  virtual TSerializationElement ReadElement(TSerializationElement parent, int32_t index, char& value) = 0;
  virtual TSerializationElement ReadElement(TSerializationElement parent, int32_t index, char16_t& value) = 0;
  virtual TSerializationElement ReadAnsiStringElement(TSerializationElement parent, int32_t index,
                                                      std::string& value) = 0;
  virtual TSerializationElement ReadStringElement(TSerializationElement parent, int32_t index,
                                                  std::string& value) = 0;
  virtual TSerializationElement ReadWideStringElement(TSerializationElement parent, int32_t index,
                                                      std::string& value) = 0;
  virtual TSerializationElement ReadElement(TSerializationElement parent, int32_t index, Variant& value) = 0;
  //! ReadElement of a variant; when the value is a list of objects that the form reads whole anyway,
  //! also fills list(owner), a fresh list asked for only then, from it and sets read. A list that
  //! cannot be read so leaves read false, and the value as the plain form gives it. This form fills
  //! none.
  virtual TSerializationElement ReadVariantAndList(TSerializationElement parent, int32_t index, Variant& value,
                                                   TObject* (*list)(TObject* owner), TObject* owner, bool& read) {
    (void)list;
    (void)owner;
    read = false;
    return ReadElement(parent, index, value);
  }
  //! The bytes of a buffer element (the string owns them).
  virtual TSerializationElement ReadBufferElement(TSerializationElement parent, int32_t index,
                                                  std::string& bytes) = 0;

  // ---- the document ---------------------------------------------------------------------------
  //! Called before anything else of a write or read.
  virtual void Prepare(TStream& stream, TObject* object) = 0;
  //! Loads the document from the stream.
  virtual void Read(TStream& stream, TObject* object) = 0;
  //! Loads the document for one walk that reads it in document order (TReader's): a form may then
  //! read its input as the walk asks for it instead of loading it whole, so that malformed input
  //! may raise from any reading operation. The stream's bytes stay as they are until ReadEnd or
  //! Clear. By default Read.
  virtual void ReadForWalk(TStream& stream, TObject* object) { Read(stream, object); }
  //! Called when that walk is done: a form that reads as the walk goes reads the rest of its
  //! input, and raises for what is malformed there.
  virtual void ReadEnd() {}
  //! Stores the document into the stream.
  virtual void Write(TStream& stream, TObject* object) = 0;
  //! Empties the document.
  virtual void Clear() = 0;

  //! True when SupportedOptions and Options both contain soIgnoreEmptyValues.
  bool IgnoreEmpty() const;
  //! True when SupportedOptions and the creation options both contain soIgnoreDefaults.
  bool IgnoreDefaults() const;
  //! True for a form that consumes its input as it reads (see ReadChildElementDone).
  bool ConsumesInput() const { return fConsumesInput; }

protected:
  TSerializationOptions fOptions;
  // The walk calls ReadChildElementDone only when set: a call per element costs the other forms.
  bool fConsumesInput = false;
};

// ---- variant type names and array memory, shared by the forms -------------------------------

//! The name of a variant type code in the serialized forms ("int", "string", ...); empty when none.
KS_COMMON_API std::string_view VarTypeSerializationName(uint16_t type);
//! The type code of a name ("oleString" 258, "ansiString" 256, "string" 258); false for an unknown name.
KS_COMMON_API bool VarTypeFromSerializationName(std::string_view name, uint16_t& type);
//! Two upper-case hexadecimal digits per byte.
KS_COMMON_API std::string BytesToHex(std::string_view bytes);
//! Bytes of a hexadecimal text (pairs of digits); raises EConvertError for other characters.
KS_COMMON_API std::string HexToBytes(std::string_view hex);
//! ISO 8601 with milliseconds and "Z" (2024-03-05T14:07:09.120Z); the value is taken as UTC. A
//! date other than 0 whose text would be the zero date's (which reads back as no date) is written
//! one millisecond later.
KS_COMMON_API std::string DateTimeToISO8601(TDateTime value);
//! Reads ISO 8601 (date, optional time, fraction and zone; the zone is applied to give UTC).
KS_COMMON_API bool TryISO8601ToDateTime(std::string_view text, TDateTime& value);
//! The number text of a floating-point value: 15 significant digits, "." and, in fixed notation
//! only, ".0" when there is no fraction (2.5, 3.0, 0.0, 1E20).
KS_COMMON_API std::string SerializationFloatToStr(double value);
//! Reads a decimal number with "." (scientific notation too); false when the text is none.
KS_COMMON_API bool TrySerializationStrToFloat(std::string_view text, double& value);
//! The platform's integer text (decimal, or hexadecimal after "$" or "0x"); EConvertError otherwise.
KS_COMMON_API int64_t SerializationTextToInt64(std::string_view text);
//! A decimal number with "."; EConvertError otherwise.
KS_COMMON_API double SerializationTextToDouble(std::string_view text);
//! The platform's text-to-Boolean rule: "True"/"False" in any case, or a number (0 is false).
KS_COMMON_API bool SerializationTextToBool(std::string_view text);
//! Raises EConvertError: the text is no integer (of the range needed).
[[noreturn]] KS_COMMON_API void SerializationNotAnInteger(std::string_view text);
//! Raises "Serialization: Unsupported variant type": a value that the form cannot write.
[[noreturn]] KS_COMMON_API void SerializationUnsupportedVariant();
//! Raises EMalformedInput with the same text: a read document gives a variant type (or an array
//! element type) that the form cannot read.
[[noreturn]] KS_COMMON_API void SerializationUnreadableVariant();

//! The largest JSON or XML document the forms read or write (1 GiB); a larger one is refused with
//! a clear error before it is parsed.
inline constexpr int64_t kMaxDocumentSize = int64_t(1) << 30;
//! Raises EMalformedInput when a document of that size (in bytes) is larger than kMaxDocumentSize.
KS_COMMON_API void CheckDocumentSize(std::string_view form, int64_t size);


}  // namespace kestrova
