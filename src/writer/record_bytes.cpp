/*
 * Walks encoded values that hold no pointers. check_record() runs Checker over bytes from a
 * caller, following nested values while it enforces bounds, types and the limits on depth, value
 * count and string content. read_item() and skip_value() do no checking, so they must be given a
 * complete value, such as a record that has passed check_record().
 */
#include "writer/record_bytes.h"

#include <string>

namespace ipdex::writer {
namespace {

// Reads a header within [at, end); false when it does not fit.
bool read_checked(const uint8_t* at, const uint8_t* end, Item& item, uint32_t& type_number) {
  if (at >= end) return false;
  const uint8_t control = *at++;
  type_number = control >> 5;
  if (type_number == 0) {
    if (at >= end) return false;
    type_number = 7u + *at++;
  }
  uint32_t size = control & 0x1F;
  // Type 1 never has size bytes read for it; Checker then refuses it as an unsupported type.
  if (type_number != 1 && size >= 29) {
    // Codes 29, 30 and 31 bring 1, 2 and 3 more bytes: code 30 followed by 00 0F is 285 + 15 =
    // 300.
    const size_t extra = size - 28;
    if (static_cast<size_t>(end - at) < extra) return false;
    uint32_t value = 0;
    for (size_t i = 0; i < extra; ++i) value = (value << 8) | *at++;
    size = size == 29 ? 29 + value : size == 30 ? 285 + value : 65821 + value;
  }
  // Numbers past 15 become 0, which Checker has no case for. The number itself is kept for the
  // message.
  item.type = static_cast<DataType>(type_number <= 15 ? type_number : 0);
  item.size = size;
  item.content = at;
  return true;
}

struct Checker {
  const uint8_t* end;
  uint32_t values = 1;
  uint32_t budget = format::kMaxStringBytes;
  // Set by the first container, so a record that is a single string or bytes value is not held to
  // the budget.
  bool limited = false;

  Status fail(const char* what) { return Status(format::ErrorKind::kInvalidInput, what); }

  Status value(const uint8_t*& at, uint32_t depth, bool key) {
    Item item;
    uint32_t number = 0;
    if (!read_checked(at, end, item, number)) return fail("record bytes end inside a value");
    if (key && item.type != DataType::kString) return fail("record map key is not a string");
    const size_t room = static_cast<size_t>(end - item.content);
    switch (item.type) {
      case DataType::kString:
      case DataType::kBytes:
        if (item.size > room) return fail("record bytes end inside a value");
        if (limited) {
          if (item.size > budget) return fail("record holds more string content than readers accept");
          budget -= item.size;
        }
        at = item.content + item.size;
        return Status();
      case DataType::kMap:
      case DataType::kArray: {
        if (depth >= kMaxRecordDepth) return fail("record nests too deeply");
        limited = true;
        const uint64_t need = uint64_t{item.size} * (item.type == DataType::kMap ? 2 : 1);
        // Children are counted from the header, so a size over the limit is refused before the
        // loop starts. `values` never passes kMaxValues, which keeps the subtraction from
        // wrapping.
        if (need > format::kMaxValues - values) return fail("record holds more values than readers accept");
        values += static_cast<uint32_t>(need);
        at = item.content;
        for (uint32_t i = 0; i < item.size; ++i) {
          if (item.type == DataType::kMap) IPDEX_TRY(value(at, depth + 1, true));
          IPDEX_TRY(value(at, depth + 1, false));
        }
        return Status();
      }
      default:
        break;
    }
    uint32_t limit = 0;
    uint32_t least = 0;
    switch (item.type) {
      case DataType::kBoolean: limit = 1; break;
      case DataType::kUint16: limit = 2; break;
      case DataType::kUint32:
      case DataType::kInt32: limit = 4; break;
      case DataType::kUint64: limit = 8; break;
      case DataType::kUint128: limit = 16; break;
      case DataType::kFloat: least = limit = 4; break;
      case DataType::kDouble: least = limit = 8; break;
      default:
        return Status(format::ErrorKind::kInvalidInput,
                      "record holds a value of type " + std::to_string(number));
    }
    // Integers may be shorter than their type, down to size 0 for zero, but floating-point values
    // need their full width.
    if (item.size < least || item.size > limit) return fail("record holds a number of a bad size");
    // The size field of a boolean is its value: true has size 1 and no content bytes.
    const uint32_t content = item.type == DataType::kBoolean ? 0 : item.size;
    if (content > room) return fail("record bytes end inside a value");
    at = item.content + content;
    return Status();
  }
};

}  // namespace

Item read_item(const uint8_t* at) {
  Item item;
  uint32_t number = 0;
  // Five bytes is the longest header: control byte, type byte and three size bytes. The bound only
  // serves read_checked(), which reads no further than the header goes.
  read_checked(at, at + 5, item, number);
  return item;
}

const uint8_t* skip_value(const uint8_t* at) {
  const Item item = read_item(at);
  switch (item.type) {
    case DataType::kMap: {
      const uint8_t* p = item.content;
      // A map entry is two values: the inner call passes the key, the outer one what it maps to.
      for (uint32_t i = 0; i < item.size; ++i) p = skip_value(skip_value(p));
      return p;
    }
    case DataType::kArray: {
      const uint8_t* p = item.content;
      for (uint32_t i = 0; i < item.size; ++i) p = skip_value(p);
      return p;
    }
    case DataType::kBoolean:
      return item.content;
    default:
      return item.content + item.size;
  }
}

Status check_record(const uint8_t* data, size_t size) {
  Checker checker{data + size};
  const uint8_t* at = data;
  IPDEX_TRY(checker.value(at, 0, false));
  // The one value must use up the input. skip_value() would stop before any extra bytes, and the
  // layout would not copy them.
  if (at != data + size) return checker.fail("record bytes go on past one value");
  return Status();
}

}  // namespace ipdex::writer
