#include "sdk/store_file_tasks.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/sys.hpp"

namespace qel::sdk::store_file {

namespace {

class PathTurns {
public:
    static PathTurns& instance() {
        static PathTurns turns;
        return turns;
    }
    std::shared_ptr<PathTurn> of(const std::filesystem::path& p) {
        std::lock_guard hold(mu_);
        if (const pid_t now = platform::sys::pid(); now != pid_) {
            turns_.clear();
            pid_ = now;
        }
        auto& slot = turns_[p.native()];
        if (!slot) slot = std::make_shared<PathTurn>();
        auto turn = slot;
        if (turns_.size() > kSweepAbove) std::erase_if(turns_, [](const auto& e) { return e.second.use_count() == 1; });
        return turn;
    }

private:
    static constexpr std::size_t kSweepAbove = 64;
    std::mutex mu_;
    pid_t pid_ = platform::sys::pid();
    std::unordered_map<std::string, std::shared_ptr<PathTurn>> turns_;
};

}  // namespace

std::shared_ptr<PathTurn> path_turn(const std::filesystem::path& store_path) {
    return PathTurns::instance().of(store_path);
}

rt::Task<Result<TurnLock, StoreFault>> lock_in_turn(rt::RuntimeHandle rt, std::filesystem::path store_path) {
    auto turns = path_turn(store_path);
    // Woken by the release of the holder before it in this process; what is left to wait for then is
    // a holder in another process.
    rt::MutexGuard turn = co_await turns->mutex.lock();
    auto locked = co_await lock_polled(rt, store_path);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    co_return TurnLock(std::move(turns), std::move(turn), std::move(*locked));
}

}  // namespace qel::sdk::store_file
