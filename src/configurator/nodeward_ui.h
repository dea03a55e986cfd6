#pragma once
// The configurator's main window: the node table with live statuses and the actions on nodes and
// settings. It owns the connection to the service; when the service goes away it says so and
// offers to reconnect. Lives on the GUI thread.

#include "channel/client.h"
#include "configurator/background_calls.h"
#include "configurator/data_models.h"

#include <QMainWindow>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QLabel;
class QSettings;

namespace Ui {
class NodewardUi;
}

namespace nodeward::configurator {

class Prompts;

class NodewardUi : public QMainWindow {
    Q_OBJECT

public:
    using Connector = std::function<std::unique_ptr<channel::Client>()>;
    struct Options {
        // Opens a new connection for Reconnect; by default to the service's control port.
        Connector connector;
        // Message boxes by default.
        std::shared_ptr<Prompts> prompts;
    };

    // Takes over the open connection and registers for status changes on it.
    NodewardUi(QSettings& settings, std::unique_ptr<channel::Client> connection, Options options = {});
    ~NodewardUi() override;

    NodeTableModel& model() { return model_; }
    bool is_connected() const { return connected_; }
    // Calls running on worker threads (tests wait on it).
    BackgroundCalls& background_calls() { return calls_; }

public slots:
    // Reads the status list again and keeps selection and scroll position.
    void refresh();
    void add_node();
    void modify_selected();
    void remove_selected();
    void check_selected();
    void check_all();
    void reset_statuses();
    void open_settings();
    void reconnect();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The bridge from the connection's reader thread to this window; emptied on destruction.
    struct Gate {
        std::mutex mutex;  // guards target
        NodewardUi* target = nullptr;
        std::atomic<bool> refresh_queued{false};
    };

    void use_connection(std::unique_ptr<channel::Client> connection);
    void connection_lost(const QString& reason);
    void status_changed_notice();
    void update_actions();
    void update_summary();
    std::vector<int> selected_rows() const;
    std::vector<DicomNode> selected_nodes() const;
    // Runs a short call on the GUI thread; failures are shown, a lost connection is noted.
    bool guarded(const QString& action, const std::function<void()>& call);
    void show_background_failure(const QString& action, const CallOutcome& outcome);
    void restore_window_settings();
    void save_window_settings();

    std::unique_ptr<Ui::NodewardUi> ui_;
    QSettings& settings_;
    Options options_;
    NodeTableModel model_;
    QLabel* connection_label_ = nullptr;
    QLabel* summary_label_ = nullptr;
    std::shared_ptr<channel::Client> client_;  // shared with calls running in the background
    std::shared_ptr<Gate> gate_;
    int connection_generation_ = 0;
    bool connected_ = false;
    bool reconnecting_ = false;
    BackgroundCalls calls_;  // last: waits for running calls before the rest goes away
};

}  // namespace nodeward::configurator
