// The log lines of one test: installs the capturing logger at the given level (colour off) and
// puts the uninstalled logger back when it goes. Read text() only while nothing else logs.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "core/log.hpp"

namespace kestrune::test {

class LogCapture {
public:
    explicit LogCapture(std::string level = "info") {
        core::log::install_capture(core::log::Options{std::move(level), false}, &lines_);
    }
    ~LogCapture() { core::log::uninstall(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::string& text() const { return lines_; }
    // The lines that contain `needle`, in order.
    std::size_t count(const std::string& needle) const {
        std::size_t n = 0;
        for (std::size_t at = lines_.find(needle); at != std::string::npos; at = lines_.find(needle, at + 1)) ++n;
        return n;
    }

private:
    std::string lines_;
};

}  // namespace kestrune::test
