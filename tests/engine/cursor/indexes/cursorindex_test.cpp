// Tests of the cursor's active index: its description, the switches by number and name with their
// failures, physical order and no index, and the index questions answered through the shared table.
#include <string>

#include "tests/engine/cursor/cursorfixture.h"

namespace vaskor::test {
namespace {

using CursorIndexTest = CursorTest;

// The default primary index sits on the RecordID, which is no field among the table's definitions,
// so its description is built from constants and a pseudo definition instead of a stored field.
TEST_F(CursorIndexTest, ThePrimaryIndexIsDescribedFromItsDescriptor) {
  CreateTable("orders", 2);
  TDataCursor* cursor = OpenCursor();
  const TActiveIndexDesc& primary = cursor->ActiveIndexDesc();
  EXPECT_EQ(primary.Number, kPrimaryIndexNumber);
  EXPECT_EQ(primary.Name, "");
  EXPECT_EQ(primary.KeySize, kRecordIdKeySize);
  EXPECT_EQ(primary.FieldCount, 1);
  EXPECT_EQ(primary.FieldNumbers[0], kRecordIdKeyField);
  EXPECT_TRUE(primary.Unique);
  ASSERT_NE(primary.Fields[0], nullptr);
  EXPECT_EQ(primary.Fields[0]->RecordOffset, 5) << "RecordID is described by its pseudo definition";
  EXPECT_EQ(cursor->GetBookmarkSize(), kRecordIdKeySize);
  EXPECT_TRUE(cursor->HasDefaultPrimaryIndex());
  // The count covers secondary indexes alone: ByAmount is 1 and ByName is 2, while the primary
  // index, number 0, is left out.
  EXPECT_EQ(cursor->GetIndexCount(), 2);
}

TEST_F(CursorIndexTest, SwitchingByNameLoadsTheSecondaryDescription) {
  CreateTable("orders", 2);
  TDataCursor* cursor = OpenCursor();
  // The lookup ignores case, and the description then carries the stored spelling, not the one
  // passed in.
  cursor->SetIndexName("byamount");
  const TActiveIndexDesc& byAmount = cursor->ActiveIndexDesc();
  EXPECT_EQ(byAmount.Number, 1);
  EXPECT_EQ(byAmount.Name, "ByAmount");
  EXPECT_EQ(byAmount.KeySize, cursor->GetIndexDef(1).KeySize);
  EXPECT_EQ(byAmount.KeySize, 5 + kRecordIdentSize) << "a non-unique key carries the record id";
  EXPECT_FALSE(byAmount.Unique);
  EXPECT_TRUE(byAmount.DescendingOption);
  // The direction is kept for each key field, apart from the option of the index as a whole.
  EXPECT_TRUE(byAmount.Descending[0]);
  EXPECT_FALSE(byAmount.Descending[1]);
  // Pointers are compared, not contents: the description refers to the table's own definition and
  // holds no copy, so it must not outlive that definition.
  EXPECT_EQ(byAmount.Fields[0], cursor->Table()->GetFieldDef(2))
      << "key fields point at the table's definitions";
  // The bookmark size follows the active index: its key size here, kPhysicalBookmarkSize in
  // physical order and 0 when no index is chosen.
  EXPECT_EQ(cursor->GetBookmarkSize(), byAmount.KeySize);

  cursor->SetIndexName("BYNAME");
  EXPECT_EQ(cursor->ActiveIndex(), 2);
  EXPECT_TRUE(cursor->ActiveIndexDesc().CaseInsensitive);
  EXPECT_TRUE(cursor->ActiveIndexDesc().Unique);
  EXPECT_EQ(cursor->ActiveIndexDesc().Fields[0]->Name, "Name");

  cursor->SetIndexName("");
  EXPECT_EQ(cursor->ActiveIndex(), kPrimaryIndexNumber) << "the empty name is the primary index";
}

TEST_F(CursorIndexTest, TheActiveIndexsOwnNameChangesNothing) {
  CreateTable("orders", 1);
  TDataCursor* cursor = OpenCursor();
  cursor->SetIndexName("ByName");
  // The flag is set by hand and serves as a marker: a real switch clears it, so its value tells
  // whether SetIndexName did any switching.
  cursor->Range().Active = true;
  cursor->SetIndexName("byname");
  EXPECT_TRUE(cursor->Range().Active) << "no switch, so the range stays";
  cursor->SetIndexName("ByAmount");
  EXPECT_FALSE(cursor->Range().Active) << "a switch clears the range";
}

TEST_F(CursorIndexTest, AnUnknownNameKeepsTheActiveIndex) {
  CreateTable("orders", 1);
  TDataCursor* cursor = OpenCursor();
  cursor->SetIndexName("ByAmount");
  // The last name differs from the active one only by a trailing blank. SetIndexName ignores case
  // but not blanks, whereas DeleteIndex accepts "  byname ".
  for (const std::string name : {"Nope", "Sys Text", "ByAmount "}) {
    const TRaisedError raised = RaisedError([&] { cursor->SetIndexName(name); });
    EXPECT_EQ(raised.Code, VASKOR_INVALIDINDEXNAME) << name;
    EXPECT_EQ(raised.Index, name);
    EXPECT_EQ(raised.Table, "orders");
    EXPECT_EQ(cursor->ActiveIndex(), 1);
    EXPECT_EQ(cursor->ActiveIndexDesc().Name, "ByAmount");
  }
}

TEST_F(CursorIndexTest, PhysicalOrderHasAnEmptyDescriptionAndFilters) {
  CreateTable("orders", 1);
  TDataCursor* cursor = OpenCursor();
  cursor->SetIndexNumber(kPhysicalOrder);
  EXPECT_TRUE(cursor->IsPhysicalOrder());
  const TActiveIndexDesc& physical = cursor->ActiveIndexDesc();
  EXPECT_EQ(physical.Name, "");
  EXPECT_EQ(physical.KeySize, 0);
  EXPECT_EQ(physical.FieldCount, 0);
  EXPECT_FALSE(physical.Unique);
  EXPECT_EQ(physical.Fields[0], nullptr);
  EXPECT_EQ(cursor->GetBookmarkSize(), kPhysicalBookmarkSize);
  // Physical order turns Filtering on although no filter is active. Leaving it sets the flag back
  // to what Filters().Active says, which the last step below shows with Active set to true.
  EXPECT_TRUE(cursor->Filters().Filtering);

  cursor->SetIndexName("");
  EXPECT_EQ(cursor->ActiveIndex(), kPrimaryIndexNumber) << "any name switches out of physical order";
  EXPECT_FALSE(cursor->Filters().Filtering);

  cursor->SetIndexNumber(2);
  EXPECT_EQ(cursor->ActiveIndexDesc().Name, "ByName");
  cursor->Filters().Active = true;
  cursor->SetIndexNumber(0);
  EXPECT_TRUE(cursor->Filters().Filtering) << "active filters keep the filtering flag";
}

TEST_F(CursorIndexTest, ACursorWithoutIndexChoosesOneByName) {
  CreateTable("orders", 1);
  TDataCursor* cursor = NewCursor();
  // The option must be set before opening, because OpenCursor otherwise chooses the primary index
  // by itself.
  cursor->SetOpenWithoutIndexes(true);
  cursor->OpenCursor();
  EXPECT_EQ(cursor->ActiveIndex(), kNoActiveIndex);
  EXPECT_EQ(cursor->GetBookmarkSize(), 0);
  cursor->SetIndexName("");
  EXPECT_EQ(cursor->ActiveIndex(), kPrimaryIndexNumber);
}

TEST_F(CursorIndexTest, ANumberThatIsNoIndexKeepsTheActiveIndex) {
  CreateTable("orders", 1);
  TDataCursor* cursor = OpenCursor();
  for (uint8_t number : {uint8_t{32}, uint8_t{127}, uint8_t{200}}) {
    EXPECT_EQ(RaisedError([&] { cursor->SetActiveIndex(number); }).Code, VASKOR_INVALIDINDEXNAME);
    EXPECT_EQ(cursor->ActiveIndex(), kPrimaryIndexNumber);
  }
  // A descriptor whose key field names no field of the table cannot be described.
  TIndexDescriptor broken = cursor->GetIndexDef(1);
  broken.FieldNumbers[0] = 9;
  // Index 1 is not the active one, so storing the bad descriptor raises nothing yet. The fault
  // shows only when a switch has to describe it.
  cursor->SetIndexDef(1, broken);
  EXPECT_EQ(RaisedError([&] { cursor->SetIndexName("ByAmount"); }).Code, VASKOR_HEADERCORRUPT);
  EXPECT_EQ(cursor->ActiveIndex(), kPrimaryIndexNumber);
  // The name is found, but describing the index fails. The key size is still that of the RecordID,
  // so the failed switch leaves no half-loaded description behind.
  EXPECT_EQ(cursor->ActiveIndexDesc().KeySize, kRecordIdKeySize);
}

TEST_F(CursorIndexTest, StoringTheActiveIndexsDefinitionReloadsIt) {
  CreateTable("orders", 1);
  TDataCursor* cursor = OpenCursor("orders", true);
  cursor->SetIndexName("ByAmount");
  TIndexDescriptor renamed = cursor->GetIndexDef(1);
  renamed.Name = "ByTotal";
  renamed.Descending[0] = 0;
  // The slot stays 1 and stays active. The description and the lookup by name both have to follow
  // the new definition at once, without another switch.
  cursor->UpdateIndexDef(1, renamed);
  EXPECT_EQ(cursor->ActiveIndexDesc().Name, "ByTotal");
  EXPECT_FALSE(cursor->ActiveIndexDesc().Descending[0]);
  EXPECT_TRUE(cursor->IndexExists("bytotal"));
  EXPECT_FALSE(cursor->IndexExists("ByAmount"));

  TIndexDescriptor other = cursor->GetIndexDef(2);
  other.Name = "ByLabel";
  cursor->SetIndexDef(2, other);
  EXPECT_EQ(cursor->ActiveIndexDesc().Name, "ByTotal") << "another index's definition leaves the active one";
  cursor->SetIndexName("bylabel");
  EXPECT_EQ(cursor->ActiveIndex(), 2);
}

TEST_F(CursorIndexTest, AClosedCursorHasNoIndexToChoose) {
  CreateTable("orders", 1);
  TDataCursor* cursor = NewCursor();
  EXPECT_EQ(cursor->GetIndexCount(), 0);
  EXPECT_EQ(cursor->ActiveIndex(), kNoActiveIndex);
  EXPECT_EQ(RaisedError([&] { cursor->SetIndexName("ByAmount"); }).Code, VASKOR_NOCURRREC);
  EXPECT_EQ(RaisedError([&] { cursor->SetIndexNumber(1); }).Code, VASKOR_NOCURRREC);
  EXPECT_EQ(RaisedError([&] { cursor->GetIndexDef(0); }).Code, VASKOR_NOCURRREC);
  // Choosing by name or number needs an open table, even for a number that would be valid later;
  // this one setting does not.
  cursor->SetActiveIndex(kPhysicalOrder);
  EXPECT_TRUE(cursor->IsPhysicalOrder()) << "physical order needs no table";
  cursor->OpenCursor();
  EXPECT_EQ(cursor->ActiveIndex(), kPrimaryIndexNumber) << "opening chooses the index anew";
}

}  // namespace
}  // namespace vaskor::test
