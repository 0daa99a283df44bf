// Host.LoginDelays.cpp - the delays of failed logins.
#include "Host.LoginDelays.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "Common.Rtl.SysUtils.h"

namespace kestrova {

namespace {

// A user name and an address never share a key.
std::string UserKey(const std::string& userName) { return "u:" + LowerAscii(userName); }
std::string PeerKey(const std::string& peer) { return "a:" + peer; }

}  // namespace

// An empty clock, the default argument, falls back to the steady clock, so fClock can be called
// unchecked.
TLoginDelays::TLoginDelays(TClock clock) : fClock(clock ? std::move(clock) : TClock(&std::chrono::steady_clock::now)) {}

// Failure 3 shifts by 0 and gives 200 ms, failure 6 shifts by 3 and gives 1600; a limit of 1000
// cuts that to 1000.
int32_t TLoginDelays::DelayOf(int32_t failures, int32_t limitMs) {
  if (limitMs <= 0 || failures <= kFreeFailures) return 0;
  // Past 2^20 steps the limit has long been reached.
  const int64_t delay = int64_t{kFirstDelayMs} << std::min(failures - kFreeFailures - 1, 20);
  return static_cast<int32_t>(std::min<int64_t>(delay, limitMs));
}

int32_t TLoginDelays::CountFailure(const std::string& key, std::chrono::steady_clock::time_point now) {
  TCount& count = fCounts[key];
  // A new key starts at 0 failures; after a quiet spell this failure counts as the first again.
  if (count.Failures > 0 && now - count.Last >= kQuietSpell) count.Failures = 0;
  // Stops at the maximum, since signed overflow is undefined.
  if (count.Failures < INT32_MAX) ++count.Failures;
  count.Last = now;
  return count.Failures;
}

int32_t TLoginDelays::Failed(const std::string& userName, const std::string& peer, int32_t limitMs) {
  // Returns before any counting, so the peer's address is not charged either.
  if (SameText(userName, "anonymous")) return 0;
  const auto now = fClock();
  std::lock_guard<std::mutex> lock(fLock);
  const int32_t byUser = CountFailure(UserKey(userName), now);
  // Without the check, all failures lacking an address would share the key "a:".
  const int32_t byPeer = peer.empty() ? 0 : CountFailure(PeerKey(peer), now);
  // Both counts are already copied, so pruning their entries cannot change this answer.
  if (fCounts.size() > kMaxCounts) Prune(now);
  return DelayOf(std::max(byUser, byPeer), limitMs);
}

void TLoginDelays::Succeeded(const std::string& userName) {
  std::lock_guard<std::mutex> lock(fLock);
  fCounts.erase(UserKey(userName));
}

size_t TLoginDelays::Count() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fCounts.size();
}

// Runs under the lock Failed holds; taking fLock here would deadlock.
void TLoginDelays::Prune(std::chrono::steady_clock::time_point now) {
  std::erase_if(fCounts, [&](const auto& entry) { return now - entry.second.Last >= kQuietSpell; });
  if (fCounts.size() <= kMaxCounts) return;
  // Names and addresses that change with every failure fill the table: the oldest quarter goes.
  std::vector<std::chrono::steady_clock::time_point> times;
  times.reserve(fCounts.size());
  for (const auto& entry : fCounts) times.push_back(entry.second.Last);
  const auto cut = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 4);
  // Puts the quarter's time at cut without a full sort: index 25000 of 100001 entries.
  std::nth_element(times.begin(), cut, times.end());
  const auto before = *cut;
  // Entries with the same time as the cut go too, so more than a quarter may leave.
  std::erase_if(fCounts, [&](const auto& entry) { return entry.second.Last <= before; });
}

TLoginDelays& TLoginDelays::Node() {
  // Built on the first call; C++ makes that initialization thread-safe.
  static TLoginDelays delays;
  return delays;
}

}  // namespace kestrova
