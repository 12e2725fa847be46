// RedEX recovery over arbitrary files: the input becomes a channel's `manifest` and the `dat`, `idx`
// and `ts` files of a generation in a fresh temporary directory; the file is opened (recovery), read
// in full, appended to once and closed, as a process restarting on a damaged disk would.
//
// Input: mode byte (bit 0: a valid manifest naming generation 1 instead of the input's bytes; bit 1:
// the generation directory is 2; bit 2: no ts file), then the manifest (u8 length), idx, dat and ts
// (u16 length each).

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "fuzz_temp_dir.hpp"
#include "redex/disk/layout.hpp"
#include "redex/file.hpp"
#include "runtime/runtime.hpp"

namespace fz_redex_recovery {

using namespace qel;
namespace fs = std::filesystem;

rt::Runtime& runtime() {
    static std::shared_ptr<rt::Runtime> r = [] {
        rt::RuntimeOptions o;
        o.worker_threads = 1;
        o.thread_name = "fuzz-redex";
        auto made = rt::Runtime::create(o);
        qel::fuzz::require(made.has_value());
        return *made;
    }();
    return *r;
}

void write(const fs::path& p, std::span<const uint8_t> bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace fz_redex_recovery

QEL_FUZZ_TARGET(redex_recovery) {
    using namespace fz_redex_recovery;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.u8();
    auto manifest = in.piece();
    auto idx = in.piece16();
    auto dat = in.piece16();
    auto ts = in.piece16();

    qel::fuzz::TempDir tmp("qel-fuzz-redex");
    auto channel = redex::disk::channel_dir(tmp.path, "fuzz/log");
    qel::fuzz::require(channel.has_value());
    const uint32_t generation = (mode & 2) ? 2 : 1;
    const fs::path gen = redex::disk::generation_dir(*channel, generation);
    fs::create_directories(gen);
    if (mode & 1) {
        write(*channel / "manifest", redex::disk::encode_manifest(1));
    } else {
        write(*channel / "manifest", manifest);
    }
    write(gen / "idx", idx);
    write(gen / "dat", dat);
    if (!(mode & 4)) write(gen / "ts", ts);

    redex::RedexFileConfig config;
    config.persistent = true;
    config.heap_capacity_hint = 1 << 16;
    auto file = redex::RedexFile::open_persistent(tmp.path, "fuzz/log", config, {runtime().handle(), nullptr});
    if (!file) return 0;
    auto& f = **file;
    const uint64_t next = f.next_seq();
    auto events = f.read_range(0, UINT64_MAX);
    for (const auto& e : events) qel::fuzz::require(e.seq() < next);
    const uint8_t payload[3] = {1, 2, 3};
    auto appended = f.append(payload);
    if (appended) {
        qel::fuzz::require(*appended >= next);
        auto back = f.read_range(*appended, *appended + 1);
        qel::fuzz::require(back.size() == 1 && back[0].payload == std::span<const uint8_t>(payload));
    }
    (void)f.close();
    return 0;
}

QEL_FUZZ_SEEDS(redex_recovery) {
    using namespace fz_redex_recovery;
    using qel::fuzz::SeedWriter;
    // A real channel: three appends (one inline-sized, two larger), closed, its files read back.
    qel::fuzz::TempDir tmp("qel-fuzz-redex");
    redex::RedexFileConfig config;
    config.persistent = true;
    {
        auto file = redex::RedexFile::open_persistent(tmp.path, "fuzz/log", config, {runtime().handle(), nullptr});
        qel::fuzz::require(file.has_value());
        const std::string a = "x", b(40, 'b'), c(300, 'c');
        for (const auto& s : {a, b, c}) {
            (void)(*file)->append({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
        }
        (void)(*file)->close();
    }
    auto channel = redex::disk::channel_dir(tmp.path, "fuzz/log");
    auto read = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    auto manifest = read(*channel / "manifest");
    auto gen = redex::disk::read_manifest(*channel).value_or(1);
    auto dir = redex::disk::generation_dir(*channel, gen);
    auto idx = read(dir / "idx"), dat = read(dir / "dat"), ts = read(dir / "ts");
    auto mode = static_cast<uint8_t>(gen == 2 ? 2 : 0);
    return {
        SeedWriter(mode).piece(manifest).piece16(idx).piece16(dat).piece16(ts).take(),
        SeedWriter(static_cast<uint8_t>(mode | 1)).piece({}).piece16(idx).piece16(dat).piece16({}).take(),
        SeedWriter(static_cast<uint8_t>(mode | 4))
            .piece(manifest)
            .piece16(idx)
            .piece16(std::span(dat).first(dat.size() / 2))
            .take(),
    };
}
