// The storage engine object (see engine.h): start and stop, the lock map and raising coded errors; the
// session list is kept with the sessions (sharing/session.cpp). Invariant: a raise stores the whole
// context and builds its exception under the error-context lock, so concurrent raises never mix their texts.
#include "engine/storage/engine.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "engine/runtime/engineerror.h"
#include "engine/runtime/scalars.h"

namespace vaskor {

// ---------------------------------------------------------------------------------------------
// Lock map

TLockMap TLockMap::Compute(bool largeFileSupport) {
  constexpr int64_t kSmallTop = 0xFFFFFFFF;
  constexpr int64_t kLargeTop = 0x7FFFFFFFFFFFFFFF;
  TLockMap map;
  map.MaxFileSize = largeFileSupport ? 128'000'000'000 : 4'000'000'000;
  map.MaxRecordCount = largeFileSupport ? 1'000'000'000 : 200'000'000;
  map.LockFileTop = largeFileSupport ? kLargeTop : kSmallTop;
  map.DataLockTop = map.LockFileTop;
  map.LockFileRangeSize = 65535;
  map.TableSlotCount = 4096;
  map.ReadLockRangeSize = 65535;
  map.WriteLockRangeSize = 65535;
  map.AllWriteLocksSize = map.TableSlotCount * map.WriteLockRangeSize;
  map.RecordLockRangeSize = map.MaxRecordCount;
  map.LockFileRangeBase = map.LockFileTop - map.LockFileRangeSize;
  map.ReadLockTop = map.LockFileRangeBase - map.TableSlotCount;
  map.WriteLockTop = map.ReadLockTop;
  map.SemaphoreTop = map.DataLockTop - map.MaxRecordCount;
  map.SemaphoreCount = 1024;
  return map;
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

TDataEngine::TDataEngine() {
  SetEngineSignature(kDefaultEngineSignature);
}

TDataEngine::~TDataEngine() {
  Stop();
}

void TDataEngine::Start(const std::string& lockFileName, const TServerSettings& serverSettings) {
  if (active_.load()) return;
  BuildLocaleList();
  {
    // Lock bytes are picked at random; two processes must not walk the same sequence.
    auto ticks = std::chrono::high_resolution_clock::now().time_since_epoch().count();
    std::seed_seq seed{static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32), GetProcessIdent()};
    std::lock_guard<std::mutex> guard(randomMutex_);
    random_.seed(seed);
  }
  windows95_ = GetOSVersionNumber() == 40000 && GetOSPlatformId() == 1;
  lockFileName_ = lockFileName;
  lockMap_ = TLockMap::Compute(largeFileSupport_);
  LoadFunctions();
  if (serverEngine_ && server_ == nullptr) server_ = CreateDataServer(*this, serverSettings);
  active_.store(true);
}

void TDataEngine::Stop() {
  // The server first: its listeners, connections and timers end and its sessions go before the
  // engine frees the sessions a running request may still use.
  server_.reset();
  FreeSessions();
  FreeFunctions();
  FreePhysicalFiles();
  FreeMemoryFiles();
  FreeLocales();
  active_.store(false);
}

void TDataEngine::StartAdminListener() {
  if (serverEngine_ && server_ != nullptr) server_->StartAdminServer();
}

void TDataEngine::StartMainListener() {
  if (serverEngine_ && server_ != nullptr) server_->StartServer();
}

uint32_t TDataEngine::Random(uint32_t range) {
  if (range == 0) return 0;
  std::lock_guard<std::mutex> guard(randomMutex_);
  return std::uniform_int_distribution<uint32_t>(0, range - 1)(random_);
}

// Users still holding handles keep dangling objects: the registry refuses their later closes.
void TDataEngine::FreePhysicalFiles() {
  TCriticalGuard guard(physicalFiles_.Lock);
  physicalFiles_.Files.clear();
  // After the files: an unspilled temporary one going now hands its reservation over too.
  std::lock_guard<std::mutex> kept(keptLock_);
  for (const std::string& name : keptReservations_) DeleteFileByName(name);
  keptReservations_.clear();
  handedReservation_.clear();
}

// The whole in-memory database goes with them.
void TDataEngine::FreeMemoryFiles() {
  TCriticalGuard guard(memoryFiles_.Lock);
  memoryFiles_.Files.clear();
}

// ---------------------------------------------------------------------------------------------
// Settings

void TDataEngine::SetEngineSignature(std::string signature) {
  engineSignature_ = std::move(signature);
  signatureDigest_ = MD5DigestString(engineSignature_);
}

// ---------------------------------------------------------------------------------------------
// Errors

void TDataEngine::RaiseError(uint16_t code, const TErrorItems& items) {
  // The exception copies the context under the lock; it is thrown only after the lock is released,
  // so no handler and no unwinding runs while this thread holds the context.
  std::optional<EVASKOREngineError> error;
  {
    TCriticalGuard guard(errorContextLock_);
    errorContext_ = TErrorContext{};
    errorContext_.Code = code;
    uint64_t pendingOS = pendingOSError_.exchange(0);
    errorContext_.OSError = static_cast<int32_t>(static_cast<uint32_t>(pendingOS));
    errorContext_.NativeOSError = static_cast<int32_t>(static_cast<uint32_t>(pendingOS >> 32));
    errorContext_.SocketError = pendingSocketError_.exchange(0);
    errorContext_.Server = items.Server;
    errorContext_.User = items.User;
    errorContext_.Database = items.Database;
    errorContext_.Table = items.Table;
    errorContext_.Field = items.Field;
    errorContext_.Index = items.Index;
    errorContext_.Message = items.Message;
    errorContext_.Procedure = items.Procedure;
    errorContext_.Event = items.Event;
    errorContext_.Line = items.Line;
    errorContext_.Column = items.Column;
    error.emplace(code, *this);
  }
  throw std::move(*error);
}

std::string TDataEngine::GetErrorMessage(uint16_t code) {
  TCriticalGuard guard(errorContextLock_);
  std::string text = FormatErrorMessage(code, errorContext_);
  if (text.size() > kMaxErrorMessageLength) text.resize(kMaxErrorMessageLength);
  return text;
}

std::string TDataEngine::GetErrorName(uint16_t code) {
  return std::string(ErrorName(code));
}

uint16_t TDataEngine::GetErrorCode(const std::exception& error) {
  if (auto engineError = dynamic_cast<const EVASKOREngineError*>(&error)) return engineError->ErrorCode;
  return VASKOR_OSUNKNOWN;
}

uint16_t TDataEngine::RecordOSError() {
  uint16_t code = LastOSErrorToEngineError();
  int native = GetLastNativeError();
  uint32_t number = native != 0 ? static_cast<uint32_t>(native) : GetLastOSError();
  pendingOSError_.store(static_cast<uint64_t>(number) << 32 | code);
  return code;
}

// ---------------------------------------------------------------------------------------------
// Table file versions

bool TDataEngine::IsKnownTableVersion(uint8_t version) {
  return version <= 6;
}

std::string TDataEngine::GetVersionName(uint8_t version) {
  static constexpr const char* kNames[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00", "4.00"};
  return IsKnownTableVersion(version) ? kNames[version] : "";
}

// ---------------------------------------------------------------------------------------------
// Comparisons

namespace {

int Sign(int64_t a, int64_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Blanks and control characters off both ends, as names typed by users and read from files carry them.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

int CompareIds(int32_t a, int32_t b) {
  return Sign(a, b);
}

int CompareOffsets(int32_t a, int32_t b) {
  return Sign(a, b);
}

int CompareTableNames(std::string_view tableName, std::string_view name) {
  return CompareTextSign(Trimmed(tableName), Trimmed(name));
}

namespace {

std::atomic<TEngineProvider> engineProvider{nullptr};
// The provider's answer, kept: the process's engine lives as long as the process.
std::atomic<TDataEngine*> processEngine{nullptr};

TDataEngine& OwnEngine() {
  static TDataEngine engine;
  return engine;
}

}  // namespace

TDataEngine& Engine() {
  TDataEngine* engine = processEngine.load(std::memory_order_acquire);
  if (engine != nullptr) return *engine;
  const TEngineProvider provider = engineProvider.load(std::memory_order_acquire);
  engine = provider != nullptr ? &provider() : &OwnEngine();
  processEngine.store(engine, std::memory_order_release);
  return *engine;
}

void SetEngineProvider(TEngineProvider provider) {
  engineProvider.store(provider, std::memory_order_release);
  processEngine.store(nullptr, std::memory_order_release);
}

}  // namespace vaskor
