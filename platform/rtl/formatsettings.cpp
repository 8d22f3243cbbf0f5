// The process-wide format settings of the run-time library (see formatsettings.h). Invariant: a
// reader never sees a record half replaced, because copies in and out hold the same mutex.
#include "platform/rtl/formatsettings.h"

#include <mutex>

namespace vaskor {

namespace {

std::mutex& SettingsMutex() {
  static std::mutex mutex;
  return mutex;
}

TLocaleFormatSettings& Settings() {
  static TLocaleFormatSettings settings;
  return settings;
}

}  // namespace

TLocaleFormatSettings CurrentFormatSettings() {
  std::lock_guard<std::mutex> guard(SettingsMutex());
  return Settings();
}

void SetCurrentFormatSettings(const TLocaleFormatSettings& settings) {
  std::lock_guard<std::mutex> guard(SettingsMutex());
  Settings() = settings;
}

}  // namespace vaskor
