#pragma once
// What the organisation binding files share: the Python form of an organisation call error, the
// handle on a QelZere's node and runtime, and the handler bridge of the served organisation services.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "boundary/common.hpp"
#include "boundary/registry.hpp"
#include "boundary/runtimes.hpp"
#include "sdk/org/credentials.hpp"
#include "sdk/org/serve.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::py {

// Raises the exception of an organisation call error: "org:<domain>:<kind>: <text>" as the domain's
// class (OrgCredentialsError, OrgDiscoveryError, OrgError for rpc), "org:admission_denied:<bucket>"
// alone as OrgAdmissionDeniedError.
[[noreturn]] void org_error_to_pyerr(const sdk::org::OrgCallError& error);

// The node and the runtime of a `zere` argument (a QelZere): TypeError for anything else,
// RuntimeError "ZereNode has been shut down" once it was shut down.
std::pair<std::shared_ptr<zere::node::ZereNode>, std::shared_ptr<RuntimeGuard>> org_mesh_of(pyb::handle zere);

// The handler wait of `handler_timeout_ms`: None 60 s, 0 unbounded (4294967295 s), else that many ms.
std::pair<uint64_t, uint32_t> org_handler_wait(const std::optional<uint64_t>& timeout_ms);

// The handler of one served organisation service: runs `handler(caller, request)` on the mesh
// runtime's blocking pool under the wait.
sdk::org::OrgHandler org_handler_bridge(pyb::object handler, rt::RuntimeHandle mesh, uint64_t wait_s, uint32_t wait_ns);

// The OrgServeHandle object owning `registration`.
pyb::object new_org_serve_handle(zere::rpc::serve::ServeHandle registration);

// org_serve.cpp: the OrgServeHandle class (added to the module), and the serve_org function object.
void register_org_serve_handle(Registrar& r);
pyb::cpp_function org_serve_function(pyb::module_& m);

// org.cpp: OrgCredentials, OrgClient, the install functions; org_serve.cpp: OrgServeHandle, serve_org.
void register_org(Registrar& r);
// subnet.cpp: the four subnet functions.
void register_subnet_functions(Registrar& r);

}  // namespace qel::py
