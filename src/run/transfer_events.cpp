// Progress of HTTP transfers in the window, and the cancel button. The work events run
// inside the GET on the run's thread; their message processing is what keeps the window
// alive and the cancel button working while a transfer runs.
#include <cmath>
#include <cstdint>

#include "platform/clock.h"
#include "run/patcher.h"

namespace kel {

namespace {

// The bar's percentage of done out of total; a total of 0 gives none.
void ShowPercent(ui::TGauge& bar, int64_t done, int64_t total) {
  if (total == 0) return;
  double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  if (!std::isfinite(percent) || percent < -1e9 || percent > 1e9) return;
  bar.SetPercent(static_cast<int64_t>(std::trunc(percent)));
}

// count + offset, held at the largest 64-bit number when a response announces a length
// near it.
int64_t PlusOffset(int64_t count, int32_t offset) {
  if (offset > 0 && count > INT64_MAX - offset) return INT64_MAX;
  return count + offset;
}

std::string KbText(int64_t done, int64_t total) {
  return std::to_string(done / 1024) + "/" + std::to_string(total / 1024) + " kb";
}

}  // namespace

void TPatcher::HTTPWorkBegin(TWorkMode, int64_t) {
  if (HTTP.Response.ContentLength > 1024)
    Memo.Add(Translate("Loading") + " " + std::to_string(HTTP.Response.ContentLength / 1024) + " kb.");
  FLastWorkCount = 0;
  FLastTick = 0;
}

void TPatcher::HTTP_KELWorkBegin(TWorkMode, int64_t) {
  if (HTTP_KEL.Response.ContentLength > 1024)
    Memo.Add(Translate("Loading") + " " + std::to_string(HTTP_KEL.Response.ContentLength / 1024) + " kb.");
  FLastWorkCount = 0;
  FLastTick = 0;
}

namespace {

// The speed label changes at most once per 1000 ms, from the first report of a transfer on.
void SampleSpeed(TPatcher& p, int64_t work_count) {
  if (p.FLastTick == 0) {
    p.FLastTick = GetTickCount();
    p.FLastWorkCount = static_cast<int32_t>(work_count);
    return;
  }
  uint32_t now = GetTickCount();
  int32_t elapsed = static_cast<int32_t>(now - p.FLastTick);
  if (elapsed < 1000) return;
  p.Geschw.SetCaption(std::to_string((work_count - p.FLastWorkCount) / elapsed) + " kb/s");
  p.FLastTick = now;
  p.FLastWorkCount = static_cast<int32_t>(work_count);
}

}  // namespace

void TPatcher::HTTPWork(TWorkMode, int64_t work_count) {
  int64_t total = PlusOffset(HTTP.Response.ContentLength, FResumeOffset);
  int64_t done = PlusOffset(work_count, FResumeOffset);
  ShowPercent(Balken, done, total);
  SetCaption(std::to_string(Balken.Percent()) + "%" + " " + FProgName);
  Menge.SetCaption(KbText(done, total));
  SampleSpeed(*this, work_count);
  ui::Application().ProcessMessages();
}

void TPatcher::HTTP_KELWork(TWorkMode, int64_t work_count) {
  int64_t total = HTTP_KEL.Response.ContentLength;
  ShowPercent(Balken, work_count, total);
  Menge.SetCaption(KbText(work_count, total));
  SampleSpeed(*this, work_count);
  ui::Application().ProcessMessages();
}

void TPatcher::HTTPWorkEnd(TWorkMode) {
  Balken.SetPercent(0);
  Menge.SetCaption("");
  Geschw.SetCaption("");
  SetCaption(FProgName);
}

void TPatcher::HTTP_KELWorkEnd(TWorkMode) {
  Balken.SetPercent(0);
  Menge.SetCaption("");
  Geschw.SetCaption("");
}

void TPatcher::btnCancelClick() {
  FCancelled = true;
  if (HTTP.Connected()) HTTP.Disconnect();
  ui::Application().Terminate();
}

}  // namespace kel
