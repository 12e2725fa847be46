// Replication under injected faults, deterministically: 3 and 5 members in one process on one manual
// clock, their messages carried by a simulated network that drops, delays, duplicates and reorders
// them and cuts links both ways or one way, members killed with each file cut back to its last
// synced length and restarted. Clients write on whichever member believes it leads. After every step:
//   - at most one leader per epoch, ever;
//   - every entry ever acknowledged (committed on its leader) is on every later leader, same seq
//     and bytes;
//   - a member verified against a leader holds that leader's entries up to what it reports held;
//   - what the latest epoch's leader counts toward a commit is on the member it counts.
// At the end the network heals; within 30 intervals every live member holds the same log.
//
// QEL_REPLICATION_SIM_SEED=N replays one seed; QEL_REPLICATION_SOAK_SEEDS=N runs N seeds per size
// instead of the suite's. A failing seed prints itself.
//
// Elections re-stand as the runtime's loop makes them (a paused candidacy at a random instant within
// the interval, drawn from each member's seeded source), so a seed replays the elections users run.
//
// Faults once mended, put back one at a time, and the seeds among 1-60 (3 members) and 1001-1040
// (5 members) that found them (counted while the simulation still re-stood on a coin flip per tick):
//   - an unverified member reports its whole log as held: 4, 5, 10, 11 ...; 1003, 1006 ... (40 of 101);
//   - verification not redone after a role or epoch change, and by bytes alone: 8, 21, 39, 40; none;
//   - a later epoch does not depose a leader: 1, 3, 5, 7 ...; 1001, 1003 ... (33 of 101);
//   - a divergent member is not repaired (Diverged final): 1, 3, 4, 5 ...; 1003, 1005 ... (72 of 101);
//   - a leader's appends stopped only at the tick that steps it down: 6, 10, 14, 22, 35, 43, 57;
//     1012, 1026, 1034, 1037.
// Not found here (the runtime and convergence tests find them): members not following the leader
// counted toward its majority, a member voting while unverified after a divergence, a voter for a
// later epoch still taking from an older leader, following a leader older than one's last entry,
// a fresh channel treated as one that lost its votes; nor disk faults (an unwritable or damaged
// `epochs`, a record failing its checksum), which this network model does not make.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "redex/file_support.hpp"
#include "redex/replication/catchup.hpp"
#include "redex/replication/runtime.hpp"
#include "support/temp_dir.hpp"

namespace qel::redex::replication {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kStepMs = 10;
constexpr uint64_t kHeartbeatMs = 100;
// A leader cut off from every member: its followers' last heartbeats leave the liveness window
// within 3 intervals, and 3 intervals later its file refuses appends; its next tick steps it down.
constexpr uint64_t kIsolatedRefuseBoundMs = 6 * kHeartbeatMs;
constexpr uint64_t kIsolatedLeadBoundMs = 7 * kHeartbeatMs;
constexpr uint64_t kSettleSteps = 30 * kHeartbeatMs / kStepMs;
constexpr uint64_t kSettleWritesUntil = 100000 + kSettleSteps / 2;

struct InFlight {
    uint64_t at_ns = 0;
    uint64_t order = 0;
    uint64_t from = 0, to = 0;
    MessageBody body;
};

struct Net {
    std::mt19937_64 rng;
    std::shared_ptr<rt::ManualClock> clock;
    std::mutex lock;
    std::vector<InFlight> flying;
    uint64_t order = 0;
    std::set<std::pair<uint64_t, uint64_t>> cut;  // (from, to): nothing passes
    double drop = 0, dup = 0;
    uint64_t max_delay_ms = 5;

    bool blocked(uint64_t from, uint64_t to) const { return cut.contains({from, to}); }
    void send(uint64_t from, uint64_t to, MessageBody body) {
        std::lock_guard g(lock);
        if (blocked(from, to)) return;
        std::uniform_real_distribution<double> u(0, 1);
        if (u(rng) < drop) return;
        const int copies = u(rng) < dup ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            const uint64_t delay = std::uniform_int_distribution<uint64_t>(0, max_delay_ms)(rng) * 1'000'000ull;
            flying.push_back({clock->monotonic_ns() + delay, order++, from, to, body});
        }
    }
    std::vector<InFlight> due() {
        std::lock_guard g(lock);
        const uint64_t now = clock->monotonic_ns();
        std::vector<InFlight> out;
        std::erase_if(flying, [&](InFlight& m) {
            if (m.at_ns > now) return false;
            out.push_back(std::move(m));
            return true;
        });
        std::sort(out.begin(), out.end(), [](const InFlight& a, const InFlight& b) {
            return a.at_ns != b.at_ns ? a.at_ns < b.at_ns : a.order < b.order;
        });
        return out;
    }
};

class SimTransport final : public ReplicationTransport {
public:
    SimTransport(std::shared_ptr<Net> net, uint64_t self) : net_(std::move(net)), self_(self) {}
    rt::Task<SendResult> send(uint64_t peer, MessageBody message) override {
        // Through the wire form, as a real send: the bytes are copied (a response's payloads are
        // views of the sender's files, which a kill cuts), and the decoders see every message.
        auto bytes = encode(message);
        auto decoded = decode_message(bytes);
        if (!decoded) co_return SendResult{};
        net_->send(self_, peer, std::move(*decoded));
        co_return SendResult{};
    }
    rt::Task<SendResult> send_paced(uint64_t peer, MessageBody message, uint64_t) override {
        return send(peer, std::move(message));
    }

private:
    std::shared_ptr<Net> net_;
    uint64_t self_;
};

// One member's view of the shared manual clock: the same monotonic time (and timers), its wall clock
// offset by `skew_ns` (a member whose clock is ahead or behind).
class SkewedClock final : public rt::NodeClock {
public:
    SkewedClock(std::shared_ptr<rt::ManualClock> base, int64_t skew_ns) : base_(std::move(base)), skew_ns_(skew_ns) {}
    uint64_t monotonic_ns() const noexcept override { return base_->monotonic_ns(); }
    uint64_t wall_ns() const noexcept override { return base_->wall_ns() + static_cast<uint64_t>(skew_ns_); }
    // The wrapped clock's own sleep: the clock it wraps drives it.
    rt::Task<void> sleep_until(uint64_t deadline_ns) override { return base_->sleep_until(deadline_ns); }
    rt::Task<bool> sleep_until_unless_cancelled(uint64_t deadline_ns) override {
        return base_->sleep_until_unless_cancelled(deadline_ns);
    }

private:
    std::shared_ptr<rt::ManualClock> base_;
    int64_t skew_ns_;
};

struct Acked {
    uint64_t seq = 0, epoch = 0;
    std::vector<uint8_t> bytes;
};

struct Sim {
    uint64_t seed;
    size_t size;
    std::mt19937_64 rng;
    qel::test::TempDir dir{"qel-sim", qel::test::TempDir::Where::Memory};
    std::shared_ptr<rt::Runtime> runtime = test::small_runtime();
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<Net> net = std::make_shared<Net>();
    std::vector<uint64_t> ids;
    std::map<uint64_t, std::shared_ptr<RedexFile>> files;
    std::map<uint64_t, std::shared_ptr<ReplicationRuntime>> rts;
    std::map<uint64_t, uint64_t> next_tick;
    // When each member's paused candidacy is due (an unwon election stands again at a random instant
    // within the interval, drawn from the member's seeded source, as the runtime's loop does).
    std::map<uint64_t, uint64_t> candidacy_at;
    std::map<uint64_t, uint64_t> down_until;                  // killed members and when they restart
    std::map<uint64_t, std::map<fs::path, uint64_t>> synced;  // file lengths at the last sync
    std::map<uint64_t, uint64_t> leader_of_epoch;
    std::vector<Acked> acked;
    struct Pending {
        uint64_t member, epoch, seq;
        std::vector<uint8_t> bytes;
        uint64_t write = UINT64_MAX;  // the retrying client's write, if one
        uint64_t since_ns = 0;
    };
    std::vector<Pending> pending;
    uint64_t writes = 0, kills = 0, diverged = 0;
    // Leaders cut off from every other member, since when; and the longest any of them kept leading.
    std::map<uint64_t, uint64_t> isolated_at;
    uint64_t longest_isolated_lead_ns = 0, isolated_leaders = 0;
    // A leader heartbeats the members behind after each append (as its loop does on growth).
    bool heartbeat_on_growth = false;
    // A client that gives each write an id and, when it does not learn that the write was
    // acknowledged (its leader went or stepped down, or it waited 20 intervals), retries it with the
    // same id on whichever member leads next (append_once), until it is acknowledged.
    bool retrying_client = false;
    struct Write {
        DedupId id{};
        std::vector<uint8_t> bytes;
        bool acked = false, pending = false;
        uint64_t attempts = 0;
    };
    std::vector<Write> client_writes;
    uint64_t retries = 0, repeated = 0;
    // Members whose wall clock reads ahead (positive) or behind, in ns.
    std::map<uint64_t, int64_t> wall_skew_ns;
    const std::string channel = "sim/log";
    ChannelId id{};

    Sim(uint64_t s, size_t n, std::map<uint64_t, int64_t> skews = {})
        : seed(s), size(n), rng(s), wall_skew_ns(std::move(skews)) {
        net->rng.seed(s * 7919 + 1);
        net->clock = clock;
        id.fill(0x5A);
        for (size_t i = 0; i < n; ++i) ids.push_back(i + 1);
        for (uint64_t m : ids) start(m);
    }
    fs::path root(uint64_t m) const { return dir.path / ("m" + std::to_string(m)); }
    fs::path channel_dir(uint64_t m) const { return root(m) / "sim" / "log"; }

    void start(uint64_t m) {
        auto f = RedexFile::open_persistent(root(m), channel, test::persistent_config(), {runtime->handle(), nullptr});
        ASSERT_TRUE(f) << f.error().to_string();
        files[m] = *f;
        RuntimeParts p;
        p.channel = channel;
        p.file = *f;
        p.channel_id = id;
        p.self = m;
        p.members = ids;
        p.config.heartbeat_ms = kHeartbeatMs;
        p.clock = clock;
        if (auto skew = wall_skew_ns.find(m); skew != wall_skew_ns.end())
            p.clock = std::make_shared<SkewedClock>(clock, skew->second);
        p.transport = std::make_shared<SimTransport>(net, m);
        p.runtime = runtime->handle();
        p.epochs_path = channel_dir(m) / "epochs";
        p.entry_epochs_path = channel_dir(m) / kEntryEpochsFile;
        p.dedup_path = channel_dir(m) / kDedupIdsFile;
        p.quarantine_dir = quarantine_root(channel_dir(m));
        p.random = [r = std::make_shared<std::mt19937_64>(rng())]() { return (*r)(); };
        rts[m] = std::make_shared<ReplicationRuntime>(std::move(p));
        rts[m]->set_candidacy_waker([this, m](uint64_t at_ns) { candidacy_at[m] = at_ns; });
        ASSERT_TRUE(rt::block_on(*runtime, rts[m]->join()));
        next_tick[m] = clock->monotonic_ns() + std::uniform_int_distribution<uint64_t>(0, 9)(rng) * kStepMs * 1'000'000;
        record_synced(m);
    }
    void record_synced(uint64_t m) {
        auto& s = synced[m];
        s.clear();
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(channel_dir(m), ec))
            if (e.is_regular_file()) s[e.path()] = e.file_size();
    }
    // SIGKILL: the process's objects go, every file is cut back to what was synced.
    void kill(uint64_t m) {
        ++kills;
        isolated_at.erase(m);
        diverged += rts[m]->parts().metrics->diverged_total.load();
        rts.erase(m);
        candidacy_at.erase(m);
        files.erase(m);
        std::erase_if(pending, [&](const Pending& p) { return p.member == m; });
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(channel_dir(m), ec)) {
            if (!e.is_regular_file()) continue;
            auto it = synced[m].find(e.path());
            if (it != synced[m].end() && e.file_size() > it->second) fs::resize_file(e.path(), it->second);
        }
        down_until[m] =
            clock->monotonic_ns() + std::uniform_int_distribution<uint64_t>(2, 12)(rng) * kHeartbeatMs * 1'000'000;
    }
    bool alive(uint64_t m) const { return rts.contains(m); }

    void faults(uint64_t step) {
        std::uniform_real_distribution<double> u(0, 1);
        net->drop = step % 200 < 100 ? 0.02 : 0.1;
        net->dup = 0.02;
        if (u(rng) < 0.01) {
            // A full partition: one member cut off both ways.
            const uint64_t m = ids[rng() % ids.size()];
            for (uint64_t o : ids)
                if (o != m) net->cut.insert({m, o}), net->cut.insert({o, m});
            if (alive(m) && rts[m]->role() == ReplicationRole::Leader && !isolated_at.contains(m))
                isolated_at[m] = clock->monotonic_ns();
        } else if (u(rng) < 0.01) {
            // An asymmetric one: a single direction.
            const uint64_t a = ids[rng() % ids.size()], b = ids[rng() % ids.size()];
            if (a != b) net->cut.insert({a, b});
        } else if (u(rng) < 0.015) {
            net->cut.clear();
            isolated_at.clear();
        } else if (u(rng) < 0.006) {
            const uint64_t m = ids[rng() % ids.size()];
            if (alive(m)) kill(m);
        }
        for (auto it = down_until.begin(); it != down_until.end();) {
            if (clock->monotonic_ns() >= it->second) {
                const uint64_t m = it->first;
                it = down_until.erase(it);
                start(m);
            } else {
                ++it;
            }
        }
    }

    void step(uint64_t n, bool faulty) {
        clock->advance(std::chrono::milliseconds(kStepMs));
        if (faulty) faults(n);
        for (uint64_t m : ids)
            if (alive(m) && clock->monotonic_ns() >= next_tick[m]) {
                next_tick[m] += kHeartbeatMs * 1'000'000;
                ASSERT_TRUE(rt::block_on(*runtime, rts[m]->tick()));
            }
        for (auto it = candidacy_at.begin(); it != candidacy_at.end();) {
            const uint64_t m = it->first;
            if (clock->monotonic_ns() < it->second || !alive(m)) {
                ++it;
                continue;
            }
            it = candidacy_at.erase(it);
            ASSERT_TRUE(rt::block_on(*runtime, rts[m]->candidacy_due()));
        }
        for (auto& msg : net->due()) {
            if (!alive(msg.to) || net->blocked(msg.from, msg.to)) continue;
            ASSERT_TRUE(rt::block_on(*runtime, rts[msg.to]->handle(msg.from, msg.body)));
        }
        for (uint64_t m : ids)
            if (alive(m) && rts[m]->role() != ReplicationRole::Leader) record_synced(m);
        if (retrying_client) {
            retrying_writes(n, faulty);
            return;
        }
        // Clients write on every member that believes it leads.
        for (uint64_t m : ids) {
            if (!faulty && n >= kSettleWritesUntil) break;  // the last part of settling: no writes
            if (!alive(m) || rts[m]->role() != ReplicationRole::Leader || (rng() % 3) != 0) continue;
            const std::string text = "w" + std::to_string(seed) + "-" + std::to_string(writes++);
            auto seq = files[m]->append(test::bytes_of(text));
            if (!seq) continue;
            pending.push_back({m, rts[m]->log_epoch(), *seq, test::bytes_of(text)});
            if (heartbeat_on_growth) {
                ASSERT_TRUE(rt::block_on(*runtime, rts[m]->on_grown()));
            }
            if (rng() % 4 != 0) {
                const uint64_t n_before = files[m]->next_seq();
                ASSERT_TRUE(files[m]->sync());
                rts[m]->note_synced(n_before);
                record_synced(m);
            }
        }
        // Acknowledged: committed on the leader that took it, in the epoch it took it.
        std::erase_if(pending, [&](const Pending& p) {
            auto it = rts.find(p.member);
            if (it == rts.end() || it->second->role() != ReplicationRole::Leader) return false;
            if (it->second->log_epoch() != p.epoch || !it->second->committed(p.seq)) return false;
            acked.push_back({p.seq, p.epoch, p.bytes});
            return true;
        });
        check();
    }

    void sync_member(uint64_t m) {
        const uint64_t n_before = files[m]->next_seq();
        ASSERT_TRUE(files[m]->sync());
        rts[m]->note_synced(n_before);
        record_synced(m);
    }

    void retrying_writes(uint64_t n, bool faulty) {
        // What the client no longer waits for: its leader is gone, deposed or slow.
        const uint64_t patience = 20 * kHeartbeatMs * 1'000'000;
        std::erase_if(pending, [&](const Pending& p) {
            auto it = rts.find(p.member);
            const bool gone = it == rts.end() || it->second->role() != ReplicationRole::Leader ||
                              it->second->log_epoch() != p.epoch || clock->monotonic_ns() - p.since_ns > patience;
            if (gone && p.write != UINT64_MAX) client_writes[p.write].pending = false;
            return gone;
        });
        std::vector<uint64_t> leaders;
        for (uint64_t m : ids)
            if (alive(m) && rts[m]->role() == ReplicationRole::Leader) leaders.push_back(m);
        auto attempt = [&](uint64_t w, uint64_t m) {
            auto& cw = client_writes[w];
            std::vector<Bytes> batch{Bytes::copy_from(std::span<const uint8_t>(cw.bytes))};
            auto r = rts[m]->append_once(cw.id, batch);
            if (!r) return;
            if (cw.attempts++ > 0) ++retries;
            if (r->repeated) ++repeated;
            cw.pending = true;
            pending.push_back({m, rts[m]->log_epoch(), r->first_seq, cw.bytes, w, clock->monotonic_ns()});
            if (rng() % 4 != 0) sync_member(m);
        };
        // The retries first, each on a leader drawn at random, then a new write now and then.
        for (uint64_t w = 0; w < client_writes.size() && !leaders.empty(); ++w)
            if (!client_writes[w].acked && !client_writes[w].pending) attempt(w, leaders[rng() % leaders.size()]);
        const bool writing = faulty || n < kSettleWritesUntil;
        if (writing && !leaders.empty() && rng() % 3 == 0) {
            Write cw;
            const uint64_t k = client_writes.size();
            for (size_t i = 0; i < cw.id.size(); ++i)
                cw.id[i] = static_cast<uint8_t>((seed * 131 + k) >> (8 * (i % 8)));
            cw.id[15] = static_cast<uint8_t>(k);
            const std::string text = "w" + std::to_string(seed) + "-" + std::to_string(k);
            cw.bytes = test::bytes_of(text);
            client_writes.push_back(std::move(cw));
            attempt(k, leaders[rng() % leaders.size()]);
        }
        std::erase_if(pending, [&](const Pending& p) {
            auto it = rts.find(p.member);
            if (it == rts.end() || it->second->role() != ReplicationRole::Leader) return false;
            if (it->second->log_epoch() != p.epoch || !it->second->committed(p.seq)) return false;
            acked.push_back({p.seq, p.epoch, p.bytes});
            client_writes[p.write].acked = true;
            client_writes[p.write].pending = false;
            return true;
        });
        check();
    }

    // The retrying client's writes on the settled log: each acknowledged one once, none twice.
    void check_writes_once() {
        std::optional<uint64_t> leader;
        for (uint64_t m : ids)
            if (alive(m) && rts[m]->role() == ReplicationRole::Leader) leader = m;
        ASSERT_TRUE(leader);
        std::map<std::vector<uint8_t>, uint64_t> count;
        for (const auto& e : files[*leader]->read_range(0, files[*leader]->next_seq()))
            ++count[std::vector<uint8_t>(e.payload.begin(), e.payload.end())];
        for (uint64_t w = 0; w < client_writes.size(); ++w) {
            const auto& cw = client_writes[w];
            const uint64_t c = count[cw.bytes];
            if (cw.acked) {
                EXPECT_EQ(c, 1u) << "acknowledged write " << w << " (" << cw.attempts << " attempts)";
            }
            EXPECT_LE(c, 1u) << "write " << w << " (" << cw.attempts << " attempts) is in the log " << c << " times";
        }
    }

    void check() {
        // A leader cut off from everyone counts its followers live for 3 intervals after their last
        // heartbeat; 3 intervals later its appends are refused, and the next tick steps it down.
        for (auto it = isolated_at.begin(); it != isolated_at.end();) {
            const uint64_t m = it->first;
            const uint64_t held = clock->monotonic_ns() - it->second;
            if (!alive(m) || rts[m]->role() != ReplicationRole::Leader) {
                if (alive(m)) {
                    ++isolated_leaders;
                    longest_isolated_lead_ns = std::max(longest_isolated_lead_ns, held);
                }
                it = isolated_at.erase(it);
                continue;
            }
            ASSERT_LE(held, kIsolatedLeadBoundMs * 1'000'000)
                << "leader " << m << " cut off from every member still leads after " << held / 1'000'000 << " ms";
            if (held >= kIsolatedRefuseBoundMs * 1'000'000) {
                ASSERT_TRUE(files[m]->writer_fenced()) << "leader " << m << " cut off from every member still takes "
                                                       << "appends after " << held / 1'000'000 << " ms";
            }
            ++it;
        }
        for (uint64_t m : ids) {
            if (!alive(m)) continue;
            auto& r = *rts[m];
            if (r.role() == ReplicationRole::Leader) {
                auto [it, fresh] = leader_of_epoch.emplace(r.log_epoch(), m);
                ASSERT_EQ(it->second, m) << "two leaders in epoch " << r.log_epoch();
                for (const auto& a : acked) {
                    if (r.log_epoch() < a.epoch) continue;  // an older leader cut off since
                    auto held = files[m]->read_range(a.seq, a.seq + 1);
                    ASSERT_EQ(held.size(), 1u)
                        << "leader " << m << " (epoch " << r.log_epoch() << ") lacks acknowledged seq " << a.seq;
                    ASSERT_TRUE(std::ranges::equal(held[0].payload, a.bytes))
                        << "leader " << m << " holds other bytes at acknowledged seq " << a.seq;
                }
            }
        }
        // What the leader of the latest epoch counts toward a commit is on the member that reported
        // it: a report following it in its epoch that covers an entry of that epoch.
        const uint64_t latest = leader_of_epoch.empty() ? 0 : leader_of_epoch.rbegin()->first;
        for (uint64_t l : ids) {
            if (!alive(l) || rts[l]->role() != ReplicationRole::Leader || rts[l]->log_epoch() != latest) continue;
            std::optional<uint64_t> start;
            for (const auto& pr : rts[l]->entry_epochs())
                if (pr.epoch == latest) start = pr.first_seq;
            if (!start) continue;
            for (uint64_t m : ids) {
                const auto held = m == l || !alive(m) ? std::nullopt : rts[l]->following_next_seq(m);
                if (!held || *held <= *start) continue;
                ASSERT_GE(files[m]->next_seq(), *held)
                    << "leader " << l << " counts member " << m << " as holding " << *held << " entries";
                auto mine = files[m]->read_range(0, *held);
                auto theirs = files[l]->read_range(0, *held);
                ASSERT_EQ(mine.size(), theirs.size()) << "member " << m << " vs leader " << l;
                for (size_t i = 0; i < mine.size(); ++i)
                    ASSERT_TRUE(std::ranges::equal(mine[i].payload, theirs[i].payload))
                        << "leader " << l << " counts member " << m << " as holding seq " << i << ", which differs";
            }
        }
        // A verified member holds its leader's entries up to what the leader counts as held (a
        // report following it in its epoch; an older one, of a life or an epoch before, counts for
        // nothing until the member checked its log again).
        for (uint64_t m : ids) {
            if (!alive(m) || !rts[m]->verified()) continue;
            const auto l = rts[m]->leader();
            if (!l || !alive(*l) || rts[*l]->role() != ReplicationRole::Leader) continue;
            const uint64_t upto = std::min(rts[*l]->following_next_seq(m).value_or(0), files[m]->next_seq());
            auto mine = files[m]->read_range(0, upto);
            auto theirs = files[*l]->read_range(0, upto);
            ASSERT_EQ(mine.size(), theirs.size()) << "member " << m << " vs leader " << *l;
            for (size_t i = 0; i < mine.size(); ++i)
                ASSERT_TRUE(std::ranges::equal(mine[i].payload, theirs[i].payload))
                    << "member " << m << " differs from leader " << *l << " at seq " << mine[i].seq();
        }
    }

    // Heals everything and lets the members settle: one leader, every live member verified or
    // leading, every log the same.
    void settle() {
        net->cut.clear();
        isolated_at.clear();
        net->drop = 0;
        net->dup = 0;
        for (auto& [m, _] : std::map<uint64_t, uint64_t>(down_until)) (void)_, down_until[m] = 0;
        for (uint64_t i = 0; i < kSettleSteps; ++i) {
            step(100000 + i, false);
            if (::testing::Test::HasFatalFailure()) return;
            for (auto it = down_until.begin(); it != down_until.end();) {
                start(it->first);
                it = down_until.erase(it);
            }
        }
        std::optional<uint64_t> leader;
        for (uint64_t m : ids)
            if (rts[m]->role() == ReplicationRole::Leader) leader = m;
        ASSERT_TRUE(leader) << "no leader after healing";
        const uint64_t n = files[*leader]->next_seq();
        auto theirs = files[*leader]->read_range(0, n);
        for (uint64_t m : ids) {
            if (m == *leader) continue;
            EXPECT_TRUE(rts[m]->verified()) << "member " << m << " still unverified after healing";
            ASSERT_EQ(files[m]->next_seq(), n) << "member " << m << " did not catch up";
            auto mine = files[m]->read_range(0, n);
            ASSERT_EQ(mine.size(), theirs.size());
            for (size_t i = 0; i < mine.size(); ++i)
                ASSERT_TRUE(std::ranges::equal(mine[i].payload, theirs[i].payload)) << "member " << m << " seq " << i;
        }
        for (const auto& a : acked) {
            auto held = files[*leader]->read_range(a.seq, a.seq + 1);
            ASSERT_EQ(held.size(), 1u) << "acknowledged seq " << a.seq << " lost";
            ASSERT_TRUE(std::ranges::equal(held[0].payload, a.bytes)) << "acknowledged seq " << a.seq << " changed";
        }
    }
};

struct Totals {
    uint64_t seeds = 0, acked = 0, kills = 0, diverged = 0, epochs = 0, isolated = 0, longest_isolated_ns = 0;
};

void run_seed(uint64_t seed, size_t size, uint64_t steps, Totals& t, std::map<uint64_t, int64_t> skews = {}) {
    SCOPED_TRACE(::testing::Message() << "replay: QEL_REPLICATION_SIM_SEED=" << seed << " (" << size << " members)");
    Sim sim(seed, size, std::move(skews));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    for (uint64_t i = 0; i < steps; ++i) {
        sim.step(i, true);
        if (::testing::Test::HasFatalFailure()) return;
    }
    sim.settle();
    ++t.seeds;
    t.acked += sim.acked.size();
    t.kills += sim.kills;
    t.diverged += sim.diverged;
    for (auto& [m, r] : sim.rts) t.diverged += r->parts().metrics->diverged_total.load();
    t.epochs += sim.leader_of_epoch.size();
    t.isolated += sim.isolated_leaders;
    t.longest_isolated_ns = std::max(t.longest_isolated_ns, sim.longest_isolated_lead_ns);
}

void print(const Totals& t, size_t size) {
    std::printf(
        "FIGURE replication_simulation/%zu_members seeds=%llu acknowledged=%llu kills=%llu diverged=%llu "
        "leader_epochs=%llu isolated_leaders=%llu longest_isolated_lead_ms=%llu (heartbeat %llu ms)\n",
        size, (unsigned long long)t.seeds, (unsigned long long)t.acked, (unsigned long long)t.kills,
        (unsigned long long)t.diverged, (unsigned long long)t.epochs, (unsigned long long)t.isolated,
        (unsigned long long)(t.longest_isolated_ns / 1'000'000), (unsigned long long)kHeartbeatMs);
}

// Seeds 1..suite (or the soak's count), then the seeds that once found a fault (`found`).
std::vector<uint64_t> seeds(uint64_t suite, std::vector<uint64_t> found = {}) {
    if (const char* one = std::getenv("QEL_REPLICATION_SIM_SEED")) return {std::strtoull(one, nullptr, 10)};
    uint64_t n = suite;
    if (const char* soak = std::getenv("QEL_REPLICATION_SOAK_SEEDS")) n = std::strtoull(soak, nullptr, 10);
    std::vector<uint64_t> out;
    for (uint64_t i = 1; i <= n; ++i) out.push_back(i);
    for (uint64_t f : found)
        if (f > n) out.push_back(f);
    return out;
}

TEST(ReplicationSimulation, ThreeMembersKeepEveryAcknowledgedEntry) {
    Totals t;
    // 238: a leader counted its own copy of an entry it had not synced, was killed, and won again
    // without it.
    for (uint64_t s : seeds(200, {238})) {
        run_seed(s, 3, 600, t);
        if (HasFatalFailure()) return;
    }
    print(t, 3);
}

TEST(ReplicationSimulation, FiveMembersKeepEveryAcknowledgedEntry) {
    Totals t;
    for (uint64_t s : seeds(100)) {
        run_seed(1000 + s, 5, 600, t);
        if (HasFatalFailure()) return;
    }
    print(t, 5);
}

// Members whose wall clocks read 60 s ahead and 60 s behind the others (through their node clocks:
// the same monotonic time and timers) under the usual faults: replication times nothing by the wall
// clock, so they join, lead and follow like the others, and settle holding the whole log.
TEST(ReplicationSimulation, MembersWithSkewedWallClocksHoldTheWholeLog) {
    Totals t;
    const int64_t minute = 60'000'000'000;
    for (uint64_t s : seeds(6)) {
        run_seed(3000 + s, 5, 600, t, {{2, minute}, {4, -minute}});
        if (HasFatalFailure()) return;
    }
    print(t, 5);
}

// A client that retries each write it did not see acknowledged (its leader killed, cut off or
// deposed, or just slow) with the same write id on whichever member leads next, under the usual
// faults: every acknowledged write is in the settled log once, and no write twice, though many
// first attempts were committed without the client learning it.
TEST(ReplicationSimulation, WritesRetriedWithTheirIdAreInTheLogOnce) {
    uint64_t retries = 0, repeated = 0, writes = 0;
    for (size_t size : {3u, 5u})
        for (uint64_t s : seeds(8)) {
            const uint64_t seed = 7000 + size * 100 + s;
            SCOPED_TRACE(::testing::Message()
                         << "replay: QEL_REPLICATION_SIM_SEED=" << s << " (" << size << " members, retrying client)");
            Sim sim(seed, size);
            ASSERT_FALSE(HasFatalFailure());
            sim.retrying_client = true;
            for (uint64_t i = 0; i < 600; ++i) {
                sim.step(i, true);
                ASSERT_FALSE(HasFatalFailure());
            }
            sim.settle();
            ASSERT_FALSE(HasFatalFailure());
            sim.check_writes_once();
            ASSERT_FALSE(HasFatalFailure());
            retries += sim.retries;
            repeated += sim.repeated;
            writes += sim.client_writes.size();
        }
    EXPECT_GT(repeated, 0u) << "no retry met a write already committed";
    std::printf("FIGURE replication_simulation/retried_writes writes=%llu retries=%llu answered_as_held=%llu\n",
                (unsigned long long)writes, (unsigned long long)retries, (unsigned long long)repeated);
}

// One-way cuts around the leader of five members, in both directions: every other member's
// messages to the leader dropped (it can send, hears nothing), or the leader's to every other member
// (it hears all, reaches nobody). Either way acknowledgements resume within two election timeouts of
// the cut: a write of a later epoch is committed by then. Each round heals the cut and lets the old
// leader rejoin before the next; the usual checks run at every step and the final settle checks
// every acknowledged entry. QEL_REPLICATION_CUT_ROUNDS=N runs N rounds per seed (the suite runs a
// few); QEL_REPLICATION_SIM_SEED=N replays one seed.
TEST(ReplicationSimulation, OneWayCutsAroundTheLeaderCostAtMostTwoElectionTimeouts) {
    uint64_t rounds = 6;
    if (const char* r = std::getenv("QEL_REPLICATION_CUT_ROUNDS")) rounds = std::strtoull(r, nullptr, 10);
    constexpr uint64_t kElectionTimeoutMs = kLivenessMultiplier * kHeartbeatMs;
    uint64_t worst_ms = 0, total_rounds = 0;
    for (uint64_t s : seeds(2)) {
        const uint64_t seed = 5000 + s;
        SCOPED_TRACE(::testing::Message() << "replay: QEL_REPLICATION_SIM_SEED=" << s << " (5 members, one-way cuts)");
        Sim sim(seed, 5);
        ASSERT_FALSE(HasFatalFailure());
        sim.net->drop = 0.02;
        sim.heartbeat_on_growth = true;
        uint64_t n = 0;
        // A leader that committed in its epoch, every other member verified against it and as long
        // (the cut falls on a settled group, not on the repairs of the round before).
        auto leader_with_commit = [&]() -> std::optional<uint64_t> {
            for (uint64_t m : sim.ids) {
                if (!sim.alive(m) || sim.rts[m]->role() != ReplicationRole::Leader) continue;
                bool committed = false;
                for (const auto& a : sim.acked) committed = committed || a.epoch == sim.rts[m]->log_epoch();
                bool settled = committed;
                for (uint64_t o : sim.ids)
                    if (o != m)
                        settled = settled && sim.rts[o]->verified() && sim.rts[o]->leader() == m &&
                                  sim.files[o]->next_seq() == sim.files[m]->next_seq();
                if (settled) return m;
            }
            return std::nullopt;
        };
        for (uint64_t r = 0; r < rounds; ++r) {
            // A leader that has committed in its epoch, on a healed network.
            std::optional<uint64_t> leader;
            for (uint64_t i = 0; i < 100 * kHeartbeatMs / kStepMs && !leader; ++i) {
                sim.step(n++, false);
                ASSERT_FALSE(HasFatalFailure());
                leader = leader_with_commit();
            }
            ASSERT_TRUE(leader) << "round " << r << ": the healed network did not settle under one leader";
            const uint64_t epoch = sim.rts[*leader]->log_epoch();
            const bool towards_leader = (r + s) % 2 == 0;
            for (uint64_t o : sim.ids)
                if (o != *leader) sim.net->cut.insert(towards_leader ? std::pair{o, *leader} : std::pair{*leader, o});
            const uint64_t cut_at = sim.clock->monotonic_ns();
            std::optional<uint64_t> resumed;
            const size_t acked_before = sim.acked.size();
            for (uint64_t i = 0; i < 50 * kHeartbeatMs / kStepMs && !resumed; ++i) {
                sim.step(n++, false);
                ASSERT_FALSE(HasFatalFailure());
                for (size_t k = acked_before; k < sim.acked.size() && !resumed; ++k)
                    if (sim.acked[k].epoch > epoch) resumed = sim.clock->monotonic_ns() - cut_at;
            }
            ASSERT_TRUE(resumed) << "round " << r << ": no acknowledgement for 50 intervals after cutting "
                                 << (towards_leader ? "what the others send to" : "what is sent by") << " leader "
                                 << *leader;
            const uint64_t ms = *resumed / 1'000'000;
            worst_ms = std::max(worst_ms, ms);
            ++total_rounds;
            EXPECT_LE(ms, 2 * kElectionTimeoutMs)
                << "round " << r << ": acknowledgements resumed " << ms << " ms after cutting "
                << (towards_leader ? "what the others send to" : "what is sent by") << " leader " << *leader;
            sim.net->cut.clear();
        }
        sim.settle();
        ASSERT_FALSE(HasFatalFailure());
    }
    std::printf(
        "FIGURE replication_simulation/one_way_cuts rounds=%llu worst_resume_ms=%llu (election timeout %llu ms)\n",
        (unsigned long long)total_rounds, (unsigned long long)worst_ms, (unsigned long long)kElectionTimeoutMs);
}

}  // namespace
}  // namespace qel::redex::replication
