// Driver.DirectoryServices.h - the inside of the directory-services driver: one connection to
// the directory per driver instance, its settings, and the few reads and the one procedure the
// login asks of a directory. The directory is only read: nothing here writes to it.
#pragma once

#include <ldap.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Driver.Support.h"

namespace kestrova::driver::directory {

using support::TErrorText;

//! What the [DirectoryServices] section of the driver settings gives: the attribute names the
//! directory uses and how long one request to it may take.
struct TDirectorySettings {
  std::string UserAttribute = "uid";
  std::string GroupAttribute = "cn";
  std::string LabelAttribute = "displayName";
  std::string MailAttribute = "mail";
  std::string TitleAttribute = "title";
  std::string MemberAttribute = "member";
  std::string GroupObjectClass = "groupOfNames";
  //! Seconds for connecting and for each request.
  int64_t Timeout = 10;
};

//! One driver instance: the storage's directory and the connection its reads use, bound as the
//! storage's service user (or anonymously when it has none).
struct TDirectoryDriver {
  //! ldap:// or ldaps:// URI of the directory.
  std::string Uri;
  //! Where users and groups are sought.
  std::string BaseDn;
  //! The service bind; the password is only held here, never written anywhere.
  std::string BindDn;
  std::string BindPassword;
  TDirectorySettings Settings;
  //! The connection of the reads, made on first use and again after the directory dropped it.
  LDAP* Connection = nullptr;
  TErrorText Error;
  support::TBlockPool Pool;
  int32_t LastTransactionId = 0;

  TDirectoryDriver() = default;
  TDirectoryDriver(const TDirectoryDriver&) = delete;
  TDirectoryDriver& operator=(const TDirectoryDriver&) = delete;
  ~TDirectoryDriver();
  //! The storage as an error text names it.
  std::string StorageText() const;
};

//! A transaction: the directory is read-only, so there is nothing to commit or roll back.
struct TDirectoryTransaction {
  TDirectoryDriver* Driver = nullptr;
  TErrorText Error;
};

//! A read the driver answers: the table, the value its one condition compares with, the
//! columns to give back (as the statement names them) and the order of the rows.
struct TDirectoryRead {
  enum class TTable { Grantee, MemberOf } Table = TTable::Grantee;
  std::string Value;
  struct TColumn {
    std::string Name;   //!< the table's column
    std::string Label;  //!< what the result calls it
  };
  std::vector<TColumn> Columns;
  struct TOrder {
    std::string Column;
    bool Descending = false;
  };
  std::vector<TOrder> Order;
};

//! Reads the storage's settings; false with a message when they are unusable.
bool Configure(TDirectoryDriver& d, const std::string& uri, const std::string& baseDn, const std::string& bindDn,
               const std::string& bindPassword, const std::string& config, std::string& error);

//! Understands one of the reads the driver answers; false with the error naming the storage for
//! any other statement.
bool ParseRead(const TDirectoryDriver& d, std::string_view sql, const TDriverParameter* parameters, int32_t count,
               TDirectoryRead& read, std::string& error);

//! Runs a read; null with the error set when the directory fails.
support::TBufferedResult* RunRead(TDirectoryDriver& d, const TDirectoryRead& read, std::string& error);

//! "AUTHENTICATE_GRANTEE": sets accepted when the directory takes the user's name and password;
//! false with the error when the directory cannot be asked.
bool Authenticate(TDirectoryDriver& d, const std::string& name, const std::string& password, bool& accepted,
                  std::string& error);

//! A value escaped for an LDAP search filter, so that it only ever matches itself.
std::string EscapeFilterValue(std::string_view value);

}  // namespace kestrova::driver::directory
