#pragma once
// The payment stores' error and save modes (store.hpp, record_log.hpp).

#include <cstdint>
#include <string>
#include <utility>

namespace qel::payments {

struct StoreError {
    enum class Kind : uint8_t { Io, Corrupt };
    Kind kind = Kind::Io;
    std::string path;
    std::string detail;

    static StoreError io(std::string path, std::string detail) {
        return {Kind::Io, std::move(path), std::move(detail)};
    }
    static StoreError corrupt(std::string path, std::string detail) {
        return {Kind::Corrupt, std::move(path), std::move(detail)};
    }
    // "payment store I/O error at <path>: <detail>" / "payment store at <path> is corrupt: <detail>"
    std::string to_string() const;
    friend bool operator==(const StoreError&, const StoreError&) = default;
};

// Whether a save's rename is made durable (the folder fsynced) before the save returns.
enum class StoreSync : uint8_t { Full, Deferred };

}  // namespace qel::payments
