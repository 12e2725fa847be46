#include "bus/adapter/redis_connection.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <hiredis/read.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/invariant.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"

namespace qel::bus {

namespace asio = boost::asio;
using Socket = asio::generic::stream_protocol::socket;
using ReplyList = std::vector<RedisReply>;
using RequestResult = Result<ReplyList, RedisClientError>;

void RedisReplyDeleter::operator()(redisReply* r) const noexcept {
    if (r) freeReplyObject(r);
}

bool reply_is_error(const redisReply& r) { return r.type == REDIS_REPLY_ERROR; }
bool reply_is_text(const redisReply& r) { return r.type == REDIS_REPLY_STRING || r.type == REDIS_REPLY_STATUS; }
std::string_view reply_text(const redisReply& r) { return r.str ? std::string_view(r.str, r.len) : std::string_view{}; }
std::string_view reply_error_code(const redisReply& r) {
    std::string_view t = reply_text(r);
    return t.substr(0, t.find(' '));
}

void RedisConnection::append_command(std::string& out, std::span<const std::string_view> args) {
    constexpr size_t kInline = 16;
    std::array<const char*, kInline> argv_inline;
    std::array<size_t, kInline> lens_inline;
    std::vector<const char*> argv_heap;
    std::vector<size_t> lens_heap;
    const char** argv = argv_inline.data();
    size_t* lens = lens_inline.data();
    if (args.size() > kInline) {
        argv_heap.resize(args.size());
        lens_heap.resize(args.size());
        argv = argv_heap.data();
        lens = lens_heap.data();
    }
    for (size_t i = 0; i < args.size(); ++i) {
        argv[i] = args[i].data();
        lens[i] = args[i].size();
    }
    // The sds form of hiredis's formatter: the same wire bytes, without a printf per argument.
    sds cmd = nullptr;
    int n = redisFormatSdsCommandArgv(&cmd, static_cast<int>(args.size()), argv, lens);
    if (n < 0 || cmd == nullptr) QEL_BUG("redis command formatting failed");
    out.append(cmd, static_cast<size_t>(n));
    redisFreeSdsCommand(cmd);
}

namespace {

RedisClientError io_error(std::string m) { return {RedisClientError::Kind::Io, std::move(m)}; }

// What a request gets back: its replies, or the failure that ended the session first. Handed over
// by pointer so that the hand-off never copies or moves the reply list.
struct Outcome {
    ReplyList replies;
    std::optional<RedisClientError> error;
};
using OutcomePtr = std::shared_ptr<Outcome>;

// One pending request: how many replies it waits for, those received so far, and where to send them.
struct Pending {
    size_t expected = 0;
    size_t bytes = 0;  // the request's size on the wire
    OutcomePtr outcome = std::make_shared<Outcome>();
    rt::oneshot::Sender<OutcomePtr> tx;
    Pending(size_t n, size_t b, rt::oneshot::Sender<OutcomePtr> s) : expected(n), bytes(b), tx(std::move(s)) {}
};

}  // namespace

// One socket session. The I/O task owns the socket; requests only touch the buffers under the lock.
//
// A server that stops answering while it keeps the connection (a paused process) would let requests
// pile up here without end: their bytes in the outgoing buffer, their entries in the pending queue,
// each one abandoned by its caller's time-out. So a session has bounds: what it holds unanswered (in
// bytes and in requests), and how many requests in a row may time out. Past either, the session is
// broken as if the connection had dropped: waiting requests fail, the buffers are released, and the
// connection reconnects while the callers' retries take over.
struct Link {
    static constexpr size_t kMaxUnansweredBytes = 32u << 20;
    static constexpr size_t kMaxUnansweredRequests = 4096;
    static constexpr uint32_t kMaxConsecutiveTimeouts = 3;

    Socket socket;
    redisReader* reader = nullptr;

    std::mutex mu;
    std::string out;  // formatted commands not yet handed to the socket
    std::deque<std::shared_ptr<Pending>> pending;
    size_t unanswered_bytes = 0;  // sum of the pending requests' sizes
    uint32_t timeouts_in_a_row = 0;
    bool broken = false;
    RedisClientError broken_error;
    rt::Notify wake;    // more bytes to write
    rt::Notify closed;  // broken from outside the I/O task: it must stop and close the socket

    std::weak_ptr<RedisConnection::Core> core;

    explicit Link(Socket s) : socket(std::move(s)), reader(redisReaderCreate()) {
        if (!reader) QEL_BUG("redis reader allocation failed");
    }
    ~Link() { redisReaderFree(reader); }

    Result<rt::oneshot::Receiver<OutcomePtr>, RedisClientError> submit(std::string_view packed, size_t n) {
        auto [tx, rx] = rt::oneshot::channel<OutcomePtr>();
        bool stalled = false;
        {
            std::lock_guard lock(mu);
            if (broken) return std::unexpected(broken_error);
            stalled = !pending.empty() && (pending.size() >= kMaxUnansweredRequests ||
                                           unanswered_bytes + packed.size() > kMaxUnansweredBytes);
            if (!stalled) {
                pending.push_back(std::make_shared<Pending>(n, packed.size(), std::move(tx)));
                unanswered_bytes += packed.size();
                out.append(packed);
            }
        }
        if (stalled) {
            RedisClientError err = io_error(fmt::format("connection stalled: {} requests ({} bytes) unanswered",
                                                        kMaxUnansweredRequests, kMaxUnansweredBytes));
            fail(err);
            return std::unexpected(std::move(err));
        }
        wake.notify_one();
        return std::move(rx);
    }

    // A request's wait ran out (or was abandoned) before its replies came. Too many in a row: the
    // server is not answering, and the session is broken.
    void note_timeout() {
        bool give_up = false;
        {
            std::lock_guard lock(mu);
            give_up = !broken && ++timeouts_in_a_row >= kMaxConsecutiveTimeouts;
        }
        if (give_up)
            fail(io_error(fmt::format("connection stalled: {} requests in a row timed out", kMaxConsecutiveTimeouts)));
    }

    // Marks the session broken and fails every request still waiting on it. Returns false when it
    // was broken already.
    bool fail(RedisClientError err) {
        std::deque<std::shared_ptr<Pending>> failed;
        std::string released;
        {
            std::lock_guard lock(mu);
            if (broken) return false;
            broken = true;
            broken_error = err;
            failed.swap(pending);
            released.swap(out);
            unanswered_bytes = 0;
        }
        closed.notify_one();
        for (auto& p : failed) {
            p->outcome->error = err;
            (void)p->tx.send(p->outcome);
        }
        return true;
    }

    // Hands one reply to the oldest request; a reply nobody asked for breaks the session.
    bool deliver(RedisReply reply) {
        std::shared_ptr<Pending> done;
        {
            std::lock_guard lock(mu);
            if (pending.empty()) return false;
            auto& front = pending.front();
            front->outcome->replies.push_back(std::move(reply));
            if (front->outcome->replies.size() == front->expected) {
                done = std::move(front);
                pending.pop_front();
                unanswered_bytes -= std::min(unanswered_bytes, done->bytes);
            }
        }
        if (done) (void)done->tx.send(done->outcome);
        return true;
    }
};

struct RedisConnection::Core : std::enable_shared_from_this<RedisConnection::Core> {
    enum class State { Up, Reconnecting, Down, Closed };

    RedisConnectionSettings settings;
    Options options;
    rt::RuntimeHandle runtime;

    std::mutex mu;
    State state = State::Down;
    std::shared_ptr<Link> link;
    rt::JoinHandle<void> link_io;
    rt::JoinHandle<void> reconnect_task;
    RedisClientError last_error;
    rt::Notify changed;  // state left Reconnecting, or the connection closed
    std::atomic<uint64_t> connects{0};

    void on_link_broken(const std::shared_ptr<Link>& l, const RedisClientError& err);
    void start_round_locked();
    void close();
};

namespace {

std::string endpoint_text(const RedisConnectionSettings& s) {
    if (s.transport == RedisConnectionSettings::Transport::Unix) return s.socket_path;
    if (s.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", s.host, s.port);
    return fmt::format("{}:{}", s.host, s.port);
}

// Opens the socket: resolves the host and tries its addresses in order. (Held by pointer: a result
// type that waits under a time-out must be default-constructible, and a socket is not.)
rt::Task<Result<std::unique_ptr<Socket>, RedisClientError>> connect_socket(RedisConnectionSettings settings,
                                                                           asio::any_io_executor ex) {
    using asio::as_tuple;
    using asio::use_awaitable;
    const std::string where = endpoint_text(settings);
    if (settings.transport == RedisConnectionSettings::Transport::Unix) {
        Socket socket(ex);
        asio::generic::stream_protocol::endpoint ep{asio::local::stream_protocol::endpoint(settings.socket_path)};
        auto [ec] = co_await socket.async_connect(ep, as_tuple(use_awaitable));
        if (ec) co_return std::unexpected(io_error(fmt::format("failed to connect to {}: {}", where, ec.message())));
        co_return std::make_unique<Socket>(std::move(socket));
    }
    asio::ip::tcp::resolver resolver(ex);
    // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    const std::string port = std::to_string(settings.port);
    auto [rec, results] = co_await resolver.async_resolve(settings.host, port, as_tuple(use_awaitable));
    if (rec) co_return std::unexpected(io_error(fmt::format("failed to resolve {}: {}", where, rec.message())));
    std::string last = "no address";
    for (const auto& entry : results) {
        Socket socket(ex);
        asio::generic::stream_protocol::endpoint ep{entry.endpoint()};
        auto [ec] = co_await socket.async_connect(ep, as_tuple(use_awaitable));
        if (!ec) {
            boost::system::error_code ignored;
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            co_return std::make_unique<Socket>(std::move(socket));
        }
        last = ec.message();
    }
    co_return std::unexpected(io_error(fmt::format("failed to connect to {}: {}", where, last)));
}

rt::Task<void> link_reader(std::shared_ptr<Link> l) {
    std::vector<char> buf(size_t{64} * 1024);
    for (;;) {
        auto [ec, n] = co_await l->socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            l->fail(io_error(ec == asio::error::eof ? std::string("connection closed by the server")
                                                    : fmt::format("connection lost: {}", ec.message())));
            co_return;
        }
        // The reader compacts its buffer after every reply once 1 KiB has been consumed, which costs
        // a move of everything still buffered; feeding small slices keeps that move small when one
        // read brings many short replies (a transaction's QUEUED lines and entry ids).
        constexpr size_t kFeedSlice = 2048;
        for (size_t off = 0; off < n; off += kFeedSlice) {
            if (redisReaderFeed(l->reader, buf.data() + off, std::min(kFeedSlice, n - off)) != REDIS_OK) {
                l->fail({RedisClientError::Kind::Protocol, fmt::format("protocol error: {}", l->reader->errstr)});
                co_return;
            }
            for (;;) {
                void* r = nullptr;
                if (redisReaderGetReply(l->reader, &r) != REDIS_OK) {
                    l->fail({RedisClientError::Kind::Protocol, fmt::format("protocol error: {}", l->reader->errstr)});
                    co_return;
                }
                if (r == nullptr) break;
                if (!l->deliver(RedisReply(static_cast<redisReply*>(r)))) {
                    l->fail({RedisClientError::Kind::Protocol, "protocol error: a reply that no request asked for"});
                    co_return;
                }
            }
        }
    }
}

rt::Task<void> link_writer(std::shared_ptr<Link> l) {
    std::string buf;
    for (;;) {
        auto next = l->wake.notified();
        {
            std::lock_guard lock(l->mu);
            if (l->broken) co_return;
            buf.swap(l->out);
        }
        if (buf.empty()) {
            co_await next.wait();
            continue;
        }
        auto [ec, n] = co_await asio::async_write(l->socket, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) {
            l->fail(io_error(fmt::format("connection lost: {}", ec.message())));
            co_return;
        }
        buf.clear();
    }
}

rt::Task<void> link_io(std::shared_ptr<Link> l) {
    using namespace asio::experimental::awaitable_operators;
    try {
        // Broken from outside (a stalled server): the reader and writer are cancelled, even a write
        // that waits on a full socket buffer.
        co_await (link_reader(l) || link_writer(l) || l->closed.wait());
    } catch (...) {
    }
    l->fail(io_error("connection closed"));
    boost::system::error_code ignored;
    l->socket.close(ignored);
    if (auto core = l->core.lock()) core->on_link_broken(l, l->broken_error);
}

// Waits for the replies of a request submitted on a link, at most the reply time-out.
rt::Task<RequestResult> await_replies(rt::oneshot::Receiver<OutcomePtr> rx, std::chrono::milliseconds bound) {
    auto r = co_await rt::timeout(bound, rx.recv());
    if (!r) co_return std::unexpected(RedisClientError{RedisClientError::Kind::Timeout, "response timed out"});
    if (!*r) co_return std::unexpected(io_error("connection closed"));
    Outcome& got = ***r;
    if (got.error) co_return std::unexpected(std::move(*got.error));
    co_return std::move(got.replies);
}

// Waits for the replies of a request submitted on `l`. A wait that ends without an outcome, by its own
// time-out or because the caller gave up on it, counts against the session; an answer resets the count.
rt::Task<RequestResult> await_on_link(std::shared_ptr<Link> l, rt::oneshot::Receiver<OutcomePtr> rx,
                                      std::chrono::milliseconds bound) {
    struct Watch {
        Link& link;
        bool answered = false;
        ~Watch() {
            if (!answered) link.note_timeout();
        }
    } watch{*l};
    auto r = co_await await_replies(std::move(rx), bound);
    if (r || r.error().kind != RedisClientError::Kind::Timeout) {
        watch.answered = true;
        if (r) {
            std::lock_guard lock(l->mu);
            l->timeouts_in_a_row = 0;
        }
    }
    co_return r;
}

rt::Task<RequestResult> link_request(std::shared_ptr<Link> l, std::string packed, size_t n,
                                     std::chrono::milliseconds bound) {
    auto rx = l->submit(packed, n);
    if (!rx) co_return std::unexpected(rx.error());
    co_return co_await await_on_link(std::move(l), std::move(*rx), bound);
}

struct Connected {
    std::shared_ptr<Link> link;
    rt::JoinHandle<void> io;
};

// One connection attempt: socket, I/O task, then AUTH and SELECT as the settings ask.
rt::Task<Result<Connected, RedisClientError>> connect_once(const RedisConnectionSettings& settings,
                                                           const RedisConnection::Options& options,
                                                           rt::RuntimeHandle runtime,
                                                           std::weak_ptr<RedisConnection::Core> core) {
    auto sock = co_await rt::timeout(options.connect_timeout, connect_socket(settings, runtime.executor()));
    if (!sock)
        co_return std::unexpected(
            io_error(fmt::format("failed to connect to {}: connection attempt timed out", endpoint_text(settings))));
    if (!*sock) co_return std::unexpected(sock->error());

    auto link = std::make_shared<Link>(std::move(***sock));
    link->core = std::move(core);
    Connected c{link, rt::spawn(runtime, link_io(link))};
    auto give_up = [&](RedisClientError e) -> Result<Connected, RedisClientError> {
        link->fail(io_error("connection closed"));
        c.io.abort();
        return std::unexpected(std::move(e));
    };

    std::string hello;
    size_t replies = 0;
    if (settings.password) {
        std::vector<std::string_view> args{"AUTH"};
        if (settings.username) args.push_back(*settings.username);
        args.push_back(*settings.password);
        RedisConnection::append_command(hello, args);
        ++replies;
    }
    std::string db_text = std::to_string(settings.db);
    if (settings.db != 0) {
        std::string_view args[] = {"SELECT", db_text};
        RedisConnection::append_command(hello, args);
        ++replies;
    }
    if (replies > 0) {
        auto r = co_await link_request(link, std::move(hello), replies, options.response_timeout);
        if (!r) co_return give_up(r.error());
        for (size_t i = 0; i < r->size(); ++i) {
            const redisReply& rep = *(*r)[i];
            if (reply_is_error(rep)) {
                bool is_auth = settings.password && i == 0;
                co_return give_up({RedisClientError::Kind::Auth,
                                   fmt::format("{} failed: {}", is_auth ? "AUTH" : "SELECT", reply_text(rep))});
            }
        }
    }
    co_return std::move(c);
}

rt::Task<void> reconnect_round(std::weak_ptr<RedisConnection::Core> weak) {
    std::chrono::milliseconds delay{0};
    unsigned retries = 0;
    for (;;) {
        if (delay.count() > 0) co_await rt::sleep(delay);
        auto core = weak.lock();
        if (!core) co_return;
        auto r = co_await connect_once(core->settings, core->options, core->runtime, weak);
        std::unique_lock lock(core->mu);
        if (core->state != RedisConnection::Core::State::Reconnecting) {
            lock.unlock();
            if (r) {
                r->link->fail(io_error("connection closed"));
                r->io.abort();
            }
            co_return;
        }
        if (r) {
            core->link = r->link;
            core->link_io = std::move(r->io);
            core->state = RedisConnection::Core::State::Up;
            core->connects.fetch_add(1, std::memory_order_relaxed);
            lock.unlock();
            core->changed.notify_all();
            co_return;
        }
        core->last_error = r.error();
        if (retries >= core->options.reconnect_retries) {
            core->state = RedisConnection::Core::State::Down;
            lock.unlock();
            core->changed.notify_all();
            co_return;
        }
        delay = core->options.first_backoff * (1LL << retries);
        ++retries;
    }
}

}  // namespace

void RedisConnection::Core::start_round_locked() {
    state = State::Reconnecting;
    reconnect_task = rt::spawn(runtime, reconnect_round(weak_from_this()));
}

void RedisConnection::Core::on_link_broken(const std::shared_ptr<Link>& l, const RedisClientError& err) {
    {
        std::lock_guard lock(mu);
        if (state != State::Up || link != l) return;
        link.reset();
        link_io.detach();
        last_error = err;
        start_round_locked();
    }
    changed.notify_all();
}

void RedisConnection::Core::close() {
    std::shared_ptr<Link> l;
    rt::JoinHandle<void> io, round;
    {
        std::lock_guard lock(mu);
        state = State::Closed;
        l = std::move(link);
        io = std::move(link_io);
        round = std::move(reconnect_task);
    }
    if (l) l->fail(io_error("connection closed"));
    io.abort();
    round.abort();
    changed.notify_all();
}

RedisConnection::RedisConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

RedisConnection::~RedisConnection() { core_->close(); }

uint64_t RedisConnection::connect_count() const { return core_->connects.load(std::memory_order_relaxed); }

rt::Task<Result<std::shared_ptr<RedisConnection>, RedisClientError>> RedisConnection::open(
    RedisConnectionSettings settings, Options options) {
    auto runtime = rt::RuntimeHandle::current();
    if (!runtime) co_return std::unexpected(io_error("no runtime to run the connection on"));
    auto core = std::make_shared<Core>();
    core->settings = std::move(settings);
    core->options = options;
    core->runtime = *runtime;
    auto r = co_await connect_once(core->settings, core->options, core->runtime, core);
    if (!r) co_return std::unexpected(r.error());
    {
        std::lock_guard lock(core->mu);
        core->link = r->link;
        core->link_io = std::move(r->io);
        core->state = Core::State::Up;
        core->connects.fetch_add(1, std::memory_order_relaxed);
    }
    co_return std::make_shared<RedisConnection>(std::move(core));
}

rt::Task<RequestResult> RedisConnection::request(std::string packed, size_t reply_count) {
    std::shared_ptr<Core> core = core_;
    bool waited_for_round = false;
    for (;;) {
        std::shared_ptr<Link> l;
        std::optional<rt::Notified> next;
        {
            std::lock_guard lock(core->mu);
            switch (core->state) {
                case Core::State::Up: l = core->link; break;
                case Core::State::Closed: co_return std::unexpected(io_error("connection closed"));
                case Core::State::Down:
                    // The last round failed. A request that already waited for one reports its
                    // failure; a new request starts another round.
                    if (waited_for_round) co_return std::unexpected(core->last_error);
                    core->start_round_locked();
                    [[fallthrough]];
                case Core::State::Reconnecting:
                    next.emplace(core->changed.notified());
                    waited_for_round = true;
                    break;
            }
        }
        if (l) {
            auto rx = l->submit(packed, reply_count);
            if (rx) co_return co_await await_on_link(std::move(l), std::move(*rx), core->options.response_timeout);
            // The session broke just before this request reached it, so nothing was sent: the request
            // waits for the reconnection like one made while reconnecting (once).
            if (waited_for_round) co_return std::unexpected(rx.error());
            {
                std::lock_guard lock(core->mu);
                if (core->state == Core::State::Up && core->link == l) next.emplace(core->changed.notified());
            }
            waited_for_round = true;
            if (next) co_await next->wait();
            continue;
        }
        co_await next->wait();
    }
}

rt::Task<Result<RedisReply, RedisClientError>> RedisConnection::command(std::vector<std::string> args) {
    std::vector<std::string_view> views(args.begin(), args.end());
    std::string packed;
    append_command(packed, views);
    auto r = co_await request(std::move(packed), 1);
    if (!r) co_return std::unexpected(r.error());
    co_return std::move(r->front());
}

}  // namespace qel::bus
