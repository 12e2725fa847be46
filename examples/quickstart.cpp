// The C++ quickstart: the event bus through the installed C interface (qel.h and libqel.so), which is
// the whole of what an installed C++ user has. It builds a bus, ingests JSON and raw events from four
// threads, flushes, polls the alerts back page by page with the cursor and a filter, prints the
// statistics and shuts the bus down.
//
// Build it against an installed library (see the README):
//     c++ -std=c++17 quickstart.cpp $(pkg-config --cflags --libs qel) -o quickstart
//
// Polling reads back through the bus's adapter. Set QEL_REDIS_URL (for example
// redis://127.0.0.1:6379) to store the events in Redis Streams; each run writes to streams of its own
// (the prefix it prints), so that it reads back only its own events. Without QEL_REDIS_URL the bus
// uses the no-op adapter, which keeps nothing to poll.

#include <qel.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr int kProducers = 4;
constexpr int kPerProducer = 250;  // half JSON values, half raw bytes; every fifth one an alert

// The bus handle ends with qel_shutdown (there is no other release call).
struct BusShutdown {
    void operator()(BusHandle* bus) const noexcept { qel_shutdown(bus); }
};
using Bus = std::unique_ptr<BusHandle, BusShutdown>;

// `text` as a JSON string literal.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The few members of a qel_poll response this program reads. The response is
// {"events":[...],"next_id":...,"has_more":...,"count":...,"parse_errors":...}: everything after the
// events array has a fixed shape, and a cursor is base64 text.
struct Page {
    long count = 0;
    bool has_more = false;
    std::optional<std::string> next_id;
    std::string first_event;
};

std::optional<Page> read_page(std::string_view response) {
    const std::string_view tail_key = "],\"next_id\":";
    const size_t tail = response.rfind(tail_key);
    if (tail == std::string_view::npos || response.substr(0, 11) != "{\"events\":[") return std::nullopt;
    Page page;
    std::string_view rest = response.substr(tail + tail_key.size());
    if (!rest.empty() && rest.front() == '"') {
        const size_t end = rest.find('"', 1);
        if (end == std::string_view::npos) return std::nullopt;
        page.next_id = std::string(rest.substr(1, end - 1));
    }
    page.has_more = rest.find(",\"has_more\":true") != std::string_view::npos;
    if (const size_t at = rest.find(",\"count\":"); at != std::string_view::npos)
        page.count = std::strtol(std::string(rest.substr(at + 9)).c_str(), nullptr, 10);
    // Every event this program stores is a flat object, so the first one ends at its first '}'.
    if (page.count > 0) {
        const std::string_view events = response.substr(11, tail - 11);
        page.first_event = std::string(events.substr(0, events.find('}') + 1));
    }
    return page;
}

}  // namespace

int main() {
    std::printf("qel %s\n", qel_version());

    // 1. The bus, from a JSON configuration: four shards, over Redis Streams when QEL_REDIS_URL is set.
    const char* url = std::getenv("QEL_REDIS_URL");
    const bool redis = url != nullptr && *url != '\0';
    const std::string prefix =
        "qel-quickstart-cpp:" + std::to_string(std::time(nullptr)) + "-" + std::to_string(getpid());
    std::string config = "{\"num_shards\": 4";
    if (redis) config += ", \"redis\": {\"url\": " + json_string(url) + ", \"prefix\": " + json_string(prefix) + "}";
    config += "}";
    Bus bus(qel_init(config.c_str()));
    if (!bus) {
        std::fprintf(stderr, "qel_init failed for %s\n", config.c_str());
        return 1;
    }
    if (redis)
        std::printf("bus with %u shards over Redis Streams %s:shard:0..3\n", qel_num_shards(bus.get()), prefix.c_str());
    else
        std::printf("bus with %u shards over the no-op adapter\n", qel_num_shards(bus.get()));

    // 2. Producers share the handle; ingest never waits on the bus's runtime.
    std::atomic<int> accepted{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&bus, &accepted, p] {
            std::vector<std::string> raw;
            for (int seq = 0; seq < kPerProducer; ++seq) {
                const std::string event = "{\"kind\":\"" + std::string(seq % 5 == 0 ? "alert" : "tick") +
                                          "\",\"producer\":" + std::to_string(p) + ",\"seq\":" + std::to_string(seq) +
                                          "}";
                if (seq % 2 == 0) {
                    const auto* bytes = reinterpret_cast<const uint8_t*>(event.data());
                    if (qel_ingest(bus.get(), bytes, static_cast<int64_t>(event.size())) == QEL_OK) ++accepted;
                } else {
                    raw.push_back(event);
                }
            }
            // The odd ones go in as one batch of raw events, stored as given.
            std::vector<const uint8_t*> data;
            std::vector<int64_t> lens;
            for (const std::string& e : raw) {
                data.push_back(reinterpret_cast<const uint8_t*>(e.data()));
                lens.push_back(static_cast<int64_t>(e.size()));
            }
            const int32_t n = qel_ingest_raw_batch(bus.get(), data.data(), lens.data(), data.size());
            if (n > 0) accepted += n;
        });
    }
    for (std::thread& t : producers) t.join();
    std::printf("ingested %d of %d events from %d threads\n", accepted.load(), kProducers * kPerProducer, kProducers);

    // 3. Flush: wait until what was ingested has reached the adapter, where polls read it.
    std::printf("flush: %s\n", qel_flush(bus.get()) == QEL_OK ? "ok" : "failed");

    // 4. The alerts, 40 at a time, each poll continuing from the previous page's cursor. A filtered
    //    page may hold fewer events than the limit, even none, while more are waiting.
    std::vector<char> response(64 * 1024);
    std::optional<std::string> cursor;
    long alerts = 0;
    for (int page_no = 1; page_no <= 1000; ++page_no) {
        std::string request = R"({"limit": 40, "filter": {"path": "kind", "value": "alert"})";
        if (cursor) request += ", \"cursor\": " + json_string(*cursor);
        request += "}";
        const int32_t n = qel_poll(bus.get(), request.c_str(), response.data(), response.size());
        if (n == QEL_ERR_BUFFER_TOO_SMALL) {  // nothing was consumed: the same page again, in more room
            response.resize(response.size() * 2);
            --page_no;
            continue;
        }
        if (n < 0) {
            std::fprintf(stderr, "qel_poll failed: %d\n", static_cast<int>(n));
            break;
        }
        const std::optional<Page> page = read_page(std::string_view(response.data(), static_cast<size_t>(n)));
        if (!page) {
            std::fprintf(stderr, "unexpected poll response: %.*s\n", static_cast<int>(n), response.data());
            break;
        }
        alerts += page->count;
        if (page->count > 0)
            std::printf("page %d: %ld events, first %s\n", page_no, page->count, page->first_event.c_str());
        cursor = page->next_id;
        if (!page->has_more) break;
    }
    std::printf("alerts read back: %ld of %d%s\n", alerts, kProducers * kPerProducer / 5,
                redis ? "" : " (the no-op adapter stores nothing; set QEL_REDIS_URL)");

    // 5. Statistics, then shutdown: what is still in flight is delivered before the adapter closes.
    Stats stats{};
    if (qel_stats_ex(bus.get(), &stats) == QEL_OK)
        std::printf("ingested %llu, dropped %llu, batches %llu\n",
                    static_cast<unsigned long long>(stats.events_ingested),
                    static_cast<unsigned long long>(stats.events_dropped),
                    static_cast<unsigned long long>(stats.batches_dispatched));
    std::printf("shutdown: %s\n", qel_shutdown(bus.release()) == QEL_OK ? "ok" : "failed");
    return 0;
}
