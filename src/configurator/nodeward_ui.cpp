/*
 * Runs the main window around one service connection. The constructor fills in a default connector
 * and prompts, wires the actions, restores the layout, then hands the connection to
 * use_connection, which registers for status notices and refreshes. Short calls run through
 * guarded() on the GUI thread; checks and reconnecting run through calls_ and report to a
 * callback. The connection's reader thread reaches the window only through the shared Gate, whose
 * target the destructor clears under its mutex, and connection_generation_ lets a late disconnect
 * notice from a replaced connection be ignored.
 */
#include "configurator/nodeward_ui.h"

#include "channel/errors.h"
#include "channel/service_proxy.h"
#include "configurator/add_dialog_ui.h"
#include "configurator/modify_dialog_ui.h"
#include "configurator/prompts.h"
#include "configurator/settings_ui.h"
#include "ui_nodeward_ui.h"

#include <QCloseEvent>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QSettings>

#include <algorithm>
#include <array>
#include <exception>

namespace nodeward::configurator {

namespace {

// QSettings keys for the window geometry, the dock and toolbar state, and the node table's header
// layout.
const char* GEOMETRY_KEY = "main_window/geometry";
const char* STATE_KEY = "main_window/state";
const char* COLUMNS_KEY = "main_window/node_table_columns";

QString from_std(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

NodewardUi::NodewardUi(QSettings& settings, std::unique_ptr<channel::Client> connection, Options options)
    : ui_(std::make_unique<Ui::NodewardUi>()),
      settings_(settings),
      options_(std::move(options)),
      gate_(std::make_shared<Gate>()) {
    // An empty connector falls back to the service's control host and port, so Reconnect always
    // has something to call.
    if (!options_.connector) {
        options_.connector = [] { return channel::Client::connect(channel::CONTROL_HOST, channel::control_port()); };
    }
    if (!options_.prompts) {
        options_.prompts = message_box_prompts();
    }
    // Set before use_connection installs the handlers, so the very first notification already
    // finds the window.
    gate_->target = this;

    ui_->setupUi(this);
    ui_->node_table->setModel(&model_);
    ui_->node_table->horizontalHeader()->setHighlightSections(false);
    // Rows are as tall as the table's font plus 8 pixels; a 16-pixel font gives 24-pixel rows.
    ui_->node_table->verticalHeader()->setDefaultSectionSize(ui_->node_table->fontMetrics().height() + 8);
    connection_label_ = new QLabel(this);
    summary_label_ = new QLabel(this);
    statusBar()->addPermanentWidget(summary_label_);
    statusBar()->addPermanentWidget(connection_label_);

    connect(ui_->action_add, &QAction::triggered, this, &NodewardUi::add_node);
    connect(ui_->action_modify, &QAction::triggered, this, &NodewardUi::modify_selected);
    connect(ui_->action_remove, &QAction::triggered, this, &NodewardUi::remove_selected);
    connect(ui_->action_check_selected, &QAction::triggered, this, &NodewardUi::check_selected);
    connect(ui_->action_check_all, &QAction::triggered, this, &NodewardUi::check_all);
    connect(ui_->action_reset, &QAction::triggered, this, &NodewardUi::reset_statuses);
    connect(ui_->action_refresh, &QAction::triggered, this, &NodewardUi::refresh);
    connect(ui_->action_settings, &QAction::triggered, this, &NodewardUi::open_settings);
    connect(ui_->action_quit, &QAction::triggered, this, &QWidget::close);
    connect(ui_->reconnect_button, &QPushButton::clicked, this, &NodewardUi::reconnect);
    connect(ui_->node_table, &QAbstractItemView::doubleClicked, this, &NodewardUi::modify_selected);
    connect(ui_->node_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &NodewardUi::update_actions);

    // use_connection comes last because it calls refresh and update_actions, which need the table,
    // the model and the labels set up above.
    restore_window_settings();
    use_connection(std::move(connection));
}

NodewardUi::~NodewardUi() {
    {
        // Once target is null under the mutex, a handler on the reader thread either has already
        // posted or posts nothing; a call already posted has the window as context, so Qt drops it
        // when the window is gone.
        std::scoped_lock lock(gate_->mutex);
        gate_->target = nullptr;
    }
    // Calls still running in the background then fail at once instead of running to their limit.
    if (client_) {
        client_->close();
    }
}

void NodewardUi::use_connection(std::unique_ptr<channel::Client> connection) {
    // Shared so that background work which captured client_ keeps its connection alive after a
    // reconnect replaces it.
    client_ = std::shared_ptr<channel::Client>(std::move(connection));
    // Each connection gets a new number, which its disconnect handler captures; after one
    // reconnect the generation is 2, and a notice tagged 1 from the old connection does nothing.
    const int generation = ++connection_generation_;
    std::shared_ptr<Gate> gate = gate_;
    // Both handlers run on the connection's reader thread: they only post to the GUI thread.
    client_->set_notification_handler([gate](const std::string& method, const channel::Json&) {
        // Only status changes matter here; any other notification is dropped.
        if (method != channel::ON_STATUS_CHANGED) {
            return;
        }
        std::scoped_lock lock(gate->mutex);
        // exchange(true) sets the flag and returns its old value, so only the first notice of a
        // burst posts a refresh; five notices before status_changed_notice runs cost one refresh.
        if (gate->target == nullptr || gate->refresh_queued.exchange(true)) {
            return;  // a refresh is already on its way and will read the newest list
        }
        NodewardUi* window = gate->target;
        // Queued with the window as context, so the refresh runs on the GUI thread and not on the
        // reader thread.
        QMetaObject::invokeMethod(window, [window] { window->status_changed_notice(); }, Qt::QueuedConnection);
    });
    client_->set_disconnect_handler([gate, generation] {
        std::scoped_lock lock(gate->mutex);
        if (gate->target == nullptr) {
            return;
        }
        NodewardUi* window = gate->target;
        QMetaObject::invokeMethod(
            window,
            [window, generation] {
                // Checked on the GUI thread: a notice from an older connection, or one after the
                // loss was already handled, changes nothing.
                if (generation == window->connection_generation_ && window->connected_) {
                    window->connection_lost(QStringLiteral("the service closed the connection"));
                }
            },
            Qt::QueuedConnection);
    });

    // Set before registering, because guarded() refuses to run anything while connected_ is false.
    connected_ = true;
    ui_->connection_banner->setVisible(false);
    connection_label_->setText(QStringLiteral("Connected to the NODEWARD service"));
    // If registering fails, guarded either shows the error or records the lost connection, and no
    // refresh is tried.
    if (guarded(QStringLiteral("Registering for status changes"),
                [this] { channel::ServiceProxy(*client_).register_on_status_changed_callback(); })) {
        refresh();
    }
    update_actions();
}

void NodewardUi::connection_lost(const QString& reason) {
    // The connection is closed here as well, so it stays unusable even when the loss was found
    // through a failed call and not a disconnect.
    connected_ = false;
    if (client_) {
        client_->close();
    }
    // The reason is HTML-escaped because the banner is rich text with <b> and <br>.
    ui_->banner_label->setText(
        QStringLiteral("<b>The connection to the NODEWARD service has been lost</b> (%1).<br>"
                       "The statuses shown are the last known ones and are no longer updated. "
                       "Make sure the service is running, then reconnect.")
            .arg(reason.toHtmlEscaped()));
    // Stays disabled while a reconnect is still running, so a second attempt cannot start
    // alongside it.
    ui_->reconnect_button->setEnabled(!reconnecting_);
    ui_->connection_banner->setVisible(true);
    connection_label_->setText(QStringLiteral("Not connected"));
    update_actions();
}

void NodewardUi::reconnect() {
    // Does nothing while connected or while an attempt is already under way.
    if (reconnecting_ || connected_) {
        return;
    }
    reconnecting_ = true;
    ui_->reconnect_button->setEnabled(false);
    ui_->banner_label->setText(QStringLiteral("Connecting to the NODEWARD service…"));
    // The new connection passes from the background work to the callback through this shared
    // holder: the work fills it and the callback moves it out.
    auto connection = std::make_shared<std::unique_ptr<channel::Client>>();
    calls_.run(
        this,
        [connector = options_.connector, connection] {
            *connection = connector();
            return std::string();
        },
        [this, connection](const CallOutcome& outcome) {
            reconnecting_ = false;
            ui_->reconnect_button->setEnabled(true);
            // Success needs an ok outcome and a non-null connection; a connector that returns null
            // ends in the "cannot be reached" banner.
            if (outcome.ok && *connection) {
                use_connection(std::move(*connection));
                statusBar()->showMessage(QStringLiteral("Connected to the NODEWARD service again."), 5000);
                return;
            }
            ui_->banner_label->setText(
                QStringLiteral("<b>The NODEWARD service cannot be reached</b> (%1).<br>"
                               "Make sure the service is running, then try again.")
                    .arg(from_std(outcome.text).toHtmlEscaped()));
        });
}

bool NodewardUi::guarded(const QString& action, const std::function<void()>& call) {
    // Returns false without calling when disconnected, so callers that refresh only on true skip
    // the refresh too.
    if (!connected_ || !client_) {
        return false;
    }
    QString failure;
    try {
        call();
        return true;
    } catch (const std::exception& error) {
        failure = from_std(error.what());
    } catch (...) {
        failure = QStringLiteral("unknown failure");
    }
    // A failure on a closed connection counts as a lost connection and goes to the banner; on an
    // open one it is a refused request and goes to an error box.
    if (!client_->is_open()) {
        connection_lost(failure);
    } else {
        options_.prompts->show_error(this, QStringLiteral("NODEWARD"),
                                     QStringLiteral("%1 failed.\n\n%2").arg(action, failure));
    }
    return false;
}

// The same split as guarded for background calls; the connected_ check keeps a loss already
// reported from being reported again.
void NodewardUi::show_background_failure(const QString& action, const CallOutcome& outcome) {
    if (!client_ || !client_->is_open()) {
        if (connected_) {
            connection_lost(from_std(outcome.text));
        }
        return;
    }
    options_.prompts->show_error(this, QStringLiteral("NODEWARD"),
                                 QStringLiteral("%1 failed.\n\n%2").arg(action, from_std(outcome.text)));
}

void NodewardUi::status_changed_notice() {
    // Cleared before refreshing, so a notice that arrives during the refresh queues one more
    // refresh instead of being lost.
    gate_->refresh_queued = false;
    refresh();
}

void NodewardUi::refresh() {
    // set_rows may insert, move or remove rows, which can shift the scroll bars, so both values
    // are saved here and put back afterwards.
    QScrollBar* vertical = ui_->node_table->verticalScrollBar();
    QScrollBar* horizontal = ui_->node_table->horizontalScrollBar();
    const int vertical_position = vertical->value();
    const int horizontal_position = horizontal->value();
    // On failure the model keeps its old rows, so the last known statuses stay visible.
    guarded(QStringLiteral("Reading the node list"),
            [this] { model_.set_rows(channel::ServiceProxy(*client_).get_all_dicom_nodes()); });
    vertical->setValue(vertical_position);
    horizontal->setValue(horizontal_position);
    update_summary();
    update_actions();
}

std::vector<int> NodewardUi::selected_rows() const {
    std::vector<int> rows;
    for (const QModelIndex& index : ui_->node_table->selectionModel()->selectedRows()) {
        rows.push_back(index.row());
    }
    // Sorted so the selected nodes come in table order, whatever order they were clicked in.
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::vector<DicomNode> NodewardUi::selected_nodes() const {
    std::vector<DicomNode> nodes;
    for (int row : selected_rows()) {
        nodes.push_back(model_.row_content(row).node);
    }
    return nodes;
}

void NodewardUi::add_node() {
    if (!connected_) {
        return;
    }
    // Opened without blocking; the node is sent only when the dialog is accepted.
    auto* dialog = new AddDialog(this);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        const DicomNode node = dialog->node();
        if (guarded(QStringLiteral("Adding the node"), [&] { channel::ServiceProxy(*client_).add_dicom_node(node); })) {
            refresh();
        }
    });
    // deleteLater waits for the event loop, so the accepted handler above still has a live dialog
    // to read.
    connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    dialog->open();
}

void NodewardUi::modify_selected() {
    const auto rows = selected_rows();
    // Exactly one selected row is needed; none or several does nothing, as update_actions also
    // keeps the action disabled.
    if (!connected_ || rows.size() != 1) {
        return;
    }
    // The node is copied into the dialog when it opens, so a refresh meanwhile does not change
    // what is edited, and its uid makes the update reach the same node.
    auto* dialog = new ModifyDialog(this, model_.row_content(rows.front()).node);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        const DicomNode node = dialog->node();
        if (guarded(QStringLiteral("Changing the node"),
                    [&] { channel::ServiceProxy(*client_).update_dicom_node(node); })) {
            refresh();
        }
    });
    connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    dialog->open();
}

void NodewardUi::remove_selected() {
    const auto nodes = selected_nodes();
    if (!connected_ || nodes.empty()) {
        return;
    }
    // A single node is named by AE title, host and port; for several, only the count is given.
    const QString question =
        nodes.size() == 1
            ? QStringLiteral("Remove the node %1 (%2:%3)? It will no longer be checked.")
                  .arg(from_std(nodes.front().ae_title), from_std(nodes.front().host))
                  .arg(nodes.front().port)
            : QStringLiteral("Remove the %1 selected nodes? They will no longer be checked.").arg(nodes.size());
    if (!options_.prompts->confirm(this, QStringLiteral("Remove nodes"), question)) {
        return;
    }
    // Removals run one after another in one guarded call; the first failure stops the rest, and
    // nodes already removed stay removed.
    guarded(QStringLiteral("Removing the node"), [&] {
        channel::ServiceProxy proxy(*client_);
        for (const DicomNode& node : nodes) {
            proxy.remove_dicom_node(node.uid);
        }
    });
    // Refreshes even after a failure, so the table shows which removals went through.
    refresh();
}

void NodewardUi::check_selected() {
    const auto nodes = selected_nodes();
    if (!connected_ || nodes.empty()) {
        return;
    }
    // The count is taken before nodes is moved into the work.
    const auto count = nodes.size();
    calls_.run(
        this,
        [client = client_, nodes = std::move(nodes)] {
            channel::ServiceProxy proxy(*client);
            for (const DicomNode& node : nodes) {
                proxy.check_dicom_node_once(node);
            }
            return std::string();
        },
        [this, count](const CallOutcome& outcome) {
            if (!outcome.ok) {
                show_background_failure(QStringLiteral("Requesting the check"), outcome);
                return;
            }
            statusBar()->showMessage(QStringLiteral("A check of %1 node(s) was requested.").arg(count), 5000);
            // Only the check of selected nodes refreshes afterwards; check_all just reports that
            // the request was sent.
            refresh();
        });
}

void NodewardUi::check_all() {
    if (!connected_) {
        return;
    }
    calls_.run(
        this,
        [client = client_] {
            channel::ServiceProxy(*client).check_all_nodes_once();
            return std::string();
        },
        [this](const CallOutcome& outcome) {
            if (!outcome.ok) {
                show_background_failure(QStringLiteral("Requesting the check of all nodes"), outcome);
                return;
            }
            statusBar()->showMessage(QStringLiteral("A check of all nodes was requested."), 5000);
        });
}

void NodewardUi::reset_statuses() {
    if (guarded(QStringLiteral("Resetting the statuses"),
                [this] { channel::ServiceProxy(*client_).reset_all_node_status(); })) {
        refresh();
    }
}

void NodewardUi::open_settings() {
    std::string calling_aet;
    std::optional<SmtpConnection> smtp;
    // Both values are read in one guarded call; if either read fails, the dialog does not open.
    if (!guarded(QStringLiteral("Reading the settings"), [&] {
            channel::ServiceProxy proxy(*client_);
            calling_aet = proxy.get_calling_aet();
            smtp = proxy.get_smtp_connection();
        })) {
        return;
    }
    // Captures the client by value, so the lambda stays usable even if client_ is replaced while
    // the dialog is open.
    auto send_test_mail = [client = client_](const SmtpConnection& settings) {
        channel::ServiceProxy proxy(*client);
        proxy.send_test_email(settings);
        return proxy.get_test_mail_error();
    };
    auto* dialog = new SettingsDialog(this, calling_aet, *smtp, calls_, send_test_mail);
    // The AE title and SMTP settings read at open time are copied in, so on accept only values
    // that changed are sent.
    connect(dialog, &QDialog::accepted, this, [this, dialog, calling_aet, old_smtp = *smtp] {
        const auto new_smtp = dialog->smtp_connection();
        // If the SMTP form yields no connection, its problems are shown and nothing is saved, not
        // even a changed AE title.
        if (!new_smtp) {
            options_.prompts->show_error(this, QStringLiteral("NODEWARD"),
                                         dialog->problems().join(QLatin1Char('\n')));
            return;
        }
        const std::string new_aet = dialog->calling_aet();
        guarded(QStringLiteral("Saving the settings"), [&] {
            channel::ServiceProxy proxy(*client_);
            if (new_aet != calling_aet) {
                proxy.update_calling_aet(new_aet);
            }
            if (*new_smtp != old_smtp) {
                proxy.update_smtp_connection(*new_smtp);
            }
        });
    });
    connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    dialog->open();
}

void NodewardUi::update_actions() {
    const std::size_t selected = ui_->node_table->selectionModel()->selectedRows().size();
    ui_->action_add->setEnabled(connected_);
    ui_->action_modify->setEnabled(connected_ && selected == 1);
    ui_->action_remove->setEnabled(connected_ && selected > 0);
    ui_->action_check_selected->setEnabled(connected_ && selected > 0);
    // Checking all nodes and resetting need at least one row.
    ui_->action_check_all->setEnabled(connected_ && model_.rowCount() > 0);
    ui_->action_reset->setEnabled(connected_ && model_.rowCount() > 0);
    ui_->action_refresh->setEnabled(connected_);
    ui_->action_settings->setEnabled(connected_);
}

void NodewardUi::update_summary() {
    // Status values 0 to 3 count under their own index; any other value counts as unknown.
    std::array<int, 4> counts{};
    for (const RowContent& row : model_.rows()) {
        const int status = static_cast<int>(row.status);
        ++counts[static_cast<std::size_t>(status >= 0 && status <= 3 ? status : STATE_UNKNOWN)];
    }
    QStringList parts;
    // Parts come in this fixed order and only when nonzero: three available and one unknown node
    // give "4 node(s): " followed by two parts, each a count and the status word in lower case; an
    // empty table gives "0 node(s)".
    for (NodeStatus status : {STATE_AVAILABLE, STATE_ONLY_PING_WORKS, STATE_UNAVAILABLE, STATE_UNKNOWN}) {
        const int count = counts[static_cast<std::size_t>(status)];
        if (count > 0) {
            parts.append(QStringLiteral("%1 %2").arg(count).arg(status_text(status).toLower()));
        }
    }
    summary_label_->setText(
        QStringLiteral("%1 node(s)%2").arg(model_.rowCount()).arg(parts.isEmpty() ? QString() : ": " + parts.join(", ")));
}

void NodewardUi::restore_window_settings() {
    const QByteArray geometry = settings_.value(GEOMETRY_KEY).toByteArray();
    // Missing or unreadable geometry falls back to 980 by 520 pixels.
    if (geometry.isEmpty() || !restoreGeometry(geometry)) {
        resize(980, 520);
    }
    restoreState(settings_.value(STATE_KEY).toByteArray());
    QHeaderView* header = ui_->node_table->horizontalHeader();
    const QByteArray columns = settings_.value(COLUMNS_KEY).toByteArray();
    if (columns.isEmpty() || !header->restoreState(columns)) {
        // One width per column in Column order; a column added without a width here would get
        // width 0, as std::array fills the missing values with zero.
        const std::array<int, NodeTableModel::COLUMN_COUNT> widths{130, 110, 140, 60, 180, 90, 90, 110, 60};
        for (int column = 0; column < NodeTableModel::COLUMN_COUNT; ++column) {
            header->resizeSection(column, widths[static_cast<std::size_t>(column)]);
        }
    }
}

void NodewardUi::save_window_settings() {
    settings_.setValue(GEOMETRY_KEY, saveGeometry());
    settings_.setValue(STATE_KEY, saveState());
    settings_.setValue(COLUMNS_KEY, ui_->node_table->horizontalHeader()->saveState());
    // sync() writes at once instead of leaving it to QSettings to flush later.
    settings_.sync();
}

void NodewardUi::closeEvent(QCloseEvent* event) {
    // Saved on every close, before the base class handles the event.
    save_window_settings();
    QMainWindow::closeEvent(event);
}

}  // namespace nodeward::configurator
