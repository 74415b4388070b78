// The yardstick of the start-up benchmark: the smallest loopback server of the same HTTP library
// the bridge uses. It prints "listening on PORT" and answers POST /invoke/<name> with "{}".
#include <httplib.h>

#include <cstdio>

int main() {
    httplib::Server server;
    server.Post(R"(/invoke/(.+))",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    std::printf("listening on %d\n", port);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
