#pragma once
// The RedEX handle blocks: a manager handle around one shared `Redex`, and a file handle around one
// shared `RedexFile`. Other export families (workflow, mesh blob adapter) take the manager handle and
// enter it with admit_tagged.

#include <memory>

#include "ffi/handle_kind.hpp"
#include "redex/file.hpp"
#include "redex/manager.hpp"

struct RedexHandle final
    : qel::ffi::TaggedHandle<qel::ffi::HandleKind::RedexManager, std::shared_ptr<qel::redex::Redex>> {
    using TaggedHandle::TaggedHandle;
};

// Every open makes a new block; freeing it drops this reference only and never closes the file.
struct RedexFileHandle final
    : qel::ffi::TaggedHandle<qel::ffi::HandleKind::RedexFile, std::shared_ptr<qel::redex::RedexFile>> {
    using TaggedHandle::TaggedHandle;
};

namespace qel::ffi::redex {

inline constexpr int32_t kRedex = QEL_ERR_REDEX;

}  // namespace qel::ffi::redex
