#pragma once
// Brings a configuration document of an older layout up to the current one, in memory.

#include <nlohmann/json.hpp>

namespace nodeward {

inline constexpr double CURRENT_CONFIG_VERSION = 1.2;

// The document's "Version", or 0 when it has none. The document must be an object whose
// "Version", if present, is a number.
double stored_version(const nlohmann::ordered_json& document);

// True when the stored version is below the current one. Newer documents are left alone.
bool migration_required(const nlohmann::ordered_json& document);

// Runs the steps 0 -> 1 -> 1.1 -> 1.2; each only when the version at that moment equals its
// starting value exactly, so a version between steps (0.5, 1.15) passes none. Keys of the wrong
// form are left for the form check that follows.
void migrate_config(nlohmann::ordered_json& document);

// Mail encryption implied by the server port: 587 STARTTLS (1), 465 TLS (2), else none (0).
int migrate_smtp_encryption_based_on_port(const nlohmann::ordered_json& port);

}  // namespace nodeward
