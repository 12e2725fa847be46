#pragma once
// What other binding areas reach of the ZereOS daemon SDK object.

#include <functional>
#include <memory>

#include "boundary/common.hpp"
#include "boundary/runtimes.hpp"
#include "zereos/runtime.hpp"

namespace qel::py {

// A `config` dict (or None) of ZereOsDaemonSdk.start as a ZereOS configuration; ZereOsSdkError
// invalid_config for a value that is no unsigned int.
zereos::ZereOsConfig meshos_config_of(const pyb::object& cfg);
[[noreturn]] void raise_meshos_sdk_error(const std::string& kind, const std::string& message);

enum class SdkAttach { ok, not_sdk, shut_down };

SdkAttach with_zereos_sdk(
    pyb::handle sdk,
    const std::function<void(const std::shared_ptr<RuntimeGuard>&, const zereos::ZereOsRuntime&)>& use);

}  // namespace qel::py
