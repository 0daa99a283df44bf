// Client.Events.test.cpp - the client notifier: which subscribers each notification reaches, in
// which order, with which arguments, what silences it, subscribers that leave (or make others
// leave) inside their call, and the notifier a session makes with itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Client.Events.h"
#include "Common.Parameters.h"
#include "SessionTestSupport.h"

namespace kestrova::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using TNoteLog = std::vector<std::string>;

//! What both kinds of subscriber share: a name, the log and a hook run inside each call.
class TNoted : public TInterfacedObject {
public:
  // The log pointer is borrowed, so the log has to outlive every call made to the subscriber.
  TNoted(TNoteLog* log, std::string name) : fLog(log), fName(std::move(name)) {}
  std::function<void()> During;
  TObject* LastClient = nullptr;
  // A counted reference keeps the last list alive, so its address can't be reused before a test
  // compares it.
  TRef<IParameters> LastParams;

protected:
  void Note(const std::string& what) {
    // The entry goes into the log before the hook runs, so the log shows the order of the calls
    // even when the hook changes the subscriptions. The hook may drop references to this very
    // object, and During is a member of it, so the notifier has to keep the subscriber alive until
    // the call returns.
    fLog->push_back(fName + "." + what);
    if (During) During();
  }

private:
  TNoteLog* fLog;
  std::string fName;
};

class TTerminatedOnly : public TNoted, public IOnClientConnectionTerminated {
public:
  using TNoted::TNoted;
  void OnClientConnectionTerminated(TObject* client, const std::string& description) override {
    LastClient = client;
    Note("Terminated(" + description + ")");
  }
};

class TMessageOnly : public TNoted, public IOnServerMessageNotification {
public:
  using TNoted::TNoted;
  void OnServerMessageNotification(TObject* client, const std::string& message,
                                   const TRef<IParameters>& params) override {
    LastClient = client;
    LastParams = params;
    Note("Message(" + message + ")");
  }
};

class TBoth : public TNoted, public IOnClientConnectionTerminated, public IOnServerMessageNotification {
public:
  using TNoted::TNoted;
  void OnClientConnectionTerminated(TObject* client, const std::string& description) override {
    LastClient = client;
    Note("Terminated(" + description + ")");
  }
  void OnServerMessageNotification(TObject* client, const std::string& message,
                                   const TRef<IParameters>& params) override {
    LastClient = client;
    LastParams = params;
    Note("Message(" + message + ")");
  }
};

//! A subscriber of neither interface.
class TNeither : public TInterfacedObject {};

class NotifierTest : public ::testing::Test {
protected:
  // Subscribes a new T and hands back a second reference to it. A test may drop the result, since
  // the notifier's own reference keeps the subscriber alive. With append false it goes to the
  // front of the call order, with true to the end.
  template <class T>
  TRef<T> Subscribed(const std::string& name, bool append = false) {
    TRef<T> subscriber = MakeRef<T>(&fLog, name);
    // The cast reaches IInterface by way of TInterfacedObject, as AsSubscriber does, so
    // subscribing and unsubscribing present the same base pointer for one object.
    fNotifier.Subscribe(TRef<IInterface>(static_cast<TInterfacedObject*>(subscriber.get())), append);
    return subscriber;
  }
  static TRef<IInterface> AsSubscriber(TNoted* s) { return TRef<IInterface>(static_cast<TInterfacedObject*>(s)); }
  // Sends one notification of each kind, the termination first, so in the log the Terminated
  // entries come before the Message entries.
  void Both() {
    fNotifier.DoClientConnectionTerminated(&fClient, "bye");
    fNotifier.DoServerMessageNotification(&fClient, "hello", nullptr);
  }

  TObject fClient;
  // Members are destroyed in reverse order, so fLog is gone when the notifier releases its
  // subscribers. That works because they write to the log only inside a call and not when they are
  // destroyed.
  TKSClientNotifier fNotifier;
  TNoteLog fLog;
};

TEST_F(NotifierTest, WithoutSubscribersBothCallsReturn) {
  EXPECT_TRUE(fNotifier.GetEnabled());
  EXPECT_FALSE(fNotifier.GetLocked());
  EXPECT_NO_THROW(Both());
  // The temporary reference ends with this statement; from then on the notifier alone holds the
  // subscriber.
  fNotifier.Subscribe(TRef<IInterface>(MakeRef<TNeither>().get()), false);
  EXPECT_NO_THROW(Both()) << "a subscriber of neither interface is passed over";
  EXPECT_THAT(fLog, IsEmpty());
}

TEST_F(NotifierTest, EachMessageReachesTheSubscribersOfItsInterfaceOnceNewestFirst) {
  Subscribed<TTerminatedOnly>("T");
  Subscribed<TBoth>("B");
  Subscribed<TMessageOnly>("M");
  // The first three go to the front in turn, which gives M, B, T; Last is appended, which gives M,
  // B, T, Last. A termination passes over M and a message passes over T, hence the two runs of
  // three entries expected below. B and Last have both interfaces but appear once per
  // notification.
  Subscribed<TBoth>("Last", true);
  Both();
  EXPECT_THAT(fLog, ElementsAre("B.Terminated(bye)", "T.Terminated(bye)", "Last.Terminated(bye)", "M.Message(hello)",
                                "B.Message(hello)", "Last.Message(hello)"));
}

TEST_F(NotifierTest, TheClientAndTheParametersArriveAsPassed) {
  TRef<TBoth> both = Subscribed<TBoth>("B");
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("ID", Variant(std::string("0A")));
  params->Add("Count", Variant(int32_t(3)));
  TRef<TParameters> empty = MakeRef<TParameters>();
  // A filled list, an empty one and none at all: the empty list must not turn into a null, nor the
  // null into an empty list.
  for (IParameters* sent : {static_cast<IParameters*>(params.get()), static_cast<IParameters*>(empty.get()),
                            static_cast<IParameters*>(nullptr)}) {
    fNotifier.DoServerMessageNotification(&fClient, "", TRef<IParameters>(sent));
    EXPECT_EQ(both->LastClient, &fClient);
    EXPECT_EQ(both->LastParams.get(), sent) << "the very list, not a copy";
  }
  // Delivery leaves the sender's list as it was, with both entries still in it.
  EXPECT_EQ(params->Count(), 2);
  // A null client is passed on like any other, and the line break in the description arrives
  // unchanged.
  fNotifier.DoClientConnectionTerminated(nullptr, "line\r\nbreak");
  EXPECT_EQ(both->LastClient, nullptr);
  EXPECT_EQ(fLog.back(), "B.Terminated(line\r\nbreak)");
}

TEST_F(NotifierTest, DisabledOrLockedNobodyHearsAndNothingIsReplayed) {
  struct TCase {
    const char* Name;
    std::function<void(TKSClientNotifier&)> Silence;
    std::function<void(TKSClientNotifier&)> Restore;
  };
  const std::vector<TCase> cases = {
      {"disabled", [](TKSClientNotifier& n) { n.SetEnabled(false); }, [](TKSClientNotifier& n) { n.SetEnabled(true); }},
      {"locked", [](TKSClientNotifier& n) { n.SetLocked(true); }, [](TKSClientNotifier& n) { n.SetLocked(false); }},
      {"locked twice, unlocked once",
       [](TKSClientNotifier& n) {
         // Locks are counted: two locks less one unlock leave one, so the notifier is still silent
         // until Restore takes that one off.
         n.SetLocked(true);
         n.SetLocked(true);
         n.SetLocked(false);
       },
       [](TKSClientNotifier& n) { n.SetLocked(false); }},
  };
  Subscribed<TBoth>("B");
  // The cases share one notifier and one subscriber, so each Restore has to bring it back fully or
  // the next case starts out silenced.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fLog.clear();
    c.Silence(fNotifier);
    Both();
    EXPECT_THAT(fLog, IsEmpty());
    // The two notifications sent during the silence are dropped, not queued, so restoring must
    // leave the log empty.
    c.Restore(fNotifier);
    EXPECT_THAT(fLog, IsEmpty()) << "nothing replayed";
    fNotifier.DoServerMessageNotification(&fClient, "after", nullptr);
    EXPECT_THAT(fLog, ElementsAre("B.Message(after)"));
  }
}

TEST_F(NotifierTest, SubscribersLeavingInsideTheirCallSkipNobody) {
  // Subscribed newest first: the call order is A, B, C, D.
  struct TCase {
    const char* Name;
    const char* Actor;   //!< the subscriber whose call unsubscribes
    const char* Leaver;  //!< the one it unsubscribes
    std::vector<std::string> Calls;
  };
  const std::vector<TCase> cases = {
      {"itself, first", "A", "A", {"A", "B", "C", "D"}}, {"itself, in the middle", "B", "B", {"A", "B", "C", "D"}},
      {"itself, last", "D", "D", {"A", "B", "C", "D"}},  {"one already called", "C", "A", {"A", "B", "C", "D"}},
      {"the next one", "B", "C", {"A", "B", "D"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKSClientNotifier notifier;
    TNoteLog log;
    std::map<std::string, TRef<TMessageOnly>> byName;
    // Each one is put in front of those before it, so subscribing D, C, B, A gives the call order
    // A, B, C, D.
    for (const char* name : {"D", "C", "B", "A"}) {
      byName[name] = MakeRef<TMessageOnly>(&log, name);
      notifier.Subscribe(AsSubscriber(byName[name].get()), false);
    }
    // The raw pointer is taken before the map entry goes and adds no count, so it doesn't keep the
    // leaver alive.
    TMessageOnly* leaver = byName[c.Leaver].get();
    // The hook captures the raw pointer and not a TRef. With a TRef, a subscriber that removes
    // itself would hold a reference to itself through its own hook.
    byName[c.Actor]->During = [&notifier, leaver] { notifier.Unsubscribe(AsSubscriber(leaver)); };
    // Only the notifier holds the leaver now: leaving inside its own call must not free it while it runs.
    byName.erase(c.Leaver);
    // When B removes C, C is still waiting for this message and must miss it, while D must still
    // be reached. When C removes A, the entries move up behind the current position, and D must
    // not be skipped for that.
    notifier.DoServerMessageNotification(&fClient, "m", nullptr);
    std::vector<std::string> expected;
    for (const std::string& n : c.Calls) expected.push_back(n + ".Message(m)");
    EXPECT_EQ(log, expected);
    EXPECT_EQ(notifier.GetRegisteredCount(), 3);
    log.clear();
    // Where the actor stays subscribed, as when B removes C, its hook still points to the leaver,
    // which may be freed by now. The hooks are cleared so that the second message doesn't use that
    // pointer.
    for (auto& [name, s] : byName) s->During = nullptr;
    notifier.DoServerMessageNotification(&fClient, "n", nullptr);
    EXPECT_EQ(log.size(), 3u) << "the one that left hears nothing more";
  }
}

TEST_F(NotifierTest, ASubscriberAddedDuringACallHearsFromTheNextMessageOn) {
  TRef<TMessageOnly> late = MakeRef<TMessageOnly>(&fLog, "Late");
  TRef<TMessageOnly> first = Subscribed<TMessageOnly>("First");
  // Late goes to the end of the order, the place a loop over the live list would still reach. It
  // must miss message 1 all the same.
  first->During = [this, &late] { fNotifier.Subscribe(AsSubscriber(late.get()), true); };
  fNotifier.DoServerMessageNotification(&fClient, "1", nullptr);
  // Without this the second message would subscribe Late once more.
  first->During = nullptr;
  fNotifier.DoServerMessageNotification(&fClient, "2", nullptr);
  EXPECT_THAT(fLog, ElementsAre("First.Message(1)", "First.Message(2)", "Late.Message(2)"));
}

class SessionNotifierTest : public SessionTest {};

TEST_F(SessionNotifierTest, EverySessionMakesItsOwnNotifierAndKeepsItThroughLogins) {
  auto session = std::make_unique<TSession>(Creator(), Reporter());
  TKSClientNotifier* notifier = session->GetNotifier();
  ASSERT_NE(notifier, nullptr);
  EXPECT_TRUE(notifier->GetEnabled());
  EXPECT_EQ(notifier->GetRegisteredCount(), 0);
  TNoteLog log;
  TRef<TBoth> host = MakeRef<TBoth>(&log, "Host");
  notifier->Subscribe(TRef<IInterface>(static_cast<TInterfacedObject*>(host.get())), false);
  // Counted after subscribing, so the figure includes the reference the session's notifier holds.
  const int32_t held = host->GetRefCount();
  Accept(UserSet(kUserID, "anna"));
  ASSERT_TRUE(session->Login(kAddress, "anna", "secret", "Desktop", false));
  session->Logout();
  EXPECT_EQ(session->GetNotifier(), notifier) << "the notifier lives as long as the session";
  EXPECT_EQ(notifier->GetRegisteredCount(), 1);
  std::unique_ptr<TSession> clone = session->Clone();
  ASSERT_NE(clone->GetNotifier(), nullptr);
  EXPECT_NE(clone->GetNotifier(), notifier);
  // A clone starts with an empty notifier; the host subscribed to the first session isn't carried
  // over.
  EXPECT_EQ(clone->GetNotifier()->GetRegisteredCount(), 0);
  session.reset();
  // The clone is still alive here, so a drop of exactly one shows that the ended session gave up
  // its only reference and that host's own still stands.
  EXPECT_EQ(host->GetRefCount(), held - 1) << "the subscriber is released, not freed";
}

}  // namespace
}  // namespace kestrova::test
