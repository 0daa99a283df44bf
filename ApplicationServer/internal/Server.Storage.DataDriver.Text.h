// Server.Storage.DataDriver.Text.h - text helpers that the parts of the driver transaction share
// (private to the server engine): dialect templates as UTF-8, placeholder substitution, the
// line-feed rule of generated statements, identifier quoting and the name checks that keep
// anything but names out of generated SQL.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "Server.Storage.DriverInterface.h"

namespace kestrova::sqltext {

//! The text of a dialect template; empty for a null pointer.
std::string Template(driver::PWideChar text);

//! The template with each placeholder replaced, one after the other in the order given.
std::string Substitute(std::string text, std::initializer_list<std::pair<std::string_view, std::string_view>> values);

//! Appends a line feed unless the text already ends with one (an empty text gets one), then line.
void NewLine(std::string& text, std::string_view line);

//! True for a name of letters, digits, "_" and "$" (the names the query model accepts).
bool IsPlainName(std::string_view text) noexcept;

//! Raises EServerError (class "TTransaction", the method) when the name is a reserved word of SQL
//! (SqlReservedWord), naming the word; what says what the name is ("table", "column" ...).
void CheckNotReserved(const char* method, std::string_view what, const std::string& name);

//! Raises EServerError (class "TTransaction", the method) when the name is not a plain name or is
//! a reserved word of SQL; what says what the name is ("table", "column" ...).
void CheckPlainName(const char* method, std::string_view what, const std::string& name);

//! The name between the quote characters, an inner quote character doubled; a quote character of
//! 0 writes the name bare, which is then only accepted as a plain name. An empty name gives "".
//! A reserved word of SQL is refused either way: quoted on one driver, it would be bare on another.
std::string QuoteName(const char* method, std::string_view what, const std::string& name, char16_t quote);

}  // namespace kestrova::sqltext
