#pragma once
// Checks that a configuration document has the form the service reads: every key it reads is
// present and has the expected JSON type, and every node carries a non-empty id.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace nodeward {

// What makes the document unusable, naming the key ("Nodes[2].port: expected a number"), or
// no value when the document is fine.
std::optional<std::string> find_form_error(const nlohmann::ordered_json& document);

// Only what the version test and the migration need: an object whose "Version", if present,
// is a number.
std::optional<std::string> find_version_error(const nlohmann::ordered_json& document);

}  // namespace nodeward
