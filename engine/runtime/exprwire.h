// The wire form of an expression tree: one buffer of item records in pre-order, as a remote filter
// and the field definitions of a remote cursor carry it, and the older token-class numbering.
// Invariant: reading never trusts a length, count or depth from the buffer before checking it
// against what remains, and a malformed buffer raises 15002 with nothing leaked.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/runtime/engineservices.h"
#include "engine/runtime/exptoken.h"

namespace vaskor {

// Peers of this engine version or older number the token classes differently.
inline constexpr int64_t kOldTokenClassVersion = 40500;
// Deepest tree written or read; the root is at depth 1. Long left-deep chains of OR and AND stay
// well within it, and recursive consumers of a received tree stay within their stack.
inline constexpr int kMaxWireExpressionDepth = 1024;

// Bytes of a node's record: 19 items of a four-byte length and their contents.
int32_t NodeSize(const TExpToken& node);

// A token class as a peer of that version numbers it; classes without an older number pass
// unchanged.
uint8_t TokenClassToWire(TExpTokenClass tokenClass, int64_t peerVersion);
// The class behind a number written by a peer of that version; false for a number that names no
// class.
bool TokenClassFromWire(uint8_t number, int64_t peerVersion, TExpTokenClass& tokenClass);

// Renumber the classes of every node of a tree in place (nullptr allowed), operands and arguments
// before their node: to the numbering of peers of version kOldTokenClassVersion or older, and back.
// Back from that numbering, a number that names no class raises 15002 (VASKOR_UNCOMPRESS) before any
// node is changed.
void ExpressionClassesToWire(TExpToken* tree);
void ExpressionClassesFromWire(TExpToken* tree);

// Writes the tree from position 0, replacing the buffer's contents (its allocation is kept), and
// gives the bytes written; nullptr writes nothing and gives 0. Classes are renumbered for the peer
// as they are written; the tree is not changed. Raises 15001 (VASKOR_COMPRESS) for a tree that has
// no wire form: a null argument entry, a depth beyond kMaxWireExpressionDepth, or 2 GB or more.
int32_t WriteExpression(const TExpToken* tree, std::vector<uint8_t>& buffer,
                        int64_t peerVersion = kEngineVersion);

// Builds a new tree from the buffer (classes renumbered back from the peer's numbering) and gives
// the position after its last record; an empty buffer gives 0 and no tree. A malformed buffer
// raises 15002 (VASKOR_UNCOMPRESS), leaves `tree` nullptr and frees whatever was built. The caller
// owns the tree (FreeExpression).
int32_t ReadExpression(std::span<const uint8_t> buffer, TExpToken*& tree,
                       int64_t peerVersion = kEngineVersion);

}  // namespace vaskor
