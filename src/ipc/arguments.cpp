/*
 * Turns the JSON arguments of a command call into typed C++ values, or into a failure text for the
 * caller. For each argument the header's read_one first finds the value, then checks record types
 * for repeated keys, then runs the codec for the type, and for mappings finally replaces the
 * result with one in sent order. The duplicate check and the ordering go back to the message text,
 * because a parsed nlohmann::json object has one value per key and sorts its keys. Without that
 * text both steps are skipped and the parsed value stands.
 */
#include "src/ipc/arguments.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <nlohmann/json.hpp>

#include "libs/values/failure_text.hpp"
#include "libs/values/json.hpp"

namespace norvane::ipc {

namespace args_detail {

// The pointer leads into the request's own arguments, so it must not outlive them. A key sent as
// null gives a non-null pointer to a JSON null, which keeps it apart from an absent key.
const nlohmann::json* find_argument(const shell::CommandRequest& request, std::string_view key) {
    const nlohmann::json& args = request.args();
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// Lives here because the header sees only the forward declaration of nlohmann::json and its
// templates cannot call members on it.
bool is_null(const nlohmann::json& value) {
    return value.is_null();
}

Failure invalid_argument(const shell::CommandRequest& request, std::string_view key,
                         std::string_view reason) {
    return Failure(fmt::format("invalid argument `{}` of command `{}`: {}", key, request.key(), reason));
}

// An empty optional is no failure: it tells read_one to keep the mapping the codec already
// produced. Only a text that fails to parse gives an error.
Result<std::optional<values::YamlMapping>> mapping_in_sent_order(const shell::CommandRequest& request,
                                                                 std::string_view key) {
    const std::string* text = request.message_text();
    if (!text) return std::optional<values::YamlMapping>();
    auto message = values::parse_json_text_to_yaml_mapping(*text);
    if (!message) return fail(std::move(message.error()));
    values::YamlValue* args = message->find_mut("args");
    if (!args || !args->is_mapping()) return std::optional<values::YamlMapping>();
    values::YamlValue* value = args->as_mapping().find_mut(key);
    if (!value || !value->is_mapping()) return std::optional<values::YamlMapping>();
    // Moving out is fine because the parsed message is local to this call.
    return std::optional<values::YamlMapping>(std::move(value->as_mapping()));
}

namespace {

// Finds the first key repeated within one object of the argument's value,
// or the argument's own key repeated among the arguments.
class RepeatedKeyFinder : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit RepeatedKeyFinder(std::string_view argument) : argument_(argument) {}

    // Stays empty unless a repeat is found; the parse stops at the first one.
    std::optional<std::string> repeated;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& key) override {
        Frame& top = frames_.back();
        top.last_key = key;
        // The arguments object, and every object inside the argument.
        bool checked =
            inside_ != 0 || (frames_.size() == 2 && frames_[0].last_key == "args" && key == argument_);
        // The insert runs only for checked keys, so a repeat of some other argument is not
        // noticed. With argument `a`, the text {"args":{"a":{"x":1,"x":2}}} stops at the second
        // `x`, while {"args":{"b":1,"b":2,"a":{}}} passes.
        if (checked && !top.keys.insert(key).second) {
            repeated = key;
            return false;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // One frame per open object or array, so equal keys in sibling or nested objects do not clash.
    // `last_key` names the member whose value is being read.
    struct Frame {
        bool object = false;
        std::string last_key;
        std::set<std::string, std::less<>> keys;
    };

    // The message, its "args" object and the argument: where the argument's
    // own value opens.
    bool at_argument() const {
        return frames_.size() == 2 && frames_[0].object && frames_[0].last_key == "args" &&
               frames_[1].object && frames_[1].last_key == argument_;
    }
    bool value() { return true; }
    bool open(bool object) {
        // Must be worked out before the push, since at_argument expects exactly two open frames.
        // In {"args":{"a":{}}} the object of `a` becomes the third frame, so inside_ is 3 until it
        // closes.
        bool starts = inside_ == 0 && at_argument();
        frames_.push_back({object, {}, {}});
        if (starts) inside_ = frames_.size();
        return true;
    }
    bool close() {
        // Compared before the pop, while the size still counts the closing frame.
        if (frames_.size() == inside_) inside_ = 0;
        frames_.pop_back();
        return true;
    }

    std::string_view argument_;
    std::vector<Frame> frames_;
    // The depth at which the argument's value opened; 0 outside it.
    std::size_t inside_ = 0;
};

}  // namespace

Status check_record_keys(const shell::CommandRequest& request, std::string_view key,
                         const nlohmann::json& value) {
    const std::string* text = request.message_text();
    if (!text || !value.is_structured()) return {};
    RepeatedKeyFinder finder(key);
    // The result is not used: the handler returns false both for a repeat and for a syntax error,
    // and only `repeated` tells them apart.
    nlohmann::json::sax_parse(*text, &finder, nlohmann::json::input_format_t::json, false);
    if (finder.repeated) return fail(values::duplicate_field(*finder.repeated));
    return {};
}

}  // namespace args_detail

namespace {

Failure wrong_type(const nlohmann::json& value, std::string_view expected) {
    return values::invalid_type(values::describe_json_value(value), expected);
}

// Unsigned is tested first because is_number_integer is also true for unsigned values. For u16,
// 65535 passes, while 70000 and -1 are invalid values; 1.5 or "5" is a wrong type.
template <class T>
Result<T> read_unsigned(const nlohmann::json& value, std::string_view name) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > std::numeric_limits<T>::max())
            return fail(values::invalid_value(values::found_unsigned(v), name));
        return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < 0) return fail(values::invalid_value(values::found_signed(v), name));
        // The cast is sound only because negative values have already returned.
        if (static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
            return fail(values::invalid_value(values::found_unsigned(static_cast<std::uint64_t>(v)), name));
        return static_cast<T>(v);
    }
    return fail(wrong_type(value, name));
}

}  // namespace

Result<std::string> ArgumentCodec<std::string>::read(const nlohmann::json& value,
                                                     const shell::CommandRequest&) {
    if (!value.is_string()) return fail(wrong_type(value, "a string"));
    return value.get<std::string>();
}

// The first member that is not a string fails the whole read, and the failure describes that
// member, not the object. An empty object gives an empty list.
Result<TextPairs> ArgumentCodec<TextPairs>::read(const nlohmann::json& value, const shell::CommandRequest&) {
    if (!value.is_object()) return fail(wrong_type(value, "an object"));
    TextPairs out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!it.value().is_string()) return fail(wrong_type(it.value(), "a string"));
        out.emplace_back(it.key(), it.value().get<std::string>());
    }
    return out;
}

Result<bool> ArgumentCodec<bool>::read(const nlohmann::json& value, const shell::CommandRequest&) {
    if (!value.is_boolean()) return fail(wrong_type(value, "a boolean"));
    return value.get<bool>();
}

Result<std::uint16_t> ArgumentCodec<std::uint16_t>::read(const nlohmann::json& value,
                                                         const shell::CommandRequest&) {
    return read_unsigned<std::uint16_t>(value, "u16");
}

Result<std::uint32_t> ArgumentCodec<std::uint32_t>::read(const nlohmann::json& value,
                                                         const shell::CommandRequest&) {
    return read_unsigned<std::uint32_t>(value, "u32");
}

Result<std::uint64_t> ArgumentCodec<std::uint64_t>::read(const nlohmann::json& value,
                                                         const shell::CommandRequest&) {
    return read_unsigned<std::uint64_t>(value, "u64");
}

Result<std::int64_t> ArgumentCodec<std::int64_t>::read(const nlohmann::json& value,
                                                       const shell::CommandRequest&) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        // Checked before the cast, as 9223372036854775808 is one above the limit and would turn
        // negative.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(values::invalid_value(values::found_unsigned(v), "i64"));
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return fail(wrong_type(value, "i64"));
}

// Accepts null as well, so a required argument of this type fails only when its key is absent.
Result<nlohmann::json> ArgumentCodec<nlohmann::json>::read(const nlohmann::json& value,
                                                           const shell::CommandRequest&) {
    return value;
}

// Entries come out in the key order of the parsed JSON; read_one prefers the sent order when it
// can get it.
Result<values::YamlMapping> ArgumentCodec<values::YamlMapping>::read(const nlohmann::json& value,
                                                                     const shell::CommandRequest&) {
    if (!value.is_object()) return fail(wrong_type(value, "a YAML mapping"));
    values::YamlValue converted = values::json_value_to_yaml_value(value);
    return std::move(converted.as_mapping());
}

Result<shell::Channel> ArgumentCodec<shell::Channel>::read(const nlohmann::json& value,
                                                           const shell::CommandRequest& request) {
    if (!value.is_string()) return fail(wrong_type(value, "a string"));
    // get_ref throws on a non-string, so the type check has to come first. The request resolves
    // the text, and its failure is passed on unchanged.
    return request.channel(value.get_ref<const std::string&>());
}

}  // namespace norvane::ipc
