#include "core/log.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sstream>

namespace kestrune::core::log {
namespace {

std::optional<Level> parse_level(std::string_view s) {
    std::string lower;
    for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    if (lower == "trace") return Level::trace;
    if (lower == "debug") return Level::debug;
    if (lower == "info") return Level::info;
    if (lower == "warn") return Level::warn;
    if (lower == "error") return Level::error;
    if (lower == "off") return Level::off;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

struct State {
    std::mutex mu;
    bool installed = false;
    Filter filter;
    bool color = true;
    std::shared_ptr<spdlog::logger> logger;
    std::string* capture = nullptr;
};

State& state() {
    static State s;
    return s;
}

std::atomic<bool> g_installed{false};

std::string_view level_name(Level l) {
    switch (l) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return " INFO";
        case Level::warn: return " WARN";
        case Level::error: return "ERROR";
        case Level::off: return "  OFF";
    }
    return "?";
}

std::string_view level_color(Level l) {
    switch (l) {
        case Level::trace: return "\x1b[35m";
        case Level::debug: return "\x1b[34m";
        case Level::info: return "\x1b[32m";
        case Level::warn: return "\x1b[33m";
        case Level::error: return "\x1b[31m";
        case Level::off: return "";
    }
    return "";
}

bool needs_quotes(std::string_view v) {
    if (v.empty()) return true;
    for (char c : v)
        if (c == ' ' || c == '"' || c == '=' || c == '\n' || c == '\t') return true;
    return false;
}

void append_quoted(std::string& out, std::string_view v) {
    out.push_back('"');
    for (char c : v) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    bool any = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string_view part = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (part.empty()) continue;
        size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto lvl = parse_level(part)) {
                f.default_level = *lvl;
            } else if (valid_target(part)) {
                f.directives.push_back({std::string(part), Level::trace});
            } else {
                return std::nullopt;
            }
        } else {
            std::string_view target = trim(part.substr(0, eq));
            std::string_view level = trim(part.substr(eq + 1));
            auto lvl = parse_level(level);
            if (!lvl || !valid_target(target)) return std::nullopt;
            f.directives.push_back({std::string(target), *lvl});
        }
        any = true;
    }
    if (!any) return std::nullopt;
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives) {
        if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size())) best = &d;
    }
    Level threshold = best ? best->level : default_level;
    if (threshold == Level::off) return false;
    return static_cast<int>(level) >= static_cast<int>(threshold);
}

Options options_from_env() {
    Options o;
    if (const char* v = std::getenv("SPDLOG_LEVEL")) o.filter_env = std::string(v);
    const char* nc = std::getenv("NO_COLOR");
    o.color = !(nc && *nc);
    return o;
}

static Filter resolve_filter(const Options& options) {
    if (options.filter_env) {
        if (auto f = Filter::parse(*options.filter_env)) return *f;
    }
    return *Filter::parse(kDefaultFilter);
}

bool install(const Options& options, std::string* error) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (s.installed) {
        if (error) *error = "Unable to install global subscriber";
        return false;
    }
    s.filter = resolve_filter(options);
    s.color = options.color;
    s.capture = nullptr;
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    s.logger = std::make_shared<spdlog::logger>("kestrune", sink);
    s.logger->set_pattern("%v");
    s.logger->set_level(spdlog::level::trace);
    s.logger->flush_on(spdlog::level::trace);
    s.installed = true;
    g_installed = true;
    return true;
}

void install_capture(const Options& options, std::string* sink) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.filter = resolve_filter(options);
    s.color = options.color;
    s.capture = sink;
    s.logger.reset();
    s.installed = true;
    g_installed = true;
}

void uninstall() {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.installed = false;
    s.capture = nullptr;
    s.logger.reset();
    g_installed = false;
}

bool enabled(Level level, std::string_view target) {
    if (!g_installed) return false;
    auto& s = state();
    std::lock_guard lock(s.mu);
    return s.installed && s.filter.enabled(level, target);
}

std::string format_line(Level level, std::string_view target, std::string_view message, Fields fields, bool color,
                        int64_t unix_micros) {
    std::time_t secs = static_cast<std::time_t>(unix_micros / 1'000'000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lldZ", static_cast<long long>(unix_micros % 1'000'000));
    std::string out;
    out.reserve(64 + message.size());
    if (color) out += "\x1b[2m";
    out += stamp;
    out += frac;
    if (color) out += "\x1b[0m";
    out.push_back(' ');
    if (color) out += level_color(level);
    out += level_name(level);
    if (color) out += "\x1b[0m";
    out.push_back(' ');
    if (color) out += "\x1b[2m";
    out += target;
    out.push_back(':');
    if (color) out += "\x1b[0m";
    out.push_back(' ');
    out += message;
    for (const auto& f : fields) {
        out.push_back(' ');
        if (color) out += "\x1b[3m";
        out += f.name;
        if (color) out += "\x1b[0m";
        out.push_back('=');
        if (needs_quotes(f.value)) {
            append_quoted(out, f.value);
        } else {
            out += f.value;
        }
    }
    return out;
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
    if (!g_installed) return;
    auto& s = state();
    std::shared_ptr<spdlog::logger> logger;
    bool color;
    {
        std::lock_guard lock(s.mu);
        if (!s.installed || !s.filter.enabled(level, target)) return;
        color = s.color;
        if (s.capture) {
            auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
            *s.capture += format_line(level, target, message, fields, color, micros);
            s.capture->push_back('\n');
            return;
        }
        logger = s.logger;
    }
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::string line = format_line(level, target, message, fields, color, micros);
    if (logger) logger->info(std::string_view(line));
}

}  // namespace kestrune::core::log
