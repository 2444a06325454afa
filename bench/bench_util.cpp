/*
 * Times calls on the steady clock, which wall-clock changes don't move, and reduces the samples by
 * sorting, so that single runs, both sides of a comparison and their per-round ratios are all
 * summarised by the same percentile rule.
 */
#include "bench_util.h"

#include <algorithm>

namespace pageloom::bench {

double medianOf(int runs, const std::function<void()>& fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(timeOf(fn));
  return spreadOf(std::move(times)).median;
}

double timeOf(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Spread spreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  // Adding 0.5 before truncating rounds to the nearest index. With 40 samples the median is v[20],
  // the low end v[4] and the high end v[35].
  const auto at = [&](double p) { return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)]; };
  return {at(0.5), at(0.1), at(0.9)};
}

void reportRounds(const char* what, const std::vector<double>& seconds, const char* referenceName,
                  const std::vector<double>& reference, double goal, bool timed) {
  std::vector<double> ratios;
  // Pairing stops at the shorter list. Times 2, 4, 9 against 1, 4, 3 give ratios 2, 1, 3 and a
  // median of 2, not the 1.33 of the two medians.
  for (size_t i = 0; i < seconds.size() && i < reference.size(); ++i) ratios.push_back(seconds[i] / reference[i]);
  const Spread ours = spreadOf(seconds), ref = spreadOf(reference), ratio = spreadOf(ratios);
  const double scale = timed ? 1e3 : 1;
  const char* unit = timed ? "ms" : "x ";
  std::printf("%-30s %8.3f %s   %-26s %8.3f %s   ratio %5.2fx (rounds %.2f-%.2fx)", what, ours.median * scale, unit,
              referenceName, ref.median * scale, unit, ratio.median, ratio.low, ratio.high);
  if (goal > 0) std::printf("   goal <= %.1fx %s", goal, ratio.median <= goal ? "(met)" : "(NOT met)");
  std::printf("\n");
}

}  // namespace pageloom::bench
