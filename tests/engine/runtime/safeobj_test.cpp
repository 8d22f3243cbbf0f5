// TSafeObject: a live handle is valid; nullptr, a destroyed object and unreadable memory are not.
#include "engine/runtime/safeobj.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <new>

namespace vaskor {
namespace {

class TSampleHandle : public TSafeObject {
 public:
  int value = 42;
};

// A second base in front of TSafeObject moves its subobject away from the start of the object.
struct TPadding {
  virtual ~TPadding() = default;
  char bytes[24] = {};
};
class TOffsetHandle : public TPadding, public TSafeObject {};

TEST(SafeObject, LiveDescendantIsValid) {
  TSampleHandle handle;
  EXPECT_TRUE(TSafeObject::IsValid(&handle));
  auto offset = std::make_unique<TOffsetHandle>();
  EXPECT_TRUE(TSafeObject::IsValid(offset.get()));
}

TEST(SafeObject, NullIsNotValid) {
  EXPECT_FALSE(TSafeObject::IsValid(nullptr));
}

TEST(SafeObject, DestroyedObjectInReadableMemoryIsNotValid) {
  alignas(TSampleHandle) unsigned char storage[sizeof(TSampleHandle)];
  auto* handle = new (storage) TSampleHandle;
  ASSERT_TRUE(TSafeObject::IsValid(handle));
  handle->~TSampleHandle();
  EXPECT_FALSE(TSafeObject::IsValid(reinterpret_cast<TSafeObject*>(storage)));
}

TEST(SafeObject, ForeignBytesAreNotValid) {
  alignas(TSampleHandle) unsigned char storage[sizeof(TSampleHandle)] = {};
  EXPECT_FALSE(TSafeObject::IsValid(reinterpret_cast<TSafeObject*>(storage)));
}

TEST(SafeObject, UnreadableAddressIsNotValid) {
  long page = sysconf(_SC_PAGESIZE);
  void* area = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  EXPECT_FALSE(TSafeObject::IsValid(static_cast<TSafeObject*>(area)));
  munmap(area, page);
}

TEST(SafeObject, SignatureReachingIntoAnUnreadablePageIsNotValid) {
  // A readable page followed by an inaccessible one: the object starts a few bytes before the end,
  // so its signature is only partly readable.
  long page = sysconf(_SC_PAGESIZE);
  auto* area = static_cast<unsigned char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  alignas(TSampleHandle) unsigned char live[sizeof(TSampleHandle)];
  new (live) TSampleHandle;
  // Copy the live bytes so that the readable part matches a valid handle.
  unsigned char* object = area + page - 12;
  for (int i = 0; i < 12; ++i) object[i] = live[i];
  EXPECT_FALSE(TSafeObject::IsValid(reinterpret_cast<TSafeObject*>(object)));
  reinterpret_cast<TSampleHandle*>(live)->~TSampleHandle();
  munmap(area, 2 * page);
}

}  // namespace
}  // namespace vaskor
