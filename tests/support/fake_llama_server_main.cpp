// kestrune-fake-llama-server: a stand-in for llama.cpp's server, started by the app the way it starts
// the real one:
//
//   kestrune-fake-llama-server --model FILE --port N --ctx-size N --cache-type-k T --cache-type-v T
//                              [--chat-template T]
//
// It serves on 127.0.0.1 and the port: GET /v1/models (the model file's name), POST
// /v1/chat/completions (a fixed answer, streamed as server-sent events when "stream" is true), and
// for the tests GET /__args (its arguments as a JSON list) and GET /__env (its LD_LIBRARY_PATH).
// KESTRUNE_FAKE_LLAMA_MODE picks a misbehaviour: "no-bind" (runs without ever listening), "exit"
// (ends at once with code 3), "chatty" (serves, and writes a megabyte to stdout per request).
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

constexpr const char* kAnswerPieces[] = {"Hello from ", "the local model."};

std::string option(const std::vector<std::string>& args, const std::string& name) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) return args[i + 1];
    }
    return {};
}

json chunk(const std::string& model, const json& delta, const json& finish) {
    return {{"id", "chatcmpl-fake"},
            {"object", "chat.completion.chunk"},
            {"created", 1},
            {"model", model},
            {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const char* mode_env = std::getenv("KESTRUNE_FAKE_LLAMA_MODE");
    const std::string mode = mode_env ? mode_env : "serve";
    if (mode == "exit") return 3;
    if (mode == "no-bind") {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const std::string model = std::filesystem::path(option(args, "--model")).filename().string();
    const int port = std::atoi(option(args, "--port").c_str());
    const bool chatty = mode == "chatty";
    auto chatter = [chatty] {
        if (!chatty) return;
        const std::string megabyte(1 << 20, 'x');
        std::fwrite(megabyte.data(), 1, megabyte.size(), stdout);
        std::fflush(stdout);
    };

    httplib::Server server;
    // A server restarted on the port at once must be able to bind it again while connections of
    // the previous one linger.
    server.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.Get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
        chatter();
        res.set_content(json{{"object", "list"}, {"data", json::array({{{"id", model}, {"object", "model"}}})}}.dump(),
                        "application/json");
    });
    server.Get("/__args", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(json(args).dump(), "application/json");
    });
    server.Get("/__env", [&](const httplib::Request&, httplib::Response& res) {
        const char* path = std::getenv("LD_LIBRARY_PATH");
        res.set_content(json{{"LD_LIBRARY_PATH", path ? path : ""}}.dump(), "application/json");
    });
    server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
        chatter();
        const json body = json::parse(req.body, nullptr, false);
        const bool stream = body.is_object() && body.value("stream", false);
        std::string answer;
        for (const char* piece : kAnswerPieces) answer += piece;
        if (!stream) {
            res.set_content(json{{"id", "chatcmpl-fake"},
                                 {"object", "chat.completion"},
                                 {"created", 1},
                                 {"model", model},
                                 {"choices", json::array({{{"index", 0},
                                                           {"message", {{"role", "assistant"}, {"content", answer}}},
                                                           {"finish_reason", "stop"}}})},
                                 {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 4}, {"total_tokens", 9}}}}
                                .dump(),
                            "application/json");
            return;
        }
        std::string events;
        auto event = [&events](const json& data) { events += "data: " + data.dump() + "\n\n"; };
        event(chunk(model, {{"role", "assistant"}, {"content", ""}}, nullptr));
        for (const char* piece : kAnswerPieces) event(chunk(model, {{"content", piece}}, nullptr));
        json last = chunk(model, json::object(), "stop");
        last["usage"] = {{"prompt_tokens", 5}, {"completion_tokens", 4}, {"total_tokens", 9}};
        event(last);
        events += "data: [DONE]\n\n";
        res.set_content(events, "text/event-stream");
    });
    if (!server.listen("127.0.0.1", port)) {
        std::fprintf(stderr, "fake llama-server: cannot listen on port %d\n", port);
        return 1;
    }
    return 0;
}
