// Every probe test runs in a process prepared the way the service prepares itself.

#include "logger.h"
#include "service/networking.h"

#include <gtest/gtest.h>

namespace {

class DicomEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        nodeward::logger::disable_third_party_logging();
        const auto problem = nodeward::prepare_dicom_network();
        ASSERT_FALSE(problem.has_value()) << *problem;
    }
};

[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new DicomEnvironment);

}  // namespace
