// The command line: `layova render` draws a document (with new words, layers shown or
// hidden, at a scale) to PNG, JPEG or WebP, once or once per row of a CSV or JSON file;
// `layova texts` writes the CSV of a document's type layers that `render --data`
// takes. Exit codes: 0 success, 1 failure, 2 a usage error; messages and progress on
// stderr.
#pragma once

#include <string>
#include <vector>

namespace layova::cli {

// Runs the command in args (the program's arguments without its name; not empty).
int run(const std::vector<std::string>& args);

}  // namespace layova::cli
