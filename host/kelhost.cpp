// The host program: loads the patcher library from its own folder and calls its entry.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>

// Takes the folder from the running executable's own path, so the working directory plays no part;
// a failure before the entry call exits with 1.
int main() {
  char exe[PATH_MAX];
  // readlink writes no terminator, so only the n returned bytes are used.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    std::fprintf(stderr, "kelhost: cannot find its own folder\n");
    return 1;
  }
  std::string folder(exe, static_cast<size_t>(n));
  // Keeps the last slash: "/opt/kel/kelhost" becomes "/opt/kel/".
  folder.erase(folder.rfind('/') + 1);
  std::string library = folder + "libkelpatcher.so";
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "kelhost: cannot load %s: %s\n", library.c_str(), dlerror());
    return 1;
  }
  using Entry = void (*)();
  // dlsym checks no types; the export must really take and return nothing.
  auto entry = reinterpret_cast<Entry>(dlsym(handle, "KeLPatcher"));
  if (!entry) {
    std::fprintf(stderr, "kelhost: %s exports no KeLPatcher\n", library.c_str());
    return 1;
  }
  entry();
  dlclose(handle);
  return 0;
}
