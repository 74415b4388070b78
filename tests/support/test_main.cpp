// The main of every GoogleTest binary. Besides running the tests it makes a crash say where it
// happened: the binaries run with --gtest_brief=1, which prints nothing about a test until it
// fails, so a test that dies by a signal would otherwise leave no name behind. A listener keeps the
// name of the running test; on SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT a handler writes
// "crashed in Suite.Test" and the crashing thread's backtrace (function, file and line, read from
// the binary's own debug information) to stderr, then lets the signal take its course: the
// handler that was there before (a sanitizer's), or the default action and its core dump.
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <unistd.h>

#include <gtest/gtest.h>

#if KESTRUNE_HAVE_LIBBACKTRACE
#include <backtrace.h>
#else
#include <execinfo.h>
#endif

namespace {

// What the handler prints is built by hand: nothing in a signal handler may allocate or lock.
constexpr std::size_t kNameCapacity = 512;
char running_test[kNameCapacity];
char last_test[kNameCapacity];
// Set while running_test holds a test's name; the handler reads it from any thread.
std::atomic<bool> in_test{false};
std::atomic<bool> handling{false};

#if KESTRUNE_HAVE_LIBBACKTRACE
backtrace_state* trace_state = nullptr;
#endif

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previous[sizeof kSignals / sizeof kSignals[0]];

void copy_name(char (&to)[kNameCapacity], const char* suite, const char* name) {
    std::size_t at = 0;
    for (const char* part : {suite, ".", name}) {
        for (; *part && at + 1 < kNameCapacity; ++part) to[at++] = *part;
    }
    to[at] = '\0';
}

void put(const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

void put_number(std::uintptr_t value, int base) {
    char digits[32];
    int at = sizeof digits - 1;
    digits[at] = '\0';
    do {
        const int d = static_cast<int>(value % static_cast<std::uintptr_t>(base));
        digits[--at] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        value /= static_cast<std::uintptr_t>(base);
    } while (value != 0 && at > 0);
    if (base == 16) put("0x");
    put(digits + at);
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        default: return "a signal";
    }
}

#if KESTRUNE_HAVE_LIBBACKTRACE
int frame_count = 0;

int print_frame(void*, std::uintptr_t pc, const char* file, int line, const char* function) {
    put("  #");
    put_number(static_cast<std::uintptr_t>(frame_count++), 10);
    put(" ");
    put_number(pc, 16);
    put(" ");
    put(function ? function : "??");
    if (file) {
        put(" at ");
        put(file);
        put(":");
        put_number(static_cast<std::uintptr_t>(line), 10);
    }
    put("\n");
    // The frames of the test runner below the test body say nothing more.
    return frame_count >= 64 ? 1 : 0;
}

void print_error(void*, const char* message, int) {
    put("  (backtrace: ");
    put(message);
    put(")\n");
}
#endif

void print_backtrace() {
#if KESTRUNE_HAVE_LIBBACKTRACE
    if (trace_state) {
        frame_count = 0;
        // Skips this function and the handler itself.
        backtrace_full(trace_state, 2, print_frame, print_error, nullptr);
        return;
    }
#endif
#if !KESTRUNE_HAVE_LIBBACKTRACE
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
#endif
}

void on_crash(int sig, siginfo_t* info, void* context) {
    std::size_t slot = 0;
    while (kSignals[slot] != sig) ++slot;
    if (!handling.exchange(true)) {
        put("\n*** ");
        put(signal_name(sig));
        if (in_test.load()) {
            put(": crashed in ");
            put(running_test);
        } else if (last_test[0]) {
            put(": crashed outside any test, after ");
            put(last_test);
        } else {
            put(": crashed before the first test");
        }
        if (sig == SIGSEGV || sig == SIGBUS) {
            put(" (address ");
            put_number(reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
            put(")");
        }
        put("\n");
        print_backtrace();
        put("*** end of the crash report\n");
    }
    // Then the signal goes where it would have gone without this handler.
    const struct sigaction& before = previous[slot];
    ::sigaction(sig, &before, nullptr);
    if ((before.sa_flags & SA_SIGINFO) && before.sa_sigaction) {
        before.sa_sigaction(sig, info, context);
        return;
    }
    if (!(before.sa_flags & SA_SIGINFO) && before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(sig);
        return;
    }
    if (before.sa_handler == SIG_IGN) ::signal(sig, SIG_DFL);
    // A fault of the code itself happens again on return, now with the default action; a signal
    // that was sent (abort, kill) is sent once more and arrives once this handler returns.
    if (info->si_code <= 0 || sig == SIGABRT) ::raise(sig);
}

class RunningTest : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& test) override {
        copy_name(running_test, test.test_suite_name(), test.name());
        in_test.store(true);
    }
    void OnTestEnd(const testing::TestInfo& test) override {
        in_test.store(false);
        copy_name(last_test, test.test_suite_name(), test.name());
    }
};

void install_crash_report() {
#if KESTRUNE_HAVE_LIBBACKTRACE
    // Made once, here: reading the debug information in the handler must not allocate with malloc.
    trace_state = backtrace_create_state(nullptr, /*threaded=*/1, nullptr, nullptr);
#endif
    // An overflowed stack leaves the handler no room but this one (on the main thread).
    static char alternate[1 << 16];
    stack_t stack{};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof alternate;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action{};
    action.sa_sigaction = on_crash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) ::sigaction(kSignals[i], &action, &previous[i]);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new RunningTest);
    install_crash_report();
    return RUN_ALL_TESTS();
}
