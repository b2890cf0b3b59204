// Medians and tails of a benchmark's samples, printed the same way by every
// benchmark: the number of samples, median, 90th and 99th percentile, maximum.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

struct Spread {
    size_t count = 0;
    double median = 0;
    double p90 = 0;
    double p99 = 0;
    double max = 0;
};

// Nearest-rank percentiles.
inline Spread spreadOf(std::vector<double> samples)
{
    Spread spread;
    spread.count = samples.size();
    if (samples.empty())
        return spread;
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double fraction) {
        const size_t rank = size_t(std::ceil(fraction * double(samples.size())));
        return samples[std::min(samples.size(), std::max<size_t>(rank, 1)) - 1];
    };
    spread.median = at(0.5);
    spread.p90 = at(0.9);
    spread.p99 = at(0.99);
    spread.max = samples.back();
    return spread;
}

// One line: "<label>  n=...  median ...  p90 ...  p99 ...  max ..." in `unit`.
inline void printSpread(const char *label, const Spread &spread, const char *unit)
{
    std::printf("%-46s n=%-5zu median %8.2f %s  p90 %8.2f %s  p99 %8.2f %s  max %8.2f %s\n",
                label, spread.count, spread.median, unit, spread.p90, unit, spread.p99, unit,
                spread.max, unit);
    std::fflush(stdout);
}
