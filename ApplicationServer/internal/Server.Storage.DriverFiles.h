// Server.Storage.DriverFiles.h - where the storages find their driver libraries (private to the
// server engine). A driver name comes from a storage row or the configuration, so it is taken
// only as a plain file name in the drivers folder: a name such as "../../x" would otherwise load
// any library on the machine.
#pragma once

#include <string>
#include <string_view>

namespace kestrova {

//! True for a plain name: letters, digits, ".", "_" and "-", not beginning with ".".
bool IsPlainDriverName(std::string_view name) noexcept;

//! The error text of a driver name that is not plain.
std::string DriverNameError(const std::string& name);

//! The library path of a driver (the drivers folder and the name, without ".so"). Raises
//! EServerError (the class and method given, esCritical) when the name is not plain.
std::string DriverLibraryPath(const std::string& className, const std::string& method, const std::string& driver);

//! The driver's settings file: its name with the extension changed to ".ini" in the drivers folder,
//! when that file exists; else empty.
std::string DriverConfigPath(const std::string& driver);

}  // namespace kestrova
