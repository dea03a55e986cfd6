// The main window over a real loopback connection: status call-backs arrive on the client's
// reader thread, and the end of the server's side reaches the window as a lost connection.

#include "channel/client.h"
#include "channel/records_json.h"
#include "channel/server.h"
#include "configurator/nodeward_ui.h"
#include "configurator/prompts.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QTest>

#include <mutex>
#include <optional>
#include <thread>

namespace nodeward::configurator {
namespace {

// Keeps every error text instead of showing it, and confirms everything, so the window runs
// without blocking and the test can check at the end that no error was raised.
class SilentPrompts final : public Prompts {
public:
    void show_error(QWidget*, const QString&, const QString& text) override { errors.append(text); }
    bool confirm(QWidget*, const QString&, const QString&) override { return true; }
    QStringList errors;
};

// A small service: a status list and the one registered caller.
class WireService {
public:
    // The operations are added before serve_forever starts on its own thread. Registering keeps
    // the caller's handle so set_status can notify that client later, outside any request.
    WireService() {
        server_->add_operation("register_on_status_changed_callback",
                               [this](const channel::Params&, const channel::Caller& caller) {
                                   std::scoped_lock lock(mutex_);
                                   callback_ = caller.handle();
                                   return channel::Json(nullptr);
                               });
        server_->add_operation("get_all_dicom_nodes", [this](const channel::Params&, const channel::Caller&) {
            std::scoped_lock lock(mutex_);
            return channel::to_json(rows_);
        });
        serving_ = std::thread([this] { server_->serve_forever(); });
    }
    ~WireService() { shut_down(); }

    std::uint16_t port() const { return port_; }

    // The handle is copied under the lock and used after the lock is released, so mutex_ is not
    // held during notify. ASSERT_TRUE in a void function only ends this function if the window
    // never registered.
    void set_status(NodeStatus status) {
        std::optional<channel::CallerHandle> callback;
        {
            std::scoped_lock lock(mutex_);
            rows_.front().status = status;
            callback = callback_;
        }
        ASSERT_TRUE(callback.has_value());
        callback->notify("on_status_changed");
    }

    // server_ is null after the first call, so the test's explicit call and the one in the
    // destructor never close or join twice.
    void shut_down() {
        if (server_) {
            server_->close();
            serving_.join();
            server_.reset();  // ends the open connections
        }
    }

private:
    std::mutex mutex_;  // guards rows_ and callback_
    std::vector<RowContent> rows_{RowContent(DicomNode("PACS", "127.0.0.1", 104, "", 5, 10, "", true, "a"))};
    std::optional<channel::CallerHandle> callback_;
    std::unique_ptr<channel::Server> server_ = std::make_unique<channel::Server>(0);
    // Read back from the server instead of assumed; this only works because server_ is declared
    // above port_ and is therefore built first.
    std::uint16_t port_ = server_->port();
    std::thread serving_;
};

TEST(ConfiguratorOverTheWire, CallbacksUpdateTheTableAndTheServersEndIsShown) {
    WireService service;
    nodeward::testing::TempFolder folder;
    QSettings settings(QString::fromStdString((folder / "window.ini").string()), QSettings::IniFormat);
    auto prompts = std::make_shared<SilentPrompts>();
    NodewardUi::Options options;
    options.prompts = prompts;
    NodewardUi window(settings, channel::Client::connect("127.0.0.1", service.port()), options);

    // Gives STATE_UNKNOWN whenever there is not exactly one row, so the waits below keep polling
    // instead of reading a row that is missing.
    auto status = [&] { return window.model().rowCount() == 1 ? window.model().row_content(0).status : STATE_UNKNOWN; };
    ASSERT_EQ(window.model().rowCount(), 1);
    EXPECT_EQ(status(), STATE_UNKNOWN);

    for (NodeStatus next : {STATE_AVAILABLE, STATE_UNAVAILABLE, STATE_ONLY_PING_WORKS}) {
        SCOPED_TRACE(static_cast<int>(next));
        service.set_status(next);
        // qWaitFor runs Qt events while it polls, for up to 10 s, which lets a status call-back
        // from the client's reader thread reach the model.
        EXPECT_TRUE(QTest::qWaitFor([&] { return status() == next; }, 10000));
    }

    // After the server is gone, the window must report itself disconnected, and no error may have
    // gone through show_error.
    service.shut_down();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.is_connected(); }, 10000));
    EXPECT_TRUE(prompts->errors.isEmpty()) << prompts->errors.join('\n').toStdString();
}

}  // namespace
}  // namespace nodeward::configurator
