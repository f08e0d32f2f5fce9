// The page's files: the index page with its version filled in, files under a folder
// ("/assets", "/Layova-Fonts") that can never lead out of it, and their media types.
#pragma once

#include <optional>
#include <string>

namespace httplib {
struct Response;
}

namespace layova {

// The existing regular file that `relative` names under `folder`, or nullopt when
// the path is absolute, climbs out of the folder (also through a symbolic link),
// names a folder, or names nothing.
std::optional<std::string> safe_join(const std::string& folder, const std::string& relative);

// Media type chosen by the name's ending; application/octet-stream when unknown.
std::string content_type_for(const std::string& name);

// The page template with every {{ version }} (blanks optional) replaced by the
// HTML-escaped version.
std::string render_index(const std::string& template_text, const std::string& version);

// The whole file; throws std::runtime_error when it cannot be opened or read.
std::string read_whole_file(const std::string& path);

// The file `relative` names under `folder` (safe_join) as the reply, or 404.
void send_file(const std::string& folder, const std::string& relative, httplib::Response& res);

}  // namespace layova
