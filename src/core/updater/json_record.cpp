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

Failure Place::refuse_element(std::size_t index, Failure why) const {
    if (!known_ || !members_ || !members_->array || index == 0 || index >= members_->items.size())
        return refuse(std::move(why));
    // The element begins after the previous one, its comma and white space.
    auto blank = [&](std::size_t i) {
        return i < text_.size() &&
               (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' || text_[i] == '\r');
    };
    std::size_t at = members_->items[index - 1].end;
    while (blank(at)) ++at;
    if (at < text_.size() && text_[at] == ',') ++at;
    while (blank(at)) ++at;
    return values::failure_at(why.render(), values::position_of_offset(text_, at));
}

namespace {

// Records where each value of a text that is known to be JSON ends and which
// keys each object repeats. (The JSON library's own builder with a callback
// scans a whole array again each time an object in it ends, which makes a
// long list of objects take quadratic time.)
class PlaceRecorder : public json::json_sax_t {
public:
    PlaceRecorder(std::string_view text, const std::size_t& taken, std::deque<Members>& members)
        : text_(text), taken_(taken), members_(members) {}

    std::size_t root_end = 0;
    const Members* root_members = nullptr;
    bool failed = false;

    bool null() override { return scalar(taken_); }
    bool boolean(bool) override { return scalar(taken_); }
    bool number_integer(number_integer_t) override { return scalar(codec::json_number_end(text_, taken_)); }
    bool number_unsigned(number_unsigned_t) override { return scalar(codec::json_number_end(text_, taken_)); }
    bool number_float(number_float_t, const string_t&) override {
        return scalar(codec::json_number_end(text_, taken_));
    }
    bool string(string_t&) override { return scalar(taken_); }
    bool binary(binary_t&) override { return scalar(taken_); }
    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool key(string_t& k) override {
        Members& object = *open_.back();
        if (object.fields.contains(k)) object.repeated.emplace(k, taken_);
        object.next_key = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        failed = true;
        return false;
    }

private:
    // Where the value just read ends.
    void ended(std::size_t end, const Members* members) {
        if (open_.empty()) {
            root_end = end;
            root_members = members;
            return;
        }
        Members& parent = *open_.back();
        if (parent.array) {
            parent.items.push_back({end, members});
        } else {
            // A repeated key takes the place of the earlier value.
            parent.fields.insert_or_assign(std::move(parent.next_key), Members::Entry{end, members});
        }
    }
    bool scalar(std::size_t end) {
        ended(end, nullptr);
        return true;
    }
    bool open(bool array) {
        // A deque keeps every element where it is as it grows.
        members_.emplace_back().array = array;
        open_.push_back(&members_.back());
        return true;
    }
    bool close() {
        const Members* done = open_.back();
        open_.pop_back();
        ended(taken_, done);
        return true;
    }

    std::string_view text_;
    const std::size_t& taken_;
    std::deque<Members>& members_;
    std::vector<Members*> open_;
};

}  // namespace

Result<Document> Document::parse(std::string_view text) {
    // The value and every refusal of the text come from the one JSON reader,
    // so a damaged document is refused with the same words and place as
    // anywhere else.
    auto value = values::parse_json_value(text);
    if (!value) return fail(std::move(value.error()));
    Document doc;
    doc.text_ = text;
    doc.value_ = std::move(*value);
    // Characters the parser has taken: it reports a key, a closing bracket or
    // a value just after it (one character later for a number).
    std::size_t taken = 0;
    PlaceRecorder recorder(text, taken, doc.members_);
    bool ok = json::sax_parse(codec::CountingCharIterator(text.data(), &taken),
                              codec::CountingCharIterator(text.data() + text.size(), nullptr), &recorder);
    // The text was read once already; a second reading that disagrees leaves
    // the refusals without a place rather than with a wrong one.
    if (!ok || recorder.failed) {
        doc.members_.clear();
        return doc;
    }
    doc.root_end_ = recorder.root_end;
    doc.root_members_ = recorder.root_members;
    doc.placed_ = true;
    return doc;
}

Place Document::root() const {
    if (!placed_) return {};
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
                    return fail(place.refuse_element(fields.size(), Failure("trailing characters")));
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
