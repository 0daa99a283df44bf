// Client.DataClassDependency.test.cpp - the dependency lists of a data class: reading, names,
// the referenced class, and the one edit a changed dependency sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DataClassTestSupport.h"

namespace kestrova::test {
namespace {

using A = TFakeRecordingSession;

// Fixture with three classes and one canned reply on the fake session, so each test starts from
// known rows and then inspects the calls that session recorded. ITEMS is the class under test;
// Orders and CUSTOMERS are there for its two rows to refer to.
class TDataClassDependencyTest : public DataClassTest {
protected:
  void SetUp() override {
    DataClassTest::SetUp();
    fOrders = NewClass("Orders", 0, {}, "C0000000000000000000000000000001");
    fItems = NewClass("ITEMS", 0, {}, "C0000000000000000000000000000002");
    fCustomers = NewClass("CUSTOMERS", 0, {}, "C0000000000000000000000000000003");
    // The answer to a dependency read, one row per dependency. REF_TYPE arrives as a number in
    // text: the tests expect "0" to become LookupDependency and "1" MasterDetailDependency.
    fReading->DataResult =
        Set({"CLASS_NAME", "FIELD_NAME", "REF_CLASS_NAME", "REF_FIELD_NAME", "REF_TYPE", "LABEL", "JS", "POS"},
            {{"ITEMS", "ORDER_ID", "Orders", "ID", "0", "Order", "order", "3"},
             {"ITEMS", "CUSTOMER", "CUSTOMERS", "ID", "1", "Customer", "customer", "4"}});
    // Drops whatever the set-up recorded, so that call counts start at zero. The test that expects
    // no call at all relies on this.
    fReading->Calls.clear();
  }
  //! The calls of that operation.
  std::vector<A::TCall> CallsOf(const std::string& operation) const {
    // The result is a copy, so a vector taken earlier does not grow with later calls; a test must
    // ask again after each step it wants to count.
    std::vector<A::TCall> result;
    for (const A::TCall& call : fReading->Calls)
      if (call.Operation == operation) result.push_back(call);
    return result;
  }

  TRef<TDataClass> fOrders, fItems, fCustomers;
};

TEST_F(TDataClassDependencyTest, ASavedClassReadsItsListsOnceAndFindsByNameWithoutCase) {
  TRef<IDataClassDependencies> mine = fItems->GetIDependOnClasses();
  ASSERT_EQ(CallsOf("DataClassDependencysRead").size(), 1u);
  EXPECT_EQ(CallsOf("DataClassDependencysRead")[0].Args[1], A::Arg(TRef<IDataClass>(fItems.get())));
  EXPECT_EQ(CallsOf("DataClassDependencysRead")[0].Args[2],
            A::Arg(TDataClassTypes::DependencyRelation::IDependOnClasses));
  ASSERT_EQ(mine->Count(), 2);
  // The name is put together from the referenced class and its field: "Orders" and "ID" give
  // "Orders-ID".
  EXPECT_EQ(mine->Get(0)->GetName(), "Orders-ID");
  EXPECT_EQ(mine->GetByName("orders-id").get(), mine->Get(0).get());
  EXPECT_EQ(mine->GetByName("nothing-here"), nullptr);
  TRef<IDataClassDependency> customer = mine->Get(1);
  EXPECT_EQ(customer->GetSrcDataClass(), "ITEMS");
  EXPECT_EQ(customer->GetSrcField(), "CUSTOMER");
  EXPECT_EQ(customer->GetRefField(), "ID");
  EXPECT_EQ(customer->GetType(), TDataClassTypes::DependencyType::MasterDetailDependency);
  EXPECT_EQ(customer->GetLabel(), "Customer");
  EXPECT_EQ(customer->GetJSName(), "customer");
  EXPECT_EQ(customer->GetPosition(), 4);
  EXPECT_EQ(customer->GetRefDataClassObject().get(), static_cast<IDataClass*>(fCustomers.get()));
  // A second request hands back the same list object, not an equal one, so edits made through
  // either reference meet in one place.
  EXPECT_EQ(fItems->GetIDependOnClasses().get(), mine.get());

  // The opposite direction is a list of its own with its own read, which takes the count from one
  // to two.
  fItems->GetClassesDependOnMe();
  ASSERT_EQ(CallsOf("DataClassDependencysRead").size(), 2u);
  EXPECT_EQ(CallsOf("DataClassDependencysRead")[1].Args[2],
            A::Arg(TDataClassTypes::DependencyRelation::ClassesDependOnMe));
  EXPECT_EQ(CallsOf("DataClassDependencysRead").size(), 2u);
}

TEST_F(TDataClassDependencyTest, ChangingTheLabelSendsTheWholeRowOnce) {
  TRef<IDataClassDependency> order = fItems->GetIDependOnClasses()->GetByName("Orders-ID");
  ASSERT_NE(order, nullptr);
  order->SetLabel("Purchase order");
  order->Save();
  const std::vector<A::TCall> edits = CallsOf("DataClassDependencyEdit");
  ASSERT_EQ(edits.size(), 1u);
  // The edit carries the full row in this order, although only the label changed; the other values
  // come from the row that was read, such as position 3.
  const std::vector<std::string> expected = {A::Arg("Purchase order"),
                                             A::Arg("order"),
                                             A::Arg(TRef<IDataClass>(fItems.get())),
                                             A::Arg("ORDER_ID"),
                                             A::Arg(TRef<IDataClass>(fOrders.get())),
                                             A::Arg("ID"),
                                             A::Arg(TDataClassTypes::DependencyType::LookupDependency),
                                             A::Arg(TDataClassTypes::DependencyRelation::IDependOnClasses),
                                             A::Arg(int32_t(3))};
  // The extra one is the leading argument, which the next comparison skips with begin() + 1.
  // Asserting the size first keeps that iterator in range.
  ASSERT_EQ(edits[0].Args.size(), expected.size() + 1);
  EXPECT_EQ(std::vector<std::string>(edits[0].Args.begin() + 1, edits[0].Args.end()), expected);
  // Nothing has changed since the first save, so this one must send nothing and the total stays at
  // one.
  order->Save();
  EXPECT_EQ(CallsOf("DataClassDependencyEdit").size(), 1u);
}

TEST_F(TDataClassDependencyTest, AFailedEditReachesTheCaller) {
  TRef<IDataClassDependency> order = fItems->GetIDependOnClasses()->Get(0);
  fReading->Failures["DataClassDependencyEdit"] = std::make_exception_ptr(EServerError("", "", 0, esError, "refused"));
  // The change is needed: an unchanged dependency sends no edit, and the prepared failure would
  // never be met.
  order->SetLabel("Other");
  EXPECT_THROW(order->Save(), EServerError);
}

TEST_F(TDataClassDependencyTest, ANewClassOpensEmptyListsWithoutAServerCall) {
  // The fifth argument, false, makes this a class not yet saved. The fake still has two rows
  // ready, so a count of zero shows they were not fetched.
  TRef<TDataClass> fresh = NewClass("FRESH", 0, {}, "C0000000000000000000000000000099", false);
  EXPECT_EQ(fresh->GetIDependOnClasses()->Count(), 0);
  EXPECT_EQ(fresh->GetClassesDependOnMe()->Count(), 0);
  EXPECT_TRUE(fReading->Calls.empty());
}

// A dependency keeps no count on the class it names: two classes that look each other up, their
// lists of both directions resolved, held one another for good and never went.
TEST_F(TDataClassDependencyTest, AResolvedDependencyHoldsNoCountOnItsClass) {
  TRef<IDataClassDependencies> ofItems = fItems->GetIDependOnClasses();
  // Replaced before the second read, so Orders gets a row that points back to ITEMS. The list of
  // ITEMS is already loaded and keeps its own rows.
  fReading->DataResult = Set({"CLASS_NAME", "FIELD_NAME", "REF_CLASS_NAME", "REF_FIELD_NAME", "REF_TYPE", "LABEL", "JS",
                              "POS"},
                             {{"Orders", "ID", "ITEMS", "ORDER_ID", "0", "Order", "order", "3"}});
  TRef<IDataClassDependencies> onOrders = fOrders->GetClassesDependOnMe();
  // Counts are taken after both lists are loaded but before either reference is resolved, so a
  // difference afterwards could only come from resolving.
  const int32_t items = fItems->GetRefCount(), orders = fOrders->GetRefCount();
  EXPECT_EQ(onOrders->Get(0)->GetRefDataClassObject().get(), static_cast<IDataClass*>(fItems.get()));
  EXPECT_EQ(ofItems->Get(0)->GetRefDataClassObject().get(), static_cast<IDataClass*>(fOrders.get()));
  EXPECT_EQ(fItems->GetRefCount(), items);
  EXPECT_EQ(fOrders->GetRefCount(), orders);
}

TEST_F(TDataClassDependencyTest, ANewReferencedClassIsLookedUpAgain) {
  TRef<IDataClassDependency> order = fItems->GetIDependOnClasses()->Get(0);
  // Resolving once first matters: it shows that the later change of name replaces an answer
  // already given.
  EXPECT_EQ(order->GetRefDataClassObject().get(), static_cast<IDataClass*>(fOrders.get()));
  order->SetRefDataClass("CUSTOMERS");
  EXPECT_EQ(order->GetRefDataClassObject().get(), static_cast<IDataClass*>(fCustomers.get()));
  order->SetRefDataClass("UNKNOWN");
  EXPECT_EQ(order->GetRefDataClassObject(), nullptr);
  // An edit that names an unknown class sends none.
  order->Save();
  const std::vector<A::TCall> edits = CallsOf("DataClassDependencyEdit");
  // Several changes before one save make a single edit, and it is still sent although the class
  // cannot be found.
  ASSERT_EQ(edits.size(), 1u);
  // Index 5 is the referenced class: fifth in the row, after the leading argument. An unresolved
  // class travels as "nil".
  EXPECT_EQ(edits[0].Args[5], "nil");
}

TEST_F(TDataClassDependencyTest, CopiesOfAClassCarryCopiesOfItsLists) {
  fItems->GetIDependOnClasses();
  // Created as not saved, so its own lists would open empty; the two entries found below must
  // therefore come from Copy.
  TRef<TDataClass> copy = NewClass("COPY", 0, {}, "C0000000000000000000000000000098", false, false);
  copy->Copy(fItems.get());
  TRef<IDataClassDependencies> copied = copy->GetIDependOnClasses();
  ASSERT_EQ(copied->Count(), 2);
  // The entries are separate objects, so changing a dependency of the copy leaves the source
  // alone.
  EXPECT_NE(copied->Get(0).get(), fItems->GetIDependOnClasses()->Get(0).get());
  EXPECT_EQ(copied->Get(1)->GetName(), "CUSTOMERS-ID");

  TDataClassDependencys list(fSession.get(), fItems.get(), TDataClassTypes::DependencyRelation::IDependOnClasses);
  TSendingRecords records(fSession.get(), TRef<IDataClass>(fEgg.get()), false);
  try {
    // Assign accepts only suitable sources; a record list of another kind must raise an exception.
    list.Assign(&records);
    FAIL() << "no error";
  } catch (const Exception& e) {
    // Only the tail of the message is compared, so the wording in front of it may vary.
    EXPECT_NE(std::string(e.what()).find(" cannot be assigned to TDataClassDependencys"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrova::test
