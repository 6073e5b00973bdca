// Text that must not linger in memory, such as a PIN: kept in one buffer that is
// cleansed when wiped or destroyed, and never printed.
#pragma once

#include <string>
#include <string_view>

namespace morwick::base {

// Thread safety: const operations may run concurrently; Wipe needs external
// synchronisation with readers.
class Secret {
 public:
  Secret() = default;
  // Takes a copy of `text` and cleanses the caller's buffer.
  explicit Secret(std::string& text);
  ~Secret() { Wipe(); }
  // Takes the other secret's text and wipes the other.
  Secret(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  // Cleanses the buffer and leaves the secret empty.
  void Wipe();
  bool empty() const { return text_.empty(); }
  // The text; valid until Wipe or destruction.
  std::string_view view() const { return text_; }

 private:
  std::string text_;
};

// Overwrites the characters of `text` with zeros and empties it.
void CleanseString(std::string& text);

}  // namespace morwick::base
