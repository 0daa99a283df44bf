// v8.wrappers.FileSystemPolicy.h - the file-system policy of a confined run: the folders and
// files a run may read and write, as the "-allow-fs-read" and "-allow-fs-write" values of the
// process's own command line grant them, and the checks every member makes before it touches a
// local path. One policy per process, set once by the runner before its first context; without
// one (a desktop client, a runner started by hand) nothing is confined.
#pragma once

#include <string>
#include <vector>

#include "Client.Export.h"

namespace kestrova {

//! The paths a run may read, write and run code from.
class KS_CLIENT_API TFileSystemPolicy {
public:
  //! Nothing confined: every path may be read, written and run.
  TFileSystemPolicy() = default;
  //! Confined to the entries: an entry ending in "*" grants the folder before it and everything
  //! below, any other exactly its path. Each entry is made absolute (against the working folder)
  //! and resolved through its links now, once.
  TFileSystemPolicy(const std::vector<std::string>& readable, const std::vector<std::string>& writable);
  //! The policy of an argument vector: the value after each "-allow-fs-read" or "-allow-fs-write"
  //! (names compared without regard to case) is an entry; without any, nothing is confined.
  static TFileSystemPolicy FromArguments(const std::vector<std::string>& arguments);
  //! The policy of the process's own command line (ParamStr); never the script's arguments.
  static TFileSystemPolicy FromCommandLine();

  //! Whether any value confines the run.
  bool IsConfined() const noexcept { return fConfined; }
  //! A path a member reads must lie in a readable or a writable entry.
  bool CanRead(const std::string& path) const;
  //! A path a member creates, writes, empties, renames, deletes, extracts into or changes the mode
  //! of must lie in a writable entry.
  bool CanWrite(const std::string& path) const;
  //! Code a member runs (a program, a native library) must lie in a readable entry and in no
  //! writable one: a run cannot run what it could have written.
  bool CanRunCode(const std::string& path) const;
  //! The path the member is to use (resolved, when the run is confined) once it may read it;
  //! otherwise raises a script error naming the path and the read access missing.
  std::string CheckRead(const std::string& path) const;
  //! The same for writing.
  std::string CheckWrite(const std::string& path) const;
  //! The same for running code.
  std::string CheckRunCode(const std::string& path) const;

  //! The path as the policy compares it: absolute, its "." and ".." parts and links resolved in
  //! the order the system resolves them, as far as it exists; the part below that, normalised.
  //! Empty for a loop of links, which no entry holds.
  static std::string Resolve(const std::string& path);

private:
  struct TEntry {
    std::string Path;  //!< resolved, without a trailing "/"
    bool Below;        //!< the folder and everything below it (an entry ending in "*")
  };
  static std::vector<TEntry> Entries(const std::vector<std::string>& texts);
  static bool Within(const std::vector<TEntry>& entries, const std::string& resolved);

  std::vector<TEntry> fReadable;
  std::vector<TEntry> fWritable;
  bool fConfined = false;
};

//! The process's policy, which every member asks before it touches a local path (nothing
//! confined until it is set).
KS_CLIENT_API const TFileSystemPolicy& FileSystemPolicy() noexcept;
//! Sets the process's policy: once, before the first script context exists; a second call raises.
KS_CLIENT_API void SetFileSystemPolicy(const TFileSystemPolicy& policy);

}  // namespace kestrova
