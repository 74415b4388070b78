// Compiled by a test that expects it to fail: a failure given a value of the wrong kind (a text
// where its code lists a whole number) does not build.
#include "core/failure.hpp"

int main() {
    auto f = kestrune::core::failure<kestrune::core::FailureCode::turn_timed_out>("300 seconds");
    return static_cast<int>(f.values.size());
}
