#pragma once
// The updater's strict record reading from JSON text (the signed documents,
// the preferences file and the update cache's metadata). The JSON reader of
// libs/values reads the value and refuses a damaged text; a second pass keeps,
// beside the value, where each value ends and which keys each object repeats,
// so that a reader refuses a field given twice and ends every refusal with the
// place of the value it concerns: " at line L column C". Internal to the
// updater; it includes the full JSON header.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"

namespace norvane::updater::json_record {

using json = nlohmann::json;

// Where the members of one object or array end, kept beside the parsed value.
struct Members {
    struct Entry {
        std::size_t end = 0;               // just after the value
        const Members* members = nullptr;  // the value's own, when it is an object or array
    };
    bool array = false;
    std::vector<Entry> items;
    // An object's members; a repeated key keeps its later value, as the
    // parsed value does.
    std::map<std::string, Entry, std::less<>> fields;
    // Keys given more than once, each with the place just after its second appearance.
    std::map<std::string, std::size_t, std::less<>> repeated;
    std::string next_key;  // while parsing: the key of the member being read
};

// One value of a read document. A default place stands for a value that was
// not read from text: its refusals carry no position and it repeats no key.
class Place {
public:
    Place() = default;

    // The member under `key` (the later one when the key is repeated) or the
    // element at `index`.
    Place at(std::string_view key) const;
    Place at(std::size_t index) const;

    // `why` followed by the place where this value ends.
    Failure refuse(Failure why) const;
    // `why` followed by the place where element `index` of this array
    // begins, where a reader that wanted no more elements stopped.
    Failure refuse_element(std::size_t index, Failure why) const;
    // "duplicate field `key`" at the key's second appearance, when this
    // object gives the key more than once.
    std::optional<Failure> repeated(std::string_view key) const;

private:
    friend class Document;
    Place(std::string_view text, std::size_t end, const Members* members)
        : text_(text), end_(end), members_(members), known_(true) {}

    std::string_view text_;
    std::size_t end_ = 0;
    const Members* members_ = nullptr;
    bool known_ = false;
};

// A parsed text. Its places refer to the text, which must outlive them.
class Document {
public:
    // A text that is not one JSON value with only white space after it fails
    // with the JSON reader's message and the place where reading stopped
    // ("EOF while parsing a value at line 1 column 1", "trailing characters
    // at line 1 column 8").
    static Result<Document> parse(std::string_view text);

    const json& value() const { return value_; }
    Place root() const;

private:
    Document() = default;

    std::string_view text_;
    json value_;
    std::size_t root_end_ = 0;
    const Members* root_members_ = nullptr;
    bool placed_ = false;
    std::deque<Members> members_;  // every object and array, in the order they open
};

struct FieldSpec {
    std::string_view name;
    bool required = true;
};

// Reads field `index` of a record from its value at `place`.
using Assign = std::function<Status(std::size_t index, const json& value, const Place& place)>;

// What an array longer than the record's fields is refused with.
enum class LongArray {
    // "invalid length N, expected fewer elements in array": a record read from
    // a value that was parsed before.
    FewerElements,
    // "trailing characters" where the first extra element begins: a record
    // read from its text.
    TrailingCharacters,
    RecordLength,  // "invalid length N, expected struct X with M elements"
};

// A record written as an object (any key order, unknown keys ignored, a field
// given twice refused) or as an array of its values in field order, missing
// trailing values allowed where the fields are optional.
Status read_record(const json& v, const Place& place, std::string_view struct_name,
                   std::span<const FieldSpec> fields, const Assign& assign, LongArray long_array);

Status read_string(const json& v, const Place& place, std::string& out);
Status read_bool(const json& v, const Place& place, bool& out);
Status read_u32(const json& v, const Place& place, std::uint32_t& out);
Status read_u64(const json& v, const Place& place, std::uint64_t& out);

}  // namespace norvane::updater::json_record
