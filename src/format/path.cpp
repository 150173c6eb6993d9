#include "format/path.h"

#include <string>

namespace ipdex::format {
namespace {

constexpr uint32_t kMapType = static_cast<uint32_t>(DataType::kMap);
constexpr uint32_t kArrayType = static_cast<uint32_t>(DataType::kArray);

const char* type_text(uint32_t type) {
  switch (type) {
    case 2:
      return "a string";
    case 3:
      return "a double";
    case 4:
      return "a bytes value";
    case 5:
      return "a uint16";
    case 6:
      return "a uint32";
    case 7:
      return "a map";
    case 8:
      return "an int32";
    case 9:
      return "a uint64";
    case 10:
      return "a uint128";
    case 11:
      return "an array";
    case 14:
      return "a boolean";
    case 15:
      return "a float";
    default:
      return "a value of an unknown type";
  }
}

// The record does not have the shape the path expects, which says the data is inconsistent
// with the caller's view of it rather than that the value is absent.
[[gnu::cold]] Status wrong_kind(const PathStep& step, uint32_t type, size_t offset) {
  std::string text(step.kind == StepKind::kKey ? "a key step met " : "an index step met ");
  text += type_text(type);
  return Status(ErrorKind::kDecoding, std::move(text), offset);
}

inline bool same_key(const uint8_t* a, uint32_t a_length, const uint8_t* b, uint32_t b_length) {
  return a_length == b_length && (a_length == 0 || std::memcmp(a, b, a_length) == 0);
}

}  // namespace

Status select_path(DataSectionDecoder& decoder, const ValidatedPath& path, bool& found) {
  found = false;
  const size_t steps = path.size();
  for (size_t i = 0; i < steps; ++i) {
    const PathStep& step = path.step(i);
    Header header;
    size_t resume;
    uint32_t pointers;
    // The containers and pointers entered along the path are never left: the value at the end
    // is nested that deep, so its decode goes on from the same depth and value counts.
    IPDEX_TRY(decoder.read_header_following(header, resume, pointers));

    if (step.kind == StepKind::kKey) {
      if (header.type != kMapType) return wrong_kind(step, header.type, decoder.position());
      IPDEX_TRY(decoder.enter_container(header));
      const uint8_t* wanted = path.key(step);
      bool matched = false;
      for (uint32_t entry = 0; entry < header.size; ++entry) {
        const uint8_t* key;
        uint32_t key_length;
        IPDEX_TRY(decoder.read_key_fast(key, key_length));
        if (same_key(key, key_length, wanted, step.key_length)) {
          matched = true;
          break;
        }
        IPDEX_TRY(decoder.skip_value_fast());
      }
      if (!matched) {
        IPDEX_TRY(decoder.leave_container());
        return Status();
      }
      continue;
    }

    if (header.type != kArrayType) return wrong_kind(step, header.type, decoder.position());
    IPDEX_TRY(decoder.enter_container(header));
    const uint64_t length = header.size;
    if (step.operand >= length) return Status();
    const uint64_t skip = step.kind == StepKind::kIndex ? step.operand : length - 1 - step.operand;
    for (uint64_t k = 0; k < skip; ++k) IPDEX_TRY(decoder.skip_value_fast());
  }
  found = true;
  return Status();
}

}  // namespace ipdex::format
