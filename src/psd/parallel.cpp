#include "psd/parallel.h"

#include <algorithm>
#include <cstddef>

#include "psd/psd.h"

namespace psd {

namespace {

ParallelFor& runner() {
  static ParallelFor run;
  return run;
}

}  // namespace

void set_parallel_for(ParallelFor run) { runner() = std::move(run); }

namespace detail {

namespace {

constexpr int kMaxBands = 64;            // enough for any machine's cores, with slack for uneven bands
constexpr long kMinBandPixels = 1 << 16;  // below this a band costs more to hand out than to draw

}  // namespace

int band_rows(int width) { return static_cast<int>(std::max<long>(1, kMinBandPixels / std::max(1, width))); }

void for_bands(int rows, int min_rows, const std::function<void(int first, int last)>& fn) {
  if (rows <= 0) return;
  const int bands = std::clamp(rows / std::max(1, min_rows), 1, kMaxBands);
  const ParallelFor& run = runner();
  if (bands == 1 || !run) {
    fn(0, rows);
    return;
  }
  run(static_cast<size_t>(bands), [&](size_t b) {
    const int first = static_cast<int>(static_cast<long long>(rows) * static_cast<long long>(b) / bands);
    const int last = static_cast<int>(static_cast<long long>(rows) * static_cast<long long>(b + 1) / bands);
    if (last > first) fn(first, last);
  });
}

}  // namespace detail

}  // namespace psd
