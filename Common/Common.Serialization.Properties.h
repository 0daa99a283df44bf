// Common.Serialization.Properties.h - published properties: the one way a class declares the
// properties that every serialized form reads (name, kind, getter, setter, stored predicate,
// default, enumeration names), the class information that holds them in order (inherited first),
// and the registry that finds a class by name.
//
// Declaring a class:
//
//   class TParameter : public TInterfacedObject {
//     KS_PUBLISHED(TParameter, TInterfacedObject)   // in the class body; leaves access public
//     ...
//   };
//
//   // in the .cpp, properties in their published order:
//   KS_PUBLISH(TParameter, p) {
//     p.Prop("name", &TParameter::fName);                             // a field: read and write
//     p.Prop("value", &TParameter::GetValue, &TParameter::SetValue);  // getter and setter
//     p.Prop("kind", &TParameter::GetKind);                           // a getter alone: read-only
//     p.Prop("index", &TParameter::fIndex).Default(-1);
//     p.DateTime("created", &TParameter::fCreated);                   // a double that is a date
//   }
//
// The kind follows the C++ type (bool, integers, enumerations declared with KS_ENUM_TYPE, TSet of
// them, double, std::string, Variant, std::vector<T>, object pointers, TRef of interfaces); the
// types C++ cannot tell apart have their own builder operation: DateTime, Date, Time, AnsiString,
// WideString, and Set<E> for a set held in a plain integer bit mask.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Export.h"
#include "Common.Rtl.Set.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

class TStream;
class TStringList;

//! The kinds of published properties, each carried its own way by the walk.
enum class TPropKind : uint8_t {
  pkInteger,      //!< integer up to 32 bits (signed, or unsigned narrower than 32 bits)
  pkUInt32,       //!< unsigned 32-bit integer
  pkChar,         //!< 8- or 16-bit character
  pkBoolean,      //!< Boolean
  pkEnumeration,  //!< other enumeration
  pkSet,          //!< set: a bit mask, member n is bit n
  pkDateTime,     //!< date-time
  pkDate,         //!< date
  pkTime,         //!< time
  pkFloat,        //!< other floating-point value
  pkAnsiString,   //!< 8-bit string
  pkWideString,   //!< wide string
  pkString,       //!< the system's string
  pkVariant,      //!< variant
  pkDynArray,     //!< dynamic array, carried as a variant array of its element type
  pkInt64,        //!< 64-bit integer
  pkUInt64,       //!< unsigned 64-bit integer
  pkObject,       //!< object
  pkInterface,    //!< interface (written only when its object is a list)
};

//! The names of an enumeration's values (ordinal n is Names[n]); also the member names of sets of it.
class KS_COMMON_API TEnumTypeInfo {
public:
  TEnumTypeInfo(std::string name, std::vector<std::string> names);
  //! The type's name; the converter registry is keyed by it.
  const std::string& Name() const { return fName; }
  const std::vector<std::string>& Names() const { return fNames; }
  //! The name of an ordinal; raises EConvertError outside the type.
  const std::string& NameOf(int64_t ordinal) const;
  //! The ordinal of a name (letter case ignored), or -1.
  int64_t ValueOf(std::string_view name) const;
  //! "[a,b]": the names of the members present, in member order; "[]" for the empty set.
  std::string SetToString(uint64_t bits) const;
  //! Parses names separated by commas (brackets optional); raises EConvertError for an unknown name.
  uint64_t StringToSet(std::string_view text) const;

private:
  std::string fName;
  std::vector<std::string> fNames;
};

//! The names of enumeration E, declared with KS_ENUM_TYPE beside the enumeration.
template <class E>
const TEnumTypeInfo& EnumTypeInfo() {
  return KsEnumTypeInfo(static_cast<E*>(nullptr));
}

//! The number meaning "no default declared".
inline constexpr int32_t kNoDefault = INT32_MIN;

//! One published property: its description and type-erased access to its value. Ordinal kinds
//! and 64-bit integers travel as int64 (unsigned ones bit for bit), dates and floats as double,
//! texts as UTF-8, variants and dynamic arrays as Variant.
class KS_COMMON_API TPropInfo {
public:
  TPropInfo(std::string name, TPropKind kind) : Name(std::move(name)), Kind(kind) {}
  virtual ~TPropInfo();

  //! The property name (matched ignoring letter case when read).
  std::string Name;
  TPropKind Kind;
  //! The declared default, or kNoDefault.
  int32_t Default = kNoDefault;
  //! Enumerations and sets: the names of the values.
  const TEnumTypeInfo* TypeInfo = nullptr;
  //! Dynamic arrays: the variant type of the elements.
  uint16_t ElementType = varVariant;
  bool HasGetter = true;
  bool HasSetter = true;
  //! The stored predicate; empty means stored.
  std::function<bool(TObject*)> StoredFunc;
  bool StoredConst = true;
  //! Written even when soIgnoreEmptyValues would leave its empty value out (counters that a
  //! reader must always find, such as a zero byte count).
  bool KeepEmpty = false;
  //! Variants whose value may be a list of objects (a parameter's value, which keeps such a list as
  //! its JSON text): a form that reads that list whole fills a fresh one beside the text, so that
  //! whoever wants the list need not parse the text again. NestedListBegin gives the object's fresh
  //! list when the form is about to read one; NestedListEnd, after the value is set, keeps it (read)
  //! or drops it.
  TObject* (*NestedListBegin)(TObject* object) = nullptr;
  void (*NestedListEnd)(TObject* object, bool read) = nullptr;

  bool HasDefault() const { return Default != kNoDefault; }
  //! Where a property that reads and writes a plain field of its kind's own C++ type (int32_t,
  //! uint32_t, int64_t, uint64_t, bool, double, std::string) keeps its value: the field's distance
  //! from the object's TObject, the same for every object of the class and its descendants; -1
  //! for any other property. The reading walk reaches such a field without calls.
  std::ptrdiff_t FieldOffset(TObject* object) const {
    std::ptrdiff_t at = fFieldOffset.load(std::memory_order_relaxed);
    if (at == kUnknownField) [[unlikely]] {
      at = FindFieldOffset(object);
      fFieldOffset.store(at, std::memory_order_relaxed);
    }
    return at;
  }
  //! Evaluates the stored predicate for the object.
  bool IsStored(TObject* object) const { return StoredFunc ? StoredFunc(object) : StoredConst; }

  virtual int64_t GetOrdinal(TObject* object) const;
  virtual void SetOrdinal(TObject* object, int64_t value) const;
  virtual double GetFloat(TObject* object) const;
  virtual void SetFloat(TObject* object, double value) const;
  virtual std::string GetString(TObject* object) const;
  //! The text itself when the getter hands out a reference (a field); else nullptr: use GetString.
  virtual const std::string* PeekString(TObject* object) const;
  virtual void SetString(TObject* object, std::string value) const;
  virtual Variant GetVariant(TObject* object) const;
  virtual void SetVariant(TObject* object, const Variant& value) const;
  //! The object of an object property (the property keeps owning it).
  virtual TObject* GetObject(TObject* object) const;
  //! The interface of an interface property.
  virtual TRef<IInterface> GetInterface(TObject* object) const;

protected:
  [[noreturn]] void NoAccess(const char* what) const;
  //! The field's distance for FieldOffset, found on the first object asked about; -1 by default.
  virtual std::ptrdiff_t FindFieldOffset(TObject* object) const;

private:
  static constexpr std::ptrdiff_t kUnknownField = PTRDIFF_MIN;
  mutable std::atomic<std::ptrdiff_t> fFieldOffset{kUnknownField};
};

//! The published properties of a class, inherited ones first, and how to create it by name.
class KS_COMMON_API TClassInfo {
public:
  TClassInfo(std::string className, const TClassInfo* parent, TObject* (*create)());
  TClassInfo(const TClassInfo&) = delete;
  TClassInfo& operator=(const TClassInfo&) = delete;
  ~TClassInfo();

  const std::string& ClassName() const { return fClassName; }
  const TClassInfo* Parent() const { return fParent; }
  //! Every published property in order: the parent's first.
  const std::vector<const TPropInfo*>& Properties() const { return fProperties; }
  int32_t PropertyCount() const { return static_cast<int32_t>(fProperties.size()); }
  //! The index of the property of that name (letter case ignored), or -1. The hint is the index
  //! to try first; it moves past the property found, as keys mostly come in published order.
  int32_t IndexOfProperty(std::string_view name, int32_t* hint = nullptr) const;
  //! The property of that name (letter case ignored), or nullptr.
  const TPropInfo* FindProperty(std::string_view name) const;
  //! True when the class is info or derives from it.
  bool InheritsFrom(const TClassInfo* info) const;
  //! A new object of the class, or nullptr when it cannot be created by name. A counted object
  //! comes back with count 0: hold it in a TRef at once.
  TObject* CreateInstance() const { return fCreate ? fCreate() : nullptr; }
  //! True when CreateInstance gives an object (a concrete class with a default constructor).
  bool CanCreateInstance() const { return fCreate != nullptr; }

  //! Appends a property (the builder calls it).
  void AddProperty(std::unique_ptr<TPropInfo> prop);

private:
  std::string fClassName;
  const TClassInfo* fParent;
  TObject* (*fCreate)();
  std::vector<std::unique_ptr<TPropInfo>> fOwn;
  std::vector<const TPropInfo*> fProperties;
};

//! Registers a class under its name (KS_PUBLISH does it at start-up); the first one registered wins.
KS_COMMON_API bool RegisterClassInfo(const TClassInfo& info);
//! The class registered under that name (compared exactly), or nullptr.
KS_COMMON_API const TClassInfo* FindClassInfo(std::string_view className);
//! The published properties of an object's class; nullptr for a null object or a class without any.
inline const TClassInfo* GetClassInfo(const TObject* object) { return object ? object->ClassInfo() : nullptr; }
//! True when the object's class publishes at least one property.
inline bool HasPublishedProperties(const TObject* object) {
  const TClassInfo* info = GetClassInfo(object);
  return info && info->PropertyCount() > 0;
}

// ---- the builder --------------------------------------------------------------------------------

namespace prop_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {
  using Element = T;
};
template <class T>
struct IsSet : std::false_type {};
template <class E, class Bits>
struct IsSet<TSet<E, Bits>> : std::true_type {
  using Element = E;
};
template <class T>
struct PointerTarget {
  using type = void;
};
template <class T>
struct PointerTarget<T*> {
  using type = T;
};
template <class T, class D>
struct PointerTarget<std::unique_ptr<T, D>> {
  using type = T;
};
template <class T>
struct PointerTarget<TRef<T>> {
  using type = T;
};
template <class T>
inline constexpr bool kIsObjectPointer =
    !std::is_void_v<typename PointerTarget<T>::type> && std::is_base_of_v<TObject, typename PointerTarget<T>::type>;
template <class T>
inline constexpr bool kIsInterfaceRef = !std::is_void_v<typename PointerTarget<T>::type> &&
                                        !kIsObjectPointer<T> &&
                                        std::is_base_of_v<IInterface, typename PointerTarget<T>::type>;
template <class>
inline constexpr bool kAlwaysFalse = false;

//! The kind of a C++ value type.
template <class T>
constexpr TPropKind KindOf() {
  if constexpr (std::is_same_v<T, bool>) return TPropKind::pkBoolean;
  else if constexpr (std::is_enum_v<T>) return TPropKind::pkEnumeration;
  else if constexpr (IsSet<T>::value) return TPropKind::pkSet;
  else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, char16_t>) return TPropKind::pkChar;
  else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) == 8) return TPropKind::pkUInt64;
  else if constexpr (std::is_integral_v<T> && sizeof(T) == 8) return TPropKind::pkInt64;
  else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) == 4) return TPropKind::pkUInt32;
  else if constexpr (std::is_integral_v<T>) return TPropKind::pkInteger;
  else if constexpr (std::is_floating_point_v<T>) return TPropKind::pkFloat;
  else if constexpr (std::is_same_v<T, std::string>) return TPropKind::pkString;
  else if constexpr (std::is_same_v<T, Variant>) return TPropKind::pkVariant;
  else if constexpr (IsVector<T>::value) return TPropKind::pkDynArray;
  else if constexpr (kIsObjectPointer<T>) return TPropKind::pkObject;
  else if constexpr (kIsInterfaceRef<T>) return TPropKind::pkInterface;
  else static_assert(kAlwaysFalse<T>, "this C++ type has no published-property kind");
}

//! The variant element type of a dynamic array's element.
template <class E>
constexpr uint16_t ElementVarType() {
  if constexpr (std::is_same_v<E, bool>) return varBoolean;
  else if constexpr (std::is_same_v<E, int8_t>) return varShortInt;
  else if constexpr (std::is_same_v<E, uint8_t>) return varByte;
  else if constexpr (std::is_same_v<E, int16_t>) return varSmallint;
  else if constexpr (std::is_same_v<E, uint16_t>) return varWord;
  else if constexpr (std::is_integral_v<E> && std::is_unsigned_v<E> && sizeof(E) == 4) return varUInt32;
  else if constexpr (std::is_integral_v<E> && sizeof(E) == 4) return varInteger;
  else if constexpr (std::is_integral_v<E> && std::is_unsigned_v<E> && sizeof(E) == 8) return varUInt64;
  else if constexpr (std::is_integral_v<E> && sizeof(E) == 8) return varInt64;
  else if constexpr (std::is_same_v<E, float>) return varSingle;
  else if constexpr (std::is_same_v<E, double>) return varDouble;
  else if constexpr (std::is_same_v<E, std::string>) return varUString;
  else if constexpr (std::is_same_v<E, Variant>) return varVariant;
  else static_assert(kAlwaysFalse<E>, "this element type cannot travel in a dynamic-array property");
}

//! Raises EConvertError for a variant that is no array (helper of dynamic-array properties).
[[noreturn]] KS_COMMON_API void NotAnArray(const std::string& property);

//! The class that declares the member a member pointer names.
template <class>
struct TMemberClass;
template <class T, class B>
struct TMemberClass<T B::*> {
  using type = B;
};

//! Access to one property of class C whose value type is V, through a getter (a field, a method or
//! a callable taking C&) and a setter (a field, a method, a callable taking (C&, V), or none).
template <class C, class V, class G, class S>
class TPropAccessor final : public TPropInfo {
public:
  TPropAccessor(std::string name, TPropKind kind, G getter, S setter)
      : TPropInfo(std::move(name), kind), fGet(std::move(getter)), fSet(std::move(setter)) {
    HasSetter = !std::is_same_v<S, std::nullptr_t>;
  }

  int64_t GetOrdinal(TObject* o) const override {
    if constexpr (IsSet<V>::value) return static_cast<int64_t>(Get(o).ToBits());
    else if constexpr (std::is_enum_v<V>) return static_cast<int64_t>(Get(o));
    else if constexpr (std::is_same_v<V, char>) return static_cast<uint8_t>(Get(o));
    else if constexpr (std::is_integral_v<V>) return static_cast<int64_t>(Get(o));
    else NoAccess("an ordinal");
  }
  void SetOrdinal(TObject* o, int64_t x) const override {
    if constexpr (std::is_same_v<V, bool>) Put(o, x != 0);
    else if constexpr (IsSet<V>::value) Put(o, V::FromBits(static_cast<decltype(std::declval<V>().ToBits())>(x)));
    else if constexpr (std::is_enum_v<V> || std::is_integral_v<V>) Put(o, static_cast<V>(x));
    else NoAccess("an ordinal");
  }
  double GetFloat(TObject* o) const override {
    if constexpr (std::is_floating_point_v<V>) return static_cast<double>(Get(o));
    else NoAccess("a floating-point");
  }
  void SetFloat(TObject* o, double x) const override {
    if constexpr (std::is_floating_point_v<V>) Put(o, static_cast<V>(x));
    else NoAccess("a floating-point");
  }
  std::string GetString(TObject* o) const override {
    if constexpr (std::is_same_v<V, std::string>) return Get(o);
    else NoAccess("a text");
  }
  const std::string* PeekString(TObject* o) const override {
    if constexpr (std::is_same_v<V, std::string> && std::is_lvalue_reference_v<std::invoke_result_t<G, C&>>) return &Get(o);
    else return nullptr;
  }
  void SetString(TObject* o, std::string x) const override {
    if constexpr (std::is_same_v<V, std::string>) Put(o, std::move(x));
    else NoAccess("a text");
  }
  Variant GetVariant(TObject* o) const override {
    if constexpr (std::is_same_v<V, Variant>) {
      return Get(o);
    } else if constexpr (IsVector<V>::value) {
      const auto& items = Get(o);
      Variant a = Variant::CreateArray(ElementType, 0, static_cast<int32_t>(items.size()) - 1);
      for (size_t i = 0; i < items.size(); ++i) a.ArrayPut(static_cast<int32_t>(i), Variant(items[i]));
      return a;
    } else {
      NoAccess("a variant");
    }
  }
  void SetVariant(TObject* o, const Variant& x) const override {
    if constexpr (std::is_same_v<V, Variant>) {
      Put(o, Variant(x));
    } else if constexpr (IsVector<V>::value) {
      using E = typename IsVector<V>::Element;
      V items;
      if (x.IsArray()) {
        for (int32_t i = x.ArrayLowBound(); i <= x.ArrayHighBound(); ++i) items.push_back(FromVariant<E>(x.ArrayGet(i)));
      } else if (!x.IsEmpty() && !x.IsNull()) {
        NotAnArray(Name);
      }
      Put(o, std::move(items));
    } else {
      NoAccess("a variant");
    }
  }
  TObject* GetObject(TObject* o) const override {
    if constexpr (kIsObjectPointer<V>) {
      const auto& p = Get(o);
      if constexpr (std::is_pointer_v<V>) return p;
      else return p.get();
    } else {
      NoAccess("an object");
    }
  }
  TRef<IInterface> GetInterface(TObject* o) const override {
    if constexpr (kIsInterfaceRef<V>) {
      const auto& p = Get(o);
      return TRef<IInterface>(static_cast<IInterface*>(p.get()));
    } else {
      NoAccess("an interface");
    }
  }

protected:
  std::ptrdiff_t FindFieldOffset(TObject* o) const override {
    if constexpr (std::is_member_object_pointer_v<G> && std::is_same_v<G, S>) {
      // A field of a virtual base lies elsewhere in each descendant: no distance holds for all.
      if constexpr (!requires(typename TMemberClass<G>::type* holder) { static_cast<C*>(holder); }) return -1;
      if (fGet != fSet || !IsKindType()) return -1;
      return reinterpret_cast<const char*>(&(static_cast<C*>(o)->*fGet)) - reinterpret_cast<const char*>(o);
    } else {
      return -1;
    }
  }

private:
  // The C++ type that the walk's direct access assumes for the kind.
  bool IsKindType() const {
    switch (Kind) {
      case TPropKind::pkInteger: return std::is_same_v<V, int32_t>;
      case TPropKind::pkUInt32: return std::is_same_v<V, uint32_t>;
      case TPropKind::pkInt64: return std::is_same_v<V, int64_t>;
      case TPropKind::pkUInt64: return std::is_same_v<V, uint64_t>;
      case TPropKind::pkBoolean: return std::is_same_v<V, bool>;
      case TPropKind::pkFloat:
      case TPropKind::pkDateTime:
      case TPropKind::pkDate:
      case TPropKind::pkTime: return std::is_same_v<V, double>;
      case TPropKind::pkString:
      case TPropKind::pkAnsiString:
      case TPropKind::pkWideString: return std::is_same_v<V, std::string>;
      default: return false;
    }
  }
  decltype(auto) Get(TObject* o) const { return std::invoke(fGet, *static_cast<C*>(o)); }
  void Put(TObject* o, V&& x) const {
    C& c = *static_cast<C*>(o);
    if constexpr (std::is_same_v<S, std::nullptr_t>) NoAccess("a writable");
    else if constexpr (std::is_member_object_pointer_v<S>) c.*fSet = std::move(x);
    else std::invoke(fSet, c, std::move(x));
  }
  template <class E>
  static E FromVariant(const Variant& v) {
    if constexpr (std::is_same_v<E, Variant>) return v;
    else if constexpr (std::is_same_v<E, std::string>) return VarToStr(v);
    else if constexpr (std::is_same_v<E, bool>) return VarToBool(v);
    else if constexpr (std::is_floating_point_v<E>) return static_cast<E>(VarToDouble(v));
    else if constexpr (std::is_unsigned_v<E> && sizeof(E) == 8) return v.Type() == varUInt64 ? v.RawUInt() : static_cast<E>(VarToInt64(v));
    else return static_cast<E>(VarToInt64(v));
  }

  G fGet;
  S fSet;
};

}  // namespace prop_detail

//! Chains the optional parts of a declaration: Default, Stored, ReadOnly.
template <class C>
class TPropDecl {
public:
  explicit TPropDecl(TPropInfo& prop) : fProp(prop) {}
  //! The declared default of an ordinal, enumeration, set or 64-bit property.
  template <class T>
  TPropDecl& Default(T value) {
    fProp.Default = static_cast<int32_t>(value);
    return *this;
  }
  //! A constant stored predicate (false: never written, not reset when absent).
  TPropDecl& Stored(bool stored) {
    fProp.StoredConst = stored;
    fProp.StoredFunc = nullptr;
    return *this;
  }
  //! A stored predicate method of the class.
  TPropDecl& Stored(bool (C::*predicate)() const) {
    fProp.StoredFunc = [predicate](TObject* o) { return (static_cast<C*>(o)->*predicate)(); };
    return *this;
  }
  //! Writes the property even when it is empty under soIgnoreEmptyValues.
  TPropDecl& KeepEmpty() {
    fProp.KeepEmpty = true;
    return *this;
  }
  //! A variant property whose value may come as a list of objects (see TPropInfo::NestedListBegin).
  TPropDecl& NestedList(TObject* (*begin)(TObject*), void (*end)(TObject*, bool)) {
    fProp.NestedListBegin = begin;
    fProp.NestedListEnd = end;
    return *this;
  }
  //! Declares a field-backed property without a setter.
  TPropDecl& ReadOnly() {
    fProp.HasSetter = false;
    return *this;
  }

private:
  TPropInfo& fProp;
};

//! Builds the property table of class C in declaration order (used inside KS_PUBLISH).
template <class C>
class TPropertyBuilder {
public:
  explicit TPropertyBuilder(TClassInfo& info) : fInfo(info) {}

  //! A property whose kind follows its C++ type. A field gives read and write access; a method
  //! or callable alone gives a read-only property.
  template <class G>
  TPropDecl<C> Prop(std::string name, G getter) {
    if constexpr (std::is_member_object_pointer_v<G>) return Add<ValueOf<G>>(std::move(name), getter, getter);
    else return Add<ValueOf<G>>(std::move(name), getter, nullptr);
  }
  //! A property with a getter and a setter (fields, methods or callables).
  template <class G, class S>
  TPropDecl<C> Prop(std::string name, G getter, S setter) {
    return Add<ValueOf<G>>(std::move(name), getter, setter);
  }

  //! A date-time held in a double (TDateTime).
  template <class G, class... S>
  TPropDecl<C> DateTime(std::string name, G getter, S... setter) {
    return Typed<TPropKind::pkDateTime, double>(std::move(name), getter, setter...);
  }
  //! A date held in a double.
  template <class G, class... S>
  TPropDecl<C> Date(std::string name, G getter, S... setter) {
    return Typed<TPropKind::pkDate, double>(std::move(name), getter, setter...);
  }
  //! A time held in a double.
  template <class G, class... S>
  TPropDecl<C> Time(std::string name, G getter, S... setter) {
    return Typed<TPropKind::pkTime, double>(std::move(name), getter, setter...);
  }
  //! An 8-bit string held in a std::string.
  template <class G, class... S>
  TPropDecl<C> AnsiString(std::string name, G getter, S... setter) {
    return Typed<TPropKind::pkAnsiString, std::string>(std::move(name), getter, setter...);
  }
  //! A wide string held in a std::string.
  template <class G, class... S>
  TPropDecl<C> WideString(std::string name, G getter, S... setter) {
    return Typed<TPropKind::pkWideString, std::string>(std::move(name), getter, setter...);
  }
  //! A set of enumeration E held in an integer bit mask (member n is bit n).
  template <class E, class G, class... S>
  TPropDecl<C> Set(std::string name, G getter, S... setter) {
    static_assert(std::is_enum_v<E>, "Set<E>: E is the enumeration of the members");
    static_assert(std::is_integral_v<ValueOf<G>>, "a set property is held in an integer bit mask");
    auto decl = Typed<TPropKind::pkSet, ValueOf<G>>(std::move(name), getter, setter...);
    fLast->TypeInfo = &EnumTypeInfo<E>();
    return decl;
  }

private:
  template <class G>
  using ValueOf = std::remove_cvref_t<std::invoke_result_t<G, C&>>;

  template <TPropKind K, class Expected, class G, class... S>
  TPropDecl<C> Typed(std::string name, G getter, S... setter) {
    static_assert(sizeof...(S) <= 1, "a getter and at most one setter");
    static_assert(std::is_same_v<ValueOf<G>, Expected>, "the value type does not fit this kind");
    if constexpr (sizeof...(S) == 1) return Add<ValueOf<G>>(std::move(name), getter, setter..., K);
    else if constexpr (std::is_member_object_pointer_v<G>) return Add<ValueOf<G>>(std::move(name), getter, getter, K);
    else return Add<ValueOf<G>>(std::move(name), getter, nullptr, K);
  }

  template <class V, class G, class S>
  TPropDecl<C> Add(std::string name, G getter, S setter, TPropKind kind = prop_detail::KindOf<V>()) {
    auto prop = std::make_unique<prop_detail::TPropAccessor<C, V, G, S>>(std::move(name), kind, getter, setter);
    if constexpr (std::is_enum_v<V>) prop->TypeInfo = &EnumTypeInfo<V>();
    if constexpr (prop_detail::IsSet<V>::value) prop->TypeInfo = &EnumTypeInfo<typename prop_detail::IsSet<V>::Element>();
    if constexpr (prop_detail::IsVector<V>::value)
      prop->ElementType = prop_detail::ElementVarType<typename prop_detail::IsVector<V>::Element>();
    fLast = prop.get();
    fInfo.AddProperty(std::move(prop));
    return TPropDecl<C>(*fLast);
  }

  TClassInfo& fInfo;
  TPropInfo* fLast = nullptr;
};

namespace prop_detail {
template <class Base>
const TClassInfo* BaseClassInfo() {
  if constexpr (requires { Base::StaticClassInfo(); }) return &Base::StaticClassInfo();
  else return nullptr;
}
template <class C>
TObject* CreateFor() {
  if constexpr (std::is_abstract_v<C> || !std::is_default_constructible_v<C>) return nullptr;
  else if constexpr (std::is_base_of_v<TInterfacedObject, C>) return New<C>();
  else return new C();
}
template <class C>
constexpr TObject* (*CreatorFor())() {
  if constexpr (std::is_abstract_v<C> || !std::is_default_constructible_v<C>) return nullptr;
  else return &CreateFor<C>;
}
}  // namespace prop_detail

//! The class information of C: its base's properties, then those C::DeclareProperties adds.
template <class C>
const TClassInfo& BuildClassInfo(const char* className) {
  using Base = typename C::TPublishedBase;
  static_assert(std::is_base_of_v<Base, C> && !std::is_same_v<Base, C>, "KS_PUBLISHED: the second name is the base class");
  static TClassInfo info(className, prop_detail::BaseClassInfo<Base>(), prop_detail::CreatorFor<C>());
  TPropertyBuilder<C> builder(info);
  C::DeclareProperties(builder);
  return info;
}

}  // namespace kestrova

//! In the body of a class with published properties: names the class and its base. Leaves the
//! access at public.
#define KS_PUBLISHED(Class, Base)                                                            \
public:                                                                                      \
  using TPublishedBase = Base;                                                               \
  static const ::kestrova::TClassInfo& StaticClassInfo();                                    \
  const ::kestrova::TClassInfo* ClassInfo() const override { return &StaticClassInfo(); }    \
  static void DeclareProperties(::kestrova::TPropertyBuilder<Class>& p);

#define KS_PUBLISH_CONCAT2(a, b) a##b
#define KS_PUBLISH_CONCAT(a, b) KS_PUBLISH_CONCAT2(a, b)

//! In the class's .cpp: the body that follows declares its published properties through the
//! builder named p; the class is registered under its name at start-up.
#define KS_PUBLISH(Class, p)                                                                   \
  const ::kestrova::TClassInfo& Class::StaticClassInfo() {                                     \
    static const ::kestrova::TClassInfo& info = ::kestrova::BuildClassInfo<Class>(#Class);     \
    return info;                                                                               \
  }                                                                                            \
  [[maybe_unused]] static const bool KS_PUBLISH_CONCAT(ks_published_, __LINE__) =              \
      ::kestrova::RegisterClassInfo(Class::StaticClassInfo());                                 \
  void Class::DeclareProperties([[maybe_unused]] ::kestrova::TPropertyBuilder<Class>& p)

//! Beside an enumeration (in its namespace): the names of its values in ordinal order.
#define KS_ENUM_TYPE(E, ...)                                                          \
  inline const ::kestrova::TEnumTypeInfo& KsEnumTypeInfo(E*) {                        \
    static const ::kestrova::TEnumTypeInfo info(#E, {__VA_ARGS__});                   \
    return info;                                                                      \
  }
