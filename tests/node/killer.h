/*
 * Test support for node tests that kill components while clients work: a
 * killer that, as long as the test wants more, pauses a random while,
 * picks a victim at random (every kind once, in a shuffled order, before
 * any kind again), finds its pid at that moment (from the node's
 * component list, from /proc; never by name) and sends it SIGKILL, then
 * waits (bounded) until every client the kill stopped has been served
 * again; and the report of the time from each kill to the next success of
 * each client it stopped, by kind of victim.
 *
 * The clients are named by the test (a POS number, a service); each counts
 * its successes in an atomic the killer reads while it waits, and keeps the
 * times of its successes for the report, read once the clients have ended.
 */
#ifndef QUENZO_TEST_KILLER_H
#define QUENZO_TEST_KILLER_H

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace quenzo_test {

using KillClock = std::chrono::steady_clock;

// A process to kill as found at the moment of the kill: its pid (0 when
// none runs now) and the clients it stops.
struct KillTarget {
  pid_t pid = 0;
  std::vector<std::string> touches;
};

// A kind of victim ("larder", "agent", "tabulon1", ...) and how to find one.
struct Victim {
  std::string kind;
  std::function<KillTarget(std::mt19937&)> find;
};

// One kill sent.
struct Kill {
  std::string kind;
  pid_t pid = 0;
  std::vector<std::string> touches;
  KillClock::time_point at;
  bool recovered = false;  // every client it stopped was served again within the killer's limit
};

struct KillerSettings {
  std::chrono::milliseconds least_pause{300};  // between a recovery and the next kill
  std::chrono::milliseconds most_pause{2000};
  std::chrono::milliseconds recovery_limit{std::chrono::seconds(60)};
  unsigned seed = 12345;
};

// Kills while `more` says so. `served(client)` is the client's count of
// successes so far (safe to read while the client runs).
class Killer {
 public:
  Killer(std::vector<Victim> victims, std::function<int(const std::string&)> served, KillerSettings settings = {})
      : victims_(std::move(victims)), served_(std::move(served)), settings_(settings), random_(settings.seed) {}

  // Runs until `more(kills sent so far)` is false (asked before every
  // kill); the kills sent.
  std::vector<Kill> run(const std::function<bool(size_t)>& more) {
    std::vector<Kill> kills;
    const auto span = static_cast<unsigned>((settings_.most_pause - settings_.least_pause).count()) + 1;
    while (more(kills.size())) {
      std::this_thread::sleep_for(settings_.least_pause + std::chrono::milliseconds(random_() % span));
      if (victims_.empty()) break;
      if (round_.empty()) {
        for (size_t k = 0; k < victims_.size(); ++k) round_.push_back(k);
        std::shuffle(round_.begin(), round_.end(), random_);
      }
      const Victim& victim = victims_[round_.back()];
      round_.pop_back();
      const KillTarget target = victim.find(random_);
      if (target.pid <= 0) continue;
      std::map<std::string, int> before;
      for (const std::string& client : target.touches) before[client] = served_(client);
      Kill kill{victim.kind, target.pid, target.touches, KillClock::now()};
      if (::kill(target.pid, SIGKILL) != 0) continue;
      kill.recovered = eventually(
          [&] {
            for (const auto& [client, count] : before)
              if (served_(client) <= count) return false;
            return true;
          },
          settings_.recovery_limit, std::chrono::milliseconds(20));
      kills.push_back(std::move(kill));
    }
    return kills;
  }

 private:
  std::vector<Victim> victims_;
  std::function<int(const std::string&)> served_;
  KillerSettings settings_;
  std::mt19937 random_;
  std::vector<size_t> round_;  // the kinds of this round not killed yet
};

// The recovery times (from a kill to the next success of a client it
// stopped) of one kind of victim, in milliseconds, sorted.
struct Recovery {
  std::vector<double> ms;
  int unrecovered = 0;  // clients without a success after the kill
  double median() const { return ms.empty() ? 0 : ms[ms.size() / 2]; }
  double max() const { return ms.empty() ? 0 : ms.back(); }
};

// The recovery of every kill by kind (and "all"), from each client's
// success times (ascending); prints one line per kill and per kind.
inline std::map<std::string, Recovery> recovery_report(
    const std::vector<Kill>& kills, const std::map<std::string, std::vector<KillClock::time_point>>& successes) {
  std::map<std::string, Recovery> out;
  for (const Kill& kill : kills) {
    for (const std::string& client : kill.touches) {
      const auto found = successes.find(client);
      const auto& times = found != successes.end() ? found->second : std::vector<KillClock::time_point>{};
      const auto next = std::upper_bound(times.begin(), times.end(), kill.at);
      for (const std::string& kind : {kill.kind, std::string("all")}) {
        Recovery& r = out[kind];
        if (next == times.end())
          ++r.unrecovered;
        else
          r.ms.push_back(std::chrono::duration<double, std::milli>(*next - kill.at).count());
      }
      if (next == times.end())
        std::printf("kill %-9s pid %-7d %s: no success after it\n", kill.kind.c_str(), static_cast<int>(kill.pid),
                    client.c_str());
      else
        std::printf("kill %-9s pid %-7d %s: next success after %.0f ms\n", kill.kind.c_str(),
                    static_cast<int>(kill.pid), client.c_str(),
                    std::chrono::duration<double, std::milli>(*next - kill.at).count());
    }
  }
  for (auto& [kind, r] : out) {
    std::sort(r.ms.begin(), r.ms.end());
    std::printf("recovery after %-9s: %zu measured, median %.0f ms, max %.0f ms, %d without success\n", kind.c_str(),
                r.ms.size(), r.median(), r.max(), r.unrecovered);
  }
  return out;
}

}  // namespace quenzo_test

#endif
