#include "desktop/bridge_request.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/json.hpp"
#include "desktop/bridge.hpp"
#include "security/constant_time.hpp"

namespace kestrune::desktop::bridge_detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kMalformedText = "malformed request head";
constexpr std::string_view kHeadTooLargeText = "request head is larger than 64 KiB or has more than 100 header lines";

// What a browser sees when it opens the address without the launch token (a bookmark, or a tab
// left open across a restart, which makes a new token). Both interface languages, since the
// page's own language setting cannot be read without the token.
constexpr std::string_view kNeedsTokenPage = R"(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kestrune</title>
<style>body{font-family:system-ui,"Noto Sans CJK SC",sans-serif;max-width:34rem;margin:12vh auto;padding:0 1.5rem;color:#1f2328;line-height:1.6}
h1{font-size:1.25rem;margin:0 0 .5rem}p{margin:0 0 .5rem}section+section{margin-top:2rem;padding-top:1.5rem;border-top:1px solid #d0d7de}
code{background:#f3f4f6;padding:0 .3rem;border-radius:4px}</style></head>
<body data-testid="needs-token">
<section lang="zh-CN"><h1>请通过 Kestrune 给出的地址打开</h1>
<p>Kestrune 每次启动都会输出一个新的地址，例如 <code>http://127.0.0.1:端口/?token=…</code>。</p>
<p>请复制 Kestrune 本次启动时输出的完整地址，在浏览器中打开。重新启动后，旧的地址和已打开的页面都会失效。</p></section>
<section lang="en-US"><h1>Open the address Kestrune printed</h1>
<p>Each time Kestrune starts it prints a new address, such as <code>http://127.0.0.1:port/?token=…</code>.</p>
<p>Copy the full address Kestrune printed when it last started and open it in your browser. After a restart, older addresses and pages that were already open no longer work.</p></section>
</body></html>
)";

// A header field name is made of these (besides letters and digits). A NUL is none of them.
bool is_token_char(unsigned char c) {
    static constexpr std::string_view kPunctuation = "!#$%&'*+-.^_`|~";
    return std::isalnum(c) || kPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// METHOD SP TARGET SP HTTP/1.x, with a method the bridge knows.
bool valid_request_line(std::string_view line) {
    const auto first = line.find(' ');
    const auto last = line.rfind(' ');
    if (first == std::string_view::npos || first == last || first == 0 || last == first + 1) return false;
    const auto method = line.substr(0, first);
    const auto target = line.substr(first + 1, last - first - 1);
    const auto version = line.substr(last + 1);
    static constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                    "CONNECT", "OPTIONS", "TRACE", "PATCH"};
    if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) return false;
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
    return std::none_of(target.begin(), target.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
}

// The head's lines as they come, before the parser sees them: each line's length, the count of
// lines, the head's size, line endings, field names of token characters and values without
// control characters (a tab aside), and the framing fields that may come only once.
class HeadScanner {
public:
    enum class State { incomplete, complete, line_too_long, header_too_long, too_large, malformed };

    void reset() {
        scanned_ = 0;
        lines_ = 0;
        framing_seen_ = 0;
    }

    // Checks `head` (the bytes of the head so far, from its first) from where the last call
    // stopped. `skip` is how many empty lines' bytes lead it (passed over, as before a request
    // that follows a body); `length` is the head's length once complete.
    State scan(std::string_view head, std::size_t& skip, std::size_t& length) {
        for (;;) {
            const std::size_t line_limit = lines_ == 0 ? kMaxRequestLine : kMaxHeaderLine;
            // (An empty buffer may have no storage at all: memchr is never handed its null.)
            const void* lf =
                head.size() > scanned_ ? std::memchr(head.data() + scanned_, '\n', head.size() - scanned_) : nullptr;
            if (lf == nullptr) {
                if (head.size() - scanned_ > line_limit)
                    return lines_ == 0 ? State::line_too_long : State::header_too_long;
                if (head.size() >= kMaxHead) return State::too_large;
                return State::incomplete;
            }
            const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - head.data());
            if (end == scanned_ || head[end - 1] != '\r') return State::malformed;
            const std::string_view line = head.substr(scanned_, end - 1 - scanned_);
            if (end + 1 - scanned_ > line_limit) return lines_ == 0 ? State::line_too_long : State::header_too_long;
            if (end + 1 > kMaxHead) return State::too_large;
            if (lines_ == 0 && line.empty()) {
                skip += end + 1;
                head.remove_prefix(end + 1);
                scanned_ = 0;
                continue;
            }
            scanned_ = end + 1;
            if (lines_ > 0 && line.empty()) {
                length = scanned_;
                return State::complete;
            }
            if (lines_ == 0 ? !valid_request_line(line) : !valid_header_line(line)) return State::malformed;
            if (++lines_ > kMaxHeaderLines + 1) return State::too_large;
        }
    }

private:
    // A header line: a field name of token characters, a colon, and a value without control
    // characters. Content-Length, Transfer-Encoding and Host say how the request is framed and
    // for whom: each may come once.
    bool valid_header_line(std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        const auto name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); }))
            return false;
        const auto value = line.substr(colon + 1);
        if (std::any_of(value.begin(), value.end(), [](char c) {
                const auto u = static_cast<unsigned char>(c);
                return is_control(u) && u != '\t';
            }))
            return false;
        static constexpr std::string_view kFraming[] = {"content-length", "transfer-encoding", "host"};
        for (unsigned i = 0; i < std::size(kFraming); ++i) {
            if (!core::ascii_iequals(name, kFraming[i])) continue;
            if (framing_seen_ & (1u << i)) return false;
            framing_seen_ |= 1u << i;
        }
        return true;
    }

    std::size_t scanned_ = 0;
    std::size_t lines_ = 0;
    unsigned framing_seen_ = 0;
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool same_secret(std::string_view a, std::string_view b) {
    return !a.empty() && security::constant_time_equal(a, b);
}

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string_view cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const auto end = header.find(';');
        std::string_view part = header.substr(0, end);
        header.remove_prefix(end == std::string_view::npos ? header.size() : end + 1);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
            return part.substr(name.size() + 1);
    }
    return {};
}

Answer unauthorized(const RequestReader& request) {
    const auto target = split_target(request.target());
    // Commands and the event stream are read by scripts: they keep the JSON refusal. A page load
    // gets a short explanation a person can act on.
    const bool page_load =
        request.method() == "GET" && target.path != "/events" && !target.path.starts_with("/invoke/");
    if (!page_load) return refusal(401, "unauthorized");
    Answer answer;
    answer.status = 401;
    answer.close = true;
    answer.headers = {{"Cache-Control", "no-store"},
                      {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"},
                      {"Content-Type", "text/html; charset=utf-8"}};
    answer.body = std::string(kNeedsTokenPage);
    return answer;
}

// The status and text refusing a request body the bridge will not read, if any.
std::optional<Answer> body_size_refusal(const RequestReader& request, std::uint64_t max_body) {
    if (auto coding = request.field("Transfer-Encoding"); coding && !core::ascii_iequals(trim_spaces(*coding), "identity"))
        return refusal(411, kBodyLengthRequiredText);
    const auto length = request.field("Content-Length");
    if (!length) return std::nullopt;
    const std::string_view text = trim_spaces(*length);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > max_body)
        return refusal(413, kBodyTooLargeText);
    return std::nullopt;
}

}  // namespace

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 202: return "Accepted";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return status < 400 ? "OK" : "Error";
    }
}

std::string answer_head(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                        std::optional<std::uint64_t> content_length, bool close) {
    std::string head = "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    head += reason_phrase(status);
    head += "\r\n";
    for (const auto& [name, value] : headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (content_length) {
        head += "Content-Length: ";
        head += std::to_string(*content_length);
        head += "\r\n";
    } else {
        head += "Transfer-Encoding: chunked\r\n";
    }
    if (close) {
        head += "Connection: close\r\n";
    } else {
        head += "Keep-Alive: timeout=";
        head += std::to_string(kKeepAliveWait.count());
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

std::string error_body(std::string_view text) {
    return core::json::dump(nlohmann::json{{"error", std::string(text)}});
}

Answer refusal(int status, std::string_view error) {
    Answer answer;
    answer.status = status;
    answer.close = true;
    answer.headers = {{"Content-Type", kJsonType}, {"Cache-Control", "no-store"}};
    answer.body = error_body(error);
    return answer;
}

struct RequestReader::Impl {
    enum class Phase { head, judged, body, done, refused };

    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    HeadScanner scanner;
    Phase phase = Phase::head;
    // Bytes of this request have come (empty lines before it included).
    bool begun = false;
    Answer refusal;

    RequestReader::Step refuse(int status, std::string_view text) {
        phase = Phase::refused;
        refusal = bridge_detail::refusal(status, text);
        return Step::refused;
    }

    std::string_view readable() const {
        const auto data = buffer.data();
        return {static_cast<const char*>(data.data()), data.size()};
    }

    Step read_head() {
        std::size_t skip = 0;
        std::size_t length = 0;
        const auto state = scanner.scan(readable(), skip, length);
        if (skip > 0) {
            // Empty lines before a request are passed over; the head starts after them.
            buffer.consume(skip);
            scanner.reset();
            if (state == HeadScanner::State::incomplete) return Step::more;
            return read_head();
        }
        switch (state) {
            case HeadScanner::State::incomplete: return Step::more;
            case HeadScanner::State::line_too_long: return refuse(414, "request line is longer than 8 KiB");
            case HeadScanner::State::header_too_long: return refuse(431, "request header line is longer than 8 KiB");
            case HeadScanner::State::too_large: return refuse(431, kHeadTooLargeText);
            case HeadScanner::State::malformed: return refuse(400, kMalformedText);
            case HeadScanner::State::complete: break;
        }
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(kMaxHead));
        // The declared size is the guard's to judge (after the token): no limit until then.
        parser->body_limit(boost::none);
        beast::error_code ec;
        const std::size_t used = parser->put(boost::asio::buffer(readable().data(), length), ec);
        if (ec || !parser->is_header_done()) {
            if (ec == http::error::header_limit) return refuse(431, kHeadTooLargeText);
            // A length that cannot be read is judged like one over the limit.
            if (ec == http::error::bad_content_length) return refuse(413, kBodyTooLargeText);
            if (ec == http::error::bad_transfer_encoding) return refuse(411, kBodyLengthRequiredText);
            return refuse(400, kMalformedText);
        }
        buffer.consume(used);
        phase = Phase::judged;
        return Step::head;
    }

    Step read_body() {
        while (!parser->is_done()) {
            if (buffer.size() == 0) return Step::more;
            beast::error_code ec;
            const std::size_t used = parser->put(buffer.data(), ec);
            buffer.consume(used);
            if (ec == http::error::need_more) return Step::more;
            if (ec == http::error::body_limit) return refuse(413, kBodyTooLargeText);
            if (ec) return refuse(400, "malformed request body");
        }
        phase = Phase::done;
        return Step::request;
    }
};

RequestReader::RequestReader() : impl_(std::make_unique<Impl>()) {}
RequestReader::~RequestReader() = default;

std::span<char> RequestReader::room(std::size_t want) {
    auto space = impl_->buffer.prepare(want);
    return {static_cast<char*>(space.data()), space.size()};
}

void RequestReader::received(std::size_t count) {
    impl_->buffer.commit(count);
    if (count > 0) impl_->begun = true;
}

RequestReader::Step RequestReader::advance() {
    switch (impl_->phase) {
        case Impl::Phase::head: return impl_->read_head();
        case Impl::Phase::judged: return Step::head;
        case Impl::Phase::body: return impl_->read_body();
        case Impl::Phase::done: return Step::request;
        case Impl::Phase::refused: return Step::refused;
    }
    return Step::refused;
}

const Answer& RequestReader::refused() const {
    return impl_->refusal;
}

std::string_view RequestReader::method() const {
    return impl_->parser ? std::string_view(impl_->parser->get().method_string()) : std::string_view();
}

std::string_view RequestReader::target() const {
    return impl_->parser ? std::string_view(impl_->parser->get().target()) : std::string_view();
}

std::optional<std::string_view> RequestReader::field(std::string_view name) const {
    if (!impl_->parser) return std::nullopt;
    const auto& fields = impl_->parser->get();
    const auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return std::string_view(it->value());
}

bool RequestReader::keep_alive() const {
    return impl_->parser && impl_->parser->keep_alive();
}

bool RequestReader::expects_continue() const {
    const auto expect = field("Expect");
    return expect && core::ascii_iequals(trim_spaces(*expect), "100-continue");
}

bool RequestReader::body_pending() const {
    return impl_->parser && impl_->parser->is_header_done() && !impl_->parser->is_done();
}

void RequestReader::read_body(std::uint64_t limit) {
    if (impl_->phase != Impl::Phase::judged) return;
    impl_->parser->body_limit(limit);
    impl_->phase = Impl::Phase::body;
}

std::string RequestReader::take_body() {
    if (!impl_->parser) return {};
    return std::move(impl_->parser->get().body());
}

void RequestReader::next() {
    impl_->parser.reset();
    impl_->scanner.reset();
    impl_->phase = Impl::Phase::head;
    impl_->begun = impl_->buffer.size() > 0;
}

bool RequestReader::begun() const {
    return impl_->begun;
}

Target split_target(std::string_view target) {
    const auto question = target.find('?');
    Target out;
    out.path = percent_decode(target.substr(0, question));
    if (question != std::string_view::npos) out.query = target.substr(question + 1);
    return out;
}

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        const auto eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq), true) != key) continue;
        return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    }
    return std::nullopt;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += plus_is_space && c == '+' ? ' ' : c;
    }
    return out;
}

Judgement judge(const RequestReader& request, const GuardKeys& keys, std::uint64_t max_body) {
    Judgement out;
    // A page from another site (or a rebinding host name) never reaches a command.
    const auto origin = request.field("Origin");
    if (request.field("Host").value_or(std::string_view()) != keys.host || (origin && *origin != keys.origin)) {
        out.answer = refusal(403, "forbidden");
        return out;
    }
    const auto target = split_target(request.target());
    if (request.method() == "GET") {
        if (auto token = query_value(target.query, "token")) {
            if (!same_secret(*token, keys.token)) {
                out.answer = unauthorized(request);
                return out;
            }
            // The tokenised first load: remember the token in a cookie the page's scripts cannot
            // read, and drop it from the address.
            out.trusted = true;
            Answer redirect;
            redirect.status = 302;
            redirect.headers = {{"Set-Cookie", keys.cookie + "=" + keys.token + "; Path=/; HttpOnly; SameSite=Strict"},
                                {"Location", "/"},
                                {"Cache-Control", "no-store"}};
            out.answer = std::move(redirect);
            return out;
        }
    }
    const std::string_view auth = request.field("Authorization").value_or(std::string_view());
    const bool bearer = auth.starts_with("Bearer ") && same_secret(auth.substr(7), keys.token);
    if (!bearer && !same_secret(cookie_value(request.field("Cookie").value_or(std::string_view()), keys.cookie), keys.token)) {
        out.answer = unauthorized(request);
        return out;
    }
    out.trusted = true;
    // The body is judged by its declared size before a byte of it is read; a body of unknown
    // size could not be, so it is refused as well. The connection closes, unread body and all.
    out.answer = body_size_refusal(request, max_body);
    return out;
}

}  // namespace kestrune::desktop::bridge_detail
