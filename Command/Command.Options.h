// Command.Options.h - module Command.Options: what kestrova.command reads from its command line,
// the texts it makes of a script error, and the files it reads and writes.
//
// Switches begin with "-" and compare without regard to case; the first parameter that matches
// is the one used. Flags ("help", "h", "?", "debug") match only whole; "host", "user",
// "password", "logintoken", "app", "root" and "certificate" take the next parameter whatever it
// begins with and match only whole (so "-hostname" is not "-host"); "in", "out" and "apprunner"
// take the rest of their own parameter (after one optional ":") or else the next parameter unless
// that begins with "-".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common.Classes.Objects.h"

namespace kestrova {

//! The port a host without one goes to.
inline constexpr int32_t kRunnerDefaultPort = 8090;
//! The record of the runner application in "SYS$APP".
inline constexpr const char* kRunnerApplicationID = "00000000000000000000000000100000";

//! The values of the runner's command line.
struct TRunnerOptions {
  bool Help = false;
  bool Debug = false;
  std::string Host;
  int32_t Port = kRunnerDefaultPort;
  std::string User;
  bool PasswordGiven = false;
  std::string Password;
  bool LoginTokenGiven = false;
  std::string LoginToken;
  std::string App;
  bool InGiven = false;
  std::string In;
  std::string Out;
  std::string AppRunner;
  std::string Root;
  std::string Certificate;
};

//! Finds a switch among the parameters (without the program's name). kind: 'f' a flag, 'n' a
//! switch whose value is the next parameter, 'a' one whose value may be appended. True when
//! present; value gets its value (empty when it has none).
bool FindRunnerSwitch(const std::vector<std::string>& params, const std::string& name, char kind, std::string& value);

//! Reads every switch of the runner; the help also for exactly one parameter.
TRunnerOptions ReadRunnerOptions(const std::vector<std::string>& params);

//! Splits a "-host" value: "host", "host:port" (a port that is no decimal integer gives 8090),
//! "[IPv6]" and "[IPv6]:port"; any other number of ":" leaves the host empty and the port 8090.
void SplitRunnerHost(const std::string& value, std::string& host, int32_t& port);

//! The server text a login takes: "host:port", "[host]:port" for an IPv6 literal.
std::string RunnerServerText(const std::string& host, int32_t port);

//! The parameters the session builds the application arguments from: the secrets' switches
//! ("password", "logintoken") and their values left out.
std::vector<std::string> RunnerApplicationParameters(const std::vector<std::string>& params);

//! The path of a URL ("file:" and the like; any other text as it is) with the cache root taken
//! out at each occurrence.
std::string CorrectModulePath(const std::string& url, const std::string& cacheRoot);

//! One text of a script error: the message with its line breaks made blanks, then LF, TAB, ">" and
//! the module path, the position "(l:c)" unless the line or the column is -1, and a line of the
//! same form per frame of the call stack. A frame that fails to format ends the list.
std::string FormatErrorMessage(const std::string& message, const std::string& url, int32_t line, int32_t column,
                               const TStackFrameInfo* frames, int32_t frameCount, const std::string& cacheRoot);
//! The same of an error record.
std::string FormatErrorMessage(const TErrorData& error, const std::string& cacheRoot);

//! The error file of a result file: its last extension replaced by ".error".
std::string RunnerErrorFile(const std::string& resultFile);

//! Writes the text as UTF-8 behind the byte-order mark, whole: into a temporary file of the same
//! folder renamed over the path. Raises EInOutError naming the path when it cannot.
void WriteRunnerFile(const std::string& path, const std::string& text);

//! The content of a file that holds a secret: refused (EInOutError naming the path, never the
//! content) when it is no regular file, belongs to another user or others may read or write it.
//! With remove the file goes before the content is handed back.
std::string ReadRunnerSecretFile(const std::string& path, bool remove);

//! The values of a hand-over file's "name=value" lines.
struct TRunnerHandOver {
  std::string LoginToken;
  std::string Certificate;
  std::string Root;
  std::string Home;
  std::string Temp;
};
TRunnerHandOver ParseRunnerHandOver(const std::string& text);

}  // namespace kestrova
