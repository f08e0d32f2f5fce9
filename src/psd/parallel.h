// Large drawings cut into bands of rows that run at once, through the runner the
// program sets with psd::set_parallel_for.
#pragma once

#include "psd/private.h"

#include <functional>

namespace psd::detail {

// Calls fn(first, last) for bands of rows that together cover [0, rows) once each,
// every band at least min_rows high (a single band when rows is smaller), at once
// through the program's runner when there is one, else one after another. fn must
// only write what belongs to its own rows.
void for_bands(int rows, int min_rows, const std::function<void(int first, int last)>& fn);

// Rows a band needs at the least for `width` pixels a row to be worth a thread.
int band_rows(int width);

}  // namespace psd::detail
