#include "bus/adapter/redis_adapter.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include "bus/adapter/redis_stored_format.hpp"
#include "runtime/time.hpp"

namespace qel::bus {

namespace {

constexpr std::array<std::string_view, 7> kRetryableCodes = {"LOADING",     "MOVED",      "ASK",     "TRYAGAIN",
                                                             "CLUSTERDOWN", "MASTERDOWN", "READONLY"};

// Text of a reply string, with invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t len = utf8_sequence_length(s, i);
        if (len == 0) {
            out.append("\xEF\xBF\xBD");
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

AdapterError write_error_from_reply(const redisReply& r) {
    std::string text(reply_text(r));
    if (is_retryable_redis_error_code(reply_error_code(r))) return AdapterError::transient(std::move(text));
    return AdapterError::fatal(std::move(text));
}

// The outcome of MULTI, n XADDs and EXEC: success when EXEC lists an entry id for every XADD.
AdapterResult classify_transaction(const std::vector<RedisReply>& replies, size_t n) {
    if (replies.size() != n + 2) return std::unexpected(AdapterError::fatal("unexpected number of replies"));
    // An error to MULTI or to queueing a command is the server's answer to the transaction.
    for (size_t i = 0; i <= n; ++i)
        if (reply_is_error(*replies[i])) return std::unexpected(write_error_from_reply(*replies[i]));
    const redisReply& exec = *replies[n + 1];
    if (reply_is_error(exec)) return std::unexpected(write_error_from_reply(exec));
    if (exec.type != REDIS_REPLY_ARRAY)
        return std::unexpected(AdapterError::fatal(
            exec.type == REDIS_REPLY_NIL ? "transaction aborted: EXEC returned nil" : "unexpected reply type to EXEC"));
    if (exec.elements != n) return std::unexpected(AdapterError::fatal("unexpected number of results in EXEC"));
    // Commands inside the transaction: the first failing one decides.
    for (size_t i = 0; i < n; ++i) {
        const redisReply& e = *exec.element[i];
        if (reply_is_error(e)) return std::unexpected(write_error_from_reply(e));
        if (!reply_is_text(e)) return std::unexpected(AdapterError::fatal("unexpected reply type to XADD"));
    }
    return {};
}

AdapterError write_error_from_client(const RedisClientError& e) {
    switch (e.kind) {
        case RedisClientError::Kind::Io:
        case RedisClientError::Kind::Timeout: return AdapterError::transient(e.message);
        case RedisClientError::Kind::Protocol:
        case RedisClientError::Kind::Auth: return AdapterError::fatal(e.message);
    }
    return AdapterError::fatal(e.message);
}

std::vector<std::string> ping_command() {
    std::vector<std::string> v;
    v.emplace_back("PING");
    return v;
}

}  // namespace

bool is_retryable_redis_error_code(std::string_view code) {
    return std::find(kRetryableCodes.begin(), kRetryableCodes.end(), code) != kRetryableCodes.end();
}

RedisConnection::Options RedisAdapter::connection_options(const RedisAdapterConfig& config) {
    RedisConnection::Options o;
    o.connect_timeout = std::chrono::milliseconds(1000);
    // A reply is waited for a little longer than the configured command time-out, so that the
    // command's own bound is the one that answers (and at least 500 ms). A fixed 500 ms here cut every
    // command short of a longer configured bound: a poll of two large pages on a loaded machine lost
    // one shard's page to it, though the server was answering.
    const auto command = std::chrono::duration_cast<std::chrono::milliseconds>(config.command_timeout.to_chrono());
    constexpr auto kLater = std::chrono::milliseconds(100);
    const auto reply = command > std::chrono::milliseconds::max() - kLater ? command : command + kLater;
    o.response_timeout = std::max(std::chrono::milliseconds(500), reply);
    o.reconnect_retries = 6;
    o.first_backoff = std::chrono::milliseconds(100);
    return o;
}

Result<std::shared_ptr<RedisAdapter>, AdapterError> RedisAdapter::create(RedisAdapterConfig config) {
    auto settings = parse_redis_url(config.url);
    if (!settings) return std::unexpected(AdapterError::connection(settings.error()));
    return std::make_shared<RedisAdapter>(std::move(config), std::move(*settings));
}

RedisAdapter::RedisAdapter(RedisAdapterConfig config, RedisConnectionSettings settings)
    : config_(std::move(config)), settings_(std::move(settings)) {}

std::shared_ptr<const std::string> RedisAdapter::stream_key(uint16_t shard_id) const {
    {
        std::shared_lock lock(keys_mu_);
        if (auto it = keys_.find(shard_id); it != keys_.end()) return it->second;
    }
    std::unique_lock lock(keys_mu_);
    auto& slot = keys_[shard_id];
    if (!slot) slot = std::make_shared<const std::string>(fmt::format("{}:shard:{}", config_.prefix, shard_id));
    return slot;
}

rt::Task<AdapterResult> RedisAdapter::init() {
    if (connected_.load()) co_return AdapterResult{};
    // Named, not temporaries of the co_await expressions (see the g++ 12 note in runtime/runtime.hpp).
    auto options = connection_options(config_);
    auto opened = co_await RedisConnection::open(settings_, std::move(options));
    if (!opened) co_return std::unexpected(AdapterError::connection(opened.error().message));
    std::shared_ptr<RedisConnection> conn = std::move(*opened);
    auto ping = ping_command();
    auto pong = co_await conn->command(std::move(ping));
    if (!pong) co_return std::unexpected(AdapterError::connection(pong.error().message));
    if (reply_is_error(**pong)) co_return std::unexpected(AdapterError::connection(std::string(reply_text(**pong))));
    conn_.store(std::move(conn));
    connected_.store(true);
    co_return AdapterResult{};
}

rt::Task<BatchResult> RedisAdapter::on_batch(std::shared_ptr<const EventBatch> batch) {
    if (!batch || batch->events.empty()) co_return BatchReceipt{};
    if (!connected_.load()) co_return std::unexpected(AdapterError::shut_down());
    std::shared_ptr<RedisConnection> conn = conn_.load();
    if (!conn) co_return std::unexpected(AdapterError::transient(std::string(kRedisReinitRace)));
    auto key = stream_key(batch->shard_id);

    const size_t n = batch->events.size();
    std::string maxlen = config_.max_stream_len ? std::to_string(*config_.max_stream_len) : std::string();
    std::string prefix = dedup_id_prefix(batch->producer_nonce, batch->shard_id, batch->sequence_start);
    std::string packed;
    {
        size_t estimate = 32 + key->size();
        for (const auto& e : batch->events) estimate += e.raw.size() + key->size() + prefix.size() + 128;
        packed.reserve(estimate);
    }
    std::string_view multi[] = {"MULTI"};
    RedisConnection::append_command(packed, multi);
    std::string payload, dedup;
    std::vector<std::string_view> args;
    args.reserve(11);
    for (size_t i = 0; i < n; ++i) {
        const Event& e = batch->events[i];
        payload.clear();
        payload.reserve(e.raw.size() + 32);
        StoredFormat::encode_into(payload, e.raw.span(), e.insertion_ts, e.shard_id);
        dedup.assign(prefix);
        dedup.push_back(':');
        fmt::format_to(std::back_inserter(dedup), "{}", i);
        args.clear();
        args.push_back("XADD");
        args.push_back(*key);
        if (config_.max_stream_len) {
            args.push_back("MAXLEN");
            args.push_back("~");
            args.push_back(maxlen);
        }
        args.push_back("*");
        args.push_back("d");
        args.push_back(payload);
        args.push_back("dedup_id");
        args.push_back(dedup);
        RedisConnection::append_command(packed, args);
    }
    std::string_view exec[] = {"EXEC"};
    RedisConnection::append_command(packed, exec);

    auto r = co_await rt::timeout(config_.command_timeout.to_chrono(), conn->request(std::move(packed), n + 2));
    if (!r) co_return std::unexpected(AdapterError::transient(std::string(kRedisCommandTimeout)));
    if (!*r) co_return std::unexpected(write_error_from_client(r->error()));
    if (auto failed = classify_transaction(**r, n); !failed) co_return std::unexpected(std::move(failed.error()));
    co_return BatchReceipt{};
}

rt::Task<AdapterResult> RedisAdapter::flush() { co_return AdapterResult{}; }

rt::Task<AdapterResult> RedisAdapter::shutdown() {
    connected_.store(false);
    co_return AdapterResult{};
}

rt::Task<Result<ShardPollResult, AdapterError>> RedisAdapter::poll_shard(uint16_t shard_id,
                                                                         std::optional<std::string> from_id,
                                                                         uint64_t limit) {
    if (!connected_.load()) co_return std::unexpected(AdapterError::shut_down());
    std::shared_ptr<RedisConnection> conn = conn_.load();
    if (!conn) co_return std::unexpected(AdapterError::transient(std::string(kRedisReinitRace)));
    auto key = stream_key(shard_id);

    // One entry beyond the limit tells whether more follow. The server takes COUNT as a signed 64-bit
    // number, so a limit at or near the top of the range asks for the largest count it accepts, which
    // no stream can exceed.
    constexpr uint64_t kMaxCount = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t count = limit >= kMaxCount ? kMaxCount : limit + 1;
    std::vector<std::string> args{"XRANGE", *key,    from_id ? "(" + *from_id : std::string("-"),
                                  "+",      "COUNT", std::to_string(count)};
    auto r = co_await rt::timeout(config_.command_timeout.to_chrono(), conn->command(std::move(args)));
    if (!r) co_return std::unexpected(AdapterError::transient(std::string(kRedisXrangeTimeout)));
    if (!*r) co_return std::unexpected(AdapterError::transient(r->error().message));
    const redisReply& reply = ***r;
    if (reply_is_error(reply)) co_return std::unexpected(AdapterError::transient(std::string(reply_text(reply))));

    ShardPollResult page;
    if (reply.type != REDIS_REPLY_ARRAY) co_return page;
    const size_t examined = static_cast<size_t>(std::min<uint64_t>(limit, reply.elements));
    page.events.reserve(examined);
    for (size_t i = 0; i < examined; ++i) {
        const redisReply& entry = *reply.element[i];
        if (entry.type != REDIS_REPLY_ARRAY || entry.elements < 2 || !reply_is_text(*entry.element[0])) {
            ++page.undecodable;
            continue;
        }
        std::string id = lossy_utf8(reply_text(*entry.element[0]));
        page.next_id = id;  // the last identified entry, even when it is skipped below
        const redisReply& fields = *entry.element[1];
        if (fields.type != REDIS_REPLY_ARRAY) {
            ++page.undecodable;
            continue;
        }
        const redisReply* payload = nullptr;
        const redisReply* dedup = nullptr;
        for (size_t f = 0; f + 1 < fields.elements; f += 2) {
            const redisReply& name = *fields.element[f];
            const redisReply& value = *fields.element[f + 1];
            if (!reply_is_text(name)) continue;
            std::string_view field = reply_text(name);
            if (field == "d") {
                payload = value.type == REDIS_REPLY_STRING ? &value : nullptr;
            } else if (field == "dedup_id") {
                dedup = reply_is_text(value) ? &value : nullptr;
            }
        }
        // An entry without a readable payload is stepped over, and counted so the poller learns of it.
        if (!payload) {
            ++page.undecodable;
            continue;
        }
        auto decoded = StoredFormat::decode(reply_text(*payload));
        if (!decoded) {
            ++page.undecodable;
            continue;
        }
        StoredEvent ev;
        ev.id = std::move(id);
        ev.raw = Bytes::copy_from(decoded->event());
        ev.insertion_ts = decoded->insertion_ts;
        ev.shard_id = decoded->shard_id;
        if (dedup) ev.dedup_id = lossy_utf8(reply_text(*dedup));
        page.events.push_back(std::move(ev));
    }
    page.has_more = reply.elements > limit;
    co_return page;
}

rt::Task<bool> RedisAdapter::is_healthy() {
    if (!connected_.load()) co_return false;
    std::shared_ptr<RedisConnection> conn = conn_.load();
    if (!conn) co_return false;
    // Named, not temporaries of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    auto ping = ping_command();
    auto command = conn->command(std::move(ping));
    auto r = co_await rt::timeout(config_.command_timeout.to_chrono(), std::move(command));
    co_return r&&* r&& reply_is_text(***r);
}

}  // namespace qel::bus
