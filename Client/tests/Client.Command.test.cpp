// Client.Command.test.cpp - commands read from script objects in a real context over the real
// runtime: the keys and their rules, the states and the label asked each time, the icons of the
// session's list, the lists FromArray makes, Execute's callbacks, the this-object (also once it is
// gone), the functions kept alive exactly as long as the command, the nesting guard, and the
// command lists of records and document files.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Client.Command.h"
#include "Client.DataRecord.h"
#include "Client.DocumentFile.h"
#include "Client.Icons.h"
#include "ListsTestSupport.h"
#include "UIHostTestSupport.h"
#include "TestErrorOf.h"

namespace kestrova::test {
namespace {

class CommandTest : public UITest {
protected:
  void SetUp() override {
    UITest::SetUp();
    InstallDefinitions(Environment().ApplicationDir(), {"files.fields"});
  }
  //! The commands of the array a script evaluates to, with that this-object.
  TCommandList Commands(const std::string& array, Tv8Object* self = nullptr) {
    return TCommand::FromArray(fSession.get(), self, Value(array));
  }
  //! The one command of a script object.
  TRef<TCommand> Command(const std::string& object, Tv8Object* self = nullptr) {
    TCommandList list = Commands("[" + object + "]", self);
    return list.size() == 1 ? TRef<TCommand>(dynamic_cast<TCommand*>(list[0].get())) : TRef<TCommand>();
  }
  //! Collects and pumps until the condition holds (at most 50 rounds).
  bool CollectUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 50 && !done(); ++i) {
      Eval("gc(); ''");
      fSession->JSContextProcessMessages(false);
    }
    return done();
  }
  //! A record of the class, with its script object made.
  TRef<TDataRecord> Record(const TRef<TFakeDataClass>& dataClass, const std::string& name) {
    TRef<TDataRecord> record = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(dataClass.get()), nullptr);
    Put(record, "NAME", Variant(name));
    return record;
  }
  //! Runs the command and pumps until one of its callbacks came (or 200 rounds passed): "ok " and
  //! the value, "error " and the text, or "none".
  std::string Run(ICommand& command) {
    std::string outcome = "none";
    command.Execute([&](const Variant& v) { outcome = "ok " + Shown(v); },
                    [&](TErrorData& e) { outcome = "error " + (e._error ? Utf16ToUtf8(e._error) : std::string()); });
    for (int i = 0; i < 200 && outcome == "none"; ++i) fSession->JSContextProcessMessages(false);
    return outcome;
  }
};

TEST_F(CommandTest, AnObjectIsReadKeyByKeyWithTheRulesOfEachKey) {
  Start();
  const struct {
    const char* Object;
    const char* Error;  // empty: made
    std::function<void(TCommand&)> Check;
  } cases[] = {
      {"{ label: 'x' }", "Command.command property must be a function!", {}},
      {"{ label: '' }", "", [](TCommand& c) { EXPECT_EQ(c.Label(), ""); }},
      {"{ label: 'x', commands: [1] }", "",
       [](TCommand& c) {
         ASSERT_EQ(c.Commands().size(), 1u);
         EXPECT_FALSE(c.Commands()[0]);
       }},
      {"{ label: 'x', commands: () => [] }", "Command.commands property cannot be a function!", {}},
      {"{ label: 'x', commands: 'y' }",
       "commans handler must return array of { Label: <text>, Icon: <icon>, Command: <function> } objects.", {}},
      {"{ command() {} }", "",
       [](TCommand& c) {
         EXPECT_TRUE(c.IsVisible());
         EXPECT_TRUE(c.IsEnabled());
         EXPECT_FALSE(c.IsChecked());
         EXPECT_EQ(c.Group() + c.Label() + c.Shortcut() + c.IconName(), "");
       }},
      // A number is no Boolean: it gives the default false; the texts read as Booleans do.
      {"{ label: 'v', command() {}, visible: 1, enabled: 'false', checked: 'T' }", "",
       [](TCommand& c) {
         EXPECT_FALSE(c.IsVisible());
         EXPECT_FALSE(c.IsEnabled());
         EXPECT_TRUE(c.IsChecked());
       }},
      {"{ label: 'v', command() {}, visible: 'true', enabled: null, checked: 1 }", "",
       [](TCommand& c) {
         EXPECT_TRUE(c.IsVisible());
         EXPECT_TRUE(c.IsEnabled()) << "null is not given";
         EXPECT_FALSE(c.IsChecked());
       }},
      {"{ group: 'g', label: 7, shortcut: 'Ctrl+S', icon: 'none-such', command() {} }", "",
       [](TCommand& c) {
         EXPECT_EQ(c.Group(), "g");
         EXPECT_EQ(c.Label(), "7");
         EXPECT_EQ(c.Shortcut(), "Ctrl+S");
         EXPECT_EQ(c.IconName(), "none-such");
         EXPECT_FALSE(c.Icon());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Object);
    TRef<TCommand> made;
    EXPECT_EQ(Raised([&] { made = Command(c.Object); }), c.Error);
    if (c.Check && made) c.Check(*made);
    EXPECT_EQ(!made, *c.Error != '\0');
  }
}

TEST_F(CommandTest, StateAndLabelFunctionsAreAskedOnEachReadTheOthersOnce) {
  Start();
  Eval("globalThis.__asked = 0; globalThis.__labels = 0; globalThis.__once = 0; ''");
  TRef<TCommand> c = Command(
      "{ label: () => 'L' + (++globalThis.__labels), command() {},"
      "  checked: () => (++globalThis.__asked) % 2 === 1, visible: () => globalThis.__asked < 10,"
      "  group: () => (++globalThis.__once, 'g'), shortcut: () => (++globalThis.__once, 's'),"
      "  icon: () => (++globalThis.__once, '') }");
  ASSERT_TRUE(c);
  EXPECT_EQ(Eval("String(globalThis.__labels)"), "1") << "asked once while made";
  EXPECT_EQ(c->Label(), "L2");
  EXPECT_EQ(c->Label(), "L3");
  EXPECT_EQ(Eval("String(globalThis.__labels)"), "3");
  // The checked flag stays false: the function answers each time.
  EXPECT_TRUE(c->IsChecked());
  EXPECT_FALSE(c->IsChecked());
  EXPECT_TRUE(c->IsChecked());
  EXPECT_EQ(Eval("String(globalThis.__asked)"), "3");
  EXPECT_TRUE(c->IsVisible());
  EXPECT_EQ(c->Group() + c->Shortcut() + c->Group(), "gsg");
  EXPECT_EQ(Eval("String(globalThis.__once)"), "3") << "group, shortcut and icon were called once each";
  // The script properties read the same operations (the reader is held by a global: making the
  // command's script object may collect).
  const TRef<Tv8Function> read = JSEval<TRef<Tv8Function>>(
      *fSession, "t.js",
      "globalThis.__read = (c) => [c.label, c.group, c.checked, c.visible, c.enabled, c.icon].join()");
  const auto readOf = [&](TCommand* command) {
    return read->Call<std::string, Variant>(nullptr, TTypeHelper::ObjectToVariant(command));
  };
  EXPECT_EQ(readOf(c.get()), "L4,g,false,true,true,");
}

TEST_F(CommandTest, AnIconIsTheRecordOfTheSessionsListThatCarriesTheName) {
  TRef<TFakeDataClass> icons = IconClass();
  icons->PrimaryStorage = MakeRef<TFakeStorage>("S1", "MAIN", 'W');
  fClasses->List.push_back(TRef<IDataClass>(icons.get()));
  fReading->Answers.push_back({IconRows({{"I1", "save", "png", "p"}})});
  Start();
  TRef<TCommand> known = Command("{ label: 's', icon: 'save', command() {} }");
  TRef<TCommand> unknown = Command("{ label: 'u', icon: 'nothing', command() {} }");
  ASSERT_TRUE(known && unknown);
  TIcon* save = fSession->GetIcons()->GetByName("save");
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(known->Icon().get(), static_cast<IIcon*>(save));
  EXPECT_EQ(unknown->Icon(), nullptr);
  EXPECT_EQ(unknown->IconName(), "nothing");
  const TRef<Tv8Function> icon =
      JSEval<TRef<Tv8Function>>(*fSession, "t.js", "globalThis.__icon = (c) => '[' + c.icon + ']'");
  const auto iconOf = [&](TCommand* command) {
    return icon->Call<std::string, Variant>(nullptr, TTypeHelper::ObjectToVariant(command));
  };
  EXPECT_EQ(iconOf(known.get()), "[save]");
  EXPECT_EQ(iconOf(unknown.get()), "[]");
}

TEST_F(CommandTest, FromArrayTakesNothingAsNoneRefusesAnObjectAndHandsANativeCommandItsNewThisObject) {
  TRef<TFakeDataClass> orders = Class("SYS$ORDERS", "Order");
  Start();
  for (const char* nothing : {"undefined", "null", "''"}) EXPECT_TRUE(Commands(nothing).empty()) << nothing;
  EXPECT_TRUE(TCommand::FromArray(fSession.get(), nullptr, Variant()).empty());
  EXPECT_EQ(Raised([&] { Commands("({ label: '' })"); }),
            "commans handler must return array of { Label: <text>, Icon: <icon>, Command: <function> } objects.");
  const TCommandList mixed = Commands("[1, { label: '' }, 'x', () => 1, [{ label: '' }]]");
  ASSERT_EQ(mixed.size(), 5u);
  EXPECT_EQ(std::vector<bool>({!!mixed[0], !!mixed[1], !!mixed[2], !!mixed[3], !!mixed[4]}),
            std::vector<bool>({false, true, false, false, false}));

  TRef<TDataRecord> first = Record(orders, "first"), second = Record(orders, "second");
  TRef<TCommand> made = Command("{ label: 'n', command() {} }", first.get());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->ThisObject(), first.get());
  JSEval<TRef<Tv8Function>>(*fSession, "t.js", "globalThis.__keep = (c) => { globalThis.__made = c; }")
      ->Call<void, Variant>(nullptr, TTypeHelper::ObjectToVariant(made.get()));
  const TCommandList again = Commands("[globalThis.__made]", second.get());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].get(), static_cast<ICommand*>(made.get())) << "the same command";
  EXPECT_EQ(made->ThisObject(), second.get());
}

// Nothing but the list's weak handles holds the objects of a fresh array: reading one runs
// scripts, which may collect the others.
TEST_F(CommandTest, TheObjectsOfAnArrayLiveWhileTheListIsMade) {
  Start();
  const TCommandList list =
      Commands("[{ label() { gc(); return 'a'; }, command() {} }, { label: 'b', commands: [{ label() { gc(); "
               "return 'c'; }, command() {} }, { label: 'd', command() {} }] }]");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]->Label(), "b");
  ASSERT_EQ(list[1]->Commands().size(), 2u);
  EXPECT_EQ(list[1]->Commands()[1]->Label(), "d");
}

TEST_F(CommandTest, ExecuteRunsTheFunctionWithTheThisObjectAndReportsItsOutcome) {
  TRef<TFakeDataClass> orders = Class("SYS$ORDERS", "Order");
  Start();
  TRef<TDataRecord> order = Record(orders, "o1");
  EXPECT_EQ(Run(*Command("{ label: '' }")), "none") << "no function, no callback";
  EXPECT_NE(Run(*Command("{ label: 't', command() { throw new Error('boom'); } }")).find("error"), std::string::npos);
  EXPECT_NE(Run(*Command("{ label: 't', command() { throw new Error('boom'); } }")).find("boom"), std::string::npos);
  // An asynchronous function completes once it settled, also without a value.
  Eval("globalThis.__settled = false; ''");
  EXPECT_EQ(Run(*Command("{ label: 'a', async command() { await null; await null; globalThis.__settled = true; } }")),
            "ok nil");
  EXPECT_EQ(Eval("String(globalThis.__settled)"), "true");
  EXPECT_EQ(Run(*Command("{ label: 'v', command: () => 42 }")), "ok 42");
  // The this-object is this and the one argument.
  EXPECT_EQ(Run(*Command("{ label: 's', command(a) { 'use strict'; globalThis.__seen = [this === a, a]; } }",
                         order.get())),
            "ok nil");
  EXPECT_EQ(Eval("String(globalThis.__seen[0])"), "true");
  EXPECT_EQ(TTypeHelper::VariantAsObject<TDataRecord>(Value("globalThis.__seen[1]")), order.get());
  EXPECT_EQ(Run(*Command("{ label: 'n', command(a) { 'use strict'; return [this, a].map(String).join(); } }")),
            "ok \"undefined,undefined\"");
}

TEST_F(CommandTest, ACommandWhoseThisObjectIsGoneCallsItsFunctionsWithUndefined) {
  TRef<TFakeDataClass> orders = Class("SYS$ORDERS", "Order");
  Start();
  TRef<TDataRecord> order = Record(orders, "gone");
  // The label function runs while the command is made: the record has its script object then.
  TRef<TCommand> c = Command(
      "{ label(a) { 'use strict'; return [typeof this, typeof a].join(); },"
      "  command(a) { 'use strict'; return [typeof this, typeof a].join(); } }",
      order.get());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Label(), "object,object");
  const TRef<Tv8ObjectLink> link = order->Link();
  order = nullptr;
  ASSERT_TRUE(CollectUntil([&] { return link->Target() == nullptr; })) << "the record went";
  EXPECT_EQ(c->ThisObject(), nullptr);
  EXPECT_EQ(c->Label(), "undefined,undefined");
  EXPECT_EQ(Run(*c), "ok \"undefined,undefined\"");
}

TEST_F(CommandTest, ACommandKeepsItsFunctionsAliveUntilItGoesAlsoWhenItsConstructionFailed) {
  Start();
  Eval("globalThis.__collected = []; globalThis.__registry = new FinalizationRegistry((k) => __collected.push(k));"
       "globalThis.__make = (tag, extra) => { const o = Object.assign({ label: () => 'l', command() {},"
       "    visible: () => true, enabled: () => true, checked: () => false }, extra);"
       "  for (const k of ['label', 'command', 'visible', 'enabled', 'checked'])"
       "    if (typeof o[k] === 'function') __registry.register(o[k], tag + k);"
       "  if (extra && extra.self) o.commands = [o];"
       "  return [o]; }; ''");
  const auto collected = [&] { return Eval("globalThis.__collected.slice().sort().join()"); };
  TCommandList kept = Commands("__make('a.')");
  ASSERT_EQ(kept.size(), 1u);
  for (int i = 0; i < 10; ++i) {
    Eval("gc(); ''");
    fSession->JSContextProcessMessages(false);
  }
  EXPECT_EQ(collected(), "") << "a command holds its functions";
  kept.clear();
  EXPECT_TRUE(CollectUntil([&] { return collected() == "a.checked,a.command,a.enabled,a.label,a.visible"; }))
      << collected();

  // A failed construction lets go of what it kept: the label function kept before "commands"
  // raised, and the command that held itself.
  EXPECT_NE(Raised([&] { Commands("__make('b.', { commands: () => [] })"); }).find("cannot be a function"),
            std::string::npos);
  EXPECT_EQ(Raised([&] { Commands("__make('c.', { self: true })"); }),
            "Command.commands contains the object that holds it.");
  EXPECT_TRUE(CollectUntil([&] {
    return collected() ==
           "a.checked,a.command,a.enabled,a.label,a.visible,b.checked,b.command,b.enabled,b.label,b.visible,"
           "c.checked,c.command,c.enabled,c.label,c.visible";
  })) << collected();
}

TEST_F(CommandTest, NestedCommandsAreReadUpToTheNestingLimit) {
  Start();
  Eval("globalThis.__chain = (n) => { let o = { label: 'leaf', command() {} };"
       "  for (let i = 1; i < n; ++i) o = { label: 'n' + i, commands: [o] }; return [o]; }; ''");
  const TCommandList deepest = Commands("__chain(64)");
  ASSERT_EQ(deepest.size(), 1u);
  ICommand* at = deepest[0].get();
  int32_t levels = 1;
  while (!at->Commands().empty()) {
    at = at->Commands()[0].get();
    ++levels;
  }
  EXPECT_EQ(levels, 64);
  EXPECT_EQ(at->IsVisible(), true);
  EXPECT_EQ(Raised([&] { Commands("__chain(65)"); }), "Command.commands is nested more than 64 levels deep.");
  // An object further down that holds one above it is refused as well.
  EXPECT_EQ(Raised([&] { Commands("(() => { const top = { label: 't', commands: [] };"
                                  "  top.commands.push({ label: 'm', commands: [top] }); return [top]; })()"); }),
            "Command.commands contains the object that holds it.");
  // One object in two places that do not hold each other is no cycle.
  EXPECT_EQ(Commands("(() => { const leaf = { label: 'l', command() {} };"
                     "  return [{ label: 'a', commands: [leaf, leaf] }, leaf]; })()")
                .size(),
            2u);
}

TEST_F(CommandTest, RecordsAndTheirFilesHandOutTheCommandsOfTheirScriptObjects) {
  TRef<TFakeDataClass> orders = Class(
      "SYS$ORDERS", "Order",
      "get commands() { return [{ label: 'open', command(a) { 'use strict'; globalThis.__r = [this === a, a]; } }]; }\n"
      "get fileCommands() { return [{ label: () => 'sign', command(f) { 'use strict';"
      "  globalThis.__f = [this === f, f instanceof DocumentFile]; } }]; }\n");
  TRef<TFakeDataClass> plain = Class("SYS$PLAIN", "Plain");
  orders->Flags |= TFakeDataClass::kDocumentClass;
  Start();
  TRef<TDataRecord> order = Record(orders, "o1");
  const TCommandList commands = order->Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0]->Label(), "open");
  EXPECT_EQ(dynamic_cast<TCommand&>(*commands[0]).ThisObject(), order.get());
  EXPECT_EQ(Run(*commands[0]), "ok nil");
  EXPECT_EQ(Eval("String(globalThis.__r[0])"), "true");
  EXPECT_EQ(TTypeHelper::VariantAsObject<TDataRecord>(Value("globalThis.__r[1]")), order.get());

  TRef<TDocumentFile> file = MakeRef<TDocumentFile>(fSession.get(), nullptr, order.get(), nullptr);
  const TCommandList fileCommands = TDocumentFileHelper::Commands(file.get());
  ASSERT_EQ(fileCommands.size(), 1u);
  EXPECT_EQ(fileCommands[0]->Label(), "sign");
  EXPECT_EQ(dynamic_cast<TCommand&>(*fileCommands[0]).ThisObject(), file.get());
  EXPECT_EQ(Run(*fileCommands[0]), "ok nil");
  EXPECT_EQ(Eval("globalThis.__f.join()"), "true,true");
  EXPECT_EQ(order->FileCommands().size(), 1u);

  // A record whose script object has no such property, and a file without document, have none.
  EXPECT_TRUE(Record(plain, "p")->Commands().empty());
  EXPECT_TRUE(Record(plain, "p")->FileCommands().empty());
  TRef<TDocumentFile> loose = MakeRef<TDocumentFile>(fSession.get(), nullptr, nullptr, nullptr);
  EXPECT_TRUE(TDocumentFileHelper::Commands(loose.get()).empty());
}

// Scripts make a command of a dictionary; its properties read as the model's, a label function on
// each read, and a write changes nothing.
TEST_F(CommandTest, ScriptsMakeCommandsOfADictionaryWhosePropertiesOnlyRead) {
  TRef<TFakeDataClass> orders = Class(
      "SYS$ORDERS", "Order",
      "get fileCommands() { return [{ label: 'sign', command() {} }, new Command({ label: 'convert', command() {} })]; }\n");
  orders->Flags |= TFakeDataClass::kDocumentClass;
  Start();
  EXPECT_EQ(Eval("globalThis.__n = 0; const c = new Command({ label: () => 'L' + (++__n), group: 'g', shortcut: 'Ctrl+K',"
                 "  visible: () => false, checked: true, command() {} });"
                 "const before = __n; const first = [c.label, c.label, c.group, c.shortcut, c.icon, c.visible, c.enabled,"
                 "  c.checked];"
                 "c.group = 'changed'; c.label = 'changed'; c.checked = false;"
                 "JSON.stringify([first, c.group, c.label, c.checked, c instanceof Command, __n - before])"),
            "[[\"L" + std::string("2\",\"L3") + "\",\"g\",\"Ctrl+K\",\"\",false,true,true],\"g\",\"L4\",true,true,3]");
  // The same in a module's strict code: the write is ignored, not refused.
  EXPECT_EQ(Eval("(() => { 'use strict'; const c = new Command({ label: 'x', command() {} }); c.label = 'y'; return c.label; })()"),
            "x");
  // A value that gives no command is refused (a TypeError) and makes nothing; a Command gives
  // itself back.
  for (const char* bad : {"5", "'text'", "undefined", "null", "() => 1"})
    EXPECT_EQ(Eval(std::string("try { new Command(") + bad + "); 'made' } catch (e) { (e instanceof TypeError) + ' ' + "
                   "e.message }"),
              "true new Command(dict) can be called only with a Command object or a command dictionary.")
        << bad;
  EXPECT_EQ(Eval("{ const c = new Command({ label: 'x', command() {} }); String(new Command(c) === c) }"), "true");
  // A file's commands are command objects, its script's plain ones and those it made alike.
  TRef<TDataRecord> order = Record(orders, "o1");
  TRef<TDocumentFile> file = MakeRef<TDocumentFile>(fSession.get(), nullptr, order.get(), nullptr);
  const TRef<Tv8Function> read = JSEval<TRef<Tv8Function>>(
      *fSession, "test.js",
      "(f) => JSON.stringify([f.commands.length, f.commands.every(c => c instanceof Command), "
      "f.commands.map(c => c.label)])");
  EXPECT_EQ((read->Call<std::string, TDocumentFile*>(nullptr, file.get())), "[2,true,[\"sign\",\"convert\"]]");
  EXPECT_EQ(ScriptErrors(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrova::test
