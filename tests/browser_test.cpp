// Browser launch: which program gets started for each setting, with the address as
// its only argument, and the fallback to the default browser. Fake commands on PATH
// stand in for the browsers; no real browser is ever started.
#include "app/browser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "test_support.h"

namespace fs = std::filesystem;

namespace layova {
namespace {

// The launch tests put a FakePath in place, call launch_browser, then compare the record left by
// the fake command that ran, or the message printed on stdout. The remaining tests start no
// program: they pass choose_browser_program, windows_command_line and find_on_path made-up files
// or paths and compare the strings returned. The address is only recorded and compared, so nothing
// has to listen on that port.
const std::string kUrl = "http://127.0.0.1:9999";

// A folder of fake commands that becomes the whole PATH while the object lives.
class FakePath {
 public:
  // PATH belongs to the whole process, so two of these objects with overlapping lifetimes must end
  // in reverse order, or the wrong value is restored.
  FakePath() {
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    setenv("PATH", dir_.path().c_str(), 1);
  }
  ~FakePath() { setenv("PATH", old_path_.c_str(), 1); }

  // A command that records its program name, argument count and arguments.
  void add(const std::string& name) {
    std::string path = dir_.path() + "/" + name;
    // Only shell built-ins and absolute paths: PATH holds nothing but the fakes.
    testing_support::write_file(path, "#!/bin/sh\nprintf '%s\\n' \"${0##*/}\" \"$#\" \"$@\" > \"" + log(name) +
                                          ".tmp\"\n/bin/mv \"" + log(name) + ".tmp\" \"" + log(name) + "\"\n");
    fs::permissions(path, fs::perms(0755));
  }
  // For entries that must be passed over or fail to start: the caller picks content and mode, and
  // no record is written unless the content does so itself.
  void add_raw(const std::string& name, const std::string& content, fs::perms perms) {
    testing_support::write_file(dir_.path() + "/" + name, content);
    fs::permissions(dir_.path() + "/" + name, perms);
  }
  std::string log(const std::string& name) const { return dir_.path() + "/" + name + ".started"; }
  const std::string& dir() const { return dir_.path(); }

  // What `name` recorded, once it has run; empty if it did not run within the wait.
  std::string wait_for(const std::string& name, int timeout_ms = 5000) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Existence is tested before the deadline, so even a timeout of 0 looks once. An empty result
    // cannot be confused with a record, which has at least the name and count lines.
    while (!fs::exists(log(name))) {
      if (std::chrono::steady_clock::now() >= end) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(log(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  testing_support::TempDir dir_;
  std::string old_path_;
};

// The record a correct start leaves: for firefox the three lines "firefox", "1" and the address.
// An extra argument would change the count and add a line.
std::string started_with_url(const std::string& name) { return name + "\n1\n" + kUrl + "\n"; }

// `started` must also appear in `commands`; otherwise wait_for runs into its timeout and returns
// an empty string.
struct Case {
  const char* what;
  std::string browser;
  std::vector<std::string> commands;  // fake commands on PATH
  std::string started;                // the one that must start
};

// "opera" has a fake command of its own on PATH, yet xdg-open must start: a name outside the
// browser table is not tried as a command.
TEST(LaunchBrowser, StartsTheNamedBrowserOrTheDefaultWithoutAMessage) {
  const Case cases[] = {
      {"default setting", "default", {"google-chrome", "xdg-open"}, "xdg-open"},
      {"chrome: first candidate", "chrome", {"google-chrome", "chromium", "xdg-open"}, "google-chrome"},
      {"chrome: only chromium present", "chrome", {"chromium", "xdg-open"}, "chromium"},
      {"chrome: last candidate", "chrome", {"chromium-browser", "xdg-open"}, "chromium-browser"},
      {"firefox", "firefox", {"firefox", "xdg-open"}, "firefox"},
      {"edge: second candidate", "edge", {"microsoft-edge-stable", "xdg-open"}, "microsoft-edge-stable"},
      {"firefox missing", "firefox", {"google-chrome", "xdg-open"}, "xdg-open"},
      {"name in no table", "opera", {"opera", "google-chrome", "xdg-open"}, "xdg-open"},
      {"empty name", "", {"google-chrome", "xdg-open"}, "xdg-open"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that a record from an earlier case cannot satisfy a later
    // one.
    FakePath path;
    for (const auto& command : c.commands) path.add(command);
    testing::internal::CaptureStdout();
    launch_browser(kUrl, c.browser);
    std::string started = path.wait_for(c.started);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(started, started_with_url(c.started)) << c.what;
    EXPECT_EQ(printed, "") << c.what;
    for (const auto& command : c.commands) {
      if (command != c.started) {
        EXPECT_FALSE(fs::exists(path.log(command))) << c.what << ": " << command << " started";
      }
    }
  }
}

TEST(LaunchBrowser, SkipsCandidatesThatAreNoExecutableFiles) {
  FakePath path;
  path.add_raw("google-chrome", "#!/bin/sh\n", fs::perms(0644));  // not executable
  // Folders normally carry execute permission too, so testing that bit alone would accept this
  // entry; the search must also require a regular file.
  fs::create_directory(path.dir() + "/google-chrome-stable");     // a folder
  path.add("chromium");
  path.add("xdg-open");
  launch_browser(kUrl, "chrome");
  EXPECT_EQ(path.wait_for("chromium"), started_with_url("chromium"));
}

// The literal with the bad content is split after \x7f because B, A and D are hex digits and would
// otherwise be read as part of the escape. Its length of 18 is that one byte plus the 17
// characters that follow.
TEST(LaunchBrowser, FailedStartPrintsTheFailureAndOpensTheDefault) {
  FakePath path;
  // Found as an executable, but the system refuses to run it.
  path.add_raw("firefox", std::string("\x7f" "BAD not a program", 18), fs::perms(0755));
  path.add("xdg-open");
  testing::internal::CaptureStdout();
  launch_browser(kUrl, "firefox");
  std::string started = path.wait_for("xdg-open");
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(started, started_with_url("xdg-open"));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(printed.rfind("Browser launch failed: ", 0), 0u) << printed;
  EXPECT_NE(printed.find("firefox"), std::string::npos) << printed;
  // Exactly one line: the successful fallback to xdg-open adds no message of its own.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
}

// The output is read straight after the call, without a wait, so the failure must be printed
// before launch_browser returns.
TEST(LaunchBrowser, MissingDefaultOpenerIsReportedAndTheProgramGoesOn) {
  FakePath path;  // nothing on PATH at all
  testing::internal::CaptureStdout();
  launch_browser(kUrl, "default");
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.rfind("Browser launch failed: ", 0), 0u) << printed;
  EXPECT_NE(printed.find("xdg-open"), std::string::npos) << printed;
}

// The order differs by browser: edge tries the (x86) folder first, chrome and firefox try it
// second. An empty result means that no candidate is present or that the name is in no table.
TEST(ChooseBrowserProgram, WindowsPathsInTableOrder) {
  const std::string chrome1 = R"(C:\Program Files\Google\Chrome\Application\chrome.exe)";
  const std::string chrome2 = R"(C:\Program Files (x86)\Google\Chrome\Application\chrome.exe)";
  const std::string edge_x86 = R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)";
  const std::string edge = R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)";
  const std::string firefox1 = R"(C:\Program Files\Mozilla Firefox\firefox.exe)";
  const std::string firefox2 = R"(C:\Program Files (x86)\Mozilla Firefox\firefox.exe)";
  struct WinCase {
    std::string browser;
    std::set<std::string> present;
    std::string chosen;
  } cases[] = {
      {"edge", {edge, edge_x86}, edge_x86},     {"edge", {edge}, edge},
      {"chrome", {chrome1, chrome2}, chrome1},  {"chrome", {chrome2}, chrome2},
      {"chrome", {}, ""},                       {"firefox", {firefox2}, firefox2},
      {"firefox", {firefox1, firefox2}, firefox1}, {"opera", {chrome1}, ""},
  };
  for (const auto& c : cases) {
    // Stands in for the file system, so the Windows choice can be tested on any platform.
    auto present = [&](const std::string& p) { return c.present.count(p) > 0; };
    EXPECT_EQ(choose_browser_program(c.browser, true, present), c.chosen) << c.browser;
  }
}

// How the C runtime on Windows splits a command line into arguments (the rules of
// CommandLineToArgvW): what the started browser receives.
std::vector<std::string> split_windows_command_line(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    // A blank ends the argument only while `quoted` is false, which keeps "C:\Program Files" in
    // one piece.
    for (; i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')); ++i) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        // Before a quote, each pair of backslashes yields one, and an odd one left over makes the
        // quote literal. Three backslashes and a quote give 3 / 2 = 1 backslash, then a quote
        // character; two give one backslash and switch quoting.
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
      } else {
        // Backslashes not followed by a quote stand for themselves, so ordinary Windows paths need
        // no doubling.
        arg.append(slashes, '\\');
        if (i < line.size()) arg += line[i];
        else break;
      }
    }
    // Also reached with an empty `arg`: a bare pair of quotes counts as an empty argument.
    args.push_back(arg);
  }
  return args;
}

TEST(WindowsLaunch, TheBrowserIsGivenItsPathAndTheAddressAlone) {
  const std::string url = "http://127.0.0.1:9999";
  const std::string edge_x86 = R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)";
  auto all = [](const std::string&) { return true; };
  // What runs for "edge" when both installations exist: the (x86) one, on the address.
  std::string program = choose_browser_program("edge", true, all);
  EXPECT_EQ(windows_command_line(program, url), "\"" + edge_x86 + "\" \"" + url + "\"");
  for (const char* browser : {"chrome", "firefox", "edge"}) {
    std::string chosen = choose_browser_program(browser, true, all);
    EXPECT_EQ(split_windows_command_line(windows_command_line(chosen, url)), (std::vector<std::string>{chosen, url}))
        << browser;
  }
  // Quotes and backslashes, even at the end, come through unchanged.
  const std::string odd = R"(C:\odd "dir"\ x\)";
  // Both strings end in a backslash, the hard case: left single before the closing quote, it would
  // make that quote literal and run the two arguments together. Doubled, it splits back into one
  // backslash and a closing quote.
  EXPECT_EQ(split_windows_command_line(windows_command_line(odd, "a\\\"b c\\")),
            (std::vector<std::string>{odd, "a\\\"b c\\"}));
}

// The predicate accepts everything, so each result is the first candidate, here a bare command
// name to be looked up on PATH.
TEST(ChooseBrowserProgram, WindowsPathsAreNotUsedElsewhere) {
  auto all = [](const std::string&) { return true; };
  EXPECT_EQ(choose_browser_program("chrome", false, all), "google-chrome");
  EXPECT_EQ(choose_browser_program("edge", false, all), "microsoft-edge");
  EXPECT_EQ(choose_browser_program("firefox", false, all), "firefox");
}

TEST(FindOnPath, FirstExecutableFileInPathOrder) {
  testing_support::TempDir a, b;
  testing_support::write_file(a.path() + "/tool", "#!/bin/sh\n");
  fs::permissions(a.path() + "/tool", fs::perms(0644));
  testing_support::write_file(b.path() + "/tool", "#!/bin/sh\n");
  fs::permissions(b.path() + "/tool", fs::perms(0755));
  // Empty entries at the start, middle and end must not disturb the search. The first folder's
  // `tool` lacks execute permission, so the second folder's is the match.
  const std::string path = ":" + a.path() + "::" + b.path() + ":";
  EXPECT_EQ(find_on_path("tool", path), b.path() + "/tool");
  EXPECT_EQ(find_on_path("missing", path), "");
  EXPECT_EQ(find_on_path(b.path() + "/tool", path), "") << "names with a slash are no command names";
  EXPECT_EQ(find_on_path("", path), "");
}

}  // namespace
}  // namespace layova
