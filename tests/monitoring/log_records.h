#pragma once
// Reads back what the service logged, without the time stamp and thread number.

#include "temp_folder.h"

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace nodeward::testing {

struct LogRecord {
    std::string level;
    std::string message;
    bool operator==(const LogRecord&) const = default;
};

inline std::vector<LogRecord> read_log_records(const std::filesystem::path& file) {
    std::vector<LogRecord> records;
    std::istringstream lines(read_text(file));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::istringstream fields(line);
        std::string date, time, thread;
        LogRecord record;
        fields >> date >> time >> thread >> record.level;
        fields.get();  // the blank after the level
        std::getline(fields, record.message);
        records.push_back(record);
    }
    return records;
}

// Only the messages at the given level, in order.
inline std::vector<std::string> logged_messages(const std::filesystem::path& file, const std::string& level) {
    std::vector<std::string> messages;
    for (const auto& record : read_log_records(file)) {
        if (record.level == level) {
            messages.push_back(record.message);
        }
    }
    return messages;
}

}  // namespace nodeward::testing
