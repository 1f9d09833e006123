#pragma once
// The YAML value model every document of the system passes through: null,
// boolean, three number kinds, string, sequence, ordered mapping and tagged
// values. Sized for 20 MB subscriptions: one value is 40 bytes, mappings keep
// insertion order in a flat vector and add a hash index once they grow.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace norvane::values {

class YamlValue;
class YamlMapping;
struct YamlTagged;
struct YamlEntry;

using YamlSequence = std::vector<YamlValue>;

// The kind of a value. UInt holds every integer of 0 or more, Int only
// integers below 0, Float any double; 1 and 1.0 are different values.
enum class YamlKind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Sequence, Mapping, Tagged };

class YamlValue {
public:
    YamlValue() noexcept : kind_(YamlKind::Null) {}
    YamlValue(std::nullptr_t) noexcept : kind_(YamlKind::Null) {}
    YamlValue(bool b) noexcept : kind_(YamlKind::Bool) { b_ = b; }
    // Integers: below 0 is the Int kind, else UInt.
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) YamlValue(I v)
    noexcept {
        if constexpr (std::is_signed_v<I>) {
            if (v < 0) {
                kind_ = YamlKind::Int;
                i_ = static_cast<std::int64_t>(v);
                return;
            }
        }
        kind_ = YamlKind::UInt;
        u_ = static_cast<std::uint64_t>(v);
    }
    YamlValue(double f) noexcept : kind_(YamlKind::Float) { f_ = f; }
    YamlValue(std::string s) noexcept : kind_(YamlKind::String) { new (&s_) std::string(std::move(s)); }
    YamlValue(std::string_view s) : YamlValue(std::string(s)) {}
    YamlValue(const char* s) : YamlValue(std::string(s)) {}
    YamlValue(YamlSequence seq) noexcept : kind_(YamlKind::Sequence) {
        new (&seq_) YamlSequence(std::move(seq));
    }
    YamlValue(YamlMapping map);
    YamlValue(YamlTagged tagged);
    static YamlValue tagged(std::string tag, YamlValue value);
    // A string read from a plain scalar whose text may not be written plain
    // (may_write_plain: the core takes "017", "1_000", "2024-01-01" or an
    // integer beyond 64 bits for another value): written back plain, as the
    // user wrote it, so that the core reads it as before.
    // Any change through the mutable accessors drops the mark.
    static YamlValue plain_text(std::string s);
    // True for such a string while it is unchanged.
    bool written_plain() const { return kind_ == YamlKind::String && plain_text_; }

    YamlValue(const YamlValue& other);
    YamlValue(YamlValue&& other) noexcept;
    YamlValue& operator=(const YamlValue& other);
    YamlValue& operator=(YamlValue&& other) noexcept;
    ~YamlValue() { destroy(); }

    YamlKind kind() const { return kind_; }
    bool is_null() const { return kind_ == YamlKind::Null; }
    bool is_bool() const { return kind_ == YamlKind::Bool; }
    bool is_uint() const { return kind_ == YamlKind::UInt; }
    bool is_int() const { return kind_ == YamlKind::Int; }
    bool is_float() const { return kind_ == YamlKind::Float; }
    bool is_number() const {
        return kind_ == YamlKind::UInt || kind_ == YamlKind::Int || kind_ == YamlKind::Float;
    }
    bool is_string() const { return kind_ == YamlKind::String; }
    bool is_sequence() const { return kind_ == YamlKind::Sequence; }
    bool is_mapping() const { return kind_ == YamlKind::Mapping; }
    bool is_tagged() const { return kind_ == YamlKind::Tagged; }

    // Unchecked accessors: the kind must match.
    bool as_bool() const { return b_; }
    std::uint64_t as_uint() const { return u_; }
    std::int64_t as_int() const { return i_; }
    double as_float() const { return f_; }
    const std::string& as_string() const { return s_; }
    std::string& as_string() {
        plain_text_ = false;
        return s_;
    }
    const YamlSequence& as_sequence() const { return seq_; }
    YamlSequence& as_sequence() { return seq_; }
    const YamlMapping& as_mapping() const { return *map_; }
    YamlMapping& as_mapping() { return *map_; }
    const YamlTagged& as_tagged() const { return *tagged_; }
    YamlTagged& as_tagged() { return *tagged_; }

    // Checked accessors: nothing when the kind differs (tags are not looked through).
    std::optional<bool> get_bool() const;
    std::optional<std::uint64_t> get_uint() const;
    // UInt values up to INT64_MAX and Int values.
    std::optional<std::int64_t> get_int() const;
    std::optional<double> get_float() const;
    const std::string* get_string() const { return is_string() ? &s_ : nullptr; }
    const YamlSequence* get_sequence() const { return is_sequence() ? &seq_ : nullptr; }
    YamlSequence* get_sequence() { return is_sequence() ? &seq_ : nullptr; }
    const YamlMapping* get_mapping() const { return is_mapping() ? map_ : nullptr; }
    YamlMapping* get_mapping() { return is_mapping() ? map_ : nullptr; }
    const YamlTagged* get_tagged() const { return is_tagged() ? tagged_ : nullptr; }

    // The value a tagged value stands for: the inner value of every tag, repeatedly.
    const YamlValue& untagged() const;
    YamlValue& untagged();

    // Mapping lookup by string key; nothing when this is not a mapping.
    const YamlValue* find(std::string_view key) const;
    YamlValue* find_mut(std::string_view key);

    // Deep equality: same kind; numbers of the same kind and value (NaN
    // equals NaN); mappings whatever their order; tags compared without a leading "!".
    friend bool operator==(const YamlValue& a, const YamlValue& b);

    // Hash consistent with ==.
    std::size_t hash() const;

private:
    void destroy() noexcept;
    void copy_from(const YamlValue& other);
    void move_from(YamlValue&& other) noexcept;

    YamlKind kind_;
    bool plain_text_ = false;  // see plain_text(); not part of the value's equality
    union {
        bool b_;
        std::uint64_t u_;
        std::int64_t i_;
        double f_;
        std::string s_;
        YamlSequence seq_;
        YamlMapping* map_;
        YamlTagged* tagged_;
    };
};

struct YamlEntry {
    YamlValue key;
    YamlValue value;
    friend bool operator==(const YamlEntry&, const YamlEntry&) = default;
};

struct YamlTagged {
    // As written after resolution of handles, e.g. "!custom" or "tag:yaml.org,2002:binary".
    std::string tag;
    YamlValue value;
    friend bool operator==(const YamlTagged& a, const YamlTagged& b);
};

// Ordered mapping: keys of any kind, each once, in insertion order.
// Inserting a present key replaces its value in place; removing a key moves
// the last entry into its place.
class YamlMapping {
public:
    YamlMapping() noexcept;
    YamlMapping(const YamlMapping& other);
    YamlMapping(YamlMapping&& other) noexcept;
    YamlMapping& operator=(const YamlMapping& other);
    YamlMapping& operator=(YamlMapping&& other) noexcept;
    ~YamlMapping();

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void reserve(std::size_t n);
    void clear();

    // Iteration is read-only so that keys cannot change behind the index;
    // change values through find_mut, value_at or insert.
    std::vector<YamlEntry>::const_iterator begin() const;
    std::vector<YamlEntry>::const_iterator end() const;
    std::span<const YamlEntry> entries() const;

    const YamlEntry& entry_at(std::size_t i) const;
    const YamlValue& key_at(std::size_t i) const;
    const YamlValue& value_at(std::size_t i) const;
    YamlValue& value_at(std::size_t i);

    std::optional<std::size_t> index_of(const YamlValue& key) const;
    std::optional<std::size_t> index_of(std::string_view key) const;
    const YamlValue* find(const YamlValue& key) const;
    const YamlValue* find(std::string_view key) const;
    YamlValue* find_mut(const YamlValue& key);
    YamlValue* find_mut(std::string_view key);
    bool contains(const YamlValue& key) const { return index_of(key).has_value(); }
    bool contains(std::string_view key) const { return index_of(key).has_value(); }
    // String keys without building a value (these also settle overloads for literals).
    std::optional<std::size_t> index_of(const char* key) const { return index_of(std::string_view(key)); }
    std::optional<std::size_t> index_of(const std::string& key) const {
        return index_of(std::string_view(key));
    }
    const YamlValue* find(const char* key) const { return find(std::string_view(key)); }
    const YamlValue* find(const std::string& key) const { return find(std::string_view(key)); }
    YamlValue* find_mut(const char* key) { return find_mut(std::string_view(key)); }
    YamlValue* find_mut(const std::string& key) { return find_mut(std::string_view(key)); }
    bool contains(const char* key) const { return contains(std::string_view(key)); }
    bool contains(const std::string& key) const { return contains(std::string_view(key)); }

    // Replaces the value of a present key in place (returning the old value)
    // or appends a new entry (returning nothing).
    std::optional<YamlValue> insert(YamlValue key, YamlValue value);
    // Appends only when the key is new; false (and no change) when present.
    bool insert_new(YamlValue key, YamlValue value);
    // The same, but takes the key and value only when the key is new; on a
    // repeated key both stay with the caller.
    bool insert_new_from(YamlValue& key, YamlValue& value);
    // Removes the key; the last entry moves into its place.
    std::optional<YamlValue> remove(const YamlValue& key);
    std::optional<YamlValue> remove(std::string_view key);
    std::optional<YamlValue> remove(const char* key) { return remove(std::string_view(key)); }
    std::optional<YamlValue> remove(const std::string& key) { return remove(std::string_view(key)); }
    // Removes the entry at i; the last entry moves into its place.
    YamlEntry remove_at(std::size_t i);

    // Same entries whatever their order.
    friend bool operator==(const YamlMapping& a, const YamlMapping& b);

private:
    struct Index;
    template <class K>
    std::optional<std::size_t> lookup(const K& key, std::size_t hash) const;
    void index_add(std::size_t pos, std::size_t hash);
    void index_drop();
    void build_index() const;

    std::vector<YamlEntry> entries_;
    mutable std::unique_ptr<Index> index_;
};

// Hash of a string key, the same as YamlValue(s).hash().
std::size_t hash_string_key(std::string_view s);

// "sequence", "map", ... : the kind's name as failure texts use it.
std::string_view kind_name(YamlKind kind);

}  // namespace norvane::values
