#include "sdk/pins/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/sys.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"

namespace qel::sdk::pins {

namespace fs = std::filesystem;

namespace {

// Notifications queue here until `next` takes them; a full queue already holds a reload, so a
// change dropped then is not lost.
constexpr std::size_t kNotificationQueue = 1024;
constexpr auto kDebounce = std::chrono::milliseconds(120);

// The watcher thread: one flag per notification (false: reload, true: the watch failed) until the
// eventfd says stop; its sender goes with it, which closes the channel.
void watch_loop(int ino, int stop, std::string file_name, rt::mpsc::Sender<bool> tx) {
    alignas(inotify_event) char buf[16 * 1024];
    pollfd fds[2] = {{ino, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
        const int n = platform::retry_interrupted([&] { return ::poll(fds, 2, -1); });
        if (n < 0) {
            (void)tx.try_send(true);
            return;
        }
        if (fds[1].revents != 0) return;  // the watcher was dropped
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            (void)tx.try_send(true);
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) continue;
        const ssize_t len = platform::sys::read(ino, buf, sizeof buf);
        if (len < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (len <= 0) {
            (void)tx.try_send(true);
            return;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= len;) {
            inotify_event ev;
            std::memcpy(&ev, buf + at, sizeof ev);
            const char* name = buf + at + sizeof(inotify_event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
            if ((ev.mask & IN_IGNORED) != 0) {  // the watch is gone (its directory removed)
                (void)tx.try_send(true);
                return;
            }
            if ((ev.mask & IN_Q_OVERFLOW) != 0 || ev.len == 0 || std::string_view(name) == file_name)
                (void)tx.try_send(false);
        }
    }
}

PinStoreError io_at(const fs::path& p, std::string message) {
    return PinStoreError{PinStoreError::Kind::Io, p.string(), std::move(message)};
}

}  // namespace

struct PinWatcher::Inner {
    Inner(PinStore s, rt::mpsc::Receiver<bool> r) : store(std::move(s)), rx(std::move(r)) {}
    PinStore store;
    rt::AsyncMutex mu;
    rt::mpsc::Receiver<bool> rx;
    std::set<CapabilityId> last;
    platform::UniqueFd ino, stop;
    std::thread thread;
};

PinWatcher::~PinWatcher() {
    if (!inner_) return;
    if (inner_->stop) (void)::eventfd_write(inner_->stop.get(), 1);
    if (inner_->thread.joinable()) inner_->thread.join();
}

rt::Task<Result<std::pair<std::vector<CapabilityId>, std::unique_ptr<PinWatcher>>, PinStoreError>>
PinWatcher::snapshot_and_watch(rt::RuntimeHandle rt, fs::path store_path) {
    fs::path dir = store_path.parent_path();
    if (dir.empty()) dir = ".";
    auto make_dir = [dir]() -> std::string {
        std::error_code ec;
        fs::create_directories(dir, ec);
        return ec ? fmt::format("{} (os error {})", ec.message(), ec.value()) : std::string();
    };
    const std::string made = co_await rt::spawn_blocking(rt, std::move(make_dir));
    if (!made.empty()) co_return std::unexpected(io_at(dir, made));

    auto [tx, rx] = rt::mpsc::channel<bool>(kNotificationQueue);
    auto inner = std::make_shared<Inner>(PinStore(rt, store_path), std::move(rx));
    inner->ino = platform::UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inner->ino)
        co_return std::unexpected(
            io_at(dir, fmt::format("pin watcher init: {}", platform::last_os_error("inotify_init1").to_string())));
    inner->stop = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!inner->stop)
        co_return std::unexpected(
            io_at(dir, fmt::format("pin watcher init: {}", platform::last_os_error("eventfd").to_string())));
    const uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE;
    if (::inotify_add_watch(inner->ino.get(), dir.c_str(), mask) < 0)
        co_return std::unexpected(
            io_at(dir, fmt::format("pin watch: {}", platform::last_os_error("inotify_add_watch").to_string())));
    inner->thread =
        std::thread(watch_loop, inner->ino.get(), inner->stop.get(), store_path.filename().string(), std::move(tx));
    auto watcher = std::make_unique<PinWatcher>(inner);

    // Loaded only once the directory is watched.
    auto set = co_await inner->store.load();
    if (!set) co_return std::unexpected(std::move(set.error()));
    std::vector<CapabilityId> snapshot = set->by_state(PinState::Approved);
    inner->last = std::set<CapabilityId>(snapshot.begin(), snapshot.end());
    co_return std::make_pair(std::move(snapshot), std::move(watcher));
}

rt::Task<Result<std::unique_ptr<PinWatcher>, PinStoreError>> PinWatcher::watch(rt::RuntimeHandle rt,
                                                                               fs::path store_path) {
    auto both = co_await snapshot_and_watch(std::move(rt), std::move(store_path));
    if (!both) co_return std::unexpected(std::move(both.error()));
    co_return std::move(both->second);
}

rt::Task<std::optional<PinChange>> PinWatcher::next() {
    std::shared_ptr<Inner> in = inner_;
    auto guard = co_await in->mu.lock();
    // Takes what is queued without waiting; false when a failure is among it.
    auto drain = [&in]() {
        for (;;) {
            auto m = in->rx.try_recv();
            if (!m) return true;
            if (*m) return false;
        }
    };
    for (;;) {
        std::optional<bool> m = co_await in->rx.recv();
        if (!m || *m) co_return std::nullopt;
        if (!drain()) co_return std::nullopt;
        co_await rt::sleep(kDebounce);
        if (!drain()) co_return std::nullopt;
        auto set = co_await in->store.load();
        if (!set) continue;  // a half-written or corrupt file: wait for the next save
        const std::vector<CapabilityId> now_ids = set->by_state(PinState::Approved);
        const std::set<CapabilityId> now(now_ids.begin(), now_ids.end());
        std::vector<CapabilityId> added, removed;
        std::set_difference(now.begin(), now.end(), in->last.begin(), in->last.end(), std::back_inserter(added));
        std::set_difference(in->last.begin(), in->last.end(), now.begin(), now.end(), std::back_inserter(removed));
        in->last = now;
        if (added.empty() && removed.empty()) continue;
        co_return PinChange{sorted_displays(added), sorted_displays(removed)};
    }
}

}  // namespace qel::sdk::pins
