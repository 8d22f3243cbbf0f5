// The engine's locales: one `TDataLocale` per locale the platform supports (entry 0 is always
// "ANSI Standard", id 0), each with a 256-byte collation order built on first use.
// Invariant: a collation order is built exactly once per entry, even when several threads ask for it
// at the same moment, and is never seen half built.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/rtl/formatsettings.h"

namespace vaskor {

class TDataEngine;

// Entry i is the character at rank i of a locale's sort order.
using TCollationOrder = std::array<uint8_t, 256>;

class TDataLocale {
 public:
  TDataLocale(TDataEngine& engine, uint32_t localeId, std::string name, std::string shortName);
  TDataLocale(const TDataLocale&) = delete;
  TDataLocale& operator=(const TDataLocale&) = delete;

  TDataEngine& DataEngine() const { return engine_; }
  uint32_t LocaleId() const { return localeId_; }
  const std::string& Name() const { return name_; }
  const std::string& ShortName() const { return shortName_; }
  bool OrderBuilt() const { return orderBuilt_.load(std::memory_order_acquire); }

  // Builds the order on the first call. Characters 0 to 31 keep their places; 32 to 255 follow in the
  // locale's order, characters the locale holds equal in byte order, so the order is the same on every
  // run. Locale 0 (and a locale the platform cannot compare in) gives the identity.
  const TCollationOrder& CollationOrder();

 private:
  void BuildOrder();

  TDataEngine& engine_;
  uint32_t localeId_;
  std::string name_;
  std::string shortName_;
  std::once_flag orderOnce_;
  std::atomic<bool> orderBuilt_{false};
  TCollationOrder collationOrder_{};
};

// The identity order of locale 0, for callers that have no entry at hand.
const TCollationOrder& IdentityCollationOrder();

}  // namespace vaskor
