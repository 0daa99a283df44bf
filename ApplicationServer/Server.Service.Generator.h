// Server.Service.Generator.h - module Server.Service.Generator: the sequence generators
// (TGeneratorService). A generator is a database sequence in the system storage, which gives its
// values, and a row of SYS$GENERATOR (ID, NAME, STARTWITH, INCREMENTBY, CODE) kept in step with
// it: a change writes the sequence's statements and the row in one transaction of the system
// storage, whose databases take schema statements inside transactions, so a change that fails
// leaves both as they were. A rename carries the counter over: the first value drawn under the
// new name follows the last one drawn under the old.
//
// Rights: the service checks its own session (it is made per request). A change needs the right
// "s" on the grantee class; reads and draws need a logged-in grantee other than anonymous; the
// node's own session passes. A name that is not a plain name of SQL is refused before any step.
#pragma once

#include <string>

#include "Server.Service.h"

namespace kestrova {

//! The generators of one session (made per request).
class KS_SERVER_API TGeneratorService : public TBaseService, public IGeneratorService {
public:
  using TBaseService::TBaseService;
  ~TGeneratorService() override;

  // ---- IGeneratorService --------------------------------------------------------------------------
  TRef<IData> GeneratorsRead() override;
  void GeneratorAdd(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                    int32_t increment) override;
  //! Raises "Cannot change generator %s. It does not exist." for an id without a row, before any
  //! step. Without force the sequence is altered only when start or increment differ from the
  //! row's; with a new name and neither changed, the new sequence takes over the old's counter.
  void GeneratorEdit(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                     int32_t increment, bool forceUpdate) override;
  void GeneratorDelete(const std::string& id, const std::string& name) override;
  //! The driver's error for an unknown name.
  Variant GeneratorNextValue(const std::string& name) override;

private:
  // Raises EAccessDenied unless the session may change generators, or use them.
  void CheckMayChange(const char* method);
  void CheckMayUse(const char* method);
  // Raises EServerError unless the name is a plain name of SQL.
  void CheckName(const char* method, const std::string& name);
};

}  // namespace kestrova
