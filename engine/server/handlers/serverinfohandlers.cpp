// The main-port requests about the server itself: its name, description, local and UTC date and time,
// and the run of a configured procedure. Invariant: a procedure runs only when the configuration lets
// the user run it, and its parameters are bound only after every descriptor has been checked against
// the value it describes.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/runtime/errors.h"
#include "engine/runtime/fielddesc.h"
#include "engine/runtime/fieldtypes.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/connections/basethread.h"
#include "engine/server/connections/serversession.h"
#include "engine/server/dataserver.h"
#include "engine/server/handlers/cursorrequest.h"
#include "engine/server/handlers/parameterblock.h"
#include "engine/storage/engine.h"
#include "engine/storage/hooks.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/wire.h"
#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

// The server of the connection the request came on.
TDataServer& ServingServer(TRequestContext& context) {
  TBaseThread* thread = context.Session.Thread;
  if (thread == nullptr) context.Engine.RaiseError(VASKOR_REMOTEINVREQUEST);
  return thread->Server();
}

void ServeGetServerName(TRequestContext& context) {
  context.Reply.WriteStringParam(ServingServer(context).ServerName());
}

void ServeGetServerDescription(TRequestContext& context) {
  context.Reply.WriteStringParam(ServingServer(context).ServerDescription());
}

void ServeGetDateTime(TRequestContext& context) {
  context.Reply.WriteDouble(ServingServer(context).GetDateTime());
}

void ServeGetUTCDateTime(TRequestContext& context) {
  context.Reply.WriteDouble(ServingServer(context).GetUTCDateTime());
}

// Items: the procedure name, then the parameters block. Reply: the result parameters as a block.
void ServeProcedure(TRequestContext& context) {
  TDataServer& server = ServingServer(context);
  const std::string name = context.Request.ReadString();
  // Not allowed and not configured answer alike.
  if (!server.Configuration().CanExecuteProcedure(context.Session.UserName, name))
    context.Engine.RaiseError(VASKOR_REMOTENOPROC, {.Procedure = name});
  // Read and checked as a statement's parameters are; the procedure is handed the block's own layout.
  TParameterBlock block;
  ReadParameterBlock(context.Request, block);
  // A procedure finds a BLOB parameter's value by its place among the BLOB parameters (1 up), never
  // by an address.
  std::vector<std::vector<uint8_t>> blobs;
  std::vector<TFieldDescriptor*> descriptors;
  descriptors.reserve(block.Descriptors.size());
  for (size_t i = 0; i < block.Descriptors.size(); ++i) {
    TFieldDescriptor& param = block.Descriptors[i];
    if (param.DataType == fdBlob) {
      blobs.push_back(std::move(block.Blobs[i]));
      PutInt32LE(block.Record.data() + param.RecordOffset + 5, static_cast<int32_t>(blobs.size()));
    }
    descriptors.push_back(&param);
  }
  TProcedureParams params;
  params.Count = static_cast<int32_t>(descriptors.size());
  params.Descriptors = descriptors;
  params.Record = block.Record.data();
  params.Blobs = blobs;
  TProcedureResults results;
  context.Session.EngineSession()->CallProcedure(name, params, results);

  std::vector<TFieldDescriptor> resultFields;
  if (!results.Record.empty()) {
    const size_t count =
        std::min(results.Descriptors.size(), static_cast<size_t>(std::max(results.Count, 0)));
    for (size_t i = 0; i < count; ++i) resultFields.push_back(*results.Descriptors[i]);
  }
  // The procedure's BLOB values come in the order of its BLOB results.
  std::vector<size_t> blobOf(resultFields.size(), 0);
  size_t next = 0;
  for (size_t i = 0; i < resultFields.size(); ++i) {
    if (resultFields[i].DataType == fdBlob) blobOf[i] = next++;
  }
  WriteParamList(context.Reply, resultFields, results.Record, [&](size_t i) -> std::span<const uint8_t> {
    if (blobOf[i] >= results.Blobs.size()) return {};
    return results.Blobs[blobOf[i]];
  });
}

}  // namespace

TRequestHandler FindServerInfoHandler(uint16_t code) {
  switch (code) {
    case REQUEST_GETSERVERNAME:
      return ServeGetServerName;
    case REQUEST_GETSERVERDESC:
      return ServeGetServerDescription;
    case REQUEST_GETDATETIME:
      return ServeGetDateTime;
    case REQUEST_GETUTCDATETIME:
      return ServeGetUTCDateTime;
    case REQUEST_PROCEDURE:
      return ServeProcedure;
    default:
      return nullptr;
  }
}

}  // namespace vaskor
