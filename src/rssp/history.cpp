/*
 * Writes training history rows as CSV and reads them back under strict checks. A row goes out
 * through format_history_row, either appended by append_history_row or rewritten by
 * keep_history_of; on the way in, parse_csv splits the text into records and parse_history turns
 * them into rows. Both directions must agree on the column order and on forest_idx, which counts
 * from 0 in memory and from 1 in the file. Malformed text throws std::invalid_argument naming the
 * file and, where one is known, the line.
 */
#include "tovra/rssp/history.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tovra/utils/atomic_file.h"

namespace tovra::rssp {
namespace fs = std::filesystem;

namespace {

// RFC 4180: quoted only when the field holds a comma, a double quote or a line break.
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    // A quote inside the field is doubled, so a"b is written as "a""b" and parse_csv turns it back
    // into a"b.
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// Splits RFC 4180 text into records of fields. Records end in CR LF (a lone LF is taken as
// well, for files edited by hand); a quoted field may hold commas, doubled quotes and line
// breaks. Each record keeps the line number it starts on.
struct Record {
  int64_t line = 0;
  std::vector<std::string> fields;
};

// Each outer pass reads one record and each inner pass one field. Text that ends in a line break
// yields no extra record, while an empty line yields a record with a single empty field, which
// parse_history skips. A trailing comma counts: "a," gives two fields, the second empty.
std::vector<Record> parse_csv(const std::string& text, const fs::path& path) {
  std::vector<Record> records;
  std::size_t i = 0;
  int64_t line = 1;
  // Captures `line` by reference, so an error names the line reached so far, not the one the
  // record started on. It always throws, and the reads after each check rely on that.
  auto fail = [&](const std::string& what) {
    throw std::invalid_argument(fmt::format("training history '{}' line {}: {}", path.string(), line, what));
  };
  while (i < text.size()) {
    Record record;
    record.line = line;
    std::string field;
    bool end_of_record = false;
    while (!end_of_record) {
      if (i < text.size() && text[i] == '"') {
        ++i;
        while (true) {
          if (i >= text.size()) fail("a quoted field is not closed");
          const char c = text[i++];
          if (c == '"') {
            // Two quotes in a row stand for one quote in the value; a single one closes the field.
            if (i < text.size() && text[i] == '"') {
              field += '"';
              ++i;
            } else {
              break;
            }
          } else {
            if (c == '\n') ++line;
            field += c;
          }
        }
        if (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
          fail("text follows a closing quote");
        }
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
          if (text[i] == '"') fail("a quote inside an unquoted field");
          field += text[i++];
        }
      }
      record.fields.push_back(std::move(field));
      // The moved-from string is in an unspecified state, so it is reset before the next field is
      // collected.
      field.clear();
      // The last record may end with the text instead of a line break.
      if (i >= text.size()) {
        end_of_record = true;
      } else if (text[i] == ',') {
        ++i;
      } else {
        if (text[i] == '\r') {
          ++i;
          if (i >= text.size() || text[i] != '\n') fail("a carriage return without a line feed");
        }
        ++i;
        ++line;
        end_of_record = true;
      }
    }
    records.push_back(std::move(record));
  }
  return records;
}

// The whole text must be consumed, so "0.5x" is refused. Overflow such as 1e999 is refused too,
// but underflow is accepted, and so are a literal "nan" or "inf", which format_history_row writes
// for a loss that is not finite.
double parse_real(const std::string& text, const fs::path& path, int64_t line, const char* column) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an older value would
  // be mistaken for an overflow.
  errno = 0;
  const double value = std::strtod(begin, &end);
  if (text.empty() || end != begin + text.size() || (errno == ERANGE && std::isinf(value))) {
    throw std::invalid_argument(fmt::format("training history '{}' line {}: column {} holds '{}', not a number",
                                            path.string(), line, column, text));
  }
  return value;
}

// Takes whole decimal numbers from 0 up: "3.0" fails because parsing stops at the point. Zero
// passes, so a column that starts at 1 needs its own check in the caller.
int64_t parse_count(const std::string& text, const fs::path& path, int64_t line, const char* column) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (text.empty() || end != begin + text.size() || errno == ERANGE || value < 0) {
    throw std::invalid_argument(fmt::format("training history '{}' line {}: column {} holds '{}', not a count",
                                            path.string(), line, column, text));
  }
  return static_cast<int64_t>(value);
}

// The rows of history text; `path` names it in errors.
std::vector<HistoryRow> parse_history(const std::string& text, const fs::path& path);

}  // namespace

std::string format_history_row(const HistoryRow& row) {
  std::string text = csv_field(row.node_id) + ',' + std::to_string(row.forest_idx + 1) + ',' +
                     std::to_string(row.epoch);
  // Six decimals are kept, so a value read back can differ from the one in memory by the rounding.
  text += fmt::format(",{:.6f},{:.6f}", row.loss, row.val_loss);
  // The metrics must come in the order of the header's columns from OA to kappa, because
  // parse_history assigns them by position.
  for (double v : row.metrics.as_array()) text += fmt::format(",{:.6f}", v);
  return text + "\r\n";
}

// The header is written only when the file did not exist and the caller's flag is still unset; the
// flag is then set for later calls.
void append_history_row(const fs::path& path, bool& csv_header_written, const HistoryRow& row) {
  std::error_code ec;
  // Must run before the stream is opened, since opening for append creates the file. An error in
  // this check counts as "does not exist".
  const bool existed = fs::exists(path, ec);
  // Binary mode keeps the CR LF endings as they are on platforms that translate line feeds in text
  // mode.
  std::ofstream out(path, std::ios::app | std::ios::binary);
  if (!out) {
    throw std::runtime_error("cannot open the training history '" + path.string() + "' for appending");
  }
  if (!existed && !csv_header_written) {
    out << kHistoryHeader << "\r\n";
    csv_header_written = true;
  }
  out << format_history_row(row);
  // Closing flushes the buffer, so a write that fails only at that point, as on a full disk, is
  // caught by the check below.
  out.close();
  if (!out) throw std::runtime_error("cannot write the training history '" + path.string() + "'");
}

std::vector<HistoryRow> read_history(const fs::path& path) { return parse_history(utils::read_text_file(path), path); }

namespace {

// The first record that is not an empty line must be the header; each later one must hold exactly
// twelve fields. One bad record rejects the whole text, and no partial result is returned.
std::vector<HistoryRow> parse_history(const std::string& text, const fs::path& path) {
  const std::vector<Record> records = parse_csv(text, path);
  std::vector<HistoryRow> rows;
  bool header = true;
  static const char* const kColumns[] = {"node_id", "forest_idx", "epoch", "loss", "val_loss", "OA",
                                         "mIoU", "Dice", "Precision", "Recall", "AA", "kappa"};
  for (const Record& r : records) {
    if (r.fields.size() == 1 && r.fields[0].empty()) continue;  // an empty line
    if (header) {
      std::string joined;
      // Joined from the parsed fields, so a header whose names are quoted still matches.
      for (std::size_t i = 0; i < r.fields.size(); ++i) joined += (i > 0 ? "," : "") + r.fields[i];
      if (joined != kHistoryHeader) {
        throw std::invalid_argument("'" + path.string() + "' is not a tovra training history (its header is '" +
                                    joined.substr(0, 200) + "')");
      }
      header = false;
      continue;
    }
    if (r.fields.size() != 12) {
      throw std::invalid_argument(fmt::format("training history '{}' line {}: expected 12 fields, got {}",
                                              path.string(), r.line, r.fields.size()));
    }
    HistoryRow row;
    row.node_id = r.fields[0];
    const int64_t member = parse_count(r.fields[1], path, r.line, kColumns[1]);
    // parse_count has already refused negative text, so only 0 can arrive here.
    if (member < 1) {
      throw std::invalid_argument(fmt::format("training history '{}' line {}: forest_idx counts from 1, got 0",
                                              path.string(), r.line));
    }
    row.forest_idx = member - 1;
    row.epoch = parse_count(r.fields[2], path, r.line, kColumns[2]);
    double values[9];
    // Fields 3 to 11 land in values 0 to 8: loss is field 3 and kappa field 11.
    for (int k = 0; k < 9; ++k) values[k] = parse_real(r.fields[3 + k], path, r.line, kColumns[3 + k]);
    row.loss = values[0];
    row.val_loss = values[1];
    row.metrics = NodeMetrics{values[2], values[3], values[4], values[5], values[6], values[7], values[8]};
    rows.push_back(std::move(row));
  }
  // The flag is still set when the text was empty or held only empty lines.
  if (header) throw std::invalid_argument("'" + path.string() + "' is empty: it holds no training history header");
  return rows;
}

}  // namespace

// Rewrites the history with just the rows whose node_id is in `keep`, in their old order. A
// missing file is left missing, and an empty `keep` leaves the header alone.
void keep_history_of(const fs::path& path, const std::set<std::string>& keep) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  // A run killed in the middle of appending a row leaves that row without its line end: it
  // belongs to the node that was interrupted, and goes.
  std::string written = utils::read_text_file(path);
  const std::size_t end = written.rfind("\r\n");
  // Cuts after the last CR LF: a text ending in "…row1\r\nro" loses the "ro".
  written = end == std::string::npos ? std::string() : written.substr(0, end + 2);
  std::string text = std::string(kHistoryHeader) + "\r\n";
  for (const HistoryRow& row : parse_history(written, path)) {
    if (keep.count(row.node_id) != 0) text += format_history_row(row);
  }
  // Reached only once every row has parsed, so a malformed history throws before the file is
  // touched.
  utils::write_text_atomically(path, text);
}

}  // namespace tovra::rssp
