/*
 * Tests NodeTableModel, the model behind the node table: how it renders each field and each
 * status, and how set_rows brings a new list into the rows it already holds. The tests expect a
 * changed node to produce one dataChanged for its row and no reset, a selection to stay on its
 * node while rows are inserted, removed and reordered, and changed fields of a node with a known
 * uid to be shown. The QAbstractItemModelTester in the fixture watches every change the model
 * makes, and any breach of the item model contract ends the test at once.
 */
#include "configurator/data_models.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QItemSelectionModel>
#include <QSignalSpy>

namespace nodeward::configurator {
namespace {

// Host and description are derived from the uid and the AE title, while port 104, interval 5 and
// timeout 10 are fixed, so rows can be told apart by several columns: node("PACS", "a") gives host
// "host-a" and description "desc PACS".
DicomNode node(const std::string& ae_title, const std::string& uid, bool enabled = true) {
    return DicomNode(ae_title, "host-" + uid, 104, "desc " + ae_title, 5, 10, "", enabled, uid);
}

class NodeTableModelTest : public ::testing::Test {
protected:
    NodeTableModel model;
    // Declared after model, so it is built after the model and destroyed before it, and it checks
    // each call a test makes on the model.
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};

    // Reads one cell as text for any role; a value that is not a string, such as the uid under
    // UID_ROLE, is converted by QVariant::toString.
    QString cell(int row, int column, int role = Qt::DisplayRole) const {
        return model.data(model.index(row, column), role).toString();
    }
    std::vector<std::string> uids() const {
        std::vector<std::string> list;
        for (const RowContent& row : model.rows()) {
            list.push_back(row.node.uid);
        }
        return list;
    }
};

TEST_F(NodeTableModelTest, ShowsEveryFieldAndTheStatusInWords) {
    DicomNode own_calling = node("CT", "c");
    own_calling.calling_aet = "MONITOR";
    own_calling.interval = 0.5;
    // The four rows cover the four statuses in the same order as the words list below, so
    // words[row] is the expected text for each row. Row 2 has its own calling AET and an interval
    // of 0.5, and row 3 is disabled.
    model.set_rows({RowContent(node("PACS", "a"), STATE_AVAILABLE), RowContent(node("MR", "b"), STATE_ONLY_PING_WORKS),
                    RowContent(own_calling, STATE_UNAVAILABLE), RowContent(node("US", "d", false), STATE_UNKNOWN)});

    ASSERT_EQ(model.rowCount(), 4);
    const std::vector<QString> words{"Available", "Only ping works", "Unavailable", "Unknown"};
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(cell(row, NodeTableModel::STATUS_COLUMN), words[static_cast<std::size_t>(row)]);
        // Each status must come with a decoration as well as its text.
        EXPECT_FALSE(model.data(model.index(row, NodeTableModel::STATUS_COLUMN), Qt::DecorationRole).isNull());
    }
    EXPECT_EQ(cell(0, NodeTableModel::AE_TITLE_COLUMN), "PACS");
    EXPECT_EQ(cell(0, NodeTableModel::HOST_COLUMN), "host-a");
    EXPECT_EQ(cell(0, NodeTableModel::PORT_COLUMN), "104");
    EXPECT_EQ(cell(0, NodeTableModel::DESCRIPTION_COLUMN), "desc PACS");
    EXPECT_EQ(cell(2, NodeTableModel::INTERVAL_COLUMN), "0.5");
    EXPECT_EQ(cell(2, NodeTableModel::TIMEOUT_COLUMN), "10");
    EXPECT_EQ(cell(2, NodeTableModel::CALLING_AET_COLUMN), "MONITOR");
    EXPECT_EQ(cell(0, NodeTableModel::CALLING_AET_COLUMN), "");
    EXPECT_EQ(cell(0, NodeTableModel::ENABLED_COLUMN), "Yes");
    EXPECT_EQ(cell(3, NodeTableModel::ENABLED_COLUMN), "No");
    // UID_ROLE on column 0 gives the uid of the row's node, here "b" for row 1.
    EXPECT_EQ(cell(1, 0, NodeTableModel::UID_ROLE), "b");
    EXPECT_NE(status_color(STATE_AVAILABLE), status_color(STATE_UNAVAILABLE));
}

TEST_F(NodeTableModelTest, StatusChangeUpdatesOnlyThatRowWithoutReset) {
    model.set_rows({RowContent(node("A", "a")), RowContent(node("B", "b")), RowContent(node("C", "c"))});
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);

    // Only B's status differs from the previous list, so the test expects a single dataChanged
    // that spans row 1 from its first column to its last (COLUMN_COUNT - 1), with no reset,
    // insertion or removal.
    model.set_rows({RowContent(node("A", "a")), RowContent(node("B", "b"), STATE_UNAVAILABLE), RowContent(node("C", "c"))});

    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).value<QModelIndex>().row(), 1);
    EXPECT_EQ(changed.at(0).at(1).value<QModelIndex>().column(), NodeTableModel::COLUMN_COUNT - 1);
    EXPECT_EQ(reset.count() + inserted.count() + removed.count(), 0);
    EXPECT_EQ(cell(1, NodeTableModel::STATUS_COLUMN), "Unavailable");

    model.set_rows(model.rows());  // the same list again: nothing to report
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(NodeTableModelTest, SelectionFollowsItsNodeThroughInsertRemoveAndReorder) {
    model.set_rows({RowContent(node("A", "a")), RowContent(node("B", "b")), RowContent(node("C", "c"))});
    QItemSelectionModel selection(&model);
    // Selects the whole row of node "c", which is row 2 at this point.
    selection.select(model.index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);

    struct Step {
        const char* what;
        std::vector<std::string> uids;
    };
    // Each step starts from the list the previous step left. Node "c" stays in every step, but its
    // row changes: 2 at the start, then 3, 2, 0 and 2.
    const std::vector<Step> steps{
        {"node added in front", {"x", "a", "b", "c"}},
        {"node before removed", {"x", "b", "c"}},
        {"order changed", {"c", "x", "b"}},
        {"one gone, one new, reordered", {"b", "y", "c"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        std::vector<RowContent> rows;
        for (const std::string& uid : step.uids) {
            // New uids get the AE title "NEW". The others get their letter in upper case, the same
            // title they had at the start, so only the order and membership of the rows change.
            rows.emplace_back(node(uid == "x" || uid == "y" ? "NEW" : std::string(1, static_cast<char>(uid[0] - 32)), uid));
        }
        model.set_rows(rows);
        EXPECT_EQ(uids(), step.uids);
        const auto selected = selection.selectedRows();
        ASSERT_EQ(selected.size(), 1);
        // Checked by uid rather than by row, because the row of "c" is different after almost
        // every step.
        EXPECT_EQ(selected.front().data(NodeTableModel::UID_ROLE).toString(), "c");
    }

    // Once "c" is gone no row is selected, and an empty list leaves a model with no rows, which
    // the tester also checks.
    model.set_rows({RowContent(node("B", "b"))});
    EXPECT_TRUE(selection.selectedRows().isEmpty());
    model.set_rows({});
    EXPECT_EQ(model.rowCount(), 0);
}

TEST_F(NodeTableModelTest, ChangedFieldsOfAKnownNodeAreShown) {
    model.set_rows({RowContent(node("A", "a"), STATE_AVAILABLE)});
    // The uid "a" is kept, so this is the same node with a new AE title and port, and its status
    // goes back to unknown.
    DicomNode changed = node("A2", "a");
    changed.port = 4242;
    model.set_rows({RowContent(changed, STATE_UNKNOWN)});
    EXPECT_EQ(cell(0, NodeTableModel::AE_TITLE_COLUMN), "A2");
    EXPECT_EQ(cell(0, NodeTableModel::PORT_COLUMN), "4242");
    EXPECT_EQ(cell(0, NodeTableModel::STATUS_COLUMN), "Unknown");
}

}  // namespace
}  // namespace nodeward::configurator
