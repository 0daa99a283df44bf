// Common.Utils.Process.h - process-level utilities: the command line and its switches, thread
// names, the local user and computer names, Trace to standard output and NewLine for builders.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common.Export.h"

namespace kestrova {

//! Replaces the process's argument vector as ParamStr sees it (programs call it from main;
//! by default it is read from /proc/self/cmdline).
KS_COMMON_API void SetCommandLine(int argc, const char* const* argv);
KS_COMMON_API void SetCommandLine(std::vector<std::string> args);
//! The number of arguments after the program path.
KS_COMMON_API int ParamCount();
//! Argument i (0 is the program path); empty outside the range.
KS_COMMON_API std::string ParamStr(int index);
//! The platform's switch search: true when an argument "-name" (case ignored) exists; value is
//! then the next argument, even when that begins with "-" (empty when there is none).
KS_COMMON_API bool FindCmdLineSwitch(const std::string& name, std::string& value);
KS_COMMON_API bool FindCmdLineSwitch(const std::string& name);

//! One (name, value) pair per argument that begins with "-", in argument order.
KS_COMMON_API std::vector<std::pair<std::string, std::string>> CmdLineSwitches();

//! The "USER" environment variable, else the login name of the real user id.
KS_COMMON_API std::string GetLocalUserName();
//! The host name (at most 255 bytes).
KS_COMMON_API std::string GetLocalComputerName();

//! The shared handle of "libpthread.so.0", opened once.
KS_COMMON_API void* GetPThreadLib();
//! Names the calling thread (at most 15 bytes; longer names are cut).
KS_COMMON_API void SetThreadName(const std::string& name);
//! The calling thread's name.
KS_COMMON_API std::string GetThreadName();
//! True when the machine stores the high byte of a 16-bit value first (false on x86-64).
KS_COMMON_API bool IsBigendianMachine() noexcept;
//! The full file name of the module (the program or a shared library) that holds this code.
KS_COMMON_API const std::string& CommonModuleFileName();
//! True when the common library's code lives in another loaded module than the program.
KS_COMMON_API bool UsesRuntimePackages();

//! Writes the text and a line feed straight to file descriptor 1.
KS_COMMON_API void Trace(const std::string& text);

//! Appends the text on a line of its own: a line feed first when the builder is not empty and
//! does not end with one.
KS_COMMON_API void NewLine(std::string& builder, std::string_view text);

}  // namespace kestrova
