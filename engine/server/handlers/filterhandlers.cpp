// The main-port handlers of filter requests: an expression filter rebuilt from its wire form, a
// callback filter whose verdicts the client gives record by record over callback replies, and the
// drop, activation and deactivation of either. Invariant: a filter is named by an id the server gave
// out on this cursor, never by anything the client could point with, and a nested request may not
// add, drop or switch the filters of a cursor its outer request is using.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/cursor/cursor.h"
#include "engine/cursor/filters/filter.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/exprwire.h"
#include "engine/server/connections/basethread.h"
#include "engine/server/connections/serversession.h"
#include "engine/server/handlers/blobfilterhandlers.h"
#include "engine/server/handlers/cursorrequest.h"
#include "engine/server/handlers/replyblocks.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/wire.h"

namespace vaskor {
namespace {

// From this client version on the add requests carry no unused item, and activation answers its time.
constexpr int64_t kNoFilterPaddingVersion = 41100;
constexpr int64_t kFilterTimeReplyVersion = 40600;

// Filter ids are never reused while the server runs, so a stale id names nothing.
std::atomic<int32_t> nextFilterId{0};

int32_t NewFilterId() {
  for (;;) {
    const int32_t id = nextFilterId.fetch_add(1) + 1;
    if (id > 0) return id;
    nextFilterId.store(0);
  }
}

// The filter of `id` on the cursor; 0 stands for every filter (nullptr); an id of no filter is 11308.
TFilter* FindFilter(TRequestContext& context, TDataCursor& cursor, int32_t id) {
  if (id == 0) return nullptr;
  for (int32_t n = 0; n < cursor.FilterCount(); ++n) {
    if (cursor.GetFilter(n)->RemoteHandle() == id) return cursor.GetFilter(n);
  }
  context.Engine.RaiseError(VASKOR_REMOTEINVREQUEST);
}

// The verdict of the client's callback filter on one record (kind 1). No connection, a nested request,
// or no answer: the record fails.
bool AskClientFilter(void* data, uint16_t recordSize, const uint8_t* record, int32_t recordNumber) {
  auto* session = static_cast<TServerSession*>(data);
  TBaseThread* thread = session->Thread;
  if (thread == nullptr) return false;
  TCallback callback;
  callback.Kind = kCallbackFilterRecord;
  callback.Record.assign(record, record + recordSize);
  callback.Number = recordNumber;
  return thread->DoCallback(callback) && callback.Passes;
}

void SkipOldPadding(TRequestContext& context) {
  if (context.ClientVersion < kNoFilterPaddingVersion) context.Request.SkipParam();
}

struct TTreeRelease {
  void operator()(TExpToken* tree) const { FreeExpression(tree); }
};

// int32 length, the tree in wire form, owns-expression, evaluate-after, (padding), with-estimates.
// Answer: int32 filter id, the optimization level byte.
void ServeAddExpressionFilter(TRequestContext& context) {
  TServedCursor cursor(context);
  const int32_t length = context.Request.ReadInt32();
  const std::span<const uint8_t> wire = context.Request.ReadParamSpan();
  if (length < 0 || static_cast<size_t>(length) != wire.size()) RaiseMalformed(context);
  context.Request.ReadBool();  // the server's rebuilt tree is always the filter's own
  const bool evaluateAfter = context.Request.ReadBool();
  SkipOldPadding(context);
  const bool withEstimates = context.Request.ReadBool();
  TExpToken* built = nullptr;
  ReadExpression(wire, built, context.ClientVersion);
  std::unique_ptr<TExpToken, TTreeRelease> tree(built);
  // Only a condition filters; anything else would be evaluated as one.
  if (!tree || tree->DataType != fdBoolean) {
    context.Engine.RaiseError(VASKOR_INVALIDFILTER);
  }
  RefuseWhileOuterUses(context, cursor);
  // Handed over: the cursor frees the tree also when no filter comes of it.
  TFilter* filter = cursor->AddFilter(nullptr, {}, tree.release(), true, nullptr, evaluateAfter,
                                      withEstimates, false, false);
  filter->SetRemoteHandle(NewFilterId());
  context.Reply.WriteInt32(filter->RemoteHandle());
  context.Reply.WriteUInt8(filter->OptimizationLevel());
}

// evaluate-after, (padding), with-estimates. Answer: int32 filter id.
void ServeAddCallbackFilter(TRequestContext& context) {
  TServedCursor cursor(context);
  const bool evaluateAfter = context.Request.ReadBool();
  SkipOldPadding(context);
  const bool withEstimates = context.Request.ReadBool();
  RefuseWhileOuterUses(context, cursor);
  // The session outlives its cursors; the callback asks whichever connection it has at the time.
  TFilter* filter = cursor->AddFilter(&context.Session, {}, nullptr, false, AskClientFilter, evaluateAfter,
                                      withEstimates, false, false);
  filter->SetRemoteHandle(NewFilterId());
  context.Reply.WriteInt32(filter->RemoteHandle());
}

// Position, int32 filter id (0: every filter). Answer: the state block; an activation adds its time.
void ServeFilterChange(TRequestContext& context, uint16_t code) {
  TServedCursor cursor(context);
  ApplyClientPosition(context, *cursor);
  const int32_t id = context.Request.ReadInt32();
  TFilter* filter = FindFilter(context, *cursor, id);
  RefuseWhileOuterUses(context, cursor);
  switch (code) {
    case REQUEST_DROPFILTER:
      cursor->DropFilter(filter);
      break;
    case REQUEST_ACTIVATEFILTER:
      cursor->ActivateFilter(filter);
      break;
    default:
      cursor->DeactivateFilter(filter);
      break;
  }
  WriteCursorState(context.Reply, *cursor);
  if (code == REQUEST_ACTIVATEFILTER && context.ClientVersion >= kFilterTimeReplyVersion) {
    context.Reply.WriteDouble(cursor->FilterTime());
  }
}

void ServeDropFilter(TRequestContext& context) {
  ServeFilterChange(context, REQUEST_DROPFILTER);
}
void ServeActivateFilter(TRequestContext& context) {
  ServeFilterChange(context, REQUEST_ACTIVATEFILTER);
}
void ServeDeactivateFilter(TRequestContext& context) {
  ServeFilterChange(context, REQUEST_DEACTIVATEFILTER);
}

}  // namespace

TRequestHandler FindFilterHandler(uint16_t code) {
  switch (code) {
    case REQUEST_ADDEXPRFILTER:
      return ServeAddExpressionFilter;
    case REQUEST_ADDCALLBACKFILTER:
      return ServeAddCallbackFilter;
    case REQUEST_DROPFILTER:
      return ServeDropFilter;
    case REQUEST_ACTIVATEFILTER:
      return ServeActivateFilter;
    case REQUEST_DEACTIVATEFILTER:
      return ServeDeactivateFilter;
    default:
      return nullptr;
  }
}

}  // namespace vaskor
