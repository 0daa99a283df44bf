// Command.Options.cpp
#include "Command.Options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Text.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// Turns the runner's parameters into typed options, builds the texts of script errors, and reads
// and writes the runner's small files. ReadRunnerOptions asks FindRunnerSwitch once per switch
// name and passes a host value on to SplitRunnerHost, while RunnerApplicationParameters filters
// the same list separately and must agree with it on what counts as a secret's switch. Both
// FormatErrorMessage forms end in one text builder that shortens module paths through
// CorrectModulePath. The functions share no state; the file functions report failure by throwing
// EInOutError.
bool SameTextPrefix(const std::string& text, size_t from, const std::string& name) {
  if (text.size() < from + name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[from + i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

// The limit of nine digits keeps std::stoi within int32_t, as 999999999 still fits. Signs, blanks
// and an empty text fail as well.
bool AllDigits(const std::string& text) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A null pointer becomes an empty text, so an error record without a source URL simply gets no
// module line.
std::string FromUtf16(const char16_t* text) { return text ? Utf16ToUtf8(std::u16string_view(text)) : std::string(); }

std::string ReplaceEvery(std::string text, const std::string& what, const std::string& with) {
  // An empty search text is found at every position, so with an empty replacement the loop below
  // would never end. An empty cache root therefore leaves the path as it is.
  if (what.empty()) return text;
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

}  // namespace

bool FindRunnerSwitch(const std::vector<std::string>& params, const std::string& name, char kind, std::string& value) {
  // Cleared first because callers reuse one variable for several switches and must not see an
  // earlier value.
  value.clear();
  for (size_t i = 0; i < params.size(); ++i) {
    const std::string& p = params[i];
    if (p.empty() || p[0] != '-' || !SameTextPrefix(p, 1, name)) continue;
    // The extra character is the leading "-": "-app" has size 4 for the name "app".
    const bool whole = p.size() == name.size() + 1;
    if (kind == 'f' || kind == 'n') {
      if (!whole) continue;
      if (kind == 'n' && i + 1 < params.size()) value = params[i + 1];
      return true;
    }
    if (!whole) {
      // For "in", "-in:/a.json" gives ":/a.json" and then "/a.json". A bare "-in:" gives an empty
      // value and does not fall back to the next parameter.
      value = p.substr(name.size() + 1);
      if (!value.empty() && value[0] == ':') value.erase(0, 1);
      return true;
    }
    if (i + 1 < params.size() && (params[i + 1].empty() || params[i + 1][0] != '-')) value = params[i + 1];
    return true;
  }
  return false;
}

// "[::1]:9000" has its bracket at index 4, so the host is "::1" and the port 9000. The early
// returns rely on the host and port being reset first.
void SplitRunnerHost(const std::string& value, std::string& host, int32_t& port) {
  host.clear();
  port = kRunnerDefaultPort;
  auto readPort = [&](const std::string& text) { port = AllDigits(text) ? std::stoi(text) : kRunnerDefaultPort; };
  if (!value.empty() && value[0] == '[') {
    const size_t close = value.find(']');
    if (close == std::string::npos) return;
    const std::string rest = value.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return;
    host = value.substr(1, close - 1);
    if (!rest.empty()) readPort(rest.substr(1));
    return;
  }
  const size_t first = value.find(':');
  if (first == std::string::npos) {
    // Without brackets, a second ":" makes host and port ambiguous, so "::1" matches neither
    // branch and leaves the host empty.
    host = value;
  } else if (value.find(':', first + 1) == std::string::npos) {
    host = value.substr(0, first);
    readPort(value.substr(first + 1));
  }
}

// Puts back the brackets SplitRunnerHost removed: "::1" with 8090 gives "[::1]:8090".
std::string RunnerServerText(const std::string& host, int32_t port) {
  const bool literal6 = host.find(':') != std::string::npos;
  return (literal6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

TRunnerOptions ReadRunnerOptions(const std::vector<std::string>& params) {
  TRunnerOptions o;
  std::string value;
  o.Help = params.size() == 1 || FindRunnerSwitch(params, "help", 'f', value) || FindRunnerSwitch(params, "h", 'f', value) ||
           FindRunnerSwitch(params, "?", 'f', value);
  o.Debug = FindRunnerSwitch(params, "debug", 'f', value);
  FindRunnerSwitch(params, "user", 'n', o.User);
  // The flag tells a missing switch from one with an empty value: "-password" as the last
  // parameter sets PasswordGiven and leaves Password empty.
  o.PasswordGiven = FindRunnerSwitch(params, "password", 'n', o.Password);
  o.LoginTokenGiven = FindRunnerSwitch(params, "logintoken", 'n', o.LoginToken);
  FindRunnerSwitch(params, "app", 'n', o.App);
  o.InGiven = FindRunnerSwitch(params, "in", 'a', o.In);
  FindRunnerSwitch(params, "out", 'a', o.Out);
  FindRunnerSwitch(params, "apprunner", 'a', o.AppRunner);
  FindRunnerSwitch(params, "root", 'n', o.Root);
  FindRunnerSwitch(params, "certificate", 'n', o.Certificate);
  if (FindRunnerSwitch(params, "host", 'n', value)) SplitRunnerHost(value, o.Host, o.Port);
  return o;
}

std::vector<std::string> RunnerApplicationParameters(const std::vector<std::string>& params) {
  std::vector<std::string> kept;
  for (size_t i = 0; i < params.size(); ++i) {
    const std::string& p = params[i];
    // The sizes 9 and 11 are those of "-password" and "-logintoken", so only whole names match, as
    // for kind 'n' in FindRunnerSwitch. A new secret switch has to be added here too.
    const bool secret = p.size() > 1 && p[0] == '-' &&
                        ((p.size() == 9 && SameTextPrefix(p, 1, "password")) ||
                         (p.size() == 11 && SameTextPrefix(p, 1, "logintoken")));
    if (secret) {
      // Skips the value even when it begins with "-", since FindRunnerSwitch would take it as the
      // value too.
      ++i;
      continue;
    }
    kept.push_back(p);
  }
  return kept;
}

std::string CorrectModulePath(const std::string& url, const std::string& cacheRoot) {
  // A module's URL becomes its path first, so that the cache root leaves a plain relative path
  // ("Apps/...") and not the rest of a URL ("file://Apps/...").
  return ReplaceEvery(UriWideStrToFileName(url), cacheRoot, "");
}

std::string FormatErrorMessage(const std::string& message, const std::string& url, int32_t line, int32_t column,
                               const TStackFrameInfo* frames, int32_t frameCount, const std::string& cacheRoot) {
  // CR LF goes first so that the pair becomes one blank; the other order would leave the CR
  // behind.
  std::string result = ReplaceEvery(ReplaceEvery(message, "\r\n", " "), "\n", " ");
  if (!url.empty()) result += "\n\t>" + CorrectModulePath(url, cacheRoot);
  if (line != -1 && column != -1) result += "(" + std::to_string(line) + ":" + std::to_string(column) + ")";
  if (frames && frameCount > 0) {
    try {
      for (int32_t i = 0; i < frameCount; ++i) {
        const TStackFrameInfo& frame = frames[i];
        const std::string text = CorrectModulePath(FromUtf16(frame._source_url), cacheRoot) + "(" +
                                 std::to_string(frame._line) + ":" + std::to_string(frame._column) +
                                 "): " + FromUtf16(frame._source_line);
        // Appended only once the whole line is built, so a frame that throws leaves no partial
        // line.
        result += "\n\t>" + text;
      }
    } catch (const std::exception&) {
      // What was built stays; the frames after the failing one are left out.
    }
  }
  return result;
}

std::string FormatErrorMessage(const TErrorData& error, const std::string& cacheRoot) {
  return FormatErrorMessage(FromUtf16(error._error), FromUtf16(error._source_url), error._line, error._column,
                            error._call_stack, error._call_stack_size, cacheRoot);
}

// "/w/r.txt" gives "/w/r.error"; a name without an extension gets ".error" appended.
std::string RunnerErrorFile(const std::string& resultFile) {
  fs::path path(resultFile);
  path.replace_extension(".error");
  return path.string();
}

void WriteRunnerFile(const std::string& path, const std::string& text) {
  const fs::path target(path);
  // The same folder keeps the rename within one file system, where it replaces the target in one
  // step. The GUID gives each call its own temporary file.
  const std::string part = (target.parent_path() / ("." + target.filename().string() + "." + NewGuid() + ".part")).string();
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw EInOutError("The file " + path + " cannot be written: " + std::strerror(errno));
  const std::string bytes = "\xEF\xBB\xBF" + text;
  size_t done = 0;
  // write may take only part of the bytes or be interrupted by a signal, so the loop continues
  // from what was accepted.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that the final name does not come to stand for data that has not
  // reached the disk.
  const bool whole = done == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  // An incomplete file is never renamed, so an earlier file at the path keeps its content.
  if (!whole || ::rename(part.c_str(), path.c_str()) != 0) {
    // Copied before unlink, which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::unlink(part.c_str());
    throw EInOutError("The file " + path + " cannot be written: " + why);
  }
}

std::string ReadRunnerSecretFile(const std::string& path, bool remove) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw EInOutError("The secret file " + path + " cannot be read: " + std::strerror(errno));
  struct stat st {};
  std::string refusal;
  // The checks use the open descriptor, so they concern the very file that is read even if the
  // path is replaced meanwhile. Mode 0600 passes; 0644 leaves 044 under the mask and is refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    refusal = "is no regular file";
  else if (st.st_uid != ::geteuid())
    refusal = "belongs to another user";
  else if ((st.st_mode & 077) != 0)
    refusal = "may be read or written by other users (give it mode 0600)";
  if (!refusal.empty()) {
    ::close(fd);
    throw EInOutError("The secret file " + path + " is refused: it " + refusal + ".");
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // A refused file has already thrown above and stays in place. The text is returned as read,
  // including a final line break.
  if (remove) ::unlink(path.c_str());
  return text;
}

// Lines with other names are ignored, and of repeated names the last one wins.
TRunnerHandOver ParseRunnerHandOver(const std::string& text) {
  TRunnerHandOver h;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Accepts CR LF line ends, whose CR would otherwise become part of the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Names match with regard to case and only at the start of the line. 11 is the length of
    // "logintoken=", so a value may itself contain "=".
    if (line.rfind("logintoken=", 0) == 0) h.LoginToken = line.substr(11);
    if (line.rfind("certificate=", 0) == 0) h.Certificate = line.substr(12);
    if (line.rfind("root=", 0) == 0) h.Root = line.substr(5);
    if (line.rfind("home=", 0) == 0) h.Home = line.substr(5);
    if (line.rfind("temp=", 0) == 0) h.Temp = line.substr(5);
    start = end + 1;
  }
  return h;
}

}  // namespace kestrova
