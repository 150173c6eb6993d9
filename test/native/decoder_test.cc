/*
 * Checks the data section decoder by building small encoded buffers in memory and comparing what
 * comes back: value, failure text, failure kind, position and counters. Enc writes the bytes,
 * TextBuilder turns decoded values into one string, and decode() joins them with a fresh
 * DataSectionDecoder, so no count, depth or budget carries over between cases. Tests that need the
 * decoder's own counters build it directly. The groups go from headers and scalars to whole
 * records, then to the depth, value and byte limits, map keys, skipping and typed reads. Many
 * expected numbers are byte offsets worked out from Enc's layout, so a change to what Enc emits
 * shifts them.
 */
#include "format/decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ipdex::format {
namespace {

// Type numbers of the encoding, as the tests write them.
enum : uint32_t {
  tPointer = 1,
  tString = 2,
  tDouble = 3,
  tBytes = 4,
  tU16 = 5,
  tU32 = 6,
  tMap = 7,
  tI32 = 8,
  tU64 = 9,
  tU128 = 10,
  tArray = 11,
  // Types 12 and 13 have numbers here only so that tests can write them; decoding a value of
  // either type must fail with "unknown data type".
  tCache = 12,
  tEnd = 13,
  tBool = 14,
  tFloat = 15,
};

// A few lines of encoder: control bytes, sizes, pointers and raw content.
struct Enc {
  std::vector<uint8_t> b;

  // Before a write this is also the offset at which the next item will start, which is how tests
  // compute pointer targets.
  size_t size() const { return b.size(); }

  Enc& raw(std::initializer_list<uint8_t> bytes) {
    b.insert(b.end(), bytes);
    return *this;
  }
  Enc& text(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Writes the control byte, then the extension byte if the type is above 7, then the size bytes.
  // An array of 45 becomes 0x1D 0x04 0x10: low bits 29, 11 - 7 = 4, 45 - 29 = 16. The type must be
  // at most 262 and the size at most 65821 + 0xFFFFFF, since higher bits are cut off.
  Enc& ctrl(uint32_t type, uint32_t size) {
    uint8_t low;
    std::vector<uint8_t> extra;
    // Sizes below 29 fit in the low five bits. The values 29, 30 and 31 say that one, two or three
    // size bytes follow, and each range starts where the previous one stops, so a size has one
    // encoding here.
    if (size < 29) {
      low = static_cast<uint8_t>(size);
    } else if (size < 285) {
      low = 29;
      extra = {static_cast<uint8_t>(size - 29)};
    } else if (size < 65821) {
      low = 30;
      const uint32_t v = size - 285;
      extra = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    } else {
      low = 31;
      const uint32_t v = size - 65821;
      extra = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
               static_cast<uint8_t>(v)};
    }
    if (type <= 7) {
      b.push_back(static_cast<uint8_t>(type << 5 | low));
    } else {
      b.push_back(low);
      b.push_back(static_cast<uint8_t>(type - 7));
    }
    // The size bytes are held back until now because they must come after the extension byte.
    b.insert(b.end(), extra.begin(), extra.end());
    return *this;
  }
  // The size counts bytes, not characters: "héllo" in UTF-8 has size 6.
  Enc& str(const std::string& s) { return ctrl(tString, static_cast<uint32_t>(s.size())).text(s); }
  Enc& bytes(const std::string& s) { return ctrl(tBytes, static_cast<uint32_t>(s.size())).text(s); }
  // An unsigned value in exactly `width` big-endian bytes.
  Enc& uint(uint32_t type, uint64_t v, uint32_t width) {
    ctrl(type, width);
    for (uint32_t i = width; i > 0; --i) {
      // Shifting a 64-bit value by 64 bits or more is undefined, so bytes beyond the eighth are
      // written as zero. Width 9 with value 1 gives eight zero bytes and then 1. A width too small
      // for the value drops its high bytes.
      b.push_back(i > 8 ? 0 : static_cast<uint8_t>(v >> (8 * (i - 1))));
    }
    return *this;
  }
  // Takes three bytes in total, one control byte and two of content, even for small values; the
  // offsets in the tests count on this.
  Enc& u16(uint16_t v) { return uint(tU16, v, 2); }
  // The value sits in the size field and no content follows. Type 14 needs an extension byte, so a
  // boolean takes two bytes.
  Enc& boolean(bool v) { return ctrl(tBool, v ? 1 : 0); }
  Enc& map(uint32_t n) { return ctrl(tMap, n); }
  Enc& array(uint32_t n) { return ctrl(tArray, n); }
  // A 4-byte pointer: fixed width keeps offsets easy to compute.
  Enc& ptr4(uint32_t target) {
    // 0x38 is type 1 in the top three bits and width code 3 in the next two. The whole pointer
    // takes five bytes.
    return raw({0x38, static_cast<uint8_t>(target >> 24), static_cast<uint8_t>(target >> 16),
                static_cast<uint8_t>(target >> 8), static_cast<uint8_t>(target)});
  }
  // The shortest pointer to `target`.
  Enc& ptr(uint32_t target) {
    if (target < 2048) {
      // Eleven bits of target: the high three go into the control byte and the low eight into the
      // next one. Target 40 is written as 0x20 0x28, two bytes in total.
      return raw({static_cast<uint8_t>(0x20 | target >> 8), static_cast<uint8_t>(target)});
    }
    return ptr4(target);
  }
};

// Renders values as text, so that a whole decode can be compared with one string.
struct TextBuilder {
  using Value = std::string;
  struct MapFrame {
    std::string text = "{";
  };
  struct ArrayFrame {
    std::string text = "[";
  };

  // Makes string() report failure, standing for a host object that could not be created.
  bool fail_on_string = false;
  // Filled in the order in which containers are opened, so an outer container comes before the
  // ones inside it. It stays empty when a container is refused before its begin callback.
  std::vector<std::pair<uint32_t, size_t>> begun;  // (count, bytes_left) of each container

  bool string(const uint8_t* p, size_t n, Value& out) {
    out = "\"" + std::string(reinterpret_cast<const char*>(p), n) + "\"";
    return !fail_on_string;
  }
  bool bytes(const uint8_t* p, size_t n, Value& out) {
    out = "b'" + std::string(reinterpret_cast<const char*>(p), n) + "'";
    return true;
  }
  bool f64(double v, Value& out) {
    out = "d" + std::to_string(v);
    return true;
  }
  bool f32(float v, Value& out) {
    out = "f" + std::to_string(v);
    return true;
  }
  bool u32(uint32_t v, Value& out) {
    out = std::to_string(v);
    return true;
  }
  bool i32(int32_t v, Value& out) {
    out = "i" + std::to_string(v);
    return true;
  }
  bool u64(uint64_t v, Value& out) {
    out = "u64:" + std::to_string(v);
    return true;
  }
  bool u128(uint64_t high, uint64_t low, Value& out) {
    out = "u128:" + std::to_string(high) + ":" + std::to_string(low);
    return true;
  }
  bool boolean(bool v, Value& out) {
    out = v ? "true" : "false";
    return true;
  }
  bool begin_map(uint32_t count, size_t bytes_left, MapFrame&) {
    begun.emplace_back(count, bytes_left);
    return true;
  }
  bool map_entry(MapFrame& frame, const uint8_t* key, size_t n, Value value) {
    // The frame starts as "{", so a length above 1 means an entry is already there. This holds
    // even for an empty key, as each entry adds at least a colon.
    if (frame.text.size() > 1) frame.text += ",";
    frame.text += std::string(reinterpret_cast<const char*>(key), n) + ":" + value;
    return true;
  }
  bool end_map(MapFrame& frame, Value& out) {
    out = frame.text + "}";
    return true;
  }
  bool begin_array(uint32_t count, size_t bytes_left, ArrayFrame&) {
    begun.emplace_back(count, bytes_left);
    return true;
  }
  bool array_element(ArrayFrame& frame, uint32_t index, Value value) {
    if (index > 0) frame.text += ",";
    frame.text += value;
    return true;
  }
  bool end_array(ArrayFrame& frame, Value& out) {
    out = frame.text + "]";
    return true;
  }
};

struct Decoded {
  Status status;
  std::string text;
  size_t position = 0;
};

// Decodes one value starting at offset `at`. Pass `with` to set up the builder beforehand or to
// look at `begun` afterwards; otherwise a local one is used. The position is recorded on failure
// too.
Decoded decode(const std::vector<uint8_t>& bytes, size_t at = 0, TextBuilder* with = nullptr) {
  TextBuilder local;
  TextBuilder& builder = with ? *with : local;
  DataSectionDecoder decoder(bytes.data(), bytes.size(), at);
  Decoded result;
  result.status = decoder.decode_value(builder, result.text);
  result.position = decoder.position();
  return result;
}

// Gives success a text as well, so a test can compare one string whether or not a failure is
// expected.
std::string message_of(const Status& status) { return status.ok() ? "ok" : status.message(); }

// --- Headers and pointers --------------------------------------------------------------------

TEST(DecoderHeader, PointerTargetsPerWidth) {
  struct Case {
    std::vector<uint8_t> bytes;
    // Each width starts where the shorter one ends: 2047 is the last one-byte target and 2048 the
    // first two-byte one, and 2048 + 0x7FFFF = 526335 is followed by 526336. In 0x2F 0xFF 0xFF the
    // low three control bits are 7, giving 7 << 16 | 0xFFFF = 0x7FFFF before 2048 is added.
    uint32_t target;
    uint8_t pointer_bytes;
  } cases[] = {
      {{0x20, 0x05}, 5, 1},
      {{0x27, 0xFF}, 2047, 1},
      {{0x28, 0x00, 0x00}, 2048, 2},
      {{0x2F, 0xFF, 0xFF}, 2048 + 0x7FFFF, 2},
      {{0x30, 0x00, 0x00, 0x00}, 526336, 3},
      {{0x37, 0xFF, 0xFF, 0xFF}, 526336 + 0x7FFFFFF, 3},
      // A 4-byte pointer ignores its low three control bits.
      {{0x3F, 0x12, 0x34, 0x56, 0x78}, 0x12345678, 4},
  };
  for (const auto& c : cases) {
    DataSectionDecoder decoder(c.bytes.data(), c.bytes.size(), 0);
    Header header;
    ASSERT_TRUE(decoder.read_header(header).ok());
    EXPECT_EQ(header.type, tPointer);
    EXPECT_EQ(header.pointer_target, c.target);
    EXPECT_EQ(header.pointer_bytes, c.pointer_bytes);
    // The header of a pointer includes its target bytes, so reading it uses up the whole buffer.
    EXPECT_EQ(decoder.position(), c.bytes.size());
  }
}

TEST(DecoderHeader, SizesAndExtendedTypes) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t type;
    // The sizes sit on both sides of each change of form: 28 and 29, 284 and 285, 65820 and 65821.
    // No content follows the headers, because read_header does not check that the declared size is
    // present.
    uint32_t size;
  } cases[] = {
      {{0x5C}, tString, 28},
      {{0x5D, 0x00}, tString, 29},
      {{0x5D, 0xFF}, tString, 284},
      {{0x5E, 0x00, 0x00}, tString, 285},
      {{0x5E, 0xFF, 0xFF}, tString, 65820},
      {{0x5F, 0x00, 0x00, 0x00}, tString, 65821},
      {{0x5F, 0xFF, 0xFF, 0xFF}, tString, 65821 + 0xFFFFFF},
      {{0x00, 0x00}, tMap, 0},  // extension byte 0 names a map
      {{0x03, 0x01}, tI32, 3},
      {{0x1D, 0x04, 0x10}, tArray, 45},  // extension byte comes before the size byte
      {{0x00, 0xFF}, 262, 0},
  };
  for (const auto& c : cases) {
    DataSectionDecoder decoder(c.bytes.data(), c.bytes.size(), 0);
    Header header;
    // Succeeds for type 262 as well; a header with an unknown type is readable, and the type is
    // refused when the value is decoded.
    ASSERT_TRUE(decoder.read_header(header).ok());
    EXPECT_EQ(header.type, c.type);
    EXPECT_EQ(header.size, c.size);
    EXPECT_EQ(decoder.position(), c.bytes.size());
  }
}

TEST(DecoderHeader, TruncationIsEndOfBuffer) {
  const std::vector<std::vector<uint8_t>> cases = {
      {},                  // no control byte
      {0x00},              // missing extension byte
      {0x5D},              // missing size byte
      {0x5F, 0x00, 0x00},  // one of three size bytes missing
      {0x28, 0x00},        // pointer byte missing
      {0x38, 1, 2, 3},
  };
  for (const auto& bytes : cases) {
    DataSectionDecoder decoder(bytes.data(), bytes.size(), 0);
    Header header;
    Status status = decoder.read_header(header);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.kind(), ErrorKind::kInvalidDatabase);
    EXPECT_EQ(status.message(), "unexpected end of buffer");
  }
}

// --- Scalars --------------------------------------------------------------------------------

TEST(DecoderScalars, ValuesAndSizeRules) {
  struct Case {
    const char* name;
    Enc enc;
    // One column serves both outcomes. If a case that should fail decodes instead, its rendered
    // text is compared with the failure text and does not match.
    std::string expected;  // rendered value, or the failure text
  } cases[] = {
      {"bool 0", Enc().ctrl(tBool, 0), "false"},
      {"bool 1", Enc().ctrl(tBool, 1), "true"},
      {"bool 2", Enc().ctrl(tBool, 2), "bool of size 2"},
      {"u16 0", Enc().ctrl(tU16, 0), "0"},
      {"u16 2", Enc().uint(tU16, 0x0102, 2), "258"},
      {"u16 3", Enc().uint(tU16, 1, 3), "u16 of size 3"},
      {"u32 4", Enc().uint(tU32, 0xFFFFFFFF, 4), "4294967295"},
      {"u32 5", Enc().uint(tU32, 1, 5), "u32 of size 5"},
      {"i32 4 negative", Enc().uint(tI32, 0xFFFFFFFF, 4), "i-1"},
      {"i32 2 no sign extension", Enc().uint(tI32, 0xFFFE, 2), "i65534"},
      {"i32 1", Enc().uint(tI32, 0xFF, 1), "i255"},
      {"i32 5", Enc().uint(tI32, 1, 5), "i32 of size 5"},
      {"u64 0", Enc().ctrl(tU64, 0), "u64:0"},
      {"u64 8", Enc().uint(tU64, 0xFFFFFFFFFFFFFFFF, 8), "u64:18446744073709551615"},
      {"u64 9", Enc().uint(tU64, 1, 9), "u64 of size 9"},
      {"u128 16", Enc().ctrl(tU128, 16).raw({0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3}),
       "u128:2:3"},
      {"u128 9", Enc().ctrl(tU128, 9).raw({1, 0, 0, 0, 0, 0, 0, 0, 5}), "u128:1:5"},
      {"u128 3", Enc().uint(tU128, 0x010203, 3), "u128:0:66051"},
      {"u128 17", Enc().uint(tU128, 1, 17), "u128 of size 17"},
      {"float 4", Enc().ctrl(tFloat, 4).raw({0x3F, 0x8C, 0xCC, 0xCD}), "f1.100000"},
      {"float 8", Enc().uint(tFloat, 0, 8), "float of size 8"},
      {"double 8", Enc().ctrl(tDouble, 8).raw({0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}),
       "d3.141593"},
      {"double 4", Enc().uint(tDouble, 0, 4), "double of size 4"},
      {"u32 truncated", Enc().ctrl(tU32, 4).raw({1, 2}), "u32 of size 4"},
      {"double truncated", Enc().ctrl(tDouble, 8).raw({1}), "double of size 8"},
      {"float truncated", Enc().ctrl(tFloat, 4).raw({1, 2, 3}), "float of size 4"},
      {"string", Enc().str("héllo"), "\"héllo\""},
      {"string invalid utf8 kept", Enc().ctrl(tString, 2).raw({0xC0, 0x80}), "\"\xC0\x80\""},
      {"string past end", Enc().ctrl(tString, 5).text("abc"), "string length exceeds buffer"},
      {"bytes", Enc().bytes(std::string("a\0b", 3)), std::string("b'a\0b'", 6)},
      {"bytes past end", Enc().ctrl(tBytes, 5).text("abc"), "bytes of size 5"},
      {"type 12", Enc().ctrl(tCache, 0), "unknown data type: 12"},
      {"type 13", Enc().ctrl(tEnd, 0), "unknown data type: 13"},
      {"type 16", Enc().ctrl(16, 0), "unknown data type: 16"},
      {"type 262", Enc().ctrl(262, 0), "unknown data type: 262"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Points the rows settle: integers shorter than their type are padded with zeros, so a
    // two-byte i32 of 0xFFFE is 65534 and not -2; floats and doubles need their exact size;
    // numeric content cut short gives the same message as a wrong size. The nine-byte u128 has
    // high half 1 and low half 5. Invalid UTF-8 passes through here, while read_string rejects the
    // same two bytes.
    Decoded d = decode(c.enc.b);
    if (d.status.ok()) {
      EXPECT_EQ(d.text, c.expected);
      // The value must use up exactly what Enc wrote, neither leaving bytes behind nor reading
      // beyond.
      EXPECT_EQ(d.position, c.enc.size());
    } else {
      EXPECT_EQ(d.status.message(), c.expected);
      EXPECT_EQ(d.status.kind(), ErrorKind::kInvalidDatabase);
    }
  }
}

// --- Whole records through a Builder ------------------------------------------------------------

TEST(DecoderRecords, RendersNestedRecordWithPointers) {
  // 0: {"name": -> "shared", "list": [1, -> -> "shared", true], "empty": {}, "none": []}
  // The list's second element is reached through two pointers (18 -> 47 -> 40).
  Enc e;
  // Offsets: map header 0, "name" 1 to 5, pointer 6 to 7. Both pointers in this record are written
  // before their targets exist, so the targets at 40 and 47 are fixed in advance.
  e.map(4).str("name").ptr(40);
  // "list" takes 8 to 12, the array header 13 to 14, the u16 15 to 17, the pointer 18 to 19 and
  // the boolean 20 to 21.
  e.str("list").array(3).u16(1).ptr(47).boolean(true);
  e.str("empty").map(0).str("none").array(0);
  // This is 36. The padding up to 40 and the pointer targets lie beyond the record, and decoding
  // must end at 36 although it visited them.
  const size_t record_end = e.size();
  while (e.size() < 40) e.raw({0});
  e.str("shared");
  // Confirms that the string ends where the list's pointer expects to find the second pointer.
  ASSERT_EQ(e.size(), 47u);
  e.ptr(40);
  TextBuilder builder;
  Decoded d = decode(e.b, 0, &builder);
  ASSERT_TRUE(d.status.ok()) << message_of(d.status);
  EXPECT_EQ(d.text, "{name:\"shared\",list:[1,\"shared\",true],empty:{},none:[]}");
  EXPECT_EQ(d.position, record_end);
  // bytes_left is what follows each container's header.
  ASSERT_EQ(builder.begun.size(), 4u);
  EXPECT_EQ(builder.begun[0], std::make_pair(4u, e.size() - 1));
  // The array header occupies 13 and 14, so its elements start at 15. The buffer holds 49 bytes,
  // which leaves 34 for the list and 48 for the root map.
  EXPECT_EQ(builder.begun[1], std::make_pair(3u, e.size() - 15));
}

TEST(DecoderRecords, PositionAfterPointerIsPastPointerBytes) {
  Enc e;
  e.ptr4(8).u16(9).str("x");  // pointer, a u16 after it, and the target at 8
  Decoded d = decode(e.b);
  ASSERT_TRUE(d.status.ok()) << message_of(d.status);
  EXPECT_EQ(d.text, "\"x\"");
  // Position 5 is where the u16 begins: after following a pointer the decoder returns to just
  // behind it, so that the next sibling can be read.
  EXPECT_EQ(d.position, 5u);

  // A 4-byte pointer with VVV = 7 still takes its target from the four bytes alone.
  std::vector<uint8_t> vvv = {0x3F, 0, 0, 0, 5, 0xA1, 0x07};
  d = decode(vvv);
  ASSERT_TRUE(d.status.ok()) << message_of(d.status);
  EXPECT_EQ(d.text, "7");
  EXPECT_EQ(d.position, 5u);

  // Target 9 in a buffer of two bytes: the failure comes from reading a header at the target.
  std::vector<uint8_t> past_end = {0x20, 0x09};
  d = decode(past_end);
  EXPECT_EQ(message_of(d.status), "unexpected end of buffer");
}

TEST(DecoderRecords, BuilderFailureIsDecodingError) {
  TextBuilder builder;
  builder.fail_on_string = true;
  Decoded d = decode(Enc().array(2).u16(1).str("x").b, 0, &builder);
  ASSERT_FALSE(d.status.ok());
  // A refusal by the builder has its own kind, apart from kInvalidDatabase, since the bytes
  // themselves are well formed.
  EXPECT_EQ(d.status.kind(), ErrorKind::kDecoding);
  EXPECT_EQ(d.status.message(), "host value could not be built");
}

// --- Depth ------------------------------------------------------------------------------------

// `levels` nested levels cycling through map, array and pointer from `first`, around a u16.
std::vector<uint8_t> nested(int levels, int first) {
  Enc e;
  for (int i = 0; i < levels; ++i) {
    switch ((first + i) % 3) {
      case 0:
        e.map(1).str("k");
        break;
      case 1:
        e.array(1);
        break;
      default:
        // The target is the byte right after this five-byte pointer, where the next level is
        // written. The size is read before the pointer is added, hence the 5.
        e.ptr4(static_cast<uint32_t>(e.size() + 5));
        break;
    }
  }
  // The number at the bottom adds no level of its own, so `levels` is exactly the depth reached.
  e.u16(42);
  return e.b;
}

TEST(DecoderLimits, DepthBoundaryMixingMapsArraysAndPointers) {
  // 512 leaves remainder 2 when divided by 3, so the extra level is a pointer, a map and an array
  // for `first` 0, 1 and 2. Each kind must therefore both count as a level and check the limit.
  for (int first = 0; first < 3; ++first) {
    SCOPED_TRACE(first);
    Decoded ok = decode(nested(512, first));
    EXPECT_TRUE(ok.status.ok()) << message_of(ok.status);

    // The 513th level is, in turn, a map, an array or a pointer.
    Decoded over = decode(nested(513, first));
    ASSERT_FALSE(over.status.ok());
    EXPECT_EQ(over.status.kind(), ErrorKind::kInvalidDatabase);
    EXPECT_EQ(over.status.message(),
              "exceeded maximum data structure depth; database is likely corrupt");
  }
}

TEST(DecoderLimits, SelfPointerEndsInDepthFailure) {
  std::vector<uint8_t> bytes = {0x00, 0x00, 0x20, 0x02};  // padding, then a pointer to itself
  // Each time the pointer is followed it takes up one level, so the cycle ends at the depth limit
  // and needs no separate loop detection.
  Decoded d = decode(bytes, 2);
  ASSERT_FALSE(d.status.ok());
  EXPECT_EQ(d.status.message(),
            "exceeded maximum data structure depth; database is likely corrupt");
  EXPECT_TRUE(d.status.error().has_offset);
  EXPECT_EQ(d.status.error().offset, 2u);
}

TEST(DecoderLimits, DepthIsGivenBackAfterEachValue) {
  // 600 siblings each one level deep (and one pointer deep) never add up.
  Enc e;
  e.array(600);
  // The header takes 4 bytes, since 600 needs an extension byte and two size bytes, and 600
  // pointers take 5 bytes each: the shared array starts at 3004.
  const size_t target = 1 + 3 + 600 * 5;
  for (int i = 0; i < 600; ++i) e.ptr4(static_cast<uint32_t>(target));
  ASSERT_EQ(e.size(), target);
  e.array(1).u16(1);
  DataSectionDecoder decoder(e.b.data(), e.size(), 0);
  TextBuilder builder;
  std::string out;
  // At most three levels are open at once: the root, a pointer and the shared array. If the two
  // inner ones were not released, sibling 256 would reach 1 + 2 * 256 = 513 and fail. The value
  // count is 1 + 600 + 600 = 1201, well under its own limit.
  ASSERT_TRUE(decoder.decode_value(builder, out).ok());
  EXPECT_EQ(decoder.depth(), 0u);
}

// --- Value count --------------------------------------------------------------------------------

Enc map_of(uint32_t entries) {
  Enc e;
  e.map(entries);
  // The same key is used for each entry on purpose or not at no cost to the count: repeated keys
  // are counted like distinct ones.
  for (uint32_t i = 0; i < entries; ++i) e.str("a").boolean(false);
  return e;
}

Enc array_of(uint32_t elements) {
  Enc e;
  e.array(elements);
  for (uint32_t i = 0; i < elements; ++i) e.boolean(true);
  return e;
}

TEST(DecoderLimits, RootMapAndArrayBoundaries) {
  {
    Enc e = map_of(32767);
    DataSectionDecoder decoder(e.b.data(), e.size(), 0);
    TextBuilder builder;
    std::string out;
    ASSERT_TRUE(decoder.decode_value(builder, out).ok());
    // A map costs itself plus two values per entry: 1 + 2 * 32767 = 65535. One more entry would
    // make 65537, above the limit of 65536, so a root map cannot reach the limit exactly.
    EXPECT_EQ(decoder.values_used(), 65535u);
  }
  {
    Enc e = array_of(65535);
    DataSectionDecoder decoder(e.b.data(), e.size(), 0);
    TextBuilder builder;
    std::string out;
    ASSERT_TRUE(decoder.decode_value(builder, out).ok());
    // An array costs itself plus one per element: 1 + 65535 = 65536, which is exactly the limit
    // and still allowed.
    EXPECT_EQ(decoder.values_used(), 65536u);
  }
  // Too large a count fails at once: no entry follows the header, and none is asked for.
  for (Enc e : {Enc().map(32768), Enc().array(65536), Enc().array(0xFFFFFF)}) {
    TextBuilder builder;
    Decoded d = decode(e.b, 0, &builder);
    ASSERT_FALSE(d.status.ok());
    EXPECT_EQ(d.status.kind(), ErrorKind::kLimitExceeded);
    EXPECT_EQ(d.status.message(), "exceeded maximum number of data structure values");
    // No begin callback ran, so a builder that reserves room from the count is not asked to do so
    // for a count that is refused.
    EXPECT_TRUE(builder.begun.empty());
  }
}

TEST(DecoderLimits, ValuesAccumulateAcrossContainersAndPointers) {
  // A root array of three pointers to one shared array: 1 + 3 + 3n values.
  for (uint32_t n : {21844u, 21845u}) {
    Enc e;
    e.array(3);
    // The array header takes 2 bytes and the three pointers 15, so the shared array starts at 17.
    const uint32_t target = 2 + 3 * 5;
    for (int i = 0; i < 3; ++i) e.ptr4(target);
    ASSERT_EQ(e.size(), target);
    Enc shared = array_of(n);
    e.b.insert(e.b.end(), shared.b.begin(), shared.b.end());
    Decoded d = decode(e.b);
    if (n == 21844) {
      EXPECT_TRUE(d.status.ok()) << message_of(d.status);
    } else {
      EXPECT_EQ(message_of(d.status), "exceeded maximum number of data structure values");
    }
  }
}

// --- Byte budget
// ----------------------------------------------------------------------------------

TEST(DecoderLimits, ByteBudgetCountsKeysAndValues) {
  // One byte short of the budget, so the other strings in each case decide the result. A one-byte
  // key fills it exactly, a two-byte key goes over, and an empty string costs nothing even when no
  // budget is left.
  const std::string big(kMaxStringBytes - 1, 'x');
  struct Case {
    const char* name;
    Enc enc;
    bool ok;
  } cases[] = {
      {"key 1 + value 2097151", Enc().map(1).str("k").str(big), true},
      {"key 1 + value 2097152", Enc().map(1).str("k").str(big + "x"), false},
      {"key 2 + value 2097151", Enc().map(1).bytes("kk").str(big), false},
      {"array of exactly the budget", Enc().array(2).str(big).bytes("y"), true},
      {"array over by one byte", Enc().array(3).str(big).bytes("y").str("z"), false},
      {"empty string at zero budget", Enc().array(3).str(big).bytes("y").str(""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode(c.enc.b);
    if (c.ok) {
      EXPECT_TRUE(d.status.ok()) << message_of(d.status);
    } else {
      ASSERT_FALSE(d.status.ok());
      EXPECT_EQ(d.status.kind(), ErrorKind::kLimitExceeded);
      EXPECT_EQ(d.status.message(),
                "exceeded maximum size of data structure string and bytes values");
    }
  }
}

TEST(DecoderLimits, BudgetBeforeBoundsAndRootStringFree) {
  // A declared size over the budget fails as a limit even though its bytes are missing too.
  Decoded d = decode(Enc().array(1).ctrl(tString, 3000000).b);
  EXPECT_EQ(d.status.kind(), ErrorKind::kLimitExceeded);

  // A root string (or bytes) is read before any limit is active.
  const std::string huge(3000000, 'q');
  for (Enc e : {Enc().str(huge), Enc().bytes(huge)}) {
    DataSectionDecoder decoder(e.b.data(), e.size(), 0);
    TextBuilder builder;
    std::string out;
    ASSERT_TRUE(decoder.decode_value(builder, out).ok());
    // No container was opened, so the limits stay off and the budget stays whole, although the
    // content is larger than the budget.
    EXPECT_FALSE(decoder.limits_active());
    EXPECT_EQ(decoder.byte_budget(), kMaxStringBytes);
  }
}

// --- Map keys ------------------------------------------------------------------------------------

TEST(DecoderKeys, KeyRules) {
  const std::string suffix = ", expected raw MaxMind DB map-key bytes";
  struct Case {
    const char* name;
    Enc key;  // placed at offset 1, after a one-entry map header; the value (u16 5) follows
    std::string expected;
    // Compared only in cases that fail; for the keys that work the value is a filler.
    ErrorKind kind;
  } cases[] = {
      {"string", Enc().str("k"), "{k:5}", ErrorKind::kInvalidDatabase},
      {"bytes", Enc().bytes("kb"), "{kb:5}", ErrorKind::kInvalidDatabase},
      {"pointer to string", Enc().ptr(9), "{tk:5}", ErrorKind::kInvalidDatabase},
      {"pointer to pointer", Enc().ptr(12), "pointer points to another pointer",
       ErrorKind::kInvalidDatabase},
      {"u32", Enc().uint(tU32, 7, 1), "invalid type: integer `7`" + suffix, ErrorKind::kDecoding},
      {"i32", Enc().uint(tI32, 0xFFFFFFFF, 4), "invalid type: integer `-1`" + suffix,
       ErrorKind::kDecoding},
      {"u128", Enc().ctrl(tU128, 9).raw({1, 0, 0, 0, 0, 0, 0, 0, 0}),
       "invalid type: integer `18446744073709551616`" + suffix, ErrorKind::kDecoding},
      {"bool", Enc().boolean(true), "invalid type: boolean `true`" + suffix, ErrorKind::kDecoding},
      {"double", Enc().ctrl(tDouble, 8).raw({0x3F, 0xF8, 0, 0, 0, 0, 0, 0}),
       "invalid type: floating point `1.5`" + suffix, ErrorKind::kDecoding},
      {"map", Enc().map(0), "invalid type: map" + suffix, ErrorKind::kDecoding},
      {"array", Enc().array(0), "invalid type: sequence" + suffix, ErrorKind::kDecoding},
      {"huge map is counted first", Enc().map(40000),
       "exceeded maximum number of data structure values", ErrorKind::kLimitExceeded},
      {"u16 of bad size", Enc().uint(tU16, 1, 3), "u16 of size 3", ErrorKind::kInvalidDatabase},
      {"string past end", Enc().ctrl(tString, 60), "string length exceeds buffer",
       ErrorKind::kInvalidDatabase},
      {"bytes past end", Enc().ctrl(tBytes, 60), "bytes of size 60", ErrorKind::kInvalidDatabase},
      {"type 13", Enc().ctrl(tEnd, 0), "unknown data type: 13", ErrorKind::kInvalidDatabase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Enc e;
    e.map(1);
    e.b.insert(e.b.end(), c.key.b.begin(), c.key.b.end());
    e.u16(5);
    // Targets for the pointer cases, past the record: 9 "tk", 12 -> 9.
    while (e.size() < 9) e.raw({0});
    // Short keys leave the record at 9 bytes after padding, and the targets are added there.
    // Longer keys run past offset 9, and since they contain no pointers they need no targets.
    if (e.size() == 9) e.str("tk").ptr(9);
    Decoded d = decode(e.b);
    if (c.expected.front() == '{') {
      ASSERT_TRUE(d.status.ok()) << message_of(d.status);
      EXPECT_EQ(d.text, c.expected);
    } else {
      ASSERT_FALSE(d.status.ok());
      EXPECT_EQ(d.status.message(), c.expected);
      EXPECT_EQ(d.status.kind(), c.kind);
      if (c.kind == ErrorKind::kDecoding) {
        // A key of the wrong type carries no offset in its error.
        EXPECT_FALSE(d.status.error().has_offset);
      }
    }
  }
}

// --- Skipping ------------------------------------------------------------------------------------

TEST(DecoderSkip, DeepNestingWithoutRecursion) {
  Enc e;
  // Far beyond the 512 levels that decoding allows, yet below the value limit: the root and 60000
  // elements make 60001 values.
  for (int i = 0; i < 60000; ++i) e.array(1);
  e.u16(1);
  e.u16(2);  // the next value after the skipped one
  {
    DataSectionDecoder decoder(e.b.data(), e.size(), 0);
    ASSERT_TRUE(decoder.skip_value().ok());
    // The u16 left unread takes three bytes, so the skip must stop three bytes before the end.
    EXPECT_EQ(decoder.position(), e.size() - 3);
    EXPECT_EQ(decoder.values_used(), 60001u);
    EXPECT_EQ(decoder.depth(), 0u);
    uint16_t next = 0;
    ASSERT_TRUE(decoder.read_u16(next).ok());
    EXPECT_EQ(next, 2);
  }
  // Decoding the same bytes stops at the depth limit instead of exhausting the stack.
  Decoded d = decode(e.b);
  EXPECT_EQ(message_of(d.status),
            "exceeded maximum data structure depth; database is likely corrupt");
}

TEST(DecoderSkip, PointersNotFollowedAndNoBudgetCharged) {
  // Longer than the whole byte budget, so decoding this map would fail where skipping it succeeds.
  const std::string big(kMaxStringBytes + 10, 'x');
  // The pointer's target is far past the end; skipping must not look at it.
  Enc e = Enc().map(2).str("p").ptr4(0xFFFFFF).str("s").str(big);
  DataSectionDecoder decoder(e.b.data(), e.size(), 0);
  ASSERT_TRUE(decoder.skip_value().ok());
  EXPECT_EQ(decoder.position(), e.size());
  EXPECT_EQ(decoder.byte_budget(), kMaxStringBytes);
  // The value count still applies while skipping: the map itself plus two keys and two values.
  EXPECT_EQ(decoder.values_used(), 5u);
}

TEST(DecoderSkip, Failures) {
  struct Case {
    const char* name;
    Enc enc;
    // Some messages differ from those of decoding: a string that runs past the end is "string of
    // size 5" here, and a cut pointer names its size instead of the end of the buffer. In the
    // nested count case 1 + 2 + 65534 = 65537, so the inner header already fails.
    const char* message;
    ErrorKind kind;
  } cases[] = {
      {"truncated pointer", Enc().array(1).raw({0x30, 1}), "pointer of size 3",
       ErrorKind::kInvalidDatabase},
      {"string past end", Enc().array(1).ctrl(tString, 5).text("ab"), "string of size 5",
       ErrorKind::kInvalidDatabase},
      {"bytes past end", Enc().ctrl(tBytes, 5), "bytes of size 5", ErrorKind::kInvalidDatabase},
      {"u16 of size 3", Enc().array(1).uint(tU16, 0, 3), "u16 of size 3",
       ErrorKind::kInvalidDatabase},
      {"bool of size 2", Enc().ctrl(tBool, 2), "bool of size 2", ErrorKind::kInvalidDatabase},
      {"float of size 8", Enc().uint(tFloat, 0, 8), "float of size 8", ErrorKind::kInvalidDatabase},
      {"type 12", Enc().map(1).str("k").ctrl(tCache, 0), "unknown data type: 12",
       ErrorKind::kInvalidDatabase},
      {"missing entry", Enc().array(2).u16(1), "unexpected end of buffer",
       ErrorKind::kInvalidDatabase},
      {"array of 65536", Enc().array(65536), "exceeded maximum number of data structure values",
       ErrorKind::kLimitExceeded},
      {"nested count over the limit", Enc().array(2).array(65534).array(0),
       "exceeded maximum number of data structure values", ErrorKind::kLimitExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataSectionDecoder decoder(c.enc.b.data(), c.enc.size(), 0);
    Status status = decoder.skip_value();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(status.kind(), c.kind);
  }
}

// --- Typed reads ------------------------------------------------------------------------------

TEST(DecoderTyped, TypesPointersAndUtf8) {
  // A u16 reached through a pointer: value read, position just past the pointer.
  {
    // The pointer takes 0 to 1 and the boolean 2 to 3, which puts the u16 at 4. The boolean is
    // what a following read would find at position 2.
    Enc e = Enc().ptr(4).boolean(true).u16(513);
    DataSectionDecoder decoder(e.b.data(), e.size(), 0);
    uint16_t v = 0;
    ASSERT_TRUE(decoder.read_u16(v).ok());
    EXPECT_EQ(v, 513);
    EXPECT_EQ(decoder.position(), 2u);
    EXPECT_EQ(decoder.depth(), 0u);
  }
  struct Case {
    const char* name;
    Enc enc;
    // Selects the reader in the switch below; values other than 0 to 4 go to read_array.
    int read;  // 0 u16, 1 u32, 2 u64, 3 string, 4 map, 5 array
    const char* message;
    ErrorKind kind;
  } cases[] = {
      {"u16 got string", Enc().str("x"), 0, "expected u16, got type 2", ErrorKind::kDecoding},
      {"u32 got u16", Enc().u16(1), 1, "expected u32, got type 5", ErrorKind::kDecoding},
      {"u64 got type 255", Enc().ctrl(255, 0), 2, "expected u64, got type 255",
       ErrorKind::kDecoding},
      {"u64 got type 256", Enc().ctrl(256, 0), 2, "unknown data type: 256",
       ErrorKind::kInvalidDatabase},
      {"map got array", Enc().array(0), 4, "expected map, got type 11", ErrorKind::kDecoding},
      {"array got map", Enc().map(0), 5, "expected array, got type 7", ErrorKind::kDecoding},
      {"wrong container counted first", Enc().map(40000), 5,
       "exceeded maximum number of data structure values", ErrorKind::kLimitExceeded},
      {"overlong", Enc().ctrl(tString, 2).raw({0xC0, 0x80}), 3, "invalid UTF-8 in string",
       ErrorKind::kInvalidDatabase},
      {"surrogate", Enc().ctrl(tString, 3).raw({0xED, 0xA0, 0x80}), 3, "invalid UTF-8 in string",
       ErrorKind::kInvalidDatabase},
      {"past U+10FFFF", Enc().ctrl(tString, 4).raw({0xF4, 0x90, 0x80, 0x80}), 3,
       "invalid UTF-8 in string", ErrorKind::kInvalidDatabase},
      {"truncated sequence", Enc().ctrl(tString, 10).text("abcdefgh").raw({0xE2, 0x82}), 3,
       "invalid UTF-8 in string", ErrorKind::kInvalidDatabase},
      {"valid multi-byte", Enc().str("a\u00e9\u20ac\U0001F600 plain ascii tail"), 3, "ok",
       ErrorKind::kInvalidDatabase},
  };
  // A known wrong type is a kDecoding mismatch, and so is type 255, while 256 is reported as
  // unknown. The value count is checked before the type, so a map of 40000 fails on the limit even
  // where an array is wanted. The UTF-8 rows cover an overlong form, U+D800, U+110000 and a
  // three-byte sequence cut after two bytes behind eight ASCII ones; the valid row mixes sequences
  // of two, three and four bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataSectionDecoder decoder(c.enc.b.data(), c.enc.size(), 0);
    uint16_t v16;
    uint32_t v32;
    uint64_t v64;
    const uint8_t* s;
    size_t resume;
    uint32_t pointers;
    Status status;
    switch (c.read) {
      case 0:
        status = decoder.read_u16(v16);
        break;
      case 1:
        status = decoder.read_u32(v32);
        break;
      case 2:
        status = decoder.read_u64(v64);
        break;
      case 3:
        status = decoder.read_string(s, v32);
        break;
      case 4:
        status = decoder.read_map(v32, resume, pointers);
        break;
      default:
        status = decoder.read_array(v32, resume, pointers);
        break;
    }
    // Only the status is compared, so the output variables can stay unset when a read fails.
    EXPECT_EQ(message_of(status), c.message);
    if (!status.ok()) {
      EXPECT_EQ(status.kind(), c.kind);
    }
  }
}

}  // namespace
}  // namespace ipdex::format
