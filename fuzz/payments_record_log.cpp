// The payment stores' record log on any file: the first input byte splits the rest into what the file
// held when it was first read and what another writer appended after. Brought up to the file by the
// appended lines alone, the cached state is the state a whole read of the file gives, and a file that
// reads whole is never refused as appended; a refusal names the file.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "fuzz_temp_dir.hpp"
#include "payments/engine/state.hpp"
#include "payments/store/record_log.hpp"
#include "payments_seed_states.hpp"

namespace fz_payments_record_log {

namespace fs = std::filesystem;

void write_file(const fs::path& p, std::string_view text, bool append) {
    std::ofstream out(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace fz_payments_record_log

QEL_FUZZ_TARGET(payments_record_log) {
    using qel::payments::engine::EngineState;
    namespace rl = qel::payments::record_log;
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t split = rest.size() * data[0] / 255;
    using namespace fz_payments_record_log;
    static qel::fuzz::TempDir dir("qel-fuzz-record-log");
    const fs::path path = dir.path / "state.json";
    write_file(path, rest.substr(0, split), false);
    auto first = rl::load_entry<EngineState>(path);
    if (!first) {
        qel::fuzz::require(first.error().path == path.string());
        return 0;
    }
    write_file(path, rest.substr(split), true);
    auto whole = rl::load_entry<EngineState>(path);
    auto stepped = rl::refresh<EngineState>(path, std::move(*first));
    if (!whole) {
        qel::fuzz::require(!stepped && stepped.error().path == path.string());
        return 0;
    }
    qel::fuzz::require(stepped.has_value());
    qel::fuzz::require((*stepped)->live == (*whole)->live && (*stepped)->end == (*whole)->end);
    return 0;
}

QEL_FUZZ_SEEDS(payments_record_log) {
    using qel::payments::engine::EngineState;
    auto seed = [](uint8_t at, std::string_view t) {
        std::vector<uint8_t> v{at};
        v.insert(v.end(), t.begin(), t.end());
        return v;
    };
    const auto [a, b] = qel::fuzz::quoted_then_served();
    const std::string log = a.encode_log() + EngineState::log_step(a, b);
    return {
        seed(128, log),
        seed(200, log.substr(0, log.size() - 5)),
        seed(0, log),
        seed(255, b.encode()),
        seed(100, b.encode() + EngineState::log_step(b, a)),
    };
}
