// Classes of records for the address-space map: the JSON text of the value at a path (or of the
// whole record), one class per distinct text. A record the path leads nowhere in gets the class
// of the text "null" (no stored value is null).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "format/open_database.h"
#include "format/path.h"
#include "format/pixel_walk.h"
#include "text/json_text.h"
#include "text/text_buffer.h"

namespace ipdex::format {

class ValueClasses final : public RecordClassifier {
 public:
  // `path` (null for the whole record) must outlive the classifier.
  ValueClasses(const OpenDatabase& database, const ValidatedPath* path)
      : database_(database), path_(path) {}

  Status classify(uint64_t data_offset, uint32_t& class_id) override;

  // The text of each class, by class number.
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  const OpenDatabase& database_;
  const ValidatedPath* path_;
  JsonWriter json_;
  TextBuffer buffer_;
  std::vector<std::string> texts_;
  std::unordered_map<std::string, uint32_t> ids_;
};

// Every record in one class: the map of coverage alone.
class OneClass final : public RecordClassifier {
 public:
  Status classify(uint64_t, uint32_t& class_id) override {
    class_id = 0;
    return Status::Ok();
  }
};

}  // namespace ipdex::format
