#include "bus/producer_nonce.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "base/clock.hpp"
#include "base/le_bytes.hpp"
#include "base/random.hpp"
#include "base/siphash.hpp"
#include "base/xxh3.hpp"
#include "platform/fs.hpp"

namespace qel::bus {

namespace {

void put_le(uint8_t* out, uint64_t v) { le::put64(out, v); }

uint64_t thread_id_hash() {
    uint8_t le[8];
    put_le(le, static_cast<uint64_t>(pthread_self()));
    return siphash13(std::span<const uint8_t>(le, 8));
}

std::string monotonic_text() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return fmt::format("Instant {{ tv_sec: {}, tv_nsec: {} }}", ts.tv_sec, ts.tv_nsec);
}

// XXH3-64 over: wall-clock ns, pid, a stack address, the thread id's hash, then 32 bytes of entropy
// filler (the monotonic clock's text, or for a nonce file 16 bytes of it and two random words).
uint64_t generate_nonce(bool for_file) {
    uint8_t record[64] = {};
    volatile int on_stack = 0;
    put_le(record, wall_ns());
    put_le(record + 8, static_cast<uint64_t>(getpid()));
    put_le(record + 16, reinterpret_cast<uint64_t>(&on_stack));
    put_le(record + 24, thread_id_hash());
    const std::string text = monotonic_text();
    const size_t take = for_file ? 16 : 32;
    std::copy_n(text.begin(), std::min(take, text.size()), record + 32);
    if (for_file) {
        put_le(record + 48, random_u64());
        put_le(record + 56, random_u64());
    }
    const uint64_t n = xxh3_64(std::span<const uint8_t>(record, sizeof record));
    return n == 0 ? 1 : n;
}

Result<uint64_t, NonceFileError> create_nonce_file(const std::filesystem::path& path) {
    const uint64_t nonce = generate_nonce(true);
    const std::string tmp_name =
        fmt::format("{}.{}.{:x}.{}.{:x}.tmp", path.filename().string(), getpid(), thread_id_hash(), wall_ns(), nonce);
    const std::filesystem::path tmp = path.parent_path() / tmp_name;
    (void)::unlink(tmp.c_str());
    uint8_t bytes[9];
    bytes[0] = 0x01;
    put_le(bytes + 1, nonce);
    // The mode is what open(2) makes of 0644 under the umask; the directory is left to the file system.
    auto done = platform::replace_file(
        path, bytes, {.mode = 0644, .exact_mode = false, .dir_sync = platform::DirSync::None, .temp_name = tmp_name});
    if (!done) return std::unexpected(NonceFileError::io(done.error().os.to_string()));
    return nonce;
}

}  // namespace

uint64_t process_producer_nonce() {
    static std::once_flag once;
    static uint64_t nonce = 0;
    std::call_once(once, [] { nonce = generate_nonce(false); });
    return nonce;
}

std::string NonceFileError::to_string() const {
    switch (kind) {
        case Kind::Io: break;
        case Kind::BadLength:
            return fmt::format("producer-nonce file at {} has length {} (expected 9 for v1)", path, found);
        case Kind::BadVersion:
            return fmt::format("producer-nonce file at {} has unknown version byte 0x{:02x} (expected 0x01 for v1)",
                               path, found);
    }
    return detail;
}

Result<uint64_t, NonceFileError> load_or_create_producer_nonce(const std::filesystem::path& path) {
    // Bounded well above the 9 bytes it holds, so a wrong-length file still reports its length.
    auto read = platform::read_state_file(path, std::size_t{1} << 20);
    if (!read) {
        if (read.error().code == ENOENT) return create_nonce_file(path);
        return std::unexpected(NonceFileError::io(read.error().to_string()));
    }
    const std::vector<uint8_t>& content = *read;
    if (content.size() != 9)
        return std::unexpected(NonceFileError{NonceFileError::Kind::BadLength, path.string(), content.size(), {}});
    if (content[0] != 0x01)
        return std::unexpected(NonceFileError{NonceFileError::Kind::BadVersion, path.string(), content[0], {}});
    return le::get<uint64_t>(content, 1);
}

}  // namespace qel::bus
