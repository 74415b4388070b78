// Every test must end the threads it starts: the test main fails a test that leaves one running
// past its end, so that a crash on that thread later is not blamed on whichever test runs then.
// A test whose threads are meant to stay (a library's own, kept for the rest of the process) says
// so here, with the reason.
#pragma once

#include <string_view>

namespace kestrune::test {

// Lets the running test leave threads running past its end, for the reason `why` (which threads,
// and what keeps them).
void threads_outlive_this_test(std::string_view why);

}  // namespace kestrune::test
