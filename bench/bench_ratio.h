// The ratio lines every benchmark prints after its runs: our time over the peer's, measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Keeps the time of every run (and its "bytes" counter) so that the ratios can be printed once all have run:
// the median over repetitions when they were asked for.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // width: the column the descriptions are padded to. sizes: also print the ratio of the "bytes" counters.
  explicit RatioReporter(int width, bool sizes = false) : width_(width), sizes_(sizes) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration) times_[name].push_back(run.GetAdjustedRealTime());
      if (median) medians_[name] = run.GetAdjustedRealTime();
      if (auto it = run.counters.find("bytes"); it != run.counters.end() && (run.run_type == Run::RT_Iteration || median))
        bytes_[name] = it->second;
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

  // The ratio of one counter of two runs, for benchmarks whose figure of merit is not the time.
  void PrintCounterRatio(const std::string& what, const std::string& ours, const std::string& peer,
                         const std::string& key, const char* goal) const {
    const double a = Counter(ours, key), b = Counter(peer, key);
    if (a < 0 || b <= 0) return;
    std::printf("%-*s %6.3f  (goal %s)\n", width_, what.c_str(), a / b, goal);
  }

  // A counter on its own, where the goal is a count rather than a ratio (frames lost, say).
  void PrintCounter(const std::string& what, const std::string& run, const std::string& key, const char* goal) const {
    const double a = Counter(run, key);
    if (a < 0) return;
    std::printf("%-*s %6.6g  (goal %s)\n", width_, what.c_str(), a, goal);
  }

  // Prints nothing when either run is missing (filtered out or failed).
  void PrintRatio(const std::string& what, const std::string& ours, const std::string& peer, const char* goal) const {
    const double a = Median(ours), b = Median(peer);
    if (a <= 0 || b <= 0) return;
    std::printf("%-*s %s%6.3f  (goal %s)", width_, what.c_str(), sizes_ ? "time " : "", a / b, goal);
    if (sizes_) {
      auto sa = bytes_.find(ours), sb = bytes_.find(peer);
      if (sa != bytes_.end() && sb != bytes_.end() && sb->second > 0) std::printf("   size %6.3f", sa->second / sb->second);
    }
    std::printf("\n");
  }

 private:
  int width_;
  bool sizes_;
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, double> medians_;
  std::map<std::string, double> bytes_;
  std::map<std::string, std::map<std::string, std::vector<double>>> counters_;
  std::map<std::string, std::map<std::string, double>> counterMedians_;
};

// The body of a benchmark's main: runs what the command line asks for, then prints the title and the ratios.
// Returns main's exit status.
inline int RunBenchmarksWithRatios(int argc, char** argv, RatioReporter& reporter, const char* title,
                                   const std::function<void()>& print_ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%s\n", title);
  print_ratios();
  benchmark::Shutdown();
  return 0;
}
