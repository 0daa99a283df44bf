// Host.LoginDelays.h - the delays of failed logins (TLoginDelays): every failure counts against its
// user name and against its peer's address, and after repeated failures of either the answer of
// the next failure is held back longer and longer, up to the node's limit ("LoginDelayLimit").
// A success clears its user name's count; a count is forgotten after a quiet spell. Only the
// answers of failures wait, so that other logins, also from the same address, are served at once.
//
// The delay of the n-th failure in a row (the larger of the two counts): none for the first two
// (a mistyped password), then 200 ms, doubling with each further failure, at most the limit. The
// anonymous login is never counted: it has no password to guess.
//
// Threads: one object serves every request of the node (Node()); its calls take a lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kestrova {

class TLoginDelays {
public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  //! Failures answered at once, before the delays begin.
  static constexpr int32_t kFreeFailures = 2;
  //! The delay of the first failure past those.
  static constexpr int32_t kFirstDelayMs = 200;
  //! A count without a new failure for this long is forgotten.
  static constexpr std::chrono::minutes kQuietSpell{15};
  //! The counts kept at most; past them the forgotten ones go first, then the oldest quarter.
  static constexpr size_t kMaxCounts = 100000;

  //! Counts by the steady clock, or by the clock given (tests).
  explicit TLoginDelays(TClock clock = {});

  //! A failed login of the user name (letter case ignored) from the peer's address: counted
  //! against both; answers how long its answer is held back, at most limitMs (0 or less: never).
  int32_t Failed(const std::string& userName, const std::string& peer, int32_t limitMs);
  //! A login of the user name succeeded: its failures are forgotten (the address's stay).
  void Succeeded(const std::string& userName);
  //! The delay of the n-th failure in a row, at most limitMs.
  static int32_t DelayOf(int32_t failures, int32_t limitMs);
  //! The counts kept now.
  size_t Count() const;

  //! The node's one object.
  static TLoginDelays& Node();

private:
  struct TCount {
    int32_t Failures = 0;
    std::chrono::steady_clock::time_point Last{};
  };
  // One count, renewed when it was quiet for too long; called under the lock.
  int32_t CountFailure(const std::string& key, std::chrono::steady_clock::time_point now);
  void Prune(std::chrono::steady_clock::time_point now);

  TClock fClock;
  mutable std::mutex fLock;
  std::unordered_map<std::string, TCount> fCounts;
};

}  // namespace kestrova
