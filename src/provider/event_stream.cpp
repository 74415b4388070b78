#include "provider/event_stream.hpp"

#include "core/log.hpp"
#include "core/thread_pools.hpp"

namespace kestrune::provider {

StreamReceiver& StreamReceiver::operator=(StreamReceiver&& other) noexcept {
    if (this != &other) {
        if (channel_) channel_->close();
        channel_ = std::move(other.channel_);
        taken_ = std::move(other.taken_);
        other.taken_.clear();
    }
    return *this;
}

StreamReceiver::~StreamReceiver() {
    // Nobody reads any more: a sender waiting for room must not wait forever.
    if (channel_) channel_->close();
}

namespace {
std::optional<StreamEvent> take_front(std::deque<StreamEvent>& taken) {
    StreamEvent ev = std::move(taken.front());
    taken.pop_front();
    return ev;
}
}  // namespace

std::optional<StreamEvent> StreamReceiver::recv(const core::CancellationToken* cancel) {
    if (!channel_) return std::nullopt;
    // A cancelled token ends the wait at once, even with events at hand.
    if (cancel && cancel->is_cancelled()) return std::nullopt;
    if (taken_.empty() && !channel_->recv_all(taken_, cancel)) return std::nullopt;
    return take_front(taken_);
}

std::optional<StreamEvent> StreamReceiver::recv_for(std::chrono::milliseconds limit,
                                                    const core::CancellationToken* cancel) {
    if (!channel_) return std::nullopt;
    if (cancel && cancel->is_cancelled()) return std::nullopt;
    if (taken_.empty() && !channel_->recv_all(taken_, cancel, limit)) return std::nullopt;
    return take_front(taken_);
}

std::optional<StreamEvent> StreamReceiver::try_recv() {
    if (!channel_) return std::nullopt;
    if (!taken_.empty()) return take_front(taken_);
    return channel_->try_recv();
}

void StreamReceiver::drain(const std::function<bool(StreamEvent&)>& handle, std::chrono::milliseconds watch,
                           const std::function<bool()>& keep_waiting) {
    if (!channel_) return;
    while (!taken_.empty()) {
        StreamEvent event = std::move(taken_.front());
        taken_.pop_front();
        if (!handle(event)) return;
    }
    channel_->drain(handle, watch, keep_waiting);
}

bool StreamReceiver::is_finished() const {
    return taken_.empty() && (!channel_ || channel_->is_finished());
}

std::size_t StreamReceiver::queued() const {
    return taken_.size() + (channel_ ? channel_->size() : 0);
}

StreamSender& StreamSender::operator=(StreamSender&& other) noexcept {
    if (this != &other) {
        close();
        channel_ = std::move(other.channel_);
        pending_ = std::move(other.pending_);
        other.pending_.clear();
        batching_ = other.batching_;
        gone_ = other.gone_;
    }
    return *this;
}

StreamSender::~StreamSender() {
    close();
}

StreamSender::Outcome StreamSender::send(StreamEvent event, const core::CancellationToken* cancel) {
    if (!channel_ || gone_) return Outcome::receiver_gone;
    if (batching_) {
        pending_.push_back(std::move(event));
        if (pending_.size() >= kStreamChannelCapacity) return flush(cancel);
        return Outcome::sent;
    }
    // Whatever a batch kept goes first, so the order holds.
    if (auto kept = flush(cancel); kept != Outcome::sent) return kept;
    if (channel_->send(std::move(event), cancel)) return Outcome::sent;
    if (cancel && cancel->is_cancelled() && !channel_->is_closed()) return Outcome::cancelled;
    return Outcome::receiver_gone;
}

StreamSender::Outcome StreamSender::flush(const core::CancellationToken* cancel) {
    if (pending_.empty()) return gone_ ? Outcome::receiver_gone : Outcome::sent;
    if (!channel_ || gone_) {
        pending_.clear();
        gone_ = true;
        return Outcome::receiver_gone;
    }
    if (channel_->send_all(pending_, cancel)) return Outcome::sent;
    if (cancel && cancel->is_cancelled() && !channel_->is_closed()) return Outcome::cancelled;
    gone_ = true;
    return Outcome::receiver_gone;
}

void StreamSender::close() {
    flush(nullptr);
    if (channel_) channel_->close();
    channel_.reset();
}

OpenedStream open_event_stream(core::IdGenerator& ids) {
    auto channel = core::make_channel<StreamEvent>(kStreamChannelCapacity);
    channel->pace(kStreamGatherWindow);
    // The channel is empty, so this never waits.
    channel->send(make_start_event(ids));
    return OpenedStream{StreamSender(channel), StreamReceiver(channel)};
}

bool spawn_decoding_task(StreamSender sender, std::function<void(StreamSender&)> body) {
    auto owned = std::make_shared<StreamSender>(std::move(sender));
    bool started = core::runtime::tasks().spawn([owned, body = std::move(body)] {
        body(*owned);
        owned->close();
    });
    if (!started) {
        core::log::warn("kestrune_provider::stream", "stream decoding task not started: runtime is shutting down");
        owned->close();
    }
    return started;
}

StreamReceiver decode_answer_body(core::http::Response response,
                                  std::function<void(core::http::Response&, StreamSender&)> body) {
    OpenedStream opened = open_event_stream();
    auto owned = std::make_shared<core::http::Response>(std::move(response));
    owned->gather_reads(kStreamGatherWindow);
    spawn_decoding_task(std::move(opened.sender),
                        [owned, body = std::move(body)](StreamSender& sender) { body(*owned, sender); });
    return std::move(opened.receiver);
}

void finish_cancelled(StreamSender& sender) {
    sender.send(make_cancelled_event());
    sender.close();
}

}  // namespace kestrune::provider
