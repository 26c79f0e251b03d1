// The owner of a heap BSON document, the form every record is built in.
#pragma once

#include <bson/bson.h>

#include <utility>

namespace qx {

// Owns a heap bson_t (std::unique_ptr<bson_t> would drop bson_t's alignment
// attribute with a warning).
class BsonPtr {
 public:
  BsonPtr() : p_(bson_new()) {}  // a new, empty document
  explicit BsonPtr(bson_t* adopt) : p_(adopt) {}
  ~BsonPtr() {
    if (p_) bson_destroy(p_);
  }
  BsonPtr(BsonPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  BsonPtr& operator=(BsonPtr&& o) noexcept {
    if (this != &o) {
      if (p_) bson_destroy(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  BsonPtr(const BsonPtr&) = delete;
  BsonPtr& operator=(const BsonPtr&) = delete;

  bson_t* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  bson_t* p_;
};

}  // namespace qx
