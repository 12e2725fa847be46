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

template <class T, class F>
rt::Task<BlobResult<T>> run_blocking_job(F job, std::string_view prefix) {
    auto rt = rt::RuntimeHandle::current();
    if (!rt) co_return fail(BlobError::backend(std::string(prefix) + "no runtime drives this operation"));
    std::string failure;
    try {
        auto blocking = rt::spawn_blocking(*rt, std::move(job));
        co_return co_await std::move(blocking);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
        failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    co_return fail(BlobError::backend(std::string(prefix) + failure));
}

}  // namespace qel::dataforts::detail
