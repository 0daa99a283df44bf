// TestRequestExpectations.h - what the session may send: for every row of the request table, its
// code, its path and the parameter names in sending order, the conditional ones marked, and the
// check that the test server runs on every request it receives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::test {

//! One parameter of an expected request.
struct TExpectedParameter {
  std::string Name;
  //! Sent only under a condition of the operation (may be absent; never out of order).
  bool Conditional = false;
};

//! One row: the code, its path and the parameter names the session sends on it. A row that no
//! operation of the session sends (the HTTP interface's and the keep-alive's alone) has
//! SentBySession false and fails any request but the keep-alive's empty one.
struct TRequestExpectation {
  int32_t Code = 0;
  std::string Path;
  std::vector<TExpectedParameter> Parameters;
  //! Further forms of the row, when operations send it with other parameters (a request matches
  //! one of the forms).
  std::vector<std::vector<TExpectedParameter>> OtherForms;
  bool SentBySession = true;
};

//! The form of the row a request's names match, -1 when none (0 is Parameters, 1 the first of
//! OtherForms ...).
int FormOf(const TRequestExpectation& row, const std::vector<std::string>& names);

//! Every row of the request table, in its order.
const std::vector<TRequestExpectation>& RequestExpectations();
//! The row of a code, or nullptr.
const TRequestExpectation* FindRequestExpectation(int32_t code);

//! Checks a received request: an unknown code, a path that is not the code's, a row the session
//! does not send, and a missing, extra, misnamed or misordered parameter are faults. Empty when
//! the request is as expected, else the fault with the request's code, path and names.
std::string CheckRequest(int32_t code, const std::string& path, const std::vector<std::string>& names);

}  // namespace kestrova::test
