#pragma once
// One job of a store on the runtime's blocking pool: the job may block as long as it likes, holding only
// its pool thread. An exception escaping the job is the job's failure, reported as `prefix` followed by
// its text; the caller's own cancellation (or a runtime shutting down) goes on to the caller.

#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "dataforts/errors.hpp"
#include "runtime/runtime.hpp"

namespace qel::dataforts::detail {

// Runs `job` on the runtime's blocking pool and returns what it returns; an exception escaping it (or
// no runtime to run it on) becomes `on_failure(text)`. The caller's own cancellation (or a runtime
// shutting down) goes on to the caller.
template <class R, class F, class G>
rt::Task<R> run_on_blocking_pool(F job, G on_failure) {
    auto rt = rt::RuntimeHandle::current();
    if (!rt) co_return on_failure(std::string("no runtime drives this operation"));
    std::string failure;
    try {
        // A named local (see the g++ 12 note in runtime/runtime.hpp).
        F local = std::move(job);
        auto blocking = rt::spawn_blocking(*rt, std::move(local));
        co_return co_await std::move(blocking);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
        failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    co_return on_failure(failure);
}

template <class T, class F>
rt::Task<BlobResult<T>> run_blocking_job(F job, std::string_view prefix) {
    return run_on_blocking_pool<BlobResult<T>>(std::move(job), [p = std::string(prefix)](const std::string& text) {
        return BlobResult<T>(fail(BlobError::backend(p + text)));
    });
}

}  // namespace qel::dataforts::detail
