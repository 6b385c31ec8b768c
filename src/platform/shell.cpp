#include "platform/shell.h"

#include <sys/wait.h>
#include <unistd.h>

#include "platform/files.h"

namespace kel {

void ShellOpen(const std::string& file, const std::string& working_folder) {
  const std::string path = NativePath(file);
  const std::string folder = NativePath(working_folder);
  if (!FileExists(path) && !DirectoryExists(path)) return;  // nothing to start
  const bool executable = access(path.c_str(), X_OK) == 0 && !DirectoryExists(path);
  // Two forks: the grandchild runs the client, the child ends at once and is reaped here,
  // so that no zombie stays and nothing waits for the client.
  pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    setsid();
    pid_t grandchild = fork();
    if (grandchild == 0) {
      // The client gets none of the patcher's open files and connections.
      closefrom(3);
      if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(127);
      if (executable) {
        execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      } else {
        execlp("xdg-open", "xdg-open", path.c_str(), static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
}

}  // namespace kel
