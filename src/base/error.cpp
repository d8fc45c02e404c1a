/*
 * Builds shared error nodes and searches the trees they form, by identity or by payload type. New
 * nodes come from MakeError, where empty causes are dropped, while Tagged copies an existing node
 * and extends the copy. A finished node is not modified, so several Error values can share it.
 */
#include "base/error.h"

namespace tavro::base {

namespace {
// Text() and Wrapped() return references, so the empty error needs objects that outlive the call.
const std::string kNilText = "<nil>";
const std::vector<Error> kNoErrors;
}  // namespace

Error Error::New(std::string text) { return MakeError(std::move(text)); }

const std::string& Error::Text() const { return node_ ? node_->text : kNilText; }

const std::vector<Error>& Error::Wrapped() const { return node_ ? node_->wrapped : kNoErrors; }

// The copy keeps text, causes, earlier tags and payload, but not the identity of the original
// node.
Error Error::Tagged(const Error& tag) const {
  if (!node_ || !tag) return *this;
  auto n = std::make_shared<Node>(*node_);
  n->tags.push_back(tag);
  return Error(std::move(n));
}

Error MakeError(std::string text, std::vector<Error> wrapped, std::any payload) {
  auto n = std::make_shared<Error::Node>();
  n->text = std::move(text);
  for (auto& w : wrapped) {
    if (w) n->wrapped.push_back(std::move(w));
  }
  n->payload = std::move(payload);
  return Error(std::move(n));
}

Error Wrap(const Error& cause, std::string_view prefix) {
  if (!cause) return cause;
  return MakeError(std::string(prefix) + cause.Text(), {cause});
}

Error WrapWithText(const Error& cause, std::string text) {
  if (!cause) return cause;
  return MakeError(std::move(text), {cause});
}

// Gives a set error even when every cause is empty, unlike Wrap.
Error WrapAll(std::vector<Error> causes, std::string text) {
  return MakeError(std::move(text), std::move(causes));
}

Error JoinErrors(const std::vector<Error>& errs) {
  std::string text;
  std::vector<Error> kept;
  for (const auto& e : errs) {
    if (!e) continue;
    if (!text.empty()) text += "\n";
    text += e.Text();
    kept.push_back(e);
  }
  if (kept.empty()) return {};
  // A lone error is returned unwrapped, keeping its identity.
  if (kept.size() == 1) return kept.front();
  return WrapAll(std::move(kept), std::move(text));
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  if (err.node_ == target.node_) return true;
  for (const auto& t : err.node_->tags) {
    if (Is(t, target)) return true;
  }
  for (const auto& w : err.node_->wrapped) {
    if (Is(w, target)) return true;
  }
  return false;
}

// An outer payload wins over a wrapped one. Tags are not searched, though Is() follows them.
const std::any* FindPayload(const Error& err, const std::type_info& type) {
  if (!err) return nullptr;
  if (err.node_->payload.has_value() && err.node_->payload.type() == type) return &err.node_->payload;
  for (const auto& w : err.node_->wrapped) {
    if (const std::any* p = FindPayload(w, type)) return p;
  }
  return nullptr;
}

}  // namespace tavro::base
