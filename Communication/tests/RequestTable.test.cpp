// Tests of the one request table that the host and the client socket session register.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Common.RequestConsts.h"
#include "Common.Rtl.SysUtils.h"
#include "Socket.RequestTable.h"

using namespace kestrova;

namespace {

// The mappings are static state of TRequestMappings, shared by every test in the process, so each
// test registers the table afresh and clears it afterwards; otherwise one test's rows would still
// stand when the next registers its own.
class RequestTableTest : public ::testing::Test {
protected:
  void SetUp() override { RegisterRequestTable(); }
  void TearDown() override { TRequestMappings::ClearMappings(); }
};

}  // namespace

TEST_F(RequestTableTest, EveryRowIsRegisteredOnceWithItsOption) {
  const auto& rows = RequestTable();
  // Adding or removing a row means changing this count as well; ASSERT ends the test here on a
  // mismatch.
  ASSERT_EQ(rows.size(), 114u);
  EXPECT_EQ(TRequestMappings::Map().size(), rows.size());

  std::set<int32_t> codes;
  std::set<std::string> paths;
  std::set<int32_t> raw;
  for (const TRequestMapping& row : rows) {
    // insert() yields false in second for a value already in the set, so a repeated code or path
    // is reported with its row.
    EXPECT_TRUE(codes.insert(row.ID).second) << row.ID;
    EXPECT_TRUE(paths.insert(row.Name).second) << row.Name;
    EXPECT_EQ(row.Name.front(), '/') << row.ID;
    // Collecting the rows without the option lets one comparison after the loop catch both a row
    // that lost it and one of the four that gained it.
    if (!row.Options.Contains(rmoDecodeBodyToParams)) raw.insert(row.ID);
    // Both lookups of the protocol lead back to the row.
    EXPECT_EQ(TRequestMappings::SocketRequest2String(row.ID), row.Name);
    EXPECT_EQ(TRequestMappings::String2SocketRequest(row.Name), row.ID);
  }
  EXPECT_EQ(raw, (std::set<int32_t>{TRequests::AppAny, TRequests::Any, TRequests::WebAny, TRequests::ModuleAny}));
  EXPECT_EQ(rows.front().Name, "/*");
  EXPECT_EQ(rows.front().ID, 12001);
}

TEST_F(RequestTableTest, RowsTheTransportAndTheSessionsNameStandWhereTheyAreExpected) {
  struct TCase {
    int32_t code;
    const char* path;
  };
  // The codes are literals rather than TRequests constants, so renumbering a constant fails here.
  const TCase cases[] = {
      {100, "/record/add"},       {109, "/record/read"},   {201, "/login"},
      {202, "/logout"},           {220, "/keepalive"},     {10000, "/message"},
      {10051, "/app"},            {10052, "/app/*"},       {12003, "/web/*"},
      {12005, "/module/*"},       {1101, "/search/add"},   {1102, "/search/edit"},
      {1103, "/search/delete"},   {1104, "/search/read"},  {1105, "/search/definition"},
      {1106, "/search/definition/set"},
  };
  for (const TCase& c : cases) EXPECT_EQ(TRequestMappings::SocketRequest2String(c.code), c.path) << c.code;
}

TEST_F(RequestTableTest, SavedSearchPathsAreExactRowsOverHTTPNotTheCatchAll) {
  for (const char* path : {"/search/add", "/search/edit", "/search/delete", "/search/read", "/search/definition",
                           "/search/definition/set"}) {
    THTTPRequestMatch match = TRequestMappings::FindHTTPRequest(path);
    // The catch-all row would match these paths too, so the test must check which row answered.
    EXPECT_NE(match.ID, TRequests::Any) << path;
    EXPECT_TRUE(match.DecodeBodyToParams) << path;
    EXPECT_EQ(match.RequestQuery, "") << path;
  }
  EXPECT_EQ(TRequestMappings::FindHTTPRequest("/search/definition").ID, TRequests::SearchDefinition);
  // A path beside them still falls to the catch-all row.
  EXPECT_EQ(TRequestMappings::FindHTTPRequest("/search/other").ID, TRequests::Any);
}

TEST_F(RequestTableTest, ACodeWithoutARowCannotBeWritten) {
  try {
    // 1107 lies just past 1106, the last search code listed above; FAIL() is reached only if the
    // lookup returns instead of throwing.
    TRequestMappings::SocketRequest2String(1107);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Unrecoginzed TSocketRequest.Request");
  }
}
