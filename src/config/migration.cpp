/*
 * Upgrades a parsed configuration document in place to the current layout. migrate_config re-reads
 * "Version" before each step and runs a step only when that version equals the step's starting
 * value. Each step writes its own version first, so one call chains 0 to 1, then 1.1, then 1.2.
 * Steps edit only keys of the expected JSON type and leave everything else untouched.
 */
#include "config/migration.h"

#include "encryption.h"

#include <string>

namespace nodeward {

namespace {

using Json = nlohmann::ordered_json;

// Returns a pointer into the document so steps can edit the SMTP object in place. It is nullptr
// when the key is absent or not an object, and each step then skips its SMTP edits.
Json* smtp_object(Json& document) {
    const auto smtp = document.find("SMTP");
    return smtp != document.end() && smtp->is_object() ? &*smtp : nullptr;
}

void step_to_1(Json& document) {
    document["Version"] = 1;
    if (Json* smtp = smtp_object(document)) (*smtp)["enabled"] = true;
    const auto nodes = document.find("Nodes");
    if (nodes == document.end() || !nodes->is_array()) return;
    for (Json& node : *nodes) {
        if (!node.is_object()) continue;
        // Nodes that are not objects are skipped. Every object node gets an empty calling_aet and
        // is enabled.
        node["calling_aet"] = "";
        node["enabled"] = true;
    }
}

void step_to_1_1(Json& document) {
    document["Version"] = 1.1;
    if (Json* smtp = smtp_object(document)) {
        const auto port = smtp->find("port");
        (*smtp)["encryption"] = migrate_smtp_encryption_based_on_port(port != smtp->end() ? *port : Json());
    }
}

void step_to_1_2(Json& document) {
    document["Version"] = 1.2;
    Json* smtp = smtp_object(document);
    if (smtp == nullptr) return;
    const auto password = smtp->find("password");
    // Only an existing, empty string password is replaced, with the token encrypt produces for
    // empty text. When encrypt yields nothing, the password stays empty while Version is still set
    // to 1.2.
    if (password == smtp->end() || !password->is_string() || !password->get_ref<const std::string&>().empty()) {
        return;
    }
    // Without a password key the empty password stays empty, which means "none stored" just
    // as well; the missing key has been logged where it was looked for.
    if (auto token = encrypt(std::string_view())) *password = *token;
}

}  // namespace

double stored_version(const Json& document) {
    const auto version = document.find("Version");
    // get<double> throws for a non-number Version. An integer 1 reads as 1.0, so the exact
    // comparisons in migrate_config match it.
    return version == document.end() ? 0.0 : version->get<double>();
}

bool migration_required(const Json& document) {
    return CURRENT_CONFIG_VERSION > stored_version(document);
}

void migrate_config(Json& document) {
    // These are separate ifs, not else-if, so a document at version 0 passes through all three
    // steps in one call.
    if (stored_version(document) == 0.0) step_to_1(document);
    if (stored_version(document) == 1.0) step_to_1_1(document);
    if (stored_version(document) == 1.1) step_to_1_2(document);
}

int migrate_smtp_encryption_based_on_port(const Json& port) {
    // An absent port (passed as null) or a non-number port maps to 0. The comparison is done on a
    // double, so 587.0 maps to 1 just as 587 does.
    if (!port.is_number()) return 0;
    const double number = port.get<double>();
    if (number == 587) return 1;
    if (number == 465) return 2;
    return 0;
}

}  // namespace nodeward
