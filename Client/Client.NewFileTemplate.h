// Client.NewFileTemplate.h - module Client.NewFileTemplate: TNewFileTemplate, a record of the
// system class "SYS$NEWFILE" naming a file type a user can create (its name, the type's label and
// an icon), and TNewFileTemplates, the session's list of them sorted by the type's label.
//
// Everything runs on the client's main thread and takes no lock.
#pragma once

#include <string>

#include "Client.DataRecords.h"
#include "Client.Export.h"
#include "Common.Interfaces.Generators.h"

namespace kestrova {

//! A new-file template.
class KS_CLIENT_API TNewFileTemplate : public TDataRecord {
public:
  TNewFileTemplate(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records);
  ~TNewFileTemplate() override;

  //! A new template of the same class in the same list.
  TRef<TRecord> CreateRecord() override;

  //! "NAME".
  std::string GetName();
  void SetName(const std::string& name);
  //! "TYP": the file type's label.
  std::string GetFileTypeLabel();
  void SetFileTypeLabel(const std::string& label);
  //! The icon "ICON" names in the session's icon list, looked up once found and kept; nil while
  //! none is found (the next call looks again).
  TRef<IIcon> GetIcon();
  //! Keeps the icon and writes its name to "ICON"; nil empties both.
  void SetIcon(const TRef<IIcon>& icon);

private:
  TRef<IIcon> _icon;
};

//! The templates of a session: the records of "SYS$NEWFILE" sorted by "TYP", security checks off
//! for the list, every field sent on each edit.
class KS_CLIENT_API TNewFileTemplates : public TDataRecords {
public:
  //! The list of the session's class "SYS$NEWFILE"; a session whose classes hold none fails the
  //! data-record list's assertion.
  explicit TNewFileTemplates(TSessionBase* session);
  ~TNewFileTemplates() override;

  TRef<TRecords> CreateRecords() override;
  TRef<TRecord> CreateRecord() override;

  //! The template at the index; nil outside the list.
  TNewFileTemplate* GetTemplate(int32_t index) const { return Get<TNewFileTemplate>(index); }
  //! The first template whose "NAME" is the text exactly; nil when none.
  TNewFileTemplate* GetByName(const std::string& name) const;
  //! The first template whose "TYP" is the text exactly; nil when none.
  TNewFileTemplate* GetByFileTypeLabel(const std::string& label) const;

protected:
  //! Adds the ascending sort on "TYP" after the inherited hook.
  void BeforeOpen(TRef<ICondition>& condition, TRef<ISorting>& sorting) override;
};

}  // namespace kestrova
