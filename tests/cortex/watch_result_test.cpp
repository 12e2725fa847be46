// Watch results kept current from changed keys: after every burst of events the patched list equals
// a full evaluation of the same query, and the result says "changed" exactly when the list differs.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cortex/query.hpp"

namespace qel::cortex::test {
namespace {

struct TasksCase {
    const char* name;
    TasksQuery query;
};

TasksQuery tasks_query(std::optional<TaskStatus> status, std::optional<OrderBy> order, std::optional<uint64_t> limit,
                       const char* title = nullptr) {
    TasksQuery q;
    q.status = status;
    q.order_by = order;
    q.limit = limit;
    if (title) q.title_contains = TextNeedle(title);
    return q;
}

// A random mix of task events over few ids and few timestamps, so creates replace tasks, deletes
// hit, and order keys tie.
tasks::Event random_task_event(std::mt19937_64& rng) {
    const uint64_t id = rng() % 40;
    const uint64_t now = rng() % 6;
    const std::string title = (rng() % 2 ? "Alpha " : "beta ") + std::to_string(rng() % 3);
    switch (rng() % 6) {
        case 0:
        case 1: return tasks::Create{id, title, now};
        case 2: return tasks::Rename{id, title, now};
        case 3: return tasks::Complete{id, now};
        default: return tasks::Delete{id};
    }
}

uint64_t id_of(const tasks::Event& e) {
    return std::visit([](const auto& ev) { return ev.id; }, e);
}

TEST(CortexWatchResult, TaskListsMatchFullEvaluationAfterEveryBurst) {
    const TasksCase cases[] = {
        {"all, id_asc by default", tasks_query(std::nullopt, std::nullopt, std::nullopt)},
        {"pending, id_desc", tasks_query(TaskStatus::Pending, OrderBy::IdDesc, std::nullopt)},
        {"completed, created_asc", tasks_query(TaskStatus::Completed, OrderBy::CreatedAsc, std::nullopt)},
        {"title, updated_desc", tasks_query(std::nullopt, OrderBy::UpdatedDesc, std::nullopt, "ALPHA")},
        {"limit 5, id_asc", tasks_query(std::nullopt, OrderBy::IdAsc, 5)},
        {"pending, limit 3, created_desc", tasks_query(TaskStatus::Pending, OrderBy::CreatedDesc, 3)},
        {"limit 0", tasks_query(std::nullopt, OrderBy::UpdatedAsc, 0)},
    };
    for (const TasksCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(7);
        TasksState state;
        WatchResult<Task> patched(c.query);
        EXPECT_FALSE(patched.reset(state));
        int changes = 0;
        for (int burst = 0; burst < 600; ++burst) {
            std::vector<uint64_t> keys;
            // Mostly single events, sometimes a burst whose keys repeat.
            const int n = burst % 7 == 0 ? 1 + static_cast<int>(rng() % 8) : 1;
            for (int i = 0; i < n; ++i) {
                const tasks::Event e = random_task_event(rng);
                keys.push_back(id_of(e));
                state.apply(e);
            }
            const std::vector<Task> before = patched.list();
            const bool changed = patched.update(state, keys);
            WatchResult<Task> full(c.query);
            full.reset(state);
            ASSERT_TRUE(same_results(patched.list(), full.list())) << "burst " << burst;
            ASSERT_EQ(changed, !same_results(before, patched.list())) << "burst " << burst;
            changes += changed;
        }
        // The scenario exercised both outcomes (limit 0 never changes).
        if (c.query.limit != uint64_t{0}) {
            EXPECT_GT(changes, 0);
        }
    }
}

TEST(CortexWatchResult, MemoryListsMatchFullEvaluationAfterEveryBurst) {
    MemoriesQuery pinned;
    pinned.pinned = true;
    MemoriesQuery tagged;
    tagged.tag = "x";
    tagged.order_by = OrderBy::UpdatedDesc;
    tagged.limit = 4;
    for (const MemoriesQuery& q : {MemoriesQuery{}, pinned, tagged}) {
        std::mt19937_64 rng(11);
        MemoriesState state;
        WatchResult<MemoryRef> patched(q);
        patched.reset(state);
        for (int step = 0; step < 500; ++step) {
            const uint64_t id = rng() % 30;
            const uint64_t now = rng() % 5;
            std::vector<std::string> tags;
            if (rng() % 2) tags.push_back("x");
            switch (rng() % 5) {
                case 0: state.apply(memories::Store{id, "c" + std::to_string(rng() % 3), tags, "s", now}); break;
                case 1: state.apply(memories::Retag{id, tags, now}); break;
                case 2: state.apply(memories::Pin{id, now}); break;
                case 3: state.apply(memories::Unpin{id, now}); break;
                default: state.apply(memories::Delete{id}); break;
            }
            const std::vector<MemoryRef> before = patched.list();
            std::vector<uint64_t> keys{id};
            const bool changed = patched.update(state, keys);
            WatchResult<MemoryRef> full(q);
            full.reset(state);
            ASSERT_TRUE(same_results(patched.list(), full.list())) << "step " << step;
            ASSERT_EQ(changed, !same_results(before, patched.list())) << "step " << step;
        }
    }
}

// More changed keys than a patch takes: the whole state is evaluated again, with the same result.
TEST(CortexWatchResult, LargeBurstFallsBackToAFullEvaluation) {
    TasksState state;
    WatchResult<Task> patched(tasks_query(TaskStatus::Pending, OrderBy::IdAsc, std::nullopt));
    patched.reset(state);
    std::vector<uint64_t> keys;
    for (uint64_t id = 0; id < 3 * WatchResult<Task>::kMaxPatchKeys; ++id) {
        state.apply(tasks::Create{id, "t", id});
        if (id % 2) state.apply(tasks::Complete{id, id});
        keys.push_back(id);
    }
    EXPECT_TRUE(patched.update(state, keys));
    ASSERT_EQ(patched.list().size(), 3 * WatchResult<Task>::kMaxPatchKeys / 2);
    for (size_t i = 0; i < patched.list().size(); ++i) EXPECT_EQ(patched.list()[i].id, 2 * i);
}

}  // namespace
}  // namespace qel::cortex::test
