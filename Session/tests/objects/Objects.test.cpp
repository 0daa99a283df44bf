// Objects.test.cpp - the linkable objects on their own: the session module's object, loaded with
// the socket modules' objects and the common library, registers the request table and logs in to
// the test server.
#include <gtest/gtest.h>

#include "Common.RequestConsts.h"
#include "Session.Socket.h"
#include "Socket.Request.h"
#include "TestSessionTarget.h"

namespace kestrova {
namespace {

TEST(SessionLinkableObjects, TheSessionObjectRegistersTheTableAndLogsIn) {
  EXPECT_EQ(TRequestMappings::Map().size(), 114u);
  test::TLoopbackTarget target;
  TRef<TClientSession> session = MakeRef<TClientSession>();
  target.Configure(*session);
  ASSERT_FALSE(session
                   ->GranteeLogin(target.Address(), target.UserName(), target.Password(), "computer-1", "uid-1",
                                  "kes.trova.cmd")
                   .empty());
  EXPECT_EQ(session->Grantee()->GetName(), "u1");
  EXPECT_NE(session->ID(), 0);
  session->GranteeLogOut();
  EXPECT_EQ(target.Server()->Received(TRequests::Logout).size(), 1u);
  EXPECT_TRUE(target.Server()->Faults().empty());
}

}  // namespace
}  // namespace kestrova
