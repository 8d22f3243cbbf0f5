// The decision points that the embedding program may take over from the engine: cipher, compression,
// full-text filters, custom SQL functions, triggers, error events and server events. Invariant: an
// empty hook always means the engine's built-in behaviour, so clearing a hook never leaves a gap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/runtime/engineservices.h"
#include "engine/runtime/fieldtypes.h"
#include "platform/dataset/datasettypes.h"

namespace vaskor {

class TDataSession;
class TDataCursor;
class TDataDirectory;
struct TFieldDescriptor;

// Opaque cipher state: a block of memory and its size, owned by whoever asked for it. The built-in
// cipher keeps a `TBlowfishContext` (4184 bytes) in it; a crypto-init hook keeps what it likes.
struct TCipherContext {
  std::unique_ptr<uint8_t[]> Data;
  size_t Size = 0;

  // A zero-filled block of the given size.
  static std::unique_ptr<TCipherContext> Allocate(size_t size);
};

// The server's log record; its layout is the server's, the engine only passes it on.
inline constexpr size_t kServerLogRecordSize = 416;
using TServerLogRecord = std::array<uint8_t, kServerLogRecordSize>;

// Trigger kinds and error-event kinds as the record editing passes them.
inline constexpr uint8_t kTriggerBeforeInsert = 0;
inline constexpr uint8_t kTriggerAfterInsert = 1;
inline constexpr uint8_t kTriggerBeforeUpdate = 2;
inline constexpr uint8_t kTriggerAfterUpdate = 3;
inline constexpr uint8_t kTriggerBeforeDelete = 4;
inline constexpr uint8_t kTriggerAfterDelete = 5;
inline constexpr uint8_t kErrorEventInsert = 0;
inline constexpr uint8_t kErrorEventUpdate = 1;
inline constexpr uint8_t kErrorEventDelete = 3;

// A field descriptor made by the component layer; the deleter travels with it because the
// descriptor's type is not complete here.
using TOwnedFieldDescriptor = std::unique_ptr<TFieldDescriptor, void (*)(TFieldDescriptor*)>;

// The parameters of a server procedure call: descriptors of the parameters and the record of values.
struct TProcedureParams {
  int32_t Count = 0;
  std::span<TFieldDescriptor* const> Descriptors;
  const uint8_t* Record = nullptr;
  // The BLOB values a BLOB slot names by its id: entry id - 1.
  std::span<const std::vector<uint8_t>> Blobs;
};

// What a server procedure hands back; emptied before the hook, freed by the server after its reply.
struct TProcedureResults {
  int32_t Count = 0;
  std::vector<TOwnedFieldDescriptor> Descriptors;
  std::vector<uint8_t> Record;
  std::vector<std::vector<uint8_t>> Blobs;  // BLOB values the record refers to
};

// The hook types. Each is a callable; an empty one is "not assigned".
using TCryptoInitHook = std::function<void(const void* key, size_t keyLength, TCipherContext& context)>;
using TCryptoBlockHook = std::function<void(TCipherContext& context, uint8_t* block)>;  // 8 bytes in place
using TCryptoResetHook = std::function<void(TCipherContext& context)>;
using TCompressHook =
    std::function<void(const void* buffer, size_t length, std::vector<uint8_t>& out, int level)>;
using TDecompressHook = std::function<void(const void* buffer, size_t length, std::vector<uint8_t>& out)>;
using TTextIndexFilterHook =
    std::function<void(const std::string& tableName, const std::string& fieldName, std::string& text)>;
using TTextIndexTokenFilterHook = std::function<void(
    const std::string& tableName, const std::string& fieldName, const std::string& word, bool& include)>;
// The function name comes upper-cased; `result` stays empty for NULL, an engaged empty buffer is an
// empty value.
using TCustomFunctionHook = std::function<void(
    const std::string& functionName, int32_t paramCount, std::span<TFieldDescriptor* const> paramDescriptors,
    const uint8_t* paramRecord, TFieldDataType resultType, TFieldSubType resultSubType,
    std::optional<std::vector<uint8_t>>& result)>;
using TLoadFunctionsHook = std::function<void(TFunctionTable& functions, size_t maxCount)>;
using TTriggerHook =
    std::function<void(uint8_t kind, TDataSession* session, uint8_t* record, uint8_t* oldRecord,
                       int32_t recordNumber, TDataCursor* cursor, TDataDirectory* database)>;
using TErrorEventHook =
    std::function<void(uint8_t kind, TDataSession* session, TDataAction& action, const std::exception& error,
                       uint8_t* record, int32_t recordNumber, TDataCursor* cursor, TDataDirectory* database)>;
using TServerEventHook = std::function<void()>;
using TServerLogEventHook = std::function<void(const TServerLogRecord& record)>;
using TServerLogCountHook = std::function<void(int32_t& count)>;
using TServerLogRecordHook = std::function<void(int32_t number, TServerLogRecord& record)>;
using TServerConnectHook =
    std::function<void(bool encrypted, const std::string& clientAddress, void*& userData)>;
using TServerReconnectHook =
    std::function<void(bool encrypted, const std::string& clientAddress, void* userData)>;
using TServerLoginHook = std::function<void(const std::string& userName, void* userData)>;
using TServerLogoutHook = std::function<void(void*& userData)>;
using TServerDisconnectHook = std::function<void(void* userData, const std::string& clientAddress)>;
using TServerScheduledEventHook = std::function<void(const std::string& eventName, bool& completed)>;
using TServerProcedureHook = std::function<void(TDataSession* session, const std::string& procedureName,
                                                const TProcedureParams& params, TProcedureResults& results)>;

// The engine's hooks, in the order in which the engine holds them.
struct TEngineHooks {
  TCryptoInitHook CryptoInit;
  TCryptoBlockHook EncryptBlock;
  TCryptoBlockHook DecryptBlock;
  TCryptoResetHook CryptoReset;
  TCompressHook Compress;
  TDecompressHook Decompress;
  TTextIndexFilterHook TextIndexFilter;
  TTextIndexTokenFilterHook TextIndexTokenFilter;
  TCustomFunctionHook CustomFunction;
  TLoadFunctionsHook LoadFunctions;
  TTriggerHook Trigger;
  TErrorEventHook ErrorEvent;
  TServerEventHook ServerStart;
  TServerEventHook ServerStop;
  TServerLogEventHook ServerLogEvent;
  TServerLogCountHook ServerLogCount;
  TServerLogRecordHook ServerLogRecord;
  TServerConnectHook ServerConnect;
  TServerReconnectHook ServerReconnect;
  TServerLoginHook ServerLogin;
  TServerLogoutHook ServerLogout;
  TServerDisconnectHook ServerDisconnect;
  TServerScheduledEventHook ServerScheduledEvent;
  TServerProcedureHook ServerProcedure;
};

}  // namespace vaskor
