// What the header repairs of the three table files share (see filechecks.h).
// Invariant: a tail is cut only at the position asked for; a seek that lands elsewhere cuts nothing.
#include "engine/storage/tables/filechecks.h"

#include "engine/runtime/errors.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "platform/os/os.h"

namespace vaskor {

void CutFileTail(TBufferedFile& file, int64_t size) {
  {
    TEngineFileLock lock(file);
    if (file.Seek(soBeginning, size) != size) {
      file.DataEngine().RaiseError(VASKOR_WRITEERR,
                                   {.Database = file.GetDatabaseName(), .Table = file.GetTableName()});
    }
    file.Truncate();
  }
  if (file.Table().Session().ForceBufferFlush()) file.FlushFile();
}

}  // namespace vaskor
