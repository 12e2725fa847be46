#pragma once
// The JSON records of the cortex exports: the memory write inputs and the task and memory filters
// (read by the shared record reader), the database configuration (read by cortex/config_reader, with
// the export's codes added here), and the task and memory rows (written compactly, keys in a fixed
// order).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cortex/qeldb.hpp"
#include "cortex/query.hpp"

namespace qel::ffi::cortex {

// Why a record text was refused: -2 (not UTF-8) or -3 (not the record).
enum class RecordRefusal : int32_t { NotUtf8 = -2, Malformed = -3 };

struct MemoryStoreInput {
    uint64_t id = 0;
    std::string content;
    std::vector<std::string> tags;
    std::string source;
    uint64_t now_ns = 0;
};

struct MemoryRetagInput {
    uint64_t id = 0;
    std::vector<std::string> tags;
    uint64_t now_ns = 0;
};

Result<MemoryStoreInput, RecordRefusal> read_memory_store(std::string_view text);
Result<MemoryRetagInput, RecordRefusal> read_memory_retag(std::string_view text);
// A filter text (the caller handles a NULL filter as "no filter").
Result<qel::cortex::TasksQuery, RecordRefusal> read_tasks_filter(std::string_view text);
Result<qel::cortex::MemoriesQuery, RecordRefusal> read_memories_filter(std::string_view text);
Result<qel::cortex::QelDbConfig, RecordRefusal> read_qeldb_config(std::string_view text);

void append_task_row(std::string& out, const qel::cortex::Task& t);
void append_memory_row(std::string& out, const qel::cortex::Memory& m);
std::string task_rows_json(const std::vector<qel::cortex::Task>& rows);
std::string memory_rows_json(const std::vector<qel::cortex::MemoryRef>& rows);

}  // namespace qel::ffi::cortex
