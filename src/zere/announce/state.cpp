#include "zere/announce/state.hpp"

namespace qel::zere::announce {

const char* to_string(AnnounceOutcome outcome) noexcept {
    switch (outcome) {
        case AnnounceOutcome::Sent: return "Sent";
        case AnnounceOutcome::Deferred: return "Deferred";
        case AnnounceOutcome::Stale: return "Stale";
    }
    return "Stale";
}

ServedServices::ServedServices() : watch_(std::make_unique<node::GenerationWatch>(0)) {}

void ServedServices::insert(std::string name, ServiceScope scope) {
    std::lock_guard lock(mu_);
    services_[std::move(name)] = scope;
    const uint64_t old = generation_++;
    watch_->publish(old, generation_);
}

bool ServedServices::remove(const std::string& name) {
    std::lock_guard lock(mu_);
    if (services_.erase(name) == 0) return false;
    const uint64_t old = generation_++;
    watch_->publish(old, generation_);
    return true;
}

uint64_t ServedServices::generation() const {
    std::lock_guard lock(mu_);
    return generation_;
}

bool ServedServices::empty() const {
    std::lock_guard lock(mu_);
    return services_.empty();
}

std::vector<std::string> ServedServices::names_with_scope(ServiceScope scope) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [name, s] : services_)
        if (s == scope) out.push_back(name);
    return out;
}

rt::watch::Receiver<uint64_t> ServedServices::subscribe() const { return watch_->subscribe(); }

void ServedServices::close() { watch_->close(); }

void PublishedTools::publish(ToolDescriptor tool) {
    std::lock_guard lock(mu_);
    std::string id = tool.tool_id;
    tools_.insert_or_assign(std::move(id), std::move(tool));
    cached_.reset();
}

bool PublishedTools::unpublish(const std::string& tool_id) {
    std::lock_guard lock(mu_);
    if (tools_.erase(tool_id) == 0) return false;
    cached_.reset();
    return true;
}

std::vector<ToolDescriptor> PublishedTools::replace_bridged(std::vector<ToolDescriptor> tools) {
    std::lock_guard lock(mu_);
    std::vector<ToolDescriptor> before;
    for (auto it = tools_.begin(); it != tools_.end();) {
        if (it->second.bridged) {
            before.push_back(std::move(it->second));
            it = tools_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& t : tools) {
        t.bridged = true;
        std::string id = t.tool_id;
        tools_.insert_or_assign(std::move(id), std::move(t));
    }
    cached_.reset();
    return before;
}

size_t PublishedTools::size() const {
    std::lock_guard lock(mu_);
    return tools_.size();
}

std::shared_ptr<const std::vector<ToolDescriptor>> PublishedTools::snapshot() const {
    std::lock_guard lock(mu_);
    if (!cached_) {
        auto list = std::make_shared<std::vector<ToolDescriptor>>();
        list->reserve(tools_.size());
        for (const auto& [id, tool] : tools_) list->push_back(tool);
        cached_ = std::move(list);
    }
    return cached_;
}

}  // namespace qel::zere::announce
