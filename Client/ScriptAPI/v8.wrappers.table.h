// v8.wrappers.table.h - the script API's registration as data: a row per script class (its
// position, script name, native class, base, the position of its chain and the counts of its
// members), a row per member (class, kind, name, declaration text, async flag and the plain
// function that binds it) and a row per global function. The rows are in
// v8.wrappers.classes.cpp, their walk, RegisterScriptTable, in v8.wrappers.table.cpp; each
// family of classes keeps its member rows in a block of its own
// (Client/ScriptAPI/README.md says how a family adds its rows).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "Client.Export.h"
#include "v8.Binding.h"

namespace kestrova {

class Tv8Engine;
template <class T>
class TClassTemplate;

//! What one member row registers on its class's chain.
enum class TScriptMemberKind : uint8_t {
  Constructor,
  Function,
  StaticFunction,
  Property,
  StaticProperty,
  IndexedProperty,
  NamedProperty,
  Constant,
  Inherits,
  TypeDefine,
  TypeDefines,
  //! The family's binding of the class's whole chain (constructor first), until its member rows
  //! come.
  Chain,
};

struct TScriptMemberRow;
//! Registers one member row on the template of its class (a TClassTemplate<T> of the class row's
//! native class): one registration call, with the row's name, declaration and async flag.
using TScriptMemberBind = void (*)(TClassTemplate<void>* classTemplate, const TScriptMemberRow& row);
//! Adds the class of a class row to the engine under its script name.
using TScriptClassAdd = TClassTemplate<void>* (*)(Tv8Engine* engine, const std::string& name);

//! One member of one script class.
struct TScriptMemberRow {
  const char* Class;        //!< the script class
  TScriptMemberKind Kind;
  const char* Name;         //!< the member's name ("" for a constructor, the handlers, a type define)
  const char* Declaration;  //!< the declaration text as stored ("" for none)
  bool Async;               //!< the member answers a promise
  TScriptMemberBind Bind;
};

//! The numbers of registration calls of each kind in one class's chain, besides its constructor
//! and its base link.
struct TScriptMemberCounts {
  int32_t Functions, StaticFunctions, Properties, StaticProperties, Indexed, Named, Constants, TypeDefine,
      TypeDefines;
  bool operator==(const TScriptMemberCounts&) const = default;
};

//! One script class.
struct TScriptClassRow {
  int32_t Position;           //!< in the engine's class list, from 1
  int32_t Chain;              //!< the position of its chain in the member registration, from 1
  const char* Name;           //!< the script class name
  const char* Native;         //!< the native class the finished class binds
  const char* Base;           //!< the base script class, "" for none
  const char* Family;         //!< the family whose member rows fill the class
  TScriptMemberCounts Counts; //!< the finished chain's counts
  TScriptClassAdd Add;        //!< adds the class with the native class it binds today
};

//! One global function, registered between two chains.
struct TScriptGlobalRow {
  const char* Name;
  void (*Bind)(Tv8Engine* engine, const TScriptGlobalRow& row);
};

//! A family of classes: its member rows, and whether its classes' counts are still expected not
//! to match (the family has not landed).
struct TScriptFamily {
  const char* Name;
  std::span<const TScriptMemberRow> (*Rows)();
  bool CountsPending;
};

//! A declaration the developer declarations grow by right after the chain of a class
//! (developer mode only): the base declarations, an interface generated from the class's
//! template, or a fixed text.
struct TScriptDeclarationRow {
  const char* After;  //!< the class whose chain it follows
  std::string (*Text)(const TClassTemplate<void>& classTemplate);
};

//! The tables RegisterScriptClasses walks: classes in class-list order, families, global
//! functions, the chain after which the global functions are registered, and the developer
//! declarations.
struct TScriptTable {
  std::span<const TScriptClassRow> Classes;
  std::span<const TScriptFamily> Families;
  std::span<const TScriptGlobalRow> Globals;
  int32_t GlobalsAfterChain;
  std::span<const TScriptDeclarationRow> Declarations{};
};

//! The script API's table (v8.wrappers.classes.cpp).
KS_CLIENT_API const TScriptTable& ScriptTable();
//! Walks a table over the engine: adds every class in class order, binds every class's member
//! rows chain by chain (each chain begins with its constructor), the global functions after
//! their chain, then exports the classes. A failing row ends the walk with its exception, and
//! the classes are not exported. With developerDeclarations, each declaration row's text is
//! appended to it right after the chain it follows; without, none is built.
KS_CLIENT_API void RegisterScriptTable(Tv8Engine* engine, const TScriptTable& table,
                                       std::string* developerDeclarations = nullptr);

//! The template of a member row's class as the template of its native class.
template <class T>
TClassTemplate<T>* As(TClassTemplate<void>* classTemplate) {
  return static_cast<TClassTemplate<T>*>(classTemplate);
}
//! The Add of a class row whose native class is T.
template <class T>
TClassTemplate<void>* AddScriptClass(Tv8Engine* engine, const std::string& name) {
  return engine->AddClass<T>(name);
}

//! The rows of the developer declarations (v8.wrappers.declarations.cpp).
KS_CLIENT_API std::span<const TScriptDeclarationRow> ScriptDeclarationRows();

// The member rows of each family (a file or a block of its own each).
KS_CLIENT_API std::span<const TScriptMemberRow> SessionMemberRows();
KS_CLIENT_API std::span<const TScriptMemberRow> RecordMemberRows();
KS_CLIENT_API std::span<const TScriptMemberRow> ClassMemberRows();
KS_CLIENT_API std::span<const TScriptMemberRow> QueryMemberRows();
KS_CLIENT_API std::span<const TScriptMemberRow> FileMemberRows();
KS_CLIENT_API std::span<const TScriptMemberRow> ApplicationMemberRows();
KS_CLIENT_API std::span<const TScriptMemberRow> OSMemberRows();
KS_CLIENT_API std::span<const TScriptMemberRow> ServiceMemberRows();
KS_CLIENT_API std::span<const TScriptMemberRow> UIMemberRows();
KS_CLIENT_API std::span<const TScriptMemberRow> ViewMemberRows();
KS_CLIENT_API std::span<const TScriptMemberRow> AttributeMemberRows();
KS_CLIENT_API std::span<const TScriptMemberRow> RightMemberRows();

}  // namespace kestrova
