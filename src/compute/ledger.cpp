#include "compute/ledger.hpp"

#include <algorithm>

#include "base/invariant.hpp"
#include "base/le_bytes.hpp"

namespace qel::compute {

std::vector<uint8_t> encode_subscription_ledger(std::span<const LedgerEntry> entries) {
    if (entries.size() > 0xFFFF'FFFFull) QEL_BUG("subscription ledger exceeds 4 billion entries");
    size_t total = 4;
    for (const auto& e : entries) total += 11 + e.channel.size() + (e.token ? 2 + e.token->size() : 0);
    std::vector<uint8_t> out;
    out.reserve(total);
    le::put<uint32_t>(out, static_cast<uint32_t>(entries.size()));
    for (const auto& e : entries) {
        le::put<uint64_t>(out, e.publisher);
        auto name = e.channel.str();
        if (name.size() > 0xFFFF) QEL_BUG("channel name validation already caps at u16");
        le::put<uint16_t>(out, static_cast<uint16_t>(name.size()));
        out.insert(out.end(), name.begin(), name.end());
        if (!e.token) {
            out.push_back(0);
            continue;
        }
        if (e.token->size() > 0xFFFF) QEL_BUG("token bytes exceed u16::MAX — caller bug");
        out.push_back(1);
        le::put<uint16_t>(out, static_cast<uint16_t>(e.token->size()));
        out.insert(out.end(), e.token->begin(), e.token->end());
    }
    return out;
}

std::optional<std::vector<LedgerEntry>> decode_subscription_ledger(std::span<const uint8_t> b) {
    std::vector<LedgerEntry> out;
    if (b.empty()) return out;
    if (b.size() < 4) return std::nullopt;
    uint64_t n = le::get<uint32_t>(b, 0);
    // 11 bytes is the smallest entry: a count that could not fit is refused before anything is reserved.
    if (n > (b.size() - 4) / 11) return std::nullopt;
    out.reserve(static_cast<size_t>(n));
    size_t pos = 4;
    for (uint64_t i = 0; i < n; ++i) {
        if (b.size() - pos < 10) return std::nullopt;
        uint64_t publisher = le::get<uint64_t>(b, pos);
        size_t len = le::get<uint16_t>(b, pos + 8);
        pos += 10;
        if (len >= b.size() - pos) return std::nullopt;  // the flag byte must follow the name
        std::string_view text(reinterpret_cast<const char*>(b.data() + pos), len);
        auto name = zere::channel::ChannelName::make(text);  // checks UTF-8 as well
        if (!name) return std::nullopt;
        pos += len;
        uint8_t flag = b[pos++];
        std::optional<std::vector<uint8_t>> token;
        if (flag == 1) {
            if (b.size() - pos < 2) return std::nullopt;
            size_t t = le::get<uint16_t>(b, pos);
            pos += 2;
            if (b.size() - pos < t) return std::nullopt;
            token.emplace(b.begin() + static_cast<ptrdiff_t>(pos), b.begin() + static_cast<ptrdiff_t>(pos + t));
            pos += t;
        } else if (flag != 0) {
            return std::nullopt;
        }
        out.push_back(LedgerEntry{publisher, std::move(*name), std::move(token)});
    }
    if (pos != b.size()) return std::nullopt;
    return out;
}

void SubscriptionLedger::insert(LedgerEntry entry) {
    Key key{entry.publisher, entry.channel.to_string()};
    entries_.insert_or_assign(std::move(key), std::move(entry));
}

bool SubscriptionLedger::remove(uint64_t publisher, std::string_view channel) {
    return entries_.erase(Key{publisher, std::string(channel)}).has_value();
}

std::vector<LedgerEntry> SubscriptionLedger::entries() const {
    std::vector<LedgerEntry> out;
    entries_.for_each([&](const Key&, const LedgerEntry& e) { out.push_back(e); });
    return out;
}

std::vector<LedgerEntry> SubscriptionLedger::sorted_entries() const {
    auto out = entries();
    std::sort(out.begin(), out.end(), [](const LedgerEntry& a, const LedgerEntry& b) {
        if (a.publisher != b.publisher) return a.publisher < b.publisher;
        return a.channel.str() < b.channel.str();
    });
    return out;
}

}  // namespace qel::compute
