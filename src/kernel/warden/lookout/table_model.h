/*
 * The component table's models: TableModel, a table of texts with column
 * descriptors, alternating backgrounds by model row and a hook through
 * which a derived model answers a cell itself; TableModelComp, the rows of
 * the hypervisor's component list (pid, name, exename, status,
 * initialstate, location) with their names and colours, and the reading of
 * that list. The rows are replaced whole (setRows), so that a view never
 * sees a half-built table. The models: GUI thread only.
 */
#ifndef LOOKOUT_TABLE_MODEL_H
#define LOOKOUT_TABLE_MODEL_H

#include <QAbstractTableModel>
#include <QColor>
#include <QString>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lookout {

struct TableModelColumn {
  QString title;
  Qt::AlignmentFlag alignment;
  int width;
};

class TableModel : public QAbstractTableModel {
 public:
  using Row = std::vector<std::string>;  // UTF-8 texts

  TableModel(const TableModelColumn* columns, int column_count, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // A derived model's own answer for a cell: `handled` cleared means the
  // returned value is the answer.
  virtual QVariant customData(const QModelIndex& index, int role, bool& handled) const = 0;

  // Replaces every row with one model reset.
  void setRows(std::vector<Row> rows);
  const std::vector<Row>& rows() const { return rows_; }
  const TableModelColumn& column(int index) const { return columns_[index]; }

  static const QColor kWhite;
  static const QColor kLightBlue;  // RGB 236, 243, 254

 private:
  std::vector<Row> rows_;
  const TableModelColumn* columns_;
  int column_count_;
};

// The row texts of a component, in the order of TableModelComp's rows.
enum CompText { kPid, kName, kExeName, kStatus, kInitialState, kLocation, kCompTexts };
// The component list's attribute of each row text.
extern const char* const kCompAttributes[kCompTexts];

// "Stopped", "Running", "Finished" for 0, 1, 2 (base 10), else "Unknown".
QString status_name(const std::string& status);
// "Disabled", "Manual", "Automatic", "Slave", "Always" for 0, 1, 2, 4, 5
// (base 10), else "Unknown".
QString initial_state_name(const std::string& initial_state);

// What the reading of a component list hands on, in document order.
struct ComponentListSink {
  // An element "component": its texts in kCompAttributes' order, each the
  // attribute of that exact name (missing: empty; repeated: the last).
  std::function<void(TableModel::Row)> component;
  // The value of each attribute "name" of an element "service".
  std::function<void(std::string)> service;
  // After every element (also "compList" and unknown ones).
  std::function<void()> element;
};

// Reads a TK_WARDEN_COMPLIST answer with an expat stream parser, as one
// final piece: a list that is not well formed keeps what was handed on
// before the fault. False when no parser could be made (nothing handed
// on). Any thread.
bool read_component_list(std::string_view xml, const ComponentListSink& sink);

class TableModelComp : public TableModel {
 public:
  static const TableModelColumn kColumns[6];
  explicit TableModelComp(QObject* parent = nullptr);
  QVariant customData(const QModelIndex& index, int role, bool& handled) const override;
};

}  // namespace lookout

#endif
