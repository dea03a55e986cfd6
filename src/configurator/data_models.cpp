/*
 * Presents nodes with their status in a table. status_text, status_color and status_icon map a
 * NodeStatus to a label, a colour and a cached round icon. NodeTableModel holds RowContent rows in
 * rows_ and answers data per column and role. set_rows brings rows_ in line with a new list by
 * matching uids, emitting remove, move and insert notifications instead of a reset, so views keep
 * persistent indexes.
 */
#include "configurator/data_models.h"

#include <QColor>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <map>
#include <set>

namespace nodeward::configurator {

namespace {

// Uses 12 significant digits, so 0.5 shows as "0.5" and 5.0 as "5".
QString number_text(double value) { return QString::number(value, 'g', 12); }

}  // namespace

QString status_text(NodeStatus status) {
    switch (status) {
    case STATE_AVAILABLE:
        return QStringLiteral("Available");
    case STATE_ONLY_PING_WORKS:
        return QStringLiteral("Only ping works");
    case STATE_UNAVAILABLE:
        return QStringLiteral("Unavailable");
    case STATE_UNKNOWN:
        // STATE_UNKNOWN, and any value outside the enum, falls through to "Unknown".
        break;
    }
    return QStringLiteral("Unknown");
}

QColor status_color(NodeStatus status) {
    switch (status) {
    case STATE_AVAILABLE:
        return QColor(0x2e, 0x9d, 0x3f);
    case STATE_ONLY_PING_WORKS:
        return QColor(0xe6, 0x9a, 0x16);
    case STATE_UNAVAILABLE:
        return QColor(0xd0, 0x31, 0x2d);
    case STATE_UNKNOWN:
        break;
    }
    return QColor(0x9a, 0x9a, 0x9a);
}

QIcon status_icon(NodeStatus status) {
    // Painted once per status; QIcon shares the pixmap.
    static std::map<int, QIcon> icons;
    auto found = icons.find(status);
    if (found != icons.end()) {
        return found->second;
    }
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = status_color(status);
    // The outline is a darker shade of the fill. The circle is 24 px inside the 32 px pixmap, with
    // a 4 px margin on each side.
    painter.setPen(QPen(color.darker(130), 2));
    painter.setBrush(color);
    painter.drawEllipse(QRectF(4, 4, 24, 24));
    painter.end();
    return icons.emplace(status, QIcon(pixmap)).first->second;
}

NodeTableModel::NodeTableModel(QObject* parent) : QAbstractTableModel(parent) {}

int NodeTableModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: a valid parent has no rows or columns.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int NodeTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant NodeTableModel::data(const QModelIndex& index, int role) const {
    // Rejects indexes that are out of range or belong to another model before rows_ is indexed.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const RowContent& content = rows_[static_cast<std::size_t>(index.row())];
    const DicomNode& node = content.node;
    // The uid is answered for every column, so any cell of a row identifies its node.
    if (role == UID_ROLE) {
        return QString::fromStdString(node.uid);
    }
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        switch (index.column()) {
        case STATUS_COLUMN:
            return status_text(content.status);
        case AE_TITLE_COLUMN:
            return QString::fromStdString(node.ae_title);
        case HOST_COLUMN:
            return QString::fromStdString(node.host);
        case PORT_COLUMN:
            return node.port;
        case DESCRIPTION_COLUMN:
            return QString::fromStdString(node.description);
        case INTERVAL_COLUMN:
            return number_text(node.interval);
        case TIMEOUT_COLUMN:
            return number_text(node.timeout);
        case CALLING_AET_COLUMN:
            if (node.calling_aet.empty()) {
                // An empty calling_aet shows a blank cell, while its tooltip explains that the
                // system-wide title applies.
                return role == Qt::ToolTipRole ? QStringLiteral("The system-wide calling AE title") : QString();
            }
            return QString::fromStdString(node.calling_aet);
        case ENABLED_COLUMN:
            return node.enabled ? QStringLiteral("Yes") : QStringLiteral("No");
        default:
            return {};
        }
    }
    if (role == Qt::DecorationRole && index.column() == STATUS_COLUMN) {
        return status_icon(content.status);
    }
    // Disabled nodes are greyed out in every column except Status.
    if (role == Qt::ForegroundRole && !node.enabled && index.column() != STATUS_COLUMN) {
        return QColor(Qt::gray);
    }
    if (role == Qt::TextAlignmentRole &&
        (index.column() == PORT_COLUMN || index.column() == INTERVAL_COLUMN || index.column() == TIMEOUT_COLUMN)) {
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    }
    return {};
}

QVariant NodeTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    switch (section) {
    case STATUS_COLUMN:
        return QStringLiteral("Status");
    case AE_TITLE_COLUMN:
        return QStringLiteral("AE title");
    case HOST_COLUMN:
        return QStringLiteral("Host");
    case PORT_COLUMN:
        return QStringLiteral("Port");
    case DESCRIPTION_COLUMN:
        return QStringLiteral("Description");
    case INTERVAL_COLUMN:
        return QStringLiteral("Interval (min)");
    case TIMEOUT_COLUMN:
        return QStringLiteral("Time-out (s)");
    case CALLING_AET_COLUMN:
        return QStringLiteral("Calling AE title");
    case ENABLED_COLUMN:
        return QStringLiteral("Enabled");
    default:
        return {};
    }
}

void NodeTableModel::replace_row(int row, const RowContent& content) {
    RowContent& current = rows_[static_cast<std::size_t>(row)];
    // An unchanged row emits nothing, which spares the views a repaint.
    if (current == content) {
        return;
    }
    current = content;
    // The whole row is reported as changed, from the first column to the last.
    emit dataChanged(index(row, 0), index(row, COLUMN_COUNT - 1));
}

// For example, with old uids [A, B, C] and new [C, A, D], the removal pass drops B, leaving [A,
// C]. Position 0 then moves C up, position 1 finds A in place, and position 2 inserts D, giving
// [C, A, D].
void NodeTableModel::set_rows(const std::vector<RowContent>& rows) {
    // A multiset lets duplicate uids work: each old row that is kept uses up one occurrence.
    std::multiset<std::string> wanted;
    for (const RowContent& row : rows) {
        wanted.insert(row.node.uid);
    }
    // Rows of nodes that have gone, from the back so the positions stay right.
    for (int row = rowCount() - 1; row >= 0; --row) {
        const std::string& uid = rows_[static_cast<std::size_t>(row)].node.uid;
        auto found = wanted.find(uid);
        if (found != wanted.end()) {
            wanted.erase(found);
            continue;
        }
        beginRemoveRows(QModelIndex(), row, row);
        rows_.erase(rows_.begin() + row);
        endRemoveRows();
    }
    for (std::size_t position = 0; position < rows.size(); ++position) {
        const int target = static_cast<int>(position);
        const RowContent& content = rows[position];
        // The search starts at target because the rows before it are already in their final order.
        // A match is therefore always at or after target, which is the direction the move call
        // below expects.
        auto match = std::find_if(rows_.begin() + target, rows_.end(),
                                  [&](const RowContent& row) { return row.node.uid == content.node.uid; });
        if (match == rows_.end()) {
            beginInsertRows(QModelIndex(), target, target);
            rows_.insert(rows_.begin() + target, content);
            endInsertRows();
            continue;
        }
        const int source = static_cast<int>(match - rows_.begin());
        if (source != target) {
            beginMoveRows(QModelIndex(), source, source, QModelIndex(), target);
            RowContent moved = std::move(*match);
            rows_.erase(match);
            rows_.insert(rows_.begin() + target, std::move(moved));
            endMoveRows();
        }
        replace_row(target, content);
    }
    // Drops any rows left beyond the new list's length, so the row count matches it.
    if (rows_.size() > rows.size()) {
        beginRemoveRows(QModelIndex(), static_cast<int>(rows.size()), rowCount() - 1);
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(rows.size()), rows_.end());
        endRemoveRows();
    }
}

}  // namespace nodeward::configurator
