// UUID v7 generation and parsing.
#include "core/uuid.hpp"

#include <openssl/rand.h>
#include <pthread.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include "core/hex.hpp"
#include "core/random.hpp"
#include "core/unicode.hpp"

namespace kestrune::core {

namespace {

std::string uuid_format(const std::array<uint8_t, 16>& b) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHexDigits[b[i] >> 4];
        out += kHexDigits[b[i] & 0xf];
    }
    return out;
}

// Ids draw their random bits from a block per thread that the kernel fills, so an id costs
// neither a system call nor a trip through a locked generator. A child made by fork() starts with
// a copy of its parent's block; the generation that every fork bumps in the child makes the
// child's first draw throw that copy away, so parent and child never hand out the same bits.
std::atomic<uint64_t> g_uuid_fork_generation{0};

void uuid_count_fork_in_child() {
    g_uuid_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

struct UuidRandomBlock {
    std::array<uint8_t, 512> bytes{};
    std::size_t used = bytes.size();
    uint64_t generation = 0;
};

void uuid_random_bytes_unbuffered(uint8_t* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
    // OpenSSL's generator failing is not expected; fall back to the OS source rather than abort.
    std::random_device rd;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(rd());
}

void uuid_random_bytes(uint8_t* out, std::size_t n) {
    static const bool fork_watched = pthread_atfork(nullptr, nullptr, uuid_count_fork_in_child) == 0;
    thread_local UuidRandomBlock block;
    const uint64_t generation = g_uuid_fork_generation.load(std::memory_order_relaxed);
    if (!fork_watched || n > block.bytes.size()) return uuid_random_bytes_unbuffered(out, n);
    if (block.generation != generation || block.bytes.size() - block.used < n) {
        if (!fill_random(block.bytes.data(), block.bytes.size())) {
            block.used = block.bytes.size();
            return uuid_random_bytes_unbuffered(out, n);
        }
        block.used = 0;
        block.generation = generation;
    }
    std::memcpy(out, block.bytes.data() + block.used, n);
    block.used += n;
}

// Lays out a v7 UUID: 48-bit milliseconds, version, then a 42-bit counter spread over rand_a
// (12 bits) and the top 30 bits of rand_b, then 32 random bits.
std::array<uint8_t, 16> uuid_v7_bytes(uint64_t ms, uint64_t counter, uint32_t tail) {
    std::array<uint8_t, 16> b{};
    for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
    const uint64_t rand_a = (counter >> 30) & 0xfff;
    const uint64_t rand_b_top = counter & 0x3fffffff;
    b[6] = static_cast<uint8_t>(0x70 | (rand_a >> 8));
    b[7] = static_cast<uint8_t>(rand_a & 0xff);
    b[8] = static_cast<uint8_t>(0x80 | ((rand_b_top >> 24) & 0x3f));
    b[9] = static_cast<uint8_t>(rand_b_top >> 16);
    b[10] = static_cast<uint8_t>(rand_b_top >> 8);
    b[11] = static_cast<uint8_t>(rand_b_top);
    b[12] = static_cast<uint8_t>(tail >> 24);
    b[13] = static_cast<uint8_t>(tail >> 16);
    b[14] = static_cast<uint8_t>(tail >> 8);
    b[15] = static_cast<uint8_t>(tail);
    return b;
}

struct UuidV7State {
    std::mutex mu;
    uint64_t last_ms = 0;
    uint64_t counter = 0;
};

UuidV7State& uuid_v7_state() {
    static UuidV7State state;
    return state;
}

constexpr uint64_t kUuidCounterMax = (uint64_t{1} << 42) - 1;

bool uuid_is_hex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int uuid_hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

bool uuid_parse_simple(std::string_view s, std::array<uint8_t, 16>& out) {
    if (s.size() != 32) return false;
    for (std::size_t i = 0; i < 16; ++i) {
        const auto hi = static_cast<unsigned char>(s[2 * i]);
        const auto lo = static_cast<unsigned char>(s[2 * i + 1]);
        if (!uuid_is_hex(hi) || !uuid_is_hex(lo)) return false;
        out[i] = static_cast<uint8_t>(uuid_hex_value(hi) << 4 | uuid_hex_value(lo));
    }
    return true;
}

bool uuid_parse_hyphenated(std::string_view s, std::array<uint8_t, 16>& out) {
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
    std::string compact;
    compact.reserve(32);
    for (std::size_t i = 0; i < 36; ++i)
        if (i != 8 && i != 13 && i != 18 && i != 23) compact += s[i];
    return uuid_parse_simple(compact, out);
}

// Explains why `input` is not a UUID, the way the common parser does.
std::string uuid_failure_reason(std::string_view input) {
    if (!unicode::is_valid_utf8(input)) return "non-UTF8 input";
    std::string_view body = input;
    std::size_t offset = 0;
    bool simple = true;
    if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
        body = input.substr(1, input.size() - 2);
        offset = 1;
        simple = false;
    } else if (input.starts_with("urn:uuid:")) {
        body = input.substr(9);
        offset = 9;
        simple = false;
    }
    std::size_t hyphens = 0;
    std::array<std::size_t, 4> bounds{};
    std::size_t pos = 0;
    while (pos < body.size()) {
        const std::size_t index = pos;
        const auto byte = static_cast<unsigned char>(body[pos]);
        if (byte >= 0x80) {
            const char32_t c = unicode::decode_next(body, pos);
            std::string ch;
            unicode::append_utf8(ch, c);
            return fmt::format("invalid character: found `{}` at {}", ch, index + offset + 1);
        }
        ++pos;
        if (byte == '-') {
            if (hyphens < 4) bounds[hyphens] = index;
            ++hyphens;
        } else if (!uuid_is_hex(byte)) {
            return fmt::format("invalid character: found `{}` at {}", static_cast<char>(byte), index + offset + 1);
        }
    }
    if (hyphens == 0 && simple) return fmt::format("invalid length: found {}", input.size());
    if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
    constexpr std::array<std::size_t, 5> kStarts = {0, 9, 14, 19, 24};
    constexpr std::array<std::size_t, 5> kLengths = {8, 4, 4, 4, 12};
    for (std::size_t g = 0; g < 4; ++g) {
        if (bounds[g] != kStarts[g + 1] - 1) {
            // A group boundary before the group's start means an empty group, length 0.
            const std::size_t len = bounds[g] >= kStarts[g] ? bounds[g] - kStarts[g] : 0;
            return fmt::format("invalid group length in group {}: expected {}, found {}", g, kLengths[g], len);
        }
    }
    if (body.size() != 36) {
        return fmt::format("invalid group length in group 4: expected 12, found {}", body.size() - kStarts[4]);
    }
    return "failed to parse a UUID";
}

}  // namespace

std::string new_uuid_v7() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    std::array<uint8_t, 10> rnd{};
    uuid_random_bytes(rnd.data(), rnd.size());
    const uint32_t tail = uint32_t{rnd[0]} << 24 | uint32_t{rnd[1]} << 16 | uint32_t{rnd[2]} << 8 | rnd[3];
    uint64_t seed = 0;
    for (int i = 4; i < 10; ++i) seed = seed << 8 | rnd[i];

    auto& st = uuid_v7_state();
    uint64_t use_ms = 0;
    uint64_t counter = 0;
    {
        std::lock_guard lock(st.mu);
        if (ms > st.last_ms) {
            st.last_ms = ms;
            // A random start with its top bit clear leaves room to count up within the millisecond.
            st.counter = seed & (kUuidCounterMax >> 1);
        } else if (st.counter < kUuidCounterMax) {
            // Same millisecond (or the clock stepped back): count up so ids keep their order.
            ++st.counter;
        } else {
            ++st.last_ms;
            st.counter = 0;
        }
        use_ms = st.last_ms;
        counter = st.counter;
    }
    return uuid_format(uuid_v7_bytes(use_ms, counter, tail));
}

Result<std::string> parse_uuid(std::string_view text) {
    std::array<uint8_t, 16> bytes{};
    bool parsed = false;
    if (text.size() == 32) {
        parsed = uuid_parse_simple(text, bytes);
    } else if (text.size() == 36) {
        parsed = uuid_parse_hyphenated(text, bytes);
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        parsed = uuid_parse_hyphenated(text.substr(1, 36), bytes);
    } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
        parsed = uuid_parse_hyphenated(text.substr(9), bytes);
    }
    if (!parsed) return fail(uuid_failure_reason(text));
    return uuid_format(bytes);
}

namespace {
class UuidV7Ids final : public IdGenerator {
public:
    std::string next_id() override { return new_uuid_v7(); }
};
}  // namespace

IdGenerator& default_ids() {
    static UuidV7Ids ids;
    return ids;
}

struct SequentialIds::State {
    std::mutex mu;
    uint64_t ms;
    uint64_t next;
};

SequentialIds::SequentialIds(uint64_t base_ms, uint64_t seed) : state_(std::make_shared<State>()) {
    state_->ms = base_ms & ((uint64_t{1} << 48) - 1);
    state_->next = seed;
}

std::string SequentialIds::next_id() {
    uint64_t n = 0;
    uint64_t ms = 0;
    {
        std::lock_guard lock(state_->mu);
        n = state_->next++;
        ms = state_->ms;
    }
    std::array<uint8_t, 16> b{};
    for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
    b[6] = 0x70;
    b[8] = 0x80;
    for (int i = 0; i < 7; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
    b[8] = static_cast<uint8_t>(0x80 | (b[8] & 0x3f));
    return uuid_format(b);
}

}  // namespace kestrune::core
