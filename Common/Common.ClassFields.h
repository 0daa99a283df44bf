// Common.ClassFields.h - the fields of a data class: TClassField (name, type, size, flags,
// formats, visibility, attribute flags and, for lookups, the looked-up class), the value list of
// a static lookup, the lookup into another class with the fields it shows, the ordered field
// list TClassFields with its stored XML form and its flattening into a normalized list, and the
// condition operators a search on a field offers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Common.Classes.Base.h"
#include "Common.Classes.Persistent.h"
#include "Common.Export.h"
#include "Common.Interfaces.DataClasses.h"
#include "Common.Rtl.Set.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"
#include "Common.Types.h"

namespace kestrova {

class TClassField;
class TClassFields;
class TClassFieldLookupDefinition;
class TClassFieldStaticLookupDefinition;
class TCondition;
class TNamedProperties;

//! The attribute flags of a field; a field holds a set of them in one byte.
enum TClassFieldAttribute : uint8_t {
  faSystem = 0,  //!< a column the system maintains
  faValue = 1,   //!< a value a user enters or a record carries
  faAccess = 2,  //!< a column of the access table
};
//! A set of field attribute flags.
using TClassFieldAttributes = TSet<TClassFieldAttribute, uint8_t>;

//! The value names of the field kinds ("Data", "LookUp" ...), as published properties write them.
KS_COMMON_API const TEnumTypeInfo& KsEnumTypeInfo(TDataClassField::Kind*);

//! The condition operators a search offers on a field of that data type.
KS_COMMON_API TConditionOperators GetSupportConditionOperatorsByType(TDataClassField::DataType dataType);

// ---------------------------------------------------------------------------------------------
// Static lookups

//! One value of a static lookup with its label and image.
class KS_COMMON_API TClassFieldStaticLookupItem : public TKSCollectionItem {
  KS_PUBLISHED(TClassFieldStaticLookupItem, TKSCollectionItem)
  explicit TClassFieldStaticLookupItem(TCollection* collection) : TKSCollectionItem(collection) {}
  ~TClassFieldStaticLookupItem() override;

  const Variant& GetValue() const noexcept { return fValue; }
  void SetValue(const Variant& value) { fValue = value; }
  const std::string& GetLabel() const noexcept { return fLabel; }
  void SetLabel(const std::string& label) { fLabel = label; }
  const std::string& GetImage() const noexcept { return fImage; }
  void SetImage(const std::string& image) { fImage = image; }
  //! From another item: value, label and image.
  void Assign(TPersistent* source) override;
  //! The field that owns the definition that owns this item's collection; raises EInvalidCast
  //! when an owner is not of that class.
  TClassField* GetParent() const;

private:
  Variant fValue;
  std::string fLabel;
  std::string fImage;
};

//! The fixed value list of a static-lookup field; owned by its field.
class KS_COMMON_API TClassFieldStaticLookupDefinition : public TKSPersistent {
  KS_PUBLISHED(TClassFieldStaticLookupDefinition, TKSPersistent)
  //! An empty list, fixed, owned by field (or nullptr).
  explicit TClassFieldStaticLookupDefinition(TObject* owner = nullptr);
  ~TClassFieldStaticLookupDefinition() override;

  //! The values.
  TKSCollection<TClassFieldStaticLookupItem>* GetValues() const noexcept { return fValues.get(); }
  //! Whether only the listed values may be chosen.
  bool GetFixed() const noexcept { return fFixed; }
  void SetFixed(bool fixed) { fFixed = fixed; }
  //! From another definition: the values and the fixed flag.
  void Assign(TPersistent* source) override;
  //! The first item whose value equals value (same-value comparison), or nullptr.
  TClassFieldStaticLookupItem* ByValue(const Variant& value) const;
  //! The label of the first item whose value equals value; fallback when none or empty.
  std::string ValueLabel(const Variant& value, const std::string& fallback) const;

private:
  bool fFixed = true;
  std::unique_ptr<TKSCollection<TClassFieldStaticLookupItem>> fValues;
};

// ---------------------------------------------------------------------------------------------
// Lookups into another data class

//! The lookup of a field into another data class: the class, its key field, the fields shown
//! from it, sorting, a filter condition, free properties and the editor actions allowed.
//! Owned by its field.
class KS_COMMON_API TClassFieldLookupDefinition : public TKSPersistent {
  KS_PUBLISHED(TClassFieldLookupDefinition, TKSPersistent)
  //! A new lookup owned by field (or nullptr): by reference, type "search", all actions allowed.
  explicit TClassFieldLookupDefinition(TObject* owner = nullptr);
  ~TClassFieldLookupDefinition() override;

  //! The name of the looked-up data class.
  const std::string& GetDataClass() const noexcept { return fDataClass; }
  //! Sets the looked-up class; a different class resets key, sort, condition, fields and
  //! properties unless the lookup is being loaded.
  void SetDataClass(const std::string& name);
  //! "search", "list" or "master".
  const std::string& GetType() const noexcept { return fType; }
  void SetType(const std::string& type) { fType = type; }
  //! Whether the field stores the key of the looked-up record.
  bool GetByReference() const noexcept { return fByReference; }
  void SetByReference(bool byReference) { fByReference = byReference; }
  const std::string& GetKeyField() const noexcept { return fKeyField; }
  void SetKeyField(const std::string& name) { fKeyField = name; }
  const std::string& GetSortField() const noexcept { return fSortField; }
  void SetSortField(const std::string& name) { fSortField = name; }
  const std::string& GetSortOrder() const noexcept { return fSortOrder; }
  void SetSortOrder(const std::string& order) { fSortOrder = order; }
  bool GetCanAdd() const noexcept { return fCanAdd; }
  void SetCanAdd(bool value) { fCanAdd = value; }
  bool GetCanEdit() const noexcept { return fCanEdit; }
  void SetCanEdit(bool value) { fCanEdit = value; }
  bool GetCanSearch() const noexcept { return fCanSearch; }
  void SetCanSearch(bool value) { fCanSearch = value; }
  bool GetCanRefresh() const noexcept { return fCanRefresh; }
  void SetCanRefresh(bool value) { fCanRefresh = value; }

  //! The fields shown from the looked-up class (owned).
  TClassFields* GetFields() const noexcept { return fFields.get(); }
  //! Assigns list into the shown fields.
  void SetFields(TClassFields* list);
  //! The free properties of the lookup (held).
  TNamedProperties* GetAdditionalProps() const noexcept { return fAdditionalProps.get(); }
  //! Assigns properties into the held list (nullptr empties it).
  void SetAdditionalProps(TNamedProperties* properties);

  //! The filter on the looked-up class (held).
  TRef<ICondition> GetCondition() const;
  //! Assigns condition into the held filter; nil clears it.
  void SetCondition(const TRef<ICondition>& condition);

  //! The record the client attaches as default value (not stored).
  const TRef<IInterface>& GetDefaultValueRecord() const noexcept { return fDefaultValueRecord; }
  void SetDefaultValueRecord(const TRef<IInterface>& record) { fDefaultValueRecord = record; }
  //! The resolved looked-up class the client attaches (not stored, not counted).
  IDataClass* GetDataClassObject() const noexcept { return fDataClassObject; }
  void SetDataClassObject(IDataClass* dataClass) { fDataClassObject = dataClass; }

  //! Empties class and key field, sets type "list", by reference and sort order "asc", and
  //! clears the fields and properties; the condition and the actions stay.
  void Clear();
  //! From another lookup definition: every setting, the shown fields, condition and properties.
  void Assign(TPersistent* source) override;
  //! The shown fields flattened for the looked-up class, built on first use and kept.
  TClassFields* NormalizedFields();
  //! Drops the kept flattened fields.
  void ClearNormalizedFields();
  //! The owner as a field; raises EInvalidCast when it is none.
  TClassField* OwnerField() const;

private:
  bool fByReference = true;
  TRef<TCondition> fCondition;
  TRef<TNamedProperties> fAdditionalProps;
  std::string fKeyField;
  std::unique_ptr<TClassFields> fFields;
  std::unique_ptr<TClassFields> fNormalizedFields;
  std::string fSortField;
  std::string fSortOrder;
  std::string fType = "search";
  TRef<IInterface> fDefaultValueRecord;
  std::string fDataClass;
  IDataClass* fDataClassObject = nullptr;
  bool fCanRefresh = true;
  bool fCanSearch = true;
  bool fCanEdit = true;
  bool fCanAdd = true;
};

// ---------------------------------------------------------------------------------------------
// Fields

//! One field of a data class.
class KS_COMMON_API TClassField : public TKSCollectionItem {
  KS_PUBLISHED(TClassField, TKSCollectionItem)
  //! A new field appended to collection (or to none): kind Data, type dtSpec, attributes
  //! {faValue}, level not set.
  explicit TClassField(TCollection* collection);
  //! A new field in no collection, owned by owner.
  explicit TClassField(TObject* owner);
  ~TClassField() override;

  using Kind = TDataClassField::Kind;
  using DataType = TDataClassField::DataType;
  using Visibility = TDataClassField::Visibility;

  // ---- virtual operations -------------------------------------------------------------------
  //! The condition operators a search on this field offers.
  virtual TConditionOperators GetSupportConditionOperators();
  //! Changes the kind: an existing lookup object is cleared, a calculated field loses its
  //! mandatory and unique flags and its default value.
  virtual void SetKind(Kind kind);
  //! Clears what describes the field (source, hint, display sizes, formats, attributes, level,
  //! the reference flag and the static lookup stay).
  virtual void Empty();
  //! Raises Exception with the message of the first rule the field breaks.
  virtual void Verify();
  //! Adds the attribute flags that the field's name calls for (never removes one).
  virtual void CalcDefaultFieldAttributes();
  //! From another field: everything that describes it, lookups included.
  void Assign(TPersistent* source) override;

  // ---- members --------------------------------------------------------------------------------
  DataType GetDataType() const noexcept { return fDataType; }
  //! A new type also makes the default value unassigned; dtNumeric presets size 18, scale 4.
  void SetDataType(DataType dataType);
  //! The "type" text ("Bool", "Int", ... ; empty for dtSpec).
  std::string GetTypeName() const;
  //! Reads the "type" text (letter case ignored; "Boolean" and "Integer" too; empty: dtSpec);
  //! an unknown text raises EMalformedInput and leaves the type as it was.
  void SetTypeName(const std::string& text);
  Kind GetKind() const noexcept { return fKind; }
  //! 0 for types without a size, else the stored size.
  int32_t GetSize() const;
  //! Stores the size for types that have one and 0 for the others.
  void SetSize(int32_t size);
  int32_t GetScale() const noexcept { return fScale; }
  void SetScale(int32_t scale) { fScale = scale; }
  const std::string& GetName() const noexcept { return fName; }
  void SetName(const std::string& name) { fName = name; }
  const std::string& GetLabel() const noexcept { return fLabel; }
  void SetLabel(const std::string& label) { fLabel = label; }
  //! The stored source class, or the data class of the owning list when it is empty.
  std::string GetSource() const;
  void SetSource(const std::string& source) { fSource = source; }
  //! The data class of the owning list; empty when the field is in none.
  std::string GetDataClass() const;
  const std::string& GetJavaScriptName() const noexcept { return fJavaScriptName; }
  void SetJavaScriptName(const std::string& name) { fJavaScriptName = name; }
  //! The dotted script path, or the script name when no path is set.
  const std::string& GetJavaScriptPath() const noexcept { return fJavaScriptPath.empty() ? fJavaScriptName : fJavaScriptPath; }
  void SetJavaScriptPath(const std::string& path) { fJavaScriptPath = path; }
  const std::string& GetDescription() const noexcept { return fDescription; }
  void SetDescription(const std::string& text) { fDescription = text; }
  const std::string& GetHint() const noexcept { return fHint; }
  void SetHint(const std::string& text) { fHint = text; }
  const std::string& GetDisplayWidth() const noexcept { return fDisplayWidth; }
  void SetDisplayWidth(const std::string& text) { fDisplayWidth = text; }
  const std::string& GetDisplayHeight() const noexcept { return fDisplayHeight; }
  void SetDisplayHeight(const std::string& text) { fDisplayHeight = text; }
  const std::string& GetFormatEdit() const noexcept { return fFormatEdit; }
  void SetFormatEdit(const std::string& text) { fFormatEdit = text; }
  const std::string& GetFormatDisplay() const noexcept { return fFormatDisplay; }
  void SetFormatDisplay(const std::string& text) { fFormatDisplay = text; }
  const std::string& GetGeneratorName() const noexcept { return fGeneratorName; }
  void SetGeneratorName(const std::string& name) { fGeneratorName = name; }
  bool GetMust() const noexcept { return fMust; }
  void SetMust(bool must) { fMust = must; }
  bool GetUnique() const noexcept { return fUnique; }
  void SetUnique(bool unique) { fUnique = unique; }
  bool GetCaptionField() const noexcept { return fCaptionField; }
  void SetCaptionField(bool caption) { fCaptionField = caption; }
  bool GetOverridden() const noexcept { return fOverridden; }
  void SetOverridden(bool overridden) { fOverridden = overridden; }
  const Variant& GetDefaultValue() const noexcept { return fDefaultValue; }
  void SetDefaultValue(const Variant& value) { fDefaultValue = value; }
  Visibility GetVisibilityFlags() const noexcept { return fVisibility; }
  void SetVisibilityFlags(Visibility visibility) { fVisibility = visibility; }
  //! "[search,result,attribute]" with the flags present ("[]" for none).
  std::string GetVisibility() const;
  //! Reads the flags whose words the text contains.
  void SetVisibility(const std::string& text);
  TClassFieldAttributes GetAttributesFlags() const noexcept { return fAttributes; }
  void SetAttributesFlags(TClassFieldAttributes attributes) { fAttributes = attributes; }
  //! Empty for exactly {faValue}, else "[system,value,access]" with the flags present.
  std::string GetAttributes() const;
  //! An empty text gives {faValue}; otherwise the flags whose words the text contains.
  void SetAttributes(const std::string& text);
  //! The set level; else the parent field's level plus 1; else 0.
  int32_t GetLevel() const;
  void SetLevel(int32_t level) { fLevel = level; }
  //! In a normalized list: whether the field is a lookup by reference.
  bool GetIsReference() const noexcept { return fIsReference; }
  void SetIsReference(bool value) { fIsReference = value; }
  //! The stored source, ".", the name.
  std::string FullName() const;

  //! The lookup object; created when missing while the kind is LookUp, else nullptr.
  TClassFieldLookupDefinition* GetLookUp();
  //! The static-lookup object; created when missing while the kind is StaticLookUp, else nullptr.
  TClassFieldStaticLookupDefinition* GetStaticLookUp();
  //! The field whose lookup shows this one, or nullptr.
  TClassField* GetParentField() const;

  // ---- predicates -----------------------------------------------------------------------------
  bool IsLookupChild() const { return GetParentField() != nullptr; }
  bool IsValue() const noexcept { return fAttributes.Contains(faValue); }
  bool IsSystem() const noexcept { return fAttributes.Contains(faSystem); }
  bool IsAccess() const noexcept { return fAttributes.Contains(faAccess); }
  bool IsLookup() const noexcept { return fKind == Kind::LookUp; }
  bool IsStaticLookup() const noexcept { return fKind == Kind::StaticLookUp; }
  bool IsAutoGenerated() const noexcept { return fKind == Kind::AutoGenerated; }
  bool IsCalculated() const noexcept { return fKind == Kind::Calculated; }
  bool IsLookupByReference() const;
  bool IsLookupNotByReference() const;
  bool IsSearchLookup() const { return IsLookupOfType("search"); }
  bool IsListLookup() const { return IsLookupOfType("list"); }
  bool IsMasterLookup() const { return IsLookupOfType("master"); }
  //! A lookup into exactly "SYS$DATA".
  bool IsDataLink() const;
  //! Memo, rich text, blob or image.
  bool IsBlob() const noexcept;
  //! Kind Data with a type from dtInteger through dtVarString.
  bool GetSupportsFormatting() const noexcept;

private:
  bool IsLookupOfType(std::string_view type) const;
  bool IsStoredOutsideLookup() const { return !IsLookupChild(); }
  bool IsJsNameStored() const { return !fJavaScriptName.empty(); }
  friend class TClassFields;

  DataType fDataType = DataType::dtSpec;
  Variant fDefaultValue;
  std::string fDescription;
  bool fCaptionField = false;
  std::string fFormatDisplay;
  std::string fDisplayWidth;
  std::string fDisplayHeight;
  std::string fFormatEdit;
  Kind fKind = Kind::Data;
  std::string fGeneratorName;
  std::unique_ptr<TClassFieldLookupDefinition> fLookUp;
  bool fMust = false;
  bool fUnique = false;
  std::string fName;
  int32_t fScale = 0;
  int32_t fSize = 0;
  Visibility fVisibility;
  std::unique_ptr<TClassFieldStaticLookupDefinition> fStaticLookUp;
  TClassFieldAttributes fAttributes{faValue};
  int32_t fLevel = -1;
  std::string fHint;
  std::string fLabel;
  std::string fSource;
  bool fIsReference = false;
  std::string fJavaScriptPath;
  std::string fJavaScriptName;
  bool fOverridden = false;
};

// ---------------------------------------------------------------------------------------------
// Field lists

//! The ordered fields of a data class, of a lookup or of a normalized view. Stored as XML with its
//! items under "fields". A list made with countReference true is reference-counted: it starts at
//! count 0, its holders take and drop counts, and it ends with the last one; let go of it only
//! with ReleaseAndNil.
class KS_COMMON_API TClassFields : public TKSCollection<TClassField>, public ISerialization {
public:
  //! A list with no owner, not counted.
  TClassFields();
  //! A list of dataClass with no owner, counted when countReference is true.
  TClassFields(const std::string& dataClass, bool countReference);
  //! A list owned by owner (a class definition or a lookup), not counted.
  explicit TClassFields(TObject* owner);
  ~TClassFields() override;

  //! Appends a field with all these members stored as given (no setter side effects); an index
  //! in 0 .. Count-1 then moves it there. Returns the field.
  TClassField* Add(const std::string& name, const std::string& jsName, const std::string& label,
                   TDataClassField::Kind kind, TDataClassField::DataType dataType, const Variant& defaultValue,
                   int32_t size, int32_t scale, bool must, bool unique, int32_t index,
                   TDataClassField::Visibility visibility, const std::string& description, bool captionField,
                   const std::string& source, bool overridden);
  //! Appends a field assigned from field.
  TClassField* Add(TClassField* field);
  //! Appends an empty field.
  TClassField* Add() { return TKSCollection<TClassField>::Add(); }
  //! Deletes the first field of that name (letter case ignored); nothing when none.
  void Delete(const std::string& name);
  using TKSCollection<TClassField>::Delete;
  //! Verify of every field in order.
  void Verify();
  //! CalcDefaultFieldAttributes of every field.
  void CalcDefaultFieldAttributes();
  //! The field of that name (letter case ignored), or nullptr.
  TClassField* ByName(std::string_view name) const;
  int32_t IndexOfName(std::string_view name) const;
  //! The field whose FullName matches (letter case ignored), or nullptr.
  TClassField* ByFullName(std::string_view name) const;
  int32_t IndexOfFullName(std::string_view name) const;
  //! The field with exactly that script name, or nullptr.
  TClassField* ByJsName(std::string_view name) const;
  int32_t IndexOfJsName(std::string_view name) const;
  //! The first caption field, or nullptr.
  TClassField* CaptionField() const;
  int32_t IndexOfCaptionField() const;
  //! The name of the first caption field; empty when none.
  std::string CaptionFieldName() const;
  //! The items assigned one by one, then the data class when source is a field list.
  void Assign(TPersistent* source) override;

  //! Reads the list from an XML file.
  void LoadFromFile(const std::string& path);
  //! Writes the list as XML without defaults and empty values.
  void SaveToFile(const std::string& path);
  using TKSCollectionBase::LoadFromFile;
  using TKSCollectionBase::SaveToFile;

  //! The name of the data class the list belongs to.
  const std::string& GetDataClass() const noexcept { return fDataClass; }
  void SetDataClass(const std::string& name) { fDataClass = name; }
  //! Whether the list is reference-counted.
  bool GetCountReference() const noexcept { return fCountReference; }

  // ---- reference counting (counted lists only; -1 otherwise) -----------------------------
  int32_t _AddRef() override { return __AddRef(); }
  int32_t _Release() override { return __Release(); }
  //! Takes a count; the new count.
  int32_t __AddRef() noexcept;
  //! Drops a count, destroying the list when it was the last; the new count.
  int32_t __Release() noexcept;
  //! The count.
  int32_t GetRefCount() const noexcept;
  //! Frees the list directly; fails with an assertion error for a counted list that still holds
  //! references.
  void Free();
  //! Sets the variable to nil, then releases a counted list or frees an uncounted one.
  static void ReleaseAndNil(TClassFields*& list);
  //! Marks the list as being destroyed: sets the count's top bit (bit 31) in one atomic step,
  //! retried until no other thread changed the count in between; releases no longer destroy it.
  static void __MarkDestroying(TClassFields* list) noexcept;

  //! Appends the flattened form of source to target: every lookup that is not a system field is
  //! expanded in place into its shown fields, with names, labels and script paths joined.
  //! dataClass (only tested for being empty) names the class the fields belong to.
  static void NormalizeFields(const std::string& dataClass, TClassFields* source, TClassFields* target);

  // ISerialization: the list's items are stored under "fields".
  std::string _MapProperty(const std::string& name, bool writing) override;

private:
  static void Flatten(TClassFields* list, TClassField* parent, int32_t level, TClassFields* target);

  bool fCountReference = false;
  //! The count of a counted list (the collection base counts nothing).
  std::atomic<int32_t> fRefCount{0};
  std::string fDataClass;
};

}  // namespace kestrova
