// Small timing helpers for the benchmarks: best-of-N wall time.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>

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

inline void report(const char* what, double seconds, double reference, const char* referenceName, double goal) {
  const double ratio = seconds / reference;
  std::printf("%-34s %10.3f ms   %-28s %10.3f ms   ratio %5.2fx   goal <= %.1fx %s\n", what, seconds * 1e3,
              referenceName, reference * 1e3, ratio, goal, ratio <= goal ? "(met)" : "(NOT met)");
}

}  // namespace pageloom::bench
