// Interfaces.test.cpp - identity of the shared interfaces: queries by identifier across them, interfaces
// without identifier reached only by type, distinct identifiers, and the schema-kind masks.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Common.Interfaces.h"

using namespace kestrova;

namespace {

// An interface without identifier must not inherit an identifier from its parent: asking for it by
// identifier would then hand out the parent under the child's name.
template <class I>
concept HasOwnIID = requires { I::IID(); };

// These checks run while compiling, so an interface that gains or loses an identifier stops the
// build before a test can run.
static_assert(HasOwnIID<IAttributes>);
static_assert(!HasOwnIID<ILogAttributes>, "ILogAttributes must not answer to IAttributes' identifier");
static_assert(!HasOwnIID<ISessionEventDispatcher>);
static_assert(!HasOwnIID<IData>);
static_assert(!HasOwnIID<IServerMessage>, "an identifier-less child of IInterface must not take its identity");
static_assert(HasOwnIID<ISessionGrantee> && HasOwnIID<IGrantee>);
// ISession has no identifier of its own, so a query by identifier has to name IClientSession.
static_assert(HasOwnIID<IClientSession> && !HasOwnIID<ISession>, "a holder of ISession queries IClientSession");

// The identifier is held by reference, so what IID() returns must live at least as long as the
// table. The name serves to label failures.
struct TIdentity {
  const char* name;
  const TGUID& iid;
};

// Every interface of the module that has an identifier, with the two base interfaces.
const std::vector<TIdentity>& Identities() {
  // Built on the first call and kept from then on. An interface that gets an identifier must be
  // added here by hand, otherwise the tests for uniqueness and registration pass it over.
  static const std::vector<TIdentity> table = {
      {"IInterface", IInterface::IID()},
      {"IBaseInterface", IBaseInterface::IID()},
      {"IAttribute", IAttribute::IID()},
      {"IAttributes", IAttributes::IID()},
      {"ISettingsStorage", ISettingsStorage::IID()},
      {"IQuery", IQuery::IID()},
      {"IQueryReader", IQueryReader::IID()},
      {"IQueryWhere", IQueryWhere::IID()},
      {"ISessionGrantee", ISessionGrantee::IID()},
      {"IOnServerMessage", IOnServerMessage::IID()},
      {"IClientSession", IClientSession::IID()},
      {"IDataClass", IDataClass::IID()},
      {"IStorage", IStorage::IID()},
      {"IDataStorage", IDataStorage::IID()},
      {"IGrantee", IGrantee::IID()},
  };
  return table;
}

// A where node: the builder side carries an identifier, the reader side does not.
class TTestWhere : public TInterfacedObject, public IQueryWhere, public IWhereReader {
public:
  // The connectives record nothing and return the node itself, which is enough for calls to be
  // chained.
  TRef<IQueryWhere> Not() override { return this; }
  TRef<IQueryWhere> And() override { return this; }
  TRef<IQueryWhere> AndNot() override { return this; }
  TRef<IQueryWhere> Or() override { return this; }
  TRef<IQueryWhere> OrNot() override { return this; }
  TRef<IQueryWhere> OpenBracket() override { return this; }
  TRef<IQueryWhere> CloseBracket() override { return this; }
  // Keeps the field, the operator and the flags of the latest call and drops the value. The reader
  // methods below give these three back, so a test can write through IQueryWhere and see through
  // IWhereReader that both reach one object.
  TRef<IQueryWhere> Where(const std::string& field, TConditionOperator op, const Variant&,
                          TConditionValue::Flags flags) override {
    fOperator = op;
    fFlags = flags;
    fField = field;
    return this;
  }
  TRef<IQueryWhere> WhereExists(const TRef<IQuery>&) override { return this; }
  TRef<IQueryWhere> Having(const std::string&, TConditionOperator, const Variant&, TConditionValue::Flags) override {
    return this;
  }

  std::string Table() override { return {}; }
  std::string Field() override { return fField; }
  TConditionOperator Condition() override { return fOperator; }
  Variant Value() override { return {}; }
  Variant* PValue() override { return nullptr; }
  std::string Bind() override { return {}; }
  bool IsValueCaseInsensitive() override { return fFlags.Contains(TConditionValue::Flag::CaseInsensitive); }
  bool IsValueFieldName() override { return fFlags.Contains(TConditionValue::Flag::Field); }
  bool IsSubWhere() override { return false; }
  int32_t Count() override { return 0; }
  TRef<IWhereReader> ByIndex(int32_t) override { return {}; }
  TRef<IQueryReader> Exists() override { return {}; }

private:
  std::string fField;
  TConditionOperator fOperator = coEqual;
  TConditionValue::Flags fFlags;
};

// A logged-in session as a listener of server messages: an identified interface derived from another
// identified one, beside an identified child of the plain base interface.
class TTestSessionListener : public TInterfacedObject, public ISessionGrantee, public IOnServerMessage {
public:
  // Two of these fixed answers are compared in the tests: the name "server" and the computer
  // "host-1". The rest merely complete the interfaces so that the class can be created.
  std::string GetID() override { return "0000000000000000000000000000000f"; }
  std::string GetName() override { return "server"; }
  void SetName(const std::string&) override {}
  std::string GetLabel() override { return {}; }
  void SetLabel(const std::string&) override {}
  std::string GetDistinguishedName() override { return {}; }
  void SetDistinguishedName(const std::string&) override {}
  bool GetEnabled() override { return true; }
  void SetEnabled(bool) override {}
  std::string GetDescription() override { return {}; }
  void SetDescription(const std::string&) override {}
  uint16_t GetGranteeType() override { return 1; }
  void SetGranteeType(uint16_t) override {}
  std::string GetEmail() override { return {}; }
  void SetEmail(const std::string&) override {}
  bool IsMemberOf(const std::string&) override { return false; }
  bool IsAdministrator() override { return false; }
  bool IsDeveloper() override { return false; }
  bool IsAnonymous() override { return false; }
  std::string ISessionGrantee_GetGranteeComputer() override { return "host-1"; }
  std::string ISessionGrantee_GetGranteeComputerUID() override { return {}; }
  std::string ISessionGrantee_GetGranteeApplicationType() override { return "kes.trova.cmd"; }
  TDateTime ISessionGrantee_GetGranteeLastLoginAt() override { return 0; }

  // Counts the calls and does not look at its arguments, which is why a test may pass null for
  // both.
  void IOnServerMessage_OnServerMessage(const TRef<ISession>&, const TRef<IServerMessage>&) override { ++fMessages; }

  int fMessages = 0;
};

// Asks obj for iid; checks that a found interface came with one more reference.
template <class I>
TRef<I> Query(TInterfacedObject* obj, const TGUID& iid, HRESULT expected) {
  // The pointer starts with a value that is not null, so finding null after a refused query proves
  // that QueryInterface cleared it. This starting value must not be dereferenced.
  void* out = reinterpret_cast<void*>(1);
  int32_t before = obj->GetRefCount();
  HRESULT hr = obj->QueryInterface(iid, &out);
  EXPECT_EQ(hr, expected) << iid.ToString();
  // The branch follows the real result, not the expected one. An interface found against
  // expectation is therefore still adopted below and its reference is given back.
  if (hr != S_OK) {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(obj->GetRefCount(), before);
    return {};
  }
  EXPECT_EQ(obj->GetRefCount(), before + 1);
  return TRef<I>::Adopt(static_cast<I*>(out));
}

}  // namespace

TEST(Interfaces, IdentifiersAreDistinctAndRegistered) {
  std::set<std::string> seen;
  for (const TIdentity& id : Identities()) {
    SCOPED_TRACE(id.name);
    EXPECT_FALSE(id.iid.IsEmpty());
    // insert reports false in second when the text is already in the set, so the failure appears
    // at the later of two interfaces sharing an identifier.
    EXPECT_TRUE(seen.insert(id.iid.ToString()).second) << "identifier used twice: " << id.iid.ToString();
    EXPECT_NE(FindInterfaceCaster(id.iid), nullptr) << "not registered for queries";
  }
}

TEST(Interfaces, WhereNodeAnswersOnlyItsOwnIdentifiers) {
  TRef<TTestWhere> node = MakeRef<TTestWhere>();

  TRef<IQueryWhere> where = Query<IQueryWhere>(node.get(), IQueryWhere::IID(), S_OK);
  ASSERT_TRUE(where);
  where->Where("NAME", coEqual, Variant(), {});
  EXPECT_EQ(node->Field(), "NAME");  // the interface reaches the same object
  // TTestWhere does not list IBaseInterface among its direct bases, so this answer comes through
  // one of them. The returned reference is released at the end of the statement.
  EXPECT_TRUE(Query<IBaseInterface>(node.get(), IBaseInterface::IID(), S_OK));

  // The test above shows that these identifiers are registered. Registration alone must not be
  // enough for an answer: the object also has to implement the interface.
  const TGUID foreign[] = {IOnServerMessage::IID(), IQuery::IID(), IQueryReader::IID(), IGrantee::IID(),
                           ISettingsStorage::IID()};
  // IInterface just fills the template parameter here, since a refused query returns before the
  // cast.
  for (const TGUID& iid : foreign) Query<IInterface>(node.get(), iid, E_NOINTERFACE);
}

TEST(Interfaces, SessionListenerAnswersItsInterfacesAndTheirParents) {
  TRef<TTestSessionListener> session = MakeRef<TTestSessionListener>();

  TRef<IOnServerMessage> listener = Query<IOnServerMessage>(session.get(), IOnServerMessage::IID(), S_OK);
  ASSERT_TRUE(listener);
  listener->IOnServerMessage_OnServerMessage(nullptr, nullptr);
  // The counter is read through the object and the call went through the interface, so a pointer
  // to the wrong part of the object would show up here.
  EXPECT_EQ(session->fMessages, 1);

  TRef<ISessionGrantee> grantee = Query<ISessionGrantee>(session.get(), ISessionGrantee::IID(), S_OK);
  ASSERT_TRUE(grantee);
  EXPECT_EQ(grantee->ISessionGrantee_GetGranteeComputer(), "host-1");
  // The parent's identifier finds the parent part of the same object.
  TRef<IGrantee> plain = Query<IGrantee>(session.get(), IGrantee::IID(), S_OK);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->GetName(), "server");

  Query<IInterface>(session.get(), IQueryWhere::IID(), E_NOINTERFACE);
  Query<IInterface>(session.get(), IDataClass::IID(), E_NOINTERFACE);
}

TEST(Interfaces, InterfaceWithoutIdentifierIsReachedByType) {
  TRef<TTestWhere> node = MakeRef<TTestWhere>();
  TRef<IQueryWhere> where(node.get());

  // No identifier to ask for: the typed conversion is the only way in, and it finds the same object.
  TRef<IWhereReader> reader = Supports<IWhereReader>(where);
  ASSERT_TRUE(reader);
  where->Where("AGE", coGreaterThan, Variant(), {TConditionValue::Flag::Field});
  EXPECT_EQ(reader->Field(), "AGE");
  EXPECT_EQ(reader->Condition(), coGreaterThan);
  EXPECT_TRUE(reader->IsValueFieldName());
  EXPECT_FALSE(reader->IsValueCaseInsensitive());
  // The two references point to different interface types, so their identity is compared through
  // the object behind each.
  EXPECT_EQ(reader->_obj(), where->_obj());

  TRef<TTestSessionListener> session = MakeRef<TTestSessionListener>();
  // Asking for a type the object does not implement gives an empty reference, not an exception.
  EXPECT_FALSE(Supports<IWhereReader>(session));
  EXPECT_FALSE(Supports<ISessionEventDispatcher>(session));
}

TEST(Interfaces, SchemaKindsTravelAsBitMask) {
  const TSchemaKinds all{sdkTable, sdkPrimaryKeys, sdkForeignKeys, sdkUniqueKeys, sdkConstraints, sdkIndices};
  static_assert(sizeof(TSchemaKinds) == 1, "the set travels as one byte");
  struct Case {
    TSchemaKinds kinds;
    uint8_t mask;
  };
  // A kind's place in the enumeration is its bit: sdkTable is bit 0 and gives 1, sdkConstraints is
  // bit 4 and gives 16, sdkIndices is bit 5 and gives 32. Table with indices is thus 33, and all
  // six together are 63.
  const Case cases[] = {
      {{}, 0},
      {{sdkTable}, 1},
      {{sdkConstraints}, 16},
      {{sdkTable, sdkIndices}, 33},
      {all, 63},
  };
  for (const Case& c : cases) {
    // Both directions are tested because the mask is what travels. Putting a new kind between the
    // existing ones would shift the later bits and change the meaning of masks already sent.
    EXPECT_EQ(c.kinds.ToBits(), c.mask);
    EXPECT_EQ(TSchemaKinds::FromBits(c.mask), c.kinds);
  }

  TSchemaKinds kinds{sdkTable, sdkIndices};
  EXPECT_TRUE(kinds.Contains(sdkIndices));
  EXPECT_FALSE(kinds.Contains(sdkPrimaryKeys));
  // Exclude and Include change the set in place and can be chained. The mask goes from 33 to 32
  // without the table, then to 40 with sdkUniqueKeys, which is bit 3.
  kinds.Exclude(sdkTable).Include(sdkUniqueKeys);
  EXPECT_EQ(kinds.ToBits(), 40);
  // Bits beyond the six kinds in a mask read from outside name no kind: each kind is read as its own bit.
  const TSchemaKinds stray = TSchemaKinds::FromBits(0xC0 | 0x05);
  // The mask has bits 7, 6, 2 and 0 set. The product is the intersection with the six known kinds,
  // so bits 7 and 6 drop out and 5 remains: sdkTable and sdkForeignKeys.
  EXPECT_EQ(stray * all, (TSchemaKinds{sdkTable, sdkForeignKeys}));
  for (TSchemaKind k : {sdkPrimaryKeys, sdkUniqueKeys, sdkConstraints, sdkIndices}) EXPECT_FALSE(stray.Contains(k));
}
