#include "zere/rpc/server/streams.hpp"

#include <algorithm>

#include "zere/rpc/metrics.hpp"

namespace qel::zere::rpc {

namespace {

rt::Task<bool> take_credit(rt::Semaphore sem) {
    auto permit = co_await sem.acquire(1);
    if (!permit) co_return false;
    permit->forget();  // a published chunk uses its credit for good
    co_return true;
}

void count_dropped(const std::shared_ptr<ServiceMetrics>& metrics) {
    if (metrics) metrics->streaming_chunks_dropped_total.fetch_add(1);
}

rt::Task<bool> send_chunk(rt::mpsc::Sender<Bytes> tx, std::shared_ptr<ServiceMetrics> metrics, Bytes chunk) {
    auto sent = co_await tx.send(std::move(chunk));
    if (!sent) {
        count_dropped(metrics);
        co_return false;
    }
    co_return true;
}

rt::Task<std::optional<Bytes>> next_chunk(rt::Task<std::optional<Bytes>> recv,
                                          std::shared_ptr<const UploadCreditGranter> granter, uint64_t node,
                                          uint64_t origin, uint64_t call) {
    std::optional<Bytes> chunk = co_await std::move(recv);
    if (chunk && granter) granter->grant(node, origin, call, 1);
    co_return chunk;
}

}  // namespace

// ---- response credit ---------------------------------------------------------------------------

void ResponseCredit::add(uint32_t n) const {
    if (n == 0) return;
    const uint64_t have = sem_.available_permits();
    const uint64_t room = have >= kMaxCredit ? 0 : kMaxCredit - have;
    const uint64_t add = std::min<uint64_t>(n, room);
    if (add) sem_.add_permits(add);
}

rt::Task<bool> ResponseCredit::take() const { return take_credit(sem_); }

// ---- response sink -----------------------------------------------------------------------------

bool ResponseSink::try_send(Bytes chunk) const {
    if (tx_.try_send(std::move(chunk))) return true;
    count_dropped(metrics_);
    return false;
}

rt::Task<bool> ResponseSink::send(Bytes chunk) const { return send_chunk(tx_, metrics_, std::move(chunk)); }

// ---- upload grant queue ------------------------------------------------------------------------

void UploadGrantQueue::push(const UploadGrant& g) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        q_.push_back(g);
    }
    notify_.notify_one();
}

void UploadGrantQueue::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    notify_.notify_one();
}

std::optional<UploadGrant> UploadGrantQueue::try_next() {
    std::lock_guard lock(mu_);
    if (q_.empty()) return std::nullopt;
    UploadGrant g = q_.front();
    q_.pop_front();
    return g;
}

rt::Task<std::optional<UploadGrant>> UploadGrantQueue::next() {
    for (;;) {
        rt::Notified woken = notify_.notified();
        {
            std::lock_guard lock(mu_);
            if (!q_.empty()) {
                UploadGrant g = q_.front();
                q_.pop_front();
                co_return g;
            }
            if (closed_) co_return std::nullopt;
        }
        co_await woken.wait();
    }
}

// ---- request stream ----------------------------------------------------------------------------

rt::Task<std::optional<Bytes>> RequestStream::next() {
    return next_chunk(rx_.recv(), granter_, sender_node_id_, origin_hash_, call_id_);
}

std::optional<Bytes> RequestStream::try_next() {
    auto chunk = rx_.try_recv();
    if (!chunk) return std::nullopt;
    granted();
    return std::move(*chunk);
}

void RequestStream::granted() const {
    if (granter_) granter_->grant(sender_node_id_, origin_hash_, call_id_, 1);
}

}  // namespace qel::zere::rpc
