// The real web servers that shard operators run, started by a test as child processes on
// 127.0.0.1 on a free port, each with its own files in a temporary folder: nginx serving a
// folder (static files with real Range support) and PHP's built-in server running a router
// script. Start() returns once the port accepts connections, or throws std::runtime_error
// with the server's log when it does not come up within a bounded wait. The destructor
// stops the server (SIGTERM, then SIGKILL) and waits for it.
//
// Both servers log every request into a file of their own; Requests() reads it.
#pragma once
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace kel::test {

// The path of the program, empty when it is not installed.
std::string FindNginx();  // /usr/sbin/nginx, else "nginx" on PATH
std::string FindPhp();    // "php" on PATH, else /usr/bin/php

// One request as a server logged it.
struct PeerRequest {
  int status = 0;      // nginx: the status sent; PHP: 0 (logged before the answer)
  std::string method;
  std::string target;  // path and query as in the request line
  std::string range;   // the Range header, empty when none
  std::string Path() const { return target.substr(0, target.find('?')); }
};

// A child process whose output goes to a log file; stopped and waited for when it goes.
class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts argv[0] with these arguments and extra environment entries ("NAME=value"),
  // stdin from /dev/null, stdout and stderr appended to output_log.
  void Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& output_log);
  // Waits until 127.0.0.1:port accepts a connection and ready() (when given) holds, while
  // the process lives. false when the process ended first or timeout_ms passed.
  bool WaitForPort(int port, int timeout_ms, const std::function<bool()>& ready = nullptr);
  bool Running();
  void Stop();
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class NginxServer {
 public:
  // Serves the files below root (a folder ending in "/") at BaseUrl().
  explicit NginxServer(std::string root, std::string nginx = FindNginx());
  void Start();

  int Port() const { return port_; }
  std::string BaseUrl() const;  // "http://127.0.0.1:PORT/"
  // The requests logged so far; waits (bounded) until at least at_least are there, since
  // nginx logs a request right after its last byte went out.
  std::vector<PeerRequest> Requests(size_t at_least = 0) const;

 private:
  std::string WriteConfig(int port) const;

  std::string root_, nginx_;
  TempDir dir_;  // config, pid file, logs, temp paths
  int port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

class PhpServer {
 public:
  // Runs `php -S 127.0.0.1:PORT -t docroot router` with these extra environment entries
  // ("NAME=value"); sessions are kept in a folder of its own. The router is expected to
  // append each request to the file named by PEERS_REQUEST_LOG ("METHOD TARGET RANGE",
  // "-" for no range), as tests/peers/router.php does.
  PhpServer(std::string docroot, std::string router, std::vector<std::string> env = {}, std::string php = FindPhp());
  void Start();

  int Port() const { return port_; }
  std::string BaseUrl() const;
  std::string SessionFolder() const { return dir_.Path() + "sessions/"; }
  std::vector<PeerRequest> Requests() const;

 private:
  std::string docroot_, router_, php_;
  std::vector<std::string> env_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace kel::test
