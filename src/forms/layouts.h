// The three windows of the patcher as layouts: positions and sizes in pixels, as their
// form descriptions give them. The main window's sizes are its client area; the prompt and
// the popup give their outer size, frame included.
#pragma once
#include "platform/ui/components.h"

namespace kel::forms {

// Main window "Patcher": 468 x 306 client area at 200, 114, fixed single border.
constexpr ui::TBounds kPatcherBounds{200, 114, 468, 306};
constexpr ui::TBounds kBannerBounds{0, 0, 468, 60};
constexpr ui::TBounds kMemoShardinfoBounds{0, 68, 468, 53};
constexpr ui::TBounds kMemoBounds{0, 128, 465, 97};
constexpr ui::TBounds kBalkenBounds{0, 232, 465, 17};
constexpr ui::TBounds kBalkenGesamtBounds{0, 256, 465, 17};
constexpr ui::TBounds kCancelBounds{0, 282, 75, 20};
// Labels are sized to their text; the width here is only the start value.
constexpr ui::TBounds kGeschwBounds{88, 282, 0, 20};
constexpr ui::TBounds kMengeBounds{160, 282, 0, 20};
constexpr ui::TBounds kVersionBounds{320, 282, 0, 20};
constexpr int kLabelFontHeight = -16;

// Prompt window "InputForm": 276 x 128 outer size at 419, 164.
constexpr ui::TBounds kInputFormBounds{419, 164, 276, 128};
constexpr ui::TBounds kPromptBounds{16, 13, 0, 13};
constexpr ui::TBounds kPassBounds{16, 30, 241, 21};
constexpr ui::TBounds kOkBounds{57, 64, 75, 25};
constexpr ui::TBounds kInputCancelBounds{138, 64, 75, 25};

// Popup window "MessageForm": 277 x 306 outer size at 224, 119.
constexpr ui::TBounds kMessageFormBounds{224, 119, 277, 306};
constexpr ui::TBounds kMessageTextBounds{8, 8, 249, 265};

// The main window's default banner: a JPEG of 468 x 60 pixels.
const unsigned char* DefaultBannerJpeg();
unsigned int DefaultBannerJpegSize();
// The window icon: 64 x 64 pixels.
const ui::TPicture& WindowIcon();

}  // namespace kel::forms
