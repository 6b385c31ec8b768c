#!/usr/bin/env bash
# Draws the main window's default banner (468 x 60: a dark blue gradient with a fine
# texture, a gold rule and the words "KeL Patcher") with ImageMagick and writes it as
# src/forms/default_banner.cpp. Run it again only to change the picture.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
convert -size 60x468 gradient:'#2b4a7a'-'#070b16' -rotate 90 \
  \( -size 468x60 xc:gray50 -seed 39 -attenuate 0.6 +noise Gaussian -colorspace gray -blur 0x0.8 -level 30%,70% \) \
  -compose overlay -define compose:args=30 -composite \
  -fill '#c9a24a' -draw 'rectangle 0,57 467,57' -fill '#6b5421' -draw 'rectangle 0,58 467,59' \
  -font Palatino-Bold -pointsize 34 -gravity center \
  -fill '#000000a0' -annotate +2+1 'KeL Patcher' \
  -fill '#efd283' -stroke '#4a3810' -strokewidth 0.8 -annotate +0-1 'KeL Patcher' \
  -sampling-factor 1x1 -quality 96 -strip "$tmp/banner.jpg"
{
  echo '// The default banner of the main window: a JPEG of 468 x 60 pixels, drawn by'
  echo '// tools/make_banner.sh. It shows until a banner file is loaded.'
  echo '#include "forms/layouts.h"'
  echo
  echo 'namespace kel::forms {'
  echo
  echo 'namespace {'
  echo
  echo 'const unsigned char kBanner[] = {'
  xxd -i < "$tmp/banner.jpg"
  echo '};'
  echo
  echo '}  // namespace'
  echo
  echo 'const unsigned char* DefaultBannerJpeg() { return kBanner; }'
  echo 'unsigned int DefaultBannerJpegSize() { return sizeof kBanner; }'
  echo
  echo '}  // namespace kel::forms'
} > src/forms/default_banner.cpp
echo "default banner: $(stat -c %s "$tmp/banner.jpg") bytes"
