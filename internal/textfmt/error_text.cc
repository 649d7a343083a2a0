#include "internal/textfmt/error_text.h"

#include <memory>

#include "internal/textfmt/controls.h"

namespace kelvrin::textfmt {
namespace {

// Where, in the message of the error that carries it, the program's own line
// breaks stand (the cause's message stands at Error::CauseAt).
struct OwnLineBreaks : ErrorPayload {
  std::vector<size_t> at;
};

void AppendShown(std::string& out, const Error& err) {
  const std::string& m = err.message();
  const Error cause = err.Cause();
  const OwnLineBreaks* own = err.As<OwnLineBreaks>();
  if (own == nullptr) {  // no line break of the program's own anywhere
    out += EscapeControls(m);
    return;
  }
  std::string_view text(m);
  size_t from = 0;
  auto escaped = [&](size_t to) {
    out += EscapeControls(text.substr(from, to - from));
    from = to;
  };
  auto shownCause = [&](size_t at) {
    escaped(at);
    AppendShown(out, cause);
    from = at + cause.message().size();
  };
  if (own == cause.As<OwnLineBreaks>()) {
    // Not composed here: a wrap that holds its cause's message where it was
    // put ("context: cause", a transparent status wrap), or at no known
    // place (then all of it is escaped).
    size_t at = err.CauseAt();
    if (at != std::string::npos) shownCause(at);
    escaped(m.size());
    return;
  }
  size_t causeAt = err.CauseAt();
  for (size_t br : own->at) {
    if (causeAt <= br) {  // an empty cause before an own line break
      shownCause(causeAt);
      causeAt = std::string::npos;
    }
    escaped(br);
    out.push_back(m[br]);
    from = br + 1;
  }
  if (causeAt != std::string::npos) shownCause(causeAt);
  escaped(m.size());
}

}  // namespace

ErrorMessage& ErrorMessage::Own(std::string_view text) {
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\n' || text[i] == '\t') own_breaks_.push_back(message_.size() + i);
  }
  message_.append(text);
  return *this;
}

ErrorMessage& ErrorMessage::Quoted(std::string_view text) {
  message_.append(text);
  return *this;
}

ErrorMessage& ErrorMessage::Cause(const Error& cause) {
  cause_at_ = message_.size();
  cause_ = cause;
  message_ += cause.message();
  return *this;
}

Error ErrorMessage::Build() const {
  auto own = std::make_shared<OwnLineBreaks>();
  own->at = own_breaks_;
  if (!cause_) return Error::WithPayload(message_, std::move(own));
  return Error::Composed(message_, std::move(own), cause_, cause_at_);
}

std::string ErrorText(const Error& err, bool terminal) {
  if (!terminal) return err.message();
  std::string out;
  AppendShown(out, err);
  return out;
}

}  // namespace kelvrin::textfmt
