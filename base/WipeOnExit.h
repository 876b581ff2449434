// Wipes a secret (password, key bytes) when the scope ends, on every path.
#pragma once

#include <string.h>

#include <string>

namespace tmrk {

class WipeOnExit {
 public:
  explicit WipeOnExit(std::string* secret) : secret_(secret) {}
  ~WipeOnExit() { Wipe(secret_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  // explicit_bzero, unlike memset, is never dropped as a dead store.
  static void Wipe(std::string* secret) {
    if (secret == nullptr) return;
    if (!secret->empty()) explicit_bzero(secret->data(), secret->size());
    secret->clear();
  }

 private:
  std::string* secret_;
};

}  // namespace tmrk
