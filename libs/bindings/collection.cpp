/*
 * Stores named types by identity and decides for each use whether the answer is a reference, a
 * definition in place or a recursion mark. Registration has two stages: the first use of an
 * identity builds its record, and each in-place use then builds a definition of its own.
 * Describers and builders call back into the same collection, so the in-place setting and the list
 * of expansions under way are shared between nested calls and are put back by scope guards. The
 * map and the order list must hold the same identities, since walks over the list use the lookup
 * result unchecked.
 */
#include "libs/bindings/collection.hpp"

#include <algorithm>
#include <optional>

namespace norvane::bindings {

// The two-way result has no module path, so its identity is plain Result, the one two_way_result
// refers to; the list becomes alloc::vec::Vec.
std::string identity_of(const NamedTypeEntry& entry) {
    if (entry.module_path.empty()) return std::string(entry.name);
    std::string out(entry.module_path);
    out += "::";
    out += entry.name;
    return out;
}

namespace {

// Puts the in-place setting back when a registration ends, however it ends.
class SettingRestore {
public:
    // The old setting is read in the initialiser list, before the body overwrites it.
    SettingRestore(TypeCollection& c, bool during) : c_(c), before_(c.in_place()) { c.set_in_place(during); }
    ~SettingRestore() { c_.set_in_place(before_); }
    SettingRestore(const SettingRestore&) = delete;
    SettingRestore& operator=(const SettingRestore&) = delete;

private:
    TypeCollection& c_;
    bool before_;
};

}  // namespace

TypeShape TypeCollection::reference(const NamedTypeEntry& entry) {
    return register_type(entry, {}, false);
}

TypeShape TypeCollection::register_type(const NamedTypeEntry& entry, std::vector<GenericArgument> generics,
                                        bool in_place, const DefinitionBuilder& builder) {
    // Read before any describer or builder runs, because the setting is switched around those
    // calls.
    const bool noted = in_place_;
    const bool made_in_place = in_place || noted;
    std::string identity = identity_of(entry);
    // A placeholder counts as present, so a nested use of the same type skips this block and
    // cannot start its describer here again.
    if (!types_.contains(identity)) {
        NamedTypeDescription placeholder;
        placeholder.identity = identity;
        types_.emplace(identity, std::move(placeholder));
        order_.push_back(identity);
        ++runs_[identity];
        // A describer that throws leaves no half-built record behind.
        struct Unfinished {
            TypeCollection& c;
            const std::string& identity;
            bool done = false;
            ~Unfinished() {
                if (done) return;
                c.types_.erase(identity);
                std::erase(c.order_, identity);
            }
        } unfinished{*this, identity};
        std::optional<TypeShape> shape;
        {
            // The stored definition must not depend on whether the first use happened to be in
            // place.
            SettingRestore off(*this, false);
            // The describer may register further types (and refer back to
            // this one), so the map is looked up again afterwards.
            if (entry.describe) shape = entry.describe(*this);
        }
        NamedTypeDescription& record = types_.find(identity)->second;
        record.name = std::string(entry.name);
        record.module_path = std::string(entry.module_path);
        record.doc = std::string(entry.doc);
        record.generics.assign(entry.generics.begin(), entry.generics.end());
        // Without a describer the shape stays absent, and a later add with a shape can still fill
        // the record.
        record.shape = std::move(shape);
        unfinished.done = true;
    }
    if (!made_in_place) return reference_to(std::move(identity), std::move(generics));

    // Arguments are compared as well as the identity: in a list of lists of text, the inner list
    // has another T than the outer one, so it is expanded and not taken for recursion.
    for (const auto& [under_way, arguments] : expanding_)
        if (under_way == identity && arguments == generics)
            return recursion_mark(std::move(identity), std::move(generics));
    expanding_.emplace_back(identity, generics);
    // Nested expansions have ended and removed their entries by then, so the last entry is this
    // one.
    struct Expansion {
        std::vector<std::pair<std::string, std::vector<GenericArgument>>>& list;
        ~Expansion() { list.pop_back(); }
    } expansion{expanding_};
    // Stays the empty tuple, the unit value, when there is neither a builder nor a describer.
    TypeShape definition;
    {
        // Kept as noted when this registration asked for in place; off when
        // only the setting did.
        SettingRestore during(*this, in_place ? noted : false);
        if (builder) {
            definition = builder(*this);
        } else if (entry.describe) {
            definition = entry.describe(*this);
        }
    }
    // How a box or a shared handle leaves no trace: its builder's plain
    // reference is the answer.
    if (definition.kind == TypeShape::Kind::Reference && in_place && !noted) return definition;
    return inline_of(std::move(identity), std::move(definition));
}

void TypeCollection::add(NamedTypeDescription description) {
    auto it = types_.find(description.identity);
    if (it == types_.end()) {
        order_.push_back(description.identity);
        // Copied first, because the description holding the identity is moved away in the same
        // call.
        std::string key = description.identity;
        types_.emplace(std::move(key), std::move(description));
        return;
    }
    // A replaced placeholder keeps its place in the registration order. A newcomer without a shape
    // changes nothing.
    if (!it->second.shape && description.shape) it->second = std::move(description);
}

const NamedTypeDescription* TypeCollection::find(std::string_view identity) const {
    auto it = types_.find(identity);
    return it == types_.end() ? nullptr : &it->second;
}

// Map nodes do not move, so the pointer stays good while other types are registered, until this
// record is erased.
NamedTypeDescription* TypeCollection::find(std::string_view identity) {
    auto it = types_.find(identity);
    return it == types_.end() ? nullptr : &it->second;
}

// Names may repeat across modules, and the earliest registration wins. A placeholder has no name
// yet, so a type is not found by name while its describer runs.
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

// The count outlives a removed record: a first registration that throws and a second that succeeds
// give 2. An unknown identity gives 0.
std::size_t TypeCollection::describe_runs(std::string_view identity) const {
    auto it = runs_.find(identity);
    return it == runs_.end() ? 0 : it->second;
}

}  // namespace norvane::bindings
