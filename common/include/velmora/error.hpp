// The system's error value: a message and a chain of causes.
//
// Each layer that an error travels through adds its own context on top
// ("Failed to read TLS ClientHello" over "IO error: EOF"). Log lines and HTTP
// answers show only the outermost message; the exit report of a start-up error
// prints the whole chain.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    // The outermost message: what logs and answers show.
    const std::string& message() const { return message_; }
    // The next error down the chain, or nullptr.
    const Error* cause() const { return cause_.get(); }
    // Every message from the outermost to the root cause.
    std::vector<std::string> chain() const;

    // This error as the cause of a new one carrying `message`.
    Error context(std::string message) const& { return Error(std::move(message), *this); }
    Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;  // shared: errors are copied cheaply
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Adds context to a failed result, passing a success through unchanged.
template <class T>
std::expected<T, Error> with_context(std::expected<T, Error> result, std::string_view message) {
    if (!result) return std::unexpected<Error>(std::move(result.error()).context(std::string(message)));
    return result;
}

}  // namespace velmora

template <>
struct fmt::formatter<velmora::Error> : fmt::formatter<std::string_view> {
    auto format(const velmora::Error& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
