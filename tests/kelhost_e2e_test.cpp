// The whole program as a player meets it: kelhost loads the library, opens the real windows
// (FLTK, under the test's X server), asks for user name and password in the login prompt,
// which this test types into with xdotool, patches the game folder from a local server,
// writes "login.cfg" and starts the client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/md5.h"
#include "support/display_lock.h"
#include "support/http_server.h"
#include "support/patch_builder.h"
#include "support/temp_dir.h"

namespace kel::test {
namespace {

// What the command printed, without its trailing line breaks. A pipe that cannot be opened and a
// command that prints nothing both give "", and the exit status is dropped, so callers test for
// the empty string.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The id of the first visible window with exactly this title, waiting up to 20 s.
std::string WaitForWindow(const std::string& title) {
  for (int i = 0; i < 200; ++i) {
    // xdotool matches the name as a regular expression, so ^ and $ turn a match anywhere in the
    // title into a match of the whole of it. The title must hold no characters special to regular
    // expressions or the shell.
    std::string id = Shell("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -n1");
    if (!id.empty()) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

// xdotool type sends keys to the window with the focus, so the window must get it first. The text
// stands in single quotes for the shell and must contain none itself.
void TypeInto(const std::string& window, const std::string& text) {
  Shell("xdotool windowfocus --sync " + window + " 2>/dev/null");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Shell("xdotool type --delay 20 '" + text + "'");
  Shell("xdotool key Return");
}

// True once the child has ended, which also reaps it, so pid must not be waited for again. False
// after seconds * 10 polls of 100 ms, with the child still running and left to the caller.
bool WaitForExit(pid_t pid, int seconds, int& status) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(KelhostEndToEnd, PlayerLogsInAndGetsThePatchedGameAndTheClient) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test runs the suite under xvfb-run)";
  if (Shell("command -v xdotool").empty()) GTEST_SKIP() << "needs xdotool";
  DisplayLock display;

  TempDir program, game;
  namespace fs = std::filesystem;
  for (const char* file : {"kelhost", "libkelpatcher.so"})
    fs::copy_file(std::string(KEL_BUILD_DIR) + "/bin/" + file, program.Path() + file);

  // The one entry covers the 4 bytes "old!" at offset 0, so the patched item has to land at offset
  // 4.
  WriteFile(game.Path() + "artidx.mul", IndexEntryBytes(0, 4, 0));
  WriteFile(game.Path() + "art.mul", "old!");
  WriteFile(game.Path() + "client.sh", "#!/bin/sh\npwd > started.txt\n");
  chmod((game.Path() + "client.sh").c_str(), 0755);

  std::string item = "brand new art";
  std::string patch = MakePatchFile(RecordHeader(12, static_cast<int32_t>(item.size()), 3, 2) + item);
  HttpServer server;
  server.SetFile("upd/patcherversion.kel", "[KEL]\r\nPatcherVersion=39\r\n");
  server.SetFile("srv/version.kel", "[KEL]\r\nVersion=1\r\nVersionname=One\r\nAuth=1\r\nShardinfo=E2E shard\r\n");
  const std::string digest = LowerCase(Md5ToHex(Md5OfString("secret")));
  // A download is answered only with the session id from the login cookie and otherwise gets 403,
  // so the patched files prove that the patcher logged in first and carried the id over.
  server.SetHandler("srv/patcher.php", [&](const HttpRequestRecord& r) {
    HttpReply reply;
    reply.content_type = "text/html";
    if (r.Param("action") == "authenticate") {
      bool ok = r.Param("user") == "player one" && r.Param("password") == digest;
      reply.headers = {{"patcher-auth", ok ? "ok" : "no"}, {"Set-Cookie", "PHPSESSID=s3ss10n; path=/"}};
      reply.body = ok ? "welcome" : "refused";
    } else if (r.Param("sessionId") == "s3ss10n" && r.Param("request") == "patch_1.kel") {
      reply.body = patch;
      reply.headers = {{"patch_verification", Md5ToHex(Md5OfString(patch))}};
    } else {
      reply.status = 403;
    }
    return reply;
  });
  // No Username or Password is configured, which is what brings up both prompts.
  WriteFile(program.Path() + "config.xml",
            "<configuration>\r\n<config key=\"UOPath\" value=\"" + game.Path() +
                "\" />\r\n<config key=\"Servername\" value=\"" + server.BaseUrl() +
                "srv/\" />\r\n<config key=\"ProgName\" value=\"E2E Shard\" />\r\n"
                "<config key=\"Client\" value=\"client.sh\" />\r\n<config key=\"LoginString\" value=\"Login=1\" />\r\n"
                "<config key=\"SecToWaitAfterPatching\" value=\"1\" />\r\n</configuration>\r\n");

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set after the fork, so the test's own environment stays as it was.
    setenv("KELPATCHER_UPDATE_URL", (server.BaseUrl() + "upd/").c_str(), 1);
    std::string exe = program.Path() + "kelhost";
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit ends the child without running the exit handlers it
    // inherited from the test process.
    _exit(127);
  }

  std::string user_prompt = WaitForWindow("Gebt euren Username ein");
  ASSERT_FALSE(user_prompt.empty()) << "the user name prompt did not appear";
  TypeInto(user_prompt, "player one");
  std::string password_prompt = WaitForWindow("Gebt eurer Passwort ein");
  ASSERT_FALSE(password_prompt.empty()) << "the password prompt did not appear";
  TypeInto(password_prompt, "secret");

  int status = 0;
  if (!WaitForExit(pid, 60, status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "kelhost did not end";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  // The old entry stays; the new one says offset 4, length 13 ("brand new art") and the 3 from the
  // record header.
  EXPECT_EQ(ReadFile(game.Path() + "artidx.mul"), IndexEntryBytes(0, 4, 0) + IndexEntryBytes(4, 13, 3));
  EXPECT_EQ(ReadFile(game.Path() + "art.mul"), "old!" + item);
  EXPECT_EQ(ReadFile(game.Path() + "login.cfg"), "Login=1\r\n");
  std::string config = ReadFile(program.Path() + "config.xml");
  EXPECT_NE(config.find("\"player one\""), std::string::npos);
  EXPECT_NE(config.find(digest), std::string::npos);
  EXPECT_EQ(config.find("secret"), std::string::npos);
  EXPECT_NE(config.find("<config key=\"Version\" value=\"1\" />"), std::string::npos);
  // The client may still be starting when kelhost has ended, so its file gets up to 5 s to appear.
  for (int i = 0; i < 50 && !Exists(game.Path() + "started.txt"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // parent_path() here just takes the trailing slash off the folder, which pwd does not print.
  EXPECT_EQ(ReadFile(game.Path() + "started.txt"), fs::path(game.Path()).parent_path().string() + "\n");
  std::vector<std::string> log = ReadLines(program.Path() + "patcher.log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Starte Client");
}

}  // namespace
}  // namespace kel::test
