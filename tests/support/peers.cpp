/*
 * Finds, starts and stops real server programs as child processes and reads back the requests they
 * logged. NginxServer and PhpServer both start through StartOnFreePort: it picks a port, and their
 * callback spawns a PeerProcess and polls with WaitForPort until the server itself, not a stranger
 * on the same port, proves to be up. The program's output goes to a log in the server's own
 * folder, which decides whether another port is tried and is quoted in the exception when the
 * start fails. PeerProcess ends and reaps its child in its destructor.
 */
#include "support/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kel::test {

namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 5000;
constexpr int kStartAttempts = 5;  // another process may take the free port before the server binds it

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool IsExecutable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    std::string candidate = folder + "/" + name;
    if (IsExecutable(candidate)) return candidate;
  }
  return "";
}

// A port on 127.0.0.1 that was free a moment ago.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so the kernel picks a free one, and getsockname reads it back. It is
  // released again before the return, since the server has to bind it itself.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int error = errno;
    close(fd);
    throw std::runtime_error(std::string("no free port on 127.0.0.1: ") + std::strerror(error));
  }
  close(fd);
  return ntohs(addr.sin_port);
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string BaseUrlOf(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// Starts a server until one attempt comes up. start(port) spawns it and returns true when
// it is ready; a false with "Address already in use" in the log tries another port.
template <typename StartFn>
int StartOnFreePort(const std::string& what, const std::string& log_path, StartFn start) {
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // The log is appended to over the attempts. Searching only behind its former end keeps an "in
    // use" of an earlier attempt from passing for the cause of this failure.
    size_t before = ReadFile(log_path).size();
    int port = FreePort();
    if (start(port)) return port;
    if (ReadFile(log_path).find("in use", before) == std::string::npos) break;
  }
  std::string log = ReadFile(log_path);
  throw std::runtime_error(what + " did not come up on 127.0.0.1 (it ended, or accepted no connection within " +
                           std::to_string(kStartTimeoutMs / 1000) + " s); its log:\n" + log);
}

}  // namespace

std::string FindNginx() {
  // The sbin folders come first because an ordinary user's PATH often lacks them. The result is
  // empty when no nginx is found, and Start throws for an empty path.
  for (const char* path : {"/usr/sbin/nginx", "/usr/local/sbin/nginx"})
    if (IsExecutable(path)) return path;
  return OnPath("nginx");
}

std::string FindPhp() {
  std::string found = OnPath("php");
  return !found.empty() ? found : IsExecutable("/usr/bin/php") ? "/usr/bin/php" : "";
}

PeerProcess::~PeerProcess() { Stop(); }

void PeerProcess::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& output_log) {
  // The pointers lead into the strings of argv and env, which live until posix_spawn has returned.
  // argv[0] must be the path of the program, as posix_spawn does not search PATH.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The actions run in order in the child: the log is opened as descriptor 1, then 2 becomes a
  // duplicate of it, so both streams land in one file. O_APPEND keeps what earlier attempts wrote.
  posix_spawn_file_actions_addopen(&actions, 1, output_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
}

bool PeerProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Reaps the child if it has ended. Its number may then be given to another process, so pid_ is
  // cleared and Stop will not signal it.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Polls every 20 ms and gives up as soon as the child ends. The child is checked once more after a
// success, because the connection may have been accepted by another process while this one failed
// to bind. An empty ready counts as satisfied. timeout_ms counts the pauses only, so slow checks
// lengthen the wait.
bool PeerProcess::WaitForPort(int port, int timeout_ms, const std::function<bool()>& ready) {
  for (int waited = 0; waited <= timeout_ms; waited += 20) {
    if (!Running()) return false;
    if (Accepts(port) && (!ready || ready())) return Running();
    Pause(20);
  }
  return false;
}

// Asks with SIGTERM, polls for up to 5000 ms, then uses SIGKILL, which a process cannot ignore,
// and waits for the end. Both ways leave pid_ at -1, so a second call does nothing.
void PeerProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int waited = 0; waited < kStopTimeoutMs; waited += 20) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    Pause(20);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// ---- nginx ----

NginxServer::NginxServer(std::string root, std::string nginx) : root_(std::move(root)), nginx_(std::move(nginx)) {}

std::string NginxServer::WriteConfig(int port) const {
  const std::string d = dir_.Path();
  auto q = [](const std::string& path) { return "\"" + path + "\""; };  // paths may hold blanks
  std::string user;
  // Without a master process nginx runs on as the test's user; as root it would still hand
  // the temp paths that it makes to "nobody" unless the user is named.
  if (geteuid() == 0) {
    const passwd* pw = getpwuid(geteuid());
    const group* gr = getgrgid(getegid());
    if (pw && gr) user = std::string("user ") + pw->pw_name + " " + gr->gr_name + ";\n";
  }
  // With daemon and master process off, the spawned process is the one that serves, so its pid is
  // the right one to watch and to stop. The field order of the log format is what Requests takes
  // apart.
  std::string conf = user +
                     "daemon off;\n"
                     "master_process off;\n"
                     "worker_processes 1;\n"
                     "pid " + q(d + "nginx.pid") + ";\n"
                     "error_log " + q(d + "error.log") + " info;\n"
                     "events { worker_connections 64; }\n"
                     "http {\n"
                     "  log_format peers '$status $request_method $request_uri \"$http_range\"';\n"
                     "  access_log " + q(d + "access.log") + " peers;\n"
                     "  client_body_temp_path " + q(d + "tmp/body") + ";\n"
                     "  proxy_temp_path " + q(d + "tmp/proxy") + ";\n"
                     "  fastcgi_temp_path " + q(d + "tmp/fastcgi") + ";\n"
                     "  uwsgi_temp_path " + q(d + "tmp/uwsgi") + ";\n"
                     "  scgi_temp_path " + q(d + "tmp/scgi") + ";\n"
                     "  default_type application/octet-stream;\n"
                     "  server {\n"
                     "    listen 127.0.0.1:" + std::to_string(port) + ";\n"
                     "    server_name localhost;\n"
                     "    root " + q(root_) + ";\n"
                     "    location / { }\n"
                     "  }\n"
                     "}\n";
  WriteFile(d + "nginx.conf", conf);
  return d + "nginx.conf";
}

void NginxServer::Start() {
  if (nginx_.empty()) throw std::runtime_error("nginx is not installed");
  const std::string d = dir_.Path();
  // nginx makes the temp folders named in the config but not their parent.
  mkdir((d + "tmp").c_str(), 0700);
  port_ = StartOnFreePort("nginx", d + "error.log", [&](int port) {
    std::string conf = WriteConfig(port);
    // A pid file left by an earlier attempt would make the ready check succeed too early.
    unlink((d + "nginx.pid").c_str());
    process_ = std::make_unique<PeerProcess>();
    process_->Spawn({nginx_, "-p", d, "-e", d + "error.log", "-c", conf}, {}, d + "error.log");
    // The pid file is written after the listening socket is bound: a port that accepts
    // before is another process's.
    if (process_->WaitForPort(port, kStartTimeoutMs, [&] { return Exists(d + "nginx.pid"); })) return true;
    process_.reset();
    return false;
  });
}

std::string NginxServer::BaseUrl() const { return BaseUrlOf(port_); }

std::vector<PeerRequest> NginxServer::Requests(size_t at_least) const {
  // nginx logs a request after it has been answered, so a client may be done before its line is in
  // the file. Waiting ends after 10000 ms with whatever lines there are; at_least 0 reads just
  // once.
  std::vector<std::string> lines = Lines(ReadFile(dir_.Path() + "access.log"));
  for (int waited = 0; lines.size() < at_least && waited < kStartTimeoutMs; waited += 20) {
    Pause(20);
    lines = Lines(ReadFile(dir_.Path() + "access.log"));
  }
  std::vector<PeerRequest> requests;
  for (const std::string& line : lines) {
    std::stringstream in(line);
    PeerRequest r;
    in >> r.status >> r.method >> r.target;
    std::string rest;
    std::getline(in, rest);
    size_t open = rest.find('"'), close = rest.rfind('"');
    if (open != std::string::npos && close > open) r.range = rest.substr(open + 1, close - open - 1);
    if (r.range == "-") r.range.clear();
    requests.push_back(r);
  }
  return requests;
}

// ---- PHP's built-in server ----

PhpServer::PhpServer(std::string docroot, std::string router, std::vector<std::string> env, std::string php)
    : docroot_(std::move(docroot)), router_(std::move(router)), php_(std::move(php)), env_(std::move(env)) {}

void PhpServer::Start() {
  if (php_.empty()) throw std::runtime_error("php is not installed");
  const std::string d = dir_.Path();
  mkdir(SessionFolder().c_str(), 0700);
  std::vector<std::string> env = env_;
  env.push_back("PEERS_REQUEST_LOG=" + d + "requests.log");
  port_ = StartOnFreePort("php -S", d + "server.log", [&](int port) {
    std::string address = "127.0.0.1:" + std::to_string(port);
    process_ = std::make_unique<PeerProcess>();
    process_->Spawn({php_, "-d", "session.save_path=" + SessionFolder(), "-d", "display_errors=stderr", "-S", address,
                     "-t", docroot_, router_},
                    env, d + "server.log");
    // It reports "... Development Server (http://ADDRESS) started" once it listens.
    auto started = [&] { return ReadFile(d + "server.log").find("(http://" + address + ") started") != std::string::npos; };
    // The address holds the port, so a start message that an earlier attempt left in the log for
    // another port does not match.
    if (process_->WaitForPort(port, kStartTimeoutMs, started)) return true;
    process_.reset();
    return false;
  });
}

std::string PhpServer::BaseUrl() const { return BaseUrlOf(port_); }

std::vector<PeerRequest> PhpServer::Requests() const {
  std::vector<PeerRequest> requests;
  for (const std::string& line : Lines(ReadFile(dir_.Path() + "requests.log"))) {
    // Splits at the first and the last blank, so a target that holds blanks stays whole: "GET /a b
    // -" gives the target "/a b" and an empty range. Lines with fewer than two blanks are skipped.
    size_t first = line.find(' '), last = line.rfind(' ');
    if (first == std::string::npos || last == first) continue;
    PeerRequest r;
    r.method = line.substr(0, first);
    r.target = line.substr(first + 1, last - first - 1);
    r.range = line.substr(last + 1);
    if (r.range == "-") r.range.clear();
    requests.push_back(r);
  }
  return requests;
}

}  // namespace kel::test
