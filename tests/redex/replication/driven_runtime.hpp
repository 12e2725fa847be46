#pragma once
// One replication runtime driven directly by a test: a transport that records what it sends (and the
// pause of each paced send), a manual clock that decides what is live, and ticks and inbound messages
// run one at a time on a small runtime of its own.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "redex/file_support.hpp"
#include "redex/replication/catchup.hpp"
#include "redex/replication/runtime.hpp"

namespace qel::redex::replication::driven {

class RecordingTransport final : public ReplicationTransport {
public:
    rt::Task<SendResult> send(uint64_t peer, MessageBody message) override {
        std::lock_guard g(lock);
        sent.push_back({peer, std::move(message)});
        co_return SendResult{};
    }
    rt::Task<SendResult> send_paced(uint64_t peer, MessageBody message, uint64_t pause) override {
        {
            std::lock_guard g(lock);
            pauses.push_back(pause);
        }
        return send(peer, std::move(message));
    }
    template <class T>
    std::vector<std::pair<uint64_t, T>> of() {
        std::lock_guard g(lock);
        std::vector<std::pair<uint64_t, T>> out;
        for (auto& [p, m] : sent)
            if (auto* v = std::get_if<T>(&m)) out.push_back({p, *v});
        return out;
    }
    void clear() {
        std::lock_guard g(lock);
        sent.clear();
    }
    std::mutex lock;
    std::vector<std::pair<uint64_t, MessageBody>> sent;
    std::vector<uint64_t> pauses;
};

struct Options {
    std::string channel;
    uint64_t self = 1;
    std::vector<uint64_t> members = {1, 2, 3};
    std::shared_ptr<RedexFile> file;  // none: a new heap-only file named `channel`
    std::optional<std::filesystem::path> epochs_path;
    // A persistent channel's directory: its `entry_epochs` and quarantine live there.
    std::optional<std::filesystem::path> channel_dir;
    uint8_t id_byte = 9;                     // every byte of the channel id
    std::shared_ptr<rt::ManualClock> clock;  // none: a clock of its own
    // "standard" placement: the list acted on only once agreed (a node outside it reads the members'
    // log), and the nodes it saw when it chose.
    bool agree_members = false;
    std::vector<uint64_t> audience;
    std::function<std::string(uint64_t)> reader_source;  // RuntimeParts::reader_source
};

struct DrivenRuntime {
    std::shared_ptr<rt::Runtime> runtime = test::small_runtime();
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    std::shared_ptr<RedexFile> file;
    std::shared_ptr<ReplicationRuntime> rt_;
    ChannelId id{};

    explicit DrivenRuntime(Options o) {
        id.fill(o.id_byte);
        if (o.clock) clock = std::move(o.clock);
        file = o.file ? std::move(o.file) : RedexFile::create_in_memory(o.channel, RedexFileConfig{});
        RuntimeParts p;
        if (o.channel_dir) {
            p.entry_epochs_path = *o.channel_dir / kEntryEpochsFile;
            p.quarantine_dir = quarantine_root(*o.channel_dir);
        }
        p.channel = std::move(o.channel);
        p.file = file;
        p.channel_id = id;
        p.self = o.self;
        p.members = std::move(o.members);
        p.config.heartbeat_ms = 100;
        p.clock = clock;
        p.transport = transport;
        p.runtime = runtime->handle();
        p.epochs_path = std::move(o.epochs_path);
        p.agree_members = o.agree_members;
        p.audience = std::move(o.audience);
        p.reader_source = std::move(o.reader_source);
        rt_ = std::make_shared<ReplicationRuntime>(std::move(p));
    }
    void run(rt::Task<void> t) { ASSERT_TRUE(rt::block_on(*runtime, std::move(t))); }
    void tick() { run(rt_->tick()); }
    void hear(uint64_t from, MessageBody m) { run(rt_->handle(from, m)); }
    void ms(int n) { clock->advance(std::chrono::milliseconds(n)); }
    // Answers this node's pre-vote round yes from every other member; the real vote requests that
    // follow it.
    std::vector<std::pair<uint64_t, Vote>> requests() {
        std::optional<uint64_t> pre;
        for (auto& [to, v] : transport->of<Vote>())
            if (v.kind == Vote::Kind::PreRequest) pre = v.epoch;
        if (pre)
            for (uint64_t m : rt_->parts().members)
                if (m != rt_->parts().self) hear(m, Vote{id, Vote::Kind::PreAnswer, *pre, 0, 0, true});
        std::vector<std::pair<uint64_t, Vote>> out;
        for (auto& v : transport->of<Vote>())
            if (v.second.kind == Vote::Kind::Request) out.push_back(v);
        return out;
    }
    // Joins, waits out the start, times out and wins the election with node 3's grant.
    void lead() {
        run(rt_->join());
        ms(300);
        tick();
        auto votes = requests();
        ASSERT_FALSE(votes.empty());
        hear(3, Vote{id, Vote::Kind::Answer, votes[0].second.epoch, 0, 0, true});
        ASSERT_EQ(rt_->role(), ReplicationRole::Leader);
        transport->clear();
    }
    // Vote request from `from` for `epoch`; whether it was granted.
    bool ask(uint64_t from, uint64_t epoch, uint64_t log_epoch, uint64_t next) {
        transport->clear();
        hear(from, Vote{id, Vote::Kind::Request, epoch, log_epoch, next, false});
        for (auto& [to, v] : transport->of<Vote>())
            if (to == from && v.kind == Vote::Kind::Answer) return v.granted;
        return false;
    }
    std::vector<Heartbeat> heartbeats_to(uint64_t peer) {
        std::vector<Heartbeat> out;
        for (auto& [to, h] : transport->of<Heartbeat>())
            if (to == peer) out.push_back(h);
        return out;
    }
    std::vector<SyncRequest> requests_to(uint64_t peer) {
        std::vector<SyncRequest> out;
        for (auto& [to, r] : transport->of<SyncRequest>())
            if (to == peer) out.push_back(r);
        return out;
    }
};

}  // namespace qel::redex::replication::driven
