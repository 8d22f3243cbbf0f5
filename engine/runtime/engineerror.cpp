// The engine exception (see engineerror.h) and the engine of the process (see engineservices.h).
// Invariant: message text and context are read under one hold of the context lock, so they agree.
#include "engine/runtime/engineerror.h"

#include <atomic>

namespace vaskor {

EVASKOREngineError::EVASKOREngineError(uint16_t code) : EVASKOREngineError(code, EngineServices()) {}

// The base starts with empty text because the real message needs the context lock, which is taken
// only in the body; SetMessage supplies it last.
EVASKOREngineError::EVASKOREngineError(uint16_t code, TEngineServices& engine) : EDatabaseError("") {
  ErrorCode = code;
  TCriticalGuard guard(engine.ErrorContextLock());
  std::string text = engine.GetErrorMessage(code);
  const TErrorContext& context = engine.ErrorContext();
  ErrorServer = context.Server;
  ErrorUser = context.User;
  ErrorDatabase = context.Database;
  ErrorTable = context.Table;
  ErrorField = context.Field;
  ErrorIndex = context.Index;
  ErrorMessage = context.Message;
  ErrorProcedure = context.Procedure;
  ErrorEvent = context.Event;
  ErrorLine = context.Line;
  ErrorColumn = context.Column;
  OSErrorCode = context.OSError;
  SocketErrorCode = context.SocketError;
  NativeOSError = context.NativeOSError;
  // Code 9729 with index ByName and table Cust gives "VASKOR Engine Error # 9729 Duplicate key
  // found in the index 'ByName' of the table 'Cust'".
  SetMessage("VASKOR Engine Error # " + std::to_string(code) + " " + text);
}

void RaiseEngineError(uint16_t code) {
  throw EVASKOREngineError(code);
}

void RaiseEngineError(uint16_t code, TEngineServices& engine) {
  throw EVASKOREngineError(code, engine);
}

namespace {

// The engine of a program that links no storage floor: an error context of its own and nothing more.
class TStandaloneServices final : public TEngineServices {
 public:
  void ThrowError(uint16_t code, const TErrorItems& items) override {
    {
      TCriticalGuard guard(lock_);
      // Replaces the whole context, so items the caller left out become empty or 0 and the three
      // operating-system and socket numbers go back to 0; nothing from an earlier raise shows up
      // in this one.
      context_ = TErrorContext{.Code = code,
                               .Server = items.Server,
                               .User = items.User,
                               .Database = items.Database,
                               .Table = items.Table,
                               .Field = items.Field,
                               .Index = items.Index,
                               .Message = items.Message,
                               .Procedure = items.Procedure,
                               .Event = items.Event,
                               .Line = items.Line,
                               .Column = items.Column};
    }
    throw EVASKOREngineError(code, *this);
  }
  std::string GetErrorMessage(uint16_t code) override {
    TCriticalGuard guard(lock_);
    std::string text = FormatErrorMessage(code, context_);
    // The cut counts bytes and applies to the filled text, before the constructor puts its prefix
    // in front.
    if (text.size() > kMaxErrorMessageLength) text.resize(kMaxErrorMessageLength);
    return text;
  }
  TCriticalSection& ErrorContextLock() override { return lock_; }
  const TErrorContext& ErrorContext() const override { return context_; }
  const TFunctionDefinition* FindFunction(std::string_view) const override { return nullptr; }
  void DoCustomFunction(const std::string&, int32_t, std::span<TFieldDescriptor* const>, const uint8_t*,
                        TFieldDataType, TFieldSubType, std::optional<std::vector<uint8_t>>& result) override {
    // No custom functions exist here, so the answer is NULL, the same as an emptied result.
    result.reset();
  }
  const std::string& TableDataExtension() const override { return extension_; }

 private:
  std::string extension_ = ".dat";
  TCriticalSection lock_;
  TErrorContext context_;
};

TEngineServices& StandaloneServices() {
  // Built on the first call, which C++ makes safe between threads, so a program whose provider is
  // always set never creates it.
  static TStandaloneServices services;
  return services;
}

std::atomic<TEngineServicesProvider> servicesProvider{nullptr};

}  // namespace

TEngineServices& EngineServices() {
  // Loaded once, so the null test and the call use the same pointer even if another thread changes
  // the provider in between. The acquire pairs with the release store in
  // SetEngineServicesProvider.
  const TEngineServicesProvider provider = servicesProvider.load(std::memory_order_acquire);
  return provider != nullptr ? provider() : StandaloneServices();
}

void SetEngineServicesProvider(TEngineServicesProvider provider) {
  servicesProvider.store(provider, std::memory_order_release);
}

}  // namespace vaskor
