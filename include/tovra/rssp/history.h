// The training history file, "training_history.csv": written and read here only.
//
// One row per validated epoch of every ensemble member of every node, RFC 4180 (a field is
// quoted only when it holds a comma, a double quote or a line break), every record ending in
// CR LF. Columns: node_id, forest_idx (the member counting from 1), epoch, loss, val_loss and
// the metric tuple OA, mIoU, Dice, Precision, Recall, AA, kappa, the reals with six decimals.
// The file is only ever appended to, opened and closed around each row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tovra/rssp/metrics.h"

namespace tovra::rssp {

/// The history file's name inside the run's output folder.
inline constexpr const char* kHistoryFileName = "training_history.csv";

/// The header record, without its line end.
inline constexpr const char* kHistoryHeader =
    "node_id,forest_idx,epoch,loss,val_loss,OA,mIoU,Dice,Precision,Recall,AA,kappa";

/// One validated epoch of one member.
struct HistoryRow {
  std::string node_id;
  int64_t forest_idx = 0;  ///< counting from 0; written + 1
  int64_t epoch = 0;
  double loss = 0.0;
  double val_loss = 0.0;
  NodeMetrics metrics;
};

/// The record of `row` as written, CR LF included.
std::string format_history_row(const HistoryRow& row);

/// Appends one row to `path` (RFC 4180, CR LF, six decimals), opening and closing the file
/// around it. The header goes first only when the file did not exist and the node has not
/// yet written one (`csv_header_written`, set here). The folder is never created:
/// std::runtime_error naming the file when it cannot be opened or written.
void append_history_row(const std::filesystem::path& path, bool& csv_header_written,
                        const HistoryRow& row);

/// Every row of a history file, in file order. The file must start with the header; an
/// empty line is skipped. std::invalid_argument naming the file and line for anything else:
/// another header, a badly quoted field, a row without twelve fields, a field that is not a
/// number where one belongs. std::runtime_error when the file cannot be read.
std::vector<HistoryRow> read_history(const std::filesystem::path& path);

/// Rewrites the file atomically with the header and the rows of the nodes in `keep` only,
/// in their order (resume drops the rows of a node that was interrupted, so that training
/// it again does not leave them twice); a last row cut short by a kill, without its line
/// end, is dropped too. Nothing happens when the file does not exist.
void keep_history_of(const std::filesystem::path& path, const std::set<std::string>& keep);

}  // namespace tovra::rssp
