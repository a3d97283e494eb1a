// Mode file contents and the mode each one reads as: the same table drives the
// text reader (mode_test.cpp) and the file read through the state directory
// (mode_file_test.cpp), so the two can never disagree.
#pragma once

#include <string>
#include <vector>

struct ModeCase {
    std::string name;
    std::string content;
    int mode;
};

inline std::vector<ModeCase> modeTextCases() {
    return {ModeCase{"Zero", "0", 0},
            ModeCase{"ZeroAndLineEnd", "0\n", 0},
            ModeCase{"Live", "1\n", 1},
            ModeCase{"Two", "2\n", 2},
            ModeCase{"Ten", "10\n", 10},
            ModeCase{"LeadingBlanks", "  \n 0\n", 0},
            ModeCase{"Negative", "-3", -3},
            ModeCase{"PlusSign", "+0\n", 0},
            ModeCase{"SignOnly", "+\n", -1},
            ModeCase{"TwoSigns", "+-0", -1},
            ModeCase{"BlankAfterSign", "- 0", -1},
            ModeCase{"TabsAndCarriageReturn", "\t\r\v\f0\r\n", 0},
            ModeCase{"LargestInteger", "2147483647", 2147483647},
            ModeCase{"JustBeyondTheRange", "2147483648", -1},
            ModeCase{"Empty", "", -1},
            ModeCase{"Text", "live\n", -1},
            ModeCase{"Binary", std::string("\0\x01", 2), -1},
            ModeCase{"TooLarge", "99999999999\n", -1},
            ModeCase{"NumberThenText", "0abc", 0}};
}
