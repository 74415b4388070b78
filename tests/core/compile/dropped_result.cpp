// Compiled by a test that expects it to fail: each call below drops a returned Result, which the
// project's flags make a build error rather than a warning.
#include "core/result.hpp"

namespace {

kestrune::core::Result<int> parse_count(int raw) {
    if (raw < 0) return kestrune::core::fail("a count cannot be negative");
    return raw;
}

kestrune::core::Status save() { return kestrune::core::ok(); }

}  // namespace

int main() {
    parse_count(-1);
    save();
    return 0;
}
