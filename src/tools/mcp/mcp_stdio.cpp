#include "tools/mcp/mcp_stdio.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

#include "core/json.hpp"
#include "platform/process.hpp"

namespace kestrune::tools {
namespace mcp_stdio_detail {

namespace process = platform::process;

class StdioChannel : public McpChannel {
public:
    explicit StdioChannel(std::unique_ptr<process::Child> child) : child_(std::move(child)) {}
    ~StdioChannel() override { close(); }

    void start(MessageSink on_message, ClosedSink on_closed) override {
        reader_ = std::thread([this, on_message = std::move(on_message), on_closed = std::move(on_closed)] {
            read_loop(on_message, on_closed);
        });
    }

    core::Status send(const nlohmann::json& message, McpDeadline, const core::CancellationToken&,
                      const Answered&) override {
        std::string line = core::json::dump(message);
        line.push_back('\n');
        std::lock_guard lock(write_mu_);
        if (input_closed_) return core::fail(core::Error("connection closed").with_kind(std::string(kMcpKindClosed)));
        return child_->write_stdin(line);
    }

    void close() override {
        std::call_once(closed_, [this] {
            // A writer blocked on a full pipe (a child that stopped reading) holds the lock: the
            // child is ended first then, which releases the writer.
            if (!write_mu_.try_lock_for(kMcpStdioEndGrace)) {
                (void)child_->kill();
                write_mu_.lock();
            }
            input_closed_ = true;
            child_->close_stdin();
            write_mu_.unlock();
            // A well-behaved server exits once its input ends; the rest of its group is ended
            // either way, so no grandchild is left behind holding our pipe.
            (void)child_->wait_exit(kMcpStdioEndGrace);
            (void)child_->kill();
            reader_stop_.cancel();
            if (reader_.joinable()) reader_.join();
        });
    }

    std::string_view kind() const override { return "Stdio"; }

private:
    void read_loop(const MessageSink& on_message, const ClosedSink& on_closed) {
        for (;;) {
            auto line = child_->read_line(process::Stream::out, std::nullopt, &reader_stop_);
            if (!line) {
                on_closed("failed to read from the server: " + line.error().full_text());
                return;
            }
            if (!*line) {
                on_closed("the server process closed its output");
                return;
            }
            if ((*line)->empty()) continue;
            auto message = core::json::parse(**line);
            // A line that is not JSON (a stray log line) is skipped.
            if (message) on_message(std::move(*message));
        }
    }

    std::unique_ptr<process::Child> child_;
    std::timed_mutex write_mu_;
    bool input_closed_ = false;
    std::once_flag closed_;
    core::CancellationToken reader_stop_;
    std::thread reader_;
};

}  // namespace mcp_stdio_detail

core::Result<std::unique_ptr<McpChannel>> spawn_mcp_stdio_channel(const McpStdioCommand& command) {
    platform::process::Spec spec;
    spec.program = command.program;
    spec.args = command.args;
    spec.env = command.env;
    spec.stdin_mode = platform::process::Stdio::pipe;
    spec.stdout_mode = platform::process::Stdio::pipe;
    spec.stderr_mode = platform::process::Stdio::inherit;
    spec.kill_grace = kMcpStdioEndGrace;
    auto child = TRY(platform::process::Child::spawn(spec));
    return std::unique_ptr<McpChannel>(std::make_unique<mcp_stdio_detail::StdioChannel>(std::move(child)));
}

}  // namespace kestrune::tools
