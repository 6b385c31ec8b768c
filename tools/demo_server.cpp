// The sample patch server of the demo: makes a small game folder, builds three patches
// with the project's own patch builder, and serves them (with the update server's file,
// the version file, patch messages, hashes, and a popup text) on 127.0.0.1 until
// its standard input closes or it is terminated.
//
//   demo_server GAME_FOLDER PORT_FILE [--no-popup]
// Without a player at the screen (--no-popup) the popup text, which waits to be closed, is left out.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/md5.h"
#include "support/http_server.h"
#include "support/patch_builder.h"
#include "support/temp_dir.h"

using namespace kel;
using namespace kel::test;

namespace {

volatile sig_atomic_t stop = 0;
void OnSignal(int) { stop = 1; }

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// An index family of `count` items of 16 bytes each, item i filled with 'a' + i.
void WriteFamily(const std::string& game, const std::string& index, const std::string& data, int count) {
  std::string idx, mul;
  for (int i = 0; i < count; ++i) {
    idx += IndexEntryBytes(static_cast<int32_t>(mul.size()), 16, 0);
    mul += Repeat(static_cast<char>('a' + i), 16);
  }
  WriteFile(game + index, idx);
  WriteFile(game + data, mul);
}

std::string ArtRecord(int entry, const std::string& item) {
  return RecordHeader(entry * 12, static_cast<int32_t>(item.size()), 0, 2) + item;
}

std::string WholeFile(const std::string& name, const std::string& content) {
  std::string field = name;
  field.resize(30, '\0');
  return RecordHeader(0, static_cast<int32_t>(content.size()), 0, 0) + field + content;
}

}  // namespace

int main(int argc, char** argv) {
  const bool popup = !(argc == 4 && std::string(argv[3]) == "--no-popup");
  if (argc != 3 && popup) {
    std::fprintf(stderr, "usage: demo_server GAME_FOLDER PORT_FILE [--no-popup]\n");
    return 2;
  }
  std::string game = argv[1];
  if (game.back() != '/') game += '/';
  WriteFamily(game, "artidx.mul", "art.mul", 8);
  WriteFamily(game, "gumpidx.mul", "gumpart.mul", 4);
  WriteFile(game + "radarcol.mul", Repeat('\0', 64));

  const std::string patches[3] = {
      ArtRecord(2, "new art item two") + ArtRecord(9, "art item nine, appended"),
      RecordHeader(12, 20, 0, 3) + "a new gump, twenty b" + RecordHeader(0, 4, 0, 8) + Le16(0x7C00) + Le16(0x03E0) +
          WholeFile("readme.txt", "Patched by the KeL patcher demo.\r\n"),
      ArtRecord(2, "art item two again") + RecordHeader(0, 0, 1, 10),  // then reindex the art family
  };

  HttpServer server;
  server.SetFile("upd/patcherversion.kel", "[KEL]\r\nPatcherVersion=39\r\n");
  server.SetFile("srv/version.kel",
                 "[KEL]\r\nVersion=3\r\nVersionname=Demo 3\r\nFileSuffix=kel\r\n"
                 "Shardinfo=Welcome to the demo shard!\\nThree patches are waiting.\r\n"
                 "PatchMessages=1\r\nHashes=1\r\nEnableDownloadResume=1\r\n" +
                     std::string(popup ? "Popup=1\r\n" : ""));
  std::string messages = "[Patch]\r\n1=Patch 1: new art\r\n2=Patch 2: a gump, radar colours\\nand a readme\r\n";
  std::string hashes = "[Patch]\r\n";
  for (int i = 0; i < 3; ++i) {
    std::string file = MakePatchFile(patches[i]);
    HttpReply reply;
    reply.body = file;
    reply.slow_bytes = 64;  // slow enough to watch the bars move
    reply.slow_interval_ms = 10;
    server.SetReply("srv/patch_" + std::to_string(i + 1) + ".kel", reply);
    hashes += std::to_string(i + 1) + "=" + Md5ToHex(Md5OfString(file)) + "\r\n";
  }
  server.SetFile("srv/messages.ini", messages);
  server.SetFile("srv/hashes.ini", hashes);
  server.SetFile("srv/popup.txt", "Thank you for playing!\r\nThe client starts now.\r\n");

  std::ofstream(argv[2]) << server.Port() << "\n";
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  char c;
  while (!stop && read(0, &c, 1) > 0) {
  }
  return 0;
}
