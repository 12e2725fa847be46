#pragma once
// Adding names to the module: every addition appends its name to __all__ first, so __all__ lists
// the module's names in registration order.

#include "boundary/common.hpp"

namespace qel::py {

class Registrar {
public:
    explicit Registrar(pyb::module_& m) : m_(m) {}
    pyb::module_& module() { return m_; }

    void add_class(const char* name, pyb::handle type);
    void add_exception(const char* name);
    void add_function(const char* name, pyb::cpp_function fn);
    void add_constant(const char* name, const char* value);

private:
    void add(const char* name, pyb::handle value);
    pyb::module_& m_;
};

// One registration step per binding area, called in the module's fixed order.
void register_qel(Registrar& r);                // Qel, IngestResult, StoredEvent, PollResponse, Stats
void register_keypair(Registrar& r);            // QelKeypair
void register_redis_dedup(Registrar& r);        // RedisStreamDedup
void register_keypair_functions(Registrar& r);  // generate_qel_keypair
void register_zere(Registrar& r);               // QelZere, QelStream, QelStreamStats
void register_async_zere(Registrar& r);         // AsyncQelZere, AsyncQelStream

}  // namespace qel::py
