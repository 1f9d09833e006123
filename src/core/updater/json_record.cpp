#include "src/core/updater/json_record.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "libs/codec/json_position.hpp"
#include "libs/values/failure_text.hpp"
#include "libs/values/json.hpp"

namespace norvane::updater::json_record {

Place Place::at(std::string_view key) const {
    if (!members_ || members_->array) return {};
    auto it = members_->fields.find(key);
    if (it == members_->fields.end()) return {};
    return Place(text_, it->second.end, it->second.members);
}

Place Place::at(std::size_t index) const {
    if (!members_ || !members_->array || index >= members_->items.size()) return {};
    const auto& entry = members_->items[index];
    return Place(text_, entry.end, entry.members);
}

Failure Place::refuse(Failure why) const {
    if (!known_) return why;
    return Failure(why.render() + codec::json_position_after(text_, end_));
}

std::optional<Failure> Place::repeated(std::string_view key) const {
    if (!members_) return std::nullopt;
    auto it = members_->repeated.find(key);
    if (it == members_->repeated.end()) return std::nullopt;
    return Failure(values::duplicate_field(key).render() + codec::json_position_after(text_, it->second));
}

namespace {

// Builds the value and, beside it, where each value ends and which keys each
// object repeats. (The JSON library's own builder with a callback scans a
// whole array again each time an object in it ends, which makes a long list
// of objects take quadratic time.)
class Builder : public json::json_sax_t {
public:
    Builder(std::string_view text, const std::size_t& taken, json& root, std::deque<Members>& members)
        : text_(text), taken_(taken), root_(root), members_(members) {}

    std::size_t root_end = 0;
    const Members* root_members = nullptr;
    std::string error;

    bool null() override { return scalar(nullptr, taken_); }
    bool boolean(bool v) override { return scalar(v, taken_); }
    bool number_integer(number_integer_t v) override {
        return scalar(v, codec::json_number_end(text_, taken_));
    }
    bool number_unsigned(number_unsigned_t v) override {
        return scalar(v, codec::json_number_end(text_, taken_));
    }
    bool number_float(number_float_t v, const string_t&) override {
        return scalar(v, codec::json_number_end(text_, taken_));
    }
    bool string(string_t& v) override { return scalar(std::move(v), taken_); }
    bool binary(binary_t& v) override { return scalar(json::binary(std::move(v)), taken_); }
    bool start_object(std::size_t) override { return open(json::object(), false); }
    bool start_array(std::size_t) override { return open(json::array(), true); }
    bool key(string_t& k) override {
        Members& object = *open_members_.back();
        if (object.fields.contains(k)) object.repeated.emplace(k, taken_);
        // A repeated key takes the place of the earlier value.
        slot_ = &(*open_values_.back())[k];
        object.next_key = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& e) override {
        std::string what = e.what();
        // The reader's own wording after its "[json.exception...] " prefix and position.
        if (auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
        bool trailing = what.find("expected end of input") != std::string::npos;
        error = (trailing ? std::string("trailing characters") : what) +
                codec::json_position_after(text_, position > 0 ? position - 1 : 0);
        return false;
    }

private:
    // Puts `v` where the parser stands and returns it.
    json& add(json v) {
        if (open_values_.empty()) return root_ = std::move(v);
        json& parent = *open_values_.back();
        if (parent.is_array()) {
            auto& items = parent.get_ref<json::array_t&>();
            items.push_back(std::move(v));
            return items.back();
        }
        return *slot_ = std::move(v);
    }
    // Where the value just read ends.
    void ended(std::size_t end, const Members* members) {
        if (open_members_.empty()) {
            root_end = end;
            root_members = members;
            return;
        }
        Members& parent = *open_members_.back();
        if (parent.array) {
            parent.items.push_back({end, members});
        } else {
            parent.fields.insert_or_assign(std::move(parent.next_key), Members::Entry{end, members});
        }
    }
    bool scalar(json v, std::size_t end) {
        add(std::move(v));
        ended(end, nullptr);
        return true;
    }
    bool open(json v, bool array) {
        // Only the innermost open value grows, so the outer ones stay where they are.
        open_values_.push_back(&add(std::move(v)));
        // A deque keeps every element where it is as it grows.
        members_.emplace_back().array = array;
        open_members_.push_back(&members_.back());
        return true;
    }
    bool close() {
        open_values_.pop_back();
        const Members* done = open_members_.back();
        open_members_.pop_back();
        ended(taken_, done);
        return true;
    }

    std::string_view text_;
    const std::size_t& taken_;
    json& root_;
    std::deque<Members>& members_;
    std::vector<json*> open_values_;
    std::vector<Members*> open_members_;
    json* slot_ = nullptr;
};

}  // namespace

Result<Document> Document::parse(std::string_view text) {
    Document doc;
    doc.text_ = text;
    // Characters the parser has taken: it reports a key, a closing bracket or
    // a value just after it (one character later for a number).
    std::size_t taken = 0;
    Builder builder(text, taken, doc.value_, doc.members_);
    bool ok = json::sax_parse(codec::CountingCharIterator(text.data(), &taken),
                              codec::CountingCharIterator(text.data() + text.size(), nullptr), &builder);
    if (!ok) return fail(builder.error.empty() ? std::string("the text is not JSON") : builder.error);
    doc.root_end_ = builder.root_end;
    doc.root_members_ = builder.root_members;
    return doc;
}

Place Document::root() const {
    return Place(text_, root_end_, root_members_);
}

Status read_record(const json& v, const Place& place, std::string_view struct_name,
                   std::span<const FieldSpec> fields, const Assign& assign, LongArray long_array) {
    auto record_length = [&] {
        return fmt::format("struct {} with {} elements", struct_name, fields.size());
    };
    if (v.is_object()) {
        for (const auto& f : fields)
            if (auto twice = place.repeated(f.name)) return fail(std::move(*twice));
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto it = v.find(std::string(fields[i].name));
            if (it == v.end()) {
                if (fields[i].required) return fail(place.refuse(values::missing_field(fields[i].name)));
                continue;
            }
            if (auto ok = assign(i, *it, place.at(fields[i].name)); !ok) return ok;
        }
        return {};
    }
    if (v.is_array()) {
        std::size_t n = v.size();
        if (n > fields.size()) {
            switch (long_array) {
                case LongArray::TrailingCharacters:
                    return fail(place.at(fields.size()).refuse(Failure("trailing characters")));
                case LongArray::RecordLength:
                    return fail(place.refuse(values::invalid_length(n, record_length())));
                case LongArray::FewerElements:
                    break;
            }
            return fail(place.refuse(values::invalid_length(n, "fewer elements in array")));
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= n) {
                if (fields[i].required) return fail(place.refuse(values::invalid_length(n, record_length())));
                continue;
            }
            if (auto ok = assign(i, v[i], place.at(i)); !ok) return ok;
        }
        return {};
    }
    return fail(place.refuse(
        values::invalid_type(values::describe_json_value(v), fmt::format("struct {}", struct_name))));
}

Status read_string(const json& v, const Place& place, std::string& out) {
    if (!v.is_string())
        return fail(place.refuse(values::invalid_type(values::describe_json_value(v), "a string")));
    out = v.get<std::string>();
    return {};
}

Status read_bool(const json& v, const Place& place, bool& out) {
    if (!v.is_boolean())
        return fail(place.refuse(values::invalid_type(values::describe_json_value(v), "a boolean")));
    out = v.get<bool>();
    return {};
}

namespace {

// An unsigned integer of at most `max`; a negative or larger one is a value
// out of range, anything else a value of another type.
Status read_unsigned(const json& v, const Place& place, std::uint64_t max, std::string_view name,
                     std::uint64_t& out) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) {
        out = v.get<std::uint64_t>();
        return {};
    }
    if (v.is_number_integer())
        return fail(place.refuse(values::invalid_value(values::describe_json_value(v), name)));
    return fail(place.refuse(values::invalid_type(values::describe_json_value(v), name)));
}

}  // namespace

Status read_u32(const json& v, const Place& place, std::uint32_t& out) {
    std::uint64_t n = 0;
    if (auto ok = read_unsigned(v, place, std::numeric_limits<std::uint32_t>::max(), "u32", n); !ok)
        return ok;
    out = static_cast<std::uint32_t>(n);
    return {};
}

Status read_u64(const json& v, const Place& place, std::uint64_t& out) {
    return read_unsigned(v, place, std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

}  // namespace norvane::updater::json_record
