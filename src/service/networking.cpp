#include "service/networking.h"

#include "service/ping.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/dul.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>

namespace nodeward {

namespace {

constexpr const char* SUCCESS_TEXT = "C-ECHO Response: 0x0000 (Success)";
constexpr const char* NO_RESPONSE_TEXT =
    "C-ECHO failed. Either peer timed out or sent an invalid response.";
constexpr const char* REJECTED_TEXT = "Association was rejected by the peer";
constexpr const char* ABORTED_TEXT = "Received an A-ABORT from the peer during Association";
constexpr const char* UNKNOWN_TEXT = "Unknown error";

constexpr T_ASC_PresentationContextID ECHO_CONTEXT_ID = 1;
constexpr int MAX_WAIT_SECONDS = 24 * 60 * 60;

// DCMTK waits in whole seconds and reads 0 as "no limit": round up and keep at least one.
int wait_seconds(double timeout) {
    if (!(timeout > 1)) return 1;
    if (timeout >= MAX_WAIT_SECONDS) return MAX_WAIT_SECONDS;
    return static_cast<int>(std::ceil(timeout));
}

// DCMTK 3.6.7 copies titles and addresses into fixed buffers and cuts what does not fit, which
// would probe another node than the configured one; refuse such values instead.
void check_arguments(const std::string& addr, int port, const std::string& called_ae,
                     const std::string& calling_ae) {
    auto check_title = [](const std::string& title, const char* what) {
        if (title.empty() || title.size() > DUL_LEN_TITLE)
            throw std::invalid_argument(std::string("Invalid ") + what + " AE title '" + title +
                                        "': it must have 1 to 16 characters");
    };
    check_title(called_ae, "called");
    check_title(calling_ae, "calling");
    if (port < 1 || port > 65535)
        throw std::invalid_argument("Invalid DICOM port " + std::to_string(port));
    if (addr.empty()) throw std::invalid_argument("Invalid DICOM address: empty host");
    if (addr.size() + 7 > sizeof(DUL_ASSOCIATESERVICEPARAMETERS::calledPresentationAddress))
        throw std::invalid_argument("Invalid DICOM address '" + addr + "': host name too long");
}

#if PACKAGE_VERSION_NUMBER < 368
// DCMTK before 3.6.8 bounds the TCP connect only through the process-wide dcmConnectionTimeout,
// read when a connect starts. Every probe in its connect phase registers its own bound here and
// the global is kept at the largest registered one, so no probe's connect is cut shorter than
// its own time-out and none waits longer than the longest time-out of the probes in flight.
class ConnectTimeoutScope {
public:
    explicit ConnectTimeoutScope(int seconds) {
        std::scoped_lock lock(mutex_);
        entry_ = bounds_.insert(seconds);
        dcmConnectionTimeout.set(*bounds_.rbegin());
    }
    ~ConnectTimeoutScope() {
        std::scoped_lock lock(mutex_);
        bounds_.erase(entry_);
        if (!bounds_.empty()) dcmConnectionTimeout.set(*bounds_.rbegin());
    }
    ConnectTimeoutScope(const ConnectTimeoutScope&) = delete;
    ConnectTimeoutScope& operator=(const ConnectTimeoutScope&) = delete;

private:
    static inline std::mutex mutex_;  // guards bounds_ and the writes of dcmConnectionTimeout
    static inline std::multiset<int> bounds_;
    std::multiset<int>::iterator entry_;
};
#endif

// Owns the DCMTK handles of one probe: its network, its parameters until an association takes
// them over, and the association. Everything is freed on every path.
class EchoSession {
public:
    explicit EchoSession(int seconds) : seconds_(seconds) {}
    ~EchoSession() {
        if (association_ != nullptr) {
            ASC_destroyAssociation(&association_);  // also frees the parameters it owns
        } else if (params_ != nullptr) {
            ASC_destroyAssociationParameters(&params_);
        }
        if (network_ != nullptr) ASC_dropNetwork(&network_);
    }
    EchoSession(const EchoSession&) = delete;
    EchoSession& operator=(const EchoSession&) = delete;

    std::pair<bool, std::string> run(const std::string& addr, int port,
                                     const std::string& called_ae,
                                     const std::string& calling_ae) {
        OFCondition cond = ASC_initializeNetwork(NET_REQUESTOR, 0, seconds_, &network_);
        if (cond.bad()) return {false, UNKNOWN_TEXT};
        if (!build_parameters(addr, port, called_ae, calling_ae)) return {false, UNKNOWN_TEXT};

        {
#if PACKAGE_VERSION_NUMBER < 368
            ConnectTimeoutScope connect_bound(seconds_);
#endif
            cond = ASC_requestAssociation(network_, params_, &association_);
        }
        if (association_ != nullptr) params_ = nullptr;
        if (cond.bad()) {
            if (cond == DUL_ASSOCIATIONREJECTED) return {false, REJECTED_TEXT};
            if (cond == DUL_PEERABORTEDASSOCIATION) return {false, ABORTED_TEXT};
            return {false, UNKNOWN_TEXT};
        }
        return echo();
    }

private:
    bool build_parameters(const std::string& addr, int port, const std::string& called_ae,
                          const std::string& calling_ae) {
#if PACKAGE_VERSION_NUMBER >= 368
        if (ASC_createAssociationParameters(&params_, ASC_DEFAULTMAXPDU, seconds_).bad())
            return false;
#else
        if (ASC_createAssociationParameters(&params_, ASC_DEFAULTMAXPDU).bad()) return false;
#endif
        if (ASC_setAPTitles(params_, calling_ae.c_str(), called_ae.c_str(), nullptr).bad())
            return false;
        const std::string peer = addr + ":" + std::to_string(port);
        if (ASC_setPresentationAddresses(params_, "", peer.c_str()).bad()) return false;
        const char* transfer_syntaxes[] = {UID_LittleEndianExplicitTransferSyntax,
                                           UID_LittleEndianImplicitTransferSyntax};
        return ASC_addPresentationContext(params_, ECHO_CONTEXT_ID, UID_VerificationSOPClass,
                                          transfer_syntaxes,
                                          static_cast<int>(std::size(transfer_syntaxes)))
            .good();
    }

    std::pair<bool, std::string> echo() {
        if (ASC_countAcceptedPresentationContexts(association_->params) == 0) {
            ASC_abortAssociation(association_);
            return {false, NO_RESPONSE_TEXT};
        }
        DIC_US status = 0;
        DcmDataset* status_detail = nullptr;
        const OFCondition cond = DIMSE_echoUser(association_, association_->nextMsgID++,
                                                DIMSE_NONBLOCKING, seconds_, &status,
                                                &status_detail);
        delete status_detail;
        if (cond.bad()) {
            // No valid response: end the association with an abort, never with a release.
            ASC_abortAssociation(association_);
            return {false, NO_RESPONSE_TEXT};
        }
        std::pair<bool, std::string> result{true, SUCCESS_TEXT};
        if (status != 0) {
            char text[32];
            std::snprintf(text, sizeof text, "C-ECHO Response: 0x%04x", unsigned{status});
            result = {false, text};
        }
        // The outcome is known; a failed release does not change it.
        if (ASC_releaseAssociation(association_).bad()) ASC_abortAssociation(association_);
        return result;
    }

    int seconds_;
    T_ASC_Network* network_ = nullptr;
    T_ASC_Parameters* params_ = nullptr;
    T_ASC_Association* association_ = nullptr;
};

bool is_refused_host(const std::string& host) {
    if (host.empty() || host.front() == '-') return true;
    return std::any_of(host.begin(), host.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
}

}  // namespace

std::pair<bool, std::string> send_echo(const std::string& addr, int port,
                                       const std::string& called_ae,
                                       const std::string& calling_ae, double timeout) {
    check_arguments(addr, port, called_ae, calling_ae);
    EchoSession session(wait_seconds(timeout));
    return session.run(addr, port, called_ae, calling_ae);
}

bool send_ping(const std::string& host) {
    // The host becomes an argument of another program: refuse anything that could read as an
    // option or that no host name contains.
    if (is_refused_host(host)) return false;
    return run_ping_utility(host);
}

std::optional<std::string> prepare_dicom_network() {
    // DCMTK switches Nagle's algorithm off only when this variable says so; without it every
    // loopback echo waits for delayed acknowledgements.
    // putenv keeps the pointer, hence the static buffer; it exists on every platform we build.
    static char nodelay_setting[] = "TCP_NODELAY=1";
    ::putenv(nodelay_setting);
    T_ASC_Network* network = nullptr;
    if (ASC_initializeNetwork(NET_REQUESTOR, 0, 1, &network).good()) ASC_dropNetwork(&network);
    if (!dcmDataDict.isDictionaryLoaded())
        return "The DICOM data dictionary is not loaded (check DCMDICTPATH); C-ECHO cannot work";
    return std::nullopt;
}

}  // namespace nodeward
