// Result<T> and Error: every fallible function returns a value or an Error that carries its
// own text followed by the chain of causes that led to it (outermost first).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::core {

struct Failure;  // core/failure.hpp: what failed, as a code and its values

class Error {
public:
    Error() = default;
    explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

    // The error's own text, without its causes.
    const std::string& message() const { return message_; }
    // Causes from the outermost to the innermost.
    const std::vector<std::string>& causes() const { return causes_; }
    // A numeric code carried along (SQLite result codes, errno, HTTP status); 0 when none.
    int code() const { return code_; }
    // A short machine tag some callers branch on ("timeout", "cancelled", "not_found"...).
    const std::string& kind() const { return kind_; }

    Error& with_kind(std::string kind) & { kind_ = std::move(kind); return *this; }
    Error&& with_kind(std::string kind) && { kind_ = std::move(kind); return std::move(*this); }

    // What failed as data for the page (a code and its values); null when nothing more precise
    // than the text is known. Context added around the error keeps it.
    const Failure* failure() const { return failure_.get(); }
    const std::shared_ptr<const Failure>& failure_ptr() const { return failure_; }
    Error& with_failure(std::shared_ptr<const Failure> failure) & {
        failure_ = std::move(failure);
        return *this;
    }
    Error&& with_failure(std::shared_ptr<const Failure> failure) && {
        failure_ = std::move(failure);
        return std::move(*this);
    }

    // Wraps this error under a new outer message: the old message becomes the first cause.
    Error context(std::string outer) const& { Error e = *this; return std::move(e).context(std::move(outer)); }
    Error context(std::string outer) && {
        causes_.insert(causes_.begin(), std::move(message_));
        message_ = std::move(outer);
        return std::move(*this);
    }
    // Appends an innermost cause.
    Error& add_cause(std::string cause) & { causes_.push_back(std::move(cause)); return *this; }
    Error&& add_cause(std::string cause) && { causes_.push_back(std::move(cause)); return std::move(*this); }

    // The full-chain form: message, then ": " and each cause from outermost to innermost.
    std::string full_text() const {
        std::string out = message_;
        for (const auto& c : causes_) {
            out += ": ";
            out += c;
        }
        return out;
    }

private:
    std::string message_;
    std::vector<std::string> causes_;
    int code_ = 0;
    std::string kind_;
    std::shared_ptr<const Failure> failure_;
};

// A std::expected that cannot be dropped: discarding a returned Result is a build error, so every
// failure is either handled, passed on with TRY, or let go on purpose through ignore_error.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using Expected = std::expected<T, Error>;
    using Expected::Expected;

    constexpr Result() = default;
    // A plain std::expected with the same types converts back, so code that builds one still
    // returns it as a Result.
    constexpr Result(const Expected& other) : Expected(other) {}
    constexpr Result(Expected&& other) : Expected(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline Status ok() { return {}; }

}  // namespace kestrune::core

// TRY(expr): evaluates a Result; on error returns it from the enclosing function, otherwise
// yields the value (a GNU statement expression; void results yield nothing).
#define TRY(...)                                                                        \
    ({                                                                                  \
        auto&& kestrune_try_result_ = (__VA_ARGS__);                                    \
        if (!kestrune_try_result_.has_value())                                          \
            return ::std::unexpected<::kestrune::core::Error>(                          \
                ::std::move(kestrune_try_result_).error());                             \
        ::std::move(kestrune_try_result_).value();                                      \
    })

// TRY_CTX(expr, "outer text"): like TRY, but the error is wrapped under an outer message.
#define TRY_CTX(expr, outer)                                                            \
    ({                                                                                  \
        auto&& kestrune_try_result_ = (expr);                                           \
        if (!kestrune_try_result_.has_value())                                          \
            return ::std::unexpected<::kestrune::core::Error>(                          \
                ::std::move(kestrune_try_result_).error().context(outer));              \
        ::std::move(kestrune_try_result_).value();                                      \
    })
