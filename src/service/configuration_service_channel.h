#pragma once
// Publishes the configuration service's operations on a control-channel server. Only these
// operations are reachable from outside.

#include "channel/server.h"
#include "service/configuration_service.h"

namespace nodeward {

void publish_configuration_service(channel::Server& server, ConfigurationService& service);

}  // namespace nodeward
