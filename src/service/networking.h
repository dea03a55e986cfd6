#pragma once
// Availability probes: a DICOM association with one C-ECHO, and one ping of the host. Both block
// the calling thread until they have an outcome, keep no state and are safe on several threads.

#include <optional>
#include <string>
#include <utility>

namespace nodeward {

// (success, outcome text for the log). Success only when the association was accepted and the
// C-ECHO answered with status 0x0000. Each wait is bounded by `timeout` seconds, the TCP
// connect included.
std::pair<bool, std::string> send_echo(const std::string& addr, int port,
                                       const std::string& called_ae,
                                       const std::string& calling_ae = "NODEWARD",
                                       double timeout = 10);

// True when the host answered one ICMP echo request within about one second.
bool send_ping(const std::string& host);

// Process start-up, on the main thread before any worker exists: sets TCP_NODELAY=1 for DCMTK,
// initialises and drops one DICOM network (DCMTK's first initialisation is not thread safe)
// and checks the data dictionary. Returns an error text when the dictionary is missing.
std::optional<std::string> prepare_dicom_network();

}  // namespace nodeward
