#pragma once
// Helpers of the directory transfer tests: an in-memory blob source with failure and delay hooks,
// real folders built and compared (contents by BLAKE3, link targets, kinds), and hostile manifests.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "crypto/blake3.hpp"
#include "dataforts/dir/entry_writer.hpp"
#include "dataforts/dir/manifest.hpp"
#include "dataforts/dir/store.hpp"
#include "runtime/sync.hpp"

namespace qel::dataforts::dir::test {

// Blobs by hash. A hash can be made to fail; the answer's length must be the one asked for, as the
// mesh transfer checks it.
class MemorySource final : public DirBlobSource {
public:
    Hash put(std::vector<uint8_t> bytes) {
        const Hash h = crypto::blake3_hash(bytes);
        std::lock_guard lock(mu_);
        blobs_[h] = Bytes(std::move(bytes));
        return h;
    }
    void put_raw(const Hash& h, Bytes b) {
        std::lock_guard lock(mu_);
        blobs_[h] = std::move(b);
    }
    void fail(const Hash& h, BlobError e) {
        std::lock_guard lock(mu_);
        failures_[h] = std::move(e);
    }
    std::atomic<uint64_t> requests{0};
    // While held, requests wait (without blocking a thread) until release(); `waiting` counts them.
    std::atomic<bool> hold{false};
    std::atomic<int> waiting{0}, peak_waiting{0};
    void release() {
        hold.store(false);
        released_.store(true);
        gate_.notify_all();
    }

    std::function<void()> on_request;  // called at each request, before anything else
    // Requests for these hashes are held as above even while `hold` is off.
    std::set<Hash> held_hashes;

    rt::Task<BlobResult<Bytes>> fetch_blob(Hash hash, uint64_t expected_len) override {
        if (on_request) on_request();
        requests.fetch_add(1);
        if (held_hashes.contains(hash)) {
            waiting.fetch_add(1);
            while (!released_.load()) {
                auto n = gate_.notified();
                if (released_.load()) break;
                co_await n.wait();
            }
            waiting.fetch_sub(1);
        }
        if (hold.load()) {
            const int now = waiting.fetch_add(1) + 1;
            int p = peak_waiting.load();
            while (now > p && !peak_waiting.compare_exchange_weak(p, now)) {
            }
            while (hold.load()) {
                auto n = gate_.notified();
                if (!hold.load()) break;
                co_await n.wait();
            }
            waiting.fetch_sub(1);
        }
        std::lock_guard lock(mu_);
        if (auto f = failures_.find(hash); f != failures_.end()) co_return fail_with(f->second);
        auto it = blobs_.find(hash);
        if (it == blobs_.end()) co_return fail_with(BlobError::not_found("transfer: holder NotFound"));
        if (it->second.size() != expected_len)
            co_return fail_with(BlobError::backend("transfer: holder announced " + std::to_string(it->second.size()) +
                                                   " bytes, expected " + std::to_string(expected_len)));
        co_return it->second;
    }

private:
    static BlobResult<Bytes> fail_with(BlobError e) { return std::unexpected(std::move(e)); }
    rt::Notify gate_;
    std::atomic<bool> released_{false};
    std::mutex mu_;
    std::map<Hash, Bytes> blobs_;
    std::map<Hash, BlobError> failures_;
};

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = 0x9E3779B9u * (seed + 1u);
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return v;
}

inline void write_bytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// One line per item below `root`, sorted: kind, relative path, then the BLAKE3 of a file or the
// target of a link. Links are not followed.
inline std::vector<std::string> describe_tree(const std::filesystem::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const auto rel = std::filesystem::relative(it->path(), root).string();
        const auto st = it->symlink_status();
        if (std::filesystem::is_symlink(st)) {
            out.push_back("L " + rel + " -> " + std::filesystem::read_symlink(it->path()).string());
        } else if (std::filesystem::is_directory(st)) {
            out.push_back("D " + rel);
        } else if (std::filesystem::is_regular_file(st)) {
            const auto bytes = read_bytes(it->path());
            const auto h = crypto::blake3_hash(bytes);
            out.push_back("F " + rel + " " + hex_encode(std::span<const uint8_t>(h.data(), h.size())));
        } else {
            out.push_back("O " + rel);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Names in `dir` containing `part`.
inline size_t names_containing(const std::filesystem::path& dir, std::string_view part) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        if (it->path().filename().string().find(part) != std::string::npos) ++n;
    return n;
}

// A manifest entry helper: a File whose blob is `content` put into `src`.
inline DirEntry file_entry(MemorySource& src, std::string path, std::vector<uint8_t> content) {
    auto ref = reference_for(content);
    if (ref->is_small()) {
        src.put(std::move(content));
    } else {
        for (size_t off = 0; off < content.size(); off += 4194304)
            src.put(std::vector<uint8_t>(
                content.begin() + static_cast<std::ptrdiff_t>(off),
                content.begin() + static_cast<std::ptrdiff_t>(std::min(content.size(), off + 4194304))));
    }
    return DirEntry{std::move(path), FileKind{0, ref->to_bytes()}};
}
inline DirEntry dir_entry(std::string path) { return DirEntry{std::move(path), DirKind{0}}; }
inline DirEntry link_entry(std::string path, std::string target) {
    return DirEntry{std::move(path), SymlinkKind{std::move(target)}};
}

// Stores `m` as a blob of `src`; its reference.
inline BlobRef manifest_ref(MemorySource& src, const DirManifest& m) {
    auto bytes = m.encode();
    auto ref = *reference_for(bytes);
    if (ref.is_small()) {
        src.put(std::move(bytes));
    } else {
        for (size_t off = 0; off < bytes.size(); off += 4194304)
            src.put(std::vector<uint8_t>(
                bytes.begin() + static_cast<std::ptrdiff_t>(off),
                bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), off + 4194304))));
    }
    return ref;
}

}  // namespace qel::dataforts::dir::test
