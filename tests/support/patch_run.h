// Whole patch runs against the in-process server: an update folder "upd/" that reports the
// patcher as up to date, a patch server folder "srv/", a game folder, the run's waits
// recorded instead of waited, and builders for the records and server files of such runs.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/md5.h"
#include "run/config.h"
#include "support/fixture.h"
#include "support/http_server.h"
#include "support/patch_builder.h"
#include "support/temp_dir.h"

namespace kel::test {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// "[KEL]" followed by the keys, CR LF line ends.
inline std::string VersionKel(const KeyValues& keys) {
  std::string text = "[KEL]\r\n";
  for (const auto& [key, value] : keys) text += key + "=" + value + "\r\n";
  return text;
}

// An art record (FileId 2) that replaces entry `entry` with `bytes`.
inline std::string ArtRecord(int32_t entry, int32_t extra, const std::string& bytes) {
  return RecordHeader(entry * 12, static_cast<int32_t>(bytes.size()), extra, 2) + bytes;
}

// A gump record (FileId 3); fails when "gumpidx.mul" is missing from the game folder.
inline std::string GumpRecord(int32_t entry, const std::string& bytes) {
  return RecordHeader(entry * 12, static_cast<int32_t>(bytes.size()), 0, 3) + bytes;
}

// A whole-file record (FileId 0): the 30-byte name field, then the content.
inline std::string WholeFileRecord(const std::string& name, const std::string& content) {
  std::string field = name;
  field.resize(30, '\0');
  return RecordHeader(0, static_cast<int32_t>(content.size()), 0, 0) + field + content;
}

// The jump command (FileId 10, code 6): the run goes on after `target`.
inline std::string JumpRecord(int32_t target) { return RecordHeader(target, 0, 6, 10); }

inline std::string Md5Hex(const std::string& bytes) { return LowerCase(Md5ToHex(Md5OfString(bytes))); }

// Bytes that bzip2 cannot shrink, the same for the same seed.
inline std::string NoiseBytes(size_t count, uint32_t seed = 1) {
  std::string bytes(count, '\0');
  for (char& c : bytes) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 23);
  }
  return bytes;
}

inline size_t CountLines(const std::vector<std::string>& lines, const std::string& line) {
  size_t n = 0;
  for (const std::string& l : lines) n += l == line;
  return n;
}

inline size_t CountPrefixed(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

// The value that "config.xml" holds for key, read from the file on disk.
inline std::string StoredValue(const TestPatcher& t, const std::string& key) {
  TConfig stored;
  stored.LoadFromFile(t.ProgramDir() + "config.xml");
  return stored.ReadString(key);
}

// Polls for a file that another process writes; true when it appeared within the time.
inline bool WaitForFile(const std::string& path, int milliseconds = 5000) {
  for (int waited = 0; waited < milliseconds; waited += 20) {
    if (Exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Exists(path);
}

// A client program for the client start: a shell script that writes its working folder
// into "marker.txt" there. The marker is written under another name first and renamed, so
// that a test never reads it half written.
inline void WriteClientScript(const std::string& path) {
  WriteFile(path, "#!/bin/sh\npwd -P > marker.tmp && mv marker.tmp marker.txt\n");
  chmod(path.c_str(), 0755);
}

// The folder with symbolic links resolved and a trailing "/" removed, as "pwd -P" prints it.
inline std::string PhysicalFolder(const std::string& folder) {
  char* resolved = realpath(folder.c_str(), nullptr);
  std::string result = resolved ? resolved : folder;
  free(resolved);
  return result;
}

class PatchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KELPATCHER_UPDATE_URL", (server.BaseUrl() + "upd/").c_str(), 1);
    server.SetFile("upd/patcherversion.kel", "[KEL]\r\nPatcherVersion=39\r\n");
    SetSleepHookForTests([this](uint32_t ms) { waits.push_back(ms); });
  }
  void TearDown() override {
    SetSleepHookForTests(nullptr);
    unsetenv("KELPATCHER_UPDATE_URL");
  }

  // The config of a run: the pairs given, then the game folder, the patch server and no
  // client start. The first of two equal keys is the one read, so the pairs given win.
  std::string RunConfig(const KeyValues& first = {}) {
    KeyValues pairs = first;
    pairs.insert(pairs.end(), {{"UOPath", game.Path()},
                               {"Servername", Srv()},
                               {"DoNotStartClientAfterPatching", "1"}});
    return ConfigXml(pairs);
  }

  std::string Srv() const { return server.BaseUrl() + "srv/"; }
  void ServeVersion(const KeyValues& keys) { server.SetFile("srv/version.kel", VersionKel(keys)); }
  static std::string Patches(const TestPatcher& t) { return t.ProgramDir() + "patches/"; }

  // The lines of a run up to the count line, for a run without a newer patcher.
  std::vector<std::string> StartLines(const std::string& local_name, const std::string& server_name) const {
    return {"Suche nach Patcherupdates von " + server.BaseUrl() + "upd/",
            "Patcherversion ist aktuell",
            "",
            "Verbindung zum Server wird aufgebaut",
            "\xDC" "berpr\xFC" "fe version",
            "Lokale Version:" + local_name,
            "Server Version:" + server_name,
            ""};
  }

  // The lines of one patch that was loaded and installed without a transfer line.
  static std::vector<std::string> InstalledLines(int number) {
    return {"Lade Patch: " + std::to_string(number), "Patch geladen", "Entpacke Patch", "Installiere Patch",
            "Patch installiert", ""};
  }

  HttpServer server;
  TempDir game;
  std::vector<uint32_t> waits;
};

}  // namespace kel::test
