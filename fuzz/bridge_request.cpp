// fuzz-libs: kestrune::core Boost::headers
// fuzz-sources: src/desktop/bridge_request.cpp src/desktop/boost_url.cpp src/security/constant_time.cpp
// Feeds arbitrary bytes to the bridge's request reading as a connection would (heads, the guard,
// bodies, requests one after another on a kept-alive connection) and checks that cutting the
// bytes into pieces at positions taken from the input changes nothing of what is read or
// refused, that every body has its declared length and stays within the limit, and that every
// refusal is one the bridge sends.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/bridge.hpp"
#include "desktop/bridge_request.hpp"

namespace {

using kestrune::desktop::BridgeLimits;
using kestrune::desktop::bridge_detail::GuardKeys;
using kestrune::desktop::bridge_detail::RequestReader;

const GuardKeys& keys() {
    static const GuardKeys k{"127.0.0.1:4000", "http://127.0.0.1:4000", "kestrune_token_4000", std::string(64, 'a')};
    return k;
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bridge_request fuzz: %s\n", what);
        std::abort();
    }
}

std::optional<std::uint64_t> declared_length(const RequestReader& reader) {
    auto text = reader.field("Content-Length");
    if (!text) return std::nullopt;
    std::string_view value = *text;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return length;
}

bool known_refusal(int status) {
    for (int s : {302, 400, 401, 403, 408, 411, 413, 414, 431})
        if (s == status) return true;
    return false;
}

// What a connection makes of `pieces`, as one line per request or answer.
std::vector<std::string> read_connection(const std::vector<std::string_view>& pieces) {
    std::vector<std::string> out;
    static const BridgeLimits limits;
    RequestReader reader(limits);
    std::size_t next_piece = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        switch (reader.advance()) {
            case RequestReader::Step::more: {
                if (next_piece == pieces.size()) return out;
                const auto piece = pieces[next_piece++];
                auto room = reader.room(piece.size());
                check(room.size() >= piece.size(), "room smaller than asked");
                std::copy(piece.begin(), piece.end(), room.begin());
                reader.received(piece.size());
                break;
            }
            case RequestReader::Step::refused: {
                const auto& refusal = reader.refused();
                check(known_refusal(refusal.status) && refusal.close, "unknown refusal");
                out.push_back("refused " + std::to_string(refusal.status) + " " + refusal.body);
                return out;
            }
            case RequestReader::Step::head: {
                const auto judged = judge(reader, keys(), limits);
                if (judged.answer) {
                    check(known_refusal(judged.answer->status), "unknown guard answer");
                    out.push_back("answered " + std::to_string(judged.answer->status));
                    if (judged.answer->close) return out;
                    // The redirect keeps the connection: its request is over.
                    reader.next();
                    break;
                }
                reader.read_body(limits.body);
                break;
            }
            case RequestReader::Step::request: {
                const std::string body = reader.take_body();
                check(body.size() <= limits.body, "body over the limit");
                if (auto length = declared_length(reader)) check(body.size() == *length, "body of another length than declared");
                out.push_back("request " + std::string(reader.method()) + " " + std::string(reader.target()) + " " +
                              std::to_string(body.size()) + (reader.keep_alive() ? " keep" : " close"));
                if (!reader.keep_alive()) return out;
                reader.next();
                break;
            }
        }
    }
    check(false, "no progress");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte seeds the cut positions; the rest is what the client sends.
    uint32_t seed = data[0];
    const std::string_view sent(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto whole = read_connection({sent});

    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < sent.size();) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t len = 1 + (seed >> 16) % 23;
        pieces.push_back(sent.substr(at, len));
        at += len;
    }
    const auto cut = read_connection(pieces);
    check(whole == cut, "pieces read otherwise than the whole");
    return 0;
}
