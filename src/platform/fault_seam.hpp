#pragma once
// Fault seam: write, ftruncate and fdatasync as file-backed stores call them, with a switch that
// tests use to make the n-th call of one kind fail with a chosen errno. Unarmed, each call costs one
// relaxed atomic load over the system call.

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <span>

#include "platform/error.hpp"

namespace qel::platform {

enum class FaultOp : uint8_t { Write = 0, Truncate = 1, Datasync = 2 };

// Writes all of `bytes` at the current offset, retrying on EINTR and short writes; a write that
// reports 0 bytes fails with "failed to write whole buffer".
OsResult<void> seam_write_all(int fd, std::span<const uint8_t> bytes);
// Writes all bytes of `parts`, in order, at the current offset: one writev() per IOV_MAX buffers,
// retrying on EINTR and short writes. One call of the seam's Write kind, however many buffers.
OsResult<void> seam_writev_all(int fd, std::span<const iovec> parts);
OsResult<void> seam_ftruncate(int fd, uint64_t len);
OsResult<void> seam_fdatasync(int fd);

// Test control. arm(op, skip, count, err): after `skip` further calls of `op` succeed, the next
// `count` calls fail with `err` (without reaching the system). disarm_all() clears every switch.
void fault_seam_arm(FaultOp op, uint64_t skip, uint64_t count, int err);
void fault_seam_disarm_all();
// Calls of `op` made through the seam since the process started (armed or not).
uint64_t fault_seam_calls(FaultOp op);

}  // namespace qel::platform
