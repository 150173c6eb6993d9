/*
 * Gives records whose values have the same JSON text the same class number, counting up from 0 as
 * new texts turn up.
 */
#include "text/value_classes.h"

namespace ipdex::format {

Status ValueClasses::classify(uint64_t data_offset, uint32_t& class_id) {
  DataSectionDecoder decoder(database_.data_section(), database_.data_section_size(),
                             static_cast<size_t>(data_offset));
  bool found = true;
  if (path_ != nullptr) IPDEX_TRY(select_path(decoder, *path_, found));
  buffer_.clear();
  if (found) {
    JsonText text;
    IPDEX_TRY(json_.write_value(decoder, database_.serial(), buffer_, text));
  } else if (!buffer_.append("null", 4)) {
    return Status(ErrorKind::kDecoding, "host value could not be built");
  }
  const auto [at, added] =
      ids_.try_emplace(std::string(buffer_.data(), buffer_.size()),
                       static_cast<uint32_t>(texts_.size()));
  // The new id was the size of texts_ before this push, so texts_[id] stays the text of class id;
  // a known text adds nothing.
  if (added) texts_.push_back(at->first);
  class_id = at->second;
  return Status::Ok();
}

}  // namespace ipdex::format
