// Start-up of the module _qel: build the awaitable runtime, then add the classes, exception types,
// functions and constants in one fixed order (the table below; later areas extend it).

#include <algorithm>

#include "a2a/a2a.hpp"
#include "boundary/registry.hpp"
#include "boundary/runtimes.hpp"
#include "mesh/zere_frame.hpp"
#include "tools/local_tools.hpp"

namespace qel::py {

void Registrar::add(const char* name, pyb::handle value) {
    pyb::list all;
    if (pyb::hasattr(m_, "__all__")) {
        pyb::object existing = m_.attr("__all__");
        if (!PyList_Check(existing.ptr())) throw pyb::type_error("__all__ must be a list");
        all = pyb::reinterpret_borrow<pyb::list>(existing);
    } else {
        m_.attr("__all__") = all;
    }
    all.append(pyb::str(name));
    m_.attr(name) = value;
}

void Registrar::add_class(const char* name, pyb::handle type) { add(name, type); }
void Registrar::add_exception(const char* name) { add(name, exception_type(name)); }
void Registrar::add_function(const char* name, pyb::cpp_function fn) { add(name, fn); }
void Registrar::add_constant(const char* name, const char* value) { add(name, pyb::str(value)); }

void register_tool_watch_iter(Registrar& r);     // zere_caps.cpp
void register_zere_rpc(Registrar& r);            // rpc/zere_rpc.cpp
void register_identity(Registrar& r);            // identity/identity.cpp: Identity, the token functions, errors
void register_delegation(Registrar& r);          // identity/delegation.cpp: DelegationChain, RevocationRegistry, ...
void register_enrollment(Registrar& r);          // identity/identity.cpp: fingerprint
void register_enrollment_classes(Registrar& r);  // enrollment/: InviteToken ... DeviceEnrollment
void register_consent(Registrar& r);             // consent/: CapabilityId ... PinChange, PinsError
void register_redex(Registrar& r);               // services/redex.cpp
void register_write_token(Registrar& r);         // workflow/write_token.cpp: WriteToken
void register_workflow(Registrar& r);         // workflow/: WorkflowAdapter ... JoinResult, TriggerEngine, TriggerAction
void register_cortex_tasks(Registrar& r);     // cortex/cortex_models.cpp: Task, TasksAdapter, their iterators
void register_cortex_memories(Registrar& r);  // cortex/cortex_models.cpp: Memory, MemoriesAdapter, ...
void register_qeldb(Registrar& r);            // cortex/cortex_models.cpp: QelDb
void register_org(Registrar& r);              // org/org.cpp: OrgCredentials, OrgClient, OrgServeHandle, ...
void register_subnet_functions(Registrar& r);  // org/subnet.cpp: the four subnet functions
void register_compute(Registrar& r);           // compute/compute.cpp: DaemonRuntime ... AsyncMigrationHandle, errors
void register_compute_groups(Registrar& r);    // compute/groups.cpp: ReplicaGroup, ForkGroup, StandbyGroup, GroupError
void register_zeredb(Registrar& r);            // zeredb/query.cpp: ZereQuery ... QueryBuilder, ZereDbError
void register_deck(Registrar& r);              // deck/client.cpp, deck/operators.cpp: DeckClient ... DeckSdkError
void register_zereos(Registrar& r);            // zereos/zereos.cpp: the ZereOS daemon SDK classes, ZereOsSdkError
void register_transfer_frames(Registrar& r);   // dataforts/transfer.cpp: TransferControl, TransferHeader, ...
void register_transfer_functions(Registrar& r);  // dataforts/transfer.cpp: serve_blob_transfer ... fetch_dir
void register_blob_values(Registrar& r);         // dataforts/blob_values.cpp: BlobRef ... Encoding
void register_blob_adapters(Registrar& r);       // dataforts/blob_adapter.cpp: ZereBlobAdapter, its async twin
void register_blob_functions(Registrar& r);      // dataforts/blob_registry.cpp: the registry functions
void register_aggregator(Registrar& r);          // aggregator/clients.cpp: the registry and fold-query clients
void register_local_tools(Registrar& r);         // tools/local_tools.cpp: LocalPublicationHandle
void register_a2a(Registrar& r);                 // a2a/a2a.cpp: A2aServeHandle
void register_gateway(Registrar& r);             // gateway/: CapabilityGateway, AsyncCapabilityGateway, the MCP helpers
void register_payments(Registrar& r);  // payments/: PaymentHttpClient, AsyncPaymentHttpClient, PaymentProvider, ...

namespace {

// The members of QelZere that the service areas above the mesh add: registered here, so that the mesh
// face includes none of them.
void register_zere_service_members(Registrar& r) {
    ZereClass cls = pyb::reinterpret_borrow<ZereClass>(r.module().attr("QelZere"));
    add_zere_a2a_members(cls);    // a2a/a2a.cpp: serve_a2a, submit_task, task_status, cancel_task
    add_zere_tools_members(cls);  // tools/local_tools.cpp: publish_tools
}

// lib area, exceptions of the mesh stream classes.
void register_lib_exceptions(Registrar& r) {
    for (const char* n : {"BackpressureError", "NotConnectedError", "ChannelError", "ChannelAuthError"})
        r.add_exception(n);
}

void register_subnets(Registrar& r) {
    register_subnet_functions(r);
    r.add_exception("SubnetProvisionError");
}
// The blob store, then the transport group over it.
void register_blob(Registrar& r) {
    register_blob_values(r);    // BlobRef, BandwidthClass, ChunkingStrategy, Encoding
    register_blob_adapters(r);  // ZereBlobAdapter, AsyncZereBlobAdapter
    // register_filesystem_blob_adapter ... async_blob_resolve, BlobError; the exit hook
    register_blob_functions(r);
}
void register_transport(Registrar& r) {
    register_transfer_frames(r);     // TransferControl, TransferHeader, TransferError, the stream id functions
    register_transfer_functions(r);  // serve_blob_transfer, fetch_blob, fetch_blob_discovered, store_dir, fetch_dir
}

void register_cortex(Registrar& r) {
    register_redex(r);        // Redex, RedexFile, RedexTailIter, AsyncRedexFile, AsyncRedexTailIter, RedexEvent
    register_write_token(r);  // WriteToken
    // Task, TasksAdapter, TaskWatchIter, AsyncTasksAdapter, AsyncTaskWatchIter
    register_cortex_tasks(r);
    // WorkflowAdapter, WorkflowTaskState, WorkflowStatusCounts, ShardGroup, JoinResult, TriggerEngine,
    // TriggerAction
    register_workflow(r);
    // Memory, MemoriesAdapter, MemoryWatchIter, AsyncMemoriesAdapter, AsyncMemoryWatchIter
    register_cortex_memories(r);
    register_tool_watch_iter(r);  // AsyncToolWatchIter (zere_caps.cpp)
    register_qeldb(r);            // QelDb
    r.add_exception("CortexError");
    r.add_exception("QelDbError");
    r.add_exception("RedexError");
}

// The registration order of the module. Each area adds its classes, functions, exception types and
// constants in its own fixed order. Only what is built is registered: a family whose classes do not
// exist yet adds none of its names (no exception type nothing raises, no constant nothing reads).
using Step = void (*)(Registrar&);
const Step kRegistration[] = {
    register_qel,                   // Qel, IngestResult, StoredEvent, PollResponse, Stats
    register_keypair,               // QelKeypair
    register_redis_dedup,           // RedisStreamDedup
    register_zere,                  // QelZere, QelStream, QelStreamStats
    register_zere_service_members,  // QelZere's serve_a2a ... cancel_task, publish_tools
    register_async_zere,            // AsyncQelZere, AsyncQelStream
    register_keypair_functions,     // generate_qel_keypair
    register_lib_exceptions,
    register_consent,  // CapabilityId, ConsentPolicy, PinStore, AsyncPinStore, AsyncPinWatcher, PinChange, PinsError
    register_identity,
    register_delegation,
    register_enrollment_classes,  // InviteToken, JoinRequest, JoinOutcome, DeviceRecord, OperatorEnrollment, ...
    register_enrollment,
    register_org,  // OrgCredentials, OrgClient, OrgServeHandle, serve_org, the install functions, Org* errors
    register_subnets,
    register_cortex,
    register_zere_rpc,     // ZereRpc, AsyncZereRpc, the stream and metrics classes, Cancellable, Rpc* errors
    register_local_tools,  // LocalPublicationHandle
    register_a2a,          // A2aServeHandle
    register_blob,         // the blob classes, BlobError, the registry, publish and resolve functions
    register_transport,    // the transfer frames, TransferError, the stream id and transfer functions
    register_compute,      // DaemonRuntime, DaemonHandle, CausalEvent, migration handles; DaemonError, MigrationError
    register_compute_groups,  // ReplicaGroup, ForkGroup, StandbyGroup; GroupError
    register_zeredb,          // ZereQuery ... QueryBuilder; ZereDbError
    register_zereos,          // ZereOsDaemonSdk, ZereOsDaemonHandle, their Async twins, ZereOsSdkError
    register_aggregator,      // RegistryClient, FoldQueryClient, their async twins, the two error families
    register_deck,            // DeckClient ... the async twins, OperatorIdentity ... AdminVerifier; DeckSdkError
    register_gateway,         // CapabilityGateway, AsyncCapabilityGateway, normalize_gpu_vendor, lower_mcp_tool, ...
    register_payments,        // PaymentHttpClient, AsyncPaymentHttpClient, PaymentProvider, build_pricing_terms
};

}  // namespace

}  // namespace qel::py

PYBIND11_MODULE(_qel, m) {
    using namespace qel::py;
    m.doc() = "Qel Python module.";
    init_bridge_runtime();
    // Every function states its signature at the head of its own docstring ("name(self, /, a, b=None)",
    // a line "--", a blank line), where inspect.signature and help() find it; pybind11's generated line
    // would come first and hide it, and would name C++ types.
    pyb::options options;
    options.disable_function_signatures();
    Registrar r(m);
    std::vector<PyTypeObject*> before = known_types();
    for (Step step : kRegistration) step(r);
    // Every class the registration defined, whether added to the module or only returned by methods.
    std::vector<PyTypeObject*> added;
    for (PyTypeObject* t : known_types())
        if (std::find(before.begin(), before.end(), t) == before.end()) added.push_back(t);
    guard_uninitialised_instances(added);
}
