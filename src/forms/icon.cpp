// The window icon of the patcher's windows: a gold download arrow over a tray on a dark
// blue tile with a gold rim, 64 x 64 pixels in a few dozen colours, drawn once in code.
#include <cstdlib>

#include "forms/layouts.h"

namespace kel::forms {

namespace {

constexpr int kSize = 64;

struct Rgb {
  uint8_t r, g, b;
};

constexpr Rgb kGold{0xE9, 0xC9, 0x6B};
constexpr Rgb kDarkGold{0x8A, 0x6A, 0x22};

// The tile: a blue that darkens from top to bottom in steps of four rows.
Rgb Background(int y) {
  const int step = y / 4;
  return Rgb{static_cast<uint8_t>(0x2B - step), static_cast<uint8_t>(0x4A - 2 * step), static_cast<uint8_t>(0x7A - 4 * step)};
}

bool InArrow(int x, int y) {
  const int centre = kSize / 2;
  if (y >= 12 && y < 34) return std::abs(x - centre) < 6;         // the shaft
  if (y >= 30 && y < 46) return std::abs(x - centre) < 46 - y;     // the head
  return false;
}

bool InTray(int x, int y) {
  const bool bottom = y >= 48 && y < 53 && x >= 14 && x < 50;
  const bool sides = y >= 40 && y < 53 && ((x >= 14 && x < 19) || (x >= 45 && x < 50));
  return bottom || sides;
}

bool InRim(int x, int y) { return x < 3 || y < 3 || x >= kSize - 3 || y >= kSize - 3; }

// A one-pixel dark outline around the gold shapes keeps them crisp on the blue.
bool NextToShape(int x, int y) {
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      if (InArrow(x + dx, y + dy) || InTray(x + dx, y + dy)) return true;
  return false;
}

ui::TPicture DrawIcon() {
  ui::TPicture picture;
  picture.Width = kSize;
  picture.Height = kSize;
  picture.Rgb.resize(kSize * kSize * 3);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      Rgb colour = Background(y);
      if (InRim(x, y)) colour = (x == 0 || y == 0 || x == kSize - 1 || y == kSize - 1) ? kDarkGold : kGold;
      else if (InArrow(x, y) || InTray(x, y)) colour = kGold;
      else if (NextToShape(x, y)) colour = kDarkGold;
      uint8_t* pixel = &picture.Rgb[(y * kSize + x) * 3];
      pixel[0] = colour.r, pixel[1] = colour.g, pixel[2] = colour.b;
    }
  }
  return picture;
}

}  // namespace

const ui::TPicture& WindowIcon() {
  static const ui::TPicture icon = DrawIcon();
  return icon;
}

}  // namespace kel::forms
