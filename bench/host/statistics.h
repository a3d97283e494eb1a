// Order statistics of a sample (microseconds or any unit).
#pragma once

#include <cstddef>
#include <vector>

namespace bench {

struct Summary {
    std::size_t count = 0;
    double min = 0;
    double p10 = 0;
    double median = 0;
    double p99 = 0;
    double max = 0;
};

// All zero when `values` is empty. Percentiles by nearest rank.
[[nodiscard]] Summary summarize(std::vector<double> values);

}  // namespace bench
