// Server.Session.Rights.h - module Server.Session.Rights: every rights check of a request, in one
// place. Three kinds, each silent (an answer) and raising (EAccessDenied on refusal): a named right
// on an object of a data class (CheckRight), any of several rights (CheckAnyRight), and the right
// to see an object at all (CheckAccessRight); the raising ones also by the class's identifier.
//
// The decision belongs to the security-management service; a check supplies the session's grantee,
// its groups and the request's transaction (a new one when the request has none), and settles
// these cases itself: a session whose security is off (the node's own root session) passes every
// check; an unknown class (none given, or an identifier no registered class has) is refused
// ("Unknown data class %s"); an administrator passes every check on a known class; a right the
// class does not define passes when the caller says unknown rights may. A fourth kind asks only
// that a user be logged in (CheckLoggedIn): not the anonymous user, not a session without login. Nothing is locked: a check
// runs on the request's thread with a new service object.
#pragma once

#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.DataClasses.h"
#include "Common.Interfaces.Query.h"
#include "Common.Interfaces.Sessions.h"
#include "Server.Export.h"
#include "Server.Interfaces.h"

namespace kestrova {

//! The rights checks of one session.
class KS_SERVER_API TSessionRights {
public:
  //! The checks of the session (not owned: it holds its checks).
  explicit TSessionRights(IServerSession& session) noexcept : fSession(session) {}

  //! True when the grantee holds the right on the object (see the header for the settled cases).
  bool CheckRightSilent(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                        const std::string& objectID, const std::string& right, bool ignoreUnknownRights);
  //! Raises EAccessDenied naming the right's label and the class's label, or saying that the
  //! class does not define the right.
  void CheckRight(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& objectID,
                  const std::string& right, bool ignoreUnknownRights);
  //! The same for the registered class of that identifier.
  void CheckRight(const TRef<ITransaction>& transaction, const std::string& dataClassID, const std::string& objectID,
                  const std::string& right, bool ignoreUnknownRights);

  //! True when one of the rights, tried in order, is held; false for none given.
  bool CheckAnyRightSilent(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                           const std::string& objectID, const std::vector<std::string>& rights,
                           bool ignoreUnknownRights);
  //! Raises EAccessDenied naming every right asked for, its label where the class defines it.
  void CheckAnyRight(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                     const std::string& objectID, const std::vector<std::string>& rights, bool ignoreUnknownRights);
  //! The same for the registered class of that identifier.
  void CheckAnyRight(const TRef<ITransaction>& transaction, const std::string& dataClassID, const std::string& objectID,
                     const std::vector<std::string>& rights, bool ignoreUnknownRights);

  //! True when the grantee may see the object.
  bool CheckAccessRightSilent(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                              const std::string& objectID);
  //! Raises EAccessDenied unless the grantee may see the object; for a class without record-level
  //! security the class as a whole is asked for, whatever object was given.
  void CheckAccessRight(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                        const std::string& objectID);
  //! The same for the registered class of that identifier.
  void CheckAccessRight(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                        const std::string& objectID);

  //! Raises EAccessDenied unless a grantee other than the anonymous user is logged in on the
  //! session (a session without security passes).
  void CheckLoggedIn(const char* method);

  //! What a file read names of a document.
  enum class TDocumentPart { ArchiveID, Version, File };
  //! Raises unless what the read names belongs to a document of the class that the grantee may
  //! see: of the documents whose versions or files (in the storage read, else the class's
  //! primary) name it, only records of the class count; an archive id is given by any of them the
  //! grantee may see, a version or a file (whose rows come back for all of them) only when he may
  //! see every one. An archive id must be 16 characters of 0-9, A-F (EMalformedInput), for
  //! everyone; a session without security and an administrator pass otherwise. Nothing naming
  //! it: EAccessDenied saying that it does not exist.
  void CheckDocumentPart(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                         const TRef<IStorage>& storage, TDocumentPart part, const std::string& value);

  //! Raises EAccessDenied when the document is checked out by another grantee than the
  //! session's: only the grantee who checked it out, an administrator or a session without
  //! security may undo the check-out. A document not checked out is left to the service.
  void CheckCheckOutHolder(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                           const std::string& id);

  //! Raises EAccessDenied when a remark of the record at that date was written by another grantee
  //! than the session's: only its writer, an administrator or a session without security deletes it.
  void CheckRemarkWriter(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                         const std::string& recordID, TDateTime date);

  //! Checks a query that a client sent as text before it runs, raising EAccessDenied (a right
  //! refused) or EServerError (a query refused) before anything reaches a storage: every table of
  //! it and of its exists sub-queries is the table of a registered data class, or one of the joins
  //! the query model writes for such a class (the rights view, joined inner on the class's key for
  //! the session's own grantee; SYS$ACL, and the class's access table for the session's own
  //! grantee, on the class's key); access is checked on every class; unless the grantee is an
  //! administrator, every entry of a class with record-level security is restricted by the rights
  //! view, so that asking to skip row security changes nothing for anyone else; where a system
  //! table takes part no password column is named. A write (writeRight "c", "w" or "d") writes
  //! only tables of classes, needs the right on each of them, and updates or deletes records of a
  //! class with record-level security only for an administrator, since their rights cannot be
  //! checked one by one. True when a system table takes part (the caller masks its password
  //! columns in what it reads).
  bool CheckQuery(const TRef<ITransaction>& transaction, IQueryReader& query, const std::string& writeRight);

private:
  // The cases settled without the service: 1 passes, 0 is refused, -1 asks the service.
  int Settled(const TRef<IDataClass>& dataClass);
  // The registered class of that identifier; raises "Unknown data class" for none.
  TRef<IDataClass> Registered(const std::string& dataClassID, const char* method);
  // The transaction to ask with: the request's, else a new one of the session.
  TRef<ITransaction> TransactionFor(const TRef<ITransaction>& transaction);

  IServerSession& fSession;
};

}  // namespace kestrova
