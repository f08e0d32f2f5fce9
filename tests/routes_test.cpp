// The HTTP routes of the real program, started as a process: status, content type
// and CORS of every route; 404, 405, HEAD, OPTIONS, Host and Origin over the route
// table; safe paths under "/assets" and "/Layova-Fonts"; the font catalogue; "/parse"
// dispatch and the project branch; the failure codes of bad inputs; "/save_psd" over
// a real request.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

#include <zlib.h>

#include "app/app.h"
#include "app/error_codes.h"
#include "app/import/psd_import.h"
#include "app/routes.h"
#include "document/document.h"
#include "psd/psd.h"
#include "psd_fixture.h"
#include "server_suite.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testing_support::HttpReply;
using testing_support::raw_request;
using Json = nlohmann::ordered_json;

namespace {

// The catalogue test compares this list as a vector, so the order counts as well as the names. It
// holds 14 entries, and the compression test checks that number on its own, so a font added here
// means changing the 14 there too.
const std::vector<std::string> kSystemFonts = {
    "Arial",  "Comic Sans MS", "Consolas", "Courier New",     "Georgia",      "Helvetica", "Impact",
    "Lucida Console", "Monaco", "Palatino", "Tahoma", "Times New Roman", "Trebuchet MS", "Verdana",
};

// Creates the parent folders first, so a nested file such as "assets/sub/deep/notes.txt" needs no
// folder made beforehand. Folders that already exist are no error, so the calls may come in any
// order.
void write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  testing_support::write_file(path, content);
}

// One program for the whole suite, with a resource folder of its own beside the
// executable (which the program prefers) and the fonts folder of the examples.
class Routes : public testing_support::ServerSuite {
 protected:
  // Runs once before the first test of the suite. All Routes tests then share this folder and this
  // process, so a test that adds a file must take it away again, and none may stop the program.
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir();
    const std::string base = dir_->path();
    // The placeholder is spelled with one space, none and two on each side, so the index test can
    // show that spacing inside the braces does not matter.
    write(base + "/templates/index.html",
          "<title>Layova {{ version }}</title><p>{{version}}</p><p>{{  version  }}</p>");
    write(base + "/assets/css/main.css", "body { margin: 0 }\n");
    write(base + "/assets/js/main.js", "console.log(1);\n");
    write(base + "/assets/logo.png", std::string("\x89PNG\r\n\x1a\n", 8));
    // The explicit length is needed: the data starts with a zero byte, and a string built from the
    // bare literal would end there and be empty.
    write(base + "/assets/favicon.ico", std::string("\0\0\1\0", 4));
    write(base + "/assets/sub/deep/notes.txt", "deep\n");
    // A relative link target is resolved from the folder that holds the link. This one therefore
    // means "assets/css/main.css", while the next climbs to "config.conf" in the base folder,
    // outside "assets".
    fs::create_symlink("css/main.css", base + "/assets/inner.css");      // stays inside: served
    fs::create_symlink("../config.conf", base + "/assets/escape.css");  // leads out: refused

    const std::string fonts = base + "/Layova-Fonts";
    // Three names carry a font ending, one of them in capitals. "notes.txt" and "z.ttf.bak" are
    // there to be left out of the catalogue: the second contains ".ttf" but does not end with it.
    for (const char* name : {"Brand.TTF", "x.woff2", "y.otf", "notes.txt", "z.ttf.bak"}) {
      write(fonts + "/" + name, std::string("font data of ") + name);
    }
    // A folder named like a font. The catalogue goes by names and lists it, yet a request for it
    // answers 404 because there is no file to send.
    fs::create_directories(fonts + "/set.ttf");
    write(fonts + "/sub/a.ttf", "font a");
    write(fonts + "/readme.txt", "read me");
    fs::create_symlink("/etc/passwd", fonts + "/link.ttf");  // leads out: listed, refused

    // Started after the folder is filled, because the program chooses its resource folder at
    // start. Without a positive port no request could reach it, so the suite gives up here and
    // prints what the program wrote.
    server_ = new testing_support::ServerProcess(base);
    ASSERT_GT(server_->port(), 0) << server_->output();
  }

  static HttpReply request(const std::string& method, const std::string& target,
                           const std::vector<std::string>& headers = {}, const std::string& body = "") {
    return raw_request(server_->port(), method, target, headers, body);
  }

  // The headers are taken by value because multipart_body adds to them the content type that goes
  // with the body it builds. The body must therefore be built before the request is sent, and the
  // caller's list stays unchanged.
  static HttpReply upload(const std::string& filename, const std::string& content,
                          std::vector<std::string> headers = {}) {
    std::string body = testing_support::multipart_body("file", filename, content, headers);
    return request("POST", "/parse", headers, body);
  }
};

// Covers replies that serve something and replies that refuse. Folders, with or without a closing
// slash, count as missing: there is no directory listing under "/assets" or "/Layova-Fonts".
TEST_F(Routes, StatusContentTypeAndCorsOfEveryRoute) {
  struct Case {
    std::string method, target;
    int status;
    std::string content_type;  // prefix; empty: not checked
  } cases[] = {
      {"GET", "/", 200, "text/html"},
      {"GET", "/?x=1", 200, "text/html"},
      {"GET", "/assets/css/main.css", 200, "text/css"},
      {"GET", "/assets/js/main.js", 200, "text/javascript"},
      {"GET", "/assets/logo.png", 200, "image/png"},
      {"GET", "/assets/favicon.ico", 200, "image/vnd.microsoft.icon"},
      {"GET", "/assets/sub/deep/notes.txt", 200, "text/plain"},
      {"GET", "/assets/inner.css", 200, "text/css"},
      {"GET", "/get_fonts", 200, "application/json"},
      {"GET", "/Layova-Fonts/Brand.TTF", 200, "font/ttf"},
      {"GET", "/Layova-Fonts/x.woff2", 200, "font/woff2"},
      {"GET", "/Layova-Fonts/sub/a.ttf", 200, "font/ttf"},
      {"GET", "/Layova-Fonts/readme.txt", 200, "text/plain"},
      {"POST", "/parse", 400, ""},
      {"GET", "/nope", 404, ""},
      {"POST", "/nope", 404, ""},
      {"GET", "/assets", 404, ""},
      {"GET", "/assets/", 404, ""},
      {"GET", "/assets/missing.css", 404, ""},
      {"GET", "/assets/css", 404, ""},
      {"GET", "/get_fonts/", 404, ""},
      {"GET", "/Layova-Fonts/", 404, ""},
      {"GET", "/Layova-Fonts/set.ttf", 404, ""},
      {"GET", "/Layova-Fonts/sub", 404, ""},
      {"GET", "/Layova-Fonts/missing.ttf", 404, ""},
  };
  for (const auto& c : cases) {
    HttpReply r = request(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: "text/html; charset=utf-8" passes for "text/html". An empty prefix matches every
    // value, which is how the error rows skip the check.
    EXPECT_EQ(r.header("content-type").rfind(c.content_type, 0), 0u)
        << c.method << " " << c.target << ": " << r.header("content-type");
    // Checked for the 400 and 404 rows as well: without this header a page of another origin could
    // not read the error reply.
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << c.method << " " << c.target;
  }
}

// A known path asked with the wrong method must be told apart from an unknown one: 405 and a list
// of what it does take, not 404. HEAD goes with GET, so a POST route refuses it too.
TEST_F(Routes, KnownPathWithAnotherMethodIs405WithAllow) {
  struct Case {
    std::string method, target, allow;
  } cases[] = {
      {"GET", "/parse", "POST, OPTIONS"},
      {"HEAD", "/parse", "POST, OPTIONS"},
      {"PUT", "/parse", "POST, OPTIONS"},
      {"GET", "/shutdown", "POST, OPTIONS"},
      {"DELETE", "/shutdown", "POST, OPTIONS"},
      {"POST", "/get_fonts", "GET, HEAD, OPTIONS"},
      {"POST", "/", "GET, HEAD, OPTIONS"},
      {"PATCH", "/", "GET, HEAD, OPTIONS"},
      {"POST", "/assets/css/main.css", "GET, HEAD, OPTIONS"},
      {"DELETE", "/Layova-Fonts/Brand.TTF", "GET, HEAD, OPTIONS"},
  };
  for (const auto& c : cases) {
    // POST requests carry a small body and the other methods none, so the refusal is also tried
    // with unread input waiting.
    HttpReply r = request(c.method, c.target, {}, c.method == "POST" ? "x=1" : "");
    EXPECT_EQ(r.status, 405) << c.method << " " << c.target;
    EXPECT_EQ(r.header("allow"), c.allow) << c.method << " " << c.target;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  }
  // A body sent to a route that does not take it leaves the server in step.
  EXPECT_EQ(request("POST", "/get_fonts", {}, std::string(100000, 'x')).status, 405);
  // After 100000 bytes were sent to a route that refuses them, an ordinary request must still get
  // its normal answer.
  EXPECT_EQ(request("GET", "/get_fonts").status, 200);
}

// Each target is asked twice and the two replies are compared, so no expected type or length is
// written down here. The targets cover the rendered page, generated JSON, an asset and a font.
TEST_F(Routes, HeadAnswersLikeGetWithoutABody) {
  for (const std::string target : {"/", "/get_fonts", "/assets/css/main.css", "/Layova-Fonts/y.otf"}) {
    HttpReply get = request("GET", target);
    HttpReply head = request("HEAD", target);
    EXPECT_EQ(head.status, 200) << target;
    EXPECT_EQ(head.header("content-type"), get.header("content-type")) << target;
    // HEAD announces the length GET would send. For "/assets/css/main.css" that is 19, the 18
    // characters of the rule and its newline, while the body of the HEAD reply stays empty.
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size())) << target;
    EXPECT_EQ(head.header("access-control-allow-origin"), "*") << target;
    EXPECT_EQ(head.body, "") << target;
  }
}

// A browser asks with OPTIONS before a cross-origin request that is not a simple one. The reply
// must name the method and the header asked for, or the browser does not send the real request.
TEST_F(Routes, PreflightOnEveryRoute) {
  struct Case {
    std::string target, method;
  } cases[] = {
      {"/", "GET"},           {"/assets/css/main.css", "GET"}, {"/get_fonts", "GET"},
      {"/Layova-Fonts/y.otf", "GET"}, {"/shutdown", "POST"},   {"/parse", "POST"},
  };
  for (const auto& c : cases) {
    HttpReply r = request("OPTIONS", c.target,
                          {"Origin: http://example.com", "Access-Control-Request-Method: " + c.method,
                           "Access-Control-Request-Headers: content-type"});
    // Any 2xx status satisfies a browser, so the range is checked here and not one number.
    EXPECT_GE(r.status, 200) << c.target;
    EXPECT_LT(r.status, 300) << c.target;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << c.target;
    EXPECT_NE(r.header("access-control-allow-methods").find(c.method), std::string::npos) << c.target;
    EXPECT_NE(r.header("access-control-allow-headers").find("content-type"), std::string::npos) << c.target;
  }
  // An unknown path stays 404 for OPTIONS too; answering every preflight alike would hide a
  // mistyped route.
  EXPECT_EQ(request("OPTIONS", "/nope").status, 404);
}

TEST_F(Routes, IndexRendersTheVersionIntoEveryPlaceholder) {
  HttpReply r = request("GET", "/");
  // The version comes from the header this test is compiled with, so the test and the program it
  // starts must be built from the same sources. The whole page is compared, which also shows that
  // the text around the placeholders is kept.
  const std::string v = layova::kVersion;
  EXPECT_EQ(r.body, "<title>Layova " + v + "</title><p>" + v + "</p><p>" + v + "</p>");
}

// Bodies are compared whole, the PNG signature with its line-end bytes included, so any newline
// conversion or re-encoding on the way out would show.
TEST_F(Routes, FilesAreServedByteForByte) {
  EXPECT_EQ(request("GET", "/Layova-Fonts/Brand.TTF").body, "font data of Brand.TTF");
  EXPECT_EQ(request("GET", "/Layova-Fonts/sub/a.ttf").body, "font a");
  EXPECT_EQ(request("GET", "/Layova-Fonts/readme.txt").body, "read me");
  EXPECT_EQ(request("GET", "/assets/logo.png").body, std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(request("GET", "/assets/inner.css").body, "body { margin: 0 }\n");
  // Percent-encoded names and a normalised path that stays inside.
  EXPECT_EQ(request("GET", "/Layova-Fonts/Brand%2ETTF").body, "font data of Brand.TTF");
  // The dots lead from "sub" back into the fonts folder, so the final path is still inside. What
  // counts is where a path ends up, not whether it contains "..".
  EXPECT_EQ(request("GET", "/Layova-Fonts/sub/../Brand.TTF").body, "font data of Brand.TTF");
}

// The paths leave their folder in different ways: plain dots, percent-encoded dots and slashes, a
// doubled slash that could be read as an absolute path, and links that point outside. The last
// target puts a zero byte into the name.
TEST_F(Routes, PathsLeavingTheirFolderAnswer404) {
  const std::string targets[] = {
      "/Layova-Fonts/../config.conf",
      "/Layova-Fonts/%2e%2e/config.conf",
      "/Layova-Fonts/%2E%2E%2Fconfig.conf",
      "/Layova-Fonts/sub/../../config.conf",
      "/Layova-Fonts/./../config.conf",
      "/Layova-Fonts//etc/passwd",
      "/Layova-Fonts/%2Fetc%2Fpasswd",
      "/Layova-Fonts/link.ttf",
      "/Layova-Fonts/..",
      "/Layova-Fonts/.",
      "/assets/../config.conf",
      "/assets/css/../../config.conf",
      "/assets/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
      "/assets/..%2fconfig.conf",
      "/assets//etc/passwd",
      "/assets/escape.css",
      "/assets/%00main.css",
  };
  // All of them get the same 404 as a missing file, so the reply does not tell whether something
  // exists outside the folder.
  for (const auto& target : targets) {
    HttpReply r = request("GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body.find("LayovaPort"), std::string::npos) << target;
    // The body is searched as well as the status checked. "root:" is the start of a usual line in
    // "/etc/passwd", so finding it would mean the file's text had been sent along with the error.
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << target;
  }
}

TEST_F(Routes, FontCatalogue) {
  HttpReply r = request("GET", "/get_fonts");
  ASSERT_EQ(r.status, 200);
  Json catalogue = Json::parse(r.body);
  // Exactly two keys are allowed, "system" and "custom". The first must equal the fixed list in
  // content and order; the second depends on the folder.
  ASSERT_EQ(catalogue.size(), 2u);
  EXPECT_EQ(catalogue["system"].get<std::vector<std::string>>(), kSystemFonts);
  std::vector<std::string> custom = catalogue["custom"].get<std::vector<std::string>>();
  // Font endings in any case, folders and links included; nothing else.
  EXPECT_EQ(std::set<std::string>(custom.begin(), custom.end()),
            (std::set<std::string>{"Brand.TTF", "x.woff2", "y.otf", "set.ttf", "link.ttf"}));
  // In the order the system lists the folder.
  std::vector<std::string> listed;
  // The folder is read again here and reduced to the names the catalogue gave, keeping the order
  // of the iteration. That order is unspecified, so it cannot be written down as a constant.
  // Comparing vectors also catches a name listed twice, which the set comparison above would hide.
  for (const auto& entry : fs::directory_iterator(server_->base_dir() + "/Layova-Fonts")) {
    std::string name = entry.path().filename().string();
    if (std::find(custom.begin(), custom.end(), name) != custom.end()) listed.push_back(name);
  }
  EXPECT_EQ(custom, listed);

  // Listed anew on every request.
  testing_support::write_file(server_->base_dir() + "/Layova-Fonts/New.Woff", "new");
  custom = Json::parse(request("GET", "/get_fonts").body)["custom"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(custom.begin(), custom.end(), "New.Woff"), custom.end());
  // The folder is shared by the whole suite, so the added font is removed to leave it as it was
  // set up.
  fs::remove(server_->base_dir() + "/Layova-Fonts/New.Woff");
}

// A project is passed through as text and not written out anew: a success field is put in before
// the closing brace and the rest stays as uploaded. Hence "1.10" keeps its zero and a 30-digit
// number its digits, which a parse and dump through doubles would lose.
TEST_F(Routes, ProjectBranch) {
  struct Case {
    const char* what;
    std::string filename, content;
    int status;
    std::string body;  // exact reply; empty: an error reply is checked instead
  } cases[] = {
      {"success added", "Project.LAYOVA", R"({"layers": []})", 200, R"({"layers": [],"success":true})"},
      {"success added to an empty object", "p.json", "{ }\n", 200, R"({ "success":true})"},
      {"success kept, the rest unchanged", "p.json", R"({"success": false, "layers": [{"id": "a", "opacity": 0.5}], "v": 2})",
       200, R"({"success": false, "layers": [{"id": "a", "opacity": 0.5}], "v": 2})"},
      {"a nested success does not count", "p.json", R"({"a": {"success": 1}})", 200,
       R"({"a": {"success": 1},"success":true})"},
      {"numbers of any length pass unchanged", "p.json", R"({"n": 123456789012345678901234567890, "f": 1.10})", 200,
       R"({"n": 123456789012345678901234567890, "f": 1.10,"success":true})"},
      {"non-ASCII text passes", "p.layova", "{\"name\": \"caf\xc3\xa9 \\u00e9\"}", 200,
       "{\"name\": \"caf\xc3\xa9 \\u00e9\",\"success\":true}"},
      {"byte order mark dropped", "p.json", "\xEF\xBB\xBF{\"a\": 1}\r\n", 200, R"({"a": 1,"success":true})"},
      {"array", "p.json", "[1, 2]", 500, ""},
      {"string", "p.json", R"("text")", 500, ""},
      {"number", "p.json", "42", 500, ""},
      {"null", "p.json", "null", 500, ""},
      {"empty", "p.json", "", 500, ""},
      {"not JSON", "p.layova", "{\"layers\": [", 500, ""},
      {"invalid UTF-8", "p.json", "{\"name\": \"\xff\xfe\"}", 500, ""},
      {"text after the object", "p.json", R"({"a": 1} {"b": 2})", 500, ""},
      {"nested too deep", "p.json", "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}", 500, ""},
  };
  // The rows with a body show the edge cases of the insertion. An empty object gets no comma, a
  // top-level "success" is left alone even when false, and a byte order mark and trailing line
  // ends are dropped.
  for (const auto& c : cases) {
    HttpReply r = upload(c.filename, c.content);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.what;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.what;
      // The exact text is checked above; this makes sure that the expected text is itself valid
      // JSON, so a slip in the table cannot pass.
      EXPECT_TRUE(Json::accept(r.body)) << c.what;
      // Rows with an expected body end here. The checks below are for the rows whose body was left
      // empty, all of them inputs that are refused.
      continue;
    }
    Json reply = Json::parse(r.body);
    // An error reply has exactly three fields: "success", "code" and "error". A field added to the
    // reply must be added to this count.
    ASSERT_EQ(reply.size(), 3u) << c.what;
    EXPECT_EQ(reply["success"], false) << c.what;
    EXPECT_EQ(reply["code"], "bad_project") << c.what;
    std::string error = reply["error"].get<std::string>();
    EXPECT_FALSE(error.empty()) << c.what;
    // Other uploads put "Failed: " or "Import Error: " before the message. Project errors carry
    // neither, so the search must not find them at position 0.
    EXPECT_NE(error.rfind("Failed: ", 0), 0u) << c.what << ": no prefix";
    EXPECT_NE(error.rfind("Import Error: ", 0), 0u) << c.what << ": no prefix";
  }
}

// The same useless bytes are sent under each name, so the prefix of the message tells which branch
// the ending chose. JPG, JPEG and PNG reach the image import in any case of letters; every other
// name here, the empty one included, gets "Failed: ". "png" without a dot is a name and not an
// ending.
TEST_F(Routes, UploadsGoByTheirLowerCasedEnding) {
  struct Case {
    std::string filename, prefix;
  } cases[] = {
      {"photo.JPG", "Import Error: "}, {"photo.jpeg", "Import Error: "}, {"a.PNG", "Import Error: "},
      {"photo.jpe", "Failed: "},       {"image.gif", "Failed: "},        {"layers.psb", "Failed: "},
      {"layers.psd", "Failed: "},      {"noending", "Failed: "},         {"", "Failed: "},
      {"png", "Failed: "},
  };
  for (const auto& c : cases) {
    HttpReply r = upload(c.filename, "these bytes are no image");
    EXPECT_EQ(r.status, 500) << c.filename;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.filename;
    Json reply = Json::parse(r.body);
    EXPECT_EQ(reply["success"], false) << c.filename;
    EXPECT_EQ(reply["error"].get<std::string>().rfind(c.prefix, 0), 0u) << c.filename << ": " << reply["error"];
  }
}

TEST_F(Routes, ParseWithoutAFileFieldIs400) {
  std::vector<std::string> headers;
  // The body is well formed and its content would be a valid project, but the field is called
  // "upload". The 400 therefore comes from the missing "file" field alone.
  std::string other = testing_support::multipart_body("upload", "p.json", "{}", headers);
  EXPECT_EQ(request("POST", "/parse", headers, other).status, 400);
  EXPECT_EQ(request("POST", "/parse", {"Content-Type: application/json"}, R"({"file": 1})").status, 400);
  EXPECT_EQ(request("POST", "/parse", {"Content-Type: application/x-www-form-urlencoded"}, "file=1").status, 400);
  EXPECT_EQ(request("POST", "/parse").status, 400);
  // The content type promises parts separated by "x" and the body has none. That counts as a
  // request without the field, not as a server failure.
  EXPECT_EQ(request("POST", "/parse", {"Content-Type: multipart/form-data; boundary=x"}, "garbage").status, 400);
}

TEST_F(Routes, JsonRepliesAreNeverCompressed) {
  // Megabytes of Base64-like text, as a layer document carries.
  std::string big(4 << 20, 'A');
  // Every seventh character is replaced, for example index 7 by 'h' and index 28 by 'c' (28 % 26 =
  // 2), so the text is not one long run of the same letter. It stays easy to compress, which makes
  // a compressing server show itself.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  Json project = {{"layers", Json::array({Json{{"image", "data:image/png;base64," + big}}})}};
  HttpReply r = upload("big.layova", project.dump(), {"Accept-Encoding: gzip, deflate, br"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-encoding"), "");
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  // The last character of the dump is the closing brace, so inserting at size - 1 puts the field
  // just inside the object. The comma comes first because the object already has "layers".
  EXPECT_EQ(r.body, project.dump().insert(project.dump().size() - 1, ",\"success\":true"));

  HttpReply fonts = request("GET", "/get_fonts", {"Accept-Encoding: gzip, deflate, br"});
  EXPECT_EQ(fonts.header("content-encoding"), "");
  EXPECT_EQ(Json::parse(fonts.body)["system"].size(), 14u);
}

// A web page can point its own host name at this machine, and the browser then treats the program
// as that page's origin. The Host header still carries the foreign name, so only the loopback
// names with the right port are let through. Letter case does not matter, as "LocalHost" shows.
TEST_F(Routes, RequestsMustNameThisServerAsTheirHost) {
  const std::string port = std::to_string(server_->port());
  const std::pair<std::string, int> cases[] = {
      {"Host: 127.0.0.1:" + port, 200},
      {"Host: LocalHost:" + port, 200},
      {"Host: evil.example:" + port, 403},  // a rebound name
      {"Host: 127.0.0.1", 403},             // the port is part of the name
      {"Host: 127.0.0.1:" + std::to_string(server_->port() + 1), 403},
      {"Host: 127.0.0.1:" + port + "x", 403},
      {"Host: 127.0.0.2:" + port, 403},
      {"Host:", 403},
  };
  for (const auto& [host, status] : cases) {
    for (const char* method : {"GET", "OPTIONS"}) {
      HttpReply r = request(method, "/get_fonts", {host});
      // The method is a plain character pointer, so it is turned into a string to compare text and
      // not addresses. For an accepted host GET expects 200 and OPTIONS 204; for a refused one
      // both expect 403.
      EXPECT_EQ(r.status, method == std::string("GET") ? status : (status == 200 ? 204 : 403)) << method << " " << host;
      if (status == 403) {
        EXPECT_EQ(r.header("content-type"), "application/json") << host;
        EXPECT_NE(r.body.find("the Host header must name this server"), std::string::npos) << r.body;
      }
    }
  }
  // Refused before anything runs: no upload is read, no spool file made.
  std::vector<std::string> headers = {"Host: evil.example:" + port};
  // The content is only the four-byte signature of a PSD, which the import would answer with 500.
  // Getting 403 shows that the host was judged first.
  std::string body = testing_support::multipart_body("file", "a.psd", "8BPS", headers);
  EXPECT_EQ(request("POST", "/parse", headers, body).status, 403);
}

// The origin must match in scheme, host and port together. The list has a foreign host, a name
// that merely begins with the right address and port, the "null" a browser sends for an opaque
// origin, the wrong scheme and the wrong port.
TEST_F(Routes, StopRequestsFromAnotherSitesPageAreRefused) {
  const std::string port = std::to_string(server_->port());
  for (const std::string& origin : std::vector<std::string>{"http://evil.example", "http://127.0.0.1:" + port + ".evil.example", "null",
                                   "https://127.0.0.1:" + port, "http://127.0.0.1:1"}) {
    HttpReply r = request("POST", "/shutdown", {"Origin: " + origin});
    EXPECT_EQ(r.status, 403) << origin;
    EXPECT_NE(r.body.find("another site"), std::string::npos) << r.body;
  }
  // Uploads stay open to every origin, as the page's CORS rules say.
  std::vector<std::string> headers = {"Origin: http://evil.example"};
  // The request takes its headers by reference, so the content type that multipart_body adds while
  // the arguments are evaluated is already there when the request is sent.
  EXPECT_EQ(request("POST", "/parse", headers, testing_support::multipart_body("file", "p.json", "{}", headers)).status,
            200);
  // A refusal that still stopped the program would pass the status checks above. This request
  // would then fail, as would the tests that follow on the same process.
  EXPECT_EQ(request("GET", "/get_fonts").status, 200) << "the program must still run";
}

// A request each route of the table can be asked with: its path, a group filled in
// (`kept`: the id of a document whose pictures the program keeps, and one of its layers).
std::string sample_target(const std::string& path, const std::pair<std::string, std::string>& kept) {
  const std::map<std::string, std::string> samples = {
      {"/assets/(.+)", "/assets/css/main.css"},
      {"/Layova-Fonts/(.+)", "/Layova-Fonts/y.otf"},
      {"/picture/([0-9a-f]{32})", "/picture/" + kept.first},
      {"/picture/([0-9a-f]{32})/([A-Za-z0-9_]{1,64})/([0-9]{1,2})", "/picture/" + kept.first + "/" + kept.second + "/1"},
      {"/picture/([0-9a-f]{32})/close", "/picture/" + kept.first + "/close"},
      {"/first_picture/([0-9a-f]{32})", "/first_picture/" + std::string(32, 'f')},
  };
  auto it = samples.find(path);
  if (it != samples.end()) return it->second;
  // A path without a group can be requested as it stands. One with a group and no sample fails
  // here with a hint, so a new route cannot slip through with its pattern sent as a literal path.
  EXPECT_EQ(path.find('('), std::string::npos) << path << ": give the test a sample request for this route";
  return path;
}

// Routes that write to disk, end the program or read the page's pictures, as the
// README's Routes section lists them.
const std::set<std::string> kWritingRoutes = {"/shutdown", "/upload_font", "/picture/([0-9a-f]{32})",
                                              "/picture/([0-9a-f]{32})/([A-Za-z0-9_]{1,64})/([0-9]{1,2})",
                                              "/picture/([0-9a-f]{32})/close", "/first_picture/([0-9a-f]{32})"};

// Every entry of the route table, asked the ways its entry says it must answer.
TEST_F(Routes, EveryRouteOfTheTableKeepsItsMethodsHostAndOriginRules) {
  // The table is built inside the test with default settings, while the requests go to the running
  // program. The test therefore also checks that the program really serves what the table says.
  const std::vector<layova::Route> table = layova::route_table(layova::AppSettings{});
  std::set<std::string> paths;
  // Inserting into the set reports false for a path already in it. Each path has one entry and so
  // one method, which is what makes a single Allow list per path possible.
  for (const layova::Route& route : table) EXPECT_TRUE(paths.insert(route.path).second) << route.path << " twice";
  // Each route the README documents is in the table.
  for (const char* documented : {"/", "/assets/(.+)", "/get_fonts", "/Layova-Fonts/(.+)", "/parse", "/parse_binary",
                                 "/shutdown", "/render", "/render_text", "/get_type_fonts", "/upload_font", "/save_psd",
                                 "/picture/([0-9a-f]{32})", "/picture/([0-9a-f]{32})/close",
                                 "/picture/([0-9a-f]{32})/([A-Za-z0-9_]{1,64})/([0-9]{1,2})",
                                 "/first_picture/([0-9a-f]{32})", "/replace_contents"})
    EXPECT_EQ(paths.count(documented), 1u) << documented;

  const std::string port = std::to_string(server_->port());
  const std::string foreign_origin = "Origin: http://evil.example";
  // A document whose pictures are kept, for the routes that answer them.
  std::vector<std::string> upload_headers;
  auto gray = testing_support::read_file(testing_support::corpus_path("gray1.psd"));
  std::string body = testing_support::multipart_body("file", "gray1.psd", std::string(gray.begin(), gray.end()), upload_headers);
  // The picture routes answer 200 only for something the program holds, so a document is uploaded
  // before the loop. The "first" id of 32 times 'f' is the one sample_target uses for
  // "/first_picture", and the two must stay the same.
  HttpReply binary = request("POST", "/parse_binary?levels=1&first=" + std::string(32, 'f') + "&side=64", upload_headers, body);
  std::pair<std::string, std::string> kept{binary.header("x-layova-pictures"), ""};
  // The id comes back in a header and has the 32 characters the picture patterns ask for. Without
  // it the sample paths would match no route, so the test stops here.
  ASSERT_EQ(kept.first.size(), 32u) << "no pictures kept";
  // The layer id is assigned by the program, so it is read from the description of the kept
  // pictures and not written down.
  kept.second = Json::parse(request("GET", "/picture/" + kept.first).body)["layers"][0]["id"];
  // A POST route with the origin rule, such as "/shutdown", is not really run in this loop: it
  // gets wrong methods, a foreign Host, a foreign Origin or a preflight. This is why the shared
  // program survives the walk through the table.
  for (const layova::Route& route : table) {
    const std::string target = sample_target(route.path, kept);
    const bool get = route.method == layova::Route::Method::kGet;
    const std::string allow = get ? "GET, HEAD, OPTIONS" : "POST, OPTIONS";
    EXPECT_EQ(layova::allowed_methods(route), allow) << target;
    SCOPED_TRACE(target);

    // Every method the route does not take: 405 with the route's Allow list.
    for (const std::string method : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"}) {
      // Methods in the Allow list are skipped by a text search. This works because none of the six
      // names is part of another or of "OPTIONS".
      if (allow.find(method) != std::string::npos) continue;
      HttpReply r = request(method, target, {}, method == "POST" ? "x=1" : "");
      EXPECT_EQ(r.status, 405) << method;
      EXPECT_EQ(r.header("allow"), allow) << method;
      EXPECT_EQ(r.header("access-control-allow-origin"), "*") << method;
    }

    // HEAD where GET is allowed: GET's status and headers, no body.
    if (get) {
      // These requests carry no Origin header. GET routes with the origin rule must answer them
      // too, since the rule turns away foreign origins and not callers that send none.
      HttpReply g = request("GET", target);
      HttpReply head = request("HEAD", target);
      EXPECT_EQ(g.status, 200);
      EXPECT_EQ(head.status, g.status);
      EXPECT_EQ(head.header("content-type"), g.header("content-type"));
      EXPECT_EQ(head.header("content-length"), std::to_string(g.body.size()));
      EXPECT_EQ(head.body, "");
    }

    // A foreign Host: refused before the route runs, whatever the method.
    const std::string own_method = get ? "GET" : "POST";
    // A POST is sent here without a body, which the handler would answer differently. The 403 with
    // the code "forbidden" shows that the Host check comes before any look at the content.
    HttpReply foreign = request(own_method, target, {"Host: evil.example:" + port});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(Json::parse(foreign.body).value("code", ""), "forbidden") << foreign.body;

    // The Origin rule: another site's page may not use a route that writes or stops,
    // and may use every other one.
    EXPECT_EQ(route.same_origin, kWritingRoutes.count(route.path) == 1);
    HttpReply from_elsewhere = request(own_method, target, {foreign_origin});
    if (route.same_origin) {
      EXPECT_EQ(from_elsewhere.status, 403);
      EXPECT_NE(from_elsewhere.body.find("another site"), std::string::npos) << from_elsewhere.body;
      EXPECT_EQ(Json::parse(from_elsewhere.body).value("code", ""), "forbidden");
      // A preflight is still answered: the refusal comes with the request itself.
      EXPECT_EQ(request("OPTIONS", target, {foreign_origin, "Access-Control-Request-Method: POST"}).status, 204);
    } else {
      // Anything but 403 will do, since the request may still lack what the route needs. "/parse"
      // without a body, for instance, answers 400.
      EXPECT_NE(from_elsewhere.status, 403) << from_elsewhere.body;
    }
  }
  // The program's own page may use a writing route ("/shutdown" is tried in RoutesStop).
  EXPECT_EQ(request("POST", "/upload_font", {"Origin: http://127.0.0.1:" + port, "Content-Type: application/json"}, "{}").status,
            400);
  EXPECT_EQ(request("GET", "/get_fonts").status, 200) << "the program must still run";
}

// A POST "/save_psd": the document in "file" and the edits JSON in "edits".
HttpReply save_request(int port, const std::string& filename, const std::string& document, const std::string& edits) {
  const std::string boundary = "----layova-save-boundary-Q2x9";
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                     "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + document + "\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"edits\"\r\nContent-Type: application/json\r\n\r\n" +
                     edits + "\r\n--" + boundary + "--\r\n";
  return raw_request(port, "POST", "/save_psd", {"Content-Type: multipart/form-data; boundary=" + boundary}, body);
}

TEST_F(Routes, SavePsdAnswersTheDocumentWithTheEditsWrittenIntoIt) {
  const std::string path = testing_support::corpus_path("group.psd");
  const std::vector<uint8_t> original_bytes = testing_support::read_file(path);
  const std::string original(original_bytes.begin(), original_bytes.end());
  // The import runs in the test process, not over HTTP, to get the layer ids and fields the edits
  // refer to. The program must give the same ids when it reads the same bytes, or the save below
  // could not match them.
  layova::Reply imported = layova::with_json_body(layova::import_psd_file(path));
  ASSERT_EQ(imported.status, 200);
  Json document = Json::parse(imported.body.dump());
  // The pictures are removed from each layer before the document is sent back as edits. The save
  // has to take a layer without them as unchanged, as the byte comparison below proves.
  for (Json& l : document["layers"]) l.erase("image"), l.erase("thumbnail");
  // The rename and the unknown id below both use layer 0, so an empty list has to end the test
  // here.
  ASSERT_FALSE(document["layers"].empty());

  // Nothing edited: the original, byte for byte, as an attachment of its own name.
  HttpReply same = save_request(server_->port(), "group.psd", original, Json{{"document", document}}.dump());
  ASSERT_EQ(same.status, 200) << same.body.substr(0, 300);
  EXPECT_EQ(same.header("content-type"), "image/vnd.adobe.photoshop");
  EXPECT_EQ(same.header("content-length"), std::to_string(original.size()));
  EXPECT_NE(same.header("content-disposition").find("attachment; filename=\"group.psd\""), std::string::npos)
      << same.header("content-disposition");
  // Compared as a plain truth value so that a mismatch prints this sentence and not two whole
  // binary files.
  EXPECT_TRUE(same.body == original) << "an unedited save must give the original bytes back";

  // A rename: the file read again has the new name on that layer.
  Json renamed = document;
  // The name mixes umlauts, a dash and a Chinese character, so it survives only if the file stores
  // it as Unicode.
  renamed["layers"][0]["name"] = "Größe – 大";
  HttpReply saved = save_request(server_->port(), "group.psd", original,
                                 Json{{"document", renamed}, {"imported", document}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body.substr(0, 300);
  // The saved bytes are opened with the PSD library directly, so the check does not rest on the
  // import that produced the document.
  auto reread = psd::Document::open_memory(std::vector<uint8_t>(saved.body.begin(), saved.body.end()));
  bool found = false;
  // The layers are searched by name, so the test does not depend on the order of the file's layers
  // being that of the JSON list.
  for (psd::Layer* l : reread->walk()) found = found || l->name() == "Größe – 大";
  EXPECT_TRUE(found) << "the renamed layer is not in the saved file";

  // Requests that cannot be saved: 400 with a reason and a code.
  Json unknown = document;
  // The id has a plausible form but belongs to no layer of this document. The edit must be refused
  // as a whole and the reply must name the id.
  unknown["layers"][0]["id"] = "layer_9999_1";
  struct Case {
    const char* what;
    std::string filename, edits;
    const char* says;
  } cases[] = {
      {"malformed edits", "group.psd", R"({"document": {"layers": [)", "no JSON object"},
      {"no document", "group.psd", R"({"imported": {}})", "\"document\""},
      {"unknown layer id", "group.psd", Json{{"document", unknown}}.dump(), "layer_9999_1"},
      {"not a document", "photo.png", Json{{"document", document}}.dump(), "PSD or PSB"},
  };
  for (const Case& c : cases) {
    // The original PSD bytes are sent in every case, also under "photo.png". That row is therefore
    // refused for its name and not for its content.
    HttpReply r = save_request(server_->port(), c.filename, original, c.edits);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    // With the last argument false, a bad text gives a discarded value instead of an exception.
    // The next check then fails with the reply printed.
    Json body = Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << c.what << ": " << r.body;
    // The default is the opposite of what is expected, so a reply without the field fails as well.
    // The empty defaults below work the same way.
    EXPECT_EQ(body.value("success", true), false) << c.what;
    EXPECT_EQ(body.value("code", ""), "bad_request") << c.what;
    EXPECT_NE(body.value("error", "").find(c.says), std::string::npos) << c.what << ": " << r.body;
    EXPECT_NE(body.value("error", "").find(c.filename), std::string::npos) << c.what << ": the file is named";
  }
  // No field "edits": a reason, not a crash.
  std::vector<std::string> headers;
  std::string only_file = testing_support::multipart_body("file", "group.psd", original, headers);
  HttpReply no_edits = request("POST", "/save_psd", headers, only_file);
  EXPECT_EQ(no_edits.status, 400);
  EXPECT_NE(no_edits.body.find("edits"), std::string::npos) << no_edits.body;
}

// A PNG header declaring a w x h picture and nothing more.
std::string png_header(uint32_t w, uint32_t h) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (uint32_t v : {w, h})
    for (int k = 3; k >= 0; --k) png.push_back(static_cast<uint8_t>(v >> (8 * k)));
  // The rest of the chunk data: 8 bits per channel, colour type 6 for RGBA, then the standard
  // compression and filter methods and no interlacing.
  for (uint8_t b : {8, 6, 0, 0, 0}) png.push_back(b);
  // The checksum covers the type and the data but not the length, so it starts at offset 12 and
  // runs over 4 + 13 = 17 bytes. It has to be right, or a reader could reject the header as
  // damaged before it looks at the size.
  uint32_t crc = static_cast<uint32_t>(crc32(0, &png[12], 17));
  for (int k = 3; k >= 0; --k) png.push_back(static_cast<uint8_t>(crc >> (8 * k)));
  return std::string(png.begin(), png.end());
}

std::string psd_bytes(const psd_fixture::DocSpec& spec) {
  std::vector<uint8_t> b = psd_fixture::write(spec);
  return std::string(b.begin(), b.end());
}

// Bad inputs through the real routes: each gives its status, its code and a message
// naming the uploaded file.
TEST_F(Routes, BadInputsAnswerTheirCodeAndNameTheFile) {
  psd_fixture::DocSpec doc;
  // One valid document is the base for the PSD rows. Each of them changes a single thing, so the
  // code in the reply can be put down to that change.
  doc.layers.push_back(psd_fixture::flat_layer(4, 3, 128, 255));
  const std::string whole = psd_bytes(doc);
  psd_fixture::DocSpec cmyk_like = doc;
  cmyk_like.mode = 5;  // no colour mode of the format
  psd_fixture::DocSpec depth = doc;
  // The format knows depths of 1, 8, 16 and 32 bits, so 7 cannot be valid.
  depth.depth = 7;
  // The header's height and width (big-endian at 14 and 18) far over the format's limit.
  std::string huge = whole;
  // Both fields become 0x00100000, which is 1048576 pixels, while even the large variant of the
  // format ends at 300000. The explicit length of 4 is needed because the literal begins with a
  // zero byte.
  for (int at : {14, 18}) huge.replace(at, 4, std::string("\x00\x10\x00\x00", 4));

  struct Case {
    const char* what;
    const char* path;
    std::string filename, content;
    int status;
    std::string code;
  } cases[] = {
      {"truncated PSD", "/parse", "cut.psd", whole.substr(0, whole.size() / 2), 500, "truncated"},
      {"unknown colour mode", "/parse_binary", "mode.psd", psd_bytes(cmyk_like), 500, "unsupported"},
      {"unknown depth", "/parse", "depth.psd", psd_bytes(depth), 500, "unsupported"},
      {"huge canvas", "/parse", "huge.psb", huge, 500, "too_large"},
      {"not a document", "/parse", "notes.psd", "These are notes, no Photoshop document.\n", 500, "not_a_document"},
      {"empty document", "/parse", "empty.psd", "", 500, "not_a_document"},
      {"bad image", "/parse", "photo.png", "no picture in here", 500, "bad_image"},
      {"truncated image", "/parse_binary", "photo.jpg", "\xFF\xD8\xFF", 500, "bad_image"},
      {"image too large", "/parse", "wide.png", png_header(20000, 20000), 500, "too_large"},
      {"project not JSON", "/parse", "saved.layova", "{\"layers\": [", 500, "bad_project"},
      {"project not an object", "/parse_binary", "saved.json", "[1, 2]", 500, "bad_project"},
      {"project too deep", "/parse", "deep.json", "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}", 500,
       "bad_project"},
      {"bad font file", "/upload_font", "brand.ttf", "these bytes are no font", 400, "font_refused"},
  };
  // The rows go through "/parse", "/parse_binary" and "/upload_font", which share one form of
  // error reply. The code names the cause and the status depends on the route: 500 for the
  // imports, 400 for the font.
  for (const Case& c : cases) {
    // A fresh list for each case, because multipart_body adds its content type to it and a
    // leftover from the previous case would be sent as well.
    std::vector<std::string> headers;
    std::string body = testing_support::multipart_body("file", c.filename, c.content, headers);
    HttpReply r = request("POST", c.path, headers, body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.what;
    Json reply = Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << c.what << ": " << r.body;
    EXPECT_EQ(reply["success"], false) << c.what;
    const std::string error = reply.value("error", "");
    EXPECT_NE(error.find(c.filename), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(reply.value("code", ""), c.code) << c.what << ": " << error;
  }
}

// Each code of the PSD library has its reply code, and every code its name and words.
TEST(ErrorCodes, PsdLibraryCodesMapOntoTheReplyCodes) {
  const std::pair<psd::ErrorCode, const char*> kMap[] = {
      {psd::ErrorCode::Truncated, "truncated"},   {psd::ErrorCode::Unsupported, "unsupported"},
      {psd::ErrorCode::TooLarge, "too_large"},    {psd::ErrorCode::NotADocument, "not_a_document"},
      {psd::ErrorCode::Damaged, "damaged"},       {psd::ErrorCode::Io, "io"},
  };
  for (const auto& [psd_code, name] : kMap) {
    // The library error is made by hand with a known code, so the mapping is tested without a file
    // for each failure. The message must pass unchanged behind the prefix, since it tells where
    // the file is broken.
    layova::Reply reply = layova::failure_reply("Failed: ", psd::Error("layer 3: what went wrong", psd_code));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body["code"], name);
    EXPECT_EQ(reply.body["error"], "Failed: layer 3: what went wrong");
  }
  std::set<std::string> names;
  // Walks the enum by number from 0 to kInternal. This covers every code as long as the values
  // have no gaps and kInternal stays last, so new codes belong before it. The set catches two
  // codes with the same name.
  for (int k = 0; k <= static_cast<int>(layova::ErrorCode::kInternal); ++k) {
    auto code = static_cast<layova::ErrorCode>(k);
    EXPECT_TRUE(names.insert(std::string(layova::error_code_name(code))).second) << k;
    EXPECT_FALSE(layova::error_words(code).empty()) << k;
  }
  EXPECT_EQ(layova::error_code_of(std::runtime_error("x")), layova::ErrorCode::kInternal);
  // Running out of memory is reported as an input that is too large, not as an internal error.
  EXPECT_EQ(layova::error_code_of(std::bad_alloc()), layova::ErrorCode::kTooLarge);
}

TEST(RoutesStop, TheOwnPageAndCallersWithoutOriginMayStopTheProgram) {
  // The own page may be opened under either loopback name, so both count as its origin. The empty
  // entry stands for a caller such as a command line tool that sends no Origin header.
  for (const char* origin : {"", "http://localhost:", "http://127.0.0.1:"}) {
    // A new program for each round, because the request ends it; the suite's shared one cannot be
    // used. The folder is declared first and so is removed after the server object is gone.
    testing_support::TempDir dir;
    testing_support::ServerProcess server(dir.path());
    std::vector<std::string> headers;
    // The port is known only once the program runs, so the origins in the list end with the colon
    // and the number is added here.
    if (*origin) headers.push_back(std::string("Origin: ") + origin + std::to_string(server.port()));
    HttpReply r = raw_request(server.port(), "POST", "/shutdown", headers);
    EXPECT_EQ(r.status, 200) << origin;
    // The reply has to arrive before the program ends, and the exit has to be a regular one with
    // code 0.
    EXPECT_EQ(server.wait_exit(5000), 0) << origin;
  }
}

// Failures that escape a handler: the server's bare 500, no details.
TEST(RoutesFailing, UnreadableFontsFolderAndMissingTemplateAnswerBare500) {
  testing_support::TempDir dir;
  // The template must exist when the program starts, since the resource folder is chosen then.
  // Listing the fonts fails later because the path is a plain file and not a folder.
  write(dir.path() + "/templates/index.html", "x");
  write(dir.path() + "/Layova-Fonts", "a file where the fonts folder belongs");
  testing_support::ServerProcess server(dir.path());
  ASSERT_GT(server.port(), 0);
  // The resource folder was chosen at start; its template goes away now.
  fs::remove(dir.path() + "/templates/index.html");
  for (const std::string target : {"/get_fonts", "/"}) {
    HttpReply r = raw_request(server.port(), "GET", target);
    EXPECT_EQ(r.status, 500) << target;
    // The header must be on this reply too, although it does not come from the route's handler.
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << target;
    // A file system error usually carries the path it failed on. Neither the body nor any header
    // may pass such a name on to the client, so both names are searched for in both replies.
    EXPECT_EQ(r.body.find("Layova-Fonts"), std::string::npos) << target << ": " << r.body;
    EXPECT_EQ(r.body.find("index.html"), std::string::npos) << target << ": " << r.body;
    for (const auto& [name, value] : r.headers) {
      EXPECT_EQ(value.find("Layova-Fonts"), std::string::npos) << name;
      EXPECT_EQ(value.find("index.html"), std::string::npos) << name;
    }
  }
}

}  // namespace
