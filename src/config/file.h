#pragma once
// The service's configuration file (config.json): the system-wide calling AE title, the nodes
// and the mail settings. Keeps the document in memory and rewrites the whole file after every
// change. Every public operation is atomic with respect to the others; safe from any thread.

#include "config/data_classes.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nodeward {

class File {
public:
    using Json = nlohmann::ordered_json;

    // Creates the file with the default document, or loads, migrates and repairs it. A file
    // that cannot be read, parsed or understood, or a folder that cannot be created, ends the
    // process with exit status -1 after logging why.
    explicit File(std::optional<std::filesystem::path> path = std::nullopt);

    std::string get_calling_aet() const;
    void update_calling_aet(const std::string& calling_aet);
    std::vector<DicomNode> get_all_dicom_nodes() const;
    std::optional<DicomNode> get_dicom_node(const std::string& node_id) const;
    std::optional<std::size_t> get_node_position(const std::string& node_id) const;
    void update_dicom_node(const DicomNode& node);
    void remove_dicom_node(const std::string& node_id);
    void add_dicom_node(DicomNode& node);  // renews node.uid when it is taken
    SmtpConnection get_smtp_connection() const;
    void update_smtp_connection(const SmtpConnection& connection);

    static Json create_default_config_content();
    static std::filesystem::path default_path();  // <data folder>/config.json

    const std::filesystem::path& file_path() const { return file_path_; }

    // How often the file has been written by this object (diagnostics and tests).
    std::size_t write_count() const;

private:
    void create_default();
    void load();
    // The *_locked helpers expect mutex_ to be held by the caller.
    void write_locked();
    std::vector<DicomNode> all_nodes_locked() const;
    std::optional<std::size_t> node_position_locked(const std::string& node_id) const;
    bool dicom_node_exists_locked(const std::string& node_id) const;
    void add_dicom_node_locked(DicomNode& node);
    void remove_dicom_node_locked(const std::string& node_id);
    bool ids_are_unique_locked() const;
    void unique_ids_locked();

    std::filesystem::path file_path_;
    mutable std::mutex mutex_;  // guards data_, write_count_ and the file on disk
    Json data_;
    std::size_t write_count_ = 0;
};

}  // namespace nodeward
