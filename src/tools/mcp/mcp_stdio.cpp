#include "tools/mcp/mcp_stdio.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "platform/process.hpp"
#include "security/redact.hpp"

namespace kestrune::tools {
namespace mcp_stdio_detail {

namespace process = platform::process;

// How long the channel's own reader stands by once callers have read the stream themselves: it
// takes the stream back only after this long without a caller reading, so calls coming one
// after another never hand it back and forth, while a request or notification the server sends
// between calls waits at most about twice this long.
constexpr std::chrono::milliseconds kReaderStandBy{50};

class StdioChannel : public McpChannel {
public:
    StdioChannel(std::unique_ptr<process::Child> child, std::shared_ptr<McpErrorOutput> error_output)
        : child_(std::move(child)), error_output_(std::move(error_output)) {
        error_reader_ = std::thread([this] { pass_error_output(); });
    }
    ~StdioChannel() override { close(); }

    void start(MessageSink on_message, ClosedSink on_closed, LeadFreeSink on_lead_free) override {
        on_message_ = std::move(on_message);
        on_closed_ = std::move(on_closed);
        on_lead_free_ = std::move(on_lead_free);
        reader_ = std::thread([this] { reader_main(); });
    }

    core::Status send(const nlohmann::json& message, McpDeadline, const core::CancellationToken&,
                      const Answered&) override {
        std::string line = core::json::dump(message);
        line.push_back('\n');
        std::lock_guard lock(write_mu_);
        if (input_closed_) return core::fail(core::Error("connection closed").with_kind(std::string(kMcpKindClosed)));
        return child_->write_stdin(line);
    }

    bool take_lead() override {
        std::lock_guard lock(lead_mu_);
        if (holder_ == Holder::none && !stopping_) {
            holder_ = Holder::caller;
            ++caller_leads_;
            return true;
        }
        if (holder_ == Holder::reader && !step_aside_asked_) {
            step_aside_asked_ = true;
            child_->interrupt_read(process::Stream::out);
        }
        return false;
    }

    core::Status read_as_lead(McpDeadline deadline, const core::CancellationToken& cancel) override {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return core::fail(core::Error("request timed out").with_kind(std::string(kMcpKindTimeout)));
        return read_message(left, &cancel);
    }

    void drop_lead() override {
        std::lock_guard lock(lead_mu_);
        holder_ = Holder::none;
    }

    void close() override {
        std::call_once(closed_, [this] {
            {
                // Whoever reads the stream stops now: the reader for good, a caller to find its
                // call failed as closed.
                std::lock_guard lock(lead_mu_);
                stopping_ = true;
            }
            standby_.notify_all();
            child_->interrupt_read(process::Stream::out);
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
            if (reader_.joinable()) reader_.join();
            // Everything below the keeper has ended, so the standard error has too.
            if (error_reader_.joinable()) error_reader_.join();
        });
    }

    std::string_view kind() const override { return "Stdio"; }

private:
    enum class Holder { none, reader, caller };

    // Reads one line and hands it on. A line that is not JSON (a stray log line) is skipped.
    core::Status read_message(std::optional<std::chrono::milliseconds> limit, const core::CancellationToken* cancel) {
        auto line = child_->read_line(process::Stream::out, limit, cancel);
        if (!line) {
            const std::string& kind = line.error().kind();
            if (kind == kMcpKindTimeout || kind == kMcpKindCancelled || kind == process::kInterruptedText)
                return core::fail(std::move(line).error());
            return ended("failed to read from the server: " + line.error().full_text());
        }
        if (!*line) return ended("the server process closed its output");
        if ((*line)->empty()) return core::ok();
        auto message = core::json::parse(**line);
        if (message) on_message_(std::move(*message));
        return core::ok();
    }

    // The server's standard error, as it comes: on to ours, as it always went, and kept.
    void pass_error_output() {
        for (;;) {
            auto bytes = child_->read(process::Stream::err);
            if (!bytes || bytes->empty()) return;
            [[maybe_unused]] auto n = std::fwrite(bytes->data(), 1, bytes->size(), stderr);
            if (error_output_) error_output_->append(*bytes);
        }
    }

    // The stream has ended: the connection is reported closed once, whoever read the end.
    core::Status ended(std::string reason) {
        if (!ended_.exchange(true)) on_closed_(reason);
        return core::fail(core::Error(std::move(reason)).with_kind(std::string(kMcpKindClosed)));
    }

    // The channel's own reader: it reads while no caller does (the server's requests and
    // notifications between calls, the end of a server that dies while idle) and steps aside as
    // soon as a caller asks for the stream.
    void reader_main() {
        for (;;) {
            {
                std::unique_lock lock(lead_mu_);
                // Stands by for one whole spell in which no caller took the stream.
                for (;;) {
                    if (stopping_ || ended_.load()) return;
                    const uint64_t seen = caller_leads_;
                    standby_.wait_for(lock, kReaderStandBy);
                    if (stopping_ || ended_.load()) return;
                    if (holder_ == Holder::none && caller_leads_ == seen) break;
                }
                holder_ = Holder::reader;
                step_aside_asked_ = false;
            }
            core::Status read = core::ok();
            while (read) read = read_message(std::nullopt, nullptr);
            {
                std::lock_guard lock(lead_mu_);
                holder_ = Holder::none;
            }
            // A caller asked for the stream and may be waiting for it.
            if (read.error().kind() == process::kInterruptedText) on_lead_free_();
        }
    }

    std::unique_ptr<process::Child> child_;
    std::shared_ptr<McpErrorOutput> error_output_;
    std::thread error_reader_;
    MessageSink on_message_;
    ClosedSink on_closed_;
    LeadFreeSink on_lead_free_;

    std::timed_mutex write_mu_;
    bool input_closed_ = false;
    std::once_flag closed_;

    // Who reads the server's output right now, and how often callers have taken it.
    std::mutex lead_mu_;
    std::condition_variable standby_;
    Holder holder_ = Holder::none;
    bool step_aside_asked_ = false;
    uint64_t caller_leads_ = 0;
    bool stopping_ = false;
    std::atomic<bool> ended_{false};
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
    spec.stderr_mode = platform::process::Stdio::pipe;
    spec.cwd = command.cwd;
    spec.kill_grace = kMcpStdioEndGrace;
    // Whatever the server starts, in whatever group or session, ends with it and with us.
    spec.keeper = true;
    auto child = TRY(platform::process::Child::spawn(spec));
    return std::unique_ptr<McpChannel>(
        std::make_unique<mcp_stdio_detail::StdioChannel>(std::move(child), command.error_output));
}

void McpErrorOutput::append(std::string_view bytes) {
    std::lock_guard lock(mu_);
    kept_.append(bytes);
    if (kept_.size() > kKeptBytes) kept_.erase(0, kept_.size() - kKeptBytes);
}

std::string McpErrorOutput::tail() const {
    std::string kept;
    {
        std::lock_guard lock(mu_);
        kept = kept_;
    }
    // Cut by the limit: the first line is a part of one, unless it is all there is.
    if (kept.size() == kKeptBytes) {
        if (auto newline = kept.find('\n'); newline != std::string::npos && newline + 1 < kept.size())
            kept.erase(0, newline + 1);
    }
    std::string out;
    std::size_t start = 0;
    while (start < kept.size()) {
        std::size_t end = kept.find('\n', start);
        if (end == std::string::npos) end = kept.size();
        std::string_view line(kept.data() + start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (!line.empty()) {
            if (!out.empty()) out += " / ";
            out.append(line);
        }
        start = end + 1;
    }
    return security::redact_text(core::unicode::repair_utf8(out));
}

}  // namespace kestrune::tools
