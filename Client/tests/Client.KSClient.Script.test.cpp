// Client.KSClient.Script.test.cpp - what a script in the context of a facade reads of the host's
// modes, in a real script context over the real runtime: the facade's command-mode and IDE flags
// and the login's developer mode reach the static class Environment, which scripts cannot write
// or construct; its members that wait for later work say so; the facade's readers of possible
// values and attributes.
#include <gtest/gtest.h>

#include <memory>

#include "Client.Attributes.h"
#include "Client.Command.h"
#include "Client.KSClient.h"
#include "Client.UI.Manager.h"
#include "ScriptContextTestSupport.h"

namespace kestrova::test {
namespace {

// Nothing is logged in by the fixture itself. Each test calls Start with the modes it needs, and
// may call it again for a fresh facade.
class KSClientScriptTest : public ScriptContextTest {
protected:
  // The facade and the script context it made go first, while what the base fixture set up still
  // stands.
  void TearDown() override {
    fClient.reset();
    ScriptContextTest::TearDown();
  }

  //! A facade over a fresh session, logged in (a developer in developer mode when asked), with the
  //! flags set before its engine and context are made.
  void Start(bool commandMode, bool ideMode, bool developer) {
    // A test may call Start several times, so the former facade is destroyed before the next
    // session is made.
    fClient.reset();
    // The answer to the login is laid down before Login asks for it. Only a developer gets the
    // developers group.
    Accept(UserSet(kUserID, "anna"), developer ? std::vector<std::string>{TSessionUser::kDevelopersGroupID}
                                               : std::vector<std::string>{});
    std::unique_ptr<TProbeSession> session = NewSession();
    // Ownership moves into the facade on the next line, so the plain pointer is taken now for the
    // call to SetCached.
    TProbeSession* probe = session.get();
    fClient = std::make_unique<TKSClient>(std::move(session), Reporter());
    // ASSERT_TRUE can only stand in a function returning void, which is why Start gives no result.
    ASSERT_TRUE(fClient->Login("node.example", "anna", "pw", "kes.trova.cmd", developer));
    // The test's classes go into the session after the login and before the context is made.
    probe->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(fClasses.get()));
    fClient->SetIsCommandMode(commandMode);
    fClient->SetIsIDEMode(ideMode);
    fClient->Session().SetPreludeStepTimeout(5000);
    fClient->JSEngineCreate();
    fClient->JSContextCreate(false);
  }

  // The result is always asked for as text, so the scripts join or convert their values to strings
  // themselves.
  std::string Eval(const std::string& code) { return fClient->JSEval<std::string>("test.js", code); }

  // Empty until Start has run.
  std::unique_ptr<TKSClient> fClient;
};

TEST_F(KSClientScriptTest, ScriptsReadTheFacadesModesFromEnvironmentAndCannotChangeThem) {
  // The first three cases turn on one flag each, so two flags taken for one another would show.
  // The last has all three on.
  const struct {
    bool Command, IDE, Developer;
    const char* Read;
  } cases[] = {
      {true, false, false, "true,false,false"},
      {false, true, false, "false,true,false"},
      {false, false, true, "false,false,true"},
      {true, true, true, "true,true,true"},
  };
  // The join gives one text in the order command, IDE, developer, such as "true,false,false".
  const std::string read = "[Environment.isCommandMode, Environment.isIDE, Environment.isDeveloperMode].join()";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Read);
    Start(c.Command, c.IDE, c.Developer);
    EXPECT_EQ(Eval(read), c.Read);
    // Strict mode makes a refused assignment throw, where sloppy code could pass over it in
    // silence. The value written is the opposite of the present one, so a write that got through
    // would show in the next read.
    EXPECT_EQ(Eval("'use strict'; try { Environment.isCommandMode = " + std::string(c.Command ? "false" : "true") +
                   "; 'written' } catch (e) { e.constructor.name }"),
              "TypeError");
    EXPECT_EQ(Eval(read), c.Read) << "scripts only read the flags";
  }
  // The facade's flag is the session's: changed while the context runs, scripts read the change.
  fClient->SetIsCommandMode(false);
  // The last case left command mode on, so false is a real change here.
  EXPECT_FALSE(fClient->Session().IsCommandMode());
  EXPECT_EQ(Eval("String(Environment.isCommandMode)"), "false");
}

// The login's secrets never reach a script: the members stay and give the empty text.
TEST_F(KSClientScriptTest, EnvironmentIsNoObjectToMakeAndItsMembersReadTheSessionButNoSecret) {
  Start(true, false, false);
  // The script gives 'made' if the constructor succeeds, and otherwise the text of the error.
  EXPECT_EQ(Eval("try { new Environment(); 'made' } catch (e) { e.message }"),
            "Cannot create \"env\" object on its own. os has only static members.");
  TSession& session = fClient->Session();
  // The session does hold a password, so the empty text expected below shows it withheld and not
  // merely unset.
  ASSERT_EQ(session.LoginPassword(), "pw");
  ASSERT_FALSE(session.GetSystemId().empty());
  const std::string root = session.CacheRootDir();
  // The case for "workspace" cuts the last character off the root, which is right only if that is
  // the slash.
  ASSERT_TRUE(root.ends_with("/")) << root;
  const struct {
    const char* Member;
    std::string Expected;
  } cases[] = {
      {"host", session.LoginHost()},
      {"systemId", session.GetSystemId()},
      {"language", session.GetLanguage()},
      {"workspace", root.substr(0, root.size() - 1)},
      {"rootDir", root},
      {"password", ""},
      {"logintoken", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Member);
    // A member that throws yields its message as the text, so a failure shows the reason beside
    // the member's name.
    EXPECT_EQ(Eval(std::string("try { String(Environment.") + c.Member + ") } catch (e) { e.message }"), c.Expected);
  }
}

TEST_F(KSClientScriptTest, TheFacadeHandsOutTheSessionsUIManagerAndCommandsWithoutThisObject) {
  Start(true, false, false);
  // The manager is one object per session: asking twice, or asking the session, gives the same
  // pointer.
  TUIManager* manager = fClient->UIManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(fClient->UIManager(), manager);
  EXPECT_EQ(fClient->Session().GetUIManager(), manager);
  const TCommandList commands =
      fClient->AsCommandArray(fClient->JSEval<Variant>("t.js", "[{ label: 'a', command() {} }, 5, { label: '' }]"));
  // An element that is no command keeps its place: the number 5 becomes an empty pointer at index
  // 1, so positions still match the script's array.
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0]->Label(), "a");
  EXPECT_FALSE(commands[1]);
  // The cast to a reference throws if the command is of another type, so no null check is needed.
  EXPECT_EQ(dynamic_cast<TCommand&>(*commands[0]).ThisObject(), nullptr);
  // An empty value gives an empty list, whereas a lone command object outside an array is an
  // error.
  EXPECT_TRUE(fClient->AsCommandArray(Variant()).empty());
  EXPECT_THROW(fClient->AsCommandArray(fClient->JSEval<Variant>("t.js", "({ label: 'x', command() {} })")), Exception);
}

TEST_F(KSClientScriptTest, TheFacadeReadsPossibleValuesAndTakesOnlyAWrappedAttributeAsAnAttribute) {
  Start(true, false, false);
  // Elements that cannot be values are passed over without spoiling the array: of three elements
  // the 5 is dropped and two count, and "[5]" is still read, as a list of none. A value that is no
  // array is refused.
  const struct {
    const char* Code;
    bool Read;
    int32_t Count;
  } cases[] = {{"[5, 'a', { value: 2 }]", true, 2}, {"[5]", true, 0}, {"5", false, 0}, {"({ value: 1 })", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    TRef<TUIAttributeValues> list;
    TRef<IUIAttributeValues> intf;
    const Variant value = fClient->JSEval<Variant>("t.js", c.Code);
    // The two overloads fill a class reference and an interface reference, and must agree on what
    // they accept.
    EXPECT_EQ(fClient->IsAttributeValuesObject(value, list), c.Read);
    EXPECT_EQ(fClient->IsAttributeValuesObject(value, intf), c.Read);
    if (c.Read) {
      ASSERT_TRUE(list && intf);
      EXPECT_EQ(list->Count(), c.Count);
      EXPECT_EQ(intf->Count(), c.Count);
      EXPECT_NE(static_cast<IUIAttributeValues*>(list.get()), intf.get()) << "each reading makes its list";
    }
  }
  // A list that is already wrapped comes back as the same object, unlike an array, which is read
  // into a new list.
  TRef<TUIAttributeValues> made = MakeRef<TUIAttributeValues>(fClient->Session()._js_context);
  TRef<IUIAttributeValues> same;
  EXPECT_TRUE(fClient->IsAttributeValuesObject(TTypeHelper::ObjectToVariant(made.get()), same));
  EXPECT_EQ(same.get(), static_cast<IUIAttributeValues*>(made.get()));

  TRef<TUIAttribute> attribute = MakeRef<TUIAttribute>(fClient->Session()._js_context);
  TRef<IUIAttribute> out;
  EXPECT_TRUE(fClient->IsAttributeObjectExplicit(TTypeHelper::ObjectToVariant(attribute.get()), out));
  EXPECT_EQ(out.get(), static_cast<IUIAttribute*>(attribute.get()));
  // A plain object with a name and a label is not enough. The reference still holds the attribute
  // of the call before, so finding it empty shows that a refusal clears it.
  EXPECT_FALSE(fClient->IsAttributeObjectExplicit(fClient->JSEval<Variant>("t.js", "({ name: 'a', label: 'A' })"), out));
  EXPECT_FALSE(out);
  // A wrapped object of another type is refused too.
  EXPECT_FALSE(fClient->IsAttributeObjectExplicit(TTypeHelper::ObjectToVariant(made.get()), out));
}

TEST_F(KSClientScriptTest, TheFacadeReadsAttributeListsOfArraysAndTakesOnlyAWrappedListExplicitly) {
  // The class is described before Start, so that the context made there can offer it to scripts as
  // Note.
  TRef<TFakeDataClass> note = Class("SYS$NOTE", "Note");
  note->AddField("TITLE", TDataClassField::DataType::dtVarString)->SetJavaScriptName("title");
  Start(true, false, false);
  // One element is a new attribute and the other a field of a class. The script reaches the field
  // by its script name "title", while the attribute made of it is named "TITLE".
  const Variant array = fClient->JSEval<Variant>("t.js", "[new Attribute({ name: 'a' }), Note.dataClass.title]");
  TRef<TUIAttributes> list;
  ASSERT_TRUE(fClient->IsAttributesObject(array, list));
  ASSERT_EQ(list->Count(), 2);
  EXPECT_EQ(list->Get(0)->GetName(), "a");
  EXPECT_EQ(list->Get(1)->GetName(), "TITLE");
  TRef<IUIAttributes> intf;
  EXPECT_TRUE(fClient->IsAttributesObject(TTypeHelper::ObjectToVariant(list.get()), intf));
  EXPECT_EQ(intf.get(), static_cast<IUIAttributes*>(list.get())) << "a wrapped list is that very list";
  EXPECT_TRUE(fClient->IsAttributesObjectExplicit(TTypeHelper::ObjectToVariant(list.get()), intf));
  EXPECT_EQ(intf.get(), static_cast<IUIAttributes*>(list.get()));
  // The same array was accepted by IsAttributesObject above. The explicit form takes a wrapped
  // list only, and empties the reference left from the call before.
  EXPECT_FALSE(fClient->IsAttributesObjectExplicit(array, intf)) << "arrays are not read";
  EXPECT_FALSE(intf);
  EXPECT_FALSE(fClient->IsAttributesObject(fClient->JSEval<Variant>("t.js", "({ name: 'a' })"), intf));
  EXPECT_FALSE(intf);
}

}  // namespace
}  // namespace kestrova::test
