// The ratio lines every benchmark ends with: ours / peer, each line measured the same fair way.
//
// Comparisons (use these for every ours / peer line)
// ------------------------------------------------------------------------------------------------------------
//   kelbench::Comparisons table("Title of the ratio block");
//   table.Add("BMP save 24-bit, 64 x 64 / write(2)", "<= 1.5", [] {
//     auto s = std::make_shared<State>();                  // setup: runs only when the line is selected
//     return kelbench::Pair{[s] { /* one save of ours */ }, [s] { /* the peer's same work */ }};
//   });
//   int main(int argc, char** argv) { return table.Main(argc, argv); }
//
// Each line runs its setup, warms both sides up, sizes a batch per side (about --ratio_batch_ms of work),
// then runs --ratio_rounds rounds. A round times one batch of each side back to back on the same input,
// ours first in even rounds and the peer first in odd ones, and gives one ratio: ours per call over the
// peer's per call. Load that comes and goes therefore lands on both sides of a round alike. The line is
//   <what>  <median of the round ratios>  [<lowest>–<highest>]  (goal <goal>)  ours <time>  peer <time>
// with each side's median time per call. A Pair may name the sizes of what each side made (file bytes, say);
// the line then ends with their ratio and both sizes. The setup's state lives as long as the Pair's
// callables hold it, and goes when the line is done.
//
// AddMeasured is for figures a side measures itself (user-interface time per frame, say): each callable runs
// one round and returns its figure, lower is better, both in the same unit; rounds alternate as above.
// AddFigure is for a goal that is no ratio (memory a save adds, say): its callable returns the figure once,
// printed as "<what>  <figure>  (goal <goal>)"; a negative figure means it could not be measured.
//
// Main(argc, argv) takes --ratio_rounds=N (default 15), --ratio_batch_ms=M (default 20) and
// --ratio_filter=REGEX (lines whose text matches); everything else goes to Google Benchmark. Given a
// RatioReporter, Main first runs the file's Google Benchmark runs through it (counters, frames lost, times
// that have no peer), then prints the title with the build measured (RelWithDebInfo, Release), the
// comparisons, and then calls `extra` (for the reporter's counter lines). A line whose side throws prints
// "failed" and makes Main return 1.
//
// RatioReporter (Google Benchmark runs)
// ------------------------------------------------------------------------------------------------------------
// Keeps every run's time and counters for lines about one run: its counter (PrintCounter) or its time (Median).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelbench {

// The build measured (CMake's configuration), which every title names: the build users run and Release
// differ in optimisation.
#ifdef KEL_BENCH_BUILD
inline constexpr const char* kBuild = KEL_BENCH_BUILD;
#else
inline constexpr const char* kBuild = "unnamed";
#endif

// One unit of work: a save, a read, a transfer.
using Work = std::function<void()>;
// Runs one round of a self-measured side and returns its figure (lower is better).
using Figure = std::function<double()>;

struct Pair {
  Pair() = default;
  Pair(Work Ours, Work Peer) : ours(std::move(Ours)), peer(std::move(Peer)) {}
  Work ours, peer;
  // Optional: the size of what each side made (file bytes), read once the rounds are done.
  std::function<double()> oursSize, peerSize;
};

struct MeasuredPair {
  MeasuredPair() = default;
  MeasuredPair(Figure Ours, Figure Peer, std::string Unit = {})
      : ours(std::move(Ours)), peer(std::move(Peer)), unit(std::move(Unit)) {}
  Figure ours, peer;
  // How the figures are printed ("us per frame", say).
  std::string unit;
};

struct RoundStats {
  double median = 0, low = 0, high = 0;
};

inline double MedianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline RoundStats StatsOf(const std::vector<double>& v) {
  if (v.empty()) return {};
  const auto [low, high] = std::minmax_element(v.begin(), v.end());
  return {MedianOf(v), *low, *high};
}

// A time per call in the unit that reads best.
inline std::string FormatSeconds(double s) {
  char text[32];
  if (s >= 1) std::snprintf(text, sizeof text, "%.3g s", s);
  else if (s >= 1e-3) std::snprintf(text, sizeof text, "%.3g ms", s * 1e3);
  else if (s >= 1e-6) std::snprintf(text, sizeof text, "%.3g us", s * 1e6);
  else std::snprintf(text, sizeof text, "%.3g ns", s * 1e9);
  return text;
}

struct Options {
  int rounds = 15;
  double batchSeconds = 0.020;
  std::string filter;
};

class Comparisons {
 public:
  explicit Comparisons(std::string title, int width = 56) : title_(std::move(title)), width_(width) {}

  // Registers a timed line; setup runs when the line is about to run, never when it is filtered out.
  void Add(std::string what, std::string goal, std::function<Pair()> setup) {
    lines_.push_back({std::move(what), std::move(goal), std::move(setup), nullptr, nullptr});
  }
  void AddMeasured(std::string what, std::string goal, std::function<MeasuredPair()> setup) {
    lines_.push_back({std::move(what), std::move(goal), nullptr, std::move(setup), nullptr});
  }
  void AddFigure(std::string what, std::string goal, std::function<double()> measure) {
    lines_.push_back({std::move(what), std::move(goal), nullptr, nullptr, std::move(measure)});
  }

  // Runs the selected lines and prints each as it is done. False when a line failed.
  bool Run(const Options& options) {
    std::printf("\n%s, %s build\n", title_.c_str(), kBuild);
    std::fflush(stdout);
    const std::regex filter(options.filter.empty() ? std::string(".") : options.filter);
    bool ok = true;
    for (const Line& line : lines_) {
      if (!std::regex_search(line.what, filter)) continue;
      try {
        if (line.timed) RunTimed(line, options);
        else if (line.measured) RunMeasured(line, options);
        else RunFigure(line);
      } catch (const std::exception& e) {
        std::printf("%-*s failed: %s  (goal %s)\n", width_, line.what.c_str(), e.what(), line.goal.c_str());
        ok = false;
      }
      std::fflush(stdout);
    }
    return ok;
  }

  // The whole of a benchmark's main; see the top of this file.
  int Main(int argc, char** argv, benchmark::BenchmarkReporter* reporter = nullptr,
           const std::function<void()>& extra = {}) {
    Options options;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
      const char* value = nullptr;
      if (i > 0 && (value = FlagValue(argv[i], "--ratio_rounds="))) options.rounds = std::max(1, std::atoi(value));
      else if (i > 0 && (value = FlagValue(argv[i], "--ratio_batch_ms="))) options.batchSeconds = std::max(0.1, std::atof(value)) / 1e3;
      else if (i > 0 && (value = FlagValue(argv[i], "--ratio_filter="))) options.filter = value;
      else rest.push_back(argv[i]);
    }
    int n = static_cast<int>(rest.size());
    rest.push_back(nullptr);
    benchmark::Initialize(&n, rest.data());
    if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
    if (reporter) benchmark::RunSpecifiedBenchmarks(reporter);
    const bool ok = Run(options);
    if (extra) extra();
    benchmark::Shutdown();
    return ok ? 0 : 1;
  }

 private:
  struct Line {
    std::string what, goal;
    std::function<Pair()> timed;
    std::function<MeasuredPair()> measured;
    std::function<double()> figure;
  };
  using Clock = std::chrono::steady_clock;

  // The text after flag when arg starts with it, else null.
  static const char* FlagValue(const char* arg, const char* flag) {
    const size_t n = std::strlen(flag);
    return std::strncmp(arg, flag, n) == 0 ? arg + n : nullptr;
  }

  static double TimeBatch(const Work& work, long calls) {
    const auto start = Clock::now();
    for (long i = 0; i < calls; ++i) work();
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  // Calls per batch for about the batch time. Calls go first untimed, for a batch's time and at least 32 of
  // them (but no longer than ten batches' time): what the first calls alone pay (memory made and faulted in,
  // a set of files created) must not size the batch. Then each call is timed alone, for a tenth of the batch
  // time and at least three calls, and the median gives the estimate: one slow call among them (a page the
  // system had to find) would otherwise shrink the batch to a few calls.
  static long BatchCalls(const Work& work, double batchSeconds) {
    const auto warm = Clock::now();
    for (long calls = 1;; ++calls) {
      work();
      const double spent = std::chrono::duration<double>(Clock::now() - warm).count();
      if ((spent >= batchSeconds && calls >= 32) || spent >= 10 * batchSeconds) break;
    }
    std::vector<double> times;
    const auto start = Clock::now();
    while (times.size() < 3 || std::chrono::duration<double>(Clock::now() - start).count() < batchSeconds / 10) {
      const auto before = Clock::now();
      work();
      times.push_back(std::chrono::duration<double>(Clock::now() - before).count());
    }
    const double each = MedianOf(times);
    return each > 0 ? std::max(1L, std::lround(batchSeconds / each)) : 1L;
  }

  void RunTimed(const Line& line, const Options& options) {
    Pair pair = line.timed();
    const long oursCalls = BatchCalls(pair.ours, options.batchSeconds);
    const long peerCalls = BatchCalls(pair.peer, options.batchSeconds);
    std::vector<double> ratios, ours, peer;
    for (int round = 0; round < options.rounds; ++round) {
      double a, b;
      if (round % 2 == 0) {
        a = TimeBatch(pair.ours, oursCalls) / static_cast<double>(oursCalls);
        b = TimeBatch(pair.peer, peerCalls) / static_cast<double>(peerCalls);
      } else {
        b = TimeBatch(pair.peer, peerCalls) / static_cast<double>(peerCalls);
        a = TimeBatch(pair.ours, oursCalls) / static_cast<double>(oursCalls);
      }
      ratios.push_back(a / b);
      ours.push_back(a);
      peer.push_back(b);
    }
    const RoundStats r = StatsOf(ratios);
    std::printf("%-*s %6.3f  [%.3f–%.3f]  (goal %s)  ours %s  peer %s", width_, line.what.c_str(), r.median, r.low,
                r.high, line.goal.c_str(), FormatSeconds(MedianOf(ours)).c_str(), FormatSeconds(MedianOf(peer)).c_str());
    if (pair.oursSize && pair.peerSize) {
      const double a = pair.oursSize(), b = pair.peerSize();
      std::printf("  size %.3f (%.0f / %.0f bytes)", b > 0 ? a / b : 0.0, a, b);
    }
    std::printf("\n");
  }

  void RunMeasured(const Line& line, const Options& options) {
    MeasuredPair pair = line.measured();
    std::vector<double> ratios, ours, peer;
    for (int round = 0; round < options.rounds; ++round) {
      double a, b;
      if (round % 2 == 0) {
        a = pair.ours();
        b = pair.peer();
      } else {
        b = pair.peer();
        a = pair.ours();
      }
      ratios.push_back(b > 0 ? a / b : 0.0);
      ours.push_back(a);
      peer.push_back(b);
    }
    const RoundStats r = StatsOf(ratios);
    std::printf("%-*s %6.3f  [%.3f–%.3f]  (goal %s)  ours %.4g  peer %.4g %s\n", width_, line.what.c_str(), r.median,
                r.low, r.high, line.goal.c_str(), MedianOf(ours), MedianOf(peer), pair.unit.c_str());
  }

  void RunFigure(const Line& line) {
    const double value = line.figure();
    if (value < 0) throw std::runtime_error("not measured");
    std::printf("%-*s %6.3g  (goal %s)\n", width_, line.what.c_str(), value, line.goal.c_str());
  }

  std::string title_;
  int width_;
  std::vector<Line> lines_;
};

}  // namespace kelbench

// Keeps the time and counters of every run so that lines can be printed once all have run: the median over
// repetitions when they were asked for.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // width: the column the descriptions are padded to.
  explicit RatioReporter(int width) : width_(width) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration) times_[name].push_back(run.GetAdjustedRealTime());
      if (median) medians_[name] = run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Iteration)
        for (const auto& [key, counter] : run.counters) counters_[name][key].push_back(counter.value);
      if (median)
        for (const auto& [key, counter] : run.counters) counterMedians_[name][key] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  double Median(const std::string& name) const {
    if (auto it = medians_.find(name); it != medians_.end()) return it->second;
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return 0;
    std::vector<double> t = it->second;
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }

  // A user counter of a run (the median over repetitions); negative when the run or counter is missing.
  double Counter(const std::string& name, const std::string& key) const {
    if (auto run = counterMedians_.find(name); run != counterMedians_.end())
      if (auto it = run->second.find(key); it != run->second.end()) return it->second;
    auto run = counters_.find(name);
    if (run == counters_.end()) return -1;
    auto it = run->second.find(key);
    if (it == run->second.end() || it->second.empty()) return -1;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

  // A counter on its own, where the goal is a count rather than a ratio (frames lost, say).
  void PrintCounter(const std::string& what, const std::string& run, const std::string& key, const char* goal) const {
    const double a = Counter(run, key);
    if (a < 0) return;
    std::printf("%-*s %6.6g  (goal %s)\n", width_, what.c_str(), a, goal);
  }

 private:
  int width_;
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, double> medians_;
  std::map<std::string, std::map<std::string, std::vector<double>>> counters_;
  std::map<std::string, std::map<std::string, double>> counterMedians_;
};
