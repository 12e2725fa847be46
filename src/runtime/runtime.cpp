#include "runtime/runtime.hpp"

#include <unistd.h>

#include "platform/sys.hpp"
#include "runtime/process.hpp"

#include <latch>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

namespace qel::rt {
namespace detail {

namespace {

enum class ThreadKind { None, Worker, Blocking };

thread_local ThreadKind t_kind = ThreadKind::None;
thread_local Core* t_core = nullptr;

// The contexts of the runtimes that keep hand-offs local, and their runtimes: work queued to one of
// them from outside takes the runtime's coalescing queue.
struct LocalRegistry {
    std::shared_mutex mu;
    boost::unordered_flat_map<const boost::asio::execution_context*, Core*> owners;
    std::atomic<size_t> size{0};  // read without the lock: most processes have no local runtime

    void set(const boost::asio::execution_context* ctx, Core* owner) {
        std::unique_lock lock(mu);
        if (owner)
            owners.emplace(ctx, owner);
        else
            owners.erase(ctx);
        size.store(owners.size(), std::memory_order_relaxed);
    }
};
LocalRegistry& local_registry() {
    static auto* r = new LocalRegistry();  // process lifetime: runtimes may end during static destruction
    return *r;
}

void name_this_thread(const std::string& name) {
    std::string n = name.substr(0, 15);  // the kernel keeps 15 bytes
    pthread_setname_np(pthread_self(), n.c_str());
}

// io_context with its service shutdown reachable, so that a stopped runtime can destroy what is still
// queued (suspended task frames) without freeing the context that other objects may still refer to.
class Context : public boost::asio::io_context {
public:
    explicit Context(int hint) : boost::asio::io_context(hint) {}
    using boost::asio::io_context::shutdown;
};

}  // namespace

class Core : public std::enable_shared_from_this<Core> {
public:
    // The process whose threads run this runtime: a forked child inherits the block, not the threads.
    const pid_t owner_pid = platform::sys::pid();

    explicit Core(RuntimeOptions opts)
        : opts_(std::move(opts)),
          // A concurrency hint of 1 keeps every lock but makes a worker queue what it posts for itself.
          ctx_(opts_.local_hand_offs ? 1 : static_cast<int>(opts_.worker_threads)),
          work_(ctx_.get_executor()) {}

    ~Core() {
        // The owner always shuts down first; this is only reached after that.
        if (opts_.local_hand_offs) local_registry().set(&ctx_, nullptr);
    }

    // Returns once every worker runs under its name, so that a new runtime's threads are all visible
    // (and all marked as workers) by the time its owner uses it.
    void start() {
        if (opts_.local_hand_offs) local_registry().set(&ctx_, this);
        std::latch ready(static_cast<std::ptrdiff_t>(opts_.worker_threads));
        std::size_t started = 0;
        try {
            for (; started < opts_.worker_threads; ++started)
                workers_.emplace_back([self = this, name = opts_.thread_name, &ready] {
                    name_this_thread(name);
                    t_kind = ThreadKind::Worker;
                    t_core = self;
                    ready.count_down();
                    for (;;) {
                        try {
                            self->ctx_.run();
                            break;
                        } catch (...) {
                            // A raw handler threw; tasks catch their own. Keep serving.
                        }
                    }
                });
        } catch (...) {
            // The threads that did start still count down on the latch: wait for them before it goes.
            ready.count_down(static_cast<std::ptrdiff_t>(opts_.worker_threads - started));
            ready.wait();
            throw;
        }
        ready.wait();
    }

    boost::asio::any_io_executor executor() { return ctx_.get_executor(); }
    boost::asio::any_io_executor new_strand() { return boost::asio::make_strand(ctx_.get_executor()); }
    const boost::asio::execution_context& context() const { return ctx_; }

    void queue_outside(std::move_only_function<void()> fn) {
        {
            std::lock_guard lock(outside_mu_);
            outside_.push_back(std::move(fn));
            if (std::exchange(outside_drain_posted_, true)) return;
        }
        boost::asio::post(ctx_, [this] { drain_outside(); });
    }
    const RuntimeOptions& options() const { return opts_; }

    bool running() {
        std::lock_guard lock(m_);
        return state_ == State::Running;
    }

    bool register_task(const std::shared_ptr<TaskControl>& t) {
        std::lock_guard lock(m_);
        if (state_ != State::Running) return false;
        tasks_.emplace(t.get(), t);
        return true;
    }

    void unregister_task(TaskControl* t) {
        std::lock_guard lock(m_);
        tasks_.erase(t);
        if (tasks_.empty()) cv_.notify_all();
    }

    bool submit_blocking(std::move_only_function<void()> job) {
        std::unique_lock lock(m_);
        if (state_ != State::Running && state_ != State::Draining) return false;
        jobs_.push_back(std::move(job));
        // An idle thread already woken for an earlier job still counts as idle until it takes that
        // job: only as many queued jobs as there are idle threads go to them, and a job beyond that
        // gets a thread of its own (otherwise it would wait behind the earlier job, or until a later
        // submission made a thread).
        if (idle_ >= jobs_.size()) {
            job_cv_.notify_one();
            return true;
        }
        if (blocking_.size() >= opts_.max_blocking_threads) return true;  // queued for the next free thread
        reap_retired_locked();
        auto it = blocking_.emplace(blocking_.end());
        try {
            *it = std::thread([this, it] { blocking_loop(it); });
        } catch (const std::system_error&) {
            blocking_.erase(it);
            if (blocking_.empty()) {
                jobs_.pop_back();
                return false;
            }
        }
        return true;
    }

    // Marks the runtime as going down: from here on it takes no new work. False when that had
    // already happened.
    bool begin_shutdown() {
        std::lock_guard lock(m_);
        if (state_ != State::Running) return false;
        state_ = State::Draining;
        return true;
    }

    void wait_stopped() {
        std::unique_lock lock(m_);
        stopped_cv_.wait(lock, [&] { return state_ == State::Stopped; });
    }

    // After begin_shutdown: aborts every live task, lets them unwind, stops the workers, ends the
    // blocking pool.
    void finish_shutdown() {
        std::vector<std::shared_ptr<TaskControl>> live;
        {
            std::lock_guard lock(m_);
            for (auto& [_, w] : tasks_)
                if (auto t = w.lock()) live.push_back(std::move(t));
        }
        for (auto& t : live) t->abort();
        live.clear();
        {
            // Every primitive here reacts to cancellation, so tasks unwind promptly; the bound only
            // protects against a task stuck in a non-cancellable wait.
            std::unique_lock lock(m_);
            cv_.wait_for(lock, std::chrono::seconds(5), [&] { return tasks_.empty(); });
            state_ = State::Stopping;
            job_cv_.notify_all();
        }
        work_.reset();
        ctx_.stop();
        for (auto& t : workers_)
            if (t.joinable()) t.join();
        {
            std::unique_lock lock(m_);
            jobs_.clear();
            job_cv_.notify_all();
        }
        // Blocking threads end after their current job; join all, including retired ones.
        for (;;) {
            std::thread th;
            {
                std::lock_guard lock(m_);
                if (blocking_.empty()) break;
                th = std::move(blocking_.front());
                blocking_.pop_front();
            }
            if (th.joinable()) th.join();
        }
        ThreadList retired;
        {
            std::lock_guard lock(m_);
            retired.swap(retired_);
        }
        for (auto& th : retired)
            if (th.joinable()) th.join();
        // Destroy queued handlers (frames of tasks that never resumed) while the context still exists.
        ctx_.shutdown();
        drop_outside();
        {
            std::lock_guard lock(m_);
            state_ = State::Stopped;
        }
        stopped_cv_.notify_all();
    }

private:
    enum class State { Running, Draining, Stopping, Stopped };
    using ThreadList = std::list<std::thread>;

    void blocking_loop(ThreadList::iterator self_it) {
        name_this_thread(opts_.thread_name);
        t_kind = ThreadKind::Blocking;
        t_core = this;
        std::unique_lock lock(m_);
        for (;;) {
            if (state_ == State::Stopping || state_ == State::Stopped) return;  // joined by shutdown
            if (!jobs_.empty()) {
                auto job = std::move(jobs_.front());
                jobs_.pop_front();
                lock.unlock();
                job();
                job = nullptr;
                lock.lock();
                continue;
            }
            ++idle_;
            bool woke = job_cv_.wait_for(lock, opts_.blocking_keep_alive, [&] {
                return !jobs_.empty() || state_ == State::Stopping || state_ == State::Stopped;
            });
            --idle_;
            if (!woke && state_ == State::Running) {
                // Idle for the keep-alive period: retire. The thread object is joined later.
                retired_.splice(retired_.end(), blocking_, self_it);
                return;
            }
        }
    }

    // On a worker: what came from outside since the drain was posted. Each item queues its own work
    // (a task's resumption) on this worker.
    void drain_outside() {
        std::vector<std::move_only_function<void()>> batch;
        {
            std::lock_guard lock(outside_mu_);
            batch.swap(outside_);
            outside_drain_posted_ = false;
        }
        for (auto& fn : batch) {
            try {
                fn();
            } catch (...) {
                // Only an allocation can fail here; the other items still go on.
            }
        }
    }

    // After the context's shutdown: items whose drain will never run (and any queued later).
    void drop_outside() {
        std::vector<std::move_only_function<void()>> left;
        {
            std::lock_guard lock(outside_mu_);
            left.swap(outside_);
            outside_drain_posted_ = true;  // nothing drains from now on
        }
    }

    void reap_retired_locked() {
        for (auto& t : retired_)
            if (t.joinable()) t.join();  // already returned or about to
        retired_.clear();
    }

    RuntimeOptions opts_;
    Context ctx_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;

    std::mutex m_;
    std::condition_variable cv_;          // the live-task table became empty
    std::condition_variable job_cv_;      // blocking jobs or shutdown
    std::condition_variable stopped_cv_;  // shutdown finished
    State state_ = State::Running;
    std::unordered_map<TaskControl*, std::weak_ptr<TaskControl>> tasks_;
    std::deque<std::move_only_function<void()>> jobs_;
    ThreadList blocking_;
    ThreadList retired_;
    std::size_t idle_ = 0;

    std::mutex outside_mu_;
    std::vector<std::move_only_function<void()>> outside_;  // under outside_mu_
    bool outside_drain_posted_ = false;                     // under outside_mu_
};

boost::asio::any_io_executor core_executor(Core& c) { return c.executor(); }
// Asio keeps an executor of up to a shared pointer and a pointer in place; a task's strand must fit.
static_assert(sizeof(boost::asio::strand<boost::asio::io_context::executor_type>) <=
              sizeof(std::shared_ptr<void>) + sizeof(void*));
boost::asio::any_io_executor core_new_strand(Core& c) { return c.new_strand(); }
bool core_register_task(Core& c, const std::shared_ptr<TaskControl>& t) { return c.register_task(t); }
void core_unregister_task(Core& c, TaskControl* t) { c.unregister_task(t); }
bool core_submit_blocking(Core& c, std::move_only_function<void()> job) { return c.submit_blocking(std::move(job)); }

Core* outside_local_core(const boost::asio::any_io_executor& ex) noexcept {
    LocalRegistry& reg = local_registry();
    if (reg.size.load(std::memory_order_relaxed) == 0) return nullptr;
    const boost::asio::execution_context* ctx = &boost::asio::query(ex, boost::asio::execution::context);
    if (t_kind == ThreadKind::Worker && t_core && &t_core->context() == ctx)
        return nullptr;  // a worker's own hand-offs are already local
    std::shared_lock lock(reg.mu);
    auto it = reg.owners.find(ctx);
    return it == reg.owners.end() ? nullptr : it->second;
}

void core_queue_outside(Core& core, std::move_only_function<void()> fn) { core.queue_outside(std::move(fn)); }

void abort_with_refusal() noexcept {
    std::fprintf(stderr, "FATAL: %s\n", kRuntimeRefusalText);
    std::fflush(stderr);
    std::abort();
}

std::optional<boost::asio::any_io_executor> strand_of_task_on(const RuntimeHandle& rt,
                                                              const boost::asio::any_io_executor& ex) {
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    const Strand* s = ex.target<Strand>();
    if (!s || !rt || boost::asio::any_io_executor(s->get_inner_executor()) != rt.executor() ||
        !s->running_in_this_thread())
        return std::nullopt;
    return ex;
}

void TaskControl::abort() {
    {
        std::lock_guard lock(mutex);
        if (finished_ || aborted_) return;
        aborted_ = true;
    }
    // Cancellation signals belong to the task's strand.
    boost::asio::post(strand_, [self = shared_from_this()] {
        bool done;
        {
            std::lock_guard lock(self->mutex);
            done = self->finished_;
        }
        if (!done) self->signal_.emit(boost::asio::cancellation_type::terminal);
    });
}

bool TaskControl::is_finished() {
    std::lock_guard lock(mutex);
    return finished_;
}

bool TaskControl::abort_requested() {
    std::lock_guard lock(mutex);
    return aborted_;
}

void TaskControl::finish_locked(Wakeups& wake) {
    finished_ = true;
    joiners_.grant_all(wake);
}

void TaskControl::after_finish() {
    if (core_) core_->unregister_task(this);
}

}  // namespace detail

std::size_t available_processors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

bool on_runtime_worker() noexcept { return detail::t_kind == detail::ThreadKind::Worker; }
bool in_runtime_context() noexcept { return detail::t_kind != detail::ThreadKind::None; }

std::optional<RuntimeHandle> RuntimeHandle::current() {
    if (!detail::t_core) return std::nullopt;
    return RuntimeHandle(detail::t_core->shared_from_this());
}

bool RuntimeHandle::is_running() const { return core_ && core_->running(); }
boost::asio::any_io_executor RuntimeHandle::executor() const { return core_->executor(); }

Result<std::shared_ptr<Runtime>, TextError> Runtime::create(RuntimeOptions options) {
    if (options.worker_threads == 0) options.worker_threads = available_processors();
    if (options.max_blocking_threads == 0) options.max_blocking_threads = 1;
    if (options.thread_name.empty()) options.thread_name = "qel-rt";
    std::shared_ptr<detail::Core> core;
    try {
        core = std::make_shared<detail::Core>(std::move(options));
        core->start();
    } catch (const std::exception& e) {
        if (core && core->begin_shutdown()) core->finish_shutdown();
        return text_error(e.what());
    }
    return std::make_shared<Runtime>(std::move(core));
}

Runtime::~Runtime() { shutdown(); }

boost::asio::any_io_executor Runtime::executor() const { return core_->executor(); }
std::size_t Runtime::worker_count() const { return core_->options().worker_threads; }
const std::string& Runtime::thread_name() const { return core_->options().thread_name; }

void Runtime::shutdown() {
    if (!core_) return;
    bool first = core_->begin_shutdown();
    if (in_runtime_context()) {
        // A thread of a runtime must not wait for threads (it may be one of them): finish elsewhere.
        if (first) std::thread([core = core_] { core->finish_shutdown(); }).detach();
        return;
    }
    if (first)
        core_->finish_shutdown();
    else
        core_->wait_stopped();
}

bool made_in_this_process(const RuntimeHandle& h) noexcept {
    return h.core() != nullptr && h.core()->owner_pid == platform::sys::pid();
}

Result<RuntimeHandle, TextError> shared_runtime() {
    static std::mutex mu;
    // Deliberately never freed: destroying it at exit would stop workers that static destructors of
    // other objects may still use.
    static std::shared_ptr<Runtime>* shared = nullptr;
    std::lock_guard lock(mu);
    if (!shared) {
        auto made = Runtime::create(RuntimeOptions{.thread_name = "qel-shared"});
        if (!made) return std::unexpected(made.error());
        shared = new std::shared_ptr<Runtime>(std::move(*made));
    }
    return (*shared)->handle();
}

}  // namespace qel::rt
