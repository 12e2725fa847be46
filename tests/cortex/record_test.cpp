// The Cortex event record: header layout, v2/v1 checksums, event bodies and the record check.

#include "cortex/record.hpp"
#include "cortex/events.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace {

using namespace qel::cortex;
using Bytes = std::vector<uint8_t>;

const Bytes kGolden = {0x01, 0x00, 0x00, 0x00, 0xAB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x28, 0x4E, 0x6A, 0xF2, 0x05, 0x03, 0x61, 0x62, 0x63, 0xAC, 0x02};

void set_checksum(Bytes& rec, uint32_t sum) {
    for (int i = 0; i < 4; ++i) rec[20 + i] = static_cast<uint8_t>(sum >> (8 * i));
}

// A record of any code and raw body, with a correct v2 checksum.
Bytes raw_record(uint8_t code, const Bytes& body, uint64_t origin = 1, uint64_t seq = 0) {
    RecordBuilder b(code, origin, seq);
    b.writer().put_fixed(body);
    return b.finish();
}

std::string error_text(const qel::redex::RedexError& e) { return e.to_string(); }

TEST(CortexRecord, GoldenTasksCreate) {
    const Bytes rec = encode_record(tasks::Event{tasks::Create{5, "abc", 300}}, 0xAB, 0);
    EXPECT_EQ(rec, kGolden);
    EXPECT_EQ(rec.size(), 31u);
    EXPECT_EQ(checksum_v2(rec), 0xF26A4E28u);
    EXPECT_EQ(checksum_v1(std::span<const uint8_t>(rec).subspan(24)), 0x4CC967A7u);

    const EventMeta h = EventMeta::parse(rec);
    EXPECT_EQ(h, (EventMeta{1, 0, 0, 0xAB, 0, 0xF26A4E28u}));

    // Written with v2; a record carrying the v1 checksum of its body (A7 67 C9 4C) is read all the same.
    for (uint32_t sum : {0xF26A4E28u, 0x4CC967A7u}) {
        Bytes r = rec;
        set_checksum(r, sum);
        auto ev = read_tasks_record(0, r);
        ASSERT_TRUE(ev.has_value()) << error_text(ev.error());
        ASSERT_TRUE(ev->has_value());
        EXPECT_EQ(**ev, tasks::Event(tasks::Create{5, "abc", 300}));
    }
}

TEST(CortexRecord, HeaderFieldsLittleEndian) {
    const Bytes rec = encode_record(workflow::Event{workflow::Submit{1}}, 0x0102030405060708ull, 0x1112131415161718ull);
    const Bytes head(rec.begin(), rec.begin() + 20);
    EXPECT_EQ(head, (Bytes{0x01, 0x00, 0x00, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03,
                           0x02, 0x01, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11}));
    EXPECT_EQ(EventMeta::parse(rec).seq, 0x1112131415161718ull);
    EXPECT_EQ(EventMeta::parse(rec).origin, 0x0102030405060708ull);
}

TEST(CortexRecord, MaxIdIsTenBytes) {
    qel::RecordWriter w;
    encode_body(w, tasks::Event{tasks::Delete{std::numeric_limits<uint64_t>::max()}});
    EXPECT_EQ(w.data(), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

TEST(CortexRecord, EveryEventRoundTrips) {
    const uint64_t big = std::numeric_limits<uint64_t>::max();
    const std::vector<tasks::Event> t = {tasks::Create{5, "abc", 300}, tasks::Rename{big, "ünï", big},
                                         tasks::Complete{7, 0}, tasks::Delete{big}};
    for (size_t i = 0; i < t.size(); ++i) {
        const Bytes rec = encode_record(t[i], 9, i);
        EXPECT_EQ(rec[0], i + 1);
        auto ev = read_tasks_record(i, rec);
        ASSERT_TRUE(ev.has_value()) << error_text(ev.error());
        EXPECT_EQ(**ev, t[i]);
    }
    const std::vector<memories::Event> m = {memories::Store{1, "text", {"a", "b"}, "src", 2},
                                            memories::Store{2, "", {}, "", 0},
                                            memories::Retag{3, {"x"}, 4},
                                            memories::Pin{5, 6},
                                            memories::Unpin{7, 8},
                                            memories::Delete{9}};
    const std::vector<uint8_t> mcodes = {16, 16, 17, 18, 19, 20};
    for (size_t i = 0; i < m.size(); ++i) {
        const Bytes rec = encode_record(m[i], 9, i);
        EXPECT_EQ(rec[0], mcodes[i]);
        auto ev = read_memories_record(i, rec);
        ASSERT_TRUE(ev.has_value()) << error_text(ev.error());
        EXPECT_EQ(**ev, m[i]);
    }
    const std::vector<workflow::Event> w = {workflow::Submit{1},  workflow::Transition{2, WorkflowStatus::Failed},
                                            workflow::Advance{3}, workflow::Retry{4},
                                            workflow::Delete{5},  workflow::RequestCancel{6},
                                            workflow::Link{7, 8}, workflow::Transition{9, WorkflowStatus::Submitted}};
    const std::vector<uint8_t> wcodes = {1, 2, 3, 4, 5, 6, 7, 2};
    for (size_t i = 0; i < w.size(); ++i) {
        const Bytes rec = encode_record(w[i], 9, i);
        EXPECT_EQ(rec[0], wcodes[i]);
        auto ev = read_workflow_record(i, rec);
        ASSERT_TRUE(ev.has_value()) << error_text(ev.error());
        EXPECT_EQ(**ev, w[i]);
    }
    // Transition bodies: id, then the status code as one byte.
    qel::RecordWriter tw;
    encode_body(tw, workflow::Event{workflow::Transition{3, WorkflowStatus::Done}});
    EXPECT_EQ(tw.data(), (Bytes{0x03, 0x04}));
}

// What the record check makes of a payload: an event, a skip, or a decode error with its full text.
struct CheckCase {
    const char* name;
    Model model;
    uint64_t seq;
    Bytes payload;
    std::string error;  // empty: accepted
    bool skipped = false;
};

std::string check_outcome(const CheckCase& c, bool* skipped) {
    auto run = [&](auto r) -> std::string {
        if (!r) return error_text(r.error());
        *skipped = !r->has_value();
        return "";
    };
    switch (c.model) {
        case Model::Tasks: return run(read_tasks_record(c.seq, c.payload));
        case Model::Memories: return run(read_memories_record(c.seq, c.payload));
        case Model::Workflow: return run(read_workflow_record(c.seq, c.payload));
    }
    return "?";
}

TEST(CortexRecord, RecordCheckTable) {
    Bytes empty_code0(24, 0);
    set_checksum(empty_code0, 0x38D394C2u);  // v1 of an empty body

    Bytes flipped_flags = kGolden;
    flipped_flags[1] = 0x01;
    const uint32_t flipped_v2 = checksum_v2(flipped_flags);

    Bytes reserved = kGolden;
    reserved[2] = 0x5A;
    reserved[3] = 0xA5;

    Bytes code16 = raw_record(16, {0x01});
    Bytes code16_bad = code16;
    set_checksum(code16_bad, 0x00000001u);
    const uint32_t code16_v2 = checksum_v2(code16);

    Bytes complete_extra = raw_record(3, {0x07, 0x08, 0xDE, 0xAD});
    Bytes bad_utf8 = raw_record(1, {0x05, 0x02, 0xC3, 0x28, 0x01});
    Bytes eleven = Bytes(10, 0x80);
    eleven.push_back(0x00);
    Bytes long_varint = raw_record(4, eleven);
    Bytes tenth_byte_two = raw_record(4, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02});
    Bytes truncated_tags = raw_record(16, {0x01, 0x00, 0x03, 0x01, 0x61});

    const std::vector<CheckCase> cases = {
        {"code 0, empty body, v1 checksum", Model::Tasks, 0, empty_code0, "", true},
        {"flags changed after writing", Model::Tasks, 7, flipped_flags,
         fmt::format("decode failed: tasks fold: EventMeta checksum mismatch at seq 7 (got 0xf26a4e28, v2 expected "
                     "0x{:08x})",
                     flipped_v2)},
        {"reserved bytes not zero", Model::Tasks, 0, reserved, ""},
        {"code 16 in tasks", Model::Tasks, 0, code16, "", true},
        {"code 16 in tasks, bad checksum", Model::Tasks, 42, code16_bad,
         fmt::format("decode failed: tasks fold: EventMeta checksum mismatch at seq 42 (got 0x00000001, v2 expected "
                     "0x{:08x})",
                     code16_v2)},
        {"code 1 in memories", Model::Memories, 0, raw_record(1, {0x05}), "", true},
        {"code 8 in workflow", Model::Workflow, 0, raw_record(8, {}), "", true},
        {"24-byte tasks delete", Model::Tasks, 0, raw_record(4, {}),
         "decode failed: Hit the end of buffer, expected more data"},
        {"23-byte memories entry", Model::Memories, 0, Bytes(23, 0),
         "decode failed: memories payload too short: 23 bytes (need >= 24)"},
        {"empty workflow entry", Model::Workflow, 0, Bytes{},
         "decode failed: workflow payload too short: 0 bytes (need >= 24)"},
        {"complete with trailing bytes", Model::Tasks, 0, complete_extra, ""},
        {"title not UTF-8", Model::Tasks, 0, bad_utf8, "decode failed: Tried to parse invalid utf-8"},
        {"varint of 11 bytes", Model::Tasks, 0, long_varint,
         "decode failed: varint does not terminate within 10 bytes"},
        {"10th varint byte above 1", Model::Tasks, 0, tenth_byte_two,
         "decode failed: varint does not terminate within 10 bytes"},
        {"tags list longer than the body", Model::Memories, 0, truncated_tags,
         "decode failed: Hit the end of buffer, expected more data"},
        {"workflow status 6", Model::Workflow, 0, raw_record(2, {0x01, 0x06}),
         "decode failed: invalid value: workflow status 6"},
        {"workflow status 5", Model::Workflow, 0, raw_record(2, {0x01, 0x05}), ""},
        {"transition without status", Model::Workflow, 0, raw_record(2, {0x01}),
         "decode failed: Hit the end of buffer, expected more data"},
        {"link without child", Model::Workflow, 0, raw_record(7, {0x01}),
         "decode failed: Hit the end of buffer, expected more data"},
    };
    for (const auto& c : cases) {
        bool skipped = false;
        EXPECT_EQ(check_outcome(c, &skipped), c.error) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(skipped, c.skipped) << c.name;
        }
    }

    auto extra = read_tasks_record(0, complete_extra);
    ASSERT_TRUE(extra.has_value());
    EXPECT_EQ(**extra, tasks::Event(tasks::Complete{7, 8}));
}

// The checksums against the xxhsum tool: v2 is XXH3-64 of the record with its reserved and checksum
// bytes zeroed, v1 of the body alone.
TEST(CortexRecord, ChecksumsMatchXxhsum) {
    if (std::system("command -v xxhsum >/dev/null 2>&1") != 0) GTEST_SKIP() << "xxhsum is not installed";
    const qel::test::TempDir temp("qel_cortex_rec");
    const auto& dir = temp.path;

    std::string long_content(600, 'q');  // past the on-stack masking buffer
    std::vector<Bytes> records = {
        kGolden,
        encode_record(memories::Event{memories::Store{1, long_content, {"t1", "t2"}, "s", 9}}, 77, 3),
        encode_record(workflow::Event{workflow::Link{1, 2}}, 5, 6),
        raw_record(0, {}),
    };
    records[0][2] = 0x33;  // reserved is hashed as zero

    for (size_t i = 0; i < records.size(); ++i) {
        Bytes masked = records[i];
        masked[2] = masked[3] = 0;
        set_checksum(masked, 0);
        const Bytes body(records[i].begin() + 24, records[i].end());
        const auto v2_path = dir / ("v2_" + std::to_string(i));
        const auto v1_path = dir / ("v1_" + std::to_string(i));
        std::ofstream(v2_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(masked.data()), static_cast<std::streamsize>(masked.size()));
        std::ofstream(v1_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));

        auto oracle = [](const std::filesystem::path& p) -> uint32_t {
            const std::string out = qel::test::run_capture("xxhsum -H3 '" + p.string() + "' 2>/dev/null");
            // "XXH3 (<file>) = <hex>" or "XXH3_<hex>  <file>", by version.
            std::string hex;
            if (auto eq = out.rfind(") = "); out.rfind("XXH3 (", 0) == 0 && eq != std::string::npos) {
                hex = out.substr(eq + 4, 16);
            } else if (out.rfind("XXH3_", 0) == 0) {
                hex = out.substr(5, 16);
            }
            EXPECT_FALSE(hex.empty()) << out;
            return hex.empty() ? 0 : static_cast<uint32_t>(std::stoull(hex, nullptr, 16));
        };
        EXPECT_EQ(checksum_v2(records[i]), oracle(v2_path)) << i;
        EXPECT_EQ(checksum_v1(body), oracle(v1_path)) << i;
    }
}

// The key a fold journals is the body's first u64 varint: the codec's reader and record_key agree on
// every width, on bodies that end early and on varints the codec refuses.
TEST(CortexRecord, RecordKeyReadsTheFirstVarint) {
    const std::vector<Bytes> bodies = {
        {},
        {0x00},
        {0x7F, 0x05},
        {0x80, 0x01},
        {0xAC, 0x02, 0x03},
        {0xFF, 0xFF, 0x03},
        {0xFF, 0xFF},                                                  // ends inside the varint
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},  // u64::MAX
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},  // a tenth byte past 64 bits
        {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
        {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
    };
    for (const Bytes& body : bodies) {
        Bytes payload(kHeaderLen, 0);
        payload.insert(payload.end(), body.begin(), body.end());
        qel::RecordReader r(body);
        auto codec = r.get_u64();
        const std::optional<uint64_t> expected = codec ? std::optional<uint64_t>(*codec) : std::nullopt;
        EXPECT_EQ(record_key(payload), expected) << ::testing::PrintToString(body);
    }
    EXPECT_EQ(record_key(Bytes(kHeaderLen - 1, 0)), std::nullopt);
    EXPECT_EQ(record_key(encode_record(tasks::Event{tasks::Create{300, "t", 1}}, 1, 2)), 300u);
}

TEST(CortexRecord, ModelNamesAndCodes) {
    EXPECT_EQ(model_channel(Model::Tasks), "cortex/tasks");
    EXPECT_EQ(model_channel(Model::Memories), "cortex/memories");
    EXPECT_EQ(model_channel(Model::Workflow), "cortex/workflow");
    for (int code = 0; code < 256; ++code) {
        const auto c = static_cast<uint8_t>(code);
        EXPECT_EQ(is_known_code(Model::Tasks, c), code >= 1 && code <= 4) << code;
        EXPECT_EQ(is_known_code(Model::Memories, c), code >= 16 && code <= 20) << code;
        EXPECT_EQ(is_known_code(Model::Workflow, c), code >= 1 && code <= 7) << code;
    }
}

}  // namespace
