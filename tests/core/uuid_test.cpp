/*
 * Checks the text ids that the core module makes and reads: time-ordered version 7 ids, the parser
 * that brings every accepted spelling to one canonical form, and the id generator objects. The
 * generator tests look at layout, order, uniqueness across threads and what a forked child draws
 * compared with its parent. The parser tests run tables of inputs against the expected text or the
 * exact error message. A parse gives either the canonical string or an error, so has_value() is
 * checked before either side is read.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/uuid.hpp"

namespace {

using kestrune::core::new_uuid_v7;
using kestrune::core::parse_uuid;

TEST(UuidV7, IsVersion7LowerCaseHyphenated) {
    const std::string id = new_uuid_v7();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(id[i], '-');
        } else {
            EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
        }
    }
    // Index 14 is the first digit of the third group and holds the version. Index 19 opens the
    // fourth group, where the top two bits are fixed at binary 10, which leaves only 8, 9, a or b.
    EXPECT_EQ(id[14], '7');
    EXPECT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b') << id;
    // The first 48 bits are the creation time in milliseconds.
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Eight digits plus the four after the first hyphen make 12 hex digits, which is 48 bits, so
    // the value fits a long long.
    const std::string hex = id.substr(0, 8) + id.substr(9, 4);
    const long long ms = std::stoll(hex, nullptr, 16);
    // The clock is read after the id was made, so a small gap is normal; five seconds either way
    // leaves room for a slow machine.
    EXPECT_LE(std::llabs(now - ms), 5000);
    auto parsed = parse_uuid(id);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, id);
}

// Ids made within the same millisecond share their time digits, so the order has to hold below
// them too. Comparing as text is enough because the ids are fixed-width lower-case hex.
TEST(UuidV7, SortedOrderIsGenerationOrder) {
    std::vector<std::string> ids;
    for (int i = 0; i < 1000; ++i) ids.push_back(new_uuid_v7());
    auto sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, ids);
    // Equal neighbours would pass the sort comparison, so duplicates need this separate count.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(UuidV7, UniqueAndOrderedPerThreadUnderContention) {
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    // The outer vector gets its full size before any thread starts and each thread appends only to
    // its own slot, so no lock is needed.
    std::vector<std::vector<std::string>> per(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&per, t] {
            for (int i = 0; i < kEach; ++i) per[t].push_back(new_uuid_v7());
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& ids : per) {
        // Order is checked only within one thread; between threads the ids need only be distinct.
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(UuidV7, ChildAfterForkDrawsOtherRandomBitsThanItsParent) {
    // A few ids first, so this thread's random block is part used when the process forks: a child
    // that kept the copy would make exactly the ids its parent makes next.
    std::set<std::string> before;
    for (int i = 0; i < 3; ++i) before.insert(new_uuid_v7());
    // 40 ids of 36 characters plus a newline come to 1480 bytes sent through the pipe.
    constexpr int kEach = 40;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on both paths, so it never returns into the test runner or
    // flushes stdio buffers copied from the parent.
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        for (int i = 0; i < kEach; ++i) out += new_uuid_v7() + "\n";
        std::size_t sent = 0;
        // write may take only part of the data, so the loop goes on from the first unsent byte.
        while (sent < out.size()) {
            const ssize_t n = ::write(fds[1], out.data() + sent, out.size() - sent);
            if (n <= 0) ::_exit(1);
            sent += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::vector<std::string> parent;
    for (int i = 0; i < kEach; ++i) parent.push_back(new_uuid_v7());
    std::string text;
    char buf[4096];
    // read returns 0 only when every write end is closed, which is why the parent closed its own
    // copy first. Draining the pipe before waitpid also keeps the child from blocking on a full
    // pipe while the parent waits for it.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::vector<std::string> child;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) child.push_back(line);
    ASSERT_EQ(child.size(), static_cast<std::size_t>(kEach));
    // The last 32 bits of an id are random: none of the child's may repeat one of the parent's.
    std::set<std::string> parent_tails;
    // Characters 28 to 35 are the last eight hex digits, or 32 bits. With 40 ids on each side
    // there are 1600 pairs, so a chance match is about one in 2.7 million.
    for (const auto& id : parent) parent_tails.insert(id.substr(28));
    std::set<std::string> all(before);
    for (const auto& id : child) {
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(parent_tails.count(id.substr(28)), 0u) << id;
        all.insert(id);
    }
    all.insert(parent.begin(), parent.end());
    // 3 ids from before the fork plus 40 from each process must give 83 distinct ones.
    EXPECT_EQ(all.size(), before.size() + 2 * kEach);
}

TEST(UuidParse, AcceptsTheFourFormsInEitherCase) {
    const std::string want = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
    const char* inputs[] = {
        "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b",
        "0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B",
        "0190a1b2c3d47e5f8a6b7c8d9e0f1a2b",
        "0190A1B2C3D47E5F8A6B7C8D9E0F1A2B",
        "{0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b}",
        "{0190A1B2-c3d4-7E5F-8a6b-7c8d9e0f1a2b}",
        "urn:uuid:0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b",
        "urn:uuid:0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B",
    };
    for (const char* in : inputs) {
        auto r = parse_uuid(in);
        // The streamed message is built only when the assertion fails, so error() is not called on
        // a successful result.
        ASSERT_TRUE(r.has_value()) << in << ": " << r.error().message();
        EXPECT_EQ(*r, want) << in;
    }
}

// Pins the messages and which problem wins when an input has several. Bad characters come before
// length, so "nope" reports its first letter. Group count comes before group length, and of two
// wrong groups the first is named. Character positions start at 1 and include any prefix: `é` is
// the 35th character after the nine of "urn:uuid:", hence 44. Group numbers start at 0.
TEST(UuidParse, ExplainsEachFailure) {
    struct Case {
        std::string input;
        std::string error;
    };
    const Case cases[] = {
        {"", "invalid length: found 0"},
        {"0190a1b2", "invalid length: found 8"},
        {"0190a1b2c3d47e5f8a6b7c8d9e0f1a2b00", "invalid length: found 34"},
        {"nope", "invalid character: found `n` at 1"},
        {"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2g", "invalid character: found `g` at 36"},
        {"{0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2x}", "invalid character: found `x` at 37"},
        {"urn:uuid:0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1aé", "invalid character: found `é` at 44"},
        {"URN:UUID:0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b", "invalid character: found `U` at 1"},
        {"0190a1b2-c3d4-7e5f-8a6b7c8d9e0f1a2b", "invalid group count: expected 5, found 4"},
        {"0190-a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b", "invalid group count: expected 5, found 6"},
        {"{0190a1b2c3d47e5f8a6b7c8d9e0f1a2b}", "invalid group count: expected 5, found 1"},
        {"0190a1b-2c3d4-7e5f-8a6b-7c8d9e0f1a2b", "invalid group length in group 0: expected 8, found 7"},
        {"0190a1b2-c3d-47e5f-8a6b-7c8d9e0f1a2b", "invalid group length in group 1: expected 4, found 3"},
        {"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2bc", "invalid group length in group 4: expected 12, found 13"},
        {"0190a1b2-c3d4-7e5f-8a6b-7c8d", "invalid group length in group 4: expected 12, found 4"},
        {std::string("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2\xff"), "non-UTF8 input"},
    };
    for (const auto& c : cases) {
        auto r = parse_uuid(c.input);
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().message(), c.error) << c.input;
    }
}

TEST(IdGenerators, DefaultMakesV7AndSequentialIsDeterministic) {
    auto id = kestrune::core::default_ids().next_id();
    EXPECT_EQ(id[14], '7');
    // The first argument fills the 12 leading time digits and the second is the first counter
    // value, so the third id ends in 3. Two generators with equal arguments must agree step by
    // step.
    kestrune::core::SequentialIds a(0x0190a1b2c3d4ull, 1);
    kestrune::core::SequentialIds b(0x0190a1b2c3d4ull, 1);
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
        got.push_back(a.next_id());
        EXPECT_EQ(got.back(), b.next_id());
        EXPECT_TRUE(parse_uuid(got.back()).has_value());
    }
    EXPECT_EQ(got[0], "0190a1b2-c3d4-7000-8000-000000000001");
    EXPECT_EQ(got[2], "0190a1b2-c3d4-7000-8000-000000000003");
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

}  // namespace
