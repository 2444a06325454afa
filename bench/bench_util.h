// Small timing helpers for the benchmarks: best-of-N and median wall time,
// and figures over rounds that take turns with their reference.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace pageloom::bench {

// The fastest of `runs` calls of `fn`, in seconds.
inline double bestOf(int runs, const std::function<void()>& fn) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s < best) best = s;
  }
  return best;
}

// The median of `runs` calls of `fn`, in seconds.
double medianOf(int runs, const std::function<void()>& fn);

// Seconds taken by one call of `fn`.
double timeOf(const std::function<void()>& fn);

// The median of a set of figures and the range that holds its middle 80%
// (10th to 90th percentile).
struct Spread {
  double median = 0, low = 0, high = 0;
};
Spread spreadOf(std::vector<double> v);

inline void report(const char* what, double seconds, double reference, const char* referenceName, double goal) {
  const double ratio = seconds / reference;
  std::printf("%-34s %10.3f ms   %-28s %10.3f ms   ratio %5.2fx   goal <= %.1fx %s\n", what, seconds * 1e3,
              referenceName, reference * 1e3, ratio, goal, ratio <= goal ? "(met)" : "(NOT met)");
}

// Rounds that took turns with their reference: the median time of each
// side, and the ratio of each round to its own reference round, as its
// median and 10th to 90th percentile. The goal (none when 0) is judged on the median.
// `timed`: the figures are seconds (else ratios themselves).
void reportRounds(const char* what, const std::vector<double>& seconds, const char* referenceName,
                  const std::vector<double>& reference, double goal, bool timed = true);

}  // namespace pageloom::bench
