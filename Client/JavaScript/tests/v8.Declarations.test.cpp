// TypeScript declarations of script classes: the exact texts of a class declaration, of the
// option-bag interface of its properties and of the plain summary, descriptions added after
// registration, and the declarations of the test classes under tsc --strict.
#include <gmock/gmock.h>

#include "ScriptRunner.h"
#include "support/V8TestSupport.h"

using namespace kestrova;
using namespace kestrova::test;
using ::testing::HasSubstr;

namespace {

// Registers four script classes on an engine and compares the TypeScript texts generated from them
// character by character, line ends included. SetUp builds the templates anew for each test, so a
// test may add descriptions without touching the others. Most tests go straight from a template to
// its text and run no script. One test calls Start() and reads the members from a script, and the
// last writes the texts to a file and lets tsc judge them. The native classes are empty because
// the texts come from the registration, not from the objects.
class TNote : public Tv8Object {};
class TMemo : public TNote {};
class TPlain : public Tv8Object {};

class V8Declarations : public TV8RegistryTest {
protected:
  // The base's SetUp has to run first, since engine is used right after it. The order of
  // registration matters too: members appear in this order within their group of the generated
  // text.
  void SetUp() override {
    TV8RegistryTest::SetUp();
    // Note has a member of each kind, mixed on purpose: count is registered after the instance
    // properties but is declared before them. hidden and __secret get no description, so they work
    // in scripts but have no line in the declaration. tag is registered twice, giving two
    // overloads under one name.
    note = engine->AddClass<TNote>("Note")
               ->New<std::string>([](Tv8Context*, const std::string&, void*, const std::string&) { return New<TNote>(); },
                                  "constructor(title: string)")
               ->Property<std::string>("id", [](Tv8Context*, TNote*) { return std::string("n1"); }, nullptr,
                                       "readonly id: string")
               ->Property<std::string>(
                   "title", [](Tv8Context*, TNote*) { return std::string(); },
                   [](Tv8Context*, TNote*, const std::string&) {}, "title: string")
               ->Property<double>("size", [](Tv8Context*, TNote*) { return 1.0; }, nullptr, "get size(): number")
               ->Property<int32_t>("hidden", [](Tv8Context*, TNote*) { return 0; })
               ->StaticProperty<int32_t>("count", [](Tv8Context*) { return 0; }, nullptr, "static readonly count: number")
               ->StaticFunction<TNote*, std::string>(
                   "find", [](Tv8Context*, const std::string&) -> TNote* { return nullptr; },
                   "static find(id: string): Note | undefined")
               ->Function<void, std::string>("tag", [](Tv8Context*, TNote*, const std::string&) {},
                                             "tag(name: string): void")
               ->Function<void, std::string, int32_t>(
                   "tag", [](Tv8Context*, TNote*, const std::string&, const int32_t&) {},
                   "tag(name: string, weight: number): void")
               ->Function<std::string>("__secret", [](Tv8Context*, TNote*) { return std::string("s"); })
               ->IndexedProperty<std::string>([](Tv8Context*, TNote*, int32_t) { return std::string("w"); }, nullptr,
                                              [](Tv8Context*, TNote*) { return 1; },
                                              [](Tv8Context*, TNote*, int32_t) {}, "readonly [index: number]: string")
               ->TypeDefine("[Symbol.iterator](): Iterator<string>");
    // Memo needs note to be registered already, as Inherits takes the template and the text then
    // says "extends Note". The description of stamp carries "readonly" only in a trailing comment,
    // which is enough for the interface to treat it as read-only.
    memo = engine->AddClass<TMemo>("Memo")
               ->New<std::string, std::string>(
                   [](Tv8Context*, const std::string&, void*, const std::string&, const std::string&) {
                     return New<TMemo>();
                   },
                   "constructor(title: string, body: string)")
               ->Inherits(note)
               ->Property<std::string>("body", [](Tv8Context*, TMemo*) { return std::string(); },
                                       [](Tv8Context*, TMemo*, const std::string&) {}, "body: string")
               ->Property<int32_t>("words", [](Tv8Context*, TMemo*) { return 2; }, nullptr, "get words(): number")
               ->Property<std::string>("stamp", [](Tv8Context*, TMemo*) { return std::string(); }, nullptr,
                                       "stamp: string /* readonly */");
    // A constructor without a description, and no members: the smallest class, whose declaration
    // has an empty body.
    plain = engine->AddClass<TPlain>("Plain")->New<>(
        [](Tv8Context*, const std::string&, void*) { return New<TPlain>(); });
    // The same native class under a second script name. The constructor's description begins with
    // "interface", so it is used as the head of the declaration and not as a constructor line.
    query = engine->AddClass<TPlain>("__Query")
                ->New<>([](Tv8Context*, const std::string&, void*) { return New<TPlain>(); }, "interface __Query<Ts>")
                ->Property<int32_t>("rows", [](Tv8Context*, TPlain*) { return 0; }, nullptr, "readonly rows: Ts[]");
  }

  // The templates come from AddClass and the fixture does not delete them. Each has the native
  // class as its type argument, so plain and query share one type.
  TClassTemplate<TNote>* note = nullptr;
  TClassTemplate<TMemo>* memo = nullptr;
  TClassTemplate<TPlain>* plain = nullptr;
  TClassTemplate<TPlain>* query = nullptr;
};

TEST_F(V8Declarations, AClassIsDeclaredMemberListByMemberList) {
  // The groups come in a fixed order: constructor, static properties, instance properties, static
  // functions, index signature, functions, then the texts of TypeDefine. Within a group the order
  // of registration holds.
  EXPECT_EQ(note->GenerateTypeDeclaration(false, true),
            "declare class Note {\r\n"
            "  constructor(title: string);\r\n"
            "  static readonly count: number;\r\n"
            "  readonly id: string;\r\n"
            "  title: string;\r\n"
            "  get size(): number;\r\n"
            "  static find(id: string): Note | undefined;\r\n"
            "  readonly [index: number]: string;\r\n"
            "  tag(name: string): void;\r\n"
            "  tag(name: string, weight: number): void;\r\n"
            "  [Symbol.iterator](): Iterator<string>;\r\n"
            "}\r\n");
  struct {
    // The two flags are passed on in this order. When both are set, declare wins and "export" is
    // not written, as the last row shows.
    bool exportFlag, declare;
    std::string head;
  } prefixes[] = {{false, false, "class Memo extends Note {\r\n"},
                  {true, false, "export class Memo extends Note {\r\n"},
                  {true, true, "declare class Memo extends Note {\r\n"}};
  for (const auto& p : prefixes) {
    const std::string text = memo->GenerateTypeDeclaration(p.exportFlag, p.declare);
    // Only the head is compared, cut to the length of the expected one, because the members do not
    // depend on the flags tested here.
    EXPECT_EQ(text.substr(0, p.head.size()), p.head);
  }
  // No constructor line without a description; an own head stands for the generated one.
  EXPECT_EQ(plain->GenerateTypeDeclaration(false, false), "class Plain {\r\n}\r\n");
  // The own head still gets the "declare " prefix, and "<Ts>" stays in it so that the member text
  // can refer to Ts.
  EXPECT_EQ(query->GenerateTypeDeclaration(false, true),
            "declare interface __Query<Ts> {\r\n  readonly rows: Ts[];\r\n}\r\n");
}

TEST_F(V8Declarations, TheInterfaceMakesInstancePropertiesOptional) {
  // The flags are, in order: include read-only properties, export, declare. Each property text is
  // rewritten to an optional one: "readonly id: string" becomes "id?: string" and "get size():
  // number" becomes "size?: number". Static members, functions and the index signature have no
  // place in an option bag, and hidden is missing for want of a description.
  EXPECT_EQ(note->GenerateInterfaceDeclaration({}, {}, {}, true, true, false),
            "export interface NoteIntf {\r\n"
            "  id?: string;\r\n"
            "  title?: string;\r\n"
            "  size?: number;\r\n"
            "}\r\n");
  // Without read-only ones, "readonly" anywhere leaves a property out; exclusions match whole texts.
  EXPECT_EQ(memo->GenerateInterfaceDeclaration({"body: String", "get words(): number"}, {"extra?: boolean"}, {}, false,
                                               false, true),
            "declare interface MemoIntf extends NoteIntf {\r\n"
            "  body?: string;\r\n"
            "  extra?: boolean;\r\n"
            "}\r\n");
  // The third list names inherited properties to drop, which turns the plain base into Omit<...>.
  // The expected head is 59 characters long, so the comparison stops right after the brace and
  // leaves the members out.
  EXPECT_EQ(memo->GenerateInterfaceDeclaration({}, {}, {"id", "it's"}, true, false, false).substr(0, 59),
            "interface MemoIntf extends Omit<NoteIntf, 'id' | 'it''s'> {");
  // The generated head adds "Intf" to the class name, also when there is nothing to list.
  EXPECT_EQ(plain->GenerateInterfaceDeclaration({}, {}, {}, true, false, false), "interface PlainIntf {\r\n}\r\n");
  // An own head is taken as it is, without the "Intf" suffix, while its properties are still made
  // optional.
  EXPECT_EQ(query->GenerateInterfaceDeclaration({}, {}, {}, true, false, false),
            "interface __Query<Ts> {\r\n  rows?: Ts[];\r\n}\r\n");
}

TEST_F(V8Declarations, DescriptionsAddedLaterChangeTheFirstMemberOrDeclareANewOne) {
  // tag, find and hidden exist already and get a new text; describe, make and extra do not and
  // become entries that only declare. With two overloads of tag the new text goes to the first,
  // and the one with weight keeps its own. Each call returns the template, which allows the chain.
  note->FunctionDescription("tag", "tag(name: string, ...more: string[]): void")
      ->FunctionDescription("describe", "describe(): string")
      ->StaticFunctionDescription("find", "static find(id?: string): Note | undefined")
      ->StaticFunctionDescription("make", "static make(): Note")
      ->PropertyDescription("hidden", "readonly hidden: number")
      ->PropertyDescription("extra", "extra: boolean");
  // A changed member keeps its place, so hidden now shows up after size, where it was registered.
  // A new one goes to the end of its group: extra after hidden, make after find, describe after
  // both tags.
  EXPECT_EQ(note->GenerateTypeDeclaration(false, false),
            "class Note {\r\n"
            "  constructor(title: string);\r\n"
            "  static readonly count: number;\r\n"
            "  readonly id: string;\r\n"
            "  title: string;\r\n"
            "  get size(): number;\r\n"
            "  readonly hidden: number;\r\n"
            "  extra: boolean;\r\n"
            "  static find(id?: string): Note | undefined;\r\n"
            "  static make(): Note;\r\n"
            "  readonly [index: number]: string;\r\n"
            "  tag(name: string, ...more: string[]): void;\r\n"
            "  tag(name: string, weight: number): void;\r\n"
            "  describe(): string;\r\n"
            "  [Symbol.iterator](): Iterator<string>;\r\n"
            "}\r\n");
  // The descriptions are added before the start, so the script sees a class that already holds the
  // declaration-only entries.
  Start();
  // Members without description are still there for scripts; declaration-only ones are not.
  EXPECT_EQ(Run("const n = new Note('x'); [n.__secret(), n.hidden, typeof n.describe, typeof Note.make].join()"),
            "s,0,undefined,undefined");
}

TEST_F(V8Declarations, TheSummaryNamesPublicMembers) {
  // An empty text for an unknown name still creates an entry, which the summary then lists by its
  // bare name as "plainCall();".
  note->FunctionDescription("plainCall", "");
  // The summary follows other rules than the declaration: functions come before properties, and
  // each property is shown as a getter by name, even title, which has a setter, and hidden, which
  // has no description. The index signature and the TypeDefine text are left out, as is __secret.
  // No line end follows the closing brace.
  EXPECT_EQ(note->ToString(),
            "class Note{\r\n"
            "  constructor(title: string);\r\n"
            "  static static find(id: string): Note | undefined;\r\n"
            "  tag(name: string): void;\r\n"
            "  tag(name: string, weight: number): void;\r\n"
            "  plainCall();\r\n"
            "  get count();\r\n"
            "  get id();\r\n"
            "  get title();\r\n"
            "  get size();\r\n"
            "  get hidden();\r\n"
            "}");
  EXPECT_EQ(plain->ToString(), "class Plain{\r\n}");
}

TEST_F(V8Declarations, TheDeclarationsOfTheTestClassesPassStrictTsc) {
  note->FunctionDescription("describe", "describe(): string");
  // All declarations go into one file because they refer to each other: Memo extends Note, and
  // MemoIntf builds on NoteIntf without size. The interfaces are made without read-only
  // properties.
  const std::string text = note->GenerateTypeDeclaration(false, true) + memo->GenerateTypeDeclaration(false, true) +
         plain->GenerateTypeDeclaration(false, true) + query->GenerateTypeDeclaration(false, true) +
         note->GenerateInterfaceDeclaration({}, {}, {}, false, false, true) +
         memo->GenerateInterfaceDeclaration({}, {}, {"size"}, false, false, true);
  TScriptFolder folder;
  folder.Write("classes.d.ts", text);
  const TRunResult checked = folder.Tsc({"classes.d.ts", "uses-declarations.ts"});
  // On a failure both the compiler's output and the checked text are printed, since the text
  // exists nowhere else in the test's report.
  EXPECT_EQ(checked.ExitCode, 0) << checked.Output << "\n" << text;
  // The check is real: a use the declarations do not allow fails.
  folder.Write("misuse.ts", "const n = new Note(1);\nn.id = 'changed';\nexport {};\n");
  // The exit code alone could come from any failure of the compiler, so the message is checked as
  // well: it shows that "readonly id" reached tsc and forbade the assignment.
  const TRunResult refused = folder.Tsc({"classes.d.ts", "misuse.ts"});
  EXPECT_NE(refused.ExitCode, 0);
  EXPECT_THAT(refused.Output, HasSubstr("read-only property"));
}

}  // namespace
