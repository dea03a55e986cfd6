/*
 * Keeps the configuration as a parsed JSON document in data_, guarded by mutex_, and mirrors every
 * change to the configuration file. The constructor loads an existing file, migrating and
 * validating it, or writes a default one. Any failure while doing so logs an error and ends the
 * process. Public methods take the lock and delegate to the *_locked helpers, which assume it is
 * already held. Each write renders the whole document through replace_file_content and counts it
 * in write_count_. Inputs are checked before locking, so a refused value leaves data_ untouched.
 */
#include "config/file.h"

#include "config/document_form.h"
#include "config/json_layout.h"
#include "config/migration.h"
#include "config/replace_file.h"
#include "data_folder.h"
#include "logger.h"
#include "platform/os.h"
#include "utf8.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

namespace nodeward {

namespace {

using Json = File::Json;

// A configuration fault ends the process with status -1 after logging, so no caller ever sees a
// half-loaded File.
[[noreturn]] void fail_config(const std::string& description) {
    logger::error("Config file: " + description);
    std::exit(-1);
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; users need the rest.
std::string parse_error_text(const std::string& what) {
    const auto end_of_tag = what.find("] ");
    return end_of_tag == std::string::npos ? what : what.substr(end_of_tag + 2);
}

// Whole minutes and seconds are stored as integers, as a person would write them.
Json number_value(double value) {
    constexpr double INT64_LIMIT = 9223372036854775808.0;  // 2^63
    // The upper bound is exclusive because 2^63 itself does not fit an int64. So 5.0 is stored as
    // 5, while 2.5 and 1e30 stay doubles; infinities and NaN also stay doubles.
    if (std::trunc(value) == value && value >= -INT64_LIMIT && value < INT64_LIMIT) {
        return static_cast<std::int64_t>(value);
    }
    return value;
}

void require_text(const std::string& value, const char* field) {
    if (!is_valid_utf8(value)) throw std::invalid_argument(std::string(field) + " is not valid UTF-8 text");
}

void require_finite(double value, const char* field) {
    if (!std::isfinite(value)) throw std::invalid_argument(std::string(field) + " must be a finite number");
}

// Refuses what the file could not hold, before anything in the document changes.
void check_storable(const DicomNode& node) {
    // The checks run in field order, and the first failing field throws std::invalid_argument
    // before any caller takes the lock.
    require_text(node.uid, "uid");
    require_text(node.ae_title, "ae_title");
    require_text(node.host, "host");
    require_text(node.description, "description");
    require_text(node.calling_aet, "calling_aet");
    require_finite(node.interval, "interval");
    require_finite(node.timeout, "timeout");
}

void check_storable(const SmtpConnection& connection) {
    require_text(connection.server, "server");
    require_text(connection.email, "email");
    require_text(connection.user, "user");
    require_text(connection.password, "password");
    // Every receiver address is checked, but the error names only the field, not which entry
    // failed.
    for (const std::string& receiver : connection.receiver) require_text(receiver, "receiver");
}

// Writes every field except id, so an update keeps the stored id and any other keys the object
// already has.
void set_node_fields(Json& object, const DicomNode& node) {
    object["aeTitle"] = node.ae_title;
    object["host"] = node.host;
    object["port"] = node.port;
    object["description"] = node.description;
    object["interval"] = number_value(node.interval);
    object["timeout"] = number_value(node.timeout);
    object["calling_aet"] = node.calling_aet;
    object["enabled"] = node.enabled;
}

// The stored id becomes the uid. at() throws on a missing key, which find_form_error rules out for
// loaded documents.
DicomNode node_from_object(const Json& object) {
    return DicomNode(object.at("aeTitle").get<std::string>(), object.at("host").get<std::string>(),
                     object.at("port").get<int>(), object.at("description").get<std::string>(),
                     object.at("interval").get<double>(), object.at("timeout").get<double>(),
                     object.at("calling_aet").get<std::string>(), object.at("enabled").get<bool>(),
                     object.at("id").get<std::string>());
}

// The keys mirror the stored SMTP object, so update_smtp_connection can copy them across one by
// one.
Json smtp_values(const SmtpConnection& connection) {
    Json values = Json::object();
    values["enabled"] = connection.enabled;
    values["server"] = connection.server;
    values["port"] = connection.port;
    values["email"] = connection.email;
    values["user"] = connection.user;
    values["password"] = connection.password;
    values["receiver"] = connection.receiver;
    values["encryption"] = connection.encryption;
    return values;
}

std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail_config(path.string() + ": " + std::error_code(errno, std::generic_category()).message());
    std::ostringstream content;
    content << in.rdbuf();
    // Only bad() counts as a read failure; reaching the end of the file is expected.
    if (in.bad()) fail_config(path.string() + ": read error");
    return content.str();
}

}  // namespace

// The lock is held through loading, so no other method sees a half-built document. A path that
// exists but is not a regular file, or that cannot be examined, leads to create_default.
File::File(std::optional<std::filesystem::path> path) : file_path_(path ? *path : default_path()) {
    std::scoped_lock lock(mutex_);
    std::error_code error;
    if (std::filesystem::is_regular_file(file_path_, error)) {
        load();
    } else {
        create_default();
    }
}

void File::create_default() {
    const std::filesystem::path folder = file_path_.parent_path();
    std::error_code error;
    // Only a missing folder is created. A relative path with no parent writes into the working
    // directory.
    if (!folder.empty() && !std::filesystem::exists(folder, error)) {
        logger::debug("Creating configuration file");
        std::filesystem::create_directories(folder, error);
        if (error) {
            logger::error("Unable to create log folder: " + folder.string());
            std::exit(-1);
        }
    }
    data_ = create_default_config_content();
    // The default is written at once, so the file exists once construction returns.
    write_locked();
}

void File::load() {
    Json document;
    try {
        // Only parse errors are converted here; a failed open or read has already exited inside
        // read_whole_file.
        document = Json::parse(read_whole_file(file_path_));
    } catch (const Json::parse_error& parse_error) {
        fail_config(parse_error_text(parse_error.what()));
    }
    // Only the form the migration step relies on is checked before it runs; the full check follows
    // after it.
    if (auto problem = find_version_error(document)) fail_config(*problem);
    const bool migrate = migration_required(document);
    if (migrate) migrate_config(document);
    // Checked after the migration, which adds keys; nothing is written before this passes.
    if (auto problem = find_form_error(document)) fail_config(*problem);

    data_ = std::move(document);
    remove_stale_temporaries(file_path_);
    // A migrated document is written back at once, so the next start reads it without migrating. A
    // document that needed no migration is not rewritten here.
    if (migrate) {
        write_locked();
        logger::debug("Configuration file migrated");
    }
    // Duplicate ids are repaired only after loading, and the repair may rewrite the file several
    // times.
    unique_ids_locked();
    logger::debug("Configuration file loaded");
}

// The default already passes find_form_error: every key it checks exists with the right type, and
// Nodes is empty.
File::Json File::create_default_config_content() {
    Json smtp = Json::object();
    smtp["enabled"] = false;
    smtp["server"] = "IP / Hostname";
    smtp["port"] = 25;
    smtp["email"] = "";
    smtp["user"] = "";
    smtp["password"] = "";
    smtp["receiver"] = Json::array();
    smtp["encryption"] = 0;

    Json document = Json::object();
    document["Version"] = CURRENT_CONFIG_VERSION;
    document["AET"] = "NODEWARD";
    document["Nodes"] = Json::array();
    document["SMTP"] = std::move(smtp);
    return document;
}

std::filesystem::path File::default_path() { return data_folder() / "config.json"; }

std::size_t File::write_count() const {
    std::scoped_lock lock(mutex_);
    return write_count_;
}

std::string File::get_calling_aet() const {
    std::scoped_lock lock(mutex_);
    return data_.at("AET").get<std::string>();
}

void File::update_calling_aet(const std::string& calling_aet) {
    // Checked before locking, so a refused name changes neither data_ nor the file.
    require_text(calling_aet, "calling_aet");
    std::scoped_lock lock(mutex_);
    data_["AET"] = calling_aet;
    write_locked();
}

std::vector<DicomNode> File::get_all_dicom_nodes() const {
    std::scoped_lock lock(mutex_);
    return all_nodes_locked();
}

std::optional<DicomNode> File::get_dicom_node(const std::string& node_id) const {
    std::scoped_lock lock(mutex_);
    const auto position = node_position_locked(node_id);
    if (!position) return std::nullopt;
    return node_from_object(data_.at("Nodes").at(*position));
}

std::optional<std::size_t> File::get_node_position(const std::string& node_id) const {
    std::scoped_lock lock(mutex_);
    return node_position_locked(node_id);
}

void File::update_dicom_node(const DicomNode& node) {
    check_storable(node);
    std::scoped_lock lock(mutex_);
    // Nodes are looked up by uid. A uid that is not in the file appends the node instead of
    // updating one.
    const auto position = node_position_locked(node.uid);
    if (!position) {
        // The copy takes any uid regenerated for an empty uid, so the caller's node is left
        // unchanged.
        DicomNode appended = node;
        add_dicom_node_locked(appended);
        write_locked();
        return;
    }
    // set_node_fields leaves id alone, so the uid stays the lookup key.
    set_node_fields(data_["Nodes"][*position], node);
    write_locked();
}

void File::remove_dicom_node(const std::string& node_id) {
    std::scoped_lock lock(mutex_);
    // An unknown id removes nothing but still rewrites the file.
    remove_dicom_node_locked(node_id);
}

// The node is taken by reference so the caller sees any uid regenerated for an empty or
// already-used id.
void File::add_dicom_node(DicomNode& node) {
    check_storable(node);
    std::scoped_lock lock(mutex_);
    add_dicom_node_locked(node);
}

SmtpConnection File::get_smtp_connection() const {
    std::scoped_lock lock(mutex_);
    const Json& smtp = data_.at("SMTP");
    return SmtpConnection(smtp.at("enabled").get<bool>(), smtp.at("server").get<std::string>(),
                          smtp.at("port").get<int>(), smtp.at("email").get<std::string>(),
                          smtp.at("user").get<std::string>(), smtp.at("password").get<std::string>(),
                          smtp.at("receiver").get<std::vector<std::string>>(),
                          smtp.at("encryption").get<int>());
}

void File::update_smtp_connection(const SmtpConnection& connection) {
    check_storable(connection);
    const Json values = smtp_values(connection);
    std::scoped_lock lock(mutex_);
    // Only the keys the stored object has; keys of newer versions keep their values.
    for (auto& [key, value] : data_["SMTP"].items()) {
        // Only keys that already exist in the stored object are overwritten. A key missing from
        // the stored object is not added, even though values holds it.
        const auto field = values.find(key);
        if (field != values.end()) value = *field;
    }
    write_locked();
}

void File::write_locked() {
    // The whole document is rendered with the platform's line ending. write_count_ rises only if
    // replace_file_content returns without throwing.
    replace_file_content(file_path_, to_file_text(data_, os::line_end()));
    ++write_count_;
}

std::vector<DicomNode> File::all_nodes_locked() const {
    std::vector<DicomNode> nodes;
    for (const Json& object : data_.at("Nodes")) nodes.push_back(node_from_object(object));
    return nodes;
}

std::optional<std::size_t> File::node_position_locked(const std::string& node_id) const {
    const Json& nodes = data_.at("Nodes");
    for (std::size_t index = 0; index < nodes.size(); ++index) {
        // The first match wins. Loading and adding keep ids unique, so there is at most one match.
        if (nodes[index].at("id").get_ref<const std::string&>() == node_id) return index;
    }
    return std::nullopt;
}

bool File::dicom_node_exists_locked(const std::string& node_id) const {
    return node_position_locked(node_id).has_value();
}

void File::add_dicom_node_locked(DicomNode& node) {
    // An empty id would make the file unreadable at the next start.
    while (node.uid.empty() || dicom_node_exists_locked(node.uid)) node.regenerate_uid();
    Json object = Json::object();
    object["id"] = node.uid;
    set_node_fields(object, node);
    data_["Nodes"].push_back(std::move(object));
    write_locked();
}

void File::remove_dicom_node_locked(const std::string& node_id) {
    auto& nodes = data_["Nodes"].get_ref<Json::array_t&>();
    // Removes every object carrying that id, not just the first.
    std::erase_if(nodes, [&](const Json& object) {
        return object.at("id").get_ref<const std::string&>() == node_id;
    });
    write_locked();
}

bool File::ids_are_unique_locked() const {
    std::unordered_set<std::string> seen;
    for (const Json& object : data_.at("Nodes")) {
        // insert returns false when the id was already seen.
        if (!seen.insert(object.at("id").get<std::string>()).second) return false;
    }
    return true;
}

void File::unique_ids_locked() {
    if (ids_are_unique_locked()) return;
    // Every node is rebuilt under a fresh id, not only the repeated ones, so no two nodes can
    // be mistaken for each other afterwards.
    std::vector<DicomNode> nodes = all_nodes_locked();
    for (DicomNode& node : nodes) {
        remove_dicom_node_locked(node.uid);
        node.regenerate_uid();
        // Each removal and each addition writes the file, so repairing n nodes writes it 2n times.
        add_dicom_node_locked(node);
    }
}

}  // namespace nodeward
