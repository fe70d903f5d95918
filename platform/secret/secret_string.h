// SecretString: a text that must not outlive its use, such as the node password: its bytes
// are wiped (OPENSSL_cleanse, which the compiler may not leave out) when it is destroyed or
// assigned over, and it does not compile as a log field or format argument
// (chain/log/field.h's guard). Read it through view() where it is needed.
//
// Copies held elsewhere (a std::string made from view()) are the holder's to wipe.
//
// Thread safety: a value; const methods may be called from any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace corvex::secret {

// Wipes the bytes of `s` and empties it.
void Wipe(std::string& s);

class SecretString {
 public:
  static constexpr bool kLogSecret = true;

  SecretString() = default;
  explicit SecretString(std::string text) : text_(std::move(text)) {}
  SecretString(const SecretString& o) : text_(o.text_) {}
  SecretString(SecretString&& o) noexcept : text_(std::move(o.text_)) { Wipe(o.text_); }
  SecretString& operator=(const SecretString& o) {
    if (this != &o) {
      Wipe(text_);
      text_ = o.text_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      Wipe(text_);
      text_ = std::move(o.text_);
      Wipe(o.text_);
    }
    return *this;
  }
  ~SecretString() { Wipe(text_); }

  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

}  // namespace corvex::secret
