#pragma once
// The node table's model: the service's status list as rows, one column per node field. Lives
// on the GUI thread.

#include "config/data_classes.h"

#include <QAbstractTableModel>
#include <QIcon>
#include <QString>

#include <vector>

namespace nodeward::configurator {

// The administrator's word and colour for a status.
QString status_text(NodeStatus status);
QColor status_color(NodeStatus status);
QIcon status_icon(NodeStatus status);

class NodeTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column {
        STATUS_COLUMN,
        AE_TITLE_COLUMN,
        HOST_COLUMN,
        PORT_COLUMN,
        DESCRIPTION_COLUMN,
        INTERVAL_COLUMN,
        TIMEOUT_COLUMN,
        CALLING_AET_COLUMN,
        ENABLED_COLUMN,
        COLUMN_COUNT
    };
    // The node's uid, for views that must find a row again.
    static constexpr int UID_ROLE = Qt::UserRole + 1;

    explicit NodeTableModel(QObject* parent = nullptr);

    // Brings the rows in line with the service's list. Rows are matched by uid, so a view keeps
    // its selection on nodes that are still there: changed rows report dataChanged, others are
    // moved, inserted or removed, and the model is never reset.
    void set_rows(const std::vector<RowContent>& rows);
    const std::vector<RowContent>& rows() const { return rows_; }
    const RowContent& row_content(int row) const { return rows_.at(static_cast<std::size_t>(row)); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    void replace_row(int row, const RowContent& content);

    std::vector<RowContent> rows_;
};

}  // namespace nodeward::configurator
