// A time zone for one test (a POSIX TZ string), the one before put back.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace display_ctl {

class LocalZone {
public:
    explicit LocalZone(const char* zone) {
        if (const char* before = getenv("TZ")) previous_ = before;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~LocalZone() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace display_ctl
