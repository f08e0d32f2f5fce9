/*
 * Reads rows of named cells from CSV or JSON, and writes CSV lines. csv_records splits the text
 * into fields and notes the line each record starts on, and read_csv_rows pairs the fields with
 * the header's names; read_json_rows builds the same DataRow from objects. Rows are numbered from
 * 1, and malformed input throws DocumentError, so a caller gets no partial list.
 */
#include "cli/rows.h"

#include <nlohmann/json.hpp>

#include "document/compose_input.h"

namespace layova {
namespace {

// The records of a CSV text, each a list of fields; a quoted field may hold commas,
// quotes (doubled) and line ends.
std::vector<std::pair<int, std::vector<std::string>>> csv_records(const std::string& text) {
  std::vector<std::pair<int, std::vector<std::string>>> out;
  // A UTF-8 byte order mark would otherwise become part of the first column's name.
  size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  int line = 1;
  while (i < text.size()) {
    std::vector<std::string> fields;
    const int start_line = line;
    std::string field;
    bool ended = false;
    while (!ended) {
      field.clear();
      if (i < text.size() && text[i] == '"') {
        ++i;
        for (;;) {
          if (i >= text.size()) throw DocumentError("line " + std::to_string(start_line) + ": a quoted field is not closed");
          if (text[i] == '"') {
            // A doubled quote stands for one and a single quote ends the field, so "x, ""y"""
            // reads as x, "y".
            if (i + 1 < text.size() && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          if (text[i] == '\n') ++line;
          field += text[i++];
        }
        if (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n')
          throw DocumentError("line " + std::to_string(line) + ": text after a quoted field");
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') field += text[i++];
      }
      fields.push_back(field);
      // A comma promises another field even at the end of the text: a line of a, gives the field a
      // and an empty one.
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      // CRLF, LF and a lone CR each end the record as one line.
      if (i < text.size() && text[i] == '\r') ++i;
      if (i < text.size() && text[i] == '\n') ++i;
      ++line;
      ended = true;
    }
    // A blank line holds no row.
    if (!(fields.size() == 1 && fields[0].empty())) out.emplace_back(start_line, std::move(fields));
  }
  return out;
}

}  // namespace

std::vector<DataRow> read_csv_rows(const std::string& text) {
  auto records = csv_records(text);
  if (records.empty()) throw DocumentError("the CSV holds no header row");
  const std::vector<std::string>& header = records[0].second;
  std::vector<DataRow> rows;
  for (size_t r = 1; r < records.size(); ++r) {
    const auto& [line, fields] = records[r];
    if (fields.size() > header.size())
      throw DocumentError("line " + std::to_string(line) + ": " + std::to_string(fields.size()) + " fields, the header names " +
                          std::to_string(header.size()) + " columns");
    DataRow row;
    // Counts records after the header, so blank lines take no number, unlike the file line given
    // in error messages.
    row.number = static_cast<int>(r);
    // A row shorter than the header is filled up with empty cells, so each row has every column.
    for (size_t c = 0; c < header.size(); ++c) row.cells.emplace_back(header[c], c < fields.size() ? fields[c] : "");
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<DataRow> read_json_rows(const std::string& text) {
  // ordered_json keeps the keys in the order of the text, and the cells follow it.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) throw DocumentError("the rows are no valid JSON");
  if (j.is_object() && j.contains("rows")) j = j["rows"];
  if (!j.is_array()) throw DocumentError("the rows must be a JSON array of objects");
  std::vector<DataRow> rows;
  int n = 0;
  for (const auto& item : j) {
    ++n;
    if (!item.is_object()) throw DocumentError("row " + std::to_string(n) + ": not a JSON object");
    DataRow row;
    row.number = n;
    for (const auto& [key, value] : item.items()) {
      // Strings go in without their quotes, null as empty, and other values as their JSON text,
      // such as 12.5, true or [1,2].
      std::string v = value.is_string() ? value.get<std::string>() : value.is_null() ? "" : value.dump();
      row.cells.emplace_back(key, v);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string csv_line(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    const std::string& f = fields[i];
    // Spaces at either end are quoted too, since some CSV readers trim bare fields. With the
    // doubling below, a "b" is written as "a ""b""".
    bool quote = f.find_first_of(",\"\r\n") != std::string::npos || (!f.empty() && (f.front() == ' ' || f.back() == ' '));
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += "\r\n";
  return out;
}

}  // namespace layova
