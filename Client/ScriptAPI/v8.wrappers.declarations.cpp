// v8.wrappers.declarations.cpp - the developer declarations of the script API: the base
// declarations (the types that the members' declaration texts name and no class declares), the
// option-bag interfaces generated from a class's template and the fixed ones, each a row that
// the registration walk appends right after the chain it follows (developer mode only).
#include <string>
#include <vector>

#include "v8.ClassTemplate.h"
#include "v8.wrappers.table.h"

namespace kestrova {

namespace {

using T = TClassTemplate<void>;
using Lines = std::vector<std::string>;

// Supplies the line ends of the text that is built here. The strings in the tables below hold none
// of their own, so a member or head stays one line until Block or BaseDeclarations ends it.
constexpr char kCrLf[] = "\r\n";

//! A head, " {", one line per member (two blanks and the text) and "}", each line ending CR LF.
std::string Block(const std::string& head, const Lines& members) {
  // Needs head as a std::string, since two char arrays can't be joined with +. The head comes in
  // complete, with its keywords and any extends part; only the brace is added.
  std::string text = head + " {" + kCrLf;
  // Members go in as they stand, so a semicolon has to be part of the member's own text. With the
  // head "declare class AppCloseEvent extends AppEvent" and the one member "cancel: boolean;" the
  // result is three lines: the head with its brace, the indented member and the closing brace. An
  // empty list gives just the head and the brace.
  for (const std::string& member : members) text += "  " + member + kCrLf;
  // Ends the brace's line but leaves no empty line after it; BaseDeclarations and Fixed add that
  // second CR LF themselves.
  return text + "}" + kCrLf;
}

// The members of the keyboard and mouse events of views and applications, which are the same.
const Lines kKeyEventMembers = {"readonly keyCode: number;", "readonly key: string;", "readonly shift: boolean;",
                                "readonly alt: boolean;",    "readonly ctrl: boolean;", "handled: boolean;"};
// Like the key list above, this must stay ahead of kBaseBlocks, which copies both while it is
// initialized. Objects in one source file are initialized in the order they are defined, so moving
// a list below the table would copy it before it is built.
const Lines kMouseEventMembers = {"readonly x: number;",       "readonly y: number;",      "readonly left: boolean;",
                                  "readonly middle: boolean;", "readonly right: boolean;", "readonly shift: boolean;",
                                  "readonly alt: boolean;",    "readonly ctrl: boolean;",  "readonly button?: string;",
                                  "handled: boolean;"};

// The members of the base declarations, in the order they are declared.
const struct {
  // The whole text before the brace, including "declare class" or "declare interface" and the base
  // class, so one table can hold both kinds.
  const char* Head;
  // An own copy of the lines, also where two entries are filled from the same shared list.
  Lines Members;
} kBaseBlocks[] = {
    {"declare class ViewOptions",
     {"labels?: boolean;", "labelsWidth?: string | number;", "labelsSuffix?: string;", "labelsRequiredText?: string;",
      "labelsOptionalText?: string;", "labelsStyled?: boolean;", "labelsAlignment?: Alignment;",
      "valuesAlignment?: Alignment;", "editorsUnderlined?: boolean;", "status?: boolean;", "readOnly?: boolean;",
      "gridLines?: boolean;", "hints?: boolean;", "undefinedText?: string;", "buttonsAlwaysVisible?: boolean;",
      "changeOnTyping?: boolean;",
      "lookupButtons?: boolean | ((record: any, field: string, button: string)=> boolean);"}},
    {"declare interface FileOptions",
     {"flags?: string /* r/r+/w/w+/a/a+ */;", "position?: 0;", "overwrite?: boolean |false;",
      "encoding?: string | 'utf-8';", "shareExclusive?: boolean | false;", "shareRead?: boolean | false;",
      "shareWrite?: boolean | false;", "shareAll?: boolean | true;"}},
    {"declare class AttributeEvent",
     {"readonly target: any /*Attribute or Record*/;", "readonly originalTarget: any /*View*/;"}},
    {"declare class AttributeKeyEvent extends AttributeEvent",
     {"readonly keyCode: number;", "readonly key: string;", "readonly shift: boolean;", "readonly alt: boolean;",
      "readonly ctrl: boolean;"}},
    {"declare class AttributeMouseEvent extends AttributeEvent",
     {"readonly x: number;", "readonly y: number;", "readonly left: boolean;", "readonly middle: boolean;",
      "readonly right: boolean;", "readonly shift: boolean;", "readonly alt: boolean;", "readonly ctrl: boolean;",
      "readonly button?: string;"}},
    {"declare class ViewEvent", {"readonly target: any /*View*/;", "readonly originalTarget: any /*View*/;"}},
    {"declare class ViewCloseEvent extends ViewEvent", {"cancel: boolean;"}},
    {"declare class ViewDropEvent extends ViewEvent", {"readonly files: any[];", "readonly ctrl: boolean;"}},
    {"declare class DialogViewCloseEvent extends ViewCloseEvent", {"readonly result: any;", "readonly button: string;"}},
    {"declare class ViewKeyEvent extends ViewEvent", kKeyEventMembers},
    {"declare class ViewMouseEvent extends ViewEvent", kMouseEventMembers},
    {"declare class AppEvent", {"readonly target: any /*App*/;", "readonly originalTarget: any /*App*/;"}},
    {"declare class AppCloseEvent extends AppEvent", {"cancel: boolean;"}},
    {"declare class AppKeyEvent extends AppEvent", kKeyEventMembers},
    {"declare class AppMouseEvent extends AppEvent", kMouseEventMembers},
};

//! The base declarations, each followed by an empty line: the two array types, then the option
//! classes and the event classes.
std::string BaseDeclarations(const T&) {
  // The parentheses opened here close in ")[]" at the end, so the brackets apply to the whole
  // union and one array may mix the element types. Without them only the last name would be an
  // array.
  std::string text = std::string("declare type AttributeArray = (") + kCrLf;
  // Thirteen of the fourteen names, each followed by a bar. The last, AttributeImageIntf, is
  // written after the loop because it is followed by the closing parenthesis instead.
  for (const char* name : {"Attribute", "AttributePanel", "AttributeHorizontalSplit", "AttributeSheet", "AttributeSpace",
                           "AttributeButton", "AttributeImage", "AttributeIntf", "AttributePanelIntf",
                           "AttributeHorizontalSplitIntf", "AttributeSheetIntf", "AttributeSpaceIntf",
                           "AttributeButtonIntf"})
    text += std::string("    ") + name + " | " + kCrLf;
  // The first CR LF ends the line, the second makes the empty line that separates this type from
  // the next.
  text += std::string("    AttributeImageIntf )[];") + kCrLf + kCrLf;
  // Here the brackets sit on the single names, so this is a union of an AttributeValues object and
  // two whole array types, unlike the mixed array above.
  text += std::string("declare type AttributeValueArray = ") + kCrLf + "    AttributeValues | " + kCrLf +
          "    AttributeValue[] | " + kCrLf + "    AttributeValueIntf[];" + kCrLf + kCrLf;
  // Follows the table's order, in which a base class stands before the classes that extend it:
  // ViewEvent, then ViewCloseEvent, then DialogViewCloseEvent. The added CR LF is the empty line
  // after each block.
  for (const auto& block : kBaseBlocks) text += Block(block.Head, block.Members) + kCrLf;
  return text;
}

// The arguments of the generated interfaces: excluded declarations, extra lines, names of the
// base's interface to omit, whether read-only properties are kept.
const Lines kNone;

// These are full declaration texts, not bare names as in the lists from Omitted. Each entry has a
// replacement of the same name in kAttributeExtra, so the two lists have to be changed together:
// an exclusion without its replacement loses the property from the interface.
const Lines kAttributeExcluded = {"get margins(): Margins",
                                  "value: any",
                                  "get values(): AttributeValues",
                                  "get attributes(): Attributes",
                                  "get subattributes(): Attributes",
                                  "visible: boolean",
                                  "enabled: boolean",
                                  "readOnly: boolean",
                                  "background: string",
                                  "foreground: string",
                                  "font: Font",
                                  "click( handler: (e: AttributeMouseEvent)=> any ): any",
                                  "dblClick( handler: (e: AttributeMouseEvent)=> any ): any",
                                  "doubleClick( handler: (e: AttributeMouseEvent)=> any ): any",
                                  "buttonClick( handler: (e: AttributeMouseEvent)=> any ): any",
                                  "keyDown( handler: (e: AttributeKeyEvent)=> any ): any",
                                  "change( handler: (attr: any, value: any)=>any ): any",
                                  "readonly commands: AttributeCommand[]"};
// What a script may write in an object literal, which is wider than what it reads from an
// attribute. Properties are optional, many take either a value or a function that gets the
// attribute, and "click( handler: ... ): any" turns into "click?: ...", the handler itself.
// lookupButtons, parent and kind have no partner in kAttributeExcluded. The lines carry no
// semicolon, unlike those passed to Block.
const Lines kAttributeExtra = {
    "margins?: Margins | MarginsIntf | number | string",
    "value?: any | ( (a: any /*Attribute | __record*/) => any )",
    "values?: AttributeValueArray | any[] | ( (a: any /*Attribute | __record*/)=> (AttributeValueArray | any[]))",
    "attributes?: Attributes | AttributeArray",
    "subattributes?: Attributes | AttributeArray | ( (a: any /*Attribute | __record*/)=> (Attributes | AttributeArray) )",
    "visible?: boolean | ( (a: any /*Attribute | __record*/)=> boolean )",
    "readOnly?: boolean | ( (a: any /*Attribute | __record*/) => boolean )",
    "enabled?: boolean | ( (a: any /*Attribute | __record*/) => boolean )",
    "background?: string | ( (a: any /*Attribute | __record*/) => string )",
    "foreground?: string | ( (a: any /*Attribute | __record*/) => string )",
    "font?: Font | FontIntf",
    "lookupButtons?: boolean | ((record: any, field: string, button: string)=> boolean)",
    "click?: (e: AttributeMouseEvent)=> any",
    "dblClick?: (e: AttributeMouseEvent)=> any",
    "doubleClick?: (e: AttributeMouseEvent)=> any",
    "buttonClick?: (e: AttributeMouseEvent)=> any",
    "keyDown?: (e: AttributeKeyEvent)=> any",
    "change?: (attr: any, value: any)=>any",
    "commands?: (AttributeCommand | AttributeCommandIntf)[]",
    "parent?: Attribute",
    "kind?: AttributeKind"};

// Drops the read-only getter so that the optional property in kPanelExtra, which also accepts a
// plain array, can take its place.
const Lines kPanelExcluded = {"get attributes(): Attributes"};
// ViewOptions is one of the classes in kBaseBlocks, so its name must match the head there.
const Lines kPanelExtra = {"attributes?: Attributes | AttributeArray", "options?: ViewOptions"};
// A sheet holds its children in pages, so this getter is the one replaced; attributes is left out
// of the inherited part through kSheetOmitted.
const Lines kSheetExcluded = {"get pages(): Attributes"};
const Lines kSheetExtra = {"pages?: Attributes | AttributeArray", "options?: ViewOptions"};
// Adds the form that takes a function. No declaration is excluded along with it in the
// AttributeCommand row, which is also the one generated row that keeps read-only properties.
const Lines kCommandExtra = {"enabled?: boolean | ((a: any /*Attribute | __record*/)=>boolean)"};

// The names a container attribute leaves out of the attribute's interface; a sheet leaves out
// its attributes too, a button and an image also whether they are expanded.
Lines Omitted(bool attributes, bool expanded) {
  // Always left out, whatever the flags. The result has 20 names for (false, false), 21 for (true,
  // false) and 22 for (true, true).
  Lines names = {"kind"};
  if (attributes) names.push_back("attributes");
  if (expanded) names.push_back("expanded");
  // The label, value, read-only and formatting names, left out for every kind of container. The
  // plain Attribute row passes kNone instead and so omits none of them.
  for (const char* name : {"label", "labelWidth", "labelAlignment", "labelSuffix", "labelRequiredText",
                           "labelOptionalText", "labelStyled", "value", "getValue", "setValue", "oldValue",
                           "defaultValue", "values", "getValues", "readOnly", "getReadOnly", "formatDisplay",
                           "formatEdit", "editorUnderlined"})
    names.push_back(name);
  return names;
}
// Keeps attributes in the inherited part, as panels and horizontal splits do have child
// attributes.
const Lines kPanelOmitted = Omitted(false, false);
// Serves the AttributeSpace row as well as the sheet.
const Lines kSheetOmitted = Omitted(true, false);
// Shared by the AttributeButton and AttributeImage rows.
const Lines kButtonOmitted = Omitted(true, true);

//! The interface of a class's instance properties as its template gives it, then a CR LF.
template <const Lines& Excluded, const Lines& Extra, const Lines& Omit, bool ReadOnly>
std::string Generated(const T& t) {
  // The lists are template arguments bound by reference, so each combination becomes a plain
  // function that takes only the class template, which is the form a row can point to. Their
  // contents are read when the function is called, not when it is instantiated.
  return t.GenerateInterfaceDeclaration(Excluded, Extra, Omit, ReadOnly, false, true) + kCrLf;
}
// Variadic because the template arguments contain commas. KS_GENERATED("Command", kNone, kNone,
// kNone, false) becomes {"Command", &Generated<kNone, kNone, kNone, false>}.
#define KS_GENERATED(cls, ...) {cls, &Generated<__VA_ARGS__>}

//! A fixed interface: its block and one more CR LF.
template <const char* Name, const Lines& Members>
std::string Fixed(const T&) {
  // The class template is ignored; the parameter is there so that the signature matches Generated
  // and both fit the same table.
  return Block(std::string("declare interface ") + Name, Members) + kCrLf;
}

// A string literal can't be a template argument, so each name passed to Fixed is an array of its
// own with static storage. The same holds for the names below.
constexpr char kQueryParameterIntf[] = "QueryParameterIntf";
const Lines kQueryParameterMembers = {
    "name?: string | __field | __class;", "operator?: WhereOperator;            ", "value?: any;",
    "values?: AttributeValueArray | any[] | ((p: QueryParameter)=> (AttributeValueArray | any[]))"};
constexpr char kSortingIntf[] = "SortingIntf";
const Lines kSortingMembers = {"field?: string | __field | __class;", "sorting?: SortingOrder;"};
constexpr char kGroupingIntf[] = "GroupingIntf";
const Lines kGroupingMembers = {"field?: string | __field | __class;"};
constexpr char kSummaryIntf[] = "SummaryIntf";
const Lines kSummaryMembers = {"field?: string | __field | __class;", "kind?: SummaryKind;", "position?: number;",
                               "format?: string;"};
constexpr char kFilterIntf[] = "FilterIntf";
const Lines kFilterMembers = {"field?: string | __field | __class;", "operator?: WhereOperator;", "value?: any;"};
constexpr char kBrowseOptions[] = "BrowseOptions";
// The literal after a bar doesn't change the type, since "boolean | true" is still boolean; it
// only tells the reader something. A filter entry joins a label and a pattern with a bar, as in
// 'Text files (*.txt)|*.TXT'.
const Lines kBrowseOptionsMembers = {"open?: boolean | true;",
                                     "save?: boolean | false;",
                                     "title?: string | '';",
                                     "directory?: string | '';",
                                     "file?: string | '';",
                                     "promptOverwrite?: boolean | true;",
                                     "pickFolders?: boolean | false;",
                                     "disableDirectoryChange?: boolean | false;",
                                     "pathMustExist?: boolean | false;",
                                     "fileMustExist?: boolean | false;",
                                     "showHidden?: boolean | false;",
                                     "hideReadOnly?: boolean | false;",
                                     "multiSelect?: boolean | true;",
                                     "addToRecent?: boolean | true;",
                                     "filter?: string[] | ['Text files (*.txt)|*.TXT', 'All files(*.*)|*.*' ];",
                                     "selectFilter?: string | '';"};
// kAttributeExtra refers to this name, and to FontIntf below, inside its texts. The compiler
// doesn't see that link, so a rename has to be made in both places.
constexpr char kMarginsIntf[] = "MarginsIntf";
const Lines kMarginsMembers = {"left?: number | string | 0;", "top?: number | string | 0;",
                               "right?: number | string | 0;", "bottom?: number | string | 0;"};
constexpr char kFontIntf[] = "FontIntf";
const Lines kFontMembers = {"name?: string;", "size?: number;", "style?: FontStyle | FontStyleIntf;"};

// The string names the class whose chain the text follows, which need not be the interface's own
// name: BrowseOptions comes after ObjectLocalization, and the base declarations after "__path".
// For a generated row that class also supplies the template that Generated reads.
const TScriptDeclarationRow kDeclarations[] = {
    {"__path", &BaseDeclarations},
    KS_GENERATED("AttributeValue", kNone, kNone, kNone, false),
    KS_GENERATED("DesignPropertyValue", kNone, kNone, kNone, false),
    KS_GENERATED("Attribute", kAttributeExcluded, kAttributeExtra, kNone, false),
    KS_GENERATED("AttributePanel", kPanelExcluded, kPanelExtra, kPanelOmitted, false),
    KS_GENERATED("AttributeHorizontalSplit", kPanelExcluded, kPanelExtra, kPanelOmitted, false),
    KS_GENERATED("AttributeSheet", kSheetExcluded, kSheetExtra, kSheetOmitted, false),
    KS_GENERATED("AttributeSpace", kNone, kNone, kSheetOmitted, false),
    KS_GENERATED("AttributeButton", kNone, kNone, kButtonOmitted, false),
    KS_GENERATED("AttributeImage", kNone, kNone, kButtonOmitted, false),
    KS_GENERATED("AttributeCommand", kNone, kCommandExtra, kNone, true),
    KS_GENERATED("Parameter", kNone, kNone, kNone, false),
    {"QueryParameter", &Fixed<kQueryParameterIntf, kQueryParameterMembers>},
    {"Sorting", &Fixed<kSortingIntf, kSortingMembers>},
    {"Grouping", &Fixed<kGroupingIntf, kGroupingMembers>},
    {"Summary", &Fixed<kSummaryIntf, kSummaryMembers>},
    {"Filter", &Fixed<kFilterIntf, kFilterMembers>},
    KS_GENERATED("Command", kNone, kNone, kNone, false),
    {"ObjectLocalization", &Fixed<kBrowseOptions, kBrowseOptionsMembers>},
    {"Margins", &Fixed<kMarginsIntf, kMarginsMembers>},
    {"Font", &Fixed<kFontIntf, kFontMembers>},
    KS_GENERATED("FontStyle", kNone, kNone, kNone, false),
};
#undef KS_GENERATED

}  // namespace

// The span refers to the static table without copying it, so it stays valid for the whole run. The
// row functions read lists that are built during static initialization, so they should be called
// only once that has finished.
std::span<const TScriptDeclarationRow> ScriptDeclarationRows() { return kDeclarations; }

}  // namespace kestrova
