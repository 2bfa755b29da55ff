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
