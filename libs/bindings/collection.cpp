#include "libs/bindings/collection.hpp"

namespace norvane::bindings {

std::string identity_of(const NamedTypeEntry& entry) {
    std::string out(entry.module_path);
    out += "::";
    out += entry.name;
    return out;
}

TypeShape TypeCollection::reference(const NamedTypeEntry& entry) {
    std::string identity = identity_of(entry);
    if (types_.contains(identity)) return reference_to(std::move(identity));
    NamedTypeDescription placeholder;
    placeholder.identity = identity;
    types_.emplace(identity, std::move(placeholder));
    order_.push_back(identity);
    ++runs_[identity];
    // The describer may register further types (and refer back to this
    // one), so the map is looked up again afterwards.
    TypeShape shape = entry.describe(*this);
    NamedTypeDescription& record = types_.find(identity)->second;
    record.name = std::string(entry.name);
    record.module_path = std::string(entry.module_path);
    record.doc = std::string(entry.doc);
    record.shape = std::move(shape);
    return reference_to(std::move(identity));
}

void TypeCollection::add(NamedTypeDescription description) {
    auto it = types_.find(description.identity);
    if (it == types_.end()) {
        order_.push_back(description.identity);
        std::string key = description.identity;
        types_.emplace(std::move(key), std::move(description));
        return;
    }
    if (!it->second.shape && description.shape) it->second = std::move(description);
}

const NamedTypeDescription* TypeCollection::find(std::string_view identity) const {
    auto it = types_.find(identity);
    return it == types_.end() ? nullptr : &it->second;
}

NamedTypeDescription* TypeCollection::find(std::string_view identity) {
    auto it = types_.find(identity);
    return it == types_.end() ? nullptr : &it->second;
}

NamedTypeDescription* TypeCollection::find_by_name(std::string_view name) {
    for (const auto& identity : order_) {
        auto& record = types_.find(identity)->second;
        if (record.name == name) return &record;
    }
    return nullptr;
}

const NamedTypeDescription* TypeCollection::find_by_name(std::string_view name) const {
    return const_cast<TypeCollection*>(this)->find_by_name(name);
}

std::vector<const NamedTypeDescription*> TypeCollection::records() const {
    std::vector<const NamedTypeDescription*> out;
    out.reserve(order_.size());
    for (const auto& identity : order_) out.push_back(&types_.find(identity)->second);
    return out;
}

std::size_t TypeCollection::describe_runs(std::string_view identity) const {
    auto it = runs_.find(identity);
    return it == runs_.end() ? 0 : it->second;
}

}  // namespace norvane::bindings
