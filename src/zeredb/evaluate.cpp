#include "zeredb/evaluate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "zeredb/aggregate.hpp"
#include "zeredb/filter.hpp"
#include "zeredb/join.hpp"
#include "zeredb/window.hpp"

namespace qel::zeredb {

namespace {

template <class F>
void for_each_child(const OperatorPlan& plan, F&& f) {
    std::visit(
        [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, op::HashJoin>) {
            f(o.left);
            f(o.right);
        } else if constexpr (requires { o.input; }) {
            f(o.input);
        }
        },
        plan);
}

const std::optional<JoinKeyMode>* group_of(const OperatorPlan& plan) {
    if (auto* a = std::get_if<op::AggregateCount>(&plan)) return &a->group_by;
    if (auto* a = std::get_if<op::AggregateNumeric>(&plan)) return &a->group_by;
    if (auto* a = std::get_if<op::AggregateReduction>(&plan)) return &a->group_by;
    if (auto* a = std::get_if<op::AggregateDistinct>(&plan)) return &a->group_by;
    return nullptr;
}

}  // namespace

DbResult<void> check_plan(const ZereQuery& query, const QueryLimits& limits) {
    if (!query.root) return std::unexpected(ZereDbError::planner("query has no root operator"));
    std::vector<std::pair<const OperatorNode*, uint64_t>> stack{{query.root.get(), 1}};
    uint64_t nodes = 0;
    const uint64_t max_depth = std::min(limits.max_plan_depth, kPlanDepthCeiling);
    while (!stack.empty()) {
        auto [n, depth] = stack.back();
        stack.pop_back();
        if (++nodes > limits.max_plan_nodes)
            return std::unexpected(
                ZereDbError::planner(fmt::format("plan has more than {} operator nodes", limits.max_plan_nodes)));
        if (depth > max_depth)
            return std::unexpected(ZereDbError::planner(fmt::format("plan is deeper than {} levels", max_depth)));
        if (auto* g = group_of(n->op); g && *g && (*g)->kind == JoinKeyMode::Kind::Field)
            return std::unexpected(ZereDbError::planner("group_by on a payload field is not supported"));
        bool missing = false;
        for_each_child(n->op, [&](const NodePtr& c) {
            if (c)
                stack.emplace_back(c.get(), depth + 1);
            else if (!std::holds_alternative<op::NotYetImplemented>(n->op))
                missing = true;
        });
        if (missing) return std::unexpected(ZereDbError::planner("operator is missing an input"));
    }
    return {};
}

std::vector<uint64_t> read_origins(const OperatorNode& root) {
    std::vector<uint64_t> out;
    std::vector<const OperatorNode*> stack{&root};
    while (!stack.empty()) {
        const OperatorNode* n = stack.back();
        stack.pop_back();
        std::visit(
            [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, op::MultiRead>)
                out.insert(out.end(), o.origins.begin(), o.origins.end());
            else if constexpr (std::is_same_v<T, op::AtRead> || std::is_same_v<T, op::BetweenRead> ||
                               std::is_same_v<T, op::LatestRead>)
                out.push_back(o.origin);
            },
            n->op);
        // A not-yet-implemented operator never evaluates its input, but its reads are still named.
        for_each_child(n->op, [&](const NodePtr& c) {
            if (c) stack.push_back(c.get());
        });
    }
    return out;
}

namespace {

// `before` rows of the same step were made already.
DbResult<void> read_into(Rows& out, uint64_t origin, std::vector<ChainEvent> events, Budget& budget,
                         size_t before = 0) {
    if (out.capacity() - out.size() < events.size()) out.reserve(std::max(out.size() + events.size(), 2 * out.size()));
    for (auto& e : events) {
        out.push_back(ResultRow{origin, e.seq, std::move(e.payload)});
        if (auto ok = budget.row_out(before + out.size(), out.back().payload.size()); !ok) return ok;
    }
    return {};
}

using RowSink = std::function<DbResult<void>(ResultRow&&)>;

// Whether a node's rows can be handed on one by one instead of made into the step's output: reads
// of whole ranges, and Filters over them. A consumer of such a stream reads each payload as it
// comes, so a scan, filter and aggregate never hold the scanned rows at once.
bool streams(const OperatorNode& n) {
    if (std::holds_alternative<op::MultiRead>(n.op) || std::holds_alternative<op::BetweenRead>(n.op)) return true;
    if (auto* f = std::get_if<op::Filter>(&n.op)) return f->input && streams(*f->input);
    return false;
}

struct Evaluator {
    const ChainReader& reader;
    Budget& budget;

    // One chain's range, each row counted as its read step made it (`made` rows so far).
    // Read in batches into one buffer, so a scan holds a few thousand events at a time.
    DbResult<void> stream_chain(uint64_t origin, uint64_t start, uint64_t end, uint64_t& made, const RowSink& sink) {
        constexpr size_t kBatch = 4096;
        std::vector<ChainEvent> batch;
        while (start < end) {
            reader.read_batch(origin, start, end, kBatch, batch);
            for (auto& e : batch) {
                ResultRow r{origin, e.seq, std::move(e.payload)};
                if (auto ok = budget.row_out(++made, r.payload.size()); !ok) return ok;
                if (auto ok = sink(std::move(r)); !ok) return ok;
            }
            if (batch.size() < kBatch || batch.back().seq >= end - 1) break;
            start = batch.back().seq + 1;
        }
        return {};
    }

    // A step that cannot start still fails after its input, as its children come first.
    DbResult<void> fail_after_input(const OperatorNode& input, ZereDbError error) {
        if (auto ok = stream(input, [](ResultRow&&) -> DbResult<void> { return {}; }); !ok) return ok;
        return std::unexpected(std::move(error));
    }

    // The rows of a node for which `streams` holds, in the order its step would make them, with the
    // same budget accounting; the between-steps check follows each step.
    DbResult<void> stream(const OperatorNode& n, const RowSink& sink) {
        if (auto* o = std::get_if<op::MultiRead>(&n.op)) {
            uint64_t made = 0;
            for (uint64_t origin : o->origins) {
                if (auto ok = stream_chain(origin, o->start, o->end, made, sink); !ok) return ok;
                if (auto ok = budget.check(); !ok) return ok;
            }
            return budget.check();
        }
        if (auto* o = std::get_if<op::BetweenRead>(&n.op)) {
            uint64_t made = 0;
            if (auto ok = stream_chain(o->origin, o->start, o->end, made, sink); !ok) return ok;
            return budget.check();
        }
        const auto& f = std::get<op::Filter>(n.op);
        auto filter = RowFilter::create(f.predicate);
        if (!filter) return fail_after_input(*f.input, filter.error());
        uint64_t kept = 0;
        if (auto ok = stream(*f.input,
                             [&](ResultRow&& r) -> DbResult<void> {
                                 if (!filter->keep(r)) return budget.tick();
                                 if (auto ok = budget.row_out(++kept, 0, false); !ok) return ok;
                                 return sink(std::move(r));
                             });
            !ok)
            return ok;
        return budget.check();
    }

    DbResult<Rows> child(const NodePtr& n) {
        auto rows = eval(*n);
        if (!rows) return rows;
        if (auto ok = budget.check(); !ok) return std::unexpected(ok.error());
        return rows;
    }

    DbResult<Rows> eval(const OperatorNode& node) {
        return std::visit([&](const auto& o) { return step(o); }, node.op);
    }

    DbResult<Rows> step(const op::AtRead& o) {
        Rows out;
        if (auto p = reader.read_at(o.origin, o.seq)) {
            std::vector<ChainEvent> ev{ChainEvent{o.seq, std::move(*p)}};
            if (auto ok = read_into(out, o.origin, std::move(ev), budget); !ok) return std::unexpected(ok.error());
        }
        return out;
    }
    DbResult<Rows> step(const op::BetweenRead& o) {
        Rows out;
        if (auto ok = read_into(out, o.origin, reader.read_range(o.origin, o.start, o.end), budget); !ok)
            return std::unexpected(ok.error());
        return out;
    }
    DbResult<Rows> step(const op::LatestRead& o) {
        Rows out;
        auto seq = reader.latest_seq(o.origin);
        if (!seq) return out;
        if (auto p = reader.read_at(o.origin, *seq)) {
            std::vector<ChainEvent> ev{ChainEvent{*seq, std::move(*p)}};
            if (auto ok = read_into(out, o.origin, std::move(ev), budget); !ok) return std::unexpected(ok.error());
        }
        return out;
    }
    DbResult<Rows> step(const op::MultiRead& o) {
        Rows out;
        for (uint64_t origin : o.origins) {
            if (auto ok = read_into(out, origin, reader.read_range(origin, o.start, o.end), budget); !ok)
                return std::unexpected(ok.error());
            if (auto ok = budget.check(); !ok) return std::unexpected(ok.error());
        }
        return out;
    }
    DbResult<Rows> step(const op::Filter& o) {
        if (o.input && streams(*o.input)) {
            auto filter = RowFilter::create(o.predicate);
            if (!filter) {
                auto failed = fail_after_input(*o.input, filter.error());
                return std::unexpected(failed.error());
            }
            Rows out;
            uint64_t kept = 0;
            auto ok = stream(*o.input, [&](ResultRow&& r) -> DbResult<void> {
                if (!filter->keep(r)) return budget.tick();
                if (auto ok = budget.row_out(++kept, 0, false); !ok) return ok;
                out.push_back(std::move(r));
                return {};
            });
            if (!ok) return std::unexpected(ok.error());
            return out;
        }
        auto in = child(o.input);
        if (!in) return in;
        return filter_rows(std::move(*in), o.predicate, budget);
    }
    DbResult<Rows> step(const op::LineageEmit& o) {
        Rows out;
        for (const auto& e : o.entries) {
            out.push_back(ResultRow{e.origin, e.tip_seq.value_or(0), Bytes{}});
            if (auto ok = budget.row_out(out.size(), 0); !ok) return std::unexpected(ok.error());
        }
        return out;
    }
    DbResult<Rows> aggregate(const NodePtr& input, AggregateFunction fn, std::string_view field, double p,
                             const std::optional<JoinKeyMode>& group_by) {
        if (input && streams(*input)) {
            Aggregator agg(fn, field, p, group_by);
            if (auto ok = stream(*input, [&](ResultRow&& r) { return agg.add(r, budget); }); !ok)
                return std::unexpected(ok.error());
            return agg.finish(budget);
        }
        auto in = child(input);
        if (!in) return in;
        return aggregate_rows(std::move(*in), fn, field, p, group_by, budget);
    }
    DbResult<Rows> step(const op::AggregateCount& o) {
        return aggregate(o.input, AggregateFunction::Count, {}, 0, o.group_by);
    }
    DbResult<Rows> step(const op::AggregateNumeric& o) {
        return aggregate(o.input, o.kind == NumericKind::Sum ? AggregateFunction::Sum : AggregateFunction::Avg,
                         o.field_path, 0, o.group_by);
    }
    DbResult<Rows> step(const op::AggregateReduction& o) {
        const AggregateFunction fn = o.kind.kind == ReductionKind::Kind::Min   ? AggregateFunction::Min
                                     : o.kind.kind == ReductionKind::Kind::Max ? AggregateFunction::Max
                                                                               : AggregateFunction::Percentile;
        return aggregate(o.input, fn, o.field_path, o.kind.p, o.group_by);
    }
    DbResult<Rows> step(const op::AggregateDistinct& o) {
        return aggregate(o.input, AggregateFunction::DistinctCount, o.field_path, 0, o.group_by);
    }
    DbResult<Rows> step(const op::Window& o) {
        auto in = child(o.input);
        if (!in) return in;
        return window_rows(std::move(*in), o.spec.size, budget);
    }
    DbResult<Rows> step(const op::HashJoin& o) {
        auto left = child(o.left);
        if (!left) return left;
        auto right = child(o.right);
        if (!right) return right;
        return join_rows(std::move(*left), std::move(*right), o.key_mode, o.kind, o.strategy, budget);
    }
    DbResult<Rows> step(const op::NotYetImplemented& o) {
        return std::unexpected(ZereDbError::planner("operator not yet implemented: " + o.detail));
    }
};

}  // namespace

DbResult<Rows> evaluate(const OperatorNode& node, const ChainReader& reader, Budget& budget) {
    Evaluator ev{reader, budget};
    return ev.eval(node);
}

}  // namespace qel::zeredb
