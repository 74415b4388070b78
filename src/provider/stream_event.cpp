#include "provider/stream_event.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace kestrune::provider {

UtcTime utc_now() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

StreamEvent make_start_event(core::IdGenerator& ids) {
    return event::Start{ids.next_id(), utc_now()};
}

StreamEvent make_error_event(const ProviderCallError& error) {
    return event::Error{provider_error_from(error)};
}

StreamEvent make_cancelled_event() {
    return make_error_event(ProviderCallError::cancelled());
}

StreamEvent make_stream_ended_early_event() {
    event::Error cut{provider_error_from(ProviderCallError::other(std::string(kStreamEndedEarlyText)))};
    cut.error.stream_cut = true;
    return cut;
}

std::string describe_event(const StreamEvent& ev) {
    struct Describe {
        std::string operator()(const event::Start& e) const { return fmt::format("Start({})", e.model_call_id); }
        std::string operator()(const event::TextDelta& e) const { return fmt::format("TextDelta({:?})", e.text); }
        std::string operator()(const event::ThinkingDelta& e) const {
            return fmt::format("ThinkingDelta({:?}, signature={})", e.text, e.signature ? *e.signature : "none");
        }
        std::string operator()(const event::ToolCallDelta& e) const {
            return fmt::format("ToolCallDelta({}, name={}, args={:?})", e.tool_call_id, e.name ? *e.name : "none",
                               e.arguments_delta ? *e.arguments_delta : "");
        }
        std::string operator()(const event::ToolCallComplete& e) const {
            return fmt::format("ToolCallComplete({}, {}, {})", e.tool_call_id, e.name,
                               core::json::dump(e.arguments.get()));
        }
        std::string operator()(const event::Usage& e) const {
            return fmt::format("Usage(in={}, out={}{})", e.input_tokens, e.output_tokens,
                               e.estimated ? ", estimated" : "");
        }
        std::string operator()(const event::Finish& e) const {
            if (e.stop_reason) return fmt::format("Finish({}, {})", as_str(e.finish_reason), *e.stop_reason);
            return fmt::format("Finish({})", as_str(e.finish_reason));
        }
        std::string operator()(const event::Completed& e) const {
            return fmt::format("Completed({:?}, {}{}{})", e.text, as_str(e.finish_reason), e.stop_reason ? ", " : "",
                               e.stop_reason.value_or(""));
        }
        std::string operator()(const event::Error& e) const {
            if (e.error.error_type) return fmt::format("Error({}, type={})", e.error.message, *e.error.error_type);
            return fmt::format("Error({})", e.error.message);
        }
    };
    return std::visit(Describe{}, ev);
}

}  // namespace kestrune::provider
