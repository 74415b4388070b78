// A loopback HTTP/1.1 server that drops a kept connection the way a service does when its idle
// limit ends just as a request goes out: it answers the first request of each connection and keeps
// the connection open; the first request that comes on a connection already used is taken whole and
// the connection closed without a word. Every other request gets the given answer. What each request
// was ("METHOD body"), in arrival order, is recorded.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::test {

class HangUpServer {
public:
    // `content_type` and `body` make the answer: "200 OK" with a Content-Length.
    explicit HangUpServer(std::string content_type = "text/plain", std::string body = "ok");
    ~HangUpServer();
    HangUpServer(const HangUpServer&) = delete;
    HangUpServer& operator=(const HangUpServer&) = delete;

    std::string base_url() const;
    std::string url(const std::string& path) const { return base_url() + path; }

    std::vector<std::string> requests() const;
    // Whether a request on a kept connection was dropped yet.
    bool hung_up() const;

private:
    void accept_loop();
    void serve(int fd);

    std::string answer_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread accepter_;
    std::vector<std::thread> connections_;  // only the accepting thread adds to it
    mutable std::mutex mu_;
    std::vector<int> open_;  // connections not closed yet
    std::vector<std::string> requests_;
    bool hung_up_ = false;
};

}  // namespace kestrune::test
