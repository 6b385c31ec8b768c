// The library's exported entry: one call is one patch run on the calling thread.
#include "installer/power_arc.h"
#include "platform/program_folder.h"
#include "platform/ui/fltk_backend.h"
#include "run/config.h"
#include "run/crash_report.h"
#include "run/patcher.h"

namespace kel {

// Runs one patch run on the given backend; the entry uses the real windows.
void RunPatcherOnce() {
  auto config = std::make_unique<TConfig>();
  Config = config.get();
  config->LoadFromFile(ProgramFolder() + "config.xml");
  {
    auto patcher = std::make_unique<TPatcher>();
    Patcher = patcher.get();
    try {
      patcher->Run();
    } catch (const std::exception& e) {
      // Only a failure inside the run's own failure handling gets here.
      ShowUnhandledException("Run", e.what());
    }
    Patcher = nullptr;
  }
  Config = nullptr;
}

}  // namespace kel

extern "C" __attribute__((visibility("default"))) void KeLPatcher() {
  kel::ui::Application().SetBackend(kel::ui::MakeFltkBackend());
  kel::ui::Application().Reset();
  kel::RunPatcherOnce();
}

// Loading the library registers the built-in archive module and looks for the optional
// compression modules; unloading frees them.
__attribute__((constructor)) static void KelPatcherLoaded() { kel::InitPowerArc(); }
__attribute__((destructor)) static void KelPatcherUnloaded() { kel::DonePowerArc(); }
