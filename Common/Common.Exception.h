// Common.Exception.h - the errors that cross process and network borders: EBaseError with its
// seven key=value data lines, its descendants, and the registry by class name through which a
// receiver raises again the error a sender described.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Export.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

//! How serious an error is; stored as one byte.
enum TErrorSeverity : uint8_t { esInfo = 0, esWarning = 1, esError = 2, esCritical = 3 };

//! The enumeration name of a severity ("esInfo" ... "esCritical").
KS_COMMON_API std::string ErrorSeverityToStr(TErrorSeverity severity);
//! The severity of an enumeration name (exact); false when the name is none.
KS_COMMON_API bool TryStrToErrorSeverity(std::string_view name, TErrorSeverity& severity);
//! "Information", "Warning", "Error" or "Critical Error"; empty for any other value.
KS_COMMON_API std::string ExceptionSeverityToString(TErrorSeverity severity);

//! The separator of an error's data lines: three number signs, carriage return, line feed.
inline constexpr std::string_view kErrorDataLineBreak = "###\r\n";

//! An error that carries its description as data lines which survive a trip through text.
//! Descendants add no fields; they inherit the constructors (`using EBaseError::EBaseError;`)
//! and register themselves with RegisterException<T>() to be raised again by name.
class KS_COMMON_API EBaseError : public Exception {
public:
  //! From data lines: the message is the value of "Description"; the lines are copied.
  explicit EBaseError(const TStringList& data);
  //! From its parts: the message is the description; the seven data lines are built.
  EBaseError(std::string_view className, std::string_view methodName, int32_t errorCode, TErrorSeverity severity,
             std::string_view description);
  //! As above with the description formatted from a format text and its arguments.
  EBaseError(std::string_view className, std::string_view methodName, int32_t errorCode, TErrorSeverity severity,
             std::string_view descriptionFormat, std::initializer_list<Variant> args);
  //! A plain message without data lines.
  explicit EBaseError(std::string message);
  //! A formatted message without data lines.
  EBaseError(std::string_view format, std::initializer_list<Variant> args);
  EBaseError(const EBaseError& other);
  EBaseError& operator=(const EBaseError& other);
  ~EBaseError() override;

  //! The data lines (separator "###\r\n"), or nullptr for an error built from a message alone.
  const TStringList* Data() const;
  //! The value part of data line i; empty when there is no such line.
  std::string GetDataByIndex(int index) const;
  //! The full file name of the module that raised the error (line 1).
  std::string Module() const { return GetDataByIndex(1); }
  //! The class-name argument (line 2).
  std::string Class_() const { return GetDataByIndex(2); }
  //! The method-name argument (line 3).
  std::string Method() const { return GetDataByIndex(3); }
  //! The error code as decimal text (line 4).
  std::string ErrorCode() const { return GetDataByIndex(4); }
  //! The severity named by line 5; esError when the line names none.
  TErrorSeverity Severity() const;
  //! The description (line 6).
  std::string Description() const { return GetDataByIndex(6); }

  //! What the registry keeps of an error class: its name and how to build it from data lines.
  struct EBaseErrorClass {
    std::string Name;
    std::exception_ptr (*Create)(const TStringList& data);
  };
  //! Appends an error class to the registry (a second registration adds a second entry).
  static void RegisterException(const EBaseErrorClass& errorClass);
  //! The registry entry of T, an EBaseError descendant: its class name and its builder.
  template <class T>
  static EBaseErrorClass ClassOf() {
    return {ClassNameOf(typeid(T)), [](const TStringList& data) { return std::make_exception_ptr(T(data)); }};
  }
  //! Appends T, an EBaseError descendant, under its class name.
  template <class T>
  static void RegisterException() {
    RegisterException(ClassOf<T>());
  }
  //! Raises the first registered class named by the "ExceptionClass" line (letter case ignored),
  //! built from the data; a class no registered one matches comes as an EBaseError built from the
  //! data (its message the description, its lines kept); without a class name, a plain Exception
  //! whose message is the data's text.
  [[noreturn]] static void RaiseException(const TStringList& data);
  //! Splits the text at "###\r\n" and raises as above; a plain Exception's message shows the
  //! lines each followed by "\r\n".
  [[noreturn]] static void RaiseException(std::string_view text);

private:
  // The data lines; the class name of line 0 is filled in when first read, because the
  // constructors run before the object has its final class.
  mutable std::optional<TStringList> fData;
  mutable std::atomic<bool> fClassNamePending{false};
};

//! An error raised by the client.
class KS_COMMON_API EClientError : public EBaseError {
public:
  using EBaseError::EBaseError;
  ~EClientError() override;
};

//! A record that another user holds exclusively.
class KS_COMMON_API EExclusivelyLockError : public EClientError {
public:
  using EClientError::EClientError;
  ~EExclusivelyLockError() override;
};

//! An error raised by a server operation.
class KS_COMMON_API EServerError : public EBaseError {
public:
  using EBaseError::EBaseError;
  ~EServerError() override;
};

//! A database schema that does not match its data class.
class KS_COMMON_API ESchemaError : public EServerError {
public:
  using EServerError::EServerError;
  ~ESchemaError() override;
};

//! Something asked for that does not exist.
class KS_COMMON_API ENotFoundError : public EServerError {
public:
  using EServerError::EServerError;
  ~ENotFoundError() override;
};

//! A right refused by a rights check: the request changed nothing.
class KS_COMMON_API EAccessDenied : public EBaseError {
public:
  using EBaseError::EBaseError;
  ~EAccessDenied() override;
};

}  // namespace kestrova
