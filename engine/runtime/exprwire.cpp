// Writes expression trees into the wire buffer and reads them back. Invariant: records lie in
// pre-order, so a reader takes them one after the other and needs the stored positions only to
// know whether a child follows; both directions walk the tree without recursion.
#include "engine/runtime/exprwire.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "engine/runtime/engineservices.h"
#include "platform/rtl/bytes.h"

namespace vaskor {

// A node's record: 19 items, each an int32 length (little-endian) and that many bytes.
//
//   item  length  content                 item  length  content
//    1    n       Text                     11    1       CaseInsensitive
//    2    1       TokenClass (peer's no.)  12    1       Reserved
//    3    1       Code                     13    1       DataType
//    4    1       OptimizeLevel            14    1       SubType
//    5    n       ColumnName               15    1       Scale
//    6    2       FieldNo (int16)          16    4       LeftPos, 0 = no Left
//    7    4       Size (int32)             17    4       RightPos, 0 = no Right
//    8    Size    first Size value bytes   18    4       argument count (int32)
//    9    1       IsNull                   19    4       ArgsPos, 0 = no arguments
//   10    4       PartialLength (int32)
//
// Positions count from the start of the buffer; the root lies at 0, so no child does.

namespace {

constexpr int kItemCount = 19;
// The fixed-size items 2-4, 6, 7 and 9-19.
constexpr int64_t kFixedBytes = 1 + 1 + 1 + 2 + 4 + 1 + 4 + 1 + 1 + 1 + 1 + 1 + 4 + 4 + 4 + 4;
// A record with empty texts and no value: the least room an announced argument can take.
constexpr int64_t kMinRecordSize = kItemCount * 4 + kFixedBytes;
constexpr size_t kNoPatch = std::numeric_limits<size_t>::max();
constexpr int64_t kMaxBufferSize = std::numeric_limits<int32_t>::max();

[[noreturn]] void RaiseUnwritable() {
  EngineServices().RaiseError(VASKOR_COMPRESS);
}

[[noreturn]] void RaiseMalformed() {
  EngineServices().RaiseError(VASKOR_UNCOMPRESS);
}

bool IsOldPeer(int64_t peerVersion) {
  return peerVersion <= kOldTokenClassVersion;
}

int64_t RecordSize(const TExpToken& node) {
  return kMinRecordSize + static_cast<int64_t>(node.Text.size()) +
         static_cast<int64_t>(node.ColumnName.size()) + node.Size();
}

// ---- Writing

// Where the three position items of a record keep their values, to be filled in once the child's
// record has a place.
struct TPositionSlots {
  size_t Left = 0;
  size_t Right = 0;
  size_t Args = 0;
};

void WriteLength(TByteWriter& writer, size_t length) {
  writer.WriteInt32(static_cast<int32_t>(length));
}

void WriteByteItem(TByteWriter& writer, uint8_t value) {
  WriteLength(writer, 1);
  writer.WriteUInt8(value);
}

void WriteInt32Item(TByteWriter& writer, int32_t value) {
  WriteLength(writer, 4);
  writer.WriteInt32(value);
}

void WriteBytesItem(TByteWriter& writer, const void* bytes, size_t count) {
  WriteLength(writer, count);
  writer.WriteBytes(bytes, count);
}

// Appends the node's record with zero positions and says where they lie.
TPositionSlots WriteNode(const TExpToken& node, TByteWriter& writer, int64_t peerVersion) {
  TPositionSlots slots;
  WriteBytesItem(writer, node.Text.data(), node.Text.size());
  WriteByteItem(writer, TokenClassToWire(node.TokenClass, peerVersion));
  WriteByteItem(writer, node.Code);
  WriteByteItem(writer, node.OptimizeLevel);
  WriteBytesItem(writer, node.ColumnName.data(), node.ColumnName.size());
  WriteLength(writer, 2);
  writer.WriteInt16(node.FieldNo);
  WriteInt32Item(writer, node.Size());
  WriteBytesItem(writer, node.Value(), static_cast<size_t>(node.Size()));
  WriteByteItem(writer, node.IsNull ? 1 : 0);
  WriteInt32Item(writer, node.PartialLength);
  WriteByteItem(writer, node.CaseInsensitive ? 1 : 0);
  WriteByteItem(writer, node.Reserved);
  WriteByteItem(writer, node.DataType);
  WriteByteItem(writer, node.SubType);
  WriteByteItem(writer, node.Scale);
  slots.Left = writer.Position() + 4;
  WriteInt32Item(writer, 0);
  slots.Right = writer.Position() + 4;
  WriteInt32Item(writer, 0);
  WriteInt32Item(writer, static_cast<int32_t>(node.Args.size()));
  slots.Args = writer.Position() + 4;
  WriteInt32Item(writer, 0);
  if (writer.Failed()) RaiseUnwritable();
  return slots;
}

// ---- Reading

// The next item's length, checked against what remains.
size_t ReadLength(TByteReader& reader) {
  int32_t length = 0;
  reader.ReadInt32(length);
  if (length < 0 || static_cast<size_t>(length) > reader.Remaining()) RaiseMalformed();
  return static_cast<size_t>(length);
}

// A fixed-size item must be exactly the size of the field it fills.
void ExpectLength(TByteReader& reader, size_t size) {
  if (ReadLength(reader) != size) RaiseMalformed();
}

uint8_t ReadByteItem(TByteReader& reader) {
  ExpectLength(reader, 1);
  uint8_t value = 0;
  reader.ReadUInt8(value);
  return value;
}

int32_t ReadInt32Item(TByteReader& reader) {
  ExpectLength(reader, 4);
  int32_t value = 0;
  reader.ReadInt32(value);
  return value;
}

std::string ReadTextItem(TByteReader& reader) {
  std::span<const uint8_t> bytes;
  reader.ReadSpan(ReadLength(reader), bytes);
  return std::string(bytes.begin(), bytes.end());
}

// Fills the node from its record and gives its argument count.
int32_t ReadNode(TExpToken& node, TByteReader& reader, int64_t peerVersion) {
  node.Text = ReadTextItem(reader);
  if (!TokenClassFromWire(ReadByteItem(reader), peerVersion, node.TokenClass)) RaiseMalformed();
  node.Code = static_cast<TExpTokenCode>(ReadByteItem(reader));
  node.OptimizeLevel = ReadByteItem(reader);
  node.ColumnName = ReadTextItem(reader);
  ExpectLength(reader, 2);
  reader.ReadInt16(node.FieldNo);
  const int32_t size = ReadInt32Item(reader);
  // The value item's own length, already bounded by what remains, is checked before any room is
  // made for the value.
  if (size < 0 || ReadLength(reader) != static_cast<size_t>(size)) RaiseMalformed();
  node.SetSize(size);
  reader.ReadBytes(node.Value(), static_cast<size_t>(size));
  node.IsNull = ReadByteItem(reader) != 0;
  node.PartialLength = ReadInt32Item(reader);
  node.CaseInsensitive = ReadByteItem(reader) != 0;
  node.Reserved = ReadByteItem(reader);
  node.DataType = ReadByteItem(reader);
  node.SubType = ReadByteItem(reader);
  node.Scale = ReadByteItem(reader);
  node.LeftPos = ReadInt32Item(reader);
  node.RightPos = ReadInt32Item(reader);
  const int32_t count = ReadInt32Item(reader);
  node.ArgsPos = ReadInt32Item(reader);
  node.ReadPos = static_cast<int32_t>(reader.Position());
  // Announced arguments without a place would leave null entries in the tree.
  if (count < 0 || (count > 0 && node.ArgsPos == 0)) RaiseMalformed();
  if (node.ArgsPos == 0) return 0;
  return count;
}

// Where a record read next belongs.
struct TPendingChild {
  TExpToken* Parent = nullptr;  // nullptr for the root
  enum { kLeft, kRight, kArg } Place = kLeft;
  int Index = 0;
  int Depth = 1;
};

// The nodes of a tree with every node after its operands and arguments, walked without recursion.
std::vector<TExpToken*> NodesOperandsFirst(TExpToken* tree) {
  std::vector<TExpToken*> order;
  std::vector<TExpToken*> pending;
  if (tree != nullptr) pending.push_back(tree);
  while (!pending.empty()) {
    TExpToken* node = pending.back();
    pending.pop_back();
    order.push_back(node);
    if (node->Left != nullptr) pending.push_back(node->Left);
    if (node->Right != nullptr) pending.push_back(node->Right);
    for (TExpToken* arg : node->Args) {
      if (arg != nullptr) pending.push_back(arg);
    }
  }
  // Each node came before its children; reversed, every child comes before its node.
  std::reverse(order.begin(), order.end());
  return order;
}

}  // namespace

int32_t NodeSize(const TExpToken& node) {
  return static_cast<int32_t>(std::min(RecordSize(node), kMaxBufferSize));
}

uint8_t TokenClassToWire(TExpTokenClass tokenClass, int64_t peerVersion) {
  if (!IsOldPeer(peerVersion)) return tokenClass;
  switch (tokenClass) {
    case tcExtendedOperator:
      return 12;
    case tcColumn:
      return 4;
    case tcConstant:
      return 5;
    case tcReserved:
      return 6;
    case tcFunction:
      return 10;
    default:
      return tokenClass;
  }
}

bool TokenClassFromWire(uint8_t number, int64_t peerVersion, TExpTokenClass& tokenClass) {
  if (!IsOldPeer(peerVersion)) {
    if (number > tcFunction) return false;
    tokenClass = static_cast<TExpTokenClass>(number);
    return true;
  }
  switch (number) {
    case 0:
    case 1:
    case 2:
    case 3:
      tokenClass = static_cast<TExpTokenClass>(number);
      return true;
    case 12:
      tokenClass = tcExtendedOperator;
      return true;
    case 4:
      tokenClass = tcColumn;
      return true;
    case 5:
      tokenClass = tcConstant;
      return true;
    case 6:
      tokenClass = tcReserved;
      return true;
    case 10:
      tokenClass = tcFunction;
      return true;
    default:
      return false;
  }
}

void ExpressionClassesToWire(TExpToken* tree) {
  for (TExpToken* node : NodesOperandsFirst(tree)) {
    node->TokenClass = static_cast<TExpTokenClass>(TokenClassToWire(node->TokenClass, kOldTokenClassVersion));
  }
}

void ExpressionClassesFromWire(TExpToken* tree) {
  const std::vector<TExpToken*> nodes = NodesOperandsFirst(tree);
  std::vector<TExpTokenClass> classes(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!TokenClassFromWire(nodes[i]->TokenClass, kOldTokenClassVersion, classes[i])) RaiseMalformed();
  }
  for (size_t i = 0; i < nodes.size(); ++i) nodes[i]->TokenClass = classes[i];
}

int32_t WriteExpression(const TExpToken* tree, std::vector<uint8_t>& buffer, int64_t peerVersion) {
  buffer.clear();
  if (tree == nullptr) return 0;
  struct TPending {
    const TExpToken* Node;
    size_t Patch;  // where the parent's record wants this record's position
    int Depth;
  };
  std::vector<TPending> pending{{tree, kNoPatch, 1}};
  TByteWriter writer(buffer);
  while (!pending.empty()) {
    const TPending item = pending.back();
    pending.pop_back();
    const TExpToken& node = *item.Node;
    const size_t start = writer.Position();
    if (item.Depth > kMaxWireExpressionDepth ||
        RecordSize(node) > kMaxBufferSize - static_cast<int64_t>(start)) {
      RaiseUnwritable();
    }
    if (item.Patch != kNoPatch) PutInt32LE(buffer.data() + item.Patch, static_cast<int32_t>(start));
    const TPositionSlots slots = WriteNode(node, writer, peerVersion);
    // Pushed in reverse, so Left comes out first, then Right, then the arguments in order.
    for (size_t i = node.Args.size(); i-- > 0;) {
      if (node.Args[i] == nullptr) RaiseUnwritable();
      pending.push_back({node.Args[i], i == 0 ? slots.Args : kNoPatch, item.Depth + 1});
    }
    if (node.Right != nullptr) pending.push_back({node.Right, slots.Right, item.Depth + 1});
    if (node.Left != nullptr) pending.push_back({node.Left, slots.Left, item.Depth + 1});
  }
  return static_cast<int32_t>(writer.Position());
}

int32_t ReadExpression(std::span<const uint8_t> buffer, TExpToken*& tree, int64_t peerVersion) {
  tree = nullptr;
  if (buffer.empty()) return 0;
  // No record starts beyond the reach of an int32 position.
  TByteReader reader(buffer.first(std::min<size_t>(buffer.size(), kMaxBufferSize)), [] { RaiseMalformed(); });
  TExpToken* root = nullptr;
  try {
    std::vector<TPendingChild> pending{{}};
    while (!pending.empty()) {
      const TPendingChild slot = pending.back();
      pending.pop_back();
      if (slot.Depth > kMaxWireExpressionDepth) RaiseMalformed();
      auto owned = std::make_unique<TExpToken>();
      const int32_t count = ReadNode(*owned, reader, peerVersion);
      TExpToken* node = owned.get();
      // Every record still announced needs room of its own after this point; this keeps what a
      // short buffer can make us allocate in proportion to its length.
      const int64_t announced = static_cast<int64_t>(pending.size()) + count + (node->LeftPos != 0 ? 1 : 0) +
                                (node->RightPos != 0 ? 1 : 0);
      if (announced > static_cast<int64_t>(reader.Remaining()) / kMinRecordSize) RaiseMalformed();
      if (count > 0) node->Args.assign(static_cast<size_t>(count), nullptr);
      if (slot.Parent == nullptr) {
        root = owned.release();
      } else if (slot.Place == TPendingChild::kLeft) {
        slot.Parent->Left = owned.release();
      } else if (slot.Place == TPendingChild::kRight) {
        slot.Parent->Right = owned.release();
      } else {
        slot.Parent->Args[static_cast<size_t>(slot.Index)] = owned.release();
      }
      for (int i = count; i-- > 0;) pending.push_back({node, TPendingChild::kArg, i, slot.Depth + 1});
      if (node->RightPos != 0) pending.push_back({node, TPendingChild::kRight, 0, slot.Depth + 1});
      if (node->LeftPos != 0) pending.push_back({node, TPendingChild::kLeft, 0, slot.Depth + 1});
    }
  } catch (...) {
    FreeExpression(root);
    throw;
  }
  tree = root;
  return static_cast<int32_t>(reader.Position());
}

}  // namespace vaskor
