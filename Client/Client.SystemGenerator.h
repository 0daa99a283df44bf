// Client.SystemGenerator.h - module Client.SystemGenerator: the server's named sequence
// generators on the client. TSystemGenerator is one generator, a record of "generators.fields";
// TSystemGenerators the session's list of them, read once when opened. A generator's "CODE" is the
// script text of its class; every save registers the classes of all of the session's generators
// under globalThis.generators again.
#pragma once

#include <string>

#include "Client.Data.h"
#include "Common.Interfaces.Generators.h"

namespace kestrova {

class TSession;

//! One generator: "ID", "NAME", "CODE", "STARTWITH" and "INCREMENTBY".
class KS_CLIENT_API TSystemGenerator : public TRecord, public virtual IGenerator {
public:
  TSystemGenerator(TSessionBase* session, TClassFields* fields, IRecordOwner* records);
  ~TSystemGenerator() override;

  TRef<TRecord> CreateRecord() override;
  //! "SYSTEMGENERATOR".
  std::string ObjectType() override;
  //! "ID".
  std::string KeyField() override;
  //! Takes a generator; Exception naming the class for any other record.
  void Assign(TRecord* source) override;

  std::string GetID() override;
  std::string GetName() override;
  void SetName(const std::string& name) override;
  std::string GetCode() override;
  void SetCode(const std::string& code) override;
  int32_t GetStart() override;
  void SetStart(int32_t start) override;
  int32_t GetIncrement() override;
  void SetIncrement(int32_t increment) override;
  //! The server's next value of the generator of this name.
  Variant NextValue() override;
  //! For a saved generator, the server's generator starts again at start (forced); the record's
  //! own "STARTWITH" stays. Nothing for a new one.
  void Reset(int32_t start);

  //! The generator's script instance, nil when none; held strongly while set.
  Tv8Object* GetJsObject() const noexcept { return fJsObject.get(); }
  void SetJsObject(const TRef<Tv8Object>& object);
  void ReleaseJsObject() noexcept;

protected:
  //! Refuses a name that cannot name a script class before anything is sent; then the add (new)
  //! or the edit (modified), and the session's generator classes evaluated again.
  void BeforeSave(bool& proceed) override;
  //! The server's delete for a saved generator.
  void BeforeDelete(bool& proceed, bool& keepAsDeleted) override;

private:
  TSession& RequireSession(const char* operation) const;
  //! True when a field's value changed since the last save.
  bool HasChangedValues();
  TRef<Tv8Object> fJsObject;
};

//! The session's generators, read when opened.
class KS_CLIENT_API TSystemGenerators : public TRecords, public virtual IGenerators {
public:
  //! An empty list over the fields of "generators.fields" of the program folder; EClientError
  //! naming the file when it cannot be read.
  explicit TSystemGenerators(TSessionBase* session);
  ~TSystemGenerators() override;

  TRef<TRecords> CreateRecords() override;
  TRef<TRecord> CreateRecord() override;
  std::string ObjectType() override;
  std::string KeyField() override;
  //! The session's generators read once, then the open event.
  void Open() override;
  //! Takes a generator list; Exception naming the class for any other list.
  void Assign(TRecords* other) override;
  //! The cache root, "System generators/".
  std::string CacheDir() override;

  int32_t Count() override;
  TRef<IGenerator> Get(int32_t index) override;
  //! The first generator whose "ID" (respectively "NAME") equals the text exactly; nil when none.
  TRef<IGenerator> GetByID(const std::string& id) override;
  TRef<IGenerator> GetByName(const std::string& name) override;
  TSystemGenerator* GetGenerator(int32_t index) const { return TRecords::Get<TSystemGenerator>(index); }

protected:
  //! A new generator gets its identifier before any field is set.
  void AfterAdd(TRecord* record) override;

private:
  TSystemGenerators(TSessionBase* session, TRef<TClassFields> fields);
  TRef<TClassFields> fFields;
};

}  // namespace kestrova
