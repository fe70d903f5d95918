/*
 * Builds Result values and their changed copies. The With methods copy the whole struct, so Code
 * and Message change in the copy alone while Info still points to the same map.
 */
#include "chain/common/result.h"

namespace corvex::common {

Result Result::New(ErrorCode code, std::string message) {
  return Result{code, std::move(message), std::make_shared<InfoMap>()};
}

std::string Result::String() const {
  return fmt::format("Result{{code:{}, message:{}}}", Code, Message);
}

Result Result::WithErrorCode(ErrorCode code) const {
  Result r = *this;
  r.Code = code;
  return r;
}

Result Result::WithMessage(const std::string& text) const {
  Result r = *this;
  r.Message += text;
  return r;
}

const Result& OK() {
  // Built once, on the first call, even when threads race for it.
  static const Result ok = Result::New(kCodeOK, "");
  return ok;
}

}  // namespace corvex::common
