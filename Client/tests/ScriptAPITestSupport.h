// ScriptAPITestSupport.h - what the tests of the script API's members share: a session logged in
// over the recording fake through a session creator (so that scripts can log in a second time:
// each connection the creator makes after the first answers the login the test set), the
// application class in its class list, and its context made as the facade makes it, after the
// test registered native members of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Client.Session.Context.h"
#include "Client.Session.ScriptHost.h"
#include "Common.MainThread.h"
#include "ScriptContextTestSupport.h"

namespace kestrova::test {

class ScriptAPITest : public ScriptContextTest {
protected:
  void TearDown() override {
    fSession.reset();
    fClones.clear();
    ScriptContextTest::TearDown();
  }

  //! Logs anna in (an administrator or a developer in developer mode when asked) through the
  //! creator, then makes engine, classes (those of register first) and context.
  void Start(const std::function<void(Tv8Engine*)>& register_ = {}, bool administrator = false,
             bool developer = false) {
    fSession.reset();
    fCreatedFirst = false;
    std::vector<std::string> groups;
    if (administrator) groups.push_back(TSessionUser::kAdministratorsGroupID);
    if (developer) groups.push_back(TSessionUser::kDevelopersGroupID);
    Accept(UserSet(kUserID, "anna"), groups);
    fSession = std::make_unique<TProbeSession>(CloneCreator(), Reporter());
    fSession->SetGranteeDataClass(fGranteeClass);
    ASSERT_TRUE(fSession->Login("node.example", "anna", "pw", "kes.trova.dk", developer));
    fSession->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(fClasses.get()));
    if (!fAppClass) {
      fAppClass = MakeRef<TFakeDataClass>("SYS$APP", "App");
      fAppClass->JSName = "App";
      fAppClass->ID = "C0000000000000000000000000000A00";
      fAppClass->AddField("ID", TDataClassField::DataType::dtFixString);
      fAppClass->AddField("NAME")->SetCaptionField(true);
      fClasses->List.push_back(TRef<IDataClass>(fAppClass.get()));
    }
    fReading->Calls.clear();
    fSession->SetPreludeStepTimeout(5000);
    fSession->JSEngineCreate();
    if (register_) register_(GetJSEngine(*fSession));
    fSession->JSExportClasses();
    fSession->JSContextCreate(false);
    ASSERT_TRUE(fSession->JSContextCreated());
  }

  //! The fixture's connection first, then one answering the login with fCloneLogin per call.
  TSessionCreator CloneCreator() {
    return [this]() -> TRef<ISession> {
      if (!fCreatedFirst) {
        fCreatedFirst = true;
        return fFake;
      }
      TRef<TFakeRecordingSession> fake = NewFake();
      fake->LoginResult = fCloneLogin;
      fClones.push_back(fake);
      return fake;
    };
  }

  std::string Eval(const std::string& code) { return JSEval<std::string>(*fSession, "test.js", code); }

  //! Pumps the main thread's queue and the runtime until done answers true (at most 10 s).
  template <class F>
  bool PumpUntil(F&& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      CheckSynchronize(10);
      fSession->JSContextProcessMessages(false);
    }
    return done();
  }

  //! What a clone's login answers: bert by default; empty refuses it.
  std::vector<TRef<IData>> fCloneLogin{UserSet(kOtherUserID, "bert"), GroupSet({})};
  //! The connections the creator made for clones, in order.
  std::vector<TRef<TFakeRecordingSession>> fClones;
  TRef<TFakeDataClass> fAppClass;

private:
  bool fCreatedFirst = false;
};

}  // namespace kestrova::test
