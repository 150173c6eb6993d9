// The compiled paths of one reader, by id.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "format/path.h"

namespace ipdex {

class CompiledPathRegistry {
 public:
  // The pointer stays valid while other ids are inserted, as unordered_map does not move its
  // elements, but erase of this id or clear ends it.
  const format::ValidatedPath* find(uint32_t id) const {
    auto it = paths_.find(id);
    return it == paths_.end() ? nullptr : &it->second;
  }
  // An id already present has its path replaced.
  void insert(uint32_t id, format::ValidatedPath path) { paths_.insert_or_assign(id, std::move(path)); }
  void erase(uint32_t id) { paths_.erase(id); }
  void clear() { paths_.clear(); }

 private:
  std::unordered_map<uint32_t, format::ValidatedPath> paths_;
};

}  // namespace ipdex
