/*
 * Implements a tagged-union YAML value, the equality and hash that let a value serve as a mapping
 * key, and a mapping of unique keys. Strings and sequences are built in place inside the value,
 * while mappings and tagged values sit behind owned pointers; kind_ says which member is live. A
 * mapping keeps its entries in a vector and, once it has grown enough, adds a hash index of
 * positions into that vector. Each insertion looks the key up first, then appends and updates the
 * index. Equality and hash must change together, or indexed lookups miss keys that a linear scan
 * would find.
 */
#include "libs/values/value.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>

namespace norvane::values {

namespace {

std::size_t mix(std::size_t h) {
    // Final mixer of a 64-bit hash, so that small integers spread over the table.
    std::uint64_t x = h;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
}

std::size_t combine(std::size_t seed, std::size_t h) {
    // The seed enters both directly and shifted, so the result depends on the order of the
    // arguments, which suits sequences.
    return mix(seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6)));
}

// Strips one leading '!' at most: "!foo" and "foo" give the same view, while "!!foo" becomes
// "!foo". The result points into the caller's characters and must not outlive them.
std::string_view tag_without_bang(std::string_view tag) {
    if (!tag.empty() && tag.front() == '!') tag.remove_prefix(1);
    return tag;
}

// Mappings up to this size are searched linearly; larger ones keep a hash index.
constexpr std::size_t kIndexThreshold = 8;

}  // namespace

// YamlValue::hash() uses this for strings and index_of(std::string_view) uses it for bare text.
// Both must stay on the same function, or text lookups fail in an indexed mapping.
std::size_t hash_string_key(std::string_view s) {
    return std::hash<std::string_view>{}(s);
}

std::string_view kind_name(YamlKind kind) {
    switch (kind) {
        case YamlKind::Null:
            return "null";
        case YamlKind::Bool:
            return "boolean";
        // Both integer kinds share one name, so the signed and unsigned representations cannot be
        // told apart by it.
        case YamlKind::UInt:
        case YamlKind::Int:
            return "integer";
        case YamlKind::Float:
            return "floating point";
        case YamlKind::String:
            return "string";
        case YamlKind::Sequence:
            return "sequence";
        case YamlKind::Mapping:
            return "map";
        case YamlKind::Tagged:
            return "tagged value";
    }
    return "value";
}

// ---------------------------------------------------------------- YamlValue

YamlValue::YamlValue(YamlMapping map) : kind_(YamlKind::Mapping) {
    map_ = new YamlMapping(std::move(map));
}

YamlValue::YamlValue(YamlTagged tagged) : kind_(YamlKind::Tagged) {
    tagged_ = new YamlTagged(std::move(tagged));
}

YamlValue YamlValue::tagged(std::string tag, YamlValue value) {
    return YamlValue(YamlTagged{std::move(tag), std::move(value)});
}

// Starts as Null because copy_from builds into raw storage and does not release an earlier member.
YamlValue::YamlValue(const YamlValue& other) : kind_(YamlKind::Null) {
    copy_from(other);
}

YamlValue::YamlValue(YamlValue&& other) noexcept : kind_(YamlKind::Null) {
    move_from(std::move(other));
}

YamlValue& YamlValue::operator=(const YamlValue& other) {
    if (this != &other) {
        // Copy first: `other` may live inside this value.
        YamlValue copy(other);
        // If the copy above throws, this line is not reached and the old content is still intact.
        destroy();
        move_from(std::move(copy));
    }
    return *this;
}

YamlValue& YamlValue::operator=(YamlValue&& other) noexcept {
    if (this != &other) {
        // Detach first: `other` may live inside this value.
        YamlValue moved;
        moved.move_from(std::move(other));
        // By now `other` is Null, so if it sat inside this value's sequence or mapping it can be
        // destroyed along with it.
        destroy();
        move_from(std::move(moved));
    }
    return *this;
}

// Ends the lifetime of the live member and leaves the value Null, so a second call does nothing
// and move_from or copy_from may build into the storage again.
void YamlValue::destroy() noexcept {
    switch (kind_) {
        case YamlKind::String:
            s_.~basic_string();
            break;
        case YamlKind::Sequence:
            seq_.~vector();
            break;
        case YamlKind::Mapping:
            delete map_;
            break;
        case YamlKind::Tagged:
            delete tagged_;
            break;
        default:
            break;
    }
    kind_ = YamlKind::Null;
    plain_text_ = false;
}

// Builds an ordinary string value with an extra flag. The flag travels with copies and moves but
// takes no part in equality or hashing, so such a string still matches an equal one as a key.
YamlValue YamlValue::plain_text(std::string s) {
    YamlValue v(std::move(s));
    v.plain_text_ = true;
    return v;
}

// Deep copy. The target must be Null on entry, since placement new would otherwise overwrite a
// live member without destroying it.
void YamlValue::copy_from(const YamlValue& other) {
    switch (other.kind_) {
        case YamlKind::Null:
            break;
        case YamlKind::Bool:
            b_ = other.b_;
            break;
        case YamlKind::UInt:
            u_ = other.u_;
            break;
        case YamlKind::Int:
            i_ = other.i_;
            break;
        case YamlKind::Float:
            f_ = other.f_;
            break;
        case YamlKind::String:
            new (&s_) std::string(other.s_);
            break;
        case YamlKind::Sequence:
            new (&seq_) YamlSequence(other.seq_);
            break;
        case YamlKind::Mapping:
            map_ = new YamlMapping(*other.map_);
            break;
        case YamlKind::Tagged:
            tagged_ = new YamlTagged(*other.tagged_);
            break;
    }
    // Set last: if an allocation above throws, kind_ still says Null and no half-built member is
    // taken for a live one.
    kind_ = other.kind_;
    plain_text_ = other.plain_text_;
}

// Takes over the content of `other` and leaves it Null. The target must hold nothing that needs
// destroying, so assignment calls destroy() first.
void YamlValue::move_from(YamlValue&& other) noexcept {
    switch (other.kind_) {
        case YamlKind::Null:
            break;
        case YamlKind::Bool:
            b_ = other.b_;
            break;
        case YamlKind::UInt:
            u_ = other.u_;
            break;
        case YamlKind::Int:
            i_ = other.i_;
            break;
        case YamlKind::Float:
            f_ = other.f_;
            break;
        case YamlKind::String:
            new (&s_) std::string(std::move(other.s_));
            // A moved-from string is still an object. It has to be destroyed by hand here, because
            // the Null kind set below makes destroy() skip it.
            other.s_.~basic_string();
            break;
        case YamlKind::Sequence:
            new (&seq_) YamlSequence(std::move(other.seq_));
            other.seq_.~vector();
            break;
        case YamlKind::Mapping:
            // Only the pointer changes hands; setting other.kind_ to Null below keeps it from
            // being deleted twice.
            map_ = other.map_;
            break;
        case YamlKind::Tagged:
            tagged_ = other.tagged_;
            break;
    }
    kind_ = other.kind_;
    plain_text_ = other.plain_text_;
    other.kind_ = YamlKind::Null;
    other.plain_text_ = false;
}

std::optional<bool> YamlValue::get_bool() const {
    if (is_bool()) return b_;
    return std::nullopt;
}

std::optional<std::uint64_t> YamlValue::get_uint() const {
    if (is_uint()) return u_;
    return std::nullopt;
}

std::optional<std::int64_t> YamlValue::get_int() const {
    if (is_int()) return i_;
    // Unsigned values convert while they fit: 9223372036854775807 is returned, 9223372036854775808
    // gives nullopt instead of wrapping to a negative number.
    if (is_uint() && u_ <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u_);
    return std::nullopt;
}

// Integers are not converted; a value holding the integer 1 gives nullopt here.
std::optional<double> YamlValue::get_float() const {
    if (is_float()) return f_;
    return std::nullopt;
}

// Walks through nested tags to the first value that is not tagged, which is this value itself if
// it has no tag. The reference points into this value.
const YamlValue& YamlValue::untagged() const {
    const YamlValue* v = this;
    while (v->is_tagged()) v = &v->tagged_->value;
    return *v;
}

YamlValue& YamlValue::untagged() {
    YamlValue* v = this;
    while (v->is_tagged()) v = &v->tagged_->value;
    return *v;
}

// Tags are not looked through: a tagged mapping gives nullptr unless the caller applies untagged()
// first.
const YamlValue* YamlValue::find(std::string_view key) const {
    return is_mapping() ? map_->find(key) : nullptr;
}

YamlValue* YamlValue::find_mut(std::string_view key) {
    return is_mapping() ? map_->find_mut(key) : nullptr;
}

bool operator==(const YamlValue& a, const YamlValue& b) {
    // Kinds must match exactly, so an Int 1 and a UInt 1 are different values and can be two
    // separate keys in one mapping.
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case YamlKind::Null:
            return true;
        case YamlKind::Bool:
            return a.b_ == b.b_;
        case YamlKind::UInt:
            return a.u_ == b.u_;
        case YamlKind::Int:
            return a.i_ == b.i_;
        case YamlKind::Float:
            // Unlike the built-in comparison, NaN equals NaN here; otherwise a NaN key could be
            // inserted but not found again.
            return a.f_ == b.f_ || (std::isnan(a.f_) && std::isnan(b.f_));
        case YamlKind::String:
            return a.s_ == b.s_;
        case YamlKind::Sequence:
            return a.seq_ == b.seq_;
        case YamlKind::Mapping:
            return *a.map_ == *b.map_;
        case YamlKind::Tagged:
            return *a.tagged_ == *b.tagged_;
    }
    return false;
}

bool operator==(const YamlTagged& a, const YamlTagged& b) {
    return tag_without_bang(a.tag) == tag_without_bang(b.tag) && a.value == b.value;
}

// Equal values must give equal hashes, so each exception in operator== has its counterpart here:
// NaN, signed zero, the optional '!' of a tag and the free order of mapping entries.
std::size_t YamlValue::hash() const {
    switch (kind_) {
        case YamlKind::Null:
            return 0x6e756c6cULL;
        case YamlKind::Bool:
            return b_ ? 0x74727565ULL : 0x66616c73ULL;
        case YamlKind::UInt:
            // The constant differs between the numeric kinds, so that equal bit patterns of
            // different kinds, such as UInt 5 and Int 5, do not share a hash.
            return mix(u_ ^ 0x1111);
        case YamlKind::Int:
            return mix(static_cast<std::uint64_t>(i_) ^ 0x2222);
        case YamlKind::Float: {
            double f = f_;
            // NaN has many bit patterns that all compare equal here, so they must share one hash
            // instead of going through bit_cast.
            if (std::isnan(f)) return 0x6e616eULL;
            if (f == 0.0) f = 0.0;  // -0.0 equals 0.0
            return mix(std::bit_cast<std::uint64_t>(f) ^ 0x3333);
        }
        case YamlKind::String:
            return hash_string_key(s_);
        case YamlKind::Sequence: {
            std::size_t h = 0x73657175ULL;
            for (const auto& v : seq_) h = combine(h, v.hash());
            return h;
        }
        case YamlKind::Mapping: {
            // Order-independent, as mapping equality is.
            std::size_t h = 0x6d6170ULL;
            // Addition makes the order irrelevant. Key and value are combined first, so {a: 1, b:
            // 2} and {a: 2, b: 1} add up different terms.
            for (const auto& e : *map_) h += mix(combine(e.key.hash(), e.value.hash()));
            return h;
        }
        case YamlKind::Tagged:
            return combine(hash_string_key(tag_without_bang(tagged_->tag)), tagged_->value.hash());
    }
    return 0;
}

// -------------------------------------------------------------- YamlMapping

// Open addressing with linear probing and backward-shift removal. A slot holds
// the entry position + 1 (0 = free) and the low 32 bits of the key's hash.
struct YamlMapping::Index {
    struct Slot {
        std::uint32_t pos1 = 0;
        // Kept so that erase_slot can work out a slot's home without rehashing its key, and so
        // that lookup can skip most unequal keys without a full comparison.
        std::uint32_t h32 = 0;
    };
    std::vector<Slot> slots;
    std::size_t mask = 0;

    // Sizes the table to a power of two, which masking requires, with at least two slots per
    // entry: 8 entries get 16 slots, 9 get 32. Old slots are discarded, so the caller must put
    // each entry again.
    void reset(std::size_t entries) {
        std::size_t cap = 16;
        while (cap < entries * 2) cap <<= 1;
        slots.assign(cap, Slot{});
        mask = cap - 1;
    }
    // Takes the first free slot from the key's home onward and does not check for duplicates. The
    // loop ends because index_add keeps at least half of the slots free.
    void put(std::size_t pos, std::size_t hash) {
        auto h32 = static_cast<std::uint32_t>(hash);
        std::size_t i = h32 & mask;
        while (slots[i].pos1 != 0) i = (i + 1) & mask;
        slots[i] = Slot{static_cast<std::uint32_t>(pos + 1), h32};
    }
    // Finds the slot by entry position, not by key. The entry must be indexed under this hash,
    // since the loop has no other exit.
    std::size_t slot_of(std::size_t pos, std::size_t hash) const {
        std::size_t i = static_cast<std::uint32_t>(hash) & mask;
        while (slots[i].pos1 != pos + 1) i = (i + 1) & mask;
        return i;
    }
    // Removes a slot without leaving a marker, by pulling later members of the probe run back.
    // With homes 3, 3, 4 in slots 3, 4, 5, erasing slot 3 moves the second entry to 3 and the
    // third to 4, then frees slot 5. Simply freeing slot 3 would cut the run, and lookups would
    // stop before reaching the rest.
    void erase_slot(std::size_t i) {
        std::size_t j = i;
        for (;;) {
            j = (j + 1) & mask;
            if (slots[j].pos1 == 0) break;
            std::size_t k = slots[j].h32 & mask;
            // Move j back into the hole unless its home lies cyclically in (i, j].
            bool stays = (i <= j) ? (i < k && k <= j) : (i < k || k <= j);
            if (!stays) {
                slots[i] = slots[j];
                i = j;
            }
        }
        slots[i] = Slot{};
    }
};

YamlMapping::YamlMapping() noexcept = default;

YamlMapping::YamlMapping(const YamlMapping& other) : entries_(other.entries_) {
    // The index can be copied as it is because its slots hold positions, not pointers into the
    // other mapping's entries.
    if (other.index_) index_ = std::make_unique<Index>(*other.index_);
}

YamlMapping::YamlMapping(YamlMapping&& other) noexcept
    : entries_(std::move(other.entries_)), index_(std::move(other.index_)) {
    // The index has been moved away as well, so the source is left as a consistent empty mapping.
    other.entries_.clear();
}

YamlMapping& YamlMapping::operator=(const YamlMapping& other) {
    if (this != &other) {
        YamlMapping copy(other);
        *this = std::move(copy);
    }
    return *this;
}

YamlMapping& YamlMapping::operator=(YamlMapping&& other) noexcept {
    if (this != &other) {
        // The local takes the content of `other` before the old entries are destroyed, because
        // `other` may be nested in one of them.
        YamlMapping moved;
        moved.entries_ = std::move(other.entries_);
        moved.index_ = std::move(other.index_);
        other.entries_.clear();
        entries_ = std::move(moved.entries_);
        index_ = std::move(moved.index_);
    }
    return *this;
}

// Defined here because destroying the unique_ptr needs the complete Index type.
YamlMapping::~YamlMapping() = default;

// Reserves room for entries only; the index gets its size when it is built.
void YamlMapping::reserve(std::size_t n) {
    entries_.reserve(n);
}

void YamlMapping::clear() {
    entries_.clear();
    index_.reset();
}

std::vector<YamlEntry>::const_iterator YamlMapping::begin() const {
    return entries_.begin();
}
std::vector<YamlEntry>::const_iterator YamlMapping::end() const {
    return entries_.end();
}
std::span<const YamlEntry> YamlMapping::entries() const {
    return entries_;
}
// The position is not checked and must be below size(). Removal can put another entry at the same
// position.
const YamlEntry& YamlMapping::entry_at(std::size_t i) const {
    return entries_[i];
}
const YamlValue& YamlMapping::key_at(std::size_t i) const {
    return entries_[i].key;
}
const YamlValue& YamlMapping::value_at(std::size_t i) const {
    return entries_[i].value;
}
// Values may be changed in place, but keys are exposed only as const: changing one would leave the
// index with a stale hash.
YamlValue& YamlMapping::value_at(std::size_t i) {
    return entries_[i].value;
}

namespace {
bool key_equals(const YamlValue& k, const YamlValue& key) {
    return k == key;
}
// Compares bare text with a key without building a YamlValue; keys that are not strings do not
// match.
bool key_equals(const YamlValue& k, std::string_view key) {
    return k.is_string() && k.as_string() == key;
}
}  // namespace

// Returns the position of the key, scanning linearly when there is no index; the hash is then
// ignored. With an index, the hash must be the one YamlValue::hash() would give for the key.
// Probing starts at the home slot and ends at the first free one, which relies on erase_slot
// leaving no gaps in a run.
template <class K>
std::optional<std::size_t> YamlMapping::lookup(const K& key, std::size_t hash) const {
    if (!index_) {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (key_equals(entries_[i].key, key)) return i;
        }
        return std::nullopt;
    }
    auto h32 = static_cast<std::uint32_t>(hash);
    std::size_t i = h32 & index_->mask;
    for (;;) {
        const auto& slot = index_->slots[i];
        if (slot.pos1 == 0) return std::nullopt;
        if (slot.h32 == h32 && key_equals(entries_[slot.pos1 - 1].key, key)) return slot.pos1 - 1;
        i = (i + 1) & index_->mask;
    }
}

std::optional<std::size_t> YamlMapping::index_of(const YamlValue& key) const {
    // Without an index the hash would go unused, so the cost of hashing a possibly deep key is
    // avoided.
    return lookup(key, index_ ? key.hash() : 0);
}

std::optional<std::size_t> YamlMapping::index_of(std::string_view key) const {
    return lookup(key, index_ ? hash_string_key(key) : 0);
}

// The pointer refers into the entries vector, so a later insertion or removal may invalidate it or
// leave it on a different entry.
const YamlValue* YamlMapping::find(const YamlValue& key) const {
    auto i = index_of(key);
    return i ? &entries_[*i].value : nullptr;
}

const YamlValue* YamlMapping::find(std::string_view key) const {
    auto i = index_of(key);
    return i ? &entries_[*i].value : nullptr;
}

YamlValue* YamlMapping::find_mut(const YamlValue& key) {
    auto i = index_of(key);
    return i ? &entries_[*i].value : nullptr;
}

YamlValue* YamlMapping::find_mut(std::string_view key) {
    auto i = index_of(key);
    return i ? &entries_[*i].value : nullptr;
}

// Rebuilds from scratch, rehashing all keys, so it also serves to enlarge a table that has become
// too small.
void YamlMapping::build_index() const {
    index_ = std::make_unique<Index>();
    index_->reset(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) index_->put(i, entries_[i].key.hash());
}

// Call this after the entry has been appended: both the threshold test and a rebuild read
// entries_, and a rebuild then covers the new entry too. The index first appears with the ninth
// entry.
void YamlMapping::index_add(std::size_t pos, std::size_t hash) {
    if (!index_) {
        if (entries_.size() > kIndexThreshold) build_index();
        return;
    }
    // Keeps the table at most half full. With 32 slots, the entry at position 15 still fits, while
    // position 16 needs 34 and causes a rebuild with 64.
    if ((pos + 1) * 2 > index_->slots.size()) {
        build_index();
        return;
    }
    index_->put(pos, hash);
}

void YamlMapping::index_drop() {
    index_.reset();
}

// For a key already present, the stored key and its position stay, the value is replaced and the
// old one is returned. A new key is appended and gives nullopt.
std::optional<YamlValue> YamlMapping::insert(YamlValue key, YamlValue value) {
    // Below the threshold without an index, neither lookup nor index_add uses the hash, so 0 will
    // do.
    std::size_t hash = (index_ || entries_.size() >= kIndexThreshold) ? key.hash() : 0;
    if (auto i = lookup(key, hash)) {
        std::optional<YamlValue> old(std::move(entries_[*i].value));
        entries_[*i].value = std::move(value);
        return old;
    }
    entries_.push_back(YamlEntry{std::move(key), std::move(value)});
    index_add(entries_.size() - 1, hash);
    return std::nullopt;
}

// An existing entry is left as it was and false is returned; the arguments were taken by value, so
// they are then lost to the caller.
bool YamlMapping::insert_new(YamlValue key, YamlValue value) {
    std::size_t hash = (index_ || entries_.size() >= kIndexThreshold) ? key.hash() : 0;
    if (lookup(key, hash)) return false;
    entries_.push_back(YamlEntry{std::move(key), std::move(value)});
    index_add(entries_.size() - 1, hash);
    return true;
}

// Works like insert_new, but on a duplicate the caller's key and value stay untouched, for example
// for an error message. On success both are moved from.
bool YamlMapping::insert_new_from(YamlValue& key, YamlValue& value) {
    std::size_t hash = (index_ || entries_.size() >= kIndexThreshold) ? key.hash() : 0;
    if (lookup(key, hash)) return false;
    entries_.push_back(YamlEntry{std::move(key), std::move(value)});
    index_add(entries_.size() - 1, hash);
    return true;
}

// Fills the gap with the last entry, so removal does not shift the vector but does change the
// entry order. The position must be valid; an empty mapping has none.
YamlEntry YamlMapping::remove_at(std::size_t i) {
    std::size_t last = entries_.size() - 1;
    if (index_) {
        // Must run while the key is still in place, since its hash is needed to find the slot.
        index_->erase_slot(index_->slot_of(i, entries_[i].key.hash()));
        if (i != last) {
            std::size_t h = entries_[last].key.hash();
            // Looked up only after erase_slot, which may have shifted this slot. Removing position
            // 2 of 10 entries changes the last entry's pos1 from 10 to 3, matching the move below.
            index_->slots[index_->slot_of(last, h)].pos1 = static_cast<std::uint32_t>(i + 1);
        }
    }
    YamlEntry removed = std::move(entries_[i]);
    if (i != last) entries_[i] = std::move(entries_[last]);
    entries_.pop_back();
    // The index is dropped at 4 entries but built at 9, so a mapping whose size hovers around one
    // limit does not rebuild it over and over.
    if (index_ && entries_.size() <= kIndexThreshold / 2) index_drop();
    return removed;
}

std::optional<YamlValue> YamlMapping::remove(const YamlValue& key) {
    auto i = index_of(key);
    if (!i) return std::nullopt;
    return std::move(remove_at(*i).value);
}

std::optional<YamlValue> YamlMapping::remove(std::string_view key) {
    auto i = index_of(key);
    if (!i) return std::nullopt;
    return std::move(remove_at(*i).value);
}

// Ignores order. As keys are unique and the sizes match, finding each entry of `a` in `b` is
// enough; no check in the other direction is needed.
bool operator==(const YamlMapping& a, const YamlMapping& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto& e = a.entries_[i];
        // Fast path for the common case of equal order.
        if (b.entries_[i].key == e.key) {
            if (!(b.entries_[i].value == e.value)) return false;
            continue;
        }
        const YamlValue* other = b.find(e.key);
        if (!other || !(*other == e.value)) return false;
    }
    return true;
}

}  // namespace norvane::values
