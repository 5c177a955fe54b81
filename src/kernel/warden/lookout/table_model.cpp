/*
 * The component table's models and the reading of the component list (see
 * table_model.h). Numbers in the rows are read base 10 as whole texts:
 * anything else is not a number ("Unknown", dark grey).
 */
#include "table_model.h"

#include <expat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace lookout {

namespace {

// The text as a whole base-10 int, or nothing.
std::optional<int> decimal(const std::string& text) {
  // On an empty text strtol converts nothing and leaves end at the terminator, which the check
  // below would take for a valid 0.
  if (text.empty()) return std::nullopt;
  // strtol sets errno on overflow but does not clear it, so an old error would make a good number
  // look bad.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // A long can be wider than an int, so the range is tested before the cast. For "1x" end stops at
  // the x, and the text is no number.
  if (errno != 0 || *end != '\0' || value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

namespace {

// Expat calls this at each start tag with the sink set as user data. The attributes are a flat
// list of name, value, name, value, ended by a null pointer, hence the steps of two. The parser
// owns these texts, so they are copied into strings. Depth is not looked at: a component counts
// wherever it stands.
void XMLCALL list_element(void* user, const char* name, const char** attributes) {
  const auto& sink = *static_cast<const ComponentListSink*>(user);
  if (std::strcmp(name, "component") == 0) {
    // Starts with six empty texts, so a missing attribute leaves its place empty and the row keeps
    // its full length.
    TableModel::Row row(kCompTexts);
    for (const char** a = attributes; a[0]; a += 2)
      for (int i = 0; i < kCompTexts; ++i)
        if (std::strcmp(a[0], kCompAttributes[i]) == 0) row[i] = a[1];  // a repeated one: the last
    sink.component(std::move(row));
  } else if (std::strcmp(name, "service") == 0) {
    for (const char** a = attributes; a[0]; a += 2)
      if (std::strcmp(a[0], "name") == 0) sink.service(a[1]);
  }
  sink.element();
}

}  // namespace

bool read_component_list(std::string_view xml, const ComponentListSink& sink) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!parser) return false;
  // Expat takes a plain void pointer; list_element casts it back to const. The sink is used during
  // XML_Parse alone, so the caller's object lives long enough.
  XML_SetUserData(parser, const_cast<ComponentListSink*>(&sink));
  XML_SetStartElementHandler(parser, list_element);
  // Not well formed: what was handed on before the fault stays.
  XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1);
  XML_ParserFree(parser);
  return true;
}

const QColor TableModel::kWhite = QColor(255, 255, 255);
const QColor TableModel::kLightBlue = QColor(236, 243, 254);

// Keeps the pointer and copies nothing: the column array must outlive the model.
TableModel::TableModel(const TableModelColumn* columns, int column_count, QObject* parent)
    : QAbstractTableModel(parent), columns_(columns), column_count_(column_count) {}

// A valid parent is a cell, and the cells of a table have no children.
int TableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : column_count_; }

QVariant TableModel::data(const QModelIndex& index, int role) const {
  // Must come before customData, which indexes rows() with index.row() without a check of its own.
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= column_count_) return {};
  bool handled = true;
  const QVariant custom = customData(index, role, handled);
  if (!handled) return custom;
  switch (role) {
    case Qt::DisplayRole: {
      const Row& row = rows_[index.row()];
      return index.column() < static_cast<int>(row.size()) ? QString::fromUtf8(row[index.column()].c_str())
                                                           : QString();
    }
    case Qt::BackgroundRole:
      return index.row() % 2 == 0 ? kWhite : kLightBlue;
    case Qt::TextAlignmentRole:
      return static_cast<int>(columns_[index.column()].alignment | Qt::AlignVCenter);
    default:
      return {};
  }
}

QVariant TableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= column_count_) return {};
  return columns_[section].title;
}

Qt::ItemFlags TableModel::flags(const QModelIndex&) const { return Qt::ItemIsSelectable | Qt::ItemIsEnabled; }

void TableModel::setRows(std::vector<Row> rows) {
  // Views drop their indexes and selection on a reset, so the rows may change only between these
  // two calls.
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

// The position is the CompText value: list_element puts attribute i into row[i], so the enum and
// this list must change together.
const char* const kCompAttributes[kCompTexts] = {"pid", "name", "exename", "status", "initialstate", "location"};

QString status_name(const std::string& status) {
  // A text that is no number becomes -1 and so lands in the default case.
  switch (decimal(status).value_or(-1)) {
    case 0:
      return QStringLiteral("Stopped");
    case 1:
      return QStringLiteral("Running");
    case 2:
      return QStringLiteral("Finished");
    default:
      return QStringLiteral("Unknown");
  }
}

QString initial_state_name(const std::string& initial_state) {
  switch (decimal(initial_state).value_or(-1)) {
    case 0:
      return QStringLiteral("Disabled");
    case 1:
      return QStringLiteral("Manual");
    case 2:
      return QStringLiteral("Automatic");
    case 4:
      return QStringLiteral("Slave");
    case 5:
      return QStringLiteral("Always");
    default:
      return QStringLiteral("Unknown");
  }
}

// The order is that of the column cases in customData. The location has no column;
// MainWindow::start takes it from rows().
const TableModelColumn TableModelComp::kColumns[6] = {
    {QStringLiteral("#"), Qt::AlignRight, 30},           {QStringLiteral("PID"), Qt::AlignRight, 100},
    {QStringLiteral("Name"), Qt::AlignLeft, 150},        {QStringLiteral("Executable"), Qt::AlignLeft, 250},
    {QStringLiteral("Status"), Qt::AlignLeft, 100},      {QStringLiteral("Initial State"), Qt::AlignLeft, 100}};

TableModelComp::TableModelComp(QObject* parent) : TableModel(kColumns, 6, parent) {}

QVariant TableModelComp::customData(const QModelIndex& index, int role, bool& handled) const {
  const Row& row = rows()[index.row()];
  const auto text = [&](CompText which) { return which < static_cast<int>(row.size()) ? row[which] : std::string(); };
  if (role == Qt::DisplayRole) {
    handled = false;
    switch (index.column()) {
      case 0:
        // An int, not a text, so that a sorting proxy puts 2 before 10; the PID below is a text
        // and sorts as one.
        return index.row() + 1;
      case 1:
        return QString::fromUtf8(text(kPid).c_str());
      case 2:
        return QString::fromUtf8(text(kName).c_str());
      case 3:
        return QString::fromUtf8(text(kExeName).c_str());
      case 4:
        return status_name(text(kStatus));
      default:
        return initial_state_name(text(kInitialState));
    }
  }
  // The column is not looked at, so the status colours the whole row. An empty optional equals
  // neither 1 nor 2, which makes an unreadable status dark grey.
  if (role == Qt::ForegroundRole) {
    handled = false;
    const std::optional<int> status = decimal(text(kStatus));
    return (status == 1 || status == 2) ? QColor(Qt::black) : QColor(Qt::darkGray);
  }
  // handled is still true here, so data() goes on to its own answer for the role.
  return {};
}

}  // namespace lookout
