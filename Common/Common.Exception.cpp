// Common.Exception.cpp
#include "Common.Exception.h"

#include <mutex>

#include "Common.Rtl.Format.h"
#include "Common.Utils.Process.h"

namespace kestrova {

namespace {

constexpr std::string_view kSeverityNames[] = {"esInfo", "esWarning", "esError", "esCritical"};

TStringList NewDataList() { return TStringList(kErrorDataLineBreak); }

// Filling in the class name of line 0 happens once per error, also when two threads read an
// error shared through an exception_ptr.
std::mutex gClassNameLock;

struct TRegistry {
  std::mutex Lock;
  // Created with the three classes every process knows, before any other module can register.
  std::vector<EBaseError::EBaseErrorClass> Classes{
      EBaseError::ClassOf<EBaseError>(), EBaseError::ClassOf<EClientError>(), EBaseError::ClassOf<EServerError>()};
};

// The function-local static is built on the first call, so a registration made during static
// initialization finds a ready registry whatever the order of modules.
TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

}  // namespace

std::string ErrorSeverityToStr(TErrorSeverity severity) {
  return severity <= esCritical ? std::string(kSeverityNames[severity]) : std::string();
}

std::string ExceptionSeverityToString(TErrorSeverity severity) {
  switch (severity) {
    case esInfo: return "Information";
    case esWarning: return "Warning";
    case esError: return "Error";
    case esCritical: return "Critical Error";
    default: return {};
  }
}

// On failure the output argument keeps its value; Severity() relies on this for its esError
// fallback.
bool TryStrToErrorSeverity(std::string_view name, TErrorSeverity& severity) {
  for (uint8_t i = 0; i <= esCritical; ++i) {
    if (kSeverityNames[i] != name) continue;
    severity = static_cast<TErrorSeverity>(i);
    return true;
  }
  return false;
}

// The pending flag stays false here, so a received "ExceptionClass" line is kept even when this
// process builds a different class from it.
EBaseError::EBaseError(const TStringList& data) : Exception(data.Values("Description")), fData(NewDataList()) {
  for (int i = 0; i < data.Count(); ++i) fData->Add(data[i]);
}

EBaseError::EBaseError(std::string_view className, std::string_view methodName, int32_t errorCode,
                       TErrorSeverity severity, std::string_view description)
    : Exception(std::string(description)), fData(NewDataList()) {
  fData->Add("ExceptionClass=");
  fData->Add("Module=" + CommonModuleFileName());
  fData->Add("Class=" + std::string(className));
  fData->Add("Method=" + std::string(methodName));
  fData->Add("ErrorCode=" + std::to_string(errorCode));
  fData->Add("Severity=" + ErrorSeverityToStr(severity));
  fData->Add("Description=" + std::string(description));
  fClassNamePending = true;
}

EBaseError::EBaseError(std::string_view className, std::string_view methodName, int32_t errorCode,
                       TErrorSeverity severity, std::string_view descriptionFormat, std::initializer_list<Variant> args)
    : EBaseError(className, methodName, errorCode, severity, Format(descriptionFormat, args)) {}

EBaseError::EBaseError(std::string message) : Exception(std::move(message)) {}

EBaseError::EBaseError(std::string_view format, std::initializer_list<Variant> args) : Exception(Format(format, args)) {}

// The lines and the flag are copied under the lock, as another thread may be inside Data()
// changing both on the source.
EBaseError::EBaseError(const EBaseError& other) : Exception(other) {
  std::lock_guard<std::mutex> lock(gClassNameLock);
  fData = other.fData;
  fClassNamePending = other.fClassNamePending.load();
}

EBaseError& EBaseError::operator=(const EBaseError& other) {
  if (this == &other) return *this;
  Exception::operator=(other);
  std::lock_guard<std::mutex> lock(gClassNameLock);
  fData = other.fData;
  fClassNamePending = other.fClassNamePending.load();
  return *this;
}

EBaseError::~EBaseError() = default;

const TStringList* EBaseError::Data() const {
  if (!fData) return nullptr;
  // Once the name is filled in, readers skip the lock; the acquire load pairs with the release
  // store, so they see the finished line. The second check under the lock stops a thread that
  // waited from writing again.
  if (fClassNamePending.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(gClassNameLock);
    if (fClassNamePending.load(std::memory_order_relaxed)) {
      fData->Put(0, "ExceptionClass=" + ClassName());
      fClassNamePending.store(false, std::memory_order_release);
    }
  }
  return &*fData;
}

std::string EBaseError::GetDataByIndex(int index) const {
  const TStringList* data = Data();
  if (!data || index < 0 || index >= data->Count()) return {};
  const std::string& line = (*data)[index];
  // Only the first "=" separates, so "Description=a=b" yields "a=b".
  size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

TErrorSeverity EBaseError::Severity() const {
  TErrorSeverity severity = esError;
  TryStrToErrorSeverity(GetDataByIndex(5), severity);
  return severity;
}

void EBaseError::RegisterException(const EBaseErrorClass& errorClass) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.Lock);
  r.Classes.push_back(errorClass);
}

void EBaseError::RaiseException(const TStringList& data) {
  std::string name = data.Values("ExceptionClass");
  if (!name.empty()) {
    // Only the builder's pointer leaves the locked block, so the error is constructed and thrown
    // with the registry unlocked.
    std::exception_ptr (*create)(const TStringList&) = nullptr;
    {
      TRegistry& r = Registry();
      std::lock_guard<std::mutex> lock(r.Lock);
      for (const EBaseErrorClass& c : r.Classes) {
        if (!SameText(c.Name, name)) continue;
        create = c.Create;
        break;
      }
    }
    if (create) std::rethrow_exception(create(data));
    // A class this process does not know still carries its description and its fields: the
    // message is the description, as it would be for a known class.
    throw EBaseError(data);
  }
  throw Exception(data.Text());
}

void EBaseError::RaiseException(std::string_view text) {
  TStringList data = NewDataList();
  // The text must be split while the separator is still "###\r\n"; a bare "\r\n" inside a
  // description therefore stays within its line. The separator changes afterwards only for the
  // plain Exception's text.
  data.SetText(text);
  data.LineBreak = "\r\n";
  RaiseException(data);
}

EClientError::~EClientError() = default;
EExclusivelyLockError::~EExclusivelyLockError() = default;
EServerError::~EServerError() = default;
ESchemaError::~ESchemaError() = default;
ENotFoundError::~ENotFoundError() = default;

EAccessDenied::~EAccessDenied() = default;

}  // namespace kestrova
