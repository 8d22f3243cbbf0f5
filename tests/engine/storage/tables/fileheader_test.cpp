// Tests of the common start of the table files: its exact byte layout and the open check of version
// byte and signature digest.
#include "engine/storage/tables/fileheader.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/runtime/md5.h"
#include "engine/storage/engine.h"
#include "tests/support/error_code.h"

namespace vaskor {
namespace {

using test::RaisedCode;

// The buffer is seven bytes longer than the header and filled with 0xCC, so a header byte that
// Encode skips and a byte it writes too far both show up as 0xCC lost or left.
TEST(FileHeader, EncodesTheExactLayout) {
  TFileHeader header;
  header.ChangeCount = 0x01020304;
  header.Signature = MD5DigestString("UCEQMJ_WGB");
  header.FirstFreeUnit = 7;
  header.NextUnitNumber = -2;
  std::array<uint8_t, 40> bytes;
  bytes.fill(0xCC);
  header.Encode(bytes.data());

  // The change count is stored low byte first, so 0x01020304 lies as 04 03 02 01. Byte 8 is the
  // version: the test never sets it, so the 6 comes from a default TFileHeader.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 9),
            (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 6}));
  EXPECT_TRUE(std::equal(header.Signature.begin(), header.Signature.end(), bytes.begin() + 9));
  // Both numbers take four bytes, low byte first; -2 is stored in two's complement as FE FF FF FF
  // and must keep its sign in Decode below.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 25, bytes.begin() + 33),
            (std::vector<uint8_t>{7, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(bytes[33], 0xCC) << "33 bytes and no more";

  const TFileHeader back = TFileHeader::Decode(bytes.data());
  EXPECT_EQ(back.ChangeCount, header.ChangeCount);
  EXPECT_EQ(back.Version, 6);
  EXPECT_EQ(back.Signature, header.Signature);
  EXPECT_EQ(back.FirstFreeUnit, 7);
  EXPECT_EQ(back.NextUnitNumber, -2);
}

TEST(FileHeader, DefaultSignatureDigestIsMD5OfTheDefaultText) {
  EXPECT_EQ(DefaultSignatureDigest(), MD5DigestString("UCEQMJ_WGB"));
}

class FileHeaderCheck : public ::testing::Test {
 protected:
  // Gives the code that the header check raises, or 0 when the header is accepted.
  uint16_t Check(uint8_t version, const TMD5Digest& signature) {
    TFileHeader header;
    header.Version = version;
    header.Signature = signature;
    return RaisedCode([&] { CheckFileHeader(engine_, header, {.Table = "Orders"}); });
  }
  TDataEngine engine_;
};

TEST_F(FileHeaderCheck, VersionByte) {
  // With the engine's own digest the signature cannot fail, so the version alone decides: below 6
  // gives 12035, above 6 gives 12036.
  const TMD5Digest own = engine_.SignatureDigest();
  for (uint8_t version = 0; version <= 5; ++version) EXPECT_EQ(Check(version, own), 12035) << int{version};
  EXPECT_EQ(Check(6, own), 0);
  for (uint8_t version : {7, 8, 100, 255}) EXPECT_EQ(Check(version, own), 12036) << int{version};
}

TEST_F(FileHeaderCheck, SignatureDigest) {
  engine_.SetEngineSignature("MYSIGNATURE");
  EXPECT_EQ(Check(6, MD5DigestString("MYSIGNATURE")), 0);
  EXPECT_EQ(Check(6, MD5DigestString("UCEQMJ_WGB")), 0) << "default-signature files open anywhere";
  EXPECT_EQ(Check(6, MD5DigestString("THIRD")), 12036);
  EXPECT_EQ(Check(6, TMD5Digest{}), 12036);
  EXPECT_EQ(Check(5, MD5DigestString("THIRD")), 12035) << "the version is checked first";
}

TEST_F(FileHeaderCheck, ErrorNamesTheTable) {
  TFileHeader header;
  header.Version = 7;
  try {
    CheckFileHeader(engine_, header, {.Database = "Shop", .Table = "Orders"});
    // Without this line a check that raised nothing would let the test pass unnoticed.
    FAIL();
  } catch (const EVASKOREngineError& error) {
    EXPECT_EQ(error.ErrorTable, "Orders");
    EXPECT_EQ(error.ErrorDatabase, "Shop");
  }
}

}  // namespace
}  // namespace vaskor
