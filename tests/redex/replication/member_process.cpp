#include "redex/replication/member_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/xxh3.hpp"
#include "redex/file_support.hpp"
#include "redex/manager.hpp"
#include "redex/replication/catchup.hpp"
#include "redex/replication/engine.hpp"
#include "redex/replication/member_standard.hpp"
#include "support/wait.hpp"
#include "zere/connect/connect.hpp"
#include "zere/connect/redial.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/peers.hpp"

extern char** environ;

namespace qel::redex::replication::process {

namespace fs = std::filesystem;

namespace {

constexpr int kReportFd = 3;

std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::mutex report_lock;
void report(const std::string& line) {
    std::lock_guard g(report_lock);
    const std::string l = line + "\n";
    (void)!::write(kReportFd, l.data(), l.size());
}

}  // namespace

std::vector<uint8_t> member_payload(uint64_t seq, uint64_t seed, uint64_t salt) {
    const std::string head = fmt::format("seq {} seed {} salt {};", seq, seed, salt);
    std::vector<uint8_t> v(head.begin(), head.end());
    const size_t extra = static_cast<size_t>((seq * 977 + seed * 131 + salt * 7) % 2500);
    for (size_t i = 0; i < extra; ++i) v.push_back(static_cast<uint8_t>(seq * 31 + seed * 17 + salt + i * 7));
    return v;
}

uint64_t payload_hash(const std::vector<uint8_t>& payload) { return xxh3_64(std::span<const uint8_t>(payload)); }

uint64_t wall_ms() {
    // The kernel's clock, not the C library's: a member run under libfaketime stamps its events on
    // the same clock as the others.
    timespec ts{};
    (void)::syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000;
}

// ---- the member -----------------------------------------------------------------------------------

namespace {

// The system clocks with the wall clock read `offset_ns` ahead (negative: behind).
class WallOffsetClock final : public rt::NodeClock {
public:
    WallOffsetClock(std::shared_ptr<rt::NodeClock> base, int64_t offset_ns) : base_(std::move(base)), off_(offset_ns) {}
    uint64_t monotonic_ns() const noexcept override { return base_->monotonic_ns(); }
    uint64_t wall_ns() const noexcept override { return base_->wall_ns() + static_cast<uint64_t>(off_); }
    // The wrapped clock's own sleep: the clock it wraps drives it.
    rt::Task<void> sleep_until(uint64_t deadline_ns) override { return base_->sleep_until(deadline_ns); }
    rt::Task<bool> sleep_until_unless_cancelled(uint64_t deadline_ns) override {
        return base_->sleep_until_unless_cancelled(deadline_ns);
    }

private:
    std::shared_ptr<rt::NodeClock> base_;
    int64_t off_;
};

}  // namespace

TEST(ReplicationMemberChild, Run) {
    const char* spec = std::getenv(kMemberEnv);
    if (spec == nullptr) GTEST_SKIP() << "runs only as a replication member process";
    std::istringstream in(spec);
    std::string dir, netns, bind;
    unsigned seed = 0;
    std::string channel;
    in >> dir >> netns >> bind >> seed >> channel;
    // Optional: the heartbeat interval, and how far this member's wall clock reads ahead (negative:
    // behind), in ms (its node clock's; monotonic time and timers stay the system's).
    uint64_t heartbeat_ms = kMemberHeartbeatMs;
    int64_t skew_ms = 0;
    if (!(in >> heartbeat_ms >> skew_ms)) heartbeat_ms = kMemberHeartbeatMs, skew_ms = 0;
    uint64_t session_timeout_ms = 0;
    if (!(in >> session_timeout_ms)) session_timeout_ms = 0;
    uint64_t mesh_heartbeat_ms = 0, eviction_ms = 0;
    if (!(in >> mesh_heartbeat_ms >> eviction_ms)) mesh_heartbeat_ms = 0, eviction_ms = 0;
    if (netns != "-") {
        // Before any thread: every thread made later is in the namespace.
        const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << netns;
        ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
        ::close(fd);
    }
    install_replication_engine();
    auto runtime = zere::node::test::make_runtime(2);
    auto at = zere::SocketAddr::parse(bind);
    ASSERT_TRUE(at);
    std::array<uint8_t, 32> s{};
    s.fill(static_cast<uint8_t>(seed));
    std::shared_ptr<rt::NodeClock> clock = rt::system_node_clock();
    if (skew_ms != 0) clock = std::make_shared<WallOffsetClock>(clock, skew_ms * 1'000'000);
    auto config = zere::node::ZereNodeConfig::defaults(*at, zere::node::test::test_psk());
    zere::node::BuildHooks hooks;
    if (session_timeout_ms > 0) {
        config.session_timeout = zere::node::Duration::from_millis(session_timeout_ms);
        config.heartbeat_interval = zere::node::Duration::from_millis(std::max<uint64_t>(session_timeout_ms / 3, 100));
        hooks.eviction_timeout = zere::node::Duration::from_millis(2 * session_timeout_ms);
    }
    if (mesh_heartbeat_ms > 0) config.heartbeat_interval = zere::node::Duration::from_millis(mesh_heartbeat_ms);
    if (eviction_ms > 0) hooks.eviction_timeout = zere::node::Duration::from_millis(eviction_ms);
    auto made = zere::node::ZereNode::create(zere::EntityKeypair::from_seed(s), std::move(config), runtime->handle(),
                                             clock, std::move(hooks));
    ASSERT_TRUE(made) << made.error().to_string();
    auto node = *made;
    report(fmt::format("up {} {} {}", node->node_id(), node->local_addr().to_string(),
                       hex_encode(node->static_keypair().public_key())));

    std::vector<rt::JoinHandle<Result<zere::SocketAddr, zere::node::NodeError>>> accepting;
    std::shared_ptr<Redex> redex;
    std::shared_ptr<RedexFile> file;
    std::shared_ptr<ReplicationRuntime> rep;  // the runtime started at the open
    // The channel's runtime now: a "standard" channel that takes up another node's proposal runs on a
    // runtime started for it, in place of the one the open started.
    auto live = [&]() -> std::shared_ptr<ReplicationRuntime> {
        if (auto h = redex->replication_wiring()->runtimes->get(replication_channel_id(channel)))
            if (auto r = runtime_of(**h)) return r;
        return rep;
    };
    StandardChannels standard;  // the channels of "standard" placement it opens beside its own
    std::mutex refusal_lock;
    std::string refusal;  // the error of the client's last refused append ("err <kind> <text>")
    std::atomic<bool> opened{false}, writing{false}, stop{false};
    bool started = false;         // the node (by "run", or at the first open)
    std::atomic<size_t> acks{1};  // the other members a majority needs
    size_t members_n = 1;         // the members of the channel (set at its opening, read by commands)
    // The client: appends while writing is on, whatever the role (a member that does not lead is
    // refused at once), and reports what the file took and what was acknowledged.
    std::thread client([&] {
        bool accepting_appends = false;
        while (!stop.load()) {
            if (!opened.load() || !writing.load()) {
                // Idle until the parent opens the file and starts the writes.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            const auto rep = live();
            const uint64_t base = file->next_seq();
            const uint64_t salt = rep->log_epoch();
            const uint64_t epoch = rep->epoch();
            std::vector<Bytes> batch;
            for (uint64_t i = 0; i < 4; ++i) batch.emplace_back(member_payload(base + i, seed, salt));
            auto first = file->append_batch(std::span<const Bytes>(batch));
            if (!first || !*first) {
                if (!first) {
                    std::lock_guard g(refusal_lock);
                    refusal = fmt::format("err {} {}", int(first.error().kind), first.error().to_string());
                }
                if (accepting_appends) report(fmt::format("refused {}", wall_ms()));
                accepting_appends = false;
                // A refused batch is tried again after a pause.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            accepting_appends = true;
            if (**first != base) {
                report(fmt::format("err appended at {} not {}", **first, base));
                continue;
            }
            report(fmt::format("wrote {} 4 {}", base, salt));
            if (!file->sync()) continue;
            const uint64_t bound_ns = std::max<uint64_t>(2'000'000'000ull, 4 * heartbeat_ms * 1'000'000ull);
            auto acked = rt::block_on(runtime->handle(), rep->wait_acknowledged(base + 3, acks.load(), bound_ns));
            // The epoch it led in throughout (0: it changed meanwhile, not known).
            const uint64_t led = rep->epoch() == epoch && rep->role() == ReplicationRole::Leader ? epoch : 0;
            if (acked && *acked) report(fmt::format("acked {} 4 {} {} {}", base, salt, wall_ms(), led));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the writer's pace between batches
        }
    });

    // The role, watched apart from the client (which may wait on an acknowledgement): "deposed <wall
    // ms>" when it stops leading or its lease ends (its file refuses appends from then on, even
    // before the tick that steps it down).
    // Its other words: how long after the loss of its majority (its lease end, as last seen while it
    // led) it was last seen taking appends and first seen refusing them, in ms
    // (negative: deposed by a later epoch before). A stalled watcher widens the gap, never the first.
    std::thread watcher([&] {
        bool leading = false;
        uint64_t lease = UINT64_MAX;
        int64_t last_taking = 0;
        int last_role = -1;
        uint64_t last_epoch = 0;
        const bool trace = std::getenv("QEL_MEMBER_TRACE") != nullptr;
        while (!stop.load()) {
            const auto rep = opened.load() ? live() : nullptr;
            if (rep && trace) {
                const int r = static_cast<int>(rep->role());
                const uint64_t e = rep->epoch();
                if (r != last_role || e != last_epoch)
                    report(fmt::format("trace role {} epoch {} log_epoch {} at {}", r, e, rep->log_epoch(), wall_ms()));
                last_role = r, last_epoch = e;
            }
            if (rep) {
                const bool now = rep->role() == ReplicationRole::Leader && !file->writer_fenced();
                const int64_t mono = static_cast<int64_t>(rep->parts().clock->monotonic_ns());
                if (now) {
                    lease = rep->lease_until();
                    last_taking = mono;
                }
                if (leading && !now) {
                    const int64_t lost = static_cast<int64_t>(lease);
                    const bool known = lease != UINT64_MAX;
                    report(fmt::format("deposed {} {} {}", wall_ms(), known ? (last_taking - lost) / 1'000'000 : 0,
                                       known ? (mono - lost) / 1'000'000 : 0));
                }
                leading = now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the pace of the leadership watch
        }
    });
    std::string line;
    char c = 0;
    for (;;) {
        line.clear();
        ssize_t n = 0;
        while ((n = ::read(0, &c, 1)) == 1 && c != '\n') line.push_back(c);
        if (n != 1 && line.empty()) break;
        const auto w = words(line);
        if (w.empty()) continue;
        const std::string& cmd = w[0];
        if (cmd == "accept" && w.size() == 2) {
            accepting.push_back(rt::spawn(runtime->handle(), zere::connect::accept(*node, std::stoull(w[1]))));
            report("ok");
        } else if (cmd == "connect" && w.size() == 4) {
            auto addr = zere::SocketAddr::parse(w[1]);
            auto key = hex_decode(w[2]);
            if (!addr || !key || key->size() != 32) {
                report("err bad connect");
                continue;
            }
            std::array<uint8_t, 32> k{};
            std::copy(key->begin(), key->end(), k.begin());
            auto r = rt::block_on(runtime->handle(), zere::connect::connect(*node, *addr, k, std::stoull(w[3])));
            report(r && *r ? "ok" : "err connect " + (r ? r->error().to_string() : std::string("not run")));
        } else if (cmd == "accepted") {
            std::string err;
            for (auto& h : accepting) {
                auto r = h.join_blocking();
                if (!r || !*r) err = "err accept " + (r ? (*r).error().to_string() : std::string("not run"));
            }
            accepting.clear();
            report(err.empty() ? "ok" : err);
        } else if (cmd == "run" && !started) {
            zere::node::start_arc(node);
            started = true;
            report("ok");
        } else if (((cmd == "start" && w.size() >= 2) || (cmd == "open_standard" && w.size() == 2)) && !opened.load()) {
            std::vector<uint64_t> members;
            if (cmd == "start")
                for (size_t i = 1; i < w.size(); ++i) members.push_back(std::stoull(w[i]));
            if (!started) zere::node::start_arc(node);
            started = true;
            // Replication enabled here, at the first open.
            redex = Redex::with_persistent_dir(dir, {runtime->handle(), nullptr});
            redex->enable_replication(node);
            RedexFileConfig cfg;
            cfg.persistent = true;
            ReplicationConfig rc;
            if (cmd == "start") {
                rc.placement.kind = PlacementStrategy::Kind::Pinned;
                rc.placement.pinned = members;
            } else {
                rc.factor = static_cast<uint8_t>(std::stoul(w[1]));
            }
            rc.heartbeat_ms = heartbeat_ms;
            members_n = cmd == "start" ? members.size() : rc.factor;
            acks.store(members_n / 2);
            cfg.replication = rc;
            auto f = redex->open_file(*zere::channel::ChannelName::make(channel), cfg);
            if (!f) {
                report("err open " + f.error().to_string());
                continue;
            }
            file = *f;
            rep = runtime_of(**redex->replication_wiring()->runtimes->get(replication_channel_id(channel)));
            opened.store(true);
            report(fmt::format("ok {}", file->next_seq()));
        } else if (cmd == "all_acked" && w.size() == 2) {
            const auto rep = opened.load() ? live() : nullptr;
            // The leader's newest entry, held by every other member, within the bound.
            if (!opened.load() || rep->role() != ReplicationRole::Leader || file->next_seq() == 0) {
                report("err not leading");
                continue;
            }
            const uint64_t seq = file->next_seq() - 1;
            auto waited = rt::block_on(runtime->handle(),
                                       rep->wait_acknowledged(seq, members_n - 1, std::stoull(w[1]) * 1'000'000));
            const bool all = waited && *waited;
            report(all ? fmt::format("ok {}", seq)
                       : fmt::format("err seq {} acknowledged by {} of the others", seq, rep->acknowledgements(seq)));
        } else if (cmd == "refusal") {
            std::lock_guard g(refusal_lock);
            report(refusal.empty() ? std::string("ok none") : refusal);
        } else if (cmd == "write" && w.size() == 2) {
            writing.store(w[1] == "1");
            report("ok");
        } else if (cmd == "state") {
            if (!opened.load()) {
                report("err not started");
                continue;
            }
            const auto rep = live();
            report(fmt::format("ok {} {} {} {} {} {} {}", int(rep->role()), rep->epoch(), rep->log_epoch(),
                               file->next_seq(), rep->verified() ? 1 : 0, rep->parts().metrics->diverged_total.load(),
                               rep->parts().metrics->repaired_total.load()));
        } else if (cmd == "members") {
            if (!opened.load()) {
                report("err not started");
                continue;
            }
            const auto rep = live();
            std::string out = fmt::format("ok {}", rep->members_agreed() ? 1 : 0);
            for (uint64_t m : rep->parts().members) out += fmt::format(" {}", m);
            report(out);
        } else if (cmd == "log") {
            if (!opened.load()) {
                report("err not started");
                continue;
            }
            const uint64_t n = file->next_seq();
            std::string out = fmt::format("ok {}", n);
            for (const auto& ev : file->read_range(0, n))
                out += fmt::format(" {:x}", xxh3_64(std::span<const uint8_t>(ev.payload.data(), ev.payload.size())));
            report(out);
        } else if (cmd == "sessions") {
            std::string out = "ok";
            node->peers()->peers->for_each([&](const uint64_t& id, const auto& info) {
                if (info.session) out += fmt::format(" {}", id);
            });
            report(out);
        } else if (cmd == "peers") {
            // Why a pair stays apart: each known peer as <id>:<session 1|0>:<direct|relayed>:<state>:
            // <re-dialled 1|0>, then the re-dial counters.
            std::string out = "ok";
            const auto& redials = *node->liveness()->redials;
            struct Known {
                uint64_t id;
                bool held, relayed;
            };
            std::vector<Known> known;  // read apart from the peer record's lock
            node->peers()->peers->for_each([&](const uint64_t& id, const auto& info) {
                known.push_back(
                    {id, info.session != nullptr, std::holds_alternative<zere::peers::RelayedPath>(info.path)});
            });
            for (const auto& k : known)
                out += fmt::format(" {}:{}:{}:{}:{}", k.id, k.held ? 1 : 0, k.relayed ? "relayed" : "direct",
                                   int(node->peers()->peer_lives->state_of(k.id)), redials.redialling(k.id) ? 1 : 0);
            for (const auto& [name, value] : zere::connect::redial_stats(redials))
                out += fmt::format(" {}={}", name, value);
            report(out);
        } else if (cmd == "quit") {
            break;
        } else if (!standard.handle(w, redex, report) && !handle_own_channel(w, *node, file, report)) {
            report("err unknown " + cmd);
        }
    }
    stop.store(true);
    client.join();
    watcher.join();
    standard.close();
    if (file) (void)file->close();
    (void)rt::block_on(runtime->handle(), zere::node::shutdown(*node));
    report("ok");
}

// ---- the parent's side ----------------------------------------------------------------------------

::testing::AssertionResult MemberProcess::spawn(const fs::path& dir, const std::string& netns,
                                                const std::string& bind_addr, uint8_t s) {
    kill();
    seed = s;
    const std::string env_line =
        fmt::format("{}={} {} {} {} {} {} {} {} {} {}", kMemberEnv, dir.string(), netns, bind_addr, unsigned(s),
                    kMemberChannel, heartbeat_ms, skew_ms, session_timeout_ms, mesh_heartbeat_ms, eviction_ms);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, kMemberEnv, std::strlen(kMemberEnv)) != 0) env.push_back(*e);
    env.push_back(const_cast<char*>(env_line.c_str()));
    // A member whose clocks are all offset: run under libfaketime (Debian's faketime) in its offset
    // mode, as `faketime` says, or for a one-off check QEL_MEMBER_FAKETIME="+60s" with
    // QEL_MEMBER_FAKETIME_SEED=<its seed>.
    std::string preload, faketime_var;
    std::string offset = faketime;
    const char* ft = std::getenv("QEL_MEMBER_FAKETIME");
    const char* ft_seed = std::getenv("QEL_MEMBER_FAKETIME_SEED");
    if (ft && ft_seed && std::strtoul(ft_seed, nullptr, 10) == s) offset = ft;
    if (!offset.empty()) {
        preload = std::string("LD_PRELOAD=") + kFaketimeLibrary;
        faketime_var = "FAKETIME=" + offset;
        env.push_back(preload.data());
        env.push_back(faketime_var.data());
    }
    env.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=ReplicationMemberChild.Run";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe";
    // Only the reading end is non-blocking: the member writes whole lines, however long.
    if (::pipe2(up, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe";
    (void)::fcntl(up[0], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, down[0], 0);
    posix_spawn_file_actions_adddup2(&actions, up[1], kReportFd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(down[0]);
    ::close(up[1]);
    to_ = down[1];
    from_ = up[0];
    if (rc != 0) {
        pid_ = -1;
        return ::testing::AssertionFailure() << "posix_spawn: " << std::strerror(rc);
    }
    const auto w = words(line(std::chrono::seconds(20)));
    if (w.size() != 4 || w[0] != "up") {
        kill();
        return ::testing::AssertionFailure() << "the member never came up";
    }
    id = std::stoull(w[1]);
    addr = w[2];
    key = w[3];
    return ::testing::AssertionSuccess();
}

std::string MemberProcess::line(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (auto nl = buf_.find('\n'); nl != std::string::npos) {
            std::string l = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return l;
        }
        if (from_ < 0) return {};
        const auto now = std::chrono::steady_clock::now();
        const int wait =
            now >= end ? 0
                       : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count()) + 1;
        pollfd p{from_, POLLIN, 0};
        if (::poll(&p, 1, wait) <= 0) {
            if (std::chrono::steady_clock::now() >= end) return {};
            continue;
        }
        char tmp[65536];
        const ssize_t n = ::read(from_, tmp, sizeof tmp);
        if (n > 0)
            buf_.append(tmp, static_cast<size_t>(n));
        else if (n == 0 || std::chrono::steady_clock::now() >= end)
            return {};
    }
}

std::string MemberProcess::call(const std::string& command, std::chrono::milliseconds bound) {
    if (pid_ <= 0) return "err member gone";
    const std::string l = command + "\n";
    if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "err member gone";
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return "err member gone";
        std::string got = line(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
        if (got.empty()) continue;
        if (got.rfind("ok", 0) == 0 || got.rfind("err", 0) == 0) return got;
        events_.push_back({std::chrono::steady_clock::now(), std::move(got)});
    }
}

void MemberProcess::drain() {
    for (std::string l; !(l = line(std::chrono::milliseconds(0))).empty();)
        events_.push_back({std::chrono::steady_clock::now(), std::move(l)});
}

std::vector<Event> MemberProcess::take_events() {
    drain();
    return std::exchange(events_, {});
}

void MemberProcess::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) {
        // What it reported before it died still counts.
        drain();
        ::close(from_);
    }
    to_ = from_ = -1;
    buf_.clear();
}

std::optional<MemberState> state_of(MemberProcess& m) {
    const auto w = words(m.call("state"));
    if (w.size() < 7 || w[0] != "ok") return std::nullopt;
    MemberState s;
    s.role = std::stoi(w[1]);
    s.epoch = std::stoull(w[2]);
    s.log_epoch = std::stoull(w[3]);
    s.next_seq = std::stoull(w[4]);
    s.verified = w[5] == "1";
    s.diverged_total = std::stoull(w[6]);
    if (w.size() > 7) s.repaired_total = std::stoull(w[7]);
    return s;
}

std::optional<std::vector<uint64_t>> log_of(MemberProcess& m) {
    const auto w = words(m.call("log"));
    if (w.size() < 2 || w[0] != "ok") return std::nullopt;
    const uint64_t n = std::stoull(w[1]);
    if (w.size() != n + 2) return std::nullopt;
    std::vector<uint64_t> out;
    out.reserve(n);
    for (size_t i = 2; i < w.size(); ++i) out.push_back(std::stoull(w[i], nullptr, 16));
    return out;
}

std::set<uint64_t> ids_in(const std::string& answer, size_t skip) {
    const auto w = words(answer);
    std::set<uint64_t> out;
    for (size_t k = skip; k < w.size(); ++k) out.insert(std::stoull(w[k]));
    return out;
}

// ---- the cluster ----------------------------------------------------------------------------------

Cluster::Cluster(fs::path root, std::vector<Slot> slots) : root_(std::move(root)), slots_(std::move(slots)) {
    for (size_t i = 0; i < slots_.size(); ++i) {
        members_.push_back(std::make_unique<MemberProcess>());
        members_.back()->heartbeat_ms = slots_[i].heartbeat_ms;
        members_.back()->skew_ms = slots_[i].skew_ms;
        members_.back()->faketime = slots_[i].faketime;
        members_.back()->session_timeout_ms = slots_[i].session_timeout_ms;
        members_.back()->mesh_heartbeat_ms = slots_[i].mesh_heartbeat_ms;
        members_.back()->eviction_ms = slots_[i].eviction_ms;
    }
    ids_.resize(slots_.size());
    wrote_.resize(slots_.size());
    acks_at_.resize(slots_.size());
    refused_.resize(slots_.size());
    deposed_.resize(slots_.size());
    deposed_after_loss_.resize(slots_.size());
    acked_by_.resize(slots_.size());
}

size_t Cluster::add_linked(Slot slot, const std::vector<size_t>& to) {
    const size_t i = members_.size();
    slots_.push_back(std::move(slot));
    auto m = std::make_unique<MemberProcess>();
    m->heartbeat_ms = slots_[i].heartbeat_ms;
    m->skew_ms = slots_[i].skew_ms;
    m->faketime = slots_[i].faketime;
    m->session_timeout_ms = slots_[i].session_timeout_ms;
    m->mesh_heartbeat_ms = slots_[i].mesh_heartbeat_ms;
    m->eviction_ms = slots_[i].eviction_ms;
    members_.push_back(std::move(m));
    ids_.push_back(0);
    wrote_.emplace_back();
    acks_at_.emplace_back();
    refused_.emplace_back();
    deposed_.emplace_back();
    deposed_after_loss_.emplace_back();
    acked_by_.emplace_back();
    fs::create_directories(dir(i));
    EXPECT_TRUE(members_[i]->spawn(dir(i), slots_[i].netns, slots_[i].bind, slots_[i].seed));
    ids_[i] = members_[i]->id;
    for (size_t j : to) EXPECT_TRUE(pair(i, j));
    EXPECT_EQ(members_[i]->call("run"), "ok");
    return i;
}

fs::path Cluster::channel_dir(size_t i) const { return dir(i) / "rep" / "members"; }

::testing::AssertionResult Cluster::connect(size_t from, size_t to) {
    auto& a = *members_[from];
    auto& b = *members_[to];
    const std::string r = a.call(fmt::format("connect {} {} {}", b.addr, b.key, b.id));
    if (r != "ok") return ::testing::AssertionFailure() << "member " << from << " to " << to << ": " << r;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Cluster::pair(size_t acceptor, size_t initiator) {
    if (members_[acceptor]->call("accept " + std::to_string(ids_[initiator])) != "ok")
        return ::testing::AssertionFailure() << "accept";
    if (auto r = connect(initiator, acceptor); !r) return r;
    if (const auto r = members_[acceptor]->call("accepted"); r != "ok")
        return ::testing::AssertionFailure() << "member " << acceptor << ": " << r;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Cluster::open(size_t i) {
    std::string cmd = "start";
    for (uint64_t id : ids_) cmd += " " + std::to_string(id);
    const std::string r = members_[i]->call(cmd);
    if (r.rfind("ok", 0) != 0) return ::testing::AssertionFailure() << "member " << i << " start: " << r;
    if (writing_ && members_[i]->call("write 1") != "ok") return ::testing::AssertionFailure() << "write";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Cluster::start_all() {
    if (auto r = spawn_and_pair(); !r) return r;
    for (size_t i = 0; i < members_.size(); ++i)
        if (auto r = open(i); !r) return r;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Cluster::spawn_every() {
    for (size_t i = 0; i < members_.size(); ++i) {
        fs::create_directories(dir(i));
        if (auto r = members_[i]->spawn(dir(i), slots_[i].netns, slots_[i].bind, slots_[i].seed); !r) return r;
        ids_[i] = members_[i]->id;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Cluster::spawn_and_pair() {
    if (auto r = spawn_every(); !r) return r;
    // Each pair once, one handshake at a time: the earlier member accepts, the later one connects.
    for (size_t i = 0; i < members_.size(); ++i)
        for (size_t j = i + 1; j < members_.size(); ++j)
            if (auto r = pair(i, j); !r) return r;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Cluster::start_linked() {
    if (auto r = spawn_and_pair(); !r) return r;
    for (size_t i = 0; i < members_.size(); ++i)
        if (const std::string r = members_[i]->call("run"); r != "ok")
            return ::testing::AssertionFailure() << "member " << i << " run: " << r;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Cluster::start_shape(const std::vector<std::pair<int, int>>& edges) {
    if (auto r = spawn_every(); !r) return r;
    for (auto [a, b] : edges)
        if (auto r = pair(std::min(a, b), std::max(a, b)); !r) return r;
    for (size_t i = 0; i < members_.size(); ++i)
        if (const std::string r = members_[i]->call("run"); r != "ok")
            return ::testing::AssertionFailure() << "member " << i << " run: " << r;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Cluster::open_standard(size_t i, int factor) {
    const std::string r = members_[i]->call(fmt::format("open_standard {}", factor));
    if (r.rfind("ok", 0) != 0) return ::testing::AssertionFailure() << "member " << i << " open: " << r;
    if (writing_ && members_[i]->call("write 1") != "ok") return ::testing::AssertionFailure() << "write";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Cluster::restart_unopened(size_t i, const std::vector<size_t>& to) {
    (void)collect();
    if (auto r = members_[i]->spawn(dir(i), slots_[i].netns, slots_[i].bind, slots_[i].seed); !r) return r;
    for (size_t j : to)
        if (auto r = pair(i, j); !r) return r;
    if (const std::string r = members_[i]->call("run"); r != "ok")
        return ::testing::AssertionFailure() << "member " << i << " run: " << r;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Cluster::restart(size_t i) {
    (void)collect();
    if (auto r = members_[i]->spawn(dir(i), slots_[i].netns, slots_[i].bind, slots_[i].seed); !r) return r;
    for (size_t j = 0; j < members_.size(); ++j)
        if (j != i && members_[j]->alive())
            if (auto r = pair(i, j); !r) return r;
    return open(i);
}

std::optional<std::set<uint64_t>> Cluster::sessions(size_t i) {
    if (!members_[i]->alive()) return std::nullopt;
    const auto w = words(members_[i]->call("sessions"));
    if (w.empty() || w[0] != "ok") return std::nullopt;
    std::set<uint64_t> out;
    for (size_t k = 1; k < w.size(); ++k) out.insert(std::stoull(w[k]));
    return out;
}

std::string Cluster::missing_sessions() {
    std::string missing;
    for (size_t i = 0; i < members_.size(); ++i) {
        if (!members_[i]->alive()) continue;
        // "ok <id>:<session>:<direct|relayed>:..." ("peers").
        const std::string view = members_[i]->call("peers");
        for (size_t j = 0; j < members_.size(); ++j) {
            if (j == i || !members_[j]->alive()) continue;
            const std::string entry = fmt::format(" {}:1:", ids_[j]);
            const size_t at = view.find(entry);
            if (at == std::string::npos)
                missing += fmt::format(" {}-{}", i, j);
            else if (view.compare(at + entry.size(), 7, "relayed") == 0)
                missing += fmt::format(" {}-{}(relayed)", i, j);
        }
    }
    return missing;
}

std::string Cluster::peer_views() {
    std::string out;
    for (size_t i = 0; i < members_.size(); ++i) {
        if (!members_[i]->alive()) continue;
        std::string line = members_[i]->call("peers");
        for (size_t j = 0; j < members_.size(); ++j) {
            const std::string id = " " + std::to_string(ids_[j]) + ":";
            for (size_t at = line.find(id); at != std::string::npos; at = line.find(id, at + 1))
                line.replace(at, id.size(), fmt::format(" {}:", j));
        }
        out += fmt::format("\n  m{}: {}", i, line);
    }
    return out;
}

::testing::AssertionResult Cluster::set_writing(bool on) {
    writing_ = on;
    for (auto& m : members_)
        if (m->alive() && m->call(on ? "write 1" : "write 0") != "ok")
            return ::testing::AssertionFailure() << "write " << on;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Cluster::collect() {
    for (size_t i = 0; i < members_.size(); ++i) {
        for (auto& ev : members_[i]->take_events()) {
            // Every event, or only the traced role and epoch changes.
            if (std::getenv("QEL_MEMBER_EVENTS") || (std::getenv("QEL_MEMBER_TRACE") && ev.line.rfind("trace", 0) == 0))
                std::fprintf(stderr, "member %zu: %s\n", i, ev.line.c_str());
            const auto w = words(ev.line);
            if (w.empty()) continue;
            if (w[0] == "refused" && w.size() == 2) {
                refused_[i] = std::stoull(w[1]);
                continue;
            }
            if (w[0] == "deposed" && w.size() == 4) {
                deposed_[i] = std::stoull(w[1]);
                deposed_after_loss_[i] = std::pair{std::stoll(w[2]), std::stoll(w[3])};
                continue;
            }
            if (w[0] == "err") return ::testing::AssertionFailure() << "member " << i << ": " << ev.line;
            if (!(w[0] == "wrote" && w.size() == 4) && !(w[0] == "acked" && w.size() == 6)) continue;
            if (w[0] == "acked") {
                // One acknowledging leader per epoch.
                const uint64_t epoch = std::stoull(w[5]);
                if (epoch != 0) {
                    auto [at, fresh] = acked_by_epoch_.emplace(epoch, i);
                    if (!fresh && at->second != i && !apart_)
                        return ::testing::AssertionFailure()
                               << "members " << at->second << " and " << i
                               << " both acknowledged writes as leaders of epoch " << epoch;
                }
            }
            const uint64_t first = std::stoull(w[1]), count = std::stoull(w[2]);
            const Written what{members_[i]->seed, std::stoull(w[3])};
            for (uint64_t s = first; s < first + count; ++s) {
                if (w[0] == "wrote") {
                    wrote_[i].emplace_back(s, what);
                    continue;
                }
                acked_by_[i].emplace(s, what);
                auto [it, fresh] = acked_.emplace(s, what);
                if (!fresh && it->second != what && !apart_)
                    return ::testing::AssertionFailure()
                           << "seq " << s << " acknowledged twice with different entries (seed " << it->second.seed
                           << " salt " << it->second.salt << ", then seed " << what.seed << " salt " << what.salt
                           << ")";
            }
            if (w[0] == "acked") acks_at_[i].push_back(std::stoull(w[4]));
        }
    }
    return ::testing::AssertionSuccess();
}

std::optional<uint64_t> Cluster::first_ack_after(size_t i, uint64_t since_ms) {
    for (auto t : acks_at_[i])
        if (t >= since_ms) return t;
    return std::nullopt;
}

int Cluster::settled_leader(std::chrono::milliseconds bound) {
    int settled = -1;
    bool lost = false;
    (void)qel::test::wait_until(
        [&] {
        const int li = leader();
        if (li < 0) return false;
        // Settled once it acknowledged an append after it was seen leading (looked for 2 s at most).
        const uint64_t since = wall_ms();
        const bool acked = qel::test::wait_until(
            [&] {
            lost = !collect();
            return lost || first_ack_after(static_cast<size_t>(li), since).has_value();
            },
            std::chrono::seconds(2), std::chrono::milliseconds(5));
        if (acked && !lost) settled = leader() == li ? li : -1;
        return acked || lost;
        },
        bound, std::chrono::milliseconds(10));
    return lost ? -1 : settled;
}

int Cluster::leader() {
    int found = -1;
    for (size_t i = 0; i < members_.size(); ++i) {
        if (!members_[i]->alive()) continue;
        if (auto s = state_of(*members_[i]); s && s->role == 0) {
            if (found >= 0) return -1;
            found = static_cast<int>(i);
        }
    }
    return found;
}

::testing::AssertionResult Cluster::converge(std::chrono::milliseconds bound) {
    if (auto r = set_writing(false); !r) return r;
    std::string last;
    const auto converged = [&] {
        std::vector<MemberState> st;
        for (auto& m : members_) {
            if (!m->alive()) continue;
            auto s = state_of(*m);
            if (!s) {
                last = "a member gave no state";
                return false;
            }
            st.push_back(*s);
        }
        int leaders = 0;
        uint64_t leader_next = 0;
        for (const auto& s : st)
            if (s.role == 0) {
                ++leaders;
                leader_next = s.next_seq;
            }
        bool ok = leaders == 1;
        for (const auto& s : st) ok = ok && s.next_seq == leader_next && (s.role == 0 || s.verified);
        last.clear();
        for (const auto& s : st)
            last += fmt::format(" [role {} epoch {}/{} next {} verified {}]", s.role, s.epoch, s.log_epoch, s.next_seq,
                                s.verified);
        return ok;
    };
    if (!qel::test::wait_until(converged, bound, std::chrono::milliseconds(50)))
        return ::testing::AssertionFailure() << "the members did not converge:" << last;
    // The last acknowledgements may still be on their way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return collect();
}

::testing::AssertionResult Cluster::check_live() {
    if (auto r = collect(); !r) return r;
    std::vector<std::vector<uint64_t>> logs;
    for (size_t i = 0; i < members_.size(); ++i) {
        if (!members_[i]->alive()) continue;
        auto l = log_of(*members_[i]);
        if (!l) return ::testing::AssertionFailure() << "member " << i << " gave no log";
        for (const auto& [seq, what] : acked_) {
            if (seq >= l->size())
                return ::testing::AssertionFailure() << "member " << i << " lacks acknowledged seq " << seq
                                                     << " (its log ends at " << l->size() << ")";
            if ((*l)[seq] != payload_hash(member_payload(seq, what.seed, what.salt)))
                return ::testing::AssertionFailure()
                       << "member " << i << " holds other bytes at acknowledged seq " << seq;
        }
        logs.push_back(std::move(*l));
    }
    for (size_t a = 0; a < logs.size(); ++a)
        for (size_t b = a + 1; b < logs.size(); ++b)
            for (size_t s = 0; s < std::min(logs[a].size(), logs[b].size()); ++s)
                if (logs[a][s] != logs[b][s]) return ::testing::AssertionFailure() << "two entries at seq " << s;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Cluster::quit_all() {
    (void)collect();
    for (auto& m : members_)
        if (m->alive()) {
            (void)m->call("write 0");
            const std::string r = m->call("quit", std::chrono::seconds(30));
            m->kill();
            if (r != "ok") return ::testing::AssertionFailure() << "quit: " << r;
        }
    return collect();
}

::testing::AssertionResult Cluster::check_files() {
    std::vector<std::vector<std::vector<uint8_t>>> logs;
    for (size_t i = 0; i < members_.size(); ++i) {
        auto f = RedexFile::open_persistent(dir(i), kMemberChannel, test::persistent_config(), {});
        if (!f) return ::testing::AssertionFailure() << "member " << i << ": " << f.error().to_string();
        const uint64_t n = (*f)->next_seq();
        std::vector<std::vector<uint8_t>> log;
        for (auto& ev : (*f)->read_range(0, n)) {
            if (ev.seq() != log.size())
                return ::testing::AssertionFailure() << "member " << i << ": seqs not contiguous";
            log.emplace_back(ev.payload.begin(), ev.payload.end());
        }
        (void)(*f)->close();
        if (log.size() != n) return ::testing::AssertionFailure() << "member " << i << ": entries unreadable";
        for (const auto& [seq, what] : acked_) {
            if (seq >= n) return ::testing::AssertionFailure() << "member " << i << " lacks acknowledged seq " << seq;
            if (log[seq] != member_payload(seq, what.seed, what.salt))
                return ::testing::AssertionFailure() << "member " << i << ": other bytes at acknowledged seq " << seq;
        }
        logs.push_back(std::move(log));
    }
    for (size_t a = 0; a < logs.size(); ++a)
        for (size_t b = a + 1; b < logs.size(); ++b) {
            if (logs[a].size() != logs[b].size())
                return ::testing::AssertionFailure()
                       << "members " << a << " and " << b << " end at " << logs[a].size() << " and " << logs[b].size();
            for (size_t s = 0; s < logs[a].size(); ++s)
                if (logs[a][s] != logs[b][s]) return ::testing::AssertionFailure() << "two entries at seq " << s;
        }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Cluster::check_quarantined(size_t i, const std::vector<std::pair<uint64_t, Written>>& own,
                                                      size_t other) {
    auto theirs = log_of(*members_[other]);
    if (!theirs) return ::testing::AssertionFailure() << "member " << other << " gave no log";
    std::vector<std::pair<uint64_t, Written>> lost;
    for (const auto& [seq, what] : own)
        if (seq >= theirs->size() || (*theirs)[seq] != payload_hash(member_payload(seq, what.seed, what.salt)))
            lost.emplace_back(seq, what);
    if (lost.empty()) return ::testing::AssertionSuccess();
    std::multiset<uint64_t> held;
    const fs::path root = quarantine_root(channel_dir(i));
    std::error_code ec;
    if (fs::exists(root, ec))
        for (const auto& e : fs::directory_iterator(root)) {
            auto q = RedexFile::open_persistent(root, e.path().filename().string(), test::persistent_config(), {});
            if (!q) return ::testing::AssertionFailure() << "quarantine " << e.path() << ": " << q.error().to_string();
            for (auto& ev : (*q)->read_range(0, UINT64_MAX))
                held.insert(payload_hash(std::vector<uint8_t>(ev.payload.begin(), ev.payload.end())));
            (void)(*q)->close();
        }
    found_in_quarantine_ += lost.size();
    for (const auto& [seq, what] : lost)
        if (!held.contains(payload_hash(member_payload(seq, what.seed, what.salt))))
            return ::testing::AssertionFailure()
                   << "member " << i << "'s entry at seq " << seq << " (salt " << what.salt << ") is neither on member "
                   << other << " nor in its quarantine (" << held.size() << " entries there, " << lost.size()
                   << " lost)";
    return ::testing::AssertionSuccess();
}

}  // namespace qel::redex::replication::process
