// The settings file reader: every rule of the two keys, as one table of file texts.
#include "app/settings.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_support.h"

namespace layova {
namespace {

struct Case {
  const char* what;
  std::string text;
  int port;
  std::string browser;
};

const Case kCases[] = {
    {"no lines", "", 0, "default"},
    {"port", "LayovaPort=8080\n", 8080, "default"},
    {"port with blanks around the value", "LayovaPort=  8080 \t\n", 8080, "default"},
    {"port with a plus sign", "LayovaPort=+8080\n", 8080, "default"},
    {"port: only the piece up to the second =", "LayovaPort=8080=1\n", 8080, "default"},
    {"port key behind a #", "# LayovaPort=8080\n", 8080, "default"},
    {"port key in the middle of a line", "xyz LayovaPort=8080\n", 8080, "default"},
    {"blank before the = is no port key", "LayovaPort = 8080\n", 0, "default"},
    {"port 0", "LayovaPort=0\n", 0, "default"},
    {"negative port is kept", "LayovaPort=-5\n", -5, "default"},
    {"leading zeros", "LayovaPort=0080\n", 80, "default"},
    {"later line wins", "LayovaPort=8080\nLayovaPort=8081\n", 8081, "default"},
    {"no line ending at the end", "LayovaPort=8080", 8080, "default"},
    {"browser trimmed and lower-cased", "Browser=Chrome \n", 0, "chrome"},
    {"browser with tabs", "Browser=\tEdge\t\n", 0, "edge"},
    {"browser: only the piece up to the second =", "Browser=FireFox=x\n", 0, "firefox"},
    {"empty browser", "Browser=\n", 0, ""},
    {"browser key led by a blank", " Browser=chrome\n", 0, "default"},
    {"browser key led by #", "#Browser=chrome\n", 0, "default"},
    {"lower-case browser key", "browser=chrome\n", 0, "default"},
    {"unknown browser is kept as written", "Browser=Opera\n", 0, "opera"},
    {"bad port ends reading", "LayovaPort=abc\nBrowser=edge\n", 0, "default"},
    {"empty port ends reading", "Browser=edge\nLayovaPort=\n", 0, "edge"},
    {"a browser line holding the port key is a port line", "Browser=edge\nBrowser=chrome LayovaPort=1\n", 0, "edge"},
    {"earlier values stay, later lines are not read", "LayovaPort=8080\nLayovaPort=x\nLayovaPort=9000\nBrowser=edge\n",
     8080, "default"},
    {"decimal point is no integer", "LayovaPort=80.5\nBrowser=edge\n", 0, "default"},
    {"blank inside is no integer", "LayovaPort=80 80\nBrowser=edge\n", 0, "default"},
    {"two signs are no integer", "LayovaPort=+-5\nBrowser=edge\n", 0, "default"},
    {"hexadecimal is no integer", "LayovaPort=0x1f90\nBrowser=edge\n", 0, "default"},
    {"too large for an int ends reading", "LayovaPort=99999999999\nBrowser=edge\n", 0, "default"},
    {"other lines ignored", "hello\n\n=\nBrowser\nPort=1\n", 0, "default"},
    {"CR LF line endings", "Browser=Edge\r\nLayovaPort=8080\r\n", 8080, "edge"},
    {"CR line endings", "Browser=Edge\rLayovaPort=8080\r", 8080, "edge"},
    {"mixed line endings", "LayovaPort=1\r\n\rBrowser=firefox\nLayovaPort=2\r", 2, "firefox"},
    {"CR ends the port line before the key of the next", "Browser=edge\rLayovaPort=7\r", 7, "edge"},
};

TEST(ParseSettings, EveryRuleOfBothKeys) {
  for (const Case& c : kCases) {
    Settings s = parse_settings(c.text);
    EXPECT_EQ(s.port, c.port) << c.what;
    EXPECT_EQ(s.browser, c.browser) << c.what;
  }
}

TEST(ReadSettingsFile, ReadsTheFileAndFallsBackToDefaults) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/config.conf";

  Settings missing = read_settings_file(path);
  EXPECT_EQ(missing.port, 0);
  EXPECT_EQ(missing.browser, "default");

  testing_support::write_file(path, "Browser=Firefox\r\nLayovaPort=9999\r\n");
  Settings s = read_settings_file(path);
  EXPECT_EQ(s.port, 9999);
  EXPECT_EQ(s.browser, "firefox");

  // A folder at the path cannot be read: the defaults hold.
  testing_support::TempDir other;
  Settings folder = read_settings_file(other.path());
  EXPECT_EQ(folder.port, 0);
  EXPECT_EQ(folder.browser, "default");
}

TEST(ReadSettingsFile, OversizedFileIsReadUpToTheLastWholeLineWithinTheBound) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/config.conf";
  std::string text = "LayovaPort=8080\n";
  // The bound falls right after "LayovaPort=12": a line cut there must not count.
  text += std::string(kMaxSettingsFileBytes - text.size() - 14, 'x');
  text += "\nLayovaPort=1234\n";
  testing_support::write_file(path, text);
  EXPECT_EQ(read_settings_file(path).port, 8080);
}

TEST(ExampleSettings, ThreeLinesShowingBothKeys) {
  const std::string text = example_settings_text();
  // Read as a settings file, it sets both keys ...
  Settings read = parse_settings(text);
  EXPECT_EQ(read.port, 9999);
  EXPECT_EQ(read.browser, "chrome");
  // ... one per line, after a first line that sets nothing, each line ended with the
  // system's line ending.
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the last line has no line ending";
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0][0], '#');
  Settings first = parse_settings(lines[0]);
  EXPECT_EQ(first.port, 0);
  EXPECT_EQ(first.browser, "default");
  EXPECT_EQ(parse_settings(lines[1]).port, 9999);
  EXPECT_EQ(parse_settings(lines[2]).browser, "chrome");
}

}  // namespace
}  // namespace layova
