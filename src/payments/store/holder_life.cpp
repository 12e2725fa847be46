#include "payments/store/holder_life.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include <fmt/format.h>

namespace qel::payments {

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string& boot_id() {
    static const std::string id = [] {
        std::string s = read_file("/proc/sys/kernel/random/boot_id");
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s.empty() ? std::string("-") : s;
    }();
    return id;
}

// Field 22 of /proc/<pid>/stat (after the command name, which may hold spaces and parentheses);
// empty when the process does not exist.
std::string start_time_of(long pid) {
    const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::size_t at = close + 2;  // the state field
    for (int field = 3; field < 22; ++field) {
        at = stat.find(' ', at);
        if (at == std::string::npos) return {};
        ++at;
    }
    const auto end = stat.find(' ', at);
    return stat.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

struct LiveHolders {
    std::mutex mu;
    std::set<uint64_t> numbers;
    uint64_t next = 1;
};
LiveHolders& live_holders() {
    static LiveHolders h;
    return h;
}

}  // namespace

HolderLife::HolderLife() {
    auto& h = live_holders();
    {
        const std::lock_guard lock(h.mu);
        number_ = h.next++;
        h.numbers.insert(number_);
    }
    const long pid = ::getpid();
    text_ = fmt::format("{}/{}/{}/{}", boot_id(), pid, start_time_of(pid), number_);
}

HolderLife::~HolderLife() {
    auto& h = live_holders();
    const std::lock_guard lock(h.mu);
    h.numbers.erase(number_);
}

bool holder_is_live(std::string_view life) {
    // boot / pid / start / number
    std::string_view part[4];
    for (int i = 0; i < 3; ++i) {
        const auto slash = life.find('/');
        if (slash == std::string_view::npos) return false;
        part[i] = life.substr(0, slash);
        life.remove_prefix(slash + 1);
    }
    part[3] = life;
    if (part[0] != boot_id()) return false;
    long pid = 0;
    uint64_t number = 0;
    if (std::from_chars(part[1].data(), part[1].data() + part[1].size(), pid).ec != std::errc{} || pid <= 0)
        return false;
    if (std::from_chars(part[3].data(), part[3].data() + part[3].size(), number).ec != std::errc{}) return false;
    const std::string start = start_time_of(pid);
    if (start.empty() || start != part[2]) return false;
    if (pid != ::getpid()) return true;
    auto& h = live_holders();
    const std::lock_guard lock(h.mu);
    return h.numbers.contains(number);
}

}  // namespace qel::payments
