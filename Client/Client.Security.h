// Client.Security.h - module Client.Security: the error the client's rights checks raise,
// EAccessDenied, which is the common library's (Common.Exception), so that a caller catches one
// class whether the client or the node refused; and the record security of the client
// (client::TSecurity): the rights model of the common library bound to one record's
// access-control text, the logged user whose rights it checks, and the session through which
// grants and revocations reach the node. The node checks every request again whatever the client
// decided. Everything runs on the main thread and takes no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Client.Export.h"
#include "Common.Exception.h"
#include "Common.Security.h"

namespace kestrova {

class TRecord;
class TSession;

//! Raises EClientError when name cannot stand as a grantee in an access-control text: one holding
//! ";", ":" or "," or starting with "-" would be read back as entries or rights of its own (a
//! grantee "x;Everyone" would grant "Everyone"). The one rule for grantee names in ACL texts.
KS_CLIENT_API void CheckAclGranteeName(std::string_view name);

namespace client {

//! The access-control list of one record (a data record or a class record), read from and written
//! to the record's ACL text, with grants and revocations sent through the session. The common
//! model's TSecurity of the same name is its base; this one is kestrova::client::TSecurity.
class KS_CLIENT_API TSecurity : public kestrova::TSecurity {
public:
  //! The security of object (not owned) under dataClass (not counted), inheriting from parent,
  //! offering availableRights, evaluated for grantee; idIndex is the position of the record's
  //! identifier field. The creator calls Load afterwards.
  TSecurity(TSession* session, IDataClass* dataClass, kestrova::TSecurity* parent, TRightInfos* availableRights,
            int32_t idIndex, TRecord* object, const TRef<IGrantee>& grantee);
  ~TSecurity() override;

  //! Whether the grantee's groups hold one of that name.
  bool IsMemberOf(const TRef<IGrantee>& grantee, const std::string& groupName) override;
  //! The record's ACL text.
  std::string Acl() override;
  using kestrova::TSecurity::EffectiveRights;
  //! The maximum rights on a new record; otherwise allowed less denied, groups included.
  TRights EffectiveRights(const TRef<IGrantee>& grantee) override;

  //! Replaces (or appends) the grantee's entry with the condensed sets, writes the text and, for a
  //! saved record, sends it to the node; then reads the text back. Raises before anything changes
  //! for no grantee, a grantee name the text cannot hold, or a logged user without "m".
  void GrantRights(const TRef<IGrantee>& grantee, const TRights& allow, const TRights& deny);
  //! Drops the grantee's entry, writes the text and, for a saved record, sends it to the node;
  //! then reads the text back. Raises as GrantRights.
  void RevokeRights(const TRef<IGrantee>& grantee);
  //! Writes the entries into the record's ACL text; EAccessDenied without "m".
  void Save();

private:
  //! EAccessDenied naming the right "m" unless the logged user holds it.
  void CheckManage(const char* operation);
  //! Puts a grantee the session's cached user or group list lacks into that list, on the client
  //! only: a grant never creates or changes a grantee on the node.
  void RememberGrantee(const TRef<IGrantee>& grantee);
  std::string ObjectID() const;

  TSession* fSession;
  TRecord* fObject;
  int32_t fIdx_ID;
  IDataClass* fDataClass;
};

}  // namespace client

}  // namespace kestrova
