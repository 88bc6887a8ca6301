// Growing and shrinking host arrays of every resizable kind, against the strict host:
// its resizes move blocks and fill growth with garbage, so a missing zero-fill or a
// stale address shows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin/hostapi/array_resize.h"
#include "plugin/hostapi/call_block.h"
#include "plugin/hostapi/variables.h"
#include "host/sim/sim_host.h"
#include "tests/support/host_expect.h"

namespace orvane {
namespace {

using sim::SimHost;

// GoogleTest builds a new fixture, and so a new host, for each test, but the loops inside a test
// share that host. Handle names therefore run on from case to case, which is why expected log
// lines take them from H(). The usual pattern is to make a value, clear the log, resize, compare
// log and bytes, then release the value and check that nothing is left over.
class ResizeTest : public test::HostCallsRouted {
 protected:

  // Copies the bytes out, since a pointer into the block goes stale once a resize moves it. The
  // length is the host's own handle size, not one worked out from the array size, so a wrong byte
  // count shows up in the comparison.
  std::vector<unsigned char> Block(const HostVariable& v) {
    const std::uint32_t h = GetArrayHandle(&v);
    const unsigned char* data = host.HandleData(h);
    return std::vector<unsigned char>(data, data + host.HandleSize(h));
  }
  std::string H(const HostVariable& v) { return host.NameOfHandle(GetArrayHandle(&v)); }

  // An array of `kind` with `size`, its elements holding live host values where the kind
  // holds them; `released[i]` is the log line that releasing element i must produce.
  HostVariable Populated(ValueKind kind, std::int32_t size, std::vector<std::string>& released) {
    // A size is the highest index, not a count: size 2 means elements 0, 1 and 2, hence the extra
    // entry here and the `<=` in the loops below. Kinds whose elements own nothing leave these
    // entries empty.
    released.assign(static_cast<std::size_t>(size) + 1, "");
    HostVariable v{};
    switch (kind) {
      case ValueKind::TextArray: {
        std::vector<std::u16string> texts;
        for (std::int32_t i = 0; i <= size; ++i) texts.push_back(u"e" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
        v = host.MakeTextArray(texts);
        for (std::int32_t i = 0; i <= size; ++i) {
          HostText t;
          // A text element is 16 bytes, so element i starts at 16 * i. The text is copied out of
          // the block to look up the name the host gave it, which ties each expected line to one
          // particular element.
          std::memcpy(&t, host.HandleData(GetArrayHandle(&v)) + 16 * i, 16);
          released[i] = "DisposeText " + host.NameOfText(t);
        }
        return v;
      }
      case ValueKind::ReferenceArray:
        v = host.MakeReferenceArray(size);
        for (std::int32_t i = 0; i <= size; ++i)
          released[i] = "DisposeRef " + host.NameOfRef(LoadAt<std::uint32_t>(host.HandleData(GetArrayHandle(&v)), 4 * i));
        return v;
      case ValueKind::HandleRecordArray:
        v = host.MakeHandleRecordArray(size, 4);
        for (std::int32_t i = 0; i <= size; ++i)
          released[i] = "DisposeHandle " +
                        host.NameOfHandle(LoadAt<std::uint32_t>(host.HandleData(GetArrayHandle(&v)), 8 * i + 4));
        return v;
      case ValueKind::ObjectArray:
        v = host.MakeObjectArray(size);
        // The log line for a cleared element carries only its kind, so these entries are all
        // alike. For objects and rows the log proves how many were released, not in which order.
        for (std::int32_t i = 0; i <= size; ++i) released[i] = "Clear 38";
        return v;
      case ValueKind::ArrayOfArrays: {
        std::vector<HostVariable> rows;
        for (std::int32_t i = 0; i <= size; ++i) rows.push_back(host.MakeTextArray({u"row"}));
        for (std::int32_t i = 0; i <= size; ++i) released[i] = "Clear 34";
        return host.MakeArrayOfArrays(rows);
      }
      default: {
        // This branch also serves bit arrays, where BlockBytes counts bytes of bits. The filler
        // starts at 0x11 and rises by one per byte; the largest block made this way, five Kind20
        // elements or 210 bytes, ends at 0xE2, so no byte is 0 and an old byte wiped by a resize
        // stands out.
        const std::uint32_t bytes = static_cast<std::uint32_t>(BlockBytes(kind, size));
        std::vector<unsigned char> block(bytes);
        for (std::uint32_t i = 0; i < bytes; ++i) block[i] = static_cast<unsigned char>(0x11 + i);
        return host.MakeArray(kind, size, block);
      }
    }
  }

  SimHost host;
};

// Element sizes written out here rather than read from the product's table.
struct KindCase {
  ValueKind kind;
  std::uint32_t elementBytes;
  // True when an element holds something the host must release, so a shrink has to visit the
  // removed elements before it cuts the block.
  bool releases;
};
// BitArray has no row because its elements are smaller than a byte; it has its own test below.
const KindCase kKinds[] = {
    {ValueKind::ArrayOfArrays, 12, true}, {ValueKind::RealArray, 8, false},
    {ValueKind::Kind15, 2, false},        {ValueKind::Kind16, 4, false},
    {ValueKind::Kind17, 6, false},        {ValueKind::ReferenceArray, 4, true},
    {ValueKind::Kind20, 42, false},       {ValueKind::HandleRecordArray, 8, true},
    {ValueKind::Kind32, 4, false},        {ValueKind::TextArray, 16, true},
    {ValueKind::ObjectArray, 4, true},
};

TEST_F(ResizeTest, GrowthKeepsOldElementsAndZeroesTheNewOnes) {
  for (const KindCase& c : kKinds) {
    if (c.kind == ValueKind::ArrayOfArrays) continue;  // its new rows are default rows, below
    SCOPED_TRACE(static_cast<int>(c.kind));
    std::vector<std::string> released;
    HostVariable v = Populated(c.kind, 2, released);
    // The flag and the aux word get recognisable values, so a resize that rebuilt the whole header
    // instead of changing the size would be caught.
    v.flag = 0x77;
    SetArrayAux(&v, 0xBEEF);
    const std::vector<unsigned char> before = Block(v);
    host.ClearLog();

    ResizeArray(&v, 5);

    EXPECT_EQ(GetArraySize(&v), 5);
    EXPECT_EQ(v.flag, 0x77) << "only arraySize is written";
    EXPECT_EQ(GetArrayAux(&v), 0xBEEF);
    const std::vector<unsigned char> after = Block(v);
    // Size 5 means six elements, so a text array must end up with 6 * 16 = 96 bytes.
    ASSERT_EQ(after.size(), 6 * c.elementBytes);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << "old elements moved intact";
    for (std::size_t i = before.size(); i < after.size(); ++i) ASSERT_EQ(after[i], 0) << "byte " << i;
    // The lock must follow the resize: the resize may move the block, so the address for the
    // zero-fill has to be taken afterwards. The handle itself stays the same, which lets H(v) name
    // it in all three lines.
    EXPECT_EQ(host.LogLines(), (std::vector<std::string>{"Resize " + H(v) + " " + std::to_string(6 * c.elementBytes),
                                                         "Lock " + H(v), "Unlock " + H(v)}));
    host.Release(v);
    EXPECT_TRUE(test::HostIsClean(host));
  }
}

TEST_F(ResizeTest, ShrinkReleasesRemovedElementsInAscendingOrderUnderOneLock) {
  for (const KindCase& c : kKinds) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    std::vector<std::string> released;
    HostVariable v = Populated(c.kind, 4, released);
    const std::vector<unsigned char> before = Block(v);
    const std::string h = H(v);
    host.ClearLog();

    ResizeArray(&v, 1);

    std::vector<std::string> expected;
    // Going from size 4 to 1 removes elements 2, 3 and 4. They must be released before the resize,
    // because the cut takes away the bytes that name them. Kinds that own nothing skip the lock
    // and go straight to the resize.
    if (c.releases) {
      expected.push_back("Lock " + h);
      for (int i = 2; i <= 4; ++i) expected.push_back(released[i]);
      expected.push_back("Unlock " + h);
    }
    expected.push_back("Resize " + h + " " + std::to_string(2 * c.elementBytes));
    EXPECT_EQ(host.LogLines(), expected);
    EXPECT_EQ(GetArraySize(&v), 1);
    const std::vector<unsigned char> after = Block(v);
    ASSERT_EQ(after.size(), 2 * c.elementBytes);
    // Walks the shorter new block against the start of the old one; the old block's tail is not
    // compared.
    EXPECT_TRUE(std::equal(after.begin(), after.end(), before.begin())) << "kept elements intact";
    EXPECT_TRUE(test::HostSawNoProblem(host));
    host.Release(v);
    EXPECT_TRUE(test::HostIsClean(host));
  }
}

// Size n means n + 1 bits, rounded up to whole bytes, which is n / 8 + 1. Size 7 is 8 bits in one
// byte, size 8 is 9 bits in two, and size 20 is 21 bits in three.
TEST_F(ResizeTest, BitArraysAreSizedInWholeBytesOfBits) {
  struct BitCase {
    std::int32_t from, to;
    std::uint32_t bytesBefore, bytesAfter;
  } const cases[] = {
      {0, 5, 1, 1},    // same byte count: resized all the same, nothing zeroed
      {7, 8, 1, 2},    // a ninth bit needs a second byte, which starts at zero
      {8, 7, 2, 1},
      {3, 20, 1, 3},
  };
  for (const BitCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to));
    std::vector<std::string> unused;
    HostVariable v = Populated(ValueKind::BitArray, c.from, unused);
    const std::vector<unsigned char> before = Block(v);
    ASSERT_EQ(before.size(), c.bytesBefore);
    host.ClearLog();
    ResizeArray(&v, c.to);
    std::vector<std::string> expected{"Resize " + H(v) + " " + std::to_string(c.bytesAfter)};
    // The lock serves only the zero-fill, so it is expected only when whole bytes were added.
    // Going from 0 to 5 stays at one byte and logs the resize alone.
    if (c.bytesAfter > c.bytesBefore) {
      expected.push_back("Lock " + H(v));
      expected.push_back("Unlock " + H(v));
    }
    EXPECT_EQ(host.LogLines(), expected);
    EXPECT_EQ(GetArraySize(&v), c.to);
    const std::vector<unsigned char> after = Block(v);
    ASSERT_EQ(after.size(), c.bytesAfter);
    for (std::size_t i = 0; i < after.size(); ++i) {
      // Zeroing works by whole bytes. Bits that come into range inside an old byte keep what they
      // held: from 0 to 5, the single byte is still 0x11 afterwards.
      EXPECT_EQ(after[i], i < before.size() ? before[i] : 0) << "byte " << i;
    }
    host.Release(v);
    EXPECT_TRUE(test::HostIsClean(host));
  }
}

TEST_F(ResizeTest, TextArrayShrinkAndGrowthFromTheDefaultSize) {
  HostVariable v = host.MakeTextArray({u"zero", u"one", u"two", u"three"});
  ResizeArray(&v, 1);
  EXPECT_EQ(host.ReadTextArray(v), (std::vector<std::u16string>{u"zero", u"one"}));
  // Two elements of 16 bytes remain, and the texts "two" and "three" are gone from the host's
  // count as well as from the block.
  EXPECT_EQ(host.HandleSize(GetArrayHandle(&v)), 32u);
  EXPECT_EQ(host.LiveTexts(), 2u);
  host.Release(v);

  HostVariable fresh = host.MakeTextArray({u""});
  ResizeArray(&fresh, 2);
  EXPECT_EQ(host.HandleSize(GetArrayHandle(&fresh)), 48u);
  // Fetched after the resize, since an address from before it could point at the block's former
  // place.
  const unsigned char* data = host.HandleData(GetArrayHandle(&fresh));
  // A new text element is sixteen zero bytes, with no empty text made for it. New rows of an array
  // of arrays differ: those get real blocks, and text rows a real empty text.
  for (int i = 16; i < 48; ++i) ASSERT_EQ(data[i], 0) << "elements 1 and 2 hold no text";
  EXPECT_EQ(GetArraySize(&fresh), 2);
  host.Release(fresh);
  EXPECT_TRUE(test::HostIsClean(host));
}

TEST_F(ResizeTest, ObjectElementsThatAreZeroCostNoCallWhileEveryReferenceIsReleased) {
  HostVariable objects = host.MakeArray(ValueKind::ObjectArray, 3);
  const std::uint32_t object = host.MakeObject();
  // Elements are 4 bytes, so offset 8 is element 2. The shrink to 0 removes elements 1, 2 and 3,
  // but only this one is non-zero, so a single Clear is expected.
  StoreAt(host.HandleData(GetArrayHandle(&objects)), 8, object);  // element 2 only
  host.ClearLog();
  ResizeArray(&objects, 0);
  const std::string h = H(objects);
  EXPECT_EQ(host.LogLines(), (std::vector<std::string>{"Lock " + h, "Clear 38", "Unlock " + h, "Resize " + h + " 4"}));
  EXPECT_FALSE(host.IsLiveObject(object));

  HostVariable refs = host.MakeArray(ValueKind::ReferenceArray, 2);  // elements all 0
  host.ClearLog();
  ResizeArray(&refs, 0);
  const std::string r = H(refs);
  // r0 is the zero reference. Elements 1 and 2 both hold it, and each is still handed to the host,
  // unlike zero objects, which are skipped.
  EXPECT_EQ(host.LogLines(),
            (std::vector<std::string>{"Lock " + r, "DisposeRef r0", "DisposeRef r0", "Unlock " + r, "Resize " + r + " 4"}));
  EXPECT_TRUE(test::HostSawNoProblem(host));
  host.Release(objects);
  host.Release(refs);
  EXPECT_TRUE(test::HostIsClean(host));
}

TEST_F(ResizeTest, NewRowsOfAnArrayOfArraysAreDefaultRowsOfRowZerosKind) {
  struct RowCase {
    const char* name;
    std::uint8_t rowZeroKind;
    std::uint8_t newRowKind;
    std::uint32_t newRowBlockBytes;  // 0: the row has no block of its own
  } const cases[] = {
      {"text array rows", 34, 34, 16},
      {"kind 21 rows fold to text arrays", 21, 34, 16},
      {"real array rows", 14, 14, 8},
      {"rows of an undefined row 0 hold only their kind", 5, 5, 0},
      {"rows of a scalar kind make no host value", 33, 33, 0},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    HostVariable row0{};
    if (c.rowZeroKind == 34) {
      row0 = host.MakeTextArray({u"r0"});
    } else if (c.rowZeroKind == 14) {
      row0 = host.MakeArray(ValueKind::RealArray, 0);
    } else {
      // Only the kind byte is set; the row has no block. That is enough, because new rows are made
      // from row 0's kind and not from its contents.
      row0.kind = c.rowZeroKind;
    }
    HostVariable v = host.MakeArrayOfArrays({row0});
    SetArraySize(&v, 0);
    const std::size_t textsBefore = host.LiveTexts();
    ResizeArray(&v, 2);
    ASSERT_EQ(GetArraySize(&v), 2);
    // Three rows of 12 bytes each: row 0 as it was and two new ones.
    ASSERT_EQ(host.HandleSize(GetArrayHandle(&v)), 36u);
    const unsigned char* rows = host.HandleData(GetArrayHandle(&v));
    std::uint32_t seen[2] = {};
    for (int r = 1; r <= 2; ++r) {
      SCOPED_TRACE(r);
      const unsigned char* row = rows + 12 * r;
      EXPECT_EQ(row[0], c.newRowKind);
      EXPECT_EQ(row[1], 0);
      const std::uint32_t handle = GetArrayHandle(row);
      seen[r - 1] = handle;
      if (c.newRowBlockBytes == 0) {
        // A row without a block must be zero in its size, aux and handle bytes. The resize fills
        // growth with garbage, and a leftover handle here would later be released as if the row
        // owned it.
        for (int b = 2; b < 12; ++b) EXPECT_EQ(row[b], 0) << "byte " << b;
        continue;
      }
      EXPECT_EQ(GetArraySize(row), 0);
      EXPECT_EQ(GetArrayAux(row), 0);
      ASSERT_TRUE(host.IsLiveHandle(handle));
      EXPECT_EQ(host.HandleSize(handle), c.newRowBlockBytes);
    }
    if (c.newRowBlockBytes != 0) {
      // If two rows shared a block, releasing the outer array would dispose of it twice.
      EXPECT_NE(seen[0], seen[1]) << "each row owns its block";
    }
    if (c.newRowKind == 34) {
      // Each new text row has size 0, which still means one element, so two rows add two texts.
      EXPECT_EQ(host.LiveTexts(), textsBefore + 2) << "each new text row holds an empty text";
    } else {
      EXPECT_EQ(host.LiveTexts(), textsBefore) << "no host value is made for a row that cannot hold it";
    }
    host.Release(v);
    EXPECT_TRUE(test::HostIsClean(host));
  }
}

TEST_F(ResizeTest, RequestsItCannotServeChangeNothingAndCallNothing) {
  struct GuardCase {
    const char* name;
    std::uint8_t kind;
    std::int32_t size;
    bool withHandle;
    std::int32_t newSize;
  } const cases[] = {
      {"text array kind 18 is never resized", 18, 2, true, 4},
      {"text array kind 21 is never resized", 21, 2, true, 4},
      {"a handle record", 30, 2, true, 4},
      {"a text", 33, 2, true, 4},
      {"an object", 38, 2, true, 4},
      {"an integer", 9, 2, true, 4},
      {"a code without a layout", 200, 2, true, 4},
      {"no element block", 34, 2, false, 4},
      {"a negative size", 34, 2, true, -1},
      {"the same size", 34, 2, true, 2},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    HostVariable v{};
    // A non-zero filler lets the memcmp below notice a write to any byte of the record, including
    // those outside the array header.
    std::memset(&v, 0x3C, sizeof v);
    v.kind = c.kind;
    SetArraySize(&v, c.size);
    // 48 bytes is exactly what a text array of size 2 needs. The kind 34 cases are therefore valid
    // apart from the one condition each is named after.
    const std::uint32_t handle = c.withHandle ? host.MakeHandle(48) : 0;
    SetArrayHandle(&v, handle);
    const HostVariable before = v;
    host.ClearLog();
    ResizeArray(&v, c.newSize);
    EXPECT_TRUE(host.LogLines().empty());
    EXPECT_EQ(std::memcmp(&v, &before, sizeof v), 0);
    if (handle != 0) {
      // The block was made bare and holds no texts, so it is given back under kind 16, whose
      // elements own nothing. Releasing it through v would make the host treat its bytes according
      // to v's kind.
      HostVariable holder{};
      holder.kind = 16;
      SetArrayHandle(&holder, handle);
      host.Release(holder);
    }
  }
  ResizeArray(nullptr, 3);
  EXPECT_TRUE(host.LogLines().empty());
  EXPECT_TRUE(test::HostIsClean(host));
}

TEST_F(ResizeTest, ARefusedGrowthKeepsTheOldSizeAndARefusedShrinkTakesTheNewOne) {
  HostVariable v = host.MakeTextArray({u"a", u"b", u"c"});
  // The failure stays in force until ClearFailures, so it hits both the growth and the shrink
  // below.
  host.FailCode(kHostHandleOp, kHandleResize);
  ResizeArray(&v, 6);
  EXPECT_EQ(GetArraySize(&v), 2) << "never claims elements its block does not hold";
  EXPECT_EQ(host.HandleSize(GetArrayHandle(&v)), 48u);

  ResizeArray(&v, 0);
  // Texts b and c were disposed of before the resize was tried. Keeping size 2 would leave two
  // dead texts inside the array for a later release to dispose of again, so the size drops
  // although the block keeps its 48 bytes.
  EXPECT_EQ(GetArraySize(&v), 0) << "the removed elements are released already";
  EXPECT_EQ(host.LiveTexts(), 1u);
  host.ClearFailures();
  host.Release(v);
  EXPECT_TRUE(test::HostIsClean(host));
}

TEST_F(ResizeTest, AGrowthWhoseZeroFillCannotLockKeepsTheOldSize) {
  // The two kinds fill their growth differently, one with zeros and the other with default rows,
  // and both need the block's address.
  for (ValueKind kind : {ValueKind::TextArray, ValueKind::ArrayOfArrays}) {
    SCOPED_TRACE(static_cast<int>(kind));
    HostVariable v = kind == ValueKind::TextArray ? host.MakeTextArray({u"a"})
                                                  : host.MakeArrayOfArrays({host.MakeTextArray({u"a"})});
    host.FailCode(kHostHandleOp, kHandleLock);
    host.ClearLog();
    ResizeArray(&v, 3);
    host.ClearFailures();
    // The resize itself went through, so the block now has room for four elements while the size
    // still claims one. The extra bytes stay unclaimed garbage.
    EXPECT_EQ(GetArraySize(&v), 0) << "elements that were never zeroed are never claimed";
    // The failed lock is still paired with an unlock, and no row is made once there is no address
    // to put it at.
    EXPECT_EQ(host.LogLines(), (std::vector<std::string>{"Resize " + H(v) + " " + std::to_string(4 * (kind == ValueKind::TextArray ? 16 : 12)),
                                                         "Lock " + H(v), "Unlock " + H(v)}));
    host.Release(v);
    EXPECT_TRUE(test::HostIsClean(host));
  }
}

TEST_F(ResizeTest, ANegativeSizeFromTheHostNeverWritesBeforeTheBlock) {
  for (ValueKind kind : {ValueKind::Kind16, ValueKind::BitArray, ValueKind::ArrayOfArrays}) {
    SCOPED_TRACE(static_cast<int>(kind));
    HostVariable v = host.MakeArray(kind, 0);
    // The block really holds one element; only the size is wrong. Taken at face value, the first
    // new Kind16 element would be -5 + 1 = -4, and the zero-fill would start 16 bytes before the
    // block.
    SetArraySize(&v, -5);
    ResizeArray(&v, 2);
    EXPECT_EQ(GetArraySize(&v), 2);
    EXPECT_TRUE(test::HostSawNoProblem(host));
    host.Release(v);
    EXPECT_TRUE(test::HostIsClean(host));
  }
}

TEST_F(ResizeTest, ASizeWhoseBlockOutgrowsThirtyTwoBitsIsRefused) {
  // 42 bytes times 2^31 elements would wrap to a small byte count that a host could
  // grant, and the zero-fill would then run far past the block.
  HostVariable v = host.MakeArray(ValueKind::Kind20, 1);
  host.ClearLog();
  // This size means 2^31 elements. 42 * 2^31 equals 21 * 2^32, whose low 32 bits are 0, and even
  // adding one to the size overflows a signed 32-bit integer. The refusal has to come before the
  // host is called.
  ResizeArray(&v, 0x7FFFFFFF);
  EXPECT_TRUE(host.LogLines().empty());
  EXPECT_EQ(GetArraySize(&v), 1);
  host.Release(v);
  EXPECT_TRUE(test::HostIsClean(host));
}

TEST_F(ResizeTest, RowZeroIsReadThroughTheHandleWordWithoutALock) {
  HostVariable row0 = host.MakeTextArray({u"r"});
  HostVariable v = host.MakeArrayOfArrays({row0});
  host.ClearLog();
  const HostVariable row = GetRowZero(v);
  EXPECT_TRUE(host.LogLines().empty());
  // The result is a copy of the 12 row bytes, including the handle, so it names the same block as
  // the row inside v. It owns nothing and is not released here.
  EXPECT_EQ(std::memcmp(&row, &row0, 12), 0);
  // A row in a block is shorter than a HostVariable; the bytes beyond it must be zeros, not the
  // start of whatever follows the row.
  for (std::size_t b = 12; b < sizeof row; ++b) ASSERT_EQ(reinterpret_cast<const unsigned char*>(&row)[b], 0);

  HostVariable notRows = host.MakeTextArray({u"x"});
  EXPECT_EQ(GetRowZero(notRows).kind, 5);
  // This copy and noBlock below borrow v's block, so only v is released at the end.
  HostVariable negative = v;
  SetArraySize(&negative, -1);
  EXPECT_EQ(GetRowZero(negative).kind, 5);
  HostVariable noBlock = v;
  SetArrayHandle(&noBlock, 0);
  EXPECT_EQ(GetRowZero(noBlock).kind, 5);
  host.Release(v);
  host.Release(notRows);
  EXPECT_TRUE(test::HostIsClean(host));
}

}  // namespace
}  // namespace orvane
