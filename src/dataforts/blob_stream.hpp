#pragma once
// BlobStream: an asynchronous sequence of items, each bytes or a BlobError, read one at a time;
// nullopt marks the normal end.

#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "dataforts/errors.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace qel::dataforts {

using StreamItem = BlobResult<Bytes>;

class BlobStream {
public:
    virtual ~BlobStream() = default;
    virtual rt::Task<std::optional<StreamItem>> next() = 0;
};

// The items given, in order.
class ItemsStream final : public BlobStream {
public:
    explicit ItemsStream(std::vector<StreamItem> items) : items_(items.begin(), items.end()) {}
    rt::Task<std::optional<StreamItem>> next() override {
        if (items_.empty()) co_return std::nullopt;
        auto v = std::move(items_.front());
        items_.pop_front();
        co_return v;
    }

private:
    std::deque<StreamItem> items_;
};

// The items of a bounded channel, until every sender is gone and the channel is empty.
class ChannelStream final : public BlobStream {
public:
    explicit ChannelStream(rt::mpsc::Receiver<StreamItem> rx) : rx_(std::move(rx)) {}
    rt::Task<std::optional<StreamItem>> next() override { co_return co_await rx_.recv(); }

private:
    rt::mpsc::Receiver<StreamItem> rx_;
};

}  // namespace qel::dataforts
