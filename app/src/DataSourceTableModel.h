#pragma once
// A table model whose rows a controller answers one by one, as a table
// view's data source does.

#include <QAbstractTableModel>

class DataSourceTableModel : public QAbstractTableModel {
  public:
    using QAbstractTableModel::QAbstractTableModel;

    // Takes the data source's new row count and redraws every row. Rows are
    // added or dropped at the end, so the view keeps its selected row and
    // scroll position as long as the row is still there (a plain reset
    // would clear both at every reload).
    void reloadData(int rows) {
        if (rows > rows_) {
            beginInsertRows(QModelIndex(), rows_, rows - 1);
            rows_ = rows;
            endInsertRows();
        } else if (rows < rows_) {
            beginRemoveRows(QModelIndex(), rows, rows_ - 1);
            rows_ = rows;
            endRemoveRows();
        }
        const int columns = columnCount(QModelIndex());
        if (rows_ > 0 && columns > 0) {
            emit dataChanged(index(0, 0), index(rows_ - 1, columns - 1));
        }
    }

    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : rows_; }

  private:
    int rows_ = 0; // as last told to the view
};
