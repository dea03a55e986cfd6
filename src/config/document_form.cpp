/*
 * Validates a parsed configuration document against fixed tables of expected JSON kinds. It stops
 * at the first problem and returns it as text prefixed with the key's path. find_version_error is
 * the minimal top-level check. find_form_error runs it first, then checks the top-level keys, each
 * node in array order, the SMTP object, and finally every receiver entry. Keys absent from the
 * tables are never looked at, so extra keys pass.
 */
#include "config/document_form.h"

#include <cmath>
#include <limits>
#include <string_view>

namespace nodeward {

namespace {

using Json = nlohmann::ordered_json;

enum class Kind { string, non_empty_string, number, whole_number, boolean, object, array };

std::string_view expectation(Kind kind) {
    switch (kind) {
    case Kind::string: return "expected a string";
    case Kind::non_empty_string: return "expected a non-empty string";
    case Kind::number: return "expected a number";
    case Kind::whole_number: return "expected a whole number";
    case Kind::boolean: return "expected true or false";
    case Kind::object: return "expected an object";
    case Kind::array: return "expected an array";
    }
    // Reached only for a value outside the enum's listed kinds.
    return "unexpected value";
}

bool is_whole_int(const Json& value) {
    if (value.is_number_integer()) {
        // Covers both signed and unsigned storage.
        if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max());
        const auto number = value.get<std::int64_t>();
        return number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Comparing trunc with the value rules out fractions. A NaN fails every comparison, so it
        // is refused as well.
        return std::trunc(number) == number && number >= std::numeric_limits<int>::min() &&
               number <= std::numeric_limits<int>::max();
    }
    return false;
}

bool matches(const Json& value, Kind kind) {
    switch (kind) {
    case Kind::string: return value.is_string();
    // get_ref is reached only after is_string succeeded, so the reference read cannot throw.
    case Kind::non_empty_string: return value.is_string() && !value.get_ref<const std::string&>().empty();
    case Kind::number: return value.is_number();
    case Kind::whole_number: return is_whole_int(value);
    case Kind::boolean: return value.is_boolean();
    case Kind::object: return value.is_object();
    case Kind::array: return value.is_array();
    }
    return false;
}

struct Key {
    const char* name;
    Kind kind;
};

// Table order is check order, so the first bad key in this order is the one reported. Only "id"
// must be non-empty; the other strings may be empty.
constexpr Key NODE_KEYS[] = {
    {"id", Kind::non_empty_string}, {"aeTitle", Kind::string},   {"host", Kind::string},
    {"port", Kind::whole_number},   {"description", Kind::string}, {"interval", Kind::number},
    {"timeout", Kind::number},      {"calling_aet", Kind::string}, {"enabled", Kind::boolean},
};

// "receiver" is only checked as an array here; find_form_error checks its elements afterwards.
constexpr Key SMTP_KEYS[] = {
    {"enabled", Kind::boolean}, {"server", Kind::string},   {"port", Kind::whole_number},
    {"email", Kind::string},    {"user", Kind::string},     {"password", Kind::string},
    {"receiver", Kind::array},  {"encryption", Kind::whole_number},
};

// Error for the member `key` of `object` (located at `where`), or no value.
std::optional<std::string> check_member(const Json& object, const std::string& where, const Key& key) {
    // Builds the reported path. Top-level keys stand alone ("AET"), and nested ones get a prefix
    // ("SMTP.port", "Nodes[0].host").
    const std::string name = where.empty() ? key.name : where + "." + key.name;
    const auto found = object.find(key.name);
    if (found == object.end()) return name + ": missing";
    // A non-integral number in a whole-number key gets its own word; any other type the
    // general one, so that users see what kind of value belongs there.
    if (key.kind == Kind::whole_number && !found->is_number()) return name + ": expected a number";
    if (!matches(*found, key.kind)) return name + ": " + std::string(expectation(key.kind));
    return std::nullopt;
}

}  // namespace

std::optional<std::string> find_version_error(const Json& document) {
    // Every later lookup relies on the document being an object, so a top-level array or scalar is
    // refused here.
    if (!document.is_object()) return "expected a JSON object at the top level";
    const auto version = document.find("Version");
    // A missing Version passes; only a present value that is not a number is refused.
    if (version != document.end() && !version->is_number()) return "Version: expected a number";
    return std::nullopt;
}

std::optional<std::string> find_form_error(const Json& document) {
    if (auto error = find_version_error(document)) return error;
    if (auto error = check_member(document, "", {"AET", Kind::string})) return error;
    if (auto error = check_member(document, "", {"Nodes", Kind::array})) return error;
    if (auto error = check_member(document, "", {"SMTP", Kind::object})) return error;

    // at cannot throw here, because the checks above proved that Nodes exists and is an array.
    const Json& nodes = document.at("Nodes");
    for (std::size_t index = 0; index < nodes.size(); ++index) {
        const std::string where = "Nodes[" + std::to_string(index) + "]";
        const Json& node = nodes[index];
        // E.g. Nodes = [{...}, 7] gives "Nodes[1]: expected an object".
        if (!node.is_object()) return where + ": expected an object";
        for (const Key& key : NODE_KEYS) {
            if (auto error = check_member(node, where, key)) return error;
        }
    }

    const Json& smtp = document.at("SMTP");
    for (const Key& key : SMTP_KEYS) {
        if (auto error = check_member(smtp, "SMTP", key)) return error;
    }
    // The SMTP_KEYS loop has just proved receiver is an array. E.g. ["a", 3] gives
    // "SMTP.receiver[1]: expected a string".
    const Json& receivers = smtp.at("receiver");
    for (std::size_t index = 0; index < receivers.size(); ++index) {
        if (!receivers[index].is_string()) {
            return "SMTP.receiver[" + std::to_string(index) + "]: expected a string";
        }
    }
    return std::nullopt;
}

}  // namespace nodeward
