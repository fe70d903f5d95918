#include "chain/common/json_raw.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace corvex::common::json_internal {
namespace {

thread_local const RawStrings* g_current = nullptr;

struct Token {
  size_t begin, end;  // the quotes included
  bool escaped;
};

// The string tokens of a valid JSON text, in order. Outside strings no quote can occur.
std::vector<Token> StringTokens(std::string_view text) {
  std::vector<Token> out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '"') continue;
    Token t{i, 0, false};
    for (i++; i < text.size() && text[i] != '"'; i++) {
      if (text[i] == '\\') {
        t.escaped = true;
        i++;
      }
    }
    t.end = i + 1;
    out.push_back(t);
  }
  return out;
}

// Follows nlohmann's events over the text alongside the finished document: each string
// token is a key or a string value, met in the order of the text, and the node of each
// value is found by the path the events give. With a repeated key the document holds the
// last value, so a later string at the same node replaces what an earlier one left.
class Tracker : public nlohmann::json_sax<nlohmann::json> {
 public:
  Tracker(std::string_view text, const nlohmann::json& doc,
          std::unordered_map<const nlohmann::json*, std::string_view>& raw)
      : text_(text), tokens_(StringTokens(text)), doc_(doc), raw_(raw) {}

  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t) override { return Scalar(); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }
  bool string(string_t&) override {
    const nlohmann::json* node = Here();
    if (next_ < tokens_.size()) {
      const Token& t = tokens_[next_++];
      if (node && node->is_string()) {
        if (t.escaped) {
          raw_[node] = text_.substr(t.begin, t.end - t.begin);
        } else {
          raw_.erase(node);
        }
      }
    }
    return Scalar();
  }
  bool start_object(std::size_t) override {
    const nlohmann::json* node = Here();
    stack_.push_back(Frame{node && node->is_object() ? node : nullptr, true, {}, 0});
    return true;
  }
  bool key(string_t& k) override {
    next_++;
    stack_.back().key = k;
    return true;
  }
  bool end_object() override { return End(); }
  bool start_array(std::size_t) override {
    const nlohmann::json* node = Here();
    stack_.push_back(Frame{node && node->is_array() ? node : nullptr, false, {}, 0});
    return true;
  }
  bool end_array() override { return End(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Frame {
    const nlohmann::json* node;  // null: not in the document as met (a replaced duplicate)
    bool object;
    std::string key;
    size_t index;
  };

  // The document's node at the value about to be read.
  const nlohmann::json* Here() const {
    if (stack_.empty()) return &doc_;
    const Frame& f = stack_.back();
    if (!f.node) return nullptr;
    if (f.object) {
      auto it = f.node->find(f.key);
      return it == f.node->end() ? nullptr : &*it;
    }
    return f.index < f.node->size() ? &(*f.node)[f.index] : nullptr;
  }
  bool Scalar() {
    if (!stack_.empty() && !stack_.back().object) stack_.back().index++;
    return true;
  }
  bool End() {
    stack_.pop_back();
    return Scalar();
  }

  std::string_view text_;
  std::vector<Token> tokens_;
  size_t next_ = 0;
  const nlohmann::json& doc_;
  std::unordered_map<const nlohmann::json*, std::string_view>& raw_;
  std::vector<Frame> stack_;
};

}  // namespace

RawStrings::RawStrings(std::string_view text, const nlohmann::json& doc) {
  if (text.find('\\') == std::string_view::npos) return;  // no escapes: nothing to keep
  Tracker tracker(text, doc, raw_);
  if (!nlohmann::json::sax_parse(text, &tracker)) raw_.clear();
}

std::optional<std::string_view> RawStrings::Find(const nlohmann::json* node) const {
  auto it = raw_.find(node);
  if (it == raw_.end()) return std::nullopt;
  return it->second;
}

RawStringsScope::RawStringsScope(const RawStrings* raw) : prev_(g_current) { g_current = raw; }
RawStringsScope::~RawStringsScope() { g_current = prev_; }

const RawStrings* CurrentRawStrings() { return g_current; }

}  // namespace corvex::common::json_internal
