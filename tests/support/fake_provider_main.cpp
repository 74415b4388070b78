// kestrune-fake-provider: a scripted stand-in for OpenAI-compatible and Anthropic endpoints, for
// end-to-end tests and load drivers.
//
//   kestrune-fake-provider --port 0 --script FILE [--log FILE] [--streams DIR]
//
// The first line on stdout is the port it listens on (127.0.0.1). The script is a JSON list of
// exchanges; a request gets the first exchange whose "method", "path" and "model" (the "model"
// member of a JSON request body) match, each left out meaning "any", and that still has uses left
// ("times"; unlimited when absent). An exchange answers with:
//   "status" (200), "headers" {name: text}, "delay_ms" before the head,
//   one body source: "stream" (a recorded server-sent-event file, looked up beside the script,
//   then in --streams DIR), "events" [{"event", "data" (text or JSON), "delay_ms"} or {"raw", "delay_ms"}],
//   or "body" (text, or JSON written compactly);
//   "line_ends": "crlf" (a "stream" file sent with CR LF line ends),
//   "content_type", "chunked", "chunk_delay_ms" (pause before every piece but the first),
//   "splits" [byte offsets that re-cut the body], "drop_after" (close the connection after that
//   many body bytes).
// Connections are kept open between requests and closed after 5 s without one.
// Every request is logged as one JSON line (to --log FILE, else stderr), with the client's port of
// its connection ("remote_port"). POST /__script with a new list replaces the script (and its use
// counts) while the server runs.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/fake_http_server.hpp"
#include "support/line_ends.hpp"

#ifndef KESTRUNE_STREAMS_DIR
#define KESTRUNE_STREAMS_DIR ""
#endif

namespace {

using kestrune::test::BodyPiece;
using kestrune::test::FakeHttpServer;
using kestrune::test::RecordedRequest;
using kestrune::test::ScriptedResponse;
using nlohmann::json;
using std::chrono::milliseconds;

struct Exchange {
    std::optional<std::string> method;
    std::optional<std::string> path;
    std::optional<std::string> model;
    std::optional<uint64_t> times;
    uint64_t used = 0;
    ScriptedResponse response;
};

struct ScriptError {
    std::string text;
};

std::string read_file_text(const std::filesystem::path& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path.string();
        return {};
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A recorded stream is sent one event at a time, as a server flushes them.
std::vector<std::string> split_events(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\n\n", start);
        end = end == std::string::npos ? text.size() : end + 2;
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

class Script {
public:
    Script(std::filesystem::path script_dir, std::filesystem::path streams_dir)
        : script_dir_(std::move(script_dir)), streams_dir_(std::move(streams_dir)) {}

    // Replaces the exchanges; on error the old ones stay.
    bool load(const std::string& text, std::string* error, size_t* count = nullptr) {
        json doc = json::parse(text, nullptr, false);
        if (doc.is_discarded()) {
            *error = "script is not valid JSON";
            return false;
        }
        if (doc.is_object() && doc.contains("exchanges")) doc = doc["exchanges"];
        if (!doc.is_array()) {
            *error = "script must be a JSON list of exchanges";
            return false;
        }
        std::vector<Exchange> exchanges;
        for (size_t i = 0; i < doc.size(); ++i) {
            try {
                exchanges.push_back(parse_exchange(doc[i]));
            } catch (const ScriptError& err) {
                *error = fmt::format("exchange {}: {}", i, err.text);
                return false;
            }
        }
        std::lock_guard lock(mu_);
        exchanges_ = std::move(exchanges);
        if (count) *count = exchanges_.size();
        return true;
    }

    // The response for a request and the index of the exchange that gave it (-1: none).
    std::pair<ScriptedResponse, int> answer(const RecordedRequest& req, const std::optional<std::string>& model) {
        std::lock_guard lock(mu_);
        for (size_t i = 0; i < exchanges_.size(); ++i) {
            Exchange& ex = exchanges_[i];
            if (ex.method && *ex.method != req.method) continue;
            if (ex.path && *ex.path != req.path) continue;
            if (ex.model && (!model || *ex.model != *model)) continue;
            if (ex.times && ex.used >= *ex.times) continue;
            ++ex.used;
            return {ex.response, static_cast<int>(i)};
        }
        json err = {{"error",
                     {{"type", "fake_provider_no_match"},
                      {"message", fmt::format("no scripted exchange for {} {} (model {})", req.method, req.path,
                                              model.value_or("none"))}}}};
        return {ScriptedResponse::json(404, err.dump()), -1};
    }

private:
    static std::optional<std::string> opt_text(const json& obj, const char* key) {
        if (!obj.contains(key) || obj[key].is_null()) return std::nullopt;
        if (!obj[key].is_string()) throw ScriptError{fmt::format("\"{}\" must be text", key)};
        return obj[key].get<std::string>();
    }
    static int64_t opt_int(const json& obj, const char* key, int64_t fallback) {
        if (!obj.contains(key) || obj[key].is_null()) return fallback;
        if (!obj[key].is_number_integer() || obj[key].get<int64_t>() < 0)
            throw ScriptError{fmt::format("\"{}\" must be a non-negative integer", key)};
        return obj[key].get<int64_t>();
    }

    Exchange parse_exchange(const json& e) const {
        if (!e.is_object()) throw ScriptError{"an exchange must be an object"};
        Exchange ex;
        ex.method = opt_text(e, "method");
        ex.path = opt_text(e, "path");
        ex.model = opt_text(e, "model");
        if (e.contains("times") && !e["times"].is_null()) ex.times = static_cast<uint64_t>(opt_int(e, "times", 0));

        ScriptedResponse& r = ex.response;
        r.status = static_cast<int>(opt_int(e, "status", 200));
        r.head_delay = milliseconds(opt_int(e, "delay_ms", 0));
        milliseconds chunk_delay(opt_int(e, "chunk_delay_ms", 0));
        bool streamed = false;
        int sources = 0;

        if (auto stream = opt_text(e, "stream")) {
            ++sources;
            std::filesystem::path file = script_dir_ / *stream;
            if (!std::filesystem::exists(file) && !streams_dir_.empty()) file = streams_dir_ / *stream;
            std::string error;
            std::string text = read_file_text(file, &error);
            if (!error.empty()) throw ScriptError{"stream " + *stream + ": " + error};
            const bool crlf = opt_text(e, "line_ends").value_or("lf") == "crlf";
            for (auto& piece : split_events(text)) {
                if (crlf) piece = kestrune::test::crlf_copy(piece);
                r.pieces.push_back({std::move(piece), r.pieces.empty() ? milliseconds{} : chunk_delay});
            }
            streamed = true;
        }
        if (e.contains("events")) {
            ++sources;
            if (!e["events"].is_array()) throw ScriptError{"\"events\" must be a list"};
            for (const auto& ev : e["events"]) {
                if (!ev.is_object()) throw ScriptError{"an event must be an object"};
                milliseconds delay(opt_int(ev, "delay_ms", r.pieces.empty() ? 0 : chunk_delay.count()));
                if (auto raw = opt_text(ev, "raw")) {
                    r.pieces.push_back({*raw, delay});
                    continue;
                }
                kestrune::test::SseEvent sse;
                sse.event = opt_text(ev, "event").value_or("");
                sse.id = opt_text(ev, "id");
                if (!ev.contains("data")) throw ScriptError{"an event needs \"data\" or \"raw\""};
                sse.data = ev["data"].is_string() ? ev["data"].get<std::string>() : ev["data"].dump();
                r.pieces.push_back({sse.encode(), delay});
            }
            streamed = true;
        }
        if (e.contains("body")) {
            ++sources;
            const json& body = e["body"];
            if (body.is_string()) {
                r.pieces.push_back({body.get<std::string>(), {}});
                r.content_type = "text/plain";
            } else {
                r.pieces.push_back({body.dump(), {}});
                r.content_type = "application/json";
            }
        }
        if (sources > 1) throw ScriptError{"use only one of \"stream\", \"events\" and \"body\""};
        if (streamed) {
            r.content_type = "text/event-stream";
            r.chunked = true;
            r.headers.add("Cache-Control", "no-cache");
        }
        if (auto ct = opt_text(e, "content_type")) r.content_type = *ct;
        if (e.contains("chunked")) {
            if (!e["chunked"].is_boolean()) throw ScriptError{"\"chunked\" must be true or false"};
            r.chunked = e["chunked"].get<bool>();
        }
        if (e.contains("headers")) {
            if (!e["headers"].is_object()) throw ScriptError{"\"headers\" must be an object"};
            for (const auto& [name, value] : e["headers"].items()) {
                if (!value.is_string()) throw ScriptError{"header " + name + " must be text"};
                r.headers.set(name, value.get<std::string>());
            }
        }
        if (e.contains("splits")) {
            if (!e["splits"].is_array()) throw ScriptError{"\"splits\" must be a list of byte offsets"};
            std::vector<size_t> cuts;
            for (const auto& s : e["splits"]) {
                if (!s.is_number_unsigned()) throw ScriptError{"\"splits\" must be a list of byte offsets"};
                cuts.push_back(s.get<size_t>());
            }
            r.split_at(cuts, chunk_delay);
        }
        if (e.contains("drop_after") && !e["drop_after"].is_null())
            r.drop_after = static_cast<size_t>(opt_int(e, "drop_after", 0));
        return ex;
    }

    std::filesystem::path script_dir_;
    std::filesystem::path streams_dir_;
    std::mutex mu_;
    std::vector<Exchange> exchanges_;
};

class RequestLog {
public:
    explicit RequestLog(const std::string& path) {
        if (!path.empty()) file_ = std::fopen(path.c_str(), "a");
    }
    ~RequestLog() {
        if (file_) std::fclose(file_);
    }
    bool ok() const { return file_ != nullptr; }

    void write(const RecordedRequest& req, const std::optional<std::string>& model, int matched) {
        json headers = json::object();
        for (const auto& h : req.headers.items()) {
            std::string name = h.name;
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            headers[name] = h.value;
        }
        json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded()) body = req.body;
        std::lock_guard lock(mu_);
        json line = {{"seq", seq_++},
                     {"method", req.method},
                     {"path", req.path},
                     {"target", req.target},
                     {"model", model ? json(*model) : json(nullptr)},
                     {"headers", headers},
                     {"body", body},
                     {"matched", matched >= 0 ? json(matched) : json(nullptr)},
                     {"remote_port", req.remote_port}};
        std::string text = kestrune::core::json::dump(line) + "\n";
        FILE* out = file_ ? file_ : stderr;
        std::fwrite(text.data(), 1, text.size(), out);
        std::fflush(out);
    }

private:
    std::mutex mu_;
    FILE* file_ = nullptr;
    uint64_t seq_ = 0;
};

std::optional<std::string> request_model(const std::string& body) {
    json doc = json::parse(body, nullptr, false);
    if (doc.is_object() && doc.contains("model") && doc["model"].is_string()) return doc["model"].get<std::string>();
    return std::nullopt;
}

int usage(const char* why) {
    std::fprintf(stderr,
                 "kestrune-fake-provider: %s\nusage: kestrune-fake-provider --port N [--script FILE] "
                 "[--log FILE] [--streams DIR]\n",
                 why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long port = -1;
    std::string script_path, log_path, streams_dir = KESTRUNE_STREAMS_DIR;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (arg == "--port" && (v = value())) {
            char* end = nullptr;
            port = std::strtol(v, &end, 10);
            if (!end || *end || port < 0 || port > 65535) return usage("--port takes a number from 0 to 65535");
        } else if (arg == "--script" && (v = value())) {
            script_path = v;
        } else if (arg == "--log" && (v = value())) {
            log_path = v;
        } else if (arg == "--streams" && (v = value())) {
            streams_dir = v;
        } else {
            return usage(("unexpected argument " + arg).c_str());
        }
    }
    if (port < 0) return usage("--port is required");

    std::filesystem::path script_dir =
        script_path.empty() ? std::filesystem::current_path() : std::filesystem::absolute(script_path).parent_path();
    Script script(script_dir, streams_dir);
    if (!script_path.empty()) {
        std::string error;
        std::string text = read_file_text(script_path, &error);
        if (error.empty()) script.load(text, &error);
        if (!error.empty()) {
            std::fprintf(stderr, "kestrune-fake-provider: %s\n", error.c_str());
            return 2;
        }
    }
    RequestLog log(log_path);
    if (!log_path.empty() && !log.ok()) {
        std::fprintf(stderr, "kestrune-fake-provider: cannot open log %s\n", log_path.c_str());
        return 2;
    }

    // Signals are taken by sigwait below; block them before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Connections stay open between requests and close after a spell of idleness, as the
    // services it stands in for do, so a client that keeps its connections is served as it would
    // be there.
    kestrune::test::FakeHttpServerOptions options;
    options.keep_alive = std::chrono::seconds(5);
    FakeHttpServer server(
        static_cast<uint16_t>(port),
        [&](const RecordedRequest& req) {
            if (req.method == "POST" && req.path == "/__script") {
                std::string error;
                size_t count = 0;
                if (!script.load(req.body, &error, &count)) {
                    log.write(req, std::nullopt, -1);
                    return ScriptedResponse::json(400, json({{"error", error}}).dump());
                }
                log.write(req, std::nullopt, -1);
                return ScriptedResponse::json(200, json({{"ok", true}, {"exchanges", count}}).dump());
            }
            auto model = request_model(req.body);
            auto [response, matched] = script.answer(req, model);
            log.write(req, model, matched);
            return response;
        },
        options);
    std::printf("%u\n", server.port());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&signals, &sig);
    server.stop();
    return 0;
}
