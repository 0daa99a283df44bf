// Server.Service.Remark.h - the remark service (TRemarkService): dated notes on records, rows of
// SYS$NOTE (ID the record, CUSR the writer, DAT the date the caller gives, NOTE the text) in the
// storages of the record's class, each in the storage where it was written. A remark is the pair
// of its record and its date.
//
// The remarks of a record are read from the storage named, else from every working and archive
// storage of the class, in one result set, newest first. A remark is written to the class's
// primary storage. Only its writer or an administrator may delete one (the node's own session
// too); another user's remark is refused and stays.
#pragma once

#include <string>

#include "Server.Service.h"

namespace kestrova {

//! The remark service of one session.
class KS_SERVER_API TRemarkService : public TBaseService, public IRemarkService {
public:
  using TBaseService::TBaseService;
  ~TRemarkService() override;

  // ---- IRemarkService ----------------------------------------------------------------------------
  TRef<IData> RemarksRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                          const TRef<IStorage>& storage, const std::string& recordID) override;
  //! Raises when the class has no primary storage.
  void RemarkAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                 const std::string& recordID, TDateTime date, const std::string& remarkText) override;
  //! A date that no remark of the record has deletes nothing.
  void RemarkDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                    const std::string& recordID, TDateTime date) override;
};

}  // namespace kestrova
