#pragma once
// What other binding areas reach of the ZereOS daemon SDK object.

#include <functional>
#include <memory>

#include "boundary/common.hpp"
#include "boundary/runtimes.hpp"
#include "compute/daemon_host.hpp"
#include "zereos/runtime.hpp"

namespace qel::py {

// A `config` dict (or None) of ZereOsDaemonSdk.start as a ZereOS configuration; ZereOsSdkError
// invalid_config for a value that is no unsigned int.
zereos::ZereOsConfig meshos_config_of(const pyb::object& cfg);
[[noreturn]] void raise_meshos_sdk_error(const std::string& kind, const std::string& message);

// The daemon adapter that register_daemon hands the ZereOS core for `daemon` (an object with `name`
// and `process`; the other members of the daemon contract are read now, once). Raises ZereOsSdkError
// invalid_daemon, or the exception that a `name` or capabilities callable raised.
std::unique_ptr<compute::ZereDaemon> zereos_daemon_bridge(const pyb::object& daemon);

enum class SdkAttach { ok, not_sdk, shut_down };

SdkAttach with_zereos_sdk(
    pyb::handle sdk,
    const std::function<void(const std::shared_ptr<RuntimeGuard>&, const zereos::ZereOsRuntime&)>& use);

}  // namespace qel::py
