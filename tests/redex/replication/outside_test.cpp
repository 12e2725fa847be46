// Outside readers: what a node outside a channel's list takes, serves and reads, and how a node shares
// its places among the readers that ask it. A reader driven by hand (sources answered by the test,
// among them ones that hold another log), and real nodes on 127.0.0.1.
#include <map>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "driven_runtime.hpp"
#include "redex/manager.hpp"
#include "redex/replication/engine.hpp"
#include "redex/replication/mesh_members.hpp"
#include "support/wait.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"

namespace qel::redex::replication {
namespace {

using Log = std::vector<std::string>;

// Node 4 outside the list {1, 2, 3}, having seen node 5 (another node outside it) when it chose.
// `reader_source`: how the readers it serves count toward a source's share (none: each its own).
struct OutsideReader {
    explicit OutsideReader(std::function<std::string(uint64_t)> reader_source = {})
        : d([&] {
              driven::Options o;
              o.channel = "app/log";
              o.self = 4;
              o.agree_members = true;
              o.audience = {5};
              o.reader_source = std::move(reader_source);
              return o;
          }()) {
        // What the engine sets on an outside reader's file: its checked reads and their refusals.
        d.file->set_leader_wait(outside_wait_of(d.rt_));
    }
    driven::DrivenRuntime d;

    std::optional<std::pair<uint64_t, SyncRequest>> last_request() {
        auto sent = d.transport->of<SyncRequest>();
        if (sent.empty()) return std::nullopt;
        return sent.back();
    }
    // Ticks until the reader asks `peer`, every other source refusing it (at most a few rounds).
    ::testing::AssertionResult asks(uint64_t peer) {
        for (int round = 0; round < 12; ++round) {
            auto rq = last_request();
            if (rq && rq->first == peer && !answered_) return ::testing::AssertionSuccess();
            if (rq && !answered_) {
                SyncReject no;
                no.channel_id = d.id;
                no.from_seq = rq->second.from_seq;
                no.nonce = rq->second.nonce;
                no.reason = RejectReason::NotLeader;
                d.hear(rq->first, no);
            }
            d.transport->clear();
            answered_ = false;
            d.ms(100);
            d.tick();
        }
        return ::testing::AssertionFailure() << "node " << peer << " never asked";
    }
    // `from` answers the reader's last request out of `log` (all of it from the seq asked).
    void serve(uint64_t from, const Log& log) {
        auto rq = last_request();
        ASSERT_TRUE(rq && rq->first == from)
            << "no request to " << from << (rq ? fmt::format(" but to {}", rq->first) : "");
        SyncResponse rs;
        rs.channel_id = d.id;
        rs.first_seq = rq->second.from_seq;
        rs.nonce = rq->second.nonce;
        for (uint64_t s = rq->second.from_seq; s < log.size(); ++s)
            rs.entries.push_back({s, Bytes::copy_from(std::string_view(log[s]))});
        d.transport->clear();
        d.hear(from, rs);
        answered_ = d.transport->of<SyncRequest>().empty();
    }
    Log held() {
        Log out;
        for (auto& e : d.file->read_range(0, d.file->next_seq())) out.emplace_back(e.payload.begin(), e.payload.end());
        return out;
    }
    // Whether node 6, outside the list too, is served anything when it asks this reader from seq 0.
    bool serves_node_6() {
        SyncRequest rq;
        rq.channel_id = d.id;
        rq.max_bytes = kInitialMaxBytes;
        rq.nonce = ++node_6_nonce_;
        d.hear(6, rq);
        for (auto& [to, r] : d.transport->of<SyncReject>())
            if (to == 6 && r.nonce == rq.nonce) return false;
        return true;
    }
    // What a tail has been given so far: its entries, and the error that ended it (empty: none yet).
    struct Tailed {
        Log entries;
        std::string error;
    };
    static void drain(const TailReceiver& tail, Tailed& into) {
        while (auto item = tail.try_recv()) {
            if (!*item) {
                into.error = item->error().to_string();
                continue;
            }
            into.entries.emplace_back((*item)->payload.begin(), (*item)->payload.end());
        }
    }
    uint64_t node_6_nonce_ = 1000;
    bool answered_ = false;  // the last request was answered and nothing followed it
};

// What comes from a node outside the list is held, but neither served nor counted as checked, until a
// member's log has been compared with it entry by entry; where it differs, the reader stops, takes
// nothing more and its checked reads fail saying so. An empty reader checks nothing by being empty,
// and one entry alike at the end does not make two copies alike.
TEST(ReplicationOutsideReader, ACopyFromOutsideTheListIsCheckedAtAMember) {
    struct Row {
        const char* name;
        Log outside;
        Log members;
        std::optional<uint64_t> differs_at;
    } rows[] = {
        {"the members hold the same entries", {"x0", "x1", "x2"}, {"x0", "x1", "x2", "m3"}, std::nullopt},
        {"the members hold another log", {"x0", "x1", "x2"}, {"y0", "y1", "y2", "m3"}, 0},
        {"only the last entry is alike", {"y0", "y1", "x2"}, {"x0", "x1", "x2", "m3"}, 0},
        {"alike but in the middle", {"x0", "y1", "x2"}, {"x0", "x1", "x2", "m3"}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        OutsideReader r;
        EXPECT_EQ(r.d.rt_->outside_checked_end(), 0u);
        // A tail opened before anything came, and one opened on the unchecked copy.
        auto early = r.d.file->tail(0);
        OutsideReader::Tailed from_early, from_late;
        ASSERT_TRUE(r.asks(5));
        EXPECT_EQ(r.last_request()->second.from_seq, 0u);
        r.serve(5, row.outside);
        ASSERT_EQ(r.held(), row.outside);
        EXPECT_EQ(r.d.rt_->outside_checked_end(), 0u) << "taken from outside the list, compared with nothing";
        EXPECT_FALSE(r.serves_node_6()) << "an unchecked copy is served on";
        auto unchecked = r.d.file->read_range_checked(0, 3);
        ASSERT_TRUE(unchecked) << unchecked.error().to_string();
        EXPECT_TRUE(unchecked->empty()) << "checked reads return what is not checked";
        auto late = r.d.file->tail(0);
        OutsideReader::drain(early, from_early);
        OutsideReader::drain(late, from_late);
        EXPECT_EQ(from_early.entries, Log{}) << "a tail is given what is not checked";
        EXPECT_EQ(from_late.entries, Log{}) << "a tail is given what is not checked";
        // Asked again at its end, node 5 has no more: the reader moves on to the members.
        r.serve(5, row.outside);
        ASSERT_TRUE(r.asks(1));
        EXPECT_EQ(r.last_request()->second.from_seq, 0u) << "a member is asked for every entry not checked";
        r.serve(1, row.members);
        if (!row.differs_at) {
            EXPECT_TRUE(r.d.rt_->outside_stopped().empty());
            EXPECT_EQ(r.held(), row.members);
            EXPECT_EQ(r.d.rt_->outside_checked_end(), 4u);
            EXPECT_TRUE(r.serves_node_6());
            auto read = r.d.file->read_range_checked(0, 4);
            ASSERT_TRUE(read) << read.error().to_string();
            EXPECT_EQ(read->size(), 4u);
            for (auto* t : {&early, &late}) {
                OutsideReader::Tailed got;
                OutsideReader::drain(*t, got);
                EXPECT_EQ(got.entries, row.members) << "a tail is given the checked copy once, in order";
                EXPECT_EQ(got.error, "");
            }
        } else {
            EXPECT_NE(r.d.rt_->outside_stopped().find(fmt::format(
                          "differs from the log of its members [0x1, 0x2, 0x3] at seq {}", *row.differs_at)),
                      std::string::npos)
                << r.d.rt_->outside_stopped();
            EXPECT_EQ(r.held(), row.outside);
            EXPECT_EQ(r.d.rt_->outside_checked_end(), 0u);
            EXPECT_FALSE(r.serves_node_6());
            auto read = r.d.file->read_range_checked(0, 3);
            ASSERT_FALSE(read) << "a copy that differs is read";
            EXPECT_NE(read.error().to_string().find("it reads no more"), std::string::npos) << read.error().to_string();
            // Its tails end with the same text, having been given nothing of either log; a tail
            // opened now is told at once.
            auto after = r.d.file->tail(0);
            for (auto* t : {&early, &late, &after}) {
                OutsideReader::Tailed got;
                OutsideReader::drain(*t, got);
                EXPECT_EQ(got.entries, Log{}) << "a tail is given a copy that differs";
                EXPECT_NE(got.error.find("it reads no more"), std::string::npos) << got.error;
            }
        }
    }
}

// A member that answers with less than the reader holds checks what it sent, and the rest at its next
// answers; an answer that brings the check no further sends the reader on to the next source.
TEST(ReplicationOutsideReader, ALongCopyIsCheckedInParts) {
    OutsideReader r;
    const Log log = {"x0", "x1", "x2", "x3", "x4"};
    ASSERT_TRUE(r.asks(5));
    r.serve(5, log);
    ASSERT_EQ(r.held(), log);
    r.serve(5, log);
    ASSERT_TRUE(r.asks(1));
    auto answer = [&](uint64_t upto) {
        auto rq = r.last_request();
        ASSERT_TRUE(rq && rq->first == 1);
        SyncResponse rs;
        rs.channel_id = r.d.id;
        rs.first_seq = rq->second.from_seq;
        rs.nonce = rq->second.nonce;
        for (uint64_t s = rq->second.from_seq; s < upto; ++s)
            rs.entries.push_back({s, Bytes::copy_from(std::string_view(log[s]))});
        r.d.transport->clear();
        r.d.hear(1, rs);
    };
    answer(2);
    EXPECT_EQ(r.d.rt_->outside_checked_end(), 2u);
    EXPECT_EQ(r.last_request()->second.from_seq, 1u) << "the rest is asked for at once";
    answer(4);
    EXPECT_EQ(r.d.rt_->outside_checked_end(), 4u);
    EXPECT_EQ(r.last_request()->second.from_seq, 3u);
    answer(4);  // nothing further: the member holds no more (yet)
    EXPECT_EQ(r.d.rt_->outside_checked_end(), 4u);
    EXPECT_TRUE(r.d.transport->of<SyncRequest>().empty()) << "asked again at once for what brings nothing";
    EXPECT_TRUE(r.d.rt_->outside_stopped().empty());
}

// A reader holding the members' first entries never puts another log's entries after them: a source
// outside the list is asked from the reader's last entry too, and one holding another log there gives
// it nothing (nor stops it: only a member's log says what the channel holds).
TEST(ReplicationOutsideReader, EntriesGoOnlyOnTheLogTheyFollow) {
    const Log members = {"m0", "m1"};
    struct Row {
        const char* name;
        Log outside;
        Log held;
    } rows[] = {
        {"node 5 holds the members' log and more", {"m0", "m1", "m2"}, {"m0", "m1", "m2"}},
        {"node 5 holds another log", {"z0", "z1", "z2"}, {"m0", "m1"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        OutsideReader r;
        ASSERT_TRUE(r.asks(1));
        r.serve(1, members);
        r.serve(1, members);
        ASSERT_EQ(r.held(), members);
        EXPECT_EQ(r.d.rt_->outside_checked_end(), 2u);
        ASSERT_TRUE(r.asks(5));
        EXPECT_EQ(r.last_request()->second.from_seq, 1u);
        r.serve(5, row.outside);
        EXPECT_EQ(r.held(), row.held);
        EXPECT_TRUE(r.d.rt_->outside_stopped().empty());
        // What it serves and reads stays what a member checked.
        EXPECT_EQ(r.d.rt_->outside_checked_end(), 2u);
    }
}

// A node serving outside readers: at most kMaxOutsideReaders places, kMaxOutsideReadersPerSource of
// them to readers of one source; a reader without one is refused as throttled until a reader holding
// one has caught up, whose place it then takes.
TEST(ReplicationOutsideReader, PlacesGoRoundAndEachSourceHoldsAShare) {
    // Readers 100.. are each a source of their own; ids from 200 on share one.
    OutsideReader r([](uint64_t id) { return id >= 200 ? std::string("one socket") : std::string(); });
    const Log members = {"m0", "m1", "m2"};
    ASSERT_TRUE(r.asks(1));
    r.serve(1, members);
    r.serve(1, members);
    ASSERT_EQ(r.d.rt_->outside_checked_end(), 3u);
    auto ask = [&](uint64_t reader, uint64_t from_seq) {
        r.d.transport->clear();
        SyncRequest rq;
        rq.channel_id = r.d.id;
        rq.from_seq = from_seq;
        rq.max_bytes = kInitialMaxBytes;
        rq.nonce = reader;
        r.d.hear(reader, rq);
        for (auto& [to, j] : r.d.transport->of<SyncReject>())
            if (to == reader && j.reason == RejectReason::Throttled) return false;
        return true;
    };
    for (uint64_t id = 200; id < 200 + kMaxOutsideReadersPerSource; ++id) EXPECT_TRUE(ask(id, 0)) << id;
    EXPECT_FALSE(ask(200 + kMaxOutsideReadersPerSource, 0)) << "beyond its source's share";
    for (uint64_t id = 100; id < 100 + kMaxOutsideReaders - kMaxOutsideReadersPerSource; ++id)
        EXPECT_TRUE(ask(id, 0)) << id;
    EXPECT_FALSE(ask(150, 0)) << "every place is held by a reader still behind";
    // Held places are kept by asking again.
    EXPECT_TRUE(ask(100, 0));
    // Reader 101 has caught up (it asks for the last entry): reader 150 takes its place, and 101 waits.
    EXPECT_TRUE(ask(101, 2));
    EXPECT_TRUE(ask(150, 0));
    EXPECT_FALSE(ask(101, 3));
    // A reader of the full source takes only a place of its own source, once one of them caught up.
    EXPECT_FALSE(ask(204, 0));
    EXPECT_TRUE(ask(102, 3));
    EXPECT_FALSE(ask(204, 0)) << "a place of another source";
    EXPECT_TRUE(ask(201, 2));
    EXPECT_TRUE(ask(204, 0));
    EXPECT_FALSE(ask(201, 0));
    // A place not asked for within the window is free again.
    r.d.ms(static_cast<int>(kOutsideReaderWindowIntervals * 100));
    EXPECT_TRUE(ask(201, 0));
}

// Twenty readers of one node, each asking it at every tick for 40 s while the members' log grows by an
// entry an interval (for 30 s): more readers than places, all of them behind again at every ask, yet
// every reader holds every entry by the end (readers that keep their places never let them go).
TEST(ReplicationOutsideReader, TwentyReadersUnderASteadyWriterAreAllServed) {
    OutsideReader r;
    constexpr uint64_t kReaders = 20;
    static_assert(kReaders > kMaxOutsideReaders);
    Log members;
    std::map<uint64_t, uint64_t> have;  // by reader: how many entries it holds
    uint64_t nonce = 1;
    // The node's own asking: members answer out of their log, node 5 holds none.
    auto answer_node = [&] {
        for (int round = 0; round < 8; ++round) {
            auto sent = r.d.transport->of<SyncRequest>();
            r.d.transport->clear();
            if (sent.empty()) return;
            for (auto& [to, rq] : sent) {
                if (to == 5) {
                    SyncReject no;
                    no.channel_id = r.d.id;
                    no.from_seq = rq.from_seq;
                    no.nonce = rq.nonce;
                    no.reason = RejectReason::NotLeader;
                    r.d.hear(to, no);
                    continue;
                }
                SyncResponse rs;
                rs.channel_id = r.d.id;
                rs.first_seq = rq.from_seq;
                rs.nonce = rq.nonce;
                for (uint64_t s = rq.from_seq; s < members.size(); ++s)
                    rs.entries.push_back({s, Bytes::copy_from(std::string_view(members[s]))});
                r.d.hear(to, rs);
            }
        }
    };
    for (int tick = 0; tick < 400; ++tick) {
        if (tick < 300) members.push_back(fmt::format("e{}", tick));
        r.d.ms(100);
        r.d.tick();
        answer_node();
        for (uint64_t reader = 100; reader < 100 + kReaders; ++reader) {
            r.d.transport->clear();
            SyncRequest rq;
            rq.channel_id = r.d.id;
            rq.from_seq = have[reader] == 0 ? 0 : have[reader] - 1;
            rq.max_bytes = kInitialMaxBytes;
            rq.nonce = ++nonce;
            r.d.hear(reader, rq);
            for (auto& [to, rs] : r.d.transport->of<SyncResponse>()) {
                if (to != reader || rs.nonce != rq.nonce || rs.entries.empty()) continue;
                ASSERT_LE(rs.entries.front().seq, have[reader]);
                have[reader] = std::max(have[reader], rs.entries.back().seq + 1);
            }
        }
    }
    ASSERT_EQ(r.d.rt_->outside_checked_end(), members.size());
    for (uint64_t reader = 100; reader < 100 + kReaders; ++reader)
        EXPECT_EQ(have[reader], members.size()) << "reader " << reader;
}

RedexFileConfig one_copy() { return test::standard_copies(1); }

class OutsideReadersOnTheMesh : public test::MeshNodesTest {
protected:
    OutsideReadersOnTheMesh() : MeshNodesTest(test::small_runtime()) {}
};

// Twenty outside readers of one member, all asking it at every tick while it appends: more than it
// has places for, yet every reader comes to hold (and read) every entry.
TEST_F(OutsideReadersOnTheMesh, EveryReaderOfOneMemberIsServed) {
    constexpr size_t kReaders = 20;
    for (size_t i = 0; i <= kReaders; ++i) ASSERT_TRUE(node(static_cast<uint8_t>(0x31 + i)));
    std::sort(nodes_.begin(), nodes_.end(), [](const auto& a, const auto& b) { return a->node_id() < b->node_id(); });
    // Each reader dials the member, so the member is a proven peer of every reader and each reader's
    // own choice of list is the member's. A reader that had only answered the member's handshake would
    // see no peer it may place a log on and choose itself, alone; whether the member's winning list
    // reached it before it agreed on its own was then a race the sanitizer build lost.
    for (size_t i = 1; i <= kReaders; ++i) ASSERT_TRUE(zere::node::test::pair_nodes(*rt_, *nodes_[0], *nodes_[i]));
    for (auto& n : nodes_) zere::node::start_arc(n);
    for (auto& n : nodes_) {
        managers_.push_back(Redex::create({rt_->handle(), nullptr}));
        managers_.back()->enable_replication(n);
        auto f = managers_.back()->open_file(*zere::channel::ChannelName::make("app/log"), one_copy());
        ASSERT_TRUE(f) << f.error().to_string();
        files_.push_back(*f);
    }
    auto& member = files_[0];
    constexpr int kEntries = 60;
    for (int k = 0; k < kEntries; ++k) {
        Result<uint64_t, RedexError> got = std::unexpected(RedexError::channel("not tried"));
        ASSERT_TRUE(test::eventually([&] { return bool(got = member->append(test::bytes_of(fmt::format("e{}", k)))); },
                                     std::chrono::seconds(20)))
            << got.error().to_string();
    }
    for (size_t i = 1; i <= kReaders; ++i) {
        SCOPED_TRACE(fmt::format("reader {}", i));
        // Checked reads: an entry taken is read once the member's answer that brought it is checked,
        // just after it lands in the file.
        Result<std::vector<RedexEvent>, RedexError> read = std::vector<RedexEvent>{};
        ASSERT_TRUE(test::eventually(
            [&] {
            read = files_[i]->read_range_checked(0, kEntries);
            return !read || read->size() == size_t(kEntries);
            },
            std::chrono::seconds(25)))
            << files_[i]->next_seq() << " held, " << read->size() << " read, of " << kEntries;
        ASSERT_TRUE(read) << read.error().to_string();
        for (int k = 0; k < kEntries; ++k)
            EXPECT_TRUE(std::ranges::equal((*read)[k].payload, test::bytes_of(fmt::format("e{}", k))));
    }
}

}  // namespace
}  // namespace qel::redex::replication
