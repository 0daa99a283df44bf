// Host.Web.test.cpp - the files below "WebRoot" and "WebStatic" as a browser gets them with curl
// from a real node: served with their type, a folder's index, nothing outside the folders (no
// "..", no encoded "..", no link out), the page "Web404" with status 404 for a file that is not
// there and a JSON 404 without one, and without credentials a failed login and nothing served
// while the anonymous login is off, the files served once it is on.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Variant.h"
#include "HostNode.h"
#include "Socket.ClientConnection.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

class HostWeb : public ::testing::Test {
protected:
  static void SetUpTestSuite() { THostNode::RegisterClientTables(); }
};

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The folders of a node's web files, made before it starts.
struct TWebFolders {
  explicit TWebFolders(const std::string& base) : Root(base + "/webroot"), Static(base + "/webstatic") {
    fs::create_directories(Root + "/sub");
    fs::create_directories(Static);
    std::ofstream(Root + "/index.html") << "<h1>home</h1>";
    std::ofstream(Root + "/sub/style.css") << "body{}";
    std::ofstream(Root + "/missing.html") << "<p>gone</p>";
    std::ofstream(Static + "/app.js") << "let a=1;";
    std::ofstream(base + "/secret.txt") << "SECRET";
    fs::create_symlink(base + "/secret.txt", Root + "/link.txt");
  }
  std::string Root, Static;
};

// What one GET answered.
struct TGot {
  std::string Status, Type, Body;
};

class TBrowser {
public:
  explicit TBrowser(const THostNode& node, bool credentials = true) : fNode(node) {
    fBody = node.Folder() + "/body";
    fConfig = node.Folder() + "/curl.conf";
    // The password goes to curl in a file, never on a command line.
    if (credentials) std::ofstream(fConfig) << "user = \"root:" << node.RootPassword() << "\"\n";
    fCredentials = credentials;
  }
  TGot Get(const std::string& path) const {
    fs::remove(fBody);
    const std::string out = Shell("curl -sS --path-as-is --max-time 20 --cacert " + fNode.CertificateFile() +
                                  (fCredentials ? " -K " + fConfig : std::string()) + " -o " + fBody +
                                  " -w '%{http_code} %{content_type}' 'https://127.0.0.1:" +
                                  std::to_string(fNode.Port()) + path + "'");
    const size_t blank = out.find(' ');
    return {out.substr(0, blank), blank == std::string::npos ? std::string() : out.substr(blank + 1),
            FileText(fBody)};
  }

private:
  const THostNode& fNode;
  std::string fBody, fConfig;
  bool fCredentials = true;
};

std::string Config(const TWebFolders& web, const std::string& page) {
  return "WebRoot=" + web.Root + "\nWebStatic=" + web.Static + "\n" + (page.empty() ? "" : "Web404=" + page + "\n");
}

TEST_F(HostWeb, FilesBelowTheFoldersAreServedAndNothingOutsideThem) {
  // A node never started lends its private folder, removed with it, to the web folders.
  THostNode scratch;
  TWebFolders web(scratch.Folder());
  THostNode node({.ExtraConfig = Config(web, "missing.html")});
  node.Start();
  TBrowser browser(node);

  TGot home = browser.Get("/index.html");
  EXPECT_EQ(home.Status, "200");
  EXPECT_EQ(home.Body, "<h1>home</h1>");
  EXPECT_NE(home.Type.find("text/html"), std::string::npos) << home.Type;
  // A folder serves its index.
  EXPECT_EQ(browser.Get("/").Body, "<h1>home</h1>");
  TGot style = browser.Get("/sub/style.css");
  EXPECT_EQ(style.Status, "200");
  EXPECT_EQ(style.Body, "body{}");
  EXPECT_NE(style.Type.find("text/css"), std::string::npos) << style.Type;
  TGot script = browser.Get("/web/app.js");
  EXPECT_EQ(script.Status, "200");
  EXPECT_EQ(script.Body, "let a=1;");
  // The static folder's files are not the root's, nor the reverse.
  EXPECT_EQ(browser.Get("/app.js").Status, "404");
  EXPECT_EQ(browser.Get("/web/index.html").Status, "404");

  // Outside the folders, by "..", an encoded "..", an absolute name or a link: the 404 page.
  for (const char* path : {"/../secret.txt", "/sub/../../secret.txt", "/%2e%2e/secret.txt", "/web/../secret.txt",
                           "/web/%2E%2E/webroot/index.html", "/link.txt", "//etc/passwd", "/nothing.html"}) {
    SCOPED_TRACE(path);
    TGot got = browser.Get(path);
    EXPECT_EQ(got.Status, "404");
    EXPECT_EQ(got.Body, "<p>gone</p>");
    EXPECT_EQ(got.Body.find("SECRET"), std::string::npos);
  }
  EXPECT_EQ(node.Stop(), 0);
}

TEST_F(HostWeb, WithoutAPageOrAFolderAMissingFileIsAJSON404) {
  // A node never started lends its private folder, removed with it, to the web folders.
  THostNode scratch;
  TWebFolders web(scratch.Folder());
  struct TCase {
    const char* Name;
    std::string Extra;
    const char* Path;
  } cases[] = {
      {"no Web404", Config(web, ""), "/nothing.html"},
      {"a Web404 that is not there", Config(web, "absent.html"), "/nothing.html"},
      {"no WebRoot", "", "/index.html"},
      {"no WebStatic", "WebRoot=" + web.Root + "\n", "/web/app.js"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THostNode node({.ExtraConfig = c.Extra});
    node.Start();
    TGot got = TBrowser(node).Get(c.Path);
    EXPECT_EQ(got.Status, "404");
    EXPECT_NE(got.Type.find("application/json"), std::string::npos) << got.Type;
    EXPECT_NE(got.Body.find("\"success\": false"), std::string::npos) << got.Body;
    EXPECT_NE(got.Body.find(std::string(c.Path) + " was not found"), std::string::npos) << got.Body;
    EXPECT_EQ(node.Stop(), 0);
  }
}

TEST_F(HostWeb, WithoutCredentialsAndTheAnonymousLoginOffNothingIsServed) {
  // A node never started lends its private folder, removed with it, to the web folders.
  THostNode scratch;
  TWebFolders web(scratch.Folder());
  THostNode node({.ExtraConfig = Config(web, "missing.html")});
  node.Start();
  TBrowser anonymous(node, false);
  for (const char* path : {"/index.html", "/web/app.js", "/nothing.html", "/app/some/index.html"}) {
    SCOPED_TRACE(path);
    TGot got = anonymous.Get(path);
    EXPECT_EQ(got.Status, "401");
    EXPECT_EQ(got.Body.find("home"), std::string::npos) << got.Body;
    EXPECT_EQ(got.Body.find("let a"), std::string::npos) << got.Body;
    EXPECT_EQ(got.Body.find("gone"), std::string::npos) << got.Body;
  }
  EXPECT_EQ(node.Stop(), 0);
}

TEST_F(HostWeb, WithTheAnonymousLoginOnARequestWithoutCredentialsIsServed) {
  THostNode scratch;
  TWebFolders web(scratch.Folder());
  THostNode node({.ExtraConfig = Config(web, "missing.html")});
  node.Start();
  {
    TRef<TParameters> setting = MakeRef<TParameters>();
    setting->Add("NAME", Variant("anonymous-login"));
    setting->Add("VAL", Variant("true"));
    node.ConnectAsRoot()->PostRequest(TRequests::SettingsUpdate, setting.get(), nullptr, nullptr, false, 0, true);
  }
  TBrowser anonymous(node, false);
  TGot home = anonymous.Get("/index.html");
  EXPECT_EQ(home.Status, "200");
  EXPECT_EQ(home.Body, "<h1>home</h1>");
  EXPECT_EQ(anonymous.Get("/web/app.js").Body, "let a=1;");
  // Still nothing outside the folders.
  EXPECT_EQ(anonymous.Get("/../secret.txt").Status, "404");
  EXPECT_EQ(node.Stop(), 0);
}

TEST_F(HostWeb, AnApplicationThatIsNotThereIsA404) {
  THostNode node;
  node.Start();
  TBrowser browser(node);
  for (const char* path : {"/app/nosuchapp/index.html", "/app/nosuchapp/", "/app/"}) {
    SCOPED_TRACE(path);
    TGot got = browser.Get(path);
    EXPECT_EQ(got.Status, "404");
    EXPECT_NE(got.Body.find("\"success\": false"), std::string::npos) << got.Body;
  }
  EXPECT_EQ(node.Stop(), 0);
}

}  // namespace
}  // namespace kestrova
