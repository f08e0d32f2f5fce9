// Start-up and lifecycle: folders, the example settings file, the settings, the
// port, and the real program's start line, stop request and interrupt.
#include "app/app.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/settings.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testing_support::ServerProcess;
using testing_support::TempDir;

namespace layova {
namespace {

// Reads the raw bytes, so line ends are compared as written. A file that cannot be opened gives an
// empty string, so a missing one shows up as a failed comparison.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Asks about the entry itself without following links, so a dangling link counts as present;
// fs::exists would report it absent.
bool entry_exists(const fs::path& p) { return fs::symlink_status(p).type() != fs::file_type::not_found; }

// What set-up writes as config.example; its content is checked in settings_test.
const std::string kExample = example_settings_text();

TEST(Setup, FoldersAndValues) {
  TempDir dir;
  const AppSettings s = setup(dir.path());
  EXPECT_EQ(s.VERSION, kVersion);
  EXPECT_EQ(s.BASE_DIR, dir.path());
  EXPECT_EQ(s.FONTS_DIR, dir.path() + "/Layova-Fonts");
  EXPECT_EQ(s.CONFIG_FILE, dir.path() + "/config.conf");
  EXPECT_EQ(s.CONFIG_EXAMPLE, dir.path() + "/config.example");
  // The resource folder depends on where the program runs, so these paths are checked against it
  // and the template is then looked for on disk.
  EXPECT_EQ(s.TEMPLATE_DIR, (fs::path(s.RESOURCE_DIR) / "templates").string());
  EXPECT_EQ(s.ASSETS_DIR, (fs::path(s.RESOURCE_DIR) / "assets").string());
  EXPECT_TRUE(fs::is_regular_file(fs::path(s.TEMPLATE_DIR) / "index.html")) << s.TEMPLATE_DIR;
  EXPECT_TRUE(fs::is_directory(s.FONTS_DIR));
}

// Which settings files stand in the base folder before start, and what start-up
// leaves there.
TEST(Setup, ExampleFileOnlyWhenNeitherSettingsFileExists) {
  struct Case {
    const char* what;
    const char* conf;     // nullptr: no config.conf
    const char* example;  // nullptr: no config.example
    bool example_written;
    // The expected ENV_PORT: 0 when no port is configured, as in the last row, whose settings file
    // names just a browser.
    int port;
    // Expected in lower case: the third row writes Edge and reads back edge.
    std::string browser;
  } cases[] = {
      {"neither file", nullptr, nullptr, true, 0, "default"},
      {"example only", nullptr, "mine\n", false, 0, "default"},
      {"settings only", "LayovaPort=8080\nBrowser=Edge\n", nullptr, false, 8080, "edge"},
      {"both", "Browser=firefox\n", "mine\n", false, 0, "firefox"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.conf) testing_support::write_file(dir.path() + "/config.conf", c.conf);
    if (c.example) testing_support::write_file(dir.path() + "/config.example", c.example);
    const AppSettings s = setup(dir.path());
    EXPECT_EQ(s.ENV_PORT, c.port) << c.what;
    EXPECT_EQ(s.ENV_BROWSER, c.browser) << c.what;
    EXPECT_EQ(entry_exists(dir.path() + "/config.conf"), c.conf != nullptr) << c.what << ": config.conf is never written";
    // Three outcomes: a newly written example must match the built-in text, one already there must
    // keep its bytes, and beside a lone config.conf none may appear.
    if (c.example_written) {
      EXPECT_EQ(slurp(dir.path() + "/config.example"), kExample) << c.what;
    } else if (c.example) {
      EXPECT_EQ(slurp(dir.path() + "/config.example"), c.example) << c.what << ": an example is never rewritten";
    } else {
      EXPECT_FALSE(entry_exists(dir.path() + "/config.example")) << c.what;
    }
  }
}

TEST(Setup, EntriesOfAnyKindCount) {
  TempDir dir;
  // A dangling link at config.conf exists: no example; it cannot be read: defaults.
  fs::create_symlink(dir.path() + "/nowhere", dir.path() + "/config.conf");
  // A file where the fonts folder belongs is left alone.
  testing_support::write_file(dir.path() + "/Layova-Fonts", "not a folder");
  const AppSettings s = setup(dir.path());
  EXPECT_FALSE(entry_exists(dir.path() + "/config.example"));
  EXPECT_EQ(s.ENV_PORT, 0);
  EXPECT_EQ(s.ENV_BROWSER, "default");
  EXPECT_EQ(slurp(dir.path() + "/Layova-Fonts"), "not a folder");
}

TEST(FindResourceDir, BesideTheExecutableThenInstalledThenBuildTree) {
  TempDir root;
  // Passed as the executable's folder. The steps below go from the last choice to the first and
  // leave the earlier trees in place, so the results also show which location takes precedence.
  const std::string bin = root.path() + "/bin";
  fs::create_directories(bin);
  // Nothing anywhere: the build tree compiled into the program.
  EXPECT_EQ(find_resource_dir(bin), LAYOVA_BUILD_DIR);
  // An installed tree: <prefix>/bin and <prefix>/share/layova.
  fs::create_directories(root.path() + "/share/layova/templates");
  testing_support::write_file(root.path() + "/share/layova/templates/index.html", "x");
  // Compared in canonical form, so a path that reaches the same folder through bin/.. is accepted.
  EXPECT_EQ(fs::canonical(find_resource_dir(bin)), fs::canonical(root.path() + "/share/layova"));
  // Beside the executable wins.
  fs::create_directories(bin + "/templates");
  testing_support::write_file(bin + "/templates/index.html", "x");
  EXPECT_EQ(find_resource_dir(bin), bin);
}

TEST(GetFreePort, ConfiguredPortIsReturnedUnchecked) {
  // -5 and 70000 are no valid ports, yet come back as given;
  // PortThatCannotBeListenedOnStillStartsAndWaits shows what the program then does.
  for (int configured : {8080, -5, 70000}) EXPECT_EQ(get_free_port(configured), configured);
}

TEST(GetFreePort, SystemPortCanBeBound) {
  int port = get_free_port(0);
  ASSERT_GT(port, 0);
  ASSERT_LE(port, 65535);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Binding succeeds just if get_free_port no longer holds the port, since this socket sets no
  // option to share addresses.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "the probe socket was closed";
  close(fd);
}

// The real program.

TEST(Program, FreshBaseFolderStartsWritesTheExampleAndOpensTheDefaultBrowser) {
  TempDir dir;
  // No config.conf is prepared, so the program has to find its own defaults. The process object is
  // declared after the folder and so destroyed first, while the folder still exists.
  ServerProcess server(dir.path(), "", {.write_config = false});
  ASSERT_GT(server.port(), 0) << server.output();
  // Compares the whole output, so an extra line, such as a warning, would fail the test.
  EXPECT_EQ(server.output(), "Starting Layova at http://127.0.0.1:" + std::to_string(server.port()) + "\n");
  EXPECT_EQ(slurp(dir.path() + "/config.example"), kExample);
  EXPECT_TRUE(fs::is_directory(dir.path() + "/Layova-Fonts"));
  EXPECT_FALSE(entry_exists(dir.path() + "/config.conf"));

  const std::string opened = dir.path() + "/fakebin/opened.txt";
  for (int i = 0; i < 300 && !fs::exists(opened); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(slurp(opened), dir.path() + "/fakebin/xdg-open http://127.0.0.1:" + std::to_string(server.port()) + "\n");

  testing_support::HttpReply page = testing_support::raw_request(server.port(), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(kVersion), std::string::npos);
  EXPECT_EQ(page.body.find("{{"), std::string::npos) << "the version placeholder is filled in";
}

TEST(Program, InterruptPrintsShuttingDownAndExitsZero) {
  TempDir dir;
  ServerProcess server(dir.path());
  // The signal must not arrive before the program has announced itself, or the exact output
  // checked below could not be met.
  ASSERT_TRUE(server.wait_output("Starting Layova", 5000));
  ASSERT_EQ(kill(server.pid(), SIGINT), 0);
  EXPECT_EQ(server.wait_exit(3000), 0);
  EXPECT_EQ(server.output(), "Starting Layova at http://127.0.0.1:" + std::to_string(server.port()) +
                                 "\nShutting down...\n");
}

TEST(Program, StopRequestAnswersAtOnceAndEndsAboutASecondLater) {
  TempDir dir;
  ServerProcess server(dir.path());
  auto before = std::chrono::steady_clock::now();
  testing_support::HttpReply reply = testing_support::raw_request(server.port(), "POST", "/shutdown");
  auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"success":true})");
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
  // The stop comes about a second after the request, so a reply held back until then would exceed
  // 900 ms.
  EXPECT_LT(answered - before, std::chrono::milliseconds(900)) << "the reply does not wait for the stop";
  // Still serving during the second before the interrupt.
  EXPECT_EQ(testing_support::raw_request(server.port(), "GET", "/get_fonts").status, 200);
  // Waits half a second for the message and expects it not to come; after quick replies this still
  // falls inside that second.
  EXPECT_FALSE(server.wait_output("Shutting down...", 500));

  EXPECT_EQ(server.wait_exit(5000), 0);
  auto ended = std::chrono::steady_clock::now();
  // Set 100 ms below the second to allow for timing differences; the upper limit is the 5 seconds
  // given to wait_exit.
  EXPECT_GE(ended - before, std::chrono::milliseconds(900));
  EXPECT_NE(server.output().find("\nShutting down...\n"), std::string::npos) << server.output();
}

TEST(Program, SeveralStopRequestsEndItOnce) {
  TempDir dir;
  ServerProcess server(dir.path());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(testing_support::raw_request(server.port(), "POST", "/shutdown").status, 200);
  EXPECT_EQ(server.wait_exit(5000), 0);
  std::string out = server.output();
  // Equal first and last positions mean the message is not repeated.
  EXPECT_EQ(out.find("Shutting down..."), out.rfind("Shutting down...")) << out;
}

TEST(Program, StopWithinTheBrowserDelayOpensNoBrowser) {
  TempDir dir;
  ServerProcess server(dir.path());
  EXPECT_EQ(testing_support::raw_request(server.port(), "POST", "/shutdown").status, 200);
  EXPECT_EQ(server.wait_exit(5000), 0);
  // The process has ended, but a browser launch handed to another process could still come; the
  // extra 800 ms give it time to leave its record.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_FALSE(fs::exists(dir.path() + "/fakebin/opened.txt"));
}

TEST(Program, PortThatCannotBeListenedOnStillStartsAndWaits) {
  // A port held by another program, a negative one, one above 65535.
  int held_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the system picks a free one, and getsockname below reads back
  // which. The socket listens until the end of the test, so the port stays taken while the program
  // tries it.
  ASSERT_EQ(bind(held_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(held_fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(held_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int held = ntohs(addr.sin_port);

  for (int port : {held, -5, 70000}) {
    TempDir dir;
    ServerProcess server(dir.path(), "LayovaPort=" + std::to_string(port) + "\n");
    EXPECT_EQ(server.port(), port) << "the start line names the configured port";
    // wait_exit gives -1 when the program is still running, here after 300 ms. The interrupt must
    // then end it with 0 even though it could not listen on its port.
    EXPECT_EQ(server.wait_exit(300), -1) << port << ": the program keeps waiting";
    kill(server.pid(), SIGINT);
    EXPECT_EQ(server.wait_exit(3000), 0) << port;
    EXPECT_NE(server.output().find("Shutting down..."), std::string::npos);
  }
  close(held_fd);
}

TEST(Program, UnwritableBaseFolderStillStarts) {
  // Run as "nobody" when the tests run as root: root writes through folder modes.
  if (geteuid() == 0 && getpwnam("nobody") == nullptr) GTEST_SKIP() << "no unprivileged user to run the program as";
  TempDir dir;
  // The base folder cannot be written, so neither the fonts folder nor the example can be created;
  // the program must serve all the same and list no custom fonts.
  ServerProcess server(dir.path(), "", {.write_config = false, .unprivileged = true, .read_only_base = true});
  ASSERT_GT(server.port(), 0) << server.output();
  testing_support::HttpReply fonts = testing_support::raw_request(server.port(), "GET", "/get_fonts");
  EXPECT_EQ(fonts.status, 200);
  EXPECT_NE(fonts.body.find(R"("custom":[])"), std::string::npos) << fonts.body;
  EXPECT_FALSE(entry_exists(dir.path() + "/Layova-Fonts"));
  EXPECT_FALSE(entry_exists(dir.path() + "/config.example"));
  kill(server.pid(), SIGINT);
  EXPECT_EQ(server.wait_exit(3000), 0);
}

}  // namespace
}  // namespace layova
