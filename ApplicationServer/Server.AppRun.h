// Server.AppRun.h - module Server.AppRun: what a server-side application run needs besides the
// session that asks for it. The runner (kestrova.command) is started with an argument vector (no
// shell), logged in to this node by a one-time login token, and granted a fixed set of folders.
//
// The token never stands on the runner's command line, which every local user can read: the node
// issues a random one-time secret for the session's grantee (TAppRunTokens), scrambles it with the
// grantee's name into the runner's login token, and writes that token and the path of the node's
// serving certificate into a hand-over file, private to the node's user (0600, created
// exclusively in the private temporary folder), which the runner reads and removes. The command
// line names that file as "@" + its path after "-logintoken". The secret is accepted once, within a
// minute, by the login of that grantee, and carries no password.
//
// Runs that do not wait are child processes that a thread of their own reaps; their arguments file
// and hand-over file go when the process ends, and a slot (TAppRunSlot) counts them per session
// and per node while they run.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Server.Export.h"

namespace kestrova {

//! What the runner's arguments are made of.
struct TAppRunArgumentsInput {
  //! The node's socket port.
  uint16_t Port = 0;
  //! The value after "-logintoken" ("@" + the hand-over file).
  std::string LoginToken = {};
  //! The languages handed to the runner's session; empty: no "-langs" pair.
  std::string Langs = {};
  //! The server program's temporary folder and its name (which, inside it, is replaced by
  //! "kestrova.command" for the runner's folder).
  std::string TempDir = {};
  std::string ApplicationName = {};
  //! The cache root the runner's session stands under (the environment's default one, which the
  //! runner shares with the node), the node's identifier and the identifier of the grantee whose
  //! identity the runner takes: the runner's session names its cache folder from them.
  std::string CacheRootDir = {};
  std::string SystemID = {};
  std::string GranteeID = {};
  //! Further readable and writable paths, separated by ";".
  std::string CommandReadAccess = {};
  std::string CommandWriteAccess = {};
  //! A run that does not wait: "-app" with the application's name and "-in" with the arguments
  //! file follow.
  bool OneOff = false;
  std::string AppName = {};
  std::string ArgsFile = {};
};

//! The runner's arguments, pairs of switch and value in the order "-host", "-logintoken",
//! "-langs", the "-allow-fs-read" and "-allow-fs-write" pairs, "-app", "-in". The values are bare:
//! they reach the program as they are. The runner's own cache folder among the paths is the one
//! its session logs in to (AppRunCacheFolder). Raises EServerError for a grantee identifier that
//! is none.
KS_SERVER_API std::vector<std::string> AppRunArguments(const TAppRunArgumentsInput& input);

//! The cache folder of the runner's session, with a trailing "/": below the cache root, the node
//! as a client session names it when it reached the node at host ("127.0.0.1:" and the port),
//! then the grantee's identifier (SessionNodeFolder of Common.Cache).
KS_SERVER_API std::string AppRunCacheFolder(const TAppRunArgumentsInput& input);

//! The session's log line of a run: prefix, the grantee's name and the arguments joined by
//! blanks, with "****" for the value after "-logintoken".
KS_SERVER_API std::string AppRunLogLine(const std::string& prefix, const std::string& granteeName,
                                        const std::vector<std::string>& arguments);

//! The one-time secrets the node issued to its runners.
class KS_SERVER_API TAppRunTokens {
public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;
  //! How long an issued secret is accepted.
  static constexpr std::chrono::seconds cLifetime{60};

  //! The tokens with that clock (empty: the steady clock).
  explicit TAppRunTokens(TClock clock = {});

  //! A fresh random secret for the grantee (name compared without letter case at the login).
  std::string Issue(const std::string& granteeName);
  //! True, once, when secret was issued for that grantee less than cLifetime ago; it is spent
  //! then. Expired secrets are dropped on the way.
  bool Redeem(const std::string& granteeName, const std::string& secret);

  //! The node's tokens (one per process).
  static TAppRunTokens& Node();

private:
  struct TEntry {
    std::string GranteeName;
    std::chrono::steady_clock::time_point IssuedAt;
  };
  std::chrono::steady_clock::time_point Now() const;
  void DropExpired(std::chrono::steady_clock::time_point now);

  TClock fClock;
  std::mutex fLock;
  // By the SHA-256 of the secret: the secrets themselves are not kept.
  std::map<std::string, TEntry> fEntries;
};

//! The path of the certificate the node serves with, which runners trust; set by the host once
//! its socket server runs (empty: runners get none).
KS_SERVER_API void SetAppRunCertificate(const std::string& path);
KS_SERVER_API std::string AppRunCertificate();

//! Writes text to a new file of the private temporary folder with that extension, created
//! exclusively with mode 0600; its path. Raises EServerError when it cannot be written.
KS_SERVER_API std::string WriteAppRunFile(const std::string& extension, const std::string& text);

//! Writes the hand-over file of a runner (the login token, then the certificate path, then the
//! node's installation root and home folder when given, one "name=value" line each) by
//! WriteAppRunFile; its path. The root lets a worker of a node under "--root" find that root's
//! secrets file; the home is where the cache folder the node grants the runner stands (a worker's
//! environment is empty, so its own would come from the password database), and the temporary
//! folder the one whose "kestrova.command" folder the node grants it (without TMPDIR it would take
//! /tmp, outside the grant of a node started with TMPDIR set).
KS_SERVER_API std::string WriteAppRunHandOver(const std::string& loginToken, const std::string& certificate,
                                              const std::string& root = {}, const std::string& home = {},
                                              const std::string& temp = {});

//! One run that does not wait, counted against its session's and the node's bound while it lives.
class KS_SERVER_API TAppRunSlot {
public:
  //! A slot, or none when the session (counted by sessionRuns) or the node already has that many.
  static std::unique_ptr<TAppRunSlot> TryAcquire(const std::shared_ptr<std::atomic<int32_t>>& sessionRuns,
                                                 int32_t perSession, int32_t perNode);
  ~TAppRunSlot();
  TAppRunSlot(const TAppRunSlot&) = delete;
  TAppRunSlot& operator=(const TAppRunSlot&) = delete;

  //! The node's runs that do not wait, now.
  static int32_t NodeRuns();

private:
  explicit TAppRunSlot(std::shared_ptr<std::atomic<int32_t>> sessionRuns) : fSessionRuns(std::move(sessionRuns)) {}
  std::shared_ptr<std::atomic<int32_t>> fSessionRuns;
};

//! Starts the runner of a run that does not wait and returns its process id; a thread reaps it
//! and then removes the files and releases the slot. Raises when it cannot be started (the files
//! are removed and the slot released then too).
KS_SERVER_API pid_t StartOneOffAppRun(const std::string& program, const std::vector<std::string>& arguments,
                                      std::vector<std::string> filesToRemove, std::unique_ptr<TAppRunSlot> slot);

}  // namespace kestrova
