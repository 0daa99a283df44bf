// Client.LinkDestination.h - module Client.LinkDestination: TLinkDestination, a read-only record of
// the system class "SYS$LINKDEST" saying where a link made from records of a source class may
// point (the target class, detail class, field and search), and TLinkDestinations, the list of
// them sorted by name, limited to one source class when it has one.
//
// Everything runs on the client's main thread and takes no lock.
#pragma once

#include <string>

#include "Client.DataRecords.h"
#include "Client.Export.h"

namespace kestrova {

//! A link destination.
class KS_CLIENT_API TLinkDestination : public TDataRecord {
public:
  TLinkDestination(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records);
  ~TLinkDestination() override;

  //! A new link destination of the same class in the same list.
  TRef<TRecord> CreateRecord() override;

  //! "NAME".
  std::string GetName();
  //! "SCLS": the source class's name.
  std::string GetSourceClassName();
  //! "TSRC": the destination search.
  std::string GetDestinationSearch();
  //! "TCLS": the destination class's name.
  std::string GetDestinationClassName();
  //! "TDCLS": the destination detail class's name.
  std::string GetDestinationDetailClassName();
  //! "TFIELD": the destination field's name.
  std::string GetDestinationFieldName();
};

//! The link destinations of "SYS$LINKDEST", sorted by "NAME"; with a source class only those whose
//! "SCLS" is that class's name.
class KS_CLIENT_API TLinkDestinations : public TDataRecords {
public:
  //! The list of the session's class "SYS$LINKDEST" for the source class (nil: every one); a
  //! session whose classes hold none fails the data-record list's assertion.
  TLinkDestinations(TSessionBase* session, const TRef<IDataClass>& sourceClass);
  ~TLinkDestinations() override;

  //! An empty list of the same session and source class.
  TRef<TRecords> CreateRecords() override;
  TRef<TRecord> CreateRecord() override;

  //! The source class the list is limited to, nil for none.
  const TRef<IDataClass>& GetSourceDataClass() const noexcept { return fDataClass; }
  //! The link destination at the index; nil outside the list.
  TLinkDestination* GetDestination(int32_t index) const { return Get<TLinkDestination>(index); }
  //! The first record whose "NAME" is the text exactly; nil when none.
  TLinkDestination* GetByName(const std::string& name) const;
  //! The first record whose "SCLS" is the name exactly; for an empty name the first whose "SCLS"
  //! holds no value (null). Nil when none.
  TLinkDestination* GetBySourceClassName(const std::string& name) const;

protected:
  //! After the inherited hook: "SCLS" equal to the source class's name (when there is one), then
  //! the ascending sort on "NAME".
  void BeforeOpen(TRef<ICondition>& condition, TRef<ISorting>& sorting) override;

private:
  TRef<IDataClass> fDataClass;
};

}  // namespace kestrova
