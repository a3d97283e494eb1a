#include "bench/host/statistics.h"

#include <algorithm>
#include <cmath>

namespace bench {

Summary summarize(std::vector<double> values) {
    Summary summary;
    if (values.empty()) return summary;
    std::sort(values.begin(), values.end());
    const auto at = [&values](double share) {
        // Nearest rank: the smallest value with at least `share` of the sample at or below it.
        const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
        return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
    };
    summary.count = values.size();
    summary.min = values.front();
    summary.p10 = at(0.10);
    const std::size_t middle = values.size() / 2;
    summary.median = values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    summary.p99 = at(0.99);
    summary.max = values.back();
    return summary;
}

}  // namespace bench
