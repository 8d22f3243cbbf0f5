// The engine's hook operations (see hooks.h): each calls its hook when one is set and otherwise does
// the built-in thing. Invariant: an encrypted buffer always ends with the chain reset, and a failed
// compression always surfaces as the engine's own code, never as the hook's or zlib's exception.
#include "engine/storage/hooks.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "engine/runtime/blowfish.h"
#include "engine/runtime/localestringlist.h"
#include "engine/runtime/scalars.h"
#include "engine/runtime/zlibcomp.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/session.h"
#include "platform/rtl/exception.h"

namespace vaskor {

namespace {

// BlowfishOf recognises the built-in cipher's context by its size alone, so a change in the
// structure must be noticed at build time rather than when a context is refused at run time.
static_assert(sizeof(TBlowfishContext) == 4184, "the built-in cipher context is 4184 bytes");

constexpr size_t kBlockSize = 8;
constexpr size_t kMaxTextIndexWordLength = 60;
// std::min in SplitTextIndexWords deduces a single type, so this limit has to keep the type of the
// counts it is compared with.
constexpr intptr_t kMaxWordCount = 65535;

// The built-in cipher's state inside a context. A context made by a crypto-init hook has another
// size; reaching it with the built-in cipher (a hook cleared in between) must not read past it.
TBlowfishContext& BlowfishOf(TCipherContext& context) {
  // The null test also covers a context that a crypto-init hook left unfilled. Both cases end in
  // an exception before any byte is reinterpreted.
  if (context.Data == nullptr || context.Size != sizeof(TBlowfishContext)) {
    throw Exception("Invalid cipher context");
  }
  // The array of bytes from new[] provides storage for the context (an implicit-lifetime type).
  return *std::launder(reinterpret_cast<TBlowfishContext*>(context.Data.get()));
}

// One bit per byte value, eight values to a byte of the set: 'A' is 65, so it is bit 1 of byte 8.
// Value 255 lands in byte 31, so the set needs 32 bytes.
bool InCharSet(const TCharSet& set, uint8_t c) {
  return (set[c >> 3] & (1u << (c & 7))) != 0;
}

void AddToCharSet(TCharSet& set, uint8_t c) {
  set[c >> 3] = static_cast<uint8_t>(set[c >> 3] | (1u << (c & 7)));
}

// Marks a session as an application session for the scope, leaving an earlier mark in place.
class TApplicationSessionMark {
 public:
  // Keeps the session only if this object is the one that sets the mark. When a hook leads to a
  // nested call on the same session, the inner mark finds it set, holds null, and so cannot clear
  // it while the outer hook still runs. A null session is accepted and does nothing.
  explicit TApplicationSessionMark(TDataSession* session)
      : session_(session != nullptr && !session->IsApplicationSession() ? session : nullptr) {
    if (session_ != nullptr) session_->SetApplicationSession(true);
  }
  // Runs on a normal return and when the hook throws, so the mark does not outlast the call in
  // either case.
  ~TApplicationSessionMark() {
    if (session_ != nullptr) session_->SetApplicationSession(false);
  }
  // A copy would hold the same session and clear its mark a second time, possibly while the hook
  // is still running.
  TApplicationSessionMark(const TApplicationSessionMark&) = delete;
  TApplicationSessionMark& operator=(const TApplicationSessionMark&) = delete;

 private:
  TDataSession* session_;  // only when this mark set it
};

}  // namespace

std::unique_ptr<TCipherContext> TCipherContext::Allocate(size_t size) {
  auto context = std::make_unique<TCipherContext>();
  // The trailing parentheses zero the block. An array of unsigned bytes from new is aligned for
  // ordinary objects that fit in it, which BlowfishOf relies on when it views the block as a
  // cipher context.
  context->Data.reset(new uint8_t[size]());
  context->Size = size;
  return context;
}

// ---------------------------------------------------------------------------------------------
// Setters

void TDataEngine::SetCryptoInitHook(TCryptoInitHook hook) {
  // A plain assignment without a lock, as in the other setters, so it must not run while another
  // thread may be calling the same hook. Passing an empty function brings the built-in behaviour
  // back.
  hooks_.CryptoInit = std::move(hook);
}
void TDataEngine::SetEncryptBlockHook(TCryptoBlockHook hook) {
  hooks_.EncryptBlock = std::move(hook);
}
void TDataEngine::SetDecryptBlockHook(TCryptoBlockHook hook) {
  hooks_.DecryptBlock = std::move(hook);
}
void TDataEngine::SetCryptoResetHook(TCryptoResetHook hook) {
  hooks_.CryptoReset = std::move(hook);
}
void TDataEngine::SetCompressHook(TCompressHook hook) {
  hooks_.Compress = std::move(hook);
}
void TDataEngine::SetDecompressHook(TDecompressHook hook) {
  hooks_.Decompress = std::move(hook);
}
void TDataEngine::SetTextIndexFilterHook(TTextIndexFilterHook hook) {
  hooks_.TextIndexFilter = std::move(hook);
}
void TDataEngine::SetTextIndexTokenFilterHook(TTextIndexTokenFilterHook hook) {
  hooks_.TextIndexTokenFilter = std::move(hook);
}
void TDataEngine::SetCustomFunctionHook(TCustomFunctionHook hook) {
  hooks_.CustomFunction = std::move(hook);
}
void TDataEngine::SetLoadFunctionsHook(TLoadFunctionsHook hook) {
  hooks_.LoadFunctions = std::move(hook);
}
void TDataEngine::SetTriggerHook(TTriggerHook hook) {
  hooks_.Trigger = std::move(hook);
}
void TDataEngine::SetErrorEventHook(TErrorEventHook hook) {
  hooks_.ErrorEvent = std::move(hook);
}
void TDataEngine::SetServerStartHook(TServerEventHook hook) {
  hooks_.ServerStart = std::move(hook);
}
void TDataEngine::SetServerStopHook(TServerEventHook hook) {
  hooks_.ServerStop = std::move(hook);
}
void TDataEngine::SetServerLogEventHook(TServerLogEventHook hook) {
  hooks_.ServerLogEvent = std::move(hook);
}
void TDataEngine::SetServerLogCountHook(TServerLogCountHook hook) {
  hooks_.ServerLogCount = std::move(hook);
}
void TDataEngine::SetServerLogRecordHook(TServerLogRecordHook hook) {
  hooks_.ServerLogRecord = std::move(hook);
}
void TDataEngine::SetServerConnectHook(TServerConnectHook hook) {
  hooks_.ServerConnect = std::move(hook);
}
void TDataEngine::SetServerReconnectHook(TServerReconnectHook hook) {
  hooks_.ServerReconnect = std::move(hook);
}
void TDataEngine::SetServerLoginHook(TServerLoginHook hook) {
  hooks_.ServerLogin = std::move(hook);
}
void TDataEngine::SetServerLogoutHook(TServerLogoutHook hook) {
  hooks_.ServerLogout = std::move(hook);
}
void TDataEngine::SetServerDisconnectHook(TServerDisconnectHook hook) {
  hooks_.ServerDisconnect = std::move(hook);
}
void TDataEngine::SetServerScheduledEventHook(TServerScheduledEventHook hook) {
  hooks_.ServerScheduledEvent = std::move(hook);
}
void TDataEngine::SetServerProcedureHook(TServerProcedureHook hook) {
  hooks_.ServerProcedure = std::move(hook);
}

// ---------------------------------------------------------------------------------------------
// Encryption

std::unique_ptr<TCipherContext> TDataEngine::CryptoInit(const void* key, size_t keyLength) {
  if (hooks_.CryptoInit) {
    // The hook starts with no block and size 0 and has to provide both itself. If it chooses a
    // size other than the built-in one, the encrypt, decrypt and reset hooks must be set too,
    // because the built-in paths refuse such a context.
    auto context = std::make_unique<TCipherContext>();
    hooks_.CryptoInit(key, keyLength, *context);
    return context;
  }
  auto context = TCipherContext::Allocate(sizeof(TBlowfishContext));
  // Every caller passes a 16-byte digest; an empty key leaves the standard tables unkeyed.
  (void)BlowfishInit(BlowfishOf(*context), key, key == nullptr ? 0 : keyLength, nullptr);
  return context;
}

// Works in place on 8 bytes and moves the chain in the context forward, so the result depends on
// the blocks handled since the last reset. EncryptBuffer does that reset; a direct caller has to
// do it.
void TDataEngine::EncryptBlock(TCipherContext& context, uint8_t* block) {
  if (hooks_.EncryptBlock) {
    hooks_.EncryptBlock(context, block);
  } else {
    BlowfishEncryptCBC(BlowfishOf(context), block, block);
  }
}

void TDataEngine::DecryptBlock(TCipherContext& context, uint8_t* block) {
  if (hooks_.DecryptBlock) {
    hooks_.DecryptBlock(context, block);
  } else {
    BlowfishDecryptCBC(BlowfishOf(context), block, block);
  }
}

void TDataEngine::CryptoReset(TCipherContext& context) {
  if (hooks_.CryptoReset) {
    hooks_.CryptoReset(context);
  } else {
    BlowfishResetChain(BlowfishOf(context));
  }
}

void TDataEngine::EncryptBuffer(TCipherContext& context, void* buffer, size_t length) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  // Only whole blocks are handled: a length of 20 gives 2 blocks, and the last 4 bytes stay as
  // they were. Callers that need every byte covered must pass a multiple of 8. A null buffer gives
  // 0 blocks but still resets the chain.
  const size_t blocks = bytes == nullptr ? 0 : length / kBlockSize;
  try {
    for (size_t i = 0; i < blocks; ++i) EncryptBlock(context, bytes + i * kBlockSize);
  } catch (...) {
    // A chain left in the middle of a buffer would change the first block of the next one, so the
    // context is reset before the error goes on to the caller.
    CryptoReset(context);
    throw;
  }
  // With each buffer starting from the same chain state, buffers can be decrypted separately and
  // in any order.
  CryptoReset(context);
}

void TDataEngine::DecryptBuffer(TCipherContext& context, void* buffer, size_t length) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  const size_t blocks = bytes == nullptr ? 0 : length / kBlockSize;
  try {
    // The order must be first block to last, as in encryption, because in CBC each block is
    // combined with the encrypted block before it.
    for (size_t i = 0; i < blocks; ++i) DecryptBlock(context, bytes + i * kBlockSize);
  } catch (...) {
    CryptoReset(context);
    throw;
  }
  CryptoReset(context);
}

// ---------------------------------------------------------------------------------------------
// Compression

void TDataEngine::Compress(const void* buffer, size_t length, std::vector<uint8_t>& out, int level) {
  // The output is emptied before the input is read, so the input must not lie inside it.
  out.clear();
  try {
    if (hooks_.Compress) {
      hooks_.Compress(buffer, length, out, level);
    } else {
      out = CompressBuffer(buffer, length, level);
    }
  } catch (...) {
    // A hook may have written part of its output before it threw; clearing keeps those bytes from
    // a caller that handles the error.
    out.clear();
    RaiseError(VASKOR_COMPRESS);
  }
}

void TDataEngine::Decompress(const void* buffer, size_t length, std::vector<uint8_t>& out) {
  out.clear();
  try {
    if (hooks_.Decompress) {
      hooks_.Decompress(buffer, length, out);
    } else {
      out = DecompressBuffer(buffer, length);
    }
  } catch (...) {
    out.clear();
    RaiseError(VASKOR_UNCOMPRESS);
  }
}

// Measures a zlib stream before inflating it, so that one too large is refused before room for its
// output is made. A result of exactly the limit is accepted. Each failure inside the block, the
// local throws included, leaves the output empty and surfaces as the same engine code.
void TDataEngine::DecompressBounded(const void* buffer, size_t length, std::vector<uint8_t>& out,
                                    size_t limit) {
  out.clear();
  try {
    // -1: no zlib stream, perhaps the hook's own format, which the hook judges.
    const int64_t size = InflatedSize(buffer, length, limit);
    const bool zlib = size >= 0;
    // The sign is tested first, since -1 cast to unsigned would exceed nearly every limit and
    // refuse a hook's own format. With a limit of 1000, a stream of 1500 bytes stops here even
    // when a hook is set.
    if (zlib && static_cast<uint64_t>(size) > limit) throw Exception("Decompression error: beyond the limit");
    if (hooks_.Decompress) {
      hooks_.Decompress(buffer, length, out);
    } else if (!zlib) {
      throw Exception("Decompression error: no complete stream");
    } else {
      out = DecompressBufferOfSize(buffer, length, static_cast<size_t>(size));
    }
    // The measured size says nothing certain about what a hook produces, so its output is checked
    // again once it is there.
    if (out.size() > limit) throw Exception("Decompression error: beyond the limit");
  } catch (...) {
    out.clear();
    RaiseError(VASKOR_UNCOMPRESS);
  }
}

// ---------------------------------------------------------------------------------------------
// Full text

std::optional<std::string> TDataEngine::DoTextIndexFilter(const std::string& tableName,
                                                          const std::string& fieldName,
                                                          std::string_view text) {
  // An empty optional tells the caller that there is no filtered text, which differs from a filter
  // that returned an empty string.
  if (!hooks_.TextIndexFilter) return std::nullopt;
  try {
    // The hook edits this copy, so if it throws halfway its partial changes are dropped with the
    // copy.
    std::string filtered(text);
    hooks_.TextIndexFilter(tableName, fieldName, filtered);
    return filtered;
  } catch (...) {
    return std::nullopt;
  }
}

bool TDataEngine::DoTextIndexTokenFilter(const std::string& tableName, const std::string& fieldName,
                                         const std::string& word) {
  if (!hooks_.TextIndexTokenFilter) return true;
  bool include = true;
  try {
    hooks_.TextIndexTokenFilter(tableName, fieldName, word, include);
  } catch (...) {
    // A failing hook counts as acceptance, even if it had already set the flag to false before it
    // threw.
    return true;
  }
  return include;
}

// Goes through the text byte by byte. A space character ends the current word, an include
// character extends it, and a byte in neither set is dropped without ending the word. Space is
// tested first, so a byte in both sets separates.
void TDataEngine::SplitTextIndexWords(const std::string& tableName, const std::string& fieldName,
                                      std::string_view text, TLocaleStringList& words,
                                      const TCharSet& spaceChars, const TCharSet& includeChars, bool counting,
                                      bool wildcards) {
  words.Clear();
  std::string word;
  intptr_t firstPosition = -1;

  // Runs only with a word that is not empty, and leaves the word and position ready for the next
  // one whether or not the filter accepted it.
  auto finishWord = [&] {
    if (DoTextIndexTokenFilter(tableName, fieldName, word)) {
      if (counting) {
        // The count is kept as the entry's object. For "to be to", the first "to" is added with 0
        // and raised to 1, and the second finds that entry and raises it to 2. Counts stop at
        // 65535.
        const int index = words.AddObject(word, 0);
        words.SetObject(index, std::min(kMaxWordCount, words.Objects(index) + 1));
      } else {
        words.AddObject(word, firstPosition);  // a word already listed keeps its first position
      }
    }
    word.clear();
    firstPosition = -1;
  };

  for (size_t j = 0; j < text.size(); ++j) {
    const auto c = static_cast<uint8_t>(text[j]);
    // With wildcards on, an asterisk belongs to the word even if the space set contains it.
    const bool wildcard = wildcards && c == '*';
    if (InCharSet(spaceChars, c) && !wildcard) {
      if (!word.empty()) finishWord();
    } else if (InCharSet(includeChars, c) || wildcard) {
      // Positions are byte offsets from 0: in "cat dog" they are 0 and 4.
      if (!counting && firstPosition == -1) firstPosition = static_cast<intptr_t>(j);
      // Further bytes are dropped but the word continues to its separator, so a word of 70 bytes
      // is listed once, by its first 60, and not as two words.
      if (word.size() < kMaxTextIndexWordLength) word.push_back(static_cast<char>(c));
    }
  }
  // The last word has no separator after it to finish it.
  if (!word.empty()) finishWord();
}

void TDataEngine::GetDefaultTextIndexParams(TLocaleStringList& stopWords, TCharSet& spaceChars,
                                            TCharSet& includeChars) {
  // Built once per locale: every table made with the defaults asks for them, and sorting the words by
  // the collation costs more than copying them.
  static constexpr const char* kStopWords[] = {"A",   "AN",   "AND",  "BE",    "FOR",  "HOW", "IN",   "IS",
                                               "IT",  "OF",   "ON",   "OR",    "THAT", "THE", "THIS", "TO",
                                               "WAS", "WHAT", "WHEN", "WHICH", "WHY",  "WILL"};
  static std::mutex lock;
  static std::map<int32_t, TLocaleStringList> sorted;
  // The caller's list selects the order, so its locale must be set before this call.
  const int32_t locale = stopWords.GetLocaleID();
  {
    // Held through the lookup, the building and the copy, since the map is shared by all threads
    // and engines.
    std::lock_guard guard(lock);
    auto entry = sorted.find(locale);
    if (entry == sorted.end()) {
      TLocaleStringList words;
      // The locale comes before the words so that they are sorted by its collation as they are
      // added.
      words.SetLocaleID(locale);
      for (const char* word : kStopWords) words.Add(word);
      // Stored only once complete, so an exception while adding words leaves no partial list for
      // later callers.
      entry = sorted.emplace(locale, std::move(words)).first;
    }
    stopWords = entry->second;
  }
  spaceChars = DefaultSpaceChars();
  includeChars = DefaultIncludeChars();
}

TCharSet TDataEngine::DefaultSpaceChars() {
  static const TCharSet kSet = [] {
    TCharSet set{};
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would not
    // end. Value 0 stays out of the set, so with the defaults a zero byte does not end a word.
    for (int c = 1; c <= 255; ++c) {
      if (c <= 32 || IsOperatorChar(static_cast<uint8_t>(c))) AddToCharSet(set, static_cast<uint8_t>(c));
    }
    return set;
  }();
  return kSet;
}

TCharSet TDataEngine::DefaultIncludeChars() {
  static const TCharSet kSet = [] {
    TCharSet set{};
    for (int c = 33; c <= 255; ++c) {
      if (IsIdentChar(static_cast<uint8_t>(c))) AddToCharSet(set, static_cast<uint8_t>(c));
    }
    return set;
  }();
  return kSet;
}

// ---------------------------------------------------------------------------------------------
// Custom functions

void TDataEngine::LoadFunctions() {
  // Emptied before the hook is looked at, so loading after the hook was cleared leaves no
  // functions from an earlier load.
  FreeFunctions();
  if (!hooks_.LoadFunctions) return;
  try {
    hooks_.LoadFunctions(functions_, kMaxCustomFunctions);
  } catch (...) {
    // A hook that throws partway may have added some definitions; the table is either loaded
    // completely or empty.
    FreeFunctions();
    throw;
  }
  // The table holds at most 1023 definitions, and an empty slot would be no function at all.
  std::erase(functions_, nullptr);
  // Empty slots are removed before this cut, so they do not use up places that real definitions
  // could take.
  if (functions_.size() > kMaxCustomFunctions) functions_.resize(kMaxCustomFunctions);
}

void TDataEngine::FreeFunctions() {
  functions_.clear();
}

// Searches in table order, so the first of two definitions with equal names wins. The table keeps
// ownership: the pointer is valid only until the functions are freed or loaded again.
const TFunctionDefinition* TDataEngine::FindFunction(std::string_view name) const {
  for (const auto& definition : functions_) {
    if (CompareTextSign(definition->Name, name) == 0) return definition.get();
  }
  return nullptr;
}

void TDataEngine::DoCustomFunction(const std::string& functionName, int32_t paramCount,
                                   std::span<TFieldDescriptor* const> paramDescriptors,
                                   const uint8_t* paramRecord, TFieldDataType resultType,
                                   TFieldSubType resultSubType, std::optional<std::vector<uint8_t>>& result) {
  // Reset first, so without a hook, or with one that leaves it alone, the function yields NULL
  // instead of the caller's previous value.
  result.reset();
  if (hooks_.CustomFunction) {
    hooks_.CustomFunction(functionName, paramCount, paramDescriptors, paramRecord, resultType, resultSubType,
                          result);
  }
}

// ---------------------------------------------------------------------------------------------
// Triggers and error events

void TDataEngine::DoTrigger(uint8_t kind, TDataSession* session, uint8_t* record, uint8_t* oldRecord,
                            int32_t recordNumber, TDataCursor* cursor, TDataDirectory* database) {
  if (!hooks_.Trigger) return;
  // Made after the hook test, so a session without a trigger hook is not touched. Exceptions from
  // the hook reach the caller, with the mark already taken back.
  TApplicationSessionMark mark(session);
  hooks_.Trigger(kind, session, record, oldRecord, recordNumber, cursor, database);
}

void TDataEngine::DoErrorEvent(uint8_t kind, TDataSession* session, TDataAction& action,
                               const std::exception& error, uint8_t* record, int32_t recordNumber,
                               TDataCursor* cursor, TDataDirectory* database) {
  if (!hooks_.ErrorEvent) return;
  TApplicationSessionMark mark(session);
  hooks_.ErrorEvent(kind, session, action, error, record, recordNumber, cursor, database);
}

// ---------------------------------------------------------------------------------------------
// Server events

void TDataEngine::DoServerStart() {
  // Both conditions are needed, here and in the other server events: a hook that is set stays
  // silent while the engine is not a server engine.
  if (serverEngine_ && hooks_.ServerStart) hooks_.ServerStart();
}

void TDataEngine::DoServerStop() {
  if (serverEngine_ && hooks_.ServerStop) hooks_.ServerStop();
}

void TDataEngine::DoServerLogEvent(const TServerLogRecord& record) {
  if (!serverEngine_ || !hooks_.ServerLogEvent) return;
  // The hook sees a snapshot that lasts only for this call, so it must not keep the reference.
  const TServerLogRecord copy = record;
  hooks_.ServerLogEvent(copy);
}

int32_t TDataEngine::DoServerLogCount() {
  int32_t count = 0;
  if (serverEngine_ && hooks_.ServerLogCount) hooks_.ServerLogCount(count);
  return count;
}

void TDataEngine::DoServerLogRecord(int32_t number, TServerLogRecord& record) {
  // Without a hook the caller gets zeros, not the bytes of a record it read earlier.
  record.fill(0);
  if (serverEngine_ && hooks_.ServerLogRecord) hooks_.ServerLogRecord(number, record);
}

void* TDataEngine::DoServerConnect(bool encrypted, const std::string& clientAddress) {
  // Null unless the hook sets it. The engine only passes this pointer on, so what it points to is
  // the hooks' to manage.
  void* userData = nullptr;
  if (serverEngine_ && hooks_.ServerConnect) hooks_.ServerConnect(encrypted, clientAddress, userData);
  return userData;
}

void TDataEngine::DoServerReconnect(bool encrypted, const std::string& clientAddress, void* userData) {
  if (serverEngine_ && hooks_.ServerReconnect) hooks_.ServerReconnect(encrypted, clientAddress, userData);
}

void TDataEngine::DoServerLogin(const std::string& userName, void* userData) {
  if (serverEngine_ && hooks_.ServerLogin) hooks_.ServerLogin(userName, userData);
}

void TDataEngine::DoServerLogout(void*& userData) {
  // Passed by reference, unlike at login, so the hook can replace or clear the caller's pointer.
  if (serverEngine_ && hooks_.ServerLogout) hooks_.ServerLogout(userData);
}

void TDataEngine::DoServerDisconnect(void* userData, const std::string& clientAddress) {
  if (serverEngine_ && hooks_.ServerDisconnect) hooks_.ServerDisconnect(userData, clientAddress);
}

void TDataEngine::DoServerScheduledEvent(const std::string& eventName, bool& completed) {
  if (serverEngine_ && hooks_.ServerScheduledEvent) hooks_.ServerScheduledEvent(eventName, completed);
}

void TDataEngine::DoServerProcedure(TDataSession* session, const std::string& procedureName,
                                    const TProcedureParams& params, TProcedureResults& results) {
  // Comes before the early return, so that a call which reaches no hook cannot hand back the
  // results of an earlier one.
  results = TProcedureResults{};
  if (!serverEngine_ || !hooks_.ServerProcedure) return;
  TApplicationSessionMark mark(session);
  hooks_.ServerProcedure(session, procedureName, params, results);
}

}  // namespace vaskor
