#include "support/hang_up_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "support/free_port.hpp"

namespace kestrune::test {
namespace {

// One request's head and body, or false when the client closed.
bool read_request(int fd, std::string& pending, std::string& request) {
    char buffer[4096];
    for (;;) {
        const size_t head_end = pending.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            size_t length = 0;
            const size_t at = pending.find("Content-Length: ");
            if (at != std::string::npos && at < head_end) length = std::stoul(pending.substr(at + 16));
            if (pending.size() >= head_end + 4 + length) {
                request = pending.substr(0, head_end + 4 + length);
                pending.erase(0, request.size());
                return true;
            }
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

HangUpServer::HangUpServer(std::string content_type, std::string body)
    : answer_("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nContent-Type: " +
              content_type + "\r\n\r\n" + body) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = bind_free_loopback_port(listener_, 16);
    accepter_ = std::thread([this] { accept_loop(); });
}

HangUpServer::~HangUpServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accepter_.join();
    {
        // A connection the client still keeps would hold its thread: it is ended here.
        std::lock_guard lock(mu_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
}

std::string HangUpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool HangUpServer::hung_up() const {
    std::lock_guard lock(mu_);
    return hung_up_;
}

std::vector<std::string> HangUpServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void HangUpServer::accept_loop() {
    for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        {
            std::lock_guard lock(mu_);
            open_.push_back(fd);
        }
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void HangUpServer::serve(int fd) {
    std::string pending;
    std::string request;
    for (int n = 0; read_request(fd, pending, request); ++n) {
        bool hang_up = false;
        {
            std::lock_guard lock(mu_);
            requests_.push_back(request.substr(0, request.find(' ')) + " " + request.substr(request.find("\r\n\r\n") + 4));
            hang_up = n > 0 && !hung_up_;
            if (hang_up) hung_up_ = true;
        }
        if (hang_up) break;  // taken whole, never answered
        if (::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL) < 0) break;
    }
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
    ::close(fd);
}

}  // namespace kestrune::test
