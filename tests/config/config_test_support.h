#pragma once
// A temporary data folder with its own log file and password key, for the configuration tests.

#include "encryption.h"
#include "fixtures/temp_folder.h"
#include "logger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace nodeward::testing {

class ConfigFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(logger::open_log_file(log_path()));
        ASSERT_TRUE(password_key::use(password_key::generate()));
    }
    void TearDown() override { logger::close_log_file(); }

    std::filesystem::path config_path() const { return temp_ / "config.json"; }
    std::filesystem::path log_path() const { return temp_ / "NODEWARD.log"; }
    std::string log_text() const { return read_text(log_path()); }
    nlohmann::ordered_json file_document() const {
        return nlohmann::ordered_json::parse(read_text(config_path()));
    }

    TempFolder temp_;
};

// A golden file from tests/data/config.
inline std::string golden(const std::string& name) {
    return read_text(source_dir() / "tests" / "data" / "config" / name);
}

}  // namespace nodeward::testing
