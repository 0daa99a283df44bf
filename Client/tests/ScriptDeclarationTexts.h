// ScriptDeclarationTexts.h - the declaration texts the registration stores, read from an engine
// after it, and the member tables' texts kept in v8.wrappers.texts.tsv; the texts that differ
// must be exactly the mends listed here, each with the text it replaces.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "Common.JS.h"
#include "v8.Engine.h"
#include "v8.wrappers.table.h"

namespace kestrova::test {
namespace texts {

//! class, kind, member (a type line's position in its class, from 1)
using TKey = std::tuple<std::string, std::string, std::string>;

//! The texts of the member tables, one line per member: class, kind, member and text, tab
//! separated; "\r" and "\n" in a text stand for a carriage return and a line feed.
inline std::map<TKey, std::string> TableTexts() {
  // KS_DECLARATION_TEXTS is a macro the build has to define as the path of the text file. The file
  // is opened and parsed anew on each call, since nothing is cached between calls.
  std::ifstream in(KS_DECLARATION_TEXTS);
  // The function returns a map, so a fatal ASSERT, which returns no value, cannot be used here.
  // After a failed open the loop reads nothing and the map comes back empty; ExpectTheTablesTexts
  // then reports each stored text as missing from the table and each mend as one of no member, so
  // this first failure is the one to look at.
  EXPECT_TRUE(in.good()) << KS_DECLARATION_TEXTS;
  std::map<TKey, std::string> texts;
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with "#" carry no text. The test for an empty line has to
    // come first, because front() needs at least one character, and so does the back() further
    // down.
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> fields;
    std::stringstream split(line);
    // Empty fields between two tabs are kept, which constructor and indexed lines need, as their
    // member field is empty.
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    // std::getline gives no last field when the text ends with the separator, so an empty text
    // would leave the line one field short. A line of "View", "constructor", an empty member and
    // an empty text ends in two tabs: the split yields three fields, and this adds the fourth. The
    // mends that give a text to a constructor without one depend on it, since their table text is
    // empty.
    if (line.back() == '\t') fields.emplace_back();
    EXPECT_EQ(fields.size(), 4u) << line;
    // EXPECT_EQ only records the failure and goes on, so a line with the wrong number of fields
    // must be left out here, before fields[3] is read. A tab inside a text would also end up here,
    // as it would make a fifth field.
    if (fields.size() != 4) continue;
    std::string text;
    for (size_t at = 0; at < fields[3].size(); ++at) {
      // At the last character compare sees one character only and cannot match, so a lone
      // backslash at the end is copied as it stands, and at + 1 is read only after a match. Any
      // other backslash sequence is copied unchanged as well; there is no escape for the backslash
      // itself, so a text cannot contain a literal backslash followed by "r" or "n".
      if (fields[3].compare(at, 2, "\\r") == 0 || fields[3].compare(at, 2, "\\n") == 0) {
        text += fields[3][at + 1] == 'r' ? '\r' : '\n';
        // Steps over the letter of the sequence; the loop's own step has passed the backslash. For
        // the four characters a, backslash, n, b the match is at 1, a line feed is added, and the
        // loop goes on at 3 with b.
        ++at;
      } else {
        text += fields[3][at];
      }
    }
    // emplace leaves an entry that is there already, so of two lines with the same class, kind and
    // member the first one's text stays and the second is reported with its line.
    EXPECT_TRUE(texts.emplace(TKey{fields[0], fields[1], fields[2]}, text).second) << "twice: " << line;
  }
  return texts;
}

//! The texts the engine stores for the classes of the table.
inline std::map<TKey, std::string> StoredTexts(const Tv8Engine& engine) {
  // How many type lines the array-method generator yields for each collection class, taken from
  // the generator itself so that no counts are kept by hand. The element name and method list of
  // each entry have to agree with those the registration passes for that class: if the sizes
  // differ, generated lines are taken for the table's own, or own lines go unread.
  const std::map<std::string, size_t> generated = {
      {"Storages",
       JSGenerate_ClassArrayManipulationMethodsTypeDefines("Storage", {"findRecursive", "forEachRecursive"}).size()},
      {"__records",
       JSGenerate_ClassArrayManipulationMethodsTypeDefines("__record", {"findRecursive", "forEachRecursive"}).size()},
      {"__grantees",
       JSGenerate_ClassArrayManipulationMethodsTypeDefines("__grantee", {"add", "findRecursive", "forEachRecursive"})
           .size()},
      {"Attributes", JSGenerate_ClassArrayManipulationMethodsTypeDefines("Attribute", {}).size()},
      {"DocumentFiles", JSGenerate_ClassArrayManipulationMethodsTypeDefines("DocumentFile", {"add"}).size()},
      {"__apps", JSGenerate_ClassArrayManipulationMethodsTypeDefines("App", {}).size()}};
  std::map<TKey, std::string> texts;
  // Only classes that have a row in the script table are read. A class registered with the engine
  // without a row there is not looked at by this check.
  for (const TScriptClassRow& row : ScriptTable().Classes) {
    const TClassTemplate<>* t = engine.GetClass(row.Name);
    EXPECT_NE(t, nullptr) << row.Name;
    // The failure is recorded and the other classes are still read. The table's texts for the
    // absent class then show up one by one in ExpectTheTablesTexts as not stored.
    if (!t) continue;
    const std::string name = row.Name;
    // Generic, because the four member lists hold different types that share _name and _desc. The
    // kind is part of the key, so the function readAsync and the static function readAsync of
    // __file stay apart; two members of one class with the same kind and name would share an
    // entry, and the later text would win.
    const auto add = [&](const char* kind, const auto& list) {
      for (const auto* member : list) texts[{name, kind, member->_name}] = member->_desc;
    };
    // A class has at most one constructor text, so its member part is empty and matches a table
    // line whose third field is empty. A class without a constructor template gets no entry at
    // all, which differs from an entry with an empty text.
    if (t->_constructor) texts[{name, "constructor", ""}] = t->_constructor->_desc;
    add("function", t->_functions);
    add("static function", t->_static_functions);
    add("property", t->_properties);
    add("static property", t->_static_properties);
    // Index handlers have no name to tell them apart, so those of one class share a single key and
    // the last one's text is kept. The same holds for the named handlers below.
    for (const auto* handler : t->_indexed_properties) texts[{name, "indexed", ""}] = handler->_desc;
    for (const auto* handler : t->_named_properties) texts[{name, "named", ""}] = handler->_desc;
    // The array methods of a collection's one TypeDefines call come last; they are the generator's.
    const auto g = generated.find(name);
    // The size is cast to a signed number before the subtraction, so a generator count larger than
    // the stored count gives a negative limit and an empty loop instead of a huge unsigned one.
    // With 9 stored lines of which 8 are generated, only the line at index 0 is read.
    const int32_t lines =
        t->_additiona_type_defines.Count() - (g == generated.end() ? 0 : static_cast<int32_t>(g->second));
    // Type lines have no name, so the position is their key: index 2 of __app becomes "3", the key
    // of the mend for close(). A line inserted ahead of others therefore shifts the keys of those
    // after it, in the text file and in kMends alike.
    for (int32_t i = 0; i < lines; ++i)
      texts[{name, "type line", std::to_string(i + 1)}] = t->_additiona_type_defines[i];
  }
  return texts;
}

//! A stored text that is not the table's: the strict checker refused the table's, or the
//! registration mended it for a reason its note gives.
struct TMend {
  // Has to be unique within kMends and has to exist in the text file; ExpectTheTablesTexts fails
  // on either breach.
  TKey Key;
  // Given decoded, as TableTexts returns it: with real line feeds, as in the getMethod entry, not
  // with the file's backslash sequences.
  const char* Table;   //!< the table's text
  // Has to differ from Table, as an entry that changes nothing counts as a failure.
  const char* Stored;  //!< the text the engine stores
};

// Texts are compared character for character, so spacing counts, even the blank at the end of
// readTextAsync of __file. The order of the entries and their grouping under the notes have no
// effect on the check. When the registration changes one more text, it needs an entry here with
// both texts; when a table text is corrected in the file, its entry has to go.
inline const TMend kMends[] = {
    // Type names of the member tables that the types file does not declare as global classes (the
    // checker refuses them, TS2304): the classes scripts have stand for them.
    {{"DocumentFile", "property", "versionCreator"},
     "readonly versionCreator: Grantee",
     "readonly versionCreator: __grantee"},
    {{"Environment", "static property", "certificates"},
     "static readonly certificates: Certificate[]",
     "static readonly certificates: __record[]"},
    {{"Environment", "static property", "user"}, "static readonly user: Grantee", "static readonly user: __grantee"},
    {{"Management", "static property", "groups"},
     "static readonly groups: Grantees",
     "static readonly groups: __grantees"},
    {{"Management", "static property", "users"},
     "static readonly users: Grantees",
     "static readonly users: __grantees"},
    {{"Note", "property", "creator"}, "readonly creator: Grantee", "readonly creator: __grantee"},
    {{"UI", "static property", "icons"}, "static readonly icons: Icons", "static readonly icons: __records"},
    {{"UINavigationNode", "property", "icon"}, "icon: string | Icon", "icon: string | __record"},
    {{"__app", "property", "creator"}, "readonly creator: Grantee", "readonly creator: __grantee"},
    {{"__app", "property", "modifier"}, "readonly modifier: Grantee", "readonly modifier: __grantee"},
    {{"__app", "property", "owner"}, "owner: Grantee", "owner: __grantee"},
    {{"__class", "function", "grantRights"},
     "grantRights( grantee: Grantee, allow: string[], deny: string[] ): void",
     "grantRights( grantee: __grantee, allow: string[], deny: string[] ): void"},
    {{"__class", "function", "revokeRights"},
     "revokeRights( grantee: Grantee ): void",
     "revokeRights( grantee: __grantee ): void"},
    {{"__class", "function", "schema"}, "schema(): Schema", "schema(): string"},
    {{"__class", "function", "schemaAsync"}, "schemaAsync(): Promise<Schema>", "schemaAsync(): Promise<string>"},
    {{"__class", "property", "ocrTemplates"},
     "readonly ocrTemplates: OCRTemplates",
     "readonly ocrTemplates: __records"},
    {{"__grantee", "function", "isMemberOf"},
     "isMemberOf( group: string | Grantee ): boolean",
     "isMemberOf( group: string | __grantee ): boolean"},
    {{"__grantee", "property", "memberOf"}, "readonly memberOf: Grantees", "readonly memberOf: __grantees"},
    {{"__grantee", "property", "members"}, "readonly members: Grantees", "readonly members: __grantees"},
    {{"__grantee", "static property", "admin"}, "static readonly admin: Grantee", "static readonly admin: __grantee"},
    {{"__grantee", "static property", "dev"}, "static readonly dev: Grantee", "static readonly dev: __grantee"},
    {{"__grantee", "static property", "everyone"},
     "static readonly everyone: Grantee",
     "static readonly everyone: __grantee"},
    {{"__record", "function", "grantRights"},
     "grantRights( grantee: Grantee, allow: string[], deny: string[] ): void",
     "grantRights( grantee: __grantee, allow: string[], deny: string[] ): void"},
    {{"__record", "function", "revokeRights"},
     "revokeRights( grantee: Grantee ): void",
     "revokeRights( grantee: __grantee ): void"},
    {{"__record", "property", "changes"}, "readonly changes: LogChange[]", "readonly changes: __log[]"},
    {{"__record", "property", "checkedOutBy"}, "readonly checkedOutBy: Grantee", "readonly checkedOutBy: __grantee"},
    {{"__record", "property", "creator"}, "readonly creator: Grantee", "readonly creator: __grantee"},
    {{"__record", "property", "modifier"}, "readonly modifier: Grantee", "readonly modifier: __grantee"},
    {{"__record", "property", "owner"}, "owner: Grantee", "owner: __grantee"},
    {{"__record", "property", "versionCreator"},
     "readonly versionCreator: Grantee",
     "readonly versionCreator: __grantee"},
    {{"__recordRight", "property", "grantee"}, "readonly grantee: Grantee", "readonly grantee: __grantee"},
    {{"__record_data", "indexed", ""},
     "[Symbol.iterator](): Iterator<__row>",
     "[Symbol.iterator](): Iterator<__record_row>"},
    // Texts the strict checker refuses as the tables give them: a result or parameter type missing
    // (TS7010, TS7006), a promise without its type (TS2314), misspelt types (TS2552, TS2304), an
    // optional rest parameter (TS1047), a value used as a type and an undeclared result class; and
    // the file members whose promise is handed back.
    {{"AttributeValues", "function", "delete"}, "delete( value: any )", "delete( value: any ): void"},
    {{"DocumentFile", "function", "convert"},
     "convert( toFormat: string, outputPath: string ): void",
     "convert( toFormat: string, outputPath: string ): Promise<void>"},
    {{"DocumentFile", "function", "replace"}, "replace( filePath ): void", "replace( filePath: string ): void"},
    {{"Library", "function", "getMethod"},
     "// types: bool, signed char, unsigned char, short, unsigned short, int, unsigned int, int64, unsigned int64, "
     "long, unsigned long, float, double, long double,\n  //        bool*, signed char*, unsigned char*, short*, "
     "unsigned short*, int*, unsigned int*, int64*, unsigned int64*, long*, unsigned long*, float*, double*, long "
     "double*,\n  //        char, char*, const char*, wchar_t, wchar_t*, const wchar_t*, char16_t, char16_t*, const "
     "char16_t*,\n  //        void, void*, IUnknown*, IUnknown**, const IUnknown*, IDispatch*, IDispatch**, const "
     "IDispatch*, variant*\n  // array types: int[], bool[], IUnknown*[], char[], char*[], etc\n  // example: library "
     "function 'stdcall void someFunction(int, const char*);'\n  //          is obtained calling getMethod( "
     "'someFunction', 'stdcall', 'void', 'int', 'const char*' );\n  getMethod( name: string, callingConvention?: "
     "string | 'stdcall' | 'cdecl'  | 'safecall' | 'pascal' | 'register', resultType?: string, ...argTypes?: string[] "
     "): ((...args: any[])=> any)",
     "// types: bool, signed char, unsigned char, short, unsigned short, int, unsigned int, int64, unsigned int64, "
     "long, unsigned long, float, double, long double,\n  //        bool*, signed char*, unsigned char*, short*, "
     "unsigned short*, int*, unsigned int*, int64*, unsigned int64*, long*, unsigned long*, float*, double*, long "
     "double*,\n  //        char, char*, const char*, wchar_t, wchar_t*, const wchar_t*, char16_t, char16_t*, const "
     "char16_t*,\n  //        void, void*, IUnknown*, IUnknown**, const IUnknown*, IDispatch*, IDispatch**, const "
     "IDispatch*, variant*\n  // array types: int[], bool[], IUnknown*[], char[], char*[], etc\n  // example: library "
     "function 'stdcall void someFunction(int, const char*);'\n  //          is obtained calling getMethod( "
     "'someFunction', 'stdcall', 'void', 'int', 'const char*' );\n  getMethod( name: string, callingConvention?: "
     "string | 'stdcall' | 'cdecl'  | 'safecall' | 'pascal' | 'register', resultType?: string, ...argTypes: string[] "
     "): ((...args: any[])=> any)"},
    {{"UI", "static function", "browse"},
     "static browse( options?: BrowseOptions ): string[] | undefiend",
     "static browse( options?: BrowseOptions ): string[] | undefined"},
    {{"View", "type line", "1"},
     "set margins(m: Margins | MarginsIntf | number | string): void",
     "set margins(m: Margins | MarginsIntf | number | string)"},
    {{"Zip", "function", "extract"},
     "extract( fileName: string, targetPathOrFile?: string | DocumentFile | unassigned ): void",
     "extract( fileName: string, targetPathOrFile?: string | DocumentFile | undefined ): void"},
    {{"Zip", "function", "extractAsync"},
     "extractAsync( fileName: string, targetPathOrFile?: string | DocumentFile | unassigned ): Promise<void>",
     "extractAsync( fileName: string, targetPathOrFile?: string | DocumentFile | undefined ): Promise<void>"},
    {{"__app", "type line", "1"}, "set base(b: App | string): void", "set base(b: App | string)"},
    {{"__app", "type line", "3"}, "close(): Promise", "close(): Promise<boolean>"},
    {{"__field", "constructor", ""},
     "constructor( dataClass, fieldIndex, fieldSource, fieldName, fieldJSname, parent )",
     "constructor( dataClass: any, fieldIndex: any, fieldSource: any, fieldName: any, fieldJSname: any, parent: any )"},
    {{"__file", "function", "readAsync"},
     "readAsync( position?: number | 0, length?: number | 0 /*all*/ ): Pomise<Uint8Array>",
     "readAsync( position?: number | 0, length?: number | 0 /*all*/ ): Promise<Uint8Array>"},
    {{"__file", "function", "readTextAsync"},
     "readTextAsync( position?: number | 0, length?: number | 0 /*all*/ ): Pomise<sting> ",
     "readTextAsync( position?: number | 0, length?: number | 0 /*all*/ ): Promise<string> "},
    {{"__file", "function", "writeLine"},
     "writeLine( data: any, position?: number | 0 /*all*/  ) ",
     "writeLine( data: any, position?: number | 0 /*all*/  ): void"},
    {{"__file", "static function", "readAsync"},
     "static readAsync( path: string, options?: FileOptions ): Pomise<Uint8Array>",
     "static readAsync( path: string, options?: FileOptions ): Promise<Uint8Array>"},
    {{"__path", "static function", "readDir"},
     "static readDir(path: string, searchPattern?: string | '*' )",
     "static readDir(path: string, searchPattern?: string | '*' ): string[]"},
    {{"__path", "static function", "readdir"},
     "static readdir(path: string, searchPattern?: string | '*' )",
     "static readdir(path: string, searchPattern?: string | '*' ): string[]"},
    {{"__query", "function", "having"},
     "having( field: string | __field, op: WhereOperator, value?: any, case_ins?: boolean | false ): __QueryHaving<Ts>",
     "having( field: string | __field, op: WhereOperator, value?: any, case_ins?: boolean | false ): __Query<Ts>"},
    {{"__query", "function", "orderBy"},
     "orderBy( field: string | __field, order?: SortOrder | SortOrder.Asc ): __Query<Ts>",
     "orderBy( field: string | __field, order?: SortOrder ): __Query<Ts>"},
    {{"__record", "function", "saveAsync"}, "saveAsync(): Promise", "saveAsync(): Promise<void>"},
    {{"__record_array", "function", "delete"}, "delete( index ): void", "delete( index: number ): void"},
    // Texts that named another member than the registered one.
    {{"DataStorage", "property", "userName"}, "user: string", "userName: string"},
    {{"Environment", "static function", "tmpfile"},
     "static getTmpFile( ext?: string | \".~tmp\" ): string",
     "static tmpfile( ext?: string | \".~tmp\" ): string"},
    {{"FileStorage", "property", "userName"}, "user: string", "userName: string"},
    {{"__path", "static function", "tmpfile"},
     "static getTmpFile( ext?: string | \".~tmp\" ): string",
     "static tmpfile( ext?: string | \".~tmp\" ): string"},
    // Constructors given a text, since without one the checker refuses a page class's "super(app)".
    {{"TopmostView", "constructor", ""}, "", "constructor(implementationClass?: string, app?: App)"},
    {{"View", "constructor", ""},
     "",
     "constructor(implementationLibrary?: string, implementationClass?: string, owner?: App | View)"},
    // Setters declare no result type (TS1095).
    {{"Attribute", "type line", "1"},
     "set margins(m: Margins | MarginsIntf | number | string): void",
     "set margins(m: Margins | MarginsIntf | number | string)"},
    {{"Attribute", "type line", "2"},
     "set values(m: AttributeValueArray | any[] ): void",
     "set values(m: AttributeValueArray | any[] )"},
    {{"Attribute", "type line", "3"},
     "set attributes(m: Attributes | AttributeArray): void",
     "set attributes(m: Attributes | AttributeArray)"},
    {{"Attribute", "type line", "4"},
     "set subattributes(m: Attributes | AttributeArray): void",
     "set subattributes(m: Attributes | AttributeArray)"},
    {{"AttributeSheet", "type line", "1"},
     "set pages(m: Attributes | AttributeArray): void",
     "set pages(m: Attributes | AttributeArray)"},
    // The grantee list's add takes its first argument optional, as the records' list's add does (the
    // checker refuses the list otherwise, TS2416), and names its grantees by their script class.
    {{"__grantees", "function", "add"},
     "add( nameOrGrantee: string | Grantee, label?: string ): Grantee",
     "add( nameOrGrantee?: string | __grantee, label?: string ): __grantee"},
};

//! Every text the engine stores is the table's, or a listed mend's with the table's text it
//! replaces; no member is only in one of the two.
inline void ExpectTheTablesTexts(const Tv8Engine& engine) {
  const std::map<TKey, std::string> table = TableTexts();
  const std::map<TKey, std::string> stored = StoredTexts(engine);
  // Holds pointers into kMends, which lives as long as the program, so no texts are copied.
  std::map<TKey, const TMend*> mends;
  for (const TMend& mend : kMends) EXPECT_TRUE(mends.emplace(mend.Key, &mend).second) << "mend twice";
  // The union of both sides' keys, so that a member found on one side only is visited too, and one
  // found on both sides is visited once.
  std::set<TKey> keys;
  for (const auto& [key, text] : table) keys.insert(key);
  for (const auto& [key, text] : stored) keys.insert(key);
  for (const TKey& key : keys) {
    const auto& [cls, kind, member] = key;
    // Names the member in each failure raised during this round of the loop, since the comparisons
    // below print the texts but not whose they are.
    SCOPED_TRACE(cls + " " + kind + " " + member);
    const auto t = table.find(key);
    const auto s = stored.find(key);
    // Each key comes from at least one of the two maps, so when the table lacks it, s is sure to
    // point at an entry and can be read. The continue is needed because the checks below read
    // both.
    if (t == table.end()) {
      ADD_FAILURE() << "stored, not in the table: \"" << s->second << "\"";
      continue;
    }
    if (s == stored.end()) {
      ADD_FAILURE() << "in the table, not stored: \"" << t->second << "\"";
      continue;
    }
    const auto m = mends.find(key);
    // Without a mend the two texts have to be identical, so a difference not listed in kMends
    // fails here.
    if (m == mends.end()) {
      EXPECT_EQ(s->second, t->second);
      continue;
    }
    EXPECT_EQ(t->second, m->second->Table) << "the mend's table text";
    EXPECT_EQ(s->second, m->second->Stored) << "the mend's stored text";
    EXPECT_NE(s->second, t->second) << "a mend that changes nothing";
  }
  // The loop above only visits keys that one of the two maps has, so a mend whose key is misspelt,
  // or whose member is gone from both, would pass unnoticed without this pass over the mends
  // themselves.
  for (const TMend& mend : kMends) EXPECT_TRUE(table.count(mend.Key)) << "a mend of no member: " << mend.Table;
}

}  // namespace texts
}  // namespace kestrova::test
