#include "desktop/error_text.hpp"

#include <string_view>

#include "db/constraint_text.hpp"

namespace kestrune::desktop {
namespace {
constexpr std::string_view kErrorSeparator = ": ";

// One left-to-right scan; returns true when it cut the text.
bool cut_first_repeated_tail(std::string& text) {
    std::size_t from = 0;
    while (true) {
        const std::size_t colon = text.find(kErrorSeparator, from);
        if (colon == std::string::npos) return false;
        from = colon + 1;
        const std::string_view whole(text);
        const std::string_view tail = whole.substr(colon + kErrorSeparator.size());
        const std::string_view head = whole.substr(0, colon);
        if (tail.empty() || head.size() < tail.size()) continue;
        if (head.substr(head.size() - tail.size()) == tail) {
            text.resize(colon);
            return true;
        }
    }
}
}  // namespace

std::string trim_repeated_error_suffix(std::string text) {
    while (cut_first_repeated_tail(text)) {
    }
    return text;
}

// A constraint failure that no writer put into words still reaches the user as a sentence.
std::string command_error_text(core::Error error) {
    return trim_repeated_error_suffix(db::explain_constraint(std::move(error)).full_text());
}

std::string db_error_text(core::Error error) {
    return command_error_text(std::move(error));
}

std::string io_error_text(std::error_code error) { return trim_repeated_error_suffix(error.message()); }

std::string io_error_text(core::Error error) {
    return command_error_text(std::move(error));
}

std::string display_error_text(std::string message) { return trim_repeated_error_suffix(std::move(message)); }

core::Error command_error(core::Error error) {
    core::Error out(command_error_text(error));
    if (error.failure()) out.with_failure(error.failure_ptr());
    return out;
}

core::Error store_error(core::Error error) {
    return command_error(std::move(error));
}

}  // namespace kestrune::desktop
