// Names in the game folder as the players' Windows resolves them: a game folder whose files
// differ from the patch's names in letter case is patched in place, and Windows-1252 names
// (from a patch, or a game folder from a config.xml in UTF-8) reach the file system as UTF-8.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/codepage.h"
#include "support/patch_run.h"

namespace kel::test {
namespace {

std::string Entry(int32_t offset, int32_t length, int32_t extra) { return IndexEntryBytes(offset, length, extra); }

// A block of the map with every cell's height set to z.
std::string MapBlock(char z) {
  std::string block = Le32(0);
  for (int cell = 0; cell < 64; ++cell) block += std::string{'\x01', '\x00', z};
  return block;
}

// Height change of one tile of map 2 (height 8: one block per column), ground and statics.
std::string HeightChangeRecord(int32_t x, int32_t y, int32_t delta) {
  return RecordHeader(0, 0, 7, 10) + Le32(x) + Le32(y) + Le32(x) + Le32(y) + std::string(1, '\x02') + Le16(8) +
         std::string(1, '\x01') + std::string(1, '\x01') + Le32(delta);
}

class GameFolderNames : public PatchRun {
 protected:
  std::string Game(const std::string& name) const { return ReadFile(game.Path() + name); }
};

TEST_F(GameFolderNames, FilesInOtherLetterCaseArePatchedInPlace) {
  WriteFile(game.Path() + "ArtIdx.mul", Entry(0, 3, 1) + Entry(3, 2, 2));
  WriteFile(game.Path() + "Art.MUL", "oldxxAB");
  WriteFile(game.Path() + "ARTIDX.MUL.BAK", "an earlier backup");
  WriteFile(game.Path() + "Art.mul.Bak", "an earlier backup");
  WriteFile(game.Path() + "MAP0.MUL", MapBlock(5) + MapBlock(6));
  WriteFile(game.Path() + "Verdata.MUL", "old whole file");
  WriteFile(game.Path() + "Map2.mul", MapBlock(10));
  WriteFile(game.Path() + "StaIdx2.mul", Entry(0, 7, 0));
  WriteFile(game.Path() + "Statics2.MUL", Le16(9) + std::string{'\x00', '\x00', '\x14'} + Le16(0));

  std::string image(192, '\0');  // block 1 of map 0: one cell set
  image[0] = '\x07';
  image[2] = '\x2A';
  const std::string records = ArtRecord(1, 4, "NEW") +                                     // artidx / art
                              RecordHeader(0, 2 * 192, 0, 25) + std::string(192, '\0') + image +  // map0
                              WholeFileRecord("verdata.mul", "new whole file") +
                              RecordHeader(0, 0, 1, 10) +  // reindex of the art family
                              HeightChangeRecord(0, 0, 3);
  ServeVersion({{"Version", "1"}});
  server.SetFile("srv/patch_1.kel", MakePatchFile(records));
  TestPatcher t(RunConfig());
  t.Window().Run();
  ASSERT_EQ(CountLines(t.MemoLines(), "Patch installiert"), 1u) << t.MemoLines().back();
  ASSERT_EQ(StoredValue(t, "Version"), "1");

  // No second file beside any of them; the rebuilt pair takes the names as the patch gives
  // them, and the backups keep theirs.
  EXPECT_EQ(FolderNames(game.Path()),
            (std::vector<std::string>{"ARTIDX.MUL.BAK", "Art.mul.Bak", "MAP0.MUL", "Map2.mul", "StaIdx2.mul",
                                      "Statics2.MUL", "Verdata.MUL", "art.mul", "artidx.mul"}));
  EXPECT_EQ(Game("ARTIDX.MUL.BAK"), Entry(0, 3, 1) + Entry(7, 3, 4));
  EXPECT_EQ(Game("Art.mul.Bak"), "oldxxABNEW");
  EXPECT_EQ(Game("artidx.mul"), Entry(0, 3, 1) + Entry(3, 3, 4));
  EXPECT_EQ(Game("art.mul"), "oldNEW");
  std::string map0 = MapBlock(5) + MapBlock(6);
  map0[196 + 4] = '\x07';
  map0[196 + 4 + 1] = '\x00';
  map0[196 + 4 + 2] = '\x2A';
  EXPECT_EQ(Game("MAP0.MUL"), map0);
  EXPECT_EQ(Game("Verdata.MUL"), "new whole file");
  std::string map2 = MapBlock(10);
  map2[4 + 2] = '\x0D';
  EXPECT_EQ(Game("Map2.mul"), map2);
  EXPECT_EQ(Game("Statics2.MUL"), (Le16(9) + std::string{'\x00', '\x00', '\x17'} + Le16(0)));
}

// A whole file named in Windows-1252 lands under the UTF-8 form of its name; the logs keep
// the name as it arrived.
TEST_F(GameFolderNames, AWindows1252NameLandsUnderItsUtf8Name) {
  const std::string name = "r\xE4tsel.txt";
  ServeVersion({{"Version", "1"}});
  server.SetFile("srv/patch_1.kel", MakePatchFile(WholeFileRecord(name, "solved")));
  TestPatcher t(RunConfig());
  t.Window().Run();
  EXPECT_EQ(FolderNames(game.Path()), std::vector<std::string>{"r\xC3\xA4tsel.txt"});
  EXPECT_EQ(Game("r\xC3\xA4tsel.txt"), "solved");
  const std::vector<std::string> log = t.LogLines();
  EXPECT_EQ(CountLines(log, "Speichere MemoryStream nach " + name), 1u);
}

// A game folder with "ä" from a config.xml in UTF-8 is held in Windows-1252, as every text
// of the store, and still names the folder: in that run and in the next, which reads the
// store as it was written back.
TEST_F(GameFolderNames, AGameFolderFromAUtf8ConfigReachesTheFolder) {
  const std::string folder = game.Path() + "g\xC3\xA4me/";  // UTF-8 on the disk
  std::filesystem::create_directory(folder);
  WriteClientScript(folder + "client.sh");
  server.SetFile("srv/patch_1.kel", MakePatchFile(WholeFileRecord("one.txt", "1")));
  server.SetFile("srv/patch_2.kel", MakePatchFile(WholeFileRecord("two.txt", "2")));
  const std::string config = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" +
                             ConfigXml({{"UOPath", folder},
                                        {"Servername", Srv()},
                                        {"DoNotStartClientAfterPatching", "0"},
                                        {"Client", "client.sh"},
                                        {"LoginString", "go"}});
  {
    TestPatcher t(config);
    EXPECT_EQ(t.Cfg().ReadString("UOPath"), Utf8ToCp1252(folder));
    ServeVersion({{"Version", "1"}});
    t.Window().Run();
    EXPECT_EQ(t.MemoLines().back(), "Starte Client");
    EXPECT_EQ(ReadFile(folder + "one.txt"), "1");
    EXPECT_EQ(ReadFile(folder + "login.cfg"), "go\r\n");
    EXPECT_TRUE(WaitForFile(folder + "marker.txt"));
    // The next run reads the store as the first one wrote it back.
    std::filesystem::remove(folder + "marker.txt");
    TestPatcher next(ReadFile(t.ProgramDir() + "config.xml"));
    EXPECT_EQ(next.Cfg().ReadString("UOPath"), Utf8ToCp1252(folder));
    ServeVersion({{"Version", "2"}});
    next.Window().Run();
    EXPECT_EQ(ReadFile(folder + "two.txt"), "2");
    EXPECT_TRUE(WaitForFile(folder + "marker.txt"));
  }
  EXPECT_EQ(FolderNames(game.Path()), std::vector<std::string>{"g\xC3\xA4me"});
}

}  // namespace
}  // namespace kel::test
