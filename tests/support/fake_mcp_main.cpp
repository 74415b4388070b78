// kestrune-fake-mcp: an MCP server that misbehaves on request, for the client's tests and
// benchmarks. It speaks over its standard streams (one JSON message per line), or with --http
// over Streamable HTTP on 127.0.0.1 (endpoint "/mcp"; the first line on stdout is "port N").
//
//   --http                 Streamable HTTP instead of stdio (JSON answers, session "fake-session")
//   --sse                  with --http: answers as event streams opened by a priming event (an id,
//                          "retry: 100", no data); the stream of a "resume" call ends after it and
//                          the answer comes on the GET that names its id as Last-Event-ID
//   --tools N              N tools besides the fixed ones (named "tool-<i>")
//   --page-size K          tools/list pages of K tools, cursor "c<offset>"
//   --repeat-cursor        every page names the same next cursor
//   --protocol V           the revision answered at initialize (default 2025-11-25)
//   --silent-initialize    never answer initialize
//   --silent-list          never answer tools/list
//   --exit-at-once         exit before reading anything
//   --ignore-end           ignore the end of standard input and SIGTERM
//   --grandchild FILE      start a grandchild that shares our output and write its pid to FILE
//   --own-group            with --grandchild: the grandchild moves to a process group of its own
//   --echo-headers         with --http: answer every request with 401 and a body that repeats
//                          the request's headers ("Name: value" lines), as some proxies do
//   --list-changed         send "notifications/tools/list_changed" after the handshake
//   --silent-prompts       never answer prompts/list
//   --ping-idle FILE       send a "ping" request (id "idle-ping") right after the handshake, when
//                          no call is waiting, and write the client's reply to FILE
//
// prompts/list gives "greet" (no arguments, title and extra members a client drops) and "review"
// (arguments "path", required, with title and description, and "focus", without a required
// flag), in pages of one with cursor "p1"; resources/list gives "fake://readme" (text/markdown,
// size 42, annotations) and "fake://logo" (no size, no MIME type).
//
// Fixed tools: "echo" {"message"} -> "Echo: <message>"; "read file" (a name to sanitise);
// "nodesc" (no description); "slow" {"ms"} (over stdio too answered on a thread of its own); "exit" (exits mid-call);
// "ask" (asks the client "ping" and "sampling/createMessage" and answers with both replies); "cancelled" (the request
// ids the client cancelled so far); "headers" (over HTTP: the MCP-Protocol-Version, MCP-Session-Id,
// X-Extra and Last-Event-ID values of the requests so far, the last of each); "resume" ("resumed");
// "arguments" (the call's arguments as JSON text, or "absent"); "flagged" {"message"} (a result
// with "isError" true and the message, "refused" without one). "hold" {"ms"} is answered though not
// listed: over stdio on the reading loop itself, which reads nothing meanwhile, so the client's
// writes fill the pipe.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;

struct Options {
    bool http = false;
    bool sse = false;
    int extra_tools = 0;
    int page_size = 0;
    bool repeat_cursor = false;
    std::string protocol = "2025-11-25";
    bool silent_initialize = false;
    bool silent_list = false;
    bool exit_at_once = false;
    bool ignore_end = false;
    std::string grandchild_file;
    bool own_group = false;
    bool echo_headers = false;
    bool list_changed = false;
    bool silent_prompts = false;
    std::string ping_idle_file;
};

Options g_options;
std::mutex g_mu;
std::vector<json> g_cancelled;
json g_headers = json::object();
std::map<std::string, std::string> g_resumable;  // priming event id -> the event that answers it
int g_next_stream = 0;
std::mutex g_out_mu;

json text_result(const std::string& text) {
    return {{"content", json::array({{{"type", "text"}, {"text", text}}})}};
}

json all_tools() {
    json schema = {{"type", "object"}, {"properties", {{"message", {{"type", "string"}}}}}};
    json tools = json::array();
    tools.push_back({{"name", "echo"}, {"description", "Echoes the message"}, {"inputSchema", schema}});
    tools.push_back({{"name", "read file"}, {"description", "A name with a blank"}, {"inputSchema", {{"type", "object"}}}});
    tools.push_back({{"name", "nodesc"}, {"inputSchema", {{"type", "object"}}}});
    for (const char* name : {"slow", "exit", "ask", "cancelled", "headers", "resume", "arguments", "flagged"})
        tools.push_back({{"name", name}, {"description", name}, {"inputSchema", {{"type", "object"}}}});
    for (int i = 0; i < g_options.extra_tools; ++i)
        tools.push_back({{"name", fmt::format("tool-{}", i)}, {"description", "extra"}, {"inputSchema", {{"type", "object"}}}});
    return tools;
}

json tools_page(const json& params) {
    json tools = all_tools();
    if (g_options.page_size <= 0) return {{"tools", tools}};
    std::size_t offset = 0;
    if (params.is_object() && params.contains("cursor")) offset = std::stoul(params["cursor"].get<std::string>().substr(1));
    json page = json::array();
    for (std::size_t i = offset; i < tools.size() && i < offset + g_options.page_size; ++i) page.push_back(tools[i]);
    json out = {{"tools", page}};
    std::size_t next = offset + g_options.page_size;
    if (g_options.repeat_cursor) out["nextCursor"] = "c0";
    else if (next < tools.size()) out["nextCursor"] = fmt::format("c{}", next);
    return out;
}

json prompts_page(const json& params) {
    json greet = {{"name", "greet"}, {"title", "Greeting"}, {"icons", json::array({{{"src", "x.png"}}})}};
    json review = {{"name", "review"},
                   {"description", "Reviews a file"},
                   {"arguments",
                    json::array({{{"name", "path"}, {"title", "Path"}, {"description", "File to read"}, {"required", true}},
                                 {{"name", "focus"}}})}};
    if (params.is_object() && params.value("cursor", "") == "p1") return {{"prompts", json::array({review})}};
    return {{"prompts", json::array({greet})}, {"nextCursor", "p1"}};
}

json resources_list() {
    return {{"resources",
             json::array({{{"uri", "fake://readme"},
                           {"name", "readme"},
                           {"title", "Read me"},
                           {"description", "What this is"},
                           {"mimeType", "text/markdown"},
                           {"size", 42},
                           {"annotations", {{"priority", 1}}}},
                          {{"uri", "fake://logo"}, {"name", "logo"}}})}};
}

json reply(const json& id, json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }
json error_reply(const json& id, int code, const std::string& message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// Answers one request; nullopt: no answer (silence, or a notification).
std::optional<json> handle(const json& message) {
    const std::string method = message.value("method", "");
    if (!message.contains("id")) {
        if (method == "notifications/cancelled") {
            std::lock_guard lock(g_mu);
            g_cancelled.push_back(message["params"].value("requestId", json()));
        }
        return std::nullopt;
    }
    const json& id = message["id"];
    const json params = message.value("params", json::object());
    if (method == "initialize") {
        if (g_options.silent_initialize) return std::nullopt;
        return reply(id, {{"protocolVersion", g_options.protocol},
                          {"capabilities", {{"tools", {{"listChanged", true}}}, {"prompts", json::object()}, {"resources", json::object()}}},
                          {"serverInfo", {{"name", "kestrune-fake-mcp"}, {"version", "1"}}}});
    }
    if (method == "ping") return reply(id, json::object());
    if (method == "tools/list") {
        if (g_options.silent_list) return std::nullopt;
        return reply(id, tools_page(params));
    }
    if (method == "prompts/list") {
        if (g_options.silent_prompts) return std::nullopt;
        return reply(id, prompts_page(params));
    }
    if (method == "resources/list") return reply(id, resources_list());
    if (method == "tools/call") {
        const std::string name = params.value("name", "");
        const json args = params.value("arguments", json::object());
        if (name == "echo") return reply(id, text_result("Echo: " + args.value("message", "")));
        if (name == "slow") {
            std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 1000)));
            return reply(id, text_result("slept"));
        }
        if (name == "hold") {
            std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 1000)));
            return reply(id, text_result("held"));
        }
        if (name == "exit") std::_Exit(1);
        if (name == "cancelled") {
            std::lock_guard lock(g_mu);
            return reply(id, text_result(json(g_cancelled).dump()));
        }
        if (name == "headers") {
            std::lock_guard lock(g_mu);
            return reply(id, text_result(g_headers.dump()));
        }
        if (name == "resume") return reply(id, text_result("resumed"));
        if (name == "arguments")
            return reply(id, text_result(params.contains("arguments") ? params["arguments"].dump() : "absent"));
        if (name == "flagged") {
            json result = text_result(args.value("message", "refused"));
            result["isError"] = true;
            return reply(id, result);
        }
        return error_reply(id, -32602, "unknown tool " + name);
    }
    return error_reply(id, -32601, "Method not found");
}

void write_line(const json& message) {
    std::lock_guard lock(g_out_mu);
    std::string line = message.dump() + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) std::_Exit(2);
}

void start_grandchild() {
    pid_t pid = ::fork();
    if (pid == 0) {
        // Keeps our standard output open and ignores the polite signals.
        std::signal(SIGTERM, SIG_IGN);
        if (g_options.own_group) ::setpgid(0, 0);
        for (;;) ::pause();
    }
    std::ofstream(g_options.grandchild_file) << pid;
}

int run_stdio() {
    std::string line;
    std::vector<json> pending_asks;  // the "ask" calls waiting for the client's replies
    json ask_replies = json::object();
    while (true) {
        if (!std::getline(std::cin, line)) {
            if (g_options.ignore_end) {
                for (;;) ::pause();
            }
            return 0;
        }
        if (line.empty()) continue;
        json message = json::parse(line, nullptr, false);
        if (message.is_discarded()) continue;
        // A reply of the client to one of our requests.
        if (!message.contains("method") && message.contains("id") && message["id"] == "idle-ping") {
            std::ofstream(g_options.ping_idle_file) << message.dump();
            continue;
        }
        if (!message.contains("method") && message.contains("id") && message["id"].is_string()) {
            ask_replies[message["id"].get<std::string>()] = message;
            if (ask_replies.size() == 2 && !pending_asks.empty()) {
                for (const auto& call : pending_asks) write_line(reply(call["id"], text_result(ask_replies.dump())));
                pending_asks.clear();
                ask_replies = json::object();
            }
            continue;
        }
        if (message.value("method", "") == "tools/call" && message["params"].value("name", "") == "ask") {
            pending_asks.push_back(message);
            write_line({{"jsonrpc", "2.0"}, {"id", "s1"}, {"method", "ping"}});
            write_line({{"jsonrpc", "2.0"}, {"id", "s2"}, {"method", "sampling/createMessage"}, {"params", json::object()}});
            continue;
        }
        if (message.value("method", "") == "tools/call" && message["params"].value("name", "") == "slow") {
            // Answered on a thread of its own, so other calls go on meanwhile.
            std::thread([message] {
                if (auto answer = handle(message)) write_line(*answer);
            }).detach();
            continue;
        }
        if (message.value("method", "") == "notifications/initialized" && g_options.list_changed)
            write_line({{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}});
        if (message.value("method", "") == "notifications/initialized" && !g_options.ping_idle_file.empty())
            write_line({{"jsonrpc", "2.0"}, {"id", "idle-ping"}, {"method", "ping"}});
        if (auto answer = handle(message)) write_line(*answer);
    }
}

void note_headers(const httplib::Request& req) {
    std::lock_guard lock(g_mu);
    for (const char* name : {"MCP-Protocol-Version", "MCP-Session-Id", "X-Extra", "Last-Event-ID"})
        if (req.has_header(name)) g_headers[name] = req.get_header_value(name);
}

int run_http() {
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server.Post("/mcp", [](const httplib::Request& req, httplib::Response& res) {
        json message = json::parse(req.body, nullptr, false);
        if (message.is_discarded()) {
            res.status = 400;
            return;
        }
        note_headers(req);
        if (g_options.echo_headers) {
            std::string echoed = "unauthorized; the request carried:\n";
            for (const auto& [name, value] : req.headers) echoed += name + ": " + value + "\n";
            res.status = 401;
            res.set_content(echoed, "text/plain");
            return;
        }
        if (message.value("method", "") == "initialize") res.set_header("Mcp-Session-Id", "fake-session");
        else if (req.get_header_value("Mcp-Session-Id") != "fake-session") {
            res.status = 400;
            res.set_content("missing session", "text/plain");
            return;
        }
        auto answer = handle(message);
        if (!answer) {
            if (message.contains("id")) {
                // Silence: hold the request open until the client gives up.
                std::this_thread::sleep_for(std::chrono::seconds(60));
            }
            res.status = 202;
            return;
        }
        if (!g_options.sse) {
            res.set_content(answer->dump(), "application/json");
            return;
        }
        std::string stream;
        {
            std::lock_guard lock(g_mu);
            stream = std::to_string(++g_next_stream);
        }
        std::string body = "id: " + stream + "-0\nretry: 100\ndata: \n\n";
        const std::string answer_event = "id: " + stream + "-1\ndata: " + answer->dump() + "\n\n";
        const bool cut = message.value("method", "") == "tools/call" &&
                         message["params"].value("name", "") == "resume";
        if (cut) {
            std::lock_guard lock(g_mu);
            g_resumable[stream + "-0"] = answer_event;
        } else {
            body += answer_event;
        }
        res.set_content(body, "text/event-stream");
    });
    // Resuming a cut stream: the answer it still owed.
    server.Get("/mcp", [](const httplib::Request& req, httplib::Response& res) {
        note_headers(req);
        std::lock_guard lock(g_mu);
        auto it = g_resumable.find(req.get_header_value("Last-Event-ID"));
        if (it == g_resumable.end()) {
            res.status = 405;
            return;
        }
        res.set_content(it->second, "text/event-stream");
        g_resumable.erase(it);
    });
    server.Delete("/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    std::printf("port %d\n", port);
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--http") g_options.http = true;
        else if (a == "--sse") g_options.sse = true;
        else if (a == "--tools") g_options.extra_tools = std::stoi(next());
        else if (a == "--page-size") g_options.page_size = std::stoi(next());
        else if (a == "--repeat-cursor") g_options.repeat_cursor = true;
        else if (a == "--protocol") g_options.protocol = next();
        else if (a == "--silent-initialize") g_options.silent_initialize = true;
        else if (a == "--silent-list") g_options.silent_list = true;
        else if (a == "--exit-at-once") g_options.exit_at_once = true;
        else if (a == "--ignore-end") g_options.ignore_end = true;
        else if (a == "--grandchild") g_options.grandchild_file = next();
        else if (a == "--own-group") g_options.own_group = true;
        else if (a == "--echo-headers") g_options.echo_headers = true;
        else if (a == "--list-changed") g_options.list_changed = true;
        else if (a == "--silent-prompts") g_options.silent_prompts = true;
        else if (a == "--ping-idle") g_options.ping_idle_file = next();
    }
    if (g_options.exit_at_once) return 3;
    if (g_options.ignore_end) std::signal(SIGTERM, SIG_IGN);
    if (!g_options.grandchild_file.empty()) start_grandchild();
    std::ios::sync_with_stdio(false);
    return g_options.http ? run_http() : run_stdio();
}
