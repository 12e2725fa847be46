#pragma once
// A managed, multiplexed connection to one Redis or Valkey server.
//
// Many tasks issue commands at once over one socket: each request appends its pre-formatted commands
// to the outgoing buffer and waits for its replies, which the server returns in order. The protocol
// layer is hiredis's command formatter and reply reader; the socket is a non-blocking Asio socket
// driven by one I/O task on the runtime, so no thread blocks per command.
//
// When the connection breaks, every waiting request fails with the I/O error and the connection
// reconnects by itself in the background: one attempt at once, then up to `reconnect_retries` more
// with exponential back-off (base 2, from `first_backoff`). Requests made while it reconnects wait for
// the outcome; once a round has failed, the next request starts a new one. Each connect
// authenticates and selects the database again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "bus/adapter/redis_url.hpp"
#include "runtime/runtime.hpp"

struct redisReply;

namespace qel::bus {

struct RedisReplyDeleter {
    void operator()(redisReply* r) const noexcept;
};
// One parsed reply of the server (a hiredis reply tree).
using RedisReply = std::unique_ptr<redisReply, RedisReplyDeleter>;

struct RedisClientError {
    enum class Kind {
        Io,        // the connection failed, closed or could not be made
        Timeout,   // no reply within the connection's reply time-out
        Protocol,  // the server's bytes did not parse as replies
        Auth,      // the server refused AUTH or SELECT while connecting
    };
    Kind kind = Kind::Io;
    std::string message;
};

class RedisConnection {
public:
    struct Options {
        std::chrono::milliseconds connect_timeout{1000};
        std::chrono::milliseconds response_timeout{500};
        unsigned reconnect_retries = 6;
        std::chrono::milliseconds first_backoff{100};
    };

    // Connects once (no retries) on the calling task's runtime, authenticates and selects the database.
    static rt::Task<Result<std::shared_ptr<RedisConnection>, RedisClientError>> open(RedisConnectionSettings settings,
                                                                                     Options options);

    // Closes the socket and stops reconnecting; waiting requests fail.
    ~RedisConnection();
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    // Sends `packed` (one or more formatted commands) in one write and waits for `reply_count` replies.
    rt::Task<Result<std::vector<RedisReply>, RedisClientError>> request(std::string packed, size_t reply_count);
    // One command, formatted from its arguments.
    rt::Task<Result<RedisReply, RedisClientError>> command(std::vector<std::string> args);

    // Appends one command in the wire form (hiredis's formatter).
    static void append_command(std::string& out, std::span<const std::string_view> args);

    // How many connections have been made so far (the first one included).
    uint64_t connect_count() const;

    struct Core;
    explicit RedisConnection(std::shared_ptr<Core> core);

private:
    std::shared_ptr<Core> core_;
};

// Helpers for reading replies.
bool reply_is_error(const redisReply& r);
bool reply_is_text(const redisReply& r);  // a bulk or simple string
std::string_view reply_text(const redisReply& r);
// The error code of an error reply: its first word ("WRONGTYPE", "LOADING", ...).
std::string_view reply_error_code(const redisReply& r);

}  // namespace qel::bus
