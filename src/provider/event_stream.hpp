// The channel of one streamed model call: a bounded queue of 128 StreamEvents between the call's
// decoding task (StreamSender) and its consumer (StreamReceiver). Dropping either end closes the
// channel: the consumer then sees the end after the last event, and a task still sending learns
// that nobody listens any more. While events stream in, the consumer is woken once per gathering
// window for all of them, not once per network read (core/wake_pacer.hpp); or not at all, when it
// drains the stream and the decoding task hands each event over as it sends it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/cancel.hpp"
#include "core/channel.hpp"
#include "core/http.hpp"
#include "provider/stream_event.hpp"

namespace kestrune::provider {

inline constexpr std::size_t kStreamChannelCapacity = 128;
// The longest a streamed event waits in the channel for its consumer's next wake.
inline constexpr std::chrono::milliseconds kStreamGatherWindow{4};

using EventChannel = core::BoundedChannel<StreamEvent>;

class StreamReceiver {
public:
    StreamReceiver() = default;
    explicit StreamReceiver(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}
    StreamReceiver(StreamReceiver&&) noexcept = default;
    StreamReceiver& operator=(StreamReceiver&& other) noexcept;
    StreamReceiver(const StreamReceiver&) = delete;
    StreamReceiver& operator=(const StreamReceiver&) = delete;
    ~StreamReceiver();

    // The next event, waiting for it; nullopt once the stream has ended and every event was
    // taken (or when `cancel` fires while waiting).
    std::optional<StreamEvent> recv(const core::CancellationToken* cancel = nullptr);
    // Like recv with a limit on the wait.
    std::optional<StreamEvent> recv_for(std::chrono::milliseconds limit,
                                        const core::CancellationToken* cancel = nullptr);
    std::optional<StreamEvent> try_recv();
    // Hands every event to `handle`, in order, where it is (core::BoundedChannel::drain): events
    // already taken and those queued on this thread, later ones on the decoding task's own as it
    // sends them, so the stream wakes this thread for none of them. `handle` answers false to
    // stop reading. Returns when it did, when the stream has ended and every event was handled,
    // or when `keep_waiting`, asked each `watch` that passes without an event, answers false.
    void drain(const std::function<bool(StreamEvent&)>& handle, std::chrono::milliseconds watch,
               const std::function<bool()>& keep_waiting);
    // The stream has ended and nothing is left to take.
    bool is_finished() const;
    // Events queued and not yet taken.
    std::size_t queued() const;
    bool valid() const { return channel_ != nullptr; }

private:
    std::shared_ptr<EventChannel> channel_;
    // Taken from the channel together (one lock and one wake-up for all), handed out one by one.
    std::deque<StreamEvent> taken_;
};

class StreamSender {
public:
    enum class Outcome { sent, receiver_gone, cancelled };

    StreamSender() = default;
    explicit StreamSender(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}
    StreamSender(StreamSender&&) noexcept = default;
    StreamSender& operator=(StreamSender&& other) noexcept;
    StreamSender(const StreamSender&) = delete;
    StreamSender& operator=(const StreamSender&) = delete;
    ~StreamSender();

    // Queues an event, waiting while 128 are unread. receiver_gone once the consumer dropped its
    // end; cancelled when `cancel` fires first (the event is then not queued).
    Outcome send(StreamEvent event, const core::CancellationToken* cancel = nullptr);
    // Ends the stream now (the consumer sees the end after the events already queued).
    void close();
    bool valid() const { return channel_ != nullptr; }

    // While a Batch lives, events sent are kept and handed over together when it ends (or when a
    // channel's worth has gathered), waiting for room with the batch's token: a decoding task
    // opens one per network read, so the channel is locked and its reader woken once per read,
    // not once per event.
    class Batch {
    public:
        explicit Batch(StreamSender& sender, const core::CancellationToken* cancel = nullptr)
            : sender_(sender), cancel_(cancel) {
            sender_.batching_ = true;
        }
        ~Batch() {
            sender_.batching_ = false;
            sender_.flush(cancel_);
        }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        StreamSender& sender_;
        const core::CancellationToken* cancel_;
    };

private:
    Outcome flush(const core::CancellationToken* cancel);

    std::shared_ptr<EventChannel> channel_;
    std::vector<StreamEvent> pending_;
    bool batching_ = false;
    bool gone_ = false;
};

struct OpenedStream {
    StreamSender sender;
    StreamReceiver receiver;
};

// Makes the channel of a call that got a success status and puts its Start event in first
// (a fresh id from `ids`, a UUID v7 by default, and the current time).
OpenedStream open_event_stream(core::IdGenerator& ids = core::default_ids());

// Starts the call's decoding task on the runtime's task pool. The task owns the sending end;
// when `body` returns, the channel closes. Returns false when the runtime no longer takes tasks
// (the channel is then closed at once).
bool spawn_decoding_task(StreamSender sender, std::function<void(StreamSender&)> body);

// Decodes a streamed answer whose head came with a success status: opens its channel, has its
// body read a gathering window at a time while deltas stream (the channel's own window, so a
// fast model costs a wake-up and a read per window, not per delta), and runs `body` on a decoding
// task with the response and the sending end. Gives the receiving end.
StreamReceiver decode_answer_body(core::http::Response response,
                                  std::function<void(core::http::Response&, StreamSender&)> body);

// The usual end of a task whose token fired: sends Error {Cancelled, "cancelled"} (waiting for room
// unless the consumer is gone) and closes the channel.
void finish_cancelled(StreamSender& sender);

}  // namespace kestrune::provider
