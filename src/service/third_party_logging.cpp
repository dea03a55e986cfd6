#include "logger.h"

#include <dcmtk/oflog/oflog.h>

namespace nodeward::logger {

void disable_third_party_logging() {
    // DCMTK logs through oflog: switch its root logger off and drop every destination it has.
    OFLog::configure(OFLogger::OFF_LOG_LEVEL);
    dcmtk::log4cplus::Logger root = dcmtk::log4cplus::Logger::getRoot();
    root.removeAllAppenders();
    root.setLogLevel(OFLogger::OFF_LOG_LEVEL);
}

}  // namespace nodeward::logger
