// The table host_bench prints at the end: figure, value, target and
// PASS/MISS, one row per figure in the order they were added.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bench {

// `value` with `decimals` digits after the point.
[[nodiscard]] std::string fixed(double value, int decimals);

class Report {
public:
    // A figure shown for information, with no target.
    void info(std::string name, std::string value);
    void atMost(std::string name, double value, double limit, const std::string& unit, int decimals);
    void atLeast(std::string name, double value, double limit, const std::string& unit, int decimals);
    void check(std::string name, std::string value, std::string target, bool pass);

    // Prints the table; returns true when no figure missed its target.
    bool print() const;

private:
    struct Figure {
        std::string name;
        std::string value;
        std::string target;  // empty: shown for information
        std::optional<bool> pass;
    };
    std::vector<Figure> figures_;
};

}  // namespace bench
