// v8.wrappers.classes.cpp - the member rows of the script API's registration table, a block per
// family (the table and its walk: v8.wrappers.table.cpp): the members built so far; a class whose
// family has not landed has a constructor that raises saying so, and a class scripts never
// construct refuses with its own text (ConstructorRefusals, v8.wrappers.Frame.cpp).
#include "v8.wrappers.classes.h"

#include <cmath>

#include "Client.DataClass.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.DataRecord.h"
#include "Client.DataRecord.Versions.h"
#include "Client.DataRecords.h"
#include "Client.Localization.h"
#include "Client.Remark.h"
#include "Client.Security.h"
#include "Client.Session.Context.h"
#include "Client.SystemGenerator.h"
#include "Common.Data.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.JS.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Variants.h"
#include "v8.Errors.h"
#include "v8.wrappers.Files.h"
#include "v8.wrappers.KeyValueStorages.h"
#include "v8.wrappers.table.h"
#include "Client.Application.h"
#include "Client.Attributes.h"
#include "Client.Font.h"
#include "Client.Margins.h"
#include "Client.Command.h"
#include "Client.DataRecord.h"
#include "Client.DocumentFile.h"
#include "Client.DocumentFiles.h"
#include "Client.Session.h"
#include "Client.Storage.h"
#include "Client.Application.Navigation.h"
#include "Client.UI.Manager.h"
#include "Client.UI.View.h"
#include "Common.Parameters.h"
#include "Common.Query.Model.h"
#include "Common.Summary.h"
#include "Common.Sorting.h"
#include "Common.Grouping.h"
#include "Common.Filtering.h"
#include "v8.Binding.h"

namespace kestrova {

// Raises in place of returning a value, so a lambda that promises a Variant can consist of this
// call alone. The class goes first and the member second: the pair "__class" and "name" gives "The
// member name of __class is not built yet."
void NotBuiltMember(const char* cls, const std::string& member) {
  throw Exception(std::string("The member ") + member + " of " + cls + " is not built yet.");
}

namespace {

//! A constructor that refuses: the class's members come with later work.
template <class C>
[[noreturn]] C* NotBuilt(const std::string& what) {
  throw Exception(what + " is not built yet.");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The session's members that the script API defines

TSystemGenerator* TSystemGeneratorJS::_new(Tv8Context* context, const std::string& name) {
  // The lookup can come up empty in three ways: the session has no generator list, the list has no
  // generator of that name, or what it finds is not a TSystemGenerator. The conditional covers the
  // first and dynamic_cast turns the other two into a null pointer, so the single test below
  // serves all three.
  const TRef<TSystemGenerators> generators = ScriptSession(context).GetSystemGenerators();
  const TRef<IGenerator> found = generators ? generators->GetByName(name) : TRef<IGenerator>();
  auto* generator = dynamic_cast<TSystemGenerator*>(found.get());
  // Raising here keeps a null pointer from reaching the script as if it were a constructed object.
  // The requested name fills the %s, so for a generator called Invoice the text starts "Generator
  // Invoice does not exist."
  if (!generator)
    throw Exception(Format("Generator %s does not exist. If you have just created or modified this generator, please "
                           "restart the application.",
                           {Variant(name)}));
  // Constructing a Generator in a script therefore creates nothing: the script gets the object
  // that GetByName found. A change made through it, such as a new increment, is made on that
  // object and not on a private copy.
  return generator;
}

// The Generator's nextValue row passes this function's address straight to the registration, which
// is why it takes a context it does not use: a bound member receives the context first and the
// native object second. The value comes from NextValue alone, as a Variant.
Variant TSystemGeneratorJS::_next_value(Tv8Context*, TSystemGenerator* self) { return self->NextValue(); }

// Reached through the lambda of the Generator's reset row. The start value is a 32-bit integer
// because that row binds the argument as int32_t, so a script's number has gone through that
// conversion before it gets here.
void TSystemGeneratorJS::_reset(Tv8Context*, TSystemGenerator* self, int32_t start) { self->Reset(start); }

namespace {

using K = TScriptMemberKind;
using R = TScriptMemberRow;
using T = TClassTemplate<void>;

//! A constructor that refuses as the class's row of ConstructorRefusals says.
template <class C>
void RefusedNew(T* t, const R& row) {
  // The class name from the row is what selects the refusal text, so one template serves every
  // KS_REFUSED row. The constructor is bound without argument types and without a declaration.
  // Members of the same class are unaffected: a refused class such as Storage still has its
  // properties, since its objects reach scripts from other members.
  As<C>(t)->template New<>(Refused<C>(row.Class));
}

//! A constructor of objects made for the calling script's session and bound to its context.
template <class C>
void SessionBoundNew(T* t, const R& row) {
  // Shared by the classes whose constructor takes no script arguments, TransactionScope and
  // AppArguments. The factory receives the context, the class name and an opaque pointer and needs
  // just the first, from which it finds the session.
  As<C>(t)->template New<>(
      [](Tv8Context* c, const std::string&, void*) {
        // The native object is given a pointer to the session of the calling script, so C needs a
        // constructor that accepts one. A script running in a second session gets an object that
        // works on that session, because ScriptSession is asked at each construction and not at
        // registration.
        auto* made = ::kestrova::New<C>(&ScriptSession(c));
        // The context is set after construction because the constructor call above passes the
        // session alone. It has to happen before the return, since from then on the script can use
        // the object.
        made->js_context(c);
        return made;
      },
      row.Declaration);
}

//! A declaration line without a member behind it.
template <class C>
void TypeDefineRow(T* t, const R& row) {
  // Only the declaration is read from the row; its name stays empty. Nothing callable is added to
  // the class, so the text has to describe something another row or the prelude provides, such as
  // a second call form or the length of a list.
  As<C>(t)->TypeDefine(row.Declaration);
}

//! A one-character text constant, fixed at registration.
template <class C, char Value>
void ConstantRow(T* t, const R& row) {
  // The character is a template argument, so each constant gets its own plain function whose
  // address fits the row. The count form of the string constructor makes a text of one character:
  // '/' becomes "/". No declaration is passed, so a constant that the type checker must know needs
  // a TypeDefine row beside it.
  As<C>(t)->template Const<std::string>(row.Name, std::string(1, Value));
}

//! The declarations of the array methods a collection class has over its element class, the
//! last call of its chain in every mode.
template <class C>
void CollectionDefines(T* t, const R& row) {
  // Maps a collection's script class to its element class and to the array methods that must not
  // be declared for it. It is static, so the vectors are built on the first call and reused by the
  // later ones, whichever class asks. Each native class has its own instantiation and with it its
  // own copy of the table.
  static const struct {
    // The script name of the list class, which is the search key. It must be spelled exactly as in
    // the KS_COLLECTION row, including leading underscores: "__apps" is found, "Apps" is not.
    const char* Collection;
    // The script name of the element type that the generated declarations use. It can differ from
    // the class's registered name: the list "__apps" is declared over "App", while the class row
    // is called "__app".
    const char* Element;
    // Method names left out of the generated text. For "__grantees" this includes "add", because
    // that class has its own add row with a declaration of its own, taking a name or a grantee and
    // a label. "Storages" does not list "add", and its add row has an empty declaration.
    std::vector<std::string> Omitted;
  } collections[] = {
      {"Storages", "Storage", {"findRecursive", "forEachRecursive"}},
      {"__records", "__record", {"findRecursive", "forEachRecursive"}},
      {"__grantees", "__grantee", {"add", "findRecursive", "forEachRecursive"}},
      {"Attributes", "Attribute", {}},
      {"DocumentFiles", "DocumentFile", {"add"}},
      {"__apps", "App", {}},
  };
  // A linear search is enough for a handful of entries that is walked once per collection at
  // registration. Wrapping the key in a string_view makes the comparison one of text; two equal
  // literals in different places need not share an address, so comparing pointers could miss a
  // match.
  for (const auto& c : collections)
    if (std::string_view(c.Collection) == row.Class) {
      // The generated text goes in through TypeDefines, which the class counts keep apart from
      // single type defines: "__records" expects one such call and no TypeDefine. For the row
      // "__grantees" the call is made with the element "__grantee" and its three omitted names.
      As<C>(t)->TypeDefines(JSGenerate_ClassArrayManipulationMethodsTypeDefines(c.Element, c.Omitted));
      return;
    }
  // Reached when a KS_COLLECTION row names a class the table above lacks. A new collection
  // therefore needs both the row and an entry; with the row alone, registration stops here with
  // the class's name instead of leaving its array methods undeclared.
  throw EAssertionFailed(std::string("The script class ") + row.Class + " is no collection class");
}
// The script name is used twice, as the row's class and as the key into the table of
// CollectionDefines, so one spelling has to suit both. The native class picks the instantiation
// and is the one kClasses names for that class, for example TDataRecords for "__records".
#define KS_COLLECTION(cls, native) {cls, K::TypeDefines, "", "", false, &CollectionDefines<native>}

//! A family's whole chain, bound by its own function.
template <void (*Bind)(T*)>
void WholeChain(T* t, const R&) {
  // The binder is a template argument, so each instantiation is an ordinary function with a row's
  // signature. The row itself is ignored, which means that names, declarations and order of the
  // members are decided inside the binder, and that a single row can add many members.
  Bind(t);
}

//! The base link of a class of native class C to the class the row names, of native class B (a
//! placeholder's until the family lands).
template <class C, class B = C>
void InheritsRow(T* t, const R& row) {
  // The base is found by the script name in the row's name slot, together with its native type B.
  // The second numbers in kClasses put each base before the classes derived from it: "__record" is
  // 27, "__log" 30 and "__grantee" 32, and "View" at 76 comes before "TopmostView" at 77. Keep
  // that order when a derived class is added.
  As<C>(t)->Inherits(t->_engine->GetClass<B>(row.Name));
}

//! The rows of classes whose family has not landed: the constructor alone.
#define KS_REFUSED(cls, native) {cls, K::Constructor, "", "", false, &RefusedNew<native>}
// The bind argument is a bare function name; the macro takes its address as a template argument,
// so it has to be a function with linkage that accepts a T pointer and not a lambda stored in a
// variable. The empty name and declaration are never looked at by WholeChain.
#define KS_CHAIN(cls, bind) {cls, K::Chain, "", "", false, &WholeChain<&bind>}
#define KS_INHERITS(cls, base) {cls, K::Inherits, base, "", false, &InheritsRow<TNotBuiltJS>}
// The base's script name travels in the slot that holds a member's name in other rows. Both native
// classes are spelled out because the link is typed on both sides: the row for "__log" pairs
// TLogChange with TDataRecord.
#define KS_INHERITS_OF(cls, native, base, baseNative) \
  {cls, K::Inherits, base, "", false, &InheritsRow<native, baseNative>}
// A member over one expression of the native object s: a read-only property, a property whose
// setter runs a statement over the value v, and a method without arguments or result.
#define KS_GET(cls, C, V, name, declaration, get)                                                       \
  {cls, K::Property, name, declaration, false, [](T* t, const R& r) {                                 \
     As<C>(t)->Property<V>(r.Name, [](Tv8Context*, C* s) -> V { return get; }, {}, r.Declaration);   \
   }}
// The get and set arguments are pasted into lambdas, so they must use exactly the names s for the
// object and v for the new value. With V as int32_t, "startWith" set to 5 runs s->SetStart(5). A
// comma outside parentheses would split a macro argument in two, so an expression such as a
// template with two types needs parentheses around it.
#define KS_GETSET(cls, C, V, name, declaration, get, set)                                               \
  {cls, K::Property, name, declaration, false, [](T* t, const R& r) {                                 \
     As<C>(t)->Property<V>(                                                                            \
         r.Name, [](Tv8Context*, C* s) -> V { return get; }, [](Tv8Context*, C* s, const V& v) { set; }, \
         r.Declaration);                                                                               \
   }}
// The call is pasted as a statement and its result, if it has one, is dropped, because the member
// is bound as returning void. A method with arguments or a result needs a written-out row, as the
// Generator's reset and nextValue have.
#define KS_DO(cls, C, name, declaration, call)                                                          \
  {cls, K::Function, name, declaration, false, [](T* t, const R& r) {                                 \
     As<C>(t)->Function<void>(r.Name, [](Tv8Context*, C* s) { call; }, r.Declaration, r.Async);       \
   }}

//! The element at the index as its script object; undefined outside the list.
Variant ElementAt(TRecords* list, int32_t index) {
  // The order of the tests matters: Get is reached only for an index from 0 to Count() - 1. With
  // three elements, indexes 0, 1 and 2 give objects, while -1 and 3 give the empty Variant and do
  // not touch the list. An empty list has no valid index at all.
  return index >= 0 && index < list->Count() ? TTypeHelper::ObjectToVariant(list->Get<TRecord>(index)) : Variant();
}

//! Deletes the element at the index; nothing outside the list.
void DeleteAt(TRecords* list, int32_t index) {
  // Uses the same bounds as ElementAt, so what can be read can be deleted. With three elements,
  // index 3 or -1 leaves the list as it is and raises nothing; after a successful delete of index
  // 0 the caller must expect a shorter list and read the count again.
  if (index >= 0 && index < list->Count()) list->Delete(index);
}

//! The indexed access of a list class of native class L: its elements, undefined outside it, and
//! the script's delete operator deleting the element at the index.
template <class L>
void ListElementsRow(T* t, const R& r) {
  // The four functions are, in order, the reader, the writer, the count and the deleter. The null
  // writer leaves scripts no way to assign an element. The cast names TRecords explicitly, so the
  // Count that is looked up does not depend on what L declares itself, and it is the count
  // ElementAt and DeleteAt check against.
  As<L>(t)->template IndexedProperty<Variant>(
      [](Tv8Context*, L* s, int32_t i) { return ElementAt(s, i); }, nullptr,
      [](Tv8Context*, L* s) { return static_cast<TRecords*>(s)->Count(); },
      [](Tv8Context*, L* s, int32_t i) { DeleteAt(s, i); }, r.Declaration);
}

//! An archival period's bound as the storage keeps it: the date without its time.
TDateTime ArchivalDate(const Tv8DateTime& value) { return std::trunc(static_cast<TDateTime>(value)); }

//! A connection password as scripts read it: the node's mask of a stored one, else the empty
//! text, so that one a script set is never handed back in clear.
std::string ScriptPassword(const std::string& held) {
  // Just one text passes through unchanged, the mask itself. Any other held value, and an empty
  // one as well, reads as empty, so a script cannot tell a password it has just set from one that
  // is missing.
  return held == kMaskedStoragePasswordText ? held : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The member rows, a block per family. A family adds its rows in its block, in the order of its
// chains; the walk binds them class by class.

// The script object Kestrova and the second sessions of scripts.
std::span<const TScriptMemberRow> SessionMemberRows() {
  using S = TKestrovaJS;
  // The array is static because the function returns a view of it and not a copy: a local array
  // would be gone before the walk reads it. The rows of a class stand together with the
  // constructor first. For Kestrova they amount to seven static functions and three static
  // properties, the numbers its line in kClasses expects.
  static const R rows[] = {
      KS_REFUSED("Kestrova", S),
      {"Kestrova", K::StaticProperty, "rootDir", "", false,
       [](T* t, const R& r) {
         // A static property, so the getter receives the context and no object. The empty braces
         // stand where a setter would go. The result is bound by value, so the references taken
         // inside the lambda do not outlive it.
         As<S>(t)->StaticProperty<std::string>(
             r.Name,
             [](Tv8Context* c) {
               // The directory configured in the environment has priority, and it is returned as
               // it stands. Only when that text is empty does the session's applications directory
               // decide the answer.
               const std::string& root = Environment().AppsAndClassRootDir();
               if (!root.empty()) return root;
               const std::string& apps = ScriptSession(c).AppsRootDir();
               // Cuts the last five characters off the applications directory. A text of 12
               // characters gives its first 7. The length test comes first because size() - 5 is
               // unsigned: for a text of 3 characters it would wrap to a huge number, so a text of
               // five characters or fewer is returned whole.
               return apps.size() > 5 ? apps.substr(0, apps.size() - 5) : apps;
             },
             {}, r.Declaration);
       }},
      {"Kestrova", K::StaticProperty, "jsHighPriority", "", false,
       [](T* t, const R& r) {
         // HighPriority is overloaded, without an argument to read and with one to write. The flag
         // is kept by the context that runs the script, so reading or setting it in one context
         // goes to that context's own state.
         As<S>(t)->StaticProperty<bool>(
             r.Name, [](Tv8Context* c) { return c->HighPriority(); },
             [](Tv8Context* c, const bool& v) { c->HighPriority(v); }, r.Declaration);
       }},
      {"Kestrova", K::StaticProperty, "safeMode", "", false,
       [](T* t, const R& r) {
         // Unlike the priority flag, this one is a static member of the native class and the
         // context is ignored. A script that changes it changes what scripts in other contexts
         // read as well.
         As<S>(t)->StaticProperty<bool>(
             r.Name, [](Tv8Context*) { return S::_safeMode; }, [](Tv8Context*, const bool& v) { S::_safeMode = v; },
             r.Declaration);
       }},
      // The loader hooks of the prelude: registered without declaration texts, scripts do not
      // call them.
      {"Kestrova", K::StaticFunction, "downloadDataClass", "", false,
       [](T* t, const R& r) {
         // The first template type is the result and the rest are the script arguments in order:
         // two texts and an object, answered by a boolean. The types must match the signature of
         // _download_data_class, whose address is passed directly instead of through a lambda.
         As<S>(t)->StaticFunction<bool, std::string, std::string, TRef<Tv8JsObject>>(r.Name, &S::_download_data_class,
                                                                                     r.Declaration, r.Async);
       }},
      {"Kestrova", K::StaticFunction, "loadModule", "", false,
       [](T* t, const R& r) {
         // Takes one text and an object, where downloadDataClass takes two texts. The object
         // arrives as a counted reference, so it stays alive for as long as the native side keeps
         // that reference.
         As<S>(t)->StaticFunction<bool, std::string, TRef<Tv8JsObject>>(r.Name, &S::_load_module, r.Declaration,
                                                                       r.Async);
       }},
      {"Kestrova", K::StaticFunction, "downloadModule", "", false,
       [](T* t, const R& r) {
         // Four texts and then the object. They are all of one type, so the compiler cannot notice
         // two of them exchanged; a change to the order has to be made in _download_module and in
         // the prelude's call together.
         As<S>(t)->StaticFunction<bool, std::string, std::string, std::string, std::string, TRef<Tv8JsObject>>(
             r.Name, &S::_download_module, r.Declaration, r.Async);
       }},
      {"Kestrova", K::StaticFunction, "logInfo", "static logInfo(text: any, clickHandler?: ()=>any): void", false,
       [](T* t, const R& r) {
         // The three log functions share S::_log and differ in its second argument alone: 0 for an
         // information, 1 for a warning, 2 for an error. Both script arguments are Variants, since
         // the text may be of any type and the click handler may be left out.
         As<S>(t)->StaticFunction<void, Variant, Variant>(
             r.Name, [](Tv8Context* c, const Variant& x, const Variant& h) { S::_log(c, 0, x, h); }, r.Declaration,
             r.Async);
       }},
      {"Kestrova", K::StaticFunction, "logWarning", "static logWarning(text: any, clickHandler?: ()=>any): void", false,
       [](T* t, const R& r) {
         // Passes the level 1, between logInfo's 0 and logError's 2. The level is fixed in the
         // lambda, so a script selects it by the name it calls and cannot pass another one.
         As<S>(t)->StaticFunction<void, Variant, Variant>(
             r.Name, [](Tv8Context* c, const Variant& x, const Variant& h) { S::_log(c, 1, x, h); }, r.Declaration,
             r.Async);
       }},
      {"Kestrova", K::StaticFunction, "logError", "static logError(text: any, clickHandler?: ()=>any): void", false,
       [](T* t, const R& r) {
         // Passes the level 2. As in the two rows before, no template type stands for the level,
         // so the script-facing signature stays at text and handler.
         As<S>(t)->StaticFunction<void, Variant, Variant>(
             r.Name, [](Tv8Context* c, const Variant& x, const Variant& h) { S::_log(c, 2, x, h); }, r.Declaration,
             r.Async);
       }},
      {"Kestrova", K::StaticFunction, "openAI", "static openAI(model: string, messages: any[]): any", false,
       [](T* t, const R& r) {
         // The member returns a promise itself, which is why the row's asynchronous mark is false;
         // compare "execAsync" of OS, whose row sets the mark. The messages come as one Variant
         // because the declared array may hold elements of any type.
         As<S>(t)->StaticFunction<TRef<Tv8Promise>, std::string, Variant>(r.Name, &S::_open_ai, r.Declaration, r.Async);
       }},

      // A second session of the script, and the stretch of code that works with it.
      {"Session", K::Constructor, "", "constructor( system: string, user: string, password: string )", false,
       [](T* t, const R& r) {
         // The three texts are system, user and password in that order, as the declaration lists
         // them. All are strings, so an exchange would compile without a word. The lambda drops
         // the class name and the opaque pointer and hands the rest to TSessionJS::_new, where the
         // actual sign-in logic belongs.
         As<TSessionJS>(t)->New<std::string, std::string, std::string>(
             [](Tv8Context* c, const std::string&, void*, const std::string& system, const std::string& user,
                const std::string& password) { return TSessionJS::_new(c, system, user, password); },
             r.Declaration);
       }},
      {"Session", K::Property, "isValid", "readonly isValid: boolean", false,
       [](T* t, const R& r) {
         // Asks the object each time it is read instead of storing an answer at construction, so a
         // script that checks isValid later sees the state of that moment. There is no setter.
         As<TSessionJS>(t)->Property<bool>(
             r.Name, [](Tv8Context*, TSessionJS* s) { return s->_valid(); }, {}, r.Declaration);
       }},
      {"SessionContext", K::Constructor, "", "constructor(session: Session)", false,
       [](T* t, const R& r) {
         // The argument is bound as a pointer to the native session object, so the script passes a
         // Session and the lambda receives its TSessionJS. The result is a separate object whose
         // close method ends the stretch of code that works with that session.
         As<TSessionContextJS>(t)->New<TSessionJS*>(
             [](Tv8Context* c, const std::string&, void*, TSessionJS* const& session) {
               return TSessionContextJS::_new(c, session);
             },
             r.Declaration);
       }},
      {"SessionContext", K::Function, "close", "close(): void", false,
       [](T* t, const R& r) {
         // Closing is an explicit member because the end of a script block gives native code no
         // signal. The method takes nothing and returns nothing; which session it leaves is known
         // to the object made by the constructor above.
         As<TSessionContextJS>(t)->Function<void>(
             r.Name, [](Tv8Context*, TSessionContextJS* s) { s->_close(); }, r.Declaration, r.Async);
       }},
  };
  // The array converts to a span that holds its address and its length. That stays valid for the
  // rest of the program because the rows have static storage, and a later call returns the same
  // rows without building them again.
  return rows;
}

// Records, record lists, grantees, notes and the change log.
std::span<const TScriptMemberRow> RecordMemberRows() {
  using N = TRemark;
  using NL = TRemarks;
  using GR = TGrantee;
  using GRL = TGrantees;
  // Rows of one class stay together, and a constructor or chain row opens each class. Lists come
  // after their elements, and inheritance links follow the constructor. As an example of the
  // counting, "__grantee" has two functions, six properties and three static properties here,
  // which is what its line in kClasses says; a row added here needs that count raised too.
  static const R rows[] = {
      // The notes of a record: a note is saved when added and never changed.
      KS_REFUSED("Note", N),
      KS_GET("Note", N, TGrantee*, "creator", "readonly creator: __grantee", dynamic_cast<TGrantee*>(s->GetCreator().get())),
      KS_GET("Note", N, std::string, "text", "readonly text: string", s->GetRemarkAsText()),
      KS_GET("Note", N, Tv8DateTime, "remarkDate", "readonly remarkDate: Date", Tv8DateTime(s->GetRemarkDate())),
      KS_DO("Note", N, "save", "save(): void", s->Save()),
      KS_DO("Note", N, "delete", "delete(): void", s->Delete()),
      KS_REFUSED("Notes", NL),
      {"Notes", K::Function, "add", "add(text: string): Note", false,
       [](T* t, const R& r) {
         // The text is the only argument; the note object is made by TRemarksJS::_add and returned
         // to the script. The lambda exists because _add takes the list and the text but no
         // context, while a bound member receives the context first.
         As<NL>(t)->Function<N*, std::string>(
             r.Name, [](Tv8Context*, NL* s, const std::string& text) { return TRemarksJS::_add(s, text); },
             r.Declaration, r.Async);
       }},
      {"Notes", K::IndexedProperty, "", "[Symbol.iterator](): Iterator<Note>", false, &ListElementsRow<NL>},
      {"Notes", K::TypeDefine, "", "readonly length: number", false, &TypeDefineRow<NL>},
      KS_CHAIN("__record_field", BindRecordFieldChain),
      KS_CHAIN("__record_row", BindDataRowChain),
      KS_CHAIN("__record_data", BindDataChain),
      KS_CHAIN("__record", BindRecordChain),
      KS_CHAIN("__records", BindRecordsChain),
      KS_COLLECTION("__records", TDataRecords),
      KS_CHAIN("__record_array", BindRecordsArrayChain),
      // A change-log entry: made and saved by its constructor, or a record of a log class.
      KS_CHAIN("__log", BindLogChain),
      KS_INHERITS_OF("__log", TLogChange, "__record", TDataRecord),
      KS_REFUSED("__logs", TLogChanges),
      KS_INHERITS_OF("__logs", TLogChanges, "__records", TDataRecords),
      // Read only: a change log is the node's, so its entries are never deleted through it.
      {"__logs", K::IndexedProperty, "", "", false,
       [](T* t, const R& r) {
         // The entry as a record, so that it resolves to its log class's script class as any record.
         As<TLogChanges>(t)->IndexedProperty<TDataRecord*>(
             [](Tv8Context*, TLogChanges* s, int32_t i) {
               // The bounds test protects Get from an index of -1 or one equal to Count(). Outside
               // the list the answer is a null record pointer, where the lists bound by
               // ListElementsRow give an empty Variant; the difference comes from binding the
               // element as a record pointer and not as a Variant.
               return i >= 0 && i < s->Count() ? s->Get<TDataRecord>(i) : nullptr;
             },
             nullptr, [](Tv8Context*, TLogChanges* s) { return s->Count(); }, nullptr, r.Declaration);
       }},
      // The grantees' classes: scripts derive from them; constructing grantees comes with their
      // wrappers.
      KS_REFUSED("__grantee", TGrantee),
      KS_INHERITS_OF("__grantee", TGrantee, "__record", TDataRecord),
      KS_GET("__grantee", GR, bool, "isGroup", "readonly isGroup: boolean", s->IsGroup()),
      KS_GET("__grantee", GR, bool, "isRoot", "readonly isRoot: boolean", s->IsRoot()),
      KS_GET("__grantee", GR, bool, "isAdministrator", "readonly isAdministrator: boolean", s->IsAdministrator()),
      KS_GET("__grantee", GR, bool, "isDeveloper", "readonly isDeveloper: boolean", s->IsDeveloper()),
      KS_GET("__grantee", GR, TGrantees*, "members", "readonly members: __grantees", s->GetGranteeMembers()),
      KS_GET("__grantee", GR, TGrantees*, "memberOf", "readonly memberOf: __grantees", s->GetGranteeMemberOf()),
      {"__grantee", K::Function, "isMemberOf", "isMemberOf( group: string | __grantee ): boolean", false,
       [](T* t, const R& r) {
         // The group is a Variant because the declaration accepts either a name or a grantee
         // object, and _is_member_of has to sort out which one it got. The function's address is
         // passed directly, so it takes the context, the grantee and the Variant in that order.
         As<GR>(t)->Function<bool, Variant>(r.Name, &TGranteeJS::_is_member_of, r.Declaration, r.Async);
       }},
      {"__grantee", K::Function, "resetPassword", "resetPassword(newPassword: string): void", false,
       [](T* t, const R& r) {
         // Binds the new password as a single text on the grantee it is called on. There is no
         // result, so a script learns of a failure only by an exception and must not wait for a
         // false.
         As<GR>(t)->Function<void, std::string>(r.Name, &TGranteeJS::_reset_password, r.Declaration, r.Async);
       }},
      {"__grantee", K::StaticProperty, "everyone", "static readonly everyone: __grantee", false,
       [](T* t, const R& r) { As<GR>(t)->StaticProperty<TGrantee*>(r.Name, &TGranteeJS::_get_everyone, {}, r.Declaration); }},
      {"__grantee", K::StaticProperty, "dev", "static readonly dev: __grantee", false,
       [](T* t, const R& r) { As<GR>(t)->StaticProperty<TGrantee*>(r.Name, &TGranteeJS::_get_dev, {}, r.Declaration); }},
      {"__grantee", K::StaticProperty, "admin", "static readonly admin: __grantee", false,
       [](T* t, const R& r) { As<GR>(t)->StaticProperty<TGrantee*>(r.Name, &TGranteeJS::_get_admin, {}, r.Declaration); }},
      KS_REFUSED("__grantees", TGrantees),
      KS_INHERITS_OF("__grantees", TGrantees, "__records", TDataRecords),
      {"__grantees", K::Function, "__clone", "", false,
       [](T* t, const R& r) {
         // No declaration is passed, so the typed script API does not mention the method, and the
         // leading underscores mark it as one for the prelude. The lambda drops the context
         // because _clone works from the list alone.
         As<GRL>(t)->Function<GRL*>(r.Name, [](Tv8Context*, GRL* s) { return TGranteesJS::_clone(s); });
       }},
      {"__grantees", K::Function, "append", "", false,
       [](T* t, const R& r) {
         // Argument and result are both grantees, so a call can be chained on the element just
         // added. As with __clone, the row passes no declaration text for the method itself.
         As<GRL>(t)->Function<GR*, GR*>(r.Name, [](Tv8Context*, GRL* s, GR* const& grantee) -> GR* {
           // A missing grantee is answered with null before the list is touched. Without this test
           // a null reference would be wrapped and appended, and code that walks the list would
           // meet an element that is not there.
           if (!grantee) return nullptr;
           // The raw pointer is wrapped in a counted reference for the list. The three flags are
           // the same as in the append of Storages, while the list built in ClassStoragesRow
           // passes false for the last one; keep the two append members alike when the flags
           // change.
           s->Append(TRef<TRecord>(grantee), false, false, true);
           return grantee;
         });
       }},
      {"__grantees", K::Function, "add", "add( nameOrGrantee?: string | __grantee, label?: string ): __grantee", false,
       [](T* t, const R& r) {
         // Both arguments are optional in the declaration and therefore Variants, so that an
         // omitted one arrives as an empty value. The first may be a name or a grantee; the
         // decision is left to TGranteesJS::_add.
         As<GRL>(t)->Function<GR*, Variant, Variant>(r.Name, &TGranteesJS::_add, r.Declaration, r.Async);
       }},
      {"__grantees", K::Function, "delete", "", false,
       [](T* t, const R& r) {
         // Neither the list nor the index is passed on, so the outcome cannot depend on which
         // element the script names. The member still takes an index, which keeps its call form
         // equal to the delete of the other lists.
         As<GRL>(t)->Function<void, int32_t>(r.Name, [](Tv8Context*, GRL*, const int32_t&) { TGranteesJS::_delete(); });
       }},
      {"__grantees", K::IndexedProperty, "", "", false,
       [](T* t, const R& r) {
         // Written out instead of using ListElementsRow because of the last function: the shared
         // one would delete the element, while this one goes to the same _delete as the method
         // above. Reading is shared through ElementAt. The qualified Count calls the version of
         // TRecords directly, the class whose bounds ElementAt uses.
         As<GRL>(t)->IndexedProperty<Variant>(
             [](Tv8Context*, GRL* s, int32_t i) { return ElementAt(s, i); }, nullptr,
             [](Tv8Context*, GRL* s) { return s->TRecords::Count(); },
             [](Tv8Context*, GRL*, int32_t) { TGranteesJS::_delete(); }, r.Declaration);
       }},
      KS_COLLECTION("__grantees", TGrantees),
  };
  // As with the other families, the caller gets a view over static rows. The walk can look through
  // them once per class without copying a row.
  return rows;
}

// The descriptors of data classes and their fields.

//! A text of the descriptor's class; empty for a class the session lacks.
template <std::string (IDataClass::*Get)()>
void ClassTextRow(T* t, const R& r) {
  // The getter is a pointer to a member of IDataClass given as a template argument, so a new text
  // property is one row and no new code. The parentheses around the ->* expression are required,
  // because a call binds more tightly than ->* does. The class is tested first, since a descriptor
  // may exist without one.
  As<TDataClassJS>(t)->Property<std::string>(
      r.Name, [](Tv8Context*, TDataClassJS* s) { return s->fDataClass ? (s->fDataClass.get()->*Get)() : std::string(); },
      {}, r.Declaration);
}

//! A flag of the descriptor's class; false for a class the session lacks.
template <bool (IDataClass::*Flag)()>
void ClassFlagRow(T* t, const R& r) {
  // The && both guards the call and gives the default: without a class the right side is not
  // evaluated and the answer is false. A script can therefore not tell a missing class from one
  // without the feature by a flag alone; the text properties, such as classId being empty, help
  // with that.
  As<TDataClassJS>(t)->Property<bool>(
      r.Name, [](Tv8Context*, TDataClassJS* s) { return s->fDataClass && (s->fDataClass.get()->*Flag)(); }, {},
      r.Declaration);
}

//! A member over a script class that does not exist yet: reading or calling it raises saying so.
void ClassNotBuiltPropertyRow(T* t, const R& r) {
  const std::string name = r.Name;
  As<TDataClassJS>(t)->Property<Variant>(
      name, [name](Tv8Context*, TDataClassJS*) -> Variant { NotBuiltMember("__class", name); }, {}, r.Declaration);
}
void ClassNotBuiltFunctionRow(T* t, const R& r) {
  const std::string name = r.Name;
  As<TDataClassJS>(t)->Function<Variant>(
      name, [name](Tv8Context*, TDataClassJS*) -> Variant { NotBuiltMember("__class", name); }, r.Declaration,
      r.Async);
}

//! The class's active storages of one kind as a storage list scripts know: a new list of the
//! session's attachment records, which stay owned by the session's list.
template <TRef<IStorages> (IDataClass::*Get)()>
void ClassStoragesRow(T* t, const R& r) {
  // The member pointer selects the kind of storages, so workingStorages and archiveStorages share
  // this code. The list is made on each read. A script that wants to work with one list should
  // keep the result, because a second read returns another object.
  As<TDataClassJS>(t)->Property<TDataClassStorages*>(
      r.Name,
      [](Tv8Context* c, TDataClassJS* s) -> TDataClassStorages* {
        // Three things can end in null: the descriptor has no class, the session's attachment list
        // is missing or of another type, or no empty copy of it could be made. Each is tested
        // before the next step relies on it.
        if (!s->fDataClass) return nullptr;
        // The session's list serves as the pattern for the result and is not changed. The cast is
        // needed because ScriptEmptyCopy and the property both work with the concrete list class;
        // a list of another type gives null and then a null result.
        auto* attachments = dynamic_cast<TDataClassStorages*>(ScriptSession(c).GetDataClassStorages().get());
        // The copy starts without elements but is made from the session's list, so it is of a kind
        // scripts already know as Storages. A second cast checks the copy's type, since
        // ScriptEmptyCopy does not return TDataClassStorages itself.
        auto* list = attachments ? dynamic_cast<TDataClassStorages*>(ScriptEmptyCopy(attachments)) : nullptr;
        if (!list) return nullptr;
        // A class may answer with no list at all, in which case the result stays empty instead of
        // being null. An element that is not a record is passed over, because only records can be
        // held by the list. The qualified Append calls the TRecords version directly, going past
        // one the storage list may define.
        if (const TRef<IStorages> storages = (s->fDataClass.get()->*Get)())
          for (const TRef<IStorage>& storage : storages->ToArray())
            if (auto* record = dynamic_cast<TRecord*>(storage.get()))
              list->TRecords::Append(TRef<TRecord>(record), false, false, false);
        // The list has been filled by hand and not loaded, so its opened state has to be set
        // explicitly, and after the elements are in. It is set for an empty result too, so that an
        // empty list means there are no storages.
        list->SetOpened(true);
        return list;
      },
      {}, r.Declaration);
}

//! The class's schema on its primary storage as the node reads it in the script's transaction,
//! in its text form.
void ClassSchemaRow(T* t, const R& r) {
  // Serves both schema and schemaAsync: the two rows differ only in their name, declaration and
  // asynchronous mark, which is passed on from the row. A change to the body therefore reaches
  // both forms.
  As<TDataClassJS>(t)->Function<std::string>(
      r.Name,
      [](Tv8Context* c, TDataClassJS* s) {
        // Raised here, with the class's name, because the next statement uses the class twice and
        // would otherwise fail on a null pointer. Unlike the text properties, which answer an
        // empty text, a schema has no sensible empty form.
        if (!s->fDataClass) throw Exception("The class " + s->fClassName + " has no schema: the session lacks it.");
        const TRef<ISchema> schema =
            ScriptTransaction(ScriptSession(c))->Schema(s->fDataClass->GetPrimaryStorage(), s->fDataClass);
        // Read has to come before SaveToString: the schema object is only tied to a storage and a
        // class when it is made, and Read is what fills it. The order also lets a failed read
        // raise before a text is produced.
        schema->Read();
        return schema->SaveToString();
      },
      r.Declaration, r.Async);
}

//! The class's own record, whose security holds the rights on the class; nil for a class that is
//! no record (or one the session lacks), which has no rights to show or change.
TDataRecord* ClassRecord(TDataClassJS* s) { return dynamic_cast<TDataRecord*>(s->fDataClass.get()); }

// Gives the rows of the class descriptor and of its fields. Most descriptor members follow one
// rule: they ask the class held in fDataClass and fall back to an empty text, false or null when
// there is none. The names and the alias are different, as they are kept in the descriptor and
// answer without a class.
std::span<const TScriptMemberRow> ClassMemberRows() {
  using D = TDataClassJS;
  // The counts help when changing this block: 21 functions are expected for "__class", and five
  // have rows of their own, checkRight, grantRights, revokeRights, schema and schemaAsync. The
  // other 16 have to come from the single query row, whose binder adds a whole group. In the same
  // way 24 of the 26 properties are listed here.
  static const R rows[] = {
      {"__class", K::Constructor, "",
       "constructor( dcDBName: string, dcJSname: string, dcAlias: string, parentClass?: __class  )", false,
       [](T* t, const R& r) {
         // The database name and the script name are texts; alias and parent are Variants, so that
         // the code can tell a missing value from a given one. That difference matters further
         // down, where the absence of both makes this object the class's own.
         As<D>(t)->New<std::string, std::string, Variant, Variant>(
             [](Tv8Context* c, const std::string&, void*, const std::string& className, const std::string& jsName,
                const Variant& alias, const Variant& parent) {
               // Starts empty and stays so when the session has no class list or the list lacks
               // the name. An empty reference is not yet an error: a temporary class known to
               // TTemporaryDataClass passes the check as well, and its descriptor is then made
               // without a held class.
               TRef<IDataClass> found;
               if (const TRef<IDataClasses> classes = ScriptSession(c).GetDataClasses())
                 found = classes->GetByName(className);
               // A temporary class is not held: its number is free once its result list goes. A
               // descriptor over no class would fail later and far from its cause. Checked before
               // the object is made, which nothing would free when the check raises.
               KS_ASSERT(found || TTemporaryDataClass::Get(className),
                         Format("Cannot create %s record object because Data Class cannot be found. Data Class "
                                "index is incorect. Please, check JavaScript generation.!",
                                {Variant(className)}));
               // The context makes the object, so it belongs to the script side from the start.
               // The fields are plain assignments and may come in any order, except that the link
               // back from the class has to wait until fDataClass is set.
               D* made = c->New<D>();
               // Two names are kept. This one is the name the class was looked up by, which
               // scripts read as classDatabaseName, and the next is the one they read as
               // className. A descriptor made with "A" and "B" has the database name "A" and the
               // class name "B".
               made->fClassName = className;
               made->fJSName = jsName;
               made->fAlias = V2Str(alias);
               // May be null for a temporary class. The members that use it test for that each
               // time, and the destructor's cast copes with it as well.
               made->fDataClass = found;
               // The Variant is turned back into the native descriptor behind the script object.
               // The field holds a reference to it, so the parent stays alive as long as this
               // descriptor does, and classParent can return a plain pointer.
               made->fParent = TTypeHelper::VariantAsObject<D>(parent);
               // The object a class's module makes for it alone (no alias, no parent) is the
               // class's own; alias copies and the lookup chains' objects are not.
               const auto absent = [](const Variant& v) { return v.IsEmpty() || v.IsNull(); };
               // Both have to be absent: a descriptor with an alias but no parent is a copy, and
               // so is one with a parent but no alias. The inner cast also skips a temporary
               // class, whose fDataClass is null. The class is given a pointer to this object,
               // which the destructor takes back; the two places must be changed together.
               if (absent(alias) && absent(parent))
                 if (auto* dataClass = dynamic_cast<TDataClass*>(made->fDataClass.get()))
                   dataClass->SetJsClassInstance(made);
               // Returns the object with its fields set. All checks that can refuse the class lie
               // before its creation.
               return made;
             },
             r.Declaration);
       }},
      {"__class", K::Property, "classId", "readonly classId: string", false, &ClassTextRow<&IDataClass::GetID>},
      {"__class", K::Property, "className", "readonly className: string", false,
       [](T* t, const R& r) {
         // Returns the script name, fJSName, although a member called fClassName exists; that one
         // is behind classDatabaseName. The value was stored by the constructor, so it is
         // available even when the session lacks the class.
         As<D>(t)->Property<std::string>(r.Name, [](Tv8Context*, D* s) { return s->fJSName; }, {}, r.Declaration);
       }},
      {"__class", K::Property, "classDatabaseName", "readonly classDatabaseName: string", false,
       [](T* t, const R& r) {
         // The name the constructor looked the class up by. It is also the one quoted in the
         // message about a missing schema, so a script can match that message with this property.
         As<D>(t)->Property<std::string>(r.Name, [](Tv8Context*, D* s) { return s->fClassName; }, {}, r.Declaration);
       }},
      {"__class", K::Property, "classAlias", "readonly classAlias: string", false,
       [](T* t, const R& r) {
         // The alias as text, converted once by the constructor. A query over two descriptors of
         // one class can tell them apart by it, while both give the same classDatabaseName.
         As<D>(t)->Property<std::string>(r.Name, [](Tv8Context*, D* s) { return s->fAlias; }, {}, r.Declaration);
       }},
      {"__class", K::Property, "classLabel", "readonly classLabel: string", false, &ClassTextRow<&IDataClass::GetLabel>},
      {"__class", K::Property, "classDescription", "readonly classDescription: string", false,
       &ClassTextRow<&IDataClass::GetDescription>},
      {"__class", K::Property, "classCategory", "readonly classCategory: string", false,
       &ClassTextRow<&IDataClass::GetCategory>},
      {"__class", K::Property, "classIcon", "readonly classIcon: string", false,
       [](T* t, const R& r) {
         // Written out and not built with ClassTextRow because the class gives an icon object and
         // not a text. The script gets the icon's name.
         As<D>(t)->Property<std::string>(
             r.Name,
             [](Tv8Context*, D* s) {
               // There are two empty cases, no class and a class without an icon. The conditional
               // folds the first into an empty icon reference, so the next line has one case to
               // test and both end as an empty text.
               const TRef<IIcon> icon = s->fDataClass ? s->fDataClass->GetIcon() : TRef<IIcon>();
               return icon ? icon->Name() : std::string();
             },
             {}, r.Declaration);
       }},
      {"__class", K::Property, "classParent", "readonly classParent: __class", false,
       [](T* t, const R& r) {
         // Returns the pointer held by fParent, which is null for a descriptor made without a
         // parent. The reference stays with the descriptor, so reading the property does not move
         // ownership.
         As<D>(t)->Property<D*>(r.Name, [](Tv8Context*, D* s) { return s->fParent.get(); }, {}, r.Declaration);
       }},
      // The class's active storages of each kind, as a list of the session's storage records.
      {"__class", K::Property, "workingStorages", "readonly workingStorages: Storages", false,
       &ClassStoragesRow<&IDataClass::GetWorkingStorages>},
      {"__class", K::Property, "archiveStorages", "readonly archiveStorages: Storages", false,
       &ClassStoragesRow<&IDataClass::GetArchiveStorages>},
      {"__class", K::Property, "availableRights", "readonly availableRights: Right[]", false,
       [](T* t, const R& r) {
         // The rights sit on the class's own record, so the descriptor is first turned into that
         // record, which may be null. The context is passed on because the result is a Variant
         // holding script objects, and those are made for a context.
         As<D>(t)->Property<Variant>(
             r.Name, [](Tv8Context* c, D* s) { return AvailableRightsOf(c, ClassRecord(s)); }, {}, r.Declaration);
       }},
      {"__class", K::Property, "maximumRight", "readonly maximumRight: string[]", false,
       [](T* t, const R& r) {
         // Needs no context, unlike its two neighbours: the result is a list of plain texts and
         // not of Right objects. The vector is returned by value, so a script that alters the
         // array does not alter the class.
         As<D>(t)->Property<std::vector<std::string>>(
             r.Name, [](Tv8Context*, D* s) { return MaximumRightsOf(ClassRecord(s)); }, {}, r.Declaration);
       }},
      {"__class", K::Property, "rights", "readonly rights: Right[]", false,
       [](T* t, const R& r) {
         // Differs from availableRights in the question asked: that one lists what the class
         // offers, this one what is held on the class's record. Both go through ClassRecord and so
         // see the same record.
         As<D>(t)->Property<Variant>(
             r.Name, [](Tv8Context* c, D* s) { return RecordRightsOf(c, ClassRecord(s)); }, {}, r.Declaration);
       }},
      // What the logged user holds on the class: the session's class list waives security for
      // itself (it must read every class), so the class record's answer is taken from what the
      // class of classes and the record's own list grant; a missing right, or a class the session
      // lacks, is false, never a failure.
      {"__class", K::Function, "checkRight", "checkRight( right: string ): boolean", false,
       [](T* t, const R& r) {
         // The right is given by its name as text. The answer is found along one of two paths,
         // depending on whether the list that holds the class record has its security switched
         // off.
         As<D>(t)->Function<bool, std::string>(
             r.Name,
             [](Tv8Context*, D* s, const std::string& right) {
               // Answers before the try block: without a class there is nothing to ask. This also
               // keeps the call to CheckRightSilent below from using a null pointer.
               if (!s->fDataClass) return false;
               // The block covers all the steps that ask for rights, so an exception of type
               // Exception from any of them becomes false. Code added to this member that may
               // raise has to stand inside it to keep that promise to scripts.
               try {
                 TDataRecord* record = ClassRecord(s);
                 IDataRecordOwner* list = record ? record->GetDataRecords() : nullptr;
                 // When security applies, the class answers for itself. The same path is taken by
                 // a class that is no record and by a record without a list, because both leave
                 // the list null. From the next line on, record and list are therefore known to be
                 // present, and no further null test is needed for them.
                 if (!list || !list->DisableSecurity()) return s->fDataClass->CheckRightSilent(right, false);
                 // Two shortcuts to yes: the record itself waives security, or the logged user is
                 // an administrator. They come before the rights are put together, so a denial on
                 // the record does not take anything from an administrator.
                 if (record->DisableSecurity() || record->LoggedUserIsAdministrator()) return true;
                 // The class record is itself a record of some class, the class of classes, and
                 // the rights granted there form the starting set. If that class is not a
                 // TDataClass, the set starts empty and only the record's own list can add to it.
                 auto* classes = dynamic_cast<TDataClass*>(record->GetDataClass().get());
                 TRights effective = classes ? classes->ClassEffectiveRights() : TRights();
                 // The record's own list may be missing, in which case the starting set stands
                 // alone. Otherwise its rights for the grantee that the security object names are
                 // added, so a right is held if either source grants it.
                 if (client::TSecurity* own = record->Security())
                   effective += own->EffectiveRights(TRef<IGrantee>(own->Grantee()));
                 // Subtracting has to come after both additions, so that a denial wins over a
                 // grant from either source. If the class of classes grants A, the record grants B
                 // and the record denies B, the set ends as A alone. Done earlier, the removal of
                 // B would be undone by the addition.
                 effective -= record->DataDenyRights();
                 return effective.Check(right);
               } catch (const Exception&) {
                 // Turns a failed check into a plain no, as the member promises a boolean. An
                 // exception that is not an Exception passes through.
                 return false;
               }
             },
             r.Declaration, r.Async);
       }},
      // "__grantee" is the grantees' script class.
      {"__class", K::Function, "grantRights", "grantRights( grantee: __grantee, allow: string[], deny: string[] ): void",
       false,
       [](T* t, const R& r) {
         // Allowed and denied rights are Variants, although the declaration shows text arrays, so
         // GrantRecordRights has to read the arrays itself. There is no result; the change is made
         // on the class's record and shows in the rights property.
         As<D>(t)->Function<void, TGrantee*, Variant, Variant>(
             r.Name,
             [](Tv8Context*, D* s, TGrantee* const& grantee, const Variant& allow, const Variant& deny) {
               // The order is record, grantee, allowed, denied. The last two have one type, so
               // exchanging them would compile and turn grants into denials.
               GrantRecordRights(ClassRecord(s), grantee, allow, deny);
             },
             r.Declaration, r.Async);
       }},
      {"__class", K::Function, "revokeRights", "revokeRights( grantee: __grantee ): void", false,
       [](T* t, const R& r) {
         // Takes the grantee alone, without a list of rights, so it cannot withdraw a single
         // right. To change some of them a script has to grant again with the wanted lists.
         As<D>(t)->Function<void, TGrantee*>(
             r.Name, [](Tv8Context*, D* s, TGrantee* const& grantee) { RevokeRecordRights(ClassRecord(s), grantee); },
             r.Declaration, r.Async);
       }},
      {"__class", K::Property, "isDocumentClass", "readonly isDocumentClass: boolean", false,
       &ClassFlagRow<&IDataClass::IsDocumentClass>},
      {"__class", K::Property, "isCustomClass", "readonly isCustomClass: boolean", false,
       &ClassFlagRow<&IDataClass::IsCustomClass>},
      {"__class", K::Property, "isMemoryClass", "readonly isMemoryClass: boolean", false,
       &ClassFlagRow<&IDataClass::IsMemoryClass>},
      // A class has files exactly when it is a document class.
      {"__class", K::Property, "hasFiles", "readonly hasFiles: boolean", false,
       &ClassFlagRow<&IDataClass::IsDocumentClass>},
      {"__class", K::Property, "hasSecurity", "readonly hasSecurity: boolean", false,
       &ClassFlagRow<&IDataClass::HasSecurity>},
      {"__class", K::Property, "hasDetails", "readonly hasDetails: boolean", false,
       &ClassFlagRow<&IDataClass::HasDetails>},
      {"__class", K::Property, "hasRecordIntegrity", "readonly hasRecordIntegrity: boolean", false,
       &ClassFlagRow<&IDataClass::HasRecordIntegrity>},
      {"__class", K::Property, "hasFileIntegrity", "readonly hasFileIntegrity: boolean", false,
       &ClassFlagRow<&IDataClass::HasFileIntegrity>},
      {"__class", K::Property, "logsChanges", "readonly logsChanges: boolean", false,
       &ClassFlagRow<&IDataClass::IsLoggingChanges>},
      // The templates are a record list; scripts see it as one.
      {"__class", K::Property, "ocrTemplates", "readonly ocrTemplates: __records", false,
       [](T* t, const R& r) {
         // Bound as TDataRecords and not as Variant, so the type named here decides which script
         // class the list appears as. The declaration says "__records", which is the script name
         // of that native class.
         As<D>(t)->Property<TDataRecords*>(
             r.Name,
             [](Tv8Context*, D* s) -> TDataRecords* {
               // The templates are known to TDataClass only, not to the interface the descriptor
               // holds. The cast gives null both for a missing class and for one of another type,
               // and the next line turns either into a null list.
               auto* dataClass = dynamic_cast<TDataClass*>(s->fDataClass.get());
               return dataClass ? dataClass->GetOCRTemplates() : nullptr;
             },
             {}, r.Declaration);
       }},
      // The members that start a query over the class (query ... selectDistinctAsync).
      {"__class", K::Function, "query", "", false, &WholeChain<&BindClassQueryMembers>},
      // No script class shows a schema object, so scripts get its text form; the asynchronous
      // form reads it on a pool task.
      {"__class", K::Function, "schema", "schema(): string", false, &ClassSchemaRow},
      {"__class", K::Function, "schemaAsync", "schemaAsync(): Promise<string>", true, &ClassSchemaRow},
      // The prelude's __Class gives the all-fields object; the type define declares it.
      {"__class", K::TypeDefine, "", "readonly all: __field", false, &TypeDefineRow<TDataClassJS>},
      KS_CHAIN("__field", BindFieldChain),
  };
  // The view covers the rows of "__class" and the single chain row of "__field". That chain has 28
  // properties in kClasses although it takes one line here, since its members are listed inside
  // its binder.
  return rows;
}

// The transaction scope, queries and their items, parameters.
std::span<const TScriptMemberRow> QueryMemberRows() {
  using S = TTransactionScopeJS;
  // The transaction scope is spelled out row by row, and each other class here has one chain row
  // whose binder does the rest. The scope's constructor has an empty declaration and takes nothing
  // from the script: the session comes from the calling context, through SessionBoundNew.
  static const R rows[] = {
      // The scripts' transaction scope: the session's scope transaction, started by the
      // constructor; a scope that goes open (collected, or at the context's end) rolls it back.
      {"TransactionScope", K::Constructor, "", "", false, &SessionBoundNew<S>},
      {"TransactionScope", K::Function, "commit", "commit(): void", false,
       [](T* t, const R& r) {
         // A scope has to be committed explicitly to keep its changes, since one left open is
         // rolled back. The native call has no result, so a failed commit can only show as an
         // exception.
         As<S>(t)->Function<void>(r.Name, [](Tv8Context*, S* s) { s->Commit(); }, r.Declaration, r.Async);
       }},
      {"TransactionScope", K::Function, "rollback", "rollback(): void", false,
       [](T* t, const R& r) {
         // Gives up the changes at a chosen point, without waiting for the object to be collected,
         // whose moment a script cannot predict.
         As<S>(t)->Function<void>(r.Name, [](Tv8Context*, S* s) { s->Rollback(); }, r.Declaration, r.Async);
       }},
      // The query builder, over the transaction's query; scripts name it __Query<Ts>, generic over
      // the record list a query selects.
      KS_CHAIN("__query", BindQueryChain),
      KS_CHAIN("Parameter", BindParameterChain),
      KS_CHAIN("QueryParameter", BindQueryParameterChain),
      KS_CHAIN("Sorting", BindSortingChain),
      KS_CHAIN("Grouping", BindGroupingChain),
      KS_CHAIN("Summary", BindSummaryChain),
      KS_CHAIN("Filter", BindFilterChain),
  };
  // Seven of the eight classes in this view are bound by a chain each, so the view is short
  // although the "__query" class alone counts 25 functions and 8 properties.
  return rows;
}

// Document files.
std::span<const TScriptMemberRow> FileMemberRows() {
  // Mixes whole chains with single rows. The binder adds the members of DocumentFile first, then
  // come the constant and its declaration as two rows, because ConstantRow passes no declaration.
  // They account for the one constant and one type define in its counts. For the list class the
  // array methods follow the chain, as its last call.
  static const R rows[] = {
      KS_CHAIN("DocumentFile", BindDocumentFileChain),
      // The folder separator of document-file paths (TDocumentFile::PathSeparator).
      {"DocumentFile", K::Constant, "folderSeparator", "", false, &ConstantRow<TDocumentFile, '/'>},
      {"DocumentFile", K::TypeDefine, "", "static readonly folderSeparator: string", false,
       &TypeDefineRow<TDocumentFile>},
      KS_CHAIN("DocumentFiles", BindDocumentFilesChain),
      KS_COLLECTION("DocumentFiles", TDocumentFiles),
  };
  // Returns both classes in one view; each row carries its class's name, so the rows can be told
  // apart without a separate list per class.
  return rows;
}

// Applications, their arguments and commands.
#define KS_COMMAND_GET(V, name, declaration, get)                                                          \
  {"Command", K::Property, name, declaration, false, [](T* t, const R& r) {                                \
     As<TCommand>(t)->Property<V>(                                                                        \
         r.Name, [](Tv8Context*, TCommand* s) -> V { return get; }, [](Tv8Context*, TCommand*, const V&) {}, \
         r.Declaration);                                                                                  \
   }}
// Covers applications, their lists, commands and arguments. A Command property has a setter with
// an empty body instead of no setter at all: JavaScript raises a TypeError when strict code
// assigns to an accessor without a setter, and the empty one avoids that.
std::span<const TScriptMemberRow> ApplicationMemberRows() {
  // The rows of "__app" share one binder, AppMemberRow, so it has to recognise a member by its
  // kind and name; a row added here needs a branch there. The KS_APP macros fix the asynchronous
  // mark to false, which is why "__runOnServerAsync" is written out in full. The six KS_APP_LINE
  // rows match the six type defines in the class's counts.
  static const R rows[] = {
#define KS_APP(kind, name, declaration) {"__app", K::kind, name, declaration, false, &AppMemberRow}
#define KS_APP_LINE(declaration) {"__app", K::TypeDefine, "", declaration, false, &TypeDefineRow<TApplication>}
      // A stored application (a record of SYS$APP), or a running instance of it; each type line
      // right after the member it declares another form of.
      KS_APP(Constructor, "", ""),
      KS_INHERITS_OF("__app", TApplication, "__record", TDataRecord),
      KS_APP(Function, "newInstance", "newInstance(args: AppArguments): App"),
      KS_APP(Function, "newInstanceAsync", "newInstanceAsync(args: AppArguments): Promise<App>"),
      KS_APP(Property, "id", "readonly id: string"),
      KS_APP(Property, "creator", "readonly creator: __grantee"),
      KS_APP(Property, "createdOn", "readonly createdOn: Date"),
      KS_APP(Property, "modifier", "readonly modifier: __grantee"),
      KS_APP(Property, "modifiedOn", "readonly modifiedOn: Date"),
      KS_APP(Property, "owner", "owner: __grantee"),
      KS_APP(Property, "name", "name: string"),
      KS_APP(Property, "className", "readonly className: string"),
      KS_APP(Property, "label", "label: string"),
      KS_APP(Property, "icon", "icon: string"),
      KS_APP(Property, "base", "get base(): App"),
      KS_APP_LINE("set base(b: App | string)"),
      KS_APP(Property, "isSingleInstance", "isSingleInstance: boolean"),
      KS_APP(Property, "children", "readonly children: Apps"),
      KS_APP(Property, "path", "readonly path: string"),
      KS_APP(Property, "views", "readonly views: View[]"),
      KS_APP(StaticProperty, "__instances", ""),
      KS_APP(StaticFunction, "__runOnServer", ""),
      {"__app", K::StaticFunction, "__runOnServerAsync", "", true, &AppMemberRow},
      KS_APP(StaticFunction, "resetServerAppRunners", "resetServerAppRunners(): any"),
      KS_APP(Function, "onServerMessage", ""),
      KS_APP(Function, "onNotification", ""),
      KS_APP(Function, "event", "event( name: string, handler: ()=>any ): any "),
      KS_APP(Function, "activate", "activate( handler: (e: AppEvent)=> any ): any"),
      KS_APP_LINE("activate(): void"),
      KS_APP(Function, "close", "close( handler: (e: AppCloseEvent)=> any ): any"),
      KS_APP_LINE("close(): Promise<boolean>"),
      KS_APP(Function, "click", "click( handler: (e: AppMouseEvent)=> any ): any"),
      KS_APP_LINE("click(): void"),
      KS_APP(Function, "dblClick", "dblClick( handler: (e: AppMouseEvent)=> any ): any"),
      KS_APP_LINE("dblClick(): void"),
      KS_APP(Function, "doubleClick", "doubleClick( handler: (e: AppMouseEvent)=> any ): any"),
      KS_APP_LINE("doubleClick(): void"),
      KS_APP(Function, "contextMenu", "contextMenu( handler: (e: AppMouseEvent)=> any ): any"),
      KS_APP(Function, "keyDown", "keyDown( handler: (e: AppKeyEvent)=> any ): any"),
      KS_APP(Property, "localStorage", "readonly localStorage: LocalStorage"),
      KS_APP(Property, "sessionStorage", "readonly sessionStorage: SessionStorage"),
#undef KS_APP_LINE
#undef KS_APP
      // A list of stored applications.
      {"__apps", K::Constructor, "", "", false, &AppsMemberRow},
      KS_INHERITS_OF("__apps", TApplications, "__records", TDataRecords),
      {"__apps", K::IndexedProperty, "", "", false, &AppsMemberRow},
      KS_COLLECTION("__apps", TApplications),
      // A command's properties only read: a write, also from strict code, changes nothing.
      {"Command", K::Constructor, "", "constructor( dict: CommandIntf )", false,
       [](T* t, const R& r) { As<TCommand>(t)->New<Variant>(&TCommandJS::_new, r.Declaration); }},
      KS_COMMAND_GET(std::string, "group", "group: string", s->Group()),
      KS_COMMAND_GET(std::string, "label", "label: string | (()=>string)", s->Label()),
      KS_COMMAND_GET(std::string, "shortcut", "shortcut: string", s->Shortcut()),
      KS_COMMAND_GET(std::string, "icon", "icon: string", s->Icon() ? s->Icon()->Name() : std::string()),
      KS_COMMAND_GET(bool, "visible", "visible: boolean | (()=>boolean)", s->IsVisible()),
      KS_COMMAND_GET(bool, "enabled", "enabled: boolean | (()=>boolean)", s->IsEnabled()),
      KS_COMMAND_GET(bool, "checked", "checked: boolean | (()=>boolean)", s->IsChecked()),
      // Names read and written without regard to case, listed in the order they came.
      {"AppArguments", K::Constructor, "", "", false, &SessionBoundNew<TApplicationArguments>},
      {"AppArguments", K::NamedProperty, "", "[x: string | number | symbol]: any", false,
       [](T* t, const R& r) {
         // Any name a script uses on the object goes to these three functions, which read, write
         // and list the names. There are no fixed members beside them, so the class counts one
         // named handler and nothing else. The first two have to treat the case of a name alike,
         // or a value written as "Id" would not be found as "id".
         As<TApplicationArguments>(t)->NamedProperty<Variant>(&TAppArgumentsJS::_get_value,
                                                              &TAppArgumentsJS::_set_value,
                                                              &TAppArgumentsJS::_enum_value, r.Declaration);
       }},
  };
  // Returned after the last use of KS_COMMAND_GET, which is removed again below. The macro works
  // for the class Command only, since both the script name and the native class are written into
  // it.
  return rows;
}
#undef KS_COMMAND_GET

// The operating system, paths, files, archives and the environment.
std::span<const TScriptMemberRow> OSMemberRows() {
  // Holds the rows of OS and Environment. KS_ENV_TEXT and KS_ENV_FLAG build the declaration by
  // joining adjacent string literals, so their argument must be a literal: "host" gives "static
  // readonly host: string". Members of another type use KS_ENV with the whole declaration. This
  // array is not what the function returns; it is the first part of the joined list below.
  static const R rows[] = {
      KS_REFUSED("OS", TOSJS),
      {"OS", K::StaticFunction, "exec", "static exec( program: string, ...args: string[] ): number", false, &OSMemberRow},
      {"OS", K::StaticFunction, "execAsync", "static execAsync( program: string, ...args: string[] ): Promise<number>",
       true, &OSMemberRow},
      {"OS", K::StaticFunction, "createShortcut",
       "static createShortcut( location: string, name: string, path: string, args: string ): boolean", false,
       &OSMemberRow},
      {"OS", K::StaticFunction, "halt", "static halt(): void", false, &OSMemberRow},
      {"OS", K::StaticProperty, "lastError", "static readonly lastError: number", false, &OSMemberRow},
      {"OS", K::StaticProperty, "lastErrorMessage", "static readonly lastErrorMessage: string", false, &OSMemberRow},
      {"OS", K::StaticFunction, "errorMessage", "static errorMessage( code: number ): string", false, &OSMemberRow},
      {"OS", K::StaticFunction, "print", "static print( file_path: string, ...args: string[] ): boolean", false,
       &OSMemberRow},
      {"OS", K::StaticFunction, "selectPrinter", "static selectPrinter(): string", false, &OSMemberRow},
      {"OS", K::StaticProperty, "printers", "static readonly printers: string[]", false, &OSMemberRow},
      {"OS", K::StaticProperty, "defaultPrinter", "static defaultPrinter: string", false, &OSMemberRow},
      KS_REFUSED("Environment", TEnvJS),
#define KS_ENV(kind, name, declaration) {"Environment", K::kind, name, declaration, false, &EnvironmentMemberRow}
#define KS_ENV_TEXT(name) KS_ENV(StaticProperty, name, "static readonly " name ": string")
#define KS_ENV_FLAG(name) KS_ENV(StaticProperty, name, "static readonly " name ": boolean")
      KS_ENV_TEXT("host"),
      KS_ENV(StaticProperty, "user", "static readonly user: __grantee"),
      KS_ENV_TEXT("password"),
      KS_ENV_TEXT("logintoken"),
      KS_ENV_TEXT("systemId"),
      KS_ENV_TEXT("systemName"),
      KS_ENV_TEXT("systemVersion"),
      KS_ENV_TEXT("exeName"),
      {"Environment", K::StaticProperty, "isIDE", "static readonly isIDE: boolean", false,
       [](T* t, const R& r) {
         // This and the next two flags are answered right here from the session of the calling
         // script, while the other Environment rows go through EnvironmentMemberRow. Two scripts
         // in different sessions can get different answers.
         As<TEnvJS>(t)->StaticProperty<bool>(
             r.Name, [](Tv8Context* c) { return ScriptSession(c).IsIDEMode(); }, {}, r.Declaration);
       }},
      {"Environment", K::StaticProperty, "isCommandMode", "static readonly isCommandMode: boolean", false,
       [](T* t, const R& r) {
         // Same pattern as isIDE with another question to the session. Being static, the property
         // needs no Environment object, which suits a class whose constructor refuses.
         As<TEnvJS>(t)->StaticProperty<bool>(
             r.Name, [](Tv8Context* c) { return ScriptSession(c).IsCommandMode(); }, {}, r.Declaration);
       }},
      {"Environment", K::StaticProperty, "isDeveloperMode", "static readonly isDeveloperMode: boolean", false,
       [](T* t, const R& r) {
         // Read from the session on each access, so a mode that changes while the program runs is
         // seen by the next read.
         As<TEnvJS>(t)->StaticProperty<bool>(
             r.Name, [](Tv8Context* c) { return ScriptSession(c).IsDeveloperMode(); }, {}, r.Declaration);
       }},
      KS_ENV_FLAG("isDebuggerMode"),
      KS_ENV_TEXT("VSCode"),
      KS_ENV_FLAG("serverHasCommand"),
      KS_ENV_TEXT("language"),
      KS_ENV(StaticProperty, "languages", "static readonly languages: { code: string, name: string }[]"),
      KS_ENV_FLAG("isLightTheme"),
      KS_ENV_FLAG("isDarkTheme"),
      KS_ENV_FLAG("isSystemTheme"),
      KS_ENV_TEXT("workspace"),
      KS_ENV_TEXT("rootDir"),
      KS_ENV_TEXT("rootAppDir"),
      KS_ENV_TEXT("rootClassDir"),
      KS_ENV_TEXT("scriptDir"),
      KS_ENV_TEXT("dir"),
      KS_ENV_TEXT("path"),
      KS_ENV_TEXT("scriptPath"),
      KS_ENV_TEXT("tmpdir"),
      KS_ENV_TEXT("tempDirectory"),
      KS_ENV(StaticFunction, "tmpfile", "static tmpfile( ext?: string | \".~tmp\" ): string"),
      KS_ENV(StaticFunction, "getTmpFile", "static getTmpFile( ext?: string | \".~tmp\" ): string"),
      KS_ENV(StaticFunction, "getTempFile", "static getTempFile( ext?: string | \".~tmp\" ): string"),
      KS_ENV_TEXT("picturesDirectory"),
      KS_ENV_TEXT("musicDirectory"),
      KS_ENV_TEXT("videosDirectory"),
      KS_ENV_TEXT("documentsDirectory"),
      KS_ENV_TEXT("downloadsDirectory"),
      KS_ENV(StaticProperty, "loggedUsers", "static readonly loggedUsers: any[]"),
      KS_ENV(StaticProperty, "lockedRecords", "static readonly lockedRecords: Attribute[]"),
      KS_ENV(StaticFunction, "unlockRecord", ""),
      KS_ENV(StaticProperty, "certificates", "static readonly certificates: __record[]"),
      KS_ENV(StaticProperty, "args", "static readonly args: AppArguments"),
      KS_ENV(StaticProperty, "serverStorage", "static readonly serverStorage: ServerStorage"),
      KS_ENV(StaticProperty, "localStorage", "static readonly localStorage: LocalStorage"),
      KS_ENV(StaticProperty, "sessionStorage", "static readonly sessionStorage: SessionStorage"),
  };
#undef KS_ENV
#undef KS_ENV_TEXT
#undef KS_ENV_FLAG
  // The local file system's classes keep their rows in their own files (v8.wrappers.Files.h).
  static const std::vector<R> all = [] {
    // The lambda runs once, when the static vector is first needed, and starts with a copy of the
    // rows above. It can use them without a capture because they have static storage.
    std::vector<R> joined(std::begin(rows), std::end(rows));
    // The three parts are appended in the order paths, files, archives. The view handed out later
    // points into the vector, so the joining has to be finished before it is returned; growing the
    // vector afterwards would move its elements.
    for (const auto& part : {PathRows(), FileRows(), ZipRows()}) joined.insert(joined.end(), part.begin(), part.end());
    // Returned by value into the static vector, which then owns the joined rows for the rest of
    // the program.
    return joined;
  }();
  // The vector converts to a span over its elements. It must be this static one: a view of the
  // local "joined" would point to memory that is gone when the lambda ends.
  return all;
}

// The key-value storages' members, the same on the three classes (ServerStorage without clear).
// The constructor's name is accepted and not used.
template <class C>
void KeyValueNewRow(T* t, const R& r) {
  // The native object is made from the session alone, which is passed by reference and not as the
  // pointer SessionBoundNew uses. Two objects constructed by a script with the names "a" and "b"
  // are thus made from identical input, and the name gives neither a separate space of keys.
  As<C>(t)->template New<Variant>(
      [](Tv8Context* c, const std::string&, void*, const Variant&) { return ::kestrova::New<C>(ScriptSession(c)); },
      r.Declaration);
}
// Keys are texts and values Variants. The row template is shared by the three storage classes, so
// C needs a SetItem that takes both. The same call also serves the assignment of a named property
// in KeyValueNamedRow.
template <class C>
void KeyValueSetItemRow(T* t, const R& r) {
  As<C>(t)->template Function<void, std::string, Variant>(
      r.Name, [](Tv8Context*, C* s, const std::string& key, const Variant& value) { s->SetItem(key, value); },
      r.Declaration, r.Async);
}
// The second argument is the default the script may leave out; it reaches GetItem as a Variant
// either way, and GetItem decides when to use it. A plain property read has no place for a default
// and goes through NamedValue instead.
template <class C>
void KeyValueGetItemRow(T* t, const R& r) {
  As<C>(t)->template Function<Variant, std::string, Variant>(
      r.Name, [](Tv8Context*, C* s, const std::string& key, const Variant& def) { return s->GetItem(key, def); },
      r.Declaration, r.Async);
}
// Works by key and has no result, so a script cannot learn from the call whether the key existed.
// This one has no counterpart in KeyValueNamedRow, whose three functions read, write and list.
template <class C>
void KeyValueRemoveItemRow(T* t, const R& r) {
  As<C>(t)->template Function<void, std::string>(
      r.Name, [](Tv8Context*, C* s, const std::string& key) { s->RemoveItem(key); }, r.Declaration, r.Async);
}
// A template of its own and not part of the common rows, because ServerStorage leaves it out. As a
// template it is compiled only for the classes that use it, so the server storage's native class
// need not have a Clear.
template <class C>
void KeyValueClearRow(T* t, const R& r) {
  As<C>(t)->template Function<void>(r.Name, [](Tv8Context*, C* s) { s->Clear(); }, r.Declaration, r.Async);
}
// Lets a script treat keys as properties. Writing goes to SetItem, so storage.a = 1 and
// storage.setItem("a", 1) are the same native call. Reading uses NamedValue and not GetItem, so a
// change to how getItem answers does not by itself change property access. Names supplies the list
// when a script enumerates the object.
template <class C>
void KeyValueNamedRow(T* t, const R& r) {
  As<C>(t)->template NamedProperty<Variant>(
      [](Tv8Context*, C* s, const std::string& name) { return s->NamedValue(name); },
      [](Tv8Context*, C* s, const std::string& name, const Variant& value) { s->SetItem(name, value); },
      [](Tv8Context*, C* s) { return s->Names(); }, r.Declaration);
}
// Expands to four rows, the constructor and setItem, getItem and removeItem, separated by commas
// but without one at the end, so its use in the array is followed by a comma like a single row.
// With the clear row LocalStorage reaches the four functions of its count, and ServerStorage
// without it has three.
#define KS_KEY_VALUE_HEAD(cls, native)                                                                     \
  {cls, K::Constructor, "", "constructor(name: string)", false, &KeyValueNewRow<native>},                 \
      {cls, K::Function, "setItem", "setItem(key: string, value: any): void", false, &KeyValueSetItemRow<native>}, \
      {cls, K::Function, "getItem", "getItem(key: string, defaultValue?: any): any", false,                 \
       &KeyValueGetItemRow<native>},                                                                        \
      {cls, K::Function, "removeItem", "removeItem(key: string): void", false, &KeyValueRemoveItemRow<native>}
// Kept apart from the head macro so that a storage class can go without it. If it is added for
// another class, that class's function count in kClasses goes up by one.
#define KS_KEY_VALUE_CLEAR(cls, native) {cls, K::Function, "clear", "clear(): void", false, &KeyValueClearRow<native>}
// Comes last for each storage class, after its fixed members. The declaration is an index
// signature, which lets the type checker accept any property name on the object.
#define KS_KEY_VALUE_NAMED(cls, native) \
  {cls, K::NamedProperty, "", "[x: string | number | symbol]: any", false, &KeyValueNamedRow<native>}

// The storages, the management, libraries, timers and generators.
std::span<const TScriptMemberRow> ServiceMemberRows() {
  using G = TSystemGenerator;
  using GL = TSystemGenerators;
  using S = TDataClassStorage;
  using SL = TDataClassStorages;
  using DS = TDataStorage;
  using FS = TFileStorage;
  // The largest mix of styles: macros for members of one expression, written-out rows for
  // arguments and results. The archival bounds of a Storage lose their time when they are set: a
  // value of 45000.75 is stored as 45000.0, so reading it back gives midnight. DataStorage has six
  // properties and FileStorage five, as only the first has a charset.
  static const R rows[] = {
      KS_KEY_VALUE_HEAD("LocalStorage", TLocalStorageJS),
      KS_KEY_VALUE_CLEAR("LocalStorage", TLocalStorageJS),
      KS_KEY_VALUE_NAMED("LocalStorage", TLocalStorageJS),
      KS_KEY_VALUE_HEAD("SessionStorage", TSessionStorageJS),
      KS_KEY_VALUE_CLEAR("SessionStorage", TSessionStorageJS),
      KS_KEY_VALUE_NAMED("SessionStorage", TSessionStorageJS),
      KS_KEY_VALUE_HEAD("ServerStorage", TServerStorageJS),
      KS_KEY_VALUE_NAMED("ServerStorage", TServerStorageJS),
      // The management's lists: the session's cached ones.
      KS_REFUSED("Management", TManagementJS),
      {"Management", K::StaticProperty, "storages", "static readonly storages: Storages", false,
       [](T* t, const R& r) {
         // The session returns a more general list, and the property is typed as the concrete one,
         // hence the cast; a list of another type would read as null. The storages here are the
         // session's own list, whereas a descriptor's workingStorages builds a new one.
         As<TManagementJS>(t)->StaticProperty<TDataClassStorages*>(
             r.Name, [](Tv8Context* c) { return dynamic_cast<TDataClassStorages*>(ScriptSession(c).GetStorages().get()); },
             {}, r.Declaration);
       }},
      {"Management", K::StaticProperty, "users", "static readonly users: __grantees", false,
       [](T* t, const R& r) {
         // The lambda's result type is written out so that it matches the property's type exactly.
         // The pointer is taken from the session's reference without a new copy of the list, so
         // changes to it are seen through the session too.
         As<TManagementJS>(t)->StaticProperty<TGrantees*>(
             r.Name, [](Tv8Context* c) -> TGrantees* { return ScriptSession(c).GetUsers().get(); }, {}, r.Declaration);
       }},
      {"Management", K::StaticProperty, "groups", "static readonly groups: __grantees", false,
       [](T* t, const R& r) {
         // Same class of list as users, filled from another source in the session. Both appear to
         // scripts as "__grantees", with the same add and the same refusal to hand an index to
         // delete.
         As<TManagementJS>(t)->StaticProperty<TGrantees*>(
             r.Name, [](Tv8Context* c) -> TGrantees* { return ScriptSession(c).GetGroups().get(); }, {}, r.Declaration);
       }},
      {"Management", K::StaticProperty, "generators", "static readonly generators: Generators", false,
       [](T* t, const R& r) {
         // This is the list that constructing a Generator by name searches as well, so a generator
         // added here can be found there by its name.
         As<TManagementJS>(t)->StaticProperty<TSystemGenerators*>(
             r.Name, [](Tv8Context* c) { return ScriptSession(c).GetSystemGenerators().get(); }, {}, r.Declaration);
       }},
      KS_REFUSED("Storages", TDataClassStorages),
      {"Storages", K::Function, "__clone", "", false,
       [](T* t, const R& r) {
         // Bound without a declaration, as the matching method of "__grantees" is. Both lists have
         // to offer it under the same name, because shared script code cannot know which list it
         // was given.
         As<SL>(t)->Function<SL*>(r.Name, [](Tv8Context*, SL* s) { return TStoragesJS::_clone(s); });
       }},
      {"Storages", K::Function, "append", "", false,
       [](T* t, const R& r) {
         // Takes a storage and returns the same one. The element type is the concrete storage
         // class, so an object of another script class does not arrive here as a storage.
         As<SL>(t)->Function<S*, S*>(r.Name, [](Tv8Context*, SL* s, S* const& storage) -> S* {
           // Null is answered with null and the list stays unchanged, the same rule as for the
           // append of "__grantees".
           if (!storage) return nullptr;
           // The flags match those of the grantees' append. ClassStoragesRow passes false as the
           // last one when it fills its temporary list, so the two uses are not interchangeable.
           s->Append(TRef<TRecord>(storage), false, false, true);
           return storage;
         });
       }},
      {"Storages", K::Function, "add", "", false,
       [](T* t, const R& r) {
         // Takes no name: the list makes an empty entry, and the script sets its properties and
         // saves it. The cast gives the script the storage class with all its members, since Add
         // returns a more general type.
         As<SL>(t)->Function<S*>(r.Name, [](Tv8Context*, SL* s) { return dynamic_cast<S*>(s->Add().get()); });
       }},
      {"Storages", K::Function, "delete", "", false,
       [](T* t, const R& r) {
         // Uses the bounds test of DeleteAt, so an index outside the list does nothing. The
         // script's delete operator on an element runs the same helper through ListElementsRow.
         As<SL>(t)->Function<void, int32_t>(r.Name, [](Tv8Context*, SL* s, const int32_t& i) { DeleteAt(s, i); });
       }},
      {"Storages", K::IndexedProperty, "", "", false, &ListElementsRow<SL>},
      KS_COLLECTION("Storages", TDataClassStorages),
      {"Generator", K::Constructor, "", "", false,
       [](T* t, const R& r) {
         // The text that the other factories ignore is needed here: the name of the constructed
         // class is used as the name of the generator. A script class called Invoice therefore
         // stands for the generator Invoice, and constructing it raises if the session has none of
         // that name.
         As<G>(t)->New<>(
             [](Tv8Context* c, const std::string& className, void*) { return TSystemGeneratorJS::_new(c, className); },
             r.Declaration);
       }},
      KS_GETSET("Generator", G, std::string, "name", "name: string", s->GetName(), s->SetName(v)),
      KS_GETSET("Generator", G, int32_t, "startWith", "startWith: number", s->GetStart(), s->SetStart(v)),
      KS_GETSET("Generator", G, int32_t, "incrementBy", "incrementBy: number", s->GetIncrement(), s->SetIncrement(v)),
      KS_GETSET("Generator", G, std::string, "code", "code: string", s->GetCode(), s->SetCode(v)),
      KS_GET("Generator", G, bool, "isChanged", "isChanged: boolean", s->IsChanged()),
      KS_DO("Generator", G, "delete", "delete(): void", s->Delete()),
      KS_DO("Generator", G, "save", "save(): void", s->Save()),
      KS_DO("Generator", G, "cancel", "cancel(): void", s->Cancel()),
      {"Generator", K::Function, "reset", "reset(toValue: number): void", false,
       [](T* t, const R& r) {
         // Goes through TSystemGeneratorJS::_reset and not through a macro because it takes an
         // argument. The lambda only adapts the reference parameter to a value.
         As<G>(t)->Function<void, int32_t>(
             r.Name, [](Tv8Context* c, G* s, const int32_t& v) { TSystemGeneratorJS::_reset(c, s, v); }, r.Declaration,
             r.Async);
       }},
      {"Generator", K::Function, "nextValue", "nextValue(): any", false,
       [](T* t, const R& r) {
         // Bound as Variant, matching the declared result "any". The function has the form a bound
         // member needs, context first and object second, so its address is enough.
         As<G>(t)->Function<Variant>(r.Name, &TSystemGeneratorJS::_next_value, r.Declaration, r.Async);
       }},
      KS_REFUSED("Generators", TSystemGenerators),
      {"Generators", K::Function, "add", "add(): Generator", false,
       [](T* t, const R& r) {
         // The cast picks the Add of TRecords explicitly, and the result is cast down to the
         // generator class for the script. As with storages, the new entry is unnamed until the
         // script sets its name and saves it.
         As<GL>(t)->Function<G*>(
             r.Name, [](Tv8Context*, GL* s) { return dynamic_cast<G*>(static_cast<TRecords*>(s)->Add().get()); }, r.Declaration,
             r.Async);
       }},
      {"Generators", K::Function, "delete", "", false,
       [](T* t, const R& r) {
         // Removes by position with the same tolerance as in the other lists: with two generators,
         // index 2 changes nothing. To delete a generator a script already holds, it uses the
         // generator's own delete.
         As<GL>(t)->Function<void, int32_t>(r.Name, [](Tv8Context*, GL* s, const int32_t& i) { DeleteAt(s, i); });
       }},
      {"Generators", K::IndexedProperty, "", "", false, &ListElementsRow<GL>},
      // A storage and its two connection views. A password reads as the node's mask for a stored
      // one and empty once a script set it (stored scrambled); userName is declared by its name.
      KS_REFUSED("Storage", S),
      KS_GET("Storage", S, std::string, "id", "readonly id: string", s->GetID()),
      KS_GETSET("Storage", S, std::string, "name", "name: string", s->GetName(), s->SetName(v)),
      KS_GETSET("Storage", S, std::string, "label", "label: string", s->GetLabel(), s->SetLabel(v)),
      KS_GETSET("Storage", S, bool, "active", "active: boolean", s->GetActive(), s->SetActive(v)),
      KS_GETSET("Storage", S, std::string, "type", "type: string", TStorageJS::_get_type(s), TStorageJS::_set_type(s, v)),
      KS_GETSET("Storage", S, std::string, "options", "options: string", s->GetOptions(), s->SetOptions(v)),
      KS_GETSET("Storage", S, bool, "isReadOnly", "isReadOnly: boolean", s->GetReadonly(), s->SetReadonly(v)),
      KS_GETSET("Storage", S, bool, "replicateGrantees", "replicateGrantees: boolean", s->GetReplicateGrantees(),
                s->SetReplicateGrantees(v)),
      KS_GET("Storage", S, bool, "isNew", "isNew: boolean", s->IsNew()),
      KS_GET("Storage", S, bool, "isModified", "isModified: boolean", s->IsModified()),
      KS_GET("Storage", S, bool, "isChanged", "isChanged: boolean", s->IsChanged()),
      KS_GET("Storage", S, bool, "isSystemStorage", "isSystemStorage: boolean", s->GetIsSystem()),
      KS_GETSET("Storage", S, Tv8DateTime, "archivalPeriodStart", "archivalPeriodStart: Date",
                Tv8DateTime(s->GetArchivalPeriodStart()), s->SetArchivalPeriodStart(ArchivalDate(v))),
      KS_GETSET("Storage", S, Tv8DateTime, "archivalPeriodEnd", "archivalPeriodEnd: Date",
                Tv8DateTime(s->GetArchivalPeriodEnd()), s->SetArchivalPeriodEnd(ArchivalDate(v))),
      KS_GET("Storage", S, TDataStorage*, "dataStorage", "readonly dataStorage: DataStorage",
             dynamic_cast<TDataStorage*>(s->GetDataStorage().get())),
      KS_GET("Storage", S, TFileStorage*, "fileStorage", "readonly fileStorage: FileStorage",
             dynamic_cast<TFileStorage*>(s->GetFileStorage().get())),
      KS_DO("Storage", S, "save", "save(): void", s->Save()),
      KS_DO("Storage", S, "delete", "delete(): void", s->Delete()),
      KS_DO("Storage", S, "cancel", "cancel(): void", s->Cancel()),
      KS_GET("Storage", S, std::string, "status", "status: string", s->GetStructureVerifyDescription()),
      KS_REFUSED("DataStorage", DS),
      KS_GETSET("DataStorage", DS, std::string, "name", "name: string", s->GetName(), s->SetName(v)),
      KS_GETSET("DataStorage", DS, std::string, "driver", "driver: string", s->GetDriver(), s->SetDriver(v)),
      KS_GETSET("DataStorage", DS, std::string, "host", "host: string", s->GetHostName(), s->SetHostName(v)),
      KS_GETSET("DataStorage", DS, std::string, "userName", "userName: string", s->GetUserName(), s->SetUserName(v)),
      KS_GETSET("DataStorage", DS, std::string, "password", "password: string", ScriptPassword(s->GetPassword()),
                s->SetPassword(v)),
      KS_GETSET("DataStorage", DS, std::string, "charset", "charset: string", s->GetCharset(), s->SetCharset(v)),
      KS_REFUSED("FileStorage", FS),
      KS_GETSET("FileStorage", FS, std::string, "name", "name: string", s->GetName(), s->SetName(v)),
      KS_GETSET("FileStorage", FS, std::string, "driver", "driver: string", s->GetDriver(), s->SetDriver(v)),
      KS_GETSET("FileStorage", FS, std::string, "host", "host: string", s->GetHostName(), s->SetHostName(v)),
      KS_GETSET("FileStorage", FS, std::string, "userName", "userName: string", s->GetUserName(), s->SetUserName(v)),
      KS_GETSET("FileStorage", FS, std::string, "password", "password: string", ScriptPassword(s->GetPassword()),
                s->SetPassword(v)),
      {"Timer", K::Constructor, "", "constructor( interval: number, callback: ()=>any )", false,
       [](T* t, const R& r) {
         // The interval is a 32-bit integer, so a script's fraction does not reach the timer as
         // such. The callback comes as a counted reference to the script function.
         As<TTimerJS>(t)->New<int32_t, TRef<Tv8Function>>(
             [](Tv8Context* c, const std::string&, void*, const int32_t& interval, const TRef<Tv8Function>& callback) {
               // The timer takes the session, the interval and the reference to the callback. The
               // reference is what keeps the function from being collected while the timer may
               // still call it, even when the script has no other hold on it.
               return ::kestrova::New<TTimerJS>(&ScriptSession(c), interval, callback);
             },
             r.Declaration);
       }},
      {"Timer", K::Function, "start", "start(): void", false,
       [](T* t, const R& r) {
         // Separate from construction, so a script can create a timer, store it and start it when
         // it is ready. No argument is taken: the interval is the one given to the constructor.
         As<TTimerJS>(t)->Function<void>(r.Name, [](Tv8Context*, TTimerJS* s) { s->Start(); }, r.Declaration, r.Async);
       }},
      {"Timer", K::Function, "stop", "stop(): void", false,
       [](T* t, const R& r) {
         // The counterpart of start on the same object. The script keeps its timer object, so it
         // can call start on it later.
         As<TTimerJS>(t)->Function<void>(r.Name, [](Tv8Context*, TTimerJS* s) { s->Stop(); }, r.Declaration, r.Async);
       }},
      {"Timer", K::Function, "clear", "clear(): void", false,
       [](T* t, const R& r) {
         // A third member besides start and stop, bound to its own native call and not to Stop, so
         // the two must not be merged on the strength of their names.
         As<TTimerJS>(t)->Function<void>(r.Name, [](Tv8Context*, TTimerJS* s) { s->Clear(); }, r.Declaration, r.Async);
       }},
      {"Library", K::Constructor, "", "constructor( libpath: string )", false, &LibraryNewRow},
      // The rest parameter typed without "?", which the checker refuses.
      {"Library", K::Function, "getMethod",
       "// types: bool, signed char, unsigned char, short, unsigned short, int, unsigned int, int64, unsigned int64, "
       "long, unsigned long, float, double, long double,\n"
       "  //        bool*, signed char*, unsigned char*, short*, unsigned short*, int*, unsigned int*, int64*, unsigned "
       "int64*, long*, unsigned long*, float*, double*, long double*,\n"
       "  //        char, char*, const char*, wchar_t, wchar_t*, const wchar_t*, char16_t, char16_t*, const char16_t*,\n"
       "  //        void, void*, IUnknown*, IUnknown**, const IUnknown*, IDispatch*, IDispatch**, const IDispatch*, "
       "variant*\n"
       "  // array types: int[], bool[], IUnknown*[], char[], char*[], etc\n"
       "  // example: library function 'stdcall void someFunction(int, const char*);'\n"
       "  //          is obtained calling getMethod( 'someFunction', 'stdcall', 'void', 'int', 'const char*' );\n"
       "  getMethod( name: string, callingConvention?: string | 'stdcall' | 'cdecl'  | 'safecall' | 'pascal' | "
       "'register', resultType?: string, ...argTypes: string[] ): ((...args: any[])=> any)",
       false, &LibraryGetMethodRow},
      {"LibraryMethod", K::Constructor, "", "", false, &LibraryMethodNewRow},
      {"LibraryMethod", K::Function, "__call", "", false, &LibraryMethodCallRow},
  };
  // The view spans fourteen script classes, from the key-value storages to LibraryMethod. Their
  // rows lie in blocks, each opened by a constructor row.
  return rows;
}

// The user-interface model: the manager, its sessions, the navigation and the main window's panes.
std::span<const TScriptMemberRow> UIMemberRows() {
  // Each macro ties its rows to one binder: KS_UI to the manager, KS_PANE to the sessions and
  // panes, KS_NAV to the navigation. KS_PANE stays defined across the navigation block because it
  // is used on both sides of it. The navigation's TypeDefine rows go to NavigationMemberRow as
  // well, so that binder has to handle this kind itself, unlike AppMemberRow, which leaves such
  // lines to TypeDefineRow.
  static const R rows[] = {
#define KS_UI(kind, name, declaration) {"UI", K::kind, name, declaration, false, &UIMemberRow}
      KS_UI(Constructor, "", ""),
      KS_UI(StaticProperty, "hwnd", "static readonly hwnd: number"),
      KS_UI(StaticProperty, "menu", "static readonly menu: UIMainMenu"),
      KS_UI(StaticProperty, "view", "static readonly view: UIMainView"),
      KS_UI(StaticProperty, "toolbar", "static readonly toolbar: UIToolbar"),
      KS_UI(StaticProperty, "messages", "static readonly messages: UIMessages"),
      KS_UI(StaticProperty, "status", "static readonly status: UIStatus"),
      KS_UI(StaticFunction, "lock", "static lock(): void"),
      KS_UI(StaticFunction, "unlock", "static unlock(): void"),
      KS_UI(StaticProperty, "cursor", "static cursor: Cursor"),
      KS_UI(StaticProperty, "sessions", "static readonly sessions: UISession[]"),
      KS_UI(StaticFunction, "alert", "static alert( txt: string ): void"),
      KS_UI(StaticFunction, "confirm", "static confirm( question: string ): boolean"),
      KS_UI(StaticFunction, "prompt", "static prompt( text: string, defaultInput?: string ): any"),
      KS_UI(StaticProperty, "navigation", "static readonly navigation: UINavigation"),
      KS_UI(StaticProperty, "icons", "static readonly icons: __records"),
      KS_UI(StaticProperty, "localStorage", "static readonly localStorage: LocalStorage"),
      KS_UI(StaticProperty, "sessionStorage", "static readonly sessionStorage: SessionStorage"),
      KS_UI(StaticProperty, "serverStorage", "static readonly serverStorage: ServerStorage"),
      // The declared "undefiend" is no type: browse answers undefined when cancelled.
      KS_UI(StaticFunction, "browse", "static browse( options?: BrowseOptions ): string[] | undefined"),
      KS_UI(StaticFunction, "toastNotify",
            "static toastNotify( title: string, text: string, launch?: string, image?: string ): any"),
#undef KS_UI
#define KS_PANE(cls, kind, name, declaration) {cls, K::kind, name, declaration, false, &UIPaneMemberRow}
      KS_PANE("UISession", Constructor, "", ""),
      KS_PANE("UISession", Function, "sendMessage",
              "sendMessage(msg: string): void /*to comunicate with active application sessions on this PC. This will "
              "trigger StartApp.onMessage(msg) as response.*/"),
#define KS_NAV(cls, kind, name, declaration) {cls, K::kind, name, declaration, false, &NavigationMemberRow}
      KS_NAV("UINavigation", Constructor, "", ""),
      KS_NAV("UINavigation", Property, "source", "source: any"),
      KS_NAV("UINavigation", Function, "show", "show(): void"),
      KS_NAV("UINavigation", Function, "hide", "hide(): void"),
      KS_NAV("UINavigation", Property, "focused", "focused: UINavigationNode"),
      KS_NAV("UINavigation", Property, "root", "root: UINavigationNode"),
      KS_NAV("UINavigation", Property, "searchBox", "searchBox: boolean"),
      KS_NAV("UINavigation", Property, "visible", "visible: boolean"),
      KS_NAV("UINavigation", Function, "lock", "lock(): void"),
      KS_NAV("UINavigation", Function, "unlock", "unlock(): void"),
      KS_NAV("UINavigation", Function, "find", "find( appOrClassOrComparer: string|__app|__class ): UINavigationNode"),
      KS_NAV("UINavigation", Function, "findAll",
             "findAll( appOrClassOrComparer: string|__app|__class|((n: UINavigationNode)=>Boolean) ): "
             "UINavigationNode[]"),
      KS_NAV("UINavigationNode", Constructor, "", ""),
      KS_NAV("UINavigationNode", Function, "expand", "expand( recursive?: boolean | false ): void"),
      KS_NAV("UINavigationNode", Function, "collapse", "collapse( recursive?: boolean | false ): void"),
      KS_NAV("UINavigationNode", Property, "expanded", "expanded: boolean"),
      KS_NAV("UINavigationNode", Function, "focus", "focus(): void"),
      KS_NAV("UINavigationNode", Property, "focused", "readonly focused: boolean"),
      KS_NAV("UINavigationNode", Function, "click", "click( handler: (()=> any) ): any"),
      KS_NAV("UINavigationNode", Function, "dblClick", "dblClick( handler: (()=> any) ): any"),
      KS_NAV("UINavigationNode", Function, "doubleClick", "doubleClick( handler: (()=> any) ): any"),
      KS_NAV("UINavigationNode", Function, "contextMenu", "contextMenu( handler: (()=> any) ): any"),
      KS_NAV("UINavigationNode", Property, "nodes", "readonly nodes: UINavigationNodes"),
      KS_NAV("UINavigationNode", Property, "parent", "readonly parent: UINavigationNode"),
      KS_NAV("UINavigationNode", Property, "app", "app: App"),
      KS_NAV("UINavigationNode", Property, "file", "file: DocumentFile"),
      KS_NAV("UINavigationNode", Property, "text", "text: string"),
      KS_NAV("UINavigationNode", Function, "delete", "delete(): void"),
      KS_NAV("UINavigationNode", Function, "remove", "remove(): void"),
      KS_NAV("UINavigationNode", Property, "icon", "icon: string | __record"),
      KS_NAV("UINavigationNode", Property, "stateIcon", "stateIcon: string"),
      KS_NAV("UINavigationNode", Property, "overlayIcon", "overlayIcon: string"),
      KS_NAV("UINavigationNode", Function, "find",
             "find( appOrClassOrComparer: string|__app|__class|((n: UINavigationNode)=>Boolean) ): UINavigationNode"),
      KS_NAV("UINavigationNode", Function, "findAll",
             "findAll( appOrClassOrComparer: string|__app|__class|((n: UINavigationNode)=>Boolean) ): "
             "UINavigationNode[]"),
      KS_NAV("UINavigationNode", Function, "isChildOf", "isChildOf( appOrClass: string|__app|__class ): boolean"),
      // Scripts fire a handler by calling the member without one.
      KS_NAV("UINavigationNode", TypeDefine, "", "click(): void"),
      KS_NAV("UINavigationNode", TypeDefine, "", "dblClick(): void"),
      KS_NAV("UINavigationNode", TypeDefine, "", "doubleClick(): void"),
      KS_NAV("UINavigationNodes", Constructor, "", ""),
      KS_NAV("UINavigationNodes", Function, "append", "append( node: UINavigationNode ): void"),
      KS_NAV("UINavigationNodes", Function, "clear", "clear(): void"),
      KS_NAV("UINavigationNodes", IndexedProperty, "", "[Symbol.iterator](): Iterator<UINavigationNode>"),
      KS_NAV("UINavigationNodes", Function, "add", "add( nameOrApp: string | App ): UINavigationNode"),
      KS_NAV("UINavigationNodes", Function, "remove",
             "remove( nameOrAppOrNode: string | App | UINavigationNode ): void"),
      KS_NAV("UINavigationNodes", TypeDefine, "", "readonly length: number"),
#undef KS_NAV
      KS_PANE("UIMainView", Constructor, "", ""),
      KS_PANE("UIMainView", Function, "lock", "lock(): void"),
      KS_PANE("UIMainView", Function, "unlock", "unlock(): void"),
      KS_PANE("UIToolbar", Constructor, "", ""),
      KS_PANE("UIToolbar", Function, "show", "show(): void"),
      KS_PANE("UIToolbar", Function, "hide", "hide(): void"),
      KS_PANE("UIToolbar", Property, "visible", "visible: boolean"),
      KS_PANE("UIMainMenu", Constructor, "", ""),
      KS_PANE("UIMainMenu", Function, "show", "show(): void"),
      KS_PANE("UIMainMenu", Function, "hide", "hide(): void"),
      KS_PANE("UIMainMenu", Property, "visible", "visible: boolean"),
      KS_PANE("UIMessages", Constructor, "", ""),
      KS_PANE("UIMessages", Function, "show", "show(): void"),
      KS_PANE("UIMessages", Function, "hide", "hide(): void"),
      KS_PANE("UIMessages", Property, "visible", "visible: boolean"),
      KS_PANE("UIMessages", Function, "addInfo", "addInfo(text: any, clickHandler?: ()=>any): void"),
      KS_PANE("UIMessages", Function, "addWarning", "addWarning(text: any, clickHandler?: ()=>any): void"),
      KS_PANE("UIMessages", Function, "addError", "addError(text: any, clickHandler?: ()=>any): void"),
      KS_PANE("UIStatus", Constructor, "", ""),
      KS_PANE("UIStatus", Function, "text", "text( status: string ): void"),
      KS_PANE("UIStatus", Function, "show", "show(): void"),
      KS_PANE("UIStatus", Function, "hide", "hide(): void"),
      KS_PANE("UIStatus", Property, "visible", "visible: boolean"),
#undef KS_PANE
  };
  // The array is complete and its local macros are removed by this point. Scripts find the single
  // panes through the static properties of UI, so a new pane class needs a property there besides
  // its rows.
  return rows;
}

// Views, margins and fonts.
std::span<const TScriptMemberRow> ViewMemberRows() {
// Each of these five macros fixes the class and the binder and leaves kind, name and declaration
// to the row. They set the asynchronous mark to false, so a member that should run in the
// background cannot be written with them.
#define KS_MARGINS(kind, name, declaration) {"Margins", K::kind, name, declaration, false, &MarginsMemberRow}
// Font rows name FontMemberRow, which gets the constructor, the properties and
// "__designProperties" alike and has to tell them apart by kind and name.
#define KS_FONT(kind, name, declaration) {"Font", K::kind, name, declaration, false, &FontMemberRow}
// The style of a font is a script class of its own, so it has its own binder. The Font constructor
// takes one as its last argument.
#define KS_STYLE(kind, name, declaration) {"FontStyle", K::kind, name, declaration, false, &FontStyleMemberRow}
// Used for nearly all rows of View. Its binder must know each name listed, including pairs such as
// dblClick and doubleClick, which are separate members with separate declarations.
#define KS_VIEW(kind, name, declaration) {"View", K::kind, name, declaration, false, &ViewMemberRow}
// Adds a declaration and no member. It is used where one member has two call forms, for example
// click with a handler and click without one, and for the setter form of margins. There are seven
// such lines, the number the counts of View give for type defines.
#define KS_VIEW_LINE(declaration) {"View", K::TypeDefine, "", declaration, false, &TypeDefineRow<TUIView>}
  static const R rows[] = {
      KS_MARGINS(Constructor, "",
                 "constructor( left: number | string, top: number | string, right: number | string, bottom: number | "
                 "string ) "),
      KS_MARGINS(Function, "__designProperties", ""),
      KS_MARGINS(Property, "bottom", "bottom: number | string"),
      KS_MARGINS(Property, "right", "right: number | string"),
      KS_MARGINS(Property, "top", "top: number | string"),
      KS_MARGINS(Property, "left", "left: number | string"),
      KS_FONT(Constructor, "", "constructor( name: string, size: number, color: string, style: FontStyle )"),
      KS_FONT(Function, "__designProperties", ""),
      KS_FONT(Property, "name", "name: string"),
      KS_FONT(Property, "size", "size: number"),
      KS_FONT(Property, "style", "style: FontStyle "),
      KS_STYLE(Constructor, "", "constructor( bold: boolean, italic: boolean, underline: boolean, strikethrough: boolean )"),
      KS_STYLE(Function, "__designProperties", ""),
      KS_STYLE(Property, "strikethrough", "strikethrough: boolean"),
      KS_STYLE(Property, "underline", "underline: boolean"),
      KS_STYLE(Property, "italic", "italic: boolean"),
      KS_STYLE(Property, "bold", "bold: boolean"),
      // A page class calls super(app) or super(library, implementation, owner): the constructors
      // are declared, so that the strict checker takes that call.
      KS_VIEW(Constructor, "", "constructor(implementationLibrary?: string, implementationClass?: string, owner?: App | View)"),
      KS_VIEW(Property, "app", "readonly app: App"),
      KS_VIEW(Property, "application", "readonly application: App"),
      KS_VIEW(Property, "parent", "parent: View"),
      KS_VIEW(Property, "hwnd", "readonly hwnd: number"),
      KS_VIEW(Property, "children", "readonly children: View[]"),
      KS_VIEW(Property, "name", "name: string"),
      KS_VIEW(Property, "caption", "caption: string"),
      KS_VIEW(Property, "align", "align: Align"),
      KS_VIEW(Property, "left", "left: number | string"),
      KS_VIEW(Property, "top", "top: number | string"),
      KS_VIEW(Property, "width", "width: number | string"),
      KS_VIEW(Property, "height", "height: number | string"),
      KS_VIEW(Property, "bounds", "bounds: any"),
      KS_VIEW(Property, "boundsF", "boundsF: any /*bounds of floats*/"),
      KS_VIEW(Property, "visible", "visible: boolean"),
      KS_VIEW(Property, "enabled", "enabled: boolean"),
      KS_VIEW(Property, "border", "border: boolean"),
      KS_VIEW(Property, "margins", "get margins(): Margins"),
      // A setter has no result type.
      KS_VIEW_LINE("set margins(m: Margins | MarginsIntf | number | string)"),
      KS_VIEW(Property, "background", "background: string"),
      KS_VIEW(Property, "foreground", "foreground: string"),
      KS_VIEW(Property, "hint", "hint: string"),
      KS_VIEW(Property, "font", "font: Font"),
      KS_VIEW(Property, "cursor", "cursor: Cursor"),
      KS_VIEW(Property, "tabStop", "tabStop: boolean"),
      KS_VIEW(Property, "tabOrder", "tabOrder: number"),
      KS_VIEW(Function, "invalidate", "invalidate(): void"),
      KS_VIEW(Function, "show", "show( ...buttons: string[] ): any"),
      KS_VIEW(Function, "showModal", "showModal( ...buttons: string[] ): Promise<any>"),
      KS_VIEW(Function, "hide", "hide(): void"),
      KS_VIEW(Function, "activate", "activate( handler: (e: ViewEvent)=> any ): any"),
      KS_VIEW_LINE("activate(): void"),
      KS_VIEW(Function, "close", "close( handler: (e: ViewCloseEvent)=> boolean ): any"),
      KS_VIEW(Function, "focus", "focus(handler: (e: ViewEvent)=> any): any"),
      KS_VIEW_LINE("focus(): void"),
      KS_VIEW(Function, "focusLost", "focusLost(handler: (e: ViewEvent)=> any): any"),
      KS_VIEW(Function, "lock", "lock(): void"),
      KS_VIEW(Function, "unlock", "unlock(): void"),
      KS_VIEW(Function, "call", "call( method: string, ...params: any[]): any"),
      // Its promise is made by the member, which asks the host from the main thread.
      KS_VIEW(Function, "callAsync", "callAsync( method: string, ...params: any[]): Promise<any>"),
      KS_VIEW(Function, "event", "event( name: string, handler: (...params: any[])=>any ): any"),
      KS_VIEW(Function, "dispose", "dispose( handler: (e: ViewEvent)=>any ): any"),
      KS_VIEW_LINE("dispose( result: any ): void"),
      KS_VIEW(Property, "disposed", "readonly disposed: boolean"),
      KS_VIEW(Function, "click", "click( handler: (e: ViewMouseEvent)=> any ): any"),
      KS_VIEW_LINE("click(): void"),
      KS_VIEW(Function, "dblClick", "dblClick( handler: (e: ViewMouseEvent)=> any ): any"),
      KS_VIEW_LINE("dblClick(): void"),
      KS_VIEW(Function, "doubleClick", "doubleClick( handler: (e: ViewMouseEvent)=> any ): any"),
      KS_VIEW_LINE("doubleClick(): void"),
      KS_VIEW(Function, "contextMenu", "contextMenu( handler: (e: ViewMouseEvent)=>any ): any"),
      KS_VIEW(Function, "keyDown", "keyDown( handler: (e: ViewKeyEvent)=> any ): any"),
      KS_VIEW(Function, "mouseDown", "mouseDown( handler: (e: ViewMouseEvent)=> any ): any"),
      KS_VIEW(Function, "mouseUp", "mouseUp( handler: (e: ViewMouseEvent)=> any ): any"),
      KS_VIEW(Function, "mouseMove", "mouseMove( handler: (e: ViewMouseEvent)=> any ): any"),
      KS_VIEW(Function, "resize", "resize( handler: (e: ViewEvent)=> any ): any"),
      KS_VIEW(Function, "measureText",
              "measureText( text: string, font?: Font | FontIntf): { width: number; height: number; }"),
      KS_VIEW(Function, "clientToParent", "clientToParent(x: number, y: number, parent?: View): any"),
      KS_VIEW(Function, "screenshot", "screenshot(): ArrayBuffer"),
      KS_VIEW(Function, "__designProperties", ""),
      {"TopmostView", K::Constructor, "", "constructor(implementationClass?: string, app?: App)", false,
       &TopmostViewMemberRow},
      KS_INHERITS_OF("TopmostView", TUITopmostView, "View", TUIView),
  };
#undef KS_MARGINS
#undef KS_FONT
#undef KS_STYLE
#undef KS_VIEW
#undef KS_VIEW_LINE
  // The macros are removed first and the view is returned last, so their short names cannot leak
  // into the blocks that follow.
  return rows;
}

// The attributes of views, their values, commands and lists (v8.wrappers.Attributes.cpp).
std::span<const TScriptMemberRow> AttributeMemberRows() {
// The general form for the attribute family: the class is an argument, and one binder,
// AttributeMemberRow, serves all of its classes. It therefore has to look at the class, the kind
// and the name, since names such as "icon" and "label" occur in several of them.
#define KS_ATTR(cls, kind, name, declaration) {cls, K::kind, name, declaration, false, &AttributeMemberRow}
// A shorthand for the class Attribute, which has by far the most rows. Because it goes through
// KS_ATTR, its TypeDefine rows reach AttributeMemberRow too and not TypeDefineRow.
#define KS_A(kind, name, declaration) KS_ATTR("Attribute", kind, name, declaration)
// The kinds inherit "Attribute" right after their constructors: their interfaces extend its.
#define KS_INHERITS_ATTRIBUTE(cls, native) KS_INHERITS_OF(cls, native, "Attribute", TUIAttribute)
  // The kinds of attribute list only what they add, since their Inherits row brings the rest:
  // AttributeHorizontalSplit has a constructor and nothing more. Setter lines follow directly
  // after the getter they belong to. Attribute has eight TypeDefine rows, four for setters and
  // four for calls without a handler, as its counts expect. Attributes closes with the collection
  // row.
  static const R rows[] = {
      KS_ATTR("AttributeValue", Constructor, "",
              "constructor( valueOrDict: any | AttributeValueIntf, label?: string, icon?: string )"),
      KS_ATTR("AttributeValue", Property, "label", "label: string"),
      KS_ATTR("AttributeValue", Property, "value", "value: any"),
      KS_ATTR("AttributeValue", Property, "icon", "icon: string"),
      KS_ATTR("DesignPropertyValue", Constructor, "",
              "constructor( valueOrDict: any | DesignPropertyValueIntf, label?: string, icon?: string, identifier?: "
              "string )"),
      KS_INHERITS_OF("DesignPropertyValue", TUIDesignPropertyValue, "AttributeValue", TUIAttributeValue),
      KS_ATTR("DesignPropertyValue", Property, "identifier", "identifier: string"),
      KS_ATTR("AttributeValues", Constructor, "", "constructor( values: AttributeValueArray | any[] )"),
      KS_ATTR("AttributeValues", Function, "append", "append( attributeValue: AttributeValue ): AttributeValue"),
      // The result type given: without it the strict checker refuses the line.
      KS_ATTR("AttributeValues", Function, "delete", "delete( value: any ): void"),
      KS_ATTR("AttributeValues", Function, "get", "get( value: any ): AttributeValue"),
      KS_ATTR("AttributeValues", Function, "clear", "clear(): void"),
      KS_ATTR("AttributeValues", IndexedProperty, "", "[Symbol.iterator](): Iterator<AttributeValue>"),
      KS_ATTR("AttributeValues", TypeDefine, "", "readonly length: number"),
      KS_A(Constructor, "", "constructor( dict: AttributeIntf, subattributes?: Attributes | AttributeArray )"),
      KS_A(Property, "kind", "readonly kind: AttributeKind"),
      KS_A(Property, "name", "name: string | __field"),
      KS_A(Property, "label", "label: string"),
      KS_A(Property, "labelWidth", "labelWidth: number | string"),
      KS_A(Property, "labelAlignment", "labelAlignment: Alignment"),
      KS_A(Property, "labelStyled", "labelStyled: boolean"),
      KS_A(Property, "labelSuffix", "labelSuffix: string"),
      KS_A(Property, "labelRequiredText", "labelRequiredText: string"),
      KS_A(Property, "labelOptionalText", "labelOptionalText: string"),
      KS_A(Property, "status", "status: boolean"),
      KS_A(Property, "editorUnderlined", "editorUnderlined: boolean"),
      KS_A(Property, "undefinedText", "undefinedText: string"),
      KS_A(Property, "buttonsAlwaysVisible", "buttonsAlwaysVisible: boolean"),
      KS_A(Property, "changeOnTyping", "changeOnTyping: boolean"),
      KS_A(Property, "hint", "hint: string"),
      KS_A(Property, "width", "width: number | string"),
      KS_A(Property, "height", "height: number | string"),
      KS_A(Property, "readOnly", "readOnly: boolean"),
      KS_A(Property, "visible", "visible: boolean"),
      KS_A(Property, "enabled", "enabled: boolean"),
      KS_A(Property, "expanded", "expanded: boolean"),
      KS_A(Property, "background", "background: string"),
      KS_A(Property, "foreground", "foreground: string"),
      KS_A(Property, "alignment", "alignment: Alignment"),
      KS_A(Property, "formatDisplay", "formatDisplay: string"),
      KS_A(Property, "formatEdit", "formatEdit: string"),
      KS_A(Property, "defaultValue", "defaultValue: any"),
      KS_A(Property, "data", "data: any"),
      KS_A(Property, "type", "type: AttributeValueType"),
      KS_A(Property, "oldValue", "oldValue: any"),
      KS_A(Property, "value", "value: any"),
      KS_A(Property, "getValue", "getValue: (a: any /*Attribute | __record*/)=>any"),
      KS_A(Property, "setValue", "setValue: (a: any /*Attribute | __record*/, value: any)=>any"),
      KS_A(Property, "getValues", "getValues: (a: any /*Attribute | __record*/)=>AttributeValues"),
      KS_A(Property, "getSubattributes", "getSubattributes: (a: any /*Attribute|__record*/)=>Attributes"),
      KS_A(Property, "getReadOnly", "getReadOnly: (a: any /*Attribute | __record*/)=>boolean"),
      KS_A(Property, "getVisible", "getVisible: (a: any /*Attribute | __record*/)=>boolean"),
      KS_A(Property, "getEnabled", "getEnabled: (a: any /*Attribute | __record*/)=>boolean"),
      KS_A(Property, "getBackground", "getBackground: (a: any /*Attribute | __record*/)=>string"),
      KS_A(Property, "getForeground", "getForeground: (a: any /*Attribute | __record*/)=>string"),
      KS_A(Property, "margins", "get margins(): Margins"),
      // The setters of the accessor properties, beside their getters; a setter has no result type.
      KS_A(TypeDefine, "", "set margins(m: Margins | MarginsIntf | number | string)"),
      KS_A(Property, "values", "get values(): AttributeValues"),
      KS_A(TypeDefine, "", "set values(m: AttributeValueArray | any[] )"),
      KS_A(Property, "attributes", "get attributes(): Attributes"),
      KS_A(TypeDefine, "", "set attributes(m: Attributes | AttributeArray)"),
      KS_A(Property, "subattributes", "get subattributes(): Attributes"),
      KS_A(TypeDefine, "", "set subattributes(m: Attributes | AttributeArray)"),
      KS_A(Property, "children", "readonly children: Attributes"),
      KS_A(Property, "font", "font: Font"),
      KS_A(Property, "parent", "readonly parent: Attribute"),
      KS_A(Function, "delete", "delete(): void"),
      KS_A(Function, "invalidate", "invalidate( withChildren?: boolean ): void"),
      // Scripts fire a handler by calling its member without one.
      KS_A(Function, "click", "click( handler: (e: AttributeMouseEvent)=> any ): any"),
      KS_A(TypeDefine, "", "click(): void"),
      KS_A(Function, "dblClick", "dblClick( handler: (e: AttributeMouseEvent)=> any ): any"),
      KS_A(TypeDefine, "", "dblClick(): void"),
      KS_A(Function, "doubleClick", "doubleClick( handler: (e: AttributeMouseEvent)=> any ): any"),
      KS_A(TypeDefine, "", "doubleClick(): void"),
      KS_A(Function, "buttonClick", "buttonClick( handler: (e: AttributeMouseEvent)=> any ): any"),
      KS_A(TypeDefine, "", "buttonClick( button: string ): void"),
      KS_A(Function, "keyDown", "keyDown( handler: (e: AttributeKeyEvent)=> any): any"),
      KS_A(Function, "change", "change( handler: (attr: any, value: any)=>any ): any"),
      KS_A(Property, "commands", "readonly commands: AttributeCommand[]"),
      KS_A(Function, "__designProperties", ""),
      KS_ATTR("AttributePanel", Constructor, "",
              "constructor( dict: AttributePanelIntf, attributes?: Attributes | AttributeArray )"),
      KS_INHERITS_ATTRIBUTE("AttributePanel", TUIAttributePanel),
      KS_ATTR("AttributePanel", Property, "caption", "caption: string"),
      KS_ATTR("AttributePanel", Property, "header", "header: boolean"),
      KS_ATTR("AttributePanel", Property, "border", "border: boolean"),
      KS_ATTR("AttributePanel", Property, "headerBackground", "headerBackground: string"),
      KS_ATTR("AttributePanel", Property, "borderColor", "borderColor: string"),
      KS_ATTR("AttributePanel", Property, "gridLines", "gridLines: boolean"),
      KS_ATTR("AttributePanel", Function, "__designProperties", ""),
      KS_ATTR("AttributeHorizontalSplit", Constructor, "",
              "constructor( attributesOrDict: AttributeHorizontalSplitIntf | Attributes | AttributeArray, "
              "attributes?: Attributes | AttributeArray )"),
      KS_INHERITS_ATTRIBUTE("AttributeHorizontalSplit", TUIAttributeHorizontalSplit),
      KS_ATTR("AttributeSheet", Constructor, "",
              "constructor( dict: AttributeSheetIntf, sheetPages?: Attributes | AttributeArray )"),
      KS_INHERITS_ATTRIBUTE("AttributeSheet", TUIAttributeSheet),
      KS_ATTR("AttributeSheet", Property, "pages", "get pages(): Attributes"),
      KS_ATTR("AttributeSheet", TypeDefine, "", "set pages(m: Attributes | AttributeArray)"),
      KS_ATTR("AttributeSheet", Property, "activePage", "readonly activePage: Attribute"),
      KS_ATTR("AttributeSheet", Property, "activePageIndex", "activePageIndex: number"),
      KS_ATTR("AttributeSheet", Property, "gridLines", "gridLines: boolean"),
      KS_ATTR("AttributeSheet", Function, "__designProperties", ""),
      KS_ATTR("AttributeSpace", Constructor, "", "constructor( dict?: AttributeSpaceIntf )"),
      KS_INHERITS_ATTRIBUTE("AttributeSpace", TUIAttributeSpace),
      KS_ATTR("AttributeSpace", Property, "text", "text: string"),
      KS_ATTR("AttributeSpace", Function, "__designProperties", ""),
      KS_ATTR("AttributeButton", Constructor, "", "constructor( dict: AttributeButtonIntf )"),
      KS_INHERITS_ATTRIBUTE("AttributeButton", TUIAttributeButton),
      KS_ATTR("AttributeButton", Property, "caption", "caption: string"),
      KS_ATTR("AttributeButton", Property, "icon", "icon: string"),
      KS_ATTR("AttributeButton", Function, "__designProperties", ""),
      KS_ATTR("AttributeImage", Constructor, "", "constructor( dict: AttributeImageIntf )"),
      KS_INHERITS_ATTRIBUTE("AttributeImage", TUIAttributeImage),
      KS_ATTR("AttributeImage", Property, "image", "image: any"),
      KS_ATTR("AttributeImage", Property, "imageKind", "imageKind: ImageKind"),
      KS_ATTR("AttributeImage", Property, "proportional", "proportional: boolean"),
      KS_ATTR("AttributeImage", Property, "stretch", "stretch: boolean"),
      KS_ATTR("AttributeImage", Property, "transparent", "transparent: boolean"),
      KS_ATTR("AttributeImage", Function, "__designProperties", ""),
      KS_ATTR("AttributeCommand", Constructor, "",
              "constructor( labelOrDict: string | AttributeCommandIntf, icon?: string, shortcut?: string, command?: "
              "()=>any )"),
      KS_ATTR("AttributeCommand", Property, "name", "readonly name: string"),
      KS_ATTR("AttributeCommand", Property, "label", "readonly label: string"),
      KS_ATTR("AttributeCommand", Property, "icon", "readonly icon: string"),
      KS_ATTR("AttributeCommand", Property, "shortcut", "readonly shortcut: string"),
      KS_ATTR("AttributeCommand", Property, "command", "readonly command: (a: any /*Attribute | __record*/)=> any"),
      KS_ATTR("Attributes", Constructor, "", "constructor( attrs: AttributeArray )"),
      KS_ATTR("Attributes", Function, "append", "append( a: Attribute ): Attribute"),
      KS_ATTR("Attributes", Function, "delete", "delete( index: number ): void"),
      KS_ATTR("Attributes", Function, "get", "get( indexOrName: number | string ): Attribute"),
      KS_ATTR("Attributes", Function, "value", "value( indexOrName: number | string ): any"),
      KS_ATTR("Attributes", Function, "clear", "clear(): void"),
      KS_ATTR("Attributes", IndexedProperty, "", ""),
      KS_COLLECTION("Attributes", TUIAttributes),
  };
#undef KS_INHERITS_ATTRIBUTE
#undef KS_A
#undef KS_ATTR
  // Covers the values, the attribute kinds, the commands and the list. Their order in this array
  // differs from the class list, which is harmless because each row names its class.
  return rows;
}

// Rights and the translations of text objects.
std::span<const TScriptMemberRow> RightMemberRows() {
  using L = TObjectLocalizationJS;
  // Three small classes whose objects mostly carry stored values. Right and ObjectLocalization can
  // be constructed by scripts, while "__recordRight" refuses and is only handed out by the members
  // that report rights.
  static const R rows[] = {
      {"ObjectLocalization", K::Constructor, "", "constructor( obj: string ) ", false,
       [](T* t, const R& r) {
         // The single argument names the text object whose translations are wanted. It is stored
         // and not checked here, so an unknown name shows only later, when __ returns the text
         // identifiers unchanged.
         As<L>(t)->New<std::string>(
             [](Tv8Context* c, const std::string&, void*, const std::string& textObject) {
               // Made by the context like the class descriptor. Only the name is kept; the
               // translations are looked up when a text is asked for.
               L* made = c->New<L>();
               made->fTextObject = textObject;
               return made;
             },
             r.Declaration);
       }},
      {"ObjectLocalization", K::Function, "__", "__( textId: string ): string", false,
       [](T* t, const R& r) {
         // Takes the text's identifier and returns a text in any case, never an empty pointer, so
         // a script can use the result directly in a label.
         As<L>(t)->Function<std::string, std::string>(
             r.Name,
             [](Tv8Context* c, L* s, const std::string& id) {
               // The session's list is fetched on each call and not kept in the object. The object
               // thus holds no reference to the translations, and a list the session has replaced
               // in the meantime is used from the next call on.
               const TRef<TLocalizations> all = ScriptSession(c).GetLocalizations();
               TObjectLocalization* texts = all ? all->ForObject(s->fTextObject) : nullptr;
               // Falls back to the identifier when the session has no translations or none for
               // this object. Asking for "Save" then gives "Save", so an untranslated interface
               // stays readable. What happens to an unknown identifier within existing
               // translations is left to Get.
               return texts ? texts->Get(id) : id;
             },
             r.Declaration, r.Async);
       }},
      // A right a class offers, and what a grantee holds on a record: snapshots made by the
      // record's rights members (a script may make a Right itself).
      {"Right", K::Constructor, "", "constructor( name: string, code: string, effectivecodes: string[] )", false,
       [](T* t, const R& r) {
         // The arguments follow the declaration: name, code and the list of effective codes. The
         // first two are both texts, so their order has to be watched when calling it.
         As<TRightJS>(t)->New<std::string, std::string, std::vector<std::string>>(
             [](Tv8Context* c, const std::string&, void*, const std::string& name, const std::string& code,
                const std::vector<std::string>& effective) {
               // The values are copied into the new object. It keeps no link to a class or record,
               // so a later change of rights does not show in a Right a script already holds.
               TRightJS* made = c->New<TRightJS>();
               made->_name = name;
               made->_code = code;
               made->_effective_codes = effective;
               return made;
             },
             r.Declaration);
       }},
      {"Right", K::Property, "name", "readonly name: string", false,
       [](T* t, const R& r) {
         // Returns the stored text by value. There is no setter, so a Right keeps the name it was
         // constructed with.
         As<TRightJS>(t)->Property<std::string>(r.Name, [](Tv8Context*, TRightJS* s) { return s->_name; }, {},
                                                r.Declaration);
       }},
      {"Right", K::Property, "code", "readonly code: string", false,
       [](T* t, const R& r) {
         // The second constructor argument, kept apart from the name and from the effective codes,
         // which are a list of their own.
         As<TRightJS>(t)->Property<std::string>(r.Name, [](Tv8Context*, TRightJS* s) { return s->_code; }, {},
                                                r.Declaration);
       }},
      {"Right", K::Property, "effectiveCodes", "readonly effectiveCodes: string[]", false,
       [](T* t, const R& r) {
         // Each read copies the vector for the script. Pushing to the returned array changes that
         // array and not the object, and the next read gives the stored codes again.
         As<TRightJS>(t)->Property<std::vector<std::string>>(
             r.Name, [](Tv8Context*, TRightJS* s) { return s->_effective_codes; }, {}, r.Declaration);
       }},
      KS_REFUSED("__recordRight", TDataRecordRightJS),
      {"__recordRight", K::Property, "grantee", "readonly grantee: __grantee", false,
       [](T* t, const R& r) {
         // The object holds a reference to the grantee, so the plain pointer returned here stays
         // valid while the right object lives. It can be null if no grantee was stored.
         As<TDataRecordRightJS>(t)->Property<TGrantee*>(
             r.Name, [](Tv8Context*, TDataRecordRightJS* s) { return s->_grantee.get(); }, {}, r.Declaration);
       }},
      {"__recordRight", K::Property, "allowed", "readonly allowed: string[]", false,
       [](T* t, const R& r) {
         // The names are part of the snapshot, so after a grantRights a script has to read the
         // rights again to see the change. The array it gets is a copy.
         As<TDataRecordRightJS>(t)->Property<std::vector<std::string>>(
             r.Name, [](Tv8Context*, TDataRecordRightJS* s) { return s->_allowed; }, {}, r.Declaration);
       }},
      {"__recordRight", K::Property, "denied", "readonly denied: string[]", false,
       [](T* t, const R& r) {
         // Kept beside the allowed rights as a list of its own and not merged with them, so a
         // script can see both what was granted and what was refused for the same grantee.
         As<TDataRecordRightJS>(t)->Property<std::vector<std::string>>(
             r.Name, [](Tv8Context*, TDataRecordRightJS* s) { return s->_denied; }, {}, r.Declaration);
       }},
  };
  // The last of the twelve families. The row macros shared by all of them are removed right after
  // it, so a new family has to be placed before that point.
  return rows;
}

#undef KS_KEY_VALUE_HEAD
#undef KS_KEY_VALUE_CLEAR
#undef KS_KEY_VALUE_NAMED
#undef KS_REFUSED
#undef KS_CHAIN
#undef KS_INHERITS
#undef KS_INHERITS_OF
#undef KS_COLLECTION
#undef KS_GET
#undef KS_GETSET
#undef KS_DO

// ---------------------------------------------------------------------------------------------
// The table: the classes, the families, the global functions

namespace {

// The classes in the order of the engine's class list. Counts: functions, static functions,
// properties, static properties, indexed and named handlers, constants, type defines and
// type-defines calls of the finished chain. A class whose family has not landed binds its
// placeholder native class until then.
const TScriptClassRow kClasses[] = {
    {1, 1, "Kestrova", "TKestrovaJS", "", "session", {0, 7, 0, 3, 0, 0, 0, 0, 0}, &AddScriptClass<TKestrovaJS>},
    {2, 2, "Session", "TSessionJS", "", "session", {0, 0, 1, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TSessionJS>},
    {3, 3, "SessionContext", "TSessionContextJS", "", "session", {1, 0, 0, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TSessionContextJS>},
    {4, 32, "__grantee", "TGrantee", "__record", "records", {2, 0, 6, 3, 0, 0, 0, 0, 0}, &AddScriptClass<TGrantee>},
    {5, 33, "__grantees", "TGrantees", "__records", "records", {4, 0, 0, 0, 1, 0, 0, 0, 1}, &AddScriptClass<TGrantees>},
    {6, 22, "Note", "TRemark", "", "records", {2, 0, 3, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TRemark>},
    {7, 23, "Notes", "TRemarks", "", "records", {1, 0, 0, 0, 1, 0, 0, 1, 0}, &AddScriptClass<TRemarks>},
    {8, 48, "__class", "TDataClassJS", "", "classes", {21, 0, 26, 0, 0, 0, 0, 1, 0}, &AddScriptClass<TDataClassJS>},
    {9, 49, "__field", "TClassFieldJS", "", "classes", {0, 0, 28, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TClassFieldJS>},
    {10, 25, "__record_row", "TDataRowJS", "", "records", {0, 0, 0, 0, 1, 1, 0, 1, 0}, &AddScriptClass<TDataRowJS>},
    {11, 26, "__record_data", "TData", "", "records", {0, 0, 0, 0, 1, 0, 0, 1, 0}, &AddScriptClass<TData>},
    {12, 27, "__record", "TDataRecord", "", "records", {29, 0, 42, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TDataRecord>},
    {13, 28, "__records", "TDataRecords", "", "records", {11, 0, 1, 0, 1, 0, 0, 0, 1}, &AddScriptClass<TDataRecords>},
    {14, 29, "__record_array", "TDataRecordsArray", "", "records", {4, 0, 0, 0, 1, 0, 0, 1, 0}, &AddScriptClass<TDataRecordsArray>},
    {15, 24, "__record_field", "TDataRecordFieldJS", "", "records", {0, 0, 12, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TDataRecordFieldJS>},
    {16, 30, "__log", "TLogChange", "__record", "records", {0, 0, 2, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TLogChange>},
    {17, 31, "__logs", "TLogChanges", "__records", "records", {0, 0, 0, 0, 1, 0, 0, 0, 0}, &AddScriptClass<TLogChanges>},
    {18, 34, "AttributeValue", "TUIAttributeValue", "", "attributes", {0, 0, 3, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TUIAttributeValue>},
    {19, 35, "DesignPropertyValue", "TUIDesignPropertyValue", "AttributeValue", "attributes", {0, 0, 1, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TUIDesignPropertyValue>},
    {20, 36, "AttributeValues", "TUIAttributeValues", "", "attributes", {4, 0, 0, 0, 1, 0, 0, 1, 0}, &AddScriptClass<TUIAttributeValues>},
    {21, 37, "Attribute", "TUIAttribute", "", "attributes", {9, 0, 48, 0, 0, 0, 0, 8, 0}, &AddScriptClass<TUIAttribute>},
    {22, 38, "AttributePanel", "TUIAttributePanel", "Attribute", "attributes", {1, 0, 6, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TUIAttributePanel>},
    {23, 39, "AttributeHorizontalSplit", "TUIAttributeHorizontalSplit", "Attribute", "attributes", {0, 0, 0, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TUIAttributeHorizontalSplit>},
    {24, 40, "AttributeSheet", "TUIAttributeSheet", "Attribute", "attributes", {1, 0, 4, 0, 0, 0, 0, 1, 0}, &AddScriptClass<TUIAttributeSheet>},
    {25, 41, "AttributeSpace", "TUIAttributeSpace", "Attribute", "attributes", {1, 0, 1, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TUIAttributeSpace>},
    {26, 42, "AttributeButton", "TUIAttributeButton", "Attribute", "attributes", {1, 0, 2, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TUIAttributeButton>},
    {27, 43, "AttributeImage", "TUIAttributeImage", "Attribute", "attributes", {1, 0, 5, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TUIAttributeImage>},
    {28, 45, "Attributes", "TUIAttributes", "", "attributes", {5, 0, 0, 0, 1, 0, 0, 0, 1}, &AddScriptClass<TUIAttributes>},
    {29, 44, "AttributeCommand", "TUIAttributeCommand", "", "attributes", {0, 0, 5, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TUIAttributeCommand>},
    {30, 46, "DocumentFile", "TDocumentFile", "", "files", {6, 0, 39, 0, 0, 0, 1, 1, 0}, &AddScriptClass<TDocumentFile>},
    {31, 47, "DocumentFiles", "TDocumentFiles", "", "files", {7, 0, 0, 0, 1, 0, 0, 0, 1}, &AddScriptClass<TDocumentFiles>},
    {32, 50, "TransactionScope", "TTransactionScopeJS", "", "queries", {2, 0, 0, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TTransactionScopeJS>},
    {33, 51, "__query", "TQuery", "", "queries", {25, 0, 8, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TQuery>},
    {34, 53, "QueryParameter", "TQueryParameter", "", "queries", {0, 0, 3, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TQueryParameter>},
    {35, 52, "Parameter", "TParameter", "", "queries", {0, 0, 2, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TParameter>},
    {36, 54, "Sorting", "TSortingItem", "", "queries", {0, 0, 2, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TSortingItem>},
    {37, 55, "Grouping", "TGroupingItem", "", "queries", {0, 0, 1, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TGroupingItem>},
    {38, 56, "Summary", "TSummaryItem", "", "queries", {0, 0, 4, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TSummaryItem>},
    {39, 57, "Filter", "TFiltering", "", "queries", {0, 0, 3, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TFiltering>},
    {40, 58, "__app", "TApplication", "__record", "applications", {12, 3, 17, 1, 0, 0, 0, 6, 0}, &AddScriptClass<TApplication>},
    {41, 59, "__apps", "TApplications", "__records", "applications", {0, 0, 0, 0, 1, 0, 0, 0, 1}, &AddScriptClass<TApplications>},
    {42, 61, "AppArguments", "TApplicationArguments", "", "applications", {0, 0, 0, 0, 0, 1, 0, 0, 0}, &AddScriptClass<TApplicationArguments>},
    {43, 60, "Command", "TCommand", "", "applications", {0, 0, 7, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TCommand>},
    {44, 20, "Library", "TLibraryJS", "", "services", {1, 0, 0, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TLibraryJS>},
    {45, 21, "LibraryMethod", "TLibraryMethodJS", "", "services", {1, 0, 0, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TLibraryMethodJS>},
    {46, 63, "UI", "TUIManager", "", "ui", {0, 7, 0, 13, 0, 0, 0, 0, 0}, &AddScriptClass<TUIManager>},
    {47, 64, "UISession", "TUISession", "", "ui", {1, 0, 0, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TUISession>},
    {48, 65, "UINavigation", "TUINavigation", "", "ui", {6, 0, 5, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TUINavigation>},
    {49, 66, "UINavigationNode", "TUINavigationNode", "", "ui", {12, 0, 10, 0, 0, 0, 0, 3, 0}, &AddScriptClass<TUINavigationNode>},
    {50, 67, "UINavigationNodes", "TUINavigationNodes", "", "ui", {4, 0, 0, 0, 1, 0, 0, 1, 0}, &AddScriptClass<TUINavigationNodes>},
    {51, 68, "UIMainView", "TUIMainView", "", "ui", {2, 0, 0, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TUIMainView>},
    {52, 69, "UIToolbar", "TUIToolbar", "", "ui", {2, 0, 1, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TUIToolbar>},
    {53, 70, "UIMainMenu", "TUIMainMenu", "", "ui", {2, 0, 1, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TUIMainMenu>},
    {54, 71, "UIMessages", "TUIMessages", "", "ui", {5, 0, 1, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TUIMessages>},
    {55, 72, "UIStatus", "TUIStatusBar", "", "ui", {3, 0, 1, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TUIStatusBar>},
    {56, 76, "View", "TUIView", "", "views", {27, 0, 26, 0, 0, 0, 0, 7, 0}, &AddScriptClass<TUIView>},
    {57, 77, "TopmostView", "TUITopmostView", "View", "views", {0, 0, 0, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TUITopmostView>},
    {58, 73, "Margins", "TUIMargins", "", "views", {1, 0, 4, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TUIMargins>},
    {59, 74, "Font", "TUIFont", "", "views", {1, 0, 3, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TUIFont>},
    {60, 75, "FontStyle", "TUIFontStyle", "", "views", {1, 0, 4, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TUIFontStyle>},
    {61, 4, "OS", "TOSJS", "", "os", {0, 7, 0, 4, 0, 0, 0, 0, 0}, &AddScriptClass<TOSJS>},
    {62, 8, "Environment", "TEnvJS", "", "os", {0, 4, 0, 41, 0, 0, 0, 0, 0}, &AddScriptClass<TEnvJS>},
    {63, 9, "LocalStorage", "TLocalStorageJS", "", "services", {4, 0, 0, 0, 0, 1, 0, 0, 0}, &AddScriptClass<TLocalStorageJS>},
    {64, 10, "SessionStorage", "TSessionStorageJS", "", "services", {4, 0, 0, 0, 0, 1, 0, 0, 0}, &AddScriptClass<TSessionStorageJS>},
    {65, 11, "ServerStorage", "TServerStorageJS", "", "services", {3, 0, 0, 0, 0, 1, 0, 0, 0}, &AddScriptClass<TServerStorageJS>},
    {66, 5, "__path", "TPathJS", "", "os", {0, 21, 0, 7, 0, 0, 2, 2, 0}, &AddScriptClass<TPathJS>},
    {67, 6, "__file", "TFileJS", "", "os", {9, 15, 3, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TFileJS>},
    {68, 7, "Zip", "TZipJS", "", "os", {10, 4, 1, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TZipJS>},
    {69, 12, "Management", "TManagementJS", "", "services", {0, 0, 0, 4, 0, 0, 0, 0, 0}, &AddScriptClass<TManagementJS>},
    {70, 13, "Storages", "TDataClassStorages", "", "services", {4, 0, 0, 0, 1, 0, 0, 0, 1}, &AddScriptClass<TDataClassStorages>},
    {71, 16, "Storage", "TDataClassStorage", "", "services", {3, 0, 17, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TDataClassStorage>},
    {72, 17, "DataStorage", "TDataStorage", "", "services", {0, 0, 6, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TDataStorage>},
    {73, 18, "FileStorage", "TFileStorage", "", "services", {0, 0, 5, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TFileStorage>},
    {74, 19, "Timer", "TTimerJS", "", "services", {3, 0, 0, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TTimerJS>},
    {75, 14, "Generator", "TSystemGenerator", "", "services", {5, 0, 5, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TSystemGenerator>},
    {76, 15, "Generators", "TSystemGenerators", "", "services", {2, 0, 0, 0, 1, 0, 0, 0, 0}, &AddScriptClass<TSystemGenerators>},
    {77, 78, "Right", "TRightJS", "", "rights", {0, 0, 3, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TRightJS>},
    {78, 79, "__recordRight", "TDataRecordRightJS", "", "rights", {0, 0, 3, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TDataRecordRightJS>},
    {79, 62, "ObjectLocalization", "TObjectLocalizationJS", "", "rights", {1, 0, 0, 0, 0, 0, 0, 0, 0}, &AddScriptClass<TObjectLocalizationJS>},
};

// The families, in the order their rows are bound within one class. The last field is the mark
// of a family that has not landed: its classes' counts are expected not to match yet. A family
// that lands sets it to false.
const TScriptFamily kFamilies[] = {
    {"session", &SessionMemberRows, false},
    {"records", &RecordMemberRows, false},
    {"classes", &ClassMemberRows, false},
    {"queries", &QueryMemberRows, false},
    {"files", &FileMemberRows, false},
    {"applications", &ApplicationMemberRows, false},
    {"os", &OSMemberRows, false},
    {"services", &ServiceMemberRows, false},
    {"ui", &UIMemberRows, false},
    {"views", &ViewMemberRows, false},
    {"attributes", &AttributeMemberRows, false},
    {"rights", &RightMemberRows, false},
};

// Pairs the script name of a global function with the function that registers it. These belong to
// no class and so do not appear in the counts of kClasses. They are registered after chain 50, the
// number of TransactionScope, and not at the very end.
const TScriptGlobalRow kGlobals[] = {
    {"sendMessage", &BindSendMessage},
    {"executeSQL", &BindExecuteSQL},
    {"executeSQLProcedure", &BindExecuteSQLProcedure},
    {"restartServer", &BindRestartServer},
    {"endSession", &BindEndSession},
    {"runAppOnServer", &BindRunAppOnServer},
    {"schedulerCheck", &BindSchedulerCheck},
};

//! The chain after which the global functions are registered ("TransactionScope").
constexpr int32_t kGlobalsAfterChain = 50;

}  // namespace

// The one entry to the data above, which lies in an unnamed namespace and cannot be reached by
// name from other source files.
const TScriptTable& ScriptTable() {
  // Built on the first call and then shared. The arrays it is made from have static storage, so
  // they exist as long as the table does. The declaration rows are fetched in the same step, which
  // means later calls see the same table with no further work.
  static const TScriptTable table{kClasses, kFamilies, kGlobals, kGlobalsAfterChain, ScriptDeclarationRows()};
  return table;
}

// Registers the classes in both modes and, when declarations are wanted, also returns the text of
// the script API for the type checker. With the flag off the result is empty, which means that no
// text was asked for and not that registration failed.
std::string RegisterScriptClasses(Tv8Engine* e, bool declarations) {
  std::string developer;
  // The pointer doubles as the switch: null tells the registration to collect no text, otherwise
  // the developer declarations are written into the string. The classes themselves are registered
  // by the same call either way.
  RegisterScriptTable(e, ScriptTable(), declarations ? &developer : nullptr);
  // Has to come after the registration, which both modes need. Only the building of the text below
  // is skipped.
  if (!declarations) return {};
  // The checker reads the file alone: the language library without the browser's, whose Storage
  // would clash with the class Storage. "UI.cursor" and "View.cursor" are declared a Cursor, the
  // host's integer code, which no script text declares.
  std::string text = "/// <reference no-default-lib=\"true\"/>\n/// <reference lib=\"es2022\" />\n" + developer +
                     "declare type Cursor = number;\n";
  // Can run only now, because the engine's class list is filled by the registration above. The
  // order of the output follows that list. The header and the two reference lines stand before the
  // loop, as TypeScript accepts such directives only at the top of a file.
  for (const TClassTemplate<>* t : e->_classes) text += t->GenerateTypeDeclaration(false, true) + "\n";
  // The complete text in the order references, developer declarations, the Cursor type, then one
  // declaration per class with a line break after each.
  return text;
}


// ---------------------------------------------------------------------------------------------
// The script-object forwarders of the classes above

void TTimerJS::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }
// Takes back the pointer that the constructor gave to the class, which the class does not own.
// Without this the class would keep the address of a destroyed object.
TDataClassJS::~TDataClassJS() {
  // The comparison matters because several descriptors can share one class. When an alias copy is
  // destroyed, the class's own instance is a different object and must stay registered. A
  // descriptor without a class, or over one that is no TDataClass, gives a null pointer and skips
  // the step.
  if (auto* dataClass = dynamic_cast<TDataClass*>(fDataClass.get()); dataClass && dataClass->JsClassInstance() == this)
    dataClass->SetJsClassInstance(nullptr);
}
// Passes this with its concrete type, so the helper is instantiated for this class. The three
// other forwarders do the same for theirs; a new native class of this kind needs a line of its
// own.
void TDataClassJS::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }
void TClassFieldJS::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }
void TObjectLocalizationJS::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }

}  // namespace kestrova
