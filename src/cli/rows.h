// The rows a batch draws: a CSV file (a header row naming the columns, then one row
// per output; RFC 4180 quoting) or a JSON array of objects, and the CSV that
// `layova texts` writes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace layova {

struct DataRow {
  int number = 0;  // 1 for the first row after the header (or the array's first)
  // Column and value, in the file's order; a JSON row holds only its own members.
  std::vector<std::pair<std::string, std::string>> cells;
};

// Throws DocumentError naming the line (CSV) or the element (JSON) that is wrong.
std::vector<DataRow> read_csv_rows(const std::string& text);
std::vector<DataRow> read_json_rows(const std::string& text);

// One CSV line (CRLF-ended) of the fields, quoted where they need it.
std::string csv_line(const std::vector<std::string>& fields);

}  // namespace layova
