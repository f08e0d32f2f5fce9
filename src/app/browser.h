// Opens the page in a web browser at start: the browser the settings name when it
// can be found, else the user's default browser. Never stops or holds up the program;
// a failure prints "Browser launch failed: {e}" and falls back to the default.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace layova {

// Time given to the server to start listening; nothing checks that it did.
inline constexpr std::chrono::milliseconds kBrowserDelay{1500};

// Body of the browser thread: sleeps kBrowserDelay, then opens
// "http://127.0.0.1:{port}" in `browser` (the settings' ENV_BROWSER).
void open_browser(int port, const std::string& browser);

// The launch itself, without the delay: `browser` is a lower-cased settings value.
void launch_browser(const std::string& url, const std::string& browser);

// The program to start for `browser`: on Windows the first executable path of the
// table that `available` accepts, elsewhere the first command name it accepts; empty
// when the name is in no table or no candidate is available (the default browser).
std::string choose_browser_program(const std::string& browser, bool windows,
                                   const std::function<bool(const std::string&)>& available);

// The command line Windows is given (CreateProcess) to start the browser at
// `program` on `url`: the program as its first argument and the address as its only
// other one, each quoted so that the C runtime's splitting gives them back unchanged.
std::string windows_command_line(const std::string& program, const std::string& url);

// The full path of the executable regular file `name` in the folders of
// `search_path` (separated as PATH is); empty when there is none.
std::string find_on_path(const std::string& name, const std::string& search_path);

}  // namespace layova
