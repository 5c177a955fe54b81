// The component table's model without a display: names and colours of the
// statuses and initial states, backgrounds by model row, headers, and the
// sorting proxy's order by the "PID" texts and the "#" numbers.
#include "table_model.h"

#include <gtest/gtest.h>

#include <QSortFilterProxyModel>

namespace {

using lookout::TableModel;
using lookout::TableModelComp;

// pid, name, exename, status, initialstate, location
TableModel::Row row(std::string pid, std::string status, std::string initial) {
  // The pid marks the other texts, so that a cell taken from the wrong row shows: pid 17 gives
  // "comp17" and "/bin/prog17".
  return {pid, "comp" + pid, "/bin/prog" + pid, status, initial, "/data/bundles/comp" + pid + "/loader.cfg"};
}

TEST(ComponentModel, StatusAndInitialStateNamesAndColours) {
  const struct {
    std::string status;
    const char* name;
    Qt::GlobalColor colour;
  } statuses[] = {{"0", "Stopped", Qt::darkGray},  {"1", "Running", Qt::black},   {"2", "Finished", Qt::black},
                  {"7", "Unknown", Qt::darkGray},  {"x", "Unknown", Qt::darkGray}, {"", "Unknown", Qt::darkGray},
                  {"1x", "Unknown", Qt::darkGray}};
  // 3 stands between known values and 6 just past them; both must read "Unknown".
  const struct {
    std::string state;
    const char* name;
  } initial[] = {{"0", "Disabled"}, {"1", "Manual"}, {"2", "Automatic"}, {"3", "Unknown"}, {"4", "Slave"},
                 {"5", "Always"},   {"6", "Unknown"}, {"x", "Unknown"}};
  TableModelComp model;
  std::vector<TableModel::Row> rows;
  // The initial state is fixed while the status varies, and the other way round below, so a wrong
  // name points to one column.
  for (const auto& s : statuses) rows.push_back(row("10", s.status, "2"));
  for (const auto& i : initial) rows.push_back(row("20", "1", i.state));
  model.setRows(rows);
  // Runs on through both loops: the seven statuses fill rows 0 to 6, and the initial states start
  // at row 7.
  int r = 0;
  for (const auto& s : statuses) {
    EXPECT_EQ(model.data(model.index(r, 4), Qt::DisplayRole).toString(), s.name) << s.status;
    // Asks column 2, the name, because the colour set by the status holds for the whole row and
    // not just for the status cell.
    EXPECT_EQ(model.data(model.index(r, 2), Qt::ForegroundRole).value<QColor>(), QColor(s.colour)) << s.status;
    ++r;
  }
  for (const auto& i : initial) {
    EXPECT_EQ(model.data(model.index(r, 5), Qt::DisplayRole).toString(), i.name) << i.state;
    ++r;
  }
}

TEST(ComponentModel, CellsHeadersBackgroundsAndAlignment) {
  TableModelComp model;
  // The last row has six empty texts, as a component without attributes gets from the list reader.
  model.setRows({row("4242", "1", "2"), row("17", "0", "1"), TableModel::Row{"", "", "", "", "", ""}});
  ASSERT_EQ(model.rowCount(), 3);
  ASSERT_EQ(model.columnCount(), 6);
  const char* titles[] = {"#", "PID", "Name", "Executable", "Status", "Initial State"};
  const int widths[] = {30, 100, 150, 250, 100, 100};
  for (int c = 0; c < 6; ++c) {
    EXPECT_EQ(model.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(), titles[c]);
    EXPECT_EQ(model.column(c).width, widths[c]);
  }
  EXPECT_FALSE(model.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid()) << "no row labels";
  // Compared as a QVariant holding an int: the number column must not turn into text, or it would
  // sort as text.
  EXPECT_EQ(model.data(model.index(0, 0), Qt::DisplayRole), QVariant(1));
  EXPECT_EQ(model.data(model.index(1, 0), Qt::DisplayRole), QVariant(2));
  EXPECT_EQ(model.data(model.index(0, 1), Qt::DisplayRole).toString(), "4242");
  EXPECT_EQ(model.data(model.index(0, 2), Qt::DisplayRole).toString(), "comp4242");
  EXPECT_EQ(model.data(model.index(0, 3), Qt::DisplayRole).toString(), "/bin/prog4242");
  // Missing attributes: empty cells.
  for (int c = 1; c <= 3; ++c) EXPECT_EQ(model.data(model.index(2, c), Qt::DisplayRole).toString(), "");
  EXPECT_EQ(model.data(model.index(0, 1), Qt::BackgroundRole).value<QColor>(), QColor(255, 255, 255));
  EXPECT_EQ(model.data(model.index(1, 1), Qt::BackgroundRole).value<QColor>(), QColor(236, 243, 254));
  EXPECT_EQ(model.data(model.index(2, 1), Qt::BackgroundRole).value<QColor>(), QColor(255, 255, 255));
  // The role also carries the vertical centring, so the horizontal flag is picked out with a mask.
  EXPECT_TRUE(model.data(model.index(0, 1), Qt::TextAlignmentRole).toInt() & Qt::AlignRight);
  EXPECT_TRUE(model.data(model.index(0, 2), Qt::TextAlignmentRole).toInt() & Qt::AlignLeft);
  EXPECT_FALSE(model.data(model.index(0, 1), Qt::ToolTipRole).isValid());
  EXPECT_EQ(model.flags(model.index(0, 1)), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  // index() gives an invalid index for row 3 of three rows, and data() answers that with an empty
  // variant.
  EXPECT_FALSE(model.data(model.index(3, 1), Qt::DisplayRole).isValid()) << "outside the rows";
}

TEST(ComponentModel, SortsPidsAsTextsAndNumbersAsNumbersWithBackgroundsByModelRow) {
  TableModelComp model;
  std::vector<TableModel::Row> rows;
  // The pids have one to four digits and are not in order, so that text order, number order and
  // model order all differ.
  for (const char* pid : {"99", "100", "7", "8", "9", "10", "11", "12", "13", "1000"}) rows.push_back(row(pid, "1", "2"));
  model.setRows(rows);
  QSortFilterProxyModel proxy;
  proxy.setSourceModel(&model);
  proxy.sort(1, Qt::AscendingOrder);
  std::vector<std::string> pids;
  // data() without a role asks for the display role, the one the proxy sorts by unless told
  // otherwise.
  for (int r = 0; r < proxy.rowCount(); ++r) pids.push_back(proxy.index(r, 1).data().toString().toStdString());
  // As texts "1000" comes before "11" because the third character decides nothing: the second, 0
  // against 1, already does.
  EXPECT_EQ(pids, (std::vector<std::string>{"10", "100", "1000", "11", "12", "13", "7", "8", "9", "99"}));
  // The row of pid 100 is model row 1: light blue wherever it shows.
  EXPECT_EQ(proxy.index(1, 1).data(Qt::BackgroundRole).value<QColor>(), QColor(236, 243, 254));
  // As texts 10 would land between 2 and 1; that it comes first shows that the row numbers are
  // compared as ints.
  proxy.sort(0, Qt::DescendingOrder);
  std::vector<int> numbers;
  for (int r = 0; r < proxy.rowCount(); ++r) numbers.push_back(proxy.index(r, 0).data().toInt());
  EXPECT_EQ(numbers, (std::vector<int>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
}

}  // namespace
